// imgdb sync: imgsync's copy run for scripts. The same code makes the same decisions and
// writes the same files; what differs is the telling: an exit status, one summary line (or
// one JSON object), and a progress bar only on a terminal.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "commands.h"
#include "platform/stop_request.h"
#include "sync/check_structure.h"
#include "sync/copy_images.h"
#include "sync/progress_view.h"

namespace imgsync::imgdb {
namespace {

constexpr char kFailurePrefix[] = "FAIL:";

// The run's window, for a terminal: the bar, and the last status kept for the outcome.
class TerminalView final : public sync::ProgressView {
 public:
  explicit TerminalView(bool quiet) : quiet_(quiet) {}

  void ShowStatus(const std::string& text) override {
    last_status_ = text;
    if (text == sync::kMigrationStatus) migrated_ = true;
  }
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
  const std::string& last_status() const { return last_status_; }
  bool migrated() const { return migrated_; }

 private:
  bool quiet_;
  int32_t maximum_ = 0;
  int32_t position_ = 0;
  std::optional<Progress> bar_;
  std::string last_status_;
  bool migrated_ = false;
};

// The run's failure codes, said in words after the code itself (scripts may match either).
std::string Explained(const std::string& failure) {
  if (failure == "DD->MF") return failure + " (the destination's structure check failed)";
  if (failure.rfind("OD->", 0) == 0) {
    return failure + " (the source cannot be opened as an image database)";
  }
  if (failure.rfind("DD->", 0) == 0) {
    return failure + " (the destination cannot be opened as an image database, or another " +
           "program holds it)";
  }
  return failure;
}

std::string Summary(const sync::RunTally& tally, bool migrated, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  return "inserted " + std::to_string(tally.inserted) + ", updated " +
         std::to_string(tally.updated) + ", skipped " + std::to_string(tally.skipped) +
         ", migrated " + (migrated ? "yes" : "no") + ", " +
         Count(tally.image_bytes, "byte", "bytes") + ", " + time;
}

std::string JsonObject(const sync::RunTally& tally, bool migrated, double seconds, bool ok,
                       const std::string& error) {
  char numbers[240];
  std::snprintf(numbers, sizeof numbers,
                "\"inserted\": %lld, \"updated\": %lld, \"skipped\": %lld, \"migrated\": %s, "
                "\"bytes\": %lld, \"seconds\": %.3f",
                static_cast<long long>(tally.inserted), static_cast<long long>(tally.updated),
                static_cast<long long>(tally.skipped), migrated ? "true" : "false",
                static_cast<long long>(tally.image_bytes), seconds);
  return std::string("{\"ok\": ") + (ok ? "true" : "false") + ", " + numbers +
         ", \"error\": " + (ok ? "null" : JsonString(error)) + "}";
}

}  // namespace

int RunSync(const Args& raw) {
  ParsedArgs args(raw, {{}, {"json", "dry-run", "quiet"}});
  args.RequirePositional(2, 2, "SOURCE and DEST");
  if (args.Has("password-file") || args.Has("ask-password")) {
    throw UsageError("sync opens both files with the installation's password, as imgsync does");
  }
  if (args.Has("dry-run")) {
    if (args.Has("json")) throw UsageError("--dry-run prints what 'imgdb diff' prints; no --json");
    return RunDiff(args.positional());
  }
  const bool json = args.Has("json");
  const bool quiet = args.Has("quiet");
  platform::WatchForStopRequests();

  TerminalView view(quiet || json);
  sync::RunTally tally;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  try {
    sync::CopyImages(args.positional()[0], args.positional()[1], view, &tally);
  } catch (const std::exception& e) {
    error = e.what();
  }
  view.Done();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = tally.succeeded && error.empty();
  if (!ok && error.empty()) {
    error = view.last_status();
    if (error.rfind(kFailurePrefix, 0) == 0) error.erase(0, sizeof kFailurePrefix - 1);
    error = Explained(error);
  }
  if (json) {
    std::printf("%s\n", JsonObject(tally, view.migrated(), seconds, ok, error).c_str());
  } else if (ok && !quiet) {
    std::printf("%s\n", Summary(tally, view.migrated(), seconds).c_str());
  }
  std::fflush(stdout);
  if (!ok) std::fprintf(stderr, "imgdb sync: %s\n", OneLine(error).c_str());
  return ok ? 0 : kExitFailure;
}

}  // namespace imgsync::imgdb
