// A progress view that records what the run shows; the bar keeps its position in range as
// the window's control does.
#ifndef IMGSYNC_TESTS_SUPPORT_FAKE_PROGRESS_VIEW_H_
#define IMGSYNC_TESTS_SUPPORT_FAKE_PROGRESS_VIEW_H_

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sync/progress_view.h"

namespace imgsync::sync {

class FakeProgressView : public ProgressView {
 public:
  void ShowStatus(const std::string& text) override { statuses.push_back(text); }
  void SetBarMaximum(int32_t maximum) override {
    maximum_ = maximum;
    position_ = std::min(position_, maximum_);
  }
  int32_t BarMaximum() override { return maximum_; }
  void SetBarPosition(int32_t position) override { position_ = std::clamp(position, 0, maximum_); }
  int32_t BarPosition() override { return position_; }
  void ProcessMessages() override { ++processed; }
  bool StopRequested() override { return stop_when && stop_when(*this); }

  std::vector<std::string> statuses;
  int processed = 0;
  // Answers StopRequested; none: the run is never asked to stop.
  std::function<bool(FakeProgressView&)> stop_when;

 private:
  int32_t maximum_ = 100;
  int32_t position_ = 0;
};

}  // namespace imgsync::sync

#endif  // IMGSYNC_TESTS_SUPPORT_FAKE_PROGRESS_VIEW_H_
