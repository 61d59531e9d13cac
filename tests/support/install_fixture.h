// Test installations: a faked executable path, special folders and configuration files.
//
// InstallFixture: a real installation in a temporary folder (files on disk),
// with the executable path, the system's major version and the special folders
// faked:
//   <tmp>/Catalog/Update/imgsync  the executable (AppDir = <tmp>/Catalog/Update/)
//   <tmp>/appdata                 common application data
//   <tmp>/docs                    the user's documents
//   <tmp>/windows                 the Windows folder (main configuration file by default)
//
// WindowsEnv: no files at all, Windows path rules, for the Windows-style cases.
#ifndef IMGSYNC_TESTS_SUPPORT_INSTALL_FIXTURE_H_
#define IMGSYNC_TESTS_SUPPORT_INSTALL_FIXTURE_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "environment/folders.h"
#include "platform/env.h"
#include "support/test_support.h"

namespace imgsync::test_support {

class FakeInstallEnv : public platform::EnvWrapper {
 public:
  FakeInstallEnv() : EnvWrapper(platform::Env::Default()) {}

  std::string executable;
  int os_major = 10;
  std::string common_app_data, documents, windows;
  bool refuse_writes = false;
  std::map<std::string, int> writes;  // WriteFileAtomic calls per path

  std::string ExecutablePath() override { return executable; }
  int OsMajorVersion() override { return os_major; }
  std::string CommonAppDataFolder() override { return common_app_data; }
  std::string DocumentsFolder() override { return documents; }
  std::string WindowsFolder() override { return windows; }
  platform::Status WriteFileAtomic(const std::string& path, const std::string& contents) override {
    ++writes[path];
    if (refuse_writes) return platform::PosixError("open " + path, EACCES);
    return EnvWrapper::WriteFileAtomic(path, contents);
  }
};

class InstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(tmp_.File("Catalog/Update"));
    for (const char* d : {"appdata", "docs", "windows"}) fs::create_directories(tmp_.File(d));
    env_.executable = tmp_.File("Catalog/Update/imgsync");
    env_.common_app_data = tmp_.File("appdata");
    env_.documents = tmp_.File("docs");
    env_.windows = tmp_.File("windows");
    WriteAll(env_.executable, "");
    override_ = std::make_unique<platform::ScopedEnvOverride>(&env_);
    environment::ResetFoldersForTesting();
  }
  void TearDown() override {
    override_.reset();
    environment::ResetFoldersForTesting();
  }

  std::string AppDir() const { return tmp_.File("Catalog/Update/"); }
  // The main configuration file when no marker file exists.
  std::string MainConfig() const { return tmp_.File("windows/onlconnect.ini"); }
  // Writes name (relative to tmp) with contents, creating its folders.
  std::string Put(const std::string& name, const std::string& contents = "") const {
    std::filesystem::path p = tmp_.File(name);
    std::filesystem::create_directories(p.parent_path());
    WriteAll(p.string(), contents);
    return p.string();
  }

  TempDir tmp_;
  FakeInstallEnv env_;
  std::unique_ptr<platform::ScopedEnvOverride> override_;
};

// Windows path rules over a fixed set of existing files (compared without
// regard to case).
class WindowsEnv : public platform::EnvWrapper {
 public:
  WindowsEnv() : EnvWrapper(platform::Env::Default()) {}

  std::string executable = "C:\\Catalog\\Update\\imgsync.exe";
  int os_major = 10;
  bool nt_family = true;
  std::string common_app_data = "C:\\ProgramData";
  std::set<std::string> files;  // upper-cased

  void AddFile(const std::string& path) { files.insert(base::AsciiUpper(path)); }

  platform::PathStyle Paths() override { return platform::kWindowsPaths; }
  std::string ExecutablePath() override { return executable; }
  bool FileExists(const std::string& p) override { return files.count(base::AsciiUpper(p)) != 0; }
  bool DirectoryExists(const std::string&) override { return false; }
  bool IsNtFamily() override { return nt_family; }
  int OsMajorVersion() override { return os_major; }
  std::string CommonAppDataFolder() override { return common_app_data; }
  std::string DocumentsFolder() override { return "C:\\Users\\ana\\Documents"; }
  std::string WindowsFolder() override { return "C:\\Windows"; }
  // Drive-absolute paths only: enough for these tests.
  std::string FullPathName(const std::string& path) override {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('\\', i);
      if (j == std::string::npos) j = path.size();
      std::string part = path.substr(i, j - i);
      if (part == "..") {
        if (parts.size() > 1) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "\\") + p;
    if (parts.size() == 1 || path.back() == '\\') out += '\\';
    return out;
  }
};

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_INSTALL_FIXTURE_H_
