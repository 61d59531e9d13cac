/*
 * Turns a command's argument list into positional arguments and option values, and finds the
 * database password from a file, the terminal or the installation's setting. It also formats
 * output: counts, single-line text, JSON strings and a terminal progress bar. ParsedArgs is built
 * once from the raw arguments and an OptionTable, and ResolvePassword then reads its password-file
 * and ask-password entries. Progress keeps the bar's state: Line and ErrorLine clear the bar,
 * print, then redraw it, so printed text stays above it, and the destructor erases it. JsonString
 * relies on Utf8SequenceAt to copy valid multibyte sequences whole.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>

#include "environment/image_password.h"
#include "platform/terminal.h"

namespace imgsync::imgdb {

ParsedArgs::ParsedArgs(const std::vector<std::string>& args, const OptionTable& options) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument is positional after "--", when it is shorter than two characters, or when it
    // lacks the leading "--". While options are still open, a single-dash word such as "-x" is
    // refused, but a lone "-" stays positional.
    if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (!options_done && arg.size() > 1 && arg[0] == '-' && arg != "-") {
        throw UsageError("unknown option " + arg);
      }
      positional_.push_back(arg);
      continue;
    }
    // After "--" every later argument is positional, even one that starts with dashes.
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    // "--since=X" splits into the name "since" and the inline value "X"; "--since=" gives an empty
    // inline value, which still counts as given.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Checked after the "=" split and before any table lookup, so "--key=abc" is refused too,
    // whatever a command's table lists.
    if (name == "password" || name == "new-password" || name == "key") {
      throw UsageError(
          "a password is never taken from the command line (others can read it "
          "in the process list); use --password-file FILE or --ask-password");
    }
    // These three names are accepted by every command, on top of its own table.
    const bool common_value = name == "password-file";
    const bool common_flag = name == "help" || name == "ask-password";
    if (options.with_value.count(name) > 0 || common_value) {
      if (inline_value) {
        values_[name] = *inline_value;
      } else if (i + 1 < args.size()) {
        values_[name] = args[++i];
      } else {
        throw UsageError("option --" + name + " needs a value");
      }
    } else if (options.flags.count(name) > 0 || common_flag) {
      if (inline_value) throw UsageError("option --" + name + " takes no value");
      // A flag stores an empty string, so Has reports it and Value returns "".
      values_[name] = "";
    } else {
      throw UsageError("unknown option --" + name);
    }
  }
}

std::optional<std::string> ParsedArgs::Value(const std::string& option) const {
  auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ParsedArgs::RequirePositional(size_t min, size_t max, const std::string& what) const {
  if (positional_.size() < min) throw UsageError("missing " + what);
  // max is also the index of the first extra argument: with min = max = 1 and arguments "a b", the
  // error names "b".
  if (positional_.size() > max) throw UsageError("unexpected argument " + positional_[max]);
}

base::SecretString ReadPasswordFile(const std::string& path) {
  // Unbuffered, byte by byte, up to the line end: the line goes straight into the result and
  // the rest of the file is never read, so no buffer holds a copy to be wiped.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw CommandError(path + ": cannot read the password file");
  std::setvbuf(file, nullptr, _IONBF, 0);
  base::SecretString line;
  // Bounded, so that a file without line ends (/dev/zero, a log) cannot fill the memory; one
  // byte past the limit tells a line of exactly the limit from a longer one.
  int c;
  // The size test runs before fgetc, so at most kMaxPasswordLine + 1 bytes are ever taken from the
  // file.
  while (line.size() <= kMaxPasswordLine && (c = std::fgetc(file)) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
  }
  const bool failed = std::ferror(file) != 0;  // a folder fails here
  std::fclose(file);
  if (failed) throw CommandError(path + ": cannot read the password file");
  if (line.size() > kMaxPasswordLine) {
    throw CommandError(path + ": the first line of the password file is longer than " +
                       std::to_string(kMaxPasswordLine) +
                       " bytes; it must hold the password alone");
  }
  // Only one trailing '\r' from a CRLF line end is removed; a first line holding just "\r" then
  // counts as empty and is refused.
  if (!line.empty() && line.view().back() == '\r') line.RemoveSuffix(1);
  if (line.empty()) throw CommandError(path + ": the password file holds no password");
  return line;
}

base::SecretString ResolvePassword(const ParsedArgs& args) {
  // --password-file wins over everything else, but together with --ask-password it is a usage
  // error rather than a silent choice.
  if (auto file = args.Value("password-file")) {
    if (args.Has("ask-password")) {
      throw UsageError("give either --password-file or --ask-password");
    }
    return ReadPasswordFile(*file);
  }
  if (args.Has("ask-password")) {
    base::SecretString password;
    // A false return means there is no terminal to prompt on.
    if (!platform::ReadPasswordFromTerminal("Password: ", &password)) {
      throw CommandError("no terminal to ask the password on; use --password-file FILE");
    }
    if (password.empty()) throw CommandError("empty password");
    return password;
  }
  try {
    return environment::ImageDatabasePassword();
  } catch (const environment::ImagePasswordError& e) {
    // An unreadable configuration file gets its own message; any other ImagePasswordError means
    // the stored setting does not decode.
    if (e.file_unreadable()) throw CommandError(UnreadableConfigText(e));
    throw CommandError("the image password setting [" + e.section() + "] " + e.key() + " in " +
                       e.file() +
                       " does not decode (it must be stored scrambled); give the password "
                       "with --password-file or --ask-password");
  }
}

std::string Count(int64_t n, const std::string& singular, const std::string& plural) {
  // Only exactly 1 takes the singular: 0 gives "0 images", -1 gives "-1 images".
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
    // and pass the < 0x20 test, so UTF-8 text would be blanked; as written it is kept.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

Progress::Progress(std::string label, int64_t total)
    : label_(std::move(label)), total_(total), enabled_(platform::StdoutIsTerminal()) {
  Draw();
}

Progress::~Progress() { Clear(); }

void Progress::Set(int64_t done) {
  done_ = done;
  Draw();
}

void Progress::Line(const std::string& text) {
  Clear();
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  Draw();
}

void Progress::ErrorLine(const std::string& text) {
  Clear();
  // Standard output is flushed first, so text already printed there appears before the error when
  // both streams go to the same terminal.
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  Draw();
}

void Progress::Draw() {
  if (!enabled_) return;
  // done is capped at total, so overshooting still draws 100%, and a total of 0 draws 0. Example:
  // done 7 of 9 gives 7000 / 9 = 777 permille, 777 * 30 / 1000 = 23 filled cells, and "77%".
  const int permille =
      total_ > 0 ? static_cast<int>(std::min<int64_t>(done_, total_) * 1000 / total_) : 0;
  // Output is written only when the permille changes, so calling Set per row prints at most about
  // a thousand times; Clear resets drawn_permille_ to -1 so the next Draw always prints.
  if (permille == drawn_permille_) return;
  drawn_permille_ = permille;
  constexpr int kWidth = 30;
  const int filled = permille * kWidth / 1000;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  // "\r" returns to the start of the line and "\x1b[K" erases to its end, so a shorter line leaves
  // no old characters behind.
  std::fprintf(stdout, "\r%s [%s] %3d%% %lld/%lld\x1b[K", label_.c_str(), bar.c_str(),
               permille / 10, static_cast<long long>(done_), static_cast<long long>(total_));
  std::fflush(stdout);
}

void Progress::Clear() {
  // Nothing to erase when the bar is disabled or not currently drawn.
  if (!enabled_ || drawn_permille_ < 0) return;
  std::fputs("\r\x1b[K", stdout);
  std::fflush(stdout);
  drawn_permille_ = -1;
}

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when there is none.
size_t Utf8SequenceAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t length = 0;
  uint32_t code = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and 0xF5 and
  // above would exceed U+10FFFF, so two-byte sequences need no later range check.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not valid.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const size_t n = Utf8SequenceAt(text, i); n > 0) {
        out.append(text, i, n);
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace imgsync::imgdb
