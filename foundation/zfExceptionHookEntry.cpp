// The run time's entries the exception hook stands in front of.
//
// The raise entry: every C++ raise of the process comes here first (this definition stands in
// front of the C++ library's), is reported by the exception hook, and goes on to the next
// definition in the search order (a sanitizer's, else the library's) unchanged. It has a unit of
// its own because the compiler's own declaration of the entry takes the type as a plain pointer.
// The thread start stands in front of the C library's in zfehThreadStart.cpp; the immediate end of
// the process (_exit), its normal end (exit), the replacement of its program (the exec functions)
// and the setting of a signal's action (sigaction, signal and the C library's other entries that
// set one) stand here too.
#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "foundation/zfExceptionHook.h"
#include "foundation/zfehEarlierHandler.h"
#include "foundation/zfehSignalReport.h"

bool zf::zfRaiseEntryLinked = false;

// A sanitizer whose run time is linked into the program (clang's) defines its stand-in for this
// entry in the program itself, where the definition below takes its place: the search after
// the program would skip it and find the C library's. Where the stand-in is linked, it is the next.
extern "C" void __interceptor___cxa_throw(void*, void*, void (*)(void*)) __attribute__((weak));

// The next definition is found once, at start-up, not on the first throw: a child forked while
// another thread made that first throw would wait for ever on the guard of a static found so.
namespace {
using TThrow = void (*)(void*, void*, void (*)(void*));
TThrow NextThrow() {
  return __interceptor___cxa_throw ? &__interceptor___cxa_throw
                                   : reinterpret_cast<TThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
}
const TThrow gNextThrow = NextThrow();
}  // namespace

extern "C" void __cxa_throw(void* aObject, void* aType, void (*aDestructor)(void*)) {
  zf::zfReportRaise(aObject, static_cast<const std::type_info*>(aType), __builtin_return_address(0));
  // A throw made before this unit's start-up looks it up itself.
  const TThrow next = gNextThrow ? gNextThrow : NextThrow();
  if (!next) std::terminate();
  next(aObject, aType, aDestructor);
  __builtin_unreachable();
}

// The immediate end of the process (_exit, _Exit): a handler before the hook that ends the process
// so, in the middle of its fault's handling, keeps that fault's report (see zfehSignalReport.h).
// The next definition is found once, at start-up: the end may come from a signal's handler.
extern "C" void __interceptor__exit(int) __attribute__((weak));

namespace {
using TExit = void (*)(int);
TExit NextExit() {
  return __interceptor__exit ? &__interceptor__exit : reinterpret_cast<TExit>(::dlsym(RTLD_NEXT, "_exit"));
}
const TExit gNextExit = NextExit();

[[noreturn]] void EndNow(int aStatus) {
  zf::eh::ProcessEndsNow();
  const TExit next = gNextExit ? gNextExit : NextExit();
  if (next) next(aStatus);
  for (;;) ::syscall(SYS_exit_group, aStatus);
}
}  // namespace

extern "C" void _exit(int aStatus) { EndNow(aStatus); }
extern "C" void _Exit(int aStatus) noexcept { EndNow(aStatus); }

// The normal end of the process: a handler before the hook that ends the process so while another
// thread's normal end waits for it inside the exit handlers ends it at once (see
// zfehSignalReport.h): the exit handlers that other end runs are not run twice at once.
namespace {
TExit NextNormalExit() { return reinterpret_cast<TExit>(::dlsym(RTLD_NEXT, "exit")); }
const TExit gNextNormalExit = NextNormalExit();
}  // namespace

// The last exit handler of exit and quick_exit (see zfehSignalReport.h), registered twice.
//   - From the executable's .preinit_array, which the loader runs before every constructor, the
//     shared libraries' too: registered before any other handler, it runs after them all, also
//     after those an earlier constructor registered (a shared library's, one of a priority before
//     the ordinary ones). For exit it is registered with no module of its own: a handler registered
//     for this executable, as atexit does, runs in the loader's end of the executable (its
//     destructors), ahead of the shared libraries' handlers, which their own ends run; one with no
//     module runs after the loader's end of every module. A shared object may not have that
//     section (the linker refuses it): this unit is linked into executables only.
//   - From a constructor ahead of the ordinary static ones, as the first handler of the
//     executable's: a report that runs is let end the process before the loader's end of the
//     modules (their destructors) has begun.
// The C++ run time's registration of a handler for a module (nullptr: none). Declared here, not
// through <cxxabi.h>, whose declaration of __cxa_throw differs from the one this unit defines.
extern "C" int __cxa_atexit(void (*aHandler)(void*), void* aArgument, void* aModule) noexcept;

namespace {
void HoldTheVeryLastExit(void*) { zf::eh::HoldTheLastExit(); }
void RegisterVeryLastExitHandler(int, char**, char**) {
  __cxa_atexit(&HoldTheVeryLastExit, nullptr, nullptr);
  std::at_quick_exit(&zf::eh::HoldTheLastExit);
}
__attribute__((section(".preinit_array"), used)) void (*const gRegisterVeryLastExitHandler)(int, char**, char**) =
    &RegisterVeryLastExitHandler;

__attribute__((constructor(101))) void RegisterLastExitHandler() {
  std::atexit(&zf::eh::HoldTheLastExit);
  std::at_quick_exit(&zf::eh::HoldTheLastExit);
}
}  // namespace

extern "C" void exit(int aStatus) noexcept {
  if (zf::eh::ExitBesideAnotherEnd()) EndNow(aStatus);
  const TExit next = gNextNormalExit ? gNextNormalExit : NextNormalExit();
  if (next) next(aStatus);
  for (;;) ::syscall(SYS_exit_group, aStatus);
}

// The replacement of the program (the exec functions): an exec while another thread's fault is
// being reported waits for that report, which ends the process by the fault (see
// zfehSignalReport.h, ProgramIsReplaced), as the fault would have ended it before the exec without
// the hook. The C library's exec functions call an entry of their own, not one another, so each
// public one is stood in front of; the ones that take their arguments one by one gather them in a
// vector on the stack (no allocation: an exec may come from a signal's handler) and call the next
// definition of the matching vector form. The next definitions are found once, at start-up.
// The ones that search PATH (execvp, execvpe, execlp) search it here, as the C library does, and
// mark the exec under way only around each real exec of a candidate that exists: a search over a
// long PATH takes long, and a fault on another thread meanwhile is reported (see SearchAndExec).
namespace {
using TExecve = int (*)(const char*, char* const[], char* const[]);
using TExecv = int (*)(const char*, char* const[]);
using TFexecve = int (*)(int, char* const[], char* const[]);
using TExecveat = int (*)(int, const char*, char* const[], char* const[], int);

template <class F>
F FindNext(const char* aName) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, aName));
}
const TExecve gNextExecve = FindNext<TExecve>("execve");
const TExecv gNextExecv = FindNext<TExecv>("execv");
const TFexecve gNextFexecve = FindNext<TFexecve>("fexecve");
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
const TExecveat gNextExecveat = FindNext<TExecveat>("execveat");
#endif

// The next definition found at start-up, else looked for now (an exec before the start-up got
// here, from an earlier constructor).
template <class F>
F Next(F aFound, const char* aName) {
  return aFound ? aFound : FindNext<F>(aName);
}
// What an exec that returned (it failed) answers: the process goes on.
int Returned(int aResult) {
  zf::eh::ProgramNotReplaced();
  return aResult;
}
int NotFound() {
  errno = ENOSYS;
  return -1;
}

// The count of the arguments *aArgs holds before its null pointer (aArgs itself is left as it is).
size_t CountArguments(va_list* aArgs) {
  va_list args;
  va_copy(args, *aArgs);
  size_t count = 0;
  while (va_arg(args, char*) != nullptr) ++count;
  va_end(args);
  return count;
}
// aFirst and the aCount arguments *aArgs holds then, and a null pointer, into aVector.
void GatherArguments(const char* aFirst, va_list* aArgs, size_t aCount, char** aVector) {
  aVector[0] = const_cast<char*>(aFirst);
  for (size_t i = 1; i <= aCount; ++i) aVector[i] = va_arg(*aArgs, char*);
  aVector[aCount + 1] = nullptr;
  (void)va_arg(*aArgs, char*);  // the null pointer itself: execle's environment follows it
}
}  // namespace

extern "C" int execve(const char* aPath, char* const aArgv[], char* const aEnvp[]) noexcept {
  zf::eh::ProgramIsReplaced();
  if (const TExecve next = Next(gNextExecve, "execve")) return Returned(next(aPath, aArgv, aEnvp));
  return Returned(static_cast<int>(::syscall(SYS_execve, aPath, aArgv, aEnvp)));
}

extern "C" int execv(const char* aPath, char* const aArgv[]) noexcept {
  zf::eh::ProgramIsReplaced();
  const TExecv next = Next(gNextExecv, "execv");
  return Returned(next ? next(aPath, aArgv) : NotFound());
}

namespace {

// The folders searched where PATH is not set: the C library's default path, read at start-up.
char gDefaultPath[256] = "/bin:/usr/bin";
bool ReadDefaultPath() {
  char path[sizeof gDefaultPath];
  const size_t length = ::confstr(_CS_PATH, path, sizeof path);
  if (length > 1 && length <= sizeof path) std::memcpy(gDefaultPath, path, length);
  return true;
}
const bool gDefaultPathRead = ReadDefaultPath();

// The shell that runs a file the system does not take for a program (ENOEXEC), as the C library's
// path-searching execs run it.
constexpr char kShell[] = "/bin/sh";

// Whether candidate aPath does not exist (a quick look, not the exec): then errno holds what its
// exec would have answered (ENOENT, ENOTDIR), and it is skipped without being marked under way.
bool Missing(const char* aPath) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, aPath, &st, 0) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// aPath run by the shell, its path the shell's first argument and aArgv's arguments after it
// (the vector gathered on the stack). Returns where it failed, with its error.
__attribute__((noinline)) void RunByShell(const char* aPath, char* const aArgv[], char* const aEnvp[]) {
  size_t count = 0;  // the arguments after the program's name
  if (aArgv && aArgv[0])
    while (aArgv[count + 1]) ++count;
  auto* const argv = static_cast<char**>(__builtin_alloca((count + 3) * sizeof(char*)));
  argv[0] = const_cast<char*>(kShell);
  argv[1] = const_cast<char*>(aPath);
  for (size_t i = 0; i < count; ++i) argv[i + 2] = aArgv[i + 1];
  argv[count + 2] = nullptr;
  (void)::execve(kShell, argv, aEnvp);
}

// One candidate: skipped where it does not exist, else exec'd (the exec stand-in marks it under
// way while it runs), and run by the shell where the system does not take it for a program.
// Returns where it failed, errno telling why.
void TryCandidate(const char* aPath, char* const aArgv[], char* const aEnvp[]) {
  if (Missing(aPath)) return;
  (void)::execve(aPath, aArgv, aEnvp);
  if (errno == ENOEXEC) RunByShell(aPath, aArgv, aEnvp);
}

// The search of execvp, execvpe and execlp, as the C library makes it: a name that holds a '/' is
// used as it is; else each folder of PATH (the default path where it is not set; an empty element
// is the current folder) in turn, until an exec goes through. A folder where the program is
// missing or cannot be run (ENOENT, ENOTDIR, ESTALE, ENODEV, ETIMEDOUT, EACCES) gives way to the
// next; any other error ends the search with it. Where none went through and one answered
// EACCES, the answer is EACCES, else the last candidate's (errno untouched where none was tried).
// Each candidate is built in a buffer on the stack (no allocation: an exec may come from a
// signal's handler): a folder of PATH_MAX bytes or more is passed over, as the C library passes it,
// and of a name longer than NAME_MAX its first NAME_MAX + 1 bytes are tried, which the system
// answers with ENAMETOOLONG (or ENOENT where the folder is missing), as it answers the C library.
int SearchAndExec(const char* aFile, char* const aArgv[], char* const aEnvp[]) {
  if (*aFile == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (std::strchr(aFile, '/')) {
    TryCandidate(aFile, aArgv, aEnvp);
    return -1;
  }
  const char* path = std::getenv("PATH");
  if (!path) path = gDefaultPath;
  const size_t nameLength = ::strnlen(aFile, NAME_MAX + 1);
  char candidate[PATH_MAX + 1 + NAME_MAX + 2];
  bool deniedOnce = false;
  for (const char* element = path;; ++element) {
    const char* const end = ::strchrnul(element, ':');
    const auto length = static_cast<size_t>(end - element);
    if (length >= PATH_MAX) {
      if (*end == '\0') break;
      element = end;
      continue;
    }
    char* name = candidate;
    if (length != 0) {
      std::memcpy(candidate, element, length);
      candidate[length] = '/';
      name = candidate + length + 1;
    }
    std::memcpy(name, aFile, nameLength);
    name[nameLength] = '\0';
    TryCandidate(candidate, aArgv, aEnvp);
    switch (errno) {
      case EACCES:
        deniedOnce = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return -1;
    }
    if (*end == '\0') break;
    element = end;
  }
  if (deniedOnce) errno = EACCES;
  return -1;
}

}  // namespace

extern "C" int execvp(const char* aFile, char* const aArgv[]) noexcept { return SearchAndExec(aFile, aArgv, environ); }

extern "C" int execvpe(const char* aFile, char* const aArgv[], char* const aEnvp[]) noexcept {
  return SearchAndExec(aFile, aArgv, aEnvp);
}

extern "C" int fexecve(int aFd, char* const aArgv[], char* const aEnvp[]) noexcept {
  zf::eh::ProgramIsReplaced();
  const TFexecve next = Next(gNextFexecve, "fexecve");
  return Returned(next ? next(aFd, aArgv, aEnvp) : NotFound());
}

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
extern "C" int execveat(int aDirFd, const char* aPath, char* const aArgv[], char* const aEnvp[], int aFlags) noexcept {
  zf::eh::ProgramIsReplaced();
  if (const TExecveat next = Next(gNextExecveat, "execveat")) return Returned(next(aDirFd, aPath, aArgv, aEnvp, aFlags));
  return Returned(static_cast<int>(::syscall(SYS_execveat, aDirFd, aPath, aArgv, aEnvp, aFlags)));
}
#endif

extern "C" int execl(const char* aPath, const char* aArg, ...) noexcept {
  va_list args;
  va_start(args, aArg);
  const size_t count = CountArguments(&args);
  auto* const argv = static_cast<char**>(__builtin_alloca((count + 2) * sizeof(char*)));
  GatherArguments(aArg, &args, count, argv);
  va_end(args);
  zf::eh::ProgramIsReplaced();
  const TExecv next = Next(gNextExecv, "execv");
  return Returned(next ? next(aPath, argv) : NotFound());
}

extern "C" int execlp(const char* aFile, const char* aArg, ...) noexcept {
  va_list args;
  va_start(args, aArg);
  const size_t count = CountArguments(&args);
  auto* const argv = static_cast<char**>(__builtin_alloca((count + 2) * sizeof(char*)));
  GatherArguments(aArg, &args, count, argv);
  va_end(args);
  return SearchAndExec(aFile, argv, environ);
}

extern "C" int execle(const char* aPath, const char* aArg, ...) noexcept {
  va_list args;
  va_start(args, aArg);
  const size_t count = CountArguments(&args);
  auto* const argv = static_cast<char**>(__builtin_alloca((count + 2) * sizeof(char*)));
  GatherArguments(aArg, &args, count, argv);
  char* const* const envp = va_arg(args, char* const*);
  va_end(args);
  zf::eh::ProgramIsReplaced();
  const TExecve next = Next(gNextExecve, "execve");
  if (next) return Returned(next(aPath, argv, envp));
  return Returned(static_cast<int>(::syscall(SYS_execve, aPath, argv, envp)));
}

// A signal's action set or read by the program. Inside a handler before the hook that the hook
// called, the action of a signal the hook stands in front of is the one before the hook: the
// hook stays in front (ProgramSetsAction), so that a fault of another thread while that handler
// runs comes to the hook, as every fault does, and is not ended by an action given back for this
// one. Every other call goes on to the next definition, found at start-up (as sigaction's, in
// SystemAction): a handler may set an action.
// The C library sets actions under other names too, each with a meaning of its own, and calls its
// own sigaction from them, past this unit's: each stands here, builds the action its name gives
// and sets it through ProgramAction, the one place that decides where an action goes.
namespace {
// aStackPointer: the caller's frame, which tells whether it runs inside a handler before the hook.
int ProgramAction(int aSignal, const struct sigaction* aAction, struct sigaction* aBefore, uintptr_t aStackPointer) {
  if (zf::eh::ProgramSetsAction(aSignal, aAction, aBefore, aStackPointer)) return 0;
  return zf::eh::SystemAction(aSignal, aAction, aBefore);
}

bool ValidSignal(int aSignal) { return aSignal >= 1 && aSignal < NSIG; }

// The signals siginterrupt said interrupt system calls (bit aSignal - 1): signal installs their
// handlers without SA_RESTART.
std::atomic<uint64_t> gInterrupting{0};
bool Interrupting(int aSignal) { return (gInterrupting.load(std::memory_order_relaxed) >> (aSignal - 1) & 1) != 0; }

// Installs aHandler for aSignal with aFlags, holding the signal while it runs where aHoldsItself,
// as the signal-style entries do: the handler before it, SIG_ERR (errno set) where it failed.
sighandler_t InstallHandler(int aSignal, sighandler_t aHandler, int aFlags, bool aHoldsItself, uintptr_t aStackPointer) {
  if (aHandler == SIG_ERR || !ValidSignal(aSignal)) {
    errno = EINVAL;
    return SIG_ERR;
  }
  struct sigaction action {}, before{};
  action.sa_handler = aHandler;
  sigemptyset(&action.sa_mask);
  if (aHoldsItself) sigaddset(&action.sa_mask, aSignal);
  action.sa_flags = aFlags;
  return ProgramAction(aSignal, &action, &before, aStackPointer) == 0 ? before.sa_handler : SIG_ERR;
}

// signal and its other names (bsd_signal, ssignal): the signal held while its handler runs, and
// calls restarted unless siginterrupt said otherwise.
sighandler_t BsdSignal(int aSignal, sighandler_t aHandler, uintptr_t aStackPointer) {
  const bool interrupting = ValidSignal(aSignal) && Interrupting(aSignal);
  return InstallHandler(aSignal, aHandler, interrupting ? 0 : SA_RESTART, true, aStackPointer);
}

// sysv_signal: a one-shot handler, called inside itself too, calls not restarted.
sighandler_t SysvSignal(int aSignal, sighandler_t aHandler, uintptr_t aStackPointer) {
  return InstallHandler(aSignal, aHandler, static_cast<int>(SA_RESETHAND | SA_NODEFER), false, aStackPointer);
}

// Holds aSignal in the thread's mask (aHold) or lets it through: whether it was held before, or -1
// where the mask could not be changed. Inside the handler before the hook that reports, a fault
// signal is held as that handler's mask holds it (ProgramHoldsSignal).
int HoldSignal(int aSignal, bool aHold, uintptr_t aStackPointer) {
  bool wasHeld = false;
  if (zf::eh::ProgramHoldsSignal(aSignal, aHold, aStackPointer, wasHeld)) return wasHeld ? 1 : 0;
  sigset_t set, before;
  sigemptyset(&set);
  sigaddset(&set, aSignal);
  if (::sigprocmask(aHold ? SIG_BLOCK : SIG_UNBLOCK, &set, &before) != 0) return -1;
  return sigismember(&before, aSignal) == 1 ? 1 : 0;
}
}  // namespace

extern "C" int sigaction(int aSignal, const struct sigaction* aAction, struct sigaction* aBefore) noexcept {
  return ProgramAction(aSignal, aAction, aBefore, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

extern "C" int __sigaction(int aSignal, const struct sigaction* aAction, struct sigaction* aBefore) noexcept {
  return ProgramAction(aSignal, aAction, aBefore, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

extern "C" sighandler_t signal(int aSignal, sighandler_t aHandler) noexcept {
  return BsdSignal(aSignal, aHandler, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

extern "C" sighandler_t bsd_signal(int aSignal, sighandler_t aHandler) noexcept {
  return BsdSignal(aSignal, aHandler, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

extern "C" sighandler_t ssignal(int aSignal, sighandler_t aHandler) noexcept {
  return BsdSignal(aSignal, aHandler, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

extern "C" sighandler_t sysv_signal(int aSignal, sighandler_t aHandler) noexcept {
  return SysvSignal(aSignal, aHandler, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

// signal under strict C.
extern "C" sighandler_t __sysv_signal(int aSignal, sighandler_t aHandler) noexcept {
  return SysvSignal(aSignal, aHandler, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

// The signal ignored.
extern "C" int sigignore(int aSignal) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return ProgramAction(aSignal, &action, nullptr, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

// Whether the signal's handler interrupts system calls (its action without SA_RESTART), kept for
// the handlers signal installs later.
extern "C" int siginterrupt(int aSignal, int aInterrupt) noexcept {
  if (!ValidSignal(aSignal)) {
    errno = EINVAL;
    return -1;
  }
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  struct sigaction action {};
  if (ProgramAction(aSignal, nullptr, &action, here) != 0) return -1;
  const uint64_t bit = uint64_t{1} << (aSignal - 1);
  if (aInterrupt) {
    gInterrupting.fetch_or(bit, std::memory_order_relaxed);
    action.sa_flags &= ~SA_RESTART;
  } else {
    gInterrupting.fetch_and(~bit, std::memory_order_relaxed);
    action.sa_flags |= SA_RESTART;
  }
  return ProgramAction(aSignal, &action, nullptr, here);
}

// The disposition set with the signal let through, or SIG_HOLD: the signal held. Answers
// SIG_HOLD where the signal was held before, else the handler before.
extern "C" sighandler_t sigset(int aSignal, sighandler_t aDisposition) noexcept {
  if (!ValidSignal(aSignal)) {
    errno = EINVAL;
    return SIG_ERR;
  }
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  struct sigaction before {};
  if (aDisposition == SIG_HOLD) {
    const int held = HoldSignal(aSignal, true, here);
    if (held < 0) return SIG_ERR;
    if (held > 0) return SIG_HOLD;
    return ProgramAction(aSignal, nullptr, &before, here) == 0 ? before.sa_handler : SIG_ERR;
  }
  struct sigaction action {};
  action.sa_handler = aDisposition;
  sigemptyset(&action.sa_mask);
  if (ProgramAction(aSignal, &action, &before, here) != 0) return SIG_ERR;
  const int held = HoldSignal(aSignal, false, here);
  if (held < 0) return SIG_ERR;
  return held > 0 ? SIG_HOLD : before.sa_handler;
}
