// A process that opens a table in a loop beside another process that commits to it (plain and
// fail-safe commits in turn) reads the writer's journals while they are written and reused: it
// must never be told that a live journal is damaged, nor that it is a journal left for replay
// (which the writer had let go of, its count cleared, by the time its lock was looked at): every
// open answers either the table, as some count of the writer's commits left it, or that it is in
// use; nor is it told a journal was being put right when the writer only went on committing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/zfllErrors.h"
#include "storage/zfseJournalEngine.h"
#include "storage/zfsrFileImpl.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

// One commit of the writer: a new name for every seventh record and a new record, fail-safe or not.
uint32_t WriterCommit(TzfServerDatabase& aDb, bool aFailSafe, int32_t aIndex) {
  return RenameEveryNthAndInsert(aDb, aFailSafe, aIndex, 7, u"w", 100000 + aIndex, 100000 + aIndex);
}

// The records the table holds after the writer's first aCommits commits over aBase sample records,
// by ID with their names: commit j renames the records whose ID is j modulo 7, then adds 100000 + j.
std::map<int32_t, std::string> NamesAfterCommits(int32_t aBase, int32_t aCommits) {
  auto name = [&](int32_t aID, int32_t aFirstCommit) {
    for (int32_t j = aCommits - 1; j >= aFirstCommit; --j)
      if (j % 7 == aID % 7) return "w" + std::to_string(j) + "-" + std::to_string(aID);
    return "n" + std::to_string((aID * 7919) % 101);
  };
  std::map<int32_t, std::string> names;
  for (int32_t id = 1; id <= aBase; ++id) names[id] = name(id, 0);
  for (int32_t j = 0; j < aCommits; ++j) names[100000 + j] = name(100000 + j, j + 1);
  return names;
}

// Reads the whole table through aCursor, in storage order and by ID: "" when it holds what some
// count of the writer's commits left, else what differs.
std::string JudgeRead(TzfAbstractCursor& aCursor, int32_t aBase, int32_t& aCommits) {
  std::map<int32_t, std::string> read;
  uint8_t* rec = aCursor.RecordBufferAlloc();
  uint32_t r = aCursor.SetToBegin();
  while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0)
    read[aCursor.GetFieldAsVariant(rec, 0).AsInteger()] = rtl::u8(aCursor.GetFieldAsVariant(rec, 1).AsString());
  int64_t byID = 0;
  uint32_t indexEnd = aCursor.SwitchToIndex(u"ByID", -1, false);
  if (indexEnd == 0) indexEnd = aCursor.SetToBegin();
  while (indexEnd == 0 && (indexEnd = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) ++byID;
  aCursor.RecordBufferFree(rec);
  if (r != zfErrEOF) return "storage order ended " + std::to_string(r) + " " + MessageOf(r);
  if (indexEnd != zfErrEOF) return "ByID ended " + std::to_string(indexEnd) + " " + MessageOf(indexEnd);
  aCommits = int32_t(read.size()) - aBase;
  if (byID != int64_t(read.size()))
    return std::to_string(read.size()) + " records in storage order, " + std::to_string(byID) + " by ID";
  if (aCommits < 0) return std::to_string(read.size()) + " records";
  const std::map<int32_t, std::string> expected = NamesAfterCommits(aBase, aCommits);
  for (const auto& [id, name] : expected) {
    const auto it = read.find(id);
    if (it == read.end() || it->second != name)
      return "after " + std::to_string(aCommits) + " commits record " + std::to_string(id) + " reads \"" +
             (it == read.end() ? std::string("(none)") : it->second) + "\" for \"" + name + "\"";
  }
  return "";
}

// Runs the writer and the reader side by side for aSeconds. The writer (seeded by aSeed) at times
// closes its unused tables for a moment, so that the reader gets the table. Every open of the reader
// answers the table, holding what some count of commits left, or that it is in use; no commit of
// the writer fails but on the table being in use by the reader (then it wrote nothing and is
// made again).
void ReaderBesideWriter(double aSeconds, uint32_t aSeed) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  constexpr int32_t kBase = 200;
  TempDir dir;
  BuildSampleFolder(dir.Path, kBase);
  // Each side runs for aSeconds from when both have their engine (a start under load takes long).
  const auto runTime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(aSeconds));
  TLiveChild writer([&](TLiveChild& aMe) {
    TChildEngine engine(dir.Path);
    std::mt19937 random(aSeed);
    aMe.Say("ready");
    if (aMe.Hear() != "go") return std::string("not started");
    const auto until = std::chrono::steady_clock::now() + runTime;
    int32_t commits = 0, inUse = 0, pauses = 0;
    while (std::chrono::steady_clock::now() < until) {
      const uint32_t r = WriterCommit(*engine.Db, commits % 2 == 1, commits);
      if (r == zfErrFileLocked ||
          (r == zfErrTableReadOnly && MessageOf(r).find("in use by another process") != std::string::npos)) {
        // The reader had the table: it opened here for reading only, and is closed to be had again.
        ++inUse;
        if (const uint32_t c = engine.Session->CloseInactiveTables()) return "close answered " + std::to_string(c);
        continue;
      }
      if (r != 0) return "commit " + std::to_string(commits) + " answered " + std::to_string(r) + " " + MessageOf(r);
      ++commits;
      if (random() % 4 == 0) {
        // The table's files let go of for a moment (the folder stays held).
        ++pauses;
        if (const uint32_t c = engine.Session->CloseInactiveTables()) return "close answered " + std::to_string(c);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      }
    }
    return "commits " + std::to_string(commits) + " in use " + std::to_string(inUse) + " pauses " +
           std::to_string(pauses);
  });
  ASSERT_EQ(writer.Hear(), "ready");
  TLiveChild reader([&](TLiveChild& aMe) {
    TChildEngine engine(dir.Path);
    aMe.Say("ready");
    const auto until = std::chrono::steady_clock::now() + runTime;
    std::mt19937 random(aSeed + 1);
    int64_t opens = 0, whole = 0, damaged = 0, mixed = 0;
    int32_t lastCommits = 0;
    std::map<uint32_t, int64_t> codes;
    std::string other;
    while (std::chrono::steady_clock::now() < until) {
      TzfAbstractCursor* c = nullptr;
      const uint32_t r = engine.Db->CursorOpen(c, u"T", u"", omReadOnly, smShared, 0, false);
      const std::string message = r == 0 ? std::string() : MessageOf(r);
      std::string judged;
      int32_t commits = lastCommits;
      if (c) {
        judged = JudgeRead(*c, kBase, commits);
        c->Free();
        // Closed, so that the next open reads the files again.
        if (const uint32_t closed = engine.Session->CloseInactiveTables()) judged += "close answered " + std::to_string(closed);
      }
      ++opens;
      ++codes[r];
      if (r == 0 && judged.empty() && commits < lastCommits)
        judged = "after " + std::to_string(commits) + " commits, read after " + std::to_string(lastCommits);
      if (r == 0 && judged.empty()) {
        ++whole;
        lastCommits = commits;
        // The table let go of for a moment: the writer gets it.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
      } else if (r == 0) {
        if (mixed++ == 0) other += "mixed: " + judged.substr(0, 600) + "\n";
      } else if (message.find("damaged") != std::string::npos) {
        if (damaged++ == 0) other += "damaged: " + message.substr(0, 600) + "\n";
      } else if (r != zfErrFileLocked && other.size() < 2000) {
        other += std::to_string(r) + " " + message.substr(0, 300) + "\n";
      }
    }
    std::string tally;
    for (const auto& [code, n] : codes) tally += " " + std::to_string(code) + "x" + std::to_string(n);
    return "opens " + std::to_string(opens) + " whole " + std::to_string(whole) + " damaged " +
           std::to_string(damaged) + " mixed " + std::to_string(mixed) + "\nanswers" + tally + "\n" + other;
  });
  ASSERT_EQ(reader.Hear(), "ready");
  writer.Say("go");
  const TChildRun wrote = writer.Wait();
  const TChildRun read = reader.Wait();
  ASSERT_TRUE(wrote.Succeeded()) << wrote.Describe() << " " << wrote.Output;
  ASSERT_TRUE(read.Succeeded()) << read.Describe() << " " << read.Output;
  std::printf("seed %u\nwriter: %s\nreader: %s", aSeed, wrote.Output.c_str(), read.Output.c_str());
  EXPECT_EQ(wrote.Output.rfind("commits ", 0), 0u) << wrote.Output;
  EXPECT_NE(read.Output.find(" damaged 0 mixed 0\n"), std::string::npos) << read.Output;
  const size_t answers = read.Output.find("answers");
  ASSERT_NE(answers, std::string::npos);
  std::istringstream in(read.Output.substr(answers + 7, read.Output.find('\n', answers) - answers - 7));
  for (std::string item; in >> item;)
    EXPECT_TRUE(item.rfind("0x", 0) == 0 || item.rfind(std::to_string(zfErrFileLocked) + "x", 0) == 0)
        << item << "\n" << read.Output;
}

// A reader whose file calls stage a writer's journal at each try of its open: at the open of the
// table's files the writer is asked to be in mid-commit ("next"), and once the reader looked at
// the journals and closed the table's files, before its next look, to be done with it ("go"),
// through the parent.
struct TStagedReader {
  TLiveChild* Me = nullptr;
  std::string NextAnswer, GoAnswer;
  bool JournalStaged = false;
  int32_t JournalOpens = 0;
  int32_t Rounds = 0;
  // The descriptors of the table's files the reader has open.
  std::set<int> TableFds;
  std::string Failure;

  // One line to the writer (through the parent) and its answer.
  void Ask(const std::string& aLine, const std::string& aAnswer) {
    Me->Say(aLine);
    const std::string heard = Me->Hear();
    if (heard != aAnswer && Failure.empty()) Failure = aLine + " answered \"" + heard + "\"";
  }
};
TStagedReader* gStaged = nullptr;

int StagedOpen(const char* aPath, int aFlags, mode_t aMode) {
  const std::string_view path(aPath);
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const bool table = name.starts_with("T.");
  if (gStaged && !gStaged->JournalStaged && table) {
    gStaged->Ask("next", gStaged->NextAnswer);
    gStaged->JournalStaged = true;
    gStaged->JournalOpens = 0;
    ++gStaged->Rounds;
  } else if (gStaged && gStaged->JournalStaged && name.ends_with(".z$2") && gStaged->JournalOpens++ > 0 &&
             gStaged->TableFds.empty()) {
    // A look at the journals after one that saw it, with the table's files closed again.
    gStaged->Ask("go", gStaged->GoAnswer);
    gStaged->JournalStaged = false;
  }
  const int fd = zfSystemFileCalls().Open(aPath, aFlags, aMode);
  if (gStaged && table && fd >= 0) gStaged->TableFds.insert(fd);
  return fd;
}

int StagedClose(int aFd) {
  if (gStaged) gStaged->TableFds.erase(aFd);
  return zfSystemFileCalls().Close(aFd);
}

// A writer held at its fail-safe commit (its journal counted and locked, the table's files held)
// at each try of the reader's open, and let go past its commit point between the reader's two
// looks at the journals: the table was in use at every try, and nothing was being replayed.
TEST(JournalBesideWriter, AWriterEndingItsCommitBetweenTheReadersLooksLeavesTheTableInUse) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir dir;
  BuildSampleFolder(dir.Path, 50);
  TLiveChild writer([&](TLiveChild& aMe) {
    TChildEngine engine(dir.Path);
    std::string failure;
    zfJournalCrashHook = [&](TzfJournalCrashPoint aPoint, int32_t) {
      if (aPoint == TzfJournalCrashPoint::jcpFinalized) {
        aMe.Say("held");
        if (const std::string go = aMe.Hear(); go != "go" && failure.empty()) failure = "heard \"" + go + "\"";
      }
      return false;
    };
    aMe.Say("ready");
    for (int32_t i = 0; aMe.Hear() == "next"; ++i) aMe.Say("done " + std::to_string(WriterCommit(*engine.Db, true, i)));
    zfJournalCrashHook = nullptr;
    return failure;
  });
  ASSERT_EQ(writer.Hear(), "ready");
  TLiveChild reader([&](TLiveChild& aMe) {
    TChildEngine engine(dir.Path);
    TStagedReader staged;
    staged.Me = &aMe;
    staged.NextAnswer = "held";
    staged.GoAnswer = "done 0";
    TzfFileSystemCalls calls = zfSystemFileCalls();
    calls.Open = &StagedOpen;
    calls.Close = &StagedClose;
    zfSetFileSystemCalls(&calls);
    gStaged = &staged;
    TzfAbstractCursor* cursor = nullptr;
    const uint32_t r = engine.Db->CursorOpen(cursor, u"T", u"", omReadOnly, smShared, 0, false);
    const std::string message = r == 0 ? std::string() : MessageOf(r);
    gStaged = nullptr;
    zfSetFileSystemCalls(nullptr);
    if (cursor) cursor->Free();
    if (staged.JournalStaged) staged.Ask("go", staged.GoAnswer);
    aMe.Say("end");
    return "answer " + std::to_string(r) + " " + message + "\nrounds " + std::to_string(staged.Rounds) + "\n" +
           staged.Failure;
  });
  // The parent passes each line of the reader to the writer and the answer back.
  for (std::string line = reader.Hear(); !line.empty() && line != "end"; line = reader.Hear()) {
    writer.Say(line);
    reader.Say(writer.Hear());
  }
  const TChildRun read = reader.Wait();
  const TChildRun wrote = writer.Wait();
  ASSERT_TRUE(read.Succeeded()) << read.Describe() << " " << read.Output;
  ASSERT_TRUE(wrote.Succeeded()) << wrote.Describe() << " " << wrote.Output;
  EXPECT_EQ(wrote.Output, "");
  // Each of the open's three tries met the writer in mid-commit, and nothing else went wrong.
  EXPECT_EQ(read.Output.substr(read.Output.find("\nrounds ")), "\nrounds 3\n") << read.Output;
  EXPECT_EQ(read.Output.rfind("answer " + std::to_string(zfErrFileLocked) + " ", 0), 0u) << read.Output;
  EXPECT_NE(read.Output.find("is writing a commit to it"), std::string::npos) << read.Output;
}

TEST(JournalBesideWriter, AReaderIsNeverToldALiveJournalIsDamaged) { ReaderBesideWriter(3, 4711); }

TEST(JournalBesideWriter, SlowAReaderIsNeverToldALiveJournalIsDamagedFor30Seconds) {
  for (const uint32_t seed : {4711u, 90210u, 17u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReaderBesideWriter(10, seed);
  }
}

}  // namespace
}  // namespace zf::test
