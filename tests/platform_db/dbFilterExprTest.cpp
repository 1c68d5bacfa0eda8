// The filter-expression parser's blobs, pinned byte by byte from the blob layout.
#include <gtest/gtest.h>

#include "platform/db/dbConsts.h"
#include "platform/db/dbFilterExpr.h"

namespace zf::db::test {
namespace {

// Fields Name (wide text, number 2), Age (integer, number 3) and Dec (packed decimal, number 4);
// Calc is not stored.
bool Lookup(const UnicodeString& aName, TFilterField& aField) {
  if (aName == u"Age") aField = {3, ftInteger, u"Age"};
  else if (aName == u"Name") aField = {2, ftWideString, u"Name"};
  else if (aName == u"Calc") aField = {0, ftInteger, u"Calc"};
  else if (aName == u"Dec") aField = {4, ftFMTBcd, u"Dec"};
  else return false;
  return true;
}

struct TGolden {
  const char16_t* Text;
  TFilterOptions Options;
  std::vector<uint8_t> Blob;
};

TEST(FilterExpressionBlobs, MatchTheLayoutByteByByte) {
  const TGolden cases[] = {
      {u"Age > 5",
       {},
       {0x01, 0x00, 60, 0x00, 3, 0x00, 10, 0x00, 48, 0x00,  // version, total, nodes, node and literal starts
        2, 0, 0, 0, 5, 0, 0, 0, 12, 0, 24, 0,                 // 0: binary, greater, left 12, right 24
        4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,                   // 12: field 3, name at literal 0
        5, 0, 0, 0, 0, 0, 0, 0, 18, 0, 8, 0, 4, 0,            // 24: constant, 64-bit integer, 8 bytes at 4
        'A', 'g', 'e', 0, 5, 0, 0, 0, 0, 0, 0, 0}},
      {u"Name = 'Jo*'",
       {foCaseInsensitive},
       {0x01, 0x00, 63, 0x00, 3, 0x00, 10, 0x00, 52, 0x00,
        3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 16, 0, 28, 0,     // 0: compare, equal, case-insensitive, partial 2
        4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,                   // 16: field 2, name at literal 0
        5, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x10, 6, 0, 5, 0,       // 28: constant, wide text, 6 bytes at 5
        'N', 'a', 'm', 'e', 0, 4, 0, 'J', 0, 'o', 0}},
      // A packed decimal field's constant is the exact packed decimal: precision, sign and places,
      // then the digits two to a byte.
      {u"Dec = -1.5",
       {},
       {0x01, 0x00, 86, 0x00, 3, 0x00, 10, 0x00, 48, 0x00,
        2, 0, 0, 0, 3, 0, 0, 0, 12, 0, 24, 0,                 // 0: binary, equal, left 12, right 24
        4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0,                   // 12: field 4, name at literal 0
        5, 0, 0, 0, 0, 0, 0, 0, 8, 0, 34, 0, 4, 0,            // 24: constant, packed decimal, 34 bytes at 4
        'D', 'e', 'c', 0, 2, 0x81, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0}},
      {u"NOT Age IS NULL",
       {},
       {0x01, 0x00, 46, 0x00, 3, 0x00, 10, 0x00, 42, 0x00,
        1, 0, 0, 0, 9, 0, 0, 0, 10, 0,                        // 0: unary not, child 10
        1, 0, 0, 0, 1, 0, 0, 0, 20, 0,                        // 10: unary is-blank, child 20
        4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,                   // 20: field 3, name at literal 0
        'A', 'g', 'e', 0}},
  };
  for (const TGolden& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Text));
    EXPECT_EQ(ParseFilterExpression(c.Text, c.Options, &Lookup), c.Blob);
  }
}

TEST(FilterExpressionBlobs, EmptyTextsGiveNoBlobAndUnstoredFieldsAreRefused) {
  EXPECT_TRUE(ParseFilterExpression(u" \t ", {}, &Lookup).empty());
  try {
    ParseFilterExpression(u"Calc = 1", {}, &Lookup);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Field 'Calc' cannot be used in a filter expression");
  }
}

UnicodeString Repeat(const char16_t* aPart, size_t aCount) {
  UnicodeString s;
  for (size_t i = 0; i < aCount; ++i) s += aPart;
  return s;
}

// A text is refused as too long as soon as its tree, or one text constant or field name in it,
// passes what a 64 KB blob can hold: the parser never reads on to the end, so the syntax error
// each of these texts ends with is not what it reports.
TEST(FilterExpressionBlobs, TooLongIsRefusedAsSoonAsTheBlobCannotHoldWhatWasRead) {
  const UnicodeString tooLong[] = {
      Repeat(u"Age = 1 OR ", 3000) + u")",                      // 9000 nodes
      Repeat(u"Age = 1 OR ", 700000) + u")",                    // a 7 MB text
      Repeat(u"NOT ", 60) + Repeat(u"Age IS NULL OR ", 5000) + u")",
      u"Name = '" + Repeat(u"x", 40000) + u"' )",               // a text constant
      u"Name = '" + Repeat(u"x", 1000000),                      // one that is never closed
      u"[" + Repeat(u"N", 70000) + u"] = 1 )",                  // a field name
  };
  for (const UnicodeString& text : tooLong) {
    SCOPED_TRACE(text.size());
    try {
      ParseFilterExpression(text, {}, &Lookup);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), u"Filter expression is too long");
    }
  }
  // What fits is compiled: a long chain that stays within the blob, and blanks, which take no room.
  EXPECT_FALSE(ParseFilterExpression(Repeat(u"Age = 1 OR ", 1000) + u"Age = 2", {}, &Lookup).empty());
  EXPECT_FALSE(ParseFilterExpression(u"Age = 1" + Repeat(u" ", 200000), {}, &Lookup).empty());
}

}  // namespace
}  // namespace zf::db::test
