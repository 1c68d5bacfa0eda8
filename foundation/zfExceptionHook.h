// The exception hook and its crash log.
//
// Every C++ exception raised anywhere in the process (the hook stands in for the run time's raise
// entry, __cxa_throw, and passes every raise on unchanged) and every fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, and SIGABRT: abort; the handler chains to the one installed before it)
// is reported with its call stack to the crash log: the engine's home directory + the program name + "Exception.log".
// A raise's frames come from the C library's unwinder (backtrace) and are named through elfutils'
// libdw (function, source file and line where the binary or this computer's debug folder carries
// debug information; no debug-information server is asked); a signal's are found without either
// (rule 6 below). A raise's report is made on the process's report thread (rule 9).
//
// Crash log: UTF-16LE, a new or empty file starts with FF FE; reports follow one another, every
// line ended by CR LF. A report:
//    *** Server started ***                    (the first report of the hook only)
//   Time: [<tick count>] <local date and time>
//   ExceptionInfo: nil                          (a C++ exception)
//   ExceptionInfo: $<address>                   (a signal: its record, as below)
//     ExceptionRecord: $<address>
//       ExceptionCode: $<code> = <description>  (the code of the signal's kind; a signal sent by
//                                                kill, sigqueue or tgkill: $00000000 = SIGSEGV
//                                                sent by process <pid> (user <uid>), not raised
//                                                by a fault of this process, and address 0; one
//                                                the process sent itself, as abort does: "...
//                                                sent by this process to itself (abort or raise)")
//       ExceptionFlags: $00000000
//       ExceptionRecord: $00000000
//       ExceptionAddress: $<faulting address>   ("unknown (a general protection fault: the system
//                                                gives no address)" where the system gives none)
//     ContextRecord: nil
//   Exception: <class name>                     ("Exception: nil!" for a signal)
//   Server suspended: true                      (once the fatal flag is set, by later reports)
//   Message: <message>                          (an exception object with a message)
//   Filesize / Filedate / Computer / User       (the program file and who runs it)
//   ThreadID / ProcessID / Version
//   62 "-", "Callstack (Frames):", one line per frame "[<address>] <file> <function> (Line <n>)"
//     (a signal's: "[<address>] <module>+$<offset in its file>"; every address 16 digits; a
//     raise's frame whose module was unloaded before the report was made: "[<address>] <module
//     file>+$<offset> (unloaded)", never named after a module loaded in its place; not marked
//     where a module from its file is at its place and neither has a build id to tell them apart)
//   62 "=", an empty line, and for the report that set the fatal flag the asterisk block.
// After a signal's report, one line for each other thread that faulted while it was written:
//   ThreadID <id> faulted meanwhile: ExceptionCode: $<code>, ExceptionAddress: $<address>
// and an empty line.
// Not reported: EAbort "Operation aborted", the class names EzfSharedMemoryDisconnected and
// EDelayedCall, and "External exception 406D1388". Fatal: EOutOfMemory (and std::bad_alloc),
// EInvalidPointer, EAccessViolation, EPrivilege, EStackOverflow, EAssertionFailed, EAbstractError
// and every signal (a signal reported ends the process); the first fatal report sets the flag.
//
// Rules the hook keeps whatever happens while it writes:
//   1. It never reports itself: an exception raised while a thread writes a report, or is inside the
//      hook's locks (a signal's handler that raises there), is passed on unreported, and any
//      failure of the report drops that report; the raise it was about goes on unchanged.
//   2. Reports are whole: one process-wide gate serialises them, the file is locked (flock)
//      while a report is appended, and each report is one write; one the disk cannot take whole
//      is cut back to where it began, so a report never follows cut text.
//   3. A log that cannot be written (no folder, a folder or FIFO in its place, another owner, a
//      full disk) fails at once; the log is opened without ever waiting and only where it is a
//      regular file; only another writer's lock is waited for, and at most once in vain:
//      after a failed append the hook writes nothing for zfCrashLogPauseMs, so a raise never
//      waits on the log.
//   4. The newest reports are kept: a report that would take the file past zfCrashLogMaxSize
//      first renames it to the previous log (the same name + ".1", replacing the one before)
//      and starts a new one.
//   5. Routine raises do not fill the log: a raise like one already reported by the hook (the
//      same class, message without its digits and call stack; a damaged block after another)
//      is not reported again, and once the hook's reports of non-fatal raises reach
//      zfCrashLogRunBudget bytes one line says so and only fatal ones follow.
//   6. A fatal signal is reported with async-signal-safe work only: no allocation, no lock but
//      the file's, no thread. What needs more is left out of that report: frames are walked
//      along the frame pointers and given as addresses with their module and offset (no names;
//      the walk ends at the first address outside code), and the program file's facts are those
//      read when the hook came into force. One thread reports at a time: another whose signal
//      comes meanwhile (a fault inside the report of a raise too) waits for it (up to two
//      seconds) and is named in one line after it; a reporter whose thread ended inside the
//      handler before the hook (pthread_exit) lets go. While the handler runs, every signal is
//      held on its thread: a second one, or another signal whose handler would call exit, cannot
//      cut the report or end the process, and a write past the file-size limit fails (and is cut
//      back) instead of ending the process by SIGXFSZ. The raises queued before the signal are
//      written before its report (a second at most).
//   7. A reported signal ends the process by that signal, whatever the other threads do: exit,
//      quick_exit and _exit on another thread wait for a report that runs (and, once they have
//      begun, a fault of another thread is still reported and holds the ending thread until it
//      has ended the process, also once the hook's objects are gone), as does the unit's stop
//      and a hook object that goes away (the
//      report it began keeps using it); one that outlasts the wait (five seconds) ends the
//      process by its signal from there. A handler before the hook still running after two
//      seconds is waited for the same five where the system shows its thread still in it (its
//      stack pointer on the alternate stack the handler was called on where the thread waits in
//      a system call, else the mask it was called with); one that left by a jump, its thread
//      going on, lets the end go on as it would without the hook (but for one that keeps the
//      handler's mask and then never makes a system call, which cannot be told from a handler
//      still running). An exit on the
//      reporting thread itself (a handler of another fault inside the report) ends it by the
//      reported signal too. The exceptions are the handler before the hook's: the report is
//      taken first and that handler is called after it, as the system would call it (its mask
//      and flags, on the stack they ask for; a one-shot SA_RESETHAND one once, the signal then
//      taking its default action); an exit it calls is its own, and the report is appended. Where
//      it returns, leaves by a jump or a C++ exception, or ends its thread, the process goes on:
//      the report never reaches the log, and the next fault is reported afresh. A report reaches
//      the log only for a process that ends by its fault (see zfehSignalReport.h), so processes
//      sharing the log never see one another's reports move.
//      A signal sent by kill, sigqueue or tgkill is reported as sent, with its sender, not as a
//      fault.
//   8. A fault is reported wherever the process stands: the handlers run on an alternate signal
//      stack (the main thread's is made with the handlers, every thread started through the C
//      library has its own to its very end, see zfExceptionHookEntry.cpp), so a stack overflow is
//      reported; the fault signals are unblocked on the main thread at installation and on every
//      thread started through the C library (a thread that blocks them itself ends at the
//      system's default, unreported); and
//      a descriptor held from when the hook came into force is closed for the report right
//      before the open that needs it, on a descriptor table of the reporting thread's own where
//      the report ends the process, so a process out of descriptors is reported too.
//   9. A raise's report never holds up the raise for long: the raising thread takes the stack
//      and the message, queues them and waits at most zfRaiseReportWaitMs; the report thread
//      (started when a report is queued, ending once the queue is empty; exit and quick_exit
//      let it write what is queued first) names the frames and writes. A raise like one queued or reported
//      costs a look in a set. The report's locks are taken across fork: a child inherits none
//      held (a fork made by a signal's handler on a thread inside the hook does not wait for that
//      thread: its child makes no raise reports); a child of a process with threads starts no thread and reports on the raising
//      thread, holding none of its signals and naming no frame that is not named already (module
//      and offset instead), its text made in place in a buffer of the hook's; a report whose wait
//      for another process's lock was given up there is deferred, not lost (appended with the next
//      report, by zfAwaitRaiseReports or at exit). A process that ends by _exit loses the reports still queued. A thread
//      is not cancelled inside the hook: a cancellation acts at its next cancellation point.
// When the crash log's folder cannot be made at start-up, the program runs without a crash log
// and says so in one line on standard error.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "platform/rtl/rtlText.h"
#include "platform/rtl/rtlUnits.h"

namespace zf {

using rtl::UnicodeString;
class TzfExceptionHook;
namespace eh {
struct TSignalFacts;
class TReportText;
void HookGoes(const TzfExceptionHook& aHook);
}

// A log that a report would take past this size is kept as the previous log and a new one begun.
inline constexpr int64_t zfCrashLogMaxSize = 16 * 1024 * 1024;
// The bytes of non-fatal reports one hook writes at most.
inline constexpr int64_t zfCrashLogRunBudget = 768 * 1024;
// After a failed append nothing is written for so long (milliseconds).
inline constexpr uint64_t zfCrashLogPauseMs = 10000;
// Frames listed per report at most.
inline constexpr int zfCrashLogMaxFrames = 48;

// The modules that held a raise's frames when it was raised, taken on the raising thread from the
// C library's list of modules (no debug information read): a module unloaded before the report is
// made is not taken for the one loaded in its place.
struct TzfFrameModules {
  bool Taken = false;
  // The C library's counts of modules loaded and unloaded then (dl_iterate_phdr's).
  uint64_t Adds = 0, Subs = 0;
  struct TModule {
    uintptr_t Base = 0;  // its load address
    std::string File;    // its file as the C library names it; empty: the program
    std::string BuildId;  // its GNU build id then; empty where it has none
  };
  std::vector<TModule> Modules;
  // Each frame's module (an index into Modules); -1: none held it.
  int8_t Of[zfCrashLogMaxFrames + 2] = {};
};

// What one report is about.
struct TzfRaiseInfo {
  bool HasObject = false;        // an exception object (not a signal)
  std::string ClassName;         // the object's class name
  bool HasMessage = false;       // the object is an exception with a message
  UnicodeString Message;
  // A signal: the code of its kind (e.g. $C0000005) and the faulting address.
  bool IsSignal = false;
  uint32_t Code = 0;
  uintptr_t RecordAddress = 0;
  uintptr_t FaultAddress = 0;
  void* const* Frames = nullptr;  // return addresses, innermost first
  // The frames are named only where a name is known already, else given by module and offset:
  // the report is made where reading the debug information would hold up the raise.
  bool RawFrames = false;
  // The modules that held the frames when it was raised; nullptr: those that hold them when the
  // report is made.
  const TzfFrameModules* Modules = nullptr;
  uint32_t ThreadId = 0;          // the thread it happened on; 0: the reporting thread
  int FrameCount = 0;
  // When it happened (the report's "Time:" line): a tick count and the seconds since 1970;
  // 0: when the report is made.
  int64_t Tick = 0;
  int64_t When = 0;
};

class TzfExceptionHook {
 public:
  // The crash log in the home directory ("ZofrinDB3\zfRecover" sub-path). Becomes the process's
  // hook until it is destroyed, when the one before it (if any) is put back.
  TzfExceptionHook();
  // The same with the crash log at aFileName. An empty name makes a quiet hook: while it is the
  // process's hook nothing is reported (a process that raises by the thousand, such as a fuzz run,
  // turns the log off with one).
  explicit TzfExceptionHook(UnicodeString aFileName);
  ~TzfExceptionHook();
  TzfExceptionHook(const TzfExceptionHook&) = delete;
  TzfExceptionHook& operator=(const TzfExceptionHook&) = delete;

  const UnicodeString& FileName() const { return ehFileName; }
  // Whether a fatal report has been written (never cleared).
  bool FatalFlag() const { return ehFatal; }

  // The previous log, where a full one goes.
  UnicodeString PreviousFileName() const { return ehFileName.empty() ? UnicodeString() : ehFileName + u".1"; }

  // Writes the report on aInfo; answers False when it was left out or dropped (eh::tReportLost tells
  // the two apart). Never raises.
  bool Report(const TzfRaiseInfo& aInfo);
  // Whether a report of a raise of class aClassName would be written now: not while an append
  // failed less than zfCrashLogPauseMs ago, nor for a non-fatal class once the budget is spent.
  bool Takes(const std::string& aClassName) const;
  // An append failed less than zfCrashLogPauseMs ago.
  bool Paused() const;
  // Whether a raise of class aClassName that Takes refuses is lost: the log pauses after a failed
  // append, and would take it otherwise (a raise past the budget, or a quiet hook's, is left out).
  bool LosesWhilePaused(const std::string& aClassName) const;
  // Writes that aCount raises were not reported (the queue of reports was full), the count on a
  // line of its own; False when dropped (eh::tReportLost: the log failed or pauses, and the raises
  // it counts are not made). Never raises.
  bool NoteDroppedRaises(uint64_t aCount);
  // The report of a fatal signal, made and appended with async-signal-safe calls only.
  void ReportSignal(int aSignal, const void* aInfo, const void* aContext) noexcept;
  // The reports of raises made on the raising thread that another process's lock on the log held
  // past zfRaiseReportWaitMs are deferred, not lost: kept in order and appended, in one piece, with
  // the next such report, by WriteDeferred or dropped by DropDeferred (all under eh::gGate;
  // eh::gDeferredReports counts them without a hook).
  // Appends them, waiting for another writer's lock aLockWaitMs at most; False while they wait
  // still, or where the log failed: it drops them, as it drops any report, and they are counted as
  // not made (zfAwaitRaiseReports answers false), as they are where the next report takes them
  // along into a log that fails.
  bool WriteDeferred(uint64_t aLockWaitMs);
  // Forgets them (a forked child's copy, a hook that stops being the process's); how many.
  uint64_t DropDeferred();

 private:
  friend struct TzfSignalReport;  // the signal handler's handling
  // Makes the report of a fatal signal from what was taken when it came and appends it to the log
  // in one piece (async-signal-safe); with aOwnDescriptors on a descriptor table of the thread's
  // own (the process ends after it). False when it was dropped.
  bool AppendSignalReport(const eh::TSignalFacts& aFacts, bool aOwnDescriptors) noexcept;
  // Holds a descriptor for the next signal report again, where none is held.
  void HoldSignalSpare() noexcept;
  // The report's text, empty when it is left out.
  UnicodeString BuildReport(const TzfRaiseInfo& aInfo);
  // The text of a raise's report made on the raising thread (aInfo.RawFrames), in aText with
  // nothing allocated; False, with nothing changed, where aText could not hold it.
  bool ComposeRawReport(const TzfRaiseInfo& aInfo, eh::TReportText& aText);
  // Appends aText under the file lock, waiting for another writer's lock aLockWaitMs at most;
  // False when dropped (eh::tLogBusy: the wait was given up).
  static constexpr uint64_t kNoLockWaitLimit = ~uint64_t{0};
  bool Append(const UnicodeString& aText, uint64_t aLockWaitMs = kNoLockWaitLimit);
  // The same with the text already UTF-16LE.
  bool AppendBytes(std::string_view aBytes, uint64_t aLockWaitMs);
  // Appends aReport, made on the raising thread, after the deferred reports, waiting for another
  // writer's lock zfRaiseReportWaitMs at most; where that wait is given up, aReport is deferred
  // too (True) while they fit in kMaxDeferredBytes, else given up (False, eh::tLogBusy).
  bool AppendFromRaisingThread(std::string_view aReport);
  static constexpr size_t kMaxDeferredBytes = size_t{1} << 20;
  bool TakesReport(bool aFatal) const;
  // The end of the budget: one line, once.
  void NoteBudgetSpent();
  // What the signal report takes from before the signal.
  void PrepareForSignals();
  // The copy of the hook in force when the process began to end, which its faults are reported to
  // once that hook went (see zfehSignalReport.h): made in storage of its own, never destroyed, and
  // never the process's hook.
  struct TEndCopy {};
  explicit TzfExceptionHook(TEndCopy) {}
  // Takes what a signal report needs of aHook, which goes.
  void CopySignalLog(const TzfExceptionHook& aHook);
  friend void eh::HookGoes(const TzfExceptionHook& aHook);

  UnicodeString ehFileName;
  std::atomic<bool> ehExceptionLogged{false};
  std::atomic<bool> ehFatal{false};
  // Read by raising threads (Takes), written by the one that writes the report.
  std::atomic<uint64_t> ehFailedSince{0};  // tick count of the last failed append; 0: none
  bool ehWaitedInVain = false;  // a wait for another writer's lock ended in failure: no more waits
  std::atomic<int64_t> ehReportedBytes{0};  // bytes of non-fatal reports written
  bool ehBudgetNoted = false;
  std::unordered_set<uint64_t> ehSeen;  // the raises reported (their hash)
  std::string ehDeferred;  // the deferred reports, UTF-16LE, in order
  uint64_t ehDeferredCount = 0;
  // For the signal report and a raise's made on the raising thread: the log's names (UTF-8), the
  // program file's facts as UTF-16LE, and the local time's offset from UTC in seconds.
  std::string ehSignalPath, ehSignalPreviousPath, ehSignalFacts, ehSignalVersion;
  long ehUtcOffset = 0;
  // A descriptor (of /dev/null) held for the signal report and closed by it: a process out of
  // descriptors still gets its report. -1: none.
  std::atomic<int> ehSignalSpare{-1};
  TzfExceptionHook* ehPrevious = nullptr;
};

// The process's hook; nullptr when none.
TzfExceptionHook* zfExceptionHook();

// Reports the raise of aObject of aType; the stack starts at aRaiser, the return address into the
// raising function (the raise entry calls it). Never raises. The raising thread takes the stack
// and the message and waits at most zfRaiseReportWaitMs: the frames are named and the report
// written on the process's report thread (started when a report is queued, ending once none is).
void zfReportRaise(void* aObject, const std::type_info* aType, void* aRaiser) noexcept;
// The longest a raise waits for its report (milliseconds).
inline constexpr uint64_t zfRaiseReportWaitMs = 25;
// Waits until the reports of the raises made before the call are written, or known not to be, at
// most aLimitMs, appending the deferred ones (another process held the log); False when some are
// still to be written, or were not made: the log could not take them (its open or its write failed:
// no descriptor left, no permission, a full disk, the file-size limit, a write cut back; or it
// paused after such a failure, also of the line that counts raises dropped or ends the budget), they were
// lost with the deferred ones, or left unreported (a child forked while its parent made a report
// reports no raise). Once a report was not made it answers False until a hook is made anew (a
// forked child counts anew too). A raise left out on purpose (one like a raise already reported, one
// past the budget, one made inside the hook, a quiet hook's) is no failure.
bool zfAwaitRaiseReports(uint64_t aLimitMs);
// The system's id of the report thread; 0 while none runs. It holds no lock across fork.
uint32_t zfRaiseReportThread();
// Defined beside the raise entry: touching it links the entry into every program of the hook.
extern bool zfRaiseEntryLinked;

// The unit: its start creates the process's hook (and installs the signal handlers), its stop
// frees it.
rtl::TUnitInit& zfExceptionHookUnit();

}  // namespace zf
