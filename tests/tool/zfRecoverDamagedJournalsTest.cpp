// The zfRecover program on a log table named by several damaged journals of its folder (a commit
// stopped with its journal complete and its write-out begun, the journal then torn, and a copy of
// it under another name):
// the run names every journal to move before it touches anything, and once they are moved as told
// it recovers the table whole.
//
// The commits run in forked children with engines of their own, so the test itself starts no
// engine and stays single-threaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/zfseHeaderAccess.h"
#include "storage/zfseJournalEngine.h"
#include "storage/zfsrFile.h"
#include "tests/server/zfsrCrashStates.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/tool/zfRecoverRunSupport.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> JournalsOf(const fs::path& aDir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(aDir))
    if (e.path().extension() == ".z$2") out.push_back(e.path());
  return out;
}

class RecoverDamagedJournals : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = FreshFolder(fs::path(ZF_TOOL_WORK_DIR) / (std::string("journals_") + info->name()), true);
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }
  fs::path Dir, Exe;
};

TEST_F(RecoverDamagedJournals, TheRunNamesEveryJournalToMoveAndRecoversOnceTheyAreMoved) {
  const fs::path tables = Dir / "tables";
  const TChildRun made = RunInChild([&] {
    TChildEngine engine(tables, 0, u"dvl7");
    if (const uint32_t r = BuildSampleTable(*engine.Db, u"T", 80)) return "build " + std::to_string(r);
    const std::string before = ReadTableWhole(*engine.Db, u"T");
    zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) { return aPoint == TzfJournalCrashPoint::jcpFinalized; };
    const uint32_t r = RenameEveryNthAndInsert(*engine.Db, true, 1, 2, u"stopped", 5000, 5010);
    zfJournalCrashHook = {};
    return r != 0 ? before : std::string("the stopped commit was not stopped");
  });
  ASSERT_TRUE(made.Succeeded()) << made.Describe();
  ASSERT_EQ(made.Output.rfind("== storage order", 0), 0u) << made.Output.substr(0, 200);
  ASSERT_EQ(JournalsOf(tables).size(), 1u);
  const fs::path first = JournalsOf(tables)[0];
  // Its last image torn, and a second copy of it under another name: two damaged journals of T.
  std::string j = ReadWholeFile(first);
  for (size_t i = j.size() - 600; i < j.size() - 100; ++i) j[i] = char(0xA5);
  std::ofstream(first, std::ios::binary | std::ios::trunc) << j;
  const fs::path second = tables / ("9" + first.filename().string());
  std::ofstream(second, std::ios::binary) << j;

  const fs::path table = tables / "T.dvl7";
  // The stopped commit's write-out begun: T marked as journalled (over a file no write-out
  // touched, a journal written in one call and damaged is a cut write: stale).
  {
    std::string file = ReadWholeFile(table);
    ASSERT_GT(file.size(), size_t(kzfHdrHalfWritten));
    file[kzfHdrHalfWritten] = char(kzfMarkJournalled);
    std::ofstream(table, std::ios::binary | std::ios::trunc) << file;
  }
  std::string said;
  {
    TChild run(Exe, {"--headless", table.string()}, Dir);
    const int exit = run.Wait(std::chrono::seconds(120));
    said = run.StdOut() + run.StdErr();
    EXPECT_EQ(exit, 1) << said;
  }
  EXPECT_NE(said.find(first.string()), std::string::npos) << said;
  EXPECT_NE(said.find(second.string()), std::string::npos) << said;
  EXPECT_EQ(said.find("finalized successfully"), std::string::npos) << said;
  EXPECT_TRUE(fs::exists(table));

  for (const fs::path& p : {first, second}) fs::rename(p, Dir / p.filename());
  TChild again(Exe, {"--headless", table.string()}, Dir, "again.txt");
  EXPECT_EQ(again.Wait(std::chrono::seconds(120)), 0) << again.StdOut() << again.StdErr();
  EXPECT_NE(again.StdOut().find("finalized successfully"), std::string::npos) << again.StdOut();
  const TChildRun read = RunInChild([&] {
    TChildEngine engine(tables, 0, u"dvl7");
    return ReadTableWhole(*engine.Db, u"T");
  });
  ASSERT_TRUE(read.Succeeded()) << read.Describe();
  EXPECT_EQ(WholeTableProblems(read.Output), "");
}

}  // namespace
}  // namespace zf::test
