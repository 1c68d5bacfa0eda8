// A commit without a journal whose write-out stops part-way (the process killed at a write call, or
// the disk full from one on) leaves files that hold some new blocks and some old ones. No process
// may read such a table as whole: the one where the write-out failed refuses it at once, and every
// later open, in any process, refuses it with the text that says to recover it, until the recovery
// tool has salvaged it. A commit that succeeds, or that failed before it overwrote any block, leaves
// the table readable as after or as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// Where the header of every table file keeps the half-written mark.
constexpr size_t kMarkOffset = 19;

struct TLayout {
  const char* Name;
  bool Variable;    // the variable record engine (else the static one)
  bool FilesApart;  // indexes and BLOBs in files of their own
  bool Enciphered;  // the built-in engine with its own password
};

std::unique_ptr<TzfServerDataDict> LayoutDictionary(const TLayout& aLayout) {
  auto dict = SampleDictionary(aLayout.FilesApart);
  if (aLayout.Variable)
    dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  if (aLayout.Enciphered) dict->EncryptionEngine = u"zf1xDefault";
  return dict;
}

// One commit without a journal: a new name for every third record and 30 new records with BLOBs
// behind the others.
uint32_t ChangeInOnePlainCommit(TChildEngine& aEngine) {
  return InOnePlainCommit(*aEngine.Db, u"T", [](TzfAbstractCursor& aCursor) {
    const uint32_t r = ChangeEveryThirdRecord(aCursor, 1);
    return r != 0 ? r : InsertSampleRecords(aCursor, 1001, 1030);
  });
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
      const uint32_t code = ChangeInOnePlainCommit(engine);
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
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      TFileFaults faults;
      TFileFaults::KillAtWrite(aCall);
      ChangeInOnePlainCommit(engine);
      TFileFaults::KillAtWrite(0);
      return std::string();
    });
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
      const uint32_t code = ChangeInOnePlainCommit(engine);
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

  TempDir Pristine, Work;
  std::string Before, After;
  int64_t Writes = 0;
};

const TLayout kStaticEnciphered{"static record engine, enciphered", false, false, true};
const TLayout kVariableFilesApart{"variable record engine, indexes and BLOBs in files of their own", true, true,
                                  false};
const TLayout kVariable{"variable record engine", true, false, false};

// Killed or out of disk half-way through the write-out: the commit's own process refuses the table
// at once (8962), a fresh process refuses it with the text that names the remedy, and the files
// carry the mark. The commit that was not disturbed left no mark in any file.
TEST_F(HalfWrittenCommit, FailedHalfWayIsRefusedByEveryProcess) {
  for (const TLayout& layout : {kStaticEnciphered, kVariableFilesApart}) {
    SCOPED_TRACE(layout.Name);
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, 60));
    EXPECT_EQ(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);
    const int64_t half = (Writes + 1) / 2;
    SCOPED_TRACE("write call " + std::to_string(half) + " of " + std::to_string(Writes));

    KillAt(half);
    EXPECT_EQ(Judge(Find()), "refused");
    EXPECT_NE(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);

    // The commit's own process: every read of the table's files answers 8962 until it is closed.
    const auto [code, here] = FullFrom(half);
    EXPECT_EQ(code, zfErrWriteErr);
    EXPECT_EQ(here.rfind("refused 8962 ", 0), 0u) << here.substr(0, 300);
    EXPECT_EQ(Judge(Find()), "refused");
    EXPECT_NE(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);
  }
}

// The ends of the write-out: a full disk from its first write call (new blocks past the files' end,
// before any block inside a file is overwritten) leaves the table as before and unmarked, in its
// process and in a fresh one; a kill just before its last write (block 0 of the last file, which
// clears that file's mark) leaves it refused.
TEST_F(HalfWrittenCommit, FailedBeforeOverwritingIsAsBeforeAndAtTheLastWriteIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Prepare(kVariable, 60));
  const auto [code, here] = FullFrom(1);
  EXPECT_EQ(code, zfErrWriteErr);
  EXPECT_EQ(Judge(here), "before");
  EXPECT_EQ(Judge(Find()), "before");
  EXPECT_EQ(Marks(Work.Path).find("=1"), std::string::npos) << Marks(Work.Path);
  KillAt(Writes);
  EXPECT_EQ(Judge(Find()), "refused");
}

// Every write call of the write-out: a kill or a full disk there never leaves a table that reads as
// a mix.
TEST_F(HalfWrittenCommit, SlowSweepNeverReadsAMix) {
  for (const TLayout& layout : {kVariable, kVariableFilesApart, kStaticEnciphered}) {
    SCOPED_TRACE(layout.Name);
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, 60));
    for (int64_t call = 1; call <= Writes; ++call) {
      SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(Writes));
      KillAt(call);
      const std::string killed = Judge(Find());
      EXPECT_TRUE(killed == "before" || killed == "refused") << killed;
      const auto [code, here] = FullFrom(call);
      EXPECT_NE(code, 0u);
      const std::string inProcess = Judge(here);
      EXPECT_TRUE(inProcess == "before" || here.rfind("refused 8962 ", 0) == 0) << inProcess;
      const std::string full = Judge(Find());
      EXPECT_TRUE(full == "before" || full == "refused") << full;
    }
  }
}

}  // namespace
}  // namespace zf::test
