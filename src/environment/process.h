// Starting programs of the installation and telling whether one already runs.
#ifndef IMGSYNC_ENVIRONMENT_PROCESS_H_
#define IMGSYNC_ENVIRONMENT_PROCESS_H_

#include <string>

namespace imgsync::environment {

// How RunProgram starts a program.
enum class StartForm {
  // The process is created from the command line "\"program\" parameters".
  kCreateProcess,
  // The desktop shell's "open" (detached; surrounding quotes of program are removed,
  // parameters are split like a command line).
  kShellOpen,
};
// Whether RunProgram waits for a process it created (without time limit).
enum class Wait { kNo, kYes };

// Starts program with parameters in form. kShellOpen returns true at once whatever becomes
// of the program; wait has no effect there. When it cannot be started the user is shown
// "Falha ao executar<program>" (caption "Erro de execução") and the result is false.
bool RunProgram(const std::string& program, Wait wait, StartForm form,
                const std::string& parameters);

// True when a running process's entry starts with path, compared in ASCII upper
// case. With full_paths an entry is the process's executable path when it can
// be read (a process of another account usually gives only its name), else its
// bare name. The second form also stores the number of matching processes in
// *count.
[[nodiscard]] bool IsProcessRunning(const std::string& path, bool full_paths);
[[nodiscard]] bool IsProcessRunning(const std::string& path, bool full_paths, int* count);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_PROCESS_H_
