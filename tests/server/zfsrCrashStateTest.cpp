// What a power loss may leave of a folder whose tables take commits: a real process runs a workload
// of commits with every call that changes the folder's files recorded (tests/server/
// zfsrCrashStates.h), and every state a device may keep of that record (everything up to each sync
// that returned; of the rest a prefix, random subsets, torn sectors of a write, a lost unlink, a
// lost flag write) is opened by a fresh process that reads every table whole. Each table must read
// as the sequence of whole commits that some prefix of the workload left, holding every fail-safe
// commit to it that returned before the cut, or be refused with a text whose remedy works, judged
// by content: once it is followed in the folder as that open left it (the journals it names moved,
// no other), the table reads as such a prefix, or its recovered table holds
// only versions of records some commit wrote and every record of the last fail-safe commit that
// returned (unless a later commit begun before the cut changed it, or a plain one to the table
// began since: a torn plain commit promises nothing).
// The recorded processes run with the flush thread's timed flushes off (UntimedFlushes): a timed
// flush falls wherever a commit runs slowly, so on a loaded machine the record (and with it every
// state built from it, and the states the tests below pick by their place in it) would differ
// from an idle run's. Their queued files are synced where the program asks: when it closes them.
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "platform/os/osSystem.h"
#include "server/zfsrServerRecover.h"
#include "storage/zfsrFileImpl.h"
#include "tests/server/zfsrCrashStates.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// What a commit of a workload does to its table.
enum class TStepKind {
  skChange,  // a new name for every fifth record, one record deleted and three new ones
  skGrow,    // many new records with memos and BLOBs: the files grow by blocks the commit adds
  skEmpty,   // half the records deleted (odd or even IDs, by the commit's index): whole blocks of
             // records, memos and BLOBs emptied
  skOne      // one record renamed (ID 2 + the commit's index)
};

// One commit of a workload: the table it writes, whether it is fail-safe and what it does.
struct TCommitStep {
  char Table;
  bool FailSafe;
  TStepKind Kind = TStepKind::skChange;
};

struct TWorkload {
  const char* Name;
  std::vector<TCommitStep> Steps;
  bool Variable = false;          // the variable record engine (else the static one)
  bool FilesApart = false;        // indexes and BLOBs in files of their own
  bool ProcessPerCommit = false;  // each commit made by a process of its own, one after the other
  bool Enciphered = false;        // the built-in cipher with its own password
};

const std::vector<TWorkload>& Workloads() {
  using enum TStepKind;
  static const std::vector<TWorkload> workloads{
      {"fail-safe commits", {{'T', true}, {'T', true}, {'T', true}}},
      {"plain commits", {{'T', false}, {'T', false}, {'T', false}}},
      {"plain and fail-safe commits on one table", {{'T', false}, {'T', true}, {'T', false}, {'T', true}}},
      {"plain and fail-safe commits on two tables", {{'T', false}, {'U', true}, {'U', false}, {'T', true}}},
      {"a plain commit followed at once by a fail-safe one", {{'T', false}, {'T', true}}},
      {"variable tables in three files: a plain commit, then at once a fail-safe one on the other table",
       {{'T', false}, {'U', true}, {'T', false, skGrow}, {'U', true}, {'T', true}},
       true,
       true},
      {"commits that grow a table and empty its blocks",
       {{'T', false, skGrow}, {'T', true, skEmpty}, {'U', false, skEmpty}, {'T', false, skGrow}, {'U', true, skGrow}}},
      {"variable tables in three files: commits that grow and empty them",
       {{'T', true, skGrow}, {'T', false, skEmpty}, {'U', false, skGrow}, {'T', true, skEmpty}},
       true,
       true},
      {"plain and fail-safe commits, each by a process of its own",
       {{'T', false}, {'U', true}, {'T', false}, {'T', true}, {'U', false}},
       true,
       false,
       true},
      {"enciphered tables: plain and fail-safe commits that change, grow and empty them",
       {{'T', false}, {'T', true, skGrow}, {'U', true}, {'T', false, skEmpty}, {'T', true}},
       false,
       false,
       false,
       true},
      {"fail-safe commits of one record each", {{'T', true, skOne}, {'T', true, skOne}, {'T', true, skOne}}},
  };
  return workloads;
}

// The environment entry that turns the flush thread's timed flushes off in a recorded process.
std::string UntimedFlushes() { return std::string(kzfUntimedFlushThreadVariable) + "=1"; }

UnicodeString TableName(char aTable) { return aTable == 'T' ? UnicodeString(u"T") : UnicodeString(u"U"); }

std::unique_ptr<TzfServerDataDict> WorkloadDictionary(const TWorkload& aWorkload) {
  auto dict = SampleDictionary(aWorkload.FilesApart);
  if (aWorkload.Variable)
    dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  if (aWorkload.Enciphered) dict->EncryptionEngine = u"zf1xDefault";
  return dict;
}

// Commit aStep (the aIndex-th of its workload) of a table of aRecords sample records (see TStepKind).
uint32_t Commit(TzfServerDatabase& aDb, const TCommitStep& aStep, int32_t aIndex, int32_t aRecords) {
  if (const uint32_t r = aDb.TransactionStart(aStep.FailSafe, false)) return r;
  TzfAbstractCursor* c = nullptr;
  uint32_t r = aDb.CursorOpen(c, TableName(aStep.Table), u"", omReadWrite, smShared, 5000, false);
  if (r == 0) {
    uint8_t* rec = c->RecordBufferAlloc();
    r = c->SwitchToIndex(u"ByID", -1, false);
    if (r == 0) r = c->SetToBegin();
    const int32_t doomed = 2 + (aIndex * 7) % std::max(1, aRecords - 2);
    if (aStep.Kind == TStepKind::skOne) r = RenameRecord(*c, 2 + aIndex, u"one-" + rtl::IntToStr(aIndex));
    while (r == 0 && aStep.Kind != TStepKind::skGrow && aStep.Kind != TStepKind::skOne &&
           (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
      const int32_t id = c->GetFieldAsVariant(rec, 0).AsInteger();
      if (aStep.Kind == TStepKind::skEmpty ? id % 2 == aIndex / 2 % 2 : id == doomed) {
        r = c->RecordDelete(rec);
        continue;
      }
      if (aStep.Kind == TStepKind::skEmpty || id % 5 != aIndex % 5) continue;
      c->SetFieldFromVariant(rec, 1, rtl::Variant(u"c" + rtl::IntToStr(aIndex) + u"-" + rtl::IntToStr(id)));
      r = c->RecordModify(rec, true);
    }
    if (r == zfErrEOF) r = 0;
    c->RecordBufferFree(rec);
    const int32_t first = 10000 + aIndex * 1000;
    if (r == 0 && aStep.Kind == TStepKind::skChange) r = InsertSampleRecords(*c, first, first + 2);
    if (r == 0 && aStep.Kind == TStepKind::skGrow) r = InsertSampleRecords(*c, first, first + aRecords - 1);
    c->Free();
  }
  if (r == 0) return aDb.TransactionCommit();
  aDb.TransactionRollback();
  return r;
}

// Runs aWorkload in aEngine; aAfter sees each commit's index once it returned. The record gets
// "begin <i>" before each commit and "end <i>" after it.
uint32_t RunWorkload(TChildEngine& aEngine, const TWorkload& aWorkload, int32_t aRecords,
                     const std::function<void(size_t)>& aAfter) {
  for (size_t i = 0; i < aWorkload.Steps.size(); ++i) {
    CrashRecordMark("begin " + std::to_string(i));
    if (const uint32_t r = Commit(*aEngine.Db, aWorkload.Steps[i], int32_t(i), aRecords)) return r;
    CrashRecordMark("end " + std::to_string(i));
    if (aAfter) aAfter(i);
  }
  return 0;
}

// Runs aWorkload on aDir with each commit by a process of its own (the caller is single-threaded);
// aAfter runs in the caller once each commit's process ended. Answers the first failure, "" when none.
std::string RunWorkloadByProcesses(const std::filesystem::path& aDir, const TWorkload& aWorkload, int32_t aRecords,
                                   const std::function<void(size_t)>& aAfter) {
  for (size_t i = 0; i < aWorkload.Steps.size(); ++i) {
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(aDir);
      CrashRecordMark("begin " + std::to_string(i));
      const uint32_t r = Commit(*engine.Db, aWorkload.Steps[i], int32_t(i), aRecords);
      if (r == 0) CrashRecordMark("end " + std::to_string(i));
      return r == 0 ? std::string() : "commit " + std::to_string(i) + " answered " + std::to_string(r);
    });
    if (!run.Succeeded() || !run.Output.empty()) return run.Output + " " + run.Describe();
    if (aAfter) aAfter(i);
  }
  return "";
}

// A pause of the workload process as long as a slow commit on a loaded machine: until the flush
// thread made a timed flush (at most 10 s), or, when its timed flushes are off, twice the delay
// after which it would have made one.
void PauseAsASlowCommit() {
  TzfFlushThread* thread = zfFlushThread();
  if (!thread) return;
  const uint64_t flushed = thread->FlushCount();
  const bool timed = thread->Timed();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timed ? 10000 : 2 * zfFlushMinDelay);
  while (std::chrono::steady_clock::now() < until && !(timed && thread->FlushCount() != flushed))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The workload process: runs the workload ZF_CRASH_WORKLOAD names on the folder ZF_CRASH_FOLDER with
// tables of ZF_CRASH_RECORDS records (started by the sweeps with the recorder loaded); with
// ZF_CRASH_PAUSE_AFTER=<i> it pauses after commit i returned (PauseAsASlowCommit).
TEST(CrashStateWorkload, RunsWhenAsked) {
  const char* workload = std::getenv("ZF_CRASH_WORKLOAD");
  const char* folder = std::getenv("ZF_CRASH_FOLDER");
  const char* records = std::getenv("ZF_CRASH_RECORDS");
  // Only the open of a folder's first database, as after a reboot (its journals checked).
  if (folder && std::getenv("ZF_CRASH_OPEN_ONLY")) {
    AsInAnotherBoot();
    TChildEngine engine(folder);
    return;
  }
  if (!workload || !folder || !records) GTEST_SKIP() << "run by the crash-state sweeps only";
  const TWorkload& w = Workloads().at(size_t(std::atoi(workload)));
  if (w.ProcessPerCommit) {
    EXPECT_EQ(RunWorkloadByProcesses(folder, w, std::atoi(records), nullptr), "");
    return;
  }
  const char* pauseAfter = std::getenv("ZF_CRASH_PAUSE_AFTER");
  const std::function<void(size_t)> after = [&](size_t aCommit) {
    if (pauseAfter && size_t(std::atoi(pauseAfter)) == aCommit) PauseAsASlowCommit();
  };
  TChildEngine engine(folder);
  EXPECT_EQ(RunWorkload(engine, w, std::atoi(records), after), 0u);
}

// What a state holds for one table, judged.
enum class TVerdict { Whole, RefusedWithRemedy, LostFailSafeCommit, Mixed, RefusedWithoutRemedy };

const char* VerdictName(TVerdict aVerdict) {
  switch (aVerdict) {
    case TVerdict::Whole: return "whole";
    case TVerdict::RefusedWithRemedy: return "refused, remedy works";
    case TVerdict::LostFailSafeCommit: return "a returned fail-safe commit lost";
    case TVerdict::Mixed: return "read mixed with no error";
    case TVerdict::RefusedWithoutRemedy: return "refused, no remedy that works";
  }
  return "?";
}

// A tally of verdicts as one line: "<verdict> <count>; " each.
std::string TallyText(const std::map<TVerdict, int>& aTally) {
  std::string line;
  for (const auto& [verdict, count] : aTally) line += std::string(VerdictName(verdict)) + " " + std::to_string(count) + "; ";
  return line;
}

class CrashStates : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the recorder is preloaded before the sanitizer's runtime, which the thread sanitizer refuses";
#endif
    SkipWhereForkingIsUnsafe();
  }

  // The tables' reads by table, each read separated by a line of its own.
  static std::string ReadTables(TzfServerDatabase& aDb) {
    return ReadTableWhole(aDb, u"T") + kSeparator + ReadTableWhole(aDb, u"U") + kSeparator;
  }
  static std::map<char, std::string> SplitReads(const std::string& aText) {
    std::map<char, std::string> out;
    size_t at = 0;
    for (const char table : {'T', 'U'}) {
      const size_t end = aText.find(kSeparator, at);
      if (end == std::string::npos) break;
      out[table] = aText.substr(at, end - at);
      at = end + kSeparator.size();
    }
    return out;
  }

  // Builds the pristine folder, the tables' reads after each prefix of the workload, and the
  // record of the workload run by a process of its own.
  void Prepare(size_t aWorkload, int32_t aRecords) {
    Workload = aWorkload;
    Records = aRecords;
    fs::remove_all(Pristine.Path);
    fs::create_directories(Pristine.Path);
    const TWorkload& workload = Workloads()[aWorkload];
    const TChildRun built = RunInChild([&] {
      TChildEngine engine(Pristine.Path);
      for (const char16_t* table : {u"T", u"U"}) {
        const std::unique_ptr<TzfServerDataDict> dict = WorkloadDictionary(workload);
        EXPECT_EQ(BuildSampleTable(*engine.Db, table, aRecords, workload.FilesApart, dict.get()), 0u);
      }
      return std::string();
    });
    ASSERT_TRUE(built.Succeeded()) << built.Describe();

    CopyTo(Work.Path);
    TChildRun expected;
    if (workload.ProcessPerCommit) {
      auto read = [&] {
        const TChildRun run = RunInChild([&] {
          TChildEngine engine(Work.Path);
          return ReadTables(*engine.Db);
        });
        EXPECT_TRUE(run.Succeeded()) << run.Describe();
        expected.Output += run.Output;
      };
      read();
      ASSERT_EQ(RunWorkloadByProcesses(Work.Path, workload, aRecords, [&](size_t) { read(); }), "");
    } else {
      expected = RunInChild([&] {
        TChildEngine engine(Work.Path);
        std::string out = ReadTables(*engine.Db);
        EXPECT_EQ(RunWorkload(engine, workload, aRecords, [&](size_t) { out += ReadTables(*engine.Db); }), 0u);
        return out;
      });
      ASSERT_TRUE(expected.Succeeded()) << expected.Describe();
    }
    Expected.clear();
    for (size_t at = 0; at < expected.Output.size();) {
      size_t end = at;
      for (int i = 0; i < 2; ++i) end = expected.Output.find(kSeparator, end) + kSeparator.size();
      const auto reads = SplitReads(expected.Output.substr(at, end - at));
      for (const auto& [table, read] : reads) {
        ASSERT_EQ(WholeTableProblems(read), "") << read.substr(0, 400);
        Expected[table].push_back(read);
      }
      at = end;
    }
    ASSERT_EQ(Expected['T'].size(), Workloads()[aWorkload].Steps.size() + 1);

    ASSERT_NO_FATAL_FAILURE(RecordWorkload({UntimedFlushes()}, States));
    ASSERT_GT(States->RecordedCalls().size(), 0u);
  }

  // Runs the prepared workload on a copy of the pristine folder in a process of its own with the
  // recorder loaded, aEnvironment added to its own; aStates gets the record.
  void RecordWorkload(const std::vector<std::string>& aEnvironment, std::unique_ptr<TCrashStates>& aStates) {
    CopyTo(Recorded.Path);
    const fs::path folder = fs::canonical(Recorded.Path), log = fs::path(Logs.Path) / "record";
    fs::create_directories(Logs.Path);
    fs::remove(log);
    const TFolderBefore before = TakeFolder(folder);
    BeforeNames.clear();
    for (const auto& [name, file] : before) BeforeNames.push_back(name);
    std::vector<std::string> env{"ZF_CRASH_WORKLOAD=" + std::to_string(Workload), "ZF_CRASH_FOLDER=" + folder.string(),
                                 "ZF_CRASH_RECORDS=" + std::to_string(Records)};
    env.insert(env.end(), aEnvironment.begin(), aEnvironment.end());
    const int status = RunRecorded({"/proc/self/exe", "--gtest_filter=CrashStateWorkload.RunsWhenAsked",
                                    "--gtest_brief=1"},
                                   folder, log, env);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the workload process ended with status " << status;
    aStates = std::make_unique<TCrashStates>(before, ReadCrashRecord(log));
  }

  // Which prefixes of the workload a table may read as in aState: from the last fail-safe commit to
  // it that returned before the cut to the last commit begun.
  std::pair<size_t, size_t> Allowed(const TCrashState& aState, char aTable) const {
    size_t from = 0, to = 0;
    const auto& steps = Workloads()[Workload].Steps;
    for (const std::string& mark : aState.Marks) {
      std::istringstream in(mark);
      std::string what;
      size_t i = 0;
      in >> what >> i;
      if (what == "begin") to = std::max(to, i + 1);
      if (what == "end" && steps[i].FailSafe && steps[i].Table == aTable) from = std::max(from, i + 1);
    }
    return {from, to};
  }

  // Judges a recovered table by its records against the reads after each prefix of the workload
  // (aExpected), of which aFrom..aTo are allowed: each record must be a version some commit wrote,
  // and with aHoldFrom each record of the last fail-safe commit that returned (aFrom) must be there
  // unless a later commit begun before the cut changed or deleted it. "" when it holds.
  static std::string JudgeRecovered(const std::string& aRead, const std::vector<std::string>& aExpected, size_t aFrom,
                                    size_t aTo, bool aHoldFrom) {
    std::set<std::string> written;
    for (size_t k = 0; k <= aTo && k < aExpected.size(); ++k)
      for (const std::string& line : StorageOrder(aExpected[k])) written.insert(line);
    const std::multiset<std::string> got = StorageOrder(aRead);
    for (const std::string& line : got)
      if (!written.count(line)) return "the recovered table holds a record no commit wrote: " + line.substr(0, 200);
    if (!aHoldFrom || aFrom >= aExpected.size()) return "";
    for (const std::string& line : StorageOrder(aExpected[aFrom])) {
      if (got.count(line)) continue;
      bool changedLater = false;
      for (size_t k = aFrom + 1; k <= aTo && k < aExpected.size() && !changedLater; ++k)
        changedLater = StorageOrder(aExpected[k]).count(line) == 0;
      if (!changedLater)
        return "the recovered table lacks a record of the fail-safe commit " + std::to_string(aFrom) + ": " +
               line.substr(0, 200);
    }
    return "";
  }

  // Follows the remedy that the refusal aRead of aTable names in aDir, a copy of the folder as the
  // refusing open left it: the journals it names are moved, no other (one the open replays itself
  // is the way back of a torn plain commit). The table must then read as after one of the allowed
  // prefixes aFrom..aTo of aExpected, or its recovered table hold what JudgeRecovered asks. "" when
  // it does.
  // aHoldFrom: no plain commit to the table began after that fail-safe commit (a torn plain commit
  // may take records of its blocks with it: it promises nothing after a power loss).
  static std::string FollowRemedy(const fs::path& aDir, char aTable, const std::string& aRead,
                                  const std::vector<std::string>& aExpected, size_t aFrom, size_t aTo, bool aHoldFrom) {
    const bool moveJournals = aRead.find("Move the journal") != std::string::npos;
    const bool recover = aRead.find("TableRecover") != std::string::npos;
    const bool openAgain = aRead.find("again at the next open") != std::string::npos;
    if (!moveJournals && !recover && !openAgain) return "the refusal names no remedy";
    if (moveJournals) {
      const std::set<std::string> named = NamedJournals(aRead);
      if (named.empty()) return "the refusal asks to move journals it does not name";
      for (const std::string& name : named) fs::remove(aDir / name);
    }
    const TChildRun run = RunInChild([&] {
      AsInAnotherBoot();
      TChildEngine engine(aDir);
      const UnicodeString table = TableName(aTable);
      if (!recover) {
        const std::string read = ReadTableWhole(*engine.Db, table);
        for (size_t k = aFrom; k <= aTo && k < aExpected.size(); ++k)
          if (read == aExpected[k]) return std::string();
        return "the table then reads as no allowed prefix: " + WholeTableProblems(read) + read.substr(0, 300);
      }
      if (const uint32_t r = RecoverTable(*engine.Db, table)) return "the recover answered " + std::to_string(r);
      const std::string recovered = ReadTableWhole(*engine.Db, table + u"_Recovered");
      const std::string problems = WholeTableProblems(recovered);
      if (!problems.empty()) return problems;
      if (std::string judged = JudgeRecovered(recovered, aExpected, aFrom, aTo, aHoldFrom); !judged.empty()) return judged;
      const std::multiset<std::string> failed = StorageOrder(ReadTableWhole(*engine.Db, table + u"_Failed"));
      std::string out = kFailedCount + std::to_string(failed.size()) + "\n";
      for (const std::string& line : failed) out += line + "\n";
      return out;
    });
    if (!run.Succeeded()) return "the process that followed the remedy ended with " + run.Describe();
    if (run.Output.rfind(kFailedCount, 0) == 0) {
      FailedRecords += std::stoll(run.Output.substr(kFailedCount.size()));
      LastFailedRecords = run.Output.substr(run.Output.find('\n') + 1);
      return "";
    }
    return run.Output;
  }
  // The records the recovers of the remedies followed placed in their failed tables, in all, and
  // those of the last recover, one line each in storage order.
  static inline int64_t FailedRecords = 0;
  static inline std::string LastFailedRecords;
  static inline const std::string kFailedCount = "\x02" "failed records ";

  // Writes a failing state's files to aDir and, beside them, "calls.txt": every recorded call up to
  // the cut and whether the device kept it (for a look at one state by hand).
  void DumpState(const TCrashState& aState, const fs::path& aDir) const {
    WriteCrashState(aState.Files, aDir);
    std::ofstream out(aDir.string() + ".calls.txt");
    out << aState.What << "\n";
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    for (size_t i = 0; i < aState.Kept.size(); ++i)
      out << i + 1 << (aState.Kept[i] ? " kept " : " LOST ") << calls[i].Kind << " file " << calls[i].File << " "
          << calls[i].Name << (calls[i].Name2.empty() ? "" : " -> " + calls[i].Name2) << " at " << calls[i].Offset
          << " bytes " << calls[i].Data.size() << "\n";
  }

  // Opens every state aOptions builds in a fresh process and judges each table. Answers the tally
  // by verdict; the states that fail are described in aFailures.
  std::map<TVerdict, int> Sweep(const TCrashStateOptions& aOptions, std::string& aFailures) {
    std::map<TVerdict, int> tally;
    States->Build(aOptions, [&](const TCrashState& aState) {
      JudgeState(aState, tally, aFailures);
      return true;
    });
    fs::remove_all(fs::path(Logs.Path) / "state");
    return tally;
  }

  // Opens aState in a fresh process and judges each table: its verdicts counted in aTally, the
  // tables that fail described in aFailures.
  void JudgeState(const TCrashState& aState, std::map<TVerdict, int>& aTally, std::string& aFailures) {
    const fs::path state = fs::path(Logs.Path) / "state";
    WriteCrashState(aState.Files, state);
    const TChildRun run = RunInChild([&] {
      AsInAnotherBoot();
      TChildEngine engine(state);
      return ReadTables(*engine.Db);
    });
    if (!run.Succeeded()) {
      ADD_FAILURE() << aState.What << ": the process that opened it ended with " << run.Describe();
      return;
    }
    // Every file of a state is the workload's own: a journal set aside as not of its files was
    // judged by a wrong identity (a commit by another process is another writer: its journals
    // may be).
    for (const auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().find(".aside") != std::string::npos) {
        ++AsideStates;
        if (std::getenv("ZF_CRASH_STATES_DUMP"))
          DumpState(aState, fs::path(std::getenv("ZF_CRASH_STATES_DUMP")) / ("aside" + std::to_string(AsideStates)));
        if (!Workloads()[Workload].ProcessPerCommit)
          aFailures += aState.What + ": the journal " + e.path().filename().string() +
                       " was set aside as not of its files\n";
        break;
      }
    for (const auto& [table, read] : SplitReads(run.Output)) {
      const auto [from, to] = Allowed(aState, table);
      const std::vector<std::string>& expected = Expected[table];
      TVerdict verdict = TVerdict::Mixed;
      std::string detail;
      // Commits of the other table leave this one's read as it was: any prefix that reads so counts.
      for (size_t k = from; k <= to && k < expected.size(); ++k)
        if (read == expected[k]) verdict = TVerdict::Whole;
      for (size_t k = 0; k < from && k < expected.size() && verdict == TVerdict::Mixed; ++k)
        if (read == expected[k]) {
          verdict = TVerdict::LostFailSafeCommit;
          detail = "reads as after " + std::to_string(k) + " commits, the fail-safe commit " + std::to_string(from) +
                   " returned";
        }
      if (verdict == TVerdict::Mixed && read.rfind("refused ", 0) == 0) {
        const fs::path copy = fs::path(Logs.Path) / "remedy";
        fs::remove_all(copy);
        fs::copy(state, copy, fs::copy_options::recursive);
        bool holdFrom = from > 0;
        for (size_t k = from; k < to; ++k)
          if (!Workloads()[Workload].Steps[k].FailSafe && Workloads()[Workload].Steps[k].Table == table) holdFrom = false;
        const std::string problem = FollowRemedy(copy, table, read, expected, from, to, holdFrom);
        verdict = problem.empty() ? TVerdict::RefusedWithRemedy : TVerdict::RefusedWithoutRemedy;
        detail = problem + "; the refusal: " + read.substr(0, 300);
        fs::remove_all(copy);
      } else if (verdict == TVerdict::Mixed) {
        detail = "against after " + std::to_string(to) + " commits:\n" + SnapshotDifference(expected[to], read);
      }
      ++aTally[verdict];
      // Each failing state in a folder of its own, its verdict beside its calls.
      if (verdict != TVerdict::Whole && verdict != TVerdict::RefusedWithRemedy && std::getenv("ZF_CRASH_STATES_DUMP")) {
        const fs::path dump =
            fs::path(std::getenv("ZF_CRASH_STATES_DUMP")) / ("failed" + std::to_string(++FailedStates));
        DumpState(aState, dump);
        std::ofstream(dump.string() + ".verdict.txt") << "table " << table << ": " << VerdictName(verdict) << ": "
                                                      << detail << "\n";
      }
      if (verdict != TVerdict::Whole && verdict != TVerdict::RefusedWithRemedy)
        aFailures += std::string("table ") + table + ", " + aState.What + ": " + VerdictName(verdict) + ": " +
                     detail + "\n";
    }
  }

  // Sweeps the workloads aWorkloads (all when empty); every state must pass.
  void SweepAll(int32_t aRecords, const TCrashStateOptions& aOptions, std::vector<size_t> aWorkloads = {}) {
    // ZF_CRASH_STATES_WORKLOADS="2,4" sweeps those of all workloads (e.g. one per process).
    if (const char* only = std::getenv("ZF_CRASH_STATES_WORKLOADS"); only && aWorkloads.empty()) {
      std::istringstream in(only);
      for (std::string item; std::getline(in, item, ',');)
        if (!item.empty() && size_t(std::stoul(item)) < Workloads().size()) aWorkloads.push_back(std::stoul(item));
    }
    if (aWorkloads.empty())
      for (size_t w = 0; w < Workloads().size(); ++w) aWorkloads.push_back(w);
    for (const size_t w : aWorkloads) {
      SCOPED_TRACE(Workloads()[w].Name);
      const auto started = std::chrono::steady_clock::now();
      ASSERT_NO_FATAL_FAILURE(Prepare(w, aRecords));
      std::string failures;
      AsideStates = 0;
      FailedRecords = 0;
      const std::map<TVerdict, int> tally = Sweep(aOptions, failures);
      std::string line;
      int states = 0;
      for (const auto& [verdict, count] : tally) {
        line += std::string(line.empty() ? "" : ", ") + VerdictName(verdict) + " " + std::to_string(count);
        states += count;
      }
      std::printf("%s: %zu calls recorded, %d table reads in %.1f s: %s\n", Workloads()[w].Name,
                  States->RecordedCalls().size(), states,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), line.c_str());
      std::printf("states with a journal set aside: %d\n", AsideStates);
      std::printf("records in the failed tables of the recovers: %lld\n", static_cast<long long>(FailedRecords));
      EXPECT_EQ(failures.substr(0, 6000), "");
    }
  }

  // The states of the test of an earlier plain journal left on the device (below), seeds
  // aFirstSeed to aLastSeed.
  void SweepEarlierJournal(uint32_t aFirstSeed, uint32_t aLastSeed) {
    std::map<TVerdict, int> tally;
    std::string failures;
    size_t states = 0;
    for (const size_t w : {size_t(1), size_t(2), size_t(9)}) {
      SCOPED_TRACE(Workloads()[w].Name);
      ASSERT_NO_FATAL_FAILURE(Prepare(w, 30));
      const std::vector<TCrashCall>& calls = States->RecordedCalls();
      const auto isTable = [&](const TCrashCall& aCall) {
        return aCall.File < BeforeNames.size() &&
               (BeforeNames[aCall.File].rfind("T.", 0) == 0 || BeforeNames[aCall.File].rfind("U.", 0) == 0);
      };
      std::map<int, size_t> begins, ends;
      for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].Kind == 'k') {
          std::istringstream in(calls[i].Name);
          std::string what;
          int n = 0;
          in >> what >> n;
          (what == "begin" ? begins : ends)[n] = i;
        }
      const auto& steps = Workloads()[w].Steps;
      for (size_t k = 1; k < steps.size(); ++k) {
        if (steps[k].FailSafe || !ends.count(int(k))) continue;
        const size_t begin = begins.at(int(k)), cut = ends.at(int(k)) + 1;
        // The earlier commits' last small write of a journal file: its cleared count.
        size_t clearing = SIZE_MAX;
        for (size_t i = 0; i < begin; ++i)
          if (calls[i].Kind == 'w' && !isTable(calls[i]) && calls[i].Data.size() <= 16) clearing = i;
        for (uint32_t seed = aFirstSeed; seed <= aLastSeed; ++seed) {
          std::mt19937 random(seed * 7919u + uint32_t(k));
          TCrashState state;
          state.Cut = cut;
          state.Kept.assign(cut, true);
          if (seed % 2 == 1 && clearing != SIZE_MAX) state.Kept[clearing] = false;
          // From seed 7 on, the earlier commits' table writes thinned too (a write a sync made
          // durable stays whatever is asked).
          if (seed > 6)
            for (size_t i = 0; i < begin; ++i)
              if (calls[i].Kind == 'w' && isTable(calls[i]) && random() % 3 == 0) state.Kept[i] = false;
          bool some = false;
          for (size_t i = begin; i < cut; ++i) {
            if (calls[i].Kind == 'k') continue;
            if (!isTable(calls[i]))
              state.Kept[i] = false;
            else if (calls[i].Kind == 'w')
              some = (state.Kept[i] = (random() % 3) != 0) || some;
          }
          if (!some) continue;
          state.Files = States->Apply(cut, state.Kept);
          for (size_t j = 0; j < cut; ++j)
            if (calls[j].Kind == 'k') state.Marks.push_back(calls[j].Name);
          state.What = std::string(Workloads()[w].Name) + ", commit " + std::to_string(k) + " seed " +
                       std::to_string(seed) + (seed % 2 == 1 ? ", the earlier clearing write lost" : "") +
                       (seed > 6 ? ", the earlier table writes thinned" : "") +
                       ": its journal writes lost, a subset of its table writes kept";
          JudgeState(state, tally, failures);
          ++states;
        }
      }
    }
    std::printf("%zu states: %s\n", states, TallyText(tally).c_str());
    EXPECT_GE(states, 4u);
    EXPECT_EQ(failures.substr(0, 6000), "");
  }

  // Whether aCall is a call on one of T's files.
  bool IsOfT(const TCrashCall& aCall) const {
    return aCall.File < BeforeNames.size() && BeforeNames[aCall.File].rfind("T.", 0) == 0;
  }
  // The commit each recorded call belongs to (-1 outside any), by the workload's marks.
  std::vector<int> CommitOfEachCall() const {
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    std::vector<int> commit(calls.size(), -1);
    int current = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].Kind == 'k') {
        std::istringstream in(calls[i].Name);
        std::string what;
        int n = 0;
        in >> what >> n;
        current = what == "begin" ? n : -1;
      }
      commit[i] = current;
    }
    return commit;
  }

  // The open of crash state aBase (which puts a commit back), recorded in a process of its own
  // (aMinWrites writes of it at least), and a power loss during it: every cut of its writes and
  // syncs, prefixes, random subsets and torn sectors, each state opened as after a reboot and
  // judged as a whole commit or a refusal with a remedy that works.
  void SweepThePutBackOf(const TCrashState& aBase, size_t aMinWrites) {
    const fs::path dir = fs::path(Logs.Path) / "putback";
    fs::remove_all(dir);
    WriteCrashState(aBase.Files, dir);
    const fs::path folder = fs::canonical(dir), log = fs::path(Logs.Path) / "putback-record";
    fs::remove(log);
    const TFolderBefore before = TakeFolder(folder);
    const int status =
        RunRecorded({"/proc/self/exe", "--gtest_filter=CrashStateWorkload.RunsWhenAsked", "--gtest_brief=1"}, folder,
                    log, {"ZF_CRASH_OPEN_ONLY=1", "ZF_CRASH_FOLDER=" + folder.string(), UntimedFlushes()});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the open ended with status " << status;
    const TCrashStates putBack(before, ReadCrashRecord(log));
    size_t writes = 0;
    for (const TCrashCall& call : putBack.RecordedCalls()) writes += call.Kind == 'w';
    ASSERT_GE(writes, aMinWrites) << "the open put nothing back";
    TCrashStateOptions options;
    options.PrefixesPerCut = -1;
    options.SubsetsPerCut = 4;
    options.TornPerCut = -1;
    options.LostPerCut = -1;
    std::map<TVerdict, int> tally;
    std::string failures;
    const size_t states = putBack.Build(options, [&](const TCrashState& aState) {
      TCrashState state = aState;
      state.Marks = aBase.Marks;
      state.What = "the put-back's " + aState.What;
      JudgeState(state, tally, failures);
      return true;
    });
    std::printf("%zu calls of the put-back, %zu states: %s\n", putBack.RecordedCalls().size(), states, TallyText(tally).c_str());
    EXPECT_GE(states, 3u);
    EXPECT_EQ(failures.substr(0, 6000), "");
  }

  // Of the record of the variable tables' workload (Prepare(5, ...)): the state whose open puts
  // T.zf1 back (a write of the first plain commit to it torn, every other sector kept, the calls
  // after it lost, cut after the fail-safe commit's first sync of a file of T).
  TCrashState TornPutBackState() {
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    const auto isT = [&](const TCrashCall& aCall) { return IsOfT(aCall); };
    const std::vector<int> commit = CommitOfEachCall();
    size_t cut = 0;
    for (size_t i = 0; i < calls.size() && !cut; ++i)
      if (commit[i] == 4 && calls[i].Kind == 's' && isT(calls[i])) cut = i + 1;
    EXPECT_NE(cut, 0u);
    if (!cut) return {};
    size_t torn = SIZE_MAX;
    for (size_t i = 0; i < cut && torn == SIZE_MAX; ++i)
      if (commit[i] == 0 && calls[i].Kind == 'w' && isT(calls[i]) && BeforeNames[calls[i].File] == "T.zf1" &&
          calls[i].Data.size() > 4096)
        torn = i;
    EXPECT_NE(torn, SIZE_MAX);
    if (torn == SIZE_MAX) return {};
    TCrashState base;
    base.Cut = cut;
    base.Kept.assign(cut, false);
    for (size_t j = 0; j <= torn; ++j) base.Kept[j] = true;
    const TCrashCall& c = calls[torn];
    std::vector<bool> kept(size_t((c.Offset + int64_t(c.Data.size()) - 1) / 512 - c.Offset / 512 + 1));
    for (size_t s = 0; s < kept.size(); ++s) kept[s] = s % 2 == 0;
    base.Files = States->Apply(cut, base.Kept, torn, kept);
    for (size_t j = 0; j < cut; ++j)
      if (calls[j].Kind == 'k') base.Marks.push_back(calls[j].Name);

    return base;
  }

  // Judges the one state the sweep of the variable tables in three files (aRecords records, seed
  // aSeed, 20 cuts) built as aCut...aSubset; no journal may be set aside.
  void JudgeOneSweptState(int32_t aRecords, uint32_t aSeed, const std::string& aCut, const std::string& aSubset,
                          size_t aWorkload = 5, size_t aMaxCuts = 20) {
    ASSERT_NO_FATAL_FAILURE(Prepare(aWorkload, aRecords));
    TCrashStateOptions options;
    options.PrefixesPerCut = -1;
    options.SubsetsPerCut = 4;
    options.TornPerCut = -1;
    options.LostPerCut = -1;
    options.MaxCuts = aMaxCuts;
    options.Seed = aSeed;
    std::map<TVerdict, int> tally;
    std::string failures;
    int found = 0;
    AsideStates = 0;
    States->Build(options, [&](const TCrashState& aState) {
      if (aState.What.rfind(aCut, 0) == 0 && aState.What.find(aSubset) != std::string::npos) {
        ++found;
        JudgeState(aState, tally, failures);
      }
      return true;
    });
    ASSERT_EQ(found, 1);
    EXPECT_EQ(AsideStates, 0);
    EXPECT_EQ(failures, "");
  }

  void CopyTo(const fs::path& aDir) {
    fs::remove_all(aDir);
    fs::copy(Pristine.Path, aDir, fs::copy_options::recursive);
  }

  static inline const std::string kSeparator = "\n\x01--\n";
  TempDir Pristine, Work, Recorded, Logs;
  size_t Workload = 0;
  int32_t Records = 0;
  int AsideStates = 0, FailedStates = 0;
  // The names of the folder's files before the workload ran, by the number TCrashStates gives them.
  std::vector<std::string> BeforeNames;
  std::map<char, std::vector<std::string>> Expected;
  std::unique_ptr<TCrashStates> States;

  // Of the enciphered workload's first commit (plain, to T: it deletes record 2, which frees the
  // place of its memo, and inserts record 10002, whose BLOB takes that place), a power loss right
  // after it returned that keeps, of its writes to T.zf1, those at the offsets of one case of
  // aCases, and loses the rest with its journal: T is refused, and its recover gives back only
  // versions of records some commit wrote, record 10002 and those of before in one of its tables.
  struct TKeptWrites {
    const char* What;
    std::set<int64_t> Kept;
  };
  void RecoverFirstCommitOfTheEncipheredWorkload(const std::vector<TKeptWrites>& aCases) {
    ASSERT_NO_FATAL_FAILURE(Prepare(9, 100));
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    size_t cut = 0;
    for (size_t i = 0; i < calls.size() && cut == 0; ++i)
      if (calls[i].Kind == 'k' && calls[i].Name == "end 0") cut = i + 1;
    ASSERT_GT(cut, 0u);
    const std::vector<std::string>& expected = Expected['T'];
    for (const TKeptWrites& one : aCases) {
      SCOPED_TRACE(one.What);
      std::vector<bool> keep(cut);
      size_t keptWrites = 0;
      for (size_t i = 0; i < cut; ++i) {
        keep[i] = calls[i].Kind != 'w' || one.Kept.count(calls[i].Offset) != 0;
        keptWrites += calls[i].Kind == 'w' && keep[i];
      }
      ASSERT_EQ(keptWrites, one.Kept.size());
      const fs::path state = fs::path(Logs.Path) / "state";
      WriteCrashState(States->Apply(cut, keep), state);

      const TChildRun run = RunInChild([&] {
        AsInAnotherBoot();
        TChildEngine engine(state);
        std::string out = ReadTableWhole(*engine.Db, u"T").substr(0, 12) + kSeparator;
        if (const uint32_t r = RecoverTable(*engine.Db, u"T")) return "the recover answered " + std::to_string(r);
        return out + ReadTableWhole(*engine.Db, u"T_Recovered") + kSeparator + ReadTableWhole(*engine.Db, u"T_Failed");
      });
      ASSERT_TRUE(run.Succeeded()) << run.Describe();
      const size_t first = run.Output.find(kSeparator), second = run.Output.find(kSeparator, first + 1);
      ASSERT_NE(second, std::string::npos) << run.Output.substr(0, 400);
      EXPECT_EQ(run.Output.substr(0, first), "refused 8962");
      const std::string table = run.Output.substr(first + kSeparator.size(), second - first - kSeparator.size());
      const std::string failed = run.Output.substr(second + kSeparator.size());
      EXPECT_EQ(WholeTableProblems(table), "");
      EXPECT_EQ(JudgeRecovered(table, expected, 0, 1, false), "");
      // Record 10002 and the records of before are all in one of the two tables.
      EXPECT_NE((table + failed).find("\n10002|"), std::string::npos);
      EXPECT_GE(StorageOrder(table).size() + StorageOrder(failed).size(), StorageOrder(expected[0]).size());
    }
  }
};

// A short sweep: fail-safe commits, then plain commits; a few cuts, each cut a few ways (a prefix, a
// torn write, a lost flag write or unlink).
TEST_F(CrashStates, EveryStateReadsAsWholeCommitsOrIsRefusedWithARemedy) {
  TCrashStateOptions options;
  options.MaxCuts = 3;
  options.PrefixesPerCut = 1;
  options.SubsetsPerCut = 0;
  options.TornPerCut = 1;
  options.LostPerCut = 1;
  SweepAll(20, options, {0, 1});
}

// A fail-safe commit writes its journal's header and records in one call and syncs them once. A
// power loss before that sync returned may keep any sectors of the write: a header that counts
// records which do not all check, over a new file (the first commit) or over the earlier commits'
// records in the kept file. No table file is written yet: T reads as before the commit, never
// refused, as after a reboot; a state that keeps the whole write (the commit goes on) reads as the
// commit or as before it.
TEST_F(CrashStates, AFailSafeJournalsOneWriteTornByAPowerLossLeavesTheTableAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Prepare(0, 20));
  const std::vector<TCrashCall>& calls = States->RecordedCalls();
  const std::vector<int> commit = CommitOfEachCall();
  int checked = 0;
  for (int k = 0; k < int(Workloads()[0].Steps.size()); ++k) {
    // The commit's first write at the start of a file that is not T's: the journal's one call.
    size_t write = SIZE_MAX;
    for (size_t i = 0; i < calls.size() && write == SIZE_MAX; ++i)
      if (commit[i] == k && calls[i].Kind == 'w' && !IsOfT(calls[i]) && calls[i].Offset == 0) write = i;
    ASSERT_NE(write, SIZE_MAX) << "commit " << k;
    ASSERT_GT(calls[write].Data.size(), 1024u) << "the header goes with the records";
    ASSERT_LT(write + 1, calls.size());
    EXPECT_EQ(calls[write + 1].Kind, 's') << "the one write is synced at once";
    const size_t sectors = (calls[write].Data.size() + 511) / 512;
    struct TTear {
      const char* What;
      std::function<bool(size_t)> Kept;  // of each sector of the write
    } tears[] = {
        {"the header's sector alone", [](size_t aSector) { return aSector == 0; }},
        {"every other sector", [](size_t aSector) { return aSector % 2 == 0; }},
        {"all but the last sector", [&](size_t aSector) { return aSector + 1 < sectors; }},
        {"all but a sector of the middle", [&](size_t aSector) { return aSector != sectors / 2; }},
        {"every sector", [](size_t) { return true; }},
    };
    for (const TTear& tear : tears) {
      SCOPED_TRACE("commit " + std::to_string(k) + ", kept of its journal's write: " + tear.What);
      std::vector<bool> keep(write + 1, true), kept(sectors);
      for (size_t s = 0; s < sectors; ++s) kept[s] = tear.Kept(s);
      const fs::path state = fs::path(Logs.Path) / "state";
      WriteCrashState(States->Apply(write + 1, keep, write, kept), state);
      const TChildRun run = RunInChild([&] {
        AsInAnotherBoot();
        TChildEngine engine(state);
        return ReadTableWhole(*engine.Db, u"T");
      });
      ASSERT_TRUE(run.Succeeded()) << run.Describe();
      const bool whole = std::string(tear.What) == "every sector";
      const std::string& before = Expected['T'][size_t(k)];
      if (whole && run.Output != before) {
        EXPECT_EQ(run.Output, Expected['T'][size_t(k) + 1]) << run.Output.substr(0, 300);
      } else {
        EXPECT_EQ(run.Output, before) << run.Output.substr(0, 300);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 15);
}

// Every workload: every cut, every prefix, torn write, lost unlink and lost flag write.
TEST_F(CrashStates, SlowEveryStateOfEveryCut) {
  TCrashStateOptions options;
  options.PrefixesPerCut = -1;
  options.SubsetsPerCut = 4;
  options.TornPerCut = -1;
  options.LostPerCut = -1;
  // ZF_CRASH_STATES_MAX_CUTS=n spreads the sweep over n cuts of each workload only.
  if (const char* cuts = std::getenv("ZF_CRASH_STATES_MAX_CUTS")) options.MaxCuts = size_t(std::atoi(cuts));
  // ZF_CRASH_STATES_SEED and ZF_CRASH_RECORDS sweep other random subsets and table sizes.
  if (const char* seed = std::getenv("ZF_CRASH_STATES_SEED")) options.Seed = uint32_t(std::strtoul(seed, nullptr, 10));
  int32_t records = 100;
  if (const char* n = std::getenv("ZF_CRASH_RECORDS"); n && std::atoi(n) > 0) records = std::atoi(n);
  SweepAll(records, options);
}

// The enciphered workload of the sweep above, alone. Among its power-loss states, "cut after call
// 22 of 96 (14 not durable): random subset 4" and "cut after call 25 of 96 (15 not durable): random
// subset 1" are refused (8962), and their recover must not give back record 10002 with record 2's
// memo as its BLOB ("10002|n22|null|blob:16:..."), a record no commit wrote: the place that the
// first commit gave from record 2's memo to 10002's BLOB, its write lost, lies in a block that
// also holds a live place that no record, live or deleted, names.
TEST_F(CrashStates, SlowEveryStateOfTheEncipheredWorkloadRecoversNoRecordNoCommitWrote) {
  TCrashStateOptions options;
  options.PrefixesPerCut = -1;
  options.SubsetsPerCut = 4;
  options.TornPerCut = -1;
  options.LostPerCut = -1;
  ASSERT_EQ(std::string(Workloads()[9].Name).rfind("enciphered tables", 0), 0u);
  SweepAll(100, options, {9});
}

// The variable tables in three files: two plain commits to T (the second one grows its files by
// many records with memos and BLOBs) are not on the device yet when a fail-safe commit to T syncs
// its first file or two and the power goes. Of each write of the plain commits to T's files the
// device kept every other sector (the writes before it whole, the ones after it lost): T's plain
// journal is stale (a later commit wrote a file it names) but the files it left half-written hold
// torn blocks, and T's fail-safe journal cannot be replayed (T.bl is older than it found). T must be
// refused, and its recover give back only versions of records some commit wrote, memos and BLOBs
// too: no record whose sectors are of two commits, no BLOB with bytes of a write torn.
TEST_F(CrashStates, TornWritesOfPlainCommitsBeforeAFailSafeOneAreRecoveredAsWholeVersions) {
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 100));
  const std::vector<TCrashCall>& calls = States->RecordedCalls();
  const auto isT = [&](const TCrashCall& aCall) { return IsOfT(aCall); };
  const std::vector<int> commit = CommitOfEachCall();
  // The cuts: right after each of the fail-safe commit's first two syncs of a file of T.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < calls.size() && cuts.size() < 2; ++i)
    if (commit[i] == 4 && calls[i].Kind == 's' && isT(calls[i])) cuts.push_back(i + 1);
  ASSERT_EQ(cuts.size(), 2u);
  std::map<TVerdict, int> tally;
  std::string failures;
  size_t states = 0;
  TCrashState killed;  // the first torn write of the first commit to T.zf1 of more than one block
  for (const size_t cut : cuts) {
    for (size_t torn = 0; torn < cut; ++torn) {
      const TCrashCall& c = calls[torn];
      const int64_t end = c.Offset + int64_t(c.Data.size()) - 1;
      const size_t sectors = c.Kind == 'w' && !c.Data.empty() ? size_t(end / 512 - c.Offset / 512 + 1) : 0;
      if ((commit[torn] != 0 && commit[torn] != 2) || sectors < 2 || !isT(c)) continue;
      // A write that a sync of its file before the cut made durable is not torn.
      bool durable = false;
      for (size_t j = torn + 1; j < cut; ++j) durable = durable || (calls[j].Kind == 's' && calls[j].File == c.File);
      if (durable) continue;
      TCrashState state;
      state.Cut = cut;
      state.Kept.assign(cut, false);
      for (size_t j = 0; j <= torn; ++j) state.Kept[j] = true;
      std::vector<bool> kept(sectors);
      for (size_t s = 0; s < sectors; ++s) kept[s] = s % 2 == 0;
      state.Files = States->Apply(cut, state.Kept, torn, kept);
      for (size_t j = 0; j < cut; ++j)
        if (calls[j].Kind == 'k') state.Marks.push_back(calls[j].Name);
      state.What = "cut after call " + std::to_string(cut) + ": call " + std::to_string(torn + 1) +
                   " torn (every other sector), the calls after it lost";
      JudgeState(state, tally, failures);
      ++states;
      if (commit[torn] == 0 && BeforeNames[c.File] == "T.zf1" && c.Data.size() > 4096 && !killed.Cut) killed = state;
    }
  }
  EXPECT_GE(states, 10u);
  EXPECT_EQ(tally[TVerdict::Whole] + tally[TVerdict::RefusedWithRemedy], int(2 * states));
  EXPECT_EQ(failures.substr(0, 6000), "");

  // The open that puts T.zf1 back is killed before each of its writes in turn: the next open puts
  // it back again, whole.
  ASSERT_NE(killed.Cut, 0u);
  const fs::path dir = fs::path(Logs.Path) / "killed";
  int kills = 0;
  for (int64_t write = 1; write < 60; ++write) {
    WriteCrashState(killed.Files, dir);
    const TChildRun run = RunInChild([&] {
      TFileFaults faults;
      TFileFaults::KillAtWrite(write);
      AsInAnotherBoot();
      TChildEngine engine(dir);
      TFileFaults::KillAtWrite(0);
      return std::string();
    });
    if (!run.Killed()) break;
    ++kills;
    TCrashState state = killed;
    state.Files.clear();
    for (const auto& e : fs::directory_iterator(dir))
      state.Files[e.path().filename().string()] = ReadWholeFile(e.path());
    state.What += ", the open that put it back killed before its write " + std::to_string(write);
    JudgeState(state, tally, failures);
  }
  EXPECT_GE(kills, 3);
  EXPECT_EQ(failures.substr(0, 6000), "");
}

// The plain commits on static tables at 20 records, the state the sweep of every cut built with
// seed 11 over 10 cuts as "cut after call 40 of 46 (29 not durable): random subset 3". T is refused
// (8962, its writes did not all reach the disk). The second commit deleted record 9 and gave its
// slot (9 of the block of records, which the third commit rewrote) to 11000, and the place of
// record 9's BLOB (slot 4 of a block of BLOBs, one data segment) to 11000's memo; its write of that
// block was lost, which still holds record 9's BLOB live. Nothing else names the place: record 9
// left nothing in the blocks of records, and 11000's memo reaches every part of record 9's tree, so
// the block holds no live part that no record reaches. What shows the block stale is 11001's BLOB,
// which the same commit put in that block under slot 10, a slot the block (9 slots) does not hold,
// named from a block of records newer than it: the recover sends 11000 to the failed table with its
// memo (and the records of newer blocks whose memos and BLOBs lie in that block, records 8, 10 and
// 11 among them, with theirs), never giving back "11000|n35|blob:1379:...|null" (record 9's BLOB as
// its memo).
TEST_F(CrashStates, ThePlainCommitsAt20RecordsAtACutWithARandomSubsetRecoverNoRecordNoCommitWrote) {
  FailedRecords = 0;
  LastFailedRecords.clear();
  JudgeOneSweptState(20, 11, "cut after call 40 of 46 ", "random subset 3", 1, 10);
  // 11000 is not lost: the failed table holds it.
  EXPECT_NE(("\n" + LastFailedRecords).find("\n11000|"), std::string::npos) << LastFailedRecords;
}

// The variable tables in three files at 60 records, every call kept up to the folder's close (the
// journals still there) but two: the write of the plain commit's journal for the commit that grows
// T (its third commit), torn in six sector patterns (the first half, every other sector, four
// random halves: the last record cut short or failing its check), and the clearing of its count
// (lost, or kept). The commit's files were written whole, and the fail-safe commits after it (to U,
// then to T) were synced: T's files hold a later commit of the same writer. The damaged journal
// refuses T, whose whole records it names; U, whose files carry unmarked a later LSN of that
// writer, is not taken for a table its unread records may name: it opens with the records of the
// fail-safe commit to U that returned before the power loss (11002 among them), never marked
// half-written, so no recover of a whole table can leave them out.
TEST_F(CrashStates, ATornPlainJournalWhoseFilesALaterCommitWroteLosesNoRecordOfAFailSafeCommit) {
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 60));
  const std::vector<TCrashCall>& calls = States->RecordedCalls();
  const std::vector<int> commit = CommitOfEachCall();
  std::set<size_t> journals;
  for (const TCrashCall& c : calls)
    if ((c.Kind == 'c' || c.Kind == 'l') && c.Name.size() > 4 && c.Name.compare(c.Name.size() - 4, 4, ".z$2") == 0)
      journals.insert(c.File);
  size_t torn = SIZE_MAX, clearing = SIZE_MAX;
  for (size_t i = 0; i < calls.size(); ++i) {
    const TCrashCall& c = calls[i];
    if (commit[i] != 2 || c.Kind != 'w' || !journals.count(c.File)) continue;
    if (c.Offset == 0 && c.Data.size() > 8192 && torn == SIZE_MAX) torn = i;
    if (c.Offset == 4 && c.Data == std::string(4, '\0')) clearing = i;
  }
  ASSERT_NE(torn, SIZE_MAX) << "the journal of the commit that grows T";
  ASSERT_NE(clearing, SIZE_MAX) << "its clearing";
  // The cut before the journals are deleted (the folder's close).
  size_t cut = calls.size();
  for (size_t i = clearing; i < calls.size() && cut == calls.size(); ++i)
    if (calls[i].Kind == 'u' && calls[i].Name.find(".z$2") != std::string::npos) cut = i;
  TCrashState state;
  state.Cut = cut;
  state.Kept.assign(cut, true);
  std::map<TVerdict, int> tally;
  std::string failures;
  const size_t sectors = (calls[torn].Data.size() + 511) / 512;
  for (const size_t clearingKept : {0, 1}) {
    state.Kept[clearing] = clearingKept != 0;
    for (uint32_t pattern = 0; pattern < 6; ++pattern) {
      // The first half, every other sector, or a random half of them.
      std::vector<bool> kept(sectors);
      std::mt19937 random(pattern);
      for (size_t s = 0; s < sectors; ++s)
        kept[s] = pattern == 0 ? s < sectors / 2 : pattern == 1 ? s % 2 == 0 : random() % 2 == 0;
      state.Files = States->Apply(cut, state.Kept, torn, kept);
      state.Marks.clear();
      for (size_t j = 0; j < cut; ++j)
        if (calls[j].Kind == 'k') state.Marks.push_back(calls[j].Name);
      state.What = "the journal's write of commit 2 torn (pattern " + std::to_string(pattern) + ")" +
                   (clearingKept ? "" : ", its clearing lost");
      JudgeState(state, tally, failures);
    }
  }
  for (const auto& [verdict, count] : tally) std::printf("%s %d\n", VerdictName(verdict), count);
  EXPECT_EQ(failures.substr(0, 6000), "");
}

// Workload 8's table U of 100 records built and committed fail-safe, then a plain commit that
// deletes every fourth record (record 30 among them) and adds records from 14000 on, whose memos
// and BLOBs take the places the deleted ones freed: both reads and both images of U.zf1.
struct TDeleteAndAddRuns {
  TChildRun Built, Changed;
  std::string BeforeFile, AfterFile;
};
TDeleteAndAddRuns DeleteAndAddInWorkload8(const fs::path& aDir) {
  TWorkload workload = Workloads()[8];  // variable tables, everything in the main file
  TDeleteAndAddRuns runs;
  runs.Built = RunInChild([&] {
    TChildEngine engine(aDir);
    const std::unique_ptr<TzfServerDataDict> dict = WorkloadDictionary(workload);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"U", 100, false, dict.get()), 0u);
    EXPECT_EQ(Commit(*engine.Db, {'U', true}, 1, 100), 0u);
    return ReadTableWhole(*engine.Db, u"U");
  });
  if (!runs.Built.Succeeded()) return runs;
  runs.BeforeFile = ReadWholeFile(aDir / "U.zf1");
  runs.Changed = RunInChild([&] {
    TChildEngine engine(aDir);
    EXPECT_EQ(Commit(*engine.Db, {'U', false}, 4, 100), 0u);
    return ReadTableWhole(*engine.Db, u"U");
  });
  if (runs.Changed.Succeeded()) runs.AfterFile = ReadWholeFile(aDir / "U.zf1");
  return runs;
}

// A plain commit to a variable table (BLOBs in its main file) deletes record 30, which frees the
// root of its BLOB, and a new record's memo takes that place; a power loss keeps the commit's block
// of BLOBs and block 0 (marked unsynced) and loses its blocks of records and indexes, so record 30
// still stands and names the new memo's root. The table is refused; its recover must give back
// only versions of records some commit wrote: record 30 goes to the failed table, which keeps the
// memo it names, and no record is lost.
TEST_F(CrashStates, ARecordWhoseBlobRootATornCommitGaveToAnotherRecordIsRecoveredWithoutIt) {
  const fs::path dir = Pristine.Path;
  const TDeleteAndAddRuns runs = DeleteAndAddInWorkload8(dir);
  const TChildRun &built = runs.Built, &changed = runs.Changed;
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  ASSERT_TRUE(changed.Succeeded()) << changed.Describe();
  const std::string &beforeFile = runs.BeforeFile, &afterFile = runs.AfterFile;
  ASSERT_NE(built.Output.find("\n30|"), std::string::npos);
  ASSERT_EQ(changed.Output.find("\n30|"), std::string::npos);

  // The device kept block 0 (with the mark) and the blocks of BLOBs that hold the new memo.
  constexpr size_t kBlock = 4096;
  ASSERT_EQ(afterFile.size() % kBlock, 0u);
  std::string state(afterFile.size(), '\0');
  size_t kept = 0;
  for (size_t at = 0; at < afterFile.size(); at += kBlock) {
    const std::string block = afterFile.substr(at, kBlock);
    if (at == 0 || block.find("memo of record 14002") != std::string::npos) {
      state.replace(at, kBlock, block);
      kept += at != 0;
    } else if (at < beforeFile.size()) {
      state.replace(at, kBlock, beforeFile.substr(at, kBlock));
    }
  }
  ASSERT_EQ(kept, 1u);
  state[19] = 2;                                            // unsynced
  for (size_t i = 184; i < 200; ++i) state[i] = char(0xA5);  // of another boot
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "U.zf1" && e.path().filename() != "zfTrans.cfg") fs::remove(e.path());
  std::ofstream(dir / "U.zf1", std::ios::binary | std::ios::trunc) << state;

  const TChildRun recovered = RunInChild([&] {
    AsInAnotherBoot();
    TChildEngine engine(dir);
    std::string out = ReadTableWhole(*engine.Db, u"U").substr(0, 12) + kSeparator;
    if (const uint32_t r = RecoverTable(*engine.Db, u"U")) return "the recover answered " + std::to_string(r);
    return out + ReadTableWhole(*engine.Db, u"U_Recovered") + kSeparator + ReadTableWhole(*engine.Db, u"U_Failed");
  });
  ASSERT_TRUE(recovered.Succeeded()) << recovered.Describe();
  const size_t first = recovered.Output.find(kSeparator), second = recovered.Output.find(kSeparator, first + 1);
  ASSERT_NE(second, std::string::npos) << recovered.Output.substr(0, 400);
  EXPECT_EQ(recovered.Output.substr(0, first), "refused 8962");
  const std::string table = recovered.Output.substr(first + kSeparator.size(), second - first - kSeparator.size());
  const std::string failed = recovered.Output.substr(second + kSeparator.size());
  EXPECT_EQ(WholeTableProblems(table), "");
  EXPECT_EQ(JudgeRecovered(table, {built.Output, changed.Output}, 0, 1, false), "");
  EXPECT_EQ(table.find("\n30|"), std::string::npos);
  // The failed table holds record 30 with the new memo (20 bytes) as it stands, and otherwise only
  // versions some commit wrote, BLOBs and all; the two tables hold every record.
  const size_t at30 = failed.find("\n30|n18|null|blob:20:");
  ASSERT_NE(at30, std::string::npos) << failed.substr(0, 600);
  std::string others = failed;
  others.erase(at30 + 1, others.find('\n', at30 + 1) - at30);
  EXPECT_EQ(JudgeRecovered(others, {built.Output, changed.Output}, 0, 1, false), "");
  EXPECT_EQ(StorageOrder(table).size() + StorageOrder(failed).size(), StorageOrder(built.Output).size());
}

// The same commit the other way round: the power loss keeps block 0 (marked unsynced) and the
// commit's blocks of records and indexes, where record 30's deleted segment still names the root
// the new memo took. Lost with the block of BLOBs, the place holds record 30's BLOB, which no commit
// gave record 14002: 14002 goes to the failed table with it, and no record is lost. Kept, the
// BLOB is the one the commit wrote: every record comes back whole, none to the failed table.
TEST_F(CrashStates, ARecordNamingTheBlobPlaceOfARecordItsTornCommitDeletedKeepsItOnlyWhenThePlaceWasWritten) {
  const fs::path dir = Pristine.Path;
  const TDeleteAndAddRuns runs = DeleteAndAddInWorkload8(dir);
  const TChildRun &built = runs.Built, &changed = runs.Changed;
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  ASSERT_TRUE(changed.Succeeded()) << changed.Describe();
  const std::string &beforeFile = runs.BeforeFile, &afterFile = runs.AfterFile;
  ASSERT_NE(changed.Output.find("\n14002|"), std::string::npos);
  ASSERT_EQ(changed.Output.find("\n30|"), std::string::npos);
  constexpr size_t kBlock = 4096;
  ASSERT_EQ(afterFile.size() % kBlock, 0u);
  const fs::path state = fs::path(Logs.Path) / "state";

  for (const bool blobsKept : {false, true}) {
    SCOPED_TRACE(blobsKept ? "every block of the commit kept" : "the block of the new memo lost");
    std::string bytes = afterFile;
    size_t lost = 0;
    for (size_t at = kBlock; at < afterFile.size() && !blobsKept; at += kBlock)
      if (std::string_view(afterFile).substr(at, kBlock).find("memo of record 14002") != std::string::npos) {
        bytes.replace(at, kBlock, at < beforeFile.size() ? beforeFile.substr(at, kBlock) : std::string(kBlock, '\0'));
        ++lost;
      }
    ASSERT_EQ(lost, blobsKept ? 0u : 1u);
    bytes[19] = 2;                                            // unsynced
    for (size_t i = 184; i < 200; ++i) bytes[i] = char(0xA5);  // of another boot
    fs::remove_all(state);
    fs::create_directories(state);
    if (fs::exists(dir / "zfTrans.cfg")) fs::copy_file(dir / "zfTrans.cfg", state / "zfTrans.cfg");
    std::ofstream(state / "U.zf1", std::ios::binary) << bytes;

    // The read as it stands, the failed table's fields whose memo or BLOB the recover doubts
    // ("reference:field" each), the recovered table and the failed one.
    const TChildRun recovered = RunInChild([&] {
      AsInAnotherBoot();
      TChildEngine engine(state);
      std::string out = ReadTableWhole(*engine.Db, u"U").substr(0, 12) + kSeparator;
      TzfAbstractTaskInfo* task = nullptr;
      if (const uint32_t r = engine.Db->TableRecover(u"U", u"", task)) return "the recover answered " + std::to_string(r);
      TzfTaskStatus status;
      bool done = false;
      while (task->GetStatus(done, status) == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (const auto* recover = dynamic_cast<TzfServerRecoverTaskInfo*>(task); recover && recover->Container())
        for (const auto& [ref, field] : recover->Container()->srcDoubtedBlobs)
          out += std::to_string(ref) + ":" + std::to_string(field) + " ";
      task->Free();
      if (!done || status.tsErrorCode != 0) return "the recover answered " + std::to_string(status.tsErrorCode);
      return out + kSeparator + ReadTableWhole(*engine.Db, u"U_Recovered") + kSeparator +
             ReadTableWhole(*engine.Db, u"U_Failed");
    });
    ASSERT_TRUE(recovered.Succeeded()) << recovered.Describe();
    const size_t first = recovered.Output.find(kSeparator), second = recovered.Output.find(kSeparator, first + 1),
                 third = recovered.Output.find(kSeparator, second + 1);
    ASSERT_NE(third, std::string::npos) << recovered.Output.substr(0, 400);
    EXPECT_EQ(recovered.Output.substr(0, first), "refused 8962");
    const std::string doubted = recovered.Output.substr(first + kSeparator.size(), second - first - kSeparator.size());
    const std::string table = recovered.Output.substr(second + kSeparator.size(), third - second - kSeparator.size());
    const std::string failed = recovered.Output.substr(third + kSeparator.size());
    EXPECT_EQ(WholeTableProblems(table), "");
    EXPECT_EQ(JudgeRecovered(table, {built.Output, changed.Output}, 0, 1, false), "");
    EXPECT_EQ(StorageOrder(table).size() + StorageOrder(failed).size(), StorageOrder(changed.Output).size());
    if (blobsKept) {
      EXPECT_EQ(StorageOrder(table), StorageOrder(changed.Output));
      EXPECT_EQ(StorageOrder(failed).size(), 0u) << failed.substr(0, 600);
      EXPECT_EQ(doubted, "");
    } else {
      // 14002 (the failed table's only record: the lost block held its BLOB too) with its memo
      // (field 2) doubted: put back, it comes without it.
      EXPECT_EQ(table.find("\n14002|"), std::string::npos);
      EXPECT_NE(failed.find("\n14002|"), std::string::npos) << failed.substr(0, 600);
      EXPECT_EQ(StorageOrder(failed).size(), 1u) << failed.substr(0, 600);
      EXPECT_EQ(std::count(doubted.begin(), doubted.end(), ' '), 1) << doubted;
      EXPECT_EQ(doubted.size() > 3 ? doubted.substr(doubted.size() - 3) : doubted, ":2 ");
    }
  }
}

// Of the writes of the enciphered workload's first commit, a power loss keeps the file's growth and
// two blocks (28, and 44, which it added at the end), among them the block of records that holds
// record 10002, and loses the rest: the blocks of BLOBs, block 0 (which keeps the unsynced mark
// written before) and the block that deleted record 2. The recover must not give back record 10002
// with record 2's memo as its BLOB. The root's block is older than the block of records here, as
// for every record whose BLOB a commit left alone: what tells the two apart is that records 2 and
// 10002 both name it, which the engine never lets happen. The other way round (block 5, of BLOBs,
// kept too: record 2 stands and its memo names the new record's BLOB) must hold the same.
TEST_F(CrashStates, ARecordWhoseBlobPlaceATornCommitTookFromADeletedRecordIsRecoveredWithoutIt) {
  RecoverFirstCommitOfTheEncipheredWorkload({{"the block of BLOBs lost", {28 * 4096, 44 * 4096}},
                                             {"record 2's block lost", {5 * 4096, 28 * 4096, 44 * 4096}}});
}

// As above, but the block that deleted record 2 (7, with the three after it) is kept: record 10002
// alone names the place of record 2's memo, still whole in the block of BLOBs the device kept. No
// root is named twice and the root's block is older than the blocks of records; nor does a deleted
// record name the place: record 10000, inserted by the same commit, took record 2's slot in block 7
// (the freed slot is the first one taken), so nothing of record 2 is left in the file. What is left
// is record 2's other memo, still live in block 5 and named by no record: block 5 is older than a
// commit that freed places in it, and every record whose memo or BLOB lies there, in a block of
// records newer than block 5, goes to the failed table with it (record 10002 among them).
TEST_F(CrashStates, ARecordWhoseBlobPlaceATornCommitTookFromARecordItDeletedIsRecoveredWithoutIt) {
  RecoverFirstCommitOfTheEncipheredWorkload({{"record 2 deleted", {7 * 4096, 28 * 4096, 44 * 4096}}});
}

// A plain commit's journal is the folder's reused file, never synced: after a power loss it may
// still hold an earlier plain commit's records under their complete count (the earlier commit's
// clearing write and all of the later one's journal writes lost) while the later commit's
// write-out reached the table files in part (its half-written mark, some blocks). The earlier
// journal must not be replayed over them as if its own commit had been cut: that gives the file
// the earlier commit's before images under blocks of the later one. Seeded subsets of the later
// commit's table writes (and of the earlier ones'), with and without the earlier clearing write.
TEST_F(CrashStates, AnEarlierPlainJournalLeftOnTheDeviceIsNotReplayedOverALaterCommitsTornWriteOut) {
  SweepEarlierJournal(1, 6);
}

// The same with the earlier commits' table writes thinned too. With no journal replayed (the
// earlier clearing write kept), a plain commit that deleted record 2 and inserted 10002 may lose
// some of its writes so that 10002 names the BLOB place of deleted record 2, which still holds
// record 2's memo (seed 12, commits 1 and 2 of the plain workload), while the freed slot of record
// 2 is the first one the same commit's inserts take and no deleted record names the place: the
// other place of record 2 that no record names tells that block's age, and 10002 goes to the
// failed table.
TEST_F(CrashStates, AnEarlierPlainJournalBesideThinnedWritesOfBothCommitsIsRecoveredAsWholeVersions) {
  SweepEarlierJournal(7, 12);
}

// The torn state of the test above whose open puts T.zf1 back, and a power loss during that open:
// every cut of its writes and syncs, prefixes, random subsets and torn sectors of the put-back's
// writes, each state then opened as after a reboot. Each must read as whole commits or be refused
// with a remedy that works.
TEST_F(CrashStates, SlowAPowerLossDuringThePutBackOfATornPlainCommitLeavesWholeVersions) {
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 100));
  const TCrashState base = TornPutBackState();
  ASSERT_NE(base.Cut, 0u);
  ASSERT_NO_FATAL_FAILURE(SweepThePutBackOf(base, 3));
}

// The construction of the torn-writes test above on other workloads: each multi-sector write of a
// plain commit to T before T's last fail-safe commit torn (every other sector, or a seeded half),
// the calls after it lost, cut after each of that fail-safe commit's first two syncs of a file of
// T, and as it begins: enciphered tables (block 0 under its checksum) and a table of one file with
// a fail-safe commit between its plain ones.
TEST_F(CrashStates, TornWritesOfPlainCommitsOfOtherTablesAreRecoveredAsWholeVersions) {
  std::map<TVerdict, int> tally;
  std::string failures;
  size_t states = 0;
  for (const size_t w : {size_t(2), size_t(9)}) {
    SCOPED_TRACE(Workloads()[w].Name);
    ASSERT_NO_FATAL_FAILURE(Prepare(w, 30));
    const auto& steps = Workloads()[w].Steps;
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    const auto isT = [&](const TCrashCall& aCall) { return IsOfT(aCall); };
    const std::vector<int> commit = CommitOfEachCall();
    int last = -1;
    for (size_t k = 0; k < steps.size(); ++k)
      if (steps[k].Table == 'T' && steps[k].FailSafe) last = int(k);
    ASSERT_GT(last, 0);
    // Also the cut as the fail-safe commit begins (a table of one file has its plain writes
    // durable at the commit's first sync of it).
    std::vector<size_t> cuts;
    for (size_t i = 0; i < calls.size() && cuts.size() < 3; ++i)
      if ((commit[i] == last && calls[i].Kind == 's' && isT(calls[i])) ||
          (calls[i].Kind == 'k' && calls[i].Name == "begin " + std::to_string(last)))
        cuts.push_back(i + 1);
    ASSERT_FALSE(cuts.empty());
    for (const size_t cut : cuts)
      for (size_t torn = 0; torn < cut; ++torn) {
        const TCrashCall& c = calls[torn];
        if (c.Kind != 'w' || c.Data.empty() || !isT(c) || commit[torn] < 0 || commit[torn] >= last ||
            steps[size_t(commit[torn])].FailSafe)
          continue;
        const size_t sectors = size_t((c.Offset + int64_t(c.Data.size()) - 1) / 512 - c.Offset / 512 + 1);
        if (sectors < 2) continue;
        bool durable = false;
        for (size_t j = torn + 1; j < cut; ++j) durable = durable || (calls[j].Kind == 's' && calls[j].File == c.File);
        if (durable) continue;
        for (int pattern = 0; pattern < 2; ++pattern) {
          std::mt19937 random(uint32_t(torn * 31 + cut));
          TCrashState state;
          state.Cut = cut;
          state.Kept.assign(cut, false);
          for (size_t j = 0; j <= torn; ++j) state.Kept[j] = true;
          std::vector<bool> kept(sectors);
          for (size_t s = 0; s < sectors; ++s) kept[s] = pattern == 0 ? s % 2 == 0 : (random() & 1) != 0;
          state.Files = States->Apply(cut, state.Kept, torn, kept);
          for (size_t j = 0; j < cut; ++j)
            if (calls[j].Kind == 'k') state.Marks.push_back(calls[j].Name);
          state.What = std::string(Workloads()[w].Name) + ", cut after call " + std::to_string(cut) + ": call " +
                       std::to_string(torn + 1) +
                       (pattern == 0 ? " torn (every other sector)" : " torn (a seeded half)") +
                       ", the calls after it lost";
          JudgeState(state, tally, failures);
          ++states;
        }
      }
  }
  std::printf("%zu states: %s\n", states, TallyText(tally).c_str());
  EXPECT_GE(states, 4u);
  EXPECT_EQ(failures.substr(0, 6000), "");
}

// The torn state whose open puts T's files back, from two runs of the workload (two writers: the
// same LSNs, other identities), mixed: the stale journal of one run is never put back over files of
// the other. Its files are left as they are (the journal set aside when none is its own), and T
// is not read as if whole.
TEST_F(CrashStates, AStaleJournalPutsBackNoFileOfAnotherRun) {
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 100));
  const TCrashState a = TornPutBackState();
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 100));
  const TCrashState b = TornPutBackState();
  ASSERT_NE(a.Cut, 0u);
  ASSERT_NE(b.Cut, 0u);
  ASSERT_NE(a.Files.at("T.zf1"), b.Files.at("T.zf1"));
  // The journals and files of a, but FilesOfB taken from b.
  struct TCase {
    const char* What;
    std::vector<std::string> FilesOfB;
    bool SetAside;
  };
  const std::vector<TCase> cases{
      {"the journal of one run over every table file of the other",
       {"T.zf1", "T.bl", "T.ix", "U.zf1", "U.bl", "U.ix"},
       true},
      {"the main file put back, T.bl of the other run", {"T.bl"}, false},
      {"T.zf1 of the other run, T.bl put back", {"T.zf1"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TFolderFiles files = a.Files;
    for (const std::string& name : c.FilesOfB) {
      ASSERT_TRUE(b.Files.count(name)) << name;
      files[name] = b.Files.at(name);
    }
    const fs::path dir = fs::path(Logs.Path) / "mixed";
    WriteCrashState(files, dir);
    const TChildRun run = RunInChild([&] {
      AsInAnotherBoot();
      TChildEngine engine(dir);
      return ReadTables(*engine.Db);
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir))
      aside = aside || e.path().filename().string().find(".aside") != std::string::npos;
    EXPECT_EQ(aside, c.SetAside);
    // A file of the other run is never written by the journal, nor marked by it: its own marks
    // refuse its table all the same.
    for (const std::string& name : c.FilesOfB) {
      const std::string now = ReadWholeFile(dir / name), was = b.Files.at(name);
      size_t at = 0;
      while (at < now.size() && at < was.size() && now[at] == was[at]) ++at;
      EXPECT_TRUE(now == was) << name << " written: " << was.size() << " bytes before, " << now.size()
                              << " after, the first byte that differs at " << at << " ("
                              << (at < was.size() ? int(uint8_t(was[at])) : -1) << " to "
                              << (at < now.size() ? int(uint8_t(now[at])) : -1) << ")";
    }
    const std::string t = SplitReads(run.Output)['T'];
    EXPECT_EQ(t.rfind("refused ", 0), 0u) << t.substr(0, 300);
  }
}

// The torn state whose open puts T's files back, opened while another process holds a lock on
// T.zf1 (as an open of the table elsewhere does), or with T.zf1 without its write permission:
// that open puts nothing back and reads no mixed T, the journal stays for a later open, and once
// the lock is gone (the permission given back) the next open puts T back.
TEST_F(CrashStates, AStaleJournalsPutBackWaitsForAFileAnotherProcessHolds) {
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 100));
  const TCrashState base = TornPutBackState();
  ASSERT_NE(base.Cut, 0u);
  const fs::path dir = fs::path(Logs.Path) / "state";
  // 0: T.zf1 without its write permission bits (given back before the second open).
  for (const int how : {LOCK_SH, LOCK_EX, 0}) {
    SCOPED_TRACE(how == LOCK_SH ? "a shared lock" : how == LOCK_EX ? "an exclusive lock" : "no write permission");
    WriteCrashState(base.Files, dir);
    if (how == 0) {
      fs::permissions(dir / "T.zf1", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      const TChildRun held = RunInChild([&] {
        AsInAnotherBoot();
        TChildEngine engine(dir);
        return ReadTables(*engine.Db);
      });
      ASSERT_TRUE(held.Succeeded()) << held.Describe();
      const std::string t = SplitReads(held.Output)['T'];
      EXPECT_EQ(t.rfind("refused ", 0), 0u) << t.substr(0, 300);
      EXPECT_TRUE(fs::exists(dir / "1.z$2"));
      for (const char* name : {"T.zf1", "T.bl"}) EXPECT_TRUE(ReadWholeFile(dir / name) == base.Files.at(name)) << name;
      fs::permissions(dir / "T.zf1", fs::perms::owner_write, fs::perm_options::add);
    } else {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      std::fflush(nullptr);
      const pid_t holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
        const int fd = ::open((dir / "T.zf1").c_str(), O_RDWR);
        const char ok = fd >= 0 && ::flock(fd, how) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
      }
      char ok = 0;
      ASSERT_EQ(::read(ready[0], &ok, 1), 1);
      ::close(ready[0]);
      ::close(ready[1]);
      ASSERT_EQ(ok, 'y');
      const TChildRun held = RunInChild([&] {
        AsInAnotherBoot();
        TChildEngine engine(dir);
        return ReadTables(*engine.Db);
      });
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      ASSERT_TRUE(held.Succeeded()) << held.Describe();
      const std::string t = SplitReads(held.Output)['T'];
      EXPECT_EQ(t.rfind("refused ", 0), 0u) << t.substr(0, 300);
      EXPECT_TRUE(fs::exists(dir / "1.z$2"));
    }
    TCrashState after = base;
    after.Files.clear();
    for (const auto& e : fs::directory_iterator(dir))
      after.Files[e.path().filename().string()] = ReadWholeFile(e.path());
    after.What = "the torn state opened once while T.zf1 was held or not writable, then again";
    std::map<TVerdict, int> tally;
    std::string failures;
    JudgeState(after, tally, failures);
    EXPECT_EQ(failures.substr(0, 3000), "");
  }
}

// The torn state whose open puts T's files back (a write of the first plain commit to T.zf1
// torn), without the plain commit's journal: its table files copied alone (the journals left
// behind), or a power loss that lost the plain journal's writes as well (they are never synced).
// Nothing can put the torn blocks back: T must be refused and its recover give back only versions
// of records some commit wrote. The torn write rewrote blocks of records with every other sector
// kept: record 90's segment crosses the edge of a kept sector into a lost one, and read as it lies
// it is neither version ("90|c0-|null|...": commit 0 wrote "c0-90", the record before it "n54").
// T.zf1 carries the half-written mark beside another boot's identity, so the recover takes no
// record that crosses a sector edge of it for whole: record 90 goes to the failed table, kept.
TEST_F(CrashStates, TornFilesWithoutTheirPlainJournalAreRecoveredAsWholeVersions) {
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 100));
  const TCrashState base = TornPutBackState();
  ASSERT_NE(base.Cut, 0u);
  const std::vector<TCrashCall>& calls = States->RecordedCalls();
  // The torn write: the last call base keeps.
  size_t torn = 0;
  for (size_t j = 0; j < base.Kept.size(); ++j)
    if (base.Kept[j]) torn = j;
  const TCrashCall& c = calls[torn];
  std::vector<bool> kept(size_t((c.Offset + int64_t(c.Data.size()) - 1) / 512 - c.Offset / 512 + 1));
  for (size_t s = 0; s < kept.size(); ++s) kept[s] = s % 2 == 0;
  std::map<TVerdict, int> tally;
  std::string failures;
  for (int row = 0; row < 2; ++row) {
    TCrashState state = base;
    if (row == 0) {
      for (auto it = state.Files.begin(); it != state.Files.end();)
        it = it->first.find(".z$") != std::string::npos ? state.Files.erase(it) : std::next(it);
      state.What = "the torn state's table files copied without the journals";
    } else {
      // Every write to a file that is not one of the tables', before the torn one and not synced.
      for (size_t j = 0; j < torn; ++j)
        if (calls[j].Kind == 'w' && !(calls[j].File < BeforeNames.size() &&
                                      (BeforeNames[calls[j].File].rfind("T.", 0) == 0 ||
                                       BeforeNames[calls[j].File].rfind("U.", 0) == 0)))
          state.Kept[j] = false;
      state.Files = States->Apply(state.Cut, state.Kept, torn, kept);
      state.What = "the torn state with the journal's unsynced writes lost";
    }
    LastFailedRecords.clear();
    JudgeState(state, tally, failures);
    // The torn record is kept in the failed table as it reads.
    EXPECT_NE(("\n" + LastFailedRecords).find("\n90|"), std::string::npos) << state.What << ":\n" << LastFailedRecords;
  }
  EXPECT_EQ(tally[TVerdict::Whole] + tally[TVerdict::RefusedWithRemedy], 4);
  EXPECT_EQ(failures.substr(0, 6000), "");
}

// The variable tables in three files at 150 records: each cut with everything kept and with only
// what was synced. After the fail-safe commit to T (which deletes record 30 and inserts 14000)
// synced T.zf1 but not T.bl, with only what was synced kept, T's fail-safe journal cannot be
// replayed (T.bl older than it found); 14000 names the BLOB place of record 30, whose deleted
// segment still names it, in a block of T.bl older than the commit: the recover must not give back
// 14000 with record 30's BLOB ("14000|n17|blob:1130:...|null", a version no commit wrote).
TEST_F(CrashStates, OnlyWhatWasSyncedOfTheVariableTablesAt150RecordsReadsOrRecoversAsWholeVersions) {
  TCrashStateOptions options;
  options.PrefixesPerCut = 0;
  options.SubsetsPerCut = 0;
  options.TornPerCut = 0;
  options.LostPerCut = 0;
  SweepAll(150, options, {5});
}

// The fail-safe workload at two table sizes: its first commit's journal just under 1 MiB (its
// header and records in one write, synced once) and just over (its records synced first, then its
// header). Every state of every cut reads as whole commits, and the journal's first write, torn in
// five sector patterns right after it, leaves T as before the commit (or as after it, when the
// whole write was kept).
TEST_F(CrashStates, SlowAFailSafeJournalJustUnderAndJustOverOneMiBReadsAsWholeCommits) {
  const struct {
    int32_t Records;
    bool OneWrite;
  } sizes[] = {{5560, true}, {5620, false}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.Records) + " records");
    ASSERT_NO_FATAL_FAILURE(Prepare(0, size.Records));
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    const std::vector<int> commit = CommitOfEachCall();
    size_t write = SIZE_MAX;
    for (size_t i = 0; i < calls.size() && write == SIZE_MAX; ++i)
      if (commit[i] == 0 && calls[i].Kind == 'w' && !IsOfT(calls[i])) write = i;
    ASSERT_NE(write, SIZE_MAX);
    EXPECT_EQ(calls[write].Offset == 0, size.OneWrite) << "the journal's first write at " << calls[write].Offset;
    EXPECT_GT(calls[write].Data.size(), size_t(1000000));
    EXPECT_LT(calls[write].Data.size(), size_t(1100000));

    const size_t sectors = (calls[write].Data.size() + 511) / 512;
    const std::pair<const char*, std::function<bool(size_t)>> tears[] = {
        {"the first sector alone", [](size_t aSector) { return aSector == 0; }},
        {"every other sector", [](size_t aSector) { return aSector % 2 == 0; }},
        {"all but the last sector", [&](size_t aSector) { return aSector + 1 < sectors; }},
        {"all but a sector of the middle", [&](size_t aSector) { return aSector != sectors / 2; }},
        {"every sector", [](size_t) { return true; }},
    };
    for (const auto& [what, kept] : tears) {
      SCOPED_TRACE(std::string("kept of the journal's first write: ") + what);
      std::vector<bool> keep(write + 1, true), sectorsKept(sectors);
      for (size_t s = 0; s < sectors; ++s) sectorsKept[s] = kept(s);
      const fs::path state = fs::path(Logs.Path) / "state";
      WriteCrashState(States->Apply(write + 1, keep, write, sectorsKept), state);
      const TChildRun run = RunInChild([&] {
        AsInAnotherBoot();
        TChildEngine engine(state);
        return ReadTableWhole(*engine.Db, u"T");
      });
      ASSERT_TRUE(run.Succeeded()) << run.Describe();
      if (std::string(what) == "every sector" && run.Output != Expected['T'][0])
        EXPECT_EQ(run.Output, Expected['T'][1]) << run.Output.substr(0, 300);
      else
        EXPECT_EQ(run.Output, Expected['T'][0]) << run.Output.substr(0, 300);
    }

    TCrashStateOptions options;
    options.PrefixesPerCut = -1;
    options.SubsetsPerCut = 2;
    options.TornPerCut = -1;
    options.LostPerCut = -1;
    std::string failures;
    const std::map<TVerdict, int> tally = Sweep(options, failures);
    int states = 0;
    for (const auto& [verdict, count] : tally) states += count;
    std::printf("%d records: %zu calls recorded, %d table reads\n", size.Records, calls.size(), states);
    EXPECT_EQ(failures.substr(0, 6000), "");
  }
}

// Of a fail-safe commit as recorded: its journal's one write (at the start of a file that is not a
// table's) and the sync of that file after it, or SIZE_MAX; no write to any table file comes
// before that sync, whatever files the journal names.
std::pair<size_t, size_t> OneWriteJournalOf(const std::vector<TCrashCall>& aCalls, const std::vector<int>& aCommit,
                                            int aIndex, const std::vector<std::string>& aNames,
                                            std::string& aTableWrites) {
  const auto isTable = [&](const TCrashCall& aCall) {
    return aCall.File < aNames.size() &&
           (aNames[aCall.File].rfind("T.", 0) == 0 || aNames[aCall.File].rfind("U.", 0) == 0);
  };
  size_t write = SIZE_MAX, sync = SIZE_MAX;
  for (size_t i = 0; i < aCalls.size() && sync == SIZE_MAX; ++i) {
    if (aCommit[i] != aIndex) continue;
    const TCrashCall& c = aCalls[i];
    if (write == SIZE_MAX && c.Kind == 'w' && !isTable(c) && c.Offset == 0 && c.Data.size() > 1024) write = i;
    else if (write != SIZE_MAX && c.Kind == 's' && c.File == aCalls[write].File) sync = i;
    if (c.Kind == 'w' && isTable(c))
      aTableWrites +=
          "call " + std::to_string(i) + " writes " + aNames[c.File] + " at " + std::to_string(c.Offset) + "\n";
  }
  return {write, sync};
}

// Each fail-safe commit of the workloads of one file and of three (indexes and BLOBs apart, where
// the journal names several files and the judge of a torn one looks at the first): its journal goes
// out in one write, synced, before any table file is written.
TEST_F(CrashStates, AFailSafeCommitWritesNoTableFileBeforeItsOneWriteJournalIsSynced) {
  for (const size_t w : {size_t(0), size_t(3), size_t(5), size_t(7), size_t(9)}) {
    SCOPED_TRACE(Workloads()[w].Name);
    ASSERT_NO_FATAL_FAILURE(Prepare(w, 30));
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    const std::vector<int> commit = CommitOfEachCall();
    for (int k = 0; k < int(Workloads()[w].Steps.size()); ++k) {
      if (!Workloads()[w].Steps[size_t(k)].FailSafe) continue;
      SCOPED_TRACE("commit " + std::to_string(k));
      std::string tableWrites;
      const auto [write, sync] = OneWriteJournalOf(calls, commit, k, BeforeNames, tableWrites);
      ASSERT_NE(write, SIZE_MAX) << "no journal written in one call";
      ASSERT_NE(sync, SIZE_MAX) << "the journal's write never synced";
      EXPECT_EQ(tableWrites, "");
    }
  }
}

// The torn one-write journal of each fail-safe commit of the workloads of three files (plain
// commits between them, variable tables, enciphered ones): the calls before it kept, of its write
// five sector patterns, opened as after a reboot. Each table reads as whole commits (the plain
// ones before it are not synced: a refusal with a remedy that works may be the verdict).
TEST_F(CrashStates, AFailSafeJournalsOneWriteTornBesideOtherFilesAndPlainCommitsReadsAsWholeCommits) {
  std::map<TVerdict, int> tally;
  std::string failures;
  int checked = 0;
  for (const size_t w : {size_t(5), size_t(7), size_t(9)}) {
    SCOPED_TRACE(Workloads()[w].Name);
    ASSERT_NO_FATAL_FAILURE(Prepare(w, 30));
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    const std::vector<int> commit = CommitOfEachCall();
    for (int k = 0; k < int(Workloads()[w].Steps.size()); ++k) {
      if (!Workloads()[w].Steps[size_t(k)].FailSafe) continue;
      std::string tableWrites;
      const size_t write = OneWriteJournalOf(calls, commit, k, BeforeNames, tableWrites).first;
      ASSERT_NE(write, SIZE_MAX) << "commit " << k;
      const size_t sectors = (calls[write].Data.size() + 511) / 512;
      const std::pair<const char*, std::function<bool(size_t)>> tears[] = {
          {"the header's sector alone", [](size_t aSector) { return aSector == 0; }},
          {"every other sector", [](size_t aSector) { return aSector % 2 == 0; }},
          {"all but the last sector", [&](size_t aSector) { return aSector + 1 < sectors; }},
          {"all but the first sector", [](size_t aSector) { return aSector != 0; }},
          {"every sector", [](size_t) { return true; }},
      };
      for (const auto& [what, kept] : tears) {
        TCrashState state;
        state.Cut = write + 1;
        state.Kept.assign(write + 1, true);
        std::vector<bool> sectorsKept(sectors);
        for (size_t s = 0; s < sectors; ++s) sectorsKept[s] = kept(s);
        state.Files = States->Apply(write + 1, state.Kept, write, sectorsKept);
        for (size_t j = 0; j <= write; ++j)
          if (calls[j].Kind == 'k') state.Marks.push_back(calls[j].Name);
        state.What = std::string(Workloads()[w].Name) + ", commit " + std::to_string(k) +
                     ", kept of its journal's write: " + what;
        JudgeState(state, tally, failures);
        ++checked;
      }
    }
  }
  std::printf("%d states: %s\n", checked, TallyText(tally).c_str());
  EXPECT_EQ(checked, 5 * 8);
  EXPECT_EQ(failures.substr(0, 6000), "");
}

// A power loss while an open puts back a fail-safe commit whose one-write journal was synced and
// whose write-out had synced one table file: each state of the put-back, opened as after a reboot,
// reads as the commit or as before it (on a table of one file and one of three).
TEST_F(CrashStates, SlowAPowerLossDuringThePutBackOfAOneWriteFailSafeJournalLeavesWholeCommits) {
  const struct {
    size_t Workload;
    int Commit;
  } cases[] = {{0, 1}, {5, 3}, {7, 3}};
  for (const auto& one : cases) {
    SCOPED_TRACE(std::string(Workloads()[one.Workload].Name) + ", commit " + std::to_string(one.Commit));
    ASSERT_NO_FATAL_FAILURE(Prepare(one.Workload, 100));
    const std::vector<TCrashCall>& calls = States->RecordedCalls();
    const std::vector<int> commit = CommitOfEachCall();
    const std::string table = std::string(1, Workloads()[one.Workload].Steps[size_t(one.Commit)].Table) + ".";
    std::string tableWrites;
    const size_t journalSync = OneWriteJournalOf(calls, commit, one.Commit, BeforeNames, tableWrites).second;
    ASSERT_NE(journalSync, SIZE_MAX);
    // Cut after the write-out's first sync of a table file: the calls before it all kept.
    size_t cut = 0;
    for (size_t i = journalSync + 1; i < calls.size() && !cut; ++i)
      if (commit[i] == one.Commit && calls[i].Kind == 's' && calls[i].File < BeforeNames.size() &&
          BeforeNames[calls[i].File].rfind(table, 0) == 0)
        cut = i + 1;
    ASSERT_NE(cut, 0u);
    TCrashState base;
    base.Cut = cut;
    base.Kept.assign(cut, true);
    base.Files = States->Apply(cut, base.Kept);
    for (size_t j = 0; j < cut; ++j)
      if (calls[j].Kind == 'k') base.Marks.push_back(calls[j].Name);

    ASSERT_NO_FATAL_FAILURE(SweepThePutBackOf(base, 2));
  }
}

// The variable tables in three files at 100 records, the state the sweep of every cut built with seed 3
// over 20 cuts as "cut after call 97 of 133 (36 not durable): random subset 4". The journal 1.z$2 is
// the plain commit that grows T (written whole in one call); of its write-out the device kept T's
// half-written marks, T.bl's new length and one write of its blocks, and lost every block 0 write;
// the plain commit to T before it lost its block 0 writes too, so each file of T holds, marked, the
// block 0 the table was built with (by another process: another writer), older than the state the
// journal's commit found. Its file records name the writer of the state synced when the unsynced
// mark was set (the builder's): the journal is not set aside as not of its files; it cannot be
// replayed, and T is refused naming it, with a remedy that works. The fail-safe commit to U after
// it is whole.
TEST_F(CrashStates, TheVariableTablesInThreeFilesAtACutWithARandomSubsetSetNoJournalAside) {
  JudgeOneSweptState(100, 3, "cut after call 97 of 133 ", "random subset 4");
}

// The same workload at 30 records, the state the sweep of every cut built with seed 4 over 20 cuts as "cut
// after call 71 of 130 (34 not durable): random subset 1". T is refused (8962, writes of its plain
// commits not all on the device). The first plain commit deleted record 2 and gave the place of
// record 2's memo in T.bl's block 1 to the root of record 10002's BLOB; its write of block 1 was
// lost, that of the block of records kept (later rewritten by the commit that grows T), and nothing
// of record 2 is left in T.zf1. Block 1 still holds record 2's BLOB, which no record names: it is
// older than a commit that freed places in it, and the recover sends record 10002 to the failed
// table with what its root names (and the records whose memos and BLOBs lie there, written in
// blocks newer than it, with theirs), never giving back "10002|n22|null|blob:16:..." (record 2's
// memo as its BLOB).
TEST_F(CrashStates, TheVariableTablesInThreeFilesAt30RecordsRecoverNoRecordNoCommitWrote) {
  JudgeOneSweptState(30, 4, "cut after call 71 of 130 ", "random subset 1");
}

// The shape of a record, one line a call: its kind, file, place, names and length (the bytes differ
// from run to run: the writer's identity, times). The states built from two records of one shape
// are the same states under the same names.
std::vector<std::string> RecordShape(const std::vector<TCrashCall>& aCalls) {
  std::vector<std::string> out;
  for (const TCrashCall& c : aCalls)
    out.push_back(std::string(1, c.Kind) + " file " + std::to_string(c.File) + " at " + std::to_string(c.Offset) + " " +
                  c.Name + (c.Name2.empty() ? "" : " -> " + c.Name2) + " bytes " + std::to_string(c.Data.size()));
  return out;
}

// The syncs of a record between the mark aFrom and the mark aTo.
size_t SyncsBetween(const std::vector<TCrashCall>& aCalls, const std::string& aFrom, const std::string& aTo) {
  size_t syncs = 0;
  bool in = false;
  for (const TCrashCall& c : aCalls) {
    if (c.Kind == 'k') in = c.Name == aFrom ? true : c.Name == aTo ? false : in;
    else if (in && (c.Kind == 's' || c.Kind == 'd' || c.Kind == 'a')) ++syncs;
  }
  return syncs;
}

// The workload of the variable tables in three files at 30 records (whose states the tests above
// pick by their place in the record), paused after its first commit (a plain one: its files queued
// for the flush thread) as long as a slow commit on a loaded machine. With the timed flushes on,
// the flush thread syncs them in the pause, calls an idle run's record lacks; with them off, as
// every workload here is recorded, the paused run's record is the idle run's, call by call.
TEST_F(CrashStates, AWorkloadRecordedSlowlyHasTheCallsOfAnIdleRun) {
  ASSERT_NO_FATAL_FAILURE(Prepare(5, 30));
  const std::vector<std::string> idle = RecordShape(States->RecordedCalls());
  EXPECT_EQ(SyncsBetween(States->RecordedCalls(), "end 0", "begin 1"), 0u);

  std::unique_ptr<TCrashStates> timed, untimed;
  ASSERT_NO_FATAL_FAILURE(RecordWorkload({"ZF_CRASH_PAUSE_AFTER=0"}, timed));
  EXPECT_GT(SyncsBetween(timed->RecordedCalls(), "end 0", "begin 1"), 0u)
      << "no timed flush in the pause: the pause shows nothing";
  EXPECT_NE(RecordShape(timed->RecordedCalls()), idle);

  ASSERT_NO_FATAL_FAILURE(RecordWorkload({UntimedFlushes(), "ZF_CRASH_PAUSE_AFTER=0"}, untimed));
  const std::vector<std::string> paused = RecordShape(untimed->RecordedCalls());
  ASSERT_EQ(paused.size(), idle.size());
  for (size_t i = 0; i < idle.size(); ++i) ASSERT_EQ(paused[i], idle[i]) << "call " << i + 1;
}

// The syncs of each one-record fail-safe commit to a table of one file (the workload "fail-safe
// commits of one record each"), as the system was asked for them: every fsync, fdatasync, sync and
// syncfs of the folder's files and of the folder, whatever part of the program made it, in their
// order (the engine's file calls count only those made through them). The first commit of the
// process makes the journal: its one write (the records and the header that counts them) synced, so
// that no table file is written before the commit can be put right; its new name synced into the
// folder, without which a power loss may keep table writes and lose the journal that puts them
// right; the table file synced once its write-out ended, before the journal stops counting; then
// the journal's count cleared, synced (the commit point: no count on the device, so that the next
// commit may write its records over the file). The later commits write into the journal file the
// first one kept, whose name is on the device already: no folder sync. At most 5 syncs a commit.
TEST_F(CrashStates, AOneRecordFailSafeCommitSyncsItsJournalTwiceItsTableFileOnceAndTheFolderAtItsFirst) {
  ASSERT_NO_FATAL_FAILURE(Prepare(10, 20));
  const std::vector<TCrashCall>& calls = States->RecordedCalls();
  const std::vector<int> commit = CommitOfEachCall();
  // The name of each file by the number the record gives it: the folder's before, then those made.
  std::map<size_t, std::string> names;
  for (size_t f = 0; f < BeforeNames.size(); ++f) names[f] = BeforeNames[f];
  for (const TCrashCall& c : calls)
    if (c.Kind == 'c' || c.Kind == 'm') names.emplace(c.File, c.Kind == 'c' ? c.Name : "a nameless file");
  std::vector<std::vector<std::string>> syncs(Workloads()[10].Steps.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    if (commit[i] < 0 || (calls[i].Kind != 's' && calls[i].Kind != 'd' && calls[i].Kind != 'a')) continue;
    const std::string name = calls[i].Kind == 'd' ? "the folder"
                             : calls[i].Kind == 'a' ? "every file"
                             : names.count(calls[i].File) ? names[calls[i].File]
                                                          : "file " + std::to_string(calls[i].File);
    syncs.at(size_t(commit[i])).push_back(fs::path(name).extension() == ".z$2" ? "the journal" : name);
  }
  const std::vector<std::string> first{"the journal", "the folder", "T.zf1", "the journal"};
  const std::vector<std::string> later{"the journal", "T.zf1", "the journal"};
  for (size_t k = 0; k < syncs.size(); ++k) {
    std::string got;
    for (const std::string& s : syncs[k]) got += s + "; ";
    SCOPED_TRACE("commit " + std::to_string(k) + " synced: " + got);
    EXPECT_LE(syncs[k].size(), 5u);
    EXPECT_EQ(syncs[k], k == 0 ? first : later);
  }
  // Each commit changed T (one that found no record to rename would write and sync nothing of T).
  for (size_t k = 0; k < syncs.size(); ++k) EXPECT_NE(Expected['T'][k], Expected['T'][k + 1]) << "commit " << k;
}

}  // namespace
}  // namespace zf::test
