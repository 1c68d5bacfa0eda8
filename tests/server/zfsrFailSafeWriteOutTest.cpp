// The write-out of a fail-safe commit: what it syncs, and what its table files say when they are
// taken away from their folder's journal. A real process commits (killed at a write call where a
// test says so); fresh processes open the folder as it was left, and the table files alone in a
// folder of their own (copied without the journal): each reads as before or after the commit, or is
// refused with the text that says the journal of its folder is missing; never read mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

const TLayout kStatic{"static record engine, one file", false, false, false};
const TLayout kVariableFilesApart{"variable record engine, indexes and BLOBs in files of their own", true, true,
                                  false};
const TLayout kStaticEnciphered{"static record engine, enciphered", false, false, true};

// A commit of many blocks: every third record renamed and 30 new records with BLOBs behind them.
uint32_t ChangeMany(TzfServerDatabase& aDb) {
  return InOneCommit(aDb, u"T", true, [](TzfAbstractCursor& aCursor) {
    const uint32_t r = ChangeEveryThirdRecord(aCursor, 1);
    return r != 0 ? r : InsertSampleRecords(aCursor, 1001, 1030);
  });
}

// A commit of one record: its Name changed (its block, the index nodes over it, block 0).
uint32_t ChangeOne(TzfServerDatabase& aDb) {
  return InOneCommit(aDb, u"T", true, [](TzfAbstractCursor& aCursor) { return RenameRecord(aCursor, 17, u"one changed"); });
}

// What a process finds in T: "refused <code> <message>" when the open or a walk (storage order,
// then every index) fails, else the whole table (TableSnapshot).
std::string Found(TChildEngine& aEngine) {
  TzfServerDatabase& db = *aEngine.Db;
  TzfAbstractCursor* c = nullptr;
  uint32_t r = db.CursorOpen(c, u"T", u"", omReadOnly, smShared, 5000, false);
  if (r != 0) return "refused " + std::to_string(r) + " " + MessageOf(r);
  uint8_t* rec = c->RecordBufferAlloc();
  std::vector<UnicodeString> orders{UnicodeString()};
  if (TzfMainIndicesDescriptor* indices = c->acGetTableDescriptor()->tdIndicesDescriptor.get())
    for (int32_t i = 0; i < indices->IndexCount(); ++i) orders.push_back(indices->IndexDescriptor[size_t(i)]->idName);
  std::string failure;
  for (const UnicodeString& order : orders) {
    r = c->SwitchToIndex(order, -1, false);
    if (r == 0) r = c->SetToBegin();
    while (r == 0) r = c->RecordGetNext(zfltNoLock, rec);
    if (r != zfErrEOF) {
      failure = "refused " + std::to_string(r) + " " + MessageOf(r);
      break;
    }
  }
  c->RecordBufferFree(rec);
  c->Free();
  return failure.empty() ? TableSnapshot(db, u"T") : failure;
}

std::string FoundIn(const fs::path& aDir) {
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aDir);
    return Found(engine);
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  return run.Output;
}

// Copies T's files of aFrom (no journal, nothing else) into the empty folder aTo.
void CopyTableFiles(const fs::path& aFrom, const fs::path& aTo) {
  fs::remove_all(aTo);
  fs::create_directories(aTo);
  for (const auto& e : fs::directory_iterator(aFrom))
    if (e.path().stem() == "T") fs::copy_file(e.path(), aTo / e.path().filename());
}

class FailSafeWriteOut : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }

  // Builds T in the pristine folder and takes it as before; runs the commit untouched on a copy,
  // recording its file calls, and takes T as after. TableFrom..TableTo: the write calls to T's files
  // between the journal's sync with its folder and the first sync of a table file.
  void Prepare(const TLayout& aLayout, const std::function<uint32_t(TzfServerDatabase&)>& aCommit) {
    Commit = aCommit;
    fs::remove_all(Pristine.Path);
    fs::create_directories(Pristine.Path);
    const TChildRun built = RunInChild([&] {
      TChildEngine engine(Pristine.Path);
      auto dict = LayoutDictionary(aLayout);
      EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 60, false, dict.get()), 0u);
      return std::string();
    });
    ASSERT_TRUE(built.Succeeded()) << built.Describe();
    Before = FoundIn(Pristine.Path);
    ASSERT_EQ(Before.rfind("refused", 0), std::string::npos) << Before;
    Copy();
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      TFileFaults faults;
      TFileFaults::Record(true);
      const uint32_t code = Commit(*engine.Db);
      TFileFaults::Record(false);
      std::ostringstream out;
      out << code << " " << TFileFaults::Writes() << "\n";
      for (const TFileEvent& e : TFileFaults::Recorded())
        out << e.Kind << " " << e.WritesBefore << " " << fs::path(e.Path).filename().string() << "\n";
      return out.str();
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    std::istringstream in(run.Output);
    uint32_t code = 1;
    in >> code >> Writes;
    ASSERT_EQ(code, 0u);
    Events.clear();
    for (std::string kind, name; in >> kind;) {
      int64_t before = 0;
      in >> before >> name;
      Events.push_back({kind[0], before, name});
    }
    After = FoundIn(Work.Path);
    ASSERT_NE(After, Before);
    ASSERT_EQ(After.rfind("refused", 0), std::string::npos) << After;
    bool journalled = false;
    for (const TEvent& e : Events) {
      const bool table = fs::path(e.Name).stem() == "T";
      if (e.Kind == 's' && e.Name == Work.Path.filename().string()) continue;
      if (e.Kind == 's' && fs::path(e.Name).extension() == ".z$2") journalled = true;
      if (journalled && table && e.Kind == 'w' && TableFrom == 0) TableFrom = e.WritesBefore + 1;
      if (table && e.Kind == 's') {
        TableTo = e.WritesBefore;
        break;
      }
    }
    ASSERT_GT(TableFrom, 0) << "no table write after the journal";
    ASSERT_GE(TableTo, TableFrom);
  }

  // Kills the commit's process just before its aCall-th write call.
  void KillAt(int64_t aCall) {
    Copy();
    const TChildRun run = RunKilledAtWrite(Work.Path, aCall, [&](TChildEngine& aEngine) { Commit(*aEngine.Db); });
    EXPECT_TRUE(run.Killed()) << run.Describe();
  }

  // "before", "after", "journal missing" (the refusal of a fail-safe commit's file without its
  // journal, naming the remedy), or what else was found.
  std::string Judge(const std::string& aFound) const {
    if (aFound == Before) return "before";
    if (aFound == After) return "after";
    if (aFound.rfind("refused 8962 ", 0) == 0 && aFound.find("the journal of its folder") != std::string::npos &&
        aFound.find(".z$2") != std::string::npos && aFound.find("Recover the table") != std::string::npos)
      return "journal missing";
    return "neither before nor after nor refused: " + aFound.substr(0, 400) + "\n against after:\n" +
           SnapshotDifference(After, aFound);
  }

  // Killed at each of aCalls: the folder with its journal reads as before or after; T's files taken
  // alone read as before or after, or are refused for the missing journal. Answers how many were.
  int KillAndTakeAlone(const std::vector<int64_t>& aCalls) {
    int refused = 0;
    for (const int64_t call : aCalls) {
      SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(Writes) + " (table writes " +
                   std::to_string(TableFrom) + ".." + std::to_string(TableTo) + ")");
      KillAt(call);
      CopyTableFiles(Work.Path, Alone.Path);
      const std::string alone = Judge(FoundIn(Alone.Path));
      EXPECT_TRUE(alone == "before" || alone == "after" || alone == "journal missing") << alone;
      if (alone == "journal missing") ++refused;
      // Beside their journal (the remedy the refusal names) the same files are put right.
      const std::string whole = Judge(FoundIn(Work.Path));
      EXPECT_TRUE(whole == "before" || whole == "after") << whole;
    }
    return refused;
  }

  // T of a copy of the pristine folder after aWork (in a fresh process), as Found renders it.
  std::string FoundAfter(const std::function<uint32_t(TzfServerDatabase&)>& aWork) {
    Copy();
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      const uint32_t code = aWork(*engine.Db);
      return code == 0 ? std::string() : "code " + std::to_string(code);
    });
    EXPECT_TRUE(run.Succeeded() && run.Output.empty()) << run.Describe() << " " << run.Output;
    return FoundIn(Work.Path);
  }

  // The commit's process is killed before its aCall-th write call while a second process holds the
  // folder, opened after it (so for reading, its journals checked then): the second one then reads T, inserts
  // record 5000 and reads T again. Answers the second's reads and its insert's code, then T in a
  // fresh process.
  struct TBeside {
    std::string First, Second, Fresh;
    uint32_t Insert = 0;
  };
  TBeside KillBesideAnother(int64_t aCall) {
    Copy();
    TLiveChild writer([&](TLiveChild& aParent) {
      TChildEngine engine(Work.Path);
      aParent.Say("open");
      aParent.Hear();
      TFileFaults faults;
      TFileFaults::KillAtWrite(aCall);
      const uint32_t code = Commit(*engine.Db);
      TFileFaults::KillAtWrite(0);
      return "the commit answered " + std::to_string(code) + " " + MessageOf(code) + " after " +
             std::to_string(TFileFaults::Writes()) + " write calls";
    });
    EXPECT_EQ(writer.Hear(), "open");
    TLiveChild other([&](TLiveChild& aParent) {
      TChildEngine engine(Work.Path);
      // T is not opened here before the commit: a table open in another process refuses a writer.
      aParent.Say("open");
      aParent.Hear();
      std::ostringstream out;
      const std::string first = Found(engine);
      const uint32_t insert = InsertSampleRecord(*engine.Db, u"T", 5000);
      const std::string second = Found(engine);
      out << insert << "\n" << first.size() << "\n" << first << second;
      return out.str();
    });
    EXPECT_EQ(other.Hear(), "open");
    writer.Say("commit");
    const TChildRun killed = writer.Wait();
    EXPECT_TRUE(killed.Killed()) << killed.Describe() << ": " << killed.Output;
    TFileFaults::KillAtWrite(0);
    other.Say("go");
    const TChildRun run = other.Wait();
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    TBeside b;
    std::istringstream in(run.Output);
    size_t firstSize = 0;
    in >> b.Insert >> firstSize;
    in.get();
    const std::string rest = run.Output.substr(size_t(in.tellg()) < run.Output.size() ? size_t(in.tellg()) : 0);
    b.First = rest.substr(0, firstSize);
    b.Second = rest.substr(std::min(firstSize, rest.size()));
    b.Fresh = FoundIn(Work.Path);
    return b;
  }

  // Kills at each of aCalls with a process beside (KillBesideAnother): that one reads T as before
  // or after, or is refused; once its insert of a record returned, it and a fresh process read T as
  // before or after with that record; never a mix of the two. Answers how many inserts returned.
  int BesideSweep(const std::vector<int64_t>& aCalls) {
    const auto insert = [](TzfServerDatabase& aDb) { return InsertSampleRecord(aDb, u"T", 5000); };
    const std::string beforeInsert = FoundAfter(insert);
    const std::string afterInsert = FoundAfter([&](TzfServerDatabase& aDb) {
      const uint32_t r = Commit(aDb);
      return r != 0 ? r : insert(aDb);
    });
    auto wholeOrRefused = [&](const std::string& aRead) {
      return aRead == Before || aRead == After || aRead.rfind("refused", 0) == 0;
    };
    int inserted = 0;
    std::map<std::string, int> tally;
    for (const int64_t call : aCalls) {
      SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(Writes) + " (table writes " +
                   std::to_string(TableFrom) + ".." + std::to_string(TableTo) + ")");
      const TBeside b = KillBesideAnother(call);
      ++tally[b.First == Before ? "before" : b.First == After ? "after" : "refused"];
      EXPECT_TRUE(wholeOrRefused(b.First)) << b.First.substr(0, 600) << "\n against after:\n"
                                           << SnapshotDifference(After, b.First);
      if (b.Insert == 0) {
        ++inserted;
        EXPECT_TRUE(b.Second == beforeInsert || b.Second == afterInsert)
            << "read beside once its insert returned, against after:\n"
            << SnapshotDifference(afterInsert, b.Second) << " against before:\n"
            << SnapshotDifference(beforeInsert, b.Second);
        EXPECT_EQ(b.Fresh, b.Second);
      } else {
        EXPECT_TRUE(wholeOrRefused(b.Fresh)) << b.Fresh.substr(0, 600);
      }
    }
    std::printf("%zu kills: read beside as before %d, after %d, refused %d; %d inserts beside returned\n",
                aCalls.size(), tally["before"], tally["after"], tally["refused"], inserted);
    return inserted;
  }

  // Runs aSweep once Prepare made each commit (of one record, of many blocks) on each layout.
  void ForEveryLayoutAndCommit(const std::function<void()>& aSweep) {
    for (const TLayout& layout : {kStatic, kVariableFilesApart, kStaticEnciphered})
      for (const auto& commit : {std::function<uint32_t(TzfServerDatabase&)>(ChangeOne),
                                 std::function<uint32_t(TzfServerDatabase&)>(ChangeMany)}) {
        SCOPED_TRACE(layout.Name);
        TableFrom = TableTo = 0;
        ASSERT_NO_FATAL_FAILURE(Prepare(layout, commit));
        aSweep();
      }
  }

  // The write calls a sweep kills at: aEvery-th of the table writes, and the first and last of them.
  std::vector<int64_t> TableCalls(int64_t aEvery) const {
    std::vector<int64_t> calls;
    for (int64_t c = TableFrom; c <= TableTo; c += aEvery) calls.push_back(c);
    calls.push_back(TableTo);
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    return calls;
  }

  void Copy() {
    fs::remove_all(Work.Path);
    fs::copy(Pristine.Path, Work.Path, fs::copy_options::recursive);
  }

  struct TEvent {
    char Kind;
    int64_t WritesBefore;
    std::string Name;
  };
  TempDir Pristine, Work, Alone;
  std::string Before, After;
  int64_t Writes = 0, TableFrom = 0, TableTo = 0;
  std::vector<TEvent> Events;
  std::function<uint32_t(TzfServerDatabase&)> Commit;
};

// Killed inside its table writes (a commit of one record, static and enciphered tables): the files
// taken without their journal are refused, naming the missing journal and the recover, or read as
// before or after; beside the journal they read as before or after.
TEST_F(FailSafeWriteOut, TableFilesTakenWithoutTheirJournalAreRefused) {
  for (const TLayout& layout : {kStatic, kStaticEnciphered}) {
    SCOPED_TRACE(layout.Name);
    TableFrom = TableTo = 0;
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, ChangeOne));
    EXPECT_GT(KillAndTakeAlone(TableCalls(std::max<int64_t>(1, (TableTo - TableFrom + 1) / 2))), 0);
  }
}

// Every table write of commits of one record and of many blocks, on every layout.
TEST_F(FailSafeWriteOut, SlowEveryTableWriteOfAllLayouts) {
  ForEveryLayoutAndCommit([&] { EXPECT_GT(KillAndTakeAlone(TableCalls(1)), 0); });
}

// A process holding the folder beside a commit killed inside its table writes: it reads and writes
// T whole or is refused.
TEST_F(FailSafeWriteOut, AProcessBesideAKilledCommitReadsAndWritesTheTableWhole) {
  ASSERT_NO_FATAL_FAILURE(Prepare(kStatic, ChangeOne));
  // A table write in the middle (each kill takes seconds: the slow form kills at every call).
  BesideSweep({(TableFrom + TableTo) / 2 + 1});
}

TEST_F(FailSafeWriteOut, SlowAProcessBesideEveryWriteOfAKilledCommit) {
  ForEveryLayoutAndCommit([&] {
    std::vector<int64_t> calls;
    for (int64_t c = 1; c <= Writes; ++c) calls.push_back(c);
    BesideSweep(calls);
  });
}

// A fail-safe commit syncs its journal twice (its records with the header that counts them, written
// in one call, then the commit point), the folder once (the journal's name) and each table file it
// writes once: 4 syncs for a table in one file. Counted at the engine's file calls (the crash-state
// tests count them as the system was asked for them).
TEST_F(FailSafeWriteOut, SyncsTheJournalTwiceTheFolderOnceAndEachTableFileOnce) {
  for (const TLayout& layout : {kStatic, kVariableFilesApart}) {
    SCOPED_TRACE(layout.Name);
    TableFrom = TableTo = 0;
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, ChangeOne));
    std::map<std::string, int> syncs, written;
    const std::string folder = Work.Path.filename().string();
    for (const TEvent& e : Events) {
      const std::string kind = e.Name == folder                                   ? std::string("folder")
                               : fs::path(e.Name).extension() == ".z$2"           ? std::string("journal")
                                                                                   : e.Name;
      if (e.Kind == 's') ++syncs[kind];
      if (e.Kind == 'w' && fs::path(e.Name).stem() == "T") written[e.Name] = 1;
    }
    std::map<std::string, int> expected{{"journal", 2}, {"folder", 1}};
    for (const auto& [name, one] : written) expected[name] = one;
    EXPECT_EQ(syncs, expected);
    int total = 0;
    for (const auto& [name, n] : syncs) total += n;
    if (!layout.FilesApart) {
      EXPECT_EQ(total, 4);
    }
  }
}

// The fail-safe commits after a process's first one write their journals into the file the first
// one made, kept open between them with no count on the device: no journal is made or removed, the
// folder is not synced (its name is there already), so 3 syncs for a table in one file. A kept
// journal moved away by hand serves no commit again: the next one makes its own and syncs the
// folder. Every commit is there for a fresh process, and the journal goes with the process.
TEST_F(FailSafeWriteOut, LaterCommitsKeepTheirJournalFileAndSyncNoFolder) {
  fs::remove_all(Work.Path);
  fs::create_directories(Work.Path);
  const TChildRun built = RunInChild([&] {
    TChildEngine engine(Work.Path);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 60, false, LayoutDictionary(kStatic).get()), 0u);
    return std::string();
  });
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  const fs::path moved = Work.Path.parent_path() / (Work.Path.filename().string() + "-moved.z$2");
  fs::remove(moved);
  // Per commit: "<code> journal <syncs> folder <syncs> T <syncs> made <n> removed <n>", then each
  // journal in the folder with the count its header holds.
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(Work.Path);
    std::ostringstream out;
    for (int commit = 0; commit < 4; ++commit) {
      if (commit == 3)
        for (const auto& e : fs::directory_iterator(Work.Path))
          if (e.path().extension() == ".z$2") fs::rename(e.path(), moved);
      TFileFaults faults;
      TFileFaults::Record(true);
      const uint32_t code = InOneCommit(*engine.Db, u"T", true, [&](TzfAbstractCursor& aCursor) {
        return RenameRecord(aCursor, 17, u"commit " + rtl::IntToStr(commit));
      });
      TFileFaults::Record(false);
      std::map<char, int> journal;
      int folderSyncs = 0, tableSyncs = 0;
      for (const TFileEvent& e : TFileFaults::Recorded()) {
        const fs::path path(e.Path);
        if (path.extension() == ".z$2") ++journal[e.Kind];
        if (e.Kind == 's' && path.filename() == Work.Path.filename()) ++folderSyncs;
        if (e.Kind == 's' && path.stem() == "T") ++tableSyncs;
      }
      out << code << " journal " << journal['s'] << " folder " << folderSyncs << " T " << tableSyncs << " made "
          << journal['c'] << " removed " << journal['u'] << "\n";
      for (const auto& e : fs::directory_iterator(Work.Path))
        if (e.path().extension() == ".z$2") {
          std::ifstream in(e.path(), std::ios::binary);
          uint8_t header[8] = {};
          in.read(reinterpret_cast<char*>(header), sizeof header);
          out << "  " << e.path().filename().string() << " count " << zfGetLE32(header + 4) << "\n";
        }
    }
    return out.str();
  });
  ASSERT_TRUE(run.Succeeded()) << run.Describe();
  std::istringstream lines(run.Output);
  std::vector<std::string> commits, journals;
  for (std::string line; std::getline(lines, line);) (line.rfind("  ", 0) == 0 ? journals : commits).push_back(line);
  const std::vector<std::string> expected{"0 journal 2 folder 1 T 1 made 1 removed 0",
                                          "0 journal 2 folder 0 T 1 made 0 removed 0",
                                          "0 journal 2 folder 0 T 1 made 0 removed 0",
                                          "0 journal 2 folder 1 T 1 made 1 removed 0"};
  EXPECT_EQ(commits, expected) << run.Output;
  // One journal in the folder after each commit, the same for the first three, never counting.
  ASSERT_EQ(journals.size(), 4u) << run.Output;
  EXPECT_EQ(journals[0], journals[1]);
  EXPECT_EQ(journals[0], journals[2]);
  EXPECT_NE(journals[2], journals[3]);
  for (const std::string& j : journals) EXPECT_NE(j.find(" count 0"), std::string::npos) << j;
  for (const auto& e : fs::directory_iterator(Work.Path)) EXPECT_NE(e.path().extension(), ".z$2") << e.path();
  EXPECT_NE(FoundIn(Work.Path).find("commit 3"), std::string::npos);
  fs::remove(moved);
}

}  // namespace
}  // namespace zf::test
