#include "ui/console/console_presenter.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/env.h"
#include "ui/timed_dialog.h"
#include "ui/ui_internal.h"

namespace imgsync::ui {
namespace {

constexpr int kBarCells = 20;

// What the presenter and its window share: whether an updating status line is open on
// the terminal, so that a box printed meanwhile starts on a line of its own.
struct ConsoleState {
  ConsoleStreams streams;
  bool line_open = false;

  void CloseLine() {
    if (!line_open) return;
    std::fputc('\n', streams.out);
    std::fflush(streams.out);
    line_open = false;
  }
};

class ConsoleProgressWindow final : public ProgressWindow {
 public:
  explicit ConsoleProgressWindow(ConsoleState* state) : state_(state) {}
  ~ConsoleProgressWindow() override { state_->CloseLine(); }

  void Show() override {
    if (shown_) return;
    shown_ = true;
    Print();
  }
  void SetStatusText(const std::string& text) override {
    text_ = text;
    if (shown_) Print();
  }
  std::string StatusText() const override { return text_; }

  void SetBarMaximum(int32_t maximum) override {
    maximum_ = std::max<int32_t>(maximum, 0);
    position_ = std::clamp(position_, 0, maximum_);
    RedrawBarIfChanged();
  }
  int32_t BarMaximum() const override { return maximum_; }
  void SetBarPosition(int32_t position) override {
    position_ = std::clamp(position, 0, maximum_);
    RedrawBarIfChanged();
  }
  int32_t BarPosition() const override { return position_; }

 private:
  int FilledCells() const {
    if (maximum_ <= 0) return 0;
    return static_cast<int>(static_cast<int64_t>(position_) * kBarCells / maximum_);
  }

  // The bar is drawn in whole cells, so the line is redrawn only when a cell changes,
  // not for every row of a long run.
  void RedrawBarIfChanged() {
    if (shown_ && state_->streams.out_is_terminal && FilledCells() != drawn_cells_) Print();
  }

  void Print() {
    std::FILE* out = state_->streams.out;
    if (state_->streams.out_is_terminal) {
      drawn_cells_ = FilledCells();
      std::string bar(kBarCells, '.');
      std::fill_n(bar.begin(), drawn_cells_, '#');
      std::fprintf(out, "\r\033[K[%s] %s", bar.c_str(), text_.c_str());
      state_->line_open = true;
    } else {
      std::fprintf(out, "%s\n", text_.c_str());
    }
    std::fflush(out);
  }

  ConsoleState* state_;
  std::string text_ = kInitialStatusText;
  bool shown_ = false;
  int32_t maximum_ = 100;
  int32_t position_ = 0;
  int drawn_cells_ = -1;
};

class ConsolePresenter final : public Presenter {
 public:
  explicit ConsolePresenter(const ConsoleStreams& streams) { state_.streams = streams; }

  // Only the OK kind of box exists in the program, so printing it is all there is to do;
  // nothing waits for the user. An error box is also the last line on standard output, where
  // a script reading the status lines looks for the outcome; the last status line there
  // would otherwise be a progress line of the run the error ended.
  int MessageBox(const std::string& caption, const std::string& text, unsigned flags) override {
    state_.CloseLine();
    const std::string line = ConsoleBoxLine(caption, text);
    std::fprintf(state_.streams.err, "%s\n", line.c_str());
    std::fflush(state_.streams.err);
    if ((flags & kMbIconField) == kMbIconError) {
      std::fprintf(state_.streams.out, "%s\n", line.c_str());
      std::fflush(state_.streams.out);
    }
    return kIdOk;
  }
  std::unique_ptr<ProgressWindow> CreateProgressWindow() override {
    return std::make_unique<ConsoleProgressWindow>(&state_);
  }
  void ProcessPendingEvents() override { std::fflush(state_.streams.out); }
  // A console has no window to close; the error is already printed.
  void RunUntilClosed(ProgressWindow&) override { state_.CloseLine(); }
  int ShowTimedDialog(const TimedDialogRequest& request) override {
    state_.CloseLine();
    return RunConsoleTimedDialog(request, state_.streams.in_is_terminal);
  }
  std::string ApplicationTitle() const override {
    platform::Env* env = platform::Env::Default();
    return ApplicationTitleFromPath(env->ExecutablePath(), env->Paths());
  }
  bool HasDisplay() const override { return false; }

 private:
  ConsoleState state_;
};

}  // namespace

std::unique_ptr<Presenter> CreateConsolePresenter(const ConsoleStreams& streams) {
  return std::make_unique<ConsolePresenter>(streams);
}

std::unique_ptr<Presenter> CreateConsolePresenter() {
  return CreateConsolePresenter(
      ConsoleStreams{stdout, stderr, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDIN_FILENO) == 1});
}

}  // namespace imgsync::ui
