#include "support/fake_presenter.h"

#include <algorithm>

namespace imgsync::testing {

void FakeProgressWindow::Show() {
  shown_ = true;
  owner_->events.push_back("show");
}

void FakeProgressWindow::SetStatusText(const std::string& text) {
  text_ = text;
  owner_->status_texts.push_back(text);
  owner_->events.push_back("status:" + text);
}

void FakeProgressWindow::SetBarMaximum(int32_t maximum) {
  maximum_ = std::max<int32_t>(maximum, 0);
  position_ = std::clamp(position_, 0, maximum_);
}

void FakeProgressWindow::SetBarPosition(int32_t position) {
  position_ = std::clamp(position, 0, maximum_);
}

int FakePresenter::NextAnswer(int fallback) {
  if (answers_.empty()) return fallback;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

int FakePresenter::MessageBox(const std::string& caption, const std::string& text,
                              unsigned flags) {
  boxes.push_back({caption, text, flags});
  events.push_back("box:" + caption);
  return NextAnswer(1);
}

std::unique_ptr<platform::ProgressWindow> FakePresenter::CreateProgressWindow() {
  auto window = std::make_unique<FakeProgressWindow>(this);
  last_window = window.get();
  return window;
}

void FakePresenter::ProcessPendingEvents() { events.push_back("events"); }

void FakePresenter::RunUntilClosed(platform::ProgressWindow&) { events.push_back("closed-wait"); }

int FakePresenter::ShowTimedDialog(const platform::TimedDialogSpec& spec) {
  timed_dialogs.push_back(spec);
  events.push_back("dialog:" + spec.caption);
  return NextAnswer(spec.countdown_ms > 0 ? platform::kCountdownResult : spec.escape_result);
}

}  // namespace imgsync::testing
