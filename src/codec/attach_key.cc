#include "codec/attach_key.h"

#include <cctype>
#include <cstring>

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
    if (*p_ == '\0') return t;
    const char c = *p_;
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
    ++p_;
    t.type = c == '(' ? Token::kOpen : c == ')' ? Token::kClose : Token::kOther;
    t.text = std::string(1, c);
    return t;
  }

 private:
  static bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
  }
  void SkipSpaceAndComments() {
    for (;;) {
      while (std::isspace(static_cast<unsigned char>(*p_))) ++p_;
      if (p_[0] == '-' && p_[1] == '-') {
        while (*p_ != '\0' && *p_ != '\n') ++p_;
      } else if (p_[0] == '/' && p_[1] == '*') {
        const char* end = std::strstr(p_ + 2, "*/");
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

AttachKind ParseAttach(const char* sql, std::string* key) {
  if (sql == nullptr) return AttachKind::kNotAttach;
  Tokens tokens(sql);
  if (!IsWord(tokens.Next(), "ATTACH")) return AttachKind::kNotAttach;
  int depth = 0;
  bool after_as = false;
  for (Token t = tokens.Next(); t.type != Token::kEnd; t = tokens.Next()) {
    if (t.type == Token::kOpen) ++depth;
    if (t.type == Token::kClose) --depth;
    if (depth != 0) continue;
    if (IsWord(t, "AS")) after_as = true;
    if (t.type == Token::kOther && t.text == ";") break;
    if (!after_as || !IsWord(t, "KEY")) continue;
    const Token value = tokens.Next();
    const Token after = tokens.Next();
    const bool alone = after.type == Token::kEnd || (after.type == Token::kOther && after.text == ";");
    if (alone && IsWord(value, "NULL")) return AttachKind::kNoKey;
    if (alone && value.type == Token::kString) {
      *key = value.text;
      return AttachKind::kKey;
    }
    if (alone && value.type == Token::kBlob && HexToBytes(value.text, key)) {
      return AttachKind::kKey;
    }
    return AttachKind::kUnreadable;
  }
  return AttachKind::kNoKey;
}

PendingAttach& ThisThreadsAttach() {
  thread_local PendingAttach pending;
  return pending;
}

}  // namespace imgsync::codec
