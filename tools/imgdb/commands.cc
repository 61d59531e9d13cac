// The command table, and the commands that only read a database: info, list.
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "codec/codec.h"
#include "image_file.h"
#include "imagedb/field.h"
#include "imagedb/value_forms.h"

namespace imgsync::imgdb {
namespace {

// Each entry holds the command name, its one-line summary, the full --help text and the function
// that runs it; the last entry is all null and marks the end of the array that Commands() returns.
constexpr Command kCommands[] = {
    {"info", "page size, reserved bytes, cipher, pages, size, rows of a database",
     "Usage: imgdb info FILE\n\n"
     "Shows the page size, the reserved bytes per page, the cipher "
     "(\"<unencrypted>\" for a\n"
     "plain file), the page count, the file size, the number of image rows and "
     "whether the\n"
     "image table has the last-edit column IMG_LASTEDIT.\n",
     RunInfo},
    {"verify", "decode and authenticate every page, then SQLite's integrity check",
     "Usage: imgdb verify FILE\n\n"
     "Decodes every page of FILE with the codec and checks its tag, lists each page that\n"
     "fails by number, then runs SQLite's integrity check. Exit status 1 when anything\n"
     "fails. A page whose tag does not match while other pages pass theirs is reported as\n"
     "damaged (the password is right); when no page passes, the password is likely wrong.\n"
     "Pages past the page count in the file's header (a change killed between its commit\n"
     "and the shortening of the file leaves them) are no part of the database: they are\n"
     "named, not checked. Counter-mode and ECB files carry no tags: for them only SQLite's\n"
     "check can find damage. On a terminal a bar shows the progress of both steps.\n",
     RunVerify},
    {"list", "code, last-edit time and image size of every row",
     "Usage: imgdb list FILE [--since DATE] [--json]\n\n"
     "One line per image, in code order: code, last-edit time, image size in "
     "bytes\n"
     "(separated by tabs; \"-\" for no value). Times are YYYY-MM-DD HH:MM:SS.mmm; in a\n"
     "code, backslash, tab and other control characters are written as \\\\, \\t, \\n, \\r\n"
     "or \\xNN.\n"
     "  --since DATE   only rows edited at or after DATE (YYYY-MM-DD[ "
     "HH:MM[:SS]])\n"
     "  --json         a JSON array of {\"code\", \"lastedit\", \"size\"} "
     "objects\n",
     RunList},
    {"export", "write images out to files",
     "Usage: imgdb export FILE CODE OUT [--force]\n"
     "       imgdb export FILE --all DIR [--force]\n\n"
     "Writes the image of CODE to the file OUT (\"-\": standard output), or "
     "every image to\n"
     "DIR (created when missing) as <code>.<jpg|png|gif|bmp|tif|bin>, with the "
     "characters\n"
     "a file name cannot hold written as %XX. Each file gets the row's "
     "last-edit time as its\n"
     "modification time, so 'imgdb import' takes it back. OUT is replaced when "
     "it exists,\n"
     "a database only with --force; a file in DIR only with --force. The database "
     "being read\n"
     "is never written over. New files follow the umask.\n"
     "With --all, an image that cannot be read or written is named on standard error and\n"
     "the others are still exported; the exit status is then 1. A file name longer than the\n"
     "file system allows keeps its start and gets \"~\" and a hash of the code instead of the\n"
     "rest (said on standard error): 'imgdb import' does not take such a name back to its code.\n",
     RunExport},
    {"import", "store image files as rows",
     "Usage: imgdb import FILE PATH... [--lastedit DATE] [--replace]\n\n"
     "Stores each PATH as one image row of FILE (created with its image table "
     "when missing):\n"
     "the code is the file name without its extension (%XX decoded, at most 15 "
     "characters),\n"
     "the last-edit time the file's modification time or DATE. A code that "
     "FILE already\n"
     "holds is refused, and nothing is written, unless --replace is given. All "
     "rows are\n"
     "written in one transaction: on any error none is. Each PATH must be a regular file\n"
     "(a folder, FIFO or device is refused before FILE is opened); for the files of a folder\n"
     "give DIR/*.\n",
     RunImport},
    {"diff", "what an imgsync run from SOURCE to DEST would do",
     "Usage: imgdb diff SOURCE DEST [--verbose]\n\n"
     "Lists the rows an 'imgsync SOURCE DEST' run would insert into DEST and "
     "update there\n"
     "(by the run's own rule: a DEST row is overwritten only when its "
     "last-edit time is\n"
     "before SOURCE's), then the counts. Writes nothing to either file. An empty (0-byte)\n"
     "DEST counts as an empty database, as the run takes it: every SOURCE row is inserted.\n"
     "Each line names the code and the last-edit times (DEST's, then SOURCE's) to the\n"
     "millisecond.\n"
     "  --verbose   list the skipped rows too, and the time of each row to insert\n",
     RunDiff},
    {"rekey", "change the password or cipher of a database",
     "Usage: imgdb rekey FILE --new-password-file F [--cipher NAME]\n"
     "       imgdb rekey FILE --from-built-in [--new-password-file F] [--cipher NAME]\n"
     "       imgdb rekey FILE --cipher none\n\n"
     "Re-encrypts every page of FILE under the first line of F. With --cipher "
     "NAME the new\n"
     "password text becomes \"NAME:<password>\", the form that selects a "
     "cipher; open the\n"
     "file with that whole text afterwards (a password file holding NAME:<password> on its\n"
     "first line; F alone no longer opens it). NAME is one of: aes-128, aes-192, "
     "aes-256,\n"
     "aes-ctr-128, aes-ctr-192, aes-ctr-256, aes-ecb-128, aes-ecb-192, "
     "aes-ecb-256, or\n"
     "none to remove the encryption. The change runs in one journaled "
     "transaction: if it\n"
     "fails, the file keeps its old password.\n"
     "  --from-built-in   FILE is under the built-in password (written before the\n"
     "                    installation's password setting); without --new-password-file\n"
     "                    the new password is the installation's setting\n",
     RunRekey},
    {"repair", "rebuild a damaged database, taking damaged rows from another one",
     "Usage: imgdb repair DEST --from SOURCE\n\n"
     "Rebuilds DEST: every row that still reads whole, plus each damaged row as SOURCE holds\n"
     "it (as a rule the database imgsync copies DEST from), goes into a new file under the\n"
     "same password (DEST-repair, removed when done), which then replaces DEST's content in\n"
     "one journaled transaction: cut short, DEST stays as it was. Damaged index, free-list and\n"
     "schema pages are built afresh. A damaged row that SOURCE does not hold, or holds only in\n"
     "an older version, is named and kept with what can be read of it (its code, and its\n"
     "last-edit time when readable) but no image; the exit status is then 1. Rows whose codes\n"
     "cannot be read at all are named by row number. A damaged first page (the file's header\n"
     "and schema) cannot be repaired this way. Run it while nothing else writes DEST; then\n"
     "'imgdb verify DEST' and 'imgdb diff SOURCE DEST'.\n",
     RunRepair},
    {"sync", "imgsync's copy run, for scripts: exit status and a summary",
     "Usage: imgdb sync SOURCE DEST [--create] [--json] [--dry-run] [--quiet]\n\n"
     "Brings DEST up to date from SOURCE exactly as 'imgsync SOURCE DEST' does (the same\n"
     "code: the same rows copied, the same migration, the same files), with the\n"
     "installation's password. Prints one line when it is done:\n"
     "  inserted N, updated N, skipped N, migrated yes|no, N bytes, N.NN s\n"
     "Both files must exist, as imgsync requires: a missing SOURCE (never created) or DEST\n"
     "fails with one line naming it. Exit status 0 only when every row was brought up to\n"
     "date; 1 on any failure, a read that failed included (its text on standard error, the\n"
     "destination as the run leaves it: unchanged when it stopped before the commit); 2 for\n"
     "a command line that makes no sense. A progress bar is drawn only when standard output\n"
     "is a terminal. Ctrl+C stops between rows and writes nothing.\n"
     "  --create    make DEST when it does not exist (an empty image database)\n"
     "  --json      one JSON object instead: ok, inserted, updated, skipped, migrated,\n"
     "              bytes, seconds, error (null on success)\n"
     "  --dry-run   write nothing; print what 'imgdb diff SOURCE DEST' prints, or with\n"
     "              --json the object a run would print (with \"dry_run\": true)\n"
     "  --quiet     no bar and no summary; failures are still reported\n",
     RunSync},
    {"config", "where the configuration is read from; set the image password",
     "Usage: imgdb config\n"
     "       imgdb config set-password (--password-file FILE | --ask-password) [--rekey DB...]\n\n"
     "Without a subcommand: the path of the installation's configuration file\n"
     "(onlconnect.ini) and whether it exists, which marker file chose its folder\n"
     "(dirconfig.1: the program's folder; dirconfig.2: the documents folder; neither: the\n"
     "system folder, /etc here), and where the image password comes from: the setting\n"
     "[IMAGES] passwd, or the built-in one when the setting is missing. The password is\n"
     "never printed.\n"
     "set-password stores the password of --password-file (its first line) or the one\n"
     "asked on the terminal as that setting, scrambled as the programs read it. The file is\n"
     "then readable by its owner and group only (0640; its group stays) in the system or\n"
     "the program's folder, by its owner only (0600) in the documents folder. Databases\n"
     "written before keep their password; 'imgdb rekey' changes it, or --rekey DB...: each\n"
     "DB goes from the password in effect until now to the new one (one journaled change\n"
     "each, so every file opens with the old or the new password, never neither; a line per\n"
     "file), and the setting is written only when all of them open with the new one.\n",
     RunConfig},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The table has static storage, so the returned pointer stays valid for the whole run.
const Command* Commands() { return kCommands; }

int FinishOutput(const char* command, int status) {
  // errno is cleared so that a value left over from an earlier call is not reported as fflush's
  // reason.
  errno = 0;
  // Buffered output is forced out now, so a full disk or a closed pipe is detected here instead of
  // being lost when the program exits.
  const bool flushed = std::fflush(stdout) == 0;
  // ferror also catches earlier writes that failed, since the printf calls in the commands do not
  // check their results, even when this flush succeeds.
  if (flushed && !std::ferror(stdout)) return status;
  // An earlier failed write leaves only the stream's error flag, not its reason.
  const std::string why = !flushed && errno != 0 ? std::strerror(errno) : "a write failed";
  // An empty command name gives "imgdb: cannot write…", otherwise "imgdb info: cannot write…".
  // kExitFailure replaces the given status, so a command that otherwise succeeded still exits with
  // 1.
  std::fprintf(stderr, "imgdb%s%s: cannot write to standard output (%s)\n",
               command[0] != '\0' ? " " : "", command, why.c_str());
  return kExitFailure;
}

int RunInfo(const Args& raw) {
  // An empty OptionTable: info accepts only the options common to every command, --help,
  // --password-file and --ask-password.
  ParsedArgs args(raw, {});
  args.RequirePositional(1, 1, "FILE");
  const std::string& path = args.positional()[0];
  // The header is read from the file itself before the database is opened; it supplies the page
  // size, reserved bytes and file size printed below.
  const FileHeader header = ReadFileHeader(path);
  // The password is resolved only after the header read, so a bad path fails on the header first
  // and a bad password file fails here.
  auto connection = OpenImageFile(path, ResolvePassword(args), Access::kRead);
  sqlite3* db = connection->handle();
  const char* cipher = nullptr;
  int cipher_length = 0;
  // A result of 0 means the connection has a cipher; the name is then used with its length instead
  // of as a C string.
  const bool encrypted = codec::CodecCipherName(db, &cipher, &cipher_length) == 0;
  auto pages = connection->Prepare("PRAGMA page_count");
  (void)connection->Step(pages.get());
  std::printf("file: %s\n", path.c_str());
  std::printf("page size: %u\n", header.page_size);
  std::printf("reserved bytes: %d\n", header.reserved_bytes);
  // The temporary std::string lives until the end of the whole printf call, so its c_str() stays
  // valid while printing.
  std::printf("cipher: %s\n", encrypted
                                  ? std::string(cipher, static_cast<size_t>(cipher_length)).c_str()
                                  : "<unencrypted>");
  // The page count comes from SQLite, while the file size comes from the header read above, so the
  // two lines have different sources.
  std::printf("pages: %lld\n", static_cast<long long>(sqlite3_column_int64(pages.get(), 0)));
  std::printf("file size: %llu\n", static_cast<unsigned long long>(header.file_size));
  // A database without the image table still gets every header line; only the rows line changes,
  // and the last-edit line is left out.
  if (HasImageTable(*connection)) {
    std::printf("rows: %lld\n", static_cast<long long>(CountImageRows(*connection)));
    std::printf("last-edit column: %s\n",
                HasImageColumn(*connection, kLastEditColumn) ? "yes" : "no");
  } else {
    std::printf("rows: no image table\n");
  }
  return 0;
}

namespace {

// A code on one line of list's plain output: backslash, tab and the other control characters
// written as \\, \t, \n, \r or \xNN, so a code can neither break its line nor cut it short.
std::string PlainCode(const std::string& code) {
  std::string out;
  for (char ch : code) {
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is doubled, so a code holding a backslash followed by 't' prints as \\t and
    // cannot be confused with a tab, which prints as \t.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// Every time in one form, midnight too (the stored form leaves out a time of 00:00).
std::string FullTimeText(imagedb::DateTime time) {
  std::string text = imagedb::DateTimeToText(time);
  // A 10-character text is a bare date, so a midnight time is padded to the same 23-character form
  // as every other time.
  if (text.size() == 10) text += " 00:00:00.000";
  return text;
}

}  // namespace

int RunList(const Args& raw) {
  // The braces fill the OptionTable in order: "since" is the one option taking a value, and "json"
  // is the one flag.
  ParsedArgs args(raw, {{"since"}, {"json"}});
  args.RequirePositional(1, 1, "FILE");
  std::optional<imagedb::DateTime> since;
  if (auto text = args.Value("since")) {
    // A date that does not parse is a usage error (exit status 2), raised before the database is
    // opened or any password is read.
    since = imagedb::DateTimeFromText(*text);
    if (!since) throw UsageError("--since: not a date: " + *text);
  }
  const bool json = args.Has("json");
  auto connection = OpenImageFile(args.positional()[0], ResolvePassword(args), Access::kRead);
  // A database without the image table is a command failure, exit status 1, not a usage error.
  if (!HasImageTable(*connection)) throw CommandError("the database has no image table");
  const bool has_lastedit = HasImageColumn(*connection, kLastEditColumn);
  // Without the column every row's time would be null, so --since could match nothing; this is
  // refused instead of printing an empty list.
  if (since && !has_lastedit) {
    throw CommandError("--since: the image table has no IMG_LASTEDIT column");
  }
  // length() reads a BLOB's size from its record, not its bytes.
  auto stmt = connection->Prepare(std::string("Select IMG_CODIGO, ") +
                                  (has_lastedit ? kLastEditColumn : "NULL") +
                                  ", length(IMG_IMAGEM) from imagens order by IMG_CODIGO");
  if (json) std::printf("[");
  bool first = true;
  while (connection->Step(stmt.get())) {
    const auto code = imagedb::Field::FromColumn(stmt.get(), 0, kCodeColumn);
    const auto lastedit = imagedb::Field::FromColumn(stmt.get(), 1, kLastEditColumn);
    const auto size = imagedb::Field::FromColumn(stmt.get(), 2, "size");
    const std::optional<imagedb::DateTime> time = lastedit.DateTimeValue();
    // A row with no time is compared as 0.0, so with --since it is dropped unless the given date
    // is no later than that; a row edited exactly at the given date is kept.
    if (since && time.value_or(0.0) < *since) continue;
    const std::string time_text = time ? FullTimeText(*time) : std::string();
    // A null image gives a null length, shown as "-" in plain output and null in JSON.
    const std::string size_text = size.IsNull() ? std::string() : size.AsUtf8();
    if (json) {
      // Each object is preceded by a comma (except the first) and a newline with two spaces, so
      // two rows print "[", "\n  {…}", ",\n  {…}", then "\n]\n". The size is written unquoted as a
      // JSON number, and a missing time as null.
      std::printf("%s\n  {\"code\": %s, \"lastedit\": %s, \"size\": %s}", first ? "" : ",",
                  JsonString(code.AsUtf8()).c_str(), time ? JsonString(time_text).c_str() : "null",
                  size.IsNull() ? "null" : size_text.c_str());
    } else {
      // One line per row with tab-separated fields; PlainCode keeps a code from adding tabs or
      // line ends, so each row stays three fields on one line.
      std::printf("%s\t%s\t%s\n", PlainCode(code.AsUtf8()).c_str(), time ? time_text.c_str() : "-",
                  size.IsNull() ? "-" : size_text.c_str());
    }
    // Rows skipped by --since continue before this line, so first stays true until a row is
    // actually printed.
    first = false;
  }
  // With no printed row the output is "[]" followed by a line end; otherwise the closing bracket
  // goes on its own line.
  if (json) std::printf("%s]\n", first ? "" : "\n");
  return 0;
}

}  // namespace imgsync::imgdb
