// The simple-expression evaluator: every node class, operator and constant type against a record,
// nulls, text rules, and damaged blobs refused without reading outside them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "index/zfsdFilterEngineSimpleExpression.h"
#include "tests/index/zfsrIndexTestUtil.h"

namespace zf::test {
namespace {

const rtl::Variant Null = rtl::Variant::Null();
rtl::Variant S(const char16_t* s) { return rtl::Variant(UnicodeString(s)); }

// Each case runs against two rows of the same table: record, where the fields hold values, and
// nulls, where they are null. The defs array, the value list and the field number enum rely on the
// same order, so a new field has to go at the end of all three.
class FilterExpressionTest : public IndexStarted {
 protected:
  FilterExpressionTest() {
    const struct {
      const char16_t* Name;
      TzfFieldType Type;
      int32_t Units;
    } defs[] = {
        {u"B", zftBoolean, 0},  {u"I", zftInt32, 0},     {u"L", zftInt64, 0},        {u"W", zftWord16, 0},
        {u"Y", zftByte, 0},     {u"D", zftDouble, 0},    {u"C", zftCurrency, 0},     {u"DA", zftDate, 0},
        {u"TI", zftTime, 0},    {u"DT", zftDateTime, 0}, {u"SS", zftShortString, 20}, {u"NS", zftNullString, 20},
        {u"WS", zftWideString, 20}, {u"CH", zftChar, 0}, {u"WC", zftWideChar, 0},   {u"G", zftGuid, 0},
        {u"BA", zftByteArray, 3}, {u"F", zftSingle, 0},  {u"X", zftExtended, 0},    {u"I8", zftInt8, 0},
    };
    for (const auto& d : defs) AddTestField(fields, d.Name, d.Type, d.Units);
    record = MakeRecord(fields, {rtl::Variant(true), rtl::Variant(int32_t{-5}), rtl::Variant(int64_t{1} << 40),
                                 rtl::Variant(int32_t{60000}), rtl::Variant(int32_t{200}), rtl::Variant(2.5),
                                 rtl::Variant(2.25), rtl::Variant::FromDate(2.0),
                                 rtl::Variant::FromDate(0.5), rtl::Variant::FromDate(2.25), S(u"salvage-database"),
                                 S(u"Anna"), S(u"Andreas"), S(u"q"), S(u"\u00e9"),
                                 S(u"{00000001-0000-0000-0000-000000000000}"), rtl::Variant::FromBytes({1, 2, 3}),
                                 rtl::Variant(1.25f), rtl::Variant(-7.0), rtl::Variant(int32_t{-3})});
    nulls = MakeRecord(fields, {});
  }

  bool Eval(const TzfCANExpr& aBlob, const std::vector<uint8_t>& aRecord) {
    // Code page 1252 is what 8-bit constants are decoded with: the byte E9 becomes U+00E9 and
    // equals the wide field WC.
    return zfEvaluateExpression(aBlob, fields, aRecord.data(), 1252);
  }

  // Declaration order matters here: fields binds to a member of table during construction, so
  // table has to come first.
  TTestTable table;
  TzfFieldsDescriptor& fields = *table.Fields;
  std::vector<uint8_t> record, nulls;
};

// Field numbers count from 1.
enum : uint16_t { fB = 1, fI, fL, fW, fY, fD, fC, fDA, fTI, fDT, fSS, fNS, fWS, fCH, fWC, fG, fBA, fF, fX, fI8 };

using TBuild = std::function<void(TBlobBuilder&)>;

struct TCase {
  const char* Name;
  TBuild Build;
  bool OnRecord;
  bool OnNulls;
};

// field <op> constant, as a two-operand node at the root.
template <typename T>
TBuild Cmp(uint32_t aOp, uint16_t aField, uint16_t aType, T aValue) {
  // Captures by copy, because the function runs later in the test loop, after the arguments of Cmp
  // are gone.
  return [=](TBlobBuilder& b) { b.SetRoot(nodeBINARY, aOp, {b.Field(aField), b.Const<T>(aType, aValue)}); };
}
// nodeCOMPARE takes two settings ahead of its operands. aCase 1 ignores case; aPartial n compares
// the first n characters, so Andreas equals Andrew with 3 (And on both sides) and differs with 0,
// which compares in full.
TBuild CmpText(uint32_t aOp, uint16_t aField, std::string aText, uint16_t aCase = 0, uint16_t aPartial = 0) {
  return [=](TBlobBuilder& b) {
    b.SetRoot(nodeCOMPARE, aOp, {aCase, aPartial, b.Field(aField), b.ConstText(aText)});
  };
}
TBuild CmpWide(uint32_t aOp, uint16_t aField, std::u16string aText) {
  return [=](TBlobBuilder& b) { b.SetRoot(nodeBINARY, aOp, {b.Field(aField), b.ConstWide(aText)}); };
}

// Date constants count days, time and timestamp constants count milliseconds, and they meet in
// milliseconds. The row's day 2 plus the offset 693594 between the two origins gives 693596, which
// is why date 693596 matches and date 2 does not. The row's 2.25 likewise matches (693596 + 0.25)
// * 86400000.
const double kMsPerDay = 86400000.0;

TEST_F(FilterExpressionTest, NodesOperatorsAndConstants) {
  // Some values expose a wrong conversion. Read as signed, 4000000000 would be -294967296, and W >
  // that would come out true. Anna < ANNA holds because text order puts the lower-case letter
  // first; a comparison by character code would say the reverse, n being 0x6E and N 0x4E.
  const TCase cases[] = {
      // integers of every constant type, against signed and unsigned fields
      {"I = -5 (int16)", Cmp<int16_t>(canEQ, fI, fldINT16, -5), true, false},
      {"I <> -5", Cmp<int32_t>(canNE, fI, fldINT32, -5), false, true},
      {"I < 0", Cmp<int32_t>(canLT, fI, fldINT32, 0), true, true},
      {"I > -6", Cmp<int32_t>(canGT, fI, fldINT32, -6), true, false},
      {"I >= -5", Cmp<int32_t>(canGE, fI, fldINT32, -5), true, false},
      {"I <= -6", Cmp<int32_t>(canLE, fI, fldINT32, -6), false, true},
      {"W = 60000 (uint16)", Cmp<uint16_t>(canEQ, fW, fldUINT16, 60000), true, false},
      {"W > 4000000000 (uint32)", Cmp<uint32_t>(canGT, fW, fldUINT32, 4000000000u), false, false},
      {"Y = 200", Cmp<int32_t>(canEQ, fY, fldINT32, 200), true, false},
      {"I8 < 0", Cmp<int32_t>(canLT, fI8, fldINT32, 0), true, true},
      {"L = 2^40 (int64)", Cmp<int64_t>(canEQ, fL, fldINT64, int64_t{1} << 40), true, false},
      // reals, money, integer against real
      {"D = 2.5", Cmp<double>(canEQ, fD, fldFLOAT, 2.5), true, false},
      {"D > 2 (int)", Cmp<int32_t>(canGT, fD, fldINT32, 2), true, false},
      {"F = 1.25 (single)", Cmp<float>(canEQ, fF, fldSINGLE, 1.25f), true, false},
      {"C = 2.25", Cmp<double>(canEQ, fC, fldFLOAT, 2.25), true, false},
      {"I < 2.5", Cmp<double>(canLT, fI, fldFLOAT, 2.5), true, true},
      {"D < NaN", Cmp<double>(canLT, fD, fldFLOAT, NAN), true, true},  // NaN after every number
      // dates and times on one millisecond scale
      {"DA = date 2", Cmp<int32_t>(canEQ, fDA, fldDATE, 2), false, false},
      {"TI = 12:00", Cmp<int32_t>(canEQ, fTI, fldTIME, 43200000), true, false},
      {"DA = date 693596", Cmp<int32_t>(canEQ, fDA, fldDATE, 693596), true, false},
      {"DT = timestamp", Cmp<double>(canEQ, fDT, fldTIMESTAMP, (693596 + 0.25) * kMsPerDay), true, false},
      {"DT > date 693596", Cmp<int32_t>(canGT, fDT, fldDATE, 693596), true, false},
      {"DA > time 0", Cmp<int32_t>(canGT, fDA, fldTIME, 0), true, false},
      // Boolean
      {"B = true", Cmp<uint16_t>(canEQ, fB, fldBOOL, 1), true, false},
      {"B > false", Cmp<uint16_t>(canGT, fB, fldBOOL, 0), true, false},
      // different kinds of value never compare
      {"I = 'x'", CmpText(canEQ, fI, "x"), false, false},
      {"SS = 5", Cmp<int32_t>(canEQ, fSS, fldINT32, 5), false, false},
      // text
      {"SS like 'base'", CmpText(canLIKE, fSS, "base"), true, false},
      {"SS like ''", CmpText(canLIKE, fSS, ""), false, false},
      {"SS like 'BASE' ci", CmpText(canLIKE, fSS, "BASE", 1), true, false},
      {"SS like 'BASE' cs", CmpText(canLIKE, fSS, "BASE"), false, false},
      {"NS = 'ANNA' ci", CmpText(canEQ, fNS, "ANNA", 1), true, false},
      {"NS = 'ANNA' cs", CmpText(canEQ, fNS, "ANNA"), false, false},
      {"NS < 'ANNA' cs", CmpText(canLT, fNS, "ANNA"), true, true},
      {"WS = 'Andrew' partial 3", CmpText(canEQ, fWS, "Andrew", 0, 3), true, false},
      {"WS = 'Andrew'", CmpText(canEQ, fWS, "Andrew"), false, false},
      {"WS = wide 'Andreas'", CmpWide(canEQ, fWS, u"Andreas"), true, false},
      {"CH = 'q'", CmpText(canEQ, fCH, "q"), true, false},
      {"WC = wide e-acute", CmpWide(canEQ, fWC, u"\u00e9"), true, false},
      {"WC = 8-bit e-acute", CmpText(canEQ, fWC, "\xe9"), true, false},
      {"G = guid text", CmpText(canEQ, fG, "{00000001-0000-0000-0000-000000000000}"), true, false},
      // bytes
      {"BA > bytes", [](TBlobBuilder& b) {
         // Equal up to the third byte, where the row has 3 and the constant 2. With type 99 the
         // constant is compared as plain bytes.
         const uint8_t v[3] = {1, 2, 2};
         b.SetRoot(nodeBINARY, canGT, {b.Field(fBA), b.Node(nodeCONST, 0, {99, 3, b.Literal(v, 3)})});
       }, true, false},
      // nulls: a null equals a null and is below every value
      {"I = null field", [](TBlobBuilder& b) { b.SetRoot(nodeBINARY, canEQ, {b.Field(fI), b.Field(fL)}); }, false,
       true},
      {"I > null", [](TBlobBuilder& b) { b.SetRoot(nodeBINARY, canGT, {b.Field(fI), b.Field(fL)}); }, false, false},
      {"I is blank", [](TBlobBuilder& b) { b.SetRoot(nodeUNARY, canISBLANK, {b.Field(fI)}); }, false, true},
      {"I not blank", [](TBlobBuilder& b) { b.SetRoot(nodeUNARY, canNOTBLANK, {b.Field(fI)}); }, true, false},
      {"field 99 is blank", [](TBlobBuilder& b) { b.SetRoot(nodeUNARY, canISBLANK, {b.Field(99)}); }, false, false},
      {"field 99 not blank", [](TBlobBuilder& b) { b.SetRoot(nodeUNARY, canNOTBLANK, {b.Field(99)}); }, false,
       false},
      {"field 99 = 1", Cmp<int32_t>(canEQ, 99, fldINT32, 1), false, false},
      // logic
      {"not (I = -5)", [](TBlobBuilder& b) {
         // On the null row I = -5 is false, so its negation is true; NOT flips a plain two-valued
         // result.
         b.SetRoot(nodeUNARY, canNOT, {b.Node(nodeBINARY, canEQ, {b.Field(fI), b.Const<int32_t>(fldINT32, -5)})});
       }, false, true},
      {"I < 0 and D > 2", [](TBlobBuilder& b) {
         // The null row passes the first half, null being below 0, and fails D > 2, so both
         // operands matter.
         b.SetRoot(nodeBINARY, canAND, {b.Node(nodeBINARY, canLT, {b.Field(fI), b.Const<int32_t>(fldINT32, 0)}),
                                        b.Node(nodeBINARY, canGT, {b.Field(fD), b.Const<int32_t>(fldINT32, 2)})});
       }, true, false},
      {"I > 0 or D > 2", [](TBlobBuilder& b) {
         // On the record the first operand is false and the second true, so stopping after a false
         // left side would give the wrong answer.
         b.SetRoot(nodeBINARY, canOR, {b.Node(nodeBINARY, canGT, {b.Field(fI), b.Const<int32_t>(fldINT32, 0)}),
                                       b.Node(nodeBINARY, canGT, {b.Field(fD), b.Const<int32_t>(fldINT32, 2)})});
       }, true, false},
      {"I > 0 or I is blank", [](TBlobBuilder& b) {
         b.SetRoot(nodeBINARY, canOR, {b.Node(nodeBINARY, canGT, {b.Field(fI), b.Const<int32_t>(fldINT32, 0)}),
                                       b.Node(nodeUNARY, canISBLANK, {b.Field(fI)})});
       }, false, true},
      {"conditions are no values", [](TBlobBuilder& b) {
         // Both nodes are true as conditions, yet canEQ needs values and a condition yields none,
         // so the comparison is false.
         const uint16_t c1 = b.Node(nodeCONTINUE, 0, {1}), c2 = b.Node(nodeCONTINUE, 0, {1});
         b.SetRoot(nodeBINARY, canEQ, {c1, c2});
       }, false, false},
      {"is blank of a condition", [](TBlobBuilder& b) {
         // B = B holds on both rows, but a condition is neither a value nor a null, so the blank
         // test fails.
         b.SetRoot(nodeUNARY, canISBLANK, {b.Node(nodeBINARY, canEQ, {b.Field(fB), b.Field(fB)})});
       }, false, false},
      {"unknown comparison operator", Cmp<int32_t>(99, fI, fldINT32, -5), false, false},
      // node classes as conditions
      {"field as condition", [](TBlobBuilder& b) { b.SetRoot(nodeFIELD, 0, {fI, b.Text("")}); }, true, true},
      {"field 0 as condition", [](TBlobBuilder& b) { b.SetRoot(nodeFIELD, 0, {0, b.Text("")}); }, false, false},
      {"true constant", [](TBlobBuilder& b) {
         const uint16_t t = 1;
         b.SetRoot(nodeCONST, 0, {fldBOOL, 2, b.Literal(&t, 2)});
       }, true, true},
      {"integer constant", [](TBlobBuilder& b) {
         // A constant counts as a condition when it is Boolean; a nonzero integer does not stand
         // for true.
         const int32_t t = 1;
         b.SetRoot(nodeCONST, 0, {fldINT32, 4, b.Literal(&t, 4)});
       }, false, false},
      {"continue 1", [](TBlobBuilder& b) { b.SetRoot(nodeCONTINUE, 0, {1}); }, true, true},
      {"continue 0", [](TBlobBuilder& b) { b.SetRoot(nodeCONTINUE, 0, {0}); }, false, false},
      {"class 0", [](TBlobBuilder& b) { b.SetRoot(0, 0, {}); }, false, false},
      {"class 6", [](TBlobBuilder& b) { b.SetRoot(6, 0, {}); }, false, false},
      {"class 11", [](TBlobBuilder& b) { b.SetRoot(11, 0, {}); }, false, false},
      {"extended constant", [](TBlobBuilder& b) {
         long double x = -7.0L;
         uint8_t raw[10];
         // Copies the ten significant bytes of the 80-bit format and leaves out the padding a long
         // double may have. This relies on a platform whose long double is that x87 type.
         std::memcpy(raw, &x, 10);
         b.SetRoot(nodeBINARY, canEQ, {b.Field(fX), b.Node(nodeCONST, 0, {fldFLOATIEEE, 10, b.Literal(raw, 10)})});
       }, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBlobBuilder b;
    c.Build(b);
    const TzfCANExpr blob = b.Build();
    EXPECT_EQ(Eval(blob, record), c.OnRecord);
    EXPECT_EQ(Eval(blob, nulls), c.OnNulls);
  }
}

// Packed decimals hold more digits than an extended real: beside a decimal constant (type 8),
// an integer, a money or a BCD field they compare digit by digit; beside a real as reals.
TEST_F(IndexStarted, PackedDecimalsCompareExactly) {
  TTestTable table;
  TzfFieldsDescriptor& fields = *table.Fields;
  // Room for 18 digits before the point and 6 after it, exactly what the large value needs.
  AddTestField(fields, u"P", zftFmtBCD, 24, 6);
  AddTestField(fields, u"M", zftBCD, 20, 4);
  AddTestField(fields, u"C", zftCurrency);
  AddTestField(fields, u"L", zftInt64);
  AddTestField(fields, u"D", zftDouble);
  AddTestField(fields, u"Q", zftFmtBCD, 24, 6);
  enum : uint16_t { fP = 1, fM, fC, fL, fD, fQ };
  const auto bcd = [](const char16_t* aText) {
    rtl::TBcd b;
    EXPECT_TRUE(rtl::TryStrToBcd(aText, b)) << rtl::u8(aText);
    return b;
  };
  // Only P and Q vary. Currency{1000} is 0.1, as money is stored in ten-thousandths, so M, C and
  // the P of tenth are equal in value though stored in three ways.
  const auto record = [&](const char16_t* aP, const char16_t* aQ) {
    return MakeRecord(fields, {rtl::Variant(bcd(aP)), rtl::Variant(rtl::Currency{1000}),
                               rtl::Variant(rtl::Currency{1000}), rtl::Variant(int64_t{123456789012345678}),
                               rtl::Variant(0.1), rtl::Variant(bcd(aQ))});
  };
  const std::vector<uint8_t> big = record(u"123456789012345678.123456", u"0.1");
  // P and Q swap roles: here Q equals the integer field L, while in big P exceeds L by the
  // fraction .123456 alone.
  const std::vector<uint8_t> tenth = record(u"0.1", u"123456789012345678");
  const auto withBcd = [&](uint32_t aOp, uint16_t aField, const char16_t* aValue) {
    return [=](TBlobBuilder& b) { b.SetRoot(nodeBINARY, aOp, {b.Field(aField), b.Const<rtl::TBcd>(fldBCD, bcd(aValue))}); };
  };
  const auto fieldToField = [](uint32_t aOp, uint16_t aLeft, uint16_t aRight) {
    return [=](TBlobBuilder& b) { b.SetRoot(nodeBINARY, aOp, {b.Field(aLeft), b.Field(aRight)}); };
  };
  struct TDecimalCase {
    const char* Name;
    std::function<void(TBlobBuilder&)> Build;
    bool OnBig, OnTenth;
  };
  // The last digit is what an extended real loses. Near 1.2e17 its 64-bit mantissa leaves steps of
  // 1/128, so .123456 and .123457 would become the same number and the row with ...457 would
  // match. C < 0.10001 checks another loss: rounding the constant to money's four decimals would
  // make both sides 0.1000.
  const TDecimalCase cases[] = {
      {"P = 123456789012345678.123456", withBcd(canEQ, fP, u"123456789012345678.123456"), true, false},
      {"P = ...457 (the last digit differs)", withBcd(canEQ, fP, u"123456789012345678.123457"), false, false},
      {"P < ...457", withBcd(canLT, fP, u"123456789012345678.123457"), true, true},
      {"P > ...455", withBcd(canGT, fP, u"123456789012345678.123455"), true, false},
      {"P = 0.1", withBcd(canEQ, fP, u"0.1"), false, true},
      {"P >= 0.10", withBcd(canGE, fP, u"0.10"), true, true},
      {"P <> 0.1", withBcd(canNE, fP, u"0.1"), true, false},
      {"P = -0.1", withBcd(canEQ, fP, u"-0.1"), false, false},
      {"P > int 123456789012345678",
       [](TBlobBuilder& b) { b.SetRoot(nodeBINARY, canGT, {b.Field(fP), b.Const<int64_t>(fldINT64, 123456789012345678)}); },
       true, false},
      {"P > L (integer field)", fieldToField(canGT, fP, fL), true, false},
      {"Q = L", fieldToField(canEQ, fQ, fL), false, true},
      {"P = M (BCD field)", fieldToField(canEQ, fP, fM), false, true},
      {"M = P", fieldToField(canEQ, fM, fP), false, true},
      {"P = C (money field)", fieldToField(canEQ, fP, fC), false, true},
      {"M = decimal 0.1", withBcd(canEQ, fM, u"0.1"), true, true},
      {"C < decimal 0.10001", withBcd(canLT, fC, u"0.10001"), true, true},
      // beside a real, as reals: the double 0.1 is not the decimal 0.1
      {"D = decimal 0.1 (as reals)", withBcd(canEQ, fD, u"0.1"), false, false},
      {"P = D (as reals)", fieldToField(canEQ, fP, fD), false, false},
  };
  for (const TDecimalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBlobBuilder b;
    c.Build(b);
    const TzfCANExpr blob = b.Build();
    EXPECT_EQ(zfEvaluateExpression(blob, fields, big.data(), 1252), c.OnBig);
    EXPECT_EQ(zfEvaluateExpression(blob, fields, tenth.data(), 1252), c.OnTenth);
  }
  // A decimal constant that is no valid packed decimal compares as a real NaN, after every number;
  // one cut short by the blob's end is refused as damaged.
  rtl::TBcd invalid;
  // Precision counts digits, and 99 is more than the 64 that fit in the 32 digit bytes, so the
  // value cannot be read as a decimal.
  invalid.Precision = 99;
  TBlobBuilder b;
  b.SetRoot(nodeBINARY, canLT, {b.Field(fP), b.Const<rtl::TBcd>(fldBCD, invalid)});
  EXPECT_TRUE(zfEvaluateExpression(b.Build(), fields, big.data(), 1252));
  TBlobBuilder cut;
  // Starts like a proper decimal of two digits, but the node below claims 34 bytes and the literal
  // area ends after 4.
  const uint8_t few[4] = {2, 0, 0x12, 0};
  cut.SetRoot(nodeBINARY, canEQ, {cut.Field(fP), cut.Node(nodeCONST, 0, {fldBCD, 34, cut.Literal(few, 4)})});
  EXPECT_THROW(zfEvaluateExpression(cut.Build(), fields, big.data(), 1252), EzfSimpleExpressionFilterEngineException);
}

TEST_F(FilterExpressionTest, EngineSwitchesAndEmptyBlobs) {
  TBlobBuilder b;
  // A filter that rejects each row when active, so a pass can only come from the engine being
  // switched off.
  b.SetRoot(nodeCONTINUE, 0, {0});
  TzfSimpleExpressionFilterDescriptor d(b.Build(), -1, u"False");
  auto e = TzfBaseFilterEngine::CreateFor(d, &fields);
  EXPECT_TRUE(e->MatchesBuffer(record.data()));  // inactive
  e->ActivateFilter(0);
  EXPECT_FALSE(e->MatchesBuffer(record.data()));
  // No blob means no condition, so the row passes even with the engine active.
  TzfSimpleExpressionFilterDescriptor empty(TzfCANExpr{}, -1);
  auto all = TzfBaseFilterEngine::CreateFor(empty, &fields);
  all->ActivateFilter(0);
  EXPECT_TRUE(all->MatchesBuffer(record.data()));
  // The descriptor made back from the engine keeps blob, text and the missing code page.
  auto back = e->CreateDescriptor();
  auto* sd = dynamic_cast<TzfSimpleExpressionFilterDescriptor*>(back.get());
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->bsfdExpression, d.bsfdExpression);
  EXPECT_EQ(sd->bsfdCodePage, -1);
  EXPECT_EQ(sd->bsfdFilterText, u"False");
  // A copy from a pointer takes iTotalSize bytes.
  const TzfCANExpr blob = b.Build();
  // This constructor gets no length and has to take the size from the blob's own header, so the
  // pointer must lead to a complete blob.
  TzfSimpleExpressionFilterDescriptor fromPointer(blob.data(), 1252);
  EXPECT_EQ(fromPointer.bsfdExpression, blob);
}

// Damaged blobs: every offset points outside the blob, or nests without end.
TEST_F(FilterExpressionTest, DamagedBlobsAreRefused) {
  auto blobWith = [](const TBuild& f) {
    TBlobBuilder b;
    f(b);
    return b.Build();
  };
  // Undamaged, this holds on the record. The text constant is the last thing in it, so removing
  // one byte from the end hits exactly its terminator.
  const TzfCANExpr good = blobWith(CmpText(canEQ, fNS, "Anna"));
  std::vector<TzfCANExpr> damaged;
  damaged.push_back(TzfCANExpr(good.begin(), good.begin() + 6));  // no header
  {
    TzfCANExpr b = good;
    b[6] = 0xF0;  // node area beyond the blob
    damaged.push_back(b);
  }
  {
    TzfCANExpr b = good;
    b[8] = 0xFF;  // literal area beyond the blob
    b[9] = 0xFF;
    damaged.push_back(b);
  }
  {
    TzfCANExpr b = good;
    b.pop_back();  // the text constant loses its terminator
    damaged.push_back(b);
  }
  // A unary node whose child is itself.
  damaged.push_back(blobWith([](TBlobBuilder& b) { b.SetRoot(nodeUNARY, canNOT, {0}); }));
  // A constant whose value lies past the end.
  damaged.push_back(blobWith([](TBlobBuilder& b) {
    // The node claims an 8-byte double while the literal area, which closes the blob, holds one
    // byte.
    b.SetRoot(nodeBINARY, canEQ, {b.Field(fD), b.Node(nodeCONST, 0, {fldFLOAT, 8, b.Literal("\1", 1)})});
  }));
  // A wide text constant whose byte count runs past the end.
  damaged.push_back(blobWith([](TBlobBuilder& b) {
    // The first two bytes are the count, 0x00FF or 255, with one two-byte character behind them.
    const uint8_t v[4] = {0xFF, 0x00, 'a', 0};
    b.SetRoot(nodeBINARY, canEQ, {b.Field(fWS), b.Node(nodeCONST, 0, {fldWIDESTRING, 4, b.Literal(v, 4)})});
  }));
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    // The first 59 characters end right after "ZofrinDB:", leaving the rest of the message open.
    // They fix the exception class and code 10051, so an error of another kind still fails the
    // test.
    EXPECT_EQ(Outcome([&] { Eval(damaged[i], record); }).substr(0, 59),
              u"!EzfSimpleExpressionFilterEngineException #10051: ZofrinDB:");
  }
  // Every single byte changed to every value: a result or the coded error, nothing else.
  for (size_t at = 0; at < good.size(); ++at)
    for (int v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      // Starts from the undamaged blob each time, so one byte is changed per run, to one of five
      // boundary values.
      TzfCANExpr b = good;
      b[at] = static_cast<uint8_t>(v);
      try {
        // The result is ignored because a changed blob may still be a valid expression. An
        // exception of another type is not caught here and fails the test.
        Eval(b, record);
      } catch (const EzfSimpleExpressionFilterEngineException& e) {
        EXPECT_EQ(e.ErrorCode(), zfErrInvalidFilter);
      }
    }
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// A chain of aLevels AND nodes whose two operands name the same node, over a true leaf: a few
// kilobytes of blob whose full evaluation doubles at every level.
TzfCANExpr SharedChain(int aLevels, bool aCycle) {
  // For 250 levels plus the root the leaf would be reached 2^251 times. AND cannot cut this short,
  // because the left operand is true at each level.
  TBlobBuilder b;
  uint16_t below = b.Node(nodeCONTINUE, 0, {1});
  for (int i = 0; i < aLevels; ++i) below = b.Node(nodeBINARY, canAND, {below, below});
  // Offset 0 is where the root itself lies, so both operands lead back to it.
  if (aCycle) below = 0;  // the root names itself
  b.SetRoot(nodeBINARY, canAND, {below, below});
  return b.Build();
}

// A balanced tree of AND nodes with 2^aLevels true leaves, every node its own.
uint16_t Balanced(TBlobBuilder& b, int aLevels) {
  if (aLevels == 0) return b.Node(nodeCONTINUE, 0, {1});
  // Two separate calls, so the halves share no node: n levels give 2^n leaves and 2^n - 1 AND
  // nodes. Offsets are 16-bit, which limits how deep the tree can grow.
  const uint16_t l = Balanced(b, aLevels - 1), r = Balanced(b, aLevels - 1);
  return b.Node(nodeBINARY, canAND, {l, r});
}

TEST_F(FilterExpressionTest, WorkOfOneEvaluationIsBounded) {
  const struct {
    const char* Name;
    TzfCANExpr Blob;
  } cases[] = {{"shared operands", SharedChain(250, false)}, {"root names itself", SharedChain(0, true)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Keeps the point of the test: these blobs are small, so a limit on size would not catch them
    // and the work has to be counted.
    EXPECT_LT(c.Blob.size(), 4096u);
    // Building the filter refuses the blob with the filter's error ...
    TzfSimpleExpressionFilterDescriptor d(c.Blob, -1);
    EXPECT_EQ(Outcome([&] { TzfBaseFilterEngine::CreateFor(d, &fields); }).substr(0, 59),
              u"!EzfSimpleExpressionFilterEngineException #10051: ZofrinDB:");
    // ... and the evaluator alone stops at the same budget instead of running for ever.
    EXPECT_EQ(Outcome([&] { Eval(c.Blob, record); }).substr(0, 59),
              u"!EzfSimpleExpressionFilterEngineException #10051: ZofrinDB:");
  }
  // A tree of the same kind with every node its own is built and evaluated in full.
  TBlobBuilder b;
  // Each half has 1024 leaves and 1023 AND nodes, so with the root an evaluation visits 4095
  // nodes, which has to stay within the budget.
  const uint16_t l = Balanced(b, 10), r = Balanced(b, 10);
  b.SetRoot(nodeBINARY, canAND, {l, r});
  TzfSimpleExpressionFilterDescriptor d(b.Build(), -1);
  auto e = TzfBaseFilterEngine::CreateFor(d, &fields);
  e->ActivateFilter(0);
  EXPECT_TRUE(e->MatchesBuffer(record.data()));
  // A long evaluation looks at the thread's deadline: a cancel stops it with 15461.
  zfGetCancelFlagAddress()->store(true);
  // Outcome catches the exception, so the flag is cleared on the next line before anything is
  // checked. Left set, it could cancel later evaluations on this thread. The tree is large enough
  // for the evaluation to look at the flag at least once.
  const UnicodeString cancelled = Outcome([&] { e->MatchesBuffer(record.data()); });
  zfGetCancelFlagAddress()->store(false);
  EXPECT_NE(cancelled.find(u"#15461"), UnicodeString::npos) << rtl::u8(cancelled);
}

}  // namespace
}  // namespace zf::test
