// The block cache of one server engine, and the place where storage transactions commit and roll
// back.
//
// Every block of every attached table file is read and changed through `TzfBufferManager`: a
// sub-engine asks for a block (`GetBlock`, `AddBlock`, through `TzfBlockAccess`), gets the memory
// its transaction must see and a release method, and gives the reference back when done. The
// manager owns no thread: every operation runs on the calling thread under the one padlock
// `bmPadlock`; only `TzfReadOnlyBlock::Release` and the disk writes of a commit's flush run
// outside it. storage/README.md states the access rules.
//
// Memory budget: `ApplyMaxRAM` sets the pages (4 KB) the mapped tier may hold, split between a
// recently and a frequently used list. Linux has no physical block pools, so the allocated tier
// is never budgeted, bulk loading never happens, and the statistics rows are those of a manager
// without them. A block over budget gives its memory back (clean blocks leave the cache; copies
// and pre-images go to the temporary store when it has room, else stay).
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "foundation/zfllMemoryManager.h"
#include "foundation/zfllSync.h"
#include "platform/rtl/rtlText.h"
#include "storage/zfsrBlockObjects.h"
#include "storage/zfsrBufferTypes.h"
#include "storage/zfsrBlockIndex.h"
#include "storage/zfsrTempStorage.h"

namespace zf {

class TzfFlushList;
class TzfWriteOutView;
class TzfScratchBlock;

// A scratch block: low 32 bits an index into the manager's scratch table, high 32 bits its ID.
using TzfScratchBlockHandle = int64_t;

// One statistics row: caption and value text.
struct TzfStatsRow {
  UnicodeString Caption;
  UnicodeString Value;
};

// One read-ahead hint: how far the block's chain of memory is readied. tbpObject: the block's
// cache object; tbpCacheBlock: the memory record the object points at; tbpMemory: the block's
// first line and the bytes Offset .. Offset + Length; tbpIndirect: Length bytes at the offset that
// the 16-bit value at Offset names (its low two bits, flags, cleared). Bytes beyond the block, and
// more than four lines, are left alone.
enum class TzfPrefetchStage : uint8_t { tbpObject, tbpCacheBlock, tbpMemory, tbpIndirect };
struct TzfBlockPrefetch {
  TzfBlockNumber Block = 0;
  TzfPrefetchStage Stage = TzfPrefetchStage::tbpObject;
  uint16_t Length = 0;
  uint32_t Offset = 0;
};

class TzfBufferManager : public TzfObject {
 public:
  // Stores the folder of the temporary store, applies a budget of 10 MB and no temporary store.
  explicit TzfBufferManager(UnicodeStringView aTempDir);
  // Every block must have left the cache (assertion); frees the temporary store and the log.
  ~TzfBufferManager() override;

  // The padlock; the outermost Lock also keeps lock-free readers out until the outermost Unlock.
  void Lock() {
    bmPadlock.Lock();
    if (bmLockDepth++ == 0) {
      bmChangeSerial.fetch_add(1, std::memory_order_seq_cst);
      ExcludeFastReaders();
    }
  }
  void Unlock() {
    if (--bmLockDepth == 0) bmFastWriter.store(0, std::memory_order_release);
    bmPadlock.Unlock();
  }

  // Counts every outermost taking of the padlock, under which alone the cache changes: while it
  // stays the same, every block object is still there and memory handed out for a block's committed
  // content still holds that content (a place's remembered block relies on it, see TzfPlaceBlock).
  uint64_t ChangeSerial() const { return bmChangeSerial.load(std::memory_order_seq_cst); }
  // Whether a reference given with aRelease may be taken again by Retake (one to a cached block).
  static bool Retakable(const TzfReleaseMethod& aRelease);
  // Takes again, without the padlock, a reference to the block a reference given with aRelease
  // (given back since) was to, when the change serial is still aSerial (read before that reference
  // was taken): the memory it gave then still holds the block's content. False when the serial
  // moved, nothing taken. The lock-free readers' protocol keeps a padlock taker from changing the
  // cache between the check and the taking.
  bool Retake(const TzfReleaseMethod& aRelease, uint64_t aSerial);
  // Runs aRead() without the padlock and without taking a reference, when the change serial is
  // still aSerial (read before the memory aRead looks at was handed out): no padlock taker changes
  // the cache while it runs, so that memory still holds the content it held then. aRead must not
  // raise, take the padlock or fetch a block (a padlock taker waits for it), nor keep an address
  // of that memory. False when the serial moved: aRead not run.
  template <class TRead>
  bool ReadUnchanged(uint64_t aSerial, TRead&& aRead) noexcept {
    TzfFastSlot& slot = ThisThreadsFastSlot();
    slot.Readers.fetch_add(1, std::memory_order_seq_cst);
    // A padlock taker counts the serial up before it waits for the slots to empty: a serial still
    // unchanged here means it has not begun, and it waits for this slot before it changes anything.
    const bool same = bmFastWriter.load(std::memory_order_seq_cst) == 0 &&
                      bmChangeSerial.load(std::memory_order_seq_cst) == aSerial;
    if (same) aRead();
    slot.Readers.fetch_sub(1, std::memory_order_release);
    return same;
  }

  // Sets the RAM budget in MB (capped by the machine's memory, see the unit's source).
  void ApplyMaxRAM(int32_t aMB);
  // Installs a temporary store of the registered class when aSize > 0 (a failed construction
  // leaves no store and passes on), else none.
  void ApplyTempStoreSize(int64_t aSize);
  // Installs the store (owned; nullptr for none). Used by ApplyTempStoreSize and by tests.
  void SetTempStore(TzfBaseTempStorage* aStore);
  int64_t TempStoreSizeMB() const;

  // Attaches a table file: reads its header (or, attached before, checks the passwords) and
  // hands out block 0 (writable for aTrans with aMarkHeaderDirty). 0 or the header/password code.
  uint32_t AddFile(TzfBaseFile* aFile, TzfBaseTransaction* aTrans, const TzfUnicodeStrings& aPasswords, bool aMarkHeaderDirty,
                   TzfReleaseMethod& aReleaseMethod, PzfBlock& aBlock, bool& aIsReadOnly);
  // Takes every cached block of the file out of the cache; the file leaves its transaction.
  void RemoveFile(TzfBaseFile* aFile);
  // Whether a transaction holds changes of the file or a write-out lists it: its table must not be
  // closed then. A transaction's changes pass to its write-out before it leaves the file, so the
  // two are looked at in that order.
  bool FileHeld(TzfBaseFile* aFile);
  // For a reader that reads each block of aFile once (a recover's source): every cached block of
  // the file that holds only committed content, unreferenced and of no transaction or snapshot,
  // leaves the cache as an eviction would take it; block 0 stays. Answers the blocks dropped.
  uint32_t DropCommittedBlocks(TzfBaseFile* aFile);
  // A new block (no disk read), dirty for aTrans and writable.
  PzfBlock AddBlock(TzfBaseFile* aFile, TzfBaseTransaction* aTrans, TzfBlockNumber aBlockNumber,
                    TzfReleaseMethod& aReleaseMethod);
  // The memory aTrans must see of the block (read from disk on a miss); writable when aMarkDirty.
  PzfBlock GetBlock(TzfBaseFile* aFile, TzfBaseTransaction* aTrans, TzfBlockNumber aBlockNumber, bool aMarkDirty,
                    TzfReleaseMethod& aReleaseMethod);
  // Readies the memory a read will soon touch for blocks the cache holds mapped, one hint per
  // block: nothing is taken, read from disk, checked or changed, and a hint the lock-free path
  // could not serve now (the padlock held, the block not cached or not mapped) is dropped. A read
  // that walks many blocks in a known order gives each block its stages one call apart, so that the
  // memory of one stage is there when the next needs it (see TzfBlockPrefetch).
  void PrefetchBlocks(TzfBaseFile* aFile, const TzfBlockPrefetch* aHints, size_t aCount);
  // A cached block made dirty for aTrans, its writable memory in aModifiableBlock (the reference is
  // given back at once); nothing for a block that is not cached.
  void DirtyBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, TzfBaseTransaction* aTrans,
                  PzfBlock& aModifiableBlock);
  // The transaction's copy of a cached block becomes undefined (zero on its first write).
  void DiscardBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, TzfBaseTransaction* aTrans);

  void CommitTransaction(TzfBaseTransaction* aTrans, TzfFlushList* aFlushList, bool aIsWTCommit);
  void RollbackTransaction(TzfBaseTransaction* aTrans);
  void RollbackTransactionLevel(TzfBaseTransactionLevel* aTransLevel);

  // The random identity of this cache, which every commit writes beside its LSN in block 0 of the
  // files it writes (zfPutWriterId): the LSNs it hands out never repeat, so the two name one state
  // of a file.
  const std::array<uint8_t, kzfWriterIdBytes>& WriterId() const { return bmWriterId; }
  // The next LSN; raises 9218 once the largest was handed out.
  TzfLSN AllocateLSN();
  TzfLSN ReadCurrentLSN();
  void RaiseCurrentLSN(TzfLSN aLSN);

  void RegisterSnapshot(TzfBaseTransaction* aTrans);
  void UnregisterSnapshot(TzfBaseTransaction* aTrans);

  // ---- the write-out view (zfsrSnapshots.cpp) ------------------------------------------------
  // No reader sees a commit before its write-out has ended well. An outermost commit (not a
  // write-through one) first links a view of its own (TzfWriteOutView) to every file it writes but
  // temporary and write-through ones, so that each block it commits keeps its image as it was as
  // the view's pre-image; the flush list holds the view (flWriteOutView). Until the view ends, every
  // read of such a file by anyone but the file's modifier is served the view: a snapshot that reads
  // the file for the first time takes the view's images of all its files as its own.
  void OpenWriteOutView(TzfBaseTransaction* aTrans, TzfFlushList* aFlushList);
  // The write-out ended (after a failure, once the cache took back what did not reach the files):
  // reads of the view's files see their committed content again. The view's pre-images go once no
  // reference to their blocks is held (FreeRetiredViews, also run by every eviction pass) and no
  // walk pinned the view (PinWriteOutView): such a walk reads it to its end.
  void EndWriteOutView(TzfWriteOutView* aView);
  // The view a read of aFile by aTrans is served now, held for one walk of the reader's (nil: the
  // reader reads its own state, none is held): the walk reads it as a snapshot of its own, whatever
  // the write-out's end meanwhile. UnpinWriteOutView gives it back.
  TzfWriteOutView* PinWriteOutView(TzfBaseFile* aFile, TzfBaseTransaction* aTrans);
  // The same for one walk over several files (the files of one table: index pages and records): the
  // view a read by aTrans of any of aFiles is served now. Those of aFiles its commit did not write
  // are linked to it as they stand (as before that commit, which held the table), so that the walk
  // reads every one of them as of one moment to its end.
  TzfWriteOutView* PinWriteOutView(const std::vector<TzfBaseFile*>& aFiles, TzfBaseTransaction* aTrans);
  void UnpinWriteOutView(TzfWriteOutView* aView);
  // The transaction whose view a read by aTrans of aFile is served: aTrans itself (nil: the
  // committed content) or the file's write-out view. Under the padlock.
  static TzfBaseTransaction* ReadView(TzfBaseFile* aFile, TzfBaseTransaction* aTrans);
  // The first read of aFile by the snapshot aSnapshot: the file's state from now on, or, while a
  // write-out view holds it, that view's state of every file of the view the snapshot has not read.
  void LinkSnapshot(TzfBaseFile* aFile, TzfBaseTransaction* aSnapshot);
  void FreeRetiredViews();

  TzfScratchBlockHandle CreateScratchBlock(TzfBlockSizeAll aSize);
  void* LockScratchBlock(TzfScratchBlockHandle aHandle);
  void UnlockScratchBlock(TzfScratchBlockHandle aHandle, void* aPointer);
  void FreeScratchBlock(TzfScratchBlockHandle aHandle);

  static void GetStatsCaptions(std::vector<UnicodeString>& aList);
  void GetStatsValues(std::vector<UnicodeString>& aList);
  static void GetStatsValuesStatic(std::vector<UnicodeString>& aList);
  // Captions and values together.
  std::vector<TzfStatsRow> GetStatsRows();

  // Eviction entry point: brings the tiers back under budget (forced passes ignore the throttle).
  void bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated);

  // ---- memory of cache blocks -------------------------------------------------------------
  // The memory of a block that leaves the cache is kept as a spare for the next block of its size
  // instead of going back to the memory manager, which would give its pages back to the system
  // and have the next block fault in fresh, zeroed pages. Spares and mapped blocks together stay
  // within the mapped budget; every spare is freed when memory is short, when a transaction ends
  // at its outermost level, when a file leaves the cache and with the manager.
  // Memory for a cache block of the size: a spare, else the memory manager's (raises when none).
  TzfMapableBlockHandle TakeBlockMemory(TzfBlockSizeAll aSize);
  // Keeps the memory as a spare while there is room for it, else frees it.
  void GiveBlockMemory(TzfMapableBlockHandle aHandle, TzfBlockSizeAll aSize);
  // Frees every spare.
  void FreeSpareMemory();
  // Pages held as spares.
  int64_t SparePages() const { return bmSparePages; }

  // ---- for the block objects, transactions and block access of this cluster ----------------
  void UpdateBlockList(TzfBlockObject* aObject, bool aCountIt);
  void StopTracking(TzfBlockObject* aObject, TzfCacheBlockState aState);
  // Takes the object off the used list of its state and every tracked list.
  void LeaveLists(TzfBlockObject* aObject);
  // Removes a read-only block from every chain and the index, and frees it.
  void RemoveBlock(TzfReadOnlyBlock* aBlock);
  // The cached block object, created (not loaded) on a miss.
  TzfReadOnlyBlock* FindOrCreateBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, bool aNew);
  // The content of a missed block (its memory assigned, not yet on a list) for a file that reads
  // ahead (fiReadAheadBlocks > 1): the block and the uncached blocks in use after it come in one
  // read; each of those that decodes becomes a cached block of committed content, as its own miss
  // would make it (one that does not is left to its own miss). A run that does not come whole has
  // the missed block read on its own, whose failure raises as ever.
  void ReadAhead(TzfReadOnlyBlock& aBlock);
  // Trims when memory is short (a spent reserve or the system's memory low).
  void TrimUnderPressure();
  // 64 KB of zeros, the content of a block that has none.
  static PzfBlock ZeroBlock() { return const_cast<PzfBlock>(static_cast<const uint8_t*>(zfZeroBuffer())); }
  // After a failed write-out: every block still queued is taken back, block 0 is read again.
  void RecoverFromFailedFlush(TzfBaseFile* aFile);
  // After a failed write-out whose journal stays for replay: takes back the queued write-outs,
  // marks the file failed (9218 until it is closed) and drops every unreferenced block of it, so
  // that nothing of the file is read from the cache any more.
  void RefuseAfterFailedFlush(TzfBaseFile* aFile);
  // After a failed write-out without a journal that overwrote blocks of its files: as
  // RefuseAfterFailedFlush, with 8962 and the text that says to recover the table.
  void RefuseHalfWritten(TzfBaseFile* aFile);
  TzfScratchBlock* LookupScratch(TzfScratchBlockHandle aHandle);
  void FreeScratchBlocks();

  // ---- lock-free hits ----------------------------------------------------------------------
  // A read of committed content of a cached, mapped block (no transaction, or one that does not
  // modify the block, and not a snapshot) may take the block without the padlock: the reader
  // announces itself in its slot, checks that no thread holds the padlock, takes the reference
  // and leaves. The padlock's outermost holder waits until every slot is empty before it changes
  // anything, and keeps new readers out until it lets go. Such a hit does not move the block in
  // the recently-used list; it marks the block used, and eviction gives a marked block one more
  // round at the recently used end. A transaction's fetch of its own copy of a block (for a change,
  // the copy of its current level) takes the same way: only the transaction's thread changes that.
  static constexpr int kFastSlots = 16;
  struct alignas(64) TzfFastSlot {
    std::atomic<int32_t> Readers{0};
    std::atomic<int64_t> Hits{0};
  };
  PzfBlock TryFastGetBlock(TzfBaseFile* aFile, TzfBaseTransaction* aTrans, TzfBlockNumber aBlockNumber,
                           TzfReleaseMethod& aReleaseMethod, bool aMarkDirty = false);
  void ExcludeFastReaders();
  TzfFastSlot& ThisThreadsFastSlot();
  int64_t FastHits() const;
  TzfFastSlot bmFastSlots[kFastSlots];
  alignas(64) std::atomic<uint32_t> bmFastWriter{0};
  int32_t bmLockDepth = 0;  // changed only by the padlock's owner
  alignas(64) std::atomic<uint64_t> bmChangeSerial{0};

  // ---- state ------------------------------------------------------------------------------
  TzfPadlock bmPadlock;
  int32_t bmMaxRAM = 0;
  UnicodeString bmTempDir;
  TzfBaseTempStorage* bmTempStore = nullptr;
  TzfReadOnlyBlock* bmInUseListHead = nullptr;
  TzfReadOnlyBlock* bmInUseListTail = nullptr;
  bool bmCacheIsCold = true;
  // The process the cache was made in: a process forked from it shares its files, not its
  // threads nor the writes the parent makes from here on, so it commits nothing through it.
  int64_t bmProcess = 0;
  uint32_t bmChunkEmergency = 0;
  uint32_t bmPhysicalEmergency = 0;
  // [state][frequency][0 = tracked, 1 = used]
  TzfBlockObject* bmBlockListHead[kzfCacheStateCount][2][2] = {};
  TzfBlockObject* bmBlockListTail[kzfCacheStateCount][2][2] = {};
  int64_t bmBlockListCount[kzfCacheStateCount][2][2] = {};
  // [state the block came from][frequency][bulk-loaded]
  int64_t bmBlockCacheHit[kzfCacheStateCount][2][2] = {};
  int64_t bmBlockCacheEvict[kzfCacheStateCount][2][2] = {};
  int64_t bmBulkBlockLoad = 0;
  int64_t bmTransCommitCount = 0;
  int64_t bmTransRollbackCount = 0;
  int64_t bmTransNestedCommitCount = 0;
  int64_t bmTransNestedRollbackCount = 0;
  int64_t bmTransDeadlockCount = 0;
  int64_t bmTransCorruptedCount = 0;
  uint32_t bmLastCheckFailed[kzfCacheStateCount] = {};
  int64_t bmMaxPages[kzfCacheStateCount][2] = {};
  bool bmUseAllocated = false;
  TzfLSN bmCurrentLSN = 0;
  std::array<uint8_t, kzfWriterIdBytes> bmWriterId{};
  std::vector<uint8_t> bmSnapShotFlags;
  std::vector<TzfBaseTransaction*> bmSnapShotTrans;
  int32_t bmActiveSnapShotCount = 0;
  std::atomic<int64_t> bmBlocksRead{0};
  std::atomic<int64_t> bmBlocksWritten{0};
  TzfBaseReplicationLog* bmReplicationLog = nullptr;
  // Ended write-out views whose pre-images a reader may still hold (FreeRetiredViews).
  std::vector<TzfWriteOutView*> bmRetiredViews;
  std::vector<TzfMapableBlockHandle> bmSpareMemory[kzfBlockSizeCount];
  int64_t bmSparePages = 0;
  // Scratch blocks by slot; free slots are reused.
  std::vector<TzfScratchBlock*> bmScratchBlocks;
  uint32_t bmScratchSerial = 0;

  static constexpr int kUsed = 1;
  static constexpr int kTracked = 0;

  // The memory-facts source (total physical and virtual MB); tests replace it.
  static void (*bmMemoryFacts)(uint64_t& aPhysMB, uint64_t& aVirtMB);
  // Whether the memory manager has physical block pools (never on Linux; tests may pretend).
  static bool zfPhysicalBlockPoolsAvailable();
  // The memory-low test (zfIsMemoryLow); tests replace it.
  static bool (*bmMemoryLow)();
  static bool MemoryLow();

 private:
  // The work of both refusals above: aFile answers aCode and aMessage until closed, its queued
  // write-outs are taken back and its unreferenced cached blocks dropped.
  void RefuseFile(TzfBaseFile* aFile, uint32_t aCode, const UnicodeString& aMessage);
  // A new block object in the cache's chains and index (no eviction).
  TzfReadOnlyBlock* InsertBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, bool aNew);
  std::vector<uint8_t> bmReadAheadBuffer;
  bool Pressure(TzfCacheBlockState aState);
  bool OverBudget(TzfCacheBlockState aState, int& aPressureCountdown);
  void bmRemoveExcessUsedBlocks(TzfCacheBlockState aState, bool aForce);
  void CommitOutermost(TzfBaseTransaction* aTrans, TzfFlushList* aFlushList, bool aIsWTCommit);
  // For every table of several files that aTrans writes (TzfBaseFile::fiTableMain): block 0 of each
  // file it writes and of the main file made dirty, and the check of the others set in the main's.
  void StampTableFiles(TzfBaseTransaction* aTrans);
  void AddSnapShotUnion(TzfBaseTransaction* aTrans);
  void RollbackLevel(TzfBaseTransaction* aTrans, TzfBaseTransactionLevel* aLevel);
  // An ended write-out view no walk pins: its files let go of it, its pre-images go once unreferenced.
  void RetireWriteOutView(TzfWriteOutView* aView);
};

// One walk's pin of the write-out view its reads of aFile are served (TzfBufferManager::
// PinWriteOutView): Reader() is the transaction the walk reads as, the view while one is pinned,
// else aTrans.
class TzfWriteOutViewPin {
 public:
  TzfWriteOutViewPin(TzfBaseFile* aFile, TzfBaseTransaction* aTrans);
  // A walk over several files of one cache (a table's: its index pages and its records).
  TzfWriteOutViewPin(TzfBufferManager* aManager, const std::vector<TzfBaseFile*>& aFiles, TzfBaseTransaction* aTrans);
  ~TzfWriteOutViewPin();
  TzfWriteOutViewPin(const TzfWriteOutViewPin&) = delete;
  TzfWriteOutViewPin& operator=(const TzfWriteOutViewPin&) = delete;
  TzfBaseTransaction* Reader() const;
  // The pinned view (nil: none).
  TzfWriteOutView* View() const { return FView; }

 private:
  TzfBufferManager* FManager;
  TzfBaseTransaction* FTrans;
  TzfWriteOutView* FView;
};

// Holds the buffer manager's padlock for a scope.
class TzfBufferManagerLock {
 public:
  explicit TzfBufferManagerLock(TzfBufferManager* aManager) : FManager(aManager) { FManager->Lock(); }
  ~TzfBufferManagerLock() { FManager->Unlock(); }
  TzfBufferManagerLock(const TzfBufferManagerLock&) = delete;
  TzfBufferManagerLock& operator=(const TzfBufferManagerLock&) = delete;

 private:
  TzfBufferManager* FManager;
};

rtl::TUnitInit& zfsrBufferManagerUnit();

}  // namespace zf
