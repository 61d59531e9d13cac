// imgdb export and import: images between database rows and files.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "codec/codec_context.h"
#include "commands.h"
#include "image_file.h"
#include "imagedb/database_error.h"
#include "imagedb/image_database.h"
#include "imagedb/query.h"
#include "imagedb/table_view.h"
#include "platform/env.h"
#include "platform/terminal.h"
#include "sync/check_structure.h"

namespace imgsync::imgdb {
namespace {

using imagedb::TableView;

constexpr size_t kMaxCodeLength = 15;  // the table's Varchar(15)
// Linux file systems take names of up to 255 bytes, and the atomic write first makes a
// temporary file named "." + name + ".XXXXXX" beside the target.
constexpr size_t kMaxExportNameBytes = 255 - 8;

// Writes one image file (replaced atomically) and gives it the row's last-edit
// time. An existing file is replaced only with replace_files; a database only with
// force; the database being read never.
void WriteImage(const std::string& path, const std::string& bytes,
                std::optional<imagedb::DateTime> lastedit, const std::string& database,
                bool replace_files, bool force) {
  platform::Env* env = platform::Env::Default();
  if (env->SameFile(path, database)) {
    throw CommandError(path + ": is the database being read; choose another file");
  }
  const bool exists = env->FileExists(path) || env->DirectoryExists(path);
  if (exists && !replace_files && !force) {
    throw CommandError(path + ": exists already (use --force to replace it)");
  }
  if (exists && !force && LooksLikeDatabase(path)) {
    throw CommandError(path + ": is a database (use --force to replace it)");
  }
  if (platform::Status written = env->WriteFileAtomic(path, bytes); !written) {
    throw CommandError(path + ": cannot be written (" + written.text() + ")");
  }
  if (lastedit) {
    int millisecond = 0;
    if (auto t = EpochFromDateTime(*lastedit, &millisecond)) {
      (void)platform::SetFileLastWriteTime(path, *t, millisecond);
    }
  }
}

// Why a row could not be exported. The file opened with the password, so a page that fails
// its tag later is damage, not a wrong password as the codec's own text would have it.
std::string ExportFailure(const std::exception& e) {
  const auto* database_error = dynamic_cast<const imagedb::DatabaseError*>(&e);
  if (database_error != nullptr && database_error->code() == codec::kCodecInvalidPassword) {
    return "a page of the file is damaged there (its tag does not match)";
  }
  return e.what();
}

class SilentProgressView : public sync::ProgressView {
 public:
  void ShowStatus(const std::string&) override {}
  void SetBarMaximum(int32_t) override {}
  int32_t BarMaximum() override { return 0; }
  void SetBarPosition(int32_t) override {}
  int32_t BarPosition() override { return 0; }
  void ProcessMessages() override {}
};

}  // namespace

int RunExport(const Args& raw) {
  ParsedArgs args(raw, {{"all"}, {"force"}});
  const bool all = args.Has("all");
  const bool force = args.Has("force");
  if (all) {
    args.RequirePositional(1, 1, "FILE");
  } else {
    args.RequirePositional(3, 3, "FILE CODE OUT");
  }
  const std::string& path = args.positional()[0];
  auto connection = OpenImageFile(path, ResolvePassword(args), Access::kRead);
  if (!HasImageTable(*connection)) throw CommandError(path + ": the database has no image table");
  const bool has_lastedit = HasImageColumn(*connection, kLastEditColumn);
  auto table = imagedb::OpenImageTable(*connection);
  auto lastedit_of = [&]() -> std::optional<imagedb::DateTime> {
    if (!has_lastedit) return std::nullopt;
    return table->FieldByName(kLastEditColumn).DateTimeValue();
  };

  if (!all) {
    const std::string& code = args.positional()[1];
    const std::string& out = args.positional()[2];
    if (!table->Locate(kCodeColumn, code, TableView::TextForm::kAnsi)) {
      throw CommandError(path + ": no image with code " + code);
    }
    imagedb::Field image = table->FieldByName(kImageColumn);
    if (image.IsNull()) throw CommandError(path + ": the row " + code + " holds no image");
    if (out == "-") {
      if (!platform::SetStdoutBinary()) {
        throw CommandError("standard output cannot take binary data");
      }
      const std::string& bytes = image.Bytes();
      // A full disk or a closed pipe behind the redirection is a failed export.
      if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
          std::fflush(stdout) != 0) {
        throw CommandError("cannot write the image to standard output");
      }
      return 0;
    }
    WriteImage(out, image.TakeBytes(), lastedit_of(), path, true, force);
    return 0;
  }

  const std::string& dir = args.Value("all").value_or("");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir)) throw CommandError(dir + ": cannot create the folder");
  Progress progress("exporting", CountImageRows(*connection));
  // One row that cannot be read or written must not cost the others their export: each
  // failure is named on standard error as it happens, and the exit status tells at the end.
  auto report = [&progress](const std::string& text) {
    progress.ErrorLine("imgdb export: " + OneLine(text));
  };
  platform::Env* env = platform::Env::Default();
  int64_t written = 0, without_image = 0, failed = 0, existing = 0, done = 0;
  std::string last_code;
  bool walk_failed = false;
  try {
    for (table->First(); !table->Eof(); table->Next()) {
      progress.Set(++done);
      const std::string code = table->FieldByName(kCodeColumn).AsUtf8();
      last_code = code;
      try {
        imagedb::Field image = table->FieldByName(kImageColumn);
        if (image.IsNull() || code.empty()) {
          ++without_image;
          progress.Line("skipped " + OneLine(code.empty() ? "(empty code)" : code) + ": no image");
          continue;
        }
        const std::string full_name = ExportFileName(code, image.Bytes());
        const std::string name = FitFileName(full_name, code, kMaxExportNameBytes);
        if (!force && env->FileExists(dir + "/" + name)) {
          ++existing;  // a folder exported before: one line at the end says so
          continue;
        }
        WriteImage(dir + "/" + name, image.TakeBytes(), lastedit_of(), path, force, force);
        ++written;
        if (name != full_name) {
          report("code " + code + ": its file name would be longer than the file system allows (" +
                 std::to_string(full_name.size()) + " bytes); written as " + name +
                 " instead, which 'imgdb import' does not take back to this code");
        }
      } catch (const std::exception& e) {
        ++failed;
        report("code " + code + ": not exported: " + ExportFailure(e));
      }
    }
  } catch (const std::exception& e) {
    // The walk itself failed, and the rows after this point cannot be reached.
    walk_failed = true;
    report((last_code.empty() ? std::string("the rows") : "the rows after code " + last_code) +
           " cannot be read and are not exported: " + ExportFailure(e));
  }
  progress.Line("exported " + Count(written, "image", "images") + " to " + dir +
                (without_image
                     ? ", skipped " + Count(without_image, "row", "rows") + " without an image"
                     : ""));
  if (existing > 0) {
    report(Count(existing, "image was", "images were") +
           " not exported: " + (existing == 1 ? "its file exists" : "their files exist") +
           " already in " + dir + " (--force replaces them)");
  }
  if (walk_failed || failed > 0 || existing > 0) {
    failed += existing;
    std::string what = failed > 0 ? Count(failed, "image", "images") : "";
    if (walk_failed) {
      what += (failed > 0 ? " and " : "") + std::string("the rows past a damaged page");
    }
    throw CommandError(path + ": " + what + " not exported (see above)");
  }
  return 0;
}

int RunImport(const Args& raw) {
  ParsedArgs args(raw, {{"lastedit"}, {"replace"}});
  args.RequirePositional(2, SIZE_MAX, "FILE and at least one PATH");
  std::optional<imagedb::DateTime> fixed_time;
  if (auto text = args.Value("lastedit")) {
    fixed_time = imagedb::DateTimeFromText(*text);
    if (!fixed_time) throw UsageError("--lastedit: not a date: " + *text);
  }
  const bool replace = args.Has("replace");
  const std::string& path = args.positional()[0];
  platform::Env* env = platform::Env::Default();

  // Everything is checked before the database is touched.
  struct Item {
    std::string file, code;
    imagedb::DateTime lastedit;
  };
  std::vector<Item> items;
  std::map<std::string, std::string> seen;  // code -> file
  if (env->DirectoryExists(path)) {
    throw CommandError(path +
                       ": is a folder; the first argument of import is the database file, "
                       "the image files follow it");
  }
  for (size_t i = 1; i < args.positional().size(); ++i) {
    const std::string& file = args.positional()[i];
    if (env->DirectoryExists(file)) {
      throw CommandError(file + ": is a folder, not an image file (PATH " + std::to_string(i) +
                         " of import; give " + file + "/* for the files in it)");
    }
    // A FIFO or a device would block the read, or never end it, with the database locked.
    RequireRegularFile(file, "image file");
    std::optional<std::string> code = CodeFromFileName(file);
    if (!code) throw CommandError(file + ": the file name gives no code");
    const std::string utf8 = env->AnsiToUtf8(*code);
    if (Utf8Length(utf8) > kMaxCodeLength) {
      throw CommandError(file + ": code " + *code + " is longer than 15 characters");
    }
    if (auto [it, fresh] = seen.emplace(utf8, file); !fresh) {
      throw CommandError(file + ": same code " + *code + " as " + it->second);
    }
    imagedb::DateTime time = 0;
    if (fixed_time) {
      time = *fixed_time;
    } else {
      std::time_t t = 0;
      int millisecond = 0;
      if (!platform::FileLastWriteTime(file, &t, &millisecond)) {
        throw CommandError(file + ": cannot read its time");
      }
      time = DateTimeFromEpoch(t, millisecond);
    }
    items.push_back({file, utf8, time});
  }

  auto connection = OpenImageFile(path, ResolvePassword(args), Access::kCreate);
  SilentProgressView silent;
  // A table of an older version gets its last-edit column the way a copy run
  // gives it.
  if (!sync::CheckStructure(*connection, silent)) throw CommandError(path + ": not open");
  auto table = imagedb::OpenImageTable(*connection);
  int64_t replaced = 0;
  for (const Item& item : items) {
    if (table->Locate(kCodeColumn, item.code, TableView::TextForm::kUtf8)) {
      if (!replace) {
        throw CommandError(path + ": holds code " + item.code +
                           " already (use --replace to overwrite it); nothing imported");
      }
      ++replaced;
    }
  }

  imagedb::Transaction transaction;
  transaction.SetConnection(connection.get());
  transaction.Start();
  try {
    Progress progress("importing", static_cast<int64_t>(items.size()));
    int64_t done = 0;
    for (const Item& item : items) {
      std::string bytes;
      if (platform::Status read = env->ReadFile(item.file, &bytes); !read) {
        throw CommandError(item.file + ": cannot be read (" + read.text() + ")");
      }
      if (table->Locate(kCodeColumn, item.code, TableView::TextForm::kUtf8)) {
        table->Edit();
      } else {
        table->Insert();
        table->SetFieldText(kCodeColumn, item.code, TableView::TextForm::kUtf8);
      }
      table->SetFieldBlob(kImageColumn, std::move(bytes));
      table->SetFieldDateTime(kLastEditColumn, item.lastedit);
      table->Post();
      progress.Set(++done);
    }
    transaction.Commit();
  } catch (...) {
    table->Cancel();
    try {
      if (transaction.IsOpen()) transaction.Rollback();
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }
  const auto count = static_cast<int64_t>(items.size());
  std::printf("imported %s into %s (%lld inserted, %lld replaced)\n",
              Count(count, "image", "images").c_str(), path.c_str(),
              static_cast<long long>(count - replaced), static_cast<long long>(replaced));
  return 0;
}

}  // namespace imgsync::imgdb
