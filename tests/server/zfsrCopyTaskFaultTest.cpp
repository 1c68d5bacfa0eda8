// Pack, restructure and backup across faults: the process killed at a write call, the disk full
// from a write call on. Afterwards a fresh process finds under the table's name (and, for a backup,
// under the backup's name in the other folder) every record, field, BLOB and index key of before or
// of the finished operation: a swap of the table's files that a kill left half done is finished when
// the folder is next opened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/zfllErrors.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

constexpr int32_t kRecords = 20;
constexpr char kBackupFolder[] = "backup";

// Waits for aTask's end and frees it: its error code.
uint32_t Finish(TzfAbstractTaskInfo* aTask) {
  TzfTaskStatus status;
  bool done = false;
  while (aTask->GetStatus(done, status) == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  aTask->Free();
  return status.tsErrorCode;
}

uint32_t PackT(TChildEngine& aEngine) {
  TzfAbstractTaskInfo* task = nullptr;
  if (const uint32_t r = aEngine.Db->TablePack(u"T", u"", task)) return r;
  return Finish(task);
}

// Restructures "T" to the sample layout with a field "Added" after the others (NULL everywhere).
uint32_t RestructureT(TChildEngine& aEngine) {
  auto old = SampleDictionary();
  auto next = SampleDictionary();
  next->tdFieldsDescriptor->AddField(u"Added", u"", zftInt32, 0, 0, false, nullptr);
  TzfTableMapperDescriptor mapper;
  mapper.MapAllTablesAndFieldsByName(*old, *next, TzfDataLossAction::dlaFail);
  TzfAbstractTaskInfo* task = nullptr;
  if (const uint32_t r = aEngine.Db->TableRestructure(u"T", u"", next.get(), &mapper, false, task)) return r;
  return Finish(task);
}

// A database of the child's session on the backup folder below the child's folder.
TzfServerDatabase* BackupDatabase(TChildEngine& aEngine) {
  TzfAbstractDatabase* d = nullptr;
  EXPECT_EQ(aEngine.Session->DatabaseOpen(d, u"Path", rtl::u16((aEngine.Dir / kBackupFolder).string()), nullptr,
                                          omReadWrite, smShared, 10000),
            0u);
  return static_cast<TzfServerDatabase*>(d);
}

uint32_t BackupT(TChildEngine& aEngine) {
  TzfServerDatabase* target = BackupDatabase(aEngine);
  if (!target) return zfErrInvalidParam;
  TzfAbstractTaskInfo* task = nullptr;
  uint32_t r = aEngine.Db->TableBackup(u"T", u"", target, task);
  if (r == 0) r = Finish(task);
  target->Free();
  return r;
}

// "T" of the folder, then "T" of the backup folder ("none" when it holds no such table).
std::string SnapshotBoth(TChildEngine& aEngine) {
  std::string text = TableSnapshot(*aEngine.Db, u"T") + "== backup\n";
  TzfServerDatabase* target = BackupDatabase(aEngine);
  if (!target) return text + "no database\n";
  bool exists = false;
  if (const uint32_t r = target->TableExists(u"T", u"", exists, false))
    text += "exists answered " + std::to_string(r) + "\n";
  else
    text += exists ? TableSnapshot(*target, u"T") : std::string("none\n");
  target->Free();
  return text;
}

struct TOperationCase {
  const char* Name;
  TFolderOperation Operation;
};
const TOperationCase kOperations[] = {{"pack", &PackT}, {"restructure", &RestructureT}, {"backup", &BackupT}};

class CopyTaskFaults : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }
  // The pristine folder: table "T" of the sample layout with aCount records, and an empty folder
  // for backups below it.
  void MakeTable(int32_t aCount = kRecords) {
    std::filesystem::create_directory(Dir.Path / kBackupFolder);
    BuildSampleFolder(Dir.Path, aCount);
  }
  // Kills (and, with aFullDisk, full disks) at the write calls aCalls picks from the operation's
  // count.
  void Sweep(const TOperationCase& aCase, const std::function<std::vector<int64_t>(int64_t)>& aCalls,
             bool aFullDisk = true) {
    SCOPED_TRACE(aCase.Name);
    TKillSweep sweep(Dir.Path, Work.Path, aCase.Operation, &SnapshotBoth);
    SweepCalls(sweep, aCalls, aFullDisk ? TFullDiskCheck::Table : TFullDiskCheck::None);
  }
  TempDir Dir, Work;
};

// A few write calls of each operation: the first, the half, the last.
TEST_F(CopyTaskFaults, AKillOrAFullDiskLeavesTheTableAsBeforeOrAfter) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  for (const TOperationCase& c : kOperations)
    Sweep(c, [](int64_t aWrites) { return std::vector<int64_t>{1, std::max<int64_t>(1, aWrites / 2), aWrites}; });
}

// The last write calls of each operation, where its new table takes the name: the old table's files
// move aside and the new one's take their place. A kill between any two of them leaves one whole
// table under the name when the folder is next opened.
TEST_F(CopyTaskFaults, AKillDuringTheFinishingRenamesLeavesAWholeTableUnderTheName) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  for (const TOperationCase& c : kOperations)
    Sweep(
        c,
        [](int64_t aWrites) {
          std::vector<int64_t> calls;
          for (int64_t i = std::max<int64_t>(1, aWrites - 11); i <= aWrites; ++i) calls.push_back(i);
          return calls;
        },
        false);
}

// A backup killed part-way leaves no table under the backup's name, and the next backup into the
// same folder is made as if there had been none.
TEST_F(CopyTaskFaults, AKilledBackupLeavesNoTableUnderItsNameAndDoesNotBlockTheNext) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  TKillSweep sweep(Dir.Path, Work.Path, &BackupT, &SnapshotBoth);
  ASSERT_TRUE(sweep.Measure());
  for (const int64_t call : {sweep.OperationWrites / 4, sweep.OperationWrites / 2, sweep.OperationWrites * 3 / 4}) {
    SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(sweep.OperationWrites));
    bool killed = false;
    EXPECT_EQ(sweep.KillAt(call, &killed), "");
    ASSERT_TRUE(killed);
    EXPECT_EQ(sweep.SnapshotOf(Work.Path), sweep.Before) << "a backup under the table's name after the kill";
    const TChildRun again = RunInChild([&] {
      TChildEngine engine(Work.Path);
      EXPECT_EQ(BackupT(engine), 0u);
      return std::string();
    });
    EXPECT_TRUE(again.Succeeded()) << again.Describe();
    EXPECT_EQ(sweep.SnapshotOf(Work.Path), sweep.After);
  }
}

// Every write call of each operation, killed and with the disk full from it on.
TEST_F(CopyTaskFaults, SlowSweepOfEveryWriteCallOfPackRestructureAndBackup) {
  ASSERT_NO_FATAL_FAILURE(MakeTable(30));
  for (const TOperationCase& c : kOperations)
    Sweep(c, [](int64_t aWrites) {
      std::vector<int64_t> calls;
      for (int64_t i = 1; i <= aWrites; ++i) calls.push_back(i);
      return calls;
    });
}

}  // namespace
}  // namespace zf::test
