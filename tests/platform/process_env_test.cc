// The POSIX process calls: command-line splitting, the detached shell start,
// /proc listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "support/test_support.h"

namespace imgsync::platform {
namespace {

namespace fs = std::filesystem;
using imgsync::test_support::ReadAll;
using imgsync::test_support::TempDir;
using imgsync::test_support::WriteAll;

// A program that records its parent's pid and then its arguments, one a line.
std::string MakeRecorder(const TempDir& dir, const std::string& record) {
  const std::string path = dir.File("rec prog");
  WriteAll(path,
           "#!/bin/sh\n{ echo \"$PPID\"; for a in \"$@\"; do printf '%s\\n' "
           "\"$a\"; done; }"
           " > '" +
               record + ".part'\nmv '" + record + ".part' '" + record + "'\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The recorded arguments (the parent's pid line dropped).
std::string RecordedArgs(const std::string& record) {
  const std::string all = ReadAll(record);
  return all.substr(all.find('\n') + 1);
}

TEST(PosixProcessTest, CommandLineIsSplitLikeTheDesktopRuntime) {
  TempDir dir;
  const std::string record = dir.File("args");
  const std::string quoted = "\"" + MakeRecorder(dir, record) + "\"";
  struct Case {
    std::string parameters;
    std::string args;
  };
  const Case cases[] = {
      {"", ""},
      {"  a\tb  ", "a\nb\n"},
      {"\"x y\" z", "x y\nz\n"},
      {R"(a\b c\\d)", "a\\b\nc\\\\d\n"},        // backslashes not before a quote stay
      {R"(\"q\" "e\\" x)", "\"q\"\ne\\\nx\n"},  // \" is a quote; \\" is \ then a quote
      {R"("in ""side")", "in \"side\n"},
      {R"(a"b c"d)", "ab cd\n"},
      {"\"\"", "\n"},                  // an empty quoted argument
      {"$HOME;`id`", "$HOME;`id`\n"},  // never shell text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    fs::remove(record);
    ASSERT_TRUE(Env::Default()->CreateProcess(quoted + " " + c.parameters,
                                              /*wait=*/true));
    EXPECT_EQ(RecordedArgs(record), c.args);
  }
  EXPECT_FALSE(Env::Default()->CreateProcess("\"" + dir.File("missing") + "\" x", true));
  EXPECT_FALSE(Env::Default()->CreateProcess("", true));
}

TEST(PosixProcessTest, ShellOpenStartsDetachedWithQuotesRemoved) {
  TempDir dir;
  const std::string record = dir.File("args");
  const std::string program = MakeRecorder(dir, record);
  Env::Default()->ShellOpen("\"" + program + "\"", "-a -p \"30 51\" $HOME");
  (void)imgsync::test_support::WaitFor([&] { return fs::exists(record); });
  const std::string all = ReadAll(record);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(RecordedArgs(record), "-a\n-p\n30 51\n$HOME\n");
  // Not our child: it was handed over when the short-lived starter ended.
  EXPECT_NE(std::stol(all), static_cast<long>(::getpid()));
}

TEST(PosixProcessTest, ProcessListHoldsFullPathsOrNames) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string comm = [] {
    std::string s = ReadAll("/proc/self/comm");
    return s.substr(0, s.find('\n'));
  }();
  const auto full = Env::Default()->ProcessList(true);
  const auto names = Env::Default()->ProcessList(false);
  EXPECT_NE(std::find(full.begin(), full.end(), self), full.end());
  EXPECT_NE(std::find(names.begin(), names.end(), comm), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), self), names.end());
}

}  // namespace
}  // namespace imgsync::platform
