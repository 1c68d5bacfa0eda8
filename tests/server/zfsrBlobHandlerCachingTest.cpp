// The caching BLOB handler through a cursor of an engine client: changes of existing BLOBs wait
// in the cursor's cache until the record's modify, created BLOBs belong to the cursor until a
// posted record takes them, deletes wait too; rollbacks take the cache along; the cache table
// goes with the cursor.
#include <gtest/gtest.h>

#include "server/zfsrBlobHandlerCaching.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerTable.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

class CachingBlobs : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    S = OpenSession();  // the engine's own version: BLOB cache on
    Db = OpenDb(S);
    auto dict = BlobDictionary();
    Build(Db, u"Docs", dict.get());
    C = Open(Db, u"Docs");
    Other = Open(OpenDb(OpenSession()), u"Docs");
  }
  TzfCachingBlobHandler& Handler(TzfServerTableCursor* aC) {
    auto* h = dynamic_cast<TzfCachingBlobHandler*>(aC->BlobHandler());
    EXPECT_NE(h, nullptr);
    return *h;
  }
  // Inserts a record with ID aID whose Data field holds a BLOB of aContent made and posted by
  // another cursor (so that it is an existing BLOB for C); answers the BLOB's number.
  int64_t Posted(int32_t aID, const std::string& aContent) {
    TzfServerTableCursor* w = Open(Db, u"Docs");
    int64_t nr = 0;
    {
      Buffer b(w);
      w->SetFieldFromVariant(b.P, 0, rtl::Variant(aID));
      nr = MakeBlob(w, aContent);
      SetBlob(w, b.P, 2, nr);
      EXPECT_EQ(w->RecordInsert(zfltNoLock, b.P), 0u);
    }
    Close(w);
    return nr;
  }
  // C on the record with ID aID, its record in aBuffer.
  void Seek(int32_t aID, uint8_t* aBuffer) {
    ASSERT_EQ(C->SetToBegin(), 0u);
    while (C->RecordGetNext(zfltNoLock, aBuffer) == 0)
      if (C->GetFieldAsVariant(aBuffer, 0).AsInteger() == aID) return;
    FAIL() << "no record " << aID;
  }
  size_t FolderTables() {
    TzfServerFolder* f = Db->sdFolder;
    TzfPadlockGuard g(f->sfTablesPadlock);
    return static_cast<size_t>(f->sfTableCount());
  }
  static std::string Code(uint32_t aCode) { return "<code " + std::to_string(aCode) + ">"; }

  TzfServerSession* S = nullptr;
  TzfServerDatabase* Db = nullptr;
  TzfServerTableCursor* C = nullptr;
  TzfServerTableCursor* Other = nullptr;
};

TEST_F(CachingBlobs, ReadingCursorMakesNoCacheAndOldClientsGetNone) {
  const int64_t nr = Posted(1, "content");
  EXPECT_EQ(ReadBlob(C, nr), "content");
  bool modified = true;
  EXPECT_EQ(C->BlobModified(2, nr, modified), 0u);
  EXPECT_FALSE(modified);
  EXPECT_FALSE(Handler(C).HasCache());
  TzfServerTableCursor* old = Open(OpenDb(OpenSession(19999)), u"Docs");
  EXPECT_EQ(dynamic_cast<TzfCachingBlobHandler*>(old->BlobHandler()), nullptr);
}

TEST_F(CachingBlobs, ChangesWaitForTheModify) {
  const int64_t nr = Posted(1, std::string(100, 'o'));
  const std::string changed = "NEW" + std::string(97, 'o');
  ASSERT_EQ(C->BlobWrite(2, nr, 0, 3, "NEW"), 0u);
  EXPECT_EQ(ReadBlob(C, nr), changed);
  EXPECT_EQ(ReadBlob(C, nr, true), std::string(100, 'o')) << "the old content for aReadOld";
  EXPECT_EQ(ReadBlob(Other, nr), std::string(100, 'o')) << "other cursors see the table";
  ASSERT_EQ(C->BlobTruncate(2, nr, 10), 0u);
  EXPECT_EQ(ReadBlob(C, nr), changed.substr(0, 10));
  EXPECT_EQ(ReadBlob(Other, nr).size(), 100u);
  bool modified = false;
  ASSERT_EQ(C->BlobModified(2, nr, modified), 0u);
  EXPECT_TRUE(modified);

  Buffer b(C);
  Seek(1, b.P);
  ASSERT_EQ(C->RecordModify(b.P, true), 0u);
  EXPECT_EQ(ReadBlob(Other, nr), changed.substr(0, 10));
  EXPECT_EQ(ReadBlob(C, nr, true), changed.substr(0, 10));
  EXPECT_EQ(Handler(C).CacheEntryCount(), 0u) << "the posted modify consumed the entry";
}

TEST_F(CachingBlobs, TruncateOfAnUntouchedBlobCopiesOnlyWhatStays) {
  const int64_t nr = Posted(1, std::string(100, 'x'));
  ASSERT_EQ(C->BlobTruncate(2, nr, 10), 0u);
  EXPECT_EQ(ReadBlob(C, nr), std::string(10, 'x'));
  EXPECT_EQ(ReadBlob(Other, nr), std::string(100, 'x'));
}

TEST_F(CachingBlobs, DeletesWaitForTheModifyThatDropsTheField) {
  const int64_t nr = Posted(1, "doomed");
  ASSERT_EQ(C->BlobDelete(2, nr), 0u);
  EXPECT_EQ(ReadBlob(C, nr), Code(zfErrBlobGeneral));
  EXPECT_EQ(ReadBlob(Other, nr), "doomed");
  // The same BLOB cannot be deleted or written again.
  EXPECT_EQ(C->BlobDelete(2, nr), zfErrBlobGeneral);
  EXPECT_EQ(C->BlobWrite(2, nr, 0, 1, "x"), zfErrBlobGeneral);
  Buffer b(C);
  Seek(1, b.P);
  // Posting the record with the deleted BLOB still in it is refused; nothing changes.
  EXPECT_EQ(C->RecordModify(b.P, true), zfErrBlobGeneral);
  EXPECT_EQ(ReadBlob(Other, nr), "doomed");
  // With the field cleared the modify deletes it.
  Seek(1, b.P);
  SetBlob(C, b.P, 2, 0);
  ASSERT_EQ(C->RecordModify(b.P, true), 0u);
  EXPECT_EQ(ReadBlob(Other, nr).rfind("<code", 0), 0u);
  EXPECT_EQ(Handler(C).CacheEntryCount(), 0u);
}

TEST_F(CachingBlobs, CreatedBlobsBelongToTheCursorUntilARecordTakesThem) {
  int64_t empty = 0, full = 0, spare = 0;
  ASSERT_EQ(C->BlobCreate(2, empty), 0u);
  ASSERT_EQ(C->BlobCreate(1, full), 0u);
  ASSERT_EQ(C->BlobWrite(1, full, 0, 4, "memo"), 0u);
  ASSERT_EQ(C->BlobCreate(2, spare), 0u);
  bool modified = false;
  ASSERT_EQ(C->BlobModified(2, empty, modified), 0u);
  EXPECT_TRUE(modified);
  Buffer b(C);
  C->SetFieldFromVariant(b.P, 0, rtl::Variant(1));
  SetBlob(C, b.P, 1, full);
  SetBlob(C, b.P, 2, empty);
  ASSERT_EQ(C->RecordInsert(zfltNoLock, b.P), 0u);
  // The empty BLOB was dropped and the field stored NULL; the other was taken over.
  EXPECT_EQ(BlobOf(C, b.P, 2), 0);
  EXPECT_EQ(ReadBlob(C, empty).rfind("<code", 0), 0u);
  EXPECT_EQ(ReadBlob(Other, full, false, 1), "memo");
  // Freeing a BLOB the cursor made deletes it (even with content); an untouched one stays.
  ASSERT_EQ(C->BlobWrite(2, spare, 0, 2, "sp"), 0u);
  EXPECT_EQ(C->BlobFree(2, spare), 0u);
  EXPECT_EQ(ReadBlob(C, spare).rfind("<code", 0), 0u);
  const int64_t untouched = Posted(2, "kept");
  EXPECT_EQ(C->BlobFree(2, untouched), 0u);
  EXPECT_EQ(ReadBlob(Other, untouched), "kept");
  EXPECT_EQ(Handler(C).CacheEntryCount(), 0u);
}

TEST_F(CachingBlobs, NewRecordMayNotTakeADeletedOrChangedBlob) {
  const int64_t deleted = Posted(1, "a");
  const int64_t changed = Posted(2, "b");
  ASSERT_EQ(C->BlobDelete(2, deleted), 0u);
  ASSERT_EQ(C->BlobWrite(2, changed, 0, 1, "B"), 0u);
  for (int64_t nr : {deleted, changed}) {
    Buffer b(C);
    C->SetFieldFromVariant(b.P, 0, rtl::Variant(9));
    SetBlob(C, b.P, 2, nr);
    EXPECT_EQ(C->RecordInsert(zfltNoLock, b.P), zfErrBlobGeneral);
  }
  uint32_t count = 0;
  ASSERT_EQ(C->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 2u);
}

TEST_F(CachingBlobs, DeletedRecordTakesItsBlobsAndTheirEntries) {
  const int64_t nr = Posted(1, "content");
  ASSERT_EQ(C->BlobWrite(2, nr, 0, 1, "C"), 0u);
  ASSERT_EQ(Handler(C).CacheEntryCount(), 1u);
  Buffer b(C);
  Seek(1, b.P);
  ASSERT_EQ(C->RecordDelete(nullptr), 0u);
  EXPECT_EQ(Handler(C).CacheEntryCount(), 0u);
  EXPECT_EQ(ReadBlob(Other, nr).rfind("<code", 0), 0u);
}

TEST_F(CachingBlobs, RollbackTakesTheCacheAlong) {
  const int64_t nr = Posted(1, "committed");
  TzfAbstractTransContext* ctx = Db->TransContext();
  ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
  ASSERT_EQ(C->BlobWrite(2, nr, 0, 4, "LOST"), 0u);
  EXPECT_EQ(ReadBlob(C, nr), "LOSTitted");
  ASSERT_EQ(ctx->TransactionRollback(), 0u);
  EXPECT_EQ(Handler(C).CacheEntryCount(), 0u);
  EXPECT_EQ(ReadBlob(C, nr), "committed");
  // The cursor goes on working with a fresh change.
  ASSERT_EQ(C->BlobWrite(2, nr, 0, 4, "KEPT"), 0u);
  Buffer b(C);
  Seek(1, b.P);
  ASSERT_EQ(C->RecordModify(b.P, true), 0u);
  EXPECT_EQ(ReadBlob(Other, nr), "KEPTitted");
}

TEST_F(CachingBlobs, CacheTableGoesWithTheCursor) {
  const int64_t nr = Posted(1, "content");
  const size_t before = FolderTables();
  ASSERT_EQ(C->BlobWrite(2, nr, 0, 1, "C"), 0u);
  EXPECT_EQ(FolderTables(), before + 1);
  Close(C);
  C = nullptr;
  EXPECT_EQ(FolderTables(), before);
  EXPECT_EQ(ReadBlob(Other, nr), "content") << "an unposted change is dropped with the cursor";
}

// The cache cursor is a cursor of the database too, made after its owner (so behind it in the
// database's chain, which frees from its tail): a database freed while the cursor that wrote a
// memo and posted it is still open frees the cache through its handler, and its table goes too.
TEST_F(CachingBlobs, DatabaseFreedWithTheCursorThatWroteAMemoOpenFreesTheCacheThroughItsHandler) {
  const size_t before = FolderTables();
  {
    Buffer b(C);
    C->SetFieldFromVariant(b.P, 0, rtl::Variant(1));
    SetBlob(C, b.P, 1, MakeBlob(C, "a memo", 1));
    ASSERT_EQ(C->RecordInsert(zfltNoLock, b.P), 0u);
  }
  ASSERT_TRUE(Handler(C).HasCache());
  EXPECT_EQ(FolderTables(), before + 1);
  std::erase(Cursors, C);
  TzfServerFolder* folder = Db->sdFolder;
  std::replace(Dbs.begin(), Dbs.end(), Db, static_cast<TzfServerDatabase*>(nullptr));
  Db->Free();
  Db = nullptr;
  C = nullptr;
  {
    TzfPadlockGuard g(folder->sfTablesPadlock);
    EXPECT_EQ(static_cast<size_t>(folder->sfTableCount()), before);
  }
  Buffer b(Other);
  ASSERT_EQ(Other->SetToBegin(), 0u);
  ASSERT_EQ(Other->RecordGetNext(zfltNoLock, b.P), 0u);
  EXPECT_EQ(ReadBlob(Other, BlobOf(Other, b.P, 1), false, 1), "a memo");
}

// A modify that puts a new BLOB into a field whose old BLOB the cursor did not delete, under each
// handler (and inside an explicit transaction). The caching handler refuses it with a text that
// says what to do, leaves the stored record as it was and gives up the record's pending BLOB
// changes: the cursor reads the stored BLOBs again, the new BLOB is gone, the cache is empty and
// the transaction goes on. Done as the text says, the same change is then taken. The pass-through
// handler, whose BLOB writes reach the table at once, takes the modify as it is.
class ReplacedBlobs : public CursorTest {
 protected:
  // The BLOB numbers of record 1's fields Memo and Data, as a fresh cursor of aDb reads them.
  std::pair<int64_t, int64_t> Stored(TzfServerDatabase* aDb, const UnicodeString& aTable) {
    TzfServerTableCursor* r = Open(aDb, aTable, omReadOnly);
    std::pair<int64_t, int64_t> nrs;
    {
      Buffer b(r);
      EXPECT_EQ(r->SetToBegin(), 0u);
      EXPECT_EQ(r->RecordGetNext(zfltNoLock, b.P), 0u);
      nrs = {BlobOf(r, b.P, 1), BlobOf(r, b.P, 2)};
    }
    Close(r);
    return nrs;
  }
};

TEST_F(ReplacedBlobs, RefusedByTheCachingHandlerWithNothingLeftPendingTakenByThePassThroughOne) {
  const std::string oldData(11111, 'o');
  struct Case {
    const char* Name;
    bool Caching;
    bool WriteOld;      // the old Data BLOB was emptied through the cursor first (a private copy)
    bool ReplaceMemo;   // the Memo BLOB was replaced properly (old deleted, new created) beside it
    bool Transaction;   // all of it inside an explicit transaction
  } cases[] = {
      {"caching, old untouched", true, false, false, false},
      {"caching, old emptied", true, true, false, false},
      {"caching, memo replaced properly beside", true, false, true, false},
      {"caching, in a transaction", true, true, true, true},
      {"pass-through, old untouched", false, false, false, false},
      {"pass-through, old emptied, memo beside", false, true, true, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzfServerDatabase* db = OpenDb(OpenSession(k.Caching ? zfEngineVersion : 10000));
    const UnicodeString table = u"Docs" + rtl::IntToStr(++n);
    auto dict = BlobDictionary();
    Build(db, table, dict.get());
    // Record 1 with a memo and 11,111 bytes of data, posted by another cursor.
    int64_t oldMemo = 0, oldNr = 0;
    TzfServerTableCursor* w = Open(db, table);
    {
      Buffer b(w);
      w->SetFieldFromVariant(b.P, 0, rtl::Variant(1));
      oldMemo = MakeBlob(w, "old memo", 1);
      oldNr = MakeBlob(w, oldData);
      SetBlob(w, b.P, 1, oldMemo);
      SetBlob(w, b.P, 2, oldNr);
      ASSERT_EQ(w->RecordInsert(zfltNoLock, b.P), 0u);
    }
    Close(w);
    TzfServerTableCursor* c = Open(db, table);
    TzfAbstractTransContext* ctx = db->TransContext();
    if (k.Transaction) {
      ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
    }
    Buffer b(c);
    ASSERT_EQ(c->SetToBegin(), 0u);
    ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
    if (k.WriteOld) {
      ASSERT_EQ(c->BlobTruncate(2, oldNr, 0), 0u);
    }
    int64_t newMemo = 0;
    if (k.ReplaceMemo) {
      ASSERT_EQ(c->BlobDelete(1, oldMemo), 0u);
      newMemo = MakeBlob(c, "new memo", 1);
      SetBlob(c, b.P, 1, newMemo);
    }
    const int64_t newNr = MakeBlob(c, "new data");
    SetBlob(c, b.P, 2, newNr);
    const uint32_t r = c->RecordModify(b.P, true);
    if (!k.Caching) {
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(Stored(db, table), std::make_pair(k.ReplaceMemo ? newMemo : oldMemo, newNr));
      EXPECT_EQ(ReadBlob(c, newNr), "new data");
      continue;
    }
    EXPECT_EQ(r, zfErrBlobGeneral);
    EXPECT_EQ(MessageOf(zfErrBlobGeneral),
              "General BLOB error.\r\rField \"Data\" was given a new BLOB while its old BLOB was not deleted: delete "
              "the old BLOB through the cursor first, then put the new one into the field. The record's pending "
              "BLOB changes were given up.");
    // The stored record and BLOBs as they were, and the cursor reads them so; nothing pending.
    EXPECT_EQ(Stored(db, table), std::make_pair(oldMemo, oldNr));
    EXPECT_EQ(ReadBlob(c, oldNr), oldData);
    EXPECT_EQ(ReadBlob(c, oldMemo, false, 1), "old memo");
    EXPECT_EQ(ReadBlob(c, newNr).rfind("<code", 0), 0u) << "the new BLOB went with the refusal";
    if (newMemo != 0) {
      EXPECT_EQ(ReadBlob(c, newMemo, false, 1).rfind("<code", 0), 0u);
    }
    auto* h = dynamic_cast<TzfCachingBlobHandler*>(c->BlobHandler());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->CacheEntryCount(), 0u);
    // Done as the text says, the change is taken.
    ASSERT_EQ(c->SetToBegin(), 0u);
    ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
    ASSERT_EQ(c->BlobDelete(2, oldNr), 0u);
    const int64_t again = MakeBlob(c, "new data");
    SetBlob(c, b.P, 2, again);
    EXPECT_EQ(c->RecordModify(b.P, true), 0u);
    if (k.Transaction) {
      ASSERT_EQ(ctx->TransactionCommit(), 0u);
    }
    EXPECT_EQ(Stored(db, table), std::make_pair(oldMemo, again));
    EXPECT_EQ(ReadBlob(c, again), "new data");
    EXPECT_EQ(ReadBlob(c, oldNr).rfind("<code", 0), 0u) << "the old BLOB is deleted";
    EXPECT_EQ(h->CacheEntryCount(), 0u);
  }
}

}  // namespace
}  // namespace zf::test
