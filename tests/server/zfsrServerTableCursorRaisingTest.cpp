// Record writes inside a client transaction whose engines raise instead of answering a code: a
// record engine that raises before or after its own change, and key engines that raise while the
// indexes are changed (building a key, comparing keys inside a tree). Whatever step raises, the
// write answers a code, and after the commit attempt the table and every index hold the same
// records (the write taken back), or the commit is refused and the rollback restores both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "index/zfsdKeyEngineComp.h"
#include "index/zfseIndicesEngineKind.h"
#include "index/zfsrIndexEngineBase.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfseRecordEngineStatic.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

// Where the next fault comes: a record engine write of one kind (before or after the engine's own
// change), or the n-th key built or keys compared by the table's key engines (0: none).
struct TFaultPlan {
  enum TWrite { wNone, wAdd, wUpdate, wDelete } Write = wNone;
  bool AfterChange = false;
  int BuildAt = 0;
  int CompareAt = 0;
  int Builds = 0;
  int Compares = 0;
  void Clear() { *this = TFaultPlan{}; }
};
TFaultPlan gFault;
constexpr const char16_t* kRaisingRecords = u"RaisingRecords";

class TRaisingRecordEngine : public TzfStaticRecordEngine {
 public:
  using TzfStaticRecordEngine::TzfStaticRecordEngine;
  static const TzfRecordEngineClass& ClassInfo() {
    static const TzfRecordEngineClass info(
        u"TRaisingRecordEngine", &TzfStaticRecordEngine::ClassInfo(), nullptr, nullptr,
        [](TzfBaseRecordDescriptor* d, TzfFieldsDescriptor* f, TzfBaseTransaction* t,
           const TzfBlockAccessList& l) -> std::unique_ptr<TzfBaseRecordEngine> {
          return std::make_unique<TRaisingRecordEngine>(d, f, t, l);
        },
        &TzfStaticRecordEngine::CheckValidEngineDescriptor);
    return info;
  }
  const TzfRecordEngineClass& ClassType() const override { return ClassInfo(); }
  void AddRecord(TzfBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aRecData) override {
    Around(TFaultPlan::wAdd, [&] { TzfStaticRecordEngine::AddRecord(aTrans, aRefNr, aRecData); });
  }
  void UpdateRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                    uint8_t* aOldRecord) override {
    Around(TFaultPlan::wUpdate, [&] { TzfStaticRecordEngine::UpdateRecord(aTrans, aRefNr, aNewRecord, aOldRecord); });
  }
  void DeleteRecord(TzfBaseTransaction* aTrans, int64_t aRefNr) override {
    Around(TFaultPlan::wDelete, [&] { TzfStaticRecordEngine::DeleteRecord(aTrans, aRefNr); });
  }

 private:
  // One raise per plan: the write that takes a failed change back finds the engine working.
  static void Around(TFaultPlan::TWrite aWrite, const std::function<void()>& aChange) {
    if (gFault.Write != aWrite) return aChange();
    gFault.Write = TFaultPlan::wNone;
    if (gFault.AfterChange) aChange();
    throw EzfBaseRecordEngineException(zfErrWriteErr);
  }
};

// The table's key engine with the plan's faults: a key filter or code-page conversion that raises
// while a key is built, a damaged node found while keys are compared.
class TRaisingKeyEngine : public TzfCompKeyEngine {
 public:
  using TzfCompKeyEngine::TzfCompKeyEngine;
  uint32_t BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t aRefNr, bool aIgnoreFilter) override {
    if (gFault.BuildAt > 0 && ++gFault.Builds == gFault.BuildAt) throw EzfBaseKeyEngineException(zfErrInvalidFilter);
    return TzfCompKeyEngine::BuildKey(aRecord, aKey, aRefNr, aIgnoreFilter);
  }
  int8_t CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount, int32_t aPartialLen) override {
    if (gFault.CompareAt > 0 && ++gFault.Compares == gFault.CompareAt)
      throw EzfBaseKeyEngineException(zfErrIndexCorrupt);
    return TzfCompKeyEngine::CompareKey(aKey1, aKey2, aFieldCount, aPartialLen);
  }
};

// "Faults" (ID, Name, Code) on the raising record engine with a unique index on ID, a unique one on
// Name and one with duplicates on Code, whose key engines raise as planned; rows 1 to 4.
class RaisingEngines : public CursorTest {
 protected:
  static constexpr const char16_t* kIndexes[] = {u"ByID", u"ByName", u"ByCode"};

  void SetUp() override {
    CursorTest::SetUp();
    TzfBaseSubEngine::RegisterEngine(TRaisingRecordEngine::ClassInfo(), kRaisingRecords);
    gFault.Clear();
    Db = OpenDb(OpenSession());
    auto d = std::make_unique<TzfServerDataDict>();
    d->tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Code", u"", zftInt32, 0, 0, false, nullptr);
    d->AddRecordDescriptor()->brdRecordEngine = kRaisingRecords;
    for (int32_t f = 0; f < 3; ++f) {
      TzfIndexDescriptor* ix = d->EnsureIndicesDescriptor()->AddIndex(kIndexes[f], 0, f == 2 ? idAll : idNone, u"");
      dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(f);
    }
    Build(Db, u"Faults", d.get());
    C = Open(Db, u"Faults");
    R = Open(Db, u"Faults");
    // The table's own key engines give way to raising ones; they stay alive until the end, for
    // whatever kept a link to them.
    TzfBaseIndicesEngine& ix = *C->Table()->sbtIndicesEngine;
    for (int32_t i = 0; i < ix.IndexEngineCount(); ++i) {
      TzfBaseIndexEngine& e = ix.GetIndexEngine(i);
      TzfIndexDescriptor* desc = C->acGetTableDescriptor()->tdIndicesDescriptor->GetDescriptorFromName(e.bieIndexName);
      if (!desc || !dynamic_cast<TzfCompKeyDescriptor*>(desc->idKeyDescriptor.get())) continue;
      std::unique_ptr<TzfBaseKeyEngine> raising = std::make_unique<TRaisingKeyEngine>(*desc->idKeyDescriptor);
      Swapped.emplace_back(&e, std::exchange(e.bieKeyEngine, std::move(raising)));
    }
    for (int32_t id = 1; id <= 4; ++id) {
      ASSERT_EQ(Insert(id, u"n" + rtl::IntToStr(id), id % 2), 0u);
      Model[id] = Row(id, u"n" + rtl::IntToStr(id), id % 2);
    }
  }
  void TearDown() override {
    gFault.Clear();
    for (auto& [engine, own] : Swapped) engine->bieKeyEngine = std::move(own);
    Swapped.clear();
    CursorTest::TearDown();
    TzfBaseSubEngine::UnregisterEngine(TRaisingRecordEngine::ClassInfo());
  }

  static std::string Row(int32_t aID, const UnicodeString& aName, int32_t aCode) {
    return std::to_string(aID) + ":" + rtl::u8(aName) + ":" + std::to_string(aCode);
  }
  uint32_t Insert(int32_t aID, const UnicodeString& aName, int32_t aCode) {
    Buffer b(C);
    C->SetFieldFromVariant(b.P, 0, rtl::Variant(aID));
    C->SetFieldFromVariant(b.P, 1, rtl::Variant(aName));
    C->SetFieldFromVariant(b.P, 2, rtl::Variant(aCode));
    return C->RecordInsert(zfltNoLock, b.P);
  }
  // Stands C on record aID (storage order) with its record in aBuffer.
  void Seek(int32_t aID, uint8_t* aBuffer) {
    ASSERT_EQ(C->SetToBegin(), 0u);
    while (C->RecordGetNext(zfltNoLock, aBuffer) == 0)
      if (C->GetFieldAsVariant(aBuffer, 0).AsInteger() == aID) return;
    FAIL() << "no record " << aID;
  }
  uint32_t Modify(int32_t aID, const UnicodeString& aName, int32_t aCode) {
    Buffer b(C);
    Seek(aID, b.P);
    C->SetFieldFromVariant(b.P, 1, rtl::Variant(aName));
    C->SetFieldFromVariant(b.P, 2, rtl::Variant(aCode));
    return C->RecordModify(b.P, true);
  }
  uint32_t Delete(int32_t aID) {
    Buffer b(C);
    Seek(aID, b.P);
    return C->RecordDelete(nullptr);
  }

  // The rows R reads in storage order (-1: storage order) or in the order of index aIndex, each
  // index checked to run in its key's order.
  std::vector<std::string> Rows(int32_t aIndex) {
    std::vector<std::string> rows;
    EXPECT_EQ(R->SwitchToIndex(aIndex < 0 ? u"" : kIndexes[aIndex], -1, false), 0u);
    Buffer b(R);
    EXPECT_EQ(R->SetToBegin(), 0u);
    rtl::Variant last;
    uint32_t r = 0;
    while ((r = R->RecordGetNext(zfltNoLock, b.P)) == 0) {
      const rtl::Variant key = R->GetFieldAsVariant(b.P, aIndex < 0 ? 0 : aIndex);
      if (aIndex >= 0 && !last.IsEmpty()) {
        EXPECT_TRUE(aIndex == 1 ? last.AsString() < key.AsString() : last.AsInteger() <= key.AsInteger())
            << "index " << aIndex << " out of order";
      }
      last = key;
      rows.push_back(Row(R->GetFieldAsVariant(b.P, 0).AsInteger(), R->GetFieldAsVariant(b.P, 1).AsString(),
                         R->GetFieldAsVariant(b.P, 2).AsInteger()));
    }
    EXPECT_EQ(r, zfErrEOF) << "index " << aIndex;
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The table and every index hold exactly the model's rows.
  void ExpectAgree(const std::string& aWhere) {
    std::vector<std::string> want;
    for (const auto& [id, row] : Model) want.push_back(row);
    std::sort(want.begin(), want.end());
    for (int32_t i = -1; i < 3; ++i) EXPECT_EQ(Rows(i), want) << aWhere << ", index " << i;
  }
  TzfServerTransContext* Ctx() { return dynamic_cast<TzfServerTransContext*>(Db->TransContext()); }

  TzfServerDatabase* Db = nullptr;
  TzfServerTableCursor* C = nullptr;  // writes, in storage order
  TzfServerTableCursor* R = nullptr;  // reads
  std::map<int32_t, std::string> Model;
  std::vector<std::pair<TzfBaseIndexEngine*, std::unique_ptr<TzfBaseKeyEngine>>> Swapped;
};

// One write of each kind inside a client transaction, for every fault in turn: the record engine
// raising before or after its change, and the n-th key built or keys compared raising, n counted up
// until the write gets through untouched. The write raised on answers the fault's code; after the
// commit attempt the table and every index agree with the rows as they were, or the commit is
// refused with 15443 and its rollback leaves them so.
TEST_F(RaisingEngines, EveryStepOfEveryWriteRaising) {
  struct TWriteKind {
    const char* Name;
    TFaultPlan::TWrite RecordWrite;
    std::function<void()> Prepare;  // before the transaction
    std::function<uint32_t()> Write;
    std::function<void()> Done;  // the model after the write got through
  };
  int32_t next = 10;
  int32_t round = 100;
  const std::vector<TWriteKind> kinds{
      {"insert", TFaultPlan::wAdd, [] {}, [&] { return Insert(next, u"new" + rtl::IntToStr(next), 7); },
       [&] {
         Model[next] = Row(next, u"new" + rtl::IntToStr(next), 7);
         ++next;
       }},
      {"modify", TFaultPlan::wUpdate, [&] { ++round; }, [&] { return Modify(2, u"m" + rtl::IntToStr(round), round); },
       [&] { Model[2] = Row(2, u"m" + rtl::IntToStr(round), round); }},
      {"delete", TFaultPlan::wDelete,
       [&] {
         ASSERT_EQ(Insert(next, u"gone" + rtl::IntToStr(next), 3), 0u);
         Model[next] = Row(next, u"gone" + rtl::IntToStr(next), 3);
         ++next;
       },
       [&] { return Delete(next - 1); }, [&] { Model.erase(next - 1); }},
  };
  int refused = 0, kept = 0;
  for (const TWriteKind& kind : kinds) {
    struct TFault {
      std::string Name;
      int Family;  // the faults of one family come later and later in the write
      TFaultPlan Plan;
    };
    std::vector<TFault> faults;
    for (bool after : {false, true}) {
      TFaultPlan p;
      p.Write = kind.RecordWrite;
      p.AfterChange = after;
      faults.push_back({after ? "record engine after its change" : "record engine before its change", 0, p});
    }
    for (int n = 1; n <= 40; ++n) {
      TFaultPlan p;
      p.BuildAt = n;
      faults.push_back({"key built #" + std::to_string(n), 1, p});
    }
    for (int n = 1; n <= 60; ++n) {
      TFaultPlan p;
      p.CompareAt = n;
      faults.push_back({"keys compared #" + std::to_string(n), 2, p});
    }
    int finishedFamily = -1;
    for (const TFault& f : faults) {
      if (f.Family == finishedFamily) continue;
      const std::string where = std::string(kind.Name) + ", " + f.Name;
      SCOPED_TRACE(where);
      kind.Prepare();
      ASSERT_EQ(Ctx()->TransactionStart(false, false), 0u);
      gFault = f.Plan;
      const uint32_t answer = kind.Write();
      const bool raised = (f.Plan.Write != TFaultPlan::wNone && gFault.Write == TFaultPlan::wNone) ||
                          (f.Plan.BuildAt > 0 && gFault.Builds >= f.Plan.BuildAt) ||
                          (f.Plan.CompareAt > 0 && gFault.Compares >= f.Plan.CompareAt);
      gFault.Clear();
      if (raised) {
        EXPECT_TRUE(answer == zfErrWriteErr || answer == zfErrInvalidFilter || answer == zfErrIndexCorrupt)
            << "answer " << answer;
      } else {
        ASSERT_EQ(answer, 0u) << "a write no fault reached";
      }
      const uint32_t commit = Ctx()->TransactionCommit();
      if (commit != 0) {
        EXPECT_EQ(commit, zfErrTransactionCorrupt);
        EXPECT_NE(answer, 0u) << "a write that got through spoilt its transaction";
        ASSERT_EQ(Ctx()->TransactionRollback(), 0u);
        ++refused;
      } else if (answer != 0) {
        ++kept;
      }
      if (answer == 0) {
        kind.Done();
        finishedFamily = f.Family;  // every later fault of the family would come after the write
      }
      ExpectAgree(where);
    }
    EXPECT_EQ(finishedFamily, 2) << kind.Name << ": the compared keys ran out before the write got through";
  }
  // Both outcomes occur: faults the cursor or the indices engine took back, and faults whose
  // half-done state only a rollback can restore.
  EXPECT_GT(refused, 0);
  EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace zf::test
