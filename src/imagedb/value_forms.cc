/*
 * Converts the DateTime day count (days since 1899-12-30, with the time of day as the fraction) to
 * and from calendar parts, stored text and SQLite Julian day numbers. All calendar work goes
 * through whole days counted from 1970-01-01 (DaysFromCivil and CivilFromDays), shifted by
 * kDaysOfZero to the 1899-12-30 origin. Times are rounded to the millisecond both ways. Text is
 * written by a direct digit path or, for parts that do not fit their width, by snprintf. Parsing
 * takes one of two date forms followed by an optional time, or else a bare number read as a Julian
 * day.
 */
#include "imagedb/value_forms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace imgsync::imagedb {
namespace {

// Every time fraction is converted through whole milliseconds of this day length.
constexpr int64_t kMsPerDay = 86400000;
// Julian day number of 1899-12-30 00:00.
constexpr double kJulianDayOfZero = 2415018.5;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting January and February with the previous year puts the leap day at the end of the
  // shifted year. The year then splits into 400-year eras of 146097 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

// This is computed once at static initialization. It is the day number of the DateTime origin on
// the 1970 scale, so DaysFromCivil(y, m, d) - kDaysOfZero is a DateTime's whole days.
const int64_t kDaysOfZero = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. EncodeDateTime checks the month before it calls this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Whole days and milliseconds of the day of a day count, the fraction rounded to the
// millisecond (a fraction that rounds up to a whole day moves to the next day).
void SplitDateTime(DateTime value, int64_t* days, int64_t* ms) {
  // Example: -1.25 gives whole -1 and a fraction of 0.25, which is 21600000 ms (06:00) on day -1.
  // A value of 0.9999999999 rounds to 86400000 ms and becomes day 1 at 0 ms.
  double whole = std::trunc(value);
  *ms = std::llround(std::fabs(value - whole) * kMsPerDay);
  *days = static_cast<int64_t>(whole);
  if (*ms >= kMsPerDay) {
    *ms -= kMsPerDay;
    *days += value < 0 ? -1 : 1;
  }
}

bool ParseDigits(std::string_view s, size_t pos, size_t count, int* out) {
  // Exactly count digits, with no sign. Running past the end fails instead of reading out of
  // bounds.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Whether value prints in width digits with no sign.
bool Fits(int value, int width) {
  // width must be 0 to 4, the size of kLimit.
  static constexpr int kLimit[] = {1, 10, 100, 1000, 10000};
  return value >= 0 && value < kLimit[width];
}

char* PutDigits(char* p, int value, int width) {
  // Digits are filled from the right. No terminating zero is written.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

std::optional<DateTime> EncodeDateTime(int year, int month, int day, int hour, int minute,
                                       int second, int millisecond) {
  // Day is checked against its month and year, so 1900-02-29 (1900 is not a leap year) is
  // rejected.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || millisecond < 0 || millisecond > 999) {
    return std::nullopt;
  }
  const double days = static_cast<double>(DaysFromCivil(year, month, day) - kDaysOfZero);
  const double time =
      static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) / kMsPerDay;
  // Before the origin, the time is subtracted. Example: 1899-12-29 06:00 has days -1 and time
  // 0.25, and gives -1.25.
  return days < 0 ? days - time : days + time;
}

platform::LocalTime DecodeDateTime(DateTime value) {
  int64_t days = 0;
  int64_t ms = 0;
  SplitDateTime(value, &days, &ms);
  platform::LocalTime t;
  // Example: 2.5 gives 1900-01-01 12:00:00.000.
  CivilFromDays(days + kDaysOfZero, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(ms / 3600000);
  t.minute = static_cast<int>(ms / 60000 % 60);
  t.second = static_cast<int>(ms / 1000 % 60);
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

size_t WriteDateTimeText(DateTime value, char* out) {
  const platform::LocalTime t = DecodeDateTime(value);
  // A time of exactly midnight prints the date alone, in both paths.
  const bool midnight = t.hour == 0 && t.minute == 0 && t.second == 0 && t.millisecond == 0;
  // Every part within its printed width: the digits are written directly, since printf's
  // format parsing cost more than the rest of a row's bookkeeping. Any other value (a year
  // past 9999 or before 0) keeps the printf form, whose text is the reference.
  if (Fits(t.year, 4) && Fits(t.month, 2) && Fits(t.day, 2) && Fits(t.hour, 2) &&
      Fits(t.minute, 2) && Fits(t.second, 2) && Fits(t.millisecond, 3)) {
    char* p = out;
    p = PutDigits(p, t.year, 4);
    *p++ = '-';
    p = PutDigits(p, t.month, 2);
    *p++ = '-';
    p = PutDigits(p, t.day, 2);
    if (!midnight) {
      *p++ = ' ';
      p = PutDigits(p, t.hour, 2);
      *p++ = ':';
      p = PutDigits(p, t.minute, 2);
      *p++ = ':';
      p = PutDigits(p, t.second, 2);
      *p++ = '.';
      p = PutDigits(p, t.millisecond, 3);
    }
    return static_cast<size_t>(p - out);
  }
  char buf[kDateTimeTextCapacity];
  int n = 0;
  if (midnight) {
    n = std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", t.year, t.month, t.day);
  } else {
    n = std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", t.year, t.month, t.day,
                      t.hour, t.minute, t.second, t.millisecond);
  }
  // snprintf returns the length it would have needed, so the copy is clamped to the buffer less
  // one byte. An error copies nothing.
  const size_t length = std::min<size_t>(n < 0 ? 0 : n, sizeof buf - 1);
  std::memcpy(out, buf, length);
  return length;
}

std::string DateTimeToText(DateTime value) {
  char buf[kDateTimeTextCapacity];
  return std::string(buf, WriteDateTimeText(value, buf));
}

std::optional<DateTime> DateTimeFromJulianDay(double julian_day) {
  if (!std::isfinite(julian_day)) return std::nullopt;
  // The result is rounded to whole milliseconds first. Flooring the days then makes the time
  // fraction non-negative. Example: 2415020.0 gives 1.5 (1899-12-31 12:00). 2415017.75 gives -0.75
  // days, so days -1 and time 0.25, and -1.25.
  const double ms = std::round((julian_day - kJulianDayOfZero) * kMsPerDay);
  const double days = std::floor(ms / kMsPerDay);
  const double time = (ms - days * kMsPerDay) / kMsPerDay;
  // Reject dates before year 1 (the Julian day of 0001-01-01 is 1721425.5) and after 9999.
  if (julian_day < 1721425.5 || julian_day >= 5373484.5) return std::nullopt;
  // Negative days take the same forward-counting form as EncodeDateTime.
  return days < 0 ? days - time : days + time;
}

std::optional<DateTime> DateTimeFromText(std::string_view s) {
  int year = 0, month = 0, day = 0;
  size_t pos = 0;
  // Only a 4-digit year is accepted. "2023-02-30" passes parsing, and EncodeDateTime then rejects
  // the day.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!ParseDigits(s, 0, 4, &year) || !ParseDigits(s, 5, 2, &month) ||
        !ParseDigits(s, 8, 2, &day)) {
      return std::nullopt;
    }
    pos = 10;
  } else if (s.size() >= 10 && s[2] == '.' && s[5] == '.') {
    if (!ParseDigits(s, 0, 2, &day) || !ParseDigits(s, 3, 2, &month) ||
        !ParseDigits(s, 6, 4, &year)) {
      return std::nullopt;
    }
    pos = 10;
  } else {
    // Neither date form: a number, taken as a Julian day.
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    double jd = 0;
    auto [end, ec] = std::from_chars(s.data() + b, s.data() + e, jd);
    // The number must fill all of the text left after trimming. Empty or blank text is no value.
    if (ec != std::errc() || end != s.data() + e || b == e) return std::nullopt;
    return DateTimeFromJulianDay(jd);
  }
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T' || s[pos] == 't')) ++pos;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  if (pos < s.size()) {
    // The time must be two hour digits, ':' and two minute digits. Seconds and the fraction are
    // optional.
    if (!ParseDigits(s, pos, 2, &hour) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
        !ParseDigits(s, pos + 3, 2, &minute)) {
      return std::nullopt;
    }
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (!ParseDigits(s, pos + 1, 2, &second)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t count = s.size() - pos;
        // The fraction must have one to three digits and end the text.
        if (count == 0 || count > 3 || !ParseDigits(s, pos, count, &millisecond)) {
          return std::nullopt;
        }
        pos = s.size();
      }
    }
    // Any other text after the time makes the whole value invalid.
    if (pos != s.size()) return std::nullopt;
  }
  return EncodeDateTime(year, month, day, hour, minute, second, millisecond);
}

}  // namespace imgsync::imagedb
