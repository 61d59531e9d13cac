// clang-format off
#include "platform/win32/windows_api.h"  // before the Windows headers that need it
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <vector>

#include "platform/win32/env_win32.h"

namespace imgsync::platform {
namespace {

using win32::MakeHandle;
using win32::UniqueHandle;

std::string Unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Full executable path of a process, or "" when it cannot be opened for querying and
// reading (another account's process, a protected one).
std::string FullProcessPath(DWORD pid) {
  UniqueHandle process =
      MakeHandle(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return std::string();
  char buf[MAX_PATH * 2] = {};
  DWORD n = ::GetModuleFileNameExA(process.get(), nullptr, buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace

void WinEnv::ShellOpen(const std::string& program, const std::string& parameters) {
  // The shell's own result is not examined.
  ::ShellExecuteA(nullptr, "open", Unquote(program).c_str(),
                  parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL);
}

Status WinEnv::CreateProcess(const std::string& command_line, bool wait) {
  // CreateProcessA may write into the command line, so it gets a private copy.
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &info)) {
    return Win32Error("CreateProcess", ::GetLastError());
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (wait) ::WaitForSingleObject(process.get(), INFINITE);
  thread.reset();
  process.reset();
  return Status();
}

std::vector<std::string> WinEnv::ProcessList(bool full_paths) {
  std::vector<std::string> list;
  UniqueHandle snapshot = MakeHandle(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return list;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more;
       more = ::Process32Next(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == 0) {
      list.emplace_back("System Idle Process");
      continue;
    }
    std::string path = full_paths ? FullProcessPath(entry.th32ProcessID) : std::string();
    list.push_back(path.empty() ? std::string(entry.szExeFile) : path);
  }
  return list;
}

}  // namespace imgsync::platform
