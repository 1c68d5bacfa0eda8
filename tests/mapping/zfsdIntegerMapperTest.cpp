// The Boolean and integer value mappers: every value into every numeric target under each
// data-loss action, checked against stored bytes written out by hand.
#include <gtest/gtest.h>

#include <string>

#include "mapping/zfsdFieldMapperDescriptor.h"
#include "mapping/zfsdIntegerMapper.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "mapping/zfsrRecordMapperEngine.h"
#include "tests/mapping/zfsdValueMapperCases.h"

namespace zf::test {
namespace {

// Feeds hand-picked Boolean and integer values through the field mappers and compares the whole
// target buffer, as hex text, with an expected string. Tables of cases go through RunAll to Run,
// which builds one source and one target field, asks CreateMapper for a method, calls it and puts
// the outcome in the notation of the table. Two tests leave that path: one checks which mapper
// class stands in the cell for a pair of types, the other copies a record through an engine, where
// a refusal becomes a failed record or a NULL. Cases share no buffers or fields, so their order
// does not matter.
class IntegerMapperTest : public MappingStarted {};


// One table row. Rows are brace-initialised by position, so the member order here is the column
// order of the tables, and a member inserted in the middle would shift the values after it.
struct Case {
  TzfFieldType Source;
  // Only as many low bytes as the source field is long are used: -1 for an Int8 is the single byte
  // ff, and 4294967295 for a Word32 is ff ff ff ff.
  int64_t Value;  // stored little-endian in the source field's bytes
  TzfFieldType Target;
  // Given to the target field only. For text, Units counts characters without the length byte or
  // terminator: a ShortString of 5 takes 6 bytes, a WideString of 2 also takes 6. For BCD they are
  // total digits and decimals.
  int32_t Units, DecPl;
  // B, N and F select dlaBestFit, dlaNull and dlaFail; X runs the pair with no field descriptor at
  // all.
  TAct Act;
  // The whole target field after the call, in hex; "ee" marks a byte left unwritten. "E" for a
  // result of 10002 with the target untouched, "-" for a pair that gets no method.
  const char* Expected;
};

// Runs one case and answers what it stored, in the notation of Case::Expected.
std::string Run(const Case& c) {
  // Two cursors of their own for each case, so the field added is the only one and its length
  // alone sizes the buffer below.
  TTestCursor source, target;
  TzfFieldDescriptor* s = source.Add(u"S", c.Source);
  TzfFieldDescriptor* d = target.Add(u"T", c.Target, c.Units, c.DecPl);
  // X also lands on dlaFail here, but that value goes unused, because CreateMapper then gets a
  // null descriptor instead of desc.
  const TzfDataLossAction action = c.Act == B ? dlaBestFit : c.Act == N ? dlaNull : dlaFail;
  TzfFieldMapperDescriptor desc(u"S", u"T", action);
  TzfMappingMethod method;
  // CreateMapper reports through its last argument: whether a pair is served is read from method,
  // not from the returned mapper, which stays in scope until the call below is done.
  auto mapper = TzfBaseFieldMapper::CreateMapper(*s, &source, *d, &target, c.Act == X ? nullptr : &desc, method);
  // Decided before a buffer exists, so "-" means refused when the mapper is set up, whatever the
  // value, while "E" means refused for this value.
  if (!method.IsSet()) return "-";
  std::vector<uint8_t> from(static_cast<size_t>(s->fdLength));
  // Lowest byte first: 300 in an Int16 gives 2c 01. The cast to unsigned before the shift keeps
  // the two's complement bits of a negative value. The shift stays below 64 only while the source
  // is at most 8 bytes long.
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(static_cast<uint64_t>(c.Value) >> (8 * i));
  // The filler makes bytes that the method skips visible. A method that really stored 0xEE would
  // look the same, so expected values should avoid that byte.
  std::vector<uint8_t> to(static_cast<size_t>(d->fdLength), 0xEE);
  const uint32_t result = method(from.data(), to.data());
  // A refusal counts as "E" only if the whole target still holds the filler. A 10002 after a
  // partial write falls through to the next line, and its text matches no table entry.
  if (result == 10002 && to == std::vector<uint8_t>(to.size(), 0xEE)) return "E";
  // A nonzero result keeps its number and the bytes in the text, so the failure message shows
  // both.
  if (result != 0) return "result " + std::to_string(result) + ": " + HexOf(to);
  return HexOf(to);
}

// Uses EXPECT, so a failing row is reported with its types, value and action and the remaining
// rows still run.
void RunAll(const std::vector<Case>& aCases) {
  for (const Case& c : aCases)
    EXPECT_EQ(Run(c), c.Expected) << "source type " << int(c.Source) << " value " << c.Value << " -> type "
                                  << int(c.Target) << " (" << c.Units << "," << c.DecPl << ") action " << int(c.Act);
}

// The minimum needs a named constant: its digits without the minus sign are one above the largest
// int64_t, so it cannot be written as a plain negative literal.
constexpr int64_t kI64Min = INT64_MIN, kI64Max = INT64_MAX;

TEST_F(IntegerMapperTest, BooleanSourceIntoEveryNumericTarget) {
  // The stored byte matters for True. With 0xFF the Int16 and Int32 rows expect it zero-extended
  // (ff 00), while the Int64, Single, Extended and Currency rows expect -1; in Currency that is
  // -10000, or f0 d8 ff ff ff ff ff ff. A stored 0x01 gives 1, as in the BCD row, where 10 27 is
  // 10000. Text targets get the digit 0 or 1 plus their length byte or terminator, and the rest of
  // the field keeps its filler.
  RunAll({
      {zftBoolean, 0x01, zftBoolean, 0, 0, F, "01"},
      {zftBoolean, 0xFF, zftBoolean, 0, 0, B, "ff"},
      {zftBoolean, 0x00, zftChar, 0, 0, F, "30"},
      {zftBoolean, 0xFF, zftChar, 0, 0, F, "31"},
      {zftBoolean, 0x01, zftWideChar, 0, 0, B, "31 00"},
      // Any True is 1 in a Byte, however it is stored.
      {zftBoolean, 0x00, zftByte, 0, 0, F, "00"},
      {zftBoolean, 0x01, zftByte, 0, 0, F, "01"},
      {zftBoolean, 0xFF, zftByte, 0, 0, F, "01"},
      {zftBoolean, 0x80, zftByte, 0, 0, X, "01"},
      {zftBoolean, 0xFF, zftWord16, 0, 0, F, "01 00"},
      {zftBoolean, 0x80, zftWord32, 0, 0, F, "80 00 00 00"},
      {zftBoolean, 0xFF, zftAutoInc, 0, 0, B, "01 00 00 00"},
      {zftBoolean, 0xFF, zftRecRev, 0, 0, F, "01 00 00 00"},
      {zftBoolean, 0xFF, zftInt8, 0, 0, F, "ff"},
      {zftBoolean, 0xFF, zftInt16, 0, 0, F, "ff 00"},
      {zftBoolean, 0xFF, zftInt32, 0, 0, F, "ff 00 00 00"},
      {zftBoolean, 0xFF, zftInt64, 0, 0, F, "ff ff ff ff ff ff ff ff"},
      {zftBoolean, 0x01, zftInt64, 0, 0, F, "01 00 00 00 00 00 00 00"},
      {zftBoolean, 0xFF, zftSingle, 0, 0, F, "00 00 80 bf"},
      {zftBoolean, 0x01, zftDouble, 0, 0, F, "00 00 00 00 00 00 f0 3f"},
      {zftBoolean, 0xFF, zftExtended, 0, 0, F, "00 00 00 00 00 00 00 80 ff bf"},
      {zftBoolean, 0xFF, zftCurrency, 0, 0, F, "f0 d8 ff ff ff ff ff ff"},
      {zftBoolean, 0x01, zftBCD, 5, 2, F, "10 27 00 00 00 00 00 00"},
      {zftBoolean, 0x01, zftByteArray, 3, 0, F, "ff ee ee"},
      {zftBoolean, 0x00, zftByteArray, 3, 0, F, "00 ee ee"},
      {zftBoolean, 0xFF, zftShortString, 5, 0, F, "01 31 ee ee ee ee"},
      {zftBoolean, 0x00, zftNullString, 2, 0, F, "30 00 ee"},
      {zftBoolean, 0xFF, zftWideString, 2, 0, F, "31 00 00 00 ee ee"},
      {zftBoolean, 0x01, zftDate, 0, 0, F, "-"},
      {zftBoolean, 0x01, zftGuid, 0, 0, B, "-"},
  });
}

// Integer into integer: widening keeps the value (sign- or zero-extended); a range-limited target
// refuses an out-of-range value unless best fit clamps it. Nothing wraps to its low bits.
TEST_F(IntegerMapperTest, IntegerTargetsRefuseOrClampAtEveryBoundary) {
  // Limits are tested in pairs, the last value that fits and the first that does not: -128 and
  // -129, 127 and 128, 255 and 256 for the one-byte targets. Take 300 from an Int16 into a Byte: F
  // expects "E" and an untouched target, B expects ff, the upper limit 255, and not 2c, the low
  // byte of 300. Rows under N and X expect the same refusal as F, since storing a NULL is not the
  // work of the mapping method. A negative value under best fit goes to 0 in an unsigned target.
  RunAll({
      // Int8
      {zftInt8, -128, zftInt16, 0, 0, F, "80 ff"},
      {zftInt8, -128, zftInt64, 0, 0, F, "80 ff ff ff ff ff ff ff"},
      {zftInt8, 127, zftInt32, 0, 0, F, "7f 00 00 00"},
      {zftInt8, 127, zftByte, 0, 0, F, "7f"},
      {zftInt8, -128, zftByte, 0, 0, F, "E"},
      {zftInt8, -128, zftByte, 0, 0, N, "E"},
      {zftInt8, -128, zftByte, 0, 0, B, "00"},
      {zftInt8, -1, zftWord16, 0, 0, X, "E"},
      {zftInt8, -1, zftWord16, 0, 0, B, "00 00"},
      {zftInt8, -1, zftAutoInc, 0, 0, B, "00 00 00 00"},
      // Int16
      {zftInt16, 300, zftByte, 0, 0, F, "E"},
      {zftInt16, 300, zftByte, 0, 0, B, "ff"},
      {zftInt16, -5, zftByte, 0, 0, F, "E"},
      {zftInt16, -5, zftByte, 0, 0, B, "00"},
      {zftInt16, 255, zftByte, 0, 0, F, "ff"},
      {zftInt16, 256, zftByte, 0, 0, F, "E"},
      {zftInt16, -128, zftInt8, 0, 0, F, "80"},
      {zftInt16, -129, zftInt8, 0, 0, F, "E"},
      {zftInt16, 127, zftInt8, 0, 0, F, "7f"},
      {zftInt16, 128, zftInt8, 0, 0, F, "E"},
      {zftInt16, -32768, zftInt8, 0, 0, B, "80"},
      {zftInt16, 32767, zftInt8, 0, 0, B, "7f"},
      {zftInt16, 32767, zftWord16, 0, 0, F, "ff 7f"},
      {zftInt16, -1, zftRecRev, 0, 0, B, "00 00 00 00"},
      {zftInt16, -32768, zftInt32, 0, 0, F, "00 80 ff ff"},
      // Int32
      {zftInt32, 65535, zftWord16, 0, 0, F, "ff ff"},
      {zftInt32, 65536, zftWord16, 0, 0, F, "E"},
      {zftInt32, 65536, zftWord16, 0, 0, B, "ff ff"},
      {zftInt32, 2147483647, zftInt16, 0, 0, B, "ff 7f"},
      {zftInt32, -2147483648LL, zftInt16, 0, 0, B, "00 80"},
      {zftInt32, -32768, zftInt16, 0, 0, F, "00 80"},
      {zftInt32, -32769, zftInt16, 0, 0, F, "E"},
      {zftInt32, 2147483647, zftWord32, 0, 0, F, "ff ff ff 7f"},
      {zftInt32, -1, zftWord32, 0, 0, F, "E"},
      {zftInt32, -2147483648LL, zftInt64, 0, 0, F, "00 00 00 80 ff ff ff ff"},
      // Int64
      {zftInt64, kI64Max, zftInt64, 0, 0, F, "ff ff ff ff ff ff ff 7f"},
      {zftInt64, kI64Max, zftInt32, 0, 0, B, "ff ff ff 7f"},
      {zftInt64, kI64Min, zftInt32, 0, 0, B, "00 00 00 80"},
      {zftInt64, 2147483648LL, zftInt32, 0, 0, F, "E"},
      {zftInt64, -2147483648LL, zftInt32, 0, 0, F, "00 00 00 80"},
      {zftInt64, 4294967295LL, zftWord32, 0, 0, F, "ff ff ff ff"},
      {zftInt64, 4294967296LL, zftWord32, 0, 0, F, "E"},
      {zftInt64, 4294967296LL, zftWord32, 0, 0, N, "E"},
      {zftInt64, 4294967296LL, zftWord32, 0, 0, B, "ff ff ff ff"},
      {zftInt64, -1, zftWord32, 0, 0, B, "00 00 00 00"},
      {zftInt64, -1, zftByte, 0, 0, N, "E"},
      {zftInt64, 256, zftByte, 0, 0, F, "E"},
      {zftInt64, kI64Min, zftInt8, 0, 0, B, "80"},
      {zftInt64, kI64Max, zftWord16, 0, 0, B, "ff ff"},
      // Byte
      {zftByte, 255, zftInt8, 0, 0, F, "E"},
      {zftByte, 255, zftInt8, 0, 0, B, "7f"},
      {zftByte, 127, zftInt8, 0, 0, F, "7f"},
      {zftByte, 255, zftInt16, 0, 0, F, "ff 00"},
      {zftByte, 255, zftWord32, 0, 0, F, "ff 00 00 00"},
      // Word16
      {zftWord16, 65535, zftInt16, 0, 0, F, "E"},
      {zftWord16, 65535, zftInt16, 0, 0, B, "ff 7f"},
      {zftWord16, 32767, zftInt16, 0, 0, F, "ff 7f"},
      {zftWord16, 256, zftByte, 0, 0, F, "E"},
      {zftWord16, 65535, zftByte, 0, 0, B, "ff"},
      {zftWord16, 32768, zftInt8, 0, 0, B, "7f"},
      {zftWord16, 65535, zftInt32, 0, 0, F, "ff ff 00 00"},
      // Word32, AutoInc, RecRev
      {zftWord32, 4294967295LL, zftInt32, 0, 0, F, "E"},
      {zftWord32, 4294967295LL, zftInt32, 0, 0, B, "ff ff ff 7f"},
      {zftWord32, 2147483647, zftInt32, 0, 0, F, "ff ff ff 7f"},
      {zftWord32, 4294967295LL, zftInt64, 0, 0, F, "ff ff ff ff 00 00 00 00"},
      {zftWord32, 65536, zftWord16, 0, 0, F, "E"},
      {zftWord32, 4294967295LL, zftWord16, 0, 0, B, "ff ff"},
      {zftWord32, 4294967295LL, zftAutoInc, 0, 0, F, "ff ff ff ff"},
      {zftRecRev, 128, zftInt8, 0, 0, F, "E"},
      {zftRecRev, 128, zftInt8, 0, 0, B, "7f"},
      {zftAutoInc, 5, zftByte, 0, 0, F, "05"},
      {zftAutoInc, 4294967295LL, zftRecRev, 0, 0, F, "ff ff ff ff"},
  });
}

// These targets have no plain integer range, so each kind has its own idea of a value that fits: 0
// or 1 for a Boolean, one digit for a character, enough room for a byte array. Floating point
// refuses nothing here, even where the value is rounded.
TEST_F(IntegerMapperTest, IntegerIntoBooleanCharacterFloatMoneyAndBytes) {
  // Some values are chosen to catch a test made on the low 32 bits only: 4294967296 has them all
  // zero and would pass as False, and 4294967301 has 5 there and would pass as the digit 5. The
  // Single rows are ties: 16777217 lies between 16777216 and 16777218 and goes down to the even
  // mantissa, 16777219 goes up to 16777220. A byte array that is too short gets no method even
  // under best fit, so 8 source bytes into 7 give "-".
  RunAll({
      {zftInt64, 4294967296LL, zftBoolean, 0, 0, F, "E"},
      {zftInt64, 4294967296LL, zftBoolean, 0, 0, B, "ff"},
      {zftInt64, 1, zftBoolean, 0, 0, F, "ff"},
      {zftInt64, 0, zftBoolean, 0, 0, F, "00"},
      {zftInt8, -1, zftBoolean, 0, 0, X, "E"},
      {zftInt8, -1, zftBoolean, 0, 0, B, "ff"},
      {zftWord16, 2, zftBoolean, 0, 0, F, "E"},
      // Characters: a single digit, or the first character of the text under best fit.
      {zftInt64, 4294967301LL, zftWideChar, 0, 0, F, "E"},
      {zftInt32, 7, zftWideChar, 0, 0, F, "37 00"},
      {zftInt32, -7, zftWideChar, 0, 0, B, "2d 00"},
      {zftInt32, -7, zftWideChar, 0, 0, F, "E"},
      {zftInt16, 10, zftChar, 0, 0, F, "E"},
      {zftInt16, 10, zftChar, 0, 0, B, "31"},
      {zftByte, 0, zftChar, 0, 0, F, "30"},
      {zftByte, 9, zftChar, 0, 0, N, "39"},
      {zftWord32, 4294967295LL, zftChar, 0, 0, B, "34"},
      // Floating point: the nearest value, ties to even.
      {zftInt32, 1, zftSingle, 0, 0, F, "00 00 80 3f"},
      {zftInt32, 16777217, zftSingle, 0, 0, F, "00 00 80 4b"},
      {zftInt32, 16777219, zftSingle, 0, 0, B, "02 00 80 4b"},
      {zftInt64, kI64Max, zftDouble, 0, 0, F, "00 00 00 00 00 00 e0 43"},
      {zftInt8, -1, zftDouble, 0, 0, F, "00 00 00 00 00 00 f0 bf"},
      {zftWord32, 4294967295LL, zftExtended, 0, 0, F, "00 00 00 00 ff ff ff ff 1e 40"},
      // Currency: v x 10000 (the limits of an Int64 source: IntegersIntoCurrencyAreExactOrRefused).
      {zftInt16, 1, zftCurrency, 0, 0, F, "10 27 00 00 00 00 00 00"},
      {zftInt16, -1, zftCurrency, 0, 0, F, "f0 d8 ff ff ff ff ff ff"},
      {zftWord32, 4294967295LL, zftCurrency, 0, 0, F, "f0 d8 ff ff 0f 27 00 00"},
      // Byte arrays: the source's bytes into the first bytes, when the target has room.
      {zftInt16, 0x1234, zftByteArray, 1, 0, F, "-"},
      {zftInt16, 0x1234, zftByteArray, 4, 0, F, "34 12 ee ee"},
      {zftInt64, 0x0102030405060708LL, zftByteArray, 7, 0, B, "-"},
      {zftInt64, 0x0102030405060708LL, zftByteArray, 8, 0, F, "08 07 06 05 04 03 02 01"},
      {zftWord32, 0x01020304, zftByteArray, 4, 0, F, "04 03 02 01"},
      // Nothing integer maps into dates, GUIDs, FmtBCD or BLOBs.
      {zftInt32, 1, zftDate, 0, 0, B, "-"},
      {zftInt32, 1, zftFmtBCD, 10, 2, B, "-"},
      {zftInt64, 1, zftBlob, 0, 0, B, "-"},
  });
}

// Whether text fits is judged by the length of the actual number when the target could be too
// short for some value of the source type: into four characters 9999 passes and 65535 is refused.
TEST_F(IntegerMapperTest, IntegerIntoTextIsCheckedOrCut) {
  // Best fit keeps the leading characters, so the stored text can read as another number: 65535
  // cut to four characters is 6553, and -128 cut to three is -12. The sign takes a character of
  // its own, which is why -2147483648 needs 11 and is refused at 10. A ShortString begins with its
  // length, 14 hex for the 20 characters of the smallest Int64; the other two kinds end in a zero
  // character that Units does not count.
  RunAll({
      // Every Int8 fits four characters, so even a checking action copies.
      {zftInt8, -128, zftShortString, 4, 0, F, "04 2d 31 32 38"},
      {zftInt8, 127, zftShortString, 3, 0, F, "03 31 32 37"},
      {zftInt8, -128, zftShortString, 3, 0, F, "E"},
      {zftInt8, -128, zftShortString, 3, 0, B, "03 2d 31 32"},
      {zftInt8, 5, zftShortString, 3, 0, F, "01 35 ee ee"},
      {zftInt32, -2147483648LL, zftWideString, 11, 0, F,
       "2d 00 32 00 31 00 34 00 37 00 34 00 38 00 33 00 36 00 34 00 38 00 00 00"},
      {zftInt32, -2147483648LL, zftWideString, 10, 0, F, "E"},
      {zftInt32, -2147483648LL, zftWideString, 10, 0, B,
       "2d 00 32 00 31 00 34 00 37 00 34 00 38 00 33 00 36 00 34 00 00 00"},
      {zftInt32, 0, zftWideString, 10, 0, X, "30 00 00 00 ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee"},
      {zftWord16, 65535, zftNullString, 5, 0, F, "36 35 35 33 35 00"},
      {zftWord16, 65535, zftNullString, 4, 0, F, "E"},
      {zftWord16, 65535, zftNullString, 4, 0, B, "36 35 35 33 00"},
      {zftWord16, 9999, zftNullString, 4, 0, N, "39 39 39 39 00"},
      {zftInt64, kI64Min, zftShortString, 20, 0, F,
       "14 2d 39 32 32 33 33 37 32 30 33 36 38 35 34 37 37 35 38 30 38"},
      {zftInt64, kI64Max, zftShortString, 18, 0, F, "E"},
      {zftWord32, 4294967295LL, zftNullString, 9, 0, F, "E"},
      {zftWord32, 4294967295LL, zftNullString, 10, 0, F, "34 32 39 34 39 36 37 32 39 35 00"},
  });
}

// BCD targets keep units - decimals integer digits: a source that always fits goes straight to
// the 8-byte amount; otherwise a lost digit is refused, or dropped from the top under best fit.
TEST_F(IntegerMapperTest, IntegerIntoBcdKeepsTheTargetsIntegerDigits) {
  // The stored amount is the value times 10000, whatever the decimals of the target. With (6,2)
  // there are 6 - 2 = 4 integer digits, so 12345 is refused, or under best fit becomes 2345,
  // stored as 23450000 = $0165D190. The sign survives the cut. For an Int64 into (20,4) digits are
  // dropped first and the limit applied afterwards: 10000000000000000 has 17 digits, loses the
  // leading 1 and gives 0, whereas 1000000000000000 keeps its 16 digits and is brought down to
  // 922337203685477.
  RunAll({
      {zftInt16, 12345, zftBCD, 6, 2, F, "E"},
      {zftInt16, 12345, zftBCD, 6, 2, B, "90 d1 65 01 00 00 00 00"},
      {zftInt16, -12345, zftBCD, 6, 2, B, "70 2e 9a fe ff ff ff ff"},
      {zftInt16, 9999, zftBCD, 6, 2, F, "f0 b9 f5 05 00 00 00 00"},
      {zftInt16, 12345, zftBCD, 7, 2, F, "90 b2 5b 07 00 00 00 00"},
      {zftInt8, -128, zftBCD, 2, 0, F, "E"},
      {zftInt8, -128, zftBCD, 2, 0, B, "40 ba fb ff ff ff ff ff"},
      {zftInt8, 127, zftBCD, 3, 0, F, "f0 60 13 00 00 00 00 00"},
      {zftInt8, -128, zftBCD, 3, 0, F, "00 78 ec ff ff ff ff ff"},
      {zftInt32, 2147483647, zftBCD, 14, 4, F, "f0 d8 ff ff 87 13 00 00"},
      {zftInt32, -2147483648LL, zftBCD, 14, 4, F, "00 00 00 00 78 ec ff ff"},
      {zftInt32, 2147483647, zftBCD, 13, 4, F, "E"},
      {zftInt32, 2147483647, zftBCD, 13, 4, B, "f0 98 1a 63 57 01 00 00"},
      {zftWord32, 4294967295LL, zftBCD, 14, 4, N, "f0 d8 ff ff 0f 27 00 00"},
      // Int64 is always checked digit by digit; 16 integer digits hold more than the 8-byte form.
      {zftInt64, kI64Max, zftBCD, 20, 4, F, "E"},
      {zftInt64, 1000000000000000LL, zftBCD, 20, 4, F, "E"},
      {zftInt64, 922337203685477LL, zftBCD, 20, 4, F, "50 e9 ff ff ff ff ff 7f"},
      {zftInt64, 1000000000000000LL, zftBCD, 20, 4, B, "50 e9 ff ff ff ff ff 7f"},
      {zftInt64, 10000000000000000LL, zftBCD, 20, 4, B, "00 00 00 00 00 00 00 00"},
      {zftInt64, kI64Min, zftBCD, 20, 4, B, "b0 16 00 00 00 00 00 80"},
      {zftInt64, -12345, zftBCD, 8, 4, F, "E"},
      {zftInt64, -12345, zftBCD, 8, 4, B, "70 2e 9a fe ff ff ff ff"},
      {zftInt64, -1234, zftBCD, 8, 4, F, "e0 b4 43 ff ff ff ff ff"},
  });
}

// Walks the full grid of these sources against all field types, so a new target type is covered as
// soon as zfFieldTypeCount includes it.
TEST_F(IntegerMapperTest, EveryBooleanAndIntegerSourceIsServedForEveryNumericTargetOnly) {
  const TzfFieldType sources[] = {zftBoolean, zftByte,  zftWord16, zftWord32, zftAutoInc,
                                  zftRecRev,  zftInt8,  zftInt16,  zftInt32,  zftInt64};
  // Runs parallel to sources: entry i names the mapper class for source i. Word32, AutoInc and
  // RecRev share one class, hence the name three times; a source added above needs its name at the
  // same position here.
  const char16_t* names[] = {u"TzfBooleanMapper", u"TzfByte8Mapper", u"TzfWord16Mapper", u"TzfWord32Mapper",
                             u"TzfWord32Mapper",  u"TzfWord32Mapper", u"TzfInt8Mapper",  u"TzfInt16Mapper",
                             u"TzfInt32Mapper",   u"TzfInt64Mapper"};
  for (size_t i = 0; i < std::size(sources); ++i)
    for (int t = 0; t < zfFieldTypeCount; ++t) {
      const auto target = static_cast<TzfFieldType>(t);
      const auto cell = zfFieldMapperCell(sources[i], target);
      SCOPED_TRACE(::testing::Message() << "source " << int(sources[i]) << " target " << t);
      // The predicate decides what is expected: a target it rejects must have an empty cell, and
      // one it accepts must have an entry.
      if (!zfIsNumericMappingTarget(target)) {
        EXPECT_TRUE(cell.empty());
        continue;
      }
      // An assertion rather than an expectation, because back() on an empty cell would be
      // undefined. It ends the whole test, not just this pair.
      ASSERT_FALSE(cell.empty());
      // Only the last entry of the cell is examined. Wrapping the names in UnicodeString compares
      // their text; two bare character pointers would be compared by address.
      EXPECT_EQ(rtl::UnicodeString(cell.back()->Name), rtl::UnicodeString(names[i]));
    }
}

// A table copied into a layout with retyped fields through the record mapper engine: each value
// becomes what the table of cases above says, and a value that does not fit fails the record,
// becomes NULL or is clamped, by the action.
TEST_F(IntegerMapperTest, ARecordCopiedIntoRetypedFieldsMapsEveryValue) {
  // The fields have the same names on both sides, so mapping by name pairs them one to one. A, D
  // and E hold values that do not fit their targets, B and C hold values that do, so each run
  // shows both kinds side by side.
  TTestCursor source(u"Src"), target(u"Dst");
  source.Add(u"A", zftInt64);
  source.Add(u"B", zftWord16);
  source.Add(u"C", zftBoolean);
  source.Add(u"D", zftInt16);
  source.Add(u"E", zftInt32);
  target.Add(u"A", zftWord32);
  target.Add(u"B", zftInt8);
  target.Add(u"C", zftByte);
  target.Add(u"D", zftShortString, 3);
  target.Add(u"E", zftBCD, 6, 2);
  std::vector<uint8_t> src(source.NewRecord());
  TzfFieldsDescriptor& fields = source.Fields();
  // In the order in which the source fields were added, since the loop uses one index for both.
  const int64_t values[] = {4294967296LL, 100, 0xFF, -1234, 12345};
  for (int32_t i = 0; i < 5; ++i) {
    TzfFieldDescriptor* f = fields.Field(i);
    for (int32_t b = 0; b < f->fdLength; ++b)
      src[static_cast<size_t>(f->fdOffset + b)] = static_cast<uint8_t>(static_cast<uint64_t>(values[i]) >> (8 * b));
    // Writing the value bytes does not touch the null mark, so it is cleared separately for each
    // field.
    fields.SetRecordFieldNull(i, src.data(), false);
  }
  // Asks for the null mark first, so that the bytes behind a NULL field are not compared.
  auto field = [&](const std::vector<uint8_t>& aRecord, int32_t aField) -> std::string {
    if (target.Fields().IsRecordFieldNull(aField, aRecord.data())) return "NULL";
    TzfFieldDescriptor* f = target.Fields().Field(aField);
    return HexOf({aRecord.begin() + f->fdOffset, aRecord.begin() + f->fdOffset + f->fdLength});
  };
  // Hides the function Run inside this test. When Result is not 0, Fields is left as null pointers
  // and must not be read.
  struct Run {
    TzfDataLossAction Action;
    uint32_t Result;
    const char* Fields[5];
  };
  // Under dlaNull the mapping method still answers 10002, as the N rows above show; the NULL in
  // the record and the result 0 come from the level above it. Under dlaBestFit, D keeps "-12" of
  // -1234 and E keeps 2345 of 12345.
  const Run runs[] = {
      {dlaFail, 10002, {}},
      {dlaNull, 0, {"NULL", "64", "01", "NULL", "NULL"}},
      {dlaBestFit, 0, {"ff ff ff ff", "64", "01", "03 2d 31 32", "90 d1 65 01 00 00 00 00"}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(int(r.Action));
    TzfTableMapperDescriptor tables;
    // Has to come before the engine is created, because the engine takes the record mapper
    // descriptor that this call adds.
    tables.MapAllTablesAndFieldsByName(source.Dict, target.Dict, r.Action);
    auto engine = TzfBaseRecordMapperEngine::CreateFor(
        static_cast<TzfRecordMapperDescriptor&>(*tables.RecordMapper()), source, target);
    engine->BeforeFirstRecord();
    // A new target record for each action, so nothing stored by an earlier run can satisfy a later
    // one.
    std::vector<uint8_t> dst = target.NewRecord();
    ASSERT_EQ(engine->MapRecord(src.data(), dst.data()), r.Result);
    // For a failed record only the result counts; the content of dst is not checked.
    if (r.Result) continue;
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(field(dst, i), r.Fields[i]) << "field " << i;
  }
}

// An integer into Currency is v x 10000 exactly, or, for an Int64 beyond the 922337203685477 whole
// units the form holds, refused by the checking actions (never a changed value answered as
// stored) and brought to that limit of its sign under best fit. Amounts written out by hand.
TEST_F(IntegerMapperTest, IntegersIntoCurrencyAreExactOrRefused) {
  // The limit follows from the largest Int64, 9223372036854775807, divided by 10000:
  // 922337203685477 whole units fit, and one more gives 9223372036854780000, which does not. The
  // negative side has the same limit in whole units, as -922337203685478 x 10000 also lies beyond
  // the smallest Int64.
  const struct {
    TzfFieldType Source;
    int64_t Value;
    const char* Checked;  // under dlaFail, dlaNull and without a descriptor
    const char* BestFit;
  } cases[] = {
      // 922337203685477 x 10000 = 9223372036854770000 = $7FFFFFFFFFFFE950
      {zftInt64, 922337203685477LL, "50 e9 ff ff ff ff ff 7f", "50 e9 ff ff ff ff ff 7f"},
      {zftInt64, 922337203685478LL, "E", "50 e9 ff ff ff ff ff 7f"},
      {zftInt64, -922337203685477LL, "b0 16 00 00 00 00 00 80", "b0 16 00 00 00 00 00 80"},
      {zftInt64, -922337203685478LL, "E", "b0 16 00 00 00 00 00 80"},
      {zftInt64, kI64Max, "E", "50 e9 ff ff ff ff ff 7f"},
      {zftInt64, kI64Min, "E", "b0 16 00 00 00 00 00 80"},
      {zftInt64, 0, "00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00"},
      // The narrower sources always fit: 2147483647 x 10000 = $00001387FFFFD8F0.
      {zftInt32, 2147483647LL, "f0 d8 ff ff 87 13 00 00", "f0 d8 ff ff 87 13 00 00"},
      {zftInt32, -2147483648LL, "00 00 00 00 78 ec ff ff", "00 00 00 00 78 ec ff ff"},
      {zftWord32, 4294967295LL, "f0 d8 ff ff 0f 27 00 00", "f0 d8 ff ff 0f 27 00 00"},
  };
  std::vector<Case> all;
  // Spreads the ten rows over four actions, 40 cases in all. F, N and X share one expected string,
  // so a difference between them shows up as a failure.
  for (const auto& c : cases)
    for (TAct act : {F, N, X, B}) all.push_back({c.Source, c.Value, zftCurrency, 0, 0, act, act == B ? c.BestFit : c.Checked});
  RunAll(all);
}

}  // namespace
}  // namespace zf::test
