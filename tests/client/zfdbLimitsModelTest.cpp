// Integer and money fields at their limits and just past them, against an exact model: values go
// in as texts through the engine and through the client, and every filter text (each constant in
// every written form: plain, with trailing zeros, with an exponent, quoted, finer than the field,
// past its range), Locate, Lookup and range shows exactly the records the model's comparisons name.
// Reals and dates past their range are refused by every path; the texts the client shows for
// values at the limits are ones it takes back. Both record engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dictionary/zfsdStorageDescriptor.h"
#include "index/zfsdFilterEngineSimpleExpression.h"
#include "platform/db/dbFilterExpr.h"
#include "platform/db/dbConsts.h"
#include "platform/rtl/rtlDateTime.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerFolder.h"
#include "tests/client/zfdbTableTestUtil.h"

namespace zf::test {
namespace {

using rtl::Variant;
using TDec = __int128;  // an exact decimal in millionths

constexpr TDec kMillion = 1000000;

TDec Pow10(int aN) {
  TDec p = 1;
  for (int i = 0; i < aN; ++i) p *= 10;
  return p;
}

// The digits of |aValue| (millionths) and the place of its point: value = 0.digits x 10^exponent,
// no leading or trailing zeros (empty for zero).
void DigitsOf(TDec aValue, std::string& aDigits, int& aExponent) {
  TDec a = aValue < 0 ? -aValue : aValue;
  aDigits.clear();
  while (a != 0) {
    aDigits.insert(aDigits.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
    a /= 10;
  }
  aExponent = static_cast<int>(aDigits.size()) - 6;
  while (!aDigits.empty() && aDigits.back() == '0') aDigits.pop_back();
  size_t lead = 0;
  while (lead < aDigits.size() && aDigits[lead] == '0') ++lead;
  aDigits.erase(0, lead);
  aExponent -= static_cast<int>(lead);
}

// 0.aDigits x 10^aExponent written plainly, with at least aPlaces decimals.
std::string Plain(bool aNegative, const std::string& aDigits, int aExponent, int aPlaces = 0) {
  if (aDigits.empty()) return aPlaces > 0 ? "0." + std::string(static_cast<size_t>(aPlaces), '0') : "0";
  std::string intPart, frac;
  if (aExponent <= 0) {
    intPart = "0";
    frac = std::string(static_cast<size_t>(-aExponent), '0') + aDigits;
  } else if (aExponent >= static_cast<int>(aDigits.size())) {
    intPart = aDigits + std::string(static_cast<size_t>(aExponent) - aDigits.size(), '0');
  } else {
    intPart = aDigits.substr(0, static_cast<size_t>(aExponent));
    frac = aDigits.substr(static_cast<size_t>(aExponent));
  }
  while (static_cast<int>(frac.size()) < aPlaces) frac.push_back('0');
  return (aNegative ? "-" : "") + intPart + (frac.empty() ? "" : "." + frac);
}

std::string ShortText(TDec aValue) {
  std::string d;
  int e;
  DigitsOf(aValue, d, e);
  return Plain(aValue < 0, d, e);
}

// A value the model compares: D millionths, and with Eps (+1 or -1) a tiny amount (far below a
// millionth) above or below it.
struct TProbe {
  TDec D = 0;
  int Eps = 0;
};

// -1, 0, 1: the record's value against the probe.
int Compare(TDec aHeld, const TProbe& p) {
  if (aHeld != p.D) return aHeld < p.D ? -1 : 1;
  return -p.Eps;
}

// One field of the model: its engine type, range and decimals.
struct TSpec {
  const char16_t* Name;
  TzfFieldType Type;
  TDec Min, Max;  // millionths
  int Places;
};

const TDec kMoney = TDec{INT64_MAX} * 100;
const TSpec kSpecs[] = {
    {u"B", zftByte, 0, TDec{UINT8_MAX} * kMillion, 0},
    {u"W", zftWord16, 0, TDec{UINT16_MAX} * kMillion, 0},
    {u"U", zftWord32, 0, TDec{UINT32_MAX} * kMillion, 0},
    {u"S8", zftInt8, TDec{INT8_MIN} * kMillion, TDec{INT8_MAX} * kMillion, 0},
    {u"S16", zftInt16, TDec{INT16_MIN} * kMillion, TDec{INT16_MAX} * kMillion, 0},
    {u"S32", zftInt32, TDec{INT32_MIN} * kMillion, TDec{INT32_MAX} * kMillion, 0},
    {u"S64", zftInt64, TDec{INT64_MIN} * kMillion, TDec{INT64_MAX} * kMillion, 0},
    {u"Cur", zftCurrency, -kMoney, kMoney, 4},
};
constexpr int kFields = static_cast<int>(sizeof kSpecs / sizeof kSpecs[0]);
// The indexed fields (field numbers count ID as 0).
constexpr int kRanged[] = {5, 6, 7};

TDec Unit(const TSpec& s) { return Pow10(6 - s.Places); }

struct TRow {
  int32_t ID = 0;
  TDec V[kFields] = {};
};

// A dictionary (the records stored by the variable record engine with aVariable) with the field
// ID, the fields aFields of their types, a default unique index "ByID" and an index "By<name>"
// that allows duplicates on each field of aIndexed (field numbers count ID as 0).
std::unique_ptr<TzfServerDataDict> Dictionary(bool aVariable,
                                              const std::vector<std::pair<const char16_t*, TzfFieldType>>& aFields,
                                              std::initializer_list<int> aIndexed) {
  auto dict = std::make_unique<TzfServerDataDict>();
  if (aVariable) {
    auto* record =
        dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()));
    record->SetRecordEngine(u"Variable");
  }
  TzfFieldsDescriptor& f = *dict->tdFieldsDescriptor;
  f.AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
  for (const auto& [name, type] : aFields) f.AddField(name, u"", type, 0, 0, false, nullptr);
  TzfMainIndicesDescriptor* ixs = dict->EnsureIndicesDescriptor();
  TzfIndexDescriptor* byId = ixs->AddIndex(u"ByID", 0, idNone, u"");
  dynamic_cast<TzfCompKeyDescriptor&>(*byId->idKeyDescriptor).Add(0);
  for (int k : aIndexed) {
    TzfIndexDescriptor* ix = ixs->AddIndex(UnicodeString(u"By") + aFields[static_cast<size_t>(k - 1)].first, 0, idAll, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(k);
  }
  ixs->SetDefaultIndex(byId->idNumber);
  return dict;
}

// The process's number settings with a decimal comma and a point between thousands while it lives
// (with aOn), then as they were.
class TDecimalComma {
 public:
  explicit TDecimalComma(bool aOn) : FSaved(rtl::DefaultFormatSettings()) {
    if (!aOn) return;
    rtl::DefaultFormatSettings().DecimalSeparator = u',';
    rtl::DefaultFormatSettings().ThousandSeparator = u'.';
  }
  ~TDecimalComma() { rtl::DefaultFormatSettings() = FSaved; }
  TDecimalComma(const TDecimalComma&) = delete;
  TDecimalComma& operator=(const TDecimalComma&) = delete;

 private:
  rtl::TFormatSettings FSaved;
};

class LimitsModel : public ClientTableTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Table "Lim<aSeed>" (stored by the variable record engine with the parameter) with aCount
  // records, the first ones at every limit, the others random; every second record goes in
  // through the client, the others through an engine cursor, all as texts.
  void Make(uint32_t aSeed, int32_t aCount) {
    Rng.seed(aSeed);
    Rows.clear();
    Name = u"Lim" + rtl::IntToStr(aSeed);
    std::vector<std::pair<const char16_t*, TzfFieldType>> fields;
    for (const TSpec& s : kSpecs) fields.push_back({s.Name, s.Type});
    auto dict = Dictionary(GetParam(), fields, {kRanged[0] + 1, kRanged[1] + 1, kRanged[2] + 1});
    ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, Name, u"", dict.get(), tsPersistent, false), 0u);

    std::set<TDec> used[kFields];
    for (int32_t id = 1; id <= aCount; ++id) {
      TRow r;
      r.ID = id;
      for (int k = 0; k < kFields; ++k) {
        const TSpec& s = kSpecs[k];
        const TDec u = Unit(s);
        const TDec limits[] = {s.Max, s.Min, s.Max - u, s.Min + u, 0, u, s.Min < 0 ? -u : 2 * u};
        TDec v = 0;
        if (static_cast<size_t>(id - 1) < std::size(limits) && used[k].insert(limits[id - 1]).second) {
          v = limits[id - 1];
        } else {
          do v = RandomIn(s);
          while (!used[k].insert(v).second);
        }
        r.V[k] = v;
      }
      Rows.push_back(r);
    }
    T = Table(Name);
    T->Open();
    std::vector<int32_t> byEngine;
    for (const TRow& r : Rows)
      if (r.ID % 2) byEngine.push_back(r.ID);
    InsertRecords(Name, byEngine, [&](TzfAbstractCursor& c, uint8_t* b, int32_t aID) {
      const TRow& r = Rows[static_cast<size_t>(aID - 1)];
      for (int k = 0; k < kFields; ++k) c.SetFieldFromVariant(b, k + 1, Variant(rtl::u16(ShortText(r.V[k]))));
    });
    for (const TRow& r : Rows) {
      if (r.ID % 2) continue;
      T->Append();
      T->FieldByName(u"ID").SetAsInteger(r.ID);
      for (int k = 0; k < kFields; ++k) T->FieldByName(kSpecs[k].Name).SetAsString(rtl::u16(ShortText(r.V[k])));
      T->Post();
    }
    T->Refresh();
  }

  TDec RandomIn(const TSpec& s) {
    const TDec u = Unit(s);
    // Half of them small, where neighbours and finer values are dense.
    if (Rng() % 2) {
      const TDec v = (static_cast<TDec>(Rng() % 2001) - 1000) * u;
      if (v >= s.Min && v <= s.Max) return v;
    }
    const TDec span = (s.Max - s.Min) / u + 1;
    const unsigned __int128 x = (static_cast<unsigned __int128>(Rng()) << 96) |
                                (static_cast<unsigned __int128>(Rng()) << 64) |
                                (static_cast<unsigned __int128>(Rng()) << 32) | Rng();
    return s.Min + static_cast<TDec>(x % static_cast<unsigned __int128>(span)) * u;
  }

  // A value to compare with: held by a record, its neighbour, finer than the field, past its
  // range, far past it, or held with a tiny amount beyond the last decimal a text could write.
  TProbe Probe(int k) {
    const TSpec& s = kSpecs[k];
    const TDec held = Rows[Rng() % Rows.size()].V[k];
    const TDec u = Unit(s);
    TProbe p{held, 0};
    switch (Rng() % 7) {
      case 0: case 1: break;
      case 2: p.D += Rng() % 2 ? u : -u; break;
      case 3: p.D += (Rng() % 2 ? 1 : -1) * (u == 1 ? 0 : 1 + static_cast<TDec>(Rng() % static_cast<uint32_t>(u - 1))); break;
      case 4: p.D = Rng() % 2 ? s.Max + u : s.Min - u; break;
      case 5: p.D = (Rng() % 2 ? 1 : -1) * Pow10(6 + 19 + static_cast<int>(Rng() % 12)); break;
      default: p.Eps = held < 0 ? -1 : 1; break;
    }
    if (p.D == held && p.Eps == 0 && Rng() % 4 == 0) p.D += u / 2;  // half a unit: a tie for rounding
    return p;
  }

  // A written form of the probe as a filter constant.
  std::string Written(const TProbe& p, bool& aExact) {
    std::string digits;
    int exponent;
    DigitsOf(p.D, digits, exponent);
    const bool neg = p.D < 0;
    aExact = true;
    std::string text;
    if (p.Eps != 0) {
      // 40 decimals and a last digit 1: past what any field holds, even past a packed decimal of
      // 64 digits.
      text = Plain(neg, digits, exponent, 40);
      text.back() = '1';
    } else {
      switch (Rng() % 4) {
        case 0: text = Plain(neg, digits, exponent); break;
        case 1: text = Plain(neg, digits, exponent, 1 + static_cast<int>(Rng() % 8)); break;
        default: {
          // m e x with the point anywhere: "9.2233720368547758e18", "0.5e1", "123e-2".
          const int x = static_cast<int>(Rng() % 30) - 8;
          text = Plain(neg, digits, exponent - x) + (Rng() % 2 ? "e" : "E") + std::to_string(x);
          break;
        }
      }
    }
    if (Rng() % 5 == 0) text = "'" + text + "'";
    return text;
  }

  void CheckStored() {
    ForEachStoredRow(*T, Rows, [&](const TRow& r) {
      for (int k = 0; k < kFields; ++k)
        EXPECT_EQ(rtl::u8(T->FieldByName(kSpecs[k].Name).GetAsString()), Local(ShortText(r.V[k]))) << rtl::u8(kSpecs[k].Name);
    });
  }

  void FilterRound() {
    const int k = static_cast<int>(Rng() % kFields);
    const int op = static_cast<int>(Rng() % 6);
    const TProbe p = Probe(k);
    bool exact;
    const std::string text = rtl::u8(kSpecs[k].Name) + " " + kFilterOps[op] + " " + Written(p, exact);
    SCOPED_TRACE(text);
    std::vector<int32_t> expected;
    for (const TRow& r : Rows)
      if (FilterOpPasses(op, Compare(r.V[k], p))) expected.push_back(r.ID);
    ExpectFilterShows(*T, text, expected);
  }

  // A value inside the field's range to look for: held, a neighbour, or finer than the field
  // (towards zero, so that the field takes it), as a text or a Variant of a number.
  Variant Sought(int k, TDec& aValue) {
    const TSpec& s = kSpecs[k];
    const TDec u = Unit(s);
    aValue = Rows[Rng() % Rows.size()].V[k];
    switch (Rng() % 4) {
      case 0: if (aValue + u <= s.Max) aValue += u; break;
      case 1: {
        const TDec finer = u == 1 ? 0 : (u / 2 + (Rng() % 2 ? 0 : 1 + static_cast<TDec>(Rng() % static_cast<uint32_t>(u / 2))));
        if (finer != 0) aValue += aValue > 0 ? -finer : finer;
        break;
      }
      default: break;
    }
    const bool whole = aValue % u == 0;
    switch (Rng() % 3) {
      case 0:
        if (whole && s.Places == 0) return Variant(static_cast<int64_t>(aValue / kMillion));
        if (whole) return Variant(rtl::Currency{static_cast<int64_t>(aValue / 100)});
        break;
      case 1: {
        // A real when it writes the value in 15 digits.
        std::string digits;
        int e;
        DigitsOf(aValue, digits, e);
        if (digits.size() <= 15 && (aValue < 0 ? -aValue : aValue) < Pow10(6 + 15))
          return Variant(std::stod(ShortText(aValue)));
        break;
      }
      default: break;
    }
    return Variant(rtl::u16(Local(ShortText(aValue))));
  }

  void LocateRound() {
    const int k = static_cast<int>(Rng() % kFields);
    TDec v;
    const Variant key = Sought(k, v);
    int32_t expected = 0;
    for (const TRow& r : Rows)
      if (r.V[k] == v) expected = r.ID;
    const bool lookup = Rng() % 2;
    SCOPED_TRACE(std::string(lookup ? "Lookup " : "Locate ") + rtl::u8(kSpecs[k].Name) + " " + rtl::u8(key.AsString()) +
                 " as " + std::to_string(key.VarType()));
    ExpectFound(*T, lookup, kSpecs[k].Name, key, expected);
  }

  void RangeRound() {
    const int k = kRanged[Rng() % std::size(kRanged)];
    TDec lo, hi;
    Variant from = Sought(k, lo), to = Sought(k, hi);
    if (lo > hi) {
      std::swap(lo, hi);
      std::swap(from, to);
    }
    const bool exclusive = Rng() % 4 == 0, flipped = Rng() % 4 == 0;
    SCOPED_TRACE("range " + rtl::u8(kSpecs[k].Name) + " " + rtl::u8(from.AsString()) + " .. " + rtl::u8(to.AsString()) +
                 (exclusive ? " exclusive" : "") + (flipped ? " flipped" : ""));
    std::set<std::pair<TDec, int32_t>> order;
    for (const TRow& r : Rows)
      if (exclusive ? r.V[k] > lo && r.V[k] < hi : r.V[k] >= lo && r.V[k] <= hi) order.insert({r.V[k], r.ID});
    std::vector<int32_t> expected;
    for (const auto& [d, id] : order) expected.push_back(id);
    T->SetIndexName(UnicodeString(u"By") + kSpecs[k].Name);
    TzfSetKeyOptions options;
    if (exclusive) options = {skoExclusive};
    // In reverse order the start is the upper bound and the records come the other way.
    T->SetFlipOrder(flipped);
    if (flipped) std::reverse(expected.begin(), expected.end());
    T->SetRange({flipped ? to : from}, {flipped ? from : to}, options, options);
    EXPECT_EQ(IDs(*T), expected);
    T->CancelRange();
    T->SetFlipOrder(false);
    T->SetIndexName(u"");
  }

  // A text the client reads or shows, written with the process's decimal separator.
  std::string Local(std::string aText) const {
    std::replace(aText.begin(), aText.end(), '.', static_cast<char>(rtl::DefaultFormatSettings().DecimalSeparator));
    return aText;
  }

  // With aComma, the records made, the process reads and shows numbers with a decimal comma (and
  // a point between thousands); filter texts keep their point.
  // FindKey finds the record holding the value sought, none for a value finer than the field;
  // FindNearest goes to the first record at or past it in the index's order, either way round.
  void KeyRound() {
    const int k = kRanged[Rng() % std::size(kRanged)];
    TDec v;
    const Variant key = Sought(k, v);
    const bool flipped = Rng() % 3 == 0;
    int32_t held = 0, nearest = 0;
    TDec best = 0;
    for (const TRow& r : Rows) {
      if (r.V[k] == v) held = r.ID;
      if ((flipped ? r.V[k] <= v : r.V[k] >= v) && (nearest == 0 || (flipped ? r.V[k] > best : r.V[k] < best))) {
        nearest = r.ID;
        best = r.V[k];
      }
    }
    SCOPED_TRACE("key " + rtl::u8(kSpecs[k].Name) + " " + rtl::u8(key.AsString()) + " as " +
                 std::to_string(key.VarType()) + (flipped ? " flipped" : ""));
    T->SetIndexName(UnicodeString(u"By") + kSpecs[k].Name);
    T->SetFlipOrder(flipped);
    EXPECT_EQ(T->FindKey({key}), held != 0);
    if (held != 0) {
      EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), held);
    }
    if (nearest != 0) {
      T->FindNearest({key});
      EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), nearest);
    }
    T->SetFlipOrder(false);
    T->SetIndexName(u"");
  }

  void Run(uint32_t aSeed, int32_t aCount, int aRounds, bool aComma = false) {
    SCOPED_TRACE("seed " + std::to_string(aSeed) + (aComma ? " decimal comma" : ""));
    ASSERT_NO_FATAL_FAILURE(Make(aSeed, aCount));
    TDecimalComma comma(aComma);
    CheckStored();
    for (int round = 0; round < aRounds; ++round) {
      switch (Rng() % 5) {
        case 0: case 1: FilterRound(); break;
        case 2: LocateRound(); break;
        case 3: RangeRound(); break;
        default: KeyRound(); break;
      }
    }
  }

  std::mt19937 Rng;
  UnicodeString Name;
  std::vector<TRow> Rows;
  TzfTable* T = nullptr;
};

TEST_P(LimitsModel, IntegersAndMoneyAtTheirLimitsAreComparedExactly) {
  for (uint32_t seed = 1; seed <= 2; ++seed) Run(seed, 24, 150);
}

TEST_P(LimitsModel, IntegersAndMoneyAtTheirLimitsAreComparedExactlySlow) {
  for (uint32_t seed = 100; seed < 160; ++seed) Run(seed, 40, 400);
}

// Texts given to Locate, Lookup and ranges and texts shown are read and written with a decimal
// comma where the process uses one; the same values are found.
TEST_P(LimitsModel, IntegersAndMoneyAreComparedExactlyUnderADecimalComma) {
  for (uint32_t seed = 3; seed <= 4; ++seed) Run(seed, 24, 150, true);
}

TEST_P(LimitsModel, IntegersAndMoneyAreComparedExactlyUnderADecimalCommaSlow) {
  for (uint32_t seed = 200; seed < 230; ++seed) Run(seed, 40, 400, true);
}

INSTANTIATE_TEST_SUITE_P(RecordEngines, LimitsModel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& aInfo) { return aInfo.param ? "Variable" : "Static"; });

// A number text is read with the process's decimal separator whatever it is: the other one, in
// any place, is refused with the field's error and never read as a separator of thousands (never
// '10,5' as 105); Locate, Lookup, a key search and a range agree. Filter texts keep the point.
TEST_P(LimitsModel, NumberTextsAreReadWithTheProcesssSeparatorOrRefused) {
  auto dict = Dictionary(GetParam(), {{u"S32", zftInt32}, {u"S64", zftInt64}, {u"Cur", zftCurrency}, {u"Flt", zftDouble}},
                         {1, 2, 3, 4});
  ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Commas", u"", dict.get(), tsPersistent, false), 0u);
  T = Table(u"Commas");
  T->Open();
  for (const auto& [id, whole, part] : {std::tuple{1, 105, 105.0}, std::tuple{2, 10, 10.5}}) {
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(id);
    T->FieldByName(u"S32").SetAsInteger(whole);
    T->FieldByName(u"S64").SetAsInteger(whole);
    T->FieldByName(u"Cur").SetAsFloat(part);
    T->FieldByName(u"Flt").SetAsFloat(part);
    T->Post();
  }
  constexpr int32_t kRefused = -1;
  struct TCase {
    const char* Text;  // D: the process's decimal separator, O: the other
    int32_t Whole, Part;  // the record found in an integer field and in the others; 0: none
  } const cases[] = {
      {"10D5", 0, 2},   {"10D50", 0, 2},  {"105", 1, 1},         {"10D5e1", 1, 1},
      {"D105e3", 1, 1}, {"105D", 1, 1},   {"10O5", kRefused, kRefused}, {"1O05", kRefused, kRefused},
      {"1O000D5", kRefused, kRefused},    {"10D5O0", kRefused, kRefused},
  };
  for (const bool comma : {false, true}) {
    TDecimalComma settings(comma);
    const char own = comma ? ',' : '.', other = comma ? '.' : ',';
    for (const TCase& c : cases) {
      std::string text = c.Text;
      for (char& ch : text) ch = ch == 'D' ? own : ch == 'O' ? other : ch;
      for (const char16_t* field : {u"S32", u"S64", u"Cur", u"Flt"}) {
        const int32_t expected = field[0] == u'S' ? c.Whole : c.Part;
        SCOPED_TRACE(std::string(comma ? "comma " : "point ") + rtl::u8(field) + " '" + text + "'");
        const Variant given(rtl::u16(text));
        T->SetIndexName(UnicodeString(u"By") + field);
        const std::pair<const char*, std::function<int32_t()>> paths[] = {
            {"Locate", [&] { return T->Locate(field, given, {}) ? T->FieldByName(u"ID").GetAsInteger() : 0; }},
            {"Lookup", [&] {
               const Variant id = T->Lookup(field, given, u"ID");
               return id.IsNull() || id.IsEmpty() ? 0 : id.AsInteger();
             }},
            {"FindKey", [&] { return T->FindKey({given}) ? T->FieldByName(u"ID").GetAsInteger() : 0; }},
            {"range", [&] {
               T->SetRange({given}, {given});
               const std::vector<int32_t> ids = IDs(*T);
               T->CancelRange();
               return ids.empty() ? 0 : ids.size() == 1 ? ids[0] : 99;
             }},
        };
        for (const auto& [name, path] : paths) {
          SCOPED_TRACE(name);
          int32_t found = kRefused;
          const UnicodeString error = ClientErrorText([&] { found = path(); });
          if (T->State() != db::dsBrowse) T->Cancel();
          EXPECT_EQ(found, expected) << rtl::u8(error);
          if (expected == kRefused) {
            EXPECT_NE(rtl::u8(error).find("Invalid value for field"), std::string::npos) << rtl::u8(error);
          }
        }
      }
    }
    SCOPED_TRACE(comma ? "comma" : "point");
    T->SetIndexName(u"");
    for (const char16_t* filter : {u"Cur = 10.5", u"Flt = '10.5'", u"S64 < 10.5 AND Cur > 10.4999"}) {
      T->SetFilterText(filter);
      T->SetFiltered(true);
      EXPECT_EQ(IDs(*T), std::vector<int32_t>{2}) << rtl::u8(filter);
      T->SetFiltered(false);
    }
    EXPECT_THROW(
        {
          T->SetFilterText(u"Cur = '10,5'");
          T->SetFiltered(true);
        },
        rtl::Exception);
    T->SetFiltered(false);
  }
}

// The constants the review named, each against the record holding the limit and its neighbours.
TEST_P(LimitsModel, IntegerAndMoneyConstantsInEveryFormCompareAsWritten) {
  ASSERT_NO_FATAL_FAILURE(Make(7, 8));
  auto idOf = [&](int k, TDec v) {
    for (const TRow& r : Rows)
      if (r.V[k] == v) return r.ID;
    return 0;
  };
  const int s64 = 6, cur = 7;
  const int32_t max64 = idOf(s64, kSpecs[s64].Max), min64 = idOf(s64, kSpecs[s64].Min);
  const int32_t maxCur = idOf(cur, kMoney), zero64 = idOf(s64, 0), zeroCur = idOf(cur, 0);
  ASSERT_NE(max64 * min64 * maxCur * zero64 * zeroCur, 0);
  struct TCase {
    const char* Text;
    std::vector<int32_t> Has, HasNot;
  } cases[] = {
      {"S64 = 9223372036854775807.0", {max64}, {}},
      {"S64 = 9.223372036854775807e18", {max64}, {}},
      {"S64 > 9223372036854775806.5", {max64}, {}},
      {"S64 >= 9.2233720368547758e18", {max64}, {}},
      {"S64 = 9223372036854775806.9999999999999999999999999999999999999", {}, {max64}},
      {"S64 < 9223372036854775808", {max64, min64}, {}},
      {"S64 >= 9223372036854775808", {}, {max64}},
      {"S64 <> -9223372036854775809", {min64, max64}, {}},
      {"S64 > -9223372036854775809", {min64}, {}},
      {"S64 > -1e40", {min64}, {}},
      {"S64 < 1e400", {max64}, {}},
      {"S64 = '-9223372036854775808.000'", {min64}, {}},
      {"Cur = 922337203685477.5807", {maxCur}, {}},
      {"Cur = 922337203685477.58070000000000000001", {}, {maxCur}},
      {"Cur < 922337203685477.5808", {maxCur}, {}},
      {"Cur < 9.223372036854775808e14", {maxCur}, {}},
      {"Cur >= 922337203685477.58070000000000000001", {}, {maxCur}},
      // Signs, zeros and the other ways of writing the point and the exponent.
      {"S64 = '+9223372036854775807'", {max64}, {}},
      {"S64 = '+9.223372036854775807E+18'", {max64}, {}},
      {"S64 = .9223372036854775807E19", {max64}, {}},
      {"S64 = 9223372036854775807.", {max64}, {}},
      {"S64 = -0", {zero64}, {}},
      {"S64 = -0.0e-5", {zero64}, {}},
      {"S64 = '  -0.000  '", {zero64}, {}},
      {"S64 < -0.0", {min64}, {zero64}},
      {"S64 > -0.00000000000000000000000001", {zero64, max64}, {min64}},
      {"S64 < 0.00000000000000000000000000000000000001", {zero64, min64}, {max64}},
      {"Cur = '+922337203685477.5807'", {maxCur}, {}},
      {"Cur = 9223372036854775807E-4", {maxCur}, {}},
      {"Cur = -0.0", {zeroCur}, {}},
      {"Cur > -0.00000000000000000000000001", {zeroCur, maxCur}, {}},
      {"Cur <= -1e-40", {}, {zeroCur, maxCur}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    T->SetFilterText(rtl::u16(c.Text));
    T->SetFiltered(true);
    const std::vector<int32_t> ids = IDs(*T);
    for (int32_t id : c.Has) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    for (int32_t id : c.HasNot) EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    T->SetFiltered(false);
  }
}

// A record whose integer holds 1234567: 1234567.5 and '1234567.4' find none, a range from
// '1234566.5' to '1234567.4' holds it, one from '1234567.4' on does not; money the same one
// decimal further.
TEST_P(LimitsModel, LocateAndRangesFindOnlyTheValueGiven) {
  ASSERT_NO_FATAL_FAILURE(Make(11, 8));
  T->Append();
  T->FieldByName(u"ID").SetAsInteger(100);
  T->FieldByName(u"S32").SetAsInteger(1234567);
  T->FieldByName(u"Cur").SetAsString(u"7777777.0001");
  T->Post();
  struct TCase {
    const char16_t* Field;
    Variant Value;
    bool Found;
  } cases[] = {
      {u"S32", Variant(1234567), true},
      {u"S32", Variant(1234567.5), false},
      {u"S32", Variant(u"1234567.4"), false},
      {u"S32", Variant(u"1234567.0"), true},
      {u"S32", Variant(u"1.234567e6"), true},
      {u"Cur", Variant(u"7777777.0001"), true},
      {u"Cur", Variant(u"7777777.00015"), false},
      {u"Cur", Variant(7777777.00014), false},
      {u"Cur", Variant(u"7.7777770001e6"), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Field) + " " + rtl::u8(c.Value.AsString()));
    EXPECT_EQ(T->Locate(c.Field, c.Value, {}), c.Found);
    const Variant id = T->Lookup(c.Field, c.Value, u"ID");
    EXPECT_EQ(!id.IsNull() && !id.IsEmpty() && id.AsInteger() == 100, c.Found);
  }
  T->SetIndexName(u"ByS32");
  auto holds100 = [&] {
    const std::vector<int32_t> ids = IDs(*T);
    return std::find(ids.begin(), ids.end(), 100) != ids.end();
  };
  T->SetRange({Variant(u"1234566.5")}, {Variant(u"1234567.4")});
  EXPECT_TRUE(holds100());
  T->SetRange({Variant(u"1234567.4")}, {Variant(u"1234568")});
  EXPECT_FALSE(holds100());
  T->SetRange({Variant(u"1234566")}, {Variant(u"1234566.9")});
  EXPECT_FALSE(holds100());
  T->SetRange({Variant(u"1234566.9")}, {Variant(u"1234567")});
  EXPECT_TRUE(holds100());
  T->SetRange({Variant(1234566.5)}, {Variant(1234567.5)}, {skoExclusive}, {skoExclusive});
  EXPECT_TRUE(holds100());
  // In reverse order the start is the upper bound.
  T->SetFlipOrder(true);
  T->SetRange({Variant(u"1234567.4")}, {Variant(u"1234566.5")});
  EXPECT_TRUE(holds100());
  T->SetRange({Variant(u"1234568")}, {Variant(u"1234567.4")});
  EXPECT_FALSE(holds100());
  T->SetRange({Variant(u"1234566.9")}, {Variant(u"1234566")});
  EXPECT_FALSE(holds100());
  T->SetFlipOrder(false);
  T->CancelRange();
  // A key search the same: a value finer than the field finds none, the nearest record to it is
  // the first on its side of the value given, in either order.
  struct TKeyCase {
    Variant Value;
    bool Flipped;
    bool Found, Nearest;  // FindKey finds 100; FindNearest lands on 100
  } const keyCases[] = {
      {Variant(u"1234567"), false, true, true},       {Variant(u"1234567.0"), true, true, true},
      {Variant(1234567.5), false, false, false},      {Variant(u"1234567.4"), false, false, false},
      {Variant(u"1234566.5"), false, false, true},    {Variant(u"1234566.6"), false, false, true},
      {Variant(u"1234567.4"), true, false, true},     {Variant(u"1234567.6"), true, false, true},
      {Variant(u"1234566.6"), true, false, false},    {Variant(1234567.5), true, false, true},
  };
  for (const TKeyCase& c : keyCases) {
    SCOPED_TRACE(rtl::u8(c.Value.AsString()) + (c.Flipped ? " flipped" : ""));
    T->SetFlipOrder(c.Flipped);
    T->First();
    EXPECT_EQ(T->FindKey({c.Value}), c.Found);
    EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger() == 100, c.Found);
    T->FindNearest({c.Value});
    EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger() == 100, c.Nearest) << T->FieldByName(u"S32").GetAsInteger();
  }
  T->SetFlipOrder(false);
  T->SetIndexName(u"ByCur");
  T->SetRange({Variant(u"7777777.00005")}, {Variant(u"7777777.00015")});
  EXPECT_TRUE(holds100());
  T->SetRange({Variant(u"7777777.00011")}, {Variant(u"7777778")});
  EXPECT_FALSE(holds100());
  T->SetRange({Variant(u"7777777")}, {Variant(u"7777777.00009")});
  EXPECT_FALSE(holds100());
  T->CancelRange();
}

// An index filtered by integer and money constants that only a packed decimal holds exactly keeps
// what the constants name, when built and after the table is read again from its file.
TEST_P(LimitsModel, AFilteredIndexWithExactConstantsKeepsItsRecordsAfterReopen) {
  auto dict = Dictionary(GetParam(), {{u"S64", zftInt64}, {u"Cur", zftCurrency}}, {1});
  const UnicodeString text = u"S64 >= 9223372036854775806.5 OR Cur = 0.00015 OR Cur = -1.00000000000000000000000001 OR "
                             u"Cur < -922337203685477.58070000001";
  const std::vector<uint8_t> blob =
      db::ParseFilterExpression(text, {}, [](const UnicodeString& aName, db::TFilterField& aField) {
        const int32_t no = aName == u"ID" ? 1 : aName == u"S64" ? 2 : aName == u"Cur" ? 3 : 0;
        aField.FieldNo = no;
        aField.DataType = no == 1 ? db::ftInteger : no == 2 ? db::ftLargeint : db::ftCurrency;
        aField.Name = aName;
        return no != 0;
      });
  TzfIndexDescriptor* ix = dict->EnsureIndicesDescriptor()->GetDescriptorFromName(u"ByS64");
  ASSERT_NE(ix, nullptr);
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor)
      .SetFilter(std::make_unique<TzfSimpleExpressionFilterDescriptor>(blob, -1, text));
  ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Filtered", u"", dict.get(), tsPersistent, false), 0u);
  T = Table(u"Filtered");
  T->Open();
  const struct {
    int32_t ID;
    const char16_t* S64;
    const char16_t* Cur;
  } records[] = {
      {1, u"9223372036854775807", u"0"},     {2, u"9223372036854775806", u"0.0001"},
      {3, u"0", u"0.0002"},                  {4, u"-9223372036854775808", u"-1"},
      {5, u"1", u"-922337203685477.5807"},
  };
  for (const auto& r : records) {
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(r.ID);
    T->FieldByName(u"S64").SetAsString(r.S64);
    T->FieldByName(u"Cur").SetAsString(r.Cur);
    T->Post();
  }
  T->SetIndexName(u"ByS64");
  EXPECT_EQ(IDs(*T), std::vector<int32_t>{1});
  T->Close();
  static_cast<TzfServerDatabase*>(Db->AbstractDatabase())->sdFolder->sfCloseInactiveTables();
  T = Table(u"Filtered");
  T->SetIndexName(u"ByS64");
  T->Open();
  EXPECT_EQ(IDs(*T), std::vector<int32_t>{1});
  for (const auto& [id, s64] : {std::pair{6, u"9223372036854775807"}, std::pair{7, u"9223372036854775806"}}) {
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(id);
    T->FieldByName(u"S64").SetAsString(s64);
    T->FieldByName(u"Cur").SetAsString(u"0");  // a NULL sorts below the last constant
    T->Post();
  }
  std::vector<int32_t> ids = IDs(*T);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 6}));
}

// A real given is the value it holds, whatever its count of digits: a record holding exactly that
// value is found, by Locate and Lookup on both paths and inside a range ending at it; a real with
// more digits than the field keeps finds none. Integers from 2^53 on hold every digit.
TEST_P(LimitsModel, RealsOfSixteenOrMoreDigitsFindTheRecordHoldingThem) {
  ASSERT_NO_FATAL_FAILURE(Make(12, 8));
  struct TRecord {
    int32_t ID;
    const char16_t* S64;
    const char16_t* Cur;
  } const records[] = {
      {101, u"9007199254740992", u"922337203685477.5"},
      {102, u"123456789012345680", u"-92233720368547.75"},
      {103, u"4611686018427387904", u"1.5"},
  };
  for (const TRecord& r : records) {
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(r.ID);
    T->FieldByName(u"S64").SetAsString(r.S64);
    T->FieldByName(u"Cur").SetAsString(r.Cur);
    T->Post();
  }
  struct TCase {
    const char16_t* Field;
    double Value;
    int32_t ID;  // 0: none
  } const cases[] = {
      {u"S64", 9007199254740992.0, 101},
      {u"S64", 123456789012345680.0, 102},
      {u"S64", 4611686018427387904.0, 103},
      {u"Cur", 922337203685477.5, 101},
      {u"Cur", -92233720368547.75, 102},
      {u"Cur", 1.5, 103},
      {u"Cur", 92233720368547.758, 0},
  };
  for (const char16_t* index : {u"", u"ByS64"}) {
    T->SetIndexName(index);
    for (const TCase& c : cases) {
      SCOPED_TRACE(rtl::u8(c.Field) + " " + rtl::u8(rtl::FloatToStrF(c.Value, rtl::TFloatFormat::ffGeneral, 17, 0)) + " " +
                   rtl::u8(index));
      EXPECT_EQ(T->Locate(c.Field, Variant(c.Value), {}), c.ID != 0);
      if (c.ID != 0) {
        EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), c.ID);
      }
      const Variant id = T->Lookup(c.Field, Variant(c.Value), u"ID");
      EXPECT_EQ(id.IsNull() || id.IsEmpty() ? 0 : id.AsInteger(), c.ID);
    }
  }
  T->SetIndexName(u"ByS64");
  for (const TRecord& r : records) {
    SCOPED_TRACE(r.ID);
    const double v = rtl::StrToFloat(r.S64);
    T->SetRange({Variant(v)}, {Variant(v)});
    EXPECT_EQ(IDs(*T), std::vector<int32_t>{r.ID});
  }
  T->CancelRange();
  // A money amount of 15 digits whose real is off by more than half a ten-thousandth: the field
  // takes the decimal the real stands for, so its record is found and the amount one ten-
  // thousandth beside it is not, by Locate, a key search and a range.
  for (const auto& [id, cur] : {std::pair{104, u"-25297775259400.8"}, std::pair{105, u"-25297775259400.8001"},
                                std::pair{106, u"-25297775259400.7999"}}) {
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(id);
    T->FieldByName(u"Cur").SetAsString(cur);
    T->Post();
  }
  const Variant amount(-25297775259400.8);
  T->SetIndexName(u"ByCur");
  EXPECT_TRUE(T->Locate(u"Cur", amount, {}));
  EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), 104);
  EXPECT_TRUE(T->FindKey({amount}));
  EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), 104);
  T->SetRange({amount}, {amount});
  EXPECT_EQ(IDs(*T), std::vector<int32_t>{104});
  T->SetRange({amount}, {amount}, {skoExclusive}, {});
  EXPECT_EQ(IDs(*T), std::vector<int32_t>{});
  T->CancelRange();
}

// Reals past their type's range and dates past 9999-12-31 or before 0001-01-01 are refused by the
// engine and by the client, as texts and as typed values, and nothing is stored; the limits
// themselves are stored, and the texts the client shows for them are taken back.
class RealAndDateLimits : public ClientTableTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ClientTableTest::SetUp();
    auto dict = Dictionary(GetParam(), {{u"Sng", zftSingle}, {u"Flt", zftDouble}, {u"Dt", zftDate}, {u"At", zftDateTime}}, {3});
    ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Reals", u"", dict.get(), tsPersistent, false), 0u);
    T = Table(u"Reals");
    T->Open();
  }

  int32_t Count() {
    int32_t n = 0;
    for (T->First(); !T->Eof(); T->Next()) ++n;
    return n;
  }

  TzfTable* T = nullptr;
};

// A text for a single field is rounded once, to a single, by the engine and by the client alike:
// texts just below a tie between two singles (the largest single and the first past it, 1 and the
// single after it) are not moved onto the tie by a rounding to a double on the way.
TEST_P(RealAndDateLimits, ASingleTextIsRoundedOnceByEveryPath) {
  static const char* const kTexts[] = {"3.402823567797336616e38", "-3.402823567797336616e38", "1.0000000596046448",
                                       "-1.0000000596046448", "3.4028234e38"};
  int32_t id = 0;
  std::vector<std::pair<int32_t, float>> expected;
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    const float single = static_cast<float>(std::strtold(text, nullptr));
    ASSERT_TRUE(std::isfinite(single));
    const int32_t byEngine = ++id, byClient = ++id;
    InsertRecords(u"Reals", {byEngine},
                  [&](TzfAbstractCursor& c, uint8_t* b, int32_t) { c.SetFieldFromVariant(b, 1, Variant(rtl::u16(text))); });
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(byClient);
    EXPECT_NO_THROW(T->FieldByName(u"Sng").SetAsString(rtl::u16(text)));
    EXPECT_NO_THROW(T->Post());
    if (T->State() != db::dsBrowse) T->Cancel();
    expected.push_back({byEngine, single});
    expected.push_back({byClient, single});
  }
  T->Refresh();
  for (const auto& [at, single] : expected) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(T->Locate(u"ID", Variant(at), {}));
    EXPECT_EQ(T->FieldByName(u"Sng").GetAsFloat(), static_cast<double>(single));
  }
}

TEST_P(RealAndDateLimits, PastTheRangeIsRefusedByEveryPath) {
  const double pastDate = 2958466.0;        // 10000-01-01
  const double beforeDate = -693594.0;      // 0000-12-31, day 0
  struct TCase {
    int Field;  // 1 Sng, 2 Flt, 3 Dt, 4 At
    Variant Value;
  } cases[] = {
      {1, Variant(1e39)},
      {1, Variant(-3.5e38)},
      {1, Variant(u"1e39")},
      {1, Variant(u"-3.4028236e38")},
      {2, Variant(u"1e309")},
      {2, Variant(u"-1.8e308")},
      {2, Variant(u"1e5000")},
      {3, Variant::FromDate(pastDate)},
      {3, Variant::FromDate(beforeDate)},
      {4, Variant::FromDate(pastDate)},
      {4, Variant::FromDate(beforeDate - 0.5)},
  };
  static const char16_t* const kNames[] = {u"ID", u"Sng", u"Flt", u"Dt", u"At"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(kNames[c.Field]) + " " + rtl::u8(c.Value.AsString()));
    // The engine.
    TzfAbstractCursor* cur = nullptr;
    ASSERT_EQ(Db->AbstractDatabase()->CursorOpen(cur, u"Reals", u"", omReadWrite, smShared, 2000, false), 0u);
    uint8_t* b = cur->RecordBufferAlloc();
    cur->RecordBufferClear(b);
    cur->SetFieldFromVariant(b, 0, Variant(1));
    try {
      cur->SetFieldFromVariant(b, c.Field, c.Value);
      ADD_FAILURE() << "the engine took it";
    } catch (const rtl::Exception& e) {
      if (c.Field <= 2) {
        EXPECT_NE(rtl::u8(e.Message()).find("Value out of range for the target column type"), std::string::npos)
            << rtl::u8(e.Message());
      }
    }
    cur->RecordBufferFree(b);
    cur->Free();
    // The client, by Variant and (for reals) by the text and the typed value.
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(1);
    db::TField& f = T->FieldByName(kNames[c.Field]);
    EXPECT_THROW(f.SetAsVariant(c.Value), db::EDatabaseError);
    if (c.Field <= 2) {
      EXPECT_THROW(f.SetAsString(c.Value.AsString()), db::EDatabaseError);
      long double x = 0;
      if (rtl::TryStrToFloat(c.Value.AsString(), x)) {
        EXPECT_THROW(f.SetAsExtended(x), db::EDatabaseError);
      }
      try {
        f.SetAsVariant(c.Value);
      } catch (const db::EDatabaseError& e) {
        EXPECT_NE(rtl::u8(e.Message()).find("The allowed range is"), std::string::npos) << rtl::u8(e.Message());
      }
    } else {
      EXPECT_THROW(f.SetAsDateTime(c.Value.AsDate()), db::EDatabaseError);
    }
    EXPECT_TRUE(f.IsNull());
    T->Cancel();
  }
  EXPECT_EQ(Count(), 0);
  // An infinity or NaN given as such is a real's own value, kept.
  T->Append();
  T->FieldByName(u"ID").SetAsInteger(2);
  T->FieldByName(u"Flt").SetAsFloat(INFINITY);
  T->FieldByName(u"Sng").SetAsFloat(-INFINITY);
  T->Post();
  EXPECT_EQ(T->FieldByName(u"Flt").GetAsFloat(), INFINITY);
  EXPECT_EQ(T->FieldByName(u"Sng").GetAsFloat(), -INFINITY);
}

TEST_P(RealAndDateLimits, LimitsAreStoredAndTheirShownTextsTakenBack) {
  struct TCase {
    double Sng, Flt;
    double Dt, At;  // date values
  } cases[] = {
      {FLT_MAX, DBL_MAX, 2958465.0, 2958465.0 + 86399999.0 / 86400000.0},
      {-FLT_MAX, -DBL_MAX, -693593.0, -693593.0},
      {FLT_MIN, DBL_MIN, 0.0, 36526.5},
      {1.40129846e-45, 4.9406564584124654e-324, 36526.0, 1.0},
  };
  int32_t id = 0;
  for (const TCase& c : cases) {
    ++id;
    SCOPED_TRACE(id);
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(id);
    T->FieldByName(u"Sng").SetAsFloat(c.Sng);
    T->FieldByName(u"Flt").SetAsFloat(c.Flt);
    T->FieldByName(u"Dt").SetAsDateTime(c.Dt);
    T->FieldByName(u"At").SetAsDateTime(c.At);
    T->Post();
    ASSERT_TRUE(T->Locate(u"ID", Variant(id), {}));
    const double sng = T->FieldByName(u"Sng").GetAsFloat(), flt = T->FieldByName(u"Flt").GetAsFloat();
    EXPECT_EQ(sng, static_cast<double>(static_cast<float>(c.Sng)));
    EXPECT_EQ(flt, c.Flt);
    // The shown texts are taken back; those of the largest values and of the dates are the same
    // values (a 15-digit text of another real may round to a neighbour).
    const bool largest = id <= 2;
    const UnicodeString sngText = T->FieldByName(u"Sng").GetAsString(), fltText = T->FieldByName(u"Flt").GetAsString();
    const UnicodeString dtText = T->FieldByName(u"Dt").GetAsString();
    SCOPED_TRACE(rtl::u8(sngText) + " " + rtl::u8(fltText) + " " + rtl::u8(dtText));
    const bool fltFound = T->Locate(u"Flt", Variant(fltText), {}), sngFound = T->Locate(u"Sng", Variant(sngText), {});
    if (largest) {
      EXPECT_TRUE(fltFound);
      EXPECT_TRUE(sngFound);
    }
    EXPECT_TRUE(T->Locate(u"Dt", Variant(dtText), {}));
    ASSERT_TRUE(T->Locate(u"ID", Variant(id), {}));
    T->Edit();
    T->FieldByName(u"Sng").SetAsString(sngText);
    T->FieldByName(u"Flt").SetAsString(fltText);
    T->FieldByName(u"Dt").SetAsString(dtText);
    T->Post();
    if (largest) {
      EXPECT_EQ(T->FieldByName(u"Sng").GetAsFloat(), sng);
      EXPECT_EQ(T->FieldByName(u"Flt").GetAsFloat(), flt);
    }
    EXPECT_EQ(T->FieldByName(u"Dt").GetAsString(), dtText);
  }
}

// Locate, Lookup and ranges take the date texts filter texts take.
TEST_P(RealAndDateLimits, IsoDateTextsAreTakenWhereFilterTextsTakeThem) {
  const double day = rtl::EncodeDate(2000, 1, 1);
  T->Append();
  T->FieldByName(u"ID").SetAsInteger(1);
  T->FieldByName(u"Dt").SetAsDateTime(day);
  T->FieldByName(u"At").SetAsDateTime(day + 0.5);
  T->Post();
  EXPECT_TRUE(T->Locate(u"Dt", Variant(u"2000-01-01"), {}));
  EXPECT_TRUE(T->Locate(u"At", Variant(u"2000-01-01 12:00"), {}));
  EXPECT_TRUE(T->Locate(u"At", Variant(u"2000-01-01 12:00:00.000"), {}));
  EXPECT_FALSE(T->Locate(u"At", Variant(u"2000-01-01 12:00:00.001"), {}));
  EXPECT_EQ(T->Lookup(u"Dt", Variant(u"2000-01-01"), u"ID").AsInteger(), 1);
  T->SetFilterText(u"At = '2000-01-01 12:00'");
  T->SetFiltered(true);
  EXPECT_EQ(IDs(*T), std::vector<int32_t>{1});
  T->SetFiltered(false);
  T->SetIndexName(u"ByDt");
  T->SetRange({Variant(u"2000-01-01")}, {Variant(u"2000-01-02")});
  EXPECT_EQ(IDs(*T), std::vector<int32_t>{1});
  T->SetRange({Variant(u"2000-01-02")}, {Variant(u"2000-12-31")});
  EXPECT_EQ(IDs(*T), std::vector<int32_t>{});
  T->CancelRange();
}

// A date or time past its type's limits, from just past them to no time stamp at all, given to
// Locate, Lookup, a key search, a range or a write, is refused by the field with its range error
// and moves, limits or stores nothing: never wrapped onto another day or cut to a nearer one. A
// time keeps the time of day of any value that has one; NaN is no value at all.
TEST_P(RealAndDateLimits, DatesAndTimesPastTheirLimitsAreRefusedByEverySearch) {
  auto dict = Dictionary(GetParam(), {{u"Dt", zftDate}, {u"Tm", zftTime}, {u"At", zftDateTime}}, {1, 2, 3});
  ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, u"Dates", u"", dict.get(), tsPersistent, false), 0u);
  T = Table(u"Dates");
  T->Open();
  const double first = -693593.0, last = 2958465.0;  // 0001-01-01, 9999-12-31
  for (const auto& [id, at] : {std::pair{1, first}, std::pair{2, last + 0.75}}) {
    T->Append();
    T->FieldByName(u"ID").SetAsInteger(id);
    T->FieldByName(u"Dt").SetAsDateTime(at);
    T->FieldByName(u"Tm").SetAsDateTime(at);
    T->FieldByName(u"At").SetAsDateTime(at);
    T->Post();
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // A negative value's fraction is the time after its day's midnight: first - 1.5 is 0000-12-31 12:00.
  struct TCase {
    const char16_t* Field;
    Variant Value;
    bool Range;  // refused as past the range (otherwise as no value)
  } const cases[] = {
      {u"Dt", Variant::FromDate(last + 1), true},   {u"Dt", Variant::FromDate(first - 1), true},
      {u"Dt", Variant::FromDate(364876543.0), true}, {u"Dt", Variant::FromDate(3e9), true},
      {u"Dt", Variant::FromDate(1e300), true},       {u"Dt", Variant(-1e300), true},
      {u"At", Variant::FromDate(last + 1), true},   {u"At", Variant::FromDate(first - 1.5), true},
      {u"At", Variant::FromDate(1e300), true},       {u"At", Variant::FromDate(-inf), true},
      {u"Tm", Variant::FromDate(3e9), true},         {u"Tm", Variant::FromDate(1e300), true},
      {u"Tm", Variant::FromDate(inf), true},         {u"Dt", Variant::FromDate(nan), false},
      {u"Tm", Variant::FromDate(nan), false},
  };
  const std::vector<int32_t> all{1, 2};
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Field) + " " + rtl::u8(rtl::FloatToStr(c.Value.RawDouble())));
    T->SetIndexName(UnicodeString(u"By") + c.Field);
    const UnicodeString refusal = c.Range ? UnicodeString(u"is not a valid value for field '") + c.Field +
                                                u"'. The allowed range is "
                                          : UnicodeString(u"Invalid value for field '") + c.Field + u"'";
    const std::pair<const char*, std::function<void()>> paths[] = {
        {"Locate", [&] { T->Locate(c.Field, c.Value, {}); }},
        {"Lookup", [&] { T->Lookup(c.Field, c.Value, u"ID"); }},
        {"FindKey", [&] { T->FindKey({c.Value}); }},
        {"FindNearest", [&] { T->FindNearest({c.Value}); }},
        {"GotoKey", [&] {
           T->SetKey();
           T->FieldByName(c.Field).SetAsVariant(c.Value);
         }},
        {"range start", [&] { T->SetRange({c.Value}, {Variant::FromDate(last + 0.9)}); }},
        {"range end", [&] { T->SetRange({Variant::FromDate(first)}, {c.Value}); }},
        {"write", [&] {
           T->Edit();
           T->FieldByName(c.Field).SetAsVariant(c.Value);
         }},
    };
    for (const auto& [name, path] : paths) {
      SCOPED_TRACE(name);
      T->First();
      const UnicodeString text = ClientErrorText(path);
      EXPECT_NE(rtl::u8(text).find(rtl::u8(refusal)), std::string::npos) << rtl::u8(text);
      if (T->State() != db::dsBrowse) T->Cancel();
      EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), 1);
      EXPECT_EQ(IDs(*T), all);
    }
  }
  // A time of day is taken from any value that has one: a day past 9999 gives its time.
  T->SetIndexName(u"ByTm");
  EXPECT_TRUE(T->FindKey({Variant::FromDate(last + 1.75)}));
  EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), 2);
  EXPECT_EQ(IDs(*T), all);
}

INSTANTIATE_TEST_SUITE_P(RecordEngines, RealAndDateLimits, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& aInfo) { return aInfo.param ? "Variable" : "Static"; });

}  // namespace
}  // namespace zf::test
