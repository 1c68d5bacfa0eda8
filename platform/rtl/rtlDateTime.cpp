/*
 * Converts date-time values to and from calendar fields, time stamps and text. A value is a double
 * whose whole part counts days and whose fraction is the time of day. Decoding goes through
 * TryDateTimeToTimeStamp, which rounds to a millisecond and splits the value into a day number and
 * a time, so the date, time, weekday and formatting functions agree on the same instant.
 * Formatting walks a pattern and decodes the value on demand; parsing moves a scanner over the
 * text and hands the numbers to the TryEncode functions, which check the ranges.
 */
#include "platform/rtl/rtlDateTime.h"

#include <cmath>
#include <ctime>

#include "platform/rtl/rtlException.h"

namespace zf::rtl {

namespace {

// First index 1 for a leap year, second index the month from 1 to 12; column 0 is filler. Entry
// [0][3] is 59, the 31 + 28 days before March.
constexpr int kDaysBeforeMonth[2][13] = {{0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                         {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

[[noreturn]] void RaiseInvalidOp() { throw EInvalidOp(u"Invalid floating point operation"); }

// Day number (1 = 0001-01-01) to its date; false for a day below 1.
bool DayToDate(int32_t aDay, int& y, int& m, int& d) {
  if (aDay <= 0) { y = m = d = 0; return false; }
  int32_t t = aDay - 1;
  y = 1;
  // Peels off whole cycles, largest first: 146097 days in 400 years, 36524 in 100, 1461 in 4 and
  // 365 in one.
  y += (t / 146097) * 400;
  t %= 146097;
  int32_t i = t / 36524, r = t % 36524;
  // The last day of a 400-year cycle would count as a fifth century. Day 146097 has t = 146096, so
  // i = 4 and r = 0; stepping back to i = 3 and r = 36524 leads to 0400-12-31.
  if (i == 4) { i = 3; r += 36524; }
  y += i * 100;
  y += (r / 1461) * 4;
  r %= 1461;
  i = r / 365;
  r %= 365;
  // The same correction for 31 December of a leap year, where 1460 / 365 gives 4.
  if (i == 4) { i = 3; r += 365; }
  y += i;
  m = 1;
  // Ends by December at the latest, because r is below the length of year y here.
  for (;;) {
    int len = DaysInAMonth(y, m);
    if (r < len) break;
    r -= len;
    ++m;
  }
  d = static_cast<int>(r) + 1;
  return true;
}

}  // namespace

bool IsLeapYear(int aYear) { return aYear % 4 == 0 && (aYear % 100 != 0 || aYear % 400 == 0); }

int DaysInAMonth(int aYear, int aMonth) {
  static constexpr int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (aMonth < 1 || aMonth > 12) return 0;
  return kLen[aMonth - 1] + (aMonth == 2 && IsLeapYear(aYear) ? 1 : 0);
}

bool TryEncodeDate(int aYear, int aMonth, int aDay, TDateTime& aDate) {
  if (aYear < 1 || aYear > 9999 || aMonth < 1 || aMonth > 12 || aDay < 1 || aDay > DaysInAMonth(aYear, aMonth))
    return false;
  int i = aYear - 1;
  // Days in the full years before, with the leap days added, then the days before the month. For
  // 2000-03-01, i is 1999: 729635 + 499 - 19 + 4 + 60 + 1 = 730180.
  int32_t day = i * 365 + i / 4 - i / 100 + i / 400 + kDaysBeforeMonth[IsLeapYear(aYear) ? 1 : 0][aMonth] + aDay;
  aDate = static_cast<double>(day - DateDelta);
  return true;
}

TDateTime EncodeDate(int aYear, int aMonth, int aDay) {
  TDateTime r;
  if (!TryEncodeDate(aYear, aMonth, aDay, r)) throw EConvertError(u"Invalid argument to date encode");
  return r;
}

bool TryEncodeTime(int aHour, int aMin, int aSec, int aMSec, TDateTime& aTime) {
  if (aHour < 0 || aHour > 23 || aMin < 0 || aMin > 59 || aSec < 0 || aSec > 59 || aMSec < 0 || aMSec > 999)
    return false;
  // 06:00 is 21600000 ms and gives 0.25. The result stays below 1, since 24:00 is refused above.
  aTime = static_cast<double>(((aHour * 60 + aMin) * 60 + aSec) * 1000 + aMSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeTime(int aHour, int aMin, int aSec, int aMSec) {
  TDateTime r;
  if (!TryEncodeTime(aHour, aMin, aSec, aMSec, r)) throw EConvertError(u"Invalid argument to time encode");
  return r;
}

TDateTime CombineDateTime(TDateTime aDate, TDateTime aTime) {
  // The fraction counts away from zero, also before day 0: day -1 at 06:00 is -1.25, not -0.75.
  return aDate >= 0 ? aDate + aTime : aDate - aTime;
}

bool TryDateTimeToTimeStamp(TDateTime aValue, TTimeStamp& aStamp) {
  // NaN and the infinities must go before the rounding below, which has no defined integer for
  // them.
  if (!std::isfinite(aValue)) return false;
  // The day range of a 32-bit day number; the platform's own range is far smaller.
  if (std::fabs(aValue) > 2.0e9 / 1.0) return false;
  // To the nearest millisecond, ties to even (the rounding mode is never changed); the bound above
  // keeps it within 64 bits. Rounding without saving and restoring the floating-point state, as
  // nearbyintl does, gives the same value at a fraction of the cost.
  const int64_t t = std::llrintl(static_cast<long double>(aValue) * MSecsPerDay);
  // Splitting after the rounding lets a value just short of midnight carry into the next day
  // instead of giving a time of 24:00.
  int64_t day = t / MSecsPerDay;  // truncates towards zero
  int64_t date = DateDelta + day;
  if (date < INT32_MIN || date > INT32_MAX) return false;
  aStamp.Date = static_cast<int32_t>(date);
  // The time is taken from the magnitude, matching CombineDateTime: -1.25 gives t = -108000000, so
  // day -1 and 21600000 ms, which is 06:00.
  aStamp.Time = static_cast<int32_t>((t < 0 ? -t : t) % MSecsPerDay);
  return true;
}

TTimeStamp DateTimeToTimeStamp(TDateTime aValue) {
  TTimeStamp s;
  if (!TryDateTimeToTimeStamp(aValue, s)) RaiseInvalidOp();
  return s;
}

bool IsValidTimeStamp(const TTimeStamp& aStamp) {
  // Day 1 is 0001-01-01, so a stamp before that is invalid even where TryDateTimeToTimeStamp can
  // produce it.
  return aStamp.Date > 0 && aStamp.Time >= 0 && aStamp.Time < MSecsPerDay;
}

namespace {
void ValidateTimeStamp(const TTimeStamp& s) {
  if (!IsValidTimeStamp(s))
    throw EConvertError(Format(u"'%d.%d' is not a valid timestamp", {s.Time, s.Date}));
}
}  // namespace

TDateTime TimeStampToDateTime(const TTimeStamp& aStamp) {
  ValidateTimeStamp(aStamp);
  double days = static_cast<double>(aStamp.Date - DateDelta);
  return CombineDateTime(days, static_cast<double>(aStamp.Time) / MSecsPerDay);
}

int64_t TimeStampToMSecs(const TTimeStamp& aStamp) {
  ValidateTimeStamp(aStamp);
  return static_cast<int64_t>(aStamp.Date) * MSecsPerDay + aStamp.Time;
}

TTimeStamp MSecsToTimeStamp(int64_t aMSecs) {
  TTimeStamp s;
  int64_t d = aMSecs / MSecsPerDay;
  // Only the 32-bit range of the day is checked. The stamp may still fail IsValidTimeStamp: -1 ms
  // gives day 0 and time -1, because both operators truncate towards zero.
  if (d < INT32_MIN || d > INT32_MAX) RaiseInvalidOp();
  s.Date = static_cast<int32_t>(d);
  s.Time = static_cast<int32_t>(aMSecs % MSecsPerDay);
  return s;
}

bool TryDecodeDate(TDateTime aValue, uint16_t& aYear, uint16_t& aMonth, uint16_t& aDay) {
  TTimeStamp s;
  int y = 0, m = 0, d = 0;
  // The limit of 9999 matches TryEncodeDate, so each date decoded here can be encoded again. On
  // failure all three fields are set to 0.
  bool ok = TryDateTimeToTimeStamp(aValue, s) && DayToDate(s.Date, y, m, d) && y <= 9999;
  if (!ok) y = m = d = 0;
  aYear = static_cast<uint16_t>(y);
  aMonth = static_cast<uint16_t>(m);
  aDay = static_cast<uint16_t>(d);
  return ok;
}

void DecodeDate(TDateTime aValue, uint16_t& aYear, uint16_t& aMonth, uint16_t& aDay) {
  TryDecodeDate(aValue, aYear, aMonth, aDay);
}

void DecodeTime(TDateTime aValue, uint16_t& aHour, uint16_t& aMin, uint16_t& aSec, uint16_t& aMSec) {
  TTimeStamp s;
  // A value that cannot be converted reads as midnight; there is no error result.
  int32_t t = TryDateTimeToTimeStamp(aValue, s) ? s.Time : 0;
  aHour = static_cast<uint16_t>(t / 3600000);
  aMin = static_cast<uint16_t>(t / 60000 % 60);
  aSec = static_cast<uint16_t>(t / 1000 % 60);
  aMSec = static_cast<uint16_t>(t % 1000);
}

int DayOfWeek(TDateTime aValue) {
  TTimeStamp s;
  if (!TryDateTimeToTimeStamp(aValue, s)) return 1;
  int32_t d = s.Date;  // day 1 (0001-01-01) was a Monday
  // The second remainder brings negative days into 0..6. The result runs from 1 for Sunday to 7
  // for Saturday: 2000-01-01 is day 730120, remainder 6, result 7.
  int r = static_cast<int>(((d % 7) + 7) % 7);
  return r + 1;
}

namespace {
struct LocalNow {
  std::tm tm{};
  int ms = 0;
};
LocalNow ReadLocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  LocalNow n;
  localtime_r(&secs, &n.tm);
  n.ms = static_cast<int>(ts.tv_nsec / 1000000);
  return n;
}
}  // namespace

TDateTime Now() {
  // Date and time come from one clock reading; calling Date and Time separately could straddle
  // midnight and be a day off.
  LocalNow n = ReadLocalNow();
  return CombineDateTime(EncodeDate(n.tm.tm_year + 1900, n.tm.tm_mon + 1, n.tm.tm_mday),
                         EncodeTime(n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec, n.ms));
}

TDateTime Date() {
  LocalNow n = ReadLocalNow();
  return EncodeDate(n.tm.tm_year + 1900, n.tm.tm_mon + 1, n.tm.tm_mday);
}

TDateTime Time() {
  LocalNow n = ReadLocalNow();
  return EncodeTime(n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec, n.ms);
}

int32_t LocalUtcOffsetMinutes() {
  LocalNow n = ReadLocalNow();
  // tm_gmtoff is in seconds east of UTC and includes daylight saving time, so UTC+1 gives 60 and
  // zones to the west are negative.
  return static_cast<int32_t>(n.tm.tm_gmtoff / 60);
}

// ---- FormatDateTime ----------------------------------------------------------------------------

namespace {

// Builds the text for one value. Nested patterns run through the same object, so they share the
// output, the decoded fields and the 12-hour state. The settings are held by reference and must
// outlive it.
class TDateTimeFormatter {
 public:
  TDateTimeFormatter(TDateTime aValue, const TFormatSettings& aSettings) : FValue(aValue), FS(aSettings) {}

  // Handles one pattern and calls itself for letters that stand for a pattern in the settings. The
  // level limit ends the recursion when, say, ShortDateFormat itself contains ddddd.
  void Append(UnicodeStringView aFormat, int aLevel) {
    if (aLevel > 2) return;  // patterns that name patterns stop after two levels
    size_t i = 0, n = aFormat.size();
    char16_t lastToken = u' ';
    // Counts a run of the same letter in either case and moves i past it; it starts at 1 because
    // the first letter is already consumed.
    auto count = [&](char16_t starter) {
      size_t c = 1;
      while (i < n && AsciiUpper(aFormat[i]) == AsciiUpper(starter)) { ++i; ++c; }
      return static_cast<int>(c);
    };
    while (i < n) {
      char16_t starter = aFormat[i++];
      char16_t token = AsciiUpper(starter);
      if (token >= u'A' && token <= u'Z') {
        // An M means minutes when the last letter seen was an H. Separators leave lastToken alone,
        // so "hh:mm" gives minutes, while the "mm" of "yyyy-mm" gives the month.
        if (token == u'M' && lastToken == u'H') token = u'N';
        lastToken = token;
      }
      switch (token) {
        case u'Y': {
          int c = count(starter);
          Date();
          if (c <= 2) Number(FYear % 100, 2);
          else Number(FYear, 4);
          break;
        }
        case u'M': {
          int c = count(starter);
          Date();
          switch (c) {
            case 1: case 2: Number(FMonth, c); break;
            // The month is 0 when the value has no valid date; the test keeps the index from going
            // below the first name.
            case 3: if (FMonth >= 1) FOut += FS.ShortMonthNames[FMonth - 1]; break;
            default: if (FMonth >= 1) FOut += FS.LongMonthNames[FMonth - 1]; break;
          }
          break;
        }
        case u'D': {
          int c = count(starter);
          switch (c) {
            case 1: case 2: Date(); Number(FDay, c); break;
            case 3: FOut += FS.ShortDayNames[DayIndex()]; break;
            case 4: FOut += FS.LongDayNames[DayIndex()]; break;
            case 5: Append(FS.ShortDateFormat, aLevel + 1); break;
            default: Append(FS.LongDateFormat, aLevel + 1); break;
          }
          break;
        }
        case u'H': {
          int c = count(starter);
          Time();
          // The hour is written before the am/pm mark is reached, so the pattern is searched
          // ahead. Once set, the flag holds for the rest of the output.
          if (!F12Hour) F12Hour = AmPmFollows(aFormat, i);
          int h = FHour;
          // Hour 0 shows as 12, 12 stays and 15 becomes 3.
          if (F12Hour) h = h == 0 ? 12 : (h > 12 ? h - 12 : h);
          Number(h, c > 2 ? 2 : c);
          break;
        }
        case u'N': { int c = count(starter); Time(); Number(FMin, c > 2 ? 2 : c); break; }
        case u'S': { int c = count(starter); Time(); Number(FSec, c > 2 ? 2 : c); break; }
        case u'Z': { int c = count(starter); Time(); Number(FMSec, c > 3 ? 3 : c); break; }
        case u'T': {
          int c = count(starter);
          Append(c == 1 ? FS.ShortTimeFormat : FS.LongTimeFormat, aLevel + 1);
          break;
        }
        case u'C': {
          // Called just to skip the run, so "ccc" prints the same as "c".
          count(starter);
          Append(FS.ShortDateFormat, aLevel + 1);
          Time();
          // A value at exactly midnight prints as a date alone.
          if (FHour || FMin || FSec || FMSec) {
            FOut += u' ';
            Append(FS.LongTimeFormat, aLevel + 1);
          }
          break;
        }
        case u'A': {
          Time();
          // Steps back one character, since the starter is already consumed.
          UnicodeStringView rest = aFormat.substr(i - 1);
          if (StartsText(rest, u"am/pm")) {
            // Copies the half from the pattern itself and so keeps its case: "AM/PM" at 15:00
            // takes two characters from offset 3, "PM". The starter plus these 4 make up the five
            // characters.
            FOut += rest.substr(FHour >= 12 ? 3 : 0, 2);
            i += 4;
            F12Hour = true;
          } else if (StartsText(rest, u"a/p")) {
            FOut += rest.substr(FHour >= 12 ? 2 : 0, 1);
            i += 2;
            F12Hour = true;
          } else if (StartsText(rest, u"ampm")) {
            FOut += FHour < 12 ? FS.TimeAMString : FS.TimePMString;
            i += 3;
            F12Hour = true;
          } else {
            FOut += starter;
          }
          break;
        }
        case u'/': if (FS.DateSeparator) FOut += FS.DateSeparator; break;
        case u':': if (FS.TimeSeparator) FOut += FS.TimeSeparator; break;
        // Quoted text is copied as it stands up to the same kind of quote; without a closing quote
        // it runs to the end of the pattern.
        case u'\'': case u'"': {
          while (i < n && aFormat[i] != starter) FOut += aFormat[i++];
          if (i < n) ++i;
          break;
        }
        default: FOut += starter; break;
      }
    }
  }

  // Moves the text out, so call it once, after the last Append.
  UnicodeString Result() { return std::move(FOut); }

 private:
  static bool StartsText(UnicodeStringView s, UnicodeStringView p) {
    return s.size() >= p.size() && SameText(s.substr(0, p.size()), p);
  }
  // True when an am/pm pattern follows in the format before the next hour pattern.
  static bool AmPmFollows(UnicodeStringView f, size_t from) {
    bool quoted = false;
    for (size_t p = from; p < f.size(); ++p) {
      char16_t c = f[p];
      if (c == u'\'' || c == u'"') { quoted = !quoted; continue; }
      if (quoted) continue;
      // The first unquoted A decides, whether or not it begins an am/pm mark. An H met before it
      // ends the search, as that later hour looks ahead for itself.
      if (c == u'a' || c == u'A') {
        UnicodeStringView r = f.substr(p);
        return StartsText(r, u"am/pm") || StartsText(r, u"a/p") || StartsText(r, u"ampm");
      }
      if (c == u'h' || c == u'H') return false;
    }
    return false;
  }
  void Number(int aValue, int aDigits) {
    UnicodeString s = IntToStr(aValue);
    while (static_cast<int>(s.size()) < aDigits) s.insert(s.begin(), u'0');
    FOut += s;
  }
  void Date() {
    if (FHaveDate) return;
    uint16_t y, m, d;
    // The result can be ignored because failure leaves zeros, which Append prints as numbers and
    // skips for month names.
    TryDecodeDate(FValue, y, m, d);
    FYear = y;
    FMonth = m;
    FDay = d;
    FHaveDate = true;
  }
  void Time() {
    if (FHaveTime) return;
    TTimeStamp s;
    int32_t t = TryDateTimeToTimeStamp(FValue, s) ? s.Time : 0;
    FHour = t / 3600000;
    FMin = t / 60000 % 60;
    FSec = t / 1000 % 60;
    FMSec = t % 1000;
    FHaveTime = true;
  }
  // Turns 1..7 into an index from 0, so the day name arrays start with Sunday.
  size_t DayIndex() { return static_cast<size_t>(DayOfWeek(FValue) - 1); }

  TDateTime FValue;
  const TFormatSettings& FS;
  UnicodeString FOut;
  bool FHaveDate = false, FHaveTime = false, F12Hour = false;
  int FYear = 0, FMonth = 0, FDay = 0, FHour = 0, FMin = 0, FSec = 0, FMSec = 0;
};

}  // namespace

UnicodeString FormatDateTime(UnicodeStringView aFormat, TDateTime aValue, const TFormatSettings& aSettings) {
  TDateTimeFormatter f(aValue, aSettings);
  f.Append(aFormat.empty() ? UnicodeStringView(u"c") : aFormat, 0);
  return f.Result();
}

UnicodeString DateTimeToStr(TDateTime aValue, const TFormatSettings& aSettings) {
  return FormatDateTime(u"c", aValue, aSettings);
}
UnicodeString DateToStr(TDateTime aValue, const TFormatSettings& aSettings) {
  return FormatDateTime(u"ddddd", aValue, aSettings);
}
UnicodeString TimeToStr(TDateTime aValue, const TFormatSettings& aSettings) {
  return FormatDateTime(u"tt", aValue, aSettings);
}

// ---- parsing -----------------------------------------------------------------------------------

namespace {

// Reads pieces of a date or time from left to right. Pos moves forward only, and a failed Date or
// Time does not rewind it, so a second attempt needs a new scanner.
class TDateTimeScanner {
 public:
  TDateTimeScanner(UnicodeStringView aText, const TFormatSettings& aSettings) : S(aText), FS(aSettings) {}

  bool AtEnd() const { return Pos >= S.size(); }

  void Blanks() {
    while (Pos < S.size() && S[Pos] == u' ') ++Pos;
  }
  bool Number(int& aValue, int& aDigits) {
    Blanks();
    size_t start = Pos;
    // Reading stops once the number reaches 1000, which keeps it to 9999 at most and rules out
    // overflow: "20240115" yields 2024 and leaves "0115".
    int v = 0;
    while (Pos < S.size() && S[Pos] >= u'0' && S[Pos] <= u'9' && v < 1000) v = v * 10 + (S[Pos++] - u'0');
    // Leading zeros count too, which lets Date tell the year "0024" from "24".
    aDigits = static_cast<int>(Pos - start);
    if (aDigits == 0) return false;
    aValue = v;
    return true;
  }
  bool Char(char16_t c) {
    Blanks();
    if (Pos < S.size() && S[Pos] == c) { ++Pos; return true; }
    return false;
  }
  bool String(UnicodeStringView p) {
    // An empty mark would match anywhere and make each time without a mark count as AM.
    if (p.empty()) return false;
    Blanks();
    if (S.size() - Pos >= p.size() && SameText(S.substr(Pos, p.size()), p)) { Pos += p.size(); return true; }
    return false;
  }

  enum class Order { MDY, DMY, YMD };
  // The first unquoted D, M or Y of the short date pattern fixes the order of the numbers:
  // "dd/mm/yyyy" gives DMY.
  Order DateOrder() const {
    bool quoted = false;
    for (char16_t c : FS.ShortDateFormat) {
      if (c == u'\'' || c == u'"') { quoted = !quoted; continue; }
      if (quoted) continue;
      switch (AsciiUpper(c)) {
        case u'D': return Order::DMY;
        case u'Y': return Order::YMD;
        case u'M': return Order::MDY;
        default: break;
      }
    }
    return Order::MDY;
  }

  bool Date(TDateTime& aDate) {
    int n1, n2, n3 = 0, l1, l2, l3 = 0;
    if (!Number(n1, l1) || !Char(FS.DateSeparator) || !Number(n2, l2)) return false;
    int y, m, d, yl;
    Order o = DateOrder();
    // A second separator promises a third number; without it the text holds day and month, and the
    // current year is used.
    if (Char(FS.DateSeparator)) {
      if (!Number(n3, l3)) return false;
      switch (o) {
        case Order::MDY: y = n3; yl = l3; m = n1; d = n2; break;
        case Order::DMY: y = n3; yl = l3; m = n2; d = n1; break;
        default: y = n1; yl = l1; m = n2; d = n3; break;
      }
    } else {
      uint16_t cy, cm, cd;
      DecodeDate(rtl::Date(), cy, cm, cd);
      y = cy;
      // Marks the year as complete, so the two-digit rule below leaves it alone.
      yl = 4;
      if (o == Order::DMY) { d = n1; m = n2; }
      else { m = n1; d = n2; }
    }
    if (y <= 99 && yl <= 2) {
      uint16_t cy, cm, cd;
      DecodeDate(rtl::Date(), cy, cm, cd);
      // Puts a two-digit year into the hundred years that start at base. In 2024 with a window of
      // 50, base is 1974: 80 becomes 1980, while 30 becomes 1930, lies before base and moves to
      // 2030. With a window of 0 the current century is used.
      int base = cy - FS.TwoDigitYearCenturyWindow;
      y += base / 100 * 100;
      if (FS.TwoDigitYearCenturyWindow > 0 && y < base) y += 100;
    }
    // Takes trailing blanks, so that AtEnd holds for "1/2/2024 ".
    Blanks();
    return TryEncodeDate(y, m, d, aDate);
  }

  bool Time(TDateTime& aTime) {
    // -1 means no mark, 0 AM and 12 PM. The mark may stand before or after the digits, and plain
    // AM and PM work beside the strings in the settings.
    int baseHour = -1;
    if (String(FS.TimeAMString) || String(u"AM")) baseHour = 0;
    else if (String(FS.TimePMString) || String(u"PM")) baseHour = 12;
    int h, mi = 0, s = 0, ms = 0, l;
    if (!Number(h, l)) return false;
    // Minutes and seconds are optional, but a separator must be followed by a number: "10" is
    // 10:00, "10:" fails.
    if (Char(FS.TimeSeparator)) {
      if (!Number(mi, l)) return false;
      if (Char(FS.TimeSeparator)) {
        if (!Number(s, l)) return false;
        if (Char(FS.DecimalSeparator) && !Number(ms, l)) return false;
      }
    }
    if (baseHour < 0) {
      if (String(FS.TimeAMString) || String(u"AM")) baseHour = 0;
      else if (String(FS.TimePMString) || String(u"PM")) baseHour = 12;
    }
    if (baseHour >= 0) {
      // With a mark the hour must be 1 to 12. Then 12 becomes 0 before the base is added, so 12 AM
      // is hour 0 and 12 PM hour 12.
      if (h == 0 || h > 12) return false;
      if (h == 12) h = 0;
      h += baseHour;
    }
    Blanks();
    return TryEncodeTime(h, mi, s, ms, aTime);
  }

  size_t Pos = 0;

 private:
  UnicodeStringView S;
  const TFormatSettings& FS;
};

}  // namespace

namespace {
// A date or a time scanned by aScan that must take the whole text.
bool ScanWhole(UnicodeStringView aText, TDateTime& aValue, const TFormatSettings& aSettings,
               bool (TDateTimeScanner::*aScan)(TDateTime&)) {
  TDateTimeScanner sc(aText, aSettings);
  TDateTime v;
  // Text left over after a good scan is a failure, and aValue is written only after both tests, so
  // it keeps its old content otherwise.
  if (!(sc.*aScan)(v) || !sc.AtEnd()) return false;
  aValue = v;
  return true;
}
}  // namespace

bool TryStrToDate(UnicodeStringView aText, TDateTime& aValue, const TFormatSettings& aSettings) {
  return ScanWhole(aText, aValue, aSettings, &TDateTimeScanner::Date);
}

bool TryStrToTime(UnicodeStringView aText, TDateTime& aValue, const TFormatSettings& aSettings) {
  return ScanWhole(aText, aValue, aSettings, &TDateTimeScanner::Time);
}

bool TryStrToDateTime(UnicodeStringView aText, TDateTime& aValue, const TFormatSettings& aSettings) {
  TDateTimeScanner sc(aText, aSettings);
  TDateTime d, t = 0;
  // The time may be absent and then counts as midnight.
  if (sc.Date(d) && (sc.AtEnd() || (sc.Time(t) && sc.AtEnd()))) {
    aValue = CombineDateTime(d, t);
    return true;
  }
  // Starts over from the beginning of the text, so "10:30" alone is accepted as a time when the
  // date separator is a slash.
  return TryStrToTime(aText, aValue, aSettings);
}

TDateTime StrToDateTime(UnicodeStringView aText, const TFormatSettings& aSettings) {
  TDateTime r;
  if (!TryStrToDateTime(aText, r, aSettings))
    throw EConvertError(Format(u"'%s' is not a valid date and time", {aText}));
  return r;
}

TDateTime StrToDate(UnicodeStringView aText, const TFormatSettings& aSettings) {
  TDateTime r;
  if (!TryStrToDate(aText, r, aSettings)) throw EConvertError(Format(u"'%s' is not a valid date", {aText}));
  return r;
}

TDateTime StrToTime(UnicodeStringView aText, const TFormatSettings& aSettings) {
  TDateTime r;
  if (!TryStrToTime(aText, r, aSettings)) throw EConvertError(Format(u"'%s' is not a valid time", {aText}));
  return r;
}

}  // namespace zf::rtl
