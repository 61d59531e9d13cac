// imgdb sync: imgsync's copy run for scripts. The same code makes the same decisions and
// writes the same files; what differs is the telling: an exit status, one summary line (or
// one JSON object), and a progress bar only on a terminal.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "commands.h"
#include "image_file.h"
#include "imagedb/image_database.h"
#include "imagedb/query.h"
#include "imagedb/table_view.h"
#include "platform/env.h"
#include "platform/stop_request.h"
#include "sync/copy_images.h"
#include "sync/progress_view.h"
#include "sync/row_action.h"

namespace imgsync::imgdb {
namespace {

constexpr char kFailurePrefix[] = "FAIL:";

// The run's window, for a terminal: the bar.
class TerminalView final : public sync::ProgressView {
 public:
  explicit TerminalView(bool quiet) : quiet_(quiet) {}

  void ShowStatus(const std::string&) override {}
  void SetBarMaximum(int32_t maximum) override {
    maximum_ = maximum;
    if (!quiet_) bar_.emplace("copying", maximum);
  }
  int32_t BarMaximum() override { return maximum_; }
  // Kept in range, as the window's bar keeps it.
  void SetBarPosition(int32_t position) override {
    position_ = position < 0 ? 0 : position > maximum_ ? maximum_ : position;
    if (bar_) bar_->Set(position_);
  }
  int32_t BarPosition() override { return position_; }
  void ProcessMessages() override {}
  bool StopRequested() override { return platform::StopRequested(); }

  void Done() { bar_.reset(); }

 private:
  bool quiet_;
  int32_t maximum_ = 0;
  int32_t position_ = 0;
  std::optional<Progress> bar_;
};

// A failed run in one line: the run's failure code (scripts may match it) and what it means.
std::string Explained(const sync::RunOutcome& outcome) {
  std::string text = sync::StatusText(outcome);
  if (text.rfind(kFailurePrefix, 0) == 0) text.erase(0, sizeof kFailurePrefix - 1);
  switch (outcome.failure) {
    case sync::RunFailure::kSameFile:
      return "source and destination are the same file: " + outcome.path;
    case sync::RunFailure::kStructure:
      return text + " (the destination's structure check failed)";
    case sync::RunFailure::kOpenSource:
      return text + " (the source cannot be opened as an image database)";
    case sync::RunFailure::kOpenDestination:
      return text + " (the destination cannot be opened as an image database, or another " +
             "program holds it)";
    default:
      return text;
  }
}

// What a run did, or (dry run) would do.
using Counts = sync::RunTally;

std::string Summary(const Counts& counts, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  return "inserted " + std::to_string(counts.inserted) + ", updated " +
         std::to_string(counts.updated) + ", skipped " + std::to_string(counts.skipped) +
         ", migrated " + (counts.migrated ? "yes" : "no") + ", " +
         Count(counts.image_bytes, "byte", "bytes") + ", " + time;
}

std::string JsonObject(const Counts& counts, double seconds, bool dry_run,
                       const std::optional<std::string>& error) {
  char numbers[240];
  std::snprintf(numbers, sizeof numbers,
                "\"inserted\": %lld, \"updated\": %lld, \"skipped\": %lld, \"migrated\": %s, "
                "\"bytes\": %lld, \"seconds\": %.3f",
                static_cast<long long>(counts.inserted), static_cast<long long>(counts.updated),
                static_cast<long long>(counts.skipped), counts.migrated ? "true" : "false",
                static_cast<long long>(counts.image_bytes), seconds);
  return std::string("{\"ok\": ") + (error ? "false" : "true") +
         (dry_run ? ", \"dry_run\": true" : "") + ", " + numbers +
         ", \"error\": " + (error ? JsonString(*error) : "null") + "}";
}

// imgsync's checks before a run, in its order: a source that is not there is never made; a
// destination that is not there only with --create. Returns the one line that says why the
// run cannot start, naming the file; nothing when it can.
std::optional<std::string> MissingFile(const std::string& source, const std::string& destination,
                                       bool create) {
  const auto problem = [](const std::string& path, const std::string& what,
                          bool may_be_made) -> std::optional<std::string> {
    std::error_code ec;
    const bool missing =
        std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
    if (missing && may_be_made) return std::nullopt;
    try {
      RequireRegularFile(path, what);
    } catch (const CommandError& e) {
      return std::string(e.what()) + (missing && !may_be_made && what != "source database file"
                                          ? " (--create makes a new one)"
                                          : "");
    }
    return std::nullopt;
  };
  if (auto p = problem(source, "source database file", false)) return p;
  return problem(destination, "destination database file", create);
}

// What the run would do, by its own rules, reading both files only (a missing destination is
// one the run creates, so every row is inserted). on_row, when given, hears each row.
Counts PlanRun(const std::string& source_path, const std::string& destination_path,
               const base::SecretString& password,
               const std::function<void(sync::RowAction, const std::string&)>& on_row) {
  auto source = OpenImageFile(source_path, password, Access::kRead, false);
  std::error_code ec;
  // A missing or empty destination is an empty database to the run; a read-only open could not
  // create its table, so it is not opened.
  const bool dest_empty = !std::filesystem::exists(destination_path, ec) ||
                          std::filesystem::file_size(destination_path, ec) == 0;
  std::unique_ptr<imagedb::Connection> dest;
  if (!dest_empty) dest = OpenImageFile(destination_path, password, Access::kRead, false);
  RunPlanner planner(dest.get());
  Counts counts;
  counts.migrated = planner.migrates();
  if (!HasImageTable(*source)) return counts;
  if (!HasImageColumn(*source, kLastEditColumn) && CountImageRows(*source) > 0) {
    throw CommandError(source_path +
                       ": the run would stop at its first row: Campo 'IMG_LASTEDIT' não "
                       "encontrado (the source lacks the column)");
  }
  const std::unique_ptr<imagedb::TableView> table = imagedb::OpenImageTable(*source);
  for (table->First(); !table->Eof(); table->Next()) {
    const std::string code = table->FieldByName(kCodeColumn).AsUtf8();
    const imagedb::DateTime source_time = table->FieldByName(kLastEditColumn).AsDateTime();
    imagedb::DateTime dest_time = 0;
    const sync::RowAction action = planner.Decide(code, source_time, &dest_time);
    if (action == sync::RowAction::kSkip) {
      ++counts.skipped;
    } else {
      ++(action == sync::RowAction::kInsert ? counts.inserted : counts.updated);
      const imagedb::TableView::PeekedValue image = table->PeekField(kImageColumn);
      if (!image.IsNull()) counts.image_bytes += static_cast<int64_t>(image.bytes.size());
    }
    if (on_row) on_row(action, code);
  }
  return counts;
}

// --dry-run: nothing is written. The text form is what 'imgdb diff' prints; a destination
// that --create would make is one diff cannot open, so its rows are listed here in diff's form.
int DryRun(const std::string& source, const std::string& destination,
           const base::SecretString& password, bool json) {
  const auto start = std::chrono::steady_clock::now();
  if (!json) {
    if (std::filesystem::exists(destination)) return RunDiff({source, destination});
    std::printf("note: %s does not exist; the run creates it\n", destination.c_str());
    const Counts counts =
        PlanRun(source, destination, password, [](sync::RowAction, const std::string& code) {
          std::printf("insert %s\n", OneLine(code).c_str());
        });
    std::printf("%lld to insert, 0 to update, 0 to skip\n",
                static_cast<long long>(counts.inserted));
    return 0;
  }
  Counts counts;
  std::optional<std::string> error;
  try {
    counts = PlanRun(source, destination, password, nullptr);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s\n", JsonObject(counts, seconds, true, error).c_str());
  std::fflush(stdout);
  if (!error) return 0;
  std::fprintf(stderr, "imgdb sync: %s\n", OneLine(*error).c_str());
  return kExitFailure;
}

}  // namespace

int RunSync(const Args& raw) {
  ParsedArgs args(raw, {{}, {"json", "dry-run", "quiet", "create"}});
  args.RequirePositional(2, 2, "SOURCE and DEST");
  if (args.Has("password-file") || args.Has("ask-password")) {
    throw UsageError("sync opens both files with the installation's password, as imgsync does");
  }
  const std::string& source = args.positional()[0];
  const std::string& destination = args.positional()[1];
  const bool json = args.Has("json");
  const bool quiet = args.Has("quiet");

  if (std::optional<std::string> missing = MissingFile(source, destination, args.Has("create"))) {
    if (json) std::printf("%s\n", JsonObject({}, 0, args.Has("dry-run"), missing).c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "imgdb sync: %s\n", OneLine(*missing).c_str());
    return kExitFailure;
  }
  if (args.Has("dry-run")) return DryRun(source, destination, ResolvePassword(args), json);
  platform::WatchForStopRequests();

  TerminalView view(quiet || json);
  const auto start = std::chrono::steady_clock::now();
  const sync::RunOutcome outcome = sync::CopyImages(source, destination, view);
  view.Done();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::optional<std::string> error;
  if (!outcome.succeeded()) error = Explained(outcome);
  const Counts& counts = outcome.tally;
  if (json) {
    std::printf("%s\n", JsonObject(counts, seconds, false, error).c_str());
  } else if (!error && !quiet) {
    std::printf("%s\n", Summary(counts, seconds).c_str());
  }
  std::fflush(stdout);
  if (error) std::fprintf(stderr, "imgdb sync: %s\n", OneLine(*error).c_str());
  return error ? kExitFailure : 0;
}

}  // namespace imgsync::imgdb
