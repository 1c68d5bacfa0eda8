// A commit without a fail-safe journal whose write-out stops part-way (the process killed at a write
// call, or the disk full from one on) is put back: its folder's rollback journal holds what the
// files held of every block it overwrites and their lengths, so the next process that opens the
// folder, and the same process once the disk takes writes again, reads the table exactly as before
// the commit (records, memos, BLOBs, indexes and the files' lengths). Where the before-images
// themselves cannot be written, the write-out goes on under the half-written mark: cut short then,
// the table is refused by every process with the text that says to recover it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "storage/zfseJournalEngine.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// Where the header of every table file keeps the half-written mark.
constexpr size_t kMarkOffset = 19;

// One commit without a journal: a new name for every third record and 30 new records with BLOBs
// behind the others.
uint32_t ChangeInOnePlainCommit(TChildEngine& aEngine) {
  return InOnePlainCommit(*aEngine.Db, u"T", [](TzfAbstractCursor& aCursor) {
    const uint32_t r = ChangeEveryThirdRecord(aCursor, 1);
    return r != 0 ? r : InsertSampleRecords(aCursor, 1001, 1030);
  });
}

// One record's Name changed in a plain commit of its own: a commit of a few blocks that lie apart in
// each file (block 0, the record's block, the index nodes over it).
uint32_t ChangeOneInOnePlainCommit(TChildEngine& aEngine) {
  return InOnePlainCommit(*aEngine.Db, u"T",
                          [](TzfAbstractCursor& aCursor) { return RenameRecord(aCursor, 57, u"changed alone"); });
}

// What a process finds in table "T": "refused <code> <message>" when the open or the walk in storage
// order fails, else the whole table as TableSnapshot renders it.
std::string Probe(TChildEngine& aEngine) {
  TzfServerDatabase& db = *aEngine.Db;
  TzfAbstractCursor* c = nullptr;
  uint32_t r = db.CursorOpen(c, u"T", u"", omReadOnly, smShared, 5000, false);
  if (r != 0) return "refused " + std::to_string(r) + " " + MessageOf(r);
  uint8_t* rec = c->RecordBufferAlloc();
  r = c->SetToBegin();
  while (r == 0) r = c->RecordGetNext(zfltNoLock, rec);
  const std::string message = MessageOf(r);  // before the cursor goes, which sets the thread's text
  c->RecordBufferFree(rec);
  c->Free();
  if (r == zfErrEOF) return TableSnapshot(db, u"T");
  return "refused " + std::to_string(r) + " " + message;
}

// The half-written marks of T's files, "name=byte" each.
std::string Marks(const fs::path& aDir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(aDir)) {
    if (e.path().stem() != "T") continue;
    std::ifstream f(e.path(), std::ios::binary);
    char header[32] = {};
    f.read(header, sizeof header);
    out += (out.empty() ? "" : " ") + e.path().filename().string() + "=" + std::to_string(int(header[kMarkOffset]));
  }
  return out;
}

class HalfWrittenCommit : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }

  // Builds the pristine table and takes it as before; runs the commit untouched on a copy, counting
  // its write calls, and takes the table as after. Each is taken in the process that made it: the
  // tests compare it with what fresh processes find.
  void Prepare(const TLayout& aLayout, int32_t aRecords) {
    fs::remove_all(Pristine.Path);
    fs::create_directories(Pristine.Path);
    const TChildRun built = RunInChild([&] {
      TChildEngine engine(Pristine.Path);
      auto dict = LayoutDictionary(aLayout);
      EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", aRecords, false, dict.get()), 0u);
      return Probe(engine);
    });
    ASSERT_TRUE(built.Succeeded()) << built.Describe();
    Before = built.Output;
    ASSERT_EQ(Before.rfind("refused", 0), std::string::npos) << Before;
    Copy();
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      TFileFaults faults;
      const uint32_t code = Commit(engine);
      return std::to_string(code) + " " + std::to_string(TFileFaults::Writes()) + "\n" + Probe(engine);
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    uint32_t code = 1;
    std::istringstream(run.Output) >> code >> Writes;
    ASSERT_EQ(code, 0u);
    After = run.Output.substr(run.Output.find('\n') + 1);
    ASSERT_NE(After, Before);
    ASSERT_EQ(After.rfind("refused", 0), std::string::npos) << After;
  }

  // Kills the commit's process just before its aCall-th write call.
  void KillAt(int64_t aCall) {
    Copy();
    const TChildRun run = RunKilledAtWrite(Work.Path, aCall, [&](TChildEngine& aEngine) { Commit(aEngine); });
    EXPECT_TRUE(run.Killed()) << run.Describe();
  }

  // Fails every write call of the commit from its aCall-th on; answers the commit's code and what
  // the same process then finds in the table, once the disk takes writes again.
  std::pair<uint32_t, std::string> FullFrom(int64_t aCall) {
    Copy();
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      TFileFaults faults;
      TFileFaults::FailWritesFrom(aCall);
      const uint32_t code = Commit(engine);
      TFileFaults::FailWritesFrom(0);
      return std::to_string(code) + "\n" + Probe(engine);
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    const size_t eol = run.Output.find('\n');
    if (eol == std::string::npos) return {0, run.Output};
    return {uint32_t(std::stoul(run.Output.substr(0, eol))), run.Output.substr(eol + 1)};
  }

  // What a fresh process finds in the copy's table.
  std::string Find() {
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      return Probe(engine);
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    return run.Output;
  }

  // "before", "after", "refused" (the half-written table's refusal), or what else was found.
  std::string Judge(const std::string& aFound) const {
    if (aFound == Before) return "before";
    if (aFound == After) return "after";
    if (aFound.rfind("refused 8962 ", 0) == 0 && aFound.find("recovery tool") != std::string::npos) return "refused";
    return "neither before nor after nor refused: " + aFound.substr(0, 300) + "\n against after:\n" +
           SnapshotDifference(After, aFound);
  }

  void Copy() {
    fs::remove_all(Work.Path);
    fs::copy(Pristine.Path, Work.Path, fs::copy_options::recursive);
  }

  // Before-images that cannot be written (every write to a journal fails): the commit goes on
  // under the half-written mark and succeeds; cut short where it overwrites, it leaves the table
  // refused by every process with the text that names the remedy, and the files carry the mark.
  void ExpectMarkWithoutJournal(const TLayout& aLayout, bool aEveryCall) {
    {
      SCOPED_TRACE(aLayout.Name);
      ASSERT_NO_FATAL_FAILURE(Prepare(aLayout, 60));
      Copy();
      const TChildRun run = RunInChild([&] {
        TChildEngine engine(Work.Path);
        TFileFaults faults;
        TFileFaults::FailWritesTo(".z$2");
        const uint32_t code = ChangeInOnePlainCommit(engine);
        const int64_t writes = TFileFaults::Writes();
        TFileFaults::FailWritesTo("");
        return std::to_string(code) + " " + std::to_string(writes) + "\n" + Probe(engine);
      });
      ASSERT_TRUE(run.Succeeded()) << run.Describe();
      uint32_t code = 1;
      int64_t writes = 0;
      std::istringstream(run.Output) >> code >> writes;
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(Judge(run.Output.substr(run.Output.find('\n') + 1)), "after");
      EXPECT_EQ(Judge(Find()), "after");
      EXPECT_EQ(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);

      // Killed at write calls (of its second half, inside what it overwrites, unless aEveryCall): the
      // table reads as before or after, or is refused with the mark on its files.
      int refused = 0;
      const int64_t first = aEveryCall ? 1 : (writes + 1) / 2, step = aEveryCall ? 1 : std::max<int64_t>(1, writes / 4);
      for (int64_t call = first; call < writes || (aEveryCall && call == writes); call += step) {
        SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(writes));
        Copy();
        const TChildRun killed = RunInChild([&] {
          TChildEngine engine(Work.Path);
          TFileFaults faults;
          TFileFaults::FailWritesTo(".z$2");
          TFileFaults::KillAtWrite(call);
          ChangeInOnePlainCommit(engine);
          TFileFaults::KillAtWrite(0);
          return std::string();
        });
        EXPECT_TRUE(killed.Killed()) << killed.Describe();
        const std::string found = Judge(Find());
        EXPECT_TRUE(found == "before" || found == "after" || found == "refused") << found;
        if (found == "refused") {
          ++refused;
          EXPECT_NE(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);
        }
      }
      EXPECT_GT(refused, 0);
    }
  }

  // T's files with their lengths, and the journals, of aDir: "name=bytes" each, in name order.
  static std::string Files(const fs::path& aDir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(aDir))
      if (e.path().stem() == "T" || e.path().extension() == ".z$2")
        names.push_back(e.path().filename().string() + "=" + std::to_string(fs::file_size(e.path())));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += n + " ";
    return out;
  }

  // Judges what a process finds after the commit was cut short at write call aCall (a kill, or the
  // disk full from there on): the table as before, with its files' old lengths and no journal
  // left; or, a full disk met only by the end of the write-out, the commit done and the table as
  // after.
  void ExpectPutBack(int64_t aCall) {
    SCOPED_TRACE("write call " + std::to_string(aCall) + " of " + std::to_string(Writes));
    KillAt(aCall);
    EXPECT_EQ(Judge(Find()), "before");
    EXPECT_EQ(Files(Work.Path), Files(Pristine.Path));
    EXPECT_EQ(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);

    const auto [code, here] = FullFrom(aCall);
    if (code == 0) {
      // Only clearing the journal met the full disk: the journal went another way.
      EXPECT_EQ(Judge(here), "after");
      EXPECT_EQ(Judge(Find()), "after");
    } else {
      EXPECT_EQ(code, zfErrWriteErr);
      EXPECT_EQ(Judge(here), "before");  // the same process, once the disk takes writes
      EXPECT_EQ(Judge(Find()), "before");
      EXPECT_EQ(Files(Work.Path), Files(Pristine.Path));
    }
    EXPECT_EQ(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);
  }

  TempDir Pristine, Work;
  std::string Before, After;
  int64_t Writes = 0;
  // The commit that Prepare, KillAt and FullFrom run.
  TFolderOperation Commit = ChangeInOnePlainCommit;
};

const TLayout kStatic{"static record engine", false, false, false};
const TLayout kStaticEnciphered{"static record engine, enciphered", false, false, true};
const TLayout kVariableFilesApart{"variable record engine, indexes and BLOBs in files of their own", true, true,
                                  false};
const TLayout kVariable{"variable record engine", true, false, false};

// Write calls of a write-out of aWrites calls, sampled: the first ones (the journal), the middle
// of the table files' writes and the last ones (block 0, then the journal's end).
std::vector<int64_t> SampledCalls(int64_t aWrites) {
  std::vector<int64_t> calls{1, 2, aWrites / 2, aWrites - 1, aWrites};
  calls.erase(std::remove_if(calls.begin(), calls.end(), [&](int64_t c) { return c < 1 || c > aWrites; }),
              calls.end());
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}

// Killed, or out of disk, at write calls across the write-out, on static, variable and enciphered
// tables: the next process, and the commit's own once the disk takes writes, read the table as it
// was before, with its files' old lengths and no journal or mark left behind.
TEST_F(HalfWrittenCommit, CutShortIsPutBackExactly) {
  for (const TLayout& layout : {kStatic, kVariableFilesApart, kStaticEnciphered}) {
    SCOPED_TRACE(layout.Name);
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, 60));
    EXPECT_EQ(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);
    for (const int64_t call : SampledCalls(Writes)) ExpectPutBack(call);
  }
}

// A commit of one record killed inside its table writes: its before-images, read from each file in
// one call across the blocks between them, put back exactly what the files held.
TEST_F(HalfWrittenCommit, OneRecordKilledIsPutBackExactly) {
  Commit = ChangeOneInOnePlainCommit;
  ASSERT_NO_FATAL_FAILURE(Prepare(kVariableFilesApart, 60));
  for (const int64_t call : {Writes / 2, Writes - 1}) {
    SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(Writes));
    KillAt(call);
    EXPECT_EQ(Judge(Find()), "before");
    EXPECT_EQ(Files(Work.Path), Files(Pristine.Path));
  }
}

TEST_F(HalfWrittenCommit, WithoutBeforeImagesTheMarkRefuses) {
  for (const TLayout& layout : {kStaticEnciphered, kVariableFilesApart}) ExpectMarkWithoutJournal(layout, false);
}

// Commits that follow each other reuse the folder's journal: a kill in the second is put back to
// the state after the first (no record of the first, larger write-out is replayed with it).
TEST_F(HalfWrittenCommit, ReusedJournalPutsBackOnlyItsLastCommit) {
  ASSERT_NO_FATAL_FAILURE(Prepare(kVariable, 60));
  Copy();
  const TChildRun first = RunInChild([&] {
    TChildEngine engine(Work.Path);
    TFileFaults faults;
    const uint32_t code = ChangeInOnePlainCommit(engine);  // the large commit
    const int64_t before = TFileFaults::Writes();
    const uint32_t second = InsertSampleRecord(*engine.Db, u"T", 5000);  // a small one
    return std::to_string(code) + " " + std::to_string(second) + " " + std::to_string(TFileFaults::Writes() - before);
  });
  ASSERT_TRUE(first.Succeeded()) << first.Describe();
  uint32_t code = 1, second = 1;
  int64_t secondWrites = 0;
  std::istringstream(first.Output) >> code >> second >> secondWrites;
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(second, 0u);
  ASSERT_GT(secondWrites, 1);
  for (const int64_t call : {int64_t(1), secondWrites / 2, secondWrites}) {
    SCOPED_TRACE("write call " + std::to_string(call) + " of the second commit's " + std::to_string(secondWrites));
    Copy();
    const TChildRun killed = RunInChild([&] {
      TChildEngine engine(Work.Path);
      TFileFaults faults;
      if (ChangeInOnePlainCommit(engine) != 0) return std::string("first commit failed");
      TFileFaults::KillAtWrite(TFileFaults::Writes() + call);
      InsertSampleRecord(*engine.Db, u"T", 5000);
      TFileFaults::KillAtWrite(0);
      return std::string("not killed");
    });
    EXPECT_TRUE(killed.Killed()) << killed.Describe();
    EXPECT_EQ(Judge(Find()), "after");
  }
}

// The journal of aDir whose header counts records (empty when none does).
fs::path CountingJournal(const fs::path& aDir) {
  for (const auto& e : fs::directory_iterator(aDir)) {
    if (e.path().extension() != ".z$2") continue;
    std::ifstream f(e.path(), std::ios::binary);
    uint8_t header[8] = {};
    if (f.read(reinterpret_cast<char*>(header), sizeof header) && zfGetLE32(header + 4) != 0) return e.path();
  }
  return {};
}

// The journal of marked files goes out in one call, its header first. A kill inside that call
// leaves a header whose records do not all check, before any table file was written: the journal
// is stale, removed, and the table reads as before. The same damage once the write-out marked the
// files still refuses the table.
TEST_F(HalfWrittenCommit, JournalTornInItsOneCallIsStaleOnceFilesAreMarkedDamaged) {
  ASSERT_NO_FATAL_FAILURE(Prepare(kVariableFilesApart, 60));
  // The first call after the journal's own: nothing of the table files is written yet.
  int64_t written = 0;
  for (int64_t call = 1; call <= Writes && written == 0; ++call) {
    KillAt(call);
    if (!CountingJournal(Work.Path).empty()) written = call;
  }
  ASSERT_GT(written, 0) << "no kill left a complete journal";
  ASSERT_EQ(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);
  const size_t firstRecordEnd = kzfJournalHeaderSize + kzfJournalRecordHeaderSize + kzfJournalFileFactsSize;
  const struct {
    const char* Name;
    int64_t KillAt;
    std::function<void(std::vector<char>&)> Tear;
    const char* Expected;
  } cases[] = {
      {"cut behind its first record", written, [&](std::vector<char>& j) { j.resize(firstRecordEnd + 100); },
       "before"},
      {"an image holding an earlier commit's bytes", written,
       [&](std::vector<char>& j) { std::fill(j.end() - 700, j.end() - 600, char(0x5A)); }, "before"},
      {"an image torn once the files are marked", Writes,
       [&](std::vector<char>& j) { std::fill(j.end() - 700, j.end() - 600, char(0x5A)); }, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    KillAt(c.KillAt);
    const fs::path journal = CountingJournal(Work.Path);
    ASSERT_FALSE(journal.empty());
    std::vector<char> bytes(fs::file_size(journal));
    ASSERT_GT(bytes.size(), firstRecordEnd + 1000);
    std::ifstream(journal, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
    c.Tear(bytes);
    std::ofstream(journal, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    // Killed inside the journal's call, the files have not grown yet either (the write-out grows
    // them after the journals are written).
    if (c.KillAt == written)
      for (const auto& e : fs::directory_iterator(Pristine.Path))
        if (e.path().stem() == "T") fs::resize_file(Work.Path / e.path().filename(), fs::file_size(e.path()));
    const std::string found = Find();
    if (std::string(c.Expected) == "before") {
      EXPECT_EQ(Judge(found), "before");
      EXPECT_EQ(Files(Work.Path), Files(Pristine.Path));
    } else {
      EXPECT_EQ(found.rfind("refused ", 0), 0u) << found.substr(0, 300);
      EXPECT_NE(found.find(journal.filename().string()), std::string::npos) << found.substr(0, 300);
      EXPECT_TRUE(fs::exists(journal));
    }
  }
}

// The journals of a folder stay in it while the process goes on: the tables a commit wrote may be
// deleted, emptied, recovered or replaced meanwhile. A process killed after that leaves the tables
// as it left them: none is refused for a journal, and no image goes onto a file it does not belong
// to (a table renamed onto the name was last written by the same commit as the one deleted).
TEST_F(HalfWrittenCommit, JournalsNeverTouchTablesChangedSince) {
  // One plain commit over both tables of the folder: both hold its LSN.
  auto both = [](TChildEngine& aEngine, int32_t aFirst) -> uint32_t {
    TzfServerDatabase& db = *aEngine.Db;
    if (const uint32_t r = db.TransactionStart(false, false)) return r;
    uint32_t r = 0;
    for (const char16_t* table : {u"T", u"U"}) {
      TzfAbstractCursor* c = nullptr;
      if (r == 0) r = db.CursorOpen(c, table, u"", omReadWrite, smShared, 5000, false);
      if (r == 0) {
        r = InsertSampleRecords(*c, aFirst, aFirst + 4);
        c->Free();
      }
    }
    if (r == 0) return db.TransactionCommit();
    db.TransactionRollback();
    return r;
  };
  const struct {
    const char* Name;
    std::function<uint32_t(TChildEngine&)> Since;
  } cases[] = {
      {"the other table of the commit deleted", [](TChildEngine& e) { return e.Db->TableDelete(u"U", u""); }},
      {"the other table deleted, then a fail-safe commit of the table",
       [](TChildEngine& e) {
         uint32_t r = e.Db->TableDelete(u"U", u"");
         if (r == 0) r = e.Db->TransactionStart(true, false);
         if (r == 0) r = InsertSampleRecord(*e.Db, u"T", 4001);
         if (r == 0) r = e.Db->TransactionCommit();
         return r;
       }},
      {"the other table emptied", [](TChildEngine& e) { return e.Db->TableEmpty(u"U", u""); }},
      {"the other table recovered", [](TChildEngine& e) { return RecoverTable(*e.Db, u"U"); }},
      {"an index of the other table dropped", [](TChildEngine& e) { return e.Db->TableDropIndex(u"U", u"", u"ByName", -1); }},
      {"the table deleted and the other renamed onto its name",
       [](TChildEngine& e) {
         // T alone, so that the journal found in T what U still holds.
         uint32_t r = InOnePlainCommit(*e.Db, u"T", [](TzfAbstractCursor& c) { return InsertSampleRecords(c, 3001, 3003); });
         if (r == 0) r = e.Db->TableDelete(u"T", u"");
         if (r == 0) r = e.Db->TableRename(u"U", u"T", u"");
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Work.Path);
    fs::create_directories(Work.Path);
    const fs::path expected = Work.Path.parent_path() / (Work.Path.filename().string() + ".expected");
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      auto dict = LayoutDictionary(kVariableFilesApart);
      for (const char16_t* table : {u"T", u"U"})
        if (const uint32_t r = BuildSampleTable(*engine.Db, table, 60, false, dict.get())) return "build " + std::to_string(r);
      if (const uint32_t r = both(engine, 2001)) return "commit " + std::to_string(r);
      if (const uint32_t r = c.Since(engine)) return "since " + std::to_string(r);
      std::ofstream(expected, std::ios::binary | std::ios::trunc) << Probe(engine);
      ::kill(::getpid(), SIGKILL);
      return std::string("not killed");
    });
    ASSERT_TRUE(run.Killed()) << run.Describe() << " " << run.Output;
    std::stringstream left;
    left << std::ifstream(expected, std::ios::binary).rdbuf();
    fs::remove(expected);
    ASSERT_EQ(left.str().rfind("refused", 0), std::string::npos) << left.str().substr(0, 300);
    const std::string found = Find();
    EXPECT_EQ(found, left.str()) << SnapshotDifference(left.str(), found);
  }
}

// A second process holds the folder beside the one that commits (it reads the table, read-only
// while the first holds the folder): between the two commits it finds the first one whole or the
// table in use, and leaves the committer's journal alone; once the
// second commit is killed part-way, it and a fresh process find the table as the first commit left
// it, with the files' lengths of then and no journal left behind.
TEST_F(HalfWrittenCommit, ProcessBesideReadsOnlyWholeCommits) {
  ASSERT_NO_FATAL_FAILURE(Prepare(kVariableFilesApart, 60));
  Copy();
  const TChildRun measured = RunInChild([&] {
    TChildEngine engine(Work.Path);
    TFileFaults faults;
    if (ChangeInOnePlainCommit(engine) != 0) return std::string("0");
    const int64_t before = TFileFaults::Writes();
    InsertSampleRecord(*engine.Db, u"T", 5000);
    return std::to_string(TFileFaults::Writes() - before);
  });
  ASSERT_TRUE(measured.Succeeded()) << measured.Describe();
  const int64_t secondWrites = std::stoll(measured.Output);
  ASSERT_GT(secondWrites, 2);
  // T's files and their lengths only.
  const auto tableFiles = [](const fs::path& aDir) {
    std::string all = Files(aDir), out;
    std::istringstream in(all);
    for (std::string item; in >> item;)
      if (item.find(".z$2") == std::string::npos) out += item + " ";
    return out;
  };
  for (const int64_t call : {int64_t(1), secondWrites / 2, secondWrites - 1}) {
    SCOPED_TRACE("write call " + std::to_string(call) + " of the second commit's " + std::to_string(secondWrites));
    Copy();
    TLiveChild committer([&](TLiveChild& aMe) {
      TChildEngine engine(Work.Path);
      TFileFaults faults;
      aMe.Say(std::to_string(ChangeInOnePlainCommit(engine)));
      if (aMe.Hear() != "go") return std::string("not told to go on");
      TFileFaults::KillAtWrite(TFileFaults::Writes() + call);
      InsertSampleRecord(*engine.Db, u"T", 5000);
      TFileFaults::KillAtWrite(0);
      return std::string("not killed");
    });
    ASSERT_EQ(committer.Hear(), "0");
    const std::string lengths = tableFiles(Work.Path);
    TLiveChild reader([&](TLiveChild& aMe) {
      TChildEngine engine(Work.Path);
      for (std::string line = "probe"; line == "probe"; line = aMe.Hear()) {
        const std::string found = Probe(engine);
        aMe.Say(std::to_string(found.size()));
        aMe.Say(found == After ? "after" : found.substr(0, 400));
      }
      return std::string();
    });
    reader.Hear();
    // The table files the committer keeps open are locked: the reader is told so, or reads it whole.
    const std::string between = reader.Hear();
    EXPECT_TRUE(between == "after" || between.rfind("refused 10245 ", 0) == 0) << between;
    EXPECT_NE(Files(Work.Path).find(".z$2"), std::string::npos) << "the committer's journal went";
    committer.Say("go");
    const TChildRun killed = committer.Wait();
    EXPECT_TRUE(killed.Killed()) << killed.Describe() << " " << killed.Output;
    reader.Say("probe");
    reader.Hear();
    EXPECT_EQ(reader.Hear(), "after");
    reader.Say("done");
    const TChildRun read = reader.Wait();
    EXPECT_TRUE(read.Succeeded()) << read.Describe() << " " << read.Output;
    EXPECT_EQ(Judge(Find()), "after");
    EXPECT_EQ(tableFiles(Work.Path), lengths);
    EXPECT_EQ(Files(Work.Path), lengths);  // no journal left
  }
}

// A check of the folder (another thread of the process, or a process that took the folder) that
// runs once, just before the lock of a journal file is taken: a journal that could be seen under its name
// unlocked (its complete flag still 0) would be taken for one left incomplete and removed.
std::string gCheckedFolder;
bool gChecking = false;

int CheckingFlock(int aFd, int aOperation) {
  const std::string path = PathOfDescriptor(aFd);
  if (!gChecking && !gCheckedFolder.empty() && path.find(".z$2") != std::string::npos) {
    gChecking = true;
    Tzf1xJournalEngine::Check(*zfJournalEngineClassSetting, UnicodeString(), rtl::u16(gCheckedFolder), nullptr);
    gCheckedFolder.clear();  // once
    gChecking = false;
  }
  return zfSystemFileCalls().Flock(aFd, aOperation);
}

// A check of the folder that removes the journal a plain commit is making before it is locked does
// not leave the commit with a journal under no name: it is made anew, and is there after the
// commit for the next one.
TEST_F(HalfWrittenCommit, JournalRemovedBeforeItsLockIsMadeAnew) {
  ASSERT_NO_FATAL_FAILURE(Prepare(kVariable, 60));
  Copy();
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(Work.Path);
    TzfFileSystemCalls calls = zfSystemFileCalls();
    calls.Flock = &CheckingFlock;
    gCheckedFolder = Work.Path.string() + "/";
    zfSetFileSystemCalls(&calls);
    const uint32_t code = ChangeInOnePlainCommit(engine);
    gCheckedFolder.clear();
    zfSetFileSystemCalls(nullptr);
    return std::to_string(code) + " " + Files(Work.Path);
  });
  ASSERT_TRUE(run.Succeeded()) << run.Describe();
  EXPECT_EQ(run.Output.rfind("0 ", 0), 0u) << run.Output;
  EXPECT_NE(run.Output.find(".z$2"), std::string::npos) << "the commit's journal went: " << run.Output;
}

// Every write call of the write-out, killed and out of disk there.
TEST_F(HalfWrittenCommit, SlowSweepPutsBackEveryCall) {
  for (const TLayout& layout : {kStatic, kVariable, kVariableFilesApart, kStaticEnciphered}) {
    SCOPED_TRACE(layout.Name);
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, 60));
    for (int64_t call = 1; call <= Writes; ++call) ExpectPutBack(call);
  }
  for (const TLayout& layout : {kStatic, kStaticEnciphered, kVariableFilesApart}) ExpectMarkWithoutJournal(layout, true);
}

// ---- before-images from memory ----------------------------------------------------------------

namespace journal_images {

// Through aCursor on index ByID: the record aID, its Name set to aName (aDelete: deleted instead).
// 0, 8706 when there is none, or the first failing code.
uint32_t ChangeRecord(TzfAbstractCursor& aCursor, int32_t aID, const UnicodeString& aName, bool aDelete = false) {
  uint8_t* rec = aCursor.RecordBufferAlloc();
  uint32_t r = aCursor.SwitchToIndex(u"ByID", -1, false);
  if (r == 0) r = aCursor.SetToBegin();
  while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) {
    if (aCursor.GetFieldAsVariant(rec, 0).AsInteger() != aID) continue;
    if (aDelete) {
      r = aCursor.RecordDelete(rec);
    } else {
      aCursor.SetFieldFromVariant(rec, 1, rtl::Variant(aName));
      r = aCursor.RecordModify(rec, true);
    }
    break;
  }
  aCursor.RecordBufferFree(rec);
  return r;
}

// Every record of aTable as "ID=Name", by ID.
std::map<int32_t, std::string> Names(TzfServerDatabase& aDb) {
  std::map<int32_t, std::string> out;
  TzfAbstractCursor* c = nullptr;
  EXPECT_EQ(aDb.CursorOpen(c, u"T", u"", omReadOnly, smShared, 5000, false), 0u);
  if (!c) return out;
  uint8_t* rec = c->RecordBufferAlloc();
  uint32_t r = c->SetToBegin();
  while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0)
    out[c->GetFieldAsVariant(rec, 0).AsInteger()] = rtl::u8(c->GetFieldAsVariant(rec, 1).AsString());
  EXPECT_EQ(r, zfErrEOF);
  c->RecordBufferFree(rec);
  c->Free();
  return out;
}

}  // namespace journal_images

// A plain commit's journal takes the before-images of the blocks it overwrites from the copy the
// cache held when the commit replaced them, and block 0 as the file object last wrote it (marks
// included): each such image is compared here with the file's bytes as the journal is written.
// Seeded runs of commits over a model of the table: a block changed twice in one transaction,
// changed at a nested level that is rolled back and then changed again, transactions rolled back
// whole, inserts that grow the files, deletes, a reader beside the writer holding blocks while
// commits replace them, and pauses in which the flush thread syncs the files and clears their
// unsynced marks under the open file objects, followed by write-outs that set no mark.
TEST(JournalImages, ImagesFromMemoryAreWhatTheFilesHold) {
  using namespace journal_images;
  for (const bool filesApart : {false, true}) {
    SCOPED_TRACE(filesApart ? "indexes and BLOBs in files of their own" : "one file");
    TempDir dir;
    TChildEngine engine(dir.Path);
    ASSERT_EQ(BuildSampleTable(*engine.Db, u"T", 60, filesApart), 0u);
    std::map<int32_t, std::string> model = Names(*engine.Db);
    ASSERT_EQ(model.size(), 60u);
    zfCheckJournalImages = true;
    const uint64_t fromMemory = zfJournalImagesFromMemory.load(), mismatches = zfJournalImageMismatches.load();
    // A second session reads the table over and over while the first commits.
    TzfServerDatabase* readerDb = engine.OpenDatabase(engine.OpenSession());
    ASSERT_NE(readerDb, nullptr);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      zfSetTimeout(0, true);
      while (!stop.load()) Names(*readerDb);
    });
    std::mt19937 random(75u + filesApart);
    int32_t nextID = 1000;
    auto pick = [&] {
      auto it = model.begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(random));
      return it->first;
    };
    auto name = [&](int32_t aStep) { return u"s" + rtl::IntToStr(aStep); };
    TzfServerDatabase& db = *engine.Db;
    // Record aID's Name set to aName (aDelete: the record deleted) in a plain commit of its own.
    auto commit = [&](int32_t aID, const UnicodeString& aName, bool aDelete) {
      return InOnePlainCommit(db, u"T", [&](TzfAbstractCursor& c) { return ChangeRecord(c, aID, aName, aDelete); });
    };
    for (int32_t step = 0; step < 160; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // The flush thread syncs the files and clears their unsynced marks; from step 60 to 120 the
      // write-outs set no mark, so block 0 goes on without one.
      if (step == 60 || step == 120) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      zfMarkHalfWrittenFiles = step < 60 || step >= 120;
      const int32_t id = pick(), other = pick();
      switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:  // one record, a commit of its own
          ASSERT_EQ(commit(id, name(step), false), 0u);
          model[id] = rtl::u8(name(step));
          break;
        case 1:  // the same record, so the same blocks, twice in one transaction
          ASSERT_EQ(InOnePlainCommit(db, u"T",
                                     [&](TzfAbstractCursor& c) {
                                       const uint32_t r = ChangeRecord(c, id, u"first");
                                       return r != 0 ? r : ChangeRecord(c, id, name(step));
                                     }),
                    0u);
          model[id] = rtl::u8(name(step));
          break;
        case 2: {  // changed, a nested level changing it again rolled back, then changed again
          ASSERT_EQ(db.TransactionStart(false, false), 0u);
          TzfAbstractCursor* c = nullptr;
          ASSERT_EQ(db.CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false), 0u);
          EXPECT_EQ(ChangeRecord(*c, id, u"outer"), 0u);
          ASSERT_EQ(db.TransactionStart(false, false), 0u);
          EXPECT_EQ(ChangeRecord(*c, id, u"inner"), 0u);
          EXPECT_EQ(ChangeRecord(*c, other, u"inner"), 0u);
          EXPECT_EQ(db.TransactionRollback(), 0u);
          EXPECT_EQ(ChangeRecord(*c, other, name(step)), 0u);
          c->Free();
          ASSERT_EQ(db.TransactionCommit(), 0u);
          model[id] = "outer";
          model[other] = rtl::u8(name(step));
          break;
        }
        case 3: {  // a transaction rolled back whole, then a commit of the same record
          ASSERT_EQ(db.TransactionStart(false, false), 0u);
          TzfAbstractCursor* c = nullptr;
          ASSERT_EQ(db.CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false), 0u);
          EXPECT_EQ(ChangeRecord(*c, id, u"gone"), 0u);
          c->Free();
          ASSERT_EQ(db.TransactionRollback(), 0u);
          ASSERT_EQ(commit(id, name(step), false), 0u);
          model[id] = rtl::u8(name(step));
          break;
        }
        case 4:  // new records (blocks past the files' ends, the files growing)
          ASSERT_EQ(InOnePlainCommit(db, u"T",
                                     [&](TzfAbstractCursor& c) { return InsertSampleRecords(c, nextID, nextID + 2); }),
                    0u);
          for (int32_t k = nextID; k <= nextID + 2; ++k) model[k] = "n" + std::to_string((k * 7919) % 101);
          nextID += 3;
          break;
        default:  // a record deleted
          if (model.size() < 20) break;
          ASSERT_EQ(commit(id, u"", true), 0u);
          model.erase(id);
          break;
      }
    }
    stop = true;
    reader.join();
    zfCheckJournalImages = false;
    zfMarkHalfWrittenFiles = true;
    EXPECT_EQ(Names(db), model);
    EXPECT_EQ(zfJournalImageMismatches.load() - mismatches, 0u) << "an image from memory differs from the file";
    EXPECT_GT(zfJournalImagesFromMemory.load() - fromMemory, 300u) << "the images came from the files";
  }
}

}  // namespace
}  // namespace zf::test
