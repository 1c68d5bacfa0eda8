// The report of a fatal signal, and the handler that makes it.
//
// OnSignal, installed for every signal of kSignals, reports a fault to the process's hook with
// async-signal-safe work only, then does what the signal does without the hook (HandOn, see
// zfehEarlierHandler.h). One thread reports at a time: gSignalReporter names it.
//
// Contract (which rule decides how a process ends):
//   - A reported signal ends the process by that signal. Where a handler stood before the hook,
//     what the report says is taken (TSignalFacts, in this process's memory only), that handler
//     called (HandOn), and the report appended to the log, in one piece, only where the process
//     ends by the fault or that handler ends it (exit, _exit, abort, a fault its mask holds):
//     KeepOpenReport, called by every such end. Where the process goes on (that handler returned,
//     left by a jump or a C++ exception, ended its thread, or was given up by a hook that went), the
//     report is forgotten: nothing of it was ever in the log, so the log is only ever appended to
//     and nothing another process wrote moves.
//   - A thread whose fault comes while the reporter's handler before the hook outlasts the wait,
//     and whose own signal has a handler before the hook, runs that handler beside it unreported;
//     its report's facts are kept meanwhile (TBesideReport), and appended where that handler ends
//     the process. A reporter whose handler gave the default back and returned has its fault
//     awaited by a normal end that comes meanwhile (gComingAgain).
//   - A handler that puts another action in the hook's place while it handles its signal (a
//     one-shot one that installs itself again) has the hook put back in front of that action.
//     One that sets it through sigaction, signal or the C library's other entries that set an
//     action (the entry unit's stand-ins) never takes the hook's place at all: the action is
//     taken as the one before the hook at once
//     (ProgramSetsAction), so that a fault of another thread meanwhile still comes to the hook
//     and, where that action ends the process, ends it with its report.
//   - A child forked while another thread reported starts with no report in progress; a child
//     that shares this process's memory (vfork) touches nothing of the hook's: its signals take the
//     actions before the hook.
//   - The end of the process (exit, quick_exit, _exit, the unit's stop), an exec that replaces its
//     program and a hook that goes away wait for a report that runs (kExitWaitMs) and end the
//     process by its signal when it outlasts that; an exec changes nothing of the hook's else (it
//     may fail, and the process go on), and one in a vfork child waits for nothing. A fault that
//     comes on another thread once a normal end (exit, quick_exit, _exit) has begun is reported
//     all the same, and holds the ending thread (a signal of the hook's sent to it; where that
//     cannot reach it, the last exit handler, HoldTheLastExit) until its report has ended the
//     process: without the hook it would have ended it at once.
//     The end's reports go to the hook in force when it began, and to its copy once that hook went
//     (HookGoes): its handlers stay to the last. A hook that goes away while the process goes on
//     leaves a handler before it that is still running then to decide for itself, its report
//     taken back.
//   - No thread is cancelled while it handles a signal or waits for a report (OnSignal, the end of
//     the process, a hook that goes away): a cancellation then acts at its next cancellation point
//     after them; the handler before the hook runs with the thread's own cancellation state.
//   - Nothing here allocates, takes gGate or starts a thread. Its waits pause through PauseMs (the
//     system call itself): a sanitizer's wrapper of the C library's sleep takes a lock that the
//     interrupted thread, or the one it holds, may have.
#pragma once
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/zfExceptionHook.h"

namespace zf::eh {

// The end of the process waits so long for a report that runs (milliseconds).
constexpr uint64_t kExitWaitMs = 5000;

// What a signal's report says, taken when the signal comes: its report's text is made from it
// when it is appended.
struct TSignalFacts {
  int Signal = 0;
  bool HasInfo = false;
  siginfo_t Info{};
  uintptr_t InfoAddress = 0;
  uint32_t Thread = 0;  // the system's id of the thread the signal came to
  uint32_t Tick = 0;
  int64_t When = 0;  // seconds since 1970
  int FrameCount = 0;
  uintptr_t Frames[zfCrashLogMaxFrames];
};

// The report open while the handler before the hook runs is appended to the log now, where there
// is one: the process ends by its fault (aEnding: right after, so the report takes a descriptor
// table of its own) or that handler ends it. Async-signal-safe.
void KeepOpenReport(bool aEnding);
// Takes what the report of aSignal says (async-signal-safe).
void TakeSignalFacts(TSignalFacts& aFacts, int aSignal, const void* aInfo, const void* aContext);
// The process ends at once (_exit): where the calling thread is in the handler before the hook,
// that handler ends it, and its report stays.
void ProcessEndsNow();
// The program is about to be replaced (an exec, on any thread, also from a signal's handler): while
// another thread reports a fault whose report ends the process, or a fault has begun that will,
// the caller waits for it as the process's end does (ProcessEndsNow): the fault ends the process
// with its report, as it would have before the exec without the hook. Otherwise it returns at
// once: nothing of the hook's is changed, so an exec that fails leaves the process as it was. It
// returns at once too where the fault is in the hands of the handler before the hook (that
// handler decides; without the hook the exec would not wait for it, and that handler's exit may
// wait for this very thread), or ends the process by its exit, or runs on the calling thread: the
// program is replaced with no report. The exec it lets go on is marked under way until it returns
// (ProgramNotReplaced), each exec with a mark of its own (several threads may exec at once): a
// fault that comes on a thread other than an execing one meanwhile takes its action without the
// hook at once, unreported. A child that shares this process's memory (vfork) waits for
// nothing. Async-signal-safe.
void ProgramIsReplaced();
// The exec that ProgramIsReplaced let go on returned (it failed): its own mark is cleared (another
// thread's exec still under way stays marked), and where no exec is under way any more, faults are
// reported again. Async-signal-safe.
void ProgramNotReplaced();
// The process's normal end (exit) is called. Where the calling thread runs the handler before the
// hook (the reporter's, or one beside it) while another thread's normal end waits for it inside
// the exit handlers, that handler ends the process: its report stays, and true: the process is to
// end at once (_exit with the same status), since the other end runs the exit handlers already.
bool ExitBesideAnotherEnd();
// The last of the exit handlers of exit and quick_exit (registered at start-up, before any other,
// so that it runs after them all, right before the process ends): the thread that ends the process
// normally goes no further while another thread's report that ends the process runs, a fault that
// came during the end whose hold of this thread (HoldTheEnder) could not take effect (every signal
// blocked on it, or a handler of the program's in front of the hook's, which the hook's signal
// does not reach); that report then ends the process by its fault. Async-signal-safe.
void HoldTheLastExit();
// The program sets or reads aSignal's action (sigaction and the like: the entry unit's stand-ins)
// on a thread at aStackPointer. Inside a handler before the hook that the hook called (the handler
// itself, or one called inside it), for a signal the hook stands in front of, it is the action
// before the hook that is set or read (the system would give that handler that one), and the hook
// stays in front: true, *aBefore (where given) the action before the hook as the system would hold
// it now. False where the call is not taken here (it goes to the system). Async-signal-safe.
bool ProgramSetsAction(int aSignal, const struct sigaction* aAction, struct sigaction* aBefore,
                       uintptr_t aStackPointer);
// The program holds (aHold) or lets through aSignal in its thread's mask (sigset) at aStackPointer.
// Inside the handler before the hook that the reporting thread runs, a fault signal, which the
// hook lets through there so that a fault inside it is reported, is held as that handler's mask
// would hold it: a fault that comes inside it then ends the process as the system would end it,
// with its report (see HeldByEarlierHandler). True there, aWasHeld telling whether that handler
// held it before; false where the call is not taken here (the thread's mask is the one to change).
// Async-signal-safe.
bool ProgramHoldsSignal(int aSignal, bool aHold, uintptr_t aStackPointer, bool& aWasHeld);
// Whether the calling code runs in the process that installed the hook, not in a child that
// shares its memory (vfork), which must leave everything of the hook's as it was.
bool InHookedProcess();

// aHook goes (its destructor, before it leaves the chain of hooks): where it was the hook in force
// when the process began to end (exit, quick_exit), a copy of what its signal reports need takes
// its place for the rest of the end, so that a fault after it went is still reported.
void HookGoes(const TzfExceptionHook& aHook);

// Installs the handlers (once), keeping the ones before them in gPrevious; puts those back.
void InstallSignals();
void RemoveSignals();
// The hook goes away: a report that runs on another thread, begun with it, is let finish.
void AwaitSignalReports();
// The calling thread's routine has returned: where it was left reporting a signal whose handler
// before the hook it left without returning (a jump, a C++ exception), the process went on, and
// that report is taken back. Async-signal-safe.
void ThreadRoutineReturned();

// Where a frame of a signal report lies: its mapping's file (the name, cut at kModuleNameMax) and
// the offset in it, and whether the mapping holds code.
constexpr size_t kModuleNameMax = 200;
struct TFrameModule {
  bool Found;
  bool Executable;
  bool Readable, Writable;
  uintptr_t Offset;
  size_t NameLength;
  char Name[kModuleNameMax];
};
extern TFrameModule gFrameModules[zfCrashLogMaxFrames];
// Finds the mapping of each of aAddresses in /proc/self/maps (gFrameModules), with one descriptor
// for the time of the reading (aSpare where the process is out of descriptors).
void FindModules(const uintptr_t* aAddresses, int aCount, std::atomic<int>& aSpare);

}  // namespace zf::eh
