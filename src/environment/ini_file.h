// INI files with the rules of the Windows private-profile operations, on any
// platform: section and key names match without regard to ASCII case; values
// are read trimmed and cut to kMaxValueLength; a missing file, section or key
// reads as the caller's default; every write goes to the file before it
// returns, replacing the file atomically, so a crash leaves the old or the new
// file and never half of one.
#ifndef IMGSYNC_ENVIRONMENT_INI_FILE_H_
#define IMGSYNC_ENVIRONMENT_INI_FILE_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace imgsync::environment {

// A refused read or write of an INI or text file. Carries the path in its
// message.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A handle on one file path. Holds no open file and no cached content: every
// call reads the file again, so writes by others are seen at once. Files go
// through Env::Default().
class IniFile {
 public:
  static constexpr size_t kMaxValueLength = 2047;

  explicit IniFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The value of key in section, trimmed of blanks, at most kMaxValueLength
  // characters. default_value when the file cannot be read or holds no such
  // key. The first section of a repeated name, and the first line of a repeated
  // key, are the ones that count.
  [[nodiscard]] std::string ReadString(std::string_view section, std::string_view key,
                                       std::string_view default_value) const;
  // Decimal, or hexadecimal after "0x"/"0X"; default_value when the text is no
  // 32-bit integer.
  [[nodiscard]] std::int32_t ReadInteger(std::string_view section, std::string_view key,
                                         std::int32_t default_value) const;
  // Any non-zero integer is true.
  [[nodiscard]] bool ReadBool(std::string_view section, std::string_view key,
                              bool default_value) const;

  // Sets key in section to value, creating the file, the section and the key as
  // needed; an empty value keeps the key. Lines it does not touch stay as they
  // were. Throws IniError when the file cannot be read or replaced, or when a
  // name or value would break the file's line structure (a line break, '=' in a
  // key, ']' in a section); the file is then unchanged.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // From now on this object writes the file as one that holds a secret
  // (Env::WriteSecretFileAtomic): never readable by more than readers.
  void KeepSecret(platform::Env::FileReaders readers) { secret_readers_ = readers; }

 private:
  std::string path_;
  std::optional<platform::Env::FileReaders> secret_readers_;
};

// A text file as a list of lines, the way the INI erase edits it.
struct TextLines {
  // Each line without its "\n". A "\r" before the "\n" stays part of the line,
  // so lines that are not edited go back byte for byte, whatever mix of line
  // breaks the file has.
  std::vector<std::string> lines;
  bool crlf = false;             // the first line break was "\r\n"; new lines follow it
  bool final_line_break = true;  // whether the last line was terminated

  // A line to insert: text, with "\r" when the file breaks lines with "\r\n".
  [[nodiscard]] std::string NewLine(std::string_view text) const;
  // Appends a line, first terminating an unterminated last line.
  void Append(std::string_view text);
};

// Parses text into lines at each "\n".
[[nodiscard]] TextLines SplitTextLines(std::string_view text);
[[nodiscard]] std::string JoinTextLines(const TextLines& text);

// Throws IniError when the file cannot be read (missing included).
[[nodiscard]] TextLines ReadTextFile(const std::string& path);
// Replaces the file atomically; throws IniError when refused (the file is then
// unchanged).
void WriteTextFile(const std::string& path, const TextLines& text,
                   std::optional<platform::Env::FileReaders> secret_readers = std::nullopt);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_INI_FILE_H_
