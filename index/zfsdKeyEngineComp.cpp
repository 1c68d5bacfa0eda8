/*
 * Builds, compares, hashes and reads keys made of several fields. The constructor lays the key out
 * once: with null flags, a bitmap of one bit per field and then the parts at fixed offsets;
 * without them, the parts from byte 0. CompareFields decides which fields take part and how nulls
 * order, for keys and records alike, while ComparePart orders two non-null parts. HashKey and
 * OrderPrefix rest on the rules of ComparePart and CompareFields, so a change to how a kind
 * compares must be carried into them.
 */
#include "index/zfsdKeyEngineComp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <typeinfo>

#include "dictionary/zfsdFieldBytes.h"
#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlException.h"

namespace zf {

namespace {

// Folds A to Z only; other letters keep their case, so names that differ in the case of an
// accented letter stay different.
UnicodeString LowerAscii(UnicodeString s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

// The engine name is appended so that two key fields over one table field can be told apart: field
// "City" with engine "X" answers to "City_X", with no engine name to "City".
UnicodeString KeyFieldName(TzfDefaultCKFE& aEngine) {
  const UnicodeString& engine = aEngine.KeyField().kfdKeyFieldEngine;
  return engine.empty() ? aEngine.ckfeFieldName : aEngine.ckfeFieldName + u"_" + engine;
}

// Turns a descriptor of the wrong type into EInvalidCast before anything is read from it.
TzfCompKeyDescriptor& CompDescriptor(TzfBaseKeyDescriptor& aDescriptor) {
  auto* d = dynamic_cast<TzfCompKeyDescriptor*>(&aDescriptor);
  if (!d) throw rtl::EInvalidCast(u"Invalid class typecast");
  return *d;
}

}  // namespace

const TzfKeyEngineClass& TzfCompKeyEngine::ClassInfo() {
  static const TzfKeyEngineClass info(
      u"TzfCompKeyEngine", &TzfBaseKeyEngine::ClassInfo(),
      [](TzfBaseKeyDescriptor& d) -> std::unique_ptr<TzfBaseKeyEngine> { return std::make_unique<TzfCompKeyEngine>(d); },
      &TzfCompKeyEngine::CheckValidFromDescriptor);
  return info;
}

// The check is named again because the base looks only at the class it found, not at its parent:
// left out, it would mean that there is nothing to check.
const TzfKeyEngineClass& TzfNoNullCompKeyEngine::ClassInfo() {
  static const TzfKeyEngineClass info(
      u"TzfNoNullCompKeyEngine", &TzfCompKeyEngine::ClassInfo(),
      [](TzfBaseKeyDescriptor& d) -> std::unique_ptr<TzfBaseKeyEngine> {
        return std::make_unique<TzfNoNullCompKeyEngine>(d);
      },
      &TzfCompKeyEngine::CheckValidFromDescriptor);
  return info;
}

// Tests only that each key field's engine is registered, an empty name standing for the default
// one. The constructor asks for more, so a descriptor that passes here can still be refused there.
void TzfCompKeyEngine::CheckValidFromDescriptor(TzfBaseKeyDescriptor& aDescriptor) {
  TzfCompKeyDescriptor& d = CompDescriptor(aDescriptor);
  for (int32_t i = 0; i < d.GetKeyFieldCount(); ++i) {
    const UnicodeString& name = d.GetKeyField(i)->kfdKeyFieldEngine;
    const UnicodeString lookup = name.empty() ? UnicodeString(zfDefaultKeyFieldEngineName) : name;
    if (!zfFindEngineClass<TzfCompositeKeyFieldEngineClass>(TzfCompositeKeyFieldEngine::ClassInfo(), lookup))
      throw EzfCompositeKeyFieldEngineException(zfErrSubEngineNotSupported,
                                                u"CompositeKeyFieldEngine \"%s\" is not registered", {lookup});
  }
}

TzfCompKeyEngine::TzfCompKeyEngine(TzfBaseKeyDescriptor& aDescriptor, bool aWithNullFlags)
    : TzfBaseKeyEngine(aDescriptor), FWithNullFlags(aWithNullFlags) {
  TzfCompKeyDescriptor& d = CompDescriptor(aDescriptor);
  ckeFieldsDescriptor = RelatedFields(aDescriptor);
  ckeKeyFieldCount = d.GetKeyFieldCount();
  // One bit per field, rounded up to whole bytes: 8 fields take 1 byte, 9 take 2. With two parts
  // of 4 and 21 bytes and null flags, the parts start at 1 and 5 and the key needs 26 bytes.
  ckeKeyOffset = (ckeKeyFieldCount + 7) / 8;
  FPartsOffset = FWithNullFlags ? ckeKeyOffset : 0;
  int32_t offset = FPartsOffset;
  for (int32_t i = 0; i < ckeKeyFieldCount; ++i) {
    std::unique_ptr<TzfCompositeKeyFieldEngine> e = TzfCompositeKeyFieldEngine::CreateEngine(*d.GetKeyField(i));
    // Building keys needs a TzfDefaultCKFE. Until the test has passed, e keeps the engine, so the
    // throw frees it.
    auto* full = dynamic_cast<TzfDefaultCKFE*>(e.get());
    if (!full)
      throw EzfCompKeyEngineException(zfErrSubEngineNotSupported, u"Key field engine %s cannot build keys",
                                      {UnicodeString(e->ClassName())});
    e.release();
    ckeKeyFieldEngines.emplace_back(full);
    // One field is enough to mark the whole key, since its order depends on every part.
    if (full->ckfeNLSVersionChanged) bkeNLSVersionChanged = true;
    ckeKeyFieldNames.emplace_back(LowerAscii(KeyFieldName(*full)), i);
    // 1 sorts nulls before values, -1 after them. CompareFields and OrderPrefix both use this
    // sign.
    ckeKeyFieldInvertNull.push_back(full->InvertNull ? -1 : 1);
    FPartOffsets.push_back(offset);
    // A flat copy of what the comparisons need for each field. The engine pointer is borrowed from
    // ckeKeyFieldEngines and must not outlive it.
    FParts.push_back({full, offset, std::max(full->ckfeKeyLength, 0), full->ckfePartCompare,
                      static_cast<int8_t>(full->Setup().Ascending ? 1 : -1), ckeKeyFieldInvertNull.back()});
    offset += full->ckfeKeyLength;
  }
  // The parts must fit the key the descriptor measured.
  if (offset > bkeKeyLength)
    throw EzfCompKeyEngineException(zfErrInvalidIndexStruct, u"Key fields need %d bytes, the key has %d",
                                    {offset, int32_t{bkeKeyLength}});
  // The sort must be stable: equal names then stay in key field order, and the removal below keeps
  // the lowest index. GetFieldFromName also needs the sorted order for its binary search.
  std::stable_sort(ckeKeyFieldNames.begin(), ckeKeyFieldNames.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Duplicates are ignored: the first key field of a name answers for it.
  ckeKeyFieldNames.erase(std::unique(ckeKeyFieldNames.begin(), ckeKeyFieldNames.end(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; }),
                         ckeKeyFieldNames.end());
}

TzfCompKeyEngine::~TzfCompKeyEngine() { ckeKeyFieldEngines.clear(); }

// Field 10 is bit 2 of byte 1. Without null flags the answer is false before the key is touched,
// so callers need no test of their own.
bool TzfCompKeyEngine::IsFlagged(const uint8_t* aKey, int32_t aIndex) const {
  return FWithNullFlags && (aKey[aIndex / 8] >> (aIndex % 8) & 1) != 0;
}

// A name, when given, wins over the number, and an unknown one gives false. Without data the field
// is reported as null, but its type, size and code page are still filled in. aValue points into
// aData and is good only as long as that buffer.
bool TzfCompKeyEngine::GetFieldForFilter(int32_t aField, const char* aName, const uint8_t* aData, uint16_t& aType,
                                         uint16_t& aSize, bool& aIsNull, const uint8_t*& aValue, uint16_t& aCodePage) {
  if (aName && aName[0]) aField = GetFieldFromName(rtl::u16(aName));
  if (aField < 0 || aField >= ckeKeyFieldCount) return false;
  TzfDefaultCKFE& e = KeyFieldEngine(aField);
  aType = static_cast<uint16_t>(e.Setup().FieldType);
  aSize = static_cast<uint16_t>(e.ckfeKeyUnits);
  aIsNull = !aData || IsFlagged(aData, aField);
  aValue = aIsNull ? nullptr : aData + PartOffset(aField);
  aCodePage = e.GetStorageCodePage();
  if (aValue && e.Setup().FieldType == zftShortString) {
    // The length byte is capped by the room behind it: in a part of 21 bytes a stored length of
    // 200 gives 20, so the reader stays inside the part.
    aSize = std::min<uint16_t>(aValue[0], static_cast<uint16_t>(std::max(e.ckfeKeyLength - 1, 0)));
    ++aValue;
  }
  return true;
}

int32_t TzfCompKeyEngine::GetFieldFromName(const UnicodeString& aName) {
  const UnicodeString n = LowerAscii(aName);
  auto it = std::lower_bound(ckeKeyFieldNames.begin(), ckeKeyFieldNames.end(), n,
                             [](const auto& a, const UnicodeString& b) { return a.first < b; });
  // lower_bound gives the first name not below n, which may be a different one, hence the test for
  // equality.
  return it != ckeKeyFieldNames.end() && it->first == n ? it->second : -1;
}

// The field engine serves as its own field info; the pointer is borrowed and good while this key
// engine lives.
void TzfCompKeyEngine::GetFieldInfo(int32_t aIndex, IzfFieldInfo*& aInfo) { aInfo = &KeyFieldEngine(aIndex); }

// A cleared key has all fields null: every flag bit is set, the unused ones of the last flag byte
// too, and the parts are zero.
void TzfCompKeyEngine::ClearKey(uint8_t* aKey) {
  if (!aKey) return;
  std::memset(aKey, 0, bkeKeyLength);
  if (FWithNullFlags) std::memset(aKey, 0xFF, static_cast<size_t>(ckeKeyOffset));
}

// Starts from all fields null and clears the flag of each field it writes. A null field so keeps
// its zeroed part, and equal records give equal flag and null bytes. A return of 1 can leave aKey
// partly built.
uint32_t TzfCompKeyEngine::BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t /*aRefNr*/, bool aIgnoreFilter) {
  if (!aRecord) return zfErrInvalidParam;
  if (!aIgnoreFilter && bkeFilter && !bkeFilter->MatchesBuffer(aRecord)) return 1;
  if (FWithNullFlags) ClearKey(aKey);
  for (int32_t i = 0; i < ckeKeyFieldCount; ++i) {
    TzfDefaultCKFE& e = KeyFieldEngine(i);
    // Without null flags or a fields descriptor no field counts as null, and the record's bytes
    // are taken as they are.
    const bool isNull = FWithNullFlags && ckeFieldsDescriptor &&
                        ckeFieldsDescriptor->IsRecordFieldNullFast(e.ckfeFieldNumber, aRecord);
    if (isNull) {
      // FilterNull keeps records with a null in this field out of the index; FilterNonNull below
      // keeps out those with a value.
      if (e.FilterNull && !aIgnoreFilter) return 1;
      continue;
    }
    if (e.FilterNonNull && !aIgnoreFilter) return 1;
    e.BuildKey(aRecord + e.ckfeFieldOffset, aKey + PartOffset(i));
    // For field 9 this is byte 1 with mask 0xFD, which clears bit 1 alone.
    if (FWithNullFlags) aKey[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  }
  return zfErrNone;
}

// Compares m whole fields, then field m by aPartialLen if one is asked for, and stops at the first
// difference. The callbacks supply nulls and values, so keys and records follow the same rules.
template <typename TNull, typename TFull, typename TPartial>
int8_t TzfCompKeyEngine::CompareFields(int32_t aFieldCount, int32_t aPartialLen, TNull aIsNull, TFull aFull,
                                       TPartial aPartial) {
  const int32_t k = ckeKeyFieldCount;
  int32_t m;
  // With three fields: counts 0 and 0 give m = 3; 0 and 5 give m = 0, so the first field is
  // compared in part; 2 and 5 give two whole fields and part of the third. 3 and 5 do the same, as
  // one field must be left for the partial step.
  if (aFieldCount == 0) m = aPartialLen == 0 ? k : 0;
  else m = aPartialLen == 0 ? std::min(aFieldCount, k) : std::min(aFieldCount, k - 1);
  // A key without fields would give -1 above; with 0 the method ends in "equal".
  m = std::max(m, 0);
  // Returns true when either side is null, with the result in r, so that no value is read for a
  // null. Two nulls are equal. Only the null sign counts here: a descending field does not move
  // its nulls.
  auto nulls = [&](int32_t i, int8_t& r) {
    const bool n1 = aIsNull(1, i), n2 = aIsNull(2, i);
    if (!n1 && !n2) return false;
    r = n1 && n2 ? 0 : static_cast<int8_t>(n1 ? -ckeKeyFieldInvertNull[static_cast<size_t>(i)]
                                              : ckeKeyFieldInvertNull[static_cast<size_t>(i)]);
    return true;
  };
  for (int32_t i = 0; i < m; ++i) {
    int8_t r;
    if (!nulls(i, r)) r = aFull(i);
    if (r != 0) return r;
  }
  if (aPartialLen < 1 || m >= k) return 0;
  int8_t r;
  if (nulls(m, r)) return r;
  return aPartial(m);
}

namespace {

int8_t Sign(int aValue) { return static_cast<int8_t>((aValue > 0) - (aValue < 0)); }

}  // namespace

// The parts must be non-null and a, b point at their starts. Partial and record comparisons call
// the field engine instead, so the kinds handled here have to order as it does.
int8_t TzfCompKeyEngine::ComparePart(const TPart& aPart, const uint8_t* a, const uint8_t* b) {
  // Text parts spend one byte on the length or the terminator: 21 bytes hold 20 characters. The
  // test keeps a length of 0 from wrapping round.
  const size_t maxChars = aPart.Length > 0 ? size_t(aPart.Length) - 1 : 0;
  int8_t r;
  switch (aPart.Kind) {
    // Any two nonzero bytes are the same true value, so 1 and 255 compare equal; HashKey reduces
    // them the same way.
    case kpcBoolean: r = zfCompareValues(a[0] != 0, b[0] != 0); break;
    case kpcUInt8: r = zfCompareValues(a[0], b[0]); break;
    case kpcInt8: r = zfCompareValues(static_cast<int8_t>(a[0]), static_cast<int8_t>(b[0])); break;
    case kpcUInt16: r = zfCompareValues(zfLoadField<uint16_t>(a), zfLoadField<uint16_t>(b)); break;
    case kpcInt16: r = zfCompareValues(zfLoadField<int16_t>(a), zfLoadField<int16_t>(b)); break;
    case kpcUInt32: r = zfCompareValues(zfLoadField<uint32_t>(a), zfLoadField<uint32_t>(b)); break;
    case kpcInt32: r = zfCompareValues(zfLoadField<int32_t>(a), zfLoadField<int32_t>(b)); break;
    case kpcInt64: r = zfCompareValues(zfLoadField<int64_t>(a), zfLoadField<int64_t>(b)); break;
    case kpcSingle: r = Sign(zfKeyRealOrder(zfLoadField<float>(a), zfLoadField<float>(b))); break;
    case kpcDouble: r = Sign(zfKeyRealOrder(zfLoadField<double>(a), zfLoadField<double>(b))); break;
    // memcmp may return any positive or negative number, which a plain cast to 8 bits could turn
    // into 0 or the wrong sign.
    case kpcBytes: r = Sign(std::memcmp(a, b, size_t(aPart.Length))); break;
    case kpcShortText:
      r = Sign(zfKeyBytesOrder(a + 1, std::min(size_t{a[0]}, maxChars), b + 1, std::min(size_t{b[0]}, maxChars)));
      break;
    case kpcNullText:
      r = Sign(zfKeyBytesOrder(a, zfKeyByteTextLen(a, maxChars), b, zfKeyByteTextLen(b, maxChars)));
      break;
    // The engine's answer is returned as it is, without applying Sign, so it has to include the
    // sort direction already.
    default: return aPart.Engine->CompareKey(a, b);
  }
  return static_cast<int8_t>(aPart.Sign * r);
}

int8_t TzfCompKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                                    int32_t aPartialLen) {
  return CompareFields(
      aFieldCount, aPartialLen, [&](int which, int32_t i) { return IsFlagged(which == 1 ? aKey1 : aKey2, i); },
      [&](int32_t i) {
        // Whole fields compared in line where their kind allows.
        const TPart& part = FParts[static_cast<size_t>(i)];
        return ComparePart(part, aKey1 + part.Offset, aKey2 + part.Offset);
      },
      [&](int32_t i) {
        TzfDefaultCKFE& e = KeyFieldEngine(i);
        const uint8_t* a = aKey1 + PartOffset(i);
        const uint8_t* b = aKey2 + PartOffset(i);
        // A field engine without a partial comparison has the field compared whole, whatever
        // aPartialLen says.
        return e.PartialCompareKey ? e.PartialCompareKey(a, b, aPartialLen) : e.CompareKey(a, b);
      });
}

// Compares the fields where they lie in the records, without the two key buffers that the base
// method builds. Nulls come from the record, but count only when the key has null flags, as in
// BuildKey. The key filter and the reference numbers play no part.
int8_t TzfCompKeyEngine::CompareRecord(const uint8_t* aRecord1, int64_t /*aRefNr1*/, const uint8_t* aRecord2,
                                       int64_t /*aRefNr2*/, int32_t aFieldCount, int32_t aPartialLen) {
  return CompareFields(
      aFieldCount, aPartialLen,
      [&](int which, int32_t i) {
        return FWithNullFlags && ckeFieldsDescriptor &&
               ckeFieldsDescriptor->IsRecordFieldNullFast(KeyFieldEngine(i).ckfeFieldNumber,
                                                          which == 1 ? aRecord1 : aRecord2);
      },
      [&](int32_t i) {
        TzfDefaultCKFE& e = KeyFieldEngine(i);
        return e.CompareFieldDirect(aRecord1 + e.ckfeFieldOffset, aRecord2 + e.ckfeFieldOffset);
      },
      [&](int32_t i) {
        TzfDefaultCKFE& e = KeyFieldEngine(i);
        const uint8_t* a = aRecord1 + e.ckfeFieldOffset;
        const uint8_t* b = aRecord2 + e.ckfeFieldOffset;
        return e.PartialCompareFieldDirect ? e.PartialCompareFieldDirect(a, b, aPartialLen) : e.CompareFieldDirect(a, b);
      });
}

// Exact types only: a derived class could override CompareKey and find keys equal that hash
// differently. A kpcCall part is refused for the same reason, as only its engine knows which bytes
// are equal.
bool TzfCompKeyEngine::KeysHashable() const {
  if (typeid(*this) != typeid(TzfCompKeyEngine) && typeid(*this) != typeid(TzfNoNullCompKeyEngine)) return false;
  return std::none_of(FParts.begin(), FParts.end(), [](const TPart& p) { return p.Kind == kpcCall; });
}

// Only the first field counts, and its kind must fit the 32 value bits of OrderPrefix, which a
// 64-bit integer does not. The test for an empty key lets OrderPrefix read FParts[0] unchecked, so
// it may be called only after a true answer.
bool TzfCompKeyEngine::HasOrderPrefix() const {
  if (typeid(*this) != typeid(TzfCompKeyEngine) && typeid(*this) != typeid(TzfNoNullCompKeyEngine)) return false;
  if (FParts.empty() || ckeKeyFieldCount < 1) return false;
  switch (FParts[0].Kind) {
    case kpcBoolean: case kpcUInt8: case kpcInt8: case kpcUInt16: case kpcInt16: case kpcUInt32: case kpcInt32:
      return true;
    default: return false;
  }
}

uint64_t TzfCompKeyEngine::OrderPrefix(const uint8_t* aKey) {
  // Bits 32-33: 0 a null that sorts first, 1 a value, 2 a null that sorts last; bits 0-31: the
  // value moved to unsigned order, turned over when descending.
  const TPart& part = FParts[0];
  // Returns before the descending step, so nulls keep their place as in CompareFields.
  if (FWithNullFlags && IsFlagged(aKey, 0)) return part.InvertNull > 0 ? 0 : uint64_t(2) << 32;
  const uint8_t* a = aKey + part.Offset;
  uint32_t v = 0;
  switch (part.Kind) {
    case kpcBoolean: v = a[0] != 0; break;
    case kpcUInt8: v = a[0]; break;
    // Widened with its sign, then the top bit is flipped: -1 becomes 0x7FFFFFFF, 0 becomes
    // 0x80000000 and 1 becomes 0x80000001, which are in order as unsigned numbers.
    case kpcInt8: v = uint32_t(int32_t(static_cast<int8_t>(a[0]))) ^ 0x80000000u; break;
    case kpcUInt16: v = zfLoadField<uint16_t>(a); break;
    case kpcInt16: v = uint32_t(int32_t(zfLoadField<int16_t>(a))) ^ 0x80000000u; break;
    case kpcUInt32: v = zfLoadField<uint32_t>(a); break;
    case kpcInt32: v = uint32_t(zfLoadField<int32_t>(a)) ^ 0x80000000u; break;
    default: rtl::AssertionFailure("zfsdKeyEngineComp", __LINE__);  // HasOrderPrefix said no
  }
  // Complementing reverses the order: 5 becomes 0xFFFFFFFA and 7 becomes 0xFFFFFFF8, so 7 comes
  // first.
  if (part.Sign < 0) v = ~v;
  return (uint64_t(1) << 32) | v;
}

namespace {

template <typename T>
uint64_t RealBits(const uint8_t* a) {
  const T v = zfLoadField<T>(a);
  if (std::isnan(v)) return 1;  // not the bits of a number of either width
  if (v == 0) return 0;
  if constexpr (sizeof(T) == 4) return zfLoadField<uint32_t>(a);
  else return zfLoadField<uint64_t>(a);
}

// std::hash promises equal results only within one run of the program, so these hashes must not be
// stored.
uint64_t TextHash(const uint8_t* a, size_t aLength) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(a), aLength));
}

}  // namespace

// Mixes the fields in key order. What ComparePart finds equal must be reduced to the same number
// before mixing, or equal keys would get different hashes.
uint64_t TzfCompKeyEngine::HashKey(const uint8_t* aKey) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  auto mix = [&h](uint64_t v) {
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    // The multiplication carries only upward; the shift brings high bits back into the low ones.
    h ^= h >> 29;
  };
  for (int32_t i = 0; i < ckeKeyFieldCount; ++i) {
    const TPart& part = FParts[static_cast<size_t>(i)];
    if (IsFlagged(aKey, i)) {
      // The field's index goes in, so nulls in different fields add different numbers; the part
      // itself is not read.
      mix(0xA5A5A5A5u + static_cast<uint64_t>(i));
      continue;
    }
    const uint8_t* a = aKey + part.Offset;
    const size_t maxChars = part.Length > 0 ? size_t(part.Length) - 1 : 0;
    switch (part.Kind) {
      case kpcBoolean: mix(a[0] != 0); break;
      // Signedness does not matter here: the hash needs equality, not order, so the raw bytes
      // serve both kinds.
      case kpcUInt8: case kpcInt8: mix(a[0]); break;
      case kpcUInt16: case kpcInt16: mix(zfLoadField<uint16_t>(a)); break;
      case kpcUInt32: case kpcInt32: mix(zfLoadField<uint32_t>(a)); break;
      case kpcInt64: mix(zfLoadField<uint64_t>(a)); break;
      case kpcSingle: mix(RealBits<float>(a)); break;
      case kpcDouble: mix(RealBits<double>(a)); break;
      case kpcBytes: mix(TextHash(a, size_t(part.Length))); break;
      // The same cap as in ComparePart, so bytes behind the text do not reach the hash.
      case kpcShortText: mix(TextHash(a + 1, std::min(size_t{a[0]}, maxChars))); break;
      case kpcNullText: mix(TextHash(a, zfKeyByteTextLen(a, maxChars))); break;
      default: rtl::AssertionFailure("zfsdKeyEngineComp", __LINE__);  // KeysHashable said no
    }
  }
  return h;
}

rtl::Variant TzfCompKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField) {
  // A one-field key answers with the plain value. This and the array case must come before the
  // range check, which would refuse -1.
  if (aField == -1 && ckeKeyFieldCount == 1) aField = 0;
  if (aField == -1) {
    // The whole key: one element per key field.
    std::vector<rtl::Variant> items;
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i) items.push_back(KeyAsVariant(aKey, i));
    return rtl::Variant::ArrayOf(std::move(items));
  }
  if (aField < 0 || aField >= ckeKeyFieldCount) throw EzfCompKeyEngineException(zfErrInvalidDescNum);
  if (IsFlagged(aKey, aField)) return rtl::Variant::Null();
  TzfDefaultCKFE& e = KeyFieldEngine(aField);
  rtl::Variant v;
  // An engine without this function leaves v as it was constructed, which is distinct from the
  // Null returned for a flagged field.
  if (e.KeyAsVariant) e.KeyAsVariant(aKey + PartOffset(aField), v);
  return v;
}

// Tests field by field because the unused flag bits stay set: three non-null fields leave a flag
// byte of 0xF8, not 0.
bool TzfCompKeyEngine::KeyContainsNulls(const uint8_t* aKey) {
  for (int32_t i = 0; i < ckeKeyFieldCount; ++i)
    if (IsFlagged(aKey, i)) return true;
  return false;
}

namespace {

void Start() {
  TzfBaseKeyEngine::RegisterKeyEngine(TzfCompKeyEngine::ClassInfo());
  TzfBaseKeyEngine::RegisterKeyEngine(TzfNoNullCompKeyEngine::ClassInfo());
}

// Takes the classes out in reverse order, the derived one before its parent.
void Stop() {
  TzfBaseKeyEngine::UnregisterKeyEngine(TzfNoNullCompKeyEngine::ClassInfo());
  TzfBaseKeyEngine::UnregisterKeyEngine(TzfCompKeyEngine::ClassInfo());
}

}  // namespace

rtl::TUnitInit& zfsdKeyEngineCompUnit() {
  static rtl::TUnitInit unit("zfsdKeyEngineComp", &Start, &Stop);
  return unit;
}

}  // namespace zf
