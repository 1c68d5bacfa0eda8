/*
 * Runs the engine's own memory manager as a process-wide service: a user count and a four-value
 * state decide when it starts and stops, and a function table leads clients to the item and block
 * managers. The first allocation can also start it, through EnsureStarted. The table holds either
 * plain entries or hooked ones that wrap them with callbacks from an instrumentation library,
 * chosen during start-up. A background thread trims memory on a timer and on request, sharing one
 * TTrimmer with its callers under a lock. Stopping joins that thread before the item manager is
 * shut down.
 */
#include "foundation/zfllMemoryManagerImpl.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <fenv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "foundation/zfllLockedFuncs.h"
#include "foundation/zfmmBlockManager.h"
#include "foundation/zfmmChunkManager.h"
#include "foundation/zfmmItemManager.h"
#include "foundation/zfmmMemoryLow.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"

namespace zf::mm {

namespace {

constexpr const char* kUnit = "zfllMemoryManagerImpl";
// The client's pool handle (the item manager's pool class has the same name).
using TPoolHandle = zf::TzfMemoryPool;

// 0 stopped, 1 starting, 2 running, 3 stopping.
constinit std::atomic<int> gState{0};
constinit std::atomic<int32_t> gUsers{0};
// Set by the first allocation that finds the manager not running. The reference taken with it is
// not given back here, so balanced AddRef and Release calls by others then leave the count at 1
// and the manager running.
constinit std::atomic<bool> gPermanentUser{false};
constinit bool gInitialized = false;
void* gZeroPage = nullptr;
// Filled before SetEntries installs the hooked entries, which call these pointers without a null
// test.
constinit TzfMemoryHooks gHooks{};
bool gHooksActive = false;

// ---- the trimming thread's state (never destroyed while the thread can run) -----------------

struct TTrimmer {
  // Guards the flags and the two trim numbers below; the thread lets go of it while it trims, so
  // new requests can be entered meanwhile.
  std::mutex Lock;
  std::condition_variable Wake;  // stop or trim request
  std::condition_variable Done;  // a full trim finished, or the thread left
  bool Stop = false;
  // One flag for all callers: requests made before the thread takes it up are served by the same
  // full trim.
  bool Requested = false;
  bool Exited = false;
  uint64_t Started = 0;  // full trims taken up
  uint64_t Finished = 0; // full trims completed
  fenv_t Fenv;
  std::thread Thread;
};
// Raw storage, so no static destructor runs at exit: destroying a std::thread that is still
// joinable would terminate the process.
alignas(TTrimmer) unsigned char gTrimmerStorage[sizeof(TTrimmer)];
TTrimmer* gTrimmer = nullptr;
constinit std::atomic<bool> gThreadRunning{false};
// Lets zfmmTrimMemory recognise a call made on the trimming thread itself.
constinit std::atomic<pthread_t> gTrimThread{0};

struct {
  std::atomic<uint64_t> Ticks{0}, ItemCleanups{0}, CommittedTrims{0}, PhysicalTrims{0}, ChunkReleases{0}, FullTrims{0};
} gCounters;

// Like the three wrappers below, counts only after the work returns, so a step that raised is not
// counted.
void ItemCleanup() {
  TzfMemoryPool::CleanupAll();
  gCounters.ItemCleanups.fetch_add(1, std::memory_order_relaxed);
}
void DoCommittedTrim() {
  TrimCommitted();
  gCounters.CommittedTrims.fetch_add(1, std::memory_order_relaxed);
}
void DoPhysicalTrim() {
  TrimPhysical();
  gCounters.PhysicalTrims.fetch_add(1, std::memory_order_relaxed);
}
void DoChunkRelease() {
  ReleaseCachedChunks();
  gCounters.ChunkReleases.fetch_add(1, std::memory_order_relaxed);
}

void TrimThread(TTrimmer* t) {
  // The thread is created with every signal blocked, so the fault signals have to be let through
  // again first.
  os::UnblockFaultSignals();
  const os::TSignalStack signalStack;
  fesetenv(&t->Fenv);
  gTrimThread.store(pthread_self());
  uint32_t step = 0;
  int errors = 0;
  std::unique_lock<std::mutex> lock(t->Lock);
  for (;;) {
    // A timeout is the periodic tick; the predicate returns at once for a request that came in
    // while the last trim was running.
    t->Wake.wait_for(lock, std::chrono::milliseconds(500), [t] { return t->Stop || t->Requested; });
    // Stop wins over a pending request. Its waiters are not forgotten: they are released by Exited
    // after the loop.
    if (t->Stop) break;
    bool request = t->Requested;
    if (request) {
      t->Requested = false;
      // Numbered under the lock, so a caller can tell a trim that began before its request from
      // one that began after it.
      ++t->Started;
    }
    lock.unlock();
    gCounters.Ticks.fetch_add(1, std::memory_order_relaxed);
    bool failed = false;
    try {
      // Runs on each tick, before the choice of work. A full trim thus adds 3 to ItemCleanups (one
      // here, two in the rounds) but 2 to CommittedTrims.
      ItemCleanup();
      if (request) {
        step = 0;
        for (int round = 0; round < 2; ++round) {
          ItemCleanup();
          DoCommittedTrim();
          DoPhysicalTrim();
          DoChunkRelease();
        }
        // The periodic cycle starts over after a full trim; the next timed tick finds step 0,
        // which has no action of its own.
        step = 0;
        gCounters.FullTrims.fetch_add(1, std::memory_order_relaxed);
      } else {
        switch (zfmmPeriodicAction(step, zfmmOSInfo.PhysicalMemory)) {
          case TzfTrimAction::TrimCommitted: DoCommittedTrim(); break;
          case TzfTrimAction::TrimPhysical: DoPhysicalTrim(); break;
          case TzfTrimAction::ReleaseChunks: DoChunkRelease(); break;
          case TzfTrimAction::None: break;
        }
      }
    } catch (...) {
      // An exception leaving the thread function would terminate the process, so it is only noted
      // here and counted below.
      failed = true;
    }
    lock.lock();
    if (request) {
      t->Finished = t->Started;  // also when a step raised
      t->Done.notify_all();
    }
    // The count is over the thread's whole life, not of failures in a row: ten are tolerated and
    // the eleventh ends the thread.
    if (failed && ++errors > 10) break;
  }
  // Both ways out of the loop hold the lock, so a waiter sees Exited together with the
  // notification.
  t->Exited = true;
  t->Done.notify_all();
}

// A forked child has no trimming thread: its copy of the thread object, the locks the thread may
// have held and the conditions are made anew (never joined or waited for); the child trims in the
// background no more (a trim request answers at once, as once the thread has stopped).
void TrimmerAfterForkInChild() {
  TTrimmer* t = gTrimmer;
  if (!t || !gThreadRunning.load()) return;
  // Built over the old objects without destroying them: the copied thread object still counts as
  // joinable, and its destructor would terminate the child.
  new (&t->Thread) std::thread();
  new (&t->Lock) std::mutex();
  new (&t->Wake) std::condition_variable();
  new (&t->Done) std::condition_variable();
  // Makes StopTrimmingThread return without a join and zfmmTrimMemory return without a wait in the
  // child.
  gThreadRunning.store(false);
}

void StartTrimmingThread() {
  // Static, because a fork handler cannot be taken back and the manager may start more than once
  // in a process.
  static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, &TrimmerAfterForkInChild) == 0;
  (void)forkHandled;
  gTrimmer = new (gTrimmerStorage) TTrimmer();
  // The starter's floating-point environment, which TrimThread then installs for itself.
  fegetenv(&gTrimmer->Fenv);
  gThreadRunning.store(true);
  // The thread takes none of the program's signals: made as the allocator serves its first
  // allocation (often before the program's own code runs), it would otherwise keep SIGINT and
  // SIGTERM open while the program holds them back on its own threads, and one sent to the process
  // would end it by its default action. It starts with every signal held (faults let through again
  // by TrimThread).
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  // The starter's signal mask is restored on both paths; otherwise a failed thread creation would
  // leave the caller with all signals blocked.
  try {
    gTrimmer->Thread = std::thread(TrimThread, gTrimmer);
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void StopTrimmingThread() {
  // The exchange lets one caller do the stop; later calls, such as the one in Shutdown after
  // zfmmStopTrimmingThread, return at once.
  if (!gThreadRunning.exchange(false)) return;
  TTrimmer* t = gTrimmer;
  {
    // Stop is set under the lock so that the thread cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> g(t->Lock);
    t->Stop = true;
  }
  t->Wake.notify_all();
  // Joined after the lock is released, since the thread needs the lock to leave its loop.
  if (t->Thread.joinable()) t->Thread.join();
}

// ---- the plain table entries ----------------------------------------------------------------

bool EnsureStarted() {
  if (gState.load(std::memory_order_acquire) == 2) return true;
  // Only the first caller takes the permanent reference; the others wait below until the state
  // leaves 1. A failed start ends with state 0 and gives false, and later allocations do not try
  // again from here.
  if (!gPermanentUser.exchange(true)) zfmmAddRef();
  while (gState.load(std::memory_order_acquire) == 1) std::this_thread::yield();
  return gState.load(std::memory_order_acquire) == 2;
}

// Handles are compared by address with each class, so the casts in the callers are reached only
// for a real class of the right kind.
bool IsCommittedPool(TzfBlockPool aPool) {
  for (int k = 0; k < kzfBlockClassCount; ++k)
    if (aPool == zfmmCommittedClass(k)) return true;
  return false;
}
bool IsPhysicalPool(TzfBlockPool aPool) {
  for (int k = 0; k < kzfBlockClassCount; ++k)
    if (aPool == zfmmPhysicalClass(k)) return true;
  return false;
}

void* PGetMem(size_t aSize) {
  // The state is tested here first so that a running manager costs one load and no call to
  // EnsureStarted.
  if (gState.load(std::memory_order_acquire) != 2 && !EnsureStarted()) return nullptr;
  return ItemGetMem(aSize);
}
int32_t PFreeMem(void* P) {
  // Non-zero tells the client layer that the pointer is not live, which it raises as
  // EInvalidPointer. Freeing does not start the manager.
  if (gState.load(std::memory_order_acquire) != 2) return 1;
  return ItemFreeMem(P);
}
void* PReallocMem(void* P, size_t aSize) {
  // Raises instead of returning nullptr, which the client layer would report as out of memory.
  if (gState.load(std::memory_order_acquire) != 2) rtl::RaiseInvalidPointer();
  return ItemReallocMem(P, aSize);
}
TPoolHandle PGetPool(uint32_t aItemSize) { return TPoolHandle(uintptr_t(aItemSize) + 500); }
size_t PGetAllocSize(void*) { return 0; }
void PGetHeapStatus(TzfHeapStatus& aStatus) {
  if (gState.load(std::memory_order_acquire) == 2) ItemGetHeapStatus(aStatus);
  else aStatus = TzfHeapStatus{};
}
void* PBlockCommittedAlloc(TzfBlockPool aPool) {
  if (!EnsureStarted() || !IsCommittedPool(aPool)) return nullptr;
  // Clients see handles as const addresses; the block manager has to change the class behind them,
  // hence the const_cast.
  return BlockPoolAlloc(const_cast<TzfBlockClass*>(static_cast<const TzfBlockClass*>(aPool)));
}
bool PBlockCommittedDispose(TzfBlockPool aPool, void* aBlock) {
  if (gState.load(std::memory_order_acquire) != 2 || !IsCommittedPool(aPool)) return false;
  return BlockPoolDispose(const_cast<TzfBlockClass*>(static_cast<const TzfBlockClass*>(aPool)), aBlock);
}
void* PBlockPhysicalAlloc(TzfBlockPool aPool) {
  if (!EnsureStarted() || !IsPhysicalPool(aPool)) return nullptr;
  return BlockPoolAlloc(const_cast<TzfBlockClass*>(static_cast<const TzfBlockClass*>(aPool)));
}
bool PBlockPhysicalDispose(TzfBlockPool aPool, void* aBlock) {
  if (gState.load(std::memory_order_acquire) != 2 || !IsPhysicalPool(aPool)) return false;
  return BlockPoolDispose(const_cast<TzfBlockClass*>(static_cast<const TzfBlockClass*>(aPool)), aBlock);
}
// The handle is itself the byte count: an item size of 100 gives handle 600 and an allocation of
// 600 bytes.
void* PPoolAlloc(TPoolHandle aPool) { return PGetMem(aPool.Handle()); }
int32_t PPoolDispose(TPoolHandle, void* P) { return PFreeMem(P); }
void* PMapableAlloc(uint8_t aBlockSize) { return EnsureStarted() ? BlockPoolAllocByIndex(aBlockSize) : nullptr; }
bool PMapableFree(TzfMapableBlockHandle aHandle) {
  if (gState.load(std::memory_order_acquire) != 2 || (aHandle & 4095)) return false;
  // The handle carries no size, so the class is looked up from the address. Physical blocks are
  // refused, as PMapableAlloc's counterpart serves committed ones only.
  TzfBlockClass* k = zfmmOwnerClassOf(reinterpret_cast<void*>(aHandle));
  return k && !k->Physical && BlockPoolDispose(k, reinterpret_cast<void*>(aHandle));
}
void* PMapableMap(TzfMapableBlockHandle aHandle) { return reinterpret_cast<void*>(aHandle); }
bool PMapableUnmap(TzfMapableBlockHandle aHandle, void* aAddress) {
  return aHandle != 0 && reinterpret_cast<void*>(aHandle) == aAddress;
}
int32_t PRelease() { return zfmmRelease(); }
bool PIsMemoryLow() {
  // Either spent list being non-empty is enough. Only the first-entry half of each head is read,
  // so the answer is a snapshot.
  return __atomic_load_n(&zfmmSpentCommitted.lhFirst, __ATOMIC_ACQUIRE) != nullptr ||
         __atomic_load_n(&zfmmSpentPhysical.lhFirst, __ATOMIC_ACQUIRE) != nullptr || zfmmIsSystemMemoryLow();
}

// ---- the hooked forms -----------------------------------------------------------------------

void* HGetMem(size_t aSize) {
  // The hook gets the address of the size and may change it; the changed size is both allocated
  // and passed on to AfterGetMem, which in turn may replace the returned pointer.
  gHooks.BeforeGetMem(&aSize);
  void* r = PGetMem(aSize);
  gHooks.AfterGetMem(aSize, &r);
  return r;
}
int32_t HFreeMem(void* P) {
  // The hook may substitute the pointer, for instance to undo a shift made in AfterGetMem; the
  // substituted one is freed.
  gHooks.BeforeFreeMem(&P);
  return PFreeMem(P);
}
void* HReallocMem(void* P, size_t aSize) {
  gHooks.BeforeReallocMem(&P, &aSize);
  void* r = PReallocMem(P, aSize);
  // Not reached when PReallocMem raises, so a Before call can stay without its After call.
  gHooks.AfterReallocMem(aSize, &r);
  return r;
}
TPoolHandle HGetPool(uint32_t aItemSize) {
  // A changed item size changes the handle: 100 raised to 116 gives 616, and each later allocation
  // from that pool has 616 bytes.
  gHooks.BeforeGetPool(&aItemSize);
  return PGetPool(aItemSize);
}
size_t HGetAllocSize(void* P) {
  gHooks.BeforeGetAllocSize(&P);
  size_t r = PGetAllocSize(P);
  gHooks.AfterGetAllocSize(P, &r);
  return r;
}
void* HBlockCommittedAlloc(TzfBlockPool aPool) {
  void* r = PBlockCommittedAlloc(aPool);
  // Called for a failed allocation too, with nullptr.
  gHooks.AfterBlockPoolCommittedAlloc(r);
  return r;
}
bool HBlockCommittedDispose(TzfBlockPool aPool, void* aBlock) {
  if (aBlock) gHooks.BeforeBlockPoolCommittedDispose(aBlock);
  return PBlockCommittedDispose(aPool, aBlock);
}
void* HBlockPhysicalAlloc(TzfBlockPool aPool) {
  void* r = PBlockPhysicalAlloc(aPool);
  gHooks.AfterBlockPoolPhysicalAlloc(r);
  return r;
}
bool HBlockPhysicalDispose(TzfBlockPool aPool, void* aBlock) {
  if (aBlock) gHooks.BeforeBlockPoolPhysicalDispose(aBlock);
  return PBlockPhysicalDispose(aPool, aBlock);
}
void* HPoolAlloc(TPoolHandle aPool) {
  void* r = PPoolAlloc(aPool);
  // The hook is told the handle value, item size + 500, which is the size really allocated.
  gHooks.AfterMemoryPoolAlloc(aPool.Handle(), &r);
  return r;
}
int32_t HPoolDispose(TPoolHandle aPool, void* P) {
  if (P) gHooks.BeforeMemoryPoolDispose(&P);
  return PPoolDispose(aPool, P);
}

// Initialised at compile time, so it can be called before Startup, and the allocating entries then
// start the manager. Block pool handles and the zero page stay empty until Startup fills them in.
// The values are positional.
constinit TzfMemoryManagerFunctions gEngineFunctions = {
    PGetMem, PFreeMem, PReallocMem, PGetPool, PGetAllocSize, PGetHeapStatus,
    {}, nullptr, {},
    PBlockCommittedAlloc, PBlockCommittedDispose, PBlockPhysicalAlloc, PBlockPhysicalDispose,
    PPoolAlloc, PPoolDispose,
    0,
    PMapableAlloc, PMapableFree, PMapableMap, PMapableUnmap,
    zfmmAddRef, PRelease,
    nullptr, nullptr,
    zfmmTrimMemory,
    nullptr, nullptr,
    PIsMemoryLow,
    &zfmmZeroOnFree,
};

// Switches the entries as one set, so allocation and release go through the same kind. The
// pointers are not atomic; both callers switch while the state is not 2. Heap status and mappable
// blocks have no hooked form.
void SetEntries(bool aHooked) {
  auto& f = gEngineFunctions;
  f.GetMem = aHooked ? HGetMem : PGetMem;
  f.FreeMem = aHooked ? HFreeMem : PFreeMem;
  f.ReallocMem = aHooked ? HReallocMem : PReallocMem;
  f.GetPool = aHooked ? HGetPool : PGetPool;
  f.GetAllocSize = aHooked ? HGetAllocSize : PGetAllocSize;
  f.BlockPoolCommittedAlloc = aHooked ? HBlockCommittedAlloc : PBlockCommittedAlloc;
  f.BlockPoolCommittedDispose = aHooked ? HBlockCommittedDispose : PBlockCommittedDispose;
  f.BlockPoolPhysicalAlloc = aHooked ? HBlockPhysicalAlloc : PBlockPhysicalAlloc;
  f.BlockPoolPhysicalDispose = aHooked ? HBlockPhysicalDispose : PBlockPhysicalDispose;
  f.MemoryPoolAlloc = aHooked ? HPoolAlloc : PPoolAlloc;
  f.MemoryPoolDispose = aHooked ? HPoolDispose : PPoolDispose;
}

// Called by zfmmAddRef with the state at 1, while other threads wait for it to change. Every way
// out must therefore set another state.
void Startup() {
  zfllLockedFuncsUnit().Initialize();
  ZF_ASSERT(!gInitialized, kUnit);
  gInitialized = true;
  if (!zfmmItemManagerStart()) {
    gInitialized = false;
    zfllLockedFuncsUnit().Finalize();
    // Back to 0, which frees the waiting threads; they find the manager not running.
    gState.store(0, std::memory_order_release);
    return;
  }
  void* lib = zfmmFindHookLibrary();
  TzfMemoryHooks hooks{};
  // Resolved into a local set, so gHooks changes only when every callback was found; otherwise the
  // plain entries stay.
  gHooksActive = lib && zfmmResolveHooks(lib, hooks);
  if (gHooksActive) gHooks = hooks;
  SetEntries(gHooksActive);
  auto& f = gEngineFunctions;
  f.PhysicalAvailable = zfmmOSInfo.PhysicalMemory ? 0xFFFFFFFFu : 0;
  for (int k = 0; k < kzfBlockClassCount; ++k) {
    f.CommittedBlockPools[k] = zfmmCommittedClass(k);
    f.PhysicalBlockPools[k] = zfmmPhysicalClass(k);
  }
  // Anonymous pages read as zero, and PROT_READ makes a write to them fault. A failed mapping does
  // not stop the start; ZeroPage is then nullptr.
  void* zero = ::mmap(nullptr, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  gZeroPage = zero == MAP_FAILED ? nullptr : zero;
  f.ZeroPage = gZeroPage;
  f.SpentCommittedReserve = &zfmmSpentCommitted;
  f.SpentPhysicalReserve = &zfmmSpentPhysical;
  f.ZeroOnFreeFlag = &zfmmZeroOnFree;
  zfmmLastResortHook = zfmmTrimMemory;
  // Publishes all that was set up above. Until here nothing on this thread may allocate through
  // the table: EnsureStarted would wait for a state that only this thread can set.
  gState.store(2, std::memory_order_release);
  // Last, once allocations are served: creating the thread allocates.
  StartTrimmingThread();
}

void Shutdown() {
  ZF_ASSERT(gInitialized, kUnit);
  gInitialized = false;
  StopTrimmingThread();  // joined before anything it touches is finalised
  // From here the plain entries no longer reach the item and block managers, so a late free gets a
  // non-zero result.
  gState.store(3, std::memory_order_release);
  if (gTrimmer) {
    // The object was made by placement new, so its destructor is called by hand. After the join,
    // or in a forked child with its fresh thread object, nothing joinable is left.
    gTrimmer->~TTrimmer();
    gTrimmer = nullptr;
  }
  // An empty function rather than nullptr, so the hook can still be called.
  zfmmLastResortHook = [] {};
  if (gZeroPage) ::munmap(gZeroPage, 65536);
  gZeroPage = nullptr;
  gEngineFunctions.ZeroPage = nullptr;
  zfmmItemManagerStop();
  gHooksActive = false;
  SetEntries(false);
  gState.store(0, std::memory_order_release);
  zfllLockedFuncsUnit().Finalize();
}

}  // namespace

TzfMemoryManagerFunctions& zfmmEngineFunctions() { return gEngineFunctions; }

void zfmmAddRef() {
  // Only the step from 0 to 1 tries to start, and the exchange from state 0 admits one starter.
  // Other users wait below while the state is 1.
  if (gUsers.fetch_add(1, std::memory_order_acq_rel) == 0) {
    int expected = 0;
    if (gState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      Startup();
      return;
    }
  }
  while (gState.load(std::memory_order_acquire) == 1) std::this_thread::yield();
}

int32_t zfmmRelease() {
  int32_t left = gUsers.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0 && gState.load(std::memory_order_acquire) == 2) Shutdown();
  // A release too many is taken back to 0, so that the next zfmmAddRef again sees 0 and can start
  // the manager.
  if (left < 0) gUsers.store(0);
  return left < 0 ? 0 : left;
}

bool zfmmStarted() { return gState.load(std::memory_order_acquire) == 2; }
int32_t zfmmUsers() { return gUsers.load(std::memory_order_acquire); }

void zfmmStopTrimmingThread() { StopTrimmingThread(); }
bool zfmmTrimmingThreadRunning() { return gThreadRunning.load(); }

void zfmmTrimMemory() {
  // Done on the calling thread, and also when no trimming thread is left to serve the rest.
  if (zfmmStarted()) zfmmFlushThreadCache();
  TTrimmer* t = gTrimmer;
  // The trimming thread can get here through zfmmLastResortHook during its own work; waiting for
  // itself would last the full timeout.
  if (!t || !gThreadRunning.load() || pthread_equal(pthread_self(), gTrimThread.load())) return;
  std::unique_lock<std::mutex> lock(t->Lock);
  if (t->Exited) return;
  // A trim already under way may have passed what the caller wants trimmed. With Started at 5 and
  // trim 5 still running, target is 6, so its finish does not end the wait.
  uint64_t target = t->Started + 1;  // the next full trim to start after this request
  t->Requested = true;
  t->Wake.notify_all();
  // Waits at most ten seconds, so a return does not prove that the trim was completed.
  t->Done.wait_for(lock, std::chrono::milliseconds(10000), [t, target] { return t->Finished >= target || t->Exited; });
}

TzfTrimCounters zfmmTrimCounters() {
  return {gCounters.Ticks.load(), gCounters.ItemCleanups.load(), gCounters.CommittedTrims.load(),
          gCounters.PhysicalTrims.load(), gCounters.ChunkReleases.load(), gCounters.FullTrims.load()};
}

// Gives the action for the current step and moves on: from 0 the calls yield None, committed,
// physical, committed, physical, ReleaseChunks. Without physical memory step 5 becomes 0 and then
// 1, a cycle of five ticks, or about 2.5 seconds at 500 ms each. With it the step runs past 5 and
// yields None until a full trim resets it.
TzfTrimAction zfmmPeriodicAction(uint32_t& aStep, bool aPhysicalMemory) {
  TzfTrimAction action = TzfTrimAction::None;
  switch (aStep) {
    case 1: case 3: action = TzfTrimAction::TrimCommitted; break;
    case 2: case 4: action = TzfTrimAction::TrimPhysical; break;
    case 5:
      action = TzfTrimAction::ReleaseChunks;
      if (!aPhysicalMemory) aStep = 0;
      break;
    default: break;
  }
  ++aStep;
  return action;
}

// ---- instrumentation library ----------------------------------------------------------------

bool zfmmResolveHooks(void* aLibrary, TzfMemoryHooks& aHooks) {
  if (!aLibrary) return false;
  // Collected in a local and copied at the end, so aHooks is untouched when a name is missing.
  TzfMemoryHooks h{};
  struct Entry {
    const char* Name;
    void** Slot;
  } entries[] = {
      {"BeforeGetMem", reinterpret_cast<void**>(&h.BeforeGetMem)},
      {"AfterGetMem", reinterpret_cast<void**>(&h.AfterGetMem)},
      {"BeforeFreeMem", reinterpret_cast<void**>(&h.BeforeFreeMem)},
      {"BeforeReallocMem", reinterpret_cast<void**>(&h.BeforeReallocMem)},
      {"AfterReallocMem", reinterpret_cast<void**>(&h.AfterReallocMem)},
      {"BeforeGetAllocSize", reinterpret_cast<void**>(&h.BeforeGetAllocSize)},
      {"AfterGetAllocSize", reinterpret_cast<void**>(&h.AfterGetAllocSize)},
      {"AfterBlockPoolCommittedAlloc", reinterpret_cast<void**>(&h.AfterBlockPoolCommittedAlloc)},
      {"BeforeBlockPoolCommittedDispose", reinterpret_cast<void**>(&h.BeforeBlockPoolCommittedDispose)},
      {"AfterBlockPoolCommittedLargeAlloc", reinterpret_cast<void**>(&h.AfterBlockPoolCommittedLargeAlloc)},
      {"BeforeBlockPoolCommittedLargeDispose", reinterpret_cast<void**>(&h.BeforeBlockPoolCommittedLargeDispose)},
      {"AfterBlockPoolPhysicalAlloc", reinterpret_cast<void**>(&h.AfterBlockPoolPhysicalAlloc)},
      {"BeforeBlockPoolPhysicalDispose", reinterpret_cast<void**>(&h.BeforeBlockPoolPhysicalDispose)},
      {"BeforeGetPool", reinterpret_cast<void**>(&h.BeforeGetPool)},
      {"AfterMemoryPoolAlloc", reinterpret_cast<void**>(&h.AfterMemoryPoolAlloc)},
      {"BeforeMemoryPoolDispose", reinterpret_cast<void**>(&h.BeforeMemoryPoolDispose)},
  };
  // Catches a callback left out of the table at compile time; its pointer would stay null and be
  // called by a hooked entry.
  static_assert(sizeof(entries) / sizeof(entries[0]) == 16);
  for (auto& e : entries) {
    *e.Slot = ::dlsym(aLibrary, e.Name);
    if (!*e.Slot) return false;
  }
  aHooks = h;
  return true;
}

// Replaces the file name's extension by kSuffix: for "/opt/app.bin" the dot is at 8, so "/opt/app"
// is kept and the suffix follows. A name without a dot gives false, as "/opt/v1.2/app" does.
bool zfmmHookPathBeside(const char* aModulePath, char* aOut, size_t aOutSize) {
  static const char kSuffix[] = "_ZofrinMM5Hook.so";
  if (!aModulePath) return false;
  const char* slash = std::strrchr(aModulePath, '/');
  const char* name = slash ? slash + 1 : aModulePath;
  const char* dot = std::strrchr(name, '.');
  if (!dot) return false;  // only a "." of the file name counts, not one of a directory
  size_t keep = size_t(dot - aModulePath);
  // sizeof kSuffix counts the terminating zero, which the second copy also brings along: 8 kept
  // characters need 26 bytes.
  if (keep + sizeof kSuffix > aOutSize) return false;
  std::memcpy(aOut, aModulePath, keep);
  std::memcpy(aOut + keep, kSuffix, sizeof kSuffix);
  return true;
}

// Tries a library already loaded, then one beside the executable, then the path in the environment
// variable. The first that opens is the answer, even if zfmmResolveHooks then rejects it.
void* zfmmFindHookLibrary() {
  // RTLD_NOLOAD gives a handle only when the library is already in the process; nothing is loaded
  // here.
  if (void* h = ::dlopen("ZofrinMM5Hook", RTLD_NOW | RTLD_NOLOAD)) return h;
  char exe[4096];
  // readlink writes no terminating zero, so one byte is kept back for it.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    char path[4096];
    if (zfmmHookPathBeside(exe, path, sizeof path) && ::access(path, R_OK) == 0) {
      if (void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL)) return h;
    }
  }
  const char* env = std::getenv("ZofrinMM5Hook");
  if (env && *env && std::strlen(env) < 4096) {
    if (void* h = ::dlopen(env, RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return nullptr;
}

bool zfmmHooksActive() { return gHooksActive; }

}  // namespace zf::mm
