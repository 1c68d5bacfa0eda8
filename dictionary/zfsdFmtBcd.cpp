/*
 * Converts decimal values between TBcd, Currency amounts, text, doubles, variants and stored field
 * bytes. The two field forms take separate paths: Currency amounts are rounded half to even and
 * then pass CheckedBcdAmount, while FmtBCD values go through zfNormalizeBcd, which cuts digits
 * instead of rounding them. Lost digits are reported as flags, and the checked variants turn flags
 * the caller did not allow into an overflow exception. The shared table zfBcdProcs is filled when
 * the unit starts and emptied when it stops, so calls through it are valid only in between.
 */
#include "dictionary/zfsdFmtBcd.h"

#include <cmath>
#include <cstring>

#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"

namespace zf {

using rtl::TBcd;

TzfBcdProcs zfBcdProcs;

void zfRaiseBcdOverflow() { throw EzfBcdOverflow(zfErrOutOfRange, u"BCD overflow"); }

uint8_t zfNormalizeBcd(const TBcd& aSource, TBcd& aTarget, uint16_t aPrecision, uint16_t aPlaces) {
  if (aPrecision > rtl::MaxBcdDigits || aPlaces > 63) rtl::RaiseRangeError();
  TBcd t;
  t.Precision = static_cast<uint8_t>(aPrecision);
  t.SignSpecialPlaces = static_cast<uint8_t>((aSource.SignSpecialPlaces & 0xC0) | aPlaces);
  // A damaged source claims no more digits than a TBcd holds.
  int srcPrec = aSource.Precision > rtl::MaxBcdDigits ? rtl::MaxBcdDigits : aSource.Precision;
  int srcInt = aSource.Precision - rtl::BcdPlaces(aSource);
  // The shift lines up the decimal points. 123.45 (precision 5, places 2) brought to precision 6,
  // places 1 has 3 integer digits against 5, so shift is 2: digits 1 to 4 land at positions 2 to
  // 5, and the 5 falls on position 6 and sets zfBcdLostFraction.
  int shift = (static_cast<int>(aPrecision) - static_cast<int>(aPlaces)) - srcInt;
  uint8_t flags = 0;
  for (int i = 0; i < srcPrec; ++i) {
    int d = rtl::BcdDigit(aSource, i);
    int pos = i + shift;
    if (pos < 0) {
      if (d) flags |= zfBcdLostInteger;
    } else if (pos >= aPrecision) {
      if (d) flags |= zfBcdLostFraction;
    } else {
      rtl::SetBcdDigit(t, pos, d);
    }
  }
  // Assigned only after the source has been read, so aSource and aTarget may be the same object.
  // The cut value is stored even when flags are set, and zfNormalizeBcdChecked has thus already
  // changed its target when it raises.
  aTarget = t;
  return flags;
}

void zfNormalizeBcdChecked(const TBcd& aSource, uint16_t aPrecision, uint16_t aPlaces, TBcd& aTarget,
                           uint8_t aAllowed) {
  if (zfNormalizeBcd(aSource, aTarget, aPrecision, aPlaces) & ~aAllowed) zfRaiseBcdOverflow();
}

uint8_t zfCurrToBcd(TBcd& aTarget, uint16_t aPrecision, uint16_t aPlaces, rtl::Currency aValue) {
  return zfNormalizeBcd(rtl::CurrencyToBcd(aValue), aTarget, aPrecision, aPlaces);
}

void zfCurrToBcdChecked(uint16_t aPrecision, uint16_t aPlaces, uint8_t aAllowed, TBcd& aTarget, rtl::Currency aValue) {
  if (zfCurrToBcd(aTarget, aPrecision, aPlaces, aValue) & ~aAllowed) zfRaiseBcdOverflow();
}

bool zfBcdToCurr(const TBcd& aBcd, int64_t& aTarget) {
  aTarget = INT64_MIN;
  if (!rtl::BcdIsValid(aBcd)) return false;
  long double acc = 0;
  for (int i = 0; i < aBcd.Precision; ++i) acc = acc * 10 + rtl::BcdDigit(aBcd, i);
  // The digits were gathered as one integer, so only the distance to four decimals remains: 12.345
  // gives 12345 with scale 1, hence 123450; 1.23456 gives 123456 with scale -1, hence 12345.6,
  // rounded to 12346.
  int scale = 4 - rtl::BcdPlaces(aBcd);
  if (scale >= 0) acc *= std::pow(10.0L, static_cast<long double>(scale));
  else acc /= std::pow(10.0L, static_cast<long double>(-scale));
  acc = std::nearbyintl(acc);  // to nearest, ties to even
  if (rtl::BcdIsNegative(aBcd)) acc = -acc;
  // The upper bound is exclusive because 2^63 does not fit. The lower bound is a legal result, so
  // a caller must test the return value, not compare the target with INT64_MIN.
  if (!(acc >= -9223372036854775808.0L && acc < 9223372036854775808.0L)) return false;
  aTarget = static_cast<int64_t>(acc);
  return true;
}

bool zfTryStrToBcd(rtl::UnicodeStringView aText, TBcd& aBcd) {
  char16_t sep = rtl::DefaultFormatSettings().DecimalSeparator;
  size_t i = 0;
  if (!aText.empty() && aText[0] == u'-') i = 1;
  bool seenSep = false, any = false;
  // This scan turns away a plus sign, blanks and exponents before the parser sees the text. Digits
  // may be missing on one side of the separator, but a lone "-" or separator fails for want of a
  // digit.
  for (size_t k = i; k < aText.size(); ++k) {
    char16_t c = aText[k];
    if (c >= u'0' && c <= u'9') any = true;
    else if (c == sep && !seenSep) seenSep = true;
    else return false;
  }
  if (!any) return false;
  rtl::TDecimalText d;
  return rtl::ParseDecimalText(aText, sep, d) && rtl::DecimalToBcd(d, aBcd);
}

TBcd zfStrToBcd(rtl::UnicodeStringView aText) {
  TBcd b;
  if (!zfTryStrToBcd(aText, b)) throw rtl::EConvertError(rtl::Format(u"%s is not a valid BCD value", {aText}));
  return b;
}

// Writing and reading both use the default format settings, so the separator written is the one
// expected back.
TBcd zfDoubleToBcd(double aValue) { return zfStrToBcd(rtl::FloatToStr(aValue, rtl::DefaultFormatSettings())); }

rtl::UnicodeString zfBcdToStr(const TBcd& aBcd) {
  return rtl::BcdToStr(aBcd, rtl::DefaultFormatSettings().DecimalSeparator);
}

double zfBcdToDouble(const TBcd& aBcd) { return static_cast<double>(rtl::BcdToFloat(aBcd)); }

void zfBcdToVariant(rtl::Variant& aVariant, const TBcd& aBcd) { aVariant = rtl::Variant(aBcd); }

TBcd zfVariantToBcd(const rtl::Variant& aVariant, uint16_t, uint16_t) {
  if (aVariant.VarType() == rtl::varFMTBcd) return aVariant.RawBcd();
  return aVariant.ChangeType(rtl::varFMTBcd).RawBcd();
}

namespace {

// The rounded amount v of a field of aPrecision digits, aScale of them decimals, checked against
// its integer digits: below 15 the power of ten itself still passes; from 15 on every amount a
// Currency holds passes but the one whose magnitude no Currency holds.
int64_t CheckedBcdAmount(int64_t v, uint16_t aPrecision, uint16_t aScale) {
  const int d = static_cast<int>(aPrecision) - static_cast<int>(aScale);
  // A field with no integer digits raises for every amount, zero included.
  if (d <= 0) zfRaiseBcdOverflow();
  if (d < 15) {
    // Negating in unsigned arithmetic keeps INT64_MIN from overflowing. With precision 5 and scale
    // 2 the limit is 1000: 1000.00 passes, 1001.00 raises. A Currency has at most 15 integer
    // digits, so from 15 on no limit is needed.
    uint64_t intPart = (v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) / 10000;
    uint64_t limit = 1;
    for (int i = 0; i < d; ++i) limit *= 10;
    if (intPart > limit) zfRaiseBcdOverflow();
  } else if (v == INT64_MIN) {
    zfRaiseBcdOverflow();
  }
  return v;
}

// Indexed by the number of decimals: the size of one unit of the last kept decimal, in
// ten-thousandths.
constexpr int64_t kBcdRoundingUnit[4] = {10000, 1000, 100, 10};

}  // namespace

int64_t zfVariantToBcdCurrency(const rtl::Variant& aVariant, uint16_t aPrecision, uint16_t aScale) {
  int64_t v = aVariant.AsCurrency().Value;
  if (aScale <= 3) {
    // 12.345 is held as 123450; at scale 2 the quotient 1234.5 goes to the even 1234, giving
    // 123400. Rounding up near the top of the range can leave 64 bits, hence the checked
    // multiplication.
    int64_t q = rtl::DivRoundHalfEven(v, kBcdRoundingUnit[aScale]);
    if (__builtin_mul_overflow(q, kBcdRoundingUnit[aScale], &v)) zfRaiseBcdOverflow();
  }
  return CheckedBcdAmount(v, aPrecision, aScale);
}

int64_t zfTextToBcdCurrency(rtl::UnicodeStringView aText, const rtl::TFormatSettings& aSettings, uint16_t aPrecision,
                            uint16_t aScale) {
  rtl::TDecimalText d;
  if (!rtl::ParseDecimalText(aText, aSettings.DecimalSeparator, d))
    throw rtl::EConvertError(rtl::Format(u"'%s' is not a valid floating point value", {aText}));
  // Rounded once, at the field's own decimals (at most the amount's four): the value a tenth of
  // the unit smaller rounds to whole units of 10^-places.
  const int places = aScale < 4 ? aScale : 4;
  // For "1.01499996" at scale 2 the exponent drops by 2, so the conversion rounds 101.499996 units
  // to 101 and the result is 1.01. Rounding to four decimals first would give 1.0150 and then
  // 1.02.
  d.Exponent -= 4 - places;
  rtl::Currency units;
  if (!rtl::TryDecimalToCurrency(d, units)) zfRaiseBcdOverflow();
  int64_t v;
  if (__builtin_mul_overflow(units.Value, places < 4 ? kBcdRoundingUnit[places] : 1, &v)) zfRaiseBcdOverflow();
  return CheckedBcdAmount(v, aPrecision, aScale);
}

void zfVariantToFmtBcdBytes(const rtl::Variant& aVariant, uint16_t aPrecision, uint16_t aScale, uint8_t* aBuffer,
                            int32_t aBufferLength) {
  // Precision 10 needs 7 bytes: two leading bytes and five holding two digits each. A shorter
  // buffer is refused before anything is written.
  if (aBufferLength < zfFmtBcdStorageLength(aPrecision)) zfRaiseBcdOverflow();
  TBcd target;
  zfNormalizeBcdChecked(zfVariantToBcd(aVariant, aPrecision, aScale), aPrecision, aScale, target, zfBcdLostFraction);
  // In a buffer longer than a TBcd, the bytes past its size are left untouched.
  size_t n = static_cast<size_t>(aBufferLength) < sizeof(TBcd) ? static_cast<size_t>(aBufferLength) : sizeof(TBcd);
  std::memcpy(aBuffer, &target, n);
}

bool zfFmtBcdFromBytes(const uint8_t* aData, int32_t aLength, TBcd& aBcd) {
  if (aLength < 2) return false;
  TBcd b;
  size_t n = static_cast<size_t>(aLength) < sizeof(TBcd) ? static_cast<size_t>(aLength) : sizeof(TBcd);
  std::memcpy(&b, aData, n);
  // Seven bytes can hold at most 10 digits. The digit count is tested first, so a value claiming
  // more digits than were copied never reaches BcdIsValid. On failure aBcd keeps its old value.
  if (b.Precision > (n - 2) * 2 || !rtl::BcdIsValid(b)) return false;
  aBcd = b;
  return true;
}

int zfCompareFmtBcdBytes(const uint8_t* a, const uint8_t* b, int32_t aLength) {
  TBcd x, y;
  bool okA = zfFmtBcdFromBytes(a, aLength, x), okB = zfFmtBcdFromBytes(b, aLength, y);
  // An invalid side leaves its TBcd unfilled, so the order is settled here without calling
  // BcdCompare.
  if (!okA || !okB) return okA == okB ? 0 : (okA ? 1 : -1);
  return rtl::BcdCompare(x, y);
}

long double zfFmtBcdBytesToExtended(const uint8_t* aData, int32_t aLength) {
  TBcd b;
  // An invalid value cannot be told from a stored zero here.
  return zfFmtBcdFromBytes(aData, aLength, b) ? rtl::BcdToFloat(b) : 0.0L;
}

namespace {

int CompareProc(const TBcd& a, const TBcd& b) { return rtl::BcdCompare(a, b); }

void StartFmtBcd() {
  zfBcdProcs.Compare = &CompareProc;
  zfBcdProcs.BcdToStr = &zfBcdToStr;
  zfBcdProcs.BcdToDouble = &zfBcdToDouble;
  zfBcdProcs.StrToBcd = &zfStrToBcd;
  zfBcdProcs.TryStrToBcd = &zfTryStrToBcd;
  zfBcdProcs.DoubleToBcd = &zfDoubleToBcd;
  zfBcdProcs.BcdToCurr = &zfBcdToCurr;
  zfBcdProcs.CurrToBcd = &zfCurrToBcd;
}

// Puts every pointer back to null, so callers must not use the table after the unit has stopped.
void StopFmtBcd() { zfBcdProcs = TzfBcdProcs{}; }

}  // namespace

rtl::TUnitInit& zfsdFmtBcdUnit() {
  static rtl::TUnitInit unit("zfsdFmtBcd", &StartFmtBcd, &StopFmtBcd);
  return unit;
}

}  // namespace zf
