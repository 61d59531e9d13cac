#include "imagedb/table_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imagedb/database_error.h"
#include "imagedb/image_database.h"
#include "platform/env.h"
#include "platform/text_codeset.h"
#include "support/db_fixture.h"
#include "support/latin1_env.h"
#include "support/open_image_db.h"
#include "support/test_support.h"

namespace imgsync::imagedb {
namespace {

using test_support::ImageRow;

class TableViewTest : public ::testing::Test {
 protected:
  void Open(const std::vector<ImageRow>& rows,
            test_support::TableShape shape = test_support::TableShape::kCurrent) {
    path_ = dir_.File("t.sqlite");
    test_support::MakeImageDatabase(path_, rows, shape);
    conn_ = test_support::OpenImageDb(path_);
    view_.SetConnection(conn_.get());
    view_.SetTableName("Imagens");
    view_.Open();
  }
  test_support::TempDir dir_;
  std::string path_;
  std::unique_ptr<Connection> conn_;
  TableView view_;
};

TEST_F(TableViewTest, WalksInKeyOrderAndReadsImagesByteForByte) {
  const std::string big = test_support::ImageBytes(1, 200000);
  Open({{"c", "2013-05-02", big}, {"a", std::nullopt, ""}, {"b", "x", std::nullopt}});
  std::vector<std::string> codes;
  for (view_.First(); !view_.Eof(); view_.Next()) {
    codes.push_back(view_.FieldByName("img_codigo").AsString());
  }
  EXPECT_THAT(codes, ::testing::ElementsAre("a", "b", "c"));

  view_.First();
  Field image = view_.FieldByName("IMG_IMAGEM");
  EXPECT_EQ(image.storage_class(), SQLITE_BLOB);
  EXPECT_EQ(image.Bytes(), "");
  EXPECT_EQ(view_.FieldByName("IMG_LASTEDIT").AsDateTime(), 0.0);
  view_.Next();
  EXPECT_TRUE(view_.FieldByName("IMG_IMAGEM").IsNull());
  EXPECT_EQ(view_.FieldByName("IMG_LASTEDIT").AsDateTime(), 0.0);  // unreadable text
  view_.Next();
  EXPECT_EQ(view_.FieldByName("IMG_IMAGEM").TakeBytes(), big);
  EXPECT_EQ(DateTimeToText(view_.FieldByName("IMG_LASTEDIT").AsDateTime()), "2013-05-02");
  view_.Next();
  EXPECT_TRUE(view_.Eof());
  EXPECT_FALSE(view_.IsEmpty());
  try {
    view_.FieldByName("IMG_NADA");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Campo 'IMG_NADA' não encontrado");
  }
}

TEST_F(TableViewTest, InsertAndEditWriteOnlyTheirRow) {
  Open({{"ab", "2013-01-01", "old"}, {"AB", "2013-01-01", "other"}, {"a'b", std::nullopt, "q"}});
  EXPECT_FALSE(view_.Locate("IMG_CODIGO", "Ab", TableView::TextForm::kUtf8));
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "ab", TableView::TextForm::kUtf8));
  view_.Edit();
  view_.SetFieldBlob("IMG_IMAGEM", "new");
  view_.SetFieldDateTime("IMG_LASTEDIT", *EncodeDateTime(2014, 2, 3, 4, 5, 6, 7));
  view_.Post();
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "a'b", TableView::TextForm::kUtf8));
  view_.Edit();
  view_.SetFieldBlob("IMG_IMAGEM", std::string("\0\1", 2));
  view_.Post();

  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "zz", TableView::TextForm::kAnsi);
  view_.SetFieldBlob("IMG_IMAGEM", "");
  view_.SetFieldDateTime("IMG_LASTEDIT", 0);
  view_.Post();
  // An abandoned row writes nothing.
  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "never", TableView::TextForm::kAnsi);
  view_.Close();
  conn_.reset();

  EXPECT_THAT(test_support::ReadImageRows(path_),
              ::testing::ElementsAre(ImageRow{"AB", "2013-01-01", "other"},
                                     ImageRow{"a'b", std::nullopt, std::string("\0\1", 2)},
                                     ImageRow{"ab", "2014-02-03 04:05:06.007", "new"},
                                     ImageRow{"zz", "1899-12-30", ""}));
}

TEST_F(TableViewTest, PostFailureLeavesTheRowPending) {
  Open({{"a", "2013-01-01", "x"}});
  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "a", TableView::TextForm::kAnsi);
  EXPECT_THROW(view_.Post(), DatabaseError);
  EXPECT_EQ(view_.state(), TableView::State::kInsert);
  EXPECT_THROW(view_.SetFieldText("IMG_NADA", "a", TableView::TextForm::kAnsi), DatabaseError);
}

TEST_F(TableViewTest, TextIsStoredAsUtf8AndReadInTheCodePage) {
  Open({{"Jos\xC3\xA9", std::nullopt, std::nullopt},
        {"\xE2\x82\xAC"
         "1",
         std::nullopt, std::nullopt}});
  test_support::Latin1Env env;
  platform::ScopedEnvOverride override_env(&env);
  view_.First();
  EXPECT_EQ(view_.FieldByName("IMG_CODIGO").AsString(), "Jos\xE9");
  EXPECT_EQ(view_.FieldByName("IMG_CODIGO").AsUtf8(), "Jos\xC3\xA9");
  view_.Next();
  EXPECT_EQ(view_.FieldByName("IMG_CODIGO").AsString(), "?1");  // no euro sign in Latin-1
  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "a\xE7\xE3o", TableView::TextForm::kAnsi);
  view_.Post();
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "a\xC3\xA7\xC3\xA3o", TableView::TextForm::kUtf8));
  view_.Close();
  conn_.reset();
  EXPECT_EQ(test_support::ReadImageRows(path_)[1].code, "a\xC3\xA7\xC3\xA3o");
}

}  // namespace
}  // namespace imgsync::imagedb
