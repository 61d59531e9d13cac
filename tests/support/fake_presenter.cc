/*
 * Implements the recording presenter and its window. Every call appends to the presenter's public
 * logs and events list, each window writes its state into the presenter's single FakeWindowState,
 * and boxes and timed dialogs take their answers from one FIFO script.
 */
#include "support/fake_presenter.h"

#include <algorithm>

namespace imgsync::test_support {

FakeProgressWindow::FakeProgressWindow(FakePresenter* owner) : owner_(owner) {
  // Resets the shared state, so the presenter's window always describes the newest window.
  owner_->window = FakeWindowState();
  owner_->window.created = true;
}
FakeProgressWindow::~FakeProgressWindow() {
  state().destroyed = true;
  owner_->events.push_back("destroyed");
}
FakeWindowState& FakeProgressWindow::state() const { return owner_->window; }

void FakeProgressWindow::Show() {
  state().shown = true;
  owner_->events.push_back("show");
}

void FakeProgressWindow::SetStatusText(const std::string& text) {
  state().text = text;
  owner_->status_texts.push_back(text);
  owner_->events.push_back("status:" + text);
}
std::string FakeProgressWindow::StatusText() const { return state().text; }

void FakeProgressWindow::SetBarMaximum(int32_t maximum) {
  // A negative maximum becomes 0, and the position is pulled into the new range: with maximum 100
  // and position 80, SetBarMaximum(50) leaves position 50.
  state().maximum = std::max<int32_t>(maximum, 0);
  state().position = std::clamp(state().position, 0, state().maximum);
}
int32_t FakeProgressWindow::BarMaximum() const { return state().maximum; }

void FakeProgressWindow::SetBarPosition(int32_t position) {
  state().position = std::clamp(position, 0, state().maximum);
}
int32_t FakeProgressWindow::BarPosition() const { return state().position; }

// Boxes and timed dialogs share this one queue, consumed in call order.
int FakePresenter::NextAnswer(int fallback) {
  if (answers_.empty()) return fallback;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

int FakePresenter::MessageBox(const std::string& caption, const std::string& text, unsigned flags) {
  boxes.push_back({caption, text, flags});
  events.push_back("box:" + caption);
  return NextAnswer(1);
}

std::unique_ptr<ui::ProgressWindow> FakePresenter::CreateProgressWindow() {
  return std::make_unique<FakeProgressWindow>(this);
}

void FakePresenter::ProcessPendingEvents() { events.push_back("events"); }

void FakePresenter::RunUntilClosed(ui::ProgressWindow& window) {
  // Returns at once, recording the status text as it stood when the wait began.
  events.push_back("closed-wait:" + window.StatusText());
}

int FakePresenter::ShowTimedDialog(const ui::TimedDialogRequest& request) {
  timed_dialogs.push_back(request);
  events.push_back("dialog:" + request.caption);
  // The answerer takes precedence and leaves the scripted answers unconsumed.
  if (dialog_answerer) return dialog_answerer(request);
  return NextAnswer(request.countdown_ms > 0 ? ui::kCountdownResult : request.escape_result);
}

}  // namespace imgsync::test_support
