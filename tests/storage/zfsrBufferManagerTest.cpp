// The block cache: the block index, snapshots, eviction under a RAM budget, the budget rule,
// statistics rows, scratch blocks, block access and release lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "zfsrCacheTestSupport.h"

namespace zf::test {
namespace {

using BufferManagerTest = TCacheTest;

TEST_F(BufferManagerTest, BlockIndexAddressesByBytesAndFreesEmptyNodes) {
  TMemFile* f = NewFile();
  TzfReadOnlyBlock* b = BM->FindOrCreateBlock(f, 0x01020304, false);
  auto* n3 = static_cast<TzfBlockContainer*>(f->fiBlocks[1]);
  ASSERT_NE(n3, nullptr);
  auto* n2 = static_cast<TzfBlockContainer*>(n3->bcBlocks[2]);
  ASSERT_NE(n2, nullptr);
  auto* leaf = static_cast<TzfBlockContainer*>(n2->bcBlocks[3]);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->bcBlocks[4], b);
  EXPECT_EQ(zfCacheFind(f, 0x01020304), b);
  EXPECT_EQ(zfCacheFind(f, 0x01020305), nullptr);
  EXPECT_EQ(zfCacheGroupCount(f, 0x010203FF), 1u);
  EXPECT_NE(f->fiBlockZero, nullptr) << "block 0 is kept apart";
  EXPECT_EQ(f->fiBlocks[0], nullptr);
  BM->RemoveBlock(b);
  EXPECT_EQ(f->fiBlocks[1], nullptr);
  EXPECT_EQ(f->fiBlockContainerList, nullptr);
}

TEST_F(BufferManagerTest, SnapshotKeepsSeeingWhatItFirstReadWhileAWriterCommits) {
  TMemFile* a = NewFile(u"/tmp/sa.dvl7");
  TMemFile* b = NewFile(u"/tmp/sb.dvl7");
  std::vector<TzfBlockNumber> na, nb;
  {
    TTestTrans t(BM.get());
    na = Allocate(a, &t, 2, 0x10);
    nb = Allocate(b, &t, 1, 0x20);
    t.Commit();
  }
  auto snapOwner = std::make_unique<TTestTrans>(BM.get(), true);
  TTestTrans& snap = *snapOwner;
  EXPECT_EQ(Peek(a, &snap, na[0]), 0x10);  // the snapshot has seen file a
  const uint32_t usedA = a->fiUsedBlocks;
  {
    TTestTrans w(BM.get());
    Poke(a, &w, na[0], 0x11);
    Poke(a, &w, na[1], 0x12);
    Poke(b, &w, nb[0], 0x21);
    Allocate(a, &w, 3, 0x13);
    w.Commit();
  }
  EXPECT_EQ(Peek(a, nullptr, na[0]), 0x11);
  EXPECT_EQ(Peek(a, &snap, na[0]), 0x10);
  EXPECT_EQ(Peek(a, &snap, na[1]), 0x10) << "a block not read before the commit is seen as before it too";
  // The commit touched both files: the snapshot keeps file b's pre-commit state as well.
  EXPECT_EQ(Peek(b, &snap, nb[0]), 0x20);
  TzfBlockAccess access(a, nullptr, u"a", 0);
  EXPECT_FALSE(access.ValidBlock(0, &snap));
  EXPECT_FALSE(access.ValidBlock(usedA, &snap)) << "blocks added after the snapshot are not valid for it";
  EXPECT_TRUE(access.ValidBlock(usedA, static_cast<TzfBaseTransaction*>(nullptr)));
  EXPECT_NE(zfCacheFind(a, na[0])->robSnapShotBlockHead, nullptr);
  // A later snapshot sees the new state; when the old one ends its pre-images go.
  {
    TTestTrans later(BM.get(), true);
    EXPECT_EQ(Peek(a, &later, na[0]), 0x11);
    EXPECT_EQ(later.btSnapshotID, 1);
  }
  TzfReadOnlyBlock* rob = zfCacheFind(a, na[0]);
  EXPECT_EQ(BM->bmActiveSnapShotCount, 1);
  // End the first snapshot: pre-images freed, snapshot IDs released.
  snapOwner.reset();
  EXPECT_EQ(rob->robSnapShotBlockHead, nullptr);
  EXPECT_EQ(BM->bmActiveSnapShotCount, 0);
  EXPECT_TRUE(BM->bmSnapShotFlags.empty());
  TTestTrans again(BM.get(), true);
  EXPECT_EQ(again.btSnapshotID, 0);
}

TEST_F(BufferManagerTest, SingleFileCommitWithSnapshotMakesNoExtraFileLinks) {
  TMemFile* a = NewFile(u"/tmp/s1.dvl7");
  TMemFile* b = NewFile(u"/tmp/s2.dvl7");
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x10)[0];
    Allocate(b, &t, 1, 0x10);
    t.Commit();
  }
  TTestTrans snap(BM.get(), true);
  Peek(b, &snap, 1);
  TTestTrans w(BM.get());
  Poke(a, &w, n, 0x11);
  w.Commit();
  EXPECT_EQ(a->fiSnapShotLinkHead, nullptr);
  EXPECT_EQ(Peek(a, &snap, n), 0x11) << "the snapshot first reads file a after the commit";
}

// A walk that pinned a commit's write-out view reads the state before that commit to its end: past
// the view's end and past a later commit of the same block, while everyone else meets each commit
// at once. A snapshot and a walk begun after the end pin nothing; the last unpin lets the view go.
TEST_F(BufferManagerTest, APinnedWriteOutViewOutlivesItsWriteOut) {
  TMemFile* a = NewFile(u"/tmp/pa.dvl7");
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x10)[0];
    t.Commit();
  }
  EXPECT_EQ(BM->PinWriteOutView(a, nullptr), nullptr) << "no write-out runs";
  TTestTrans w(BM.get());
  Poke(a, &w, n, 0x11);
  TzfWriteOutView* pinned = nullptr;
  {
    TzfFlushList list;
    BM->CommitTransaction(&w, &list, false);
    ASSERT_NE(list.flWriteOutView, nullptr);
    {
      TTestTrans snap(BM.get(), true);
      EXPECT_EQ(BM->PinWriteOutView(a, &snap), nullptr) << "a snapshot reads a view of its own";
    }
    pinned = BM->PinWriteOutView(a, nullptr);
    ASSERT_EQ(pinned, list.flWriteOutView);
    {
      const TzfWriteOutViewPin other(a, nullptr);  // a walk that ends inside the write-out
      EXPECT_EQ(other.Reader(), pinned);
    }
    list.Flush(false);
    list.EndWriteOutView();
  }
  EXPECT_EQ(Peek(a, nullptr, n), 0x11) << "the commit for everyone else";
  EXPECT_EQ(Peek(a, pinned, n), 0x10) << "the state before it for the walk";
  {
    const TzfWriteOutViewPin later(a, nullptr);
    EXPECT_EQ(later.Reader(), nullptr) << "a walk begun after the write-out's end";
  }
  {
    TTestTrans w2(BM.get());
    Poke(a, &w2, n, 0x12);
    w2.Commit();
  }
  EXPECT_EQ(Peek(a, nullptr, n), 0x12);
  EXPECT_EQ(Peek(a, pinned, n), 0x10) << "a later commit keeps the walk's state too";
  BM->UnpinWriteOutView(pinned);
  EXPECT_EQ(zfCacheFind(a, n)->robSnapShotBlockHead, nullptr);
  EXPECT_EQ(a->fiSnapShotLinkHead, nullptr);
  EXPECT_EQ(BM->bmActiveSnapShotCount, 0);
}

TEST_F(BufferManagerTest, DiscardedCopyReadsAsZerosAndIsZeroFilledOnWrite) {
  TMemFile* a = NewFile();
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x55)[0];
    t.Commit();
  }
  TTestTrans t(BM.get());
  BM->DiscardBlock(a, n, &t);
  EXPECT_EQ(Peek(a, &t, n), 0);
  TzfReleaseMethod rm;
  PzfBlock p = BM->GetBlock(a, &t, n, true, rm);
  EXPECT_EQ(p[100], 0);
  EXPECT_NE(p, TzfBufferManager::ZeroBlock());
  rm(p);
  t.Rollback();
  EXPECT_EQ(Peek(a, nullptr, n), 0x55);
}

// A transaction's fetches of a block it changed take no padlock, and a nested level still gets a
// copy of its own: its rollback leaves the outer level's content, its commit hands its own on.
TEST_F(BufferManagerTest, ATransactionFetchesItsOwnCopyWithoutThePadlockAndNestedLevelsKeepTheirs) {
  TMemFile* a = NewFile();
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x10)[0];
    t.Commit();
  }
  TTestTrans t(BM.get());
  Poke(a, &t, n, 0x11);
  const uint64_t serial = BM->ChangeSerial();
  const int64_t hits = BM->FastHits();
  EXPECT_EQ(Peek(a, &t, n), 0x11);
  Poke(a, &t, n, 0x12);
  EXPECT_EQ(BM->FastHits() - hits, 2) << "the read and the change of its own copy";
  EXPECT_EQ(BM->ChangeSerial(), serial) << "neither took the padlock";
  EXPECT_EQ(Peek(a, nullptr, n), 0x10) << "others read the committed content";
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "nested commit" : "nested rollback");
    t.StartNested(false);
    Poke(a, &t, n, 0x20);
    EXPECT_EQ(Peek(a, &t, n), 0x20);
    if (commit)
      t.Commit();
    else
      t.Rollback();
    EXPECT_EQ(Peek(a, &t, n), commit ? 0x20 : 0x12);
  }
  t.Commit();
  EXPECT_EQ(Peek(a, nullptr, n), 0x20);
}

// Read-ahead hints ready memory and do nothing else, whatever block, stage and place they name (a
// block not cached or beyond the file, block 0, an offset at or past the block's end, an offset
// word that points outside the block): nothing is read from disk, the padlock is not taken, no
// reference is kept and no byte changes. Under the padlock they are dropped.
TEST_F(BufferManagerTest, PrefetchHintsTakeReadAndChangeNothing) {
  TMemFile* a = NewFile();
  const std::vector<TzfBlockNumber> n = AllocateCommitted(a, 3, 0xFF);  // offset words of 0xFFFF
  BM->DropCommittedBlocks(a);
  ASSERT_EQ(Peek(a, nullptr, n[0]), 0xFF);
  ASSERT_EQ(Peek(a, nullptr, n[1]), 0xFF);
  const uint32_t size = a->fiBlockSizeBytes;
  std::vector<TzfBlockPrefetch> hints;
  for (const TzfBlockNumber block : {n[0], n[1], n[2], TzfBlockNumber(0), TzfBlockNumber(1u << 24)})
    for (const TzfPrefetchStage stage : {TzfPrefetchStage::tbpObject, TzfPrefetchStage::tbpCacheBlock,
                                         TzfPrefetchStage::tbpMemory, TzfPrefetchStage::tbpIndirect})
      for (const uint32_t offset : {0u, 16u, size - 2, size - 1, size, size + 1, 0xFFFFFFFEu, 0xFFFFFFFFu})
        for (const uint16_t length : {uint16_t(0), uint16_t(1), uint16_t(0xFFFF)}) hints.push_back({block, stage, length, offset});
  const int64_t reads = a->Reads;
  const uint64_t serial = BM->ChangeSerial();
  BM->PrefetchBlocks(a, hints.data(), hints.size());
  for (const TzfBlockPrefetch& h : hints) BM->PrefetchBlocks(a, &h, 1);
  BM->Lock();
  BM->PrefetchBlocks(a, hints.data(), hints.size());
  BM->Unlock();
  EXPECT_EQ(a->Reads, reads) << "no block read";
  EXPECT_EQ(BM->ChangeSerial(), serial + 1) << "the padlock only where the test took it";
  EXPECT_EQ(BM->DropCommittedBlocks(a), 2u) << "both cached blocks left unreferenced";
  for (const TzfBlockNumber b : n) {
    const std::vector<uint8_t> bytes = Committed(a, b);
    EXPECT_EQ(std::count(bytes.begin() + 16, bytes.begin() + size, 0xFF), std::ptrdiff_t(size - 16)) << b;
  }
}

TEST_F(BufferManagerTest, DirtyBlockOfAnUncachedBlockDoesNothing) {
  TMemFile* a = NewFile();
  TTestTrans t(BM.get());
  PzfBlock p = nullptr;
  BM->DirtyBlock(a, 77, &t, p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(t.btTransBlockListHead, nullptr);
}

TEST_F(BufferManagerTest, BudgetOfTenMegabytesAndTheAddressSpaceCap) {
  auto saved = TzfBufferManager::bmMemoryFacts;
  TzfBufferManager::bmMemoryFacts = [](uint64_t& p, uint64_t& v) {
    p = 8192;
    v = 2048;
  };
  BM->ApplyMaxRAM(10);
  EXPECT_EQ(BM->bmMaxPages[2][0], 1280);
  EXPECT_EQ(BM->bmMaxPages[2][1], 1280);
  BM->ApplyMaxRAM(4000);
  EXPECT_EQ(BM->bmMaxRAM, 1536);
  EXPECT_EQ(BM->bmMaxPages[2][0], 131072);
  EXPECT_FALSE(BM->bmUseAllocated);
  TzfBufferManager::bmMemoryFacts = [](uint64_t& p, uint64_t& v) {
    p = 1000;
    v = uint64_t(1) << 27;
  };
  BM->ApplyMaxRAM(1000);
  EXPECT_EQ(BM->bmMaxRAM, 800) << "at most 8/10 of the physical memory";
  TzfBufferManager::bmMemoryFacts = saved;
}

// A file of 600 committed blocks (0x01), the budget set to 1 MB (256 pages) and the cache trimmed.
class SmallBudgetTest : public TCacheTest {
 protected:
  void SetUp() override {
    TCacheTest::SetUp();
    File = NewFile();
    TTestTrans t(BM.get());
    Blocks = Allocate(File, &t, 600, 0x01);
    t.Commit();
    BM->ApplyMaxRAM(1);
    BM->bmRemoveExcessBlocks(false, false);
  }
  int64_t Used() const { return BM->bmBlockListCount[2][0][1] + BM->bmBlockListCount[2][1][1]; }

  TMemFile* File = nullptr;
  std::vector<TzfBlockNumber> Blocks;
};

TEST_F(SmallBudgetTest, CleanBlocksLeaveTheCache) {
  EXPECT_LE(Used(), 256);
  for (int pass = 0; pass < 2; ++pass)
    for (TzfBlockNumber b : Blocks) EXPECT_EQ(Peek(File, nullptr, b), 0x01);
  EXPECT_LE(Used(), 257);
  EXPECT_GT(BM->bmBlockCacheEvict[2][0][0], 0);
  EXPECT_GT(File->Reads, 600) << "evicted blocks are read again";
}

// A pass that fails because every block over the budget is a dirty copy throttles the next
// unforced passes; once the transaction ended and the cache is back within its budget, that
// failure no longer holds, and the reads that follow must keep the cache within the budget
// instead of growing unchecked until the throttle runs out.
TEST_F(SmallBudgetTest, AFailedPassDoesNotThrottleEvictionOnceTheCacheIsWithinBudget) {
  {
    TTestTrans t(BM.get());
    Allocate(File, &t, 300, 0x02);
    BM->bmRemoveExcessBlocks(false, false);
    ASSERT_GT(Used(), 256) << "dirty copies cannot leave without a temporary store";
    ASSERT_NE(BM->bmLastCheckFailed[2], 0u) << "the pass failed";
    t.Rollback();
  }
  ASSERT_LE(Used(), 256);
  for (TzfBlockNumber b : Blocks) ASSERT_EQ(Peek(File, nullptr, b), 0x01);
  EXPECT_LE(Used(), 257);
}

TEST_F(BufferManagerTest, DirtyCopiesGoToTheTemporaryStoreAndComeBack) {
  TMemFile* a = NewFile();
  std::vector<TzfBlockNumber> n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 400, 0x01);
    t.Commit();
  }
  auto* store = new TMemTempStorage(1000);
  BM->SetTempStore(store);
  BM->ApplyMaxRAM(1);
  TTestTrans t(BM.get());
  for (size_t i = 0; i < n.size(); ++i) Poke(a, &t, n[i], uint8_t(i));
  BM->bmRemoveExcessBlocks(true, true);
  EXPECT_GT(store->Writes, 0) << "copies beyond the budget were stored";
  std::vector<UnicodeString> values;
  BM->GetStatsValues(values);
  EXPECT_EQ(values.back(), rtl::Format(u"%.0n kbyte", {double(store->StorageInUse() / 1024)}));
  EXPECT_NE(values.back(), u"0 kbyte");
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(Peek(a, &t, n[i]), uint8_t(i)) << i;
  t.Commit();
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(a->DiskBlock(n[i])[16], uint8_t(i)) << i;
  EXPECT_EQ(Peek(a, nullptr, n[7]), 7);
}

// A store that cannot take a block (a full disk) leaves the block in the cache over the budget:
// neither the writer making copies nor a reader missing the cache on another file fails for it.
TEST_F(BufferManagerTest, CopiesStayInTheCacheWhenTheStoreCannotTakeThem) {
  TMemFile* a = NewFile();
  TMemFile* other = NewFile(u"/tmp/other.dvl7");
  const std::vector<TzfBlockNumber> n = AllocateCommitted(a, 400, 0x01), m = AllocateCommitted(other, 100, 0x02);
  auto* store = new TMemTempStorage(1000);
  store->FailWrites = true;
  BM->SetTempStore(store);
  BM->ApplyMaxRAM(1);
  BM->bmRemoveExcessBlocks(false, false);  // the clean blocks leave: every read below is a miss
  TTestTrans t(BM.get());
  for (size_t i = 0; i < n.size(); ++i) Poke(a, &t, n[i], uint8_t(i));
  for (TzfBlockNumber b : m) ASSERT_EQ(Peek(other, nullptr, b), 0x02) << b;
  EXPECT_NO_THROW(BM->bmRemoveExcessBlocks(true, true));
  EXPECT_EQ(store->Writes, 0);
  EXPECT_TRUE(store->Slots.empty());
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(Peek(a, &t, n[i]), uint8_t(i)) << i;
  // Once the store takes blocks again, the copies beyond the budget go there.
  store->FailWrites = false;
  BM->bmRemoveExcessBlocks(true, true);
  EXPECT_GT(store->Writes, 0);
  t.Commit();
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(a->DiskBlock(n[i])[16], uint8_t(i)) << i;
}

TEST_F(BufferManagerTest, DirtyBlocksStayWithoutATemporaryStore) {
  TMemFile* a = NewFile();
  std::vector<TzfBlockNumber> n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 300, 0x01);
    t.Commit();
  }
  BM->ApplyMaxRAM(1);
  TTestTrans t(BM.get());
  for (size_t i = 0; i < n.size(); ++i) Poke(a, &t, n[i], uint8_t(i + 1));
  BM->bmRemoveExcessBlocks(true, true);
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(Peek(a, &t, n[i]), uint8_t(i + 1));
  t.Rollback();
  EXPECT_EQ(Peek(a, nullptr, n[5]), 0x01);
}

// A reader that reads each block once lets the file's committed blocks go: every clean block
// leaves the cache and is read again when asked for, while a block a transaction changed, a block
// still referenced and the blocks of another file stay.
TEST_F(BufferManagerTest, DroppedCommittedBlocksLeaveTheCacheAndAreReadAgain) {
  TMemFile* a = NewFile();
  TMemFile* other = NewFile();
  std::vector<TzfBlockNumber> n, m;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 20, 0x01);
    m = Allocate(other, &t, 5, 0x03);
    t.Commit();
  }
  for (TzfBlockNumber b : n) ASSERT_EQ(Peek(a, nullptr, b), 0x01);
  TTestTrans t(BM.get());
  Poke(a, &t, n[3], 0x02);
  TzfReleaseMethod rm;
  PzfBlock held = BM->GetBlock(a, nullptr, n[5], false, rm);
  const int64_t reads = a->Reads;
  EXPECT_GE(BM->DropCommittedBlocks(a), 18u);
  EXPECT_EQ(BM->DropCommittedBlocks(a), 0u) << "nothing left to drop";
  EXPECT_EQ(held[16], 0x01) << "a referenced block keeps its memory";
  rm(held);
  EXPECT_EQ(Peek(a, &t, n[3]), 0x02) << "the transaction's change stays";
  EXPECT_EQ(a->Reads, reads);
  for (TzfBlockNumber b : n) {
    if (b == n[3]) continue;
    EXPECT_EQ(Peek(a, nullptr, b), 0x01);
  }
  EXPECT_EQ(a->Reads, reads + 18) << "the dropped blocks were read again";
  const int64_t otherReads = other->Reads;
  for (TzfBlockNumber b : m) EXPECT_EQ(Peek(other, nullptr, b), 0x03);
  EXPECT_EQ(other->Reads, otherReads) << "another file's blocks stay cached";
  t.Commit();
  EXPECT_EQ(a->DiskBlock(n[3])[16], 0x02);
}

// The memory of blocks that leave the cache serves the next blocks instead of going back to the
// memory manager: every block read into reused memory holds its own content, and spares and mapped
// blocks stay within the budget together. Spares are freed where nothing needs them soon: when a
// transaction ends at its outermost level (a write-through commit keeps it going), when memory is
// short, when a file leaves the cache and with a new budget.
TEST_F(BufferManagerTest, MemoryOfBlocksThatLeaveServesTheNextOnes) {
  BM->ApplyMaxRAM(1);  // 256 pages
  TMemFile* a = NewFile();
  const std::vector<TzfBlockNumber> n = AllocateCommitted(a, 200, 0x01);
  {
    TTestTrans t(BM.get());
    for (size_t i = 0; i < n.size(); ++i) Poke(a, &t, n[i], uint8_t(i + 1));
    t.Commit();
  }
  EXPECT_EQ(BM->SparePages(), 0) << "an outermost commit keeps no spare";
  const int64_t budget = BM->bmMaxPages[2][0] + BM->bmMaxPages[2][1];
  auto used = [&] { return BM->bmBlockListCount[2][0][1] + BM->bmBlockListCount[2][1][1]; };
  const uint32_t dropped = BM->DropCommittedBlocks(a);
  ASSERT_GT(dropped, 150u);
  EXPECT_EQ(BM->SparePages(), int64_t(dropped));
  EXPECT_LE(used() + BM->SparePages(), budget);
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(Peek(a, nullptr, n[i]), uint8_t(i + 1)) << i;
  EXPECT_EQ(BM->SparePages(), int64_t(dropped - n.size())) << "the misses took the spares";
  // Past the budget the memory goes: blocks of a second file fill the cache to its budget, and
  // those of the first then leave with no room for spares beside them.
  TMemFile* b = NewFile(u"/tmp/cache_test_b.dvl7");
  AllocateCommitted(b, 240, 0x02);
  BM->DropCommittedBlocks(a);
  EXPECT_LE(used() + BM->SparePages(), budget);

  TMemFile* c = NewFile(u"/tmp/cache_test_c.dvl7");
  const std::vector<TzfBlockNumber> m = AllocateCommitted(c, 20, 0x03);
  BM->DropCommittedBlocks(b);
  struct TCase {
    const char* Name;
    std::function<void()> Act;
  };
  const TCase cases[] = {
      {"an outermost commit",
       [&] {
         TTestTrans t(BM.get());
         Poke(c, &t, m[0], 0x04);
         BM->CommitTransaction(&t, nullptr, true);
         EXPECT_GT(BM->SparePages(), 0) << "a write-through commit keeps the transaction going";
         t.Commit();
       }},
      {"an outermost rollback",
       [&] {
         TTestTrans t(BM.get());
         Poke(c, &t, m[1], 0x05);
         t.Rollback();
       }},
      {"memory short",
       [&] {
         TzfBufferManager::bmMemoryLow = [] { return true; };
         BM->TrimUnderPressure();
         TzfBufferManager::bmMemoryLow = [] { return false; };
       }},
      {"a file leaving the cache", [&] { BM->RemoveFile(c); }},
      {"a new budget", [&] { BM->ApplyMaxRAM(1); }},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    for (TzfBlockNumber k : n) Peek(a, nullptr, k);
    BM->DropCommittedBlocks(a);
    ASSERT_GT(BM->SparePages(), 100);
    tc.Act();
    EXPECT_EQ(BM->SparePages(), 0);
  }
}

// A miss of a file that reads ahead brings the uncached blocks in use after the missed one in the
// same read, each as its own miss would (its content, counted as read); the run stops at a cached
// block and at the blocks in use, and a run that cannot be read whole, or a file shorter than its
// blocks in use, leaves the blocks it could not read to their own misses.
TEST_F(BufferManagerTest, AMissReadsAheadTheUncachedBlocksAfterIt) {
  TMemFile* a = NewFile();
  const std::vector<TzfBlockNumber> n = AllocateCommitted(a, 40, 0x01);
  {
    TTestTrans t(BM.get());
    for (size_t i = 0; i < n.size(); ++i) Poke(a, &t, n[i], uint8_t(i + 1));
    t.Commit();
  }
  for (size_t i = 1; i < n.size(); ++i) ASSERT_EQ(n[i], n[0] + i) << "the blocks lie one after another";
  ASSERT_EQ(a->fiUsedBlocks, n.back() + 1);
  auto cached = [&](TzfBlockNumber aBlock) { return zfCacheFind(a, aBlock) != nullptr; };
  BM->DropCommittedBlocks(a);
  EXPECT_EQ(Peek(a, nullptr, n[12]), 13);
  a->fiReadAheadBlocks = 8;
  const int reads = a->Reads;
  const int64_t counted = BM->bmBlocksRead;
  EXPECT_EQ(Peek(a, nullptr, n[8]), 9);
  for (size_t i = 9; i < 12; ++i) EXPECT_TRUE(cached(n[i])) << i;
  EXPECT_FALSE(cached(n[13])) << "the run stops at a cached block";
  EXPECT_EQ(BM->bmBlocksRead - counted, 4);
  for (size_t i = 8; i <= 12; ++i) EXPECT_EQ(Peek(a, nullptr, n[i]), uint8_t(i + 1)) << i;
  EXPECT_EQ(a->Reads, reads) << "one read of the run, no block read on its own";
  EXPECT_EQ(Peek(a, nullptr, n[36]), 37);
  for (size_t i = 37; i < 40; ++i) EXPECT_EQ(Peek(a, nullptr, n[i]), uint8_t(i + 1)) << i;
  EXPECT_FALSE(cached(n.back() + 1)) << "nothing past the blocks in use";
  EXPECT_EQ(a->Reads, reads);
  // A run that does not come: the missed block is read on its own, nothing else joins.
  a->FailReadsOver = a->PhysicalBlockBytes();
  EXPECT_EQ(Peek(a, nullptr, n[20]), 21);
  EXPECT_EQ(a->Reads, reads + 1);
  EXPECT_FALSE(cached(n[21]));
  a->FailReadsOver = 0;
  // The file shorter than its blocks in use: the blocks it holds come, the others are left.
  BM->DropCommittedBlocks(a);
  a->fiUsedBlocks += 4;
  EXPECT_EQ(Peek(a, nullptr, n[37]), 38);
  EXPECT_TRUE(cached(n[39]));
  EXPECT_FALSE(cached(n.back() + 1));
  a->fiUsedBlocks -= 4;
  a->fiReadAheadBlocks = 0;
}

TEST_F(BufferManagerTest, StatisticsRows) {
  std::vector<UnicodeString> captions, statics;
  TzfBufferManager::GetStatsCaptions(captions);
  TzfBufferManager::GetStatsValuesStatic(statics);
  const std::vector<UnicodeString> expected = {
      u"Block Cache Available",        u"Block Cache Used",         u"Block Cache Miss",
      u"Block Cache Hit ",             u"Block Cache Eviction ",    u"Transactions Commited",
      u"Transactions Commited Nested", u"Transactions Rolledback",  u"Transactions Rolledback Nested",
      u"Transactions Deadlocked",      u"Transactions Corrupted",   u"Blocks Read",
      u"Blocks Written",               u"Temporary Storage in use"};
  EXPECT_EQ(captions, expected);
  const std::vector<UnicodeString> zero = {u"0 kbyte", u"0 kbyte", u"0", u"0", u"0", u"0", u"0",
                                           u"0",       u"0",       u"0", u"0", u"0", u"0", u"0 kbyte"};
  EXPECT_EQ(statics, zero);

  TMemFile* a = NewFile();  // one commit: block 0 written
  std::vector<TzfBlockNumber> n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 3, 0x01);
    t.StartNested(false);
    t.Commit();
    t.StartNested(false);
    t.Rollback();
    t.Commit();
  }
  {
    TTestTrans t(BM.get());
    t.CurrentLevel()->MarkDeadlock();
    t.Rollback();
  }
  std::vector<UnicodeString> values;
  BM->GetStatsValues(values);
  EXPECT_EQ(values[0], u"10,240 kbyte");
  EXPECT_EQ(values[1], u"16 kbyte") << "block 0 and three blocks cached";
  EXPECT_EQ(values[5], u"2");  // commits
  EXPECT_EQ(values[6], u"1");
  EXPECT_EQ(values[7], u"1");
  EXPECT_EQ(values[8], u"1");
  EXPECT_EQ(values[9], u"1");
  EXPECT_EQ(values[10], u"0");
  EXPECT_EQ(values[12], u"5") << "block 0 twice, three new blocks";
  EXPECT_EQ(values[13], u"0 kbyte");
}

TEST_F(BufferManagerTest, StatisticsCountMissesAndHits) {
  TMemFile* a = NewFile();
  std::vector<TzfBlockNumber> n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 2, 0x01);
    t.Commit();
  }
  // The same file attached again from its disk image: every block is read on first use.
  BM->RemoveFile(a);
  std::unique_ptr<TMemFile> owned = std::move(Files.back());
  Files.pop_back();
  owned->fiHeaderAccessFactory.reset();
  TMemFile* b = AttachFile(std::move(owned));
  const int64_t miss0 = BM->bmBlockCacheHit[0][0][0];
  Peek(b, nullptr, n[0]);
  Peek(b, nullptr, n[1]);
  Peek(b, nullptr, n[0]);  // a hit, moving the block to the most recently used end
  std::vector<UnicodeString> values;
  BM->GetStatsValues(values);
  EXPECT_EQ(BM->bmBlockCacheHit[0][0][0] - miss0, 2);
  EXPECT_EQ(values[3], u"1");
  EXPECT_EQ(values[11], u"3") << "block 0 and two blocks read";
  EXPECT_EQ(values[1], u"12 kbyte");
}

TEST_F(BufferManagerTest, ScratchBlocks) {
  TzfScratchBlockHandle h = BM->CreateScratchBlock(TzfBlockSizeAll::zfbs4M);
  auto* p = static_cast<uint8_t*>(BM->LockScratchBlock(h));
  p[4194303] = 7;
  EXPECT_THROW(BM->UnlockScratchBlock(h, p + 1), rtl::EAssertionFailed);
  BM->UnlockScratchBlock(h, p);
  EXPECT_THROW(BM->UnlockScratchBlock(h, p), rtl::EAssertionFailed) << "no lock outstanding";
  EXPECT_THROW(BM->LockScratchBlock(h ^ (int64_t(1) << 40)), rtl::EAssertionFailed) << "wrong ID half";
  EXPECT_EQ(static_cast<uint8_t*>(BM->LockScratchBlock(h))[4194303], 7);
  EXPECT_THROW(BM->FreeScratchBlock(h), rtl::EAssertionFailed) << "still locked";
  BM->UnlockScratchBlock(h, BM->LockScratchBlock(h));
  BM->UnlockScratchBlock(h, p);
  BM->FreeScratchBlock(h);
  TzfScratchBlockHandle h2 = BM->CreateScratchBlock(TzfBlockSizeAll::zfbs4k);
  EXPECT_THROW(BM->LockScratchBlock(h), rtl::EAssertionFailed) << "a freed handle whose slot was reused";
  BM->FreeScratchBlock(h2);
}

TEST_F(BufferManagerTest, BlockAccessChecksOwnerAndReleasesOnFailure) {
  TMemFile* a = NewFile();
  TzfBlockNumber n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 1, 0x01, 5)[0];
    t.Commit();
  }
  TzfBlockAccess access(a, nullptr, u"a", 0);
  TzfReleaseMethod rm;
  PzfBlock p = access.GetBlock(nullptr, n, 5, false, rm);
  EXPECT_EQ(zfCacheFind(a, n)->robRefCount.load(), 1);
  rm(p);
  EXPECT_THROW(access.GetBlock(nullptr, n, 6, false, rm), EzfBaseException);
  EXPECT_FALSE(rm);
  EXPECT_EQ(zfCacheFind(a, n)->robRefCount.load(), 0) << "the reference was given back";
  TzfBlockAccess nested(a, &access, u"a", 3);
  TTestTrans t(BM.get());
  try {
    nested.ChangePassword(&t, u"x");
    FAIL();
  } catch (const EzfBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289u);
    EXPECT_NE(e.GetErrorString().find(u"only allowed for the root table"), UnicodeString::npos);
  }
  EXPECT_THROW(access.ChangePassword(&t, u"x"), EzfBaseException);
}

TEST_F(BufferManagerTest, ReleaseListGivesEveryReferenceBack) {
  TMemFile* a = NewFile();
  std::vector<TzfBlockNumber> n;
  {
    TTestTrans t(BM.get());
    n = Allocate(a, &t, 3, 0x01);
    t.Commit();
  }
  TzfReleaseList list;
  list.Release();
  for (TzfBlockNumber b : n) {
    TzfReleaseMethod rm;
    list.Add(BM->GetBlock(a, nullptr, b, false, rm), rm);
  }
  EXPECT_EQ(zfCacheFind(a, n[1])->robRefCount.load(), 1);
  list.Release();
  EXPECT_EQ(list.Count(), 0);
  for (TzfBlockNumber b : n) EXPECT_EQ(zfCacheFind(a, b)->robRefCount.load(), 0);
}

}  // namespace
}  // namespace zf::test
