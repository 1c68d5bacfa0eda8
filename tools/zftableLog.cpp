/*
 * Makes test tables by driving the server engine itself, so the files hold real records, blobs and
 * index blocks. One kind is a log table with indexes and settings for deletions, invalid rows and
 * memos; the other is a set of field mixes filled with random, zero and NULL values. Both go
 * through a helper that opens engine, session and database on the target folder, runs a fill
 * callback and closes everything again. Each fill builds a dictionary, opens an exclusive cursor
 * and inserts in transactions of up to 1000 changes. Steps that read or extend the finished file
 * must wait until the helper has closed the engine. The random draws come from seeded generators,
 * so the order of the draws is part of what a seed yields.
 */
#include "tools/zftableLog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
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

// Source of both the log texts and the memos. The words are plain ASCII, so a memo can be cut at
// an arbitrary byte without splitting a character.
const char16_t* const kWords[] = {u"build", u"step", u"compile", u"link", u"test", u"deploy", u"agent",
                                  u"queue", u"finished", u"started", u"warning", u"artifact"};

// Frees a server object on leaving the scope.
template <class T>
struct TFreeing {
  // Passed straight to the open calls as their out parameter. It starts null, so an open that
  // fails without setting it leaves nothing to free.
  T* P = nullptr;
  ~TFreeing() {
    if (P) P->Free();
  }
};

// Turns an error code into an exception, so the scope guards free cursor, database and session on
// the way out.
void Check(uint32_t aCode) { zfRaiseIfError(aCode); }

// A record buffer of a cursor, freed with it.
struct TRecordBuffer {
  TzfAbstractCursor* C;
  // The destructor frees what P holds at that moment, so code that swaps the buffer must store the
  // new one here.
  uint8_t* P;
  explicit TRecordBuffer(TzfAbstractCursor* aC) : C(aC), P(aC->RecordBufferAlloc()) {}
  ~TRecordBuffer() { C->RecordBufferFree(P); }
  TRecordBuffer(const TRecordBuffer&) = delete;
  TRecordBuffer& operator=(const TRecordBuffer&) = delete;
};

}  // namespace

// Must be called on a dictionary before its table is built. The heap and compression descriptors
// hang on the record descriptor made here.
void UseVariableRecordEngine(TzfDataDictionary& aDictionary) {
  auto* records = dynamic_cast<TzfHeapRecordDescriptor*>(
      aDictionary.AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()));
  records->brdRecordEngine = u"Variable";
  records->AddHeapDescriptor();
  records->AddRecordCompressionDescriptor()->brcdRecordCompressionEngine = u"Smart";
}

// The order of the AddField calls is a contract: FillLogTable and the index descriptors address
// the fields by number, 0 ID, 1 Stamp, 2 Level, 3 Text, 4 Memo. A shuffled table gets a plain
// Int32 ID because its fill supplies the IDs itself.
std::unique_ptr<TzfDataDictionary> LogDictionary(bool aFulltext, bool aShuffled, bool aVariable) {
  auto d = std::make_unique<TzfDataDictionary>();
  if (aVariable) UseVariableRecordEngine(*d);
  TzfFieldsDescriptor& f = *d->tdFieldsDescriptor;
  f.AddField(u"ID", u"", aShuffled ? zftInt32 : zftAutoInc, 0, 0, false, nullptr);
  f.AddField(u"Stamp", u"", zftDateTime, 0, 0, false, nullptr);
  TzfFieldDescriptor* level = f.AddField(u"Level", u"", zftInt32, 0, 0, false, nullptr);
  f.AddField(u"Text", u"", zftNullString, 60, 0, false, nullptr);
  f.AddField(u"Memo", u"", zftBlobMemo, 0, 0, false, nullptr);
  // The rule that the fill breaks on purpose for its invalid records: a level from 0 to
  // kLogLevelMax passes, a higher one does not.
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
    // Made before the fulltext index because the token index "Keys" refers to it by its idNumber.
    TzfIndexDescriptor* tokens =
        d->tdIndicesDescriptor->AddIndex(u"Tokens", 0, idAll, u"", &TzfMainIndexTokenKeyDescriptor::ClassInfo());
    TzfFulltextIndexDescriptor* words = zfEnsureFulltextDescriptor(*d)->AddFulltextIndex(u"Words");
    // Field 3 is Text; the memos are not indexed.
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

// Fills in up to three phases: a first run of inserts, deletions in storage order, then more
// inserts. Unshuffled, the first run covers all the records asked for, and ReinsertEvery may add a
// round of deletions and inserts after it. The table must not depend on an outer transaction: this
// method starts and commits its own.
void FillLogTable(TzfServerDatabase& aDatabase, const std::u16string& aTableName, const TLogOptions& aOptions) {
  auto dict = LogDictionary(aOptions.Fulltext, aOptions.Shuffled, aOptions.Variable);
  dict->EncryptionEngine = aOptions.Encryption;
  Check(aDatabase.TableBuild(true, aTableName, u"", dict.get(), tsPersistent, false));
  // Declared before the deferral guard and the record buffer, which both use the cursor:
  // destruction runs in reverse, so the cursor goes last.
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
    // The first count is the total a shuffled fill inserts: 1000 records give 1000 + 100 = 1100.
    c->stcDeferKeys(int64_t(aOptions.Records) + aOptions.Records / 10, int64_t(1) << 40, aOptions.Records);
    // Set only after the call above returned, so the guard does not end a deferral that never
    // began.
    deferral.C = c;
  }
  TzfAbstractTransContext* context = aDatabase.TransContext();
  std::mt19937_64 random(aOptions.Seed);
  TRecordBuffer buffer(c);
  uint8_t* rec = buffer.P;
  // Shuffled: the IDs in the order given, the deletions after the first part.
  const uint32_t deleted = aOptions.Shuffled ? aOptions.Records / 10 : 0;
  // With 1000 shuffled records, deleted is 100 and firstPart 600. After 600 inserts, 100 deletions
  // and the remaining 500 inserts, 1000 records stay.
  const uint32_t firstPart = aOptions.Shuffled ? aOptions.Records / 2 + deleted : aOptions.Records;
  std::vector<int32_t> ids;
  if (aOptions.Shuffled) {
    // One ID for each insert of both parts, so insert(i) can use ids[i] and no ID occurs twice,
    // deleted ones included.
    ids.resize(size_t(aOptions.Records) + deleted);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t(i + 1);
    // Uses a generator of its own, so shuffling takes no draws from the one that makes the field
    // values.
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(aOptions.Seed ^ 0x5EEDu));
  }
  uint32_t inTransaction = 0;
  // Called before each insert or delete, never after, so a transaction is open whenever a record
  // changes. Change 1 starts one; change 1001 finds the count at 1000, commits, starts the next
  // and leaves the count at 1. The last transaction stays open for the commit at the end.
  auto step = [&]() {
    if (inTransaction == 1000) {
      Check(context->TransactionCommit());
      inTransaction = 0;
    }
    if (inTransaction++ == 0) Check(context->TransactionStart(false, false));
  };
  // Seed 1 gives day 46001. Each insert is one second (1/86400 day) later, so insert 86400 falls
  // at the start of the next day.
  const double start = 46000.0 + double(aOptions.Seed % 1000);  // a day in 2025 and on
  auto insert = [&](uint32_t i) {
    step();
    // The memo field is set for some records only; reusing the buffer would carry an old blob
    // number into records without a memo. buffer.P follows the new buffer so the guard frees the
    // right one.
    c->RecordBufferFree(rec);
    rec = buffer.P = c->RecordBufferAlloc();
    // With InvalidEvery 10, inserts 9, 19, 29 and so on are invalid; 0 turns this off.
    const bool invalid = aOptions.InvalidEvery != 0 && i % aOptions.InvalidEvery == aOptions.InvalidEvery - 1;
    if (aOptions.Shuffled) c->SetFieldFromVariant(rec, 0, rtl::Variant(ids[i]));
    c->SetFieldFromVariant(rec, 1, rtl::Variant::FromDate(start + double(i) / 86400.0));
    // An invalid level is 1 to 3 above the maximum. Both branches take exactly one draw, so
    // InvalidEvery does not shift the random values of the other fields.
    c->SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(invalid ? kLogLevelMax + 1 + random() % 3
                                                                  : random() % (kLogLevelMax + 1))));
    std::u16string text;
    // Two to seven words. Six words of eight letters take 53 characters with their spaces; a
    // seventh would make 62, so the loop stops there.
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
      // 40 to 5999 bytes. The loop overshoots by part of a word and the resize cuts the memo to
      // size.
      const size_t size = 40 + random() % 5960;
      while (memo.size() < size) memo += rtl::u8(kWords[random() % std::size(kWords)]) + " ";
      memo.resize(size);
      int64_t blob = 0;
      // The blob is created and written first, inside the transaction that step() opened, because
      // the record stores only its number.
      Check(c->BlobCreate(4, blob));
      Check(c->BlobWrite(4, blob, 0, uint32_t(memo.size()), memo.data()));
      // Stores the 8-byte blob number itself in the field, not the memo text.
      c->acGetTableDescriptor()->tdFieldsDescriptor->SetRecordField(4, rec, &blob);
    }
    // Validation is off for this one insert. It is switched on again before the result is looked
    // at, since a failure leaves by exception.
    if (invalid) Check(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", u"False"));
    const uint32_t r = c->RecordInsert(zfltNoLock, rec);
    if (invalid) Check(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", u"True"));
    if (r != 0) {
      // Must come before Check, which throws and would leave the transaction open.
      context->TransactionRollback();
      Check(r);
    }
  };
  for (uint32_t i = 0; i < firstPart; ++i) insert(i);
  // Also guards the division: fewer than 10 records give deleted 0. For 1000 records, 600 / 100 =
  // 6, so the scan deletes the records it sees at 0, 6, 12 up to 594.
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
  // Does nothing for an unshuffled table, where firstPart already equals Records and deleted is 0.
  for (uint32_t i = firstPart; i < aOptions.Records + deleted; ++i) insert(i);
  if (aOptions.ReinsertEvery != 0 && !aOptions.Shuffled && aOptions.Records > 0) {
    // Every ReinsertEvery-th record in storage order goes, and as many new ones (the next IDs) take
    // the freed slots.
    uint32_t seen = 0, reinserted = 0;
    // The scan ends before the first new insert, so it cannot meet and delete its own
    // replacements. With 1000 records and ReinsertEvery 4, 250 go and inserts 1000 to 1249 follow.
    Check(c->SetToBegin());
    while (c->RecordGetNext(zfltNoLock, rec) == 0)
      if (seen++ % aOptions.ReinsertEvery == 0) {
        step();
        Check(c->RecordDelete(rec));
        ++reinserted;
      }
    for (uint32_t k = 0; k < reinserted; ++k) insert(aOptions.Records + k);
  }
  // The count is 0 only when nothing was inserted, and then no transaction was started.
  if (inTransaction > 0) Check(context->TransactionCommit());
}

namespace {

// Turns one of the fixed field lists into a dictionary without indexes. The lists hold data only,
// so a new mix needs a list and an entry in both selections below.
std::unique_ptr<TzfDataDictionary> MixDictionary(TMix aMix, bool aVariable) {
  auto d = std::make_unique<TzfDataDictionary>();
  if (aVariable) UseVariableRecordEngine(*d);
  TzfFieldsDescriptor& f = *d->tdFieldsDescriptor;
  struct TField {
    const char16_t* Name;
    TzfFieldType Type;
    int32_t Units, DecPl;
  };
  static const TField numbers[] = {{u"ID", zftInt32, 0, 0},     {u"Value", zftDouble, 0, 0}, {u"Flag", zftBoolean, 0, 0},
                                   {u"Small", zftInt16, 0, 0},  {u"Big", zftInt64, 0, 0},    {u"Ratio", zftSingle, 0, 0},
                                   {u"Tiny", zftInt8, 0, 0}};
  static const TField eight[] = {{u"A", zftInt32, 0, 0},   {u"B", zftBoolean, 0, 0},     {u"C", zftInt16, 0, 0},
                                 {u"D", zftDouble, 0, 0},  {u"E", zftTime, 0, 0},        {u"F", zftNullString, 20, 0},
                                 {u"G", zftInt64, 0, 0},   {u"H", zftWord16, 0, 0}};
  static const TField every[] = {
      {u"ID", zftAutoInc, 0, 0},      {u"Flag", zftBoolean, 0, 0},    {u"Letter", zftChar, 0, 0},
      {u"WideLetter", zftWideChar, 0, 0}, {u"Octet", zftByte, 0, 0},  {u"Word", zftWord16, 0, 0},
      {u"Long", zftWord32, 0, 0},     {u"Tiny", zftInt8, 0, 0},       {u"Small", zftInt16, 0, 0},
      {u"Whole", zftInt32, 0, 0},     {u"Big", zftInt64, 0, 0},       {u"Ratio", zftSingle, 0, 0},
      {u"Value", zftDouble, 0, 0},    {u"Precise", zftExtended, 0, 0}, {u"Money", zftCurrency, 0, 0},
      {u"Day", zftDate, 0, 0},        {u"Clock", zftTime, 0, 0},      {u"Stamp", zftDateTime, 0, 0},
      {u"Bytes", zftByteArray, 6, 0}, {u"Short", zftShortString, 12, 0}, {u"Name", zftNullString, 16, 0},
      {u"Wide", zftWideString, 8, 0}, {u"Key", zftGuid, 0, 0},        {u"Fee", zftBCD, 20, 4},
      {u"Dec", zftFmtBCD, 18, 2},     {u"Memo", zftBlobMemo, 0, 0}};
  static const TField one[] = {{u"Value", zftInt32, 0, 0}};
  static const TField memos[] = {{u"ID", zftInt32, 0, 0}, {u"Notes", zftBlobMemo, 0, 0}, {u"Text", zftBlobMemo, 0, 0}};
  // This selection and the one for count must test the mixes alike; a mismatch would read past the
  // end of a list or drop fields.
  const TField* list = aMix == TMix::Numbers ? numbers
                       : aMix == TMix::Eight ? eight
                       : aMix == TMix::One   ? one
                       : aMix == TMix::Memos ? memos
                                             : every;
  const size_t count = aMix == TMix::Numbers ? std::size(numbers)
                       : aMix == TMix::Eight ? std::size(eight)
                       : aMix == TMix::One   ? std::size(one)
                       : aMix == TMix::Memos ? std::size(memos)
                                             : std::size(every);
  for (size_t i = 0; i < count; ++i) f.AddField(list[i].Name, u"", list[i].Type, list[i].Units, list[i].DecPl, false, nullptr);
  // Only these two lists have memo fields, which need the blob descriptor.
  if (aMix == TMix::Every || aMix == TMix::Memos) d->AddBlobDescriptor();
  return d;
}

// A random value of aType for the mix tables (aZero: its zero value).
rtl::Variant MixValue(TzfFieldType aType, bool aZero, std::mt19937_64& aRandom) {
  // One draw serves most types; texts, byte arrays and GUIDs take further draws, so their number
  // depends on type and length.
  const uint64_t r = aZero ? 0 : aRandom();
  // From -1000000 to 1000000. Zero is tested apart because r = 0 would give -1000000.
  const int64_t signedR = aZero ? 0 : int64_t(r % 2000001) - 1000000;
  auto text = [&](size_t aMax) {
    std::u16string t;
    const size_t n = aZero ? 0 : r % (aMax + 1);
    for (size_t i = 0; i < n; ++i) t += char16_t(u'a' + aRandom() % 26);
    return UnicodeString(t);
  };
  switch (aType) {
    case zftBoolean: return rtl::Variant(bool(r & 1));
    // The zero value of a character is a space, not code 0.
    case zftChar: return rtl::Variant(UnicodeString(1, char16_t(aZero ? u' ' : u'a' + r % 26)));
    // U+03B1 to U+03C4, Greek small letters, so wide characters leave the ASCII range.
    case zftWideChar: return rtl::Variant(UnicodeString(1, char16_t(aZero ? u' ' : 0x3B1 + r % 20)));
    case zftByte: return rtl::Variant(uint8_t(r));
    case zftWord16: return rtl::Variant(uint16_t(r));
    case zftWord32: return rtl::Variant(uint32_t(r));
    case zftInt8: return rtl::Variant(int8_t(r));
    case zftInt16: return rtl::Variant(int16_t(r));
    case zftInt32: return rtl::Variant(int32_t(signedR));
    // Reaches about 10^12 either way, beyond what 32 bits hold.
    case zftInt64: return rtl::Variant(int64_t(signedR) * 1000003);
    // Eighths of a number this small are exact in a float, so the value is stored without
    // rounding.
    case zftSingle: return rtl::Variant(float(signedR) / 8.0f);
    case zftDouble: case zftExtended: return rtl::Variant(double(signedR) / 7.0);
    case zftCurrency: return rtl::Variant(double(signedR) / 100.0);
    // Days 40000 to 59999; a zero value gives day 40000, not day 0.
    case zftDate: return rtl::Variant::FromDate(double(40000 + r % 20000));
    case zftTime: return rtl::Variant::FromDate(double(r % 86400) / 86400.0);
    // Steps of 1/10000 day, 8.64 seconds, from day 40000 to just below 50000.
    case zftDateTime: return rtl::Variant::FromDate(40000.0 + double(r % 100000000) / 10000.0);
    case zftByteArray: {
      // One to six bytes, the size the "Bytes" field is declared with; empty for the zero value.
      std::vector<uint8_t> b(aZero ? 0 : 1 + r % 6);
      for (uint8_t& x : b) x = uint8_t(aRandom());
      return rtl::Variant::FromBytes(std::move(b));
    }
    case zftShortString: return rtl::Variant(text(12));
    case zftNullString: return rtl::Variant(text(16));
    case zftWideString: return rtl::Variant(text(7));
    case zftGuid: {
      // The GUID text has 38 characters with its braces, 39 with the terminator.
      char g[40];
      std::snprintf(g, sizeof g, "{%08X-%04X-%04X-%04X-%012llX}", unsigned(r), unsigned(r >> 32) & 0xFFFF,
                    unsigned(r >> 48), unsigned(aRandom()) & 0xFFFF, (unsigned long long)(aRandom() & 0xFFFFFFFFFFFFull));
      return rtl::Variant(rtl::u16(aZero ? "{00000000-0000-0000-0000-000000000000}" : g));
    }
    case zftBCD: case zftFmtBCD:
      // At most two decimals, which fits the scales 4 and 2 of the two fields. A signedR of -12345
      // and a fraction draw of 5 give "-123.5"; zero gives "0.0".
      return rtl::Variant(rtl::u16(std::to_string(signedR / 100) + "." + std::to_string(uint64_t(r / 7) % 100)));
    default: return rtl::Variant::Null();
  }
}

// The server engine on aPath's folder with its extension; aFill fills the table named as the file.
void WithTableDatabase(const std::string& aPath,
                       const std::function<void(TzfServerDatabase&, const std::u16string&)>& aFill) {
  // Made absolute because a bare file name has an empty parent path, and the database is opened on
  // that folder.
  const std::filesystem::path path = std::filesystem::absolute(aPath);
  std::string ext = path.extension().string();
  // extension() answers the dot as well, and the engine is given the extension without it.
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty()) ext = "dvl7";
  TzfServerEngine engine;
  engine.SetName(u"zftable");
  engine.SetTableExtension(rtl::u16(ext));
  engine.SetTempStoreSize(0);
  engine.Open();
  {
    // The inner scope frees the database, then the session, before the engine closes.
    TFreeing<TzfAbstractSession> session;
    Check(engine.SessionOpen(session.P, u"zftable", u"", u"zftable", 10000));
    TFreeing<TzfAbstractDatabase> db;
    Check(session.P->DatabaseOpen(db.P, u"Path", rtl::u16(path.parent_path().string()), nullptr, omReadWrite,
                                  smExclusive, 10000));
    aFill(static_cast<TzfServerDatabase&>(*db.P), rtl::u16(path.stem().string()));
  }
  engine.Close();
}

}  // namespace

// Records vary by chance: a zero record has zero values in its fields, others mix NULL, zero and
// random values field by field. AutoInc fields are left unset, and memos follow a rule of their
// own.
void MakeMixTable(const std::string& aPath, const TMixOptions& aOptions) {
  WithTableDatabase(aPath, [&](TzfServerDatabase& aDatabase, const std::u16string& aName) {
    auto dict = MixDictionary(aOptions.Mix, aOptions.Variable);
    Check(aDatabase.TableBuild(true, aName, u"", dict.get(), tsPersistent, false));
    TFreeing<TzfAbstractCursor> cursor;
    Check(aDatabase.CursorOpen(cursor.P, aName, u"", omReadWrite, smExclusive, 10000, false));
    auto* c = static_cast<TzfServerTableCursor*>(cursor.P);
    TzfFieldsDescriptor& fields = *c->acGetTableDescriptor()->tdFieldsDescriptor;
    TzfAbstractTransContext* context = aDatabase.TransContext();
    std::mt19937_64 random(aOptions.Seed);
    for (uint32_t i = 0; i < aOptions.Records; ++i) {
      // With 1001 records, the commit here runs once, at i = 1000; the last batch, full or not, is
      // committed after the loop.
      if (i % 1000 == 0) {
        if (i > 0) Check(context->TransactionCommit());
        Check(context->TransactionStart(false, false));
      }
      const TRecordBuffer buffer(c);
      uint8_t* rec = buffer.P;
      // Only Eight draws here. Without ZeroPercent about a third of its records are zero records,
      // with ZeroPercent 30 those whose draw ends in 00 to 29. The other mixes take 1, which
      // without ZeroPercent gives no zero record.
      const uint64_t draw = aOptions.Mix == TMix::Eight ? random() : 1;
      const bool zeroRecord = aOptions.ZeroPercent != 0 ? draw % 100 < aOptions.ZeroPercent : draw % 3 == 0;
      for (int32_t k = 0; k < fields.FieldCount; ++k) {
        const TzfFieldType type = fields.Field(k)->fdType;
        if (type == zftAutoInc) continue;
        // In a record that is not a zero record, 0 leaves the field NULL, 1 gives its zero value
        // and 2 to 7 a random one. Drawn before the memo test, so memo fields use up a draw too.
        const uint64_t pick = random() % 8;
        if (type == zftBlobMemo) {
          // About one memo in four is written, of 20 to 3019 bytes, in zero records as well; the
          // rest stay unset.
          if (random() % 4 != 0) continue;
          std::string memo;
          const size_t size = 20 + random() % 3000;
          while (memo.size() < size) memo += rtl::u8(kWords[random() % std::size(kWords)]) + " ";
          memo.resize(size);
          int64_t blob = 0;
          Check(c->BlobCreate(k, blob));
          Check(c->BlobWrite(k, blob, 0, uint32_t(memo.size()), memo.data()));
          fields.SetRecordField(k, rec, &blob);
          continue;
        }
        if (!zeroRecord && pick == 0) continue;  // NULL
        c->SetFieldFromVariant(rec, k, MixValue(type, zeroRecord || pick == 1, random));
      }
      const uint32_t r = c->RecordInsert(zfltNoLock, rec);
      if (r != 0) {
        context->TransactionRollback();
        Check(r);
      }
    }
    if (aOptions.Records > 0) Check(context->TransactionCommit());
  });
}

// The fill runs with the engine open; the check and the zero tail work on the file directly, after
// the engine has closed it.
void MakeLogTable(const std::string& aPath, const TLogOptions& aOptions) {
  const std::filesystem::path path = std::filesystem::absolute(aPath);
  WithTableDatabase(aPath, [&](TzfServerDatabase& aDatabase, const std::u16string& aName) {
    FillLogTable(aDatabase, aName, aOptions);
  });
  if (aOptions.NoIndexTrees) {
    // Proves that NoIndexTrees held: a single tree node means some keys were placed in a tree
    // after all, and the call fails instead of handing out such a table.
    const uint32_t nodes = CountIndexNodeBlocks(path.string());
    if (nodes != 0)
      throw EzfBaseException(zfErrFileCorrupt, rtl::u16(path.string() + " holds " + std::to_string(nodes) +
                                                        " index nodes; the keys were not all deferred"));
  }
  // Last, so the count above reads only what the engine wrote. The percentage is of the grown
  // file: 100 used blocks and 20 percent take 25 zero blocks, 25 of 125.
  if (aOptions.ZeroTailPercent != 0) AppendZeroTail(path.string(), aOptions.ZeroTailPercent);
}

}  // namespace zf::kit
