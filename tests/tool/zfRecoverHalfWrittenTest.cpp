// The zfRecover program on a log table that a commit without a fail-safe journal left half-written:
// the before-images could not be written (every write to the folder's journal fails), so the commit
// went on under the half-written mark alone, and its process was killed half-way through the
// write-out (static record engine) or the disk was full from the same write call on (variable
// record engine). A fresh process refuses the table with the text that
// names the recovery tool; the program still salvages it and puts the recovered table in place,
// which opens again and carries no mark, while the backup keeps its own.
//
// The commits run in forked children with engines of their own, so the test itself starts no
// engine and stays single-threaded until they are done.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/tool/zfRecoverRunSupport.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// One commit without a journal: a new text for every third record of the log.
uint32_t ChangeTexts(TChildEngine& aEngine) {
  return InOnePlainCommit(*aEngine.Db, u"BuildLog",
                          [](TzfAbstractCursor& aCursor) { return ChangeEveryThirdRecord(aCursor, 3); });
}

// The answer of a fresh process's open of aTable: "0 <records>" or "<code> <message>".
std::string OpenInFreshProcess(const fs::path& aDir, const UnicodeString& aTable) {
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aDir, 0, u"dvl7");
    TzfAbstractCursor* c = nullptr;
    const uint32_t r = engine.Db->CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false);
    if (r != 0) return std::to_string(r) + " " + MessageOf(r);
    uint32_t count = 0;
    c->GetRecordCountEx(rcoTotalRecordCount, count, false);
    c->Free();
    return "0 " + std::to_string(count);
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  return run.Output;
}

int MarkOf(const fs::path& aFile) {
  std::ifstream f(aFile, std::ios::binary);
  char header[32] = {};
  f.read(header, sizeof header);
  return header[19];
}

class RecoverHalfWritten : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = fs::path(ZF_TOOL_WORK_DIR) / (std::string("half_") + info->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir / "tables");
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }

  fs::path Dir, Exe;
};

TEST_F(RecoverHalfWritten, TheToolRecoversATableLeftByAKillOrAFullDisk) {
  struct TCase {
    const char* Name;
    bool Variable;
    bool Kill;  // else the disk is full from the chosen write call on
  };
  for (const TCase& tc : {TCase{"static engine, killed", false, true}, TCase{"variable engine, disk full", true, false}}) {
    SCOPED_TRACE(tc.Name);
    const fs::path tables = Dir / "tables";
    fs::remove_all(tables);
    fs::create_directories(tables);
    const fs::path table = tables / "BuildLog.dvl7";
    // The log, and the commit's write calls when nothing disturbs it (on a copy).
    const TChildRun made = RunInChild([&] {
      zfStartServer();
      kit::TLogOptions o;
      o.Records = 300;
      o.Variable = tc.Variable;
      kit::MakeLogTable(table.string(), o);
      fs::copy_file(table, Dir / "pristine.dvl7", fs::copy_options::overwrite_existing);
      TChildEngine engine(tables, 0, u"dvl7");
      TFileFaults faults;
      TFileFaults::FailWritesTo(".z$2");
      const uint32_t code = ChangeTexts(engine);
      return std::to_string(code) + " " + std::to_string(TFileFaults::Writes());
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    uint32_t code = 1;
    int64_t writes = 0;
    std::istringstream(made.Output) >> code >> writes;
    ASSERT_EQ(code, 0u);
    ASSERT_GE(writes, 4);
    EXPECT_EQ(MarkOf(table), 0);
    fs::copy_file(Dir / "pristine.dvl7", table, fs::copy_options::overwrite_existing);

    const int64_t half = (writes + 1) / 2;
    const TChildRun failed = RunInChild([&] {
      TChildEngine engine(tables, 0, u"dvl7");
      TFileFaults faults;
      TFileFaults::FailWritesTo(".z$2");
      if (tc.Kill)
        TFileFaults::KillAtWrite(half);
      else
        TFileFaults::FailWritesFrom(half);
      const uint32_t answer = ChangeTexts(engine);
      TFileFaults::KillAtWrite(0);
      TFileFaults::FailWritesFrom(0);
      return std::to_string(answer);
    });
    if (tc.Kill) {
      ASSERT_TRUE(failed.Killed()) << failed.Describe();
    } else {
      ASSERT_TRUE(failed.Succeeded()) << failed.Describe();
      EXPECT_EQ(failed.Output, std::to_string(zfErrWriteErr));
    }
    EXPECT_EQ(MarkOf(table), 1);
    const std::string refused = OpenInFreshProcess(tables, u"BuildLog");
    EXPECT_EQ(refused.rfind("8962 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Recover the table with the recovery tool (zfRecover \"" + table.string() + "\")."),
              std::string::npos)
        << refused;

    TChild run(Exe, {"--headless", table.string()}, Dir);
    EXPECT_EQ(run.Wait(std::chrono::seconds(120)), 0) << run.StdErr();
    const std::vector<std::string> out = SplitLines(run.StdOut());
    ASSERT_GE(out.size(), 4u) << run.StdOut();
    EXPECT_EQ(out[0], "INFO  Trying to recover table " + table.string());
    EXPECT_EQ(out[1], "INFO  Recover operation completed.");
    // The stored count of a half-written table is no count.
    EXPECT_EQ(out[2].rfind("WARN  Source table BuildLog could not be counted: ", 0), 0u) << out[2];
    EXPECT_NE(out[2].find("BuildLog.dvl7\" was left half-written"), std::string::npos) << out[2];
    unsigned long long recovered = 0, lost = 0;
    ASSERT_EQ(std::sscanf(out[3].c_str(), "WARN  Out of an unknown number of records %llu have been recovered and %llu have failed.",
                          &recovered, &lost),
              2)
        << out[3];
    EXPECT_GT(recovered, 0u);
    // The engine renames the source itself: its dictionary is read although the table is marked.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& l) { return l.rfind("INFO  Source table has been renamed to BuildLog_Backup_", 0) == 0; }),
              1)
        << run.StdOut();
    EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");

    // The recovered table has the name and opens; its commits left no mark. The backup keeps the
    // source as it was, mark and all.
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(tables))
      if (e.path().filename().string().rfind("BuildLog_Backup_", 0) == 0) backups.push_back(e.path().filename().string());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(MarkOf(table), 0);
    EXPECT_EQ(MarkOf(tables / backups[0]), 1);
    const std::string reopened = OpenInFreshProcess(tables, u"BuildLog");
    unsigned long long rows = 0;
    ASSERT_EQ(std::sscanf(reopened.c_str(), "0 %llu", &rows), 1) << reopened;
    EXPECT_GE(rows, recovered);
    EXPECT_LE(rows, recovered + lost);
  }
}

}  // namespace
}  // namespace zf::test
