// Command-line plumbing of imgdb: errors, options, the password, the progress
// bar.
#ifndef IMGSYNC_TOOLS_IMGDB_CLI_H_
#define IMGSYNC_TOOLS_IMGDB_CLI_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/secret_string.h"

namespace imgsync::imgdb {

// A failure the user must hear about: printed as one line "imgdb: <what>", exit
// status 1.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A command line that makes no sense: one line, then a pointer to --help; exit
// status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Options of one command: those that take a value and those that do not. Every
// command also knows --help, --password-file FILE and --ask-password.
struct OptionTable {
  std::set<std::string> with_value;
  std::set<std::string> flags;
};

class ParsedArgs {
 public:
  // Throws UsageError for an unknown option, a missing value, or a password
  // given on the command line.
  ParsedArgs(const std::vector<std::string>& args, const OptionTable& options);

  const std::vector<std::string>& positional() const { return positional_; }
  bool Has(const std::string& option) const { return values_.count(option) > 0; }
  std::optional<std::string> Value(const std::string& option) const;
  // Throws UsageError unless there are between min and max positional
  // arguments.
  void RequirePositional(size_t min, size_t max, const std::string& what) const;

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> values_;
};

// The password to open image databases with: the text of --password-file (its
// first line), a prompt on the terminal with --ask-password, else the
// installation's setting.
base::SecretString ResolvePassword(const ParsedArgs& args);
// The one line for a configuration file that exists but cannot be read (config.cc).
std::string UnreadableConfigText(const std::exception& error);
// The first line of a password file, without its line end; throws CommandError
// when the file cannot be read, the line is empty or longer than
// kMaxPasswordLine bytes. Nothing after the line is read.
inline constexpr size_t kMaxPasswordLine = 8192;
base::SecretString ReadPasswordFile(const std::string& path);

// A bar on standard output while long work runs, drawn only when standard
// output is a terminal and cleared when done. Lines printed through Line() keep
// the bar below them.
class Progress {
 public:
  Progress(std::string label, int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Set(int64_t done);
  // Prints one line of the command's output (with its line end added).
  void Line(const std::string& text);
  // The same on standard error, for a failure that does not end the command.
  void ErrorLine(const std::string& text);

 private:
  void Draw();
  void Clear();

  std::string label_;
  int64_t total_;
  int64_t done_ = 0;
  bool enabled_;
  int drawn_permille_ = -1;
};

// text as a JSON string, quotes included. Valid UTF-8 stays as it is; a byte that is not part
// of a valid sequence (a code stored in the system's 8-bit code page) is written as the
// character of that number (\u00XX), so the output is always valid JSON.
std::string JsonString(const std::string& text);

// "1 image", "2 images": a count with its noun in the right number.
std::string Count(int64_t n, const std::string& singular, const std::string& plural);

// Text made fit for one output line: line ends and other control characters
// become blanks.
std::string OneLine(std::string text);

}  // namespace imgsync::imgdb

#endif  // IMGSYNC_TOOLS_IMGDB_CLI_H_
