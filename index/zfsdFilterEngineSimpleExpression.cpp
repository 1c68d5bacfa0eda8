/*
 * Evaluates a filter held as a binary expression tree against one record buffer. A descriptor
 * carries the blob, its text and its code page to and from a stream; the engine copies them, has
 * the size of the tree checked once, and then hands the blob to a fresh evaluator for each buffer.
 * The evaluator starts at node offset 0, recurses through the conditions, fills an operand for
 * each side of a comparison and compares the two by their family of types. Structural damage in
 * the blob raises an exception, while operands that cannot be compared make the comparison false.
 * Node and literal offsets are relative to two start positions in the header, at bytes 6 and 8.
 */
#include "index/zfsdFilterEngineSimpleExpression.h"

#include <cmath>
#include <cstring>
#include <string>

#include "dictionary/zfsdFieldBytes.h"
#include "dictionary/zfsdFmtBcd.h"
#include "dictionary/zfsdTypes.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllUtils.h"
#include "foundation/zfllWideString.h"
#include "platform/locale/locCollation.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlGuid.h"
#include "platform/rtl/rtlNumber.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {

constexpr uint32_t kSystemDefaultLocale = 0x800;
constexpr double kMsPerDay = 86400000.0;
// Time fields and time constants both get this day added, so two times compare by their
// milliseconds alone, and a time beside a timestamp counts as a moment on this day.
constexpr double kTimeDay = 693594.0;  // the day a time of day lies on

// The value is put together byte by byte, so p needs no alignment and the blob reads as
// little-endian on every host.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

// For a blob whose structure is broken. A condition that merely cannot be decided returns false
// instead and does not come here.
[[noreturn]] void RaiseDamaged(const char16_t* aWhat) {
  throw EzfSimpleExpressionFilterEngineException(zfErrInvalidFilter, u"Damaged filter expression: %s",
                                                 {UnicodeString(aWhat)});
}

// ---- Descriptor stream helpers ----

[[noreturn]] void RaiseIncompatible() { throw EzfSimpleExpressionFilterDescriptorException(zfErrIncompatibleStream); }

// A count of zero or less succeeds without touching the stream, so empty texts need no special
// case in the callers. A short read gives false.
bool TryRead(rtl::TStream& aStream, void* aBuffer, int64_t aCount) {
  return aCount <= 0 || aStream.Read(aBuffer, static_cast<int32_t>(aCount)) == aCount;
}

// ---- Evaluation ----

// The value of one operand while a comparison is evaluated.
struct TOperand {
  // The two numberings are separate, so this number means nothing until IsConstant has been looked
  // at.
  uint16_t DataType = 0;      // a constant's data type, or the field's TzfFieldType
  // The unit depends on the type: bytes for byte arrays and 8-bit text, UTF-16 units for wide
  // strings, digits for FmtBCD fields.
  uint16_t Size = 0;
  // Points into the blob for a constant, or to wherever the fields source says for a field. The
  // operand does not own it.
  const uint8_t* Value = nullptr;
  uint16_t CodePage = 0;
  bool IsNull = false;
  bool IsConstant = false;
  size_t Avail = 0;           // bytes of a constant's value inside the blob
  bool HasValue = false;      // a field or a constant filled it (other nodes give no value)
};

enum class TFamily { Integer, Float, DateTime, Boolean, Bytes, Text, None };

// Decides which reader and which comparison apply. An unknown constant type counts as Bytes,
// whereas an unknown field type is None, which makes any comparison with it false.
TFamily FamilyOf(const TOperand& v) {
  if (v.IsConstant) {
    switch (v.DataType) {
      case fldZSTRING: case fldWIDESTRING: return TFamily::Text;
      case fldDATE: case fldTIME: case fldTIMESTAMP: return TFamily::DateTime;
      case fldBOOL: return TFamily::Boolean;
      case fldINT16: case fldINT32: case fldUINT16: case fldUINT32: case fldINT64: return TFamily::Integer;
      case fldFLOAT: case fldFLOATIEEE: case fldSINGLE: case fldBCD: return TFamily::Float;
      default: return TFamily::Bytes;
    }
  }
  switch (static_cast<TzfFieldType>(v.DataType)) {
    case zftBoolean: return TFamily::Boolean;
    case zftByte: case zftWord16: case zftWord32: case zftInt8: case zftInt16: case zftInt32: case zftInt64:
    case zftAutoInc: case zftRecRev:
      return TFamily::Integer;
    case zftSingle: case zftDouble: case zftExtended: case zftCurrency: case zftBCD: case zftFmtBCD:
      return TFamily::Float;
    case zftDate: case zftTime: case zftDateTime: case zftInterval: return TFamily::DateTime;
    case zftBlob: case zftBlobMemo: case zftBlobGraphic: case zftByteArray: case zftBlobWideMemo:
      return TFamily::Bytes;
    case zftChar: case zftWideChar: case zftShortString: case zftNullString: case zftWideString: case zftGuid:
      return TFamily::Text;
    default: return TFamily::None;
  }
}

// Fixed-size constants must lie inside the blob.
const uint8_t* Need(const TOperand& v, size_t aBytes) {
  // Avail stays 0 for a field, so the test must be limited to constants; the extent of a field is
  // taken from its source. A four-byte constant that starts three bytes before the end of the blob
  // has Avail 3 and is refused.
  if (v.IsConstant && v.Avail < aBytes) RaiseDamaged(u"constant beyond the blob");
  return v.Value;
}

// Call this only for the Integer family, because the default branches read eight bytes. Unsigned
// types widen without a sign: a 32-bit unsigned 4000000000 stays positive and sorts above a signed
// -1.
int64_t ReadInteger(const TOperand& v) {
  if (v.IsConstant) {
    switch (v.DataType) {
      case fldINT16: return zfLoadField<int16_t>(Need(v, 2));
      case fldINT32: return zfLoadField<int32_t>(Need(v, 4));
      case fldUINT16: return zfLoadField<uint16_t>(Need(v, 2));
      case fldUINT32: return zfLoadField<uint32_t>(Need(v, 4));
      default: return zfLoadField<int64_t>(Need(v, 8));
    }
  }
  switch (static_cast<TzfFieldType>(v.DataType)) {
    case zftByte: return v.Value[0];
    case zftWord16: return zfLoadField<uint16_t>(v.Value);
    case zftWord32: case zftAutoInc: case zftRecRev: return zfLoadField<uint32_t>(v.Value);
    case zftInt8: return static_cast<int8_t>(v.Value[0]);
    case zftInt16: return zfLoadField<int16_t>(v.Value);
    case zftInt32: return zfLoadField<int32_t>(v.Value);
    default: return zfLoadField<int64_t>(v.Value);
  }
}

// A packed decimal operand (a FmtBCD field or a type 8 constant) as its TBcd; false when it
// cannot be read.
bool ReadPackedDecimal(const TOperand& v, rtl::TBcd& aBcd) {
  if (v.IsConstant) {
    // Copied rather than cast, since the constant may lie at any address in the blob. The bytes
    // come from outside, so they are validated before anything calculates with them.
    std::memcpy(&aBcd, Need(v, sizeof aBcd), sizeof aBcd);
    return rtl::BcdIsValid(aBcd);
  }
  // A FmtBCD field's units are its digits.
  return zfFmtBcdFromBytes(v.Value, (v.Size + 1) / 2 + 2, aBcd);
}

// A packed decimal that cannot be read becomes NaN, which RealCompare gives a fixed place after
// all numbers, so the comparison still has a definite result.
long double ReadFloat(const TOperand& v) {
  if (v.IsConstant) {
    switch (v.DataType) {
      case fldFLOAT: return zfLoadField<double>(Need(v, 8));
      case fldFLOATIEEE: return rtl::ExtendedFromBytes(Need(v, 10));
      case fldBCD: {
        rtl::TBcd bcd;
        return ReadPackedDecimal(v, bcd) ? rtl::BcdToFloat(bcd) : NAN;
      }
      default: return zfLoadField<float>(Need(v, 4));
    }
  }
  switch (static_cast<TzfFieldType>(v.DataType)) {
    case zftSingle: return zfLoadField<float>(v.Value);
    case zftDouble: return zfLoadField<double>(v.Value);
    case zftExtended: return rtl::ExtendedFromBytes(v.Value);
    // The stored integer is the amount times 10000, so 12345 reads as 1.2345.
    case zftCurrency: case zftBCD: return static_cast<long double>(zfLoadField<int64_t>(v.Value)) / 10000.0L;
    default: {  // FmtBCD
      rtl::TBcd bcd;
      return ReadPackedDecimal(v, bcd) ? rtl::BcdToFloat(bcd) : NAN;
    }
  }
}

bool IsPackedDecimal(const TOperand& v) {
  return v.IsConstant ? v.DataType == fldBCD : static_cast<TzfFieldType>(v.DataType) == zftFmtBCD;
}

// Money and BCD fields: the amount scaled by 10000.
bool IsScaledAmount(const TOperand& v) {
  return !v.IsConstant &&
         (static_cast<TzfFieldType>(v.DataType) == zftCurrency || static_cast<TzfFieldType>(v.DataType) == zftBCD);
}

// An exact decimal operand of family aFamily as a TBcd: integers, money and BCD fields, packed
// decimals. False for reals and for a packed decimal that cannot be read.
bool ReadDecimal(const TOperand& v, TFamily aFamily, rtl::TBcd& aBcd) {
  // Packed decimals and amounts belong to the Float family, so they have to be picked out before
  // the family test at the end, which would turn them away.
  if (IsPackedDecimal(v)) return ReadPackedDecimal(v, aBcd);
  if (IsScaledAmount(v)) {
    aBcd = rtl::CurrencyToBcd(rtl::Currency{zfLoadField<int64_t>(v.Value)});
    return true;
  }
  // The integer goes through its decimal text, which keeps every digit of a 64-bit value.
  return aFamily == TFamily::Integer && rtl::TryStrToBcd(rtl::IntToStr(ReadInteger(v)), aBcd);
}

// Brings all date and time types to milliseconds so that they compare with each other. A date is
// stored in days: day 2 becomes 172800000. Timestamps are taken as stored.
double ReadDateTime(const TOperand& v) {
  if (v.IsConstant) {
    switch (v.DataType) {
      case fldDATE: return zfLoadField<int32_t>(Need(v, 4)) * kMsPerDay;
      case fldTIME: return kTimeDay * kMsPerDay + zfLoadField<int32_t>(Need(v, 4));
      default: return zfLoadField<double>(Need(v, 8));
    }
  }
  switch (static_cast<TzfFieldType>(v.DataType)) {
    case zftDate: return zfLoadField<int32_t>(v.Value) * kMsPerDay;
    case zftTime: return kTimeDay * kMsPerDay + zfLoadField<int32_t>(v.Value);
    default: return zfLoadField<double>(v.Value);
  }
}

bool ReadBoolean(const TOperand& v) {
  // A Boolean constant takes two bytes in the blob, a Boolean field one byte in the record.
  if (v.IsConstant) return zfLoadField<uint16_t>(Need(v, 2)) != 0;
  return v.Value[0] != 0;
}

// Three-way order of reals in which NaN sorts after every number and equals NaN: a total order,
// so a damaged value never makes a comparison both true and false.
template <typename T>
int RealCompare(T a, T b) {
  // Any < with a NaN is false, so without this test a NaN would come out equal to every number.
  // With it, NaN against 5 gives 1, 5 against NaN gives -1, and two NaNs give 0.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

template <typename T>
int Compare3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Returns aMax when there is no zero byte. Callers reading a constant or a field name take that as
// a missing terminator; for a zftNullString field it just means the text fills the field.
size_t ZeroTerminated(const uint8_t* p, size_t aMax) {
  size_t n = 0;
  while (n < aMax && p[n] != 0) ++n;
  return n;
}

UnicodeString ReadText(const TOperand& v) {
  UnicodeString r;
  auto bytes = [&](const uint8_t* p, size_t n) {
    zfStringToWideString(std::string_view(reinterpret_cast<const char*>(p), n), v.CodePage, r);
  };
  if (v.IsConstant) {
    if (v.DataType == fldWIDESTRING) {
      // A wide constant starts with its length in bytes, followed by the UTF-16 units. A count of
      // 6 means 3 units and needs 8 bytes of the blob, the count word included.
      const uint16_t count = zfLoadField<uint16_t>(Need(v, 2));
      if (size_t{count} + 2 > v.Avail) RaiseDamaged(u"constant beyond the blob");
      const size_t units = count / 2;
      r.resize(units);
      for (size_t i = 0; i < units; ++i) r[i] = static_cast<char16_t>(Get16(v.Value + 2 + 2 * i));
      return r;
    }
    const size_t n = ZeroTerminated(v.Value, v.Avail);
    if (n == v.Avail) RaiseDamaged(u"text constant without terminator");
    bytes(v.Value, n);
    return r;
  }
  switch (static_cast<TzfFieldType>(v.DataType)) {
    // All Size bytes are converted, with no search for a terminator, unlike zftNullString below.
    case zftChar: case zftShortString: bytes(v.Value, v.Size); break;
    case zftNullString: bytes(v.Value, ZeroTerminated(v.Value, v.Size)); break;
    case zftWideChar: {
      const char16_t c = static_cast<char16_t>(Get16(v.Value));
      // A zero character counts as empty text, not as a text of one zero unit.
      if (c != 0) r.push_back(c);
      break;
    }
    case zftWideString:
      // Size counts UTF-16 units here, hence the step of two bytes. The text ends at the first
      // zero unit or at the full size.
      for (size_t i = 0; i < v.Size; ++i) {
        const char16_t c = static_cast<char16_t>(Get16(v.Value + 2 * i));
        if (c == 0) break;
        r.push_back(c);
      }
      break;
    // A GUID takes part in comparisons as its text form, which lets a filter compare it with a
    // string constant.
    case zftGuid: r = rtl::GUIDToString(rtl::GUIDFromBytes(v.Value)); break;
    default: break;
  }
  return r;
}

UnicodeString Lower(const UnicodeString& s) {
  UnicodeString r;
  // If the mapping fails, the text is used unchanged rather than ending the evaluation.
  if (s.empty() || !locale::LCMapStringW(kSystemDefaultLocale, locale::LCMAP_LOWERCASE, s, r)) return s;
  return r;
}

int CompareW(uint32_t aFlags, const UnicodeString& a, const UnicodeString& b) {
  const int r = locale::CompareStringW(kSystemDefaultLocale, aFlags, a, b);
  // CompareStringW answers 1, 2 or 3 for less, equal and greater, and 0 for failure. Subtracting 2
  // gives the usual -1, 0 and 1, so the failure must be caught first or it would pass as "less".
  if (r == 0) zfRaiseLastOSError(u"CompareStringW");
  return r - 2;
}

// The node visits one evaluation may make: a blob whose nodes form a tree has at most one node per
// byte, however they are laid out, so its full evaluation fits; one whose operands name shared nodes
// (or itself) would double its work at every level and is refused instead.
size_t WorkBudget(const TzfCANExpr& aBlob) { return aBlob.size(); }

// Every 1024 node visits a long evaluation looks at the thread's deadline and cancel flag.
constexpr size_t kVisitsPerTimeoutCheck = 1024;

// Walks every node that an evaluation can reach, both operands of every AND, OR and comparison,
// counting visits; more than the budget refuses the blob. Nodes outside the blob and nesting past
// the limit end the walk there: the evaluation reports them if it ever reaches them.
class TWorkCounter {
 public:
  explicit TWorkCounter(const TzfCANExpr& aBlob) : FBlob(aBlob), FBudget(WorkBudget(aBlob)) {}

  void Check() {
    // A blob this short is passed over here: an empty one matches everything, and the evaluator's
    // constructor refuses the rest.
    if (FBlob.size() < static_cast<size_t>(zfExpressionHeaderSize)) return;
    FNodeStart = Get16(FBlob.data() + 6);
    Walk(0, 0);
  }

 private:
  const uint8_t* Node(uint32_t aNode, size_t aOperands) const {
    // The sum is made in size_t so that it cannot wrap around. A node is 8 bytes of class and
    // operator followed by 16-bit operand words.
    const size_t at = size_t{FNodeStart} + aNode;
    return at + 8 + 2 * aOperands > FBlob.size() ? nullptr : FBlob.data() + at;
  }

  void Walk(uint32_t aNode, int32_t aDepth) {
    if (aDepth > zfMaxExpressionDepth) return;
    // Visits are counted, not distinct nodes, so a shared node counts each time it is reached. Ten
    // AND nodes that each name the next one twice occupy only 120 bytes but would cost 1 + 2 + ...
    // + 512 = 1023 visits.
    if (++FVisits > FBudget) RaiseDamaged(u"evaluation too long");
    const uint8_t* head = Node(aNode, 0);
    if (!head) return;
    switch (Get32(head)) {
      case nodeUNARY:
        if (const uint8_t* n = Node(aNode, 1)) Walk(Get16(n + 8), aDepth + 1);
        break;
      case nodeBINARY:
        if (const uint8_t* n = Node(aNode, 2)) {
          Walk(Get16(n + 8), aDepth + 1);
          Walk(Get16(n + 10), aDepth + 1);
        }
        break;
      case nodeCOMPARE:
        if (const uint8_t* n = Node(aNode, 4)) {
          // The first two operand words of this node are options, not nodes, so the operands sit
          // at 12 and 14 and not at 8 and 10.
          Walk(Get16(n + 12), aDepth + 1);
          Walk(Get16(n + 14), aDepth + 1);
        }
        break;
      default: break;
    }
  }

  const TzfCANExpr& FBlob;
  const size_t FBudget;
  size_t FVisits = 0;
  uint16_t FNodeStart = 0;
};

// One object serves one evaluation of one record. It keeps references to the blob and the fields
// source and the bare buffer pointer, so all three must outlive it.
class TEvaluator {
 public:
  TEvaluator(const TzfCANExpr& aBlob, IzfFieldsSource& aSource, const uint8_t* aBuffer, uint16_t aCodePage)
      : FBlob(aBlob), FSource(aSource), FBuffer(aBuffer), FCodePage(aCodePage) {
    if (FBlob.size() < static_cast<size_t>(zfExpressionHeaderSize)) RaiseDamaged(u"header beyond the blob");
    FNodeStart = Get16(FBlob.data() + 6);
    FLiteralStart = Get16(FBlob.data() + 8);
  }

  // Passing nullptr for the value asks for the truth of the root node rather than for an operand.
  bool Root() { return Eval(0, nullptr, 0); }

 private:
  // The node at node offset aNode with aOperands operand words.
  const uint8_t* Node(uint32_t aNode, size_t aOperands) {
    const size_t at = size_t{FNodeStart} + aNode;
    // Raises where TWorkCounter's version returns nullptr, because the evaluation really needs
    // this node. With a node start of 32, node 100 and two operands, the blob must hold 32 + 100 +
    // 8 + 4 = 144 bytes.
    if (at + 8 + 2 * aOperands > FBlob.size()) RaiseDamaged(u"node beyond the blob");
    return FBlob.data() + at;
  }
  // Only the first byte is sure to lie inside the blob. The caller has to check the rest against
  // aAvail.
  const uint8_t* Literal(uint16_t aOffset, size_t& aAvail) {
    const size_t at = size_t{FLiteralStart} + aOffset;
    if (at >= FBlob.size()) RaiseDamaged(u"literal beyond the blob");
    aAvail = FBlob.size() - at;
    return FBlob.data() + at;
  }

  // The result has two meanings. Without aValue it is the truth of the node; with aValue, a field
  // or constant node reports whether it delivered an operand, while other nodes still return their
  // truth and leave HasValue false.
  bool Eval(uint32_t aNode, TOperand* aValue, int32_t aDepth) {
    // Keeps a node that names itself, directly or through others, from recursing until the stack
    // is exhausted.
    if (aDepth > zfMaxExpressionDepth) RaiseDamaged(u"nesting too deep");
    if (++FVisits > FBudget) RaiseDamaged(u"evaluation too long");
    // The counter starts at 0 for each record and cannot pass the blob size, so a blob under 1024
    // bytes never gets to this check.
    if (FVisits % kVisitsPerTimeoutCheck == 0) zfCheckTimeout();
    if (aValue) *aValue = TOperand();
    const uint8_t* head = Node(aNode, 0);
    const uint32_t cls = Get32(head);
    const uint32_t op = Get32(head + 4);
    switch (cls) {
      case nodeUNARY: {
        const uint8_t* n = Node(aNode, 1);
        TOperand v;
        // When the operand is a condition, this is its truth: NOT over 5 = 6 gets false here and
        // returns true below. The blank tests need an operand that could be read, so they are
        // false when it fails.
        if (Eval(Get16(n + 8), &v, aDepth + 1)) {
          if (op == canISBLANK) return v.IsNull;
          if (op == canNOTBLANK) return !v.IsNull;
          return false;
        }
        return op == canNOT;
      }
      case nodeBINARY: {
        const uint8_t* n = Node(aNode, 2);
        const uint16_t left = Get16(n + 8), right = Get16(n + 10);
        // The right side is skipped when the left decides the result. Damage in a skipped part is
        // therefore not reported for this record.
        if (op == canAND) return Eval(left, nullptr, aDepth + 1) && Eval(right, nullptr, aDepth + 1);
        if (op == canOR) return Eval(left, nullptr, aDepth + 1) || Eval(right, nullptr, aDepth + 1);
        // A binary node has no option words, so its comparisons respect case and use the full
        // text.
        return Comparison(op, left, right, false, 0, aDepth);
      }
      case nodeCOMPARE: {
        const uint8_t* n = Node(aNode, 4);
        // The operand words are, in order: ignore case, partial length, left node, right node.
        return Comparison(op, Get16(n + 12), Get16(n + 14), Get16(n + 8) != 0, Get16(n + 10), aDepth);
      }
      case nodeFIELD: {
        const uint8_t* n = Node(aNode, 2);
        const uint16_t number = Get16(n + 8);
        // As a condition by itself, a field is true when its one-based number exists in the
        // source. Its value is not read.
        if (!aValue) return number != 0 && number <= FSource.GetFieldCount();
        size_t avail = 0;
        const uint8_t* name = Literal(Get16(n + 10), avail);
        const size_t len = ZeroTerminated(name, avail);
        if (len == avail) RaiseDamaged(u"field name without terminator");
        const std::string fieldName(reinterpret_cast<const char*>(name), len);
        aValue->CodePage = 0;
        // Field numbers in the blob start at 1 and the source counts from 0, so field 1 is asked
        // for as 0. The name goes along with the number.
        const bool ok = FSource.GetFieldForFilter(static_cast<int32_t>(number) - 1, fieldName.c_str(), FBuffer,
                                                  aValue->DataType, aValue->Size, aValue->IsNull, aValue->Value,
                                                  aValue->CodePage);
        // A value that is neither null nor anywhere cannot be read.
        aValue->HasValue = ok && (aValue->IsNull || aValue->Value);
        return ok;
      }
      case nodeCONST: {
        const uint8_t* n = Node(aNode, 3);
        TOperand v;
        v.DataType = Get16(n + 8);
        v.Size = Get16(n + 10);
        // The offset is relative to the literal area. Literal also sets Avail, on which every
        // later bounds check of this constant depends.
        v.Value = Literal(Get16(n + 12), v.Avail);
        v.CodePage = FCodePage;
        v.IsConstant = true;
        v.HasValue = true;
        if (aValue) {
          *aValue = v;
          return true;
        }
        // A constant standing alone as a condition: a Boolean gives its value, anything else fails.
        return v.DataType == fldBOOL && ReadBoolean(v);
      }
      case nodeCONTINUE: return Get16(Node(aNode, 1) + 8) != 0;
      default: return false;
    }
  }

  bool Comparison(uint32_t aOp, uint16_t aLeft, uint16_t aRight, bool aIgnoreCase, uint16_t aPartial,
                  int32_t aDepth) {
    TOperand l, r;
    // A field that cannot be delivered makes the comparison false whatever the operator, "not
    // equal" included.
    if (!Eval(aLeft, &l, aDepth + 1) || !Eval(aRight, &r, aDepth + 1)) return false;
    // Only fields and constants are values: a comparison of conditions is false.
    if (!l.HasValue || !r.HasValue) return false;
    int cmp;
    if (l.IsNull || r.IsNull) {
      // Null sorts below every value and equals another null. So null < 5 and null <> 5 are true,
      // null = null is true, and null > 5 is false.
      cmp = l.IsNull == r.IsNull ? 0 : (l.IsNull ? -1 : 1);
    } else if (!CompareValues(aOp, l, r, aIgnoreCase, aPartial, cmp)) {
      return false;
    }
    switch (aOp) {
      case canEQ: case canLIKE: return cmp == 0;
      case canNE: return cmp != 0;
      case canGT: return cmp > 0;
      case canLT: return cmp < 0;
      case canGE: return cmp >= 0;
      case canLE: return cmp <= 0;
      default: return false;
    }
  }

  // False when the two operands cannot be compared (different kinds of value).
  bool CompareValues(uint32_t aOp, const TOperand& l, const TOperand& r, bool aIgnoreCase, uint16_t aPartial,
                     int& aCmp) {
    const TFamily fl = FamilyOf(l), fr = FamilyOf(r);
    auto numeric = [](TFamily f) { return f == TFamily::Integer || f == TFamily::Float; };
    if (fl == TFamily::Integer && fr == TFamily::Integer) {
      aCmp = Compare3(ReadInteger(l), ReadInteger(r));
      return true;
    }
    if (numeric(fl) && numeric(fr)) {
      // A packed decimal has more digits than an extended real: beside another exact decimal it
      // compares as a decimal.
      rtl::TBcd dl, dr;
      // Both sides must be exact decimals. A packed decimal beside an integer or an amount is
      // compared digit for digit, but beside a double ReadDecimal fails and both sides are read as
      // extended reals below.
      if ((IsPackedDecimal(l) || IsPackedDecimal(r)) && ReadDecimal(l, fl, dl) && ReadDecimal(r, fr, dr)) {
        aCmp = rtl::BcdCompare(dl, dr);
        return true;
      }
      auto read = [](const TOperand& v, TFamily f) {
        return f == TFamily::Integer ? static_cast<long double>(ReadInteger(v)) : ReadFloat(v);
      };
      aCmp = RealCompare(read(l, fl), read(r, fr));
      return true;
    }
    // Returning false here skips the operator altogether: a text "5" against the integer 5 is
    // neither equal nor unequal, though a NOT around the comparison makes it true.
    if (fl != fr || fl == TFamily::None) return false;
    switch (fl) {
      case TFamily::DateTime: aCmp = RealCompare(ReadDateTime(l), ReadDateTime(r)); return true;
      case TFamily::Boolean: aCmp = Compare3(ReadBoolean(l), ReadBoolean(r)); return true;
      case TFamily::Bytes: {
        // Only the bytes both values have are compared, so 01 02 and 01 02 03 come out equal.
        const size_t n = std::min(BytesSize(l), BytesSize(r));
        const int c = n == 0 ? 0 : std::memcmp(Need(l, n), Need(r, n), n);
        aCmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
        return true;
      }
      case TFamily::Text: aCmp = CompareText(aOp, ReadText(l), ReadText(r), aIgnoreCase, aPartial); return true;
      default: return false;
    }
  }

  static size_t BytesSize(const TOperand& v) {
    if (v.IsConstant) return v.Size;
    switch (static_cast<TzfFieldType>(v.DataType)) {
      // What is compared for a BLOB field is this number in the record; the contents take no part.
      case zftBlob: case zftBlobMemo: case zftBlobGraphic: case zftBlobWideMemo: return 8;  // the BLOB number
      default: return v.Size;
    }
  }

  static int CompareText(uint32_t aOp, UnicodeString a, UnicodeString b, bool aIgnoreCase, uint16_t aPartial) {
    // LIKE returns before the partial length is applied, and reports only match (0) or no match
    // (1), not an order.
    if (aOp == canLIKE) {
      if (aIgnoreCase) {
        a = Lower(a);
        b = Lower(b);
      }
      return zfWideStrPosCompare(a.c_str(), b.c_str()) == 0 ? 0 : 1;
    }
    if (aPartial > 0) {
      // Both sides are cut to the same number of UTF-16 units: with a partial length of 3,
      // "abcdef" and "abcxyz" are equal.
      if (a.size() > aPartial) a.resize(aPartial);
      if (b.size() > aPartial) b.resize(aPartial);
    }
    if (aIgnoreCase) return CompareW(locale::NORM_IGNORECASE, a, b);
    // Ordering operators follow the locale, while equality without ignore-case falls through to an
    // exact comparison of units. Two texts that the locale ranks as equal but whose units differ
    // thus satisfy >= and <= but not =.
    if (aOp == canGT || aOp == canLT || aOp == canGE || aOp == canLE) return CompareW(0, a, b);
    // Only canEQ and canNE get a result from here, so it matters whether the value is zero, not
    // which sign it has.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size() * 2);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  const TzfCANExpr& FBlob;
  IzfFieldsSource& FSource;
  const uint8_t* FBuffer;
  uint16_t FCodePage;
  uint16_t FNodeStart = 0;
  uint16_t FLiteralStart = 0;
  // Initialised from FBlob, which must therefore stay declared before it.
  const size_t FBudget = WorkBudget(FBlob);
  size_t FVisits = 0;
};

}  // namespace

// Run when an engine is made, so a blob that would take too long is refused before the first
// record is read.
void zfCheckExpressionWork(const TzfCANExpr& aExpression) { TWorkCounter(aExpression).Check(); }

bool zfExpressionHasPackedDecimal(const TzfCANExpr& aExpression) {
  if (aExpression.size() < static_cast<size_t>(zfExpressionHeaderSize)) return false;
  const size_t nodeStart = Get16(aExpression.data() + 6);
  size_t visits = 0;
  auto node = [&](uint32_t aNode, size_t aOperands) -> const uint8_t* {
    const size_t at = nodeStart + aNode;
    return at + 8 + 2 * aOperands > aExpression.size() ? nullptr : aExpression.data() + at;
  };
  // Every node an evaluation can reach, within the same bounds the evaluation keeps.
  auto walk = [&](auto& aSelf, uint32_t aNode, int32_t aDepth) -> bool {
    // Ends the search quietly instead of raising, because this function only answers a question
    // for the writer. The visit count covers the whole walk, so shared nodes cannot make it run
    // long.
    if (aDepth > zfMaxExpressionDepth || ++visits > aExpression.size()) return false;
    const uint8_t* head = node(aNode, 0);
    if (!head) return false;
    switch (Get32(head)) {
      case nodeUNARY: {
        const uint8_t* n = node(aNode, 1);
        return n && aSelf(aSelf, Get16(n + 8), aDepth + 1);
      }
      case nodeBINARY: {
        const uint8_t* n = node(aNode, 2);
        return n && (aSelf(aSelf, Get16(n + 8), aDepth + 1) || aSelf(aSelf, Get16(n + 10), aDepth + 1));
      }
      case nodeCOMPARE: {
        const uint8_t* n = node(aNode, 4);
        return n && (aSelf(aSelf, Get16(n + 12), aDepth + 1) || aSelf(aSelf, Get16(n + 14), aDepth + 1));
      }
      case nodeCONST: {
        const uint8_t* n = node(aNode, 3);
        // The first operand word of a constant node is its data type.
        return n && Get16(n + 8) == fldBCD;
      }
      default: return false;
    }
  };
  // A lambda cannot name itself, so it receives itself as an argument for the recursion.
  return walk(walk, 0, 0);
}

bool zfEvaluateExpression(const TzfCANExpr& aExpression, IzfFieldsSource& aFieldsSource, const uint8_t* aBuffer,
                          uint16_t aCodePage) {
  // No expression means no restriction. This must come before the evaluator is built, whose
  // constructor refuses a blob without a header.
  if (aExpression.empty()) return true;
  return TEvaluator(aExpression, aFieldsSource, aBuffer, aCodePage).Root();
}

// ---- Descriptors ----

const TzfFilterDescriptorClass& TzfBaseSimpleExpressionFilterDescriptor::ClassInfo() {
  // The local static is built on first use, so a derived class can refer to its parent's info no
  // matter which unit starts first.
  static const TzfFilterDescriptorClass info(
      u"TzfBaseSimpleExpressionFilterDescriptor", &TzfBaseFilterDescriptor::ClassInfo(),
      [](rtl::TStream&) -> std::unique_ptr<TzfBaseFilterDescriptor> {
        throw EzfBaseException(zfErrNotSupported, u"%s can not be created from a stream",
                               {UnicodeString(u"TzfBaseSimpleExpressionFilterDescriptor")});
      });
  return info;
}

TzfBaseSimpleExpressionFilterDescriptor::TzfBaseSimpleExpressionFilterDescriptor(const uint8_t* aExpression,
                                                                                 int32_t aCodePage,
                                                                                 UnicodeString aFilterText)
    : bsfdCodePage(aCodePage), bsfdFilterText(std::move(aFilterText)) {
  // A null pointer leaves the expression empty, and such a filter matches every record.
  if (!aExpression) return;
  // The blob states its own total length in the word at byte 2. The caller must provide that many
  // readable bytes, since nothing else tells the length.
  const uint16_t total = Get16(aExpression + 2);
  bsfdExpression.assign(aExpression, aExpression + total);
}

const TzfFilterDescriptorClass& TzfSimpleExpressionFilterDescriptor::ClassInfo() {
  static const TzfFilterDescriptorClass info(u"TzfSimpleExpressionFilterDescriptor",
                                             &TzfBaseSimpleExpressionFilterDescriptor::ClassInfo(),
                                             &TzfSimpleExpressionFilterDescriptor::CreateStreamed);
  return info;
}

// Each version adds to the one before: 1 is the blob alone, 2 adds 8-bit text, 3 stores that text
// as UTF-16, 4 adds the code page, and 5 has the same layout as 4.
std::unique_ptr<TzfBaseFilterDescriptor> TzfSimpleExpressionFilterDescriptor::CreateStreamed(rtl::TStream& aStream) {
  uint8_t version = 0;
  if (!TryRead(aStream, &version, 1) || version < 1 || version > 5) RaiseIncompatible();
  uint8_t raw[4];
  if (!TryRead(aStream, raw, 2)) RaiseIncompatible();
  TzfCANExpr blob(Get16(raw));
  if (!blob.empty()) aStream.ReadBuffer(blob.data(), static_cast<int64_t>(blob.size()));
  UnicodeString text;
  // Streams before version 4 have no code page; -1 says so, and the engine then takes its default.
  int32_t codePage = -1;
  if (version >= 2) {
    if (!TryRead(aStream, raw, 2)) RaiseIncompatible();
    // Counts bytes in version 2 and UTF-16 units from version 3 on, so a count of 5 is followed by
    // 5 or by 10 bytes.
    const uint16_t t = Get16(raw);
    if (version == 2) {
      std::string ansi(t, '\0');
      if (!TryRead(aStream, ansi.data(), t)) RaiseIncompatible();
      zfStringToWideString(ansi, 0, text);
    } else {
      std::string units(size_t{t} * 2, '\0');
      if (!TryRead(aStream, units.data(), static_cast<int64_t>(units.size()))) RaiseIncompatible();
      text.resize(t);
      for (size_t i = 0; i < t; ++i) text[i] = static_cast<char16_t>(Get16(reinterpret_cast<uint8_t*>(&units[2 * i])));
    }
    if (version >= 4) {
      if (!TryRead(aStream, raw, 4)) RaiseIncompatible();
      codePage = static_cast<int32_t>(Get32(raw));
    }
  }
  return std::make_unique<TzfSimpleExpressionFilterDescriptor>(std::move(blob), codePage, std::move(text));
}

uint32_t TzfSimpleExpressionFilterDescriptor::WriteToStream(rtl::TStream& aStream, int32_t aVersion) {
  // Both lengths are stored in 16-bit words. The check comes before anything is written, so a
  // refusal leaves the stream as it was, and it is returned as an error code rather than thrown.
  if (bsfdExpression.size() > 0xFFFF || bsfdFilterText.size() > 0xFFFF)
    return EzfBaseException::zfSetMessage(zfErrInvalidParam, u"Filter expression too long to be stored");
  uint8_t version = 1;
  // A packed decimal constant forces version 5 whatever aVersion says. The code page is then
  // written even if it is -1, and reads back as -1.
  if (zfExpressionHasPackedDecimal(bsfdExpression)) version = 5;
  else if (aVersion > 30001 && bsfdCodePage >= 0) version = 4;
  else if (!bsfdFilterText.empty()) version = 3;
  std::string body;
  body.push_back(static_cast<char>(version));
  Put16(body, static_cast<uint16_t>(bsfdExpression.size()));
  body.append(reinterpret_cast<const char*>(bsfdExpression.data()), bsfdExpression.size());
  if (version >= 3) {
    Put16(body, static_cast<uint16_t>(bsfdFilterText.size()));
    for (char16_t c : bsfdFilterText) Put16(body, c);
  }
  if (version >= 4) {
    const uint32_t cp = static_cast<uint32_t>(bsfdCodePage);
    // Written low word first, to match Get32 on reading: 1252 becomes E4 04 00 00.
    Put16(body, static_cast<uint16_t>(cp & 0xFFFF));
    Put16(body, static_cast<uint16_t>(cp >> 16));
  }
  WriteClassName(aStream);
  aStream.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
  return zfErrNone;
}

// ---- Engine ----

const TzfFilterEngineClass& TzfSimpleExpressionFilterEngine::ClassInfo() {
  static const TzfFilterEngineClass info(
      u"TzfSimpleExpressionFilterEngine", &TzfBaseFilterEngine::ClassInfo(),
      [](TzfBaseFilterDescriptor* d, IzfFieldsSource* s) -> std::unique_ptr<TzfBaseFilterEngine> {
        return std::make_unique<TzfSimpleExpressionFilterEngine>(d, s);
      });
  return info;
}

TzfSimpleExpressionFilterEngine::TzfSimpleExpressionFilterEngine(TzfBaseFilterDescriptor* aDescriptor,
                                                                 IzfFieldsSource* aFieldsSource)
    : TzfBaseFilterEngine(aDescriptor, aFieldsSource) {
  auto* d = dynamic_cast<TzfSimpleExpressionFilterDescriptor*>(aDescriptor);
  if (!d) throw rtl::EInvalidCast(u"Invalid class typecast");
  // The engine works on its own copies, so later changes to the descriptor do not reach it.
  sfeExpression = d->bsfdExpression;
  sfeFilterText = d->bsfdFilterText;
  // Remembered separately, because once the default is filled in, sfeCodePage no longer shows
  // whether a code page was given. CreateDescriptor needs this to give back -1.
  sfeHasCodePage = d->bsfdCodePage >= 0;
  sfeCodePage = static_cast<uint16_t>(sfeHasCodePage ? d->bsfdCodePage : zfDefaultCodePage);
  zfCheckExpressionWork(sfeExpression);
}

void TzfSimpleExpressionFilterEngine::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfBaseFilterEngine::AddExceptionData(aContainer);
  // Text and code page are reported only if the filter was made with them, so a default code page
  // does not appear as if it had been chosen.
  if (!sfeFilterText.empty()) aContainer.AddString(u"FilterText", sfeFilterText);
  if (sfeHasCodePage) aContainer.AddInteger(u"CodePage", sfeCodePage);
}

// Rebuilds an equal descriptor from the copies, so an engine can be stored and made again
// elsewhere.
std::unique_ptr<TzfBaseFilterDescriptor> TzfSimpleExpressionFilterEngine::CreateDescriptor() {
  return std::make_unique<TzfSimpleExpressionFilterDescriptor>(sfeExpression, sfeHasCodePage ? sfeCodePage : -1,
                                                               sfeFilterText);
}

bool TzfSimpleExpressionFilterEngine::MatchesBuffer(const uint8_t* aBuffer) {
  // This test comes first, so an inactive or empty filter lets records through even without a
  // fields source; an active one without a source matches nothing. Exceptions from a damaged blob
  // go on to the caller.
  if (!IsActive() || sfeExpression.empty()) return true;
  if (!bfFieldsSource) return false;
  return zfEvaluateExpression(sfeExpression, *bfFieldsSource, aBuffer, sfeCodePage);
}

namespace {

void Start() {
  TzfBaseFilterDescriptor::RegisterFilterDescriptor(TzfSimpleExpressionFilterDescriptor::ClassInfo());
  TzfBaseFilterEngine::RegisterFilterEngine(TzfSimpleExpressionFilterEngine::ClassInfo());
}

void Stop() {
  // Undoes Start in reverse order: the engine, which depends on the descriptor class, goes first.
  TzfBaseFilterEngine::UnregisterFilterEngine(TzfSimpleExpressionFilterEngine::ClassInfo());
  TzfBaseFilterDescriptor::UnregisterFilterDescriptor(TzfSimpleExpressionFilterDescriptor::ClassInfo());
}

}  // namespace

rtl::TUnitInit& zfsdFilterEngineSimpleExpressionUnit() {
  // Created on the first call, so other units can ask for it during their own initialisation.
  static rtl::TUnitInit unit("zfsdFilterEngineSimpleExpression", &Start, &Stop);
  return unit;
}

}  // namespace zf
