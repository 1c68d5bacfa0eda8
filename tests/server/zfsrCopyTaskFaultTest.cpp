// Pack, restructure and backup across faults: the process killed at a write call, the disk full
// from a write call on, a folder's sync that fails. Afterwards a fresh process finds under the table's name (and, for a backup,
// under the backup's name in the other folder) every record, field, BLOB and index key of before or
// of the finished operation: a swap of the table's files that a kill left half done is finished when
// the folder is next opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "foundation/zfllErrors.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "server/zfsrServerFolder.h"
#include "storage/zfsrDataDictionary.h"
#include "tests/foundation/zfCaptureLog.h"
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

// Restructures "T" to the sample layout (aFilesApart: in three files) with a field "Added" after
// the others (NULL everywhere).
uint32_t RestructureTo(TChildEngine& aEngine, bool aFilesApart) {
  auto old = SampleDictionary();
  auto next = SampleDictionary(aFilesApart);
  next->tdFieldsDescriptor->AddField(u"Added", u"", zftInt32, 0, 0, false, nullptr);
  TzfTableMapperDescriptor mapper;
  mapper.MapAllTablesAndFieldsByName(*old, *next, TzfDataLossAction::dlaFail);
  TzfAbstractTaskInfo* task = nullptr;
  if (const uint32_t r = aEngine.Db->TableRestructure(u"T", u"", next.get(), &mapper, false, task)) return r;
  return Finish(task);
}

uint32_t RestructureT(TChildEngine& aEngine) { return RestructureTo(aEngine, false); }

// A database of the child's session on the folder aDir (the caller frees it).
TzfServerDatabase* DatabaseAt(TChildEngine& aEngine, const std::filesystem::path& aDir) {
  TzfAbstractDatabase* d = nullptr;
  EXPECT_EQ(aEngine.Session->DatabaseOpen(d, u"Path", rtl::u16(aDir.string()), nullptr, omReadWrite, smShared, 10000),
            0u);
  return static_cast<TzfServerDatabase*>(d);
}

// A database of the child's session on the backup folder below the child's folder.
TzfServerDatabase* BackupDatabase(TChildEngine& aEngine) { return DatabaseAt(aEngine, aEngine.Dir / kBackupFolder); }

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
  const char* Working;  // the name of its working table
};
const TOperationCase kOperations[] = {
    {"pack", &PackT, "_PACK"}, {"restructure", &RestructureT, "_REST"}, {"backup", &BackupT, "_BACK"}};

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
  // Points in the copy, before the backup takes its name (its last writes: the swap, then the drop of
  // the job's id from the table under the name).
  for (const int64_t call : {sweep.OperationWrites / 6, sweep.OperationWrites / 3, sweep.OperationWrites / 2}) {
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

// The path of a recorded call with its folder made canonical (the engine names files under the
// folder as it was given, the descriptor links under the resolved folder).
std::string Canonical(const std::string& aPath) {
  const std::filesystem::path p(aPath);
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(p.parent_path(), ec);
  return ((ec ? p.parent_path() : folder) / p.filename()).string();
}

// What is out of order in aEvents, the recorded calls of a copy whose new table takes the name
// aName in aFolder: every file of the new table is synced after its last write and before the
// swap marker's rename publishes the marker, the folder is synced after the new files were created
// and before that rename, the marker is synced before it, and no file of the old table is unlinked
// before the marker is published and its folder synced, nor is the new table written under its name
// while the swap runs. "" when all holds.
std::string SyncOrderFaults(const std::vector<TFileEvent>& aEvents, const std::filesystem::path& aFolder,
                            const std::string& aName, size_t aNewFiles) {
  std::vector<TFileEvent> events = aEvents;
  for (TFileEvent& e : events) {
    std::snprintf(e.Path, sizeof e.Path, "%s", Canonical(e.Path).c_str());
    if (e.Path2[0] != 0) std::snprintf(e.Path2, sizeof e.Path2, "%s", Canonical(e.Path2).c_str());
  }
  const std::string folder = std::filesystem::weakly_canonical(aFolder).string();
  const auto name = [](const char* aPath) { return std::filesystem::path(aPath).filename().string(); };
  const auto last = [&](char aKind, const std::string& aPath, size_t aBefore) -> int64_t {
    for (size_t i = aBefore; i-- > 0;)
      if (events[i].Kind == aKind && aPath == events[i].Path) return int64_t(i);
    return -1;
  };
  // The marker's publication: its rename from the temporary name.
  int64_t marker = -1;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].Kind == 'r' && name(events[i].Path2) == "zfSwap." + aName) marker = int64_t(i);
  if (marker < 0) return "no swap marker was published\n";
  std::string out;
  const TFileEvent& published = events[size_t(marker)];
  if (last('s', published.Path, size_t(marker)) < 0) out += "the marker was not synced before its rename\n";
  // The new table's files: those renamed onto the name after the marker.
  std::vector<std::string> fresh;
  for (size_t i = size_t(marker) + 1; i < events.size(); ++i)
    if (events[i].Kind == 'r' && name(events[i].Path2).rfind(aName + ".", 0) == 0) fresh.push_back(events[i].Path);
  if (fresh.size() != aNewFiles)
    out += std::to_string(fresh.size()) + " new files moved onto the name, not " + std::to_string(aNewFiles) + "\n";
  int64_t created = -1;
  for (const std::string& f : fresh) {
    const int64_t write = last('w', f, size_t(marker));
    const int64_t sync = last('s', f, size_t(marker));
    if (sync < 0 || sync < write) out += name(f.c_str()) + " was not synced after its last write before the marker\n";
    for (size_t i = size_t(marker) + 1; i < events.size(); ++i)
      if (events[i].Kind == 'w' && f == events[i].Path) out += name(f.c_str()) + " was written after the marker\n";
    created = std::max(created, last('c', f, size_t(marker)));
  }
  if (created < 0) out += "the new files' creation was not seen\n";
  bool folderSynced = false;
  for (int64_t i = created + 1; i < marker; ++i)
    if (events[size_t(i)].Kind == 's' && folder == events[size_t(i)].Path) folderSynced = true;
  if (!folderSynced) out += "the folder was not synced between the new files' creation and the marker\n";
  // The old table's files: those renamed aside after the marker; none is unlinked before it, and
  // the new table is not written under its name before the first is.
  std::vector<std::string> old, placed;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Kind == 'r' && name(events[i].Path).rfind(aName + ".", 0) == 0) old.push_back(events[i].Path2);
    if (events[i].Kind == 'r' && name(events[i].Path2).rfind(aName + ".", 0) == 0) placed.push_back(events[i].Path2);
  }
  for (size_t i = 0; i < events.size(); ++i) {
    // Once the swap's marker is gone the swap is over (a backup has no old table to delete).
    if (events[i].Kind == 'u' && name(events[i].Path) == "zfSwap." + aName) break;
    if (events[i].Kind == 'w' && int64_t(i) > marker &&
        std::find(placed.begin(), placed.end(), events[i].Path) != placed.end())
      out += name(events[i].Path) + " was written under the name before the old table was deleted\n";
    if (events[i].Kind != 'u' || std::find(old.begin(), old.end(), events[i].Path) == old.end()) continue;
    if (int64_t(i) < marker) out += "an old file was unlinked before the marker\n";
    bool synced = false;
    for (int64_t k = marker + 1; k < int64_t(i); ++k)
      if (events[size_t(k)].Kind == 's' && folder == events[size_t(k)].Path) synced = true;
    if (!synced) out += "an old file was unlinked before the marker's folder was synced\n";
    break;
  }
  return out;
}

// What each copy makes durable, and in what order: its new table's data, index and BLOB files and
// their folder entries before the swap marker is published, the marker before the old table's
// files are deleted. The table keeps its indexes and BLOBs in files of their own (a backup copies
// the fields only: its table is one file).
TEST_F(CopyTaskFaults, TheNewTableIsOnDiskBeforeTheMarkerAndTheMarkerBeforeTheOldTableGoes) {
  std::filesystem::create_directory(Dir.Path / kBackupFolder);
  ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(Dir.Path, kRecords, true));
  const struct {
    const char* Name;
    TFolderOperation Operation;
    size_t NewFiles;
  } cases[] = {{"pack", &PackT, 3},
               {"restructure", [](TChildEngine& aEngine) { return RestructureTo(aEngine, true); }, 3},
               {"backup", &BackupT, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(Work.Path);
    std::filesystem::copy(Dir.Path, Work.Path, std::filesystem::copy_options::recursive);
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      TFileFaults faults;
      TFileFaults::Record(true);
      const uint32_t code = c.Operation(engine);
      TFileFaults::Record(false);
      return std::to_string(code);
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(run.Output, "0");
    const bool backup = std::string(c.Name) == "backup";
    EXPECT_EQ(SyncOrderFaults(TFileFaults::Recorded(), backup ? Work.Path / kBackupFolder : Work.Path, "T", c.NewFiles),
              "");
  }
}

// The tables of aDb's folder, one line.
std::string TableList(TzfServerDatabase& aDb) {
  rtl::TStringList list;
  if (const uint32_t r = aDb.TableGetList(list)) return "list answered " + std::to_string(r) + "\n";
  std::string text = "tables:";
  for (int32_t i = 0; i < list.Count(); ++i) text += " " + rtl::u8(list[i]);
  return text + "\n";
}

// The files of aFolder whose names start with aPrefix.
std::vector<std::string> FilesStartingWith(const std::filesystem::path& aFolder, const std::string& aPrefix) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(aFolder))
    if (e.path().filename().string().rfind(aPrefix, 0) == 0) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

// User tables named like the copies' working tables: "_PACK" and "_REST1" beside "T", "_BACK" in
// the backup folder.
const char16_t* const kLookAlikes[] = {u"_PACK", u"_REST1"};
constexpr char16_t kBackupLookAlike[] = u"_BACK";

// Both folders' table lists, "T" and every look-alike.
std::string TablesAndLookAlikes(TChildEngine& aEngine) {
  std::string text = TableList(*aEngine.Db) + TableSnapshot(*aEngine.Db, u"T");
  for (const char16_t* name : kLookAlikes) text += TableSnapshot(*aEngine.Db, name);
  TzfServerDatabase* target = BackupDatabase(aEngine);
  if (!target) return text + "no database\n";
  text += "== backup\n" + TableList(*target) + TableSnapshot(*target, kBackupLookAlike);
  target->Free();
  return text;
}

// A copy killed while it copies leaves its working table; the next writable open of the folder
// drops it (it holds nothing the user asked for), while user tables named like working tables stay
// as they are.
TEST_F(CopyTaskFaults, TheNextOpenDropsTheWorkingTableOfAKilledCopyAndKeepsLookAlikes) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  const TChildRun built = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    for (const char16_t* name : kLookAlikes) EXPECT_EQ(BuildSampleTable(*engine.Db, name, 3), 0u);
    TzfServerDatabase* target = BackupDatabase(engine);
    EXPECT_EQ(BuildSampleTable(*target, kBackupLookAlike, 4), 0u);
    target->Free();
    return std::string();
  });
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  for (const TOperationCase& c : kOperations) {
    SCOPED_TRACE(c.Name);
    TKillSweep sweep(Dir.Path, Work.Path, c.Operation, &TablesAndLookAlikes);
    ASSERT_TRUE(sweep.Measure());
    bool killed = false;
    // Half way through the copy: the working table holds part of the records, no swap has begun.
    EXPECT_EQ(sweep.KillAt(sweep.OperationWrites / 2, &killed), "");
    EXPECT_TRUE(killed);
    EXPECT_EQ(FilesStartingWith(Work.Path, "zf"), std::vector<std::string>{"zfTrans.cfg"});
    EXPECT_EQ(FilesStartingWith(Work.Path / kBackupFolder, "zf"), std::vector<std::string>{"zfTrans.cfg"});
  }
}

// The thread's last message text.
std::string LastMessage() {
  uint32_t code = 0;
  UnicodeString text;
  EzfBaseException::GetLastConvertedException(code, text);
  return rtl::u8(text);
}

// The answer and message of an open of aTable.
std::string OpenAnswer(TzfServerDatabase& aDb, const UnicodeString& aTable) {
  TzfAbstractCursor* c = nullptr;
  const uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false);
  if (c) c->Free();
  return std::to_string(r) + (r != 0 ? " " + LastMessage() : std::string());
}

// A pack whose new table cannot take the name, and whose old table cannot get it back either,
// keeps its marker: the name holds no table, and its open says that a swap did not finish and
// where both tables are (also at an open whose finish fails again); the next open that can
// finish the swap puts the complete new table under the name.
TEST_F(CopyTaskFaults, ASwapThatCannotGoBackKeepsItsMarkerAndTheOpenSaysWhereTheTablesAre) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  std::filesystem::copy(Dir.Path, Work.Path, std::filesystem::copy_options::recursive);
  const TChildRun before = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    return TableSnapshot(*engine.Db, u"T");
  });
  for (const bool atOpen : {false, true}) {
    SCOPED_TRACE(atOpen ? "the finish at the next open fails too" : "the pack");
    const TChildRun run = RunInChild([&] {
      TFileFaults faults;
      TFileFaults::FailRenamesOnto("T.");
      TChildEngine engine(Work.Path);
      if (!atOpen) {
        EXPECT_NE(PackT(engine), 0u);
      }
      const std::string answer = OpenAnswer(*engine.Db, u"T");
      TFileFaults::FailRenamesOnto("");
      return answer;
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(run.Output.rfind(std::to_string(zfErrNoSuchTable) + " ", 0), 0u) << run.Output;
    for (const char* part : {"a swap of its files did not finish", "new table is \"_PACK\"", "old one \"T_Backup\""})
      EXPECT_NE(run.Output.find(part), std::string::npos) << run.Output;
    EXPECT_EQ(FilesStartingWith(Work.Path, "zfSwap."), std::vector<std::string>{"zfSwap.T"});
    EXPECT_TRUE(FilesStartingWith(Work.Path, "T.").empty());
  }
  const TChildRun after = RunInChild([&] {
    TChildEngine engine(Work.Path);
    return TableSnapshot(*engine.Db, u"T") + TableList(*engine.Db);
  });
  EXPECT_EQ(after.Output, before.Output + "tables: T\n");
  EXPECT_TRUE(FilesStartingWith(Work.Path, "zfSwap.").empty());
}

// A marker whose new table carries another name in its "$TableName" stream is not that swap's:
// it is refused, and both tables stay whole under their names (a marker written by hand named "T"
// the new table of "U").
TEST_F(CopyTaskFaults, AMarkerWhoseNewTableCarriesAnotherNameIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  const TChildRun built = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"U", 4), 0u);
    TzfServerFolder& folder = *engine.Db->sdFolder;
    TzfServerDataDict dict;
    EXPECT_EQ(folder.sfTableGetDictionary(u"T", TzfUnicodeStrings(), false, dict, nullptr), 0u);
    TzfTableSwap swap{u"U", u"T", folder.sfFileExtensions(dict), u"U", u"U_Backup", folder.sfFileExtensions(dict)};
    return TzfTableSwapMarker::Format(swap);
  });
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  const auto both = [](TChildEngine& aEngine) {
    return TableSnapshot(*aEngine.Db, u"T") + TableSnapshot(*aEngine.Db, u"U") + TableList(*aEngine.Db);
  };
  const TChildRun before = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    return both(engine);
  });
  {
    std::FILE* f = std::fopen((Dir.Path / "zfSwap.U").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(built.Output.data(), 1, built.Output.size(), f);
    std::fclose(f);
  }
  const TChildRun after = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    return both(engine);
  });
  EXPECT_EQ(after.Output, before.Output);
  EXPECT_EQ(FilesStartingWith(Dir.Path, "zfSwap."), std::vector<std::string>{"zfSwap.U"}) << "the marker is left";
}

std::string ReadFile(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& aFile, const std::string& aText) {
  std::ofstream out(aFile, std::ios::binary | std::ios::trunc);
  out << aText;
}

void CopyFolder(const std::filesystem::path& aFrom, const std::filesystem::path& aTo) {
  std::filesystem::remove_all(aTo);
  std::filesystem::copy(aFrom, aTo, std::filesystem::copy_options::recursive);
}

// The files of aDir with their contents, but "zfTrans.cfg" (every writable open rewrites it).
std::map<std::string, std::string> FolderContent(const std::filesystem::path& aDir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(aDir))
    if (e.is_regular_file() && e.path().filename() != "zfTrans.cfg")
      files[e.path().filename().string()] = ReadFile(e.path());
  return files;
}

// The file calls of aOperation run untouched on a copy of aPristine made in aWork; aWrites receives
// its count of write calls.
std::vector<TFileEvent> RecordedRun(const std::filesystem::path& aPristine, const std::filesystem::path& aWork,
                                    const TFolderOperation& aOperation, int64_t* aWrites = nullptr) {
  CopyFolder(aPristine, aWork);
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aWork);
    TFileFaults faults;
    TFileFaults::Record(true);
    const uint32_t code = aOperation(engine);
    TFileFaults::Record(false);
    return std::to_string(code);
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  EXPECT_EQ(run.Output, "0");
  if (aWrites) *aWrites = TFileFaults::Writes();
  return TFileFaults::Recorded();
}

// The number (as KillAtWrite counts) of the first write call to a file named aName; 0: none.
int64_t FirstWriteTo(const std::vector<TFileEvent>& aEvents, const std::string& aName) {
  for (const TFileEvent& e : aEvents)
    if (e.Kind == 'w' && std::filesystem::path(e.Path).filename() == aName) return e.WritesBefore + 1;
  return 0;
}

// Runs aOperation on the folder aWork in a child killed just before its aCall-th write call; true
// when the kill came.
bool KillOperationAt(const std::filesystem::path& aWork, const TFolderOperation& aOperation, int64_t aCall) {
  return RunKilledAtWrite(aWork, aCall, [&](TChildEngine& aEngine) { aOperation(aEngine); }).Killed();
}

class CopyTaskKills : public CopyTaskFaults, public ::testing::WithParamInterface<size_t> {};

// A copy killed at any write call from its first (before its working table exists) to the last
// before the swap (the working table built, its records being copied): the next writable open of
// the folder deletes the working table, whatever of it reached the disk, and its marker; the table
// and the backup folder are as before.
TEST_P(CopyTaskKills, AKillWhileTheWorkingTableIsBuiltLeavesNothingOfIt) {
  const TOperationCase& c = kOperations[GetParam()];
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  // The working table is built up to the first write of the swap marker: every write call before
  // it (the working table's files, its marker and the commits' journal) is swept. Half the count of
  // the whole operation is no bound: the journalled commits after the swap make that count grow.
  int64_t writes = 0;
  const int64_t swap = FirstWriteTo(RecordedRun(Dir.Path, Work.Path, c.Operation, &writes), "zfSwap.T~");
  ASSERT_GT(swap, 1);
  TempDir kills;
  std::vector<std::filesystem::path> left;
  for (int64_t call = 1; call < swap; ++call) {
    left.push_back(kills.Path / std::to_string(call));
    CopyFolder(Dir.Path, left.back());
    EXPECT_TRUE(KillOperationAt(left.back(), c.Operation, call)) << "write call " << call << " of " << writes;
  }
  // One fresh process opens every folder the kills left, and the pristine one.
  const TChildRun judged = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    const std::string before = TableSnapshot(*engine.Db, u"T");
    std::string out;
    for (const std::filesystem::path& folder : left) {
      out += "killed at write call " + folder.filename().string() + ": ";
      TzfServerDatabase* db = DatabaseAt(engine, folder);
      TzfServerDatabase* backup = DatabaseAt(engine, folder / kBackupFolder);
      if (db && backup) {
        const std::string now = TableSnapshot(*db, u"T");
        out += (now == before ? std::string("T as before\n") : "T differs\n" + SnapshotDifference(before, now)) +
               TableList(*db) + TableList(*backup);
      }
      if (backup) backup->Free();
      if (db) db->Free();
    }
    return out;
  });
  ASSERT_TRUE(judged.Succeeded()) << judged.Describe();
  std::string expected;
  for (const std::filesystem::path& folder : left)
    expected += "killed at write call " + folder.filename().string() + ": T as before\ntables: T\ntables:\n";
  EXPECT_EQ(judged.Output, expected);
  for (const std::filesystem::path& folder : left) {
    SCOPED_TRACE("killed at write call " + folder.filename().string());
    for (const std::filesystem::path& f : {folder, folder / kBackupFolder}) {
      EXPECT_EQ(FilesStartingWith(f, c.Working), std::vector<std::string>{});
      EXPECT_EQ(FilesStartingWith(f, "zfCopy."), std::vector<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PackRestructureBackup, CopyTaskKills, ::testing::Values(size_t(0), size_t(1), size_t(2)),
                         [](const ::testing::TestParamInfo<size_t>& aInfo) {
                           return std::string(kOperations[aInfo.param].Name);
                         });

// The marker aText of a copy with the identity of aFile in it: its device and inode, and with
// aBirth its birth time too (as the file system would report a new file that reuses the inode).
std::string WithIdentityOf(const std::string& aText, const std::filesystem::path& aFile, bool aBirth) {
  struct stat st {};
  EXPECT_EQ(::stat(aFile.c_str(), &st), 0);
  struct statx sx {};
  EXPECT_EQ(::statx(AT_FDCWD, aFile.c_str(), 0, STATX_BTIME, &sx), 0);
  std::istringstream in(aText);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("dev=", 0) == 0) line = "dev=" + std::to_string(uint64_t(st.st_dev));
    if (line.rfind("ino=", 0) == 0) line = "ino=" + std::to_string(uint64_t(st.st_ino));
    if (aBirth && line.rfind("born=", 0) == 0)
      line = "born=" + std::to_string(int64_t(sx.stx_btime.tv_sec)) + "." + std::to_string(sx.stx_btime.tv_nsec);
    out += line + "\n";
  }
  return out;
}

// The marker a pack of "T" killed with its working table "_PACK" complete leaves in aWork (a copy
// of aPristine); "" when there is none.
std::string StaleMarkerOfAKilledPack(const std::filesystem::path& aPristine, const std::filesystem::path& aWork) {
  // The swap marker's first write: the working table is complete and synced, the swap not begun.
  const int64_t call = FirstWriteTo(RecordedRun(aPristine, aWork, &PackT), "zfSwap.T~");
  EXPECT_GT(call, 0);
  CopyFolder(aPristine, aWork);
  EXPECT_TRUE(KillOperationAt(aWork, &PackT, call));
  return ReadFile(aWork / "zfCopy._PACK");
}

// A pack killed with its working table "_PACK" complete leaves the table and its marker. A reading
// process holds "_PACK", so the next writable open cannot delete it and keeps the marker. The user
// deletes "_PACK" in that open, which drops the marker, and builds a table of their own under the
// name. Were that marker left all the same, naming the new main file by its device, inode and birth
// time (the file system may give a new file the inode of a deleted one), the next open would still
// keep the user's table: the working table's id is not in it. Nor is a user's table that does not
// open deleted for its reused inode: its birth time is not the working table's.
TEST_F(CopyTaskFaults, AStaleCopyMarkerNeverDeletesATableMadeSinceUnderItsName) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  const std::string stale = StaleMarkerOfAKilledPack(Dir.Path, Work.Path);
  ASSERT_FALSE(stale.empty());
  const std::filesystem::path marker = Work.Path / "zfCopy._PACK", main = Work.Path / "_PACK.zf1";
  ASSERT_TRUE(std::filesystem::exists(main));
  // A reading process (its engine opens folders for reading only, so it never looks for killed
  // copies) holds "_PACK".
  TLiveChild reader([&](TLiveChild& aSelf) {
    TChildEngine engine(Work.Path, 1u << seoReadOnly);
    TzfAbstractCursor* c = nullptr;
    const uint32_t r = engine.Db->CursorOpen(c, u"_PACK", u"", omReadOnly, smShared, 5000, false);
    aSelf.Say(r == 0 ? "holding" : "open answered " + std::to_string(r));
    aSelf.Hear();
    if (c) c->Free();
    return std::string();
  });
  ASSERT_EQ(reader.Hear(), "holding");
  // The user's process opens the folder while the reader holds "_PACK": the working table and its
  // marker stay. Once the reader has let go, the user deletes "_PACK" and builds a table of their own
  // under the name.
  TLiveChild user([&](TLiveChild& aSelf) {
    TChildEngine engine(Work.Path);
    aSelf.Say(TableList(*engine.Db) + (std::filesystem::exists(marker) ? "marker kept" : "marker dropped"));
    aSelf.Hear();
    EXPECT_EQ(engine.Db->TableDelete(u"_PACK", u""), 0u);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the delete of the working table leaves its marker";
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"_PACK", 5), 0u);
    return TableSnapshot(*engine.Db, u"_PACK");
  });
  EXPECT_EQ(user.Hear(), "tables: T _PACK");
  EXPECT_EQ(user.Hear(), "marker kept");
  reader.Say("done");
  EXPECT_TRUE(reader.Wait().Succeeded());
  user.Say("go");
  const TChildRun built = user.Wait();
  EXPECT_TRUE(built.Succeeded()) << built.Describe();
  ASSERT_NE(built.Output.find("-- 5 records, end"), std::string::npos) << built.Output;

  WriteFile(marker, WithIdentityOf(stale, main, true));
  const TChildRun reopened = RunInChild([&] {
    TChildEngine engine(Work.Path);
    return TableSnapshot(*engine.Db, u"_PACK");
  });
  EXPECT_EQ(reopened.Output, built.Output);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the marker of a table made since under its name is left";

  // Where the file system records birth times: the user's table damaged so that it does not open.
  if (stale.find("born=") == std::string::npos) return;
  {
    std::fstream io(main, std::ios::binary | std::ios::in | std::ios::out);
    io.write("XXXX", 4);
  }
  const std::string damaged = ReadFile(main);
  WriteFile(marker, WithIdentityOf(stale, main, false));
  const TChildRun again = RunInChild([&] {
    TChildEngine engine(Work.Path);
    return std::string();
  });
  EXPECT_TRUE(again.Succeeded()) << again.Describe();
  EXPECT_EQ(ReadFile(main), damaged);
}

// A table built, deleted or renamed under a name takes that name over from a copy that was killed:
// the stale marker of the name goes with it, also in a process that had the folder open before the
// marker was left (only an open of the folder looks for killed copies). A marker of another name
// stays.
TEST_F(CopyTaskFaults, BuildingDeletingOrRenamingATableDropsAStaleMarkerOfItsName) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  const std::string stale = StaleMarkerOfAKilledPack(Dir.Path, Work.Path);
  ASSERT_FALSE(stale.empty());
  CopyFolder(Dir.Path, Work.Path);
  const std::filesystem::path marker = Work.Path / "zfCopy._PACK";
  const struct {
    const char* Name;
    std::function<uint32_t(TzfServerDatabase&)> Operation;
    const char* After;
  } cases[] = {
      {"build of another name", [](TzfServerDatabase& aDb) { return BuildSampleTable(aDb, u"U", 2); }, "kept"},
      {"build of the name", [](TzfServerDatabase& aDb) { return BuildSampleTable(aDb, u"_PACK", 2); }, "dropped"},
      {"delete of the name", [](TzfServerDatabase& aDb) { return aDb.TableDelete(u"_PACK", u""); }, "dropped"},
      {"rename onto the name", [](TzfServerDatabase& aDb) { return aDb.TableRename(u"U", u"_PACK", u""); }, "dropped"},
      {"rename away from the name", [](TzfServerDatabase& aDb) { return aDb.TableRename(u"_PACK", u"V", u""); },
       "dropped"},
  };
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(Work.Path);
    std::string out;
    for (const auto& c : cases) {
      WriteFile(marker, stale);
      const uint32_t r = c.Operation(*engine.Db);
      out += std::string(c.Name) + ": " + std::to_string(r) + (std::filesystem::exists(marker) ? " kept" : " dropped") +
             "\n";
    }
    return out + TableList(*engine.Db);
  });
  ASSERT_TRUE(run.Succeeded()) << run.Describe();
  std::string expected;
  for (const auto& c : cases) expected += std::string(c.Name) + ": 0 " + c.After + "\n";
  EXPECT_EQ(run.Output, expected + "tables: T V\n");
}

// The states a swap of a table of three files can leave, and some it cannot. A folder opened with
// the swap's marker finishes the first: the new table under the name, nothing else of the swap
// left. It refuses the others: no file is moved or deleted, the marker stays and the refusal is
// logged.
TEST_F(CopyTaskFaults, ASwapMarkerIsFinishedOnlyFromAStateItsSwapCanLeave) {
  TempDir newer, states;
  ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(Dir.Path, 4, true));
  ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(newer.Path, 7, true));
  const std::vector<std::string> exts{"zf1", "ix", "bl"};
  using TStep = std::function<void(const std::filesystem::path&)>;
  const auto move = [](const std::string& aFrom, const std::string& aTo) {
    return TStep([=](const std::filesystem::path& aDir) { std::filesystem::rename(aDir / aFrom, aDir / aTo); });
  };
  const auto link = [](const std::string& aFrom, const std::string& aTo) {
    return TStep(
        [=](const std::filesystem::path& aDir) { std::filesystem::create_hard_link(aDir / aFrom, aDir / aTo); });
  };
  const auto copy = [](const std::string& aFrom, const std::string& aTo) {
    return TStep([=](const std::filesystem::path& aDir) { std::filesystem::copy_file(aDir / aFrom, aDir / aTo); });
  };
  const auto remove = [](const std::string& aFile) {
    return TStep([=](const std::filesystem::path& aDir) { std::filesystem::remove(aDir / aFile); });
  };
  // The swap's own steps, in its order: the old files aside, the new ones under the name, the old
  // ones deleted.
  std::vector<TStep> swap;
  for (const std::string& e : exts) swap.push_back(move("T." + e, "T_Backup." + e));
  for (const std::string& e : exts) swap.push_back(move("_PACK." + e, "T." + e));
  for (const std::string& e : exts) swap.push_back(remove("T_Backup." + e));
  const auto first = [&](size_t aCount, std::vector<TStep> aMore = {}) {
    std::vector<TStep> steps(swap.begin(), swap.begin() + std::ptrdiff_t(aCount));
    steps.insert(steps.end(), aMore.begin(), aMore.end());
    return steps;
  };
  std::vector<UnicodeString> exts16;
  for (const std::string& e : exts) exts16.push_back(rtl::u16(e));
  const std::string real = TzfTableSwapMarker::Format({u"T", u"_PACK", exts16, u"T", u"T_Backup", exts16});
  struct TState {
    std::string Name;
    std::vector<TStep> Steps;
    bool Finishes;
    std::string Marker;
  };
  std::vector<TState> cases;
  for (size_t k = 0; k <= swap.size(); ++k)
    cases.push_back({"after " + std::to_string(k) + " steps", first(k), true, real});
  // A rename done as a link and an unlink where the file system cannot rename without replacing.
  cases.push_back({"an old file linked to its backup name", first(1, {link("T.ix", "T_Backup.ix")}), true, real});
  cases.push_back({"a new file linked to the name", first(4, {link("_PACK.ix", "T.ix")}), true, real});
  cases.push_back({"the new table is missing", {}, false,
                   TzfTableSwapMarker::Format({u"T", u"_GONE", {exts16[0]}, u"T", u"T_Backup", exts16})});
  cases.push_back({"a file of the new table is missing", {remove("_PACK.ix")}, false, real});
  cases.push_back({"a new file moved before the old ones were aside",
                   {move("T.zf1", "T_Backup.zf1"), move("_PACK.zf1", "T.zf1")}, false, real});
  cases.push_back({"another file under an old file's backup name", {copy("T.ix", "T_Backup.ix")}, false, real});

  std::vector<std::map<std::string, std::string>> before;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::filesystem::path folder = states.Path / std::to_string(i);
    CopyFolder(Dir.Path, folder);
    for (const std::string& e : exts) std::filesystem::copy_file(newer.Path / ("T." + e), folder / ("_PACK." + e));
    WriteFile(folder / "zfSwap.T", cases[i].Marker);
    for (const TStep& step : cases[i].Steps) step(folder);
    before.push_back(FolderContent(folder));
  }
  const TChildRun judged = RunInChild([&] {
    TChildEngine engine(newer.Path);
    const std::string newTable = TableSnapshot(*engine.Db, u"T");
    std::string out = newTable.find("-- 7 records, end") != std::string::npos ? "" : "the new table is not whole\n";
    for (size_t i = 0; i < cases.size(); ++i) {
      out += cases[i].Name + ":\n";
      CaptureLog log;
      engine.Engine->SetEventLog(&log);
      engine.Engine->SetEventLogEnabled(true);
      TzfServerDatabase* db = DatabaseAt(engine, states.Path / std::to_string(i));
      engine.Engine->SetEventLog(nullptr);
      for (const auto& e : log.Entries)
        if (e.Msg.find(u"zfSwap.T") != UnicodeString::npos && e.Msg.find(u"left as they are") != UnicodeString::npos)
          out += "refusal logged\n";
      if (db && cases[i].Finishes) {
        const std::string now = TableSnapshot(*db, u"T");
        out += now == newTable ? "the new table\n" : "not the new table\n" + SnapshotDifference(newTable, now);
      }
      if (db) db->Free();
    }
    return out;
  });
  ASSERT_TRUE(judged.Succeeded()) << judged.Describe();
  std::string expected;
  for (const TState& c : cases) expected += c.Name + ":\n" + (c.Finishes ? "the new table\n" : "refusal logged\n");
  EXPECT_EQ(judged.Output, expected);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const std::map<std::string, std::string> after = FolderContent(states.Path / std::to_string(i));
    if (!cases[i].Finishes) {
      EXPECT_TRUE(after == before[i]) << "files were moved, deleted or changed";
      continue;
    }
    std::vector<std::string> names;
    for (const auto& f : after) names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"T.bl", "T.ix", "T.zf1"}));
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

// ---- a folder's sync that fails -------------------------------------------------------------

uint32_t RenameTToU(TChildEngine& aEngine) { return aEngine.Db->TableRename(u"T", u"U", u""); }
uint32_t BuildV(TChildEngine& aEngine) { return BuildSampleTable(*aEngine.Db, u"V", 2); }

// Every table an operation below may make or move: "T", "U" and "V" of the folder, "T" of the
// backup folder ("none" for a table that is not there).
std::string SnapshotEveryTable(TChildEngine& aEngine) {
  std::string text;
  const auto add = [&](TzfServerDatabase& aDb, const UnicodeString& aName) {
    bool exists = false;
    text += "== " + rtl::u8(aName) + "\n";
    if (const uint32_t r = aDb.TableExists(aName, u"", exists, false))
      text += "exists answered " + std::to_string(r) + "\n";
    else
      text += exists ? TableSnapshot(aDb, aName) : std::string("none\n");
  };
  for (const char16_t* name : {u"T", u"U", u"V"}) add(*aEngine.Db, name);
  TzfServerDatabase* target = BackupDatabase(aEngine);
  if (!target) return text + "no backup database\n";
  text += "== backup ";
  add(*target, u"T");
  target->Free();
  return text;
}

// A sync of a folder as the call just before it: its kind ('r' rename, 'u' unlink, 'c' create, 'w'
// write, 's' sync of a file, ...) and the name of its file (for a rename, the new one).
struct TFolderSyncStep {
  char Kind = '?';
  std::string Name;
};

// The syncs of a folder in aEvents, in their order.
std::vector<TFolderSyncStep> FolderSyncSteps(const std::vector<TFileEvent>& aEvents) {
  std::vector<TFolderSyncStep> steps;
  TFolderSyncStep before;
  for (const TFileEvent& e : aEvents) {
    std::error_code ec;
    if (e.Kind == 's' && std::filesystem::is_directory(e.Path, ec)) steps.push_back(before);
    before.Kind = e.Kind;
    before.Name = std::filesystem::path(e.Kind == 'r' || e.Kind == 'l' ? e.Path2 : e.Path).filename().string();
  }
  return steps;
}

// Whether an operation must fail when the sync of its folder at aStep fails: it relies on every one
// but those after an unlink (a marker or a working table that went), after a file's creation (its
// maker syncs the folder again before it counts on the name) and a fail-safe journal's (a commit
// that fails changes nothing, and a swap lets the commits of the names it moves go).
bool FolderSyncReliedOn(const TFolderSyncStep& aStep) {
  const std::string journal = ".z$2";
  const bool ofJournal = aStep.Name.size() > journal.size() &&
                         aStep.Name.compare(aStep.Name.size() - journal.size(), journal.size(), journal) == 0;
  return aStep.Kind != 'u' && aStep.Kind != 'c' && !ofJournal;
}

// Each sync of a folder that the operation of aCase makes (counted in an untouched run) fails in
// turn, with EIO, the others succeeding; with aEverySync every one, else those it relies on. The
// folder's entry of a new file, of a marker or of a rename may then not be on the device, and the
// operation must not go on as if it were (remove the old file or a marker, report success): it
// answers a failure for every sync it relies on. The tables read as before or as after, in the
// process and in a fresh one, which finishes a swap a marker still names; as before when the
// operation failed.
void FolderSyncSweep(const std::filesystem::path& aPristine, const std::filesystem::path& aWork,
                     const TOperationCase& aCase, bool aEverySync) {
  SCOPED_TRACE(aCase.Name);
  TKillSweep sweep(aPristine, aWork, aCase.Operation, &SnapshotEveryTable);
  ASSERT_TRUE(sweep.Measure());
  const auto copy = [&] {
    std::filesystem::remove_all(aWork);
    std::filesystem::copy(aPristine, aWork, std::filesystem::copy_options::recursive);
  };
  copy();
  const TChildRun measured = RunInChild([&] {
    TChildEngine engine(aWork);
    TFileFaults faults;
    TFileFaults::Record(true);
    const uint32_t code = aCase.Operation(engine);
    TFileFaults::Record(false);
    return std::to_string(code);
  });
  ASSERT_TRUE(measured.Succeeded()) << measured.Describe();
  ASSERT_EQ(measured.Output, "0");
  const std::vector<TFolderSyncStep> steps = FolderSyncSteps(TFileFaults::Recorded());
  ASSERT_TRUE(std::any_of(steps.begin(), steps.end(), &FolderSyncReliedOn));
  for (size_t sync = 1; sync <= steps.size(); ++sync) {
    const TFolderSyncStep& step = steps[sync - 1];
    const bool reliedOn = FolderSyncReliedOn(step);
    if (!aEverySync && !reliedOn) continue;
    SCOPED_TRACE("folder sync " + std::to_string(sync) + " of " + std::to_string(steps.size()) + ", after '" +
                 std::string(1, step.Kind) + "' " + step.Name);
    copy();
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(aWork);
      TFileFaults faults;
      TFileFaults::FailFolderSyncAt(int64_t(sync));
      const uint32_t code = aCase.Operation(engine);
      const int64_t syncs = TFileFaults::FolderSyncs();
      TFileFaults::FailFolderSyncAt(0);
      return std::to_string(code) + " " + std::to_string(syncs) + "\n" + SnapshotEveryTable(engine);
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    const size_t end = run.Output.find('\n');
    std::istringstream head(run.Output.substr(0, end));
    uint32_t code = 0;
    int64_t syncs = 0;
    head >> code >> syncs;
    ASSERT_GE(syncs, int64_t(sync)) << "the failing sync never came";
    if (reliedOn) {
      EXPECT_NE(code, 0u) << "the operation went on after its folder sync failed";
    }
    const std::string inProcess = run.Output.substr(end + 1);
    EXPECT_TRUE(inProcess == sweep.Before || inProcess == sweep.After)
        << "in the process:\n" << SnapshotDifference(sweep.Before, inProcess);
    const std::string fresh = sweep.SnapshotOf(aWork);
    EXPECT_TRUE(fresh == sweep.Before || fresh == sweep.After)
        << "in a fresh process:\n" << SnapshotDifference(sweep.Before, fresh);
    if (code != 0) {
      EXPECT_EQ(fresh, sweep.Before) << "a failed operation's tables took effect";
    }
  }
}

// The syncs a restructure, a rename and a build rely on (pack and backup finish as restructure does).
TEST_F(CopyTaskFaults, AFolderSyncThatFailsStopsTheStepThatReliesOnIt) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  for (const TOperationCase& c : {kOperations[1], TOperationCase{"rename", &RenameTToU, ""},
                                  TOperationCase{"build", &BuildV, ""}})
    FolderSyncSweep(Dir.Path, Work.Path, c, false);
}

// Every folder sync of pack, restructure, backup, rename and build.
TEST_F(CopyTaskFaults, SlowEveryFolderSyncThatFailsLeavesTheTablesAsBeforeOrAfter) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  for (const TOperationCase& c : {kOperations[0], kOperations[1], kOperations[2],
                                  TOperationCase{"rename", &RenameTToU, ""}, TOperationCase{"build", &BuildV, ""}})
    FolderSyncSweep(Dir.Path, Work.Path, c, true);
}
}  // namespace
}  // namespace zf::test
