// The timed message dialog on a console: the message and the button captions on
// stderr; an answer is read by accelerator letter only when standard input is a
// terminal, so the tool never blocks in CI or under a script.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ui/timed_dialog.h"
#include "ui/ui_internal.h"

namespace imgsync::ui {
namespace {

// The letter after "&", lower-cased; 0 when the caption marks none.
char Accelerator(const std::string& caption) {
  const auto amp = caption.find('&');
  if (amp == std::string::npos || amp + 1 >= caption.size()) return 0;
  return static_cast<char>(std::tolower(static_cast<unsigned char>(caption[amp + 1])));
}

// Reads one line from stdin within timeout_ms (negative: no limit). False on
// timeout or end of input.
bool ReadLine(int timeout_ms, std::string* line) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&fd, 1, timeout_ms);
  if (ready <= 0) return false;
  line->clear();
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c == '\n') return true;
    *line += c;
  }
  return !line->empty();
}

// The countdown's length: one tick per whole second, and at least one tick.
int CountdownTicksMs(const TimedDialogRequest& desc) {
  const int ticks = desc.countdown_ms / 1000 > 0 ? desc.countdown_ms / 1000 : 1;
  return ticks * (desc.tick_ms > 0 ? desc.tick_ms : 1000);
}

}  // namespace

int RunConsoleTimedDialog(const TimedDialogRequest& desc, bool interactive) {
  PrintConsoleTimedDialog(desc);
  if (!interactive) return UnattendedTimedDialogResult(desc);
  const bool counting = desc.countdown_ms > 0;
  const bool lock = desc.lock && counting;

  if (lock) {
    std::this_thread::sleep_for(std::chrono::milliseconds(CountdownTicksMs(desc)));
    tcflush(STDIN_FILENO, TCIFLUSH);  // keys pressed while locked do not count
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CountdownTicksMs(desc));
  for (;;) {
    int timeout = -1;
    if (counting && !lock) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kCountdownResult;
      timeout = static_cast<int>(left.count());
    }
    std::string line;
    if (!ReadLine(timeout, &line)) {
      if (counting && !lock && std::chrono::steady_clock::now() >= deadline) {
        return kCountdownResult;
      }
      return 0;  // end of input: closed without a result
    }
    if (line.empty()) {
      for (const TimedDialogButton& b : desc.buttons) {
        if (b.is_default && b.result != 0) return b.result;
      }
    } else {
      const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
      for (const TimedDialogButton& b : desc.buttons) {
        if (b.result != 0 && Accelerator(b.caption) == key) return b.result;
      }
    }
    std::fprintf(stderr, "?%s\n", ConsoleButtonLine(desc).c_str());
    std::fflush(stderr);
  }
}

}  // namespace imgsync::ui
