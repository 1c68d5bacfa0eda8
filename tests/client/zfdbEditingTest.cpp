// Editing through table components over real engine tables: insert, edit, post, cancel, delete,
// read-only fields, optimistic locks, batch append, whole record sets and callback filters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "client/zfdbTable.h"
#include "foundation/zfllStreams.h"
#include "tests/client/zfdbTableTestUtil.h"

namespace zf::test {
namespace {

// Drives table components against real engine tables and checks the result by reading it back,
// often through a second component or an engine cursor opened on the same table. Tests build and
// fill a table first, open components on it, then go through Insert or Edit, field writes and Post
// or Cancel. The batch tests derive from this fixture and put a hook in place of the cursor's
// batch insert, which takes the stream apart and feeds its records to the real cursor. The money
// tests write amounts in several forms and compare the scaled integers exactly.
class ClientEditing : public ClientTableTest {
 protected:
  // A table "Revs" with ID, Name and a record-revision field.
  void BuildWithRecRev() {
    // Rev is added after the fields of the small dictionary, so ID and Name keep the field numbers
    // 0 and 1 used below.
    auto dict = SmallDictionary();
    dict->tdFieldsDescriptor->AddField(u"Rev", u"", zftRecRev, 0, 0, false, nullptr);
    ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Revs", u"", dict.get(), tsPersistent, false), 0u);
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->AbstractDatabase()->CursorOpen(c, u"Revs", u"", omReadWrite, smShared, 2000, false), 0u);
    uint8_t* b = c->RecordBufferAlloc();
    for (int32_t id : {1, 2}) {
      // One buffer serves both records. Clearing it first keeps anything of the previous record,
      // Rev included, out of the next one, since only ID and Name are set here.
      c->RecordBufferClear(b);
      c->SetFieldFromVariant(b, 0, rtl::Variant(id));
      c->SetFieldFromVariant(b, 1, rtl::Variant(UnicodeString(u"r")));
      EXPECT_EQ(c->RecordInsert(zfltNoLock, b), 0u);
    }
    // The buffer came from this cursor, so it goes back before the cursor itself is freed.
    c->RecordBufferFree(b);
    c->Free();
  }
  // Leaves every field but ID and Name untouched. Between BeginBatchAppend and EndBatchAppend the
  // same Post collects the record for the batch instead of putting it into the table.
  static void InsertRecord(TzfTable& aTable, int32_t aID, const UnicodeString& aName) {
    aTable.Insert();
    aTable.FieldByName(u"ID").SetAsInteger(aID);
    aTable.FieldByName(u"Name").SetAsString(aName);
    aTable.Post();
  }
};

TEST_F(ClientEditing, InsertEditCancelAndDelete) {
  Build(u"People");
  TzfTable* t = Table(u"People");
  t->Open();
  // ID 2 goes in before ID 1, so the list 1, 2, 3 expected below shows the index order and not the
  // order of entry.
  InsertRecord(*t, 2, u"two");
  InsertRecord(*t, 1, u"one");
  t->Append();
  t->FieldByName(u"ID").SetAsInteger(3);
  t->Post();
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(t->RecordCount(), 3);

  ASSERT_TRUE(t->Locate(u"ID", rtl::Variant(2), {}));
  t->Edit();
  t->FieldByName(u"Name").SetAsString(u"zwei");
  t->Post();
  // The second edit starts from the posted "zwei", so the cancel has to bring back that text and
  // not the "two" of the insert.
  t->Edit();
  t->FieldByName(u"Name").SetAsString(u"dropped");
  t->Cancel();
  EXPECT_EQ(t->FieldByName(u"Name").GetAsString(), u"zwei");

  // A second component has a record buffer of its own, so it shows what reached the table and not
  // what the first one still holds.
  TzfTable* other = Table(u"People");
  other->Open();
  ASSERT_TRUE(other->Locate(u"ID", rtl::Variant(2), {}));
  EXPECT_EQ(other->FieldByName(u"Name").GetAsString(), u"zwei") << "what was posted is in the table";
  // No step wrote Score, so it has to be null rather than zero.
  EXPECT_TRUE(other->FieldByName(u"Score").IsNull());

  // An insert that is cancelled leaves nothing.
  t->Insert();
  t->FieldByName(u"ID").SetAsInteger(9);
  t->Cancel();
  EXPECT_EQ(t->RecordCount(), 3);

  ASSERT_TRUE(t->Locate(u"ID", rtl::Variant(1), {}));
  t->Delete();
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{2, 3}));
}

TEST_F(ClientEditing, FailedPostKeepsTheStateAndTheBuffer) {
  Build(u"People");
  Fill(u"People", {1});
  TzfTable* t = Table(u"People");
  t->Open();
  t->Insert();
  t->FieldByName(u"ID").SetAsInteger(1);  // the unique index refuses it
  t->FieldByName(u"Name").SetAsString(u"again");
  EXPECT_NE(ClientErrorCode([&] { t->Post(); }), 0u);
  EXPECT_EQ(t->State(), db::dsInsert);
  EXPECT_EQ(t->FieldByName(u"Name").GetAsString(), u"again");
  // The insert is still open after the refusal, so correcting the key and posting again is enough;
  // the Name typed before goes in with it.
  t->FieldByName(u"ID").SetAsInteger(5);
  t->Post();
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{1, 5}));
}

TEST_F(ClientEditing, WritingOutsideAnEditIsRefused) {
  Build(u"People");
  Fill(u"People", {1});
  TzfTable* t = Table(u"People");
  t->Open();
  // The table is in browse state here, as no Edit or Insert came first.
  EXPECT_TRUE(RaisesText([&] { t->FieldByName(u"Name").SetAsString(u"x"); }, u"DataSet not in editing mode"));
}

TEST_F(ClientEditing, ReadOnlyFieldsAreRefused) {
  BuildWithRecRev();
  auto* t = Table<TProbedTable>(u"Revs");
  t->Open();
  // The edit has to be open before the writes below. Otherwise they would be refused for the state
  // of the dataset and not for the read-only field.
  t->Edit();
  // A record-revision field, and a field marked read-only, refuse writes with 10502.
  EXPECT_EQ(ClientErrorCode([&] { t->FieldByName(u"Rev").SetAsInteger(7); }), zfErrReadOnlyField);
  t->FieldByName(u"Name").SetReadOnly(true);
  EXPECT_EQ(ClientErrorCode([&] { t->FieldByName(u"Name").SetAsString(u"x"); }), zfErrReadOnlyField);
  // Unless read-only fields are ignored for the moment.
  t->SetIgnoreReadOnly(1);
  t->FieldByName(u"Name").SetAsString(u"x");
  // The switch goes back before the Post. The text is already in the edit buffer, so the Post
  // still stores it.
  t->SetIgnoreReadOnly(0);
  t->Post();
  EXPECT_EQ(t->FieldByName(u"Name").GetAsString(), u"x");
}

TEST_F(ClientEditing, OptimisticLocking) {
  Build(u"People");
  Fill(u"People", {1});
  TzfTable* plain = Table(u"People");
  plain->SetOptions(TzfDatasetOptions{dsoOptimisticLocks});
  plain->Open();
  // Caught by hand because both the code and the message are checked. FAIL leaves the test if the
  // Edit goes through.
  try {
    plain->Edit();
    FAIL() << "optimistic locks need a RecRev field";
  } catch (const EzfDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), zfErrNotSupported);
    EXPECT_NE(e.Message().find(u"A RecRev field is required for optimistic locking"), UnicodeString::npos);
  }
  // The refusal comes before the state changes, so no Cancel is needed.
  EXPECT_EQ(plain->State(), db::dsBrowse);

  BuildWithRecRev();
  TzfTable* a = Table(u"Revs");
  TzfTable* b = Table(u"Revs");
  a->SetOptions(TzfDatasetOptions{dsoOptimisticLocks});
  a->Open();
  b->Open();
  // The Edit inside the call succeeds and the change of options is what raises, because options
  // may not change in the middle of an edit.
  EXPECT_TRUE(RaisesText([&] {
    a->Edit();
    a->SetOptions({});
  }, u"DataSet in editing mode"));
  // Ends the edit that the refused SetOptions left open.
  a->Cancel();

  // Changed by another meanwhile: 10259.
  a->First();
  a->Edit();
  a->FieldByName(u"Name").SetAsString(u"mine");
  // b has no optimistic option set. It can edit and post the very record that a is editing because
  // a's optimistic edit holds no lock on it; the conflict shows up when a posts.
  b->First();
  b->Edit();
  b->FieldByName(u"Name").SetAsString(u"theirs");
  b->Post();
  EXPECT_EQ(ClientErrorCode([&] { a->Post(); }), zfErrRecChanged);
  // The failed Post leaves a in its edit, which has to end before a can move to another record.
  a->Cancel();

  // Deleted by another meanwhile: 10260.
  a->Last();
  // Record 2 is used now, as record 1 already carries the change posted by b.
  a->Edit();
  a->FieldByName(u"Name").SetAsString(u"mine");
  b->Last();
  b->Delete();
  EXPECT_EQ(ClientErrorCode([&] { a->Post(); }), zfErrRecDeletedOrMoved);
  a->Cancel();  // the optimistic cancel of a vanished record is no error
  EXPECT_EQ(a->State(), db::dsBrowse);
}

TEST_F(ClientEditing, DeletingAVanishedRecordSucceedsSilently) {
  Build(u"People");
  Fill(u"People", {1, 2, 3});
  TzfTable* a = Table(u"People");
  TzfTable* b = Table(u"People");
  a->Open();
  b->Open();
  ASSERT_TRUE(a->Locate(u"ID", rtl::Variant(2), {}));
  ASSERT_TRUE(b->Locate(u"ID", rtl::Variant(2), {}));
  b->Delete();
  // a still stands on record 2, which b has just removed. The Delete must raise nothing, as the
  // record is gone either way, and a's list must then show 1 and 3.
  a->Delete();
  EXPECT_EQ(IDs(*a), (std::vector<int32_t>{1, 3}));
}

TEST_F(ClientEditing, PessimisticEditLocksTheRecord) {
  Build(u"People");
  Fill(u"People", {1});
  // No options are set, so this is the default way of editing: the lock is taken by Edit, not by
  // Post.
  TzfTable* a = Table(u"People");
  a->Open();
  EXPECT_EQ(a->IsRecordLocked(), lpNotAtAll);
  a->Edit();
  EXPECT_EQ(a->IsRecordLocked(), lpYesByUs);
  a->Cancel();
  EXPECT_EQ(a->IsRecordLocked(), lpNotAtAll) << "the cancel releases the lock";
}

TEST_F(ClientEditing, PostAndEditKeepsTheRecordLocked) {
  Build(u"People");
  Fill(u"People", {1, 2});
  TzfTable* t = Table(u"People");
  TzfTable* other = Table(u"People");
  t->Open();
  other->Open();
  ASSERT_TRUE(t->Locate(u"ID", rtl::Variant(2), {}));
  t->Edit();
  t->FieldByName(u"Name").SetAsString(u"kept");
  // Stores the record and goes straight on editing it. The checks below cover both halves: the
  // state and the lock stay with t, while the other component already reads the new name.
  t->PostAndEdit();
  EXPECT_EQ(t->State(), db::dsEdit);
  EXPECT_EQ(t->FieldByName(u"ID").GetAsInteger(), 2);
  EXPECT_EQ(t->IsRecordLocked(), lpYesByUs);
  ASSERT_TRUE(other->Locate(u"ID", rtl::Variant(2), {}));
  EXPECT_EQ(other->FieldByName(u"Name").GetAsString(), u"kept") << "posted";
  // An insert goes on as an edit of the new record.
  t->Cancel();
  // The Cancel before this dropped just the edit that PostAndEdit had begun; "kept" was stored by
  // then and stays.
  t->Insert();
  t->FieldByName(u"ID").SetAsInteger(3);
  t->PostAndEdit();
  EXPECT_EQ(t->State(), db::dsEdit);
  EXPECT_EQ(t->FieldByName(u"ID").GetAsInteger(), 3);
  t->FieldByName(u"Name").SetAsString(u"three");
  // An ordinary Post ends the edit for good, so the lock that PostAndEdit had kept must be gone
  // afterwards.
  t->Post();
  EXPECT_EQ(t->IsRecordLocked(), lpNotAtAll);
  ASSERT_TRUE(other->Locate(u"ID", rtl::Variant(3), {}));
  EXPECT_EQ(other->FieldByName(u"Name").GetAsString(), u"three");
}

TEST_F(ClientEditing, TableLocks) {
  Build(u"People");
  TzfTable* t = Table(u"People");
  t->Open();
  EXPECT_EQ(t->IsTableLocked(zfltWriteLock), lpNotAtAll);
  t->LockTable(zfltWriteLock);
  EXPECT_EQ(t->IsTableLocked(zfltWriteLock), lpYesByUs);
  t->UnlockTable(zfltWriteLock);
  EXPECT_EQ(t->IsTableLocked(zfltWriteLock), lpNotAtAll);
  t->LockTable(zfltReadLock);
  // Releases the read lock without being told its type, unlike UnlockTable above.
  t->UnlockTableAll();
  EXPECT_EQ(t->IsTableLocked(zfltReadLock), lpNotAtAll);
}

// The order of the checks matters here: an empty file name is refused even in browse state, then
// the missing edit is reported, and the type of the field is looked at last.
TEST_F(ClientEditing, AddFileBlobRefusals) {
  Build(u"People");
  Fill(u"People", {1});
  TzfTable* t = Table(u"People");
  t->Open();
  db::TField* name = &t->FieldByName(u"Name");
  EXPECT_EQ(ClientErrorCode([&] { t->AddFileBlobEx(name, u""); }), zfErrInvalidParam);
  EXPECT_TRUE(RaisesText([&] { t->AddFileBlobEx(name, u"f.bin"); }, u"DataSet not in editing mode"));
  t->Edit();
  // The same refusal reaches the caller in two ways: AddFileBlobEx returns the code, while
  // AddFileBlob raises it.
  EXPECT_EQ(t->AddFileBlobEx(name, u"f.bin"), zfErrNotABlob);
  EXPECT_EQ(ClientErrorCode([&] { t->AddFileBlob(name, u"f.bin"); }), zfErrNotABlob);
  t->Cancel();
}

// ---- batch append ----

class ClientBatchAppend : public ClientEditing {
 protected:
  // The base set-up runs first, because Build needs the database it prepares. Record 1 is put in
  // before any batch, so every test starts with a record count of 1.
  void SetUp() override {
    ClientEditing::SetUp();
    Build(u"People");
    Fill(u"People", {1});
    T = Table<TProbedTable>(u"People");
    T->Open();
    // The batch as the cursor's batch insert reads it, taken apart by hand: 0, the record count,
    // then per record its entry length and the record. The records go in one by one.
    T->Probe->OnRecordInsertBatch = [this](TzfCustomMemoryStream& aStream) -> uint32_t {
      // A refusal comes before the batch is noted or any record inserted, so a refused batch
      // leaves no trace in Batches or in the table.
      if (Refuse) return Refuse;
      const auto* p = static_cast<const uint8_t*>(aStream.Memory());
      const int64_t size = aStream.Size();
      EXPECT_GE(size, 8);
      EXPECT_EQ(Le32(p), 0u);
      const uint32_t count = Le32(p + 4);
      Batches.push_back(static_cast<int32_t>(count));
      // The entries start behind the 8 header bytes, and each takes 4 bytes plus its record. With
      // a record length of 40 they begin at 8, 52 and 96, and three records end at 140, which must
      // be the size of the stream.
      int64_t at = 8;
      for (uint32_t i = 0; i < count; ++i) {
        EXPECT_LE(at + 4, size);
        const uint32_t length = Le32(p + at);
        EXPECT_EQ(length, static_cast<uint32_t>(T->RecordLength())) << "an entry without BLOBs is the record";
        EXPECT_LE(at + 4 + length, size);
        // The insert gets a writable copy, so the bytes of the stream stay as they were sent.
        std::vector<uint8_t> record(p + at + 4, p + at + 4 + length);
        // Inner is the real cursor behind the probe. The first code other than 0 ends the loop and
        // becomes the answer to the whole batch.
        if (const uint32_t code = T->Probe->Inner->RecordInsert(zfltNoLock, record.data())) return code;
        at += 4 + length;
      }
      EXPECT_EQ(at, size) << "nothing follows the last entry";
      return 0;
    };
  }
  // Reads a little-endian number byte by byte, so the position needs no alignment and the byte
  // order of the machine does not matter: 2C 01 00 00 gives 300. The casts come before the shifts
  // to keep the top byte out of the sign bit of an int.
  static uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  // Posts one record per ID, named after it: 10 becomes "b10".
  void Add(std::initializer_list<int32_t> aIDs) {
    for (int32_t id : aIDs) InsertRecord(*T, id, u"b" + rtl::IntToStr(id));
  }
  TProbedTable* T = nullptr;
  std::vector<int32_t> Batches;  // record count of every batch sent
  // The code with which the hook answers the next batches; 0 lets them through.
  uint32_t Refuse = 0;
};

TEST_F(ClientBatchAppend, RecordsGoInBatchesAtTheCutoffAndAtTheEnd) {
  // What one record adds to the stream: its length word and the record itself.
  const int32_t entry = 4 + T->RecordLength();
  T->BeginBatchAppend(8 + 3 * entry);  // a batch is sent once it holds more than three records
  Add({10, 11, 12});
  EXPECT_TRUE(Batches.empty());
  EXPECT_EQ(T->BatchAppendPending(), 3);
  EXPECT_EQ(T->RecordCount(), 1) << "nothing is in the table before the batch is sent";
  // Three records fill the stream to exactly 8 + 3 * entry, which is not yet past the cutoff.
  // Record 13 takes it over, so 10 to 13 go out as a batch of four, and 14 waits in the next
  // stream until EndBatchAppend.
  Add({13, 14});
  EXPECT_EQ(Batches, (std::vector<int32_t>{4}));
  T->EndBatchAppend();
  EXPECT_EQ(Batches, (std::vector<int32_t>{4, 1}));
  EXPECT_FALSE(T->InBatchAppend());
  EXPECT_EQ(IDs(*T), (std::vector<int32_t>{1, 10, 11, 12, 13, 14}));
}

TEST_F(ClientBatchAppend, CancelledLevelRemovesOnlyItsRecords) {
  // The cutoff of 1048576 bytes is far above what these few records need, so nothing is sent until
  // a flush or the end asks for it.
  T->BeginBatchAppend(1 << 20);
  Add({10, 11});
  T->BeginBatchAppend(1 << 20);
  Add({20, 21, 22});
  // The pending count runs over both levels: two records of the outer one and three of the inner
  // one.
  EXPECT_EQ(T->BatchAppendPending(), 5);
  T->CancelBatchAppend();
  EXPECT_EQ(T->BatchAppendPending(), 2);
  T->BeginBatchAppend(1 << 20);
  T->CancelBatchAppend();  // right after its begin: nothing of the outer level goes
  EXPECT_EQ(T->BatchAppendPending(), 2);
  Add({12});
  // Both inner levels were closed by their cancels, so this one call ends the outer level and
  // sends 10, 11 and 12 together.
  T->EndBatchAppend();
  EXPECT_EQ(Batches, (std::vector<int32_t>{3}));
  EXPECT_EQ(IDs(*T), (std::vector<int32_t>{1, 10, 11, 12}));
  // Cancelling the only level leaves batch mode.
  T->BeginBatchAppend(1 << 20);
  Add({30});
  // Record 30 was never sent, so the cancel drops it and the table keeps its four records: 1, 10,
  // 11 and 12.
  T->CancelBatchAppend();
  EXPECT_FALSE(T->InBatchAppend());
  EXPECT_EQ(T->BatchAppendPending(), 0);
  EXPECT_EQ(T->RecordCount(), 4);
}

TEST_F(ClientBatchAppend, CancelAfterAFlushCutsBackToTheHeader) {
  T->BeginBatchAppend(1 << 20);
  Add({10, 11});
  T->BeginBatchAppend(1 << 20);
  Add({20});
  // The flush sends the records of both levels, 10, 11 and 20, but ends neither level.
  T->FlushBatchAppend();  // sent: no level can take these back
  EXPECT_EQ(Batches, (std::vector<int32_t>{3}));
  Add({21});
  EXPECT_EQ(T->BatchAppendPending(), 1);
  T->CancelBatchAppend();  // the level began before this stream: it keeps its header only
  EXPECT_EQ(T->BatchAppendPending(), 0);
  Add({12});
  T->EndBatchAppend();
  // The second batch holds 12 alone, as 21 was cut away. Record 20 is in the table although its
  // level was cancelled, because it had been sent before.
  EXPECT_EQ(Batches, (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(IDs(*T), (std::vector<int32_t>{1, 10, 11, 12, 20}));
}

TEST_F(ClientBatchAppend, FailedFlushKeepsTheRecordsForARetry) {
  T->BeginBatchAppend(1 << 20);
  Add({10, 11, 12});
  Refuse = zfErrKeyViol;
  EXPECT_EQ(ClientErrorCode([&] { T->EndBatchAppend(); }), zfErrKeyViol);
  EXPECT_EQ(T->BatchAppendPending(), 3) << "the refused batch is still collected";
  EXPECT_EQ(T->RecordCount(), 1);
  Refuse = 0;
  // Sends the three collected records again without their being added anew; the hook now passes
  // them on to the cursor.
  T->FlushBatchAppend();
  EXPECT_EQ(T->BatchAppendPending(), 0);
  EXPECT_EQ(IDs(*T), (std::vector<int32_t>{1, 10, 11, 12}));
}

TEST_F(ClientBatchAppend, OutsideBatchModePostInserts) {
  T->Insert();
  T->FieldByName(u"ID").SetAsInteger(5);
  T->Post();
  // The hook was not called, so the Post took the ordinary single insert.
  EXPECT_TRUE(Batches.empty());
  EXPECT_EQ(T->RecordCount(), 2);
  EXPECT_TRUE(RaisesText([&] { T->EndBatchAppend(); T->BatchPost(); }, u"BeginBatchAppend was not called"));
}

// ---- whole record sets ----

TEST_F(ClientEditing, CopyRecordsAndDeleteRecords) {
  Build(u"Source");
  Build(u"Target");
  Fill(u"Source", {1, 2, 3});
  Fill(u"Target", {9});
  TzfTable* source = Table(u"Source");
  TzfTable* target = Table(u"Target");
  source->Open();
  target->Open();
  // A missing source is reported as an invalid parameter instead of being followed.
  EXPECT_EQ(ClientErrorCode([&] { target->CopyRecords(nullptr, false, 0); }), zfErrInvalidParam);
  {
    // Another session's table: 10760.
    rtl::TComponentPtr<TzfSession> session2(new TzfSession());
    session2->SetName(u"Session2");
    // The second session uses the same engine and, below, the same directory, so the session is
    // the difference that the copy is refused for.
    session2->SetServerEngine(Engine.get());
    rtl::TComponentPtr<TzfDatabase> db2(new TzfDatabase());
    db2->SetName(u"Database2");
    db2->SetSession(session2.get());
    db2->SetAliasPath(rtl::u16(Dir.Path.string()));
    // The three components are locals of this block and go in reverse order: the table first, then
    // its database, then the session.
    rtl::TComponentPtr<TzfTable> foreign(new TzfTable());
    foreign->SetDatabase(db2.get());
    foreign->SetTableName(u"Source");
    foreign->Open();
    EXPECT_EQ(ClientErrorCode([&] { target->CopyRecords(foreign.get(), false, 0); }), zfErrDifferentSessions);
  }
  // The code is kept rather than asserted at once, because a cursor without this ability skips the
  // rest of the test, the DeleteRecords checks included. Any other code fails it.
  const uint32_t code = ClientErrorCode([&] { target->CopyRecords(source, false, 0); });
  if (code == zfErrNotSupported) GTEST_SKIP() << "the engine cursor cannot copy records yet";
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(IDs(*target), (std::vector<int32_t>{1, 2, 3, 9}));
  EXPECT_EQ(IDs(*source), (std::vector<int32_t>{1, 2, 3})) << "the source keeps its records";
  // Empties the table in one call, without moving through its records.
  source->DeleteRecords();
  EXPECT_TRUE(source->IsEmpty());
  EXPECT_EQ(source->RecordCount(), 0);
}

// ---- filters and searches ----

TEST_F(ClientEditing, CallbackFilterAndFind) {
  Build(u"People");
  Fill(u"People", {1, 2, 3, 4, 5});
  TzfTable* t = Table(u"People");
  t->Open();
  // Accepts even IDs, so of the records 1 to 5 it leaves 2 and 4.
  t->SetOnFilterRecord([](db::TDataSet& aDataSet, bool& aAccept) {
    aAccept = aDataSet.FieldByName(u"ID").GetAsInteger() % 2 == 0;
  });
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{1, 2, 3, 4, 5})) << "not filtered yet";
  // Find* apply the record filter while not filtered.
  EXPECT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName(u"ID").GetAsInteger(), 2);
  EXPECT_TRUE(t->FindNext());
  EXPECT_EQ(t->FieldByName(u"ID").GetAsInteger(), 4);
  EXPECT_FALSE(t->FindNext());
  EXPECT_EQ(t->FieldByName(u"ID").GetAsInteger(), 4) << "a failed find does not move";
  EXPECT_TRUE(t->FindLast());
  EXPECT_EQ(t->FieldByName(u"ID").GetAsInteger(), 4);
  // Steps back from 4 over the rejected 3 to 2.
  EXPECT_TRUE(t->FindPrior());
  EXPECT_EQ(t->FieldByName(u"ID").GetAsInteger(), 2);

  t->SetFiltered(true);
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{2, 4}));
  t->SetFiltered(false);
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // A filter set before the open is installed by it.
  t->Close();
  t->SetFiltered(true);
  t->Open();
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{2, 4}));
  // Filtered is still on, but without a callback there is nothing left to reject a record, so all
  // five show again.
  t->SetOnFilterRecord(nullptr);
  EXPECT_EQ(IDs(*t), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// Money crosses the table component exactly: written as Currency, as text or as a Currency
// Variant, posted, and read through a fresh table component (and an engine cursor), every amount
// keeps every digit, at the limits of the range too; an edit of another field posts it back
// unchanged. Only a float read rounds.
TEST_F(ClientEditing, MoneyRoundTripsExactly) {
  auto dict = SmallDictionary();
  dict->tdFieldsDescriptor->AddField(u"Money", u"", zftCurrency, 0, 0, false, nullptr);
  ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Money", u"", dict.get(), tsPersistent, false), 0u);
  // Raw counts ten-thousandths, so INT64_MAX, 9223372036854775807, reads as 922337203685477.5807.
  // The smallest amount is -INT64_MAX and not INT64_MIN, which a money field refuses, as the next
  // test shows.
  struct Case {
    const char* Name;
    int64_t Raw;
    const char16_t* Text;
  } cases[] = {
      {"largest", INT64_MAX, u"922337203685477.5807"},
      {"smallest", -INT64_MAX, u"-922337203685477.5807"},
      {"fourteen nines and four", 999999999999999999, u"99999999999999.9999"},
      {"thirteen nines and four", 99999999999999999, u"9999999999999.9999"},
      {"negative, eighteen digits", -123456789012345678, u"-12345678901234.5678"},
      {"one unit", 1, u"0.0001"},
      {"minus one unit", -1, u"-0.0001"},
      {"zero", 0, u"0"},
  };
  enum TWay { wCurrency, wText, wVariant };
  const TWay ways[] = {wCurrency, wText, wVariant};
  TzfTable* t = Table(u"Money");
  t->Open();
  // IDs run through the cases and, within each, through the three ways, which makes 24 records.
  // The fifth case written as text gets ID 3 * 4 + 2 = 14. The loops that read back must keep this
  // nesting to match records with cases.
  int32_t id = 0;
  for (const Case& c : cases)
    for (TWay w : ways) {
      t->Append();
      t->FieldByName(u"ID").SetAsInteger(++id);
      db::TField& money = t->FieldByName(u"Money");
      if (w == wCurrency) money.SetAsCurrency(rtl::Currency::FromScaled(c.Raw));
      if (w == wText) money.SetAsString(c.Text);
      if (w == wVariant) money.SetValue(rtl::Variant(rtl::Currency::FromScaled(c.Raw)));
      t->Post();
    }
  // Every record read back, then edited in another field and posted again.
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass reads what was posted and then edits Name; the second reads the same amounts
    // after that edit has posted the whole record again. Each pass opens a new component, so no
    // buffer of an earlier one can answer.
    TzfTable* fresh = Table(u"Money");
    fresh->Open();
    id = 0;
    for (const Case& c : cases)
      for ([[maybe_unused]] TWay w : ways) {
        // The trace names id + 1 because the Locate below is what advances id.
        SCOPED_TRACE(std::string(c.Name) + " record " + std::to_string(id + 1) + " pass " + std::to_string(pass));
        ASSERT_TRUE(fresh->Locate(u"ID", rtl::Variant(++id), {}));
        const db::TField& money = fresh->FieldByName(u"Money");
        EXPECT_EQ(money.GetAsCurrency().Value, c.Raw);
        EXPECT_EQ(money.AsString(), c.Text);
        EXPECT_EQ(money.Value().VarType(), rtl::varCurrency);
        EXPECT_EQ(money.Value().AsCurrency().Value, c.Raw);
        EXPECT_EQ(money.GetAsExtended(), static_cast<long double>(c.Raw) / 10000.0L);
        // A double cannot hold the 19 digits of the largest amounts, so the expected value goes
        // through the same rounding from long double.
        EXPECT_EQ(money.AsFloat(), static_cast<double>(static_cast<long double>(c.Raw) / 10000.0L));
        if (pass == 0) {
          fresh->Edit();
          fresh->FieldByName(u"Name").SetAsString(u"edited");
          fresh->Post();
        }
      }
  }
  // What the engine holds.
  TzfAbstractCursor* e = nullptr;
  // Reads through an engine cursor, so the conversions of the client's fields play no part in this
  // check.
  ASSERT_EQ(Db->AbstractDatabase()->CursorOpen(e, u"Money", u"", omReadOnly, smShared, 2000, false), 0u);
  uint8_t* b = e->RecordBufferAlloc();
  std::vector<int64_t> stored;
  // Money is field 2, right after ID and Name of the small dictionary.
  e->SetToBegin();
  while (e->RecordGetNext(zfltNoLock, b) == 0) stored.push_back(e->GetFieldAsVariant(b, 2).AsCurrency().Value);
  e->RecordBufferFree(b);
  e->Free();
  std::vector<int64_t> wanted;
  // Each amount is expected three times in a row, once for each way of writing it, in the order in
  // which the IDs were given out.
  for (const Case& c : cases)
    for ([[maybe_unused]] TWay w : ways) wanted.push_back(c.Raw);
  EXPECT_EQ(stored, wanted);
}

// Money beyond the range, or text that is no amount, is refused with a clear text when assigned;
// the field keeps its value and nothing reaches the table.
TEST_F(ClientEditing, MoneyBeyondTheRangeIsRefusedWhenAssigned) {
  auto dict = SmallDictionary();
  dict->tdFieldsDescriptor->AddField(u"Money", u"", zftCurrency, 0, 0, false, nullptr);
  ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Money", u"", dict.get(), tsPersistent, false), 0u);
  TzfTable* t = Table(u"Money");
  t->Open();
  t->Append();
  t->FieldByName(u"ID").SetAsInteger(1);
  // The field starts at the upper limit, so a refused value that got through in any form would
  // show as a change.
  t->FieldByName(u"Money").SetAsString(u"922337203685477.5807");
  t->Post();
  const UnicodeString range = u" is not a valid value for field 'Money'. The allowed range is -922337203685477.5807 to "
                              u"922337203685477.5807";
  // Text is the message without the leading "tblMoney: ", which the check adds. Numbers beyond the
  // limits get the message that names the range; a text or value that is no number gets the
  // shorter one.
  struct Case {
    const char* Name;
    std::function<void(db::TField&)> Assign;
    UnicodeString Text;
  } cases[] = {
      {"one unit above", [](db::TField& f) { f.SetAsString(u"922337203685477.5808"); }, u"922337203685477.5808" + range},
      {"one unit below", [](db::TField& f) { f.SetAsString(u"-922337203685477.5808"); }, u"-922337203685477.5808" + range},
      {"far above", [](db::TField& f) { f.SetAsString(u"1000000000000000"); }, u"1000000000000000" + range},
      {"raw smallest Currency",
       [](db::TField& f) { f.SetAsCurrency(rtl::Currency::FromScaled(INT64_MIN)); }, u"-922337203685477.5808" + range},
      {"float", [](db::TField& f) { f.SetAsFloat(1e300); }, u"1E300" + range},
      {"no number", [](db::TField& f) { f.SetAsString(u"12a"); }, u"Invalid value for field 'Money'"},
      {"not a number", [](db::TField& f) { f.SetValue(rtl::Variant(std::nan(""))); }, u"Invalid value for field 'Money'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case writes Name, has its amount refused, and then posts. So a refused assignment
    // neither ends the edit nor loses the other changes, and the Post stores the record with the
    // old amount.
    t->Edit();
    t->FieldByName(u"Name").SetAsString(u"changed");
    EXPECT_EQ(ClientErrorText([&] { c.Assign(t->FieldByName(u"Money")); }), u"tblMoney: " + c.Text);
    EXPECT_EQ(t->FieldByName(u"Money").AsString(), u"922337203685477.5807");
    t->Post();
  }
  // Read through a new component: still one record, with the new name and the amount it had before
  // the refusals.
  TzfTable* fresh = Table(u"Money");
  fresh->Open();
  EXPECT_EQ(fresh->RecordCount(), 1);
  EXPECT_EQ(fresh->FieldByName(u"Money").GetAsCurrency().Value, INT64_MAX);
  EXPECT_EQ(fresh->FieldByName(u"Name").AsString(), u"changed");
}

}  // namespace
}  // namespace zf::test
