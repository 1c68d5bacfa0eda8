// The judgement of the handlers installed before the hook.
//
// The hook stands in front of the handler each fault signal had before it (gPrevious). What a
// signal does without the hook is decided here: HandOn calls that handler with the mask and flags
// its action asked for, on the stack they ask for (the interrupted one where it did not ask for
// SA_ONSTACK, or where the thread's alternate stack is the one made for the hook), or ends the
// process by the default action (EndBySignal, which first appends a report open meanwhile: the
// process ends by a fault). The end of the process asks StillInEarlierHandler whether a reporting
// thread still runs that handler.
//
// Contract: everything here is async-signal-safe (it may run from exit inside a signal handler).
#pragma once
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zf::eh {

// The signals reported: the faults, and SIGABRT.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// The actions before the hook's, by slot.
extern struct sigaction gPrevious[kSignalCount];
size_t SignalSlot(int aSignal);

// Sets or reads aSignal's action in the system's table, past the entry unit's stand-in for
// sigaction (the next definition: a sanitizer's, else the C library's). Every action the hook sets
// or reads for itself goes this way. As sigaction answers.
int SystemAction(int aSignal, const struct sigaction* aAction, struct sigaction* aBefore);
// Whether the calling thread, at aStackPointer, runs inside a handler before the hook that the
// hook called on it (any of them: a signal inside one has it, or another, called below it). A
// handler left by a jump leaves its call behind until the hook's call that made it is left too;
// it is no longer taken for one the thread runs once the thread's stack pointer lies outside it.
// A handler of another signal that came inside one on the thread's own stack and runs on the
// alternate stack (its action asked for it) runs inside it too (its signal frame tells).
bool InsideEarlierHandlerCall(uintptr_t aStackPointer);
// Ends the process by aSignal's default action now (let go alone, past any sanitizer's stand-ins).
void EndBySignal(int aSignal);
// Whether aAction calls a handler (not the default or ignoring action).
bool IsHandler(const struct sigaction& aAction);
// What the signal does without the hook: the handler before it (with the mask and flags its action
// asked for; a one-shot one once), or the default action. aReporter: the call is the reporter's,
// whose thread the end of the process may ask after.
void HandOn(size_t aSlot, int aSignal, siginfo_t* aInfo, void* aContext, bool aReporter = false);
// Whether thread aThread still runs the handler before the hook that the reporter called, as far
// as the system shows it; yes where the system shows nothing (no /proc): the end of the process
// then waits for it and ends by the fault.
bool StillInEarlierHandler(uint32_t aThread);
// Whether thread aThread waits in a system call other than the return from a signal handler (or
// the process's or thread's id), as far as the system shows it (no where it shows nothing, or the
// thread runs).
bool InSystemCallOfItsOwn(uint32_t aThread);
// The threads seen so far by HandOverMayBeUnderWay, and the processor time each had run then.
struct TSeenHandOvers {
  static constexpr size_t kMost = 4096;
  uint32_t Thread[kMost];
  uint64_t RanNs[kMost];
  size_t Count = 0;
};
// Whether the system may have handed a signal the hook takes to another thread's handler of the
// hook that has not yet counted itself in: a thread other than aSelf and aSkip that runs or waits
// for a processor, its mask holding every signal the hook takes, as the hook's handler holds them
// from the hand-over on. A thread that holds them of its own and runs looks the same; one that
// has run kHandOverRunNs of processor time since it was first seen (in aSeen) is no hand-over, nor
// is one first seen once aSeen is full. No where the system shows nothing (no /proc). The look
// ends at aUntilMs (MonotonicMs), the threads it has not reached by then taken for hand-overs.
bool HandOverMayBeUnderWay(uint32_t aSelf, uint32_t aSkip, TSeenHandOvers& aSeen, uint64_t aUntilMs);
// Makes the first calls of what HandOverMayBeUnderWay calls, on the calling thread's own stack: a
// first call through the loader's lazy binding saves the whole vector state, some KiB deep, and the
// look may run from an exit made inside a signal handler, on that handler's stack.
void PrepareHandOverLook();
// The action before the hook as the system would hold it now: the default once a one-shot
// (SA_RESETHAND) handler has been called. One action whole, though another thread sets it meanwhile.
struct sigaction EarlierAction(size_t aSlot);
// The hook is installed anew: the actions before it are as they were read.
void ForgetEarlierResets();
// A child forked while another thread of its parent set an action before the hook: that action is
// read as the fork left it (no writer of it goes on in the child).
void SettleEarlierActionsInChild();
// The handler before the hook put aAction in the hook's place: it is the action before the hook
// from now on.
void SetEarlierAction(size_t aSlot, const struct sigaction& aAction);
// Whether the handler before the hook that the reporter runs holds aSignal (a fault signal its
// mask blocks: the hook runs it with the faults let through, and ends the process as the system
// would where one comes from inside it).
bool HeldByEarlierHandler(int aSignal);
// The handler before the hook that the reporter runs holds aSignal from now on (aHold), or lets it
// through, as its mask would: for a fault signal, which the hook lets through while that handler
// runs, only noted, with whether it was held before (aWasHeld). False, changing nothing, for any
// other signal.
bool HoldByEarlierHandler(int aSignal, bool aHold, bool& aWasHeld);
// Whether the handler before the hook that the reporter called has begun (its mask in force): a
// signal the hook held meanwhile whose handler ends the process came before it, and that end is
// not that handler's.
bool EarlierHandlerEntered();
// The reporter is about to call the handler before the hook: it has not begun (until HandOn says
// so), whatever the handler of an earlier report did.
void EarlierHandlerComing();
// Whether the reporting thread, at aFrom inside the handler before the hook it called, runs the
// handler of another signal (one the hook does not report) that came inside it: an exit there is
// that signal's handler's.
bool InHandlerOfAnotherSignal(uintptr_t aFrom);
// The same where the thread, at aFrom, runs on its alternate stack while that handler runs on the
// thread's own stack (the other signal's action asked for the alternate stack): that signal's
// frame there interrupted that handler.
bool InHandlerOfAnotherSignalAbove(uintptr_t aFrom);
// Whether the calling thread, at aFrom, runs the handler of another signal (one the hook does not
// report) whose system frame lies between aFrom and aLimit (on a stack whose top is aTop) and that
// interrupted code running at a stack pointer in [aLow, aHigh): where a handler before the hook
// that runs beside the reporter's runs there, an exit at aFrom is that signal's handler's.
bool InHandlerOfAnotherSignalBetween(uintptr_t aFrom, uintptr_t aLimit, uintptr_t aTop, uintptr_t aLow,
                                     uintptr_t aHigh);
// Whether aStackPointer of the reporting thread lies where the handler before the hook that the
// reporter called runs (a signal there comes from inside that handler; elsewhere, it left it): for
// one on the thread's own stack, below the hook's frame, or on a mapping apart from that stack and
// off the alternate stack the hook was called on.
bool OnEarlierHandlerStack(uintptr_t aStackPointer);
// The same for the reporting thread itself, whose mask at that point (aMask) tells as well: where
// the hook holds the last real-time signal while that handler runs, a thread that no longer
// holds it left that handler. Below the alternate stack that handler was called on, the thread is
// in it where its mask holds what that handler's holds beyond the interrupted code's: the handler
// ran off that stack's end.
bool InEarlierHandlerAt(uintptr_t aStackPointer, const sigset_t& aMask);
// The calling thread runs outside every handler before the hook (its routine returned): the
// alternate stack that a handler run on its own stack and left by a jump left in part is whole
// again (before the thread's end releases it).
void EarlierHandlersLeft();
// Runs aRoutine(aArgument) on the calling thread's alternate signal stack where it has one and runs
// outside it, in place otherwise. A handler the hook called on its thread's own stack that ends the
// process keeps its report so: the hook's end takes none of that stack, and a handler that left
// itself little room ends as without the hook. Nothing else runs on that stack meanwhile: such a
// handler has the part of it that holds none of the hook's frames (see HandOn), and a signal that
// comes meanwhile is taken on it below. Where the thread runs on an alternate stack the program
// set (a handler before the hook that asked for it, below the hook's frames), it runs on a stack
// mapped for it (RunOnMappedStack), never released: what is left of the program's is the
// program's measure of its handler, not of the hook's report.
void RunOnAlternateStack(void (*aRoutine)(void*), void* aArgument);
// Runs aRoutine(aArgument) on a stack of aSize bytes mapped for the call (a guard page below it, and
// an alternate signal stack of its own for the while, every signal held across each change of
// stack); aRelease: unmapped once it returned. The caller's own stack takes a few words only. False
// where none could be mapped (nothing was called). Where the routine is left by a jump or an
// exception, the mapping stays and the thread's alternate stack is the mapping's.
bool RunOnMappedStack(void (*aRoutine)(void*), void* aArgument, size_t aSize, bool aRelease);

}  // namespace zf::eh
