// An in-memory dataset for the framework's tests: a vector of records behind the record hooks.
//
// Each record holds, per field number, its value in native form (BLOB fields: the content) or
// nothing for NULL. A record buffer is a TTestBuffer object. The cursor stands on a record or on a
// crack before record i (BOF = before 0, EOF = before Count). Records can be marked unreadable: a
// fetch that reaches one moves onto it and then raises (with the check) or answers grError.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/db/dbConsts.h"
#include "platform/db/dbDataSet.h"
#include "platform/db/dbDataSource.h"

namespace zf::db::test {

using Value = std::optional<std::vector<uint8_t>>;

// Feeds the dataset framework from a plain vector, with switches that make fetches, posts and BLOB
// reads fail on demand. GetRecord copies a row into a record buffer, the fields read and change
// that buffer through GetFieldData, SetFieldData or a BLOB stream, and InternalPost copies it
// back, so Rows stays untouched until a post. Rows and buffers are matched by Id, which also
// serves as the bookmark, so positions may shift freely. The cursor is the pair FPos and FCrack,
// shared by fetching, posting, deleting and bookmarks.
struct TTestRecord {
  // Handed out from a counter that only rises, so a deleted row's id is not used again and an old
  // bookmark cannot land on another row.
  int64_t Id = 0;
  std::vector<Value> Values;
};

struct TTestBuffer {
  // 0 means a record not yet in the table, since row ids start at 1.
  int64_t Id = 0;
  TBookmarkFlag Flag = bfInserted;
  std::vector<Value> Values;
  // One flag byte and then the value for each calculated field, found by the field's offset.
  std::vector<uint8_t> Calc;
};

struct TColumn {
  TColumn(UnicodeString aName, TFieldType aType, int32_t aSize = 0, TFieldAttributes aAttributes = {})
      : Name(std::move(aName)), Type(aType), Size(aSize), Attributes(aAttributes) {}
  UnicodeString Name;
  TFieldType Type;
  int32_t Size;
  TFieldAttributes Attributes;
};

// The framework passes buffers around as an opaque pointer; this is the reverse of the cast in
// AllocRecordBuffer, and null stays null.
inline TTestBuffer* Buf(TRecordBuffer b) { return reinterpret_cast<TTestBuffer*>(b); }

class TTestDataSet;

// The stream over one BLOB value of the active buffer.
class TTestBlobStream : public rtl::TStream {
 public:
  // Keeps references to the dataset, the field and the buffer's value, so the stream must be
  // destroyed before any of them. Writes go directly into the buffer, with no copy to commit.
  TTestBlobStream(TTestDataSet& aDataSet, TField& aField, Value& aValue, TBlobStreamMode aMode, int32_t aShortBy);
  ~TTestBlobStream() override;
  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, rtl::TSeekOrigin aOrigin) override;
  // Reports the full length even when reads are set to fall short, which is what lets a caller
  // notice the missing bytes. NULL counts as 0.
  int64_t GetSize() override { return FValue ? static_cast<int64_t>(FValue->size()) : 0; }

 private:
  TTestDataSet& FDataSet;
  TField& FField;
  Value& FValue;
  TBlobStreamMode FMode;
  int32_t FShortBy;
  int64_t FPos = 0;
  bool FModified = false;
};

class TTestDataSet : public TDataSet {
 public:
  explicit TTestDataSet(std::vector<TColumn> aColumns) : FColumns(std::move(aColumns)) {}
  // Closes here because in the base destructor the virtual hooks of this class, such as
  // InternalClose and FreeRecordBuffer, can no longer be reached.
  ~TTestDataSet() override { Close(); }

  // ---- the table behind the hooks ----
  std::vector<TTestRecord> Rows;
  std::set<int64_t> Unreadable;       // fetches of these records fail
  bool AnswerErrorDespiteCheck = false;  // a faulty descendant: grError even with the check
  bool FailPost = false;
  bool ReadOnlyDataSet = false;
  int32_t BlobShortBy = 0;  // BLOB reads deliver this many bytes fewer than the length says
  // Counts calls of GetRecord, not rows visited: one call that skips three filtered rows adds 1.
  int32_t Fetches = 0;
  // Not owned. It must outlive the dataset, because the Close in the destructor can still add
  // events.
  std::vector<std::string>* Log = nullptr;

  // A record of integers (field 1) and NULLs elsewhere; answers its id.
  int64_t AddRow(std::vector<Value> aValues) {
    // Makes the list exactly one value per column: missing ones become NULL, surplus ones are
    // dropped.
    aValues.resize(FColumns.size());
    Rows.push_back({++FNextId, std::move(aValues)});
    return FNextId;
  }
  static Value Int32(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  // The values run from 1 to aCount, so on an empty new table they equal the row ids.
  void AddIntRows(int32_t aCount) {
    for (int32_t i = 1; i <= aCount; ++i) AddRow({Int32(i)});
  }
  // Needs a row whose first value is not NULL and has at least four bytes; nothing is checked.
  int32_t FirstInt(size_t aRow) const {
    int32_t v;
    std::memcpy(&v, Rows[aRow].Values[0]->data(), 4);
    return v;
  }

  // ---- access to the ring for the tests ----
  using TDataSet::ActiveRecord;
  using TDataSet::BufferCount;
  using TDataSet::BufferedRecordCount;
  using TDataSet::CalcFieldsSize;
  using TDataSet::SetTempState;
  using TDataSet::RestoreState;
  using TDataSet::SetUniDirectional;
  using TDataSet::SetState;
  // The index is a place in the framework's ring of buffers, not in Rows.
  int64_t BufferId(int32_t aIndex) const { return Buf(Buffer(aIndex))->Id; }

  bool CanModify() const override { return !ReadOnlyDataSet; }
  int32_t GetRecordCount() override { return static_cast<int32_t>(Rows.size()); }

  // False means NULL or no record. A null aBuffer asks only whether there is a value, without
  // copying it.
  bool GetFieldData(TField* aField, void* aBuffer) override {
    TTestBuffer* b = Buf(ActiveBuf());
    if (!b) return false;
    if (aField->FieldNo() < 1) {
      // The byte at the offset says whether there is a value, which starts one byte later: an
      // integer at offset 0 uses byte 0 as flag and bytes 1 to 4 as value.
      size_t at = static_cast<size_t>(aField->Offset());
      if (!(b->Calc[at] & 1)) return false;
      if (aBuffer) std::memcpy(aBuffer, &b->Calc[at + 1], static_cast<size_t>(aField->DataSize()));
      return true;
    }
    const Value& v = b->Values[static_cast<size_t>(aField->FieldNo() - 1)];
    if (!v) return false;
    // BLOB content is not copied here but read through CreateBlobStream. For other kinds DataSize
    // bytes are taken, so a row must store at least that many.
    if (aBuffer && !aField->IsBlob()) std::memcpy(aBuffer, v->data(), static_cast<size_t>(aField->DataSize()));
    return true;
  }

  // A null aBuffer stores NULL. The checks come first, then validation, then the change and last
  // the notification, so a refused write changes nothing and notifies nobody.
  void SetFieldData(TField* aField, const void* aBuffer) override {
    TDataSetState s = State();
    if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
        s != dsInternalCalc)
      DatabaseError(kSNotEditing, this);
    TTestBuffer* b = Buf(ActiveBuf());
    if (!b) DatabaseError(kSNotEditing, this);
    // Calculated fields are written without the read-only check, validation or change event that
    // stored fields go through.
    if (aField->FieldNo() < 1) {
      size_t at = static_cast<size_t>(aField->Offset());
      b->Calc[at] = aBuffer ? 1 : 0;
      if (aBuffer) std::memcpy(&b->Calc[at + 1], aBuffer, static_cast<size_t>(aField->DataSize()));
      return;
    }
    // While calculated fields are being computed, stored ones may not change. Read-only fields
    // stay writable for search keys and filters, which are not changes to a record.
    if (s == dsCalcFields || (aField->ReadOnly() && s != dsSetKey && s != dsFilter))
      DatabaseErrorFmt(kSFieldReadOnly, {aField->DisplayName()}, this);
    // Must run before the value is replaced: a handler that raises then leaves the old value in
    // the buffer.
    aField->Validate(aBuffer);
    Value& v = b->Values[static_cast<size_t>(aField->FieldNo() - 1)];
    // A BLOB field with a non-null aBuffer matches neither branch, so its content stays as it is
    // and just the event follows.
    if (!aBuffer)
      v.reset();
    else if (!aField->IsBlob())
      v = std::vector<uint8_t>(static_cast<const uint8_t*>(aBuffer),
                               static_cast<const uint8_t*>(aBuffer) + aField->DataSize());
    if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
  }

  std::unique_ptr<rtl::TStream> CreateBlobStream(TField* aField, TBlobStreamMode aMode) override {
    TTestBuffer* b = Buf(ActiveBuf());
    if (!b || !aField->IsBlob()) DatabaseError(u"Field is not a BLOB", this);
    // Reading works in any state, while a stream that can change the value needs an open edit or
    // insert.
    if (aMode != bmRead && State() != dsEdit && State() != dsInsert) DatabaseError(kSNotEditing, this);
    return std::make_unique<TTestBlobStream>(*this, *aField, b->Values[static_cast<size_t>(aField->FieldNo() - 1)],
                                             aMode, BlobShortBy);
  }

  // During a filter call the record being judged is the one just fetched, not the active one, so
  // the fields must be pointed at that buffer.
  TRecordBuffer ActiveBuf() const { return State() == dsFilter ? FRecordToFilter : ActiveBuffer(); }
  // Lets the BLOB stream raise the same event as SetFieldData once its writing is finished.
  void FieldChanged(TField& aField) { DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&aField)); }

 protected:
  TRecordBuffer AllocRecordBuffer() override {
    auto* b = new TTestBuffer;
    b->Values.resize(FColumns.size());
    // The size is taken at allocation, so the calculated fields must be known before buffers are
    // made.
    b->Calc.resize(static_cast<size_t>(CalcFieldsSize()));
    return reinterpret_cast<TRecordBuffer>(b);
  }
  void FreeRecordBuffer(TRecordBuffer& aBuffer) override {
    delete Buf(aBuffer);
    aBuffer = nullptr;
  }

  TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aMode, bool aDoCheck) override {
    ++Fetches;
    // Goes round again only when the filter rejects a row; FPos has moved by then, so the search
    // continues in the same direction until a row is accepted or an end is reached.
    for (;;) {
      int64_t t;
      if (aMode == gmCurrent) {
        if (FCrack) {
          if (aDoCheck) DatabaseError(u"No current record", this);
          return grError;
        }
        t = FPos;
      } else {
        // On a crack the next row is the one at FPos itself: after InternalFirst, FPos is 0 and
        // the first gmNext must give row 0, not row 1. The prior row is FPos - 1 in both cases.
        t = aMode == gmNext ? (FCrack ? FPos : FPos + 1) : FPos - 1;
      }
      if (t < 0) {
        // Leaves the cursor before row 0, so a following gmNext returns the first row. The EOF
        // branch mirrors this for the last row.
        FPos = 0;
        FCrack = true;
        return grBOF;
      }
      if (t >= static_cast<int64_t>(Rows.size())) {
        FPos = static_cast<int64_t>(Rows.size());
        FCrack = true;
        return grEOF;
      }
      // The cursor moves before the row is tested for damage, so the next fetch goes past a
      // damaged row and does not hit it again.
      FPos = t;
      FCrack = false;
      const TTestRecord& r = Rows[static_cast<size_t>(t)];
      if (Unreadable.count(r.Id)) {
        if (aDoCheck && !AnswerErrorDespiteCheck) DatabaseError(u"Record is damaged", this);
        return grError;
      }
      TTestBuffer* b = Buf(aBuffer);
      b->Id = r.Id;
      b->Flag = bfCurrent;
      b->Values = r.Values;
      // Computed before the filter runs, so a filter handler can use calculated fields too.
      GetCalcFields(aBuffer);
      // Refetching the current row is not filtered; otherwise a rejected row would be tried again
      // without end, as gmCurrent does not move.
      if (Filtered() && OnFilterRecord() && aMode != gmCurrent) {
        TTempState filter(*this, dsFilter);
        FRecordToFilter = aBuffer;
        bool accept = true;
        OnFilterRecord()(*this, accept);
        FRecordToFilter = nullptr;
        if (!accept) continue;
      }
      return grOK;
    }
  }

  // The bookmark is the 8-byte row id, matching the bookmark size set in InternalOpen.
  void GetBookmarkData(TRecordBuffer aBuffer, void* aData) override { std::memcpy(aData, &Buf(aBuffer)->Id, 8); }
  void SetBookmarkData(TRecordBuffer aBuffer, const void* aData) override { std::memcpy(&Buf(aBuffer)->Id, aData, 8); }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) override { return Buf(aBuffer)->Flag; }
  void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) override { Buf(aBuffer)->Flag = aValue; }
  void InternalFirst() override { FPos = 0; FCrack = true; }
  void InternalLast() override { FPos = static_cast<int64_t>(Rows.size()); FCrack = true; }
  void InternalGotoBookmark(const void* aBookmark) override {
    if (!aBookmark) DatabaseError(u"No bookmark", this);
    int64_t id;
    std::memcpy(&id, aBookmark, 8);
    // Searches by id, so a bookmark still finds its row after others were inserted or deleted
    // before it, and raises if the row itself is gone.
    int64_t i = IndexOf(id);
    if (i < 0) DatabaseError(u"Bookmark not found", this);
    FPos = i;
    FCrack = false;
  }
  void InternalSetToRecord(TRecordBuffer aBuffer) override { InternalGotoBookmark(&Buf(aBuffer)->Id); }
  void InternalInitRecord(TRecordBuffer aBuffer) override {
    TTestBuffer* b = Buf(aBuffer);
    b->Id = 0;
    // Also restores the count of one value per column, which the field access by number depends
    // on.
    b->Values.assign(FColumns.size(), std::nullopt);
  }
  void ClearCalcFields(TRecordBuffer aBuffer) override {
    auto& c = Buf(aBuffer)->Calc;
    // Zeroes the flag bytes as well, which makes all calculated fields NULL.
    c.assign(static_cast<size_t>(CalcFieldsSize()), 0);
  }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    // Definitions are added in column order, so column i gets field number i + 1, the number that
    // indexes Values.
    for (const TColumn& c : FColumns) FieldDefs().Add(c.Name, c.Type, c.Size).SetAttributes(c.Attributes);
  }
  void InternalOpen() override {
    // Definitions come first, as the fields are created from them, and the fields must exist
    // before they are bound. The cursor ends up before the first row.
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    SetBookmarkSize(8);
    FOpen = true;
    InternalFirst();
  }
  void InternalClose() override {
    // Unbinds while the fields still exist. Rows are kept, so the dataset can be opened again with
    // the same data.
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    FOpen = false;
  }
  bool IsCursorOpen() const override { return FOpen; }
  void InternalEdit() override {
    if (BufferedRecordCount() == 0) return;
    TTestBuffer* b = Buf(Buffer(ActiveRecord()));
    int64_t i = IndexOf(b->Id);
    if (i < 0) DatabaseError(u"Record was deleted", this);
    // Takes the row afresh from the table, so an edit starts from its present values and not from
    // an older copy in the buffer.
    b->Values = Rows[static_cast<size_t>(i)].Values;
  }
  void InternalPost() override {
    TDataSet::InternalPost();
    // Raises before Rows is touched, so a refused post leaves the table as it was.
    if (FailPost) DatabaseError(u"Post refused", this);
    TTestBuffer* b = Buf(ActiveBuf());
    if (State() == dsEdit) {
      int64_t i = IndexOf(b->Id);
      Rows[static_cast<size_t>(i)].Values = b->Values;
      FPos = i;
    } else {
      // Appended records go to the end, those at BOF to the front, others before the row whose id
      // the buffer carries. With ids 1, 2, 3 and a buffer id of 2, the new row goes to index 1. An
      // id that is not found also means the end.
      int64_t at = b->Flag == bfEOF ? static_cast<int64_t>(Rows.size()) : b->Flag == bfBOF ? 0 : IndexOf(b->Id);
      if (at < 0) at = static_cast<int64_t>(Rows.size());
      Rows.insert(Rows.begin() + at, {++FNextId, b->Values});
      FPos = at;
    }
    FCrack = false;
  }
  // Nothing to undo in the table, because edits exist only in the buffer until they are posted.
  void InternalCancel() override { if (Log) Log->push_back("InternalCancel"); }
  void CloseBlob(TField* aField) override {
    if (Log) Log->push_back("CloseBlob " + rtl::u8(aField->FieldName()));
  }
  void InternalDelete() override {
    if (FCrack) DatabaseError(u"No current record", this);
    Rows.erase(Rows.begin() + FPos);
    // FPos now indexes the row that moved up. After deleting B from A, B, C it is 1: gmNext gives
    // C and gmPrior gives A.
    FCrack = true;  // before the record that followed
  }

  // In this and the following overrides the event is noted before the base method runs, so the log
  // has it even if that call raises.
  void DoBeforeOpen() override { Note("BeforeOpen"); TDataSet::DoBeforeOpen(); }
  void DoAfterOpen() override { Note("AfterOpen"); TDataSet::DoAfterOpen(); }
  void DoBeforeClose() override { Note("BeforeClose"); TDataSet::DoBeforeClose(); }
  void DoAfterClose() override { Note("AfterClose"); TDataSet::DoAfterClose(); }
  void DoBeforeInsert() override { Note("BeforeInsert"); TDataSet::DoBeforeInsert(); }
  void DoAfterInsert() override { Note("AfterInsert"); TDataSet::DoAfterInsert(); }
  void DoBeforeEdit() override { Note("BeforeEdit"); TDataSet::DoBeforeEdit(); }
  void DoAfterEdit() override { Note("AfterEdit"); TDataSet::DoAfterEdit(); }
  void DoBeforePost() override { Note("BeforePost"); TDataSet::DoBeforePost(); }
  void DoAfterPost() override { Note("AfterPost"); TDataSet::DoAfterPost(); }
  void DoBeforeCancel() override { Note("BeforeCancel"); TDataSet::DoBeforeCancel(); }
  void DoAfterCancel() override { Note("AfterCancel"); TDataSet::DoAfterCancel(); }
  void DoBeforeDelete() override { Note("BeforeDelete"); TDataSet::DoBeforeDelete(); }
  void DoAfterDelete() override { Note("AfterDelete"); TDataSet::DoAfterDelete(); }
  void DoBeforeScroll() override { Note("BeforeScroll"); TDataSet::DoBeforeScroll(); }
  void DoAfterScroll() override { Note("AfterScroll"); TDataSet::DoAfterScroll(); }
  void DoOnNewRecord() override { Note("OnNewRecord"); TDataSet::DoOnNewRecord(); }

 private:
  void Note(const char* aEvent) {
    if (Log) Log->push_back(aEvent);
  }
  int64_t IndexOf(int64_t aId) const {
    for (size_t i = 0; i < Rows.size(); ++i)
      if (Rows[i].Id == aId) return static_cast<int64_t>(i);
    // Also the answer for id 0, the mark of a new record.
    return -1;
  }

  std::vector<TColumn> FColumns;
  int64_t FNextId = 0;
  // On a row this is its index; on a crack it is the row after the gap, from 0 up to the number of
  // rows.
  int64_t FPos = 0;
  bool FCrack = true;
  bool FOpen = false;
  // Set only around the filter handler's call; ActiveBuf uses it while the state is dsFilter.
  TRecordBuffer FRecordToFilter = nullptr;
};

inline TTestBlobStream::TTestBlobStream(TTestDataSet& aDataSet, TField& aField, Value& aValue, TBlobStreamMode aMode,
                                        int32_t aShortBy)
    : FDataSet(aDataSet), FField(aField), FValue(aValue), FMode(aMode), FShortBy(aShortBy) {
  // Opening for writing empties the value at once, so a stream closed without a Write leaves an
  // empty BLOB, not NULL, and still counts as a change.
  if (aMode == bmWrite) {
    FValue = std::vector<uint8_t>();
    FModified = true;
  }
}

inline TTestBlobStream::~TTestBlobStream() {
  // The change is announced once, when the stream is destroyed, so listeners see the finished
  // value and not each partial write. The cast holds because CreateBlobStream accepts BLOB fields
  // only.
  if (FModified) {
    static_cast<TBlobField&>(FField).SetModified(true);
    FDataSet.FieldChanged(FField);
  }
}

inline int32_t TTestBlobStream::Read(void* aBuffer, int32_t aCount) {
  int64_t size = GetSize() - FShortBy;
  // With 100 bytes and 10 held back, reads deliver 90 in total and then 0. The lower bound of 0
  // covers a NULL value and a position past the end, so FValue is not touched then.
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(aCount, size - FPos));
  if (n > 0) std::memcpy(aBuffer, FValue->data() + FPos, static_cast<size_t>(n));
  FPos += n;
  return static_cast<int32_t>(n);
}

inline int32_t TTestBlobStream::Write(const void* aBuffer, int32_t aCount) {
  if (FMode == bmRead || aCount <= 0) return 0;
  if (!FValue) FValue = std::vector<uint8_t>();
  // Grows the value but never shortens it: two bytes written at the start of five leave five. A
  // gap left by seeking past the end is filled with zeros.
  if (FValue->size() < static_cast<size_t>(FPos + aCount)) FValue->resize(static_cast<size_t>(FPos + aCount));
  std::memcpy(FValue->data() + FPos, aBuffer, static_cast<size_t>(aCount));
  FPos += aCount;
  FModified = true;
  return aCount;
}

inline int64_t TTestBlobStream::Seek(int64_t aOffset, rtl::TSeekOrigin aOrigin) {
  switch (aOrigin) {
    case rtl::TSeekOrigin::soBeginning: FPos = aOffset; break;
    case rtl::TSeekOrigin::soCurrent: FPos += aOffset; break;
    // Counts from the full length, without the bytes held back: -2 on 10 bytes gives 8. The
    // position is not clamped to the value.
    case rtl::TSeekOrigin::soEnd: FPos = GetSize() + aOffset; break;
  }
  return FPos;
}

// The text of the EDatabaseError aCall raises ("" when it raises nothing).
template <typename F>
std::string DbErrorOf(F aCall) {
  // Other exception types pass through to the test, so errors such as rtl::EReadError are checked
  // with EXPECT_THROW instead.
  try {
    aCall();
  } catch (const EDatabaseError& e) {
    return rtl::u8(e.Message());
  }
  return "";
}

}  // namespace zf::db::test
