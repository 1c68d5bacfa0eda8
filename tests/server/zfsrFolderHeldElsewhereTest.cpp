// A folder another engine process holds: a second process's database on it opens for reading only,
// and every write it is refused says so: which folder, which process holds it, and that the open is
// read-only; once the holder lets go, the second process writes. A folder that cannot be written
// opens for reading only too, and says why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/zfllErrors.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "storage/zfseJournalEngine.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

class FolderHeldElsewhere : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }
  // The body of a process that holds the folder with "T" open read-write: says "holding", then
  // waits to be told to go.
  std::string HoldTOpen(TLiveChild& aParent) {
    TChildEngine engine(Dir.Path);
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(engine.Db->CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false), 0u);
    aParent.Say("holding");
    aParent.Hear();
    if (c) c->Free();
    return std::string();
  }
  TempDir Dir;
};

// The answer of a task's start, or of the task when it started.
uint32_t TaskAnswer(uint32_t aStart, TzfAbstractTaskInfo* aTask, std::string& aMessage) {
  aMessage = MessageOf(aStart);
  if (aStart != 0 || !aTask) return aStart;
  TzfTaskStatus status;
  bool done = false;
  while (aTask->GetStatus(done, status) == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  aTask->Free();
  aMessage = rtl::u8(status.tsErrorMessage);
  return status.tsErrorCode;
}

// Process A holds the folder with "T" open; process B opens a database read-write on it (the open
// succeeds, read-only) and tries every kind of write. Each answers 10501 with a message that names
// the folder, the process A and that the folder is open for reading only; none shows a bare
// placeholder of the message table.
TEST_F(FolderHeldElsewhere, EveryRefusedWriteNamesTheFolderAndTheHolder) {
  ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(Dir.Path, 5));
  TLiveChild holder([&](TLiveChild& aParent) { return HoldTOpen(aParent); });
  ASSERT_EQ(holder.Hear(), "holding");
  const std::string folder = std::filesystem::canonical(Dir.Path).string();
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(Dir.Path);  // the database opens (answer 0), for reading only
    TzfServerDatabase& db = *engine.Db;
    auto dict = SampleDictionary();
    auto next = SampleDictionary();
    next->tdFieldsDescriptor->AddField(u"Added", u"", zftInt32, 0, 0, false, nullptr);
    TzfTableMapperDescriptor mapper;
    mapper.MapAllTablesAndFieldsByName(*dict, *next, TzfDataLossAction::dlaFail);
    struct TCase {
      const char* Name;
      std::function<uint32_t(std::string&)> Write;
    } cases[] = {
        {"cursor for writing",
         [&](std::string& aMessage) {
           TzfAbstractCursor* c = nullptr;
           const uint32_t r = db.CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false);
           aMessage = MessageOf(r);
           if (c) c->Free();
           return r;
         }},
        {"build",
         [&](std::string& aMessage) {
           const uint32_t r = db.TableBuild(false, u"N", u"", dict.get(), tsPersistent, false);
           aMessage = MessageOf(r);
           return r;
         }},
        {"delete",
         [&](std::string& aMessage) {
           const uint32_t r = db.TableDelete(u"T", u"");
           aMessage = MessageOf(r);
           return r;
         }},
        {"empty",
         [&](std::string& aMessage) {
           const uint32_t r = db.TableEmpty(u"T", u"");
           aMessage = MessageOf(r);
           return r;
         }},
        {"rename",
         [&](std::string& aMessage) {
           const uint32_t r = db.TableRename(u"T", u"T2", u"");
           aMessage = MessageOf(r);
           return r;
         }},
        {"pack",
         [&](std::string& aMessage) {
           TzfAbstractTaskInfo* task = nullptr;
           return TaskAnswer(db.TablePack(u"T", u"", task), task, aMessage);
         }},
        {"restructure",
         [&](std::string& aMessage) {
           TzfAbstractTaskInfo* task = nullptr;
           return TaskAnswer(db.TableRestructure(u"T", u"", next.get(), &mapper, false, task), task, aMessage);
         }},
        {"index rebuild",
         [&](std::string& aMessage) {
           TzfAbstractTaskInfo* task = nullptr;
           return TaskAnswer(db.TableRebuildIndex(u"T", u"", u"ByName", -1, task), task, aMessage);
         }},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      std::string message;
      EXPECT_EQ(c.Write(message), zfErrReadOnlyDb);
      EXPECT_NE(message.find("\"" + folder + "/\""), std::string::npos) << message;
      EXPECT_NE(message.find("process " + std::to_string(holder.Pid)), std::string::npos) << message;
      EXPECT_NE(message.find("reading only"), std::string::npos) << message;
      EXPECT_EQ(message.find("\u00FEOrg\u00FE"), std::string::npos) << message;
    }
    return std::string();
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  holder.Say("done");
  EXPECT_TRUE(holder.Wait().Succeeded());
}

// The number of records of aTable in storage order, or the code that ended the walk otherwise.
std::string RecordCount(TzfServerDatabase& aDb, const UnicodeString& aTable) {
  const std::string snapshot = TableSnapshot(aDb, aTable);
  const size_t at = snapshot.find("-- ");
  return at == std::string::npos ? snapshot : snapshot.substr(at, snapshot.find('\n', at) - at);
}

// Process A holds the folder with "T" open; process B builds "T" without overwrite and is refused
// as "Table already exists." (letting A go would not let that build through), while a build with
// overwrite is refused as the folder's, naming A.
TEST_F(FolderHeldElsewhere, ABuildOfATableThatExistsIsRefusedAsExistingBeforeAsHeld) {
  ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(Dir.Path, 5));
  TLiveChild holder([&](TLiveChild& aParent) { return HoldTOpen(aParent); });
  ASSERT_EQ(holder.Hear(), "holding");
  const pid_t holderPid = holder.Pid;
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    auto dict = SampleDictionary();
    EXPECT_EQ(engine.Db->TableBuild(false, u"T", u"", dict.get(), tsPersistent, false), zfErrTableExists);
    EXPECT_EQ(MessageOf(zfErrTableExists), "Table already exists.");
    const uint32_t overwrite = engine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false);
    const std::string message = MessageOf(overwrite);
    EXPECT_EQ(overwrite, zfErrReadOnlyDb);
    EXPECT_NE(message.find("process " + std::to_string(holderPid)), std::string::npos) << message;
    return std::string();
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  holder.Say("done");
  EXPECT_TRUE(holder.Wait().Succeeded());
}

// Process B opens the folder while process A holds it (B reads "T", so "T" is open in B for reading
// only) and is refused a build naming A, with what lets B write. Once A has gone, B writes without
// opening anything anew: the build, an insert into "T" through the database that read it, and one
// through a database of another session opened while A held the folder.
TEST_F(FolderHeldElsewhere, AProcessThatOpenedWhileTheFolderWasHeldWritesOnceItIsLetGo) {
  ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(Dir.Path, 5));
  auto holder = std::make_unique<TLiveChild>([&](TLiveChild& aParent) {
    TChildEngine engine(Dir.Path);
    aParent.Say("holding");
    aParent.Hear();
    return std::string();
  });
  ASSERT_EQ(holder->Hear(), "holding");
  const pid_t holderPid = holder->Pid;
  TLiveChild late([&](TLiveChild& aParent) {
    TChildEngine engine(Dir.Path);
    TzfServerDatabase* other = engine.OpenDatabase(engine.OpenSession());
    EXPECT_EQ(RecordCount(*engine.Db, u"T"), "-- 5 records, end 8706");
    auto dict = SampleDictionary();
    const uint32_t held = engine.Db->TableBuild(false, u"N", u"", dict.get(), tsPersistent, false);
    const std::string message = MessageOf(held);
    EXPECT_EQ(held, zfErrReadOnlyDb);
    EXPECT_NE(message.find("process " + std::to_string(holderPid)), std::string::npos) << message;
    EXPECT_NE(message.find("once that process has let it go"), std::string::npos) << message;
    aParent.Say("refused");
    aParent.Hear();
    EXPECT_EQ(engine.Db->TableBuild(false, u"N", u"", dict.get(), tsPersistent, false), 0u)
        << MessageOf(zfErrReadOnlyDb);
    EXPECT_EQ(InsertSampleRecord(*engine.Db, u"T", 1000), 0u);
    EXPECT_EQ(InsertSampleRecord(*other, u"T", 1001), 0u);
    return RecordCount(*engine.Db, u"T");
  });
  ASSERT_EQ(late.Hear(), "refused");
  holder->Say("done");
  EXPECT_TRUE(holder->Wait().Succeeded());
  holder.reset();
  late.Say("gone");
  const TChildRun wrote = late.Wait();
  EXPECT_TRUE(wrote.Succeeded()) << wrote.Describe();
  EXPECT_EQ(wrote.Output, "-- 7 records, end 8706");
}

std::string Bytes(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the permission bits of aDir (aDirPerms) and of every file in it (aFilePerms).
void SetFolderPermissions(const std::filesystem::path& aDir, std::filesystem::perms aDirPerms,
                          std::filesystem::perms aFilePerms) {
  for (const auto& e : std::filesystem::directory_iterator(aDir)) std::filesystem::permissions(e.path(), aFilePerms);
  std::filesystem::permissions(aDir, aDirPerms);
}

// A folder and its files without write permission bits, with a complete journal naming "T" (its
// commit stopped once the journal was complete): opened as this user, and as a user who may only
// read when this user is root (whom the bits do not stop). The database opens, for reading only;
// "U" reads whole; "T" is refused with the journal's text, which promises no replay that cannot
// happen; every write answers 10501 saying that the folder cannot be written; "zfTrans.cfg" and the
// journal stay as they were.
TEST_F(FolderHeldElsewhere, AFolderWithoutWriteBitsIsReadOnlyAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(Dir.Path, 5));
  const TChildRun prepared = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"U", 3), 0u);
    EXPECT_EQ(engine.Db->TransactionStart(true, false), 0u);
    EXPECT_EQ(InsertSampleRecord(*engine.Db, u"T", 99), 0u);
    zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) {
      return aPoint == TzfJournalCrashPoint::jcpFinalized;
    };
    EXPECT_NE(engine.Db->TransactionCommit(), 0u);
    zfJournalCrashHook = nullptr;
    return std::string();
  });
  ASSERT_TRUE(prepared.Succeeded()) << prepared.Describe();
  std::filesystem::path journal;
  for (const auto& e : std::filesystem::directory_iterator(Dir.Path))
    if (e.path().extension() == ".z$2") journal = e.path();
  ASSERT_FALSE(journal.empty());
  const std::string config = Bytes(Dir.Path / "zfTrans.cfg"), journalBytes = Bytes(journal);
  using std::filesystem::perms;
  SetFolderPermissions(Dir.Path, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                     perms::others_read | perms::others_exec,
                       perms::owner_read | perms::group_read | perms::others_read);
  const std::string folder = std::filesystem::canonical(Dir.Path).string();
  for (const bool asReader : {false, true}) {
    SCOPED_TRACE(asReader ? "as a user who may only read" : "as this user");
    if (asReader && ::getuid() != 0) continue;  // this user is one already
    const TChildRun run = RunInChild([&] {
      // An unprivileged user and group (the usual "nobody").
      if (asReader && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ADD_FAILURE() << "cannot become an unprivileged user: " << errno;
        return std::string();
      }
      TChildEngine engine(Dir.Path);
      TzfServerDatabase& db = *engine.Db;
      EXPECT_EQ(RecordCount(db, u"U"), "-- 3 records, end 8706");
      TzfAbstractCursor* c = nullptr;
      const uint32_t t = db.CursorOpen(c, u"T", u"", omReadOnly, smShared, 5000, false);
      const std::string refusal = MessageOf(t);
      if (c) c->Free();
      EXPECT_EQ(t, zfErrWriteErr);
      EXPECT_NE(refusal.find(journal.filename().string()), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("cannot be replayed here"), std::string::npos) << refusal;
      EXPECT_EQ(refusal.find("tries it again"), std::string::npos) << refusal;
      EXPECT_EQ(refusal.find("next open"), std::string::npos) << refusal;
      auto dict = SampleDictionary();
      const std::function<uint32_t()> writes[] = {
          [&] { return db.TableBuild(false, u"N", u"", dict.get(), tsPersistent, false); },
          [&] { return InsertSampleRecord(db, u"U", 1000); },
          [&] { return db.TableDelete(u"U", u""); },
      };
      for (const auto& write : writes) {
        const uint32_t r = write();
        const std::string message = MessageOf(r);
        EXPECT_EQ(r, zfErrReadOnlyDb) << message;
        EXPECT_NE(message.find("\"" + folder + "/\" cannot be written"), std::string::npos) << message;
        EXPECT_NE(message.find("reading only"), std::string::npos) << message;
      }
      return std::string();
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(Bytes(Dir.Path / "zfTrans.cfg"), config);
    EXPECT_EQ(Bytes(journal), journalBytes);
  }
  SetFolderPermissions(Dir.Path, perms::owner_all, perms::owner_read | perms::owner_write);
}

}  // namespace
}  // namespace zf::test
