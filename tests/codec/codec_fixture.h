// Shared fixture of the codec tests: databases opened through the SQLite C API
// with the codec VFS, a table of rows big enough to span many pages, byte-level
// file access.
#ifndef IMGSYNC_TESTS_CRYPTO_CODEC_FIXTURE_H_
#define IMGSYNC_TESTS_CRYPTO_CODEC_FIXTURE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "codec/codec.h"
#include "codec/codec_context.h"
#include "crypto/cipher.h"
#include "imagedb/image_table.h"
#include "support/sqlite_handles.h"
#include "support/test_support.h"

namespace imgsync::codec {

// Hands every call to another cipher; tests override what they watch or break. It keeps
// the interface's batch of one page, so the codec encodes page by page through it.
class ForwardingCipher : public crypto::TADCipher {
 public:
  explicit ForwardingCipher(std::unique_ptr<crypto::TADCipher> inner) : inner_(std::move(inner)) {}
  void Clear() override { inner_->Clear(); }
  void Initialize(const uint8_t* p, size_t n, const uint8_t* s, size_t sn, int bits) override {
    inner_->Initialize(p, n, s, sn, bits);
  }
  crypto::ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool enc, uint32_t page,
                                uint32_t blocks) override {
    return inner_->Process(src, dst, enc, page, blocks);
  }

 private:
  std::unique_ptr<crypto::TADCipher> inner_;
};

// Installs a test cipher factory for its lifetime, so a failed assertion cannot leave it
// (and the test's captured locals) behind for the next test.
class ScopedFactory {
 public:
  explicit ScopedFactory(CipherFactory f) { SetCipherFactoryForTesting(std::move(f)); }
  ~ScopedFactory() { SetCipherFactoryForTesting(nullptr); }
  ScopedFactory(const ScopedFactory&) = delete;
  ScopedFactory& operator=(const ScopedFactory&) = delete;
};

using Db = test_support::SqliteDb;

inline constexpr char kPassword[] = "s3cr3t!x";
inline constexpr char kMarker[] = "PLAINTEXT-MARKER";
inline constexpr char kMagic[] = "SQLite format 3";

struct CodecError {
  int has = 0;
  std::string text;
  int code = 0;
};

class CodecFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterCodecVfs(); }

  std::string Path(const std::string& name = "db.sqlite") const { return dir_.File(name); }

  // Opens like the connection layer: open_v2, extended codes, key when not
  // empty.
  static Db Open(const std::string& path, const std::string& key) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    EXPECT_EQ(rc, SQLITE_OK);
    sqlite3_extended_result_codes(raw, 1);
    if (!key.empty()) {
      EXPECT_EQ(sqlite3_key(raw, key.data(), static_cast<int>(key.size())), 0);
    }
    return db;
  }

  static int Exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  static void MustExec(sqlite3* db, const std::string& sql) {
    ASSERT_EQ(Exec(db, sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  }

  // Creates the image table with rows whose images span several pages each.
  static void Fill(sqlite3* db, int rows, int first = 0) {
    MustExec(db, imagedb::kImageTableStatement);
    MustExec(db, "BEGIN");
    for (int i = first; i < first + rows; ++i) {
      MustExec(db, "INSERT INTO imagens VALUES('code" + std::to_string(i) +
                       "', '2013-05-02 14:07:09.250', randomblob(2500) || '" + kMarker + "')");
    }
    MustExec(db, "COMMIT");
  }

  // Every row as text (a digest of the image), or the error.
  static std::string Dump(sqlite3* db) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT IMG_CODIGO, IMG_LASTEDIT, length(IMG_IMAGEM), "
                           "hex(substr(IMG_IMAGEM, 1, 8)) FROM imagens ORDER BY 1",
                           -1, &st, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) {
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        out += c == 3 ? "\n" : "|";
      }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::string("error: ") + sqlite3_errmsg(db);
    return out;
  }

  // The first column of the first row, or the error code as "rc=N".
  static std::string Scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) return "rc=" + std::to_string(rc);
    rc = sqlite3_step(st);
    std::string out = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                                       : "rc=" + std::to_string(rc);
    sqlite3_finalize(st);
    return out;
  }

  static CodecError LastError(sqlite3* db) {
    CodecError e;
    const char* text = nullptr;
    int length = 0;
    e.has = CodecLastError(db, &text, &length, &e.code);
    if (e.has) e.text.assign(text, static_cast<size_t>(length));
    return e;
  }

  static std::string Bytes(const std::string& file, size_t offset, size_t n) {
    return test_support::ReadAll(file).substr(offset, n);
  }

  test_support::TempDir dir_;
};

}  // namespace imgsync::codec

#endif  // IMGSYNC_TESTS_CRYPTO_CODEC_FIXTURE_H_
