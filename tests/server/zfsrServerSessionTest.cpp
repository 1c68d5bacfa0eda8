// A client's road through the engine: a session opens a database on a folder by path, builds,
// renames, lists and deletes tables through it; the share rules between databases; passwords;
// database temporary tables; and the lock order between a build or rename and table lookups of
// a second database sharing the mapper (with a watchdog).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "foundation/zfllStreamsRW.h"
#include "platform/rtl/rtlStringList.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrStreamEngineBase.h"
#include "zfsrServerTestUtil.h"

namespace zf::test {
namespace {

// Databases are opened through S or a second session, and a test frees them itself before TearDown
// frees S. Two calls of Open give two databases on the same folder, which is what the tests of
// sharing and visibility build on.
class ServerSession : public ServerEngineTest {
 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    S = OpenSession();
  }
  void TearDown() override {
    // S was opened on the base class's engine, so it goes before the base class cleans up. It is
    // null when the open in SetUp failed, because OpenSession only records that failure and does
    // not stop the test.
    if (S) S->Free();
    ServerEngineTest::TearDown();
  }
  TzfServerSession* OpenSession() {
    TzfAbstractSession* s = nullptr;
    EXPECT_EQ(Engine->SessionOpen(s, u"alice", u"", u"test", 10000), 0u);
    return dynamic_cast<TzfServerSession*>(s);
  }
  // Without aCode the open has to succeed. With it the code is handed to the caller and nothing is
  // checked here, so a test can expect a refusal; d starts as null, and the refusal tests compare
  // the result with nullptr.
  TzfServerDatabase* Open(TzfServerSession* aSession, TzfOpenMode aMode = omReadWrite,
                          TzfShareMode aShare = smShared, uint32_t* aCode = nullptr) {
    TzfAbstractDatabase* d = nullptr;
    const uint32_t r = aSession->DatabaseOpen(d, u"Path", rtl::u16(Dir.Path.string()), nullptr, aMode, aShare, 10000);
    if (aCode) *aCode = r;
    else EXPECT_EQ(r, 0u);
    return static_cast<TzfServerDatabase*>(d);
  }
  static std::vector<UnicodeString> List(TzfServerDatabase* aDb) {
    rtl::TStringList l;
    EXPECT_EQ(aDb->TableGetList(l), 0u);
    std::vector<UnicodeString> r;
    for (int32_t i = 0; i < l.Count(); ++i) r.push_back(l[i]);
    return r;
  }
  static bool Has(const std::vector<UnicodeString>& aList, const char16_t* aName) {
    for (const auto& n : aList)
      if (rtl::SameText(n, aName)) return true;
    return false;
  }
  // Reads the name kept inside the table's own file, not the one the database lists, so a test can
  // see whether a rename reached both. "?" stands for a table that was not found and "(none)" for
  // a stream that could not be read, which keeps the two failures apart in a message.
  UnicodeString StoredName(TzfServerDatabase* aDb, const UnicodeString& aTable) {
    TzfServerRootTable* t = nullptr;
    bool ro = false;
    EXPECT_EQ(aDb->sdGetTable(t, aTable, u"", false, ro), 0u);
    if (!t) return u"?";
    TzfMemoryStream ms;
    if (t->srtStreamEngine->ReadNamedStream(nullptr, u"$TableName", ms) != 0) return u"(none)";
    // The reader starts at the current position, so the stream is set back to its beginning after
    // being filled.
    ms.SetPosition(0);
    TzfReader r(ms);
    return r.ReadString();
  }

  TzfServerSession* S = nullptr;
};

TEST_F(ServerSession, DatabaseOpenByPath) {
  ASSERT_NE(S, nullptr);
  const auto cwd = std::filesystem::current_path();
  const UnicodeString relative = rtl::u16(std::filesystem::relative(Dir.Path, cwd).string());
  // Path is what GetPath has to answer: absolute and ending in one slash. The relative alias comes
  // back as the full folder path plus "/", the blanks around the second alias are cut off, and "/"
  // stays "/" instead of becoming "//". "path" in the second row shows that the type is matched
  // without regard to case.
  struct Case {
    const char16_t* Type;
    UnicodeString Alias;
    uint32_t Answer;
    UnicodeString Path;
  } cases[] = {
      {u"Path", relative, 0, rtl::u16(Dir.Path.string()) + u"/"},
      {u"path", u"  " + rtl::u16(Dir.Path.string()) + u"  ", 0, rtl::u16(Dir.Path.string()) + u"/"},
      {u"Path", u"/", 0, u"/"},
      {u"Path", rtl::u16((Dir.Path / "missing").string()), zfErrDirNotExists, u""},
      {u"Other", u"x", zfErrNotSupported, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Type) + " " + rtl::u8(c.Alias));
    TzfAbstractDatabase* d = nullptr;
    EXPECT_EQ(S->DatabaseOpen(d, c.Type, c.Alias, nullptr, omReadOnly, smShared, 1000), c.Answer);
    // A refused open must leave the out pointer null, so there is nothing to free before the next
    // row.
    if (c.Answer != 0) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    UnicodeString path;
    EXPECT_EQ(d->GetPath(path), 0u);
    EXPECT_EQ(path, c.Path);
    // Starts at a value no answer can have, so a call that returns 0 without filling it in is
    // caught.
    int64_t free = -1;
    EXPECT_EQ(d->GetFreespace(free), 0u);
    EXPECT_GT(free, 0);
    TzfAbstractStatement* st = nullptr;
    EXPECT_EQ(d->StatementAlloc(st, 1000), zfErrNotSupported);
    d->Free();
  }
}

TEST_F(ServerSession, ShareRulesBetweenDatabases) {
  // A row holds a label, the mode and share of each database already open, the mode and share
  // asked for, and the answer. Share-read works in both directions: its holder admits readers but
  // no writer, and it is itself refused while a writer is open. A share-read request that wants to
  // write is therefore refused beside another share-read holder.
  ExpectShareAnswers(zfCheckDatabaseShare, {
      {"nothing open", {}, omReadWrite, smExclusive, 0},
      {"exclusive open refuses all", {{omReadOnly, smExclusive}}, omReadOnly, smShared, 10253},
      {"exclusive request against shared", {{omReadOnly, smShared}}, omReadOnly, smExclusive, 10253},
      {"shared writers share", {{omReadWrite, smShared}}, omReadWrite, smShared, 0},
      {"shared writer against share-read", {{omReadOnly, smShareRead}}, omReadWrite, smShared, 10253},
      {"shared reader against share-read", {{omReadOnly, smShareRead}}, omReadOnly, smShared, 0},
      {"share-read writer against share-read", {{omReadOnly, smShareRead}}, omReadWrite, smShareRead, 10253},
      {"share-read against a writer", {{omReadWrite, smShared}}, omReadOnly, smShareRead, 10253},
      {"share-read against readers", {{omReadOnly, smShared}, {omReadOnly, smShareRead}}, omReadOnly, smShareRead, 0},
  });
  // The same rules through the session, and a read-only request next to an exclusive one.
  TzfServerDatabase* excl = Open(S, omReadWrite, smExclusive);
  uint32_t code = 0;
  EXPECT_EQ(Open(S, omReadOnly, smShared, &code), nullptr);
  EXPECT_EQ(code, 10253u);
  TzfAbstractDatabase* maintenance = nullptr;
  // By the rows above an exclusive holder refuses everybody, yet this exclusive open succeeds
  // beside excl: it goes through ssDatabaseOpen with the folder object and with true as its last
  // flag. The folder is taken from excl, so excl has to be alive here.
  EXPECT_EQ(S->ssDatabaseOpen(maintenance, u"", nullptr, excl->sdFolder, omReadWrite, smExclusive, true, 1000), 0u);
  maintenance->Free();
  // Has to go before the next open: a shared read-write request would be answered with 10253 while
  // excl exists.
  excl->Free();
  TzfServerDatabase* writer = Open(S);
  EXPECT_EQ(Open(S, omReadOnly, smShareRead, &code), nullptr);
  EXPECT_EQ(code, 10253u);
  writer->Free();
}

TEST_F(ServerSession, Passwords) {
  EXPECT_EQ(S->PasswordAdd(u""), zfErrInvalidParam);
  EXPECT_EQ(S->PasswordAdd(u"secret"), 0u);
  EXPECT_EQ(S->PasswordAdd(u"secret"), zfErrNameNotUnique);
  EXPECT_EQ(S->PasswordAdd(u"Secret"), 0u) << "passwords compare with case";
  EXPECT_EQ(S->PasswordRemove(u"other"), zfErrObjNotFound);
  EXPECT_EQ(S->PasswordRemove(u"secret"), 0u);
  // "Secret" is still stored at this point, as only "secret" was removed, so there is something
  // left to clear.
  EXPECT_EQ(S->PasswordRemoveAll(), 0u);
  EXPECT_TRUE(S->ssPasswords.empty());
  rtl::TStringList l;
  EXPECT_EQ(S->GetRegisteredClassList(setIndicesEngines, l), zfErrObjNotFound);
}

TEST_F(ServerSession, BuildRenameListAndDeleteTables) {
  TzfServerDatabase* db = Open(S);
  auto dict = SmallDictionary();
  // Taken before the first build. Only growth is checked, so a build may raise the number by more
  // than one.
  const int32_t generation = db->GetStructureGeneration();
  EXPECT_EQ(db->TableBuild(false, u"Orders", u"", dict.get(), tsPersistent, false), 0u);
  EXPECT_GT(db->GetStructureGeneration(), generation);
  EXPECT_EQ(db->TableBuild(false, u"Orders", u"", dict.get(), tsPersistent, false), zfErrTableExists);
  EXPECT_EQ(db->TableBuild(true, u"Orders", u"", dict.get(), tsPersistent, false), 0u) << "overwrite";
  // Differs from the other builds in its last argument, true, and in the "$" of its name. The list
  // leaves it out until the option below is set on this database.
  EXPECT_EQ(db->TableBuild(false, u"$Hidden", u"", dict.get(), tsPersistent, true), 0u);
  bool exists = false;
  EXPECT_EQ(db->TableExists(u"Orders", u"", exists, false), 0u);
  EXPECT_TRUE(exists);
  // An empty name is no error, just a table that does not exist. exists is still true from the
  // call before, so the check below also proves that it was written.
  EXPECT_EQ(db->TableExists(u"", u"", exists, false), 0u);
  EXPECT_FALSE(exists);
  EXPECT_EQ(db->TableExists(u"Nothing", u"", exists, false), 0u);
  EXPECT_FALSE(exists);

  auto list = List(db);
  EXPECT_TRUE(Has(list, u"Orders"));
  EXPECT_FALSE(Has(list, u"$Hidden")) << "system tables are hidden";
  EXPECT_EQ(db->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0u);
  EXPECT_TRUE(Has(List(db), u"$Hidden"));

  EXPECT_EQ(StoredName(db, u"Orders"), u"Orders");
  // StoredName has just looked the table up and released nothing. Tables left open without a user
  // are closed here, before the rename moves the file. The same call stands between reading the
  // dictionary and emptying the table further down.
  EXPECT_EQ(Engine->seCloseInactiveTables(), 0u);
  EXPECT_EQ(db->TableRename(u"Orders", u"Sales", u""), 0u);
  EXPECT_TRUE(Exists("Sales.zf1"));
  EXPECT_FALSE(Exists("Orders.zf1"));
  EXPECT_EQ(StoredName(db, u"Sales"), u"Sales") << "the name stream follows the rename";

  TzfServerDataDict read;
  EXPECT_EQ(db->TableGetDictionary(u"Sales", u"", &read), 0u);
  EXPECT_EQ(read.tdFieldsDescriptor->GetFieldCount(), 2);
  EXPECT_EQ(Engine->seCloseInactiveTables(), 0u);
  EXPECT_EQ(db->TableEmpty(u"Sales", u""), 0u);
  EXPECT_EQ(db->TableDelete(u"Sales", u""), 0u);
  EXPECT_FALSE(Exists("Sales.zf1"));
  EXPECT_EQ(db->TableDelete(u"Sales", u""), zfErrNoSuchTable);
  db->Free();
}

TEST_F(ServerSession, DatabaseTemporaryTables) {
  TzfServerDatabase* a = Open(S);
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* b = Open(s2);
  auto dict = SmallDictionary();
  // The build asks for tsPersistent like any other; the "##" in front of the name is what makes
  // the table a temporary one that belongs to this database alone.
  EXPECT_EQ(a->TableBuild(false, u"##Work", u"", dict.get(), tsPersistent, false), 0u);
  EXPECT_EQ(a->TableBuild(false, u"##Work", u"", dict.get(), tsPersistent, false), zfErrTableExists);
  EXPECT_EQ(a->TableBuild(true, u"##Work", u"", dict.get(), tsPersistent, false), 0u) << "overwrite an unused one";
  EXPECT_TRUE(Has(List(a), u"##Work"));
  EXPECT_FALSE(Has(List(b), u"##Work")) << "invisible to other databases";
  bool exists = false;
  EXPECT_EQ(a->TableExists(u"##Work", u"", exists, false), 0u);
  EXPECT_TRUE(exists);
  // exists is still true from the answer of a, so false here has to come from b.
  EXPECT_EQ(b->TableExists(u"##Work", u"", exists, false), 0u);
  EXPECT_FALSE(exists);
  // A database temporary table renamed onto a file table's name is refused.
  EXPECT_EQ(a->TableBuild(false, u"Real", u"", dict.get(), tsPersistent, false), 0u);
  // The refusal must leave the table under its old name, because the next rename starts from
  // "##Work" again.
  EXPECT_EQ(a->TableRename(u"##Work", u"Real", u""), zfErrTableExists);
  EXPECT_EQ(a->TableRename(u"##Work", u"##Other", u""), 0u);
  EXPECT_TRUE(Has(List(a), u"##Other"));
  EXPECT_EQ(a->TableEmpty(u"##Other", u""), 0u);
  EXPECT_EQ(a->TableDelete(u"##Other", u""), 0u);
  EXPECT_FALSE(Has(List(a), u"##Other"));
  EXPECT_EQ(a->TableBuild(false, u"##Left", u"", dict.get(), tsPersistent, false), 0u);
  // b goes before the session it was opened through, the same order TearDown keeps for S.
  b->Free();
  s2->Free();
  a->Free();  // frees the temporary table it still maps
}

// One thread builds and renames tables through a database while another looks tables up through
// a second database that shares the first one's mapper. Both take the folder's table padlock
// before the mapper; the watchdog fails the test instead of hanging when they do not.
TEST_F(ServerSession, BuildAndRenameAgainstLookupsSharingTheMapper) {
  TzfServerDatabase* a = Open(S);
  TzfServerSession* s2 = OpenSession();
  // Made directly instead of through DatabaseOpen, because only this way can the mapper of a be
  // passed in as the last argument. b is freed before a at the end, so the mapper it was given is
  // still there while it goes.
  TzfServerDatabase* b = zfCreateServerObject<TzfServerDatabase>(s2, nullptr, UnicodeString(), a->sdFolder, 10000u,
                                                                 omReadWrite, smShared, a->sdTables);
  auto dict = SmallDictionary();
  // Built before the threads start and never touched by the builder, so each lookup of it in the
  // reader has to succeed.
  ASSERT_EQ(a->TableBuild(false, u"Probe", u"", dict.get(), tsPersistent, false), 0u);
  std::atomic<bool> stop{false};
  auto builder = std::async(std::launch::async, [&] {
    // Pass 0 builds T0, renames it to T0x and builds ##Tmp0, which covers a build, a rename and a
    // temporary table. The checks are EXPECT on purpose: an ASSERT would leave the lambda before
    // stop is set, and the reader would loop on.
    for (int i = 0; i < 15; ++i) {
      const UnicodeString n = u"T" + rtl::IntToStr(i);
      EXPECT_EQ(a->TableBuild(true, n, u"", dict.get(), tsPersistent, false), 0u);
      EXPECT_EQ(a->TableRename(n, n + u"x", u""), 0u);
      EXPECT_EQ(a->TableBuild(false, u"##Tmp" + rtl::IntToStr(i), u"", dict.get(), tsPersistent, false), 0u);
    }
    stop = true;
  });
  auto reader = std::async(std::launch::async, [&] {
    while (!stop) {
      TzfServerRootTable* t = nullptr;
      bool ro = false;
      EXPECT_EQ(b->sdGetTable(t, u"Probe", u"", false, ro), 0u);
      // The first pass of the builder makes this table in a. Even with a shared mapper b must not
      // be told that it exists.
      EXPECT_NE(b->sdTableExists(u"##Tmp0", u"", false), 1u);
    }
  });
  ASSERT_EQ(builder.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  b->Free();
  s2->Free();
  a->Free();
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// A database whose table name stream cannot be written: its table does not open for the write,
// or the write fails before any block of the table is written.
class TNameStreamFails : public TzfServerDatabase {
 public:
  using TzfServerDatabase::TzfServerDatabase;
  // Answers the same code for both outcomes, so a difference in what TableRename does can only
  // come from aOutcome. With nsoNotOpened the rename stands and answers 0; with nsoNotWritten it
  // is undone and the code is passed on.
  uint32_t sdWriteTableName(const UnicodeString&, const TzfUnicodeStrings&, TzfNameStreamOutcome& aOutcome) override {
    ++Attempts;
    aOutcome = Outcome;
    return zfErrOSUnknown;
  }
  int Attempts = 0;
  TzfNameStreamOutcome Outcome = TzfNameStreamOutcome::nsoNotOpened;
};

// A table that cannot be opened for its name stream (a damaged source) keeps the rename, and the
// renames that follow it are not stopped. A write of the stream that fails undoes the rename: the
// files go back under the old name and the code is answered with a text saying so.
TEST_F(ServerSession, RenameOfATableWhoseNameStreamCannotBeWritten) {
  TzfServerDatabase* setup = Open(S);
  // Kept in a variable because it is needed after setup is freed: the failing database below is
  // created on the same folder. The tables are built through setup so that they start out with a
  // proper name stream.
  TzfServerFolder* folder = setup->sdFolder;
  auto dict = SmallDictionary();
  ASSERT_EQ(setup->TableBuild(false, u"Source", u"", dict.get(), tsPersistent, false), 0u);
  ASSERT_EQ(setup->TableBuild(false, u"Other", u"", dict.get(), tsPersistent, false), 0u);
  setup->Free();
  auto* db = zfCreateServerObject<TNameStreamFails>(S, nullptr, UnicodeString(), folder, 10000u, omReadWrite, smShared,
                                                    nullptr);
  EXPECT_EQ(db->TableRename(u"Source", u"Source_damaged", u""), 0u);
  // Works only if the first rename really freed the name "Source". From here on "Source" is the
  // table that was built as "Other".
  EXPECT_EQ(db->TableRename(u"Other", u"Source", u""), 0u);
  // One attempt for each rename: the failure of the first neither stopped the second nor led to a
  // repeat.
  EXPECT_EQ(db->Attempts, 2);
  EXPECT_TRUE(Exists("Source_damaged.zf1"));
  EXPECT_TRUE(Exists("Source.zf1"));

  db->Outcome = TzfNameStreamOutcome::nsoNotWritten;
  EXPECT_EQ(db->TableRename(u"Source", u"Renamed", u""), zfErrOSUnknown);
  EXPECT_EQ(MessageOf(zfErrOSUnknown),
            "Table \"Source\" could not be renamed to \"Renamed\": its name could not be written (" +
                rtl::u8(zfErrorCodeToText(zfErrOSUnknown)) + "); it keeps the name \"Source\"");
  EXPECT_TRUE(Exists("Source.zf1"));
  EXPECT_FALSE(Exists("Renamed.zf1"));
  bool exists = false;
  // Looks beyond the files: the database itself has to find the table under its old name again.
  EXPECT_EQ(db->TableExists(u"Source", u"", exists, false), 0u);
  EXPECT_TRUE(exists);
  db->Free();
}

}  // namespace
}  // namespace zf::test
