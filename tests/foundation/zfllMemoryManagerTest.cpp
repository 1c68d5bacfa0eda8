// The allocation interface as every caller sees it, whichever backend the build uses.
#include "foundation/zfllMemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/zfmmMemoryLow.h"
#include "platform/rtl/rtlException.h"

// Huge requests must come back as nullptr (and raise EOutOfMemory) under the sanitizers too, whose
// allocators otherwise end the process. Each sanitizer reads only its own hook. A thread
// sanitizer's warning ends the process that causes it at once (exit 66): a child process that
// would end by a signal fails its test too. Nor does it pause at the end of a process (a second by
// default): the crash log's tests race a process's exit against its other threads, as without it.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1:halt_on_error=1:atexit_sleep_ms=0";
}

namespace zf {
namespace {

TEST(MemoryManager, ZeroSizesAndNilAreNoOps) {
  EXPECT_EQ(zfGetMem(0), nullptr);
  EXPECT_EQ(zfAllocMem(0), nullptr);
  // Starts non-null, so the check after the call proves that the by-reference form writes nullptr
  // for size 0 and does not merely leave the variable alone.
  void* p = reinterpret_cast<void*>(1);
  zfGetMem(p, 0);
  EXPECT_EQ(p, nullptr);
  zfFreeMem(nullptr);
  zfReallocMem(p, 0);  // nil and 0: nothing
  EXPECT_EQ(p, nullptr);
}

TEST(MemoryManager, AllocMemIsZeroFilledAndReallocKeepsContent) {
  // Sizes on both sides of the item/large boundary and far beyond it.
  for (size_t size : {size_t(1), size_t(100), size_t(32735), size_t(32736), size_t(1) << 20}) {
    auto* p = static_cast<uint8_t*>(zfAllocMem(size));
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size;
    // The factor 7 is odd, so the byte pattern takes 256 different values before it repeats;
    // content that was moved by a few bytes during a reallocation would not compare equal.
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 7);
    zfReallocMem(p, size * 3);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], uint8_t(i * 7)) << size;
    // Shrinks to just over half: size 100 grew to 300 above and now becomes 51, and only those 51
    // bytes are still ours to compare. The + 1 keeps size 1 from becoming 0, which would free the
    // block.
    zfReallocMem(p, size / 2 + 1);
    for (size_t i = 0; i < size / 2 + 1; ++i) ASSERT_EQ(p[i], uint8_t(i * 7)) << size;
    zfReallocMem(p, 0);
    EXPECT_EQ(p, nullptr);
  }
  void* q = nullptr;
  zfReallocMem(q, 40);  // nil: allocates
  ASSERT_NE(q, nullptr);
  zfFreeMemAndNil(q);
  EXPECT_EQ(q, nullptr);
}

TEST(MemoryManager, HugeRequestRaisesOutOfMemoryAndLeavesPointer) {
  // The request stays 4096 below SIZE_MAX, so adding a header of up to that size cannot wrap it
  // round to a small number that would succeed.
  EXPECT_THROW(zfGetMem(SIZE_MAX - 4096), rtl::EOutOfMemory);
  void* p = zfGetMem(64);
  // A failed reallocation must leave both the variable and the old block as they were. The copy
  // detects a changed pointer, and the final zfFreeMem still needs the old block to be valid.
  void* keep = p;
  EXPECT_THROW(zfReallocMem(p, SIZE_MAX - 4096), rtl::EOutOfMemory);
  EXPECT_EQ(p, keep);
  zfFreeMem(p);
}

TEST(MemoryManager, InvalidPointerIsReportedAndTheVariableClearedAnyway) {
  if (!ZF_MM_ENGINE) GTEST_SKIP() << "the C library cannot tell a foreign pointer";
  alignas(16) static char notOurs[64];
  // Still 16-byte aligned, because the array is, so the pointer has to be recognised as foreign by
  // something other than poor alignment.
  void* p = notOurs + 16;
  EXPECT_THROW(zfFreeMemAndNil(p), rtl::EInvalidPointer);
  EXPECT_EQ(p, nullptr);
  // Nothing is allocated between the two frees. Another allocation could be given the same
  // address, and the second free would then release a live item instead of being reported.
  void* item = zfGetMem(24);
  zfFreeMem(item);
  EXPECT_THROW(zfFreeMem(item), rtl::EInvalidPointer) << "double free";
  TzfMemoryPool pool = zfGetPool(40);
  void* q = notOurs;
  EXPECT_THROW(pool.Dispose(q), rtl::EInvalidPointer);
  EXPECT_EQ(q, nullptr);
}

TEST(MemoryManager, PoolHandleGivesItemSizePlus500) {
  TzfMemoryPool pool = zfGetPool(16);
  EXPECT_EQ(pool.Handle(), 516u);
  void* item = pool.Alloc();
  std::memset(item, 0xAB, 516);  // the whole span is usable
  pool.Dispose(item);
  EXPECT_EQ(item, nullptr);
  pool.Dispose(item);  // nil is ignored
  pool.DisposeDirect(nullptr);
}

// Each size can be named by its enum value or by its entry in zfBlockPools. Block a is taken by
// size and returned through the pool entry, b the other way round, so both forms must reach the
// same pool. For an 8192-byte pool, the address modulo 8192 has to be 0.
TEST(MemoryManager, BlockPoolsAreAlignedToTheirSize) {
  for (int k = 0; k < kzfBlockSizeCount; ++k) {
    auto size = static_cast<TzfBlockSizeAll>(k);
    size_t bytes = zfBlockSizeBytes(size);
    void* a = zfBlockPoolAlloc(size);
    void* b = zfBlockPoolAlloc(zfBlockPools[size]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % bytes, 0u) << k;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % bytes, 0u) << k;
    EXPECT_NE(a, b);
    std::memset(a, 1, bytes);
    std::memset(b, 2, bytes);
    zfBlockPoolDispose(zfBlockPools[size], a);
    EXPECT_EQ(a, nullptr);
    zfBlockPoolDispose(size, b);
    EXPECT_EQ(b, nullptr);
  }
}

TEST(MemoryManager, BlockPoolRefusesMisalignedBlockAndStillClearsVariable) {
  void* block = zfBlockPoolAlloc(TzfBlockSizeAll::zfbs8k);
  // Half a block further on: the address is a multiple of 4096 but not of 8192, so it cannot be
  // the start of an 8k block. The real block stays allocated and is returned at the end through
  // its own variable.
  void* wrong = static_cast<uint8_t*>(block) + 4096;
  EXPECT_THROW(zfBlockPoolDispose(TzfBlockSizeAll::zfbs8k, wrong), rtl::EInvalidPointer);
  EXPECT_EQ(wrong, nullptr);
  zfBlockPoolDispose(TzfBlockSizeAll::zfbs8k, block);
}

TEST(MemoryManager, MapableBlocksAreAlwaysMapped) {
  TzfMapableBlockHandle h = zfMapableBlockAlloc(TzfBlockSizeAll::zfbs16k);
  EXPECT_EQ(h % 16384, 0u);
  void* view = zfMapableBlockMap(h);
  // The handle is numerically the address of the block, so mapping returns that address and
  // unmapping accepts only the same view; one byte further on is refused.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view), h);
  std::memset(view, 3, 16384);
  EXPECT_THROW(zfMapableBlockUnmap(h, static_cast<uint8_t*>(view) + 1), rtl::EInvalidPointer);
  zfMapableBlockUnmap(h, view);
  EXPECT_THROW(zfMapableBlockFree(h + 8), rtl::EInvalidPointer);  // not 4096-aligned
  zfMapableBlockFree(h);
  // No contiguous view of a list is provided.
  TzfMapableBlockHandles list{};
  EXPECT_THROW(zfMapableBlockMapList(list), rtl::EOutOfMemory);
  EXPECT_THROW(zfMapableBlockUnmapList(list, nullptr), rtl::EInvalidPointer);
}

// Replaces the mappable-block allocation entry so that the N-th call fails.
struct FailingMapableAlloc {
  static inline std::atomic<int> Calls{0};
  static inline int FailAt = 0;
  static inline std::vector<TzfMapableBlockHandle> Freed;
  // The genuine entries. They must be stored before the replacements are installed, because Alloc
  // and Free call through them.
  static inline void* (*Real)(uint8_t) = nullptr;
  static inline bool (*RealFree)(TzfMapableBlockHandle) = nullptr;
  // Calls is incremented before the comparison, so the first call has number 1. With FailAt = 10,
  // calls 1 to 9 are passed on and the tenth returns nullptr.
  static void* Alloc(uint8_t aSize) { return ++Calls == FailAt ? nullptr : Real(aSize); }
  // Records the handle and then really frees it, so the rollback under test leaks nothing.
  static bool Free(TzfMapableBlockHandle aHandle) {
    Freed.push_back(aHandle);
    return RealFree(aHandle);
  }
};

TEST(MemoryManager, MapableAllocListRollsBackOnlyWhatItTook) {
  // This is a reference to the live function table, so the assignments below redirect the
  // allocation entries for the whole program until they are put back.
  auto& mm = zfMemoryManagerFunctions();
  FailingMapableAlloc::Real = mm.MapableBlockAlloc;
  FailingMapableAlloc::RealFree = mm.MapableBlockFree;
  FailingMapableAlloc::Calls = 0;
  FailingMapableAlloc::FailAt = 10;
  FailingMapableAlloc::Freed.clear();
  mm.MapableBlockAlloc = FailingMapableAlloc::Alloc;
  mm.MapableBlockFree = FailingMapableAlloc::Free;
  TzfMapableBlockHandles handles;
  // A marker value that shows which elements the failed call wrote to. The tenth allocation fails,
  // so the elements from index 9 on must still hold it.
  for (auto& h : handles) h = 0xDEAD000;
  std::vector<TzfMapableBlockHandle> taken;
  EXPECT_THROW(zfMapableBlockAllocList(TzfBlockSizeAll::zfbs4k, handles), rtl::EOutOfMemory);
  // The genuine entries go back before the ASSERT below, which leaves the function on failure and
  // would otherwise leave the replacements installed for later tests.
  mm.MapableBlockAlloc = FailingMapableAlloc::Real;
  mm.MapableBlockFree = FailingMapableAlloc::RealFree;
  ASSERT_EQ(FailingMapableAlloc::Freed.size(), 9u);
  for (size_t i = 1; i < 9; ++i) EXPECT_GT(FailingMapableAlloc::Freed[i - 1], 0u);
  for (int i = 9; i < kzfMapableBlockListCount; ++i) EXPECT_EQ(handles[i], 0xDEAD000u) << i;

  // With the genuine entries in place the same array can be filled completely, so the earlier
  // failure has left nothing behind that blocks a new attempt.
  zfMapableBlockAllocList(TzfBlockSizeAll::zfbs4k, handles);
  for (auto h : handles) zfMapableBlockFree(h);
}

// ---- base objects ---------------------------------------------------------------------------

struct Probe : TzfInterfacedObject {
  // The counters are static and shared by the tests, so each test resets those it checks. They are
  // atomic because the destructor may run on a worker thread.
  static inline std::atomic<int> Destroyed{0};
  static inline std::atomic<int> KeepAliveReleased{0};
  explicit Probe(bool aKeepAlive = false) : TzfInterfacedObject(aKeepAlive) {
    // The constructor may take and drop references without destroying the object.
    RefPtr<Probe> self(this);
  }
  ~Probe() override { ++Destroyed; }
  // Only counts and does not call the base. A test below still expects KeepAlive() to be false
  // after Free, so clearing that flag must not depend on this method.
  void ReleaseKeepAlive() override { ++KeepAliveReleased; }
};

TEST(InterfacedObject, LastReleaseDestroysUnlessKeptAlive) {
  Probe::Destroyed = 0;
  {
    RefPtr<Probe> a = RefPtr<Probe>::Create();
    EXPECT_EQ(a->RefCount(), 1);
    RefPtr<Probe> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    // Moving b hands its reference over to c, so the count stays at 2. At the end of the scope c
    // and a release one each, and b has nothing left to release.
    RefPtr<TzfInterfacedObject> c = std::move(b);
    EXPECT_EQ(a->RefCount(), 2);
  }
  EXPECT_EQ(Probe::Destroyed, 1);

  Probe::KeepAliveReleased = 0;
  Probe* kept = zfCreateObject<Probe>(true);
  { RefPtr<Probe> r(kept); }  // count back to 0: kept alive
  EXPECT_EQ(Probe::Destroyed, 1);
  kept->Free();  // ends keep-alive and destroys
  EXPECT_EQ(Probe::KeepAliveReleased, 1);
  EXPECT_EQ(Probe::Destroyed, 2);
}

TEST(InterfacedObject, FreeWhileReferencedOnlyEndsKeepAlive) {
  Probe::Destroyed = 0;
  Probe* p = zfCreateObject<Probe>(true);
  RefPtr<Probe> other(p);
  // The reference held by other keeps the object alive here. Free only switches keep-alive off,
  // and the later reset brings the count to 0 and destroys the object.
  p->Free();
  EXPECT_EQ(Probe::Destroyed, 0);
  EXPECT_FALSE(p->KeepAlive());
  other.reset();
  EXPECT_EQ(Probe::Destroyed, 1);
}

TEST(InterfacedObject, DestroyingAReferencedObjectRaisesAndKeepsIt) {
  Probe::Destroyed = 0;
  Probe* p = zfCreateObject<Probe>();
  RefPtr<Probe> ref(p);
  Probe* var = p;
  // The variable is cleared although the call raises, so afterwards the object can be reached only
  // through ref, whose count of 1 is unchanged.
  EXPECT_THROW(zfFreeAndNil(var), rtl::EInvalidPointer);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(Probe::Destroyed, 0);  // still usable through ref
  EXPECT_EQ(ref->RefCount(), 1);
  ref.reset();
  EXPECT_EQ(Probe::Destroyed, 1);

  Probe* owned = zfCreateObject<Probe>();
  zfFreeAndNil(owned);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(Probe::Destroyed, 2);
}

TEST(InterfacedObject, ConcurrentReleasesDestroyOnce) {
  Probe::Destroyed = 0;
  for (int round = 0; round < 50; ++round) {
    Probe* p = zfCreateObject<Probe>();
    constexpr int kThreads = 4, kRefs = 200;
    // All 4 * 200 = 800 references are taken before a thread starts, so the count cannot reach 0
    // until the very last release. An earlier destruction would leave the remaining releases
    // working on a dead object.
    for (int i = 0; i < kThreads * kRefs; ++i) p->_AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([p] {
        for (int i = 0; i < kRefs; ++i) p->_Release();
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(Probe::Destroyed, 50);
}

TEST(InterfacedObject, FreeAndNilOfConcurrentOwnersFreesOnce) {
  Probe::Destroyed = 0;
  Probe* shared = zfCreateObject<Probe>();
  std::vector<std::thread> threads;
  // The threads share the variable itself, not copies of the pointer. Taking the pointer and
  // clearing the variable must therefore be one atomic step, so that one thread gets the object
  // and the other three find nullptr.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { zfFreeAndNil(shared); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Probe::Destroyed, 1);
}

// ---- memory-low signal ----------------------------------------------------------------------

TEST(MemoryLow, ParsesMeminfoAndCgroupStat) {
  const char meminfo[] =
      "MemTotal:       16384000 kB\nMemFree:          100000 kB\nMemAvailable:     400000 kB\nBuffers: 1 kB\n";
  uint64_t total = 0, avail = 0;
  // The length leaves out the terminating zero, as the parser is given a pointer and a size. The
  // figures in the text are in kB and come back in bytes.
  ASSERT_TRUE(mm::zfmmParseMeminfo(meminfo, sizeof meminfo - 1, total, avail));
  EXPECT_EQ(total, 16384000ull * 1024);
  EXPECT_EQ(avail, 400000ull * 1024);
  const char noAvail[] = "MemTotal: 10 kB\nMemFree: 5 kB\n";
  // Total and free memory are present, but without MemAvailable the parse fails; MemFree is not
  // used in its place.
  EXPECT_FALSE(mm::zfmmParseMeminfo(noAvail, sizeof noAvail - 1, total, avail));

  const char stat[] = "anon 100\nfile 5000\nactive_file 20\ninactive_file 4980\n";
  uint64_t v = 0;
  ASSERT_TRUE(mm::zfmmParseStatValue(stat, sizeof stat - 1, "inactive_file", v));
  EXPECT_EQ(v, 4980u);
  ASSERT_TRUE(mm::zfmmParseStatValue(stat, sizeof stat - 1, "file", v));  // not "file" inside another key
  EXPECT_EQ(v, 5000u);
  EXPECT_FALSE(mm::zfmmParseStatValue(stat, sizeof stat - 1, "shmem", v));
}

TEST(MemoryLow, Thresholds) {
  // The limit is 5% of the total, kept between 32 MB and 512 MB. For 16 GB, 5% is about 819 MB and
  // is cut to 512, so 400 MB is low and 600 MB is not. The last two fields are the cgroup limit
  // and usage: 1024 - 900 leaves 124 MB, above 5% of 1 GB. Usage beyond the limit must count as no
  // headroom, not wrap round to a huge unsigned number.
  constexpr uint64_t MB = 1024 * 1024, GB = 1024 * MB;
  struct Case {
    mm::TzfMemorySignal signal;
    bool low;
  } cases[] = {
      {{16 * GB, 8 * GB, 0, 0}, false},
      {{16 * GB, 400 * MB, 0, 0}, true},          // below 512 MB cap of 5%
      {{16 * GB, 600 * MB, 0, 0}, false},
      {{256 * MB, 20 * MB, 0, 0}, true},          // 5% would be 12.8 MB; floor 32 MB
      {{16 * GB, 8 * GB, 1 * GB, 1000 * MB}, true},   // cgroup headroom 24 MB < 51 MB
      {{16 * GB, 8 * GB, 1 * GB, 900 * MB}, false},
      {{16 * GB, 8 * GB, 1 * GB, 2 * GB}, true},      // usage above limit
      {{0, 0, 0, 0}, false},                      // nothing known
  };
  for (const auto& c : cases) EXPECT_EQ(mm::zfmmEvaluateMemoryLow(c.signal), c.low) << c.signal.MemAvailable;
}

TEST(MemoryLow, ReadsThisMachine) {
  mm::TzfMemorySignal s;
  ASSERT_TRUE(mm::zfmmReadMemorySignal(s));
  EXPECT_GT(s.MemTotal, 0u);
  EXPECT_LE(s.MemAvailable, s.MemTotal);
  // A test machine with room to spare is not short of memory.
  if (!mm::zfmmEvaluateMemoryLow(s)) {
    EXPECT_FALSE(zfIsMemoryLow());
  }
}

}  // namespace
}  // namespace zf
