#include "foundation/zfehEarlierHandler.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/zfehCommon.h"
#include "foundation/zfmmMemoryLow.h"

namespace zf::eh {

struct sigaction gPrevious[kSignalCount];

size_t SignalSlot(int aSignal) {
  size_t slot = 0;
  while (slot + 1 < kSignalCount && kSignals[slot] != aSignal) ++slot;
  return slot;
}

namespace {

// The system's own record of a signal's action (what rt_sigaction takes).
struct TKernelSignalAction {
  void* Handler;
  unsigned long Flags;
  void* Restorer;
  uint64_t Mask;
};
}  // namespace

// Ends the process by aSignal's default action now. In its handler the signal is held, and once
// let go it would wait behind the other signals held with it: it is let go alone. The action, the
// signal and the mask go to the system directly as well: a sanitizer that stands in front of
// sigaction (a thread sanitizer keeps the program's handlers in a table of its own and defers
// signals) would otherwise keep the default from taking effect, and the fault would come again
// for ever.
void EndBySignal(int aSignal) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(aSignal, &byDefault, nullptr);
  TKernelSignalAction kernelDefault{};
  ::syscall(SYS_rt_sigaction, aSignal, &kernelDefault, nullptr, sizeof(uint64_t));
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), aSignal);
  const uint64_t one = uint64_t{1} << (aSignal - 1);
  ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &one, nullptr, sizeof(uint64_t));
}

bool IsHandler(const struct sigaction& aAction) {
  // The two handler fields share their storage: the default and the ignoring action are told
  // apart by it whatever the flags say.
  if (aAction.sa_handler == SIG_DFL || aAction.sa_handler == SIG_IGN) return false;
  return (aAction.sa_flags & SA_SIGINFO) ? aAction.sa_sigaction != nullptr : aAction.sa_handler != nullptr;
}

namespace {

// How the reporting thread that calls the handler before the hook stands while that handler runs
// (one reporter at a time writes them): the mask it runs with, the mask it interrupted (both as the
// system's 64-bit set) and the stack that handler runs on: from the hook's frame down to the end of
// the alternate stack it was called on, or, on a thread without one, down its own stack. The end of the process reads them to
// tell a handler still running from one that left by a jump (see StillInEarlierHandler).
std::atomic<uint64_t> gEarlierMask{0}, gInterruptedMask{0};
std::atomic<uintptr_t> gEarlierStackLow{0}, gEarlierStackHigh{0};

uint64_t KernelMask(const sigset_t& aSet) {
  uint64_t mask = 0;
  for (int s = 1; s <= 64 && s < NSIG; ++s)
    if (sigismember(&aSet, s) == 1) mask |= uint64_t{1} << (s - 1);
  return mask;
}

// The deepest a handler on a thread's own stack is looked for below the hook's frame.
constexpr uintptr_t kOwnStackSpan = uintptr_t{1} << 30;

void NoteEarlierHandlerCall(const sigset_t& aInterrupted, const sigset_t& aMask, uintptr_t aFrame) {
  gInterruptedMask.store(KernelMask(aInterrupted));
  gEarlierMask.store(KernelMask(aMask));
  stack_t altStack{};
  const bool onAltStack = ::sigaltstack(nullptr, &altStack) == 0 && (altStack.ss_flags & SS_ONSTACK);
  const uintptr_t low = onAltStack ? reinterpret_cast<uintptr_t>(altStack.ss_sp)
                                   : (aFrame > kOwnStackSpan ? aFrame - kOwnStackSpan : 0);
  gEarlierStackLow.store(low);
  gEarlierStackHigh.store(aFrame);
}

// The one-shot flag of the handlers before the hook that the system would have reset by now: their
// action is the default from then on.
std::atomic<bool> gResetToDefault[kSignalCount];

// "/proc/self/task/<aThread>/<aLeaf>" into aPath (no formatting call: this may run from an exit
// made inside a signal handler).
void TaskFilePath(char (&aPath)[64], uint32_t aThread, const char* aLeaf) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + aThread % 10);
    aThread /= 10;
  } while (aThread != 0 && n < 15);
  size_t used = 0;
  const auto put = [&aPath, &used](char aChar) {
    if (used + 1 < sizeof aPath) aPath[used++] = aChar;
  };
  for (const char* p = "/proc/self/task/"; *p; ++p) put(*p);
  while (n > 0) put(digits[--n]);
  put('/');
  for (const char* p = aLeaf; *p; ++p) put(*p);
  aPath[used] = '\0';
}

// Whether thread aThread still runs the handler before the hook that the reporter called, as far
// as the system shows it. Where the thread waits in a system call, its stack pointer tells: below
// the hook's frame on the stack that handler was called on, it is still in it (whatever it did with
// its mask); anywhere else, it left by a jump. A thread that runs without a system call is looked at a few
// times over some milliseconds; where it never waits, its mask tells: still the one the handler
// was called with (where that differs from the mask it interrupted). A handler that left by
// siglongjmp has the interrupted mask back; one that left by a jump that keeps the handler's mask
// and then runs without ever making a system call cannot be told from a handler still running,
// and is taken for one. Where the system shows nothing (no /proc, or another PID namespace's),
// the answer is yes: a crash is never taken for a normal end.
}  // namespace

bool StillInEarlierHandler(uint32_t aThread) {
  const int savedErrno = errno;
  char path[64];
  char text[4096];
  int answer = -1;
  const uintptr_t low = gEarlierStackLow.load(), high = gEarlierStackHigh.load();
  if (low != high) {
    TaskFilePath(path, aThread, "syscall");
    for (int look = 0; look < 20 && answer < 0; ++look) {
      if (mm::zfmmReadSmallFile(path, text, sizeof text) <= 0) break;
      if (std::strncmp(text, "running", 7) == 0) {
        const timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      // "<number> <arguments…> <stack pointer> <instruction pointer>": the stack pointer is the
      // last field but one.
      const char* fields[10] = {};
      int count = 0;
      for (char* p = text; *p && count < 10;) {
        while (*p == ' ' || *p == '\n') ++p;
        if (!*p) break;
        fields[count++] = p;
        while (*p && *p != ' ' && *p != '\n') ++p;
      }
      if (count < 3) break;
      const auto sp = static_cast<uintptr_t>(std::strtoull(fields[count - 2], nullptr, 16));
      answer = sp >= low && sp < high ? 1 : 0;
    }
  }
  if (answer < 0) {
    const uint64_t inside = gEarlierMask.load();
    TaskFilePath(path, aThread, "status");
    if (mm::zfmmReadSmallFile(path, text, sizeof text) <= 0) {
      answer = 1;  // the system shows nothing of the thread
    } else {
      const char* blocked = std::strstr(text, "\nSigBlk:");
      answer = inside != gInterruptedMask.load() && blocked && std::strtoull(blocked + 8, nullptr, 16) == inside ? 1 : 0;
    }
  }
  errno = savedErrno;
  return answer == 1;
}

bool OnEarlierHandlerStack(uintptr_t aStackPointer) {
  return aStackPointer >= gEarlierStackLow.load() && aStackPointer < gEarlierStackHigh.load();
}

struct sigaction EarlierAction(size_t aSlot) {
  struct sigaction action = gPrevious[aSlot];
  if (gResetToDefault[aSlot].load(std::memory_order_acquire)) {
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
  }
  return action;
}

void ForgetEarlierResets() {
  for (std::atomic<bool>& reset : gResetToDefault) reset.store(false);
}

// What the signal does without the hook: the handler before it, or the default action. An
// ignored fault ends the process too (it comes again at once, and the system then ends it).
// aReporter: the call is the reporter's, whose thread the end of the process may ask after.
void HandOn(size_t aSlot, int aSignal, siginfo_t* aInfo, void* aContext, bool aReporter) {
  const struct sigaction prev = EarlierAction(aSlot);
  if (IsHandler(prev)) {
    // A one-shot handler (SA_RESETHAND, as signal() installs under strict C) is called once: the
    // system gives the signal its default action as it calls it, and so does this.
    if (prev.sa_flags & SA_RESETHAND) gResetToDefault[aSlot].store(true, std::memory_order_release);
    // It runs with the mask it asked for (the interrupted code's, its own, and the signal unless
    // it defers none), not with the hook's, which holds every handled signal while it reports: a
    // fault inside it is handled as it would have been. Its return restores the interrupted mask.
    if (aContext) {
      sigset_t mask = static_cast<const ucontext_t*>(aContext)->uc_sigmask;
      for (int s = 1; s < NSIG; ++s)
        if (sigismember(&prev.sa_mask, s) == 1) sigaddset(&mask, s);
      if (!(prev.sa_flags & SA_NODEFER)) sigaddset(&mask, aSignal);
      if (aReporter)
        NoteEarlierHandlerCall(static_cast<const ucontext_t*>(aContext)->uc_sigmask, mask,
                               reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    if (prev.sa_flags & SA_SIGINFO) {
      prev.sa_sigaction(aSignal, aInfo, aContext);
    } else {
      prev.sa_handler(aSignal);
    }
  } else if (prev.sa_handler == SIG_DFL || !SentSignal(aSignal, aInfo)) {
    EndBySignal(aSignal);
  }
}

}  // namespace zf::eh
