// A process that knows SQLite and nothing of the codec, to load imgcodec.dll into, in place
// of the sqlite3 shell (whose source the pinned SQLite package does not carry). Each
// argument is one step, as a line of the shell would be:
//   .load FILE   sqlite3_load_extension(db, FILE, nullptr, &error) on the open connection
//   .open FILE   closes the connection and opens FILE in a new one
//   .headers on  from then on each statement's rows follow a line of its column names
//   anything else: SQL; each row is printed as its columns joined by '|'
// It starts on an in-memory database, as the shell does. A failed step prints
// "Error: <text>" on standard error and the next steps still run; the exit status is 1 when
// any step failed.
#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace {

// path is UTF-8, as SQLite takes it.
bool Open(const char* path, sqlite3** db) {
  if (sqlite3_open(path, db) != SQLITE_OK) {
    std::fprintf(stderr, "Error: cannot open %s: %s\n", path, sqlite3_errmsg(*db));
    return false;
  }
  // As the shell does for .load: extensions may be loaded through the C call only.
  sqlite3_enable_load_extension(*db, 1);
  return true;
}

bool Run(sqlite3* db, const std::string& sql, bool headers) {
  const char* rest = sql.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &stmt, &rest) != SQLITE_OK) {
      std::fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
      return false;
    }
    if (stmt == nullptr) continue;  // blanks or a comment
    int rc;
    bool first = true;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (headers && first) {
        std::string names;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          // A column without a name shows as "(null)", which no client should be given.
          const char* name = sqlite3_column_name(stmt, i);
          names += (i > 0 ? "|" : "") + std::string(name != nullptr ? name : "(null)");
        }
        std::printf("%s\n", names.c_str());
      }
      first = false;
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row += (i > 0 ? "|" : "") + std::string(text != nullptr ? text : "");
      }
      std::printf("%s\n", row.c_str());
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3* db = nullptr;
  bool ok = Open(":memory:", &db);
  bool headers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step.rfind(".load ", 0) == 0) {
      char* error = nullptr;
      if (sqlite3_load_extension(db, step.c_str() + 6, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "Error: %s\n", error != nullptr ? error : "?");
        ok = false;
      }
      sqlite3_free(error);
    } else if (step == ".headers on") {
      headers = true;
    } else if (step.rfind(".open ", 0) == 0) {
      sqlite3_close(db);
      ok = Open(step.c_str() + 6, &db) && ok;
    } else {
      ok = Run(db, step, headers) && ok;
    }
    std::fflush(stdout);
    std::fflush(stderr);
  }
  sqlite3_close(db);
  return ok ? 0 : 1;
}
