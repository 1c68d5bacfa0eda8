#include "foundation/zfehSignalReport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/zfExceptionHook.h"
#include "foundation/zfehCommon.h"
#include "foundation/zfehEarlierHandler.h"
#include "foundation/zfehRaiseQueue.h"
#include "platform/os/osSystem.h"

namespace zf {
namespace eh {

TFrameModule gFrameModules[zfCrashLogMaxFrames];

namespace {

bool gSignalsInstalled = false;

// Who handles a fatal signal now, one word changed by compare-exchange: 0 nobody; a thread id: that
// thread reports its signal (with kInEarlierHandler: it is in the handler before the hook); with
// kExiting: the process ends normally (exit, quick_exit, the unit's stop) and no report begins but
// one of the thread that ends it.
constexpr uint32_t kExiting = 0x80000000u, kInEarlierHandler = 0x40000000u;
std::atomic<uint32_t> gSignalReporter{0};
// The signal of the report that runs: a process whose report hangs still ends by it.
std::atomic<int> gReportedSignal{0};
// The thread on which a handler before the hook ends the process (exit, _exit), 0 for none: no
// other thread's end goes on meanwhile (exit is not for two threads at once).
std::atomic<uint32_t> gEnder{0};
// The thread whose end is at once (_exit, or an exit beside another end: no exit handler runs, so
// it waits for no other thread), 0 for none: where it is gEnder, an exec on another thread waits
// for that end, as it waits for a report that ends the process, instead of replacing the program
// under a report kept for a fault that did not end it.
std::atomic<uint32_t> gEnderNow{0};
// The execs under way (ProgramIsReplaced let them go on): a fault that comes on a thread other
// than one of theirs meanwhile takes the action it would take without the hook at once, since an
// exec ends every other thread as soon as the system has the new program ready, and a report begun
// now would only hold the fault back past that. Several threads may exec at once (one fails while
// another goes on): each exec marks a slot of its own with its thread and clears only one of its
// own thread's when it returns, so no exec clears another's mark and none is left behind. An exec
// that finds every slot taken counts itself in gExecsUnnamed instead, which stands for an exec
// under way on another thread to every thread (a fault on the execing thread itself then goes
// unreported too). Set and cleared by compare-exchange: no allocation, no lock, safe in a signal
// handler (an exec may come from one, also beside its own thread's exec that it interrupted).
constexpr int kExecMarks = 64;
std::atomic<uint32_t> gExecMarks[kExecMarks];
std::atomic<int> gExecsUnnamed{0};

// Marks an exec of thread aSelf under way.
void MarkExecUnderWay(uint32_t aSelf) {
  for (std::atomic<uint32_t>& mark : gExecMarks) {
    uint32_t none = 0;
    if (mark.compare_exchange_strong(none, aSelf, std::memory_order_seq_cst)) return;
  }
  gExecsUnnamed.fetch_add(1, std::memory_order_seq_cst);
}

// Clears one mark of thread aSelf (the exec it let go on returned, or waits before it goes on).
// A handler that interrupts the search marks and clears one of its own: a mark of this thread is
// still found at or after the slot the search has come to.
void ClearExecMark(uint32_t aSelf) {
  for (std::atomic<uint32_t>& mark : gExecMarks) {
    uint32_t mine = aSelf;
    if (mark.compare_exchange_strong(mine, 0, std::memory_order_seq_cst)) return;
  }
  for (int n = gExecsUnnamed.load(std::memory_order_seq_cst); n > 0;)
    if (gExecsUnnamed.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return;
}

// Whether an exec of a thread other than aSelf is under way.
bool AnotherThreadExecs(uint32_t aSelf) {
  if (gExecsUnnamed.load(std::memory_order_seq_cst) > 0) return true;
  for (const std::atomic<uint32_t>& mark : gExecMarks)
    if (const uint32_t execer = mark.load(std::memory_order_seq_cst); execer != 0 && execer != aSelf) return true;
  return false;
}

void ForgetExecMarks() {
  for (std::atomic<uint32_t>& mark : gExecMarks) mark.store(0);
  gExecsUnnamed.store(0);
}
// The thread whose normal end (exit, quick_exit, the unit's stop) runs the exit handlers and waits
// in them for a report; 0 for none.
std::atomic<uint32_t> gExitWaiter{0};
// A signal sent to the reporting thread while the handler before the hook holds it (raise inside
// that handler), sent again to come once that handler returns.
std::atomic<int> gResentWhileHeld{0};
// The handlers that have begun and neither taken the report nor handed their signal on to a handler
// that may return: each ends the process by its signal, or reports. The end of the process waits
// for them.
std::atomic<int> gSignalsComing{0};
// A thread whose signal comes while another thread reports waits so long for that report
// (milliseconds) before it goes on to end the process itself, and so long for the handler before
// the hook that the reporter called. The end of the process waits longer for a report, which
// waits up to a second for the log's lock on each of its tries.
constexpr uint64_t kSignalReportWaitMs = 2000;

// The faults of other threads while the report is written, named in one line each after it.
// (A slot may be written by a thread whose fault was noted before the count was reset and by one
// noted after: its fields are atomic, and such a line names one of the two.)
struct TOtherFault {
  std::atomic<bool> Ready{false};
  std::atomic<uint32_t> Thread{0};
  std::atomic<uint32_t> Code{0};
  std::atomic<bool> AddressUnknown{false};
  std::atomic<uintptr_t> Address{0};
};
constexpr int kOtherFaults = 8;
TOtherFault gOtherFaults[kOtherFaults];
std::atomic<int> gOtherFaultCount{0};


void NoteOtherFault(uint32_t aThread, int aSignal, const siginfo_t* aInfo) {
  const int slot = gOtherFaultCount.fetch_add(1);
  if (slot >= kOtherFaults) return;
  TOtherFault& f = gOtherFaults[slot];
  f.Thread.store(aThread, std::memory_order_relaxed);
  const bool sent = SentSignal(aSignal, aInfo);
  f.Code.store(sent ? 0 : SignalCode(aSignal, aInfo ? aInfo->si_code : 0), std::memory_order_relaxed);
  f.AddressUnknown.store(FaultAddressUnknown(aSignal, aInfo), std::memory_order_relaxed);
  f.Address.store(aInfo && !sent ? reinterpret_cast<uintptr_t>(aInfo->si_addr) : 0, std::memory_order_relaxed);
  f.Ready.store(true, std::memory_order_release);
}

void ForgetOtherFaults() {
  for (TOtherFault& f : gOtherFaults) f.Ready.store(false, std::memory_order_relaxed);
  gOtherFaultCount.store(0);
}

// What the reporter word held before the report that runs took it (given back when it lets go).
std::atomic<uint32_t> gReporterPrior{0};
// A reporter whose handler before the hook returned while the action before the hook now ends the
// process by its fault (the handler gave the default back): where that handler did not deal with
// the fault, it comes again at once. 0 for none.
std::atomic<uint32_t> gComingAgain{0};
// The end of the process gives such a fault this long to come again before it closes the door.
constexpr uint64_t kComingAgainMs = 1000;
// Thread aThread's fault came again, or it went on. (A function of its own: a local whose address
// is taken in the signal handler's frame would give that frame a cleanup, which an address
// sanitizer runs on the alternate stack where an unwind out of the handler before the hook passes.)
__attribute__((noinline)) void NoLongerComingAgain(uint32_t aThread) {
  gComingAgain.compare_exchange_strong(aThread, 0, std::memory_order_acq_rel);
}

// The reporter word this thread last waited for until its wait ran out (a reporter in a slow
// handler before the hook).
thread_local uint32_t tOutwaited = 0;

// The thread that ends the process normally (exit, quick_exit, _exit), 0 for none. The door it
// closes (kExiting) lets a fault of another thread in all the same: without the hook that fault
// would end the process at once, so its report is made and the ender held meanwhile (a signal
// sent to it, HoldTheEnder): the process ends by the fault, with its report, wherever in its end
// the fault comes.
std::atomic<uint32_t> gProcessEnder{0};
// The hook in force when exit or quick_exit began, and its copy once it is gone (made as it goes,
// never destroyed): a fault after the hook's objects went is reported with the copy.
std::atomic<TzfExceptionHook*> gEndHook{nullptr}, gEndCopy{nullptr};
// The ender asked to wait by a reporter (0: none), and whether it waits.
std::atomic<uint32_t> gHeldEnder{0};
std::atomic<bool> gEnderWaits{false};
// A reporter waits so long for the ender to stop where it stands (one that holds every fault
// signal never does).
constexpr uint64_t kEnderHoldMs = 100;

// The hook a signal report goes to: the process's, or the end's copy once the hook in force when
// the process began to end went. Read after the reporter word is taken: a hook that goes waits for
// the report that holds it, so one read here lives as long as the report.
TzfExceptionHook* ReportingHook() {
  TzfExceptionHook* const hook = gHook.load(std::memory_order_seq_cst);
  TzfExceptionHook* const copy = gEndCopy.load(std::memory_order_seq_cst);
  return copy ? copy : hook;
}

// A thread is not cancelled while it handles a signal or waits for another thread's report: those
// waits and the log's open and write are cancellation points, and a cancellation there would
// unwind the thread out of the handler, its fault forgotten (the process going on) or ended by a
// terminate. A cancellation that comes meanwhile acts at the thread's next cancellation point
// after it, as without the hook; the handler before the hook runs with the thread's own state.
// (No destructor: the handler has no cleanup for an unwind out of the handler before the hook to
// run, and that handler runs with the state lifted.)
class TNoCancellation {
 public:
  TNoCancellation() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &FBefore); }
  TNoCancellation(const TNoCancellation&) = delete;
  TNoCancellation& operator=(const TNoCancellation&) = delete;
  // Around the handler before the hook, and once the handling is over.
  void Lift() { ::pthread_setcancelstate(FBefore, nullptr); }
  void Again() {
    int lifted = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &lifted);
  }

 private:
  int FBefore = PTHREAD_CANCEL_ENABLE;
};

// Whether thread aThread of this process has ended.
bool ThreadEnded(uint32_t aThread) {
  return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(aThread), 0) != 0 && errno == ESRCH;
}

// A reporter that left the handler before the hook without returning from it, its thread going on
// (a jump, a C++ exception thrown from it) or ended (pthread_exit), is let go: the process goes
// on, and the report it kept open is forgotten. Defined with the handling below.
void LetGoOfReporter(uint32_t aReporter);
// The report aReporter's thread kept open is forgotten, the reporter word left as it is. Defined
// with the handling below.
void ForgetReportOf(uint32_t aReporter);

// Where thread aSelf runs a handler before the hook beside the reporter's (see HandleSignal), that
// handler ends the process now: its fault's report is appended (unless another end's report is
// being appended), and true. Async-signal-safe; defined with the handling below.
bool KeepBesideReport(uint32_t aSelf, bool aEnding);
// Whether thread aSelf runs a handler before the hook beside the reporter's now.
bool InBesideHandlerNow(uint32_t aSelf);
// Nothing runs beside the reporter (a child's start).
void ForgetBesideReports();
// Thread aSelf's routine returned: no handler before the hook runs on it.
void BesideHandlerLeft(uint32_t aSelf);

// The process that installed the hook (a child forked through the C library takes its own).
std::atomic<pid_t> gHookedPid{0};

// On the reporter's own thread (aReporter, in the handler before the hook): where this thread runs
// outside the stack that handler runs on, it left that handler without returning, and is let go
// (true); so is it where that handler has not begun, or where the thread runs the handler of
// another signal that came inside it (one the hook held while it took the report comes just
// before that handler begins): an exit there is that signal's handler's, not the fault's. (An
// alternate stack that handler set apart from its thread's stack counts as inside it: a frame of
// another signal there is looked for all the same.)
bool LeftEarlierHandler(uint32_t aReporter) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (EarlierHandlerEntered() && InEarlierHandlerAt(here, mask) && !InHandlerOfAnotherSignal(here) &&
      !InHandlerOfAnotherSignalAbove(here))
    return false;
  LetGoOfReporter(aReporter);
  return true;
}

// On the reporter's own thread (aReporter, in the handler before the hook): the end that comes
// here (exit, quick_exit, _exit) is the handler's of another signal that came inside that handler
// (or just before it began), the thread still in it. Without the hook that end ends the process as
// it would anyway, beside the faults of other threads that came meanwhile, each in its own handler
// or already the process's end: the report is forgotten (the end is not the fault's), and true.
// The reporter word stays this thread's, so that no fault that waited for it begins a report now,
// with a handler before the hook that the end would then wait for and end by its fault.
bool EndOfAnotherSignalInsideEarlierHandler(uint32_t aReporter) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (EarlierHandlerEntered() && !InHandlerOfAnotherSignalAbove(here) &&
      !(InEarlierHandlerAt(here, mask) && InHandlerOfAnotherSignal(here)))
    return false;
  ForgetReportOf(aReporter);
  return true;
}

// Waits while aReporter handles a signal; false when aLimitMs have passed since aStart. A reporter
// in the handler before the hook is asked after now and then: one whose thread ended inside it, or
// left it (the system shows the thread elsewhere), lets go here, and the next signal is reported
// afresh.
constexpr uint64_t kAskAfterEarlierHandlerMs = 200;
bool WaitWhileReporter(uint32_t aReporter, uint64_t aStart, uint64_t aLimitMs) {
  const int savedErrno = errno;
  uint64_t asked = 0;
  while (gSignalReporter.load(std::memory_order_acquire) == aReporter) {
    if (aReporter & kInEarlierHandler) {
      if (ThreadEnded(aReporter & kThreadBits)) {
        LetGoOfReporter(aReporter);
        continue;
      }
      // (Not before that handler has begun: what the system shows of the thread until then is the
      // hook's, and the stack that handler runs on is not noted yet.)
      if (EarlierHandlerEntered() && (asked == 0 || MonotonicMs() - asked >= kAskAfterEarlierHandlerMs)) {
        asked = MonotonicMs();
        if (!StillInEarlierHandler(aReporter & kThreadBits)) {
          LetGoOfReporter(aReporter);
          continue;
        }
      }
    }
    if (MonotonicMs() - aStart >= aLimitMs) {
      errno = savedErrno;
      return false;
    }
    PauseMs(1);
  }
  errno = savedErrno;
  return true;
}

// The end of a report that runs on another thread, for the end of the process or of its hook:
// waits while it runs (kExitWaitMs, or kSignalReportWaitMs for the handler before the hook it
// called). A report of the hook's own that outlasts the wait ends the process by its signal from
// here: a report begun is never cut by a normal end, nor written through a hook that is gone. A
// handler before the hook that keeps its thread past its wait is asked after: one still running
// (a slow one) is waited for as a report is, and ends the process by the signal, with its report,
// when it outlasts that too; one that left by a jump, its thread going on, decides for itself, as
// without the hook: its report is forgotten and the end goes on. False when the caller is the
// reporter itself. A hook that goes away while the process goes on (aProcessEnds false) ends
// nothing: a handler before it still running past the waits decides for itself, as without the
// hook, and its report is forgotten (the hook that goes writes nothing more).
bool AwaitSignalReport(uint32_t aSeen, uint32_t aSelf, uint64_t aStart, bool aProcessEnds) {
  if (aSeen == (aSelf | kInEarlierHandler) && LeftEarlierHandler(aSeen)) return true;
  if ((aSeen & kThreadBits) == aSelf) return false;
  const bool earlier = (aSeen & kInEarlierHandler) != 0;
  if (WaitWhileReporter(aSeen, aStart, earlier ? kSignalReportWaitMs : kExitWaitMs)) return true;
  if (earlier) {
    // WaitWhileReporter asked after it: it still runs, as far as the system shows.
    if (WaitWhileReporter(aSeen, aStart, kExitWaitMs)) return true;
    if (!aProcessEnds) {
      LetGoOfReporter(aSeen);
      return true;
    }
  }
  // That handler ends the process itself meanwhile (an exit that outlasts the wait): the end is its.
  if (const uint32_t ender = gEnder.load(std::memory_order_acquire); aProcessEnds && ender != 0 && ender != aSelf)
    return true;
  if (const int signal = gReportedSignal.load(); signal != 0) EndBySignal(signal);
  return true;
}

// Whether the fault of thread aThread, whose handler before the hook returned leaving it to end the
// process, comes again (a report is under way) within kComingAgainMs; no where that thread is seen
// to go on (it waits in a system call, or ended).
bool FaultCameAgain(uint32_t aThread) {
  const uint64_t start = MonotonicMs();
  while (MonotonicMs() - start < kComingAgainMs) {
    if (gSignalReporter.load(std::memory_order_acquire) != 0) return true;
    if (gComingAgain.load(std::memory_order_acquire) != aThread) return false;
    if (gSignalsComing.load(std::memory_order_acquire) == 0 &&
        (ThreadEnded(aThread) || InSystemCallOfItsOwn(aThread)))
      return false;
    PauseMs(1);
  }
  return false;
}

// Where another thread's fault may come again (gComingAgain), waits for it (FaultCameAgain) and
// forgets it: whether it came.
bool AwaitFaultComingAgain(uint32_t aSelf) {
  uint32_t again = gComingAgain.load(std::memory_order_acquire);
  if (again == 0 || again == aSelf) return false;
  const bool came = FaultCameAgain(again);
  gComingAgain.compare_exchange_strong(again, 0, std::memory_order_acq_rel);
  return came;
}

// The process ends normally (exit or quick_exit on any thread, or the unit stops): a report that
// runs on another thread is let finish, and it ends the process by its signal; no report begins
// after this but on this thread.
void CloseSignalReportsNow() {
  const uint32_t self = ThisThread();
  const uint64_t start = MonotonicMs();
  for (;;) {
    uint32_t seen = gSignalReporter.load(std::memory_order_seq_cst);
    // The handler before the hook ends the process on another thread: that end is the process's.
    for (uint32_t ender = gEnder.load(std::memory_order_acquire); ender != 0 && ender != self;
         ender = gEnder.load(std::memory_order_acquire)) {
      PauseMs(10);
    }
    if (seen & kExiting) return;  // closed already
    if (seen == (self | kInEarlierHandler) && EndOfAnotherSignalInsideEarlierHandler(seen)) {
      gEnder.store(self, std::memory_order_release);
      return;
    }
    if (seen == (self | kInEarlierHandler) && LeftEarlierHandler(seen)) continue;
    if ((seen & kThreadBits) == self) {
      // The end comes from inside this thread's handling of a signal. The handler before the hook
      // decides for itself, as it would without the hook, and its report stays; anything else (the
      // handler of another fault inside the report) does not end the process normally: it ends by
      // the signal reported.
      if (seen & kInEarlierHandler) {
        gEnder.store(self, std::memory_order_release);
        KeepOpenReport(false);
      } else if (const int signal = gReportedSignal.load(); signal != 0) {
        EndBySignal(signal);
      }
      return;
    }
    // This thread runs a handler before the hook beside the reporter's: that handler ends the
    // process, and its fault's report stays.
    if (KeepBesideReport(self, false)) return;
    if (seen == 0) {
      // A reporter's fault that may come again is given that moment: it is the process's end.
      if (AwaitFaultComingAgain(self)) continue;
      if (!gSignalReporter.compare_exchange_strong(seen, kExiting | self, std::memory_order_acq_rel)) continue;
      // A handler that had begun before this ends the process by its signal: the process ends by
      // it, not by this. Where this end is the process's (gProcessEnder), it reports through the
      // door, and its report is waited for as any other.
      const uint64_t closed = MonotonicMs();
      while (MonotonicMs() - closed < kSignalReportWaitMs) {
        const uint32_t now = gSignalReporter.load(std::memory_order_seq_cst);
        if (now != (kExiting | self)) {
          if ((now & kExiting) || (now & kThreadBits) == 0) return;
          if (!AwaitSignalReport(now, self, MonotonicMs(), true)) return;
          continue;
        }
        if (gSignalsComing.load(std::memory_order_acquire) == 0) break;
        PauseMs(1);
      }
      return;
    }
    if (!AwaitSignalReport(seen, self, start, true)) return;
  }
}

void CloseSignalReports() {
  if (!InHookedProcess()) return;  // a vfork child's exit: nothing of the parent's is touched
  TNoCancellation noCancellation;
  CloseSignalReportsNow();
  noCancellation.Lift();
}

// The same from the exit handlers (exit, quick_exit): the calling thread runs them.
// The hook in force now is the end's (gEndHook): its copy stands in for it once it goes (a static
// object's destructor, the unit's stop).
void CloseSignalReportsAtEnd() {
  if (!InHookedProcess()) return;
  uint32_t none = 0;
  gExitWaiter.compare_exchange_strong(none, ThisThread(), std::memory_order_acq_rel);
  TzfExceptionHook* noHook = nullptr;
  gEndHook.compare_exchange_strong(noHook, gHook.load(std::memory_order_acquire), std::memory_order_acq_rel);
  none = 0;
  gProcessEnder.compare_exchange_strong(none, ThisThread(), std::memory_order_acq_rel);
  CloseSignalReports();
}

}  // namespace

// The hook goes away: a report that runs on another thread, begun with it, is let finish (a
// signal that takes the reporter from here on finds the hook gone, see OnSignal).
namespace {
void AwaitSignalReportsNow() {
  const uint32_t self = ThisThread();
  const uint64_t start = MonotonicMs();
  for (;;) {
    const uint32_t seen = gSignalReporter.load(std::memory_order_seq_cst);
    if (seen & kExiting) return;
    if ((seen & kThreadBits) == 0) {
      // A reporter's fault that may come again (its handler gave the default back) ends the
      // process by it, as it would have before the hook went.
      if (AwaitFaultComingAgain(self)) continue;
      return;
    }
    if (!AwaitSignalReport(seen, self, start, false)) return;
  }
}
}  // namespace

void AwaitSignalReports() {
  TNoCancellation noCancellation;
  AwaitSignalReportsNow();
  noCancellation.Lift();
}

void ThreadRoutineReturned() {
  EarlierHandlersLeft();
  BesideHandlerLeft(ThisThread());
  NoLongerComingAgain(ThisThread());
  const uint32_t inEarlier = ThisThread() | kInEarlierHandler;
  if (gSignalReporter.load(std::memory_order_acquire) == inEarlier) LetGoOfReporter(inEarlier);
}

namespace {
// This thread ends the process at once (gEnderNow), where no other thread ends it already
// (aClaim; else it takes the end whatever): whether it does.
bool EndsAtOnce(uint32_t aSelf, bool aClaim) {
  gEnderNow.store(aSelf, std::memory_order_seq_cst);
  if (!aClaim) {
    gEnder.store(aSelf, std::memory_order_seq_cst);
  } else if (uint32_t none = 0; !gEnder.compare_exchange_strong(none, aSelf, std::memory_order_seq_cst) &&
                                none != aSelf) {
    return false;
  }
  // An exec under way on another thread (marked before it looked at gEnder, which this set before
  // looking at the mark: one of the two sees the other) decides first: where it replaces the
  // program, this thread ends with it and no report stays for the program that goes on; where it
  // fails, the end goes on with its report.
  const uint64_t start = MonotonicMs();
  while (AnotherThreadExecs(aSelf) && MonotonicMs() - start < kSignalReportWaitMs) {
    PauseMs(1);
  }
  return true;
}
}  // namespace

void ProcessEndsNow() {
  if (!InHookedProcess()) return;
  const uint32_t inEarlier = ThisThread() | kInEarlierHandler;
  if (gSignalReporter.load(std::memory_order_acquire) == inEarlier) {
    if (EndOfAnotherSignalInsideEarlierHandler(inEarlier)) {
      EndsAtOnce(ThisThread(), true);
      return;
    }
    if (!LeftEarlierHandler(inEarlier)) {
      EndsAtOnce(ThisThread(), false);
      KeepOpenReport(true);
      return;
    }
  }
  if (KeepBesideReport(ThisThread(), true)) return;
  // A normal end, at once: a report that runs on another thread ends the process by its fault
  // first, as exit lets it, and a fault that comes from now on holds this thread until its report
  // has ended the process.
  uint32_t none = 0;
  gProcessEnder.compare_exchange_strong(none, ThisThread(), std::memory_order_acq_rel);
  CloseSignalReports();
}

void ProgramIsReplaced() {
  if (!InHookedProcess()) return;  // a vfork child's exec: nothing of the parent's is waited for
  TNoCancellation noCancellation;
  const int savedErrno = errno;
  const uint32_t self = ThisThread();
  const uint64_t start = MonotonicMs();
  bool awaitedComingAgain = false;
  for (;;) {
    // Marked before anything is looked at, and a fault's handler counts itself before it looks at
    // the mark: either this sees the fault coming, or that handler sees the exec under way.
    MarkExecUnderWay(self);
    // A handler before the hook ends the process on another thread (its exit runs the exit
    // handlers, which may wait for this very thread): the exec goes on, as it would beside that
    // exit without the hook, and the program is replaced.
    if (const uint32_t ender = gEnder.load(std::memory_order_seq_cst); ender != 0 && ender != self) {
      // An end at once (_exit) runs no exit handler and so waits for no thread: the exec waits
      // for it (its report is being kept), as it would have come after that end without the hook.
      if (gEnderNow.load(std::memory_order_seq_cst) != ender || MonotonicMs() - start >= kSignalReportWaitMs) break;
      ClearExecMark(self);
      PauseMs(1);
      continue;
    }
    const uint32_t seen = gSignalReporter.load(std::memory_order_seq_cst);
    // The process ends normally (no fault's report runs), this thread handles a signal itself
    // (the handler before the hook, its own or one beside the reporter's, replaces the program),
    // or the reporter's fault is in the hands of the handler before the hook (which decides
    // whether it ends the process, as without the hook, where the exec would not wait for it):
    // the exec goes on, as without the hook.
    if ((seen & kExiting) || (seen & kInEarlierHandler) || (seen & kThreadBits) == self || InBesideHandlerNow(self))
      break;
    if ((seen & kThreadBits) != 0) {
      ClearExecMark(self);  // that report is waited for, not cut short
      if (AwaitSignalReport(seen, self, start, true)) continue;
      MarkExecUnderWay(self);  // the wait ran out: the exec goes on, marked until it returns
      break;
    }
    // No report runs. A reporter's fault whose handler gave the default back may come again at
    // once; a handler that has begun takes the reporter word in a moment.
    if (const uint32_t again = gComingAgain.load(std::memory_order_acquire);
        !awaitedComingAgain && again != 0 && again != self) {
      awaitedComingAgain = true;
      ClearExecMark(self);
      FaultCameAgain(again);
      continue;  // looked at afresh, marked again
    }
    if (gSignalsComing.load(std::memory_order_seq_cst) == 0 || MonotonicMs() - start >= kSignalReportWaitMs) break;
    ClearExecMark(self);
    PauseMs(1);
  }
  errno = savedErrno;
  noCancellation.Lift();
}

void ProgramNotReplaced() {
  if (!InHookedProcess()) return;  // a vfork child's exec marked nothing (ProgramIsReplaced)
  ClearExecMark(ThisThread());
}

bool ExitBesideAnotherEnd() {
  if (!InHookedProcess()) return false;
  const uint32_t self = ThisThread();
  const uint32_t waiter = gExitWaiter.load(std::memory_order_acquire);
  if (waiter == 0 || waiter == self) return false;
  const uint32_t inEarlier = self | kInEarlierHandler;
  if (gSignalReporter.load(std::memory_order_acquire) == inEarlier && !LeftEarlierHandler(inEarlier)) {
    EndsAtOnce(self, false);
    KeepOpenReport(true);
    return true;
  }
  return KeepBesideReport(self, true);
}

bool InHookedProcess() { return static_cast<pid_t>(::syscall(SYS_getpid)) == gHookedPid.load(std::memory_order_relaxed); }

void OnSignal(int aSignal, siginfo_t* aInfo, void* aContext);

namespace {

// The signal that asks the ender to wait: one of the hook's, sent by this process with the
// address of gHeldEnder as its value.
bool AsksEnderToWait(const siginfo_t* aInfo) {
  return aInfo && aInfo->si_code == SI_QUEUE && aInfo->si_pid == ::getpid() &&
         aInfo->si_value.sival_ptr == static_cast<void*>(&gHeldEnder);
}

// The calling thread (aSelf), whose report ends the process, holds the thread that ends it
// normally meanwhile (gProcessEnder), where there is one: a signal of the hook's is sent to it,
// and its handler waits for this report (WaitAsHeldEnder), so that the normal end cannot come
// between the report and the fault's end. Waits kEnderHoldMs at most for it to stop.
void HoldTheEnder(uint32_t aSelf) {
  const uint32_t ender = gProcessEnder.load(std::memory_order_acquire);
  if (ender == 0 || ender == aSelf) return;
  uint32_t none = 0;
  if (!gHeldEnder.compare_exchange_strong(none, ender, std::memory_order_acq_rel)) return;
  const int savedErrno = errno;
  int signal = 0;
  for (const int s : kSignals) {
    struct sigaction now {};
    if (SystemAction(s, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &OnSignal) {
      signal = s;
      break;
    }
  }
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_ptr = static_cast<void*>(&gHeldEnder);
  if (signal != 0 && ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), static_cast<pid_t>(ender), signal, &info) == 0) {
    const uint64_t start = MonotonicMs();
    while (!gEnderWaits.load(std::memory_order_acquire) && MonotonicMs() - start < kEnderHoldMs && !ThreadEnded(ender)) {
      PauseMs(1);
    }
  }
  errno = savedErrno;
}

// The ender, asked to wait (on its thread, in the hook's handler): waits while another thread
// reports, as the end of the process does (AwaitSignalReport: a report that outlasts the wait ends
// the process by its signal); where that report is let go (its fault dealt with), the end goes on.
void WaitAsHeldEnder() {
  const int savedErrno = errno;
  const uint32_t self = ThisThread();
  gEnderWaits.store(true, std::memory_order_release);
  const uint64_t start = MonotonicMs();
  for (;;) {
    const uint32_t seen = gSignalReporter.load(std::memory_order_seq_cst);
    if ((seen & kExiting) || (seen & kThreadBits) == 0 || (seen & kThreadBits) == self) break;
    if (!AwaitSignalReport(seen, self, start, true)) break;
  }
  gEnderWaits.store(false, std::memory_order_release);
  gHeldEnder.store(0, std::memory_order_release);
  errno = savedErrno;
}

// The threads the end's last look has seen (not on the stack: an exit made inside a signal handler
// runs it on that handler's stack).
TSeenHandOvers gSeenHandOvers;
// The last exit handler is registered twice and runs twice at one end: the second look goes on
// from the first's (its threads seen, its bound), made by the same ender; a thread looked at anew
// would be waited for anew, and the end's wait for hand-overs would be twice its bound.
uint32_t gHandOverLooker = 0;
uint64_t gHandOverUntilMs = 0;

}  // namespace

void HoldTheLastExit() {
  if (!InHookedProcess()) return;
  const uint32_t self = ThisThread();
  if (gProcessEnder.load(std::memory_order_acquire) != self) return;
  TNoCancellation noCancellation;
  const int savedErrno = errno;
  const uint64_t start = MonotonicMs();
  TSeenHandOvers& seenHandOvers = gSeenHandOvers;  // (one ender at a time: gProcessEnder)
  if (gHandOverLooker != self) {
    gHandOverLooker = self;
    seenHandOvers.Count = 0;
    gHandOverUntilMs = start + kSignalReportWaitMs;
  }
  for (;;) {
    const uint32_t seen = gSignalReporter.load(std::memory_order_seq_cst);
    const uint32_t reporter = seen & kThreadBits;
    // A report that ends the process: the hook's own, or one whose reporter asked this thread to
    // wait (HoldTheEnder). A handler before the hook that runs decides for itself, as without the
    // hook: the end goes on beside it.
    const bool held = gHeldEnder.load(std::memory_order_acquire) == self;
    if (reporter != 0 && reporter != self && !(seen & kExiting) && (held || !(seen & kInEarlierHandler))) {
      gEnderWaits.store(true, std::memory_order_release);
      const bool over = AwaitSignalReport(seen, self, start, true);
      gEnderWaits.store(false, std::memory_order_release);
      if (!over) break;
      continue;
    }
    if (MonotonicMs() - start >= kSignalReportWaitMs) break;
    // A handler that has begun takes the reporter word in a moment; one that took it since the
    // look above has counted itself out again meanwhile. A fault the system has handed over
    // counts itself in once its thread runs the handler's first steps.
    if (gSignalsComing.load(std::memory_order_seq_cst) == 0) {
      if (gSignalReporter.load(std::memory_order_seq_cst) != seen) continue;
      if (MonotonicMs() >= gHandOverUntilMs ||
          !HandOverMayBeUnderWay(self, zfRaiseReportThread(), seenHandOvers, gHandOverUntilMs))
        break;
    }
    PauseMs(1);
  }
  uint32_t held = self;
  gHeldEnder.compare_exchange_strong(held, 0, std::memory_order_acq_rel);
  errno = savedErrno;
  noCancellation.Lift();
}

namespace {

// The signal report's text: no allocation.
char gSignalTextBuffer[48 * 1024];
TReportText gSignalText(gSignalTextBuffer, sizeof gSignalTextBuffer);
// The one text (with gFrameModules and gMapsPiece, which make it) is made and appended by one thread
// at a time: its id while it does, 0 for none. Two threads may come to append at once (a fault that
// takes the reporter word from a reporter whose handler before the hook just returned, and that
// reporter ending the process with its report). A report that ends the process keeps it: the
// process ends by that report, and no other is made after it.
std::atomic<uint32_t> gSignalTextOwner{0};

// Takes the text for thread aSelf: waits while another thread has it, as the end of the process
// waits for a report (kExitWaitMs); false where it is this thread's own already (a report inside
// its own report) or the wait ran out.
bool ClaimSignalText(uint32_t aSelf) {
  const uint64_t start = MonotonicMs();
  for (;;) {
    uint32_t owner = 0;
    if (gSignalTextOwner.compare_exchange_strong(owner, aSelf, std::memory_order_acq_rel)) return true;
    if (owner == aSelf || MonotonicMs() - start >= kExitWaitMs) return false;
    if (ThreadEnded(owner)) {
      gSignalTextOwner.compare_exchange_strong(owner, 0, std::memory_order_acq_rel);
      continue;
    }
    PauseMs(1);
  }
}

// Reads a word of this process's memory without faulting (false where none can be read).
bool ReadWord(uintptr_t aAddress, uintptr_t& aWord) {
  return ReadOwnMemory(reinterpret_cast<const void*>(aAddress), &aWord, sizeof aWord) == static_cast<long>(sizeof aWord);
}

// The frames of the interrupted code: its instruction pointer, then the return addresses along
// the frame-pointer chain as far as it is sound (each frame above the one before, word-aligned,
// readable). Code built without frame pointers ends the chain early.
int SignalFrames(const void* aContext, uintptr_t* aFrames, int aMax) {
  uintptr_t pc = 0, fp = 0;
  if (aMax <= 0 || !ContextRegisters(aContext, pc, fp)) return 0;
  int n = 0;
  aFrames[n++] = pc;
  while (n < aMax && fp != 0 && fp % sizeof(uintptr_t) == 0) {
    uintptr_t next = 0, ret = 0;
    if (!ReadWord(fp, next) || !ReadWord(fp + sizeof(uintptr_t), ret) || ret < 4096) break;
    aFrames[n++] = ret;
    if (next <= fp || next - fp > 16 * 1024 * 1024) break;
    fp = next;
  }
  return n;
}

char gMapsPiece[8 * 1024];

// Matches one line of the memory map, "from-to perms offset dev inode path", against the addresses.
void MatchMapsLine(const char* aLine, const char* aEnd, const uintptr_t* aAddresses, int aCount) {
  const char* p = aLine;
  uintptr_t from = 0, to = 0;
  ParseMapsRange(p, aEnd, from, to);
  bool any = false;
  for (int i = 0; i < aCount && !any; ++i) any = !gFrameModules[i].Found && aAddresses[i] >= from && aAddresses[i] < to;
  if (!any) return;
  int field = 0;
  uintptr_t offset = 0;
  bool executable = false, readable = false, writable = false;
  while (p < aEnd && field < 4) {
    while (p < aEnd && *p == ' ') ++p;
    ++field;
    if (field == 1) {
      readable = aEnd - p >= 1 && p[0] == 'r';
      writable = aEnd - p >= 2 && p[1] == 'w';
      executable = aEnd - p >= 3 && p[2] == 'x';
    }
    if (field == 2) offset = ParseHex(p, aEnd);
    while (p < aEnd && *p != ' ') ++p;
  }
  while (p < aEnd && *p == ' ') ++p;
  const char* name = p;
  for (const char* q = p; q < aEnd; ++q)
    if (*q == '/') name = q + 1;
  const size_t length = std::min(static_cast<size_t>(aEnd - name), kModuleNameMax);
  for (int i = 0; i < aCount; ++i) {
    TFrameModule& m = gFrameModules[i];
    if (m.Found || aAddresses[i] < from || aAddresses[i] >= to) continue;
    m.Found = true;
    m.Executable = executable;
    m.Readable = readable;
    m.Writable = writable;
    m.Offset = aAddresses[i] - from + offset;
    m.NameLength = length;
    std::memcpy(m.Name, name, length);
  }
}

// Opens a file for the signal report. A process out of descriptors gets the one held for the
// report (aSpare), closed only here, right before the open that takes its place.
template <class F>
int OpenWithSpare(std::atomic<int>& aSpare, F aOpen) {
  int fd = aOpen();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    const int spare = aSpare.exchange(-1);
    if (spare >= 0) {
      FdClose(spare);
      fd = aOpen();
    }
  }
  return fd;
}

}  // namespace


// Finds the mapping of each of aAddresses in /proc/self/maps (gFrameModules), with one descriptor
// for the time of the reading.
void FindModules(const uintptr_t* aAddresses, int aCount, std::atomic<int>& aSpare) {
  for (int i = 0; i < aCount; ++i) gFrameModules[i].Found = false;
  const int fd = OpenWithSpare(aSpare, [] { return FdOpen("/proc/self/maps", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return;
  // A line longer than the piece is none of a module's (a path is shorter).
  const auto match = [aAddresses, aCount](const char* aLine, const char* aEnd, bool aWhole) {
    if (aWhole) MatchMapsLine(aLine, aEnd, aAddresses, aCount);
    return true;
  };
  ForEachLine(fd, gMapsPiece, sizeof gMapsPiece, match);
  FdClose(fd);
}

// A child forked while a thread of its parent reported a signal (or ran the handler before the
// hook for it) is another process: nothing of that report is in progress here, not even where the
// forking thread is that reporter (a fork inside the handler before the hook): the child ending
// is not the parent's end by the fault.
void ForgetOpenReport();  // defined with the handling below
void AfterForkInChild() {
  gHookedPid.store(static_cast<pid_t>(::syscall(SYS_getpid)));
  gEnder.store(0);
  gEnderNow.store(0);
  ForgetExecMarks();
  gExitWaiter.store(0);
  gComingAgain.store(0);
  gProcessEnder.store(0);
  gHeldEnder.store(0);
  gEnderWaits.store(false);
  ForgetOpenReport();
  ForgetBesideReports();
  gSignalTextOwner.store(0);
  SettleEarlierActionsInChild();
  gSignalReporter.store(0);
  gReportedSignal.store(0);
  ForgetOtherFaults();
  gSignalsComing.store(0);
}

// The hook's action for aSignal (see InstallSignals).
void InstallHandler(int aSignal, struct sigaction* aBefore) {
  struct sigaction sa {};
  sa.sa_sigaction = &OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  SystemAction(aSignal, &sa, aBefore);
}

// The handler before the hook returned having put another action in the hook's place (a one-shot
// one that installs itself again, or the default or ignoring action given back): the hook is put
// in front of that action, which is the action before it from now on.
void PutHookInFrontAgain(int aSignal, size_t aSlot) {
  struct sigaction now {};
  SystemAction(aSignal, nullptr, &now);
  if (!((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &OnSignal)) {
    SetEarlierAction(aSlot, now);
    InstallHandler(aSignal, nullptr);
  }
}

bool ProgramSetsAction(int aSignal, const struct sigaction* aAction, struct sigaction* aBefore,
                       uintptr_t aStackPointer) {
  bool hooked = false;
  for (const int s : kSignals) hooked = hooked || s == aSignal;
  if (!hooked || !gSignalsInstalled || !InHookedProcess() || !InsideEarlierHandlerCall(aStackPointer)) return false;
  // Only while the hook stands in front: a hook that went, or an action the program put in front
  // of it from outside such a handler, is the system's to change.
  struct sigaction now {};
  if (SystemAction(aSignal, nullptr, &now) != 0 || !((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &OnSignal))
    return false;
  const size_t slot = SignalSlot(aSignal);
  if (aBefore) *aBefore = EarlierAction(slot);
  if (aAction) SetEarlierAction(slot, *aAction);
  return true;
}

bool ProgramHoldsSignal(int aSignal, bool aHold, uintptr_t aStackPointer, bool& aWasHeld) {
  if (!gSignalsInstalled || !InHookedProcess()) return false;
  // Only on the reporting thread, inside the handler before the hook it called (the faults its
  // mask holds are let through there: see HandOn).
  if (gSignalReporter.load(std::memory_order_acquire) != (ThisThread() | kInEarlierHandler) ||
      !InsideEarlierHandlerCall(aStackPointer))
    return false;
  return HoldByEarlierHandler(aSignal, aHold, aWasHeld);
}

namespace {
// The code of the C library's abort (read once, when the hook is first installed): abort raises
// SIGABRT and, once the handlers return, gives it its default action with a sigaction of its own
// the hook never sees and raises it again. A return address lies after its call: past the start, up
// to the end.
struct TCodeSpan {
  uintptr_t Start = 0, End = 0;
  bool Holds(uintptr_t aAddress) const { return aAddress > Start && aAddress <= End; }
};
TCodeSpan gAbortCode;
void FindAbortCode() {
  static bool read = false;
  if (read) return;
  read = true;
  void* const library = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
  if (!library) return;
  void* const at = ::dlsym(library, "abort");
  Dl_info info{};
  void* entry = nullptr;
  if (at && ::dladdr1(at, &info, &entry, RTLD_DL_SYMENT) != 0 && entry &&
      static_cast<const ElfW(Sym)*>(entry)->st_size > 0) {
    gAbortCode.Start = reinterpret_cast<uintptr_t>(at);
    gAbortCode.End = gAbortCode.Start + static_cast<const ElfW(Sym)*>(entry)->st_size;
  }
  ::dlclose(library);
}
// The words just above the stack pointer a raise from abort is interrupted at: the frames of the
// C library's pthread_kill and raise, then the return into abort (about ten words; 24 leave room).
constexpr size_t kAbortWords = 24;

// Whether aSignal (SIGABRT, sent by this process to itself) may have come from abort: a word just
// above the stack pointer it interrupted returns into abort. A raise from abort always has one
// there; so may another raise or kill, where an abort whose handler was left by a jump left it
// behind, never written since (the process then ends as abort's, as it did before this check).
// Only where none is there is it surely not abort's: its handler's return lets the process go on.
// (Which of several returns is live cannot be told by looking at words: a stale return into raise
// may lie below the live one, and taking the lowest lost abort's report.) Read without faulting,
// only as far as mapped. Where the C library's code is not known or the stack cannot be read,
// taken for abort's. Async-signal-safe.
// (Not checked by the address sanitizer, as OnSignal: it runs on the stack the signal came on.)
__attribute__((no_sanitize("address"))) bool RaisedByAbort(const void* aContext) {
  if (gAbortCode.Start == 0) return true;
  const uintptr_t sp = ContextStackPointer(aContext);
  if (sp == 0 || sp % sizeof(uintptr_t) != 0) return true;
  uintptr_t words[kAbortWords];
  // As far as mapped: the read stops at the first page that is not.
  const long got = ReadOwnMemory(reinterpret_cast<const void*>(sp), words, sizeof words);
  if (got <= 0) return true;
  const size_t count = static_cast<size_t>(got) / sizeof(uintptr_t);
  for (size_t i = 0; i < count; ++i)
    if (gAbortCode.Holds(words[i])) return true;
  return false;
}
}  // namespace

void InstallSignals() {
  if (gSignalsInstalled) return;
  FindAbortCode();
  // The handlers run on an alternate stack (SA_ONSTACK), so that a thread whose stack is used up
  // is still reported: this thread's (the main thread's) is made here, every other thread makes
  // its own when it starts.
  os::KeepSignalStack();
  // A fault while its signal is blocked ends the process without its handler: this thread takes
  // them unblocked, whatever mask it was started with (the engine's threads do the same; a thread
  // that blocks them later gets the system's default end).
  os::UnblockFaultSignals();
  // The end of the process waits for a report that runs, so that the process ends by its signal.
  static bool exitHooked = false;
  if (!exitHooked) {
    PrepareHandOverLook();
    std::atexit(&CloseSignalReportsAtEnd);
    std::at_quick_exit(&CloseSignalReportsAtEnd);
    exitHooked = true;
  }
  uint32_t closed = gSignalReporter.load();
  if (closed & kExiting) {
    gProcessEnder.store(0);
    gEndHook.store(nullptr);
    gEndCopy.store(nullptr);
    gSignalReporter.compare_exchange_strong(closed, 0);
  }
  gHookedPid.store(static_cast<pid_t>(::syscall(SYS_getpid)));
  // Every signal is held while the handler runs on its thread: another signal's handler (one that
  // calls exit, say) cannot cut the report or end the process another way, nor can a write past
  // the file-size limit (its SIGXFSZ stays pending, the write fails and is cut back). The handler
  // before the hook runs with the mask it asked for (HandOn).
  // The action before the hook is read first: a fault of another thread that comes as soon as
  // the hook's handler stands (a stream of them the program deals with) finds it there, not an
  // empty one that would end the process. The hook's install then gives the action it displaced
  // (the same, unless the program changed it meanwhile).
  ForgetEarlierResets();
  for (size_t i = 0; i < kSignalCount; ++i) {
    SystemAction(kSignals[i], nullptr, &gPrevious[i]);
    struct sigaction before {};
    InstallHandler(kSignals[i], &before);
    if (std::memcmp(&before, &gPrevious[i], sizeof before) != 0) SetEarlierAction(i, before);
  }
  static const bool forkHooked = ::pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;
  (void)forkHooked;
  gSignalsInstalled = true;
}

void RemoveSignals() {
  if (!gSignalsInstalled) return;
  CloseSignalReports();  // a report that runs still uses the hook
  // Where the process ends normally, its faults are still reported (to the end's copy of the
  // hook): the handlers stay.
  if (gProcessEnder.load(std::memory_order_acquire) != 0) return;
  for (size_t i = 0; i < kSignalCount; ++i) SystemAction(kSignals[i], &gPrevious[i], nullptr);
  gSignalsInstalled = false;
}

namespace {

// "yyyy-mm-dd hh:nn:ss" of a count of seconds since 1970 (days to civil date, proleptic Gregorian).
void AddDateTime(TReportText& aText, int64_t aSeconds) {
  int64_t days = aSeconds / 86400, rest = aSeconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  aText.Dec(static_cast<uint64_t>(year), 4);
  aText.Add("-");
  aText.Dec(static_cast<uint64_t>(month), 2);
  aText.Add("-");
  aText.Dec(static_cast<uint64_t>(day), 2);
  aText.Add(" ");
  aText.Dec(static_cast<uint64_t>(rest / 3600), 2);
  aText.Add(":");
  aText.Dec(static_cast<uint64_t>(rest / 60 % 60), 2);
  aText.Add(":");
  aText.Dec(static_cast<uint64_t>(rest % 60), 2);
}

// Locks the log for a signal report, waiting up to a second for another writer.
bool LockForReport(int aFd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(aFd, LOCK_EX | LOCK_NB) == 0) return true;
    PauseMs(10);
  }
  return false;
}

// The log opened and locked for a signal report of aSize bytes, its size then in aStart; -1 when
// it cannot be had. As for any report, the file locked must still be the one of that name
// (another process may have made it the previous log meanwhile), and a full one first becomes
// the previous log.
int OpenSignalLog(const char* aPath, const char* aPreviousPath, int64_t aSize, std::atomic<int>& aSpare,
                  off_t& aStart) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Read as well: a report cut at its end is closed before this one (AppendWhole).
    const int fd = OpenWithSpare(aSpare, [aPath] {
      const int readWrite = OpenLogFile(aPath, O_RDWR);
      return readWrite >= 0 || errno != EACCES ? readWrite : OpenLogFile(aPath, O_WRONLY);
    });
    if (fd < 0) return -1;
    ForgetCopiesOf(fd);  // another thread's lock copied with the descriptor table
    struct stat st {}, named {};
    if (!LockForReport(fd) || FdStat(fd, st) != 0) {
      FdClose(fd);
      return -1;
    }
    if (::stat(aPath, &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
      FdClose(fd);  // renamed while this waited for the lock: open the new one
      continue;
    }
    if (st.st_size > 0 && st.st_size + aSize > zfCrashLogMaxSize) {
      const bool rotated = ::rename(aPath, aPreviousPath) == 0;
      FdClose(fd);
      if (!rotated) return -1;
      continue;
    }
    aStart = st.st_size;
    return fd;
  }
  return -1;
}

}  // namespace
}  // namespace eh

using namespace eh;

void TzfExceptionHook::HoldSignalSpare() noexcept {
  if (ehFileName.empty() || ehSignalSpare.load() >= 0) return;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int none = -1;
  if (fd >= 0 && !ehSignalSpare.compare_exchange_strong(none, fd)) ::close(fd);
}

void TzfExceptionHook::CopySignalLog(const TzfExceptionHook& aHook) {
  ehFileName = aHook.ehFileName;
  ehSignalPath = aHook.ehSignalPath;
  ehSignalPreviousPath = aHook.ehSignalPreviousPath;
  ehSignalFacts = aHook.ehSignalFacts;
  ehSignalVersion = aHook.ehSignalVersion;
  ehUtcOffset = aHook.ehUtcOffset;
  ehExceptionLogged.store(aHook.ehExceptionLogged.load());
  ehFatal.store(aHook.ehFatal.load());
  HoldSignalSpare();
}

namespace eh {

void HookGoes(const TzfExceptionHook& aHook) {
  if (gEndHook.load(std::memory_order_acquire) != &aHook || gEndCopy.load(std::memory_order_acquire)) return;
  // Made once: a process ends once (a child forked meanwhile keeps its parent's copy).
  alignas(TzfExceptionHook) static unsigned char storage[sizeof(TzfExceptionHook)];
  static TzfExceptionHook* const copy = new (storage) TzfExceptionHook(TzfExceptionHook::TEndCopy{});
  copy->CopySignalLog(aHook);
  // Before the hook leaves the chain: a report that finds it gone finds its copy.
  gEndCopy.store(copy, std::memory_order_seq_cst);
}

}  // namespace eh

void TzfExceptionHook::ReportSignal(int aSignal, const void* aInfo, const void* aContext) noexcept {
  TSignalFacts facts;
  TakeSignalFacts(facts, aSignal, aInfo, aContext);
  (void)AppendSignalReport(facts, false);
}

bool TzfExceptionHook::AppendSignalReport(const TSignalFacts& aFacts, bool aOwnDescriptors) noexcept {
  if (ehSignalPath.empty()) return false;
  const uint32_t self = ThisThread();
  if (!ClaimSignalText(self)) return false;
  const bool wasFatal = ehFatal.load(), wasLogged = ehExceptionLogged.load();
  // The process ends after it: a normal end on another thread waits until it has.
  if (aOwnDescriptors) HoldTheEnder(ThisThread());
  // A report that ends the process reads and writes on a descriptor table of its own (a copy):
  // the descriptor held for the report is then closed and opened again in its place where no
  // other thread can take it, so a process out of descriptors is reported whatever its other
  // threads open meanwhile.
  if (aOwnDescriptors) (void)UseOwnDescriptorTable();
  const int aSignal = aFacts.Signal;
  const void* const aInfo = reinterpret_cast<const void*>(aFacts.InfoAddress);
  const siginfo_t* const info = aFacts.HasInfo ? &aFacts.Info : nullptr;
  const bool sent = SentSignal(aSignal, info);
  const uint32_t code = sent ? 0 : SignalCode(aSignal, info ? info->si_code : 0);
  const TCodeText* description = sent ? nullptr : FindCode(code);
  TReportText& t = gSignalText;
  t.Clear();
  if (!wasLogged) {
    t.Add(" *** Server started *** ");
    t.EndLine();
  }
  t.Add("Time: [");
  t.Dec(aFacts.Tick);
  t.Add("] ");
  AddDateTime(t, aFacts.When + ehUtcOffset);
  t.EndLine();
  const auto hexLine = [](const char* aName, uint64_t aValue, int aDigits) {
    gSignalText.Add(aName);
    gSignalText.Hex(aValue, aDigits);
    gSignalText.EndLine();
  };
  hexLine("ExceptionInfo: $", reinterpret_cast<uintptr_t>(aInfo), 16);
  hexLine("  ExceptionRecord: $", reinterpret_cast<uintptr_t>(aInfo), 16);
  t.Add("    ExceptionCode: $");
  t.Hex(code, 8);
  if (description) {
    t.Add(" = ");
    t.Add(description->Text);
  } else if (sent) {
    // Its sender, where the kind of sending names one: a fault's address would be read from the
    // same bytes.
    t.Add(" = ");
    t.Add(SignalName(aSignal));
    if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)) {
      if (info->si_pid == ::getpid()) {
        t.Add(" sent by this process to itself (abort or raise)");
      } else {
        t.Add(" sent by process ");
        t.Dec(static_cast<uint32_t>(info->si_pid));
        t.Add(" (user ");
        t.Dec(static_cast<uint32_t>(info->si_uid));
        t.Add(")");
      }
    } else if (info) {
      t.Add(" sent by the system (code ");
      t.Dec(static_cast<uint32_t>(-info->si_code));
      t.Add(")");
    }
    t.Add(", not raised by a fault of this process");
  }
  t.EndLine();
  hexLine("    ExceptionFlags: $", 0, 8);
  hexLine("    ExceptionRecord: $", 0, 16);
  if (FaultAddressUnknown(aSignal, info)) {
    t.Add("    ExceptionAddress: unknown (a general protection fault: the system gives no address)\r\n");
  } else {
    hexLine("    ExceptionAddress: $", info && !sent ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
  }
  t.Add("  ContextRecord: nil\r\nException: nil!\r\n");
  // Every signal reported here ends the process (a fault, or a signal sent to end it), unless a
  // handler before the hook deals with it, and then its report is taken back.
  const bool setsFlag = !ehFatal.exchange(true);
  if (!setsFlag) t.Add("Server suspended: true\r\n");
  t.AddIdentity(ehSignalFacts, aFacts.Thread, ehSignalVersion);
  // The frames, and where each lies (a return address lies after its call: its call is looked up
  // one byte back). A frame outside code ends the list: the chain went astray there. The first,
  // where the signal came, is listed wherever it lies.
  const uintptr_t* const frames = aFacts.Frames;
  uintptr_t lookups[zfCrashLogMaxFrames];
  const int count = aFacts.FrameCount;
  for (int i = 0; i < count; ++i) lookups[i] = i == 0 ? frames[i] : frames[i] - 1;
  FindModules(lookups, count, ehSignalSpare);
  for (int i = 0; i < count; ++i) {
    const TFrameModule& m = gFrameModules[i];
    if (i > 0 && !(m.Found && m.Executable)) break;
    t.Add("[");
    t.Hex(frames[i], 16);
    t.Add("]");
    if (m.Found && m.NameLength > 0) {
      t.Add(" ");
      t.Add(m.Name, m.NameLength);
      t.Add("+$");
      t.Hex(m.Offset, 8);
    }
    t.EndLine();
  }
  t.AddEnd(setsFlag);
  ehExceptionLogged.store(true);
  // Other threads whose signals came meanwhile waited for this report; each is named in one line
  // after it, in the same piece.
  const uint32_t faulted = aFacts.Thread & kThreadBits;
  const int others = std::min(gOtherFaultCount.load(), kOtherFaults);
  bool named = false;
  for (int i = 0; i < others; ++i) {
    const TOtherFault& f = gOtherFaults[i];
    if (!f.Ready.load(std::memory_order_acquire)) continue;
    const uint32_t thread = f.Thread.load(std::memory_order_relaxed);
    if (thread == faulted) continue;
    t.Add("ThreadID ");
    t.Dec(thread);
    t.Add(" faulted meanwhile: ExceptionCode: $");
    t.Hex(f.Code.load(std::memory_order_relaxed), 8);
    if (f.AddressUnknown.load(std::memory_order_relaxed)) {
      t.Add(", ExceptionAddress: unknown");
    } else {
      t.Add(", ExceptionAddress: $");
      t.Hex(f.Address.load(std::memory_order_relaxed), 16);
    }
    t.EndLine();
    named = true;
  }
  if (named) t.EndLine();

  off_t start = 0;
  // Every signal is held here (the handler's mask): a write past the file-size limit fails.
  const THoldFileSizeSignal fileSizeHeld;
  // Where the log is opened in the process's descriptor table (a report that does not end the
  // process, or one whose own table could not be had), a child another thread forks meanwhile
  // lets go of its copy, which would keep the log's lock for the child's life.
  TLogAppend appending(ehSignalPath.c_str());
  const int fd = OpenSignalLog(ehSignalPath.c_str(), ehSignalPreviousPath.c_str(), static_cast<int64_t>(t.Size()),
                               ehSignalSpare, start);
  if (fd >= 0) appending.Opened(fd);
  static const char kByteOrderMark[] = "\xFF\xFE";
  const iovec report[] = {{const_cast<char*>(kByteOrderMark), start == 0 ? size_t{2} : size_t{0}},
                          {const_cast<char*>(t.Data()), t.Size()}};
  const bool written = fd >= 0 && AppendWhole(fd, start, report, 2);
  if (fd >= 0) FdClose(fd);  // also lets go of the lock
  if (!written) {
    // Dropped (a cut one is cut back): as if it had not been made.
    ehFatal.store(wasFatal);
    ehExceptionLogged.store(wasLogged);
  }
  HoldSignalSpare();
  // (A report that ends the process keeps the text: see gSignalTextOwner.)
  if (!aOwnDescriptors) gSignalTextOwner.store(0, std::memory_order_release);
  return written;
}

// The handling of a signal by the thread that reports it.
struct TzfSignalReport {
  // What the signal says whose handler before the hook runs: its reporter holds it until that
  // handler returns, unless the process ends meanwhile (KeepOpenReport appends it) or a thread
  // that finds the handler left without returning forgets it first (HeldBy tells who has it: the
  // reporter's thread, 0 for none).
  static inline TzfExceptionHook* OpenHook = nullptr;
  static inline TSignalFacts OpenFacts;
  // kEnding: the report of the process's end is being appended (this one, or the fault's of a
  // thread beside the reporter): no other is.
  static constexpr uint32_t kEnding = 0xFFFFFFFFu;
  static inline std::atomic<uint32_t> HeldBy{0};

  // Forgets the open report where aThread holds it.
  static bool Forget(uint32_t aThread) {
    uint32_t holder = aThread;
    return HeldBy.compare_exchange_strong(holder, 0, std::memory_order_acq_rel);
  }

  // Takes the place of the report of the process's end; false where another has it. The open
  // report, where there is one, is forgotten (aOpen: it is the one appended).
  static bool TakeEnd(bool aOpen) {
    uint32_t held = HeldBy.load(std::memory_order_acquire);
    do {
      if (held == kEnding || (aOpen && held == 0)) return false;
    } while (!HeldBy.compare_exchange_weak(held, kEnding, std::memory_order_acq_rel));
    return true;
  }

  // The report of a fault whose handler before the hook ran beside the reporter's, and ends the
  // process, appended in place of the open one.
  static void KeepBeside(TzfExceptionHook& aHook, const TSignalFacts& aFacts, bool aEnding) {
    if (TakeEnd(false)) aHook.AppendSignalReport(aFacts, aEnding);
  }

  // The open report appended (see KeepOpenReport).
  static void KeepOpen(bool aEnding) {
    if (TakeEnd(true)) OpenHook->AppendSignalReport(OpenFacts, aEnding);
  }

  // aSelf handles aSignal (gSignalReporter holds it, taken over from aPrior): the report, then
  // what the signal does without the hook. Without a handler before the hook the process ends
  // here by the signal, with its report. Returns when the process goes on: the handler before the
  // hook returned (its report is forgotten); where that handler put another action in the hook's
  // place meanwhile, the hook stands in front of that one from now on.
  // (Not checked by the address sanitizer, as OnSignal.)
  __attribute__((no_sanitize("address"))) static void Handle(TzfExceptionHook& aHook, size_t aSlot, int aSignal,
                                                             siginfo_t* aInfo, void* aContext,
                     uint32_t aPrior, uint32_t aSelf, TNoCancellation& aNoCancellation) {
    gReporterPrior.store(aPrior);
    const uint32_t inEarlier = aSelf | kInEarlierHandler;
    const struct sigaction prev = EarlierAction(aSlot);
    const bool earlier = IsHandler(prev);
    // abort() ends the process once the handlers return, whatever they did (even where SIGABRT is
    // ignored); any other SIGABRT the process sends itself does what its action does.
    const bool byAbort = aSignal == SIGABRT && aInfo && aInfo->si_pid == ::getpid() && RaisedByAbort(aContext);
    const bool ends = !earlier && (prev.sa_handler == SIG_DFL || !SentSignal(aSignal, aInfo) || byAbort);
    if (!earlier && !ends) {  // a sent signal the process ignores: it goes on, and nothing is reported
      gSignalReporter.store(aPrior, std::memory_order_release);
      return;
    }
    gReportedSignal.store(aSignal);
    // The process ends by it: a normal end on another thread waits from now on.
    if (ends) HoldTheEnder(aSelf);
    // The raises queued before the signal are written before its report.
    AwaitQueuedRaises(aSelf);
    if (ends) AppendAndEnd(aHook, aSignal, aInfo, aContext, aSignal);
    // The report waits in this process's memory while the handler before the hook runs: that
    // handler may deal with the fault (the process goes on, and no other process ever sees it) or
    // end the process (then it is appended).
    // (Where the report of the process's end is being appended, the process ends: this one is not,
    // and the open report, which that append may be reading, is left as it is.)
    if (uint32_t held = HeldBy.load(std::memory_order_acquire); held != kEnding) {
      TakeSignalFacts(OpenFacts, aSignal, aInfo, aContext);
      OpenHook = &aHook;
      HeldBy.compare_exchange_strong(held, aSelf, std::memory_order_acq_rel);
    }
    EarlierHandlerComing();
    gSignalReporter.store(inEarlier, std::memory_order_release);
    aNoCancellation.Lift();
    HandOn(aSlot, aSignal, aInfo, aContext, true);
    aNoCancellation.Again();
    // The handler before the hook returned. Where another thread found it gone meanwhile (it was
    // taken for one that left), that thread forgot its report and may report now.
    const bool mine = Forget(aSelf);
    // A signal it raised while it held it comes now: where its action is the default, it ends the
    // process at once (with this report, as the fault's end).
    if (const int resent = gResentWhileHeld.exchange(0); resent != 0 && mine) {
      const struct sigaction action = EarlierAction(SignalSlot(resent));
      if (action.sa_handler == SIG_DFL && ReportingHook() == &aHook)
        AppendAndEnd(aHook, aSignal, aInfo, aContext, resent);
    }
    ForgetOtherFaults();
    // The hook went while the handler before it ran (past the wait of its going): nothing of it
    // is touched.
    if (ReportingHook() != &aHook) {
      // Where it gave the default back, its fault may come again: the hook's going awaits that.
      struct sigaction now {};
      if (!SentSignal(aSignal, aInfo) && SystemAction(aSignal, nullptr, &now) == 0 && !IsHandler(now))
        gComingAgain.store(aSelf, std::memory_order_release);
      LetGo(inEarlier, aPrior);
      return;
    }
    // abort() ends the process once the handlers return, whatever they did: so does this, with the
    // report (taken again where another thread forgot it meanwhile).
    if (byAbort) {
      if (mine || Retake(inEarlier, aSelf)) AppendAndEnd(aHook, aSignal, aInfo, aContext, aSignal);
      EndBySignal(aSignal);
    }
    // The process goes on: the fault was dealt with, or it comes again and is handled afresh (as
    // it would be without the hook, for ever where that handler never deals with it). A handler
    // that put another action in the hook's place (a one-shot one that installs itself again, or
    // the default or ignoring action given back) has the hook put in front of it again: the fault
    // that comes again is reported, and ends the process where that action ends it.
    PutHookInFrontAgain(aSignal, aSlot);
    if (!SentSignal(aSignal, aInfo) && !IsHandler(EarlierAction(aSlot))) gComingAgain.store(aSelf, std::memory_order_release);
    LetGo(inEarlier, aPrior);
  }

  // The report of aSignal appended, and the process ended by aEndSignal. Its facts are taken now
  // into a record of this call's own: the open report's (OpenFacts) may be another thread's, being
  // appended or taken meanwhile (a thread that took the reporter word from this one once its
  // handler before the hook returned). (A function of its own: the record is no part of the frame
  // below which that handler runs.)
  __attribute__((noinline)) static void AppendAndEnd(TzfExceptionHook& aHook, int aSignal, siginfo_t* aInfo,
                                                     void* aContext, int aEndSignal) {
    TSignalFacts facts;
    TakeSignalFacts(facts, aSignal, aInfo, aContext);
    aHook.AppendSignalReport(facts, true);
    EndBySignal(aEndSignal);
  }

  // The reporter word back to what it held before this report, where it still names this one.
  static void LetGo(uint32_t aHeld, uint32_t aPrior) {
    uint32_t seen = aHeld;
    if (!gSignalReporter.compare_exchange_strong(seen, aPrior, std::memory_order_acq_rel)) {
      seen = aHeld & ~kInEarlierHandler;
      gSignalReporter.compare_exchange_strong(seen, aPrior, std::memory_order_acq_rel);
    }
  }

  // Takes the reporter word again for this thread (aHeld: as it holds it, else free), waiting for
  // another reporter as any signal does; false where it cannot be had.
  static bool Retake(uint32_t aHeld, uint32_t aSelf) {
    const uint64_t start = MonotonicMs();
    for (;;) {
      uint32_t seen = gSignalReporter.load(std::memory_order_acquire);
      if (seen == aHeld || seen == 0) {
        if (gSignalReporter.compare_exchange_strong(seen, aSelf, std::memory_order_acq_rel)) return true;
        continue;
      }
      if ((seen & kExiting) || !WaitWhileReporter(seen, start, kSignalReportWaitMs)) return false;
    }
  }
};

namespace eh {

void ForgetOpenReport() { TzfSignalReport::HeldBy.store(0); }

void KeepOpenReport(bool aEnding) {
  if (!InHookedProcess()) return;
  // Off the stack a handler before the hook runs on, which may have little left (see
  // RunOnAlternateStack).
  RunOnAlternateStack([](void* aEnding) { TzfSignalReport::KeepOpen(*static_cast<const bool*>(aEnding)); },
                      &aEnding);
}

namespace {

// A thread whose fault comes while the reporter runs a handler before the hook past the wait (a
// slow one) runs its own handler before the hook beside it, unreported: the reporter's report
// stays open (it names this fault in a line), so that the process ending in either handler keeps
// a report of its fault. What this thread's report would say is kept here while its handler
// runs: where that handler ends the process, this report is the one appended.
struct TBesideReport {
  std::atomic<uint32_t> Thread{0};  // 0: free
  // Matches tBesideToken of the thread that took it: a thread made later with the same id (and
  // the same stack, the C library reusing it) after that one was cancelled inside its handler
  // starts with none.
  std::atomic<uint64_t> Token{0};
  TzfExceptionHook* Hook = nullptr;
  TSignalFacts Facts;
  // Where its handler runs: below the interrupted stack pointer (on the thread's own stack), or
  // on the alternate stack below the hook's frame. A thread that left it by a jump runs above.
  uintptr_t InterruptedSp = 0, AltLow = 0, HookFrame = 0;
};
constexpr int kBesideReports = 4;
TBesideReport gBeside[kBesideReports];
// The deepest a handler on its thread's own stack is looked for below the interrupted code.
constexpr uintptr_t kBesideSpan = uintptr_t{1} << 30;

bool InBesideHandler(const TBesideReport& aReport, uintptr_t aHere) {
  const uintptr_t sp = aReport.InterruptedSp;
  if (aHere < sp && sp - aHere < kBesideSpan) return true;
  return aHere >= aReport.AltLow && aHere < aReport.HookFrame;
}

thread_local uint64_t tBesideToken = 0;
std::atomic<uint64_t> gBesideTokens{0};

TBesideReport* BesideOf(uint32_t aSelf) {
  for (TBesideReport& b : gBeside)
    if (b.Thread.load(std::memory_order_acquire) == aSelf && b.Token.load(std::memory_order_relaxed) == tBesideToken) return &b;
  return nullptr;
}

// Takes what the report of aSignal on thread aSelf says, which runs its handler before the hook
// beside the reporter's; the place taken (to be let go once that handler returns), or nullptr
// where there is none or this thread holds one already (the signal came inside that handler).
__attribute__((noinline)) TBesideReport* TakeBesideReport(uint32_t aSelf, TzfExceptionHook* aHook, int aSignal,
                                                          siginfo_t* aInfo, void* aContext) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  TBesideReport* report = BesideOf(aSelf);
  if (report && InBesideHandler(*report, ContextStackPointer(aContext))) return nullptr;
  if (!report) {
    for (TBesideReport& b : gBeside) {
      // A place whose thread ended inside its handler (cancelled) is free again (one of this
      // thread's id is another thread's, which ended so).
      uint32_t held = b.Thread.load(std::memory_order_acquire);
      if (held != 0 && (held == aSelf || ThreadEnded(held))) b.Thread.compare_exchange_strong(held, 0);
      uint32_t none = 0;
      if (b.Thread.compare_exchange_strong(none, aSelf, std::memory_order_acq_rel)) {
        report = &b;
        break;
      }
    }
  }
  if (!report) return nullptr;
  tBesideToken = gBesideTokens.fetch_add(1, std::memory_order_relaxed) + 1;
  report->Token.store(tBesideToken, std::memory_order_relaxed);
  report->Hook = aHook;
  TakeSignalFacts(report->Facts, aSignal, aInfo, aContext);
  report->InterruptedSp = ContextStackPointer(aContext);
  stack_t alt{};
  const bool onAlt = ::sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_ONSTACK);
  report->AltLow = onAlt ? reinterpret_cast<uintptr_t>(alt.ss_sp) : 0;
  report->HookFrame = onAlt ? here : 0;
  return report;
}

}  // namespace

namespace {

// Whether the end at aHere, inside the handler before the hook that runs beside the reporter's
// (aReport), is the handler's of another signal that came inside that handler: that signal's
// system frame lies between aHere and where that handler began, and interrupted it. The other
// signal's handler runs where that handler runs (the thread's own stack, below the interrupted
// code; or the alternate stack, below the hook's frames), or on the alternate stack where that
// handler runs on the thread's own stack (the other signal's action asked for it).
bool InAnotherSignalsHandlerBeside(const TBesideReport& aReport, uintptr_t aHere) {
  const uintptr_t sp = aReport.InterruptedSp;
  const uintptr_t ownLow = sp > kBesideSpan ? sp - kBesideSpan : 0;
  stack_t alt{};
  const bool onAlt = ::sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_ONSTACK);
  if (!onAlt) return aHere >= ownLow && InHandlerOfAnotherSignalBetween(aHere, sp, sp, ownLow, sp);
  const uintptr_t top = aReport.HookFrame;
  if (aHere < aReport.AltLow || aHere >= top) return false;
  return InHandlerOfAnotherSignalBetween(aHere, top, top, aReport.AltLow, top) ||
         InHandlerOfAnotherSignalBetween(aHere, top, top, ownLow, sp);
}

bool KeepBesideReport(uint32_t aSelf, bool aEnding) {
  TBesideReport* report = BesideOf(aSelf);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!report || !InBesideHandler(*report, here)) return false;
  if (aEnding) {
    if (!EndsAtOnce(aSelf, true)) return true;
  } else if (uint32_t none = 0;
             !gEnder.compare_exchange_strong(none, aSelf, std::memory_order_acq_rel) && none != aSelf) {
    return true;
  }
  // The end is the handler's of another signal that came inside that handler: the process ends by
  // it as without the hook, with no report of this fault (nor of the reporter's, whose handler
  // still runs: the end waits for neither).
  if (InAnotherSignalsHandlerBeside(*report, here)) return true;
  // The process ends by this fault: the reporter's open report gives way.
  // (Off the stack that handler runs on, as KeepOpenReport.)
  if (ReportingHook() == report->Hook) {
    struct TKeep {
      TBesideReport* Report;
      bool Ending;
    } keep{report, aEnding};
    RunOnAlternateStack(
        [](void* aKeep) {
          const auto* k = static_cast<const TKeep*>(aKeep);
          TzfSignalReport::KeepBeside(*k->Report->Hook, k->Report->Facts, k->Ending);
        },
        &keep);
  }
  return true;
}

bool InBesideHandlerNow(uint32_t aSelf) {
  const TBesideReport* const report = BesideOf(aSelf);
  return report && InBesideHandler(*report, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

void ForgetBesideReports() {
  for (TBesideReport& b : gBeside) b.Thread.store(0, std::memory_order_release);
}

void BesideHandlerLeft(uint32_t aSelf) {
  if (TBesideReport* report = BesideOf(aSelf)) report->Thread.store(0, std::memory_order_release);
}

}  // namespace

namespace {

// The report is forgotten before the word is let go: no report begun after can be taken for it.
void LetGoOfReporter(uint32_t aReporter) {
  if (gSignalReporter.load(std::memory_order_acquire) != aReporter) return;
  TzfSignalReport::Forget(aReporter & kThreadBits);
  uint32_t seen = aReporter;
  gSignalReporter.compare_exchange_strong(seen, gReporterPrior.load(), std::memory_order_acq_rel);
}

void ForgetReportOf(uint32_t aReporter) { TzfSignalReport::Forget(aReporter & kThreadBits); }

}  // namespace

void TakeSignalFacts(TSignalFacts& aFacts, int aSignal, const void* aInfo, const void* aContext) {
  aFacts.Signal = aSignal;
  aFacts.HasInfo = aInfo != nullptr;
  if (aInfo) std::memcpy(&aFacts.Info, aInfo, sizeof aFacts.Info);
  aFacts.InfoAddress = reinterpret_cast<uintptr_t>(aInfo);
  aFacts.Thread = static_cast<uint32_t>(::syscall(SYS_gettid));
  aFacts.Tick = static_cast<uint32_t>(MonotonicMs());
  aFacts.When = static_cast<int64_t>(::time(nullptr));
  aFacts.FrameCount = SignalFrames(aContext, aFacts.Frames, zfCrashLogMaxFrames);
}

// A child that shares this process's memory (vfork, before its exec) touches nothing of the
// hook's: the action before the hook is put back in the child's own table and the signal taken
// again (a fault comes again by itself, a sent one is sent again), as without the hook.
void HandOnInSharingChild(int aSignal, const siginfo_t* aInfo) {
  const struct sigaction prev = EarlierAction(SignalSlot(aSignal));
  SystemAction(aSignal, &prev, nullptr);
  // Sent again, it waits until this handler returns (its mask holds every signal).
  if (SentSignal(aSignal, aInfo)) ::syscall(SYS_tgkill, ::syscall(SYS_getpid), ::syscall(SYS_gettid), aSignal);
}

namespace {
void HandleSignal(int aSignal, siginfo_t* aInfo, void* aContext, TNoCancellation& aNoCancellation);
}  // namespace

// OnSignal, HandleSignal, TzfSignalReport::Handle and HandOn are not checked by the address
// sanitizer: their frames lie between the system's signal frame and the handler before the hook,
// on whatever alternate stack the program gave that handler (16 KiB will do without the hook), once
// per signal that comes inside it too. The sanitizer's guard zones around their records (the
// actions, masks and contexts they copy) make each of those frames three times its size, and the
// handler then runs out of the room the program measured for it. The work they hand off (the
// report's text and its append) stays checked.
__attribute__((no_sanitize("address"))) void OnSignal(int aSignal, siginfo_t* aInfo, void* aContext) {
  const int savedErrno = errno;
  if (!InHookedProcess()) {
    HandOnInSharingChild(aSignal, aInfo);
    errno = savedErrno;
    return;
  }
  // libdw read a page of a module file cut in place since it mapped it: a page of zeros stands in
  // for it, and the report that read it gives its frames by module and offset. Nothing of the
  // program's is at fault, and nothing of it is changed (libdw's mappings are its own). A page of a
  // loaded module (code the reading thread runs, or data it reads, of a module whose file was
  // cut) is the program's own: its fault is the program's, as without the hook.
  if (aSignal == SIGBUS && aInfo && aInfo->si_code == BUS_ADRERR && tReadingModuleFiles &&
      !InLoadedModule(aInfo->si_addr)) {
    const size_t page = static_cast<size_t>(::getpagesize());
    void* const at = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(aInfo->si_addr) & ~(page - 1));
    if (::mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      tModuleFilePageLost = true;
      errno = savedErrno;
      return;
    }
  }
  TNoCancellation noCancellation;
  if (AsksEnderToWait(aInfo)) {
    WaitAsHeldEnder();
  } else {
    HandleSignal(aSignal, aInfo, aContext, noCancellation);
  }
  noCancellation.Lift();
  errno = savedErrno;
}

namespace {
// (Not checked by the address sanitizer, as OnSignal.)
__attribute__((no_sanitize("address"))) void HandleSignal(int aSignal, siginfo_t* aInfo, void* aContext,
                                                          TNoCancellation& aNoCancellation) {
  const int savedErrno = errno;
  gSignalsComing.fetch_add(1, std::memory_order_seq_cst);
  const size_t slot = SignalSlot(aSignal);
  // Nothing here allocates, locks or starts a thread: the signal may have come from inside the
  // allocator or the loader, holding their locks, or from inside a report of a raise.
  TzfExceptionHook* hook = ReportingHook();
  const uint32_t self = ThisThread();
  // Another thread's exec is under way (gExecMarks): the signal does at once what it does
  // without the hook, unreported, so that a fault the system would end the process by ends it
  // before the new program takes its place.
  if (AnotherThreadExecs(self)) {
    const struct sigaction prev = EarlierAction(slot);
    if (IsHandler(prev) || (prev.sa_handler == SIG_IGN && SentSignal(aSignal, aInfo)))
      gSignalsComing.fetch_sub(1, std::memory_order_acq_rel);
    errno = savedErrno;
    aNoCancellation.Lift();
    HandOn(slot, aSignal, aInfo, aContext);
    aNoCancellation.Again();
    // That handler returned: one that put another action in the hook's place (the default given
    // back) has the hook put back in front of it, as after a reported call.
    if (hook && ReportingHook() == hook) PutHookInFrontAgain(aSignal, slot);
    return;
  }
  const uint64_t start = MonotonicMs();
  bool noted = false;
  bool insideEarlier = false;  // the signal came from inside the handler before the hook this thread runs
  bool beside = false;  // its handler before the hook runs beside the reporter's, which outlasted the wait
  while (hook) {
    uint32_t seen = gSignalReporter.load(std::memory_order_acquire);
    // (The door closed by the process's normal end lets a fault in: see gProcessEnder.)
    const uint32_t ender = gProcessEnder.load(std::memory_order_acquire);
    if (seen == 0 || seen == (kExiting | self) || (ender != 0 && seen == (kExiting | ender))) {
      if (!gSignalReporter.compare_exchange_strong(seen, self, std::memory_order_seq_cst)) continue;
      NoLongerComingAgain(self);
      // The hook is read again once this thread holds the report: a hook that goes away waits for
      // a report that holds it (its destructor), and one gone before is not used.
      hook = ReportingHook();
      if (!hook) {
        gSignalReporter.store(seen, std::memory_order_release);
        break;
      }
      gSignalsComing.fetch_sub(1, std::memory_order_acq_rel);  // the report's own state covers it now
      TzfSignalReport::Handle(*hook, slot, aSignal, aInfo, aContext, seen, self, aNoCancellation);
      errno = savedErrno;
      return;
    }
    if (seen == (self | kInEarlierHandler)) {
      // This thread ran the handler before the hook for an earlier signal. The signal comes from
      // inside it (its stack pointer lies where that handler runs), or that handler was left
      // without returning (a jump, a C++ exception) and the thread went on: its report is
      // forgotten and this signal is reported afresh.
      if (!InEarlierHandlerAt(ContextStackPointer(aContext), static_cast<const ucontext_t*>(aContext)->uc_sigmask)) {
        LetGoOfReporter(seen);
        continue;
      }
      // From inside it: a fault that handler's mask holds ends the process as the system would
      // end it (with the report); a signal sent meanwhile waits until that handler returns.
      if (HeldByEarlierHandler(aSignal)) {
        if (!SentSignal(aSignal, aInfo)) EndBySignal(aSignal);
        sigaddset(&static_cast<ucontext_t*>(aContext)->uc_sigmask, aSignal);
        gResentWhileHeld.store(aSignal);
        ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), aSignal);
        gSignalsComing.fetch_sub(1, std::memory_order_acq_rel);
        errno = savedErrno;
        return;
      }
    }
    // The process ends normally (no report begins now), or the signal came inside this thread's
    // own report or the handler before the hook: it goes on as without the hook.
    insideEarlier = seen == (self | kInEarlierHandler);
    if ((seen & kExiting) || (seen & kThreadBits) == self) break;
    insideEarlier = false;
    // Another thread reports its signal (heap damage often faults on several at once) and ends
    // the process by it: ending the process now would cut that report.
    if (!noted) NoteOtherFault(self, aSignal, aInfo);
    noted = true;
    // (A reporter this thread waited for to the end once is not waited for again.)
    if (!WaitWhileReporter(seen, start, tOutwaited == seen ? 0 : kSignalReportWaitMs)) {
      // A reporter still in the handler before the hook past the wait (a slow one, or one taken for
      // still running where the system shows nothing) keeps no other fault unreported. Where this
      // signal has a handler before the hook too, that handler runs now, beside the reporter's,
      // and whichever of them ends the process keeps its fault's report (TBesideReport). Where
      // this signal ends the process, the reporter's report is forgotten (it is made again should
      // its fault come again) and this one is reported.
      if ((seen & kInEarlierHandler) && gSignalReporter.load(std::memory_order_acquire) == seen) {
        tOutwaited = seen;
        if (IsHandler(EarlierAction(slot))) {
          beside = true;
          break;
        }
        LetGoOfReporter(seen);
        continue;
      }
      break;
    }
    // It let go (its signal was dealt with): this one is handled afresh. The same reporter going
    // into the handler before the hook has not let go.
    if ((gSignalReporter.load(std::memory_order_acquire) & kThreadBits) != (seen & kThreadBits)) noted = false;
  }
  errno = savedErrno;
  // A signal that ends the process by its default action stays counted: nothing else ends the
  // process before it.
  const struct sigaction prev = EarlierAction(slot);
  if (IsHandler(prev) || (prev.sa_handler == SIG_IGN && SentSignal(aSignal, aInfo)))
    gSignalsComing.fetch_sub(1, std::memory_order_acq_rel);
  TBesideReport* const besideReport = beside ? TakeBesideReport(self, hook, aSignal, aInfo, aContext) : nullptr;
  aNoCancellation.Lift();
  HandOn(slot, aSignal, aInfo, aContext);
  aNoCancellation.Again();
  if (besideReport) {
    // That handler returned: the process goes on. One that put another action in the hook's
    // place has the hook put back in front of it, as for the reporter.
    besideReport->Thread.store(0, std::memory_order_release);
    if (ReportingHook() == hook) PutHookInFrontAgain(aSignal, slot);
  }
  // Called again inside itself, that handler put another action in the hook's place: the hook
  // stands in front of it again, as after its outer call (the fault that comes again in the outer
  // call is reported, and ends the process with its report where that action ends it).
  if (insideEarlier && ReportingHook() == hook) PutHookInFrontAgain(aSignal, slot);
  errno = savedErrno;
}
}  // namespace

}  // namespace eh

}  // namespace zf
