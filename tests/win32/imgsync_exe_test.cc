// Runs the built imgsync.exe ($IMGSYNC_BINARY) the way Windows starts it: a desktop
// program whose boxes are read and answered from here, as a user would.
// clang-format off
#include "platform/win32/windows_api.h"  // first: the Windows headers, tamed
#include <commctrl.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/test_support.h"
#include "ui/win32/ui_win32.h"
#include "win32/support/run_exe.h"

namespace imgsync {
namespace {

using test_support::ReadAll;
using test_support::TempDir;
using test_support::WriteAll;

// The program's path as Windows names it. A POSIX path (ctest under Wine hands one over)
// is on Wine's drive Z:, which maps the root of the host's file system.
std::string ImgsyncPath() {
  const char* binary = std::getenv("IMGSYNC_BINARY");
  if (binary == nullptr) return std::string();
  std::string path = binary;
  if (!path.empty() && path[0] == '/') {
    path = "Z:" + path;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  return path;
}

struct Box {
  std::string caption, text;
  bool has_icon = false;
};

struct RunResult {
  DWORD exit_code = 0xFFFFFFFF;
  std::vector<Box> boxes;  // every message box the program showed, in order
};

struct FindCtx {
  DWORD pid;
  HWND box = nullptr;
};

BOOL CALLBACK FindBox(HWND w, LPARAM p) {
  auto* ctx = reinterpret_cast<FindCtx*>(p);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  char cls[64] = {};
  ::GetClassNameA(w, cls, sizeof cls);
  if (pid == ctx->pid && std::string(cls) == "#32770" && ::IsWindowVisible(w)) {
    ctx->box = w;
    return FALSE;
  }
  return TRUE;
}

// Starts imgsync.exe with the given command-line tail, answers each message box with OK
// after noting what it said, and waits (at most a minute) for the program to end. While it
// runs, while_running is called with its process id every 50 ms.
RunResult RunImgsync(const std::string& arguments,
                     const std::function<void(DWORD)>& while_running = {}) {
  RunResult result;
  const std::string exe = ImgsyncPath();
  EXPECT_FALSE(exe.empty()) << "IMGSYNC_BINARY is not set";
  if (exe.empty()) return result;
  std::string line = "\"" + exe + "\"" + (arguments.empty() ? "" : " " + arguments);
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ::SetEnvironmentVariableA("IMGSYNC_CONSOLE", nullptr);  // the desktop form
  if (!::CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    ADD_FAILURE() << "cannot start " << line;
    return result;
  }
  platform::win32::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  for (int waited = 0; waited < 60000; waited += 50) {
    if (::WaitForSingleObject(process.get(), 50) == WAIT_OBJECT_0) break;
    if (while_running) while_running(pi.dwProcessId);
    FindCtx ctx{pi.dwProcessId};
    ::EnumWindows(FindBox, reinterpret_cast<LPARAM>(&ctx));
    if (ctx.box == nullptr) continue;
    Box box;
    char text[1024] = {};
    ::GetWindowTextA(ctx.box, text, sizeof text);
    box.caption = text;
    text[0] = '\0';
    ::GetDlgItemTextA(ctx.box, 0xFFFF, text, sizeof text);
    box.text = text;
    box.has_icon = ::SendDlgItemMessageA(ctx.box, 1088, STM_GETICON, 0, 0) != 0;
    result.boxes.push_back(box);
    ::PostMessageA(ctx.box, WM_COMMAND, IDOK, 0);
    // Until this box has gone, do not count it again.
    for (int i = 0; i < 200 && ::IsWindow(ctx.box) && ::IsWindowVisible(ctx.box); ++i) {
      ::Sleep(10);
    }
  }
  if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 99);
    ADD_FAILURE() << "imgsync.exe did not end: " << line;
  }
  ::GetExitCodeProcess(process.get(), &result.exit_code);
  return result;
}

TEST(ImgsyncExeTest, WrongParameterCountShowsTheUsageBoxWithTheRawCommandLine) {
  const std::string exe = ImgsyncPath();
  ASSERT_FALSE(exe.empty());
  const std::string format = "\r\nFormat: imgsync.exe Source.DB Destiny.DB";
  struct Case {
    std::string arguments;
  } cases[] = {{""}, {"one"}, {"\"a b\" c \"\" d"}};
  for (const Case& c : cases) {
    RunResult r = RunImgsync(c.arguments);
    EXPECT_EQ(r.exit_code, 0u) << c.arguments;
    ASSERT_EQ(r.boxes.size(), 1u) << c.arguments;
    EXPECT_EQ(r.boxes[0].caption, "Usage");
    std::string line = "\"" + exe + "\"" + (c.arguments.empty() ? "" : " " + c.arguments);
    EXPECT_EQ(r.boxes[0].text, line + format);
    EXPECT_TRUE(r.boxes[0].has_icon);
  }
}

TEST(ImgsyncExeTest, MissingOrFolderPathsShowTheirBoxAndOpenNothing) {
  TempDir dir;
  const std::string dest = dir.path() + "\\dest.db";
  const std::string folder = dir.path() + "\\pasta com espaço";
  WriteAll(dest, "");
  ASSERT_TRUE(::CreateDirectoryA(folder.c_str(), nullptr));
  struct Case {
    std::string source, destination, text;
  } cases[] = {
      {dir.path() + "\\missing.db", dir.path() + "\\also missing.db", "Source not found!"},
      {folder, dest, "Source not found!"},
      {dest, folder, "Destiny not found!"},
  };
  for (const Case& c : cases) {
    RunResult r = RunImgsync("\"" + c.source + "\" \"" + c.destination + "\"");
    EXPECT_EQ(r.exit_code, 0u);
    ASSERT_EQ(r.boxes.size(), 1u) << c.source;
    EXPECT_EQ(r.boxes[0].caption, "Usage");
    EXPECT_EQ(r.boxes[0].text, c.text);
  }
  EXPECT_EQ(ReadAll(dest), "");
  EXPECT_EQ(::GetFileAttributesA((dir.path() + "\\missing.db").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The progress window of that process, and its bar; null when not (yet) there.
struct RunWindow {
  HWND main = nullptr;
  HWND bar = nullptr;
};

RunWindow FindProgressWindow(DWORD pid) {
  struct Ctx {
    DWORD pid;
    HWND found = nullptr;
  } ctx{pid};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        char cls[64] = {};
        ::GetClassNameA(w, cls, sizeof cls);
        if (owner != c->pid || std::string(cls) != ui::kProgressWindowClass) return TRUE;
        c->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  RunWindow found{ctx.found, nullptr};
  if (found.main != nullptr) {
    found.bar = ::FindWindowExA(found.main, nullptr, PROGRESS_CLASSA, nullptr);
  }
  return found;
}

TEST(ImgsyncExeTest, ClosingTheWindowMidRunStopsItAndWritesNoImage) {
  TempDir dir;
  const std::string source = dir.path() + "\\origem.sqlite";
  const std::string dest = dir.path() + "\\destino.sqlite";
  std::vector<test_support::ImageRow> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back({"M" + std::to_string(100000 + i), "45000", test_support::ImageBytes(i, 8000)});
  }
  test_support::MakeImageDatabase(source, rows);
  test_support::MakeImageDatabase(dest, {});

  // Closed as soon as the bar shows rows copied, as a user would close it.
  bool closed = false;
  RunResult r = RunImgsync("\"" + source + "\" \"" + dest + "\"", [&](DWORD pid) {
    RunWindow w = FindProgressWindow(pid);
    if (closed || w.bar == nullptr) return;
    DWORD_PTR position = 0;
    if (::SendMessageTimeoutA(w.bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 1000, &position) &&
        position > 0) {
      ::PostMessageA(w.main, WM_CLOSE, 0, 0);
      closed = true;
    }
  });
  ASSERT_TRUE(closed) << "the run ended before its bar moved";
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_TRUE(r.boxes.empty()) << r.boxes[0].caption << ": " << r.boxes[0].text;
  // Rows copied before the close are rolled back with the rest.
  EXPECT_TRUE(test_support::ReadImageRows(dest).empty());
}

// imgsync.exe is a desktop program, which Windows starts without a console of its own. Typed
// in a terminal window with its output redirected, its lines go where the redirection says,
// and nothing of them reaches the console.
TEST(ImgsyncExeTest, StartedFromAConsoleWithItsOutputRedirectedWritesThere) {
  TempDir dir;
  const std::string source = dir.File("source.db");
  const std::string dest = dir.File("dest.db");
  test_support::MakeImageDatabase(source, {{"A1", "2013-05-02", "image"}});
  WriteAll(dest, "");
  test_support::ExeOptions options;
  options.env = {{"IMGSYNC_CONSOLE", "1"}};
  options.typed = "";  // a console, as a terminal window gives
  // The console's shell starts the program, as a command typed there, and hands it the
  // redirected standard output and error it has.
  const test_support::ExeResult r = test_support::RunExe(
      "cmd.exe", {"/d", "/c", test_support::ImgsyncExe(), source, dest}, options);
  EXPECT_EQ(r.exit_code, 0u);
  const std::string done = "Processo concluido com sucesso";
  EXPECT_NE(r.out.find(done), std::string::npos) << r.out;
  EXPECT_EQ(r.console.find(done), std::string::npos) << r.console;
  EXPECT_EQ(test_support::ReadImageRows(dest), test_support::ReadImageRows(source));
}

}  // namespace
}  // namespace imgsync
