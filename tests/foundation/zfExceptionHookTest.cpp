// The exception hook: raises in this process are reported to a crash log of the test's own, one
// whole entry each, with a stack that names the raising function.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/zfExceptionHook.h"
#include "foundation/zfllThread.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// A crash log in a folder of the test's own, with its hook in force while the fixture lives.
class ExceptionHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("zfExceptionHook_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Hook = std::make_unique<TzfExceptionHook>(rtl::u16((Dir / "testException.log").string()));
  }
  void TearDown() override {
    Hook.reset();
    fs::remove_all(Dir);
  }

  std::string RawLog() const {
    std::ifstream in(Dir / "testException.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The log as text (the byte-order mark checked and dropped).
  UnicodeString Log() const {
    const std::string raw = RawLog();
    if (raw.empty()) return {};
    EXPECT_EQ(raw.substr(0, 2), std::string("\xFF\xFE", 2));
    UnicodeString text;
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8));
    return text;
  }
  // The entries of the log, each ending with its line of "=".
  std::vector<UnicodeString> Entries() const {
    std::vector<UnicodeString> entries;
    const UnicodeString text = Log();
    const UnicodeString end = UnicodeString(62, u'=') + u"\r\n\r\n";
    size_t from = 0;
    for (size_t at; (at = text.find(end, from)) != UnicodeString::npos; from = at + end.size())
      entries.push_back(text.substr(from, at + end.size() - from));
    return entries;
  }
  static size_t Count(const UnicodeString& aText, const UnicodeString& aPart) {
    size_t n = 0;
    for (size_t at = aText.find(aPart); at != UnicodeString::npos; at = aText.find(aPart, at + 1)) ++n;
    return n;
  }

  fs::path Dir;
  std::unique_ptr<TzfExceptionHook> Hook;
};

template <class E, class... Args>
__attribute__((noinline)) void RaiseForTheCrashLog(Args... aArgs) {
  throw E(aArgs...);
}

// A number written in letters.
UnicodeString Letters(int aNumber) {
  UnicodeString r;
  do {
    r += static_cast<char16_t>(u'a' + aNumber % 26);
    aNumber /= 26;
  } while (aNumber > 0);
  return r;
}

// Raises aMessage from aDepth nested calls: each depth is a stack of its own.
__attribute__((noinline)) void RaiseFromDepth(int aDepth, const UnicodeString& aMessage) {
  if (aDepth > 0) {
    RaiseFromDepth(aDepth - 1, aMessage);
    asm volatile("" ::: "memory");  // no tail call: every level keeps its frame
    return;
  }
  throw rtl::EConvertError(aMessage);
}

TEST_F(ExceptionHookTest, ARaiseWritesOneEntryWhoseStackNamesTheRaisingFunction) {
  try {
    RaiseForTheCrashLog<rtl::EConvertError>(UnicodeString(u"not a number"));
  } catch (const rtl::EConvertError& e) {
    EXPECT_EQ(e.Message(), u"not a number");  // the raise itself goes on unchanged
  }
  std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const UnicodeString& e = entries[0];
  EXPECT_EQ(e.find(u" *** Server started *** \r\nTime: ["), 0u);
  for (const char16_t* line : {u"\r\nExceptionInfo: nil\r\n", u"\r\nException: EConvertError\r\n",
                               u"\r\nMessage: not a number\r\n", u"\r\nVersion: 3.09\r\n", u"\r\nThreadID: ",
                               u"\r\nProcessID: ", u"\r\nFilesize: ", u"\r\nCallstack (Frames):\r\n["})
    EXPECT_NE(e.find(line), UnicodeString::npos) << rtl::u8(line);
  EXPECT_EQ(e.find(u"Server suspended"), UnicodeString::npos);
  // The first frame is the raising function, with its source file.
  const size_t stack = e.find(u"Callstack (Frames):\r\n");
  const UnicodeString first = e.substr(stack + 21, e.find(u"\r\n", stack + 21) - stack - 21);
  EXPECT_NE(first.find(u"RaiseForTheCrashLog"), UnicodeString::npos) << rtl::u8(first);
  EXPECT_NE(first.find(u"zfExceptionHookTest.cpp"), UnicodeString::npos) << rtl::u8(first);

  // A second raise: a second entry without the start line, and no second byte-order mark.
  try {
    RaiseForTheCrashLog<std::runtime_error>("plain");
  } catch (const std::exception&) {
  }
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].find(u"Time: ["), 0u);
  EXPECT_NE(entries[1].find(u"\r\nException: std::runtime_error\r\nMessage: plain\r\n"), UnicodeString::npos);
  EXPECT_EQ(RawLog().find(std::string("\xFF\xFE", 2), 2), std::string::npos);
}

TEST_F(ExceptionHookTest, SilentAndInternalRaisesLeaveNoEntry) {
  auto raise = [](auto aRaise) {
    try {
      aRaise();
    } catch (...) {
    }
  };
  raise([] { RaiseForTheCrashLog<rtl::EAbort>(UnicodeString(u"Operation aborted")); });
  raise([] { RaiseForTheCrashLog<rtl::Exception>(UnicodeString(u"External exception 406D1388")); });
  EXPECT_TRUE(Entries().empty());
  // An EAbort with another text is reported.
  raise([] { RaiseForTheCrashLog<rtl::EAbort>(UnicodeString(u"stopped")); });
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(ExceptionHookTest, TheFirstFatalEntrySetsTheFlagAndLaterOnesSaySo) {
  auto raise = [](const char16_t* aMessage) {
    try {
      RaiseForTheCrashLog<rtl::EAssertionFailed>(UnicodeString(aMessage));
    } catch (...) {
    }
  };
  raise(u"first");
  EXPECT_TRUE(Hook->FatalFlag());
  raise(u"second");
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].find(u"Server suspended"), UnicodeString::npos);
  EXPECT_NE(entries[1].find(u"\r\nServer suspended: true\r\nMessage: second\r\n"), UnicodeString::npos);
  const UnicodeString stars = u" " + UnicodeString(41, u'*') + u"\r\n";
  EXPECT_NE(Log().find(u"\r\n\r\n" + stars + u" *** Fatal Exception Flag has been set ***\r\n" + stars + u"\r\n" +
                       u"Time: ["),
            UnicodeString::npos);
  EXPECT_EQ(Count(Log(), u"Fatal Exception Flag"), 1u);
}

TEST_F(ExceptionHookTest, ConcurrentRaisesFromEightThreadsGiveWholeEntries) {
  constexpr int kThreads = 8, kRaises = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRaises; ++i) {
        try {
          // Letters besides the numbers: raises that differ only in their numbers are one report.
          RaiseForTheCrashLog<rtl::EConvertError>(rtl::Format(u"thread %d raise %d %s", {t, i, Letters(t * kRaises + i)}));
        } catch (const rtl::EConvertError&) {
        }
      }
    });
  for (std::thread& t : threads) t.join();
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), size_t{kThreads * kRaises});
  std::vector<int> seen(kThreads * kRaises);
  for (const UnicodeString& e : entries) {
    EXPECT_EQ(Count(e, u"Time: ["), 1u);
    EXPECT_EQ(Count(e, u"Callstack (Frames):"), 1u);
    const size_t at = e.find(u"\r\nMessage: thread ");
    ASSERT_NE(at, UnicodeString::npos);
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(rtl::u8(e.substr(at + 18, 20)).c_str(), "%d raise %d", &t, &i), 2);
    ++seen[static_cast<size_t>(t * kRaises + i)];
    EXPECT_NE(e.find(u"RaiseForTheCrashLog"), UnicodeString::npos);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kRaises);
}

// A log that a report would take past its size is kept as the previous log (replacing the one
// before) and the report begins a new log; the newest reports are always kept.
TEST_F(ExceptionHookTest, AFullLogBecomesThePreviousOneAndANewOneBegins) {
  const fs::path log = Dir / "testException.log", previous = Dir / "testException.log.1";
  EXPECT_EQ(rtl::u8(Hook->PreviousFileName()), previous.string());
  std::ofstream(previous) << "older";
  {
    std::ofstream out(log, std::ios::binary);
    out << "\xFF\xFE";
  }
  fs::resize_file(log, zfCrashLogMaxSize - 64);
  bool caught = false;
  try {
    RaiseForTheCrashLog<std::runtime_error>("late");
  } catch (const std::runtime_error&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(fs::file_size(previous), static_cast<uintmax_t>(zfCrashLogMaxSize - 64));
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(u"\r\nMessage: late\r\n"), UnicodeString::npos);
}

// The same raise again and again (a damaged block after another): one report. The message's
// numbers do not make it another raise; another class, message or stack does.
TEST_F(ExceptionHookTest, ARaiseLikeOneReportedIsNotReportedAgain) {
  for (int i = 0; i < 50; ++i) {
    try {
      RaiseForTheCrashLog<rtl::EConvertError>(rtl::Format(u"block %d damaged", {i}));
    } catch (const rtl::EConvertError&) {
    }
  }
  EXPECT_EQ(Entries().size(), 1u);
  for (int depth : {0, 1}) {
    try {
      RaiseFromDepth(depth, u"block 7 damaged");
    } catch (const rtl::EConvertError&) {
    }
  }
  try {
    RaiseForTheCrashLog<rtl::EConvertError>(UnicodeString(u"block lost"));
  } catch (const rtl::EConvertError&) {
  }
  try {
    RaiseForTheCrashLog<std::runtime_error>("block 8 damaged");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Entries().size(), 5u);
}

// Non-fatal reports stop at the budget with one line that says so; fatal ones still follow.
TEST_F(ExceptionHookTest, TheReportsOfAProcessStopAtTheBudgetButFatalOnesFollow) {
  const auto logSize = [this] {
    std::error_code ec;
    const uintmax_t n = fs::file_size(Dir / "testException.log", ec);
    return ec ? uintmax_t{0} : n;
  };
  const auto routine = [](int aNumber) {
    try {
      RaiseForTheCrashLog<rtl::EConvertError>(u"routine " + Letters(aNumber));
    } catch (const rtl::EConvertError&) {
    }
  };
  const uintmax_t bound = static_cast<uintmax_t>(zfCrashLogRunBudget) + 64 * 1024;
  int raises = 0;
  for (; raises < 2000 && logSize() < bound; ++raises) routine(raises);
  EXPECT_EQ(raises, 2000) << "the log stopped growing";
  EXPECT_GE(logSize(), static_cast<uintmax_t>(zfCrashLogRunBudget));
  EXPECT_LT(logSize(), bound);
  const size_t reports = Entries().size();
  EXPECT_EQ(Count(Log(), u"from here on only fatal ones are written"), 1u);
  try {
    RaiseForTheCrashLog<rtl::EAssertionFailed>(UnicodeString(u"broken"));
  } catch (const rtl::EAssertionFailed&) {
  }
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), reports + 1);
  EXPECT_NE(entries.back().find(u"\r\nException: EAssertionFailed\r\n"), UnicodeString::npos);
}

// A log that cannot be written (a folder in its place): the raise goes on without waiting for
// the log, and the raises after it do not even build a report.
TEST_F(ExceptionHookTest, AnUnwritableLogCostsARaiseNoWait) {
  fs::create_directories(Dir / "folderException.log");
  TzfExceptionHook hook(rtl::u16((Dir / "folderException.log").string()));
  int caught = 0;
  const auto raise = [&caught](int aNumber) {
    try {
      RaiseForTheCrashLog<std::runtime_error>("unwritable " + rtl::u8(Letters(aNumber)));
    } catch (const std::runtime_error&) {
      ++caught;
    }
  };
  // The first builds its report (naming its frames may take a while in a loaded sanitized run);
  // a wait for the log would add seconds.
  auto start = std::chrono::steady_clock::now();
  raise(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(hook.Paused());
  start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20; ++i) raise(i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(caught, 21);
  EXPECT_TRUE(fs::is_directory(Dir / "folderException.log"));
}

// The addresses of a signal's record are 64-bit: sixteen digits, as the frames give them.
TEST_F(ExceptionHookTest, SignalRecordAddressesHaveSixteenDigits) {
  TzfRaiseInfo info;
  info.IsSignal = true;
  info.Code = 0xC0000005;
  info.RecordAddress = 0x00007FFD12345678;
  info.FaultAddress = 0x000055AA9ABCDEF0;
  ASSERT_TRUE(Hook->Report(info));
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  for (const char16_t* line : {u"\r\nExceptionInfo: $00007FFD12345678\r\n", u"\r\n  ExceptionRecord: $00007FFD12345678\r\n",
                               u"\r\n    ExceptionCode: $C0000005 = ", u"\r\n    ExceptionFlags: $00000000\r\n",
                               u"\r\n    ExceptionRecord: $0000000000000000\r\n",
                               u"\r\n    ExceptionAddress: $000055AA9ABCDEF0\r\n"})
    EXPECT_NE(entries[0].find(line), UnicodeString::npos) << rtl::u8(line);
}

// The log cannot be opened (its name is a folder): the report is dropped and the raise goes on.
// (Named from when the append tried a hundred times; it takes no time now.)
TEST_F(ExceptionHookTest, AnUnwritableLogDropsTheReportAndTheRaiseGoesOnSlow) {
  fs::create_directories(Dir / "folderException.log");
  TzfExceptionHook hook(rtl::u16((Dir / "folderException.log").string()));
  bool caught = false;
  try {
    RaiseForTheCrashLog<std::runtime_error>("unwritable");
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "unwritable";
  }
  EXPECT_TRUE(caught);
  EXPECT_TRUE(fs::is_directory(Dir / "folderException.log"));
}

TEST_F(ExceptionHookTest, HooksNestAndTheFormerComesBack) {
  TzfExceptionHook* outer = zfExceptionHook();
  EXPECT_EQ(outer, Hook.get());
  {
    TzfExceptionHook inner(rtl::u16((Dir / "innerException.log").string()));
    EXPECT_EQ(zfExceptionHook(), &inner);
  }
  EXPECT_EQ(zfExceptionHook(), outer);
}

// A hook with no file name in force: raises and reports leave nothing, in its log or the one
// before it, and the raise goes on; once it is freed the former hook reports again.
TEST_F(ExceptionHookTest, AQuietHookReportsNothingUntilItIsFreed) {
  {
    TzfExceptionHook quiet(u"");
    EXPECT_EQ(zfExceptionHook(), &quiet);
    bool caught = false;
    try {
      RaiseForTheCrashLog<std::runtime_error>("quiet");
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    TzfRaiseInfo info;
    info.HasObject = true;
    info.ClassName = "EAccessViolation";
    EXPECT_FALSE(quiet.Report(info));
    EXPECT_FALSE(quiet.FatalFlag());
  }
  EXPECT_TRUE(RawLog().empty());
  try {
    RaiseForTheCrashLog<std::runtime_error>("loud");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Entries().size(), 1u);
}

using ExceptionHookDeathTest = ExceptionHookTest;

TEST_F(ExceptionHookDeathTest, AFatalSignalIsReportedBeforeTheProcessEnds) {
  EXPECT_DEATH(
      {
        zfExceptionHookUnit().Initialize();  // the signal handlers
        TzfExceptionHook hook(rtl::u16((Dir / "testException.log").string()));
        __builtin_trap();  // an undefined instruction
      },
      "");
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const UnicodeString& e = entries[0];
  EXPECT_NE(e.find(u"\r\n    ExceptionCode: $C000001D = EXCEPTION_ILLEGAL_INSTRUCTION"), UnicodeString::npos);
  EXPECT_NE(e.find(u"\r\n  ContextRecord: nil\r\nException: nil!\r\n"), UnicodeString::npos);
  EXPECT_NE(Log().find(u"Fatal Exception Flag has been set"), UnicodeString::npos);
  const size_t info = e.find(u"\r\nExceptionInfo: $");
  ASSERT_NE(info, UnicodeString::npos);
  EXPECT_EQ(e.find(u"\r\n", info + 2), info + 18 + 16) << "sixteen digits";
}

// No folder can be made for the crash log (the home is a file; HOME=/nonexistent or a read-only
// home is the same for a user that is not root): the unit starts a quiet hook and says so in one
// line, instead of stopping the program's start.
TEST_F(ExceptionHookDeathTest, AHomeWhereNoFolderCanBeMadeLeavesTheProgramWithoutACrashLog) {
  std::ofstream(Dir / "home") << "a file";
  EXPECT_EXIT(
      {
        ::setenv("HOME", (Dir / "home").c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        zfExceptionHookUnit().Initialize();
        TzfExceptionHook* hook = zfExceptionHook();
        std::fprintf(stderr, "hook: %s\n", !hook ? "none" : hook->FileName().empty() ? "quiet" : "writes");
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^test_foundation: no crash log is written: Could not create App Home Directory: [^\n]*\nhook: quiet\n$");
}

// The C library's malloc is the process's in this build: the sanitizers replace it, the engine
// memory manager only the C++ allocator (operator new and delete).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCLibraryAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCLibraryAllocator = false;
#else
constexpr bool kCLibraryAllocator = true;
#endif
#else
constexpr bool kCLibraryAllocator = true;
#endif

// Damages the allocator's free list of one size so that the next allocation of that size faults
// inside the allocator, which then holds its arena's lock (the process has run a thread, so the
// allocator locks): a fast-bin chunk's link is made to point at an inaccessible page. The link is
// stored masked with its own address, as the allocator keeps it.
__attribute__((noinline)) void CrashInsideTheAllocator() {
  constexpr size_t kSize = 0x40;
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* cached[7];
  for (void*& p : cached) p = std::malloc(kSize);
  volatile uintptr_t chunk = reinterpret_cast<uintptr_t>(std::malloc(kSize));  // written after its free
  void* guard = std::malloc(kSize);
  for (void* p : cached) std::free(p);        // the thread's cache of that size is full
  std::free(reinterpret_cast<void*>(chunk));  // so this one goes to the arena's fast bin
  *reinterpret_cast<volatile uintptr_t*>(chunk) = (chunk >> 12) ^ reinterpret_cast<uintptr_t>(page);
  for (void*& p : cached) p = std::malloc(kSize);  // the cache is emptied
  void* crash = std::malloc(kSize);               // the fast bin: its next link is followed
  std::printf("not reached %p %p\n", crash, guard);
}

TEST_F(ExceptionHookDeathTest, ACrashInsideTheAllocatorEndsTheProcessByItsSignal) {
  if (!kCLibraryAllocator)
    GTEST_SKIP() << "the C library's allocator is not the process's in this build: the sanitizers replace it";
  EXPECT_EXIT(
      {
        ::alarm(20);  // a handler that hangs ends by SIGALRM instead, and the test fails
        zfExceptionHookUnit().Initialize();
        TzfExceptionHook hook(rtl::u16((Dir / "testException.log").string()));
        std::thread([] {}).join();  // from now on the allocator takes its arenas' locks
        CrashInsideTheAllocator();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const UnicodeString& e = entries[0];
  EXPECT_NE(e.find(u"\r\n    ExceptionCode: $C0000005 = EXCEPTION_ACCESS_VIOLATION"), UnicodeString::npos);
  EXPECT_NE(e.find(u"\r\nCallstack (Frames):\r\n["), UnicodeString::npos);
  EXPECT_NE(e.find(u" libc.so"), UnicodeString::npos) << "the first frame lies in the allocator\n" << rtl::u8(e);
}

// ---- fatal signals as real crashes come ----

// A page that faults on every access.
volatile int* FaultingPage() {
  static void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

// Writes to a page that faults (no null pointer: the sanitizers would catch that before the
// hardware does).
__attribute__((noinline)) void Fault() { *FaultingPage() = 1; }

// The fatal-signal report's handlers and hook in a death test's child, and a clock that ends a
// child whose handler hangs (it then dies by SIGALRM, not by its fault).
struct TSignalHandlers {
  TSignalHandlers() {
    ::alarm(20);
    zfExceptionHookUnit().Initialize();
  }
};
class TSignalHook : TSignalHandlers {
 public:
  explicit TSignalHook(const fs::path& aLog) : FHook(rtl::u16(aLog.string())) {}

 private:
  TzfExceptionHook FHook;
};

class SignalReportTest : public ExceptionHookTest {
 protected:
  fs::path LogPath() const { return Dir / "testException.log"; }
  void RemoveLog() const { fs::remove(LogPath()); }
  // The log holds one report, written whole, of a fault by a signal (checked here), and nothing
  // after it but lines that name other threads' faults; the report, or "" when not so.
  UnicodeString OneWholeReport() const {
    const std::vector<UnicodeString> entries = Entries();
    if (entries.size() != 1) return {};
    const UnicodeString& e = entries[0];
    if (Count(e, u"Time: [") != 1 || Count(e, u"\r\nCallstack (Frames):\r\n[") != 1 ||
        Count(e, u"\r\nException: nil!\r\n") != 1)
      return {};
    UnicodeString rest = Log().substr(e.size());
    const UnicodeString stars = u" " + UnicodeString(41, u'*') + u"\r\n";
    const UnicodeString flag = stars + u" *** Fatal Exception Flag has been set ***\r\n" + stars + u"\r\n";
    if (rest.find(flag) != 0) return {};
    rest.erase(0, flag.size());
    for (size_t at = 0; at < rest.size();) {
      const size_t eol = rest.find(u"\r\n", at);
      if (eol == UnicodeString::npos) return {};
      if (eol != at && rest.find(u"ThreadID ", at) != at) return {};
      at = eol + 2;
    }
    return e;
  }
  static UnicodeString Frames(const UnicodeString& aReport) {
    const size_t from = aReport.find(u"Callstack (Frames):\r\n");
    if (from == UnicodeString::npos) return {};
    return aReport.substr(from + 21);
  }
};

// Meets the other threads at a barrier and faults: several threads fault at once, as they do on
// damaged memory.
void FaultOnThreads(int aThreads) {
  std::atomic<int> waiting{aThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < aThreads; ++i)
    threads.emplace_back([&waiting] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      Fault();
    });
  for (std::thread& t : threads) t.join();
}

class SignalReportThreadsTest : public SignalReportTest {
 public:
  // Runs aRuns children in which aThreads threads fault at once; how many left one whole report.
  // The faults after the first one are named in lines after it (counted in aNamed).
  int Run(int aThreads, int aRuns, int& aNamed) {
    int whole = 0;
    aNamed = 0;
    for (int run = 0; run < aRuns; ++run) {
      RemoveLog();
      EXPECT_DEATH(
          {
            TSignalHook hook(LogPath());
            FaultOnThreads(aThreads);
          },
          "");
      const UnicodeString report = OneWholeReport();
      if (report.empty()) continue;
      ++whole;
      aNamed += static_cast<int>(Count(Log(), u" faulted meanwhile: ExceptionCode: $C0000005"));
    }
    return whole;
  }
};

// A thread that faults while another writes the report waits for it: two or four threads at once
// leave one whole report, and the others are named after it. A few runs here; the hundred runs of
// each are the Slow test.
TEST_F(SignalReportThreadsTest, ThreadsFaultingAtOnceLeaveOneWholeReport) {
  for (int threads : {2, 4}) {
    int named = 0;
    EXPECT_EQ(Run(threads, 3, named), 3) << threads << " threads";
    EXPECT_LE(named, 3 * (threads - 1));
  }
}

TEST_F(SignalReportThreadsTest, ThreadsFaultingAtOnceLeaveOneWholeReportInAHundredRunsSlow) {
  for (int threads : {2, 4}) {
    int named = 0;
    const int whole = Run(threads, 100, named);
    EXPECT_GE(whole, 99) << threads << " threads";
    std::printf("%d threads: %d of 100 runs left one whole report; %d of %d other faults named\n", threads, whole,
                named, 100 * (threads - 1));
  }
}

// Recurses until the stack is used up.
volatile int gRecursionLimit = INT_MAX;
__attribute__((noinline)) int Recurse(int aDepth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(aDepth);
  if (aDepth >= gRecursionLimit) return pad[0];
  const int r = Recurse(aDepth + 1);
  asm volatile("" ::: "memory");  // no tail call
  return r + pad[0];
}

// The handler runs on an alternate stack: a thread whose stack is used up is reported, the main
// thread (its stack made with the handlers) and a thread the engine starts (its own).
TEST_F(SignalReportTest, AStackOverflowIsReported) {
  for (const bool engineThread : {false, true}) {
    RemoveLog();
    EXPECT_DEATH(
        {
          TSignalHook hook(LogPath());
          if (engineThread) {
            zfStartThread<EzfThread>(u"recursion", [] { Recurse(0); }).join();
          } else {
            Recurse(0);
          }
        },
        "");
    const UnicodeString report = OneWholeReport();
    ASSERT_FALSE(report.empty()) << (engineThread ? "engine thread" : "main thread") << "\n" << rtl::u8(Log());
    EXPECT_NE(report.find(u"\r\n    ExceptionCode: $C0000005 = EXCEPTION_ACCESS_VIOLATION"), UnicodeString::npos);
    EXPECT_NE(Frames(report).find(u" test_foundation+$"), UnicodeString::npos) << rtl::u8(report);
  }
}

// An engine thread's alternate stack is its own while it runs and gone when it ends.
TEST(SignalStackTest, AnEngineThreadHasItsOwnAlternateStackWhileItRuns) {
  stack_t mine{};
  ASSERT_EQ(::sigaltstack(nullptr, &mine), 0);
  stack_t seen{};
  zfStartThread<EzfThread>(u"look", [&seen] { ::sigaltstack(nullptr, &seen); }).join();
  EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
  if (!(mine.ss_flags & SS_DISABLE)) {
    EXPECT_NE(seen.ss_sp, mine.ss_sp);
  }
  // One made by the thread object is released with it; a sanitizer's own is left alone.
  std::thread([] {
    const bool before = os::TSignalStack::ThreadHasOne();
    { const os::TSignalStack stack; EXPECT_EQ(stack.Installed(), !before); }
    EXPECT_EQ(os::TSignalStack::ThreadHasOne(), before);
  }).join();
}

// A process that has used up its descriptors: the one held for the report lets it read the memory
// map (the frames are named) and write the log.
TEST_F(SignalReportTest, AProcessOutOfDescriptorsIsReported) {
  EXPECT_DEATH(
      {
        TSignalHook hook(LogPath());
        rlimit few{};
        few.rlim_cur = few.rlim_max = 128;
        ::setrlimit(RLIMIT_NOFILE, &few);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        if (errno == EMFILE) Fault();
      },
      "");
  const UnicodeString report = OneWholeReport();
  ASSERT_FALSE(report.empty()) << rtl::u8(Log());
  EXPECT_NE(Frames(report).find(u" test_foundation+$"), UnicodeString::npos) << rtl::u8(report);
}

std::atomic<int> gFaultsSeen{0};
void ReturningHandler(int) {
  if (gFaultsSeen.fetch_add(1) + 1 >= 5) std::_Exit(3);
}

// A handler installed before the hook that returns makes the fault come again and again: one report.
TEST_F(SignalReportTest, AFaultThatComesAgainIsReportedOnce) {
  EXPECT_EXIT(
      {
        struct sigaction sa {};
        sa.sa_handler = &ReturningHandler;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGSEGV, &sa, nullptr);
        TSignalHook hook(LogPath());
        Fault();
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_FALSE(OneWholeReport().empty()) << rtl::u8(Log());
}

// Another process makes the full log the previous one while the report waits for the log's lock:
// the report goes to the new log, and the previous one is kept.
TEST_F(SignalReportTest, ALogRotatedWhileTheReportWaitsKeepsThePreviousLog) {
  const fs::path log = LogPath(), previous = Dir / "testException.log.1";
  {
    std::ofstream out(log, std::ios::binary);
    out << "\xFF\xFE";
  }
  fs::resize_file(log, zfCrashLogMaxSize - 64);
  int locked[2], go[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t parent = ::getpid();
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The other process: it holds the log's lock, waits until this one has opened the log to wait
    // for it, then keeps the full log as the previous one and writes a report of its own to a new
    // one, as its append does, and lets go of the lock.
    const int fd = ::open(log.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::_Exit(1);
    char c = 'L';
    if (::write(locked[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) std::_Exit(2);
    const auto opened = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(parent) + "/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(entry.path(), lec) == log) return true;
      }
      return false;
    };
    for (int i = 0; i < 5000 && !opened(); ++i) ::usleep(1000);
    if (::rename(log.c_str(), previous.c_str()) != 0) std::_Exit(3);
    TzfExceptionHook own(rtl::u16(log.string()));
    TzfRaiseInfo info;
    info.HasObject = true;
    info.ClassName = "EConvertError";
    info.HasMessage = true;
    info.Message = u"the other process";
    own.Report(info);
    ::close(fd);
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  Hook->ReportSignal(SIGSEGV, nullptr, nullptr);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ(fs::file_size(previous), static_cast<uintmax_t>(zfCrashLogMaxSize - 64));
  const std::vector<UnicodeString> entries = Entries();
  ASSERT_EQ(entries.size(), 2u) << rtl::u8(Log());
  EXPECT_NE(entries[0].find(u"\r\nMessage: the other process\r\n"), UnicodeString::npos);
  EXPECT_NE(entries[1].find(u"\r\n    ExceptionCode: $C0000005 = "), UnicodeString::npos);
}

// A signal another process sends (kill) is no fault: the report says who sent it, not an access
// violation at the address its process number overlaps; SIGBUS the same.
TEST_F(SignalReportTest, ASignalSentByAnotherProcessNamesItsSender) {
  for (const int signal : {SIGSEGV, SIGBUS}) {
    RemoveLog();
    const fs::path senderFile = Dir / "sender";
    EXPECT_DEATH(
        {
          TSignalHook hook(LogPath());
          const pid_t target = ::getpid();
          if (::fork() == 0) {
            std::ofstream(senderFile) << ::getpid();
            ::kill(target, signal);
            std::_Exit(0);
          }
          for (;;) ::pause();
        },
        "");
    int sender = 0;
    std::ifstream(senderFile) >> sender;
    ASSERT_GT(sender, 0);
    const UnicodeString report = OneWholeReport();
    ASSERT_FALSE(report.empty()) << rtl::u8(Log());
    const UnicodeString name = signal == SIGSEGV ? u"SIGSEGV" : u"SIGBUS";
    EXPECT_NE(report.find(u"\r\n    ExceptionCode: $00000000 = " + name + u" sent by process " +
                          rtl::IntToStr(sender) + u" (user " + rtl::IntToStr(static_cast<int64_t>(::getuid())) +
                          u"), not raised by a fault of this process\r\n"),
              UnicodeString::npos)
        << rtl::u8(report);
    EXPECT_NE(report.find(u"\r\n    ExceptionAddress: $0000000000000000\r\n"), UnicodeString::npos);
    EXPECT_EQ(report.find(u"EXCEPTION_"), UnicodeString::npos);
  }
}

#if defined(__x86_64__)
// A frame chain that leads out of code (a broken stack): the report lists the frames in code only.
uintptr_t gForgedFrames[4];
__attribute__((noinline)) void FaultWithAForgedFrameChain() {
  // The frame pointer's chain: a "return address" in this data, then one in code.
  gForgedFrames[0] = reinterpret_cast<uintptr_t>(&gForgedFrames[2]);
  gForgedFrames[1] = reinterpret_cast<uintptr_t>(&gForgedFrames[3]);
  gForgedFrames[2] = 0;
  gForgedFrames[3] = reinterpret_cast<uintptr_t>(&Fault) + 1;
  volatile int* page = FaultingPage();
  asm volatile("mov %0, %%rbp\n\tmovl $1, (%1)" : : "r"(gForgedFrames), "r"(page) : "memory");
}

TEST_F(SignalReportTest, FramesOutsideCodeEndTheCallstack) {
  EXPECT_DEATH(
      {
        TSignalHook hook(LogPath());
        FaultWithAForgedFrameChain();
      },
      "");
  const UnicodeString report = OneWholeReport();
  ASSERT_FALSE(report.empty()) << rtl::u8(Log());
  const UnicodeString frames = Frames(report);
  EXPECT_EQ(Count(frames, u"\r\n["), 0u) << "one frame only\n" << rtl::u8(frames);
  EXPECT_EQ(frames.find(u"["), 0u);
  EXPECT_NE(frames.find(u" test_foundation+$"), UnicodeString::npos) << rtl::u8(frames);
}
#endif

// A memory map far larger than one piece of it (thousands of mappings before the C library's):
// the frame in the C library is still named.
TEST_F(SignalReportTest, AFrameIsNamedWhereverItLiesInALargeMemoryMap) {
  constexpr int kMappings = 3000;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  char* area = static_cast<char*>(::mmap(nullptr, kMappings * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  for (int i = 0; i < kMappings; i += 2) ::mprotect(area + i * page, page, PROT_NONE);  // one line each
  {
    std::ifstream in("/proc/self/maps");
    const std::string maps(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(maps.find("libc.so"), size_t{64 * 1024}) << "the C library's lines come after the mappings";
  }
  EXPECT_DEATH(
      {
        TSignalHook hook(LogPath());
        volatile size_t length = 16;
        std::memset(const_cast<int*>(FaultingPage()), 0, length);
      },
      "");
  ::munmap(area, kMappings * page);
  const UnicodeString report = OneWholeReport();
  ASSERT_FALSE(report.empty()) << rtl::u8(Log());
  const UnicodeString frames = Frames(report);
  EXPECT_NE(frames.substr(0, frames.find(u"\r\n")).find(u" libc.so"), UnicodeString::npos) << rtl::u8(frames);
}

}  // namespace
}  // namespace zf::test
