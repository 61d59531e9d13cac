// Password change. Every page is re-encoded by letting SQLite rewrite the whole
// file in one journaled transaction (VACUUM): pages are decoded with the read
// context (old password) and written with the write context (new password),
// while journal images stay readable with the old one. A different reserved-byte
// count needs a rebuild: growing goes through VACUUM with the new reserve
// requested; SQLite never lowers it that way, so shrinking rebuilds the content
// in a new file that has the new reserve from its first write and copies that
// file back over the database with the backup API (again one journaled
// transaction).
//
// Why a change cut short at any moment (a kill, a power loss, an I/O error, a full
// disk) leaves the file under exactly one of the two passwords:
// - The database file changes only inside that one transaction. Until its commit
//   (the journal header zeroed, or the journal deleted) the journal holds the old
//   image of every page written, under the old password, and its header carries
//   a key check and the salt of those images.
// - The next opener plays the journal back only when its key passes that check
//   (an opener without a key plays the stored images back as they are, which is
//   the old file too). Any other key is refused with the codec's error before
//   SQLite reads or writes a byte, so the files wait for the right opener.
// - After the commit the file is the new one; the old password no longer opens it.
// - SQLite's scratch files on the way (the VACUUM copy, statement journals) are
//   encrypted by the VFS; the rebuild file is under a one-time key (see
//   RebuildThroughNewFile).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/secret_string.h"
#include "base/sql_name.h"
#include "codec/attach_key.h"
#include "codec/codec.h"
#include "codec/codec_context.h"
#include "codec/codec_internal.h"
#include "codec/file_state.h"
#include "codec/raw_file.h"
#include "codec/sqlite_api.h"
#include "codec/sqlite_handles.h"

namespace imgsync::codec {
namespace {

constexpr char kRebuildSchema[] = "imgsync_rekey";

int Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

using base::QuoteSqlName;

// Runs a query and collects its first column (and second, when asked) as text.
int Collect(sqlite3* db, const std::string& sql, std::vector<std::vector<std::string>>* rows,
            int columns) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < columns; ++i) {
      const unsigned char* text = sqlite3_column_text(stmt.get(), i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows->push_back(std::move(row));
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int QueryInt(sqlite3* db, const std::string& sql, int64_t* value) {
  std::vector<std::vector<std::string>> rows;
  int rc = Collect(db, sql, &rows, 1);
  if (rc == SQLITE_OK && !rows.empty()) *value = std::stoll(rows[0][0]);
  return rc;
}

// The stored text of a schema object ("CREATE TABLE name ...", "CREATE UNIQUE INDEX name ...") with
// the rebuild schema put in front of its name.
bool QualifySql(const std::string& sql, std::string* out) {
  static const char* const kPrefixes[] = {"CREATE TABLE ", "CREATE INDEX ", "CREATE UNIQUE INDEX ",
                                          "CREATE VIEW ", "CREATE TRIGGER "};
  for (const char* prefix : kPrefixes) {
    const std::string p = prefix;
    if (sql.compare(0, p.size(), p) == 0) {
      *out = p + QuoteSqlName(kRebuildSchema) + "." + sql.substr(p.size());
      return true;
    }
  }
  return false;
}

bool IsWal(sqlite3* db) {
  std::vector<std::vector<std::string>> rows;
  return Collect(db, "PRAGMA main.journal_mode", &rows, 1) == SQLITE_OK && !rows.empty() &&
         rows[0][0] == "wal";
}

// Gives the rebuild database main's value of a header field that a pragma reads and sets.
int CopyHeaderValue(sqlite3* db, const char* pragma) {
  int64_t value = 0;
  int rc = QueryInt(db, std::string("PRAGMA main.") + pragma, &value);
  if (rc != SQLITE_OK) return rc;
  return Exec(
      db, "PRAGMA " + QuoteSqlName(kRebuildSchema) + "." + pragma + " = " + std::to_string(value));
}

// Creates each table of main in the rebuild database and copies its rows.
int CopyTables(sqlite3* db) {
  std::vector<std::vector<std::string>> tables;
  int rc = Collect(db,
                   "SELECT name, sql FROM main.sqlite_schema WHERE type = 'table' AND "
                   "sql NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY "
                   "rowid",
                   &tables, 2);
  if (rc != SQLITE_OK) return rc;
  for (const auto& t : tables) {
    std::string sql;
    if (t[1].rfind("CREATE VIRTUAL TABLE", 0) == 0 || !QualifySql(t[1], &sql)) {
      return SQLITE_ERROR;
    }
    if ((rc = Exec(db, sql)) != SQLITE_OK) return rc;
    rc = Exec(db, "INSERT INTO " + QuoteSqlName(kRebuildSchema) + "." + QuoteSqlName(t[0]) +
                      " SELECT * FROM main." + QuoteSqlName(t[0]));
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The AUTOINCREMENT counters, which the rows copied do not carry.
int CopySequence(sqlite3* db) {
  std::vector<std::vector<std::string>> seq;
  int rc = Collect(db, "SELECT 1 FROM main.sqlite_schema WHERE name = 'sqlite_sequence'", &seq, 1);
  if (rc != SQLITE_OK || seq.empty()) return rc;
  const std::string target = QuoteSqlName(kRebuildSchema);
  return Exec(db, "DELETE FROM " + target + ".sqlite_sequence; INSERT INTO " + target +
                      ".sqlite_sequence SELECT * FROM main.sqlite_sequence");
}

// Indexes, views and triggers, once the rows are in (triggers last, so none fires on the copy).
int CopyOtherSchema(sqlite3* db) {
  std::vector<std::vector<std::string>> others;
  int rc = Collect(db,
                   "SELECT sql FROM main.sqlite_schema WHERE type IN ('index', 'view', "
                   "'trigger') AND sql NOT NULL ORDER BY type = 'trigger', rowid",
                   &others, 1);
  if (rc != SQLITE_OK) return rc;
  for (const auto& o : others) {
    std::string sql;
    if (!QualifySql(o[0], &sql)) return SQLITE_ERROR;
    if ((rc = Exec(db, sql)) != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Copies schema and rows of main into the attached, still empty rebuild database, in one
// transaction.
int CopyContent(sqlite3* db) {
  for (const char* pragma : {"page_size", "auto_vacuum"}) {
    if (int rc = CopyHeaderValue(db, pragma); rc != SQLITE_OK) return rc;
  }
  int rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  auto copy = [db] {
    int rc = CopyTables(db);
    if (rc == SQLITE_OK) rc = CopySequence(db);
    if (rc == SQLITE_OK) rc = CopyOtherSchema(db);
    for (const char* pragma : {"user_version", "application_id"}) {
      if (rc == SQLITE_OK) rc = CopyHeaderValue(db, pragma);
    }
    return rc;
  };
  rc = copy();
  if (rc != SQLITE_OK) {
    Exec(db, "ROLLBACK");
    return rc;
  }
  return Exec(db, "COMMIT");
}

int IndexOf(sqlite3* db, const char* schema) {
  for (int i = 0; const char* name = sqlite3_db_name(db, i); ++i) {
    if (sqlite3_stricmp(name, schema) == 0) return i;
  }
  return -1;
}

// The cipher whose envelope is reserve bytes: the rebuild file's, whatever the new key's.
const char* CipherWithEnvelope(int reserve) {
  switch (reserve) {
    case 32:
      return "aes-256:";
    case 16:
      return "aes-ctr-256:";
    default:
      return "aes-ecb-256:";
  }
}

// Creates path empty, with the permissions (and, for root, the owner) of the database it
// belongs to: SQLite's own VFS gives a journal those of the file its name extends.
int CreateLikeDatabase(sqlite3_vfs* vfs, const std::string& path) {
  RawFile file(vfs);
  return file.Open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_MAIN_JOURNAL);
}

// A password only this change knows, for the rebuild file: its cipher has the envelope of
// reserve bytes (all the copy needs of the new key), the rest is random.
base::SecretString OneTimeKey(int reserve) {
  uint8_t random[32];
  sqlite3_randomness(sizeof random, random);
  base::SecretString key(CipherWithEnvelope(reserve));
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : random) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  base::SecureZero(random, sizeof random);
  return key;
}

// Attaches the rebuild file at path as kRebuildSchema, its key given as the statement runs.
int AttachRebuildFile(sqlite3* db, const std::string& path, const base::SecretString& key) {
  const int key_length = static_cast<int>(key.size());
  sqlite3_stmt* raw = nullptr;
  // The key goes in the statement too, for connections whose ATTACH keys come from it.
  int rc = sqlite3_prepare_v2(db, "ATTACH ?1 AS imgsync_rekey KEY ?2", -1, &raw, nullptr);
  SqliteStmt attach(raw);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_text(attach.get(), 1, path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(attach.get(), 2, key.data(), key_length, SQLITE_STATIC);
  // Also where the statement's text does not reach the codec.
  ExpectAttachKey(db, key.data(), key_length);
  rc = sqlite3_step(attach.get());
  if (rc != SQLITE_DONE) return rc == SQLITE_ROW ? SQLITE_ERROR : sqlite3_errcode(db);
  return SQLITE_OK;
}

// Rebuilds main with the write context's reserved bytes through a new file beside it.
//
// Why it is safe to be cut short at any moment:
// - The rebuild file "<db>-rekey" is written first, encoded under a one-time random
//   password that only this call knows (its cipher has the new key's envelope, which is
//   all the copy needs), and created with the database's permissions. A copy left by a
//   killed change is unreadable; it is removed by the next change and by the next opener
//   that plays the database's journal back.
// - The database itself changes only in the last step, the backup into main: one
//   transaction under main's rollback journal, whose page images and key check are those
//   of the old password. Cut short, the journal restores the old file for an opener with
//   the old password; an opener with the new one cannot decode the journal and is refused
//   without changing anything (MainFile::CheckKeyAgainstJournal).
int RebuildThroughNewFile(sqlite3* db, CodecContext& ctx) {
  const char* main_path = sqlite3_db_filename(db, "main");
  if (main_path == nullptr || main_path[0] == '\0') return SQLITE_ERROR;
  const std::string path = RebuildFileName(main_path);
  sqlite3_vfs* vfs = UnderlyingVfs();
  vfs->xDelete(vfs, path.c_str(), 0);  // a leftover of an interrupted change
  auto remove_file = [&] { vfs->xDelete(vfs, path.c_str(), 0); };
  int rc = CreateLikeDatabase(vfs, path);
  if (rc != SQLITE_OK) return rc;

  const int reserve = ctx.write.envelope_size;
  const base::SecretString one_time = OneTimeKey(reserve);
  const int one_time_length = static_cast<int>(one_time.size());
  rc = AttachRebuildFile(db, path, one_time);
  if (rc != SQLITE_OK) {
    remove_file();
    return rc;
  }
  const int index = IndexOf(db, kRebuildSchema);
  rc = CodecAttach(db, index, one_time.data(), one_time_length) == 0 ? SQLITE_OK : SQLITE_ERROR;
  if (rc == SQLITE_OK) {
    int wanted = reserve;
    sqlite3_file_control(db, kRebuildSchema, SQLITE_FCNTL_RESERVE_BYTES, &wanted);
    rc = CopyContent(db);
  }
  Exec(db, "DETACH imgsync_rekey");
  if (rc == SQLITE_OK) rc = CodecReplaceMain(db, path.c_str(), one_time.data(), one_time_length);
  remove_file();
  return rc;
}

}  // namespace

int CodecReplaceMain(sqlite3* db, const char* path, const void* key, int key_length) {
  sqlite3* raw_source = nullptr;
  int rc = sqlite3_open_v2(path, &raw_source, SQLITE_OPEN_READONLY, nullptr);
  SqliteDb source(raw_source);
  if (rc == SQLITE_OK && sqlite3_key(source.get(), key, key_length) != 0) rc = SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    internal::SetHandleError(db, std::string("cannot open ") + path);
    return rc;
  }
  sqlite3_backup* backup = sqlite3_backup_init(db, "main", source.get(), "main");
  if (backup == nullptr) return sqlite3_errcode(db);
  rc = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  return rc == SQLITE_DONE ? finish : (rc == SQLITE_OK ? SQLITE_ERROR : rc);
}

namespace {

// Lets SQLite rewrite every page of main, decoded with the read context and encoded with the
// write context, in one transaction, giving the pages the write context's reserved bytes on the
// way. On failure *failure says which step failed.
int RewriteAllPages(sqlite3* db, CodecContext& ctx, const char** failure) {
  const int reserve = ctx.write.envelope_size;
  if (ctx.read.envelope_size == reserve) {
    *failure = "failed to change the DB password";
    return Exec(db, "VACUUM main");
  }
  *failure = "failed to reserve an envelope space";
  // SQLite's VACUUM grows the reserved bytes it is asked for, but never shrinks them.
  if (ctx.read.envelope_size > reserve) return RebuildThroughNewFile(db, ctx);
  int wanted = reserve;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &wanted);
  return Exec(db, "VACUUM main");
}

// Puts the file back under the old password after a failed change.
void Abandon(CodecContext& ctx) {
  AssignPassword(ctx.write, ctx.read.password.data(), ctx.read.password.size());
  ctx.change_in_progress = false;
  ctx.changed_pages.clear();
}

int Rekey(sqlite3* db, const void* key, int key_length) {
  if (key == nullptr || key_length < 0) key_length = 0;
  if (!internal::HasDatabase(db, 0)) return 0;
  internal::PrepareHandleError(db);
  CodecContext* ctx = internal::FindContext(db, 0);
  if (ctx == nullptr) {
    if (key_length == 0) return 0;  // plain stays plain
    if (CodecAttach(db, 0, key, key_length) != 0) return 1;
    ctx = internal::FindContext(db, 0);
    if (ctx == nullptr) return 0;
    sqlite3_randomness(kSaltLength, ctx->salt);
    AssignPassword(ctx->read, nullptr, 0);
  }
  if (MainFileOf(db, "main") == nullptr) {
    // No file behind the database (in memory): its pages are never encoded.
    AssignPassword(ctx->write, key, static_cast<size_t>(key_length));
    AssignPassword(ctx->read, key, static_cast<size_t>(key_length));
    return 0;
  }

  const bool wal = IsWal(db);
  if (wal) Exec(db, "PRAGMA main.wal_checkpoint(TRUNCATE)");
  AssignPassword(ctx->write, key, static_cast<size_t>(key_length));
  ctx->change_in_progress = true;
  ctx->changed_pages.clear();

  const char* failure = nullptr;
  if (const int rc = RewriteAllPages(db, *ctx, &failure); rc != SQLITE_OK) {
    Abandon(*ctx);
    internal::SetHandleError(db, failure);
    return rc;
  }
  if (wal) Exec(db, "PRAGMA main.wal_checkpoint(TRUNCATE)");
  AssignPassword(ctx->read, key, static_cast<size_t>(key_length));
  ctx->change_in_progress = false;
  ctx->changed_pages.clear();
  return SQLITE_OK;
}

}  // namespace
}  // namespace imgsync::codec

extern "C" int sqlite3_rekey(sqlite3* db, const void* key, int key_length) {
  if (db == nullptr) return 1;
  return imgsync::codec::internal::GuardedEntry(
      db, 1, [&] { return imgsync::codec::Rekey(db, key, key_length); });
}
