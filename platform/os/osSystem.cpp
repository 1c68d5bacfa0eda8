#include "platform/os/osSystem.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace zf::os {

namespace {
thread_local uint32_t tThreadId = 0;
// The child of a fork runs on a thread of its own: it asks the kernel again.
void ForgetThreadId() { tThreadId = 0; }
}  // namespace

uint32_t GetCurrentThreadId() {
  // Asked once per thread: every lock and unlock of a session asks, and a system call each time
  // cost more than many a read it guards.
  if (tThreadId == 0) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, &ForgetThreadId);
    (void)registered;
    tThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  }
  return tThreadId;
}

uint64_t GetTickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

uint64_t GetTickCount64Coarse() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return GetTickCount64();
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {
thread_local int tLastError = 0;
}

int GetLastError() { return tLastError; }
void SetLastError(int aError) { tLastError = aError; }

std::string SysErrorMessage(int aError) {
  char buf[256];
  buf[0] = 0;
  // GNU strerror_r may return a static string instead of filling buf.
  const char* r = ::strerror_r(aError, buf, sizeof buf);
  return r ? std::string(r) : std::string(buf);
}

std::string ProcessPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

struct TBootId {
  bool Known = false;
  std::array<uint8_t, 16> Id{};
};

TBootId ReadBootId() {
  TBootId boot;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string text;
  if (!std::getline(in, text)) return boot;
  size_t n = 0;
  int high = -1;
  for (const char c : text) {
    if (c == '-') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0 || n >= boot.Id.size()) return TBootId{};
    if (high < 0) {
      high = v;
    } else {
      boot.Id[n++] = uint8_t(high << 4 | v);
      high = -1;
    }
  }
  // A boot id of zeros would not tell boots apart.
  boot.Known = n == boot.Id.size() && high < 0 &&
               std::any_of(boot.Id.begin(), boot.Id.end(), [](uint8_t b) { return b != 0; });
  if (!boot.Known) boot.Id.fill(0);
  return boot;
}

TBootId& TheBootId() {
  static TBootId boot = ReadBootId();
  return boot;
}

}  // namespace

bool BootId(std::array<uint8_t, 16>& aId) {
  const TBootId& boot = TheBootId();
  aId = boot.Id;
  return boot.Known;
}

void OverrideBootId(const std::array<uint8_t, 16>& aId) {
  TBootId& boot = TheBootId();
  boot.Id = aId;
  boot.Known = true;
}

std::vector<std::string> CommandLineParameters() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> params;
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) params.emplace_back(all, start, end - start);
    first = false;
    start = end + 1;
  }
  return params;
}

namespace {
// The signal stack's size: room for the crash report's handler and the handler it chains to, in
// each half (a handler before the hook that runs on the thread's own stack has the half the hook's
// frames do not use as its alternate stack meanwhile).
size_t SignalStackSize() {
  long system = SIGSTKSZ;
#ifdef _SC_SIGSTKSZ
  const long dynamic = ::sysconf(_SC_SIGSTKSZ);
  if (dynamic > 0) system = dynamic;
#endif
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = std::max<size_t>(128 * 1024, 8 * static_cast<size_t>(system));
  return (size + page - 1) / page * page;
}

// Maps a stack with a guard page below it and makes it the calling thread's alternate signal
// stack; the mapping (its size in aSize), or nullptr when none could be put in place.
void* InstallSignalStack(size_t& aSize) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = SignalStackSize();
  void* mapping = ::mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;  // the thread runs without one, as it would have anyway
  // A handler that overruns the stack faults on the guard page instead of writing past it.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, page + size);
    return nullptr;
  }
  aSize = page + size;
  return mapping;
}
}  // namespace

bool TSignalStack::ThreadHasOne() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

TSignalStack::TSignalStack() {
  if (!ThreadHasOne()) FMapping = InstallSignalStack(FSize);
}

TSignalStack::~TSignalStack() {
  if (!FMapping) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK)) return;  // kept: in use
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (current.ss_sp == static_cast<char*>(FMapping) + page) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) != 0) return;
  }
  ::munmap(FMapping, FSize);
}

namespace {
// The stack KeepSignalStack or GiveThreadSignalStack made for the calling thread; 0: none.
thread_local uintptr_t tMadeLow = 0, tMadeHigh = 0;
void NoteMade(void* aMapping) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  tMadeLow = reinterpret_cast<uintptr_t>(aMapping) + page;
  tMadeHigh = tMadeLow + SignalStackSize();
}
}  // namespace

void KeepSignalStack() {
  size_t size = 0;
  if (TSignalStack::ThreadHasOne()) return;
  if (void* mapping = InstallSignalStack(size)) NoteMade(mapping);  // never unmapped
}

bool MadeForCrashHandlers(const void* aLow, size_t aSize) {
  const auto low = reinterpret_cast<uintptr_t>(aLow);
  return tMadeLow != 0 && low >= tMadeLow && low + aSize <= tMadeHigh;
}

namespace {
pthread_key_t gMappedStackKey;
// Made once: by pthread_once, not a function's static, whose guard a fork in the middle of its
// first run (another thread of the parent inside it) leaves taken for ever in the child.
pthread_once_t gMappedStackKeyOnce = PTHREAD_ONCE_INIT;
bool gMappedStackKeyMade = false;
// Releases a mapped signal stack at its thread's end (after the thread_local destructors).
void ReleaseMappedStack(void* aMapping) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK)) return;  // kept: in use
  if (current.ss_sp == static_cast<char*>(aMapping) + page) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) != 0) return;
  }
  ::munmap(aMapping, page + SignalStackSize());
}
void MakeMappedStackKey() {
  gMappedStackKeyMade = ::pthread_key_create(&gMappedStackKey, &ReleaseMappedStack) == 0;
}
}  // namespace

void GiveThreadSignalStack() {
  if (TSignalStack::ThreadHasOne()) return;
  // A mapping of its own, never a part of the thread's stack: a thread that has used its stack
  // down into such a part when it faults would have its handler run below its own frames, in what
  // is left there, and a handler that runs out of it ends the process without a report.
  ::pthread_once(&gMappedStackKeyOnce, &MakeMappedStackKey);
  const bool keyMade = gMappedStackKeyMade;
  size_t mapped = 0;
  void* mapping = InstallSignalStack(mapped);
  if (!mapping) return;
  if (!keyMade || ::pthread_setspecific(gMappedStackKey, mapping) != 0) {
    ReleaseMappedStack(mapping);
    return;
  }
  NoteMade(mapping);
}

void UnblockFaultSignals() {
  sigset_t faults;
  sigemptyset(&faults);
  for (const int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaddset(&faults, s);
  ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

}  // namespace zf::os
