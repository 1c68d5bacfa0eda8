// Composite, no-null composite and reference key engines: key bytes, order, partial keys, nulls,
// key filters, the fields source over keys and the rendering of keys.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>

#include "dictionary/zfsdKeyDescriptor.h"
#include "index/zfsdKeyEngineComp.h"
#include "foundation/zfllExceptionData.h"
#include "index/zfsdKeyEngineRef.h"
#include "index/zfsdBookmarkHandling.h"
#include "tests/index/zfsrIndexTestUtil.h"

namespace zf::test {
namespace {

const rtl::Variant Null = rtl::Variant::Null();
rtl::Variant I(int32_t v) { return rtl::Variant(v); }
rtl::Variant S(const char16_t* s) { return rtl::Variant(UnicodeString(s)); }

using TBytes = std::vector<uint8_t>;

// GoogleTest builds a new fixture object for each test, so a test starts with an empty table and
// adds the fields it needs itself.
class KeyEngineTest : public IndexStarted {
 protected:
  std::unique_ptr<TzfBaseKeyEngine> Engine(TzfBaseKeyDescriptor& aKey) { return TzfBaseKeyEngine::CreateFor(aKey); }
  // The buffer is filled with 0xCC first, so a byte that BuildKey leaves unwritten shows up when a
  // test compares the whole key. aExpected is the result BuildKey must return: 0 when the record
  // gets a key, 1 when a filter keeps it out. The buffer is returned in both cases.
  TBytes Key(TzfBaseKeyEngine& e, const TBytes& aRecord, int64_t aRefNr = 0, bool aIgnoreFilter = false,
             uint32_t aExpected = 0) {
    TBytes k(e.bkeKeyLength, 0xCC);
    EXPECT_EQ(e.BuildKey(aRecord.data(), k.data(), aRefNr, aIgnoreFilter), aExpected);
    return k;
  }

  TTestTable table;
  // Refers to the descriptor inside table, so it has to stay declared after it: members are
  // initialised in declaration order.
  TzfFieldsDescriptor& fields = *table.Fields;
};

// A key descriptor class no engine is registered for.
class TOddKeyDescriptor : public TzfBaseKeyDescriptor {
 public:
  using TzfBaseKeyDescriptor::TzfBaseKeyDescriptor;
  // The class info carries the name the lookup works from. The error expected further down names
  // TzfOddKeyEngine, so the engine name comes from replacing Descriptor with Engine in the
  // descriptor's class name.
  const TzfRegisterableClass& ClassType() const override {
    static const TzfDictionaryItemClassInfo info(u"TzfOddKeyDescriptor", &TzfBaseKeyDescriptor::ClassInfo(), nullptr,
                                                 nullptr);
    return info;
  }
  int32_t GetKeyLength() override { return 4; }
};

TEST_F(KeyEngineTest, EnginesAreFoundByTheDescriptorsClassName) {
  AddTestField(fields, u"A", zftInt32, 0, 0, true);
  TzfCompKeyDescriptor comp(&table);
  comp.Add(0);
  TzfNoNullCompKeyDescriptor noNull(&table);
  noNull.Add(0);
  TzfRefKeyDescriptor ref(&table);
  EXPECT_EQ(UnicodeString(Engine(comp)->ClassName()), u"TzfCompKeyEngine");
  EXPECT_EQ(UnicodeString(Engine(noNull)->ClassName()), u"TzfNoNullCompKeyEngine");
  EXPECT_EQ(UnicodeString(Engine(ref)->ClassName()), u"TzfRefKeyEngine");

  TOddKeyDescriptor odd(&table);
  // The variable starts with a working engine so that the null check after the failed TryCreateFor
  // proves the old engine was dropped, not merely that nothing was assigned.
  std::unique_ptr<TzfBaseKeyEngine> e = Engine(comp);
  EXPECT_EQ(TzfBaseKeyEngine::TryCreateFor(odd, e), zfErrSubEngineNotSupported);
  EXPECT_EQ(e, nullptr);
  // CreateFor throws where TryCreateFor returns a code. The brackets repeat the error number in
  // hexadecimal and decimal: $3C8F is 15503.
  EXPECT_EQ(Outcome([&] { Engine(odd); }),
            u"!EzfBaseKeyEngineException #15503: ZofrinDB: Unknown Key engine: \"TzfOddKeyEngine\" [$3C8F/15503]");
  // The key engine of comp is known, so the failure below comes from the level beneath it:
  // checking a descriptor also looks up the engine named by its key field.
  comp.GetKeyField(0)->SetKeyFieldEngine(u"Missing");
  EXPECT_EQ(Outcome([&] { TzfBaseKeyEngine::CheckValidBaseFromDescriptor(comp); }),
            u"!EzfCompositeKeyFieldEngineException #15503: ZofrinDB: CompositeKeyFieldEngine \"Missing\" is not "
            u"registered [$3C8F/15503]");
}

TEST_F(KeyEngineTest, CompositeKeyBytes) {
  AddTestField(fields, u"I", zftInt32);
  AddTestField(fields, u"S", zftShortString, 3);
  AddTestField(fields, u"W", zftInt16);
  TzfCompKeyDescriptor key(&table);
  key.Add(0);
  key.Add(1);
  key.Add(2);
  auto e = Engine(key);
  // One flag byte, four bytes of Int32, a length byte plus three characters, and two bytes of
  // Int16: 1 + 4 + 4 + 2 = 11.
  ASSERT_EQ(e->bkeKeyLength, 11);
  // flags (cleared to $FF, the flags of fields 0 and 1 then cleared), Int32 5, ShortString "ab" in
  // 4 bytes, the null Int16 as zeros
  EXPECT_EQ(Key(*e, MakeRecord(fields, {I(5), S(u"ab"), Null})),
            (TBytes{0xFC, 0x05, 0x00, 0x00, 0x00, 0x02, 'a', 'b', 0x00, 0x00, 0x00}));
  // A newly allocated key is in the cleared state: the flag byte has its bits set, so the fields
  // count as null, and the value bytes are zero. BuildKey then clears the flag of a field that has
  // a value.
  uint8_t* cleared = e->AllocKey();
  EXPECT_EQ(TBytes(cleared, cleared + 11), (TBytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // FreeKey takes the pointer by reference and sets it to null. The BuildKey call at the end of
  // this block uses that null as its key buffer.
  e->FreeKey(cleared);
  EXPECT_EQ(cleared, nullptr);
  EXPECT_TRUE(e->KeyContainsNulls(Key(*e, MakeRecord(fields, {I(5), S(u"ab"), Null})).data()));
  // With three values present the flag byte is 0xF8: bits 3 to 7 belong to no field and stay set.
  // KeyContainsNulls must therefore look at the bits of existing fields and not test the byte
  // against zero.
  EXPECT_FALSE(e->KeyContainsNulls(Key(*e, MakeRecord(fields, {I(5), S(u"ab"), I(1)})).data()));
  // Record and key buffer are both null here, and the answer is an error code instead of an
  // exception.
  EXPECT_EQ(e->BuildKey(nullptr, cleared, 0, false), zfErrInvalidParam);

  // Nine key fields need two flag bytes.
  TzfCompKeyDescriptor nine(&table);
  // The same field may be added repeatedly. The number of key fields decides the size of the
  // flags, not the number of different table fields.
  for (int i = 0; i < 9; ++i) nine.Add(0);
  auto e9 = Engine(nine);
  EXPECT_EQ(e9->GetDataOffset(), 2);
  uint8_t* k9 = e9->AllocKey();
  EXPECT_EQ(k9[0], 0xFF);
  EXPECT_EQ(k9[1], 0xFF);
  // Byte 2 is the first value byte, directly behind the two flag bytes, which is why it is zero
  // and not 0xFF.
  EXPECT_EQ(k9[2], 0x00);
  e9->FreeKey(k9);
}

TEST_F(KeyEngineTest, NoNullKeyHasNoFlags) {
  AddTestField(fields, u"I", zftInt32, 0, 0, true);
  AddTestField(fields, u"S", zftNullString, 3, 0, true);
  TzfNoNullCompKeyDescriptor key(&table);
  key.Add(0);
  key.Add(1);
  auto e = Engine(key);
  // Four bytes of Int32 plus three characters and a terminator give 8, with no flag byte in front.
  ASSERT_EQ(e->bkeKeyLength, 8);
  // -2 is stored little-endian in two's complement as FE FF FF FF. The text "xy" is followed by
  // its terminator and zero padding up to the part's length.
  EXPECT_EQ(Key(*e, MakeRecord(fields, {I(-2), S(u"xy")})), (TBytes{0xFE, 0xFF, 0xFF, 0xFF, 'x', 'y', 0, 0}));
  EXPECT_EQ(e->GetDataOffset(), 0);
  // The key for 1 begins with the byte 0x01. Read as a flag byte it would mark field 0 as null, so
  // the engine must not look for flags when the data offset is 0.
  EXPECT_FALSE(e->KeyContainsNulls(Key(*e, MakeRecord(fields, {I(1), S(u"a")})).data()));
  // The Int32 parts are equal, so the result comes from the second field, where "b" sorts before
  // "c".
  const auto a = Key(*e, MakeRecord(fields, {I(1), S(u"b")})), b = Key(*e, MakeRecord(fields, {I(1), S(u"c")}));
  EXPECT_EQ(e->CompareKey(a.data(), b.data()), -1);
}

TEST_F(KeyEngineTest, NullsSortByTheNullBehaviour) {
  AddTestField(fields, u"I", zftInt32);
  struct TCase {
    TzfNullBehaviour Behaviour;
    bool Ascend;
    // Result of comparing null with a value. nbTop puts null first in both directions, and
    // nbBottom puts it last. nbAsAscend treats null as the lowest value and lets the direction
    // turn it round, so it comes last in a descending key.
    int NullAgainstValue;
  } cases[] = {{nbTop, true, -1}, {nbBottom, true, 1}, {nbAsAscend, false, 1}, {nbAsAscend, true, -1},
               {nbTop, false, -1}};
  for (const auto& c : cases) {
    TzfCompKeyDescriptor key(&table);
    TzfKeyFieldDescriptor* kf = key.Add(0);
    kf->SetNullBehaviour(c.Behaviour);
    kf->SetAscend(c.Ascend);
    auto e = Engine(key);
    // A negative value is used because a null part is stored as zeros. Compared by bytes alone,
    // null would be 0 and sort after -100 in an ascending key, while nbTop expects it before. The
    // flags have to decide ahead of the value.
    const auto n = MakeRecord(fields, {Null}), v = MakeRecord(fields, {I(-100)});
    const auto kn = Key(*e, n), kv = Key(*e, v);
    EXPECT_EQ(e->CompareKey(kn.data(), kv.data()), c.NullAgainstValue);
    EXPECT_EQ(e->CompareKey(kv.data(), kn.data()), -c.NullAgainstValue);
    EXPECT_EQ(e->CompareKey(kn.data(), kn.data()), 0);
    // The record comparison reads null from the records themselves and has to reach the result the
    // built keys gave.
    EXPECT_EQ(e->CompareRecord(n.data(), v.data()), c.NullAgainstValue);
  }
}

TEST_F(KeyEngineTest, NullFirstFieldsCompareByTheNextField) {
  AddTestField(fields, u"A", zftInt32);
  AddTestField(fields, u"B", zftInt32);
  TzfCompKeyDescriptor key(&table);
  key.Add(0);
  key.Add(1);
  auto e = Engine(key);
  // Both keys have null in A. Two nulls count as equal, so the comparison moves on to B and 1
  // against 2 gives -1. Stopping at the first null would make these keys equal.
  const auto a = Key(*e, MakeRecord(fields, {Null, I(1)})), b = Key(*e, MakeRecord(fields, {Null, I(2)}));
  EXPECT_EQ(e->CompareKey(a.data(), b.data()), -1);
}

TEST_F(KeyEngineTest, FilteringNullBehavioursKeepRecordsOutOfTheIndex) {
  AddTestField(fields, u"A", zftInt32);
  TzfCompKeyDescriptor key(&table);
  TzfKeyFieldDescriptor* kf = key.Add(0);
  kf->SetNullBehaviour(nbFilterNull);
  auto e = Engine(key);
  // Result 1 says the record gets no key. The flag byte of the buffer is still 0xFF, as field 0 is
  // null.
  EXPECT_EQ(Key(*e, MakeRecord(fields, {Null}), 0, false, 1)[0], 0xFF);
  const auto ignored = Key(*e, MakeRecord(fields, {Null}), 0, true, 0);
  EXPECT_EQ(ignored[0], 0xFF);  // the flag stays set
  kf->SetNullBehaviour(nbFilterNonNull);
  // A second engine is created after the behaviour is changed, so the checks below do not depend
  // on whether the first one would notice. The roles are now swapped: the record with 3 is kept
  // out and the null record gets a key.
  auto f = Engine(key);
  Key(*f, MakeRecord(fields, {I(3)}), 0, false, 1);
  Key(*f, MakeRecord(fields, {Null}), 0, false, 0);
  Key(*f, MakeRecord(fields, {I(3)}), 0, true, 0);
}

TEST_F(KeyEngineTest, KeyFilterDecidesWhichRecordsGetKeys) {
  AddTestField(fields, u"A", zftInt32);
  TzfCompKeyDescriptor key(&table);
  key.Add(0);
  TBlobBuilder b;
  const uint16_t field = b.Field(1, "A");
  const uint16_t three = b.Const<int32_t>(fldINT32, 3);
  // The root node compares field A with the constant 3 by greater-than, so the filter reads A > 3.
  // The record with 2 fails it and the one with 4 passes.
  b.SetRoot(nodeBINARY, canGT, {field, three});
  // The key descriptor takes ownership of the filter descriptor. This must happen before the
  // engine is created, since the next lines expect the new engine to hold an active filter.
  key.SetFilter(std::make_unique<TzfSimpleExpressionFilterDescriptor>(b.Build(), -1));
  auto e = Engine(key);
  ASSERT_NE(e->bkeFilter, nullptr);
  EXPECT_TRUE(e->bkeFilter->IsActive());
  const auto low = MakeRecord(fields, {I(2)}), high = MakeRecord(fields, {I(4)});
  Key(*e, low, 0, false, 1);
  // With aIgnoreFilter set, the same record that was refused a moment ago gets its key and the
  // result is 0.
  Key(*e, low, 0, true, 0);
  Key(*e, high, 0, false, 0);
  // Comparing records never applies the filter.
  EXPECT_EQ(e->TzfBaseKeyEngine::CompareRecord(low.data(), 0, low.data(), 0, 0, 0), 0);
  EXPECT_EQ(e->CompareRecord(low.data(), high.data()), -1);
}

// FieldCount is the number of leading fields compared whole, with 0 meaning the full key when
// PartialLen is also 0. A PartialLen other than 0 adds a prefix of the field that follows them.
// Counts beyond the key's fields are capped.
struct TPartialKeyCase {
  int32_t FieldCount, PartialLen;
  int Expected;
};

TEST_F(KeyEngineTest, FieldCountsAndPartialLengths) {
  AddTestField(fields, u"A", zftShortString, 8);
  AddTestField(fields, u"B", zftShortString, 8);
  TzfCompKeyDescriptor key(&table);
  key.Add(0);
  key.Add(1);
  auto e = Engine(key);
  const auto r1 = MakeRecord(fields, {S(u"abc"), S(u"xyz1")}), r2 = MakeRecord(fields, {S(u"abc"), S(u"xyz2")});
  const auto r3 = MakeRecord(fields, {S(u"abd9"), S(u"a")});
  const auto k1 = Key(*e, r1), k2 = Key(*e, r2), k3 = Key(*e, r3);
  // The keys are ("abc", "xyz1") and ("abc", "xyz2"). {1, 3} compares "abc" whole and then "xyz"
  // with "xyz", giving 0, while {1, 4} reaches the last digit and gives -1. In {2, 3} no third
  // field is left to take a prefix of, so the second is compared by its prefix and the result is 0
  // again.
  const TPartialKeyCase sameFirst[] = {{0, 0, -1}, {1, 0, 0}, {1, 3, 0}, {1, 4, -1}, {2, 0, -1},
                                       {2, 3, 0},  {5, 0, -1}, {0, 3, 0}, {0, zfPartialLenOfFirst, 0}};
  for (const auto& c : sameFirst) {
    SCOPED_TRACE(c.FieldCount * 1000 + c.PartialLen % 1000);
    EXPECT_EQ(e->CompareKey(k1.data(), k2.data(), c.FieldCount, c.PartialLen), c.Expected);
    EXPECT_EQ(e->CompareRecord(r1.data(), 0, r2.data(), 0, c.FieldCount, c.PartialLen), c.Expected);
  }
  // With field count 0 a partial length looks at the first field's prefix only.
  EXPECT_EQ(e->CompareKey(k1.data(), k3.data(), 0, 2), 0);
  // The first fields are "abc" and "abd9": two characters are equal, and the third gives c before
  // d.
  EXPECT_EQ(e->CompareKey(k1.data(), k3.data(), 0, 3), -1);
  EXPECT_EQ(e->CompareKey(k1.data(), k3.data()), e->CompareKey(k1.data(), k3.data(), 0, 0));
}

TEST_F(KeyEngineTest, RecordComparisonsAgreeWithKeyComparisons) {
  AddTestField(fields, u"A", zftWideString, 6);
  AddTestField(fields, u"B", zftDouble);
  AddTestField(fields, u"C", zftShortString, 20);
  TzfCompKeyDescriptor key(&table);
  key.Add(0)->SetAscend(false);
  key.Add(1)->SetNullBehaviour(nbBottom);
  // Keeping three characters makes the first and last record equal in this key: "abcdef" and
  // "abcxx" both become "abc", and their other fields match. A record comparison that looked at
  // the full text would disagree with the keys.
  key.Add(2)->SetOverrideLengthChars(3);
  auto e = Engine(key);
  const std::vector<TBytes> records = {
      MakeRecord(fields, {S(u"b"), rtl::Variant(1.5), S(u"abcdef")}), MakeRecord(fields, {S(u"b"), Null, S(u"abc")}),
      MakeRecord(fields, {S(u"a"), rtl::Variant(-1.0), Null}),        MakeRecord(fields, {Null, Null, S(u"abz")}),
      MakeRecord(fields, {S(u"b"), rtl::Variant(1.5), S(u"abcxx")}),
  };
  // The pairs run in both orders and include each record with itself: 5 x 5 pairs with three field
  // counts are 75 comparisons. The order itself is not written down, just that records and keys
  // agree on it.
  for (const TBytes& a : records)
    for (const TBytes& b : records) {
      const auto ka = Key(*e, a), kb = Key(*e, b);
      for (int32_t count : {0, 1, 2})
        EXPECT_EQ(e->CompareRecord(a.data(), 0, b.data(), 0, count, 0), e->CompareKey(ka.data(), kb.data(), count, 0));
    }
}

// The whole-key comparison of the composite engine, field by field through each key field
// engine's CompareKey: what the in-line comparisons must agree with.
int8_t ThroughFieldEngines(TzfCompKeyEngine& e, const uint8_t* a, const uint8_t* b, int32_t aFieldCount) {
  // A data offset of 0 means the key has no flag bytes. Its first byte is then a value and must
  // not be read as null flags.
  const bool flags = e.GetDataOffset() > 0;
  const int32_t m = aFieldCount == 0 ? e.ckeKeyFieldCount : std::min(aFieldCount, e.ckeKeyFieldCount);
  for (int32_t i = 0; i < m; ++i) {
    // Field i has bit i % 8 of byte i / 8, so field 8 is bit 0 of the second byte. The shift binds
    // tighter than the mask, so the expression yields that single bit.
    const bool na = flags && (a[i / 8] >> (i % 8) & 1) != 0, nb = flags && (b[i / 8] >> (i % 8) & 1) != 0;
    if (na && nb) continue;
    const int8_t invert = e.ckeKeyFieldInvertNull[static_cast<size_t>(i)];
    // An entry of 1 puts null before values and -1 puts it after them. With 1, null against a
    // value returns -1 and a value against null returns 1.
    if (na || nb) return static_cast<int8_t>(na ? -invert : invert);
    // The field engine's result already includes the ascending or descending direction, so it is
    // returned as it is.
    const int8_t r = e.KeyFieldEngine(i).CompareKey(a + e.PartOffset(i), b + e.PartOffset(i));
    if (r != 0) return r;
  }
  return 0;
}

TEST_F(KeyEngineTest, InLineComparisonsOrderAsTheFieldEngines) {
  // Raw field values (std::nullopt: NULL); NaN, signed zeros and infinities among the reals.
  using TValue = std::optional<TBytes>;
  auto raw = [](auto v) {
    TBytes b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return TValue(b);
  };
  // Lays the text out as a ShortString field: length byte, characters, zero padding. The text must
  // not be longer than aWidth, since the copy does not check it.
  auto shortText = [](std::string s, size_t aWidth) {
    TBytes b(aWidth + 1, 0);
    b[0] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return TValue(b);
  };
  // "abc" with width 6 and 'x' becomes a, b, c, 0, x, x, x. It must compare equal to the same text
  // padded with zeros, which catches a comparison that runs over the full width. The text must fit
  // aWidth so that its terminator stays inside the buffer.
  auto nullText = [](std::string s, size_t aWidth, uint8_t aAfter) {
    TBytes b(aWidth + 1, aAfter);  // bytes after the terminator are not part of the text
    std::memcpy(b.data(), s.data(), s.size());
    b[s.size()] = 0;
    return TValue(b);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const float nanF = std::numeric_limits<float>::quiet_NaN();
  struct TCase {
    const char* Name;
    TzfFieldType Type;
    int32_t Units;
    TzfKeyPartCompare Kind;  // the comparison the engine takes (ascending, no locale)
    std::vector<TValue> Values;
  };
  // The values are raw bytes, so patterns such as a Boolean of 2, a NaN with its sign bit set or a
  // negative zero reach the comparison unchanged. The large unsigned values, such as 0x80000000,
  // would sort wrongly if read as signed.
  const std::vector<TCase> cases = {
      {"Int32", zftInt32, 0, kpcInt32,
       {raw(int32_t(-5)), raw(int32_t(0)), raw(int32_t(7)), raw(INT32_MIN), raw(INT32_MAX), raw(int32_t(-1)), {}}},
      {"Int8", zftInt8, 0, kpcInt8, {raw(int8_t(-128)), raw(int8_t(-1)), raw(int8_t(0)), raw(int8_t(127)), {}}},
      {"Int16", zftInt16, 0, kpcInt16, {raw(int16_t(-300)), raw(int16_t(2)), raw(int16_t(-1)), raw(INT16_MAX), {}}},
      {"Int64", zftInt64, 0, kpcInt64,
       {raw(int64_t(-1)), raw(INT64_MIN), raw(INT64_MAX), raw(int64_t(1) << 40), raw(int64_t(0)), {}}},
      {"Byte", zftByte, 0, kpcUInt8, {raw(uint8_t(0)), raw(uint8_t(200)), raw(uint8_t(7)), {}}},
      {"Word16", zftWord16, 0, kpcUInt16, {raw(uint16_t(0x8000)), raw(uint16_t(1)), raw(uint16_t(0xFFFF)), {}}},
      {"Word32", zftWord32, 0, kpcUInt32, {raw(uint32_t(0x80000000u)), raw(uint32_t(1)), raw(uint32_t(0)), {}}},
      {"AutoInc", zftAutoInc, 0, kpcUInt32, {raw(uint32_t(3)), raw(uint32_t(0xFFFFFFFFu)), raw(uint32_t(2)), {}}},
      {"Boolean", zftBoolean, 0, kpcBoolean, {raw(uint8_t(0)), raw(uint8_t(1)), raw(uint8_t(2)), {}}},
      {"Currency", zftCurrency, 0, kpcInt64, {raw(int64_t(-10000)), raw(int64_t(10000)), {}}},
      {"Date", zftDate, 0, kpcInt32, {raw(int32_t(738000)), raw(int32_t(-3)), {}}},
      {"Double", zftDouble, 0, kpcDouble,
       {raw(-1.5), raw(0.0), raw(-0.0), raw(inf), raw(-inf), raw(nan), raw(-nan), raw(2.25), {}}},
      {"DateTime", zftDateTime, 0, kpcDouble, {raw(46000.5), raw(-700000.25), raw(nan), {}}},
      {"Single", zftSingle, 0, kpcSingle, {raw(-1.5f), raw(0.0f), raw(-0.0f), raw(nanF), raw(3.0f), {}}},
      {"ShortString", zftShortString, 6, kpcShortText,
       {shortText("abc", 6), shortText("ab", 6), shortText("", 6), shortText("abd", 6), shortText("ABC", 6),
        shortText("\xE9t\xE9", 6), shortText("abcdef", 6), {}}},
      {"NullString", zftNullString, 6, kpcNullText,
       {nullText("abc", 6, 0), nullText("abc", 6, 'x'), nullText("ab", 6, 'z'), nullText("", 6, 1),
        nullText("\x80z", 6, 0), nullText("abcdef", 6, 0), nullText("ABC", 6, 0), {}}},
      {"ByteArray", zftByteArray, 4, kpcBytes,
       {TValue(TBytes{0, 0, 0, 1}), TValue(TBytes{0xFF, 0, 0, 0}), TValue(TBytes{0, 0, 0, 0}),
        TValue(TBytes{0x7F, 0xFF, 0xFF, 0xFF}), {}}},
  };
  struct TVariant {
    bool Ascend;
    TzfNullBehaviour Nulls;
    bool IgnoreCase;
    uint32_t Locale;
  };
  const TVariant variants[] = {{true, nbTop, false, 0},   {false, nbTop, false, 0},   {true, nbBottom, false, 0},
                               {false, nbAsAscend, false, 0}, {true, nbTop, true, 0}, {true, nbTop, false, 1033},
                               {false, nbTop, true, 1033}};
  for (const TCase& c : cases) {
    TTestTable t;
    TzfFieldDescriptor* field = AddTestField(*t.Fields, u"A", c.Type, c.Units);
    AddTestField(*t.Fields, u"B", zftInt32);
    const bool text = c.Type == zftShortString || c.Type == zftNullString;
    for (const TVariant& v : variants) {
      // Case folding and locales concern text, so the other types run the first four variants and
      // text runs all seven. The skip comes before the locale is added, so nothing is left on the
      // field.
      if ((v.IgnoreCase || v.Locale != 0) && !text) continue;
      SCOPED_TRACE(std::string(c.Name) + (v.Ascend ? " asc" : " desc") + " nulls " + std::to_string(static_cast<int>(v.Nulls)) +
                   (v.IgnoreCase ? " folded" : "") + " locale " + std::to_string(v.Locale));
      if (v.Locale) field->AddLocaleDescriptor(nullptr)->SetLocale(static_cast<int32_t>(v.Locale));
      // One key on the field alone, one with a second field after it (ties decided there), and
      // the same two without null flags where no value is NULL.
      TzfCompKeyDescriptor one(&t), two(&t);
      for (TzfCompKeyDescriptor* d : {&one, &two}) {
        // SetIgnoreCase belongs to the text key field class, so text fields ask for that class
        // explicitly. The static_cast below relies on it.
        TzfKeyFieldDescriptor* kf = d->Add(0, text ? &TzfTextKeyFieldDescriptor::ClassInfo() : nullptr);
        kf->SetAscend(v.Ascend);
        kf->SetNullBehaviour(v.Nulls);
        if (v.IgnoreCase) static_cast<TzfTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
      }
      // The second field runs in the opposite direction to most first fields, so a tie on the
      // first puts 4 before -1. A comparison that carried the first field's direction over would
      // fail here.
      two.Add(1)->SetAscend(false);
      for (TzfCompKeyDescriptor* d : {&one, &two}) {
        auto engine = Engine(*d);
        auto& e = static_cast<TzfCompKeyEngine&>(*engine);
        // Folding or a locale rules out an in-line comparison, and the engine has to call the
        // field engine instead. Direction and null behaviour do not change the kind.
        EXPECT_EQ(e.KeyFieldEngine(0).ckfePartCompare, v.IgnoreCase || v.Locale != 0 ? kpcCall : c.Kind);
        std::vector<TBytes> keys;
        for (const TValue& value : c.Values)
          for (int32_t second : {-1, 4}) {
            TBytes r(static_cast<size_t>(t.Fields->GetRecordLength()));
            t.Fields->InitRecord(r.data());
            // For std::nullopt the field stays as InitRecord left it, which is null.
            if (value) t.Fields->SetRecordField(0, r.data(), value->data());
            t.Fields->SetRecordField(1, r.data(), &second);
            keys.push_back(Key(e, r));
          }
        for (const TBytes& a : keys)
          for (const TBytes& b : keys)
            for (int32_t count : {0, 1, 2, 3})
              ASSERT_EQ(e.CompareKey(a.data(), b.data(), count, 0), ThroughFieldEngines(e, a.data(), b.data(), count));
      }
      // The field is shared by the variants of a type, so the locale has to go before the next
      // variant, which may expect none.
      if (v.Locale) field->RemoveLocaleDescriptor();
    }
  }
}

TEST_F(KeyEngineTest, KeysAsAFieldsSource) {
  auto* name = AddTestField(fields, u"Name", zftShortString, 10);
  AddTestField(fields, u"N", zftInt32);
  TzfCompKeyDescriptor key(&table);
  key.Add(0)->SetKeyFieldEngine(u"NumbersOnly");
  key.Add(1);
  auto e = Engine(key);
  EXPECT_EQ(e->GetFieldCount(), 2);
  // A key part made by a named engine does not hold the field's own value, so it is found under
  // the field name with the engine name appended. The plain name finds nothing, while N, which
  // uses the default engine, keeps its name.
  EXPECT_EQ(e->GetFieldFromName(u"name_numbersonly"), 0);
  EXPECT_EQ(e->GetFieldFromName(u"Name"), -1);
  EXPECT_EQ(e->GetFieldFromName(u"N"), 1);
  const auto k = Key(*e, MakeRecord(fields, {S(u"a1b2"), Null}));
  uint16_t type = 99, size = 99, cp = 99;
  bool isNull = false;
  const uint8_t* value = nullptr;
  ASSERT_TRUE(e->GetFieldForFilter(0, nullptr, k.data(), type, size, isNull, value, cp));
  EXPECT_EQ(type, static_cast<uint16_t>(zftShortString));
  // The size is the length of the text present, not the width of the part, and value points behind
  // the length byte: "a1b2" leaves the two digits "12".
  EXPECT_EQ(size, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), 2), "12");
  // Index -1 leaves the choice to the name. The second field is null, so the call succeeds with
  // isNull set and no value pointer.
  ASSERT_TRUE(e->GetFieldForFilter(-1, "N", k.data(), type, size, isNull, value, cp));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(value, nullptr);
  type = 99;
  EXPECT_FALSE(e->GetFieldForFilter(2, nullptr, k.data(), type, size, isNull, value, cp));
  // When a name is given it decides, even though index 0 would be valid. An unknown name fails,
  // and the output stays as the caller set it.
  EXPECT_FALSE(e->GetFieldForFilter(0, "Nope", k.data(), type, size, isNull, value, cp));
  EXPECT_EQ(type, 99);  // untouched
  IzfFieldInfo* info = nullptr;
  e->GetFieldInfo(0, info);
  // The field info describes the table field, so it gives the plain name without the engine's
  // suffix.
  EXPECT_EQ(info->GetName(), name->fdName);
}

TEST_F(KeyEngineTest, KeysRenderedAsText) {
  AddTestField(fields, u"I", zftInt32);
  AddTestField(fields, u"W", zftWideString, 10);
  AddTestField(fields, u"F", zftWideString, 8, 1);  // decimals above 0: fixed-width
  TzfCompKeyDescriptor key(&table);
  key.Add(0);
  key.Add(1);
  key.Add(2);
  auto e = Engine(key);
  // Nulls are written as the bare word NULL. Text is put in single quotes with inner quotes
  // doubled, so a text reading "NULL" stays distinguishable.
  EXPECT_EQ(e->KeyAsString(Key(*e, MakeRecord(fields, {I(5), Null, Null})).data()), u"5, NULL, NULL");
  // Variable-width text reads back as written, fixed-width text padded to its width.
  EXPECT_EQ(e->KeyAsString(Key(*e, MakeRecord(fields, {I(-1), S(u"O'Neil"), S(u"ab")})).data()),
            u"-1, 'O''Neil', 'ab      '");
  // The key has fields 0 to 2, so 3 is the first index out of range.
  EXPECT_EQ(Outcome([&] { e->KeyAsVariant(Key(*e, MakeRecord(fields, {I(5), Null, Null})).data(), 3); }),
            u"!EzfCompKeyEngineException #9999: ZofrinDB: Invalid descriptor number. [$270F/9999]");
  EXPECT_EQ(e->KeyAsVariant(Key(*e, MakeRecord(fields, {I(5), Null, Null})).data(), 0).AsString(), u"5");
}

TEST_F(KeyEngineTest, EnginesAndKeysDescribeThemselvesInExceptionData) {
  AddTestField(fields, u"Qty", zftInt32);
  TzfCompKeyDescriptor key(&table);
  key.Add(0);
  TBlobBuilder b;
  b.SetRoot(nodeCONTINUE, 0, {1});
  // The readable text "Qty > 0" is passed beside the expression itself, and the exception data
  // must show it. The Key call below expects 0, so this filter has to let the record through.
  key.SetFilter(std::make_unique<TzfSimpleExpressionFilterDescriptor>(b.Build(), 1252, u"Qty > 0"));
  auto e = Engine(key);
  auto c = zfCreateExceptionDataContainer(u"E");
  e->AddExceptionData(*c);
  e->KeyAsExceptionData(Key(*e, MakeRecord(fields, {I(42)})).data(), *c);
  const UnicodeString text = c->ToString();
  // The container receives the engine's own data and the key's value, 42. The check is for the
  // presence of these parts, not for their order or layout.
  for (const char16_t* part : {u"TzfCompKeyEngine", u"KeyLength", u"zftInt32", u"TzfSimpleExpressionFilterEngine",
                               u"Active", u"Qty > 0", u"CodePage", u"42"})
    EXPECT_NE(text.find(part), UnicodeString::npos) << rtl::u8(part) << "\n" << rtl::u8(text);
}

TEST_F(KeyEngineTest, ReferenceKeys) {
  TzfRefKeyDescriptor key(&table);
  auto e = Engine(key);
  ASSERT_EQ(e->bkeKeyLength, 8);
  // The record contents play no part in a reference key. It is the 64-bit record number in
  // little-endian order, so 0x0102030405060708 is stored as 8, 7, 6 down to 1.
  const auto minus = Key(*e, TBytes(4), -1), zero = Key(*e, TBytes(4), 0), big = Key(*e, TBytes(4), 0x0102030405060708);
  EXPECT_EQ(minus, TBytes(8, 0xFF));
  EXPECT_EQ(big, (TBytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // The numbers compare as signed. Taken as unsigned, the eight 0xFF bytes of -1 would be the
  // largest key instead of sorting before 0.
  EXPECT_EQ(e->CompareKey(minus.data(), zero.data()), -1);
  // Field count and partial length have no effect on a key that is one number.
  EXPECT_EQ(e->CompareKey(big.data(), zero.data(), 5, 5), 1);
  // The record pointers are not read, so null is accepted, and 7 against 3 decides the result.
  EXPECT_EQ(e->CompareRecord(nullptr, 7, nullptr, 3), 1);
  EXPECT_EQ(e->CompareRecord(nullptr, nullptr), 0);
  EXPECT_EQ(e->KeyAsString(minus.data()), u"-1");
  EXPECT_EQ(e->GetFieldFromName(u"refnr"), 0);
  uint16_t type = 0, size = 9, cp = 9;
  bool isNull = true;
  const uint8_t* value = nullptr;
  // The outputs start with values the call has to overwrite, such as isNull being true. The
  // returned pointer leads into the key itself, so it is valid as long as the key buffer is.
  ASSERT_TRUE(e->GetFieldForFilter(0, nullptr, big.data(), type, size, isNull, value, cp));
  EXPECT_EQ(type, static_cast<uint16_t>(zftInt64));
  EXPECT_FALSE(isNull);
  EXPECT_EQ(value, big.data());
  EXPECT_FALSE(e->GetFieldForFilter(1, nullptr, big.data(), type, size, isNull, value, cp));
  EXPECT_EQ(Outcome([&] { e->KeyAsVariant(big.data(), 1); }),
            u"!EzfRefKeyEngineException #9999: ZofrinDB: Invalid descriptor number. [$270F/9999]");
}

// The whole key as a value: one field gives the value itself, more give a variant array of one
// element per field (Null for a null field); an on-key bookmark of the index reads the same.
TEST_F(KeyEngineTest, WholeKeyAsVariant) {
  AddTestField(fields, u"I", zftInt32);
  AddTestField(fields, u"W", zftWideString, 10);
  AddTestField(fields, u"L", zftInt64);
  // Renders a variant: an array as its elements in brackets.
  std::function<UnicodeString(const rtl::Variant&)> render = [&](const rtl::Variant& v) -> UnicodeString {
    if (v.IsNull()) return u"NULL";
    if (!v.IsArray()) return v.AsString();
    UnicodeString s = u"[";
    // Elements run from 0 to the high bound inclusive, and each is rendered by the same function,
    // so a null element prints as NULL inside the brackets.
    for (int32_t i = 0; i <= rtl::VarArrayHighBound(v, 1); ++i) s += (i ? u"|" : u"") + render(v.GetElement(i));
    return s + u"]";
  };
  // Fields says how many leading fields form the key, while A, B and C fill the record in each
  // case. The same 7 gives plain "7" for a one-field key and "[7|x]" for two fields.
  const struct {
    int32_t Fields;
    rtl::Variant A, B, C;
    const char16_t* Whole;
  } cases[] = {
      {1, I(7), S(u"x"), I(9), u"7"},
      {1, Null, S(u"x"), I(9), u"NULL"},
      {2, I(7), S(u"x"), I(9), u"[7|x]"},
      {2, I(7), Null, I(9), u"[7|NULL]"},
      {3, I(7), S(u"x"), I(9), u"[7|x|9]"},
      {3, Null, Null, Null, u"[NULL|NULL|NULL]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Whole));
    TzfCompKeyDescriptor key(&table);
    for (int32_t f = 0; f < c.Fields; ++f) key.Add(f);
    auto e = Engine(key);
    const TBytes k = Key(*e, MakeRecord(fields, {c.A, c.B, c.C}));
    // Index -1 asks for the whole key instead of one field.
    EXPECT_EQ(render(e->KeyAsVariant(k.data(), -1)), c.Whole);
    // The bookmark of a path on this key answers the same value.
    TzfBookmarkHandler h(2, e.get());
    TBytes bookmark(h.BookmarkSize());
    // The bookmark is written from the finished key with the position ippOnKey. Reading it back
    // needs the key engine to interpret those bytes, and e stays its owner and outlives the
    // handler.
    h.WriteBookmark(bookmark.data(), ippOnKey, true, false, 11, k.data());
    rtl::Variant v;
    ASSERT_EQ(h.BookmarkAsVariant(bookmark.data(), h.BookmarkSize(), v), 0u);
    EXPECT_EQ(render(v), c.Whole);
  }
}

}  // namespace
}  // namespace zf::test
