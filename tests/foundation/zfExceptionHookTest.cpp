// The exception hook: raises in this process are reported to a crash log of the test's own, one
// whole entry each, with a stack that names the raising function.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
        std::raise(SIGILL);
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

}  // namespace
}  // namespace zf::test
