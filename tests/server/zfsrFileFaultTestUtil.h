// Faults of the file layer and fresh processes, for tests of what a table keeps when a write fails
// or the process dies part-way through an operation.
//
// - TFileFaults installs file calls (zfSetFileSystemCalls) that count every write call (pwrite) of
//   the process but the flush thread's and, when asked, fail every write call from a chosen one on with ENOSPC (a full
//   disk) or kill the process (SIGKILL) just before a chosen write call. The counters live in
//   memory shared with forked children, so a parent learns how far a child got. They also fail
//   renames onto a chosen name and syncs of a folder (every one, or the n-th) when asked, and
//   record opens that create, writes, fdatasync, renames, links and unlinks in their order
//   (Record/Recorded), for tests of what reaches the disk before what.
//   They also stop a chosen process before its next write call until the parent lets it go on
//   (PauseBeforeNextWrite), for a second process that must act while the first is in mid-write.
// - RunInChild runs a body in a forked child and waits for it; what the body returns comes back as
//   text. The parent must be single-threaded when it forks (no engine started in it): each child
//   starts the server layer and an engine of its own (TChildEngine), so every child is a fresh
//   process as far as the engine is concerned, and one that reopens a table sees only what reached
//   its files.
// - TableSnapshot renders a table as text: every record in storage order with every field (BLOBs by
//   their content), then for each index the records in that index's order. Two snapshots are equal
//   when records, fields, BLOBs and index keys all are.
// - TKillSweep runs an operation on copies of a pristine folder: once untouched, to count its write
//   calls and take the snapshot after it; then killed at a chosen write call, or with the disk full
//   from a chosen call on, after which a fresh child checks that the table equals the snapshot of
//   before or of after.
#pragma once
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "dictionary/zfsdStorageDescriptor.h"
#include "dictionary/zfsdTypes.h"
#include "foundation/zfExceptionHook.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerStartup.h"
#include "server/zfsrServerTableCursor.h"
#include "storage/zfsrDataDictionary.h"
#include "storage/zfsrFileImpl.h"
#include "storage/zfsrTimeoutHandling.h"
#include "tests/server/zfsrServerTestUtil.h"
#include "tests/storage/zfsrTestUtil.h"

#include <pthread.h>
#include <cstring>

namespace zf::test {

// ---- counted and failing write calls ----------------------------------------------------------

// One file call as the recorder keeps it: its kind and the path(s) it worked on.
struct TFileEvent {
  // 'c' an open that may create the file, 'w' write calls (a run of them on one file is one event),
  // 's' fdatasync, 'r' rename (Path to Path2), 'l' link, 'u' unlink (successful ones only).
  char Kind = 0;
  // The write calls made before this event (for a 'w' event: before the first call of the run), as
  // counted for KillAtWrite and FailWritesFrom.
  int64_t WritesBefore = 0;
  char Path[384]{};
  char Path2[384]{};
};

struct TFileFaultState {
  std::atomic<int64_t> Writes{0};    // write calls made since the last Reset
  std::atomic<int64_t> FailFrom{0};  // 0: none; else write calls from this one on fail with FailErrno
  std::atomic<int32_t> FailErrno{ENOSPC};
  std::atomic<int64_t> KillAt{0};    // 0: none; else the process is killed just before this write call
  // A rename (or link) onto a file whose name starts with this text fails with EIO; "": none.
  char FailRenameOnto[64]{};
  // Every write call to a file whose name ends with this text fails with ENOSPC; "": none.
  char FailWritesToSuffix[16]{};
  // Every sync of a folder fails with EIO.
  std::atomic<bool> FailFolderSyncs{false};
  // The syncs of a folder made since the last Reset; the one with this number fails with EIO (0:
  // none).
  std::atomic<int64_t> FolderSyncs{0};
  std::atomic<int64_t> FailFolderSyncAt{0};
  // The process with this id stops before its next write call until it is cleared (0: none);
  // Paused holds its id while it waits there.
  std::atomic<int32_t> PauseProcess{0};
  std::atomic<int32_t> Paused{0};
  // The recorder: on while Recording, up to kMaxEvents calls in their order.
  static constexpr int64_t kMaxEvents = 8192;
  std::atomic<bool> Recording{false};
  std::atomic<int64_t> EventCount{0};
  std::atomic_flag EventLock = ATOMIC_FLAG_INIT;
  TFileEvent Events[kMaxEvents];
};

// The state, in memory shared with every child forked after the first call.
inline TFileFaultState& FileFaultState() {
  static TFileFaultState* state = [] {
    void* p = ::mmap(nullptr, sizeof(TFileFaultState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) TFileFaultState();
  }();
  return *state;
}

// The path a descriptor is open on ("" when it cannot be read).
inline std::string PathOfDescriptor(int aFd) {
  char link[64], target[384];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// Appends a call to the record while recording (a write on the file of the last event is not
// recorded again).
inline void RecordFileEvent(char aKind, const std::string& aPath, const std::string& aPath2 = std::string()) {
  TFileFaultState& s = FileFaultState();
  if (!s.Recording.load()) return;
  while (s.EventLock.test_and_set(std::memory_order_acquire)) {
  }
  const int64_t n = s.EventCount.load();
  const bool repeat = aKind == 'w' && n > 0 && s.Events[n - 1].Kind == 'w' && aPath == s.Events[n - 1].Path;
  if (!repeat && n < TFileFaultState::kMaxEvents) {
    TFileEvent& e = s.Events[n];
    e.Kind = aKind;
    e.WritesBefore = s.Writes.load();
    std::snprintf(e.Path, sizeof e.Path, "%s", aPath.c_str());
    std::snprintf(e.Path2, sizeof e.Path2, "%s", aPath2.c_str());
    s.EventCount.store(n + 1);
  }
  s.EventLock.clear(std::memory_order_release);
}

inline int RecordingOpen(const char* aPath, int aFlags, mode_t aMode) {
  const int fd = zfSystemFileCalls().Open(aPath, aFlags, aMode);
  if (fd >= 0 && (aFlags & O_CREAT)) RecordFileEvent('c', aPath);
  return fd;
}

inline int RecordingFDataSync(int aFd) {
  RecordFileEvent('s', PathOfDescriptor(aFd));
  struct stat st;
  TFileFaultState& s = FileFaultState();
  if (::fstat(aFd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const int64_t sync = s.FolderSyncs.fetch_add(1) + 1;
    if (s.FailFolderSyncs.load() || sync == s.FailFolderSyncAt.load()) {
      errno = EIO;
      return -1;
    }
  }
  return zfSystemFileCalls().FDataSync(aFd);
}

// Whether a rename or link onto aNewPath is to fail.
inline bool RenameOntoFails(const char* aNewPath) {
  const char* prefix = FileFaultState().FailRenameOnto;
  if (prefix[0] == 0) return false;
  const std::string name = std::filesystem::path(aNewPath).filename().string();
  return name.rfind(prefix, 0) == 0;
}

inline int RecordingRename(const char* aOldPath, const char* aNewPath, unsigned aFlags) {
  if (RenameOntoFails(aNewPath)) {
    errno = EIO;
    return -1;
  }
  const int rc = zfSystemFileCalls().Rename(aOldPath, aNewPath, aFlags);
  if (rc == 0) RecordFileEvent('r', aOldPath, aNewPath);
  return rc;
}

inline int RecordingLink(const char* aOldPath, const char* aNewPath) {
  if (RenameOntoFails(aNewPath)) {
    errno = EIO;
    return -1;
  }
  const int rc = zfSystemFileCalls().Link(aOldPath, aNewPath);
  if (rc == 0) RecordFileEvent('l', aOldPath, aNewPath);
  return rc;
}

inline int RecordingUnlink(const char* aPath) {
  const int rc = zfSystemFileCalls().Unlink(aPath);
  if (rc == 0) RecordFileEvent('u', aPath);
  return rc;
}

// Whether the calling thread is the storage's flush thread, whose writes (the unsynced mark cleared
// once a file is synced) come when its timer says, not in the order of the operation under test.
inline bool OnFlushThread() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "FlushThread") == 0;
}

// Run once in this process just before its aCall-th write call (WriteHookAt; 0: none), for tests
// that act in another thread while a commit is in its write-out.
inline std::function<void()>& WriteHook() {
  static std::function<void()> hook;
  return hook;
}
inline std::atomic<int64_t>& WriteHookAt() {
  static std::atomic<int64_t> at{0};
  return at;
}

// The only thread whose write calls the armed faults fail (FailWritesFrom, FailWritesTo), for tests
// whose other threads write beside a failing write-out; none set: every thread's.
inline std::atomic<std::thread::id>& FaultyThread() {
  static std::atomic<std::thread::id> thread{};
  return thread;
}

inline ssize_t FaultyPWrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  TFileFaultState& s = FileFaultState();
  if (s.Recording.load()) RecordFileEvent('w', PathOfDescriptor(aFd));
  // Neither counted nor failed: a count of the operation's write calls must not depend on timing.
  if (OnFlushThread()) return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
  if (const int32_t me = int32_t(::getpid()); s.PauseProcess.load() == me) {
    s.Paused.store(me);
    while (s.PauseProcess.load() == me) ::usleep(1000);
    s.Paused.store(0);
  }
  const int64_t call = s.Writes.fetch_add(1) + 1;
  const int64_t killAt = s.KillAt.load();
  if (killAt != 0 && call >= killAt) ::kill(::getpid(), SIGKILL);
  if (call == WriteHookAt().load()) {
    WriteHookAt().store(0);
    WriteHook()();
  }
  if (const std::thread::id only = FaultyThread().load(); only != std::thread::id() && only != std::this_thread::get_id())
    return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
  const int64_t failFrom = s.FailFrom.load();
  if (failFrom != 0 && call >= failFrom) {
    errno = s.FailErrno.load();
    return -1;
  }
  if (s.FailWritesToSuffix[0] != 0) {
    const std::string path = PathOfDescriptor(aFd), suffix = s.FailWritesToSuffix;
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      errno = ENOSPC;
      return -1;
    }
  }
  return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
}

// Installs the counting file calls for its lifetime (counters reset, no fault armed).
class TFileFaults {
 public:
  TFileFaults() {
    Reset();
    Calls = zfSystemFileCalls();
    Calls.PWrite = &FaultyPWrite;
    Calls.Open = &RecordingOpen;
    Calls.FDataSync = &RecordingFDataSync;
    Calls.Rename = &RecordingRename;
    Calls.Link = &RecordingLink;
    Calls.Unlink = &RecordingUnlink;
    zfSetFileSystemCalls(&Calls);
  }
  ~TFileFaults() { zfSetFileSystemCalls(nullptr); }
  TFileFaults(const TFileFaults&) = delete;
  TFileFaults& operator=(const TFileFaults&) = delete;

  // Write calls since the last reset (also those of a child that ran meanwhile).
  static int64_t Writes() { return FileFaultState().Writes.load(); }
  // Every write call from the aCall-th (counted from the last reset) on fails with ENOSPC; 0: none.
  static void FailWritesFrom(int64_t aCall) { FileFaultState().FailFrom.store(aCall); }
  // The error of the write calls that FailWritesFrom fails (ENOSPC until changed, EIO: a failing disk).
  static void FailWritesWith(int aErrno) { FileFaultState().FailErrno.store(aErrno); }
  // The process is killed (SIGKILL) just before its aCall-th write call; 0: never.
  static void KillAtWrite(int64_t aCall) { FileFaultState().KillAt.store(aCall); }
  // Every rename (or link) onto a file whose name starts with aPrefix fails with EIO; "": none.
  static void FailRenamesOnto(const std::string& aPrefix) {
    std::snprintf(FileFaultState().FailRenameOnto, sizeof FileFaultState().FailRenameOnto, "%s", aPrefix.c_str());
  }
  // Every write call to a file whose name ends with aSuffix fails with ENOSPC (counted as any
  // other); "": none.
  static void FailWritesTo(const std::string& aSuffix) {
    std::snprintf(FileFaultState().FailWritesToSuffix, sizeof FileFaultState().FailWritesToSuffix, "%s",
                  aSuffix.c_str());
  }
  // Every sync of a folder fails with EIO (aFail), or none.
  static void FailFolderSyncs(bool aFail) { FileFaultState().FailFolderSyncs.store(aFail); }
  // Only the aSync-th sync of a folder (counted from the last reset) fails with EIO; 0: none.
  static void FailFolderSyncAt(int64_t aSync) { FileFaultState().FailFolderSyncAt.store(aSync); }
  // The syncs of a folder since the last reset (also those of a child that ran meanwhile).
  static int64_t FolderSyncs() { return FileFaultState().FolderSyncs.load(); }
  // The process aPid (with these file calls installed) stops before its next write call until
  // Resume; 0: none.
  static void PauseBeforeNextWrite(int32_t aPid) { FileFaultState().PauseProcess.store(aPid); }
  // Waits (up to aSeconds) until the process aPid has stopped before a write call; false when it
  // did not.
  static bool WaitUntilPaused(int32_t aPid, int aSeconds = 30) {
    for (int i = 0; i < aSeconds * 1000; ++i) {
      if (FileFaultState().Paused.load() == aPid) return true;
      ::usleep(1000);
    }
    return false;
  }
  // The stopped process goes on.
  static void Resume() { FileFaultState().PauseProcess.store(0); }
  // Starts (with an empty record) or stops recording the file calls.
  static void Record(bool aOn) {
    TFileFaultState& s = FileFaultState();
    if (aOn) s.EventCount.store(0);
    s.Recording.store(aOn);
  }
  // The calls recorded, in their order.
  static std::vector<TFileEvent> Recorded() {
    TFileFaultState& s = FileFaultState();
    return std::vector<TFileEvent>(s.Events, s.Events + std::min(s.EventCount.load(), TFileFaultState::kMaxEvents));
  }
  // Counter to 0, no fault armed, nothing recorded.
  static void Reset() {
    TFileFaultState& s = FileFaultState();
    s.KillAt.store(0);
    s.FailFrom.store(0);
    s.FailErrno.store(ENOSPC);
    s.Writes.store(0);
    s.FailRenameOnto[0] = 0;
    s.FailWritesToSuffix[0] = 0;
    s.FailFolderSyncs.store(false);
    s.FolderSyncs.store(0);
    s.FailFolderSyncAt.store(0);
    s.PauseProcess.store(0);
    s.Recording.store(false);
    s.EventCount.store(0);
  }

 private:
  TzfFileSystemCalls Calls{};
};

// ---- children ---------------------------------------------------------------------------------

// How a child ended and what its body returned.
struct TChildRun {
  int Status = 0;
  std::string Output;
  bool Killed() const { return WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL; }
  bool Succeeded() const { return WIFEXITED(Status) && WEXITSTATUS(Status) == 0; }
  std::string Describe() const {
    if (WIFEXITED(Status)) return "exit " + std::to_string(WEXITSTATUS(Status));
    if (WIFSIGNALED(Status)) return "signal " + std::to_string(WTERMSIG(Status));
    return "status " + std::to_string(Status);
  }
};

// The threads of this process, the crash log's report thread left out (the hook takes its locks
// across fork: a child inherits none of them held).
inline int ThreadCount() {
  const std::string reporter = std::to_string(zfRaiseReportThread());
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && e->d_name != reporter) ++n;
    ::closedir(d);
  }
  return n;
}

// Skips the calling test (from its fixture's SetUp) where the process already has threads of its
// own before any test starts (the engine memory manager as the process allocator runs one): a
// child forked there could inherit a lock one of them holds.
inline void SkipWhereForkingIsUnsafe() {
  if (ThreadCount() != 1) GTEST_SKIP() << "the process has other threads: a forked child could inherit a held lock";
}

// In a forked child: runs aBody, writes its answer to aOutput and ends the child: 0 when aBody returned
// without a test failure in the child, 1 otherwise, 2 when it raised.
[[noreturn]] inline void RunChildBody(const std::function<std::string()>& aBody, int aOutput) {
  // Failures the parent had before the fork are not the child's.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const int partsBefore = test ? test->result()->total_part_count() : 0;
  auto failedHere = [&] {
    if (!test) return false;
    for (int i = partsBefore; i < test->result()->total_part_count(); ++i)
      if (test->result()->GetTestPartResult(i).failed()) return true;
    return false;
  };
  int code = 0;
  try {
    const std::string out = aBody();
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(aOutput, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    code = failedHere() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child raised: %s\n", e.what());
    code = 2;
  }
  std::fflush(nullptr);
  ::_exit(code);
}

// Runs aBody in a forked child and waits for it. The child exits 0 when aBody returned without a
// test failure in the child, 1 otherwise (2 when it raised); its output is aBody's answer.
inline TChildRun RunInChild(const std::function<std::string()>& aBody) {
  TChildRun run;
  FileFaultState();  // mapped before the fork, so it is shared
  EXPECT_EQ(ThreadCount(), 1) << "a child forked from a process with threads could inherit a held lock";
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return run;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    RunChildBody(aBody, fds[1]);
  }
  ::close(fds[1]);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.Output.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  while (::waitpid(pid, &run.Status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// A forked child that runs beside the parent, for a second process that holds a folder while other
// children work on it: the body and the parent exchange lines (Say, Hear) through two pipes. The
// parent stays single-threaded, so it may fork further children meanwhile. Wait (or the
// destructor) closes the parent's line to the child and waits for its end.
class TLiveChild {
 public:
  explicit TLiveChild(const std::function<std::string(TLiveChild&)>& aBody) {
    FileFaultState();
    EXPECT_EQ(ThreadCount(), 1) << "a child forked from a process with threads could inherit a held lock";
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    std::fflush(nullptr);
    Pid = ::fork();
    if (Pid < 0) ADD_FAILURE() << "fork: " << errno;
    if (Pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      In = down[0];
      Out = up[1];
      RunChildBody([&] { return aBody(*this); }, Out);
    }
    ::close(up[1]);
    ::close(down[0]);
    In = up[0];
    Out = down[1];
  }
  ~TLiveChild() { Wait(); }
  TLiveChild(const TLiveChild&) = delete;
  TLiveChild& operator=(const TLiveChild&) = delete;

  // Sends one line to the other side.
  void Say(const std::string& aLine) {
    const std::string line = aLine + "\n";
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(Out, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  // The next line from the other side, without its end; "" when the other side is gone.
  std::string Hear() {
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(In, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return line;
      line += c;
    }
  }
  // Parent: closes the line to the child, waits for its end and answers how it ended with the
  // rest of what it wrote.
  TChildRun Wait() {
    TChildRun run;
    if (Pid <= 0) return run;
    ::close(Out);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(In, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.Output.append(buffer, size_t(n));
    }
    ::close(In);
    while (::waitpid(Pid, &run.Status, 0) < 0 && errno == EINTR) {
    }
    Pid = -1;
    return run;
  }

  pid_t Pid = -1;

 private:
  int In = -1, Out = -1;
};

// The server layer, an engine, a session and a database on aDir, for the life of the object: what
// a child needs to work on a folder. Made only in children (the parent stays single-threaded).
class TChildEngine {
 public:
  // aOptions: the engine's options (e.g. 1u << seoReadOnly) added to its defaults;
  // aTableExtension: the engine's table extension when not its default.
  explicit TChildEngine(const std::filesystem::path& aDir, TzfServerEngineOptions aOptions = 0,
                        const UnicodeString& aTableExtension = UnicodeString())
      : Dir(aDir) {
    zfStartServer();
    Engine = std::make_unique<TzfServerEngine>();
    Engine->SetOptions(Engine->Options() | aOptions);
    Engine->SetName(u"Engine");
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    if (!aTableExtension.empty()) Engine->SetTableExtension(aTableExtension);
    Engine->Open();
    Session = OpenSession();
    Db = OpenDatabase(Session);
    zfSetTimeout(0, true);  // work driven from here runs outside any operation
  }
  ~TChildEngine() {
    for (auto* d : Dbs) d->Free();
    for (auto* s : Sessions) s->Free();
    Engine.reset();
    zfStopServer();
  }
  TChildEngine(const TChildEngine&) = delete;
  TChildEngine& operator=(const TChildEngine&) = delete;

  // A further session (freed with the engine).
  TzfServerSession* OpenSession() {
    TzfAbstractSession* s = nullptr;
    EXPECT_EQ(Engine->SessionOpen(s, u"alice", u"", u"test", 10000), 0u);
    if (s) Sessions.push_back(static_cast<TzfServerSession*>(s));
    return static_cast<TzfServerSession*>(s);
  }
  // A database of aSession on the folder (freed with the engine).
  TzfServerDatabase* OpenDatabase(TzfServerSession* aSession) {
    TzfAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Path", rtl::u16(Dir.string()), nullptr, omReadWrite, smShared, 10000), 0u);
    if (d) Dbs.push_back(static_cast<TzfServerDatabase*>(d));
    return static_cast<TzfServerDatabase*>(d);
  }

  // Frees every database of the child (Db too): the folder then has none of this engine's open.
  void FreeDatabases() {
    for (auto* d : Dbs) d->Free();
    Dbs.clear();
    Db = nullptr;
  }

  std::filesystem::path Dir;
  std::unique_ptr<TzfServerEngine> Engine;
  TzfServerSession* Session = nullptr;
  TzfServerDatabase* Db = nullptr;

 private:
  std::vector<TzfServerSession*> Sessions;
  std::vector<TzfServerDatabase*> Dbs;
};

// Runs the engine's table recover of aTable and waits for it: its result code.
inline uint32_t RecoverTable(TzfServerDatabase& aDb, const UnicodeString& aTable) {
  TzfAbstractTaskInfo* task = nullptr;
  if (const uint32_t r = aDb.TableRecover(aTable, u"", task)) return r;
  TzfTaskStatus status;
  bool done = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (task->GetStatus(done, status) == 0 && !done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  task->Free();
  return done ? status.tsErrorCode : zfErrTimeout;
}

// ---- what a table holds -------------------------------------------------------------------------

// A BLOB holding aContent as RecordText shows it: its length and a 64-bit FNV-1a hash of its bytes.
inline std::string BlobText(const std::string& aContent) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : aContent) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return "blob:" + std::to_string(aContent.size()) + ":" + std::to_string(hash);
}

// One record as text: every field, a BLOB by its length and a hash of its content ("null" for NULL).
inline std::string RecordText(TzfAbstractCursor& aCursor, const uint8_t* aRecord) {
  TzfFieldsDescriptor& fields = *aCursor.acGetTableDescriptor()->tdFieldsDescriptor;
  std::string line;
  for (int32_t i = 0; i < fields.FieldCount; ++i) {
    if (i > 0) line += '|';
    if (zfIsBlobType(fields.Field(i)->fdType)) {
      bool isNull = true;
      int64_t nr = 0;
      fields.GetRecordField(i, aRecord, isNull, &nr);
      if (isNull) {
        line += "null";
        continue;
      }
      uint32_t length = 0;
      TzfMemoryStream content;
      uint32_t r = aCursor.BlobGetLength(i, nr, length, false);
      if (r == 0) r = aCursor.BlobRead(i, nr, 0, length, content, false);
      if (r != 0) {
        line += "<blob code " + std::to_string(r) + ">";
        continue;
      }
      // Length and a hash of the content: the snapshot stays small.
      line += BlobText(std::string(static_cast<const char*>(content.Memory()), size_t(content.Size())));
      continue;
    }
    const rtl::Variant v = aCursor.GetFieldAsVariant(aRecord, i);
    line += v.IsNull() ? std::string("null") : rtl::u8(v.AsString());
  }
  return line;
}

// Table aTable of aDb as text: its records in storage order, then per index (by number) the
// records in the index's order. A table that does not open, or a walk that ends with another code
// than 8706, says so in the text.
inline std::string TableSnapshot(TzfServerDatabase& aDb, const UnicodeString& aTable) {
  std::ostringstream out;
  TzfAbstractCursor* c = nullptr;
  if (const uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false)) {
    out << "open failed " << r << "\n";
    return out.str();
  }
  uint8_t* rec = c->RecordBufferAlloc();
  auto walk = [&](const UnicodeString& aIndex, int32_t aIndexID) {
    uint32_t r = c->SwitchToIndex(aIndex, aIndexID, false);
    if (r == 0) r = c->SetToBegin();
    uint32_t n = 0;
    while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
      out << RecordText(*c, rec) << "\n";
      ++n;
    }
    out << "-- " << n << " records, end " << r << "\n";
  };
  out << "== storage order\n";
  walk(UnicodeString(), -1);
  if (TzfMainIndicesDescriptor* indices = c->acGetTableDescriptor()->tdIndicesDescriptor.get())
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      out << "== index " << rtl::u8(indices->IndexDescriptor[size_t(i)]->idName) << "\n";
      walk(indices->IndexDescriptor[size_t(i)]->idName, -1);
    }
  c->RecordBufferFree(rec);
  c->Free();
  return out.str();
}

// The memo of every record of table aTable in folder aDir, by ID, as RecordText shows it ("null"
// for none), read in a fresh process.
inline std::multimap<int64_t, std::string> MemosInFreshProcess(const std::filesystem::path& aDir, const UnicodeString& aTable) {
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aDir, 0, u"dvl7");
    TzfAbstractCursor* c = nullptr;
    const uint32_t r = engine.Db->CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false);
    if (r != 0) return "open " + std::to_string(r);
    std::string out;
    uint8_t* rec = c->RecordBufferAlloc();
    c->SetToBegin();
    uint32_t g = 0;
    while ((g = c->RecordGetNext(zfltNoLock, rec)) == 0) {
      const std::string text = RecordText(*c, rec);
      out += std::to_string(c->GetFieldAsVariant(rec, 0).AsInteger()) + " " + text.substr(text.rfind('|') + 1) + "\n";
    }
    c->RecordBufferFree(rec);
    c->Free();
    return g == zfErrEOF ? out : "read " + std::to_string(g);
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  std::multimap<int64_t, std::string> memos;
  std::istringstream in(run.Output);
  for (std::string line; std::getline(in, line);) {
    long long id = 0;
    char memo[128] = {};
    EXPECT_EQ(std::sscanf(line.c_str(), "%lld %127s", &id, memo), 2) << line;
    memos.emplace(id, memo);
  }
  return memos;
}

// The lines where two snapshots part (the first few), for a failure message.
inline std::string SnapshotDifference(const std::string& aExpected, const std::string& aActual) {
  std::istringstream a(aExpected), b(aActual);
  std::string la, lb, out;
  int line = 0, shown = 0;
  while (shown < 4) {
    const bool ga = bool(std::getline(a, la)), gb = bool(std::getline(b, lb));
    if (!ga && !gb) break;
    ++line;
    if (ga && gb && la == lb) continue;
    auto cut = [](const std::string& aLine) { return aLine.size() > 160 ? aLine.substr(0, 160) + "..." : aLine; };
    out += "line " + std::to_string(line) + ": expected \"" + (ga ? cut(la) : "<end>") + "\", found \"" +
           (gb ? cut(lb) : "<end>") + "\"\n";
    ++shown;
  }
  return out;
}

// ---- a sample table ----------------------------------------------------------------------------

// Fields 0 "ID" Int32, 1 "Name" WideString(20), 2 "Memo" BlobMemo, 3 "Data" Blob; the unique index
// "ByID" on ID and the index "ByName" on Name (duplicates allowed). Everything in the main file, or
// with aFilesApart the indexes in a file "ix" and the BLOBs in a file "bl".
inline std::unique_ptr<TzfServerDataDict> SampleDictionary(bool aFilesApart = false) {
  auto d = std::make_unique<TzfServerDataDict>();
  d->tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
  d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, false, nullptr);
  d->tdFieldsDescriptor->AddField(u"Memo", u"", zftBlobMemo, 0, 0, false, nullptr);
  d->tdFieldsDescriptor->AddField(u"Data", u"", zftBlob, 0, 0, false, nullptr);
  if (aFilesApart) {
    d->ddFilesDescriptor->AddFile(u"ix", TzfBlockSize::zfbs4k, u"", nullptr);
    d->ddFilesDescriptor->AddFile(u"bl", TzfBlockSize::zfbs4k, u"", nullptr);
  }
  TzfBaseBlobDescriptor* blobs = d->AddBlobDescriptor();
  if (aFilesApart) blobs->SetFileNumber(2);
  auto* indices = d->EnsureIndicesDescriptor();
  const int32_t indexFile = aFilesApart ? 1 : 0;
  dynamic_cast<TzfCompKeyDescriptor&>(*indices->AddIndex(u"ByID", indexFile, TzfIndexDups::idNone, u"")->idKeyDescriptor)
      .Add(0);
  dynamic_cast<TzfCompKeyDescriptor&>(*indices->AddIndex(u"ByName", indexFile, TzfIndexDups::idAll, u"")->idKeyDescriptor)
      .Add(1);
  return d;
}

// Where a test runs the sample table: which record engine, the files apart or not, enciphered or
// not.
struct TLayout {
  const char* Name;
  bool Variable;    // the variable record engine (else the static one)
  bool FilesApart;  // indexes and BLOBs in files of their own
  bool Enciphered;  // the built-in engine with its own password
};

// SampleDictionary(aLayout.FilesApart) on aLayout's record engine and encryption.
inline std::unique_ptr<TzfServerDataDict> LayoutDictionary(const TLayout& aLayout) {
  auto dict = SampleDictionary(aLayout.FilesApart);
  if (aLayout.Variable)
    dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  if (aLayout.Enciphered) dict->EncryptionEngine = u"zf1xDefault";
  return dict;
}

// Inserts the sample records aFirst..aLast through aCursor, in that order: ID, Name "n" and a number
// that does not follow the ID, a memo for two records of three, a binary BLOB of a few hundred to a
// few thousand bytes for three of four. 0 or the first failing code.
inline uint32_t InsertSampleRecords(TzfAbstractCursor& aCursor, int32_t aFirst, int32_t aLast) {
  uint8_t* rec = aCursor.RecordBufferAlloc();
  TzfFieldsDescriptor& fields = *aCursor.acGetTableDescriptor()->tdFieldsDescriptor;
  uint32_t code = 0;
  auto blob = [&](int32_t aField, const std::string& aContent) {
    int64_t nr = 0;
    if (code == 0) code = aCursor.BlobCreate(aField, nr);
    if (code == 0) code = aCursor.BlobWrite(aField, nr, 0, uint32_t(aContent.size()), aContent.data());
    fields.SetRecordField(aField, rec, &nr);
  };
  for (int32_t id = aFirst; id <= aLast && code == 0; ++id) {
    fields.InitRecord(rec);
    aCursor.SetFieldFromVariant(rec, 0, rtl::Variant(id));
    aCursor.SetFieldFromVariant(rec, 1, rtl::Variant(u"n" + rtl::IntToStr((id * 7919) % 101)));
    if (id % 3 != 0) blob(2, "memo of record " + std::to_string(id));
    if (id % 4 != 0) blob(3, std::string(size_t(200 + (id * 131) % 3000), char('a' + id % 26)));
    if (code == 0) code = aCursor.RecordInsert(zfltNoLock, rec);
  }
  aCursor.RecordBufferFree(rec);
  return code;
}
// Runs aWork on a read-write cursor of aTable inside one transaction (fail-safe, or without a
// journal) and commits it; rolled back when aWork fails. 0, or the code of aWork or of the commit.
inline uint32_t InOneCommit(TzfServerDatabase& aDb, const UnicodeString& aTable, bool aFailSafe,
                            const std::function<uint32_t(TzfAbstractCursor&)>& aWork) {
  if (const uint32_t r = aDb.TransactionStart(aFailSafe, false)) return r;
  TzfAbstractCursor* c = nullptr;
  uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadWrite, smShared, 5000, false);
  if (r == 0) {
    r = aWork(*c);
    c->Free();
  }
  if (r == 0) return aDb.TransactionCommit();
  aDb.TransactionRollback();
  return r;
}

// One commit on table T, fail-safe or not: field 1 of every record whose ID is aIndex modulo aEvery
// becomes "<aPrefix><aIndex>-<ID>", then the sample records aFirstNew..aLastNew are inserted; rolled
// back on failure.
inline uint32_t RenameEveryNthAndInsert(TzfServerDatabase& aDb, bool aFailSafe, int32_t aIndex, int32_t aEvery,
                                        const char16_t* aPrefix, int32_t aFirstNew, int32_t aLastNew) {
  return InOneCommit(aDb, u"T", aFailSafe, [&](TzfAbstractCursor& aCursor) {
    uint8_t* rec = aCursor.RecordBufferAlloc();
    uint32_t r = aCursor.SetToBegin();
    while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) {
      const int32_t id = aCursor.GetFieldAsVariant(rec, 0).AsInteger();
      if (id % aEvery != aIndex % aEvery) continue;
      aCursor.SetFieldFromVariant(
          rec, 1, rtl::Variant(UnicodeString(aPrefix) + rtl::IntToStr(aIndex) + u"-" + rtl::IntToStr(id)));
      r = aCursor.RecordModify(rec, true);
    }
    if (r == zfErrEOF) r = 0;
    aCursor.RecordBufferFree(rec);
    return r != 0 ? r : InsertSampleRecords(aCursor, aFirstNew, aLastNew);
  });
}

// Builds aTable of SampleDictionary(aFilesApart), or of aDictionary when one is given, in aDb with
// the sample records 1..aCount (InsertSampleRecords). 0 or the first failing code.
inline uint32_t BuildSampleTable(TzfServerDatabase& aDb, const UnicodeString& aTable, int32_t aCount,
                                 bool aFilesApart = false, TzfServerDataDict* aDictionary = nullptr) {
  std::unique_ptr<TzfServerDataDict> own;
  if (!aDictionary) {
    own = SampleDictionary(aFilesApart);
    aDictionary = own.get();
  }
  if (const uint32_t r = aDb.TableBuild(true, aTable, u"", aDictionary, tsPersistent, false)) return r;
  TzfAbstractCursor* c = nullptr;
  if (const uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadWrite, smShared, 5000, false)) return r;
  const uint32_t code = InsertSampleRecords(*c, 1, aCount);
  c->Free();
  return code;
}

// Inserts a record with ID aID and Name "added" into aTable of SampleDictionary's layout through a
// cursor for writing; 0 or the first failing code.
inline uint32_t InsertSampleRecord(TzfServerDatabase& aDb, const UnicodeString& aTable, int32_t aID) {
  TzfAbstractCursor* c = nullptr;
  if (const uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadWrite, smShared, 5000, false)) return r;
  uint8_t* rec = c->RecordBufferAlloc();
  c->acGetTableDescriptor()->tdFieldsDescriptor->InitRecord(rec);
  c->SetFieldFromVariant(rec, 0, rtl::Variant(aID));
  c->SetFieldFromVariant(rec, 1, rtl::Variant(u"added"));
  const uint32_t r = c->RecordInsert(zfltNoLock, rec);
  c->RecordBufferFree(rec);
  c->Free();
  return r;
}

// Runs aWork on a read-write cursor of aTable inside one transaction without a journal and commits
// it; rolled back when aWork fails. 0, or the code of aWork or of the commit.
inline uint32_t InOnePlainCommit(TzfServerDatabase& aDb, const UnicodeString& aTable,
                                 const std::function<uint32_t(TzfAbstractCursor&)>& aWork) {
  return InOneCommit(aDb, aTable, false, aWork);
}

// Through aCursor, in the order of index "ByID": the text "changed <ID>" into field aField of every
// record whose ID (field 0) is a multiple of 3 (in index order a record the variable engine moves is
// not met twice). 0 or the first failing code.
inline uint32_t ChangeEveryThirdRecord(TzfAbstractCursor& aCursor, int32_t aField) {
  uint8_t* rec = aCursor.RecordBufferAlloc();
  uint32_t r = aCursor.SwitchToIndex(u"ByID", -1, false);
  if (r == 0) r = aCursor.SetToBegin();
  while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) {
    const int32_t id = aCursor.GetFieldAsVariant(rec, 0).AsInteger();
    if (id % 3 != 0) continue;
    aCursor.SetFieldFromVariant(rec, aField, rtl::Variant(u"changed " + rtl::IntToStr(id)));
    r = aCursor.RecordModify(rec, true);
  }
  aCursor.RecordBufferFree(rec);
  return r == zfErrEOF ? 0 : r;
}

// Through aCursor, in the order of index "ByID": the text aName into field 1 ("Name") of the record
// whose ID is aID. 0, zfErrEOF when there is no such record, or the failing code.
inline uint32_t RenameRecord(TzfAbstractCursor& aCursor, int32_t aID, const UnicodeString& aName) {
  uint8_t* rec = aCursor.RecordBufferAlloc();
  uint32_t r = aCursor.SwitchToIndex(u"ByID", -1, false);
  if (r == 0) r = aCursor.SetToBegin();
  while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) {
    if (aCursor.GetFieldAsVariant(rec, 0).AsInteger() != aID) continue;
    aCursor.SetFieldFromVariant(rec, 1, rtl::Variant(aName));
    r = aCursor.RecordModify(rec, true);
    break;
  }
  aCursor.RecordBufferFree(rec);
  return r;
}

// Runs aWork in a child on an engine of its own over aFolder, the child killed just before its
// aCall-th write call (KillAtWrite); the child's run (Killed() when the kill came).
inline TChildRun RunKilledAtWrite(const std::filesystem::path& aFolder, int64_t aCall,
                                  const std::function<void(TChildEngine&)>& aWork) {
  return RunInChild([&] {
    TChildEngine engine(aFolder);
    TFileFaults faults;
    TFileFaults::KillAtWrite(aCall);
    aWork(engine);
    TFileFaults::KillAtWrite(0);  // the engine's own shut-down is not the work
    return std::string();
  });
}

// ---- sweeps -------------------------------------------------------------------------------------

// An operation on a folder, run in a child with its engine; answers a code (0: done).
using TFolderOperation = std::function<uint32_t(TChildEngine&)>;
// What a folder holds, as text (e.g. TableSnapshot of its tables).
using TFolderSnapshot = std::function<std::string(TChildEngine&)>;

// The operation on copies of a pristine folder: untouched, killed at a write call, or with the disk
// full from a write call on; after each, a fresh child compares the copy with before and after.
class TKillSweep {
 public:
  TKillSweep(std::filesystem::path aPristine, std::filesystem::path aWork, TFolderOperation aOperation,
             TFolderSnapshot aSnapshot)
      : Pristine(std::move(aPristine)),
        Work(std::move(aWork)),
        Operation(std::move(aOperation)),
        Snapshot(std::move(aSnapshot)) {}

  // Takes the snapshot of before, runs the operation untouched on a copy (it must answer 0),
  // counting its write calls (from the operation's start to its end), and takes the snapshot of
  // after (which may equal before: an index rebuilt as it was). False (with a test failure) when
  // any of it failed.
  bool Measure() {
    Before = SnapshotOf(Pristine);
    Copy();
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work);
      TFileFaults faults;
      const uint32_t code = Operation(engine);
      const int64_t writes = TFileFaults::Writes();
      return std::to_string(code) + " " + std::to_string(writes);
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    std::istringstream in(run.Output);
    uint32_t code = 1;
    in >> code >> OperationWrites;
    EXPECT_EQ(code, 0u) << "the untouched operation failed";
    After = SnapshotOf(Work);
    return run.Succeeded() && code == 0 && !Before.empty() && !After.empty();
  }

  // Kills a copy's process just before the operation's aCall-th write call; "" when a fresh process
  // then finds the table as before or after, else what it found. aKilled tells whether the kill came
  // (false: the operation made fewer write calls and finished).
  std::string KillAt(int64_t aCall, bool* aKilled = nullptr) {
    Copy();
    const TChildRun run = RunKilledAtWrite(Work, aCall, [&](TChildEngine& aEngine) { Operation(aEngine); });
    if (aKilled) *aKilled = run.Killed();
    if (!run.Killed() && !run.Succeeded()) return "the operation's child ended with " + run.Describe();
    return Judge("killed at write " + std::to_string(aCall));
  }

  // Fails every write call from the operation's aCall-th on with ENOSPC (the process goes on and
  // shuts its engine down with the disk still full); "" when a fresh process then finds the table as
  // before or after. aCode receives the operation's answer.
  std::string FullFrom(int64_t aCall, uint32_t* aCode = nullptr) {
    Copy();
    const TChildRun run = RunInChild([&] {
      TFileFaults faults;
      uint32_t code = 0;
      {
        TChildEngine engine(Work);
        TFileFaults::Reset();
        TFileFaults::FailWritesFrom(aCall);
        code = Operation(engine);
      }
      return std::to_string(code);
    });
    if (aCode) *aCode = uint32_t(std::stoul(run.Output.empty() ? std::string("0") : run.Output));
    if (!run.Succeeded()) return "the operation's child ended with " + run.Describe();
    return Judge("disk full from write " + std::to_string(aCall));
  }

  std::string SnapshotOf(const std::filesystem::path& aDir) {
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(aDir);
      return Snapshot(engine);
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    return run.Output;
  }

  std::filesystem::path Pristine, Work;
  TFolderOperation Operation;
  TFolderSnapshot Snapshot;
  std::string Before, After;
  int64_t OperationWrites = 0;

 private:
  void Copy() {
    std::filesystem::remove_all(Work);
    std::filesystem::copy(Pristine, Work, std::filesystem::copy_options::recursive);
  }
  std::string Judge(const std::string& aWhat) {
    const std::string now = SnapshotOf(Work);
    if (now == Before || now == After) return std::string();
    return aWhat + ": the table is neither as before nor as after\n against before:\n" +
           SnapshotDifference(Before, now) + " against after:\n" + SnapshotDifference(After, now);
  }
};

// Builds table "T" of the sample layout (aFilesApart: in three files) with aCount records in the
// folder aDir, in a child.
inline void BuildSampleFolder(const std::filesystem::path& aDir, int32_t aCount, bool aFilesApart = false) {
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aDir);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", aCount, aFilesApart), 0u);
    return std::string();
  });
  ASSERT_TRUE(run.Succeeded()) << run.Describe();
}

// What SweepCalls does with the disk full from each call: nothing, a check of the table only, or
// that check and that the operation answered a failure.
enum class TFullDiskCheck { None, Table, TableAndRefusal };

// Measures aSweep, then kills its operation before each write call aCalls picks from the count,
// and fills the disk from it as aFullDisk says; each time the table must be as before or after.
inline void SweepCalls(TKillSweep& aSweep, const std::function<std::vector<int64_t>(int64_t)>& aCalls,
                       TFullDiskCheck aFullDisk) {
  ASSERT_TRUE(aSweep.Measure());
  for (const int64_t call : aCalls(aSweep.OperationWrites)) {
    SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(aSweep.OperationWrites));
    bool killed = false;
    EXPECT_EQ(aSweep.KillAt(call, &killed), "");
    EXPECT_TRUE(killed);
    if (aFullDisk == TFullDiskCheck::None) continue;
    uint32_t code = 0;
    EXPECT_EQ(aSweep.FullFrom(call, &code), "");
    if (aFullDisk == TFullDiskCheck::TableAndRefusal) {
      EXPECT_NE(code, 0u);
    }
  }
}

}  // namespace zf::test
