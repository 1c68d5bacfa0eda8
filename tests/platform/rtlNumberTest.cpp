/*
 * Checks the number types and their text forms: Currency, floating point text, the ten-byte
 * Extended layout, GUIDs, TBcd and decimals kept as text. Currency holds a whole count of
 * ten-thousandths, so its tests compare that integer and not a rounded real. TBcd is checked both
 * by its stored bytes and by the text it gives back. The last test checks that a decimal shortened
 * for comparison still falls on the same side of shorter decimals.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlDecimal.h"
#include "platform/rtl/rtlGuid.h"
#include "platform/rtl/rtlNumber.h"

using namespace zf::rtl;

TEST(Currency, RoundingTiesToEven) {
  struct Case { const char16_t* text; int64_t scaled; };
  // The scaled value is the text times 10000. 0.00025 is 2.5 units and goes to the even 2, 0.00035
  // is 3.5 units and goes to 4, while 0.000251 is past the half and goes to 3. The last two rows
  // are the ends of the int64 range, which a detour through double could not keep exactly.
  const Case cases[] = {
      {u"0.00025", 2}, {u"0.00035", 4}, {u"-0.00025", -2}, {u"-0.00035", -4}, {u"0.000251", 3},
      {u"0.00005", 0}, {u"0.00015", 2}, {u"12.5", 125000}, {u"1e3", 10000000}, {u"-0", 0},
      {u"922337203685477.5807", INT64_MAX}, {u"-922337203685477.5808", INT64_MIN},
  };
  for (const auto& c : cases) {
    Currency v;
    EXPECT_TRUE(TryStrToCurr(c.text, v)) << u8(c.text);
    EXPECT_EQ(v.Value, c.scaled) << u8(c.text);
  }
  Currency v;
  // The first text is one unit above the largest Currency. The comma is not the decimal separator
  // of the default settings, and "1e" lacks the digits of its exponent.
  for (const char16_t* bad : {u"922337203685477.5808", u"1e20", u"1,5", u"", u"--1", u"1e"})
    EXPECT_FALSE(TryStrToCurr(bad, v)) << u8(bad);
  EXPECT_TRUE(TryFloatToCurrency(2.5L, v));
  EXPECT_EQ(v.Value, 25000);
  EXPECT_FALSE(TryFloatToCurrency(1e300L, v));
  // Integer division rounding, the helper the BCD scaling relies on.
  EXPECT_EQ(DivRoundHalfEven(25, 10), 2);
  EXPECT_EQ(DivRoundHalfEven(35, 10), 4);
  EXPECT_EQ(DivRoundHalfEven(-25, 10), -2);
  EXPECT_EQ(DivRoundHalfEven(-35, 10), -4);
  EXPECT_EQ(DivRoundHalfEven(26, 10), 3);
  EXPECT_EQ(DivRoundHalfEven(-24, 10), -2);
  // The smallest int64 has no positive counterpart in 64 bits, so the helper must not simply
  // negate its argument. The exact quotient is -922337203685477.5808, which rounds away to ...478.
  EXPECT_EQ(DivRoundHalfEven(INT64_MIN, 10000), -922337203685478);
}

TEST(Currency, Text) {
  TFormatSettings de;
  de.DecimalSeparator = u',';
  EXPECT_EQ(CurrToStr(Currency{125000}), u"12.5");
  EXPECT_EQ(CurrToStr(Currency{125000}, de), u"12,5");
  // The whole part is 0 here and carries no sign, so the minus has to come from the value itself.
  EXPECT_EQ(CurrToStr(Currency{-1}), u"-0.0001");
  EXPECT_EQ(CurrToStr(Currency{0}), u"0");
  EXPECT_EQ(CurrToStr(Currency{INT64_MIN}), u"-922337203685477.5808");
  EXPECT_EQ(StrToCurr(u"12,5", de).Value, 125000);
  try {
    StrToCurr(u"x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'x' is not a valid floating point value");
  }
}

TEST(Float, TextWithSettings) {
  TFormatSettings de;
  de.DecimalSeparator = u',';
  long double v;
  // Blanks around the number are accepted, and the decimal separator comes from the settings. With
  // a comma set, the point in the next check makes the text invalid.
  EXPECT_TRUE(TryStrToFloat(u" 1,5e2 ", v, de));
  EXPECT_EQ(v, 150.0L);
  EXPECT_FALSE(TryStrToFloat(u"1.5", v, de));
  EXPECT_FALSE(TryStrToFloat(u"1,000,5", v, de));
  double d;
  // The largest double is about 1.8e308. The overload for double must refuse the text and not hand
  // back infinity.
  EXPECT_FALSE(TryStrToFloat(u"1e400", d));
  EXPECT_TRUE(TryStrToFloat(u"-.5", d));
  EXPECT_EQ(d, -0.5);
}

TEST(Extended, TenBytesOfTheX87Format) {
  // Little-endian: eight mantissa bytes, then sign and exponent. The mantissa has its leading 1
  // stored as the top bit, hence 0x80. 0x3FFF is the exponent bias, so the value is 1.0. In the
  // bytes of -2.0 below, 0xC000 is the sign bit plus 0x4000, which is exponent 1.
  const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(ExtendedFromBytes(one), 1.0L);
  uint8_t out[10];
  ExtendedToBytes(-2.0L, out);
  const uint8_t minusTwo[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0};
  EXPECT_EQ(std::memcmp(out, minusTwo, 10), 0);
  // One third fills the whole mantissa, so any loss of bits on the way through the bytes would
  // show.
  long double third = 1.0L / 3.0L;
  ExtendedToBytes(third, out);
  EXPECT_EQ(ExtendedFromBytes(out), third);  // full 64-bit mantissa kept
}

TEST(Guid, TextAndBytes) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  TGUID g = GUIDFromBytes(bytes);
  // The first three fields are stored little-endian, so bytes 00 01 02 03 print as 03020100. The
  // last eight bytes print in their stored order.
  EXPECT_EQ(GUIDToString(g), u"{03020100-0504-0706-0809-0A0B0C0D0E0F}");
  TGUID back = StringToGUID(u"{03020100-0504-0706-0809-0a0b0c0d0e0f}");
  uint8_t out[16];
  GUIDToBytes(back, out);
  EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
  // In turn: the braces are missing, G is not a hex digit, a plus stands where a dash belongs, and
  // the braces are empty.
  for (const char16_t* bad : {u"03020100-0504-0706-0809-0A0B0C0D0E0F", u"{03020100-0504-0706-0809-0A0B0C0D0E0G}",
                              u"{03020100+0504-0706-0809-0A0B0C0D0E0F}", u"{}"}) {
    TGUID x;
    EXPECT_FALSE(TryStringToGUID(bad, x)) << u8(bad);
  }
  try {
    StringToGUID(u"{x}");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'{x}' is not a valid GUID value");
  }
}

TEST(Bcd, TextLayoutAndComparison) {
  TBcd b;
  ASSERT_TRUE(TryStrToBcd(u"123.45", b));
  // Precision counts the digits and SignSpecialPlaces gives 2 decimals here. The digits 12345 are
  // packed two to a byte with the first in the high nibble, so the odd last one leaves 0x50.
  EXPECT_EQ(b.Precision, 5);
  EXPECT_EQ(b.SignSpecialPlaces, 2);
  EXPECT_EQ(b.Fraction[0], 0x12);
  EXPECT_EQ(b.Fraction[1], 0x34);
  EXPECT_EQ(b.Fraction[2], 0x50);
  struct Case { const char16_t* in; const char16_t* out; };
  // Text output drops zeros at the end of the decimals and the sign of zero, and writes exponents
  // out in full.
  const Case cases[] = {{u"123.45", u"123.45"}, {u"-0.05", u"-0.05"}, {u"000", u"0"}, {u"-0", u"0"},
                        {u"1e3", u"1000"}, {u"12.500", u"12.5"}, {u"0.000001", u"0.000001"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(TryStrToBcd(c.in, b)) << u8(c.in);
    EXPECT_EQ(BcdToStr(b), c.out) << u8(c.in);
  }
  // A TBcd holds at most 64 digits: 1 followed by 64 zeros is one too many, 1 followed by 63 just
  // fits.
  EXPECT_FALSE(TryStrToBcd(u"1" + UnicodeString(64, u'0'), b));  // 65 digits
  EXPECT_TRUE(TryStrToBcd(u"1" + UnicodeString(63, u'0'), b));
  EXPECT_FALSE(TryStrToBcd(u"1.2.3", b));

  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
  // returns one.
  auto bcd = [](const char16_t* t) { TBcd r; EXPECT_TRUE(TryStrToBcd(t, r)); return r; };
  EXPECT_EQ(BcdCompare(bcd(u"1.5"), bcd(u"1.50")), 0);
  EXPECT_EQ(BcdCompare(bcd(u"-2"), bcd(u"1")), -1);
  EXPECT_EQ(BcdCompare(bcd(u"-2"), bcd(u"-1")), -1);
  EXPECT_EQ(BcdCompare(bcd(u"10"), bcd(u"9.99")), 1);
  EXPECT_EQ(BcdCompare(bcd(u"0"), bcd(u"-0")), 0);

  Currency c;
  // 0.00015 is 1.5 units and 0.00025 is 2.5 units; both go to the even 2.
  ASSERT_TRUE(TryBcdToCurrency(bcd(u"0.00015"), c));
  EXPECT_EQ(c.Value, 2);
  ASSERT_TRUE(TryBcdToCurrency(bcd(u"0.00025"), c));
  EXPECT_EQ(c.Value, 2);
  EXPECT_FALSE(TryBcdToCurrency(bcd(u"1e15"), c));
  TBcd fromCurr = CurrencyToBcd(Currency{-125000});
  // The digits are padded to 32 with 4 decimals, but the text still shows no trailing zeros.
  EXPECT_EQ(fromCurr.Precision, 32);
  EXPECT_EQ(BcdPlaces(fromCurr), 4);
  EXPECT_EQ(BcdToStr(fromCurr), u"-12.5");
  // A long double cannot hold 0.1 exactly. The conversion has to round to the decimal digits the
  // type can carry, or the binary remainder would appear in the text.
  ASSERT_TRUE(TryFloatToBcd(0.1L, b));
  EXPECT_EQ(BcdToStr(b), u"0.1");
  EXPECT_NEAR(static_cast<double>(BcdToFloat(bcd(u"-123.45"))), -123.45, 1e-12);

  // A record with impossible contents must be recognised and not read as digits: text output falls
  // back to "0". A precision of 200 is far past the 64-digit limit.
  TBcd damaged;
  damaged.Precision = 2;
  damaged.Fraction[0] = 0xAB;  // nibbles above 9
  EXPECT_FALSE(BcdIsValid(damaged));
  EXPECT_EQ(BcdToStr(damaged), u"0");
  damaged.Precision = 200;
  EXPECT_FALSE(BcdIsValid(damaged));
}

TEST(Float, GeneralFormSwitchesToExponentBelowOneTenThousandth) {
  EXPECT_EQ(FloatToStr(0.0001L), u"0.0001");
  EXPECT_EQ(FloatToStr(0.00001L), u"1E-5");
  EXPECT_EQ(FloatToStr(-0.000012L), u"-1.2E-5");
  // 1e15 has 16 digits and switches to the exponent form, while the 15 digits of the next value
  // are still written out.
  EXPECT_EQ(FloatToStr(1e15L), u"1E15");
  EXPECT_EQ(FloatToStr(123456789012345.0L), u"123456789012345");
}

namespace zf::rtl {

// A decimal kept for comparison with every decimal of 3 integer digits and 2 decimals: the same
// side of each of them as the decimal itself, in at most 64 digits.
TEST(Decimal, ComparableBcdKeepsTheSideOfEveryShorterDecimal) {
  // Kept is the expected result for 3 integer digits and 2 decimals. A magnitude of 1000 or more
  // becomes 1000, since the largest short decimal is 999.99. Whatever follows the second decimal
  // shrinks to a single 1 in the third: 12.3456 becomes 12.341, still between 12.34 and 12.35, and
  // -0.015 becomes -0.011, still between -0.02 and -0.01.
  struct TCase {
    const char16_t* Text;
    const char16_t* Kept;
  } cases[] = {
      {u"12.5", u"12.5"},
      {u"-999.99", u"-999.99"},
      {u"1000", u"1000"},
      {u"1e3", u"1000"},
      {u"123456", u"1000"},
      {u"-9.9e40", u"-1000"},
      {u"0.001", u"0.001"},
      {u"0.0001", u"0.001"},
      {u"-1e-300", u"-0.001"},
      {u"12.3456", u"12.341"},
      {u"12.34000000000000000000000000000000000000000000000000000000000000000000001", u"12.341"},
      {u"-0.015", u"-0.011"},
      {u"0", u"0"},
  };
  for (const TCase& c : cases) {
    TDecimalText d;
    ASSERT_TRUE(ParseDecimalText(c.Text, u'.', d)) << u8(c.Text);
    TBcd b;
    ASSERT_TRUE(DecimalToComparableBcd(d, 3, 2, b)) << u8(c.Text);
    EXPECT_EQ(u8(BcdToStr(b)), u8(c.Kept)) << u8(c.Text);
    // The side of every decimal of 3 integer digits and 2 decimals nearby stays the same.
    TDecimalText kept;
    ASSERT_TRUE(BcdToDecimal(b, kept));
    // Walks the short decimals in wide steps of 997 hundredths far from zero and one by one near
    // it, to keep the number of comparisons small. From -99999 the wide steps reach -1296 and then
    // -299; from there each hundredth up to 12.00 is tried.
    for (int hundredths = -99999; hundredths <= 99999; hundredths += hundredths > -1200 && hundredths < 1200 ? 1 : 997) {
      TDecimalText other;
      // Printing with two decimals gives the exact short decimal, such as 12.34 for 1234, so the
      // inexact division does no harm.
      ASSERT_TRUE(ParseDecimalText(FloatToStrF(hundredths / 100.0L, TFloatFormat::ffFixed, 18, 2), u'.', other));
      EXPECT_EQ(CompareDecimal(other, d), CompareDecimal(other, kept)) << u8(c.Text) << " " << hundredths;
    }
  }
  // Signs, magnitudes and digit texts order decimals.
  auto cmp = [](const char16_t* a, const char16_t* b) {
    TDecimalText x, y;
    EXPECT_TRUE(ParseDecimalText(a, u'.', x));
    EXPECT_TRUE(ParseDecimalText(b, u'.', y));
    return CompareDecimal(x, y);
  };
  // The digit texts 13 and 123 must be compared from the left, place by place; as whole numbers
  // their order would be reversed.
  EXPECT_EQ(cmp(u"0.13", u"0.123"), 1);
  EXPECT_EQ(cmp(u"-0.13", u"-0.123"), -1);
  EXPECT_EQ(cmp(u"100", u"99.999"), 1);
  EXPECT_EQ(cmp(u"-0", u"0.000"), 0);
  EXPECT_EQ(cmp(u"1.50", u"15e-1"), 0);
  EXPECT_EQ(cmp(u"-1", u"0"), -1);
}

}  // namespace zf::rtl
