// The database's operations through table cursors, client-shaped: the share rules between a
// cursor request and the table's open cursors, open modes against read-only databases, the
// auto-increment value, changed tables, transactions started with cursors, and the name check of
// tables opened with seoVerifyTableNames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/zfllErrors.h"
#include "foundation/zfllUtils.h"
#include "platform/rtl/rtlStringList.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrBlockObjects.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFileImpl.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

class DatabaseCursors : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    Begin();
  }
  void TearDown() override {
    End();
    CursorTest::TearDown();
  }
  void Begin() {
    S = OpenSession();
    Db = OpenDb(S);
    auto d = std::make_unique<TzfServerDataDict>();
    d->tdFieldsDescriptor->AddField(u"ID", u"", zftAutoInc, 0, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, false, nullptr);
    ASSERT_EQ(Db->TableBuild(true, u"People", u"", d.get(), tsPersistent, false), 0u);
  }
  void End() {
    for (auto* c : Cursors) c->Free();
    Cursors.clear();
    for (auto* d : Dbs) d->Free();
    Dbs.clear();
    for (auto* s : Sessions) s->Free();
    Sessions.clear();
  }
  // 0 and the cursor (kept for the tear-down), or the code.
  uint32_t Open(TzfServerDatabase* aDb, TzfOpenMode aMode, TzfShareMode aShare, TzfServerTableCursor** aCursor = nullptr,
                const UnicodeString& aTable = u"People", uint32_t aTimeout = 2000) {
    TzfAbstractCursor* c = nullptr;
    const uint32_t r = aDb->CursorOpen(c, aTable, u"", aMode, aShare, aTimeout, false);
    if (c) Cursors.push_back(static_cast<TzfServerTableCursor*>(c));
    if (aCursor) *aCursor = static_cast<TzfServerTableCursor*>(c);
    return r;
  }
  static uint32_t Insert(TzfAbstractCursor* aC, const char16_t* aName) {
    uint8_t* b = aC->RecordBufferAlloc();
    aC->SetFieldFromVariant(b, 1, rtl::Variant(UnicodeString(aName)));
    const uint32_t r = aC->RecordInsert(zfltNoLock, b);
    aC->RecordBufferFree(b);
    return r;
  }
  static std::vector<UnicodeString> Changed(TzfServerDatabase* aDb) {
    rtl::TStringList l;
    EXPECT_EQ(aDb->GetChangedTables(l), 0u);
    std::vector<UnicodeString> r;
    for (int32_t i = 0; i < l.Count(); ++i) r.push_back(l[i]);
    return r;
  }

  TzfServerSession* S = nullptr;
  TzfServerDatabase* Db = nullptr;
};

TEST_F(DatabaseCursors, ShareRulesBetweenCursors) {
  ExpectShareAnswers(zfCheckCursorShare, {
      {"nothing open", {}, omReadWrite, smExclusive, 0},
      {"exclusive first refuses a reader", {{omReadOnly, smExclusive}}, omReadOnly, smShared, 10253},
      {"exclusive request against a reader", {{omReadOnly, smShared}}, omReadOnly, smExclusive, 10253},
      {"shared writers share", {{omReadWrite, smShared}}, omReadWrite, smShared, 0},
      {"shared writer against share-read", {{omReadOnly, smShareRead}}, omReadWrite, smShared, 10253},
      {"a writer met first ends the walk", {{omReadWrite, smShared}, {omReadOnly, smShareRead}}, omReadWrite,
       smShared, 0},
      {"exclusive cursors behind are passed over", {{omReadOnly, smShared}, {omReadOnly, smExclusive}}, omReadWrite,
       smShared, 0},
      {"shared reader checks nothing", {{omReadOnly, smShareRead}}, omReadOnly, smShared, 0},
      {"share-read against a shared writer", {{omReadWrite, smShared}}, omReadOnly, smShareRead, 10253},
      {"share-read reader next to share-read", {{omReadOnly, smShareRead}}, omReadOnly, smShareRead, 0},
      {"share-read writer next to share-read", {{omReadOnly, smShareRead}}, omReadWrite, smShareRead, 10253},
      {"share-read writer next to readers", {{omReadOnly, smShared}}, omReadWrite, smShareRead, 0},
  });

  // The same through two databases of two sessions on one table.
  TzfServerDatabase* other = OpenDb(OpenSession());
  TzfServerTableCursor* writer = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smShared, &writer), 0u);
  EXPECT_EQ(Open(other, omReadOnly, smShareRead), 10253u);
  EXPECT_EQ(Open(other, omReadWrite, smShared), 0u);
  EXPECT_EQ(Open(other, omReadOnly, smExclusive), 10253u);
  for (auto* c : Cursors) c->Free();
  Cursors.clear();
  ASSERT_EQ(Open(other, omReadOnly, smShareRead), 0u);
  EXPECT_EQ(Open(Db, omReadOnly, smShared), 0u);
  EXPECT_EQ(Open(Db, omReadWrite, smShared), 10253u);
  for (auto* c : Cursors) c->Free();
  Cursors.clear();
  TzfServerTableCursor* excl = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smExclusive, &excl), 0u);
  EXPECT_EQ(Open(other, omReadOnly, smShared), 10253u);
  EXPECT_EQ(Insert(excl, u"only me"), 0u);
}

TEST_F(DatabaseCursors, OpenModesAgainstTheDatabase) {
  TzfServerDatabase* reader = OpenDb(OpenSession(), omReadOnly);
  TzfServerTableCursor* c = nullptr;
  EXPECT_EQ(Open(reader, omWriteOnly, smShared), zfErrReadOnlyDb);
  EXPECT_EQ(Open(reader, omReadWrite, smShared), zfErrReadOnlyDb);
  ASSERT_EQ(Open(reader, omReadOnly, smShared, &c), 0u);
  EXPECT_EQ(Insert(c, u"x"), zfErrTableReadOnly);
  ASSERT_EQ(Open(Db, omWriteOnly, smShared, &c), 0u);
  EXPECT_EQ(c->OpenMode(), omReadWrite) << "write-only is taken as read-write";
  EXPECT_EQ(Insert(c, u"x"), 0u);
  EXPECT_EQ(Open(Db, omReadOnly, smShared, nullptr, u"Nobody"), zfErrNoSuchTable);
  EXPECT_EQ(Open(Db, omReadOnly, smShared, nullptr, u"$System"), zfErrInvalidTableName) << "no system access asked";
}

// A build without overwrite of a table that exists is refused as "Table already exists." whether a
// cursor is open on it or not; with overwrite an open table still answers "Table is open." and a
// closed one is built anew. Nothing on disk changes with a refusal.
TEST_F(DatabaseCursors, BuildRefusesAnExistingTableBeforeAnOpenOne) {
  TzfServerTableCursor* c = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smShared, &c), 0u);
  ASSERT_EQ(Insert(c, u"kept"), 0u);
  auto d = SmallDictionary();
  struct Case {
    const char* Name;
    bool CursorOpen;
    bool OverWrite;
    const UnicodeString Table;
    uint32_t Want;
  } cases[] = {
      {"exists, open, no overwrite", true, false, u"People", zfErrTableExists},
      {"exists, open, other letter case", true, false, u"PEOPLE", zfErrTableExists},
      {"exists, open, overwrite", true, true, u"People", zfErrTableOpen},
      {"exists, closed, no overwrite", false, false, u"People", zfErrTableExists},
      {"new name, no overwrite", false, false, u"Fresh", 0u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    if (!k.CursorOpen && c) {
      Close(c);
      c = nullptr;
    }
    EXPECT_EQ(Db->TableBuild(k.OverWrite, k.Table, u"", d.get(), tsPersistent, false), k.Want);
    if (k.Want == zfErrTableExists) {
      EXPECT_EQ(MessageOf(zfErrTableExists), "Table already exists.");
    }
  }
  // The refused builds left the table and its record alone.
  uint32_t count = 0;
  ASSERT_EQ(Open(Db, omReadOnly, smShared, &c), 0u);
  ASSERT_EQ(c->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 1u);
  Close(c);
  // Closed, an overwrite still builds it anew.
  EXPECT_EQ(Db->TableBuild(true, u"People", u"", d.get(), tsPersistent, false), 0u);
}

TEST_F(DatabaseCursors, AutoIncrementValueAndPasswordChange) {
  uint32_t value = 99;
  EXPECT_EQ(Db->TableAutoIncGet(u"People", u"", value), 0u);
  EXPECT_EQ(value, 0u);
  TzfServerTableCursor* c = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smShared, &c), 0u);
  for (const char16_t* n : {u"a", u"b", u"c"}) ASSERT_EQ(Insert(c, n), 0u);
  EXPECT_EQ(Db->TableAutoIncGet(u"People", u"", value), 0u);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(Db->TableAutoIncGet(u"Nobody", u"", value), zfErrNoSuchTable);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Db->TableAutoIncGet(u"", u"", value), zfErrNoSuchTable);
  // The database's own cursor is gone again: an exclusive cursor can be had.
  c->Free();
  Cursors.clear();
  EXPECT_EQ(Open(Db, omReadWrite, smExclusive), 0u);
  TzfServerDatabase* reader = OpenDb(OpenSession(), omReadOnly);
  EXPECT_EQ(reader->TableChangePassword(u"People", u"", u"new"), zfErrReadOnlyDb);
}

TEST_F(DatabaseCursors, ChangedTablesSinceTheLastCall) {
  auto d = SmallDictionary();
  ASSERT_EQ(Db->TableBuild(false, u"Other", u"", d.get(), tsPersistent, false), 0u);
  TzfServerTableCursor* mine = nullptr;
  ASSERT_EQ(Open(Db, omReadOnly, smShared, &mine), 0u);
  ASSERT_EQ(Open(Db, omReadOnly, smShared), 0u);  // a second cursor on the same table
  Changed(Db);  // the builds since the database opened
  EXPECT_TRUE(Changed(Db).empty()) << "nothing changed in between";

  TzfServerDatabase* other = OpenDb(OpenSession());
  TzfServerTableCursor* writer = nullptr;
  ASSERT_EQ(Open(other, omReadWrite, smShared, &writer), 0u);
  ASSERT_EQ(Insert(writer, u"w"), 0u);
  TzfServerTableCursor* otherTable = nullptr;
  ASSERT_EQ(Open(other, omReadWrite, smShared, &otherTable, u"Other"), 0u);
  const std::vector<UnicodeString> changed = Changed(Db);
  ASSERT_EQ(changed.size(), 1u) << "once, and only tables it has cursors on";
  EXPECT_TRUE(changed[0] == u"People");
  EXPECT_TRUE(Changed(Db).empty());
}

TEST_F(DatabaseCursors, TransactionStartedWithCursors) {
  TzfServerTableCursor* mine = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smShared, &mine), 0u);
  TzfServerDatabase* other = OpenDb(OpenSession());
  TzfServerTableCursor* theirs = nullptr;
  ASSERT_EQ(Open(other, omReadWrite, smShared, &theirs, u"People", 100), 0u);
  auto* context = static_cast<TzfServerTransContext*>(Db->TransContext());
  int32_t level = -1;

  EXPECT_EQ(context->TransactionStartWith(false, false, {theirs}), zfErrInvalidHndl) << "another context's cursor";
  EXPECT_EQ(context->TransactionGetLevel(level), zfErrNoActiveTran) << "nothing was started";

  ASSERT_EQ(context->TransactionStartWith(false, false, {mine}), 0u);
  EXPECT_EQ(context->TransactionGetLevel(level), 0u);
  EXPECT_EQ(level, 0);
  TzfTransLink* link = context->Transaction()->stFindLink(mine->Table()->sbtRoot);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->ttlExclusive);
  EXPECT_EQ(Insert(theirs, u"kept out"), 10249u) << "the table is locked for the transaction";
  EXPECT_EQ(Insert(mine, u"in"), 0u);
  EXPECT_EQ(context->TransactionCommit(), 0u);
  EXPECT_EQ(Insert(theirs, u"after"), 0u);
  EXPECT_TRUE(mine->Table()->sbtRoot->srtTransLinksEmpty());

  // A lock that cannot be had takes the new transaction back.
  auto* theirContext = static_cast<TzfServerTransContext*>(other->TransContext());
  ASSERT_EQ(theirContext->TransactionStart(false, false), 0u);
  ASSERT_EQ(Insert(theirs, u"holds the table"), 0u);
  context->atoSetTimeout(100);
  EXPECT_EQ(context->TransactionStartWith(false, false, {mine}), 10249u);
  EXPECT_EQ(context->TransactionGetLevel(level), zfErrNoActiveTran);
  ASSERT_EQ(theirContext->TransactionCommit(), 0u);
  EXPECT_EQ(mine->Table()->sbtRoot->srtCheckTransLinks(), u"");
}

TEST_F(DatabaseCursors, TableNamesAreVerifiedWhenAsked) {
  End();
  StartEngine(1u << seoVerifyTableNames);
  Begin();
  ASSERT_EQ(Db->TableRename(u"People", u"Staff", u""), 0u);
  Engine->seCloseInactiveTables();
  std::filesystem::copy_file(Dir.Path / "Staff.zf1", Dir.Path / "Copy.zf1");
  EXPECT_EQ(Open(Db, omReadOnly, smShared, nullptr, u"Copy"), zfErrInvalidTableName);
  EXPECT_EQ(Open(Db, omReadOnly, smShared, nullptr, u"Staff"), 0u) << "the rename rewrote the stored name";
  // Another engine without the option opens the copy.
  End();
  StartEngine(0);
  Begin();
  EXPECT_EQ(Open(Db, omReadOnly, smShared, nullptr, u"Copy"), 0u);
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

TEST_F(DatabaseCursors, OptionsComeFromTheFolderBeforeTheContext) {
  TzfServerFolder* folder = Db->sdFolder;
  UnicodeString value;
  ASSERT_EQ(Db->TransContext()->OptionSet(u"Color", u"context"), 0u);
  EXPECT_EQ(Db->OptionGetEffective(u"Color", value), 0u);
  EXPECT_TRUE(value == u"context");
  ASSERT_EQ(folder->OptionSet(u"Color", u"folder"), 0u);
  ASSERT_EQ(folder->OptionSet(u"Size", u"big"), 0u);
  EXPECT_EQ(Db->OptionGetEffective(u"color", value), 0u);
  EXPECT_TRUE(value == u"folder");
  ASSERT_EQ(Db->OptionSet(u"Color", u"database"), 0u);
  EXPECT_EQ(Db->OptionGetEffective(u"Color", value), 0u);
  EXPECT_TRUE(value == u"database");
  rtl::TStringList all;
  ASSERT_EQ(Db->OptionListEffective(all), 0u);
  EXPECT_GE(all.IndexOfName(u"Size"), 0) << "the folder's options are listed";
  EXPECT_EQ(Db->OptionGetEffective(u"Missing", value), zfErrObjNotFound);
  ASSERT_EQ(folder->OptionClear(u"Color"), 0u);
  ASSERT_EQ(folder->OptionClear(u"Size"), 0u);
}

// A table whose file another process holds, and a name that is no table name, are answered with
// what is wrong, not with "not found". flock locks belong to the open file description, so an open
// of this process stands for the other process. Held shared, the table still opens for reading.
TEST_F(DatabaseCursors, TableHeldElsewhereOrBadlyNamedSaysWhy) {
  End();
  Begin();
  End();  // nothing of this engine keeps the table open
  S = OpenSession();
  Db = OpenDb(S);
  std::filesystem::path main;
  for (const auto& e : std::filesystem::directory_iterator(Dir.Path))
    if (e.path().stem() == "People" && main.empty()) main = e.path();
  ASSERT_FALSE(main.empty());
  struct TCase {
    int Lock;
    TzfOpenMode Mode;
    uint32_t Answer;
    const char* Text;  // in the message; nil: opens
  } cases[] = {
      {LOCK_EX, omReadOnly, zfErrFileLocked, "Table \"People\" is in use by another process"},
      {LOCK_EX, omReadWrite, zfErrFileLocked, "Table \"People\" is in use by another process"},
      {LOCK_SH, omReadWrite, zfErrTableReadOnly, "Table \"People\" is in use by another process"},
      {LOCK_SH, omReadOnly, 0, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Lock == LOCK_SH ? "shared " : "exclusive ") << int(c.Mode));
    const int fd = ::open(main.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::flock(fd, c.Lock | LOCK_NB));
    TzfServerTableCursor* cursor = nullptr;
    const uint32_t r = Open(Db, c.Mode, smShared, &cursor);
    EXPECT_EQ(r, c.Answer);
    if (c.Text) {
      EXPECT_NE(MessageOf(r).find(c.Text), std::string::npos) << MessageOf(r);
    }
    End();
    ::close(fd);
    S = OpenSession();
    Db = OpenDb(S);
  }
  // A file name that makes no table name (a dot in the name).
  std::filesystem::copy_file(main, Dir.Path / ("a.b" + main.extension().string()));
  const uint32_t r = Open(Db, omReadOnly, smShared, nullptr, u"a.b");
  EXPECT_EQ(r, zfErrInvalidTableName);
  EXPECT_NE(MessageOf(r).find("\"a.b\" is not a valid table name"), std::string::npos) << MessageOf(r);
}

// File calls whose pwrite waits at a gate while the gate is shut: a commit's write-out that takes
// as long as the test wants (at most kGateLimit). The gate holds the writes of one step of the
// commit: its journal (written while the watched portal is held for writing) or its tables' files
// (written after the portal was left); with Committer set, only that thread's.
struct TWriteOutGate {
  enum class TStep { Journal, Tables };
  static constexpr auto kGateLimit = std::chrono::seconds(10);
  static inline std::mutex Mutex;
  static inline std::condition_variable Opened;
  static inline bool Shut = false;
  static inline std::atomic<bool> Waiting{false};
  static inline TzfContentPortal* Portal = nullptr;
  static inline TStep Step = TStep::Journal;
  static inline std::atomic<std::thread::id> Committer{};

  static ssize_t PWrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
    const std::thread::id committer = Committer.load();
    if (Portal && (committer == std::thread::id() || committer == std::this_thread::get_id()) &&
        Portal->HasWriter() == (Step == TStep::Journal)) {
      std::unique_lock lock(Mutex);
      if (Shut) {
        Waiting = true;
        Opened.wait_for(lock, kGateLimit, [] { return !Shut; });
        Shut = false;  // after the limit the gate stays open
      }
    }
    return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
  }
  static void Open() {
    {
      std::lock_guard lock(Mutex);
      Shut = false;
    }
    Opened.notify_all();
  }

  explicit TWriteOutGate(TzfContentPortal& aPortal, TStep aStep = TStep::Journal) {
    Portal = &aPortal;
    Step = aStep;
    Committer = std::thread::id();
    Shut = true;
    Waiting = false;
    Calls = zfSystemFileCalls();
    Calls.PWrite = &PWrite;
    zfSetFileSystemCalls(&Calls);
  }
  ~TWriteOutGate() {
    Open();
    zfSetFileSystemCalls(nullptr);
    Portal = nullptr;
  }
  TzfFileSystemCalls Calls{};
};

// A reader of another session keeps its deadline while a commit writes the table out (its
// journal, the whole table for a sort or a rebuild): it is
// answered 10249 with a message that says what it waited for, long before the commit ends, and
// leaves the portal as it found it; once the commit is through, it reads the committed records.
TEST_F(DatabaseCursors, AReadKeepsItsDeadlineWhileACommitWritesOut) {
  TzfServerTableCursor* writer = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smShared, &writer), 0u);
  ASSERT_EQ(Insert(writer, u"first"), 0u);
  TzfServerTableCursor* reader = nullptr;
  ASSERT_EQ(Open(OpenDb(OpenSession()), omReadOnly, smShared, &reader, u"People", 200), 0u);
  TzfContentPortal& portal = writer->Table()->sbtRoot->srtContentPortal;
  uint8_t* rec = reader->RecordBufferAlloc();
  uint32_t written = 1;
  {
    TWriteOutGate gate(portal);
    // A fail-safe commit writes its journal while it holds the table's content for writing.
    std::thread commit([&] {
      TzfAbstractTransContext* context = Db->TransContext();
      written = context->TransactionStart(true, false);
      if (written == 0) written = Insert(writer, u"second");
      if (written == 0) written = context->TransactionCommit();
    });
    for (int i = 0; i < 5000 && !TWriteOutGate::Waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(TWriteOutGate::Waiting) << "the commit's write-out never reached the gate";
    const auto start = std::chrono::steady_clock::now();
    uint32_t r = reader->SetToBegin();
    if (r == 0) r = reader->RecordGetNext(zfltNoLock, rec);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r, zfErrLockTimeout);
    const std::string message = MessageOf(zfErrLockTimeout);
    EXPECT_NE(message.find("People"), std::string::npos) << message;
    EXPECT_NE(message.find("commit"), std::string::npos) << message;
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the read waited for the commit";
    EXPECT_TRUE(portal.HasWriter()) << "the commit ended before the read was answered";
    EXPECT_EQ(portal.ReaderCount(), 0u);
    EXPECT_EQ(std::string(portal.CheckInvariants()), "");
    TWriteOutGate::Open();
    commit.join();
  }
  EXPECT_EQ(written, 0u);
  uint32_t n = 0;
  uint32_t r = reader->SetToBegin();
  while (r == 0 && (r = reader->RecordGetNext(zfltNoLock, rec)) == 0) ++n;
  EXPECT_EQ(r, zfErrEOF);
  EXPECT_EQ(n, 2u);
  reader->RecordBufferFree(rec);
}

// Another session's insert, read inside a transaction and look for changed tables keep their
// deadline while a fail-safe commit writes its journal, and so does the insert while the commit
// writes the table's files (a table's commits reach the disk one after the other): each is
// answered 10249 with a message naming the table, leaves nothing behind (no record, transaction,
// lock or portal level) and succeeds once the commit is through. A read inside a transaction and
// the look for changed tables do not wait for the files' write-out at all.
TEST_F(DatabaseCursors, OtherSessionsKeepTheirDeadlineWhileACommitWritesOut) {
  using TStep = TWriteOutGate::TStep;
  enum TOp { opInsert, opReadInTransaction, opChangedTables };
  struct TCase {
    const char* Name;
    TStep Step;
    TOp Op;
    uint32_t During;   // the answer while the commit is held
    const char* Text;  // in the message of a 10249
  };
  const TCase cases[] = {
      {"insert beside the journal", TStep::Journal, opInsert, zfErrLockTimeout, "transaction lock"},
      {"read in a transaction beside the journal", TStep::Journal, opReadInTransaction, zfErrLockTimeout,
       "transaction lock"},
      {"changed tables beside the journal", TStep::Journal, opChangedTables, zfErrLockTimeout, "commit"},
      {"insert beside the files' write-out", TStep::Tables, opInsert, zfErrLockTimeout, "commit"},
      {"read in a transaction beside the files' write-out", TStep::Tables, opReadInTransaction, 0, nullptr},
      {"changed tables beside the files' write-out", TStep::Tables, opChangedTables, 0, nullptr},
  };
  TzfServerTableCursor* writer = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smShared, &writer), 0u);
  ASSERT_EQ(Insert(writer, u"first"), 0u);
  TzfServerDatabase* otherDb = OpenDb(OpenSession());
  otherDb->atoSetTimeout(200);
  auto* otherContext = dynamic_cast<TzfServerTransContext*>(otherDb->TransContext());
  ASSERT_NE(otherContext, nullptr);
  otherContext->atoSetTimeout(200);
  TzfServerTableCursor* other = nullptr;
  ASSERT_EQ(Open(otherDb, omReadWrite, smShared, &other, u"People", 200), 0u);
  TzfServerRootTable* root = writer->Table()->sbtRoot;
  TzfContentPortal& portal = root->srtContentPortal;
  uint8_t* rec = other->RecordBufferAlloc();
  auto count = [&] {
    uint32_t n = 0;
    uint32_t r = writer->SetToBegin();
    while (r == 0 && (r = writer->RecordGetNext(zfltNoLock, rec)) == 0) ++n;
    EXPECT_EQ(r, zfErrEOF);
    return n;
  };
  auto run = [&](TOp aOp) -> uint32_t {
    switch (aOp) {
      case opInsert:
        return Insert(other, u"beside");
      case opReadInTransaction: {
        uint32_t r = otherContext->TransactionStart(false, false);
        if (r != 0) return r;
        r = other->SetToBegin();
        if (r == 0) r = other->RecordGetNext(zfltNoLock, rec);
        const uint32_t back = otherContext->TransactionRollback();
        return r != 0 ? r : back;
      }
      case opChangedTables: {
        rtl::TStringList l;
        return otherDb->GetChangedTables(l);
      }
    }
    return 0;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint32_t before = count();
    uint32_t written = 1;
    std::atomic<bool> committed{false};
    {
      TWriteOutGate gate(portal, c.Step);
      std::thread commit([&] {
        TWriteOutGate::Committer = std::this_thread::get_id();
        TzfAbstractTransContext* context = Db->TransContext();
        written = context->TransactionStart(true, false);
        if (written == 0) written = Insert(writer, u"committed");
        if (written == 0) written = context->TransactionCommit();
        committed = true;
      });
      for (int i = 0; i < 5000 && !TWriteOutGate::Waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(TWriteOutGate::Waiting) << "the commit never reached the gate";
      const auto start = std::chrono::steady_clock::now();
      const uint32_t r = run(c.Op);
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r, c.During);
      if (c.Text) {
        const std::string message = MessageOf(r);
        EXPECT_NE(message.find("People"), std::string::npos) << message;
        EXPECT_NE(message.find(c.Text), std::string::npos) << message;
      }
      EXPECT_LT(waited, std::chrono::seconds(2)) << "it waited for the commit";
      EXPECT_FALSE(committed) << "the commit ended before the answer";
      EXPECT_EQ(otherContext->Transaction(), nullptr);
      EXPECT_EQ(portal.ReaderCount(), 0u);
      EXPECT_EQ(portal.WritersWaiting(), 0u);
      EXPECT_EQ(std::string(portal.CheckInvariants()), "");
      TWriteOutGate::Open();
      commit.join();
    }
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(root->srtTransLinksEmpty());
    // Only the commit's record was added (none of a failed insert), and the same call now works.
    const uint32_t added = c.Op == opInsert && c.During == 0 ? 2 : 1;
    EXPECT_EQ(count(), before + added);
    EXPECT_EQ(run(c.Op), 0u);
    EXPECT_EQ(count(), before + added + (c.Op == opInsert ? 1 : 0));
    EXPECT_TRUE(root->srtTransLinksEmpty());
    EXPECT_EQ(std::string(portal.CheckInvariants()), "");
  }
  other->RecordBufferFree(rec);
}

// A table file whose close fails (the system's close answers EIO): the table still lets go of the
// file's cached blocks before the file object goes, so that no block the engine keeps points at
// it (the engine's stop walks every block it still caches).
TEST_F(DatabaseCursors, ATableFileThatFailsToCloseLeavesNoCachedBlockOfIt) {
  TzfServerTableCursor* c = nullptr;
  ASSERT_EQ(Open(Db, omReadWrite, smShared, &c), 0u);
  ASSERT_EQ(Insert(c, u"first"), 0u);
  TzfServerRootTable* root = c->Table()->sbtRoot;
  TzfServerFolder* folder = root->srtFolder;
  TzfBufferManager* manager = folder->sfServerEngine->seBufferManager.get();
  const TzfBaseFile* file = root->srtMainFile;
  const auto blocksOfTheFile = [&] {
    TzfBufferManagerLock lock(manager);
    int n = 0;
    for (TzfReadOnlyBlock* b = manager->bmInUseListHead; b; b = b->robInUseNext) n += b->robFile == file;
    return n;
  };
  ASSERT_GT(blocksOfTheFile(), 0);
  Cursors.erase(std::find(Cursors.begin(), Cursors.end(), c));
  c->Free();
  static TzfFileSystemCalls calls;
  calls = zfSystemFileCalls();
  calls.Close = [](int aFd) {
    ::close(aFd);
    errno = EIO;
    return -1;
  };
  zfSetFileSystemCalls(&calls);
  folder->sfCloseInactiveTables();
  zfSetFileSystemCalls(nullptr);
  EXPECT_EQ(blocksOfTheFile(), 0);
}

}  // namespace
}  // namespace zf::test
