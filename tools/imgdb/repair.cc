// imgdb repair: rebuilds a damaged database from the rows it can still read and, for those it
// cannot, the rows of another database (as a rule the source its copy runs come from).
//
// Why nothing is lost on the way:
// - DEST is only read until the last step. The rows go into a new file beside it,
//   "<DEST>-repair", encoded under the same password; a leftover of a repair cut short is
//   removed by the next one.
// - The last step replaces DEST's content with the new file's in one transaction under DEST's
//   rollback journal (the way a password change brings back its rebuilt file): cut short, DEST
//   is as it was. Its damaged pages are read for the journal as a stand-in that is written back
//   undecodable, so a rollback leaves them as damaged as before, never silently readable.
// - A damaged row that SOURCE lacks, or holds only in an older version, is reported and kept
//   with what can still be read of it; the exit status is then 1.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/sql_name.h"
#include "cli.h"
#include "codec/codec.h"
#include "commands.h"
#include "damaged_rows.h"
#include "image_file.h"
#include "imagedb/database_error.h"
#include "imagedb/field.h"
#include "imagedb/value_forms.h"
#include "platform/env.h"

namespace imgsync::imgdb {
namespace {

using base::QuoteSqlName;

// What tells another writer's commit: the file's size and its change counter (header bytes
// 24-27, which the codec keeps readable).
std::string WriteStamp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char counter[4] = {};
  in.seekg(24);
  in.read(counter, sizeof counter);
  std::error_code ec;
  return std::string(counter, sizeof counter) +
         std::to_string(std::filesystem::file_size(path, ec));
}

// The rebuilt database: a new file under the password, with DEST's page size and schema.
class RebuiltFile {
 public:
  RebuiltFile(const std::string& path, const base::SecretString& password, bool plain,
              imagedb::Connection& damaged)
      : path_(path) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) Fail("cannot be created");
    if (!plain && sqlite3_key(db_.get(), password.data(), static_cast<int>(password.size())) != 0) {
      Fail("cannot be keyed");
    }
    // Scratch until the last step, which reads it whole: a cut-short write loses nothing.
    Exec("PRAGMA journal_mode = OFF");
    Exec("PRAGMA synchronous = OFF");
    for (const char* pragma : {"page_size", "auto_vacuum", "user_version", "application_id"}) {
      auto stmt = damaged.Prepare(std::string("PRAGMA ") + pragma);
      if (damaged.Step(stmt.get())) {
        Exec(std::string("PRAGMA ") + pragma + " = " +
             std::to_string(sqlite3_column_int64(stmt.get(), 0)));
      }
    }
    auto schema = damaged.Prepare(
        "SELECT type, name, sql FROM sqlite_schema WHERE sql NOT NULL AND name NOT LIKE "
        "'sqlite\\_%' ESCAPE '\\' ORDER BY type <> 'table', rowid");
    while (damaged.Step(schema.get())) {
      const std::string type = imagedb::Field::FromColumn(schema.get(), 0, "").AsUtf8();
      const std::string sql = imagedb::Field::FromColumn(schema.get(), 2, "").AsUtf8();
      if (type == "table") {
        Exec(sql);
        tables_.push_back(imagedb::Field::FromColumn(schema.get(), 1, "").AsUtf8());
      } else {
        later_.push_back(sql);  // indexes, views, triggers: after the rows, built afresh
      }
    }
    Exec("BEGIN");
  }
  ~RebuiltFile() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  RebuiltFile(const RebuiltFile&) = delete;
  RebuiltFile& operator=(const RebuiltFile&) = delete;

  sqlite3* db() const { return db_.get(); }
  const std::vector<std::string>& tables() const { return tables_; }

  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Fail(sqlite3_errmsg(db_.get()));
    }
  }
  imagedb::StatementPtr Prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      Fail(sqlite3_errmsg(db_.get()));
    }
    return imagedb::StatementPtr(raw);
  }
  void Insert(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) Fail(sqlite3_errmsg(db_.get()));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  // Commits the rows, builds the indexes, and checks the whole file.
  void Finish() {
    for (const std::string& sql : later_) Exec(sql);
    Exec("COMMIT");
    auto check = Prepare("PRAGMA integrity_check");
    if (sqlite3_step(check.get()) != SQLITE_ROW ||
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0)), "ok") !=
            0) {
      Fail("does not pass the integrity check");
    }
    check.reset();
    db_.reset();
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw CommandError(path_ + " (the rebuilt file): " + what);
  }
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  const std::string path_;  // removed with this object, whatever happened
  std::unique_ptr<sqlite3, Closer> db_;
  std::vector<std::string> tables_;
  std::vector<std::string> later_;
};

// Copies every row of a table other than the image table; these have no second source.
void CopyWholeTable(imagedb::Connection& from, RebuiltFile& to, const std::string& table) {
  auto read = from.Prepare("SELECT * FROM " + QuoteSqlName(table));
  const int columns = sqlite3_column_count(read.get());
  std::string sql = "INSERT INTO " + QuoteSqlName(table) + " VALUES (";
  for (int i = 0; i < columns; ++i) sql += i == 0 ? "?" : ", ?";
  auto write = to.Prepare(sql + ")");
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i)
      sqlite3_bind_value(write.get(), i + 1, sqlite3_column_value(read.get(), i));
    to.Insert(write.get());
  }
  if (rc != SQLITE_DONE) {
    throw CommandError("table " + table + " cannot be read whole (" +
                       sqlite3_errmsg(from.handle()) +
                       "); repair takes only image rows from another database");
  }
}

struct Tally {
  int64_t read = 0, from_source = 0, kept_in_part = 0, lost = 0;
};

}  // namespace

int RunRepair(const Args& raw) {
  ParsedArgs args(raw, {{"from"}, {}});
  args.RequirePositional(1, 1, "DEST");
  const std::optional<std::string> from = args.Value("from");
  if (!from) throw UsageError("missing --from SOURCE, the database to take damaged rows from");
  const std::string& path = args.positional()[0];
  if (platform::Env::Default()->SameFile(path, *from)) {
    throw CommandError(path + ": is the same file as --from " + *from);
  }
  const base::SecretString password = ResolvePassword(args);
  PlayBackInterruptedWrite(path, password);
  const FileHeader header = ReadFileHeader(path);
  const std::string before = WriteStamp(path);
  auto damaged = OpenImageFile(path, password, Access::kRead);
  if (!HasImageTable(*damaged)) throw CommandError(path + ": the database has no image table");
  auto source = OpenImageFile(*from, password, Access::kRead, false);
  const bool source_has_table = HasImageTable(*source);
  const bool has_lastedit = HasImageColumn(*damaged, kLastEditColumn);

  const std::string rebuilt_path = path + "-repair";
  RebuiltFile rebuilt(rebuilt_path, password, header.plain, *damaged);
  Tally tally;
  std::string image_table;
  for (const std::string& table : rebuilt.tables()) {
    if (sqlite3_stricmp(table.c_str(), kImageTable) == 0) {
      image_table = table;
    } else {
      CopyWholeTable(*damaged, rebuilt, table);
    }
  }

  // The rows that read whole, rowid and every column as they are.
  std::unique_ptr<sqlite3_stmt, imagedb::StatementFinalizer> insert_row;
  const RowSurvey survey = SurveyImageRows(*damaged, [&](sqlite3_stmt* row) {
    const int columns = sqlite3_column_count(row);
    if (!insert_row) {
      std::string sql = "INSERT INTO " + QuoteSqlName(image_table) + " (rowid";
      for (int i = 1; i < columns; ++i) sql += ", " + QuoteSqlName(sqlite3_column_name(row, i));
      sql += ") VALUES (?";
      for (int i = 1; i < columns; ++i) sql += ", ?";
      insert_row = rebuilt.Prepare(sql + ")");
    }
    for (int i = 0; i < columns; ++i) {
      sqlite3_bind_value(insert_row.get(), i + 1, sqlite3_column_value(row, i));
    }
    rebuilt.Insert(insert_row.get());
    ++tally.read;
  });

  // The damaged rows: SOURCE's version when it is as new, else what can be read of them.
  auto insert_damaged = rebuilt.Prepare(
      "INSERT INTO " + QuoteSqlName(image_table) + " (rowid, IMG_CODIGO, IMG_IMAGEM" +
      (has_lastedit ? ", IMG_LASTEDIT) VALUES (?1, ?2, ?3, ?4)" : ") VALUES (?1, ?2, ?3)"));
  imagedb::StatementPtr lookup;
  if (source_has_table) {
    lookup = source->Prepare(std::string("SELECT ") +
                             (HasImageColumn(*source, kLastEditColumn) ? kLastEditColumn : "NULL") +
                             ", IMG_IMAGEM FROM imagens WHERE IMG_CODIGO = ?1");
  }
  auto time_text = [](std::optional<imagedb::DateTime> t) {
    return t ? imagedb::DateTimeToText(*t) : std::string("no time");
  };
  for (const DamagedRow& row : survey.damaged) {
    const std::string what = DescribeDamagedRow(row);
    if (!row.code) {
      ++tally.lost;
      std::printf("lost: %s: %s; their codes cannot be read, so %s cannot give them back\n",
                  what.c_str(), OneLine(row.reason).c_str(), from->c_str());
      continue;
    }
    int rc = SQLITE_DONE;
    if (lookup) {
      sqlite3_reset(lookup.get());
      sqlite3_bind_text(lookup.get(), 1, row.code->data(), static_cast<int>(row.code->size()),
                        SQLITE_TRANSIENT);
      rc = sqlite3_step(lookup.get());
    }
    std::optional<imagedb::DateTime> source_time;
    if (rc == SQLITE_ROW) {
      source_time = imagedb::Field::FromColumn(lookup.get(), 0, kLastEditColumn).DateTimeValue();
    }
    const bool older =
        rc == SQLITE_ROW && row.lastedit && source_time.value_or(0.0) < *row.lastedit;
    sqlite3_bind_int64(insert_damaged.get(), 1, row.rowid);
    sqlite3_bind_text(insert_damaged.get(), 2, row.code->data(), static_cast<int>(row.code->size()),
                      SQLITE_TRANSIENT);
    if (rc == SQLITE_ROW && !older) {
      sqlite3_bind_value(insert_damaged.get(), 3, sqlite3_column_value(lookup.get(), 1));
      if (has_lastedit) {
        sqlite3_bind_value(insert_damaged.get(), 4, sqlite3_column_value(lookup.get(), 0));
      }
      rebuilt.Insert(insert_damaged.get());
      ++tally.from_source;
      std::printf("taken from %s: %s (%s)\n", from->c_str(), what.c_str(),
                  time_text(source_time).c_str());
      continue;
    }
    // Kept with what can still be read of it: its code, and its time when that is readable.
    if (has_lastedit && row.lastedit) {
      const std::string text = imagedb::DateTimeToText(*row.lastedit);
      sqlite3_bind_text(insert_damaged.get(), 4, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
    rebuilt.Insert(insert_damaged.get());
    ++tally.kept_in_part;
    const std::string why =
        rc == SQLITE_ROW ? from->c_str() + std::string(" holds only an older version (") +
                               time_text(source_time) + ")"
        : rc == SQLITE_DONE ? from->c_str() + std::string(" does not hold it")
                            : "its copy in " + *from + " cannot be read either (" +
                                  OneLine(sqlite3_errmsg(source->handle())) + ")";
    std::printf("kept without its image: %s (%s): %s\n", what.c_str(),
                row.head_readable ? time_text(row.lastedit).c_str() : "time unreadable",
                why.c_str());
  }
  if (lookup) sqlite3_reset(lookup.get());
  insert_damaged.reset();
  insert_row.reset();
  rebuilt.Finish();
  damaged.reset();
  source.reset();

  // The one step that changes DEST.
  if (WriteStamp(path) != before) {
    throw CommandError(path +
                       ": another program wrote to it meanwhile; nothing changed, run "
                       "the repair again");
  }
  {
    auto target = OpenImageFile(path, password, Access::kWrite);
    sqlite3* db = target->handle();
    int on = 1;
    sqlite3_file_control(db, "main", codec::kCodecFcntlReadDamagedPages, &on);
    const int rc = codec::CodecReplaceMain(db, rebuilt_path.c_str(), password.data(),
                                           static_cast<int>(header.plain ? 0 : password.size()));
    if (rc != SQLITE_OK) {
      throw CommandError(path + ": " + imagedb::SqliteError(db, rc).what() +
                         " (the file is as it was)");
    }
    on = 0;
    sqlite3_file_control(db, "main", codec::kCodecFcntlReadDamagedPages, &on);
  }
  std::printf(
      "repaired %s: %lld rows read from it, %lld taken from %s, %lld kept without their "
      "image, %lld lost\n",
      path.c_str(), static_cast<long long>(tally.read), static_cast<long long>(tally.from_source),
      from->c_str(), static_cast<long long>(tally.kept_in_part),
      static_cast<long long>(tally.lost));
  if (tally.kept_in_part + tally.lost > 0) {
    throw CommandError(
        path + ": repaired, but " +
        Count(tally.kept_in_part + tally.lost, "damaged row is", "damaged rows are") +
        " not whole (see above)");
  }
  return 0;
}

}  // namespace imgsync::imgdb
