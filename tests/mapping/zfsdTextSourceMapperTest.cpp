// The text-source mappers: ShortString, NullString and WideString texts parsed into numbers,
// Booleans, dates, GUIDs and BCD values, or copied into byte arrays and characters, under each
// data-loss action, checked against stored bytes written out by hand.
#include <gtest/gtest.h>

#include "mapping/zfsdTextSourceMapper.h"
#include "tests/mapping/zfsdTextMapperTestUtil.h"

namespace zf::test {
namespace {

class TextSourceMapperTest : public MappingStarted {};

const TField S20{zftShortString, 20}, N20{zftNullString, 20}, W20{zftWideString, 20};

TEST_F(TextSourceMapperTest, IntegersFollowTheParsersSyntax) {
  RunTextCases({
      {S20, SS("42"), {zftInt32}, F, "2a 00 00 00"},
      {S20, SS("42"), {zftInt32}, B, "2a 00 00 00"},
      {N20, NS("42"), {zftInt32}, X, "2a 00 00 00"},
      {W20, WS(u"42"), {zftInt32}, N, "2a 00 00 00"},
      // Something after the digits, a trailing blank included, makes the text invalid; best fit
      // keeps the digits read, without the sign. Leading blanks are allowed.
      {S20, SS("42x"), {zftInt32}, F, "E"},
      {S20, SS("42x"), {zftInt32}, B, "2a 00 00 00"},
      {N20, NS("-42x"), {zftInt32}, B, "2a 00 00 00"},
      {S20, SS(" 42"), {zftInt32}, F, "2a 00 00 00"},
      {S20, SS("42 "), {zftInt32}, F, "E"},
      {S20, SS("-42"), {zftInt16}, F, "d6 ff"},
      {S20, SS("+7"), {zftInt8}, F, "07"},
      {S20, SS(""), {zftInt32}, F, "E"},
      {S20, SS(""), {zftInt32}, B, "00 00 00 00"},
      // Hexadecimal after "$", "x" or "0x"; eight digits are a 32-bit pattern.
      {S20, SS("$FF"), {zftInt32}, F, "ff 00 00 00"},
      {N20, NS("0x1f"), {zftInt32}, F, "1f 00 00 00"},
      {W20, WS(u"X10"), {zftInt32}, F, "10 00 00 00"},
      {S20, SS("$FFFFFFFF"), {zftInt32}, F, "ff ff ff ff"},
      {S20, SS("$1FFFFFFFF"), {zftInt32}, F, "E"},
      {S20, SS("99999999999"), {zftInt32}, F, "E"},
      {S20, SS("-2147483648"), {zftInt32}, F, "00 00 00 80"},
      {S20, SS("9223372036854775807"), {zftInt64}, F, "ff ff ff ff ff ff ff 7f"},
      {S20, SS("99999999999"), {zftInt64}, F, "ff e7 76 48 17 00 00 00"},
      // Out of the target's range: refused, or brought to the nearest limit.
      {S20, SS("300"), {zftInt8}, F, "E"},
      {S20, SS("300"), {zftInt8}, B, "7f"},
      {S20, SS("-300"), {zftInt8}, B, "80"},
      {S20, SS("70000"), {zftWord16}, F, "E"},
      {S20, SS("70000"), {zftWord16}, B, "ff ff"},
      {S20, SS("-1"), {zftWord16}, B, "00 00"},
      // Word32, AutoInc and RecRev: a value outside 0..4294967295 is refused (so the null action
      // can store NULL), or brought to the nearest limit.
      {S20, SS("4294967295"), {zftWord32}, F, "ff ff ff ff"},
      {S20, SS("-1"), {zftWord32}, F, "E"},
      {S20, SS("-1"), {zftWord32}, N, "E"},
      {S20, SS("-1"), {zftAutoInc}, B, "00 00 00 00"},
      {S20, SS("4294967296"), {zftRecRev}, F, "E"},
      {N20, NS("4294967296"), {zftAutoInc}, N, "E"},
      {W20, WS(u"4294967296"), {zftWord32}, B, "ff ff ff ff"},
      {S20, SS("abc"), {zftWord32}, F, "E"},
      {S20, SS("abc"), {zftWord32}, B, "00 00 00 00"},
      // Byte: an invalid text is 0 under every action; out of range refused or brought to the
      // nearest limit.
      {S20, SS("255"), {zftByte}, F, "ff"},
      {S20, SS("abc"), {zftByte}, F, "00"},
      {S20, SS("abc"), {zftByte}, B, "00"},
      {S20, SS("300"), {zftByte}, F, "E"},
      {S20, SS("300"), {zftByte}, N, "E"},
      {S20, SS("300"), {zftByte}, B, "ff"},
      {N20, NS("-5"), {zftByte}, B, "00"},
      {W20, WS(u"300"), {zftByte}, B, "ff"},
      {W20, WS(u"42"), {zftByte}, F, "2a"},
  });
}

// A number too large for the parser's width is out of every narrower target's range, as "300" is
// for a Byte: refused under fail and NULL, the target's limit by its sign under best fit; never
// the digits read before the parse stopped, nor 0. Text that is no number keeps its own rules.
TEST_F(TextSourceMapperTest, NumbersBeyondThirtyTwoOrSixtyFourBitsAreOutOfRange) {
  const TField S30{zftShortString, 30};
  RunTextCases({
      {S20, SS("4294967296"), {zftByte}, F, "E"},
      {S20, SS("4294967296"), {zftByte}, N, "E"},
      {S20, SS("4294967296"), {zftByte}, B, "ff"},
      {N20, NS("2147483648"), {zftByte}, F, "E"},
      {N20, NS("2147483648"), {zftByte}, N, "E"},
      {N20, NS("2147483648"), {zftByte}, B, "ff"},
      {W20, WS(u"99999999999"), {zftByte}, F, "E"},
      {W20, WS(u"99999999999"), {zftByte}, N, "E"},
      {W20, WS(u"99999999999"), {zftByte}, B, "ff"},
      {S20, SS("-2147483649"), {zftByte}, F, "E"},
      {S20, SS("-2147483649"), {zftByte}, B, "00"},
      {S30, SS("99999999999999999999"), {zftByte}, N, "E"},
      {S30, SS("-99999999999999999999"), {zftByte}, B, "00"},
      {S20, SS("$1FFFFFFFF"), {zftByte}, F, "E"},
      {S20, SS("$1FFFFFFFF"), {zftByte}, B, "ff"},
      {S20, SS("-2147483648"), {zftByte}, B, "00"},
      {S20, SS("12x"), {zftByte}, F, "00"},  // no number: 0 as before
      // The other narrow targets: the limit of the number's sign, not the digits read.
      {S20, SS("4294967296"), {zftInt8}, B, "7f"},
      {S20, SS("-99999999999"), {zftInt8}, B, "80"},
      {S20, SS("-4294967296"), {zftInt16}, B, "00 80"},
      {S20, SS("-99999999999"), {zftWord16}, B, "00 00"},
      {S20, SS("99999999999"), {zftWord16}, B, "ff ff"},
      {S20, SS("4294967296"), {zftInt32}, B, "ff ff ff 7f"},
      {S20, SS("-99999999999"), {zftInt32}, B, "00 00 00 80"},
      {S20, SS("$1FFFFFFFF"), {zftInt32}, B, "ff ff ff 7f"},
      {S30, SS("99999999999999999999"), {zftWord32}, B, "ff ff ff ff"},
      {S30, SS("-99999999999999999999"), {zftWord32}, B, "00 00 00 00"},
      {S30, SS("-99999999999999999999"), {zftAutoInc}, N, "E"},
      {S30, SS("99999999999999999999"), {zftInt64}, F, "E"},
      {S30, SS("99999999999999999999"), {zftInt64}, B, "ff ff ff ff ff ff ff 7f"},
      {S30, SS("-99999999999999999999"), {zftInt64}, B, "00 00 00 00 00 00 00 80"},
      {S20, SS("-42x"), {zftInt32}, B, "2a 00 00 00"},  // no number: the digits read, as before
  });
}

TEST_F(TextSourceMapperTest, FloatsAlwaysReadAPoint) {
  RunTextCases({
      {S20, SS("3.5"), {zftDouble}, F, "00 00 00 00 00 00 0c 40"},
      {S20, SS("3,5"), {zftDouble}, F, "E"},
      {S20, SS("3,5"), {zftDouble}, B, "00 00 00 00 00 00 08 40"},
      // A German source locale still reads the point.
      {{zftShortString, 20, 0, 0, 1031}, SS("3.5"), {zftDouble}, F, "00 00 00 00 00 00 0c 40"},
      {N20, NS("1.5"), {zftSingle}, F, "00 00 c0 3f"},
      {W20, WS(u"1.5"), {zftExtended}, F, "00 00 00 00 00 00 00 c0 ff 3f"},
      {S20, SS("-0.25e1"), {zftDouble}, F, "00 00 00 00 00 00 04 c0"},
      {S20, SS("abc"), {zftDouble}, B, "00 00 00 00 00 00 00 00"},
      {S20, SS("abc"), {zftDouble}, F, "E"},
      // Beyond the target's range: refused, or its largest value.
      {S20, SS("1e999"), {zftDouble}, F, "E"},
      {S20, SS("1e999"), {zftDouble}, B, "ff ff ff ff ff ff ef 7f"},
      {S20, SS("-1e39"), {zftSingle}, B, "ff ff 7f ff"},
      {S20, SS("1e39"), {zftSingle}, F, "E"},
      {S20, SS("1e-999"), {zftDouble}, F, "00 00 00 00 00 00 00 00"},
      // Currency: value x 10000 rounded to the nearest.
      {S20, SS("1.23456"), {zftCurrency}, F, "3a 30 00 00 00 00 00 00"},
      {S20, SS("-42"), {zftCurrency}, F, "60 97 f9 ff ff ff ff ff"},
      {S20, SS("abc"), {zftCurrency}, B, "00 00 00 00 00 00 00 00"},
      {S20, SS("abc"), {zftCurrency}, F, "E"},
      {S20, SS("1e300"), {zftCurrency}, F, "E"},
      {S20, SS("1e300"), {zftCurrency}, B, "ff ff ff ff ff ff ff 7f"},
  });
}

// Currency from text is read as the decimal number it is, never through a float: every amount up
// to the limits 922337203685477.5807 either way is stored to the last ten-thousandth, rounded at
// the fourth decimal to the nearest (a tie to the even amount); beyond the limits check refuses
// and best fit stores the limit of the sign. The amounts are written out by hand.
TEST_F(TextSourceMapperTest, CurrencyFromTextIsExactOrRefused) {
  constexpr int64_t kMax = INT64_MAX;  // 922337203685477.5807
  constexpr int64_t kRefused = INT64_MIN;
  const struct {
    std::string Text;
    int64_t Checked;  // kRefused: 10002
    int64_t BestFit;
  } cases[] = {
      {"922337203685477", 9223372036854770000, 9223372036854770000},
      {"900719925474.0993", 9007199254740993, 9007199254740993},
      {"9.2233720368547758e14", 9223372036854775800, 9223372036854775800},
      {"922337203685477.5807", kMax, kMax},
      {"-922337203685477.5807", -kMax, -kMax},
      {"922337203685477.5808", kRefused, kMax},
      {"-922337203685477.5808", kRefused, -kMax},
      {"92233720368547758.07e-2", kMax, kMax},
      {"922337203685477.580749999999999999999", kMax, kMax},
      {"922337203685477.58075", kRefused, kMax},  // a tie: up to the even 5808
      {"1e15", kRefused, kMax},
      {"-1e300", kRefused, -kMax},
      {"9.99999999999999999999e14", kRefused, kMax},
      // Rounding at the fourth decimal: ties to the even amount, anything past a tie up.
      {"1.23456", 12346, 12346},
      {"0.00005", 0, 0},
      {"0.00015", 2, 2},
      {"0.000250", 2, 2},
      {"-0.00015", -2, -2},
      {"0.0000500000000000000000001", 1, 1},
      {"0.00004999999999999999999", 0, 0},
      {"12345678901234.56789", 123456789012345679, 123456789012345679},
      {"1e-999", 0, 0},
      {"0.0001e4", 10000, 10000},
      {"00000000000000000000922337203685477.00000000000000000000", 9223372036854770000, 9223372036854770000},
      {"  -42", -420000, -420000},
      {".5", 5000, 5000},
      {"5.", 50000, 50000},
      // No number: refused, or 0 under best fit.
      {"abc", kRefused, 0},
      {"1e", kRefused, 0},
      {"1.5x", kRefused, 0},
      {"", kRefused, 0},
  };
  const auto amount = [](int64_t aValue) {
    std::vector<uint8_t> bytes(8);
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (8 * i));
    return HexOf(bytes);
  };
  const TField S80{zftShortString, 80}, N80{zftNullString, 80}, W80{zftWideString, 80};
  for (const auto& c : cases) {
    const std::u16string wide(c.Text.begin(), c.Text.end());
    const std::pair<TField, std::string> sources[] = {{S80, SS(c.Text)}, {N80, NS(c.Text)}, {W80, WS(wide)}};
    for (const auto& [field, bytes] : sources)
      for (TAct act : {F, N, X, B}) {
        const int64_t want = act == B ? c.BestFit : c.Checked;
        EXPECT_EQ(MapText(field, bytes, {zftCurrency}, act), want == kRefused ? "E" : amount(want))
            << '"' << c.Text << "\" source type " << int(field.Type) << " action " << int(act);
      }
  }
}

TEST_F(TextSourceMapperTest, BcdIsNormalisedToTheTargetsPrecisionAndScale) {
  RunTextCases({
      {S20, SS("12.5"), {zftBCD, 5, 2}, F, "48 e8 01 00 00 00 00 00"},
      {S20, SS("123.45"), {zftBCD, 5, 2}, F, "44 d6 12 00 00 00 00 00"},
      {S20, SS("123.456"), {zftBCD, 5, 2}, F, "E"},
      {S20, SS("123.456"), {zftBCD, 5, 2}, B, "44 d6 12 00 00 00 00 00"},
      {S20, SS("1234.5"), {zftBCD, 5, 2}, F, "E"},
      {S20, SS("x"), {zftBCD, 5, 2}, F, "E"},
      {S20, SS("x"), {zftBCD, 5, 2}, B, "00 00 00 00 00 00 00 00"},
      {W20, WS(u"12.5"), {zftBCD, 5, 2}, X, "48 e8 01 00 00 00 00 00"},
  });
}

TEST_F(TextSourceMapperTest, BooleanWordsAndAnythingElse) {
  RunTextCases({
      {S20, SS("yes"), {zftBoolean}, F, "ff"},
      {S20, SS("yes"), {zftBoolean}, B, "ff"},
      {N20, NS("TRUE"), {zftBoolean}, F, "ff"},
      {W20, WS(u"tRuE"), {zftBoolean}, X, "ff"},
      {S20, SS("1"), {zftBoolean}, F, "ff"},
      {S20, SS("f"), {zftBoolean}, F, "00"},
      {S20, SS("No"), {zftBoolean}, F, "00"},
      {S20, SS("0"), {zftBoolean}, F, "00"},
      {S20, SS("maybe"), {zftBoolean}, B, "00"},
      {S20, SS("maybe"), {zftBoolean}, F, "E"},
      {S20, SS(" 1"), {zftBoolean}, F, "E"},
      {S20, SS(""), {zftBoolean}, B, "00"},
      {S20, SS(""), {zftBoolean}, F, "E"},
  });
}

TEST_F(TextSourceMapperTest, DatesAndTimesFollowTheSourceLocale) {
  const TField german{zftShortString, 20, 0, 0, 1031};
  RunTextCases({
      // 31 December 2020 is day 737790; 13:45:30 is 49530000 ms.
      {S20, SS("12/31/2020"), {zftDate}, F, "fe 41 0b 00"},
      {german, SS("31.12.2020"), {zftDate}, F, "fe 41 0b 00"},
      {german, SS("12/31/2020"), {zftDate}, F, "E"},
      {S20, SS("garbage"), {zftDate}, B, "01 00 00 00"},
      {S20, SS("garbage"), {zftDate}, F, "E"},
      {S20, SS("13:45:30"), {zftTime}, F, "90 c4 f3 02"},
      {W20, WS(u"13:45:30"), {zftTime}, B, "90 c4 f3 02"},
      {S20, SS("xx"), {zftTime}, B, "00 00 00 00"},
      {S20, SS("xx"), {zftTime}, F, "E"},
      {S20, SS("12/31/2020 13:45:30"), {zftDateTime}, F, "00 48 86 2f e8 fc cc 42"},
      {S20, SS("garbage"), {zftDateTime}, B, "00 00 00 00 70 99 94 41"},
      {S20, SS("garbage"), {zftDateTime}, F, "E"},
  });
}

TEST_F(TextSourceMapperTest, GuidsByteArraysAndCharacters) {
  const std::string guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  const std::string guidBytes = "33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff";
  const std::string zeros = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  RunTextCases({
      {{zftShortString, 40}, SS(guid), {zftGuid}, F, guidBytes},
      {{zftNullString, 40}, NS(guid), {zftGuid}, B, guidBytes},
      {{zftWideString, 40}, WS(u"{00112233-4455-6677-8899-aabbccddeeff}"), {zftGuid}, F, guidBytes},
      {S20, SS("nope"), {zftGuid}, B, zeros},
      {S20, SS("nope"), {zftGuid}, F, "E"},
      // Byte arrays: the text's bytes, 8-bit as stored, wide text low byte first.
      {S20, SS("abcdef"), {zftByteArray, 4}, B, "61 62 63 64"},
      {S20, SS("abcdef"), {zftByteArray, 4}, F, "E"},
      {N20, NS("ab"), {zftByteArray, 4}, F, "61 62 ee ee"},
      {W20, WS(u"abc"), {zftByteArray, 4}, B, "61 00 62 00"},
      {W20, WS(u"abc"), {zftByteArray, 4}, F, "E"},
      {W20, WS(u"a"), {zftByteArray, 4}, F, "61 00 ee ee"},
      // Characters: the first byte or unit; the empty text gives 0.
      {S20, SS("abc"), {zftChar}, F, "61"},
      {S20, SS(""), {zftChar}, B, "00"},
      {{zftNullString, 20, 0, 1251}, NS("\xC6"), {zftChar, 0, 0, 1252}, F, "3f"},
      {{zftNullString, 20, 0, 1252}, NS("\xE9"), {zftChar, 0, 0, 65001}, F, "c3"},
      {{zftNullString, 20, 0, 1252}, NS("\xE9"), {zftChar, 0, 0, 1252}, F, "e9"},
      {W20, WS(u"\u00E9"), {zftChar, 0, 0, 1252}, F, "e9"},
      {W20, WS(u"\u00E9x"), {zftChar}, F, "e9"},
      {W20, WS(u""), {zftChar}, F, "00"},
      {{zftShortString, 20, 0, 1251}, SS("\xC6x"), {zftWideChar}, F, "16 04"},
      {S20, SS("\xE9"), {zftWideChar}, B, "e9 00"},
      {S20, SS(""), {zftWideChar}, F, "00 00"},
      {W20, WS(u"AB"), {zftWideChar}, B, "41 00"},
      {W20, WS(u"AB"), {zftWideChar}, F, "E"},
      {W20, WS(u"A"), {zftWideChar}, F, "41 00"},
      {W20, WS(u""), {zftWideChar}, F, "00 00"},
  });
}

// Records of a damaged file: the text is read no further than the field holds.
TEST_F(TextSourceMapperTest, DamagedTextIsClampedToTheSourceField) {
  RunTextCases({
      {{zftShortString, 5}, "\xC8" "12345678", {zftInt32}, F, "39 30 00 00"},
      {{zftNullString, 3}, "1234", {zftInt32}, F, "7b 00 00 00"},
      {{zftWideString, 2}, std::string("1\0" "2\0" "3\0", 6), {zftInt32}, F, "0c 00 00 00"},
      {{zftNullString, 3}, "abcd", {zftByteArray, 8}, F, "61 62 63 ee ee ee ee ee"},
  });
}

// A NullString text of more than 254 characters is refused with the mapping error, not an
// operating-system error, under every action; a wide text has no such limit but where it is read
// as 8-bit text of at most 255 bytes.
TEST_F(TextSourceMapperTest, TooLongTextsAreRefusedWithTheMappingError) {
  const std::string padded = std::string(250, ' ') + "42", longer = std::string(298, ' ') + "42";
  const std::u16string widePadded(298, u' ');
  RunTextCases({
      {{zftNullString, 300}, NS(padded), {zftInt32}, F, "2a 00 00 00"},
      {{zftNullString, 300}, NS(longer), {zftInt32}, F, "E"},
      {{zftNullString, 300}, NS(longer), {zftInt32}, B, "E"},
      {{zftNullString, 300}, NS(longer), {zftDate}, B, "E"},
      {{zftNullString, 300}, NS(longer), {zftDouble}, B, "E"},
      // Byte, Boolean and the byte array read the 8-bit text itself.
      {{zftNullString, 300}, NS(longer), {zftBoolean}, B, "00"},
      {{zftWideString, 300}, WS(widePadded + u"42"), {zftInt32}, F, "2a 00 00 00"},
      {{zftWideString, 300}, WS(widePadded + u"42"), {zftByte}, F, "E"},
      {{zftWideString, 300}, WS(widePadded + u"42"), {zftBoolean}, B, "E"},
      {{zftWideString, 300}, WS(widePadded + u"42"), {zftBCD, 5, 2}, B, "E"},
  });
}

TEST_F(TextSourceMapperTest, TheTwentyTwoTargetsAreOfferedUnderEveryAction) {
  const TzfFieldType sources[] = {zftShortString, zftNullString, zftWideString};
  const char16_t* names[] = {u"TzfShortStringMapper", u"TzfNullStringMapper", u"TzfWideStringMapper"};
  for (size_t i = 0; i < 3; ++i)
    for (int t = 0; t < zfFieldTypeCount; ++t) {
      const auto type = static_cast<TzfFieldType>(t);
      const bool offered = !(type == zftInterval || zfIsBlobType(type) || type == zftFmtBCD ||
                             type == zftShortString || type == zftNullString || type == zftWideString);
      if (!offered) continue;
      for (TAct act : {F, N, B, X})
        EXPECT_NE(MapText({sources[i], 10}, "", {type, type == zftBCD ? 5 : 4}, act), "-") << i << " -> " << t;
      const auto cell = zfFieldMapperCell(sources[i], type);
      ASSERT_FALSE(cell.empty());
      EXPECT_EQ(rtl::UnicodeString(cell.back()->Name), names[i]);
    }
}

TEST(TextParsers, IntegerAndFloatSyntax) {
  const struct {
    const char16_t* Text;
    bool Valid64;
    int64_t Value;
  } ints[] = {
      {u"0", true, 0},          {u"  -12", true, -12},       {u"$ff", true, 255},      {u"0X7fffffffffffffff", true, INT64_MAX},
      {u"12a", false, 12},      {u"-", false, 0},            {u"$", false, 0},         {u"1 2", false, 1},
      {u"\t1", false, 0},       {u"9223372036854775808", false, 922337203685477580},
      {u"-9223372036854775808", true, INT64_MIN},
  };
  for (const auto& c : ints) {
    int64_t v = -7;
    EXPECT_EQ(zfParseTextInteger(c.Text, true, v), c.Valid64) << rtl::u8(c.Text);
    EXPECT_EQ(v, c.Value) << rtl::u8(c.Text);
  }
  const struct {
    const char16_t* Text;
    bool Valid;
    long double Value;
  } floats[] = {
      {u"1.5", true, 1.5L},  {u" -2", true, -2.0L}, {u".5", true, 0.5L},     {u"5.", true, 5.0L},
      {u"2e3", true, 2000},  {u"2e", false, 2.0L},  {u"1.5.1", false, 1.5L}, {u"", false, 0},
      {u"e5", false, 0},     {u"+3E-1", true, 0.3L},
  };
  for (const auto& c : floats) {
    long double v = -7;
    EXPECT_EQ(zfParseTextFloat(c.Text, v), c.Valid) << rtl::u8(c.Text);
    EXPECT_NEAR(static_cast<double>(v), static_cast<double>(c.Value), 1e-12) << rtl::u8(c.Text);
  }
}

}  // namespace
}  // namespace zf::test
