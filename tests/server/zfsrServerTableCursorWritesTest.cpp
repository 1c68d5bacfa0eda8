// Table cursor writes against the transaction state and the locks: writes refused inside snapshot
// transactions, the answers of every record and table lock request, and what a refused insert
// leaves behind inside a client transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dictionary/zfsdDefaultValueDescriptor.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "dictionary/zfsdStorageDescriptor.h"
#include "dictionary/zfsdValidationDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

class CursorWrites : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    S = OpenSession();
    Db = OpenDb(S);
    auto dict = SmallDictionary();
    Build(Db, u"People", dict.get());
    C = Open(Db, u"People");
  }
  static uint32_t Insert(TzfAbstractCursor* aC, int32_t aID, const char16_t* aName = u"n",
                         TzfLockType aLock = zfltNoLock) {
    Buffer b(aC);
    aC->SetFieldFromVariant(b.P, 0, rtl::Variant(aID));
    aC->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(aName)));
    return aC->RecordInsert(aLock, b.P);
  }
  // The IDs of the table, read by a fresh walk of aC in storage order.
  static std::vector<int32_t> Ids(TzfAbstractCursor* aC) {
    std::vector<int32_t> ids;
    Buffer b(aC);
    EXPECT_EQ(aC->SetToBegin(), 0u);
    while (aC->RecordGetNext(zfltNoLock, b.P) == 0) ids.push_back(aC->GetFieldAsVariant(b.P, 0).AsInteger());
    return ids;
  }
  TzfServerTransContext* Ctx() { return dynamic_cast<TzfServerTransContext*>(Db->TransContext()); }

  TzfServerSession* S = nullptr;
  TzfServerDatabase* Db = nullptr;
  TzfServerTableCursor* C = nullptr;
};

// Every write of a cursor inside a snapshot transaction is refused with 10763, also when it is the
// transaction's first request on the table, and leaves the table as it was.
TEST_F(CursorWrites, SnapshotTransactionRefusesEveryWrite) {
  struct Case {
    const char* Name;
    std::function<uint32_t(TzfServerTableCursor*, uint8_t*)> Write;
  };
  const std::vector<Case> cases{
      {"insert", [](TzfServerTableCursor* c, uint8_t*) { return Insert(c, 9, u"new"); }},
      {"modify",
       [](TzfServerTableCursor* c, uint8_t* rec) {
         c->SetFieldFromVariant(rec, 1, rtl::Variant(UnicodeString(u"changed")));
         return c->RecordModify(rec, true);
       }},
      {"delete", [](TzfServerTableCursor* c, uint8_t* rec) { return c->RecordDelete(rec); }},
      {"delete all", [](TzfServerTableCursor* c, uint8_t*) { return c->DeleteRecords(); }},
  };
  ASSERT_EQ(Insert(C, 1, u"one"), 0u);
  for (bool readFirst : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (readFirst ? ", after a read in the snapshot" : ", first request"));
      Buffer rec(C);
      ASSERT_EQ(C->SetToBegin(), 0u);
      ASSERT_EQ(C->RecordGetNext(zfltNoLock, rec.P), 0u);
      ASSERT_EQ(Db->TransContext()->TransactionStart(false, true), 0u);
      if (readFirst) {
        Buffer other(C);
        ASSERT_EQ(C->RecordGet(zfltNoLock, other.P), 0u);
      }
      EXPECT_EQ(c.Write(C, rec.P), zfErrTableReadOnly);
      EXPECT_EQ(Db->TransContext()->TransactionCommit(), 0u) << "the refusal leaves the snapshot usable";
      EXPECT_EQ(Ids(C), std::vector<int32_t>{1});
      Buffer now(C);
      ASSERT_EQ(C->SetToBegin(), 0u);
      ASSERT_EQ(C->RecordGetNext(zfltNoLock, now.P), 0u);
      EXPECT_EQ(C->GetFieldAsVariant(now.P, 1).AsString(), u"one");
    }
  }
}

// A key refused in a table whose duplicates index on Name (the first) lives in a second file and
// whose unique index on ID in the main file: a duplicate ID (its Name key put in and taken out
// again) inserted as an implicit transaction, or inside a client transaction that is rolled back,
// answers 9729 and leaves both files on disk as they were; inside one that goes on and commits, the
// records and both indexes are as they should be. A private result table takes refused keys inside
// a snapshot transaction the same way.
TEST_F(CursorWrites, RefusedKeysLeaveTheFilesAndIndexesAsTheyWere) {
  auto dict = SmallDictionary(1);
  auto* ixs = dict->EnsureIndicesDescriptor();
  dynamic_cast<TzfCompKeyDescriptor&>(*ixs->AddIndex(u"ByName", 1, idAll, u"")->idKeyDescriptor).Add(1);
  dynamic_cast<TzfCompKeyDescriptor&>(*ixs->AddIndex(u"ByID", 0, idNone, u"")->idKeyDescriptor).Add(0);
  Build(Db, u"Keyed", dict.get());
  TzfServerTableCursor* k = Open(Db, u"Keyed");
  const auto files = [&] {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path)) {
      if (!e.is_regular_file() || e.path().filename().string().rfind("Keyed", 0) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      all[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  };
  // The IDs in the order of index aIndex.
  const auto inOrder = [](TzfServerTableCursor* aC, const char16_t* aIndex) {
    EXPECT_EQ(aC->SwitchToIndex(aIndex, -1, false), 0u);
    std::vector<int32_t> ids = Ids(aC);
    EXPECT_EQ(aC->SwitchToIndex(u"", -1, false), 0u);
    return ids;
  };
  ASSERT_EQ(Insert(k, 2, u"b"), 0u);
  ASSERT_EQ(Insert(k, 1, u"c"), 0u);
  const auto before = files();
  ASSERT_EQ(before.size(), 2u) << "the table's two files";

  EXPECT_EQ(Insert(k, 1, u"a"), zfErrKeyViol) << "implicit";
  EXPECT_TRUE(files() == before) << "after the implicit refusal";
  ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
  EXPECT_EQ(Insert(k, 2, u"a"), zfErrKeyViol);
  ASSERT_EQ(Insert(k, 3, u"a"), 0u);
  EXPECT_EQ(Insert(k, 3, u"d"), zfErrKeyViol);
  EXPECT_EQ(inOrder(k, u"ByName"), (std::vector<int32_t>{3, 2, 1}));
  ASSERT_EQ(Ctx()->TransactionRollback(), 0u);
  EXPECT_TRUE(files() == before) << "after the rollback";
  EXPECT_EQ(inOrder(k, u"ByID"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(inOrder(k, u"ByName"), (std::vector<int32_t>{2, 1}));

  ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
  EXPECT_EQ(Insert(k, 1, u"a"), zfErrKeyViol);
  ASSERT_EQ(Insert(k, 4, u"a"), 0u);
  EXPECT_EQ(Insert(k, 4, u"a"), zfErrKeyViol);
  ASSERT_EQ(Ctx()->TransactionCommit(), 0u);
  EXPECT_EQ(inOrder(k, u"ByID"), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(inOrder(k, u"ByName"), (std::vector<int32_t>{4, 2, 1}));
  uint32_t n = 0;
  EXPECT_EQ(k->GetRecordCount(n, false), 0u);
  EXPECT_EQ(n, 3u);

  // A private result table written inside a snapshot transaction.
  auto rsDict = SmallDictionary();
  TzfIndexDescriptor* rsIndex = rsDict->EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"");
  dynamic_cast<TzfCompKeyDescriptor&>(*rsIndex->idKeyDescriptor).Add(0);
  TzfServerRootTable* table = nullptr;
  {
    TzfPadlockGuard g(Db->sdFolder->sfTablesPadlock);
    ASSERT_EQ(Db->sdFolder->sfTableCreate(u"", u"", table, tsTempUnnamed, rsDict.get(), false), 0u);
  }
  auto* rs = zfCreateServerObject<TzfServerTableCursor>(Db, table, omReadWrite, smExclusive, false, 2000u);
  ASSERT_EQ(Insert(rs, 5), 0u);
  ASSERT_EQ(Ctx()->TransactionStart(false, true), 0u);
  EXPECT_EQ(Insert(rs, 5), zfErrKeyViol);
  EXPECT_EQ(Insert(rs, 6), 0u);
  EXPECT_EQ(Insert(rs, 6), zfErrKeyViol);
  EXPECT_EQ(Ctx()->TransactionCommit(), 0u);
  EXPECT_EQ(Insert(rs, 6), zfErrKeyViol) << "implicit";
  EXPECT_EQ(inOrder(rs, u"ByID"), (std::vector<int32_t>{5, 6}));
  ASSERT_EQ(Ctx()->TransactionStart(false, true), 0u);
  EXPECT_EQ(Insert(rs, 7), 0u);
  EXPECT_EQ(Insert(rs, 5), zfErrKeyViol);
  EXPECT_EQ(Ctx()->TransactionRollback(), 0u);
  EXPECT_EQ(inOrder(rs, u"ByID"), (std::vector<int32_t>{5, 6}));
  rs->Free();
  TzfPadlockGuard g(Db->sdFolder->sfTablesPadlock);
  table->Free();
}

// Every lock a cursor asks for, against a lock another session's cursor holds, and its answer:
// reads and deletes 10241, modify and the lock on a new record 10258, the self lock and table
// locks 10245 (zfltNoLock too); within one session the conflict turns into 10254. Nothing of a
// refused request stays: no record, no lock.
TEST_F(CursorWrites, EveryLockRequestAndItsAnswer) {
  ASSERT_EQ(Insert(C, 1), 0u);
  ASSERT_EQ(Insert(C, 2), 0u);
  TzfServerTableCursor* other = Open(OpenDb(OpenSession()), u"People");
  TzfServerTableCursor* mine = Open(Db, u"People");
  // The reference number the next insert gets: taken by an insert that is rolled back.
  const auto nextRef = [&]() -> int64_t {
    EXPECT_EQ(Ctx()->TransactionStart(false, false), 0u);
    EXPECT_EQ(Insert(C, 99), 0u);
    const int64_t ref = C->RefNr();
    EXPECT_EQ(Ctx()->TransactionRollback(), 0u);
    return ref;
  };
  const auto onFirst = [](TzfServerTableCursor* c, TzfLockType aLock) {
    Buffer b(c);
    EXPECT_EQ(c->SetToBegin(), 0u);
    EXPECT_EQ(c->RecordGetNext(aLock, b.P), 0u);
  };
  using Hold = std::function<void(TzfServerTableCursor*)>;
  const Hold recordLock = [&](TzfServerTableCursor* h) { onFirst(h, zfltWriteLock); };
  const Hold readLock = [](TzfServerTableCursor* h) { EXPECT_EQ(h->TableLockAcquire(zfltReadLock), 0u); };
  const Hold writeLock = [](TzfServerTableCursor* h) { EXPECT_EQ(h->TableLockAcquire(zfltWriteLock), 0u); };
  const Hold nothing = [](TzfServerTableCursor*) {};
  const Hold newRecordsLock = [&](TzfServerTableCursor* h) {
    const int64_t ref = nextRef();
    EXPECT_EQ(h->Table()->sbtLocks->GetRecordLock(nullptr, h, ref, true, nullptr), TzfLockResult::lrGrantedNew);
  };
  struct Case {
    const char* Name;
    Hold HeldByOther;
    std::function<uint32_t(TzfServerTableCursor*, uint8_t*)> Ask;
    uint32_t Answer;
  };
  const std::vector<Case> cases{
      {"read with lock, record locked", recordLock,
       [](TzfServerTableCursor* c, uint8_t* rec) { return c->RecordGet(zfltWriteLock, rec); }, zfErrLocked},
      {"modify, record locked", recordLock,
       [](TzfServerTableCursor* c, uint8_t* rec) { return c->RecordModify(rec, true); }, zfErrRecLockFailed},
      {"modify keeping the lock, record locked", recordLock,
       [](TzfServerTableCursor* c, uint8_t* rec) { return c->RecordModify(rec, false); }, zfErrRecLockFailed},
      {"delete, record locked", recordLock,
       [](TzfServerTableCursor* c, uint8_t* rec) { return c->RecordDelete(rec); }, zfErrLocked},
      {"insert, table write-locked", writeLock, [](TzfServerTableCursor* c, uint8_t*) { return Insert(c, 5); },
       zfErrFileLocked},
      {"insert, table read-locked", readLock, [](TzfServerTableCursor* c, uint8_t*) { return Insert(c, 5); },
       zfErrFileLocked},
      {"insert with lock, the new record's number locked", newRecordsLock,
       [](TzfServerTableCursor* c, uint8_t*) { return Insert(c, 5, u"n", zfltWriteLock); }, zfErrRecLockFailed},
      {"table read lock, table write-locked", writeLock,
       [](TzfServerTableCursor* c, uint8_t*) { return c->TableLockAcquire(zfltReadLock); }, zfErrFileLocked},
      {"table write lock, table read-locked", readLock,
       [](TzfServerTableCursor* c, uint8_t*) { return c->TableLockAcquire(zfltWriteLock); }, zfErrFileLocked},
      {"table write lock, record locked", recordLock,
       [](TzfServerTableCursor* c, uint8_t*) { return c->TableLockAcquire(zfltWriteLock); }, zfErrFileLocked},
      {"table lock of no kind", nothing,
       [](TzfServerTableCursor* c, uint8_t*) { return c->TableLockAcquire(zfltNoLock); }, zfErrFileLocked},
  };
  for (bool sameSession : {false, true}) {
    TzfServerTableCursor* holder = sameSession ? mine : other;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (sameSession ? ", same session" : ", another session"));
      Buffer rec(C);
      ASSERT_EQ(C->SetToBegin(), 0u);
      ASSERT_EQ(C->RecordGetNext(zfltNoLock, rec.P), 0u);
      c.HeldByOther(holder);
      C->atoSetTimeout(50);
      const bool conflict = std::string(c.Name) != "table lock of no kind";
      const uint32_t expected = sameSession && conflict ? zfErrSessionLockConflict : c.Answer;
      EXPECT_EQ(c.Ask(C, rec.P), expected);
      C->atoSetTimeout(2000);
      EXPECT_NE(C->Table()->sbtLocks->IsRecordLocked(C, C->RefNr()), lpYesByUs) << "no lock of the request stays";
      EXPECT_EQ(holder->RecordLockRelease(true), 0u);
      EXPECT_EQ(holder->TableLockRelease(zfltNoLock, true), 0u);
      EXPECT_EQ(C->Table()->sbtLocks->CheckInvariants(), u"");
      EXPECT_EQ(Ids(C), (std::vector<int32_t>{1, 2}));
    }
  }
}

// A cursor's table-lock query per lock type: zfltNoLock asks nothing.
TEST_F(CursorWrites, TableIsLockedPerLockType) {
  ASSERT_EQ(C->TableLockAcquire(zfltReadLock), 0u);
  for (auto [type, present] : {std::pair{zfltReadLock, lpYesByUs}, std::pair{zfltWriteLock, lpNotAtAll},
                               std::pair{zfltNoLock, lpNotAtAll}}) {
    TzfLockPresent got = lpYesByAnother;
    EXPECT_EQ(C->TableIsLocked(type, got), 0u);
    EXPECT_EQ(got, present) << "lock type " << static_cast<int>(type);
  }
  ASSERT_EQ(C->TableLockRelease(zfltReadLock, false), 0u);
}

// A table with rules: 0 "ID" (indexed), 1 "Qty" between 0 and 10, 2 "Name" required, 3 "Stamp" set
// to 7 by a server default on every modify (not on insert).
class ModifyRules : public CursorWrites {
 protected:
  void SetUp() override {
    CursorWrites::SetUp();
    auto d = std::make_unique<TzfServerDataDict>();
    TzfFieldsDescriptor& f = *d->tdFieldsDescriptor;
    f.AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
    TzfFieldDescriptor* qty = f.AddField(u"Qty", u"", zftInt32, 0, 0, false, nullptr);
    f.AddField(u"Name", u"", zftWideString, 20, 0, true, nullptr);
    TzfFieldDescriptor* stamp = f.AddField(u"Stamp", u"", zftInt32, 0, 0, false, nullptr);
    auto& range = static_cast<TzfMinMaxValidationDescriptor&>(
        *static_cast<TzfFieldValidationsDescriptor&>(*qty->EnsureValidations())
             .AddValidation(u"Range", &TzfMinMaxValidationDescriptor::ClassInfo()));
    range.AddKeyField(nullptr);
    range.SetMinAsVariant(rtl::Variant(int32_t{0}));
    range.SetMaxAsVariant(rtl::Variant(int32_t{10}));
    auto* def = static_cast<TzfConstDefaultValueDescriptor*>(stamp->AddDefaultValue(nullptr));
    def->SetAsVariant(rtl::Variant(int32_t{7}));
    def->SetApplyOnInsert(false);
    def->SetApplyOnModify(true);
    def->SetOverwriteNonNull(true);
    TzfIndexDescriptor* ix = d->EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(0);
    Build(Db, u"Rules", d.get());
    R = Open(Db, u"Rules");
    ASSERT_EQ(R->SwitchToIndex(u"ByID", 0, false), 0u);
    for (int32_t id : {1, 2, 3}) {
      Buffer b(R);
      R->SetFieldFromVariant(b.P, 0, rtl::Variant(id));
      R->SetFieldFromVariant(b.P, 1, rtl::Variant(int32_t{5}));
      R->SetFieldFromVariant(b.P, 2, rtl::Variant(UnicodeString(u"a")));
      ASSERT_EQ(R->RecordInsert(zfltNoLock, b.P), 0u);
    }
  }
  // The stored record of aID as "ID/Qty/Name/Stamp" (NULL as "-"), read by a cursor of its own.
  std::string Stored(int32_t aID) {
    TzfServerTableCursor* c = Open(Db, u"Rules");
    std::string found = "none";
    {
      Buffer b(c);
      EXPECT_EQ(c->SetToBegin(), 0u);
      while (c->RecordGetNext(zfltNoLock, b.P) == 0) {
        if (c->GetFieldAsVariant(b.P, 0).AsInteger() != aID) continue;
        found.clear();
        for (int32_t i = 0; i < 4; ++i) {
          const rtl::Variant v = c->GetFieldAsVariant(b.P, i);
          found += (i ? "/" : "") + (v.IsNull() ? std::string("-") : rtl::Utf16ToUtf8(v.AsString()));
        }
      }
    }
    Close(c);
    return found;
  }
  TzfServerTableCursor* R = nullptr;
};

// Modify runs the table's validations against the new record, applies the server's modify
// defaults, and with the lock kept refuses a record the cursor could no longer stand on, before
// anything is written.
TEST_F(ModifyRules, ValidationsDefaultsAndStayingVisible) {
  // In order, on record 2 inside the range 1..3; those refused leave it as inserted.
  struct Case {
    const char* Name;
    std::function<void(uint8_t*)> Change;
    bool KeepLock;
    uint32_t Answer;
    std::string StoredAfter;  // record 2
  };
  const std::vector<Case> cases{
      {"above the maximum", [&](uint8_t* r) { R->SetFieldFromVariant(r, 1, rtl::Variant(int32_t{11})); }, false,
       9731, "2/5/a/-"},
      {"below the minimum", [&](uint8_t* r) { R->SetFieldFromVariant(r, 1, rtl::Variant(int32_t{-1})); }, false,
       9730, "2/5/a/-"},
      {"required field emptied", [&](uint8_t* r) { R->SetFieldFromVariant(r, 2, rtl::Variant()); }, true, 9732,
       "2/5/a/-"},
      {"out of the range, lock kept", [&](uint8_t* r) { R->SetFieldFromVariant(r, 0, rtl::Variant(int32_t{20})); },
       true, zfErrRecLockFailed, "2/5/a/-"},
      {"valid, the modify default applied", [&](uint8_t* r) { R->SetFieldFromVariant(r, 1, rtl::Variant(int32_t{6})); },
       false, 0, "2/6/a/7"},
      {"valid, lock kept", [&](uint8_t* r) { R->SetFieldFromVariant(r, 1, rtl::Variant(int32_t{8})); }, true, 0,
       "2/8/a/7"},
      {"out of the range, lock released", [&](uint8_t* r) { R->SetFieldFromVariant(r, 0, rtl::Variant(int32_t{20})); },
       false, 0, "none"},
  };
  std::vector<uint8_t> lo, hi;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Buffer b(R);
    const auto key = [&](int32_t aID, std::vector<uint8_t>& aKey) {
      aKey.assign(b.P, b.P + R->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
      R->SetFieldFromVariant(aKey.data(), 0, rtl::Variant(aID));
      return aKey.data();
    };
    ASSERT_EQ(R->RangeSet(0, 0, false, key(1, lo), true, 0, 0, false, key(3, hi), true), 0u);
    ASSERT_EQ(R->SetToBegin(), 0u);
    ASSERT_EQ(R->RecordGetNext(zfltNoLock, b.P), 0u);
    ASSERT_EQ(R->RecordGetNext(zfltNoLock, b.P), 0u);
    ASSERT_EQ(R->GetFieldAsVariant(b.P, 0).AsInteger(), 2);
    c.Change(b.P);
    EXPECT_EQ(R->RecordModify(b.P, !c.KeepLock), c.Answer);
    if (c.Answer == 0 && c.StoredAfter != "none") {
      EXPECT_EQ(R->GetFieldAsVariant(b.P, 3).AsInteger(), 7) << "the default went into the caller's record too";
    }
    EXPECT_EQ(Stored(2), c.StoredAfter);
    TzfLockPresent locked = lpNotAtAll;
    if (c.StoredAfter != "none") {
      EXPECT_EQ(R->RecordIsLocked(zfltWriteLock, locked), 0u);
    }
    EXPECT_EQ(locked, c.KeepLock && c.Answer == 0 ? lpYesByUs : lpNotAtAll) << "the lock stays only when kept";
    ASSERT_EQ(R->RecordLockRelease(true), 0u);
  }
}

// Vetoes the after-notification of an insert (or of the action Action) while VetoAfter is set.
class TAfterInsertVeto : public TzfBaseEngineExtender {
 public:
  using TzfBaseEngineExtender::TzfBaseEngineExtender;
  uint32_t Notify(TzfEngineAction aAction, bool aBefore, const TzfActionArgs&) override {
    return VetoAfter && !aBefore && aAction == Action ? 7777u : 0u;
  }
  bool VetoAfter = false;
  TzfEngineAction Action = eaRecordInsert;
};

// A table of an auto-increment "ID" and a "Name" under a unique index, holding "a" (ID 1).
class InsertInTransaction : public CursorWrites {
 protected:
  void SetUp() override {
    CursorWrites::SetUp();
    auto d = std::make_unique<TzfServerDataDict>();
    d->tdFieldsDescriptor->AddField(u"ID", u"", zftAutoInc, 0, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, false, nullptr);
    TzfIndexDescriptor* ix = d->EnsureIndicesDescriptor()->AddIndex(u"ByName", 0, idNone, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(1);
    Build(Db, u"Auto", d.get());
    A = Open(Db, u"Auto");
    Veto = new TAfterInsertVeto(nullptr, A, {});  // the cursor frees it
    ASSERT_EQ(Put(u"a"), 0u);
  }
  uint32_t Put(const char16_t* aName, TzfLockType aLock = zfltNoLock) {
    Buffer b(A);
    A->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(aName)));
    const uint32_t r = A->RecordInsert(aLock, b.P);
    LastID = A->GetFieldAsVariant(b.P, 0);
    return r;
  }
  // "name:ID" of every record, in storage order.
  std::vector<std::string> Content() {
    std::vector<std::string> all;
    Buffer b(A);
    EXPECT_EQ(A->SetToBegin(), 0u);
    while (A->RecordGetNext(zfltNoLock, b.P) == 0)
      all.push_back(rtl::Utf16ToUtf8(A->GetFieldAsVariant(b.P, 1).AsString()) + ":" +
                    std::to_string(A->GetFieldAsVariant(b.P, 0).AsInteger()));
    return all;
  }
  uint32_t Counter() {
    uint32_t v = 0;
    EXPECT_EQ(A->AutoIncGet(v), 0u);
    return v;
  }
  TzfServerTableCursor* A = nullptr;
  TAfterInsertVeto* Veto = nullptr;
  rtl::Variant LastID;
};

// An insert refused after its record was written, inside a client transaction: a refused key
// takes the record out and winds the counter back, the transaction going on; a refused lock on the
// new record or a vetoing after-notification leave the transaction only to be rolled back. Either
// way nothing of the insert stays and the caller's record does not keep the generated value.
TEST_F(InsertInTransaction, RefusedInsertLeavesNothingBehind) {
  TzfServerTableCursor* other = Open(OpenDb(OpenSession()), u"Auto");
  struct Case {
    const char* Name;
    std::function<void()> Before;
    std::function<uint32_t()> Insert;
    uint32_t Answer;
    uint32_t Commit;  // the transaction's commit after the refusal
  };
  const std::vector<Case> cases{
      {"key refused", [] {}, [&] { return Put(u"a"); }, 9729, 0},
      {"lock on the new record refused",
       [&] {
         // The number the next insert gets, taken by an insert that is rolled back.
         ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
         ASSERT_EQ(Put(u"probe"), 0u);
         const int64_t ref = A->RefNr();
         ASSERT_EQ(Ctx()->TransactionRollback(), 0u);
         ASSERT_EQ(other->Table()->sbtLocks->GetRecordLock(nullptr, other, ref, true, nullptr),
                   TzfLockResult::lrGrantedNew);
       },
       [&] { return Put(u"b", zfltWriteLock); }, zfErrRecLockFailed, 15443},
      {"after-notification vetoed", [&] { Veto->VetoAfter = true; }, [&] { return Put(u"b"); }, 7777, 15443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Before();
    ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
    EXPECT_EQ(c.Insert(), c.Answer);
    Veto->VetoAfter = false;
    EXPECT_TRUE(LastID.IsNull()) << "the generated value is taken from the caller's record";
    EXPECT_EQ(Ctx()->TransactionCommit(), c.Commit);
    if (c.Commit != 0) {
      EXPECT_EQ(Ctx()->TransactionRollback(), 0u);
    }
    EXPECT_EQ(other->RecordLockRelease(true), 0u);
    EXPECT_EQ(Content(), std::vector<std::string>{"a:1"});
    EXPECT_EQ(Counter(), 1u) << "the counter as before";
  }
  // Inside a transaction that goes on after the refused key, the next insert takes the value the
  // refused one had.
  ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
  EXPECT_EQ(Put(u"a"), 9729u);
  ASSERT_EQ(Put(u"c"), 0u);
  EXPECT_EQ(LastID.AsInteger(), 2);
  ASSERT_EQ(Ctx()->TransactionCommit(), 0u);
  EXPECT_EQ(Content(), (std::vector<std::string>{"a:1", "c:2"}));
}

// A refused key winds the counter back by the value the insert took, its step, not by one: the
// values handed out after it stay on the counter's steps, inside the transaction and after its
// commit; a counter that had handed out nothing (its initial value below its step or not) is back
// at its start, so the next insert takes the initial value.
TEST_F(InsertInTransaction, ARefusedKeyGivesBackTheValueOfItsStep) {
  struct TCase {
    const char* Name;
    uint32_t Initial, Step;
    bool FirstRefused;  // "a" is there from the start (without a generated value)
    std::vector<int64_t> Given;  // the values "b", "c" and "d" receive after "a"
  };
  const TCase cases[] = {
      {"initial 100, step 10", 100, 10, false, {110, 120, 130}},
      {"initial 100, step 1", 100, 1, false, {101, 102, 103}},
      {"initial 5, step 10, the first insert refused", 5, 10, true, {5, 15, 25}},
      {"initial 100, step 10, the first insert refused", 100, 10, true, {100, 110, 120}},
      {"initial 1, step 1, the first insert refused", 1, 1, true, {1, 2, 3}},
  };
  int serial = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const UnicodeString table = u"Stepped" + rtl::u16(std::to_string(serial++));
    auto d = std::make_unique<TzfServerDataDict>();
    d->tdFieldsDescriptor->AddField(u"ID", u"", zftAutoInc, 0, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, false, nullptr);
    auto* counter = static_cast<TzfAdvAutoIncDescriptor*>(d->AddAutoIncDescriptor(&TzfAdvAutoIncDescriptor::ClassInfo()));
    counter->SetInitialValue(c.Initial);
    counter->SetStep(c.Step);
    TzfIndexDescriptor* ix = d->EnsureIndicesDescriptor()->AddIndex(u"ByName", 0, idNone, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(1);
    Build(Db, table, d.get());
    TzfServerTableCursor* t = Open(Db, table);
    const auto put = [&](const char16_t* aName, int64_t aID = 0) {
      Buffer b(t);
      if (aID != 0) t->SetFieldFromVariant(b.P, 0, rtl::Variant(aID));
      t->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(aName)));
      const uint32_t r = t->RecordInsert(zfltNoLock, b.P);
      return std::make_pair(r, t->GetFieldAsVariant(b.P, 0));
    };
    std::vector<int64_t> given;
    if (c.FirstRefused) {
      ASSERT_EQ(put(u"a", 99999).first, 0u);
      ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
      EXPECT_EQ(put(u"a").first, 9729u);
    } else {
      const auto a = put(u"a");
      ASSERT_EQ(a.first, 0u);
      EXPECT_EQ(a.second.AsInt64(), int64_t{c.Initial});
      ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
    }
    for (const char16_t* name : {u"b", u"a", u"c"}) {
      const auto r = put(name);
      if (name[0] == u'a') {
        EXPECT_EQ(r.first, 9729u);
      } else {
        EXPECT_EQ(r.first, 0u);
        given.push_back(r.second.AsInt64());
      }
    }
    ASSERT_EQ(Ctx()->TransactionCommit(), 0u);
    const auto d4 = put(u"d");
    EXPECT_EQ(d4.first, 0u);
    given.push_back(d4.second.AsInt64());
    EXPECT_EQ(given, c.Given);
    Close(t);
  }
}

// An auto-increment "Seq" under the unique index "BySeq", with values given explicitly above, below
// and at the counter, inside and outside client transactions (committed or rolled back), with and
// without a level of its own per write: an automatic insert never fails on a value a record
// already holds; the counter passes such values. A model of the stored values and the counter
// gives every answer and value.
TEST_F(CursorWrites, AutoIncrementPassesValuesGivenExplicitly) {
  for (const bool nested : {false, true}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE((nested ? "nested, seed " : "seed ") + std::to_string(seed));
      const UnicodeString name = u"Seqs" + rtl::u16(std::to_string(seed) + (nested ? "n" : ""));
      auto d = std::make_unique<TzfServerDataDict>();
      d->tdFieldsDescriptor->AddField(u"Seq", u"", zftAutoInc, 0, 0, false, nullptr);
      d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, false, nullptr);
      TzfIndexDescriptor* ix = d->EnsureIndicesDescriptor()->AddIndex(u"BySeq", 0, idNone, u"");
      dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(0);
      Build(Db, name, d.get());
      TzfServerTableCursor* t = Open(Db, name);
      if (nested) t->RequestNestedTransactions();
      std::mt19937 rng(seed);
      std::set<int64_t> held, heldAtStart;
      int64_t counter = 0, counterAtStart = 0;
      bool inTrans = false;
      int refusedAutomatic = 0;
      for (int step = 0; step < 300; ++step) {
        const int what = static_cast<int>(rng() % 10);
        if (what == 0 && !inTrans) {
          ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
          inTrans = true;
          heldAtStart = held;
          counterAtStart = counter;
          continue;
        }
        if (what == 0 || (what == 1 && inTrans)) {
          if (!inTrans) continue;
          if (rng() % 2) {
            ASSERT_EQ(Ctx()->TransactionCommit(), 0u);
          } else {
            ASSERT_EQ(Ctx()->TransactionRollback(), 0u);
            held = heldAtStart;
            counter = counterAtStart;
          }
          inTrans = false;
          continue;
        }
        Buffer b(t);
        t->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"r")));
        int64_t given = 0;
        if (what <= 5) {  // a value given explicitly, a few steps around the counter
          given = counter - 3 + static_cast<int64_t>(rng() % 9);
          if (given <= 0) given = counter + 1;
          t->SetFieldFromVariant(b.P, 0, rtl::Variant(given));
        }
        const uint32_t r = t->RecordInsert(zfltNoLock, b.P);
        if (given != 0) {
          EXPECT_EQ(r, held.count(given) ? zfErrKeyViol : 0u) << "explicit " << given;
          if (r == 0) held.insert(given);
          continue;
        }
        int64_t expected = counter + 1;
        while (held.count(expected)) ++expected;
        if (r != 0) ++refusedAutomatic;
        ASSERT_EQ(r, 0u) << "automatic insert at counter " << counter;
        EXPECT_EQ(t->GetFieldAsVariant(b.P, 0).AsInt64(), expected);
        counter = expected;
        held.insert(expected);
        uint32_t stored = 0;
        ASSERT_EQ(t->AutoIncGet(stored), 0u);
        EXPECT_EQ(stored, static_cast<uint32_t>(counter));
      }
      if (inTrans) {
        ASSERT_EQ(Ctx()->TransactionCommit(), 0u);
      }
      EXPECT_EQ(refusedAutomatic, 0);
      {
        std::set<int64_t> stored;
        Buffer b(t);
        ASSERT_EQ(t->SetToBegin(), 0u);
        while (t->RecordGetNext(zfltNoLock, b.P) == 0) stored.insert(t->GetFieldAsVariant(b.P, 0).AsInt64());
        EXPECT_EQ(stored, held);
      }
      Close(t);
    }
  }
}

// A modify or delete inside a client transaction whose after-notification is vetoed: the write is
// answered as failed, so the transaction is left only to be rolled back, and the rollback takes
// the write back.
TEST_F(InsertInTransaction, VetoedModifyOrDeleteLeavesOnlyARollback) {
  ASSERT_EQ(Put(u"b"), 0u);
  const std::vector<std::string> before = Content();
  struct Case {
    const char* Name;
    TzfEngineAction Action;
    std::function<uint32_t(uint8_t*)> Write;
  };
  const std::vector<Case> cases{
      {"modify", eaRecordModify,
       [&](uint8_t* aRecord) {
         A->SetFieldFromVariant(aRecord, 1, rtl::Variant(UnicodeString(u"x")));
         return A->RecordModify(aRecord, true);
       }},
      {"delete", eaRecordDelete, [&](uint8_t*) { return A->RecordDelete(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
    Buffer r(A);
    ASSERT_EQ(A->SetToBegin(), 0u);
    ASSERT_EQ(A->RecordGetNext(zfltNoLock, r.P), 0u);
    Veto->Action = c.Action;
    Veto->VetoAfter = true;
    EXPECT_EQ(c.Write(r.P), 7777u);
    Veto->VetoAfter = false;
    EXPECT_EQ(Ctx()->TransactionCommit(), zfErrTransactionCorrupt) << "a refused write cannot be committed";
    ASSERT_EQ(Ctx()->TransactionRollback(), 0u);
    EXPECT_EQ(Content(), before);
  }
}

// After RequestNestedTransactions every write runs in a level of its own: a refused insert or
// modify inside a client transaction is rolled back alone and the transaction goes on. The
// cursor's exception data tells so.
TEST_F(InsertInTransaction, NestedTransactionsOnRequest) {
  const auto data = [&] {
    auto c = zfCreateExceptionDataContainer(u"c");
    A->AddExceptionData(*c);
    std::map<std::string, std::string> items;
    for (int32_t i = 0; i < c->GetCount(); ++i) {
      auto v = c->GetItem(i);
      items[rtl::Utf16ToUtf8(v->GetName())] = v->GetKind() == edkContainer ? "{...}" : rtl::Utf16ToUtf8(v->AsString());
    }
    return items;
  };
  EXPECT_EQ(data()["UseNestedTransaction"], "False");
  EXPECT_NO_THROW(A->RequestNestedTransactions());
  const auto items = data();
  EXPECT_EQ(items.at("UseNestedTransaction"), "True");
  EXPECT_EQ(items.at("OpenMode"), "omReadWrite");
  EXPECT_EQ(items.at("IsReadOnly"), "False");
  EXPECT_EQ(items.at("IsWriteOnly"), "False");
  EXPECT_EQ(items.at("IsResultSet"), "False");

  ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
  ASSERT_EQ(Put(u"b"), 0u);
  Veto->VetoAfter = true;
  EXPECT_EQ(Put(u"c"), 7777u);
  Veto->VetoAfter = false;
  EXPECT_EQ(Put(u"b"), 9729u);
  {
    Buffer r(A);
    ASSERT_EQ(A->SetToBegin(), 0u);
    ASSERT_EQ(A->RecordGetNext(zfltNoLock, r.P), 0u);
    A->SetFieldFromVariant(r.P, 1, rtl::Variant(UnicodeString(u"b")));
    EXPECT_EQ(A->RecordModify(r.P, true), 9729u);
  }
  EXPECT_EQ(Ctx()->TransactionCommit(), 0u) << "only the refused writes' own levels were rolled back";
  EXPECT_EQ(Content(), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(Counter(), 2u);
}

}  // namespace
}  // namespace zf::test
