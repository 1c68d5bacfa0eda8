/*
 * Checks the conversions between BCD values and currency, text, doubles, variants and the packed
 * bytes of a stored field. Most tests run a table of inputs with a precision and a number of
 * decimals, and compare the result together with the reported loss or refusal. Two ways of
 * dropping decimals must be kept apart: fitting a BCD to a field cuts digits off, while conversion
 * to currency rounds ties to even. Currency amounts are int64 counts of ten-thousandths, so 12.5
 * is 125000.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "dictionary/zfsdFmtBcd.h"
#include "zfsdTestUtil.h"

using namespace zf;
using rtl::TBcd;
using rtl::u8;
using rtl::Variant;

namespace {
// A text that can't be parsed is reported as a failure, but the test goes on, because EXPECT_TRUE
// doesn't stop it.
TBcd Bcd(const char16_t* t) {
  TBcd b;
  EXPECT_TRUE(rtl::TryStrToBcd(t, b)) << u8(t);
  return b;
}
const char16_t* kOverflow = u"!EzfBcdOverflow #9985: ZofrinDB: BCD overflow [$2701/9985]";
}  // namespace

TEST(FmtBcd, NormaliseFlags) {
  struct Case { const char16_t* value; uint16_t prec, places; const char16_t* result; uint8_t flags; };
  // Precision less places gives the integer digits that remain, and higher digits are dropped and
  // flagged. 123.45 at 3,2 keeps one of them and becomes 3.45. Only a lost digit that isn't zero
  // counts: 120 at 2,0 loses its 1 and sets the integer flag, while 120's trailing zero stays.
  const Case cases[] = {
      {u"123.45", 4, 1, u"123.4", zfBcdLostFraction},
      {u"123.45", 3, 2, u"3.45", zfBcdLostInteger},
      {u"123.45", 6, 3, u"123.45", 0},
      {u"-123.45", 10, 2, u"-123.45", 0},
      {u"100.10", 2, 0, u"0", zfBcdLostInteger | zfBcdLostFraction},
      {u"0.001", 4, 2, u"0", zfBcdLostFraction},
      {u"120", 2, 0, u"20", zfBcdLostInteger},
      {u"20", 1, 0, u"0", zfBcdLostInteger},
      {u"0.5", 64, 63, u"0.5", 0},
  };
  for (const auto& c : cases) {
    TBcd t;
    EXPECT_EQ(zfNormalizeBcd(Bcd(c.value), t, c.prec, c.places), c.flags) << u8(c.value);
    // The result takes the precision and places asked for, even when the value needs fewer digits:
    // 123.45 at 6,3 has precision 6 and 3 places but still prints as 123.45.
    EXPECT_EQ(t.Precision, c.prec);
    EXPECT_EQ(rtl::BcdPlaces(t), c.places);
    EXPECT_EQ(rtl::BcdToStr(t), c.result) << u8(c.value);
  }
  TBcd t;
  EXPECT_THROW(zfNormalizeBcd(Bcd(u"1"), t, 65, 0), rtl::ERangeError);  // beyond a TBcd's digits
  // 256 is 0 in its low byte, so a range check made after narrowing to a byte would let it
  // through.
  EXPECT_THROW(zfNormalizeBcd(Bcd(u"1"), t, 256, 0), rtl::ERangeError);
  // The last argument names the losses the caller accepts. A lost fraction is allowed in both
  // calls, so 123.45 at 4,1 passes, while at 3,2 it loses integer digits and overflows.
  EXPECT_EQ(test::Outcome([&] { zfNormalizeBcdChecked(Bcd(u"123.45"), 3, 2, t, zfBcdLostFraction); }), kOverflow);
  EXPECT_EQ(test::Outcome([&] { zfNormalizeBcdChecked(Bcd(u"123.45"), 4, 1, t, zfBcdLostFraction); }), u"ok");
  // A damaged source that claims more digits than a TBcd has is read only over its 64 digits.
  TBcd damaged = Bcd(u"1.5");
  damaged.Precision = 250;
  EXPECT_NO_THROW(zfNormalizeBcd(damaged, t, 10, 2));
}

TEST(FmtBcd, CurrencyConversions) {
  TBcd t;
  EXPECT_EQ(zfCurrToBcd(t, 6, 2, rtl::Currency{1234567}), zfBcdLostFraction);  // 123.4567
  EXPECT_EQ(rtl::BcdToStr(t), u"123.45");
  // 123.45 needs three integer digits, but 4 digits with 2 places leave room for two.
  EXPECT_EQ(test::Outcome([&] { zfCurrToBcdChecked(4, 2, 0, t, rtl::Currency{1234500}); }), kOverflow);
  struct Case { const char16_t* value; int64_t scaled; bool ok; };
  // The fifth decimal is rounded with ties to even: 0.00015 is 1.5 units and gives 2, 0.00025 is
  // 2.5 units and also gives 2. On overflow the function returns false and v still receives the
  // wrapped amount, which is INT64_MIN for 922337203685477.5808.
  const Case cases[] = {
      {u"0.00015", 2, true}, {u"0.00025", 2, true}, {u"-0.00035", -4, true}, {u"12.5", 125000, true},
      {u"922337203685477.5807", INT64_MAX, true}, {u"922337203685477.5808", INT64_MIN, false},
      {u"-922337203685477.5808", INT64_MIN, true},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(zfBcdToCurr(Bcd(c.value), v), c.ok) << u8(c.value);
    EXPECT_EQ(v, c.scaled) << u8(c.value);
  }
}

TEST(FmtBcd, VariantToBcdCurrency) {
  struct Case { Variant value; uint16_t prec, scale; const char16_t* outcome; int64_t stored; };
  // The value is rounded to the scale and then stored in ten-thousandths: 1.25 at scale 1 is 12.5
  // tenths, which goes to 12 and is stored as 12000. The limit is ten to the power of precision
  // less scale, so 3,1 accepts up to 100. Rounding can itself overflow: INT64_MAX is
  // 922337203685477.5807, and the next whole number no longer fits.
  const Case cases[] = {
      {Variant(2.5), 10, 0, u"ok", 20000},   // ties to even
      {Variant(3.5), 10, 0, u"ok", 40000},
      {Variant(-2.5), 10, 0, u"ok", -20000},
      {Variant(1.25), 10, 1, u"ok", 12000},
      {Variant(1.2345), 10, 3, u"ok", 12340},
      {Variant(1.2345), 10, 4, u"ok", 12345},
      {Variant(99.9), 3, 1, u"ok", 999000},
      {Variant(100.0), 3, 1, u"ok", 1000000},  // the power itself is accepted
      {Variant(101.0), 3, 1, kOverflow, 0},
      {Variant(0.5), 2, 2, kOverflow, 0},       // no integer digit
      {Variant(rtl::Currency{INT64_MAX}), 30, 0, kOverflow, 0},  // rounding up leaves the range
      {Variant(9e14), 20, 4, u"ok", 9000000000000000000},
      // From 15 integer digits on, every amount a Currency holds fits, the largest ones included;
      // only the one whose magnitude no Currency holds is refused.
      {Variant(rtl::Currency{INT64_MAX}), 20, 4, u"ok", INT64_MAX},
      {Variant(rtl::Currency{-INT64_MAX}), 20, 4, u"ok", -INT64_MAX},
      {Variant(rtl::Currency{INT64_MAX - 1}), 19, 4, u"ok", INT64_MAX - 1},
      {Variant(rtl::Currency{INT64_MIN}), 20, 4, kOverflow, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(test::Outcome([&] { v = zfVariantToBcdCurrency(c.value, c.prec, c.scale); }), c.outcome)
        << c.value.AsString().size() << " " << c.prec << "," << c.scale;
    // A stored value of 0 means that the row checks only the outcome.
    if (c.stored) { EXPECT_EQ(v, c.stored); }
  }
}

// A text is read as the decimal it writes: every digit a Currency holds is kept, and the amount is
// rounded once, at the field's decimals.
TEST(FmtBcd, TextToBcdCurrencyIsExact) {
  rtl::TFormatSettings point, comma;
  point.DecimalSeparator = u'.';
  comma.DecimalSeparator = u',';
  // The settings are held by reference, so point and comma must outlive the table.
  struct Case { const char16_t* text; const rtl::TFormatSettings& fs; uint16_t prec, scale; const char16_t* outcome;
                int64_t stored; };
  // 2.50005 at scale 0 shows why one rounding matters: going through four decimals first would
  // give 2.5000 and then 2, but the direct result is 3, stored as 30000. The limit applies to the
  // rounded amount, so 100.04 at 3,1 becomes 100.0 and passes. The range is symmetric, which is
  // why -922337203685477.5808 is refused although an int64 could hold it.
  const Case cases[] = {
      {u"99999999999999.9999", point, 20, 4, u"ok", 999999999999999999},
      {u"-107861235695328.6911", point, 20, 4, u"ok", -1078612356953286911},
      {u"922337203685477.5807", point, 20, 4, u"ok", INT64_MAX},
      {u"-922337203685477.5807", point, 20, 4, u"ok", -INT64_MAX},
      {u"922337203685477.5808", point, 20, 4, kOverflow, 0},
      {u"-922337203685477.5808", point, 20, 4, kOverflow, 0},
      {u"1e30", point, 20, 4, kOverflow, 0},
      {u"0.00005", point, 20, 4, u"ok", 0},             // ties to even
      {u"0.00015", point, 20, 4, u"ok", 2},
      {u"2.50005", point, 10, 0, u"ok", 30000},         // one rounding: above the half
      {u"2.5", point, 10, 0, u"ok", 20000},
      {u"-0.125", point, 10, 2, u"ok", -1200},
      {u"0.12500001", point, 10, 2, u"ok", 1300},
      {u" +1.5E2 ", point, 10, 2, u"ok", 1500000},
      {u"1,25", comma, 10, 2, u"ok", 12500},
      {u"1.25", comma, 10, 2, u"!EConvertError: '1.25' is not a valid floating point value", 0},
      {u"abc", point, 10, 2, u"!EConvertError: 'abc' is not a valid floating point value", 0},
      {u"100.04", point, 3, 1, u"ok", 1000000},         // the power itself is accepted
      {u"101", point, 3, 1, kOverflow, 0},
      {u"0", point, 2, 2, kOverflow, 0},                // no integer digit
      {u"922337203685477.58074", point, 20, 4, u"ok", INT64_MAX},  // rounds back inside
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(test::Outcome([&] { v = zfTextToBcdCurrency(c.text, c.fs, c.prec, c.scale); }), c.outcome) << u8(c.text);
    if (c.stored) { EXPECT_EQ(v, c.stored) << u8(c.text); }
  }
}

TEST(FmtBcd, StoredBytes) {
  uint8_t buf[7] = {};
  zfVariantToFmtBcdBytes(Variant(u"-123.456"), 10, 2, buf, 7);  // the third decimal is cut
  // Precision comes first, then a byte with the sign in its top bit and the 2 places below it,
  // then ten digits packed two to a byte, padded on the left with zeros.
  const uint8_t golden[7] = {10, 0x82, 0x00, 0x00, 0x01, 0x23, 0x45};
  EXPECT_EQ(std::memcmp(buf, golden, 7), 0);
  TBcd back;
  ASSERT_TRUE(zfFmtBcdFromBytes(buf, 7, back));
  EXPECT_EQ(rtl::BcdToStr(back), u"-123.45");
  // Ten digits take five bytes after the two leading ones, so a buffer of 6 is one short.
  EXPECT_EQ(test::Outcome([&] { zfVariantToFmtBcdBytes(Variant(1), 10, 2, buf, 6); }), kOverflow);
  // With 2 of the 10 digits kept for decimals, eight remain for the integer part, and this number
  // has nine.
  EXPECT_EQ(test::Outcome([&] { zfVariantToFmtBcdBytes(Variant(123456789), 10, 2, buf, 7); }), kOverflow);
  // Damaged stored bytes: more digits than the field holds, places above precision, bad nibbles.
  const uint8_t tooManyDigits[7] = {11, 0, 0, 0, 0, 0, 0};
  const uint8_t badPlaces[7] = {4, 5, 0, 0, 0, 0, 0};
  const uint8_t badNibble[7] = {4, 0, 0xA0, 0, 0, 0, 0};
  EXPECT_FALSE(zfFmtBcdFromBytes(tooManyDigits, 7, back));
  EXPECT_FALSE(zfFmtBcdFromBytes(badPlaces, 7, back));
  EXPECT_FALSE(zfFmtBcdFromBytes(badNibble, 7, back));
  // One byte can't even hold the precision and the places, so the length has to be checked before
  // the bytes are read.
  EXPECT_FALSE(zfFmtBcdFromBytes(badNibble, 1, back));

  // Key-part comparison and the extended value of stored bytes.
  uint8_t one[7], two[7], minus[7];
  zfVariantToFmtBcdBytes(Variant(1.5), 10, 2, one, 7);
  zfVariantToFmtBcdBytes(Variant(2), 10, 2, two, 7);
  zfVariantToFmtBcdBytes(Variant(-3), 10, 2, minus, 7);
  EXPECT_EQ(zfCompareFmtBcdBytes(one, two, 7), -1);
  EXPECT_EQ(zfCompareFmtBcdBytes(two, one, 7), 1);
  EXPECT_EQ(zfCompareFmtBcdBytes(minus, one, 7), -1);
  EXPECT_EQ(zfCompareFmtBcdBytes(one, one, 7), 0);
  // Bytes that can't be read still need a fixed place in the key order. They sort below -3, so
  // they aren't treated as zero, and two unreadable values compare as equal. Their extended value,
  // however, is 0.
  EXPECT_EQ(zfCompareFmtBcdBytes(badNibble, minus, 7), -1);
  EXPECT_EQ(zfCompareFmtBcdBytes(badNibble, badPlaces, 7), 0);
  EXPECT_EQ(zfFmtBcdBytesToExtended(one, 7), 1.5L);
  EXPECT_EQ(zfFmtBcdBytesToExtended(badNibble, 7), 0.0L);
}

TEST(FmtBcd, Text) {
  EXPECT_EQ(rtl::BcdToStr(zfStrToBcd(u"-0012.50")), u"-12.5");
  // This parser is stricter than zfTextToBcdCurrency, which accepts blanks, a plus sign and an
  // exponent, as in " +1.5E2 ".
  for (const char16_t* bad : {u"1e5", u" 1", u"1,5", u"1.2.3", u"", u"-", u"+1"}) {
    rtl::TBcd b;
    EXPECT_FALSE(zfTryStrToBcd(bad, b)) << u8(bad);
  }
  EXPECT_EQ(test::Outcome([] { zfStrToBcd(u"12a"); }), u"!EConvertError: 12a is not a valid BCD value");
  // The double is converted by way of its decimal text, so the result is 0.1 and not the long
  // expansion of the nearest binary value.
  EXPECT_EQ(rtl::BcdToStr(zfDoubleToBcd(0.1)), u"0.1");
  EXPECT_EQ(rtl::BcdToStr(zfDoubleToBcd(-123456789012345.0)), u"-123456789012345");
  // Values whose general text takes exponent form, and the non-numbers, are refused.
  EXPECT_EQ(test::Outcome([] { zfDoubleToBcd(1e15); }), u"!EConvertError: 1E15 is not a valid BCD value");
  // The general text of this value is 1E-5, so small numbers are refused for the same reason as
  // large ones.
  EXPECT_THROW(zfDoubleToBcd(0.00001), rtl::EConvertError);
  EXPECT_THROW(zfDoubleToBcd(std::numeric_limits<double>::quiet_NaN()), rtl::EConvertError);
}

TEST(FmtBcd, ProceduresAreSetWhileTheUnitRuns) {
  // The procedure table is filled by Initialize and cleared by Finalize, so callers may go through
  // zfBcdProcs only between the two. The test leaves the unit finalized.
  zfsdFmtBcdUnit().Initialize();
  ASSERT_NE(zfBcdProcs.Compare, nullptr);
  EXPECT_EQ(zfBcdProcs.Compare(Bcd(u"1.5"), Bcd(u"2")), -1);
  int64_t c;
  EXPECT_TRUE(zfBcdProcs.BcdToCurr(Bcd(u"1.5"), c));
  EXPECT_EQ(c, 15000);
  zfsdFmtBcdUnit().Finalize();
  EXPECT_EQ(zfBcdProcs.Compare, nullptr);
}
