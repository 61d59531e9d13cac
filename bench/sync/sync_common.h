// Shared pieces of the sync benchmark's small programs: RAII handles, the connection
// settings of an image database, the lean copy loop, the row digest and the row-by-row
// copy that makes keyed copies of the plain scenario files.
//
// Header-only on purpose: each program compiles it against the <sqlite3.h> of the
// library it links (Debian's libsqlite3 or libsqlcipher), so no object file is ever
// shared between the two engines.
#ifndef IMGSYNC_BENCH_SYNC_SYNC_COMMON_H_
#define IMGSYNC_BENCH_SYNC_SYNC_COMMON_H_

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "imagedb/image_table.h"

namespace imgsync::bench {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Hands a freshly opened handle its key (and whatever the engine needs right after it).
// Throws on failure. An empty function opens the file unkeyed.
using KeyHook = std::function<void(sqlite3*)>;

[[noreturn]] inline void Fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "no handle"));
}

inline void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw std::runtime_error(sql + ": " + msg);
  }
}

inline Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Fail(db, sql);
  return Stmt(s);
}

inline void StepDone(sqlite3* db, sqlite3_stmt* s, const char* what) {
  if (sqlite3_step(s) != SQLITE_DONE) Fail(db, what);
  sqlite3_reset(s);
}

inline constexpr const char* kCreateTable = imgsync::imagedb::kImageTableStatement;

// How a loop's connections guard the destination against a crash.
enum class Durability {
  // The product's settings: a rollback journal and synchronous FULL.
  kCrashSafe,
  // No journal and no sync, as the product ran before it had a journal: the floor of
  // what a copy loop pays in system calls, kept so that figures of two machines show how
  // much of a run crash safety costs on each.
  kNoJournal,
};

// Opens (creating when missing) with the image database connection's settings, in the
// order the product sends them. vfs may be null for the default VFS.
inline Db OpenImageDb(const std::string& path, const KeyHook& key, const char* vfs = nullptr,
                      Durability durability = Durability::kCrashSafe) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  Db db(raw);
  if (rc != SQLITE_OK) Fail(raw, "open " + path);
  sqlite3_extended_result_codes(raw, 1);
  if (key) key(raw);
  const bool safe = durability == Durability::kCrashSafe;
  for (const char* pragma :
       {"PRAGMA encoding = \"UTF-8\"", "PRAGMA cache_size = 10000",
        "PRAGMA locking_mode = Exclusive",
        safe ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF",
        safe ? "PRAGMA journal_mode = DELETE" : "PRAGMA journal_mode = OFF",
        "PRAGMA foreign_keys = On", "PRAGMA page_size = 1024", "PRAGMA temp_store=1"}) {
    Exec(raw, pragma);
  }
  return db;
}

struct LoopCounts {
  int64_t rows = 0, inserted = 0, updated = 0, skipped = 0, image_bytes = 0;
};

// The leanest plain form of the copy run: the source walked in key order, one prepared
// lookup per row, a bound INSERT or UPDATE, one transaction on the destination, and the
// image read only for rows that are copied. Last-edit texts of one format compare as
// times when compared as text; a missing destination time is older than any.
inline LoopCounts SyncLoop(sqlite3* src, sqlite3* dst) {
  LoopCounts n;
  Exec(src, "BEGIN");
  Exec(dst, "BEGIN");
  Stmt walk =
      Prepare(src, "SELECT rowid, IMG_CODIGO, IMG_LASTEDIT FROM imagens ORDER BY IMG_CODIGO");
  Stmt image = Prepare(src, "SELECT IMG_IMAGEM FROM imagens WHERE rowid = ?1");
  Stmt lookup = Prepare(dst, "SELECT IMG_LASTEDIT FROM imagens WHERE IMG_CODIGO = ?1");
  Stmt insert = Prepare(
      dst, "INSERT INTO imagens (IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM) VALUES (?1, ?2, ?3)");
  Stmt update =
      Prepare(dst, "UPDATE imagens SET IMG_IMAGEM = ?3, IMG_LASTEDIT = ?2 WHERE IMG_CODIGO = ?1");
  int rc;
  while ((rc = sqlite3_step(walk.get())) == SQLITE_ROW) {
    ++n.rows;
    const void* code = sqlite3_column_text(walk.get(), 1);
    int code_len = sqlite3_column_bytes(walk.get(), 1);
    const char* src_time = reinterpret_cast<const char*>(sqlite3_column_text(walk.get(), 2));
    int src_time_len = sqlite3_column_bytes(walk.get(), 2);
    sqlite3_bind_text(lookup.get(), 1, static_cast<const char*>(code), code_len, SQLITE_STATIC);
    sqlite3_stmt* write = insert.get();
    rc = sqlite3_step(lookup.get());
    if (rc == SQLITE_ROW) {
      const char* dst_time = reinterpret_cast<const char*>(sqlite3_column_text(lookup.get(), 0));
      bool newer = src_time && (!dst_time || std::strcmp(dst_time, src_time) < 0);
      write = newer ? update.get() : nullptr;
    } else if (rc != SQLITE_DONE) {
      Fail(dst, "lookup");
    }
    sqlite3_reset(lookup.get());
    if (!write) {
      ++n.skipped;
      continue;
    }
    sqlite3_bind_int64(image.get(), 1, sqlite3_column_int64(walk.get(), 0));
    if (sqlite3_step(image.get()) != SQLITE_ROW) Fail(src, "image read");
    const void* bytes = sqlite3_column_blob(image.get(), 0);
    int size = sqlite3_column_bytes(image.get(), 0);
    n.image_bytes += size;
    sqlite3_bind_text(write, 1, static_cast<const char*>(code), code_len, SQLITE_STATIC);
    if (src_time) {
      sqlite3_bind_text(write, 2, src_time, src_time_len, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(write, 2);
    }
    sqlite3_bind_blob(write, 3, bytes ? bytes : "", size, SQLITE_STATIC);
    StepDone(dst, write, write == insert.get() ? "insert" : "update");
    sqlite3_reset(image.get());
    ++(write == insert.get() ? n.inserted : n.updated);
  }
  if (rc != SQLITE_DONE) Fail(src, "walk");
  walk.reset();
  image.reset();
  lookup.reset();
  insert.reset();
  update.reset();
  Exec(dst, "COMMIT");
  Exec(src, "COMMIT");
  return n;
}

// A 64-bit digest of every row in key order: code, the last-edit value with its storage
// class, and the image bytes with their storage class. Two tables have the same digest
// when they hold the same rows with the same stored values.
class Digest {
 public:
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    Mix(n);
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      Mix(w);
      p += 8;
      n -= 8;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    Mix(tail);
  }
  void Mix(uint64_t w) {
    h_ ^= w;
    h_ *= 0x9E3779B97F4A7C15ull;
    h_ ^= h_ >> 29;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0x243F6A8885A308D3ull;
};

struct TableDigest {
  int64_t rows = 0;
  uint64_t digest = 0;
};

inline TableDigest DigestTable(sqlite3* db) {
  Stmt s =
      Prepare(db, "SELECT IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM FROM imagens ORDER BY IMG_CODIGO");
  Digest d;
  TableDigest out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    ++out.rows;
    for (int c = 0; c < 3; ++c) {
      int type = sqlite3_column_type(s.get(), c);
      d.Mix(static_cast<uint64_t>(type));
      const void* p = type == SQLITE_BLOB
                          ? sqlite3_column_blob(s.get(), c)
                          : static_cast<const void*>(sqlite3_column_text(s.get(), c));
      d.Add(p, p ? static_cast<size_t>(sqlite3_column_bytes(s.get(), c)) : 0);
    }
  }
  if (rc != SQLITE_DONE) Fail(db, "digest");
  out.digest = d.value();
  return out;
}

// Copies every row of a plain file, in the order it was written, into a new keyed file
// made with the image database settings. A failure leaves a partial output file behind;
// the caller removes it.
inline void CopyIntoKeyed(const std::string& plain_path, const char* plain_vfs,
                          const std::string& keyed_path, const KeyHook& key) {
  std::remove(keyed_path.c_str());
  Db in = OpenImageDb(plain_path, nullptr, plain_vfs);
  Db out = OpenImageDb(keyed_path, key);
  Exec(out.get(), kCreateTable);
  Exec(out.get(), "BEGIN");
  Stmt read =
      Prepare(in.get(), "SELECT IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM FROM imagens ORDER BY rowid");
  Stmt write = Prepare(
      out.get(), "INSERT INTO imagens (IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM) VALUES (?1, ?2, ?3)");
  int rc;
  while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
    for (int c = 0; c < 3; ++c)
      sqlite3_bind_value(write.get(), c + 1, sqlite3_column_value(read.get(), c));
    StepDone(out.get(), write.get(), "insert");
  }
  if (rc != SQLITE_DONE) Fail(in.get(), "read");
  read.reset();
  write.reset();
  Exec(out.get(), "COMMIT");
}

// The command line shared by the loop programs:
//   PROG SRC DST            the copy loop; prints its counts
//   PROG --no-journal SRC DST  the copy loop without journal or sync
//   PROG --digest FILE      prints "rows digest"
//   PROG --encrypt PLAIN OUT   a keyed copy of a plain file
//   PROG --exec FILE SQL    runs SQL on a keyed file (e.g. to age rows for a re-run)
//   PROG --leaves FILE      prints how many leaf pages the image table has
inline int LoopMain(int argc, char** argv, const KeyHook& key, const char* plain_vfs) {
  try {
    Durability durability = Durability::kCrashSafe;
    if (argc == 4 && std::strcmp(argv[1], "--no-journal") == 0) {
      durability = Durability::kNoJournal;
      --argc;
      ++argv;
    }
    if (argc == 3 && std::strcmp(argv[1], "--digest") == 0) {
      Db db = OpenImageDb(argv[2], key);
      TableDigest t = DigestTable(db.get());
      std::printf("%lld %016llx\n", static_cast<long long>(t.rows),
                  static_cast<unsigned long long>(t.digest));
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--encrypt") == 0) {
      CopyIntoKeyed(argv[2], plain_vfs, argv[3], key);
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--exec") == 0) {
      Db db = OpenImageDb(argv[2], key);
      Exec(db.get(), argv[3]);
      std::printf("changes=%d\n", sqlite3_changes(db.get()));
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--leaves") == 0) {
      Db db = OpenImageDb(argv[2], key);
      Stmt count = Prepare(
          db.get(), "SELECT count(*) FROM dbstat WHERE name = 'imagens' AND pagetype = 'leaf'");
      if (sqlite3_step(count.get()) != SQLITE_ROW) Fail(db.get(), "dbstat");
      std::printf("%lld\n", static_cast<long long>(sqlite3_column_int64(count.get(), 0)));
      return 0;
    }
    if (argc == 3 && argv[1][0] != '-') {
      Db src = OpenImageDb(argv[1], key, nullptr, durability);
      Db dst = OpenImageDb(argv[2], key, nullptr, durability);
      LoopCounts n = SyncLoop(src.get(), dst.get());
      std::printf("rows=%lld inserted=%lld updated=%lld skipped=%lld image_bytes=%lld\n",
                  static_cast<long long>(n.rows), static_cast<long long>(n.inserted),
                  static_cast<long long>(n.updated), static_cast<long long>(n.skipped),
                  static_cast<long long>(n.image_bytes));
      return 0;
    }
    std::fprintf(stderr,
                 "usage: %s [--no-journal] SRC DST | --digest FILE | --encrypt PLAIN OUT | "
                 "--exec FILE SQL | --leaves FILE\n",
                 argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
}

}  // namespace imgsync::bench

#endif  // IMGSYNC_BENCH_SYNC_SYNC_COMMON_H_
