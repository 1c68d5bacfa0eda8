// Tables with full-text indexes: one index of each kind kept through inserts, modifies and deletes,
// compared after every batch with a model of the tokens each record should contribute; the
// stored bit arrays; and the refusals of the bit-array storage.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <set>
#include <tuple>

#include "dictionary/zfsdDataDictionaryFulltext.h"
#include "foundation/zfllStreams.h"
#include "index/zfsdKeyEngineToken.h"
#include "index/zfseFulltextEngineTable.h"
#include "index/zfseFulltextTokenIndex.h"
#include "index/zfseIndicesEngineKind.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "storage/zfsrBlobEngineBase.h"
#include "storage/zfsrFileImpl.h"
#include "tests/foundation/zfCaptureLog.h"
#include "tests/server/zfsrServerCursorTestUtil.h"
#include "tests/server/zfsrServerFulltextReader.h"

namespace zf::test {
namespace {

constexpr int32_t kSeq = 0, kMsg = 1, kTag = 2, kMemo = 3, kNote = 4;

// Fields Seq (auto-increment, the location), Msg (wide string), Tag (short string), Memo (memo),
// Note (not indexed); indexes BySeq, Tokens and TokensLoc (main-index token keys, the second with
// the location). Full-text indexes over Msg, Tag and Memo split at the default categories and
// lower-cased:
//   Bits      bit arrays per location and per field, segment index, forward and reverse trees
//   Plain     bit arrays per location, forward tree only
//   Main      keys in Tokens
//   MainLoc   keys (token, location) in TokensLoc
std::unique_ptr<TzfServerDataDict> FulltextDictionary() {
  auto d = std::make_unique<TzfServerDataDict>();
  TzfFieldsDescriptor& f = *d->tdFieldsDescriptor;
  f.AddField(u"Seq", u"", zftAutoInc, 0, 0, false, nullptr);
  f.AddField(u"Msg", u"", zftWideString, 40, 0, false, nullptr);
  f.AddField(u"Tag", u"", zftShortString, 12, 0, false, nullptr);
  f.AddField(u"Memo", u"", zftBlobMemo, 0, 0, false, nullptr);
  f.AddField(u"Note", u"", zftInt32, 0, 0, false, nullptr);
  d->AddBlobDescriptor();
  TzfMainIndicesDescriptor* ix = d->EnsureIndicesDescriptor();
  dynamic_cast<TzfCompKeyDescriptor*>(ix->AddIndex(u"BySeq", 0, idNone, u"")->idKeyDescriptor.get())->Add(kSeq);
  const int32_t tokens = ix->AddIndex(u"Tokens", 0, idAll, u"", &TzfMainIndexTokenKeyDescriptor::ClassInfo())->idNumber;
  TzfIndexDescriptor* withLoc = ix->AddIndex(u"TokensLoc", 0, idAll, u"", &TzfMainIndexTokenKeyDescriptor::ClassInfo());
  dynamic_cast<TzfMainIndexTokenKeyDescriptor*>(withLoc->idKeyDescriptor.get())->SetIncludeLocation(true);
  TzfFulltextDescriptor* fulltext = zfEnsureFulltextDescriptor(*d);
  auto pipeline = [&](const UnicodeString& aName) {
    TzfFulltextIndexDescriptor* fi = fulltext->AddFulltextIndex(aName);
    fi->AddFieldTokenExtractor(kMsg);
    fi->AddFieldTokenExtractor(kTag);
    fi->AddFieldTokenExtractor(kMemo);
    fi->AddTokenFilter(u"Words", &TzfCategorySeparatorTokenFilterDescriptor::ClassInfo());
    fi->AddTokenFilter(u"Lower", &TzfLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
    return fi;
  };
  auto* bits = dynamic_cast<TzfBitArrayTokenIndexDescriptor*>(pipeline(u"Bits")->AddTokenIndex(u""));
  bits->SetPerFieldIndex(true);
  bits->SetSegmentIndex(true);
  bits->AddIndex(0);
  bits->AddReverseIndex(0);
  dynamic_cast<TzfBitArrayTokenIndexDescriptor*>(pipeline(u"Plain")->AddTokenIndex(u""))->AddIndex(0);
  dynamic_cast<TzfMainIndexTokenIndexDescriptor*>(
      pipeline(u"Main")->AddTokenIndex(u"Keys", &TzfMainIndexTokenIndexDescriptor::ClassInfo()))
      ->SetMainIndexNumber(tokens);
  dynamic_cast<TzfMainIndexTokenIndexDescriptor*>(
      pipeline(u"MainLoc")->AddTokenIndex(u"Keys", &TzfMainIndexTokenIndexDescriptor::ClassInfo()))
      ->SetMainIndexNumber(withLoc->idNumber);
  return d;
}

// One stored record as the model sees it.
struct TRow {
  uint32_t Seq;
  UnicodeString Msg, Tag, Memo;
};

class ServerFulltextTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    Db = OpenDb(OpenSession());
    Dict = FulltextDictionary();
    Build(Db, u"Log", Dict.get());
    C = Open(Db, u"Log");
    ASSERT_NE(C, nullptr);
    Fields = C->acGetTableDescriptor()->tdFieldsDescriptor.get();
  }

  // The row into aRec; a memo the record has already is rewritten in place.
  void Fill(uint8_t* aRec, const TRow& aRow) {
    const int64_t memo = BlobOf(C, aRec, kMemo);
    Fields->InitRecord(aRec);
    Fields->SetFieldAsVariant(aRec, kSeq, rtl::Variant(aRow.Seq));
    Fields->SetFieldAsVariant(aRec, kMsg, rtl::Variant(aRow.Msg));
    Fields->SetFieldAsVariant(aRec, kTag, rtl::Variant(aRow.Tag));
    Fields->SetFieldAsVariant(aRec, kNote, rtl::Variant(int32_t{7}));
    const std::string text = rtl::u8(aRow.Memo);
    if (memo != 0 && !text.empty()) {
      ASSERT_EQ(C->BlobTruncate(kMemo, memo, 0), 0u);
      ASSERT_EQ(C->BlobWrite(kMemo, memo, 0, static_cast<uint32_t>(text.size()), text.data()), 0u);
      SetBlob(C, aRec, kMemo, memo);
    } else if (!text.empty()) {
      SetBlob(C, aRec, kMemo, MakeBlob(C, text, kMemo));
    }
  }

  void Insert(const TRow& aRow) {
    Buffer b(C);
    Fields->InitRecord(b.P);
    Fill(b.P, aRow);
    ASSERT_EQ(C->RecordInsert(zfltNoLock, b.P), 0u);
    Rows[aRow.Seq] = aRow;
  }

  // Stands the cursor on the record of aSeq (in BySeq order).
  void Seek(uint32_t aSeq, uint8_t* aRec) {
    ASSERT_EQ(C->SwitchToIndex(u"BySeq", -1, false), 0u);
    ASSERT_EQ(C->SetToBegin(), 0u);
    while (C->RecordGetNext(zfltNoLock, aRec) == 0)
      if (Fields->GetFieldAsVariant(aRec, kSeq).AsInt64() == aSeq) return;
    FAIL() << "no record " << aSeq;
  }

  void Modify(uint32_t aSeq, const TRow& aRow) {
    Buffer b(C);
    Seek(aSeq, b.P);
    Fill(b.P, aRow);
    ASSERT_EQ(C->RecordModify(b.P, true), 0u);
    Rows.erase(aSeq);
    Rows[aRow.Seq] = aRow;
  }

  void Delete(uint32_t aSeq) {
    Buffer b(C);
    Seek(aSeq, b.P);
    ASSERT_EQ(C->RecordDelete(nullptr), 0u);
    Rows.erase(aSeq);
  }

  // The model against every full-text index.
  void Check(const std::string& aWhen) {
    SCOPED_TRACE(aWhen);
    std::set<TBitEntry> bits, plain;
    std::multiset<std::pair<UnicodeString, uint32_t>> main, mainLoc;
    std::set<std::tuple<uint16_t, UnicodeString, int16_t>> segments;
    for (const auto& [seq, row] : Rows) {
      const auto seg = static_cast<uint16_t>(seq >> 19);
      const uint32_t bit = seq & 0x7FFFF;
      std::set<UnicodeString> all;
      const UnicodeString texts[] = {row.Msg, row.Tag, row.Memo};
      for (int16_t f = 0; f < 3; ++f)
        for (const UnicodeString& w : Words(texts[f])) {
          all.insert(w);
          bits.emplace(seg, w, f, bit);
          segments.emplace(seg, w, f);
        }
      for (const UnicodeString& w : all) {
        bits.emplace(seg, w, -1, bit);
        segments.emplace(seg, w, -1);
        plain.emplace(seg, w, 0, bit);
        main.emplace(w, 0);
        mainLoc.emplace(w, seq);
      }
    }
    for (const auto& [seg, w, f] : segments) bits.emplace(0xFFFF, w, f, seg);
    TIndexReader read(*C);
    EXPECT_EQ(read.Bits(0), bits);
    EXPECT_EQ(read.Bits(1), plain);
    EXPECT_EQ(read.MainKeys(2), main);
    EXPECT_EQ(read.MainKeys(3), mainLoc);
  }

  TzfServerDatabase* Db = nullptr;
  std::unique_ptr<TzfServerDataDict> Dict;
  TzfServerTableCursor* C = nullptr;
  TzfFieldsDescriptor* Fields = nullptr;
  std::map<uint32_t, TRow> Rows;
};

TEST_F(ServerFulltextTest, IndexesFollowInsertsModifiesAndDeletes) {
  Insert({1, u"Disk full on volume C", u"disk", u""});
  Insert({2, u"disk FULL, disk again", u"", u"Memo words: Volume"});
  Check("inserts");
  // Only a field without tokens changes: nothing to do, nothing changed.
  {
    Buffer b(C);
    Seek(1, b.P);
    Fields->SetFieldAsVariant(b.P, kNote, rtl::Variant(int32_t{9}));
    ASSERT_EQ(C->RecordModify(b.P, true), 0u);
  }
  Check("non-indexed modify");
  // Location 524288 is bit 0 of segment 1: moving a record there moves all its tokens.
  Modify(1, {524288, u"Disk full on volume C", u"disk", u""});
  Check("moved to segment 1");
  Modify(2, {2, u"network down", u"net", u"volume"});
  Check("words changed");
  Delete(524288);
  Check("segment 1 emptied");

  std::mt19937 rnd(41);
  const UnicodeString words[] = {u"alpha", u"beta", u"Gamma", u"delta", u"e-mail", u"error", u"warn", u"disk"};
  auto text = [&] {
    UnicodeString t;
    for (int n = static_cast<int>(rnd() % 5); n > 0; --n) t += words[rnd() % 8] + (rnd() % 3 ? u" " : u", ");
    return t;
  };
  const uint32_t locations[] = {3, 4, 5, 100, 524287, 524289, 524300, 1048577, 2000000};
  for (int batch = 0; batch < 6; ++batch) {
    for (int op = 0; op < 6; ++op) {
      const uint32_t loc = locations[rnd() % 9];
      const bool present = Rows.count(loc) != 0;
      if (!present) {
        Insert({loc, text(), rnd() % 2 ? u"warn" : u"", rnd() % 3 ? u"" : text()});
      } else if (rnd() % 3 == 0) {
        Delete(loc);
      } else {
        uint32_t to = loc;
        if (rnd() % 2) {
          const uint32_t other = locations[rnd() % 9];
          if (!Rows.count(other)) to = other;
        }
        Modify(loc, {to, text(), rnd() % 2 ? u"Error" : u"", rnd() % 2 ? u"" : text()});
      }
    }
    Check("batch " + std::to_string(batch));
  }
}

// A word that ends in a lone high surrogate builds the key of the word without it: the two are
// one token, in one record and across a modify from one to the other.
TEST_F(ServerFulltextTest, AWordEndingInALoneHighSurrogateIsTheTokenOfItsKey) {
  Insert({1, u"ab ab\xD800", u"", u""});
  Check("both in one record");
  Modify(1, {1, u"ab\xD800 cd", u"", u""});
  Check("only the one with the surrogate");
  Modify(1, {1, u"ab cd\xD800", u"", u""});
  Check("changed to the word without it");
  Delete(1);
  Check("deleted");
}

// Words made of surrogates alone, or cut at the maximum token size next to one, never refuse the
// record: a word that keeps no unit once the high surrogates at its end are gone is no token, a
// lone low surrogate is a token of its own, and a word cut by the size limit is the token of its
// key, one with the word it then equals. Inserts, modifies, a pack and a restructure of a table
// holding such records all keep the indexes true.
TEST_F(ServerFulltextTest, WordsOfLoneSurrogatesNeverRefuseTheRecord) {
  struct TCase {
    const char* Name;
    UnicodeString Msg, Memo;
  };
  const TCase cases[] = {
      {"a lone high surrogate", u"x \xD800 y", u""},
      {"a lone low surrogate", u"x \xDC00 y", u""},
      {"high surrogates only", u"\xD800\xD800\xD800 z", u""},
      {"a low then a high surrogate", u"\xDC00\xD800 q", u""},
      {"a surrogate pair", u"smile \xD83D\xDE00", u""},
      // Reversed, a lone low then a lone high surrogate would read as the pair after it.
      {"a low then a high surrogate before a letter, and the pair", u"\xDFFF\xD800q \xD800\xDFFFq", u""},
      // 19 letters, then a high surrogate at unit 20: the cut leaves the letters, the word of the memo.
      {"a high surrogate at the cut", u"sssssssssssssssssss\xD800" u"b", u"sssssssssssssssssss"},
      // 18 letters and two high surrogates up to the cut: both go, leaving the other word.
      {"two high surrogates at the cut", u"rrrrrrrrrrrrrrrrrr\xD800\xD800" u"b rrrrrrrrrrrrrrrrrr", u""},
  };
  const auto count = static_cast<uint32_t>(std::size(cases));
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].Name);
    Insert({i + 1, cases[i].Msg, u"", cases[i].Memo});
    Check("inserted");
  }
  // Every record takes the text of the next case and loses its own.
  for (uint32_t i = 0; i < count; ++i) {
    const TCase& next = cases[(i + 1) % count];
    SCOPED_TRACE(next.Name);
    Modify(i + 1, {i + 1, next.Msg, u"", next.Memo});
    Check("modified");
  }
  // The copy tasks add every record to the new table's indexes as an insert does.
  const auto finish = [](TzfAbstractTaskInfo* aTask) {
    TzfTaskStatus status;
    bool done = false;
    for (aTask->GetStatus(done, status); !done; aTask->GetStatus(done, status))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    aTask->Free();
    return status;
  };
  const auto reopen = [&] {
    C = Open(Db, u"Log");
    ASSERT_NE(C, nullptr);
    Fields = C->acGetTableDescriptor()->tdFieldsDescriptor.get();
  };
  Close(C);
  TzfAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(Db->TablePack(u"Log", u"", task), 0u);
  TzfTaskStatus status = finish(task);
  EXPECT_EQ(status.tsErrorCode, 0u);
  EXPECT_EQ(status.tsRecsWritten, count);
  reopen();
  Check("packed");
  Close(C);
  auto widened = FulltextDictionary();
  widened->tdFieldsDescriptor->AddField(u"Added", u"", zftInt32, 0, 0, false, nullptr);
  TzfTableMapperDescriptor mapper;
  mapper.MapAllTablesAndFieldsByName(*Dict, *widened, TzfDataLossAction::dlaFail);
  ASSERT_EQ(Db->TableRestructure(u"Log", u"", widened.get(), &mapper, false, task), 0u);
  status = finish(task);
  EXPECT_EQ(status.tsErrorCode, 0u);
  EXPECT_EQ(status.tsRecsWritten, count);
  reopen();
  Check("restructured");
  for (uint32_t i = 0; i < count; ++i) Delete(i + 1);
  Check("deleted");
}

// A lone low surrogate then a lone high one before a letter, and the surrogate pair before it,
// are two words with two arrays; reversed character by character both read as the pair, so the
// first keeps its units in order in the reverse tree. In either order of arrival, in one record,
// and across modifies from one to the other, no record is refused and both trees stay true.
TEST_F(ServerFulltextTest, ALowThenAHighSurrogateAndThePairAreTwoWords) {
  const UnicodeString couple = u"\xDFFF\xD800q", pair = u"\xD800\xDFFFq";
  Insert({1, couple, u"", u""});
  Insert({2, pair, u"", u""});
  Insert({3, u"\xD800\xDFFFr", u"", u""});
  Insert({4, u"\xDFFF\xD800r", u"", u""});
  Insert({5, couple + u" " + pair, u"", u""});
  Check("inserted");
  Modify(1, {1, pair, u"", u""});
  Modify(2, {2, couple, u"", u""});
  Modify(5, {524289, pair + u" " + couple + u"x", u"", u""});
  Check("modified");
  for (uint32_t seq : {1u, 2u, 3u, 4u, 524289u}) Delete(seq);
  Check("deleted");
}

// A table whose reverse tree holds the reverse keys of words with a lone low surrogate directly
// before a lone high one in the form they had before such keys kept their units in order (the
// form the pair's word has): removing them finds that form by its array; a pair's word arriving
// meanwhile goes without a reverse key (logged) and is never refused; in the end both trees are
// empty again.
TEST_F(ServerFulltextTest, AReverseKeyStoredInItsEarlierFormIsStillFound) {
  const UnicodeString couple = u"\xDFFF\xD800q", pair = u"\xD800\xDFFFq";
  // Every reverse key of the Bits index that keeps its units in order goes back to the form the
  // reverse tree held before, with the same array.
  const auto toEarlierForm = [&] {
    auto& table = dynamic_cast<TzfFulltextTableEngine&>(*C->Table()->sbtFulltextEngine);
    auto& bits = dynamic_cast<TzfBitArrayTokenIndexTableEngine&>(
        table.ftteFulltextIndices[0]->fiteTokenIndexHub->TokenIndex(0));
    TzfBaseIndexEngine& reverse = *bits.batiteReverseIndexEngine;
    auto& key = dynamic_cast<TzfBitArrayTokenKeyEngine&>(*reverse.bieKeyEngine);
    TzfBaseIndicesEngine& ix = *table.ftteIndicesEngine;
    ASSERT_EQ(Db->TransactionStart(false, false), 0u);
    ix.SetTransaction(C->stcTransContext()->Transaction());
    TzfIndexNodeStore& store = ix.Indices().Store(reverse.bieIndexNumber);
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> own;
    auto path = reverse.CreateIndexPath();
    path->SetToBof();
    while (reverse.NextKey(store, *path, nullptr)) {
      std::vector<uint8_t> k(path->Key, path->Key + key.bkeKeyLength);
      if (key.KeyToken(k.data()) == TzfWideString(couple.begin(), couple.end())) own.emplace_back(k, path->RefNr);
    }
    ASSERT_FALSE(own.empty());
    for (auto& [k, blob] : own) {
      ASSERT_TRUE(reverse.DeleteKey(store, k.data(), blob, path.get()));
      std::vector<uint8_t> earlier(key.bkeKeyLength, 0);
      ASSERT_TRUE(key.InternalBuildSharedReverseKey(TzfBitArrayTokenKeyEngine::KeySegment(k.data()),
                                                     TzfWideString(couple.begin(), couple.end()), key.KeyField(k.data()),
                                                     earlier.data()));
      ASSERT_TRUE(reverse.InsertKey(store, earlier.data(), blob, path.get()));
    }
    ASSERT_EQ(Db->TransactionCommit(), 0u);
  };
  Insert({1, couple, u"", u""});
  toEarlierForm();
  Delete(1);
  Check("the earlier form removed");
  Insert({2, couple, u"", u""});
  toEarlierForm();
  CaptureLog log;
  zfSetStorageEventLog(&log);
  Insert({3, pair, u"", u""});
  Delete(2);
  Delete(3);
  zfSetStorageEventLog(nullptr);
  Check("both removed");
  // Per field and all together, in segment 0 and in segment $FFFF: the pair's word had no reverse
  // key to take, and none to take out.
  EXPECT_EQ(log.Entries.size(), 8u);
  for (const auto& e : log.Entries) EXPECT_NE(e.Msg.find(u"reverse key"), UnicodeString::npos) << rtl::u8(e.Msg);
}

// The token lists of a processing engine cut as engines once cut them: the word precomposed and cut
// to the maximum token size, its key then losing only the one high surrogate at its end; a word
// that ends in more of them kept the others in its key. While it lives.
struct TProcessingAccess : TzfBaseProcessingTokenIndexCursorEngine {
  static PzfWideStringTransformer& Transformer(TzfBaseProcessingTokenIndexCursorEngine& e) {
    return e.*(&TProcessingAccess::bpticeTransformer);
  }
};

class TEarlierCut {
 public:
  explicit TEarlierCut(TzfServerTableCursor& aCursor) {
    auto& engine = dynamic_cast<TzfFulltextCursorEngine&>(*aCursor.stcFulltextEngine);
    for (auto& index : engine.ftceFulltextIndices)
      for (auto& tokenIndex : index->ficeTokenIndexHub->tihceTokenIndexs) {
        auto& e = dynamic_cast<TzfBaseProcessingTokenIndexCursorEngine&>(*tokenIndex);
        PzfWideStringTransformer& transformer = TProcessingAccess::Transformer(e);
        FSaved.emplace_back(&transformer, transformer);
        // The table's token indexes have no locale: precomposed, then cut.
        transformer = PzfWideStringTransformer(
            RefPtr<TzfWideStringTransformerHub>::Create(std::vector<PzfWideStringTransformer>{
                PzfWideStringTransformer(RefPtr<TzfWideStringPreComposeTransformer>::Create()),
                PzfWideStringTransformer(RefPtr<TzfWideStringTruncateTransformer>::Create(e.bpticeMaxTokenSize()))}));
      }
  }
  ~TEarlierCut() {
    for (auto& [at, saved] : FSaved) *at = saved;
  }

 private:
  std::vector<std::pair<PzfWideStringTransformer*, PzfWideStringTransformer>> FSaved;
};

// A table written while words kept some of the high surrogates at their end in their keys: its
// records can be changed and deleted (before, 9729), the keys of that cut are found and taken out
// wherever they hold the record, so the indexes hold exactly the words of what remains; a word
// whose key is missing altogether is written to the engine log.
TEST_F(ServerFulltextTest, RecordsWithKeysOfAnEarlierCutCanBeChangedAndDeleted) {
  const UnicodeString h = u"\xD800";
  {
    TEarlierCut earlier(*C);
    Insert({1, u"ab" + h + h + h + u" keep", u"", u""});
    Insert({2, u"cd\xDBFF\xDBFF\xDBFF\xDBFF cd", u"tag", u""});
    Insert({3, u"e" + h + h + h + h + h, u"", u""});
    Insert({4, u"gh" + h + h, u"", u""});
    Insert({5, h + h + h + u" z", u"", u""});
    Insert({6, u"rrrrrrrrrrrrrrrrrr" + h + h + u"b", u"", u""});
    Insert({7, u"ij" + h + h + h, u"", u""});
  }
  {
    // The fixture holds what that cut stored: one high surrogate fewer than the word had.
    TIndexReader read(*C);
    const auto keys = read.MainKeys(2);
    const std::vector<UnicodeString> earlier = {u"ab" + h + h, u"cd\xDBFF\xDBFF\xDBFF", u"e" + h + h + h + h,
                                                u"gh" + h, h + h};
    for (const UnicodeString& k : earlier)
      EXPECT_EQ(keys.count({k, 0}), 1u) << rtl::u8(k);
  }
  CaptureLog log;
  zfSetStorageEventLog(&log);
  Modify(1, {100, u"ab" + h + h + h + u" keep", u"", u""});  // moved: every key out, every key in
  Modify(2, {2, u"cd\xDBFF\xDBFF\xDBFF\xDBFF cd", u"tag", u""});  // the same words in the same place
  Modify(3, {3, u"other words", u"", u""});
  Modify(4, {4, u"gh" + h + h + u" more", u"", u""});
  Delete(5);
  Delete(6);
  Delete(7);
  Check("modified and deleted");
  for (uint32_t seq : {100u, 2u, 3u, 4u}) Delete(seq);
  Check("all deleted");
  zfSetStorageEventLog(nullptr);
  // The words' keys of now were not there to take out: logged, never refused.
  ASSERT_FALSE(log.Entries.empty());
  for (const auto& e : log.Entries) {
    EXPECT_EQ(e.Number, zfErrKeyViol);
    EXPECT_EQ(e.Priority, lpWarn);
    EXPECT_EQ(e.Category, u"Fulltext");
  }
}

TEST_F(ServerFulltextTest, TokensSurviveReopeningTheTable) {
  Insert({7, u"persist me", u"", u""});
  Close(C);
  C = Open(Db, u"Log");
  ASSERT_NE(C, nullptr);
  Check("reopened");
  Delete(7);
  Check("deleted after reopening");
}

TEST_F(ServerFulltextTest, StorageRefusesWhatIsNotThere) {
  Insert({9, u"word", u"", u""});
  auto& table = dynamic_cast<TzfFulltextTableEngine&>(*C->Table()->sbtFulltextEngine);
  TzfSimpleBitArrayStorageHandlerTableEngine storage(
      *dynamic_cast<TzfBitArrayTokenIndexDescriptor*>(
           table.ftteFulltextIndices[1]->fiteFulltextIndexDescriptor->fidTokenIndexHub->Item(0))
           ->batidBitArrayStorageHandler,
      table.ftteBlobEngine.get());
  ASSERT_EQ(Db->TransactionStart(false, false), 0u);
  TzfServerTransaction* t = C->stcTransContext()->Transaction();
  ASSERT_NE(t, nullptr);
  auto code = [&](const std::function<void()>& f) -> uint32_t {
    try {
      f();
      return 0;
    } catch (const EzfBaseException& e) {
      return e.ErrorCode();
    }
  };
  // A new array with bit 17: count 1, two zero bytes, then 02.
  const int64_t blob = storage.CreateNew(t, 17);
  TzfMemoryStream ms;
  ASSERT_EQ(table.ftteBlobEngine->Read(t, blob, 0, 100, {}, ms), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())),
            std::string("\x01\x00\x00\x00\x00\x00\x02", 7));
  // Bit 100 lies beyond the array: zero bytes up to offset 16, then 16 there; the count rises.
  storage.SetBit(t, blob, 100);
  TzfMemoryStream ms2;
  ASSERT_EQ(table.ftteBlobEngine->Read(t, blob, 0, 100, {}, ms2), 0u);
  std::string expected(17, '\0');
  expected[0] = 2;
  expected[6] = 2;
  expected[16] = 16;
  EXPECT_EQ(std::string(static_cast<const char*>(ms2.Memory()), static_cast<size_t>(ms2.Size())), expected);
  EXPECT_EQ(code([&] { storage.SetBit(t, blob, 17); }), zfErrKeyViol);
  // Clearing a bit that is not set is refused and changes nothing: neither the count nor, with
  // a single bit left, the array itself.
  EXPECT_EQ(code([&] { storage.ClearBit(t, blob, 18); }), zfErrKeyViol);
  EXPECT_EQ(code([&] { storage.ClearBit(t, blob, 5000); }), zfErrKeyViol);
  EXPECT_FALSE(storage.ClearBit(t, blob, 100));
  EXPECT_EQ(code([&] { storage.ClearBit(t, blob, 100); }), zfErrKeyViol);
  TzfMemoryStream ms3;
  ASSERT_EQ(table.ftteBlobEngine->Read(t, blob, 0, 4, {}, ms3), 0u);
  EXPECT_EQ(static_cast<const uint8_t*>(ms3.Memory())[0], 1);
  EXPECT_TRUE(storage.ClearBit(t, blob, 17));
  ASSERT_EQ(Db->TransactionRollback(), 0u);
  Check("storage calls rolled back");
}

TEST_F(ServerFulltextTest, RemovingATokenThatIsNotStoredIsLoggedAndTheWriteGoesThrough) {
  Insert({11, u"alpha beta", u"", u""});
  // Take "beta" out of the bit arrays behind the engines' back: deleting the record still goes
  // through, takes out what is there and says in the engine log what was not.
  auto& table = dynamic_cast<TzfFulltextTableEngine&>(*C->Table()->sbtFulltextEngine);
  auto& plain = dynamic_cast<TzfBitArrayTokenIndexTableEngine&>(
      table.ftteFulltextIndices[1]->fiteTokenIndexHub->TokenIndex(0));
  TzfBaseIndicesEngine& ix = *table.ftteIndicesEngine;
  ASSERT_EQ(Db->TransactionStart(false, false), 0u);
  TzfServerTransaction* t = C->stcTransContext()->Transaction();
  ASSERT_NE(t, nullptr);
  ix.SetTransaction(t);
  auto& key = dynamic_cast<TzfBitArrayTokenKeyEngine&>(*plain.batiteIndexEngine->bieKeyEngine);
  uint8_t* k = key.AllocKey();
  key.InternalBuildKey(0, TzfWideString{u'b', u'e', u't', u'a'}, 0, k);
  auto path = plain.batiteIndexEngine->CreateIndexPath();
  TzfIndexNodeStore& store = ix.Indices().Store(plain.batiteIndexEngine->bieIndexNumber);
  ASSERT_TRUE(plain.batiteIndexEngine->FindKey(store, k, 0, 0, 0, *path, skaEqualFirst, nullptr));
  ASSERT_TRUE(plain.batiteIndexEngine->DeleteKey(store, k, path->RefNr, path.get()));
  key.FreeKey(k);
  ASSERT_EQ(Db->TransactionCommit(), 0u);
  CaptureLog log;
  zfSetStorageEventLog(&log);
  Delete(11);
  zfSetStorageEventLog(nullptr);
  Check("deleted");
  ASSERT_EQ(log.Entries.size(), 1u);
  EXPECT_NE(log.Entries[0].Msg.find(u"Full-text index \"Plain\": no array of token \"beta\""), UnicodeString::npos)
      << rtl::u8(log.Entries[0].Msg);
  EXPECT_EQ(log.Entries[0].Number, zfErrKeyViol);
}

}  // namespace
}  // namespace zf::test
