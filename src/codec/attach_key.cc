/*
 * Gives the files opened by ATTACH and VACUUM INTO a key, read from the statement text as SQLite
 * traces it. AttachTrace, installed by EnableAttachKeys, sees each statement as it starts and
 * leaves a key in a per-thread PendingAttach: the key written in the ATTACH, the main database's
 * when it has none, or the source schema's password for VACUUM INTO. ExpectAttachKey sets the same
 * state directly. When the file opens, KeyForPendingAttach takes that key once and marks the
 * reserved bytes pending. When the statement ends, the trace clears the state and
 * ApplyPendingReserves sets those bytes.
 */
#include "codec/attach_key.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/secret_string.h"
#include "codec/codec_context.h"
#include "codec/codec_internal.h"
#include "codec/file_state.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec {
namespace {

// Enough of SQLite's tokens to find the clauses of an ATTACH at the outer level.
struct Token {
  enum Type { kEnd, kWord, kString, kBlob, kOpen, kClose, kOther } type = kEnd;
  std::string text;  // a word as written; a literal's value
};

class Tokens {
 public:
  explicit Tokens(const char* sql) : p_(sql) {}

  Token Next() {
    SkipSpaceAndComments();
    Token t;
    // At the end of the text a token of type kEnd with empty text comes back, and every later call
    // returns the same.
    if (*p_ == '\0') return t;
    const char c = *p_;
    // X'..' is a blob literal: the X is skipped and the quoted hex digits become the token's text.
    if ((c == 'x' || c == 'X') && p_[1] == '\'') {
      ++p_;
      t.type = Token::kBlob;
      t.text = Quoted('\'');
      return t;
    }
    if (c == '\'') {
      t.type = Token::kString;
      t.text = Quoted('\'');
      return t;
    }
    if (c == '"' || c == '`') {
      t.type = Token::kWord;
      t.text = Quoted(c);
      return t;
    }
    // Bracketed names have no escape; an unclosed one runs to the end of the text.
    if (c == '[') {
      t.type = Token::kWord;
      ++p_;
      while (*p_ != '\0' && *p_ != ']') t.text += *p_++;
      if (*p_ == ']') ++p_;
      return t;
    }
    if (IsWordChar(c)) {
      t.type = Token::kWord;
      while (IsWordChar(*p_)) t.text += *p_++;
      return t;
    }
    // Any other character is a token of its own, so "?12" reads as "?" followed by the word "12",
    // and ';' ends the clause.
    ++p_;
    t.type = c == '(' ? Token::kOpen : c == ')' ? Token::kClose : Token::kOther;
    t.text = std::string(1, c);
    return t;
  }

 private:
  static bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as word characters, so a UTF-8 name stays one word.
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
  }
  void SkipSpaceAndComments() {
    for (;;) {
      while (std::isspace(static_cast<unsigned char>(*p_))) ++p_;
      if (p_[0] == '-' && p_[1] == '-') {
        while (*p_ != '\0' && *p_ != '\n') ++p_;
      } else if (p_[0] == '/' && p_[1] == '*') {
        const char* end = std::strstr(p_ + 2, "*/");
        // An unclosed block comment swallows the rest of the text.
        p_ = end != nullptr ? end + 2 : p_ + std::strlen(p_);
      } else {
        return;
      }
    }
  }
  // A literal or quoted name starting at *p_; a doubled quote stands for one.
  std::string Quoted(char quote) {
    std::string out;
    ++p_;
    while (*p_ != '\0') {
      if (*p_ == quote) {
        // A doubled quote adds one quote and scanning goes on, so 'it''s' yields it's; a literal
        // with no closing quote ends at the NUL.
        if (p_[1] != quote) {
          ++p_;
          break;
        }
        ++p_;
      }
      out += *p_++;
    }
    return out;
  }

  const char* p_;
};

bool IsWord(const Token& t, const char* word) {
  return t.type == Token::kWord && sqlite3_stricmp(t.text.c_str(), word) == 0;
}

// Fails on an odd length or any non-hex digit; "4a" yields one byte, 4 * 16 + 10 = 74.
bool HexToBytes(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

// Only a KEY after AS, outside parentheses, counts, and its value must be the last token before
// the end or a ';'. A NULL there gives kNoKey, a string or blob literal gives kKey, and anything
// else gives kUnreadable. An ATTACH with no such KEY gives kNoKey.
AttachKind ParseAttach(const char* sql, std::string* key, bool* text_key, bool* bound) {
  if (sql == nullptr) return AttachKind::kNotAttach;
  Tokens tokens(sql);
  if (!IsWord(tokens.Next(), "ATTACH")) return AttachKind::kNotAttach;
  int depth = 0;
  bool after_as = false;
  for (Token t = tokens.Next(); t.type != Token::kEnd; t = tokens.Next()) {
    if (t.type == Token::kOpen) ++depth;
    if (t.type == Token::kClose) --depth;
    // The depth check follows the update, so the brackets themselves and every token inside them
    // are skipped.
    if (depth != 0) continue;
    if (IsWord(t, "AS")) after_as = true;
    if (t.type == Token::kOther && t.text == ";") break;
    if (!after_as || !IsWord(t, "KEY")) continue;
    const Token value = tokens.Next();
    const Token after = tokens.Next();
    const bool alone =
        after.type == Token::kEnd || (after.type == Token::kOther && after.text == ";");
    if (alone && IsWord(value, "NULL")) return AttachKind::kNoKey;
    if (alone && value.type == Token::kString) {
      *key = value.text;
      if (text_key != nullptr) *text_key = true;
      return AttachKind::kKey;
    }
    if (alone && value.type == Token::kBlob && HexToBytes(value.text, key)) {
      if (text_key != nullptr) *text_key = false;
      return AttachKind::kKey;
    }
    if (bound != nullptr) {
      // ?, ?NNN, :name, @name ($name reads as a word).
      *bound = (value.type == Token::kOther &&
                (value.text == "?" || value.text == ":" || value.text == "@")) ||
               (value.type == Token::kWord && value.text[0] == '$');
    }
    return AttachKind::kUnreadable;
  }
  return AttachKind::kNoKey;
}

// "VACUUM INTO 'f'" gives "main", "VACUUM aux INTO 'f'" gives "aux", and a VACUUM without INTO
// gives "", as does any other statement.
std::string VacuumIntoSchema(const char* sql) {
  if (sql == nullptr) return "";
  Tokens tokens(sql);
  if (!IsWord(tokens.Next(), "VACUUM")) return "";
  Token t = tokens.Next();
  std::string schema = "main";
  if (t.type == Token::kWord && !IsWord(t, "INTO")) {
    schema = t.text;
    t = tokens.Next();
  }
  return IsWord(t, "INTO") ? schema : "";
}

namespace {

// The ATTACH that runs on this thread: the connection and the key its file gets.
struct PendingAttach {
  sqlite3* db = nullptr;
  base::SecretString key;
  bool refused = false;  // the key was kUnreadable: the open fails rather than guess
  bool taken = false;    // the file was opened

  void Reset() {
    db = nullptr;
    key.Wipe();
    refused = false;
    taken = false;
  }
};

// Per thread, because the file opens on the thread running the traced statement, between its start
// and end traces.
PendingAttach& ThisThreadsAttach() {
  thread_local PendingAttach pending;
  return pending;
}

// A new file keyed at its open gets its cipher's reserved bytes before its first page is
// written; an existing one keeps those of its header (the request is then refused).
void ApplyPendingReserves(sqlite3* db) {
  // sqlite3_db_name returns null past the last schema, which ends the loop.
  for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
    MainFile* file = MainFileOf(db, schema);
    if (file == nullptr || !file->reserve_pending()) continue;
    file->set_reserve_pending(false);
    if (CodecContext* ctx = file->ContextForKeyChange().get()) {
      int reserve = ctx->write.envelope_size;
      sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
  }
}

int AttachTrace(unsigned type, void* context, void* statement, void*) {
  auto* db = static_cast<sqlite3*>(context);
  PendingAttach& attach = ThisThreadsAttach();
  if (type == SQLITE_TRACE_PROFILE) {
    // Only the end of the connection's own pending statement clears the state and applies the
    // reserves.
    if (attach.db == db) {
      attach.Reset();
      ApplyPendingReserves(db);
    }
    return 0;
  }
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  // Each statement start drops what an earlier one left, so a key never carries over to another
  // statement's open.
  attach.Reset();
  if (const std::string schema = VacuumIntoSchema(sqlite3_sql(stmt)); !schema.empty()) {
    // The copy is a new file of the database it copies: under that database's key.
    if (MainFile* source = MainFileOf(db, schema.c_str()); source != nullptr && source->context()) {
      const base::SecretString& password = source->context()->read.password;
      attach.db = db;
      attach.key.Assign(password.data(), password.size());
    }
    return 0;
  }
  std::string unused;
  bool bound = false;
  // The unexpanded text is parsed first, since only it shows whether KEY was a bound parameter.
  if (ParseAttach(sqlite3_sql(stmt), &unused, nullptr, &bound) == AttachKind::kNotAttach) {
    return 0;
  }
  char* expanded = sqlite3_expanded_sql(stmt);
  std::string key;
  bool text_key = false;
  AttachKind kind = ParseAttach(expanded, &key, &text_key);
  // A bound text reaches the expanded text only up to its first NUL byte: the key would be
  // shorter, and weaker, than the one asked for.
  if (bound && kind == AttachKind::kKey && text_key) kind = AttachKind::kUnreadable;
  if (expanded != nullptr) {
    // The expanded text may hold the key, so it is zeroed before it is freed.
    base::SecureZero(expanded, std::strlen(expanded));
    sqlite3_free(expanded);
  }
  // db is set even when no key is found, so the open still marks the attach as seen and leaves the
  // file unkeyed.
  attach.db = db;
  if (kind == AttachKind::kKey) {
    attach.key.Assign(key.data(), key.size());
  } else if (kind == AttachKind::kUnreadable) {
    attach.refused = true;
  } else if (MainFile* main = MainFileOf(db, "main");
             main != nullptr && main->ContextForKeyChange()) {
    // Without a key of its own an attached file gets the main database's.
    const base::SecretString& password = main->ContextForKeyChange()->read.password;
    attach.key.Assign(password.data(), password.size());
  }
  base::WipeString(key);
  return 0;
}

}  // namespace

void ExpectAttachKey(sqlite3* db, const void* key, int length) {
  PendingAttach& attach = ThisThreadsAttach();
  attach.Reset();
  attach.db = db;
  // A negative length is taken as zero, which leaves the file unkeyed.
  attach.key.Assign(key, static_cast<size_t>(length > 0 ? length : 0));
}

// Only the first file opened after the key was set takes it. With nothing pending, or once it is
// taken, the open goes ahead untouched; false, for a refused key, is the only failure.
bool KeyForPendingAttach(MainFile& file) {
  PendingAttach& attach = ThisThreadsAttach();
  if (attach.db == nullptr || attach.taken) return true;
  attach.taken = true;
  file.set_attach_seen();
  if (attach.refused) return false;
  if (attach.key.size() > 0) {
    uint8_t header[100] = {};
    // When the 100-byte header can't be read, as with a new file, keying proceeds with no header
    // and a page size of 0.
    const bool read = file.ReadRaw(header, sizeof header, 0);
    internal::KeyMainFile(file, read ? header : nullptr, read ? HeaderPageSizeOf(header) : 0,
                          attach.key.data(), attach.key.size());
    file.set_reserve_pending(true);
  }
  return true;
}

void EnableAttachKeys(sqlite3* db) {
  if (db == nullptr) return;
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, AttachTrace, db);
  // Applies reserves for files keyed before the trace was installed.
  ApplyPendingReserves(db);
}

}  // namespace imgsync::codec
