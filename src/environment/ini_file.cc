/*
 * Reads and edits INI files as lists of text lines. Each call loads the whole file through
 * Env::Default, splits it at '\n' into TextLines and scans it with ParseLine, FindSection and
 * SectionEnd; nothing is kept between calls. WriteString checks the names, edits or adds one line
 * in those TextLines and joins them back for an atomic write. Untouched lines therefore return
 * byte for byte, including their '\r' and a missing final line break, while the crlf and
 * final_line_break flags decide how added lines end.
 */
#include "environment/ini_file.h"

#include <charconv>
#include <limits>

#include "base/ascii.h"
#include "platform/env.h"

namespace imgsync::environment {
namespace {

// '\r' counts as blank, so a line split from a "\r\n" file parses the same as one from a "\n"
// file.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

struct ParsedLine {
  enum Kind { kOther, kHeader, kKey } kind = kOther;
  std::string_view name;   // section name of a header, key name of a key line
  std::string_view value;  // value of a key line
};

// A header is a line whose first non-blank character is '['; its name runs to the first ']' (or the
// end of the line). A key line is any other line holding '='. Lines of neither kind (comments, keys
// without '=', binary junk) are skipped by reads and kept by writes.
ParsedLine ParseLine(std::string_view line) {
  ParsedLine parsed;
  std::string_view t = Trim(line);
  // Example: "  [ Db ] junk" gives a header named "Db"; "[Db" without ']' also gives "Db", since
  // find returns npos and substr keeps the rest.
  if (!t.empty() && t.front() == '[') {
    t.remove_prefix(1);
    parsed.kind = ParsedLine::kHeader;
    parsed.name = Trim(t.substr(0, t.find(']')));
    return parsed;
  }
  // The first '=' splits the line, so a value may hold '=': " k = a=b " gives key "k" and value
  // "a=b". A line "=x" is a key line with an empty name.
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return parsed;
  parsed.kind = ParsedLine::kKey;
  parsed.name = Trim(t.substr(0, eq));
  parsed.value = Trim(t.substr(eq + 1));
  return parsed;
}

// Index of the first header of section, or lines.size().
size_t FindSection(const std::vector<std::string>& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    ParsedLine p = ParseLine(lines[i]);
    // Later headers of the same name are never found, so only the first section of a name is read
    // or written.
    if (p.kind == ParsedLine::kHeader && base::AsciiEqualsIgnoreCase(p.name, section)) return i;
  }
  return lines.size();
}

// One past the last line of the section whose header is at index header.
size_t SectionEnd(const std::vector<std::string>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && ParseLine(lines[i]).kind != ParsedLine::kHeader) ++i;
  return i;
}

bool HasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

bool ParseInt32(std::string_view text, std::int32_t* result) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view hex = text.substr(2);
    std::uint32_t v = 0;
    // from_chars takes neither the "0x" prefix nor a sign here, so "0x-1" fails. A value above
    // 0xFFFFFFFF reports an error code and fails.
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (ec != std::errc() || end != hex.data() + hex.size()) return false;
    *result = static_cast<std::int32_t>(v);  // 0xFFFFFFFF reads as -1, as 32-bit hex does
    return true;
  }
  std::string_view dec = text;
  // from_chars refuses a leading '+', so it is stripped here; "+-5" must still fail, since it
  // would otherwise read as -5 after the strip.
  if (!dec.empty() && dec[0] == '+') {
    dec.remove_prefix(1);
    if (!dec.empty() && dec[0] == '-') return false;
  }
  std::int32_t v = 0;
  // An empty text, which ReadInteger passes for a missing key, fails here and so yields the
  // default. Out-of-range text such as "2147483648" fails too.
  auto [end, ec] = std::from_chars(dec.data(), dec.data() + dec.size(), v, 10);
  if (ec != std::errc() || end != dec.data() + dec.size()) return false;
  *result = v;
  return true;
}

}  // namespace

std::string TextLines::NewLine(std::string_view text) const {
  std::string line(text);
  // JoinTextLines adds only '\n', so in a CRLF file the '\r' has to sit inside the line.
  if (crlf) line += '\r';
  return line;
}

void TextLines::Append(std::string_view text) {
  // Example: "[s]\r\nk=1" splits into "[s]\r" and an unterminated "k=1"; appending "x=2" makes
  // them "k=1\r" and "x=2\r", which join as "[s]\r\nk=1\r\nx=2\r\n".
  if (!final_line_break && !lines.empty() && crlf) lines.back() += '\r';
  lines.push_back(NewLine(text));
  final_line_break = true;
}

TextLines SplitTextLines(std::string_view text) {
  TextLines out;
  const size_t first_break = text.find('\n');
  // Only the first break decides; first_break > 0 keeps a text that starts with '\n' from reading
  // before its start.
  out.crlf =
      first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r';
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.emplace_back(text.substr(start));
      out.final_line_break = false;
      break;
    }
    out.lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string JoinTextLines(const TextLines& text) {
  std::string out;
  for (size_t i = 0; i < text.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += text.lines[i];
  }
  if (text.final_line_break && !text.lines.empty()) out += '\n';
  return out;
}

TextLines ReadTextFile(const std::string& path) {
  std::string contents;
  if (platform::Status read = platform::Env::Default()->ReadFile(path, &contents); !read) {
    throw IniError("Cannot open file \"" + path + "\" (" + read.text() + ")");
  }
  return SplitTextLines(contents);
}

void WriteTextFile(const std::string& path, const TextLines& text,
                   std::optional<platform::Env::FileReaders> secret_readers) {
  platform::Env* env = platform::Env::Default();
  if (platform::Status written =
          secret_readers ? env->WriteSecretFileAtomic(path, JoinTextLines(text), *secret_readers)
                         : env->WriteFileAtomic(path, JoinTextLines(text));
      !written) {
    throw IniError("Cannot write file \"" + path + "\" (" + written.text() + ")");
  }
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  std::string contents;
  // Unlike ReadTextFile, a missing or unreadable file is no error here: it reads as the default.
  if (!platform::Env::Default()->ReadFile(path_, &contents)) return std::string(default_value);
  const TextLines text = SplitTextLines(contents);
  const size_t header = FindSection(text.lines, section);
  if (header == text.lines.size()) return std::string(default_value);
  const size_t end = SectionEnd(text.lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    ParsedLine p = ParseLine(text.lines[i]);
    if (p.kind == ParsedLine::kKey && base::AsciiEqualsIgnoreCase(p.name, key)) {
      return std::string(p.value.substr(0, kMaxValueLength));
    }
  }
  return std::string(default_value);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t default_value) const {
  std::int32_t value = default_value;
  if (!ParseInt32(ReadString(section, key, ""), &value)) return default_value;
  return value;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  // The default goes in as 1 or 0, so a missing or unparsable value returns default_value itself;
  // "0x10" or "-3" read true.
  return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string_view trimmed_section = Trim(section), trimmed_key = Trim(key);
  // Line breaks are checked on the untrimmed texts, so one at either end is refused too. A key
  // starting with '[' would reread as a header, '=' in a key would move the split, and ']' in a
  // section would cut its name when reread.
  if (trimmed_section.empty() || trimmed_key.empty() || HasLineBreak(section) ||
      HasLineBreak(key) || HasLineBreak(value) || key.find('=') != std::string_view::npos ||
      trimmed_key.front() == '[' || section.find(']') != std::string_view::npos) {
    throw IniError("Invalid entry [" + std::string(section) + "] " + std::string(key) +
                   " for file \"" + path_ + "\"");
  }
  platform::Env* env = platform::Env::Default();
  TextLines text;
  // A path that exists in either form goes through ReadTextFile, whose failure throws before
  // anything is written; otherwise text stays empty and the file is created.
  if (env->FileExists(path_) || env->DirectoryExists(path_)) text = ReadTextFile(path_);

  const std::string line = std::string(trimmed_key) + "=" + std::string(value);
  const size_t header = FindSection(text.lines, trimmed_section);
  if (header == text.lines.size()) {
    text.Append("[" + std::string(trimmed_section) + "]");
    text.Append(line);
  } else {
    const size_t end = SectionEnd(text.lines, header);
    size_t insert_at = header + 1;
    for (size_t i = header + 1; i < end; ++i) {
      ParsedLine p = ParseLine(text.lines[i]);
      // Only the first line of a repeated key is replaced; later duplicates stay as they are.
      if (p.kind == ParsedLine::kKey && base::AsciiEqualsIgnoreCase(p.name, trimmed_key)) {
        // The line keeps its own line break.
        const bool had_cr = !text.lines[i].empty() && text.lines[i].back() == '\r';
        text.lines[i] = line + (had_cr ? "\r" : "");
        WriteTextFile(path_, text, secret_readers_);
        return;
      }
      // The new key goes after the section's last non-blank line, keeping blank lines before the
      // next header: "[a]","k=1","","[b]" gets "x=2" at index 2.
      if (!Trim(text.lines[i]).empty()) insert_at = i + 1;
    }
    // At the end of the file Append is used, so an unterminated last line gets its break first.
    if (insert_at == text.lines.size()) {
      text.Append(line);
    } else {
      text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(insert_at),
                        text.NewLine(line));
    }
  }
  WriteTextFile(path_, text, secret_readers_);
}

}  // namespace imgsync::environment
