// A journal left complete is replayed only over the files its commit wrote, on real folders in
// fresh processes:
// - files of another history under its names (a backup copied back over a folder restored from an
//   older one, where the LSN counter went back with the restore; the journal carried into a copy of
//   its folder; an older backup whose files are shorter than the commit found them): the journal is
//   set aside, never replayed, and no table is refused; the table reads as those files hold it;
// - files of another history beside a file the journal's commit found and never wrote (a backup
//   shares it with the journal's history): set aside too, no file marked; one the commit wrote a
//   block of (its mark lost) keeps it refused;
// - in its own folder the same journal is replayed;
// - a plain commit whose files were synced and unmarked since, whose journal's clearing write alone
//   the device lost (from the power-loss recorder): the journal is stale, the commit stays;
// - a table named by several damaged journals: the refusal names every one, and once they are moved
//   as it says, the recover runs;
// - a fail-safe commit's journal over the lost writes of the plain commit before it (power loss):
//   refused naming it, never set aside; so is a plain commit's journal over the lost block 0
//   writes of its own commit and the plain one before it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zfllErrors.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfseJournalEngine.h"
#include "storage/zfsrFile.h"
#include "tests/server/zfsrCrashStates.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& aFile) { return ReadWholeFile(aFile); }

const std::string kSplit = "\n\x01--\n";

void CopyFolder(const fs::path& aFrom, const fs::path& aTo) {
  fs::remove_all(aTo);
  fs::copy(aFrom, aTo, fs::copy_options::recursive);
}

// Copies every table file of aFrom over the files of aTo (as a copy program does: into the file
// under the name, which keeps its inode).
void CopyFilesOver(const fs::path& aFrom, const fs::path& aTo) {
  for (const auto& e : fs::directory_iterator(aFrom)) {
    if (e.path().extension() == ".cfg") continue;
    std::ofstream out(aTo / e.path().filename(), std::ios::binary | std::ios::trunc);
    out << Bytes(e.path());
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

// Runs aCommits commits (plain) on T of aDir, the i-th naming every third record "<aPrefix><i>-<ID>"
// and adding aNew records; with aStopped a fail-safe one follows, stopped once its journal is
// complete. Answers T read whole before the stopped commit.
std::string RunHistory(const fs::path& aDir, int aCommits, const char16_t* aPrefix, int32_t aNew, bool aStopped) {
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aDir);
    for (int i = 0; i < aCommits; ++i)
      if (const uint32_t r = RenameEveryNthAndInsert(*engine.Db, false, i, 3, aPrefix, 1000 + i * aNew,
                                                     1000 + i * aNew + aNew - 1))
        return "commit " + std::to_string(r);
    std::string read = TableSnapshot(*engine.Db, u"T");
    if (aStopped) {
      zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) { return aPoint == TzfJournalCrashPoint::jcpFinalized; };
      const uint32_t r = RenameEveryNthAndInsert(*engine.Db, true, 7, 2, u"stopped", 5000, 5010);
      zfJournalCrashHook = {};
      if (r == 0) return std::string("the stopped commit was not stopped");
    }
    return read;
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  return run.Output;
}

// Waits (at most 20 s) until no table file of aDir carries a mark: the flush thread synced the
// files of the commits made and cleared their unsynced marks. Answers whether it did.
bool WaitUntilUnmarked(const fs::path& aDir) {
  auto unmarked = [&] {
    for (const auto& e : fs::directory_iterator(aDir)) {
      if (e.path().extension() == ".z$2" || e.path().extension() == ".cfg") continue;
      const std::string b = Bytes(e.path());
      if (b.size() < 20 || b[19] != 0) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!unmarked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return unmarked();
}

// How the recorded workload ends after its first plain commit (JournalOwnFilesWorkload).
enum class TOwnEnd {
  Synced,       // a wait until the flush thread synced its files
  Stopped,      // a fail-safe commit stopped once its journal is complete
  SecondPlain   // a second plain commit at once
};

// Runs the workload (JournalOwnFilesWorkload, ending as aEnd says) on aFolder in a process with the
// recorder loaded; the states its record gives, or nullptr (a failure) when the process did not end
// well.
std::unique_ptr<TCrashStates> RecordWorkload(const fs::path& aFolder, const fs::path& aLogs, TOwnEnd aEnd) {
  const fs::path log = aLogs / "record";
  const TFolderBefore before = TakeFolder(aFolder);
  std::vector<std::string> env{"ZF_OWN_FOLDER=" + aFolder.string()};
  if (aEnd == TOwnEnd::Stopped) env.push_back("ZF_OWN_STOPPED=1");
  if (aEnd == TOwnEnd::SecondPlain) env.push_back("ZF_OWN_SECOND_PLAIN=1");
  const int status =
      RunRecorded({"/proc/self/exe", "--gtest_filter=JournalOwnFilesWorkload.RunsWhenAsked", "--gtest_brief=1"}, aFolder,
                  log, env);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the workload process ended with status " << status;
    return nullptr;
  }
  return std::make_unique<TCrashStates>(before, ReadCrashRecord(log));
}

// A recorded call that makes a journal under its name.
bool MakesJournal(const TCrashCall& aCall) {
  return (aCall.Kind == 'c' || aCall.Kind == 'l') && aCall.Name.size() > 4 &&
         aCall.Name.compare(aCall.Name.size() - 4, 4, ".z$2") == 0;
}

// T of aDir read whole in a fresh process (with aReboot after the machine started again).
std::string ReadFresh(const fs::path& aDir, bool aReboot = false) {
  const TChildRun run = RunInChild([&] {
    if (aReboot) AsInAnotherBoot();
    TChildEngine engine(aDir);
    return ReadTableWhole(*engine.Db, u"T");
  });
  return run.Succeeded() ? run.Output : "the reading process ended with " + run.Describe();
}

// The LSN a table file's block 0 holds, and the one a journal's first file record found.
uint64_t FileLSN(const fs::path& aFile) { return zfGetLE64(reinterpret_cast<const uint8_t*>(Bytes(aFile).data()) + 8); }
uint64_t JournalFound(const fs::path& aJournal) {
  return zfGetLE64(reinterpret_cast<const uint8_t*>(Bytes(aJournal).data()) + kzfJournalHeaderSize + 268);
}

TEST(JournalOwnFiles, AJournalOverFilesOfAnotherHistoryIsSetAsideAndTheTableReadsAsItsFilesStand) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir base, other, journalled, work;
  BuildSampleFolder(base.Path, 60);
  struct TCase {
    const char* Name;
    int OtherCommits;      // commits of the history whose files end under the names
    int JournalCommits;    // commits before the stopped one in the journal's history
    int32_t JournalNew;    // records each of those adds
    bool SameLSN;          // the files under the names hold the LSN the journal found
    bool JournalCarried;   // the journal carried into the other folder (else its files copied over)
  } cases[] = {
      {"backup 2 copied back over a folder restored from backup 1", 2, 2, 3, true, false},
      {"the journal carried into a copy of its folder", 2, 2, 3, true, true},
      {"an older backup copied back, its files shorter than the commit found them", 0, 2, 150, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyFolder(base.Path, other.Path);
    CopyFolder(base.Path, journalled.Path);
    const std::string otherRead = RunHistory(other.Path, c.OtherCommits, u"other", 3, false);
    const std::string ownRead = RunHistory(journalled.Path, c.JournalCommits, u"own", c.JournalNew, true);
    ASSERT_EQ(Journals(journalled.Path).size(), 1u);
    const fs::path journal = Journals(journalled.Path)[0];
    ASSERT_NE(zfGetLE32(reinterpret_cast<const uint8_t*>(Bytes(journal).data()) + 4), 0u) << "left complete";
    ASSERT_NE(otherRead, ownRead);
    // Where both histories made as many commits, block 0 of each holds the LSN the journal found
    // once the counters went alike (a restore takes the folder's counter back): made so here.
    const std::string j = Bytes(journal);
    const auto* jb = reinterpret_cast<const uint8_t*>(j.data());
    const std::string firstFile(j.data() + kzfJournalHeaderSize + 13, size_t(jb[kzfJournalHeaderSize + 12]));
    for (size_t at = kzfJournalHeaderSize, r = 0; r < zfGetLE32(jb + 4) && at + 280 <= j.size(); ++r) {
      if (c.SameLSN && jb[at + 10] == 2) {
        const std::string name(j.data() + at + 13, size_t(jb[at + 12]));
        std::string t = Bytes(other.Path / name);
        zfPutLE64(reinterpret_cast<uint8_t*>(t.data()) + 8, zfGetLE64(jb + at + 268));
        std::ofstream(other.Path / name, std::ios::binary | std::ios::trunc) << t;
      }
      at += zfJournalRecordBytes(zfGetLE32(jb + 8), jb + at);
    }
    EXPECT_EQ(JournalFound(journal) == FileLSN(other.Path / firstFile), c.SameLSN) << "the case as meant";

    // In its own folder the journal is replayed: the table reads as before the stopped commit.
    CopyFolder(journalled.Path, work.Path);
    EXPECT_EQ(ReadFresh(work.Path), ownRead);
    EXPECT_TRUE(Journals(work.Path).empty() && Journals(work.Path, ".aside").empty());

    if (c.JournalCarried) {
      CopyFolder(other.Path, work.Path);
      fs::copy_file(journal, work.Path / journal.filename());
    } else {
      CopyFolder(journalled.Path, work.Path);
      CopyFilesOver(other.Path, work.Path);
    }
    EXPECT_EQ(ReadFresh(work.Path), otherRead);
    EXPECT_TRUE(Journals(work.Path).empty()) << "never replayed, set aside";
    EXPECT_EQ(Journals(work.Path, ".aside").size(), 1u);
    // Set aside, it refuses nothing later either: no file was marked.
    EXPECT_EQ(ReadFresh(work.Path), otherRead);
  }
}

// One process (as an application runs) makes commits and copies its folder twice while it runs,
// between commits (backups A and B); a fail-safe commit then stops with its journal complete. The
// backups' files are copied back over that folder in every order, and the journal is carried into
// copies of each backup: T, opened after a reboot, reads as the backup last put there or is refused
// with a remedy; the journal is never replayed over the backup's files (T never reads as its own
// folder's state before the stopped commit unless that is the backup's), and a table it does not
// belong to is never refused.
TEST(JournalOwnFiles, SlowBackupsOfOneWriterRestoredInEveryOrderOverItsJournalReadAsTheBackupOrAreRefused) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir base, live, backupA, backupB, work;
  BuildSampleFolder(base.Path, 60);
  CopyFolder(base.Path, live.Path);
  const TChildRun history = RunInChild([&] {
    TChildEngine engine(live.Path);
    std::string out;
    auto commits = [&](int aFrom, int aTo) {
      for (int i = aFrom; i < aTo; ++i)
        if (const uint32_t r = RenameEveryNthAndInsert(*engine.Db, false, i, 3, u"h", 1000 + 5 * i, 1000 + 5 * i + 4))
          return false;
      return true;
    };
    if (!commits(0, 2)) return std::string("commit failed");
    CopyFolder(live.Path, backupA.Path);
    out += ReadTableWhole(*engine.Db, u"T") + kSplit;
    if (!commits(2, 4)) return std::string("commit failed");
    CopyFolder(live.Path, backupB.Path);
    out += ReadTableWhole(*engine.Db, u"T") + kSplit;
    if (!commits(4, 5)) return std::string("commit failed");
    out += ReadTableWhole(*engine.Db, u"T") + kSplit;
    // Synced before the stopped commit: in its own folder after a reboot the journal's replay
    // leaves T whole, not refused for unsynced writes of commit 4.
    if (!WaitUntilUnmarked(live.Path)) return std::string("the flush thread left a mark");
    zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) { return aPoint == TzfJournalCrashPoint::jcpFinalized; };
    const uint32_t r = RenameEveryNthAndInsert(*engine.Db, true, 7, 2, u"stopped", 5000, 5010);
    zfJournalCrashHook = {};
    return r != 0 ? out : std::string("the stopped commit was not stopped");
  });
  ASSERT_TRUE(history.Succeeded()) << history.Describe();
  std::vector<std::string> reads;
  for (size_t at = 0, end; (end = history.Output.find(kSplit, at)) != std::string::npos; at = end + kSplit.size())
    reads.push_back(history.Output.substr(at, end - at));
  ASSERT_EQ(reads.size(), 3u) << history.Output.substr(0, 400);
  const std::string &readA = reads[0], &readB = reads[1], &own = reads[2];
  for (const std::string& r : reads) ASSERT_EQ(WholeTableProblems(r), "");
  ASSERT_EQ(Journals(live.Path).size(), 1u);
  const fs::path journal = Journals(live.Path)[0];

  // In its own folder the journal puts T back as before the stopped commit.
  CopyFolder(live.Path, work.Path);
  ASSERT_EQ(ReadFresh(work.Path, true), own);

  struct TCase {
    const char* Name;
    std::vector<const TempDir*> Over;  // backups whose files are copied over the folder, in order
    const TempDir* Carried;            // else: a copy of this backup, with the journal carried in
  } cases[] = {
      {"A over the journal's folder", {&backupA}, nullptr},
      {"B over the journal's folder", {&backupB}, nullptr},
      {"A, then B over the journal's folder", {&backupA, &backupB}, nullptr},
      {"B, then A over the journal's folder", {&backupB, &backupA}, nullptr},
      {"the journal carried into a copy of A", {}, &backupA},
      {"the journal carried into a copy of B", {}, &backupB},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TempDir* last = c.Carried ? c.Carried : c.Over.back();
    const std::string& expected = last == &backupA ? readA : readB;
    if (c.Carried) {
      CopyFolder(c.Carried->Path, work.Path);
      fs::copy_file(journal, work.Path / journal.filename());
    } else {
      CopyFolder(live.Path, work.Path);
      for (const TempDir* b : c.Over) CopyFilesOver(b->Path, work.Path);
    }
    const std::string read = ReadFresh(work.Path, true);
    if (read.rfind("refused ", 0) == 0) {
      // A refusal names what to do: the journal to move, or the recover. The journal is whole: it
      // is never called damaged.
      EXPECT_TRUE(read.find(".z$2") != std::string::npos || read.find("Recover") != std::string::npos) << read;
      EXPECT_EQ(read.find("is damaged"), std::string::npos) << read;
      // Once the journal is moved as told, T reads as the backup (the journal marked nothing).
      for (const fs::path& j : Journals(work.Path))
        if (read.find(j.filename().string()) != std::string::npos) fs::rename(j, j.string() + ".moved");
      const std::string moved = ReadFresh(work.Path, true);
      const std::string alone = [&] {
        CopyFolder(last->Path, work.Path);
        return ReadFresh(work.Path, true);
      }();
      std::printf("%s: refused: %s\n  journal moved: %s\n  backup alone: %s\n", c.Name, read.substr(0, 200).c_str(),
                  moved.substr(0, 120).c_str(), alone.substr(0, 120).c_str());
      // A backup copied while its writer ran carries the unsynced mark: alone, after a reboot, it
      // is refused naming the recover, and so it is once the journal is moved (the text may then
      // say half-written: the judge cannot tell such a backup from its files after lost writes).
      if (alone.rfind("refused ", 0) == 0) {
        EXPECT_EQ(moved.rfind("refused 8962 ", 0), 0u) << moved;
        EXPECT_NE(moved.find("Recover the table"), std::string::npos) << moved;
      } else {
        EXPECT_EQ(moved, alone) << "moving the journal leaves the backup as it reads alone";
      }
    } else {
      EXPECT_EQ(read, expected) << SnapshotDifference(expected, read);
    }
    EXPECT_NE(read, own) << "the journal was replayed over a backup's files";
  }
}

// A table of three files (indexes and BLOBs apart). Backup 1 is taken after the build; the other
// history renames records only, so its commits never write the BLOB file; in the journal's history
// a fail-safe commit that adds records with BLOBs (it writes all three files) stops with its journal
// complete. The other history's files are copied back over the folder, or the journal is carried
// into a copy of it: its BLOB file is still the one the journal's commit found, untouched by the
// commit (no mark), while its other files name another writer. The journal is not the table's: it
// is set aside, T reads as the other history's files hold it, and no file is marked half-written.
TEST(JournalOwnFiles, AJournalOverABackupThatSharesAnUntouchedFileWithItsCommitIsSetAside) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir base, other, journalled, work;
  BuildSampleFolder(base.Path, 60, true);
  CopyFolder(base.Path, other.Path);
  CopyFolder(base.Path, journalled.Path);
  const std::string otherRead = RunHistory(other.Path, 2, u"other", 0, false);
  ASSERT_EQ(Bytes(other.Path / "T.bl"), Bytes(base.Path / "T.bl")) << "the other history wrote no BLOB";
  const std::string ownRead = RunHistory(journalled.Path, 0, u"own", 0, true);
  ASSERT_EQ(Journals(journalled.Path).size(), 1u);
  const fs::path journal = Journals(journalled.Path)[0];
  // A block of the BLOB file the commit overwrites (not block 0): where its journal keeps the
  // before-image.
  int64_t blobBlock = -1;
  {
    const std::string j = Bytes(journal);
    const auto* jb = reinterpret_cast<const uint8_t*>(j.data());
    for (size_t at = kzfJournalHeaderSize, r = 0; r < zfGetLE32(jb + 4) && at + 280 <= j.size(); ++r) {
      const std::string name(j.data() + at + 13, size_t(jb[at + 12]));
      if (name == "T.bl" && jb[at + 9] == 0xFF && jb[at + 10] == 0 && zfGetLE32(jb + at + 4) != 0 && blobBlock < 0)
        blobBlock = zfGetLE32(jb + at + 4);
      at += zfJournalRecordBytes(zfGetLE32(jb + 8), jb + at);
    }
  }
  ASSERT_GT(blobBlock, 0) << "the stopped commit overwrites a block of the BLOB file";
  struct TCase {
    const char* Name;
    bool Carried;     // the journal carried into a copy of the other history (else its files copied over)
    bool BlobWritten; // a block of the BLOB file as the commit would leave it, without the mark (a
                      // power loss kept the block and lost the mark): the commit's own file
  } cases[] = {
      {"the other history copied over", false, false},
      {"the journal carried into a copy of the other history", true, false},
      {"the other history copied over, a block of the BLOB file written, its mark lost", false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Carried) {
      CopyFolder(other.Path, work.Path);
      fs::copy_file(journal, work.Path / journal.filename());
    } else {
      CopyFolder(journalled.Path, work.Path);
      CopyFilesOver(other.Path, work.Path);
    }
    if (c.BlobWritten) {
      std::string b = Bytes(work.Path / "T.bl");
      const size_t at = size_t(blobBlock) * 4096 + 64;
      ASSERT_LT(at + 16, b.size());
      for (size_t i = at; i < at + 16; ++i) b[i] = char(b[i] ^ 0x5A);
      std::ofstream(work.Path / "T.bl", std::ios::binary | std::ios::trunc) << b;
    }
    const std::string read = ReadFresh(work.Path, true);
    if (c.BlobWritten) {
      // The journal may have written that file: never set aside, T refused naming it.
      EXPECT_EQ(read.rfind("refused ", 0), 0u) << read.substr(0, 300);
      EXPECT_NE(read.find(journal.filename().string()), std::string::npos) << read.substr(0, 300);
      EXPECT_TRUE(Journals(work.Path, ".aside").empty());
      continue;
    }
    EXPECT_EQ(read, otherRead) << read.substr(0, 600);
    EXPECT_TRUE(Journals(work.Path).empty()) << "never replayed, set aside";
    EXPECT_EQ(Journals(work.Path, ".aside").size(), 1u);
    for (const char* f : {"T.zf1", "T.ix", "T.bl"})
      EXPECT_EQ(Bytes(work.Path / f).size() > 19 ? int(Bytes(work.Path / f)[19]) : -1, 0) << f << " marked";
    EXPECT_EQ(ReadFresh(work.Path, true), otherRead);
  }
}

// The workload of the recorded tests: one plain commit on T of ZF_OWN_FOLDER, then a wait until the
// flush thread synced its files and cleared their unsynced marks (the mark "synced" in the record);
// with ZF_OWN_STOPPED instead at once a fail-safe commit stopped once its journal is complete (the
// mark "journal"), with ZF_OWN_SECOND_PLAIN at once a second plain commit that writes every file of
// T (the mark "plain"): the flush thread has not synced the first plain commit's writes yet.
TEST(JournalOwnFilesWorkload, RunsWhenAsked) {
  const char* folder = std::getenv("ZF_OWN_FOLDER");
  if (!folder) GTEST_SKIP() << "run by the recorded tests only";
  TChildEngine engine(folder);
  ASSERT_EQ(RenameEveryNthAndInsert(*engine.Db, false, 1, 4, u"plain", 900, 902), 0u);
  CrashRecordMark("end 0");
  if (std::getenv("ZF_OWN_SECOND_PLAIN")) {
    ASSERT_EQ(RenameEveryNthAndInsert(*engine.Db, false, 2, 3, u"second", 950, 970), 0u);
    CrashRecordMark("plain");
    return;
  }
  if (!std::getenv("ZF_OWN_STOPPED")) {
    ASSERT_TRUE(WaitUntilUnmarked(folder)) << "the flush thread cleared the marks";
    CrashRecordMark("synced");
    return;
  }
  zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) { return aPoint == TzfJournalCrashPoint::jcpFinalized; };
  EXPECT_NE(RenameEveryNthAndInsert(*engine.Db, true, 2, 3, u"stopped", 5000, 5010), 0u);
  zfJournalCrashHook = {};
  CrashRecordMark("journal");
}

TEST(JournalOwnFiles, APlainCommitSyncedSinceIsNotUndoneWhenOnlyItsJournalsClearingIsLost) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the recorder is preloaded before the sanitizer's runtime, which the thread sanitizer refuses";
#endif
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir dir, logs, state;
  BuildSampleFolder(dir.Path, 40);
  const fs::path folder = fs::canonical(dir.Path);
  const auto recorded = RecordWorkload(folder, logs.Path, TOwnEnd::Synced);
  ASSERT_TRUE(recorded);
  const TCrashStates& states = *recorded;
  const std::vector<TCrashCall>& calls = states.RecordedCalls();
  // The cut right after the marks were cleared, and the journal's clearing write before it.
  size_t cut = 0;
  std::set<size_t> journals;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (MakesJournal(calls[i])) journals.insert(calls[i].File);
    if (calls[i].Kind == 'k' && calls[i].Name == "synced") cut = i + 1;
  }
  ASSERT_GT(cut, 0u);
  size_t clearing = SIZE_MAX;
  for (size_t i = 0; i < cut; ++i)
    if (calls[i].Kind == 'w' && journals.count(calls[i].File) && calls[i].Offset == 4 && calls[i].Data == std::string(4, '\0'))
      clearing = i;
  ASSERT_NE(clearing, SIZE_MAX) << "the journal's count was cleared";
  std::vector<bool> keep(cut, true);
  const std::string whole = [&] {
    WriteCrashState(states.Apply(cut, keep), state.Path);
    return ReadFresh(state.Path, true);
  }();
  ASSERT_EQ(WholeTableProblems(whole), "");
  keep[clearing] = false;
  const TFolderFiles lost = states.Apply(cut, keep);
  WriteCrashState(lost, state.Path);
  bool counted = false;
  for (const auto& [name, bytes] : lost)
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".z$2") == 0 && bytes.size() > 8 &&
        zfGetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4) != 0)
      counted = true;
  ASSERT_TRUE(counted) << "the state holds the journal counting its records";
  EXPECT_EQ(ReadFresh(state.Path, true), whole) << "the commit stays, not undone by its own journal";
  EXPECT_TRUE(Journals(state.Path).empty()) << "a stale journal goes";
}

// What is wrong with the read of a table that must be refused naming aJournal of folder aFolder
// to move, that journal kept in place (never set aside as not of its files); empty when nothing.
std::string RefusalProblems(const fs::path& aFolder, const std::string& aRefused, const std::string& aJournal) {
  if (!Journals(aFolder, ".aside").empty()) return "set aside: " + aRefused.substr(0, 300);
  if (aRefused.rfind("refused ", 0) != 0) return "not refused: " + aRefused.substr(0, 300);
  if (aRefused.find("/" + aJournal + "\"") == std::string::npos || aRefused.find("Move the journal") == std::string::npos)
    return "the journal is not named to move: " + aRefused;
  return {};
}

// A power loss keeps the stopped fail-safe commit's journal (synced) but none of the plain
// commit's writes before it: block 0 holds the state of the table's builder, another writer, older
// than the journal's commit found, with the unsynced mark. The journal is the table's own writer's:
// never set aside as not of its files; it cannot be replayed over them, so the table is refused
// naming it, and once it is moved as told the recover runs.
TEST(JournalOwnFiles, AFailSafeJournalOverAPlainCommitsLostWritesIsRefusedNamingItNeverSetAside) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the recorder is preloaded before the sanitizer's runtime, which the thread sanitizer refuses";
#endif
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  const TLayout layouts[] = {{"static", false, false, false}, {"enciphered", false, false, true}};
  for (const TLayout& layout : layouts) {
    SCOPED_TRACE(layout.Name);
    TempDir dir, logs, state;
    const TChildRun built = RunInChild([&] {
      TChildEngine engine(dir.Path);
      const auto dict = LayoutDictionary(layout);
      EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 40, false, dict.get()), 0u);
      return std::string();
    });
    ASSERT_TRUE(built.Succeeded()) << built.Describe();
    const fs::path folder = fs::canonical(dir.Path);
    const auto recorded = RecordWorkload(folder, logs.Path, TOwnEnd::Stopped);
    ASSERT_TRUE(recorded);
    const TCrashStates& states = *recorded;
    const std::vector<TCrashCall>& calls = states.RecordedCalls();
    // The cut once the stopped commit's journal (the last one made) is complete.
    size_t cut = 0;
    std::string journal;
    for (size_t i = 0; i < calls.size() && cut == 0; ++i) {
      if (MakesJournal(calls[i])) journal = fs::path(calls[i].Name).filename().string();
      if (calls[i].Kind == 'k' && calls[i].Name == "journal") cut = i + 1;
    }
    ASSERT_GT(cut, 0u);
    // Only what was synced: the journal and the plain commit's mark, none of its blocks.
    WriteCrashState(states.Apply(cut, std::vector<bool>(cut, false)), state.Path);
    ASSERT_TRUE(fs::exists(state.Path / journal)) << "the fail-safe commit's journal is on the device";
    const TChildRun run = RunInChild([&] {
      AsInAnotherBoot();
      TChildEngine engine(state.Path);
      const std::string refused = ReadTableWhole(*engine.Db, u"T");
      if (std::string problem = RefusalProblems(state.Path, refused, journal); !problem.empty()) return problem;
      if (refused.find("is damaged") != std::string::npos) return "a whole journal called damaged: " + refused;
      fs::rename(state.Path / journal, logs.Path / journal);
      if (const uint32_t r = RecoverTable(*engine.Db, u"T")) return "the recover answered " + std::to_string(r);
      const std::string recovered = ReadTableWhole(*engine.Db, u"T_Recovered");
      return WholeTableProblems(recovered) + (recovered.find("|plain") != std::string::npos ? "a lost write read" : "");
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(run.Output, "");
  }
}

// A power loss keeps the journal of the second of two plain commits complete (its clearing write
// lost) with the half-written marks and the other blocks of both commits, but none of their block 0
// writes: every file of T holds, marked, the block 0 its builder (another writer) left, older than
// the state the journal's commit found. The journal is the table's own writer's: never set aside
// as not of its files; it cannot be replayed over them, so T is refused naming it, and once it is
// moved as told the recover runs.
TEST(JournalOwnFiles, APlainJournalOverLostBlockZeroWritesOfTwoPlainCommitsIsRefusedNamingItNeverSetAside) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the recorder is preloaded before the sanitizer's runtime, which the thread sanitizer refuses";
#endif
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  const TLayout layouts[] = {{"static", false, false, false}, {"variable, in three files", true, true, false}};
  for (const TLayout& layout : layouts) {
    SCOPED_TRACE(layout.Name);
    TempDir dir, built, logs, state;
    const TChildRun build = RunInChild([&] {
      TChildEngine engine(dir.Path);
      const auto dict = LayoutDictionary(layout);
      EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 40, layout.FilesApart, dict.get()), 0u);
      return std::string();
    });
    ASSERT_TRUE(build.Succeeded()) << build.Describe();
    CopyFolder(dir.Path, built.Path);
    const fs::path folder = fs::canonical(dir.Path);
    const auto recorded = RecordWorkload(folder, logs.Path, TOwnEnd::SecondPlain);
    ASSERT_TRUE(recorded);
    const std::vector<TCrashCall>& calls = recorded->RecordedCalls();
    size_t cut = 0;
    std::set<size_t> journals;
    std::string journal;
    for (size_t i = 0; i < calls.size() && cut == 0; ++i) {
      if (MakesJournal(calls[i])) {
        journals.insert(calls[i].File);
        journal = fs::path(calls[i].Name).filename().string();
      }
      if (calls[i].Kind == 'k' && calls[i].Name == "plain") cut = i + 1;
    }
    ASSERT_GT(cut, 0u);
    ASSERT_EQ(journals.size(), 1u) << "both commits wrote one journal file";
    // Lost: every block 0 write of a table file (a write at its start larger than a mark), and the
    // last clearing of the journal's count.
    std::vector<bool> keep(cut, true);
    size_t clearing = SIZE_MAX;
    for (size_t i = 0; i < cut; ++i) {
      const TCrashCall& c = calls[i];
      if (c.Kind != 'w') continue;
      if (journals.count(c.File)) {
        if (c.Offset == 4 && c.Data == std::string(4, '\0')) clearing = i;
      } else if (c.Offset == 0 && c.Data.size() >= 512) {
        keep[i] = false;
      }
    }
    ASSERT_NE(clearing, SIZE_MAX);
    keep[clearing] = false;
    WriteCrashState(recorded->Apply(cut, keep), state.Path);
    ASSERT_TRUE(fs::exists(state.Path / journal));
    // The case as meant: each table file holds its builder's block 0 (no sync made one durable).
    for (const auto& e : fs::directory_iterator(built.Path)) {
      if (e.path().extension() == ".cfg") continue;
      ASSERT_EQ(FileLSN(state.Path / e.path().filename()), FileLSN(e.path())) << e.path().filename();
    }
    const TChildRun run = RunInChild([&] {
      AsInAnotherBoot();
      TChildEngine engine(state.Path);
      const std::string refused = ReadTableWhole(*engine.Db, u"T");
      if (std::string problem = RefusalProblems(state.Path, refused, journal); !problem.empty()) return problem;
      fs::rename(state.Path / journal, logs.Path / journal);
      if (const uint32_t r = RecoverTable(*engine.Db, u"T")) return "the recover answered " + std::to_string(r);
      return WholeTableProblems(ReadTableWhole(*engine.Db, u"T_Recovered"));
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(run.Output, "");
  }
}

TEST(JournalOwnFiles, ARefusalNamesEveryDamagedJournalAndTheRecoverRunsOnceTheyAreMoved) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir dir;
  BuildSampleFolder(dir.Path, 40);
  ASSERT_NE(RunHistory(dir.Path, 0, u"", 0, true), "");
  ASSERT_EQ(Journals(dir.Path).size(), 1u);
  const fs::path first = Journals(dir.Path)[0];
  // Its last image torn, and a second copy of it under another name: two damaged journals of T.
  std::string j = Bytes(first);
  for (size_t i = j.size() - 600; i < j.size() - 100; ++i) j[i] = char(0xA5);
  std::ofstream(first, std::ios::binary | std::ios::trunc) << j;
  const fs::path second = dir.Path / ("9" + first.filename().string());
  std::ofstream(second, std::ios::binary) << j;
  // The stopped commit's write-out begun: the file of its first record marked as journalled (over
  // files no write-out touched, a journal written in one call and damaged is a cut write: stale).
  const size_t record = kzfJournalHeaderSize;
  const fs::path marked = dir.Path / fs::path(j.substr(record + 13, uint8_t(j[record + 12]))).filename();
  std::string file = Bytes(marked);
  ASSERT_GT(file.size(), size_t(kzfHdrHalfWritten));
  file[kzfHdrHalfWritten] = char(kzfMarkJournalled);
  std::ofstream(marked, std::ios::binary | std::ios::trunc) << file;
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(dir.Path);
    const std::string refused = ReadTableWhole(*engine.Db, u"T");
    if (refused.rfind("refused ", 0) != 0) return "not refused: " + refused.substr(0, 200);
    // The journals the text tells to move, moved; then the recover it names.
    std::set<std::string> named;
    for (const fs::path& journal : Journals(dir.Path))
      if (refused.find("/" + journal.filename().string() + "\"") != std::string::npos) {
        fs::rename(journal, journal.string() + ".moved");
        named.insert(journal.filename().string());
      }
    std::string moved;
    for (const std::string& n : named) moved += n + " ";
    if (refused.find("Move the journals") == std::string::npos) return "no remedy for both: " + refused;
    const uint32_t r = RecoverTable(*engine.Db, u"T");
    return moved + "| recover " + std::to_string(r) + " | " +
           WholeTableProblems(ReadTableWhole(*engine.Db, u"T_Recovered"));
  });
  ASSERT_TRUE(run.Succeeded()) << run.Describe();
  const std::set<std::string> both{first.filename().string(), second.filename().string()};
  EXPECT_EQ(run.Output, *both.begin() + " " + *both.rbegin() + " | recover 0 | ");
}

}  // namespace
}  // namespace zf::test
