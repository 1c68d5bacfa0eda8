// What a power loss may leave of the folder of a recovery tool's run that ended with exit code 0: the
// program's whole run is recorded (tests/server/zfsrCrashStates.h) and every state a device may keep
// of that record is checked, as after the machine started again (its unsynced marks of another boot). The table under the name reads whole as the recovered table the run
// left, or the state holds what the next run finishes: that run ends with exit code 0 and leaves
// the recovered table under the name, whole. A state with the recovered table cut short or empty
// under the name fails both.
//
// The states are read in forked children with engines of their own, so the test itself starts no
// engine and stays single-threaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/server/zfsrCrashStates.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/tool/zfRecoverRunSupport.h"
#include "tool/zfRecoverRenames.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

class RecoverCrashStates : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the recorder is preloaded before the sanitizer's runtime, which the thread sanitizer refuses";
#endif
    SkipWhereForkingIsUnsafe();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = FreshFolder(fs::path(ZF_TOOL_WORK_DIR) / (std::string("crash_") + info->name()), true);
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }

  // The table "BuildLog" of aFolder read whole in a fresh process (ReadTableWhole).
  static std::string ReadInFreshProcess(const fs::path& aFolder) {
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(aFolder, 0, u"dvl7");
      return ReadTableWhole(*engine.Db, u"BuildLog");
    });
    return run.Succeeded() ? run.Output : "the reading process ended with " + run.Describe();
  }

  // A state's files are written anew, with identities of their own, where a power loss keeps the
  // files' identities: the record of the renames, which knows its tables by name and by file, gets
  // the identities of the files that stand where its tables stood (a table not yet renamed under its
  // old name).
  static void KeepIdentities(const fs::path& aState) {
    const auto idOf = [&](const std::string& aName, const std::string& aElse) {
      const fs::path file = aState / (aName + ".dvl7");
      return rtl::u8(zfRecoverFileId(rtl::u16((fs::exists(file) ? file : aState / (aElse + ".dvl7")).string())));
    };
    for (const char* record : {"BuildLog.zfRecoverRenames", "BuildLog.zfRecoverRenames.tmp"}) {
      const fs::path file = aState / record;
      if (!fs::exists(file)) continue;
      std::map<std::string, std::string> lines;
      std::vector<std::string> keys;
      for (const std::string& line : SplitLines(ReadTextFile(file))) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return;
        keys.push_back(line.substr(0, eq));
        lines[keys.back()] = line.substr(eq + 1);
      }
      if (lines.count("backup.id")) lines["backup.id"] = idOf(lines["backup"], "BuildLog");
      if (lines.count("recovered.id")) lines["recovered.id"] = idOf(lines["recovered"], "BuildLog");
      if (lines.count("failed.id")) lines["failed.id"] = idOf(lines["failed"], "BuildLog_Failed");
      // Its check made again over the lines as they now stand.
      std::string text;
      for (const std::string& k : keys)
        if (k != "check") text += k + "=" + lines[k] + "\n";
      if (lines.count("check")) text += zfRecoverRenamesCheck(rtl::u16(file.string()), text);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
  }

  // Records the run on a log table whose every tenth record fails (the failed table is kept), then
  // checks the states aOptions builds.
  void Sweep(const TCrashStateOptions& aOptions) {
    const fs::path tables = Dir / "tables";
    const TChildRun made = RunInChild([&] {
      zfStartServer();
      kit::TLogOptions o;
      o.Records = 300;
      o.InvalidEvery = 10;
      kit::MakeLogTable((tables / "BuildLog.dvl7").string(), o);
      return std::string();
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    const TFolderBefore before = TakeFolder(tables);
    const fs::path log = Dir / "record";
    const int status = RunRecorded({Exe.string(), "--headless", (tables / "BuildLog.dvl7").string()}, tables, log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run ended with status " << status;
    const std::string recovered = ReadInFreshProcess(tables);
    ASSERT_EQ(WholeTableProblems(recovered), "");
    const TCrashStates states(before, ReadCrashRecord(log));
    const fs::path state = Dir / "state";
    size_t whole = 0, finished = 0;
    states.Build(aOptions, [&](const TCrashState& aState) {
      WriteCrashState(aState.Files, state);
      // Opened as after the machine started again, by the reading process and the next run alike.
      MarksOfAnotherBoot(state);
      if (ReadInFreshProcess(state) == recovered) {
        ++whole;
        return true;
      }
      KeepIdentities(state);
      TChild next(Exe, {"--headless", (state / "BuildLog.dvl7").string()}, Dir, "next.txt");
      const int code = next.Wait(std::chrono::seconds(120));
      EXPECT_EQ(code, 0) << aState.What << ": the next run\n" << next.StdOut();
      EXPECT_EQ(ReadInFreshProcess(state), recovered) << aState.What << ": after the next run\n" << next.StdOut();
      ++finished;
      return !HasFailure();
    });
    std::printf("%zu calls recorded: %zu states hold the recovered table, the next run finishes %zu\n",
                states.RecordedCalls().size(), whole, finished);
    EXPECT_GT(whole, 0u);
  }

  fs::path Dir, Exe;
};

// A few cuts, each a few ways.
TEST_F(RecoverCrashStates, AfterTheRunEveryStateHoldsTheRecoveredTableOrOneTheNextRunFinishes) {
  TCrashStateOptions options;
  options.MaxCuts = 4;
  options.PrefixesPerCut = 1;
  options.SubsetsPerCut = 1;
  options.TornPerCut = 1;
  options.LostPerCut = 1;
  Sweep(options);
}

// Every cut, every prefix, torn write, lost unlink and lost flag write.
TEST_F(RecoverCrashStates, SlowEveryStateOfEveryCut) {
  TCrashStateOptions options;
  options.PrefixesPerCut = -1;
  options.SubsetsPerCut = 4;
  options.TornPerCut = -1;
  options.LostPerCut = -1;
  Sweep(options);
}

}  // namespace
}  // namespace zf::test
