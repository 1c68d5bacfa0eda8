#include "foundation/zfehEarlierHandler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <sys/auxv.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/zfehCommon.h"
#include "foundation/zfehSignalReport.h"
#include "foundation/zfmmMemoryLow.h"
#include "platform/os/osSystem.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace zf::eh {

struct sigaction gPrevious[kSignalCount];

// A sanitizer whose run time is linked into the program (clang's) defines its stand-in for
// sigaction in the program itself, where the entry unit's takes its place: the search after the
// program would skip it. Where it is linked, it is the next.
extern "C" int __interceptor_sigaction(int, const struct sigaction*, struct sigaction*) __attribute__((weak));

namespace {
using TSigaction = int (*)(int, const struct sigaction*, struct sigaction*);
TSigaction NextSigaction() {
  return __interceptor_sigaction ? &__interceptor_sigaction
                                 : reinterpret_cast<TSigaction>(::dlsym(RTLD_NEXT, "sigaction"));
}
// Found at start-up: the hook sets actions from signal handlers.
const TSigaction gNextSigaction = NextSigaction();
}  // namespace

int SystemAction(int aSignal, const struct sigaction* aAction, struct sigaction* aBefore) {
  const TSigaction next = gNextSigaction ? gNextSigaction : NextSigaction();
  if (next) return next(aSignal, aAction, aBefore);
  // (No next definition: the C library's is the program's own.)
  return ::sigaction(aSignal, aAction, aBefore);
}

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
  // The process ends by a fault: a report open while the handler before the hook runs stays.
  KeepOpenReport(true);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  SystemAction(aSignal, &byDefault, nullptr);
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
// That stack is the alternate stack the thread ran on (its low end gEarlierStackLow): a handler that
// needs more than it holds runs off that end (see RanOffAlternateStack).
std::atomic<bool> gEarlierOnAltStack{false};
// A handler run on its thread's own stack returns through a frame the hook makes right below the
// interrupted code's; that frame carries a mark (kMarkWords words from gEarlierMarkAt, each
// gEarlierMark plus its index). A thread that left that handler by a jump and then went deeper
// than it again writes over the frame: the mark tells such a thread from one still in the handler.
// 0: the handler runs on the alternate stack, where nothing else goes.
// Frames that went deeper again need not write there (a large buffer left unwritten): the words
// the interrupted code left right above the frame (its red zone and the bottom of its own frame,
// kAboveWords from gEarlierAboveAt, their sum gEarlierAboveSum) are looked at as well. While the
// handler runs nothing writes them; a thread that left it and called deeper again did (its
// return addresses, its saved registers). gEarlierAboveAt 0: not looked at.
constexpr int kMarkWords = 8;
constexpr int kAboveWords = 24;
std::atomic<uintptr_t> gEarlierMarkAt{0}, gEarlierMark{0};
// Where that frame begins (the handler's entry, as the system's signal frame would have put it).
std::atomic<uintptr_t> gEarlierFrameAt{0};
std::atomic<uintptr_t> gEarlierAboveAt{0}, gEarlierAboveSum{0};
// The part of the alternate stack that signals coming inside that handler run on (the half the
// hook's frames leave free) while it runs on its thread's own stack; both 0 otherwise. Written by
// the reporter (NoteEarlierAlt), read by the threads that wait for it (EarlierAlt): the count is
// odd while they change, so that no reader takes the low end of one and the top of another. With
// them the whole of that alternate stack (the one the hook's handler was called on), 0 where none.
std::atomic<uint32_t> gEarlierAltChanging{0};
std::atomic<uintptr_t> gEarlierAltLow{0}, gEarlierAltHigh{0};
std::atomic<uintptr_t> gEarlierAltWholeLow{0}, gEarlierAltWholeHigh{0};

void NoteEarlierAlt(uintptr_t aLow, uintptr_t aHigh, uintptr_t aWholeLow, uintptr_t aWholeHigh) {
  gEarlierAltChanging.fetch_add(1);
  gEarlierAltLow.store(aLow);
  gEarlierAltHigh.store(aHigh);
  gEarlierAltWholeLow.store(aWholeLow);
  gEarlierAltWholeHigh.store(aWholeHigh);
  gEarlierAltChanging.fetch_add(1);
}

// The ends as one reporter wrote them; false where they were changing at every look.
bool EarlierAlt(uintptr_t& aLow, uintptr_t& aHigh, uintptr_t& aWholeLow, uintptr_t& aWholeHigh) {
  for (int look = 0; look < 100; ++look) {
    const uint32_t before = gEarlierAltChanging.load();
    aLow = gEarlierAltLow.load();
    aHigh = gEarlierAltHigh.load();
    aWholeLow = gEarlierAltWholeLow.load();
    aWholeHigh = gEarlierAltWholeHigh.load();
    if ((before & 1) == 0 && gEarlierAltChanging.load() == before) return true;
    if (look >= 10) {
      PauseMs(1);
    }
  }
  return false;
}

// Reads aCount words at aAt into aWords without faulting; the bytes read, or -1 where the system
// refuses the call (a sandbox).
long ReadWords(uintptr_t aAt, uintptr_t* aWords, int aCount) {
  int error = 0;
  const long got =
      ReadOwnMemory(reinterpret_cast<const void*>(aAt), aWords, sizeof(uintptr_t) * static_cast<size_t>(aCount), &error);
  return got < 0 && error == ESRCH ? 0 : got;
}

// The sum of the kAboveWords words at aAt; 0 where they cannot all be read (then not looked at).
uintptr_t AboveSum(uintptr_t aAt) {
  uintptr_t words[kAboveWords];
  if (aAt == 0 || ReadWords(aAt, words, kAboveWords) != static_cast<long>(sizeof words)) return 0;
  uintptr_t sum = 0x9E3779B97F4A7C15u;
  for (const uintptr_t w : words) sum = (sum ^ w) * 0x100000001B3u + (sum >> 29);
  return sum == 0 ? 1 : sum;
}

// Whether the mark of kMarkWords words at aAt is still whole (read without faulting: the thread
// may have ended, or have left the stack it lies on); aUnreadable where the system reads nothing
// of it but its memory is there (a sandbox that refuses the call).
// aAboveAt, aAboveSum: the interrupted code's words above the frame and their sum when the
// handler was called (aAboveSum 0: not looked at).
bool MarkWhole(uintptr_t aAt, uintptr_t aMark, uintptr_t aAboveAt, uintptr_t aAboveSum, bool aUnreadable = false) {
  if (aAt == 0) return true;
  uintptr_t words[kMarkWords];
  const long got = ReadWords(aAt, words, kMarkWords);
  if (got != static_cast<long>(sizeof words)) return got < 0 && aUnreadable;
  for (int i = 0; i < kMarkWords; ++i)
    if (words[i] != aMark + static_cast<uintptr_t>(i)) return false;
  return aAboveSum == 0 || AboveSum(aAboveAt) == aAboveSum;
}

// How many of the kProbePages pages from aPage on can be read, counted from the first (a byte of
// each, without faulting); all of them where the system refuses such reads (a sandbox). Small on
// the stack: a handler near the end of its stack may ask.
constexpr int kProbePages = 4;
__attribute__((noinline)) int ReadablePages(uintptr_t aPage) {
  for (int i = 0; i < kProbePages; ++i) {
    char byte = 0;
    const long got = ReadOwnMemory(reinterpret_cast<const void*>(aPage + uintptr_t{4096} * i), &byte, 1);
    if (got < 0 && i == 0) return kProbePages;
    if (got != 1) return i;
  }
  return kProbePages;
}

// Whether the frame the handler before the hook that the reporter called returns through is still
// whole.
bool ReturnFrameWhole() {
  return MarkWhole(gEarlierMarkAt.load(), gEarlierMark.load(), gEarlierAboveAt.load(), gEarlierAboveSum.load());
}

uint64_t KernelMask(const sigset_t& aSet) {
  uint64_t mask = 0;
  for (int s = 1; s <= 64 && s < NSIG; ++s)
    if (sigismember(&aSet, s) == 1) mask |= uint64_t{1} << (s - 1);
  return mask;
}

// The deepest a handler on a thread's own stack is looked for below the hook's frame.
constexpr uintptr_t kOwnStackSpan = uintptr_t{1} << 30;

// aTop: where that handler's stack begins (it runs below it); on a thread's own stack (aOwnStack)
// it is looked for kOwnStackSpan down, on the alternate one down to that stack's end.
void NoteEarlierHandlerCall(const sigset_t& aInterrupted, const sigset_t& aMask, uintptr_t aTop, bool aOwnStack) {
  if (!aOwnStack) gEarlierMarkAt.store(0);
  gInterruptedMask.store(KernelMask(aInterrupted));
  gEarlierMask.store(KernelMask(aMask));
  stack_t altStack{};
  const bool onAltStack =
      !aOwnStack && ::sigaltstack(nullptr, &altStack) == 0 && (altStack.ss_flags & SS_ONSTACK);
  const uintptr_t low = onAltStack ? reinterpret_cast<uintptr_t>(altStack.ss_sp)
                                   : (aTop > kOwnStackSpan ? aTop - kOwnStackSpan : 0);
  gEarlierStackLow.store(low);
  gEarlierStackHigh.store(aTop);
  gEarlierOnAltStack.store(onAltStack);
}

// The handler before the hook that the reporter calls has begun: its mask is in force, and the
// signals the hook held while it took the report and that mask lets through were handled before.
std::atomic<bool> gEarlierEntered{false};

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

// What thread aThread's status shows of its mask (its "SigBlk:" line), and where aState is given of
// its state (the letter of its "State:" line, '?' where not shown): -1 where the status cannot be
// read, 0 where it shows no mask, 1 with the mask in aMask. Read a piece at a time: this runs in
// signal handlers, on alternate stacks a program may have made small.
int ShownStatus(uint32_t aThread, uint64_t& aMask, char* aState) {
  char path[64];
  TaskFilePath(path, aThread, "status");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  constexpr char kKey[] = "\nSigBlk:";
  constexpr char kStateKey[] = "\nState:";
  constexpr size_t kKeep = 32;  // a key and what follows it, where a piece ends inside them
  char piece[kKeep + 256];
  size_t kept = 0;
  int shown = -1;
  if (aState) *aState = '?';
  for (;;) {
    const ssize_t got = ::read(fd, piece + kept, sizeof piece - kept - 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    shown = 0;
    const size_t size = kept + static_cast<size_t>(got);
    piece[size] = '\0';
    if (aState && *aState == '?') {
      const char* state = std::strstr(piece, kStateKey);
      if (state && std::strchr(state + 1, '\n')) {
        state += sizeof kStateKey - 1;
        while (*state == ' ' || *state == '\t') ++state;
        if (*state != '\n') *aState = *state;
      }
    }
    const char* key = std::strstr(piece, kKey);
    if (key && std::strchr(key + 1, '\n')) {  // the whole line
      aMask = std::strtoull(key + sizeof kKey - 1, nullptr, 16);
      shown = 1;
      break;
    }
    kept = std::min(size, kKeep);
    std::memmove(piece, piece + size - kept, kept);
  }
  ::close(fd);
  return shown;
}

int ShownMask(uint32_t aThread, uint64_t& aMask) { return ShownStatus(aThread, aMask, nullptr); }

// Whether aStackPointer lies within kOwnStackSpan below the low end of the alternate stack the
// handler before the hook was called on, with aMask holding what that handler's mask adds (see
// RanOffAlternateStack).
bool HoldsHandlerMaskBelowAlternateStack(uintptr_t aStackPointer, uint64_t aMask) {
  if (!gEarlierOnAltStack.load()) return false;
  const uintptr_t low = gEarlierStackLow.load();
  if (aStackPointer >= low || low - aStackPointer > kOwnStackSpan) return false;
  const uint64_t added = gEarlierMask.load() & ~gInterruptedMask.load();
  return added != 0 && (aMask & added) == added;
}

// Whether [aFrom, aTo) is mapped through, as /proc/self/maps shows it; where it cannot be read,
// as mincore tells of the pages from aFrom up, 256 at a time (ENOMEM: a page of them is not
// mapped), which stops at the first gap. A mapping without access counts: a handler that runs off
// into one faults there.
bool MappedThrough(uintptr_t aFrom, uintptr_t aTo) {
  const int savedErrno = errno;
  const int fd = FdOpen("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const auto page = static_cast<uintptr_t>(::getpagesize());
    constexpr uintptr_t kPages = 256;
    unsigned char resident[kPages];
    bool through = true;
    for (uintptr_t at = aFrom & ~(page - 1); through && at < aTo; at += kPages * page) {
      const uintptr_t size = std::min(kPages * page, aTo - at);
      through = ::mincore(reinterpret_cast<void*>(at), size, resident) == 0 || errno != ENOMEM;
    }
    errno = savedErrno;
    return through;
  }
  uintptr_t covered = aFrom;
  int answer = 0;
  // The lines come in rising order of address; only each line's range is read.
  const auto reaching = [&covered, aTo, &answer](const char* aLine, const char* aEnd, bool) {
    uintptr_t from = 0, to = 0;
    ParseMapsRange(aLine, aEnd, from, to);
    if (to <= covered) return true;
    if (from > covered) return false;  // a gap
    covered = to;
    if (covered < aTo) return true;
    answer = 1;
    return false;
  };
  char piece[256];
  ForEachLine(fd, piece, sizeof piece, reaching);
  FdClose(fd);
  errno = savedErrno;
  return answer == 1;
}

// Whether aStackPointer, below the alternate stack the handler before the hook was called on, lies
// in that handler all the same: one that needs more than that stack holds runs off its low end
// (kOwnStackSpan at most), into whatever lies below. A signal that comes there has its frame put at
// the top of that stack again (the thread runs off it), over the hook's frames and the handler's
// own, as without the hook; it comes from inside the handler (a fault its mask holds ends the
// process, as the system would end it), not from code that left it. A thread that left it by a jump
// and runs below that stack is told by its mask (aMask, the system's 64-bit set): only one that
// holds what the handler's mask holds beyond the interrupted code's counts (the hook adds the last
// real-time signal where nothing else tells, see HandOn); where the two masks are one, nothing
// counts. And it counts only where the memory from it up to that stack's low end is mapped through,
// with no gap (a mapping without access counts: a handler faults there): a handler's frames that ran off
// the stack lie in one run of memory, while a thread that left by a jump and waits on a stack of
// its own mapped apart below (its thread's stack, with the alternate stack mapped above it) does
// not. The same rule whether the thread asks of itself (InEarlierHandlerAt) or another thread
// asks of it through the system (StillInEarlierHandler).
bool RanOffAlternateStack(uintptr_t aStackPointer, uint64_t aMask) {
  return HoldsHandlerMaskBelowAlternateStack(aStackPointer, aMask) &&
         MappedThrough(aStackPointer, gEarlierStackLow.load());
}

// RanOffAlternateStack for thread aThread, whose stack pointer the system shows at aStackPointer,
// with the mask its status shows; false where the status shows none.
bool ShownRanOffAlternateStack(uint32_t aThread, uintptr_t aStackPointer) {
  if (!HoldsHandlerMaskBelowAlternateStack(aStackPointer, ~uint64_t{0})) return false;
  uint64_t held = 0;
  return ShownMask(aThread, held) == 1 && RanOffAlternateStack(aStackPointer, held);
}

// Whether aStackPointer (of the reporter's thread) lies in the handler of another signal that came
// inside the handler before the hook the reporter called, on the part of the alternate stack that
// signal's action asked for. Defined with the signal frames below.
#if defined(__x86_64__)
bool InAnotherSignalsHandlerOnTheFreeHalf(uintptr_t aStackPointer);
#else
bool InAnotherSignalsHandlerOnTheFreeHalf(uintptr_t) { return false; }
#endif

// Whether thread aThread still runs the handler before the hook that the reporter called, as far
// as the system shows it. Where the thread waits in a system call, its stack pointer tells: below
// the hook's frame on the stack that handler was called on, it is still in it (whatever it did with
// its mask), and so it is on the alternate stack in the handler of another signal that came inside
// it; below the low end of the alternate stack that handler was called on (it ran off it), it is
// where its status shows the mask RanOffAlternateStack asks for (not where the status cannot be
// read); anywhere else, it left by a jump. A thread that runs without a system call is looked at a few
// times over some milliseconds; where it never waits, its mask tells: still the one the handler
// was called with, or more for one on its thread's own stack whose return frame is whole (where
// that differs from the mask it interrupted). A handler that left by
// siglongjmp has the interrupted mask back; one that left by a jump that keeps the handler's mask
// and then runs without ever making a system call, or waits in one on a stack that lies below the
// alternate stack the handler was called on (within kOwnStackSpan) in the same run of mapped memory
// (an alternate stack set in its own thread's stack, or mapped just above it), cannot be told from
// a handler still running, and is taken for one. Where the system shows nothing (no /proc, or another PID namespace's),
// the answer is yes: a crash is never taken for a normal end.
}  // namespace

bool StillInEarlierHandler(uint32_t aThread) {
  const int savedErrno = errno;
  char path[64];
  char text[256];  // "<number> <six arguments> <stack pointer> <instruction pointer>", or "running"
  int answer = -1;
  const uintptr_t low = gEarlierStackLow.load(), high = gEarlierStackHigh.load();
  if (low != high) {
    TaskFilePath(path, aThread, "syscall");
    for (int look = 0; look < 20 && answer < 0; ++look) {
      if (mm::zfmmReadSmallFile(path, text, sizeof text) <= 0) break;
      if (std::strncmp(text, "running", 7) == 0) {
        PauseMs(5);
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
      answer = OnEarlierHandlerStack(sp) || InAnotherSignalsHandlerOnTheFreeHalf(sp) ||
                       ShownRanOffAlternateStack(aThread, sp)
                   ? 1
                   : 0;
    }
  }
  if (answer < 0) {
    const uint64_t inside = gEarlierMask.load();
    uint64_t held = 0;
    const int shown = ShownMask(aThread, held);
    if (shown < 0) {
      answer = 1;  // the system shows nothing of the thread
    } else {
      // Where the masks cannot tell (the faults its mask held are let through, see HandOn), a
      // handler run on the thread's own stack is still running while the frame it returns
      // through is whole.
      if (inside != gInterruptedMask.load()) {
        // A handler of another signal that came inside it holds more; so may a thread that left it
        // by a jump and blocked more since: more counts only for a handler on the thread's own
        // stack, whose return frame such a thread soon writes over.
        const bool holdsItsMask = held == inside || ((held & inside) == inside && gEarlierMarkAt.load() != 0);
        answer = shown == 1 && holdsItsMask && held != gInterruptedMask.load() && ReturnFrameWhole() ? 1 : 0;
      } else {
        answer = gEarlierMarkAt.load() != 0 && ReturnFrameWhole() ? 1 : 0;
      }
    }
  }
  errno = savedErrno;
  return answer == 1;
}

bool InSystemCallOfItsOwn(uint32_t aThread) {
  const int savedErrno = errno;
  char path[64];
  char text[256];
  TaskFilePath(path, aThread, "syscall");
  const ssize_t got = mm::zfmmReadSmallFile(path, text, sizeof text);
  bool answer = false;
  // (The system calls a signal's coming again makes before its handler counts itself in: the
  // return from the handler, and the hook's own getpid and gettid.)
  if (got > 0 && text[0] >= '0' && text[0] <= '9') {
    const long call = std::strtol(text, nullptr, 10);
    answer = call != SYS_rt_sigreturn && call != SYS_getpid && call != SYS_gettid;
  }
  errno = savedErrno;
  return answer;
}

namespace {
// A handler of the hook counts itself in within a few instructions of its start; a thread that
// runs this long with the signals held has no hand-over under way.
constexpr uint64_t kHandOverRunNs = 2'000'000;

// The processor time thread aThread has run (its "schedstat"), in nanoseconds; false where the
// system shows none.
bool RunTimeOf(uint32_t aThread, uint64_t& aNs) {
  char path[64];
  char text[96];
  TaskFilePath(path, aThread, "schedstat");
  const ssize_t got = mm::zfmmReadSmallFile(path, text, sizeof text);
  if (got <= 0 || text[0] < '0' || text[0] > '9') return false;
  aNs = std::strtoull(text, nullptr, 10);
  return true;
}

// Whether thread aThread may be between a hand-over and its handler's count (see
// HandOverMayBeUnderWay).
bool MayBeHandedOver(uint32_t aThread, TSeenHandOvers& aSeen) {
  uint64_t taken = 0;
  for (const int signal : kSignals) taken |= uint64_t{1} << (signal - 1);
  uint64_t held = 0;
  char state = '?';
  if (ShownStatus(aThread, held, &state) != 1 || state != 'R' || (held & taken) != taken) return false;
  uint64_t ran = 0;
  if (!RunTimeOf(aThread, ran)) return true;
  for (size_t i = 0; i < aSeen.Count; ++i) {
    if (aSeen.Thread[i] == aThread) return ran - aSeen.RanNs[i] < kHandOverRunNs;
  }
  if (aSeen.Count == TSeenHandOvers::kMost) return false;
  aSeen.Thread[aSeen.Count] = aThread;
  aSeen.RanNs[aSeen.Count] = ran;
  ++aSeen.Count;
  return true;
}
}  // namespace

void PrepareHandOverLook() {
  const int savedErrno = errno;
  const uint32_t self = static_cast<uint32_t>(::syscall(SYS_gettid));
  uint64_t held = 0;
  char state = '?';
  ShownStatus(self, held, &state);
  uint64_t ran = 0;
  RunTimeOf(self, ran);
  errno = savedErrno;
}

bool HandOverMayBeUnderWay(uint32_t aSelf, uint32_t aSkip, TSeenHandOvers& aSeen, uint64_t aUntilMs) {
  const int savedErrno = errno;
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    errno = savedErrno;
    return false;
  }
  bool underWay = false;
  // The directory's entries as the system gives them (linux_dirent64): the entry's length at 16,
  // its name from 19. Small pieces: an exit made inside a signal handler runs this on its stack.
  alignas(8) char entries[512];
  // Each thread costs two reads of the system's files: with many threads that run beside this one
  // on few processors, one pass can take seconds. It stops at aUntilMs, the threads not yet looked
  // at taken for hand-overs.
  for (bool late = false; !late;) {
    const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at + 19 < got;) {
      uint16_t length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      if (length == 0) break;
      uint32_t thread = 0;
      const char* name = entries + at + 19;
      for (; *name >= '0' && *name <= '9'; ++name) thread = thread * 10 + static_cast<uint32_t>(*name - '0');
      at += length;
      if (*name != '\0' || thread == 0 || thread == aSelf || thread == aSkip) continue;
      if (MonotonicMs() >= aUntilMs) {
        underWay = late = true;
        break;
      }
      if (MayBeHandedOver(thread, aSeen)) underWay = true;
    }
  }
  ::close(dir);
  errno = savedErrno;
  return underWay;
}

bool EarlierHandlerEntered() { return gEarlierEntered.load(std::memory_order_acquire); }
void EarlierHandlerComing() { gEarlierEntered.store(false, std::memory_order_release); }

namespace {
// Whether aOther lies on the mapping that holds aAt, by the system's map of the process (read a
// piece at a time: this runs in signal handlers, on alternate stacks a program may have made
// small); yes where the map cannot be read.
bool OnMappingOf(uintptr_t aAt, uintptr_t aOther) {
  const int savedErrno = errno;
  const int fd = FdOpen("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return true;
  }
  int answer = -1;
  // Only each line's range is read: the head of a line longer than the piece holds it.
  const auto holding = [aAt, aOther, &answer](const char* aLine, const char* aEnd, bool) {
    uintptr_t from = 0, to = 0;
    ParseMapsRange(aLine, aEnd, from, to);
    if (aAt < from || aAt >= to) return true;
    answer = aOther >= from && aOther < to ? 1 : 0;
    return false;
  };
  char piece[256];
  ForEachLine(fd, piece, sizeof piece, holding);
  FdClose(fd);
  errno = savedErrno;
  return answer != 0;
}
}  // namespace

bool OnEarlierHandlerStack(uintptr_t aStackPointer) {
  if (!ReturnFrameWhole()) return false;
  if (aStackPointer >= gEarlierStackLow.load() && aStackPointer < gEarlierStackHigh.load()) return true;
  // A handler run on its thread's own stack that runs on a stack of its own mapped apart from that
  // one (a context of its own, an alternate stack it set), wherever it lies, is still inside: a
  // thread that left it by a jump runs on its own stack again, the mapping that holds the frame it
  // returns through, or in a later signal's handler on the alternate stack the hook was called on
  // (looked at as before; the system may join a mapping of the program's next to it into one).
  const uintptr_t markAt = gEarlierMarkAt.load();
  uintptr_t low = 0, high = 0, wholeLow = 0, wholeHigh = 0;
  if (markAt == 0 || !EarlierAlt(low, high, wholeLow, wholeHigh)) return false;
  if (aStackPointer >= wholeLow && aStackPointer < wholeHigh) return false;
  return !OnMappingOf(markAt, aStackPointer);
}

bool InEarlierHandlerAt(uintptr_t aStackPointer, const sigset_t& aMask) {
  if (!OnEarlierHandlerStack(aStackPointer)) return RanOffAlternateStack(aStackPointer, KernelMask(aMask));
  // The last real-time signal, where its mask holds it and the interrupted code's did not (see
  // HandOn): a thread that no longer holds it left that handler (a jump that gave the interrupted
  // mask back), however deep its stack went again since. The handler's other signals tell
  // nothing: it may let them through itself.
  const uint64_t last = uint64_t{1} << (SIGRTMAX - 1);
  const bool marked = (gEarlierMask.load() & ~gInterruptedMask.load() & last) != 0;
  return !marked || (KernelMask(aMask) & last) != 0;
}

namespace {
// Each slot's action before the hook is read by any thread whose fault comes while a handler before
// the hook sets it on another thread (SetEarlierAction): a copy must be of one action whole, not a
// handler with another's mask or flags. A count per slot, odd while it is written, tells a reader
// to copy again; the words are copied one by one as atomics. A writer holds every signal while it
// writes, so no reader on its own thread waits for it, and writers of one slot take turns. The
// count's high half is the writing thread's system id: a child the clone system call made
// mid-write (no after-fork handler settles it there, see SettleEarlierActionsInChild) has no such
// thread, and its count stays odd.
std::atomic<uint64_t> gPreviousWrites[kSignalCount];
constexpr size_t kActionWords = sizeof(struct sigaction) / sizeof(uint64_t);
static_assert(sizeof(struct sigaction) % sizeof(uint64_t) == 0 && alignof(struct sigaction) >= alignof(uint64_t));
// A write takes a few stores; one that stays where it was this long may be a writer gone.
constexpr uint64_t kWriterGoneMs = 20;

// The size of thread aThread's address space in KiB, as /proc/<aThread>/status gives it: 0 where
// the thread has none (a zombie's or the system's own thread: no VmSize line), -1 where the file
// cannot be read (no such thread, or no /proc).
long AddressSpaceKiB(long aThread) {
  char path[48] = "/proc/";
  size_t used = 6;
  char digits[24];
  int n = 0;
  for (unsigned long rest = static_cast<unsigned long>(aThread); n == 0 || rest != 0; rest /= 10)
    digits[n++] = static_cast<char>('0' + rest % 10);
  while (n > 0) path[used++] = digits[--n];
  for (const char* p = "/status"; *p; ++p) path[used++] = *p;
  path[used] = '\0';
  const int fd = FdOpen(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long kib = 0;
  const auto size = [&kib](const char* aLine, const char* aEnd, bool) {
    if (aEnd - aLine < 7 || std::memcmp(aLine, "VmSize:", 7) != 0) return true;
    for (const char* p = aLine + 7; p < aEnd; ++p)
      if (*p >= '0' && *p <= '9') kib = kib * 10 + (*p - '0');
    return false;
  };
  char piece[128];
  ForEachLine(fd, piece, sizeof piece, size);
  FdClose(fd);
  return kib;
}

enum class TSharing { Shares, Apart, Untold };

// Whether thread aThread's size (see AddressSpaceKiB) follows a mapping of aPages pages made here
// and taken back: Shares where it grows and shrinks by exactly as much, Apart where it stays,
// Untold where it moves otherwise (its memory changed meanwhile) or cannot be read.
TSharing SizeFollows(long aThread, long aPages) {
  const long pageKiB = ::getpagesize() / 1024;
  const long kib = aPages * pageKiB;
  const long before = AddressSpaceKiB(aThread);
  if (before < 0) return TSharing::Untold;
  if (before == 0) return TSharing::Apart;
  const long mapped =
      ::syscall(SYS_mmap, nullptr, kib << 10, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped < 0 && mapped > -4096) return TSharing::Untold;
  const long during = AddressSpaceKiB(aThread);
  ::syscall(SYS_munmap, mapped, kib << 10);
  const long after = AddressSpaceKiB(aThread);
  if (during < 0 || after < 0) return TSharing::Untold;
  if (during - before == kib && after - during == -kib) return TSharing::Shares;
  if (during == before && after == during) return TSharing::Apart;
  return TSharing::Untold;
}

// Whether live thread aThread of another process has this memory, where kcmp will not say: a word
// of this thread's stack, given a value no other memory can hold, is read through that process
// (refused to a process without the right to look into another); else this memory's size is
// changed by a mapping made and taken back, and that process's size looked at around it (from
// /proc, which any process may read): it follows exactly where the memory is one, and stays where
// the other memory is left alone meanwhile. Another thread of this memory that maps and unmaps as
// much meanwhile (or another waiter probing alike) can make a sharing size look as if it stayed:
// so the sizes are drawn for each call, an odd number of pages each, and apart is answered only
// where mappings of kSizeProbes different sizes all leave the other's size as it was. Untold where
// nothing tells (no /proc, or the other memory changed at the same time).
constexpr int kSizeProbes = 3;
TSharing SharesThisMemory(long aThread) {
  volatile uint64_t word = (MonotonicMs() << 24) ^ (static_cast<uint64_t>(::syscall(SYS_gettid)) << 1) ^ 0x5a5a5a5a;
  const uint64_t mine = word;
  uint64_t theirs = ~mine;
  const iovec local{&theirs, sizeof theirs};
  const iovec remote{const_cast<uint64_t*>(&word), sizeof word};
  const long got = ::syscall(SYS_process_vm_readv, aThread, &local, 1UL, &remote, 1UL, 0UL);
  if (got == static_cast<long>(sizeof theirs)) return theirs == mine ? TSharing::Shares : TSharing::Apart;
  if (got < 0 && (errno == EFAULT || errno == ESRCH)) return TSharing::Apart;  // not mapped there; no memory
  uint64_t draw = mine ^ (static_cast<uint64_t>(::syscall(SYS_getpid)) << 40);
  draw = (draw ^ (draw >> 30)) * 0xbf58476d1ce4e5b9ULL;
  draw = (draw ^ (draw >> 27)) * 0x94d049bb133111ebULL;
  draw ^= draw >> 31;
  for (int i = 0; i < kSizeProbes; ++i) {
    // 257 to 2303 pages, odd, a different size for each probe of the call.
    const long pages = 257 + 2 * static_cast<long>((draw + static_cast<uint64_t>(i) * 341) % 1024);
    const TSharing told = SizeFollows(aThread, pages);
    if (told != TSharing::Apart) return told;
  }
  return TSharing::Apart;
}

// Whether the write aCount tells of (odd) has a writer gone: the count stayed the same past
// kWriterGoneMs (aSeen, aSince: the count the caller waits on and since when; 0 at first) and its
// thread is none of this process's nor shares its memory. A live writer of this process, or of
// another sharing this memory (a vfork child's parent, kept from running while its child runs),
// is never taken for gone: its write ends by itself, and a count made even under it would let
// readers take the action half written, and another writer begin beside it. So the writer is
// taken for gone only on a definite answer: its thread does not exist, or it has another memory
// (kcmp; where kcmp is refused, as a sandbox's filter or a lack of the right to look into another
// process may refuse it, see SharesThisMemory). Where nothing tells (kcmp refused, no /proc),
// the caller keeps waiting. That costs a wait for good where the writer's thread id lives in another
// memory and nothing can tell so (kcmp and the read through the other process refused, and /proc
// unreadable or that process's size changing at every probe): a child the clone system call made
// (past the after-fork handlers) while its parent's thread was mid-write, or a writer that died
// mid-write and whose thread id a thread of another process took since.
// The action is then read as it stands, as a forked child reads it, and the count made even for
// the readers and writers after.
bool WriterGone(size_t aSlot, uint64_t aCount, uint64_t& aSeen, uint64_t& aSince) {
  const uint64_t now = MonotonicMs();
  if (aSeen != aCount || aSince == 0) {
    aSeen = aCount;
    aSince = now;
    return false;
  }
  if (now - aSince < kWriterGoneMs) return false;
  const int savedErrno = errno;
  const long pid = ::syscall(SYS_getpid);
  const long tid = static_cast<long>(aCount >> 32);
  bool gone = false;
  if (::syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH) {
    constexpr int kSameMemory = 1;  // the system's KCMP_VM
    const long same = ::syscall(SYS_kcmp, pid, tid, kSameMemory, 0, 0);
    if (same >= 0) {
      gone = same > 0;
    } else if (errno == ESRCH || (::syscall(SYS_kill, tid, 0) != 0 && errno == ESRCH)) {
      gone = true;
    } else {
      gone = SharesThisMemory(tid) == TSharing::Apart;
    }
  }
  errno = savedErrno;
  if (!gone) {
    aSince = now;
    return false;
  }
  uint64_t expected = aCount;
  gPreviousWrites[aSlot].compare_exchange_strong(expected, static_cast<uint32_t>(aCount + 1));
  return true;
}

struct sigaction PreviousWhole(size_t aSlot) {
  struct sigaction action;
  auto* const to = reinterpret_cast<uint64_t*>(&action);
  const auto* const from = reinterpret_cast<const uint64_t*>(&gPrevious[aSlot]);
  uint64_t seen = 0, since = 0;
  for (;;) {
    const uint64_t before = gPreviousWrites[aSlot].load(std::memory_order_acquire);
    if (before & 1) {
      if (!WriterGone(aSlot, before, seen, since)) ::sched_yield();
      continue;
    }
    for (size_t i = 0; i < kActionWords; ++i) to[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (gPreviousWrites[aSlot].load(std::memory_order_relaxed) == before) return action;
  }
}
}  // namespace

struct sigaction EarlierAction(size_t aSlot) {
  struct sigaction action = PreviousWhole(aSlot);
  if (gResetToDefault[aSlot].load(std::memory_order_acquire)) {
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
  }
  return action;
}

void ForgetEarlierResets() {
  for (std::atomic<bool>& reset : gResetToDefault) reset.store(false);
}

void SettleEarlierActionsInChild() {
  for (std::atomic<uint64_t>& count : gPreviousWrites)
    if (const uint64_t now = count.load(std::memory_order_relaxed); now & 1)
      count.store(static_cast<uint32_t>(now + 1), std::memory_order_relaxed);
}

void SetEarlierAction(size_t aSlot, const struct sigaction& aAction) {
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const uint64_t writer = static_cast<uint64_t>(::syscall(SYS_gettid)) << 32;
  uint64_t count = gPreviousWrites[aSlot].load(std::memory_order_relaxed);
  uint64_t seen = 0, since = 0;
  while ((count & 1) ||
         !gPreviousWrites[aSlot].compare_exchange_weak(count, writer | static_cast<uint32_t>(count + 1),
                                                       std::memory_order_acquire)) {
    if (count & 1) {
      if (!WriterGone(aSlot, count, seen, since)) ::sched_yield();
      count = gPreviousWrites[aSlot].load(std::memory_order_relaxed);
    }
  }
  std::atomic_thread_fence(std::memory_order_release);
  auto* const to = reinterpret_cast<uint64_t*>(&gPrevious[aSlot]);
  const auto* const from = reinterpret_cast<const uint64_t*>(&aAction);
  for (size_t i = 0; i < kActionWords; ++i) __atomic_store_n(&to[i], from[i], __ATOMIC_RELAXED);
  gPreviousWrites[aSlot].store(static_cast<uint32_t>(count + 2), std::memory_order_release);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  gResetToDefault[aSlot].store(false, std::memory_order_release);
}

namespace {
// The fault signals the mask of the handler before the hook that the reporter runs holds (as the
// system's 64-bit set).
std::atomic<uint64_t> gEarlierHeldFaults{0};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
}  // namespace

bool HeldByEarlierHandler(int aSignal) {
  return aSignal >= 1 && aSignal <= 64 && (gEarlierHeldFaults.load() >> (aSignal - 1) & 1) != 0;
}

bool HoldByEarlierHandler(int aSignal, bool aHold, bool& aWasHeld) {
  bool fault = false;
  for (const int s : kFaultSignals) fault = fault || s == aSignal;
  if (!fault) return false;
  const uint64_t bit = uint64_t{1} << (aSignal - 1);
  const uint64_t before = aHold ? gEarlierHeldFaults.fetch_or(bit) : gEarlierHeldFaults.fetch_and(~bit);
  aWasHeld = (before & bit) != 0;
  return true;
}

namespace {

void CallHandler(const struct sigaction& aAction, int aSignal, siginfo_t* aInfo, void* aContext) {
  if (aAction.sa_flags & SA_SIGINFO) {
    aAction.sa_sigaction(aSignal, aInfo, aContext);
  } else {
    aAction.sa_handler(aSignal);
  }
}

#if defined(__x86_64__)
// ---- the stack a handler before the hook runs on ----
//
// The hook's handler runs on the thread's alternate signal stack. A handler before it that did
// not ask for one (no SA_ONSTACK) runs where the system would run it: on the stack the signal
// interrupted, below its stack pointer and red zone. It is entered as the system enters a handler,
// through a signal frame (rt_sigreturn: onto that stack with a clean floating-point state, every
// signal held until EnterHandler has set the alternate stack for the while and the handler's
// mask), and it returns through the system's
// restorer to a signal frame that leads back into the hook's frame: its return, a jump out of it
// and an exception thrown from it (unwound through that frame as through the system's) all go as
// they would without the hook. Meanwhile the thread's alternate stack is the half of it the
// hook's frames do not use, so that a signal inside that handler never touches them; the whole is
// given back by its return (a jump out leaves that half, whose other half holds nothing then).
// A signal from inside such a handler (a fault of its own, SA_NODEFER) has that handler called
// again below it, on the same stack, as the system would; the hook's frames of that call lie at
// the top of the half, and the part of the half below them is the alternate stack meanwhile.
constexpr uintptr_t kRedZone = 128;
constexpr unsigned long kSaRestorer = 0x04000000;
// Room below the hook's frame kept off the alternate stack given to a handler called inside
// another: what the hook runs there (every signal held) between that handler's return and the
// stack given back.
constexpr uintptr_t kNestedRoom = 1024;
thread_local uintptr_t tWholeLow = 0, tWholeSize = 0;  // the thread's alternate stack as it was made

// The innermost handler so called on this thread: the frame it returns through (it runs below)
// and that frame's mark (kMarkWords words at MarkAt, each Mark plus its index). Frame 0: none
// runs. A handler left by a jump or an exception leaves it behind: a later signal tells that by
// its stack pointer and the mark (see OuterCallLive).
struct TOwnStackCall {
  uintptr_t Frame = 0;
  uintptr_t MarkAt = 0, Mark = 0;
  uintptr_t AboveAt = 0, AboveSum = 0;  // the interrupted code's words above the frame (see MarkWhole)
};
thread_local TOwnStackCall tOuter;
// The thread's alternate stack is off for a handler called inside another (see FreeHalf).
thread_local bool tStackOff = false;

// Whether a signal that interrupted this thread at aStackPointer may come from inside the
// innermost handler so called (below its frame, that frame whole). Where it may, the hook's frames
// of that call are kept as live: the stack a call inside it gets lies below them, and they are
// never given to another. A thread that jumped out and went as deep again without writing over
// the mark is taken for one still inside: its alternate stack is only the smaller for it.
bool OuterCallLive(uintptr_t aStackPointer) {
  const TOwnStackCall outer = tOuter;
  if (outer.Frame == 0 || aStackPointer >= outer.Frame || outer.Frame - aStackPointer > kOwnStackSpan) return false;
  return MarkWhole(outer.MarkAt, outer.Mark, outer.AboveAt, outer.AboveSum, true);
}

// The frame such a handler returns through (as the system's: its return address, then the context).
struct TReturnFrame {
  void* ReturnAddress;
  ucontext_t Context;
};

// The way into such a handler, from a first frame on the interrupted stack (EnterHandler).
struct TEnter {
  stack_t During;
  sigset_t Mask;
  void* Handler;
  void* ReturnAt;  // the frame it returns through
  std::atomic<bool>* Entered;  // set once the handler's mask is in force; nullptr: not the reporter's
  int Signal;
  siginfo_t* Info;
  void* Context;
};

// Says that the handler's mask is in force: a call of its own that returns, so that the sanitizers
// see the store (EnterHandler, which never returns, is not instrumented).
__attribute__((noinline)) void NoteEntered(std::atomic<bool>* aEntered) {
  aEntered->store(true, std::memory_order_release);
}

// A system call made in place, without the C library's wrapper (whose first call may go through
// the loader's lazy binding, several KiB deep): EnterHandler's use of the stack stays a few words.
__attribute__((always_inline)) inline long DirectSystemCall(long aNumber, long aFirst, long aSecond, long aThird,
                                                            long aFourth) {
  long result;
  register long fourth asm("r10") = aFourth;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(aNumber), "D"(aFirst), "S"(aSecond), "d"(aThird), "r"(fourth)
               : "rcx", "r11", "memory");
  return result;
}

// Runs on the interrupted stack with every signal held: the alternate stack for the while (the
// system leaves it as it is on a return through a signal frame), the handler's mask, then the
// handler, entered as a call that returns through the frame at ReturnAt. Not instrumented: it
// never returns. It reads only what its own thread wrote (aEnter) and stores nothing itself.
[[noreturn]] __attribute__((no_sanitize("address", "thread"), noinline)) void EnterHandler(TEnter* aEnter) {
  DirectSystemCall(SYS_sigaltstack, reinterpret_cast<long>(&aEnter->During), 0, 0, 0);
  DirectSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&aEnter->Mask), 0, sizeof(uint64_t));
  // The signals its mask lets through came right above (handled before it begins).
  if (aEnter->Entered) NoteEntered(aEnter->Entered);
  asm volatile("mov %0, %%rsp\n\tjmp *%1"
               :
               : "r"(aEnter->ReturnAt), "r"(aEnter->Handler), "D"(aEnter->Signal), "S"(aEnter->Info),
                 "d"(aEnter->Context)
               : "memory");
  __builtin_unreachable();
}

// The thread's whole alternate stack back in place of the part of it (or none) that a handler so
// called and left by a jump or an exception left behind; the thread runs outside it. Where its
// mapping went meanwhile (an engine thread's stack of a scope that ended), nothing is put back.
void PutWholeStackBack() {
  stack_t now{};
  if (tWholeSize == 0 || ::sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_ONSTACK)) return;
  const auto low = reinterpret_cast<uintptr_t>(now.ss_sp);
  const bool part = !(now.ss_flags & SS_DISABLE) && low >= tWholeLow && low + now.ss_size <= tWholeLow + tWholeSize &&
                    now.ss_size != tWholeSize;
  if ((now.ss_flags & SS_DISABLE) ? tStackOff : part) {
    const uintptr_t page = tWholeLow & ~uintptr_t{4095};
    if (::msync(reinterpret_cast<void*>(page), tWholeLow + tWholeSize - page, MS_ASYNC) != 0) return;
    stack_t whole{};
    whole.ss_sp = reinterpret_cast<void*>(tWholeLow);
    whole.ss_size = tWholeSize;
    if (::sigaltstack(&whole, nullptr) != 0) return;
#if defined(__SANITIZE_ADDRESS__)
    // Frames of the hook that the jump left there hold their poison still.
    __asan_unpoison_memory_region(whole.ss_sp, whole.ss_size);
#endif
  }
  tStackOff = false;
  tOuter = TOwnStackCall{};
}

// A handler called with the thread's alternate stack off and left by a jump or an exception leaves
// its thread without one: the thread's whole one is given back once the signal at aContext comes
// from outside every handler so called.
void GiveBackAlternateStack(const void* aContext) {
  if (!tStackOff || !aContext || OuterCallLive(ContextStackPointer(aContext))) return;
  PutWholeStackBack();
}

// The system's restorer of the hook's action (its return from a handler), nullptr where unknown.
void* SystemRestorer(int aSignal) {
  TKernelSignalAction now{};
  if (::syscall(SYS_rt_sigaction, aSignal, nullptr, &now, sizeof(uint64_t)) != 0) return nullptr;
  return (now.Flags & kSaRestorer) ? now.Restorer : nullptr;
}

// The alternate stack now (aBefore) and the half of it that holds none of the hook's frames at
// aHere (aDuring); inside another handler so called (aNested), whose hook's frames lie above, the
// part of the alternate stack now below aHere, or none where that part is too small (a signal
// inside the handler then runs on its thread's stack, below it). False where there is none such.
__attribute__((noinline)) bool FreeHalf(uintptr_t aHere, bool aNested, stack_t& aBefore, stack_t& aDuring) {
  if (::sigaltstack(nullptr, &aBefore) != 0 || !(aBefore.ss_flags & SS_ONSTACK)) return false;
  const auto low = reinterpret_cast<uintptr_t>(aBefore.ss_sp);
  if (tWholeSize == 0 || low < tWholeLow || low + aBefore.ss_size > tWholeLow + tWholeSize) {
    tWholeLow = low;
    tWholeSize = aBefore.ss_size;
  }
  const uintptr_t half = tWholeSize / 2 & ~uintptr_t{15}, middle = tWholeLow + half;
  if (aHere < tWholeLow || aHere >= tWholeLow + tWholeSize) return false;
  aDuring.ss_flags = 0;
  if (aNested) {
    if (aHere >= low + aBefore.ss_size) return false;
    const uintptr_t top = (aHere - kNestedRoom) & ~uintptr_t{15};
    aDuring.ss_sp = aBefore.ss_sp;
    aDuring.ss_size = top > low ? top - low : 0;
    if (aDuring.ss_size < static_cast<size_t>(MINSIGSTKSZ)) {
      aDuring.ss_sp = nullptr;
      aDuring.ss_size = 0;
      aDuring.ss_flags = SS_DISABLE;
    }
  } else {
    if (low == tWholeLow && aBefore.ss_size == tWholeSize && aHere < middle) return false;  // both halves in use
    aDuring.ss_sp = reinterpret_cast<void*>(aHere >= middle ? tWholeLow : middle);
    aDuring.ss_size = aHere >= middle ? half : tWholeSize - half;
  }
  aBefore.ss_flags = 0;
  if (aDuring.ss_flags == SS_DISABLE) return true;
  if (aDuring.ss_size < static_cast<size_t>(MINSIGSTKSZ)) return false;
#if defined(__SANITIZE_ADDRESS__)
  // Frames of the hook that a jump out of an earlier handler left there hold their poison still.
  __asan_unpoison_memory_region(aDuring.ss_sp, aDuring.ss_size);
#endif
  return true;
}

// Where below the interrupted stack a handler without SA_ONSTACK runs (aTop), and whether the
// signal came from inside another handler so called (aNested); false where it runs here (it asked
// for the alternate stack and the program set one, or the signal came on the alternate stack, or
// the system's restorer is not known). One that asked for the alternate stack where the thread's
// is the crash handlers' own (the program set none) runs where the system would run it without
// them: on the interrupted stack.
bool RunsOnInterruptedStack(const struct sigaction& aAction, int aSignal, const void* aContext, uintptr_t& aTop,
                            void*& aRestorer, bool& aNested) {
  if (!aContext) return false;
  stack_t now{};
  if (::sigaltstack(nullptr, &now) != 0 || !(now.ss_flags & SS_ONSTACK)) return false;
  if ((aAction.sa_flags & SA_ONSTACK) && !os::MadeForCrashHandlers(now.ss_sp, now.ss_size)) return false;
  const uintptr_t sp = ContextStackPointer(aContext);
  if (sp < kOwnStackSpan || (tWholeSize != 0 && sp >= tWholeLow && sp < tWholeLow + tWholeSize)) return false;
  const auto low = reinterpret_cast<uintptr_t>(now.ss_sp);
  if (sp >= low && sp < low + now.ss_size) return false;
  // A handler so called before that was left (a jump, an exception) is forgotten.
  aNested = OuterCallLive(sp);
  if (!aNested) tOuter = TOwnStackCall{};
  aRestorer = SystemRestorer(aSignal);
  aTop = sp - kRedZone;
  return aRestorer != nullptr;
}

// The system's signal frame as it lies on a stack (x86-64): the restorer's address, the context
// (its stack pointer at kFrameStackPointer, its uc_link at kFrameLink, the address of the
// floating-point state at kFrameState: that state lies above the frame, 64-byte aligned, below the
// interrupted stack pointer where the signal came on the same stack, below the alternate stack's
// top where it came onto that stack; the interrupted mask at kFrameMask), then the signal's facts
// (their number at kFrameSignal).
constexpr uintptr_t kFrameLink = 16, kFrameStackPointer = 168, kFrameState = 232, kFrameMask = 304,
                    kFrameSignal = 312;

// What a signal frame found on a stack tells of the code it interrupted, and its signal.
struct TFoundFrame {
  uintptr_t At = 0;
  uintptr_t StackPointer = 0;
  sigset_t Mask{};
  int Signal = 0;
};

// Whether aSignal is one the hook reports. Its number is in a frame only for a handler that asked
// for the signal's facts (SA_SIGINFO), as the hook's own do: a fault the hook reports is never
// taken for another signal.
bool Reported(int aSignal) {
  for (const int s : kSignals)
    if (s == aSignal) return true;
  return false;
}

// Words of a stack, read without faulting: a range handed in may run off the stack it begins on
// (into a guard page, another mapping), and another thread's stack may be left or freed meanwhile.
// Each reader answers false for a word that cannot be read.
// The calling thread's own stacks: in place, as far as their pages can be read (ReadablePages: a
// span a handler went deep into costs a system call per kProbePages pages). Nothing more on the
// stack than two words: a handler near the end of its stack may ask.
class TOwnStackWords {
 public:
  __attribute__((no_sanitize("address"))) bool operator()(uintptr_t aAt, uintptr_t& aWord) {
    if (aAt < From || aAt - From >= Bytes) {
      From = aAt & ~uintptr_t{4095};
      Bytes = uintptr_t{4096} * static_cast<uintptr_t>(ReadablePages(From));
    }
    if (aAt - From >= Bytes) return false;
    aWord = ReadInPlace(aAt);
    return true;
  }

 private:
  __attribute__((no_sanitize("address"))) static uintptr_t ReadInPlace(uintptr_t aAt) {
    return *reinterpret_cast<const volatile uintptr_t*>(aAt);
  }
  uintptr_t From = 0, Bytes = 0;
};

// Another thread's stack: a window of words at a time with ReadWords; not at all where the system
// refuses that.
class TOtherStackWords {
 public:
  __attribute__((no_sanitize("address"))) bool operator()(uintptr_t aAt, uintptr_t& aWord) {
    if (aAt < From || aAt - From >= Bytes) {
      From = aAt;
      const long got = ReadWords(aAt, Window, kWindowWords);
      Bytes = got > 0 ? static_cast<uintptr_t>(got) & ~uintptr_t{7} : 0;
    }
    if (aAt - From >= Bytes) return false;
    aWord = Window[(aAt - From) / 8];
    return true;
  }

 private:
  static constexpr int kWindowWords = 16;
  uintptr_t Window[kWindowWords];
  uintptr_t From = 0, Bytes = 0;
};

// The first system signal frame of a handler set through the C library that lies wholly at or
// above aFrom and below aLimit, on a stack whose top is aTop (aLimit at most), and that aWanted
// takes; false where there is none (or the words stop being readable before one). Words a frame
// left there that happen to look so (a copy of the restorer, a zero, an address) are not a frame:
// the system's points to its floating-point state between its end and the interrupted stack
// pointer (or the stack's top, for a frame on an alternate stack). aWords reads a word.
// Not checked by the address sanitizer, nor are the readers: its guard zones would make this frame
// many times larger, and a handler near the end of a small stack may ask.
template <class TWanted, class TWords>
__attribute__((no_sanitize("address"))) bool FindSignalFrame(uintptr_t aFrom, uintptr_t aLimit, uintptr_t aTop,
                                                             const TWanted& aWanted, TWords& aWords,
                                                             TFoundFrame& aFrame) {
  // The system's restorer of the actions set through the C library (every handler's but one set
  // by the system call itself).
  const auto restorer = reinterpret_cast<uintptr_t>(SystemRestorer(SIGSEGV));
  if (restorer == 0 || aFrom == 0) return false;
  for (uintptr_t frameAt = aFrom & ~uintptr_t{7}; frameAt + kFrameSignal + sizeof(int) <= aLimit; frameAt += 8) {
    uintptr_t word = 0, link = 0, sp = 0, state = 0, mask = 0, signal = 0;
    if (!aWords(frameAt, word)) return false;
    if (word != restorer || !aWords(frameAt + kFrameLink, link) || link != 0) continue;
    if (!aWords(frameAt + kFrameStackPointer, sp) || !aWords(frameAt + kFrameState, state)) continue;
    const uintptr_t stateLimit = sp > frameAt && sp <= aTop ? sp : aTop;
    if (state <= frameAt + kFrameSignal || state >= stateLimit || (state & 63) != 0) continue;
    if (!aWords(frameAt + kFrameMask, mask) || !aWords(frameAt + kFrameSignal, signal)) continue;
    TFoundFrame frame;
    frame.At = frameAt;
    frame.StackPointer = sp;
    sigemptyset(&frame.Mask);
    for (int s = 1; s <= 64 && s < NSIG; ++s)
      if (mask & (uint64_t{1} << (s - 1))) sigaddset(&frame.Mask, s);
    frame.Signal = static_cast<int>(static_cast<uint32_t>(signal));  // the low half of its word
    if (!aWanted(frame)) continue;
    aFrame = frame;
    return true;
  }
  return false;
}

// Whether the calling thread, at aFrom on the stack the handler before the hook that the reporter
// called runs on, runs inside the handler of another signal (one the hook does not report) that
// came inside that handler: the system's frame of that signal lies between aFrom and that
// handler's beginning. A frame such a handler left behind (it returned) and that nothing wrote over
// since is taken for one still there.
bool InAnotherSignalsHandler(uintptr_t aFrom) {
  const uintptr_t high = gEarlierStackHigh.load();
  // Below the frame the hook made for that handler to return through, where there is one.
  const uintptr_t frame = gEarlierFrameAt.load();
  const uintptr_t limit = gEarlierMarkAt.load() != 0 && frame != 0 ? frame : high;
  if (aFrom >= limit || limit - aFrom > kOwnStackSpan) return false;
  TFoundFrame found;
  TOwnStackWords words;
  return FindSignalFrame(
      aFrom, limit, high,
      [high](const TFoundFrame& aFrame) {
        return aFrame.StackPointer > aFrame.At && aFrame.StackPointer <= high && !Reported(aFrame.Signal);
      },
      words, found);
}

// Whether aFrom, on the part [aLow, aTop) of an alternate stack, runs the handler of another signal
// that came inside the handler before the hook the reporter called on its thread's own stack
// (aWords reads that stack's words).
template <class TWords>
bool InAnotherSignalsHandlerOn(uintptr_t aFrom, uintptr_t aLow, uintptr_t aTop, TWords& aWords) {
  if (gEarlierMarkAt.load() == 0 || aFrom < aLow || aFrom >= aTop) return false;
  TFoundFrame found;
  return FindSignalFrame(
             aFrom, aTop, aTop,
             [](const TFoundFrame& aFrame) { return InEarlierHandlerAt(aFrame.StackPointer, aFrame.Mask); },
             aWords, found) &&
         !Reported(found.Signal);
}

// Whether the calling thread, at aFrom on its alternate stack, runs the handler of another signal
// that came inside the handler before the hook that the reporter called on the thread's own stack
// (the alternate stack is the hook's, which the program did not ask that handler to run on, but
// the other signal's action did): that signal's frame lies between aFrom and the alternate stack's
// top, and the code it interrupted is that handler (its stack pointer where that handler runs, its
// mask that handler's, the frame that handler returns through whole). The first frame so found
// decides.
bool InAnotherSignalsHandlerAbove(uintptr_t aFrom) {
  stack_t alt{};
  if (::sigaltstack(nullptr, &alt) != 0 || !(alt.ss_flags & SS_ONSTACK)) return false;
  const auto low = reinterpret_cast<uintptr_t>(alt.ss_sp);
  TOwnStackWords words;
  return InAnotherSignalsHandlerOn(aFrom, low, low + alt.ss_size, words);
}

// Asked by a thread that waits for the reporter: the reporter's stack is read without faulting.
// Where its ends were changing at every look, or its memory at aStackPointer is gone (the
// reporter waits in a system call on a stack the program freed, and cannot have left that handler
// normally), the answer is yes: the waiting fault looks again later.
bool InAnotherSignalsHandlerOnTheFreeHalf(uintptr_t aStackPointer) {
  uintptr_t low = 0, high = 0, wholeLow = 0, wholeHigh = 0;
  if (!EarlierAlt(low, high, wholeLow, wholeHigh)) return true;
  if (aStackPointer < low || aStackPointer >= high) return false;
  uintptr_t word = 0;
  if (ReadWords(aStackPointer & ~uintptr_t{7}, &word, 1) == 0) return true;
  TOtherStackWords words;
  return InAnotherSignalsHandlerOn(aStackPointer, low, high, words);
}

// Whether the interrupted stack is used up for a handler to run below aTop: the signal is a fault
// at an address the thread cannot reach, near the interrupted stack pointer aStackPointer (its
// stack ran into its guard), and the room the system needs there for a signal frame cannot be read.
// The system then cannot call the handler at all: the process ends by SIGSEGV. A fault elsewhere
// (a null pointer, a guard page of the program's) never counts: a main thread's stack not yet grown
// down so far is not readable either, yet the system grows it for the frame.
constexpr uintptr_t kNearBelow = 64 * 1024, kNearAbove = 1024 * 1024;
bool StackUsedUp(int aSignal, const siginfo_t* aInfo, uintptr_t aStackPointer, uintptr_t aTop) {
  if ((aSignal != SIGSEGV && aSignal != SIGBUS) || !aInfo || SentSignal(aSignal, aInfo)) return false;
  const auto address = reinterpret_cast<uintptr_t>(aInfo->si_addr);
  if (address + kNearBelow < aStackPointer || address > aStackPointer + kNearAbove) return false;
  uintptr_t word = 0;
  if (ReadWords(address & ~uintptr_t{7}, &word, 1) != 0) return false;  // readable, or not to be told
  const auto frameSize = static_cast<uintptr_t>(::getauxval(AT_MINSIGSTKSZ));
  const uintptr_t need = std::max<uintptr_t>(frameSize, MINSIGSTKSZ);
  for (uintptr_t at = aTop - sizeof word;; at -= 4096) {
    if (at < aTop - need) at = (aTop - need) & ~uintptr_t{7};
    if (ReadWords(at, &word, 1) == 0) return true;
    if (at <= aTop - need) return false;
  }
}

// The system's signal frame below the red zone (x86-64): the floating-point state, 64-byte aligned,
// then the frame proper (its return address, the context, the signal's facts), whose beginning,
// 8 bytes below a 16-byte boundary, is the handler's stack pointer as it begins.
constexpr uintptr_t kSystemFrameSize = 440;
// The floating-point state's size in the system's signal frames of this thread: as given in the
// frame of the hook's own signal (aContext; its software bytes, where the state is the extended
// one, else the 512 bytes of the legacy one); 0 where not known. Read without faulting: a
// sanitizer that defers a signal hands on a copy of its context.
constexpr uint32_t kExtendedStateMagic = 0x46505853;
constexpr uintptr_t kSoftwareBytesAt = 464;  // in the legacy area: the magic, then the size
uintptr_t FloatingStateSize(const void* aContext) {
  const auto state = reinterpret_cast<uintptr_t>(static_cast<const ucontext_t*>(aContext)->uc_mcontext.fpregs);
  uintptr_t word = 0;
  if (state == 0 || ReadWords(state + kSoftwareBytesAt, &word, 1) != static_cast<long>(sizeof word)) return 0;
  if (static_cast<uint32_t>(word) != kExtendedStateMagic) return 512;
  const uintptr_t size = word >> 32;
  return size >= 512 && size <= 64 * 1024 ? size : 0;
}
// Where the frame the handler returns through begins: where the system's would, below aTop (the
// interrupted stack pointer less its red zone), so that the handler has as much of its stack as
// without the hook; higher only where the system's is smaller than that frame.
uintptr_t ReturnFrameAt(uintptr_t aTop, const void* aContext) {
  const uintptr_t own = ((aTop - sizeof(TReturnFrame)) & ~uintptr_t{15}) - 8;
  const uintptr_t state = FloatingStateSize(aContext);
  if (state == 0 || aTop < state + kSystemFrameSize + 128) return own;
  const uintptr_t system = ((((aTop - state) & ~uintptr_t{63}) - kSystemFrameSize) & ~uintptr_t{15}) - 8;
  return std::min(own, system);
}

// Enters the handler through a signal frame; returns once it has returned, false where the
// alternate stack has no half free of the hook's frames (nothing was called).
__attribute__((noinline)) bool CallOnInterruptedStack(const struct sigaction& aAction, int aSignal, siginfo_t* aInfo,
                                                      void* aContext, const sigset_t& aMask, uintptr_t aTop,
                                                      void* aRestorer, bool aReporter, bool aNested) {
  const auto* interrupted = static_cast<const ucontext_t*>(aContext);
  auto* frame = reinterpret_cast<TReturnFrame*>(ReturnFrameAt(aTop, aContext));
  const TOwnStackCall outer = tOuter;
  const bool stackOff = tStackOff;
  stack_t before{}, during{};
  uintptr_t here = 0;
  asm volatile("mov %%rsp, %0" : "=r"(here));
  if (!FreeHalf(here, aNested, before, during)) return false;
  volatile bool returned = false;
  ::getcontext(&frame->Context);
  if (!returned) {
    returned = true;
    static std::atomic<uintptr_t> calls{0};
    const uintptr_t mark = reinterpret_cast<uintptr_t>(frame) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15u);
    // At the frame's end, nearest the interrupted code: what goes deeper again writes there first.
    auto* words = reinterpret_cast<uintptr_t*>(&frame->Context.__fpregs_mem + 1) - kMarkWords;
    for (int i = 0; i < kMarkWords; ++i) words[i] = mark + static_cast<uintptr_t>(i);
    const uintptr_t aboveSum = AboveSum(aTop);
    if (aReporter) {
      gEarlierFrameAt.store(reinterpret_cast<uintptr_t>(frame));
      gEarlierMark.store(mark);
      gEarlierAboveAt.store(aTop);
      gEarlierAboveSum.store(aboveSum);
      gEarlierMarkAt.store(reinterpret_cast<uintptr_t>(words));
      const auto freeLow = reinterpret_cast<uintptr_t>(during.ss_sp);
      if (during.ss_flags == SS_DISABLE)
        NoteEarlierAlt(0, 0, tWholeLow, tWholeLow + tWholeSize);
      else
        NoteEarlierAlt(freeLow, freeLow + during.ss_size, tWholeLow, tWholeLow + tWholeSize);
    }
    // Back here: the hook's mask, the whole alternate stack, a clean floating-point state.
    frame->ReturnAddress = aRestorer;
    frame->Context.uc_flags = interrupted->uc_flags;
    frame->Context.uc_link = nullptr;
    frame->Context.uc_stack = before;
    frame->Context.uc_mcontext.fpregs = nullptr;
    frame->Context.uc_mcontext.gregs[REG_CSGSFS] = interrupted->uc_mcontext.gregs[REG_CSGSFS];
    frame->Context.uc_mcontext.gregs[REG_EFL] = interrupted->uc_mcontext.gregs[REG_EFL] & ~greg_t{0x10500};
    // Into the handler, as the system enters one: onto the interrupted stack with a clean
    // floating-point state, every signal held, then EnterHandler.
    TEnter way{during, aMask,
               (aAction.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(aAction.sa_sigaction)
                                               : reinterpret_cast<void*>(aAction.sa_handler),
               &frame->ReturnAddress, aReporter ? &gEarlierEntered : nullptr, aSignal, aInfo, aContext};
    ucontext_t enter{};
    enter.uc_flags = interrupted->uc_flags;
    std::memcpy(enter.uc_mcontext.gregs, interrupted->uc_mcontext.gregs, sizeof enter.uc_mcontext.gregs);
    enter.uc_mcontext.gregs[REG_EFL] &= ~greg_t{0x10500};  // no direction, trap or resume flag
    enter.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&EnterHandler);
    // EnterHandler's frame lies right below the one the handler returns through (as after a
    // call), where the handler's own begins: it touches no more of the stack than the handler's
    // first frame and a few words (its system calls are made in place). Not above: a signal its
    // mask lets through is taken below it, and would write over that frame.
    enter.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(frame) - 16);
    enter.uc_mcontext.gregs[REG_RDI] = reinterpret_cast<greg_t>(&way);
    enter.uc_mcontext.fpregs = nullptr;
    sigfillset(&enter.uc_sigmask);
    tOuter = TOwnStackCall{reinterpret_cast<uintptr_t>(frame), reinterpret_cast<uintptr_t>(words), mark, aTop,
                           aboveSum};
    tStackOff = (during.ss_flags & SS_DISABLE) != 0;
    asm volatile("mov %0, %%rsp\n\tmov $15, %%eax\n\tsyscall" : : "r"(&enter) : "memory");
    __builtin_unreachable();
  }
  // Back from the handler (on the half of the alternate stack it did not use): the whole again.
  ::sigaltstack(&before, nullptr);
  tOuter = outer;
  tStackOff = stackOff;
  if (aReporter) {
    gEarlierMarkAt.store(0);
    NoteEarlierAlt(0, 0, 0, 0);
  }
  return true;
}
#endif

}  // namespace

bool InHandlerOfAnotherSignal(uintptr_t aFrom) {
#if defined(__x86_64__)
  return InAnotherSignalsHandler(aFrom);
#else
  (void)aFrom;
  return false;
#endif
}

bool InHandlerOfAnotherSignalAbove(uintptr_t aFrom) {
#if defined(__x86_64__)
  return InAnotherSignalsHandlerAbove(aFrom);
#else
  (void)aFrom;
  return false;
#endif
}

bool InHandlerOfAnotherSignalBetween(uintptr_t aFrom, uintptr_t aLimit, uintptr_t aTop, uintptr_t aLow,
                                     uintptr_t aHigh) {
#if defined(__x86_64__)
  if (aFrom >= aLimit || aLimit - aFrom > kOwnStackSpan) return false;
  TFoundFrame found;
  TOwnStackWords words;
  return FindSignalFrame(
      aFrom, aLimit, aTop,
      [aLow, aHigh](const TFoundFrame& aFrame) {
        return aFrame.StackPointer >= aLow && aFrame.StackPointer < aHigh && !Reported(aFrame.Signal);
      },
      words, found);
#else
  (void)aFrom;
  (void)aLimit;
  (void)aTop;
  (void)aLow;
  (void)aHigh;
  return false;
#endif
}

void EarlierHandlersLeft() {
#if defined(__x86_64__)
  PutWholeStackBack();
#endif
}

#if defined(__x86_64__)
// Calls aRoutine(aArgument) with the stack pointer at aTop (16-aligned) and returns once it
// returned, the caller's stack pointer back. Its frame pointer links the two stacks for unwinders.
extern "C" void zfehCallOnStack(uintptr_t aTop, void (*aRoutine)(void*), void* aArgument);
asm(".text\n"
    ".p2align 4\n"
    ".hidden zfehCallOnStack\n"
    ".type zfehCallOnStack, @function\n"
    "zfehCallOnStack:\n"
    "  .cfi_startproc\n"
    "  push %rbp\n"
    "  .cfi_def_cfa_offset 16\n"
    "  .cfi_offset %rbp, -16\n"
    "  mov %rsp, %rbp\n"
    "  .cfi_def_cfa_register %rbp\n"
    "  mov %rdi, %rsp\n"
    "  mov %rdx, %rdi\n"
    "  call *%rsi\n"
    "  mov %rbp, %rsp\n"
    "  pop %rbp\n"
    "  .cfi_def_cfa %rsp, 8\n"
    "  ret\n"
    "  .cfi_endproc\n"
    ".size zfehCallOnStack, .-zfehCallOnStack\n");
#endif

#if defined(__x86_64__)
namespace {

// A call on a stack mapped for it (RunOnMappedStack). Its record lies at the top of the mapping,
// not in the caller's frame: the caller may run on what little is left of a small alternate stack,
// and takes no more of it than a few words. Every system call is made in place: a first call
// through the loader's lazy binding saves the whole vector state, some KiB deep.
struct TMappedCall {
  void (*Routine)(void*);
  void* Argument;
  stack_t During;  // the mapping's alternate stack for the while
  stack_t Left;    // the caller's
  uint64_t Mask;   // the caller's (the system's 64-bit set)
  bool Swapped;
#if defined(__SANITIZE_ADDRESS__)
  void* FakeStack;
  const void* BackBottom;
  size_t BackSize;
#endif
};

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's record of the stack in use, told of each change of stack (an exception
// or a jump on the mapped stack is then taken for one on a stack it knows). Called through their
// addresses, set when the program is loaded: a first call through the lazy binding would take its
// KiB on the caller's stack.
void (*const volatile gStartSwitchFiber)(void**, const void*, size_t) = &__sanitizer_start_switch_fiber;
void (*const volatile gFinishSwitchFiber)(void*, const void**, size_t*) = &__sanitizer_finish_switch_fiber;
void (*const volatile gUnpoison)(const volatile void*, size_t) = &__asan_unpoison_memory_region;
#endif

constexpr uint64_t kAllButThreadSignals = ~uint64_t{0} & ~(uint64_t{3} << 31);  // the C library's own (32, 33) stay

// On the mapped stack, every signal held: the mapping's alternate stack (the system takes a thread
// whose stack pointer lies off its alternate stack for one not on it, and would deliver a signal on
// top of the frames in use there), the caller's mask, the routine; then every signal held again and
// the caller's alternate stack back (the thread runs off it: the system lets it be set).
void RunOffCallersStack(void* aCall) {
  auto* call = static_cast<TMappedCall*>(aCall);
#if defined(__SANITIZE_ADDRESS__)
  gFinishSwitchFiber(call->FakeStack, &call->BackBottom, &call->BackSize);
#endif
  call->Swapped = DirectSystemCall(SYS_sigaltstack, reinterpret_cast<long>(&call->During),
                                   reinterpret_cast<long>(&call->Left), 0, 0) == 0;
  DirectSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&call->Mask), 0, sizeof(uint64_t));
  call->Routine(call->Argument);
  const uint64_t all = kAllButThreadSignals;
  DirectSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, sizeof(uint64_t));
  if (call->Swapped) DirectSystemCall(SYS_sigaltstack, reinterpret_cast<long>(&call->Left), 0, 0, 0);
#if defined(__SANITIZE_ADDRESS__)
  gStartSwitchFiber(nullptr, call->BackBottom, call->BackSize);
#endif
}

// The report of the process's end, kept by a thread on an alternate stack the program set: a
// mapping of the hook's, never released (the process ends right after).
constexpr size_t kEndStackSize = size_t{512} << 10;

}  // namespace
#endif

bool RunOnMappedStack(void (*aRoutine)(void*), void* aArgument, size_t aSize, bool aRelease) {
#if defined(__x86_64__)
  constexpr size_t kPage = 4096, kSignalStackSize = size_t{256} << 10;
  const size_t size = (aSize + kPage - 1) / kPage * kPage;
  const size_t length = kPage + kSignalStackSize + kPage + size;
  long mapped;
  {
    register long flags asm("r10") = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK;
    register long descriptor asm("r8") = -1;
    register long offset asm("r9") = 0;
    asm volatile("syscall"
                 : "=a"(mapped)
                 : "a"(long{SYS_mmap}), "D"(0L), "S"(static_cast<long>(length)), "d"(long{PROT_READ | PROT_WRITE}),
                   "r"(flags), "r"(descriptor), "r"(offset)
                 : "rcx", "r11", "memory");
  }
  if (mapped < 0 && mapped > -4096) return false;
  auto* const base = reinterpret_cast<char*>(mapped);
  DirectSystemCall(SYS_mprotect, mapped, kPage, PROT_NONE, 0);
  DirectSystemCall(SYS_mprotect, mapped + static_cast<long>(kPage + kSignalStackSize), kPage, PROT_NONE, 0);
  char* const stack = base + kPage + kSignalStackSize + kPage;
  auto* const call = reinterpret_cast<TMappedCall*>(base + length - ((sizeof(TMappedCall) + 63) & ~size_t{63}));
  call->Routine = aRoutine;
  call->Argument = aArgument;
  call->During.ss_sp = base + kPage;
  call->During.ss_size = kSignalStackSize;
  call->During.ss_flags = 0;
  const uint64_t all = kAllButThreadSignals;
  DirectSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&call->Mask),
                   sizeof(uint64_t));
#if defined(__SANITIZE_ADDRESS__)
  gStartSwitchFiber(&call->FakeStack, stack, static_cast<size_t>(reinterpret_cast<char*>(call) - stack));
#endif
  zfehCallOnStack(reinterpret_cast<uintptr_t>(call) & ~uintptr_t{15}, &RunOffCallersStack, call);
#if defined(__SANITIZE_ADDRESS__)
  gFinishSwitchFiber(call->FakeStack, nullptr, nullptr);
#endif
  const uint64_t mask = call->Mask;
  if (aRelease) {
#if defined(__SANITIZE_ADDRESS__)
    gUnpoison(base + kPage, length - kPage);
#endif
    DirectSystemCall(SYS_munmap, mapped, static_cast<long>(length), 0, 0);
  }
  DirectSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, sizeof(uint64_t));
  return true;
#else
  (void)aRoutine;
  (void)aArgument;
  (void)aSize;
  (void)aRelease;
  return false;
#endif
}

void RunOnAlternateStack(void (*aRoutine)(void*), void* aArgument) {
#if defined(__x86_64__)
  stack_t now{};
  if (::sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & (SS_ONSTACK | SS_DISABLE)) &&
      now.ss_size >= static_cast<size_t>(MINSIGSTKSZ)) {
#if defined(__SANITIZE_ADDRESS__)
    // Frames an earlier handler left there by a jump hold their poison still.
    __asan_unpoison_memory_region(now.ss_sp, now.ss_size);
#endif
    zfehCallOnStack((reinterpret_cast<uintptr_t>(now.ss_sp) + now.ss_size) & ~uintptr_t{15}, aRoutine, aArgument);
    return;
  }
  // On the program's own alternate stack, below the frames of the handlers on it: what is left
  // there is the program's measure of its handler, not of the hook's report.
  if ((now.ss_flags & SS_ONSTACK) && !os::MadeForCrashHandlers(now.ss_sp, now.ss_size) &&
      RunOnMappedStack(aRoutine, aArgument, kEndStackSize, false))
    return;
#endif
  aRoutine(aArgument);
}

namespace {
// The handlers before the hook that the hook called on this thread and that have not returned,
// innermost last: where each runs (a stack pointer in [Low, High) lies inside it: below the hook's
// frame on the alternate stack, down to that stack's end; below the interrupted code on the
// thread's own stack, kOwnStackSpan deep). A call the hook makes inside one of them (a signal that
// came there) is noted after it; its return takes the note back. A handler left by a jump leaves
// its note until the hook's frames it left are left too (the count goes back with them where they
// return; where they are jumped over, the note stays, but the thread's stack pointer lies outside
// it again; on the thread's own stack, a thread that jumped out and went deeper again wrote over
// the mark of the frame the handler returns through, see OuterCallLive). A signal that comes from
// outside every noted call finds the notes left behind by jumps and drops them.
struct TEarlierCall {
  uintptr_t Low = 0, High = 0;
  bool OwnStack = false;
};
constexpr int kEarlierCalls = 8;
thread_local TEarlierCall tEarlierCalls[kEarlierCalls];
thread_local int tEarlierCallCount = 0;

// Notes a call for as long as it lives (see tEarlierCalls).
class TNoteEarlierCall {
 public:
  // aInterrupted: the stack pointer the signal interrupted.
  explicit TNoteEarlierCall(uintptr_t aInterrupted)
      : fSaved(InsideEarlierHandlerCall(aInterrupted) ? tEarlierCallCount : 0) {}
  void Runs(uintptr_t aLow, uintptr_t aHigh, bool aOwnStack) {
    tEarlierCallCount = fSaved;
    if (fSaved < kEarlierCalls) tEarlierCalls[fSaved] = TEarlierCall{aLow, aHigh, aOwnStack};
    tEarlierCallCount = fSaved + 1;
  }
  ~TNoteEarlierCall() { tEarlierCallCount = fSaved; }
  TNoteEarlierCall(const TNoteEarlierCall&) = delete;
  TNoteEarlierCall& operator=(const TNoteEarlierCall&) = delete;

 private:
  const int fSaved;
};

// Where a handler called below aTop runs: on the thread's own stack (aOwnStack), kOwnStackSpan
// down; on the alternate stack the thread runs on, down to its end.
void NoteWhereItRuns(TNoteEarlierCall& aNote, uintptr_t aTop, bool aOwnStack) {
  stack_t altStack{};
  const bool onAltStack = !aOwnStack && ::sigaltstack(nullptr, &altStack) == 0 && (altStack.ss_flags & SS_ONSTACK);
  const uintptr_t low = onAltStack ? reinterpret_cast<uintptr_t>(altStack.ss_sp)
                                   : (aTop > kOwnStackSpan ? aTop - kOwnStackSpan : 0);
  aNote.Runs(low, aTop, aOwnStack);
}
}  // namespace

namespace {
bool InsideNotedCall(uintptr_t aStackPointer) {
  for (int i = std::min(tEarlierCallCount, kEarlierCalls) - 1; i >= 0; --i) {
    const TEarlierCall& call = tEarlierCalls[i];
    if (aStackPointer < call.Low || aStackPointer >= call.High) continue;
#if defined(__x86_64__)
    if (call.OwnStack && !OuterCallLive(aStackPointer)) continue;
#endif
    return true;
  }
  return false;
}
}  // namespace

bool InsideEarlierHandlerCall(uintptr_t aStackPointer) {
  if (InsideNotedCall(aStackPointer)) return true;
#if defined(__x86_64__)
  // The handler of another signal whose action asked for the alternate stack, which came inside a
  // handler before the hook that runs on the thread's own stack: the system's frame of that signal
  // on the alternate stack, above aStackPointer, interrupted that handler.
  if (tEarlierCallCount == 0) return false;
  stack_t alt{};
  if (::sigaltstack(nullptr, &alt) != 0 || !(alt.ss_flags & SS_ONSTACK)) return false;
  const auto low = reinterpret_cast<uintptr_t>(alt.ss_sp), top = low + alt.ss_size;
  if (aStackPointer < low || aStackPointer >= top) return false;
  TFoundFrame found;
  TOwnStackWords words;
  return FindSignalFrame(
      aStackPointer, top, top, [](const TFoundFrame& aFrame) { return InsideNotedCall(aFrame.StackPointer); }, words,
      found);
#else
  return false;
#endif
}

// What the signal does without the hook: the handler before it, or the default action. An
// ignored fault ends the process too (it comes again at once, and the system then ends it).
// aReporter: the call is the reporter's, whose thread the end of the process may ask after.
// Not checked by the address sanitizer: its frame lies between the hook's signal frame and the
// handler before it, on the stack the program gave that handler (see OnSignal).
__attribute__((no_sanitize("address"))) void HandOn(size_t aSlot, int aSignal, siginfo_t* aInfo, void* aContext,
                                                    bool aReporter) {
  const struct sigaction prev = EarlierAction(aSlot);
  if (IsHandler(prev)) {
    // A one-shot handler (SA_RESETHAND, as signal() installs under strict C) is called once: the
    // system gives the signal its default action as it calls it, and so does this.
    if (prev.sa_flags & SA_RESETHAND) gResetToDefault[aSlot].store(true, std::memory_order_release);
    if (aReporter) gEarlierEntered.store(false, std::memory_order_release);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    TNoteEarlierCall note(aContext ? ContextStackPointer(aContext) : here);
    // It runs with the mask it asked for (the interrupted code's, its own, and the signal unless
    // it defers none), not with the hook's, which holds every handled signal while it reports: a
    // fault inside it is handled as it would have been. Its return restores the interrupted mask.
    if (aContext) {
      sigset_t mask = static_cast<const ucontext_t*>(aContext)->uc_sigmask;
      for (int s = 1; s < NSIG; ++s)
        if (sigismember(&prev.sa_mask, s) == 1) sigaddset(&mask, s);
      if (!(prev.sa_flags & SA_NODEFER)) sigaddset(&mask, aSignal);
      if (aReporter) {
        // A fault its mask holds would end the process without a handler, the report unwritten:
        // the faults are let through, and one that comes from inside it ends the process as the
        // system would, with the report (see OnSignal).
        uint64_t held = 0;
        for (const int s : kFaultSignals)
          if (sigismember(&mask, s) == 1) {
            held |= uint64_t{1} << (s - 1);
            sigdelset(&mask, s);
          }
        gEarlierHeldFaults.store(held);
        // Where its mask is then the interrupted code's only because those faults are let through,
        // the last real-time signal (which nothing here sends) is held while it runs: the mask
        // tells it from code that jumped out of it. Where the system itself would run it with the
        // interrupted mask (it defers none and holds nothing more), nothing is added: a jump out
        // of it that keeps its mask leaves the thread's mask as the system would.
        if (held != 0 && KernelMask(mask) == KernelMask(static_cast<const ucontext_t*>(aContext)->uc_sigmask))
          sigaddset(&mask, SIGRTMAX);
      }
#if defined(__x86_64__)
      // On the stack its flags ask for.
      uintptr_t top = 0;
      void* restorer = nullptr;
      bool nested = false;
      GiveBackAlternateStack(aContext);
      if (RunsOnInterruptedStack(prev, aSignal, aContext, top, restorer, nested)) {
        if (StackUsedUp(aSignal, aInfo, ContextStackPointer(aContext), top)) {
          EndBySignal(SIGSEGV);
          return;
        }
        if (aReporter) NoteEarlierHandlerCall(static_cast<const ucontext_t*>(aContext)->uc_sigmask, mask, top, true);
        NoteWhereItRuns(note, top, true);
        if (CallOnInterruptedStack(prev, aSignal, aInfo, aContext, mask, top, restorer, aReporter, nested)) return;
      }
#endif
      if (aReporter)
        NoteEarlierHandlerCall(static_cast<const ucontext_t*>(aContext)->uc_sigmask, mask,
                               reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), false);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    NoteWhereItRuns(note, here, false);
    if (aReporter) gEarlierEntered.store(true, std::memory_order_release);
    CallHandler(prev, aSignal, aInfo, aContext);
  } else if (prev.sa_handler == SIG_DFL || !SentSignal(aSignal, aInfo)) {
    EndBySignal(aSignal);
  }
}

}  // namespace zf::eh
