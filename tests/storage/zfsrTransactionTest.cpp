// Storage transactions in the block cache: nested levels across files, write-out, rollback,
// level states, the journal of a fail-safe commit and failed write-outs.
#include <gtest/gtest.h>

#include "zfsrCacheTestSupport.h"

namespace zf::test {
namespace {

using TransactionTest = TCacheTest;

TEST_F(TransactionTest, NestedLevelsAcrossTwoFilesCommitTogether) {
  TMemFile* a = NewFile(u"/tmp/a.dvl7");
  TMemFile* b = NewFile(u"/tmp/b.dvl7");
  std::vector<TzfBlockNumber> na, nb;
  {
    TTestTrans t(BM.get());
    na = Allocate(a, &t, 2, 0x10);
    nb = Allocate(b, &t, 1, 0x20);
    t.Commit();
  }
  // The image is taken after the setup commit, so comparing against it later shows whether an
  // uncommitted change has reached the disk.
  const auto before = a->DiskBlock(na[0]);
  TTestTrans t(BM.get());
  Poke(a, &t, na[0], 0x11);  // level 0
  t.StartNested(false);
  Poke(a, &t, na[0], 0x12);  // level 1: a second copy
  // File b joins the transaction at level 1, so the nested commit has to pass its change on to
  // level 0. Otherwise the outermost commit would not write 0x21.
  Poke(b, &t, nb[0], 0x21);
  t.StartNested(false);
  Poke(a, &t, na[1], 0x13);  // level 2
  EXPECT_EQ(t.CurrentLevel()->tlLevel, 2);
  t.Rollback();              // level 2 gone
  // Rolling back level 2 drops the one copy this block had, so even the transaction itself reads
  // the committed 0x10 again.
  EXPECT_EQ(Peek(a, &t, na[1]), 0x10);
  t.Commit();                // level 1 merges into level 0
  EXPECT_EQ(t.CurrentLevel()->tlLevel, 0);
  EXPECT_EQ(Peek(a, &t, na[0]), 0x12);
  // Other readers still see the committed content and nothing reached the disk.
  EXPECT_EQ(Peek(a, nullptr, na[0]), 0x10);
  EXPECT_EQ(a->DiskBlock(na[0]), before);
  t.Commit();
  EXPECT_EQ(Peek(a, nullptr, na[0]), 0x12);
  // The tests look at byte 16 of a disk image to find the fill value that Allocate and Poke gave
  // the block.
  EXPECT_EQ(a->DiskBlock(na[0])[16], 0x12);
  EXPECT_EQ(a->DiskBlock(na[1])[16], 0x10);
  EXPECT_EQ(b->DiskBlock(nb[0])[16], 0x21);
  // Block 0 of both written files carries the commit's LSN.
  EXPECT_EQ(zfGetBlockLSN(a->DiskBlock(0).data()), t.btLSN);
  EXPECT_EQ(zfGetBlockLSN(b->DiskBlock(0).data()), t.btLSN);
  EXPECT_EQ(a->fiTrans, nullptr);
  // The counters cover nested levels: one for level 1 committed and one for level 2 rolled back.
  // The two outermost commits are not included.
  EXPECT_EQ(BM->bmTransNestedCommitCount, 1);
  EXPECT_EQ(BM->bmTransNestedRollbackCount, 1);
}

TEST_F(TransactionTest, OutermostRollbackDropsEveryLevelAndNewBlocks) {
  TMemFile* a = NewFile();
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x30)[0];
    t.Commit();
  }
  // Taken after the setup commit. The allocation below raises the count within the transaction,
  // and the outermost rollback has to bring it back to this number.
  const uint32_t used = a->fiUsedBlocks;
  TTestTrans t(BM.get());
  Poke(a, &t, n, 0x31);
  auto added = Allocate(a, &t, 1, 0x32);
  t.StartNested(false);
  Poke(a, &t, n, 0x33);
  // Each call ends one level: the first drops 0x33 and leaves 0x31 as the current content, the
  // second drops 0x31 together with the newly allocated block.
  t.Rollback();  // level 1
  t.Rollback();  // level 0
  EXPECT_EQ(Peek(a, nullptr, n), 0x30);
  EXPECT_EQ(zfCacheFind(a, added[0]), nullptr) << "a new block rolled back leaves the cache";
  EXPECT_EQ(a->fiUsedBlocks, used);
  EXPECT_EQ(t.btTransBlockListHead, nullptr);
  EXPECT_EQ(a->fiTrans, nullptr);
  EXPECT_EQ(a->Queued(), 0u);
}

TEST_F(TransactionTest, FileTouchedAgainInNestedLevelStillWrittenAfterThatLevelRollsBack) {
  TMemFile* a = NewFile();
  TzfBlockNumber n[2];
  {
    TTestTrans t(BM.get());
    auto v = Allocate(a, &t, 2, 0x40);
    n[0] = v[0];
    n[1] = v[1];
    t.Commit();
  }
  TTestTrans t(BM.get());
  Poke(a, &t, n[0], 0x41);  // level 0 change
  t.StartNested(false);
  Poke(a, &t, n[1], 0x42);  // the file's level becomes 1
  t.Rollback();
  // If the rollback released the file along with level 1, the commit would pass it over and the
  // 0x41 of level 0 would be lost.
  EXPECT_EQ(a->fiTrans, &t) << "the file still holds a change of level 0";
  t.Commit();
  EXPECT_EQ(a->DiskBlock(n[0])[16], 0x41);
  EXPECT_EQ(a->DiskBlock(n[1])[16], 0x40);
}

TEST_F(TransactionTest, LevelStatesAndCheckState) {
  TTestTrans t(BM.get());
  t.StartNested(false);
  t.StartNested(false);
  t.StartNested(false);
  // The transaction starts at level 0 and three nested starts lead to level 3, so two steps back
  // is level 1. Marking it also marks levels 2 and 3 nested inside it, which makes 3 of 4 levels,
  // yet the manager counts a single event.
  TzfBaseTransactionLevel* l1 = t.CurrentLevel()->tlPrev->tlPrev;
  l1->MarkCorrupted();
  int corrupted = 0;
  for (auto* l = t.CurrentLevel(); l; l = l->tlPrev) corrupted += l->Has(TzfTransactionLevelState::tlsCorrupted);
  EXPECT_EQ(corrupted, 3);
  EXPECT_EQ(BM->bmTransCorruptedCount, 1);
  EXPECT_EQ(t.CheckState(), 15443u);
  t.CurrentLevel()->MarkDeadlock();
  // The deadlock code is reported ahead of the corruption that is still marked on the levels.
  // After Failed the answer is the corruption code again.
  EXPECT_EQ(t.CheckState(), 10255u);
  t.Failed();
  EXPECT_EQ(t.CheckState(), 15443u);

  TTestTrans u(BM.get());
  u.MarkNoMoreNested();
  u.StartNested(false);
  // Once nesting is switched off, a nested start opens no new level and just raises the count on
  // level 0. There is then no separate copy to return to, so a nested rollback can do no more than
  // mark the level.
  EXPECT_EQ(u.CurrentLevel()->tlLevel, 0);
  EXPECT_EQ(u.CurrentLevel()->tlNestingCount, 1);
  EXPECT_TRUE(u.IsNested());
  u.Rollback();  // only counted: marks the level corrupted
  EXPECT_EQ(u.CheckState(), 15443u);
  u.Lock();
  EXPECT_TRUE(u.LevelLocked());
  u.Unlock();
  // The first Unlock matches the Lock above. One without a partner must raise an assertion instead
  // of taking the count below zero.
  EXPECT_THROW(u.Unlock(), rtl::EAssertionFailed);
}

TEST_F(TransactionTest, CommitWithBlockZeroAtTheTransactionsLSNDoesNotDirtyItAgain) {
  TMemFile* a = NewFile();
  TTestTrans t(BM.get());
  Allocate(a, &t, 1, 0x50);  // block 0 changed (used count) within the transaction
  TzfReadOnlyBlock* zero = a->fiBlockZero;
  TzfFlushList list;
  // Called directly with a flush list of its own, so that the state between the commit in the
  // cache and the write-out can be looked at.
  BM->CommitTransaction(&t, &list, false);
  EXPECT_EQ(zero->CurrentLSN(), t.btLSN);
  EXPECT_FALSE(zero->IsDirty());
  list.Flush(false);
}

// A journal that records the calls and can fail on AddBlock.
class TRecordingJournal : public TzfBaseJournalEngine {
 public:
  explicit TRecordingJournal(std::vector<std::string>* aLog, bool aFail) : TzfBaseJournalEngine(u"j"), FLog(aLog), FFail(aFail) {}
  void PrepareJournal() override { FLog->push_back("prepare"); }
  void AddBlock(TzfBaseTransaction*, TzfReadOnlyBlock* aBlock) override {
    // Raised after PrepareJournal has already run, so the commit fails with the journal begun but
    // not finalized.
    if (FFail) throw EzfBaseJournalEngineException(zfErrWriteErr, u"journal full");
    FLog->push_back("block " + std::to_string(aBlock->robBlockNum));
  }
  void FinalizeJournal() override { FLog->push_back("finalize"); }

 private:
  std::vector<std::string>* FLog;
  bool FFail;
};

TEST_F(TransactionTest, FailSafeCommitGoesThroughTheJournalFirst) {
  TMemFile* a = NewFile();
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x60)[0];
    t.Commit();
  }
  std::vector<std::string> log;
  {
    TTestTrans t(BM.get());
    Poke(a, &t, n, 0x61);
    t.btJournal = new TRecordingJournal(&log, false);
    t.Commit();
  }
  // Block 0 goes into the journal too: the write-out marks the file half-written there.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "prepare");
  // The changed block comes before block 0, and finalize follows the last block: the journal has
  // to be complete before the table file is written.
  EXPECT_EQ(log[1], "block " + std::to_string(n));
  EXPECT_EQ(log[2], "block 0");
  EXPECT_EQ(log[3], "finalize");
  EXPECT_EQ(a->FailSafeFlushes, 1) << "a journalled commit is flushed fail-safe";
  EXPECT_EQ(a->DiskBlock(n)[16], 0x61);

  // A journal that cannot be written commits nothing: the cache and the disk keep the old state
  // and the transaction can still be rolled back.
  log.clear();
  TTestTrans t(BM.get());
  Poke(a, &t, n, 0x62);
  t.btJournal = new TRecordingJournal(&log, true);
  EXPECT_THROW(t.Commit(), EzfBaseJournalEngineException);
  EXPECT_EQ(Peek(a, nullptr, n), 0x61);
  // The failed commit must leave the transaction's own copy alone: it still reads 0x62 while
  // everyone else reads 0x61, until the rollback drops the copy.
  EXPECT_EQ(Peek(a, &t, n), 0x62);
  EXPECT_EQ(a->DiskBlock(n)[16], 0x61);
  t.Rollback();
  EXPECT_EQ(Peek(a, nullptr, n), 0x61);
}

TEST_F(TransactionTest, WriteErrorIsReportedAndCacheFollowsTheDisk) {
  TMemFile* a = NewFile();
  std::vector<TzfBlockNumber> n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 4, 0x70);
    t.Commit();
  }
  TTestTrans t(BM.get());
  for (TzfBlockNumber b : n) Poke(a, &t, b, 0x71);
  // Set after the setup commit so that the count applies to this commit alone. Going back to -1
  // afterwards turns the failure off.
  a->FailWritesAfter = 2;  // two blocks reach the disk, then the write fails
  EXPECT_THROW(t.Commit(), EzfBaseException);
  a->FailWritesAfter = -1;
  int newer = 0;
  for (TzfBlockNumber b : n) {
    const uint8_t disk = a->DiskBlock(b)[16];
    // Which two blocks were written depends on the write order, so each one is compared with its
    // own disk image: the cache must show 0x71 where the write succeeded and 0x70 elsewhere.
    EXPECT_EQ(Peek(a, nullptr, b), disk) << "block " << b;
    newer += disk == 0x71;
  }
  EXPECT_EQ(newer, 2);
  // Nothing may stay queued, or a later write-out would bring back changes of a commit that was
  // reported as failed.
  EXPECT_EQ(a->Queued(), 0u);
  // Block 0 was not written: the used-block count is the one on disk.
  EXPECT_EQ(a->fiUsedBlocks, zfGetLE32(a->DiskBlock(0).data() + 32));
}

TEST_F(TransactionTest, ThreeLevelsHoldThreeCopiesThatMergeOutward) {
  TMemFile* a = NewFile();
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x01)[0];
    t.Commit();
  }
  TTestTrans t(BM.get());
  Poke(a, &t, n, 0x02);
  t.StartNested(false);
  Poke(a, &t, n, 0x03);
  t.StartNested(false);
  Poke(a, &t, n, 0x04);
  TzfReadOnlyBlock* b = zfCacheFind(a, n);
  int copies = 0;
  // The tail is the copy of the innermost level, and mbPrev leads outward to the older ones, here
  // 0x04, 0x03 and 0x02.
  for (TzfModifiedBlock* m = b->robBlockListTail; m; m = m->mbPrev) ++copies;
  EXPECT_EQ(copies, 3);
  t.Commit();
  t.Commit();
  // Two nested commits bring level 2 down to level 0, and each merge lets the inner copy replace
  // the outer one. The single copy left holds 0x04, and nothing is queued for writing yet.
  EXPECT_EQ(b->robBlockListTail->mbPrev, nullptr);
  EXPECT_EQ(Peek(a, &t, n), 0x04);
  EXPECT_EQ(a->Queued(), 0u);
  TzfFlushList list;
  BM->CommitTransaction(&t, &list, false);
  EXPECT_TRUE(b->robUnwritten.load()) << "the outermost commit queues the block";
  list.Flush(false);
  EXPECT_EQ(a->DiskBlock(n)[16], 0x04);
}

TEST_F(TransactionTest, DiscardedBlockReachesTheDiskAsAFreeBlock) {
  TMemFile* a = NewFile();
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x77)[0];
    t.Commit();
  }
  TTestTrans t(BM.get());
  BM->DiscardBlock(a, n, &t);
  t.Commit();  // the block check at write-out would refuse a zero-filled image
  auto disk = a->DiskBlock(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(disk.data()), 4), "DEAD");
  // A free block carries its mark in bytes 0 to 3 and its own number in little-endian order in
  // bytes 4 to 7. From byte 16 on it must be zero, so no old 0x77 stays behind.
  EXPECT_EQ(zfGetLE32(disk.data() + 4), n);
  for (size_t i = 16; i < disk.size(); ++i) ASSERT_EQ(disk[i], 0) << i;
}

TEST_F(TransactionTest, WriteThroughFileCommitsEarlyWhenItsCopiesAreEvicted) {
  TMemFile* a = NewFile();
  std::vector<TzfBlockNumber> n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 400, 0x01);
    t.Commit();
  }
  // The file leaves the cache before its attributes change and is attached again afterwards, so
  // the cache meets it with write-through already set. From here on f is used in place of a.
  BM->RemoveFile(a);
  std::unique_ptr<TMemFile> owned = std::move(Files.back());
  Files.pop_back();
  owned->fiHeaderAccessFactory.reset();
  owned->fiAttributes |= zfFileAttr(zffaTransWriteThrough);
  TMemFile* f = AttachFile(std::move(owned));
  BM->ApplyMaxRAM(1);
  // Read after the setup commit, so any increase during the loop below comes from the early
  // write-through, as t itself has not been committed yet.
  const int64_t commits = BM->bmTransCommitCount;
  TTestTrans t(BM.get());
  for (TzfBlockNumber b : n) Poke(f, &t, b, 0x02);
  EXPECT_GT(BM->bmTransCommitCount, commits) << "evicting a copy wrote the transaction through";
  int early = 0;
  for (TzfBlockNumber b : n) early += f->DiskBlock(b)[16] == 0x02;
  // How many blocks go out early depends on the evictions, so the test asks for some but not all.
  // Reading through t must still give 0x02 for every block, evicted or not.
  EXPECT_GT(early, 0);
  EXPECT_LT(early, 400);
  for (TzfBlockNumber b : n) ASSERT_EQ(Peek(f, &t, b), 0x02);
  t.Commit();
  for (TzfBlockNumber b : n) ASSERT_EQ(f->DiskBlock(b)[16], 0x02) << b;
  EXPECT_EQ(f->fiTrans, nullptr);
}

TEST_F(TransactionTest, LSNsAreRaisedNotLowered) {
  BM->RaiseCurrentLSN(50);
  BM->RaiseCurrentLSN(100);
  BM->RaiseCurrentLSN(70);
  // Raising to 70 after 100 has no effect. Allocation adds one and returns the new number, 100 + 1
  // = 101, and reading afterwards does not advance it.
  EXPECT_EQ(BM->AllocateLSN(), 101);
  EXPECT_EQ(BM->ReadCurrentLSN(), 101);
}

}  // namespace
}  // namespace zf::test
