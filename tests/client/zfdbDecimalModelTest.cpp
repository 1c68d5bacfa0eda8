// Decimal, real and date fields at their limits through the engine and the client, against a
// model of the stored values: BCD and packed decimal amounts go in as texts and come back
// exactly; filter texts, ranges, Locate and Lookup (by value and by text) show exactly the records
// the model's comparisons name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/rtlDateTime.h"
#include "tests/client/zfdbTableTestUtil.h"

namespace zf::test {
namespace {

using rtl::Variant;
using TDec = __int128;  // an exact decimal in millionths

TDec Pow10(int aN) {
  TDec p = 1;
  for (int i = 0; i < aN; ++i) p *= 10;
  return p;
}

// aValue (millionths) as text with aPlaces decimals (aValue a multiple of 10^(6 - aPlaces)).
std::string DecText(TDec aValue, int aPlaces) {
  const bool neg = aValue < 0;
  TDec a = neg ? -aValue : aValue;
  a /= Pow10(6 - aPlaces);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
    a /= 10;
  } while (a != 0);
  while (static_cast<int>(digits.size()) <= aPlaces) digits.insert(digits.begin(), '0');
  std::string text = neg ? "-" : "";
  text += digits.substr(0, digits.size() - static_cast<size_t>(aPlaces));
  if (aPlaces > 0) text += "." + digits.substr(digits.size() - static_cast<size_t>(aPlaces));
  return text;
}

// The shortest text of a decimal: no trailing zeros, no point without decimals.
std::string ShortDecText(TDec aValue) {
  std::string t = DecText(aValue, 6);
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t == "-0" ? "0" : t;
}

TDec BcdToDec(const rtl::TBcd& aBcd) {
  TDec v = 0;
  const int places = rtl::BcdPlaces(aBcd);
  for (int i = 0; i < aBcd.Precision; ++i) v = v * 10 + rtl::BcdDigit(aBcd, i);
  v = places <= 6 ? v * Pow10(6 - places) : v / Pow10(places - 6);
  return rtl::BcdIsNegative(aBcd) ? -v : v;
}

rtl::TBcd DecToBcd(TDec aValue) {
  rtl::TBcd b;
  EXPECT_TRUE(rtl::TryStrToBcd(rtl::u16(DecText(aValue, 6)), b));
  return b;
}

std::string RealText(double aValue) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", aValue);
  return buf;
}
std::string SingleText(float aValue) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(aValue));
  return buf;
}

constexpr int32_t kLastDay = 3652059;  // 9999-12-31 counted from 0001-01-01 as day 1
constexpr int64_t kMsPerDay = 86400000;

int64_t StampMs(const rtl::TTimeStamp& aStamp) { return int64_t{aStamp.Date} * kMsPerDay + aStamp.Time; }
rtl::TDateTime DateTimeOfMs(int64_t aMs) {
  rtl::TTimeStamp s;
  s.Date = static_cast<int32_t>(aMs / kMsPerDay);
  s.Time = static_cast<int32_t>(aMs % kMsPerDay);
  return rtl::TimeStampToDateTime(s);
}
// "yyyy-mm-dd hh:nn:ss.zzz" of a time stamp in milliseconds.
std::string IsoText(int64_t aMs) {
  uint16_t y, m, d, h, n, s, z;
  const rtl::TDateTime dt = DateTimeOfMs(aMs);
  rtl::DecodeDate(dt, y, m, d);
  rtl::DecodeTime(dt, h, n, s, z);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned{y}, unsigned{m}, unsigned{d},
                unsigned{h}, unsigned{n}, unsigned{s}, unsigned{z});
  return buf;
}

// The fields, in field order after ID.
enum TField { fFee, fDec, fDec2, fFlt, fSng, fAt, kFields };
const char16_t* const kNames[kFields] = {u"Fee", u"Dec", u"Dec2", u"Flt", u"Sng", u"At"};

// One record of the model. Fee BCD(20,4), Dec FmtBCD(24,6), Dec2 FmtBCD(18,2): millionths; At:
// milliseconds of the time stamp.
struct TRow {
  int32_t ID = 0;
  TDec Fee = 0, Dec = 0, Dec2 = 0;
  double Flt = 0;
  float Sng = 0;
  int64_t At = 0;
};

// A value of one field in the model's terms.
struct TValue {
  TDec D = 0;
  double X = 0;
  float F = 0;
  int64_t Ms = 0;
};

TValue ValueOf(const TRow& aRow, int aField) {
  TValue v;
  switch (aField) {
    case fFee: v.D = aRow.Fee; break;
    case fDec: v.D = aRow.Dec; break;
    case fDec2: v.D = aRow.Dec2; break;
    case fFlt: v.X = aRow.Flt; break;
    case fSng: v.F = aRow.Sng; break;
    default: v.Ms = aRow.At; break;
  }
  return v;
}

template <typename T>
int Cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareValues(int aField, const TValue& a, const TValue& b) {
  switch (aField) {
    case fFee: case fDec: case fDec2: return Cmp3(a.D, b.D);
    case fFlt: return Cmp3(a.X, b.X);
    case fSng: return Cmp3(a.F, b.F);
    default: return Cmp3(a.Ms, b.Ms);
  }
}

// The decimals a field holds.
int PlacesOf(int aField) { return aField == fFee ? 4 : (aField == fDec2 ? 2 : 6); }

// The value as a filter text constant (decimals as numbers or texts, reals and dates as texts).
std::string FilterConstant(int aField, const TValue& v, bool aQuoted) {
  switch (aField) {
    case fFee: case fDec: case fDec2: {
      const std::string t = DecText(v.D, PlacesOf(aField));
      return aQuoted ? "'" + t + "'" : t;
    }
    case fFlt: return "'" + RealText(v.X) + "'";
    case fSng: return "'" + SingleText(v.F) + "'";
    default: return "'" + IsoText(v.Ms) + "'";
  }
}

// The value as its Variant, and as a text the client's field converts.
Variant VariantOf(int aField, const TValue& v) {
  switch (aField) {
    case fFee: return Variant(rtl::Currency{static_cast<int64_t>(v.D / 100)});
    case fDec: case fDec2: return Variant(DecToBcd(v.D));
    case fFlt: return Variant(v.X);
    case fSng: return Variant(v.F);
    default: return Variant::FromDate(DateTimeOfMs(v.Ms));
  }
}
Variant TextOf(int aField, const TValue& v) {
  switch (aField) {
    case fFee: case fDec: case fDec2: return Variant(rtl::u16(DecText(v.D, PlacesOf(aField))));
    case fFlt: return Variant(rtl::u16(RealText(v.X)));
    case fSng: return Variant(rtl::u16(SingleText(v.F)));
    default: return Variant(rtl::DateTimeToStr(DateTimeOfMs(v.Ms)));
  }
}
// What the client's field makes of TextOf: a date text may drop the milliseconds.
TValue ValueOfText(int aField, const TValue& v) {
  if (aField != fAt) return v;
  rtl::TDateTime d;
  EXPECT_TRUE(rtl::TryStrToDateTime(TextOf(aField, v).AsString(), d));
  TValue r;
  r.Ms = StampMs(rtl::DateTimeToTimeStamp(d));
  return r;
}

class DecimalModel : public ClientTableTest {
 protected:
  // Makes table "Vals<aSeed>" with aCount records at and inside the limits of every field (each
  // value once per field) and opens a component on it. With aLimitsFirst the first records take
  // every limit in turn.
  void Make(uint32_t aSeed, int32_t aCount, bool aLimitsFirst = false) {
    Rng.seed(aSeed);
    Name = u"Vals" + rtl::IntToStr(aSeed);
    auto dict = std::make_unique<TzfServerDataDict>();
    TzfFieldsDescriptor& f = *dict->tdFieldsDescriptor;
    f.AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
    f.AddField(u"Fee", u"", zftBCD, 20, 4, false, nullptr);
    f.AddField(u"Dec", u"", zftFmtBCD, 24, 6, false, nullptr);
    f.AddField(u"Dec2", u"", zftFmtBCD, 18, 2, false, nullptr);
    f.AddField(u"Flt", u"", zftDouble, 0, 0, false, nullptr);
    f.AddField(u"Sng", u"", zftSingle, 0, 0, false, nullptr);
    f.AddField(u"At", u"", zftDateTime, 0, 0, false, nullptr);
    TzfMainIndicesDescriptor* ixs = dict->EnsureIndicesDescriptor();
    TzfIndexDescriptor* byId = ixs->AddIndex(u"ByID", 0, idNone, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*byId->idKeyDescriptor).Add(0);
    TzfIndexDescriptor* byDec2 = ixs->AddIndex(u"ByDec2", 0, idAll, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*byDec2->idKeyDescriptor).Add(3);
    ixs->SetDefaultIndex(byId->idNumber);
    ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, Name, u"", dict.get(), tsPersistent, false), 0u);

    const TDec feeMax = TDec{INT64_MAX} * 100, decMax = Pow10(24) - 1, dec2Max = (Pow10(18) - 1) * Pow10(4);
    const std::vector<TDec> fees = {feeMax, -feeMax, TDec{999999999999999999} * 100, TDec{-1078612356953286911} * 100,
                                    100000, 0};
    const std::vector<TDec> decs = {decMax, -decMax, 100000, 123456789012345678 * Pow10(6) + 123456,
                                    123456789012345678 * Pow10(6) + 123457, 0};
    const std::vector<TDec> dec2s = {dec2Max, -dec2Max, 100000, 0};
    const std::vector<double> flts = {DBL_MAX, -DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 275.651, 0.1};
    const std::vector<float> sngs = {FLT_MAX, -FLT_MAX, FLT_MIN, 1.40129846e-45f, -1.5f, 275.651f};
    const std::vector<int64_t> ats = {kMsPerDay, int64_t{kLastDay} * kMsPerDay + kMsPerDay - 1,
                                      int64_t{rtl::DateDelta} * kMsPerDay + kMsPerDay / 2,
                                      int64_t{rtl::DateDelta - 1} * kMsPerDay + kMsPerDay / 4,
                                      int64_t{730120} * kMsPerDay + 43200000};
    std::set<TDec> usedFee, usedDec, usedDec2;
    std::set<double> usedFlt;
    std::set<float> usedSng;
    std::set<int64_t> usedAt;
    int32_t id = 0;
    auto pick = [&](auto& aUsed, const auto& aLimits, auto aRandom) {
      if (aLimitsFirst && static_cast<size_t>(id - 1) < aLimits.size() && aUsed.insert(aLimits[static_cast<size_t>(id - 1)]).second)
        return aLimits[static_cast<size_t>(id - 1)];
      for (;;) {
        const size_t k = Rng() % (aLimits.size() * 3);
        auto v = k < aLimits.size() ? aLimits[k] : aRandom();
        if (aUsed.insert(v).second) return v;
      }
    };
    for (id = 1; id <= aCount; ++id) {
      TRow r;
      r.ID = id;
      r.Fee = pick(usedFee, fees, [&] { return RandomDec(feeMax, 2); });
      r.Dec = pick(usedDec, decs, [&] { return RandomDec(decMax, 0); });
      r.Dec2 = pick(usedDec2, dec2s, [&] { return RandomDec(dec2Max, 4); });
      r.Flt = pick(usedFlt, flts, [&] { return RandomReal(); });
      r.Sng = pick(usedSng, sngs, [&] { return static_cast<float>(static_cast<int32_t>(Rng() % 2000001) - 1000000) / 1000.0f; });
      r.At = pick(usedAt, ats, [&] { return RandomStamp(); });
      Rows.push_back(r);
    }
    // Every decimal goes in as its text.
    InsertRecords(Name, IDsUpTo(aCount), [&](TzfAbstractCursor& c, uint8_t* b, int32_t aID) {
      const TRow& r = Rows[static_cast<size_t>(aID - 1)];
      c.SetFieldFromVariant(b, 1, Variant(rtl::u16(DecText(r.Fee, 4))));
      c.SetFieldFromVariant(b, 2, Variant(rtl::u16(DecText(r.Dec, 6))));
      c.SetFieldFromVariant(b, 3, Variant(rtl::u16(DecText(r.Dec2, 2))));
      c.SetFieldFromVariant(b, 4, Variant(r.Flt));
      c.SetFieldFromVariant(b, 5, Variant(r.Sng));
      c.SetFieldFromVariant(b, 6, Variant::FromDate(DateTimeOfMs(r.At)));
    });
    T = Table(Name);
    T->Open();
  }

  // A decimal in millionths within +-aMax, a multiple of 10^aUnitPower.
  TDec RandomDec(TDec aMax, int aUnitPower) {
    const int digits = 1 + static_cast<int>(Rng() % 24);
    TDec v = 0;
    for (int i = 0; i < digits; ++i) v = v * 10 + static_cast<int>(Rng() % 10);
    v = v % (aMax / Pow10(aUnitPower) + 1) * Pow10(aUnitPower);
    return Rng() % 2 ? -v : v;
  }
  double RandomReal() {
    if (Rng() % 2) return static_cast<double>(static_cast<int64_t>(Rng() % 2000001) - 1000000) / 1000.0;
    for (;;) {
      const uint64_t bits = (static_cast<uint64_t>(Rng()) << 32) | Rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  }
  int64_t RandomStamp() {
    const int64_t day = 1 + static_cast<int64_t>(Rng() % kLastDay);
    // Half of them on a whole second, the form a date text without milliseconds names.
    const int64_t ms = Rng() % 2 ? static_cast<int64_t>(Rng() % 86400) * 1000 : static_cast<int64_t>(Rng() % kMsPerDay);
    return day * kMsPerDay + ms;
  }

  // A value to search for: one a record holds, its neighbour or a limit.
  TValue Probe(int aField) {
    const TRow& r = Rows[Rng() % Rows.size()];
    TValue v = ValueOf(r, aField);
    if (Rng() % 3 != 0) return v;
    const int dir = Rng() % 2 ? 1 : -1;
    switch (aField) {
      case fFee: case fDec: case fDec2: v.D += dir * Pow10(6 - PlacesOf(aField)); break;
      case fFlt: {
        const double next = std::nextafter(v.X, dir * DBL_MAX);
        if (std::isfinite(next)) v.X = next;
        break;
      }
      case fSng: {
        const float next = std::nextafter(v.F, dir * FLT_MAX);
        if (std::isfinite(next)) v.F = next;
        break;
      }
      default: v.Ms = std::min<int64_t>(std::max<int64_t>(v.Ms + dir, kMsPerDay), int64_t{kLastDay + 1} * kMsPerDay - 1); break;
    }
    // A decimal beyond its field's digits is no value to search for.
    if ((aField == fFee && (v.D > TDec{INT64_MAX} * 100 || v.D < -TDec{INT64_MAX} * 100)) ||
        (aField == fDec && (v.D >= Pow10(24) || v.D <= -Pow10(24))) ||
        (aField == fDec2 && (v.D >= Pow10(22) || v.D <= -Pow10(22))))
      return ValueOf(r, aField);
    return v;
  }

  // Every record read back through the client holds the model's values.
  void CheckStored() {
    ForEachStoredRow(*T, Rows, [&](const TRow& r) {
      EXPECT_EQ(T->FieldByName(u"Fee").GetAsCurrency().Value, static_cast<int64_t>(r.Fee / 100));
      EXPECT_EQ(ShortDecText(BcdToDec(T->FieldByName(u"Dec").GetAsBCD())), ShortDecText(r.Dec));
      EXPECT_EQ(ShortDecText(BcdToDec(T->FieldByName(u"Dec2").GetAsBCD())), ShortDecText(r.Dec2));
      EXPECT_EQ(T->FieldByName(u"Flt").GetAsFloat(), r.Flt);
      EXPECT_EQ(T->FieldByName(u"Sng").GetAsFloat(), static_cast<double>(r.Sng));
      EXPECT_EQ(StampMs(rtl::DateTimeToTimeStamp(T->FieldByName(u"At").GetAsDateTime())), r.At);
    });
  }

  // aRounds filter texts, ranges, Locates and Lookups, each against the model.
  void Rounds(int aRounds) {
    for (int round = 0; round < aRounds; ++round) {
      const int field = static_cast<int>(Rng() % kFields);
      const TValue v = Probe(field);
      switch (Rng() % 4) {
        case 0: {  // a filter text
          const int op = static_cast<int>(Rng() % 6);
          const std::string text =
              rtl::u8(kNames[field]) + " " + kFilterOps[op] + " " + FilterConstant(field, v, Rng() % 4 == 0);
          SCOPED_TRACE(text);
          std::vector<int32_t> expected;
          for (const TRow& r : Rows)
            if (FilterOpPasses(op, CompareValues(field, ValueOf(r, field), v))) expected.push_back(r.ID);
          ExpectFilterShows(*T, text, expected);
          break;
        }
        case 1: {  // a range on the packed decimal index, by values or by texts
          const int other = fDec2;
          TValue lo = Probe(other), hi = Probe(other);
          if (lo.D > hi.D) std::swap(lo, hi);
          const bool byText = Rng() % 2;
          SCOPED_TRACE("range " + DecText(lo.D, 2) + " .. " + DecText(hi.D, 2) + (byText ? " as texts" : ""));
          std::set<std::pair<TDec, int32_t>> order;
          for (const TRow& r : Rows)
            if (r.Dec2 >= lo.D && r.Dec2 <= hi.D) order.insert({r.Dec2, r.ID});
          std::vector<int32_t> expected;
          for (const auto& [d, id] : order) expected.push_back(id);
          T->SetIndexName(u"ByDec2");
          T->SetRange({byText ? TextOf(other, lo) : VariantOf(other, lo)}, {byText ? TextOf(other, hi) : VariantOf(other, hi)});
          EXPECT_EQ(IDs(*T), expected);
          T->CancelRange();
          T->SetIndexName(u"");
          break;
        }
        default: {  // Locate or Lookup, by value or by text
          const bool byText = Rng() % 2, lookup = Rng() % 2;
          const Variant key = byText ? TextOf(field, v) : VariantOf(field, v);
          const TValue sought = byText ? ValueOfText(field, v) : v;
          int32_t expected = 0;
          for (const TRow& r : Rows)
            if (expected == 0 && CompareValues(field, ValueOf(r, field), sought) == 0) expected = r.ID;
          SCOPED_TRACE(std::string(lookup ? "Lookup " : "Locate ") + rtl::u8(kNames[field]) + " " +
                       rtl::u8(key.AsString()));
          ExpectFound(*T, lookup, kNames[field], key, expected);
          break;
        }
      }
    }
  }

  void Run(uint32_t aSeed, int32_t aCount, int aRounds) {
    SCOPED_TRACE("seed " + std::to_string(aSeed));
    ASSERT_NO_FATAL_FAILURE(Make(aSeed, aCount));
    CheckStored();
    Rounds(aRounds);
  }

  std::mt19937 Rng;
  UnicodeString Name;
  std::vector<TRow> Rows;
  TzfTable* T = nullptr;
};

TEST_F(DecimalModel, ValuesAtTheirLimitsAreStoredAndFoundExactly) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    Rows.clear();
    Run(seed, 40, 150);
  }
}

TEST_F(DecimalModel, ValuesAtTheirLimitsAreStoredAndFoundExactlySlow) {
  for (uint32_t seed = 100; seed < 200; ++seed) {
    Rows.clear();
    Run(seed, 60, 300);
  }
}

// The cases the model's seeds may miss: a packed decimal found by a real, a money text, texts for
// reals and singles that leads no index.
TEST_F(DecimalModel, LocateConvertsTheValueToTheFieldsType) {
  ASSERT_NO_FATAL_FAILURE(Make(7, 8, true));
  struct TCase {
    const char16_t* Field;
    Variant Value;
    int32_t Found;  // ID, 0: none
  };
  const TCase cases[] = {
      {u"Dec", Variant(0.1), 3},
      {u"Dec", Variant(u"0.1"), 3},
      {u"Dec", Variant(u"0.10000000"), 3},
      {u"Dec", Variant(u"123456789012345678.123457"), 5},
      {u"Dec", Variant(u"123456789012345678.12345"), 0},
      {u"Flt", Variant(u"275.651"), 5},
      {u"Flt", Variant(275.651), 5},
      {u"Flt", Variant(u"275.6510000001"), 0},
      {u"Sng", Variant(u"275.651"), 6},
      {u"Sng", Variant(275.651), 6},
      {u"Sng", Variant(u"-1.5"), 5},
      {u"Fee", Variant(u"-107861235695328.6911"), 4},
      {u"Fee", Variant(u"922337203685477.5807"), 1},
      {u"Fee", Variant(u"-922337203685477.5807"), 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Field) + " " + rtl::u8(c.Value.AsString()));
    EXPECT_EQ(T->Locate(c.Field, c.Value, {}), c.Found != 0);
    if (c.Found) {
      EXPECT_EQ(T->FieldByName(u"ID").GetAsInteger(), c.Found);
    }
    const Variant id = T->Lookup(c.Field, c.Value, u"ID");
    EXPECT_EQ(id.IsNull() || id.IsEmpty() ? 0 : id.AsInteger(), c.Found);
  }
  // A text that is no number is refused with the field's error, never compared as text.
  EXPECT_THROW(T->Locate(u"Flt", Variant(u"abc"), {}), rtl::Exception);
  EXPECT_THROW(T->Locate(u"Dec", Variant(u"abc"), {}), rtl::Exception);
}

}  // namespace
}  // namespace zf::test
