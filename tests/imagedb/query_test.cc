#include "imagedb/query.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "imagedb/database_error.h"
#include "support/db_fixture.h"
#include "support/open_image_db.h"
#include "support/test_support.h"

namespace imgsync::imagedb {
namespace {

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = test_support::OpenImageDb(dir_.File("q.sqlite"));
    conn_->ExecSQL(
        "INSERT INTO imagens VALUES ('a', '2013-05-02 14:07:09.250', x'01'), "
        "('bb', NULL, 'text'), ('c', 12, zeroblob(100000))");
  }
  test_support::TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

// A query opened once per row reads into the buffers of the opening before: each opening
// must show exactly its own row, whatever the one before held (a longer text, a large
// BLOB, a value where now there is none).
TEST_F(QueryTest, EachOpeningShowsItsOwnRow) {
  std::unique_ptr<Query> q;
  ASSERT_TRUE(PrepareQuery(*conn_, q,
                           "Select IMG_LASTEDIT, IMG_IMAGEM from imagens where IMG_CODIGO = ?; "));
  const struct {
    const char* code;
    int lastedit_class;
    std::string lastedit;
    int image_class;
    std::string image;
  } cases[] = {
      {"a", SQLITE_TEXT, "2013-05-02 14:07:09.250", SQLITE_BLOB, "\x01"},
      {"bb", SQLITE_NULL, "", SQLITE_TEXT, "text"},
      {"c", SQLITE_INTEGER, "", SQLITE_BLOB, std::string(100000, '\0')},
      {"zz", SQLITE_NULL, "", SQLITE_NULL, ""},
      {"bb", SQLITE_NULL, "", SQLITE_TEXT, "text"},
      {"a", SQLITE_TEXT, "2013-05-02 14:07:09.250", SQLITE_BLOB, "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    q->Close();
    q->SetParamUtf8(1, c.code);
    q->Open();
    EXPECT_EQ(q->IsEmpty(), c.image_class == SQLITE_NULL);
    const Field lastedit = q->FieldByName("IMG_LASTEDIT");
    const Field image = q->FieldByName("img_imagem");
    EXPECT_EQ(lastedit.name(), "IMG_LASTEDIT");
    EXPECT_EQ(image.name(), "IMG_IMAGEM");
    EXPECT_EQ(lastedit.storage_class(), c.lastedit_class);
    EXPECT_EQ(lastedit.Bytes(), c.lastedit);
    EXPECT_EQ(image.storage_class(), c.image_class);
    EXPECT_TRUE(image.Bytes() == c.image);
    if (c.lastedit_class == SQLITE_INTEGER) {
      EXPECT_EQ(lastedit.AsInteger(), 12);
    }
    q->Next();
    EXPECT_TRUE(q->Eof());
    EXPECT_TRUE(q->FieldByName("IMG_IMAGEM").IsNull());
  }
}

// A new text brings its own columns and rows; names are matched as the result spells them
// first, ignoring ASCII case.
TEST_F(QueryTest, ANewTextHasItsOwnColumns) {
  std::unique_ptr<Query> q;
  ASSERT_TRUE(PrepareQuery(*conn_, q, "Select IMG_LASTEDIT from imagens where IMG_CODIGO = 'a'"));
  q->Open();
  EXPECT_EQ(q->FieldByName("IMG_LASTEDIT").AsUtf8(), "2013-05-02 14:07:09.250");
  ASSERT_TRUE(SetQueryText(*conn_, q,
                           "Select IMG_CODIGO AS x, length(IMG_CODIGO) AS X from imagens "
                           "order by 1",
                           false));
  q->Open();
  ASSERT_EQ(q->FieldCount(), 2);
  EXPECT_EQ(q->FieldName(1), "X");
  std::string seen;
  for (; !q->Eof(); q->Next()) {
    seen += q->FieldByName("X").AsUtf8() + "=" + std::to_string(q->FieldByName("x").AsInteger());
    seen += " ";
  }
  // "X" finds the first column whose name matches ignoring case: the code, not its length.
  EXPECT_EQ(seen, "a=0 bb=0 c=0 ");
  EXPECT_THROW(q->FieldByName("IMG_LASTEDIT"), DatabaseError);
  ASSERT_TRUE(ReleaseQuery(q, ReleaseMode::kLeaveOpen));
}

}  // namespace
}  // namespace imgsync::imagedb
