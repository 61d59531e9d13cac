/*
 * Turns a message-box flag word, or a list of button names, into a TimedDialogRequest and shows it
 * through a presenter, or in the unattended console form when there is none.
 * TimedMessageBoxThrough decodes the flag word into buttons, icon and default button. It hands
 * them to ShowTimedDialogThrough, which checks the countdown and has BuildDialog fill the request.
 * It then maps the raw result back to an answer code. The public functions differ only in where
 * the presenter comes from.
 */
#include "ui/timed_message_box.h"

#include <algorithm>
#include <stdexcept>

#include "base/ascii.h"
#include "ui/timed_dialog.h"

namespace imgsync::ui {
namespace {

// One row of the button table: the name callers use, the Portuguese caption, and the raw result
// the dialog returns for that button.
struct ButtonRow {
  const char* name;
  const char* caption;
  int result;  // 0: the button answers nothing (help)
};

// Display order of every dialog; captions are the user's language, "&" marks
// the accelerator.
constexpr ButtonRow kButtonTable[] = {
    {"YES", "&Sim", kIdYes},
    {"NO", "&Não", kIdNo},
    {"OK", "&Ok", kIdOk},
    {"CANCEL", "&Cancelar", kIdCancel},
    {"ABORT", "&Abortar", kIdAbort},
    {"RETRY", "&Repetir", kIdRetry},
    {"IGNORE", "&Ignorar", kIdIgnore},
    {"ALL", "&Todos", 8},
    {"NOTOALL", "Não a To&dos", 9},
    {"YESTOALL", "Si&m a Todos", 10},
    {"HELP", "A&juda", 0},
};

// The buttons that a flag word's button kind shows, and the answer that stands for a countdown
// running out without lock.
struct ButtonKind {
  std::vector<std::string> buttons;
  int expiry_answer;
};

// Only the low three bits are read; e.g. flags 0x24 give kind 4, so Yes and No are shown and No is
// the answer when the countdown runs out.
ButtonKind ButtonKindOf(uint32_t flags) {
  switch (flags & kMbButtonKindMask) {
    case 0:
      return {{"OK"}, kIdOk};
    case 1:
      return {{"OK", "CANCEL"}, kIdCancel};
    case 2:
      return {{"ABORT", "RETRY", "IGNORE"}, kIdIgnore};
    case 3:
      return {{"YES", "NO", "CANCEL"}, kIdCancel};
    case 4:
      return {{"YES", "NO"}, kIdNo};
    case 5:
      return {{"CANCEL", "RETRY"}, kIdCancel};
    default:
      return {{"YES", "NO"}, kIdNo};  // 6 and 7 name no button set
  }
}

// Only bits 0x30 choose the icon: 0x24 gives kConfirmation, while 0x40 falls to kInformation
// because 0x40 & 0x30 is 0.
ui::DialogType DialogTypeOf(uint32_t flags) {
  switch (flags & kMbIconMask) {
    case 0x10:
      return ui::DialogType::kError;
    case 0x20:
      return ui::DialogType::kConfirmation;
    case 0x30:
      return ui::DialogType::kWarning;
    default:
      return ui::DialogType::kInformation;
  }
}

ui::TimedDialogRequest BuildDialog(const std::string& message, const std::string& caption,
                                   ui::DialogType type, const std::vector<std::string>& buttons,
                                   int default_index, int countdown_ms, CountdownBar bar,
                                   CountdownLock lock) {
  // Upper-casing makes the lookup case-blind. Names not in the table are dropped, and a name given
  // twice still adds its button once, since the table is walked once.
  std::vector<std::string> wanted;
  for (const std::string& b : buttons) wanted.push_back(base::AsciiUpper(b));

  ui::TimedDialogRequest desc;
  desc.message = message;
  desc.caption = caption;
  desc.type = type;
  desc.countdown_ms = countdown_ms;
  desc.show_bar = bar == CountdownBar::kShown;
  // A lock without a countdown would never open again.
  desc.lock = lock == CountdownLock::kUntilEnd && countdown_ms > 0;
  // n counts only the buttons kept, so default_index is a position among them: names {"no", "yes"}
  // with default_index 2 give Sim as 1 and Não as 2, so Não is marked.
  int n = 1;
  for (const ButtonRow& row : kButtonTable) {
    if (std::find(wanted.begin(), wanted.end(), row.name) == wanted.end()) continue;
    desc.buttons.push_back({row.name, row.caption, row.result, n == default_index});
    ++n;
  }
  // Esc presses Cancel when there is one, else No, else OK.
  for (int answer : {kIdCancel, kIdNo, kIdOk}) {
    auto it = std::find_if(desc.buttons.begin(), desc.buttons.end(),
                           [answer](const auto& b) { return b.result == answer; });
    if (it != desc.buttons.end()) {
      desc.escape_result = answer;
      break;
    }
  }
  // With no Cancel, No or OK button, as for Abort/Retry/Ignore, escape_result stays 0 and Esc
  // answers nothing.
  return desc;
}

// Shows desc through presenter, or in its console form without one.
int ShowRequest(Presenter* presenter, const ui::TimedDialogRequest& desc) {
  // Without a presenter nobody can answer, so the console form runs non-interactive and returns
  // what the countdown's end or Esc would.
  if (presenter != nullptr) return presenter->ShowTimedDialog(desc);
  return ui::RunConsoleTimedDialog(desc, /*interactive=*/false);
}

int ShowTimedDialogThrough(Presenter* presenter, const std::string& message,
                           const std::string& caption, ui::DialogType type,
                           const std::vector<std::string>& buttons, int default_index,
                           int countdown_ms, CountdownBar bar, CountdownLock lock) {
  // Checked here, before BuildDialog, so a negative countdown reaches no presenter and nothing is
  // shown.
  if (countdown_ms < 0) throw std::invalid_argument("negative countdown");
  return ShowRequest(presenter, BuildDialog(message, caption, type, buttons, default_index,
                                            countdown_ms, bar, lock));
}

int TimedMessageBoxThrough(Presenter* presenter, const std::string& message,
                           const std::string& caption, uint32_t flags, int countdown_ms,
                           CountdownLock lock) {
  if (countdown_ms < 0) throw std::invalid_argument("negative countdown");
  // Later bits override earlier ones: 0x300 holds both 0x100 and 0x200.
  int default_index = 1;
  // E.g. 0x200 leaves 0x100 clear and gives 3, while 0x300 passes all three tests and ends at 4.
  if ((flags & kMbDefButton2) == kMbDefButton2) default_index = 2;
  if ((flags & kMbDefButton3) == kMbDefButton3) default_index = 3;
  if ((flags & kMbDefButton4) == kMbDefButton4) default_index = 4;
  const ButtonKind kind = ButtonKindOf(flags);
  // The bar shows whenever there is a countdown. The lock is passed through as given, and
  // BuildDialog drops it for a zero countdown.
  const int raw = ShowTimedDialogThrough(
      presenter, message, caption, DialogTypeOf(flags), kind.buttons, default_index, countdown_ms,
      countdown_ms > 0 ? CountdownBar::kShown : CountdownBar::kHidden, lock);
  switch (raw) {
    case 0:
      return kIdCancel;
    case 8:
      return kIdYes;
    case ui::kCountdownResult:
      return kind.expiry_answer;
    default:
      return raw;
  }
}

}  // namespace

// Shows through the program's current presenter; a null presenter means the console form.
int ShowTimedDialog(const std::string& message, const std::string& caption, ui::DialogType type,
                    const std::vector<std::string>& buttons, int default_index, int countdown_ms,
                    CountdownBar bar, CountdownLock lock) {
  return ShowTimedDialogThrough(ui::CurrentPresenter(), message, caption, type, buttons,
                                default_index, countdown_ms, bar, lock);
}

int TimedMessageBox(const std::string& message, const std::string& caption, uint32_t flags,
                    int countdown_ms, CountdownLock lock) {
  return TimedMessageBoxThrough(ui::CurrentPresenter(), message, caption, flags, countdown_ms,
                                lock);
}

// Takes the given presenter even when another one is installed as current.
int TimedMessageBox(Presenter& presenter, const std::string& message, const std::string& caption,
                    uint32_t flags, int countdown_ms, CountdownLock lock) {
  return TimedMessageBoxThrough(&presenter, message, caption, flags, countdown_ms, lock);
}

}  // namespace imgsync::ui
