// Sample image databases for the demo, and a report of what a run changed.
//
//   imgsync_sample make SOURCE DEST [ROWS]   writes a source database of ROWS images
//                                            (default 300) and an older destination
//   imgsync_sample diff BEFORE AFTER         compares two states of a destination
//
// Existing files at SOURCE and DEST are replaced. The destination is written the way an
// older version left it: its image table has no IMG_LASTEDIT column, it holds some of the
// source's codes with other image bytes and a few codes of its own, and its file time is
// set in the middle of the source's edit times, so a run migrates it, updates the rows
// edited after that time, inserts the missing ones and leaves the rest alone.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Opens the file read-write and creates it when missing. The handle is wrapped before the result
// code is checked, because sqlite3_open_v2 can return a connection even when it fails. That
// connection must still be closed, and it can supply the error text.
DbPtr OpenDatabase(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error(path + ": " + (raw ? sqlite3_errmsg(raw) : "cannot open"));
  }
  return db;
}

// Runs SQL that returns no rows. SQLite allocates the error text, so it is copied into message
// before sqlite3_free, then thrown with the SQL appended.
void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql);
  }
}

StmtPtr Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  // Passing -1 makes SQLite read the SQL up to its terminating NUL.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql);
  }
  return StmtPtr(raw);
}

void StepDone(sqlite3* db, sqlite3_stmt* stmt) {
  // Only for statements that return no rows; any other step result throws with the connection's
  // current error text.
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  // Reset and clear bindings so one prepared insert can be reused for the next row. Clearing
  // matters because MakeSamples skips binding the edit time for rows that have none; without it,
  // the previous row's time would stay bound instead of NULL.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

// Deterministic image bytes: a small header and a pseudo-random body, different per code
// and per variant.
std::string ImageBytes(uint32_t seed, size_t size) {
  std::string bytes = "\x89SAMPLE\r\n\x1a\n";
  // The bytes depend only on seed and size, so a run always gives the same images. Each round
  // shifts and xors x three times and appends its low byte until size is reached.
  uint32_t x = seed * 2654435761u + 12345u;
  while (bytes.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes += static_cast<char>(x & 0xFF);
  }
  return bytes;
}

// The stored date-time form, to the millisecond.
std::string DateTimeText(int day, int hour, int minute, int second, int ms) {
  char text[32];
  // Fixed-width, zero-padded fields make these strings sort as text in the same order as in time.
  // Year and month are fixed, so only day varies by date.
  std::snprintf(text, sizeof text, "2024-01-%02d %02d:%02d:%02d.%03d", day, hour, minute, second,
                ms);
  return text;
}

struct SampleRow {
  std::string code;
  std::optional<std::string> last_edit;
};

// Codes with a quote and with accented letters sit among plain ones.
std::vector<SampleRow> SourceRows(int count) {
  const char* special[] = {"D'ÁGUA",  "JOÃO'S",   "AÇÚCAR-01", "CAFÉ",    "O'NEIL",
                           "CORAÇÃO", "MAÇÃ'12",  "ÉPOCA",     "PÃO''X",  "ÍNDIO"};
  std::vector<SampleRow> rows;
  for (int i = 0; i < count; ++i) {
    SampleRow row;
    const int special_count = static_cast<int>(std::size(special));
    // Rows 7, 36, 65 and so on take the special codes in turn until the list runs out. Other rows
    // get IMG plus the 1-based index, so i = 0 gives IMG00001.
    if (i % 29 == 7 && i / 29 < special_count) {
      row.code = special[i / 29];
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "IMG%05d", i + 1);
      row.code = code;
    }
    // Edit times spread over 1-13 January 2024; every 41st row has none.
    if (i % 41 != 5) {
      // hours stays below 300 because i < count, and std::max guards count 0. For count 300, i =
      // 150 gives 150 hours, which is day 7 at 06:00; the last row, i = 299, gives day 13 at
      // 11:00.
      const int hours = i * 300 / std::max(count, 1);
      row.last_edit = DateTimeText(1 + hours / 24, hours % 24, (i * 7) % 60, (i * 13) % 60,
                                   (i * 37) % 1000);
    }
    rows.push_back(row);
  }
  return rows;
}

void MakeSamples(const std::string& source_path, const std::string& dest_path, int count) {
  // Removing the files first makes every run start from empty databases rather than adding to
  // earlier data.
  std::filesystem::remove(source_path);
  std::filesystem::remove(dest_path);
  const std::vector<SampleRow> rows = SourceRows(count);
  {
    DbPtr db = OpenDatabase(source_path);
    Exec(db.get(),
         "CREATE TABLE if not exists \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT "
         "NULL DEFAULT (null), \"IMG_LASTEDIT\" DATETIME,\"IMG_IMAGEM\" BLOB)");
    Exec(db.get(), "BEGIN");
    // SQLite matches table names without regard to case, so Imagens reaches the table created as
    // imagens.
    StmtPtr insert = Prepare(
        db.get(), "INSERT INTO Imagens (IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM) VALUES (?, ?, ?)");
    for (size_t i = 0; i < rows.size(); ++i) {
      // Sizes run from 200 to 3999 bytes, and seed i ties each image to its row.
      const std::string image = ImageBytes(static_cast<uint32_t>(i), 200 + (i * 97) % 3800);
      sqlite3_bind_text(insert.get(), 1, rows[i].code.c_str(), -1, SQLITE_TRANSIENT);
      if (rows[i].last_edit) {
        sqlite3_bind_text(insert.get(), 2, rows[i].last_edit->c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_blob(insert.get(), 3, image.data(), static_cast<int>(image.size()),
                        SQLITE_TRANSIENT);
      StepDone(db.get(), insert.get());
    }
    Exec(db.get(), "COMMIT");
  }
  {
    DbPtr db = OpenDatabase(dest_path);
    Exec(db.get(),
         "CREATE TABLE \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT NULL DEFAULT "
         "(null), \"IMG_IMAGEM\" BLOB)");
    Exec(db.get(), "BEGIN");
    StmtPtr insert = Prepare(db.get(), "INSERT INTO Imagens (IMG_CODIGO, IMG_IMAGEM) VALUES (?, ?)");
    const auto add = [&](const std::string& code, const std::string& image) {
      sqlite3_bind_text(insert.get(), 1, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert.get(), 2, image.data(), static_cast<int>(image.size()),
                        SQLITE_TRANSIENT);
      StepDone(db.get(), insert.get());
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      // Keeps rows with i % 3 == 1 and every code holding a quote. Their seeds are offset by
      // 100000 and their size is a fixed 300, so their bytes differ from the source's.
      if (i % 3 == 1 || rows[i].code.find('\'') != std::string::npos) {
        add(rows[i].code, ImageBytes(static_cast<uint32_t>(i) + 100000u, 300));
      }
    }
    // OLD001 to OLD005 exist only in the destination; the diff lists them under REMOVED if a run
    // deletes them.
    for (int i = 1; i <= 5; ++i) {
      char code[16];
      std::snprintf(code, sizeof code, "OLD%03d", i);
      add(code, ImageBytes(200000u + i, 500));
    }
    Exec(db.get(), "COMMIT");
  }
  // Written on 7 January 2024 at noon (local time), between the source's edits.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0; tm_isdst -1 lets mktime decide whether daylight
  // saving applies.
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 7;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const auto written = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  std::filesystem::last_write_time(
      dest_path, std::chrono::file_clock::from_sys(written));
  // (count + 35) / 41 counts the i in [0, count) with i % 41 == 5. For count 300 that is 8 rows
  // (5, 46, …, 292), and it is 0 when count is under 6.
  std::printf("source      %s: %d rows (%d without a last-edit time)\n", source_path.c_str(),
              count, (count + 35) / 41);
  std::printf("destination %s: older form (no IMG_LASTEDIT), file time 2024-01-07 12:00\n",
              dest_path.c_str());
}

struct StoredRow {
  std::optional<std::string> last_edit;
  std::string image;
};

bool HasLastEditColumn(sqlite3* db) {
  // In table_info rows, column 1 holds the column name; it is matched against IMG_LASTEDIT without
  // regard to case.
  StmtPtr info = Prepare(db, "PRAGMA table_info(Imagens)");
  while (sqlite3_step(info.get()) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
    if (name != nullptr && sqlite3_stricmp(name, "IMG_LASTEDIT") == 0) return true;
  }
  return false;
}

std::map<std::string, StoredRow> ReadRows(const std::string& path, bool* has_column) {
  // Checked first because OpenDatabase would otherwise create an empty database at a mistyped
  // path.
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error(path + ": no such file");
  DbPtr db = OpenDatabase(path);
  *has_column = HasLastEditColumn(db.get());
  StmtPtr select = Prepare(db.get(), *has_column
                                         ? "SELECT IMG_CODIGO, IMG_IMAGEM, IMG_LASTEDIT FROM Imagens"
                                         : "SELECT IMG_CODIGO, IMG_IMAGEM FROM Imagens");
  std::map<std::string, StoredRow> rows;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    StoredRow row;
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(select.get(), 1));
    // A zero-length blob can come back as a null pointer, so "" with length 0 is used then. The
    // bytes are copied because the column pointer is valid only until the next step.
    row.image.assign(blob ? blob : "", sqlite3_column_bytes(select.get(), 1));
    if (*has_column && sqlite3_column_type(select.get(), 2) != SQLITE_NULL) {
      row.last_edit = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 2));
    }
    // Keyed by code in a std::map, so the report lists codes in sorted order.
    rows[reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0))] = row;
  }
  return rows;
}

void Diff(const std::string& before_path, const std::string& after_path) {
  bool before_column = false, after_column = false;
  const auto before = ReadRows(before_path, &before_column);
  const auto after = ReadRows(after_path, &after_column);
  std::vector<std::string> inserted, updated, removed;
  size_t unchanged = 0;
  // Rows only in after count as inserted. Rows in both count as updated when the image bytes
  // differ, or when before already had IMG_LASTEDIT and the time changed. Without that column
  // every before time is empty, so comparing times after a migration would mark every row updated.
  for (const auto& [code, row] : after) {
    auto old = before.find(code);
    if (old == before.end()) {
      inserted.push_back(code);
    } else if (old->second.image != row.image ||
               (before_column && old->second.last_edit != row.last_edit)) {
      updated.push_back(code);
    } else {
      ++unchanged;
    }
  }
  for (const auto& [code, row] : before) {
    if (!after.count(code)) removed.push_back(code);
  }
  // Prints the count, then at most the first 8 codes, ending with "..." when more exist.
  const auto list = [](const char* what, const std::vector<std::string>& codes) {
    std::printf("  %-10s %4zu", what, codes.size());
    for (size_t i = 0; i < codes.size() && i < 8; ++i) std::printf(" %s", codes[i].c_str());
    std::printf("%s\n", codes.size() > 8 ? " ..." : "");
  };
  std::printf("destination: %zu rows before, %zu rows after\n", before.size(), after.size());
  // Reported only when the column is absent before and present after.
  if (!before_column && after_column) std::printf("  IMG_LASTEDIT column added (migration)\n");
  list("inserted", inserted);
  list("updated", updated);
  std::printf("  %-10s %4zu\n", "unchanged", unchanged);
  if (!removed.empty()) list("REMOVED", removed);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    // ROWS is read with atoi, so text that is not a number gives 0 rows.
    if (mode == "make" && (argc == 4 || argc == 5)) {
      MakeSamples(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 300);
      return 0;
    }
    if (mode == "diff" && argc == 4) {
      Diff(argv[2], argv[3]);
      return 0;
    }
    std::fprintf(stderr,
                 "usage: %s make SOURCE DEST [ROWS]\n"
                 "       %s diff BEFORE AFTER\n",
                 argv[0], argv[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "imgsync_sample: %s\n", e.what());
  }
  // Both bad usage and any thrown error end with status 2; only a completed make or diff returns
  // 0.
  return 2;
}
