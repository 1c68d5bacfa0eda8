// A process that holds a folder open for writing (a table open, a plain commit's journal kept for
// the next commit, the flush thread running) forks. The child shares the parent's open files and
// their locks, but not its threads: whatever the child does with the folder, the parent's
// commits must stay whole and the folder must never have two writers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

// One commit on T: a new name for every seventh record and one new record.
uint32_t ForkCommit(TzfServerDatabase& aDb, bool aFailSafe, int32_t aIndex) {
  return RenameEveryNthAndInsert(aDb, aFailSafe, aIndex, 7, u"f", 50000 + aIndex, 50000 + aIndex);
}

// What the forked child does.
enum class TChildDoes {
  cdNewEngine,       // opens the folder with an engine of its own and commits
  cdParentsEngine,   // commits through the database it inherited from the parent
  cdLivesOn          // nothing with the folder: it only outlives the parent's use of it
};

// What a writer and its forked child did.
struct TForkOutcome {
  std::string ChildReport;    // what the child said, and any failed commit of the writer after it
  std::string WriterProblem;  // how the writer's process ended, when not well
  std::string Snapshot;  // T as the writer read it after its last commit
};

// Runs, in a process of its own, a writer that forks a child doing aDoes while it holds T open,
// then commits twice more; answers the child's report and the table as the writer left it.
TForkOutcome RunForkedWriter(const std::filesystem::path& aDir, TChildDoes aDoes) {
  TForkOutcome outcome;
  const TChildRun run = RunInChild([&] {
    std::string out;
    TChildEngine engine(aDir);
    if (const uint32_t r = ForkCommit(*engine.Db, false, 1)) return "first commit answered " + std::to_string(r);
    TzfAbstractCursor* held = nullptr;
    if (const uint32_t r = engine.Db->CursorOpen(held, u"T", u"", omReadWrite, smShared, 5000, false))
      return "the held cursor answered " + std::to_string(r);
    int report[2];
    if (::pipe(report) != 0) return std::string("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::alarm(30);  // a child that hangs ends
      std::string said;
      if (aDoes == TChildDoes::cdNewEngine) {
        // The engine of the child is made by hand: it must not finish the parent's objects.
        auto own = std::make_unique<TzfServerEngine>();
        own->SetName(u"Forked");
        own->SetMaxRAM(16);
        own->SetTempStoreSize(0);
        own->Open();
        TzfAbstractSession* s = nullptr;
        uint32_t r = own->SessionOpen(s, u"bob", u"", u"test", 10000);
        TzfAbstractDatabase* d = nullptr;
        if (r == 0) r = s->DatabaseOpen(d, u"Path", rtl::u16(aDir.string()), nullptr, omReadWrite, smShared, 10000);
        if (r == 0) r = ForkCommit(*static_cast<TzfServerDatabase*>(d), true, 2);
        said = "child commit " + std::to_string(r);
      } else if (aDoes == TChildDoes::cdParentsEngine) {
        said = "child commit " + std::to_string(ForkCommit(*engine.Db, true, 2));
      } else {
        ::sleep(3);
        said = "child lived on";
      }
      (void)!::write(report[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(report[1]);
    if (aDoes != TChildDoes::cdLivesOn) {
      char buffer[512];
      const ssize_t n = ::read(report[0], buffer, sizeof buffer);
      if (n > 0) out.assign(buffer, size_t(n));
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status)) out += " (child ended with status " + std::to_string(status) + ")";
    }
    held->Free();
    uint32_t r = ForkCommit(*engine.Db, false, 3);
    if (r == 0) r = ForkCommit(*engine.Db, true, 4);
    if (r != 0) out += "\nwriter commit answered " + std::to_string(r) + " " + MessageOf(r);
    out += "\n\x01" + TableSnapshot(*engine.Db, u"T");
    if (aDoes == TChildDoes::cdLivesOn) {
      // The folder let go while the child still lives: a process of its own must be able to
      // write it now.
      engine.FreeDatabases();
      const pid_t other = ::fork();
      if (other == 0) {
        ::alarm(30);
        auto own = std::make_unique<TzfServerEngine>();
        own->SetName(u"Other");
        own->SetMaxRAM(16);
        own->SetTempStoreSize(0);
        own->Open();
        TzfAbstractSession* s = nullptr;
        uint32_t rr = own->SessionOpen(s, u"carol", u"", u"test", 10000);
        TzfAbstractDatabase* d = nullptr;
        if (rr == 0)
          rr = s->DatabaseOpen(d, u"Path", rtl::u16(aDir.string()), nullptr, omReadWrite, smShared, 10000);
        (void)d;
        ::_exit(rr == 0 ? 0 : 1);
      }
      int status = 0;
      ::waitpid(other, &status, 0);
      out = "folder after let go: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 99) + out;
      char buffer[512];
      const ssize_t n = ::read(report[0], buffer, sizeof buffer);
      if (n > 0) out = std::string(buffer, size_t(n)) + "; " + out;
      ::waitpid(pid, &status, 0);
    }
    ::close(report[0]);
    return out;
  });
  const size_t cut = run.Output.find("\n\x01");
  outcome.ChildReport = run.Output.substr(0, cut);
  if (cut != std::string::npos) outcome.Snapshot = run.Output.substr(cut + 2);
  if (!run.Succeeded()) outcome.WriterProblem = "the writer ended with " + run.Describe();
  return outcome;
}

class ForkedWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    if (IsSkipped()) return;
    BuildSampleFolder(Dir.Path, 60);
  }
  TempDir Dir;
};

// Runs the writer with a child that does aDoes; the parent's commits must be what a fresh process
// reads, whole. Answers the outcome.
TForkOutcome ExpectParentsCommitsWhole(const std::filesystem::path& aDir, TChildDoes aDoes) {
  const TForkOutcome o = RunForkedWriter(aDir, aDoes);
  EXPECT_EQ(o.WriterProblem, "");
  EXPECT_EQ(o.ChildReport.find("writer commit"), std::string::npos) << o.ChildReport;
  const TChildRun fresh = RunInChild([&] {
    TChildEngine engine(aDir);
    return TableSnapshot(*engine.Db, u"T");
  });
  EXPECT_TRUE(fresh.Succeeded()) << fresh.Describe();
  EXPECT_EQ(fresh.Output, o.Snapshot) << SnapshotDifference(o.Snapshot, fresh.Output);
  EXPECT_NE(o.Snapshot.find("f4-"), std::string::npos) << "the writer's last commit is there";
  return o;
}

// A child that commits through the engine it inherited writes files the parent's cache knows
// nothing of, beside the parent's own commits: the commit is refused before anything is written,
// and the parent's commits stay whole.
TEST_F(ForkedWriter, AChildCannotCommitThroughTheParentsEngine) {
  if (IsSkipped()) return;
  const TForkOutcome o = ExpectParentsCommitsWhole(Dir.Path, TChildDoes::cdParentsEngine);
  EXPECT_EQ(o.ChildReport.rfind("child commit ", 0), 0u) << o.ChildReport;
  EXPECT_EQ(o.ChildReport, "child commit " + std::to_string(zfErrReadOnlyDb))
      << "a commit that returned is lost: the table holds " << (o.Snapshot.find("f2-") == std::string::npos ? "none" : "some")
      << " of it";
}

// A child that opens the folder with an engine of its own finds it held by its parent; one that
// only lives on does not keep the folder from a writer once the parent let it go.
TEST_F(ForkedWriter, AChildFindsTheFolderHeldAndNeverHoldsItItself) {
  if (IsSkipped()) return;
  for (const TChildDoes does : {TChildDoes::cdNewEngine, TChildDoes::cdLivesOn}) {
    TempDir copy;
    std::filesystem::remove_all(copy.Path);
    std::filesystem::copy(Dir.Path, copy.Path, std::filesystem::copy_options::recursive);
    const TForkOutcome o = ExpectParentsCommitsWhole(copy.Path, does);
    EXPECT_EQ(o.ChildReport, does == TChildDoes::cdNewEngine ? "child commit " + std::to_string(zfErrReadOnlyDb)
                                                             : std::string("child lived on; folder after let go: 0"));
  }
}

}  // namespace
}  // namespace zf::test
