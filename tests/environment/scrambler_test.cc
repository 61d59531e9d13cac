#include "environment/scrambler.h"

#include <gtest/gtest.h>

#include <random>

namespace imgsync::environment {
namespace {

TEST(Scrambler, PadNumberAndIfThenStr) {
  EXPECT_EQ(PadNumber(3, 7), "007");
  EXPECT_EQ(PadNumber(3, 1234), "1234");
  EXPECT_EQ(PadNumber(3, 0), "000");
  EXPECT_EQ(IfThenStr(true, "a", "b"), "a");
  EXPECT_EQ(IfThenStr(false, "a", "b"), "b");
}

TEST(Scrambler, NumberLists) {
  EXPECT_EQ(EncodeNumberList("abc"), "097,098,099,");
  EXPECT_EQ(EncodeNumberList(""), "");
  EXPECT_EQ(EncodeNumberList(std::string("\0\xff", 2)), "000,255,");

  struct Case {
    const char* list;
    std::string bytes;
  } cases[] = {
      {"097,098,099,", "abc"},
      {"097,098,099", "abc"},   // no final comma
      {"097;098 099,", "abc"},  // the separator is skipped whatever it is
      {"256,", std::string(1, '\0')},
      {"", ""},
      {" \t\r\n ", ""},
      {"097,\n", "a"},
      {"097,9", "a\t"},  // a short last group is read as it stands
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeNumberList(c.list), c.bytes) << c.list;

  for (const char* bad : {"97,98,", "abc", "0x1,", "097,+-1,", "097, 98,"}) {
    EXPECT_THROW((void)DecodeNumberList(bad), ConversionError) << bad;
  }
}

TEST(Scrambler, ScrambleIsItsOwnInverseAndSkipsZeroXor) {
  std::mt19937 rng(5);
  for (size_t len : {0u, 1u, 10u, 11u, 12u, 23u, 200u}) {
    std::string text(len, ' ');
    for (char& c : text) c = static_cast<char>(1 + rng() % 255);  // no NUL
    const std::string once = ScrambleText(text);
    EXPECT_EQ(once.find('\0'), std::string::npos);
    EXPECT_EQ(ScrambleText(once), text) << len;
    EXPECT_EQ(DecodeNumberList(EncodeNumberList(once)), once);
  }
  // A byte equal to its key byte stays; the key repeats after its length.
  EXPECT_EQ(XorText("XaXb", "Xb"), "X\x03Xb");
  EXPECT_EQ(XorText("AAAA", "AB"), std::string("A\x03"
                                               "A\x03"));
  EXPECT_THROW((void)XorText("a", ""), std::invalid_argument);
}

}  // namespace
}  // namespace imgsync::environment
