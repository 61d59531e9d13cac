// Arbitrary and mutated encrypted database files opened through the codec,
// checked with SQLite's integrity check, read row by row and written to.
// Nothing may crash or read out of bounds, whatever the pages hold.
//
// IMGSYNC_FUZZ_WRITE_SEEDS=DIR makes the target write its seed databases into
// DIR and exit.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "environment/image_password.h"
#include "imagedb/image_table.h"

namespace {

// Deleter for Db, so every handle Open returns is closed with sqlite3_close_v2 when it leaves
// scope, including the one Open drops on a failed key.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

// The password texts a file is opened with: the program's own, two other cipher
// families named by prefix, and a wrong one.
std::string PasswordText(int which) {
  const std::string own(imgsync::environment::ImageDatabasePassword().view());
  // The selector is the input's first byte, so for example 6 gives 6 % 4 = 2, the aes-ecb-256
  // prefix.
  switch (which % 4) {
    case 0:
      return own;
    case 1:
      return "aes-ctr-128:" + own;
    case 2:
      return "aes-ecb-256:" + own;
    default:
      return "wrong password";
  }
}

Db Open(const std::string& path, const std::string& password) {
  imgsync::codec::RegisterCodecVfs();
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  // A refused key closes the handle through Closer and yields null, which the caller takes as
  // "nothing to test".
  if (db && sqlite3_key(db.get(), password.data(), static_cast<int>(password.size())) != 0) {
    return nullptr;
  }
  return db;
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Steps through every row, touching every column.
void ReadAll(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return;
  // The row cap bounds the time a corrupt page chain that keeps yielding rows can take.
  for (int rows = 0; rows < 10000 && sqlite3_step(stmt) == SQLITE_ROW; ++rows) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      (void)sqlite3_column_bytes(stmt, c);
      (void)sqlite3_column_text(stmt, c);
    }
  }
  sqlite3_finalize(stmt);
}

// Each seed is built in a .tmp file and then copied behind one leading byte, the password index.
// That is the byte LLVMFuzzerTestOneInput reads back as data[0], so a seed opens with its own
// password; seed {1, 2} becomes file "p1r2".
void WriteSeeds(const std::string& dir) {
  struct Seed {
    int password;
    int rows;
  } seeds[] = {{0, 0}, {0, 3}, {1, 2}, {2, 2}};
  for (const Seed& s : seeds) {
    const std::string path = dir + "/p" + std::to_string(s.password) + "r" + std::to_string(s.rows);
    const std::string tmp = path + ".tmp";
    std::remove(tmp.c_str());
    {
      Db db = Open(tmp, PasswordText(s.password));
      // Set before the table exists, so it applies to the new file.
      Exec(db.get(), "PRAGMA page_size = 1024");
      Exec(db.get(), imgsync::imagedb::kImageTableStatement);
      for (int i = 0; i < s.rows; ++i) {
        const std::string sql = "INSERT INTO imagens VALUES ('code" + std::to_string(i) +
                                "', '2013-05-02 14:07:09.250', randomblob(" +
                                std::to_string(i == 1 ? 1500 : 40) + "))";
        Exec(db.get(), sql.c_str());
      }
    }
    FILE* in = std::fopen(tmp.c_str(), "rb");
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fputc(s.password, out);
    for (int c; in != nullptr && (c = std::fgetc(in)) != EOF;) std::fputc(c, out);
    if (in != nullptr) std::fclose(in);
    std::fclose(out);
    std::remove(tmp.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("IMGSYNC_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no password byte to read.
  if (size == 0) return 0;
  // Computed once per process; the pid keeps parallel workers' files apart, and /dev/shm is used
  // when writable to stay off the disk.
  static const std::string path =
      (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
      "/imgsync-codec-fuzz-" + std::to_string(getpid()) + ".sqlite";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  {
    Db db = Open(path, PasswordText(data[0]));
    if (db) {
      // The memory journal leaves no journal file beside the database.
      Exec(db.get(), "PRAGMA locking_mode = EXCLUSIVE");
      Exec(db.get(), "PRAGMA journal_mode = MEMORY");
      ReadAll(db.get(), "PRAGMA integrity_check");
      ReadAll(db.get(), "SELECT * FROM Imagens");
      // The replaced row carries 1500 bytes, enough to need overflow pages at small page sizes.
      Exec(db.get(), "BEGIN");
      Exec(db.get(),
           "INSERT OR REPLACE INTO Imagens VALUES ('fuzz', '2020-01-01', "
           "zeroblob(1500))");
      Exec(db.get(), "UPDATE Imagens SET IMG_LASTEDIT = '2021-01-01'");
      Exec(db.get(), "COMMIT");
      const char* text = nullptr;
      int length = 0, code = 0;
      // When the codec has recorded an error, its text must begin with "Cipher: "; any other text,
      // or none, is a finding.
      if (imgsync::codec::CodecLastError(db.get(), &text, &length, &code) == 1 &&
          (text == nullptr || std::string(text, length).rfind("Cipher: ", 0) != 0)) {
        std::abort();
      }
    }
  }
  // Runs after the inner scope has closed the database.
  std::remove(path.c_str());
  return 0;
}
