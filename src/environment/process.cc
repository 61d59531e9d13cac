/*
 * Starts external programs through Env::Default and scans its process list by path prefix.
 * RunProgram tells the user in a timed message box when a direct start fails.
 */
#include "environment/process.h"

#include <exception>

#include "base/ascii.h"
#include "platform/env.h"
#include "ui/timed_message_box.h"

namespace imgsync::environment {
namespace {

// One OK button, error icon, top-most.
constexpr uint32_t kRunFailureFlags = 0x42010;

}  // namespace

bool RunProgram(const std::string& program, Wait wait, StartForm form,
                const std::string& parameters) {
  platform::Env* env = platform::Env::Default();
  // The shell start is not checked, so this branch returns true and shows nothing.
  if (form == StartForm::kShellOpen) {
    env->ShellOpen(program, parameters);
    return true;
  }
  bool started = false;
  try {
    // The program is quoted so a path with spaces stays one argument; a thrown exception counts as
    // a failed start.
    started = env->CreateProcess("\"" + program + "\" " + parameters, wait == Wait::kYes).ok();
  } catch (const std::exception&) {
    started = false;
  }
  // A refused start is reported too: the caller would otherwise take it for a
  // success.
  if (!started) {
    (void)ui::TimedMessageBox("Falha ao executar" + program, "Erro de execução", kRunFailureFlags,
                              0, ui::CountdownLock::kNone);
  }
  return started;
}

bool IsProcessRunning(const std::string& path, bool full_paths, int* count) {
  const std::string wanted = base::AsciiUpper(path);
  int matches = 0;
  for (const std::string& entry : platform::Env::Default()->ProcessList(full_paths)) {
    // A prefix match, so a path also counts entries that merely begin with it.
    if (base::AsciiUpper(entry).starts_with(wanted)) ++matches;
  }
  if (count != nullptr) *count = matches;
  return matches > 0;
}

bool IsProcessRunning(const std::string& path, bool full_paths) {
  return IsProcessRunning(path, full_paths, nullptr);
}

}  // namespace imgsync::environment
