/*
 * Converts between the native bytes of a dataset's records and the types a caller asks for. Reads
 * go through GetData, which answers false for NULL and, while OnValidate runs, serves the pending
 * value instead of the stored one; writes end in SetData, mostly after a range or format check.
 * The base class answers its getters from the field's Variant, and the concrete classes override
 * what their storage can give directly. BLOB fields bypass the record buffer and work through
 * streams opened on the dataset. A table at the end maps data types to the functions that create
 * their field objects.
 */
#include "platform/db/dbFields.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/db/dbConsts.h"
#include "platform/db/dbDataSet.h"
#include "platform/rtl/rtlAnsi.h"
#include "platform/rtl/rtlFormat.h"

namespace zf::db {

using rtl::AnsiString;
using rtl::Currency;
using rtl::TBcd;

namespace {

// Runs a Variant or text conversion; a value that does not convert is the field's invalid value.
template <typename F>
auto Converted(const TField& aField, F aConvert) -> decltype(aConvert()) {
  // Both handlers are empty on purpose: they fall through to the error below the try block. Other
  // exceptions pass unchanged. No return follows the error call, so it must not come back.
  try {
    return aConvert();
  } catch (const rtl::EVariantError&) {
  } catch (const rtl::EConvertError&) {
  }
  DatabaseErrorFmt(kSInvalidFieldValue, {aField.DisplayName()}, aField.DataSet());
}

// T must be at least DataSize() bytes wide, because GetData receives a bare address and cannot
// check the room.
template <typename T>
bool ReadNative(const TField& aField, T& aValue) {
  return aField.GetData(&aValue);
}

}  // namespace

// ---- TField --------------------------------------------------------------------------------------

TField::TField(TFieldType aDataType, int32_t aSize) : FDataType(aDataType), FSize(aSize) {}

bool TField::IsIndexField() const { return FDataSet && FDataSet->GetIsIndexField(*this); }

// While OnValidate runs, the handler reads the value under test here, not the one in the record. A
// null FValidateBuffer then means the new value is NULL. Passing a null aBuffer asks only whether
// there is a value.
bool TField::GetData(void* aBuffer) const {
  if (FValidating) {
    if (!FValidateBuffer) return false;
    if (aBuffer) std::memcpy(aBuffer, FValidateBuffer, static_cast<size_t>(DataSize()));
    return true;
  }
  if (!FDataSet) DatabaseErrorFmt(kSNoDataSet, {DisplayName()});
  return FDataSet->GetFieldData(const_cast<TField*>(this), aBuffer);
}

void TField::SetData(const void* aBuffer) {
  if (!FDataSet) DatabaseErrorFmt(kSNoDataSet, {DisplayName()});
  FDataSet->SetFieldData(this, aBuffer);
}

void TField::Validate(const void* aBuffer) {
  if (!OnValidate) return;
  FValidating = true;
  FValidateBuffer = aBuffer;
  // The guard clears both members even when OnValidate raises to refuse the value. Otherwise later
  // reads would go on copying from a buffer that its caller may have released.
  struct Reset {
    TField* f;
    ~Reset() { f->FValidating = false; f->FValidateBuffer = nullptr; }
  } reset{this};
  OnValidate(*this);
}

void TField::AccessError(const char16_t* aTypeName) const {
  DatabaseErrorFmt(kSFieldAccessError, {DisplayName(), aTypeName}, FDataSet);
}

void TField::InvalidValue() const { DatabaseErrorFmt(kSInvalidFieldValue, {DisplayName()}, FDataSet); }

// The base reads through the field's Variant value; NULL reads as the type's empty value.
UnicodeString TField::GetAsString() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? UnicodeString() : Converted(*this, [&] { return v.AsString(); });
}
AnsiString TField::GetAsAnsiString() const { return rtl::UnicodeToAnsi(GetAsString()); }
int32_t TField::GetAsInteger() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? 0 : Converted(*this, [&] { return v.AsInteger(); });
}
int64_t TField::GetAsLargeInt() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? 0 : Converted(*this, [&] { return v.AsInt64(); });
}
double TField::GetAsFloat() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? 0.0 : Converted(*this, [&] { return v.AsDouble(); });
}
Currency TField::GetAsCurrency() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? Currency{} : Converted(*this, [&] { return v.AsCurrency(); });
}
bool TField::GetAsBoolean() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? false : Converted(*this, [&] { return v.AsBoolean(); });
}
rtl::TDateTime TField::GetAsDateTime() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? 0.0 : Converted(*this, [&] { return v.AsDate(); });
}
TBcd TField::GetAsBCD() const {
  Variant v = GetAsVariant();
  return v.IsEmptyOrNull() ? TBcd{} : Converted(*this, [&] { return v.AsBcd(); });
}
std::vector<uint8_t> TField::GetAsBytes() const {
  Variant v = GetAsVariant();
  if (v.IsEmptyOrNull()) return {};
  // Nothing is converted to bytes: a value that is not a byte array, text included, raises the
  // access error.
  if (!v.IsByteArray()) AccessError(u"Bytes");
  return v.AsBytes();
}
// The base getters above all rest on this method, so a class that overrides neither it nor the
// getter in question ends in this error.
Variant TField::GetAsVariant() const { AccessError(u"Variant"); }

void TField::SetAsAnsiString(const AnsiString& aValue) { SetAsString(rtl::AnsiToUnicode(aValue)); }

// NULL is handled here, so the SetVarValue overrides called from this method get a real value.
void TField::SetAsVariant(const Variant& aValue) {
  if (aValue.IsEmptyOrNull())
    Clear();
  else
    SetVarValue(aValue);
}

void TField::SetVarValue(const Variant&) { AccessError(u"Variant"); }

// Equal type and equal, nonzero byte size mean that the raw bytes of one field are valid in the
// other, which is what CopyValue relies on.
bool TField::SameKind(const TField& aSource) const {
  return aSource.DataType() == DataType() && aSource.DataSize() == DataSize() && DataSize() > 0;
}

void TField::CopyValue(const TField& aSource) {
  // The bytes pass through uninterpreted, so nothing is rounded or reformatted on the way.
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()));
  if (aSource.GetData(buffer.data()))
    SetData(buffer.data());
  else
    Clear();
}

void TField::Assign(const TField* aSource) {
  if (!aSource || aSource->IsNull()) {
    Clear();
    return;
  }
  // Fields of the same kind copy raw data. Others go through a Variant and this field's
  // SetVarValue, with its conversion and checks.
  if (SameKind(*aSource))
    CopyValue(*aSource);
  else
    SetAsVariant(aSource->GetAsVariant());
}

// ---- TStringField --------------------------------------------------------------------------------

AnsiString TStringField::GetAsAnsiString() const {
  std::vector<char> buffer(static_cast<size_t>(DataSize()), 0);
  if (!GetData(buffer.data())) return AnsiString(std::string(), rtl::CP_ACP);
  // The text ends at its terminator, and never later than Size bytes.
  size_t n = ::strnlen(buffer.data(), static_cast<size_t>(Size()));
  return AnsiString(std::string(buffer.data(), n), rtl::CP_ACP);
}

UnicodeString TStringField::GetAsString() const { return rtl::AnsiToUnicode(GetAsAnsiString()); }

Variant TStringField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}

void TStringField::SetAsString(const UnicodeString& aValue) { SetAsAnsiString(rtl::UnicodeToAnsi(aValue, rtl::CP_ACP)); }

void TStringField::SetAsAnsiString(const AnsiString& aValue) {
  // Bytes already in the ANSI code page, or marked as raw, are taken as they are; text in another
  // code page goes through Unicode first.
  std::string bytes = rtl::ResolveCodePage(aValue.CodePage()) == rtl::ResolveCodePage(rtl::CP_ACP) ||
                              aValue.CodePage() == rtl::CP_RAWBYTES
                          ? aValue.Bytes()
                          : rtl::UnicodeToAnsi(rtl::AnsiToUnicode(aValue), rtl::CP_ACP).Bytes();
  std::vector<char> buffer(static_cast<size_t>(DataSize()), 0);
  // Longer text is cut without an error: with Size 5, "ABCDEFG" stores "ABCDE". The limit counts
  // bytes, not characters, and the rest of the buffer stays zero.
  std::memcpy(buffer.data(), bytes.data(), std::min(bytes.size(), static_cast<size_t>(Size())));
  SetData(buffer.data());
}

void TStringField::SetVarValue(const Variant& aValue) {
  // An 8-bit string keeps its own bytes and code page this way, instead of being turned into
  // Unicode first.
  if (aValue.VarType() == rtl::varString)
    SetAsAnsiString(aValue.RawAnsi());
  else
    SetAsString(Converted(*this, [&] { return aValue.AsString(); }));
}

bool TStringField::SameKind(const TField& aSource) const {
  // Any 8-bit text of the same size copies byte for byte (fixed or not, GUID text included).
  return dynamic_cast<const TStringField*>(&aSource) && aSource.DataSize() == DataSize();
}

// ---- TWideStringField ----------------------------------------------------------------------------

UnicodeString TWideStringField::GetAsString() const {
  // One unit more than Size leaves room for the terminator; the scan below stops at the first zero
  // unit or after Size units.
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 1, 0);
  if (!GetData(buffer.data())) return {};
  size_t n = 0;
  while (n < static_cast<size_t>(Size()) && buffer[n] != 0) ++n;
  return UnicodeString(buffer.data(), n);
}

Variant TWideStringField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}

void TWideStringField::SetAsString(const UnicodeString& aValue) {
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 1, 0);
  // Sizes are in UTF-16 units, hence the factor 2 for bytes. With Size 3, "ABCDE" stores A, B, C
  // and a zero unit, 8 bytes in all; the excess is dropped without an error.
  std::memcpy(buffer.data(), aValue.data(), std::min(aValue.size(), static_cast<size_t>(Size())) * 2);
  SetData(buffer.data());
}

void TWideStringField::SetVarValue(const Variant& aValue) {
  SetAsString(Converted(*this, [&] { return aValue.AsString(); }));
}

// ---- numbers -------------------------------------------------------------------------------------

void TNumericField::SetAsString(const UnicodeString& aValue) {
  // Blank text means NULL, not zero. Other text is wrapped in a Variant, so each numeric class
  // parses it by the rules of its own SetVarValue.
  if (rtl::Trim(aValue).empty())
    Clear();
  else
    SetVarValue(Variant(aValue));
}

namespace {
struct IntegerRange {
  int32_t Size;
  int64_t Min;
  int64_t Max;
};
// Gives both the width in the record and the limits, so storage size and range check cannot drift
// apart. Types without a case of their own, ftInteger among them, get the four-byte signed range.
IntegerRange RangeOf(TFieldType aType) {
  switch (aType) {
    case ftShortint: return {1, INT8_MIN, INT8_MAX};
    case ftByte: return {1, 0, UINT8_MAX};
    case ftSmallint: return {2, INT16_MIN, INT16_MAX};
    case ftWord: return {2, 0, UINT16_MAX};
    default: return {4, INT32_MIN, INT32_MAX};
  }
}
}  // namespace

TIntegerField::TIntegerField(TFieldType aType) : TNumericField(aType, 0) {
  IntegerRange r = RangeOf(aType);
  FMin = r.Min;
  FMax = r.Max;
}

int32_t TIntegerField::DataSize() const { return RangeOf(DataType()).Size; }

bool TIntegerField::ReadValue(int64_t& aValue) const {
  uint8_t b[4] = {};
  if (!GetData(b)) return false;
  // The width and sign of the local variable decide the result: a stored byte 0xFF reads as -1 for
  // ftShortint but as 255 for ftByte.
  switch (DataType()) {
    case ftShortint: { int8_t v; std::memcpy(&v, b, 1); aValue = v; break; }
    case ftByte: aValue = b[0]; break;
    case ftSmallint: { int16_t v; std::memcpy(&v, b, 2); aValue = v; break; }
    case ftWord: { uint16_t v; std::memcpy(&v, b, 2); aValue = v; break; }
    default: { int32_t v; std::memcpy(&v, b, 4); aValue = v; break; }
  }
  return true;
}

UnicodeString TIntegerField::GetAsString() const {
  int64_t v;
  return ReadValue(v) ? rtl::IntToStr(v) : UnicodeString();
}
int32_t TIntegerField::GetAsInteger() const {
  int64_t v;
  // The cast loses nothing, since the widest value ReadValue yields here is a signed 32-bit one.
  return ReadValue(v) ? static_cast<int32_t>(v) : 0;
}
int64_t TIntegerField::GetAsLargeInt() const {
  int64_t v;
  return ReadValue(v) ? v : 0;
}
double TIntegerField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }
Variant TIntegerField::GetAsVariant() const {
  int64_t v;
  if (!ReadValue(v)) return Variant::Null();
  // The Variant keeps the field's own width and sign rather than widening everything to one
  // integer type.
  switch (DataType()) {
    case ftShortint: return Variant(static_cast<int8_t>(v));
    case ftByte: return Variant(static_cast<uint8_t>(v));
    case ftSmallint: return Variant(static_cast<int16_t>(v));
    case ftWord: return Variant(static_cast<uint16_t>(v));
    default: return Variant(static_cast<int32_t>(v));
  }
}

void TIntegerField::SetAsLargeInt(int64_t aValue) {
  // Tested before any narrowing: 300 for an ftByte field raises an error naming 0 and 255, where a
  // bare cast would store 44.
  if (aValue < FMin || aValue > FMax)
    DatabaseErrorFmt(kSFieldRangeError, {rtl::IntToStr(aValue), DisplayName(), rtl::IntToStr(FMin), rtl::IntToStr(FMax)},
                     DataSet());
  uint8_t b[4] = {};
  int32_t v32 = static_cast<int32_t>(aValue);
  std::memcpy(b, &v32, 4);  // little-endian host: the low bytes are the narrower value
  // Writes the narrow value explicitly at the start of the buffer, which is where ReadValue picks
  // it up.
  if (DataType() == ftShortint || DataType() == ftByte) b[0] = static_cast<uint8_t>(aValue);
  if (DataType() == ftSmallint || DataType() == ftWord) {
    uint16_t v16 = static_cast<uint16_t>(aValue);
    std::memcpy(b, &v16, 2);
  }
  SetData(b);
}

void TIntegerField::SetVarValue(const Variant& aValue) {
  SetAsLargeInt(Converted(*this, [&] { return aValue.AsInt64(); }));
}

UnicodeString TLongWordField::GetAsString() const { return IsNull() ? UnicodeString() : rtl::IntToStr(GetAsLargeInt()); }
int64_t TLongWordField::GetAsLargeInt() const {
  uint32_t v = 0;
  return ReadNative(*this, v) ? v : 0;
}
int32_t TLongWordField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  // Raises rather than wraps: 3000000000 cast to 32 bits would come out as -1294967296.
  if (v > INT32_MAX) AccessError(u"Integer");
  return static_cast<int32_t>(v);
}
Variant TLongWordField::GetAsVariant() const {
  uint32_t v = 0;
  return ReadNative(*this, v) ? Variant(v) : Variant::Null();
}
void TLongWordField::SetAsLargeInt(int64_t aValue) {
  // Compared as 64-bit numbers, so -1 is refused instead of being stored as 4294967295.
  if (aValue < 0 || aValue > UINT32_MAX)
    DatabaseErrorFmt(kSFieldRangeError, {rtl::IntToStr(aValue), DisplayName(), u"0", rtl::IntToStr(UINT32_MAX)}, DataSet());
  uint32_t v = static_cast<uint32_t>(aValue);
  SetData(&v);
}
void TLongWordField::SetVarValue(const Variant& aValue) {
  SetAsLargeInt(Converted(*this, [&] { return aValue.AsInt64(); }));
}

UnicodeString TLargeintField::GetAsString() const { return IsNull() ? UnicodeString() : rtl::IntToStr(GetAsLargeInt()); }
int64_t TLargeintField::GetAsLargeInt() const {
  int64_t v = 0;
  return ReadNative(*this, v) ? v : 0;
}
int32_t TLargeintField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  // Unlike the unsigned field, this one can miss the 32-bit range at either end, so both are
  // tested.
  if (v < INT32_MIN || v > INT32_MAX) AccessError(u"Integer");
  return static_cast<int32_t>(v);
}
Variant TLargeintField::GetAsVariant() const {
  int64_t v = 0;
  return ReadNative(*this, v) ? Variant(v) : Variant::Null();
}
// Needs no range check, as the record holds the full 64 bits.
void TLargeintField::SetAsLargeInt(int64_t aValue) { SetData(&aValue); }
void TLargeintField::SetVarValue(const Variant& aValue) {
  SetAsLargeInt(Converted(*this, [&] { return aValue.AsInt64(); }));
}

namespace {
// The text of a real: 15 digits, or 17 where those would round past the largest double (a text
// the field shows is one it takes back).
UnicodeString ShownReal(double aValue) {
  UnicodeString text = rtl::FloatToStr(aValue);
  double back;
  // The largest double, 1.7976931348623157E308, shows with 15 digits as 1.79769313486232E308,
  // which is too large to read back; 17 digits avoid that. The parsed number itself is not used,
  // just whether parsing succeeds.
  if (std::isfinite(aValue) && !rtl::TryStrToFloat(text, back)) text = rtl::FloatToStrF(aValue, rtl::TFloatFormat::ffGeneral, 17, 0);
  return text;
}
}  // namespace

UnicodeString TFloatField::GetAsString() const { return IsNull() ? UnicodeString() : ShownReal(GetAsFloat()); }
double TFloatField::GetAsFloat() const {
  double v = 0;
  return ReadNative(*this, v) ? v : 0.0;
}
Currency TFloatField::GetAsCurrency() const {
  Currency c;
  // NULL arrives here as 0.0 and gives a zero amount; a real beyond Currency's range raises the
  // access error.
  if (!rtl::TryFloatToCurrency(GetAsFloat(), c)) AccessError(u"Currency");
  return c;
}
Variant TFloatField::GetAsVariant() const {
  double v = 0;
  return ReadNative(*this, v) ? Variant(v) : Variant::Null();
}
void TFloatField::FloatRangeError(const UnicodeString& aValue) const {
  const double largest = FSingleRange ? static_cast<double>(FLT_MAX) : DBL_MAX;
  DatabaseErrorFmt(kSFieldRangeError, {aValue, DisplayName(), ShownReal(-largest), ShownReal(largest)}, DataSet());
}
void TFloatField::SetAsFloat(double aValue) {
  // A finite value that turns infinite as a single is too large, such as 1E39 against a limit of
  // about 3.4E38. A value that is already infinite or NaN passes.
  if (FSingleRange && std::isfinite(aValue) && std::isinf(static_cast<float>(aValue))) FloatRangeError(ShownReal(aValue));
  SetData(&aValue);
}
void TFloatField::SetAsExtended(long double aValue) {
  // A single field rounds the value once, to a single, as the engine does: a rounding to a double
  // first could move it onto a tie between two singles (past the largest, or to the other one).
  const double value = FSingleRange ? static_cast<double>(static_cast<float>(aValue)) : static_cast<double>(aValue);
  // Has to be caught here: SetAsFloat would take the infinity left by the narrowing for one the
  // caller meant.
  if (std::isfinite(aValue) && std::isinf(value)) FloatRangeError(rtl::FloatToStr(aValue));
  SetAsFloat(value);
}
void TFloatField::SetVarValue(const Variant& aValue) {
  if (aValue.IsStr()) {
    const UnicodeString text = aValue.AsString();
    // Text is parsed at the widest precision, so that SetAsExtended does the one rounding to the
    // field's own precision.
    long double x;
    if (rtl::TryStrToFloat(text, x)) {
      SetAsExtended(x);
      return;
    }
    rtl::TDecimalText d;
    // Text that is a well-formed decimal number but failed the parse above is reported as out of
    // range. Text that is no number goes on to the conversion below and becomes an invalid value.
    if (rtl::ParseDecimalText(text, rtl::DefaultFormatSettings().DecimalSeparator, d)) FloatRangeError(rtl::Trim(text));
  }
  SetAsFloat(Converted(*this, [&] { return aValue.AsDouble(); }));
}

UnicodeString TCurrencyField::GetAsString() const {
  // The record holds Currency's scaled 64-bit integer, so text is made from it without a
  // floating-point step.
  int64_t v = 0;
  return ReadNative(*this, v) ? rtl::CurrToStr(Currency::FromScaled(v)) : UnicodeString();
}
double TCurrencyField::GetAsFloat() const { return static_cast<double>(GetAsExtended()); }
long double TCurrencyField::GetAsExtended() const { return rtl::CurrencyToFloat(GetAsCurrency()); }
Currency TCurrencyField::GetAsCurrency() const {
  int64_t v = 0;
  return ReadNative(*this, v) ? Currency::FromScaled(v) : Currency{};
}
Variant TCurrencyField::GetAsVariant() const {
  int64_t v = 0;
  return ReadNative(*this, v) ? Variant(Currency::FromScaled(v)) : Variant::Null();
}

void TCurrencyField::RangeError(const UnicodeString& aValue) const {
  DatabaseErrorFmt(kSFieldRangeError,
                   {aValue, DisplayName(), rtl::CurrToStr(Currency::FromScaled(-MaxRaw)),
                    rtl::CurrToStr(Currency::FromScaled(MaxRaw))},
                   DataSet());
}

void TCurrencyField::SetAsCurrency(Currency aValue) {
  // Amounts below -MaxRaw, the lower limit that RangeError quotes, are refused before anything is
  // written.
  if (aValue.Value < -MaxRaw) RangeError(rtl::CurrToStr(aValue));
  SetData(&aValue.Value);
}

void TCurrencyField::SetAsExtended(long double aValue) {
  Currency c;
  if (!rtl::TryFloatToCurrency(aValue, c)) {
    // The conversion also fails for NaN, which lies in no range at all, so it is reported as an
    // invalid value and not as too large.
    if (std::isnan(aValue)) InvalidValue();
    RangeError(rtl::FloatToStr(aValue));
  }
  SetAsCurrency(c);
}

// Text is read exactly (TryStrToCurr), never through a float; an amount beyond the range is
// refused as such, text that is no number as an invalid value.
void TCurrencyField::SetVarValue(const Variant& aValue) {
  Currency c;
  try {
    c = aValue.AsCurrency();
  } catch (const rtl::EVariantOverflowError&) {
    if (aValue.IsFloat() && std::isnan(aValue.AsDouble())) InvalidValue();  // no amount at all
    RangeError(rtl::VarToStr(aValue));
  } catch (const rtl::EVariantError&) {
    InvalidValue();
  } catch (const rtl::EConvertError&) {
    InvalidValue();
  }
  SetAsCurrency(c);
}

UnicodeString TExtendedField::GetAsString() const { return IsNull() ? UnicodeString() : rtl::FloatToStr(GetAsExtended()); }
long double TExtendedField::GetAsExtended() const {
  uint8_t b[rtl::ExtendedSize] = {};
  return GetData(b) ? rtl::ExtendedFromBytes(b) : 0.0L;
}
Variant TExtendedField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  // The Variant carries a double, so digits beyond a double's precision are lost on this path;
  // GetAsExtended and GetAsString work from the full value.
  return Variant(static_cast<double>(GetAsExtended()));
}
void TExtendedField::SetAsExtended(long double aValue) {
  uint8_t b[rtl::ExtendedSize];
  rtl::ExtendedToBytes(aValue, b);
  SetData(b);
}
void TExtendedField::SetVarValue(const Variant& aValue) {
  SetAsExtended(Converted(*this, [&] { return aValue.AsExtended(); }));
}

UnicodeString TBCDField::GetAsString() const { return IsNull() ? UnicodeString() : rtl::CurrToStr(GetAsCurrency()); }
double TBCDField::GetAsFloat() const { return static_cast<double>(rtl::CurrencyToFloat(GetAsCurrency())); }
TBcd TBCDField::GetAsBCD() const {
  TBcd b;
  return GetData(&b) ? b : TBcd{};
}
Currency TBCDField::GetAsCurrency() const {
  TBcd b;
  if (!GetData(&b)) return Currency{};
  Currency c;
  // The record holds a TBcd, but amounts are handed out as Currency; a stored value that does not
  // fit raises instead of being cut.
  if (!rtl::TryBcdToCurrency(b, c)) AccessError(u"Currency");
  return c;
}
Variant TBCDField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  // Hands out Currency, whereas TFMTBCDField below keeps the full TBcd in its Variant.
  return Variant(GetAsCurrency());
}
void TBCDField::SetAsCurrency(Currency aValue) {
  TBcd b = rtl::CurrencyToBcd(aValue);
  SetData(&b);
}
void TBCDField::SetAsBCD(const TBcd& aValue) {
  Currency c;
  // The value goes through Currency even though the record stores BCD, so what Currency cannot
  // take is refused as invalid.
  if (!rtl::TryBcdToCurrency(aValue, c)) InvalidValue();
  SetAsCurrency(c);
}
void TBCDField::SetVarValue(const Variant& aValue) {
  SetAsCurrency(Converted(*this, [&] { return aValue.AsCurrency(); }));
}

UnicodeString TFMTBCDField::GetAsString() const { return IsNull() ? UnicodeString() : rtl::BcdToStr(GetAsBCD()); }
double TFMTBCDField::GetAsFloat() const { return static_cast<double>(rtl::BcdToFloat(GetAsBCD())); }
TBcd TFMTBCDField::GetAsBCD() const {
  TBcd b;
  return GetData(&b) ? b : TBcd{};
}
Currency TFMTBCDField::GetAsCurrency() const {
  Currency c;
  if (!rtl::TryBcdToCurrency(GetAsBCD(), c)) AccessError(u"Currency");
  return c;
}
Variant TFMTBCDField::GetAsVariant() const {
  TBcd b;
  return GetData(&b) ? Variant(b) : Variant::Null();
}
void TFMTBCDField::SetAsBCD(const TBcd& aValue) {
  // Checked before the write, since a TBcd can be filled with digits or a precision that make no
  // number.
  if (!rtl::BcdIsValid(aValue)) InvalidValue();
  SetData(&aValue);
}
void TFMTBCDField::SetAsString(const UnicodeString& aValue) {
  if (rtl::Trim(aValue).empty()) {
    Clear();
    return;
  }
  TBcd b;
  // Parsed straight into BCD, using the decimal separator of the default format settings, so no
  // digits are lost in a float on the way.
  if (!rtl::TryStrToBcd(aValue, b, rtl::DefaultFormatSettings().DecimalSeparator)) InvalidValue();
  SetAsBCD(b);
}
void TFMTBCDField::SetVarValue(const Variant& aValue) {
  SetAsBCD(Converted(*this, [&] { return aValue.AsBcd(); }));
}

// ---- TBooleanField -------------------------------------------------------------------------------

bool TBooleanField::GetAsBoolean() const {
  uint16_t v = 0;
  // Any nonzero stored word counts as True, and NULL reads as False; callers that must tell NULL
  // from False need IsNull or the Variant.
  return ReadNative(*this, v) && v != 0;
}
UnicodeString TBooleanField::GetAsString() const {
  if (IsNull()) return {};
  return GetAsBoolean() ? u"True" : u"False";
}
Variant TBooleanField::GetAsVariant() const {
  uint16_t v = 0;
  return ReadNative(*this, v) ? Variant(v != 0) : Variant::Null();
}
void TBooleanField::SetAsBoolean(bool aValue) {
  // True is written with all 16 bits set, though reading accepts other nonzero values too.
  uint16_t v = aValue ? 0xFFFF : 0;
  SetData(&v);
}
void TBooleanField::SetAsString(const UnicodeString& aValue) {
  if (rtl::Trim(aValue).empty()) {
    Clear();
    return;
  }
  bool b;
  // Blank text has already become NULL above; other text that is not a recognised truth value is
  // an error, not False.
  if (!rtl::TryStrToBool(rtl::Trim(aValue), b)) InvalidValue();
  SetAsBoolean(b);
}
void TBooleanField::SetVarValue(const Variant& aValue) {
  SetAsBoolean(Converted(*this, [&] { return aValue.AsBoolean(); }));
}

// ---- TDateTimeField ------------------------------------------------------------------------------

rtl::TDateTime TDateTimeField::GetAsDateTime() const {
  // The storage differs by type: ftDateTime is a double counting milliseconds, ftDate a 32-bit day
  // number, and ftTime a 32-bit count of milliseconds since midnight. SetAsDateTime writes the
  // same three forms, so the two must change together.
  if (DataType() == ftDateTime) {
    double ms = 0;
    if (!GetData(&ms)) return 0.0;
    // A stored value beyond any time stamp is no date: refused, never cast out of range.
    if (!std::isfinite(ms) || std::fabs(ms) > 9.0e17) throw rtl::EConvertError(u"Invalid date/time value");
    return rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(static_cast<int64_t>(std::nearbyint(ms))));
  }
  int32_t v = 0;
  if (!GetData(&v)) return 0.0;
  rtl::TTimeStamp ts;
  if (DataType() == ftDate) {
    ts.Date = v;
  } else {
    // A time has no day of its own, so it gets the day that TDateTime counts as 0. Noon, stored as
    // 43200000, then reads as 0.5.
    ts.Date = rtl::DateDelta;
    ts.Time = v;
  }
  return rtl::TimeStampToDateTime(ts);
}

UnicodeString TDateTimeField::GetAsString() const {
  if (IsNull()) return {};
  rtl::TDateTime d = GetAsDateTime();
  switch (DataType()) {
    case ftDate: return rtl::DateToStr(d);
    case ftTime: return rtl::TimeToStr(d);
    default: return rtl::DateTimeToStr(d);
  }
}

Variant TDateTimeField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromDate(GetAsDateTime());
}

bool TryStrToDateTimeAsFilter(const UnicodeString& aText, rtl::TDateTime& aValue, bool aTimeOnly) {
  // The ISO form is tried first and the user's regional format second. The "/" in the pattern
  // stands for the date separator, so the pattern reads as yyyy-mm-dd.
  static const rtl::TFormatSettings iso = [] {
    rtl::TFormatSettings s;
    s.DateSeparator = u'-';
    s.ShortDateFormat = u"yyyy/mm/dd";
    s.TimeSeparator = u':';
    return s;
  }();
  if (aTimeOnly) return rtl::TryStrToTime(aText, aValue, iso) || rtl::TryStrToTime(aText, aValue);
  return rtl::TryStrToDateTime(aText, aValue, iso) || rtl::TryStrToDateTime(aText, aValue);
}

void TDateTimeField::SetAsDateTime(rtl::TDateTime aValue) {
  constexpr int32_t kLastDay = 3652059;  // 9999-12-31
  if (std::isnan(aValue)) InvalidValue();  // no date or time at all
  rtl::TTimeStamp ts;
  const bool stamp = rtl::TryDateTimeToTimeStamp(aValue, ts);
  if (DataType() == ftTime) {
    // A time keeps the time of day of any value that has one: the values a time stamp holds.
    constexpr double kStampDays = 2.0e9;
    // Only the time of day is kept, so the date part may lie outside the years 1 to 9999 that the
    // other two types demand.
    if (!stamp)
      DatabaseErrorFmt(kSFieldRangeError,
                       {rtl::FloatToStr(aValue), DisplayName(), rtl::FloatToStr(-kStampDays), rtl::FloatToStr(kStampDays)},
                       DataSet());
  } else if (!stamp || ts.Date < 1 || ts.Date > kLastDay) {
    // The same limits as day numbers 1 and 3652059, counted from TDateTime's day 0, which is day
    // 693594: 1 - 693594 = -693593 and 3652059 - 693594 = 2958465.
    const double first = -693593.0, last = 2958465.0;  // 0001-01-01, 9999-12-31
    DatabaseErrorFmt(kSFieldRangeError, {rtl::FloatToStr(aValue), DisplayName(), rtl::DateToStr(first), rtl::DateToStr(last)},
                     DataSet());
  }
  if (DataType() == ftDateTime) {
    double ms = static_cast<double>(rtl::TimeStampToMSecs(ts));
    SetData(&ms);
  } else {
    int32_t v = DataType() == ftDate ? ts.Date : ts.Time;
    SetData(&v);
  }
}

void TDateTimeField::SetAsString(const UnicodeString& aValue) {
  if (rtl::Trim(aValue).empty()) {
    Clear();
    return;
  }
  rtl::TDateTime d;
  if (!TryStrToDateTimeAsFilter(aValue, d, DataType() == ftTime)) InvalidValue();
  // Drops a time of day given with the date. Truncating toward zero also suits days before
  // 1899-12-30: -1.25 is 06:00 on day -1, and rounding down would give day -2.
  if (DataType() == ftDate) d = std::trunc(d);
  SetAsDateTime(d);
}

void TDateTimeField::SetVarValue(const Variant& aValue) {
  // Text takes the SetAsString route so that blank text clears the field and ISO dates are
  // understood.
  if (aValue.IsStr())
    SetAsString(aValue.AsString());
  else
    SetAsDateTime(Converted(*this, [&] { return aValue.AsDate(); }));
}

// ---- TBytesField ---------------------------------------------------------------------------------

std::vector<uint8_t> TBytesField::GetAsBytes() const {
  std::vector<uint8_t> b(static_cast<size_t>(DataSize()));
  if (!GetData(b.data())) return {};
  return b;
}
Variant TBytesField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromBytes(GetAsBytes());
}
UnicodeString TBytesField::GetAsString() const {
  std::vector<uint8_t> b = GetAsBytes();
  return rtl::AnsiToUnicode(AnsiString(std::string(b.begin(), b.end()), rtl::CP_ACP));
}
void TBytesField::SetAsBytes(const std::vector<uint8_t>& aValue) {
  // Longer data is refused rather than cut, unlike text. Shorter data is padded with zeros to
  // DataSize(), so its original length cannot be read back.
  if (aValue.size() > static_cast<size_t>(Size())) InvalidValue();
  std::vector<uint8_t> b(static_cast<size_t>(DataSize()), 0);
  std::copy(aValue.begin(), aValue.end(), b.begin());
  SetData(b.data());
}
void TBytesField::SetVarValue(const Variant& aValue) {
  if (!aValue.IsByteArray()) AccessError(u"Bytes");
  SetAsBytes(aValue.AsBytes());
}

// ---- BLOB fields ---------------------------------------------------------------------------------

namespace {
std::unique_ptr<rtl::TStream> BlobStream(const TField& aField, TBlobStreamMode aMode) {
  // Streams come from the dataset, so a field without one fails here, before any caller uses the
  // pointer.
  if (!aField.DataSet()) DatabaseErrorFmt(kSNoDataSet, {aField.DisplayName()});
  return aField.DataSet()->CreateBlobStream(const_cast<TField*>(&aField), aMode);
}
}  // namespace

void TBlobField::FreeBuffers() {
  // CloseBlob is called just for a modified field; the flag is cleared even if the field has no
  // dataset any more.
  if (!FModified) return;
  if (TDataSet* ds = DataSet()) ds->CloseBlob(this);
  FModified = false;
}

int64_t TBlobField::BlobSize() const { return BlobStream(*this, bmRead)->GetSize(); }

void TBlobField::LoadFromStream(rtl::TStream& aStream) {
  // Loads from the stream's current position, not its start: a 100-byte stream at position 30
  // supplies 70 bytes.
  int64_t n = aStream.GetSize() - aStream.GetPosition();
  auto s = BlobStream(*this, bmWrite);
  // The guard matters because a count of 0 asks CopyFrom for the whole stream, as SaveToStream
  // does on purpose.
  if (n > 0) s->CopyFrom(aStream, n);
}

void TBlobField::SaveToStream(rtl::TStream& aStream) const {
  auto s = BlobStream(*this, bmRead);
  if (s->GetSize() > 0) aStream.CopyFrom(*s, 0);
}

std::vector<uint8_t> TBlobField::GetAsBytes() const {
  auto s = BlobStream(*this, bmRead);
  int64_t size = s->GetSize();
  // Checked before allocating, so a negative size or one above 2147483647 never reaches the
  // vector.
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) InvalidValue();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  s->SetPosition(0);
  s->ReadBuffer(bytes.data(), size);  // fewer bytes than promised raise EReadError
  return bytes;
}

AnsiString TBlobField::GetAsAnsiString() const {
  std::vector<uint8_t> b = GetAsBytes();
  return AnsiString(std::string(b.begin(), b.end()), rtl::CP_ACP);
}

UnicodeString TBlobField::GetAsString() const { return rtl::AnsiToUnicode(GetAsAnsiString()); }

Variant TBlobField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromBytes(GetAsBytes());
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& aValue) {
  auto s = BlobStream(*this, bmWrite);
  s->WriteBuffer(aValue.data(), static_cast<int64_t>(aValue.size()));
}

void TBlobField::SetAsAnsiString(const AnsiString& aValue) {
  // The BLOB stores no code page and GetAsAnsiString labels its bytes CP_ACP, so text in another
  // code page must be converted before it is written.
  AnsiString text = rtl::ResolveCodePage(aValue.CodePage()) == rtl::ResolveCodePage(rtl::CP_ACP)
                        ? aValue
                        : rtl::UnicodeToAnsi(rtl::AnsiToUnicode(aValue), rtl::CP_ACP);
  SetAsBytes(std::vector<uint8_t>(text.Bytes().begin(), text.Bytes().end()));
}

void TBlobField::SetAsString(const UnicodeString& aValue) { SetAsAnsiString(rtl::UnicodeToAnsi(aValue, rtl::CP_ACP)); }

void TBlobField::SetVarValue(const Variant& aValue) {
  // Byte arrays and 8-bit strings are handed on without a detour through Unicode, which could
  // alter their bytes.
  if (aValue.IsByteArray())
    SetAsBytes(aValue.AsBytes());
  else if (aValue.VarType() == rtl::varString)
    SetAsAnsiString(aValue.RawAnsi());
  else
    SetAsString(Converted(*this, [&] { return aValue.AsString(); }));
}

bool TBlobField::SameKind(const TField& aSource) const {
  // Sizes are not compared as in the base, because a BLOB's length varies from record to record.
  return aSource.IsBlob() && aSource.DataType() == DataType();
}

void TBlobField::CopyValue(const TField& aSource) {
  // The source is opened first, so if that fails the target has not yet been opened for writing.
  auto from = BlobStream(aSource, bmRead);
  auto to = BlobStream(*this, bmWrite);
  if (from->GetSize() > 0) to->CopyFrom(*from, 0);  // a short source raises EReadError
}

Variant TMemoField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  // Overrides the byte array that the BLOB base returns, so a memo shows up as text in a Variant.
  return Variant(GetAsString());
}

void TMemoField::SetVarValue(const Variant& aValue) {
  if (aValue.VarType() == rtl::varString)
    SetAsAnsiString(aValue.RawAnsi());
  else
    SetAsString(Converted(*this, [&] { return aValue.AsString(); }));
}

UnicodeString TWideMemoField::GetAsString() const {
  std::vector<uint8_t> b = GetAsBytes();
  // Two bytes make one UTF-16 unit, low byte first; an odd byte at the end is dropped, so 5 bytes
  // give 2 units.
  UnicodeString text(b.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return text;
}

AnsiString TWideMemoField::GetAsAnsiString() const { return rtl::UnicodeToAnsi(GetAsString(), rtl::CP_ACP); }

Variant TWideMemoField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}

void TWideMemoField::SetAsString(const UnicodeString& aValue) {
  std::vector<uint8_t> b(aValue.size() * 2);
  for (size_t i = 0; i < aValue.size(); ++i) {
    // Low byte first whatever the host's byte order, matching GetAsString: U+20AC is stored as AC
    // 20.
    b[2 * i] = static_cast<uint8_t>(aValue[i] & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>(aValue[i] >> 8);
  }
  SetAsBytes(b);
}

// Goes through Unicode, because the BLOB base would store the 8-bit bytes and GetAsString would
// then read them in pairs.
void TWideMemoField::SetAsAnsiString(const AnsiString& aValue) { SetAsString(rtl::AnsiToUnicode(aValue)); }

void TWideMemoField::SetVarValue(const Variant& aValue) {
  SetAsString(Converted(*this, [&] { return aValue.AsString(); }));
}

// ---- field classes by type -----------------------------------------------------------------------

namespace {
// Each instantiation is a plain function whose address serves as the factory, so T must be
// constructible without arguments.
template <typename T>
std::unique_ptr<TField> Make() {
  return std::make_unique<T>();
}
// Needs its own function because the type is passed to the constructor, which Make cannot do.
std::unique_ptr<TField> MakeFixedChar() { return std::make_unique<TStringField>(ftFixedChar); }
}  // namespace

TFieldFactory DefaultFieldClass(TFieldType aType) {
  switch (aType) {
    case ftString: return &Make<TStringField>;
    case ftFixedChar: return &MakeFixedChar;
    case ftWideString: return &Make<TWideStringField>;
    case ftGuid: return &Make<TGuidField>;
    case ftBoolean: return &Make<TBooleanField>;
    case ftShortint: return &Make<TShortintField>;
    case ftByte: return &Make<TByteField>;
    case ftSmallint: return &Make<TSmallintField>;
    case ftWord: return &Make<TWordField>;
    case ftInteger: return &Make<TIntegerField>;
    case ftAutoInc: return &Make<TAutoIncField>;
    case ftLongWord: return &Make<TLongWordField>;
    case ftLargeint: return &Make<TLargeintField>;
    case ftFloat: return &Make<TFloatField>;
    case ftCurrency: return &Make<TCurrencyField>;
    case ftExtended: return &Make<TExtendedField>;
    case ftBCD: return &Make<TBCDField>;
    case ftFMTBcd: return &Make<TFMTBCDField>;
    case ftDate: return &Make<TDateField>;
    case ftTime: return &Make<TTimeField>;
    case ftDateTime: return &Make<TDateTimeField>;
    case ftBytes: return &Make<TBytesField>;
    case ftBlob: return &Make<TBlobField>;
    case ftMemo: return &Make<TMemoField>;
    case ftWideMemo: return &Make<TWideMemoField>;
    case ftGraphic: return &Make<TGraphicField>;
    case ftVariant: return &Make<TVariantField>;
    // A type without a field class yields a null factory, so callers must test the result before
    // calling it.
    default: return nullptr;
  }
}

}  // namespace zf::db
