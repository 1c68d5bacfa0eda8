// The zfRecover program end to end, headless: `zftable make-log` builds a log table, `zftable
// damage` spoils chosen blocks of a copy, and the program recovers the copy. Checked: the log lines
// on standard output (and in the event log beside the program), the counts line against the
// records of the undamaged blocks, the tables left in the folder, the rows under the old name and
// the exit code; the cancel path (SIGINT during the run), and the refused files.
//
// Each test runs its own hard link of the program in a folder of its own, so that its event log
// (the program's path + "Event.log") is its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <tuple>
#include <set>
#include <sstream>
#include <thread>

#include "client/zfdbStartup.h"
#include "client/zfdbTable.h"
#include "dictionary/zfsdDataDictionary.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "foundation/zfllStreams.h"
#include "server/zfsrServerEngineComponent.h"
#include "tool/zfRecoverRenames.h"
#include "tool/zfRecoverComponents.h"
#include "tests/tool/zfRecoverRunSupport.h"
#include "tools/zftableKit.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// A failed start or a run that does not end fails the test.
int WaitFor(TChild& aChild) {
  const int code = aChild.Wait(std::chrono::seconds(120));
  EXPECT_NE(code, -1) << "the program did not end";
  return code;
}

// Runs zftable and answers its standard output; a failed run fails the test.
std::string ZfTable(const std::vector<std::string>& aArgs, const fs::path& aDir) {
  TChild child(ZFTABLE_EXE, aArgs, aDir, "zftable.txt");
  const int code = WaitFor(child);
  EXPECT_EQ(code, 0) << child.StdErr();
  return child.StdOut();
}

// The tables of a folder: the ".dvl7" files' names without the extension.
std::set<std::string> Tables(const fs::path& aDir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(aDir))
    if (e.path().extension() == ".dvl7") names.insert(e.path().stem().string());
  return names;
}

class RecoverRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zfStartClient(); }
  static void TearDownTestSuite() { zfStopClient(); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = fs::path(ZF_TOOL_WORK_DIR) / (std::string("run_") + info->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir / "tables");
    fs::create_directories(Dir / "original");
    // The program's own link: its event log is then Dir/zfRecoverEvent.log.
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }

  // Makes the log table "original/BuildLog.dvl7" with aRecords records and answers the number of
  // records each of its blocks holds.
  // aExtra: further options of make-log.
  std::map<uint32_t, uint64_t> MakeLog(uint32_t aRecords, const std::vector<std::string>& aExtra = {}) {
    Records = aRecords;
    std::vector<std::string> args = {"make-log", (Dir / "original" / "BuildLog.dvl7").string(), "--records",
                                     std::to_string(aRecords), "--seed", "3"};
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    ZfTable(args, Dir);
    std::map<uint32_t, uint64_t> perBlock = RecordsByBlock(Dir / "original", u"BuildLog");
    uint64_t total = 0;
    for (const auto& [block, count] : perBlock) total += count;
    EXPECT_EQ(total, aRecords);
    return perBlock;
  }
  // Copies the table into "tables/" with the listed blocks damaged; answers the blocks hit.
  std::vector<uint32_t> Damage(const std::string& aBlocks) {
    const std::string out = ZfTable({"damage", (Dir / "original" / "BuildLog.dvl7").string(), Table().string(),
                                     "--blocks", aBlocks},
                                    Dir);
    std::vector<uint32_t> hits;
    for (const std::string& line : SplitLines(out))
      if (line.rfind("hit ", 0) == 0) hits.push_back(uint32_t(std::stoul(line.substr(4))));
    return hits;
  }
  fs::path Table() const { return Dir / "tables" / "BuildLog.dvl7"; }
  // Copies the table with two blocks that hold records, away from the file's start, damaged;
  // answers the records of the other blocks.
  uint64_t DamageTwoRecordBlocks(const std::map<uint32_t, uint64_t>& aPerBlock) {
    std::vector<uint32_t> chosen;
    for (const auto& [block, count] : aPerBlock)
      if (count > 0 && block > 4 && chosen.size() < 2 && (chosen.empty() || block > chosen.back() + 3))
        chosen.push_back(block);
    EXPECT_EQ(chosen.size(), 2u);
    if (chosen.size() != 2) return 0;
    EXPECT_EQ(Damage(std::to_string(chosen[0]) + "," + std::to_string(chosen[1])), chosen);
    return Records - aPerBlock.at(chosen[0]) - aPerBlock.at(chosen[1]);
  }

  // The rows of a table of the folder, counted through the engine.
  int32_t Rows(const std::string& aTable) {
    TzfRecoverComponents engine;
    engine.Start();
    engine.OpenDatabase(rtl::u16((Dir / "tables").string()));
    engine.Source().SetTableName(rtl::u16(aTable));
    return engine.Source().CountByRecordEngine();
  }

  // The event log's lines (UTF-16LE, CR LF).
  std::vector<std::string> EventLog() const {
    const std::string raw = ReadTextFile(Dir / "zfRecoverEvent.log");
    std::u16string text(raw.size() / 2, u'\0');
    std::memcpy(text.data(), raw.data(), text.size() * 2);
    std::vector<std::string> lines;
    for (const std::string& l : SplitLines(rtl::u8(text))) lines.push_back(l.substr(0, l.find('\r')));
    return lines;
  }

  std::string JoinedEventLog() const {
    std::string all;
    if (fs::exists(Dir / "zfRecoverEvent.log"))
      for (const std::string& l : EventLog()) all += l + "\n";
    return all;
  }

  fs::path Dir, Exe;
  uint32_t Records = 0;
};

// True when aText at aPos is a stamp "yyyy_mm_dd_hh_nn_ss".
bool StampAt(const std::string& aText, size_t aPos) {
  static const char* pattern = "dddd_dd_dd_dd_dd_dd";
  if (aPos + 19 > aText.size()) return false;
  for (size_t i = 0; i < 19; ++i) {
    const char c = aText[aPos + i];
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != '_') return false;
  }
  return true;
}

// aPrefix followed by a stamp and nothing else.
bool IsStamped(const std::string& aName, const std::string& aPrefix) {
  return aName.size() == aPrefix.size() + 19 && aName.compare(0, aPrefix.size(), aPrefix) == 0 &&
         StampAt(aName, aPrefix.size());
}

// The lines of a run's output, stamps replaced by "<stamp>".
std::vector<std::string> Stamped(const std::string& aOutput) {
  std::vector<std::string> lines;
  for (std::string l : SplitLines(aOutput)) {
    for (size_t i = 0; i < l.size(); ++i)
      if (StampAt(l, i)) l.replace(i, 19, "<stamp>");
    lines.push_back(l);
  }
  return lines;
}

// The counts line of a run that lost records: "WARN  Out of N records R have been recovered and F
// have failed."
bool ReadCounts(const std::string& aLine, unsigned long long& aRecovered, unsigned long long& aFailed) {
  long long source = 0;
  return std::sscanf(aLine.c_str(), "WARN  Out of %lld records %llu have been recovered and %llu have failed.", &source,
                     &aRecovered, &aFailed) == 3;
}

TEST_F(RecoverRun, UndamagedTableIsRecoveredWhole) {
  MakeLog(3000);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> expected = {
      "INFO  Trying to recover table " + Table().string(),
      "INFO  Recover operation completed.",
      "INFO  Out of 3000 records 3000 have been recovered and 0 have failed.",
      "INFO  Empty table BuildLog_Failed has been deleted",
      "INFO  Source table has been renamed to BuildLog_Backup_<stamp>",
      "INFO  Recovered table has been renamed to BuildLog",
      "INFO  Recover operation has been finalized successfully. Terminating...",
  };
  EXPECT_EQ(Stamped(run.StdOut()), expected);
  // Left: the recovered table under the old name and the damaged one as the backup.
  const std::set<std::string> tables = Tables(Dir / "tables");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables.count("BuildLog"), 1u);
  const std::string backup = *std::next(tables.begin());
  EXPECT_TRUE(IsStamped(backup, "BuildLog_Backup_")) << backup;
  EXPECT_EQ(Rows("BuildLog"), 3000);
  EXPECT_EQ(Rows(backup), 3000);
  // The event log beside the program holds the same lines: message number 0, category "default".
  const std::vector<std::string> log = EventLog();
  auto has = [&](const std::string& aTail) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.size() >= aTail.size() && l.compare(l.size() - aTail.size(), aTail.size(), aTail) == 0;
    });
  };
  EXPECT_TRUE(has("[$0/0] INFO  default Out of 3000 records 3000 have been recovered and 0 have failed."));
  EXPECT_TRUE(has("[$0/0] INFO  default Recover operation has been finalized successfully. Terminating..."));
}

// Two damaged record blocks: what the other blocks hold is recovered, no more and no less.
TEST_F(RecoverRun, DamagedBlocksLoseOnlyTheirRecords) {
  // The engine's own layout, and the independent writer's: the variable engine with Smart
  // compression, no index tree in the file (the recover builds both), a tail of zero blocks.
  const std::vector<std::vector<std::string>> layouts{{}, {"--layout", "independent"}};
  for (const std::vector<std::string>& layout : layouts) {
    SCOPED_TRACE(layout.empty() ? "default layout" : "independent layout");
    for (const char* folder : {"tables", "original"}) {
      fs::remove_all(Dir / folder);
      fs::create_directories(Dir / folder);
    }
    const std::map<uint32_t, uint64_t> perBlock = MakeLog(4000, layout);
    uint64_t bound = 0;
    ASSERT_NO_FATAL_FAILURE(bound = DamageTwoRecordBlocks(perBlock));

    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    const std::vector<std::string> out = Stamped(run.StdOut());
    ASSERT_GE(out.size(), 7u) << run.StdOut();
    unsigned long long recovered = 0, failed = 0;
    ASSERT_TRUE(ReadCounts(out[2], recovered, failed)) << out[2];
    EXPECT_EQ(recovered + failed, bound);
    EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
    const std::set<std::string> tables = Tables(Dir / "tables");
    EXPECT_EQ(tables.count("BuildLog"), 1u);
    // A failed table stays (stamped) only when records failed.
    size_t backups = 0, faileds = 0;
    for (const std::string& t : tables) {
      backups += IsStamped(t, "BuildLog_Backup_");
      faileds += IsStamped(t, "BuildLog_Failed_");
    }
    EXPECT_EQ(backups, 1u);
    EXPECT_EQ(faileds, failed > 0 ? 1u : 0u);
    EXPECT_EQ(tables.size(), 2u + faileds);
    EXPECT_GE(uint64_t(Rows("BuildLog")), recovered);
    EXPECT_LE(uint64_t(Rows("BuildLog")), bound);
  }
}

// An enciphered log table (built-in password) with two damaged record blocks: their MACs fail, the
// salvage skips them, and every record of every other block comes back.
TEST_F(RecoverRun, EncipheredTableWithDamagedBlocksIsRecovered) {
  const std::map<uint32_t, uint64_t> perBlock = MakeLog(3000, {"--encryption", "zf1xDefault"});
  const std::string disk = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  EXPECT_EQ(disk.find("artifact"), std::string::npos) << "no record text on disk";
  EXPECT_NE(disk.find("zf1xDefault"), std::string::npos) << "block 0 names the engine";
  uint64_t bound = 0;
  ASSERT_NO_FATAL_FAILURE(bound = DamageTwoRecordBlocks(perBlock));

  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> out = Stamped(run.StdOut());
  ASSERT_GE(out.size(), 7u) << run.StdOut();
  unsigned long long recovered = 0, failed = 0;
  ASSERT_TRUE(ReadCounts(out[2], recovered, failed)) << out[2];
  EXPECT_EQ(recovered + failed, bound);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
  EXPECT_EQ(uint64_t(Rows("BuildLog")), bound);
  // The recovered table is enciphered like its source.
  const std::string recoveredDisk = ReadTextFile(Table());
  EXPECT_EQ(recoveredDisk.find("artifact"), std::string::npos);
}

// A damaged index header: the source is counted and renamed without its indexes, every record is
// recovered, the damaged file is kept byte for byte as the backup and the recovered table takes
// its name.
TEST_F(RecoverRun, DamagedIndexHeaderStillPutsTheRecoveredTableInPlace) {
  MakeLog(2000);
  uint32_t indexHeader = 0;
  kit::WalkTable((Dir / "original" / "BuildLog.dvl7").string(), [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) {
    if (indexHeader == 0 && aSig == "ZFIH") indexHeader = aBlock;
  });
  ASSERT_NE(indexHeader, 0u);
  EXPECT_EQ(Damage(std::to_string(indexHeader)), std::vector<uint32_t>{indexHeader});
  const std::string damaged = ReadTextFile(Table());
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> expected = {
      "INFO  Trying to recover table " + Table().string(),
      "INFO  Recover operation completed.",
      "INFO  Out of 2000 records 2000 have been recovered and 0 have failed.",
      "INFO  Empty table BuildLog_Failed has been deleted",
      "INFO  Source table has been renamed to BuildLog_Backup_<stamp>",
      "INFO  Recovered table has been renamed to BuildLog",
      "INFO  Recover operation has been finalized successfully. Terminating...",
  };
  EXPECT_EQ(Stamped(run.StdOut()), expected);
  const std::set<std::string> tables = Tables(Dir / "tables");
  ASSERT_EQ(tables.size(), 2u);
  const std::string backup = *std::next(tables.begin());
  EXPECT_TRUE(IsStamped(backup, "BuildLog_Backup_")) << backup;
  EXPECT_TRUE(ReadTextFile(Dir / "tables" / (backup + ".dvl7")) == damaged);
  EXPECT_EQ(Rows("BuildLog"), 2000);
}

// A table whose records are all sound but whose index is empty (as an independent writer may leave
// it, or damage to the index's blocks): the source is counted from its records, with no index,
// and the counts line is true. The empty index is the index header of the same table made without
// records, put in place of the full table's one.
TEST_F(RecoverRun, SourceWithAnEmptyIndexIsCountedFromItsRecords) {
  MakeLog(2000);
  kit::TLogOptions o;
  o.Seed = 3;
  fs::create_directories(Dir / "empty");
  const fs::path empty = Dir / "empty" / "BuildLog.dvl7";
  kit::MakeLogTable(empty.string(), o);
  uint32_t header = 0, blocks = 0;
  kit::WalkTable(empty.string(), [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) {
    if (header == 0 && aSig == "ZFIH") header = aBlock;
    ++blocks;
  });
  ASSERT_NE(header, 0u);
  const std::string emptyDisk = ReadTextFile(empty);
  const size_t blockSize = emptyDisk.size() / blocks;
  std::string disk = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  std::string fullSignature;
  kit::WalkTable((Dir / "original" / "BuildLog.dvl7").string(), [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) {
    if (aBlock == header) fullSignature = aSig;
  });
  ASSERT_EQ(fullSignature, "ZFIH") << "the same block holds the index header in both tables";
  disk.replace(header * blockSize, blockSize, emptyDisk, header * blockSize, blockSize);
  std::ofstream(Table(), std::ios::binary) << disk;

  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> out = Stamped(run.StdOut());
  ASSERT_EQ(out.size(), 7u) << run.StdOut();
  EXPECT_EQ(out[2], "INFO  Out of 2000 records 2000 have been recovered and 0 have failed.");
  EXPECT_EQ(out[6], "INFO  Recover operation has been finalized successfully. Terminating...");
  EXPECT_EQ(Rows("BuildLog"), 2000);
}

// Records that break the table's validation are salvaged into the failed table; putting them back
// fails the same way, so they stay there, and the failed table is kept under a stamped name. The
// failed table of an enciphered table is enciphered like the recovered one: block 0 names the
// engine and no record text is on disk.
TEST_F(RecoverRun, FailedRecordsStayInAStampedFailedTable) {
  for (const char16_t* encryption : {u"", u"zf1xDefault"}) {
    SCOPED_TRACE(*encryption ? "enciphered" : "plain");
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    kit::TLogOptions o;
    o.Records = 1000;
    o.InvalidEvery = 10;
    o.Encryption = encryption;
    kit::MakeLogTable(Table().string(), o);
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    const std::vector<std::string> expected = {
        "INFO  Trying to recover table " + Table().string(),
        "INFO  Recover operation completed.",
        "WARN  Out of 1000 records 900 have been recovered and 100 have failed.",
        "INFO  0 failed records could be added back to recovered records.",
        "WARN  Failed table has been renamed to BuildLog_Failed_<stamp>",
        "INFO  Source table has been renamed to BuildLog_Backup_<stamp>",
        "INFO  Recovered table has been renamed to BuildLog",
        "INFO  Recover operation has been finalized successfully. Terminating...",
    };
    EXPECT_EQ(Stamped(run.StdOut()), expected);
    const std::set<std::string> tables = Tables(Dir / "tables");
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(Rows("BuildLog"), 900);
    for (const std::string& t : tables) {
      if (IsStamped(t, "BuildLog_Failed_")) EXPECT_EQ(Rows(t), 100);
      else if (IsStamped(t, "BuildLog_Backup_")) EXPECT_EQ(Rows(t), 1000);
      else EXPECT_EQ(t, "BuildLog");
      if (!*encryption) continue;
      const std::string disk = ReadTextFile(Dir / "tables" / (t + ".dvl7"));
      EXPECT_EQ(disk.find("artifact"), std::string::npos) << t << ": record text on disk";
      EXPECT_NE(disk.find("zf1xDefault"), std::string::npos) << t << ": block 0 names the engine";
    }
  }
}

// A kill at the first write of the put-back's journal leaves it empty ("1.z$2", 0 bytes): the next
// run removes it when it opens the folder, and its own put-back (whose journal takes that name)
// succeeds.
TEST_F(RecoverRun, AnEmptyJournalLeftByAKillNeverStopsTheNextRun) {
  fs::create_directories(Dir / "tables");
  kit::TLogOptions o;
  o.Records = 200;
  o.InvalidEvery = 10;
  kit::MakeLogTable(Table().string(), o);
  { std::ofstream empty(Dir / "tables" / "1.z$2", std::ios::binary); }
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> lines = Stamped(run.StdOut());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO  Recover operation has been finalized successfully. Terminating..."),
            lines.end())
      << run.StdOut();
  EXPECT_FALSE(fs::exists(Dir / "tables" / "1.z$2"));
  EXPECT_EQ(Rows("BuildLog"), 180);
}

// A table of 300 records with a required text field "Name", six of which have no value there (as
// damage to a record's null bitmap leaves it; written here with the engine's validation off): the
// walk puts those six into the failed table, and putting them back is refused before the engine
// is reached (the dataset's "Field 'Name' must have a value", no engine code). They stay in the
// stamped failed table, and the rest take the table's name.
TEST_F(RecoverRun, RecordsWithoutARequiredValueStayInTheFailedTable) {
  const fs::path table = Dir / "tables" / "People.dvl7";
  {
    TzfRecoverComponents engine;
    engine.Start();
    engine.OpenDatabase(rtl::u16((Dir / "tables").string()));
    TzfDataDictionary dict;
    dict.tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
    dict.tdFieldsDescriptor->AddField(u"Name", u"", zftNullString, 20, 0, true, nullptr);
    TzfIndexDescriptor* ix = dict.EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(0);
    engine.Database().CreateTable(false, u"People", u"", &dict, tsPersistent);
    TzfAbstractCursor* c = nullptr;
    zfRaiseIfError(engine.Database().AbstractDatabase()->CursorOpen(c, u"People", u"", omReadWrite, smExclusive,
                                                                    10000, false));
    for (int32_t id = 1; id <= 300; ++id) {
      uint8_t* rec = c->RecordBufferAlloc();
      c->SetFieldFromVariant(rec, 0, rtl::Variant(id));
      const bool noName = id % 50 == 0;
      if (!noName) c->SetFieldFromVariant(rec, 1, rtl::Variant(u"person " + rtl::u16(std::to_string(id))));
      if (noName) zfRaiseIfError(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", u"False"));
      const uint32_t r = c->RecordInsert(zfltNoLock, rec);
      if (noName) zfRaiseIfError(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", u"True"));
      c->RecordBufferFree(rec);
      EXPECT_EQ(r, 0u);
    }
    c->Free();
  }
  TChild run(Exe, {"--headless", table.string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> expected = {
      "INFO  Trying to recover table " + table.string(),
      "INFO  Recover operation completed.",
      "WARN  Out of 300 records 294 have been recovered and 6 have failed.",
      "INFO  0 failed records could be added back to recovered records.",
      "WARN  Failed table has been renamed to People_Failed_<stamp>",
      "INFO  Source table has been renamed to People_Backup_<stamp>",
      "INFO  Recovered table has been renamed to People",
      "INFO  Recover operation has been finalized successfully. Terminating...",
  };
  EXPECT_EQ(Stamped(run.StdOut()), expected);
  const std::set<std::string> tables = Tables(Dir / "tables");
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(Rows("People"), 294);
  for (const std::string& t : tables)
    if (IsStamped(t, "People_Failed_")) {
      const TTableContent failed = ReadTableContent(Dir / "tables", rtl::u16(t));
      EXPECT_EQ(failed.Walk, (std::multiset<std::string>{"50|null|", "100|null|", "150|null|", "200|null|",
                                                        "250|null|", "300|null|"}));
    }
}

// aStamp ("yyyy_mm_dd_hh_nn_ss", local time) aSeconds later.
std::string StampPlus(const std::string& aStamp, int aSeconds) {
  std::tm t{};
  EXPECT_EQ(std::sscanf(aStamp.c_str(), "%d_%d_%d_%d_%d_%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                        &t.tm_min, &t.tm_sec),
            6);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  const std::time_t later = std::mktime(&t) + aSeconds;
  std::tm l{};
  localtime_r(&later, &l);
  char text[32];
  std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M_%S", &l);
  return text;
}

// A second run on the recovered table within the same second as the first (here: the names of
// the next 30 seconds are taken, so whenever it starts it meets a taken name) chooses the first
// later second whose backup and failed names are free, before its walk, and ends like the first.
TEST_F(RecoverRun, ASecondRunInTheSameSecondTakesTheFirstFreeNames) {
  kit::TLogOptions o;
  o.Records = 200;
  o.InvalidEvery = 10;
  kit::MakeLogTable(Table().string(), o);
  TChild first(Exe, {"--headless", Table().string()}, Dir);
  ASSERT_EQ(WaitFor(first), 0) << first.StdErr();
  std::string stamp;
  for (const std::string& t : Tables(Dir / "tables"))
    if (IsStamped(t, "BuildLog_Backup_")) stamp = t.substr(16);
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(Tables(Dir / "tables"),
            (std::set<std::string>{"BuildLog", "BuildLog_Backup_" + stamp, "BuildLog_Failed_" + stamp}));
  for (int k = 1; k <= 30; ++k)
    std::ofstream(Dir / "tables" / ("BuildLog_Backup_" + StampPlus(stamp, k) + ".dvl7")) << "taken";
  const std::string free = StampPlus(stamp, 31);

  TChild second(Exe, {"--headless", Table().string()}, Dir, "second.txt");
  EXPECT_EQ(WaitFor(second), 0) << second.StdErr();
  const std::vector<std::string> expected = {
      "INFO  Trying to recover table " + Table().string(),
      "INFO  Recover operation completed.",
      "INFO  Out of 180 records 180 have been recovered and 0 have failed.",
      "INFO  Empty table BuildLog_Failed has been deleted",
      "INFO  Source table has been renamed to BuildLog_Backup_" + free,
      "INFO  Recovered table has been renamed to BuildLog",
      "INFO  Recover operation has been finalized successfully. Terminating...",
  };
  EXPECT_EQ(SplitLines(second.StdOut()), expected);
  EXPECT_EQ(Tables(Dir / "tables").size(), 3u + 30u + 1u);
  EXPECT_EQ(Rows("BuildLog"), 180);
  EXPECT_EQ(Rows("BuildLog_Backup_" + free), 180);
  EXPECT_EQ(Rows("BuildLog_Backup_" + stamp), 200);
}

// Asked for the usage or the version, the program prints it and ends (exit 0): neither is taken for
// a table file, and nothing is made.
TEST_F(RecoverRun, HelpAndVersionArePrintedNotTakenForFiles) {
  const struct {
    const char* Arg;
    const char* Starts;
  } cases[] = {{"--help", "Usage: zfRecover "}, {"-h", "Usage: zfRecover "}, {"--version", "zfRecover (engine "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arg);
    TChild run(Exe, {c.Arg}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    EXPECT_EQ(run.StdOut().rfind(c.Starts, 0), 0u) << run.StdOut();
    EXPECT_EQ(run.StdOut().find("Trying to recover"), std::string::npos);
    TChild headless(Exe, {"--headless", c.Arg}, Dir);
    EXPECT_EQ(WaitFor(headless), 0) << headless.StdErr();
    EXPECT_EQ(headless.StdOut().rfind(c.Starts, 0), 0u) << headless.StdOut();
    // A text the program could not write is no success.
    TChild full("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", Exe.string(), c.Arg}, Dir);
    EXPECT_EQ(WaitFor(full), 1) << full.StdErr();
  }
  EXPECT_FALSE(fs::exists(Dir / "zfRecoverEvent.log"));
}

// The lines of a run on "tables/BuildLog.dvl7" cancelled during its walk: the user's cancel is no
// error, the source is kept and the partial tables go.
std::vector<std::string> CancelledDuringTheWalk(const fs::path& aTable) {
  return {
      "INFO  Trying to recover table " + aTable.string(),
      "WARN  Recover operation cancelled on request (the window closed, or an interrupt): the walk stops and "
      "the source table is not changed.",
      "WARN  The source table is kept as BuildLog",
      "INFO  Partial table BuildLog_Recovered has been deleted",
      "INFO  Partial table BuildLog_Failed has been deleted",
      "WARN  Recover operation has been cancelled.",
  };
}

// SIGINT while the task runs: the close is refused, the task cancelled, and the run ends with the
// cancel's lines, no ERROR line (the user asked for it), exit 1; nothing is renamed, the partial
// tables the walk made are deleted and the source's file is byte for byte as it was.
TEST_F(RecoverRun, InterruptCancelsTheRun) {
  MakeLog(20000);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  ASSERT_TRUE(run.WaitForOutput("Trying to recover table"));
  run.Signal(SIGINT);
  EXPECT_EQ(WaitFor(run), 1);
  EXPECT_EQ(SplitLines(run.StdOut()), CancelledDuringTheWalk(Table()));
  EXPECT_EQ(JoinedEventLog().find("ERROR"), std::string::npos) << JoinedEventLog();
  EXPECT_EQ(Tables(Dir / "tables"), std::set<std::string>{"BuildLog"});
  EXPECT_TRUE(ReadTextFile(Table()) == ReadTextFile(Dir / "original" / "BuildLog.dvl7"));
  EXPECT_EQ(Rows("BuildLog"), 20000);
}

// The same in the window, with the file given: SIGINT or SIGTERM during the walk cancels the run as
// headless, rather than killing it with its two tables left behind and nothing said.
TEST_F(RecoverRun, ASignalToTheWindowCancelsTheRunAsHeadless) {
  MakeLog(20000);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
    TChild run("/usr/bin/env", {"DISPLAY=:0", "QT_QPA_PLATFORM=offscreen", Exe.string(), Table().string()}, Dir,
               "window.txt");
    ASSERT_TRUE(run.WaitForOutput("Trying to recover table")) << run.StdErr();
    run.Signal(signal);
    EXPECT_EQ(WaitFor(run), 1) << run.StdErr();
    EXPECT_EQ(SplitLines(run.StdOut()), CancelledDuringTheWalk(Table()));
    EXPECT_EQ(Tables(Dir / "tables"), std::set<std::string>{"BuildLog"});
    EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames"));
    EXPECT_EQ(Rows("BuildLog"), 20000);
  }
}

// Another process that holds a file locked (flock, as the engine's share modes do) until it is
// freed: a forked child that only opens, locks and waits.
class TLockHolder {
 public:
  TLockHolder(const fs::path& aFile, int aLock) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    Pid = ::fork();
    if (Pid == 0) {
      ::close(ready[0]);
      const int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, aLock) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    Locked = Pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~TLockHolder() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;

  pid_t Pid = -1;
  bool Locked = false;
};

// The source held by another process for the whole run, with a shared lock (a backup program
// reading it, or the engine's own shared open) or exclusively: the run is refused before the walk
// (it would rename the file at its end) with exit code 1, nothing is made, the source's file stays
// under its name byte for byte, and the log says what to do.
TEST_F(RecoverRun, SourceHeldByAnotherProcessIsNeverMoved) {
  MakeLog(1500);
  const auto refused = [&](pid_t aHolder) {
    return std::vector<std::string>{
        "INFO  Trying to recover table " + Table().string(),
        "ERROR Table \"" + Table().string() + "\" can not be recovered: process " + std::to_string(aHolder) +
            " (test_tool) holds its file (it is locked), and the run would rename it. Close that program, or wait "
            "until it has ended, then run the recovery tool again.",
        "WARN  The source table is kept as BuildLog"};
  };
  struct TCase {
    int Lock;
    std::set<std::string> Tables;
  } cases[] = {{LOCK_SH, {"BuildLog"}}, {LOCK_EX, {"BuildLog"}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Lock == LOCK_SH ? "shared" : "exclusive");
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
    const std::string before = ReadTextFile(Table());
    {
      TLockHolder holder(Table(), c.Lock);
      ASSERT_TRUE(holder.Locked);
      TChild run(Exe, {"--headless", Table().string()}, Dir);
      EXPECT_EQ(WaitFor(run), 1) << run.StdErr();
      EXPECT_EQ(SplitLines(run.StdOut()), refused(holder.Pid));
    }
    EXPECT_EQ(Tables(Dir / "tables"), c.Tables);
    EXPECT_TRUE(ReadTextFile(Table()) == before) << "the source's file is the same";
    EXPECT_EQ(Rows("BuildLog"), 1500);
    if (c.Tables.count("BuildLog_Recovered")) {
      EXPECT_EQ(Rows("BuildLog_Recovered"), 1500);
    }
  }
}

// The table's folder held by another program (its "zfTrans.cfg" locked, shared or exclusively, as
// an engine that has the folder open holds it): the engine's refusal is printed as it is, and a
// line of the tool's own names the holder and says what to do; nothing is made or changed.
TEST_F(RecoverRun, AFolderHeldByAnotherProgramIsRefusedWithWhatToDo) {
  MakeLog(300);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  const std::string before = ReadTextFile(Table());
  const fs::path config = Dir / "tables" / "zfTrans.cfg";
  std::ofstream(config).flush();
  for (const int lock : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(lock == LOCK_SH ? "shared" : "exclusive");
    TLockHolder holder(config, lock);
    ASSERT_TRUE(holder.Locked);
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 1) << run.StdErr();
    const std::vector<std::string> lines = SplitLines(run.StdOut());
    ASSERT_EQ(lines.size(), 4u) << run.StdOut();
    EXPECT_EQ(lines[0], "INFO  Trying to recover table " + Table().string());
    EXPECT_EQ(lines[1].rfind("ERROR Recover operation could not be initiated: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "ERROR Table \"" + Table().string() + "\" can not be recovered while another program has its "
                        "folder open: process " + std::to_string(holder.Pid) +
                        " (test_tool) holds the folder's \"zfTrans.cfg\". Close that program, or wait until it has "
                        "ended, then run the recovery tool again.");
    EXPECT_EQ(lines[3], "WARN  The source table is kept as BuildLog");
    EXPECT_EQ(Tables(Dir / "tables"), std::set<std::string>{"BuildLog"});
    EXPECT_TRUE(ReadTextFile(Table()) == before) << "the source's file is the same";
  }
  EXPECT_EQ(Rows("BuildLog"), 300);
}

// Sets (aOn) or clears the inode flags aFlags (immutable, append-only) of aPath, a file or a
// folder; false where the file system keeps no such flags.
bool SetInodeFlags(const fs::path& aPath, int aFlags, bool aOn) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = aOn ? flags | aFlags : flags & ~aFlags;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// The source's file or its folder marked immutable or append-only (chattr +i, +a; a backup
// policy or an administrator's guard): the run can neither rename the file nor make, rename and
// delete its own files beside it. It is refused before the walk with exit code 1, says the cause
// and what to do (not a damaged header, not an error met at the end of a whole walk), makes
// nothing and leaves the file as it was; once the mark is cleared, the next run recovers.
TEST_F(RecoverRun, AFileOrFolderMarkedImmutableOrAppendOnlyIsRefusedBeforeTheWalk) {
  MakeLog(1500);
  struct TCase {
    const char* Name;
    bool Folder;
    int Flag;
  } cases[] = {{"file immutable", false, FS_IMMUTABLE_FL},
               {"file append-only", false, FS_APPEND_FL},
               {"folder immutable", true, FS_IMMUTABLE_FL},
               {"folder append-only", true, FS_APPEND_FL}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
    const std::string before = ReadTextFile(Table());
    const fs::path marked = c.Folder ? Dir / "tables" : Table();
    if (!SetInodeFlags(marked, c.Flag, true)) GTEST_SKIP() << "the file system keeps no inode flags";
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    const int code = WaitFor(run);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(Dir / "tables")) files.insert(e.path().filename().string());
    ASSERT_TRUE(SetInodeFlags(marked, c.Flag, false));
    EXPECT_EQ(code, 1) << run.StdOut();
    const std::string what = c.Folder ? "its folder \"" + (Dir / "tables").string() + "/\" is" : "its file is";
    EXPECT_EQ(SplitLines(run.StdOut()),
              (std::vector<std::string>{
                  "INFO  Trying to recover table " + Table().string(),
                  "ERROR Table \"" + Table().string() + "\" can not be recovered: " + what +
                      " marked immutable or append-only, so the run could not rename the table's file or make and "
                      "delete its own files beside it; clear the mark (chattr -i -a) and run again",
                  "WARN  The source table is kept as BuildLog"}));
    EXPECT_EQ(files, std::set<std::string>{"BuildLog.dvl7"});
    EXPECT_TRUE(ReadTextFile(Table()) == before) << "the source's file is the same";
    TChild next(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
    EXPECT_EQ(Rows("BuildLog"), 1500);
  }
}

// The table's folder on a file system mounted read-only (a read-only bind mount of a backup, say):
// the run can make nothing beside the table. It is refused before the walk with exit code 1 and
// says what to do, with no other line before it; the file stays as it was.
TEST_F(RecoverRun, AFolderOnAReadOnlyFileSystemIsRefusedBeforeTheWalk) {
  MakeLog(300);
  const fs::path source = Dir / "source", mounted = Dir / "mounted";
  fs::create_directories(source);
  fs::create_directories(mounted);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", source / "BuildLog.dvl7");
  if (::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  struct TUnmount {
    fs::path Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{mounted};
  if (::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
  const fs::path table = mounted / "BuildLog.dvl7";
  const std::string before = ReadTextFile(table);
  TChild run(Exe, {"--headless", table.string()}, Dir);
  EXPECT_EQ(WaitFor(run), 1) << run.StdOut();
  EXPECT_EQ(SplitLines(run.StdOut()),
            (std::vector<std::string>{
                "INFO  Trying to recover table " + table.string(),
                "ERROR Table \"" + table.string() + "\" can not be recovered: its folder \"" + mounted.string() +
                    "/\" is on a file system mounted read-only, so the run could not make its tables beside it or "
                    "rename the table's file; copy the table into a writable folder and recover it there",
                "WARN  The source table is kept as BuildLog"}));
  EXPECT_EQ(Tables(mounted), std::set<std::string>{"BuildLog"});
  EXPECT_TRUE(ReadTextFile(table) == before);
}

// A FIFO beside the table under a name the run or the engine looks at (another table's name in
// either letter case, a backup's, the record of the renames; a user's pipe, a leftover of a tool
// that streamed a table): nothing opens it for reading and waits for a writer that never comes.
// The run ends within seconds and recovers every record; a FIFO under a name that is not the run's
// own file (the record of the renames is) stays as it was.
TEST_F(RecoverRun, AFifoBesideTheTableNeverHoldsTheRunUp) {
  MakeLog(300);
  const struct {
    const char* Fifo;
    bool RunsOwn;
  } cases[] = {{"Other.dvl7", false},
               {"Other.DVL7", false},
               {"BuildLog_Backup_2020_01_01_00_00_00.dvl7", false},
               {"BuildLog.zfRecoverRenames", true},
               {"BuildLog.zfRecoverRenames.tmp", true}};
  for (const auto& [fifo, runsOwn] : cases) {
    SCOPED_TRACE(fifo);
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
    ASSERT_EQ(::mkfifo((Dir / "tables" / fifo).c_str(), 0600), 0);
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    const int code = run.Wait(std::chrono::seconds(30));
    EXPECT_EQ(code, 0) << (code == -1 ? "the run did not end\n" : "") << run.StdOut();
    if (!runsOwn) {
      EXPECT_TRUE(fs::is_fifo(Dir / "tables" / fifo));
    }
    if (code == 0) {
      EXPECT_EQ(Rows("BuildLog"), 300);
    }
  }
}

// Two ways users meet the tool: a reader of its output that goes away early (zfRecover ... | head)
// and a file-size limit (ulimit -f). Neither may end the run without a word or between its two
// renames. With the reader gone after the line before the renames, the run goes on to its end and
// every table is in place; under a limit below the recovered table's size the failed write takes
// the error path (exit 1) and the source stays as it was, under its name.
TEST_F(RecoverRun, AReaderThatGoesAwayOrAFileSizeLimitNeverStopsTheRunHalfWay) {
  MakeLog(8000);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  {
    SCOPED_TRACE("reader gone");
    TChild run("/bin/sh",
               {"-c", "(\"$0\" \"$1\" \"$2\"; echo $? > \"$3\") | head -n 4 > /dev/null", Exe.string(), "--headless",
                Table().string(), (Dir / "status").string()},
               Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    EXPECT_EQ(ReadTextFile(Dir / "status"), "0\n");
    const std::set<std::string> tables = Tables(Dir / "tables");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables.count("BuildLog"), 1u);
    EXPECT_TRUE(IsStamped(*std::next(tables.begin()), "BuildLog_Backup_"));
    EXPECT_EQ(Rows("BuildLog"), 8000);
  }
  {
    SCOPED_TRACE("file-size limit");
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
    const std::string before = ReadTextFile(Table());
    ASSERT_GT(before.size(), 1024u * 1024u);
    // 1024 blocks of the shell's: 512 KiB here, 1 MiB where a block is 1 KiB.
    TChild run("/bin/sh", {"-c", "ulimit -f 1024 && exec \"$0\" \"$@\"", Exe.string(), "--headless", Table().string()},
               Dir);
    EXPECT_EQ(WaitFor(run), 1) << run.StdErr();
    const std::vector<std::string> lines = SplitLines(run.StdOut());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& aLine) {
      return aLine.rfind("ERROR Recover operation terminated with error: ", 0) == 0;
    })) << run.StdOut();
    EXPECT_TRUE(ReadTextFile(Table()) == before) << "the source's file is the same";
    EXPECT_EQ(Tables(Dir / "tables").count("BuildLog"), 1u);
    EXPECT_EQ(Rows("BuildLog"), 8000);
  }
}

// The crash logs under aDir (the current one and the previous one), with their sizes.
std::map<fs::path, uintmax_t> CrashLogs(const fs::path& aDir) {
  std::map<fs::path, uintmax_t> logs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(aDir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().filename().string().rfind("zfRecoverException.log", 0) == 0)
      logs[it->path()] = it->file_size();
  return logs;
}

// A service account's home where the crash log's folder cannot be made (here a file; also
// HOME=/nonexistent or a read-only home for a user that is not root): the program says in one
// line that it writes no crash log, and recovers the table.
TEST_F(RecoverRun, RecoversWhereTheCrashLogFolderCannotBeMade) {
  MakeLog(500);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  std::ofstream(Dir / "home") << "a file, no folder";
  TChild run("/usr/bin/env", {"-u", "XDG_STATE_HOME", "HOME=" + (Dir / "home").string(), Exe.string(), "--headless",
                              Table().string()},
             Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> err = SplitLines(run.StdErr());
  ASSERT_EQ(err.size(), 1u) << run.StdErr();
  EXPECT_EQ(err[0].rfind("zfRecover: no crash log is written: Could not create App Home Directory: " +
                             (Dir / "home").string() + "/",
                         0),
            0u)
      << err[0];
  const std::vector<std::string> out = Stamped(run.StdOut());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
  EXPECT_EQ(Rows("BuildLog"), 500);
}

// A damaged table whose salvage raises and handles an error for every damaged block: the crash
// log grows by far less than a mebibyte (the same raise is reported once), and a crash log that
// cannot be written (a folder in its place) makes the run no slower.
TEST_F(RecoverRun, ADamagedTableAddsLittleToTheCrashLogAndAnUnwritableOneCostsNoTime) {
  MakeLog(20000);
  const std::string hits = ZfTable({"damage", (Dir / "original" / "BuildLog.dvl7").string(),
                                    (Dir / "damaged.dvl7").string(), "--fraction", "0.05", "--seed", "7"},
                                   Dir);
  ASSERT_GE(SplitLines(hits).size(), 20u) << hits;
  const fs::path state = Dir / "state";
  const auto recover = [&] {
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(Dir / "damaged.dvl7", Table());
    const auto start = std::chrono::steady_clock::now();
    TChild run("/usr/bin/env", {"XDG_STATE_HOME=" + state.string(), Exe.string(), "--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    EXPECT_EQ(run.StdErr(), "");
    return std::chrono::steady_clock::now() - start;
  };
  const auto writable = recover();
  const std::map<fs::path, uintmax_t> logs = CrashLogs(state);
  ASSERT_EQ(logs.size(), 1u) << "the run reports its raises";
  const fs::path log = logs.begin()->first;
  EXPECT_LT(logs.begin()->second, 1024u * 1024u);

  fs::remove(log);
  fs::create_directories(log);
  const auto unwritable = recover();
  EXPECT_LT(unwritable, writable * 3 / 2 + std::chrono::seconds(2))
      << "writable " << std::chrono::duration_cast<std::chrono::milliseconds>(writable).count() << " ms, unwritable "
      << std::chrono::duration_cast<std::chrono::milliseconds>(unwritable).count() << " ms";
  EXPECT_TRUE(fs::is_directory(log));
  RecordProperty("CrashLogBytes", std::to_string(logs.begin()->second));
  RecordProperty("WritableMs", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(writable).count()));
  RecordProperty("UnwritableMs",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(unwritable).count()));
}

// A symbolic link in another folder: the tables are made and renamed beside the real file, the
// link itself is left alone and then names the recovered table.
TEST_F(RecoverRun, LinkIntoAnotherFolderRecoversTheRealFile) {
  MakeLog(500);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  fs::create_directories(Dir / "links");
  fs::create_symlink(Table(), Dir / "links" / "Alias.dvl7");
  TChild run(Exe, {"--headless", (Dir / "links" / "Alias.dvl7").string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> out = Stamped(run.StdOut());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "INFO  Trying to recover table " + Table().string());
  EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
  const std::set<std::string> tables = Tables(Dir / "tables");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables.count("BuildLog"), 1u);
  EXPECT_TRUE(IsStamped(*std::next(tables.begin()), "BuildLog_Backup_"));
  EXPECT_EQ(Rows("BuildLog"), 500);
  // The link is untouched and leads to the recovered table.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "links"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(Dir / "links" / "Alias.dvl7"));
  EXPECT_EQ(fs::read_symlink(Dir / "links" / "Alias.dvl7"), Table());
}

// A path through "LINK/.." names the table the system opens: the one in the folder above the
// link's target, not the one beside the link. That table is recovered; a whole table of the same
// name beside the link is never touched, and with none there the run still finds its table.
TEST_F(RecoverRun, APathThroughALinkAndUpRecoversTheTableTheSystemOpens) {
  MakeLog(400);
  const std::map<uint32_t, uint64_t> perBlock = RecordsByBlock(Dir / "original", u"BuildLog");
  uint64_t bound = 0;
  ASSERT_NO_FATAL_FAILURE(bound = DamageTwoRecordBlocks(perBlock));
  // tables/BuildLog.dvl7 is the damaged table; "tables/cur" is where the link leads.
  fs::create_directories(Dir / "tables" / "cur");
  fs::create_directories(Dir / "links");
  fs::create_symlink(Dir / "tables" / "cur", Dir / "links" / "cur");
  const fs::path given = Dir / "links" / "cur" / ".." / "BuildLog.dvl7";
  for (const bool besideTheLink : {true, false}) {
    SCOPED_TRACE(besideTheLink ? "a whole table beside the link" : "nothing beside the link");
    std::string whole;
    if (besideTheLink) {
      fs::copy_file(Dir / "original" / "BuildLog.dvl7", Dir / "links" / "BuildLog.dvl7",
                    fs::copy_options::overwrite_existing);
      whole = ReadTextFile(Dir / "links" / "BuildLog.dvl7");
    } else {
      fs::remove(Dir / "links" / "BuildLog.dvl7");
      for (const std::string& t : Tables(Dir / "tables")) fs::remove(Dir / "tables" / (t + ".dvl7"));
      ASSERT_NO_FATAL_FAILURE(DamageTwoRecordBlocks(perBlock));
    }
    TChild run(Exe, {"--headless", given.string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
    const std::vector<std::string> out = SplitLines(run.StdOut());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "INFO  Trying to recover table " + Table().string());
    EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
    size_t backups = 0;
    for (const std::string& t : Tables(Dir / "tables")) backups += IsStamped(t, "BuildLog_Backup_");
    EXPECT_EQ(backups, 1u);
    EXPECT_LE(uint64_t(Rows("BuildLog")), bound);
    if (besideTheLink) {
      EXPECT_EQ(Tables(Dir / "links"), std::set<std::string>{"BuildLog"});
      EXPECT_TRUE(ReadTextFile(Dir / "links" / "BuildLog.dvl7") == whole) << "the table beside the link is the same";
    } else {
      EXPECT_TRUE(Tables(Dir / "links").empty());
    }
  }
}

// In its window, run on a file given as its parameter, the program asks nothing and closes itself
// at its end: it prints the same lines as a headless run on standard output, so the result shows.
// The window runs on the toolkit's offscreen platform and, where the virtual X server is installed,
// on a real display of it.
TEST_F(RecoverRun, TheWindowWithAFileGivenPrintsTheResultAsHeadless) {
  const std::map<uint32_t, uint64_t> perBlock = MakeLog(600);
  ASSERT_NO_FATAL_FAILURE(DamageTwoRecordBlocks(perBlock));
  const std::string damaged = ReadTextFile(Table());
  TChild headless(Exe, {"--headless", Table().string()}, Dir, "headless.txt");
  ASSERT_EQ(WaitFor(headless), 0) << headless.StdOut();
  const std::vector<std::string> expected = Stamped(headless.StdOut());
  // A display is named either way, so the window is chosen. Under the X server the script starts
  // it on a free display, runs the program there and stops it again.
  const std::string xvfb = "/usr/bin/Xvfb";
  const std::string underX =
      "d=$(mktemp -d) || exit 1; \"$1\" -displayfd 3 -nolisten tcp 3>\"$d/display\" 2>/dev/null & x=$!; i=0; "
      "while [ ! -s \"$d/display\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
      "DISPLAY=:$(head -n 1 \"$d/display\") QT_QPA_PLATFORM=xcb \"$2\" \"$3\"; r=$?; kill $x; wait $x; "
      "rm -rf \"$d\"; exit $r";
  // On a display the toolkit's session bus library keeps a buffer to the end, which the leak
  // checker of a sanitized build would take for the program's.
  const fs::path leaks = Dir / "leaks.supp";
  std::ofstream(leaks) << "leak:libdbus-1.so\n";
  struct TCase {
    const char* Name;
    bool UnderX;
    std::vector<std::string> Args;
  } cases[] = {
      {"offscreen", false, {"DISPLAY=:0", "QT_QPA_PLATFORM=offscreen", Exe.string(), Table().string()}},
      {"X server",
       true,
       {"LSAN_OPTIONS=suppressions=" + leaks.string(), "/bin/sh", "-c", underX, "sh", xvfb, Exe.string(),
        Table().string()}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.UnderX && !fs::exists(xvfb)) {
      std::printf("no %s here: the window runs on the offscreen platform only\n", xvfb.c_str());
      continue;
    }
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    std::ofstream(Table(), std::ios::binary) << damaged;
    TChild window("/usr/bin/env", c.Args, Dir, "window.txt");
    EXPECT_EQ(WaitFor(window), 0) << window.StdErr();
    const std::vector<std::string> out = Stamped(window.StdOut());
    ASSERT_GE(out.size(), 4u) << window.StdOut() << window.StdErr();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
    size_t backups = 0;
    for (const std::string& t : Tables(Dir / "tables")) backups += IsStamped(t, "BuildLog_Backup_");
    EXPECT_EQ(backups, 1u);
  }
}

// SIGINT or SIGTERM before the first tick (the run held them back until its loop ran): one line
// says the run was cancelled before it started, exit code 1, no table made or renamed.
TEST_F(RecoverRun, SignalBeforeTheFirstTickSaysNothingWasChanged) {
  MakeLog(100);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // The child starts with both blocked (a spawned program inherits the mask), so the signal
    // sent at once waits for its loop however early it comes.
    sigset_t both, old;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &both, &old));
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &old, nullptr));
    run.Signal(signal);
    EXPECT_EQ(WaitFor(run), 1) << run.StdErr();
    EXPECT_EQ(SplitLines(run.StdOut()),
              std::vector<std::string>{"WARN  Recover operation was cancelled before it started: nothing has been changed."});
    EXPECT_EQ(Tables(Dir / "tables"), std::set<std::string>{"BuildLog"});
  }
}

// A signal at any moment of a run (seeded: SIGINT or SIGTERM, headless or in the window, either
// record engine, a table with damaged memo blocks, whose records the run puts back): the run either
// ends cancelled, with the cancel's lines and no ERROR line, exit 1, the folder holding the source
// byte for byte and nothing else; or, the signal coming once the walk was done, it finishes whole,
// exit 0, the recovered records under the name beside one backup; or, the signal coming while the
// system still loads the program (before any code of its own), the process ends by it with nothing
// said or touched. Never a half-done folder. The short form: the static engine, three signals.
void SignalAtAnyTime(const fs::path& aDir, const fs::path& aExe, int aRuns, uint32_t aSeed, bool aBothEngines) {
  std::mt19937 random(aSeed);
  int cancelled = 0, finished = 0, beforeMain = 0;
  for (const bool variable : {false, true}) {
    if (variable && !aBothEngines) break;
    SCOPED_TRACE(variable ? "variable" : "static");
    fs::remove_all(aDir / "original");
    fs::create_directories(aDir / "original");
    fs::remove_all(aDir / "tables");
    fs::create_directories(aDir / "tables");
    std::vector<std::string> make = {"make-log", (aDir / "original" / "BuildLog.dvl7").string(), "--records", "1500",
                                     "--seed", "5", "--memo-every", "2"};
    if (variable) make.push_back("--variable");
    ZfTable(make, aDir);
    std::vector<uint32_t> memoBlocks;
    kit::WalkTable((aDir / "original" / "BuildLog.dvl7").string(),
                   [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) {
                     if (aSig == "ZFHD") memoBlocks.push_back(aBlock);
                   });
    ASSERT_GE(memoBlocks.size(), 4u);
    const fs::path table = aDir / "tables" / "BuildLog.dvl7";
    ZfTable({"damage", (aDir / "original" / "BuildLog.dvl7").string(), table.string(), "--blocks",
             std::to_string(memoBlocks[1]) + "," + std::to_string(memoBlocks[3])},
            aDir);
    const std::string damaged = ReadTextFile(table);
    const auto reset = [&] {
      fs::remove_all(aDir / "tables");
      fs::create_directories(aDir / "tables");
      std::ofstream(table, std::ios::binary) << damaged;
    };
    // A run without a signal: how long a run takes, and what it leaves under the name.
    TChild clean(aExe, {"--headless", table.string()}, aDir);
    ASSERT_EQ(WaitFor(clean), 0) << clean.StdOut();
    // (On the static engine records fail for their damaged memos and are put back.)
    if (!variable) {
      EXPECT_NE(clean.StdOut().find("failed records could be added back"), std::string::npos) << clean.StdOut();
    }
    const std::multiset<std::string> recovered = ReadTableContent(aDir / "tables", u"BuildLog").Walk;
    const int span = int(clean.Seconds * 1100) + 1;
    for (int i = 0; i < aRuns; ++i) {
      const int signal = random() % 2 ? SIGINT : SIGTERM;
      const bool window = random() % 2;
      const int delay = int(random() % uint32_t(span));
      SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + (window ? " to the window" : "") +
                   " after " + std::to_string(delay) + " ms");
      reset();
      std::unique_ptr<TChild> run =
          window ? std::make_unique<TChild>("/usr/bin/env",
                                            std::vector<std::string>{"DISPLAY=:0", "QT_QPA_PLATFORM=offscreen",
                                                                     aExe.string(), table.string()},
                                            aDir)
                 : std::make_unique<TChild>(aExe, std::vector<std::string>{"--headless", table.string()}, aDir);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      run->Signal(signal);
      const int code = WaitFor(*run);
      const std::string out = run->StdOut();
      const std::vector<std::string> lines = SplitLines(out);
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(aDir / "tables" / "BuildLog.zfRecoverRenames"));
      if (code == 128 + signal) {
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_EQ(Tables(aDir / "tables"), std::set<std::string>{"BuildLog"});
        EXPECT_TRUE(ReadTextFile(table) == damaged);
        ++beforeMain;
      } else if (code == 1) {
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back() == "WARN  Recover operation has been cancelled." ||
                    lines.back() == "WARN  Recover operation was cancelled before it started: nothing has been changed.")
            << out;
        EXPECT_EQ(Tables(aDir / "tables"), std::set<std::string>{"BuildLog"});
        EXPECT_TRUE(ReadTextFile(table) == damaged) << "the source's file is the same";
        ++cancelled;
      } else {
        EXPECT_EQ(code, 0) << out << run->StdErr();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
        int backups = 0;
        for (const std::string& t : Tables(aDir / "tables")) {
          EXPECT_TRUE(t == "BuildLog" || IsStamped(t, "BuildLog_Backup_") || IsStamped(t, "BuildLog_Failed_")) << t;
          backups += IsStamped(t, "BuildLog_Backup_");
        }
        EXPECT_EQ(backups, 1);
        bool same = false;
        EXPECT_NO_THROW(same = ReadTableContent(aDir / "tables", u"BuildLog").Walk == recovered);
        EXPECT_TRUE(same) << "the recovered records under the name";
        ++finished;
      }
    }
  }
  std::printf("signals %d: cancelled %d, finished %d, ended before the program's own code %d\n",
              cancelled + finished + beforeMain, cancelled, finished, beforeMain);
  ::testing::Test::RecordProperty("Cancelled", cancelled);
}

TEST_F(RecoverRun, ASignalAtAnyMomentCancelsTheRunOrLetsItFinishWhole) { SignalAtAnyTime(Dir, Exe, 3, 93, false); }

TEST_F(RecoverRun, ASignalAtAnyMomentCancelsTheRunOrLetsItFinishWholeSlow) {
  SignalAtAnyTime(Dir, Exe, 30, 9301, true);
}

// A run started with SIGINT ignored (a job that a shell without job control starts in the
// background, so that the terminal's Ctrl-C stops the foreground command only) ignores it for the
// whole run, from its first moment to its end, and finishes whole; SIGTERM still cancels it.
TEST_F(RecoverRun, ARunStartedWithInterruptIgnoredIgnoresItThroughout) {
  MakeLog(4000);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    std::ofstream(Table(), std::ios::binary) << source;
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGINT, &ignore, &old));
    TChild run(Exe, {"--headless", Table().string()}, Dir, "stdout.txt", true);
    ASSERT_EQ(0, sigaction(SIGINT, &old, nullptr));
    if (signal == SIGINT) {
      // From the start (the loader's moments included) until the run has ended.
      for (int i = 0; i < 2000 && run.StdOut().find("Terminating...") == std::string::npos; ++i) {
        run.Signal(SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
      EXPECT_EQ(run.StdOut().find("cancel"), std::string::npos) << run.StdOut();
      EXPECT_EQ(Rows("BuildLog"), 4000);
    } else {
      ASSERT_TRUE(run.WaitForOutput("Trying to recover table"));
      run.Signal(SIGTERM);
      EXPECT_EQ(WaitFor(run), 1);
      EXPECT_EQ(SplitLines(run.StdOut()), CancelledDuringTheWalk(Table()));
      EXPECT_TRUE(ReadTextFile(Table()) == source);
    }
  }
}

// A command line the program cannot take (an unknown option, a second file, --layout without its
// file or twice) is refused before anything is opened: the reason naming the argument, then the
// usage, on standard error, exit code 2 as for the other usage errors, nothing made, renamed or
// logged. Options may stand before or after the file.
TEST_F(RecoverRun, ACommandLineItCannotTakeIsRefusedWithTheUsage) {
  MakeLog(100);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  const std::string source = ReadTextFile(Table());
  const std::string t = Table().string(), other = (Dir / "original" / "BuildLog.dvl7").string();
  const struct {
    std::vector<std::string> Args;
    std::string Error;
  } cases[] = {
      {{"--bogus", t},
       "zfRecover: unknown option \"--bogus\" (a table file whose name begins with \"-\" is given as ./--bogus)"},
      {{"--headless", t, "-x"}, "zfRecover: unknown option \"-x\" (a table file whose name begins with \"-\" is given as ./-x)"},
      {{"-", t}, "zfRecover: unknown option \"-\" (a table file whose name begins with \"-\" is given as ./-)"},
      {{"--headless", t, other},
       "zfRecover: one table file is recovered at a time: \"" + other + "\" is a second one after \"" + t + "\""},
      {{t, "--layout"}, "zfRecover: --layout needs the table file whose layout the records are read with"},
      // An option after --layout is never taken for the donor (nor the run left without it).
      {{"--layout", "--headless", t}, "zfRecover: --layout needs the table file whose layout the records are read with"},
      {{"--layout", other, "--layout", other, t},
       "zfRecover: --layout is given twice: \"" + other + "\" and \"" + other + "\""},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& a : c.Args) args += a + " ";
    SCOPED_TRACE(args);
    TChild run(Exe, c.Args, Dir);
    EXPECT_EQ(WaitFor(run), 2);
    EXPECT_EQ(run.StdOut(), "");
    const std::vector<std::string> err = SplitLines(run.StdErr());
    ASSERT_GE(err.size(), 2u) << run.StdErr();
    EXPECT_EQ(err[0], c.Error);
    EXPECT_EQ(err[1].rfind("Usage: zfRecover ", 0), 0u) << err[1];
    EXPECT_EQ(Tables(Dir / "tables"), std::set<std::string>{"BuildLog"});
    EXPECT_TRUE(ReadTextFile(Table()) == source);
    EXPECT_FALSE(fs::exists(Dir / "zfRecoverEvent.log"));
  }
  // The window refuses it alike, before any window is made.
  TChild window("/usr/bin/env", {"DISPLAY=:0", "QT_QPA_PLATFORM=offscreen", Exe.string(), t, "--bogus"}, Dir);
  EXPECT_EQ(WaitFor(window), 2);
  EXPECT_EQ(window.StdOut(), "");
  EXPECT_EQ(SplitLines(window.StdErr()).at(0),
            "zfRecover: unknown option \"--bogus\" (a table file whose name begins with \"-\" is given as ./--bogus)");
  // An option after the file is taken as before it.
  TChild run(Exe, {t, "--headless"}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
  EXPECT_EQ(Rows("BuildLog"), 100);
}

// Files that are no table to recover: exit code 2, one ERROR line, nothing made or renamed. An
// empty file holds no table, not even a damaged one's header; a file shorter than two blocks (a
// byte, a block less a byte, a table's first block alone) holds no dictionary and no record.
TEST_F(RecoverRun, NoTableFileToRecover) {
  MakeLog(100);
  const std::string table = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  std::ofstream(Dir / "tables" / "BuildLog.DVL7") << "x";
  std::ofstream(Dir / "tables" / "Empty.dvl7").flush();
  const auto tooShort = [&](const char* aName, const std::string& aBytes) {
    const fs::path file = Dir / "tables" / aName;
    std::ofstream(file, std::ios::binary) << aBytes;
    return "ERROR Table \"" + file.string() + "\" can not be recovered: the file is too short to be a table: its " +
           std::to_string(aBytes.size()) +
           " bytes are fewer than the two blocks of 4096 bytes that a table's header and dictionary take.\n";
  };
  const std::string oneByte = tooShort("Byte.dvl7", "x");
  const std::string blockLessOne = tooShort("Short.dvl7", std::string(4095, 'x'));
  const std::string firstBlock = tooShort("Header.dvl7", table.substr(0, 4096));
  // A folder given where the table's file belongs (".", a path ending in "/." or "/", one named
  // like a table, a link to one) is refused as a folder, by the folder's real name.
  fs::create_directories(Dir / "Folder.dvl7");
  fs::create_symlink(Dir / "tables", Dir / "FolderLink");
  const auto aFolder = [&](const fs::path& aFolder) {
    return "ERROR \"" + aFolder.string() +
           "\" can not be recovered: it is a folder, not a table file; name the table's file (NAME.dvl7) to recover "
           "it\n";
  };
  struct TCase {
    std::vector<std::string> Args;
    std::string Out, Err;
  } cases[] = {
      {{"--headless", (Dir / "tables" / "Missing.dvl7").string()},
       "ERROR Table \"" + (Dir / "tables" / "Missing.dvl7").string() + "\" can not be found.\n", ""},
      {{"--headless", (Dir / "tables" / "BuildLog.DVL7").string()},
       "ERROR Table \"" + (Dir / "tables" / "BuildLog.DVL7").string() +
           "\" can not be recovered: its extension is not \"dvl7\".\n",
       ""},
      {{"--headless", (Dir / "tables" / "Empty.dvl7").string()},
       "ERROR Table \"" + (Dir / "tables" / "Empty.dvl7").string() +
           "\" can not be recovered: the file is empty, it holds no table.\n",
       ""},
      {{"--headless", (Dir / "tables" / "Byte.dvl7").string()}, oneByte, ""},
      {{"--headless", (Dir / "tables" / "Short.dvl7").string()}, blockLessOne, ""},
      {{"--headless", (Dir / "tables" / "Header.dvl7").string()}, firstBlock, ""},
      {{"--headless", (Dir / "tables" / ".").string()}, aFolder(Dir / "tables"), ""},
      {{"--headless", (Dir / "tables").string() + "/"}, aFolder(Dir / "tables"), ""},
      {{"--headless", (Dir / "tables" / "..").string()}, aFolder(Dir), ""},
      {{"--headless", (Dir / "Folder.dvl7").string()}, aFolder(Dir / "Folder.dvl7"), ""},
      {{"--headless", (Dir / "FolderLink").string()}, aFolder(Dir / "tables"), ""},
      {{"--headless"}, "", "zfRecover: No file to recover was given, and a run without a window cannot ask for one\n"},
      {{}, "", "zfRecover: No file to recover was given, and a run without a window cannot ask for one\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Out + c.Err);
    TChild run(Exe, c.Args, Dir);
    EXPECT_EQ(WaitFor(run), 2);
    EXPECT_EQ(run.StdOut(), c.Out);
    EXPECT_EQ(run.StdErr(), c.Err);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "tables"), fs::directory_iterator()), 5);
}

// Under an address-space limit of 2 GiB (as containers and batch systems set) the tool still
// recovers a table: its memory manager reserves the range the limit leaves room for. Only where
// the engine's manager is the process allocator: the sanitizers' shadow memory cannot live under
// such a limit.
TEST_F(RecoverRun, RecoversUnderATwoGigabyteAddressSpaceLimit) {
  if (!ZF_MM_ENGINE) GTEST_SKIP() << "the engine memory manager is not the process allocator in this build";
  MakeLog(3000);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  TChild run("/bin/sh", {"-c", "ulimit -v 2097152 && exec \"$0\" \"$@\"", Exe.string(), "--headless", Table().string()},
             Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> lines = Stamped(run.StdOut());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO  Out of 3000 records 3000 have been recovered and 0 have failed."),
            lines.end())
      << run.StdOut();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO  Recover operation has been finalized successfully. Terminating..."),
            lines.end());
  EXPECT_EQ(Rows("BuildLog"), 3000);
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// The records of aTable holding the word aWord, found through the full-text index's keys in
// "Tokens" and by reading every record's text; both as sets of IDs.
std::pair<std::set<int32_t>, std::set<int32_t>> ByToken(const fs::path& aDir, const std::string& aTable,
                                                         const UnicodeString& aWord) {
  TzfRecoverComponents engine;
  engine.Start();
  engine.OpenDatabase(rtl::u16(aDir.string()));
  std::pair<std::set<int32_t>, std::set<int32_t>> r;
  TzfTable table;
  table.SetDatabase(&engine.Database());
  table.SetTableName(rtl::u16(aTable));
  table.SetIndexName(u"Tokens");
  table.Open();
  table.SetRange({rtl::Variant(aWord)}, {rtl::Variant(aWord)});
  for (table.First(); !table.Eof(); table.Next()) r.first.insert(table.FieldByName(u"ID").GetAsInteger());
  table.CancelRange();
  for (table.First(); !table.Eof(); table.Next()) {
    const UnicodeString text = u" " + table.FieldByName(u"Text").GetAsString() + u" ";
    if (text.find(u" " + aWord + u" ") != UnicodeString::npos) r.second.insert(table.FieldByName(u"ID").GetAsInteger());
  }
  table.Close();
  return r;
}

// A log table with a full-text index on its text: searched by token, damaged, recovered; the
// recovered table's full-text index is built anew from the records that came back.
TEST_F(RecoverRun, FulltextIndexIsRebuiltInTheRecoveredTable) {
  const std::map<uint32_t, uint64_t> perBlock = MakeLog(3000, {"--fulltext"});
  {
    const auto [keys, texts] = ByToken(Dir / "original", "BuildLog", u"compile");
    EXPECT_FALSE(keys.empty());
    EXPECT_EQ(keys, texts);
  }
  uint64_t bound = 0;
  ASSERT_NO_FATAL_FAILURE(bound = DamageTwoRecordBlocks(perBlock));
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  const std::vector<std::string> out = Stamped(run.StdOut());
  ASSERT_GE(out.size(), 7u) << run.StdOut();
  EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
  EXPECT_LE(uint64_t(Rows("BuildLog")), bound);
  for (const UnicodeString word : {u"compile", u"agent", u"warning"}) {
    const auto [keys, texts] = ByToken(Dir / "tables", "BuildLog", word);
    EXPECT_FALSE(keys.empty()) << rtl::u8(word);
    EXPECT_EQ(keys, texts) << rtl::u8(word);
  }
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// One counted call of a run under the fault library, from its trace: "open", "write", "rename" or
// "sync" (Number counts writes or renames), with its path (a rename's old path).
struct TTraceEvent {
  std::string Kind;
  long Number = 0;
  std::string Path;
};

std::vector<TTraceEvent> ReadTrace(const fs::path& aFile) {
  std::vector<TTraceEvent> events;
  for (const std::string& line : SplitLines(ReadTextFile(aFile))) {
    std::istringstream s(line);
    TTraceEvent e;
    s >> e.Kind;
    if (e.Kind != "open" && e.Kind != "sync") s >> e.Number;
    s >> e.Path;
    events.push_back(e);
  }
  return events;
}

bool Said(const std::string& aText, const std::string& aPart) { return aText.find(aPart) != std::string::npos; }

bool EndsWith(const std::string& aText, const std::string& aTail) {
  return aText.size() >= aTail.size() && aText.compare(aText.size() - aTail.size(), aTail.size(), aTail) == 0;
}

// The events of a run's trace before the record of its renames that follows the sync of its tables
// (the last rename of "*.zfRecoverRenames.tmp" before the first rename of a table file): what the
// run syncs before it checks that its tables are on the device. The syncs after it (a table's open
// for its rename, say) come after that check.
std::vector<TTraceEvent> SyncedBeforeTheRenames(const std::vector<TTraceEvent>& aTrace) {
  size_t end = 0, i = 0;
  for (; i < aTrace.size(); ++i) {
    const TTraceEvent& e = aTrace[i];
    if (e.Kind == "rename" && EndsWith(e.Path, ".dvl7")) break;
    if (e.Kind == "rename" && EndsWith(e.Path, ".zfRecoverRenames.tmp")) end = i;
  }
  if (i == aTrace.size()) end = i;  // no rename: the run stopped before them
  return {aTrace.begin(), aTrace.begin() + long(end)};
}

// Runs of the program with the fault library loaded (tests/tool/faults): a full disk or a kill at
// chosen calls on the files of the folder "tables".
class RecoverFaultRun : public RecoverRun {
 protected:
  // The arguments of /usr/bin/env that run the program on the table (or aTable) with the library
  // and aSettings ("ZF_SHIM_...=value"); the sanitizer's runtime is told that it need not come
  // first.
  std::vector<std::string> FaultArgs(const std::vector<std::string>& aSettings, const fs::path& aTable = {}) const {
    std::string asan = "verify_asan_link_order=0";
    if (const char* o = std::getenv("ASAN_OPTIONS"); o && *o) asan = std::string(o) + ":" + asan;
    std::vector<std::string> args{std::string("LD_PRELOAD=") + ZF_FILE_FAULT_SHIM, "ASAN_OPTIONS=" + asan};
    args.insert(args.end(), aSettings.begin(), aSettings.end());
    args.insert(args.end(), {Exe.string(), "--headless", aTable.empty() ? Table().string() : aTable.string()});
    return args;
  }
  // The folder "tables" afresh with the table file holding aBytes.
  void ResetTables(const std::string& aBytes) {
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    std::ofstream(Table(), std::ios::binary) << aBytes;
  }
  // A log table with a memo in every aMemoEvery-th record and every aDamageEvery-th block of memo
  // data damaged: the records whose memo is lost fail in the walk and are put back without it.
  // Answers the damaged file's bytes.
  // aVariable: the table on the variable record engine.
  std::string MakeTableWithFailedRecords(uint32_t aRecords, int aMemoEvery, size_t aDamageEvery, bool aVariable = false) {
    std::vector<std::string> extra{"--memo-every", std::to_string(aMemoEvery)};
    if (aVariable) extra.push_back("--variable");
    MakeLog(aRecords, extra);
    std::vector<uint32_t> memoBlocks;
    kit::WalkTable((Dir / "original" / "BuildLog.dvl7").string(), [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) {
      if (aSig == "ZFHD") memoBlocks.push_back(aBlock);
    });
    std::string list;
    for (size_t i = 1; i < memoBlocks.size(); i += aDamageEvery)
      list += (list.empty() ? "" : ",") + std::to_string(memoBlocks[i]);
    EXPECT_FALSE(list.empty());
    Damage(list);
    return ReadTextFile(Table());
  }
  // The put-back under a full disk (see the tests below); with aTwoTransactions the failed records
  // fill more than one transaction of the put-back.
  void PutBackUnderAFullDisk(bool aTwoTransactions);
  // The disk full at one write of the renames' name commits (see the tests below).
  void FullDiskAtOneWriteOfTheRenames(bool aEveryWrite, const char* aErrno = nullptr);
  void KillAtOneWriteOfTheRenames(bool aEveryWrite, bool aVariable = false);
  void KillThenAFaultWhereNamesAreWritten(int aTrials, uint32_t aSeed, bool aBothEngines);
  void KillWhileTheTablesAreBuilt(bool aEveryCall);
  void SyncErrorOfTheRunsTables(bool aEverySync);
  void FaultAtEachSyncOfARun(bool aVariable, bool aEverySync, bool aKill, bool aUserConfig = false);
  void WriteOrSyncErrorOfTheRunsTables(bool aEvery);
};

// The records of aFirst that are also in aSecond (each as often as both hold it).
size_t Common(const std::multiset<std::string>& aFirst, const std::multiset<std::string>& aSecond) {
  std::vector<std::string> both;
  std::set_intersection(aFirst.begin(), aFirst.end(), aSecond.begin(), aSecond.end(), std::back_inserter(both));
  return both.size();
}

// A table read three ways agrees with itself: its stored count, its walk and every index hold the
// same records.
void ExpectWhole(const TTableContent& aContent, const std::string& aTable) {
  SCOPED_TRACE(aTable);
  EXPECT_EQ(aContent.Walk.size(), aContent.Stored) << "the walk against the stored count";
  for (const auto& [index, records] : aContent.ByIndex) EXPECT_TRUE(records == aContent.Walk) << "index " << index;
}

// Reads every field of every record of aTable in aFolder through the client's table component, as a
// program shows them; a record that does not read is a failure. Answers the records read.
uint32_t RowsReadThroughTheClient(const fs::path& aFolder, const UnicodeString& aTable) {
  TzfRecoverComponents engine;
  engine.Start();
  engine.OpenDatabase(rtl::u16(aFolder.string()));
  TzfTable table;
  table.SetDatabase(&engine.Database());
  table.SetTableName(aTable);
  uint32_t rows = 0;
  try {
    table.Open();
    for (table.First(); !table.Eof(); table.Next(), ++rows)
      for (int32_t k = 0; k < table.FieldCount(); ++k) (void)table.Fields()[k].GetAsString();
    table.Close();
  } catch (const rtl::Exception& e) {
    ADD_FAILURE() << "record " << rows << " does not read: " << rtl::u8(e.Message());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "record " << rows << " does not read: " << e.what();
  }
  return rows;
}

// The bytes of the "zfTrans.cfg" that an open of folder aFolder makes, as a user's program that
// opened the folder leaves it (the test's own open removes the file again).
std::string FolderConfigOf(const fs::path& aFolder) {
  std::string bytes;
  TzfRecoverComponents engine;
  engine.Start();
  engine.OpenDatabase(rtl::u16(aFolder.string()));
  bytes = ReadTextFile(aFolder / "zfTrans.cfg");
  EXPECT_FALSE(bytes.empty());
  return bytes;
}

// "" when table aTable of folder aFolder carries its file's name in its "$TableName" stream (or
// none), as a program whose engine verifies table names opens it; else why that open refuses it.
std::string StoredNameRefusal(const fs::path& aFolder, const UnicodeString& aTable) {
  TzfRecoverComponents engine;
  engine.ServerEngine().SetOptions(TzfServerEngineOptions(1u << seoVerifyTableNames));
  engine.Start();
  engine.OpenDatabase(rtl::u16(aFolder.string()));
  TzfAbstractCursor* c = nullptr;
  const uint32_t r =
      engine.Database().AbstractDatabase()->CursorOpen(c, aTable, u"", omReadOnly, smShared, 10000, false);
  if (c) c->Free();
  if (r == 0) return {};
  uint32_t code = 0;
  UnicodeString text;
  EzfBaseException::GetLastConvertedException(code, text);
  return std::to_string(r) + " " + rtl::u8(text);
}

void RecoverFaultRun::PutBackUnderAFullDisk(bool aTwoTransactions) {
  // 200 records of which some 30 fail, or 500 of which 343 fail (more than one transaction).
  const std::string damaged =
      aTwoTransactions ? MakeTableWithFailedRecords(500, 1, 2) : MakeTableWithFailedRecords(200, 2, 3);
  ResetTables(damaged);
  TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_TRACE=" + (Dir / "trace.txt").string()}),
               Dir);
  ASSERT_EQ(WaitFor(clean), 0) << clean.StdErr();
  const std::vector<std::string> cleanOut = SplitLines(clean.StdOut());
  ASSERT_GE(cleanOut.size(), 5u) << clean.StdOut();
  unsigned long long recovered = 0, failed = 0;
  ASSERT_TRUE(ReadCounts(cleanOut[2], recovered, failed)) << cleanOut[2];
  ASSERT_GT(failed, 0u);
  // Every failed record failed for its damaged memo, and comes back without it.
  EXPECT_EQ(cleanOut[3],
            "WARN  " + std::to_string(failed) + " of the failed records lost a memo or BLOB that could not be read whole.");
  EXPECT_EQ(cleanOut[4], "INFO  " + std::to_string(failed) + " failed records could be added back to recovered records.");
  ASSERT_GE(cleanOut.size(), 6u) << clean.StdOut();
  EXPECT_EQ(cleanOut[5], "WARN  " + std::to_string(failed) +
                             " of the records added back came back without a memo or BLOB they had (the failed table "
                             "keeps them).");
  // The put-back's writes, after the completion pass opened the recovered table and before the
  // first rename: per transaction, its journal's, then the recovered table's.
  // The last sync of the recovered table before the first rename of a table file ends the
  // put-back; its own open of the file is none of the completion pass's.
  const std::vector<TTraceEvent> events = ReadTrace(Dir / "trace.txt");
  const auto isRecovered = [](const TTraceEvent& e) { return EndsWith(e.Path, "/BuildLog_Recovered.dvl7"); };
  auto end = std::find_if(events.begin(), events.end(),
                          [](const TTraceEvent& e) { return e.Kind == "rename" && EndsWith(e.Path, ".dvl7"); });
  ASSERT_NE(end, events.end());
  while (end != events.begin() && !(end->Kind == "sync" && isRecovered(*end))) --end;
  while (end != events.begin() && !(end->Kind == "open" && isRecovered(*end))) --end;
  std::vector<TTraceEvent> writes;
  for (auto it = events.begin(); it != end; ++it) {
    if (it->Kind == "open" && isRecovered(*it)) writes.clear();
    else if (it->Kind == "write") writes.push_back(*it);
  }
  ASSERT_FALSE(writes.empty());
  // The disk fills at the first journal's first write (nothing committed), at the recovered
  // table's first write (the first journal complete, nothing committed), and with two
  // transactions at the second journal's first write and at the last write (the first
  // transaction committed). Where the recovered table's write fails its journal waits, and the
  // line says the table cannot be counted.
  const auto isTable = [](const TTraceEvent& e) { return EndsWith(e.Path, "/BuildLog_Recovered.dvl7"); };
  const auto table = std::find_if(writes.begin(), writes.end(), isTable);
  ASSERT_NE(table, writes.end());
  // Each transaction ends by one write to its journal (its commit point), after the table's; the
  // second begins with its journal's writes, followed by the table's again.
  auto second = std::find_if_not(table, writes.end(), isTable);
  if (second != writes.end()) ++second;
  if (std::find_if(second, writes.end(), isTable) == writes.end()) second = writes.end();
  ASSERT_EQ(second != writes.end(), aTwoTransactions);
  const auto lastTable = std::find_if(writes.rbegin(), writes.rend(), isTable);
  struct TCall {
    long Number;
    bool SecondTransaction, JournalWaits;
  };
  std::vector<TCall> calls{{writes.front().Number, false, false}, {table->Number, false, true}};
  if (aTwoTransactions) {
    calls.push_back({second->Number, true, false});
    calls.push_back({lastTable->Number, true, true});
  }
  unsigned long long firstTransaction = 0;
  for (const TCall& c : calls) {
    const long call = c.Number;
    SCOPED_TRACE("full from write " + std::to_string(call) + " of " + std::to_string(writes.front().Number) + ".." +
                 std::to_string(writes.back().Number));
    ResetTables(damaged);
    TChild run("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_ENOSPC_FROM=" + std::to_string(call)}), Dir);
    EXPECT_EQ(WaitFor(run), 1) << run.StdErr();
    std::vector<std::string> out = SplitLines(run.StdOut());
    ASSERT_EQ(out.size(), c.JournalWaits ? 10u : 9u) << run.StdOut();
    EXPECT_EQ(out[3], cleanOut[3]);
    out.erase(out.begin() + 3);
    if (c.JournalWaits) {
      EXPECT_EQ(out[3].rfind("WARN  Recovered table BuildLog_Recovered could not be counted: ", 0), 0u) << out[3];
      out.erase(out.begin() + 3);
    }
    EXPECT_EQ(out[2], cleanOut[2]);
    unsigned long long putBack = 0, of = 0;
    ASSERT_EQ(std::sscanf(out[3].c_str(),
                          "WARN  %llu of %llu failed records had been added back to recovered records when adding back "
                          "failed.",
                          &putBack, &of),
              2)
        << out[3];
    EXPECT_EQ(of, failed);
    EXPECT_LT(putBack, failed);
    if (!c.SecondTransaction) EXPECT_EQ(putBack, 0u);
    else if (firstTransaction == 0) firstTransaction = putBack;
    else EXPECT_EQ(putBack, firstTransaction);
    EXPECT_EQ(out[4].rfind("ERROR Finalization of recover operation could not be completed: ", 0), 0u) << out[4];
    EXPECT_NE(out[4].find("No space left on device"), std::string::npos) << out[4];
    EXPECT_EQ(std::vector<std::string>(out.begin() + 5, out.end()),
              (std::vector<std::string>{"WARN  The source table is kept as BuildLog",
                                        "WARN  The recovered table is kept as BuildLog_Recovered",
                                        "WARN  The failed table is kept as BuildLog_Failed"}));
    EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", "BuildLog_Recovered", "BuildLog_Failed"}));
    EXPECT_TRUE(ReadTextFile(Table()) == damaged) << "the source's file is the same";
    TTableContent rec, fail;
    ASSERT_NO_THROW(rec = ReadTableContent(Dir / "tables", u"BuildLog_Recovered"));
    ASSERT_NO_THROW(fail = ReadTableContent(Dir / "tables", u"BuildLog_Failed"));
    ExpectWhole(rec, "BuildLog_Recovered");
    EXPECT_EQ(rec.ByIndex.size(), 2u);
    ExpectWhole(fail, "BuildLog_Failed");
    EXPECT_EQ(fail.Stored, failed);
    EXPECT_EQ(rec.Stored, recovered + putBack);
    EXPECT_EQ(Common(rec.Walk, fail.Walk), putBack) << "the records in both tables are those put back";
  }
  EXPECT_EQ(firstTransaction > 0, aTwoTransactions) << "the first transaction's records stay";
}

// The disk fills during the put-back of the failed records, all in one transaction, at its
// journal's first write and at the recovered table's first write: the put-back stops at the first
// write that fails, and the run ends with the system's text of the failure and where every table
// is (exit 1). Every record is put back whole or not at all, and the line says how many: the
// recovered table's stored count, its walk and each of its indexes hold the same records, those
// recovered and exactly the number the line gives, which are the records it has in common with
// the failed table. Where a commit's write-out failed the recovered table waits for its journal's
// replay (the full disk holds it off, and a line says the table cannot be counted); the next open,
// here the test's, replays it. The source is byte for byte as it was, and the failed table keeps
// every failed record.
TEST_F(RecoverFaultRun, AFullDiskWhilePuttingBackKeepsEveryRecordWholeAndCountsWhatWasPutBack) {
  PutBackUnderAFullDisk(false);
}

// The same with more failed records than one transaction of the put-back takes (256): a failure
// in the second transaction keeps the records of the first, and the line counts them.
TEST_F(RecoverFaultRun, AFullDiskInTheSecondTransactionOfThePutBackKeepsTheFirstSlow) {
  PutBackUnderAFullDisk(true);
}

// The disk fills during the walk (half-way and three quarters of its writes): the run ends with
// the task's error (exit 1), the partial recovered and failed tables are deleted (they hold only
// copies of the source's records, and the room they take is what a full disk needs), and the
// source is byte for byte as it was under its name.
TEST_F(RecoverFaultRun, AFullDiskDuringTheWalkLeavesOnlyTheSource) {
  MakeLog(1500);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  ResetTables(source);
  TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_TRACE=" + (Dir / "trace.txt").string()}),
               Dir);
  ASSERT_EQ(WaitFor(clean), 0) << clean.StdErr();
  // The walk's writes: those after the failed table's build (its last open before the walk) and
  // before the completion pass opens the source to count it (its last open before the first
  // rename). The write-out gathers adjacent blocks, so they are a few calls.
  long writes = 0, walkStart = -1, walkEnd = 0;
  for (const TTraceEvent& e : ReadTrace(Dir / "trace.txt")) {
    if (e.Kind == "rename" && EndsWith(e.Path, ".dvl7")) break;  // the first of a table file
    if (e.Kind == "write") writes = e.Number;
    if (e.Kind == "open" && EndsWith(e.Path, "/tables/BuildLog_Failed.dvl7") && walkEnd == 0) walkStart = writes;
    if (e.Kind == "open" && EndsWith(e.Path, "/tables/BuildLog.dvl7") && walkStart >= 0) walkEnd = writes;
  }
  ASSERT_GE(walkEnd - walkStart, 4) << walkStart << " " << walkEnd;
  for (const long call : {walkStart + (walkEnd - walkStart) / 2, walkStart + (walkEnd - walkStart) * 3 / 4}) {
    SCOPED_TRACE("full from write " + std::to_string(call) + " of " + std::to_string(walkStart) + ".." + std::to_string(walkEnd));
    ResetTables(source);
    TChild run("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_ENOSPC_FROM=" + std::to_string(call)}), Dir);
    EXPECT_EQ(WaitFor(run), 1) << run.StdErr();
    const std::vector<std::string> out = SplitLines(run.StdOut());
    ASSERT_EQ(out.size(), 5u) << run.StdOut();
    EXPECT_EQ(out[1].rfind("ERROR Recover operation terminated with error: ", 0), 0u) << out[1];
    EXPECT_EQ(std::vector<std::string>(out.begin() + 2, out.end()),
              (std::vector<std::string>{"WARN  The source table is kept as BuildLog",
                                        "INFO  Partial table BuildLog_Recovered has been deleted",
                                        "INFO  Partial table BuildLog_Failed has been deleted"}));
    EXPECT_EQ(Tables(Dir / "tables"), std::set<std::string>{"BuildLog"});
    EXPECT_TRUE(ReadTextFile(Table()) == source) << "the source's file is the same";
  }
}

// A kill between the source's rename to its backup name and the recovered table's rename to the
// source's name leaves no table under the name. The next run on the name finishes the second
// rename from the record of the renames (exit 0); without the record (as a run of an older tool
// leaves it) it says where the two tables are (exit 2).
TEST_F(RecoverFaultRun, AKillBetweenTheRenamesIsFinishedByTheNextRun) {
  MakeLog(1500);
  ResetTables(ReadTextFile(Dir / "original" / "BuildLog.dvl7"));
  TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/BuildLog_Recovered.dvl7", "ZF_SHIM_KILL_AT_RENAME=1"}), Dir);
  ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
  const std::vector<std::string> killedOut = Stamped(killed.StdOut());
  ASSERT_FALSE(killedOut.empty());
  EXPECT_EQ(killedOut.back(), "INFO  Source table has been renamed to BuildLog_Backup_<stamp>");
  const std::set<std::string> left = Tables(Dir / "tables");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.count("BuildLog_Recovered"), 1u);
  const std::string backup = *left.begin();
  ASSERT_TRUE(IsStamped(backup, "BuildLog_Backup_")) << backup;
  const fs::path record = Dir / "tables" / "BuildLog.zfRecoverRenames";
  ASSERT_TRUE(fs::exists(record));
  const std::string recordText = ReadTextFile(record);

  {
    SCOPED_TRACE("no record of the renames");
    fs::remove(record);
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 2) << run.StdErr();
    const std::vector<std::string> expected = {
        "ERROR Table \"" + Table().string() + "\" can not be found.",
        "WARN  Its folder holds the recovered table BuildLog_Recovered and the backup " + backup +
            " of an earlier recover that may have stopped between its renames: renaming BuildLog_Recovered to "
            "BuildLog puts the recovered table in place",
    };
    EXPECT_EQ(SplitLines(run.StdOut()), expected);
    EXPECT_EQ(Tables(Dir / "tables"), left);
    SCOPED_TRACE("a record naming tables that are not a run's of this table (a damaged one)");
    std::ofstream(record) << "backup=BuildLog_Recovered\nrecovered=" << backup << "\n";
    TChild swapped(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(swapped), 2) << swapped.StdErr();
    EXPECT_EQ(SplitLines(swapped.StdOut()), expected);
    EXPECT_EQ(Tables(Dir / "tables"), left);
  }
  {
    SCOPED_TRACE("the record of the renames");
    std::ofstream(record) << recordText;
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    const std::vector<std::string> expected = {
        "WARN  An earlier recover of table " + Table().string() +
            " stopped between its renames: the source table is kept as " + backup,
        "INFO  Recovered table has been renamed to BuildLog",
        "INFO  Recover operation has been finalized successfully. Terminating...",
    };
    EXPECT_EQ(SplitLines(run.StdOut()), expected);
    EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", backup}));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Rows("BuildLog"), 1500);
    EXPECT_EQ(Rows(backup), 1500);
  }
  {
    SCOPED_TRACE("a stale record beside the table under its name goes at the next run");
    std::ofstream(record) << recordText;
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    EXPECT_FALSE(fs::exists(record));
  }
}

// A run killed after its last rename, in the write of the recovered table's name under the name:
// its record is left, with the "zfTrans.cfg" its open made. The next run ends that run, never takes
// the table under the name for a source: the same records, one backup, no record, and the
// killed run's "zfTrans.cfg" gone; while another process holds the folder (it may be that run) it
// touches nothing; a "zfTrans.cfg" a user's program made since the kill stays.
TEST_F(RecoverFaultRun, ARunKilledAfterItsLastRenameIsEndedByTheNextRun) {
  MakeLog(1500);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  const fs::path record = Dir / "tables" / "BuildLog.zfRecoverRenames";
  const fs::path config = Dir / "tables" / "zfTrans.cfg";
  // Killed at the first sync of the file under the name: the recovered table's, after its rename.
  const auto killAfterTheLastRename = [&] {
    ResetTables(source);
    TChild killed("/usr/bin/env",
                  FaultArgs({"ZF_SHIM_FILES=" + (Dir / "tables").string(), "ZF_SHIM_FAIL_SYNC_OF=" + Table().string(),
                             "ZF_SHIM_FAIL_SYNC_NTH=1", "ZF_SHIM_KILL_AT_SYNC=1"}),
                  Dir);
    EXPECT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
    // (The rename's line follows the write of the name.)
    EXPECT_EQ(Stamped(killed.StdOut()).back(), "INFO  Source table has been renamed to BuildLog_Backup_<stamp>");
    const std::set<std::string> tables = Tables(Dir / "tables");
    EXPECT_EQ(tables.size(), 2u);
    EXPECT_TRUE(fs::exists(record));
    EXPECT_TRUE(fs::exists(config));
    return *std::next(tables.begin());
  };
  const std::string backup = killAfterTheLastRename();
  ASSERT_TRUE(IsStamped(backup, "BuildLog_Backup_")) << backup;
  {
    SCOPED_TRACE("another process holds the folder");
    TLockHolder holder(config, LOCK_EX);
    ASSERT_TRUE(holder.Locked);
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 1) << run.StdOut();
    EXPECT_EQ(SplitLines(run.StdOut()),
              std::vector<std::string>{"ERROR Table \"" + Table().string() + "\" can not be recovered: process " +
                                       std::to_string(holder.Pid) +
                                       " (test_tool) holds its folder (its \"zfTrans.cfg\" is locked), which may be a "
                                       "recover of it that is still running. Close that program, or wait until it has "
                                       "ended, then run the recovery tool again."});
    EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", backup}));
    EXPECT_TRUE(fs::exists(record));
  }
  {
    SCOPED_TRACE("the next run");
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
    EXPECT_EQ(SplitLines(run.StdOut()),
              (std::vector<std::string>{"WARN  An earlier recover of table " + Table().string() +
                                            " stopped after its last rename: the recovered table is under the name "
                                            "and the source table is kept as " +
                                            backup,
                                        "INFO  Recover operation has been finalized successfully. Terminating..."}));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(Dir / "tables")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"BuildLog.dvl7", backup + ".dvl7"}));
    EXPECT_EQ(Rows("BuildLog"), 1500);
    EXPECT_EQ(Rows(backup), 1500);
    // The killed write of the name is put right: each table carries its file's name.
    EXPECT_EQ(StoredNameRefusal(Dir / "tables", u"BuildLog"), "");
    EXPECT_EQ(StoredNameRefusal(Dir / "tables", rtl::u16(backup)), "");
  }
  {
    SCOPED_TRACE("the name cannot be put right");
    const std::string backup3 = killAfterTheLastRename();
    const std::string stored = StoredNameRefusal(Dir / "tables", u"BuildLog");
    EXPECT_FALSE(stored.empty()) << "the kill left the recovered table's name stored in the table";
    // A file without a write bit is opened for reading only: its name cannot be written.
    const fs::perms perms = fs::status(Table()).permissions();
    fs::permissions(Table(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    TChild refused(Exe, {"--headless", Table().string()}, Dir);
    const int code = WaitFor(refused);
    fs::permissions(Table(), perms);
    if (!stored.empty()) {
      // The record stays for a later run, which puts it right.
      EXPECT_EQ(code, 1) << refused.StdOut();
      // The error, then what the user must do.
      const std::vector<std::string> lines = SplitLines(refused.StdOut());
      ASSERT_GE(lines.size(), 2u) << refused.StdOut();
      EXPECT_EQ(lines.end()[-2].rfind("ERROR The name stored in table BuildLog could not be put right: ", 0), 0u)
          << refused.StdOut();
      EXPECT_EQ(lines.back().rfind("WARN  The record of the renames of BuildLog is kept: once the cause is mended", 0),
                0u)
          << refused.StdOut();
      EXPECT_TRUE(fs::exists(record));
      TChild run(Exe, {"--headless", Table().string()}, Dir);
      EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
    } else {
      EXPECT_EQ(code, 0) << refused.StdOut();
    }
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", backup3}));
    EXPECT_EQ(StoredNameRefusal(Dir / "tables", u"BuildLog"), "");
    EXPECT_EQ(Rows("BuildLog"), 1500);
  }
  {
    SCOPED_TRACE("a user's zfTrans.cfg made since the kill");
    const std::string backup2 = killAfterTheLastRename();
    const std::string bytes = ReadTextFile(config);
    fs::remove(config);
    std::ofstream(config, std::ios::binary) << bytes;
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
    EXPECT_TRUE(fs::exists(config));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", backup2}));
  }
}

std::vector<std::string> Journals(const fs::path& aDir);

// A run stopped in its renames leaves a table with another name stored in it: killed at the first
// write of the journal of its source's rename, the backup's file renamed with the old name in its
// "$TableName" stream; killed at the recovered table's rename, that table's name still to be
// written. The next run finishes the renames, but where a stored name cannot be written (the file
// has no write bit, or its writes fail with EIO) it is no success: exit 1, the error and what the
// user must do as its last lines, and the record of the renames kept. Once the cause is gone the
// run after it puts every name right and ends with exit 0: no journal and no record left, and every
// table opens where table names are verified.
TEST_F(RecoverFaultRun, ABackupWhoseNameCannotBePutRightIsNoSuccess) {
  MakeLog(1500);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  const fs::path record = Dir / "tables" / "BuildLog.zfRecoverRenames";
  // Where the first write after the source's rename falls.
  ResetTables(source);
  const fs::path trace = Dir / "trace.txt";
  TChild traced("/usr/bin/env",
                FaultArgs({"ZF_SHIM_FILES=" + (Dir / "tables").string(), "ZF_SHIM_TRACE=" + trace.string()}), Dir);
  ASSERT_EQ(WaitFor(traced), 0) << traced.StdOut();
  long killAt = 0;
  bool renamed = false;
  for (const TTraceEvent& e : ReadTrace(trace)) {
    if (e.Kind == "rename" && e.Path == Table().string()) renamed = true;
    if (renamed && e.Kind == "write") {
      killAt = e.Number;
      break;
    }
  }
  ASSERT_GT(killAt, 0);
  const fs::path tables = Dir / "tables";
  const auto readOnly = [](const fs::path& aFile) {
    fs::permissions(aFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  struct TCase {
    const char* Name;
    bool KillAtRename;  // killed at the recovered table's rename, else in the write of the backup's name
    bool IoError;       // every write of the backup fails with EIO, else the file has no write bit
  } cases[] = {
      {"the backup without a write bit", false, false},
      {"every write of the backup failing with EIO", false, true},
      {"the recovered table without a write bit", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetTables(source);
    TChild killed("/usr/bin/env",
                  c.KillAtRename ? FaultArgs({"ZF_SHIM_FILES=/BuildLog_Recovered.dvl7", "ZF_SHIM_KILL_AT_RENAME=1"})
                                 : FaultArgs({"ZF_SHIM_FILES=" + tables.string(),
                                              "ZF_SHIM_KILL_AT_WRITE=" + std::to_string(killAt)}),
                  Dir);
    ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
    std::string backup;
    for (const std::string& t : Tables(tables))
      if (IsStamped(t, "BuildLog_Backup_")) backup = t;
    ASSERT_FALSE(backup.empty());
    ASSERT_EQ(Tables(tables), (std::set<std::string>{"BuildLog_Recovered", backup}));
    if (!c.KillAtRename) {
      ASSERT_NE(StoredNameRefusal(tables, rtl::u16(backup)), "") << "the kill left the old name in the backup";
    }
    // The file whose name is to be written; the recovered table's moves to the name in the run.
    const fs::path file = tables / ((c.KillAtRename ? "BuildLog_Recovered" : backup) + ".dvl7");
    const fs::path fileAfter = c.KillAtRename ? Table() : file;
    const fs::perms perms = fs::status(file).permissions();
    if (!c.IoError) readOnly(file);
    TChild run("/usr/bin/env",
               c.IoError ? FaultArgs({"ZF_SHIM_FILES=_Backup_", "ZF_SHIM_ENOSPC_FROM=1", "ZF_SHIM_ERRNO=5"})
                         : FaultArgs({}),
               Dir);
    const int code = WaitFor(run);
    if (fs::exists(fileAfter)) fs::permissions(fileAfter, perms);
    EXPECT_EQ(code, 1) << run.StdOut();
    EXPECT_TRUE(fs::exists(record)) << "the record stays for the run that puts the name right";
    const std::vector<std::string> lines = Stamped(run.StdOut());
    ASSERT_GE(lines.size(), 2u) << run.StdOut();
    EXPECT_EQ(lines.end()[-2].rfind(c.KillAtRename ? "ERROR The name stored in table BuildLog could not be put right: "
                                                   : "ERROR The name stored in the backup BuildLog_Backup_<stamp> "
                                                     "could not be put right: ",
                                    0),
              0u)
        << run.StdOut();
    EXPECT_EQ(lines.back().rfind("WARN  The record of the renames of BuildLog is kept: once the cause is mended", 0),
              0u)
        << run.StdOut();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO  Recover operation has been finalized successfully. Terminating..."),
              0);
    // The cause gone, the next run ends the recover.
    TChild next(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
    EXPECT_EQ(Stamped(next.StdOut()).back(), "INFO  Recover operation has been finalized successfully. Terminating...");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Journals(tables), std::vector<std::string>{});
    EXPECT_EQ(Tables(tables), (std::set<std::string>{"BuildLog", backup}));
    for (const std::string& t : {std::string("BuildLog"), backup})
      EXPECT_EQ(StoredNameRefusal(tables, rtl::u16(t)), "") << t << "\n" << next.StdOut();
    EXPECT_EQ(Rows("BuildLog"), 1500);
  }
}

// The record of the renames cannot be removed at the end of a run whose renames are done and whose
// names are right (its unlink fails with EIO): no success, since a later run on the table would take
// the record for a run that stopped after its last rename and end that instead of recovering. The
// run ends with the error and what the user must do, every table in place; the run after it ends
// the recover (exit 0) and removes the record. Both for a whole run and for the run that finishes
// one killed between its renames.
TEST_F(RecoverFaultRun, ARecordOfTheRenamesThatCannotBeRemovedIsNoSuccess) {
  MakeLog(600);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  const fs::path tables = Dir / "tables";
  const fs::path record = tables / "BuildLog.zfRecoverRenames";
  const std::string success = "INFO  Recover operation has been finalized successfully. Terminating...";
  for (const bool killedFirst : {false, true}) {
    SCOPED_TRACE(killedFirst ? "the run finishing one killed between its renames" : "a whole run");
    ResetTables(source);
    if (killedFirst) {
      TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/BuildLog_Recovered.dvl7", "ZF_SHIM_KILL_AT_RENAME=1"}),
                    Dir);
      ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
    }
    TChild run("/usr/bin/env", FaultArgs({"ZF_SHIM_FAIL_UNLINK_OF=/tables/BuildLog.zfRecoverRenames"}), Dir);
    EXPECT_EQ(WaitFor(run), 1) << run.StdOut();
    const std::vector<std::string> lines = SplitLines(run.StdOut());
    ASSERT_GE(lines.size(), 2u) << run.StdOut();
    EXPECT_EQ(lines.end()[-2], "ERROR The record of the renames \"" + record.string() +
                                   "\" could not be removed: Input/output error");
    EXPECT_EQ(lines.back(),
              "WARN  Every table of the recover of BuildLog is in place, but its record of the renames is left: once "
              "the cause is mended, run the recovery tool on table BuildLog again; it removes the record and ends "
              "this recover");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), success), 0);
    EXPECT_TRUE(fs::exists(record));
    const std::set<std::string> left = Tables(tables);
    ASSERT_EQ(left.size(), 2u);
    const std::string backup = *std::next(left.begin());
    EXPECT_TRUE(IsStamped(backup, "BuildLog_Backup_")) << backup;
    EXPECT_EQ(Rows("BuildLog"), 600);

    TChild next(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
    EXPECT_EQ(SplitLines(next.StdOut()),
              (std::vector<std::string>{"WARN  An earlier recover of table " + Table().string() +
                                            " stopped after its last rename: the recovered table is under the name "
                                            "and the source table is kept as " +
                                            backup,
                                        success}));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Tables(tables), left);
    for (const auto& e : fs::directory_iterator(tables))
      EXPECT_EQ(e.path().extension(), ".dvl7") << e.path() << " left";
    for (const std::string& t : left) EXPECT_EQ(StoredNameRefusal(tables, rtl::u16(t)), "") << t;
    EXPECT_EQ(Rows("BuildLog"), 600);
  }
}

// Seeded crossings: a run killed at a write of its renames (or not killed), then the next run under
// a fault where the names stored in the tables or the record of the renames are written (every table
// file without its write bit, EIO at every write of the backup, the record's removal failing, or
// none), on either record engine. The oracle: a run that says success leaves every table carrying
// its file's name, no journal and no record; a run that fails (exit 1) keeps the record; once the
// fault is gone the next run ends with exit 0, and then the name holds the records the table held,
// beside one backup and one failed table, every name right and nothing else left.
void RecoverFaultRun::KillThenAFaultWhereNamesAreWritten(int aTrials, uint32_t aSeed, bool aBothEngines) {
  std::mt19937 random(aSeed);
  const fs::path tables = Dir / "tables";
  const fs::path record = tables / "BuildLog.zfRecoverRenames";
  enum TFault { fNone, fNoWriteBit, fBackupIoError, fRecordKept, fFaults };
  const char* const names[] = {"no fault", "every table file without its write bit", "EIO at every write of the backup",
                               "the record's removal failing"};
  int failedFirst = 0, succeededFirst = 0;
  for (const bool variable : {false, true}) {
    if (variable && !aBothEngines) break;
    SCOPED_TRACE(variable ? "variable" : "static");
    kit::TLogOptions o;
    o.Records = 300;
    o.InvalidEvery = 10;
    o.Variable = variable;
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original");
    kit::MakeLogTable((Dir / "original" / "BuildLog.dvl7").string(), o);
    const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
    ResetTables(source);
    fs::remove(Dir / "trace.txt");
    TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_TRACE=" + (Dir / "trace.txt").string()}),
                 Dir);
    ASSERT_EQ(WaitFor(clean), 0) << clean.StdErr();
    std::vector<long> writes;
    bool renaming = false;
    for (const TTraceEvent& e : ReadTrace(Dir / "trace.txt")) {
      if (e.Kind == "rename" && EndsWith(e.Path, ".dvl7")) renaming = true;
      if (renaming && e.Kind == "write") writes.push_back(e.Number);
    }
    ASSERT_GE(writes.size(), 3u);
    for (int trial = 0; trial < aTrials; ++trial) {
      // One trial in four is not killed first.
      const long killAt = random() % 4 == 0 ? 0 : writes[random() % writes.size()];
      const TFault fault = TFault(random() % fFaults);
      SCOPED_TRACE(std::string(names[fault]) + (killAt ? ", killed at write " + std::to_string(killAt) : ""));
      ResetTables(source);
      if (killAt) {
        TChild killed("/usr/bin/env",
                      FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_KILL_AT_WRITE=" + std::to_string(killAt)}), Dir);
        ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
      }
      std::vector<std::string> settings;
      if (fault == fNoWriteBit) {
        for (const auto& e : fs::directory_iterator(tables))
          if (e.path().extension() == ".dvl7")
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      } else if (fault == fBackupIoError) {
        settings = {"ZF_SHIM_FILES=_Backup_", "ZF_SHIM_ENOSPC_FROM=1", "ZF_SHIM_ERRNO=5"};
      } else if (fault == fRecordKept) {
        settings = {"ZF_SHIM_FAIL_UNLINK_OF=/tables/BuildLog.zfRecoverRenames"};
      }
      TChild run("/usr/bin/env", FaultArgs(settings), Dir);
      int code = WaitFor(run);
      std::string out = run.StdOut();
      for (const auto& e : fs::directory_iterator(tables))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
      if (code == 1) {
        ++failedFirst;
        EXPECT_TRUE(fs::exists(record)) << out;
        EXPECT_EQ(out.find("finalized successfully"), std::string::npos) << out;
        TChild next(Exe, {"--headless", Table().string()}, Dir);
        code = WaitFor(next);
        out = next.StdOut();
      } else {
        // (Also under a fault where nothing was left to write: the kill came after the names.)
        ++succeededFirst;
      }
      EXPECT_EQ(code, 0) << out;
      EXPECT_FALSE(fs::exists(record)) << out;
      EXPECT_EQ(Journals(tables), std::vector<std::string>{}) << out;
      int backups = 0, faileds = 0;
      for (const std::string& t : Tables(tables)) {
        backups += IsStamped(t, "BuildLog_Backup_");
        faileds += IsStamped(t, "BuildLog_Failed_");
        EXPECT_TRUE(t == "BuildLog" || IsStamped(t, "BuildLog_Backup_") || IsStamped(t, "BuildLog_Failed_")) << t;
        EXPECT_EQ(StoredNameRefusal(tables, rtl::u16(t)), "") << t << "\n" << out;
      }
      EXPECT_EQ(backups, 1) << out;
      EXPECT_EQ(faileds, 1) << out;
      EXPECT_EQ(Rows("BuildLog"), 270) << out;
      for (const auto& e : fs::directory_iterator(tables))
        EXPECT_EQ(e.path().extension(), ".dvl7") << e.path() << " left";
    }
  }
  std::printf("crossings %d: the run under the fault failed %d, succeeded %d\n", failedFirst + succeededFirst,
              failedFirst, succeededFirst);
}

TEST_F(RecoverFaultRun, AKillThenAFaultWhereNamesAreWrittenIsNoSuccessUntilTheNamesAreRight) {
  KillThenAFaultWhereNamesAreWritten(2, 93, false);
}

TEST_F(RecoverFaultRun, AKillThenAFaultWhereNamesAreWrittenIsNoSuccessUntilTheNamesAreRightSlow) {
  KillThenAFaultWhereNamesAreWritten(24, 9302, true);
}

// The IDs of table aTable of folder aFolder in the order of each index of aIndexes ("": storage
// order). The client layer must be started. Raises on failure.
std::map<UnicodeString, std::vector<int32_t>> IdsByIndex(const fs::path& aFolder, const UnicodeString& aTable,
                                                          const std::vector<UnicodeString>& aIndexes) {
  std::map<UnicodeString, std::vector<int32_t>> ids;
  WithTableCursor(aFolder, aTable, [&](TzfAbstractCursor& c, uint8_t* aRec) {
    for (const UnicodeString& index : aIndexes) {
      zfRaiseIfError(c.SwitchToIndex(index, -1, false));
      zfRaiseIfError(c.SetToBegin());
      std::vector<int32_t>& list = ids[index];
      while (c.RecordGetNext(zfltNoLock, aRec) == 0) list.push_back(c.GetFieldAsVariant(aRec, 0).AsInteger());
    }
  });
  return ids;
}

// The recover of a table whose keys spill (the unique index's deferred build writes every container
// of 4 keys to a temporary store) while the folders for them fail: TMPDIR missing (the store beside
// the recovered table takes the runs); TMPDIR a file and that store full at its first write (the
// keys go into the index one by one); that store failing with EIO and TMPDIR taking the runs; both
// stores full from the 100th write on (the runs written are read back from the store beside the
// table). Every run recovers every record with its index whole (exit 0, the same lines), leaves
// nothing of a store in the table's folder or in TMPDIR, and says in the event log, once, each store
// it gave up (each index build has stores of its own), with its folder and the system's error.
TEST_F(RecoverFaultRun, KeysThatSpillWhereNoFolderTakesThemLoseNoRecord) {
  MakeLog(600);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  fs::create_directories(Dir / "tmp#");
  std::ofstream(Dir / "file") << "x";
  struct TCase {
    const char* Name;
    std::string TmpDir;
    std::string Files;  // the shim's files: "/tables/#" the store beside the table, "#" both stores
    int FailFrom, Errno;  // 0: no write fails
    std::vector<std::string> GivenUp;  // the folders of the stores given up, in order
  };
  const std::string tablesFolder = (Dir / "tables").string() + "/";
  const TCase cases[] = {
      {"TMPDIR missing", (Dir / "missing").string(), "/tables/#", 0, 0, {}},
      {"TMPDIR a file, the table's store full at once", (Dir / "file").string(), "/tables/#", 1, ENOSPC,
       {tablesFolder, (Dir / "file").string()}},
      {"the table's store failing with EIO, TMPDIR takes the runs", (Dir / "tmp#").string(), "/tables/#", 1, EIO,
       {tablesFolder}},
      {"both stores full from the 100th write", (Dir / "tmp#").string(), "#", 100, ENOSPC,
       {tablesFolder, (Dir / "tmp#").string()}},
  };
  std::vector<std::string> expected;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetTables(source);
    std::vector<std::string> settings{"TMPDIR=" + c.TmpDir, "ZF_BULK_HELD_BYTES=0", "ZF_BULK_KEYS_PER_CONTAINER=4",
                                      "ZF_SHIM_FILES=" + c.Files, "ZF_SHIM_TRACE=" + (Dir / "trace.txt").string()};
    if (c.FailFrom > 0)
      settings.insert(settings.end(),
                      {"ZF_SHIM_ENOSPC_FROM=" + std::to_string(c.FailFrom), "ZF_SHIM_ERRNO=" + std::to_string(c.Errno)});
    fs::remove(Dir / "trace.txt");
    TChild run("/usr/bin/env", FaultArgs(settings), Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
    const std::vector<std::string> out = Stamped(run.StdOut());
    if (expected.empty()) expected = out;
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
    // The store beside the table was written (and failed where it was asked to).
    long writes = 0;
    for (const TTraceEvent& e : ReadTrace(Dir / "trace.txt"))
      if (e.Kind == "write") writes = e.Number;
    EXPECT_GE(writes, std::max(c.FailFrom, 1));
    // The tables, nothing else (the run removes the zfTrans.cfg it made).
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(Dir / "tables")) left.insert(e.path().filename().string());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count("BuildLog.dvl7"), 1u);
    EXPECT_TRUE(IsStamped(fs::path(*left.rbegin()).stem().string(), "BuildLog_Backup_")) << *left.rbegin();
    EXPECT_TRUE(fs::is_empty(Dir / "tmp#"));
    // Each store given up is one line of the event log, with its folder and the system's error.
    std::vector<std::string> givenUp;
    const std::string head = "An index build gave up its temporary store in \"";
    for (const std::string& l : EventLog()) {
      const size_t at = l.find(head);
      if (at == std::string::npos) continue;
      const size_t end = l.find('"', at + head.size());
      givenUp.push_back(l.substr(at + head.size(), end - at - head.size()));
      EXPECT_TRUE(l.find(c.Errno == EIO ? "Input/output error" : "No space left on device") != std::string::npos ||
                  l.find("Not a directory") != std::string::npos)
          << l;
    }
    // Both indexes of the log spill, each build through stores of its own: each of those stores
    // given up has its line.
    std::vector<std::string> folders;
    for (const std::string& f : givenUp)
      if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    EXPECT_EQ(folders, c.GivenUp);
    for (const std::string& f : folders) EXPECT_EQ(std::count(givenUp.begin(), givenUp.end(), f), 2) << f;
    fs::remove(Dir / "zfRecoverEvent.log");
    std::vector<int32_t> ids(600);
    std::iota(ids.begin(), ids.end(), 1);
    std::map<UnicodeString, std::vector<int32_t>> byIndex = IdsByIndex(Dir / "tables", u"BuildLog", {u"", u"ByID"});
    std::sort(byIndex[u""].begin(), byIndex[u""].end());
    EXPECT_EQ(byIndex[u""], ids);
    EXPECT_EQ(byIndex[u"ByID"], ids);
  }
}

// A damaged record count word of the source (the record engine's stored count): a count below the
// records recovered plus failed, or beyond what the blocks of its record file after the header can
// hold, is not printed as the total; the line says the number is unknown and why. The run itself
// succeeds.
TEST_F(RecoverFaultRun, AStoredCountThatCannotBeTrueIsNoCount) {
  MakeLog(1000);
  const fs::path original = Dir / "original" / "BuildLog.dvl7";
  // The count's place: the word of block 0 that a delete takes from 1000 to 999.
  fs::create_directories(Dir / "probe");
  fs::copy_file(original, Dir / "probe" / "BuildLog.dvl7");
  {
    TzfRecoverComponents engine;
    engine.Start();
    engine.OpenDatabase(rtl::u16((Dir / "probe").string()));
    TzfTable table;
    table.SetDatabase(&engine.Database());
    table.SetTableName(u"BuildLog");
    table.Open();
    table.First();
    table.Delete();
    table.Close();
  }
  const std::string before = ReadTextFile(original), after = ReadTextFile(Dir / "probe" / "BuildLog.dvl7");
  uint32_t blocks = 0;
  kit::WalkTable(original.string(), [&](uint32_t, const std::string&, int32_t, bool) { ++blocks; });
  ASSERT_GT(blocks, 0u);
  const size_t blockSize = before.size() / blocks;
  auto word = [](const std::string& aBytes, size_t aAt) {
    uint32_t v = 0;
    std::memcpy(&v, aBytes.data() + aAt, 4);
    return v;
  };
  std::vector<size_t> places;
  for (size_t at = 0; at + 4 <= blockSize && at + 4 <= after.size(); ++at)
    if (word(before, at) == 1000 && word(after, at) == 999) places.push_back(at);
  ASSERT_EQ(places.size(), 1u);
  // Below the records recovered, or beyond what the file's blocks after its header can hold:
  // the file's byte count among them, as a count word damaged into it was seen.
  const uint32_t fileBytes = uint32_t(before.size());
  for (const uint32_t stored : {1u, 999u, fileBytes, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(stored);
    std::string damaged = before;
    std::memcpy(damaged.data() + places[0], &stored, 4);
    ResetTables(damaged);
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
    const std::vector<std::string> out = Stamped(run.StdOut());
    ASSERT_EQ(out.size(), 8u) << run.StdOut();
    if (stored < 1000) {
      EXPECT_EQ(out[2], "WARN  Source table BuildLog could not be counted: its stored record count " +
                            std::to_string(stored) + " is below the 1000 records recovered and failed");
    } else {
      // The bound holds the table's true count and is far below one record a byte.
      unsigned long long count = 0, blocksOfRecords = 0, atMost = 0;
      ASSERT_EQ(std::sscanf(out[2].c_str(),
                            "WARN  Source table BuildLog could not be counted: its stored record count %llu is more "
                            "than its %llu blocks of records can hold (at most %llu)",
                            &count, &blocksOfRecords, &atMost),
                3)
          << out[2];
      EXPECT_EQ(count, stored);
      EXPECT_EQ(blocksOfRecords, blocks - 1);
      EXPECT_GE(atMost, 1000u);
      EXPECT_LT(atMost, fileBytes / 8);
    }
    EXPECT_EQ(out[3], "WARN  Out of an unknown number of records 1000 have been recovered and 0 have failed.");
    EXPECT_EQ(out[7], "INFO  Recover operation has been finalized successfully. Terminating...");
    EXPECT_EQ(Rows("BuildLog"), 1000);
  }
}

// A fifth of the table's blocks with bits flipped (one in each 64 bytes): every record under the
// name reads back without an error, through the engine's own read of every value (in storage order
// and in each index's order) and through the dataset's fields, memos included; static and variable
// engines, with and without memos. The values whose stored bytes would not read (time stamps that
// are no time, mostly) are NULL, and the event log says in how many records.
TEST_F(RecoverRun, AfterBitFlipsEveryRecordUnderTheNameReads) {
  struct TCase {
    const char* Name;
    bool Variable;
    int MemoEvery;
  };
  int64_t nulled = 0;
  for (const TCase& tc : {TCase{"static, memos", false, 3}, TCase{"static, no memos", false, 0},
                          TCase{"variable, memos", true, 3}, TCase{"variable, no memos", true, 0}}) {
    SCOPED_TRACE(tc.Name);
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original");
    fs::remove(Dir / "zfRecoverEvent.log");
    std::vector<std::string> extra{"--memo-every", std::to_string(tc.MemoEvery)};
    if (tc.Variable) extra.push_back("--variable");
    const std::map<uint32_t, uint64_t> perBlock = MakeLog(3000, extra);
    // A fifth of the blocks that hold records or memos, chosen at random; the table's header and
    // dictionary stay whole (without them nothing can be recovered).
    std::set<uint32_t> data;
    for (const auto& [block, count] : perBlock) data.insert(block);
    kit::WalkTable((Dir / "original" / "BuildLog.dvl7").string(), [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) {
      if (aSig == "ZFHD") data.insert(aBlock);
    });
    std::vector<uint32_t> chosen(data.begin(), data.end());
    std::mt19937 random(5);
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize(chosen.size() / 5);
    std::sort(chosen.begin(), chosen.end());
    std::string list;
    for (const uint32_t b : chosen) list += (list.empty() ? "" : ",") + std::to_string(b);
    const std::string hits = ZfTable({"damage", (Dir / "original" / "BuildLog.dvl7").string(), Table().string(),
                                      "--blocks", list, "--mode", "bitflip"},
                                     Dir);
    ASSERT_GE(SplitLines(hits).size(), 5u) << hits;
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    ASSERT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
    ASSERT_EQ(Stamped(run.StdOut()).back(), "INFO  Recover operation has been finalized successfully. Terminating...");

    TTableContent content;
    ASSERT_NO_THROW(content = ReadTableContent(Dir / "tables", u"BuildLog"));
    ExpectWhole(content, "BuildLog");
    EXPECT_GT(content.Stored, 1500u);
    EXPECT_EQ(RowsReadThroughTheClient(Dir / "tables", u"BuildLog"), content.Stored);
    for (const std::string& line : EventLog()) {
      const size_t at = line.find("\"BuildLog\": ");
      if (at != std::string::npos && line.find("records held values that could not be read back") != std::string::npos)
        nulled += std::stoll(line.substr(at + 12));
    }
  }
  // The damage made values that would not read, and the run set them to NULL.
  EXPECT_GT(nulled, 0);
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// The put-back of a large failed table: 6,000 records, a memo in every third, a fifth of the blocks
// with bits flipped (static engine). Putting a record back drops the BLOB cache entries of the
// records it replaces, which deletes records through the lock container of the put-back's
// transactions: the run must end whole (under the address sanitizer too, no use of a transaction
// already freed) and every record under the name must read.
TEST_F(RecoverRun, PutBackOfSixThousandBitFlippedRecordsWithMemosUsesNoFreedTransaction) {
  const std::map<uint32_t, uint64_t> perBlock = MakeLog(6000, {"--memo-every", "3"});
  std::set<uint32_t> data;
  for (const auto& [block, count] : perBlock) data.insert(block);
  kit::WalkTable((Dir / "original" / "BuildLog.dvl7").string(), [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) {
    if (aSig == "ZFHD") data.insert(aBlock);
  });
  std::vector<uint32_t> chosen(data.begin(), data.end());
  std::mt19937 random(5);
  std::shuffle(chosen.begin(), chosen.end(), random);
  chosen.resize(chosen.size() / 5);
  std::sort(chosen.begin(), chosen.end());
  std::string list;
  for (const uint32_t b : chosen) list += (list.empty() ? "" : ",") + std::to_string(b);
  ZfTable({"damage", (Dir / "original" / "BuildLog.dvl7").string(), Table().string(), "--blocks", list, "--mode",
           "bitflip"},
          Dir);
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  ASSERT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
  EXPECT_EQ(run.StdErr().find("AddressSanitizer"), std::string::npos) << run.StdErr();
  ASSERT_EQ(Stamped(run.StdOut()).back(), "INFO  Recover operation has been finalized successfully. Terminating...");
  TTableContent content;
  ASSERT_NO_THROW(content = ReadTableContent(Dir / "tables", u"BuildLog"));
  ExpectWhole(content, "BuildLog");
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// Damage of other kinds than bit flips, on each kind of table with memos (static, variable,
// enciphered): blocks zeroed, filled with random bytes, two blocks swapped, the file cut short. The
// run ends with exit 0; every record under the name reads back through the engine (in storage order
// and each index's order) and through the dataset's fields, memos included; no record of a block
// left whole is missing; the counts and put-back lines add up to what the table holds.
TEST_F(RecoverRun, AfterEachKindOfDamageEveryRecordUnderTheNameReadsAndTheLinesAddUpSlow) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Make;
    const char* Mode;  // a zftable damage mode, or "swap"
  };
  const std::vector<std::string> stat{"--memo-every", "3"}, var{"--memo-every", "3", "--variable"},
      enc{"--memo-every", "3", "--encryption", "zf1xDefault"};
  const TCase cases[] = {{"static, zeroed", stat, "zero"},       {"static, random", stat, "random"},
                         {"static, swapped", stat, "swap"},      {"static, cut", stat, "truncate"},
                         {"variable, zeroed", var, "zero"},      {"variable, random", var, "random"},
                         {"variable, swapped", var, "swap"},     {"variable, cut", var, "truncate"},
                         {"enciphered, random", enc, "random"},  {"enciphered, swapped", enc, "swap"},
                         {"enciphered, cut", enc, "truncate"}};
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original");
    const std::map<uint32_t, uint64_t> perBlock = MakeLog(2000, tc.Make);
    const std::string original = (Dir / "original" / "BuildLog.dvl7").string();
    std::vector<uint32_t> all;
    kit::WalkTable(original, [&](uint32_t aBlock, const std::string&, int32_t, bool) { all.push_back(aBlock); });
    std::sort(all.begin(), all.end());
    ASSERT_GT(all.size(), 20u);
    // Blocks away from the file's head (its header and dictionary), chosen at random.
    std::vector<uint32_t> chosen(all.begin() + 8, all.end());
    std::mt19937 random(11);
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize(std::string(tc.Mode) == "swap" ? 2 : chosen.size() / 8);
    std::sort(chosen.begin(), chosen.end());
    if (std::string(tc.Mode) == "truncate") chosen = {all[all.size() * 9 / 10]};
    uint64_t bound = Records;
    if (std::string(tc.Mode) == "truncate") {
      for (const auto& [block, count] : perBlock)
        if (block >= chosen[0]) bound -= count;
    } else {
      for (const uint32_t b : chosen)
        if (perBlock.count(b)) bound -= perBlock.at(b);
    }
    if (std::string(tc.Mode) == "swap") {
      fs::copy_file(original, Table());
      std::fstream f(Table(), std::ios::in | std::ios::out | std::ios::binary);
      const uint64_t blockBytes = fs::file_size(Table()) / (uint64_t(all.back()) + 1);
      std::vector<char> a(blockBytes), b(blockBytes);
      f.seekg(std::streamoff(chosen[0] * blockBytes));
      f.read(a.data(), std::streamsize(blockBytes));
      f.seekg(std::streamoff(chosen[1] * blockBytes));
      f.read(b.data(), std::streamsize(blockBytes));
      f.seekp(std::streamoff(chosen[0] * blockBytes));
      f.write(b.data(), std::streamsize(blockBytes));
      f.seekp(std::streamoff(chosen[1] * blockBytes));
      f.write(a.data(), std::streamsize(blockBytes));
      ASSERT_TRUE(f.good());
    } else {
      std::string list;
      for (const uint32_t b : chosen) list += (list.empty() ? "" : ",") + std::to_string(b);
      ZfTable({"damage", original, Table().string(), "--blocks", list, "--mode", tc.Mode}, Dir);
    }
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    ASSERT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
    const std::vector<std::string> out = Stamped(run.StdOut());
    ASSERT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
    unsigned long long recovered = 0, failed = 0, putBack = 0;
    bool counted = false;
    for (const std::string& line : out) {
      const size_t at = line.find(" records ");
      if (line.find("have been recovered and") != std::string::npos && at != std::string::npos)
        counted = std::sscanf(line.c_str() + at, " records %llu have been recovered and %llu", &recovered, &failed) == 2;
      // Only the put-back line: sscanf stores the number before it fails on the words after it.
      if (line.find(" failed records could be added back") != std::string::npos)
        std::sscanf(line.c_str(), "%*s %llu failed records could be added back", &putBack);
    }
    ASSERT_TRUE(counted) << run.StdOut();
    TTableContent content;
    ASSERT_NO_THROW(content = ReadTableContent(Dir / "tables", u"BuildLog"));
    ExpectWhole(content, "BuildLog");
    EXPECT_EQ(content.Stored, recovered + putBack) << run.StdOut();
    EXPECT_LE(putBack, failed);
    EXPECT_GE(content.Stored, bound) << run.StdOut();
    EXPECT_EQ(RowsReadThroughTheClient(Dir / "tables", u"BuildLog"), content.Stored);
  }
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// Memos that name external files (records that held no memo): a regular file, a FIFO without a
// writer, a link to it, a device.
// The run never waits on a name: it ends with exit 0, the regular file's memo is copied as its name
// and reads back, and the records whose memo names no regular file come back without it, counted.
TEST_F(RecoverRun, MemosNamingAFifoOrADeviceNeverHoldTheRunUp) {
  MakeLog(300, {"--memo-every", "0"});
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  std::ofstream(Dir / "ext.txt") << "external memo";
  ASSERT_EQ(::mkfifo((Dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(Dir / "fifo", Dir / "link");
  const std::vector<std::string> names{(Dir / "ext.txt").string(), (Dir / "fifo").string(), (Dir / "link").string(),
                                       "/dev/zero"};
  {
    TzfRecoverComponents engine;
    engine.Start();
    engine.OpenDatabase(rtl::u16((Dir / "tables").string()));
    TzfTable table;
    table.SetDatabase(&engine.Database());
    table.SetTableName(u"BuildLog");
    table.Open();
    table.First();
    for (const std::string& name : names) {
      table.Edit();
      table.AddFileBlob(&table.FieldByName(u"Memo"), rtl::u16(name));
      table.Post();
      table.Next();
    }
    table.Close();
  }
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  ASSERT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
  const std::string out = run.StdOut();
  EXPECT_NE(out.find("\nWARN  3 of the failed records lost a memo or BLOB that could not be read whole.\n"),
            std::string::npos)
      << out;
  TzfRecoverComponents engine;
  engine.Start();
  engine.OpenDatabase(rtl::u16((Dir / "tables").string()));
  TzfTable table;
  table.SetDatabase(&engine.Database());
  table.SetTableName(u"BuildLog");
  table.Open();
  uint32_t rows = 0, external = 0;
  for (table.First(); !table.Eof(); table.Next(), ++rows) {
    const UnicodeString memo = table.FieldByName(u"Memo").GetAsString();
    if (memo == u"external memo") ++external;
  }
  table.Close();
  EXPECT_EQ(rows, 300u);
  EXPECT_EQ(external, 1u);
}

// The stamp "yyyy_mm_dd_hh_nn_ss" of the local time aSeconds from now.
std::string StampIn(int aSeconds) {
  const std::time_t t = std::time(nullptr) + aSeconds;
  std::tm lt{};
  localtime_r(&t, &lt);
  char text[32];
  std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M_%S", &lt);
  return text;
}

// The journals of a folder that wait for their replay.
std::vector<std::string> Journals(const fs::path& aDir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(aDir))
    if (e.path().extension() == ".z$2") names.push_back(e.path().filename().string());
  return names;
}

// After each rename the engine writes the table's name into it, in a commit through the folder's
// journal. The disk full at one write of those commits (ENOSPC once, then room again), on a table
// with failed records (three renames): a run that ends with exit 0 left every table whole and
// opening, with no journal waiting; one that ends with exit 1 says where each table is, each of
// them is there and opens, and the next run on the name puts the recovered table in place (exit
// 0). Where a table's journal was complete the failed write is written again from it and the
// rename completes; where the journal could not be written the rename is undone. With aEveryWrite
// each write of the commits in turn, else the first write of each journal and of each table file;
// aErrno: the error number of the failed write instead of ENOSPC.
void RecoverFaultRun::FullDiskAtOneWriteOfTheRenames(bool aEveryWrite, const char* aErrno) {
  kit::TLogOptions o;
  o.Records = 300;
  o.InvalidEvery = 10;
  kit::MakeLogTable((Dir / "original" / "BuildLog.dvl7").string(), o);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  ResetTables(source);
  TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_TRACE=" + (Dir / "trace.txt").string()}),
               Dir);
  ASSERT_EQ(WaitFor(clean), 0) << clean.StdErr();
  // The writes from the first rename of a table file on: the renames' name commits.
  std::vector<long> writes;
  bool renaming = false;
  std::string lastPath;
  for (const TTraceEvent& e : ReadTrace(Dir / "trace.txt")) {
    if (e.Kind == "rename" && EndsWith(e.Path, ".dvl7")) renaming = true;
    if (!renaming || e.Kind != "write") continue;
    if (aEveryWrite || e.Path != lastPath) writes.push_back(e.Number);
    lastPath = e.Path;
  }
  ASSERT_GE(writes.size(), 6u);
  int failures = 0;
  for (const long call : writes) {
    SCOPED_TRACE("full at write " + std::to_string(call));
    ResetTables(source);
    const std::string at = "ZF_SHIM_ENOSPC_FROM=" + std::to_string(call), to = "ZF_SHIM_ENOSPC_TO=" + std::to_string(call);
    std::vector<std::string> settings{"ZF_SHIM_FILES=/tables/", at, to};
    if (aErrno) settings.push_back(std::string("ZF_SHIM_ERRNO=") + aErrno);
    TChild run("/usr/bin/env", FaultArgs(settings), Dir);
    const int code = WaitFor(run);
    const std::vector<std::string> out = SplitLines(run.StdOut());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(Journals(Dir / "tables"), std::vector<std::string>{}) << run.StdOut();
    const std::set<std::string> tables = Tables(Dir / "tables");
    if (code == 0) {
      EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
      EXPECT_EQ(tables.size(), 3u);
      EXPECT_EQ(Rows("BuildLog"), 270);
    } else {
      ++failures;
      EXPECT_EQ(code, 1) << run.StdOut();
      EXPECT_EQ(std::count(out.begin(), out.end(), "INFO  Recover operation has been finalized successfully. Terminating..."), 0);
      const std::string kept = " table is kept as ";
      int named = 0;
      for (const std::string& l : out) {
        const size_t k = l.find(kept);
        if (l.rfind("WARN  The ", 0) != 0 || k == std::string::npos) continue;
        ++named;
        EXPECT_EQ(tables.count(l.substr(k + kept.size())), 1u) << l;
      }
      EXPECT_GE(named, 2) << run.StdOut();
    }
    for (const std::string& t : tables) EXPECT_NO_THROW(Rows(t)) << t;
    if (code != 0) {
      TChild next(Exe, {"--headless", Table().string()}, Dir);
      EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
      EXPECT_EQ(Rows("BuildLog"), 270);
      EXPECT_EQ(Tables(Dir / "tables").size(), 3u) << next.StdOut();
    }
  }
  RecordProperty("Writes", int(writes.size()));
  RecordProperty("FailedRuns", failures);
}

TEST_F(RecoverFaultRun, AFullDiskAtTheFirstWriteOfEachFileOfTheRenamesLeavesEveryTableOpening) {
  FullDiskAtOneWriteOfTheRenames(false);
}

TEST_F(RecoverFaultRun, AFullDiskAtEachWriteOfTheRenamesLeavesEveryTableOpeningSlow) {
  FullDiskAtOneWriteOfTheRenames(true);
}

// The same with an input/output error (EIO) at each write instead of a full disk.
TEST_F(RecoverFaultRun, AnIoErrorAtEachWriteOfTheRenamesLeavesEveryTableOpeningSlow) {
  FullDiskAtOneWriteOfTheRenames(true, "5");
}

// A kill at one write of the renames' name commits (after the failed table's, the source's or the
// recovered table's files moved; a journal may be left without a byte), on a table with failed
// records: the next run on the name ends with exit 0, the recovered records under the name, and
// the folder holds the table, its backups and one failed table, each opening, with no journal,
// record or unstamped table of the killed run left.
// With aEveryWrite each write in turn, else the first write of each journal; aVariable: the table
// on the variable record engine.
void RecoverFaultRun::KillAtOneWriteOfTheRenames(bool aEveryWrite, bool aVariable) {
  kit::TLogOptions o;
  o.Records = 300;
  o.InvalidEvery = 10;
  o.Variable = aVariable;
  kit::MakeLogTable((Dir / "original" / "BuildLog.dvl7").string(), o);
  const std::string source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  ResetTables(source);
  TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_TRACE=" + (Dir / "trace.txt").string()}),
               Dir);
  ASSERT_EQ(WaitFor(clean), 0) << clean.StdErr();
  std::vector<long> writes;
  bool renaming = false;
  std::string lastPath;
  for (const TTraceEvent& e : ReadTrace(Dir / "trace.txt")) {
    if (e.Kind == "rename" && EndsWith(e.Path, ".dvl7")) renaming = true;
    if (!renaming || e.Kind != "write") continue;
    if (aEveryWrite || (e.Path != lastPath && EndsWith(e.Path, ".z$2"))) writes.push_back(e.Number);
    lastPath = e.Path;
  }
  ASSERT_GE(writes.size(), 3u);
  for (const long call : writes) {
    SCOPED_TRACE("killed at write " + std::to_string(call));
    ResetTables(source);
    TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_KILL_AT_WRITE=" + std::to_string(call)}),
                  Dir);
    ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
    TChild next(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
    EXPECT_EQ(Rows("BuildLog"), 270) << next.StdOut();
    // A run killed after its last rename was done is ended by the next run, never recovered anew:
    // one backup.
    int backups = 0, faileds = 0;
    for (const std::string& t : Tables(Dir / "tables")) {
      backups += IsStamped(t, "BuildLog_Backup_");
      faileds += IsStamped(t, "BuildLog_Failed_");
      EXPECT_TRUE(t == "BuildLog" || IsStamped(t, "BuildLog_Backup_") || IsStamped(t, "BuildLog_Failed_")) << t;
      EXPECT_NO_THROW(Rows(t)) << t;
      // A kill before the journal of a rename's write of the name was complete: the next run puts
      // the name right.
      EXPECT_EQ(StoredNameRefusal(Dir / "tables", rtl::u16(t)), "") << t << "\n" << next.StdOut();
    }
    EXPECT_EQ(faileds, 1) << next.StdOut();
    EXPECT_EQ(backups, 1) << next.StdOut();
    EXPECT_EQ(Journals(Dir / "tables"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames"));
    EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames.tmp"));
    for (const auto& e : fs::directory_iterator(Dir / "tables"))
      EXPECT_EQ(e.path().extension(), ".dvl7") << e.path() << " left";
  }
  RecordProperty("Writes", int(writes.size()));
}

TEST_F(RecoverFaultRun, AKillAtTheFirstWriteOfEachJournalOfTheRenamesIsFinishedByTheNextRun) {
  KillAtOneWriteOfTheRenames(false);
}

TEST_F(RecoverFaultRun, AKillAtEachWriteOfTheRenamesIsFinishedByTheNextRunSlow) { KillAtOneWriteOfTheRenames(true); }

TEST_F(RecoverFaultRun, AKillAtTheFirstWriteOfEachJournalOfTheRenamesOfAVariableTableIsFinishedByTheNextRunSlow) {
  KillAtOneWriteOfTheRenames(false, true);
}

// Each sync of the folder that the renames rely on fails in turn (EIO, the other syncs are made):
// the one that puts the run's tables' names on the device before the first rename, the one of the
// record of the renames, and the one after each rename of a table's files (the failed table's, the
// source's, the recovered table's). The run does not go on as if the name were on the device: it
// ends with exit 1, every table of the folder opens, and the next run puts the recovered records
// under the name (exit 0), leaving no record of the renames.
TEST_F(RecoverFaultRun, AFolderSyncThatFailsStopsTheRenamesThatRelyOnIt) {
  const std::string damaged = MakeTableWithFailedRecords(200, 2, 3);
  ResetTables(damaged);
  const std::string folder = (Dir / "tables").string();
  const fs::path trace = Dir / "trace.txt";
  TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + trace.string()}), Dir);
  ASSERT_EQ(WaitFor(clean), 0) << clean.StdOut();
  const int32_t rows = Rows("BuildLog");
  // The folder's syncs, counted as the library counts them, and those the renames rely on: each
  // one right after a sync of a table file, a rename of a table file or of the record (the open of
  // the folder for its sync left out).
  std::vector<std::pair<long, std::string>> reliedOn;
  long syncs = 0;
  TTraceEvent before;
  for (const TTraceEvent& e : ReadTrace(trace)) {
    if (e.Kind == "open" && e.Path.rfind(folder, 0) == 0 && e.Path.find_first_not_of('/', folder.size()) == std::string::npos)
      continue;
    if (e.Kind == "sync" && e.Path == folder) {
      ++syncs;
      const bool tableFile = EndsWith(before.Path, ".dvl7");
      // The records written while the tables are built are not: a run without them goes on.
      const bool record = EndsWith(before.Path, ".zfRecoverRenames.tmp") && !reliedOn.empty();
      if ((before.Kind == "sync" && tableFile) || (before.Kind == "rename" && (tableFile || record)))
        reliedOn.emplace_back(syncs, before.Kind + " " + fs::path(before.Path).filename().string());
    }
    before = e;
  }
  // Two tables synced, the record, three renames.
  ASSERT_EQ(reliedOn.size(), 6u);
  for (const auto& [sync, step] : reliedOn) {
    SCOPED_TRACE("folder sync " + std::to_string(sync) + " after " + step);
    ResetTables(damaged);
    fs::remove(Dir / "zfRecoverEvent.log");
    TChild failed("/usr/bin/env",
                  FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_FAIL_FOLDER_SYNC_AT=" + std::to_string(sync)}), Dir);
    EXPECT_EQ(WaitFor(failed), 1) << failed.StdOut();
    for (const std::string& t : Tables(Dir / "tables")) EXPECT_NO_THROW(Rows(t)) << t;
    TChild next(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
    EXPECT_EQ(Rows("BuildLog"), rows) << next.StdOut();
    for (const std::string& t : Tables(Dir / "tables")) {
      EXPECT_TRUE(t == "BuildLog" || IsStamped(t, "BuildLog_Backup_") || IsStamped(t, "BuildLog_Failed_")) << t;
      EXPECT_NO_THROW(Rows(t)) << t;
    }
    EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames"));
  }
}

// An I/O error at a sync of the run's own tables (a file of the recovered or the failed table, or
// their folder) before the first rename: the system reports a failed write-back to one sync only,
// so the run's own sync before the renames, on a descriptor of its own, would succeed. The run
// fails before the first rename, with the error: exit 1, the source's file under its name byte for
// byte, no success line. The sync that fails is chosen by its file and its place among that file's
// syncs (the engine's background flushes of the walk's commits among them, whatever their timing);
// a sync the faulted run did not make before its first rename is not counted.
void RecoverFaultRun::SyncErrorOfTheRunsTables(bool aEverySync) {
  const std::string damaged = MakeTableWithFailedRecords(300, 2, 3);
  ResetTables(damaged);
  const std::string folder = (Dir / "tables").string();
  const fs::path trace = Dir / "trace.txt";
  TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + trace.string()}), Dir);
  ASSERT_EQ(WaitFor(clean), 0) << clean.StdOut();
  const auto runsOwn = [&](const std::string& aPath) {
    const std::string name = fs::path(aPath).filename().string();
    return aPath == folder || aPath == folder + "/" || name.rfind("BuildLog_Recovered.", 0) == 0 ||
           name.rfind("BuildLog_Failed.", 0) == 0;
  };
  // The syncs of each file of the run's tables and of the folder before the first rename of a
  // table file, in order.
  const auto syncsBeforeRename = [&](const fs::path& aTrace) {
    std::map<std::string, long> syncs;
    for (const TTraceEvent& e : SyncedBeforeTheRenames(ReadTrace(aTrace)))
      if (e.Kind == "sync" && runsOwn(e.Path)) ++syncs[e.Path];
    return syncs;
  };
  std::vector<std::pair<std::string, long>> faults;
  for (const auto& [path, count] : syncsBeforeRename(trace))
    for (long n = 1; n <= count; ++n)
      if (aEverySync || n == 1 || n == count) faults.emplace_back(path, n);
  ASSERT_GE(faults.size(), 3u);
  int tried = 0;
  for (const auto& [path, n] : faults) {
    SCOPED_TRACE("sync " + std::to_string(n) + " of " + path);
    ResetTables(damaged);
    fs::remove(Dir / "zfRecoverEvent.log");
    const fs::path faultTrace = Dir / "fault.txt";
    fs::remove(faultTrace);
    TChild failed("/usr/bin/env",
                  FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + faultTrace.string(),
                             "ZF_SHIM_FAIL_SYNC_OF=" + path, "ZF_SHIM_FAIL_SYNC_NTH=" + std::to_string(n)}),
                  Dir);
    const int code = WaitFor(failed);
    const std::map<std::string, long> made = syncsBeforeRename(faultTrace);
    const auto it = made.find(path);
    if (it == made.end() || it->second < n) continue;  // fewer background flushes this time
    ++tried;
    EXPECT_EQ(code, 1) << failed.StdOut();
    EXPECT_EQ(failed.StdOut().find("finalized successfully"), std::string::npos) << failed.StdOut();
    EXPECT_NE(failed.StdOut().find("ERROR "), std::string::npos) << failed.StdOut();
    EXPECT_TRUE(ReadTextFile(Table()) == damaged) << "the source's file is the same, under its name";
    for (const std::string& t : Tables(Dir / "tables")) EXPECT_FALSE(IsStamped(t, "BuildLog_Backup_")) << t;
  }
  EXPECT_GE(tried, 3);
  RecordProperty("Faults", tried);
}

TEST_F(RecoverFaultRun, AnIoErrorAtASyncOfTheRunsTablesFailsTheRunBeforeTheFirstRename) {
  SyncErrorOfTheRunsTables(false);
}

TEST_F(RecoverFaultRun, AnIoErrorAtEachSyncOfTheRunsTablesFailsTheRunBeforeTheFirstRenameSlow) {
  SyncErrorOfTheRunsTables(true);
}

// An I/O error or a full disk at a write or a sync of the run's own tables (a file of the recovered
// or the failed table, or their folder's sync) before the first rename, on both record engines, for
// a table whose records all come back (its empty failed table is deleted, not kept) and for one
// whose damaged memos fail records that are put back: the run either fails before its first
// rename, with the error (exit 1, an ERROR line, no success line, the source's file under its name
// byte for byte, no backup), after which the next run leaves the folder exact; or it succeeds and
// the folder is exact (the recovered records under the name, one backup, nothing but tables).
// Never a success over a write that failed. A write or sync is chosen by its number in the trace of
// a run without the fault; one the faulted run made elsewhere (a background flush's timing) is not
// counted. The short form: the last write of each run's table file (the failed table's last one is
// the header of the empty table that is deleted), EIO, on both engines.
void RecoverFaultRun::WriteOrSyncErrorOfTheRunsTables(bool aEvery) {
  const std::string folder = (Dir / "tables").string();
  const auto runsOwn = [&](const std::string& aPath) {
    const std::string name = fs::path(aPath).filename().string();
    return aPath == folder || aPath == folder + "/" || name.rfind("BuildLog_Recovered.", 0) == 0 ||
           name.rfind("BuildLog_Failed.", 0) == 0;
  };
  struct TFault {
    bool Sync;
    std::string Path;  // a sync's file
    long Number;       // a write's number, or a sync's place among its file's
  };
  // The writes and syncs of the run's own tables before the first rename of a table file.
  const auto faultsOf = [&](const fs::path& aTrace) {
    std::vector<TFault> faults;
    std::map<std::string, long> syncs;
    for (const TTraceEvent& e : SyncedBeforeTheRenames(ReadTrace(aTrace))) {
      if (!runsOwn(e.Path)) continue;
      if (e.Kind == "write") faults.push_back({false, e.Path, e.Number});
      if (e.Kind == "sync") faults.push_back({true, e.Path, ++syncs[e.Path]});
    }
    return faults;
  };
  int tried = 0, failedBefore = 0, succeeded = 0, exact = 0;
  for (const bool variable : {false, true})
    for (const bool withFailed : {false, true}) {
      if (withFailed && !aEvery) continue;
      SCOPED_TRACE(std::string(variable ? "variable" : "static") + (withFailed ? ", failed records" : ""));
      fs::remove_all(Dir / "original");
      fs::create_directories(Dir / "original");
      std::string source;
      if (withFailed) {
        source = MakeTableWithFailedRecords(300, 2, 3, variable);
      } else {
        MakeLog(300, variable ? std::vector<std::string>{"--variable"} : std::vector<std::string>{});
        source = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
      }
      ResetTables(source);
      const fs::path trace = Dir / "trace.txt";
      fs::remove(trace);
      TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + trace.string()}), Dir);
      ASSERT_EQ(WaitFor(clean), 0) << clean.StdOut();
      const std::multiset<std::string> recovered = ReadTableContent(Dir / "tables", u"BuildLog").Walk;
      std::vector<TFault> faults = faultsOf(trace);
      if (!aEvery) {
        // The last write of each file.
        std::map<std::string, TFault> last;
        for (const TFault& f : faults)
          if (!f.Sync) last[f.Path] = f;
        faults.clear();
        for (const auto& [path, f] : last) faults.push_back(f);
      }
      ASSERT_FALSE(faults.empty());
      for (const TFault& fault : faults)
        for (const std::string& how : aEvery ? std::vector<std::string>{"5", "28"} : std::vector<std::string>{"5"}) {
          SCOPED_TRACE((how == "5" ? "EIO at " : "ENOSPC at ") + std::string(fault.Sync ? "sync " : "write ") +
                       std::to_string(fault.Number) + " of " + fault.Path);
          ResetTables(source);
          fs::remove(Dir / "zfRecoverEvent.log");
          const fs::path faultTrace = Dir / "fault.txt";
          fs::remove(faultTrace);
          std::vector<std::string> settings{"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + faultTrace.string()};
          if (fault.Sync) {
            settings.insert(settings.end(), {"ZF_SHIM_FAIL_SYNC_OF=" + fault.Path,
                                             "ZF_SHIM_FAIL_SYNC_NTH=" + std::to_string(fault.Number),
                                             "ZF_SHIM_SYNC_ERRNO=" + how});
          } else {
            settings.insert(settings.end(), {"ZF_SHIM_ENOSPC_FROM=" + std::to_string(fault.Number),
                                             "ZF_SHIM_ENOSPC_TO=" + std::to_string(fault.Number),
                                             "ZF_SHIM_ERRNO=" + how});
          }
          TChild faulted("/usr/bin/env", FaultArgs(settings), Dir);
          const int code = WaitFor(faulted);
          // The faulted call as the faulted run made it: a write of that number, or that sync, of
          // a run's table before its first rename.
          const std::vector<TFault> made = faultsOf(faultTrace);
          if (std::none_of(made.begin(), made.end(), [&](const TFault& f) {
                return f.Sync == fault.Sync && f.Number == fault.Number && (!f.Sync || f.Path == fault.Path);
              }))
            continue;
          ++tried;
          const std::string out = faulted.StdOut();
          const bool success = Said(out, "finalized successfully");
          if (code != 0) {
            EXPECT_EQ(code, 1) << out << faulted.StdErr();
            EXPECT_FALSE(success) << out;
            EXPECT_TRUE(Said(out, "ERROR ")) << out;
            EXPECT_TRUE(ReadTextFile(Table()) == source) << "the source's file is the same, under its name";
            for (const std::string& t : Tables(Dir / "tables")) EXPECT_FALSE(IsStamped(t, "BuildLog_Backup_")) << t;
            ++failedBefore;
            TChild next(Exe, {"--headless", Table().string()}, Dir);
            EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
          } else {
            EXPECT_TRUE(success) << out;
            ++succeeded;
          }
          int backups = 0;
          for (const std::string& t : Tables(Dir / "tables")) {
            EXPECT_TRUE(t == "BuildLog" || IsStamped(t, "BuildLog_Backup_") || IsStamped(t, "BuildLog_Failed_")) << t;
            backups += IsStamped(t, "BuildLog_Backup_");
          }
          EXPECT_EQ(backups, 1);
          for (const auto& e : fs::directory_iterator(Dir / "tables"))
            EXPECT_EQ(e.path().extension(), ".dvl7") << e.path() << " left\n" << out;
          bool same = false;
          EXPECT_NO_THROW(same = ReadTableContent(Dir / "tables", u"BuildLog").Walk == recovered);
          EXPECT_TRUE(same) << "the recovered records under the name";
          exact += same;
        }
    }
  std::printf("writes and syncs faulted %d: runs failed before the first rename %d, succeeded %d, folders exact %d\n",
              tried, failedBefore, succeeded, exact);
  RecordProperty("Faults", tried);
  EXPECT_EQ(exact, tried);
  EXPECT_GE(tried, aEvery ? 40 : 4);
}

TEST_F(RecoverFaultRun, AnIoErrorAtTheLastWriteOfEachOfTheRunsTablesFailsTheRunBeforeTheFirstRename) {
  WriteOrSyncErrorOfTheRunsTables(false);
}

TEST_F(RecoverFaultRun, AnIoErrorOrAFullDiskAtEachWriteOrSyncOfTheRunsTablesFailsTheRunBeforeTheFirstRenameSlow) {
  WriteOrSyncErrorOfTheRunsTables(true);
}

// Each sync of a run on the folder (a file of any table, a journal, a record, the folder itself),
// chosen by its file and its place among that file's syncs, fails with EIO, then with ENOSPC, and
// the run is killed just before it. A failed sync before the first rename fails the run with the
// error (exit 1, no success line, the source's file as it was). One during the renames either
// fails the run or is made good before the run says so (a journal whose commit point failed is
// gone from the device). Then the folder, after a next run where the faulted one did not finish,
// holds exactly what a run without the fault leaves: the recovered records under the name, one
// backup, and nothing but tables. With aUserConfig the folder holds a "zfTrans.cfg" of a user's
// program before each run: it is there after the next run too (no run made it).
void RecoverFaultRun::FaultAtEachSyncOfARun(bool aVariable, bool aEverySync, bool aKill, bool aUserConfig) {
  fs::remove_all(Dir / "original");
  fs::create_directories(Dir / "original");
  const std::string damaged = MakeTableWithFailedRecords(300, 2, 3, aVariable);
  const fs::path config = Dir / "tables" / "zfTrans.cfg";
  ResetTables(damaged);
  const std::string userConfig = aUserConfig ? FolderConfigOf(Dir / "tables") : std::string();
  const auto reset = [&] {
    ResetTables(damaged);
    if (aUserConfig) std::ofstream(config, std::ios::binary) << userConfig;
  };
  reset();
  const std::string folder = (Dir / "tables").string();
  const fs::path trace = Dir / "trace.txt";
  TChild clean("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + trace.string()}), Dir);
  ASSERT_EQ(WaitFor(clean), 0) << clean.StdOut();
  const std::multiset<std::string> recovered = ReadTableContent(Dir / "tables", u"BuildLog").Walk;
  ASSERT_GT(recovered.size(), 0u);
  // Each sync of the traced run by its file and place, and whether it came before the first
  // rename of a table file.
  struct TSync {
    std::string Path;
    long Nth;
  };
  const auto syncs = [&](const fs::path& aTrace) {
    std::map<std::string, long> made;
    std::vector<std::pair<TSync, bool>> list;
    const std::vector<TTraceEvent> events = ReadTrace(aTrace);
    const size_t checked = SyncedBeforeTheRenames(events).size();
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].Kind == "sync") list.push_back({{events[i].Path, ++made[events[i].Path]}, i < checked});
    return list;
  };
  std::vector<TSync> faults;
  {
    const auto all = syncs(trace);
    std::map<std::string, long> last;
    for (const auto& [s, before] : all) last[s.Path] = s.Nth;
    for (const auto& [s, before] : all)
      if (aEverySync || s.Nth == last[s.Path]) faults.push_back(s);
  }
  ASSERT_GE(faults.size(), 5u);
  int tried = 0, failedBefore = 0, failedDuring = 0, madeGood = 0, killed = 0, exact = 0;
  // The short form: the last sync of each file, EIO only.
  const std::vector<std::string> hows = aKill         ? std::vector<std::string>{"kill"}
                                        : aEverySync ? std::vector<std::string>{"5", "28"}
                                                     : std::vector<std::string>{"5"};
  for (const TSync& fault : faults)
    for (const std::string& how : hows) {
      SCOPED_TRACE(how + " at sync " + std::to_string(fault.Nth) + " of " + fault.Path);
      reset();
      fs::remove(Dir / "zfRecoverEvent.log");
      const fs::path faultTrace = Dir / "fault.txt";
      fs::remove(faultTrace);
      const bool kill = how == "kill";
      TChild faulted("/usr/bin/env",
                     FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + faultTrace.string(),
                                "ZF_SHIM_FAIL_SYNC_OF=" + fault.Path, "ZF_SHIM_FAIL_SYNC_NTH=" + std::to_string(fault.Nth),
                                kill ? "ZF_SHIM_KILL_AT_SYNC=1" : "ZF_SHIM_SYNC_ERRNO=" + how}),
                     Dir);
      const int code = WaitFor(faulted);
      // The sync as the faulted run made it (a background flush may not come again).
      bool made = false, before = false;
      for (const auto& [s, b] : syncs(faultTrace))
        if (s.Path == fault.Path && s.Nth == fault.Nth) made = true, before = b;
      if (!made && code == 0) continue;
      ++tried;
      const bool succeeded = faulted.StdOut().find("finalized successfully") != std::string::npos;
      if (kill) {
        EXPECT_EQ(code, 128 + SIGKILL) << faulted.StdOut();
        ++killed;
      } else if (std::string log = faulted.StdOut() + faulted.StdErr() + JoinedEventLog();
                 before && !Said(log, "The record of the renames") && !Said(log, "it was removed from the device instead")) {
        // (A run goes on without the record written before its tables are built, saying so, and a
        // journal whose commit point failed is made good by its removal from the device.)
        EXPECT_EQ(code, 1) << faulted.StdOut();
        EXPECT_FALSE(succeeded) << faulted.StdOut();
        EXPECT_NE(faulted.StdOut().find("ERROR "), std::string::npos) << faulted.StdOut();
        EXPECT_TRUE(ReadTextFile(Table()) == damaged) << "the source's file is the same, under its name";
        failedBefore += code == 1 && !succeeded;
      } else {
        EXPECT_EQ(code == 0, succeeded) << faulted.StdOut();
        (code == 0 ? madeGood : failedDuring)++;
      }
      // A run killed once its record was removed had ended (only the sync of that removal was
      // left): the next run recovers the table under the name anew, with a backup of its own.
      int ended = 0;
      if (kill && !fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames") &&
          !fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames.tmp"))
        for (const std::string& t : Tables(Dir / "tables")) ended += IsStamped(t, "BuildLog_Backup_");
      const std::string faultedOut = faulted.StdOut();
      std::string nextOut;
      if (code != 0) {
        TChild next(Exe, {"--headless", Table().string()}, Dir);
        EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
        nextOut = next.StdOut();
      }
      const std::set<std::string> tables = Tables(Dir / "tables");
      int backups = 0;
      for (const std::string& t : tables) {
        EXPECT_TRUE(t == "BuildLog" || IsStamped(t, "BuildLog_Backup_") || IsStamped(t, "BuildLog_Failed_")) << t;
        backups += IsStamped(t, "BuildLog_Backup_");
      }
      EXPECT_EQ(backups, 1 + ended);
      for (const auto& e : fs::directory_iterator(Dir / "tables"))
        EXPECT_TRUE(e.path().extension() == ".dvl7" || (aUserConfig && e.path() == config))
            << e.path() << " left\n" << faultedOut << "the next run:\n" << nextOut;
      if (aUserConfig) {
        EXPECT_TRUE(fs::exists(config)) << "the user's zfTrans.cfg";
      }
      bool same = false;
      EXPECT_NO_THROW(same = ReadTableContent(Dir / "tables", u"BuildLog").Walk == recovered);
      EXPECT_TRUE(same) << "the recovered records under the name";
      // Every table carries its file's name (a program that verifies names opens each).
      for (const std::string& t : tables) {
        const std::string refusal = StoredNameRefusal(Dir / "tables", rtl::u16(t));
        EXPECT_EQ(refusal, "") << t << "\n" << faultedOut << "the next run:\n" << nextOut;
        same = same && refusal.empty();
      }
      exact += same;
    }
  // The figures of the sweep, for the report of a run.
  std::printf("syncs faulted %d (killed %d), runs failed before the first rename %d, during the renames %d, "
              "made good %d, folders exact after the next run %d\n",
              tried, killed, failedBefore, failedDuring, madeGood, exact);
  RecordProperty("Faults", tried);
  EXPECT_EQ(exact, tried);
}

TEST_F(RecoverFaultRun, AFailedSyncOfARunLeavesTheNextRunExact) { FaultAtEachSyncOfARun(false, false, false); }

TEST_F(RecoverFaultRun, AFailedSyncOfEachSyncOfARunLeavesTheNextRunExactSlow) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "static");
    FaultAtEachSyncOfARun(variable, true, false);
  }
}

// The last sync of each file failed beside a user's own "zfTrans.cfg": it stays.
TEST_F(RecoverFaultRun, AFailedSyncOfARunKeepsAUsersFolderConfig) { FaultAtEachSyncOfARun(true, false, false, true); }

// A kill at a sync (the last of each file) leaves the next run the folder a run without the kill
// leaves: a run killed after its last rename, before it ended, is ended, never recovered again.
TEST_F(RecoverFaultRun, AKillAtASyncOfARunLeavesTheNextRunExact) { FaultAtEachSyncOfARun(false, false, true); }

// A kill at each sync, on both record engines, and beside a user's own "zfTrans.cfg".
TEST_F(RecoverFaultRun, AKillAtEachSyncOfARunLeavesTheNextRunExactSlow) {
  for (const bool variable : {false, true})
    for (const bool userConfig : {false, true}) {
      SCOPED_TRACE(std::string(variable ? "variable" : "static") + (userConfig ? ", a user's zfTrans.cfg" : ""));
      FaultAtEachSyncOfARun(variable, true, true, userConfig);
    }
}

// A journal the engine keeps in the folder keeps its name: a whole, complete journal whose replay
// fails (its one record, the length "Other.dvl7" had before a commit, names no table file of the
// folder), so it names no table of the run's. The commits of the renames take other names, and the
// run recovers (exit 0), the journal untouched. (A damaged complete journal is another matter: any
// table of its folder may hold part of its commit, so every one is refused and marked half-written.)
TEST_F(RecoverFaultRun, AJournalKeptInTheFolderDoesNotStopTheRenames) {
  kit::TLogOptions o;
  o.Records = 300;
  o.InvalidEvery = 10;
  kit::MakeLogTable((Dir / "original" / "BuildLog.dvl7").string(), o);
  ResetTables(ReadTextFile(Dir / "original" / "BuildLog.dvl7"));
  // Header: signature, complete flag, kind 2 (before-images); then a length record (no image).
  std::string kept("ZFJH\xFF\xFF\xFF\xFF\x02\x00\x00\x00", 12);
  std::string record(268, '\0');
  record.replace(0, 4, "ZFJR");
  record[4] = 1;                    // the length before the commit, in blocks
  record[9] = char(0xFF);           // a before-image record
  record[10] = 2;                   // a length record
  const std::string target = "Other.dvl7";
  record[12] = char(target.size());
  record.replace(13, target.size(), target);
  kept += record;
  for (const char* name : {"1.z$2", "2.z$2"}) std::ofstream(Dir / "tables" / name, std::ios::binary) << kept;
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
  EXPECT_EQ(Rows("BuildLog"), 270);
  EXPECT_EQ(Tables(Dir / "tables").size(), 3u) << run.StdOut();
  EXPECT_EQ(Journals(Dir / "tables"), (std::vector<std::string>{"1.z$2", "2.z$2"}));
  EXPECT_TRUE(ReadTextFile(Dir / "tables" / "1.z$2") == kept);
}

// Tables of the user under the names the run would build (the recovered table's, the failed
// table's) are never replaced: the run refuses before the walk, naming the table in its way (exit
// 1). Stamped failed tables under the stamps of this and the next seconds stay as they are; the
// run takes free names. Every file of the user's is the same byte for byte.
TEST_F(RecoverRun, TablesOfTheUserUnderTheRunsNamesAreKept) {
  MakeLog(300);
  const std::string original = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  std::vector<std::string> stamped;
  for (int s = 0; s < 5; ++s) stamped.push_back("BuildLog_Failed_" + StampIn(s));
  struct TCase {
    const char* Name;
    std::vector<std::string> Tables;
    std::string InTheWay;  // "": the run recovers
    std::vector<std::string> Files = {};  // files of the user that are no table, kept as they are
  };
  const TCase cases[] = {
      {"a recovered table", {"BuildLog_Recovered"}, "BuildLog_Recovered"},
      {"a failed table", {"BuildLog_Failed"}, "BuildLog_Failed"},
      {"stamped failed tables", stamped, ""},
      {"a recovered and stamped failed tables", {"BuildLog_Recovered", stamped[0], stamped[1]}, "BuildLog_Recovered"},
      {"files of those names that are no table", {}, "", {"BuildLog_Recovered.bak", "BuildLog_Failed.zfRecoverRenames"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
    std::map<std::string, std::string> users;
    for (size_t i = 0; i < c.Tables.size(); ++i) {
      // Each a whole table of its own records.
      kit::TLogOptions o;
      o.Records = 50 + uint32_t(i);
      kit::MakeLogTable((Dir / "tables" / (c.Tables[i] + ".dvl7")).string(), o);
      users[c.Tables[i]] = ReadTextFile(Dir / "tables" / (c.Tables[i] + ".dvl7"));
    }
    for (const std::string& f : c.Files) std::ofstream(Dir / "tables" / f) << "the user's " << f << "\n";
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    const int code = WaitFor(run);
    if (c.InTheWay.empty()) {
      EXPECT_EQ(code, 0) << run.StdOut();
      EXPECT_EQ(Rows("BuildLog"), 300);
      EXPECT_EQ(Tables(Dir / "tables").size(), users.size() + 2);
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(SplitLines(run.StdOut()),
                (std::vector<std::string>{
                    "INFO  Trying to recover table " + Table().string(),
                    "ERROR Table \"" + Table().string() + "\" can not be recovered: its folder holds a table " +
                        c.InTheWay + ", which the recover would replace with the table it builds under that name; "
                        "rename or move that table first"}));
      EXPECT_TRUE(ReadTextFile(Table()) == original);
      EXPECT_EQ(Tables(Dir / "tables").size(), users.size() + 1);
      EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames"));
    }
    for (const auto& [name, bytes] : users) {
      EXPECT_TRUE(ReadTextFile(Dir / "tables" / (name + ".dvl7")) == bytes) << name;
      EXPECT_EQ(Rows(name), int32_t(50 + (std::find(c.Tables.begin(), c.Tables.end(), name) - c.Tables.begin())));
    }
    for (const std::string& f : c.Files) EXPECT_EQ(ReadTextFile(Dir / "tables" / f), "the user's " + f + "\n") << f;
  }
}

// Every name the run gives a table is a table's name (at most 128 characters): a name whose
// recovered table's, backup's or stamped failed table's name would be longer is refused before the
// walk (exit 2), the line naming that name and why, and nothing is made; 101 characters recover.
TEST_F(RecoverRun, LongNamesRecoverOrAreRefusedBeforeTheWalk) {
  MakeLog(100);
  struct TCase {
    size_t Length;
    const char* What;    // the table whose name is refused; nullptr: the run recovers
    const char* Suffix;  // its name after the table's
  };
  for (const TCase& c : {TCase{101, nullptr, ""}, TCase{102, "the backup", "_Backup_"},
                         TCase{118, "the backup", "_Backup_"}, TCase{128, "the recovered table", "_Recovered"}}) {
    SCOPED_TRACE(c.Length);
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    const std::string name(c.Length, 'L');
    const fs::path file = Dir / "tables" / (name + ".dvl7");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", file);
    TChild run(Exe, {"--headless", file.string()}, Dir);
    const int code = WaitFor(run);
    if (!c.What) {
      EXPECT_EQ(code, 0) << run.StdOut();
      const std::set<std::string> tables = Tables(Dir / "tables");
      ASSERT_EQ(tables.size(), 2u);
      EXPECT_TRUE(IsStamped(*std::next(tables.begin()), name + "_Backup_")) << *std::next(tables.begin());
      EXPECT_EQ(Rows(name), 100);
      EXPECT_EQ(Rows(*std::next(tables.begin())), 100);
      continue;
    }
    EXPECT_EQ(code, 2);
    const std::vector<std::string> out = Stamped(run.StdOut());
    ASSERT_EQ(out.size(), 1u) << run.StdOut();
    const std::string refused = name + c.Suffix + (std::string(c.Suffix) == "_Backup_" ? "<stamp>" : "");
    EXPECT_EQ(out[0], "ERROR Table \"" + file.string() + "\" can not be recovered: the name \"" + refused + "\" of " +
                          c.What + " is no valid table name: Invalid table name. Maximum length of 128 characters has "
                          "been exceeded.");
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "tables"), fs::directory_iterator()), 1);
  }
}

// A file name holding a character the engine refuses in a table's name (a dot before the
// extension) is refused before the walk like a name too long (exit 2, the line naming the name
// and why), and nothing is made; the characters a table name may hold recover.
TEST_F(RecoverRun, NamesWithCharactersNoTableNameHoldsAreRefusedBeforeTheWalk) {
  MakeLog(60);
  const std::string beyond = "Build\xF0\x9F\x98\x80";  // a character outside the 16-bit range
  for (const std::string& name : {std::string("Log.v2"), std::string("a b!#&()+-@[]^_{}~%s"), beyond}) {
    SCOPED_TRACE(name);
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    const fs::path file = Dir / "tables" / (name + ".dvl7");
    fs::copy_file(Dir / "original" / "BuildLog.dvl7", file);
    TChild run(Exe, {"--headless", file.string()}, Dir);
    const int code = WaitFor(run);
    if (name == beyond) {
      // The text names the whole character, not the first half of its pair.
      EXPECT_EQ(code, 2);
      const std::vector<std::string> out = SplitLines(run.StdOut());
      ASSERT_EQ(out.size(), 1u) << run.StdOut();
      EXPECT_EQ(out[0].rfind("ERROR Table \"" + file.string() + "\" can not be recovered: the name \"" + name + "\" of "
                             "the table is no valid table name: ",
                             0),
                0u)
          << out[0];
      EXPECT_NE(out[0].find(" \"\xF0\x9F\x98\x80\" is not a valid character."), std::string::npos) << out[0];
      continue;
    }
    if (name.find('.') == std::string::npos) {
      EXPECT_EQ(code, 0) << run.StdOut();
      EXPECT_EQ(Rows(name), 60);
      continue;
    }
    EXPECT_EQ(code, 2);
    EXPECT_EQ(SplitLines(run.StdOut()),
              std::vector<std::string>{"ERROR Table \"" + file.string() + "\" can not be recovered: the name \"" + name +
                                       "\" of the table is no valid table name: a table name holds none of the "
                                       "characters \" * . / : < > ? \\ |"});
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "tables"), fs::directory_iterator()), 1);
  }
}

// Through a symbolic link in another folder, a run killed between its renames: the link leads to
// no file then. The next run through the same link finds the record where the table itself lives
// (the link's target folder), says so, and finishes the rename; the link leads to the recovered
// table again.
TEST_F(RecoverFaultRun, ARunThroughALinkKilledBetweenItsRenamesIsFinishedThroughTheLink) {
  MakeLog(500);
  ResetTables(ReadTextFile(Dir / "original" / "BuildLog.dvl7"));
  fs::create_directories(Dir / "links");
  const fs::path link = Dir / "links" / "Log.dvl7";
  fs::create_symlink(Table(), link);
  TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/BuildLog_Recovered.dvl7", "ZF_SHIM_KILL_AT_RENAME=1"}, link),
                Dir);
  ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
  ASSERT_FALSE(fs::exists(Table()));
  std::string backup;
  for (const std::string& t : Tables(Dir / "tables"))
    if (IsStamped(t, "BuildLog_Backup_")) backup = t;
  ASSERT_FALSE(backup.empty());
  TChild run(Exe, {"--headless", link.string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdErr();
  EXPECT_EQ(SplitLines(run.StdOut()),
            (std::vector<std::string>{
                "INFO  Table \"" + link.string() + "\" is a symbolic link to \"" + Table().string() + "\"",
                "WARN  An earlier recover of table " + Table().string() +
                    " stopped between its renames: the source table is kept as " + backup,
                "INFO  Recovered table has been renamed to BuildLog",
                "INFO  Recover operation has been finalized successfully. Terminating...",
            }));
  EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", backup}));
  EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames"));
  EXPECT_EQ(fs::read_symlink(link), Table());
  EXPECT_EQ(Rows("BuildLog"), 500);
}

// The record of the renames names the files of its run's pair, not whatever bears their names: a
// record naming an older backup beside the killed run's pair finishes nothing (exit 2, the line
// saying where the tables are) and goes; one that survived a rename done by hand goes with the
// next run on the name, and a table that later bears the recovered table's name is not put under
// the name by it.
TEST_F(RecoverFaultRun, TheRecordOfTheRenamesNamesExactlyThePairOfItsRun) {
  MakeLog(400);
  ResetTables(ReadTextFile(Dir / "original" / "BuildLog.dvl7"));
  TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/BuildLog_Recovered.dvl7", "ZF_SHIM_KILL_AT_RENAME=1"}), Dir);
  ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
  const fs::path record = Dir / "tables" / "BuildLog.zfRecoverRenames";
  const std::string recordText = ReadTextFile(record);
  std::string backup;
  for (const std::string& t : Tables(Dir / "tables"))
    if (IsStamped(t, "BuildLog_Backup_")) backup = t;
  ASSERT_FALSE(backup.empty());
  {
    SCOPED_TRACE("a record naming an older backup");
    const std::string older = "BuildLog_Backup_2001_01_01_00_00_00";
    fs::copy_file(Dir / "tables" / (backup + ".dvl7"), Dir / "tables" / (older + ".dvl7"));
    // The record as a run would have written it: its lines, then their check made again.
    std::string text = recordText.substr(0, recordText.find("check="));
    text.replace(text.find(backup), backup.size(), older);
    text += zfRecoverRenamesCheck(rtl::u16(record.string()), text);
    std::ofstream(record) << text;
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 2) << run.StdOut();
    EXPECT_EQ(SplitLines(run.StdOut()).front(), "ERROR Table \"" + Table().string() + "\" can not be found.");
    EXPECT_FALSE(fs::exists(Table()));
    EXPECT_FALSE(fs::exists(record));
    fs::remove(Dir / "tables" / (older + ".dvl7"));
  }
  {
    SCOPED_TRACE("a record that survived a rename by hand");
    std::ofstream(record) << recordText;
    fs::rename(Dir / "tables" / "BuildLog_Recovered.dvl7", Table());
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Rows("BuildLog"), 400);
    // Later the name is missing and another table bears the recovered table's name: the record,
    // had it stayed, would put it under the name.
    std::ofstream(record) << recordText;
    fs::remove(Table());
    fs::copy_file(Dir / "tables" / (backup + ".dvl7"), Dir / "tables" / "BuildLog_Recovered.dvl7");
    TChild later(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(later), 2) << later.StdOut();
    EXPECT_FALSE(fs::exists(Table()));
    EXPECT_TRUE(fs::exists(Dir / "tables" / "BuildLog_Recovered.dvl7"));
    EXPECT_FALSE(fs::exists(record));
  }
}

// What a kill leaves, a later run does not keep: a temporary file of the record's write goes with
// the next run on the name, and the recovered and failed tables of a run killed before its renames
// (here at the failed table's rename) are that run's: the next run deletes them and recovers anew,
// leaving one failed table, one backup and the table under its name.
TEST_F(RecoverFaultRun, AKillLeavesNothingALaterRunKeeps) {
  kit::TLogOptions o;
  o.Records = 300;
  o.InvalidEvery = 10;
  kit::MakeLogTable((Dir / "original" / "BuildLog.dvl7").string(), o);
  ResetTables(ReadTextFile(Dir / "original" / "BuildLog.dvl7"));
  std::ofstream(Dir / "tables" / "BuildLog.zfRecoverRenames.tmp") << "backup=Build";
  TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/BuildLog_Failed.dvl7", "ZF_SHIM_KILL_AT_RENAME=1"}), Dir);
  ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
  EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames.tmp"));
  EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", "BuildLog_Recovered", "BuildLog_Failed"}));
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
  const std::vector<std::string> out = SplitLines(run.StdOut());
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 3),
            (std::vector<std::string>{
                "INFO  Table BuildLog_Recovered of an earlier recover of BuildLog that stopped before its renames has "
                "been deleted",
                "INFO  Table BuildLog_Failed of an earlier recover of BuildLog that stopped before its renames has "
                "been deleted"}));
  const std::set<std::string> tables = Tables(Dir / "tables");
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(Rows("BuildLog"), 270);
  for (const std::string& t : tables)
    EXPECT_TRUE(t == "BuildLog" || IsStamped(t, "BuildLog_Backup_") || IsStamped(t, "BuildLog_Failed_")) << t;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(Dir / "tables")) left.insert(e.path().filename().string());
  EXPECT_EQ(left.size(), 3u) << "the tables (the zfTrans.cfg the killed run made goes with its record)";
  EXPECT_EQ(left.count("zfTrans.cfg"), 0u);
}

// The walk's and the put-back's commits sync nothing: before the first rename of a table file every
// file of the recovered and the failed table is synced after its last write, and their folder
// after the files were made, so that a power loss after any rename finds both whole under their names.
TEST_F(RecoverFaultRun, TheRunsTablesAreOnTheDeviceBeforeTheFirstRename) {
  MakeTableWithFailedRecords(200, 2, 3);
  const fs::path trace = Dir / "trace.txt";
  const std::string folder = (Dir / "tables").string();
  TChild run("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=" + folder, "ZF_SHIM_TRACE=" + trace.string()}), Dir);
  ASSERT_EQ(WaitFor(run), 0) << run.StdOut();
  ASSERT_NE(run.StdOut().find("WARN  Failed table has been renamed to BuildLog_Failed_"), std::string::npos)
      << run.StdOut();
  const std::vector<TTraceEvent> events = ReadTrace(trace);
  // By file, the place of its first write and of its last call of the kind.
  std::map<std::string, size_t> firstWrite, lastWrite, lastSync;
  size_t firstRename = events.size();
  for (size_t i = 0; i < events.size() && firstRename == events.size(); ++i) {
    const TTraceEvent& e = events[i];
    if (e.Kind == "rename" && EndsWith(e.Path, ".dvl7")) firstRename = i;
    else if (e.Kind == "write") {
      firstWrite.emplace(e.Path, i);
      lastWrite[e.Path] = i;
    } else if (e.Kind == "sync") lastSync[e.Path] = i;
  }
  ASSERT_LT(firstRename, events.size());
  // Each table file's writes are synced before the first rename; the folder is synced once every
  // file is there (their names). The engine's background flush may still clear a file's unsynced
  // mark after the folder's sync: a write in place, synced before the rename like every other.
  size_t tablesWritten = 0, files = 0;
  for (const auto& [file, at] : lastWrite) {
    const std::string name = fs::path(file).filename().string();
    if (name.rfind("BuildLog_Recovered.", 0) != 0 && name.rfind("BuildLog_Failed.", 0) != 0) continue;
    ++files;
    tablesWritten = std::max(tablesWritten, firstWrite[file]);
    ASSERT_EQ(lastSync.count(file), 1u) << file << " never synced";
    EXPECT_GT(lastSync[file], at) << file << " written after its sync";
  }
  EXPECT_GE(files, 2u);
  EXPECT_EQ(lastWrite.count(folder + "/BuildLog_Recovered.dvl7"), 1u);
  EXPECT_EQ(lastWrite.count(folder + "/BuildLog_Failed.dvl7"), 1u);
  ASSERT_EQ(lastSync.count(folder), 1u) << "the folder never synced";
  EXPECT_GT(lastSync[folder], tablesWritten);
}

// A kill at a call of the run while it builds its recovered and failed tables: each write from the
// record that names them before they are built to the record that names their files, and each of
// those two records' renames (their temporary files whole). The next run knows what the killed one
// left for that run's, deletes it (also a table that does not open) and recovers (exit 0): the
// folder then holds the recovered table and the backup, and nothing else.
void RecoverFaultRun::KillWhileTheTablesAreBuilt(bool aEveryCall) {
  MakeLog(300);
  const std::string bytes = ReadTextFile(Dir / "original" / "BuildLog.dvl7");
  ResetTables(bytes);
  const fs::path trace = Dir / "trace.txt";
  TChild traced("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", "ZF_SHIM_TRACE=" + trace.string()}), Dir);
  ASSERT_EQ(WaitFor(traced), 0) << traced.StdOut();
  std::vector<std::string> kills;
  int records = 0;
  for (const TTraceEvent& e : ReadTrace(trace)) {
    if (e.Kind == "rename" && EndsWith(e.Path, "/BuildLog.zfRecoverRenames.tmp")) {
      kills.push_back("ZF_SHIM_KILL_AT_RENAME=" + std::to_string(e.Number));
      if (++records == 2) break;
    } else if (e.Kind == "write" && records == 1) {
      kills.push_back("ZF_SHIM_KILL_AT_WRITE=" + std::to_string(e.Number));
    }
  }
  ASSERT_EQ(records, 2);
  ASSERT_GE(kills.size(), 5u);
  // The record before the build, a write of the build, the record after it.
  if (!aEveryCall) kills = {kills.front(), kills[kills.size() / 2], kills.back()};
  for (const std::string& kill : kills) {
    SCOPED_TRACE(kill);
    ResetTables(bytes);
    TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/tables/", kill}), Dir);
    ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
    TChild run(Exe, {"--headless", Table().string()}, Dir);
    EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
    const std::set<std::string> tables = Tables(Dir / "tables");
    ASSERT_EQ(tables.size(), 2u) << run.StdOut();
    EXPECT_TRUE(IsStamped(*std::next(tables.begin()), "BuildLog_Backup_")) << *std::next(tables.begin());
    EXPECT_EQ(Rows("BuildLog"), 300);
    // The zfTrans.cfg the killed run made goes too: its record says it made it.
    for (const auto& e : fs::directory_iterator(Dir / "tables"))
      EXPECT_TRUE(e.path().extension() == ".dvl7") << e.path() << " left";
  }
}

TEST_F(RecoverFaultRun, AKillWhileTheTablesAreBuiltIsCleanedUpByTheNextRun) { KillWhileTheTablesAreBuilt(false); }

TEST_F(RecoverFaultRun, AKillAtEachCallWhileTheTablesAreBuiltIsCleanedUpByTheNextRunSlow) {
  KillWhileTheTablesAreBuilt(true);
}

// A second run on the table while the first walks (a real process with its own engine, holding
// the folder, stopped there): it can delete nothing of the first's, and refuses (exit 1) leaving
// the first's record in place. The first then killed in its walk, the next run knows the tables it
// left for that run's, deletes them and recovers (exit 0).
TEST_F(RecoverRun, ASecondRunDuringTheWalkLeavesTheFirstsRecordForTheRunAfterAKill) {
  MakeLog(5000);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  const fs::path record = Dir / "tables" / "BuildLog.zfRecoverRenames";
  TChild first(Exe, {"--headless", Table().string()}, Dir, "first.txt");
  const auto end = TChild::Clock::now() + std::chrono::seconds(60);
  const auto built = [&] {
    return fs::exists(record) && fs::exists(Dir / "tables" / "BuildLog_Recovered.dvl7") &&
           fs::exists(Dir / "tables" / "BuildLog_Failed.dvl7");
  };
  while (!built() && TChild::Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(built()) << first.StdOut();
  // Stopped in its walk, the first run holds the folder while the second runs.
  first.Signal(SIGSTOP);
  std::string secondOut;
  {
    TChild second(Exe, {"--headless", Table().string()}, Dir, "second.txt");
    EXPECT_EQ(WaitFor(second), 1) << second.StdOut();
    secondOut = second.StdOut();
  }
  const bool walking = first.StdOut().find("Recover operation completed") == std::string::npos;
  // Its text says the first runs.
  if (walking) {
    EXPECT_NE(secondOut.find("ERROR Table \"" + Table().string() +
                             "\" can not be recovered: another recover of it is running and holds its "),
              std::string::npos)
        << secondOut;
  }
  EXPECT_EQ(secondOut.find("stopped before its renames"), std::string::npos) << secondOut;
  first.Signal(SIGKILL);
  ASSERT_EQ(WaitFor(first), 128 + SIGKILL);
  if (!walking) GTEST_SKIP() << "the first run's walk ended before the second run did";
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", "BuildLog_Recovered", "BuildLog_Failed"}));
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 0) << run.StdOut();
  const std::set<std::string> tables = Tables(Dir / "tables");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_TRUE(IsStamped(*std::next(tables.begin()), "BuildLog_Backup_")) << *std::next(tables.begin());
  EXPECT_EQ(Rows("BuildLog"), 5000);
}

// The file system gives a deleted file's inode to the next file made: a table of the user that
// comes to bear the name and the inode of a stopped run's recovered table (that one deleted by
// hand) is not that run's. The next run keeps it, byte for byte, and refuses (exit 1) with it in
// its way.
TEST_F(RecoverFaultRun, AUserTableOnTheReusedInodeOfAStoppedRunsTableIsKept) {
  kit::TLogOptions o;
  o.Records = 300;
  o.InvalidEvery = 10;
  kit::MakeLogTable((Dir / "original" / "BuildLog.dvl7").string(), o);
  kit::TLogOptions mine;
  mine.Records = 40;
  kit::MakeLogTable((Dir / "original" / "Mine.dvl7").string(), mine);
  const std::string user = ReadTextFile(Dir / "original" / "Mine.dvl7");
  ResetTables(ReadTextFile(Dir / "original" / "BuildLog.dvl7"));
  TChild killed("/usr/bin/env", FaultArgs({"ZF_SHIM_FILES=/BuildLog_Failed.dvl7", "ZF_SHIM_KILL_AT_RENAME=1"}), Dir);
  ASSERT_EQ(WaitFor(killed), 128 + SIGKILL) << killed.StdOut();
  const fs::path recovered = Dir / "tables" / "BuildLog_Recovered.dvl7";
  ASSERT_TRUE(fs::exists(recovered));
  struct stat before {};
  ASSERT_EQ(::stat(recovered.c_str(), &before), 0);
  fs::remove(recovered);
  // Copies of the user's table until one takes the freed inode; that one is put under the name.
  std::vector<fs::path> probes;
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    probes.push_back(Dir / "tables" / ("probe" + std::to_string(i)));
    fs::copy_file(Dir / "original" / "Mine.dvl7", probes.back());
    struct stat st {};
    ASSERT_EQ(::stat(probes.back().c_str(), &st), 0);
    reused = st.st_ino == before.st_ino && st.st_dev == before.st_dev;
  }
  if (!reused) GTEST_SKIP() << "the file system gave the freed inode to no new file";
  fs::rename(probes.back(), recovered);
  probes.pop_back();
  for (const fs::path& p : probes) fs::remove(p);
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 1) << run.StdOut();
  ASSERT_TRUE(fs::exists(recovered)) << run.StdOut();
  EXPECT_TRUE(ReadTextFile(recovered) == user);
  EXPECT_EQ(Rows("BuildLog_Recovered"), 40);
}

// A table file without a write bit in a writable folder recovers: the recovered table takes the
// name. The backup's name is not written (its file opens for reading only), and the event log says
// so with that cause rather than a write through a read-only descriptor. A backup whose stored
// name is not its own is no success (exit 1; the error, then what the user must do): once the file
// has its write bit, the next run puts the name right and ends the recover (exit 0).
TEST_F(RecoverRun, ATableFileWithoutAWriteBitRecoversAndTheLogNamesTheCause) {
  MakeLog(200);
  fs::copy_file(Dir / "original" / "BuildLog.dvl7", Table());
  const fs::perms perms = fs::status(Table()).permissions();
  fs::permissions(Table(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TChild run(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(run), 1) << run.StdOut();
  EXPECT_EQ(Rows("BuildLog"), 200);
  const std::vector<std::string> lines = Stamped(run.StdOut());
  // The error, where each table is, and what the user must do.
  ASSERT_GE(lines.size(), 4u) << run.StdOut();
  EXPECT_EQ(lines.end()[-4].rfind("ERROR The name stored in the backup BuildLog_Backup_<stamp> could not be put right: ",
                                  0),
            0u)
      << run.StdOut();
  EXPECT_NE(lines.end()[-4].find("has no write permission"), std::string::npos) << run.StdOut();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end() - 1),
            (std::vector<std::string>{"WARN  The source table is kept as BuildLog_Backup_<stamp>",
                                      "WARN  The recovered table is kept as BuildLog"}));
  EXPECT_EQ(lines.back().rfind("WARN  The record of the renames of BuildLog is kept: once the cause is mended", 0), 0u)
      << run.StdOut();
  const std::vector<std::string> log = EventLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("Bad file descriptor") != std::string::npos; }),
            0);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.find("the table name stream could not be written: the table file") !=
                                       std::string::npos &&
                                   l.find("has no write permission") != std::string::npos;
                          }),
            1);
  std::string backup;
  for (const std::string& t : Tables(Dir / "tables"))
    if (IsStamped(t, "BuildLog_Backup_")) backup = t;
  ASSERT_FALSE(backup.empty());
  fs::permissions(Dir / "tables" / (backup + ".dvl7"), perms);
  TChild next(Exe, {"--headless", Table().string()}, Dir);
  EXPECT_EQ(WaitFor(next), 0) << next.StdOut();
  EXPECT_EQ(Tables(Dir / "tables"), (std::set<std::string>{"BuildLog", backup}));
  EXPECT_FALSE(fs::exists(Dir / "tables" / "BuildLog.zfRecoverRenames"));
  for (const std::string& t : {std::string("BuildLog"), backup})
    EXPECT_EQ(StoredNameRefusal(Dir / "tables", rtl::u16(t)), "") << t << "\n" << next.StdOut();
  EXPECT_EQ(Rows("BuildLog"), 200);
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// A table's records: each as the hex of its stored values (NULL "-", a memo by its text) without
// its auto-increment value, with that value and the block that holds it.
struct TSweptRecord {
  uint32_t Block = 0;
  int64_t ID = -1;  // -1: the table has no auto-increment field
  std::string Values;
};

// One record block at a time damaged as a device's failure leaves it: its middle sectors zeroed or
// filled with random bytes, its second half zeroed (a torn write), its owner word zeroed, set to
// another owner the file holds or with a bit flipped; and, as a control, undamaged. Tables of
// several type mixes on both record engines: the log table with memos, all numbers and Booleans,
// eight fields with records of zero values, every stored type with memos. Under the name only
// records the original held (a record put back under a new ID holds the other values of one the
// original held), every record of the other blocks back as it was (its bytes and its memo), and
// recovered + failed + the records the run counts as found in no block = the table's records; the
// undamaged table comes back whole with no failed record.
// Each kind of table is a test of its own (the parameter), so that the sweep's runs spread over
// the test runner's jobs.
class RecoverDamagedBlock : public RecoverRun, public testing::WithParamInterface<int> {
 protected:
  void MakeOriginal(int aKind, uint64_t aSeed);
  void RunAndJudge(const std::vector<uint32_t>& aBlocks, const std::function<void(std::vector<char>&, uint32_t)>& aDamage,
                   bool aWhole,
                   bool aMemosMayGo = false);
  void Sweep(bool aEveryBlock);
  void SeededSweep(uint64_t aTableSeeds, uint32_t aTrials);
  void OtherBlocksNamingTheRecords(bool aEveryBlock);

  static constexpr uint32_t kRecords = 400;
  std::string KindName;
  std::vector<TSweptRecord> Before;
  std::vector<uint32_t> RecordBlocks;  // the blocks that hold records, in order
  std::map<int32_t, uint32_t> Owners;  // owner word -> blocks bearing it
  std::vector<char> OriginalBytes;
  size_t BlockBytes = 0;
};

std::vector<TSweptRecord> SweptRecords(const fs::path& aFolder, const UnicodeString& aTable) {
  std::vector<TSweptRecord> records;
  TTableReader table(aFolder, aTable);
  TzfAbstractCursor* c = table.C;
  TzfFieldsDescriptor& fields = *c->acGetTableDescriptor()->tdFieldsDescriptor;
  zfRaiseIfError(c->SwitchToIndex(u"", -1, false));
  zfRaiseIfError(c->SetToBegin());
  uint8_t bookmark[8];
  uint32_t r = 0;
  while ((r = c->RecordGetNext(zfltNoLock, table.Rec)) == 0) {
    TSweptRecord rec;
    zfRaiseIfError(c->GetBookmark(bookmark, 8));
    rec.Block = zfRefBlock(int64_t(zfGetLE64(bookmark)));
    for (int32_t i = 0; i < fields.FieldCount; ++i) {
      const TzfFieldDescriptor& f = *fields.Field(i);
      if (fields.IsRecordFieldNullFast(i, table.Rec)) {
        rec.Values += "-|";
        continue;
      }
      const uint8_t* value = table.Rec + f.fdOffset;
      if (f.fdType == zftAutoInc) {
        rec.ID = zfGetLE32(value);
        continue;
      }
      if (zfIsBlobType(f.fdType)) {
        TzfMemoryStream memo;
        zfRaiseIfError(c->BlobRead(i, int64_t(zfGetLE64(value)), 0, 0xFFFFFFFFu, memo, false));
        rec.Values += std::string(static_cast<const char*>(memo.Memory()), size_t(memo.Size())) + "|";
        continue;
      }
      if (f.fdType == zftBoolean) {  // a true stored as 1 or as $FF (as the put-back posts it) is one value
        rec.Values += value[0] != 0 ? "01|" : "00|";
        continue;
      }
      static const char* hex = "0123456789abcdef";
      for (int32_t k = 0; k < f.fdLength; ++k) {
        rec.Values += hex[value[k] >> 4];
        rec.Values += hex[value[k] & 15];
      }
      rec.Values += "|";
    }
    records.push_back(std::move(rec));
  }
  if (r != zfErrEOF) zfRaiseIfError(r);
  return records;
}

// The original table of the kind aKind (an index into the kinds of the sweep), its records and
// bytes, made once per test.
void RecoverDamagedBlock::MakeOriginal(int aKind, uint64_t aSeed) {
  struct TKind {
    const char* Name;
    std::vector<std::string> Make;
  };
  const std::string original = (Dir / "original" / "BuildLog.dvl7").string();
  const TKind kinds[] = {
      {"log, static", {"make-log", original, "--memo-every", "3"}},
      {"log, variable", {"make-log", original, "--memo-every", "3", "--variable"}},
      {"numbers, static", {"make-mix", original, "--mix", "numbers"}},
      {"numbers, variable", {"make-mix", original, "--mix", "numbers", "--variable"}},
      {"eight fields, static", {"make-mix", original, "--mix", "eight"}},
      {"eight fields, variable", {"make-mix", original, "--mix", "eight", "--variable"}},
      {"every type, static", {"make-mix", original, "--mix", "every"}},
      {"every type, variable", {"make-mix", original, "--mix", "every", "--variable"}}};
  const TKind& kind = kinds[aKind];
  KindName = kind.Name;
  fs::remove_all(Dir / "original");
  fs::create_directories(Dir / "original");
  std::vector<std::string> make = kind.Make;
  make.insert(make.end(), {"--records", std::to_string(kRecords), "--seed", std::to_string(aSeed)});
  ZfTable(make, Dir);
  Before.clear();
  ASSERT_NO_THROW(Before = SweptRecords(Dir / "original", u"BuildLog"));
  ASSERT_EQ(Before.size(), kRecords);
  std::set<uint32_t> held;
  for (const TSweptRecord& r : Before) held.insert(r.Block);
  RecordBlocks.assign(held.begin(), held.end());
  uint32_t blocks = 0;
  Owners.clear();
  kit::WalkTable(original, [&](uint32_t aBlock, const std::string&, int32_t aOwner, bool) {
    blocks = std::max(blocks, aBlock + 1);
    if (aBlock != 0) ++Owners[aOwner];
  });
  const std::string bytes = ReadTextFile(original);
  OriginalBytes.assign(bytes.begin(), bytes.end());
  BlockBytes = OriginalBytes.size() / blocks;
  ASSERT_EQ(BlockBytes % 512, 0u);
  ASSERT_GE(RecordBlocks.size(), 3u);
}

// A copy of the original with aDamage done to each of its blocks aBlocks (given the block's bytes and
// number), recovered;
// the outcome judged (aWhole: every record back, none failed; aMemosMayGo: a record may come back
// without its memo, the last field, as the run counts them, when the damage hit a memo's block).
void RecoverDamagedBlock::RunAndJudge(const std::vector<uint32_t>& aBlocks,
                                      const std::function<void(std::vector<char>&, uint32_t)>& aDamage,
                                      bool aWhole, bool aMemosMayGo) {
  const fs::path dir = Dir;
  fs::remove_all(dir / "tables");
  fs::create_directories(dir / "tables");
  fs::remove(dir / "zfRecoverEvent.log");
  const std::set<uint32_t> damaged(aBlocks.begin(), aBlocks.end());
  {
    std::vector<char> file = OriginalBytes;
    for (const uint32_t block : aBlocks) {
      std::vector<char> b(OriginalBytes.begin() + std::ptrdiff_t(block * BlockBytes),
                          OriginalBytes.begin() + std::ptrdiff_t((block + 1) * BlockBytes));
      aDamage(b, block);
      std::copy(b.begin(), b.end(), file.begin() + std::ptrdiff_t(block * BlockBytes));
    }
    std::ofstream f(Table(), std::ios::binary);
    f.write(file.data(), std::streamsize(file.size()));
    ASSERT_TRUE(f.good());
  }
  const uint32_t records = kRecords;
  TChild run(Exe, {"--headless", Table().string()}, dir);
  ASSERT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
  const std::vector<std::string> out = Stamped(run.StdOut());
  ASSERT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...") << run.StdOut();
  unsigned long long recovered = 0, failed = 0, untrusted = 0, unfound = 0, memoless = 0;
  bool counted = false;
  for (const std::string& line : out) {
    const size_t at = line.find(" records ");
    if (line.find("have been recovered and") != std::string::npos && at != std::string::npos)
      counted = std::sscanf(line.c_str() + at, " records %llu have been recovered and %llu", &recovered, &failed) == 2;
    // "WARN  <n><text>": the number of a line of its own.
    const auto count = [&](const std::string& aText, unsigned long long& aCount) {
      if (line.rfind("WARN  ", 0) == 0 && line.find(aText) != std::string::npos) aCount = std::stoull(line.substr(6));
    };
    count(" slots of damaged blocks held no record that could be read back; the failed table keeps them", untrusted);
    count(" of the records the table counted were found in no block the walk could read.", unfound);
    count(" of the records added back came back without a memo or BLOB they had (the failed table keeps them).",
          memoless);
  }
  ASSERT_TRUE(counted) << run.StdOut();
  EXPECT_EQ(recovered + failed + unfound, records) << run.StdOut();
  EXPECT_LE(untrusted, failed);
  // The records the event log counts as lost are among those found in no block.
  unsigned long long lost = 0;
  const std::string lostText = "is a record block the walk could not read whole: ";
  for (const std::string& line : EventLog()) {
    const size_t at = line.find(lostText);
    if (at == std::string::npos) continue;
    EXPECT_TRUE(std::any_of(aBlocks.begin(), aBlocks.end(), [&](uint32_t aBlock) {
      return line.find("block " + std::to_string(aBlock) + " ") != std::string::npos;
    })) << line;
    lost += std::stoull(line.substr(at + lostText.size()));
  }
  EXPECT_LE(lost, unfound);
  if (aWhole) {
    EXPECT_EQ(recovered + (aMemosMayGo ? memoless : 0), records) << run.StdOut();
    EXPECT_EQ(failed, aMemosMayGo ? memoless : 0u) << run.StdOut();
  }

  TTableContent after;
  ASSERT_NO_THROW(after = ReadTableContent(dir / "tables", u"BuildLog"));
  ExpectWhole(after, "BuildLog");
  std::vector<TSweptRecord> under;
  ASSERT_NO_THROW(under = SweptRecords(dir / "tables", u"BuildLog"));
  // Each record under the name is one of the original's, by its ID where it has one, else by its
  // values among those not yet matched; the other blocks' records are all there.
  const std::vector<TSweptRecord>& before = Before;
  std::map<int64_t, const TSweptRecord*> byID;
  std::multiset<std::string> unmatched;
  for (const TSweptRecord& r : before) {
    if (r.ID >= 0) byID[r.ID] = &r;
    unmatched.insert(r.Values);
  }
  std::set<int64_t> idsUnder;
  std::vector<const TSweptRecord*> rest;
  for (const TSweptRecord& r : under) {
    const auto it = r.ID >= 0 ? byID.find(r.ID) : byID.end();
    if (it != byID.end() && it->second->Values == r.Values) {
      idsUnder.insert(r.ID);
      unmatched.erase(unmatched.find(r.Values));
    } else {
      rest.push_back(&r);
    }
  }
  // A record without its memo: one of the original's with the same other values.
  const auto withoutMemo = [](const std::string& aValues) {
    return aValues.substr(0, aValues.rfind('|', aValues.size() - 2) + 1);
  };
  unsigned long long withoutItsMemo = 0;
  for (const TSweptRecord* r : rest) {
    auto m = unmatched.find(r->Values);
    if (m == unmatched.end() && aMemosMayGo && r->Values.ends_with("|-|")) {
      m = std::find_if(unmatched.begin(), unmatched.end(),
                       [&](const std::string& v) { return withoutMemo(v) == withoutMemo(r->Values); });
      if (m != unmatched.end()) {
        ++withoutItsMemo;
        if (r->ID >= 0) idsUnder.insert(r->ID);
      }
    }
    EXPECT_NE(m, unmatched.end()) << "a record no table held: " << r->Values;
    if (m != unmatched.end()) unmatched.erase(m);
  }
  EXPECT_LE(withoutItsMemo, memoless);
  std::multiset<std::string> missing;
  for (const TSweptRecord& r : before)
    if (!damaged.count(r.Block) && (r.ID >= 0 ? !idsUnder.count(r.ID) : unmatched.count(r.Values) > 0))
      missing.insert(r.Values);
  if (before.front().ID < 0) {
    // Without IDs: a record of another block is missing when its values are still unmatched more
    // often than the damaged block held them.
    std::multiset<std::string> inBlock;
    for (const TSweptRecord& r : before)
      if (damaged.count(r.Block)) inBlock.insert(r.Values);
    for (const std::string& v : std::set<std::string>(missing.begin(), missing.end()))
      EXPECT_LE(unmatched.count(v), inBlock.count(v)) << "a record of another block is missing: " << v;
  } else {
    EXPECT_TRUE(missing.empty()) << missing.size() << " records of other blocks missing, e.g. " << *missing.begin();
  }
}

void RecoverDamagedBlock::Sweep(bool aEveryBlock) {
  enum class TMode { None, ZeroMiddle, RandomMiddle, Torn, OwnerZeroed, OwnerOther, OwnerBitFlip };
  const std::pair<TMode, const char*> modes[] = {{TMode::None, "undamaged"},
                                                 {TMode::ZeroMiddle, "middle sectors zeroed"},
                                                 {TMode::RandomMiddle, "middle sectors random"},
                                                 {TMode::Torn, "second half zeroed"},
                                                 {TMode::OwnerZeroed, "owner word zeroed"},
                                                 {TMode::OwnerOther, "owner word naming another owner"},
                                                 {TMode::OwnerBitFlip, "owner word with a bit flipped"}};
  ASSERT_NO_FATAL_FAILURE(MakeOriginal(GetParam(), 3));
  SCOPED_TRACE(KindName);
  std::vector<uint32_t> chosen = RecordBlocks;
  if (!aEveryBlock) chosen = {chosen[chosen.size() / 2]};
  const size_t blockBytes = BlockBytes;
  for (const uint32_t block : chosen) {
    for (const auto& [mode, modeName] : modes) {
      if (mode == TMode::None && block != chosen[chosen.size() / 2]) continue;
      SCOPED_TRACE(std::string(modeName) + ", block " + std::to_string(block));
      const bool whole = mode == TMode::None || mode == TMode::OwnerZeroed || mode == TMode::OwnerOther ||
                         mode == TMode::OwnerBitFlip;
      RunAndJudge(
          {block},
          [&, mode = mode](std::vector<char>& b, uint32_t) {
            std::mt19937 random(block);
            const int32_t owner = int32_t(zfGetLE32(reinterpret_cast<const uint8_t*>(b.data()) + blockBytes - 4));
            int32_t other = 0;
            for (const auto& [id, count] : Owners)
              if (id != owner && id != 0 && (other == 0 || count > Owners[other])) other = id;
            switch (mode) {
              case TMode::None: break;
              case TMode::ZeroMiddle: std::fill(b.begin() + 512, b.end() - 512, 0); break;
              case TMode::RandomMiddle:
                std::generate(b.begin() + 512, b.end() - 512, [&] { return char(random()); });
                break;
              case TMode::Torn: std::fill(b.begin() + std::ptrdiff_t(blockBytes / 2), b.end(), 0); break;
              case TMode::OwnerZeroed: std::fill(b.end() - 4, b.end(), 0); break;
              case TMode::OwnerOther:
                ASSERT_NE(other, 0);
                zfPutLE32(reinterpret_cast<uint8_t*>(b.data()) + blockBytes - 4, uint32_t(other));
                break;
              case TMode::OwnerBitFlip: b[blockBytes - 4] = char(b[blockBytes - 4] ^ 2); break;
            }
          },
          whole);
    }
  }
}

// Seeded damage of every record block, as a device leaves it: one to three sectors anywhere in the
// block (its head and owner word too) zeroed or random, a write torn at any sector with the rest
// zero or random, or any owner word; on tables made from several seeds.
void RecoverDamagedBlock::SeededSweep(uint64_t aTableSeeds, uint32_t aTrials) {
  for (uint64_t seed = 1; seed <= aTableSeeds; ++seed) {
    ASSERT_NO_FATAL_FAILURE(MakeOriginal(GetParam(), 100 + seed));
    SCOPED_TRACE(KindName + ", table seed " + std::to_string(100 + seed));
    const size_t sectors = BlockBytes / 512;
    for (const uint32_t block : RecordBlocks)
      for (uint32_t trial = 0; trial < aTrials; ++trial) {
        std::mt19937_64 random(seed * 1000003 + block * 1009 + trial);
        const uint32_t kind = uint32_t(random() % 3);
        std::string what;
        bool whole = false;
        const auto fill = [&](std::vector<char>& b, size_t aFrom, size_t aTo, bool aZero) {
          for (size_t i = aFrom; i < aTo; ++i) b[i] = aZero ? 0 : char(random());
        };
        std::vector<char> damaged(OriginalBytes.begin() + std::ptrdiff_t(block * BlockBytes),
                                  OriginalBytes.begin() + std::ptrdiff_t((block + 1) * BlockBytes));
        if (kind == 0) {
          const uint32_t n = 1 + uint32_t(random() % 3);
          for (uint32_t k = 0; k < n; ++k) {
            const size_t s = random() % sectors;
            const bool zero = random() % 2 == 0;
            fill(damaged, s * 512, (s + 1) * 512, zero);
            what += std::string(zero ? " zeroed" : " random") + " sector " + std::to_string(s);
          }
        } else if (kind == 1) {
          const size_t s = 1 + random() % (sectors - 1);
          const bool zero = random() % 2 == 0;
          fill(damaged, s * 512, BlockBytes, zero);
          what = std::string(" torn at sector ") + std::to_string(s) + (zero ? ", rest zero" : ", rest random");
        } else {
          uint8_t* word = reinterpret_cast<uint8_t*>(damaged.data()) + BlockBytes - 4;
          const uint32_t how = uint32_t(random() % 3);
          if (how == 0) {
            word[random() % 4] ^= uint8_t(1u << (random() % 8));
          } else if (how == 1) {
            zfPutLE32(word, uint32_t(random()));
          } else {
            std::vector<int32_t> ids;
            for (const auto& [id, count] : Owners) ids.push_back(id);
            zfPutLE32(word, uint32_t(ids[random() % ids.size()]));
          }
          what = " owner word " + std::to_string(zfGetLE32(word));
          whole = true;
        }
        SCOPED_TRACE("block " + std::to_string(block) + ", trial " + std::to_string(trial) + ":" + what);
        RunAndJudge({block}, [&](std::vector<char>& b, uint32_t) { b = damaged; }, whole);
        if (HasFailure()) return;
      }
  }
}

// Every other block of the file (block 0 aside) with its owner word set to that of the record
// blocks, or to no owner: a memo, index or free block is no record block, whatever its word says
// (a record whose memo's block it was may come back without the memo, counted).
void RecoverDamagedBlock::OtherBlocksNamingTheRecords(bool aEveryBlock) {
  ASSERT_NO_FATAL_FAILURE(MakeOriginal(GetParam(), 3));
  SCOPED_TRACE(KindName);
  const uint32_t blocks = uint32_t(OriginalBytes.size() / BlockBytes);
  const uint32_t recordOwner =
      zfGetLE32(reinterpret_cast<const uint8_t*>(OriginalBytes.data()) + (RecordBlocks[0] + 1) * BlockBytes - 4);
  const std::set<uint32_t> recordBlocks(RecordBlocks.begin(), RecordBlocks.end());
  for (uint32_t block = 1; block < blocks; ++block) {
    if (recordBlocks.count(block)) continue;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(OriginalBytes.data()) + block * BlockBytes;
    if (zfGetLE32(at + BlockBytes - 4) == recordOwner) continue;
    SCOPED_TRACE("block " + std::to_string(block) + " of owner " + std::to_string(zfGetLE32(at + BlockBytes - 4)));
    for (const uint32_t owner : {recordOwner, 0x2B072391u}) {
      SCOPED_TRACE("owner word " + std::to_string(owner));
      RunAndJudge(
          {block}, [&](std::vector<char>& b, uint32_t) { zfPutLE32(reinterpret_cast<uint8_t*>(b.data()) + BlockBytes - 4, owner); },
          true, true);
    }
    if (HasFailure() || !aEveryBlock) return;
  }
}

// The owner word of every record block at once naming no owner, or the owner the file has most
// blocks of besides the records (the memos', the index's): each block is walked by what its bytes
// are, and every record comes back.
TEST_P(RecoverDamagedBlock, RecordBlocksWhoseOwnerWordNamesNoOwnerOrAnotherGiveBackEveryRecord) {
  ASSERT_NO_FATAL_FAILURE(MakeOriginal(GetParam(), 102));
  SCOPED_TRACE(KindName);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(OriginalBytes.data());
  const uint32_t recordOwner = zfGetLE32(bytes + (RecordBlocks[0] + 1) * BlockBytes - 4);
  uint32_t other = 0;
  for (const auto& [id, count] : Owners)
    if (uint32_t(id) != recordOwner && id != 0 && (other == 0 || count > Owners[int32_t(other)])) other = uint32_t(id);
  for (const uint32_t owner : {0x2B072391u, other}) {
    SCOPED_TRACE("owner word " + std::to_string(owner));
    RunAndJudge(
        RecordBlocks, [&](std::vector<char>& b, uint32_t) { zfPutLE32(reinterpret_cast<uint8_t*>(b.data()) + BlockBytes - 4, owner); },
        true);
  }
}

TEST_P(RecoverDamagedBlock, OtherBlocksWhoseOwnerWordNamesTheRecordsGiveNoRecordSlow) {
  OtherBlocksNamingTheRecords(true);
}

TEST_P(RecoverDamagedBlock, SeededDamageOfEachRecordBlockGivesBackOnlyWhatTheTableHeldSlow) {
  SeededSweep(2, 6);
}

TEST_P(RecoverDamagedBlock, OneDamagedRecordBlockGivesBackOnlyRecordsTheTableHeldAndTheLinesAddUp) { Sweep(false); }

TEST_P(RecoverDamagedBlock, EachDamagedRecordBlockGivesBackOnlyRecordsTheTableHeldAndTheLinesAddUpSlow) {
  Sweep(true);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecoverDamagedBlock, testing::Range(0, 8));

// One 512-byte sector of the header (block 0) or of the dictionary (block 1) zeroed or random,
// every record block intact, the run given a layout donor (a table of the same kind with other
// records): every record of the table comes back under the name, byte for byte with its memo, and
// none fails; where the donor was needed, the damaged file is kept as the backup byte for byte. Tables of three kinds: the log
// table, all numbers and Booleans, every type on the variable record engine.
class RecoverDamagedHeader : public RecoverRun, public testing::WithParamInterface<int> {
 protected:
  void Sweep(bool aEverySector);
};

void RecoverDamagedHeader::Sweep(bool aEverySector) {
  struct TKind {
    const char* Name;
    std::vector<std::string> Make;
  };
  const TKind kinds[] = {{"log", {"make-log", "--memo-every", "3"}},
                         {"numbers", {"make-mix", "--mix", "numbers"}},
                         {"every type, variable", {"make-mix", "--mix", "every", "--variable"}}};
  const TKind& kind = kinds[GetParam()];
  SCOPED_TRACE(kind.Name);
  const uint32_t records = 300;
  const fs::path original = Dir / "original" / "BuildLog.dvl7";
  const fs::path donor = Dir / "donor" / "Donor.dvl7";
  fs::create_directories(Dir / "original");
  fs::create_directories(Dir / "donor");
  for (const auto& [path, seed, count] : {std::tuple{original, "3", records}, std::tuple{donor, "11", 70u}}) {
    std::vector<std::string> make{kind.Make.front(), path.string()};
    make.insert(make.end(), kind.Make.begin() + 1, kind.Make.end());
    make.insert(make.end(), {"--records", std::to_string(count), "--seed", seed});
    ZfTable(make, Dir);
  }
  std::multiset<std::string> before;
  for (const TSweptRecord& r : SweptRecords(Dir / "original", u"BuildLog"))
    before.insert(std::to_string(r.ID) + ":" + r.Values);
  ASSERT_EQ(before.size(), records);
  const uint64_t blockBytes = uint64_t(4096) << uint8_t(ReadTextFile(original).at(16));  // the header's size code
  struct TCase {
    uint32_t Block, Sector;
    bool Random;
  };
  std::vector<TCase> cases;
  for (uint32_t block : {0u, 1u})
    for (uint32_t sector = 0; sector < blockBytes / 512; ++sector)
      for (bool random : {false, true})
        if (aEverySector || (block == 0 && sector == 0 && random) || (block == 1 && sector == 2 && !random))
          cases.push_back({block, sector, random});
  int usedDonor = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.Block) + ", sector " + std::to_string(c.Sector) +
                 (c.Random ? ", random" : ", zeroed"));
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    fs::copy_file(original, Table());
    {
      std::fstream f(Table(), std::ios::in | std::ios::out | std::ios::binary);
      std::vector<char> sector(512, 0);
      std::mt19937 random(c.Block * 64 + c.Sector);
      if (c.Random) std::generate(sector.begin(), sector.end(), [&] { return char(random()); });
      f.seekp(std::streamoff(c.Block * blockBytes + c.Sector * 512));
      f.write(sector.data(), 512);
      ASSERT_TRUE(f.good());
    }
    const std::string damaged = ReadTextFile(Table());
    TChild run(Exe, {"--headless", "--layout", donor.string(), Table().string()}, Dir);
    ASSERT_EQ(WaitFor(run), 0) << run.StdOut() << run.StdErr();
    const bool byDonor = run.StdOut().find("its records are read with the layout of " + donor.string()) != std::string::npos;
    usedDonor += byDonor;
    EXPECT_NE(run.StdOut().find(" " + std::to_string(records) + " have been recovered and 0 have failed."),
              std::string::npos)
        << run.StdOut();
    std::multiset<std::string> after;
    for (const TSweptRecord& r : SweptRecords(Dir / "tables", u"BuildLog"))
      after.insert(std::to_string(r.ID) + ":" + r.Values);
    EXPECT_TRUE(after == before) << after.size() << " records under the name";
    int backups = 0;
    for (const std::string& t : Tables(Dir / "tables"))
      if (IsStamped(t, "BuildLog_Backup_")) {
        ++backups;
        // Read through the donor, the file is moved as it is (the engine's own open and rename,
        // where the table opens without one, rewrite words of its header).
        if (byDonor) {
          EXPECT_TRUE(ReadTextFile(Dir / "tables" / (t + ".dvl7")) == damaged) << "the backup is the damaged file";
        }
      }
    EXPECT_EQ(backups, 1);
  }
  // The header's first sector and the dictionary's are needed to read the table at all.
  EXPECT_GE(usedDonor, 2);
  RecordProperty("DonorRuns", usedDonor);
}

TEST_P(RecoverDamagedHeader, ASectorOfTheHeaderOrDictionaryDamagedGivesBackEveryRecordWithALayoutDonor) {
  Sweep(false);
}

TEST_P(RecoverDamagedHeader, EachSectorOfTheHeaderOrDictionaryDamagedGivesBackEveryRecordWithALayoutDonorSlow) {
  Sweep(true);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecoverDamagedHeader, testing::Range(0, 3));

// The header's first sector zeroed: without a donor the run says the header/dictionary is damaged
// and how to name a donor; a donor of other fields (the numbers table for the log table, and the
// other way round), one that is no table and a missing one are refused, each with its text. Every
// refusal reads no record: exit 1, the file as it was and no other table in the folder.
TEST_F(RecoverRun, ADamagedHeaderWithoutADonorOrWithADonorOfAnotherKindIsRefusedPlainly) {
  fs::create_directories(Dir / "original");
  fs::create_directories(Dir / "donor");
  ZfTable({"make-log", (Dir / "original" / "BuildLog.dvl7").string(), "--records", "200"}, Dir);
  ZfTable({"make-mix", (Dir / "original" / "Numbers.dvl7").string(), "--mix", "numbers", "--records", "200"}, Dir);
  ZfTable({"make-log", (Dir / "donor" / "Log.dvl7").string(), "--records", "20", "--seed", "5"}, Dir);
  ZfTable({"make-mix", (Dir / "donor" / "Numbers.dvl7").string(), "--mix", "numbers", "--records", "20"}, Dir);
  std::ofstream(Dir / "donor" / "Text.dvl7") << std::string(8192, 'x');
  const std::string damagedText = "ERROR The table's header/dictionary is damaged; no record was read.";
  struct TCase {
    const char* Table;
    const char* Donor;  // nullptr: none
    const char* Says;
  };
  const TCase cases[] = {
      {"BuildLog", nullptr, "name that table with --layout FILE.dvl7."},
      {"BuildLog", "Numbers", "is no table of the same kind as"},
      {"Numbers", "Log", "is no table of the same kind as"},
      {"BuildLog", "Text", "can not be used: it is no table file"},
      {"BuildLog", "Missing", "can not be used: it can not be read"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Table) + " with " + (c.Donor ? c.Donor : "no donor"));
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    const fs::path table = Dir / "tables" / (std::string(c.Table) + ".dvl7");
    fs::copy_file(Dir / "original" / (std::string(c.Table) + ".dvl7"), table);
    {
      std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
      f.write(std::string(512, '\0').data(), 512);
    }
    const std::string damaged = ReadTextFile(table);
    std::vector<std::string> args{"--headless"};
    if (c.Donor) args.insert(args.end(), {"--layout", (Dir / "donor" / (std::string(c.Donor) + ".dvl7")).string()});
    args.push_back(table.string());
    TChild run(Exe, args, Dir);
    EXPECT_EQ(WaitFor(run), 1) << run.StdOut();
    EXPECT_NE(run.StdOut().find(damagedText), std::string::npos) << run.StdOut();
    EXPECT_NE(run.StdOut().find(c.Says), std::string::npos) << run.StdOut();
    EXPECT_TRUE(ReadTextFile(table) == damaged);
    EXPECT_EQ(Tables(Dir / "tables"), std::set<std::string>{c.Table});
  }
}

}  // namespace
}  // namespace zf::test
