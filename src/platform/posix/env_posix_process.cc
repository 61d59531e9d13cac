// Starting programs and listing running ones on Linux: posix_spawn for both
// kinds of start, /proc for the process list.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/env_posix.h"

extern char** environ;

namespace imgsync::platform {
namespace {

// Splits a command line into arguments the way the desktop system's C runtime
// does: blanks separate, double quotes group (and are removed), 2n backslashes
// before a quote give n backslashes, 2n+1 give n and a literal quote, other
// backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      in_arg = true;
      continue;
    }
    if (c == '"') {
      // "" inside quotes stands for one literal quote.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      in_arg = true;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) args.push_back(current);
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    current += c;
    in_arg = true;
    ++i;
  }
  if (in_arg) args.push_back(current);
  return args;
}

std::string Unquote(const std::string& path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    return path.substr(1, path.size() - 2);
  }
  return path;
}

// Owns a posix_spawn attribute/file-action pair for one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Children started without waiting are reaped here at the next process call, so
// they do not stay behind as zombies while this program runs.
std::mutex g_unwaited_mutex;
std::vector<pid_t> g_unwaited;

void ReapFinishedChildren() {
  std::lock_guard<std::mutex> lock(g_unwaited_mutex);
  std::erase_if(g_unwaited, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Spawns argv[0] (searched in PATH only when it holds no "/"). Returns the
// child's pid, or -1 with errno set.
pid_t Spawn(const std::vector<std::string>& args, bool new_session) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnSetup setup;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  ::posix_spawnattr_setflags(setup.attr(), flags);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

void WaitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool ReadLink(const std::string& path, std::string* target) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  buf.resize(static_cast<size_t>(n));
  *target = buf;
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void PosixEnv::ShellOpen(const std::string& program, const std::string& parameters) {
  ReapFinishedChildren();
  const std::string path = Unquote(program);
  // What the shell could not start anyway is dropped here, quietly: the result
  // is not examined, and the shell would complain on stderr.
  if (path.find('/') != std::string::npos && ::access(path.c_str(), X_OK) != 0) return;
  // A short-lived shell starts the program in the background and ends, so the
  // program is adopted by init: detached, never our zombie. Program and
  // parameters reach it as positional arguments, never as shell text.
  std::vector<std::string> args = {"/bin/sh", "-c", "\"$0\" \"$@\" &", path};
  for (std::string& p : SplitCommandLine(parameters)) args.push_back(std::move(p));
  const pid_t pid = Spawn(args, /*new_session=*/true);
  if (pid > 0) WaitFor(pid);
}

Status PosixEnv::CreateProcess(const std::string& command_line, bool wait) {
  ReapFinishedChildren();
  const std::vector<std::string> args = SplitCommandLine(command_line);
  if (args.empty() || args[0].empty()) return PosixError("posix_spawn", ENOENT);
  const pid_t pid = Spawn(args, /*new_session=*/false);
  if (pid < 0) return PosixError("posix_spawn " + args[0], errno);
  if (wait) {
    WaitFor(pid);
  } else {
    std::lock_guard<std::mutex> lock(g_unwaited_mutex);
    g_unwaited.push_back(pid);
  }
  return Status();
}

std::vector<std::string> PosixEnv::ProcessList(bool full_paths) {
  ReapFinishedChildren();
  std::vector<std::string> list;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return list;
  while (dirent* e = ::readdir(proc.get())) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + pid;
    std::string entry;
    if (full_paths && ReadLink(dir + "/exe", &entry)) {
      list.push_back(entry);
      continue;
    }
    std::ifstream comm(dir + "/comm");
    if (std::getline(comm, entry) && !entry.empty()) list.push_back(entry);
  }
  return list;
}

}  // namespace imgsync::platform
