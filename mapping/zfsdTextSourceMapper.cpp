/*
 * Turns the text of a ShortString, NullString or WideString field into the stored bytes of a field
 * of another kind: numbers, dates, GUIDs, single characters or raw bytes. The registered factory
 * TryTextSourceOf builds a mapper for one field pair, and its constructor fixes the code pages,
 * the date formats and the To method for the target type and data-loss action. For each value that
 * method gets the text through ParseText, hands it to a parser and stores the result; raw bytes
 * and characters skip the parsers. A method answers 0 or zfErrInvalidFieldXForm, while a code-page
 * failure other than an overlong text is raised as an exception. The members set by the
 * constructor are only read afterwards.
 */
#include "mapping/zfsdTextSourceMapper.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "dictionary/zfsdFieldDescriptor.h"
#include "dictionary/zfsdFmtBcd.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllUtils.h"
#include "mapping/zfsdStringMapper.h"
#include "platform/locale/locCodePages.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlDateTime.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlGuid.h"
#include "platform/rtl/rtlNumber.h"

namespace zf {

namespace {

// Taken when the source field has no locale descriptor or one whose ldLocale is 0.
constexpr uint32_t kSystemDefaultLocale = 2048;
// The longest text the parsers take from a NullString, and the longest 8-bit form of a wide text
// parsed as 8-bit text.
constexpr size_t kMaxParsedUnits = 254;
constexpr int32_t kMaxParsedBytes = 255;

// Drives both the registration and the check in TryTextSourceOf. A type added here also needs a
// case in MethodFor, which otherwise gives an empty method, and a branch in To.
constexpr TzfFieldType kTargets[] = {
    zftBoolean, zftChar,     zftWideChar, zftByte,     zftWord16, zftWord32, zftInt8,     zftInt16,
    zftInt32,   zftInt64,    zftAutoInc,  zftSingle,   zftDouble, zftExtended, zftCurrency, zftDate,
    zftTime,    zftDateTime, zftByteArray, zftRecRev,  zftGuid,   zftBCD};

// Accepts the ASCII digits only; digits of other scripts end a number.
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Gives -1 for a character that is no hexadecimal digit, so callers test the sign.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
// Compares the whole text without regard to case. Blanks are not trimmed, so " Yes" does not match
// "Yes".
bool IsLetterWord(rtl::UnicodeStringView aText, std::initializer_list<const char16_t*> aWords) {
  for (const char16_t* w : aWords)
    if (rtl::SameText(aText, w)) return true;
  return false;
}

// The method name a conversion error names for a target.
const char16_t* TargetMethodName(TzfFieldType aTarget) {
  switch (aTarget) {
    case zftBoolean: return u"ToBoolean";
    case zftChar: return u"ToAnsiChar";
    case zftWideChar: return u"ToWideChar";
    case zftByte: return u"ToByte";
    case zftWord16: return u"ToWord16";
    case zftWord32: case zftAutoInc: case zftRecRev: return u"ToWord32";
    case zftInt8: return u"ToInt8";
    case zftInt16: return u"ToInt16";
    case zftInt32: return u"ToInt32";
    case zftInt64: return u"ToInt64";
    case zftSingle: return u"ToSingle";
    case zftDouble: return u"ToDouble";
    case zftExtended: return u"ToExtended";
    case zftCurrency: return u"ToCurrency";
    case zftDate: return u"ToDate";
    case zftTime: return u"ToTime";
    case zftDateTime: return u"ToDateTime";
    case zftGuid: return u"ToGuid";
    case zftBCD: return u"ToBcd";
    default: return u"ToByteArray";
  }
}

// Targets whose parse a NullString text longer than kMaxParsedUnits cannot feed: the numbers but
// Byte, the dates and times; on the decoding path every parsed target.
bool LimitedTarget(TzfFieldType aTarget, bool aDecoding) {
  // aDecoding is the mapper's tsDecoding. Byte, Boolean, BCD and GUID are limited only then, byte
  // arrays and characters not at all, and the remaining targets in either case.
  switch (aTarget) {
    case zftByteArray: case zftChar: case zftWideChar: return false;
    case zftByte: case zftBoolean: case zftBCD: case zftGuid: return aDecoding;
    default: return true;
  }
}

// T must be a type whose whole range fits int64_t: with uint64_t the comparison would turn
// unsigned and a negative value would slip past the lower check. Clamp<uint8_t> makes 300 into 255
// and -5 into 0.
template <class T>
T Clamp(int64_t aValue) {
  if (aValue < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (aValue > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(aValue);
}

void StoreDateTime(uint8_t* aTarget, double aValue) { std::memcpy(aTarget, &aValue, sizeof aValue); }

}  // namespace

// ---- Parsers ------------------------------------------------------------------------------------

namespace {

// zfParseTextInteger, and in aBeyond the sign (1 or -1) of a number whose magnitude alone is beyond
// the parse's width (every character after the sign and prefix a digit, only too many of them);
// 0 for a valid text and for one that is no number.
bool ParseInteger(rtl::UnicodeStringView aText, bool a64Bit, int64_t& aValue, int& aBeyond) {
  // Accepts leading blanks, one sign, an optional hexadecimal prefix and then digits to the very
  // end, so "42 " with a trailing blank is no valid number.
  aBeyond = 0;
  size_t i = 0;
  while (i < aText.size() && aText[i] == u' ') ++i;
  bool negative = false;
  if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) negative = aText[i++] == u'-';
  bool hex = false;
  // The prefixes are $, x and 0x in either case, and they follow the sign: "-$10" is -16. A prefix
  // with no digit after it is refused by the digit count below.
  if (i < aText.size() && (aText[i] == u'$' || aText[i] == u'x' || aText[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < aText.size() && aText[i] == u'0' && (aText[i + 1] == u'x' || aText[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  const uint64_t base = hex ? 16 : 10;
  const auto digit = [hex](char16_t c) { return hex ? HexValue(c) : (IsDigit(c) ? c - u'0' : -1); };
  // The largest magnitude: the bit pattern for hexadecimal, the signed range for decimal.
  const uint64_t limit = hex ? (a64Bit ? UINT64_MAX : UINT32_MAX)
                             : (a64Bit ? uint64_t{INT64_MAX} + (negative ? 1 : 0)
                                       : uint64_t{INT32_MAX} + (negative ? 1 : 0));
  // Collected unsigned and without the sign, so that the lowest signed value and full-width
  // hexadecimal patterns both fit.
  uint64_t magnitude = 0;
  size_t digits = 0;
  bool valid = true;
  for (; i < aText.size(); ++i) {
    const int d = digit(aText[i]);
    // Tests magnitude * base + d against the limit without computing it, since the product could
    // overflow. For a positive 32-bit decimal the limit is 2147483647: after 214748364 the digit 7
    // gives (2147483647 - 7) / 10 = 214748364 and passes, while 8 gives 214748363 and is refused.
    if (d < 0 || magnitude > (limit - static_cast<uint64_t>(d)) / base) {
      valid = false;
      // Only a tail made wholly of digits makes the number too large rather than malformed: in a
      // 32-bit parse "99999999999" sets aBeyond to 1, "99999999999z" leaves it 0.
      if (d >= 0 && std::all_of(aText.begin() + static_cast<std::ptrdiff_t>(i), aText.end(),
                                [&](char16_t c) { return digit(c) >= 0; }))
        aBeyond = negative ? -1 : 1;
      break;
    }
    magnitude = magnitude * base + static_cast<uint64_t>(d);
    ++digits;
  }
  // Catches the empty text, a lone sign and a lone prefix; aValue is then 0.
  if (digits == 0) valid = false;
  if (!valid) {
    aValue = static_cast<int64_t>(magnitude);  // the digits read, without the sign
    return false;
  }
  // A 32-bit hexadecimal text is a bit pattern, so its top bit becomes the sign: $FFFFFFFF gives
  // -1 and $80000000 gives -2147483648.
  if (hex && !a64Bit) magnitude = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(magnitude)));
  // Negated while still unsigned, because negating INT64_MIN as a signed value would overflow.
  aValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

enum class TzfTextInteger { tiValid, tiBeyond, tiNoNumber };

// The text of an integer target: a number beyond the parse's width stands as the 64-bit limit of
// its sign, outside the range of every target, so that it is refused, or brought to the target's
// limit under best fit, as any other number outside the target; text that is no number keeps the
// digits read.
TzfTextInteger ParseTargetInteger(rtl::UnicodeStringView aText, bool a64Bit, int64_t& aValue) {
  // Three outcomes are needed because callers treat them differently: under best fit
  // "-99999999999" as a 32-bit parse ends at the target's lower limit, whereas "12abc" keeps 12.
  int beyond = 0;
  if (ParseInteger(aText, a64Bit, aValue, beyond)) return TzfTextInteger::tiValid;
  if (beyond == 0) return TzfTextInteger::tiNoNumber;
  aValue = beyond < 0 ? INT64_MIN : INT64_MAX;
  return TzfTextInteger::tiBeyond;
}

}  // namespace

// False covers malformed and overlarge text alike; aValue then holds the digits read before the
// stop, without their sign.
bool zfParseTextInteger(rtl::UnicodeStringView aText, bool a64Bit, int64_t& aValue) {
  int beyond = 0;
  return ParseInteger(aText, a64Bit, aValue, beyond);
}

namespace {

// What the float syntax reads from a text: the sign, the mantissa's digits (the point left out)
// and how many of them stand before the point, and the exponent; Valid when the text is that and
// nothing else. Ascii is the valid leading part as the float conversion reads it, Order the
// decimal position of its first non-zero digit (to tell overflow from underflow).
struct TzfTextNumber {
  bool Negative = false;
  std::string Digits;
  // For "0012.50" Digits is "001250" and IntegerDigits is 4.
  size_t IntegerDigits = 0;
  int64_t Exponent = 0;  // held within about a million either way, far beyond any stored value
  bool Valid = false;
  std::string Ascii;
  // Counts so that the value is 0.d... x 10^Order, with d the first non-zero digit: "0012.5" gives
  // 2, "0.005" gives -2, and an exponent is added on top.
  int32_t Order = 0;
};

// Reads as far as the syntax holds and keeps that part even when Valid ends up false, since
// zfParseTextFloat still takes a value from it.
TzfTextNumber ScanTextNumber(rtl::UnicodeStringView aText) {
  TzfTextNumber r;
  size_t i = 0;
  while (i < aText.size() && aText[i] == u' ') ++i;
  if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) {
    r.Negative = aText[i] == u'-';
    // A plus sign is left out of Ascii because std::from_chars does not accept one at the start.
    if (r.Negative) r.Ascii += '-';
    ++i;
  }
  // Shared by both runs of the lambda: once a non-zero digit stands before the point, zeros after
  // the point no longer lower Order.
  bool seenNonZero = false;
  auto mantissa = [&](bool aFraction) {
    while (i < aText.size() && IsDigit(aText[i])) {
      if (aText[i] != u'0' && !seenNonZero) seenNonZero = true;
      if (!aFraction && seenNonZero) ++r.Order;
      if (aFraction && !seenNonZero) --r.Order;
      r.Ascii += static_cast<char>(aText[i]);
      r.Digits += static_cast<char>(aText[i++]);
    }
  };
  mantissa(false);
  r.IntegerDigits = r.Digits.size();
  // The decimal separator is the point whatever the field's locale; the format settings serve
  // dates and times only. Digits may be absent on one side, so "5." and ".5" are both valid.
  if (i < aText.size() && aText[i] == u'.') {
    r.Ascii += '.';
    ++i;
    mantissa(true);
  }
  r.Valid = !r.Digits.empty();
  if (r.Valid && i < aText.size() && (aText[i] == u'e' || aText[i] == u'E')) {
    // The exponent belongs to the number only with digits of its own.
    size_t j = i + 1;
    // Kept apart until a digit is seen: "12e+" leaves Ascii at "12" and makes the text invalid.
    std::string exponent = "e";
    if (j < aText.size() && (aText[j] == u'+' || aText[j] == u'-')) exponent += static_cast<char>(aText[j++]);
    const size_t first = j;
    while (j < aText.size() && IsDigit(aText[j])) exponent += static_cast<char>(aText[j++]);
    if (j > first) {
      r.Ascii += exponent;
      int64_t e = 0;
      // Stops growing once e reaches 100000, so the largest result is 999999 and a long row of
      // digits cannot overflow.
      for (size_t k = first; k < j && e < 100000; ++k) e = e * 10 + (aText[k] - u'0');
      // The character before the first exponent digit is either its sign or the letter e itself.
      r.Exponent = aText[first - 1] == u'-' ? -e : e;
      r.Order += static_cast<int32_t>(r.Exponent);
      i = j;
    } else {
      r.Valid = false;
    }
  }
  // Anything left over, a trailing blank included, makes the text invalid without discarding the
  // number read.
  if (i < aText.size()) r.Valid = false;
  return r;
}

}  // namespace

// Returns whether the whole text was a number, but sets aValue either way: "12abc" gives 12 and
// false, a text without digits gives 0 and false. Infinity can come back with true, so the caller
// has to check the range.
bool zfParseTextFloat(rtl::UnicodeStringView aText, long double& aValue) {
  const TzfTextNumber d = ScanTextNumber(aText);
  aValue = 0;
  if (d.Digits.empty()) return false;
  long double v = 0;
  const auto [end, ec] = std::from_chars(d.Ascii.data(), d.Ascii.data() + d.Ascii.size(), v);
  // std::from_chars leaves v unchanged in this case and does not say which way the value went, so
  // Order decides: "1e5000" has Order 5001 and becomes infinity, "1e-5000" has -4999 and becomes
  // 0.
  if (ec == std::errc::result_out_of_range) {
    // Too large gives the infinity of its sign, too small gives 0.
    v = d.Order > 0 ? std::numeric_limits<long double>::infinity() : 0.0L;
    if (d.Negative) v = -v;
  }
  (void)end;
  aValue = v;
  return d.Valid;
}

// Works on the decimal digits and never passes through a binary float, so no rounding of that kind
// enters the amount. Unlike the float parser it takes nothing from a text that is only partly a
// number.
TzfTextAmount zfParseTextCurrency(rtl::UnicodeStringView aText, int64_t& aScaled) {
  aScaled = 0;
  const TzfTextNumber d = ScanTextNumber(aText);
  if (!d.Valid) return TzfTextAmount::taNoNumber;
  // As 0.digits x 10^exponent, without leading and trailing zeros: the exact amount's form.
  const size_t first = std::min(d.Digits.find_first_not_of('0'), d.Digits.size());
  const size_t last = d.Digits.find_last_not_of('0');
  rtl::TDecimalText exact;
  // A text of zeros only has no first significant digit; first is then the length of Digits and
  // exact keeps its initial state. Otherwise "0012.50" gives first 2 and last 4, hence Digits
  // "125" and Exponent 4 - 2 = 2, which is 0.125 x 10^2.
  if (first < d.Digits.size()) {
    exact.Negative = d.Negative;
    exact.Digits = d.Digits.substr(first, last + 1 - first);
    exact.Exponent = static_cast<int32_t>(static_cast<int64_t>(d.IntegerDigits) - static_cast<int64_t>(first) + d.Exponent);
  }
  rtl::Currency amount;
  // INT64_MIN is turned away as well, which keeps the limits symmetrical at plus and minus
  // INT64_MAX.
  if (!rtl::TryDecimalToCurrency(exact, amount) || amount.Value == INT64_MIN) {
    aScaled = d.Negative ? -INT64_MAX : INT64_MAX;
    return TzfTextAmount::taBeyond;
  }
  aScaled = amount.Value;
  return TzfTextAmount::taValid;
}

// ---- TzfTextSourceMapperBase --------------------------------------------------------------------

namespace {

// The method table: by target type and action.
template <bool BF>
TzfMappingMethod MethodFor(TzfTextSourceMapperBase* aSelf, TzfFieldType aTarget) {
  using B = TzfTextSourceMapperBase;
  // Each case instantiates To for one target and binds it to aSelf, so the method can be used only
  // while that mapper lives. BF is a template argument so that the action is settled here and not
  // tested again for each value.
  switch (aTarget) {
#define ZF_TARGET(T) \
  case T: return zfMapperMethod<&B::template To<T, BF>>(aSelf);
    ZF_TARGET(zftBoolean)
    ZF_TARGET(zftChar)
    ZF_TARGET(zftWideChar)
    ZF_TARGET(zftByte)
    ZF_TARGET(zftWord16)
    ZF_TARGET(zftWord32)
    ZF_TARGET(zftInt8)
    ZF_TARGET(zftInt16)
    ZF_TARGET(zftInt32)
    ZF_TARGET(zftInt64)
    ZF_TARGET(zftAutoInc)
    ZF_TARGET(zftSingle)
    ZF_TARGET(zftDouble)
    ZF_TARGET(zftExtended)
    ZF_TARGET(zftCurrency)
    ZF_TARGET(zftDate)
    ZF_TARGET(zftTime)
    ZF_TARGET(zftDateTime)
    ZF_TARGET(zftByteArray)
    ZF_TARGET(zftRecRev)
    ZF_TARGET(zftGuid)
    ZF_TARGET(zftBCD)
#undef ZF_TARGET
    default: return {};
  }
}

}  // namespace

// Copies what the conversions need out of the two field descriptors, so the To methods work
// without looking at them again. A WideString source has no code page of its own and gets 0.
TzfTextSourceMapperBase::TzfTextSourceMapperBase(TzfFieldDescriptor& aSourceField, TzfFieldDescriptor& aTargetField,
                                                 const TzfFieldMapperDescriptor* aMapperDesc,
                                                 TzfMappingMethod& aMapper, const char16_t* aClassName)
    : tsSourceType(aSourceField.fdType),
      tsSourceUnits(zfTextFieldRoom(aSourceField)),
      tsSourceLength(aSourceField.fdLength),
      tsTargetLength(aTargetField.fdLength),
      tsSourceCodepage(aSourceField.fdType == zftWideString ? uint16_t{0} : aSourceField.GetStorageCodePage()),
      tsTargetCodepage(aTargetField.GetStorageCodePage()),
      tsTargetUnits(aTargetField.fdUnits),
      tsTargetDecPl(aTargetField.fdDecPl),
      tsDecoding(false),
      tsClassName(aClassName) {
  TzfLocaleDescriptor* locale = aSourceField.GetUsedLocaleDescriptor();
  tsFormatSettings =
      zfGetLocaleFormatSettings(locale && locale->ldLocale != 0 ? locale->ldLocale : kSystemDefaultLocale);
  // Decoding with the source's own code page is chosen only for 8-bit text with both code pages
  // set. Either a character target has a different code page, or the source code page is
  // multi-byte and the target field is shorter in bytes, as when a 21-byte ShortString goes into a
  // 4-byte Int32. In the other cases ParseText decodes with code page 0 and ToChar copies the
  // first byte.
  if (tsSourceType != zftWideString && tsSourceCodepage != 0 && tsTargetCodepage != 0) {
    bool multiByte = false;
    locale::TCPInfo info;
    // Without this information the multi-byte test below has no basis, so the mapper is not built.
    if (!locale::GetCPInfo(tsSourceCodepage, info))
      zfRaiseConversionError((rtl::UnicodeString(aClassName) + u".Create").c_str(), u"GetCPInfo");
    multiByte = info.MaxCharSize > 1;
    const bool character = aTargetField.fdType == zftChar || aTargetField.fdType == zftWideChar;
    tsDecoding = (character && tsSourceCodepage != tsTargetCodepage) ||
                 (multiByte && aTargetField.fdLength < aSourceField.fdLength);
  }
  // Set last, once the members the method reads are complete.
  aMapper = zfIsBestFit(aMapperDesc) ? MethodFor<true>(this, aTargetField.fdType)
                                     : MethodFor<false>(this, aTargetField.fdType);
}

// Does not return. On the decoding path the method name gets a suffix, so an Int32 target reports
// "ToInt32Convert" after the class name.
void TzfTextSourceMapperBase::RaiseDecodeError(TzfFieldType aTarget, const char16_t* aCall) {
  rtl::UnicodeString action = rtl::UnicodeString(tsClassName) + u"." + TargetMethodName(aTarget);
  if (tsDecoding) action += u"Convert";
  zfRaiseConversionError(action.c_str(), aCall);
}

// Delivers the field's text as UTF-16 for the parsers. False means only that the text is too long,
// and the caller then refuses it under either action; an empty field gives an empty text and true,
// and other conversion failures raise.
bool TzfTextSourceMapperBase::ParseText(const uint8_t* aSource, TzfFieldType aTarget, rtl::UnicodeString& aText) {
  aText.clear();
  if (tsSourceType == zftWideString) {
    aText = zfWideFieldText(aSource, tsSourceUnits);
    // Boolean, Byte and BCD read the text's 8-bit form in the process's ANSI code page.
    if ((aTarget == zftBoolean || aTarget == zftByte || aTarget == zftBCD) && !aText.empty()) {
      // The encoded bytes serve only to test that the text can be encoded and stays within 255
      // bytes; the parsers still get the UTF-16 text.
      std::string bytes;
      switch (zfEncodeText(0, aText, bytes, kMaxParsedBytes)) {
        case TzfEncodeResult::erOk: break;
        case TzfEncodeResult::erNoRoom: return false;
        case TzfEncodeResult::erFailed: RaiseDecodeError(aTarget, u"WidecharToMultiByte");
      }
    }
    return true;
  }
  const std::string_view bytes = zfAnsiFieldText(tsSourceType, aSource, tsSourceUnits);
  if (bytes.empty()) return true;
  // ShortString text is limited only on the decoding path, NullString text according to the
  // target. Without a limit the decoder may use as many units as it needs.
  const bool limited = (tsSourceType == zftNullString && LimitedTarget(aTarget, tsDecoding)) ||
                       (tsSourceType == zftShortString && tsDecoding);
  const uint16_t codepage = tsDecoding ? tsSourceCodepage : uint16_t{0};
  if (!zfDecodeText(codepage, bytes, aText, limited ? kMaxParsedUnits : SIZE_MAX)) {
    // ENOBUFS means the limit was reached, so the text is too long. The thread's last error has to
    // be read straight after the failed call, before another call can replace it.
    if (os::GetLastError() == ENOBUFS) return false;
    RaiseDecodeError(aTarget, u"MultiByteToWideChar");
  }
  return true;
}

// Copies the text's bytes as they stand, with no code-page conversion; a WideString contributes
// two little-endian bytes per unit. Neither a length nor padding is written, so target bytes
// behind a shorter text keep what they held.
uint32_t TzfTextSourceMapperBase::ToByteArray(const uint8_t* aSource, uint8_t* aTarget, bool aBestFit) {
  std::string bytes;
  if (tsSourceType == zftWideString) {
    const rtl::UnicodeString text = zfWideFieldText(aSource, tsSourceUnits);
    bytes.resize(2 * text.size());
    for (size_t i = 0; i < text.size(); ++i) zfStoreLE<uint16_t>(reinterpret_cast<uint8_t*>(bytes.data()) + 2 * i, text[i]);
  } else {
    bytes = zfAnsiFieldText(tsSourceType, aSource, tsSourceUnits);
  }
  const size_t room = static_cast<size_t>(std::max(tsTargetLength, 0));
  if (bytes.size() > room) {
    if (!aBestFit) return zfErrInvalidFieldXForm;
    bytes.resize(room);
  }
  if (!bytes.empty()) std::memcpy(aTarget, bytes.data(), bytes.size());
  return 0;
}

// Stores the first character only and never answers a refusal: text after that character is
// ignored under both actions, and an empty text gives a 0 byte.
uint32_t TzfTextSourceMapperBase::ToChar(const uint8_t* aSource, uint8_t* aTarget) {
  if (tsSourceType != zftWideString && !tsDecoding) {
    const std::string_view bytes = zfAnsiFieldText(tsSourceType, aSource, tsSourceUnits);
    aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
    return 0;
  }
  // Reached by WideString text and by 8-bit text in another code page, where the first byte need
  // not be the right character in the target code page.
  rtl::UnicodeString text;
  if (tsSourceType == zftWideString) {
    text = zfWideFieldText(aSource, tsSourceUnits);
  } else {
    const std::string_view bytes = zfAnsiFieldText(tsSourceType, aSource, tsSourceUnits);
    if (!bytes.empty() && !zfDecodeText(tsSourceCodepage, bytes, text, SIZE_MAX))
      RaiseDecodeError(zftChar, u"MultiByteToWideChar");
  }
  if (text.empty()) {
    aTarget[0] = 0;
    return 0;
  }
  // The first character (a surrogate pair is one) in the target code page.
  const size_t count = text.size() > 1 && text[0] >= 0xD800 && text[0] <= 0xDBFF ? 2 : 1;
  std::string bytes;
  // Only one character is encoded, so 16 bytes are ample and every result but erOk is treated as a
  // failure.
  if (zfEncodeText(tsTargetCodepage, rtl::UnicodeStringView(text).substr(0, count), bytes, 16) !=
      TzfEncodeResult::erOk)
    RaiseDecodeError(zftChar, u"WidecharToMultiByte");
  aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
  return 0;
}

uint32_t TzfTextSourceMapperBase::ToWideChar(const uint8_t* aSource, uint8_t* aTarget, bool aBestFit) {
  rtl::UnicodeString text;
  if (tsSourceType == zftWideString) {
    text = zfWideFieldText(aSource, tsSourceUnits);
    if (!aBestFit && text.size() > 1) return zfErrInvalidFieldXForm;
  } else {
    const std::string_view bytes = zfAnsiFieldText(tsSourceType, aSource, tsSourceUnits);
    if (!bytes.empty() && !zfDecodeText(tsSourceCodepage, bytes, text, SIZE_MAX))
      RaiseDecodeError(zftWideChar, u"MultiByteToWideChar");
  }
  // An empty text stores the 0 unit.
  zfStoreLE<uint16_t>(aTarget, text.empty() ? 0 : text[0]);
  return 0;
}

// One conversion method per target type and action, selected through MethodFor. A refusal returns
// before the first write, so the target keeps its former bytes.
template <TzfFieldType T, bool BF>
uint32_t TzfTextSourceMapperBase::To(const uint8_t* aSource, uint8_t* aTarget) {
  if constexpr (T == zftByteArray) {
    return ToByteArray(aSource, aTarget, BF);
  } else if constexpr (T == zftChar) {
    return ToChar(aSource, aTarget);
  } else if constexpr (T == zftWideChar) {
    return ToWideChar(aSource, aTarget, BF);
  } else {
    rtl::UnicodeString text;
    // Too long a text is refused even under best fit, because no part of it has been decoded for a
    // parser.
    if (!ParseText(aSource, T, text)) return zfErrInvalidFieldXForm;
    if constexpr (T == zftBoolean) {
      // An empty or unknown text is False under best fit and refused otherwise. True is stored as
      // 0xFF.
      if (text == u"1" || IsLetterWord(text, {u"Y", u"Yes", u"T", u"True"})) {
        aTarget[0] = 0xFF;
      } else if (BF || text == u"0" || IsLetterWord(text, {u"N", u"No", u"F", u"False"})) {
        aTarget[0] = 0x00;
      } else {
        return zfErrInvalidFieldXForm;
      }
      return 0;
    } else if constexpr (T == zftInt8 || T == zftInt16 || T == zftWord16 || T == zftInt32 || T == zftInt64) {
      using V = std::conditional_t<T == zftInt8, int8_t,
                std::conditional_t<T == zftInt16, int16_t,
                std::conditional_t<T == zftWord16, uint16_t,
                std::conditional_t<T == zftInt32, int32_t, int64_t>>>>;
      int64_t value = 0;
      // Only Int64 parses at 64 bits. The narrower targets read 32 bits and check their own range
      // afterwards: for Int8 "$FF" is 255 and becomes 127 under best fit, while "$FFFFFFFF" is -1
      // and fits.
      const bool valid = ParseTargetInteger(text, T == zftInt64, value) == TzfTextInteger::tiValid;
      // Both tests are needed: for Int64 an overlarge number stands as INT64_MAX or INT64_MIN,
      // which lies inside the range, so only valid being false refuses it.
      if (!BF && (!valid || !std::in_range<V>(value))) return zfErrInvalidFieldXForm;
      zfStoreLE<V>(aTarget, Clamp<V>(value));
      return 0;
    } else if constexpr (T == zftWord32 || T == zftAutoInc || T == zftRecRev) {
      // Outside 0..4294967295 as the other integer targets are: refused, or the nearest limit
      // under best fit (never an exception the data-loss action could not catch).
      int64_t value = 0;
      // Parsed at 64 bits because the upper half of the unsigned range does not fit a signed
      // 32-bit parse: 3000000000 would count as beyond it and $FFFFFFFF would come out as -1.
      const bool valid = ParseTargetInteger(text, true, value) == TzfTextInteger::tiValid;
      if (!BF && (!valid || !std::in_range<uint32_t>(value))) return zfErrInvalidFieldXForm;
      zfStoreLE<uint32_t>(aTarget, Clamp<uint32_t>(value));
      return 0;
    } else if constexpr (T == zftByte) {
      // Text that is no number is 0; any number outside 0..255, one beyond 32 bits too, is refused
      // or brought to the nearest limit.
      int64_t value = 0;
      // Drops the digits read, unlike the other integer targets: "12abc" gives 0 here and is
      // accepted under either action. An overlarge number keeps its 64-bit limit and so fails the
      // range check, or becomes 255 or 0.
      if (ParseTargetInteger(text, false, value) == TzfTextInteger::tiNoNumber) value = 0;
      if (!BF && !std::in_range<uint8_t>(value)) return zfErrInvalidFieldXForm;
      aTarget[0] = Clamp<uint8_t>(value);
      return 0;
    } else if constexpr (T == zftSingle || T == zftDouble || T == zftExtended) {
      // Under best fit the leading number of a malformed text is used, so "12abc" stores 12 and an
      // empty text stores 0.
      long double value = 0;
      const bool valid = zfParseTextFloat(text, value);
      if (!BF && !valid) return zfErrInvalidFieldXForm;
      if constexpr (T == zftExtended) {
        // The parser gives infinity for a number too large; best fit replaces it by the largest
        // finite value of the same sign.
        if (!std::isfinite(value)) {
          if (!BF) return zfErrInvalidFieldXForm;
          value = std::copysign(std::numeric_limits<long double>::max(), value);
        }
        rtl::ExtendedToBytes(value, aTarget);
      } else {
        using F = std::conditional_t<T == zftSingle, float, double>;
        constexpr long double kMax = std::numeric_limits<F>::max();
        // Compared as long double before the cast, since casting a value outside the range of F is
        // undefined. "1e39" is too large for Single and ends at its largest value, about 3.4e38,
        // under best fit. The negated form would also catch a NaN.
        if (!(std::fabs(value) <= kMax)) {
          if (!BF) return zfErrInvalidFieldXForm;
          value = std::copysign(kMax, value);
        }
        const F f = static_cast<F>(value);
        std::memcpy(aTarget, &f, sizeof f);
      }
      return 0;
    } else if constexpr (T == zftCurrency) {
      // Read exactly from the decimal text; an amount beyond the Currency limits (the raw
      // -9223372036854775808 included) is refused, or the limit of its sign under best fit.
      int64_t stored = 0;
      switch (zfParseTextCurrency(text, stored)) {
        case TzfTextAmount::taValid: break;
        case TzfTextAmount::taBeyond:
          // Under best fit stored already holds the limit of the amount's sign, set by the parser.
          if (!BF) return zfErrInvalidFieldXForm;
          break;
        case TzfTextAmount::taNoNumber:
          if (!BF) return zfErrInvalidFieldXForm;
          stored = 0;
          break;
      }
      zfStoreLE<int64_t>(aTarget, stored);
      return 0;
    } else if constexpr (T == zftBCD) {
      rtl::TBcd bcd, normal;
      int64_t stored = 0;
      // A text that cannot be read as BCD stores 0 under best fit.
      if (!zfTryStrToBcd(text, bcd)) {
        if (!BF) return zfErrInvalidFieldXForm;
      } else {
        // Fits the number to the target's fdUnits and fdDecPl; a non-zero result is a loss, which
        // only the checking action refuses. The number is then stored as a 64-bit integer made by
        // zfBcdToCurr.
        const uint8_t lost = zfNormalizeBcd(bcd, normal, static_cast<uint16_t>(tsTargetUnits),
                                            static_cast<uint16_t>(tsTargetDecPl));
        if (!BF && lost != 0) return zfErrInvalidFieldXForm;
        if (!zfBcdToCurr(normal, stored)) {
          if (!BF) return zfErrInvalidFieldXForm;
          stored = rtl::BcdIsNegative(normal) ? INT64_MIN : INT64_MAX;
        }
      }
      zfStoreLE<int64_t>(aTarget, stored);
      return 0;
    } else if constexpr (T == zftDate || T == zftTime || T == zftDateTime) {
      // The text is read with the format settings of the source field's locale, chosen in the
      // constructor.
      rtl::TDateTime value = 0;
      rtl::TTimeStamp stamp;
      bool parsed;
      if constexpr (T == zftDate)
        parsed = rtl::TryStrToDate(text, value, tsFormatSettings);
      else if constexpr (T == zftTime)
        parsed = rtl::TryStrToTime(text, value, tsFormatSettings);
      else
        parsed = rtl::TryStrToDateTime(text, value, tsFormatSettings);
      // A date that parses but has no timestamp is treated like a text that does not parse.
      if (parsed && !rtl::TryDateTimeToTimeStamp(value, stamp)) parsed = false;
      // An unreadable time is stored as 0, midnight, under best fit.
      if constexpr (T == zftTime) {
        if (!parsed) {
          if (!BF) return zfErrInvalidFieldXForm;
          stamp.Time = 0;
        }
        zfStoreLE<int32_t>(aTarget, stamp.Time);
      } else {
        // 1 January 0001 is what an unparsable text gives, so checking refuses it too.
        if (!parsed) stamp = rtl::TTimeStamp{0, 1};
        // For DateTime only midnight of that day is refused; a later time on 1 January 0001
        // passes, whereas a Date target refuses the day itself.
        if (!BF && stamp.Date == 1 && (T == zftDate || stamp.Time == 0)) return zfErrInvalidFieldXForm;
        // Date keeps the day number. DateTime keeps milliseconds as a double, so day 2 at one
        // second past midnight is 2 x 86400000 + 1000 = 172801000. The cast to double comes before
        // the product, which would overflow 32 bits.
        if constexpr (T == zftDate)
          zfStoreLE<int32_t>(aTarget, stamp.Date);
        else
          StoreDateTime(aTarget, static_cast<double>(stamp.Date) * rtl::MSecsPerDay + stamp.Time);
      }
      return 0;
    } else if constexpr (T == zftGuid) {
      rtl::TGUID guid{};
      if (!rtl::TryStringToGUID(text, guid)) {
        if (!BF) return zfErrInvalidFieldXForm;
        // Cleared again after a failed parse, so nothing of a half-read text can reach the target;
        // best fit stores the all-zero GUID.
        guid = rtl::TGUID{};
      }
      rtl::GUIDToBytes(guid, aTarget);
      return 0;
    } else {
      // Boolean has its own branch above, so the condition is false for every type that gets here.
      // It depends on T and therefore stops the build only when To is instantiated for a target
      // without a branch.
      static_assert(T == zftBoolean, "no method for this target");
      return 0;
    }
  }
}

// ---- Classes and registration -------------------------------------------------------------------

namespace {

// The factory the three classes share. A nullptr result leaves aMapper cleared; otherwise the
// constructor of C fills it, bound to the returned object, which the caller owns. The cursors are
// not used.
template <class C>
std::unique_ptr<TzfBaseFieldMapper> TryTextSourceOf(const TzfFieldMapperClass&, TzfFieldDescriptor& aSourceField,
                                                    IzfMapperCursor*, TzfFieldDescriptor& aTargetField,
                                                    IzfMapperCursor*, const TzfFieldMapperDescriptor* aMapperDesc,
                                                    TzfMappingMethod& aMapper) {
  aMapper.Clear();
  bool served = false;
  // Repeats the test of the registered targets, so a call with another pair gets nullptr and not a
  // mapper with an empty method.
  for (TzfFieldType t : kTargets) served = served || t == aTargetField.fdType;
  if (!served || !zfIsTextType(aSourceField.fdType)) return nullptr;
  // A byte-array or character target of no bytes holds nothing.
  if (aTargetField.fdLength <= 0) return nullptr;
  return std::make_unique<C>(aSourceField, aTargetField, aMapperDesc, aMapper);
}

// Enters each target once for each of the three text types, with the class that belongs to that
// source type.
void StartUnit() {
  for (TzfFieldType target : kTargets) {
    zfRegisterFieldMapper(TzfShortStringMapper::ClassInfo(), zftShortString, target);
    zfRegisterFieldMapper(TzfNullStringMapper::ClassInfo(), zftNullString, target);
    zfRegisterFieldMapper(TzfWideStringMapper::ClassInfo(), zftWideString, target);
  }
}

void StopUnit() {}

}  // namespace

// The info object is made on the first call and its address stays the same afterwards. The three
// classes differ here only in their name and in the type their factory creates.
const TzfFieldMapperClass& TzfShortStringMapper::ClassInfo() {
  static const TzfFieldMapperClass info{u"TzfShortStringMapper", &TryTextSourceOf<TzfShortStringMapper>};
  return info;
}

const TzfFieldMapperClass& TzfNullStringMapper::ClassInfo() {
  static const TzfFieldMapperClass info{u"TzfNullStringMapper", &TryTextSourceOf<TzfNullStringMapper>};
  return info;
}

const TzfFieldMapperClass& TzfWideStringMapper::ClassInfo() {
  static const TzfFieldMapperClass info{u"TzfWideStringMapper", &TryTextSourceOf<TzfWideStringMapper>};
  return info;
}

// The unit object is built on the first call, and later calls return the same one.
rtl::TUnitInit& zfsdTextSourceMapperUnit() {
  static rtl::TUnitInit unit("zfsdTextSourceMapper", &StartUnit, &StopUnit);
  return unit;
}

}  // namespace zf
