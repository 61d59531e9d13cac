/*
 * Tests how a DateTime, a day count whose whole part picks the day and whose fraction picks the
 * time, is written as text and read back. EncodeDateTime builds values from calendar fields, and
 * DecodeDateTime splits them again for the reference printf form. WriteDateTimeText and
 * DateTimeToText write the text, and DateTimeFromText and DateTimeFromJulianDay read it.
 */
#include "imagedb/value_forms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace imgsync::imagedb {
namespace {

// The time part is left out only when hour, minute, second and millisecond are all zero, so a
// single millisecond brings back the full form.
TEST(DateTimeText, WritesTimeOnlyWhenNotMidnight) {
  const struct {
    int y, mo, d, h, mi, s, ms;
    const char* text;
  } cases[] = {
      {2013, 5, 2, 0, 0, 0, 0, "2013-05-02"},
      {2013, 5, 2, 14, 7, 9, 250, "2013-05-02 14:07:09.250"},
      {2013, 5, 2, 0, 0, 0, 1, "2013-05-02 00:00:00.001"},
      {1899, 12, 30, 0, 0, 0, 0, "1899-12-30"},
      {1899, 12, 29, 6, 0, 0, 0, "1899-12-29 06:00:00.000"},
      {9999, 12, 31, 23, 59, 59, 999, "9999-12-31 23:59:59.999"},
  };
  // Each case is written and then read back, so one table checks both directions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<DateTime> value = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    ASSERT_TRUE(value);
    EXPECT_EQ(DateTimeToText(*value), c.text);
    // What is written reads back as the same instant.
    const std::optional<DateTime> back = DateTimeFromText(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(DateTimeToText(*back), c.text);
  }
  // Day 0 is 1899-12-30. For -1.25 the whole part -1 gives the day before, and .25 of a day, 6
  // hours, is counted forward from that day's midnight.
  EXPECT_EQ(DateTimeToText(0), "1899-12-30");
  EXPECT_EQ(DateTimeToText(-1.25), "1899-12-29 06:00:00.000");
}

// The text is written digit by digit where every part fits its width; it must be the
// printf form the file has always held, for any value, also one whose year needs another
// width or a sign.
TEST(DateTimeText, WritesThePrintfFormOfEveryValue) {
  // Reference form: %.4d pads the year to at least four digits after any sign, so year -17 gives
  // "-0017" and year 10000 stays five digits.
  auto printf_form = [](DateTime value) {
    const platform::LocalTime t = DecodeDateTime(value);
    char buf[64];
    if (t.hour == 0 && t.minute == 0 && t.second == 0 && t.millisecond == 0) {
      std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", t.year, t.month, t.day);
    } else {
      std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", t.year, t.month, t.day,
                    t.hour, t.minute, t.second, t.millisecond);
    }
    return std::string(buf);
  };
  // Edge values sit at tiny fractions on either side of zero, at the first days of years 1 and 0,
  // past 9999-12-31, and at fractions just below a whole day where rounding decides the day.
  std::vector<DateTime> values = {0,         -1.25,   1e-9,      -1e-9,      41396.588,
                                  -693593,   -693959, -693594.5, -1e6,       -700000.25,
                                  2958465.5, 2958466, 3e6 + .5,  0.99999999, 1.9999999};
  // The fixed seed gives the same 20000 values each run. The range reaches years before 1 and
  // after 9999.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> any_day(-800000, 3100000);
  for (int i = 0; i < 20000; ++i) values.push_back(any_day(random));
  for (DateTime value : values) {
    SCOPED_TRACE(value);
    char out[kDateTimeTextCapacity];
    const std::string expected = printf_form(value);
    // WriteDateTimeText returns the count of characters it put in the buffer.
    EXPECT_EQ(std::string(out, WriteDateTimeText(value, out)), expected);
    EXPECT_EQ(DateTimeToText(value), expected);
  }
  EXPECT_EQ(DateTimeToText(2958465), "9999-12-31");
  EXPECT_EQ(DateTimeToText(2958466), "10000-01-01");
  EXPECT_EQ(DateTimeToText(-693593), "0001-01-01");
  EXPECT_EQ(DateTimeToText(-693959), "0000-01-01");
  EXPECT_EQ(DateTimeToText(-700000.25), "-0017-06-18 06:00:00.000");
}

TEST(DateTimeText, ReadingRules) {
  const struct {
    const char* stored;
    const char* reads_as;  // nullptr: no value
  } cases[] = {
      {"2013-05-02 14:07", "2013-05-02 14:07:00.000"},
      {"2013-05-02T14:07:09", "2013-05-02 14:07:09.000"},
      {"2013-05-02t 14:07:09", "2013-05-02 14:07:09.000"},
      {"02.05.2013 14:07:09.5", "2013-05-02 14:07:09.005"},
      {"2013-05-02 14:07:09.250", "2013-05-02 14:07:09.250"},
      {"2013-05-02", "2013-05-02"},
      {"2456415", "2013-05-02 12:00:00.000"},  // a Julian day begins at noon
      {"2456414.5", "2013-05-02"},
      {"CURRENT_DATETIME", nullptr},
      {"", nullptr},
      {"0000-00-00", nullptr},
      {"2013-00-10", nullptr},
      {"2013-02-30", nullptr},
      {"2013-05-02 25:00", nullptr},
  };
  // Digits after the seconds' dot are a millisecond count, so ".5" reads as 5 ms. A null reads_as
  // means the text must give no value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::optional<DateTime> value = DateTimeFromText(c.stored);
    if (c.reads_as == nullptr) {
      EXPECT_FALSE(value);
    } else {
      ASSERT_TRUE(value);
      EXPECT_EQ(DateTimeToText(*value), c.reads_as);
    }
  }
  // Stored numbers are Julian days too.
  ASSERT_TRUE(DateTimeFromJulianDay(2456415.0));
  EXPECT_EQ(DateTimeToText(*DateTimeFromJulianDay(2456415.0)), "2013-05-02 12:00:00.000");
}

TEST(DateTimeText, ComparesAsNumbers) {
  // Last-edit times are compared as day counts: later is larger, with millisecond steps.
  const DateTime a = *DateTimeFromText("2013-05-02 14:07:09.250");
  const DateTime b = *DateTimeFromText("2013-05-02 14:07:09.251");
  const DateTime c = *DateTimeFromText("2013-05-03");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Day 0 is 1899-12-30, so every later instant compares greater than 0.0.
  EXPECT_LT(0.0, a);
  EXPECT_EQ(*DateTimeFromText("2013-05-02 14:07:09.250"), a);
}

}  // namespace
}  // namespace imgsync::imagedb
