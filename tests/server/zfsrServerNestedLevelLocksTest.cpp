// What a nested transaction level leaves in the lock containers of the tables it wrote: a level
// rolled back or committed into its parent leaves each table bound to the transaction that still
// holds what was deleted there (or to none), and the outermost end frees every table the
// transaction read or wrote, so that no table keeps a transaction that has ended. Both BLOB
// handlers (the pass-through one below client version 20000, the caching one above).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/zfllErrors.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"
#include "server/zfsrTableLockContainer.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

class NestedLevelLocks : public CursorTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    S1 = OpenSession(GetParam());
    Db1 = OpenDb(S1);
    S2 = OpenSession(GetParam());
    Db2 = OpenDb(S2);
  }
  TzfAbstractTransContext* Ctx1() { return Db1->TransContext(); }

  // A new table aName of records 1..aRecords, each with a Data BLOB "blob <ID>"; a cursor on it in
  // each session.
  void Fill(const UnicodeString& aName, int32_t aRecords) {
    auto dict = BlobDictionary();
    Build(Db1, aName, dict.get());
    C1 = Open(Db1, aName);
    C2 = Open(Db2, aName);
    Rec1 = std::make_unique<Buffer>(C1);
    Refill(aRecords);
  }
  // The table again of records 1..aRecords only.
  void Refill(int32_t aRecords) {
    ASSERT_EQ(C1->DeleteRecords(), 0u);
    for (int32_t id = 1; id <= aRecords; ++id) ASSERT_EQ(Insert(C1, id, "blob " + std::to_string(id)), 0u);
    ASSERT_EQ(C1->SetToBegin(), 0u);
  }
  // The table's cursors go, with the record buffer of session 1's.
  void Drop() {
    Rec1.reset();
    Close(C1);
    Close(C2);
  }
  void TearDown() override {
    Rec1.reset();
    CursorTest::TearDown();
  }
  static uint32_t Insert(TzfServerTableCursor* aC, int32_t aID, const std::string& aBlob,
                         TzfLockType aLock = zfltNoLock) {
    Buffer b(aC);
    aC->SetFieldFromVariant(b.P, 0, rtl::Variant(aID));
    if (!aBlob.empty()) {
      const int64_t nr = MakeBlob(aC, aBlob);
      if (nr == 0) return zfErrBlobGeneral;
      SetBlob(aC, b.P, 2, nr);
    }
    return aC->RecordInsert(aLock, b.P);
  }
  // aC on the first record, read into aRec.
  static uint32_t First(TzfServerTableCursor* aC, uint8_t* aRec, TzfLockType aLock = zfltNoLock) {
    if (const uint32_t r = aC->SetToBegin()) return r;
    return aC->RecordGetNext(aLock, aRec);
  }
  // Session 2, without a transaction, locks the first record the way a client edits it: 0 when
  // granted (and released again); an empty table has nothing to lock and answers 0 too.
  uint32_t SecondSessionLocks() {
    Buffer b(C2);
    C2->atoSetTimeout(30);
    uint32_t r = First(C2, b.P, zfltWriteLock);
    C2->atoSetTimeout(2000);
    if (r == zfErrEOF) r = 0;
    EXPECT_EQ(C2->RecordLockRelease(true), 0u);
    return r;
  }
  // Session 1's later writes, in and outside a transaction with a nested level: each answers 0.
  void FirstSessionWritesOn() {
    Buffer b(C1);
    if (First(C1, b.P) == zfErrEOF) {
      ASSERT_EQ(Insert(C1, 50, "again"), 0u);
    }
    ASSERT_EQ(First(C1, b.P), 0u);
    C1->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"later")));
    EXPECT_EQ(C1->RecordModify(b.P, true), 0u) << "a modify without a transaction";
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    ASSERT_EQ(First(C1, b.P), 0u);
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    EXPECT_EQ(C1->RecordModify(b.P, true), 0u) << "a modify in a nested level";
    EXPECT_EQ(Insert(C1, 100, "later", zfltWriteLock), 0u) << "an insert with a lock in a nested level";
    EXPECT_EQ(C1->RecordDelete(nullptr), 0u) << "a delete in a nested level";
    EXPECT_EQ(Ctx1()->TransactionCommit(), 0u);
    EXPECT_EQ(Ctx1()->TransactionCommit(), 0u);
    EXPECT_EQ(C1->RecordLockRelease(true), 0u);
    EXPECT_EQ(C1->Table()->sbtLocks->BoundTransaction(), nullptr);
  }

  TzfServerSession* S1 = nullptr;
  TzfServerSession* S2 = nullptr;
  TzfServerDatabase* Db1 = nullptr;
  TzfServerDatabase* Db2 = nullptr;
  TzfServerTableCursor* C1 = nullptr;
  TzfServerTableCursor* C2 = nullptr;
  std::unique_ptr<Buffer> Rec1;  // a record buffer of C1
};

// The shortest sequence: a read at the first level, a delete in a nested level that is rolled
// back (directly, or after a third level committed into it), the commit; then the other session
// locks the record and session 1 goes on writing.
TEST_P(NestedLevelLocks, RolledBackDeleteAfterAReadLeavesNoTransactionBound) {
  for (bool third : {false, true}) {
    SCOPED_TRACE(third ? "delete at a third level committed into the second" : "delete at the second level");
    Fill(third ? u"Third" : u"Second", 1);
    Buffer& b = *Rec1;
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    ASSERT_EQ(First(C1, b.P), 0u);
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    if (third) {
      ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    }
    ASSERT_EQ(C1->RecordDelete(nullptr), 0u);
    if (third) {
      ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
    }
    ASSERT_EQ(Ctx1()->TransactionRollback(), 0u);
    EXPECT_EQ(C1->Table()->sbtLocks->BoundTransaction(), nullptr) << "the delete is taken back";
    ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
    EXPECT_EQ(C1->Table()->sbtLocks->BoundTransaction(), nullptr);
    EXPECT_EQ(SecondSessionLocks(), 0u);
    FirstSessionWritesOn();
    EXPECT_EQ(SecondSessionLocks(), 0u);
    Drop();
  }
}

// Every write and lock of a nested level, after a read at the first level (or without it), with
// the level rolled back or committed into its parent and the outermost level committed or rolled
// back. While the outer level runs, the other session is kept out only by deletes that stay in it
// (a level committed into its parent); once it ended nobody is, and session 1 writes on.
TEST_P(NestedLevelLocks, EveryNestedWriteAndItsEnds) {
  using Op = std::function<uint32_t(TzfServerTableCursor*, uint8_t*)>;
  struct Write {
    const char* Name;
    Op Do;
    bool Binds;  // deletes records of the table in the level (the lock passes to the transaction)
  };
  const auto modify = [](TzfServerTableCursor* c, uint8_t* rec, bool aRelease) {
    c->SetFieldFromVariant(rec, 1, rtl::Variant(UnicodeString(u"memo")));
    return c->RecordModify(rec, aRelease);
  };
  const auto rewriteBlob = [](TzfServerTableCursor* c, uint8_t* rec) -> uint32_t {
    const int64_t nr = BlobOf(c, rec, 2);
    if (const uint32_t r = c->BlobTruncate(2, nr, 0)) return r;
    if (const uint32_t r = c->BlobWrite(2, nr, 0, 9, "rewritten")) return r;
    return c->RecordModify(rec, true);
  };
  const auto dropBlob = [](TzfServerTableCursor* c, uint8_t* rec) -> uint32_t {
    if (const uint32_t r = c->BlobDelete(2, BlobOf(c, rec, 2))) return r;
    SetBlob(c, rec, 2, 0);
    return c->RecordModify(rec, true);
  };
  const std::vector<Write> writes{
      {"delete", [](TzfServerTableCursor* c, uint8_t* rec) { return c->RecordDelete(rec); }, true},
      {"delete all", [](TzfServerTableCursor* c, uint8_t*) { return c->DeleteRecords(); }, true},
      {"modify", [&](TzfServerTableCursor* c, uint8_t* rec) { return modify(c, rec, true); }, true},
      {"modify keeping the lock", [&](TzfServerTableCursor* c, uint8_t* rec) { return modify(c, rec, false); },
       false},
      {"BLOB rewritten and posted", rewriteBlob, true},
      {"BLOB deleted and posted", dropBlob, true},
      {"insert with a new BLOB", [](TzfServerTableCursor* c, uint8_t*) { return Insert(c, 7, "new"); }, false},
      {"insert with a lock", [](TzfServerTableCursor* c, uint8_t*) { return Insert(c, 7, "", zfltWriteLock); },
       false},
      {"read with a write lock",
       [](TzfServerTableCursor* c, uint8_t* rec) { return First(c, rec, zfltWriteLock); }, false},
      {"table write lock", [](TzfServerTableCursor* c, uint8_t*) { return c->TableLockAcquire(zfltWriteLock); },
       false},
      {"table read lock", [](TzfServerTableCursor* c, uint8_t*) { return c->TableLockAcquire(zfltReadLock); },
       false},
  };
  struct Ends {
    const char* Name;
    bool ReadFirst;
    bool Third;          // the write at a third level, committed into the second
    bool CommitNested;   // the (second) level is committed into the first, else rolled back
    bool CommitOuter;
  };
  const std::vector<Ends> ends{
      {"read, level rolled back, commit", true, false, false, true},
      {"read, third level committed, second rolled back, commit", true, true, false, true},
      {"read, level committed into the first, commit", true, false, true, true},
      {"read, level rolled back, rollback", true, false, false, false},
      {"read, level committed into the first, rollback", true, false, true, false},
      {"no read, level rolled back, commit", false, false, false, true},
  };
  Fill(u"T", 2);
  for (const Write& w : writes) {
    for (const Ends& e : ends) {
      SCOPED_TRACE(std::string(w.Name) + "; " + e.Name);
      ASSERT_NO_FATAL_FAILURE(Refill(2));
      TzfTableLockContainer& locks = *C1->Table()->sbtLocks;
      Buffer& b = *Rec1;
      ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
      if (e.ReadFirst) {
        ASSERT_EQ(First(C1, b.P), 0u);
      }
      ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
      if (e.Third) {
        ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
      }
      ASSERT_EQ(First(C1, b.P), 0u);
      ASSERT_EQ(w.Do(C1, b.P), 0u);
      if (e.Third) {
        ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
      }
      ASSERT_EQ(e.CommitNested ? Ctx1()->TransactionCommit() : Ctx1()->TransactionRollback(), 0u);
      // The cursor's own locks live until it gives them back; the transaction's are what is looked at.
      EXPECT_EQ(C1->RecordLockRelease(true), 0u);
      EXPECT_EQ(C1->TableLockRelease(zfltNoLock, true), 0u);
      const bool kept = w.Binds && e.CommitNested;
      int32_t level = -1;
      EXPECT_EQ(locks.BoundTransaction(&level) != nullptr, kept);
      if (kept) {
        EXPECT_EQ(level, 0) << "the binding went down with the level";
      }
      EXPECT_EQ(SecondSessionLocks(), kept ? zfErrLocked : 0u);
      ASSERT_EQ(e.CommitOuter ? Ctx1()->TransactionCommit() : Ctx1()->TransactionRollback(), 0u);
      EXPECT_EQ(locks.BoundTransaction(), nullptr);
      EXPECT_EQ(locks.CheckInvariants(), u"");
      EXPECT_EQ(SecondSessionLocks(), 0u);
      FirstSessionWritesOn();
      EXPECT_EQ(SecondSessionLocks(), 0u);
    }
  }
  Drop();
}

// A delete at the first level keeps the table bound through a nested level rolled back beside it;
// the outermost end frees it.
TEST_P(NestedLevelLocks, ADeleteOfTheFirstLevelOutlivesANestedRollback) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Fill(commit ? u"Committed" : u"RolledBack", 3);
    Buffer& b = *Rec1;
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    ASSERT_EQ(First(C1, b.P), 0u);
    ASSERT_EQ(C1->RecordDelete(nullptr), 0u);
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    ASSERT_EQ(First(C1, b.P), 0u);
    ASSERT_EQ(C1->RecordDelete(nullptr), 0u);
    ASSERT_EQ(Ctx1()->TransactionRollback(), 0u);
    EXPECT_NE(C1->Table()->sbtLocks->BoundTransaction(), nullptr);
    EXPECT_EQ(SecondSessionLocks(), zfErrLocked);
    ASSERT_EQ(commit ? Ctx1()->TransactionCommit() : Ctx1()->TransactionRollback(), 0u);
    EXPECT_EQ(C1->Table()->sbtLocks->BoundTransaction(), nullptr);
    EXPECT_EQ(SecondSessionLocks(), 0u);
    FirstSessionWritesOn();
    Drop();
  }
}

// Groups of records put back the way a recovery does: an outer transaction (fail-safe or plain) of
// a few records, each record in a nested level with a memo for every third and a BLOB, a record the
// table refuses (a key it has already) rolled back in its own level, the outer committed; then the
// next group. The outer level may read a BLOB put back before (the caching handler's cache table
// gets a shared link there that a nested level's write upgrades) and a later group may be refused
// whole. No table, the BLOB handler's cache included, keeps a transaction of a group before.
TEST_P(NestedLevelLocks, GroupsOfNestedRecordsWithRefusalsKeepNoEndedTransaction) {
  struct Way {
    const char* Name;
    bool FailSafe;
    bool BlobsOutside;  // the record's BLOBs are made at the outer level, the insert in the nested one
    bool ReadBack;      // the outer level reads the BLOB of the record before (its cache is looked at)
    bool AllRefused;    // after the first group the table refuses every record
  };
  const std::vector<Way> ways{
      {"fail-safe", true, false, false, false},
      {"plain", false, false, false, false},
      {"fail-safe, BLOBs outside", true, true, false, false},
      {"fail-safe, read back", true, false, true, false},
      {"plain, BLOBs outside, read back", false, true, true, false},
      {"fail-safe, read back, all refused later", true, false, true, true},
      {"plain, read back, all refused later", false, false, true, true},
  };
  int32_t table = 0;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.Name);
    const bool failSafe = w.FailSafe;
    const UnicodeString name = u"PutBack" + rtl::u16(std::to_string(table++));
    auto dict = SampleDictionary();
    Build(Db1, name, dict.get());
    TzfServerTableCursor* c = Open(Db1, name);
    TzfFieldsDescriptor& f = *c->acGetTableDescriptor()->tdFieldsDescriptor;
    int32_t next = 1;
    int32_t stored = 0;
    int64_t lastData = 0;
    size_t lastSize = 0;
    for (int32_t group = 0; group < 4; ++group) {
      SCOPED_TRACE("group " + std::to_string(group));
      ASSERT_EQ(Ctx1()->TransactionStart(failSafe, false), 0u);
      for (int32_t i = 0; i < 12; ++i) {
        const bool refused = (w.AllRefused && group > 0) || (i % 4 == 3 && next > 1);
        const int32_t id = refused ? next - 1 : next++;
        Buffer b(c);
        if (w.ReadBack && lastData != 0) {
          EXPECT_EQ(ReadBlob(c, lastData, false, 3).size(), lastSize);
        }
        if (!w.BlobsOutside) {
          ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
        }
        c->SetFieldFromVariant(b.P, 0, rtl::Variant(id));
        c->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"n")));
        if (i % 3 == 0) {
          const int64_t memo = MakeBlob(c, "memo " + std::to_string(id), 2);
          ASSERT_NE(memo, 0);
          f.SetRecordField(2, b.P, &memo);
        }
        const int64_t data = MakeBlob(c, std::string(300 + i * 50, 'd'), 3);
        ASSERT_NE(data, 0);
        f.SetRecordField(3, b.P, &data);
        if (w.BlobsOutside) {
          ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
        }
        const uint32_t r = c->RecordInsert(zfltNoLock, b.P);
        if (refused) {
          EXPECT_NE(r, 0u);
          ASSERT_EQ(Ctx1()->TransactionRollback(), 0u);
        } else {
          ASSERT_EQ(r, 0u);
          ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
          ++stored;
          lastData = data;
          lastSize = static_cast<size_t>(300 + i * 50);
        }
      }
      ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
      EXPECT_EQ(c->Table()->sbtLocks->BoundTransaction(), nullptr);
    }
    uint32_t count = 0;
    ASSERT_EQ(c->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, static_cast<uint32_t>(stored));
    Close(c);
  }
}

// Cursors and sessions that end while a nested level stands: a cursor closed after its delete in
// the level, one opened in the level for the delete, the whole session closed with its levels
// open. Whatever ends first, no table keeps a transaction and the other session locks and writes.
TEST_P(NestedLevelLocks, CursorsAndSessionsEndingInsideNestedLevels) {
  for (int32_t variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant == 0 ? "cursor closed in the level" : variant == 1 ? "cursor opened in the level"
                                                                            : "session closed");
    const UnicodeString name = u"Ending" + rtl::u16(std::to_string(variant));
    Fill(name, 3);
    TzfServerRootTable* root = C1->Table()->sbtRoot;
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    ASSERT_EQ(First(C1, Rec1->P), 0u);
    ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
    TzfServerTableCursor* writer = C1;
    if (variant == 1) writer = Open(Db1, name);
    {
      Buffer b(writer);
      ASSERT_EQ(First(writer, b.P), 0u);
      ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
      ASSERT_EQ(Insert(writer, 9, "in the level"), 0u);
    }
    if (variant == 2) {
      // Everything of session 1 goes, its transaction with its two levels included.
      Rec1.reset();
      std::erase(Cursors, C1);
      C1->Free();
      std::erase(Dbs, Db1);
      Db1->Free();
      std::erase(Sessions, S1);
      S1->Free();
      S1 = OpenSession(GetParam());
      Db1 = OpenDb(S1);
      C1 = Open(Db1, name);
      Rec1 = std::make_unique<Buffer>(C1);
    } else {
      if (variant == 0) {
        Rec1.reset();
        Close(C1);
        C1 = Open(Db1, name);
        Rec1 = std::make_unique<Buffer>(C1);
      } else {
        Close(writer);
      }
      ASSERT_EQ(Ctx1()->TransactionRollback(), 0u);
      EXPECT_EQ(root->sbtLocks->BoundTransaction(), nullptr);
      ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
    }
    EXPECT_EQ(root->sbtLocks->BoundTransaction(), nullptr);
    uint32_t count = 0;
    ASSERT_EQ(C2->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, 3u) << "the level's delete and insert are gone";
    EXPECT_EQ(SecondSessionLocks(), 0u);
    FirstSessionWritesOn();
    EXPECT_EQ(SecondSessionLocks(), 0u);
    Drop();
  }
}

// Two sessions with nested levels on one table at once: both read it in their first levels, so
// session 1's delete in a nested level waits for session 2's read and gives up; its level rolled
// back and its transaction committed, session 2's delete in a nested level committed into its
// first binds the table to session 2 alone, and to none once it ended.
TEST_P(NestedLevelLocks, TwoSessionsInterleavingNestedLevels) {
  Fill(u"Both", 4);
  TzfTableLockContainer& locks = *C1->Table()->sbtLocks;
  TzfAbstractTransContext* ctx2 = Db2->TransContext();
  auto b2 = std::make_unique<Buffer>(C2);
  ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
  ASSERT_EQ(First(C1, Rec1->P), 0u);
  ASSERT_EQ(ctx2->TransactionStart(false, false), 0u);
  ASSERT_EQ(First(C2, b2->P), 0u);
  ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
  C1->atoSetTimeout(30);
  EXPECT_EQ(C1->RecordDelete(nullptr), zfErrLockTimeout) << "session 2 reads the table in its transaction";
  C1->atoSetTimeout(2000);
  ASSERT_EQ(Ctx1()->TransactionRollback(), 0u);
  EXPECT_EQ(locks.BoundTransaction(), nullptr);
  ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
  ASSERT_EQ(ctx2->TransactionStart(false, false), 0u);
  ASSERT_EQ(First(C2, b2->P), 0u);
  EXPECT_EQ(C2->RecordDelete(nullptr), 0u);
  ASSERT_EQ(ctx2->TransactionCommit(), 0u);
  int32_t level = -1;
  EXPECT_NE(locks.BoundTransaction(&level), nullptr);
  EXPECT_EQ(level, 0);
  {
    Buffer b(C1);
    C1->atoSetTimeout(30);
    EXPECT_EQ(First(C1, b.P, zfltWriteLock), zfErrLocked) << "session 2's delete stands";
    C1->atoSetTimeout(2000);
  }
  ASSERT_EQ(ctx2->TransactionCommit(), 0u);
  EXPECT_EQ(locks.BoundTransaction(), nullptr);
  EXPECT_EQ(locks.CheckInvariants(), u"");
  EXPECT_EQ(C1->RecordLockRelease(true), 0u);
  b2.reset();
  EXPECT_EQ(SecondSessionLocks(), 0u);
  FirstSessionWritesOn();
  EXPECT_EQ(SecondSessionLocks(), 0u);
  Drop();
}

// An outermost commit that fails on a full disk after nested levels deleted (one committed into the
// first, one rolled back), at its journal's write (its header and records in one call; a failure in
// the table files' write-out leaves them refused until the journal is replayed) before any table
// file is written: the rollback that follows leaves no table
// bound, the records are as before, and both sessions write on. Fail-safe only: a plain commit
// that fails half-way leaves its files to be repaired.
TEST_P(NestedLevelLocks, AFailedOutermostCommitThenRollbackLeavesNoTransactionBound) {
  Fill(u"Full", 3);
  TzfTableLockContainer& locks = *C1->Table()->sbtLocks;
  {
    const bool failSafe = true;
    for (int64_t failAt = 1; failAt <= 1; ++failAt) {
      SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
      ASSERT_NO_FATAL_FAILURE(Refill(3));
      Buffer& b = *Rec1;
      uint32_t commit = 0;
      {
        TFileFaults faults;
        ASSERT_EQ(Ctx1()->TransactionStart(failSafe, false), 0u);
        ASSERT_EQ(First(C1, b.P), 0u);
        ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
        ASSERT_EQ(First(C1, b.P), 0u);
        ASSERT_EQ(C1->RecordDelete(nullptr), 0u);
        ASSERT_EQ(Ctx1()->TransactionCommit(), 0u);
        ASSERT_EQ(Ctx1()->TransactionStart(false, false), 0u);
        ASSERT_EQ(First(C1, b.P), 0u);
        ASSERT_EQ(C1->RecordDelete(nullptr), 0u);
        ASSERT_EQ(Ctx1()->TransactionRollback(), 0u);
        TFileFaults::FailWritesFrom(failAt);
        commit = Ctx1()->TransactionCommit();
        TFileFaults::FailWritesFrom(0);
      }
      if (failAt == 1) {
        EXPECT_NE(commit, 0u) << "the commit's first write fails";
      }
      if (commit != 0) {
        EXPECT_EQ(Ctx1()->TransactionRollback(), 0u);
      }
      EXPECT_EQ(locks.BoundTransaction(), nullptr);
      EXPECT_EQ(locks.CheckInvariants(), u"");
      uint32_t count = 0;
      ASSERT_EQ(C2->GetRecordCount(count, false), 0u);
      EXPECT_EQ(count, commit == 0 ? 2u : 3u);
      EXPECT_EQ(SecondSessionLocks(), 0u);
      FirstSessionWritesOn();
      EXPECT_EQ(SecondSessionLocks(), 0u);
    }
  }
  Drop();
}

INSTANTIATE_TEST_SUITE_P(BlobHandlers, NestedLevelLocks, ::testing::Values(10000, zfEngineVersion),
                         [](const ::testing::TestParamInfo<int32_t>& aInfo) {
                           return aInfo.param < 20000 ? std::string("PassThrough") : std::string("Caching");
                         });

}  // namespace
}  // namespace zf::test
