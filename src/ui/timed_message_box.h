// The installation's replacement for the system message box: the same flag word
// and answer codes, Portuguese button captions, and an optional countdown that
// either answers by itself when it runs out or keeps the dialog locked until
// then.
#ifndef IMGSYNC_UI_TIMED_MESSAGE_BOX_H_
#define IMGSYNC_UI_TIMED_MESSAGE_BOX_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace imgsync::ui {

// Answer codes of the system message box.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Flag-word bits that are read; all others are ignored.
inline constexpr uint32_t kMbButtonKindMask = 0x7;
inline constexpr uint32_t kMbIconMask = 0x30;
inline constexpr uint32_t kMbDefButton2 = 0x100;
inline constexpr uint32_t kMbDefButton3 = 0x200;
inline constexpr uint32_t kMbDefButton4 = 0x300;

// Whether a countdown shows a bar with the time left.
enum class CountdownBar { kHidden, kShown };
// Whether the dialog can be answered before its countdown ends: kNone lets the user answer at
// any time and answers on its own at the end; kUntilEnd takes no answer and cannot be closed
// before the end, and then waits for the user.
enum class CountdownLock { kNone, kUntilEnd };

// Shows a modal message dialog chosen by flags (button kind, icon, default
// button) and returns the answer code. countdown_ms > 0 adds the countdown:
// without lock the dialog answers on its own when it runs out (Cancel, No,
// Ignore or OK, by button kind); with lock it cannot be answered or closed
// before then and waits for the user afterwards. A dialog closed without a
// button answers kIdCancel. Throws std::invalid_argument, before anything is
// shown, when countdown_ms is negative. Shows through
// ui::CurrentPresenter() (the console form when none is set).
int TimedMessageBox(const std::string& message, const std::string& caption, uint32_t flags,
                    int countdown_ms, CountdownLock lock);
// The same, shown through presenter.
int TimedMessageBox(Presenter& presenter, const std::string& message, const std::string& caption,
                    uint32_t flags, int countdown_ms, CountdownLock lock);

// The dialog underneath: buttons named as in the button table ("YES", "NO",
// "OK", "CANCEL", "ABORT", "RETRY", "IGNORE", "ALL", "NOTOALL", "YESTOALL",
// "HELP"; any letter case), shown in table order whatever the order given.
// default_index counts the buttons present (1-based); an index past the last
// marks none. Returns the raw result: a button's result, 0 when closed without
// one, or ui::kCountdownResult. Throws std::invalid_argument, before
// anything is shown, when countdown_ms is negative.
int ShowTimedDialog(const std::string& message, const std::string& caption, ui::DialogType type,
                    const std::vector<std::string>& buttons, int default_index, int countdown_ms,
                    CountdownBar bar, CountdownLock lock);

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_TIMED_MESSAGE_BOX_H_
