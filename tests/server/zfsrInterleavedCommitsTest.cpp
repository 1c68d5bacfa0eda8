// Sessions of one process whose transactions begin and commit in random orders (so a commit often
// carries an older LSN than one that wrote the same table before it), plain and fail-safe, beside
// closes of the inactive tables, on tables of both record engines, BLOBs and indexes apart, and
// enciphered. A model of the committed records judges every read in the writer and, once it is
// gone, in a fresh process; a writer killed at a random write call, or whose writes fail from one
// on, leaves tables that read as before or after the commit it was in, or are refused naming the
// remedy, never mixed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

const TLayout kLayouts[] = {{"static record engine", false, false, false},
                            {"variable record engine, indexes and BLOBs apart", true, true, false},
                            {"static record engine, enciphered", false, false, true}};
constexpr int kTables = 3;  // "L0".."L2", one per layout
constexpr int kSessions = 3;

UnicodeString TableName(int aTable) { return u"L" + rtl::IntToStr(aTable); }

// The IDs table aTable reads through each of its indexes ("" and "ByID"), or
// "refused ..." / what was wrong: a walk that disagrees with another, a record
// met twice, a BLOB that fails.
std::string ReadIds(TzfServerDatabase& aDb, int aTable, std::set<int32_t>& aIds) {
  aIds.clear();
  TzfAbstractCursor* c = nullptr;
  auto refusal = [](uint32_t aCode) {
    const std::string message = MessageOf(aCode);
    const bool remedy =
        message.find("zfRecover") != std::string::npos || message.find("TableRecover") != std::string::npos;
    return std::string(remedy ? "refused " : "refused naming no remedy: ") + std::to_string(aCode) + " " + message;
  };
  if (const uint32_t r = aDb.CursorOpen(c, TableName(aTable), u"", omReadOnly, smShared, 5000, false))
    return refusal(r);
  uint8_t* rec = c->RecordBufferAlloc();
  std::string verdict;
  for (const char16_t* index : {u"", u"ByID"}) {
    std::set<int32_t> seen;
    uint32_t r = c->SwitchToIndex(index, -1, false);
    if (r == 0) r = c->SetToBegin();
    while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
      const std::string line = RecordText(*c, rec);
      if (const size_t at = line.find("<blob code "); at != std::string::npos) {
        r = uint32_t(std::stoul(line.substr(at + 11)));
        break;
      }
      if (!seen.insert(std::stoi(line)).second) verdict = "met twice: " + line;
    }
    if (r != zfErrEOF) verdict = refusal(r);
    if (!verdict.empty()) break;
    if (index[0] != 0 && seen != aIds) verdict = "the index ByID meets other records than the table";
    aIds = seen;
  }
  c->RecordBufferFree(rec);
  c->Free();
  return verdict;
}

std::string IdsText(const std::set<int32_t>& aIds) {
  std::string text;
  for (const int32_t id : aIds) text += std::to_string(id) + " ";
  return text;
}

enum class TFault { None, Kill, FailWrites };

// A run of aSteps random steps (seed aSeed) in a child on aDir, whose tables it builds. Each commit
// is noted in aDir/"log" before it begins ("c <table> <id>..." lines, then "go") and once it
// returned ("ok"). aFault from the aAt-th write call of the steps on: the child killed, or every
// write failing (the steps stop at the first failure). Answers "done <write calls of the steps>",
// "killed", "failed <what failed>" or what went wrong.
std::string RunSessions(const std::filesystem::path& aDir, uint32_t aSeed, int aSteps, TFault aFault, int64_t aAt) {
  const TChildRun run = RunInChild([&]() -> std::string {
    std::ofstream log(aDir / "log");
    std::string wrong;
    {
      TChildEngine engine(aDir);
      for (int t = 0; t < kTables; ++t) {
        auto dict = LayoutDictionary(kLayouts[t]);
        if (const uint32_t r = BuildSampleTable(*engine.Db, TableName(t), 10, kLayouts[t].FilesApart, dict.get()))
          return "build " + std::to_string(r) + " " + MessageOf(r);
      }
      std::vector<TzfServerDatabase*> dbs{engine.Db};
      while (int(dbs.size()) < kSessions) dbs.push_back(engine.OpenDatabase(engine.OpenSession()));
      TzfServerSession* closer = engine.OpenSession();
      std::mt19937 random(aSeed);
      std::map<int, std::set<int32_t>> committed;  // table -> IDs
      for (int t = 0; t < kTables; ++t)
        for (int32_t id = 1; id <= 10; ++id) committed[t].insert(id);
      struct TOpen {
        bool Running = false;
        std::map<int, std::set<int32_t>> Written;
      };
      std::vector<TOpen> open(kSessions);
      int32_t next = 1000;
      const int64_t from = TFileFaults::Writes();
      if (aFault == TFault::Kill) TFileFaults::KillAtWrite(from + aAt);
      if (aFault == TFault::FailWrites) TFileFaults::FailWritesFrom(from + aAt);
      for (int step = 0; step < aSteps && wrong.empty(); ++step) {
        const int s = int(random() % kSessions);
        TzfServerDatabase& db = *dbs[size_t(s)];
        TOpen& o = open[size_t(s)];
        const unsigned what = random() % 10;
        if (!o.Running && what < 4) {
          if (const uint32_t r = db.TransactionStart(random() % 2 == 0, false)) wrong = "start " + std::to_string(r);
          o.Running = true;
        } else if (o.Running && what < 7) {
          // A table no other open transaction wrote (its lock would wait for
          // that one's end).
          const int t = int(random() % kTables);
          bool taken = false;
          for (int k = 0; k < kSessions; ++k) taken = taken || (k != s && open[size_t(k)].Written.count(t) > 0);
          if (taken) continue;
          TzfAbstractCursor* c = nullptr;
          uint32_t r = db.CursorOpen(c, TableName(t), u"", omReadWrite, smShared, 5000, false);
          const int32_t id = next;
          next += 3;
          if (r == 0) {
            r = InsertSampleRecords(*c, id, id + 2);
            c->Free();
          }
          if (r != 0) wrong = "insert into " + rtl::u8(TableName(t)) + ": " + std::to_string(r) + " " + MessageOf(r);
          o.Written[t].insert({id, id + 1, id + 2});
        } else if (o.Running && what < 9) {
          for (const auto& [t, ids] : o.Written) {
            log << "c " << t;
            for (const int32_t id : ids) log << " " << id;
            log << "\n";
          }
          log << "go" << std::endl;
          if (const uint32_t r = db.TransactionCommit()) {
            wrong = "commit " + std::to_string(r) + " " + MessageOf(r);
            break;
          }
          log << "ok" << std::endl;
          for (const auto& [t, ids] : o.Written) committed[t].insert(ids.begin(), ids.end());
          o = TOpen();
        } else if (o.Running) {
          db.TransactionRollback();
          o = TOpen();
        } else if (what < 7) {
          if (const uint32_t r = closer->CloseInactiveTables()) wrong = "close " + std::to_string(r);
        } else {
          // A read outside a transaction: the committed records, and those of
          // its own open transaction for none (it has none).
          const int t = int(random() % kTables);
          std::set<int32_t> ids;
          const std::string verdict = ReadIds(db, t, ids);
          if (!verdict.empty())
            wrong = "step " + std::to_string(step) + ", " + rtl::u8(TableName(t)) + ": " + verdict;
          else if (ids != committed[t])
            wrong = "step " + std::to_string(step) + ", " + rtl::u8(TableName(t)) + " reads " + IdsText(ids) + "for " +
                    IdsText(committed[t]);
        }
      }
      for (int s = 0; s < kSessions; ++s)
        if (open[size_t(s)].Running) dbs[size_t(s)]->TransactionRollback();
      TFileFaults::KillAtWrite(0);
      // The disk writes again: the engine closes as after space was freed.
      TFileFaults::FailWritesFrom(0);
      if (wrong.empty())
        wrong = "done " + std::to_string(TFileFaults::Writes() - from);
      else if (aFault == TFault::FailWrites)
        wrong = "failed " + wrong;
    }
    return wrong;
  });
  if (aFault == TFault::Kill && run.Killed()) return "killed";
  if (!run.Succeeded()) return run.Describe();
  return run.Output;
}

// What the log says: the committed IDs of each table (the build's 1..10 and
// every commit that returned), and those of the commit that began and did not
// return.
void ReadLog(const std::filesystem::path& aDir, std::map<int, std::set<int32_t>>& aCommitted,
             std::map<int, std::set<int32_t>>& aInFlight) {
  aCommitted.clear();
  aInFlight.clear();
  for (int t = 0; t < kTables; ++t)
    for (int32_t id = 1; id <= 10; ++id) aCommitted[t].insert(id);
  std::ifstream in(aDir / "log");
  std::string line;
  std::map<int, std::set<int32_t>> pending;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "c") {
      int t = 0;
      words >> t;
      for (int32_t id = 0; words >> id;) pending[t].insert(id);
    } else if (kind == "ok") {
      for (const auto& [t, ids] : pending) aCommitted[t].insert(ids.begin(), ids.end());
      pending.clear();
    } else if (kind != "go") {
      pending.clear();
    }
  }
  aInFlight = pending;
}

// Every table in a fresh process: the records committed, with all or none of
// the commit in flight of that table; a kill may leave a table refused naming
// the remedy (aRefusalAllowed).
void JudgeInFreshProcess(const std::filesystem::path& aDir, bool aRefusalAllowed, std::map<std::string, int>& aCounts) {
  std::map<int, std::set<int32_t>> committed, inFlight;
  ReadLog(aDir, committed, inFlight);
  const TChildRun read = RunInChild([&] {
    TChildEngine engine(aDir);
    std::string out;
    for (int t = 0; t < kTables; ++t) {
      std::set<int32_t> ids;
      const std::string verdict = ReadIds(*engine.Db, t, ids);
      if (!verdict.empty()) {
        out += rtl::u8(TableName(t)) + ": " + verdict + "\n";
        continue;
      }
      std::set<int32_t> after = committed[t];
      after.insert(inFlight[t].begin(), inFlight[t].end());
      out += rtl::u8(TableName(t)) + ": " +
             (ids == committed[t] ? "before"
              : ids == after      ? "after"
                                  : "mixed " + IdsText(ids)) +
             "\n";
    }
    return out;
  });
  ASSERT_TRUE(read.Succeeded()) << read.Describe();
  std::istringstream lines(read.Output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string verdict = line.substr(line.find(": ") + 2);
    const bool whole = verdict == "before" || verdict == "after";
    const bool refused = verdict.rfind("refused ", 0) == 0 && verdict.find("naming no remedy") == std::string::npos;
    EXPECT_TRUE(whole || (aRefusalAllowed && refused)) << line;
    ++aCounts[whole ? "whole" : refused ? "refused" : "wrong"];
  }
}

// aSeeds seeds from aFirstSeed: each run whole, then with a kill and with failing writes
// (aBothFaults), or with one of them in turn.
void Sweep(uint32_t aFirstSeed, int aSeeds, int aSteps, bool aBothFaults) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TFileFaults faults;
  std::map<std::string, int> counts;
  for (uint32_t seed = aFirstSeed; seed < aFirstSeed + uint32_t(aSeeds); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The same steps run whole, then killed at a write call of their own.
    int64_t writes = 0;
    {
      TempDir dir;
      TFileFaults::Reset();
      const std::string ran = RunSessions(dir.Path, seed, aSteps, TFault::None, 0);
      ASSERT_EQ(ran.rfind("done ", 0), 0u) << ran;
      writes = std::stoll(ran.substr(5));
      JudgeInFreshProcess(dir.Path, false, counts);
    }
    std::mt19937 random(seed * 7919);
    for (const TFault fault : {TFault::Kill, TFault::FailWrites}) {
      if (!aBothFaults && (fault == TFault::Kill) != (seed % 2 == 1)) continue;
      TempDir dir;
      TFileFaults::Reset();
      const int64_t at = 1 + int64_t(random() % uint64_t(std::max<int64_t>(writes, 1)));
      SCOPED_TRACE((fault == TFault::Kill ? "killed at write call " : "writes failing from call ") +
                   std::to_string(at));
      const std::string ran = RunSessions(dir.Path, seed, aSteps, fault, at);
      EXPECT_TRUE(ran == (fault == TFault::Kill ? "killed" : "") || ran.rfind("done ", 0) == 0 ||
                  (fault == TFault::FailWrites && ran.rfind("failed ", 0) == 0))
          << ran;
      TFileFaults::Reset();  // a kill leaves its call armed
      JudgeInFreshProcess(dir.Path, true, counts);
    }
  }
  for (const auto& [verdict, n] : counts) std::printf("%s: %d tables\n", verdict.c_str(), n);
}

TEST(InterleavedCommits, ReadAsTheModelInTheWriterAndInAFreshProcess) { Sweep(1, 3, 120, false); }

TEST(InterleavedCommits, SlowManySeeds) { Sweep(100, 40, 400, true); }

}  // namespace
}  // namespace zf::test
