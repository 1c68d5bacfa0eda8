// The raise queue and its report thread.
//
// A raise's report is made off the raising thread: zfReportRaise takes the stack and the message,
// queues them and waits at most zfRaiseReportWaitMs; the report thread (started when a report is
// queued, ending once the queue is empty) names the frames and writes through the process's hook.
//
// Contract:
//   - A raise never waits longer than zfRaiseReportWaitMs for its report (nor for a lock held
//     longer than a queue operation); a raise like one queued or reported costs a look in a set.
//   - Locks: gGate (a report's making and writing, a change of the hook), then gQueueLock (the
//     queue, briefly); nothing waits for gGate holding gQueueLock.
//   - Across fork both locks are taken (gGate for kForkGateWaitMs at most, and not waited for while
//     its holder waits for another process's lock on the log) and let go on both sides;
//     the child has no report thread and none of the parent's queue (dropped at the child's first
//     use of it: the child's fork handler allocates and frees nothing, nor takes a lock).
//   - A report made on the raising thread (no report thread may run) holds none of its signals
//     and reads no debug information (frames not named before are given by module and offset),
//     and is made on a stack of its own where the thread runs on its alternate signal stack (a
//     raise thrown from a signal's handler).
//   - A report made on the raising thread whose wait for another process's lock on the log was
//     given up is deferred, not lost: appended, in order and in one piece, with the next such
//     report, by zfAwaitRaiseReports or at exit; those a hook still defers when it gives way, and
//     those a log that then fails for another cause drops, are counted as not made. A child drops
//     its parent's.
//   - A report the log could not take for any other cause (its open or write failed), on the
//     report thread or the raising thread, is counted as not made too (zfAwaitRaiseReports answers
//     false until a hook is made anew); one left out on purpose is not.
//   - exit and quick_exit write what is queued (EndReportThread), and wait as long for the
//     reports being made on raising threads; then no raise is reported.
#pragma once
#include <cstdint>

#include "foundation/zfExceptionHook.h"

namespace zf::eh {

// Makes aHook the process's hook (under gGate) and forgets the shapes known.
void SetHook(TzfExceptionHook* aHook);
// Registers the end of the report thread with exit and quick_exit, and the fork handlers; once.
void HookRaiseQueueIntoProcess();
// The raises queued before a signal's report are written before it, for a second at most (the
// report thread may wait for a lock the signal's thread holds). Async-signal-safe.
void AwaitQueuedRaises(uint32_t aSelf);

}  // namespace zf::eh
