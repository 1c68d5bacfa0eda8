// Backups and copies of a folder taken while its writers ran, put back over a folder whose last
// commit left its journal complete, on real folders in fresh processes:
// - process P1 makes a plain commit, a backup of the folder is taken while it runs (its files carry
//   the unsynced mark and P1's writer identity), P1 makes another commit and ends;
// - process P2 makes a plain commit, a second backup is taken while it runs, then its next commit
//   (plain, killed before each write of its write-out in turn; or fail-safe, stopped once its
//   journal is complete) leaves the journal;
// - the folder as left, a copy of it carried elsewhere, each backup's table files copied over it,
//   the backup of the build (another episode), and the main file of a backup alone: each opened in
//   a fresh process, as left by the kill and as after a reboot.
// T must read as one state some commit wrote that the case allows, or be refused with a remedy that
// then works: the table reads as an allowed state, or its recovered table holds only versions some
// commit wrote (all the records of the backup, where the files put back are a whole backup). A
// journal is never replayed over a backup it is not the commit's of (T never reads as the state
// its commit found unless that is the backup's).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/zfseJournalEngine.h"
#include "tests/server/zfsrCrashStates.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

void CopyFolder(const fs::path& aFrom, const fs::path& aTo) {
  fs::remove_all(aTo);
  fs::copy(aFrom, aTo, fs::copy_options::recursive);
}

bool IsJournal(const fs::path& aFile) {
  const std::string n = aFile.filename().string();
  return n.find(".z$2") != std::string::npos;
}

// Copies the table files of aFrom (all of them, or those whose extension is aOnly) into the files
// under their names in aTo, as a copy program does.
void CopyTableFilesOver(const fs::path& aFrom, const fs::path& aTo, const std::string& aOnly = "") {
  for (const auto& e : fs::directory_iterator(aFrom)) {
    if (e.path().extension() == ".cfg" || IsJournal(e.path())) continue;
    if (!aOnly.empty() && e.path().extension() != aOnly) continue;
    std::ofstream(aTo / e.path().filename(), std::ios::binary | std::ios::trunc) << ReadWholeFile(e.path());
  }
}

// Opens T of aDir in fresh processes (after a reboot with aReboot) and follows what a refusal says
// (journals named moved, the recover run) up to three times. "" when T reads as one of aAllowed, or
// its recovered table holds only lines of aWritten (and every line of aWhole when it is given);
// else what was seen. aOpened counts the outcomes.
std::string JudgeFolder(const fs::path& aDir, bool aReboot, const std::vector<std::string>& aAllowed,
                        const std::set<std::string>& aWritten, const std::string* aWhole,
                        std::map<std::string, int>& aOpened, const std::string& aCase) {
  const fs::path moved = aDir.string() + ".moved";
  fs::remove_all(moved);
  fs::create_directories(moved);
  std::string seen;
  for (int round = 0; round < 3; ++round) {
    const TChildRun run = RunInChild([&] {
      if (aReboot) AsInAnotherBoot();
      TChildEngine engine(aDir);
      const std::string read = ReadTableWhole(*engine.Db, u"T");
      if (read.rfind("refused ", 0) != 0 || read.find("TableRecover") == std::string::npos) return read;
      // The recover the refusal names, once the journals it names are moved.
      for (const std::string& j : NamedJournals(read))
        if (fs::exists(aDir / j)) fs::rename(aDir / j, moved / j);
      if (const uint32_t r = RecoverTable(*engine.Db, u"T")) return "recover answered " + std::to_string(r) + ": " + read;
      return "recovered " + read.substr(8, read.find(' ', 8) - 8) + "\n" + ReadTableWhole(*engine.Db, u"T_Recovered");
    });
    if (!run.Succeeded()) return seen + "the opening process ended with " + run.Describe();
    const std::string& read = run.Output;
    if (read.rfind("recovered ", 0) == 0) {
      const size_t eol = read.find('\n');
      ++aOpened[aCase + ": " + (round == 0 ? "" : "journal moved, ") + "refused " + read.substr(10, eol - 10) +
                ", recovered"];
      const std::string table = read.substr(eol + 1);
      if (const std::string p = WholeTableProblems(table); !p.empty()) return seen + "the recovered table: " + p;
      const std::multiset<std::string> got = StorageOrder(table);
      for (const std::string& line : got)
        if (!aWritten.count(line)) return seen + "the recovered table holds a record no commit wrote: " + line;
      if (aWhole)
        for (const std::string& line : StorageOrder(*aWhole))
          if (!got.count(line)) return seen + "the recovered table lacks a record of the backup put back: " + line;
      return "";
    }
    if (read.rfind("refused ", 0) != 0) {
      for (const std::string& allowed : aAllowed)
        if (read == allowed) {
          ++aOpened[aCase + ": " + (round == 0 ? "read as allowed" : "refused, journal moved, read as allowed")];
          return "";
        }
      return seen + "T reads as no allowed state: " + WholeTableProblems(read) + read.substr(0, 300);
    }
    if (read.rfind("refused ", 0) == 0 && read.find("Move the journal") != std::string::npos) {
      const std::set<std::string> named = NamedJournals(read);
      if (named.empty()) return seen + "the refusal asks to move journals it does not name: " + read.substr(0, 300);
      for (const std::string& j : named)
        if (fs::exists(aDir / j)) fs::rename(aDir / j, moved / j);
      seen += "(moved after: " + read.substr(0, 160) + ") ";
      continue;
    }
    return seen + "a refusal without a remedy: " + read.substr(0, 400);
  }
  return seen + "still refused after three rounds";
}

struct TEpisodes {
  std::string Built, C0, C1, C2, C3;  // T read after the build and after each commit
  fs::path BuiltCopy, BackupA, BackupB, AfterP1;
};

// The history up to P2's last commit: the build, P1 (commits 0 and 1, backup A between), the
// folder copied after P1 (P2 starts from it).
void MakeHistory(const TLayout& aLayout, const fs::path& aRoot, TEpisodes& aH) {
  const fs::path live = aRoot / "live";
  aH.BuiltCopy = aRoot / "built";
  aH.BackupA = aRoot / "backupA";
  aH.AfterP1 = aRoot / "afterP1";
  fs::create_directories(live);
  const TChildRun build = RunInChild([&] {
    TChildEngine engine(live);
    const auto dict = LayoutDictionary(aLayout);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 40, aLayout.FilesApart, dict.get()), 0u);
    return ReadTableWhole(*engine.Db, u"T");
  });
  ASSERT_TRUE(build.Succeeded()) << build.Describe();
  aH.Built = build.Output;
  CopyFolder(live, aH.BuiltCopy);
  const TChildRun p1 = RunInChild([&] {
    TChildEngine engine(live);
    std::string out;
    if (RenameEveryNthAndInsert(*engine.Db, false, 0, 3, u"a", 1000, 1004)) return std::string("commit 0 failed");
    out += ReadTableWhole(*engine.Db, u"T") + "\x01";
    CopyFolder(live, aH.BackupA);
    if (RenameEveryNthAndInsert(*engine.Db, false, 1, 3, u"a", 1010, 1014)) return std::string("commit 1 failed");
    return out + ReadTableWhole(*engine.Db, u"T");
  });
  ASSERT_TRUE(p1.Succeeded()) << p1.Describe();
  const size_t cut = p1.Output.find('\x01');
  ASSERT_NE(cut, std::string::npos) << p1.Output.substr(0, 200);
  aH.C0 = p1.Output.substr(0, cut);
  aH.C1 = p1.Output.substr(cut + 1);
  CopyFolder(live, aH.AfterP1);
}

// P2 on a copy of aFrom in aDir: commit 2, backup B into aBackup, then commit 3 (plain, killed
// before its write call aKillAt; fail-safe and stopped with its journal complete when aKillAt is
// 0). Its output: T read after commit 2, "\x01", T read after commit 3 (when that one returned).
TChildRun RunP2(const fs::path& aFrom, const fs::path& aDir, const fs::path& aBackup, int64_t aKillAt) {
  CopyFolder(aFrom, aDir);
  return RunInChild([&] {
    TChildEngine engine(aDir);
    if (RenameEveryNthAndInsert(*engine.Db, false, 2, 3, u"b", 1020, 1024)) return std::string("commit 2 failed");
    std::string out = ReadTableWhole(*engine.Db, u"T") + "\x01";
    CopyFolder(aDir, aBackup);
    if (aKillAt == 0) {
      zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) { return aPoint == TzfJournalCrashPoint::jcpFinalized; };
      const uint32_t r = RenameEveryNthAndInsert(*engine.Db, true, 3, 2, u"c", 1030, 1034);
      zfJournalCrashHook = {};
      return r != 0 ? out : std::string("the fail-safe commit was not stopped");
    }
    TFileFaults faults;
    TFileFaults::KillAtWrite(aKillAt);
    const uint32_t r = RenameEveryNthAndInsert(*engine.Db, false, 3, 2, u"c", 1030, 1034);
    TFileFaults::KillAtWrite(0);
    if (r) return std::string("commit 3 failed");
    return out + ReadTableWhole(*engine.Db, u"T");
  });
}

bool HasCompleteJournal(const fs::path& aDir) {
  for (const auto& e : fs::directory_iterator(aDir)) {
    if (e.path().extension() != ".z$2") continue;
    const std::string b = ReadWholeFile(e.path());
    if (b.size() >= 8 && zfGetLE32(reinterpret_cast<const uint8_t*>(b.data()) + 4) != 0) return true;
  }
  return false;
}

TEST(JournalRestoreEpisodes, SlowBackupsOfTwoWritersEpisodesOverAKilledOrStoppedCommitsJournalReadAsAllowedOrRecover) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  const TLayout layouts[] = {{"static", false, false, false},
                             {"variable, in three files", true, true, false},
                             {"enciphered", false, false, true}};
  std::map<std::string, int> opened;
  int states = 0;
  for (const TLayout& layout : layouts) {
    SCOPED_TRACE(layout.Name);
    TempDir root;
    TEpisodes h;
    ASSERT_NO_FATAL_FAILURE(MakeHistory(layout, root.Path, h));
    // P2 run whole once: T after commit 2 and after commit 3.
    const fs::path whole = root.Path / "whole";
    const TChildRun measured = RunP2(h.AfterP1, whole, root.Path / "backupB", 1 << 30);
    ASSERT_TRUE(measured.Succeeded()) << measured.Describe() << measured.Output.substr(0, 200);
    const size_t cut = measured.Output.find('\x01');
    ASSERT_NE(cut, std::string::npos);
    h.C2 = measured.Output.substr(0, cut);
    h.C3 = measured.Output.substr(cut + 1);
    // Every version some commit wrote (the stopped fail-safe commit writes those of commit 3).
    std::set<std::string> written;
    for (const std::string* r : {&h.Built, &h.C0, &h.C1, &h.C2, &h.C3})
      for (const std::string& line : StorageOrder(*r)) written.insert(line);
    const fs::path folder = root.Path / "folder", left = root.Path / "left", backupB = root.Path / "backupB";
    for (int64_t kill = 0; kill < 40; ++kill) {
      const TChildRun p2 = RunP2(h.AfterP1, folder, backupB, kill);
      if (kill > 0 && !p2.Killed()) break;
      if (kill == 0) {
        ASSERT_TRUE(p2.Succeeded()) << p2.Describe() << p2.Output.substr(0, 200);
      }
      if (!HasCompleteJournal(folder)) continue;
      CopyFolder(folder, left);
      const std::string what =
          kill == 0 ? "the fail-safe commit 3 stopped" : "commit 3 killed before write " + std::to_string(kill);
      struct TCase {
        const char* Name;
        bool Elsewhere;            // the folder copied to another path (else opened where it was)
        const fs::path* Over;      // a backup whose table files are copied over the folder
        const char* Only;          // only its files of this extension
        std::vector<const std::string*> Allowed;
        const std::string* Whole;  // every record of it must be in a recovered table
      } cases[] = {
          {"the folder as left", false, nullptr, "", {&h.C2, &h.C3}, nullptr},
          {"the folder carried elsewhere with its journal", true, nullptr, "", {&h.C2, &h.C3}, nullptr},
          {"backup A (P1's episode) over it", false, &h.BackupA, "", {&h.C0}, &h.C0},
          {"backup B (P2's episode, the state commit 3 found) over it", false, &backupB, "", {&h.C2}, &h.C2},
          {"the build's backup (another episode) over it", false, &h.BuiltCopy, "", {&h.Built}, &h.Built},
          {"backup A's main file alone over it", false, &h.BackupA, ".zf1", {&h.C0, &h.C2, &h.C3}, nullptr},
      };
      for (const TCase& c : cases) {
        if (c.Only[0] && !layout.FilesApart) continue;
        for (const bool reboot : {false, true}) {
          const fs::path work = c.Elsewhere ? root.Path / "elsewhere" / "T" : folder;
          fs::create_directories(work.parent_path());
          CopyFolder(left, work);
          if (c.Over) CopyTableFilesOver(*c.Over, work, c.Only);
          std::vector<std::string> allowed;
          for (const std::string* a : c.Allowed) allowed.push_back(*a);
          const std::string problem = JudgeFolder(work, reboot, allowed, written, c.Whole, opened, c.Name);
          ++states;
          EXPECT_EQ(problem, "") << what << ", " << c.Name << (reboot ? ", after a reboot" : "");
        }
      }
    }
  }
  std::string line;
  for (const auto& [k, n] : opened) line += "  " + k + " " + std::to_string(n) + "\n";
  std::printf("%d states:\n%s", states, line.c_str());
}

}  // namespace
}  // namespace zf::test
