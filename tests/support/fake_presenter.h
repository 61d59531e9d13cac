// A recording Presenter for tests: remembers every box (caption, text, flags), every
// status text and window event in order, and answers boxes and dialogs from a script.
#ifndef IMGSYNC_TESTS_SUPPORT_FAKE_PRESENTER_H_
#define IMGSYNC_TESTS_SUPPORT_FAKE_PRESENTER_H_

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace imgsync::test_support {

struct ShownBox {
  std::string caption;
  std::string text;
  unsigned flags = 0;
};

class FakePresenter;

// What a fake window shows; kept by the presenter, so it can be looked at after the
// window is gone.
struct FakeWindowState {
  bool created = false;
  bool shown = false;
  bool destroyed = false;
  std::string text = "Atualização banco imagens ZPW";
  int32_t maximum = 100;
  int32_t position = 0;
};

// Keeps the position within [0, maximum] like the real windows. Records into its
// presenter, which must outlive it.
class FakeProgressWindow final : public ui::ProgressWindow {
 public:
  explicit FakeProgressWindow(FakePresenter* owner);
  ~FakeProgressWindow() override;
  void Show() override;
  void SetStatusText(const std::string& text) override;
  std::string StatusText() const override;
  void SetBarMaximum(int32_t maximum) override;
  int32_t BarMaximum() const override;
  void SetBarPosition(int32_t position) override;
  int32_t BarPosition() const override;

 private:
  FakeWindowState& state() const;
  FakePresenter* owner_;
};

class FakePresenter final : public ui::Presenter {
 public:
  // The answer of the next box or timed dialog; without one, boxes answer 1 (OK) and timed
  // dialogs answer as their countdown's end would.
  void SetNextAnswer(int answer) { answers_.push_back(answer); }

  int MessageBox(const std::string& caption, const std::string& text, unsigned flags) override;
  std::unique_ptr<ui::ProgressWindow> CreateProgressWindow() override;
  void ProcessPendingEvents() override;
  void RunUntilClosed(ui::ProgressWindow& window) override;
  int ShowTimedDialog(const ui::TimedDialogRequest& request) override;
  std::string ApplicationTitle() const override { return title; }
  bool HasDisplay() const override { return has_display; }

  // When set, answers timed dialogs in place of the script, e.g. by showing them with a
  // real implementation.
  std::function<int(const ui::TimedDialogRequest&)> dialog_answerer;

  std::string title = "imgsync";
  bool has_display = true;  // false: as the console presenter
  std::vector<ShownBox> boxes;
  std::vector<ui::TimedDialogRequest> timed_dialogs;
  std::vector<std::string> status_texts;
  // Everything in order: "box:<caption>", "show", "status:<text>", "events",
  // "closed-wait:<status text then>", "dialog:<caption>", "destroyed" (the window).
  std::vector<std::string> events;
  // The last window created (also after it is gone).
  FakeWindowState window;

 private:
  int NextAnswer(int fallback);
  std::deque<int> answers_;
};

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_FAKE_PRESENTER_H_
