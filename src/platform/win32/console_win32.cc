// The console presenter on Windows, for scripted runs (IMGSYNC_CONSOLE=1): status texts
// go to standard output one per line, boxes to standard error as "Caption: text", and
// nothing ever waits for an answer.
#include <cstdio>
#include <string>

#include "platform/ui.h"

namespace imgsync::platform {
namespace {

class ConsoleProgressWindow final : public ProgressWindow {
 public:
  void Show() override {}
  void SetStatusText(const std::string& text) override {
    text_ = text;
    std::printf("%s\n", text_.c_str());
    std::fflush(stdout);
  }
  std::string StatusText() const override { return text_; }
  void SetBarMaximum(int32_t maximum) override {
    maximum_ = maximum < 0 ? 0 : maximum;
    SetBarPosition(position_);
  }
  int32_t BarMaximum() const override { return maximum_; }
  void SetBarPosition(int32_t position) override {
    position_ = position < 0 ? 0 : (position > maximum_ ? maximum_ : position);
  }
  int32_t BarPosition() const override { return position_; }

 private:
  std::string text_ = "Atualização banco imagens ZPW";
  int32_t maximum_ = 100;
  int32_t position_ = 0;
};

class ConsolePresenter final : public Presenter {
 public:
  int MessageBox(const std::string& caption, const std::string& text, unsigned) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    return 1;  // OK
  }
  std::unique_ptr<ProgressWindow> CreateProgressWindow() override {
    return std::make_unique<ConsoleProgressWindow>();
  }
  void ProcessPendingEvents() override {}
  void RunUntilClosed(ProgressWindow&) override {}
  // Answers as the end of the countdown would, or, without one, as Esc.
  int ShowTimedDialog(const TimedDialogSpec& spec) override {
    std::fprintf(stderr, "%s: %s\n", spec.caption.c_str(), spec.message.c_str());
    std::fflush(stderr);
    return spec.countdown_ms > 0 ? kCountdownResult : spec.escape_result;
  }
  std::string ApplicationTitle() const override { return "imgsync"; }
};

}  // namespace

std::unique_ptr<Presenter> CreateConsolePresenter() {
  return std::make_unique<ConsolePresenter>();
}

}  // namespace imgsync::platform
