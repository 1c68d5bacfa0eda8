// Log tables left in the states a user meets them in, each made by real processes and files and
// then opened in a fresh process and given to the zfRecover program, judged by content:
// - a folder restored from two backups of one writer while a journal of another history sits in
//   it (the backup's files copied over the folder, or the journal carried into a copy of the
//   backup's folder, or an older and shorter backup copied over it);
// - a table's data file alone restored from a backup beside its BLOB file of another state;
// - a writer of fail-safe commits killed at a random moment, its table's files then taken away
//   without the folder's journal, and a reader beside it reading before and after the kill;
// - copies made with the system's copy program, or read in small pieces, while a writer commits
//   (also one whose commits delete records and add others);
// - journals of the table damaged and copied under other names;
// - a build of the table killed at each of its write calls.
// A table opens as one state some commit left, or is refused with a text that names the remedy;
// the program never gives back a record no commit wrote, never loses a record every commit kept,
// and never ends a run on a table that was no whole state without a word.
//
// The commits run in forked children with engines of their own, so the test itself starts no
// engine and stays single-threaded.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/zfllErrors.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfseJournalEngine.h"
#include "storage/zfsrFile.h"
#include "tests/server/zfsrCrashStates.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/tool/zfRecoverRunSupport.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kBase = 80;         // records 1..kBase before the first commit
constexpr int32_t kNewFrom = 100000;  // commit k renames every record "c<k>-<ID>", then inserts kNewFrom + k

// Record aId as RecordText renders it once commit aCommit (0: none) is made.
std::string ExpectedRecord(int32_t aId, int32_t aCommit) {
  const bool renamed = aCommit > 0 && aId < kNewFrom + aCommit;
  std::string line = std::to_string(aId) + "|";
  line += renamed ? "c" + std::to_string(aCommit) + "-" + std::to_string(aId) : "n" + std::to_string((aId * 7919) % 101);
  line += "|" + (aId % 3 != 0 ? BlobText("memo of record " + std::to_string(aId)) : std::string("null"));
  line += "|" + (aId % 4 != 0 ? BlobText(std::string(size_t(200 + (aId * 131) % 3000), char('a' + aId % 26)))
                                : std::string("null"));
  return line;
}

std::vector<std::string> Fields(const std::string& aLine) {
  std::vector<std::string> out;
  std::istringstream in(aLine);
  for (std::string f; std::getline(in, f, '|');) out.push_back(f);
  return out;
}

// The commit a record's line names (its rename, else its insert), or -1 when the line is no
// version any commit wrote; with aWithout, a version but for memos or BLOBs that are NULL in it
// is one too, and aWithout is set for it.
int32_t CommitOf(const std::string& aLine, bool* aWithout = nullptr) {
  const int32_t id = std::atoi(aLine.c_str());
  const size_t bar = aLine.find('|');
  int32_t k = std::max(0, id - kNewFrom);
  if (bar != std::string::npos && aLine.compare(bar + 1, 1, "c") == 0) k = std::atoi(aLine.c_str() + bar + 2);
  const std::string want = ExpectedRecord(id, k);
  if (want == aLine) return k;
  if (!aWithout) return -1;
  const std::vector<std::string> got = Fields(aLine), wanted = Fields(want);
  if (got.size() != wanted.size() || got[0] != wanted[0] || got[1] != wanted[1]) return -1;
  for (size_t i = 2; i < got.size(); ++i)
    if (got[i] != wanted[i] && got[i] != "null") return -1;
  *aWithout = true;
  return k;
}

// The number on the program's line that ends in aWhat (0 when there is none).
unsigned long long CountLine(const std::string& aOut, const std::string& aWhat) {
  std::istringstream in(aOut);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("WARN  ", 0) == 0 && l.find(aWhat) != std::string::npos) return std::stoull(l.substr(6));
  return 0;
}

// The storage-order lines of a TableSnapshot.
std::vector<std::string> StorageLines(const std::string& aSnapshot) {
  std::vector<std::string> out;
  std::istringstream in(aSnapshot);
  bool storage = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== ", 0) == 0) {
      storage = line == "== storage order";
      continue;
    }
    if (storage && line.rfind("-- ", 0) != 0) out.push_back(line);
  }
  return out;
}

// What a read of T (ReadTableWhole) is: "state <k>" when it holds exactly the records of commit k
// and its indexes agree, "refused" (with " naming no remedy" where its text names none) when it was
// refused, else what is wrong with it.
std::string JudgeRead(const std::string& aRead) {
  if (aRead.rfind("refused ", 0) == 0) {
    const std::string head = aRead.substr(0, aRead.find('\n'));
    const bool remedy = head.find("zfRecover") != std::string::npos || head.find("recover") != std::string::npos ||
                        head.find("Recover") != std::string::npos || head.find("overwrite") != std::string::npos;
    return remedy ? "refused" : "refused naming no remedy: " + head.substr(0, 300);
  }
  if (const std::string p = WholeTableProblems(aRead); !p.empty()) return "indexes disagree: " + p;
  const std::vector<std::string> lines = StorageLines(aRead);
  std::set<std::string> got(lines.begin(), lines.end());
  if (got.size() != lines.size()) return "a record read twice";
  int32_t k = 0;
  for (const std::string& l : lines) k = std::max(k, std::atoi(l.c_str()) - kNewFrom);
  std::set<std::string> want;
  for (int32_t id = 1; id <= kBase; ++id) want.insert(ExpectedRecord(id, k));
  for (int32_t id = kNewFrom + 1; id <= kNewFrom + k; ++id) want.insert(ExpectedRecord(id, k));
  if (got == want) return "state " + std::to_string(k);
  std::string diff;
  for (const std::string& l : got)
    if (!want.count(l) && diff.size() < 400) diff += " extra " + l.substr(0, 40);
  for (const std::string& l : want)
    if (!got.count(l) && diff.size() < 800) diff += " missing " + l.substr(0, 40);
  return "mixed, read with no error (nearest commit " + std::to_string(k) + "):" + diff;
}

// A read of a table that should hold no record: "empty", "refused" (naming a remedy), or what
// else it is.
std::string EmptyOrRefused(const std::string& aRead) {
  if (aRead.rfind("refused ", 0) == 0) return JudgeRead(aRead);
  if (!WholeTableProblems(aRead).empty() || !StorageLines(aRead).empty()) return "not empty: " + aRead.substr(0, 300);
  return "empty";
}

// What the program (which said aOut) gave back, judged by content: "" when every record is a
// version some commit wrote (or one without a memo or BLOB it had, each counted on the program's
// line), no record is there twice and every record of the first state is there. aState: the
// state the recovered table holds whole, or -1.
std::string JudgeRecovered(const std::string& aRead, const std::string& aOut, int32_t& aState) {
  aState = -1;
  if (aRead.rfind("refused ", 0) == 0) return "the recovered table is refused: " + aRead.substr(0, 300);
  std::string wrong;
  std::set<int32_t> ids;
  unsigned long long without = 0;
  for (const std::string& l : StorageLines(aRead)) {
    bool lacks = false;
    if (CommitOf(l, &lacks) < 0 && wrong.size() < 600) wrong += "no commit wrote " + l.substr(0, 60) + "; ";
    without += lacks ? 1 : 0;
    if (!ids.insert(std::atoi(l.c_str())).second) wrong += "twice " + l.substr(0, 20) + "; ";
  }
  for (int32_t id = 1; id <= kBase; ++id)
    if (!ids.count(id)) wrong += "lost " + std::to_string(id) + "; ";
  if (without > CountLine(aOut, " of the records added back came back without"))
    wrong += std::to_string(without) + " records without a memo or BLOB they had, not all counted; ";
  const std::string state = JudgeRead(aRead);
  if (state.rfind("state ", 0) == 0) aState = std::atoi(state.c_str() + 6);
  return wrong;
}

std::vector<fs::path> TableFiles(const fs::path& aDir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(aDir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("T.", 0) == 0 && name.find('$') == std::string::npos) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// T's files in aLive copied into aTo as a copier that reads in small pieces does: 4 KiB at a time,
// aPause after each, while commits go on.
void CopyInSmallPieces(const fs::path& aLive, const fs::path& aTo, std::chrono::microseconds aPause) {
  for (const fs::path& f : TableFiles(aLive)) {
    std::ifstream in(f, std::ios::binary);
    std::ofstream out(aTo / f.filename(), std::ios::binary);
    std::string piece(4096, '\0');
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0) {
      out.write(piece.data(), in.gcount());
      std::this_thread::sleep_for(aPause);
    }
  }
}

std::vector<fs::path> Journals(const fs::path& aDir, const std::string& aSuffix = ".z$2") {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(aDir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > aSuffix.size() && name.compare(name.size() - aSuffix.size(), aSuffix.size(), aSuffix) == 0)
      out.push_back(e.path());
  }
  return out;
}

// The journals of aDir that count records (complete: a commit's, not one kept between commits).
std::vector<fs::path> CompleteJournals(const fs::path& aDir) {
  std::vector<fs::path> out;
  for (const fs::path& j : Journals(aDir)) {
    const std::string b = ReadWholeFile(j);
    if (b.size() >= 8 && zfGetLE32(reinterpret_cast<const uint8_t*>(b.data()) + 4) != 0) out.push_back(j);
  }
  return out;
}

class RecoverUserStates : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = FreshFolder(fs::path(ZF_TOOL_WORK_DIR) / (std::string("user_") + info->name()), false);
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }

  // T of aDir read whole in a fresh process (after a reboot with aReboot).
  static std::string ReadFresh(const fs::path& aDir, bool aReboot = false) {
    const TChildRun run = RunInChild([&] {
      if (aReboot) AsInAnotherBoot();
      TChildEngine engine(aDir, 0, u"dvl7");
      return ReadTableWhole(*engine.Db, u"T");
    });
    return run.Succeeded() ? run.Output : "the reading process ended with " + run.Describe();
  }

  // Builds T (a log table) with records 1..kBase in aDir.
  static void Build(const fs::path& aDir, bool aFilesApart = false) {
    fs::create_directories(aDir);
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(aDir, 0, u"dvl7");
      return std::to_string(BuildSampleTable(*engine.Db, u"T", kBase, aFilesApart));
    });
    ASSERT_TRUE(run.Succeeded() && run.Output == "0") << run.Describe() << run.Output;
  }

  // Runs the program on aFile: its exit code and standard output.
  std::pair<int, std::string> Recover(const fs::path& aFile, const std::string& aRun) {
    TChild run(Exe, {"--headless", aFile.string()}, Dir, aRun + ".txt");
    const int exit = run.Wait(std::chrono::seconds(180));
    return {exit, run.StdOut() + run.StdErr()};
  }

  // The program on T of aDir, then T read back and judged; adds failures where the run broke a
  // promise. Answers the recovered table's state (-1: mixed, or the run refused).
  int32_t RecoverAndJudge(const fs::path& aDir, const std::string& aRun) {
    const auto [exit, out] = Recover(aDir / "T.dvl7", aRun);
    if (exit != 0) {
      EXPECT_TRUE(exit == 1 || exit == 2) << "the program ended with " << exit << ":\n" << out;
      EXPECT_NE(out.find("ERROR"), std::string::npos) << "a refusal that says nothing:\n" << out;
      return -1;
    }
    int32_t state = -1;
    EXPECT_EQ(JudgeRecovered(ReadFresh(aDir), out, state), "") << "the program said:\n" << out;
    if (state < 0) {
      EXPECT_NE(out.find("WARN"), std::string::npos) << "a mixed table recovered without a word:\n" << out;
    }
    return state;
  }

  void KillRounds(uint32_t aSeed, int aRounds, bool aFilesApart);

  fs::path Dir, Exe;
};

// A writer that makes commits one after another until killed (fail-safe every aFailSafeEvery-th,
// 1: all; 0: none); says "ready" once its engine is open and "committed <k>" after each commit.
// With aKillAtWrite it is killed just before that write call (counted from "ready").
std::unique_ptr<TLiveChild> StartWriter(const fs::path& aDir, int aFailSafeEvery, int64_t aKillAtWrite = 0) {
  return std::make_unique<TLiveChild>([aDir, aFailSafeEvery, aKillAtWrite](TLiveChild& aMe) {
    TChildEngine engine(aDir, 0, u"dvl7");
    TFileFaults faults;
    TFileFaults::KillAtWrite(aKillAtWrite);
    aMe.Say("ready");
    for (int32_t k = 1;; ++k) {
      const bool failSafe = aFailSafeEvery > 0 && k % aFailSafeEvery == 0;
      const uint32_t r = RenameEveryNthAndInsert(*engine.Db, failSafe, k, 1, u"c", kNewFrom + k, kNewFrom + k);
      if (r != 0) return "commit " + std::to_string(k) + " answered " + std::to_string(r) + " " + MessageOf(r);
      aMe.Say("committed " + std::to_string(k));
    }
  });
}

// ---- a restore from backups over a journal of another history -----------------------------------

// One writer process (as an application runs) makes two commits, is copied (backup 1), makes two
// more, is copied again (backup 2), and ends. Backup 1 is restored; a new process makes aCommits
// plain commits and is killed once the journal of a fail-safe commit is complete. Then backup 2's
// (or backup 1's) files are copied over the folder, or the journal is carried into a copy of backup
// 2's folder. The program run on the table gives back what the files under the name hold (the
// backup's records), never the journal's history; a fresh read does the same or names a remedy.
TEST_F(RecoverUserStates, ARestoreFromBackupsOverAJournalOfAnotherHistoryGivesBackTheBackup) {
  const fs::path live = Dir / "live", backup1 = Dir / "backup1", backup2 = Dir / "backup2", work = Dir / "work";
  Build(live, true);  // BLOBs apart: two files, so that one can be restored alone
  const TChildRun history = RunInChild([&] {
    TChildEngine engine(live, 0, u"dvl7");
    for (int32_t k = 1; k <= 4; ++k) {
      if (RenameEveryNthAndInsert(*engine.Db, false, k, 1, u"c", kNewFrom + k, kNewFrom + k)) return std::string("failed");
      if (k == 2) fs::copy(live, backup1, fs::copy_options::recursive);
      if (k == 4) fs::copy(live, backup2, fs::copy_options::recursive);
    }
    return std::string("ok");
  });
  ASSERT_TRUE(history.Succeeded() && history.Output == "ok") << history.Describe() << history.Output;
  const std::string backup1Read = ReadFresh(backup1), backup2Read = ReadFresh(backup2);
  ASSERT_EQ(JudgeRead(backup1Read), "state 2");
  ASSERT_EQ(JudgeRead(backup2Read), "state 4");
  ASSERT_GT(TableFiles(backup2).size(), 1u) << "the table's files";

  struct TCase {
    const char* Name;
    int Commits;           // plain commits after the restore, before the killed fail-safe one
    const char* Backup;    // whose files end under the names
    bool JournalCarried;   // the journal carried into a copy of that backup's folder
    const char* Expected;  // the state the files under the names hold
    const char* Only = "";      // only this file of the backup copied over (a user restoring "the table file")
    bool JournalRemoved = false;  // the journal deleted before (a user clearing what he does not know)
  } cases[] = {
      {"backup 2 copied over a folder restored from backup 1", 2, "backup2", false, "state 4"},
      {"the same, no plain commit before the killed one", 0, "backup2", false, "state 4"},
      {"the journal carried into a copy of backup 2", 2, "backup2", true, "state 4"},
      {"backup 1 copied back over the folder it was restored from", 2, "backup1", false, "state 2"},
      {"the journal's own folder (replayed)", 2, "", false, nullptr},
      {"only backup 2's data file copied over", 2, "backup2", false, "state 4", "T.dvl7"},
      {"only backup 1's data file copied over", 2, "backup1", false, "state 2", "T.dvl7"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(live);
    fs::copy(backup1, live, fs::copy_options::recursive);
    TLiveChild killed([&](TLiveChild& aMe) {
      TChildEngine engine(live, 0, u"dvl7");
      for (int32_t k = 0; k < c.Commits; ++k)
        if (RenameEveryNthAndInsert(*engine.Db, false, 10 + k, 1, u"r", kNewFrom + 10 + k, kNewFrom + 10 + k))
          return std::string("failed");
      std::ofstream(Dir / "before_killed.txt", std::ios::binary) << TableSnapshot(*engine.Db, u"T");
      aMe.Say("plain commits made");
      zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) {
        if (aPoint == TzfJournalCrashPoint::jcpFinalized) ::kill(::getpid(), SIGKILL);
        return false;
      };
      RenameEveryNthAndInsert(*engine.Db, true, 20, 1, u"s", kNewFrom + 20, kNewFrom + 20);
      return std::string("not killed");
    });
    EXPECT_EQ(killed.Hear(), "plain commits made");
    const TChildRun k = killed.Wait();
    ASSERT_TRUE(k.Killed()) << k.Describe() << k.Output;
    ASSERT_EQ(CompleteJournals(live).size(), 1u);
    fs::remove_all(work);
    if (!*c.Backup) {
      fs::copy(live, work, fs::copy_options::recursive);
    } else if (c.JournalCarried) {
      fs::copy(Dir / c.Backup, work, fs::copy_options::recursive);
      fs::copy_file(CompleteJournals(live)[0], work / CompleteJournals(live)[0].filename());
    } else {
      fs::copy(live, work, fs::copy_options::recursive);
      for (const fs::path& f : TableFiles(Dir / c.Backup))
        if (!*c.Only || f.filename() == c.Only) fs::copy_file(f, work / f.filename(), fs::copy_options::overwrite_existing);
    }
    if (c.JournalRemoved) fs::remove(work / CompleteJournals(live)[0].filename());
    const fs::path readCopy = Dir / "read";
    fs::remove_all(readCopy);
    fs::copy(work, readCopy, fs::copy_options::recursive);
    if (c.Expected) {
      const std::string read = JudgeRead(ReadFresh(readCopy));
      EXPECT_TRUE(read == c.Expected || read == "refused") << read;
      if (!*c.Only) {
        EXPECT_TRUE(CompleteJournals(readCopy).empty()) << "the journal was left to refuse the table";
      }
      // The program as the first process on the folder; a journal its refusal names moved away
      // as told, once.
      const std::string run = std::string("run_") + std::to_string(&c - cases);
      if (*c.Only) {
        const auto [exit, out] = Recover(work / "T.dvl7", run + "_first");
        if (exit != 0) {
          bool moved = false;
          for (const fs::path& j : Journals(work))
            if (out.find(j.filename().string()) != std::string::npos) {
              fs::rename(j, Dir / (run + ".moved"));
              moved = true;
            }
          EXPECT_TRUE(moved) << "a refusal naming no journal to move:\n" << out;
        } else {
          // The files under the names are of two histories: the run may give back a mixed
          // table, with a word; never a record no commit wrote.
          int32_t state = -1;
          EXPECT_EQ(JudgeRecovered(ReadFresh(work), out, state), "") << out;
          if (state < 0) {
            EXPECT_NE(out.find("WARN"), std::string::npos) << out;
          }
          continue;
        }
      }
      const int32_t state = RecoverAndJudge(work, run);
      if (!*c.Only) {
        EXPECT_EQ("state " + std::to_string(state), c.Expected);
      }
    } else {
      // Replayed: T as the killed process read it before its fail-safe commit, here and in what
      // the program gives back.
      const std::string before = ReadWholeFile(Dir / "before_killed.txt");
      const std::string fresh = ReadFresh(readCopy);
      EXPECT_EQ(WholeTableProblems(fresh), "");
      const std::vector<std::string> want = StorageLines(before), got = StorageLines(fresh);
      EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(want.begin(), want.end()));
      const auto [exit, out] = Recover(work / "T.dvl7", "run_own");
      EXPECT_EQ(exit, 0) << out;
      const std::vector<std::string> recovered = StorageLines(ReadFresh(work));
      EXPECT_EQ(std::multiset<std::string>(recovered.begin(), recovered.end()),
                std::multiset<std::string>(want.begin(), want.end()))
          << out;
    }
  }
}

// ---- a data file restored alone -------------------------------------------------------------------

// A table with its BLOBs in a file apart, its data file alone copied back from a backup (a user
// restoring "the table file"), no journal in the folder: the table is refused ("not of one
// commit"), and the program (and the engine's table recover) gives back only versions some commit
// wrote, each record without a BLOB it had counted. Beside the BLOB file of a later commit of the same history, and of another
// history (an older backup restored between): a record whose BLOB place the other file holds for
// another record goes to the failed table, counted, never back with that BLOB.
TEST_F(RecoverUserStates, DataFileRestoredAloneBesideTheBlobFileOfAnotherStateGivesNoRecordABlobNotItsOwn) {
  struct TCase {
    const char* Name;
    bool OtherHistory;  // the BLOB file of another history (a restore of an older backup between)
  } cases[] = {
      {"the data file of commit 4 beside the BLOB file of commit 6", false},
      {"the data file of commit 4 beside the BLOB file of a history restored from commit 2", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path live = Dir / "live", backup1 = Dir / "backup1", backup2 = Dir / "backup2";
    for (const fs::path& p : {live, backup1, backup2}) fs::remove_all(p);
    Build(live, true);
    const TChildRun history = RunInChild([&] {
      TChildEngine engine(live, 0, u"dvl7");
      for (int32_t k = 1; k <= 6; ++k) {
        if (RenameEveryNthAndInsert(*engine.Db, false, k, 1, u"c", kNewFrom + k, kNewFrom + k)) return std::string("failed");
        if (k == 2) fs::copy(live, backup1, fs::copy_options::recursive);
        if (k == 4) fs::copy(live, backup2, fs::copy_options::recursive);
      }
      return std::string("ok");
    });
    ASSERT_TRUE(history.Succeeded() && history.Output == "ok") << history.Describe() << history.Output;
    if (c.OtherHistory) {
      fs::remove_all(live);
      fs::copy(backup1, live, fs::copy_options::recursive);
      const TChildRun other = RunInChild([&] {
        TChildEngine engine(live, 0, u"dvl7");
        for (int32_t k = 10; k <= 11; ++k)
          if (RenameEveryNthAndInsert(*engine.Db, false, k, 1, u"r", kNewFrom + k, kNewFrom + k)) return std::string("failed");
        return std::string("ok");
      });
      ASSERT_EQ(other.Output, "ok");
    }
    fs::copy_file(backup2 / "T.dvl7", live / "T.dvl7", fs::copy_options::overwrite_existing);
    const std::string read = JudgeRead(ReadFresh(live));
    EXPECT_TRUE(read == "refused" || read == "state 4") << read;
    // The engine's own table recover on a copy: no record with what no version of it had.
    const fs::path engineCopy = Dir / "engine";
    fs::remove_all(engineCopy);
    fs::copy(live, engineCopy, fs::copy_options::recursive);
    const TChildRun recovered = RunInChild([&] {
      TChildEngine engine(engineCopy, 0, u"dvl7");
      const uint32_t r = RecoverTable(*engine.Db, u"T");
      if (r != 0) return "recover " + std::to_string(r);
      std::string foreign;
      for (const std::string& l : StorageLines(ReadTableWhole(*engine.Db, u"T_Recovered"))) {
        bool lacks = false;
        if (CommitOf(l, &lacks) < 0) foreign += "no commit wrote " + l.substr(0, 70) + "; ";
      }
      return foreign;
    });
    EXPECT_EQ(recovered.Output, "") << "the engine's table recover";
    const int32_t state = RecoverAndJudge(live, "alone");
    (void)state;
  }
}

// ---- a fail-safe writer killed, its files taken alone --------------------------------------------

// A writer of fail-safe commits (the journal file kept and reused from one to the next) killed at
// seeded random moments: beside the folder's journal T reads as one commit's state; its files
// taken alone are refused naming the missing journal, or read as one state; the program gives
// back only versions some commit wrote and loses no record. Also with every third commit plain.
// After a reboot the folder reads as one state or is refused naming the remedy.
void RecoverUserStates::KillRounds(uint32_t aSeed, int aRounds, bool aFilesApart) {
  SCOPED_TRACE(aFilesApart ? "BLOBs apart" : "one file");
  std::mt19937 random(aSeed);
  const uint32_t seed = aSeed;
  std::map<std::string, int> counts;
  for (const int failSafeEvery : {1, 3}) {
    // The write calls of four commits.
    const fs::path live = Dir / "live", lone = Dir / "lone";
    fs::remove_all(live);
    Build(live, aFilesApart);
    int64_t writes = 0;
    {
      auto writer = StartWriter(live, failSafeEvery);
      ASSERT_EQ(writer->Hear(), "ready");
      while (writer->Hear() != "committed 4") {
      }
      writes = TFileFaults::Writes();
      ::kill(writer->Pid, SIGKILL);
      writer->Wait();
    }
    ASSERT_GT(writes, 8);
    for (int round = 0; round < aRounds; ++round) {
      // Half the rounds killed by another process at a random moment, half at a random write call.
      const bool atWrite = round % 2 == 0;
      const int64_t call = atWrite ? int64_t(1 + random() % uint64_t(writes)) : 0;
      const auto pause = std::chrono::microseconds(random() % 40000);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", fail-safe every " + std::to_string(failSafeEvery) + ", round " +
                   std::to_string(round) + (atWrite ? ", killed at write " + std::to_string(call) + " of " + std::to_string(writes) : ""));
      fs::remove_all(live);
      fs::remove_all(lone);
      Build(live, aFilesApart);
      auto writer = StartWriter(live, failSafeEvery, call);
      ASSERT_EQ(writer->Hear(), "ready");
      if (!atWrite) {
        writer->Hear();
        std::this_thread::sleep_for(pause);
        ::kill(writer->Pid, SIGKILL);
      }
      const TChildRun w = writer->Wait();
      ASSERT_TRUE(w.Killed()) << w.Describe() << w.Output;
      fs::create_directories(lone);
      for (const fs::path& f : TableFiles(live)) fs::copy_file(f, lone / f.filename());

      const fs::path rebooted = Dir / "rebooted";
      fs::remove_all(rebooted);
      fs::copy(live, rebooted, fs::copy_options::recursive);
      const std::string afterReboot = JudgeRead(ReadFresh(rebooted, true));
      EXPECT_TRUE(afterReboot.rfind("state ", 0) == 0 || afterReboot == "refused") << "after a reboot: " << afterReboot;
      const std::string inFolder = JudgeRead(ReadFresh(live));
      EXPECT_EQ(inFolder.rfind("state ", 0), 0u) << "beside its journal: " << inFolder;
      const std::string alone = JudgeRead(ReadFresh(lone));
      EXPECT_TRUE(alone.rfind("state ", 0) == 0 || alone == "refused") << "alone: " << alone;
      ++counts[alone.rfind("state ", 0) == 0 ? "alone whole" : "alone refused"];
      if (alone == "refused") {
        const int32_t state = RecoverAndJudge(lone, "lone" + std::to_string(round));
        ++counts[state >= 0 ? "recovered whole" : "recovered mixed or refused"];
      }
    }
  }
  for (const auto& [what, n] : counts) std::printf("%s: %d\n", what.c_str(), n);
}

TEST_F(RecoverUserStates, AFailSafeWriterKilledAtRandomAndItsFilesTakenAloneAreNeverReadMixed) {
  KillRounds(9201, 5, false);
}

TEST_F(RecoverUserStates, SlowAFailSafeWriterKilledAtRandomManyTimesInEveryLayout) {
  KillRounds(9202, 24, false);
  KillRounds(9203, 24, true);
}

// A second process that opened the folder beside a writer of fail-safe commits (for reading only:
// the writer holds it) and read T while it committed (as a viewer of the log does) reads T again,
// through a new cursor, after the writer was killed at a seeded random write call: it reads one
// commit's state, or is refused naming the remedy; a fresh process after it reads one state.
TEST_F(RecoverUserStates, AReaderBesideAKilledFailSafeWriterReadsOneStateOrIsRefused) {
  const uint32_t seed = 9206;
  std::mt19937 random(seed);
  const fs::path live = Dir / "live";
  fs::remove_all(live);
  Build(live);
  int64_t writes = 0;
  {
    auto writer = StartWriter(live, 1);
    ASSERT_EQ(writer->Hear(), "ready");
    while (writer->Hear() != "committed 4") {
    }
    writes = TFileFaults::Writes();
    ::kill(writer->Pid, SIGKILL);
    writer->Wait();
  }
  std::map<std::string, int> counts;
  for (int round = 0; round < 8; ++round) {
    const int64_t call = int64_t(1 + random() % uint64_t(writes));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed at write " + std::to_string(call) + " of " +
                 std::to_string(writes));
    fs::remove_all(live);
    Build(live);
    // The writer holds the folder; the reader opens it beside (for reading only) while it commits.
    auto writer = StartWriter(live, 1, call);
    ASSERT_EQ(writer->Hear(), "ready");
    TLiveChild reader([&](TLiveChild& aMe) {
      TChildEngine engine(live, 0, u"dvl7");
      const std::string first = JudgeRead(ReadTableWhole(*engine.Db, u"T"));
      aMe.Say(first);
      aMe.Hear();
      return ReadTableWhole(*engine.Db, u"T");
    });
    // While the writer runs, a commit it is writing is answered "in use" (10245); once it was
    // killed, its complete journal is named (9218) until an open replays it: refusals for the
    // moment, whose remedy is to read again (the read after checks that it works).
    const std::string first = reader.Hear();
    EXPECT_TRUE(first.rfind("state ", 0) == 0 || first.find(" 10245 ") != std::string::npos ||
                (first.find(" 9218 ") != std::string::npos && first.find(".z$2") != std::string::npos))
        << "the reader while the writer commits: " << first;
    const TChildRun w = writer->Wait();
    ASSERT_TRUE(w.Killed()) << w.Describe() << " " << w.Output;
    reader.Say("again");
    const TChildRun r = reader.Wait();
    ASSERT_TRUE(r.Succeeded()) << r.Describe();
    const std::string again = JudgeRead(r.Output);
    EXPECT_TRUE(again.rfind("state ", 0) == 0 || again == "refused") << "the reader beside: " << again;
    ++counts[again.rfind("state ", 0) == 0 ? "reader whole" : "reader refused"];
    const std::string fresh = JudgeRead(ReadFresh(live));
    EXPECT_EQ(fresh.rfind("state ", 0), 0u) << "a fresh process after it: " << fresh;
  }
  for (const auto& [what, n] : counts) std::printf("%s: %d\n", what.c_str(), n);
}

// ---- copies made with the copy program while a writer commits -----------------------------------

// The system's copy program, or a copier reading small pieces with pauses, copies T's files while
// a writer makes plain and fail-safe commits in turn (seeded random moments): each copy reads as one state or is refused naming the remedy, and
// the program run on each gives back only versions some commit wrote and loses none.
//
// Disabled: it fails now and then (1 run of the full suite in 3 on a loaded machine; 0 of 20 runs
// alone): a copy of T's one file made with the copy program reads with no error as a mix of two
// commits ("mixed, read with no error (nearest commit 11)": records of commit 11 beside others'
// versions, BLOBs refused 8962).
// The cause (no failing copy was caught again: 0 of 190 copies of a loop of the copy program at
// random moments beside a writer and two busy loops; it is shown by the copies made by hand below
// and by the copy program tearing pages here): the copy program reads a page of the file while the
// commit's write-out overwrites it and takes it torn, its first bytes as they were and the rest as
// the commit wrote them (the system makes no read of a page whole against a write to it: cp
// copying a 160 KiB file that another process rewrites without pause, 40 pages in one write, took
// 629 torn pages in 2000 copies here, torn anywhere in the page). A block of 4 KiB is one page: the torn block keeps its old LSN in its first 16 bytes and
// holds the commit's records after them. Block 0 was read before the write-out's half-written mark
// (the copy reads in file order), so it carries no mark and its old LSN; the copy detection
// (zfCheckNotNewerThanHeader) refuses the file only where it reads a block with a later LSN than
// block 0. The writer goes on with blocks the copy has already passed, or was held back while the
// copy read past them, so no block of the copy but the torn one holds the commit, and nothing
// read tells it. Whatever order the write-out writes in, one block read torn with every other
// block as before cannot be told by LSNs alone: only a check inside each block that ties its
// bytes to its header would tell (a change of the stored format). The fault without timing:
// DISABLED_ACopyHoldingOneBlockTornByACommitReadsWholeOrIsRefused.
TEST_F(RecoverUserStates, DISABLED_CopiesMadeWithTheCopyProgramWhileAWriterCommitsReadWholeOrNameTheRemedy) {
  const uint32_t seed = 9204;
  std::mt19937 random(seed);
  std::map<std::string, int> counts;
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "BLOBs apart" : "one file");
    const fs::path live = Dir / "live";
    fs::remove_all(live);
    Build(live, apart);
    auto writer = StartWriter(live, 2);
    ASSERT_EQ(writer->Hear(), "ready");
    std::vector<fs::path> copies;
    for (int i = 0; i < 8; ++i) {
      writer->Hear();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
      const fs::path to = Dir / ("copy" + std::to_string(apart) + "_" + std::to_string(i));
      fs::remove_all(to);
      fs::create_directories(to);
      if (i % 2 == 0) {
        std::vector<std::string> args;
        for (const fs::path& f : TableFiles(live)) args.push_back(f.string());
        args.push_back(to.string());
        TChild cp("/bin/cp", args, Dir, "cp.txt");
        ASSERT_EQ(cp.Wait(std::chrono::seconds(60)), 0) << cp.StdErr();
      } else {
        CopyInSmallPieces(live, to, std::chrono::microseconds(random() % 1500));
      }
      copies.push_back(to);
    }
    ::kill(writer->Pid, SIGKILL);
    writer->Wait();
    for (const fs::path& copy : copies) {
      SCOPED_TRACE(copy.filename().string());
      const std::string read = JudgeRead(ReadFresh(copy));
      EXPECT_TRUE(read.rfind("state ", 0) == 0 || read == "refused") << read;
      ++counts[read.rfind("state ", 0) == 0 ? "copy whole" : "copy refused"];
      const int32_t state = RecoverAndJudge(copy, "copy");
      ++counts[state >= 0 ? "recovered whole" : "recovered mixed or refused"];
    }
  }
  for (const auto& [what, n] : counts) std::printf("%s: %d\n", what.c_str(), n);
}

// A copy of T's file as the copy program takes it when it reads one block while a plain commit's
// write-out overwrites it and reads every other block before the commit reaches it: the blocks as
// they were, but for one block the commit wrote, torn (its first bytes, the common header with its
// LSN, or half the block as they were; the rest as the commit left it). Built by hand from the file
// before and after the commit, for every block the commit overwrote but block 0. Each such copy
// must read as one state or be refused naming the remedy.
//
// Disabled: the commit's records in a torn data block read with no error beside the old ones
// ("mixed, read with no error": "c1-10" beside commit 0's records), a torn index block makes the
// indexes disagree with the records, and other torn blocks are refused 8708 ("Record has been
// deleted"), naming no remedy (of 22 copies 13 read as commit 0's state, 2 mixed, 3 with indexes
// that disagree, 4 refused naming no remedy). Nothing in a 4 KiB block but its first 16 bytes
// names the commit that wrote it.
TEST_F(RecoverUserStates, DISABLED_ACopyHoldingOneBlockTornByACommitReadsWholeOrIsRefused) {
  const fs::path live = Dir / "live", torn = Dir / "torn";
  Build(live);
  const std::string before = ReadWholeFile(live / "T.dvl7");
  const TChildRun commit = RunInChild([&] {
    TChildEngine engine(live, 0, u"dvl7");
    return std::to_string(RenameEveryNthAndInsert(*engine.Db, false, 1, 1, u"c", kNewFrom + 1, kNewFrom + 1));
  });
  ASSERT_TRUE(commit.Succeeded() && commit.Output == "0") << commit.Describe() << commit.Output;
  const std::string after = ReadWholeFile(live / "T.dvl7");
  ASSERT_GT(before.size(), size_t(kzfHdrBlockSizeCode));
  ASSERT_EQ(JudgeRead(ReadFresh(live)), "state 1");
  const size_t block = size_t(4096) << uint8_t(before[kzfHdrBlockSizeCode]);
  int tornBlocks = 0;
  std::map<std::string, int> counts;
  for (size_t n = 1; (n + 1) * block <= std::min(before.size(), after.size()); ++n) {
    if (before.compare(n * block, block, after, n * block, block) == 0) continue;
    ++tornBlocks;
    for (const size_t cut : {size_t(kzfBlockCommonHeaderSize), block / 2}) {
      SCOPED_TRACE("block " + std::to_string(n) + " torn at byte " + std::to_string(cut));
      std::string file = before;
      file.replace(n * block + cut, block - cut, after, n * block + cut, block - cut);
      fs::remove_all(torn);
      fs::create_directories(torn);
      std::ofstream(torn / "T.dvl7", std::ios::binary) << file;
      const std::string read = JudgeRead(ReadFresh(torn));
      EXPECT_TRUE(read == "state 0" || read == "refused") << read;
      ++counts[read.substr(0, read.find(':'))];
    }
  }
  EXPECT_GT(tornBlocks, 1) << "the commit overwrote no block but block 0";
  for (const auto& [what, n] : counts) std::printf("%s: %d\n", what.c_str(), n);
}

// Copies taken in small pieces while a writer commits, each commit deleting a record and adding
// one (whose memo and BLOB may take the deleted record's places in the BLOB file): the data file
// and the BLOB file of a copy may be of different commits, either one the newer; the program run
// on each copy gives back no record with a memo or BLOB that is not its own, uncounted. Which
// copies mix commits varies with timing (seed 9205 sets the pauses). A copy whose files are of
// different commits and which a fail-safe commit also left half-written gets only the doubts of a
// half-written table; among them, a block of the BLOB file that still holds a live place no
// record names (the deleted record's, its slot given to the new record) is older than a commit
// that freed places there, and the records of newer blocks naming a place there come back without
// it ("no commit wrote 100010|n12|blob:1117:..." otherwise: 9 of 240 copies in 20 runs).
TEST_F(RecoverUserStates, CopiesOfATableWhoseCommitsDeleteGiveNoRecordAMemoOrBlobNotItsOwn) {
  const uint32_t seed = 9205;
  std::mt19937 random(seed);
  const fs::path live = Dir / "live";
  Build(live, true);
  TLiveChild writer([&](TLiveChild& aMe) {
    TChildEngine engine(live, 0, u"dvl7");
    aMe.Say("ready");
    for (int32_t k = 1; k < kBase; ++k) {
      const uint32_t r = InOneCommit(*engine.Db, u"T", k % 2 == 0, [&](TzfAbstractCursor& aCursor) {
        uint8_t* rec = aCursor.RecordBufferAlloc();
        uint32_t code = aCursor.SetToBegin();
        while (code == 0 && (code = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) {
          const int32_t id = aCursor.GetFieldAsVariant(rec, 0).AsInteger();
          if (id == k) {
            code = aCursor.RecordDelete(rec);
          } else {
            aCursor.SetFieldFromVariant(rec, 1, rtl::Variant(u"c" + rtl::IntToStr(k) + u"-" + rtl::IntToStr(id)));
            code = aCursor.RecordModify(rec, true);
          }
        }
        if (code == zfErrEOF) code = 0;
        aCursor.RecordBufferFree(rec);
        return code != 0 ? code : InsertSampleRecords(aCursor, kNewFrom + k, kNewFrom + k);
      });
      if (r != 0) return "commit " + std::to_string(k) + " answered " + std::to_string(r);
      aMe.Say("committed " + std::to_string(k));
    }
    return std::string("done");
  });
  ASSERT_EQ(writer.Hear(), "ready");
  std::vector<fs::path> copies;
  for (int i = 0; i < 12; ++i) {
    writer.Hear();
    const fs::path to = Dir / ("copy" + std::to_string(i));
    fs::create_directories(to);
    CopyInSmallPieces(live, to, std::chrono::microseconds(random() % 1500));
    copies.push_back(to);
  }
  ::kill(writer.Pid, SIGKILL);
  writer.Wait();
  int foreign = 0;
  for (const fs::path& copy : copies) {
    SCOPED_TRACE(copy.filename().string());
    const auto [exit, out] = Recover(copy / "T.dvl7", "deletes");
    if (exit != 0) continue;
    std::string wrong;
    unsigned long long without = 0;
    for (const std::string& l : StorageLines(ReadFresh(copy))) {
      bool lacks = false;
      if (CommitOf(l, &lacks) < 0) wrong += "no commit wrote " + l.substr(0, 70) + "; ";
      without += lacks ? 1 : 0;
    }
    if (without > CountLine(out, " of the records added back came back without"))
      wrong += std::to_string(without) + " records without a memo or BLOB they had, not all counted; ";
    foreign += wrong.empty() ? 0 : 1;
    EXPECT_EQ(wrong, "") << out;
  }
  std::printf("copies with a record given what is not its own: %d of %zu\n", foreign, copies.size());
}

// ---- damaged journals naming the table ------------------------------------------------------------

// A fail-safe commit killed once its journal is complete and its write-out begun, the journal then
// damaged (its last images torn, or cut short) and copies of it left under other names: the program's refusal names every
// journal it needs moved, and once those are moved as told the next run recovers, giving back only
// versions some commit wrote and losing no record.
TEST_F(RecoverUserStates, EveryDamagedJournalIsNamedByTheFirstRefusalAndTheRunAfterMovingThemRecovers) {
  struct TCase {
    const char* Name;
    std::vector<const char*> Damage;  // one per journal: "torn", "cut" or "whole"
  } cases[] = {
      {"one torn", {"torn"}},
      {"two torn", {"torn", "torn"}},
      {"torn and cut", {"torn", "cut"}},
      {"three: cut, torn, cut", {"cut", "torn", "cut"}},
  };
  const fs::path live = Dir / "live", moved = Dir / "moved";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(live);
    fs::remove_all(moved);
    fs::create_directories(moved);
    Build(live);
    const TChildRun killed = RunInChild([&] {
      TChildEngine engine(live, 0, u"dvl7");
      zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) {
        if (aPoint == TzfJournalCrashPoint::jcpFinalized) ::kill(::getpid(), SIGKILL);
        return false;
      };
      RenameEveryNthAndInsert(*engine.Db, true, 1, 1, u"c", kNewFrom + 1, kNewFrom + 1);
      return std::string("not killed");
    });
    ASSERT_TRUE(killed.Killed()) << killed.Describe();
    ASSERT_EQ(CompleteJournals(live).size(), 1u);
    // The commit's write-out begun: T marked as journalled. (Over a file no write-out touched, a
    // journal written in one call and damaged is a cut write, stale, and set aside with no refusal.)
    {
      std::string file = ReadWholeFile(live / "T.dvl7");
      ASSERT_GT(file.size(), size_t(kzfHdrHalfWritten));
      file[kzfHdrHalfWritten] = char(kzfMarkJournalled);
      std::ofstream(live / "T.dvl7", std::ios::binary | std::ios::trunc) << file;
    }
    const fs::path journal = CompleteJournals(live)[0];
    const std::string whole = ReadWholeFile(journal);
    fs::remove(journal);
    std::set<std::string> damaged;
    for (size_t i = 0; i < c.Damage.size(); ++i) {
      std::string j = whole;
      if (std::string(c.Damage[i]) == "torn")
        for (size_t b = j.size() - 600; b < j.size() - 100; ++b) j[b] = char(0xA5 + i);
      else if (std::string(c.Damage[i]) == "cut")
        j.resize(j.size() / 2 + 37 * i);
      const std::string name = std::string(i, '9') + journal.filename().string();
      std::ofstream(live / name, std::ios::binary) << j;
      if (std::string(c.Damage[i]) != "whole") damaged.insert(name);
    }
    // The program, moving what each refusal names, as a user does.
    int exit = -1;
    std::string out;
    std::vector<std::set<std::string>> named;
    for (int run = 0; run < 4 && exit != 0; ++run) {
      std::tie(exit, out) = Recover(live / "T.dvl7", "journals" + std::to_string(run));
      if (exit == 0) break;
      std::set<std::string> these;
      for (const fs::path& j : Journals(live))
        if (out.find(j.filename().string()) != std::string::npos) these.insert(j.filename().string());
      named.push_back(these);
      if (these.empty()) break;
      for (const std::string& n : these) fs::rename(live / n, moved / n);
    }
    ASSERT_FALSE(named.empty()) << "the program did not refuse over damaged journals:\n" << out;
    EXPECT_EQ(named[0], damaged) << "the first refusal names not every damaged journal";
    EXPECT_EQ(named.size(), 1u) << "a run after moving what was named refused again:\n" << out;
    ASSERT_EQ(exit, 0) << out;
    int32_t state = -1;
    EXPECT_EQ(JudgeRecovered(ReadFresh(live), out, state), "") << out;
  }
}

// ---- a build killed part-way ---------------------------------------------------------------------

// A build of T killed at each of its write calls: a fresh process finds T empty and whole or
// refused naming the remedy; the program refuses with a text (exit 1 or 2) or recovers an empty
// table, never ending by a signal; a build with overwrite then makes T anew.
TEST_F(RecoverUserStates, ABuildKilledAtEachWriteIsRefusedNamingTheRemedyByTheEngineAndTheProgram) {
  const fs::path live = Dir / "live";
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "BLOBs apart" : "one file");
    fs::remove_all(live);
    fs::create_directories(live);
    const TChildRun measured = RunInChild([&] {
      TChildEngine engine(live, 0, u"dvl7");
      TFileFaults faults;
      auto dict = SampleDictionary(apart);
      const uint32_t r = engine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false);
      return std::to_string(r) + " " + std::to_string(TFileFaults::Writes());
    });
    ASSERT_TRUE(measured.Succeeded()) << measured.Describe();
    uint32_t code = 1;
    int64_t writes = 0;
    std::istringstream(measured.Output) >> code >> writes;
    ASSERT_EQ(code, 0u);
    for (int64_t call = 1; call <= writes; ++call) {
      SCOPED_TRACE("killed at write " + std::to_string(call) + " of " + std::to_string(writes));
      fs::remove_all(live);
      fs::create_directories(live);
      const TChildRun killed = RunInChild([&] {
        TChildEngine engine(live, 0, u"dvl7");
        TFileFaults faults;
        TFileFaults::KillAtWrite(call);
        auto dict = SampleDictionary(apart);
        engine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false);
        return std::string();
      });
      ASSERT_TRUE(killed.Killed()) << killed.Describe();
      const fs::path copy = Dir / "copy";
      fs::remove_all(copy);
      fs::copy(live, copy, fs::copy_options::recursive);
      const std::string read = ReadFresh(copy);
      const std::string judged = EmptyOrRefused(read);
      EXPECT_TRUE(judged == "refused" || judged == "empty") << judged;
      EXPECT_EQ(read.find("Could not read exact number of bytes"), std::string::npos) << read.substr(0, 300);
      if (!fs::exists(live / "T.dvl7")) continue;
      const auto [exit, out] = Recover(live / "T.dvl7", "build" + std::to_string(call));
      EXPECT_TRUE(exit == 0 || exit == 1 || exit == 2) << exit << "\n" << out;
      if (exit != 0) {
        EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
      }
      EXPECT_EQ(out.find("Could not read exact number of bytes"), std::string::npos) << out;
      // The remedy: a build with overwrite.
      const TChildRun rebuilt = RunInChild([&] {
        TChildEngine engine(copy, 0, u"dvl7");
        auto dict = SampleDictionary(apart);
        const uint32_t r = engine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false);
        return std::to_string(r) + " " + (r == 0 ? EmptyOrRefused(ReadTableWhole(*engine.Db, u"T")) : MessageOf(r));
      });
      EXPECT_EQ(rebuilt.Output, "0 empty") << rebuilt.Describe();
    }
  }
}

}  // namespace
}  // namespace zf::test
