// A model of the engine's everyday paths: seeded random inserts, modifies and deletes of records
// with a memo and a binary BLOB, nested transaction levels committed and rolled back, cursors
// closed and opened again, checked after every step against an in-memory model: the records and
// their BLOB bytes, the order of every index, ranges, filters and counts as the writing session
// sees them, and the committed state as a second session without a transaction reads it beside;
// that session's record locks are refused exactly while a level of the first that deleted or
// modified records stands.
// Tables with the static and the variable record engine and an enciphered one, under both BLOB
// handlers.
//
// A failure names its seed; ZF_MODEL_SEED=<seed> (with ZF_MODEL_STEPS) replays it in the short
// test. The long form (ModelSlow) runs ZF_MODEL_SEEDS sequences (default 60) from ZF_MODEL_FIRST.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrTableLockContainer.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

// Fields of the model table.
enum : int32_t { fID, fGrp, fName, fMemo, fData };

struct TRow {
  int32_t Grp = 0;
  std::u16string Name;
  std::optional<std::string> Memo;  // nullopt: the field is NULL
  std::optional<std::string> Data;
  bool operator==(const TRow&) const = default;
};
using TRows = std::map<int32_t, TRow>;  // by ID

struct TConfig {
  const char* Name;
  bool Variable;    // the variable record engine, else the static one
  bool Enciphered;  // the built-in cipher
  int32_t ClientVersion;  // below 20000 the pass-through BLOB handler, else the caching one
};

// The indexes: storage order (no model order), and three of the dictionary.
struct TIndex {
  const char16_t* Name;
  // Strict "comes before" of two (ID, row) in the index's order.
  std::function<bool(int32_t, const TRow&, int32_t, const TRow&)> Before;
};

const std::vector<TIndex>& Indexes() {
  static const std::vector<TIndex> indexes{
      {u"ByID", [](int32_t a, const TRow&, int32_t b, const TRow&) { return a < b; }},
      {u"ByGrp",
       [](int32_t a, const TRow& ra, int32_t b, const TRow& rb) {
         return ra.Grp != rb.Grp ? ra.Grp < rb.Grp : a > b;  // ID descending within a group
       }},
      {u"ByName",
       [](int32_t a, const TRow& ra, int32_t b, const TRow& rb) {
         return ra.Name != rb.Name ? ra.Name < rb.Name : a < b;
       }},
  };
  return indexes;
}

std::unique_ptr<TzfServerDataDict> ModelDictionary(const TConfig& aConfig) {
  auto d = std::make_unique<TzfServerDataDict>();
  d->tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, true, nullptr);
  d->tdFieldsDescriptor->AddField(u"Grp", u"", zftInt32, 0, 0, true, nullptr);
  d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 12, 0, true, nullptr);
  d->tdFieldsDescriptor->AddField(u"Memo", u"", zftBlobMemo, 0, 0, false, nullptr);
  d->tdFieldsDescriptor->AddField(u"Data", u"", zftBlob, 0, 0, false, nullptr);
  d->AddBlobDescriptor();
  auto* ix = d->EnsureIndicesDescriptor();
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->AddIndex(u"ByID", 0, idNone, u"")->idKeyDescriptor).Add(fID);
  auto& grp = dynamic_cast<TzfCompKeyDescriptor&>(*ix->AddIndex(u"ByGrp", 0, idNone, u"")->idKeyDescriptor);
  grp.Add(fGrp);
  grp.Add(fID)->SetAscend(false);
  auto& name = dynamic_cast<TzfCompKeyDescriptor&>(*ix->AddIndex(u"ByName", 0, idNone, u"")->idKeyDescriptor);
  name.Add(fName);
  name.Add(fID);
  if (aConfig.Variable)
    dynamic_cast<TzfHeapRecordDescriptor*>(d->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  if (aConfig.Enciphered) d->EncryptionEngine = u"zf1xDefault";
  return d;
}

class Model : public CursorTest {
 protected:
  // One sequence of aSteps steps from aSeed on a new table; false when it failed (the failure
  // names the seed and the step).
  bool RunSequence(const TConfig& aConfig, uint32_t aSeed, int32_t aSteps);

  // ---- the engine side ----
  void OpenCursors();
  void CloseCursors();
  uint32_t Ctx(const char* aWhat);
  // C1 on the record aID through ByID; 0 or the code.
  uint32_t Locate(int32_t aID);
  // The record aRec of aC as a model row (BLOBs read whole through aC).
  TRow RowOf(TzfServerTableCursor* aC, const uint8_t* aRec);
  // aC walked on index aIndex (storage order for an empty name) with its range and filter: the IDs
  // and rows met.
  std::vector<std::pair<int32_t, TRow>> Walk(TzfServerTableCursor* aC, uint8_t* aRec, const char16_t* aIndex,
                                             bool aForward);
  // The model's rows in the order of aIndex, those aKeep accepts.
  static std::vector<std::pair<int32_t, TRow>> Ordered(const TRows& aRows, const TIndex* aIndex,
                                                       const std::function<bool(int32_t, const TRow&)>& aKeep);

  // ---- the steps ----
  void StepInsert();
  void StepModify();
  void StepDelete();
  void StepTransaction();
  void StepRangeAndFilter();
  void StepReopen();
  // After every step: session 1 against the current model, session 2 against the committed one.
  void Check(bool aEveryIndex);

  std::string Text(size_t aMax) {
    std::uniform_int_distribution<size_t> len(0, aMax);
    std::string s(len(Rnd), ' ');
    for (char& c : s) c = static_cast<char>('a' + Rnd() % 26);
    return s;
  }
  std::u16string Name() {
    std::u16string s(1 + Rnd() % 6, u'a');
    for (char16_t& c : s) c = static_cast<char16_t>(u'a' + Rnd() % 5);  // few letters: equal names
    return s;
  }
  std::optional<std::string> Blob(size_t aMax) {
    if (Rnd() % 4 == 0) return std::nullopt;
    return Text(Rnd() % 3 == 0 ? aMax : 40);
  }
  // The caching handler frees a BLOB left empty when its record is posted: the field is NULL.
  void Posted(TRow& aRow) const {
    if (Config.ClientVersion < 20000) return;
    for (std::optional<std::string>* b : {&aRow.Memo, &aRow.Data})
      if (*b && (*b)->empty()) b->reset();
  }
  // A delete or a modify releasing its lock binds the table to the transaction at its level.
  void Bind() {
    const int32_t level = static_cast<int32_t>(Levels.size()) - 1;
    if (level >= 0 && (BindLevel < 0 || level < BindLevel)) BindLevel = level;
  }
  int32_t Pick() {
    if (Current.empty()) return 0;
    auto it = Current.begin();
    std::advance(it, static_cast<long>(Rnd() % Current.size()));
    return it->first;
  }

  TConfig Config{};
  std::mt19937 Rnd;
  TRows Committed;
  TRows Current;
  std::vector<TRows> Levels;  // the model at the start of each open level
  // The shallowest open level whose deletes or modifies (locks passed to the transaction) stand:
  // until that level ends, another session's record lock on the table is refused; -1 none.
  int32_t BindLevel = -1;
  TzfServerSession* S1 = nullptr;
  TzfServerSession* S2 = nullptr;
  TzfServerDatabase* Db1 = nullptr;
  TzfServerDatabase* Db2 = nullptr;
  TzfServerTableCursor* C1 = nullptr;
  TzfServerTableCursor* C2 = nullptr;
  TzfServerTableCursor* C3 = nullptr;  // session 2's cursor that asks for record locks
  std::unique_ptr<Buffer> R1;
  std::unique_ptr<Buffer> R2;
  UnicodeString Table;
  int32_t Steps = 0;  // steps run (all sequences)
  bool Trace = EnvInt("ZF_MODEL_TRACE", 0) != 0;  // each step's choices on stdout
};

uint32_t Model::Ctx(const char* aWhat) {
  TzfAbstractTransContext* ctx = Db1->TransContext();
  const std::string w(aWhat);
  if (w == "start") return ctx->TransactionStart(false, false);
  if (w == "commit") return ctx->TransactionCommit();
  return ctx->TransactionRollback();
}

void Model::OpenCursors() {
  C1 = Open(Db1, Table);
  C2 = Open(Db2, Table, omReadOnly);
  C3 = Open(Db2, Table);
  ASSERT_NE(C3, nullptr);
  ASSERT_NE(C1, nullptr);
  ASSERT_NE(C2, nullptr);
  R1 = std::make_unique<Buffer>(C1);
  R2 = std::make_unique<Buffer>(C2);
}

void Model::CloseCursors() {
  R1.reset();
  R2.reset();
  if (C1) Close(C1);
  if (C2) Close(C2);
  if (C3) Close(C3);
  C1 = C2 = C3 = nullptr;
}

uint32_t Model::Locate(int32_t aID) {
  if (const uint32_t r = C1->RangeReset()) return r;
  if (const uint32_t r = C1->SwitchToIndex(u"ByID", -1, false)) return r;
  std::vector<uint8_t> key(R1->P, R1->P + C1->Table()->sbtFieldsDescriptor->GetRecordLength());
  C1->SetFieldFromVariant(key.data(), fID, rtl::Variant(aID));
  if (const uint32_t r = C1->SetToKey(skaEqualFirst, 1, 0, false, key.data())) return r;
  return C1->RecordGetNext(zfltNoLock, R1->P);
}

TRow Model::RowOf(TzfServerTableCursor* aC, const uint8_t* aRec) {
  TRow row;
  row.Grp = aC->GetFieldAsVariant(aRec, fGrp).AsInteger();
  row.Name = aC->GetFieldAsVariant(aRec, fName).AsString();
  for (int32_t f : {fMemo, fData}) {
    const int64_t nr = BlobOf(aC, aRec, f);
    std::optional<std::string> content;
    if (nr != 0) content = ReadBlob(aC, nr, false, f);
    (f == fMemo ? row.Memo : row.Data) = content;
  }
  return row;
}

std::vector<std::pair<int32_t, TRow>> Model::Walk(TzfServerTableCursor* aC, uint8_t* aRec, const char16_t* aIndex,
                                                  bool aForward) {
  std::vector<std::pair<int32_t, TRow>> rows;
  EXPECT_EQ(aC->SwitchToIndex(aIndex, -1, false), 0u);
  EXPECT_EQ(aForward ? aC->SetToBegin() : aC->SetToEnd(), 0u);
  for (size_t guard = 0; guard < 10000; ++guard) {
    const uint32_t r = aForward ? aC->RecordGetNext(zfltNoLock, aRec) : aC->RecordGetPrior(zfltNoLock, aRec);
    if (r != 0) {
      EXPECT_EQ(r, aForward ? zfErrEOF : zfErrBOF) << MessageOf(r);
      break;
    }
    rows.emplace_back(aC->GetFieldAsVariant(aRec, fID).AsInteger(), RowOf(aC, aRec));
  }
  if (!aForward) std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<std::pair<int32_t, TRow>> Model::Ordered(const TRows& aRows, const TIndex* aIndex,
                                                     const std::function<bool(int32_t, const TRow&)>& aKeep) {
  std::vector<std::pair<int32_t, TRow>> rows;
  for (const auto& [id, row] : aRows)
    if (!aKeep || aKeep(id, row)) rows.emplace_back(id, row);
  if (aIndex)
    std::sort(rows.begin(), rows.end(),
              [&](const auto& a, const auto& b) { return aIndex->Before(a.first, a.second, b.first, b.second); });
  return rows;
}

std::string Show(const std::vector<std::pair<int32_t, TRow>>& aRows) {
  std::string s;
  for (const auto& [id, r] : aRows) {
    s += std::to_string(id) + "(" + std::to_string(r.Grp) + "," + rtl::u8(r.Name) + ",m" +
         (r.Memo ? std::to_string(r.Memo->size()) : std::string("-")) + ",d" +
         (r.Data ? std::to_string(r.Data->size()) : std::string("-")) + ") ";
  }
  return s;
}

void Model::Check(bool aEveryIndex) {
  const auto same = [](const std::vector<std::pair<int32_t, TRow>>& aGot,
                       const std::vector<std::pair<int32_t, TRow>>& aWant, bool aAnyOrder, const char* aWhat) {
    auto got = aGot, want = aWant;
    if (aAnyOrder) {
      std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    EXPECT_TRUE(got == want) << aWhat << "\n  engine: " << Show(got) << "\n  model:  " << Show(want);
  };
  ASSERT_EQ(C1->RangeReset(), 0u);
  // Session 1: storage order and one index (every index on request), forward and backward.
  same(Walk(C1, R1->P, u"", true), Ordered(Current, nullptr, nullptr), true, "session 1, storage order");
  const size_t first = aEveryIndex ? 0 : Rnd() % Indexes().size();
  const size_t last = aEveryIndex ? Indexes().size() : first + 1;
  for (size_t i = first; i < last; ++i) {
    const TIndex& ix = Indexes()[i];
    const bool forward = Rnd() % 2 == 0;
    same(Walk(C1, R1->P, ix.Name, forward), Ordered(Current, &ix, nullptr), false,
         (std::string("session 1, ") + rtl::u8(ix.Name) + (forward ? " forward" : " backward")).c_str());
  }
  uint32_t count = 0;
  EXPECT_EQ(C1->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, Current.size()) << "session 1's count";
  // Session 2, without a transaction: the committed state only.
  const TIndex& ix = Indexes()[Rnd() % Indexes().size()];
  same(Walk(C2, R2->P, ix.Name, true), Ordered(Committed, &ix, nullptr), false,
       (std::string("session 2 (committed), ") + rtl::u8(ix.Name)).c_str());
  EXPECT_EQ(C2->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, Committed.size()) << "session 2's count";
  // Session 2 locks its first committed record now and then: refused while a level of session 1
  // that deleted or modified stands, granted otherwise.
  if (!Committed.empty() && (aEveryIndex || Rnd() % 4 == 0)) {
    Buffer b(C3);
    C3->atoSetTimeout(10);
    uint32_t r = C3->SetToBegin();
    if (r == 0) r = C3->RecordGetNext(zfltWriteLock, b.P);
    C3->atoSetTimeout(10000);
    EXPECT_EQ(r, BindLevel >= 0 ? zfErrLocked : 0u)
        << "session 2's record lock, binding level " << BindLevel << ": " << MessageOf(r);
    EXPECT_EQ(C3->RecordLockRelease(true), 0u);
  }
  EXPECT_EQ(C1->Table()->sbtLocks->CheckInvariants(), u"");
  if (Levels.empty()) {
    EXPECT_EQ(C1->Table()->sbtLocks->BoundTransaction(), nullptr) << "no transaction runs";
  }
}

void Model::StepInsert() {
  const int32_t id = 1 + static_cast<int32_t>(Rnd() % 60);
  const bool duplicate = Current.count(id) != 0;
  TRow row;
  row.Grp = static_cast<int32_t>(Rnd() % 5);
  row.Name = Name();
  uint8_t* rec = R1->P;
  C1->RecordBufferClear(rec);
  C1->SetFieldFromVariant(rec, fID, rtl::Variant(id));
  C1->SetFieldFromVariant(rec, fGrp, rtl::Variant(row.Grp));
  C1->SetFieldFromVariant(rec, fName, rtl::Variant(UnicodeString(row.Name)));
  if (!duplicate) {
    // A refused insert would leave its new BLOBs with the cursor: BLOBs only for a new ID.
    row.Memo = Blob(600);
    row.Data = Blob(9000);
    for (int32_t f : {fMemo, fData}) {
      const std::optional<std::string>& content = f == fMemo ? row.Memo : row.Data;
      SetBlob(C1, rec, f, content ? MakeBlob(C1, *content, f) : 0);
    }
  } else {
    SetBlob(C1, rec, fMemo, 0);
    SetBlob(C1, rec, fData, 0);
  }
  const uint32_t r = C1->RecordInsert(zfltNoLock, rec);
  Posted(row);
  if (Trace)
    std::printf("  insert %d%s memo %s data %s: %u\n", id, duplicate ? " (taken)" : "",
                row.Memo ? std::to_string(row.Memo->size()).c_str() : "-",
                row.Data ? std::to_string(row.Data->size()).c_str() : "-", r);
  if (duplicate) {
    EXPECT_EQ(r, zfErrKeyViol) << MessageOf(r);
    return;
  }
  ASSERT_EQ(r, 0u) << MessageOf(r);
  Current[id] = row;
  if (Levels.empty()) Committed = Current;
}

void Model::StepModify() {
  const int32_t id = Pick();
  if (id == 0) return;
  ASSERT_EQ(Locate(id), 0u);
  uint8_t* rec = R1->P;
  TRow row = Current[id];
  if (Rnd() % 2) {
    row.Grp = static_cast<int32_t>(Rnd() % 5);
    C1->SetFieldFromVariant(rec, fGrp, rtl::Variant(row.Grp));
  }
  if (Rnd() % 2) {
    row.Name = Name();
    C1->SetFieldFromVariant(rec, fName, rtl::Variant(UnicodeString(row.Name)));
  }
  for (int32_t f : {fMemo, fData}) {
    std::optional<std::string>& content = f == fMemo ? row.Memo : row.Data;
    const int64_t nr = BlobOf(C1, rec, f);
    const uint32_t how = Rnd() % 5;
    if (Trace) std::printf("  modify %d field %d how %u blob %lld\n", id, f, how, static_cast<long long>(nr));
    switch (how) {
      case 0:  // rewritten in place, shorter or longer
        if (nr != 0) {
          const std::string s = Text(f == fMemo ? 600 : 9000);
          ASSERT_EQ(C1->BlobTruncate(f, nr, 0), 0u);
          if (!s.empty()) {
            ASSERT_EQ(C1->BlobWrite(f, nr, 0, static_cast<uint32_t>(s.size()), s.data()), 0u);
          }
          content = s;
        }
        break;
      case 1:  // a part overwritten and appended to
        if (nr != 0) {
          const std::string s = Text(200);
          const uint32_t at = static_cast<uint32_t>(content->size() / 2);
          ASSERT_EQ(C1->BlobWrite(f, nr, at, static_cast<uint32_t>(s.size()), s.data()), 0u);
          if (content->size() < at + s.size()) content->resize(at + s.size());
          content->replace(at, s.size(), s);
        }
        break;
      case 2:  // deleted: the field becomes NULL
        if (nr != 0) {
          ASSERT_EQ(C1->BlobDelete(f, nr), 0u);
          SetBlob(C1, rec, f, 0);
          content.reset();
        }
        break;
      case 3:  // a new one where there was none
        if (nr == 0) {
          content = Text(f == fMemo ? 600 : 9000);
          SetBlob(C1, rec, f, MakeBlob(C1, *content, f));
        }
        break;
      default: break;
    }
  }
  const uint32_t r = C1->RecordModify(rec, true);
  ASSERT_EQ(r, 0u) << MessageOf(r);
  Posted(row);
  Current[id] = row;
  Bind();
  if (Levels.empty()) Committed = Current;
}

void Model::StepDelete() {
  const int32_t id = Pick();
  if (id == 0) return;
  ASSERT_EQ(Locate(id), 0u);
  if (Trace) std::printf("  delete %d\n", id);
  const uint32_t r = C1->RecordDelete(nullptr);
  ASSERT_EQ(r, 0u) << MessageOf(r);
  Current.erase(id);
  Bind();
  if (Levels.empty()) Committed = Current;
}

void Model::StepTransaction() {
  const uint32_t what = Rnd() % 3;
  if (Trace) std::printf("  transaction at depth %zu: %u\n", Levels.size(), what);
  if (Levels.empty() || (what == 0 && Levels.size() < 3)) {
    ASSERT_EQ(Ctx("start"), 0u);
    Levels.push_back(Current);
  } else if (what == 1 || what == 0) {
    ASSERT_EQ(Ctx("commit"), 0u);
    Levels.pop_back();
    if (Levels.empty()) Committed = Current;
    // Committed into its parent, the level's binding goes down with it.
    const int32_t ended = static_cast<int32_t>(Levels.size());
    if (BindLevel >= ended) BindLevel = ended - 1;
  } else {
    ASSERT_EQ(Ctx("rollback"), 0u);
    Current = Levels.back();
    Levels.pop_back();
    if (BindLevel >= static_cast<int32_t>(Levels.size())) BindLevel = -1;
  }
}

void Model::StepRangeAndFilter() {
  const size_t which = Rnd() % Indexes().size();
  const TIndex& ix = Indexes()[which];
  ASSERT_EQ(C1->SwitchToIndex(ix.Name, -1, false), 0u);
  const uint32_t len = C1->Table()->sbtFieldsDescriptor->GetRecordLength();
  std::vector<uint8_t> lo(R1->P, R1->P + len), hi(lo);
  std::function<bool(int32_t, const TRow&)> inRange;
  const bool loIncl = Rnd() % 2, hiIncl = Rnd() % 2;
  const auto within = [&](auto aValue, auto aLo, auto aHi) {
    return (loIncl ? aValue >= aLo : aValue > aLo) && (hiIncl ? aValue <= aHi : aValue < aHi);
  };
  if (which == 0) {
    int32_t a = static_cast<int32_t>(Rnd() % 62), b = static_cast<int32_t>(Rnd() % 62);
    if (a > b) std::swap(a, b);
    C1->SetFieldFromVariant(lo.data(), fID, rtl::Variant(a));
    C1->SetFieldFromVariant(hi.data(), fID, rtl::Variant(b));
    inRange = [=](int32_t aID, const TRow&) { return within(aID, a, b); };
  } else if (which == 1) {
    int32_t a = static_cast<int32_t>(Rnd() % 5), b = static_cast<int32_t>(Rnd() % 5);
    if (a > b) std::swap(a, b);
    C1->SetFieldFromVariant(lo.data(), fGrp, rtl::Variant(a));
    C1->SetFieldFromVariant(hi.data(), fGrp, rtl::Variant(b));
    inRange = [=](int32_t, const TRow& aRow) { return within(aRow.Grp, a, b); };
  } else {
    std::u16string a = Name(), b = Name();
    if (a > b) std::swap(a, b);
    C1->SetFieldFromVariant(lo.data(), fName, rtl::Variant(UnicodeString(a)));
    C1->SetFieldFromVariant(hi.data(), fName, rtl::Variant(UnicodeString(b)));
    inRange = [=](int32_t, const TRow& aRow) { return within(aRow.Name, a, b); };
  }
  ASSERT_EQ(C1->RangeSet(1, 0, false, lo.data(), loIncl, 1, 0, false, hi.data(), hiIncl), 0u);
  // A filter on top in half of the cases: an odd ID, or a group other than one.
  std::function<bool(int32_t, const TRow&)> keep = inRange;
  TzfFilterID filter = 0;
  if (Rnd() % 2) {
    const int32_t grp = static_cast<int32_t>(Rnd() % 5);
    const bool odd = Rnd() % 2;
    TzfServerTableCursor* c = C1;
    ASSERT_EQ(C1->FilterAddCallback(0,
                                    [c, grp, odd](int32_t, const uint8_t* aData) {
                                      return odd ? c->GetFieldAsVariant(aData, fID).AsInteger() % 2 == 1
                                                 : c->GetFieldAsVariant(aData, fGrp).AsInteger() != grp;
                                    },
                                    filter),
              0u);
    ASSERT_EQ(C1->FilterActivate(filter), 0u);
    keep = [=](int32_t aID, const TRow& aRow) { return inRange(aID, aRow) && (odd ? aID % 2 == 1 : aRow.Grp != grp); };
  }
  const bool forward = Rnd() % 2;
  std::vector<std::pair<int32_t, TRow>> got;
  EXPECT_EQ(forward ? C1->SetToBegin() : C1->SetToEnd(), 0u);
  for (size_t guard = 0; guard < 10000; ++guard) {
    const uint32_t r = forward ? C1->RecordGetNext(zfltNoLock, R1->P) : C1->RecordGetPrior(zfltNoLock, R1->P);
    if (r != 0) {
      EXPECT_EQ(r, forward ? zfErrEOF : zfErrBOF) << MessageOf(r);
      break;
    }
    got.emplace_back(C1->GetFieldAsVariant(R1->P, fID).AsInteger(), RowOf(C1, R1->P));
  }
  if (!forward) std::reverse(got.begin(), got.end());
  const auto want = Ordered(Current, &ix, keep);
  EXPECT_TRUE(got == want) << "range on " << rtl::u8(ix.Name) << (loIncl ? " [" : " (") << (hiIncl ? "]" : ")")
                           << (filter ? " with a filter" : "") << (forward ? " forward" : " backward")
                           << "\n  engine: " << Show(got) << "\n  model:  " << Show(want);
  if (filter) {
    ASSERT_EQ(C1->FilterDeactivate(filter), 0u);
    ASSERT_EQ(C1->FilterRemove(filter), 0u);
  }
  ASSERT_EQ(C1->RangeReset(), 0u);
}

void Model::StepReopen() {
  if (!Levels.empty()) return;  // the cursors of a running transaction stay
  CloseCursors();
  OpenCursors();
}

bool Model::RunSequence(const TConfig& aConfig, uint32_t aSeed, int32_t aSteps) {
  Config = aConfig;
  Rnd.seed(aSeed);
  Committed.clear();
  Current.clear();
  Levels.clear();
  BindLevel = -1;
  S1 = OpenSession(aConfig.ClientVersion);
  S2 = OpenSession(aConfig.ClientVersion);
  Db1 = OpenDb(S1);
  Db2 = OpenDb(S2);
  Table = u"M" + rtl::IntToStr(static_cast<int64_t>(aSeed));
  auto dict = ModelDictionary(aConfig);
  {
    uint32_t code = 0;
    UnicodeString msg;
    const uint32_t built = Db1->TableBuild(true, Table, u"", dict.get(), tsPersistent, false);
    EzfBaseException::GetLastConvertedException(code, msg);
    EXPECT_EQ(built, 0u) << rtl::u8(msg);
    if (built != 0) return false;
  }
  const int32_t failuresBefore = Failures();
  const auto fine = [&] { return Failures() == failuresBefore; };
  OpenCursors();
  bool ok = fine();
  const std::string replay = std::string(aConfig.Name) + ", seed " + std::to_string(aSeed) +
                             " (replay: ZF_MODEL_SEED=" + std::to_string(aSeed) + ")";
  std::string last;
  for (int32_t step = 0; ok && step < aSteps; ++step) {
    SCOPED_TRACE(replay + ", step " + std::to_string(step) + " after " + last);
    const uint32_t op = Rnd() % 100;
    if (Trace) std::printf("step %d op %u\n", step, op);
    if (op < 30) {
      last = "insert";
      StepInsert();
    } else if (op < 52) {
      last = "modify";
      StepModify();
    } else if (op < 64) {
      last = "delete";
      StepDelete();
    } else if (op < 84) {
      last = "transaction";
      StepTransaction();
    } else if (op < 96) {
      last = "range and filter";
      StepRangeAndFilter();
    } else {
      last = "reopen";
      StepReopen();
    }
    if (fine()) Check(step % 8 == 0 || last == "transaction");
    ++Steps;
    ok = fine();
  }
  // The transaction left open goes; the model ends where it committed.
  while (!Levels.empty() && ok) {
    EXPECT_EQ(Ctx("rollback"), 0u);
    Current = Levels.back();
    Levels.pop_back();
  }
  BindLevel = -1;
  if (ok) {
    SCOPED_TRACE(replay + ", at the end");
    Check(true);
    ok = fine();
  }
  CloseCursors();
  if (!ok) ADD_FAILURE() << "model sequence failed: " << replay;
  return ok;
}

const TConfig kConfigs[] = {
    {"static, caching BLOB handler", false, false, zfEngineVersion},
    {"variable, pass-through BLOB handler", true, false, 10000},
    {"enciphered static, pass-through BLOB handler", false, true, 10000},
    {"enciphered variable, caching BLOB handler", true, true, zfEngineVersion},
};

// One short sequence per table kind, the first seeds of the long form (seed 1000 + i on kind i).
// ZF_MODEL_SEED replays one seed on every kind (ZF_MODEL_STEPS long; the long form's 400 to
// replay one of its failures).
TEST_F(Model, EverydayPathsAgainstTheModel) {
  const int32_t seed = EnvInt("ZF_MODEL_SEED", 0);
  const int32_t steps = EnvInt("ZF_MODEL_STEPS", 150);
  for (size_t i = 0; i < std::size(kConfigs); ++i)
    if (!RunSequence(kConfigs[i], seed ? static_cast<uint32_t>(seed) : 1000u + static_cast<uint32_t>(i), steps)) return;
}

TEST_F(Model, EverydayPathsAgainstTheModelSlow) {
  const int32_t seeds = EnvInt("ZF_MODEL_SEEDS", 60);
  const int32_t firstSeed = EnvInt("ZF_MODEL_FIRST", 1000);
  const int32_t steps = EnvInt("ZF_MODEL_STEPS", 400);
  int32_t sequences = 0, failed = 0;
  for (int32_t i = 0; i < seeds; ++i) {
    const TConfig& config = kConfigs[static_cast<size_t>(i) % std::size(kConfigs)];
    ++sequences;
    if (!RunSequence(config, static_cast<uint32_t>(firstSeed + i), steps)) ++failed;
    if ((i + 1) % 20 == 0) {
      std::printf("model: %d sequences, %d steps so far\n", sequences, Steps);
      std::fflush(stdout);
    }
    if (failed >= 3) break;
  }
  std::printf("model: %d sequences, %d steps, %d failed\n", sequences, Steps, failed);
}

}  // namespace
}  // namespace zf::test
