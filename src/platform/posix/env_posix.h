// The POSIX Env. Its methods are defined in several files by area (files, text, process)
// so that each area can be worked on alone.
#ifndef IMGSYNC_PLATFORM_POSIX_ENV_POSIX_H_
#define IMGSYNC_PLATFORM_POSIX_ENV_POSIX_H_

#include "platform/env.h"

namespace imgsync::platform {

class PosixEnv final : public Env {
 public:
  PathStyle Paths() override { return kPosixPaths; }
  // env_posix_files.cc
  std::string ExecutablePath() override;
  bool FileExists(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  std::string FullPathName(const std::string& path) override;
  Status CreateTempFile(const std::string& folder, const std::string& prefix,
                        std::string* created) override;
  Status RemoveFile(const std::string& path) override;
  Status FileLastWriteTime(const std::string& path, std::time_t* result) override;
  Status ReadFile(const std::string& path, std::string* contents) override;
  bool SameFile(const std::string& a, const std::string& b) override;
  Status WriteFileAtomic(const std::string& path, const std::string& contents) override;
  Status WriteSecretFileAtomic(const std::string& path, const std::string& contents,
                               FileReaders readers) override;
  bool IsNtFamily() override;
  int OsMajorVersion() override;
  std::string CommonAppDataFolder() override;
  std::string DocumentsFolder() override;
  std::string WindowsFolder() override;
  // env_posix_text.cc
  std::string AnsiToUtf8(const std::string& text) override;
  std::string Utf8ToAnsi(const std::string& text) override;
  std::string PathForDatabaseEngine(const std::string& path) override { return path; }
  LocalTime Now() override;
  LocalTime ToLocalTime(std::time_t t) override;
  // env_posix_cmdline.cc
  std::string RawCommandLine() override;
  std::optional<std::vector<std::string>> ReceivedArguments() override;
  // env_posix_process.cc
  void ShellOpen(const std::string& program, const std::string& parameters) override;
  Status CreateProcess(const std::string& command_line, bool wait) override;
  std::vector<std::string> ProcessList(bool full_paths) override;
  // env_posix.cc
  void PreferMemoryReuse() override;

 private:
  // Both atomic writes: the final mode is what the umask or the replaced file gives, with the
  // bits outside most_mode taken off.
  Status WriteAtomic(const std::string& path, const std::string& contents, unsigned most_mode);
};

}  // namespace imgsync::platform

#endif  // IMGSYNC_PLATFORM_POSIX_ENV_POSIX_H_
