/*
 * Keeps a window of record buffers in step with a descendant's cursor and runs the open, browse,
 * edit and close states around it. Navigation empties or slides the window through GetNextRecord
 * and GetPriorRecord; Post, Cancel, Delete and Refresh end in Resync, which rebuilds it around the
 * cursor's record. FActiveRecord indexes the record the user stands on and FCurrentRecord the one
 * the cursor stands on, so UpdateCursorPos has to run before a hook that works at the cursor.
 * Changes reach the data sources through DataEvent, which holds them back during temporary states
 * and while controls are disabled.
 */
#include "platform/db/dbDataSet.h"

#include <algorithm>

#include "platform/db/dbDataSource.h"

namespace zf::db {

// ---- TFields -------------------------------------------------------------------------------------

TField& TFields::operator[](int32_t aIndex) const {
  // The range is tested on the signed value, because a negative index cast to size_t would become
  // a huge one.
  if (aIndex < 0 || aIndex >= Count()) DatabaseError(kSFieldIndexError, FDataSet);
  return *FItems[static_cast<size_t>(aIndex)];
}

// Both checks run before the field is taken over, so a refused field dies with the argument and
// the list stays unchanged. The returned pointer survives later additions, since the vector moves
// the owning pointers and not the fields; Clear ends it.
TField* TFields::Add(std::unique_ptr<TField> aField) {
  FDataSet->CheckInactive();
  if (FindField(aField->FieldName())) DatabaseErrorFmt(kSDuplicateFieldName, {aField->FieldName()}, FDataSet);
  aField->SetDataSet(FDataSet);
  FItems.push_back(std::move(aField));
  return FItems.back().get();
}

TField* TFields::FindField(rtl::UnicodeStringView aName) const {
  for (const auto& f : FItems)
    if (rtl::SameText(f->FieldName(), aName)) return f.get();
  return nullptr;
}

TField& TFields::FieldByName(rtl::UnicodeStringView aName) const {
  TField* f = FindField(aName);
  if (!f) DatabaseErrorFmt(kSFieldNotFound, {UnicodeString(aName)}, FDataSet);
  return *f;
}

// BindFields numbers calculated and lookup fields 0, so a search for 0 gives the first field with
// that number, not a unique one.
TField* TFields::FieldByNumber(int32_t aFieldNo) const {
  for (const auto& f : FItems)
    if (f->FieldNo() == aFieldNo) return f.get();
  return nullptr;
}

// ---- construction --------------------------------------------------------------------------------

TDataSet::TDataSet(rtl::TComponent* aOwner) : rtl::TComponent(aOwner), FFields(this), FFieldDefs(this) {}

TDataSet::~TDataSet() {
  // The record buffers belong to the descendant's hooks, which are gone by now: a descendant
  // closes in its own destructor (or through Free, which closes in BeforeDestruction).
  std::vector<TDataSource*> sources = FDataSources;
  // The walk uses a copy, so a change to FDataSources during UpdateState cannot upset it. Each
  // source's pointer is cleared first, so that UpdateState already finds no dataset.
  for (TDataSource* s : sources) {
    s->FDataSet = nullptr;
    s->UpdateState();
  }
}

void TDataSet::BeforeDestruction() {
  try {
    Close();
  } catch (...) {
    // The close may have stopped at any step, so the state is set directly, without an event to
    // the links. Freeing again after a close that got past that point finds an empty list and does
    // nothing.
    FState = dsInactive;
    ClearBuffers();
    FreeBuffers();
  }
  rtl::TComponent::BeforeDestruction();
}

// ---- checks --------------------------------------------------------------------------------------

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(kSDataSetClosed, this);
}
void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(kSDataSetOpen, this);
}
void TDataSet::CheckBiDirectional() const {
  if (FUniDirectional) DatabaseError(kSDataSetUnidirectional, this);
}
void TDataSet::CheckEditing() const {
  if (FState != dsEdit && FState != dsInsert) DatabaseError(kSNotEditing, this);
}
void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError(kSDataSetReadOnly, this);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (FState) {
    case dsEdit:
    case dsInsert:
      // The links write their pending input first, and that can set FModified through
      // deFieldChange; testing the flag earlier would cancel a record whose only change was still
      // in a control.
      UpdateRecord();
      if (FModified)
        Post();
      else
        Cancel();
      break;
    // TDataSet::Post returns after UpdateRecord in this state, so leaving dsSetKey is up to an
    // override.
    case dsSetKey: Post(); break;
    default: break;
  }
}

// ---- state ---------------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState aValue) {
  // Setting the present state again keeps FModified and sends nothing; a real change clears the
  // flag before the links hear of it.
  if (FState == aValue) return;
  FState = aValue;
  FModified = false;
  DataEvent(deUpdateState, 0);
}

// Puts the state in place without an event and stacks FModified, so temporary states can nest if
// they are restored in reverse order. A non-empty stack is also what keeps DataEvent from reaching
// the links.
TDataSetState TDataSet::SetTempState(TDataSetState aValue) {
  TDataSetState old = FState;
  FTempModified.push_back(FModified);
  FState = aValue;
  FModified = false;
  return old;
}

void TDataSet::RestoreState(TDataSetState aValue) {
  FState = aValue;
  if (!FTempModified.empty()) {
    FModified = FTempModified.back();
    FTempModified.pop_back();
  }
}

TTempState::TTempState(TDataSet& aDataSet, TDataSetState aState) : FDataSet(aDataSet), FOld(aDataSet.SetTempState(aState)) {}
TTempState::~TTempState() { FDataSet.RestoreState(FOld); }

// ---- opening and closing -------------------------------------------------------------------------

void TDataSet::SetActive(bool aValue) {
  if (aValue == Active()) return;
  if (aValue) {
    DoBeforeOpen();
    FState = dsOpening;  // links hear of the dataset only once it is open
    try {
      OpenCursor(false);
      // In dsOpening this only sizes the list: no cursor is positioned and no Resync runs, as the
      // first records come from FillForward below.
      UpdateBufferCount();
      ClearBuffers();
      FillForward();
      FBOF = true;
      // Reaching the end while filling does not count as Eof. Three records in a window of ten
      // leave it false, so a loop that runs until Eof still visits them.
      FEOF = FRecordCount == 0;
    } catch (...) {
      // A second failure while closing is swallowed, so the caller gets the error that stopped the
      // open.
      FState = dsInactive;
      try {
        CloseCursor();
      } catch (...) {
      }
      throw;
    }
    FState = dsInactive;
    SetState(dsBrowse);
    DoAfterOpen();
    if (!IsEmpty()) DoAfterScroll();
  } else {
    DoBeforeClose();
    // The links learn of the close while the buffers still exist, and ActiveBuffer answers nullptr
    // from here on. This method itself neither posts nor cancels a pending edit.
    SetState(dsInactive);
    CloseCursor();
    DoAfterClose();
  }
}

void TDataSet::OpenCursor(bool aInfoQuery) {
  if (aInfoQuery) {
    InternalInitFieldDefs();
  } else {
    // Decided before InternalOpen, which may add default fields and so make the count non-zero.
    FDefaultFields = FFields.Count() == 0;
    InternalOpen();
  }
}

void TDataSet::CloseCursor() {
  FBlockReadSize = 0;
  // The buffers go before InternalClose, so the descendant's FreeRecordBuffer still runs with its
  // cursor open.
  ClearBuffers();
  FreeBuffers();
  InternalClose();
  // The descendant's close has destroyed default fields; fields added from now on are the
  // application's own, which a later information-only open must not destroy.
  FDefaultFields = false;
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
  } else {
    OpenCursor(true);
    CloseCursor();
  }
  // Set last, so an error on the way leaves the flag as it was.
  FFieldDefs.SetUpdated(true);
}

void TDataSet::InitFieldDefsFromFields() {
  FFieldDefs.Clear();
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField& f = FFields[i];
    if (f.FieldKind() != fkData) continue;
    TFieldDef& def = FFieldDefs.Add(f.FieldName(), f.DataType(), f.Size(), f.Required());
    if (f.ReadOnly()) def.SetAttributes(def.Attributes() + TFieldAttributes{faReadonly});
    // Add takes no precision, so the two decimal field classes hand theirs over separately.
    if (auto* bcd = dynamic_cast<TBCDField*>(&f)) def.SetPrecision(bcd->Precision());
    if (auto* fmt = dynamic_cast<TFMTBCDField*>(&f)) def.SetPrecision(fmt->Precision());
  }
}

void TDataSet::CreateFields() {
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
    const TFieldDef& def = FFieldDefs[i];
    if (!def.Attributes().Contains(faHiddenCol)) def.CreateField(*this);
  }
}

void TDataSet::DestroyFields() { FFields.Clear(); }

namespace {
// BindFields treats these three types as interchangeable: an ftString field may bind to an
// ftFixedChar definition, while other types must match exactly.
bool IsText8(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftGuid; }
}  // namespace

void TDataSet::BindFields(bool aBinding) {
  // Reset for unbinding too, after which GetCalcFields has nothing to do and returns at once.
  FCalcFieldsSize = 0;
  FInternalCalcFields = false;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField& f = FFields[i];
    if (aBinding) {
      if (f.FieldKind() == fkCalculated || f.FieldKind() == fkLookup) {
        f.SetFieldNo(0);
        // Offsets count from the start of the calculated area. Two fields with data sizes 4 and 8
        // get offsets 0 and 5, and the area ends up 14 bytes long, flag bytes included.
        f.SetOffset(FCalcFieldsSize);
        FCalcFieldsSize += f.DataSize() + 1;  // a flag byte, then the value
      } else {
        int32_t d = FFieldDefs.IndexOf(f.FieldName());
        if (d < 0) DatabaseErrorFmt(kSFieldNotFound, {f.DisplayName()}, this);
        const TFieldDef& def = FFieldDefs[d];
        if (def.DataType() != f.DataType() && !(IsText8(def.DataType()) && IsText8(f.DataType())))
          DatabaseErrorFmt(kSFieldTypeMismatch,
                           {f.DisplayName(), FieldTypeName(def.DataType()), FieldTypeName(f.DataType())}, this);
        f.SetFieldNo(def.FieldNo());
        if (def.InternalCalcField() || f.FieldKind() == fkInternalCalc) FInternalCalcFields = true;
      }
    }
    f.Bind(aBinding);
  }
}

void TDataSet::GetFieldList(std::vector<TField*>& aList, rtl::UnicodeStringView aFieldNames) const {
  // Names are appended to whatever aList holds; an unknown name raises with the earlier ones
  // already added.
  for (const UnicodeString& name : ExtractFieldNames(aFieldNames)) aList.push_back(&FieldByName(name));
}

Variant TDataSet::FieldValues(rtl::UnicodeStringView aFieldNames) const {
  std::vector<TField*> fields;
  GetFieldList(fields, aFieldNames);
  if (fields.size() == 1) return fields[0]->Value();
  std::vector<Variant> values;
  values.reserve(fields.size());
  for (TField* f : fields) values.push_back(f->Value());
  return rtl::VarArrayOf(std::move(values));
}

// ---- the ring ------------------------------------------------------------------------------------

void TDataSet::FreeBuffers() noexcept {
  while (!FBuffers.empty()) {
    // Taken off the list before it is freed, so a buffer whose release fails is not tried twice.
    TRecordBuffer b = FBuffers.back();
    FBuffers.pop_back();
    try {
      FreeRecordBuffer(b);
    } catch (...) {
    }
  }
}

void TDataSet::SetBufListSize(int32_t aValue) {
  size_t wanted = static_cast<size_t>(std::max(aValue, 0));
  if (wanted == 0) {
    ClearBuffers();
    FreeBuffers();
    return;
  }
  int32_t shown = static_cast<int32_t>(wanted) - 1;
  if (FRecordCount > shown) {
    // Keep the active record on show: drop records before it first.
    if (FActiveRecord >= shown) {
      // Shrinking to 4 buffers leaves 3 for show. With 6 records and record 4 active, drop is 2:
      // the first two buffers rotate to the back, the active index becomes 2, the last place on
      // show, and the count is then cut to 3.
      int32_t drop = FActiveRecord - shown + 1;
      std::rotate(FBuffers.begin(), FBuffers.begin() + drop, FBuffers.end());
      FActiveRecord -= drop;
      FRecordCount -= drop;
    }
    FRecordCount = std::min(FRecordCount, shown);
    // The indexes now name other records, so the remembered cursor index no longer holds.
    CursorPosChanged();
  }
  while (FBuffers.size() > wanted) {
    TRecordBuffer b = FBuffers.back();
    FBuffers.pop_back();
    FreeRecordBuffer(b);
  }
  while (FBuffers.size() < wanted) FBuffers.push_back(AllocRecordBuffer());
}

void TDataSet::UpdateBufferCount() {
  int32_t n = 1;
  for (TDataSource* s : FDataSources)
    for (TDataLink* l : s->FLinks) n = std::max(n, l->BufferCount());
  // The list size is tested as well, because a close frees the buffers but leaves FBufferCount at
  // its old value.
  if (n == FBufferCount && FBuffers.size() == static_cast<size_t>(n) + 1) return;
  // The cursor goes to the active record while the old indexes still hold, so that the Resync
  // below reads that same record.
  if (FState != dsInactive && FState != dsOpening) UpdateCursorPos();
  FBufferCount = n;
  SetBufListSize(n + 1);
  // Refilled in browse state only: a re-read during an edit would replace the buffer being edited.
  if (FState == dsBrowse && FRecordCount > 0) Resync({});
}

void TDataSet::ClearBuffers() {
  // Only the counters and flags change; the buffers stay allocated for the next fetch.
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

void TDataSet::ActivateBuffers() {
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

TRecordBuffer TDataSet::ActiveBuffer() const {
  switch (FState) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
    case dsBlockRead:
      return FRecordCount > 0 ? FBuffers[static_cast<size_t>(FActiveRecord)] : nullptr;
    // While fields are calculated, reads and writes go to the buffer being computed, which need
    // not be the active record's.
    case dsCalcFields:
    case dsInternalCalc:
      return FCalcBuffer;
    default:
      return nullptr;
  }
}

TGetResult TDataSet::Fetch(TRecordBuffer aBuffer, TGetMode aMode) {
  TGetResult r = GetRecord(aBuffer, aMode, true);
  if (r == grError) DatabaseError(kSRecordFetchFailed, this);
  return r;
}

void TDataSet::SetCurrentRecord(int32_t aIndex) {
  // An equal index means no hook is called, so code that reorders the buffers or moves the cursor
  // has to update FCurrentRecord or call CursorPosChanged; otherwise a needed move would be
  // skipped.
  if (FCurrentRecord == aIndex) return;
  if (!FUniDirectional) {
    TRecordBuffer b = FBuffers[static_cast<size_t>(aIndex)];
    switch (GetBookmarkFlag(b)) {
      case bfCurrent:
      // For a record made by Insert the buffer carries its neighbour's bookmark, so the cursor
      // goes to that neighbour.
      case bfInserted: InternalSetToRecord(b); break;
      case bfBOF: InternalFirst(); break;
      case bfEOF: InternalLast(); break;
    }
  }
  FCurrentRecord = aIndex;
}

void TDataSet::UpdateCursorPos() {
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

bool TDataSet::GetNextRecord() {
  // The next record is counted from the last one on show, wherever the cursor stood before. With
  // nothing on show the cursor stays where InternalFirst put it.
  if (FRecordCount > 0) SetCurrentRecord(FRecordCount - 1);
  if (Fetch(FBuffers[static_cast<size_t>(FRecordCount)], gmNext) != grOK) {
    // The failed step may have left the cursor beyond the last record, so its position counts as
    // unknown.
    CursorPosChanged();
    return false;
  }
  if (FRecordCount < FBufferCount) {
    ++FRecordCount;
  } else {
    // The ring is full: the first record leaves and its buffer becomes the spare.
    std::rotate(FBuffers.begin(), FBuffers.begin() + 1, FBuffers.begin() + FRecordCount + 1);
    // Buffers A B C with D just read become B C D, with A as the spare. The index drops by one to
    // stay on the same record; if A was active, index 0 now means B.
    if (FActiveRecord > 0) --FActiveRecord;
  }
  FCurrentRecord = FRecordCount - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  if (Fetch(FBuffers[static_cast<size_t>(FRecordCount)], gmPrior) != grOK) {
    CursorPosChanged();
    return false;
  }
  // The spare moves to the front; a full ring's last record becomes the spare.
  std::rotate(FBuffers.begin(), FBuffers.begin() + FRecordCount, FBuffers.begin() + FRecordCount + 1);
  if (FRecordCount < FBufferCount) ++FRecordCount;
  // Every record moved up one place, so the index follows it. If the active record was the last of
  // a full window it has just become the spare, and the new last record is active instead.
  FActiveRecord = std::min(FActiveRecord + 1, FRecordCount - 1);
  FCurrentRecord = 0;
  return true;
}

void TDataSet::FillForward() {
  while (FRecordCount < FBufferCount && GetNextRecord()) {
  }
}

void TDataSet::FillBackward() {
  while (FRecordCount < FBufferCount && GetPriorRecord()) {
  }
}

void TDataSet::InitRecord(TRecordBuffer aBuffer) {
  InternalInitRecord(aBuffer);
  ClearCalcFields(aBuffer);
  SetBookmarkFlag(aBuffer, bfInserted);
}

void TDataSet::GetCalcFields(TRecordBuffer aBuffer) {
  if (FCalcFieldsSize == 0 && !FInternalCalcFields) return;
  TTempState temp(*this, dsCalcFields);
  // The former buffer is kept so that a calculation inside another puts it back, also when a
  // handler raises. Restore is declared after temp and so runs before the state is restored.
  TRecordBuffer saved = FCalcBuffer;
  FCalcBuffer = aBuffer;
  struct Restore {
    TDataSet* d;
    TRecordBuffer b;
    ~Restore() { d->FCalcBuffer = b; }
  } restore{this, saved};
  if (FCalcFieldsSize > 0) ClearCalcFields(aBuffer);
  if (FInternalCalcFields) RefreshInternalCalcFields(aBuffer);
  CalculateFields(aBuffer);
}

void TDataSet::CalculateFields(TRecordBuffer) { DoOnCalcFields(); }

// ---- navigation ----------------------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  // With no records on show, GetNextRecord does not reposition the cursor, so the first fetch
  // really starts from where InternalFirst leaves it.
  ClearBuffers();
  InternalFirst();
  FillForward();
  FBOF = true;
  FEOF = FRecordCount == 0;
  FActiveRecord = 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  // Checked ahead of CheckBrowseMode, so a refused call does not post or cancel a pending edit.
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  InternalLast();
  FillBackward();
  FEOF = true;
  FBOF = FRecordCount == 0;
  FActiveRecord = std::max(FRecordCount - 1, 0);
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

// Returns the steps really made, negative when going back. With the second of three records active
// and one more beyond them, MoveBy(5) steps once on show, fetches once, then fails, sets Eof and
// returns 2.
int32_t TDataSet::MoveBy(int32_t aDistance) {
  CheckBrowseMode();
  if (aDistance < 0) CheckBiDirectional();
  if (aDistance == 0 || FRecordCount == 0) return 0;
  DoBeforeScroll();
  int32_t moved = 0;
  if (aDistance > 0) {
    FBOF = false;
    while (moved < aDistance) {
      if (FActiveRecord < FRecordCount - 1)
        ++FActiveRecord;
      else if (GetNextRecord())
        FActiveRecord = FRecordCount - 1;
      else {
        FEOF = true;
        break;
      }
      ++moved;
    }
  } else {
    FEOF = false;
    while (moved > aDistance) {
      if (FActiveRecord > 0)
        --FActiveRecord;
      else if (GetPriorRecord())
        FActiveRecord = 0;
      else {
        FBOF = true;
        break;
      }
      --moved;
    }
  }
  if (moved != 0) DataEvent(deDataSetScroll, moved);
  // Runs even when no step was made, since Bof or Eof may have changed.
  DoAfterScroll();
  return moved;
}

void TDataSet::Resync(TResyncMode aMode) {
  CheckActive();
  if (FBuffers.empty()) return;
  int32_t oldActive = FActiveRecord;
  // The cursor's record is read into the spare: a failure leaves the records on show as they are.
  TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
  // The read goes by the descendant's own cursor, so callers have to place it on the wanted record
  // beforehand.
  CursorPosChanged();
  if (aMode.Contains(rmExact)) {
    if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(kSRecordNotFound, this);
  } else {
    // The current record may be gone: its neighbours are read instead, with the check on.
    bool ok = GetRecord(spare, gmCurrent, false) == grOK;
    // After a delete this makes the following record active, or the one before if the last was
    // deleted; with neither, the dataset is shown as empty.
    if (!ok && !FUniDirectional) ok = Fetch(spare, gmNext) == grOK;
    if (!ok && !FUniDirectional) ok = Fetch(spare, gmPrior) == grOK;
    if (!ok) {
      ClearBuffers();
      DataEvent(deDataSetChange, 0);
      return;
    }
  }
  // The record just read becomes the only one on show; the other buffers are kept and filled again
  // below.
  std::swap(FBuffers[0], FBuffers[static_cast<size_t>(FRecordCount)]);
  ActivateBuffers();
  if (!FUniDirectional) {
    // With a window of 10, rmCenter asks for 4 records before the active one; otherwise the record
    // keeps its former row. The limit of FBufferCount - 1 keeps the prior fetches from pushing the
    // active record out.
    int32_t before = aMode.Contains(rmCenter) ? (FBufferCount - 1) / 2 : std::min(oldActive, FBufferCount - 1);
    while (FActiveRecord < before && GetPriorRecord()) {
    }
    FillForward();
    // Near the end of the data the forward fill stops short, and earlier records take the free
    // places.
    FillBackward();
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // The cursor goes to the active record before the refresh, so that Resync comes back to it and
  // not to wherever the last fetch ended.
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  DoAfterRefresh();
}

TBookmark TDataSet::GetBookmark() {
  // A new record has no stored position yet, so an empty bookmark is returned for it; an edited
  // record still has one.
  if (!Active() || FRecordCount == 0 || FState == dsInsert) return {};
  TRecordBuffer b = FBuffers[static_cast<size_t>(FActiveRecord)];
  if (GetBookmarkFlag(b) != bfCurrent) return {};
  TBookmark bm(static_cast<size_t>(FBookmarkSize));
  GetBookmarkData(b, bm.data());
  return bm;
}

void TDataSet::GotoBookmark(const TBookmark& aBookmark) {
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(aBookmark.empty() ? nullptr : aBookmark.data());
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

// ---- editing -------------------------------------------------------------------------------------

void TDataSet::RunGuarded(void (TDataSet::*aOperation)(), const TDataSetErrorEvent& aHandler) {
  for (;;) {
    try {
      (this->*aOperation)();
      return;
    } catch (EDatabaseError& e) {
      if (!aHandler) throw;
      // A handler that leaves the action alone gets the error raised again. An answer other than
      // daFail or daAbort runs the operation once more, without limit, so the handler has to
      // remove the cause first.
      TDataAction action = daFail;
      aHandler(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) rtl::Abort();
    }
  }
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // The new record is still on show and tells the cursor where to go; the Resync after the state
    // change then drops it. An error from that Resync is swallowed in favour of the first one.
    UpdateCursorPos();
    SetState(dsBrowse);
    try {
      Resync({});
    } catch (...) {
    }
    throw;
  }
  // Values filled in by OnNewRecord do not count as a change, so CheckBrowseMode cancels an
  // untouched new record instead of posting it.
  FModified = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Taken before the rotation, while the active index still names the record to insert in front
  // of. With B active, A B C and spare S become A S B C, and C is the new spare.
  TBookmark at = GetBookmark();
  // The spare becomes the new record in front of the active one; a full ring's last record
  // becomes the spare.
  std::rotate(FBuffers.begin() + FActiveRecord, FBuffers.begin() + FRecordCount, FBuffers.begin() + FRecordCount + 1);
  if (FRecordCount < FBufferCount) ++FRecordCount;
  CursorPosChanged();
  TRecordBuffer b = FBuffers[static_cast<size_t>(FActiveRecord)];
  InitRecord(b);
  if (!at.empty())
    SetBookmarkData(b, at.data());  // where the cursor goes for the new record
  else
    SetBookmarkFlag(b, bfBOF);
  FBOF = FEOF = false;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer b = FBuffers[0];
  InitRecord(b);
  // Has to be set before FillBackward: its first fetch positions the cursor by this flag, which
  // calls InternalLast, so the records read are the last ones.
  SetBookmarkFlag(b, bfEOF);
  FRecordCount = 1;
  try {
    FillBackward();  // the last records stay on show above the new one
  } catch (...) {
    ClearBuffers();
    throw;
  }
  FActiveRecord = FRecordCount - 1;
  FBOF = FEOF = false;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  // InternalEdit works at the cursor, which an earlier fetch may have left on another record.
  UpdateCursorPos();
  RunGuarded(&TDataSet::InternalEdit, OnEditError);
  if (FRecordCount == 0) DatabaseError(kSDataSetEmpty, this);
  GetCalcFields(FBuffers[static_cast<size_t>(FActiveRecord)]);
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::UpdateRecord() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) DatabaseError(kSNotEditing, this);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::InternalPost() {
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField& f = FFields[i];
    // Only stored fields are checked, and a required field that is also read-only may stay NULL.
    if (f.Required() && !f.ReadOnly() && f.FieldKind() == fkData && f.IsNull())
      DatabaseErrorFmt(kSFieldRequired, {f.DisplayName()}, this);
  }
}

void TDataSet::Post() {
  UpdateRecord();
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  RunGuarded(&TDataSet::InternalPost, OnPostError);
  // Reached only after a successful post; a failed one leaves the state and the field buffers as
  // they are, so the user can correct the record or cancel it.
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  DoAfterPost();
}

void TDataSet::FreeFieldBuffers() {
  for (int32_t i = 0; i < FFields.Count(); ++i) FFields[i].FreeBuffers();
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Done while the buffers still hold the record, since a cancelled insert needs its bookmark to
  // find the way back to its neighbour.
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  // A record that was never posted has nothing stored to delete, so dropping it is enough.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  CheckCanModify();
  if (FRecordCount == 0) DatabaseError(kSDataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  UpdateCursorPos();
  RunGuarded(&TDataSet::InternalDelete, OnDeleteError);
  SetState(dsBrowse);
  Resync({});
  DoAfterDelete();
  DoAfterScroll();
}

// ---- fields, BLOBs, events -----------------------------------------------------------------------

std::unique_ptr<rtl::TStream> TDataSet::CreateBlobStream(TField* aField, TBlobStreamMode) {
  DatabaseErrorFmt(kSFieldAccessError, {aField ? aField->DisplayName() : UnicodeString(), u"Blob"}, this);
}

void TDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo) {
  switch (aEvent) {
    case deFieldChange: {
      auto* field = reinterpret_cast<TField*>(aInfo);
      // Calculated and lookup fields do not mark the record as modified, as their values are not
      // stored. A mark set in a temporary state is undone by RestoreState.
      if (field && (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc)) FModified = true;
      if (FState != dsSetKey && FAutoCalcFields && FCalcFieldsSize > 0)
        if (TRecordBuffer b = ActiveBuffer()) GetCalcFields(b);
      break;
    }
    case dePropertyChange: FFieldDefs.SetUpdated(false); break;
    default: break;
  }
  // Temporary states are not shown to the links.
  if (!FTempModified.empty()) return;
  if (FDisableCount > 0) {
    // Many events shrink to at most one of each kind: ten scrolls end as a single deDataSetChange.
    // Other events, deUpdateRecord among them, are dropped and not made up later.
    if (aEvent == deUpdateState)
      FDisabledStateChanged = true;
    else if (aEvent == deFieldChange || aEvent == deRecordChange || aEvent == deDataSetChange ||
             aEvent == deDataSetScroll || aEvent == deLayoutChange)
      FDisabledDataChanged = true;
    return;
  }
  // A handler may add or remove sources, so the walk uses a copy, and a source no longer in the
  // real list is passed over.
  std::vector<TDataSource*> sources = FDataSources;
  for (TDataSource* s : sources)
    if (std::find(FDataSources.begin(), FDataSources.end(), s) != FDataSources.end()) s->DataEvent(aEvent, aInfo);
}

void TDataSet::DisableControls() { ++FDisableCount; }

void TDataSet::EnableControls() {
  // Calls nest, and only the outermost one sends the held events; a call without a matching
  // DisableControls is ignored.
  if (FDisableCount == 0 || --FDisableCount > 0) return;
  bool state = FDisabledStateChanged;
  bool data = FDisabledDataChanged;
  // Cleared before sending, so a handler that disables the controls again starts with fresh flags.
  // The state goes first, so the links know it when the data event arrives.
  FDisabledStateChanged = FDisabledDataChanged = false;
  if (state) DataEvent(deUpdateState, 0);
  if (data) DataEvent(deDataSetChange, 0);
}

bool TDataSet::IsLinkedTo(const TDataSource* aDataSource) const {
  // Remembers the datasets visited, so master links that form a circle end the walk with false.
  std::vector<const TDataSet*> seen;
  for (const TDataSet* d = this; d && std::find(seen.begin(), seen.end(), d) == seen.end();) {
    seen.push_back(d);
    TDataSource* s = d->GetDataSource();
    if (!s) return false;
    if (s == aDataSource) return true;
    d = s->DataSet();
  }
  return false;
}

void TDataSet::SetBlockReadSize(int32_t aValue) {
  if (aValue > 0 && FState == dsBrowse) CheckBrowseMode();
  // Stored even on a closed dataset or during an edit, where the state stays as it is; CloseCursor
  // sets it back to 0.
  FBlockReadSize = aValue;
  if (!Active()) return;
  if (aValue > 0) {
    if (FState == dsBrowse) SetState(dsBlockRead);
  } else if (FState == dsBlockRead) {
    SetState(dsBrowse);
  }
}

}  // namespace zf::db
