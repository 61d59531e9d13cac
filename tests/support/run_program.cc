/*
 * Runs a program as a child in a session of its own. Its standard input comes from a memory file,
 * or from /dev/null if that file cannot be made. Standard output and error go to pipes, and the
 * display variables are taken out of its environment. RunProgram builds the environment and
 * arguments, spawns the child and hands the pipes to Collect. Collect reads until both pipes
 * close, meanwhile applying the deadline, the timed or output-triggered signal and the optional
 * repeat. Only after Collect returns is the child waited for and its status turned into an exit
 * code.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace imgsync::test_support {
namespace {

// The child reads its input from a memory file, so input of any size needs no writer loop.
int InputFile(const std::string& input) {
  // MFD_CLOEXEC keeps this descriptor out of the child, which gets only the dup2 copy on
  // descriptor 0, since dup2 clears close-on-exec on the copy.
  const int fd = memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(fd, input.data() + done, input.size() - done);
    // A failed or stalled write returns -1, and RunProgram then gives the child /dev/null instead.
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // The dup2 copy shares this file offset, so without the rewind the child would start reading at
  // the end and see no input.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reads both pipes until the child closes them, killing it at the limit, and sending it
// kill_signal when kill_when says so or its moment has come.
void Collect(pid_t pid, int out_fd, int err_fd, Clock::time_point start, const RunOptions& options,
             RunResult& run) {
  const auto deadline = start + std::chrono::seconds(options.limit_seconds);
  constexpr auto kNever = Clock::time_point::max();
  auto signal_at = options.kill_after_ms >= 0
                       ? start + std::chrono::milliseconds(options.kill_after_ms)
                       : kNever;
  auto repeat_at = kNever;
  bool output_matched = false;
  // Records how much output had arrived at the first signal, and times the repeat from this moment
  // rather than from the start.
  auto send_signal = [&] {
    kill(pid, options.kill_signal);
    run.killed = true;
    run.out_at_signal = run.out.size();
    if (options.repeat_after_ms >= 0) {
      repeat_at = Clock::now() + std::chrono::milliseconds(options.repeat_after_ms);
    }
  };
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto now = Clock::now();
    // The deadline wins over everything: SIGKILL, then return without draining the pipes;
    // RunProgram still reaps the child.
    if (now >= deadline) {
      kill(pid, SIGKILL);
      run.hung = true;
      return;
    }
    // Only the first signal goes through here; later ones come only from repeat_at.
    if (!run.killed &&
        (now >= signal_at || (options.kill_when_polled && options.kill_when_polled()))) {
      send_signal();
    }
    // The child has not been waited for, so its id cannot have gone to another process.
    if (now >= repeat_at) {
      kill(pid, options.kill_signal);
      repeat_at = kNever;
    }
    // Poll sleeps until the nearest moment. The +1 stops truncation from rounding, say, 0.7 ms
    // down to 0 and spinning. The clamp at 0 stops a past moment from giving poll a negative,
    // endless timeout.
    auto wake = std::min(deadline, repeat_at);
    if (!run.killed) wake = std::min(wake, signal_at);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    // While a polled predicate is armed, poll never blocks, and an idle pass sleeps 100 µs between
    // checks.
    const bool polling = options.kill_when_polled && !run.killed;
    if (poll(fds, 2, polling ? 0 : static_cast<int>(std::max<int64_t>(left + 1, 0))) <= 0) {
      if (polling) std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or error retires the pipe; a descriptor
      // of -1 makes poll skip the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      // kill_when sees only standard output and stops being asked after its first match. With a
      // delay, min only moves signal_at earlier, so an earlier kill_after_ms still fires first.
      if (i == 0 && options.kill_when && !run.killed && !output_matched &&
          options.kill_when(run.out)) {
        output_matched = true;
        if (options.kill_when_delay_ms <= 0) {
          send_signal();
        } else {
          signal_at = std::min(
              signal_at, Clock::now() + std::chrono::milliseconds(options.kill_when_delay_ms));
        }
      }
    }
  }
}

std::string FromEnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset.
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

std::string ImgsyncBinary() { return FromEnvOr("IMGSYNC_BINARY", IMGSYNC_BINARY_PATH); }
std::string ImgdbBinary() { return FromEnvOr("IMGDB_BINARY", IMGDB_BINARY_PATH); }

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult run;
  if (program.empty()) {
    ADD_FAILURE() << "no program to run";
    return run;
  }
  // Display variables are dropped so the child runs as it would without a display. extra_env comes
  // after them, so a test can set them back.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), options.extra_env.begin(), options.extra_env.end());
  // These pointers point into env_text and argv_text, which must outlive the spawn call.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  const int in_fd = InputFile(options.input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // If no memory file could be made, the child reads /dev/null rather than the run failing.
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // A session of its own: no controlling terminal, so nothing can wait for a typed answer.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // Taken before the spawn, so the limit and kill_after_ms include the spawn's own time.
  const auto start = Clock::now();
  const int rc =
      posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends, or the pipes never report end of file and Collect runs
  // until the deadline.
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << program << ": " << std::strerror(rc);
  } else {
    run.started = true;
    Collect(pid, out_pipe[0], err_pipe[0], start, options, run);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.elapsed_ms = MillisecondsSince(start);
    // A child ended by a signal gets 128 plus its number, e.g. 137 for SIGKILL.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return run;
}

}  // namespace imgsync::test_support
