// Signals other than KILL reach a process while it commits: one that ends the process (TERM, INT,
// HUP with their default action) leaves the table as some sequence of whole commits that holds
// every fail-safe commit that returned; one the process handles without restarting calls (a
// handler installed without SA_RESTART, sent over and over) changes nothing of what it commits.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

constexpr int32_t kCommits = 8;

// Commit aIndex of the run: fail-safe when odd; a new name for every fifth record and two records.
uint32_t SignalCommit(TzfServerDatabase& aDb, int32_t aIndex) {
  return RenameEveryNthAndInsert(aDb, aIndex % 2 == 1, aIndex, 5, u"s", 20000 + 2 * aIndex, 20001 + 2 * aIndex);
}

void NoOp(int) {}

class SignalDuringCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    if (IsSkipped()) return;
    BuildSampleFolder(Pristine.Path, 120);
    // T after each prefix of the run.
    CopyTo(Work.Path);
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      std::string out = TableSnapshot(*engine.Db, u"T") + kSeparator;
      for (int32_t i = 0; i < kCommits; ++i) {
        EXPECT_EQ(SignalCommit(*engine.Db, i), 0u);
        out += TableSnapshot(*engine.Db, u"T") + kSeparator;
      }
      return out;
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    for (size_t at = 0; at < run.Output.size();) {
      const size_t end = run.Output.find(kSeparator, at);
      Expected.push_back(run.Output.substr(at, end - at));
      at = end + kSeparator.size();
    }
    ASSERT_EQ(Expected.size(), size_t(kCommits + 1));
  }

  void CopyTo(const std::filesystem::path& aDir) {
    std::filesystem::remove_all(aDir);
    std::filesystem::copy(Pristine.Path, aDir, std::filesystem::copy_options::recursive);
  }

  // Runs the commits in a process of its own, which writes a byte to aReturned after each commit
  // that returned; with aHandled it handles aSignal without restarting calls. aSend sends the
  // signals to the process.
  std::vector<int32_t> RunCommits(int aSignal, bool aHandled, const std::function<void(pid_t)>& aSend, int& aStatus) {
    int returned[2];
    EXPECT_EQ(::pipe(returned), 0);
    // Installed before the fork, so that the first signal finds it; the test process's own comes back.
    struct sigaction before {};
    if (aHandled) {
      struct sigaction sa {};
      sa.sa_handler = &NoOp;
      sa.sa_flags = 0;  // calls are interrupted, not restarted
      ::sigaction(aSignal, &sa, &before);
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(returned[0]);
      int code = 0;
      {
        TChildEngine engine(Work.Path);
        for (int32_t i = 0; i < kCommits; ++i) {
          const uint32_t r = SignalCommit(*engine.Db, i);
          if (r != 0) {
            code = 3;
            break;
          }
          const uint8_t b = uint8_t(i);
          (void)!::write(returned[1], &b, 1);
        }
      }
      ::_exit(code);
    }
    ::close(returned[1]);
    if (aHandled) ::sigaction(aSignal, &before, nullptr);
    aSend(pid);
    std::vector<int32_t> done;
    uint8_t b = 0;
    while (::read(returned[0], &b, 1) == 1) done.push_back(b);
    ::close(returned[0]);
    while (::waitpid(pid, &aStatus, 0) < 0 && errno == EINTR) {
    }
    return done;
  }

  // T as a fresh process reads it, and which prefix of the run that is (-1: none).
  int32_t FreshPrefix(std::string& aRead) {
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      return TableSnapshot(*engine.Db, u"T");
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    aRead = run.Output;
    for (size_t k = Expected.size(); k-- > 0;)
      if (Expected[k] == run.Output) return int32_t(k);
    return -1;
  }

  static inline const std::string kSeparator = "\n\x01--\n";
  TempDir Pristine, Work;
  std::vector<std::string> Expected;
};

// TERM, INT and HUP with their default action, each at a few moments of the run.
TEST_F(SignalDuringCommit, AnEndingSignalLeavesWholeCommitsWithEveryFailSafeOneThatReturned) {
  if (IsSkipped()) return;
  int ended = 0;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    for (const int delayMs : {150, 400, 700, 1000}) {
      SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delayMs) + " ms");
      CopyTo(Work.Path);
      int status = 0;
      const std::vector<int32_t> returned = RunCommits(
          signal, false,
          [&](pid_t aPid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(aPid, signal);
          },
          status);
      if (WIFSIGNALED(status)) ++ended;
      int32_t failSafe = 0;  // the prefix every fail-safe commit that returned belongs to
      for (const int32_t i : returned)
        if (i % 2 == 1) failSafe = i + 1;
      std::string read;
      const int32_t prefix = FreshPrefix(read);
      EXPECT_GE(prefix, failSafe) << "commits that returned: " << returned.size() << "\n"
                                  << (prefix < 0 ? SnapshotDifference(Expected[returned.size()], read) : "");
      EXPECT_LE(prefix, int32_t(returned.size()) + 1);
    }
  std::printf("%d of 12 runs ended by the signal mid-run\n", ended);
}

// INT handled without SA_RESTART, sent every half millisecond through the whole run: every commit
// returns and the table is the run's last state.
TEST_F(SignalDuringCommit, AHandledSignalInterruptingCallsChangesNothing) {
  if (IsSkipped()) return;
  CopyTo(Work.Path);
  int status = 0;
  int sent = 0;
  const std::vector<int32_t> returned = RunCommits(
      SIGINT, true,
      [&](pid_t aPid) {
        // Until the process ended (a zombie still takes the signal; waitpid with WNOHANG tells).
        for (;;) {
          siginfo_t info{};
          if (::waitid(P_PID, id_t(aPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == aPid) break;
          ::kill(aPid, SIGINT);
          ++sent;
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      },
      status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(returned.size(), size_t(kCommits));
  std::string read;
  EXPECT_EQ(FreshPrefix(read), kCommits) << SnapshotDifference(Expected.back(), read);
  std::printf("%d signals sent during the run\n", sent);
}

}  // namespace
}  // namespace zf::test
