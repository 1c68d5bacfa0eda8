// Field classes on the in-memory test dataset: native forms, conversions, NULL, ranges, Assign
// between every kind, read-only and hidden fields.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/rtlDateTime.h"
#include "platform/rtl/rtlGuid.h"
#include "tests/platform_db/dbTestDataSet.h"

namespace zf::db::test {
namespace {

// Writes values through field objects, reads them back as other types, and compares both the
// results and the raw bytes that reach the dataset's Rows. AllKinds gives the broad tests one
// column per kind, and FillAll posts one record with a value in each of them, so a new kind needs
// an entry in both and in the case table. The other tests declare just the columns they need.
// Refused writes are run through DbErrorOf, which turns the raised error into text to compare.
// Each test opens its own dataset and must Append or Edit before it writes.
std::vector<TColumn> AllKinds() {
  // A text column's size counts characters without the terminator: S, with size 8, occupies 9
  // bytes in a record.
  return {{u"B", ftBoolean},  {u"S", ftString, 8},   {u"FC", ftFixedChar, 5}, {u"W", ftWideString, 6},
          {u"I8", ftShortint}, {u"U8", ftByte},       {u"I16", ftSmallint},    {u"U16", ftWord},
          {u"I32", ftInteger}, {u"U32", ftLongWord},  {u"I64", ftLargeint},    {u"AI", ftAutoInc},
          {u"F", ftFloat},     {u"X", ftExtended},    {u"C", ftCurrency},      {u"D", ftDate},
          {u"T", ftTime},      {u"DT", ftDateTime},   {u"BL", ftBlob},         {u"M", ftMemo},
          {u"G", ftGraphic},   {u"WM", ftWideMemo},   {u"BY", ftBytes, 4},     {u"GU", ftGuid, 38},
          {u"BCD", ftBCD, 2},  {u"FB", ftFMTBcd, 4}};
}

// A leap day with a time that has milliseconds, so an error in the day count or a lost fraction of
// a second shows in the compared values.
const rtl::TDateTime kDay = rtl::EncodeDate(2024, 2, 29);
const rtl::TDateTime kTime = rtl::EncodeTime(13, 45, 30, 250);

// One record with a value in every field, written through the fields.
void FillAll(TTestDataSet& ds) {
  // Fields accept values only in an edit or insert state, so the record has to be opened here and
  // closed by the Post at the end.
  ds.Append();
  auto f = [&](const char16_t* n) -> TField& { return ds.FieldByName(n); };
  f(u"B").SetAsBoolean(true);
  f(u"S").SetAsString(u"abc");
  f(u"FC").SetAsString(u"xy");
  f(u"W").SetAsString(u"\u03a9mega");
  f(u"I8").SetAsInteger(-5);
  f(u"U8").SetAsInteger(200);
  f(u"I16").SetAsInteger(-300);
  // 60000 is above the signed 16-bit maximum of 32767, so it reads back correctly only if the
  // field treats its two bytes as unsigned.
  f(u"U16").SetAsInteger(60000);
  f(u"I32").SetAsInteger(-70000);
  // 4000000000 does not fit a signed 32-bit integer, so this unsigned field is written through the
  // 64-bit setter.
  f(u"U32").SetAsLargeInt(4000000000LL);
  f(u"I64").SetAsLargeInt(-5000000000000LL);
  f(u"AI").SetAsInteger(42);
  f(u"F").SetAsFloat(1.5);
  f(u"X").SetAsExtended(1.0L / 3.0L);
  // The scaled integer counts ten-thousandths: 123456 is 12.3456, the text expected of this field
  // below.
  f(u"C").SetAsCurrency(rtl::Currency::FromScaled(123456));
  f(u"D").SetAsDateTime(kDay);
  f(u"T").SetAsDateTime(kTime);
  f(u"DT").SetAsDateTime(kDay + kTime);
  f(u"BL").SetAsBytes({0, 1, 2, 255});
  f(u"M").SetAsString(u"memo text");
  f(u"G").SetAsBytes({9, 8, 7});
  f(u"WM").SetAsString(u"wide \u2603");
  f(u"BY").SetAsBytes({1, 2, 3, 4});
  f(u"GU").SetAsString(u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  f(u"BCD").SetAsCurrency(rtl::Currency::FromScaled(1234500));
  f(u"FB").SetAsString(u"-98765.4321");
  // Until this call the values live only in the record buffer; posting copies them into Rows,
  // where the tests look at the bytes.
  ds.Post();
}

// Gives a braced byte list a type and puts it in parentheses, since the commas of a bare list
// would split the arguments of a test macro.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST(Fields, DefaultClassesNativeFormsAndTexts) {
  TTestDataSet ds(AllKinds());
  ds.Open();
  FillAll(ds);
  struct Case {
    const char16_t* Name;
    const char16_t* Class;
    const char* Text;
  };
  const std::vector<Case> cases = {
      {u"B", u"TBooleanField", "True"},        {u"S", u"TStringField", "abc"},
      {u"FC", u"TStringField", "xy"},          {u"W", u"TWideStringField", "\u03a9mega"},
      {u"I8", u"TShortintField", "-5"},        {u"U8", u"TByteField", "200"},
      {u"I16", u"TSmallintField", "-300"},     {u"U16", u"TWordField", "60000"},
      {u"I32", u"TIntegerField", "-70000"},    {u"U32", u"TLongWordField", "4000000000"},
      {u"I64", u"TLargeintField", "-5000000000000"}, {u"AI", u"TAutoIncField", "42"},
      {u"F", u"TFloatField", "1.5"},           {u"X", u"TExtendedField", "0.333333333333333"},
      {u"C", u"TCurrencyField", "12.3456"},    {u"BL", u"TBlobField", ""},
      {u"M", u"TMemoField", "memo text"},      {u"G", u"TGraphicField", ""},
      {u"WM", u"TWideMemoField", "wide \u2603"}, {u"BY", u"TBytesField", ""},
      {u"GU", u"TGuidField", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {u"BCD", u"TBCDField", "123.45"},        {u"FB", u"TFMTBCDField", "-98765.4321"},
      {u"D", u"TDateField", ""},               {u"T", u"TTimeField", ""},
      {u"DT", u"TDateTimeField", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Name));
    TField& f = ds.FieldByName(c.Name);
    EXPECT_EQ(rtl::u8(f.ClassName()), rtl::u8(c.Class));
    EXPECT_FALSE(f.IsNull());
    // An empty Text means the text is not compared, as for the binary and the date and time
    // fields, whose bytes or values are checked further down.
    if (*c.Text) {
      EXPECT_EQ(rtl::u8(f.AsString()), c.Text);
    }
  }
  // The native forms the descendant stores.
  const TTestRecord& r = ds.Rows[0];
  // Field numbers start at 1 and Values at 0, hence the subtraction. The value must not be NULL,
  // because the optional is dereferenced unchecked.
  auto at = [&](const char16_t* n) { return *r.Values[static_cast<size_t>(ds.FieldByName(n).FieldNo() - 1)]; };
  // True is stored as a 16-bit word with all bits set, not as a single 1.
  EXPECT_EQ(at(u"B"), Bytes({0xFF, 0xFF}));
  // Three characters, then zeros up to the full 9 bytes, so equal texts also give equal records.
  EXPECT_EQ(at(u"S"), Bytes({'a', 'b', 'c', 0, 0, 0, 0, 0, 0}));
  // -300 is 0xFED4 in 16 bits, stored with the low byte first.
  EXPECT_EQ(at(u"I16"), Bytes({0xD4, 0xFE}));
  EXPECT_EQ(at(u"D"), Bytes({0x81, 0x46, 0x0B, 0x00}));  // day 738945, counted from 0001-01-01
  EXPECT_EQ(at(u"T"), Bytes({0x8A, 0xC5, 0xF3, 0x02}));  // 49530250 ms since midnight
  EXPECT_EQ(at(u"BY"), Bytes({1, 2, 3, 4}));
  int64_t c;
  // Copies the eight bytes out instead of casting the pointer, which avoids any alignment or
  // aliasing trouble.
  std::memcpy(&c, at(u"C").data(), 8);
  EXPECT_EQ(c, 123456);
  double ms;
  std::memcpy(&ms, at(u"DT").data(), 8);
  // Date and time together are one double of milliseconds: 738945 days of 86400000 ms plus
  // 49530250 ms is 63844897530250, well below 2^53 and therefore exact, so plain equality works.
  EXPECT_EQ(ms, 738945.0 * 86400000.0 + 49530250.0);
  EXPECT_EQ(ds.FieldByName(u"DT").AsVariant().AsDate(), kDay + kTime);
  EXPECT_EQ(ds.FieldByName(u"BL").GetAsBytes(), Bytes({0, 1, 2, 255}));
  EXPECT_EQ(ds.FieldByName(u"WM").AsVariant().VarType(), rtl::varUString);
  EXPECT_EQ(ds.FieldByName(u"BCD").AsVariant().AsCurrency(), rtl::Currency::FromScaled(1234500));
}

TEST(Fields, NullReadsAsEmptyAndRangesAreChecked) {
  TTestDataSet ds(AllKinds());
  ds.Open();
  ds.Append();
  // Nothing has been written since Append, so each field must report NULL and still answer the
  // conversions with an empty value instead of raising.
  for (int32_t i = 0; i < ds.FieldCount(); ++i) {
    TField& f = ds.Fields()[i];
    SCOPED_TRACE(rtl::u8(f.FieldName()));
    EXPECT_TRUE(f.IsNull());
    EXPECT_EQ(f.AsString(), u"");
    EXPECT_TRUE(f.AsVariant().IsNull());
    if (!f.IsBlob()) {
      EXPECT_EQ(f.AsInteger(), 0);
    }
  }
  // Pairs a write that must fail with its full message. The writes are stored as closures, so they
  // run in the loop below and not while the table is built.
  struct Refusal {
    std::function<void()> Write;
    const char* Error;
  };
  const std::vector<Refusal> refusals = {
      {[&] { ds.FieldByName(u"I16").SetAsInteger(70000); },
       "70000 is not a valid value for field 'I16'. The allowed range is -32768 to 32767"},
      {[&] { ds.FieldByName(u"U8").SetAsInteger(-1); }, "-1 is not a valid value for field 'U8'. The allowed range is 0 to 255"},
      {[&] { ds.FieldByName(u"U32").SetAsLargeInt(-1); },
       "-1 is not a valid value for field 'U32'. The allowed range is 0 to 4294967295"},
      {[&] { ds.FieldByName(u"I32").SetAsString(u"12x"); }, "Invalid value for field 'I32'"},
      {[&] { ds.FieldByName(u"BY").SetAsBytes({1, 2, 3, 4, 5}); }, "Invalid value for field 'BY'"},
      {[&] { ds.FieldByName(u"B").SetAsString(u"maybe"); }, "Invalid value for field 'B'"},
      {[&] { ds.FieldByName(u"I32").SetAsBytes({1}); }, "Invalid value for field 'I32'"},
  };
  // A write that is wrongly accepted gives an empty string here and so fails the comparison too.
  for (const Refusal& r : refusals) EXPECT_EQ(DbErrorOf(r.Write), r.Error);
  // Text longer than the field is cut to its size; empty text clears a number.
  ds.FieldByName(u"S").SetAsString(u"abcdefghijk");
  EXPECT_EQ(ds.FieldByName(u"S").AsString(), u"abcdefgh");
  // The limit counts characters, not bytes: ten wide characters are cut to six, although those
  // take twelve bytes.
  ds.FieldByName(u"W").SetAsString(u"1234567890");
  EXPECT_EQ(ds.FieldByName(u"W").AsString(), u"123456");
  // The field gets a value first; without it the NULL check after the empty text would pass even
  // if that text did nothing.
  ds.FieldByName(u"I32").SetAsString(u"17");
  EXPECT_EQ(ds.FieldByName(u"I32").AsInteger(), 17);
  ds.FieldByName(u"I32").SetAsString(u"");
  EXPECT_TRUE(ds.FieldByName(u"I32").IsNull());
  ds.FieldByName(u"F").SetValue(Variant::Null());
  EXPECT_TRUE(ds.FieldByName(u"F").IsNull());
}

TEST(Fields, AssignCopiesEveryKindExactlyAndNullClears) {
  TTestDataSet source(AllKinds());
  TTestDataSet target(AllKinds());
  source.Open();
  target.Open();
  FillAll(source);
  // The row goes straight into the table behind the dataset, and AddRow pads the empty list with a
  // NULL for each column.
  source.AddRow({});  // a record of NULLs
  // Stands on the filled record again, so that the Next further down reaches the record of NULLs.
  source.First();

  // Field by field by position, as the tool's copy-back does.
  target.Append();
  for (int32_t k = 0; k < source.FieldCount(); ++k) target.Fields()[k].Assign(&source.Fields()[k]);
  target.Post();
  ASSERT_EQ(target.Rows.size(), 1u);
  // Compares the stored bytes, not the texts, so a copy that loses precision on the way, for
  // example one third passed on as 15 digits, would be caught.
  EXPECT_EQ(target.Rows[0].Values, source.Rows[0].Values);

  // A NULL source clears the target's value, as does no source at all.
  source.Next();
  // The record being edited holds the values copied above, so there is something for the NULL
  // sources to clear.
  target.Edit();
  for (int32_t k = 0; k < source.FieldCount(); ++k) target.Fields()[k].Assign(&source.Fields()[k]);
  target.Post();
  for (const Value& v : target.Rows[0].Values) EXPECT_FALSE(v.has_value());
  target.Edit();
  target.FieldByName(u"I32").SetAsInteger(1);
  target.FieldByName(u"I32").Assign(nullptr);
  EXPECT_TRUE(target.FieldByName(u"I32").IsNull());
  target.Cancel();
}

TEST(Fields, AssignBetweenKindsGoesThroughTheValue) {
  TTestDataSet ds({{u"S", ftString, 10},
                   {u"I", ftInteger},
                   {u"M", ftMemo},
                   {u"WM", ftWideMemo},
                   {u"SS", ftString, 3},
                   {u"BL", ftBlob}});
  ds.Open();
  ds.Append();
  TField& s = ds.FieldByName(u"S");
  TField& i = ds.FieldByName(u"I");
  // Text and number convert in both directions: "123" is parsed into 123, and -4 is written out as
  // "-4".
  s.SetAsString(u"123");
  i.Assign(&s);
  EXPECT_EQ(i.AsInteger(), 123);
  i.SetAsInteger(-4);
  s.Assign(&i);
  EXPECT_EQ(s.AsString(), u"-4");
  ds.FieldByName(u"M").SetAsString(u"caf\u00e9");
  // The memo holds one byte per character and the wide memo two, so copying raw bytes would garble
  // the text; it has to be converted.
  ds.FieldByName(u"WM").Assign(&ds.FieldByName(u"M"));
  EXPECT_EQ(ds.FieldByName(u"WM").AsString(), u"caf\u00e9");
  // Text of another size is copied by value and cut to the target's size.
  s.SetAsString(u"abcdef");
  ds.FieldByName(u"SS").Assign(&s);
  EXPECT_EQ(ds.FieldByName(u"SS").AsString(), u"abc");
  // The leading letter makes the text unreadable as a number, so the conversion must raise and
  // name the target field I, not the source.
  s.SetAsString(u"x1");
  EXPECT_EQ(DbErrorOf([&] { i.Assign(&s); }), "Invalid value for field 'I'");
  // Memo text into a binary BLOB keeps its bytes.
  ds.FieldByName(u"BL").Assign(&ds.FieldByName(u"M"));
  EXPECT_EQ(ds.FieldByName(u"BL").GetAsBytes(), Bytes({'c', 'a', 'f', 0xE9}));
}

TEST(Fields, BlobCopyThatReadsShortIsAnErrorNotATruncation) {
  TTestDataSet source({{u"BL", ftBlob}});
  TTestDataSet target({{u"BL", ftBlob}});
  source.AddRow({std::vector<uint8_t>(100, 7)});
  source.Open();
  target.Open();
  // The stream still reports 100 bytes but delivers 90, so the copy can notice the difference. The
  // setting is handed over when a stream is created, so changing it after Open works.
  source.BlobShortBy = 10;
  target.Append();
  EXPECT_THROW(target.FieldByName(u"BL").Assign(&source.FieldByName(u"BL")), rtl::EReadError);
  EXPECT_THROW(source.FieldByName(u"BL").GetAsBytes(), rtl::EReadError);
  // Drops the half-written record; the check that follows proves that nothing of it reached the
  // table.
  target.Cancel();
  EXPECT_TRUE(target.Rows.empty());
}

TEST(Fields, ReadOnlyFieldsAreRefusedAndHiddenOnesHaveNoField) {
  TTestDataSet ds({{u"ID", ftInteger, 0, {faReadonly}}, {u"SECRET", ftInteger, 0, {faHiddenCol}}, {u"N", ftInteger}});
  // The name appears as the "T: " prefix of the messages expected below.
  ds.SetName(u"T");
  ds.AddRow({TTestDataSet::Int32(1)});
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.FindField(u"SECRET"), nullptr);
  TField& id = ds.FieldByName(u"ID");
  EXPECT_TRUE(id.ReadOnly());
  // Hidden columns keep their number: N is the second field but the third column, and its number
  // must stay 3 to find its value in the record.
  EXPECT_EQ(ds.FieldByName(u"N").FieldNo(), 3);
  ds.Edit();
  EXPECT_EQ(DbErrorOf([&] { id.SetAsInteger(2); }), "T: Field 'ID' cannot be modified");
  // A writable field with a value of its own, so a refusal can only come from the target being
  // read-only.
  TTestDataSet other({{u"ID", ftInteger}});
  other.AddRow({TTestDataSet::Int32(5)});
  other.Open();
  EXPECT_EQ(DbErrorOf([&] { id.Assign(&other.FieldByName(u"ID")); }), "T: Field 'ID' cannot be modified");
  // Checked while the edit is still open, so it shows that neither refused write touched the
  // record buffer.
  EXPECT_EQ(id.AsInteger(), 1);
  ds.Cancel();
  // Writing outside an edit is refused as well.
  EXPECT_EQ(DbErrorOf([&] { ds.FieldByName(u"N").SetAsInteger(1); }), "T: Dataset not in edit or insert mode");
}

TEST(Fields, TextWithoutTerminatorIsBoundedByTheFieldSize) {
  // A descendant's buffer whose text fills the field without a terminator reads as Size
  // characters, never past the field.
  TTestDataSet ds({{u"S", ftString, 4}, {u"W", ftWideString, 2}});
  // The last character of each value sits where the terminator belongs: S has 4 characters in 5
  // bytes, W has 2 in 6 bytes. Reading must stop before the "e" and the "z".
  ds.AddRow({std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}, std::vector<uint8_t>{'x', 0, 'y', 0, 'z', 0}});
  ds.Open();
  EXPECT_EQ(ds.FieldByName(u"S").AsString(), u"abcd");
  EXPECT_EQ(ds.FieldByName(u"W").AsString(), u"xy");
}

TEST(Fields, ValidationSeesTheNewValueAndCanRefuseIt) {
  TTestDataSet ds({{u"N", ftInteger}});
  ds.AddRow({TTestDataSet::Int32(1)});
  ds.Open();
  TField& n = ds.FieldByName(u"N");
  std::vector<int32_t> seen;
  // The handler runs before the value is stored, yet reading the field inside it gives the new
  // value. Raising here leaves the old one in place.
  n.OnValidate = [&](TField& f) {
    seen.push_back(f.AsInteger());
    if (f.AsInteger() < 0) throw EDatabaseError(u"negative");
  };
  ds.Edit();
  n.SetAsInteger(5);
  EXPECT_EQ(DbErrorOf([&] { n.SetAsInteger(-1); }), "negative");
  // The stored 1 is absent, so neither opening nor Edit validates; the refused -1 is present
  // because the handler saw it before raising.
  EXPECT_EQ(seen, (std::vector<int32_t>{5, -1}));
  EXPECT_EQ(n.AsInteger(), 5);
}

}  // namespace
}  // namespace zf::db::test
