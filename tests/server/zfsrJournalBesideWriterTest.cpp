// A process that opens a table in a loop beside another process that commits to it (plain and
// fail-safe commits in turn) reads the writer's journals while they are written and reused: it
// must never be told that a live journal is damaged, nor that it is a journal left for replay
// (which the writer had let go of, its count cleared, by the time its lock was looked at): every
// open answers either the table or that it is in use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

// One commit of the writer: a new name for every seventh record and a new record, fail-safe or not.
uint32_t WriterCommit(TzfServerDatabase& aDb, bool aFailSafe, int32_t aIndex) {
  return RenameEveryNthAndInsert(aDb, aFailSafe, aIndex, 7, u"w", 100000 + aIndex, 100000 + aIndex);
}

// Runs the writer and the reader side by side for aSeconds: no open of the reader may answer that
// a journal is damaged, and the writer's commits all succeed.
void ReaderBesideWriter(double aSeconds) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir dir;
  BuildSampleFolder(dir.Path, 200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(aSeconds);
  TLiveChild writer([&](TLiveChild& aMe) {
    TChildEngine engine(dir.Path);
    aMe.Say("ready");
    int32_t commits = 0;
    while (std::chrono::steady_clock::now() < until) {
      const uint32_t r = WriterCommit(*engine.Db, commits % 2 == 1, commits);
      if (r != 0) return "commit " + std::to_string(commits) + " answered " + std::to_string(r) + " " + MessageOf(r);
      ++commits;
    }
    return "commits " + std::to_string(commits);
  });
  ASSERT_EQ(writer.Hear(), "ready");
  TLiveChild reader([&](TLiveChild&) {
    TChildEngine engine(dir.Path);
    int64_t opens = 0, whole = 0, damaged = 0;
    std::map<uint32_t, int64_t> codes;
    std::string other;
    while (std::chrono::steady_clock::now() < until) {
      TzfAbstractCursor* c = nullptr;
      const uint32_t r = engine.Db->CursorOpen(c, u"T", u"", omReadOnly, smShared, 0, false);
      const std::string message = r == 0 ? std::string() : MessageOf(r);
      if (c) c->Free();
      ++opens;
      ++codes[r];
      if (r == 0) ++whole;
      else if (message.find("damaged") != std::string::npos) {
        if (damaged++ == 0) other += "damaged: " + message.substr(0, 600) + "\n";
      } else if (r != zfErrFileLocked && other.size() < 2000) {
        other += std::to_string(r) + " " + message.substr(0, 300) + "\n";
      }
    }
    std::string tally;
    for (const auto& [code, n] : codes) tally += " " + std::to_string(code) + "x" + std::to_string(n);
    return "opens " + std::to_string(opens) + " whole " + std::to_string(whole) + " damaged " +
           std::to_string(damaged) + "\nanswers" + tally + "\n" + other;
  });
  const TChildRun wrote = writer.Wait();
  const TChildRun read = reader.Wait();
  ASSERT_TRUE(wrote.Succeeded()) << wrote.Describe() << " " << wrote.Output;
  ASSERT_TRUE(read.Succeeded()) << read.Describe() << " " << read.Output;
  std::printf("writer: %s\nreader: %s", wrote.Output.c_str(), read.Output.c_str());
  EXPECT_EQ(wrote.Output.rfind("commits ", 0), 0u) << wrote.Output;
  EXPECT_NE(read.Output.find(" damaged 0\n"), std::string::npos) << read.Output;
  const size_t answers = read.Output.find("answers");
  ASSERT_NE(answers, std::string::npos);
  std::istringstream in(read.Output.substr(answers + 7, read.Output.find('\n', answers) - answers - 7));
  for (std::string item; in >> item;)
    EXPECT_TRUE(item.rfind("0x", 0) == 0 || item.rfind(std::to_string(zfErrFileLocked) + "x", 0) == 0)
        << item << "\n" << read.Output;
}

TEST(JournalBesideWriter, AReaderIsNeverToldALiveJournalIsDamaged) { ReaderBesideWriter(3); }

TEST(JournalBesideWriter, SlowAReaderIsNeverToldALiveJournalIsDamagedFor30Seconds) { ReaderBesideWriter(30); }

}  // namespace
}  // namespace zf::test
