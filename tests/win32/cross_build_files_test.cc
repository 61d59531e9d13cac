// Image databases written by the Windows build and read by the Linux build, and the
// reverse. scripts/test-windows runs the steps with IMGSYNC_EXCHANGE_DIR set, in turn
// with the Linux imgsync: Write makes windows-written.sqlite here; the Linux imgsync
// copies it into linux-written.sqlite; Read checks that file here, row by row. Without
// the variable both cases skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace imgsync {
namespace {

using test_support::ImageBytes;
using test_support::ImageRow;

std::string ExchangeDir() {
  const char* dir = std::getenv("IMGSYNC_EXCHANGE_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

// Large images span many pages, an empty one has none; codes need the UTF-8 conversion.
std::vector<ImageRow> Rows() {
  return {
      {"A001", "45000.5", ImageBytes(1, 200000)},
      {"B002", "45001.25", ImageBytes(2, 1000)},
      {"C003", "45002", std::string()},
      {"D004", "45003.75", ImageBytes(4, 70000)},
  };
}

TEST(CrossBuildFiles, Write) {
  const std::string dir = ExchangeDir();
  if (dir.empty()) GTEST_SKIP() << "IMGSYNC_EXCHANGE_DIR is not set";
  test_support::MakeImageDatabase(dir + "\\windows-written.sqlite", Rows());
  EXPECT_EQ(test_support::ReadImageRows(dir + "\\windows-written.sqlite").size(), Rows().size());
}

// Enough rows that a run takes a few seconds: the progress window can be photographed.
TEST(CrossBuildFiles, WriteMany) {
  const std::string dir = ExchangeDir();
  if (dir.empty()) GTEST_SKIP() << "IMGSYNC_EXCHANGE_DIR is not set";
  std::vector<ImageRow> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back({"M" + std::to_string(100000 + i), "45000", ImageBytes(i, 8000)});
  }
  test_support::MakeImageDatabase(dir + "\\many.sqlite", rows);
}

TEST(CrossBuildFiles, Read) {
  const std::string dir = ExchangeDir();
  if (dir.empty()) GTEST_SKIP() << "IMGSYNC_EXCHANGE_DIR is not set";
  std::vector<ImageRow> got = test_support::ReadImageRows(dir + "\\linux-written.sqlite");
  std::vector<ImageRow> want = Rows();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_TRUE(got[i].image == want[i].image) << want[i].code << ": image bytes differ";
    EXPECT_TRUE(got[i].lastedit.has_value()) << want[i].code;
  }
}

}  // namespace
}  // namespace imgsync
