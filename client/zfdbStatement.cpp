/*
 * Runs SQL text or a stored procedure through the engine's statement interface and hands any
 * result cursor to the dataset base. A subclass supplies text and kind; Prepare keeps an engine
 * statement for repeated runs, and without one OpenAbstractCursor does the whole run in one
 * StatementExecDirect call. Either way the parameters travel as a TzfSqlParamList, the engine
 * answers through memory streams, and output values go back into the parameters after the run. The
 * open path and Execute share OpenAbstractCursor. A non-zero engine code becomes an exception,
 * with the text from the matching stream when there is one.
 */
#include "client/zfdbStatement.h"

#include <algorithm>
#include <cstring>

#include "client/zfdbConversion.h"
#include "client/zfdbCursor.h"
#include "dictionary/zfsdNativeVariantConverter.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "platform/db/dbConsts.h"
#include "platform/rtl/rtlAnsi.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "platform/rtl/rtlVariant.h"

namespace zf {

namespace {

constexpr const char16_t* kSNoSQLStatement = u"No SQL statement specified";
// In this format and the three below, RaiseStatementError fills the first %s with a line break and
// the second with the engine's text.
constexpr const char16_t* kSPrepareFailed = u"Query preparation failed: %s%s";
constexpr const char16_t* kSSetParamsFailed = u"Query set parameters failed: %s%s";
constexpr const char16_t* kSExecFailed = u"Query execution failed: %s%s";
constexpr const char16_t* kSGetParamsFailed = u"Query get parameters failed: %s%s";
constexpr const char16_t* kSCircularDataLink = u"Circular data link with data source [%s]";
constexpr const char16_t* kSInvalidParamValue = u"Invalid value for param '%s'";
// Used for values sent to the engine and for values read back, so both directions must keep the
// same code page or text would change on the way.
constexpr uint16_t kParamCodePage = rtl::CP_UTF8;

// The engine's parameter direction; the overload below answers the same for the platform's. The
// two enumerations are cast into each other by number elsewhere in this code, so their values must
// stay in step.
bool IsOutput(TzfParamType aType) {
  return aType == zfptOutput || aType == zfptInputOutput || aType == zfptResult;
}

bool IsOutput(db::TParamType aType) {
  return aType == db::ptOutput || aType == db::ptInputOutput || aType == db::ptResult;
}

// A stream a statement wrote that does not hold aCount more bytes is damaged.
void CheckHolds(rtl::TStream& aStream, int64_t aCount) {
  // The count is compared with the bytes left rather than added to the position, so a huge count
  // cannot overflow. A length read as -1 (four bytes of FF) is refused here too, before it could
  // be turned into a size.
  if (aCount < 0 || aStream.GetSize() - aStream.GetPosition() < aCount)
    throw EzfBaseException(zfErrIncompatibleStream);
}

// Reads exactly aCount bytes of a stream a statement wrote.
void ReadExact(rtl::TStream& aStream, void* aBuffer, int64_t aCount) {
  CheckHolds(aStream, aCount);
  if (aCount > 0 && aStream.Read(aBuffer, static_cast<int32_t>(aCount)) != aCount)
    throw EzfBaseException(zfErrIncompatibleStream);
}

int32_t ReadInt32(rtl::TStream& aStream) {
  uint8_t b[4];
  ReadExact(aStream, b, 4);
  // Lowest byte first: the bytes 01 02 00 00 give 1 + 2 * 256 = 513. The bytes are widened to
  // unsigned before shifting, so a top byte of 80 or more does not shift into the sign bit of an
  // int.
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// A length-prefixed 8-bit text (system ANSI code page); the length is checked against what the
// stream holds before the text is allocated.
UnicodeString ReadText(rtl::TStream& aStream) {
  const int32_t length = ReadInt32(aStream);
  CheckHolds(aStream, length);
  std::string bytes(static_cast<size_t>(length), '\0');
  ReadExact(aStream, bytes.data(), length);
  return rtl::AnsiToUnicode(rtl::AnsiString(std::move(bytes)));
}

// The platform type of a value assigned to a parameter of unknown type.
db::TFieldType FieldTypeOfVariant(const rtl::Variant& aValue) {
  // Unsigned 32-bit values go to ftLargeint because 4294967295 does not fit a signed Integer.
  // ftUnknown means no type was found; ParamsToParamList then refuses the value.
  switch (aValue.VarType()) {
    case rtl::varBoolean: return db::ftBoolean;
    case rtl::varShortInt: case rtl::varSmallint: case rtl::varByte: case rtl::varWord: case rtl::varInteger:
      return db::ftInteger;
    case rtl::varLongWord: case rtl::varInt64: case rtl::varUInt64: return db::ftLargeint;
    case rtl::varSingle: case rtl::varDouble: return db::ftFloat;
    case rtl::varCurrency: return db::ftCurrency;
    case rtl::varDate: return db::ftDateTime;
    case rtl::varOleStr: case rtl::varUString: return db::ftWideString;
    case rtl::varString: return db::ftString;
    case rtl::varByteArray: return db::ftBlob;
    default: return db::ftUnknown;
  }
}

// A comma text into its items: items are separated by commas, and an item in double quotes may
// hold commas and doubled quotes.
void SplitCommaText(const UnicodeString& aText, rtl::TStrings& aList) {
  // The text a,"b,""c""" gives the items a and b,"c". The loop runs while i <= n, not i < n, so a
  // trailing comma yields a last empty item, and an empty text yields one empty item. Characters
  // between a closing quote and the next comma are dropped.
  size_t i = 0;
  const size_t n = aText.size();
  while (i <= n) {
    UnicodeString item;
    if (i < n && aText[i] == u'"') {
      ++i;
      while (i < n) {
        if (aText[i] == u'"') {
          if (i + 1 < n && aText[i + 1] == u'"') {
            item.push_back(u'"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(aText[i++]);
      }
      while (i < n && aText[i] != u',') ++i;
    } else {
      const size_t end = std::min(aText.find(u',', i), n);
      item = aText.substr(i, end - i);
      i = end;
    }
    aList.Add(item);
    ++i;  // past the comma (or the end)
  }
}

// The precision and scale a decimal parameter (ftBCD, ftFMTBcd) is stored with: its definition's
// when it has one, bounded as a field of the type is, else its value's own digits, so that the value
// arrives unchanged. ftBCD is stored as a Currency: at most 4 places, 16 digits before them.
void DecimalPrecisionAndScale(const db::TParam& aParam, db::TFieldType aType, int32_t& aPrecision, int32_t& aScale) {
  // Without a definition, 12.34567 has 7 digits and 5 places: as ftFMTBcd it gets scale 5 and
  // precision 7, as ftBCD the scale is cut to 4 and the precision becomes 2 + 4 = 6. With a
  // definition of precision 30 and scale 2, ftBCD is bounded to precision 16 + 2 = 18.
  const bool currency = aType == db::ftBCD;
  if (aParam.Precision() > 0) {
    aPrecision = aParam.Precision();
    aScale = aParam.NumericScale();
  } else {
    const rtl::TBcd value = aParam.Value().AsBcd();
    aScale = rtl::BcdPlaces(value);
    if (currency) aScale = std::min(aScale, 4);
    // At least one digit is counted before the point, so a pure fraction does not end with a zero
    // or negative whole part.
    aPrecision = std::max(value.Precision - rtl::BcdPlaces(value), 1) + aScale;
  }
  if (currency) {
    if (aScale < 0 || aScale > 4) aScale = 4;
    if (aPrecision > 16 + aScale) aPrecision = 16 + aScale;
  } else {
    aScale = std::clamp(aScale, 0, 63);
    aPrecision = std::min(aPrecision, 64);
  }
  // Keeps at least one whole digit: precision 3 with scale 5 becomes 6. With the largest scale of
  // 63 this gives 64, so the bound set above still holds.
  if (aPrecision <= aScale) aPrecision = aScale + 1;
}

// Overwrites a type the parameter already had, so the kind of the argument decides what is sent to
// the engine.
void SetTyped(db::TParam& aParam, db::TFieldType aType, const rtl::Variant& aValue) {
  aParam.SetDataType(aType);
  aParam.SetValue(aValue);
}

}  // namespace

// ---- open arrays of values -----------------------------------------------------------------------

TzfVarRec TzfVarRec::Make(TKind aKind, const void* aPointer, const db::TParam* aPersistent) {
  TzfVarRec r;
  r.Kind = aKind;
  r.Pointer = aPointer;
  r.Persistent = aPersistent;
  return r;
}

// Sets Persistent as well as Pointer, which is what lets AssignParamValue copy type and value from
// the other parameter. OtherObject leaves Persistent null, so an object that is not nil ends in
// the error there.
TzfVarRec TzfVarRec::Object(const db::TParam* aParam) { return Make(vtObject, aParam, aParam); }
TzfVarRec TzfVarRec::OtherObject(const void* aObject) { return Make(vtObject, aObject, nullptr); }
TzfVarRec TzfVarRec::RawPointer(const void* aPointer) { return Make(vtPointer, aPointer, nullptr); }
TzfVarRec TzfVarRec::Class(const void* aClass) { return Make(vtClass, aClass, nullptr); }
TzfVarRec TzfVarRec::Interface(const void* aInterface) { return Make(vtInterface, aInterface, nullptr); }

// Kinds that carry a value set type and value and return; whatever leaves the switch by break
// reaches the error at the end.
void AssignParamValue(db::TParam& aParam, const TzfVarRec& aValue, int32_t aIndex) {
  switch (aValue.Kind) {
    case TzfVarRec::vtInteger: SetTyped(aParam, db::ftInteger, aValue.Value); return;
    case TzfVarRec::vtBoolean: SetTyped(aParam, db::ftBoolean, aValue.Value); return;
    case TzfVarRec::vtExtended: SetTyped(aParam, db::ftFloat, aValue.Value); return;
    case TzfVarRec::vtChar: case TzfVarRec::vtString: case TzfVarRec::vtPChar: case TzfVarRec::vtAnsiString:
      SetTyped(aParam, db::ftString, aValue.Value);
      return;
    case TzfVarRec::vtCurrency: SetTyped(aParam, db::ftCurrency, aValue.Value); return;
    case TzfVarRec::vtVariant:
      if (aValue.Value.IsEmptyOrNull()) {
        aParam.Clear();
      } else {
        // Unlike the other value kinds, a variant keeps a type that is already declared: a variant
        // 5 leaves an ftWideString parameter ftWideString, while a plain integer 5 makes it
        // ftInteger.
        if (aParam.DataType() == db::ftUnknown) aParam.SetDataType(FieldTypeOfVariant(aValue.Value));
        aParam.SetValue(aValue.Value);
      }
      return;
    case TzfVarRec::vtPWideChar: case TzfVarRec::vtWideString: case TzfVarRec::vtUnicodeString:
      SetTyped(aParam, db::ftWideString, aValue.Value);
      return;
    case TzfVarRec::vtInt64: SetTyped(aParam, db::ftLargeint, aValue.Value); return;
    case TzfVarRec::vtPointer:
      if (!aValue.Pointer) return;  // nil leaves the parameter as it is
      break;
    case TzfVarRec::vtObject:
      if (!aValue.Pointer) return;
      if (aValue.Persistent) {
        aParam.SetDataType(aValue.Persistent->DataType());
        aParam.SetValue(aValue.Persistent->Value());
        return;
      }
      break;
    default: break;
  }
  const UnicodeString name =
      aParam.Name().empty() ? rtl::Format(u"<UnnamedParam:%d>", {aIndex}) : aParam.Name();
  db::DatabaseErrorFmt(kSInvalidParamValue, {name});
}

void AssignParamValues(db::TParams& aParams, const TzfConstArray& aValues) {
  size_t next = 0;
  // Only an assignment uses up a value. With directions input, output, input and the values 1 and
  // 2, the first parameter gets 1 and the third gets 2. The index passed on counts skipped
  // parameters too, so an unnamed third one is reported as <UnnamedParam:2>. When values run out,
  // the remaining parameters stay untouched.
  for (int32_t i = 0; i < aParams.Count() && next < aValues.size(); ++i) {
    db::TParam& p = aParams[i];
    if (p.ParamType() == db::ptOutput || p.ParamType() == db::ptResult) continue;
    AssignParamValue(p, aValues[next++], i);
  }
}

void GetOutputParamValues(const db::TParams& aParams, TzfDynVariantArray& aValues) {
  aValues.clear();
  for (int32_t i = 0; i < aParams.Count(); ++i)
    if (IsOutput(aParams[i].ParamType())) aValues.push_back(aParams[i].Value());
}

// ---- master link ---------------------------------------------------------------------------------

void TzfStatementDataSetDataLink::Refresh() {
  TzfStatementDataSet& ds = *sddlStatementDataSet;
  // A master in dsSetKey state is having search keys entered, not moving to a record, so the
  // detail is not run again for it.
  if (!ds.Active() || !Active() || (DataSet() && DataSet()->State() == db::dsSetKey)) return;
  // Closed and opened again with its controls disabled, so they see one change.
  ds.DisableControls();
  // The destructor pairs DisableControls with EnableControls even when Close or Open throws;
  // otherwise the controls would stay disabled.
  struct TEnable {
    TzfStatementDataSet& DataSet;
    ~TEnable() { DataSet.EnableControls(); }
  } enable{ds};
  ds.Close();
  ds.Open();
}

void TzfStatementDataSetDataLink::ActiveChanged() { Refresh(); }

// A null field means the record as a whole changed, such as after a scroll. A change to a single
// field does not rerun the statement.
void TzfStatementDataSetDataLink::RecordChanged(db::TField* aField) {
  if (!aField) Refresh();
}

void TzfStatementDataSetDataLink::CheckBrowseMode() {
  if (sddlStatementDataSet->Active()) sddlStatementDataSet->CheckBrowseMode();
}

// ---- statement dataset -----------------------------------------------------------------------------

TzfStatementDataSet::TzfStatementDataSet(rtl::TComponent* aOwner) : TzfDataset(aOwner), sdDataLink(this) {}

TzfStatementDataSet::~TzfStatementDataSet() = default;

void TzfStatementDataSet::BeforeDestruction() {
  try {
    Unprepare();
  } catch (...) {
    // The statement goes with the dataset whatever its engine answers.
  }
  TzfDataset::BeforeDestruction();
}

uint16_t TzfStatementDataSet::ParamCount() const {
  const int32_t n = sdParams.Count();
  // The check comes before the narrowing: 65536 parameters would otherwise be reported as 0.
  if (n > 0xFFFF) throw rtl::ERangeError(u"Range check error");
  return static_cast<uint16_t>(n);
}

void TzfStatementDataSet::SetPrepared(bool aValue) {
  if (aValue) {
    Prepare();
  } else {
    Unprepare();
  }
}

void TzfStatementDataSet::SetDataSource(db::TDataSource* aValue) {
  // Null skips the loop check and detaches the master.
  if (aValue && aValue->IsLinkedTo(this))
    throw EzfDatabaseError(TzfErrorSource(this), kSCircularDataLink, {aValue->Name()});
  sdDataLink.SetDataSource(aValue);
}

void TzfStatementDataSet::SetRequestLive(bool aValue) {
  // Setting the present value returns before the inactive check, so it is accepted on an open
  // dataset too.
  if (aValue == sdRequestLive) return;
  CheckInactive();
  sdRequestLive = aValue;
}

bool TzfStatementDataSet::CanModify() const {
  return Active() && sdCanModify && !sdReadOnly && !(Database() && Database()->ReadOnly());
}

// -1 stands for no row count. ReadExecStream does not touch sdRowsAffected when there is a cursor,
// so the -1 set here remains after a run that returns rows.
void TzfStatementDataSet::ResetCounters() {
  sdRowsAffected = -1;
  sdRecordsRead = 0;
  sdCanModify = false;
  sdExecuted = false;
}

[[noreturn]] void TzfStatementDataSet::RaiseStatementError(uint32_t aCode, const char16_t* aFormat,
                                                           rtl::TStream* aStream) const {
  UnicodeString text;
  // Four bytes are the length prefix, so a shorter stream cannot hold a text. The stream is
  // rewound first because the engine leaves it at a position of its own.
  if (aStream && aStream->GetSize() >= 4) {
    try {
      aStream->SetPosition(0);
      text = ReadText(*aStream);
    } catch (const EzfBaseException&) {
      text.clear();  // a damaged error text is no text
    }
  }
  if (aCode == 0) aCode = zfErrNotSupported;
  // Without a text only the code is raised, so the message never ends in an empty detail after
  // "failed:".
  if (text.empty()) throw EzfDatabaseError(TzfErrorSource(this), aCode);
  throw EzfDatabaseError(TzfErrorSource(this), aCode, aFormat, {UnicodeString(u"\r\n"), text});
}

// The new statement stays in a local until its preparation succeeds, so Prepared() turns true only
// for a usable statement. The cursor link is opened before the engine database is asked for, and
// the direct path in OpenAbstractCursor keeps the same order.
void TzfStatementDataSet::Prepare() {
  if (sdAbstractStatement) return;
  CursorLink()->Open();
  ResetCounters();
  UnicodeString text;
  TzfStatementType type = stQuery;
  GetStatementTextAndType(text, type);
  if (text.empty()) throw EzfDatabaseError(TzfErrorSource(this), kSNoSQLStatement);
  TzfAbstractDatabase* engine = Database() ? Database()->AbstractDatabase() : nullptr;
  if (!engine) RaiseError(zfErrInvalidParam);
  TzfAbstractStatement* statement = nullptr;
  const uint32_t code = engine->StatementAlloc(statement, EffectiveTimeout());
  if (code != 0) {
    // The engine may hand out a statement along with an error code; it is owned here and has to be
    // freed.
    if (statement) statement->Free();
    RaiseError(code);
  }
  try {
    TzfMemoryStream errors(-1);
    // RaiseStatementError throws inside this try, so an error code and an exception from the
    // engine both pass through the handler that frees the statement.
    if (const uint32_t r = statement->Prepare(type, text, &errors)) RaiseStatementError(r, kSPrepareFailed, &errors);
  } catch (...) {
    statement->Free();
    throw;
  }
  sdAbstractStatement = statement;
}

void TzfStatementDataSet::Unprepare() {
  if (TzfAbstractStatement* statement = sdAbstractStatement) {
    // The member is cleared before Free, so a call that comes back here during Free, or a Free
    // that throws, finds no statement to free a second time.
    sdAbstractStatement = nullptr;
    statement->Free();
  }
  // The link is left alone while the dataset is active or opening, since it is in use then, and
  // while the link is itself changing state, so that its open or close is not entered again from
  // inside.
  if (!Active() && State() != db::dsOpening && CursorLink() &&
      CursorLink()->StateTransition() == zfstNone) CursorLink()->Close();
}

void TzfStatementDataSet::ShutdownFromCursor() {
  // The flag is read before the base shutdown, so nothing run by that can change the decision. A
  // statement that was prepared before the open survives the shutdown.
  const bool wasPrepared = sdWasPrepared;
  TzfDataset::ShutdownFromCursor();
  if (!wasPrepared) {
    // Freed directly rather than through Unprepare, which may also close the cursor link, and that
    // link is already stopping.
    if (TzfAbstractStatement* statement = sdAbstractStatement) {
      sdAbstractStatement = nullptr;
      statement->Free();
    }
  }
}

void TzfStatementDataSet::CheckInactiveFromCursor() {
  // The base check comes first: if it throws, the statement is kept.
  TzfDataset::CheckInactiveFromCursor();
  if (TzfAbstractStatement* statement = sdAbstractStatement) {
    sdAbstractStatement = nullptr;
    statement->Free();
  }
}

void TzfStatementDataSet::ParamsToParamList(TzfSqlParamList& aList, bool& aHasOutput) {
  aList.clear();
  aHasOutput = false;
  aList.reserve(static_cast<size_t>(sdParams.Count()));
  for (int32_t i = 0; i < sdParams.Count(); ++i) {
    const db::TParam& p = sdParams[i];
    TzfSqlParamDesc desc;
    desc.Name = p.Name();
    desc.ParamType = static_cast<TzfParamType>(p.ParamType());
    db::TFieldType type = p.DataType();
    // The type is derived for this list only; the parameter itself stays ftUnknown and may be
    // given a value of another type for the next run.
    if (type == db::ftUnknown && !p.IsNull()) type = FieldTypeOfVariant(p.Value());
    int32_t size = 0;
    switch (type) {
      case db::ftWideString: case db::ftFixedWideChar: case db::ftWideMemo:
        // Sizes count the value's UTF-16 units, and the 8-bit text types add one: "abc" gives 3 as
        // ftWideString and 4 as ftString. A NULL gives 0.
        size = p.IsNull() ? 0 : static_cast<int32_t>(p.Value().AsString().size());
        break;
      case db::ftLargeint: size = 8; break;
      case db::ftGuid: size = 16; break;
      case db::ftString: case db::ftFixedChar: case db::ftMemo:
        size = p.IsNull() ? 0 : static_cast<int32_t>(p.Value().AsString().size()) + 1;
        break;
      default: size = 0; break;
    }
    int32_t storage = 0;
    // ftUnknown is ruled out before the mapper table is indexed. A NULL of an unmapped type passes
    // through with no data; only an actual value of such a type is refused.
    const bool mapped = type != db::ftUnknown && zfVclMapperByVclType[type] != nullptr;
    if (mapped) TzfBaseVclFieldMapper::MapParamTypeAndSizeToZofrin(type, size, desc.FieldType, storage);
    if (!p.IsNull()) {
      if (!mapped) RaiseError(zfErrInvalidParam);  // a value of a type the engine has no field for
      if (type == db::ftBlob || type == db::ftGraphic) {
        if (p.Value().IsByteArray()) {
          // Byte arrays are copied as they are; any other value bound to a blob is sent as its
          // UTF-8 text.
          desc.Data = p.Value().AsBytes();
        } else {
          const rtl::AnsiString raw = p.Value().AsAnsiString(kParamCodePage);
          desc.Data.assign(raw.Bytes().begin(), raw.Bytes().end());
        }
      } else {
        int32_t units = size;
        int32_t decimals = 0;
        const bool decimal = type == db::ftBCD || type == db::ftFMTBcd;
        try {
          // Inside the try because reading the value as a decimal can itself fail on a text that
          // is no number.
          if (decimal) DecimalPrecisionAndScale(p, type, units, decimals);
          VariantToByteArray(desc.FieldType, kParamCodePage, units, decimals, desc.Data, p.Value());
        } catch (const EzfBaseException& e) {
          RaiseError(e.GetErrorCode());  // a value its storage form cannot hold
        } catch (const rtl::EVariantError&) {
          // A decimal value the conversion could not read as a number of its form (a text that is
          // no number, or one beyond it) is refused as every other decimal value it cannot hold.
          if (!decimal) throw;
          RaiseError(zfErrOutOfRange);
        } catch (const rtl::EConvertError&) {
          if (!decimal) throw;
          RaiseError(zfErrOutOfRange);
        }
      }
    }
    if (IsOutput(desc.ParamType)) aHasOutput = true;
    aList.push_back(std::move(desc));
  }
}

void TzfStatementDataSet::ParamListToParams(const TzfSqlParamList& aList) {
  if (static_cast<int32_t>(aList.size()) != sdParams.Count()) RaiseError(zfErrInvalidParam);
  // All directions are compared before the first value is written, so a list that does not match
  // leaves the parameters as they were.
  for (int32_t i = 0; i < sdParams.Count(); ++i)
    if (static_cast<uint8_t>(aList[static_cast<size_t>(i)].ParamType) != static_cast<uint8_t>(sdParams[i].ParamType()))
      RaiseError(zfErrInvalidParam);
  for (int32_t i = 0; i < sdParams.Count(); ++i) {
    const TzfSqlParamDesc& desc = aList[static_cast<size_t>(i)];
    if (!IsOutput(desc.ParamType)) continue;
    db::TParam& p = sdParams[i];
    // No data stands for NULL, matching ParamsToParamList, which leaves Data empty for a NULL
    // parameter.
    if (desc.Data.empty()) {
      p.Clear();
      continue;
    }
    rtl::Variant v;
    const auto length = static_cast<int32_t>(desc.Data.size());
    VariantFromBuffer(desc.FieldType, kParamCodePage, length, 0, desc.Data.data(), length, v);
    p.SetValue(v);
  }
}

// The fields must be read in exactly this order, because each one starts where the previous ended
// and the first depends on whether there is a cursor. A result counts as modifiable only when the
// engine says so and a live result was requested.
void TzfStatementDataSet::ReadExecStream(rtl::TStream& aStream, bool aHasCursor) {
  if (aHasCursor) {
    uint8_t modifiable = 0;
    ReadExact(aStream, &modifiable, 1);
    ReadInt32(aStream);  // not used
    sdCanModify = sdRequestLive && modifiable != 0;
  } else {
    sdRowsAffected = ReadInt32(aStream);
  }
  sdRecordsRead = ReadInt32(aStream);
  const int32_t lines = ReadInt32(aStream);
  if (lines < 0) throw EzfBaseException(zfErrIncompatibleStream);
  // Nothing is allocated from the line count itself. A count larger than the stream holds ends in
  // the stream error at the first missing line.
  for (int32_t i = 0; i < lines; ++i) sdLog.Add(ReadText(aStream));
}

void TzfStatementDataSet::OpenAbstractCursor() {
  // Noted before anything is run, for ShutdownFromCursor to tell a statement the caller prepared
  // from one that came with the open.
  sdWasPrepared = sdAbstractStatement != nullptr;
  try {
    // Unbound parameters take the values of the master's fields of the same names.
    if (sdDataLink.Active() && sdDataLink.DataSet()) {
      db::TDataSet& master = *sdDataLink.DataSet();
      for (int32_t i = 0; i < sdParams.Count(); ++i) {
        db::TParam& p = sdParams[i];
        if (p.Bound()) continue;
        if (db::TField* f = master.FindField(p.Name())) {
          p.SetDataType(f->DataType());
          p.SetValue(f->Value());
          // Taking a master's value must not count as binding. If the parameter stayed bound, the
          // next refresh would skip it and keep showing the rows of the earlier master record.
          p.SetBound(false);
        }
      }
    }
    TzfSqlParamList list;
    bool hasOutput = false;
    if (sdParams.Count() > 0) {
      ParamsToParamList(list, hasOutput);
      if (sdAbstractStatement) {
        TzfMemoryStream errors(-1);
        if (const uint32_t r = sdAbstractStatement->SetParams(list, &errors))
          RaiseStatementError(r, kSSetParamsFailed, &errors);
      }
    }
    const TzfOpenMode openMode = sdRequestLive ? omReadWrite : omReadOnly;
    TzfMemoryStream exec(-1);
    std::unique_ptr<TzfMemoryStream> getParams;
    // Exists only when some parameter is output, in-out or result; otherwise the direct call
    // receives null.
    if (hasOutput) getParams = std::make_unique<TzfMemoryStream>(-1);
    sdLog.Clear();
    TzfAbstractCursor* cursor = nullptr;
    // A prepared statement already has its parameters from SetParams above and only needs Exec.
    // The direct call takes text, parameters and open mode together and fills the list with output
    // values itself, which is why GetParams is called below only for a prepared statement.
    if (sdAbstractStatement) {
      if (const uint32_t r = sdAbstractStatement->Exec(cursor, openMode, &exec)) {
        if (cursor) cursor->Free();
        RaiseStatementError(r, kSExecFailed, &exec);
      }
    } else {
      UnicodeString text;
      TzfStatementType type = stQuery;
      GetStatementTextAndType(text, type);
      if (text.empty()) throw EzfDatabaseError(TzfErrorSource(this), kSNoSQLStatement);
      CursorLink()->Open();
      ResetCounters();
      TzfAbstractDatabase* engine = Database() ? Database()->AbstractDatabase() : nullptr;
      if (!engine) RaiseError(zfErrInvalidParam);
      TzfMemoryStream prepare(-1);
      TzfMemoryStream setParams(-1);
      TzfStatementExecDirectPhase phase = sedAlloc;
      const uint32_t r = engine->StatementExecDirect(EffectiveTimeout(), type, text, &prepare, list, &setParams,
                                                     cursor, openMode, &exec, getParams.get(), phase);
      if (r != 0) {
        if (cursor) cursor->Free();
        // The phase reached selects both the message and the stream that holds its text.
        // RaiseStatementError does not return, so the cases need no break. A failure outside the
        // four phases has no text stream and raises the plain code.
        switch (phase) {
          case sedPrepare: RaiseStatementError(r, kSPrepareFailed, &prepare);
          case sedSetParams: RaiseStatementError(r, kSSetParamsFailed, &setParams);
          case sedExec: RaiseStatementError(r, kSExecFailed, &exec);
          case sedGetParams: RaiseStatementError(r, kSGetParamsFailed, getParams.get());
          default: RaiseError(r);
        }
      }
    }
    // The cursor is handed to the dataset before the execution stream is read, so that
    // CloseAbstractCursor in the handler below can release it if the stream turns out damaged or
    // the output values cannot be taken.
    dsAbstractCursor = cursor;
    sdExecuted = true;
    if (cursor) {
      int32_t recRev = -1;
      dsRecRevField = cursor->acFields().HasRecRevField(recRev);
    } else {
      dsRecRevField = false;
    }
    try {
      ReadExecStream(exec, cursor != nullptr);
    } catch (const EzfBaseException& e) {
      RaiseError(e.GetErrorCode());
    }
    if (hasOutput) {
      if (sdAbstractStatement) {
        if (const uint32_t r = sdAbstractStatement->GetParams(list, getParams.get()))
          RaiseStatementError(r, kSGetParamsFailed, getParams.get());
      }
      ParamListToParams(list);
    }
  } catch (std::exception& e) {
    CloseAbstractCursor();
    // A run that failed before its log was read can still carry one in the engine error, as comma
    // text under SqlLog. Lines already collected are kept instead. The bare throw passes on the
    // original exception with its own type.
    if (sdLog.Count() == 0)
      if (auto* engineError = dynamic_cast<IzfBaseException*>(&e)) {
        const UnicodeString log = engineError->GetCustomInfos().Value(u"SqlLog");
        if (!log.empty()) SplitCommaText(log, sdLog);
      }
    throw;
  }
}

// Needs no cleanup of its own on failure, because OpenAbstractCursor closes the cursor before it
// rethrows. Output parameters and counters are already filled when the cursor is closed.
void TzfStatementDataSet::Execute() {
  CheckInactive();
  OpenAbstractCursor();
  CloseAbstractCursor();
}

// ---- query ------------------------------------------------------------------------------------------

TzfQuery::TzfQuery(rtl::TComponent* aOwner) : TzfStatementDataSet(aOwner) {}

void TzfQuery::OpenCursor(bool aInfoQuery) {
  if (!aInfoQuery) {
    TzfStatementDataSet::OpenCursor(aInfoQuery);
    return;
  }
  struct TNulled {
    db::TParam* Param;
    rtl::Variant Value;
    bool Bound;
  };
  // The destructor undoes the changes on return and on an exception, even one thrown halfway
  // through the loop below. It holds pointers into Params(), so parameters must not be added or
  // removed during the open.
  struct TRestore {
    std::vector<TNulled> Params;
    ~TRestore() {
      for (TNulled& n : Params) {
        n.Param->SetValue(n.Value);
        n.Param->SetBound(n.Bound);
      }
    }
  } restore;
  for (int32_t i = 0; i < Params().Count(); ++i) {
    db::TParam& p = Params()[i];
    const db::TFieldType type = p.DataType();
    if (!p.IsNull() || type == db::ftString || type == db::ftMemo || type == db::ftWideString ||
        type == db::ftWideMemo)
      continue;
    // Value and bound flag are saved before the 0 is written. The flag matters because
    // OpenAbstractCursor fills unbound parameters from the master, and an unbound one must be
    // unbound again afterwards.
    restore.Params.push_back({&p, p.Value(), p.Bound()});
    p.SetValue(rtl::Variant(0));
  }
  TzfStatementDataSet::OpenCursor(aInfoQuery);
}

void TzfQuery::GetStatementTextAndType(UnicodeString& aText, TzfStatementType& aType) const {
  // Gives the scanned text with its "?" marks, not the lines the caller set. No lines give an
  // empty text, which Prepare and the direct path refuse.
  aText = quText;
  aType = stQuery;
}

UnicodeString TzfQuery::SQLText() const {
  UnicodeString text;
  for (int32_t i = 0; i < quSql.Count(); ++i) {
    text += quSql[i];
    // Every line ends in a line break, the last one too, so a "--" comment on one line cannot
    // swallow the next.
    text += u'\n';
  }
  return text;
}

void TzfQuery::SetSQL(const UnicodeString& aText) {
  rtl::TStringList lines;
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find_first_of(u"\r\n", start);
    if (end == UnicodeString::npos) end = aText.size();
    lines.Add(aText.substr(start, end - start));
    // CR LF counts as one break, a lone CR or LF as one each. "a\r\nb\n" gives the lines a and b
    // without a trailing empty line, while "a\n\nb" keeps the empty line in the middle.
    if (end < aText.size() && aText[end] == u'\r' && end + 1 < aText.size() && aText[end + 1] == u'\n') ++end;
    start = end + 1;
  }
  SetSQL(lines);
}

void TzfQuery::SetSQL(const rtl::TStrings& aLines) {
  bool same = aLines.Count() == quSql.Count();
  for (int32_t i = 0; same && i < aLines.Count(); ++i) same = aLines[i] == quSql[i];
  // Also covers a caller passing SQL() itself: the lists are equal, so quSql is not cleared while
  // it is being read.
  if (same) return;
  CursorLink()->Close();
  Unprepare();
  quSql.Clear();
  quSql.AddStrings(aLines);
  SQLChanged();
}

void TzfQuery::SQLChanged() {
  const UnicodeString text = SQLText();
  if (IsLoading()) {
    // While loading, only the text is built; the parameter list is left as it is.
    quText = ScanSQLParams(text, false, nullptr);
  } else {
    CursorLink()->Close();
    Unprepare();
    if (quParamCheck || IsDesigning()) {
      db::TParams fresh;
      quText = ScanSQLParams(text, true, &fresh);
      // Values move by name before the old list is cleared. Going from :a, :b to :b, :c keeps the
      // value of b, drops a and adds c without a value.
      fresh.AssignValues(Params());
      Params().Clear();
      for (int32_t i = 0; i < fresh.Count(); ++i) {
        db::TParam& p = Params().CreateParam(fresh[i].DataType(), fresh[i].Name(), fresh[i].ParamType());
        p.Assign(fresh[i]);
      }
    } else {
      // With the parameter check off, the text goes to the engine unscanned and the parameter list
      // stays the caller's to fill.
      quText = text;
    }
    DataEvent(db::dePropertyChange, 0);
  }
  const size_t nul = quText.find(u'\0');
  if (nul != UnicodeString::npos) quText.resize(nul);
}

UnicodeString TzfQuery::ScanSQLParams(const UnicodeString& aText, bool aCreate, db::TParams* aParams) {
  const size_t n = aText.size();
  UnicodeString out;
  out.reserve(n);
  // Ends an unquoted name: in "(:id)" the name is id and the bracket is copied. Characters not
  // listed, such as a dot, belong to the name.
  const auto isTerminator = [](char16_t c) {
    switch (c) {
      case u'\t': case u'\n': case u'\r': case u' ': case u'(': case u')': case u'*': case u'+': case u',':
      case u'-': case u'/': case u';': case u'<': case u'=': case u'>':
        return true;
      default: return false;
    }
  };
  size_t i = 0;
  while (i < n) {
    const char16_t c = aText[i];
    const char16_t next = i + 1 < n ? aText[i + 1] : u'\0';
    if ((c == u'-' || c == u'/') && next == c) {
      // A line comment runs to the line's end.
      size_t end = aText.find_first_of(u"\r\n", i);
      if (end == UnicodeString::npos) end = n;
      out.append(aText, i, end - i);
      i = end;
    } else if (c == u'/' && next == u'*') {
      // Block comments nest.
      size_t depth = 0;
      do {
        if (i + 1 < n && aText[i] == u'/' && aText[i + 1] == u'*') {
          ++depth;
          out.append(aText, i, 2);
          i += 2;
        } else if (i + 1 < n && aText[i] == u'*' && aText[i + 1] == u'/') {
          --depth;
          out.append(aText, i, 2);
          i += 2;
        } else {
          out.push_back(aText[i++]);
        }
      } while (i < n && depth > 0);
    } else if (c == u'\'' || c == u'"') {
      // Literals: the innermost opening quote closes; the other kind nests, up to 5 levels.
      char16_t stack[5];
      // In 'a "b" :c' the double quotes raise depth to 2 and back to 1, so :c is still inside the
      // literal and is copied. At depth 5 a quote of the other kind is only copied, which keeps
      // the index within the stack array.
      size_t depth = 0;
      stack[depth++] = c;
      out.push_back(c);
      ++i;
      while (i < n && depth > 0) {
        const char16_t q = aText[i++];
        out.push_back(q);
        if (q == stack[depth - 1]) {
          --depth;
        } else if ((q == u'\'' || q == u'"') && depth < 5) {
          stack[depth++] = q;
        }
      }
    } else if (c == u':' && next == u':') {
      out.append(u"::");
      i += 2;
    } else if (c == u':') {
      UnicodeString name;
      if (next == u'"') {
        // A quoted name may hold blanks and the other terminators, since only the closing quote
        // ends it.
        const size_t close = aText.find(u'"', i + 2);
        const size_t end = close == UnicodeString::npos ? n : close;
        name = aText.substr(i + 2, end - (i + 2));
        i = close == UnicodeString::npos ? n : close + 1;
      } else {
        size_t end = i + 1;
        while (end < n && !isTerminator(aText[end])) ++end;
        name = aText.substr(i + 1, end - (i + 1));
        i = end;
      }
      // A parameter is created for each "?" written, so marks and list stay equal in number and
      // order: "a = :x or b = :x" becomes "a = ? or b = ?" with two parameters named x.
      if (aCreate && aParams) aParams->CreateParam(db::ftUnknown, name, db::ptUnknown);
      out.push_back(u'?');
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// ---- stored procedure -------------------------------------------------------------------------------

void TzfStoredProc::GetStatementTextAndType(UnicodeString& aText, TzfStatementType& aType) const {
  aText = spStoredProcName;
  aType = stStoredProcedure;
}

void TzfStoredProc::SetStoredProcName(const UnicodeString& aValue) {
  // While loading, the name is only stored; parameters are neither cleared nor fetched.
  if (IsLoading()) {
    spStoredProcName = aValue;
    return;
  }
  // Comes before the comparison, so even the present name is refused on an open dataset.
  CheckInactive();
  if (aValue == spStoredProcName) return;
  Unprepare();
  spStoredProcName = aValue;
  Params().Clear();
  if (IsDesigning()) {
    try {
      FetchParams();
    } catch (const std::exception&) {
      // At design time a catalogue that cannot be read leaves the list empty.
    }
  }
}

// Adds to the list without clearing it, so callers must start with an empty one, as all three here
// do. Functions are looked up only when no procedure parameters were found under the name.
void TzfStoredProc::FetchParams() {
  TzfDatabase* database = Database();
  if (!database) throw EzfDatabaseError(TzfErrorSource(this), u"DataSet cannot open its database");
  TzfSqlParamList list;
  database->GetStoredProcParams(spStoredProcName, list);
  if (list.empty()) database->GetStoredFuncParams(spStoredProcName, list);
  for (const TzfSqlParamDesc& d : list)
    Params().CreateParam(TzfBaseVclFieldMapper::MapZofrinToParamType(d.FieldType), d.Name,
                         static_cast<db::TParamType>(d.ParamType));
}

void TzfStoredProc::Prepare() {
  TzfStatementDataSet::Prepare();
  // Parameters the caller has already defined are kept. ExecProc does not come through here, so on
  // an unprepared procedure it sends the parameters as they stand.
  if (Params().Count() == 0) FetchParams();
}

void TzfStoredProc::RefreshParam() {
  // Cleared before the catalogue is read, so a failed fetch leaves the list empty and the old
  // values gone.
  Params().Clear();
  FetchParams();
}

}  // namespace zf
