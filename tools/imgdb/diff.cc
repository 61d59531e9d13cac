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
  RunPlanner planner(dest.get());
  if (planner.migrates()) {
    std::printf(
        "note: %s lacks IMG_LASTEDIT; the run adds it and stamps every row "
        "with the "
        "time of the run (%s)\n",
        dest_path.c_str(), imagedb::DateTimeToText(planner.stamp()).c_str());
  }
  int64_t inserts = 0, updates = 0, skips = 0;
  if (HasImageTable(*source)) {
    Progress progress("comparing", CountImageRows(*source));

    const bool source_has_lastedit = HasImageColumn(*source, kLastEditColumn);
    const std::unique_ptr<imagedb::TableView> table_view = imagedb::OpenImageTable(*source);
    imagedb::TableView& table = *table_view;
    int64_t done = 0;
    for (table.First(); !table.Eof(); table.Next()) {
      progress.Set(++done);
      // As the run reads them: the code as stored, times by the value forms
      // (none is 0).
      const std::string code = table.FieldByName(kCodeColumn).AsUtf8();
      if (!source_has_lastedit) {
        throw CommandError(source_path +
                           ": the run would stop at its first row: the source has no "
                           "IMG_LASTEDIT column");
      }
      const imagedb::DateTime source_time = table.FieldByName(kLastEditColumn).AsDateTime();
      imagedb::DateTime dest_time = 0;
      switch (planner.Decide(code, source_time, &dest_time)) {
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
