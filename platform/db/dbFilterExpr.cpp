/*
 * Turns the text of a record filter into a binary expression blob. Control runs in one pass: a
 * lexer cuts the text into tokens, a recursive-descent parser builds a syntax tree from them, and
 * a compiler walks that tree, looks up the fields, types the constants and appends nodes and
 * literals to a writer. The writer keeps nodes and literal bytes in two growing areas that refer
 * to each other by offset, and Finish joins them behind a header. Errors are raised as database
 * errors, so no partial blob comes back. Limits on nesting, node count and size are checked while
 * the work is going on.
 */
#include "platform/db/dbFilterExpr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/db/dbConsts.h"
#include "platform/db/dbDataSet.h"
#include "platform/rtl/rtlDateTime.h"
#include "platform/rtl/rtlDecimal.h"
#include "platform/rtl/rtlNumber.h"
#include "platform/rtl/rtlVariant.h"

namespace zf::db {

// ---- TFilterExprWriter ----

namespace {

// Stores the low byte first, whatever the byte order of the host. It overwrites bytes that already
// exist, so the caller must have sized the vector to at least aAt + 2.
void Put16(std::vector<uint8_t>& aTo, size_t aAt, uint16_t aValue) {
  aTo[aAt] = static_cast<uint8_t>(aValue);
  aTo[aAt + 1] = static_cast<uint8_t>(aValue >> 8);
}

void Put32(std::vector<uint8_t>& aTo, size_t aAt, uint32_t aValue) {
  for (size_t i = 0; i < 4; ++i) aTo[aAt + i] = static_cast<uint8_t>(aValue >> (8 * i));
}

// Gives the aSize low bytes of aValue, lowest first: 0x0102 with size 2 becomes 02 01. Bytes above
// aSize are dropped, and aSize may be at most 8 because a larger shift is undefined.
std::vector<uint8_t> LittleEndian(uint64_t aValue, size_t aSize) {
  std::vector<uint8_t> bytes(aSize);
  for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<uint8_t>(aValue >> (8 * i));
  return bytes;
}

}  // namespace

// Appends a node of 4 bytes class, 4 bytes operator and 2 bytes per operand, so one with 2
// operands takes 12 bytes. The operands start as zero and are filled in through Patch once the
// children are written. The result is an offset within the node area and not a pointer, since the
// next call may reallocate FNodes. A parent is written before its children, which puts the root at
// offset 0.
size_t TFilterExprWriter::Node(uint32_t aClass, uint32_t aOperator, size_t aOperands) {
  const size_t at = FNodes.size();
  FNodes.resize(at + 8 + 2 * aOperands);
  Put32(FNodes, at, aClass);
  Put32(FNodes, at + 4, aOperator);
  ++FCount;
  return at;
}

// Offsets past 16 bits are cut here; Finish refuses such a blob as a whole.
void TFilterExprWriter::Patch(size_t aNode, size_t aOperand, size_t aValue) {
  Put16(FNodes, aNode + 8 + 2 * aOperand, static_cast<uint16_t>(aValue));
}

// Appends the bytes without alignment or sharing of equal literals, and returns their offset from
// the start of the literal area, not of the blob.
size_t TFilterExprWriter::Literal(const std::vector<uint8_t>& aBytes) {
  const size_t at = FLiterals.size();
  FLiterals.insert(FLiterals.end(), aBytes.begin(), aBytes.end());
  return at;
}

// Writes a node with the field number and the offset of the zero-terminated name. The name is
// stored with 8 bits a character and anything outside ASCII becomes '?', so two different names
// can end up with the same bytes.
size_t TFilterExprWriter::Field(int32_t aFieldNo, const UnicodeString& aName) {
  const size_t at = Node(nodeExprField, 0, 2);
  std::vector<uint8_t> bytes;
  for (char16_t c : aName) bytes.push_back(c < 0x80 ? static_cast<uint8_t>(c) : uint8_t{'?'});
  bytes.push_back(0);
  Patch(at, 0, static_cast<size_t>(aFieldNo));
  Patch(at, 1, Literal(bytes));
  return at;
}

// The three operands are the type, the byte length and the literal offset. The length covers
// everything in aBytes, so for a wide text it includes the two-byte count in front: "AB" has
// length 6.
size_t TFilterExprWriter::Constant(uint16_t aType, const std::vector<uint8_t>& aBytes) {
  const size_t at = Node(nodeExprConst, 0, 3);
  Patch(at, 0, aType);
  Patch(at, 1, aBytes.size());
  Patch(at, 2, Literal(aBytes));
  return at;
}

// The characters follow a 16-bit count of their bytes, not of their units: "AB" becomes 04 00 41
// 00 42 00. The copy stops at 0x7FFF units because twice that, 65534, is the largest even count
// that 16 bits hold.
std::vector<uint8_t> TFilterExprWriter::WideText(const UnicodeString& aText) {
  // A text too long for its count cannot fit a blob either: Finish refuses it.
  const size_t units = std::min<size_t>(aText.size(), 0x7FFF);
  std::vector<uint8_t> bytes(2 + 2 * units);
  Put16(bytes, 0, static_cast<uint16_t>(2 * aText.size()));
  for (size_t i = 0; i < units; ++i) Put16(bytes, 2 + 2 * i, aText[i]);
  return bytes;
}

std::vector<uint8_t> TFilterExprWriter::Int64(int64_t aValue) { return LittleEndian(static_cast<uint64_t>(aValue), 8); }

// The bits are copied with memcpy because reading a double through an integer pointer would break
// the aliasing rules. Going through an integer also fixes the byte order.
std::vector<uint8_t> TFilterExprWriter::Double(double aValue) {
  uint64_t u;
  std::memcpy(&u, &aValue, 8);
  return LittleEndian(u, 8);
}

std::vector<uint8_t> TFilterExprWriter::Single(float aValue) {
  uint32_t u;
  std::memcpy(&u, &aValue, 4);
  return LittleEndian(u, 4);
}

std::vector<uint8_t> TFilterExprWriter::Extended(long double aValue) {
  uint8_t b[rtl::ExtendedSize];
  rtl::ExtendedToBytes(aValue, b);
  return std::vector<uint8_t>(b, b + rtl::ExtendedSize);
}

// Copies the packed decimal just as it lies in memory, so a change to the layout of TBcd changes
// the blob format too.
std::vector<uint8_t> TFilterExprWriter::Bcd(const rtl::TBcd& aValue) {
  const auto* p = reinterpret_cast<const uint8_t*>(&aValue);
  return std::vector<uint8_t>(p, p + sizeof aValue);
}

std::vector<uint8_t> TFilterExprWriter::Bool(bool aValue) { return LittleEndian(aValue ? 1 : 0, 2); }

// Joins header, nodes and literals in that order. The header holds 16-bit values at 0 to 8: the
// constant 1, the total size, the node count, the start of the nodes and the start of the
// literals. The last two let a reader turn the area-relative offsets into blob positions. The size
// is tested before anything is written, so aBlob keeps its old content when the result is false.
bool TFilterExprWriter::Finish(std::vector<uint8_t>& aBlob) const {
  const size_t total = Size();
  // Every node offset must fit 16 bits as well as the whole; a text constant's count likewise.
  if (total > MaxExprSize) return false;
  aBlob.assign(static_cast<size_t>(ExprHeaderSize), 0);
  Put16(aBlob, 0, 1);
  Put16(aBlob, 2, static_cast<uint16_t>(total));
  Put16(aBlob, 4, FCount);
  Put16(aBlob, 6, static_cast<uint16_t>(ExprHeaderSize));
  Put16(aBlob, 8, static_cast<uint16_t>(ExprHeaderSize + FNodes.size()));
  aBlob.insert(aBlob.end(), FNodes.begin(), FNodes.end());
  aBlob.insert(aBlob.end(), FLiterals.begin(), FLiterals.end());
  return true;
}

// ---- Parser ----

namespace {

constexpr const char16_t* kSFilterSyntax = u"Filter expression error at position %d: %s";
constexpr const char16_t* kSFilterFieldNotStored = u"Field '%s' cannot be used in a filter expression";
constexpr const char16_t* kSFilterBadValue = u"'%s' is not a valid value for field '%s'";
constexpr const char16_t* kSFilterTypeMismatch = u"Type mismatch in filter expression at position %d";
constexpr const char16_t* kSFilterNotSupported = u"Filter expressions cannot use %s (position %d)";
constexpr const char16_t* kSFilterTooDeep = u"Filter expression nests too deeply";
constexpr const char16_t* kSFilterTooLong = u"Filter expression is too long";
constexpr const char16_t* kSFilterCondition = u"Filter expression error at position %d: a condition is expected";
constexpr const char16_t* kSFilterLikePattern = u"LIKE pattern '%s' is not supported: only %%text%% is";

// The longest text constant (UTF-16 in the blob) and field name (8-bit) a blob could hold.
constexpr size_t kMaxTextUnits = (MaxExprSize - ExprHeaderSize) / 2;
constexpr size_t kMaxNameUnits = MaxExprSize - ExprHeaderSize;

// Minus is kept apart from Arith because it may be the sign of a number, while the other
// arithmetic signs are always refused. Bad carries an unknown character on to the parser, which
// reports it at its position.
enum class TTok { End, Name, Text, Number, LParen, RParen, Comma, Op, Minus, Arith, Keyword, Bad };

struct TToken {
  TTok Kind = TTok::End;
  UnicodeString Text;  // name, text constant, number, keyword (upper case) or operator
  uint32_t Op = 0;     // comparison operator of TTok::Op
  int32_t Pos = 0;     // counted from 1
};

// All units from 0x80 up count as letters, so names in other alphabets need no quoting, and
// surrogate halves stay together within a name.
bool IsNameStart(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 0x80; }
bool IsNamePart(char16_t c) { return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'$' || c == u'#'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Changes ASCII letters alone, so recognising a keyword does not depend on the locale. For example
// 'a' (97) becomes 'A' (65).
UnicodeString AsciiUpper(UnicodeString s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

// Hands out one token per call and keeps its place in FAt. It holds a reference to the text and
// not a copy, so the text must outlive it.
class TLexer {
 public:
  explicit TLexer(const UnicodeString& aText) : FText(aText) {}

  TToken Next() {
    while (FAt < FText.size() && (FText[FAt] == u' ' || FText[FAt] == u'\t' || FText[FAt] == u'\r' ||
                                  FText[FAt] == u'\n'))
      ++FAt;
    TToken t;
    t.Pos = static_cast<int32_t>(FAt + 1);
    // At the end the token keeps its default kind End and points one past the last character. FAt
    // does not move, so further calls give the same token again.
    if (FAt >= FText.size()) return t;
    const char16_t c = FText[FAt];
    if (c == u'\'') {
      t.Kind = TTok::Text;
      t.Text = Quoted(u'\'', t.Pos, u"unterminated text constant", kMaxTextUnits);
    } else if (c == u'[' || c == u'"') {
      t.Kind = TTok::Name;
      t.Text = Quoted(c == u'[' ? u']' : u'"', t.Pos, u"unterminated field name", kMaxNameUnits);
      // An empty name is refused here, whereas the empty text constant '' is let through.
      if (t.Text.empty()) Fail(t.Pos, u"empty field name");
    } else if (IsDigit(c) || (c == u'.' && FAt + 1 < FText.size() && IsDigit(FText[FAt + 1]))) {
      t.Kind = TTok::Number;
      t.Text = Number();
    } else if (IsNameStart(c)) {
      const size_t from = FAt;
      while (FAt < FText.size() && IsNamePart(FText[FAt])) ++FAt;
      t.Text = FText.substr(from, FAt - from);
      const UnicodeString up = AsciiUpper(t.Text);
      static const char16_t* const kKeywords[] = {u"AND", u"OR", u"NOT", u"IS", u"NULL", u"LIKE", u"IN",
                                                  u"TRUE", u"FALSE"};
      // An unquoted word is a name unless its upper-case form is a keyword. Names keep the
      // spelling of the filter text. Quoted names take the branch above and never reach this test,
      // so a field called AND can be written as [AND] or "AND".
      t.Kind = TTok::Name;
      for (const char16_t* k : kKeywords)
        if (up == k) {
          t.Kind = TTok::Keyword;
          t.Text = up;
        }
    } else {
      ++FAt;
      t.Text = UnicodeString(1, c);
      // FAt already stands behind c, so d is the following character, or zero at the end. An
      // operator of two characters has to advance FAt once more, or its second character would
      // come back as a token of its own.
      const char16_t d = FAt < FText.size() ? FText[FAt] : u'\0';
      switch (c) {
        case u'(': t.Kind = TTok::LParen; break;
        case u')': t.Kind = TTok::RParen; break;
        case u',': t.Kind = TTok::Comma; break;
        case u'-': t.Kind = TTok::Minus; break;
        case u'+': case u'*': case u'/': case u'%': case u'|': t.Kind = TTok::Arith; break;
        case u'=': Op(t, opExprEQ); break;
        case u'!':
          if (d != u'=') Fail(t.Pos, u"unexpected '!'");
          ++FAt;
          Op(t, opExprNE);
          break;
        case u'<':
          if (d == u'>' || d == u'=') ++FAt;
          Op(t, d == u'>' ? opExprNE : d == u'=' ? opExprLE : opExprLT);
          break;
        case u'>':
          if (d == u'=') ++FAt;
          Op(t, d == u'=' ? opExprGE : opExprGT);
          break;
        default: t.Kind = TTok::Bad; break;
      }
    }
    return t;
  }

  [[noreturn]] static void Fail(int32_t aPos, const UnicodeString& aWhat) {
    DatabaseErrorFmt(kSFilterSyntax, {aPos, aWhat});
  }

 private:
  static void Op(TToken& t, uint32_t aOp) {
    t.Kind = TTok::Op;
    t.Op = aOp;
  }

  // The text between aClose and the opening character at FAt; a doubled aClose stands for itself.
  // One longer than aMaxUnits could not fit a blob: the text is too long.
  UnicodeString Quoted(char16_t aClose, int32_t aPos, const char16_t* aUnterminated, size_t aMaxUnits) {
    UnicodeString r;
    ++FAt;
    for (;;) {
      if (r.size() > aMaxUnits) DatabaseError(kSFilterTooLong);
      if (FAt >= FText.size()) Fail(aPos, aUnterminated);
      const char16_t c = FText[FAt++];
      if (c == aClose) {
        if (FAt < FText.size() && FText[FAt] == aClose && aClose != u']') {
          r.push_back(c);
          ++FAt;
          continue;
        }
        return r;
      }
      r.push_back(c);
    }
  }

  // Takes digits, an optional point with optional digits, and an optional exponent. The sign is
  // not part of it; the parser joins a minus to the number.
  UnicodeString Number() {
    const size_t from = FAt;
    while (FAt < FText.size() && IsDigit(FText[FAt])) ++FAt;
    if (FAt < FText.size() && FText[FAt] == u'.') {
      ++FAt;
      while (FAt < FText.size() && IsDigit(FText[FAt])) ++FAt;
    }
    if (FAt < FText.size() && (FText[FAt] == u'e' || FText[FAt] == u'E')) {
      // Looks ahead with a separate index and moves FAt only when a digit follows. In "1e+" the
      // number therefore stops at "1", and the check below then reports the 'e' as malformed.
      size_t at = FAt + 1;
      if (at < FText.size() && (FText[at] == u'+' || FText[at] == u'-')) ++at;
      if (at < FText.size() && IsDigit(FText[at])) {
        FAt = at;
        while (FAt < FText.size() && IsDigit(FText[FAt])) ++FAt;
      }
    }
    // A letter directly behind a number is an error, not the start of a new token: "12abc" fails
    // at position 3.
    if (FAt < FText.size() && IsNamePart(FText[FAt])) Fail(static_cast<int32_t>(FAt + 1), u"malformed number");
    return FText.substr(from, FAt - from);
  }

  const UnicodeString& FText;
  size_t FAt = 0;
};

// The syntax tree of a filter text.
enum class TKind { Field, Text, Number, Bool, Null, Compare, Like, And, Or, Not, IsNull, IsNotNull, In };

// Kids depend on the kind: two or more for And and Or, two for Compare and Like, one for Not,
// IsNull and IsNotNull. In has the tested value first and the list entries after it. The strings
// are copies, so the tree does not depend on the parser or its tokens.
struct TAst {
  TKind Kind;
  int32_t Pos = 0;
  uint32_t Op = 0;      // Compare
  UnicodeString Text;   // Field: name; Text: the text; Number: its digits
  bool Value = false;   // Bool
  std::vector<std::unique_ptr<TAst>> Kids;
};
using TAstPtr = std::unique_ptr<TAst>;

// Recursive descent over the grammar in the header; every level that can nest (parentheses, NOT)
// counts against MaxFilterNesting before it recurses.
class TParser {
 public:
  // Loads the first token, which sets up the rule the other methods rely on: FTok is the next
  // token not yet consumed, and a method that uses it calls Advance before it returns.
  explicit TParser(const UnicodeString& aText) : FLexer(aText) { Advance(); }

  TAstPtr Parse() {
    TAstPtr root = Condition();
    // Condition stops at the first token it cannot use. Without this test, trailing text such as
    // the second part of "A = 1 B = 2" would be silently ignored.
    if (FTok.Kind != TTok::End) Unexpected();
    return root;
  }

 private:
  void Advance() { FTok = FLexer.Next(); }
  bool IsKeyword(const char16_t* aWord) const { return FTok.Kind == TTok::Keyword && FTok.Text == aWord; }

  [[noreturn]] void Unexpected() const {
    if (FTok.Kind == TTok::End) TLexer::Fail(FTok.Pos, u"unexpected end of the expression");
    if (FTok.Kind == TTok::Arith || FTok.Kind == TTok::Minus)
      DatabaseErrorFmt(kSFilterNotSupported, {u"arithmetic", FTok.Pos});
    TLexer::Fail(FTok.Pos, u"unexpected '" + FTok.Text + u"'");
  }

  // Each call is paired with a --FNesting after the recursion. When an error is raised in between,
  // the count is not restored, which does no harm because the parser is given up with it.
  void Enter() {
    if (++FNesting > MaxFilterNesting) DatabaseError(kSFilterTooDeep);
  }

  // A new node; the tree stops growing as soon as a blob could no longer hold it.
  TAstPtr Make(TKind aKind, int32_t aPos) {
    if (++FNodes > MaxFilterNodes) DatabaseError(kSFilterTooLong);
    auto a = std::make_unique<TAst>();
    a->Kind = aKind;
    a->Pos = aPos;
    return a;
  }

  // A chain of aKind: one node with every operand, operands of the same kind merged into it.
  TAstPtr Chain(TKind aKind, const char16_t* aKeyword, TAstPtr (TParser::*aNext)()) {
    TAstPtr first = (this->*aNext)();
    if (!IsKeyword(aKeyword)) return first;
    TAstPtr chain = Make(aKind, FTok.Pos);
    auto add = [&](TAstPtr a) {
      if (a->Kind == aKind)
        for (auto& k : a->Kids) chain->Kids.push_back(std::move(k));
      else
        chain->Kids.push_back(std::move(a));
    };
    add(std::move(first));
    while (IsKeyword(aKeyword)) {
      Advance();
      add((this->*aNext)());
    }
    return chain;
  }

  // The order of calls sets the precedence: OR binds weakest, then AND, then NOT.
  TAstPtr Condition() { return Chain(TKind::Or, u"OR", &TParser::Term); }
  TAstPtr Term() { return Chain(TKind::And, u"AND", &TParser::Factor); }

  // NOT takes a whole factor, so "NOT A = 1" negates the comparison and not A. The nesting count
  // is raised before the recursion, so a long run of NOT or parentheses ends in an error and not
  // in a stack overflow.
  TAstPtr Factor() {
    if (IsKeyword(u"NOT")) {
      TAstPtr n = Make(TKind::Not, FTok.Pos);
      Advance();
      Enter();
      n->Kids.push_back(Factor());
      --FNesting;
      return n;
    }
    if (FTok.Kind == TTok::LParen) {
      Advance();
      Enter();
      TAstPtr inner = Condition();
      --FNesting;
      if (FTok.Kind != TTok::RParen) {
        if (FTok.Kind == TTok::End) TLexer::Fail(FTok.Pos, u"missing ')'");
        Unexpected();
      }
      Advance();
      // "(A) = 1": a value in parentheses may still be compared.
      if (IsValue(*inner)) return Predicate(std::move(inner));
      return inner;
    }
    return Predicate(Operand());
  }

  static bool IsValue(const TAst& a) {
    return a.Kind == TKind::Field || a.Kind == TKind::Text || a.Kind == TKind::Number || a.Kind == TKind::Bool ||
           a.Kind == TKind::Null;
  }

  // Takes the left value already parsed and looks at what follows it. The position kept for
  // messages is that of the operator. "F NOT LIKE x" and "F NOT IN (...)" become a Not node over
  // the plain form, so the compiler needs no negated variants.
  TAstPtr Predicate(TAstPtr aLeft) {
    const int32_t pos = FTok.Pos;
    if (FTok.Kind == TTok::Op) {
      TAstPtr c = Make(TKind::Compare, pos);
      c->Op = FTok.Op;
      Advance();
      c->Kids.push_back(std::move(aLeft));
      c->Kids.push_back(Operand());
      return c;
    }
    if (IsKeyword(u"IS")) {
      Advance();
      bool negated = false;
      if (IsKeyword(u"NOT")) {
        negated = true;
        Advance();
      }
      if (!IsKeyword(u"NULL")) Unexpected();
      Advance();
      TAstPtr n = Make(negated ? TKind::IsNotNull : TKind::IsNull, pos);
      n->Kids.push_back(std::move(aLeft));
      return n;
    }
    bool negated = false;
    if (IsKeyword(u"NOT")) {
      negated = true;
      Advance();
      if (!IsKeyword(u"LIKE") && !IsKeyword(u"IN")) Unexpected();
    }
    TAstPtr n;
    if (IsKeyword(u"LIKE")) {
      Advance();
      n = Make(TKind::Like, pos);
      n->Kids.push_back(std::move(aLeft));
      n->Kids.push_back(Operand());
    } else if (IsKeyword(u"IN")) {
      Advance();
      if (FTok.Kind != TTok::LParen) Unexpected();
      Advance();
      n = Make(TKind::In, pos);
      n->Kids.push_back(std::move(aLeft));
      // An entry is read before ')' is looked for, so "IN ()" is an error and the list has at
      // least one entry. InList depends on that, since its halving would not end on an empty
      // range.
      for (;;) {
        n->Kids.push_back(Operand());
        if (FTok.Kind == TTok::RParen) break;
        if (FTok.Kind != TTok::Comma) Unexpected();
        Advance();
      }
      Advance();
    } else {
      if (FTok.Kind == TTok::Arith || FTok.Kind == TTok::Minus) Unexpected();
      return aLeft;  // a value standing alone; the compiler decides whether it is a condition
    }
    if (!negated) return n;
    TAstPtr no = Make(TKind::Not, pos);
    no->Kids.push_back(std::move(n));
    return no;
  }

  TAstPtr Operand() {
    const int32_t pos = FTok.Pos;
    TAstPtr a;
    switch (FTok.Kind) {
      case TTok::Name:
        a = Make(TKind::Field, pos);
        a->Text = FTok.Text;
        Advance();
        // Advancing first makes the next token visible: a name followed by '(' is a function call
        // and is refused by name. This case returns directly because its token is consumed
        // already; the cases that break leave theirs to the Advance after the switch.
        if (FTok.Kind == TTok::LParen) DatabaseErrorFmt(kSFilterNotSupported, {u"function " + a->Text, pos});
        return a;
      case TTok::Text:
        a = Make(TKind::Text, pos);
        a->Text = FTok.Text;
        break;
      case TTok::Number:
        a = Make(TKind::Number, pos);
        a->Text = FTok.Text;
        break;
      case TTok::Minus:
        Advance();
        // A minus is accepted directly in front of a number, where "- 5" becomes the text "-5". In
        // front of anything else it counts as arithmetic.
        if (FTok.Kind != TTok::Number) DatabaseErrorFmt(kSFilterNotSupported, {u"arithmetic", pos});
        a = Make(TKind::Number, pos);
        a->Text = u"-" + FTok.Text;
        break;
      case TTok::Keyword:
        if (FTok.Text == u"TRUE" || FTok.Text == u"FALSE") {
          a = Make(TKind::Bool, pos);
          a->Value = FTok.Text == u"TRUE";
        } else if (FTok.Text == u"NULL") {
          a = Make(TKind::Null, pos);
        } else {
          Unexpected();
        }
        break;
      default: Unexpected();
    }
    Advance();
    return a;
  }

  TLexer FLexer;
  TToken FTok;
  int32_t FNesting = 0;
  size_t FNodes = 0;  // made so far, also those a chain took apart
};

// ---- Compiling the tree into a blob ----

// What a value is compared as.
enum class TFam { Text, Integer, Float, Date, Time, DateTime, Boolean, None };

// Types that give None cannot be compared, but IS NULL still works on them because that path does
// not ask for the family.
TFam FamilyOf(TFieldType aType) {
  switch (aType) {
    case ftString: case ftFixedChar: case ftWideString: case ftFixedWideChar: case ftGuid: return TFam::Text;
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint: case ftLongWord: case ftShortint:
    case ftByte:
      return TFam::Integer;
    case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd: case ftExtended: case ftSingle: return TFam::Float;
    case ftDate: return TFam::Date;
    case ftTime: return TFam::Time;
    case ftDateTime: case ftTimeStamp: return TFam::DateTime;
    case ftBoolean: return TFam::Boolean;
    default: return TFam::None;
  }
}

bool Numeric(TFam f) { return f == TFam::Integer || f == TFam::Float; }
bool Temporal(TFam f) { return f == TFam::Date || f == TFam::Time || f == TFam::DateTime; }
// Integers and reals may be mixed, and so may dates, times and date-times. None matches nothing,
// not even itself.
bool Comparable(TFam a, TFam b) {
  if (a == TFam::None || b == TFam::None) return false;
  return a == b || (Numeric(a) && Numeric(b)) || (Temporal(a) && Temporal(b));
}

// Writes the tree top down and fills each parent's operands with the offsets its children return.
// It keeps a reference to the lookup, which must stay valid until Compile returns. An instance
// serves one compilation, since the writer is not emptied afterwards.
class TCompiler {
 public:
  TCompiler(TFilterOptions aOptions, const TFilterFieldLookup& aFields) : FOptions(aOptions), FFields(aFields) {}

  std::vector<uint8_t> Compile(const TAst& aRoot) {
    Condition(aRoot, 1);
    std::vector<uint8_t> blob;
    if (!FWriter.Finish(blob)) DatabaseError(kSFilterTooLong);
    return blob;
  }

 private:
  // Every node written at aDepth (the root at 1) counts against MaxFilterTreeDepth; the writing
  // stops as soon as the blob has passed what it may hold.
  void Deeper(int32_t aDepth) const {
    if (aDepth > MaxFilterTreeDepth) DatabaseError(kSFilterTooDeep);
    if (FWriter.Size() > MaxExprSize) DatabaseError(kSFilterTooLong);
  }

  size_t Condition(const TAst& a, int32_t aDepth) {
    Deeper(aDepth);
    switch (a.Kind) {
      case TKind::And: return Balanced(a, opExprAnd, 0, a.Kids.size(), aDepth);
      case TKind::Or: return Balanced(a, opExprOr, 0, a.Kids.size(), aDepth);
      case TKind::Not: {
        const size_t node = FWriter.Node(nodeExprUnary, opExprNot, 1);
        FWriter.Patch(node, 0, Condition(*a.Kids[0], aDepth + 1));
        return node;
      }
      case TKind::IsNull: case TKind::IsNotNull: {
        const TAst& operand = *a.Kids[0];
        // A blank test needs a field, so "1 IS NULL" is reported as a type mismatch at the
        // operand.
        if (operand.Kind != TKind::Field) DatabaseErrorFmt(kSFilterTypeMismatch, {operand.Pos});
        return Blank(a.Kind == TKind::IsNull, Lookup(operand), aDepth);
      }
      case TKind::Compare: return Comparison(a.Op, *a.Kids[0], *a.Kids[1], a.Pos, aDepth);
      case TKind::Like: return Like(a, aDepth);
      // Starts at 1 because kid 0 is the value being looked for.
      case TKind::In: return InList(a, 1, a.Kids.size(), aDepth);
      case TKind::Field: {
        // A Boolean field alone holds when it is true.
        const TFilterField f = Lookup(a);
        if (FamilyOf(f.DataType) != TFam::Boolean) DatabaseErrorFmt(kSFilterCondition, {a.Pos});
        const size_t node = FWriter.Node(nodeExprBinary, opExprEQ, 2);
        FWriter.Patch(node, 0, Field(f, aDepth + 1));
        Deeper(aDepth + 1);
        FWriter.Patch(node, 1, FWriter.Constant(fldExprBool, TFilterExprWriter::Bool(true)));
        return node;
      }
      case TKind::Bool: return FWriter.Constant(fldExprBool, TFilterExprWriter::Bool(a.Value));
      default: DatabaseErrorFmt(kSFilterCondition, {a.Pos});
    }
  }

  // The chain's operands [aFrom, aTo) joined by aOp, halved at every level.
  size_t Balanced(const TAst& a, uint32_t aOp, size_t aFrom, size_t aTo, int32_t aDepth) {
    Deeper(aDepth);
    if (aTo - aFrom == 1) return Condition(*a.Kids[aFrom], aDepth);
    const size_t node = FWriter.Node(nodeExprBinary, aOp, 2);
    const size_t middle = aFrom + (aTo - aFrom) / 2;
    FWriter.Patch(node, 0, Balanced(a, aOp, aFrom, middle, aDepth + 1));
    FWriter.Patch(node, 1, Balanced(a, aOp, middle, aTo, aDepth + 1));
    return node;
  }

  // "F IN (a, b, ...)": F = a OR F = b ..., balanced like any chain.
  size_t InList(const TAst& a, size_t aFrom, size_t aTo, int32_t aDepth) {
    Deeper(aDepth);
    if (aTo - aFrom == 1) return Comparison(opExprEQ, *a.Kids[0], *a.Kids[aFrom], a.Pos, aDepth);
    const size_t node = FWriter.Node(nodeExprBinary, opExprOr, 2);
    const size_t middle = aFrom + (aTo - aFrom) / 2;
    FWriter.Patch(node, 0, InList(a, aFrom, middle, aDepth + 1));
    FWriter.Patch(node, 1, InList(a, middle, aTo, aDepth + 1));
    return node;
  }

  size_t Blank(bool aIsNull, const TFilterField& aField, int32_t aDepth) {
    const size_t node = FWriter.Node(nodeExprUnary, aIsNull ? opExprIsBlank : opExprNotBlank, 1);
    FWriter.Patch(node, 0, Field(aField, aDepth + 1));
    return node;
  }

  // A number below 1 marks a field that exists but cannot be filtered on, which gives a different
  // message from an unknown name. Where the lookup supplies no name, the spelling in the filter is
  // used.
  TFilterField Lookup(const TAst& a) {
    TFilterField f;
    if (!FFields || !FFields(a.Text, f)) DatabaseErrorFmt(kSFieldNotFound, {a.Text});
    if (f.FieldNo < 1) DatabaseErrorFmt(kSFilterFieldNotStored, {a.Text});
    if (f.Name.empty()) f.Name = a.Text;
    return f;
  }

  size_t Field(const TFilterField& f, int32_t aDepth) {
    Deeper(aDepth);
    return FWriter.Field(f.FieldNo, f.Name);
  }

  // The family a literal has when nothing else types it.
  static TFam LiteralFamily(const TAst& a) {
    switch (a.Kind) {
      case TKind::Text: return TFam::Text;
      // An integer too large for 64 bits counts as Float here.
      case TKind::Number: return IsIntegerText(a.Text) ? TFam::Integer : TFam::Float;
      case TKind::Bool: return TFam::Boolean;
      default: return TFam::None;
    }
  }

  static bool IsIntegerText(const UnicodeString& s) {
    int64_t v;
    return s.find_first_of(u".eE") == UnicodeString::npos && rtl::TryStrToInt64(s, v);
  }

  // One side of a comparison.
  struct TSide {
    const TAst* Ast;
    TFilterField Field;  // for a field
    TFam Fam = TFam::None;
    bool IsField = false;
    UnicodeString Against;  // a constant: the field it is compared with, for messages
    TFieldType AgainstType = ftUnknown;  // a constant: that field's type
  };

  // A constant compared with a field takes the field's type.
  static void TypeConstants(TSide& l, TSide& r) {
    if (l.IsField && !r.IsField) {
      r.Fam = l.Fam;
      r.Against = l.Field.Name;
      r.AgainstType = l.Field.DataType;
    }
    if (r.IsField && !l.IsField) {
      l.Fam = r.Fam;
      l.Against = r.Field.Name;
      l.AgainstType = r.Field.DataType;
    }
  }

  TSide Side(const TAst& a) {
    TSide s{&a, {}, TFam::None, false, {}, ftUnknown};
    if (a.Kind == TKind::Field) {
      s.Field = Lookup(a);
      s.Fam = FamilyOf(s.Field.DataType);
      s.IsField = true;
      if (s.Fam == TFam::None) DatabaseErrorFmt(kSFilterTypeMismatch, {a.Pos});
    } else if (a.Kind == TKind::Null) {
      s.Fam = TFam::None;
    } else {
      s.Fam = LiteralFamily(a);
    }
    return s;
  }

  // Writes one of three forms: a blank test for NULL, a plain binary node, or a compare node when
  // case is ignored or part of a text is compared. The compare node has four operands: the
  // ignore-case flag, the number of characters to compare (0 when not partial), left and right.
  size_t Comparison(uint32_t aOp, const TAst& aLeft, const TAst& aRight, int32_t aPos, int32_t aDepth) {
    Deeper(aDepth + 1);
    TSide l = Side(aLeft), r = Side(aRight);
    // "F = NULL" and "F <> NULL" ask whether F is blank.
    if (aLeft.Kind == TKind::Null || aRight.Kind == TKind::Null) {
      // The operator must be = or <> and the other side a field, so "F < NULL" and "NULL = NULL"
      // are type mismatches.
      const TSide& other = aLeft.Kind == TKind::Null ? r : l;
      if (!other.IsField || (aOp != opExprEQ && aOp != opExprNE)) DatabaseErrorFmt(kSFilterTypeMismatch, {aPos});
      return Blank(aOp == opExprEQ, other.Field, aDepth);
    }
    TypeConstants(l, r);
    if (!Comparable(l.Fam, r.Fam)) DatabaseErrorFmt(kSFilterTypeMismatch, {aPos});
    const bool text = l.Fam == TFam::Text;
    // A text constant ending in "*" compares only the characters before it.
    UnicodeString partialText;
    uint16_t partial = 0;
    const TSide* starred = nullptr;
    if (text && !FOptions.Contains(foNoPartialCompare)) {
      // The right side is looked at first and at most one side is treated as partial. 'Ab*' gives
      // the text Ab with a count of 2. A lone '*' is too short to qualify and is compared as an
      // ordinary character.
      for (const TSide* s : {&r, &l})
        if (!starred && s->Ast->Kind == TKind::Text && s->Ast->Text.size() > 1 && s->Ast->Text.back() == u'*') {
          starred = s;
          partialText = s->Ast->Text.substr(0, s->Ast->Text.size() - 1);
          partial = static_cast<uint16_t>(std::min<size_t>(partialText.size(), 0xFFFF));
        }
    }
    const bool ignoreCase = text && FOptions.Contains(foCaseInsensitive);
    size_t node;
    if (ignoreCase || partial > 0) {
      node = FWriter.Node(nodeExprCompare, aOp, 4);
      FWriter.Patch(node, 0, ignoreCase ? 1 : 0);
      FWriter.Patch(node, 1, partial);
      FWriter.Patch(node, 2, Value(l, starred == &l ? &partialText : nullptr, aDepth + 1));
      FWriter.Patch(node, 3, Value(r, starred == &r ? &partialText : nullptr, aDepth + 1));
    } else {
      node = FWriter.Node(nodeExprBinary, aOp, 2);
      FWriter.Patch(node, 0, Value(l, nullptr, aDepth + 1));
      FWriter.Patch(node, 1, Value(r, nullptr, aDepth + 1));
    }
    return node;
  }

  // Uses the same four operands as the compare node in Comparison, with the partial count left at
  // 0. '%abc%' and 'abc' both write abc, while 'ab%' is refused because a percent sign remains
  // after stripping. A field on the right is passed through without looking at its content.
  size_t Like(const TAst& a, int32_t aDepth) {
    Deeper(aDepth + 1);
    TSide l = Side(*a.Kids[0]), r = Side(*a.Kids[1]);
    TypeConstants(l, r);
    if (l.Fam != TFam::Text || r.Fam != TFam::Text) DatabaseErrorFmt(kSFilterTypeMismatch, {a.Pos});
    // The engine looks for the text anywhere: "%text%" says the same, other wildcards cannot be.
    UnicodeString pattern;
    const UnicodeString* patternPtr = nullptr;
    if (r.Ast->Kind == TKind::Text) {
      pattern = r.Ast->Text;
      if (pattern.size() >= 2 && pattern.front() == u'%' && pattern.back() == u'%')
        pattern = pattern.substr(1, pattern.size() - 2);
      if (pattern.find(u'%') != UnicodeString::npos) DatabaseErrorFmt(kSFilterLikePattern, {r.Ast->Text});
      patternPtr = &pattern;
    }
    const bool ignoreCase = FOptions.Contains(foCaseInsensitive);
    const size_t node = FWriter.Node(nodeExprCompare, opExprLike, 4);
    FWriter.Patch(node, 0, ignoreCase ? 1 : 0);
    FWriter.Patch(node, 1, 0);
    FWriter.Patch(node, 2, Value(l, nullptr, aDepth + 1));
    FWriter.Patch(node, 3, Value(r, patternPtr, aDepth + 1));
    return node;
  }

  // A field or a constant of family aSide.Fam; aText replaces a text constant's own text.
  size_t Value(const TSide& aSide, const UnicodeString* aText, int32_t aDepth) {
    Deeper(aDepth);
    if (aSide.IsField) return FWriter.Field(aSide.Field.FieldNo, aSide.Field.Name);
    const TAst& a = *aSide.Ast;
    const UnicodeString& text = aText ? *aText : a.Text;
    // Raises the error; the size_t result type is there so that a refusal can be written as a
    // return statement.
    auto bad = [&]() -> size_t { DatabaseErrorFmt(kSFilterBadValue, {text, aSide.Against}); };
    switch (aSide.Fam) {
      case TFam::Text:
        if (a.Kind == TKind::Bool) return bad();
        return FWriter.Constant(fldExprWideString, TFilterExprWriter::WideText(text));
      case TFam::Integer: case TFam::Float: {
        if (a.Kind == TKind::Bool) return bad();
        // A packed decimal has more digits than any real: its constants are the exact decimal.
        if (aSide.AgainstType == ftFMTBcd) {
          rtl::TBcd bcd;
          if (!rtl::TryStrToBcd(rtl::Trim(text), bcd, u'.')) return bad();
          return FWriter.Constant(fldExprBcd, TFilterExprWriter::Bcd(bcd));
        }
        int64_t i;
        // Whole numbers that fit 64 bits are written as integers even for real, single and money
        // fields. What goes on from here has a point or an exponent, or does not fit.
        if (text.find_first_of(u".eE") == UnicodeString::npos && rtl::TryStrToInt64(rtl::Trim(text), i))
          return FWriter.Constant(fldExprInt64, TFilterExprWriter::Int64(i));
        // Integer, money and BCD fields hold exact decimals: a constant for them is compared as
        // the decimal it writes, whatever its form.
        if (aSide.Fam == TFam::Integer || aSide.AgainstType == ftCurrency || aSide.AgainstType == ftBCD) {
          const bool money = aSide.Fam != TFam::Integer;
          rtl::TDecimalText d;
          if (!rtl::ParseDecimalText(rtl::Trim(text), u'.', d)) return bad();
          // A constant the field's own form holds exactly keeps the form older engines read: the
          // integer, or the extended value of the amount, which the engine reads from the field
          // the same way.
          rtl::Currency amount;
          // On an integer field "1e3" is written as the integer 1000, while 1.5 goes on to the
          // packed decimal below.
          if (!money && ExactInt64(d, i)) return FWriter.Constant(fldExprInt64, TFilterExprWriter::Int64(i));
          // Digits less exponent is the number of decimals. 12.34 has 4 digits and exponent 2, so
          // 2 decimals, and takes the extended form. 0.00001 has 5 decimals, more than money
          // holds, and is written as a packed decimal.
          if (money && static_cast<int64_t>(d.Digits.size()) - d.Exponent <= 4 && rtl::TryDecimalToCurrency(d, amount) &&
              amount.Value != INT64_MIN)
            return FWriter.Constant(fldExprExtended, TFilterExprWriter::Extended(rtl::CurrencyToFloat(amount)));
          // Any other compares as the packed decimal: finer than the field (found by no record)
          // or past its range (beyond every record), never rounded to a value a record holds.
          rtl::TBcd bcd;
          if (!rtl::DecimalToComparableBcd(d, kExactIntDigits, kExactPlaces, bcd)) return bad();
          return FWriter.Constant(fldExprBcd, TFilterExprWriter::Bcd(bcd));
        }
        double d;
        if (!rtl::TryStrToFloat(rtl::Trim(text), d, PointSettings()) || !std::isfinite(d)) return bad();
        // A single field is compared with the single its field would hold for the number.
        if (aSide.AgainstType == ftSingle) {
          // Beyond the largest single by half a unit in its last place a single holds no value.
          if (!(std::fabs(d) < 0x1.ffffffp+127)) return bad();
          return FWriter.Constant(fldExprSingle, TFilterExprWriter::Single(static_cast<float>(d)));
        }
        return FWriter.Constant(fldExprFloat, TFilterExprWriter::Double(d));
      }
      case TFam::Boolean: {
        bool b = a.Value;
        // TRUE and FALSE already carry their value. Quoted text is converted into b, and a number
        // is refused even if it is 0 or 1.
        if (a.Kind != TKind::Bool && (a.Kind != TKind::Text || !rtl::TryStrToBool(rtl::Trim(text), b))) return bad();
        return FWriter.Constant(fldExprBool, TFilterExprWriter::Bool(b));
      }
      case TFam::Date: case TFam::Time: case TFam::DateTime: {
        rtl::TTimeStamp stamp;
        // Dates and times must be written as quoted text. A date constant keeps the day part of
        // the stamp and a time constant the time part; a date-time is written as one count of
        // milliseconds in a double.
        if (a.Kind != TKind::Text || !ParseDateTime(rtl::Trim(text), aSide.Fam, stamp)) return bad();
        if (aSide.Fam == TFam::Date) return FWriter.Constant(fldExprDate, Int32(stamp.Date));
        if (aSide.Fam == TFam::Time) return FWriter.Constant(fldExprTime, Int32(stamp.Time));
        return FWriter.Constant(fldExprTimeStamp,
                                TFilterExprWriter::Double(static_cast<double>(rtl::TimeStampToMSecs(stamp))));
      }
      default: return bad();
    }
  }

  // The integer a decimal is, when it is one that 64 bits hold.
  static bool ExactInt64(const rtl::TDecimalText& d, int64_t& aValue) {
    if (d.Digits.empty()) {
      aValue = 0;
      return true;
    }
    if (d.Exponent < static_cast<int32_t>(d.Digits.size()) || d.Exponent > 19) return false;
    std::string digits = d.Digits;
    digits.append(static_cast<size_t>(d.Exponent) - digits.size(), '0');
    return rtl::TryStrToInt64(rtl::u16((d.Negative ? "-" : "") + digits), aValue);
  }

  // Integer and money fields hold fewer than 20 integer digits and at most 4 decimals: a packed
  // decimal constant keeps what decides its comparison with any of them.
  static constexpr int32_t kExactIntDigits = 20;
  static constexpr int32_t kExactPlaces = 30;

  // Keeps the four low bytes of the 64-bit form, which come first in little-endian order. Negative
  // values survive this: -1 gives four bytes of FF.
  static std::vector<uint8_t> Int32(int32_t aValue) {
    std::vector<uint8_t> bytes = TFilterExprWriter::Int64(aValue);
    bytes.resize(4);
    return bytes;
  }

  // Fixes the point as decimal separator and turns off the thousand separator, so a filter text
  // means the same under any regional settings. The object is built once, on first use.
  static const rtl::TFormatSettings& PointSettings() {
    static const rtl::TFormatSettings settings = [] {
      rtl::TFormatSettings s;
      s.DecimalSeparator = u'.';
      s.ThousandSeparator = u'\0';
      return s;
    }();
    return settings;
  }

  // "yyyy-mm-dd[ hh:nn[:ss[.zzz]]]" first, then the short date and time formats.
  static bool ParseDateTime(const UnicodeString& aText, TFam aFam, rtl::TTimeStamp& aStamp) {
    rtl::TDateTime value;
    return TryStrToDateTimeAsFilter(aText, value, aFam == TFam::Time) && rtl::TryDateTimeToTimeStamp(value, aStamp);
  }

  TFilterOptions FOptions;
  const TFilterFieldLookup& FFields;
  TFilterExprWriter FWriter;
};

}  // namespace

// A text of blanks alone gives an empty blob and not an error, so callers can tell "no filter" by
// its emptiness. The parser is a temporary that is gone before compiling starts, which works
// because the tree owns its strings.
std::vector<uint8_t> ParseFilterExpression(const UnicodeString& aText, TFilterOptions aOptions,
                                           const TFilterFieldLookup& aFields) {
  if (rtl::Trim(aText).empty()) return {};
  TAstPtr root = TParser(aText).Parse();
  return TCompiler(aOptions, aFields).Compile(*root);
}

// Looks the names up in the data set. A field that is not of kind fkData is passed on with number
// 0, so it is reported as unusable in a filter and not as unknown. The name written to the blob is
// the field's own, not the spelling in the filter text.
std::vector<uint8_t> ParseFilterExpression(const UnicodeString& aText, TFilterOptions aOptions,
                                           const TDataSet& aDataSet) {
  return ParseFilterExpression(aText, aOptions, [&aDataSet](const UnicodeString& aName, TFilterField& aField) {
    const TField* f = aDataSet.FindField(aName);
    if (!f) return false;
    aField.FieldNo = f->FieldKind() == fkData ? f->FieldNo() : 0;
    aField.DataType = f->DataType();
    aField.Name = f->FieldName();
    return true;
  });
}

}  // namespace zf::db
