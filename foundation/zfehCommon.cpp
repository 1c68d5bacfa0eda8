#include "foundation/zfehCommon.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <strings.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>

namespace zf::eh {

TGate gGate;

TGate::TFork TGate::TakeForFork(uint64_t aWaitMs) {
  // A signal's handler that forks on the thread that holds the gate (inside a report) would wait
  // for itself: the report is mid-way.
  if (MayBeHeldHere()) return TFork::MidReport;
  const uint64_t start = MonotonicMs();
  for (;;) {
    if (try_lock()) return TFork::Held;
    int outside = 1;
    if (FOutside.compare_exchange_strong(outside, 2, std::memory_order_acq_rel)) return TFork::HolderOutside;
    if (MonotonicMs() - start >= aWaitMs) return TFork::MidReport;
    PauseMs(1);
  }
}

void TGate::AfterForkInParent(TFork aHow) {
  if (aHow == TFork::Held) unlock();
  if (aHow == TFork::HolderOutside) FOutside.store(1, std::memory_order_release);
}

void TGate::AfterForkInChild(TFork aHow) {
  if (aHow == TFork::Held) {
    unlock();
    return;
  }
  new (&FMutex) std::mutex();  // the parent's holder is not in this process
  FOutside.store(0);
}

TGate::TWaitOutside::TWaitOutside(TGate& aGate) : FGate(HeldHere() ? &aGate : nullptr) {
  if (FGate) FGate->FOutside.store(1, std::memory_order_release);
}

TGate::TWaitOutside::~TWaitOutside() {
  if (!FGate) return;
  // A fork that went on meanwhile is let finish first: the child's copy must stay whole.
  for (int outside = 1; !FGate->FOutside.compare_exchange_weak(outside, 0, std::memory_order_acq_rel); outside = 1)
    if (outside != 1) PauseMs(1);
}
std::atomic<TzfExceptionHook*> gHook{nullptr};
thread_local bool tInReport = false;
thread_local bool tLogBusy = false;
thread_local bool tReportLost = false;
thread_local bool tReadingModuleFiles = false;
thread_local bool tModuleFilePageLost = false;
std::atomic<uint64_t> gDeferredReports{0};
std::atomic<int> gLogAppends{0};
std::atomic<uint64_t> gLogDevice{0}, gLogInode{0};
std::atomic<uint64_t> gUnreportedRaises{0};

UnicodeString Demangled(const char* aName) {
  int status = 0;
  char* d = abi::__cxa_demangle(aName, nullptr, nullptr, &status);
  UnicodeString r = rtl::u16(status == 0 && d ? d : aName);
  std::free(d);
  return r;
}

bool IsFatalClass(const std::string& aName) {
  static const char* const kFatal[] = {"EOutOfMemory",   "EInvalidPointer", "EAccessViolation", "EPrivilege",
                                       "EStackOverflow", "EAssertionFailed", "EAbstractError",  "std::bad_alloc"};
  for (const char* f : kFatal)
    if (aName == f) return true;
  return false;
}

namespace {
bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
}  // namespace

// The description of a signal kind's code. Every signal report is fatal: a signal reported ends
// the process here.
namespace {
const TCodeText kCodes[] = {
    {0x80000002,
     u"EXCEPTION_DATATYPE_MISALIGNMENT - The thread tried to read or write data that is misaligned on hardware that "
     u"does not provide alignment."},
    {0xC0000005,
     u"EXCEPTION_ACCESS_VIOLATION - The thread tried to read from or write to a virtual address for which it does "
     u"not have the appropriate access."},
    {0xC0000006,
     u"EXCEPTION_IN_PAGE_ERROR - The thread tried to access a page that was not present, and the system was unable "
     u"to load the page. For example, this exception might occur if a network connection is lost while running a "
     u"program over the network."},
    {0xC000001D, u"EXCEPTION_ILLEGAL_INSTRUCTION - The thread tried to execute an invalid instruction."},
    {0xC000008E,
     u"EXCEPTION_FLT_DIVIDE_BY_ZERO - The thread tried to divide a floating-point value by a floating-point divisor "
     u"of zero."},
    {0xC000008F,
     u"EXCEPTION_FLT_INEXACT_RESULT - The result of a floating-point operation cannot be represented exactly as a "
     u"decimal fraction."},
    {0xC0000090,
     u"EXCEPTION_FLT_INVALID_OPERATION - This exception represents any floating-point exception not included in "
     u"this list."},
    {0xC0000091,
     u"EXCEPTION_FLT_OVERFLOW - The exponent of a floating-point operation is greater than the magnitude allowed "
     u"by the corresponding type."},
    {0xC0000093,
     u"EXCEPTION_FLT_UNDERFLOW - The exponent of a floating-point operation is less than the magnitude allowed by "
     u"the corresponding type."},
    {0xC0000094,
     u"EXCEPTION_INT_DIVIDE_BY_ZERO - The thread tried to divide an integer value by an integer divisor of zero."},
    {0xC0000095,
     u"EXCEPTION_INT_OVERFLOW - The result of an integer operation caused a carry out of the most significant bit "
     u"of the result."},
    {0xC0000096,
     u"EXCEPTION_PRIV_INSTRUCTION - The thread tried to execute an instruction whose operation is not allowed in "
     u"the current machine mode."},
};
}  // namespace

const TCodeText* FindCode(uint32_t aCode) {
  for (const TCodeText& c : kCodes)
    if (c.Code == aCode) return &c;
  return nullptr;
}

bool InLoadedModule(const void* aAddress) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
  // The loader's own lookup for unwinders: no lock taken, nothing read of the module's pages.
  dl_find_object found;
  return ::_dl_find_object(const_cast<void*>(aAddress), &found) == 0;
#else
  // Nothing tells a module's pages from others here without its lock: taken for one.
  (void)aAddress;
  return true;
#endif
}

// The system call itself, not the C library's function (which a sanitizer may wrap), as the rest
// of the signal path makes its calls. (Not checked by the address sanitizer: its guard zones around
// the two pieces would make this frame many times larger.)
__attribute__((no_sanitize("address"))) long ReadOwnMemory(const void* aFrom, void* aInto, size_t aSize,
                                                           int* aError) noexcept {
  const int savedErrno = errno;
  const auto page = static_cast<uintptr_t>(::getpagesize());
  const auto from = reinterpret_cast<uintptr_t>(aFrom);
  long done = 0;
  while (static_cast<size_t>(done) < aSize) {
    const uintptr_t at = from + static_cast<uintptr_t>(done);
    const size_t piece = std::min<size_t>(aSize - static_cast<size_t>(done), page - at % page);
    iovec local{static_cast<char*>(aInto) + done, piece};
    iovec remote{reinterpret_cast<void*>(at), piece};
    const long got = ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && done == 0 && errno != EFAULT) {
      if (aError) *aError = errno;
      done = -1;
      break;
    }
    if (got > 0) done += got;
    if (got != static_cast<long>(piece)) break;
  }
  errno = savedErrno;
  return done;
}

bool ReadLoaded(const void* aFrom, void* aInto, size_t aSize) {
  int error = 0;
  const long got = ReadOwnMemory(aFrom, aInto, aSize, &error);
  if (got == static_cast<long>(aSize)) return true;
  // A system that refuses the call (a sandbox) leaves the plain read: a cut file faults there.
  if (got < 0 && (error == ENOSYS || error == EPERM)) {
    std::memcpy(aInto, aFrom, aSize);
    return true;
  }
  return false;
}

bool LoadedBuildId(const dl_phdr_info& aModule, TBuildId& aId) {
  aId = TBuildId{};
  bool read = true;
  const bool headers = ForEachLoadedHeader(aModule, [&](const ElfW(Phdr)& aHeader) {
    if (aHeader.p_type != PT_NOTE) return true;
    // Each note is read on its own, header first: a segment of any size, nothing read past it.
    const uintptr_t from = aModule.dlpi_addr + aHeader.p_vaddr;
    uint64_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= aHeader.p_memsz) {
      ElfW(Nhdr) note;
      if (!ReadLoaded(reinterpret_cast<const void*>(from + at), &note, sizeof note)) return read = false;
      const uint64_t name = at + sizeof note;
      const uint64_t desc = name + ((note.n_namesz + 3u) & ~uint64_t{3});
      const uint64_t next = desc + ((note.n_descsz + 3u) & ~uint64_t{3});
      if (next > aHeader.p_memsz) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4) {
        char owner[4];
        if (!ReadLoaded(reinterpret_cast<const void*>(from + name), owner, sizeof owner)) return read = false;
        if (std::memcmp(owner, "GNU", 4) == 0) {
          if (note.n_descsz > sizeof aId.Bits) return false;  // taken for none
          if (!ReadLoaded(reinterpret_cast<const void*>(from + desc), aId.Bits, note.n_descsz)) return read = false;
          aId.Size = static_cast<uint8_t>(note.n_descsz);
          return false;
        }
      }
      at = next;
    }
    return true;
  });
  if (!headers || !read) aId = TBuildId{};
  return headers && read;
}

TModuleCounts ModulesAt(const uintptr_t* aAddresses, int aCount, TModuleAt* aModules,
                        const TzfFrameModules* aRaised) {
  struct TFind {
    const uintptr_t* Addresses;
    int Count;
    TModuleAt* Modules;
    const TzfFrameModules* Raised;
    int Left;  // not found yet
    TModuleCounts Counts;
  } find{aAddresses, 0, aModules, aRaised, 0, {}};
  for (int k = 0; k < aCount; ++k) aModules[k] = TModuleAt{};
  find.Count = find.Left = std::clamp(aCount, 0, kMaxFrameModules);
  const TLoaderHeld held;
  ::dl_iterate_phdr(
      [](dl_phdr_info* aModule, size_t aSize, void* aFind) {
        auto& f = *static_cast<TFind*>(aFind);
        if (aSize >= offsetof(dl_phdr_info, dlpi_subs) + sizeof aModule->dlpi_subs) {
          f.Counts.Adds = aModule->dlpi_adds;
          f.Counts.Subs = aModule->dlpi_subs;
        }
        if (f.Left == 0) return 1;
        // The addresses this module holds, its headers read without faulting (a module whose file
        // was cut holds none as far as can be told).
        bool here[kMaxFrameModules] = {};
        bool any = false;
        ForEachLoadedHeader(*aModule, [&](const ElfW(Phdr)& h) {
          if (h.p_type != PT_LOAD) return true;
          const uintptr_t from = aModule->dlpi_addr + h.p_vaddr;
          for (int k = 0; k < f.Count; ++k) {
            const uintptr_t a = f.Addresses[k];
            if (f.Modules[k].File || a < from || a >= from + h.p_memsz) continue;
            f.Modules[k].File = aModule->dlpi_name ? aModule->dlpi_name : "";
            f.Modules[k].Base = aModule->dlpi_addr;
            here[k] = any = true;
            --f.Left;
          }
          return f.Left > 0;
        });
        if (!any) return f.Left == 0 ? 1 : 0;
        TBuildId id;
        LoadedBuildId(*aModule, id);
        for (int k = 0; k < f.Count; ++k) {
          if (!here[k]) continue;
          TModuleAt& m = f.Modules[k];
          m.BuildId = id;
          if (f.Raised && f.Raised->Of[k] >= 0) {
            // A module unloaded since and another loaded from the same file at the same place (the
            // file replaced meanwhile) is told apart by its build id; without one on both sides
            // nothing tells them apart, and it is not taken for the module that raised.
            const TzfFrameModules::TModule& raised = f.Raised->Modules[f.Raised->Of[k]];
            const bool samePlace = raised.Base == m.Base && raised.File == std::string_view(m.File);
            m.Raised = samePlace && !id.Empty() && raised.BuildId == id.View();
            m.Untold = samePlace && id.Empty() && raised.BuildId.empty();
          }
        }
        return f.Left == 0 ? 1 : 0;
      },
      &find);
  return find.Counts;
}

void TakeFrameModules(void* const* aFrames, int aCount, TzfFrameModules& aModules) {
  constexpr int kMax = kMaxFrameModules;  // TzfFrameModules::Of
  aCount = std::clamp(aCount, 0, kMax);
  uintptr_t lookups[kMax];
  for (int i = 0; i < aCount; ++i) lookups[i] = LookupOf(aFrames[i]);
  TModuleAt at[kMax];
  const TModuleCounts counts = ModulesAt(lookups, aCount, at);
  aModules.Adds = counts.Adds;
  aModules.Subs = counts.Subs;
  aModules.Modules.clear();
  for (int i = 0; i < aCount; ++i) {
    aModules.Of[i] = -1;
    if (!at[i].File) continue;
    int m = 0;
    while (m < static_cast<int>(aModules.Modules.size()) &&
           (aModules.Modules[m].Base != at[i].Base || aModules.Modules[m].File != at[i].File))
      ++m;
    if (m == static_cast<int>(aModules.Modules.size())) {
      if (m >= 127) continue;  // as many modules as an index holds: the frame's is not told
      aModules.Modules.push_back({at[i].Base, at[i].File, std::string(at[i].BuildId.View())});
    }
    aModules.Of[i] = static_cast<int8_t>(m);
  }
  aModules.Taken = true;
}

// The shape of a raise: its class, its message without the numbers in it, its stack; never 0.
uint64_t RaiseShape(const TzfRaiseInfo& aInfo) {
  uint64_t h = std::hash<std::string>()(aInfo.ClassName);
  // The message's hash without its digits, made as it is read (FNV-1a): nothing is allocated.
  uint64_t shape = 14695981039346656037u;
  for (char16_t c : aInfo.Message)
    if (c < u'0' || c > u'9') shape = (shape ^ c) * 1099511628211u;
  h = h * 1000003u ^ shape;
  for (int i = 0; i < aInfo.FrameCount; ++i) h = h * 1000003u ^ reinterpret_cast<uintptr_t>(aInfo.Frames[i]);
  return h == 0 ? 1 : h;
}

// Raises never reported: EAbort "Operation aborted", the classes EzfSharedMemoryDisconnected and
// EDelayedCall, and "External exception 406D1388".
bool LeftOut(const TzfRaiseInfo& aInfo) {
  if (aInfo.HasObject && (SameText(aInfo.ClassName, "EzfSharedMemoryDisconnected") ||
                          SameText(aInfo.ClassName, "EDelayedCall")))
    return true;
  return aInfo.HasMessage && (aInfo.Message == u"External exception 406D1388" ||
                              (aInfo.Message == u"Operation aborted" && aInfo.ClassName == "EAbort"));
}

void TReportText::AddIdentity(std::string_view aFacts, uint32_t aThread, std::string_view aVersion) {
  AddBytes(aFacts);
  Add("ThreadID: ");
  Dec(aThread);
  Add("\r\nProcessID: ");
  Dec(static_cast<uint32_t>(::getpid()));
  EndLine();
  AddBytes(aVersion);
  Repeat('-', 62);
  Add("\r\nCallstack (Frames):\r\n");
}

void TReportText::AddEnd(bool aSetsFlag) {
  Repeat('=', 62);
  Add("\r\n\r\n");
  if (!aSetsFlag) return;
  Add(" ");
  Repeat('*', 41);
  Add("\r\n *** Fatal Exception Flag has been set ***\r\n ");
  Repeat('*', 41);
  Add("\r\n\r\n");
}

uint32_t SignalCode(int aSignal, int aCode) {
  switch (aSignal) {
    case SIGBUS: return aCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL: return aCode == ILL_PRVOPC || aCode == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (aCode) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        default: return 0xC0000090;
      }
    default: return 0xC0000005;
  }
}

// A signal sent with kill, sigqueue or tgkill (by another process, or this one through raise or
// abort), not raised by a fault of the code that received it: its sender's fields hold what a
// fault's address would. SIGABRT is never a fault.
bool SentSignal(int aSignal, const siginfo_t* aInfo) { return aSignal == SIGABRT || (aInfo && aInfo->si_code <= 0); }

// A fault whose address the system does not give: a general protection fault (x86-64), such as an
// access through an address outside the address space, comes with address 0.
bool FaultAddressUnknown(int aSignal, const siginfo_t* aInfo) {
  return aInfo && !SentSignal(aSignal, aInfo) && (aSignal == SIGSEGV || aSignal == SIGBUS) &&
         aInfo->si_code == SI_KERNEL;
}

const char* SignalName(int aSignal) {
  switch (aSignal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Who handles a fatal signal now, one word changed by compare-exchange: 0 nobody; a thread id: that
// thread reports its signal (with kInEarlierHandler: it is in the handler before the hook); with
// kExiting: the process ends normally (exit, quick_exit, the unit's stop) and no report begins but

bool ContextRegisters(const void* aContext, uintptr_t& aPc, uintptr_t& aFp) {
  if (!aContext) return false;
  const auto* uc = static_cast<const ucontext_t*>(aContext);
#if defined(__x86_64__)
  aPc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  aFp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  return true;
#elif defined(__aarch64__)
  aPc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  aFp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
  return true;
#else
  (void)uc;
  return false;
#endif
}

// The frames of the interrupted code: its instruction pointer, then the return addresses along
// the frame-pointer chain as far as it is sound (each frame above the one before, word-aligned,

uintptr_t ContextStackPointer(const void* aContext) {
  if (!aContext) return 0;
  const auto* uc = static_cast<const ucontext_t*>(aContext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

uint64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void PauseMs(long aMs) {
  const int savedErrno = errno;
  const timespec pause{aMs / 1000, (aMs % 1000) * 1000 * 1000};
  ::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &pause, nullptr);
  errno = savedErrno;
}

uint32_t ThisThread() { return static_cast<uint32_t>(::syscall(SYS_gettid)) & kThreadBits; }

namespace {
// The calling thread runs on a descriptor table of its own.
thread_local bool tOwnDescriptorTable = false;
}  // namespace

bool UseOwnDescriptorTable() {
  if (::unshare(CLONE_FILES) != 0) return false;
  tOwnDescriptorTable = true;
  return true;
}

int FdOpen(const char* aPath, int aFlags, unsigned aMode) {
  if (tOwnDescriptorTable) return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, aPath, aFlags, aMode));
  return ::open(aPath, aFlags, static_cast<mode_t>(aMode));
}

int FdClose(int aFd) { return tOwnDescriptorTable ? static_cast<int>(::syscall(SYS_close, aFd)) : ::close(aFd); }

long FdRead(int aFd, void* aBuffer, size_t aSize) {
  return tOwnDescriptorTable ? ::syscall(SYS_read, aFd, aBuffer, aSize) : ::read(aFd, aBuffer, aSize);
}

long FdReadAt(int aFd, void* aBuffer, size_t aSize, off_t aAt) {
  return tOwnDescriptorTable ? ::syscall(SYS_pread64, aFd, aBuffer, aSize, aAt) : ::pread(aFd, aBuffer, aSize, aAt);
}

void ForEachLine(int aFd, char* aBuffer, size_t aSize, bool (*aLine)(void*, const char*, const char*, bool),
                 void* aContext) {
  size_t have = 0;
  bool skipping = false;  // the rest of a line longer than aBuffer
  for (;;) {
    const long n = FdRead(aFd, aBuffer + have, aSize - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < have; ++i) {
      if (aBuffer[i] != '\n') continue;
      if (!skipping && !aLine(aContext, aBuffer + start, aBuffer + i, true)) return;
      skipping = false;
      start = i + 1;
    }
    if (start == 0 && have == aSize) {
      if (!skipping && !aLine(aContext, aBuffer, aBuffer + have, false)) return;
      skipping = true;
      have = 0;
      continue;
    }
    std::memmove(aBuffer, aBuffer + start, have - start);
    have -= start;
  }
  if (have > 0 && !skipping) aLine(aContext, aBuffer, aBuffer + have, false);
}

uintptr_t ParseHex(const char*& aText, const char* aEnd) {
  uintptr_t v = 0;
  for (; aText < aEnd; ++aText) {
    const char c = *aText;
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uintptr_t>(d);
  }
  return v;
}

void ParseMapsRange(const char*& aText, const char* aEnd, uintptr_t& aFrom, uintptr_t& aTo) {
  aFrom = ParseHex(aText, aEnd);
  if (aText < aEnd && *aText == '-') ++aText;
  aTo = ParseHex(aText, aEnd);
}

long FdWrite(int aFd, const void* aData, size_t aSize) {
  return tOwnDescriptorTable ? ::syscall(SYS_write, aFd, aData, aSize) : ::write(aFd, aData, aSize);
}

int FdStat(int aFd, struct stat& aStat) {
  if (tOwnDescriptorTable) return static_cast<int>(::syscall(SYS_newfstatat, aFd, "", &aStat, AT_EMPTY_PATH));
  return ::fstat(aFd, &aStat);
}

int FdTruncate(int aFd, off_t aSize) {
  return tOwnDescriptorTable ? static_cast<int>(::syscall(SYS_ftruncate, aFd, aSize)) : ::ftruncate(aFd, aSize);
}

thread_local bool tAppendingHere = false;
std::atomic<const char*> gLogPath{nullptr};

namespace {
// The descriptors this process may look at: the first 65,536 at most.
int DescriptorsToLookAt() {
  int last = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(last))
    last = static_cast<int>(limit.rlim_cur);
  return last;
}
}  // namespace

void ForgetCopiesOf(int aFd) {
  if (!tOwnDescriptorTable) return;
  struct stat kept {};
  if (FdStat(aFd, kept) != 0) return;
  for (int fd = 0, last = DescriptorsToLookAt(); fd < last; ++fd) {
    struct stat st {};
    if (fd != aFd && FdStat(fd, st) == 0 && st.st_dev == kept.st_dev && st.st_ino == kept.st_ino) FdClose(fd);
  }
}

namespace {
// The appends begun since the process started; and, for the forking thread, that count and the
// appends under way as its fork's prepare handler found them.
std::atomic<uint64_t> gLogAppendsBegun{0};
thread_local uint64_t tBegunAtFork = 0;
thread_local int tAppendsAtFork = 0;
}  // namespace

void NoteLogAppendsBeforeFork() {
  tAppendsAtFork = gLogAppends.load(std::memory_order_seq_cst);
  tBegunAtFork = gLogAppendsBegun.load(std::memory_order_seq_cst);
}

void ForgetLogCopiesInChild() {
  // The forking thread's own append (a fork in a signal's handler) goes on here once the handler
  // returns: its descriptor stays a descriptor, of the null device, and what it appends is the
  // parent's to write.
  const int appends = gLogAppends.exchange(tAppendingHere ? 1 : 0, std::memory_order_seq_cst);
  // The system copies the parent's descriptors before its memory: an append of another thread that
  // closed the log in between left its descriptor here and its count gone. Such an append was under
  // way when the fork's prepare handler looked, or began after it.
  if (appends == 0 && tAppendsAtFork == 0 && gLogAppendsBegun.load(std::memory_order_seq_cst) == tBegunAtFork) return;
  // The log as its name finds it now (an append that made it may not have noted it yet), and as
  // the last append found it (made the previous log since).
  struct stat named {};
  const char* path = gLogPath.load(std::memory_order_seq_cst);
  const bool byName = path && ::stat(path, &named) == 0;
  const uint64_t device = gLogDevice.load(std::memory_order_seq_cst), inode = gLogInode.load(std::memory_order_seq_cst);
  if (!byName && inode == 0) return;
  const int null = FdOpen("/dev/null", O_RDWR | O_CLOEXEC, 0);
  if (null < 0) return;  // nothing to put in their place: the copies stay
  for (int fd = 0, last = DescriptorsToLookAt(); fd < last; ++fd) {
    struct stat st {};
    if (fd == null || FdStat(fd, st) != 0) continue;
    if ((byName && st.st_dev == named.st_dev && st.st_ino == named.st_ino) ||
        (inode != 0 && st.st_dev == device && st.st_ino == inode))
      (void)::dup3(null, fd, O_CLOEXEC);
  }
  FdClose(null);
}

TLogAppend::TLogAppend(const char* aPath) {
  if (tOwnDescriptorTable) return;
  FCounted = true;
  FWasAppendingHere = tAppendingHere;
  gLogPath.store(aPath, std::memory_order_seq_cst);
  tAppendingHere = true;
  gLogAppendsBegun.fetch_add(1, std::memory_order_seq_cst);
  gLogAppends.fetch_add(1, std::memory_order_seq_cst);
}

TLogAppend::~TLogAppend() {
  if (!FCounted) return;
  gLogAppends.fetch_sub(1, std::memory_order_seq_cst);
  tAppendingHere = FWasAppendingHere;
}

void TLogAppend::Opened(int aFd) {
  struct stat opened {};
  if (!FCounted || FdStat(aFd, opened) != 0) return;
  gLogDevice.store(opened.st_dev, std::memory_order_seq_cst);
  gLogInode.store(opened.st_ino, std::memory_order_seq_cst);
}

// Opens the log to append to it, never waiting (a FIFO of that name would keep a plain open
// waiting for a reader for ever) and only where it is a regular file; -1 when it cannot be had.
// Async-signal-safe.
int OpenLogFile(const char* aPath, int aAccess) {
  const int fd = FdOpen(aPath, aAccess | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (FdStat(fd, st) != 0 || !S_ISREG(st.st_mode)) {
    FdClose(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

namespace {

// Every piece of the log ends in one of two lines and an empty one: the line of 62 "=" that closes
// a report (and the closing piece of a cut one), or the line of 41 "*" below the fatal flag. An
// empty line alone is no end: a message may hold empty lines, and a writer cut right after one
// must not leave the log looking whole.
constexpr size_t kPieceEndUnits = 2 + 62 + 4;  // "\r\n", the closing line, "\r\n\r\n"
// Whether the aSize bytes at aTail (the log's last ones, aSize = kPieceEndUnits * 2) end a piece.
bool EndsAPiece(const char* aTail, size_t aSize) {
  const auto unit = [&](size_t aFromEnd) -> char16_t {
    const size_t at = aSize - 2 * aFromEnd;
    return static_cast<char16_t>(static_cast<uint8_t>(aTail[at]) | (static_cast<uint8_t>(aTail[at + 1]) << 8));
  };
  // From the end: "\r\n\r\n", then the closing line backwards, then "\r\n" before it.
  const char16_t crlf2[] = {u'\n', u'\r', u'\n', u'\r'};
  for (size_t i = 0; i < 4; ++i)
    if (unit(i + 1) != crlf2[i]) return false;
  const auto line = [&](char16_t aChar, size_t aCount, size_t aLead) {
    for (size_t i = 0; i < aCount; ++i)
      if (unit(5 + i) != aChar) return false;
    for (size_t i = 0; i < aLead; ++i)
      if (unit(5 + aCount + i) != u' ') return false;
    return unit(5 + aCount + aLead) == u'\n' && unit(6 + aCount + aLead) == u'\r';
  };
  return line(u'=', 62, 0) || line(u'*', 41, 1);
}
// Closes a report cut at the log's end, before the next writer's own.
constexpr char16_t kCutClose[] = u"\r\n *** The report above was cut off: its writer ended while it wrote it ***\r\n";

// The piece that closes what a writer ended (killed) while it appended left at the end of the
// log aFd, which ends at aStart, into aPiece; its size, 0 where the log ends at a piece's end (or
// cannot be read: a log opened to write only). Nothing already in the log is changed: the cut
// report is closed by a line of its own and the end mark, so that it reads as one cut report and
// nothing of it as part of the next.
size_t CutTailClose(int aFd, off_t aStart, char* aPiece, size_t aMax) {
  if (aStart <= 2) return 0;  // empty, or only the byte-order mark
  char tail[kPieceEndUnits * 2];
  const off_t from = aStart >= static_cast<off_t>(sizeof tail) ? aStart - static_cast<off_t>(sizeof tail) : 0;
  const long got = FdReadAt(aFd, tail, sizeof tail, from);
  if (got < 0) return 0;
  if (aStart % 2 == 0 && got == static_cast<long>(sizeof tail) && EndsAPiece(tail, sizeof tail)) return 0;
  size_t n = 0;
  if (aStart % 2 != 0 && n < aMax) aPiece[n++] = 0;  // the next units start on an even byte again
  const auto put = [&](char16_t aUnit) {
    if (n + 2 > aMax) return;
    aPiece[n++] = static_cast<char>(aUnit & 0xFF);
    aPiece[n++] = static_cast<char>(aUnit >> 8);
  };
  for (const char16_t* u = kCutClose; *u; ++u) put(*u);
  for (int i = 0; i < 62; ++i) put(u'=');
  for (const char16_t* u = u"\r\n\r\n"; *u; ++u) put(*u);
  return n;
}

bool WriteAll(int aFd, const char* aData, size_t aSize) {
  for (size_t done = 0; done < aSize;) {
    const long n = FdWrite(aFd, aData + done, aSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Appends aParts to the locked log aFd, which ended at aStart, as one whole: a write that fails
// part-way (a full disk) is cut back to aStart, so that no report ever follows cut text. A report
// another writer was ended in the middle of (a kill: a write is not whole against it) is closed
// first (CutTailClose). Async-signal-safe.
bool AppendWhole(int aFd, off_t aStart, const iovec* aParts, int aCount) {
  char close[512];
  const size_t closeSize = CutTailClose(aFd, aStart, close, sizeof close);
  if (closeSize != 0 && !WriteAll(aFd, close, closeSize)) {
    (void)!FdTruncate(aFd, aStart);
    return false;
  }
  for (int i = 0; i < aCount; ++i) {
    if (!WriteAll(aFd, static_cast<const char*>(aParts[i].iov_base), aParts[i].iov_len)) {
      (void)!FdTruncate(aFd, aStart);
      return false;
    }
  }
  return true;
}

namespace {

// A write past the file-size limit raises SIGXFSZ, whose default ends the process: the writes of
// the log are made with it held, so that the write fails instead and is cut back like any other
// (AppendWhole); the signal the write left pending is then dropped. Async-signal-safe.
bool FileSizeSignalPending() {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}
void DropFileSizeSignal() {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGXFSZ);
  const timespec none{0, 0};
  while (::sigtimedwait(&one, nullptr, &none) < 0 && errno == EINTR) {
  }
}

}  // namespace

THoldFileSizeSignal::THoldFileSizeSignal() {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGXFSZ);
  FHeld = ::pthread_sigmask(SIG_BLOCK, &one, &FBefore) == 0;
  FPendingBefore = FileSizeSignalPending();
}

THoldFileSizeSignal::~THoldFileSizeSignal() {
  const int savedErrno = errno;
  if (!FPendingBefore && FileSizeSignalPending()) DropFileSizeSignal();
  if (FHeld) ::pthread_sigmask(SIG_SETMASK, &FBefore, nullptr);
  errno = savedErrno;
}

}  // namespace zf::eh
