// The block cache: budget, list maintenance, eviction and the block operations. Commit and
// rollback are zfsrBufferManagerTrans.cpp, statistics zfsrBufferManagerStats.cpp, scratch blocks
// zfsrBlockAccess.cpp.
#include "storage/zfsrBufferManager.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "foundation/zfllTypes.h"
#include "foundation/zfllSync.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfsrBlockAccess.h"
#include "storage/zfsrHeaderLSN.h"
#include "storage/zfsrTransaction.h"

namespace zf {

namespace {

constexpr const char* kUnit = "zfsrBufferManager";
using S = TzfCacheBlockState;
// States index the list, counter and budget arrays, so the numeric values of the enum are array
// positions.
constexpr int Idx(S s) { return static_cast<int>(s); }
// Hit and eviction counters of a block stop at this value instead of wrapping to 0.
constexpr uint32_t kSaturated = 0xFFFFFFFFu;

// The list head is read atomically without any lock of the list, so the answer is a momentary hint
// that may be stale at once. A null head counts as not spent.
bool ReserveSpent(const TzfListHead* aHead) {
  return aHead && std::atomic_ref<TzfListEntry* const>(aHead->lhFirst).load(std::memory_order_relaxed) != nullptr;
}

bool AnyReserveSpent() { return ReserveSpent(zfSpentChunkReserve()) || ReserveSpent(zfSpentPhysicalChunkReserve()); }

// Both answers are in MB. When sysinfo fails the physical size stays 0, which leaves ApplyMaxRAM a
// budget of 0 MB, or makes it throw when physical pools are in use.
void DefaultMemoryFacts(uint64_t& aPhysMB, uint64_t& aVirtMB) {
  struct sysinfo si {};
  aPhysMB = 0;
  // totalram counts units of mem_unit bytes, so the product is needed before dividing down to MB.
  if (sysinfo(&si) == 0) aPhysMB = uint64_t(si.totalram) * si.mem_unit / 1048576;
  // The address space of the process: its limit when one is set, else the 47-bit user space.
  struct rlimit rl {};
  // 2^27 MB is 2^47 bytes, the 128 TB a 47-bit address space holds.
  aVirtMB = uint64_t(1) << 27;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) aVirtMB = uint64_t(rl.rlim_cur) / 1048576;
}

uint32_t Now() { return os::GetTickCount(); }

// A tick stamp that is never 0 (0 means "none").
uint32_t Stamp() {
  uint32_t t = Now();
  return t ? t : 1;
}

// The tail is the most recently used end. Links are kept per state, so one object can be on the
// used list of its state and on the tracked list of another at the same time.
void Append(TzfBlockObject*& aHead, TzfBlockObject*& aTail, TzfBlockObject* aItem, int aState) {
  aItem->boBlockNext[aState] = nullptr;
  aItem->boBlockPrev[aState] = aTail;
  if (aTail)
    aTail->boBlockNext[aState] = aItem;
  else
    aHead = aItem;
  aTail = aItem;
}

// The item must be on exactly this list. For an item that is not, both links are null and the code
// would set head and tail to null, losing the whole list; callers therefore test the state or the
// tracked bit first.
void Unlink(TzfBlockObject*& aHead, TzfBlockObject*& aTail, TzfBlockObject* aItem, int aState) {
  TzfBlockObject* n = aItem->boBlockNext[aState];
  TzfBlockObject* p = aItem->boBlockPrev[aState];
  if (p)
    p->boBlockNext[aState] = n;
  else
    aHead = n;
  if (n)
    n->boBlockPrev[aState] = p;
  else
    aTail = p;
  aItem->boBlockNext[aState] = nullptr;
  aItem->boBlockPrev[aState] = nullptr;
}

}  // namespace

// ApplyMaxRAM and MemoryLow ask through these static pointers, so replacing one changes the answer
// for every manager of the process.
void (*TzfBufferManager::bmMemoryFacts)(uint64_t& aPhysMB, uint64_t& aVirtMB) = &DefaultMemoryFacts;
bool (*TzfBufferManager::bmMemoryLow)() = &zfIsMemoryLow;

bool TzfBufferManager::zfPhysicalBlockPoolsAvailable() {
  return zfMemoryManagerFunctions().PhysicalAvailable == 0xFFFFFFFFu;
}

// The padlock has to be re-entrant: AddFile, for example, holds it while bmRemoveExcessBlocks and
// RaiseCurrentLSN take it again. The manager starts with a 10 MB limit and the null temporary
// store, so bmTempStore is set from the start.
TzfBufferManager::TzfBufferManager(UnicodeStringView aTempDir) : bmPadlock(true), bmTempDir(aTempDir) {
  ApplyMaxRAM(10);
  ApplyTempStoreSize(0);
  bmCacheIsCold = true;
  bmProcess = int64_t(::getpid());
  // Without a manager to copy from, the ID is drawn at random; passing this one would copy the
  // array onto itself before it is filled.
  zfPutWriterId(bmWriterId.data(), nullptr);
}

TzfBufferManager::~TzfBufferManager() {
  // Blocks still cached when the engine stops (their files were never removed) are freed with it.
  while (bmInUseListHead) RemoveBlock(bmInUseListHead);
  // Their pre-images went with them: the ended write-out views hold nothing more.
  for (TzfWriteOutView* v : bmRetiredViews) delete v;
  bmRetiredViews.clear();
  FreeScratchBlocks();
  FreeSpareMemory();
  // The store goes after the blocks and scratch blocks because their cache blocks point to it
  // through cbTempStore.
  zfFreeAndNil(bmTempStore);
  zfFreeAndNil(bmReplicationLog);
}

// Sets the page budgets from a limit in MB, lowered to what the machine and the address space can
// carry. Lowering the budget evicts nothing here; the next bmRemoveExcessBlocks pass finds the
// state over budget and does it.
void TzfBufferManager::ApplyMaxRAM(int32_t aMB) {
  TzfBufferManagerLock lock(this);
  const bool physical = zfPhysicalBlockPoolsAvailable();
  int64_t maxRAM = aMB;
  if (!physical && maxRAM >= 1537) maxRAM = 1536;
  uint64_t physMB = 0, virtMB = 0;
  bmMemoryFacts(physMB, virtMB);
  if (physical) {
    // Leaves 512 MB out, then takes nine tenths: 8192 MB of RAM gives 7680 * 9 / 10 = 6912 MB.
    // With 512 MB or less the cap is not positive and the exception below is raised.
    const int64_t cap = (int64_t(physMB) - 512) * 9 / 10;
    maxRAM = std::min(maxRAM, cap);
    if (maxRAM < 1) throw EzfBaseException(u"Not enough memory for AWE support.");
  } else {
    maxRAM = std::min<int64_t>(maxRAM, int64_t(physMB) * 8 / 10);
  }
  // Keeps 1024 MB of address space for the rest of the process: a 2048 MB limit leaves 1024, an
  // unlimited process is held to 1536, and a very small limit still gives 16. The signed type
  // matters, as the difference can be negative.
  const int64_t v = std::clamp<int64_t>(int64_t(virtMB) - 1024, 16, 1536);
  // With physical pools, mapped memory gets at most a sixth of the address space and the rest of
  // the limit becomes the allocated tier: a limit of 6912 MB with v = 1536 gives 256 MB mapped and
  // 6656 MB allocated.
  const int64_t mappedMB = physical ? std::min(maxRAM, v / 6) : std::min(maxRAM, v);
  bmMaxRAM = int32_t(maxRAM);
  // The infrequent and the frequent list both get 128 pages per MB, and the budget checks add the
  // two. 10 MB therefore means 1280 + 1280 = 2560 pages. UpdateBlockList later moves pages between
  // the two shares but keeps their sum.
  bmMaxPages[Idx(S::cbsMapped)][0] = bmMaxPages[Idx(S::cbsMapped)][1] = std::max<int64_t>(mappedMB, 0) * 128;
  const int64_t allocatedMB = physical ? maxRAM - mappedMB : 0;
  bmMaxPages[Idx(S::cbsAllocated)][0] = bmMaxPages[Idx(S::cbsAllocated)][1] = std::max<int64_t>(allocatedMB, 0) * 128;
  bmUseAllocated = allocatedMB > 0;
  // The spares were admitted under the old budget, which may have been larger.
  FreeSpareMemory();
}

// Takes ownership of aStore and frees the store it replaces. Setting the current store again must
// return early, as it would otherwise be freed while in use.
void TzfBufferManager::SetTempStore(TzfBaseTempStorage* aStore) {
  TzfBufferManagerLock lock(this);
  if (aStore == bmTempStore) return;
  TzfBaseTempStorage* old = bmTempStore;
  // Every block held by the old store comes back into memory first; then every cache block and
  // every file uses the new store.
  auto move = [&](TzfBlockObject* o) {
    if (!o->boCacheBlock) return;
    if (o->boCacheBlock->cbState == S::cbsStored) {
      // The content has to be read back while the block still points to the old store. The lists
      // are updated without counting, since this is not a use of the block.
      o->boCacheBlock->ChangeState(S::cbsMapped);
      UpdateBlockList(o, false);
    }
    o->boCacheBlock->cbTempStore = aStore;
  };
  for (TzfReadOnlyBlock* b = bmInUseListHead; b; b = b->robInUseNext) {
    move(b);
    for (TzfModifiedBlock* m = b->robBlockListTail; m; m = m->mbPrev) move(m);
    for (TzfBlockSnapShot* p = b->robSnapShotBlockHead; p; p = p->bssBlockNext) move(p);
    // Files that were given a different store keep it.
    if (b->robFile->fiTempStore == old) b->robFile->fiTempStore = aStore;
  }
  for (TzfScratchBlock* sb : bmScratchBlocks)
    if (sb) move(sb);
  bmTempStore = aStore;
  // Freed last, when no visited block or file refers to it any more.
  zfFreeAndNil(old);
}

// A positive size with a registered storage class creates a real store; otherwise a null store
// takes its place, so bmTempStore does not become null.
void TzfBufferManager::ApplyTempStoreSize(int64_t aSize) {
  TzfBufferManagerLock lock(this);
  TzfBaseTempStorage* store = nullptr;
  if (aSize > 0 && zfTempStorageClass) {
    try {
      store = zfTempStorageClass->Create(bmTempDir).release();
    } catch (...) {
      // The old store is replaced even when creating the new one fails, so the manager is in a
      // defined state before the caller sees the exception.
      SetTempStore(new TzfNullTempStorage());
      throw;
    }
  }
  SetTempStore(store ? store : new TzfNullTempStorage());
}

int64_t TzfBufferManager::TempStoreSizeMB() const { return bmTempStore ? bmTempStore->StorageSize() / 1048576 : 0; }

// ---- list maintenance -------------------------------------------------------------------------

void TzfBufferManager::StopTracking(TzfBlockObject* aObject, TzfCacheBlockState aState) {
  const int s = Idx(aState);
  if (!(aObject->boBlockTracked & (1u << s))) return;
  // The list is chosen by the flag saved when tracking began. The current boBlockFreqUse may have
  // changed since and would name the wrong list.
  const int f = aObject->boTrackedFreq[s] ? 1 : 0;
  Unlink(bmBlockListHead[s][f][kTracked], bmBlockListTail[s][f][kTracked], aObject, s);
  bmBlockListCount[s][f][kTracked] -= zfBlockPages(aObject->boBlockSize);
  aObject->boBlockTracked &= uint8_t(~(1u << s));
}

void TzfBufferManager::LeaveLists(TzfBlockObject* aObject) {
  // The stored state has no used list. Setting the state to stored after unlinking makes a second
  // call harmless.
  const int s = Idx(aObject->boBlockState);
  if (aObject->boBlockState != S::cbsStored) {
    const int f = aObject->boBlockFreqUse ? 1 : 0;
    Unlink(bmBlockListHead[s][f][kUsed], bmBlockListTail[s][f][kUsed], aObject, s);
    bmBlockListCount[s][f][kUsed] -= zfBlockPages(aObject->boBlockSize);
    aObject->boBlockState = S::cbsStored;
  }
  for (int t = 0; t < kzfCacheStateCount; ++t) StopTracking(aObject, static_cast<S>(t));
}

// Brings the lists in line with the state of the cache block, so it must follow every change of
// that state. It leaves the old used list, counts when asked, starts tracking after an eviction,
// and appends to the new used list at the recent end. A repeated use of the block already at that
// end returns before any counting.
void TzfBufferManager::UpdateBlockList(TzfBlockObject* o, bool aCountIt) {
  // An object without a cache block counts as stored.
  const S newState = o->boCacheBlock ? o->boCacheBlock->cbState : S::cbsStored;
  const int ns = Idx(newState);
  const bool newFreq = o->boBlockCacheHit[ns] >= kSaturated - 1;
  const S oldState = o->boBlockState;
  const int os = Idx(oldState);
  const bool oldFreq = o->boBlockFreqUse;
  // Unchanged and already the most recently used entry of its list: nothing to do.
  if (newState == oldState && newFreq == oldFreq && newState != S::cbsStored &&
      bmBlockListTail[ns][newFreq][kUsed] == o)
    return;
  if (oldState != S::cbsStored) {
    Unlink(bmBlockListHead[os][oldFreq][kUsed], bmBlockListTail[os][oldFreq][kUsed], o, os);
    bmBlockListCount[os][oldFreq][kUsed] -= zfBlockPages(o->boBlockSize);
  }
  // A block that enters a state again is no longer merely remembered there, so its tracked entry
  // goes first.
  StopTracking(o, newState);
  // The size changes only after the old used list was left, because that list's page count must
  // drop by the same size that was added.
  if (o->boCacheBlock) o->boBlockSize = o->boCacheBlock->cbSize;
  if (aCountIt) {
    // Blocks marked wblYesTrigger stay out of the manager's totals, and wblYes goes to a separate
    // column. The mark is cleared once counted, so the next use is an ordinary one.
    const bool bulkCounted = o->boWasBulkLoaded != TzfWasBulkLoaded::wblYesTrigger;
    const int bulk = o->boWasBulkLoaded == TzfWasBulkLoaded::wblYes ? 1 : 0;
    if (oldState < newState) {
      // A block coming back shifts a 500th of the new state's budget towards the list it joins.
      const int f = o->boBlockCacheHit[ns] == kSaturated ? 1 : 0;
      int64_t& from = bmMaxPages[ns][1 - f];
      // With a share of 1280 pages, 1280 / 500 = 2 pages move, giving 1278 and 1282. The sum stays
      // the same. Below 500 pages the division gives 0 and nothing moves.
      const int64_t share = from / 500;
      if (from > share && share > 0) {
        from -= share;
        bmMaxPages[ns][f] += share;
      }
    }
    if (newState == S::cbsMapped) {
      // The hit goes to the state the block was found in: a block that was already mapped counts
      // as a mapped hit, one fetched from the temporary store or disk counts under stored.
      if (o->boBlockCacheHit[os] != kSaturated) ++o->boBlockCacheHit[os];
      if (bulkCounted) ++bmBlockCacheHit[os][newFreq][bulk];
      o->boWasBulkLoaded = TzfWasBulkLoaded::wblNo;
    }
    if (newState < oldState) {
      if (o->boBlockCacheEvict[os] != kSaturated) ++o->boBlockCacheEvict[os];
      if (bulkCounted) ++bmBlockCacheEvict[os][newFreq][bulk];
      o->boWasBulkLoaded = TzfWasBulkLoaded::wblNo;
    }
  }
  // A block that leaves a state is remembered there only if it was hit in it, so blocks used once
  // do not fill the tracked lists. Its bit for this state cannot be set yet, because entering the
  // state cleared it.
  if (newState < oldState && o->boBlockCacheHit[os] > 0) {
    const int f = o->boBlockCacheHit[os] == kSaturated ? 1 : 0;
    Append(bmBlockListHead[os][f][kTracked], bmBlockListTail[os][f][kTracked], o, os);
    bmBlockListCount[os][f][kTracked] += zfBlockPages(o->boBlockSize);
    o->boBlockTracked |= uint8_t(1u << os);
    o->boTrackedFreq[os] = f != 0;
  }
  o->boBlockState = newState;
  o->boBlockFreqUse = newFreq;
  if (newState != S::cbsStored) {
    Append(bmBlockListHead[ns][newFreq][kUsed], bmBlockListTail[ns][newFreq][kUsed], o, ns);
    bmBlockListCount[ns][newFreq][kUsed] += zfBlockPages(o->boBlockSize);
  }
}

// ---- memory of cache blocks -------------------------------------------------------------------

TzfMapableBlockHandle TzfBufferManager::TakeBlockMemory(TzfBlockSizeAll aSize) {
  // Spares are kept per size and the one given back last is taken first.
  std::vector<TzfMapableBlockHandle>& spares = bmSpareMemory[static_cast<int>(aSize)];
  if (spares.empty()) {
    // Spares of other sizes go where they and the mapped blocks with this one would pass the
    // mapped budget: spares never hold memory the budget's blocks need.
    if (bmSparePages > 0) {
      const int m = Idx(S::cbsMapped);
      const int64_t used = bmBlockListCount[m][0][kUsed] + bmBlockListCount[m][1][kUsed];
      // With a budget of 2560 pages, 2550 used and 8 spare, a request for 4 gives 2562, so all
      // spares are freed before new memory is allocated.
      if (used + bmSparePages + zfBlockPages(aSize) > bmMaxPages[m][0] + bmMaxPages[m][1]) FreeSpareMemory();
    }
    return zfMapableBlockAlloc(aSize);
  }
  const TzfMapableBlockHandle h = spares.back();
  spares.pop_back();
  bmSparePages -= zfBlockPages(aSize);
  return h;
}

// Keeps the memory for reuse while used pages, spares and this block fit the mapped budget;
// otherwise it is freed at once.
void TzfBufferManager::GiveBlockMemory(TzfMapableBlockHandle aHandle, TzfBlockSizeAll aSize) {
  const int m = Idx(S::cbsMapped);
  const int64_t pages = zfBlockPages(aSize);
  const int64_t used = bmBlockListCount[m][0][kUsed] + bmBlockListCount[m][1][kUsed];
  if (used + bmSparePages + pages <= bmMaxPages[m][0] + bmMaxPages[m][1]) {
    try {
      bmSpareMemory[static_cast<int>(aSize)].push_back(aHandle);
      // Counted only after push_back succeeded, so a failed push leaves the total right.
      bmSparePages += pages;
      return;
    } catch (const std::bad_alloc&) {  // no room for the list: the memory goes
    }
  }
  zfMapableBlockFree(aHandle);
}

void TzfBufferManager::FreeSpareMemory() {
  for (std::vector<TzfMapableBlockHandle>& spares : bmSpareMemory) {
    while (!spares.empty()) {
      const TzfMapableBlockHandle h = spares.back();
      // Removed from the list before it is freed, so a handle that raises is not tried again and
      // the loop ends.
      spares.pop_back();
      try {
        zfMapableBlockFree(h);
      } catch (const rtl::Exception&) {
        // The memory manager refused a block it handed out itself: nothing to give back.
      }
    }
    spares.shrink_to_fit();
  }
  bmSparePages = 0;
}

// ---- eviction ---------------------------------------------------------------------------------

bool TzfBufferManager::MemoryLow() { return bmMemoryLow(); }

// A spent chunk reserve concerns mapped blocks alone; low memory concerns both states.
bool TzfBufferManager::Pressure(TzfCacheBlockState aState) {
  if (aState == S::cbsMapped && AnyReserveSpent()) return true;
  return MemoryLow();
}

// Tells whether eviction should go on: over budget, or within budget but short of memory. An empty
// state answers no, since pressure alone would keep a loop running with nothing to evict.
bool TzfBufferManager::OverBudget(TzfCacheBlockState aState, int& aPressureCountdown) {
  const int s = Idx(aState);
  const int64_t used = bmBlockListCount[s][0][kUsed] + bmBlockListCount[s][1][kUsed];
  if (used > bmMaxPages[s][0] + bmMaxPages[s][1]) return true;
  if (used == 0) return false;
  const bool pressure = Pressure(aState);
  // The countdown moves only on calls under pressure within the budget. Starting from 64, the 64th
  // such call trims the memory manager, and the count begins again.
  if (pressure && --aPressureCountdown <= 0) {
    zfTrimMemory();
    aPressureCountdown = 64;
  }
  return pressure;
}

// Two quick checks keep the usual case from running the eviction passes on every block access.
void TzfBufferManager::TrimUnderPressure() {
  const bool reserve = AnyReserveSpent();
  const bool low = MemoryLow();
  if (reserve || low) bmRemoveExcessBlocks(reserve, low);
}

// Walks the used lists from the least recently used end until the state fits its budget and no
// pressure is left. An unforced call may stop early, on time or after a large gain, and leaves the
// rest to later calls.
void TzfBufferManager::bmRemoveExcessUsedBlocks(TzfCacheBlockState aState, bool aForce) {
  const int s = Idx(aState);
  // After a pass that freed nothing, unforced calls wait a second. The unsigned subtraction
  // survives the wrap of the tick counter: from 0xFFFFFF00 to 100 it gives 356 ms.
  if (!aForce && bmLastCheckFailed[s] != 0 && Now() - bmLastCheckFailed[s] < 1000) return;
  int countdown = 64;
  if (!OverBudget(aState, countdown)) {
    // A state within its budget has nothing left over from a failed pass: the blocks that could
    // not go then (copies of an open transaction) may since have been committed, so the next
    // pass that finds the state over budget must not wait out the throttle.
    bmLastCheckFailed[s] = 0;
    return;
  }
  // Must not be 0, because a 0 in bmLastCheckFailed means that no pass has failed.
  const uint32_t start = Stamp();
  for (;;) {
    // The round counts as failed until an eviction clears the mark.
    bmLastCheckFailed[s] = start;
    bool evicted = false;
    const bool pressure = Pressure(aState);
    // Infrequently used blocks go first.
    for (int f = 0; f < 2; ++f) {
      TzfBlockObject* o = bmBlockListHead[s][f][kUsed];
      // Without pressure a list is cut only down to its own share. When the sum is over budget at
      // least one list is over its share, so there is something to walk. Under pressure both lists
      // are walked to the end.
      while (o && (bmBlockListCount[s][f][kUsed] > bmMaxPages[s][f] || pressure)) {
        // Read before o is touched, as both moving it to the recent end and evicting it change its
        // links.
        TzfBlockObject* next = o->boBlockNext[s];
        if (o->boFastUsed.load(std::memory_order_relaxed) != 0) {
          // Used without the padlock since the last round: one more round at the recent end.
          o->boFastUsed.store(0, std::memory_order_relaxed);
          UpdateBlockList(o, false);
          o = next;
          continue;
        }
        const TzfEvictResult r = o->CheckedEvict(aForce);
        if (r == TzfEvictResult::erThis) {
          bmLastCheckFailed[s] = 0;
          evicted = true;
          // An unforced pass holds the padlock for about 150 ms at most once it has evicted
          // something.
          if (!aForce && Now() - start > 150) return;
          if (!OverBudget(aState, countdown)) return;
        } else if (r == TzfEvictResult::erMany) {
          bmLastCheckFailed[s] = 0;
          evicted = true;
          if (!aForce) return;
          // More than this block was freed, so next may be gone; the walk has to start again from
          // a list head.
          break;
        }
        o = next;
      }
    }
    // A round without any eviction ends the pass and leaves the failure stamp, which throttles the
    // next one.
    if (!evicted || !OverBudget(aState, countdown)) return;
  }
}

// Trims both states, then frees ended write-out views and, when short of memory, the spares, and
// last shortens the tracked lists. The force flags lift the throttle and time limit of the mapped
// and allocated passes.
void TzfBufferManager::bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated) {
  TzfBufferManagerLock lock(this);
  const bool low = aForceAllocated && MemoryLow();
  if (aForceMapped && AnyReserveSpent()) bmChunkEmergency = Stamp();
  if (low) bmPhysicalEmergency = Stamp();
  if (low) {
    // Allocated blocks go first when memory is low, and mapped ones are forced only if that was
    // not enough. Evicted mapped blocks may land in the allocated tier, so it is trimmed again
    // afterwards.
    bmRemoveExcessUsedBlocks(S::cbsAllocated, true);
    if (MemoryLow()) {
      bmRemoveExcessUsedBlocks(S::cbsMapped, true);
      bmRemoveExcessUsedBlocks(S::cbsAllocated, true);
    } else {
      bmRemoveExcessUsedBlocks(S::cbsMapped, aForceMapped);
      bmRemoveExcessUsedBlocks(S::cbsAllocated, false);
    }
  } else {
    bmRemoveExcessUsedBlocks(S::cbsMapped, aForceMapped);
    bmRemoveExcessUsedBlocks(S::cbsAllocated, aForceAllocated);
  }
  if (!bmRetiredViews.empty()) FreeRetiredViews();
  // Short of memory, the memory of the blocks that left (before and in these passes) goes too.
  if (low || (aForceMapped && AnyReserveSpent())) FreeSpareMemory();
  for (S st : {S::cbsMapped, S::cbsAllocated}) {
    const int s = Idx(st);
    for (int f = 0; f < 2; ++f) {
      // A tracked list may hold as many pages as the used list of the other frequency is allowed.
      // With shares of 1278 infrequent and 1282 frequent, up to 1282 infrequent pages are
      // remembered. The oldest go first.
      while (bmBlockListHead[s][f][kTracked] && bmBlockListCount[s][f][kTracked] > bmMaxPages[s][1 - f]) {
        TzfBlockObject* o = bmBlockListHead[s][f][kTracked];
        StopTracking(o, st);
        // A forgotten block starts over: its next return counts as a first use.
        o->boBlockCacheHit[s] = 0;
      }
    }
  }
}

// ---- lock-free hits ---------------------------------------------------------------------------

namespace {
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A thread gets its slot on first use, in turn, and keeps it. With more threads than slots several
// share one, which is why Readers is a count and not a flag.
int FastSlotOfThread() {
  static std::atomic<int> next{0};
  thread_local const int slot = next.fetch_add(1, std::memory_order_relaxed) % TzfBufferManager::kFastSlots;
  return slot;
}
}  // namespace

// Raises the flag first and then waits for the readers already inside. A reader does the reverse,
// entering its slot before it looks at the flag. With sequentially consistent order on both sides
// at least one sees the other; a weaker order could let both go on.
void TzfBufferManager::ExcludeFastReaders() {
  bmFastWriter.store(1, std::memory_order_seq_cst);
  for (TzfFastSlot& s : bmFastSlots)
    while (s.Readers.load(std::memory_order_seq_cst) != 0) CpuPause();
}

TzfBufferManager::TzfFastSlot& TzfBufferManager::ThisThreadsFastSlot() { return bmFastSlots[FastSlotOfThread()]; }

// The slots are read one after another while others may count, so the sum is approximate.
int64_t TzfBufferManager::FastHits() const {
  int64_t n = 0;
  for (const TzfFastSlot& s : bmFastSlots) n += s.Hits.load(std::memory_order_relaxed);
  return n;
}

PzfBlock TzfBufferManager::TryFastGetBlock(TzfBaseFile* aFile, TzfBaseTransaction* aTrans,
                                           TzfBlockNumber aBlockNumber, TzfReleaseMethod& aReleaseMethod,
                                           bool aMarkDirty) {
  // Null means that the caller has to take the padlock, not that the block is missing. Snapshot
  // transactions go that way, because choosing a pre-image needs the snapshot chains to hold
  // still.
  if (aTrans && aTrans->IsSnapshot()) return nullptr;
  TzfFastSlot& slot = bmFastSlots[FastSlotOfThread()];
  // Must come before the flag is read, see ExcludeFastReaders.
  slot.Readers.fetch_add(1, std::memory_order_seq_cst);
  PzfBlock p = nullptr;
  if (bmFastWriter.load(std::memory_order_seq_cst) == 0) {
    TzfReadOnlyBlock* b = zfCacheFind(aFile, aBlockNumber);
    // When the transaction's own copy does not qualify, the answer stays null. Falling through to
    // the committed content would hide the transaction's own changes from it.
    if (b && aTrans && b->robTrans == aTrans) {
      // The transaction's own copy, which only the transaction's thread changes: for a change, the
      // copy of its current level (marking it dirty again would do nothing), mapped and not discarded.
      TzfModifiedBlock* mb = b->robBlockListTail;
      // A copy that is not mapped would have to change state and lists, which needs the padlock.
      if (mb && !mb->mbDiscarded && mb->boCacheBlock && mb->boCacheBlock->cbState == S::cbsMapped &&
          (!aMarkDirty || mb->mbTransLevel == aTrans->CurrentLevel())) {
        // The reference is counted on the committed block even when a copy is handed out, and it
        // is taken before the slot is left, so that eviction sees it by the time it may start.
        b->robRefCount.fetch_add(1, std::memory_order_acq_rel);
        // Read before writing: once the flag is set, further hits leave the shared cache line
        // unwritten.
        if (mb->boFastUsed.load(std::memory_order_relaxed) == 0) mb->boFastUsed.store(1, std::memory_order_relaxed);
        p = mb->boCacheBlock->cbBlock;
        aReleaseMethod = {&TzfReadOnlyBlock::Release, b};
        slot.Hits.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (b && !aMarkDirty && b->boCacheBlock && b->boCacheBlock->cbState == S::cbsMapped &&
               !aFile->fiWriteOutView.load(std::memory_order_acquire)) {
      // (A file whose commit is being written out is read in that write-out's view, under the padlock.)
      b->robRefCount.fetch_add(1, std::memory_order_acq_rel);
      if (b->boFastUsed.load(std::memory_order_relaxed) == 0) b->boFastUsed.store(1, std::memory_order_relaxed);
      p = b->boCacheBlock->cbBlock;
      aReleaseMethod = {&TzfReadOnlyBlock::Release, b};
      slot.Hits.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Release order makes the new reference and flags visible to a writer that sees the count drop.
  slot.Readers.fetch_sub(1, std::memory_order_release);
  return p;
}

// Warms the processor cache for coming reads. Each stage reaches one step further: the object, its
// cache block, the memory, and then the place a 16-bit offset in the memory points to. No
// reference is taken, and a hint that cannot be followed is skipped.
void TzfBufferManager::PrefetchBlocks(TzfBaseFile* aFile, const TzfBlockPrefetch* aHints, size_t aCount) {
  if (aCount == 0) return;
  TzfFastSlot& slot = bmFastSlots[FastSlotOfThread()];
  slot.Readers.fetch_add(1, std::memory_order_seq_cst);
  // Inside the slot no object or memory of the cache goes away (as for a lock-free hit); the
  // pointers met are only followed as far as the memory already there allows, never kept.
  if (bmFastWriter.load(std::memory_order_seq_cst) == 0) {
    for (size_t i = 0; i < aCount; ++i) {
      const TzfBlockPrefetch& h = aHints[i];
      TzfReadOnlyBlock* b = zfCacheFind(aFile, h.Block);
      if (!b) continue;
      if (h.Stage == TzfPrefetchStage::tbpObject) {
        __builtin_prefetch(&b->boCacheBlock, 0, 3);
        // Fetched for writing, since a hit increments the count.
        __builtin_prefetch(&b->robRefCount, 1, 3);
        continue;
      }
      TzfCacheBlock* cb = b->boCacheBlock;
      if (!cb) continue;
      if (h.Stage == TzfPrefetchStage::tbpCacheBlock) {
        __builtin_prefetch(&cb->cbState, 0, 3);
        __builtin_prefetch(&cb->cbBlock, 0, 3);
        continue;
      }
      if (cb->cbState != S::cbsMapped || !cb->cbBlock) continue;
      const uint8_t* p = cb->cbBlock;
      const uint32_t size = zfBlockSizeBytes(cb->cbSize);
      // The stage that follows an offset reads two bytes. Comparing by subtraction avoids an
      // overflow of Offset + 2: in 4096 bytes, offset 4095 leaves 1 and is skipped.
      if (h.Offset >= size || size - h.Offset < 2) continue;
      uint32_t at = h.Offset;
      if (h.Stage == TzfPrefetchStage::tbpMemory)
        __builtin_prefetch(p, 0, 3);
      else
        at = uint32_t(p[h.Offset] | (p[h.Offset + 1] << 8)) & ~3u;
      // Every line the bytes at .. at + Length touch, at most four.
      if (at >= size) continue;
      // A length of 0 counts as one byte, and the end stops at the block's end. In an aligned
      // block, at = 100 with length 100 ends at 200 and touches the lines at 64, 128 and 192.
      const uintptr_t end = uintptr_t(p) + std::min<uint32_t>(size, at + std::max<uint32_t>(h.Length, 1));
      uintptr_t line = (uintptr_t(p) + at) & ~uintptr_t(63);
      for (int lines = 0; line < end && lines < 4; line += 64, ++lines)
        __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
    }
  }
  slot.Readers.fetch_sub(1, std::memory_order_release);
}

// Other release methods carry a Self of another type, which Retake must not cast to a block.
bool TzfBufferManager::Retakable(const TzfReleaseMethod& aRelease) {
  return aRelease.Proc == &TzfReadOnlyBlock::Release && aRelease.Self != nullptr;
}

// The increment is handed to ReadUnchanged together with the caller's serial. On a false answer
// the caller has no new reference and must get the block again.
bool TzfBufferManager::Retake(const TzfReleaseMethod& aRelease, uint64_t aSerial) {
  return Retakable(aRelease) && ReadUnchanged(aSerial, [&] {
           static_cast<TzfReadOnlyBlock*>(aRelease.Self)->robRefCount.fetch_add(1, std::memory_order_acq_rel);
         });
}

// ---- block objects ----------------------------------------------------------------------------

TzfReadOnlyBlock* TzfBufferManager::FindOrCreateBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, bool aNew) {
  if (TzfReadOnlyBlock* b = zfCacheFind(aFile, aBlockNumber)) return b;
  // Room is made before the new object exists, so the passes cannot pick it.
  bmRemoveExcessBlocks(AnyReserveSpent(), MemoryLow());
  return InsertBlock(aFile, aBlockNumber, aNew);
}

// The block must not be cached yet. It joins the manager's chain, the file's chain and the index
// but has no memory so far; RemoveBlock undoes the three.
TzfReadOnlyBlock* TzfBufferManager::InsertBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, bool aNew) {
  TzfBaseFile& fc = *aFile;
  auto* b = new TzfReadOnlyBlock(this, aFile, aBlockNumber, aNew);
  TzfChain<TzfReadOnlyBlock, &TzfReadOnlyBlock::robInUseNext, &TzfReadOnlyBlock::robInUsePrev>::Append(
      bmInUseListHead, bmInUseListTail, b);
  TzfChain<TzfReadOnlyBlock, &TzfReadOnlyBlock::robFileNext, &TzfReadOnlyBlock::robFilePrev>::Append(
      fc.fiBlockListHead, fc.fiBlockListTail, b);
  zfCacheInsert(&fc, aBlockNumber, b);
  return b;
}

// Fills a missed block, which must already have mapped memory, and caches its successors from the
// same read. The run stops at the first cached block or the end of the file: with a limit of 8,
// first = 10 and block 13 cached, blocks 10 to 12 are read.
void TzfBufferManager::ReadAhead(TzfReadOnlyBlock& aBlock) {
  TzfBaseFile& file = *aBlock.robFile;
  const TzfBlockNumber first = aBlock.robBlockNum;
  const uint32_t bytes = file.PhysicalBlockBytes();
  uint32_t count = 1;
  while (count < file.fiReadAheadBlocks && uint64_t(first) + count < file.fiUsedBlocks &&
         !zfCacheFind(&file, first + count))
    ++count;
  uint32_t got = 0;
  if (count > 1) {
    // The buffer is shared by all reads of this manager, so the padlock must be held.
    bmReadAheadBuffer.resize(size_t(count) * bytes);
    try {
      // The division drops a block that was read in part: 10000 bytes at 4096 per block count as
      // 2.
      got = file.ReadFileAt(int64_t(first) << file.BlockShift(), count * bytes, bmReadAheadBuffer.data()) / bytes;
    } catch (const rtl::EOutOfMemory&) {
      throw;
    } catch (const std::exception&) {
      got = 0;  // the block is read on its own below and reports its own failure
    }
  }
  if (got == 0) {
    file.ReadBlock(aBlock);
    return;
  }
  // The missed block, as its own read gives it (a failure to decode raises as there).
  uint8_t* memory = aBlock.boCacheBlock->cbBlock;
  std::memcpy(memory, bmReadAheadBuffer.data(), bytes);
  file.DecodeReadBlock(int64_t(first) << file.BlockShift(), bytes, memory, aBlock.robEncryptionCookie);
  aBlock.CountRead();
  // The blocks after it join the cache as committed content. (Asked after the read: a write-out of
  // this process notes its LSN before it writes.)
  const TzfLSN known = zfKnownHeaderLSN(file);
  for (uint32_t i = 1; i < got; ++i) {
    const TzfBlockNumber n = first + i;
    uint8_t* data = bmReadAheadBuffer.data() + size_t(i) * bytes;
    TzfByteDynArray cookie;
    TzfReadOnlyBlock* b = nullptr;
    try {
      // Decoded in the buffer first, so a block that fails does not enter the cache.
      file.DecodeReadBlock(int64_t(n) << file.BlockShift(), bytes, data, cookie);
      // One of a later commit than block 0 is known to be is left to its own miss, which checks it.
      if (zfGetBlockLSN(data) > known) continue;
      b = InsertBlock(&file, n, false);
      auto* cb = new TzfCacheBlock(b->boBlockSize, file.fiTempStore, b);
      std::memcpy(cb->cbBlock, data, bytes);
      b->boCacheBlock = cb;
    } catch (const std::exception&) {
      // A block that does not decode (or no memory for it) is left to its own miss.
      if (b) RemoveBlock(b);
      continue;
    }
    b->robEncryptionCookie = std::move(cookie);
    b->robLastLSN = zfGetBlockLSN(b->boCacheBlock->cbBlock);
    // Counted as a load from the stored state; the memory was set directly above, so the lists do
    // not know of it yet.
    UpdateBlockList(b, true);
    b->CountRead();
  }
}

// Takes the block out of every chain and the index before deleting it. The caller's pointer is
// dead afterwards, so loops must read the next link first.
void TzfBufferManager::RemoveBlock(TzfReadOnlyBlock* aBlock) {
  TzfBaseFile& fc = *aBlock->robFile;
  TzfChain<TzfReadOnlyBlock, &TzfReadOnlyBlock::robInUseNext, &TzfReadOnlyBlock::robInUsePrev>::Unlink(
      bmInUseListHead, bmInUseListTail, aBlock);
  TzfChain<TzfReadOnlyBlock, &TzfReadOnlyBlock::robFileNext, &TzfReadOnlyBlock::robFilePrev>::Unlink(
      fc.fiBlockListHead, fc.fiBlockListTail, aBlock);
  zfCacheRemove(&fc, aBlock->robBlockNum);
  if (aBlock->robTrans) {
    TzfBaseTransaction* t = aBlock->robTrans;
    TzfChain<TzfReadOnlyBlock, &TzfReadOnlyBlock::robTransNext, &TzfReadOnlyBlock::robTransPrev>::Unlink(
        t->btTransBlockListHead, t->btTransBlockListTail, aBlock);
    --t->btBlockCount;
    aBlock->robTrans = nullptr;
  }
  delete aBlock;
}

// Returns 0 or an error code; on an error aBlock stays null and there is no reference to give
// back. A cached header needs just the password check, a temporary file gets a new block 0, and
// other files have their header read from disk.
uint32_t TzfBufferManager::AddFile(TzfBaseFile* aFile, TzfBaseTransaction* aTrans, const TzfUnicodeStrings& aPasswords,
                                   bool aMarkHeaderDirty, TzfReleaseMethod& aReleaseMethod, PzfBlock& aBlock,
                                   bool& aIsReadOnly) {
  TzfBufferManagerLock lock(this);
  aReleaseMethod = {};
  aBlock = nullptr;
  aIsReadOnly = false;
  if (!aFile->fiTempStore) aFile->fiTempStore = bmTempStore;
  TzfBaseFile& fc = *aFile;
  uint32_t result = 0;
  if (fc.fiBlockZero) {
    result = aFile->fiEncryptionEngine ? aFile->fiEncryptionEngine->AuthenticatePassword(aPasswords) : 0;
    // This code is turned into success with read-only access.
    if (result == 10763) {
      aIsReadOnly = true;
      result = 0;
    }
  } else if (zfFileIsTemporary(aFile)) {
    FindOrCreateBlock(aFile, 0, true);
  } else {
    result = aFile->ReadHeader(aPasswords, aIsReadOnly);
    if (result == 0) {
      TzfReadOnlyBlock* b = FindOrCreateBlock(aFile, 0, false);
      try {
        // Loaded now so that a read failure shows here. The block is then removed, or the next
        // call would find block 0 cached without content and skip ReadHeader.
        b->CacheBlockNeeded();
      } catch (...) {
        RemoveBlock(b);
        throw;
      }
    }
  }
  if (result == 0) {
    TzfReadOnlyBlock* b = fc.fiBlockZero;
    if (aMarkHeaderDirty) b->MakeDirty(aTrans);
    aBlock = b->Block(aTrans, aMarkHeaderDirty, aReleaseMethod);
    // Numbers handed out later are thus above the one in this header.
    RaiseCurrentLSN(zfGetBlockLSN(aBlock));
  }
  return result;
}

void TzfBufferManager::RemoveFile(TzfBaseFile* aFile) {
  TzfBufferManagerLock lock(this);
  TzfBaseFile& fc = *aFile;
  while (fc.fiBlockListHead) RemoveBlock(fc.fiBlockListHead);
  while (fc.fiSnapShotLinkHead) delete fc.fiSnapShotLinkHead;
  // After the blocks, which have by then left the transaction's block list on their own.
  aFile->LeaveTransaction();
  zfCacheClearIndex(&fc);
  FreeSpareMemory();
}

bool TzfBufferManager::FileHeld(TzfBaseFile* aFile) {
  {
    TzfBufferManagerLock lock(this);
    if (aFile->fiTrans) return true;
  }
  // The hold count is read after the padlock was given back; the padlock covers fiTrans alone.
  return aFile->fiWriteOutHolds.load() > 0;
}

// Drops blocks whose content can be read from disk again: not referenced, changed, new, waiting to
// be written or needed by a snapshot. Answers how many went.
uint32_t TzfBufferManager::DropCommittedBlocks(TzfBaseFile* aFile) {
  if (zfFileIsTemporary(aFile)) return 0;  // a temporary file's blocks live only here
  TzfBufferManagerLock lock(this);
  uint32_t dropped = 0;
  for (TzfReadOnlyBlock* b = aFile->fiBlockListHead; b;) {
    TzfReadOnlyBlock* next = b->robFileNext;
    if (!b->IsReferenced() && !b->IsDirty() && !b->robTrans && !b->robSnapShotBlockHead && !b->Unwritten() &&
        !b->robNew && b->boCacheBlock && b->boCacheBlock->cbState != TzfCacheBlockState::cbsStored) {
      // Gives up the memory first so that it is counted as an eviction, which deleting the block
      // directly would not do.
      b->AssignCacheBlock(nullptr, true);
      RemoveBlock(b);
      ++dropped;
    }
    b = next;
  }
  return dropped;
}

PzfBlock TzfBufferManager::AddBlock(TzfBaseFile* aFile, TzfBaseTransaction* aTrans, TzfBlockNumber aBlockNumber,
                                    TzfReleaseMethod& aReleaseMethod) {
  TzfBufferManagerLock lock(this);
  TrimUnderPressure();
  TzfReadOnlyBlock* b = FindOrCreateBlock(aFile, aBlockNumber, true);
  // Without a transaction the block is handed out for reading and no copy is made.
  if (!aTrans) return b->Block(nullptr, false, aReleaseMethod);
  if (!aFile->fiTempStore) aFile->fiTempStore = bmTempStore;
  b->MakeDirty(aTrans);
  return b->Block(aTrans, true, aReleaseMethod);
}

PzfBlock TzfBufferManager::GetBlock(TzfBaseFile* aFile, TzfBaseTransaction* aTrans, TzfBlockNumber aBlockNumber,
                                    bool aMarkDirty, TzfReleaseMethod& aReleaseMethod) {
  if (PzfBlock p = TryFastGetBlock(aFile, aTrans, aBlockNumber, aReleaseMethod, aMarkDirty)) return p;
  TzfBufferManagerLock lock(this);
  TzfBaseFile& fc = *aFile;
  // Looked up again under the padlock, since another thread may have brought the block in after
  // the lock-free attempt.
  TzfReadOnlyBlock* b = zfCacheFind(&fc, aBlockNumber);
  const bool created = b == nullptr;
  if (created) b = FindOrCreateBlock(aFile, aBlockNumber, zfFileIsTemporary(aFile));
  PzfBlock p;
  try {
    if (aMarkDirty) {
      TrimUnderPressure();
      b->MakeDirty(aTrans);
    }
    p = b->Block(aTrans, aMarkDirty, aReleaseMethod);
  } catch (...) {
    // A block that could not be read leaves no empty object behind.
    if (created && !b->IsDirty() && !b->IsReferenced() && !b->boCacheBlock) RemoveBlock(b);
    throw;
  }
  // A created block had its eviction pass in FindOrCreateBlock. Trimming here comes after the
  // reference was taken, so the returned memory stays.
  if (!created) TrimUnderPressure();
  return p;
}

// The reference taken here is given back before returning, so the caller must hold one of its own
// for the pointer to stay good. If the block is not cached, aModifiableBlock is left as it was.
void TzfBufferManager::DirtyBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, TzfBaseTransaction* aTrans,
                                  PzfBlock& aModifiableBlock) {
  TzfBufferManagerLock lock(this);
  TzfReadOnlyBlock* b = zfCacheFind(aFile, aBlockNumber);
  if (!b) return;
  TrimUnderPressure();
  b->MakeDirty(aTrans);
  TzfReleaseMethod rm;
  PzfBlock p = b->Block(aTrans, true, rm);
  // Copied out first, because releasing sets p to null.
  aModifiableBlock = p;
  rm(p);
}

void TzfBufferManager::DiscardBlock(TzfBaseFile* aFile, TzfBlockNumber aBlockNumber, TzfBaseTransaction* aTrans) {
  TzfBufferManagerLock lock(this);
  TzfReadOnlyBlock* b = zfCacheFind(aFile, aBlockNumber);
  if (!b) return;
  // Gives aTrans a copy at its current level, so that the discard hits this copy and not an outer
  // level's.
  b->MakeDirty(aTrans);
  b->Discard();
}

// ---- LSNs and snapshot IDs --------------------------------------------------------------------

void zfPutWriterId(uint8_t* aAt, const TzfBufferManager* aCache) {
  if (aCache) {
    std::memcpy(aAt, aCache->WriterId().data(), kzfWriterIdBytes);
    return;
  }
  // The random device is shared by all callers, so its use is serialised. It fills four bytes per
  // step, which needs an ID length divisible by 4.
  static std::mutex lock;
  static std::random_device device;
  std::lock_guard<std::mutex> g(lock);
  for (uint32_t i = 0; i < kzfWriterIdBytes; i += 4) zfPutLE32(aAt + i, device());
}

TzfLSN TzfBufferManager::AllocateLSN() {
  TzfBufferManagerLock lock(this);
  // An LSN is never handed out twice nor wraps to a negative one (a damaged file claiming the
  // largest may have raised it there).
  if (bmCurrentLSN == std::numeric_limits<TzfLSN>::max())
    throw EzfBaseException(zfErrWriteErr, u"INTERNAL: No log sequence number is left to hand out");
  return ++bmCurrentLSN;
}

TzfLSN TzfBufferManager::ReadCurrentLSN() {
  TzfBufferManagerLock lock(this);
  return bmCurrentLSN;
}

// The number only goes up; a file with an older one changes nothing.
void TzfBufferManager::RaiseCurrentLSN(TzfLSN aLSN) {
  TzfBufferManagerLock lock(this);
  if (aLSN > bmCurrentLSN) bmCurrentLSN = aLSN;
}

// Gives the transaction the lowest free ID, one bit per ID. With flag bytes 0xFF and 0x05, IDs 0
// to 8 and 10 are taken, so it gets 9. One more byte is added when all bits are set.
void TzfBufferManager::RegisterSnapshot(TzfBaseTransaction* aTrans) {
  TzfBufferManagerLock lock(this);
  int32_t id = 0;
  while (size_t(id) / 8 < bmSnapShotFlags.size() && (bmSnapShotFlags[size_t(id) / 8] >> (id % 8)) & 1) ++id;
  if (size_t(id) / 8 >= bmSnapShotFlags.size()) bmSnapShotFlags.push_back(0);
  bmSnapShotFlags[size_t(id) / 8] |= uint8_t(1u << (id % 8));
  if (bmSnapShotTrans.size() <= size_t(id)) bmSnapShotTrans.resize(size_t(id) + 1, nullptr);
  bmSnapShotTrans[size_t(id)] = aTrans;
  aTrans->btSnapshotID = id;
  ++bmActiveSnapShotCount;
}

void TzfBufferManager::UnregisterSnapshot(TzfBaseTransaction* aTrans) {
  TzfBufferManagerLock lock(this);
  const int32_t id = aTrans->btSnapshotID;
  // Makes a second call, or one for a transaction that was not registered, do nothing even if the
  // ID has since gone to another.
  if (id < 0 || size_t(id) >= bmSnapShotTrans.size() || bmSnapShotTrans[size_t(id)] != aTrans) return;
  bmSnapShotTrans[size_t(id)] = nullptr;
  bmSnapShotFlags[size_t(id) / 8] &= uint8_t(~(1u << (id % 8)));
  --bmActiveSnapShotCount;
  while (!bmSnapShotFlags.empty() && bmSnapShotFlags.back() == 0) bmSnapShotFlags.pop_back();
}

// ---- the file's transaction binding and header creation -------------------------------------

void TzfBaseFile::TouchedBy(TzfBaseTransaction* aTrans) {
  if (!aTrans) rtl::AssertionFailure(kUnit, __LINE__);  // "Must have a transaction in order to modify a File."
  ZF_ASSERT(fiTrans == nullptr || fiTrans == aTrans, kUnit);
  // Updated on every call, also for a file already bound, so it names the level of the latest
  // change.
  fiTransLevel = aTrans->CurrentLevel();
  if (fiTrans) return;
  fiTrans = aTrans;
  TzfChain<TzfBaseFile, &TzfBaseFile::fiTransNext, &TzfBaseFile::fiTransPrev>::Append(
      aTrans->btTransFileListHead, aTrans->btTransFileListTail, this);
  // Taken at the first touch alone, so it keeps the size from before the transaction's later
  // growth.
  fiTransUsedBlocks = fiUsedBlocks;
}

// Does nothing for an unbound file, so RemoveFile can call it without asking.
void TzfBaseFile::LeaveTransaction() {
  if (!fiTrans) return;
  TzfChain<TzfBaseFile, &TzfBaseFile::fiTransNext, &TzfBaseFile::fiTransPrev>::Unlink(
      fiTrans->btTransFileListHead, fiTrans->btTransFileListTail, this);
  fiTrans = nullptr;
  fiTransLevel = nullptr;
}

// Builds block 0 in place, as a new block that is not read from disk. The reference is given back
// on both ways out; one left behind would keep the block from being evicted.
uint32_t TzfBaseFile::AddHeader(TzfBaseTransaction* aTrans, const TzfUnicodeStrings& aPasswords,
                                const TzfBlockSignature& aSignature) {
  TzfReleaseMethod rm;
  PzfBlock block = fiBufMgr->AddBlock(this, aTrans, 0, rm);
  uint32_t result = 0;
  try {
    result = InitHeader(block, aPasswords, aSignature);
  } catch (...) {
    rm(block);
    throw;
  }
  rm(block);
  return result;
}

}  // namespace zf
