// What the units of the crash log share: the gate that serialises reports, the process's hook, a
// thread's "inside a report" flag, the kinds of raises and signals, and the log file's
// async-signal-safe open and append.
//
// Contract: nothing here allocates but Demangled, LeftOut and TakeFrameModules (used off the signal
// path);
// OpenLogFile, AppendWhole, THoldFileSizeSignal, TReportText, the signal facts, ContextRegisters,
// MonotonicMs and ThisThread are async-signal-safe.
#pragma once
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/zfExceptionHook.h"

#if defined(__SANITIZE_THREAD__)
#include <pthread.h>
#endif

namespace zf::eh {

// Serialises reports and the change of the process's hook. The fatal-signal handler never takes it:
// it writes its report with signal-safe calls alone, so a crash while another thread holds it never
// hangs the process.
//
// A fork takes it, so that the child's copy of what it guards is whole; its holder may wait long
// for what lies outside the process (another process's lock on the log), and says so meanwhile
// (TWaitOutside): a fork then goes on at once without it, what it guards being whole all the same,
// and the holder goes on only once the fork is done.
// A lock that knows whether the calling thread holds it (the end of the process, made by a signal's
// handler on a thread that holds it, must not wait for it). One per Tag.
template <class Tag>
class THeldMutex {
 public:
  void lock() {
    tTaking = true;
    FMutex.lock();
    tHeld = true;
    tTaking = false;
  }
  bool try_lock() {
    tTaking = true;
    const bool taken = FMutex.try_lock();
    tHeld = taken;
    tTaking = false;
    return taken;
  }
  void unlock() {
    tTaking = true;
    tHeld = false;
    FMutex.unlock();
    tTaking = false;
  }
  static bool HeldHere() { return tHeld; }
  // The calling thread holds it, or is taking or letting go of it (a signal's handler may have
  // come in between): a fork made there must not wait for it.
  static bool MayBeHeldHere() { return tHeld || tTaking; }
  // A forked child whose copy was held by a thread of the parent (the forking thread itself, in a
  // signal's handler): it is made anew, free, the holder gone.
  void MakeAnewInChild() {
    new (&FMutex) std::mutex();
    tHeld = false;
  }
  // For a condition's waits (this thread is not taken for a holder meanwhile).
  std::mutex& Native() { return FMutex; }

 protected:
  std::mutex FMutex;

 private:
  static inline thread_local bool tHeld = false;
  static inline thread_local bool tTaking = false;
};

class TGate : public THeldMutex<TGate> {
 public:

  // How a fork stands to the gate: it holds it, its holder waits outside (and stays so until the
  // fork is done), or neither within the wait (the holder is in the middle of a report).
  enum class TFork { Held, HolderOutside, MidReport };
  // Async-signal-safe waits only (a handler may fork): no timed lock.
  TFork TakeForFork(uint64_t aWaitMs);
  void AfterForkInParent(TFork aHow);
  // The child has no holder: where it did not take the gate, the gate is made anew.
  void AfterForkInChild(TFork aHow);

  // Held by the gate's holder while it waits for something outside the process and touches nothing
  // the gate guards; nothing where the calling thread does not hold the gate.
  class TWaitOutside {
   public:
    explicit TWaitOutside(TGate& aGate);
    ~TWaitOutside();
    TWaitOutside(const TWaitOutside&) = delete;
    TWaitOutside& operator=(const TWaitOutside&) = delete;

   private:
    TGate* FGate;
  };

 private:
  // 0: the holder works (or none holds it); 1: the holder waits outside; 2: a fork goes on.
  std::atomic<int> FOutside{0};
};
extern TGate gGate;
// The process's hook; nullptr when none.
extern std::atomic<TzfExceptionHook*> gHook;
// Set while this thread builds or writes a report: whatever it raises meanwhile is not reported.
extern thread_local bool tInReport;
// The last append on this thread gave up a bounded wait for another process's lock on the log.
extern thread_local bool tLogBusy;
// The reports the process's hooks defer (TzfExceptionHook::WriteDeferred), read without a hook.
extern std::atomic<uint64_t> gDeferredReports;
// The appends to the log under way (from before the log is opened until it is closed), and the
// log's file (device and inode) as the last one found it. A lock on the log is the open file's: a
// child forked meanwhile would keep the parent's lock for as long as it kept its copy of the
// descriptor, holding every other writer of the log out (the child itself too).
extern std::atomic<int> gLogAppends;
extern std::atomic<uint64_t> gLogDevice, gLogInode;
// This thread's append is under way (counted in gLogAppends).
extern thread_local bool tAppendingHere;
// The log's name as the appends use it (the hook's; set before an append counts itself).
extern std::atomic<const char*> gLogPath;
// In a child just forked while an append was under way: its copies of the log's descriptors made
// descriptors of the null device (the numbers stay taken: an append of its own thread goes on).
void ForgetLogCopiesInChild();
// Called by the fork's prepare handler on the forking thread: what ForgetLogCopiesInChild compares
// with (the system copies the descriptors before the memory, so the child's count alone can miss
// an append that ended in between).
void NoteLogAppendsBeforeFork();
// An append to the log (a raise's report or a signal's), counted in gLogAppends from before the
// log is opened until it is closed. One made on a descriptor table of the thread's own (a report
// that ends the process) is not counted: no fork copies that table. Async-signal-safe.
class TLogAppend {
 public:
  // aPath: the log's name as the appends use it (the hook's; it outlives the append).
  explicit TLogAppend(const char* aPath);
  ~TLogAppend();
  TLogAppend(const TLogAppend&) = delete;
  TLogAppend& operator=(const TLogAppend&) = delete;
  // The log as this append opened it (aFd), for a child forked meanwhile to know its copies by.
  void Opened(int aFd);

 private:
  bool FCounted = false;
  bool FWasAppendingHere = false;  // a signal's report made inside this thread's append of a raise
};
// The last report TzfExceptionHook::Report made on this thread was to be written and was not: the
// log failed (its open or its write; not another process's lock, see tLogBusy), the hook had paused
// after such a failure, or the report could not be made. Not set for one left out on purpose.
extern thread_local bool tReportLost;
// The raises left unreported that zfAwaitRaiseReports answers false for: made in a child forked in
// the middle of a report, given up on the raising thread while another process held the log,
// deferred behind that lock and then lost with a log that failed, or lost with a log that failed
// for any other cause (no descriptor left, no permission, a full disk, the file-size limit).
// Counted anew by a hook that is made, and in a forked child.
extern std::atomic<uint64_t> gUnreportedRaises;

class TInReport {
 public:
  TInReport() { tInReport = true; }
  ~TInReport() { tInReport = false; }
  TInReport(const TInReport&) = delete;
  TInReport& operator=(const TInReport&) = delete;
};

// A type's name as the source spells it.
UnicodeString Demangled(const char* aName);
// Whether a raise of class aName is fatal.
bool IsFatalClass(const std::string& aName);
// The shape of a raise: its class, its message without the numbers in it, its stack; never 0.
uint64_t RaiseShape(const TzfRaiseInfo& aInfo);
// Raises never reported: EAbort "Operation aborted", the classes EzfSharedMemoryDisconnected and
// EDelayedCall, and "External exception 406D1388".
bool LeftOut(const TzfRaiseInfo& aInfo);

// The loader orders a walk of its module list (dl_iterate_phdr's callback runs under its lock)
// against its loads and unloads (the names and records it copies in and frees) by a lock of its
// own, which a thread sanitizer does not see (the loader is not built with it); and a walk may meet
// a module whose dlopen has not returned yet. Where the sanitizer runs, this is a lock the sanitizer
// sees that keeps them apart: the hook holds it around each of its walks (not inside the callback,
// which runs under the loader's lock that a load takes after this one), and code that loads or
// unloads modules beside such walks holds it around its dlopen/dlclose, so every read of what the
// loader handed a walk is ordered after the load that wrote it and before the unload that frees it.
// It is recursive: a module's constructor run by such a dlopen may raise, and that raise walks the
// list on the same thread. Code holding it does not fork. Elsewhere it does nothing.
#if defined(__SANITIZE_THREAD__)
inline pthread_mutex_t gLoaderOrder = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
class TLoaderHeld {
 public:
  TLoaderHeld() { ::pthread_mutex_lock(&gLoaderOrder); }
  ~TLoaderHeld() { ::pthread_mutex_unlock(&gLoaderOrder); }
  TLoaderHeld(const TLoaderHeld&) = delete;
  TLoaderHeld& operator=(const TLoaderHeld&) = delete;
};
#else
class TLoaderHeld {
 public:
  TLoaderHeld() {}
  TLoaderHeld(const TLoaderHeld&) = delete;
  TLoaderHeld& operator=(const TLoaderHeld&) = delete;
};
#endif

// A loaded module's GNU build id, copied out of its notes in memory; empty where it has none, or
// where it is longer than Bits holds (taken for none).
struct TBuildId {
  uint8_t Size = 0;
  char Bits[64] = {};
  std::string_view View() const { return {Bits, Size}; }
  bool Empty() const { return Size == 0; }
};
// The C library's modules as they stand: for each of aAddresses (aCount) the module that holds it,
// and the counts of modules loaded and unloaded so far; with aRaised, whether it is the module
// that held it then. One walk of the C library's list under its lock: nothing allocated, no debug
// information read; each module's headers are read with ReadLoaded (below), so one whose file was
// cut holds no address as far as the walk can tell. A module's File is valid while it stays loaded
// (another thread may unload it once the walk is done).
struct TModuleAt {
  const char* File = nullptr;  // nullptr: no module holds the address; empty: the program
  uintptr_t Base = 0;          // the module's load address
  TBuildId BuildId;            // its GNU build id in its loaded notes
  bool Raised = false;         // the module of aRaised (its load address, file and build id)
  bool Untold = false;         // at aRaised's module's place, from its file, neither with a build id
};
struct TModuleCounts {
  uint64_t Adds = 0, Subs = 0;
};
// Copies up to aSize bytes of this process's memory at aFrom to aInto without faulting, with a call
// that answers an error where a plain read would fault (process_vm_readv on this process), a page
// at a time: the read stops at the first page that cannot be read. The bytes read from aFrom on
// (0: its first page cannot be read); -1 where the call fails from the first for another cause (a
// sandbox refuses it: ENOSYS, EPERM), its error then in *aError where given. errno is kept.
// Nothing on the stack but a few words: a handler near the end of its stack may read. noexcept, as
// the system call: a thread ended inside a handler before the hook (pthread_exit) is unwound through
// its callers' frames, which stay as they were with the system call alone. Async-signal-safe.
long ReadOwnMemory(const void* aFrom, void* aInto, size_t aSize, int* aError = nullptr) noexcept;
// A loaded module's program headers and notes lie in pages mapped from its file: once that file is
// cut in place (written over, as cp does) a read of a page gone past its new end faults (SIGBUS).
// They are read here with ReadOwnMemory, so a module whose file was cut reads as one whose headers
// cannot be read. Async-signal-safe.
// Copies aSize bytes of this process's memory at aFrom to aInto; false where not all could be read.
bool ReadLoaded(const void* aFrom, void* aInto, size_t aSize);
// Whether aAddress lies in the span a loaded module (the program or a library) was mapped at:
// memory of the program's own, never a mapping libdw made of a file. Async-signal-safe.
bool InLoadedModule(const void* aAddress);
// Calls aEach(header) for each of aModule's program headers, read with ReadLoaded, until it
// answers false; false where the headers could not all be read (those read before were given).
template <class F>
bool ForEachLoadedHeader(const dl_phdr_info& aModule, F aEach) {
  constexpr int kPiece = 16;
  ElfW(Phdr) headers[kPiece];
  for (int from = 0; from < aModule.dlpi_phnum; from += kPiece) {
    const int n = aModule.dlpi_phnum - from < kPiece ? aModule.dlpi_phnum - from : kPiece;
    if (!ReadLoaded(aModule.dlpi_phdr + from, headers, sizeof headers[0] * static_cast<size_t>(n))) return false;
    for (int i = 0; i < n; ++i)
      if (!aEach(headers[i])) return true;
  }
  return true;
}
// The GNU build id of a loaded module, copied from its notes in memory (nothing allocated); empty
// where it has none. False where its headers or notes could not be read.
bool LoadedBuildId(const dl_phdr_info& aModule, TBuildId& aId);
// Addresses ModulesAt looks up at most (more are not looked up).
inline constexpr int kMaxFrameModules = zfCrashLogMaxFrames + 2;
TModuleCounts ModulesAt(const uintptr_t* aAddresses, int aCount, TModuleAt* aModules,
                        const TzfFrameModules* aRaised = nullptr);
// The modules of aCount return addresses aFrames of the calling thread's own stack (their modules
// stay loaded meanwhile), for a report made later (see TzfFrameModules).
void TakeFrameModules(void* const* aFrames, int aCount, TzfFrameModules& aModules);
// Set while this thread runs calls of libdw's that read module files, which it maps: a file cut in
// place meanwhile (a copy written over it begins) faults at the next read of a page gone (SIGBUS,
// BUS_ADRERR). The hook's signal handler then maps a page of zeros there and sets
// tModuleFilePageLost: what libdw read since is not to be trusted (see TSymbolizer).
extern thread_local bool tReadingModuleFiles;
extern thread_local bool tModuleFilePageLost;
// A return address lies after its call: the call is looked up one byte back.
inline uintptr_t LookupOf(const void* aAddress) {
  const auto address = reinterpret_cast<uintptr_t>(aAddress);
  return address > 0 ? address - 1 : address;
}

// The description of a signal kind's code.
struct TCodeText {
  uint32_t Code;
  const char16_t* Text;
};
// nullptr for a code without a description.
const TCodeText* FindCode(uint32_t aCode);

// The code of a signal's kind as the report names it.
uint32_t SignalCode(int aSignal, int aCode);
// A signal sent with kill, sigqueue or tgkill (by another process, or this one through raise or
// abort), not raised by a fault of the code that received it. SIGABRT is never a fault.
bool SentSignal(int aSignal, const siginfo_t* aInfo);
// A fault whose address the system does not give (a general protection fault).
bool FaultAddressUnknown(int aSignal, const siginfo_t* aInfo);
const char* SignalName(int aSignal);
// The instruction pointer and the frame pointer of the interrupted code; false where unknown.
bool ContextRegisters(const void* aContext, uintptr_t& aPc, uintptr_t& aFp);
// The stack pointer of the interrupted code; 0 where unknown.
uintptr_t ContextStackPointer(const void* aContext);

// The bits of a thread id in the signal reporter's word (see zfehSignalReport.h).
constexpr uint32_t kThreadBits = 0x3FFFFFFFu;
uint64_t MonotonicMs();
// Pauses the calling thread for aMs milliseconds through the system call itself, not the C
// library's function: a sanitizer's wrapper of that function may take a lock of its own that the
// interrupted code holds, so a wait in a signal's handler would never end. Not a cancellation
// point; errno is kept. Async-signal-safe.
void PauseMs(long aMs);
// The calling thread's system id, within kThreadBits.
uint32_t ThisThread();

// The descriptor calls of the log's open and append and of the signal report. A thread that
// reports on a descriptor table of its own (UseOwnDescriptorTable) makes them as system calls
// directly: a sanitizer that keeps one table of the process's descriptors by number would take its
// descriptors for the other threads' of the same number. Async-signal-safe.
// The calling thread goes on with a copy of the process's descriptor table; false where it cannot.
bool UseOwnDescriptorTable();
int FdOpen(const char* aPath, int aFlags, unsigned aMode = 0);
int FdClose(int aFd);
long FdRead(int aFd, void* aBuffer, size_t aSize);
long FdReadAt(int aFd, void* aBuffer, size_t aSize, off_t aAt);
// Reads aFd's lines a piece at a time into aBuffer (aSize bytes, the caller's) and calls
// aLine(aContext, line, end, whole) for each, until it answers false or the file ends: whole is
// false for the head of a line longer than aBuffer (its rest is passed over) and for a last line
// with no end. Nothing allocated; async-signal-safe.
void ForEachLine(int aFd, char* aBuffer, size_t aSize, bool (*aLine)(void*, const char*, const char*, bool),
                 void* aContext);
template <class F>
void ForEachLine(int aFd, char* aBuffer, size_t aSize, F aLine) {
  ForEachLine(
      aFd, aBuffer, aSize,
      [](void* aEach, const char* aFrom, const char* aEnd, bool aWhole) {
        return (*static_cast<F*>(aEach))(aFrom, aEnd, aWhole);
      },
      &aLine);
}
// A hexadecimal number (lower case) at aText, before aEnd; aText is moved past it.
uintptr_t ParseHex(const char*& aText, const char* aEnd);
// The range "<from>-<to>" that begins a line of the system's map of the process (/proc/self/maps);
// aText is moved past it.
void ParseMapsRange(const char*& aText, const char* aEnd, uintptr_t& aFrom, uintptr_t& aTo);
long FdWrite(int aFd, const void* aData, size_t aSize);
int FdStat(int aFd, struct stat& aStat);
int FdTruncate(int aFd, off_t aSize);
// On a descriptor table of its own: closes there every other descriptor of the file aFd is open
// on. The copy holds the other threads' descriptors as they were when it was made, one locked for
// a report among them: its lock would outlive that thread's close, and this thread's own lock
// would be refused. Nothing where the thread runs on the process's table.
void ForgetCopiesOf(int aFd);

// Opens the log to append to it, never waiting and only where it is a regular file; -1 when it
// cannot be had.
int OpenLogFile(const char* aPath, int aAccess);
// Appends aParts to the locked log aFd, which ended at aStart, as one whole: a write that fails
// part-way is cut back to aStart. A report cut at the log's end by a writer that ended while it
// appended (a kill) is first closed by a line of its own and the end mark (where aFd can be read),
// nothing of it changed. False when it was not written.
bool AppendWhole(int aFd, off_t aStart, const iovec* aParts, int aCount);

// A report's text, UTF-16LE, made in a buffer given to it with no allocation (async-signal-safe):
// text past the buffer is cut, and Cut tells so.
class TReportText {
 public:
  constexpr TReportText(char* aBuffer, size_t aCapacity) : FBuffer(aBuffer), FCapacity(aCapacity) {}
  void Add(const char* aText) {
    for (; *aText; ++aText) Unit(static_cast<unsigned char>(*aText));
  }
  void Add(const char* aText, size_t aLength) {
    for (size_t i = 0; i < aLength; ++i) Unit(static_cast<unsigned char>(aText[i]));
  }
  void Add(const char16_t* aText) {
    for (; *aText; ++aText) Unit(*aText);
  }
  void Add(std::u16string_view aText) {
    for (const char16_t c : aText) Unit(c);
  }
  // Text already UTF-16LE.
  void AddBytes(std::string_view aUtf16) {
    for (size_t i = 0; i + 1 < aUtf16.size(); i += 2) {
      if (!Room(2)) return;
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
  // A report's lines from the program file's facts (UTF-16LE) to the frames' heading: the facts,
  // the ids of aThread and of this process, the version line (UTF-16LE).
  void AddIdentity(std::string_view aFacts, uint32_t aThread, std::string_view aVersion);
  // A report's end line, and where aSetsFlag the fatal flag's block after it.
  void AddEnd(bool aSetsFlag);
  void Clear() {
    FSize = 0;
    FCut = false;
  }
  const char* Data() const { return FBuffer; }
  size_t Size() const { return FSize; }
  bool Cut() const { return FCut; }

 private:
  bool Room(size_t aBytes) {
    if (FSize + aBytes <= FCapacity) return true;
    FCut = true;
    return false;
  }
  void Unit(char16_t aUnit) {
    if (!Room(2)) return;
    FBuffer[FSize++] = static_cast<char>(aUnit & 0xFF);
    FBuffer[FSize++] = static_cast<char>(aUnit >> 8);
  }
  char* FBuffer;
  size_t FCapacity;
  size_t FSize = 0;
  bool FCut = false;
};

// Holds SIGXFSZ on the calling thread while it lives, so that a write past the file-size limit
// fails (and is cut back) instead of ending the process; the signal the write left pending is
// dropped at its end.
class THoldFileSizeSignal {
 public:
  THoldFileSizeSignal();
  ~THoldFileSizeSignal();
  THoldFileSizeSignal(const THoldFileSizeSignal&) = delete;
  THoldFileSizeSignal& operator=(const THoldFileSizeSignal&) = delete;

 private:
  sigset_t FBefore;
  bool FHeld = false, FPendingBefore = false;
};

}  // namespace zf::eh
