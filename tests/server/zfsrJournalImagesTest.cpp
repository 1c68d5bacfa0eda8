// The before-images a commit without a fail-safe journal writes into its folder's journal are what
// the table files held just before its write-out, byte for byte, also where they are taken from the
// commit's own copies of clean blocks and from block 0 as the file object wrote it: checked against
// the files' bytes at each write-out of a seeded run of commits (records changed, added and
// deleted, nested levels committed and rolled back, two tables in one commit, the tables closed and
// opened again, write-outs that meet a full disk part-way), and by a kill inside a later commit of
// the same process, which the next process must put back to the state the run's model holds.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "storage/zfseJournalEngine.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// ID -> Name of each table, as the committed transactions left it.
using TModel = std::map<UnicodeString, std::map<int32_t, std::string>>;

const UnicodeString kTables[] = {u"T", u"U"};

std::string Render(const TModel& aModel) {
  std::string out;
  for (const auto& [table, rows] : aModel) {
    out += rtl::u8(table) + ":";
    for (const auto& [id, name] : rows) out += " " + std::to_string(id) + "=" + name;
    out += "\n";
  }
  return out;
}

// Each table of aModel as aDb reads it in the order of "ByID"; a table that does not read is
// "refused <code>" (aTimeout: how long an open waits for a table in use).
std::string Read(TzfServerDatabase& aDb, const TModel& aModel, int32_t aTimeout = 5000) {
  TModel found;
  std::string out;
  for (const auto& [table, rows] : aModel) {
    TzfAbstractCursor* c = nullptr;
    uint32_t r = aDb.CursorOpen(c, table, u"", omReadOnly, smShared, aTimeout, false);
    if (r != 0) return "refused " + std::to_string(r) + " " + MessageOf(r);
    uint8_t* rec = c->RecordBufferAlloc();
    r = c->SwitchToIndex(u"ByID", -1, false);
    if (r == 0) r = c->SetToBegin();
    auto& mine = found[table];
    while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0)
      mine[c->GetFieldAsVariant(rec, 0).AsInteger()] = rtl::u8(c->GetFieldAsVariant(rec, 1).AsString());
    c->RecordBufferFree(rec);
    c->Free();
    if (r != zfErrEOF) return "refused " + std::to_string(r);
  }
  return Render(found);
}

// A seeded run of transactions on T (static engine, one file) and U (variable engine, indexes and
// BLOBs apart) through aEngine, each checked against aModel.
class TRun {
 public:
  TRun(TChildEngine& aEngine, TModel& aModel, uint32_t aSeed) : Engine(aEngine), Model(aModel), Rng(aSeed) {}

  // One outermost transaction: a few levels of changes, some rolled back; committed (or rolled
  // back whole, unless aCommit). Answers the commit's code (0 when rolled back).
  uint32_t Transaction(bool aCommit = false) {
    TModel work = Model;
    TzfServerDatabase& db = *Engine.Db;
    if (const uint32_t r = db.TransactionStart(false, false)) return r;
    const int levels = int(Rng() % 3);
    uint32_t r = Changes(work);
    for (int l = 0; r == 0 && l < levels; ++l) {
      const TModel saved = work;
      r = db.TransactionStart(false, false);
      if (r == 0) r = Changes(work);
      if (r != 0) break;
      if (Rng() % 3 == 0) {
        r = db.TransactionRollback();
        work = saved;
      } else {
        r = db.TransactionCommit();
      }
      if (r == 0 && Rng() % 2 == 0) r = Changes(work);
    }
    if (r != 0 || (!aCommit && Rng() % 8 == 0)) {
      db.TransactionRollback();
      return r;
    }
    r = db.TransactionCommit();
    if (r == 0) Model = work;
    return r;
  }

  TChildEngine& Engine;
  TModel& Model;
  std::mt19937 Rng;
  int32_t NextID = 1000;

 private:
  // Changes in one or both tables: names changed, records added (with BLOBs) and deleted.
  uint32_t Changes(TModel& aWork) {
    const int tables = Rng() % 4 == 0 ? 2 : 1;
    const size_t first = Rng() % 2;
    for (int t = 0; t < tables; ++t) {
      const UnicodeString& table = kTables[(first + size_t(t)) % 2];
      TzfAbstractCursor* c = nullptr;
      uint32_t r = Engine.Db->CursorOpen(c, table, u"", omReadWrite, smShared, 5000, false);
      if (r != 0) return r;
      auto& rows = aWork[table];
      const int steps = 1 + int(Rng() % 4);
      for (int s = 0; r == 0 && s < steps; ++s) {
        const uint32_t what = Rng() % 10;
        if (what < 2 || rows.empty()) {
          const int32_t id = NextID++;
          r = InsertSampleRecords(*c, id, id);
          rows[id] = "n" + std::to_string((id * 7919) % 101);
          continue;
        }
        auto it = rows.begin();
        std::advance(it, Rng() % rows.size());
        const int32_t id = it->first;
        uint8_t* rec = c->RecordBufferAlloc();
        r = c->SwitchToIndex(u"ByID", -1, false);
        if (r == 0) r = c->SetToBegin();
        while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0)
          if (c->GetFieldAsVariant(rec, 0).AsInteger() == id) break;
        if (r == 0 && what < 4) {
          r = c->RecordDelete(rec);
          rows.erase(id);
        } else if (r == 0) {
          const std::string name = "c" + std::to_string(Rng() % 1000);
          c->SetFieldFromVariant(rec, 1, rtl::Variant(rtl::u16(name)));
          r = c->RecordModify(rec, true);
          rows[id] = name;
        }
        c->RecordBufferFree(rec);
      }
      c->Free();
      if (r != 0) return r;
    }
    return 0;
  }
};

class PlainJournalImages : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    if (IsSkipped()) return;
    const TChildRun built = RunInChild([&] {
      TChildEngine engine(Dir.Path);
      auto u = SampleDictionary(true);
      dynamic_cast<TzfHeapRecordDescriptor*>(u->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
          ->SetRecordEngine(u"Variable");
      if (BuildSampleTable(*engine.Db, u"T", 40) != 0 || BuildSampleTable(*engine.Db, u"U", 40, true, u.get()) != 0)
        return std::string("not built");
      return std::string();
    });
    ASSERT_TRUE(built.Succeeded() && built.Output.empty()) << built.Describe() << built.Output;
    for (const UnicodeString& t : kTables)
      for (int32_t id = 1; id <= 40; ++id) Model[t][id] = "n" + std::to_string((id * 7919) % 101);
  }

  TempDir Dir;
  TModel Model;
};

// Commits of a seeded run, with the tables closed and opened again now and then and write-outs that
// meet a full disk part-way (the commit fails, the table is put back once closed): every image the
// journals took from memory is what the file held, and the tables read as the model says.
TEST_F(PlainJournalImages, EveryImageFromMemoryIsWhatTheFileHeld) {
  for (const uint32_t seed : {2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir work;
    fs::remove_all(work.Path);
    fs::copy(Dir.Path, work.Path, fs::copy_options::recursive);
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(work.Path);
      TFileFaults faults;
      zfCheckJournalImages.store(true);
      zfJournalImagesFromMemory.store(0);
      zfJournalImageMismatches.store(0);
      TRun seq(engine, Model, seed);
      seq.NextID = 1000 * int32_t(seed);
      std::string out;
      int failed = 0;
      for (int i = 0; i < 120 && out.empty(); ++i) {
        const bool full = seq.Rng() % 10 == 0;
        if (full) TFileFaults::FailWritesFrom(TFileFaults::Writes() + 1 + int64_t(seq.Rng() % 8));
        const uint32_t r = seq.Transaction();
        TFileFaults::FailWritesFrom(0);
        if (r != 0 && !full) out = "transaction " + std::to_string(i) + ": " + std::to_string(r) + " " + MessageOf(r);
        failed += r != 0;
        if (r != 0 || seq.Rng() % 15 == 0) {
          // Closed and opened again: a commit that failed part-way is put back.
          engine.FreeDatabases();
          engine.Db = engine.OpenDatabase(engine.Session);
        }
        if (out.empty() && (r != 0 || i % 20 == 19)) {
          const std::string found = Read(*engine.Db, Model);
          if (found != Render(Model)) out = "after transaction " + std::to_string(i) + ":\n" + found;
        }
      }
      if (!out.empty()) return out;
      if (failed == 0) return std::string("no write-out met the full disk");
      if (zfJournalImagesFromMemory.load() < 50) return std::string("few images from memory");
      return std::to_string(zfJournalImageMismatches.load()) + " images differ from the file";
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(run.Output, "0 images differ from the file");
  }
}

// A process that commits a run and is then killed at a write call of one more commit: the next
// process finds the tables as the run left them before that commit (or after it, killed once it
// was done): its images, from memory where the run's earlier write-outs made them known, put back
// what the files held.
TEST_F(PlainJournalImages, AKillInALaterCommitOfTheProcessIsPutBack) {
  TempDir work;
  // The run is seeded, so every child makes the same commits: aKillAt 0 answers the last commit's
  // write calls and the states before and after it.
  auto runTo = [&](int64_t aKillAt) {
    fs::remove_all(work.Path);
    fs::copy(Dir.Path, work.Path, fs::copy_options::recursive);
    return RunInChild([&] {
      TChildEngine engine(work.Path);
      TFileFaults faults;
      TModel model = Model;
      TRun r(engine, model, 7);
      for (int i = 0; i < 12; ++i)
        if (const uint32_t code = r.Transaction()) return "transaction failed: " + std::to_string(code);
      const std::string before = Render(model);
      const int64_t start = TFileFaults::Writes();
      if (aKillAt != 0) TFileFaults::KillAtWrite(start + aKillAt);
      if (const uint32_t code = r.Transaction(true)) return "transaction failed: " + std::to_string(code);
      TFileFaults::KillAtWrite(0);
      return std::to_string(TFileFaults::Writes() - start) + "\n" + before + "|" + Render(model);
    });
  };
  const TChildRun measured = runTo(0);
  ASSERT_TRUE(measured.Succeeded()) << measured.Describe() << measured.Output;
  const size_t eol = measured.Output.find('\n'), bar = measured.Output.find('|');
  const int64_t calls = std::stoll(measured.Output.substr(0, eol));
  const std::string before = measured.Output.substr(eol + 1, bar - eol - 1), after = measured.Output.substr(bar + 1);
  ASSERT_GT(calls, 2);
  ASSERT_NE(before, after);
  // The first calls (the journal), then calls across the table files' writes, and the last.
  for (int64_t call = 1; call <= calls; call += call < 3 || call + 1 == calls ? 1 : std::max<int64_t>(1, calls / 6)) {
    SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(calls));
    const TChildRun killed = runTo(call);
    ASSERT_TRUE(killed.Killed()) << killed.Describe() << killed.Output;
    const TChildRun found = RunInChild([&] {
      TChildEngine engine(work.Path);
      return Read(*engine.Db, Model);
    });
    ASSERT_TRUE(found.Succeeded()) << found.Describe();
    EXPECT_TRUE(found.Output == before || (call == calls && found.Output == after)) << found.Output << "\nbefore:\n" << before;
  }
}

// Files copied over a table's while the process has the table closed (a second process cannot
// write the folder meanwhile: this one holds it): nothing the process knew of the files before is
// taken for a before-image when it commits again; each is what the file holds.
TEST_F(PlainJournalImages, FilesCopiedOverAClosedTableAreReadAgain) {
  TempDir work, older;
  for (TempDir* d : {&work, &older}) {
    fs::remove_all(d->Path);
    fs::copy(Dir.Path, d->Path, fs::copy_options::recursive);
  }
  TLiveChild first([&](TLiveChild& aParent) {
    TChildEngine engine(work.Path);
    TModel model = Model;
    TRun run(engine, model, 11);
    for (int i = 0; i < 10; ++i)
      if (const uint32_t r = run.Transaction(true)) return "transaction failed: " + std::to_string(r);
    engine.FreeDatabases();
    if (const uint32_t r = engine.Session->CloseInactiveTables()) return "close failed: " + std::to_string(r);
    aParent.Say("closed");
    if (aParent.Hear() != "go on") return std::string("no word");
    engine.Db = engine.OpenDatabase(engine.Session);
    zfCheckJournalImages.store(true);
    const uint64_t fromMemory = zfJournalImagesFromMemory.load(), mismatches = zfJournalImageMismatches.load();
    const std::string found = Read(*engine.Db, Model);
    if (found != Render(Model)) return "the older files do not read as they were:\n" + found;
    run.Model = Model;
    for (int i = 0; i < 10; ++i)
      if (const uint32_t r = run.Transaction(true)) return "transaction failed: " + std::to_string(r);
    if (zfJournalImagesFromMemory.load() == fromMemory) return std::string("no image from memory");
    return std::to_string(zfJournalImageMismatches.load() - mismatches) + " images differ from the file";
  });
  ASSERT_EQ(first.Hear(), "closed");
  for (const auto& e : fs::directory_iterator(older.Path))
    if (e.path().stem() == "T" || e.path().stem() == "U")
      fs::copy_file(e.path(), work.Path / e.path().filename(), fs::copy_options::overwrite_existing);
  first.Say("go on");
  const TChildRun done = first.Wait();
  ASSERT_TRUE(done.Succeeded()) << done.Describe();
  EXPECT_EQ(done.Output, "0 images differ from the file");
}

// A plain commit's journal left complete (the process killed inside its table writes): put back exactly by the next process; with one byte of an image changed, wherever in the
// image (each of the lanes its check runs in, and its tail), it is refused and nothing replayed.
TEST_F(PlainJournalImages, AByteChangedAnywhereInAnImageIsCaught) {
  TempDir base;
  fs::remove_all(base.Path);
  fs::copy(Dir.Path, base.Path, fs::copy_options::recursive);
  // The commit's write calls counted on a copy, then the commit killed before its last but one
  // (its journal complete, block 0 not yet written).
  auto commit = [&](const fs::path& aDir, int64_t aKillAt) {
    return RunInChild([&] {
      TChildEngine engine(aDir);
      TFileFaults faults;
      TFileFaults::KillAtWrite(aKillAt);
      InOnePlainCommit(*engine.Db, u"T", [](TzfAbstractCursor& aCursor) { return ChangeEveryThirdRecord(aCursor, 1); });
      return std::to_string(TFileFaults::Writes());
    });
  };
  TempDir measure;
  fs::remove_all(measure.Path);
  fs::copy(Dir.Path, measure.Path, fs::copy_options::recursive);
  const TChildRun measured = commit(measure.Path, 0);
  ASSERT_TRUE(measured.Succeeded()) << measured.Describe();
  const TChildRun stopped = commit(base.Path, std::stoll(measured.Output) - 1);
  ASSERT_TRUE(stopped.Killed()) << stopped.Describe();
  fs::path journal;
  std::vector<uint8_t> whole;
  for (const auto& e : fs::directory_iterator(base.Path)) {
    if (e.path().extension() != ".z$2") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() > kzfJournalHeaderSize && zfGetLE32(bytes.data() + 4) != 0) {
      journal = e.path();
      whole = bytes;
    }
  }
  ASSERT_FALSE(journal.empty()) << "the failed commit left its journal complete";
  // The first image: behind the file record (and its facts).
  const size_t image = kzfJournalHeaderSize + 2 * kzfJournalRecordHeaderSize + kzfJournalFileFactsSize;
  const size_t size = zfBlockBytes(TzfBlockSize(whole[kzfJournalHeaderSize + 8]));
  ASSERT_GE(whole.size(), image + size);
  const std::vector<int64_t> offsets{-1, 0, 8, 16, 24, 33, int64_t(size) - 32, int64_t(size) - 1};
  // Each damage in a copy of its own (-1: none), all opened by one fresh process.
  std::vector<std::unique_ptr<TempDir>> copies;
  for (const int64_t at : offsets) {
    copies.push_back(std::make_unique<TempDir>());
    fs::remove_all(copies.back()->Path);
    fs::copy(base.Path, copies.back()->Path, fs::copy_options::recursive);
    if (at < 0) continue;
    std::vector<uint8_t> damaged = whole;
    damaged[image + size_t(at)] ^= 0x10;
    std::ofstream out(copies.back()->Path / journal.filename(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
  }
  const TChildRun found = RunInChild([&] {
    std::string out;
    for (const auto& copy : copies) {
      TChildEngine engine(copy->Path);
      const std::string read = Read(*engine.Db, Model, 0);
      out += (copy == copies.front() ? read : read.substr(0, 12)) + "|";
    }
    return out;
  });
  ASSERT_TRUE(found.Succeeded()) << found.Describe();
  std::string expected = Render(Model) + "|";
  for (size_t n = 1; n < offsets.size(); ++n) expected += "refused 9218|";
  EXPECT_EQ(found.Output, expected);
}

}  // namespace
}  // namespace zf::test
