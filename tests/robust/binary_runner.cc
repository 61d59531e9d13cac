/*
 * Spawns the binary named by IMGSYNC_BINARY with the given arguments, standard input from
 * /dev/null, and standard output and error on two pipes, with the display variables dropped from
 * its environment. It reads both pipes with poll until each reaches end of file. After each output
 * chunk, kill_when sees all output so far; SIGKILL goes out when it returns true or when the
 * deadline passes. The child is then reaped and its exit code recorded. If the variable is unset
 * or a pipe or the spawn fails, started stays false.
 */
#include "robust/binary_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace imgsync::robust {

BinaryRun RunBinary(const std::vector<std::string>& args, int limit_seconds,
                    const std::function<bool(const std::string&)>& kill_when) {
  BinaryRun run;
  const char* binary = std::getenv("IMGSYNC_BINARY");
  if (binary == nullptr) return run;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("QT_QPA_PLATFORM=") ||
        entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends, or read would never return 0 and the loop would not end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    run.started = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // After the deadline SIGKILL, the loop stops reading; waitpid below still reaps the child.
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        run.hung = true;
        break;
      }
      // A timeout or failed poll just loops again, and the deadline check ends it.
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          // On end of file or a read error the pipe is retired; a negative fd makes poll skip its
          // entry.
          fds[i].fd = -1;
          --open_fds;
          continue;
        }
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
        if (i == 0 && kill_when && !run.killed && kill_when(run.out)) {
          kill(pid, SIGKILL);
          run.killed = true;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A signal death maps past 128, so SIGKILL (9) gives 137.
    run.exit_code =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return run;
}

}  // namespace imgsync::robust
