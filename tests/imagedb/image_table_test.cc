/*
 * Checks the answers about the image table on databases built in several shapes. HasImageTable
 * matches the table name in any letter case, but only the whole name. HasImageColumn matches a
 * column name in any case, and again only as a whole. CountImageRows counts every row.
 */
#include "imagedb/image_table.h"

#include <gtest/gtest.h>

#include "imagedb/connection.h"
#include "support/db_fixture.h"
#include "support/open_image_db.h"
#include "support/test_support.h"

namespace imgsync::imagedb {
namespace {

using test_support::TableShape;

// The tool decides from these answers whether a file can be listed, compared or migrated.
TEST(ImageTable, FindsTheLastEditColumnInAnyLetterCaseAndOnlyByItsWholeName) {
  test_support::TempDir dir;
  const struct {
    const char* what;
    TableShape shape;
    bool has_lastedit;
  } cases[] = {
      {"the program's table", TableShape::kCurrent, true},
      {"an older version's table", TableShape::kWithoutLastEdit, false},
      {"the column spelled in lower case", TableShape::kLowerCaseLastEdit, true},
  };
  // n gives each case a file of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("t" + std::to_string(n++));
    test_support::MakeImageDatabase(path, {{"A", "2013-05-02", "x"}, {"B", std::nullopt, "y"}},
                                    c.shape);
    auto conn = test_support::OpenImageDb(path);
    EXPECT_TRUE(HasImageTable(*conn));
    EXPECT_EQ(HasImageColumn(*conn, kLastEditColumn), c.has_lastedit);
    EXPECT_TRUE(HasImageColumn(*conn, "img_codigo"));
    // A shorter prefix and a longer name both miss, so matching is by the whole name.
    EXPECT_FALSE(HasImageColumn(*conn, "IMG_LAST"));
    EXPECT_FALSE(HasImageColumn(*conn, "IMG_LASTEDIT2"));
    EXPECT_EQ(CountImageRows(*conn), 2);
  }
}

TEST(ImageTable, ATableOfAnotherNameIsNone) {
  test_support::TempDir dir;
  auto conn = test_support::OpenImageDb(dir.File("t"));
  conn->ExecSQL("DROP TABLE imagens");
  conn->ExecSQL("CREATE TABLE imagens_old (IMG_CODIGO)");
  EXPECT_FALSE(HasImageTable(*conn));
  conn->ExecSQL("CREATE TABLE IMAGENS (IMG_CODIGO)");
  // "IMAGENS" in capitals is found, just like the lower-case original.
  EXPECT_TRUE(HasImageTable(*conn));
  EXPECT_EQ(CountImageRows(*conn), 0);
}

}  // namespace
}  // namespace imgsync::imagedb
