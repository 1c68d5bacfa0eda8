// Process, thread and clock facts from the operating system (POSIX).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zf::os {

// Kernel thread id of the calling thread.
uint32_t GetCurrentThreadId();

// Milliseconds of a monotonic clock since an arbitrary start. Deadlines are compared on this
// 64-bit value; GetTickCount is its low 32 bits, which wrap after 49.7 days.
uint64_t GetTickCount64();
uint32_t GetTickCount();
// The same clock as of its last tick (a few milliseconds behind at most): a read of memory, where
// GetTickCount64 reads the processor's time counter.
uint64_t GetTickCount64Coarse();

// The calling thread's last operating-system error. POSIX calls report through errno; code that
// wraps a failing call stores it here so that exception builders can read it later.
int GetLastError();
void SetLastError(int aError);

// Text the system gives for an error number.
std::string SysErrorMessage(int aError);

// Full path of the running executable ("" when it cannot be read).
std::string ProcessPath();

// The process's command-line parameters after the program name, as given (from /proc/self/cmdline).
std::vector<std::string> CommandLineParameters();

// The identity of the running boot of the system (16 bytes, from /proc/sys/kernel/random/boot_id):
// what a file wrote in this boot is still in the system's page cache unless it was dropped with the
// machine. False when the system does not tell it. The value is read once per process.
bool BootId(std::array<uint8_t, 16>& aId);
// Makes the process take aId for the running boot's identity from now on (a test that opens the
// state a power loss leaves, in a process of its own). Not for use beside other threads.
void OverrideBootId(const std::array<uint8_t, 16>& aId);

// An alternate signal stack for the calling thread while the object lives, so that a fatal
// signal's handler still runs when the thread's own stack is exhausted. Nothing is done when the
// thread has one already (a sanitizer's, or an outer holder's). It must be destroyed on the thread
// that made it; it is released there (the thread's handlers use its own stack again).
class TSignalStack {
 public:
  TSignalStack();
  ~TSignalStack();
  TSignalStack(const TSignalStack&) = delete;
  TSignalStack& operator=(const TSignalStack&) = delete;
  // Whether this object put a stack in place.
  bool Installed() const { return FMapping != nullptr; }
  // Whether the calling thread has an alternate signal stack.
  static bool ThreadHasOne();

 private:
  void* FMapping = nullptr;  // a guard page below the stack, then the stack
  size_t FSize = 0;
};
// Gives the calling thread an alternate signal stack kept to the end of the process, unless it has
// one (the main thread's, given when the crash handlers are installed).
void KeepSignalStack();

// Gives the calling thread, right after it starts, an alternate signal stack for the rest of its
// life, its thread_local destructors included, unless it has one: one mapping, a guard page below
// the stack, never a part of the thread's own stack (a thread that faults with its stack nearly
// used up is reported too), released by a thread-specific key's destructor, after the
// thread_local destructors. Never fails: a thread without one runs as it would have.
void GiveThreadSignalStack();
// Whether the stack of aSize bytes at aLow lies in the one KeepSignalStack or GiveThreadSignalStack
// made for the calling thread: the crash handlers' own, not one the program set.
bool MadeForCrashHandlers(const void* aLow, size_t aSize);

// Unblocks on the calling thread the signals a fault raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE): a
// fault while its signal is blocked ends the process at once, without its handler (a thread that
// blocks every signal, as a server that waits for signals on one thread does, passes that mask on
// to the threads it starts).
void UnblockFaultSignals();

}  // namespace zf::os
