// imgdb diff: what an imgsync run would do to DEST, predicted with the run's
// own rules and reading both files only.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli.h"
#include "commands.h"
#include "image_file.h"
#include "imagedb/image_database.h"
#include "imagedb/query.h"
#include "imagedb/table_view.h"
#include "platform/env.h"
#include "sync/row_action.h"

namespace imgsync::imgdb {
namespace {

// The stamp a run's structure check gives every existing row of a destination
// without IMG_LASTEDIT: the file's time right after the column is added, i.e.
// about now, to two seconds.
imagedb::DateTime MigrationStamp() {
  const platform::LocalTime now = platform::Env::Default()->Now();
  return imagedb::EncodeDateTime(now.year, now.month, now.day, now.hour, now.minute,
                                 now.second - now.second % 2)
      .value_or(0.0);
}

// A time to the millisecond, midnight too; "no time" for none (a NULL, which the run takes as
// the earliest time of all).
std::string TimeText(imagedb::DateTime time) {
  if (time == 0) return "no time";
  std::string text = imagedb::DateTimeToText(time);
  if (text.size() == 10) text += " 00:00:00.000";
  return text;
}

}  // namespace

int RunDiff(const Args& raw) {
  ParsedArgs args(raw, {{}, {"verbose"}});
  args.RequirePositional(2, 2, "SOURCE and DEST");
  const std::string& source_path = args.positional()[0];
  const std::string& dest_path = args.positional()[1];
  const bool verbose = args.Has("verbose");
  if (platform::Env::Default()->SameFile(source_path, dest_path)) {
    throw CommandError("SOURCE and DEST are the same file: " + dest_path);
  }
  const base::SecretString password = ResolvePassword(args);
  auto source = OpenImageFile(source_path, password, Access::kRead, false);
  // The run takes an empty file as an empty database and creates the image table in it; a
  // read-only open cannot, so an empty DEST is not opened at all and nothing is written.
  std::error_code ec;
  const bool dest_empty = std::filesystem::is_regular_file(dest_path, ec) &&
                          std::filesystem::file_size(dest_path, ec) == 0 && !ec;
  std::unique_ptr<imagedb::Connection> dest;
  if (dest_empty) {
    std::printf("note: %s is empty; the run creates the image table in it\n", dest_path.c_str());
  } else {
    dest = OpenImageFile(dest_path, password, Access::kRead, false);
  }

  // A missing image table is created empty by the run.
  const bool dest_has_table = dest != nullptr && HasImageTable(*dest);
  const bool dest_migrates = dest_has_table && !HasImageColumn(*dest, "IMG_LASTEDIT");
  const imagedb::DateTime stamp = dest_migrates ? MigrationStamp() : 0.0;
  if (dest_migrates) {
    std::printf(
        "note: %s lacks IMG_LASTEDIT; the run adds it and stamps every row "
        "with the "
        "time of the run (%s)\n",
        dest_path.c_str(), imagedb::DateTimeToText(stamp).c_str());
  }
  int64_t inserts = 0, updates = 0, skips = 0;
  if (HasImageTable(*source)) {
    Progress progress("comparing", CountRows(*source));

    const bool source_has_lastedit = HasImageColumn(*source, "IMG_LASTEDIT");
    const std::unique_ptr<imagedb::TableView> table_view = imagedb::OpenImageTable(*source);
    imagedb::TableView& table = *table_view;
    imagedb::Query lookup;
    lookup.SetConnection(dest.get());
    lookup.SetText(dest_migrates ? "Select 1 from imagens where IMG_CODIGO = ?; "
                                 : "Select IMG_LASTEDIT from imagens where IMG_CODIGO = ?; ");
    int64_t done = 0;
    for (table.First(); !table.Eof(); table.Next()) {
      progress.Set(++done);
      // As the run reads them: the code as stored, times by the value forms
      // (none is 0).
      const std::string code = table.FieldByName("IMG_CODIGO").AsUtf8();
      if (!source_has_lastedit) {
        throw CommandError(source_path +
                           ": the run would stop at its first row: the source has no "
                           "IMG_LASTEDIT column");
      }
      const imagedb::DateTime source_time = table.FieldByName("IMG_LASTEDIT").AsDateTime();
      bool exists = false;
      imagedb::DateTime dest_time = 0;
      if (dest_has_table) {
        lookup.Close();
        lookup.SetParamUtf8(1, code);
        lookup.Open();
        exists = !lookup.IsEmpty();
        if (exists) {
          dest_time = dest_migrates ? stamp : lookup.FieldByName("IMG_LASTEDIT").AsDateTime();
        }
      }
      switch (sync::DecideRowAction(exists, source_time, dest_time)) {
        case sync::RowAction::kInsert:
          ++inserts;
          progress.Line("insert " + OneLine(code) +
                        (verbose ? " (" + TimeText(source_time) + ")" : ""));
          break;
        case sync::RowAction::kUpdate:
          ++updates;
          progress.Line("update " + OneLine(code) + " (" + TimeText(dest_time) + " -> " +
                        TimeText(source_time) + ")");
          break;
        case sync::RowAction::kSkip:
          ++skips;
          if (verbose) {
            progress.Line("skip " + OneLine(code) + " (" + TimeText(dest_time) +
                          (dest_time == source_time ? " = " : " > ") + TimeText(source_time) + ")");
          }
          break;
      }
    }
  }
  std::printf("%lld to insert, %lld to update, %lld to skip\n", static_cast<long long>(inserts),
              static_cast<long long>(updates), static_cast<long long>(skips));
  return 0;
}

}  // namespace imgsync::imgdb
