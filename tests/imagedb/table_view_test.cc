/*
 * Tests TableView over the image table. The fixture's Open builds a database, opens a connection
 * and points the view at it in the order the view needs: SetConnection, then SetTableName, then
 * Open. Reads walk with First, Next and Eof, then use FieldByName or PeekField, or jump with
 * Locate. Writes go through Insert or Edit, then the Set* calls, then Post. Close drops the view's
 * statements until it is opened again, and tests close the view and reset the connection before
 * reading the file back.
 */
#include "imagedb/table_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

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
  // shape picks the table layout that MakeImageDatabase builds.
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
  // Declared after conn_, so it is destroyed before the connection its statements run on.
  TableView view_;
};

TEST_F(TableViewTest, WalksInKeyOrderAndReadsImagesByteForByte) {
  const std::string big = test_support::ImageBytes(1, 200000);
  // The rows are given out of order, so the walk below proves key order, not insertion order.
  Open({{"c", "2013-05-02", big}, {"a", std::nullopt, ""}, {"b", "x", std::nullopt}});
  std::vector<std::string> codes;
  for (view_.First(); !view_.Eof(); view_.Next()) {
    codes.push_back(view_.FieldByName("img_codigo").AsString());
  }
  EXPECT_THAT(codes, ::testing::ElementsAre("a", "b", "c"));

  view_.First();
  Field image = view_.FieldByName("IMG_IMAGEM");
  EXPECT_EQ(image.storage_class(), SQLITE_BLOB);
  // An empty image stays a BLOB of zero bytes, unlike the NULL image in row "b".
  EXPECT_EQ(image.Bytes(), "");
  // A NULL last-edit value reads as 0.0.
  EXPECT_EQ(view_.FieldByName("IMG_LASTEDIT").AsDateTime(), 0.0);
  view_.Next();
  EXPECT_TRUE(view_.FieldByName("IMG_IMAGEM").IsNull());
  EXPECT_EQ(view_.FieldByName("IMG_LASTEDIT").AsDateTime(), 0.0);  // unreadable text
  view_.Next();
  // TakeBytes returns all 200000 bytes, byte for byte.
  EXPECT_EQ(view_.FieldByName("IMG_IMAGEM").TakeBytes(), big);
  EXPECT_EQ(DateTimeToText(view_.FieldByName("IMG_LASTEDIT").AsDateTime()), "2013-05-02");
  view_.Next();
  EXPECT_TRUE(view_.Eof());
  // IsEmpty is about the table, not the cursor, so it stays false past the last row.
  EXPECT_FALSE(view_.IsEmpty());
  try {
    view_.FieldByName("IMG_NADA");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Campo 'IMG_NADA' não encontrado");
  }
}

// A closed view has no statements to walk, search or write with: each use says so, the way
// the program reports it, rather than reaching for a statement that is gone.
TEST_F(TableViewTest, AClosedViewRefusesEveryUse) {
  Open({{"a", "2013-05-02", "x"}});
  view_.Close();
  const struct {
    const char* what;
    std::function<void()> use;
  } uses[] = {
      {"First", [&] { view_.First(); }},
      {"IsEmpty", [&] { (void)view_.IsEmpty(); }},
      {"FieldByName", [&] { (void)view_.FieldByName("IMG_CODIGO"); }},
      {"PeekField", [&] { (void)view_.PeekField("IMG_IMAGEM"); }},
      {"Locate", [&] { (void)view_.Locate("IMG_CODIGO", "a", TableView::TextForm::kUtf8); }},
      {"Insert", [&] { view_.Insert(); }},
      {"Edit", [&] { view_.Edit(); }},
  };
  for (const auto& u : uses) {
    SCOPED_TRACE(u.what);
    // Each use runs inside its own try, so one use that does not throw is reported without
    // skipping the others.
    try {
      u.use();
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), "Tabela fechada");
      EXPECT_EQ(e.code(), SQLITE_MISUSE);
    }
  }
  // After reopening, the view reads again.
  view_.Open();
  EXPECT_EQ(view_.FieldByName("IMG_CODIGO").AsString(), "a");
}

TEST_F(TableViewTest, InsertAndEditWriteOnlyTheirRow) {
  Open({{"ab", "2013-01-01", "old"}, {"AB", "2013-01-01", "other"}, {"a'b", std::nullopt, "q"}});
  // Locate compares exactly, so "Ab" matches neither "ab" nor "AB".
  EXPECT_FALSE(view_.Locate("IMG_CODIGO", "Ab", TableView::TextForm::kUtf8));
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "ab", TableView::TextForm::kUtf8));
  view_.Edit();
  view_.SetFieldBlob("IMG_IMAGEM", "new");
  // The 7 becomes milliseconds, as the ".007" in the stored text below shows.
  view_.SetFieldDateTime("IMG_LASTEDIT", *EncodeDateTime(2014, 2, 3, 4, 5, 6, 7));
  view_.Post();
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "a'b", TableView::TextForm::kUtf8));
  view_.Edit();
  view_.SetFieldBlob("IMG_IMAGEM", std::string("\0\1", 2));
  view_.Post();

  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "zz", TableView::TextForm::kAnsi);
  view_.SetFieldBlob("IMG_IMAGEM", "");
  // A date-time of 0 is stored as "1899-12-30".
  view_.SetFieldDateTime("IMG_LASTEDIT", 0);
  view_.Post();
  // An abandoned row writes nothing.
  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "never", TableView::TextForm::kAnsi);
  // Closing with an insert still pending drops it, so "never" does not reach the file.
  view_.Close();
  conn_.reset();

  // Rows come back in byte order of the code: 'A' (0x41) comes before 'a', and the quote (0x27)
  // comes before 'b', which gives AB, a'b, ab, zz.
  EXPECT_THAT(test_support::ReadImageRows(path_),
              ::testing::ElementsAre(ImageRow{"AB", "2013-01-01", "other"},
                                     ImageRow{"a'b", std::nullopt, std::string("\0\1", 2)},
                                     ImageRow{"ab", "2014-02-03 04:05:06.007", "new"},
                                     ImageRow{"zz", "1899-12-30", ""}));
}

// Rows written one after another share their statements and value buffers by the
// columns they set: each row must get exactly its own values, whatever the row before set
// and in whichever order.
TEST_F(TableViewTest, EachPostWritesOnlyTheValuesOfItsRow) {
  Open({{"u", "2013-01-01", "old-u"}});
  const std::string big = test_support::ImageBytes(3, 70000);
  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "a", TableView::TextForm::kUtf8);
  view_.SetFieldDateTime("IMG_LASTEDIT", *EncodeDateTime(2014, 2, 3, 4, 5, 6, 7));
  view_.SetFieldBlob("IMG_IMAGEM", big);
  view_.Post();
  view_.Insert();  // only the code: the rest stays NULL
  view_.SetFieldText("IMG_CODIGO", "b", TableView::TextForm::kUtf8);
  view_.Post();
  view_.Insert();  // the same columns in another order
  view_.SetFieldBlob("IMG_IMAGEM", "img-c");
  // Without a time of day, the value is stored as a bare date, "2014-02-03".
  view_.SetFieldDateTime("IMG_LASTEDIT", *EncodeDateTime(2014, 2, 3));
  view_.SetFieldText("IMG_CODIGO", "c", TableView::TextForm::kUtf8);
  view_.Post();
  view_.Insert();  // a value set twice: the last one counts
  view_.SetFieldText("IMG_CODIGO", "d", TableView::TextForm::kUtf8);
  view_.SetFieldBlobBorrowed("IMG_IMAGEM", "first");
  view_.SetFieldNull("IMG_IMAGEM");
  view_.Post();
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "u", TableView::TextForm::kUtf8));
  view_.Edit();  // an update of one column leaves the others
  view_.SetFieldDateTime("IMG_LASTEDIT", *EncodeDateTime(2015, 1, 1));
  view_.Post();
  // A second edit of the same row sets only the image. The date posted just before stays, as "u"
  // shows at the end.
  view_.Edit();
  view_.SetFieldBlob("IMG_IMAGEM", "new-u");
  view_.Post();
  view_.Close();
  conn_.reset();
  EXPECT_THAT(test_support::ReadImageRows(path_),
              ::testing::ElementsAre(
                  ImageRow{"a", "2014-02-03 04:05:06.007", big},
                  ImageRow{"b", std::nullopt, std::nullopt}, ImageRow{"c", "2014-02-03", "img-c"},
                  ImageRow{"d", std::nullopt, std::nullopt}, ImageRow{"u", "2015-01-01", "new-u"}));
}

// The statements a view keeps belong to the table it opened: reopened on another table
// whose columns sit in the same places, it writes there.
TEST_F(TableViewTest, ReopenedOnAnotherTableWritesThere) {
  // The table starts empty.
  Open({});
  conn_->ExecSQL(
      "CREATE TABLE outra (IMG_CODIGO Varchar(15) PRIMARY KEY, IMG_LASTEDIT DATETIME, "
      "IMG_IMAGEM BLOB)");
  // Every pass closes and reopens on the other table and writes its name as the code, so the two
  // counts below show that each table got only its own row.
  for (const char* table : {"Imagens", "outra"}) {
    view_.Close();
    view_.SetTableName(table);
    view_.Open();
    view_.Insert();
    view_.SetFieldText("IMG_CODIGO", table, TableView::TextForm::kUtf8);
    view_.SetFieldBlob("IMG_IMAGEM", "img");
    view_.Post();
  }
  view_.Close();
  conn_.reset();
  test_support::DbHandle db(path_);
  EXPECT_EQ(db.Text("SELECT group_concat(IMG_CODIGO) FROM imagens"), "Imagens");
  EXPECT_EQ(db.Text("SELECT group_concat(IMG_CODIGO) FROM outra"), "outra");
}

// PeekField hands out what FieldByName reads, in place, for walked, lazily read and located
// rows, and the bytes go to a view on another connection as they are.
TEST_F(TableViewTest, PeekedValuesAreTheFieldsAndCopyToAnotherConnection) {
  const std::string big = test_support::ImageBytes(5, 200000);
  Open({{"a", "2013-05-02", big},
        {"b", std::nullopt, ""},
        {"c", "x", std::nullopt},
        {"d", "2013-05-02", "t"},
        {"e", "2013-05-02", "n"}});
  // Images stored as text and as an integer check peeking for storage classes other than BLOB.
  conn_->ExecSQL("UPDATE imagens SET IMG_IMAGEM = 'as text' WHERE IMG_CODIGO = 'd'");
  conn_->ExecSQL("UPDATE imagens SET IMG_IMAGEM = 12 WHERE IMG_CODIGO = 'e'");
  const std::string other_path = dir_.File("other.sqlite");
  std::unique_ptr<Connection> other = test_support::OpenImageDb(other_path);
  TableView copy;
  copy.SetConnection(other.get());
  copy.SetTableName("Imagens");
  copy.Open();

  // The peeked value must agree with FieldByName in storage class, in nullness and in its bytes.
  auto expect_same = [this](const char* column) {
    SCOPED_TRACE(column);
    const Field field = view_.FieldByName(column);
    const TableView::PeekedValue peeked = view_.PeekField(column);
    EXPECT_EQ(peeked.storage_class, field.storage_class());
    EXPECT_EQ(peeked.IsNull(), field.IsNull());
    EXPECT_TRUE(peeked.bytes == field.Bytes());
  };
  for (view_.First(); !view_.Eof(); view_.Next()) {
    expect_same("IMG_CODIGO");
    expect_same("IMG_LASTEDIT");
    expect_same("IMG_IMAGEM");
    copy.Insert();
    // Post runs before view_.Next, so the bytes peeked from the current row are still that row's
    // when they are written.
    copy.SetFieldText("IMG_CODIGO", view_.PeekField("IMG_CODIGO").bytes,
                      TableView::TextForm::kUtf8);
    const TableView::PeekedValue image = view_.PeekField("IMG_IMAGEM");
    if (image.IsNull()) {
      copy.SetFieldNull("IMG_IMAGEM");
    } else {
      copy.SetFieldBlobBorrowed("IMG_IMAGEM", image.bytes);
    }
    copy.Post();
  }
  // Past the last row, a peek yields NULL.
  EXPECT_TRUE(view_.PeekField("IMG_IMAGEM").IsNull());  // past the last row
  // A row reached by Locate, rather than by walking, peeks the same as its field.
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "a", TableView::TextForm::kUtf8));
  expect_same("IMG_IMAGEM");
  expect_same("IMG_CODIGO");
  EXPECT_TRUE(view_.PeekField("IMG_IMAGEM").bytes == big);
  copy.Close();
  other.reset();
  // A text image is written as a BLOB of its bytes, a number as an empty one.
  EXPECT_THAT(test_support::ReadImageRows(other_path),
              ::testing::ElementsAre(
                  ImageRow{"a", std::nullopt, big}, ImageRow{"b", std::nullopt, ""},
                  ImageRow{"c", std::nullopt, std::nullopt}, ImageRow{"d", std::nullopt, "as text"},
                  ImageRow{"e", std::nullopt, ""}));
  // typeof lists the stored class of each row in order a to e; only c, posted as NULL, is not a
  // BLOB.
  EXPECT_EQ(test_support::DbHandle(other_path)
                .Text("SELECT group_concat(typeof(IMG_IMAGEM)) FROM (SELECT * FROM imagens "
                      "ORDER BY IMG_CODIGO)"),
            "blob,blob,null,blob,blob");
}

TEST_F(TableViewTest, PostFailureLeavesTheRowPending) {
  Open({{"a", "2013-01-01", "x"}});
  view_.Insert();
  view_.SetFieldText("IMG_CODIGO", "a", TableView::TextForm::kAnsi);
  // "a" already exists, so the insert breaks the key. The view stays in kInsert with the row
  // pending, so the caller can change it and post again.
  EXPECT_THROW(view_.Post(), DatabaseError);
  EXPECT_EQ(view_.state(), TableView::State::kInsert);
  EXPECT_THROW(view_.SetFieldText("IMG_NADA", "a", TableView::TextForm::kAnsi), DatabaseError);
}

// Codes are stored as UTF-8: "Jos\xC3\xA9" is José.
TEST_F(TableViewTest, TextIsStoredAsUtf8AndReadInTheCodePage) {
  Open({{"Jos\xC3\xA9", std::nullopt, std::nullopt},
        {"\xE2\x82\xAC"
         "1",
         std::nullopt, std::nullopt}});
  test_support::Latin1Env env;
  // From here on the view converts text through the Latin-1 code page.
  platform::ScopedEnvOverride override_env(&env);
  view_.First();
  // AsString converts to the code page, where é is the single byte 0xE9. AsUtf8 returns the stored
  // bytes unchanged.
  EXPECT_EQ(view_.FieldByName("IMG_CODIGO").AsString(), "Jos\xE9");
  EXPECT_EQ(view_.FieldByName("IMG_CODIGO").AsUtf8(), "Jos\xC3\xA9");
  view_.Next();
  EXPECT_EQ(view_.FieldByName("IMG_CODIGO").AsString(), "?1");  // no euro sign in Latin-1
  view_.Insert();
  // kAnsi text given in Latin-1 bytes is converted to UTF-8 on write, so the UTF-8 search below
  // finds it.
  view_.SetFieldText("IMG_CODIGO", "a\xE7\xE3o", TableView::TextForm::kAnsi);
  view_.Post();
  ASSERT_TRUE(view_.Locate("IMG_CODIGO", "a\xC3\xA7\xC3\xA3o", TableView::TextForm::kUtf8));
  view_.Close();
  conn_.reset();
  // In byte order, "Jos\xC3\xA9" ('J', 0x4A) comes before "a\xC3\xA7..." ('a', 0x61), which comes
  // before the euro row (0xE2), so index 1 is the inserted row.
  EXPECT_EQ(test_support::ReadImageRows(path_)[1].code, "a\xC3\xA7\xC3\xA3o");
}

}  // namespace
}  // namespace imgsync::imagedb
