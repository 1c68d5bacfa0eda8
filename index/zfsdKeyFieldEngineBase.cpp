/*
 * Turns a record field into its part of a composite key, orders two such parts and reads a part
 * back. The constructor first settles the text rules (code pages, locale, byte order, case
 * folding), then picks a build and a compare to match and stores them as functions that callers
 * invoke. Builds cut text to the part and zero the rest, keeping room for the length byte or
 * terminator that the compares count on. Record fields are compared in place or through two
 * freshly built parts, and that choice must be bound again when the build is replaced, as the
 * digits-only engine does. A start and stop pair registers both engines.
 */
#include "index/zfsdKeyFieldEngineBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/zfsdFieldBytes.h"
#include "dictionary/zfsdFmtBcd.h"
#include "dictionary/zfsdNativeVariantConverter.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllWideString.h"
#include "platform/locale/locCodePages.h"
#include "platform/locale/locCollation.h"
#include "platform/rtl/rtlGuid.h"
#include "platform/rtl/rtlNumber.h"

namespace zf {

namespace {

// Serves only GUIDs compared as text, which are compared under this locale with no flags instead
// of the part's own ckfeLocale and ckfeCompareFlags.
constexpr uint32_t kSystemDefaultLocale = 0x800;


// Only ASCII a to z fold, and they fold to upper case ('a' 97 becomes 65). Letters therefore sort
// before '_' (95) here, while an unfolded 'a' sorts after it. Bytes from 128 up pass unchanged, so
// accented letters still differ by case.
uint8_t FoldByte(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }
char16_t FoldUnit(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Byte texts compared over their common length, then by length.
int CmpBytes(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool aFold) {
  // The unfolded order comes from the helper that in-line comparisons of key parts share, so both
  // give the same result. Only folded texts reach the loop below.
  if (!aFold) return zfKeyBytesOrder(a, la, b, lb);
  const size_t n = std::min(la, lb);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = aFold ? FoldByte(a[i]) : a[i], y = aFold ? FoldByte(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return zfCompareValues(la, lb);
}

// Compares code units, not code points: a surrogate pair starts at 0xD800 or above and so sorts
// before the single units 0xE000 to 0xFFFF.
int CmpUnits(const UnicodeString& a, const UnicodeString& b, bool aFold) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = aFold ? FoldUnit(a[i]) : a[i], y = aFold ? FoldUnit(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return zfCompareValues(a.size(), b.size());
}

// The zero-terminated UTF-16 text of at most aMax units at p.
UnicodeString WideText(const uint8_t* p, size_t aMax) {
  UnicodeString r;
  for (size_t i = 0; i < aMax; ++i) {
    // The unit is put together from two bytes, low byte first, so p needs no alignment: 0x41 0x00
    // gives 'A'. Text without a zero unit ends at aMax.
    const char16_t c = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (c == 0) break;
    r.push_back(c);
  }
  return r;
}

std::string_view Bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

int FromCompareString(int aResult, const char16_t* aAction) {
  // CompareString answers 1, 2 or 3 for less, equal and greater, and 0 for a failure. The failure
  // has to be raised before the subtraction, or 0 - 2 would pass for a "less".
  if (aResult == 0) zfRaiseLastOSError(aAction);
  return aResult - 2;
}

bool IsMultiByte(uint16_t aCodePage) {
  // Code page 0 means that no code page is set, so it counts as single-byte without a lookup.
  if (aCodePage == 0) return false;
  locale::TCPInfo info;
  if (!locale::GetCPInfo(aCodePage, info)) zfRaiseLastOSError(u"GetCPInfo");
  return info.MaxCharSize > 1;
}

// aText in aCodePage, at most aMaxBytes bytes: characters are dropped from the end until it fits,
// so a multi-byte character is never cut in half.
TzfBytes EncodeWithin(UnicodeString aText, uint16_t aCodePage, size_t aMaxBytes) {
  TzfBytes out;
  // Encodes the whole text again after each dropped character, since the byte size of a character
  // is known only once it is encoded. Three 2-byte characters with aMaxBytes 5 give 6 bytes, then
  // 4, which fits. The loop ends at the latest with an empty text, whose size 0 fits any limit.
  for (;;) {
    out.clear();
    if (!aText.empty()) zfWideStringToString(UnicodeStringView(aText), aCodePage, out);
    if (out.size() <= aMaxBytes) return out;
    aText.pop_back();
    // The first pop took the low half of a surrogate pair; the high half left at the end must go
    // too, or it would be encoded as a broken character.
    if (!aText.empty() && aText.back() >= 0xD800 && aText.back() <= 0xDBFF) aText.pop_back();
  }
}

}  // namespace

// ---- TzfDefaultCKFE ----

const TzfCompositeKeyFieldEngineClass& TzfDefaultCKFE::ClassInfo() {
  // Made once, on the first call. It names the parent class and holds the factory that creates an
  // engine for a key field.
  static const TzfCompositeKeyFieldEngineClass info(
      u"TzfDefaultCKFE", &TzfCompositeKeyFieldEngine::ClassInfo(),
      [](TzfKeyFieldDescriptor& aKeyField) -> std::unique_ptr<TzfCompositeKeyFieldEngine> {
        return std::make_unique<TzfDefaultCKFE>(aKeyField);
      });
  return info;
}

// The order of the steps matters: the flags set in the first half decide which build and compare
// are bound in the second. The bound functions capture this, so they are valid only while this
// engine lives at its address.
TzfDefaultCKFE::TzfDefaultCKFE(TzfKeyFieldDescriptor& aKeyField) : TzfCompositeKeyFieldEngine(aKeyField) {
  TzfFieldDescriptor* field = aKeyField.GetField();  // the base refused a missing field
  const TzfFieldType type = ckfeSetup.FieldType;
  switch (type) {
    case zftBlob: case zftBlobMemo: case zftBlobGraphic: case zftBlobWideMemo:
      throw EzfCompositeKeyFieldEngineException(zfErrNotSupported,
                                                u"FieldType not supported by TzfCompositeKeyFieldEngine");
    default: break;
  }
  ckfeKeyChars = ckfeSetup.KeyChars;
  // Null handling is only noted in flags; no build or compare of this class looks at them.
  // nbAsAscend inverts for a descending field only, and for an ascending one it equals nbTop.
  switch (aKeyField.kfdNullBehaviour) {
    case nbTop: break;
    case nbBottom: InvertNull = true; break;
    case nbAsAscend: InvertNull = !aKeyField.kfdAscend; break;
    case nbFilterNull: FilterNull = true; break;
    case nbFilterNonNull: FilterNonNull = true; break;
  }
  ckfeFieldName = field->fdName;
  ckfeFieldDecPl = field->fdDecPl;
  ckfeFieldLength = field->fdLength;
  ckfeFieldOffset = field->fdOffset;
  ckfeFieldNumber = field->fdNumber;
  const bool stringType = type == zftShortString || type == zftNullString || type == zftWideString;
  // For text the units are the characters the key keeps, which may be fewer than the field has;
  // other types keep the field's own units.
  ckfeKeyUnits = stringType ? ckfeKeyChars : field->fdUnits;
  ckfeStorageCodepage = field->GetUsedStorageCodePage();
  FKeyIsShorter = stringType && ckfeKeyChars < field->fdUnits;
  ckfeKeyLength = ckfeSetup.KeyLength;
  // The number of bytes DefaultBuild may copy. The smaller length keeps it from reading past the
  // field or writing past the key part. Shortened texts lower it again further down.
  ckfeBuildKeyLength = std::min(ckfeKeyLength, ckfeFieldLength);
  ckfeLocaleDescriptor = aKeyField.GetUsedLocaleDescriptor();
  FIgnoreCase = ckfeSetup.IgnoreCase;
  ckfeCompareFlags = FIgnoreCase ? locale::NORM_IGNORECASE : 0;
  // Without a locale descriptor, ckfeLocale and ckfeCompareCodepage stay 0, which also rules out
  // any code page conversion. The flags are added with OR, so an ignore-case flag set just above
  // survives.
  if (ckfeLocaleDescriptor) {
    ckfeLocale = ckfeSetup.Locale;
    ckfeCompareCodepage = ckfeSetup.CompareCodePage;
    ckfeNLSVersionChanged = ckfeSetup.OtherSortRules;
    ckfeCompareFlags |= ckfeSetup.CompareFlags;
  }
  // A locale always switches byte order off. Without one, only the wide types follow the setting;
  // a wide text may then still be compared by CompareStringW with locale 0.
  if (ckfeLocale != 0) ckfeUseByteOrder = false;
  else if (type == zftWideChar || type == zftWideString) ckfeUseByteOrder = ckfeSetup.UseByteOrder;
  else ckfeUseByteOrder = true;
  // Converting needs two known, different code pages. If either is 0 or both are equal, the stored
  // bytes can be used as they are.
  FConvert = ckfeStorageCodepage != 0 && ckfeCompareCodepage != 0 && ckfeStorageCodepage != ckfeCompareCodepage;
  if (type == zftShortString || type == zftNullString || type == zftChar) {
    FStorageMultiByte = IsMultiByte(ckfeStorageCodepage);
    FCompareMultiByte = IsMultiByte(ckfeCompareCodepage);
  }
  FGuidAsText = type == zftGuid && dynamic_cast<TzfTextKeyFieldDescriptor*>(&aKeyField) != nullptr;

  const bool ascending = ckfeSetup.Ascending;
  CompareKey = ascending ? std::function<int8_t(const uint8_t*, const uint8_t*)>(
                               [this](const uint8_t* a, const uint8_t* b) { return static_cast<int8_t>(AscCompare(a, b)); })
                         : [this](const uint8_t* a, const uint8_t* b) { return static_cast<int8_t>(-AscCompare(a, b)); };
  // Has to come after ckfeUseByteOrder, FIgnoreCase and FGuidAsText are set, because the answer
  // depends on all three.
  ckfePartCompare = InLineCompare();
  if (HasPartial()) {
    if (ascending)
      PartialCompareKey = [this](const uint8_t* a, const uint8_t* b, int32_t n) {
        return static_cast<int8_t>(AscPartialCompare(a, b, n));
      };
    else
      PartialCompareKey = [this](const uint8_t* a, const uint8_t* b, int32_t n) {
        return static_cast<int8_t>(-AscPartialCompare(a, b, n));
      };
  }
  KeyAsVariant = [this](const uint8_t* aKey, rtl::Variant& aValue) {
    const TzfFieldType type = ckfeSetup.FieldType;
    const bool text = type == zftShortString || type == zftNullString || type == zftWideString;
    int32_t units = ckfeKeyUnits;
    // A converted text part may hold more bytes than characters.
    if (type == zftShortString || type == zftNullString) units = std::max(units, ckfeKeyLength - 1);
    // A fixed-length text pads to its width, but never beyond the characters the key keeps.
    const int32_t decPl = text ? std::min(ckfeFieldDecPl, ckfeKeyUnits) : ckfeFieldDecPl;
    VariantFromBuffer(type, ckfeCompareCodepage, units, decPl, aKey, ckfeKeyLength, aValue);
  };

  switch (type) {
    case zftShortString:
    case zftNullString:
      // Byte text is built in one of three ways. A new code page needs conversion. A shortened
      // text in a multi-byte page also goes through UTF-16, since cutting it at a byte count could
      // split a character. Everything else is copied, with a byte limit if shortened.
      if (FConvert) {
        BuildKey = [this](const uint8_t* f, uint8_t* k) { ConvertingBuild(f, k, ckfeCompareCodepage); };
      } else if (FKeyIsShorter && FStorageMultiByte) {
        BuildKey = [this](const uint8_t* f, uint8_t* k) { ConvertingBuild(f, k, ckfeStorageCodepage); };
      } else {
        // One byte more than the characters, for the length byte or the terminator: 10 key
        // characters give 11 bytes, if the part has that many.
        if (FKeyIsShorter) ckfeBuildKeyLength = std::min(ckfeKeyChars + 1, ckfeKeyLength);
        BuildKey = [this](const uint8_t* f, uint8_t* k) { DefaultBuild(f, k); };
      }
      // Such a part no longer has the layout of the field, so BindDirectCompares must not run the
      // key comparison on record bytes.
      if (FConvert || FKeyIsShorter) KeySameAsRecordFormat = false;
      break;
    case zftWideString:
      if (FKeyIsShorter) {
        // The extra character is the closing zero unit: 10 key characters give (10 + 1) * 2 = 22
        // bytes.
        ckfeBuildKeyLength = std::min((ckfeKeyChars + 1) * 2, ckfeKeyLength);
        KeySameAsRecordFormat = false;
      }
      BuildKey = [this](const uint8_t* f, uint8_t* k) { DefaultBuild(f, k); };
      break;
    default: BuildKey = [this](const uint8_t* f, uint8_t* k) { DefaultBuild(f, k); }; break;
  }
  // Comes last, because it reads KeySameAsRecordFormat and copies CompareKey and PartialCompareKey
  // as they are at this moment.
  BindDirectCompares();
}

void TzfDefaultCKFE::BindDirectCompares() {
  // Equal format is not enough: with a key part longer than the field, comparing in place would
  // read past the field's end. The functions are copied here, so an engine that later changes its
  // key comparison or KeySameAsRecordFormat has to call this method again.
  if (KeySameAsRecordFormat && ckfeKeyLength == ckfeFieldLength) {
    CompareFieldDirect = CompareKey;
    PartialCompareFieldDirect = PartialCompareKey;
    return;
  }
  // Each call allocates and builds two parts, which costs far more than the comparison in place.
  // BuildKey is looked up at the time of the call, so a build bound later is the one used.
  CompareFieldDirect = [this](const uint8_t* a, const uint8_t* b) {
    std::vector<uint8_t> ka(static_cast<size_t>(ckfeKeyLength)), kb(ka.size());
    BuildKey(a, ka.data());
    BuildKey(b, kb.data());
    return CompareKey(ka.data(), kb.data());
  };
  if (PartialCompareKey)
    PartialCompareFieldDirect = [this](const uint8_t* a, const uint8_t* b, int32_t n) {
      std::vector<uint8_t> ka(static_cast<size_t>(ckfeKeyLength)), kb(ka.size());
      BuildKey(a, ka.data());
      BuildKey(b, kb.data());
      return PartialCompareKey(ka.data(), kb.data(), n);
    };
  else
    PartialCompareFieldDirect = nullptr;
}

// Has to stay in step with AscCompare: a kind other than kpcCall promises the same order as the
// case of that type there. If a case there changes, its kind here must change with it or become
// kpcCall.
TzfKeyPartCompare TzfDefaultCKFE::InLineCompare() const {
  const bool bytes = ckfeUseByteOrder && !FIgnoreCase;  // texts: no locale, no folding
  switch (ckfeSetup.FieldType) {
    case zftBoolean: return kpcBoolean;
    case zftByte: return kpcUInt8;
    case zftInt8: return kpcInt8;
    case zftWord16: return kpcUInt16;
    case zftInt16: return kpcInt16;
    case zftWord32: case zftAutoInc: case zftRecRev: return kpcUInt32;
    case zftInt32: case zftDate: case zftTime: return kpcInt32;
    case zftInt64: case zftCurrency: case zftBCD: return kpcInt64;
    case zftSingle: return kpcSingle;
    case zftDouble: case zftDateTime: case zftInterval: return kpcDouble;
    case zftByteArray: return kpcBytes;
    case zftGuid: return FGuidAsText ? kpcCall : kpcBytes;
    case zftChar: return bytes ? kpcUInt8 : kpcCall;
    case zftShortString: return bytes ? kpcShortText : kpcCall;
    case zftNullString: return bytes ? kpcNullText : kpcCall;
    default: return kpcCall;
  }
}

// Names the types for which AscPartialCompare has a prefix rule of its own. The two lists belong
// together: a type missing here gets no PartialCompareKey at all.
bool TzfDefaultCKFE::HasPartial() const {
  switch (ckfeSetup.FieldType) {
    case zftByteArray: case zftShortString: case zftNullString: case zftWideString: return true;
    default: return false;
  }
}

void TzfDefaultCKFE::DefaultBuild(const uint8_t* aField, uint8_t* aKey) const {
  const size_t keyLen = static_cast<size_t>(ckfeKeyLength);
  size_t build = static_cast<size_t>(std::max(ckfeBuildKeyLength, 0));
  switch (ckfeSetup.FieldType) {
    case zftShortString: {
      if (build == 0) break;
      // The field's own length byte may be damaged: never more than the field's characters.
      const size_t n = std::min({size_t{aField[0]}, build - 1, static_cast<size_t>(std::max(ckfeFieldLength - 1, 0))});
      aKey[0] = static_cast<uint8_t>(n);
      std::memcpy(aKey + 1, aField + 1, n);
      // Lowers the count to the bytes really used, so the final memset also clears whatever the
      // field holds behind its text.
      build = n + 1;
      break;
    }
    case zftNullString:
      if (build == 0) break;
      // Copies the full build length, including bytes behind an earlier terminator; AscCompare
      // stops at the terminator and ignores them. The last byte is then overwritten with 0, so a
      // text that fills the part still ends inside it.
      std::memcpy(aKey, aField, build);
      aKey[build - 1] = 0;
      break;
    case zftWideString:
      // Rounds down to whole units, so 23 becomes 22 and the closing zero lands on a unit
      // boundary.
      build &= ~size_t{1};
      if (build < 2) break;
      std::memcpy(aKey, aField, build);
      aKey[build - 2] = 0;
      aKey[build - 1] = 0;
      break;
    default: std::memcpy(aKey, aField, build); break;
  }
  // Fills a part that is longer than the copied bytes. When a text case left early with nothing to
  // copy, build is 0 or 1 and the padding starts there.
  if (build < keyLen) std::memset(aKey + build, 0, keyLen - build);
}

void TzfDefaultCKFE::ConvertingBuild(const uint8_t* aField, uint8_t* aKey, uint16_t aTargetCodePage) const {
  const size_t keyLen = static_cast<size_t>(ckfeKeyLength);
  const size_t fieldChars = static_cast<size_t>(std::max(ckfeFieldLength - 1, 0));
  // Clearing first makes each early return leave a valid empty text, and it supplies the
  // terminator and padding for the bytes copied at the end.
  std::memset(aKey, 0, keyLen);
  if (keyLen == 0) return;
  const bool shortString = ckfeSetup.FieldType == zftShortString;
  const uint8_t* text = shortString ? aField + 1 : aField;
  const size_t len = shortString ? std::min(size_t{aField[0]}, fieldChars) : zfKeyByteTextLen(aField, fieldChars);
  if (len == 0) return;
  UnicodeString wide;
  zfStringToWideString(Bytes(text, len), ckfeStorageCodepage, wide);
  // The first of two limits: here UTF-16 units are counted against the key's characters, and
  // EncodeWithin then counts bytes. With a part of 11 bytes, ten 2-byte characters pass this line
  // but are cut to five by the next.
  if (wide.size() > static_cast<size_t>(ckfeKeyChars)) wide.resize(static_cast<size_t>(ckfeKeyChars));
  const TzfBytes out = EncodeWithin(std::move(wide), aTargetCodePage, keyLen - 1);
  if (shortString) {
    aKey[0] = static_cast<uint8_t>(out.size());
    std::memcpy(aKey + 1, out.data(), out.size());
  } else {
    std::memcpy(aKey, out.data(), out.size());
  }
}

int TzfDefaultCKFE::AscCompare(const uint8_t* a, const uint8_t* b) const {
  const size_t keyLen = static_cast<size_t>(std::max(ckfeKeyLength, 0));
  // One byte of the part belongs to the length byte or the terminator, so a part of 11 bytes holds
  // at most 10 bytes of text.
  const size_t maxChars = keyLen > 0 ? keyLen - 1 : 0;
  switch (ckfeSetup.FieldType) {
    // Any nonzero byte counts as true, so 1 and 255 are equal.
    case zftBoolean: return zfCompareValues(a[0] != 0, b[0] != 0);
    case zftByte: return zfCompareValues(a[0], b[0]);
    case zftWord16: return zfCompareValues(zfLoadField<uint16_t>(a), zfLoadField<uint16_t>(b));
    case zftWord32: case zftAutoInc: case zftRecRev: return zfCompareValues(zfLoadField<uint32_t>(a), zfLoadField<uint32_t>(b));
    case zftInt8: return zfCompareValues(static_cast<int8_t>(a[0]), static_cast<int8_t>(b[0]));
    case zftInt16: return zfCompareValues(zfLoadField<int16_t>(a), zfLoadField<int16_t>(b));
    case zftInt32: case zftDate: case zftTime: return zfCompareValues(zfLoadField<int32_t>(a), zfLoadField<int32_t>(b));
    case zftInt64: case zftCurrency: case zftBCD: return zfCompareValues(zfLoadField<int64_t>(a), zfLoadField<int64_t>(b));
    case zftSingle: return zfKeyRealOrder(zfLoadField<float>(a), zfLoadField<float>(b));
    case zftDouble: case zftDateTime: case zftInterval: return zfKeyRealOrder(zfLoadField<double>(a), zfLoadField<double>(b));
    case zftExtended: return zfKeyRealOrder(rtl::ExtendedFromBytes(a), rtl::ExtendedFromBytes(b));
    case zftByteArray: return CmpBytes(a, keyLen, b, keyLen, false);
    case zftGuid:
      // Orders the GUIDs by their printed form; otherwise the raw bytes of the part decide.
      if (FGuidAsText)
        return FromCompareString(locale::CompareStringW(kSystemDefaultLocale, 0, rtl::GUIDToString(rtl::GUIDFromBytes(a)),
                                                        rtl::GUIDToString(rtl::GUIDFromBytes(b))),
                                 u"CompareStringW");
      return CmpBytes(a, keyLen, b, keyLen, false);
    case zftFmtBCD: {
      rtl::TBcd x, y;
      // Numbers are compared by value only if both sides decode; if one does not, the raw bytes of
      // both decide. The clamp keeps the result within -1 to 1, since callers narrow it to int8_t.
      if (zfFmtBcdFromBytes(a, ckfeKeyLength, x) && zfFmtBcdFromBytes(b, ckfeKeyLength, y))
        return std::clamp(rtl::BcdCompare(x, y), -1, 1);
      return CmpBytes(a, keyLen, b, keyLen, false);
    }
    case zftChar:
      if (ckfeUseByteOrder) return CmpBytes(a, 1, b, 1, FIgnoreCase);
      return FromCompareString(locale::CompareStringA(ckfeLocale, ckfeCompareFlags, Bytes(a, 1), Bytes(b, 1)),
                               u"CompareStringA");
    case zftWideChar: {
      const UnicodeString x(1, static_cast<char16_t>(zfLoadField<uint16_t>(a))), y(1, static_cast<char16_t>(zfLoadField<uint16_t>(b)));
      if (ckfeUseByteOrder) return CmpUnits(x, y, FIgnoreCase);
      return FromCompareString(locale::CompareStringW(ckfeLocale, ckfeCompareFlags, x, y), u"CompareStringW");
    }
    case zftShortString: {
      // The stored length byte is not relied on: a damaged value is cut to the part, so the
      // comparison stays within its bytes.
      const size_t la = std::min(size_t{a[0]}, maxChars), lb = std::min(size_t{b[0]}, maxChars);
      if (ckfeUseByteOrder) return CmpBytes(a + 1, la, b + 1, lb, FIgnoreCase);
      return FromCompareString(
          locale::CompareStringA(ckfeLocale, ckfeCompareFlags, Bytes(a + 1, la), Bytes(b + 1, lb)), u"CompareStringA");
    }
    case zftNullString: {
      const size_t la = zfKeyByteTextLen(a, maxChars), lb = zfKeyByteTextLen(b, maxChars);
      if (ckfeUseByteOrder) return CmpBytes(a, la, b, lb, FIgnoreCase);
      return FromCompareString(locale::CompareStringA(ckfeLocale, ckfeCompareFlags, Bytes(a, la), Bytes(b, lb)),
                               u"CompareStringA");
    }
    case zftWideString: {
      // The last unit is kept for the terminator: 22 bytes hold 10 units. Parts shorter than 4
      // bytes hold no text and compare as equal.
      const size_t units = keyLen / 2 > 0 ? keyLen / 2 - 1 : 0;
      const UnicodeString x = WideText(a, units), y = WideText(b, units);
      if (ckfeUseByteOrder) return CmpUnits(x, y, FIgnoreCase);
      return FromCompareString(locale::CompareStringW(ckfeLocale, ckfeCompareFlags, x, y), u"CompareStringW");
    }
    // A type without a case of its own compares as equal.
    default: return 0;
  }
}

int TzfDefaultCKFE::AscPartialCompare(const uint8_t* a, const uint8_t* b, int32_t aPartialLen) const {
  const size_t keyLen = static_cast<size_t>(std::max(ckfeKeyLength, 0));
  const size_t maxChars = keyLen > 0 ? keyLen - 1 : 0;
  const size_t p = static_cast<size_t>(std::max(aPartialLen, 0));
  switch (ckfeSetup.FieldType) {
    case zftByteArray: {
      const size_t n = std::min(keyLen, p);
      return CmpBytes(a, n, b, n, false);
    }
    case zftShortString:
    case zftNullString: {
      const bool shortString = ckfeSetup.FieldType == zftShortString;
      const uint8_t* ta = shortString ? a + 1 : a;
      const uint8_t* tb = shortString ? b + 1 : b;
      size_t la = shortString ? std::min(size_t{a[0]}, maxChars) : zfKeyByteTextLen(a, maxChars);
      size_t lb = shortString ? std::min(size_t{b[0]}, maxChars) : zfKeyByteTextLen(b, maxChars);
      if (!ckfeUseByteOrder && FCompareMultiByte) {
        // Characters, not bytes, count: compare the texts as UTF-16 cut to the partial length.
        UnicodeString wa, wb;
        zfStringToWideString(Bytes(ta, la), ckfeCompareCodepage, wa);
        zfStringToWideString(Bytes(tb, lb), ckfeCompareCodepage, wb);
        size_t n = p;
        if (aPartialLen == zfPartialLenOfFirst) n = wa.size();
        if (wa.size() > n) wa.resize(n);
        if (aPartialLen == zfPartialLenOfSecond) n = wb.size();
        if (wb.size() > n) wb.resize(n);
        return FromCompareString(locale::CompareStringW(ckfeLocale, ckfeCompareFlags, wa, wb), u"CompareStringW");
      }
      size_t n = p;
      if (aPartialLen == zfPartialLenOfFirst) n = la;
      if (aPartialLen == zfPartialLenOfSecond) n = lb;
      n = std::min(n, maxChars);
      la = std::min(la, n);
      lb = std::min(lb, n);
      if (ckfeUseByteOrder) return CmpBytes(ta, la, tb, lb, FIgnoreCase);
      return FromCompareString(locale::CompareStringA(ckfeLocale, ckfeCompareFlags, Bytes(ta, la), Bytes(tb, lb)),
                               u"CompareStringA");
    }
    case zftWideString: {
      const size_t units = keyLen / 2 > 0 ? keyLen / 2 - 1 : 0;
      UnicodeString x = WideText(a, units), y = WideText(b, units);
      size_t n = p;
      if (aPartialLen == zfPartialLenOfFirst) n = x.size();
      if (aPartialLen == zfPartialLenOfSecond) n = y.size();
      // Bounds an oversized length by what the part can hold; after that both texts are cut to the
      // same number of units.
      n = std::min(n, units);
      if (x.size() > n) x.resize(n);
      if (y.size() > n) y.resize(n);
      if (ckfeUseByteOrder) return CmpUnits(x, y, FIgnoreCase);
      return FromCompareString(locale::CompareStringW(ckfeLocale, ckfeCompareFlags, x, y), u"CompareStringW");
    }
    default: return AscCompare(a, b);
  }
}

// ---- TzfNumbersOnlyCKFE ----

const TzfCompositeKeyFieldEngineClass& TzfNumbersOnlyCKFE::ClassInfo() {
  static const TzfCompositeKeyFieldEngineClass info(
      u"TzfNumbersOnlyCKFE", &TzfDefaultCKFE::ClassInfo(),
      [](TzfKeyFieldDescriptor& aKeyField) -> std::unique_ptr<TzfCompositeKeyFieldEngine> {
        return std::make_unique<TzfNumbersOnlyCKFE>(aKeyField);
      });
  return info;
}

// The base constructor has already bound everything. Only the text build is replaced, so the
// digits are still compared as text: in byte order "9" comes after "10". Other types keep the
// copying build.
TzfNumbersOnlyCKFE::TzfNumbersOnlyCKFE(TzfKeyFieldDescriptor& aKeyField) : TzfDefaultCKFE(aKeyField) {
  const TzfFieldType type = ckfeSetup.FieldType;
  if (type == zftShortString || type == zftNullString || type == zftWideString)
    BuildKey = [this](const uint8_t* f, uint8_t* k) { DigitsBuild(f, k); };
  KeySameAsRecordFormat = false;
  // The base constructor may have bound the field comparison in place, which would compare the
  // full texts. Binding again sends it through DigitsBuild, so "12-34" and "1234" are equal as
  // fields just as they are as keys.
  BindDirectCompares();
}

void TzfNumbersOnlyCKFE::DigitsBuild(const uint8_t* aField, uint8_t* aKey) const {
  const size_t keyLen = static_cast<size_t>(std::max(ckfeKeyLength, 0));
  // The zeros serve as terminator and padding, so a text without digits gives the same part as an
  // empty one.
  std::memset(aKey, 0, keyLen);
  if (keyLen == 0) return;
  const size_t fieldLen = static_cast<size_t>(std::max(ckfeFieldLength, 0));
  // Only the ten ASCII digits count; digits of other scripts are dropped like letters.
  auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  switch (ckfeSetup.FieldType) {
    case zftShortString: {
      const size_t len = std::min(size_t{aField[0]}, fieldLen > 0 ? fieldLen - 1 : 0);
      size_t n = 0;
      // Stops at a full part, leaving one byte for the length, and drops further digits. "+1 (555)
      // 01" becomes "155501" with a length byte of 6.
      for (size_t i = 0; i < len && n < keyLen - 1; ++i)
        if (digit(aField[1 + i])) aKey[1 + n++] = aField[1 + i];
      aKey[0] = static_cast<uint8_t>(n);
      break;
    }
    case zftNullString: {
      const size_t len = zfKeyByteTextLen(aField, fieldLen);
      size_t n = 0;
      for (size_t i = 0; i < len && n < keyLen - 1; ++i)
        if (digit(aField[i])) aKey[n++] = aField[i];
      break;
    }
    default: {  // WideString
      const UnicodeString text = WideText(aField, fieldLen / 2);
      const size_t max = keyLen / 2 > 0 ? keyLen / 2 - 1 : 0;
      size_t n = 0;
      for (char16_t c : text) {
        if (n >= max) break;
        if (digit(c)) {
          // Writing the low byte is enough: the high byte of an ASCII digit is 0, and the memset
          // has already put it there.
          aKey[2 * n] = static_cast<uint8_t>(c);
          ++n;
        }
      }
      break;
    }
  }
}

namespace {

void Start() {
  // The full engine takes over the default name from the dictionary's native engine.
  TzfCompositeKeyFieldEngine::UnregisterKeyFieldEngine(zfNativeKeyFieldEngineClass());
  TzfCompositeKeyFieldEngine::RegisterKeyFieldEngine(TzfDefaultCKFE::ClassInfo(), zfDefaultKeyFieldEngineName);
  TzfCompositeKeyFieldEngine::RegisterKeyFieldEngine(TzfNumbersOnlyCKFE::ClassInfo(), u"NumbersOnly");
}

// Undoes Start in reverse. Both engines leave first, so the default name is free when the native
// engine takes it back.
void Stop() {
  TzfCompositeKeyFieldEngine::UnregisterKeyFieldEngine(TzfNumbersOnlyCKFE::ClassInfo());
  TzfCompositeKeyFieldEngine::UnregisterKeyFieldEngine(TzfDefaultCKFE::ClassInfo());
  TzfCompositeKeyFieldEngine::RegisterKeyFieldEngine(zfNativeKeyFieldEngineClass(), zfDefaultKeyFieldEngineName);
}

}  // namespace

rtl::TUnitInit& zfsdKeyFieldEngineBaseUnit() {
  // Created on the first call and shared by later ones, so Start and Stop belong to a single unit
  // object.
  static rtl::TUnitInit unit("zfsdKeyFieldEngineBase", &Start, &Stop);
  return unit;
}

}  // namespace zf
