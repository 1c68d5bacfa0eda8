/*
 * Converts between text, long double, Currency and TBcd, mostly by way of TDecimalText: parsing
 * text or unpacking BCD digits fills one, and a second step rounds or packs it into the target
 * type. Text and BCD thus reach Currency without passing through binary floating point, and are
 * rounded once, in TryDecimalToCurrency. The second steps count on the form the first ones leave:
 * no leading or trailing zeros, and for zero no digits, no sign and exponent 0. The Try functions
 * report bad input by answering false; StrToFloat and StrToCurr turn that into an exception.
 */
#include "platform/rtl/rtlNumber.h"

#include "platform/rtl/rtlDecimal.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/rtlException.h"

namespace zf::rtl {

// ---- decimal text ------------------------------------------------------------------------------

bool ParseDecimalText(UnicodeStringView s, char16_t aSep, TDecimalText& r) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == u' ') ++i;
  bool neg = false;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  std::string digits;
  // Where the point falls relative to the first kept digit; it becomes the exponent. "120.5" keeps
  // 1205 with 3; "0.012" keeps 12 with -1, that is 0.12 x 10^-1.
  int32_t intDigits = 0;
  bool seenSep = false, any = false;
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      any = true;
      if (digits.empty() && c == u'0') {  // leading zero: only moves the point
        if (seenSep) --intDigits;
        continue;
      }
      if (digits.size() >= 4096) return false;  // far beyond any precision we hold
      digits.push_back(static_cast<char>(c));
      if (!seenSep) ++intDigits;
    } else if (c == aSep && !seenSep) {
      seenSep = true;
    } else {
      break;
    }
  }
  // A lone sign or separator, or blank text, ends here.
  if (!any) return false;
  int64_t exp = 0;
  if (i < n && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) eneg = s[i++] == u'-';
    size_t start = i;
    while (i < n && s[i] >= u'0' && s[i] <= u'9') {
      // Once exp reaches 100000 further digits are read but not added, so it stays at or below
      // 999999 and cannot overflow however long the exponent text is.
      if (exp < 100000) exp = exp * 10 + (s[i] - u'0');
      ++i;
    }
    // An exponent mark needs at least one digit: "1e" and "1e+" are refused.
    if (i == start) return false;
    if (eneg) exp = -exp;
  }
  while (i < n && s[i] == u' ') ++i;
  if (i != n) return false;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // "-0" loses its sign here, so zero has a single form. The result is written only from this
  // point on, and a failed parse leaves it untouched.
  r.Negative = neg && !digits.empty();
  r.Digits = digits;
  r.Exponent = digits.empty() ? 0 : static_cast<int32_t>(intDigits + exp);
  return true;
}

namespace {

bool DecimalToFloat(const TDecimalText& d, long double& v) {
  if (d.Digits.empty()) { v = 0; return true; }
  std::string t = (d.Negative ? "-0." : "0.") + d.Digits + "e" + std::to_string(d.Exponent);
  errno = 0;
  char* end = nullptr;
  long double x = std::strtold(t.c_str(), &end);
  // ERANGE is also set when a value is too small; that case passes with the tiny or zero result,
  // and only overflow to infinity fails.
  if (errno == ERANGE && std::isinf(x)) return false;
  v = x;
  return true;
}

}  // namespace

bool TryDecimalToCurrency(const TDecimalText& d, Currency& c) {
  if (d.Digits.empty()) { c.Value = 0; return true; }
  // 12.34565 has digits 1234565 and exponent 2, so k is 6: acc becomes 123456, the digit 5 is left
  // over, and the tie stays on the even 123456, the amount 12.3456.
  int64_t k = static_cast<int64_t>(d.Exponent) + 4;  // digits of the scaled integer part
  // The first digit is not zero, so 20 digits mean at least 10^19, beyond the int64 range. Up to
  // 19 digits fit easily in the 128-bit accumulator.
  if (k > 19) return false;
  unsigned __int128 acc = 0;
  int64_t len = static_cast<int64_t>(d.Digits.size());
  // Positions past the last digit count as zeros: "3" has k = 5 and gives 30000.
  for (int64_t j = 0; j < k; ++j) acc = acc * 10 + static_cast<unsigned>(j < len ? d.Digits[static_cast<size_t>(j)] - '0' : 0);
  if (k >= 0 && k < len) {
    // k may be 0, when the first digit is the one that decides: 0.00006 becomes one unit, while
    // the tie 0.00005 goes to the even 0.
    int first = d.Digits[static_cast<size_t>(k)] - '0';
    bool restNonZero = k + 1 < len;  // digits hold no trailing zeros
    if (first > 5 || (first == 5 && (restNonZero || (acc & 1)))) ++acc;
  } else if (k < 0) {
    // every digit lies below half a unit
  }
  // The negative side reaches one unit further, to 2^63. Negating in unsigned arithmetic below
  // yields that lowest value without signed overflow.
  unsigned __int128 limit = d.Negative ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
  if (acc > limit) return false;
  c.Value = d.Negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(acc)) : static_cast<int64_t>(acc);
  return true;
}

bool TryStrToFloat(UnicodeStringView aText, long double& aValue, const TFormatSettings& fs) {
  TDecimalText d;
  return ParseDecimalText(aText, fs.DecimalSeparator, d) && DecimalToFloat(d, aValue);
}

bool TryStrToFloat(UnicodeStringView aText, double& aValue, const TFormatSettings& fs) {
  long double v;
  // Text such as "1e400" fits a long double but not a double, so the range is checked before
  // narrowing.
  if (!TryStrToFloat(aText, v, fs) || std::fabs(v) > DBL_MAX) return false;
  aValue = static_cast<double>(v);
  return true;
}

long double StrToFloat(UnicodeStringView aText, const TFormatSettings& fs) {
  long double v;
  if (!TryStrToFloat(aText, v, fs))
    throw EConvertError(Format(u"'%s' is not a valid floating point value", {aText}));
  return v;
}

// ---- Currency ----------------------------------------------------------------------------------

bool TryFloatToCurrency(long double aValue, Currency& aResult) {
  if (!std::isfinite(aValue)) return false;
  long double r = std::nearbyintl(aValue * 10000.0L);  // default rounding: to nearest, ties to even
  // The upper bound is exclusive because 2^63 itself does not fit an int64. A huge finite value
  // that becomes infinite in the multiplication fails this test too.
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L)) return false;
  aResult.Value = static_cast<int64_t>(r);
  return true;
}

long double CurrencyToFloat(Currency aValue) { return static_cast<long double>(aValue.Value) / 10000.0L; }

bool TryStrToCurr(UnicodeStringView aText, Currency& aValue, const TFormatSettings& fs) {
  TDecimalText d;
  return ParseDecimalText(aText, fs.DecimalSeparator, d) && TryDecimalToCurrency(d, aValue);
}

Currency StrToCurr(UnicodeStringView aText, const TFormatSettings& fs) {
  Currency c;
  if (!TryStrToCurr(aText, c, fs))
    throw EConvertError(Format(u"'%s' is not a valid floating point value", {aText}));
  return c;
}

UnicodeString CurrToStr(Currency aValue, const TFormatSettings& fs) {
  bool neg = aValue.Value < 0;
  // Taken in unsigned arithmetic because the lowest int64 has no positive counterpart.
  uint64_t a = neg ? 0 - static_cast<uint64_t>(aValue.Value) : static_cast<uint64_t>(aValue.Value);
  UnicodeString r = neg ? u"-" : u"";
  r += UIntToStr(a / 10000);
  uint64_t f = a % 10000;
  // The remainder loses its leading zeros as a number, so they are put back before the trailing
  // ones are cut: raw 10050 leaves 50, padded to 0050 and trimmed to 005, giving "1.005". The
  // trimming stops because f is not zero.
  if (f) {
    UnicodeString fr = UIntToStr(f);
    while (fr.size() < 4) fr.insert(fr.begin(), u'0');
    while (fr.back() == u'0') fr.pop_back();
    r += fs.DecimalSeparator;
    r += fr;
  }
  return r;
}

int64_t DivRoundHalfEven(int64_t a, int64_t b) {
  int64_t q = a / b, r = a % b;
  uint64_t ar = r < 0 ? 0 - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
  // Comparing the remainder with its distance to b avoids doubling it, which could overflow. For
  // -7 / 2, q is -3 and both sides are 1; the tie with an odd q moves to -4. The direction comes
  // from a, since q may be 0, as in -3 / 4, which gives -1.
  uint64_t rest = static_cast<uint64_t>(b) - ar;
  if (ar > rest || (ar == rest && (q & 1))) q += (a < 0) ? -1 : 1;
  return q;
}

// ---- Extended ----------------------------------------------------------------------------------

long double ExtendedFromBytes(const uint8_t* aBytes) {
  long double v = 0;
  // A long double takes more room than the 10 bytes copied, so the padding is cleared as well.
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, aBytes, ExtendedSize);
  return v;
}

void ExtendedToBytes(long double aValue, uint8_t* aBytes) { std::memcpy(aBytes, &aValue, ExtendedSize); }

// ---- TBcd --------------------------------------------------------------------------------------

bool BcdIsValid(const TBcd& b) {
  // Must come before the digit loop: BcdDigit does not check its index, and 64 digits are all that
  // Fraction holds. Precision 0 with 0 places passes and reads as zero.
  if (b.Precision > MaxBcdDigits || BcdPlaces(b) > b.Precision) return false;
  for (int i = 0; i < b.Precision; ++i)
    if (BcdDigit(b, i) > 9) return false;
  return true;
}

bool BcdToDecimal(const TBcd& b, TDecimalText& r) {
  if (!BcdIsValid(b)) return false;
  int intDigits = b.Precision - BcdPlaces(b);
  r.Digits.clear();
  int lead = 0;
  for (int i = 0; i < b.Precision; ++i) {
    int d = BcdDigit(b, i);
    if (r.Digits.empty() && d == 0) { ++lead; continue; }
    r.Digits.push_back(static_cast<char>('0' + d));
  }
  while (!r.Digits.empty() && r.Digits.back() == '0') r.Digits.pop_back();
  r.Negative = BcdIsNegative(b) && !r.Digits.empty();
  // Each skipped leading zero lowers the exponent: digits 00123 with 3 places have 2 integer
  // digits and lead 2, so 123 gets exponent 0, that is 0.123.
  r.Exponent = r.Digits.empty() ? 0 : intDigits - lead;
  return true;
}

bool DecimalToBcd(const TDecimalText& d, TBcd& b) {
  int32_t len = static_cast<int32_t>(d.Digits.size());
  int64_t intDigits = d.Exponent > 0 ? d.Exponent : 0;
  // 0.012 (digits 12, exponent -1) needs 3 places and is stored as 012; 1200 (digits 12, exponent
  // 4) gives -2, raised to 0, and is stored with precision 4. Zeros on either side come from the
  // cleared Fraction, as only the held digits are written.
  int64_t places = len - static_cast<int64_t>(d.Exponent);
  if (places < 0) places = 0;
  int64_t precision = intDigits + places;
  if (precision == 0) precision = 1;
  if (precision > MaxBcdDigits || places > 63) return false;
  TBcd r;
  r.Precision = static_cast<uint8_t>(precision);
  r.SignSpecialPlaces = static_cast<uint8_t>(places | (d.Negative && len ? 0x80 : 0));
  for (int32_t j = 0; j < len; ++j)
    SetBcdDigit(r, static_cast<int>(intDigits - d.Exponent + j), d.Digits[static_cast<size_t>(j)] - '0');
  b = r;
  return true;
}

int CompareDecimal(const TDecimalText& a, const TDecimalText& b) {
  auto sign = [](const TDecimalText& x) { return x.Digits.empty() ? 0 : (x.Negative ? -1 : 1); };
  const int sa = sign(a), sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Digits have no leading or trailing zeros: the exponent orders the magnitudes first, then the
  // digits as texts.
  int magnitude;
  if (a.Exponent != b.Exponent) {
    magnitude = a.Exponent < b.Exponent ? -1 : 1;
  } else {
    // A shorter text that begins the other sorts first, which is right for fractions: 0.12 is
    // below 0.123. The sign then reverses the order for negative values.
    const int c = a.Digits.compare(b.Digits);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa * magnitude;
}

// Fits a value into a limited number of digits while keeping its order against values of
// aIntDigits integer digits and aPlaces decimals. Too large a magnitude becomes 10^aIntDigits,
// just above them. Surplus decimals are cut and replaced by a single 1 one place further: with 2
// places 1.2345 becomes 1.231, still between 1.23 and 1.24 and equal to neither.
bool DecimalToComparableBcd(const TDecimalText& aValue, int32_t aIntDigits, int32_t aPlaces, TBcd& aResult) {
  TDecimalText d = aValue;
  if (!d.Digits.empty() && d.Exponent > aIntDigits) {
    d.Digits = "1";
    d.Exponent = aIntDigits + 1;
  }
  const int64_t places = static_cast<int64_t>(d.Digits.size()) - d.Exponent;
  if (places > aPlaces) {
    // Digits hold no trailing zeros: what is cut is not zero.
    const int64_t keep = std::max<int64_t>(0, int64_t{d.Exponent} + aPlaces);
    d.Digits.resize(static_cast<size_t>(keep));
    d.Digits.push_back('1');
    // When the first digit lies beyond the extra place, the 1 is moved up to it: 0.0001 with 2
    // places becomes 0.001, still above 0 and below 0.01.
    if (int64_t{d.Exponent} + aPlaces < 0) d.Exponent = -aPlaces;
  }
  return DecimalToBcd(d, aResult);
}

UnicodeString BcdToStr(const TBcd& b, char16_t aSep) {
  TDecimalText d;
  if (!BcdToDecimal(b, d) || d.Digits.empty()) return u"0";
  UnicodeString r = d.Negative ? u"-" : u"";
  UnicodeString digits = u16(d.Digits);
  int32_t len = static_cast<int32_t>(digits.size());
  // The exponent places the separator: 0 or less puts zeros after it (12 with -1 is "0.012"), the
  // length or more appends zeros (12 with 4 is "1200"), and anything between splits the digits.
  if (d.Exponent <= 0) {
    r += u'0';
    r += aSep;
    r.append(static_cast<size_t>(-d.Exponent), u'0');
    r += digits;
  } else if (d.Exponent >= len) {
    r += digits;
    r.append(static_cast<size_t>(d.Exponent - len), u'0');
  } else {
    r += digits.substr(0, static_cast<size_t>(d.Exponent));
    r += aSep;
    r += digits.substr(static_cast<size_t>(d.Exponent));
  }
  return r;
}

bool TryStrToBcd(UnicodeStringView aText, TBcd& b, char16_t aSep) {
  TDecimalText d;
  return ParseDecimalText(aText, aSep, d) && DecimalToBcd(d, b);
}

long double BcdToFloat(const TBcd& b) {
  TDecimalText d;
  long double v = 0;
  // An invalid BCD leaves v at 0.
  if (BcdToDecimal(b, d)) DecimalToFloat(d, v);
  return v;
}

bool TryFloatToBcd(long double aValue, TBcd& b) {
  if (!std::isfinite(aValue)) return false;
  char buf[64];
  // One digit before the point and 14 after make 15 significant digits, which drops the binary
  // residue of a value like 0.1.
  std::snprintf(buf, sizeof buf, "%.14Le", aValue);
  TDecimalText d;
  return ParseDecimalText(u16(buf), u'.', d) && DecimalToBcd(d, b);
}

bool TryBcdToCurrency(const TBcd& b, Currency& aValue) {
  TDecimalText d;
  return BcdToDecimal(b, d) && TryDecimalToCurrency(d, aValue);
}

TBcd CurrencyToBcd(Currency aValue) {
  TBcd b;
  b.Precision = 32;
  bool neg = aValue.Value < 0;
  uint64_t a = neg ? 0 - static_cast<uint64_t>(aValue.Value) : static_cast<uint64_t>(aValue.Value);
  b.SignSpecialPlaces = static_cast<uint8_t>(4 | (neg ? 0x80 : 0));
  // The raw integer already carries 4 decimals, so its digits go in unchanged from the right:
  // 125000 fills positions 26 to 31, and the 28 integer digits end in 12, giving 12.5000.
  for (int i = 31; i >= 0 && a; --i, a /= 10) SetBcdDigit(b, i, static_cast<int>(a % 10));
  return b;
}

// Compares values, not bytes: 1.5 and 1.50 are equal here although operator== tells them apart.
int BcdCompare(const TBcd& a, const TBcd& b) {
  TDecimalText x, y;
  if (!BcdToDecimal(a, x)) x = TDecimalText{};
  if (!BcdToDecimal(b, y)) y = TDecimalText{};
  int sx = x.Digits.empty() ? 0 : (x.Negative ? -1 : 1);
  int sy = y.Digits.empty() ? 0 : (y.Negative ? -1 : 1);
  if (sx != sy) return sx < sy ? -1 : 1;
  if (sx == 0) return 0;
  int mag;
  if (x.Exponent != y.Exponent) mag = x.Exponent < y.Exponent ? -1 : 1;
  else {
    int c = x.Digits.compare(y.Digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sx < 0 ? -mag : mag;
}

}  // namespace zf::rtl
