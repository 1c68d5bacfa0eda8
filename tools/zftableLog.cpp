#include "tools/zftableLog.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "dictionary/zfsdDataDictionaryFulltext.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdValidationDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTableCursor.h"
#include "tools/zftableKit.h"

namespace zf::kit {

namespace {

const char16_t* const kWords[] = {u"build", u"step", u"compile", u"link", u"test", u"deploy", u"agent",
                                  u"queue", u"finished", u"started", u"warning", u"artifact"};

// Frees a server object on leaving the scope.
template <class T>
struct TFreeing {
  T* P = nullptr;
  ~TFreeing() {
    if (P) P->Free();
  }
};

void Check(uint32_t aCode) { zfRaiseIfError(aCode); }

}  // namespace

std::unique_ptr<TzfDataDictionary> LogDictionary(bool aFulltext, bool aShuffled, bool aVariable) {
  auto d = std::make_unique<TzfDataDictionary>();
  if (aVariable) {
    auto* records =
        dynamic_cast<TzfHeapRecordDescriptor*>(d->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()));
    records->brdRecordEngine = u"Variable";
    records->AddHeapDescriptor();
    records->AddRecordCompressionDescriptor()->brcdRecordCompressionEngine = u"Smart";
  }
  TzfFieldsDescriptor& f = *d->tdFieldsDescriptor;
  f.AddField(u"ID", u"", aShuffled ? zftInt32 : zftAutoInc, 0, 0, false, nullptr);
  f.AddField(u"Stamp", u"", zftDateTime, 0, 0, false, nullptr);
  TzfFieldDescriptor* level = f.AddField(u"Level", u"", zftInt32, 0, 0, false, nullptr);
  f.AddField(u"Text", u"", zftNullString, 60, 0, false, nullptr);
  f.AddField(u"Memo", u"", zftBlobMemo, 0, 0, false, nullptr);
  auto& range = static_cast<TzfMinMaxValidationDescriptor&>(
      *static_cast<TzfFieldValidationsDescriptor&>(*level->EnsureValidations())
           .AddValidation(u"LevelRange", &TzfMinMaxValidationDescriptor::ClassInfo()));
  range.AddKeyField(nullptr);
  range.SetMinAsVariant(rtl::Variant(int32_t(0)));
  range.SetMaxAsVariant(rtl::Variant(kLogLevelMax));
  d->AddBlobDescriptor();
  TzfIndexDescriptor* ix = d->EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"");
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(0);
  if (aFulltext) {
    TzfIndexDescriptor* tokens =
        d->tdIndicesDescriptor->AddIndex(u"Tokens", 0, idAll, u"", &TzfMainIndexTokenKeyDescriptor::ClassInfo());
    TzfFulltextIndexDescriptor* words = zfEnsureFulltextDescriptor(*d)->AddFulltextIndex(u"Words");
    words->AddFieldTokenExtractor(3);
    words->AddTokenFilter(u"Split", &TzfCategorySeparatorTokenFilterDescriptor::ClassInfo());
    words->AddTokenFilter(u"Lower", &TzfLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
    dynamic_cast<TzfMainIndexTokenIndexDescriptor&>(
        *words->AddTokenIndex(u"Keys", &TzfMainIndexTokenIndexDescriptor::ClassInfo()))
        .SetMainIndexNumber(tokens->idNumber);
    dynamic_cast<TzfBitArrayTokenIndexDescriptor&>(*words->AddTokenIndex(u"Bits")).AddIndex(0);
  }
  return d;
}

void FillLogTable(TzfServerDatabase& aDatabase, const std::u16string& aTableName, const TLogOptions& aOptions) {
  auto dict = LogDictionary(aOptions.Fulltext, aOptions.Shuffled, aOptions.Variable);
  dict->EncryptionEngine = aOptions.Encryption;
  Check(aDatabase.TableBuild(true, aTableName, u"", dict.get(), tsPersistent, false));
  TFreeing<TzfAbstractCursor> cursor;
  Check(aDatabase.CursorOpen(cursor.P, aTableName, u"", omReadWrite, smExclusive, 10000, false));
  auto* c = static_cast<TzfServerTableCursor*>(cursor.P);
  // No tree: the keys are deferred (the unique index checks its placed keys) and never built.
  struct TDeferral {
    TzfServerTableCursor* C = nullptr;
    ~TDeferral() {
      if (C) C->stcEndDeferral();
    }
  } deferral;
  if (aOptions.NoIndexTrees) {
    c->stcDeferKeys(int64_t(aOptions.Records) + aOptions.Records / 10, int64_t(1) << 40, aOptions.Records);
    deferral.C = c;
  }
  TzfAbstractTransContext* context = aDatabase.TransContext();
  std::mt19937_64 random(aOptions.Seed);
  uint8_t* rec = c->RecordBufferAlloc();
  struct TRecFree {
    TzfAbstractCursor* C;
    uint8_t* P;
    ~TRecFree() { C->RecordBufferFree(P); }
  } recFree{c, rec};
  // Shuffled: the IDs in the order given, the deletions after the first part.
  const uint32_t deleted = aOptions.Shuffled ? aOptions.Records / 10 : 0;
  const uint32_t firstPart = aOptions.Shuffled ? aOptions.Records / 2 + deleted : aOptions.Records;
  std::vector<int32_t> ids;
  if (aOptions.Shuffled) {
    ids.resize(size_t(aOptions.Records) + deleted);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t(i + 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(aOptions.Seed ^ 0x5EEDu));
  }
  uint32_t inTransaction = 0;
  auto step = [&]() {
    if (inTransaction == 1000) {
      Check(context->TransactionCommit());
      inTransaction = 0;
    }
    if (inTransaction++ == 0) Check(context->TransactionStart(false, false));
  };
  const double start = 46000.0 + double(aOptions.Seed % 1000);  // a day in 2025 and on
  auto insert = [&](uint32_t i) {
    step();
    c->RecordBufferFree(rec);
    rec = recFree.P = c->RecordBufferAlloc();
    const bool invalid = aOptions.InvalidEvery != 0 && i % aOptions.InvalidEvery == aOptions.InvalidEvery - 1;
    if (aOptions.Shuffled) c->SetFieldFromVariant(rec, 0, rtl::Variant(ids[i]));
    c->SetFieldFromVariant(rec, 1, rtl::Variant::FromDate(start + double(i) / 86400.0));
    c->SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(invalid ? kLogLevelMax + 1 + random() % 3
                                                                  : random() % (kLogLevelMax + 1))));
    std::u16string text;
    const size_t words = 2 + random() % 6;
    for (size_t w = 0; w < words; ++w) {
      const std::u16string word = kWords[random() % std::size(kWords)];
      // The text field holds 60 characters: seven long words would not fit.
      if (text.size() + 1 + word.size() > 60) break;
      if (!text.empty()) text += u' ';
      text += word;
    }
    c->SetFieldFromVariant(rec, 3, rtl::Variant(UnicodeString(text)));
    if (aOptions.MemoEvery != 0 && i % aOptions.MemoEvery == 0) {
      std::string memo;
      const size_t size = 40 + random() % 5960;
      while (memo.size() < size) memo += rtl::u8(kWords[random() % std::size(kWords)]) + " ";
      memo.resize(size);
      int64_t blob = 0;
      Check(c->BlobCreate(4, blob));
      Check(c->BlobWrite(4, blob, 0, uint32_t(memo.size()), memo.data()));
      c->acGetTableDescriptor()->tdFieldsDescriptor->SetRecordField(4, rec, &blob);
    }
    if (invalid) Check(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", u"False"));
    const uint32_t r = c->RecordInsert(zfltNoLock, rec);
    if (invalid) Check(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", u"True"));
    if (r != 0) {
      context->TransactionRollback();
      Check(r);
    }
  };
  for (uint32_t i = 0; i < firstPart; ++i) insert(i);
  if (deleted > 0) {
    // One record in (firstPart / deleted), in storage order.
    const uint32_t every = firstPart / deleted;
    Check(c->SetToBegin());
    uint32_t seen = 0, gone = 0;
    while (gone < deleted && c->RecordGetNext(zfltNoLock, rec) == 0) {
      if (seen++ % every != 0) continue;
      step();
      Check(c->RecordDelete(rec));
      ++gone;
    }
  }
  for (uint32_t i = firstPart; i < aOptions.Records + deleted; ++i) insert(i);
  if (aOptions.ReinsertEvery != 0 && !aOptions.Shuffled && aOptions.Records > 0) {
    // Every ReinsertEvery-th record in storage order goes, and as many new ones (the next IDs) take
    // the freed slots.
    uint32_t seen = 0, reinserted = 0;
    Check(c->SetToBegin());
    while (c->RecordGetNext(zfltNoLock, rec) == 0)
      if (seen++ % aOptions.ReinsertEvery == 0) {
        step();
        Check(c->RecordDelete(rec));
        ++reinserted;
      }
    for (uint32_t k = 0; k < reinserted; ++k) insert(aOptions.Records + k);
  }
  if (inTransaction > 0) Check(context->TransactionCommit());
}

void MakeLogTable(const std::string& aPath, const TLogOptions& aOptions) {
  const std::filesystem::path path = std::filesystem::absolute(aPath);
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty()) ext = "dvl7";
  TzfServerEngine engine;
  engine.SetName(u"zftable");
  engine.SetTableExtension(rtl::u16(ext));
  engine.SetTempStoreSize(0);
  engine.Open();
  {
    TFreeing<TzfAbstractSession> session;
    Check(engine.SessionOpen(session.P, u"zftable", u"", u"zftable", 10000));
    TFreeing<TzfAbstractDatabase> db;
    Check(session.P->DatabaseOpen(db.P, u"Path", rtl::u16(path.parent_path().string()), nullptr, omReadWrite,
                                  smExclusive, 10000));
    FillLogTable(static_cast<TzfServerDatabase&>(*db.P), rtl::u16(path.stem().string()), aOptions);
  }
  engine.Close();
  if (aOptions.NoIndexTrees) {
    const uint32_t nodes = CountIndexNodeBlocks(path.string());
    if (nodes != 0)
      throw EzfBaseException(zfErrFileCorrupt, rtl::u16(path.string() + " holds " + std::to_string(nodes) +
                                                        " index nodes; the keys were not all deferred"));
  }
  if (aOptions.ZeroTailPercent != 0) AppendZeroTail(path.string(), aOptions.ZeroTailPercent);
}

}  // namespace zf::kit
