// The report of a fatal signal, and the handler that makes it.
//
// OnSignal, installed for every signal of kSignals, reports a fault to the process's hook with
// async-signal-safe work only, then does what the signal does without the hook (HandOn, see
// zfehEarlierHandler.h). One thread reports at a time: gSignalReporter names it.
//
// Contract (which rule decides how a process ends):
//   - A reported signal ends the process by that signal. Where a handler stood before the hook,
//     the report is written, that handler called (HandOn), and the report taken back whenever the
//     process goes on: that handler returned with the hook in place, or left without returning (a
//     jump, a C++ exception; found by the reporter's next signal outside the stack that handler
//     ran on, or by another thread or the end of the process asking the system). It stays where
//     the process ends by the fault or that handler ends it.
//   - A child forked while another thread reported starts with no report in progress.
//   - The end of the process (exit, quick_exit, the unit's stop) and a hook that goes away wait for
//     a report that runs (kExitWaitMs) and end the process by its signal when it outlasts that;
//     a hook that goes away while the process goes on leaves a handler before it that is still
//     running then to decide for itself, its report taken back.
//   - Nothing here allocates, takes gGate or starts a thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/zfExceptionHook.h"

namespace zf::eh {

// The end of the process waits so long for a report that runs (milliseconds).
constexpr uint64_t kExitWaitMs = 5000;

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
