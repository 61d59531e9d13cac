#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/env_posix.h"

namespace imgsync::platform {

std::string PosixEnv::ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

bool PosixEnv::FileExists(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool PosixEnv::SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool PosixEnv::DirectoryExists(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

std::string PosixEnv::FullPathName(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return path;
      cwd.resize(cwd.size() * 2);
    }
    full = std::string(cwd.data()) + "/" + path;
  }
  const bool trailing = full.size() > 1 && full.back() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  if (trailing) out += "/";
  return out;
}

Status PosixEnv::CreateTempFile(const std::string& folder, const std::string& prefix,
                                std::string* created) {
  std::string templ = folder;
  if (!templ.empty() && templ.back() != '/') templ += '/';
  templ += prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return PosixError("mkstemp " + folder, errno);
  ::close(fd);
  *created = buf.data();
  return Status();
}

Status PosixEnv::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PosixError("unlink " + path, errno);
  return Status();
}

Status PosixEnv::FileLastWriteTime(const std::string& path, std::time_t* result) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PosixError("stat " + path, errno);
  *result = st.st_mtime;
  return Status();
}

Status PosixEnv::ReadFile(const std::string& path, std::string* contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path, errno);
  struct stat st;
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error != 0) {
    ::close(fd);
    return PosixError("read " + path, error);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Status status = PosixError("read " + path, errno);
      ::close(fd);
      return status;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  *contents = std::move(out);
  return Status();
}

namespace {

// The process's umask. Read from /proc, since the call that reports it also sets it and
// another thread could create a file in between; that call is only the fallback.
mode_t CurrentUmask() {
  if (std::ifstream in("/proc/self/status"); in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        return static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
      }
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

Status PosixEnv::WriteFileAtomic(const std::string& path, const std::string& contents) {
  return WriteAtomic(path, contents, 07777);
}

Status PosixEnv::WriteSecretFileAtomic(const std::string& path, const std::string& contents,
                                       FileReaders readers) {
  return WriteAtomic(path, contents, readers == FileReaders::kOwner ? 0600 : 0640);
}

Status PosixEnv::WriteAtomic(const std::string& path, const std::string& contents,
                             unsigned most_mode) {
  // rename() would replace a file that may not be written in place; refuse it the way an
  // in-place write would be refused. The mode bits count also for root, as the read-only
  // attribute of a file does on Windows for every account.
  struct stat existing;
  const bool replacing = ::stat(path.c_str(), &existing) == 0;
  if (replacing && S_ISDIR(existing.st_mode)) return PosixError("open " + path, EISDIR);
  if (replacing && ((existing.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)) {
    return PosixError("open " + path, EACCES);
  }
  // The temporary file lives beside the target so that rename() stays on one file system.
  std::string folder;
  std::string::size_type slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  if (Status created = CreateTempFile(folder, "." + base + ".", &tmp); !created) return created;
  Status status;
  auto fail = [&status](const std::string& call) {
    if (status.ok()) status = PosixError(call, errno);
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fail("open " + tmp);
  size_t done = 0;
  while (status.ok() && done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("write " + tmp);
    } else if (n == 0) {
      status = PosixError("write " + tmp, ENOSPC);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (status.ok()) {
    // Keep the permissions of the file being replaced; a new file gets what open() would
    // have given it, the umask taken off.
    // mkstemp made the file 0600, so it was never readable by more than it is now. The
    // group of the file being replaced stays, so those who could read it still can (the
    // change fails quietly unless this process may give the file that group).
    ::fchmod(fd, (replacing ? existing.st_mode & 07777 : 0666 & ~CurrentUmask()) & most_mode);
    if (replacing && ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // The file keeps the group this process creates files with.
    }
    if (::fsync(fd) != 0) fail("fsync " + tmp);
  }
  if (fd >= 0 && ::close(fd) != 0) fail("close " + tmp);
  if (status.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) fail("rename " + path);
  if (!status.ok()) ::unlink(tmp.c_str());
  return status;
}

bool PosixEnv::IsNtFamily() { return true; }

int PosixEnv::OsMajorVersion() {
  struct utsname u;
  if (::uname(&u) != 0) return 0;
  return std::atoi(u.release);
}

std::string PosixEnv::CommonAppDataFolder() { return "/var/lib"; }

std::string PosixEnv::DocumentsFolder() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string();
  std::string docs = std::string(home) + "/Documents";
  if (DirectoryExists(docs)) return docs;
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

std::string PosixEnv::WindowsFolder() { return "/etc"; }

}  // namespace imgsync::platform
