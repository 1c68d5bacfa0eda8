/*
 * Pins the conversion between Variants and the stored bytes of a field, in both directions,
 * against bytes and messages worked out by hand. Most tests walk a table of rows: Write and Read
 * pass a Field to VariantToBuffer and VariantFromBuffer, Hex and Show turn the results into text,
 * and Outcome turns an exception into text so that refusals compare like values.
 * VariantToByteArray is tested apart because it sizes its array itself and follows some other
 * rules. Damaged bytes are read from allocations of their exact size, and the check for readable
 * stored values is compared with the reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "dictionary/zfsdNativeVariantConverter.h"
#include "platform/locale/locCodePages.h"
#include "platform/rtl/rtlAnsi.h"
#include "zfsdTestUtil.h"

using namespace zf;
using rtl::UnicodeString;
using rtl::Variant;
using test::Outcome;

namespace {

// The parameters that describe a stored field. For text, decpl equal to units marks a fixed-width
// field, while for the decimal types it is the number of decimals. The length counts the bytes of
// the buffer, including a terminator or length byte, and a cp of 0 selects the system code page
// for 8-bit text.
struct Field {
  TzfFieldType type;
  uint16_t cp = 0;
  int32_t units = 0;
  int32_t decpl = 0;
  int32_t length = 0;
};

TByteDynArray Write(const Field& f, const Variant& v) {
  // The buffer starts out filled with 0xCC instead of zeros, so a byte the converter fails to set
  // shows up in the comparison. The zeros behind short texts in the expected bytes are therefore
  // written by the converter.
  TByteDynArray b(static_cast<size_t>(f.length), 0xCC);
  VariantToBuffer(f.type, f.cp, f.units, f.decpl, v, b.data(), f.length);
  return b;
}

Variant Read(const Field& f, const TByteDynArray& b) {
  Variant v;
  // The length passed is the size of the array, so a caller can read fewer or more bytes than the
  // field declares.
  VariantFromBuffer(f.type, f.cp, f.units, f.decpl, b.data(), static_cast<int32_t>(b.size()), v);
  return v;
}

// Kind and text of a Variant, e.g. "Integer:5".
UnicodeString Show(const Variant& v) {
  rtl::TFormatSettings fs;
  fs.ShortDateFormat = u"yyyy-mm-dd";
  fs.DateSeparator = u'-';
  fs.LongTimeFormat = u"hh:nn:ss.zzz";
  UnicodeString text;
  if (v.IsByteArray()) {
    for (uint8_t x : v.AsBytes()) text += rtl::IntToHex(x, 2);
  } else {
    text = rtl::VarToStr(v, fs);
  }
  return rtl::VarTypeAsText(v.VarType()) + u":" + text;
}

UnicodeString Hex(const TByteDynArray& b) {
  UnicodeString r;
  for (uint8_t x : b) r += rtl::IntToHex(x, 2);
  return r;
}

// Sets the system ANSI code page for one test and puts the old one back.
struct SystemCodePage {
  // The member old is initialised before the body runs, so it holds the previous code page when
  // the new one is set. The destructor puts it back even when a failed assertion leaves the test
  // early.
  explicit SystemCodePage(uint16_t cp) : old(rtl::SystemAnsiCodePage()) { rtl::SetSystemAnsiCodePage(cp); }
  ~SystemCodePage() { rtl::SetSystemAnsiCodePage(old); }
  uint16_t old;
};

rtl::TBcd Bcd(const char16_t* t) {
  rtl::TBcd b;
  rtl::TryStrToBcd(t, b);
  return b;
}

}  // namespace

// Every type the converter stores: Variant -> native bytes (pinned by hand) -> Variant.
TEST(NativeValues, RoundTripEveryType) {
  // The stored date counts days with 0001-01-01 as day 1, which makes 2026-12-10 day 739960, or
  // 0x000B4A78. The time counts milliseconds since midnight: 13:05:07.089 is 47107 * 1000 + 89 =
  // 47107089, or 0x02CECC11. A datetime combines both as a real number of milliseconds, days *
  // 86400000 plus the time.
  const rtl::TDateTime when = rtl::CombineDateTime(rtl::EncodeDate(2026, 12, 10), rtl::EncodeTime(13, 5, 7, 89));
  // The bytes are hexadecimal in storage order, so multi-byte numbers appear with the low byte
  // first. The last column is the text from Show after reading the same bytes back.
  struct Case { const char* name; Field f; Variant in; const char16_t* bytes; const char16_t* out; };
  // Reals are cut towards zero for integer types, so -2.9 gives -2, and unsigned 32-bit values
  // above the Integer range come back as Double. zftBCD holds the rounded value times 10000:
  // 123.456 with two decimals becomes 123.46 and is stored as 1234600. zftFmtBCD holds the
  // precision, a byte with the decimals and a sign bit, and two digits per byte: -123.45 with
  // precision 10 gives 0A, 82 and the digits 0000012345. Fixed-width text is stored without its
  // blanks and padded again on reading.
  const Case cases[] = {
      {"boolean", {zftBoolean, 0, 0, 0, 1}, Variant(true), u"01", u"Boolean:True"},
      {"char cp0", {zftChar, 0, 0, 0, 1}, Variant(u"A"), u"41", u"OleStr:A"},
      {"char 1252", {zftChar, 1252, 0, 0, 1}, Variant(u"\u20AC"), u"80", u"OleStr:\u20AC"},
      {"wide char", {zftWideChar, 0, 0, 0, 2}, Variant(u"\u0416"), u"1604", u"OleStr:\u0416"},
      {"byte", {zftByte, 0, 0, 0, 1}, Variant(200), u"C8", u"Integer:200"},
      {"word16", {zftWord16, 0, 0, 0, 2}, Variant(65535), u"FFFF", u"Integer:65535"},
      {"word32 high", {zftWord32, 0, 0, 0, 4}, Variant(int64_t{4294967295}), u"FFFFFFFF", u"Double:4294967295"},
      {"word32 low", {zftWord32, 0, 0, 0, 4}, Variant(7.9), u"07000000", u"Integer:7"},  // cut, not rounded
      {"int8", {zftInt8, 0, 0, 0, 1}, Variant(-128), u"80", u"Integer:-128"},
      {"int16", {zftInt16, 0, 0, 0, 2}, Variant(u"-32768"), u"0080", u"Integer:-32768"},
      {"int32", {zftInt32, 0, 0, 0, 4}, Variant(INT32_MIN), u"00000080", u"Integer:-2147483648"},
      {"int32 from real", {zftInt32, 0, 0, 0, 4}, Variant(-2.9), u"FEFFFFFF", u"Integer:-2"},
      {"int64", {zftInt64, 0, 0, 0, 8}, Variant(INT64_MIN), u"0000000000000080", u"Int64:-9223372036854775808"},
      {"int64 from currency", {zftInt64, 0, 0, 0, 8}, Variant(rtl::Currency{-25000}), u"FEFFFFFFFFFFFFFF", u"Int64:-2"},
      {"autoinc", {zftAutoInc, 0, 0, 0, 4}, Variant(7), u"07000000", u"Integer:7"},
      {"recrev high", {zftRecRev, 0, 0, 0, 4}, Variant(int64_t{2147483648}), u"00000080", u"Double:2147483648"},
      {"single", {zftSingle, 0, 0, 0, 4}, Variant(1.5), u"0000C03F", u"Double:1.5"},
      {"single from text", {zftSingle, 0, 0, 0, 4}, Variant(u"0.25"), u"0000803E", u"Double:0.25"},
      {"double", {zftDouble, 0, 0, 0, 8}, Variant(-2.0), u"00000000000000C0", u"Double:-2"},
      {"extended", {zftExtended, 0, 0, 0, 10}, Variant(1.0), u"0000000000000080FF3F", u"Double:1"},
      {"currency", {zftCurrency, 0, 0, 0, 8}, Variant(12.3456), u"40E2010000000000", u"Currency:12.3456"},
      {"date", {zftDate, 0, 0, 0, 4}, Variant::FromDate(when), u"784A0B00", u"Date:2026-12-10"},
      {"time", {zftTime, 0, 0, 0, 4}, Variant::FromDate(when), u"11CCCE02", u"Date:1899-12-30 13:05:07.089"},
      {"datetime", {zftDateTime, 0, 0, 0, 8}, Variant::FromDate(when), u"8008F6B0BB12CD42",
       u"Date:2026-12-10 13:05:07.089"},
      {"byte array", {zftByteArray, 0, 5, 0, 5}, Variant::FromBytes({1, 2, 3}), u"0102030000", u"Array Byte:0102030000"},
      {"shortstring", {zftShortString, 0, 4, 0, 5}, Variant(u"abc"), u"0361626300", u"OleStr:abc"},
      {"shortstring fixed", {zftShortString, 0, 4, 4, 5}, Variant(u"ab  "), u"0261620000", u"OleStr:ab  "},
      {"nullstring", {zftNullString, 0, 5, 0, 6}, Variant(u"abc"), u"616263000000", u"OleStr:abc"},
      {"nullstring fixed", {zftNullString, 0, 5, 5, 6}, Variant(u"ab   "), u"616200000000", u"OleStr:ab   "},
      {"nullstring 8-bit", {zftNullString, 0, 5, 0, 6}, Variant(rtl::AnsiString("\xE9t\xE9")), u"E974E9000000",
       u"OleStr:\u00E9t\u00E9"},
      {"nullstring from bytes", {zftNullString, 0, 5, 0, 6}, Variant::FromBytes({0x41, 0x80}), u"418000000000",
       u"OleStr:A\u20AC"},
      {"widestring", {zftWideString, 0, 3, 0, 8}, Variant(u"\u0416x"), u"1604780000000000", u"OleStr:\u0416x"},
      {"widestring fixed", {zftWideString, 0, 3, 3, 8}, Variant(u"x"), u"7800000000000000", u"OleStr:x  "},
      {"blob memo", {zftBlobMemo, 0, 0, 0, 5}, Variant(u"memo"), u"6D656D6F00", u"OleStr:memo"},
      {"blob wide memo", {zftBlobWideMemo, 0, 0, 0, 4}, Variant(u"m"), u"6D000000", u"OleStr:m"},
      {"guid", {zftGuid, 0, 0, 0, 16}, Variant(u"{54F6F091-45F0-4E16-8788-170EA7385BA4}"),
       u"91F0F654F045164E8788170EA7385BA4", u"OleStr:{54F6F091-45F0-4E16-8788-170EA7385BA4}"},
      {"bcd", {zftBCD, 0, 5, 2, 8}, Variant(123.456), u"A8D6120000000000", u"Currency:123.46"},
      {"bcd from text", {zftBCD, 0, 5, 2, 8}, Variant(u"-1.005"), u"F0D8FFFFFFFFFFFF", u"Currency:-1"},
      {"fmtbcd", {zftFmtBCD, 0, 10, 2, 7}, Variant(Bcd(u"-123.45")), u"0A820000012345", u"FMTBcd:-123.45"},
      {"fmtbcd from text", {zftFmtBCD, 0, 3, 1, 4}, Variant(u"12.34"), u"03011230", u"FMTBcd:12.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TByteDynArray b;
    // This has to be an ASSERT: after a refusal b stays empty, and the read below would then
    // report a second, misleading error.
    ASSERT_EQ(Outcome([&] { b = Write(c.f, c.in); }), u"ok");
    // The bytes are compared before they are read back, so a mistake made the same way in writer
    // and reader is still noticed.
    EXPECT_EQ(Hex(b), c.bytes);
    EXPECT_EQ(Show(Read(c.f, b)), c.out);
  }
}

TEST(NativeValues, ReadOnlyTypesAndUnhandledTypes) {
  const uint8_t bytes[3] = {1, 2, 3};
  Variant v;
  // The two blob types can be read, as plain byte arrays, but cannot be written through
  // VariantToBuffer, as the loop below shows.
  VariantFromBuffer(zftBlob, 0, 0, 0, bytes, 3, v);
  EXPECT_EQ(Show(v), u"Array Byte:010203");
  VariantFromBuffer(zftBlobGraphic, 0, 0, 0, bytes, 3, v);
  EXPECT_EQ(Show(v), u"Array Byte:010203");
  uint8_t buf[8] = {};
  // The type number 31 is made by a cast so that a value outside the handled types reaches the
  // converter too.
  for (TzfFieldType t : {zftBlob, zftBlobGraphic, zftInterval, static_cast<TzfFieldType>(31)}) {
    UnicodeString o = Outcome([&] { VariantToBuffer(t, 0, 0, 0, Variant(1), buf, 8); });
    // The comparison stops just before the line number, so edits in the converter do not break the
    // test.
    EXPECT_EQ(o.rfind(u"!EAssertionFailed: Assertion failure (zfsdNativeVariantConverter, line ", 0), 0u) << rtl::u8(o);
  }
  for (TzfFieldType t : {zftInterval, static_cast<TzfFieldType>(200)}) {
    UnicodeString o = Outcome([&] { VariantFromBuffer(t, 0, 0, 0, buf, 8, v); });
    EXPECT_EQ(o.rfind(u"!EAssertionFailed: Assertion failure (zfsdNativeVariantConverter", 0), 0u);
  }
  // Both the empty and the null Variant count as having no value, but a number 0 is a value.
  EXPECT_TRUE(VariantIsEmptyOrNull(Variant()));
  EXPECT_TRUE(VariantIsEmptyOrNull(Variant::Null()));
  EXPECT_FALSE(VariantIsEmptyOrNull(Variant(0)));
}

// Rows that expect "ok" stand next to the refused ones to mark where each limit lies. For example,
// the date 2958465 is 9999-12-31 and is stored, while the next day is refused.
TEST(NativeValues, Refusals) {
  // The refused value is appended to this prefix in the rows below, so the expected text also pins
  // how that value is shown.
  const char16_t* outOfRange = u"!Exception: Value out of range for the target column type: ";
  struct Case { const char* name; Field f; Variant in; UnicodeString outcome; };
  // Integer values are cut before the range check, so -129.7 is reported as -129, and a value
  // beyond 64 bits is reported as the largest one, 9223372036854775807. UTF-8 text is measured
  // after conversion: two letters of two bytes each need 4 and do not fit in 3. A zftFmtBCD with
  // precision 10 needs 2 + 5 = 7 bytes, so a buffer of 6 overflows. Zero as a datetime depends on
  // the kind of Variant: the integer 0 is refused, a date of 0 is accepted.
  const Case cases[] = {
      {"word32 -1", {zftWord32, 0, 0, 0, 4}, Variant(-1), UnicodeString(outOfRange) + u"-1"},
      {"byte 256", {zftByte, 0, 0, 0, 1}, Variant(256), UnicodeString(outOfRange) + u"256"},
      {"int32 1e10", {zftInt32, 0, 0, 0, 4}, Variant(1e10), UnicodeString(outOfRange) + u"10000000000"},
      {"int8 -129", {zftInt8, 0, 0, 0, 1}, Variant(-129.7), UnicodeString(outOfRange) + u"-129"},
      {"word16 text", {zftWord16, 0, 0, 0, 2}, Variant(u"70000"), UnicodeString(outOfRange) + u"70000"},
      {"int64 1e19", {zftInt64, 0, 0, 0, 8}, Variant(1e19), UnicodeString(outOfRange) + u"9223372036854775807"},
      {"byte NaN", {zftByte, 0, 0, 0, 1}, Variant(std::numeric_limits<double>::quiet_NaN()), UnicodeString(outOfRange) + u"0"},
      // Auto-increment and revision values must fit 32 bits: refused, not cut to the low bits.
      {"autoinc 2^32", {zftAutoInc, 0, 0, 0, 4}, Variant(int64_t{4294967296}), UnicodeString(outOfRange) + u"4294967296"},
      {"recrev -1", {zftRecRev, 0, 0, 0, 4}, Variant(-1), UnicodeString(outOfRange) + u"-1"},
      {"nullstring six letters", {zftNullString, 0, 5, 0, 6}, Variant(u"abcdef"),
       u"!Exception: Source string data is too wide (6) for the target field (5)"},
      {"nullstring blanks go", {zftNullString, 0, 5, 0, 6}, Variant::FromOleStr(u"abcde  "), u"ok"},
      {"nullstring 8-bit too wide", {zftNullString, 0, 5, 0, 6}, Variant(rtl::AnsiString("abcdef")),
       u"!Exception: Source string data is too wide (6) for the target field (5)"},
      {"shortstring", {zftShortString, 0, 2, 0, 3}, Variant(u"abc"),
       u"!Exception: Source string data is too wide (3) for the target field (2)"},
      // Widths in bytes: a UTF-16 text's bytes against the bytes before the field's terminator.
      {"widestring", {zftWideString, 0, 2, 0, 6}, Variant(u"abc"),
       u"!Exception: Source string data is too wide (6) for the target field (4)"},
      {"widestring 29 into 24", {zftWideString, 0, 24, 0, 50}, Variant(UnicodeString(29, u'w')),
       u"!Exception: Source string data is too wide (58) for the target field (48)"},
      {"widestring 24 into 24", {zftWideString, 0, 24, 0, 50}, Variant(UnicodeString(24, u'w')), u"ok"},
      {"widestring blanks go", {zftWideString, 0, 2, 0, 6}, Variant(u"ab   "), u"ok"},
      {"utf-8 nullstring", {zftNullString, 65001, 3, 0, 4}, Variant(u"\u00E9\u00E9"),
       u"!Exception: Source string data is too wide for the target field (3)"},
      {"utf-8 shortstring", {zftShortString, 65001, 3, 0, 4}, Variant(u"a\u20AC"),
       u"!Exception: Source string data is too wide for the target field (3)"},
      {"byte array", {zftByteArray, 0, 2, 0, 2}, Variant::FromBytes({1, 2, 3}),
       u"!Exception: Source string data is too wide (3) for the target field (2)"},
      {"char two letters", {zftChar, 0, 0, 0, 1}, Variant(u"AB"),
       u"!EzfBaseException #0: ZofrinDB: Invalid char format (length must be exactly 1) [no error code]"},
      {"char cp 1252 two letters", {zftChar, 1252, 0, 0, 1}, Variant(u"AB"),
       u"!EzfBaseException #0: ZofrinDB: Invalid char format (length must be exactly 1) [no error code]"},
      {"char utf-8 two bytes", {zftChar, 65001, 0, 0, 1}, Variant(u"\u00E9"),
       u"!EzfBaseException #0: ZofrinDB: Invalid char format (length must be exactly 1) [no error code]"},
      {"char cp0 double", {zftChar, 0, 0, 0, 1}, Variant(65.0),
       u"!EzfBaseException #0: ZofrinDB: Invalid char format (length must be exactly 1) [no error code]"},
      {"char cp0 integer", {zftChar, 0, 0, 0, 1}, Variant(65), u"ok"},
      {"wide char empty", {zftWideChar, 0, 0, 0, 2}, Variant(u""),
       u"!EzfBaseException #0: ZofrinDB: Invalid char format (length must be exactly 1) [no error code]"},
      {"datetime zero", {zftDateTime, 0, 0, 0, 8}, Variant(0), u"!Exception: 0 (zero) is not a valid timestamp"},
      {"datetime zero date", {zftDateTime, 0, 0, 0, 8}, Variant::FromDate(0), u"ok"},
      {"guid", {zftGuid, 0, 0, 0, 16}, Variant(u"x"), u"!EConvertError: 'x' is not a valid GUID value"},
      {"bcd 99.9", {zftBCD, 0, 3, 1, 8}, Variant(99.9), u"ok"},
      {"bcd 100.0", {zftBCD, 0, 3, 1, 8}, Variant(100.0), u"ok"},
      {"bcd 101.0", {zftBCD, 0, 3, 1, 8}, Variant(101.0), u"!EzfBcdOverflow #9985: ZofrinDB: BCD overflow [$2701/9985]"},
      {"fmtbcd short buffer", {zftFmtBCD, 0, 10, 2, 6}, Variant(1),
       u"!EzfBcdOverflow #9985: ZofrinDB: BCD overflow [$2701/9985]"},
      // A real past its type's range and a date outside the years 1 to 9999 are out of range too,
      // never stored as an infinity or a day no reader shows; the limits themselves are stored.
      {"single 1e39", {zftSingle, 0, 0, 0, 4}, Variant(1e39), UnicodeString(outOfRange) + u"1E39"},
      {"single text past", {zftSingle, 0, 0, 0, 4}, Variant(u"-3.5e38"), UnicodeString(outOfRange) + u"-3.5E38"},
      {"single largest", {zftSingle, 0, 0, 0, 4}, Variant(u"3.40282346638529E38"), u"ok"},
      {"single infinity", {zftSingle, 0, 0, 0, 4}, Variant(std::numeric_limits<double>::infinity()), u"ok"},
      {"double text 1e309", {zftDouble, 0, 0, 0, 8}, Variant(u"1e309"), UnicodeString(outOfRange) + u"1E309"},
      {"double text past extended", {zftDouble, 0, 0, 0, 8}, Variant(u" 1e5000 "), UnicodeString(outOfRange) + u"1e5000"},
      {"double largest", {zftDouble, 0, 0, 0, 8}, Variant(u"1.7976931348623157e308"), u"ok"},
      {"date 10000-01-01", {zftDate, 0, 0, 0, 4}, Variant::FromDate(2958466.0), UnicodeString(outOfRange) + u"2958466"},
      {"date 0000-12-31", {zftDate, 0, 0, 0, 4}, Variant::FromDate(-693594.0), UnicodeString(outOfRange) + u"-693594"},
      {"date 9999-12-31", {zftDate, 0, 0, 0, 4}, Variant::FromDate(2958465.0), u"ok"},
      {"datetime 10000-01-01", {zftDateTime, 0, 0, 0, 8}, Variant::FromDate(2958466.0),
       UnicodeString(outOfRange) + u"2958466"},
      {"datetime 0001-01-01", {zftDateTime, 0, 0, 0, 8}, Variant::FromDate(-693593.0), u"ok"},
      // A date or time no time stamp holds (past two thousand million days either way, an
      // infinity) is out of range the same way, never an invalid operation.
      {"date year 1000000", {zftDate, 0, 0, 0, 4}, Variant::FromDate(364876543.0), UnicodeString(outOfRange) + u"364876543"},
      {"date 3e9", {zftDate, 0, 0, 0, 4}, Variant::FromDate(3e9), UnicodeString(outOfRange) + u"3000000000"},
      {"date 1e300", {zftDate, 0, 0, 0, 4}, Variant::FromDate(1e300), UnicodeString(outOfRange) + u"1E300"},
      {"date -1e300 as a real", {zftDate, 0, 0, 0, 4}, Variant(-1e300), UnicodeString(outOfRange) + u"-1E300"},
      {"datetime 1e300", {zftDateTime, 0, 0, 0, 8}, Variant::FromDate(1e300), UnicodeString(outOfRange) + u"1E300"},
      {"datetime infinity", {zftDateTime, 0, 0, 0, 8}, Variant::FromDate(std::numeric_limits<double>::infinity()),
       UnicodeString(outOfRange) + u"INF"},
      {"time 1e300", {zftTime, 0, 0, 0, 4}, Variant::FromDate(1e300), UnicodeString(outOfRange) + u"1E300"},
      {"time -3e9", {zftTime, 0, 0, 0, 4}, Variant::FromDate(-3e9), UnicodeString(outOfRange) + u"-3000000000"},
      {"time of a date past 9999", {zftTime, 0, 0, 0, 4}, Variant::FromDate(2958466.5), u"ok"},
      {"double from date", {zftDouble, 0, 0, 0, 8}, Variant::FromDate(1.5),
       u"!EConvertError: '12/31/1899 12:00:00 PM' is not a valid floating point value"},
      {"int32 from null", {zftInt32, 0, 0, 0, 4}, Variant::Null(),
       u"!EVariantTypeCastError: Could not convert variant of type (Null) into type (Double)"},
      {"wide memo without room for its terminator", {zftBlobWideMemo, 0, 0, 0, 1}, Variant(u""),
       u"!EzfBaseException #10001: ZofrinDB: Invalid field descriptor. Field of type 29 has 1 bytes, fewer than its "
       u"value needs [$2711/10001]"},
      {"field too short", {zftInt32, 0, 0, 0, 2}, Variant(1),
       u"!EzfBaseException #10001: ZofrinDB: Invalid field descriptor. Field of type 8 has 2 bytes, fewer than its "
       u"value needs [$2711/10001]"},
  };
  for (const auto& c : cases) {
    // The buffer has exactly the length given to the converter, so a row with a length that is too
    // small, such as 2 for zftInt32, really offers no more room.
    TByteDynArray b(static_cast<size_t>(c.f.length));
    EXPECT_EQ(Outcome([&] { VariantToBuffer(c.f.type, c.f.cp, c.f.units, c.f.decpl, c.in, b.data(), c.f.length); }),
              c.outcome)
        << c.name;
  }
}

// Trailing blanks of a text that is too long for a variable-width field go only for a wide (OLE)
// string written to an 8-bit target (a ShortString only at code page 0) and for any Variant written
// to a UTF-16 target, and only until the text fits; a fixed-width field loses them all.
TEST(NativeValues, TrailingBlanksGoByVariantKindAndTarget) {
  // All fields hold five characters, so the lengths differ just by storage: 6 is five bytes plus a
  // terminator or length byte, and 12 is five two-byte units plus a two-byte terminator. In the
  // last two the units are repeated as decpl, which makes them fixed-width.
  const Field nullStr{zftNullString, 0, 5, 0, 6}, memo{zftBlobMemo, 0, 0, 0, 6}, short0{zftShortString, 0, 5, 0, 6},
      short1252{zftShortString, 1252, 5, 0, 6}, wide{zftWideString, 0, 5, 0, 12}, wideMemo{zftBlobWideMemo, 0, 0, 0, 12},
      fixedNull{zftNullString, 0, 5, 5, 6}, fixedShort1252{zftShortString, 1252, 5, 5, 6};
  // The same seven characters, five letters and two blanks, are held by four kinds of Variant, so
  // any difference between rows comes from the kind and not from the text.
  const Variant ole = Variant::FromOleStr(u"abcde  "), uni = Variant(u"abcde  "),
                ansi = Variant(rtl::AnsiString("abcde  ")), bytes = Variant::FromBytes({'a', 'b', 'c', 'd', 'e', ' ', ' '});
  // Two messages are needed: the first gives the width of the source, and the second, used when
  // the text is converted to an explicit code page, leaves it out.
  const UnicodeString tooWide = u"!Exception: Source string data is too wide (7) for the target field (5)";
  const UnicodeString tooWideConverted = u"!Exception: Source string data is too wide for the target field (5)";
  const char16_t* ansiFive = u"616263646500";
  // The leading 05 is the length byte, where the null-terminated form above ends in 00 instead.
  const char16_t* shortFive = u"056162636465";
  const char16_t* wideFive = u"610062006300640065000000";
  struct Case { const char* name; Field f; Variant in; UnicodeString outcome; };
  // The outcome column holds either a message or the stored bytes. In the row where one blank
  // stays, "abcd" with three blanks has seven characters; two blanks go until five are left, and
  // the remaining blank is stored as 20.
  const Case cases[] = {
      {"wide string, nullstring", nullStr, ole, ansiFive},
      {"wide string, blob memo", memo, ole, ansiFive},
      {"wide string, shortstring cp 0", short0, ole, shortFive},
      {"wide string, shortstring cp 1252", short1252, ole, tooWideConverted},
      {"wide string, widestring", wide, ole, wideFive},
      {"wide string, blob wide memo", wideMemo, ole, wideFive},
      {"unicode string, nullstring", nullStr, uni, tooWide},
      {"unicode string, blob memo", memo, uni, tooWide},
      {"unicode string, shortstring cp 0", short0, uni, tooWide},
      {"unicode string, shortstring cp 1252", short1252, uni, tooWideConverted},
      {"unicode string, widestring", wide, uni, wideFive},
      {"unicode string, blob wide memo", wideMemo, uni, wideFive},
      {"8-bit string, nullstring", nullStr, ansi, tooWide},
      {"8-bit string, shortstring cp 0", short0, ansi, tooWide},
      {"8-bit string, widestring", wide, ansi, wideFive},
      {"byte array, nullstring", nullStr, bytes, tooWide},
      // Only while too long: the blank that lets the text fit stays.
      {"wide string, nullstring, one blank stays", nullStr, Variant::FromOleStr(u"abcd   "), u"616263642000"},
      {"unicode string, widestring, one blank stays", wide, Variant(u"abcd   "), u"610062006300640020000000"},
      // A text that fits keeps its blanks whatever the Variant.
      {"unicode string that fits, nullstring", nullStr, Variant(u"ab  "), u"616220200000"},
      {"wide string that fits, widestring", wide, Variant::FromOleStr(u"ab "), u"610062002000000000000000"},
      // A fixed-width field loses every trailing blank whatever the Variant and the code page.
      {"unicode string, fixed nullstring", fixedNull, uni, ansiFive},
      {"8-bit string, fixed nullstring", fixedNull, ansi, ansiFive},
      {"byte array, fixed nullstring", fixedNull, bytes, ansiFive},
      {"unicode string, fixed shortstring cp 1252", fixedShort1252, uni, shortFive},
  };
  for (const auto& c : cases) {
    TByteDynArray b;
    UnicodeString got = Outcome([&] { b = Write(c.f, c.in); });
    // A successful write is replaced by its bytes, so that one comparison covers accepted and
    // refused rows.
    if (got == u"ok") got = Hex(b);
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

// The two converters read date text differently. VariantToBuffer accepts 12/10/2026 in the
// month-first order of the locale, while VariantToByteArray takes the literal form 2026-12-10 and
// refuses the locale form. Both arrive at the same stored day number for the same date.
TEST(NativeValues, DateTextUsesTheLocaleAndLiteralsOnlyInByteArrays) {
  TByteDynArray b(4);
  VariantToBuffer(zftDate, 0, 0, 0, Variant::FromOleStr(u"12/10/2026"), b.data(), 4);
  EXPECT_EQ(Hex(b), u"784A0B00");
  TByteDynArray a;
  // The array is passed in empty, and the converter gives it the size that the type needs.
  VariantToByteArray(zftDate, 0, 0, 0, a, Variant(u"2026-12-10"));
  EXPECT_EQ(Hex(a), u"784A0B00");
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftDate, 0, 0, 0, a, Variant(u"12/10/2026")); }),
            u"!Exception: Invalid date format 12/10/2026");
  // A real 0.0 is refused here like the integer 0 in VariantToBuffer, since neither is a Variant
  // of the date kind.
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftDateTime, 0, 0, 0, a, Variant(0.0)); }),
            u"!Exception: 0 (zero) is not a valid timestamp");
  // Statement parameters: a real past its type's range and a date past 9999-12-31 are refused too.
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftSingle, 0, 0, 0, a, Variant(1e39)); }),
            u"!Exception: Value out of range for the target column type: 1E39");
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftDate, 0, 0, 0, a, Variant::FromDate(2958466.0)); }),
            u"!Exception: Value out of range for the target column type: 2958466");
  // The value is far beyond what a time stamp can hold, and the caller still gets the ordinary
  // range message. The time value below is refused in the same way although its day is not stored.
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftDate, 0, 0, 0, a, Variant::FromDate(1e300)); }),
            u"!Exception: Value out of range for the target column type: 1E300");
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftTime, 0, 0, 0, a, Variant::FromDate(-1e300)); }),
            u"!Exception: Value out of range for the target column type: -1E300");
}

TEST(NativeValues, CodePages) {
  // windows-1252: one byte per character, including the characters of 0x80..0x9F.
  const Field cp1252{zftNullString, 1252, 8, 0, 9};
  // The text is chosen to mix a letter above 0xA0, two characters from the range 0x80 to 0x9F and
  // a plain letter, and each must take a single byte.
  TByteDynArray b = Write(cp1252, Variant(u"\u00C4\u20AC\u0152x"));
  EXPECT_EQ(Hex(b), u"C4808C780000000000");
  EXPECT_EQ(Show(Read(cp1252, b)), u"OleStr:\u00C4\u20AC\u0152x");
  // A character the code page lacks becomes its replacement, no error.
  EXPECT_EQ(Hex(Write(cp1252, Variant(u"\u0416"))), u"3F0000000000000000");
  // UTF-8: two and three bytes per character, counted in bytes against the field.
  const Field utf8{zftShortString, 65001, 6, 0, 7};
  // The letters take 2 and 3 bytes, so the length byte is 5 although the text has two characters,
  // and one byte of the field stays zero.
  b = Write(utf8, Variant(u"\u00E9\u20AC"));
  EXPECT_EQ(Hex(b), u"05C3A9E282AC00");
  EXPECT_EQ(Show(Read(utf8, b)), u"OleStr:\u00E9\u20AC");
  // A double-byte code page: two bytes per character, counted in bytes against the field.
  if (locale::IsValidCodePage(932)) {
    // A field of two bytes holds one double-byte character. The second row of checks passes two
    // characters, which need four bytes and are refused.
    const Field sjis{zftNullString, 932, 2, 0, 3};
    EXPECT_EQ(Hex(Write(sjis, Variant(u"\u3042"))), u"82A000");
    EXPECT_EQ(Show(Read(sjis, Write(sjis, Variant(u"\u3042")))), u"OleStr:\u3042");
    EXPECT_EQ(Outcome([&] { Write(sjis, Variant(u"\u3042\u3042")); }),
              u"!Exception: Source string data is too wide for the target field (2)");
    // A lead byte cut off by the terminator reads as a replacement, never past the field.
    const uint8_t cut[3] = {'a', 0x82, 0};
    Variant r;
    VariantFromBuffer(zftNullString, 932, 2, 0, cut, 3, r);
    // Just the first letter is compared, because what replaces the incomplete character is not
    // fixed by this test.
    EXPECT_EQ(r.AsString().substr(0, 1), u"a");
  }
  // Unknown code page: the conversion fails with the engine's OS error and its action.
  UnicodeString o = Outcome([&] { Write(Field{zftNullString, 1, 4, 0, 5}, Variant(u"a")); });
  // The error is found by its number and by the name of the step that failed, and the rest of the
  // message is left open. The reading direction below is checked through a different step name.
  EXPECT_NE(o.find(u"#11047"), UnicodeString::npos) << rtl::u8(o);
  EXPECT_NE(o.find(u"NullStringToBuffer/WideCharToMultiByte"), UnicodeString::npos) << rtl::u8(o);
  const uint8_t text[2] = {'a', 0};
  Variant v;
  o = Outcome([&] { VariantFromBuffer(zftNullString, 1, 1, 0, text, 2, v); });
  EXPECT_NE(o.find(u"VariantFromNullStringPtr/MultiByteToWideChar/1"), UnicodeString::npos) << rtl::u8(o);
}

TEST(NativeValues, SystemCodePageTextIsCountedInBytes) {
  // With a multi-byte system code page the converted bytes, not the characters, must fit: three
  // characters of two bytes each do not go into a field of 3 bytes of text.
  SystemCodePage utf8(65001);
  const Field f{zftNullString, 0, 3, 0, 4};
  // VariantToBuffer is called directly instead of through Write, so that the buffer can still be
  // inspected after the refusal. It starts as 0xCC, which makes the zeros below proof that the
  // field was cleared.
  TByteDynArray b(4, 0xCC);
  EXPECT_EQ(Outcome([&] { VariantToBuffer(f.type, 0, 3, 0, Variant(u"\u00E9\u00E9\u00E9"), b.data(), 4); }),
            u"!Exception: Source string data is too wide (6) for the target field (3)");
  EXPECT_EQ(Hex(b), u"00000000");  // zero-filled, nothing of the text written
  EXPECT_EQ(Outcome([&] { VariantToBuffer(zftShortString, 0, 3, 0, Variant(u"\u00E9\u00E9"), b.data(), 4); }),
            u"!Exception: Source string data is too wide (4) for the target field (3)");
  // One two-byte letter and one plain letter make 3 bytes, exactly the room before the terminator.
  EXPECT_EQ(Hex(Write(f, Variant(u"\u00E9a"))), u"C3A96100");
  EXPECT_EQ(Show(Read(f, Write(f, Variant(u"\u00E9a")))), u"OleStr:\u00E9a");
}

// A corrupt value and a field that is too short for its type are different errors. A short string
// whose length byte says 9 in a field of 4 bytes is corrupt data, while three bytes for a zftInt64
// point to an invalid field descriptor. Both are raised before bytes beyond the field are used.
TEST(NativeValues, DamagedBytesNeverReadPastTheField) {
  struct Case { const char* name; TzfFieldType type; TByteDynArray bytes; UnicodeString outcome; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Copies the bytes of the number as they are, so values such as NaN can be placed in a row in
  // their stored form.
  auto dbl = [](double d) {
    TByteDynArray b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
  };
  const UnicodeString corrupt = u"!EzfBaseException #8962: ZofrinDB: Corrupt file - other than header. ";
  // The wide text of 3 bytes fails because its last byte cannot form a complete two-byte
  // terminator. In the decimal row the byte 1A contains A, which is not a decimal digit. Negative
  // milliseconds have their own message, apart from the one for NaN and infinity.
  const Case cases[] = {
      {"nullstring without terminator", zftNullString, {'a', 'b', 'c', 'd'},
       corrupt + u"Text field of 4 bytes has no terminator [$2302/8962]"},
      {"widestring without terminator", zftWideString, {'a', 0, 'b', 0},
       corrupt + u"Wide text field of 4 bytes has no terminator [$2302/8962]"},
      {"widestring odd length", zftWideString, {'a', 0, 'b'},
       corrupt + u"Wide text field of 3 bytes has no terminator [$2302/8962]"},
      {"shortstring length byte", zftShortString, {9, 'a', 'b', 'c'},
       corrupt + u"Short string length 9 exceeds its field of 4 bytes [$2302/8962]"},
      {"shortstring empty field", zftShortString, {}, u"!EzfBaseException #10001: ZofrinDB: Invalid field descriptor. "
                                                       u"Field of type 23 has 0 bytes, fewer than its value needs [$2711/10001]"},
      {"datetime NaN", zftDateTime, dbl(nan), corrupt + u"Date/time value is not a number of milliseconds [$2302/8962]"},
      {"datetime infinite", zftDateTime, dbl(INFINITY), corrupt + u"Date/time value is not a number of milliseconds [$2302/8962]"},
      {"datetime negative", zftDateTime, dbl(-5.0), corrupt + u"Date/time value -5 is before the first day [$2302/8962]"},
      {"fmtbcd digits", zftFmtBCD, {4, 0, 0x1A, 0x00}, corrupt + u"Packed decimal value is not valid [$2302/8962]"},
      {"fmtbcd precision", zftFmtBCD, {60, 0, 0x12, 0x34}, corrupt + u"Packed decimal value is not valid [$2302/8962]"},
      {"int64 short", zftInt64, {1, 2, 3}, u"!EzfBaseException #10001: ZofrinDB: Invalid field descriptor. "
                                            u"Field of type 9 has 3 bytes, fewer than its value needs [$2711/10001]"},
  };
  for (const auto& c : cases) {
    // The bytes live in an allocation of exactly their size, so any read past them is caught.
    auto* exact = new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)];
    // An empty row gets an allocation of one byte but is passed with length 0. The copy is skipped
    // for it, since the data pointer of an empty vector may be null.
    if (!c.bytes.empty()) std::memcpy(exact, c.bytes.data(), c.bytes.size());
    Variant v;
    EXPECT_EQ(Outcome([&] { VariantFromBuffer(c.type, 0, 0, 0, exact, static_cast<int32_t>(c.bytes.size()), v); }),
              c.outcome)
        << c.name;
    // The delete is reached for refused rows too, because Outcome catches the exception and
    // returns it as text.
    delete[] exact;
  }
  // BLOB memo content is handed over by its length: without a terminator all of it is the text.
  const uint8_t memo[3] = {'a', 'b', 'c'};
  Variant v;
  // This is the same kind of input that a zftNullString refuses above: for a blob memo the length
  // marks the end, so a missing terminator is no damage.
  VariantFromBuffer(zftBlobMemo, 0, 0, 0, memo, 3, v);
  EXPECT_EQ(Show(v), u"OleStr:abc");
  const uint8_t wmemo[4] = {'a', 0, 'b', 0};
  VariantFromBuffer(zftBlobWideMemo, 0, 0, 0, wmemo, 4, v);
  EXPECT_EQ(Show(v), u"OleStr:ab");
  // A zero-filled field (what a NULL field holds) reads as a clean value.
  const uint8_t zeros[8] = {};
  // The stored precision is 0 here, although the field is declared with precision 10, and the
  // value still reads as 0 instead of being refused.
  VariantFromBuffer(zftFmtBCD, 0, 10, 2, zeros, 7, v);
  EXPECT_EQ(Show(v), u"FMTBcd:0");
}

// The salvage's check of stored bytes refuses what a reader refuses: every value the engine's
// reader calls corrupt, a time stamp past any day the run time can hold, and a time outside the
// day, which no writer stores; a date's day number of 0 or below is a date before the first year,
// which the writer stores. Values that read pass, and the engine's reader then takes them.
TEST(NativeValues, StoredValueReadableAgreesWithTheReaders) {
  // These helpers build the stored form of a real and of a 32-bit integer by copying their bytes,
  // so damaged values can be written down as numbers.
  auto dbl = [](double d) {
    TByteDynArray b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
  };
  auto i32 = [](int32_t v) {
    TByteDynArray b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  struct Case {
    const char* name;
    TzfFieldType type;
    TByteDynArray bytes;
    bool readable;
  };
  // A datetime of 1000 milliseconds is positive but lies before 86400000, the start of day 1, so
  // it is refused. A time must lie from 0 to 86399999, one millisecond less than 24 * 60 * 60 *
  // 1000. For the null-terminated text, the x after the terminator does not matter.
  const Case cases[] = {
      {"nullstring", zftNullString, {'a', 'b', 0, 'x'}, true},
      {"nullstring without terminator", zftNullString, {'a', 'b', 'c', 'd'}, false},
      {"widestring", zftWideString, {'a', 0, 0, 0}, true},
      {"widestring without terminator", zftWideString, {'a', 0, 'b', 0}, false},
      {"widestring odd length", zftWideString, {'a', 0, 'b'}, false},
      {"shortstring", zftShortString, {3, 'a', 'b', 'c'}, true},
      {"shortstring length byte", zftShortString, {4, 'a', 'b', 'c'}, false},
      {"datetime in 2000", zftDateTime, dbl(6.3e13), true},
      {"datetime NaN", zftDateTime, dbl(std::numeric_limits<double>::quiet_NaN()), false},
      {"datetime infinite", zftDateTime, dbl(INFINITY), false},
      {"datetime negative", zftDateTime, dbl(-5.0), false},
      {"datetime on day 0", zftDateTime, dbl(1000.0), false},
      {"datetime past any day", zftDateTime, dbl(8.9e17), false},
      {"datetime past any time stamp", zftDateTime, dbl(9.1e17), false},
      {"date", zftDate, i32(730000), true},
      {"date 0", zftDate, i32(0), true},
      {"date negative", zftDate, i32(-3), true},
      {"time midnight", zftTime, i32(0), true},
      {"time last millisecond", zftTime, i32(86399999), true},
      {"time a day", zftTime, i32(86400000), false},
      {"time negative", zftTime, i32(-1), false},
      {"fmtbcd zero", zftFmtBCD, TByteDynArray(7, 0), true},
      {"fmtbcd digits", zftFmtBCD, {4, 0, 0x1A, 0x00}, false},
      {"int32 any bytes", zftInt32, {0xFF, 0xFF, 0xFF, 0xFF}, true},
  };
  for (const auto& c : cases) {
    // The allocation has exactly the size of the row, so a check that looked past the value would
    // be caught by a memory checker. No row is empty here, so no special case is needed.
    auto* exact = new uint8_t[c.bytes.size()];
    std::memcpy(exact, c.bytes.data(), c.bytes.size());
    const int32_t length = static_cast<int32_t>(c.bytes.size());
    EXPECT_EQ(zfStoredValueReadable(c.type, exact, length), c.readable) << c.name;
    // This holds in one direction: a type that claims it cannot be unreadable must not have an
    // unreadable row, while a type that can be may still hold readable values.
    EXPECT_TRUE(zfStoredValueCanBeUnreadable(c.type) || c.readable) << c.name;
    // Just the readable rows are given to the reader. The refused ones are not, because the check
    // is stricter in places, for example for a time outside the day.
    if (c.readable) {
      Variant v;
      // A refusal starts with an exclamation mark. Searching backwards from position 0 looks at
      // the start of the text alone, so one later in the text would not count.
      EXPECT_EQ(Outcome([&] { VariantFromBuffer(c.type, 0, 0, 0, exact, length, v); }).rfind(u"!", 0),
                UnicodeString::npos)
          << c.name;
    }
    delete[] exact;
  }
}

TEST(NativeValues, ByteArrays) {
  // The length in Field stays 0 in these rows and is not passed on, since the array gets its size
  // from the type and the value.
  struct Case { const char* name; Field f; Variant in; UnicodeString result; };
  // Results carry no padding: "ab" as a short string is just its length byte and two letters.
  // Unlike VariantToBuffer, zftInt16 and zftWord32 keep the low bits of a value that is too large:
  // 70000 is 0x11170 and leaves 0x1170, and 4294967301 is 2^32 + 5 and leaves 5. A null Variant
  // gives an empty array, and so does text for a zftByteArray. The time literal of 1.5 seconds
  // becomes 1500 milliseconds, 0x05DC.
  const Case cases[] = {
      {"nullstring", {zftNullString}, Variant(u"abc"), u"61626300"},
      {"nullstring fixed", {zftNullString, 0, 5, 5}, Variant(u"ab   "), u"616200"},
      {"nullstring utf-8", {zftNullString, 65001}, Variant(u"\u00E9"), u"C3A900"},
      {"nullstring empty", {zftNullString}, Variant(u""), u"00"},
      {"shortstring", {zftShortString}, Variant(u"ab"), u"026162"},
      {"widestring", {zftWideString}, Variant(u"a"), u"61000000"},
      {"null", {zftInt32}, Variant::Null(), u""},
      {"byte", {zftByte}, Variant(u"7"), u"07"},
      {"int16 cut to width", {zftInt16}, Variant(70000), u"7011"},
      {"int32 from longword", {zftInt32}, Variant(uint32_t{4294967295}), u"FFFFFFFF"},
      {"word32 low bits", {zftWord32}, Variant(int64_t{4294967301}), u"05000000"},
      {"double", {zftDouble}, Variant(u"0.5"), u"000000000000E03F"},
      {"extended", {zftExtended}, Variant(-2), u"000000000000008000C0"},
      {"bcd", {zftBCD, 0, 10, 2}, Variant(u"1.005"), u"1027000000000000"},  // 1.005 -> 1.00, ties to even
      {"fmtbcd", {zftFmtBCD, 0, 10, 2}, Variant(1.5), u"0A020000000150"},
      {"time literal", {zftTime}, Variant(u"'00:00:01.500'"), u"DC050000"},
      {"datetime literal", {zftDateTime}, Variant(u"0001-01-01 00:00:00"), u"0000000070999441"},
      {"guid", {zftGuid}, Variant(u"{00000001-0002-0003-0405-060708090A0B}"), u"01000000020003000405060708090A0B"},
      {"byte array", {zftByteArray}, Variant::FromBytes({9, 8}), u"0908"},
      {"byte array from text", {zftByteArray}, Variant(u"x"), u""},
  };
  for (const auto& c : cases) {
    // The array starts with one byte, 0xEE, so a row with an empty result shows that old content
    // is removed.
    TByteDynArray a{0xEE};
    EXPECT_EQ(Outcome([&] { VariantToByteArray(c.f.type, c.f.cp, c.f.units, c.f.decpl, a, c.in); }), u"ok") << c.name;
    EXPECT_EQ(Hex(a), c.result) << c.name;
  }
  TByteDynArray a{0xEE};
  // Of the types tried here, zftBlob returns without an error and without touching the array, so a
  // caller still finds what was in it before.
  VariantToByteArray(zftBlob, 0, 0, 0, a, Variant(u"x"));
  EXPECT_EQ(Hex(a), u"EE");  // left unchanged
  // The length byte of a short string can count no further than 255, so 256 letters are refused
  // even with no declared width.
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftShortString, 0, 0, 0, a, Variant(UnicodeString(256, u'a'))); }),
            u"!Exception: Source string data is too wide (256) for the target field (255)");
  // Cutting to the low bits does not extend to zftAutoInc: -1 is out of range here as it is in
  // VariantToBuffer for zftRecRev.
  EXPECT_EQ(Outcome([&] { VariantToByteArray(zftAutoInc, 0, 0, 0, a, Variant(int64_t{-1})); }),
            u"!Exception: Value out of range for the target column type: -1");
  UnicodeString o = Outcome([&] { VariantToByteArray(zftBlobGraphic, 0, 0, 0, a, Variant(1)); });
  // Just the start of the text is compared, since the message goes on with the place of the
  // assertion. The array is empty afterwards, in contrast to zftBlob above.
  EXPECT_EQ(o.rfind(u"!EAssertionFailed", 0), 0u);
  EXPECT_TRUE(a.empty());
}
