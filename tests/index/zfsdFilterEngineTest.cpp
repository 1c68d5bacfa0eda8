// Filter framework: descriptor streams, engines by name, identities, switching, callback filters,
// SQL filters without an SQL layer, and hubs.
#include <gtest/gtest.h>

#include <set>

#include "foundation/zfllStreams.h"
#include "index/zfsdFilterEngineCallback.h"
#include "index/zfsdFilterEngineHub.h"
#include "index/zfsdFilterEngineSQL.h"
#include "index/zfsdFilterEngineSimpleExpression.h"
#include "tests/index/zfsrIndexTestUtil.h"

namespace zf::test {
namespace {

using TBytes = std::vector<uint8_t>;

class FilterEngineTest : public IndexStarted {
 protected:
  // The hook is global, and the SQL test both assigns it and begins by expecting an error while it
  // is null. Clearing it after each test keeps results independent of run order.
  void TearDown() override { SqlFilterStatementClass = nullptr; }

  // The descriptor read from aBytes, or the code.
  uint32_t Read(const TBytes& aBytes, std::unique_ptr<TzfBaseFilterDescriptor>& aFilter) {
    TzfMemoryStream s(-1);
    LoadBytes(s, aBytes);
    return TzfBaseFilterDescriptor::CreateFromStream(s, aFilter);
  }
  TBytes Written(TzfBaseFilterDescriptor& aFilter, int32_t aVersion) {
    TzfMemoryStream s(-1);
    EXPECT_EQ(aFilter.WriteToStream(s, aVersion), zfErrNone);
    return StreamBytes(s);
  }
  // The frame is one length byte, the name in 8-bit characters and then the body, with no
  // terminator or total length. For TzfSqlFilterDescriptor the first byte is 22. The cast keeps
  // the low byte, so names passed here must not exceed 255 characters.
  static TBytes Framed(const std::string& aName, TBytes aBody) {
    TBytes b{static_cast<uint8_t>(aName.size())};
    b.insert(b.end(), aName.begin(), aName.end());
    b.insert(b.end(), aBody.begin(), aBody.end());
    return b;
  }
  // The descriptor dies when this returns, so the engine has to hold its own copy of the cookie
  // and function. The function keeps the raw aCalls pointer, and the counter must therefore
  // outlive the engine and its duplicates.
  std::unique_ptr<TzfBaseFilterEngine> Callback(int32_t aCookie, bool aResult, int* aCalls = nullptr) {
    TzfCallbackFilterDescriptor d(aCookie, [aResult, aCalls](int32_t, const uint8_t*) {
      if (aCalls) ++*aCalls;
      return aResult;
    });
    return TzfBaseFilterEngine::CreateFor(d, nullptr);
  }

  const uint8_t buffer[4] = {1, 2, 3, 4};
};

TEST_F(FilterEngineTest, DescriptorStreamFrame) {
  std::unique_ptr<TzfBaseFilterDescriptor> f;
  EXPECT_EQ(Read({}, f), zfErrInvalidParam);
  EXPECT_EQ(Read({5, 'T', 'z'}, f), zfErrInvalidParam);
  EXPECT_EQ(Read({0}, f), zfErrNotSupported);
  EXPECT_EQ(f, nullptr);
  // The name without "Descriptor" finds the class registered with it.
  ASSERT_EQ(Read(Framed("TzfSimpleExpressionFilter", {1, 0, 0}), f), zfErrNone);
  // The body {1, 0, 0} is version 1 with a 16-bit blob length of 0. The object reports its full
  // registered name, not the short one read from the stream.
  EXPECT_EQ(UnicodeString(f->ClassName()), u"TzfSimpleExpressionFilterDescriptor");
  // Classes without a stream form.
  EXPECT_EQ(Read(Framed("TzfCallbackFilterDescriptor", {}), f), zfErrNotSupported);
  EXPECT_EQ(Read(Framed("TzfFilterDescriptorHub", {}), f), zfErrNotSupported);
  TzfCallbackFilterDescriptor cb(1, nullptr);
  TzfMemoryStream s(-1);
  EXPECT_EQ(cb.WriteToStream(s, 30900), zfErrNotSupported);
  // The refusal has to come before the class name goes out, or the stream would keep a frame
  // without a body.
  EXPECT_EQ(s.Size(), 0);
}

TEST_F(FilterEngineTest, SimpleExpressionDescriptorStreams) {
  const TBytes blob = {1, 2, 3};
  const std::string name = "TzfSimpleExpressionFilterDescriptor";
  struct TCase {
    int32_t CodePage;
    const char16_t* Text;
    // The client's version caps the format. A code page of 1250 is dropped for 30001, giving
    // version 1 or 3 depending on the text, while 30002 gets version 4 even with an empty text.
    int32_t Version;
    // Layout: version byte, 16-bit blob length, blob, then from version 3 on a 16-bit character
    // count with UTF-16 text, and in version 4 a 32-bit code page. Numbers are little-endian: 1250
    // is 0x04E2 and appears as E2 04 00 00.
    TBytes Body;
  } cases[] = {
      {-1, u"", 30900, {1, 3, 0, 1, 2, 3}},
      {-1, u"A", 30900, {3, 3, 0, 1, 2, 3, 1, 0, 'A', 0}},
      {1250, u"", 30001, {1, 3, 0, 1, 2, 3}},
      {1250, u"\u0161", 30001, {3, 3, 0, 1, 2, 3, 1, 0, 0x61, 0x01}},
      {1250, u"", 30002, {4, 3, 0, 1, 2, 3, 0, 0, 0xE2, 0x04, 0, 0}},
  };
  for (const auto& c : cases) {
    TzfSimpleExpressionFilterDescriptor d(blob, c.CodePage, c.Text);
    const TBytes bytes = Written(d, c.Version);
    EXPECT_EQ(bytes, Framed(name, c.Body));
    std::unique_ptr<TzfBaseFilterDescriptor> f;
    ASSERT_EQ(Read(bytes, f), zfErrNone);
    auto* back = dynamic_cast<TzfSimpleExpressionFilterDescriptor*>(f.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->bsfdExpression, blob);
    EXPECT_EQ(back->bsfdFilterText, c.Text);
    EXPECT_EQ(back->bsfdCodePage, c.Body[0] == 4 ? c.CodePage : -1);
  }
  // Version 2 carries 8-bit text and no code page.
  std::unique_ptr<TzfBaseFilterDescriptor> f;
  ASSERT_EQ(Read(Framed(name, {2, 1, 0, 9, 2, 0, 'h', 'i'}), f), zfErrNone);
  auto* v2 = static_cast<TzfSimpleExpressionFilterDescriptor*>(f.get());
  EXPECT_EQ(v2->bsfdFilterText, u"hi");
  EXPECT_EQ(v2->bsfdCodePage, -1);
  // Refused: versions 0 and 6, a short text, a short code page, a blob shorter than its length.
  for (const TBytes& body : {TBytes{0, 0, 0}, TBytes{6, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, TBytes{3, 0, 0, 4, 0, 'a', 0},
                             TBytes{4, 0, 0, 0, 0, 1}, TBytes{1, 9, 0, 1, 2}}) {
    EXPECT_NE(Read(Framed(name, body), f), zfErrNone);
    // On the first pass f still holds the version 2 descriptor, so null here means a failed read
    // empties the slot. From then on v2 dangles and must not be used.
    EXPECT_EQ(f, nullptr);
  }
  // Laid out like a version 4 body, with empty blob, empty text and code page -1, this one is
  // complete; the version number alone makes it fail.
  EXPECT_EQ(Read(Framed(name, {6, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), f), zfErrIncompatibleStream);
  // Version 5 itself is readable, but this body ends after the blob length, before the text count
  // and code page.
  EXPECT_EQ(Read(Framed(name, {5, 0, 0}), f), zfErrIncompatibleStream);
  EXPECT_EQ(Read(Framed(name, {3, 0, 0, 4, 0, 'a', 0}), f), zfErrIncompatibleStream);
}

// A blob that compares with a packed decimal constant (type 8) is written as version 5, which an
// engine reading versions up to 4 refuses instead of taking the constant as bytes that equal
// nothing; blobs without one keep the versions older engines read.
TEST_F(FilterEngineTest, SimpleExpressionDescriptorWithPackedDecimalConstantIsVersion5) {
  const std::string name = "TzfSimpleExpressionFilterDescriptor";
  // The constant's bytes are the same packed decimal whatever aConstantType says, so blobs of one
  // shape differ in the type number alone, and the format version must depend on that number.
  auto blob = [](uint16_t aConstantType, bool aUnderAnd) {
    TBlobBuilder b;
    rtl::TBcd bcd;
    EXPECT_TRUE(rtl::TryStrToBcd(u"1.5", bcd));
    const uint16_t field = b.Field(1, "F"), constant = b.Const(aConstantType, bcd);
    // Puts the comparison one level below the root, beside a true leaf, so that a search looking
    // at the root's own operands would miss the constant.
    if (aUnderAnd)
      b.SetRoot(nodeBINARY, canAND, {b.Node(nodeCONTINUE, 0, {1}), b.Node(nodeBINARY, canEQ, {field, constant})});
    else
      b.SetRoot(nodeBINARY, canEQ, {field, constant});
    return b.Build();
  };
  struct TCase {
    TzfCANExpr Blob;
    int32_t CodePage;
    const char16_t* Text;
    int32_t ClientVersion;
    // Expected version byte. Type 8 forces 5 even for client 30001 without text or code page,
    // where version 1 would otherwise do; the remaining rows follow the usual choice by code page
    // and text.
    uint8_t Version;
  } cases[] = {
      {blob(fldBCD, false), -1, u"", 30001, 5},
      {blob(fldBCD, true), 1250, u"F = 1.5", 30900, 5},
      {blob(fldFLOATIEEE, true), 1250, u"F = 1.5", 30900, 4},
      {blob(fldFLOATIEEE, false), -1, u"F = 1.5", 30900, 3},
      {blob(fldFLOATIEEE, false), -1, u"", 30900, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Version));
    TzfSimpleExpressionFilterDescriptor d(c.Blob, c.CodePage, c.Text);
    const TBytes bytes = Written(d, c.ClientVersion);
    // Guards the index below: with a 35-character name the length byte is at 0, the name at 1 to
    // 35 and the version at 36.
    ASSERT_GT(bytes.size(), name.size() + 1);
    EXPECT_EQ(bytes[name.size() + 1], c.Version);
    std::unique_ptr<TzfBaseFilterDescriptor> f;
    ASSERT_EQ(Read(bytes, f), zfErrNone);
    auto* back = dynamic_cast<TzfSimpleExpressionFilterDescriptor*>(f.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->bsfdExpression, c.Blob);
    EXPECT_EQ(back->bsfdFilterText, c.Text);
    EXPECT_EQ(back->bsfdCodePage, c.Version >= 4 ? c.CodePage : -1);
  }
}

TEST_F(FilterEngineTest, SqlDescriptorStreamsAndTheMissingEvaluator) {
  TzfSqlFilterDescriptor d(u"Name = '\u0161\u4e2d'");
  const TBytes bytes = Written(d, 30900);
  // Version 2, then a 32-bit count of characters, not bytes: 11 here, with 22 bytes after it.
  // U+4E2D goes out as 2D 4E.
  TBytes body = {2, 11, 0, 0, 0};
  for (char16_t c : d.bsfdExpression) {
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(static_cast<uint8_t>(c >> 8));
  }
  EXPECT_EQ(bytes, Framed("TzfSqlFilterDescriptor", body));
  std::unique_ptr<TzfBaseFilterDescriptor> f;
  ASSERT_EQ(Read(bytes, f), zfErrNone);
  EXPECT_EQ(static_cast<TzfSqlFilterDescriptor*>(f.get())->bsfdExpression, d.bsfdExpression);
  ASSERT_EQ(Read(Framed("TzfSqlFilterDescriptor", {1, 2, 0, 0, 0, 'o', 'k'}), f), zfErrNone);
  EXPECT_EQ(static_cast<TzfSqlFilterDescriptor*>(f.get())->bsfdExpression, u"ok");
  // In order: two unknown version numbers, a count cut after two bytes, two characters announced
  // with one present, and the counts 0xFFFFFFFF and 0x7FFFFFFF. The first of these is -1 when read
  // as signed, and doubling the second to get bytes overflows 32 bits, so a length check has to
  // cope with both.
  for (const TBytes& bad : {TBytes{254, 0, 0, 0, 0}, TBytes{253, 0, 0, 0, 0}, TBytes{2, 1, 0}, TBytes{2, 2, 0, 0, 0, 'a', 0},
                            TBytes{2, 0xFF, 0xFF, 0xFF, 0xFF}, TBytes{2, 0xFF, 0xFF, 0xFF, 0x7F}})
    EXPECT_EQ(Read(Framed("TzfSqlFilterDescriptor", bad), f), zfErrIncompatibleStream);

  EXPECT_EQ(Outcome([&] { TzfBaseFilterEngine::CreateFor(d, nullptr); }),
            u"!EzfSqlFilterEngineException #12289: ZofrinDB: SQL Filters require SqlFilterStatementClass to be "
            u"assigned [$3001/12289]");

  // An SQL layer's statement decides; one that raises lets nothing pass.
  class TStatement : public TzfBaseSqlFilterStatement {
   public:
    using TzfBaseSqlFilterStatement::TzfBaseSqlFilterStatement;
    bool Evaluate() override {
      if (bsfsBuffer[0] == 9) throw rtl::Exception(u"boom");
      return bsfsBuffer[0] == 1;
    }
  };
  SqlFilterStatementClass = [](IzfFieldsSource* s, const UnicodeString& t) -> std::unique_ptr<TzfBaseSqlFilterStatement> {
    return std::make_unique<TStatement>(s, t);
  };
  auto e = TzfBaseFilterEngine::CreateFor(d, nullptr);
  const uint8_t one = 1, two = 2, nine = 9;
  EXPECT_TRUE(e->MatchesBuffer(&two));  // inactive
  // An ID of 0 stands for the engine itself, without having to know its identity.
  e->ActivateFilter(0);
  EXPECT_TRUE(e->MatchesBuffer(&one));
  EXPECT_FALSE(e->MatchesBuffer(&two));
  EXPECT_FALSE(e->MatchesBuffer(&nine));
  // Evaluate would read through the null pointer, so the engine has to pass such a row without
  // calling the statement.
  EXPECT_TRUE(e->MatchesBuffer(nullptr));
}

TEST_F(FilterEngineTest, EnginesByNameIdentitiesAndSwitching) {
  TzfSqlFilterDescriptor sql(u"x");
  class TUnknown : public TzfBaseFilterDescriptor {
   public:
    const TzfRegisterableClass& ClassType() const override {
      static const TzfFilterDescriptorClass info(u"TzfNoSuchFilterDescriptor", &TzfBaseFilterDescriptor::ClassInfo(),
                                                 nullptr);
      return info;
    }
  } unknown;
  // The engine's name is derived from the descriptor's by replacing Descriptor with Engine, and
  // the lookup fails on that derived name.
  EXPECT_EQ(Outcome([&] { TzfBaseFilterEngine::CreateFor(unknown, nullptr); }),
            u"!EzfBaseFilterEngineException #15503: ZofrinDB: Unknown Filter engine: \"TzfNoSuchFilterEngine\" "
            u"[$3C8F/15503]");

  std::vector<std::unique_ptr<TzfBaseFilterEngine>> many;
  std::set<TzfFilterID> ids;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(Callback(i, true));
    EXPECT_NE(many.back()->FilterID(), 0u);
    ids.insert(many.back()->FilterID());
  }
  EXPECT_EQ(ids.size(), many.size());

  auto a = Callback(1, false), b = Callback(2, false);
  EXPECT_FALSE(a->IsActive());
  EXPECT_EQ(a->ActivateFilter(b->FilterID()), zfErrInvalidFilterHandle);
  EXPECT_FALSE(a->IsActive());
  EXPECT_EQ(a->ActivateFilter(a->FilterID()), zfErrNone);
  EXPECT_TRUE(a->IsActive());
  EXPECT_EQ(a->DeactivateFilter(0), zfErrNone);
  EXPECT_FALSE(a->IsActive());
  EXPECT_EQ(a->ActivateFilter(0), zfErrNone);
  EXPECT_TRUE(a->IsEvalLocal());
  EXPECT_FALSE(a->IsEvalRemote());

  // RemoveFilter gets the owning pointer as an argument because success destroys the very engine
  // it is called on. The caller must not touch that engine afterwards; slot tells by being null.
  std::unique_ptr<TzfBaseFilterEngine> slot = std::move(a);
  EXPECT_EQ(slot->RemoveFilter(b->FilterID(), slot), zfErrInvalidFilterHandle);
  EXPECT_NE(slot, nullptr);
  EXPECT_EQ(slot->RemoveFilter(slot->FilterID(), slot), zfErrNone);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(FilterEngineTest, CallbackFilters) {
  int calls = 0;
  auto e = Callback(42, false, &calls);
  EXPECT_TRUE(e->MatchesBuffer(buffer));
  EXPECT_EQ(calls, 0);
  e->ActivateFilter(0);
  EXPECT_FALSE(e->MatchesBuffer(buffer));
  EXPECT_EQ(calls, 1);
  // The duplicate takes over activity, cookie and function but gets an identity of its own. Its
  // function copy still points at calls, which is why the count reaches 2 below.
  auto d = e->Duplicate(nullptr);
  EXPECT_TRUE(d->IsActive());
  EXPECT_NE(d->FilterID(), e->FilterID());
  EXPECT_EQ(static_cast<TzfCallbackFilterEngine*>(d.get())->cbfeCookie, 42);
  EXPECT_FALSE(d->MatchesBuffer(buffer));
  EXPECT_EQ(calls, 2);
  TzfCallbackFilterDescriptor none(1, nullptr);
  auto n = TzfBaseFilterEngine::CreateFor(none, nullptr);
  n->ActivateFilter(0);
  EXPECT_TRUE(n->MatchesBuffer(buffer));
}

TEST_F(FilterEngineTest, HubsPassWhenEveryMemberPasses) {
  auto pass = Callback(1, true), fail = Callback(2, false);
  pass->ActivateFilter(0);
  fail->ActivateFilter(0);
  // The IDs are read now because both pointers are null once the hub has taken the engines.
  const TzfFilterID failID = fail->FilterID(), passID = pass->FilterID();
  std::unique_ptr<TzfBaseFilterEngine> slot = std::make_unique<TzfFilterEngineHub>(std::move(pass), std::move(fail));
  EXPECT_TRUE(slot->IsActive());
  EXPECT_FALSE(slot->MatchesBuffer(buffer));
  // The hub hands the ID on to its members, so this switches off one engine and leaves the other
  // deciding alone.
  EXPECT_EQ(slot->DeactivateFilter(failID), zfErrNone);
  EXPECT_TRUE(slot->MatchesBuffer(buffer));
  EXPECT_EQ(slot->ActivateFilter(0), zfErrNone);
  EXPECT_FALSE(slot->MatchesBuffer(buffer));
  EXPECT_EQ(slot->ActivateFilter(12345678), zfErrInvalidFilterHandle);

  // Duplicates keep the members' order and states.
  auto dup = slot->Duplicate(nullptr);
  auto* dh = dynamic_cast<TzfFilterEngineHub*>(dup.get());
  ASSERT_NE(dh, nullptr);
  ASSERT_EQ(dh->Count(), 2);
  EXPECT_EQ(static_cast<TzfCallbackFilterEngine*>(dh->Filter(0))->cbfeCookie, 1);
  EXPECT_EQ(static_cast<TzfCallbackFilterEngine*>(dh->Filter(1))->cbfeCookie, 2);
  EXPECT_TRUE(dh->Filter(1)->IsActive());

  // Removing a member collapses the hub into the other member.
  EXPECT_EQ(slot->RemoveFilter(failID, slot), zfErrNone);
  ASSERT_NE(slot, nullptr);
  // The slot now owns the surviving engine itself, whose identity is unchanged, so an ID held by a
  // caller stays valid.
  EXPECT_EQ(slot->FilterID(), passID);
  EXPECT_EQ(dynamic_cast<TzfFilterEngineHub*>(slot.get()), nullptr);

  // A one-member hub emptied leaves an empty slot.
  auto single = std::make_unique<TzfFilterEngineHub>(nullptr, nullptr);
  single->AddFilter(Callback(3, true));
  const TzfFilterID only = single->Filter(0)->FilterID();
  std::unique_ptr<TzfBaseFilterEngine> slot2 = std::move(single);
  EXPECT_EQ(slot2->RemoveFilter(only, slot2), zfErrNone);
  EXPECT_EQ(slot2, nullptr);
  // An empty hub passes everything and knows no IDs.
  TzfFilterEngineHub empty(nullptr, nullptr);
  EXPECT_TRUE(empty.MatchesBuffer(buffer));
  EXPECT_EQ(empty.ActivateFilter(0), zfErrInvalidFilterHandle);
}

TEST_F(FilterEngineTest, HubMembersAddressedByIdentity) {
  auto hub = std::make_unique<TzfFilterEngineHub>(Callback(1, true), Callback(2, true));
  hub->AddFilter(Callback(3, true));
  // All three members start inactive, so a single true below shows that the ID reached its owner
  // and no neighbour.
  EXPECT_EQ(hub->ActivateFilter(hub->Filter(1)->FilterID()), zfErrNone);
  EXPECT_FALSE(hub->Filter(0)->IsActive());
  EXPECT_TRUE(hub->Filter(1)->IsActive());
  EXPECT_FALSE(hub->Filter(2)->IsActive());
  // The hub's own ID frees it with all members.
  std::unique_ptr<TzfBaseFilterEngine> slot = std::move(hub);
  EXPECT_EQ(slot->RemoveFilter(slot->FilterID(), slot), zfErrNone);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(FilterEngineTest, HubDescriptorsMakeHubEngines) {
  TzfFilterDescriptorHub d;
  TBlobBuilder b;
  b.SetRoot(nodeCONTINUE, 0, {1});
  d.AddFilter(std::make_unique<TzfSimpleExpressionFilterDescriptor>(b.Build(), -1));
  d.AddFilter(std::make_unique<TzfCallbackFilterDescriptor>(7, nullptr));
  // Null fields will do because the expression is a constant node that reads no field.
  auto e = TzfBaseFilterEngine::CreateFor(d, nullptr);
  auto* hub = dynamic_cast<TzfFilterEngineHub*>(e.get());
  ASSERT_NE(hub, nullptr);
  ASSERT_EQ(hub->Count(), 2);
  EXPECT_FALSE(hub->Filter(0)->IsActive());
  EXPECT_FALSE(hub->Filter(1)->IsActive());
  auto back = hub->CreateDescriptor();
  EXPECT_EQ(static_cast<TzfFilterDescriptorHub*>(back.get())->Count(), 2);
  d.RemoveFilter(0);
  EXPECT_EQ(d.Count(), 1);
  EXPECT_THROW(d.RemoveFilter(5), rtl::EListError);
  TzfCallbackFilterDescriptor stranger(1, nullptr);
  EXPECT_THROW(d.RemoveFilter(&stranger), rtl::EListError);
}

// A class name that does not fit its length byte is a range error, with nothing written.
class TLongNamedFilterDescriptor : public TzfBaseFilterDescriptor {
 public:
  explicit TLongNamedFilterDescriptor(size_t aLength) : FName(aLength, u'N') {}
  const char16_t* ClassName() const override { return FName.c_str(); }
  uint32_t WriteToStream(rtl::TStream& aStream, int32_t) override {
    WriteClassName(aStream);
    return 0;
  }

 private:
  UnicodeString FName;
};

TEST_F(FilterEngineTest, ClassNameLongerThanItsLengthByteIsARangeError) {
  // 255 is the largest length a byte can hold. Cut to eight bits, 256 would become 0 and 300 would
  // become 44, giving a frame that reads as another name.
  for (size_t length : {255u, 256u, 300u}) {
    SCOPED_TRACE(length);
    TLongNamedFilterDescriptor d(length);
    TzfMemoryStream s(-1);
    if (length <= 255) {
      EXPECT_EQ(d.WriteToStream(s, 0), 0u);
      EXPECT_EQ(s.Size(), static_cast<int64_t>(length + 1));
    } else {
      EXPECT_THROW(d.WriteToStream(s, 0), rtl::ERangeError);
      EXPECT_EQ(s.Size(), 0);
    }
  }
}

}  // namespace
}  // namespace zf::test
