#include "foundation/zfExceptionHook.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "foundation/zfllConst.h"
#include "foundation/zfllUtils.h"
#include "foundation/zfmmMemoryLow.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlDateTime.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"

namespace zf {

namespace {

// Serialises reports and the change of the process's hook. The fatal-signal handler never takes it:
// it writes its report with signal-safe calls alone, so a crash while another thread holds it never
// hangs the process.
std::timed_mutex gGate;
std::atomic<TzfExceptionHook*> gHook{nullptr};
// Set while this thread builds or writes a report: whatever it raises meanwhile is not reported.
thread_local bool tInReport = false;

class TInReport {
 public:
  TInReport() { tInReport = true; }
  ~TInReport() { tInReport = false; }
  TInReport(const TInReport&) = delete;
  TInReport& operator=(const TInReport&) = delete;
};

UnicodeString Hex8(uint64_t aValue) { return rtl::Format(u"%.8X", {static_cast<uint32_t>(aValue)}); }
UnicodeString Hex16(uint64_t aValue) {
  return rtl::Format(u"%.8X%.8X", {static_cast<uint32_t>(aValue >> 32), static_cast<uint32_t>(aValue)});
}

UnicodeString Demangled(const char* aName) {
  int status = 0;
  char* d = abi::__cxa_demangle(aName, nullptr, nullptr, &status);
  UnicodeString r = rtl::u16(status == 0 && d ? d : aName);
  std::free(d);
  return r;
}

// Names code addresses through libdw: the modules of the process are reported once and again when
// an address lies outside all of them (a library loaded since). Used under gGate only.
class TSymbolizer {
 public:
  ~TSymbolizer() {
    if (FDwfl) dwfl_end(FDwfl);
  }

  UnicodeString Describe(uintptr_t aAddress, uintptr_t aLookup) {
    auto it = FCache.find(aLookup);
    if (it != FCache.end()) return u"[" + Hex16(aAddress) + u"]" + it->second;
    Dwfl_Module* m = Module(aLookup);
    UnicodeString where;
    if (m) {
      int line = 0;
      const char* file = nullptr;
      if (Dwfl_Line* l = dwfl_module_getsrc(m, aLookup)) file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
      if (file) {
        const char* slash = std::strrchr(file, '/');
        where += u" " + rtl::u16(slash ? slash + 1 : file);
      }
      if (const char* name = dwfl_module_addrname(m, aLookup)) where += u" " + Demangled(name);
      if (file && line > 0) where += u" (Line " + rtl::IntToStr(line) + u")";
    }
    FCache.emplace(aLookup, where);
    return u"[" + Hex16(aAddress) + u"]" + where;
  }

 private:
  Dwfl_Module* Module(uintptr_t aAddress) {
    if (!FDwfl) {
      FDwfl = dwfl_begin(&kCallbacks);
      if (!FDwfl) return nullptr;
      ReportModules();
    }
    Dwfl_Module* m = dwfl_addrmodule(FDwfl, aAddress);
    if (!m) {
      ReportModules();
      m = dwfl_addrmodule(FDwfl, aAddress);
    }
    return m;
  }

  void ReportModules() {
    dwfl_report_begin(FDwfl);
    dwfl_linux_proc_report(FDwfl, ::getpid());
    dwfl_report_end(FDwfl, nullptr, nullptr);
  }

  // Debug information is looked for on this computer only: in the module itself, or by its build
  // id under the system's debug folder. The standard search asks a debug-information server too
  // (starting a network client on the first report), which a crash log never waits for.
  static int FindLocalDebugInfo(Dwfl_Module* aModule, void** aUserData, const char* aModName, Dwarf_Addr aBase,
                                const char* aFileName, const char* aDebugLink, GElf_Word aCrc, char** aDebugFile) {
    return dwfl_build_id_find_debuginfo(aModule, aUserData, aModName, aBase, aFileName, aDebugLink, aCrc, aDebugFile);
  }
  static inline char* sDebugInfoPath = nullptr;
  static inline const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, &FindLocalDebugInfo, nullptr,
                                                   &sDebugInfoPath};
  Dwfl* FDwfl = nullptr;
  std::unordered_map<uintptr_t, UnicodeString> FCache;
};

TSymbolizer& Symbolizer() {
  static TSymbolizer* s = new TSymbolizer();  // kept to the end of the process: reports may come late
  return *s;
}

// The text of one frame as the crash log lists it; under gGate. A return address lies after its
// call, so the call is looked up one byte back.
UnicodeString DescribeFrame(void* aAddress) {
  const auto address = reinterpret_cast<uintptr_t>(aAddress);
  return Symbolizer().Describe(address, address > 0 ? address - 1 : address);
}

bool IsFatalClass(const std::string& aName) {
  static const char* const kFatal[] = {"EOutOfMemory",   "EInvalidPointer", "EAccessViolation", "EPrivilege",
                                       "EStackOverflow", "EAssertionFailed", "EAbstractError",  "std::bad_alloc"};
  for (const char* f : kFatal)
    if (aName == f) return true;
  return false;
}

bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The description of a signal kind's code. Every signal report is fatal: a signal reported ends
// the process here.
struct TCodeText {
  uint32_t Code;
  const char16_t* Text;
};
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

const TCodeText* FindCode(uint32_t aCode) {
  for (const TCodeText& c : kCodes)
    if (c.Code == aCode) return &c;
  return nullptr;
}

rtl::TDateTime LocalDateTime(time_t aTime) {
  tm t{};
  localtime_r(&aTime, &t);
  rtl::TDateTime d = 0, tod = 0;
  rtl::TryEncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, d);
  rtl::TryEncodeTime(t.tm_hour, t.tm_min, std::min(t.tm_sec, 59), 0, tod);
  return d + tod;
}

// The program file, the computer and the user; each group ends at its first failing step.
void AddProcessFacts(std::vector<UnicodeString>& aLines) {
  const std::string exe = os::ProcessPath();
  const int fd = exe.empty() ? -1 : ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      aLines.push_back(u"Filesize: " + rtl::IntToStr(static_cast<int64_t>(static_cast<uint32_t>(st.st_size))));
      aLines.push_back(u"Filedate: " + rtl::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", LocalDateTime(st.st_mtime)));
    }
    ::close(fd);
  }
  char host[251] = {};
  if (::gethostname(host, sizeof host - 1) == 0) aLines.push_back(u"Computer: " + rtl::u16(host));
  passwd pw{}, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    aLines.push_back(u"User: " + rtl::u16(std::string(res->pw_name).substr(0, 250)));
}

std::string ToUtf16LE(const UnicodeString& aText) {
  std::string bytes;
  bytes.reserve(aText.size() * 2);
  for (char16_t c : aText) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// Opens the log to append to it, never waiting (a FIFO of that name would keep a plain open
// waiting for a reader for ever) and only where it is a regular file; -1 when it cannot be had.
// Async-signal-safe.
int OpenLogFile(const char* aPath, int aAccess) {
  const int fd = ::open(aPath, aAccess | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Appends aParts to the locked log aFd, which ended at aStart, as one whole: a write that fails
// part-way (a full disk) is cut back to aStart, so that no report ever follows cut text.
// Async-signal-safe.
bool AppendWhole(int aFd, off_t aStart, const iovec* aParts, int aCount) {
  for (int i = 0; i < aCount; ++i) {
    const char* data = static_cast<const char*>(aParts[i].iov_base);
    for (size_t done = 0; done < aParts[i].iov_len;) {
      const ssize_t n = ::write(aFd, data + done, aParts[i].iov_len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (void)!::ftruncate(aFd, aStart);
        return false;
      }
      done += static_cast<size_t>(n);
    }
  }
  return true;
}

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
class THoldFileSizeSignal {
 public:
  THoldFileSizeSignal() {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGXFSZ);
    FHeld = ::pthread_sigmask(SIG_BLOCK, &one, &FBefore) == 0;
    FPendingBefore = FileSizeSignalPending();
  }
  ~THoldFileSizeSignal() {
    const int savedErrno = errno;
    if (!FPendingBefore && FileSizeSignalPending()) DropFileSizeSignal();
    if (FHeld) ::pthread_sigmask(SIG_SETMASK, &FBefore, nullptr);
    errno = savedErrno;
  }
  THoldFileSizeSignal(const THoldFileSizeSignal&) = delete;
  THoldFileSizeSignal& operator=(const THoldFileSizeSignal&) = delete;

 private:
  sigset_t FBefore;
  bool FHeld = false, FPendingBefore = false;
};

// ---- what a raise is ----

// The object of a raise as the class it was thrown as, if it is one (the run time's own catch
// test, with the pointer adjusted to the base).
template <class T>
const T* As(void* aObject, const std::type_info* aType) {
  void* p = aObject;
  if (!typeid(T).__do_catch(aType, &p, 1)) return nullptr;
  return static_cast<const T*>(p);
}

}  // namespace

namespace {

// ---- the report thread ----
//
// A raise's report is made off the raising thread: the raise takes its stack and message (cheap),
// queues them and waits at most zfRaiseReportWaitMs for the report; naming the frames (the first
// naming reads the program's debug information) and writing to the log (which may wait for another
// process's lock) run on the report thread, started when a report is queued and ending once the
// queue is empty (a process is not left with a thread of the hook's between reports: a sanitizer
// refuses threads in a child forked from a process with threads, and tests count them); the end
// of the process (exit or quick_exit) writes what is queued first. A raise
// like one reported or queued (its shape: class, message without its digits, stack) is never
// queued: the thousandth raise of one kind costs its stack and one look in a set. Where no thread
// can be started the report is made on the raising thread, as a raise made while the process ends.
//
// Locks: gGate (a report's making and writing, a change of the process's hook), then gQueueLock
// (the queue, briefly); nothing waits for gGate holding gQueueLock. Across fork both are taken
// (the child's copy of what they guard is whole) and let go on both sides (gGate is waited for a
// short while only: a child forked while a report is written makes no raise reports); the child has no report
// thread and none of the parent's queue. A child of a process with threads makes its reports on
// the raising thread; one of a process without starts its own report thread as any process.

struct TQueuedRaise {
  TzfRaiseInfo Info;
  void* Frames[zfCrashLogMaxFrames + 2];
  uint64_t Shape = 0;  // 0: a fatal raise, reported whatever came before
  uint64_t Serial = 0;
};

// The queue's depth at most: a raise that finds it full is not reported.
constexpr size_t kMaxQueuedRaises = 256;

// Never destroyed: a raise made in a static object's destructor, after this unit's have gone,
// still finds them.
std::mutex gQueueLock;
std::condition_variable& gQueueChanged = *new std::condition_variable;
std::deque<TQueuedRaise>& gQueue = *new std::deque<TQueuedRaise>;
// The shapes of the raises queued or reported to the current hook.
std::unordered_set<uint64_t>& gKnownShapes = *new std::unordered_set<uint64_t>;
std::thread* gReportThread = nullptr;
bool gReportThreadActive = false;  // it has not yet found the queue empty (it ends then)
bool gReportThreadEnds = false;    // the process ends: no thread is started any more
// The process's end has written what was queued: a raise made after (an exit handler registered
// before the first hook, a static object's destructor) is not reported, as what the report uses
// (this unit's and other units' objects) may have gone.
std::atomic<bool> gRaiseReportsEnded{false};
// This process was forked from one with threads: it starts none (POSIX leaves such a child little,
// and a thread sanitizer ends it at its first thread); its reports are made on the raising thread.
bool gForkedFromThreads = false;
bool gForkingWithThreads = false;  // set before a fork, for the child
uint64_t gQueuedSerial = 0;
// Read by a signal's handler, which lets the raises queued before it be written first.
std::atomic<uint64_t> gQueuedRaises{0}, gWrittenRaises{0};
std::atomic<uint32_t> gReportThreadId{0};

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// The shape of a raise: its class, its message without the numbers in it, its stack; never 0.
uint64_t RaiseShape(const TzfRaiseInfo& aInfo) {
  uint64_t h = std::hash<std::string>()(aInfo.ClassName);
  UnicodeString shape;
  for (char16_t c : aInfo.Message)
    if (c < u'0' || c > u'9') shape += c;
  h = h * 1000003u ^ std::hash<UnicodeString>()(shape);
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

// Makes and writes the report of aRaise to the process's hook (under gGate); the shape is
// forgotten where the log could not take it, so that it is made again after the pause.
void WriteQueuedRaise(TQueuedRaise& aRaise) {
  aRaise.Info.Frames = aRaise.Frames;
  bool forget = false;
  {
    std::unique_lock gate(gGate);
    if (TzfExceptionHook* hook = gHook.load(std::memory_order_acquire)) forget = !hook->Report(aRaise.Info) && hook->Paused();
  }
  if (forget && aRaise.Shape != 0) {
    std::unique_lock lock(gQueueLock);
    gKnownShapes.erase(aRaise.Shape);
  }
}

void ReportThreadMain() {
  tInReport = true;  // whatever this thread raises is not reported
  gReportThreadId.store(CurrentThreadId());
  // The process's signals go to its own threads, not this one; faults on it are reported.
  sigset_t all;
  sigfillset(&all);
  for (const int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&all, s);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(gQueueLock);
  for (;;) {
    if (gQueue.empty()) break;  // all is written: a report queued later starts a thread anew
    TQueuedRaise raise = std::move(gQueue.front());
    gQueue.pop_front();
    lock.unlock();
    try {
      WriteQueuedRaise(raise);
    } catch (...) {
      // A report that fails is dropped.
    }
    lock.lock();
    gWrittenRaises.store(raise.Serial);
    gQueueChanged.notify_all();
  }
  gReportThreadId.store(0);
  gReportThreadActive = false;
  gQueueChanged.notify_all();
}

// Joins the report thread where it has ended (under gQueueLock: it takes the lock no more).
void ReapReportThread() {
  if (!gReportThread || gReportThreadActive) return;
  if (gReportThread->joinable()) gReportThread->join();
  delete gReportThread;
  gReportThread = nullptr;
}

// How often EndReportThread is registered with exit (and with quick_exit), and how often it has
// run: once with the first hook, once more when the first report thread starts.
std::atomic<int> gEndRegistrations{0}, gEndCalls{0};

// The end of the process: what is queued is written, and the thread ends; a raise made after is
// reported on the raising thread. Only its last call (that of the first hook's registration)
// ends the raise reports: the exit handlers registered after the hook but before the first
// report thread run between its calls, and their raises are reported.
void EndReportThread() {
  std::thread* thread = nullptr;
  {
    std::unique_lock lock(gQueueLock);
    gReportThreadEnds = true;
    thread = gReportThread;
    gReportThread = nullptr;
  }
  if (thread && thread->get_id() != std::this_thread::get_id()) {  // never that: the thread does not end the process
    thread->join();
    delete thread;
  }
  if (gEndCalls.fetch_add(1) + 1 >= gEndRegistrations.load()) gRaiseReportsEnded.store(true);
}

// Registers EndReportThread with exit and quick_exit.
bool RegisterEndReportThread() {
  const bool registered = std::atexit(&EndReportThread) == 0;
  const bool quickRegistered = std::at_quick_exit(&EndReportThread) == 0;
  if (registered || quickRegistered) gEndRegistrations.fetch_add(1);
  return registered && quickRegistered;
}

// The report thread runs, started here where it does not (under gQueueLock); false where none can.
bool ReportThreadRuns() {
  if (gReportThreadActive) return true;
  if (gReportThreadEnds || gForkedFromThreads) return false;
  ReapReportThread();
  try {
    gReportThread = new std::thread(&ReportThreadMain);
  } catch (...) {
    return false;
  }
  gReportThreadActive = true;
  // Registered here too (with the first hook as well): the end of the process writes the queue
  // before the objects made before the first report go, however early that hook was made.
  static const bool endHooked = RegisterEndReportThread();
  (void)endHooked;
  return true;
}

// Whether this process has threads besides the calling one.
bool OtherThreadsRun() {
  int threads = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(tasks))
      if (e->d_name[0] != '.') ++threads;
    ::closedir(tasks);
  }
  return threads > 1;
}

// A fork waits this long at most for a report being written (which may wait seconds for another
// process's lock on the log): past it, the fork goes on without the gate.
constexpr auto kForkGateWait = std::chrono::milliseconds(200);
thread_local bool tForkGateHeld = false;  // this thread's fork took gGate (read on both sides)
// This process was forked while its parent wrote a report: what the gate guards may be half made
// here, so it makes no raise reports (its fatal-signal reports do not need the gate).
bool gForkedMidReport = false;

void BeforeFork() {
  tForkGateHeld = gGate.try_lock_for(kForkGateWait);
  gQueueLock.lock();
  gForkingWithThreads = OtherThreadsRun();
}
void AfterForkInParent() {
  gQueueLock.unlock();
  if (tForkGateHeld) gGate.unlock();
}
void AfterForkInChild() {
  gQueueLock.unlock();
  if (tForkGateHeld) {
    gGate.unlock();
  } else {
    new (&gGate) std::timed_mutex();  // the parent's holder is not in this process
    gForkedMidReport = true;
  }
  // The parent's report thread is not in the child, nor waits anyone on the queue here; the
  // parent writes what it queued.
  new (&gQueueChanged) std::condition_variable();
  gReportThread = nullptr;  // the parent's thread object: its thread is the parent's
  gReportThreadActive = false;
  gReportThreadEnds = false;
  gForkedFromThreads = gForkedFromThreads || gForkingWithThreads;
  gQueue.clear();
  gWrittenRaises.store(gQueuedSerial);
  gReportThreadId.store(0);
}

// Makes aHook the process's hook (under gGate; the queue's lock is taken too, under which a raise
// reads the hook) and forgets the shapes known.
void SetHook(TzfExceptionHook* aHook) {
  std::unique_lock lock(gQueueLock);
  gHook.store(aHook, std::memory_order_seq_cst);
  gKnownShapes.clear();
}

// Waits until the raise numbered aSerial is written, at most aLimitMs.
bool AwaitRaise(uint64_t aSerial, uint64_t aLimitMs) {
  if (aSerial == 0 || gWrittenRaises.load() >= aSerial) return true;
  if (gReportThreadId.load() == CurrentThreadId()) return false;
  std::unique_lock lock(gQueueLock);
  return gQueueChanged.wait_for(lock, std::chrono::milliseconds(aLimitMs),
                                [aSerial] { return gWrittenRaises.load() >= aSerial || !gReportThreadActive; }) &&
         gWrittenRaises.load() >= aSerial;
}

}  // namespace

uint32_t zfRaiseReportThread() { return gReportThreadId.load(); }

bool zfAwaitRaiseReports(uint64_t aLimitMs) {
  uint64_t serial = 0;
  {
    std::unique_lock lock(gQueueLock);
    serial = gQueuedSerial;
  }
  const bool written = AwaitRaise(serial, aLimitMs);
  if (gReportThreadId.load() != CurrentThreadId()) {
    // A thread that found the queue empty is joined: none is left behind.
    std::unique_lock lock(gQueueLock);
    if (!gReportThreadActive) ReapReportThread();
  }
  return written;
}

// Never raises; a raise inside it is not reported.
void zfReportRaise(void* aObject, const std::type_info* aType, void* aRaiser) noexcept {
  if (tInReport || gForkedMidReport || gRaiseReportsEnded.load() || !gHook.load(std::memory_order_acquire)) return;
  TInReport guard;
  try {
    const rtl::Exception* engineObject = As<rtl::Exception>(aObject, aType);
    std::string className = engineObject ? engineObject->ClassName() : rtl::u8(Demangled(aType->name()));
    {
      // A log that failed, a spent budget or a quiet hook costs a raise no more than this look. The
      // hook is read under the queue's lock, under which it is changed: it cannot go meanwhile.
      std::unique_lock lock(gQueueLock);
      const TzfExceptionHook* hook = gHook.load(std::memory_order_acquire);
      if (!hook || !hook->Takes(className)) return;
    }
    TQueuedRaise raise;
    void* frames[zfCrashLogMaxFrames + 2];
    const int n = ::backtrace(frames, zfCrashLogMaxFrames + 2);
    TzfRaiseInfo& info = raise.Info;
    info.HasObject = true;
    // The stack from the raising function on: this function and the raise entry are left out.
    int first = 0;
    while (first < n && frames[first] != aRaiser) ++first;
    if (first == n) first = std::min(n, 2);
    std::copy(frames + first, frames + n, raise.Frames);
    info.Frames = raise.Frames;
    info.FrameCount = n - first;
    info.ClassName = std::move(className);
    if (engineObject) {
      info.HasMessage = true;
      info.Message = engineObject->Message();
    } else {
      if (const std::exception* s = As<std::exception>(aObject, aType)) {
        info.HasMessage = true;
        info.Message = rtl::u16(s->what());
      }
    }
    if (LeftOut(info)) return;
    info.ThreadId = os::GetCurrentThreadId();
    info.Tick = static_cast<int64_t>(os::GetTickCount());
    info.When = static_cast<int64_t>(::time(nullptr));  // made local by the report: the time zone's lock is
                                                        // not fork-safe
    if (!IsFatalClass(info.ClassName)) raise.Shape = RaiseShape(info);
    uint64_t serial = 0;
    {
      std::unique_lock lock(gQueueLock);
      // Reported already, or on its way.
      if (raise.Shape != 0 && !gKnownShapes.insert(raise.Shape).second) return;
      if (ReportThreadRuns()) {
        if (gQueue.size() >= kMaxQueuedRaises) {
          gKnownShapes.erase(raise.Shape);
          return;
        }
        serial = ++gQueuedSerial;
        raise.Serial = serial;
        gQueuedRaises.store(serial);
        gQueue.push_back(std::move(raise));
        gQueueChanged.notify_all();
      }
    }
    if (serial == 0) {
      WriteQueuedRaise(raise);  // no report thread: made here
      return;
    }
    AwaitRaise(serial, zfRaiseReportWaitMs);
  } catch (...) {
    // A report that fails is dropped: the raise it was about goes on as it was.
  }
}

namespace {

// ---- fatal signals ----

// The signals reported: the faults, and SIGABRT (abort, where heap damage the C library's
// allocator finds ends). While the handler runs, all of them are held on its thread (its mask), so
// that a second one sent meanwhile cannot cut the report.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction gPrevious[kSignalCount];
bool gSignalsInstalled = false;

size_t SignalSlot(int aSignal) {
  size_t slot = 0;
  while (slot + 1 < kSignalCount && kSignals[slot] != aSignal) ++slot;
  return slot;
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
// one of the thread that ends it.
constexpr uint32_t kExiting = 0x80000000u, kInEarlierHandler = 0x40000000u, kThreadBits = 0x3FFFFFFFu;
std::atomic<uint32_t> gSignalReporter{0};
// The signal of the report that runs: a process whose report hangs still ends by it.
std::atomic<int> gReportedSignal{0};
// The handlers that have begun and neither taken the report nor handed their signal on to a handler
// that may return: each ends the process by its signal, or reports. The end of the process waits
// for them.
std::atomic<int> gSignalsComing{0};
// A thread whose signal comes while another thread reports waits so long for that report
// (milliseconds) before it goes on to end the process itself, and so long for the handler before
// the hook that the reporter called. The end of the process waits longer for a report, which
// waits up to a second for the log's lock on each of its tries.
constexpr uint64_t kSignalReportWaitMs = 2000;
constexpr uint64_t kExitWaitMs = 5000;

// The faults of other threads while the report is written, named in one line each after it.
struct TOtherFault {
  std::atomic<bool> Ready{false};
  uint32_t Thread = 0;
  uint32_t Code = 0;
  bool AddressUnknown = false;
  uintptr_t Address = 0;
};
constexpr int kOtherFaults = 8;
TOtherFault gOtherFaults[kOtherFaults];
std::atomic<int> gOtherFaultCount{0};

uint64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t ThisThread() { return static_cast<uint32_t>(::syscall(SYS_gettid)) & kThreadBits; }

void NoteOtherFault(uint32_t aThread, int aSignal, const siginfo_t* aInfo) {
  const int slot = gOtherFaultCount.fetch_add(1);
  if (slot >= kOtherFaults) return;
  TOtherFault& f = gOtherFaults[slot];
  f.Thread = aThread;
  const bool sent = SentSignal(aSignal, aInfo);
  f.Code = sent ? 0 : SignalCode(aSignal, aInfo ? aInfo->si_code : 0);
  f.AddressUnknown = FaultAddressUnknown(aSignal, aInfo);
  f.Address = aInfo && !sent ? reinterpret_cast<uintptr_t>(aInfo->si_addr) : 0;
  f.Ready.store(true, std::memory_order_release);
}

void ForgetOtherFaults() {
  for (TOtherFault& f : gOtherFaults) f.Ready.store(false, std::memory_order_relaxed);
  gOtherFaultCount.store(0);
}

// What the reporter word held before the report that runs took it (given back when it lets go).
std::atomic<uint32_t> gReporterPrior{0};

// Whether thread aThread of this process has ended.
bool ThreadEnded(uint32_t aThread) {
  return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(aThread), 0) != 0 && errno == ESRCH;
}

// Waits while aReporter handles a signal; false when aLimitMs have passed since aStart. A reporter
// whose thread ended inside the handler before the hook (it left by pthread_exit or a jump) lets
// go here: its report stands, and the next signal is reported afresh.
bool WaitWhileReporter(uint32_t aReporter, uint64_t aStart, uint64_t aLimitMs) {
  const int savedErrno = errno;
  while (gSignalReporter.load(std::memory_order_acquire) == aReporter) {
    if ((aReporter & kInEarlierHandler) && ThreadEnded(aReporter & kThreadBits)) {
      uint32_t seen = aReporter;
      gSignalReporter.compare_exchange_strong(seen, gReporterPrior.load());
      continue;
    }
    if (MonotonicMs() - aStart >= aLimitMs) {
      errno = savedErrno;
      return false;
    }
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  errno = savedErrno;
  return true;
}

// The system's own record of a signal's action (what rt_sigaction takes).
struct TKernelSignalAction {
  void* Handler;
  unsigned long Flags;
  void* Restorer;
  uint64_t Mask;
};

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

// How the reporting thread that calls the handler before the hook stands while that handler runs
// (one reporter at a time writes them): the mask it runs with, the mask it interrupted (both as the
// system's 64-bit set) and the alternate stack it runs on. The end of the process reads them to
// tell a handler still running from one that left by a jump (see StillInEarlierHandler).
std::atomic<uint64_t> gEarlierMask{0}, gInterruptedMask{0};
std::atomic<uintptr_t> gEarlierStackLow{0}, gEarlierStackHigh{0};

uint64_t KernelMask(const sigset_t& aSet) {
  uint64_t mask = 0;
  for (int s = 1; s <= 64 && s < NSIG; ++s)
    if (sigismember(&aSet, s) == 1) mask |= uint64_t{1} << (s - 1);
  return mask;
}

void NoteEarlierHandlerCall(const sigset_t& aInterrupted, const sigset_t& aMask) {
  gInterruptedMask.store(KernelMask(aInterrupted));
  gEarlierMask.store(KernelMask(aMask));
  stack_t altStack{};
  const bool onAltStack = ::sigaltstack(nullptr, &altStack) == 0 && (altStack.ss_flags & SS_ONSTACK);
  const auto low = onAltStack ? reinterpret_cast<uintptr_t>(altStack.ss_sp) : 0;
  gEarlierStackLow.store(low);
  gEarlierStackHigh.store(onAltStack ? low + altStack.ss_size : 0);
}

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
// as the system shows it. Where the thread waits in a system call, its stack pointer tells: on the
// alternate stack that handler was called on, it is still in it (whatever it did with its mask);
// anywhere else, it left by a jump. A thread that runs without a system call is looked at a few
// times over some milliseconds; where it never waits, its mask tells: still the one the handler
// was called with (where that differs from the mask it interrupted). A handler that left by
// siglongjmp has the interrupted mask back; one that left by a jump that keeps the handler's mask
// and then runs without ever making a system call cannot be told from a handler still running,
// and is taken for one. Where the system shows nothing, the answer is no: the process ends as it
// would without the hook.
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
    answer = 0;
    const uint64_t inside = gEarlierMask.load();
    TaskFilePath(path, aThread, "status");
    if (inside != gInterruptedMask.load() && mm::zfmmReadSmallFile(path, text, sizeof text) > 0) {
      const char* blocked = std::strstr(text, "\nSigBlk:");
      answer = blocked && std::strtoull(blocked + 8, nullptr, 16) == inside ? 1 : 0;
    }
  }
  errno = savedErrno;
  return answer == 1;
}

// What the signal does without the hook: the handler before it, or the default action. An
// ignored fault ends the process too (it comes again at once, and the system then ends it).
// aReporter: the call is the reporter's, whose thread the end of the process may ask after.
void HandOn(size_t aSlot, int aSignal, siginfo_t* aInfo, void* aContext, bool aReporter = false) {
  const struct sigaction& prev = gPrevious[aSlot];
  if (IsHandler(prev)) {
    // It runs with the mask it asked for (the interrupted code's, its own, and the signal unless
    // it defers none), not with the hook's, which holds every handled signal while it reports: a
    // fault inside it is handled as it would have been. Its return restores the interrupted mask.
    if (aContext) {
      sigset_t mask = static_cast<const ucontext_t*>(aContext)->uc_sigmask;
      for (int s = 1; s < NSIG; ++s)
        if (sigismember(&prev.sa_mask, s) == 1) sigaddset(&mask, s);
      if (!(prev.sa_flags & SA_NODEFER)) sigaddset(&mask, aSignal);
      if (aReporter) NoteEarlierHandlerCall(static_cast<const ucontext_t*>(aContext)->uc_sigmask, mask);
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

// The end of a report that runs on another thread, for the end of the process or of its hook:
// waits while it runs (kExitWaitMs, or kSignalReportWaitMs for the handler before the hook it
// called). A report of the hook's own that outlasts the wait ends the process by its signal from
// here: a report begun is never cut by a normal end, nor written through a hook that is gone. A
// handler before the hook that keeps its thread past its wait is asked after: one still running
// (a slow one) is waited for as a report is, and ends the process by the signal when it outlasts
// that too; one that left by a jump, its thread going on, decides for itself, as without the
// hook: the end goes on. False when the caller is the reporter itself, or the end goes on past
// such a handler.
bool AwaitSignalReport(uint32_t aSeen, uint32_t aSelf, uint64_t aStart) {
  if ((aSeen & kThreadBits) == aSelf) return false;
  const bool earlier = (aSeen & kInEarlierHandler) != 0;
  if (WaitWhileReporter(aSeen, aStart, earlier ? kSignalReportWaitMs : kExitWaitMs)) return true;
  if (earlier) {
    if (!StillInEarlierHandler(aSeen & kThreadBits)) return false;
    if (WaitWhileReporter(aSeen, aStart, kExitWaitMs)) return true;
    if (!StillInEarlierHandler(aSeen & kThreadBits)) return false;
  }
  if (const int signal = gReportedSignal.load(); signal != 0) EndBySignal(signal);
  return true;
}

// The process ends normally (exit or quick_exit on any thread, or the unit stops): a report that
// runs on another thread is let finish, and it ends the process by its signal; no report begins
// after this but on this thread.
void CloseSignalReports() {
  const uint32_t self = ThisThread();
  const uint64_t start = MonotonicMs();
  for (;;) {
    uint32_t seen = gSignalReporter.load(std::memory_order_seq_cst);
    if (seen & kExiting) return;  // closed already
    if ((seen & kThreadBits) == self) {
      // The end comes from inside this thread's handling of a signal. The handler before the hook
      // decides for itself, as it would without the hook; anything else (the handler of another
      // fault inside the report) does not end the process normally: it ends by the signal reported.
      if (const int signal = gReportedSignal.load(); !(seen & kInEarlierHandler) && signal != 0) EndBySignal(signal);
      return;
    }
    if (seen == 0) {
      if (!gSignalReporter.compare_exchange_strong(seen, kExiting | self, std::memory_order_acq_rel)) continue;
      // A handler that had begun before this sees the door closed and ends the process by its
      // signal: the process ends by it, not by this.
      while (gSignalsComing.load(std::memory_order_acquire) > 0 && MonotonicMs() - start < kSignalReportWaitMs) {
        const timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
      return;
    }
    if (!AwaitSignalReport(seen, self, start)) return;
  }
}

// The hook goes away: a report that runs on another thread, begun with it, is let finish (a
// signal that takes the reporter from here on finds the hook gone, see OnSignal).
void AwaitSignalReports() {
  const uint32_t self = ThisThread();
  const uint64_t start = MonotonicMs();
  for (;;) {
    const uint32_t seen = gSignalReporter.load(std::memory_order_seq_cst);
    if ((seen & kExiting) || (seen & kThreadBits) == 0) return;
    if (!AwaitSignalReport(seen, self, start)) return;
  }
}

void OnSignal(int aSignal, siginfo_t* aInfo, void* aContext);

// The raises queued before a signal's report are written before it (std::terminate's raise before
// the abort's report), for a second at most: the report thread may wait for a lock the signal's
// thread holds.
constexpr uint64_t kQueuedRaisesWaitMs = 1000;
void AwaitQueuedRaises(uint32_t aSelf) {
  if ((gReportThreadId.load() & kThreadBits) == aSelf) return;
  const uint64_t queued = gQueuedRaises.load(), start = MonotonicMs();
  while (gWrittenRaises.load() < queued && MonotonicMs() - start < kQueuedRaisesWaitMs) {
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The signal report's text, UTF-16LE in a buffer of its own: no allocation. Text past the
// buffer is cut.
class TSignalText {
 public:
  void Add(const char* aText) {
    for (; *aText; ++aText) Unit(static_cast<unsigned char>(*aText));
  }
  void Add(const char* aText, size_t aLength) {
    for (size_t i = 0; i < aLength; ++i) Unit(static_cast<unsigned char>(aText[i]));
  }
  void Add(const char16_t* aText) {
    for (; *aText; ++aText) Unit(*aText);
  }
  void AddBytes(const std::string& aUtf16) {
    for (size_t i = 0; i + 1 < aUtf16.size() && FSize + 2 <= sizeof FBuffer; i += 2) {
      FBuffer[FSize++] = aUtf16[i];
      FBuffer[FSize++] = aUtf16[i + 1];
    }
  }
  void Hex(uint64_t aValue, int aDigits) {
    for (int i = aDigits - 1; i >= 0; --i) Unit(static_cast<char16_t>("0123456789ABCDEF"[(aValue >> (4 * i)) & 0xF]));
  }
  void Dec(uint64_t aValue, int aMinDigits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + aValue % 10);
      aValue /= 10;
    } while (aValue != 0 || n < aMinDigits);
    while (n > 0) Unit(static_cast<unsigned char>(digits[--n]));
  }
  void Repeat(char aChar, int aCount) {
    for (int i = 0; i < aCount; ++i) Unit(static_cast<unsigned char>(aChar));
  }
  void EndLine() { Add("\r\n"); }
  void Clear() { FSize = 0; }
  const char* Data() const { return FBuffer; }
  size_t Size() const { return FSize; }

 private:
  void Unit(char16_t aUnit) {
    if (FSize + 2 > sizeof FBuffer) return;
    FBuffer[FSize++] = static_cast<char>(aUnit & 0xFF);
    FBuffer[FSize++] = static_cast<char>(aUnit >> 8);
  }
  char FBuffer[48 * 1024];
  size_t FSize = 0;
};
TSignalText gSignalText;

// Reads a word of this process's memory without faulting (false where none can be read).
bool ReadWord(uintptr_t aAddress, uintptr_t& aWord) {
  iovec local{&aWord, sizeof aWord};
  iovec remote{reinterpret_cast<void*>(aAddress), sizeof aWord};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof aWord);
}

// The instruction pointer and the frame pointer of the interrupted code; false where unknown.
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
// readable). Code built without frame pointers ends the chain early.
int SignalFrames(const void* aContext, uintptr_t* aFrames, int aMax) {
  uintptr_t pc = 0, fp = 0;
  if (aMax <= 0 || !ContextRegisters(aContext, pc, fp)) return 0;
  int n = 0;
  aFrames[n++] = pc;
  while (n < aMax && fp != 0 && fp % sizeof(uintptr_t) == 0) {
    uintptr_t next = 0, ret = 0;
    if (!ReadWord(fp, next) || !ReadWord(fp + sizeof(uintptr_t), ret) || ret < 4096) break;
    aFrames[n++] = ret;
    if (next <= fp || next - fp > 16 * 1024 * 1024) break;
    fp = next;
  }
  return n;
}

// Parses a hexadecimal number at aText; advances it.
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
TFrameModule gFrameModules[zfCrashLogMaxFrames];
// A piece of /proc/self/maps: the file is read piece by piece, so its size never cuts names off.
char gMapsPiece[8 * 1024];

// Matches one line of the memory map, "from-to perms offset dev inode path", against the addresses.
void MatchMapsLine(const char* aLine, const char* aEnd, const uintptr_t* aAddresses, int aCount) {
  const char* p = aLine;
  const uintptr_t from = ParseHex(p, aEnd);
  if (p < aEnd && *p == '-') ++p;
  const uintptr_t to = ParseHex(p, aEnd);
  bool any = false;
  for (int i = 0; i < aCount && !any; ++i) any = !gFrameModules[i].Found && aAddresses[i] >= from && aAddresses[i] < to;
  if (!any) return;
  int field = 0;
  uintptr_t offset = 0;
  bool executable = false, readable = false, writable = false;
  while (p < aEnd && field < 4) {
    while (p < aEnd && *p == ' ') ++p;
    ++field;
    if (field == 1) {
      readable = aEnd - p >= 1 && p[0] == 'r';
      writable = aEnd - p >= 2 && p[1] == 'w';
      executable = aEnd - p >= 3 && p[2] == 'x';
    }
    if (field == 2) offset = ParseHex(p, aEnd);
    while (p < aEnd && *p != ' ') ++p;
  }
  while (p < aEnd && *p == ' ') ++p;
  const char* name = p;
  for (const char* q = p; q < aEnd; ++q)
    if (*q == '/') name = q + 1;
  const size_t length = std::min(static_cast<size_t>(aEnd - name), kModuleNameMax);
  for (int i = 0; i < aCount; ++i) {
    TFrameModule& m = gFrameModules[i];
    if (m.Found || aAddresses[i] < from || aAddresses[i] >= to) continue;
    m.Found = true;
    m.Executable = executable;
    m.Readable = readable;
    m.Writable = writable;
    m.Offset = aAddresses[i] - from + offset;
    m.NameLength = length;
    std::memcpy(m.Name, name, length);
  }
}

// Opens a file for the signal report. A process out of descriptors gets the one held for the
// report (aSpare), closed only here, right before the open that takes its place.
template <class F>
int OpenWithSpare(std::atomic<int>& aSpare, F aOpen) {
  int fd = aOpen();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    const int spare = aSpare.exchange(-1);
    if (spare >= 0) {
      ::close(spare);
      fd = aOpen();
    }
  }
  return fd;
}

// Finds the mapping of each of aAddresses in /proc/self/maps (gFrameModules), with one descriptor
// for the time of the reading.
void FindModules(const uintptr_t* aAddresses, int aCount, std::atomic<int>& aSpare) {
  for (int i = 0; i < aCount; ++i) gFrameModules[i].Found = false;
  const int fd = OpenWithSpare(aSpare, [] { return ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return;
  size_t have = 0;
  bool skipping = false;  // the rest of a line longer than a piece
  for (;;) {
    const ssize_t n = ::read(fd, gMapsPiece + have, sizeof gMapsPiece - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < have; ++i) {
      if (gMapsPiece[i] != '\n') continue;
      if (!skipping) MatchMapsLine(gMapsPiece + start, gMapsPiece + i, aAddresses, aCount);
      skipping = false;
      start = i + 1;
    }
    if (start == 0 && have == sizeof gMapsPiece) {
      skipping = true;
      have = 0;
      continue;
    }
    std::memmove(gMapsPiece, gMapsPiece + start, have - start);
    have -= start;
  }
  ::close(fd);
}

// Whether the handler before the hook, which just returned, dealt with a fault that comes again at
// the same place: it moved the interrupted code on (the context's instruction pointer is no longer
// aPc), or it made the faulting address accessible for the access that faulted (a guard page it
// made writable; it may arm it again later, and the same instruction then faults afresh).
bool FaultDealtWith(int aSignal, const siginfo_t* aInfo, const void* aContext, uintptr_t aPc,
                    std::atomic<int>& aSpare) {
  uintptr_t pc = 0, fp = 0;
  if (ContextRegisters(aContext, pc, fp) && pc != aPc) return true;
  if ((aSignal != SIGSEGV && aSignal != SIGBUS) || !aInfo || SentSignal(aSignal, aInfo)) return false;
  const auto address = reinterpret_cast<uintptr_t>(aInfo->si_addr);
  bool write = false;
#if defined(__x86_64__)
  if (aContext) write = (static_cast<const ucontext_t*>(aContext)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#endif
  FindModules(&address, 1, aSpare);
  const TFrameModule& m = gFrameModules[0];
  if (!m.Found) return false;
  if (address == aPc) return m.Executable;
  return write ? m.Writable : m.Readable;
}

void InstallSignals() {
  if (gSignalsInstalled) return;
  // The handlers run on an alternate stack (SA_ONSTACK), so that a thread whose stack is used up
  // is still reported: this thread's (the main thread's) is made here, every other thread makes
  // its own when it starts.
  os::KeepSignalStack();
  // A fault while its signal is blocked ends the process without its handler: this thread takes
  // them unblocked, whatever mask it was started with (the engine's threads do the same; a thread
  // that blocks them later gets the system's default end).
  os::UnblockFaultSignals();
  // The end of the process waits for a report that runs, so that the process ends by its signal.
  static bool exitHooked = false;
  if (!exitHooked) {
    std::atexit(&CloseSignalReports);
    std::at_quick_exit(&CloseSignalReports);
    exitHooked = true;
  }
  uint32_t closed = gSignalReporter.load();
  if (closed & kExiting) gSignalReporter.compare_exchange_strong(closed, 0);
  struct sigaction sa {};
  sa.sa_sigaction = &OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Every signal is held while the handler runs on its thread: another signal's handler (one that
  // calls exit, say) cannot cut the report or end the process another way, nor can a write past
  // the file-size limit (its SIGXFSZ stays pending, the write fails and is cut back). The handler
  // before the hook runs with the mask it asked for (HandOn).
  sigfillset(&sa.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &gPrevious[i]);
  gSignalsInstalled = true;
}

void RemoveSignals() {
  if (!gSignalsInstalled) return;
  CloseSignalReports();  // a report that runs still uses the hook
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
  gSignalsInstalled = false;
}

// ---- the unit ----

TzfExceptionHook* gUnitHook = nullptr;

UnicodeString HomeFileName();

void Start() {
  zfRaiseEntryLinked = true;
  // A folder that cannot be made (no home, a read-only one) leaves the program without a crash
  // log, not without a start.
  UnicodeString name;
  try {
    name = HomeFileName();
  } catch (const std::exception& e) {
    const std::string reason = e.what();  // an engine exception's message in UTF-8
    std::string program = os::ProcessPath();
    program.erase(0, program.rfind('/') + 1);
    std::fprintf(stderr, "%s: no crash log is written: %s\n", program.c_str(), reason.c_str());
  }
  gUnitHook = new TzfExceptionHook(name);
  InstallSignals();
}

void Stop() {
  RemoveSignals();
  delete gUnitHook;
  gUnitHook = nullptr;
}

UnicodeString HomeFileName() {
  UnicodeString dir;
  zfGetAppHomeDirectory(u"ZofrinDB3\\zfRecover", dir);
  UnicodeString name = rtl::u16(os::ProcessPath());
  const size_t slash = name.rfind(u'/');
  if (slash != UnicodeString::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot != UnicodeString::npos && dot > 0) name.erase(dot);
  return dir + name + u"Exception.log";
}

}  // namespace

// ---- TzfExceptionHook ----

TzfExceptionHook::TzfExceptionHook() : TzfExceptionHook(HomeFileName()) {}

TzfExceptionHook::TzfExceptionHook(UnicodeString aFileName) : ehFileName(std::move(aFileName)) {
  static const bool forkHooked = ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;
  (void)forkHooked;
  // Registered with the first hook (and again at the first report): the end of the process writes
  // what is queued before the objects made before them (and the exit handlers registered before
  // them) go, and reports no raise after that.
  static const bool endHooked = RegisterEndReportThread();
  (void)endHooked;
  if (!ehFileName.empty()) PrepareForSignals();
  // The raises before it are reported to the hook they were raised under.
  zfAwaitRaiseReports(kExitWaitMs);
  std::unique_lock lock(gGate);
  ehPrevious = gHook.load(std::memory_order_relaxed);
  SetHook(this);
}

TzfExceptionHook::~TzfExceptionHook() {
  // The raises made while it was in force are written first (a while at most).
  zfAwaitRaiseReports(kExitWaitMs);
  {
    std::unique_lock lock(gGate);
    if (gHook.load(std::memory_order_relaxed) == this) SetHook(ehPrevious);
  }
  // A signal report that took this hook before it went is let finish: it reads its names.
  AwaitSignalReports();
  const int spare = ehSignalSpare.exchange(-1);
  if (spare >= 0) ::close(spare);
}

TzfExceptionHook* zfExceptionHook() { return gHook.load(std::memory_order_acquire); }

bool TzfExceptionHook::Report(const TzfRaiseInfo& aInfo) {
  if (ehFileName.empty()) return false;  // a quiet hook
  try {
    const bool fatal = aInfo.IsSignal || IsFatalClass(aInfo.ClassName);
    if (!TakesReport(fatal)) return false;
    uint64_t seen = 0;
    if (!fatal) {
      // The same raise again: its class, its message without the numbers in it, its stack.
      const uint64_t h = RaiseShape(aInfo);
      if (ehSeen.count(h)) return false;
      // Seen only once written: a report the log could not take is made again after the pause.
      seen = h;
    }
    const UnicodeString text = BuildReport(aInfo);
    if (text.empty() || !Append(text)) return false;
    if (!fatal) {
      ehSeen.insert(seen);
      const auto bytes = static_cast<int64_t>(text.size() * 2);
      if (ehReportedBytes.fetch_add(bytes) + bytes >= zfCrashLogRunBudget) NoteBudgetSpent();
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TzfExceptionHook::Paused() const {
  const uint64_t since = ehFailedSince.load();
  return since != 0 && os::GetTickCount64() - since < zfCrashLogPauseMs;
}

bool TzfExceptionHook::Takes(const std::string& aClassName) const { return TakesReport(IsFatalClass(aClassName)); }

bool TzfExceptionHook::TakesReport(bool aFatal) const {
  if (ehFileName.empty() || Paused()) return false;
  return aFatal || ehReportedBytes.load() < zfCrashLogRunBudget;
}

void TzfExceptionHook::NoteBudgetSpent() {
  if (ehBudgetNoted) return;
  ehBudgetNoted = true;
  Append(u"Time: [" + rtl::IntToStr(static_cast<int64_t>(os::GetTickCount())) + u"] " + rtl::DateTimeToStr(rtl::Now()) +
         u"\r\nThe reports of this process have reached " + rtl::IntToStr(ehReportedBytes.load()) +
         u" bytes: from here on only fatal ones are written.\r\n" + UnicodeString(62, u'=') + u"\r\n\r\n");
}

UnicodeString TzfExceptionHook::BuildReport(const TzfRaiseInfo& aInfo) {
  if (LeftOut(aInfo)) return {};
  std::vector<UnicodeString> lines;
  if (!ehExceptionLogged) lines.push_back(u" *** Server started *** ");
  lines.push_back(u"Time: [" + rtl::IntToStr(aInfo.Tick != 0 ? aInfo.Tick : static_cast<int64_t>(os::GetTickCount())) +
                  u"] " + rtl::DateTimeToStr(aInfo.When != 0 ? LocalDateTime(static_cast<time_t>(aInfo.When)) : rtl::Now()));
  bool fatal = false;
  if (aInfo.IsSignal) {
    const TCodeText* code = FindCode(aInfo.Code);
    lines.push_back(u"ExceptionInfo: $" + Hex16(aInfo.RecordAddress));
    lines.push_back(u"  ExceptionRecord: $" + Hex16(aInfo.RecordAddress));
    lines.push_back(u"    ExceptionCode: $" + Hex8(aInfo.Code) + (code ? u" = " + UnicodeString(code->Text) : u""));
    lines.push_back(u"    ExceptionFlags: $" + Hex8(0));
    lines.push_back(u"    ExceptionRecord: $" + Hex16(0));
    lines.push_back(u"    ExceptionAddress: $" + Hex16(aInfo.FaultAddress));
    lines.push_back(u"  ContextRecord: nil");
    fatal = true;
  } else {
    lines.push_back(u"ExceptionInfo: nil");
  }
  if (aInfo.HasObject) {
    if (!ehFatal && IsFatalClass(aInfo.ClassName)) fatal = true;
    lines.push_back(u"Exception: " + rtl::u16(aInfo.ClassName));
  } else {
    lines.push_back(u"Exception: nil!");
  }
  const bool setsFlag = fatal && !ehFatal.exchange(true);
  if (!setsFlag && ehFatal)
    lines.push_back(u"Server suspended: true");
  if (aInfo.HasMessage) lines.push_back(u"Message: " + aInfo.Message);
  AddProcessFacts(lines);
  const uint32_t thread = aInfo.ThreadId ? aInfo.ThreadId : os::GetCurrentThreadId();
  lines.push_back(u"ThreadID: " + rtl::IntToStr(static_cast<int64_t>(thread)));
  lines.push_back(u"ProcessID: " + rtl::IntToStr(static_cast<int64_t>(::getpid())));
  lines.push_back(u"Version: " + rtl::FloatToStr(zfEngineVersion / 10000.0L));
  lines.push_back(UnicodeString(62, u'-'));
  lines.push_back(u"Callstack (Frames):");
  for (int i = 0; i < aInfo.FrameCount; ++i) lines.push_back(DescribeFrame(aInfo.Frames[i]));
  lines.push_back(UnicodeString(62, u'='));
  lines.push_back(u"");
  if (setsFlag) {
    const UnicodeString stars = u" " + UnicodeString(41, u'*');
    lines.push_back(stars);
    lines.push_back(u" *** Fatal Exception Flag has been set ***");
    lines.push_back(stars);
    lines.push_back(u"");
  }
  ehExceptionLogged = true;
  UnicodeString text;
  for (const UnicodeString& l : lines) text += l + u"\r\n";
  return text;
}

bool TzfExceptionHook::Append(const UnicodeString& aText) {
  const std::string path = rtl::u8(ehFileName);
  const std::string bytes = ToUtf16LE(aText);
  if (static_cast<int64_t>(bytes.size()) + 2 > zfCrashLogMaxSize) return false;  // no log holds it
  // Nothing is allocated while the log's lock is held: an allocator that finds its heap damaged
  // there aborts, and the report of that signal needs the lock.
  const std::string previous = rtl::u8(PreviousFileName());
  static const char kByteOrderMark[2] = {'\xFF', '\xFE'};
  thread_local std::minstd_rand random(static_cast<uint32_t>(os::GetCurrentThreadId()));
  const THoldFileSizeSignal fileSizeHeld;  // a write past the file-size limit fails, as on a full disk
  bool waited = false;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const int fd = OpenLogFile(path.c_str(), O_RDWR);
    if (fd < 0) break;  // no folder, a folder or FIFO in its place, another owner: no wait mends that
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK;
      ::close(fd);
      // Another writer holds the log: wait for it, unless such a wait was in vain before.
      if (!busy || ehWaitedInVain) break;
      waited = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
      continue;
    }
    struct stat st {}, named {};
    bool written = false, rotated = false;
    if (::fstat(fd, &st) == 0) {
      if (::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
        rotated = true;  // another process made it the previous log while this one waited: open anew
      } else if (st.st_size > 0 && st.st_size + static_cast<int64_t>(bytes.size()) > zfCrashLogMaxSize) {
        // The log is kept as the previous one (under the lock, so no writer appends meanwhile).
        rotated = ::rename(path.c_str(), previous.c_str()) == 0;
      } else {
        const iovec parts[2] = {{const_cast<char*>(kByteOrderMark), st.st_size == 0 ? sizeof kByteOrderMark : 0},
                                {const_cast<char*>(bytes.data()), bytes.size()}};
        written = AppendWhole(fd, st.st_size, parts, 2);
      }
    }
    ::close(fd);  // also releases the lock
    if (written) return true;
    if (!rotated) break;  // a full disk, say
  }
  ehFailedSince.store(std::max<uint64_t>(os::GetTickCount64(), 1));
  if (waited) ehWaitedInVain = true;
  return false;
}

void TzfExceptionHook::PrepareForSignals() {
  ehSignalPath = rtl::u8(ehFileName);
  ehSignalPreviousPath = rtl::u8(PreviousFileName());
  std::vector<UnicodeString> lines;
  AddProcessFacts(lines);
  UnicodeString facts;
  for (const UnicodeString& l : lines) facts += l + u"\r\n";
  ehSignalFacts = ToUtf16LE(facts);
  ehSignalVersion = ToUtf16LE(u"Version: " + rtl::FloatToStr(zfEngineVersion / 10000.0L) + u"\r\n");
  HoldSignalSpare();
  const time_t now = ::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  ehUtcOffset = t.tm_gmtoff;
}

namespace {

// "yyyy-mm-dd hh:nn:ss" of a count of seconds since 1970 (days to civil date, proleptic Gregorian).
void AddDateTime(TSignalText& aText, int64_t aSeconds) {
  int64_t days = aSeconds / 86400, rest = aSeconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  aText.Dec(static_cast<uint64_t>(year), 4);
  aText.Add("-");
  aText.Dec(static_cast<uint64_t>(month), 2);
  aText.Add("-");
  aText.Dec(static_cast<uint64_t>(day), 2);
  aText.Add(" ");
  aText.Dec(static_cast<uint64_t>(rest / 3600), 2);
  aText.Add(":");
  aText.Dec(static_cast<uint64_t>(rest / 60 % 60), 2);
  aText.Add(":");
  aText.Dec(static_cast<uint64_t>(rest % 60), 2);
}

// Locks the log for a signal report, waiting up to a second for another writer.
bool LockForReport(int aFd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(aFd, LOCK_EX | LOCK_NB) == 0) return true;
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// The log opened and locked for a signal report of aSize bytes, its size then in aStart; -1 when
// it cannot be had. As for any report, the file locked must still be the one of that name
// (another process may have made it the previous log meanwhile), and a full one first becomes
// the previous log.
int OpenSignalLog(const char* aPath, const char* aPreviousPath, int64_t aSize, std::atomic<int>& aSpare,
                  off_t& aStart) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = OpenWithSpare(aSpare, [aPath] { return OpenLogFile(aPath, O_WRONLY); });
    if (fd < 0) return -1;
    struct stat st {}, named {};
    if (!LockForReport(fd) || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return -1;
    }
    if (::stat(aPath, &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
      ::close(fd);  // renamed while this waited for the lock: open the new one
      continue;
    }
    if (st.st_size > 0 && st.st_size + aSize > zfCrashLogMaxSize) {
      const bool rotated = ::rename(aPath, aPreviousPath) == 0;
      ::close(fd);
      if (!rotated) return -1;
      continue;
    }
    aStart = st.st_size;
    return fd;
  }
  return -1;
}

}  // namespace

void TzfExceptionHook::HoldSignalSpare() noexcept {
  if (ehFileName.empty() || ehSignalSpare.load() >= 0) return;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int none = -1;
  if (fd >= 0 && !ehSignalSpare.compare_exchange_strong(none, fd)) ::close(fd);
}

void TzfExceptionHook::ReportSignal(int aSignal, const void* aInfo, const void* aContext) noexcept {
  TSignalMark mark = WriteSignalReport(aSignal, aInfo, aContext, false);
  KeepSignalReport(mark);
}

TzfExceptionHook::TSignalMark TzfExceptionHook::WriteSignalReport(int aSignal, const void* aInfo, const void* aContext,
                                                                  bool aOwnDescriptors) noexcept {
  TSignalMark mark;
  mark.WasFatal = ehFatal.load();
  mark.WasLogged = ehExceptionLogged.load();
  if (ehSignalPath.empty()) return mark;
  // A report that ends the process reads and writes on a descriptor table of its own (a copy):
  // the descriptor held for the report is then closed and opened again in its place where no
  // other thread can take it, so a process out of descriptors is reported whatever its other
  // threads open meanwhile. A report the process may outlive (a handler before the hook may deal
  // with its signal) keeps the process's table.
  if (aOwnDescriptors) (void)::unshare(CLONE_FILES);
  const auto* info = static_cast<const siginfo_t*>(aInfo);
  const bool sent = SentSignal(aSignal, info);
  const uint32_t code = sent ? 0 : SignalCode(aSignal, info ? info->si_code : 0);
  const TCodeText* description = sent ? nullptr : FindCode(code);
  TSignalText& t = gSignalText;
  t.Clear();
  if (!mark.WasLogged) {
    t.Add(" *** Server started *** ");
    t.EndLine();
  }
  t.Add("Time: [");
  t.Dec(static_cast<uint32_t>(MonotonicMs()));
  t.Add("] ");
  AddDateTime(t, static_cast<int64_t>(::time(nullptr)) + ehUtcOffset);
  t.EndLine();
  const auto hexLine = [](const char* aName, uint64_t aValue, int aDigits) {
    gSignalText.Add(aName);
    gSignalText.Hex(aValue, aDigits);
    gSignalText.EndLine();
  };
  hexLine("ExceptionInfo: $", reinterpret_cast<uintptr_t>(aInfo), 16);
  hexLine("  ExceptionRecord: $", reinterpret_cast<uintptr_t>(aInfo), 16);
  t.Add("    ExceptionCode: $");
  t.Hex(code, 8);
  if (description) {
    t.Add(" = ");
    t.Add(description->Text);
  } else if (sent) {
    // Its sender, where the kind of sending names one: a fault's address would be read from the
    // same bytes.
    t.Add(" = ");
    t.Add(SignalName(aSignal));
    if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)) {
      if (info->si_pid == ::getpid()) {
        t.Add(" sent by this process to itself (abort or raise)");
      } else {
        t.Add(" sent by process ");
        t.Dec(static_cast<uint32_t>(info->si_pid));
        t.Add(" (user ");
        t.Dec(static_cast<uint32_t>(info->si_uid));
        t.Add(")");
      }
    } else if (info) {
      t.Add(" sent by the system (code ");
      t.Dec(static_cast<uint32_t>(-info->si_code));
      t.Add(")");
    }
    t.Add(", not raised by a fault of this process");
  }
  t.EndLine();
  hexLine("    ExceptionFlags: $", 0, 8);
  hexLine("    ExceptionRecord: $", 0, 16);
  if (FaultAddressUnknown(aSignal, info)) {
    t.Add("    ExceptionAddress: unknown (a general protection fault: the system gives no address)\r\n");
  } else {
    hexLine("    ExceptionAddress: $", info && !sent ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
  }
  t.Add("  ContextRecord: nil\r\nException: nil!\r\n");
  // Every signal reported here ends the process (a fault, or a signal sent to end it), unless a
  // handler before the hook deals with it, and then its report is taken back.
  const bool setsFlag = !ehFatal.exchange(true);
  if (!setsFlag) t.Add("Server suspended: true\r\n");
  t.AddBytes(ehSignalFacts);
  t.Add("ThreadID: ");
  t.Dec(static_cast<uint32_t>(::syscall(SYS_gettid)));
  t.Add("\r\nProcessID: ");
  t.Dec(static_cast<uint32_t>(::getpid()));
  t.EndLine();
  t.AddBytes(ehSignalVersion);
  t.Repeat('-', 62);
  t.Add("\r\nCallstack (Frames):\r\n");
  // The frames, and where each lies (a return address lies after its call: its call is looked up
  // one byte back). A frame outside code ends the list: the chain went astray there. The first,
  // where the signal came, is listed wherever it lies.
  uintptr_t frames[zfCrashLogMaxFrames], lookups[zfCrashLogMaxFrames];
  const int count = SignalFrames(aContext, frames, zfCrashLogMaxFrames);
  for (int i = 0; i < count; ++i) lookups[i] = i == 0 ? frames[i] : frames[i] - 1;
  FindModules(lookups, count, ehSignalSpare);
  for (int i = 0; i < count; ++i) {
    const TFrameModule& m = gFrameModules[i];
    if (i > 0 && !(m.Found && m.Executable)) break;
    t.Add("[");
    t.Hex(frames[i], 16);
    t.Add("]");
    if (m.Found && m.NameLength > 0) {
      t.Add(" ");
      t.Add(m.Name, m.NameLength);
      t.Add("+$");
      t.Hex(m.Offset, 8);
    }
    t.EndLine();
  }
  t.Repeat('=', 62);
  t.Add("\r\n\r\n");
  if (setsFlag) {
    t.Add(" ");
    t.Repeat('*', 41);
    t.Add("\r\n *** Fatal Exception Flag has been set ***\r\n ");
    t.Repeat('*', 41);
    t.Add("\r\n\r\n");
  }
  ehExceptionLogged.store(true);

  off_t start = 0;
  // Every signal is held here (the handler's mask): a write past the file-size limit fails.
  const THoldFileSizeSignal fileSizeHeld;
  const int fd = OpenSignalLog(ehSignalPath.c_str(), ehSignalPreviousPath.c_str(), static_cast<int64_t>(t.Size()),
                               ehSignalSpare, start);
  static const char kByteOrderMark[] = "\xFF\xFE";
  const iovec report[] = {{const_cast<char*>(kByteOrderMark), start == 0 ? size_t{2} : size_t{0}},
                          {const_cast<char*>(t.Data()), t.Size()}};
  if (fd < 0 || !AppendWhole(fd, start, report, 2)) {
    // Dropped (a cut one is cut back): as if it had not been made.
    if (fd >= 0) ::close(fd);
    ehFatal.store(mark.WasFatal);
    ehExceptionLogged.store(mark.WasLogged);
    return mark;
  }
  off_t end = start + static_cast<off_t>(report[0].iov_len + report[1].iov_len);
  // Other threads whose signals came meanwhile wait for this report; each is named in one line
  // after it.
  t.Clear();
  const uint32_t self = ThisThread();
  const int others = std::min(gOtherFaultCount.load(), kOtherFaults);
  for (int i = 0; i < others; ++i) {
    const TOtherFault& f = gOtherFaults[i];
    if (!f.Ready.load(std::memory_order_acquire) || f.Thread == self) continue;
    t.Add("ThreadID ");
    t.Dec(f.Thread);
    t.Add(" faulted meanwhile: ExceptionCode: $");
    t.Hex(f.Code, 8);
    if (f.AddressUnknown) {
      t.Add(", ExceptionAddress: unknown");
    } else {
      t.Add(", ExceptionAddress: $");
      t.Hex(f.Address, 16);
    }
    t.EndLine();
  }
  if (t.Size() > 0) {
    t.EndLine();
    const iovec lines{const_cast<char*>(t.Data()), t.Size()};
    if (AppendWhole(fd, end, &lines, 1)) end += static_cast<off_t>(t.Size());
  }
  ::flock(fd, LOCK_UN);
  mark.Fd = fd;
  mark.From = start;
  mark.To = end;
  return mark;
}

void TzfExceptionHook::TakeBackSignalReport(TSignalMark& aMark) noexcept {
  if (aMark.Fd >= 0) {
    // Only while the report still ends the log: one appended after it is left whole, and so is it.
    struct stat st {};
    if (LockForReport(aMark.Fd) && ::fstat(aMark.Fd, &st) == 0 && st.st_size == aMark.To &&
        ::ftruncate(aMark.Fd, aMark.From) == 0) {
      ehFatal.store(aMark.WasFatal);
      ehExceptionLogged.store(aMark.WasLogged);
    }
    ::close(aMark.Fd);
    aMark.Fd = -1;
  }
  HoldSignalSpare();
}

void TzfExceptionHook::KeepSignalReport(TSignalMark& aMark) noexcept {
  if (aMark.Fd >= 0) ::close(aMark.Fd);
  aMark.Fd = -1;
  HoldSignalSpare();
}

namespace {

// Read and written only by the thread that handles a signal (gSignalReporter hands them on).
struct TFault {
  uint32_t Thread = 0;
  int Signal = 0;
  uintptr_t Pc = 0;
  uintptr_t Address = 0;
  bool operator==(const TFault&) const = default;
};
// The fault whose report was taken back last: when it comes straight again and the handler before
// the hook left it as it was, that handler did not deal with it.
TFault gTakenBack;
// A fault reported while the process goes on (that handler keeps it coming): not reported again.
TFault gKept;

}  // namespace

// The handling of a signal by the thread that reports it.
struct TzfSignalReport {
  // aSelf handles aSignal (gSignalReporter holds it, taken over from aPrior): the report, then
  // what the signal does without the hook. Without a handler before the hook the process ends
  // here by the signal. Returns when the process goes on: the handler before the hook dealt with
  // the signal (its report is taken back), or it keeps the fault coming (the report stands, once).
  static void Handle(TzfExceptionHook& aHook, size_t aSlot, int aSignal, siginfo_t* aInfo, void* aContext,
                     uint32_t aPrior, uint32_t aSelf) {
    uintptr_t pc = 0, fp = 0;
    ContextRegisters(aContext, pc, fp);
    const TFault fault{aSelf, aSignal, pc,
                       aInfo && !SentSignal(aSignal, aInfo) ? reinterpret_cast<uintptr_t>(aInfo->si_addr) : 0};
    gReporterPrior.store(aPrior);
    const auto letGo = [aPrior] { gSignalReporter.store(aPrior, std::memory_order_release); };
    if (fault == gKept) {
      letGo();
      HandOn(aSlot, aSignal, aInfo, aContext);
      return;
    }
    const struct sigaction& prev = gPrevious[aSlot];
    const bool earlier = IsHandler(prev);
    const bool ends = !earlier && (prev.sa_handler == SIG_DFL || !SentSignal(aSignal, aInfo));
    gReportedSignal.store(aSignal);
    AwaitQueuedRaises(aSelf);
    TzfExceptionHook::TSignalMark mark = aHook.WriteSignalReport(aSignal, aInfo, aContext, ends);
    if (ends) EndBySignal(aSignal);
    if (!earlier) {  // a sent signal the process ignores
      aHook.KeepSignalReport(mark);
      gKept = fault;
      ForgetOtherFaults();
      letGo();
      return;
    }
    gSignalReporter.store(aSelf | kInEarlierHandler, std::memory_order_release);
    HandOn(aSlot, aSignal, aInfo, aContext, true);
    // The hook went while the handler before it ran (past the wait of its going): nothing of it
    // is touched.
    if (gHook.load(std::memory_order_seq_cst) != &aHook) {
      letGo();
      return;
    }
    // The handler before the hook returned: it dealt with the signal (say, made a guard page
    // accessible), or the fault comes again at once.
    const bool dealtWith = !(fault == gTakenBack) || FaultDealtWith(aSignal, aInfo, aContext, pc, aHook.ehSignalSpare);
    struct sigaction now {};
    ::sigaction(aSignal, nullptr, &now);
    const bool hooked = (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &OnSignal;
    // abort() ends the process once the handlers return, whatever they did: so does this.
    const bool aborting = aSignal == SIGABRT && aInfo && aInfo->si_pid == ::getpid();
    ForgetOtherFaults();
    if (hooked && !aborting && dealtWith) {
      aHook.TakeBackSignalReport(mark);
      gTakenBack = fault;
      letGo();
      return;
    }
    aHook.KeepSignalReport(mark);
    gTakenBack = TFault{};
    gKept = fault;
    // It gave the signal its default action back: the process ends by it, as it would have.
    if (aborting || (!hooked && now.sa_handler == SIG_DFL)) EndBySignal(aSignal);
    letGo();
  }
};

namespace {

void OnSignal(int aSignal, siginfo_t* aInfo, void* aContext) {
  gSignalsComing.fetch_add(1, std::memory_order_acq_rel);
  const int savedErrno = errno;
  const size_t slot = SignalSlot(aSignal);
  // Nothing here allocates, locks or starts a thread: the signal may have come from inside the
  // allocator or the loader, holding their locks, or from inside a report of a raise.
  TzfExceptionHook* hook = gHook.load(std::memory_order_acquire);
  const uint32_t self = ThisThread();
  const uint64_t start = MonotonicMs();
  bool noted = false;
  while (hook) {
    uint32_t seen = gSignalReporter.load(std::memory_order_acquire);
    if (seen == 0 || seen == (kExiting | self)) {
      if (!gSignalReporter.compare_exchange_strong(seen, self, std::memory_order_seq_cst)) continue;
      // The hook is read again once this thread holds the report: a hook that goes away waits for
      // a report that holds it (its destructor), and one gone before is not used.
      hook = gHook.load(std::memory_order_seq_cst);
      if (!hook) {
        gSignalReporter.store(seen, std::memory_order_release);
        break;
      }
      gSignalsComing.fetch_sub(1, std::memory_order_acq_rel);  // the report's own state covers it now
      TzfSignalReport::Handle(*hook, slot, aSignal, aInfo, aContext, seen, self);
      errno = savedErrno;
      return;
    }
    // The process ends normally (no report begins now), or the signal came inside this thread's
    // own report or the handler before the hook: it goes on as without the hook.
    if ((seen & kExiting) || (seen & kThreadBits) == self) break;
    // Another thread reports its signal (heap damage often faults on several at once) and ends
    // the process by it: ending the process now would cut that report.
    if (!noted) NoteOtherFault(self, aSignal, aInfo);
    noted = true;
    if (!WaitWhileReporter(seen, start, kSignalReportWaitMs)) break;
    // It let go (its signal was dealt with): this one is handled afresh. The same reporter going
    // into the handler before the hook has not let go.
    if ((gSignalReporter.load(std::memory_order_acquire) & kThreadBits) != (seen & kThreadBits)) noted = false;
  }
  errno = savedErrno;
  // A signal that ends the process by its default action stays counted: nothing else ends the
  // process before it.
  const struct sigaction& prev = gPrevious[slot];
  if (IsHandler(prev) || (prev.sa_handler == SIG_IGN && SentSignal(aSignal, aInfo)))
    gSignalsComing.fetch_sub(1, std::memory_order_acq_rel);
  HandOn(slot, aSignal, aInfo, aContext);
}

}  // namespace

rtl::TUnitInit& zfExceptionHookUnit() {
  static rtl::TUnitInit unit("zfExceptionHook", &Start, &Stop);
  return unit;
}

}  // namespace zf
