// What an open of a table answers when it cannot be had as asked, each time in a fresh process that
// sees only the files: a table left half-written names the recover that takes it (the recovery tool
// for its own extension, the engine's table recover otherwise), a reader beside a writer in another
// process is told the table is in use (never that it is missing), table files this process may not
// write open for reading and a writer is told which file and why, a file it may not read is named
// with the system's error, and a journal left empty by a kill neither stays nor stops the next
// commit.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kRecords = 40;

// Sets the half-written mark (byte 19 of block 0) of aFile.
void SetMark(const fs::path& aFile) {
  std::fstream f(aFile, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(19);
  f.put(char(1));
}

// "<code> <message>" of an open of "T" for aMode through aDb; "0" when it opened.
std::string OpenAnswer(TzfServerDatabase& aDb, TzfOpenMode aMode, const UnicodeString& aTable = u"T") {
  TzfAbstractCursor* c = nullptr;
  const uint32_t r = aDb.CursorOpen(c, aTable, u"", aMode, smShared, 5000, false);
  if (r == 0) {
    c->Free();
    return "0";
  }
  return std::to_string(r) + " " + MessageOf(r);
}

// Records of aTable counted through a cursor; -1 when it does not open.
int32_t CountRecords(TzfServerDatabase& aDb, const UnicodeString& aTable) {
  TzfAbstractCursor* c = nullptr;
  if (aDb.CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false) != 0) return -1;
  uint8_t* rec = c->RecordBufferAlloc();
  int32_t n = 0;
  uint32_t r = c->SetToBegin();
  while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) ++n;
  c->RecordBufferFree(rec);
  c->Free();
  return n;
}

class TableOpenAnswers : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }
  // Table "T" of the sample layout in a fresh folder, its indexes and BLOBs in files "ix" and "bl",
  // made by an engine whose table extension is aExtension ("" for its default).
  void MakeTable(const UnicodeString& aExtension = UnicodeString()) {
    fs::remove_all(Dir.Path);
    fs::create_directories(Dir.Path);
    const TChildRun built = RunInChild([&] {
      TChildEngine engine(Dir.Path, 0, aExtension);
      EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", kRecords, true), 0u);
      return std::string();
    });
    ASSERT_TRUE(built.Succeeded()) << built.Describe();
  }
  fs::path File(const std::string& aName) const { return Dir.Path / aName; }
  TempDir Dir;
};

// A table left marked half-written: the text names the recover that takes that table, with the
// main file where the tool takes it, whichever of its files carries the mark; the engine's table
// recover that it names for the default extension gives every record back.
TEST_F(TableOpenAnswers, AHalfWrittenTableNamesTheRecoverThatTakesIt) {
  struct TCase {
    const char* Name;
    const char16_t* Extension;
    const char* Marked;
    bool Tool;
  } cases[] = {
      {"default extension, main file", u"", "T.zf1", false},
      {"default extension, index file", u"", "T.ix", false},
      {"the tool's extension, main file", u"dvl7", "T.dvl7", true},
      {"the tool's extension, BLOB file", u"dvl7", "T.bl", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeTable(c.Extension));
    SetMark(File(c.Marked));
    const std::string main = File(c.Tool ? "T.dvl7" : "T.zf1").string();
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Dir.Path, 0, c.Extension);
      const std::string answer = OpenAnswer(*engine.Db, omReadOnly);
      EXPECT_EQ(answer.rfind(std::to_string(zfErrFileCorrupt) + " ", 0), 0u) << answer;
      EXPECT_NE(answer.find(c.Marked + std::string("\" was left half-written")), std::string::npos) << answer;
      if (c.Tool) {
        EXPECT_NE(answer.find("Recover the table with the recovery tool (zfRecover \"" + main + "\")."),
                  std::string::npos)
            << answer;
      } else {
        EXPECT_NE(answer.find("Recover the table with the engine's table recover (TableRecover of a database on "
                              "its folder), which salvages its records into \"T_Recovered\" and \"T_Failed\""),
                  std::string::npos)
            << answer;
        EXPECT_EQ(answer.find("Recover the table with the recovery tool"), std::string::npos) << answer;
        EXPECT_EQ(RecoverTable(*engine.Db, u"T"), 0u);
        EXPECT_EQ(CountRecords(*engine.Db, u"T_Recovered"), kRecords);
      }
      return std::string();
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
  }
}

// A writer process makes plain commits on "T" and closes its unused tables after each (so its
// exclusive hold comes and goes); a reader process opens, reads and closes "T" meanwhile: each of
// its opens reads the table whole or is told it is in use, never that it does not exist.
TEST_F(TableOpenAnswers, AReaderBesideAWriterIsNeverToldTheTableIsMissing) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  TLiveChild writer([&](TLiveChild& aParent) {
    TChildEngine engine(Dir.Path);
    aParent.Say("ready");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int32_t commits = 0;
    for (int32_t i = 0; i < 400 && std::chrono::steady_clock::now() < until; ++i) {
      const uint32_t r = InOnePlainCommit(*engine.Db, u"T", [&](TzfAbstractCursor& aCursor) {
        return InsertSampleRecords(aCursor, 10000 + i, 10000 + i);
      });
      if (r == 0) ++commits;
      engine.Session->CloseInactiveTables();
    }
    return std::to_string(commits);
  });
  ASSERT_EQ(writer.Hear(), "ready");
  const TChildRun reader = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    std::map<std::string, int32_t> answers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int32_t i = 0; i < 400 && std::chrono::steady_clock::now() < until; ++i) {
      TzfAbstractCursor* c = nullptr;
      uint32_t r = engine.Db->CursorOpen(c, u"T", u"", omReadOnly, smShared, 5000, false);
      std::string text = MessageOf(r);
      if (r == 0) {
        uint8_t* rec = c->RecordBufferAlloc();
        r = c->SetToBegin();
        while (r == 0) r = c->RecordGetNext(zfltNoLock, rec);
        text = MessageOf(r);
        c->RecordBufferFree(rec);
        c->Free();
        if (r == zfErrEOF) r = 0;
      }
      EXPECT_NE(r, zfErrNoSuchTable) << text;
      EXPECT_TRUE(r == 0 || r == zfErrFileLocked) << r << " " << text;
      ++answers[std::to_string(r)];
      engine.Session->CloseInactiveTables();
    }
    std::string out;
    for (const auto& [code, n] : answers) out += code + ":" + std::to_string(n) + " ";
    return out;
  });
  const TChildRun wrote = writer.Wait();
  EXPECT_TRUE(reader.Succeeded()) << reader.Describe() << " " << reader.Output;
  EXPECT_TRUE(wrote.Succeeded()) << wrote.Describe();
  EXPECT_GT(std::atoi(wrote.Output.c_str()), 0) << "the writer committed";
  RecordProperty("answers", reader.Output);
}

// Table files this process may not write: without a write permission bit, "T" opens for reading,
// and a writer is told which file and why; once the bit is back, the next open for writing in the
// same process writes. Another user's files that the process may read but not write answer the
// same, with the system's error; a file it may not read is named with the system's error.
TEST_F(TableOpenAnswers, TableFilesThisProcessMayNotWriteSayWhichAndWhy) {
  for (const char* file : {"T.zf1", "T.ix"}) {
    SCOPED_TRACE(file);
    ASSERT_NO_FATAL_FAILURE(MakeTable());
    const fs::path path = File(file);
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Dir.Path);
      EXPECT_EQ(CountRecords(*engine.Db, u"T"), kRecords);
      const std::string answer = OpenAnswer(*engine.Db, omReadWrite);
      EXPECT_EQ(answer, std::to_string(zfErrTableReadOnly) + " Table \"T\" is read only: its file \"" +
                            path.string() +
                            "\" has no write permission bit. Once this process may write its files, the table opens "
                            "for writing at its next open while no cursor has it open");
      fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
      EXPECT_EQ(InsertSampleRecord(*engine.Db, u"T", 5000), 0u);
      return std::string();
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need a process that may change its user";
  // The folder may be written by anyone; the table's files stay root's, readable by all.
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  fs::remove(File("zfTrans.cfg"));
  fs::permissions(Dir.Path, fs::perms::all);
  for (fs::path p = Dir.Path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none)
      GTEST_SKIP() << p << " cannot be passed by another user";
  const auto asNobody = [&](const std::function<std::string(TChildEngine&)>& aBody) {
    return RunInChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("no user");
      TChildEngine engine(Dir.Path);
      return aBody(engine);
    });
  };
  TChildRun run = asNobody([&](TChildEngine& aEngine) {
    EXPECT_EQ(CountRecords(*aEngine.Db, u"T"), kRecords);
    const std::string answer = OpenAnswer(*aEngine.Db, omReadWrite);
    EXPECT_EQ(answer.rfind(std::to_string(zfErrTableReadOnly) + " Table \"T\" is read only: its file \"", 0), 0u)
        << answer;
    EXPECT_NE(answer.find("\" cannot be written by this process (Permission denied)"), std::string::npos) << answer;
    return std::string();
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe() << " " << run.Output;
  fs::permissions(File("T.zf1"), fs::perms::owner_read | fs::perms::owner_write);
  run = asNobody([&](TChildEngine& aEngine) {
    const std::string answer = OpenAnswer(*aEngine.Db, omReadOnly);
    EXPECT_EQ(answer, std::to_string(zfErrCantOpenFile) + " Error opening files for root table \"T\": the file \"" +
                          File("T.zf1").string() + "\" cannot be opened (Permission denied)");
    return std::string();
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe() << " " << run.Output;
}

// A kill at the first write of a journal leaves it empty: the next process that opens the folder
// removes it, and its commits, fail-safe ones included, succeed. A file under a journal's name that
// is no journal stays, and a fail-safe commit takes the name beside it.
TEST_F(TableOpenAnswers, AnEmptyJournalGoesAndNoOldFileStopsACommit) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  {
    std::ofstream empty(File("1.z$2"), std::ios::binary);
    std::ofstream other(File("2.z$2"), std::ios::binary);
    other << "no journal";
  }
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    EXPECT_FALSE(fs::exists(File("1.z$2"))) << "the empty journal went with the folder's first open";
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(engine.Db->TransactionStart(true, false), 0u);
      TzfAbstractCursor* c = nullptr;
      EXPECT_EQ(engine.Db->CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false), 0u);
      if (c) {
        EXPECT_EQ(InsertSampleRecords(*c, 2000 + i, 2000 + i), 0u);
        c->Free();
      }
      EXPECT_EQ(engine.Db->TransactionCommit(), 0u) << i;
    }
    return std::to_string(CountRecords(*engine.Db, u"T"));
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  EXPECT_EQ(run.Output, std::to_string(kRecords + 3));
  std::ifstream other(File("2.z$2"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "no journal");
  int journals = 0;
  for (const auto& e : fs::directory_iterator(Dir.Path)) journals += e.path().extension() == ".z$2";
  EXPECT_EQ(journals, 1) << "only the file that is no journal is left";
}

}  // namespace
}  // namespace zf::test
