#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace imgsync::shell {
namespace {

using Params = std::vector<std::string>;

TEST(SplitCommandLineTest, FollowsTheRunTimeRules) {
  struct Case {
    std::string line;
    Params expected;  // program first
  };
  const Case cases[] = {
      {"prog", {"prog"}},
      {"", {}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog a b c", {"prog", "a", "b", "c"}},
      {"   prog   a    b   ", {"prog", "a", "b"}},
      // Every code from 1 to 32 separates.
      {"prog\ta\nb\x01"
       "c\x1f"
       "d",
       {"prog", "a", "b", "c", "d"}},
      // Quotes group blanks and are removed, also in the middle of a parameter.
      {"\"/opt/my apps/imgsync\" \"a b\" c", {"/opt/my apps/imgsync", "a b", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \" \"", {"prog", " "}},
      // Empty quoted parameters are skipped wherever they stand.
      {"prog \"\" a \"\" b \"\"", {"prog", "a", "b"}},
      {"prog \"\"\"\" a", {"prog", "a"}},
      // An unterminated quote runs to the end of the line.
      {"prog \"open ended", {"prog", "open ended"}},
      // Bytes above 127 are text, not separators.
      {"prog \xc3\xa9 \xe9", {"prog", "\xc3\xa9", "\xe9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.expected) << "line: " << c.line;
  }
}

TEST(UsageTextTest, CutsTheCommandLineAfter255CharactersAndNamesTheExecutable) {
  const std::string long_line = "imgsync " + std::string(300, 'x');
  EXPECT_EQ(UsageText(long_line, "/usr/local/bin/imgsync", platform::kPosixPaths),
            long_line.substr(0, 255) + "\r\nFormat: imgsync Source.DB Destiny.DB");

  const std::string exact(255, 'y');
  EXPECT_EQ(UsageText(exact, "/x/imgsync", platform::kPosixPaths),
            exact + "\r\nFormat: imgsync Source.DB Destiny.DB");

  EXPECT_EQ(UsageText("\"C:\\Program Files\\Z\\imgsync.exe\" a",
                      "C:\\Program Files\\Z\\imgsync.exe", platform::kWindowsPaths),
            "\"C:\\Program Files\\Z\\imgsync.exe\" a\r\nFormat: imgsync.exe Source.DB Destiny.DB");
  EXPECT_EQ(ExtractFileName("C:imgsync.exe", platform::kWindowsPaths), "imgsync.exe");
}

TEST(ErrorBoxTextTest, AppendsAFullStopOnlyAfterCharactersAboveIt) {
  struct Case {
    std::string message, shown;
  };
  const Case cases[] = {
      {"Campo 'IMG_LASTEDIT' não encontrado", "Campo 'IMG_LASTEDIT' não encontrado."},
      {"database is locked", "database is locked."},
      {"code 42", "code 42."},
      {"ends in a slash/", "ends in a slash/."},  // '/' is just above '.'
      {"already stopped.", "already stopped."},
      {"shouted!", "shouted!"},
      {"(bracketed)", "(bracketed)"},
      {"dash-", "dash-"},         // '-' is just below '.'
      {"acento é", "acento é."},  // bytes above 127 count as above '.'
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.shown) << c.message;
}

}  // namespace
}  // namespace imgsync::shell
