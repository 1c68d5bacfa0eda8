/*
 * Converts field values between the engine's record bytes and the framework's field buffers, and
 * translates field types, sizes and attributes between the two sides. InitConversion fills two
 * tables of class objects, one indexed by engine type and one by framework type, and the entry
 * points at the end look a class up there and hand it the work. For a descriptor the class answers
 * a pair of mapping methods, one for each direction, and a mapper object when the conversion
 * depends on the field's length, padding, precision or code page. Until InitConversion has run,
 * and again after FinalizeConversion, both tables are empty and lookups find no class.
 */
#include "client/zfdbConversion.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/zfdbBase.h"
#include "dictionary/zfsdFieldDescriptor.h"
#include "dictionary/zfsdFieldsDescriptor.h"
#include "dictionary/zfsdFmtBcd.h"
#include "dictionary/zfsdLocaleDescriptor.h"
#include "foundation/zfllUtils.h"
#include "mapping/zfsdFieldMapperBase.h"
#include "platform/locale/locCodePages.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlGuid.h"

namespace zf {

// Both tables point at function-local static objects of AllClasses and own nothing. An entry is
// null for a type without a class, so go through ByZofrinType and ByVclType, which also check the
// index.
std::array<TzfVclFieldMapperClass, zfFieldTypeCount> zfVclMapperByZofrinType{};
// Several framework types may share one class here: ftBlob, ftFmtMemo and ftTypedBinary, for
// example, all reach the class of zftBlob.
std::array<TzfVclFieldMapperClass, db::FieldTypeCount> zfVclMapperByVclType{};

namespace {

using db::TFieldType;

// Engine bytes are little-endian; the framework's buffers hold host-order values.
template <typename T>
T Stored(const void* p) {
  return zfLoadLE<T>(static_cast<const uint8_t*>(p));
}
// Writes sizeof(T) little-endian bytes whatever the host's byte order, the counterpart of Stored.
template <typename T>
void Store(void* p, T aValue) {
  zfStoreLE<T>(static_cast<uint8_t*>(p), aValue);
}
// Copying through memcpy lets p have any alignment; reading through a cast pointer would need an
// aligned one.
template <typename T>
T Native(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void PutNative(void* p, T aValue) {
  std::memcpy(p, &aValue, sizeof(T));
}

// The storage length of a field of aType with aUnits and no decimals.
int32_t StorageLength(TzfFieldType aType, int32_t aUnits) {
  // SetupField works on these local copies, so the caller's aUnits stays as it was, and the length
  // it sets is the answer.
  int32_t units = aUnits, decimals = 0, length = 0;
  bool required = false;
  TzfFieldDescriptor::SetupField(aType, units, decimals, required, length);
  return length;
}

// The 8-bit text of a framework buffer: up to its terminator, at most aUnits characters.
std::string_view VclText(const void* aFrom, int32_t aUnits) {
  const char* p = static_cast<const char*>(aFrom);
  // strnlen stops at aUnits, so a buffer filled to the last character without a terminator is not
  // read past its units.
  return std::string_view(p, strnlen(p, static_cast<size_t>(aUnits)));
}

// Drops blanks only, not tabs or zero bytes. The result is a view into the same memory, so it
// lives no longer than the text given; a text of blanks alone becomes empty.
std::string_view TrimTrailingBlanks(std::string_view aText) {
  while (!aText.empty() && aText.back() == ' ') aText.remove_suffix(1);
  return aText;
}

// ---- static mappers ------------------------------------------------------------------------------

// A value of T copied between the engine's little-endian form and the host's.
template <typename T>
struct TCopy {
  // Stored reads the engine's byte order and PutNative writes the host's, so both directions are
  // right on a big-endian host too. For T of one byte the two steps are a plain copy.
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) { PutNative<T>(aTo, Stored<T>(aFrom)); }
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) { Store<T>(aTo, Native<T>(aFrom)); }
};

// Gives a mapper the four constants that TStaticMapperClass reads. A derived mapper that uses the
// macro again hides the constants of its base, which is how TzfAutoIncVclFieldMapper keeps the
// copying of TzfWord32VclFieldMapper under another engine type. A derived mapper that leaves the
// macro out would silently report its base's types.
#define ZF_MAPPER_TRAITS(Name, ZofrinType, VclType, VclSize) \
  static constexpr const char16_t* kName = u"" #Name;        \
  static constexpr TzfFieldType kZofrinType = ZofrinType;    \
  static constexpr TFieldType kVclType = db::VclType;        \
  static constexpr uint16_t kVclSize = VclSize;

// The engine keeps one byte and the framework two. Any non-zero value counts as true on input, and
// true is written with all bits set, 0xFF or 0xFFFF, so a stored 1 that is read and written back
// becomes 0xFF.
class TzfBooleanVclFieldMapper : public TzfStaticVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfBooleanVclFieldMapper, zftBoolean, ftBoolean, 0)
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) {
    PutNative<uint16_t>(aTo, *static_cast<const uint8_t*>(aFrom) != 0 ? 0xFFFF : 0);
  }
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) {
    *static_cast<uint8_t*>(aTo) = Native<uint16_t>(aFrom) != 0 ? 0xFF : 0;
  }
};

class TzfBaseCharVclFieldMapper : public TzfStaticVclFieldMapper {};

// One character without terminator in the record, a terminated string of size 1 in the framework,
// whose buffer therefore needs 2 bytes.
class TzfAnsiCharVclFieldMapper : public TzfBaseCharVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfAnsiCharVclFieldMapper, zftChar, ftString, 1)
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) {
    static_cast<uint8_t*>(aTo)[0] = static_cast<const uint8_t*>(aFrom)[0];
    static_cast<uint8_t*>(aTo)[1] = 0;
  }
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) {
    // Takes the first byte as it is; for an empty text that is the terminator, so the record then
    // holds 0.
    static_cast<uint8_t*>(aTo)[0] = static_cast<const uint8_t*>(aFrom)[0];
  }
};

// The wide form of the single character: 2 bytes in the record, 4 in the framework buffer with its
// terminator.
class TzfWideCharVclFieldMapper : public TzfBaseCharVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfWideCharVclFieldMapper, zftWideChar, ftWideString, 1)
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) {
    PutNative<char16_t>(aTo, static_cast<char16_t>(Stored<uint16_t>(aFrom)));
    // The terminator goes at byte 2, behind the one UTF-16 unit; the offset counts bytes because
    // aTo is cast to uint8_t.
    PutNative<char16_t>(static_cast<uint8_t*>(aTo) + 2, 0);
  }
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) {
    Store<uint16_t>(aTo, static_cast<uint16_t>(Native<char16_t>(aFrom)));
  }
};

class TzfByte8VclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<uint8_t> {
 public:
  ZF_MAPPER_TRAITS(TzfByte8VclFieldMapper, zftByte, ftByte, 0)
};
class TzfWord16VclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<uint16_t> {
 public:
  ZF_MAPPER_TRAITS(TzfWord16VclFieldMapper, zftWord16, ftWord, 0)
};
class TzfWord32VclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<uint32_t> {
 public:
  ZF_MAPPER_TRAITS(TzfWord32VclFieldMapper, zftWord32, ftLongWord, 0)
};
// Only the type constants differ from the 32-bit word; the copying is inherited.
class TzfAutoIncVclFieldMapper : public TzfWord32VclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfAutoIncVclFieldMapper, zftAutoInc, ftAutoInc, 0)
};
// The record revision is the engine's own: shown read-only, and a write is refused.
class TzfRecRevVclFieldMapper : public TzfWord32VclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfRecRevVclFieldMapper, zftRecRev, ftLongWord, 0)
  [[noreturn]] static void MapVclDataToZofrin(const void*, void*) {
    // This function hides the copying one of the base, so a write raises before a byte of the
    // record is touched.
    throw EzfDatabaseError(zfErrReadOnlyField, u"RecRev fields are read-only");
  }
};
class TzfInt8VclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<int8_t> {
 public:
  ZF_MAPPER_TRAITS(TzfInt8VclFieldMapper, zftInt8, ftShortint, 0)
};
class TzfInt16VclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<int16_t> {
 public:
  ZF_MAPPER_TRAITS(TzfInt16VclFieldMapper, zftInt16, ftSmallint, 0)
};
class TzfInt32VclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<int32_t> {
 public:
  ZF_MAPPER_TRAITS(TzfInt32VclFieldMapper, zftInt32, ftInteger, 0)
};
class TzfInt64VclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<int64_t> {
 public:
  ZF_MAPPER_TRAITS(TzfInt64VclFieldMapper, zftInt64, ftLargeint, 0)
};
// BLOB fields carry only their 64-bit BLOB number in the record.
class TzfBaseBlobVclFieldMapper : public TzfInt64VclFieldMapper {};
// The value copied is the BLOB number, not the content, so the same 8-byte copy serves BLOB, memo,
// wide memo and graphic fields and they differ only in the types they report.
class TzfBlobVclFieldMapper : public TzfBaseBlobVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfBlobVclFieldMapper, zftBlob, ftBlob, 0)
};
class TzfMemoVclFieldMapper : public TzfBaseBlobVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfMemoVclFieldMapper, zftBlobMemo, ftMemo, 0)
};
class TzfWideMemoVclFieldMapper : public TzfMemoVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfWideMemoVclFieldMapper, zftBlobWideMemo, ftWideMemo, 0)
};
class TzfGraphicVclFieldMapper : public TzfBaseBlobVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfGraphicVclFieldMapper, zftBlobGraphic, ftGraphic, 0)
};

class TzfBaseFloatVclFieldMapper : public TzfStaticVclFieldMapper {};
class TzfSingleVclFieldMapper : public TzfBaseFloatVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfSingleVclFieldMapper, zftSingle, ftFloat, 0)
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) {
    // The 4 stored bytes are taken as an integer first, so the byte order is settled before the
    // bits are read as a float. Widening a single to a double is exact.
    PutNative<double>(aTo, static_cast<double>(std::bit_cast<float>(Stored<uint32_t>(aFrom))));
  }
  // A finite value that rounds to no finite single is out of range: refused with 9985 (the field
  // refuses it first), never stored as an infinity.
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) {
    const double value = Native<double>(aFrom);
    const float single = static_cast<float>(value);
    // Testing both values lets an infinity given by the caller pass and stops one made by the
    // rounding. For example 1e39 is above the largest single, about 3.4e38, so it becomes infinite
    // while the source is finite, and it is refused. A NaN is stored as a NaN.
    if (std::isinf(single) && std::isfinite(value)) throw EzfDatabaseError(zfErrOutOfRange);
    Store<uint32_t>(aTo, std::bit_cast<uint32_t>(single));
  }
};
// 8-byte reals and date-times: the bits copied (little-endian in the engine).
class TzfDoubleVclFieldMapper : public TzfBaseFloatVclFieldMapper, public TCopy<uint64_t> {
 public:
  ZF_MAPPER_TRAITS(TzfDoubleVclFieldMapper, zftDouble, ftFloat, 0)
};
class TzfExtendedVclFieldMapper : public TzfBaseFloatVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfExtendedVclFieldMapper, zftExtended, ftExtended, 0)
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) { std::memcpy(aTo, aFrom, rtl::ExtendedSize); }
  // Both directions copy the same rtl::ExtendedSize bytes with no change of byte order, so the two
  // sides share one byte layout for this type.
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) { std::memcpy(aTo, aFrom, rtl::ExtendedSize); }
};

// Currency: the 64-bit count of 1/10000 units on both sides, copied exactly. The raw value
// -9223372036854775808 lies outside the engine's money range: a write of it is refused with 9985
// and nothing is stored.
class TzfCurrencyVclFieldMapper : public TzfStaticVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfCurrencyVclFieldMapper, zftCurrency, ftCurrency, 0)
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) { PutNative<int64_t>(aTo, Stored<int64_t>(aFrom)); }
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) {
    const int64_t value = Native<int64_t>(aFrom);
    // The test stands before the store, so a refused value leaves the record's bytes as they were.
    // Its neighbour, INT64_MIN + 1, is accepted.
    if (value == INT64_MIN) throw EzfDatabaseError(zfErrOutOfRange);
    Store<int64_t>(aTo, value);
  }
};

// The engine holds the GUID as bytes and the framework as text of up to 38 characters: 32
// hexadecimal digits, 4 hyphens and 2 braces. The framework buffer must have room for 39 bytes
// with the terminator.
class TzfGuidVclFieldMapper : public TzfStaticVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfGuidVclFieldMapper, zftGuid, ftGuid, 38)
  static void MapZofrinDataToVcl(const void* aFrom, void* aTo) {
    const rtl::AnsiString text = zfGUIDToAnsiStr(rtl::GUIDFromBytes(static_cast<const uint8_t*>(aFrom)));
    // The length is capped at 38 so that the copy and its terminator stay within the 39 bytes of
    // the field.
    const size_t n = std::min<size_t>(text.Length(), 38);
    std::memcpy(aTo, text.Bytes().data(), n);
    static_cast<char*>(aTo)[n] = 0;
  }
  // A text that is no GUID raises the run time's EConvertError.
  static void MapVclDataToZofrin(const void* aFrom, void* aTo) {
    const std::string_view text = VclText(aFrom, 38);
    // Widening byte by byte needs no code page, since the text of a valid GUID is plain ASCII.
    rtl::UnicodeString wide(text.begin(), text.end());
    // StringToGUID runs before GUIDToBytes writes anything, so a text that raises leaves the
    // record unchanged.
    rtl::GUIDToBytes(rtl::StringToGUID(wide), static_cast<uint8_t*>(aTo));
  }
};

class TzfDateVclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<int32_t> {
 public:
  ZF_MAPPER_TRAITS(TzfDateVclFieldMapper, zftDate, ftDate, 0)
};
class TzfTimeVclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<int32_t> {
 public:
  ZF_MAPPER_TRAITS(TzfTimeVclFieldMapper, zftTime, ftTime, 0)
};
// The 8 bytes are moved as an integer, as for the double, so date-times and intervals keep their
// exact bits.
class TzfBaseDateTimeVclFieldMapper : public TzfStaticVclFieldMapper, public TCopy<uint64_t> {};
class TzfDateTimeVclFieldMapper : public TzfBaseDateTimeVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfDateTimeVclFieldMapper, zftDateTime, ftDateTime, 0)
};
class TzfIntervalVclFieldMapper : public TzfBaseDateTimeVclFieldMapper {
 public:
  ZF_MAPPER_TRAITS(TzfIntervalVclFieldMapper, zftInterval, ftDateTime, 0)
};

}  // namespace

// ---- instantiated mappers ------------------------------------------------------------------------

TzfBcdVclFieldMapper::TzfBcdVclFieldMapper(const TzfFieldDescriptor& aFieldDescriptor)
    : bcdfmPrecision(aFieldDescriptor.fdUnits), bcdfmDecimals(aFieldDescriptor.fdDecPl) {
  // A descriptor with no precision gets one from its decimals: 1 to 4 decimals are kept and
  // anything else becomes 4. With 2 decimals the precision is 16 + 2 = 18; with 0 or 7 decimals it
  // is 4 decimals and precision 20.
  if (bcdfmPrecision == 0) {
    if (bcdfmDecimals < 1 || bcdfmDecimals > 4) bcdfmDecimals = 4;
    bcdfmPrecision = 16 + bcdfmDecimals;
  }
  // Only the shape of 20 digits with 4 decimals can skip normalising on a write. The flag has to
  // be worked out after the defaults above, because a descriptor without precision and decimals
  // ends in exactly that shape.
  bcdfmNeedNormalize = !(bcdfmDecimals == 4 && bcdfmPrecision == 20);
}

// The record holds a 64-bit count of 1/10000 units, so a stored 12345 is read as 1.2345 before it
// becomes a BCD. The BCD is built in a local and then copied, which puts no alignment demand on
// aTo.
void TzfBcdVclFieldMapper::MapZofrinDataToVcl(const void* aFrom, void* aTo) {
  rtl::TBcd bcd;
  zfCurrToBcdChecked(32, 4, 0, bcd, rtl::Currency::FromScaled(Stored<int64_t>(aFrom)));
  std::memcpy(aTo, &bcd, sizeof(bcd));
}

// Goes from BCD to currency count in up to two steps: the value is brought to the field's
// precision and decimals when its shape needs that, then converted to the 64-bit count that is
// stored.
void TzfBcdVclFieldMapper::MapVclDataToZofrin(const void* aFrom, void* aTo) {
  rtl::TBcd source;
  std::memcpy(&source, aFrom, sizeof(source));
  // Starting from a copy of the source gives the conversion below a valid value when normalising
  // is skipped.
  rtl::TBcd value = source;
  if (bcdfmNeedNormalize)
    zfNormalizeBcdChecked(source, rtl::RangeChecked<uint16_t>(bcdfmPrecision), rtl::RangeChecked<uint16_t>(bcdfmDecimals),
                          value, zfBcdLostFraction);
  // A conversion installed in zfBcdProcs takes precedence; without one the built-in zfBcdToCurr is
  // used. Both answer false when the value cannot be converted.
  auto toCurrency = zfBcdProcs.BcdToCurr ? zfBcdProcs.BcdToCurr : &zfBcdToCurr;
  int64_t stored = 0;
  // The failure raises before Store, so the record keeps its former value.
  if (!toCurrency(value, stored)) zfRaiseBcdOverflow();
  Store<int64_t>(aTo, stored);
}

// The stored length is clamped to the size of a TBcd, so the copies in both directions can run
// past neither the local BCD nor its start, whatever the descriptor says. A negative length
// becomes 0 and copies nothing.
TzfFmtBcdVclFieldMapper::TzfFmtBcdVclFieldMapper(const TzfFieldDescriptor& aFieldDescriptor)
    : fbfmPrecision(aFieldDescriptor.fdUnits),
      fbfmDecimals(aFieldDescriptor.fdDecPl),
      fbfmLength(std::clamp<int32_t>(aFieldDescriptor.fdLength, 0, sizeof(rtl::TBcd))) {}

void TzfFmtBcdVclFieldMapper::MapZofrinDataToVcl(const void* aFrom, void* aTo) {
  // The record may hold fewer bytes than a whole TBcd. Zeroing first makes the bytes behind the
  // stored part 0 instead of leftovers of the stack, and the framework always receives the full
  // structure.
  rtl::TBcd bcd{};
  std::memcpy(&bcd, aFrom, static_cast<size_t>(fbfmLength));
  std::memcpy(aTo, &bcd, sizeof(bcd));
}

// Normalising always takes place here, unlike in the currency-based mapper. The result is cut to
// fbfmLength bytes on storing, the same number the reading side takes back.
void TzfFmtBcdVclFieldMapper::MapVclDataToZofrin(const void* aFrom, void* aTo) {
  rtl::TBcd source, value;
  std::memcpy(&source, aFrom, sizeof(source));
  zfNormalizeBcdChecked(source, rtl::RangeChecked<uint16_t>(fbfmPrecision), rtl::RangeChecked<uint16_t>(fbfmDecimals),
                        value, zfBcdLostFraction);
  // Only fbfmLength bytes are written, because the next field of the record may begin right behind
  // them.
  std::memcpy(aTo, &value, static_cast<size_t>(fbfmLength));
}

// ---- variable-size mappers -----------------------------------------------------------------------

void TzfByteArrayVclFieldMapper::MapZofrinDataToVcl(const void* aFrom, void* aTo) {
  // Raw bytes have no terminator and no length, so all units are copied, zero bytes included. With
  // no units neither pointer is touched.
  if (vsvfmUnits > 0) std::memcpy(aTo, aFrom, static_cast<size_t>(vsvfmUnits));
}

void TzfByteArrayVclFieldMapper::MapVclDataToZofrin(const void* aFrom, void* aTo) {
  if (vsvfmUnits > 0) std::memcpy(aTo, aFrom, static_cast<size_t>(vsvfmUnits));
}

void TzfBasePaddingVclFieldMapper::SetPadding(int32_t aPadding) {
  // The padding never exceeds the field's units, or the blanks would run past the framework
  // buffer. For 20 units a request of 30 becomes 20, and a negative one becomes 0, which means no
  // padding. The limit of 65535 keeps the cast to 16 bits from wrapping.
  bpvfmPadding = static_cast<uint16_t>(std::clamp<int32_t>(aPadding, 0, std::min<int32_t>(vsvfmUnits, 65535)));
}

// 8-bit text.

void TzfBaseStringVclFieldMapper::MapZofrinDataToVcl(const void* aFrom, void* aTo) {
  // StoredText and StoreText are what the short and the null-terminated layouts implement; the
  // mapping methods of this class work for both through them. The view points into the record, so
  // nothing is copied until the memcpy.
  const std::string_view text = StoredText(static_cast<const uint8_t*>(aFrom));
  char* to = static_cast<char*>(aTo);
  if (!text.empty()) std::memcpy(to, text.data(), text.size());
  to[text.size()] = 0;
}

// The text ends at its terminator or at the units, whichever comes first, so a longer framework
// text is cut rather than stored past the field.
void TzfBaseStringVclFieldMapper::MapVclDataToZofrin(const void* aFrom, void* aTo) {
  StoreText(VclText(aFrom, vsvfmUnits), static_cast<uint8_t*>(aTo));
}

// Brings the text to exactly bpvfmPadding characters: "abc" with a padding of 5 becomes "abc" and
// 2 blanks, with the terminator at index 5. A longer text is cut to the padding, so padding - n
// cannot go below zero.
void TzfBaseStringVclFieldMapper::MapZofrinDataToVclPadded(const void* aFrom, void* aTo) {
  const std::string_view text = StoredText(static_cast<const uint8_t*>(aFrom));
  const size_t padding = bpvfmPadding;
  const size_t n = std::min(text.size(), padding);
  char* to = static_cast<char*>(aTo);
  if (n > 0) std::memcpy(to, text.data(), n);
  std::memset(to + n, ' ', padding - n);
  to[padding] = 0;
}

void TzfBaseStringVclFieldMapper::MapVclDataToZofrinPadded(const void* aFrom, void* aTo) {
  // Takes off the blanks that reading added, so an unchanged value is stored as it was. Blanks the
  // user typed at the end cannot be told from these and are dropped too.
  StoreText(TrimTrailingBlanks(VclText(aFrom, vsvfmUnits)), static_cast<uint8_t*>(aTo));
}

// A field that is no TStringField leaves bsvfmField null, and so does a null field. Translating
// then answers false and the text is copied without conversion.
void TzfBaseStringVclFieldMapper::Bind(db::TField* aField) { bsvfmField = dynamic_cast<db::TStringField*>(aField); }

// Asked anew at each mapping, so a change of the field's Transliterate takes effect with the next
// value and needs no new mapper.
bool TzfBaseStringVclFieldMapper::Translating() const { return bsvfmField && bsvfmField->Transliterate(); }

void TzfBaseStringVclFieldMapper::MapZofrinDataToVclTranslate(const void* aFrom, void* aTo) {
  ToVclTranslated(aFrom, aTo, false);
}

void TzfBaseStringVclFieldMapper::MapZofrinDataToVclTranslatePadded(const void* aFrom, void* aTo) {
  ToVclTranslated(aFrom, aTo, true);
}

void TzfBaseStringVclFieldMapper::MapVclDataToZofrinTranslate(const void* aFrom, void* aTo) {
  ToZofrinTranslated(aFrom, aTo, false);
}

void TzfBaseStringVclFieldMapper::MapVclDataToZofrinTranslatePadded(const void* aFrom, void* aTo) {
  ToZofrinTranslated(aFrom, aTo, true);
}

// Stored text -> UTF-16 -> client code page, at most units bytes (the framework buffer holds
// units characters and the terminator).
void TzfBaseStringVclFieldMapper::ToVclTranslated(const void* aFrom, void* aTo, bool aPadded) {
  // Without translation this does what the plain method does, so a mapper set up with a storage
  // code page still works before Bind.
  if (!Translating()) {
    aPadded ? MapZofrinDataToVclPadded(aFrom, aTo) : MapZofrinDataToVcl(aFrom, aTo);
    return;
  }
  const std::string_view text = StoredText(static_cast<const uint8_t*>(aFrom));
  char* to = static_cast<char*>(aTo);
  size_t n = 0;
  if (!text.empty()) {
    // A result of 0 is told from a failure by the last error alone, so an older error left there
    // would be taken for one of this call.
    os::SetLastError(0);
    // The first call has no room and only measures; the second fills a string of exactly that
    // length.
    const int32_t wideLength = locale::MultiByteToWideChar(bsvfmStorageCodepage, 0, text, nullptr, 0);
    if (wideLength <= 0) {
      // No units and no error means that nothing came out of the conversion: n stays 0 and the
      // field shows an empty text.
      if (os::GetLastError() != 0) zfRaiseLastOSErrorUnknown();
    } else {
      std::u16string wide(static_cast<size_t>(wideLength), u'\0');
      if (locale::MultiByteToWideChar(bsvfmStorageCodepage, 0, text, wide.data(), wideLength) != wideLength)
        zfRaiseLastOSErrorUnknown();
      // text is not empty, so the units (and the room) are at least 1.
      const int32_t written = locale::WideCharToMultiByte(zfDefaultCodePage, 0, wide, to, vsvfmUnits);
      // The framework buffer takes at most vsvfmUnits bytes plus terminator, and the conversion is
      // given that limit. A result of 0 or less raises instead of showing a part of the text.
      if (written <= 0) zfRaiseLastOSErrorUnknown();
      n = static_cast<size_t>(written);
    }
  }
  if (aPadded) {
    const size_t padding = bpvfmPadding;
    // Here n counts bytes in the client code page, not stored ones, since the text may have
    // changed its length in the conversion. If n is above the padding, the terminator below cuts
    // the text there.
    if (n < padding) std::memset(to + n, ' ', padding - n);
    to[padding] = 0;
  } else {
    to[n] = 0;
  }
}

// Framework text -> UTF-16 -> storage code page, at most units bytes.
void TzfBaseStringVclFieldMapper::ToZofrinTranslated(const void* aFrom, void* aTo, bool aPadded) {
  if (!Translating()) {
    aPadded ? MapVclDataToZofrinPadded(aFrom, aTo) : MapVclDataToZofrin(aFrom, aTo);
    return;
  }
  uint8_t* to = static_cast<uint8_t*>(aTo);
  const std::string_view text = VclText(aFrom, vsvfmUnits);
  // An empty text is stored directly, because a conversion result of 0 is treated as a failure
  // further down.
  if (text.empty()) {
    StoreText({}, to);
    return;
  }
  rtl::UnicodeString wide;
  if (!locale::BytesToUnicode(zfDefaultCodePage, text, wide)) zfRaiseLastOSErrorUnknown();
  // The blanks are removed from the UTF-16 form, before the conversion, so they take no room in
  // the limited storage buffer.
  if (aPadded) {
    while (!wide.empty() && wide.back() == u' ') wide.pop_back();
    // The text consisted of blanks only and is stored as empty. Without this return it would reach
    // the conversion with nothing to convert and be reported as an error.
    if (wide.empty()) {
      StoreText({}, to);
      return;
    }
  }
  // Converting into a separate buffer keeps the record untouched until the whole text is known to
  // fit. The layout is applied afterwards by StoreText, which may put a length byte in front.
  std::string converted(static_cast<size_t>(vsvfmUnits), '\0');
  // Cleared so that the test for ENOBUFS below sees an error of this conversion and not an earlier
  // one.
  os::SetLastError(0);
  const int32_t written =
      wide.empty() ? 0 : locale::WideCharToMultiByte(bsvfmStorageCodepage, 0, wide, converted.data(), vsvfmUnits);
  if (written <= 0) {
    // A text that fits in the client code page can need more bytes in the storage code page. Three
    // accented letters take 3 bytes in a single-byte code page and 6 in UTF-8, so they do not fit
    // a field of 5 units. Such a text is refused with the field named, not cut.
    if (os::GetLastError() == ENOBUFS)
      throw EzfDatabaseError(TzfErrorSource(bsvfmField), u"Insufficient field size after translation into storage codepage");
    // Other failures are raised with the class and the method in the text, chosen by aPadded, so
    // that the message names the mapping that was running.
    zfRaiseLastOSError(rtl::UnicodeString(ClassNameText()) + u"." +
                           (aPadded ? u"MapVclDataToZofrinTranslatePadded" : u"MapVclDataToZofrinTranslate"),
                       0);
  }
  StoreText(std::string_view(converted.data(), static_cast<size_t>(written)), to);
}

// The first byte is the length and the text follows without terminator. The length is capped at
// the units, so a record whose length byte says 200 in a field of 20 yields 20 characters and not
// bytes of the next field.
std::string_view TzfShortStringVclFieldMapper::StoredText(const uint8_t* aFrom) const {
  const size_t n = std::min<size_t>(aFrom[0], static_cast<size_t>(vsvfmUnits));
  return std::string_view(reinterpret_cast<const char*>(aFrom + 1), n);
}

void TzfShortStringVclFieldMapper::StoreText(std::string_view aText, uint8_t* aTo) const {
  // Three limits apply: the text, the field's units, and 255, the most that one length byte can
  // state. The cast below cannot lose anything because of the last one.
  const size_t n = std::min<size_t>({aText.size(), static_cast<size_t>(vsvfmUnits), 255});
  aTo[0] = static_cast<uint8_t>(n);
  // The bytes behind the text keep their old content, so two records with equal strings need not
  // be equal byte by byte.
  if (n > 0) std::memcpy(aTo + 1, aText.data(), n);
}

// The text ends at the first zero byte, or at the units when the record holds none.
std::string_view TzfNullStringVclFieldMapper::StoredText(const uint8_t* aFrom) const {
  const char* p = reinterpret_cast<const char*>(aFrom);
  return std::string_view(p, strnlen(p, static_cast<size_t>(vsvfmUnits)));
}

void TzfNullStringVclFieldMapper::StoreText(std::string_view aText, uint8_t* aTo) const {
  const size_t n = std::min<size_t>(aText.size(), static_cast<size_t>(vsvfmUnits));
  if (n > 0) std::memcpy(aTo, aText.data(), n);
  // The terminator follows the text and can land at index vsvfmUnits, so the stored field must be
  // units + 1 bytes long. Bytes behind it are left as they were.
  aTo[n] = 0;
}

// Wide text: little-endian units in the engine, host-order units in the framework.

namespace {

// Counts UTF-16 units, not bytes or characters, up to the first zero unit or aUnits. The limit is
// tested first, so no unit behind the field is loaded.
size_t StoredWideLength(const uint8_t* aFrom, int32_t aUnits) {
  size_t n = 0;
  while (n < static_cast<size_t>(aUnits) && zfLoadLE<uint16_t>(aFrom + 2 * n) != 0) ++n;
  return n;
}

// The same count on the framework side, where the units are in host order.
size_t VclWideLength(const uint8_t* aFrom, int32_t aUnits) {
  size_t n = 0;
  while (n < static_cast<size_t>(aUnits) && Native<char16_t>(aFrom + 2 * n) != 0) ++n;
  return n;
}

// Copies unit by unit rather than with memcpy, because the byte order may differ between the
// sides. It writes no terminator; the callers add it, after the blanks if there are any.
void CopyStoredWide(const uint8_t* aFrom, size_t aCount, uint8_t* aTo) {
  for (size_t i = 0; i < aCount; ++i) PutNative<char16_t>(aTo + 2 * i, static_cast<char16_t>(zfLoadLE<uint16_t>(aFrom + 2 * i)));
}

void StoreWide(const uint8_t* aFrom, size_t aCount, uint8_t* aTo) {
  for (size_t i = 0; i < aCount; ++i) zfStoreLE<uint16_t>(aTo + 2 * i, static_cast<uint16_t>(Native<char16_t>(aFrom + 2 * i)));
  // Writes 2 bytes more than the text, so aTo needs room for aCount + 1 units.
  zfStoreLE<uint16_t>(aTo + 2 * aCount, 0);
}

}  // namespace

// No code page is involved for wide text: the units are carried over unchanged and only their byte
// order is adapted.
void TzfWideStringVclFieldMapper::MapZofrinDataToVcl(const void* aFrom, void* aTo) {
  const auto* from = static_cast<const uint8_t*>(aFrom);
  auto* to = static_cast<uint8_t*>(aTo);
  const size_t n = StoredWideLength(from, vsvfmUnits);
  CopyStoredWide(from, n, to);
  PutNative<char16_t>(to + 2 * n, 0);
}

void TzfWideStringVclFieldMapper::MapVclDataToZofrin(const void* aFrom, void* aTo) {
  const auto* from = static_cast<const uint8_t*>(aFrom);
  StoreWide(from, VclWideLength(from, vsvfmUnits), static_cast<uint8_t*>(aTo));
}

void TzfWideStringVclFieldMapper::MapZofrinDataToVclPadded(const void* aFrom, void* aTo) {
  const auto* from = static_cast<const uint8_t*>(aFrom);
  auto* to = static_cast<uint8_t*>(aTo);
  size_t n = StoredWideLength(from, vsvfmUnits);
  CopyStoredWide(from, n, to);
  // Blanks are added up to the padding: 3 units with a padding of 5 get 2 blanks and the
  // terminator at unit 5. When the text already has that many units the loop adds none, and the
  // terminator goes right behind the text.
  for (; n < bpvfmPadding; ++n) PutNative<char16_t>(to + 2 * n, u' ');
  PutNative<char16_t>(to + 2 * n, 0);
}

void TzfWideStringVclFieldMapper::MapVclDataToZofrinPadded(const void* aFrom, void* aTo) {
  const auto* from = static_cast<const uint8_t*>(aFrom);
  size_t n = VclWideLength(from, vsvfmUnits);
  while (n > 0 && Native<char16_t>(from + 2 * (n - 1)) == u' ') --n;
  // Only the units before the trailing blanks are passed on, and StoreWide sets the terminator at
  // the shortened length. The framework's buffer is not changed.
  StoreWide(from, n, static_cast<uint8_t*>(aTo));
}

// ---- class references ----------------------------------------------------------------------------

TzfFieldDescriptor* TzfVclFieldMapperClassInfo::InternalAddDescriptorForFieldDef(
    TzfFieldsDescriptor& aFieldsDescriptor, const db::TFieldDef& aFieldDef) const {
  // GetZofrinType is virtual, so this one body creates the field with the engine type of whichever
  // class it is called on. The definition's size is passed on as the units.
  return aFieldsDescriptor.AddField(aFieldDef.Name(), rtl::UnicodeString(), GetZofrinType(), aFieldDef.Size(),
                                    aFieldDef.Precision(), aFieldDef.Attributes().Contains(db::faRequired), nullptr);
}

namespace {

// Class object for a mapper whose functions are static and need nothing from the field. The types
// and the name come from the constants of M, and no mapper object is created.
template <class M>
class TStaticMapperClass final : public TzfVclFieldMapperClassInfo {
 public:
  const char16_t* ClassName() const override { return M::kName; }
  TzfFieldType GetZofrinType() const override { return M::kZofrinType; }
  TFieldType GetVclFieldType() const override { return M::kVclType; }
  void InternalMapZofrinDescriptorToVcl(const TzfFieldDescriptor&, TFieldType& aFieldType, uint16_t& aSize,
                                        db::TFieldAttributes& aAttributes) const override {
    aFieldType = M::kVclType;
    aSize = M::kVclSize;
    // Adds the attribute to what the caller has already put into the set, so that the framework
    // refuses an edit before the mapper would raise. Other classes leave the set alone.
    if constexpr (std::is_same_v<M, TzfRecRevVclFieldMapper>) aAttributes.Include(db::faReadonly);
  }
  std::unique_ptr<TzfBaseVclFieldMapper> InternalGetMapperForDescriptor(
      TzfFieldDescriptor&, TzfVclMapperMethod& aMapperZofrinToVcl, TzfVclMapperMethod& aMapperVclToZofrin) const override {
    // The static function needs no instance, so the lambda ignores its first argument and the
    // class object merely fills that place.
    aMapperZofrinToVcl = {[](const void*, const void* aFrom, void* aTo) { M::MapZofrinDataToVcl(aFrom, aTo); }, this};
    aMapperVclToZofrin = {[](const void*, const void* aFrom, void* aTo) { M::MapVclDataToZofrin(aFrom, aTo); }, this};
    // A null answer is no failure here: both methods are set and there is simply no object to
    // keep.
    return nullptr;
  }
  void InternalMapParamTypeAndSizeToZofrin(int32_t, TzfFieldType& aZofrinType, int32_t& aZofrinSize) const override {
    aZofrinType = M::kZofrinType;
    aZofrinSize = StorageLength(M::kZofrinType, 0);
  }
};

// Class object for a mapper that takes its settings from the descriptor and so needs an object for
// each field. It serves the two BCD types, and their names and types are given to the constructor
// because M has no such constants.
template <class M>
class TInstantiatedMapperClass final : public TzfVclFieldMapperClassInfo {
 public:
  TInstantiatedMapperClass(const char16_t* aName, TzfFieldType aZofrinType, TFieldType aVclType)
      : FName(aName), FZofrinType(aZofrinType), FVclType(aVclType) {}
  const char16_t* ClassName() const override { return FName; }
  TzfFieldType GetZofrinType() const override { return FZofrinType; }
  TFieldType GetVclFieldType() const override { return FVclType; }
  void InternalMapZofrinDescriptorToVcl(const TzfFieldDescriptor&, TFieldType& aFieldType, uint16_t& aSize,
                                        db::TFieldAttributes&) const override {
    aFieldType = FVclType;
    // The framework type has no size derived from the descriptor here; precision and decimals take
    // effect through the mapper object.
    aSize = 0;
  }
  std::unique_ptr<TzfBaseVclFieldMapper> InternalGetMapperForDescriptor(
      TzfFieldDescriptor& aFieldDescriptor, TzfVclMapperMethod& aMapperZofrinToVcl,
      TzfVclMapperMethod& aMapperVclToZofrin) const override {
    auto mapper = std::make_unique<M>(aFieldDescriptor);
    // The methods hold the plain address of the mapper, so whoever receives the returned object
    // has to keep it for as long as the methods are called. Moving the unique_ptr does not change
    // that address.
    aMapperZofrinToVcl = zfVclMapperMethod<&M::MapZofrinDataToVcl>(mapper.get());
    aMapperVclToZofrin = zfVclMapperMethod<&M::MapVclDataToZofrin>(mapper.get());
    return mapper;
  }
  void InternalMapParamTypeAndSizeToZofrin(int32_t, TzfFieldType& aZofrinType, int32_t& aZofrinSize) const override {
    aZofrinType = FZofrinType;
    // A parameter has no descriptor, so its storage length is that of the type with 0 units, and
    // the parameter's own size is ignored.
    aZofrinSize = StorageLength(FZofrinType, 0);
  }

 private:
  const char16_t* FName;
  TzfFieldType FZofrinType;
  TFieldType FVclType;
};

// Variable-size classes: units from the field; padding and string classes add their steps.
template <class M>
class TVariableSizeMapperClass final : public TzfVclFieldMapperClassInfo {
  // True for the classes with blank padding, wide strings among them. The branches on it under if
  // constexpr are not compiled for byte arrays, which have no SetPadding.
  static constexpr bool kPadding = std::is_base_of_v<TzfBasePaddingVclFieldMapper, M>;
  // True for the 8-bit strings only; they alone carry a storage code page and the translating
  // methods.
  static constexpr bool kString = std::is_base_of_v<TzfBaseStringVclFieldMapper, M>;

 public:
  // aUnitsOffset and aUnitsDivisor give the units of a parameter size: size / divisor - offset.
  TVariableSizeMapperClass(const char16_t* aName, TzfFieldType aZofrinType, TFieldType aVclType, int32_t aUnitsDivisor,
                           int32_t aUnitsOffset)
      : FName(aName), FZofrinType(aZofrinType), FVclType(aVclType), FDivisor(aUnitsDivisor), FOffset(aUnitsOffset) {}
  const char16_t* ClassName() const override { return FName; }
  TzfFieldType GetZofrinType() const override { return FZofrinType; }
  TFieldType GetVclFieldType() const override { return FVclType; }
  // A parameter size is in bytes and includes the terminator, or for a short string the length
  // byte. With divisor 2 and offset 1 a wide size of 42 gives 42 / 2 - 1 = 20 units; an 8-bit size
  // of 21 gives 20; a byte array of 16 stays 16.
  int32_t UnitsFromVclSize(int32_t aSize) const { return aSize / FDivisor - FOffset; }

  void InternalMapZofrinDescriptorToVcl(const TzfFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                                        uint16_t& aSize, db::TFieldAttributes& aAttributes) const override {
    aFieldType = FVclType;
    // The framework's size has 16 bits, so larger units are held at 65535 instead of wrapping to a
    // small number.
    aSize = static_cast<uint16_t>(std::clamp<int32_t>(aFieldDescriptor.fdUnits, 0, 65535));
    // In string fields fdDecPl holds the fixed width, not decimals. A value above 0 marks the
    // field as fixed, and the same value becomes the padding when the mapper is made.
    if (kPadding && aFieldDescriptor.fdDecPl > 0) aAttributes.Include(db::faFixed);
  }

  std::unique_ptr<TzfBaseVclFieldMapper> InternalGetMapperForDescriptor(
      TzfFieldDescriptor& aFieldDescriptor, TzfVclMapperMethod& aMapperZofrinToVcl,
      TzfVclMapperMethod& aMapperVclToZofrin) const override {
    auto mapper = std::make_unique<M>(aFieldDescriptor.fdUnits);
    // Starts with the plain methods; the steps below replace both together when padding or
    // translation applies. Choosing here spares the mapping of each value a test for padding.
    aMapperZofrinToVcl = zfVclMapperMethod<&M::MapZofrinDataToVcl>(mapper.get());
    aMapperVclToZofrin = zfVclMapperMethod<&M::MapVclDataToZofrin>(mapper.get());
    if constexpr (kPadding) {
      mapper->SetPadding(aFieldDescriptor.fdDecPl);
      // Read back from the mapper rather than from the descriptor, because SetPadding may have
      // reduced the value, down to 0 for a field without units.
      const bool padded = mapper->bpvfmPadding > 0;
      if (padded) {
        aMapperZofrinToVcl = zfVclMapperMethod<&M::MapZofrinDataToVclPadded>(mapper.get());
        aMapperVclToZofrin = zfVclMapperMethod<&M::MapVclDataToZofrinPadded>(mapper.get());
      }
      if constexpr (kString) {
        TzfLocaleDescriptor* locale = aFieldDescriptor.GetUsedLocaleDescriptor();
        // A field without a locale, or with a storage code page of 0, keeps the methods chosen
        // above and its bytes are copied without translation.
        const uint16_t codePage = locale ? locale->GetStorageCodepage() : 0;
        if (codePage != 0) {
          // Set before the translating methods are handed out, since they convert with this code
          // page. Whether they really translate also depends on the field given to Bind.
          mapper->bsvfmStorageCodepage = codePage;
          if (padded) {
            aMapperZofrinToVcl = zfVclMapperMethod<&M::MapZofrinDataToVclTranslatePadded>(mapper.get());
            aMapperVclToZofrin = zfVclMapperMethod<&M::MapVclDataToZofrinTranslatePadded>(mapper.get());
          } else {
            aMapperZofrinToVcl = zfVclMapperMethod<&M::MapZofrinDataToVclTranslate>(mapper.get());
            aMapperVclToZofrin = zfVclMapperMethod<&M::MapVclDataToZofrinTranslate>(mapper.get());
          }
        }
      }
    }
    return mapper;
  }

  // Padding classes make the field fixed-width (decimals = units) when the definition asks.
  TzfFieldDescriptor* InternalAddDescriptorForFieldDef(TzfFieldsDescriptor& aFieldsDescriptor,
                                                       const db::TFieldDef& aFieldDef) const override {
    TzfFieldDescriptor* field = TzfVclFieldMapperClassInfo::InternalAddDescriptorForFieldDef(aFieldsDescriptor, aFieldDef);
    if (kPadding && (aFieldDef.DataType() == db::ftFixedChar || aFieldDef.Attributes().Contains(db::faFixed))) {
      // The full width as fdDecPl is what the padding is later read from: a fixed field of 10
      // characters gets 10 and is filled to 10 on reading. UpdateSetup must follow, as the
      // descriptor was set up with the earlier value.
      field->fdDecPl = field->fdUnits;
      field->UpdateSetup();
    }
    return field;
  }

  void InternalMapParamTypeAndSizeToZofrin(int32_t aParamSize, TzfFieldType& aZofrinType,
                                           int32_t& aZofrinSize) const override {
    aZofrinType = FZofrinType;
    // The bytes of the parameter become units first, and the engine's storage length is then
    // worked out from them, so the answer can differ from aParamSize.
    aZofrinSize = StorageLength(FZofrinType, UnitsFromVclSize(aParamSize));
  }

 private:
  const char16_t* FName;
  TzfFieldType FZofrinType;
  TFieldType FVclType;
  int32_t FDivisor;
  int32_t FOffset;
};

// The 31 classes, one per engine type.
const std::vector<TzfVclFieldMapperClass>& AllClasses() {
  // These objects are made on the first call and last until the program ends, so the pointers in
  // the tables and in the mapping methods stay valid even after FinalizeConversion has emptied the
  // tables.
  static const TStaticMapperClass<TzfBooleanVclFieldMapper> kBoolean;
  static const TStaticMapperClass<TzfAnsiCharVclFieldMapper> kAnsiChar;
  static const TStaticMapperClass<TzfWideCharVclFieldMapper> kWideChar;
  static const TStaticMapperClass<TzfByte8VclFieldMapper> kByte8;
  static const TStaticMapperClass<TzfWord16VclFieldMapper> kWord16;
  static const TStaticMapperClass<TzfWord32VclFieldMapper> kWord32;
  static const TStaticMapperClass<TzfInt8VclFieldMapper> kInt8;
  static const TStaticMapperClass<TzfInt16VclFieldMapper> kInt16;
  static const TStaticMapperClass<TzfInt32VclFieldMapper> kInt32;
  static const TStaticMapperClass<TzfInt64VclFieldMapper> kInt64;
  static const TStaticMapperClass<TzfAutoIncVclFieldMapper> kAutoInc;
  static const TStaticMapperClass<TzfSingleVclFieldMapper> kSingle;
  static const TStaticMapperClass<TzfDoubleVclFieldMapper> kDouble;
  static const TStaticMapperClass<TzfExtendedVclFieldMapper> kExtended;
  static const TStaticMapperClass<TzfCurrencyVclFieldMapper> kCurrency;
  static const TStaticMapperClass<TzfDateVclFieldMapper> kDate;
  static const TStaticMapperClass<TzfTimeVclFieldMapper> kTime;
  static const TStaticMapperClass<TzfDateTimeVclFieldMapper> kDateTime;
  static const TStaticMapperClass<TzfIntervalVclFieldMapper> kInterval;
  static const TStaticMapperClass<TzfBlobVclFieldMapper> kBlob;
  static const TStaticMapperClass<TzfMemoVclFieldMapper> kMemo;
  static const TStaticMapperClass<TzfGraphicVclFieldMapper> kGraphic;
  static const TVariableSizeMapperClass<TzfByteArrayVclFieldMapper> kByteArray(u"TzfByteArrayVclFieldMapper",
                                                                               zftByteArray, db::ftBytes, 1, 0);
  static const TVariableSizeMapperClass<TzfShortStringVclFieldMapper> kShortString(u"TzfShortStringVclFieldMapper",
                                                                                   zftShortString, db::ftString, 1, 1);
  static const TVariableSizeMapperClass<TzfNullStringVclFieldMapper> kNullString(u"TzfNullStringVclFieldMapper",
                                                                                 zftNullString, db::ftString, 1, 1);
  static const TVariableSizeMapperClass<TzfWideStringVclFieldMapper> kWideString(u"TzfWideStringVclFieldMapper",
                                                                                 zftWideString, db::ftWideString, 2, 1);
  static const TStaticMapperClass<TzfRecRevVclFieldMapper> kRecRev;
  static const TStaticMapperClass<TzfGuidVclFieldMapper> kGuid;
  static const TInstantiatedMapperClass<TzfBcdVclFieldMapper> kBcd(u"TzfBcdVclFieldMapper", zftBCD, db::ftBCD);
  static const TStaticMapperClass<TzfWideMemoVclFieldMapper> kWideMemo;
  static const TInstantiatedMapperClass<TzfFmtBcdVclFieldMapper> kFmtBcd(u"TzfFmtBcdVclFieldMapper", zftFmtBCD,
                                                                         db::ftFMTBcd);
  // The order has no meaning, as InitConversion places each class by the engine type it reports. A
  // new class must be added here as well as above, or it is never found.
  static const std::vector<TzfVclFieldMapperClass> classes{
      &kBoolean, &kAnsiChar, &kWideChar, &kByte8,    &kWord16,     &kWord32,     &kInt8,       &kInt16,
      &kInt32,   &kInt64,    &kAutoInc,  &kSingle,   &kDouble,     &kExtended,   &kCurrency,   &kDate,
      &kTime,    &kDateTime, &kInterval, &kBlob,     &kMemo,       &kGraphic,    &kByteArray,  &kShortString,
      &kNullString, &kWideString, &kRecRev, &kGuid, &kBcd, &kWideMemo, &kFmtBcd};
  return classes;
}

TzfVclFieldMapperClass ByZofrinType(TzfFieldType aType) {
  // The check keeps an invalid type from indexing outside the table; the caller gets null for it,
  // as for a type without a class.
  return zfIsValidFieldType(aType) ? zfVclMapperByZofrinType[static_cast<uint8_t>(aType)] : nullptr;
}

TzfVclFieldMapperClass ByVclType(TFieldType aType) {
  // Framework types at or above FieldTypeCount have no entry in the table and answer null.
  return static_cast<int>(aType) < db::FieldTypeCount ? zfVclMapperByVclType[aType] : nullptr;
}

void InitConversion() {
  // This loop has to run first, because the second one finds its classes through the table filled
  // here. Two classes with the same engine type would not be noticed: the later one would replace
  // the earlier.
  for (TzfVclFieldMapperClass c : AllClasses()) zfVclMapperByZofrinType[static_cast<uint8_t>(c->GetZofrinType())] = c;
  // The framework types a field definition may have, each with the engine type it becomes.
  static constexpr std::pair<TFieldType, TzfFieldType> kFromVcl[] = {
      {db::ftBoolean, zftBoolean},       {db::ftByte, zftByte},           {db::ftWord, zftWord16},
      {db::ftLongWord, zftWord32},       {db::ftShortint, zftInt8},       {db::ftSmallint, zftInt16},
      {db::ftInteger, zftInt32},         {db::ftLargeint, zftInt64},      {db::ftAutoInc, zftAutoInc},
      {db::ftFloat, zftDouble},          {db::ftExtended, zftExtended},   {db::ftCurrency, zftCurrency},
      {db::ftDate, zftDate},             {db::ftTime, zftTime},           {db::ftDateTime, zftDateTime},
      {db::ftBlob, zftBlob},             {db::ftFmtMemo, zftBlob},        {db::ftParadoxOle, zftBlob},
      {db::ftDBaseOle, zftBlob},         {db::ftTypedBinary, zftBlob},    {db::ftMemo, zftBlobMemo},
      {db::ftGraphic, zftBlobGraphic},   {db::ftBytes, zftByteArray},     {db::ftString, zftNullString},
      {db::ftFixedChar, zftNullString},  {db::ftWideString, zftWideString}, {db::ftGuid, zftGuid},
      {db::ftBCD, zftBCD},               {db::ftWideMemo, zftBlobWideMemo}, {db::ftFMTBcd, zftFmtBCD},
  };
  // The way back is not always the way there. A short string is shown as ftString, but an ftString
  // definition creates a zftNullString field; in the same way zftSingle is shown as ftFloat, which
  // creates zftDouble. Types not listed above, such as ftUnknown, keep a null entry.
  for (const auto& [vcl, zofrin] : kFromVcl) zfVclMapperByVclType[vcl] = ByZofrinType(zofrin);
}

void FinalizeConversion() {
  // Only the pointers are cleared. Lookups made afterwards answer null, and the entry points then
  // behave as for an unknown type.
  zfVclMapperByZofrinType.fill(nullptr);
  zfVclMapperByVclType.fill(nullptr);
}

}  // namespace

// ---- entry points --------------------------------------------------------------------------------

void TzfBaseVclFieldMapper::MapZofrinDescriptorToVcl(const TzfFieldDescriptor& aFieldDescriptor,
                                                     TFieldType& aFieldType, uint16_t& aSize,
                                                     db::TFieldAttributes& aAttributes) {
  // All three results are reset first, so nothing of the caller's earlier values remains. A type
  // without a class ends as ftUnknown with size 0, yet with the attributes set below.
  aAttributes = {};
  aFieldType = db::ftUnknown;
  aSize = 0;
  // The attributes that hold for any type are set before the class is asked, and the class may
  // then add its own, such as faFixed or faReadonly.
  if (aFieldDescriptor.fdNoClientAccess) aAttributes.Include(db::faHiddenCol).Include(db::faReadonly);
  if (aFieldDescriptor.fdRequired) aAttributes.Include(db::faRequired);
  if (TzfVclFieldMapperClass c = ByZofrinType(aFieldDescriptor.fdType))
    c->InternalMapZofrinDescriptorToVcl(aFieldDescriptor, aFieldType, aSize, aAttributes);
}

std::unique_ptr<TzfBaseVclFieldMapper> TzfBaseVclFieldMapper::GetMapperForDescriptor(
    TzfFieldDescriptor& aFieldDescriptor, TzfVclMapperMethod& aMapperZofrinToVcl,
    TzfVclMapperMethod& aMapperVclToZofrin) {
  // Cleared first because the returned pointer alone does not tell the outcome. Null with both
  // methods set means a mapper that needs no object; null with both cleared means the field cannot
  // be mapped.
  aMapperZofrinToVcl.Clear();
  aMapperVclToZofrin.Clear();
  // A field closed to the client gets no methods at all, so its bytes cannot be read or written
  // through a mapper.
  if (aFieldDescriptor.fdNoClientAccess) return nullptr;
  TzfVclFieldMapperClass c = ByZofrinType(aFieldDescriptor.fdType);
  if (!c) return nullptr;
  return c->InternalGetMapperForDescriptor(aFieldDescriptor, aMapperZofrinToVcl, aMapperVclToZofrin);
}

TzfFieldDescriptor* TzfBaseVclFieldMapper::AddDescriptorForFieldDef(TzfFieldsDescriptor& aFieldsDescriptor,
                                                                   const db::TFieldDef& aFieldDef) {
  // The definition's framework type decides the class and with it the engine type of the new
  // field. A type without a class adds nothing to the descriptor and answers null, which the
  // caller has to check.
  TzfVclFieldMapperClass c = ByVclType(aFieldDef.DataType());
  return c ? c->InternalAddDescriptorForFieldDef(aFieldsDescriptor, aFieldDef) : nullptr;
}

TFieldType TzfBaseVclFieldMapper::MapZofrinToParamType(TzfFieldType aZofrinType) {
  TzfVclFieldMapperClass c = ByZofrinType(aZofrinType);
  // Answers ftUnknown for an engine type that is invalid or has no class.
  return c ? c->InternalMapZofrinToParamType() : db::ftUnknown;
}

void TzfBaseVclFieldMapper::MapParamTypeAndSizeToZofrin(TFieldType aParamType, int32_t aParamSize,
                                                        TzfFieldType& aZofrinType, int32_t& aZofrinSize) {
  // For a parameter type without a class the size is 0 and aZofrinType is not assigned, so the
  // caller must give it a value beforehand or go by the size.
  aZofrinSize = 0;
  if (TzfVclFieldMapperClass c = ByVclType(aParamType))
    c->InternalMapParamTypeAndSizeToZofrin(aParamSize, aZofrinType, aZofrinSize);
}

rtl::TUnitInit& zfdbConversionUnit() {
  // The static object is made once, on the first call, and ties the filling and the clearing of
  // the tables to the unit's start and end.
  static rtl::TUnitInit unit("zfdbConversion", InitConversion, FinalizeConversion);
  return unit;
}

}  // namespace zf
