/*
 * Runs a dataset on top of an engine cursor: opening and closing, record buffers, single and block
 * fetches, bookmarks, searches and the reading of field values. OpenCursor opens the database
 * link, gets the engine cursor and builds the field mappers before the base class opens, because
 * InternalOpen binds fields to those mappers and lays out the buffers. GetRecord then fills such a
 * buffer, and GetFieldData reads values from the one ActiveBuffer picks. The flip flag swaps the
 * ends and directions of the engine cursor, so results have to be translated back. Searches
 * convert the sought values through the fields themselves, using a spare buffer, before building a
 * filter.
 */
#include "client/zfdbDataset.h"

#include "client/zfdbBlob.h"
#include "client/zfdbCursor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dictionary/zfsdDefaultValueEngine.h"
#include "dictionary/zfsdTableDescriptor.h"
#include "dictionary/zfsdValidationEngine.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllMemoryManager.h"
#include "foundation/zfllStreams.h"
#include "foundation/zfllUtils.h"
#include "index/zfsdFilterEngineSimpleExpression.h"
#include "mapping/zfsdFieldMapperBase.h"
#include "platform/db/dbFilterExpr.h"
#include "platform/rtl/rtlDecimal.h"

namespace zf {

namespace {
// The last of these five bytes, at index 4, holds the bookmark flag; the four before it are only
// ever cleared here.
constexpr int32_t kRecInfoSize = 5;
// The bookmark size the table descriptor gives a table without indices.
constexpr int32_t kStorageOrderBookmarkSize = 24;
// One key field of a locate filter and the value it must hold (Empty or Null: IS NULL).
struct TzfLocateTerm {
  int32_t FieldNo;
  UnicodeString FieldName;
  rtl::Variant Value;
  // The field's type: a value for a field that does not hold text has the field's own type.
  db::TFieldType DataType = db::ftUnknown;
};

// The expression blob "F1 = V1 and F2 = V2 ..." (a field without value: "F IS NULL") of the
// simple-expression filter engine: header, then the nodes (the root at node offset 0), then the
// literals. The "and" nodes form a balanced tree, so that nesting grows with the logarithm of
// the number of fields.
class TzfLocateExpressionBuilder {
 public:
  // aPartial marks the last comparison partial (a text value then matches as a prefix).
  TzfCANExpr Build(const std::vector<TzfLocateTerm>& aTerms, bool aIgnoreCase, bool aPartial) {
    // aTerms must not be empty, as an empty range would split for ever; LocateKeyValues refuses an
    // empty field list before a search gets this far.
    Terms(aTerms, 0, aTerms.size(), aIgnoreCase, aPartial);
    TzfCANExpr blob;
    if (!FWriter.Finish(blob)) throw EzfDatabaseError(zfErrInvalidParam);
    return blob;
  }

 private:
  // The condition on aTerms[aFrom .. aTo), aTo > aFrom; answers its node offset.
  size_t Terms(const std::vector<TzfLocateTerm>& aTerms, size_t aFrom, size_t aTo, bool aIgnoreCase, bool aPartial) {
    // Only the range that ends at the last term passes the partial flag down, so a partial search
    // on three fields compares the first two in full.
    if (aTo - aFrom == 1) return Comparison(aTerms[aFrom], aIgnoreCase, aPartial && aTo == aTerms.size());
    // The parent node is written before its children, which puts the root at offset 0; its
    // operands are patched in once the children's offsets are known. Three terms split at 0 + 3 /
    // 2 = 1, giving term 0 on the left and terms 1 and 2 on the right.
    const size_t node = FWriter.Node(nodeBINARY, canAND, 2);
    const size_t middle = aFrom + (aTo - aFrom) / 2;
    FWriter.Patch(node, 0, Terms(aTerms, aFrom, middle, aIgnoreCase, aPartial));
    FWriter.Patch(node, 1, Terms(aTerms, middle, aTo, aIgnoreCase, aPartial));
    return node;
  }
  size_t Comparison(const TzfLocateTerm& aTerm, bool aIgnoreCase, bool aPartial) {
    const rtl::Variant& value = aTerm.Value;
    if (value.IsEmptyOrNull()) {
      const size_t node = FWriter.Node(nodeUNARY, canISBLANK, 1);
      FWriter.Patch(node, 0, FWriter.Field(aTerm.FieldNo, aTerm.FieldName));
      return node;
    }
    const size_t node = FWriter.Node(nodeCOMPARE, canEQ, 4);
    uint16_t partial = 0;
    // The number of characters that have to match: a partial "abc" gives 3. It stays 0 for a
    // comparison in full, and for values that are not text.
    if (aPartial && value.IsStr()) partial = static_cast<uint16_t>(std::min<size_t>(value.AsString().size(), 0xFFFF));
    FWriter.Patch(node, 0, aIgnoreCase ? 1 : 0);
    FWriter.Patch(node, 1, partial);
    FWriter.Patch(node, 2, FWriter.Field(aTerm.FieldNo, aTerm.FieldName));
    FWriter.Patch(node, 3, Constant(value, aTerm.DataType));
    return node;
  }
  size_t Constant(const rtl::Variant& aValue, db::TFieldType aType) {
    using W = db::TFilterExprWriter;
    // The field's type decides before the value's own type, because these types would lose digits
    // or compare unequal if they went out as plain doubles. The remaining types go by what the
    // variant holds.
    switch (aType) {
      case db::ftCurrency: case db::ftBCD:
        // An amount has up to 19 digits, more than a double holds: the extended value of the
        // amount the field would store is the one the engine reads from the field.
        return FWriter.Constant(fldFLOATIEEE, W::Extended(rtl::CurrencyToFloat(aValue.AsCurrency())));
      case db::ftFMTBcd:
        // Packed decimals have more digits than any real: the engine compares them as decimals.
        return FWriter.Constant(fldBCD, W::Bcd(aValue.AsBcd()));
      case db::ftSingle:
        // The single the field holds, compared as that single.
        return FWriter.Constant(fldSINGLE, W::Single(static_cast<float>(aValue.AsDouble())));
      default: break;
    }
    if (aValue.IsStr()) {
      const UnicodeString text = aValue.AsString();
      if (text.size() > 0x7FFE) throw EzfDatabaseError(zfErrInvalidParam);
      return FWriter.Constant(fldWIDESTRING, W::WideText(text));
    }
    if (aValue.VarType() == rtl::varBoolean) return FWriter.Constant(fldBOOL, W::Bool(aValue.AsBoolean()));
    if (aValue.VarType() == rtl::varDate) {
      // A time stamp in milliseconds, the form in which the filter compares date and time fields.
      rtl::TTimeStamp stamp;
      if (!rtl::TryDateTimeToTimeStamp(aValue.RawDouble(), stamp)) throw EzfDatabaseError(zfErrInvalidParam);
      return FWriter.Constant(fldTIMESTAMP, W::Double(static_cast<double>(rtl::TimeStampToMSecs(stamp))));
    }
    // Whatever is not ordinal is tried as a double here; a value without such a form raises the
    // EVariantError that LocateRecord turns into zfErrInvalidParam.
    if (aValue.IsFloat() || !aValue.IsOrdinal()) return FWriter.Constant(fldFLOAT, W::Double(aValue.AsDouble()));
    return FWriter.Constant(fldINT64, W::Int64(aValue.AsInt64()));
  }

  db::TFilterExprWriter FWriter;
};

// Fields whose values are numbers, dates and times or Booleans.
bool TakesFieldValue(db::TFieldType aType) {
  switch (aType) {
    case db::ftSmallint: case db::ftInteger: case db::ftWord: case db::ftAutoInc: case db::ftLargeint:
    case db::ftLongWord: case db::ftShortint: case db::ftByte: case db::ftFloat: case db::ftCurrency: case db::ftBCD:
    case db::ftFMTBcd: case db::ftExtended: case db::ftSingle: case db::ftDate: case db::ftTime: case db::ftDateTime:
    case db::ftTimeStamp: case db::ftBoolean:
      return true;
    default:
      return false;
  }
}

}  // namespace

TzfDataset::TzfDataset(rtl::TComponent* aOwner) : db::TDataSet(aOwner), dsCursor(new TzfCursor(this)) {
  dsCursor->SetName(u"_Cursor");
  // While the owner is still loading, no default connection is assigned here.
  if (!aOwner || !aOwner->IsLoading()) AssignDefaultConnection();
}

void TzfDataset::SetName(const UnicodeString& aName) {
  db::TDataSet::SetName(aName);
  dsCursor->SetName(aName + u"_Cursor");
}

TzfDataset::~TzfDataset() = default;

void TzfDataset::RaiseError(uint32_t aCode) const { throw EzfDatabaseError(TzfErrorSource(this), aCode); }

void TzfDataset::SetDatabase(TzfDatabase* aValue) {
  if (aValue == dsDatabase) return;
  CheckInactive();
  // Runs before dsDatabase changes: if the link refuses, the exception leaves the dataset with its
  // old database.
  dsCursor->SetDatabase(aValue);
  dsDatabase = aValue;
  // The database brings its session, and an implicit one its alias.
  if (aValue) {
    if (aValue->Session()) LinkSession(aValue->Session());
    // An explicit database empties the alias, so that the two cannot name different databases.
    // Setting no database leaves both the alias and the session as they are.
    dsAliasName = aValue->Implicit() ? aValue->AliasName() : UnicodeString();
  }
  DataEvent(db::dePropertyChange, 0);
}

void TzfDataset::ShutdownFromCursor() {
  // The dataset and its link close each other, and two flags break the circle. If the dataset
  // closes first, dsClosing is set when the link's stop arrives here, and nothing more happens. If
  // the link stops first, dsShutdownFromCursor tells CloseCursor not to close the link again.
  if (dsClosing || dsShutdownFromCursor) return;
  dsShutdownFromCursor = true;
  // Clears the flag when Close throws as well; left set, it would keep later closes from closing
  // the link.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{dsShutdownFromCursor};
  Close();
}

void TzfDataset::TimeoutChanged() {
  if (dsAbstractCursor) dsAbstractCursor->atoSetTimeout(EffectiveTimeout());
}

// A timeout of the dataset's own wins, then the database's, then 10000. Only a negative value
// means inherit: 0 is a setting in its own right and is passed on as 0.
uint32_t TzfDataset::EffectiveTimeout() const {
  if (dsTimeout >= 0) return static_cast<uint32_t>(dsTimeout);
  if (dsDatabase) return dsDatabase->EffectiveTimeout();
  return 10000;
}

void TzfDataset::SetTimeout(int32_t aValue) {
  if (aValue == dsTimeout) return;
  dsTimeout = aValue;
  if (dsAbstractCursor) dsAbstractCursor->atoSetTimeout(EffectiveTimeout());
}

void TzfDataset::SetFlipOrder(bool aValue) {
  if (aValue == dsFlipOrder) return;
  if (Active()) {
    CheckBrowseMode();
    // The engine cursor is put on the active record while the old order still holds, so that
    // Resync rebuilds the buffers around the same record in the new order.
    PositionOnActive();
    dsFlipOrder = aValue;
    Resync({});
  } else {
    dsFlipOrder = aValue;
  }
}

// ---- opening and closing ----

void TzfDataset::OpenCursor(bool aInfoQuery) {
  // Opening the link opens the database, which opens its session.
  dsCursor->Open();
  OpenAbstractCursor();
  // Without an engine cursor there is nothing to map or read, so the base class is not opened
  // either.
  if (!dsAbstractCursor) return;
  try {
    // Has to come before the base class opens, since InternalOpen binds each field to its mapper.
    BuildMappers();
    db::TDataSet::OpenCursor(aInfoQuery);
  } catch (...) {
    FreeMappers();
    CloseAbstractCursor();
    throw;
  }
}

void TzfDataset::CloseCursor() {
  DropLookupCursor();
  // The block size outlives the close: it is read before the base class closes and put back at the
  // end, so the next open finds it and starts block reading again.
  const int32_t blockReadSize = BlockReadSize();
  dsInternalWriteOnly = false;
  // The base class closes while the engine cursor and the mappers still exist, because
  // InternalClose releases the handlers and unbinds the fields. Only then are the cursor and the
  // mappers freed.
  db::TDataSet::CloseCursor();
  CloseAbstractCursor();
  FreeMappers();
  if (!dsShutdownFromCursor) {
    dsClosing = true;
    struct TReset {
      bool& Flag;
      ~TReset() { Flag = false; }
    } reset{dsClosing};
    dsCursor->Close();
  }
  db::TDataSet::SetBlockReadSize(blockReadSize);
  SetUniDirectional(blockReadSize > 0);
}

void TzfDataset::DoAfterOpen() {
  if (dsInternalWriteOnly) {
    // Cleared first, because while it is set the fetches read nothing. Setting the block size to
    // its present value is not idle: it runs ResetBlockRead, which fetches the first block.
    dsInternalWriteOnly = false;
    SetBlockReadSize(BlockReadSize());
  }
  db::TDataSet::DoAfterOpen();
}

void TzfDataset::CloseAbstractCursor() {
  if (!dsAbstractCursor) return;
  TzfAbstractCursor* c = dsAbstractCursor;
  // The member is cleared before the cursor is freed, so code reached during Free finds no cursor
  // rather than one half destroyed.
  dsAbstractCursor = nullptr;
  c->Free();
}

void TzfDataset::BuildMappers() {
  FreeMappers();
  TzfFieldsDescriptor& fields = dsAbstractCursor->acFields();
  const int32_t count = dsAbstractCursor->GetFieldCount();
  // The tables are indexed by field number, which starts at 1, and slot 0 stays unused. Three
  // fields give four slots, and the field with index 2 lands in slot 3.
  const size_t n = static_cast<size_t>(count) + 1;
  dsMapperZofrinToVcl.assign(n, {});
  dsMapperVclToZofrin.assign(n, {});
  dsMapperFieldOffset.assign(n, 0);
  dsMappers.assign(n, nullptr);
  for (int32_t i = 0; i < count; ++i) {
    TzfFieldDescriptor& fd = *fields.Field(i);
    const size_t k = static_cast<size_t>(i) + 1;
    std::unique_ptr<TzfBaseVclFieldMapper> m =
        TzfBaseVclFieldMapper::GetMapperForDescriptor(fd, dsMapperZofrinToVcl[k], dsMapperVclToZofrin[k]);
    if (m) {
      // dsMappers only points at the mapper, while dsMapperList owns it. A field without a mapper
      // keeps nullptr here, which InternalOpen tests before binding.
      dsMappers[k] = m.get();
      dsMapperList.push_back(std::move(m));
    }
    dsMapperFieldOffset[k] = fd.fdOffset;
  }
}

void TzfDataset::FreeMappers() {
  dsMapperZofrinToVcl.clear();
  dsMapperVclToZofrin.clear();
  dsMapperFieldOffset.clear();
  dsMappers.clear();
  dsMapperList.clear();
}

void TzfDataset::SetupIndex() {
  // An index of -1 stands for storage order and selects the fixed bookmark size. This has to run
  // before ComputeBufferLayout, which reserves room for the bookmark by that size.
  int32_t index = -1;
  TzfBaseTableDescriptor* td = dsAbstractCursor->acGetTableDescriptor();
  if (td->tdIndicesDescriptor) {
    // A cursor without index support reads in storage order, with the bookmark of a table
    // without indices.
    const uint32_t code = dsAbstractCursor->GetIndexID(index);
    if (code == zfErrNotSupported) index = -1;
    else Check(code);
  }
  SetBookmarkSize(index < 0 ? kStorageOrderBookmarkSize : td->GetBookmarkSize(index));
}

void TzfDataset::ComputeBufferLayout() {
  // No buffer may be in use here: existing ones were allocated with the old size and offsets, and
  // the pool is about to be replaced.
  ZF_ASSERT(dsRecordBufferCount == 0, "zfdb");
  // A buffer holds the record, the bookmark, the calculated fields and the info bytes, in that
  // order. With a record of 100 bytes, a bookmark of 24 and 10 bytes of calculated fields, the
  // offsets are 100, 124 and 134, and the whole buffer takes 139 bytes.
  dsOffsetBookmark = dsRecordLength;
  dsOffsetCalcFlds = dsOffsetBookmark + BookmarkSize();
  dsOffsetRecInfos = dsOffsetCalcFlds + CalcFieldsSize();
  dsRecordBufferSize = dsOffsetRecInfos + kRecInfoSize;
  dsRecordBufferPool = zfGetPool(static_cast<uint32_t>(dsRecordBufferSize));
}

// Runs last for each definition, so for decimal fields the number of decimal places replaces the
// size that the general mapping set.
void TzfDataset::AdjustFieldDef(db::TFieldDef& aFieldDef, const TzfFieldDescriptor& aFieldDescriptor) {
  switch (aFieldDescriptor.fdType) {
    case zftRecRev:
      aFieldDef.SetInternalCalcField(true);
      break;
    case zftBCD:
    case zftFmtBCD:
      aFieldDef.SetPrecision(aFieldDescriptor.fdUnits);
      aFieldDef.SetSize(aFieldDescriptor.fdDecPl);
      break;
    default:
      break;
  }
}

void TzfDataset::InternalInitFieldDefs() {
  db::TFieldDefs& defs = FieldDefs();
  defs.Clear();
  TzfFieldsDescriptor& fields = dsAbstractCursor->acFields();
  const int32_t count = dsAbstractCursor->GetFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const TzfFieldDescriptor& fd = *fields.Field(i);
    db::TFieldType type = db::ftUnknown;
    uint16_t size = 0;
    db::TFieldAttributes attributes;
    TzfBaseVclFieldMapper::MapZofrinDescriptorToVcl(fd, type, size, attributes);
    // A field without a dataset type is left out, but the numbering goes on. If the second of
    // three fields is skipped, the definitions carry the numbers 1 and 3, which still match the
    // mapper slots.
    if (type == db::ftUnknown) continue;
    db::TFieldDef& def = defs.AddFieldDef();
    def.SetName(fd.fdName);
    def.SetFieldNo(i + 1);
    def.SetAttributes(attributes);
    def.SetSize(size);
    def.SetDataType(type);
    def.SetRequired(fd.fdRequired);
    AdjustFieldDef(def, fd);
  }
}

void TzfDataset::InternalOpen() {
  // The order matters from here on: the record length, the bookmark size from SetupIndex and the
  // bound fields all have to be settled before ComputeBufferLayout adds them up, and filters are
  // installed once the fields and handlers exist.
  dsRecordLength = dsAbstractCursor->acFields().GetRecordLength();
  SetupIndex();
  InternalInitFieldDefs();
  if (DefaultFields()) {
    CreateFields();
    if (dsOptions.Contains(dsoAddKeyAsVariantField)) Fields().Add(std::make_unique<TzfKeyAsVariantField>());
  }
  for (int32_t i = 0; i < FieldCount(); ++i) {
    db::TField& f = Fields()[i];
    const int32_t no = f.FieldNo();
    // Fields that are not stored have a number below 1 and so no mapper slot; a stored field may
    // have an empty slot.
    if (no > 0 && static_cast<size_t>(no) < dsMappers.size() && dsMappers[static_cast<size_t>(no)])
      dsMappers[static_cast<size_t>(no)]->Bind(&f);
    // A real stored as a single refuses a value no single holds.
    if (auto* real = dynamic_cast<db::TFloatField*>(&f); real && StoredValueType(f) == db::ftSingle)
      real->SetSingleRange(true);
  }
  BindFields(true);
  ComputeBufferLayout();
  CreateClientHandlers();
  dsExprFilter = dsFuncFilter = 0;
  if (dsFilterTimeout != 500) Check(dsAbstractCursor->FilterSetTimeout(dsFilterTimeout));
  InstallExprFilter(dsFilterType, Filter(), FilterOptions());
  InstallCallbackFilter(false);
  if (Filtered()) ActivateFilters();
  // Reading in blocks starts after the open (DoAfterOpen): until then the fetches read nothing.
  dsInternalWriteOnly = BlockReadSize() > 0;
  InternalFirst();
}

void TzfDataset::InternalClose() {
  // The handlers go while the engine cursor is still there, and the fields are unbound before the
  // default ones are destroyed.
  FreeClientHandlers();
  dsExprFilter = dsFuncFilter = 0;
  BindFields(false);
  if (DefaultFields()) DestroyFields();
}

// ---- record buffers ----

db::TRecordBuffer TzfDataset::AllocRecordBuffer() {
  auto* b = static_cast<uint8_t*>(dsRecordBufferPool.Alloc());
  // Zeroed calculated fields read as null, because GetFieldData takes a leading byte without its
  // lowest bit as no value.
  std::memset(b, 0, static_cast<size_t>(dsRecordBufferSize));
  // Counts the buffers handed out, which ComputeBufferLayout requires to be 0 before it changes
  // the size.
  ++dsRecordBufferCount;
  return b;
}

void TzfDataset::FreeRecordBuffer(db::TRecordBuffer& aBuffer) {
  // A null buffer is ignored, so freeing twice through the same variable does not lower the count
  // twice.
  if (!aBuffer) return;
  dsRecordBufferPool.DisposeDirect(aBuffer);
  aBuffer = nullptr;
  --dsRecordBufferCount;
}

void TzfDataset::InternalInitRecord(db::TRecordBuffer aBuffer) {
  // The record is initialised first and the default values are written over it; the other way
  // round they would be lost.
  dsAbstractCursor->acFields().InitRecord(aBuffer);
  if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesInsert(aBuffer);
  // Clears four of the five info bytes and so leaves the bookmark flag as it was set.
  std::memset(aBuffer + dsOffsetRecInfos, 0, 4);
}

void TzfDataset::ClearCalcFields(db::TRecordBuffer aBuffer) {
  std::memset(aBuffer + dsOffsetCalcFlds, 0, static_cast<size_t>(CalcFieldsSize()));
}

// Decides which record the fields read. The lookup buffer comes first, so Lookup can read a found
// record in whatever state the dataset is. In the filter state the answer is dsRecordToFilter,
// which is also how TFieldsOnRecord points the fields at a work buffer. With nullptr, GetFieldData
// answers that there is no value.
db::TRecordBuffer TzfDataset::ActiveBuffer() const {
  if (dsLookupBuffer) return dsLookupBuffer;
  switch (State()) {
    case db::dsBrowse:
      return IsEmpty() ? nullptr : db::TDataSet::ActiveBuffer();
    case db::dsEdit:
    case db::dsInsert:
    case db::dsBlockRead:
    case db::dsCalcFields:
      return db::TDataSet::ActiveBuffer();
    case db::dsFilter:
      return dsRecordToFilter;
    case db::dsSetKey: {
      db::TRecordBuffer key = nullptr;
      return GetKeyEditBuffer(key) ? key : nullptr;
    }
    default:
      return nullptr;
  }
}

// ---- fetching ----

bool TzfDataset::ServerFilterTimedOut() {
  // Without a handler the answer is false, and the fetch loops then simply try again after a
  // filter timeout.
  bool abort = false;
  if (OnServerFilterTimeout) OnServerFilterTimeout(*this, abort);
  return abort;
}

db::TGetResult TzfDataset::GetRecord(db::TRecordBuffer aBuffer, db::TGetMode aGetMode, bool aDoCheck) {
  if (State() == db::dsBlockRead && aGetMode == db::gmNext) return GetBlockRecord(aBuffer);
  uint32_t code;
  if (aGetMode == db::gmCurrent) {
    // A write-only dataset is treated as empty: no engine call is made, and the codes for the ends
    // of the data take the place of a record.
    code = IsWriteOnly() ? zfErrBOF : dsAbstractCursor->RecordGet(zfltNoLock, aBuffer);
  } else {
    // Flip order reverses the engine's direction: gmNext with the flag set gives true != true,
    // which is false, so the prior record is read.
    const bool forward = (aGetMode == db::gmNext) != dsFlipOrder;
    if (IsWriteOnly()) {
      code = forward ? zfErrEOF : zfErrBOF;
    } else {
      do {
        code = forward ? dsAbstractCursor->RecordGetNext(zfltNoLock, aBuffer)
                       : dsAbstractCursor->RecordGetPrior(zfltNoLock, aBuffer);
      } while (code == zfErrFilterTimeout && !ServerFilterTimedOut());
    }
  }
  switch (code) {
    case 0:
      std::memset(aBuffer + dsOffsetRecInfos, 0, kRecInfoSize);
      // The bookmark is stored beside the record, so that InternalSetToRecord can later bring the
      // engine cursor back to it.
      Check(dsAbstractCursor->GetBookmark(aBuffer + dsOffsetBookmark, static_cast<uint32_t>(BookmarkSize())));
      GetCalcFields(aBuffer);
      return db::grOK;
    case zfErrBOF:
      // The engine reports its own ends, and flip order turns them round. A flipped gmNext that
      // runs off the beginning gets zfErrBOF and answers grEOF, the end as the user of the dataset
      // sees it.
      return dsFlipOrder ? db::grEOF : db::grBOF;
    case zfErrEOF:
      return dsFlipOrder ? db::grBOF : db::grEOF;
    default:
      // Lock conflicts and time-outs raise even unasked: they are not a missing record.
      if (aDoCheck || zfErrorCategory(static_cast<uint16_t>(code)) == 40 || code == zfErrTimeout) RaiseError(code);
      return db::grError;
  }
}

void TzfDataset::InternalFirst() {
  if (State() == db::dsBlockRead) {
    // Drops the block in hand; otherwise GetBlockRecord would go on serving its remaining records
    // after the return to the first one.
    dsBlockReadStream.reset();
    dsBlockReadCount = dsBlockReadPos = 0;
    dsBlockReadEof = false;
  }
  if (IsWriteOnly()) return;
  // In flip order the first record shown is the last one of the engine, so the cursor starts from
  // the end.
  Check(dsFlipOrder ? dsAbstractCursor->SetToEnd() : dsAbstractCursor->SetToBegin());
}

void TzfDataset::InternalLast() {
  if (IsWriteOnly()) return;
  Check(dsFlipOrder ? dsAbstractCursor->SetToBegin() : dsAbstractCursor->SetToEnd());
}

// ---- block reading ----

void TzfDataset::SetBlockReadSize(int32_t aValue) {
  const int32_t old = BlockReadSize();
  db::TDataSet::SetBlockReadSize(aValue);
  SetUniDirectional(aValue > 0);
  // While the dataset is closed the size is only remembered; InternalOpen and DoAfterOpen act on
  // it later.
  if (!Active()) return;
  try {
    ResetBlockRead();
  } catch (...) {
    // If the first block cannot be read, the dataset falls back to ordinary reading from the first
    // record before the error goes on to the caller.
    db::TDataSet::SetBlockReadSize(0);
    SetUniDirectional(false);
    First();
    throw;
  }
  // Leaving block reading refills the record buffers in the ordinary way; going from one block
  // size to another does not need this.
  if (aValue == 0 && old > 0) Resync({});
}

void TzfDataset::ResetBlockRead() {
  dsBlockReadStream.reset();
  dsBlockReadCount = dsBlockReadPos = 0;
  dsBlockReadOffset = 0;
  dsBlockReadEof = false;
  // Outside block reading only the block state is reset. Within it the first record is fetched at
  // once, with the scroll events and the beginning flag that a move to the first record brings.
  if (State() != db::dsBlockRead) return;
  InternalFirst();
  ClearBuffers();
  DoBeforeScroll();
  if (GetNextRecord()) {
    ActivateBuffers();
    BofFlag() = true;
  }
  DataEvent(db::deDataSetChange, 0);
  DoAfterScroll();
}

void TzfDataset::ReadBlock() {
  if (!dsBlockReadStream) dsBlockReadStream = std::make_unique<TzfMemoryStream>();
  uint32_t code;
  do {
    // Emptied here, not left to the cursor: a cursor that appends must not make the old block
    // be read again.
    dsBlockReadStream->Clear();
    code = dsAbstractCursor->RecordGetBatch(BlockReadSize(), dsBlockReadOptions, *dsBlockReadStream, -1,
                                            !dsFlipOrder);
  } while (code == zfErrFilterTimeout && !ServerFilterTimedOut());
  Check(code);
  // The block as the engine wrote it: a code, a count, then the entries; a block that does not
  // hold what it claims is refused rather than read past its end.
  if (dsBlockReadStream->Size() < 8) RaiseError(zfErrFileInvalidData);
  const auto* p = static_cast<const uint8_t*>(dsBlockReadStream->Memory());
  uint32_t blockCode = zfLoadLE<uint32_t>(p);
  const uint32_t count = zfLoadLE<uint32_t>(p + 4);
  // Each entry starts with a length of 4 bytes, which limits the count: a block of 20 bytes has 20
  // - 8 = 12 bytes for entries and can claim at most 3.
  if (count > static_cast<uint64_t>(dsBlockReadStream->Size() - 8) / 4) RaiseError(zfErrFileInvalidData);
  // The code inside the block names the engine's end, so in flip order it is exchanged before the
  // test for the end of the data below.
  if (dsFlipOrder && (blockCode == zfErrBOF || blockCode == zfErrEOF))
    blockCode = blockCode == zfErrBOF ? zfErrEOF : zfErrBOF;
  dsBlockReadCount = static_cast<int32_t>(count);
  dsBlockReadPos = 0;
  // The entries start after the 8 bytes of code and count.
  dsBlockReadOffset = 8;
  // The end of the data may come with entries: they are still served, and the flag only stops the
  // next ReadBlock. A filter timeout inside the block is accepted as well, with as many records as
  // were found.
  if (blockCode == zfErrEOF) dsBlockReadEof = true;
  else if (blockCode != 0 && blockCode != zfErrFilterTimeout) RaiseError(blockCode);
}

db::TGetResult TzfDataset::GetBlockRecord(db::TRecordBuffer aBuffer) {
  if (dsBlockReadPos >= dsBlockReadCount) {
    if (IsWriteOnly() || dsBlockReadEof) return db::grEOF;
    ReadBlock();
    // An empty block that does not report the end, for instance after a filter timeout, is skipped
    // by calling this method again to read the next one.
    if (dsBlockReadCount == 0) return dsBlockReadEof ? db::grEOF : GetBlockRecord(aBuffer);
  }
  const int64_t size = dsBlockReadStream->Size();
  const auto* p = static_cast<const uint8_t*>(dsBlockReadStream->Memory());
  if (dsBlockReadOffset + 4 > size) RaiseError(zfErrFileInvalidData);
  const uint32_t length = zfLoadLE<uint32_t>(p + dsBlockReadOffset);
  // An entry has to hold at least a whole record and must end within the block. What it holds
  // beyond the record is its bookmark.
  if (length < static_cast<uint32_t>(dsRecordLength) || length > size - dsBlockReadOffset - 4)
    RaiseError(zfErrFileInvalidData);
  const uint8_t* entry = p + dsBlockReadOffset + 4;
  std::memcpy(aBuffer, entry, static_cast<size_t>(dsRecordLength));
  // Zeroed first, so no bookmark of an earlier record remains when the entry brings none or a
  // shorter one.
  std::memset(aBuffer + dsOffsetBookmark, 0, static_cast<size_t>(BookmarkSize()));
  if ((dsBlockReadOptions >> gboBookmarks) & 1) {
    const size_t bookmark = std::min<size_t>(length - static_cast<uint32_t>(dsRecordLength),
                                             static_cast<size_t>(BookmarkSize()));
    std::memcpy(aBuffer + dsOffsetBookmark, entry + dsRecordLength, bookmark);
  }
  std::memset(aBuffer + dsOffsetRecInfos, 0, kRecInfoSize);
  // Moves on by the length the entry states, not by the bytes copied. With a record of 100 bytes
  // and a bookmark of 24, the length is 124, and the entry at offset 8 is followed by one at 8 + 4
  // + 124 = 136.
  dsBlockReadOffset += 4 + length;
  ++dsBlockReadPos;
  GetCalcFields(aBuffer);
  return db::grOK;
}

// ---- bookmarks ----

void TzfDataset::GetBookmarkData(db::TRecordBuffer aBuffer, void* aData) {
  std::memcpy(aData, aBuffer + dsOffsetBookmark, static_cast<size_t>(BookmarkSize()));
}

void TzfDataset::SetBookmarkData(db::TRecordBuffer aBuffer, const void* aData) {
  if (aData) {
    std::memcpy(aBuffer + dsOffsetBookmark, aData, static_cast<size_t>(BookmarkSize()));
  } else {
    // Without bookmark data the buffer is marked as lying at the end, so PositionOnActive does not
    // try to go to a bookmark of zeros.
    std::memset(aBuffer + dsOffsetBookmark, 0, static_cast<size_t>(BookmarkSize()));
    aBuffer[dsOffsetRecInfos + 4] = db::bfEOF;
  }
}

db::TBookmarkFlag TzfDataset::GetBookmarkFlag(db::TRecordBuffer aBuffer) {
  if (State() == db::dsBlockRead)
    throw EzfDatabaseError(TzfErrorSource(this), zfErrNotSupported,
                           u"GetBookmarkFlag is not supported in BlockRead mode");
  return static_cast<db::TBookmarkFlag>(aBuffer[dsOffsetRecInfos + 4]);
}

void TzfDataset::SetBookmarkFlag(db::TRecordBuffer aBuffer, db::TBookmarkFlag aValue) {
  // Ignored without an error in these two states, whereas reading the flag during block reading
  // raises.
  if (State() == db::dsInactive || State() == db::dsBlockRead) return;
  aBuffer[dsOffsetRecInfos + 4] = aValue;
}

void TzfDataset::InternalGotoBookmark(const void* aBookmark) {
  if (IsWriteOnly()) return;
  if (!aBookmark) RaiseError(zfErrBookmarkMismatch);
  Check(dsAbstractCursor->SetToBookmark(static_cast<const uint8_t*>(aBookmark), static_cast<uint32_t>(BookmarkSize())));
}

void TzfDataset::InternalSetToRecord(db::TRecordBuffer aBuffer) { InternalGotoBookmark(aBuffer + dsOffsetBookmark); }

// Moves the engine cursor to the record the dataset shows, since fetching for other buffers may
// have left it elsewhere. Only a buffer flagged bfCurrent has a bookmark to go to; for others the
// cursor stays where it is.
void TzfDataset::PositionOnActive() {
  db::TRecordBuffer b = db::TDataSet::ActiveBuffer();
  if (!IsEmpty() && b && GetBookmarkFlag(b) == db::bfCurrent) InternalSetToRecord(b);
}

db::TBookmark TzfDataset::GetBookmark() {
  if (State() != db::dsBlockRead) return db::TDataSet::GetBookmark();
  // In block reading the bookmark in the buffer comes from the block, and without gboBookmarks it
  // is all zeros, so the request is refused rather than answered with those zeros.
  if (((dsBlockReadOptions >> gboBookmarks) & 1) == 0)
    throw EzfDatabaseError(TzfErrorSource(this), zfErrNotSupported,
                           u"GetBookmark is not supported in BlockRead mode without specifying gboBookmarks in "
                           u"BlockReadOptions");
  db::TRecordBuffer b = ActiveBuffer();
  if (!b) return {};
  return db::TBookmark(b + dsOffsetBookmark, b + dsOffsetBookmark + BookmarkSize());
}

bool TzfDataset::BookmarkValid(const db::TBookmark& aBookmark) {
  if (!Active() || aBookmark.empty() || IsWriteOnly()) return false;
  if (static_cast<int32_t>(aBookmark.size()) != BookmarkSize()) return false;
  // The test moves the engine cursor, so the base class is told that its idea of the position no
  // longer holds. The read without a buffer then checks that the record still exists.
  CursorPosChanged();
  return dsAbstractCursor->SetToBookmark(aBookmark.data(), static_cast<uint32_t>(BookmarkSize())) == 0 &&
         dsAbstractCursor->RecordGet(zfltNoLock, nullptr) == 0;
}

int32_t TzfDataset::CompareBookmarks(const db::TBookmark& aBookmark1, const db::TBookmark& aBookmark2) {
  // Empty bookmarks are ordered without asking the engine: two are equal, and one sorts before a
  // bookmark that is set, whatever the flip order.
  if (aBookmark1.empty() && aBookmark2.empty()) return 0;
  if (aBookmark1.empty()) return -1;
  if (aBookmark2.empty()) return 1;
  CheckActive();
  if (static_cast<int32_t>(aBookmark1.size()) != BookmarkSize() ||
      static_cast<int32_t>(aBookmark2.size()) != BookmarkSize())
    RaiseError(zfErrBookmarkMismatch);
  TValueRelationship result = 0;
  Check(dsAbstractCursor->CompareBookmarks(aBookmark1.data(), aBookmark2.data(),
                                           static_cast<uint32_t>(BookmarkSize()), result));
  // The engine compares in its own order, so the sign is turned for flip order: -1 becomes 1.
  return dsFlipOrder ? -result : result;
}

bool TzfDataset::GetCurrentRecord(db::TRecordBuffer aBuffer) {
  if (IsWriteOnly() || IsEmpty()) return false;
  db::TRecordBuffer b = db::TDataSet::ActiveBuffer();
  if (!b || GetBookmarkFlag(b) != db::bfCurrent) return false;
  // The engine cursor is brought to the active record first; otherwise the read could return
  // whichever record was fetched last.
  UpdateCursorPos();
  return dsAbstractCursor->RecordGet(zfltNoLock, aBuffer) == 0;
}

// ---- counts and numbers ----

int32_t TzfDataset::GetRecordCount() {
  CheckActive();
  uint32_t count = 0;
  Check(dsAbstractCursor->GetRecordCount(count, false));
  return static_cast<int32_t>(count);
}

void TzfDataset::RecordCountAsync(TzfAbstractTaskInfo*& aTaskInfo) {
  // Cleared before anything can raise, so the caller is not left with an old pointer after an
  // error.
  aTaskInfo = nullptr;
  CheckActive();
  Check(dsAbstractCursor->GetRecordCountAsync(aTaskInfo));
}

bool TzfDataset::IsSequenced() {
  return !IsUniDirectional() && dsOptions.Contains(dsoRecNoSupport) && dsAbstractCursor &&
         dsAbstractCursor->RecNoSupported() == 0;
}

int32_t TzfDataset::GetRecNo() {
  if (!IsSequenced()) return -1;
  CheckActive();
  // The engine numbers the record its cursor stands on, which need not be the one shown. A failure
  // to number it answers -1, as for a dataset without record numbers.
  PositionOnActive();
  uint32_t recNo = 0;
  if (dsAbstractCursor->RecNoGet(recNo, dsFlipOrder) != 0) return -1;
  return static_cast<int32_t>(recNo);
}

void TzfDataset::SetRecNo(int32_t aRecNo) {
  CheckBrowseMode();
  if (!IsSequenced()) return;
  CheckActive();
  CheckBiDirectional();
  DoBeforeScroll();
  // A number the engine refuses ends the move without an error and without a resynchronisation.
  if (dsAbstractCursor->RecNoSet(static_cast<uint32_t>(aRecNo), dsFlipOrder) != 0) return;
  Resync({db::rmExact, db::rmCenter});
  DoAfterScroll();
}

// ---- locating ----

std::vector<rtl::Variant> TzfDataset::LocateKeyValues(const rtl::Variant& aKeyValues, size_t aCount) const {
  const bool list = aKeyValues.VarType() == rtl::varVariantArray;
  // An array of bytes is the value of one bytes field, never a list of values.
  if (aCount == 0 || (aCount > 1 && !list)) RaiseError(zfErrInvalidParam);
  if (!list) return {aKeyValues};
  const int64_t low = aKeyValues.ArrayLowBound();
  // Widened to 64 bits before the subtraction, so extreme array bounds cannot overflow.
  const int64_t count = int64_t{aKeyValues.ArrayHighBound()} - low + 1;
  // Several fields need exactly as many values. A single field accepts a longer array, from which
  // only the first element is taken.
  if (count < 1 || (aCount > 1 && count != static_cast<int64_t>(aCount))) RaiseError(zfErrInvalidParam);
  std::vector<rtl::Variant> values;
  for (size_t i = 0; i < aCount; ++i) {
    values.push_back(aKeyValues.GetElement(static_cast<int32_t>(low + static_cast<int64_t>(i))));
    if (values.back().VarType() == rtl::varVariantArray) RaiseError(zfErrInvalidParam);
  }
  return values;
}

// An empty text counts as null for a field that does not hold text: "" sought in an integer field
// looks for records without a value, while in a text field it looks for the empty text.
bool TzfDataset::LocatesNull(const db::TField& aField, const rtl::Variant& aValue) {
  if (aValue.IsEmptyOrNull()) return true;
  return aValue.IsStr() && !zfIsTextFieldType(aField.DataType()) && aValue.AsString().empty();
}

// A field may present a single as a wider real. Searching needs the stored type, because 0.1 as a
// single is about 0.1000000015 and would not equal the double 0.1.
db::TFieldType TzfDataset::StoredValueType(const db::TField& aField) const {
  const int32_t no = aField.FieldNo();
  if (dsAbstractCursor && no >= 1 && no <= dsAbstractCursor->acFields().GetFieldCount() &&
      dsAbstractCursor->acFields().Field(no - 1)->fdType == zftSingle)
    return db::ftSingle;
  return aField.DataType();
}

namespace {
// The decimal a real given stands for, written with a point: its shortest text that reads back as
// the same real (the decimal written for it), and from 2^53 on, where every real is an integer,
// that integer with all its digits (what an integer field takes from it). Empty for an infinity
// or NaN.
std::string RealDecimalText(double aValue) {
  if (!std::isfinite(aValue)) return {};
  // Large enough for the longest case below: the greatest double has 309 digits before the point,
  // and a sign may precede them.
  char text[400];
  if (std::fabs(aValue) >= 0x1p53) {
    std::snprintf(text, sizeof text, "%.0f", aValue);
  } else {
    const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, aValue);
    *r.ptr = 0;
  }
  return text;
}

bool RealAsDecimal(double aValue, rtl::TDecimalText& aDecimal) {
  const std::string text = RealDecimalText(aValue);
  return !text.empty() && rtl::ParseDecimalText(rtl::u16(text), u'.', aDecimal);
}
}  // namespace

// Gives integer and currency fields a real as decimal text, so that they convert the digits as
// written rather than a binary approximation: 0.1 arrives as the text 0.1. Other values and field
// types take what was given, as do infinities and NaN, which have no decimal text.
rtl::Variant TzfDataset::SoughtValue(const db::TField& aField, const rtl::Variant& aGiven) {
  if (aGiven.VarType() != rtl::varDouble && aGiven.VarType() != rtl::varSingle) return aGiven;
  switch (aField.DataType()) {
    case db::ftSmallint: case db::ftInteger: case db::ftWord: case db::ftAutoInc: case db::ftLargeint:
    case db::ftLongWord: case db::ftShortint: case db::ftByte: case db::ftCurrency: case db::ftBCD:
      break;
    default:
      return aGiven;
  }
  std::string text = RealDecimalText(aGiven.AsDouble());
  if (text.empty()) return aGiven;
  // The field reads text with the process's decimal separator.
  std::replace(text.begin(), text.end(), '.', static_cast<char>(rtl::DefaultFormatSettings().DecimalSeparator));
  return rtl::Variant(rtl::u16(text));
}

// Compares what the field now holds with what was asked for; the sign is that of held against
// given. It shows whether storing the value changed it: 1.23456 put into a field with 4 decimals
// no longer equals the value given. An answer of 0 also covers the cases that cannot be compared,
// so those do not stop a search.
int TzfDataset::GivenValueOrder(const db::TField& aField, const rtl::Variant& aGiven) const {
  switch (aField.DataType()) {
    case db::ftSmallint: case db::ftInteger: case db::ftWord: case db::ftAutoInc: case db::ftLargeint:
    case db::ftLongWord: case db::ftShortint: case db::ftByte: case db::ftCurrency: case db::ftBCD: case db::ftFMTBcd:
      break;
    default:
      return 0;
  }
  if (aField.IsNull()) return 0;
  rtl::TDecimalText given, held;
  try {
    if (aGiven.IsStr()) {
      if (!rtl::ParseDecimalText(aGiven.AsString(), rtl::DefaultFormatSettings().DecimalSeparator, given)) return 0;
    } else if ((aGiven.VarType() == rtl::varDouble || aGiven.VarType() == rtl::varSingle) &&
               aField.DataType() != db::ftFMTBcd) {
      // A packed decimal field takes a real as its 15-digit decimal (below); the others take the
      // real itself.
      if (!RealAsDecimal(aGiven.AsDouble(), given)) return 0;
    } else if (aGiven.IsFloat() || aGiven.IsOrdinal() || aGiven.VarType() == rtl::varCurrency ||
               aGiven.VarType() == rtl::varFMTBcd) {
      if (aGiven.VarType() == rtl::varBoolean || !rtl::BcdToDecimal(aGiven.AsBcd(), given)) return 0;
    } else {
      return 0;
    }
    if (!rtl::BcdToDecimal(aField.AsVariant().AsBcd(), held)) return 0;
  } catch (const rtl::EVariantError&) {
    return 0;
  }
  // The engine's decimal fields keep the digits their decimals hold: the mappers cut the rest.
  const int32_t no = aField.FieldNo();
  if (dsAbstractCursor && no >= 1 && no <= dsAbstractCursor->acFields().GetFieldCount()) {
    const TzfFieldDescriptor& fd = *dsAbstractCursor->acFields().Field(no - 1);
    int32_t places = -1;
    if (fd.fdType == zftFmtBCD) places = fd.fdDecPl;
    // A BCD descriptor without units whose decimals lie outside 1 to 4 counts as having 4.
    if (fd.fdType == zftBCD) places = fd.fdUnits == 0 && (fd.fdDecPl < 1 || fd.fdDecPl > 4) ? 4 : fd.fdDecPl;
    // Exponent is the number of digits before the point, so the digits less the exponent are the
    // decimals. For 1.23456 that is 6 - 1 = 5; with 4 places the digits are cut to 1 + 4 = 5,
    // leaving 1.2345. If no digit remains, the value becomes zero.
    if (places >= 0 && static_cast<int64_t>(held.Digits.size()) - held.Exponent > places) {
      held.Digits.resize(static_cast<size_t>(std::max<int64_t>(0, int64_t{held.Exponent} + places)));
      while (!held.Digits.empty() && held.Digits.back() == '0') held.Digits.pop_back();
      if (held.Digits.empty()) held = rtl::TDecimalText{};
    }
  }
  return rtl::CompareDecimal(held, given);
}

// Answers whether the fields took the sought values unchanged, which needs the fields filled by
// FillLocateRecord and still reading that buffer. Values that stand for null are passed over, as
// there is nothing to compare.
bool TzfDataset::HoldGivenValues(const std::vector<db::TField*>& aFields,
                                 const std::vector<rtl::Variant>& aValues) const {
  for (size_t i = 0; i < aFields.size(); ++i)
    if (!LocatesNull(*aFields[i], aValues[i]) && GivenValueOrder(*aFields[i], aValues[i]) != 0) return false;
  return true;
}

// While this object lives, the dataset is in the filter state with aWork as its record, so reading
// or setting a field works on aWork and not on the active record. The previous record is saved so
// that uses can nest.
TzfDataset::TFieldsOnRecord::TFieldsOnRecord(TzfDataset& aDataSet, db::TRecordBuffer aWork)
    : FTemp(aDataSet, db::dsFilter), FDataSet(aDataSet), FSaved(aDataSet.dsRecordToFilter) {
  aDataSet.dsRecordToFilter = aWork;
}

// The record pointer is restored here, and the state after it, because the member FTemp is
// destroyed once this body has run.
TzfDataset::TFieldsOnRecord::~TFieldsOnRecord() { FDataSet.dsRecordToFilter = FSaved; }

void TzfDataset::FillLocateRecord(db::TRecordBuffer aWork, const std::vector<db::TField*>& aFields,
                                  const std::vector<rtl::Variant>& aValues) {
  // Clears out what the buffer last held and sets defaults; the sought values then go over them.
  // The caller must have a TFieldsOnRecord on aWork, or the fields would be set elsewhere.
  InitRecord(aWork);
  for (size_t i = 0; i < aFields.size(); ++i) {
    if (LocatesNull(*aFields[i], aValues[i]))
      aFields[i]->Clear();
    else
      aFields[i]->SetAsVariant(SoughtValue(*aFields[i], aValues[i]));
  }
}

bool TzfDataset::LocateRecord(const UnicodeString& aKeyFields, const rtl::Variant& aKeyValues,
                              db::TLocateOptions aOptions, bool aNoRead) {
  CheckBrowseMode();
  // The search moves the engine cursor, so the base class must not rely on the position it knew.
  CursorPosChanged();
  if (IsWriteOnly()) return false;
  std::vector<db::TField*> fields;
  GetFieldList(fields, aKeyFields);
  const std::vector<rtl::Variant> values = LocateKeyValues(aKeyValues, fields.size());
  std::vector<TzfLocateTerm> terms;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The engine filters on stored fields only.
    if (fields[i]->FieldNo() < 1) RaiseError(zfErrNotSupported);
    terms.push_back({fields[i]->FieldNo(), fields[i]->FieldName(),
                     LocatesNull(*fields[i], values[i]) ? rtl::Variant::Null() : values[i],
                     StoredValueType(*fields[i])});
  }
  // A number, date or Boolean is searched for as its field holds it: the value goes through the
  // field as the search through an index does (a text is converted, or refused with the field's
  // error), never compared as text with a number.
  std::vector<size_t> typed;
  for (size_t i = 0; i < fields.size(); ++i)
    if (!terms[i].Value.IsNull() && TakesFieldValue(fields[i]->DataType())) typed.push_back(i);
  if (!typed.empty()) {
    // The buffer after those that hold fetched records serves as work space, which leaves the
    // shown records untouched.
    db::TRecordBuffer work = Buffer(BufferedRecordCount());
    // Has to stay alive until the values are read back at the end of this block, since they come
    // out of the work buffer through the fields.
    TFieldsOnRecord on(*this, work);
    std::vector<db::TField*> typedFields;
    std::vector<rtl::Variant> typedValues;
    for (size_t i : typed) {
      typedFields.push_back(fields[i]);
      typedValues.push_back(terms[i].Value);
    }
    FillLocateRecord(work, typedFields, typedValues);
    // If a field cannot hold the value exactly, no record can contain it, so the search ends here;
    // going on would find records with the rounded value.
    if (!HoldGivenValues(typedFields, typedValues)) return false;
    for (size_t i : typed) terms[i].Value = fields[i]->AsVariant();
  }
  TzfCANExpr expression;
  try {
    expression = TzfLocateExpressionBuilder().Build(terms, aOptions.Contains(db::loCaseInsensitive),
                                                     aOptions.Contains(db::loPartialKey));
  } catch (const rtl::EVariantError&) {
    // A value that has no form in a filter expression (an array of bytes, say).
    RaiseError(zfErrInvalidParam);
  }
  TzfSimpleExpressionFilterDescriptor filter(std::move(expression), zfThreadLocaleAnsiCodePage());
  // Searches backwards in flip order, so the record found is the first match in the order shown.
  uint32_t code = dsAbstractCursor->SetToFilter(&filter, nullptr, !dsFlipOrder);
  // Lookup needs the record itself and gets it in the spare buffer. Locate skips the read, because
  // Resync fetches the record anyway.
  if (code == 0 && !aNoRead) code = dsAbstractCursor->RecordGet(zfltNoLock, Buffer(BufferedRecordCount()));
  // These two codes mean that nothing matches; other failures raise.
  if (code == zfErrNoCurrRec || code == zfErrRecNotFound) return false;
  Check(code);
  return true;
}

bool TzfDataset::Locate(const UnicodeString& aKeyFields, const rtl::Variant& aKeyValues,
                        db::TLocateOptions aOptions) {
  DoBeforeScroll();
  for (int attempt = 1;; ++attempt) {
    if (!LocateRecord(aKeyFields, aKeyValues, aOptions, true)) return false;
    try {
      Resync({db::rmExact, db::rmCenter});
      break;
    } catch (const EzfDatabaseError& e) {
      // The record went between the search and the re-synchronisation: search again.
      if (e.ErrorCode() != zfErrKeyOrRecDeleted || attempt >= 100) throw;
    }
  }
  DoAfterScroll();
  return true;
}

rtl::Variant TzfDataset::Lookup(const UnicodeString& aKeyFields, const rtl::Variant& aKeyValues,
                                const UnicodeString& aResultFields) {
  // Finding nothing gives an Empty variant.
  if (!LocateRecord(aKeyFields, aKeyValues, {}, false)) return rtl::Variant();
  db::TRecordBuffer spare = Buffer(BufferedRecordCount());
  std::memset(spare + dsOffsetRecInfos, 0, kRecInfoSize);
  GetCalcFields(spare);
  struct TRestore {
    db::TRecordBuffer& Ref;
    ~TRestore() { Ref = nullptr; }
  } restore{dsLookupBuffer};
  // From here ActiveBuffer answers the found record, so FieldValues reads it while the active
  // record stays as it is. The restorer declared above resets the pointer even if reading a field
  // throws.
  dsLookupBuffer = spare;
  return FieldValues(aResultFields);
}

// ---- field values ----

bool TzfDataset::GetFieldData(db::TField* aField, void* aBuffer) {
  db::TRecordBuffer b = ActiveBuffer();
  if (!b) return false;
  const int32_t no = aField->FieldNo();
  if (no < 1) {
    // A calculated field is stored as one flag byte followed by its data; the lowest bit of the
    // flag says that there is a value.
    const uint8_t* p = b + dsOffsetCalcFlds + aField->Offset();
    if ((p[0] & 1) == 0) return false;
    if (aBuffer) std::memcpy(aBuffer, p + 1, static_cast<size_t>(aField->DataSize()));
    return true;
  }
  if (static_cast<size_t>(no) >= dsMapperZofrinToVcl.size()) return false;
  // The record descriptor counts fields from 0 and the mapper tables from 1: field number 3 is
  // tested as 2 here and uses slot 3 below.
  if (dsAbstractCursor->acFields().IsRecordFieldNull(no - 1, b)) return false;
  const TzfVclMapperMethod& m = dsMapperZofrinToVcl[static_cast<size_t>(no)];
  if (!m.IsSet()) return false;
  // A caller that passes no buffer only learns whether there is a value. Otherwise the mapper
  // converts from the field's offset in the record into the form the field expects.
  if (aBuffer) m(b + dsMapperFieldOffset[static_cast<size_t>(no)], aBuffer);
  return true;
}

}  // namespace zf
