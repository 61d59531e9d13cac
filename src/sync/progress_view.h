// What the copy run needs of the window: a status line and a progress bar.
#ifndef IMGSYNC_SYNC_PROGRESS_VIEW_H_
#define IMGSYNC_SYNC_PROGRESS_VIEW_H_

#include <cstdint>
#include <string>

namespace imgsync::sync {

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // Sets the status text and processes pending window messages until none is left.
  virtual void ShowStatus(const std::string& text) = 0;
  // The bar: 32-bit range; the position read back is the control's own (kept in range).
  virtual void SetBarMaximum(int32_t maximum) = 0;
  virtual int32_t BarMaximum() = 0;
  virtual void SetBarPosition(int32_t position) = 0;
  virtual int32_t BarPosition() = 0;
  // Processes pending window messages once.
  virtual void ProcessMessages() = 0;
  // Whether the user or the system asked the run to stop (Ctrl+C, a termination request,
  // the window closed). The run asks between rows, where it can stop without leaving
  // anything half-written.
  virtual bool StopRequested() { return false; }
};

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_PROGRESS_VIEW_H_
