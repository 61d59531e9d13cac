// The platform layer: every operating-system facility the program uses, behind one
// interface. One implementation is compiled per platform (posix/ or win32/); nothing outside
// platform/ and ui/ includes an OS header. Tests replace single calls through EnvWrapper.
//
// Threads: the system's Env holds no state of its own beyond the children it still has to
// reap (guarded inside), so its methods may be called from any thread. Default() and
// SetDefaultForTesting() are not synchronised: a test replaces the default only while no
// other thread of its own is running.
//
// Operations that can fail for a reason worth telling return a Status that carries the
// system's error; predicates (FileExists, SameFile, ...) answer false for "no" and "cannot
// tell" alike, as their callers need.
#ifndef IMGSYNC_PLATFORM_ENV_H_
#define IMGSYNC_PLATFORM_ENV_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace imgsync::platform {

// Broken-down local time, to the millisecond.
struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Path rules of one platform: the folder separator, and whether ':' also ends a folder
// part (a drive letter). Path logic takes these so both styles stay testable anywhere.
struct PathStyle {
  char separator;
  bool colon_ends_folder;
};
inline constexpr PathStyle kPosixPaths{'/', false};
inline constexpr PathStyle kWindowsPaths{'\\', true};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide implementation; never null, never freed.
  static Env* Default();
  // Replaces the process-wide implementation (tests only); nullptr restores the real one.
  // The caller keeps ownership and must restore before freeing it.
  static void SetDefaultForTesting(Env* env);
  // This system's own implementation (platform/posix or platform/win32), which Default()
  // returns unless a test replaced it.
  static Env* System();

  virtual PathStyle Paths() = 0;

  // --- files and folders ---
  // Full path of the running executable.
  virtual std::string ExecutablePath() = 0;
  // True when something that is not a folder exists at path.
  virtual bool FileExists(const std::string& path) = 0;
  virtual bool DirectoryExists(const std::string& path) = 0;
  // Lexical full-path normalisation: relative paths are resolved against the current
  // folder, "." and ".." are resolved, a trailing separator is kept, links are not followed.
  virtual std::string FullPathName(const std::string& path) = 0;
  // Creates a new, uniquely named empty file in folder whose name starts with prefix.
  // On success stores its path in *created and returns true; on failure creates nothing.
  virtual Status CreateTempFile(const std::string& folder, const std::string& prefix,
                                std::string* created) = 0;
  virtual Status RemoveFile(const std::string& path) = 0;
  // Last-write time of a file as seconds since the epoch.
  virtual Status FileLastWriteTime(const std::string& path, std::time_t* result) = 0;
  // Whole-file read; *contents untouched on failure (a folder fails too).
  virtual Status ReadFile(const std::string& path, std::string* contents) = 0;
  // True only when both paths name one existing file, whatever the spelling: the same
  // path, another relative form, a link, a hard link. False when either cannot be examined.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // Replaces the file atomically (temporary file in the same folder, then rename), so a
  // crash leaves either the old or the new content. When refused nothing has changed.
  // A file that is read-only (no write permission bit, or not writable by this process)
  // is refused, as an in-place write would be.
  virtual Status WriteFileAtomic(const std::string& path, const std::string& contents) = 0;
  // The same for a file that holds a secret: it is never readable by more than readers allow,
  // neither the temporary file (from its creation) nor the file after the rename, whatever the
  // umask or the mode of the file it replaces. Where the system has no such modes (Windows:
  // the folder's access list applies), as WriteFileAtomic.
  enum class FileReaders { kOwnerAndGroup, kOwner };
  virtual Status WriteSecretFileAtomic(const std::string& path, const std::string& contents,
                                       FileReaders readers) {
    (void)readers;
    return WriteFileAtomic(path, contents);
  }

  // --- system information ---
  virtual bool IsNtFamily() = 0;
  virtual int OsMajorVersion() = 0;
  // Special folders, without a trailing separator; empty when they cannot be named.
  virtual std::string CommonAppDataFolder() = 0;
  virtual std::string DocumentsFolder() = 0;
  virtual std::string WindowsFolder() = 0;

  // --- text and time ---
  // Conversions between the system's 8-bit code page and UTF-8. A character the code
  // page lacks comes back as the code page's default character ('?').
  virtual std::string AnsiToUtf8(const std::string& text) = 0;
  virtual std::string Utf8ToAnsi(const std::string& text) = 0;
  // The form of a file path that the database engine's file layer takes. SQLite takes
  // UTF-8 names; on Windows it turns them into the system's wide names, so an 8-bit
  // path is converted from the code page. On POSIX a file name is bytes and SQLite
  // passes them on unchanged: converting would open another file.
  virtual std::string PathForDatabaseEngine(const std::string& path) { return AnsiToUtf8(path); }
  virtual LocalTime Now() = 0;
  virtual LocalTime ToLocalTime(std::time_t t) = 0;
  // The process's command line as the system reports it (arguments joined by blanks; an
  // argument holding a blank is wrapped in double quotes).
  virtual std::string RawCommandLine() = 0;
  // The parameters as the system handed them to the program, element 0 the program itself.
  // POSIX hands them over already split, and a name may hold any byte, quotes and blanks
  // included, so they must be used exactly as received. nullopt where the system hands over
  // one line that the program splits by its run-time's rules (Windows).
  virtual std::optional<std::vector<std::string>> ReceivedArguments() = 0;

  // --- processes ---
  // Starts program detached, the way the desktop shell's "open" does; the outcome is not
  // examined. Surrounding double quotes of program are removed.
  virtual void ShellOpen(const std::string& program, const std::string& parameters) = 0;
  // Creates a process from a command line (quoted program path, blank, parameters).
  // Fails when the system refuses to create it; with wait, returns after it ended.
  virtual Status CreateProcess(const std::string& command_line, bool wait) = 0;
  // One entry per running process: its full executable path when full_paths and the path
  // can be read, else its bare executable name.
  virtual std::vector<std::string> ProcessList(bool full_paths) = 0;

  // --- memory ---
  // Asks the allocator to keep freed memory for reuse instead of handing it back to the
  // system after every large free. A copy run allocates and frees one image buffer per
  // copied row; returning and re-faulting those pages each time costs more than the
  // copy. Called once at start-up; does nothing where the allocator needs no such hint.
  virtual void PreferMemoryReuse() {}
};

// Forwards every call to another Env, so a test can override just one of them.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  PathStyle Paths() override { return target_->Paths(); }
  std::string ExecutablePath() override { return target_->ExecutablePath(); }
  bool FileExists(const std::string& p) override { return target_->FileExists(p); }
  bool DirectoryExists(const std::string& p) override { return target_->DirectoryExists(p); }
  std::string FullPathName(const std::string& p) override { return target_->FullPathName(p); }
  Status CreateTempFile(const std::string& f, const std::string& pre, std::string* c) override {
    return target_->CreateTempFile(f, pre, c);
  }
  Status RemoveFile(const std::string& p) override { return target_->RemoveFile(p); }
  Status FileLastWriteTime(const std::string& p, std::time_t* t) override {
    return target_->FileLastWriteTime(p, t);
  }
  Status ReadFile(const std::string& p, std::string* c) override { return target_->ReadFile(p, c); }
  bool SameFile(const std::string& a, const std::string& b) override {
    return target_->SameFile(a, b);
  }
  Status WriteFileAtomic(const std::string& p, const std::string& c) override {
    return target_->WriteFileAtomic(p, c);
  }
  Status WriteSecretFileAtomic(const std::string& p, const std::string& c, FileReaders r) override {
    return target_->WriteSecretFileAtomic(p, c, r);
  }
  bool IsNtFamily() override { return target_->IsNtFamily(); }
  int OsMajorVersion() override { return target_->OsMajorVersion(); }
  std::string CommonAppDataFolder() override { return target_->CommonAppDataFolder(); }
  std::string DocumentsFolder() override { return target_->DocumentsFolder(); }
  std::string WindowsFolder() override { return target_->WindowsFolder(); }
  std::string AnsiToUtf8(const std::string& t) override { return target_->AnsiToUtf8(t); }
  std::string Utf8ToAnsi(const std::string& t) override { return target_->Utf8ToAnsi(t); }
  std::string PathForDatabaseEngine(const std::string& p) override {
    return target_->PathForDatabaseEngine(p);
  }
  LocalTime Now() override { return target_->Now(); }
  LocalTime ToLocalTime(std::time_t t) override { return target_->ToLocalTime(t); }
  std::string RawCommandLine() override { return target_->RawCommandLine(); }
  std::optional<std::vector<std::string>> ReceivedArguments() override {
    return target_->ReceivedArguments();
  }
  void ShellOpen(const std::string& p, const std::string& a) override { target_->ShellOpen(p, a); }
  Status CreateProcess(const std::string& c, bool w) override {
    return target_->CreateProcess(c, w);
  }
  std::vector<std::string> ProcessList(bool f) override { return target_->ProcessList(f); }
  void PreferMemoryReuse() override { target_->PreferMemoryReuse(); }

 private:
  Env* target_;
};

// RAII: installs env as the default for the lifetime of the guard (tests). Guards nest:
// each one restores the default it found, so a test can override one call of an Env that
// its fixture already installed.
class ScopedEnvOverride {
 public:
  explicit ScopedEnvOverride(Env* env) : previous_(Env::Default()) {
    Env::SetDefaultForTesting(env);
  }
  ~ScopedEnvOverride() { Env::SetDefaultForTesting(previous_); }
  ScopedEnvOverride(const ScopedEnvOverride&) = delete;
  ScopedEnvOverride& operator=(const ScopedEnvOverride&) = delete;

 private:
  Env* previous_;
};

}  // namespace imgsync::platform

#endif  // IMGSYNC_PLATFORM_ENV_H_
