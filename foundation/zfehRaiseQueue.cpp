#include "foundation/zfehRaiseQueue.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "foundation/zfehCommon.h"
#include "foundation/zfehEarlierHandler.h"
#include "foundation/zfmmMemoryLow.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlDateTime.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "platform/rtl/rtlText.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace zf {
namespace eh {
namespace {

// The object of a raise as the class it was thrown as, if it is one (the run time's own catch
// test, with the pointer adjusted to the base).
template <class T>
const T* As(void* aObject, const std::type_info* aType) {
  void* p = aObject;
  if (!typeid(T).__do_catch(aType, &p, 1)) return nullptr;
  return static_cast<const T*>(p);
}

// ---- the report thread ----
//
// A raise's report is made off the raising thread: the raise takes its stack and message (cheap),
// queues them and waits at most zfRaiseReportWaitMs for the report; naming the frames (the first
// naming reads the program's debug information) and writing to the log (which may wait for another
// process's lock) run on the report thread, started when a report is queued and ending once the
// queue is empty (a process is not left with a thread of the hook's between reports: a sanitizer
// refuses threads in a child forked from a process with threads, and tests count them); the end
// of the process (exit or quick_exit) writes what is queued first. A raise
// like one reported or queued (its shape: class, message without its digits, stack) is never
// queued: the thousandth raise of one kind costs its stack and one look in a set. Where no thread
// can be started the report is made on the raising thread, as a raise made while the process ends.
//
// Locks: gGate (a report's making and writing, a change of the process's hook), then gQueueLock
// (the queue, briefly); nothing waits for gGate holding gQueueLock. Across fork both are taken
// (the child's copy of what they guard is whole) and let go on both sides. gGate is waited for a
// short while only, and not at all where its holder waits for another process's lock on the log
// (see TGate), nor either where the forking thread itself holds it or is taking or letting go of it
// (a signal's handler that forks inside the hook); a child forked while a report is made, or the
// queue changed, makes no raise reports and counts them as unreported. The child has no report thread and none of the parent's queue. A child of a process with threads makes its reports on
// the raising thread; one of a process without starts its own report thread as any process.

struct TQueuedRaise {
  TzfRaiseInfo Info;
  void* Frames[zfCrashLogMaxFrames + 2];
  uint64_t Shape = 0;  // 0: a fatal raise, reported whatever came before
  uint64_t Serial = 0;
  TzfFrameModules Modules;  // taken when it is queued: its report is made later
};

// The queue's depth at most: a raise that finds it full is not reported.
constexpr size_t kMaxQueuedRaises = 256;

// Never destroyed: a raise made in a static object's destructor, after this unit's have gone,
// still finds them.
// The queue's lock. A thread knows whether it holds it: the end of the process on a thread that a
// signal interrupted while it held it (a SIGTERM handler that calls exit while the thread raises)
// must not wait for it.
using TQueueMutex = THeldMutex<struct TQueueLockTag>;
TQueueMutex gQueueLock;
std::condition_variable& gQueueChanged = *new std::condition_variable;
std::deque<TQueuedRaise>& gQueue = *new std::deque<TQueuedRaise>;
// The shapes of the raises queued or reported to the current hook.
std::unordered_set<uint64_t>& gKnownShapes = *new std::unordered_set<uint64_t>;
// What a child forked with a queue holds of its parent's: the parent writes what it queued, so the
// child drops it, at its first use of the queue (under gQueueLock) and not in the fork handler,
// which allocates and frees nothing (a fork made by a signal's handler runs it inside that
// handler, where only async-signal-safe calls are sound).
enum class TParentsQueue : uint8_t {
  None,         // the queue is this process's
  Whole,        // the parent's, whole (the fork took the queue's lock): its raises go, its shapes stay
  HalfChanged,  // its holder was not the fork: the queue and the shapes are made anew, the old ones left
};
std::atomic<TParentsQueue> gParentsQueue{TParentsQueue::None};
void DropParentsQueue() {
  switch (gParentsQueue.exchange(TParentsQueue::None, std::memory_order_relaxed)) {
    case TParentsQueue::None:
      return;
    case TParentsQueue::Whole:
      gQueue.clear();
      return;
    case TParentsQueue::HalfChanged:
      new (&gQueue) std::deque<TQueuedRaise>();
      new (&gKnownShapes) std::unordered_set<uint64_t>();
      return;
  }
}
// gQueueLock taken by a user of the queue or of the shapes: a child's first use drops its parent's.
std::unique_lock<TQueueMutex> LockQueue() {
  std::unique_lock lock(gQueueLock);
  DropParentsQueue();
  return lock;
}
// The report thread runs detached from its start and nothing joins it: its end is awaited by a
// count of the threads that left and its system id instead (AwaitReportThreadsEnd). So a thread
// the end of the process leaves (a signal's handler that calls exit on a thread in the middle of a
// raise, see EndReportThread) is never one neither joined nor detached, and neither the end nor a
// signal's handler frees a thread's stack (which takes a lock of the C library's that the
// interrupted thread may hold).
// The system id of the thread last started, 0 for none or once it is seen ended.
std::atomic<uint32_t> gLastReportThread{0};
std::atomic<bool> gReportThreadActive{false};  // it has not yet found the queue empty (it ends then)
// Set while this thread waits for its report on gQueueChanged: a signal's handler that ends the
// process from inside that wait must not touch the condition (nor wait for a thread notifying it).
thread_local bool tWaitingForReport = false;
// The end of the process could not wait for the report thread: it writes nothing more (what a
// report uses goes with the static objects), and the end waits only while it is inside a report.
std::atomic<bool> gReportsAbandoned{false}, gReportThreadWriting{false};
std::atomic<bool> gReportThreadEnds{false};  // the process ends: no thread is started any more
// The reports being made on raising threads (no report thread): the end waits for them as it
// waits for the report thread, since they read the static objects that go after it. A raise counts
// itself in before it looks at gReportThreadEnds, the end sets that before it looks at this: a raise
// the end does not wait for sees the end begun, and is not reported.
std::atomic<int64_t> gRaisingThreadReports{0};
// The raises not reported because the queue was full, since the last count the log was given.
uint64_t gDroppedRaises = 0;
// The process's end has written what was queued: a raise made after (an exit handler registered
// before the first hook, a static object's destructor) is not reported, as what the report uses
// (this unit's and other units' objects) may have gone.
std::atomic<bool> gRaiseReportsEnded{false};
// This process was forked from one with threads: it starts none (POSIX leaves such a child little,
// and a thread sanitizer ends it at its first thread); its reports are made on the raising thread.
bool gForkedFromThreads = false;
bool gForkingWithThreads = false;  // set before a fork, for the child
uint64_t gQueuedSerial = 0;
// Read by a signal's handler, which lets the raises queued before it be written first.
std::atomic<uint64_t> gQueuedRaises{0}, gWrittenRaises{0};
std::atomic<uint32_t> gReportThreadId{0};

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// A thread is not cancelled inside the hook's waits (a condition's, or the log's open, write and
// pauses on the raising thread), which catch everything: a cancellation pending then acts at the
// thread's next cancellation point after the hook, where it would without the hook.
class TNoCancellation {
 public:
  TNoCancellation() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &FBefore); }
  ~TNoCancellation() { ::pthread_setcancelstate(FBefore, nullptr); }
  TNoCancellation(const TNoCancellation&) = delete;
  TNoCancellation& operator=(const TNoCancellation&) = delete;

 private:
  int FBefore = PTHREAD_CANCEL_ENABLE;
};

// Makes and writes the report of aRaise to the process's hook (under gGate). A report the log
// could not take (for a cause other than another process's lock, which the raising thread's caller
// deals with) is counted as not made (zfAwaitRaiseReports answers false), and its shape is
// forgotten, so that it is made again after the pause.
void WriteQueuedRaise(TQueuedRaise& aRaise) {
  aRaise.Info.Frames = aRaise.Frames;
  aRaise.Info.Modules = &aRaise.Modules;
  bool forget = false;
  {
    std::unique_lock gate(gGate);
    if (TzfExceptionHook* hook = gHook.load(std::memory_order_acquire))
      forget = !hook->Report(aRaise.Info) && tReportLost;
  }
  if (forget) gUnreportedRaises.fetch_add(1);
  if (forget && aRaise.Shape != 0) {
    auto lock = LockQueue();
    gKnownShapes.erase(aRaise.Shape);
  }
}

// ---- a report made on a raise's own thread inside a signal's handler ----
//
// A raise thrown from a signal's handler (a run time that turns faults into C++ exceptions) runs
// on the thread's alternate signal stack, which has room for a handler, not for naming frames
// (reading debug information takes far more). Where its report is made on the raising thread (no
// report thread may run), it is made on a stack of its own, mapped for it: a thread's usual size,
// a guard page below, and below that an alternate signal stack for the while (the system takes a
// thread whose stack pointer lies off its alternate stack for one not on it, and would deliver a
// signal on top of the handler's frames there).
constexpr size_t kOwnStackSize = size_t{8} << 20;
constexpr size_t kOwnSignalStackSize = size_t{256} << 10;

struct TOwnStackReport {
  TQueuedRaise* Raise = nullptr;
  ucontext_t Back{};
  stack_t SignalStack{};  // the alternate stack for the while
  // For an address sanitizer: the stack left, and its record of frames moved off the stack.
  const void* BackBottom = nullptr;
  size_t BackSize = 0;
  void* FakeStack = nullptr;
};
thread_local TOwnStackReport* tOwnStackReport = nullptr;

bool OnSignalStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK);
}

void OwnStackMain() {
  TOwnStackReport& r = *tOwnStackReport;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &r.BackBottom, &r.BackSize);
#endif
  // Every signal is held across each change of stack (the context's mask), until the alternate
  // stack is one that lies off the frames in use.
  stack_t left{};
  const bool swapped = ::sigaltstack(&r.SignalStack, &left) == 0;
  ::pthread_sigmask(SIG_SETMASK, &r.Back.uc_sigmask, nullptr);
  try {
    WriteQueuedRaise(*r.Raise);
  } catch (...) {
    // A report that fails is dropped.
  }
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  if (swapped) ::sigaltstack(&left, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(nullptr, r.BackBottom, r.BackSize);
#endif
  // Returning goes back to Back (the context's link), with its mask.
}

// Makes the report of aRaise on a stack of its own where the calling thread runs on its alternate
// signal stack (made where it runs where no stack can be mapped).
void WriteOnOwnStack(TQueuedRaise& aRaise) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mapping = MAP_FAILED;
  const size_t length = page + kOwnSignalStackSize + page + kOwnStackSize;
  if (OnSignalStack())
    mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
  if (mapping == MAP_FAILED) {
    WriteQueuedRaise(aRaise);
    return;
  }
  char* const base = static_cast<char*>(mapping);
  ::mprotect(base, page, PROT_NONE);
  ::mprotect(base + page + kOwnSignalStackSize, page, PROT_NONE);
  char* const stack = base + page + kOwnSignalStackSize + page;
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(base + page, kOwnSignalStackSize);
  __asan_unpoison_memory_region(stack, kOwnStackSize);
#endif
  TOwnStackReport report;
  report.Raise = &aRaise;
  report.SignalStack.ss_sp = base + page;
  report.SignalStack.ss_size = kOwnSignalStackSize;
  ucontext_t own{};
  volatile bool switched = false;
  bool made = false;
  if (::getcontext(&own) == 0 && ::getcontext(&report.Back) == 0) {
    if (!switched) {
      switched = true;
      own.uc_stack.ss_sp = stack;
      own.uc_stack.ss_size = kOwnStackSize;
      own.uc_link = &report.Back;
      sigfillset(&own.uc_sigmask);
      ::makecontext(&own, &OwnStackMain, 0);
      tOwnStackReport = &report;
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_start_switch_fiber(&report.FakeStack, stack, kOwnStackSize);
#endif
      ::setcontext(&own);  // returns only where it failed
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_finish_switch_fiber(report.FakeStack, nullptr, nullptr);
#endif
    } else {
      // Back from the report's own stack.
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_finish_switch_fiber(report.FakeStack, nullptr, nullptr);
#endif
      made = true;
    }
  }
  tOwnStackReport = nullptr;
  ::munmap(mapping, length);
  if (!made) WriteQueuedRaise(aRaise);
}

// Makes the report of aRaise on the raising thread, holding none of its signals: a timer's tick, a
// child's end or a request to end come while it is made, as without the hook. What takes seconds
// is not done here: the frames are not named from the program's debug information (only those
// named before, in the parent, are), but given by module and offset (TzfRaiseInfo::RawFrames).
// Nor is the text built line by line: it is made in place in the hook's buffer (a child forked
// beside threads copies every page of its parent's that it writes, at a tenth of a millisecond and
// more each on a loaded machine).
// Another process's lock on the log is waited for zfRaiseReportWaitMs at most: a report that
// could not wait longer is deferred (appended with the next report, by zfAwaitRaiseReports or as
// the process ends); one the hook could not keep any more is counted as not made
// (zfAwaitRaiseReports answers false), and the same raise is reported when it comes again.
void WriteOnRaisingThread(TQueuedRaise& aRaise) {
  aRaise.Info.RawFrames = true;
  tLogBusy = false;
  try {
    WriteOnOwnStack(aRaise);
  } catch (...) {
    // A report that fails is dropped.
  }
  if (tLogBusy) {
    gUnreportedRaises.fetch_add(1);
    auto lock = LockQueue();
    gKnownShapes.erase(aRaise.Shape);
  }
}

void ReportThreadMain() {
  tInReport = true;  // whatever this thread raises is not reported
  gReportThreadId.store(CurrentThreadId());
  gLastReportThread.store(CurrentThreadId());
  // The process's signals go to its own threads, not this one; faults on it are reported.
  sigset_t all;
  sigfillset(&all);
  for (const int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&all, s);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  auto lock = LockQueue();
  for (;;) {
    if (const uint64_t dropped = std::exchange(gDroppedRaises, 0); dropped != 0) {
      gReportThreadWriting.store(true);
      lock.unlock();
      bool lost = false;
      try {
        std::unique_lock gate(gGate);
        TzfExceptionHook* hook = gHook.load(std::memory_order_acquire);
        if (hook && !gReportsAbandoned.load()) lost = !hook->NoteDroppedRaises(dropped) && tReportLost;
      } catch (...) {
        lost = true;
      }
      // A count the log could not take leaves the raises it counts not made.
      if (lost) gUnreportedRaises.fetch_add(dropped);
      gReportThreadWriting.store(false);
      lock.lock();
    }
    if (gQueue.empty()) break;  // all is written: a report queued later starts a thread anew
    TQueuedRaise raise = std::move(gQueue.front());
    gQueue.pop_front();
    gReportThreadWriting.store(true);
    lock.unlock();
    try {
      if (!gReportsAbandoned.load()) WriteQueuedRaise(raise);
    } catch (...) {
      // A report that fails is dropped.
    }
    gReportThreadWriting.store(false);
    lock.lock();
    gWrittenRaises.store(raise.Serial);
    gQueueChanged.notify_all();
  }
  gReportThreadActive = false;
  lock.unlock();
  gQueueChanged.notify_all();
  // Its id goes last, unless a report thread started since has put in its own.
  uint32_t self = CurrentThreadId();
  gReportThreadId.compare_exchange_strong(self, 0);
}

// The report threads started (under gQueueLock), and those that have left their function
// (ReportThreadEntry). One that found the queue empty may not have left it yet when the next raise
// starts a new one: the system may keep it from running for any while, and the raise does not
// wait for it (its bound). Counted rather than named, since the system may give an ended thread's
// id to a new one at once.
std::atomic<uint64_t> gReportThreadsStarted{0}, gReportThreadsLeft{0};
// Once the last has left its function, its id is looked for this long at most: the system may give
// an ended thread's id to a new thread of the program's at once, which is not waited for.
constexpr uint64_t kGoneWaitMs = 2;
// The report threads started up to a moment when none was active (read under gQueueLock): each has
// found the queue empty, and is on its way out or gone. Last: the last one's id (0 for none).
struct TPastThreads {
  uint32_t Last = 0;
  uint64_t Started = 0;
};
TPastThreads PastThreads() { return {gLastReportThread.load(), gReportThreadsStarted.load()}; }
// Waits, aLimitMs at most, until the threads of aPast have left their function, then, kGoneWaitMs at
// most, until the system knows the last one no more. Not under gQueueLock: a raise meanwhile takes
// it (and may start a thread, not waited for).
void AwaitReportThreadsEnd(const TPastThreads& aPast, uint64_t aLimitMs) {
  const uint64_t start = MonotonicMs();
  const timespec pause{0, 100 * 1000};
  while (gReportThreadsLeft.load() < aPast.Started && MonotonicMs() - start < aLimitMs) ::nanosleep(&pause, nullptr);
  const uint64_t left = MonotonicMs();
  while (aPast.Last != 0 && ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(aPast.Last), 0) == 0 &&
         MonotonicMs() - start < aLimitMs && MonotonicMs() - left < kGoneWaitMs)
    ::nanosleep(&pause, nullptr);
}
// Where a caller waits for the reports (zfAwaitRaiseReports), the threads past their last report
// are waited for kReapWaitMs at most, then let go on by themselves; the start of a new thread waits
// for none.
constexpr uint64_t kReapWaitMs = 5000;
void ReapReportThreads(const TPastThreads& aPast) {
  if (aPast.Last == 0 && gReportThreadsLeft.load() >= aPast.Started) return;
  AwaitReportThreadsEnd(aPast, kReapWaitMs);
  uint32_t last = aPast.Last;
  if (last != 0) gLastReportThread.compare_exchange_strong(last, 0);  // unless a thread started since
}

// How often EndReportThread is registered with exit (and with quick_exit), and how often it has
// run: once, with the first hook.
std::atomic<int> gEndRegistrations{0}, gEndCalls{0};

// The end of the process: what is queued is written, and the thread ends; the reports being made
// on raising threads are waited for as long; no raise is reported after it (the exit handlers
// registered after the first hook run before it, and their raises are reported).
// No lock a raise holds is waited for here, nor the condition a raise waits on: where this thread
// is in the middle of a raise's report (the end comes from a signal's handler on a raising thread),
// the thread is left to the end of the process, not awaited; so it is where another thread keeps
// the lock past kEndLockWaitMs or the thread has not written the queue within kEndWriteWaitMs (it
// may wait for the log's lock, or for a raising thread that the end interrupted); a thread past
// its last report is awaited for kEndAwaitMs at most.
// A thread left writes nothing more, but the report it is making uses static objects that the end
// destroys after this: its report is let finish first, until aUntil (a MonotonicMs) at the latest
// (it may wait for a lock the interrupted thread holds, or for another process's lock on the log).
// Past aUntil it is left as it is: nothing orders what it read or reads before the destruction of
// the static objects, so the static objects a report reads are never destroyed (the format
// settings, the symbolizer); a hook freed by the end waits for the gate the report holds.
constexpr uint64_t kEndLockWaitMs = 200;
constexpr uint64_t kEndWriteWaitMs = 5000;
constexpr uint64_t kEndLeaveWaitMs = 1000;
void LeaveReportThread(uint64_t aUntil) {
  if (gReportsAbandoned.exchange(true)) return;  // left by an earlier call: not waited for again
  while (gReportThreadWriting.load() && MonotonicMs() < aUntil) {
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}
// The report thread, past its last report, is waited for a while at most: its own end (its
// allocator cache given back, its stack) may wait for a lock that the thread the end interrupted
// holds (a signal's handler that calls exit), and then it is left to the end of the process.
constexpr uint64_t kEndAwaitMs = 500;
// The reports deferred behind another process's lock on the log (made on raising threads) are
// appended as the process ends: the gate is waited for kEndLockWaitMs at most, the lock
// kEndWriteWaitMs. Not where this thread is inside a raise's report or holds a lock of the hook's
// (the end comes from a signal's handler), nor in a child forked in the middle of a report.
bool gForkedMidReport = false;
void WriteDeferredAtEnd() {
  if (gDeferredReports.load() == 0 || gForkedMidReport) return;
  if (TGate::HeldHere() || TQueueMutex::HeldHere() || tWaitingForReport || tInReport) return;
  const uint64_t start = MonotonicMs();
  std::unique_lock<TGate> gate(gGate, std::defer_lock);
  while (!gate.try_lock()) {
    if (MonotonicMs() - start >= kEndLockWaitMs) return;
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  if (TzfExceptionHook* hook = gHook.load(std::memory_order_acquire)) {
    try {
      hook->WriteDeferred(kEndWriteWaitMs);
    } catch (...) {
      // Not written: the process ends all the same.
    }
  }
}

void EndReportThread() {
  gReportThreadEnds.store(true);
  const bool last = gEndCalls.fetch_add(1) + 1 >= gEndRegistrations.load();
  // A raise this thread was making when the end came (a signal's handler that calls exit) may
  // hold any lock the report thread needs (the allocator's, say): that thread is not waited for.
  const uint64_t start = MonotonicMs();
  if (gReportsAbandoned.load()) {
    // An earlier call left the thread: the end waits for it no more.
  } else if (!TQueueMutex::HeldHere() && !tWaitingForReport && !tInReport) {
    while ((gReportThreadActive.load() || gRaisingThreadReports.load() > 0) &&
           MonotonicMs() - start < kEndWriteWaitMs) {
      const timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    std::unique_lock<std::mutex> lock(gQueueLock.Native(), std::defer_lock);
    while (!lock.try_lock() && MonotonicMs() - start < kEndWriteWaitMs + kEndLockWaitMs) {
      const timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    const uint32_t thread = gLastReportThread.load();
    if (!lock.owns_lock() || gReportThreadActive.load()) {
      LeaveReportThread(start + kEndWriteWaitMs + kEndLeaveWaitMs);  // it keeps the lock, or has not written the queue
    } else if (thread != CurrentThreadId()) {  // never that: it does not end the process
      const TPastThreads past = PastThreads();
      gLastReportThread.store(0);
      lock.unlock();
      AwaitReportThreadsEnd(past, kEndAwaitMs);
    }
  } else {
    LeaveReportThread(start + kEndWriteWaitMs);
  }
  WriteDeferredAtEnd();
  if (last) gRaiseReportsEnded.store(true);
}

// Registers EndReportThread with exit and quick_exit.
bool RegisterEndReportThread() {
  const bool registered = std::atexit(&EndReportThread) == 0;
  const bool quickRegistered = std::at_quick_exit(&EndReportThread) == 0;
  if (registered || quickRegistered) gEndRegistrations.fetch_add(1);
  return registered && quickRegistered;
}

void* ReportThreadEntry(void*) {
  ReportThreadMain();
  gReportThreadsLeft.fetch_add(1);
  return nullptr;
}

// The report thread runs, started here where it does not (under gQueueLock); false where none can.
bool ReportThreadRuns() {
  if (gReportThreadActive) return true;
  if (gReportThreadEnds || gForkedFromThreads) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread{};
  const bool started = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                       ::pthread_create(&thread, &attributes, &ReportThreadEntry, nullptr) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) return false;
  gReportThreadsStarted.fetch_add(1);
  gReportThreadActive = true;
  return true;
}

// Whether this process has threads besides the calling one; yes where the system does not show it
// (no /proc): a child then makes its reports on the raising thread, which is always sound. Read
// with async-signal-safe calls alone (a handler may fork).
bool OtherThreadsRun() {
  char text[4096];
  if (mm::zfmmReadSmallFile("/proc/self/status", text, sizeof text) <= 0) return true;
  const char* threads = std::strstr(text, "\nThreads:");
  return !threads || std::strtoul(threads + 9, nullptr, 10) != 1;
}

// A fork waits this long at most for a report being made (a report that waits for another
// process's lock on the log lets a fork go on at once, see TGate).
constexpr uint64_t kForkGateWaitMs = 200;
thread_local TGate::TFork tForkGate = TGate::TFork::MidReport;  // how this thread's fork took gGate (read on both sides)
// gForkedMidReport (above): this process was forked while its parent made a report: what the
// gate guards may be half made here, so it makes no raise reports (its fatal-signal reports do not
// need the gate) and appends none of the parent's deferred ones; the raises it leaves unreported
// are counted (zfAwaitRaiseReports answers false for them).

// Whether this thread's fork took gQueueLock (read on both sides). A fork made by a signal's handler
// on a thread that holds it (a raise interrupted while it queues its report) would wait for itself:
// it is waited for as gGate is, a short while at most, and a child forked without it takes what it
// guards for half changed (made anew) and makes no raise reports.
thread_local bool tForkQueueTaken = false;
bool TakeQueueForFork(uint64_t aWaitMs) {
  if (TQueueMutex::MayBeHeldHere() || tWaitingForReport) return false;
  const uint64_t start = MonotonicMs();
  while (!gQueueLock.try_lock()) {
    if (MonotonicMs() - start >= aWaitMs) return false;
    PauseMs(1);  // the fork may come from a signal's handler
  }
  return true;
}

void BeforeFork() {
  tForkGate = gGate.TakeForFork(kForkGateWaitMs);
  tForkQueueTaken = TakeQueueForFork(kForkGateWaitMs);
  gForkingWithThreads = OtherThreadsRun();
  NoteLogAppendsBeforeFork();
}
void AfterForkInParent() {
  if (tForkQueueTaken) gQueueLock.unlock();
  gGate.AfterForkInParent(tForkGate);
}
void AfterForkInChild() {
  // Nothing here allocates or frees (see TParentsQueue): a fork made by a signal's handler runs
  // this inside that handler.
  ForgetLogCopiesInChild();  // a parent's append under way keeps no lock on the log here
  if (tForkQueueTaken) {
    gParentsQueue.store(TParentsQueue::Whole, std::memory_order_relaxed);
    gQueueLock.unlock();
  } else {
    // Its holder is not in this process, and may have left the queue and the set of shapes half
    // changed: both are made anew at the first use, the old ones left as they are.
    gParentsQueue.store(TParentsQueue::HalfChanged, std::memory_order_relaxed);
    gQueueLock.MakeAnewInChild();
    gForkedMidReport = true;
  }
  gGate.AfterForkInChild(tForkGate);
  if (tForkGate == TGate::TFork::MidReport) {
    gForkedMidReport = true;
  } else if (TzfExceptionHook* hook = gHook.load(std::memory_order_relaxed)) {
    (void)hook->DropDeferred();  // the parent's, appended by the parent
  }
  // The parent's report thread is not in the child, nor waits anyone on the queue here; the
  // parent writes what it queued.
  new (&gQueueChanged) std::condition_variable();
  gLastReportThread.store(0);  // the parent's thread
  gReportThreadsLeft.store(gReportThreadsStarted.load());  // the parent's threads, none here
  gReportThreadActive = false;
  gReportThreadEnds.store(false);
  gRaisingThreadReports.store(0);  // the other threads' are not in the child
  gReportsAbandoned.store(false);
  gReportThreadWriting.store(false);
  gDroppedRaises = 0;
  gUnreportedRaises.store(0);
  gForkedFromThreads = gForkedFromThreads || gForkingWithThreads;
  gWrittenRaises.store(gQueuedSerial);
  gReportThreadId.store(0);
}

}  // namespace

// The queue's lock is taken too, under which a raise reads the hook.
// The reports the hook that gives way still defers are counted as not made.
void SetHook(TzfExceptionHook* aHook) {
  auto lock = LockQueue();
  if (TzfExceptionHook* before = gHook.load(std::memory_order_relaxed); before && before != aHook)
    gUnreportedRaises.fetch_add(before->DropDeferred());
  gHook.store(aHook, std::memory_order_seq_cst);
  gKnownShapes.clear();
}

namespace {

// Waits until the raise numbered aSerial is written, at most aLimitMs.
bool AwaitRaise(uint64_t aSerial, uint64_t aLimitMs) {
  if (aSerial == 0 || gWrittenRaises.load() >= aSerial) return true;
  if (gReportThreadId.load() == CurrentThreadId()) return false;
  // Set while the lock is taken, held or let go too (a fork in a handler then does not wait for it).
  tWaitingForReport = true;
  bool written = false;
  {
    std::unique_lock<std::mutex> lock(gQueueLock.Native());
    written = gQueueChanged.wait_for(lock, std::chrono::milliseconds(aLimitMs), [aSerial] {
      return gWrittenRaises.load() >= aSerial || !gReportThreadActive;
    }) && gWrittenRaises.load() >= aSerial;
  }
  tWaitingForReport = false;
  return written;
}


}  // namespace

void HookRaiseQueueIntoProcess() {
  static const bool forkHooked = ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;
  (void)forkHooked;
  // Registered with the first hook: the end of the process writes what is queued before the
  // objects made before it (and the exit handlers registered before it) go, and reports no raise
  // after that. The static objects a report uses (the format settings and what their texts need)
  // are made first, outside any report; the format settings are never destroyed (a report thread
  // the end left behind may read them while the static objects go, see LeaveReportThread).
  // Registered here only, never at a later report: a raise interrupted inside that registration
  // by a signal's handler that calls exit would leave the exit handlers' lock held for the exit.
  static const bool endHooked = [] {
    // The C library loads its unwinder at its first backtrace (the loader's lock, and several KiB
    // of stack): here, not in a raise made by a signal's handler on a small alternate stack.
    void* frame = nullptr;
    (void)::backtrace(&frame, 1);
    (void)rtl::DateTimeToStr(rtl::Now());
    (void)rtl::FloatToStr(1.5L);
    (void)rtl::IntToStr(1);
    return RegisterEndReportThread();
  }();
  (void)endHooked;
}

// The raises queued before a signal's report are written before it (std::terminate's raise before
// the abort's report), for a second at most: the report thread may wait for a lock the signal's
// thread holds.
namespace {
constexpr uint64_t kQueuedRaisesWaitMs = 1000;
}  // namespace
void AwaitQueuedRaises(uint32_t aSelf) {
  if ((gReportThreadId.load() & kThreadBits) == aSelf) return;
  const uint64_t queued = gQueuedRaises.load(), start = MonotonicMs();
  while (gWrittenRaises.load() < queued && MonotonicMs() - start < kQueuedRaisesWaitMs) PauseMs(1);
}

}  // namespace eh

using namespace eh;

uint32_t zfRaiseReportThread() { return gReportThreadId.load(); }

bool zfAwaitRaiseReports(uint64_t aLimitMs) {
  const TNoCancellation noCancellation;
  const uint64_t start = MonotonicMs();
  uint64_t serial = 0;
  {
    auto lock = LockQueue();
    serial = gQueuedSerial;
  }
  // A child forked in the middle of a report leaves its raises unreported: they are not written.
  bool written = AwaitRaise(serial, aLimitMs) && gUnreportedRaises.load() == 0;
  // The reports deferred behind another process's lock are appended, waiting for it for what is
  // left of aLimitMs (not where this thread holds the gate: a signal's handler inside a report).
  if (gDeferredReports.load() != 0 && !gForkedMidReport && !TGate::HeldHere()) {
    const uint64_t waited = MonotonicMs() - start;
    std::unique_lock gate(gGate);
    if (TzfExceptionHook* hook = gHook.load(std::memory_order_acquire);
        hook && !hook->WriteDeferred(aLimitMs > waited ? aLimitMs - waited : 0))
      written = false;
  }
  if (gReportThreadId.load() != CurrentThreadId()) {
    // A thread that found the queue empty has ended: none is left behind. Waited for outside the
    // queue's lock, which a raise meanwhile takes.
    std::optional<TPastThreads> past;
    {
      auto lock = LockQueue();
      if (!gReportThreadActive) past = PastThreads();
    }
    if (past) ReapReportThreads(*past);
  }
  return written;
}

namespace {

// Frames of a report made on a mapped stack between its walk and the raise entry (see zfReportRaise):
// room for them beside the frames a report keeps.
constexpr int kSwitchFrames = 8;

void ReportRaiseHere(void* aObject, const std::type_info* aType, void* aRaiser) noexcept {
  // Nor once the end of the process left the report thread behind (it may keep the gate), nor where
  // this thread is inside the hook's locks (a signal's handler that raises there would wait for
  // itself).
  if (tInReport || gRaiseReportsEnded.load() || gReportsAbandoned.load() || !gHook.load(std::memory_order_acquire))
    return;
  if (TQueueMutex::MayBeHeldHere() || TGate::MayBeHeldHere() || tWaitingForReport) return;
  TInReport guard;
  const TNoCancellation noCancellation;
  try {
    const rtl::Exception* engineObject = As<rtl::Exception>(aObject, aType);
    std::string className = engineObject ? engineObject->ClassName() : rtl::u8(Demangled(aType->name()));
    bool lostWhilePaused = false;
    {
      // A log that failed, a spent budget or a quiet hook costs a raise no more than this look. The
      // hook is read under the queue's lock, under which it is changed: it cannot go meanwhile.
      auto lock = LockQueue();
      const TzfExceptionHook* hook = gHook.load(std::memory_order_acquire);
      if (!hook) return;
      if (!hook->Takes(className)) {
        lostWhilePaused = hook->LosesWhilePaused(className);
        if (!lostWhilePaused) return;
      }
    }
    TQueuedRaise raise;
    TzfRaiseInfo& info = raise.Info;
    info.HasObject = true;
    info.ClassName = std::move(className);
    if (engineObject) {
      info.HasMessage = true;
      info.Message = engineObject->Message();
    } else {
      if (const std::exception* s = As<std::exception>(aObject, aType)) {
        info.HasMessage = true;
        info.Message = rtl::u16(s->what());
      }
    }
    if (LeftOut(info)) return;
    if (lostWhilePaused) {
      // The log paused after a failed write: a raise it would take otherwise is not made.
      gUnreportedRaises.fetch_add(1);
      return;
    }
    void* frames[zfCrashLogMaxFrames + 2 + kSwitchFrames];
    const int n = ::backtrace(frames, zfCrashLogMaxFrames + 2 + kSwitchFrames);
    // The stack from the raising function on: this function and the raise entry are left out.
    int first = 0;
    while (first < n && frames[first] != aRaiser) ++first;
    if (first == n) first = std::min(n, 2);
    const int count = std::min(n - first, zfCrashLogMaxFrames);
    std::copy(frames + first, frames + first + count, raise.Frames);
    info.Frames = raise.Frames;
    info.FrameCount = count;
    if (gForkedMidReport) {
      gUnreportedRaises.fetch_add(1);
      return;
    }
    info.ThreadId = CurrentThreadId();  // the system's, whatever made the thread
    info.Tick = static_cast<int64_t>(os::GetTickCount());
    info.When = static_cast<int64_t>(::time(nullptr));  // made local by the report: the time zone's lock is
                                                        // not fork-safe
    if (!IsFatalClass(info.ClassName)) raise.Shape = RaiseShape(info);
    uint64_t serial = 0;
    {
      auto lock = LockQueue();
      // Reported already, or on its way.
      if (raise.Shape != 0 && !gKnownShapes.insert(raise.Shape).second) return;
      if (ReportThreadRuns()) {
        if (gQueue.size() >= kMaxQueuedRaises) {
          gKnownShapes.erase(raise.Shape);
          ++gDroppedRaises;  // counted in the log by the report thread
          return;
        }
        // The modules of its frames as they stand now (a walk of the C library's list, no debug
        // information): one may go before the report is made.
        TakeFrameModules(raise.Frames, info.FrameCount, raise.Modules);
        serial = ++gQueuedSerial;
        raise.Serial = serial;
        gQueuedRaises.store(serial);
        gQueue.push_back(std::move(raise));
        gQueueChanged.notify_all();
      }
    }
    if (serial == 0) {
      // No report thread: made here, unless the end of the process has begun.
      struct TCounted {
        TCounted() { gRaisingThreadReports.fetch_add(1); }
        ~TCounted() { gRaisingThreadReports.fetch_sub(1); }
      } counted;
      if (!gReportThreadEnds.load()) WriteOnRaisingThread(raise);
      return;
    }
    AwaitRaise(serial, zfRaiseReportWaitMs);
  } catch (...) {
    // A report that fails is dropped: the raise it was about goes on as it was.
  }
}

}  // namespace

// Never raises; a raise inside it is not reported.
// A raise on the thread's alternate signal stack (a signal's handler raised it) is reported off
// that stack, on one mapped for the while: the program may have given its handler little room
// there, and measured it without the hook (the walk of the stack, the queue's look at the modules
// and this function's own frames take several KiB under a sanitizer). The walk then runs through
// the change of stack to the raising function, as on the stack it was raised on.
void zfReportRaise(void* aObject, const std::type_info* aType, void* aRaiser) noexcept {
  if (OnSignalStack()) {
    struct TRaise {
      void* Object;
      const std::type_info* Type;
      void* Raiser;
    } raise{aObject, aType, aRaiser};
    const auto report = [](void* aRaise) {
      const auto* r = static_cast<const TRaise*>(aRaise);
      ReportRaiseHere(r->Object, r->Type, r->Raiser);
    };
    if (RunOnMappedStack(report, &raise, kOwnStackSize, true)) return;
  }
  ReportRaiseHere(aObject, aType, aRaiser);
}

}  // namespace zf
