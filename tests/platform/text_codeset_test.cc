/*
 * Tests ConvertCodeSet, the locale's ANSI codeset and the Env clock. The conversion cases show
 * that a character the target lacks, an invalid byte and a cut-off sequence each become one "?".
 * The locale test shows that under a UTF-8 locale both ANSI conversions return their text
 * unchanged. The clock test checks Now and ToLocalTime against the C library's localtime_r.
 */
#include "platform/text_codeset.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/env.h"

namespace imgsync::platform {
namespace {

TEST(TextCodeSet, ConvertsAndReplacesWhatTheTargetLacks) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"Jos\xC3\xA9 a\xC3\xA7\xC3\xA3o", "UTF-8", "ISO-8859-1", "Jos\xE9 a\xE7\xE3o"},
      {"Jos\xE9", "ISO-8859-1", "UTF-8", "Jos\xC3\xA9"},
      {"\xE2\x82\xAC"
       "1",
       "UTF-8", "ISO-8859-1", "?1"},  // no euro sign
      {"\xE2\x82\xAC"
       "1",
       "UTF-8", "WINDOWS-1252",
       "\x80"
       "1"},  // Windows-1252 has it
      {"a\xFF"
       "b",
       "UTF-8", "ISO-8859-1", "a?b"},              // invalid input byte
      {"a\xE2\x82", "UTF-8", "ISO-8859-1", "a?"},  // cut-off sequence
      {"", "UTF-8", "ISO-8859-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConvertCodeSet(c.text, c.from, c.to), c.expected);
  }
  // Each of the 5000 0xE9 bytes becomes two UTF-8 bytes, so the result must be 10000 bytes long.
  const std::string long_text(5000, '\xE9');  // longer than one conversion buffer
  EXPECT_EQ(ConvertCodeSet(long_text, "ISO-8859-1", "UTF-8").size(), 10000u);
}

TEST(TextCodeSet, Utf8AndPlainCLocalesConvertNothing) {
  // The suite runs under C.UTF-8 or with no locale at all; both count as UTF-8.
  EXPECT_TRUE(SameCodeSet(AnsiCodeSet(), "utf8")) << AnsiCodeSet();
  Env* env = Env::Default();
  const std::string accented = "Iniciando c\xC3\xB3pia \xE2\x82\xAC";
  // Both directions must return the accented text byte for byte, because the ANSI codeset is
  // UTF-8.
  EXPECT_EQ(env->AnsiToUtf8(accented), accented);
  EXPECT_EQ(env->Utf8ToAnsi(accented), accented);
}

TEST(TextClock, NowAndLocalTimeAgreeWithTheSystemClock) {
  Env* env = Env::Default();
  const std::time_t before = std::time(nullptr);
  const LocalTime now = env->Now();
  const LocalTime expected = env->ToLocalTime(before);
  // Only year and month are compared, because the clock may pass a second boundary between reading
  // before and calling Now.
  EXPECT_EQ(now.year, expected.year);
  EXPECT_EQ(now.month, expected.month);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
  struct std::tm tm {};
  const std::time_t fixed = 1367503629;  // a fixed instant
  // localtime_r gives the expected fields: tm_year counts from 1900 and tm_mon counts from 0,
  // hence the offsets below.
  localtime_r(&fixed, &tm);
  const LocalTime t = env->ToLocalTime(fixed);
  EXPECT_EQ(t.year, tm.tm_year + 1900);
  EXPECT_EQ(t.month, tm.tm_mon + 1);
  EXPECT_EQ(t.day, tm.tm_mday);
  EXPECT_EQ(t.hour, tm.tm_hour);
  EXPECT_EQ(t.minute, tm.tm_min);
  EXPECT_EQ(t.second, tm.tm_sec);
  // A time_t holds whole seconds, so the converted time has no milliseconds.
  EXPECT_EQ(t.millisecond, 0);
}

}  // namespace
}  // namespace imgsync::platform
