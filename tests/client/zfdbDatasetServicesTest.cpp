// The dataset's session, alias and wanted Active state, and its table services over real engine
// tables: auto-increment value, named streams, following another dataset, transactions started
// with tables, the close-BLOB hook and the version text.
#include <gtest/gtest.h>

#include "client/zfdbCursor.h"
#include "foundation/zfllStreams.h"
#include "tests/client/zfdbTableTestUtil.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

// Runs the services a dataset offers beyond record navigation against an engine table whose
// records have the IDs 1, 2 and 3. SetUp builds and fills that table before each test, and a test
// then reaches it through the fixture's Db, through an alias of a session, or through components
// of its own. Failures are checked in both forms the client has, a raised error with its text or
// code and a code returned by the Ex methods. Session and Db are shared by the fixture, so a
// default set on them has to be taken back before the test is over.
class DatasetServices : public ClientTableTest {
 protected:
  void SetUp() override {
    ClientTableTest::SetUp();
    Build(u"People");
    Fill(u"People", {1, 2, 3});
  }
  void TearDown() override {
    // The default session is state outside the fixture, so it is given up before the base
    // TearDown, and only when this test's session holds it.
    if (TzfBaseSession::DefaultSession() == Session.get()) Session->SetDefault(false);
    ClientTableTest::TearDown();
  }
};

TEST_F(DatasetServices, VersionIsTheEnginesVersionAndBuild) {
  EXPECT_EQ(u"3.0900 Release (P14)", TzfDataset::Version());
}

TEST_F(DatasetServices, AutoIncValueIsReadAndSetThroughTheCursor) {
  auto dict = BlobDictionary(false, true);
  ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Seq", u"", dict.get(), tsPersistent, false), 0u);
  TzfTable* t = Table(u"Seq");
  // The value is reached through the engine cursor, so a closed dataset raises instead of
  // answering 0.
  EXPECT_TRUE(RaisesText([&] { t->GetAutoIncValue(); }, db::kSDataSetClosed));
  t->Open();
  EXPECT_EQ(0u, t->GetAutoIncValue());
  // The number set is the last one used, not the next one to give: after 100, the record posted
  // below gets 101.
  t->SetAutoIncValue(100);
  EXPECT_EQ(100u, t->GetAutoIncValue());
  t->Append();
  t->FieldByName(u"ID").SetAsInteger(1);
  t->Post();
  EXPECT_EQ(101, t->FieldByName(u"Seq").GetAsInteger());
}

TEST_F(DatasetServices, NamedStreamsAreWrittenListedReadAndDeleted) {
  TzfTable* t = Table(u"People");
  t->Open();
  TzfMemoryStream out;
  const char bytes[] = "notes\0with a zero";
  // sizeof counts the zero in the middle and the closing one, 18 bytes in all. Code that took the
  // content for a C string would keep only the 5 of "notes".
  out.Write(bytes, sizeof bytes);
  // Write leaves the position behind the last byte; going back to 0 puts the whole content ahead
  // of WriteStream.
  out.SetPosition(0);
  t->WriteStream(u"Notes", out);
  rtl::TStringList names;
  t->GetStreamList(names);
  EXPECT_GE(names.IndexOf(u"Notes"), 0);
  TzfMemoryStream in;
  t->ReadStream(u"Notes", in);
  ASSERT_EQ(static_cast<int64_t>(sizeof bytes), in.GetSize());
  EXPECT_EQ(0, std::memcmp(in.Memory(), bytes, sizeof bytes));
  t->DeleteStream(u"Notes");
  TzfMemoryStream again;
  // One missing stream, two ways to report it: ReadStreamEx returns the code, ReadStream raises an
  // error that carries it.
  EXPECT_NE(0u, t->ReadStreamEx(u"Notes", again));
  EXPECT_NE(0u, ClientErrorCode([&] { t->ReadStream(u"Notes", again); }));
}

TEST_F(DatasetServices, GotoCurrentFollowsAnotherDatasetOfTheSameSession) {
  TzfTable* a = Table(u"People");
  TzfTable* b = Table(u"People");
  a->Open();
  b->Open();
  b->Last();
  a->First();
  // b stands on 3 and a on 1, so a result of 3 can only come from following b. The second round,
  // after b has gone back to 2, shows that a also follows backwards.
  a->GotoCurrent(b);
  EXPECT_EQ(3, a->FieldByName(u"ID").GetAsInteger());
  b->Prior();
  a->GotoCurrent(b);
  EXPECT_EQ(2, a->FieldByName(u"ID").GetAsInteger());

  // The second session uses the same engine and the same directory, so c has the same table open
  // and differs from a only in its session. That alone makes GotoCurrent refuse it.
  rtl::TComponentPtr<TzfSession> other(new TzfSession());
  other->SetServerEngine(Engine.get());
  rtl::TComponentPtr<TzfDatabase> otherDb(new TzfDatabase());
  otherDb->SetSession(other.get());
  otherDb->SetAliasPath(rtl::u16(Dir.Path.string()));
  rtl::TComponentPtr<TzfTable> c(new TzfTable());
  c->SetDatabase(otherDb.get());
  c->SetTableName(u"People");
  c->Open();
  EXPECT_EQ(zfErrDifferentTables, ClientErrorCode([&] { a->GotoCurrent(c.get()); }));
  c->Close();
}

TEST_F(DatasetServices, ExistsOfTheBaseIsWhetherTheDatasetIsOpen) {
  TzfTable* t = Table(u"People");
  const TzfDataset& base = *t;
  // The fixture has already built the table, yet the answer is false until Open.
  EXPECT_FALSE(base.Exists());
  t->Open();
  EXPECT_TRUE(base.Exists());
}

TEST_F(DatasetServices, WantedActiveStateFollowsTheModeAndLoading) {
  TzfTable* t = Table(u"People");
  t->SetActiveRuntime(true);
  EXPECT_TRUE(t->Active());
  t->Close();
  EXPECT_FALSE(t->ActiveRuntime());  // a state change stores the state

  // While loading, the wanted state is only kept; the dataset stays closed until EndLoading.
  t->BeginLoading();
  t->SetActiveRuntime(true);
  EXPECT_FALSE(t->Active());
  t->EndLoading();  // loading applies it
  EXPECT_TRUE(t->Active());
  t->Close();

  // In the designing state the runtime wish no longer opens the dataset; the design-time one does.
  t->SetDesigning(true);
  t->SetActiveRuntime(true);
  EXPECT_FALSE(t->Active());
  t->SetActiveDesigntime(true);
  EXPECT_TRUE(t->Active());
  t->Close();
  t->SetDesigning(false);
}

TEST_F(DatasetServices, AliasNameOpensThroughTheSessionsImplicitDatabase) {
  Session->AddAlias(u"Data", rtl::u16(Dir.Path.string()), false);
  rtl::TComponentPtr<TzfTable> t(new TzfTable());
  t->SetSession(Session.get());
  t->SetAliasName(u"  Data ");
  EXPECT_EQ(u"Data", t->AliasName());
  // Setting the alias only stores the trimmed name. The database is looked for at Open, so session
  // and table name can still be set in between.
  EXPECT_EQ(nullptr, t->Database());
  t->SetTableName(u"People");
  t->Open();  // the cursor link resolves the alias
  ASSERT_NE(nullptr, t->Database());
  EXPECT_TRUE(t->Database()->Implicit());
  EXPECT_EQ(Session->FindDatabase(u"Data"), t->Database());
  EXPECT_EQ(Session.get(), t->Session());
  EXPECT_EQ(3, static_cast<int32_t>(IDs(*t).size()));
  t->SetAliasName(u"DATA");  // the same name in other letters: no inactive check
  EXPECT_TRUE(RaisesText([&] { t->SetAliasName(u"Other"); }, db::kSDataSetOpen));
  t->Close();

  // Linking a database takes its session and, for an implicit one, its alias.
  rtl::TComponentPtr<TzfTable> u(new TzfTable());
  u->SetDatabase(Session->FindDatabase(u"Data"));
  EXPECT_EQ(u"Data", u->AliasName());
  EXPECT_EQ(Session.get(), u->Session());
  // Db is not an implicit database, so linking it clears the alias taken from the one before.
  u->SetDatabase(Db.get());
  EXPECT_EQ(u"", u->AliasName());
}

// A dataset that reaches its tables through an alias of a session that is freed, whether it was
// open, opened once or never opened: the session's going closes it and unlinks it, and a later
// open fails for want of a database instead of reaching the freed session.
TEST_F(DatasetServices, FreedSessionClosesAndUnlinksItsDatasets) {
  enum TBefore { kOpen, kOpenedOnce, kNeverOpened };
  for (TBefore before : {kOpen, kOpenedOnce, kNeverOpened}) {
    SCOPED_TRACE(static_cast<int>(before));
    rtl::TComponentPtr<TzfSession> s(new TzfSession());
    s->SetServerEngine(Engine.get());
    s->Open();
    // Each round has a new session on the same engine, so the alias is added only if that session
    // does not know it yet.
    if (!s->IsAlias(u"Data")) s->AddAlias(u"Data", rtl::u16(Dir.Path.string()), false);
    rtl::TComponentPtr<TzfTable> t(new TzfTable());
    t->SetSession(s.get());
    t->SetAliasName(u"Data");
    t->SetTableName(u"People");
    if (before != kNeverOpened) {
      t->Open();
      EXPECT_EQ(3, static_cast<int32_t>(IDs(*t).size()));
      if (before == kOpenedOnce) t->Close();
    }
    // Left to scope, t would go before s, being declared later. The reset turns that order round,
    // so the dataset outlives its session.
    s.reset();
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(nullptr, t->Session());
    EXPECT_EQ(nullptr, t->Database());
    EXPECT_EQ(u"Data", t->AliasName());
    EXPECT_TRUE(RaisesText([&] { t->Open(); }, u"DataSet cannot open its database"));
    EXPECT_FALSE(t->Active());
  }
}

TEST_F(DatasetServices, DefaultConnectionAndSessionChanges) {
  Session->SetDefault(true);
  Db->SetDefault(true);
  // Neither a session nor a database is set on this table; it takes both from the defaults, which
  // therefore have to be in place before it is made.
  rtl::TComponentPtr<TzfTable> t(new TzfTable());
  EXPECT_EQ(Session.get(), t->Session());
  EXPECT_EQ(Db.get(), t->Database());

  // Another session: the link moves to its default database (none here).
  rtl::TComponentPtr<TzfSession> other(new TzfSession());
  other->SetServerEngine(Engine.get());
  t->SetSession(other.get());
  EXPECT_EQ(other.get(), t->Session());
  EXPECT_EQ(nullptr, t->Database());
  t->SetSession(Session.get());
  EXPECT_EQ(Db.get(), t->Database());
  Db->SetDefault(false);
}

TEST_F(DatasetServices, TransactionWithTablesNeedsThemOpen) {
  Build(u"Other");
  TzfTable* a = Table(u"People");
  TzfTable* b = Table(u"Other");
  a->Open();
  // Tables are counted from 0 in the message, so the closed b is table 1. The check comes before
  // the start, and no transaction is left behind.
  EXPECT_EQ(u"ZofrinDB: Database1: Table 1 (Other) must be active [no error code]", ClientErrorText([&] {
              Db->StartTransactionWith({a, b}, false);
            }));
  EXPECT_FALSE(Db->InTransaction());
  b->Open();
  Db->StartTransactionWith({a, b}, false);
  EXPECT_TRUE(Db->InTransaction());
  Db->Rollback();

  rtl::TComponentPtr<TzfTransContext> context(new TzfTransContext());
  context->SetSession(Session.get());
  context->Open();
  // A null entry is reported like a closed table, with an empty name between the brackets.
  EXPECT_TRUE(RaisesText([&] { context->StartTransactionWith({nullptr}, false); }, u"Table 0 () must be active"));
  // The context is set while the database is closed. Closing it closed a as well, which is why a
  // is opened again before the transaction.
  Db->Close();
  Db->SetTransContext(context.get());
  Db->Open();
  a->Open();
  EXPECT_EQ(0u, context->StartTransactionWithEx({a}, false));
  EXPECT_TRUE(context->InTransaction());
  context->Rollback();
}

TEST_F(DatasetServices, CloseBlobLetsTheActiveRecordsBlobGo) {
  auto dict = BlobDictionary(true, false);
  ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Blobs", u"", dict.get(), tsPersistent, false), 0u);
  InsertRecords(u"Blobs", {1, 2}, [](TzfAbstractCursor& aCursor, uint8_t* aBuffer, int32_t aID) {
    // Only record 1 gets a BLOB; record 2 keeps NULL for the second CloseBlob below.
    if (aID == 1) aCursor.SetFieldFromVariant(aBuffer, 2, rtl::Variant::FromBytes({1, 2, 3}));
  });
  TzfTable* t = Table(u"Blobs");
  db::TField* data = nullptr;
  t->CloseBlob(nullptr);  // closed: nothing
  t->Open();
  data = &t->FieldByName(u"Data");
  t->First();
  t->CloseBlob(data);
  t->Next();
  t->CloseBlob(data);  // a NULL BLOB: nothing to let go
  t->First();
  EXPECT_EQ(3u, data->Value().AsBytes().size());  // the stored BLOB is untouched
}

}  // namespace
}  // namespace zf::test
