// clang-format off
#include "platform/win32/windows_api.h"  // before the Windows headers that need it
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32/env_win32.h"

namespace imgsync::platform {
namespace {

using win32::MakeHandle;
using win32::UniqueHandle;

// Seconds between 1601-01-01 (FILETIME's origin) and 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;

// Calls fill(buffer, size) -> length needed or written, growing the buffer until the
// answer fits. Returns "" when fill reports failure (0).
template <typename Fill>
std::string GrowingCall(Fill fill) {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = fill(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(std::max<size_t>(n + 1, buf.size() * 2));
  }
}

std::string ShellFolder(int csidl) {
  char buf[MAX_PATH] = {};
  if (::SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) {
    return std::string();
  }
  std::string path = buf;
  // A drive root keeps its separator ("C:\"); any other folder loses it.
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// The folder part of a Windows path: up to and including the last '\', '/' or ':'.
std::string FolderPart(const std::string& path) {
  std::string::size_type i = path.find_last_of("\\/:");
  return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

bool WriteAll(HANDLE file, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size() - done, 1 << 30));
    DWORD written = 0;
    if (!::WriteFile(file, contents.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// Opens a path only to learn which file it names: no access asked and every sharing mode
// granted, so a database that another program holds open is no obstacle. Backup semantics
// opens a folder too, as stat() does on POSIX.
UniqueHandle OpenForIdentity(const std::string& path) {
  return MakeHandle(::CreateFileA(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The 128-bit identity first: on ReFS (Dev Drives among them) the 64-bit file index is not
// unique. Only when either file cannot tell it (older systems, some network file systems)
// are the volume serial number and 64-bit index compared.
bool SameIdentity(HANDLE a, HANDLE b) {
  FILE_ID_INFO ida, idb;
  if (::GetFileInformationByHandleEx(a, FileIdInfo, &ida, sizeof ida) &&
      ::GetFileInformationByHandleEx(b, FileIdInfo, &idb, sizeof idb)) {
    return ida.VolumeSerialNumber == idb.VolumeSerialNumber &&
           std::memcmp(&ida.FileId, &idb.FileId, sizeof ida.FileId) == 0;
  }
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!::GetFileInformationByHandle(a, &ia) || !::GetFileInformationByHandle(b, &ib)) {
    return false;
  }
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

std::string WinEnv::ExecutablePath() {
  // GetModuleFileName returns the buffer size when the path was cut.
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

bool WinEnv::FileExists(const std::string& path) {
  if (path.empty()) return false;
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool WinEnv::DirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string WinEnv::FullPathName(const std::string& path) {
  if (path.empty()) return path;
  std::string full = GrowingCall(
      [&](char* buf, DWORD size) { return ::GetFullPathNameA(path.c_str(), size, buf, nullptr); });
  return full.empty() ? path : full;
}

Status WinEnv::CreateTempFile(const std::string& folder, const std::string& prefix,
                              std::string* created) {
  // Unique number 0: the system picks the number and creates the file.
  char buf[MAX_PATH + 1] = {};
  if (::GetTempFileNameA(folder.empty() ? "." : folder.c_str(), prefix.c_str(), 0, buf) == 0) {
    return Win32Error("GetTempFileName " + folder, ::GetLastError());
  }
  *created = buf;
  return Status();
}

Status WinEnv::RemoveFile(const std::string& path) {
  if (!::DeleteFileA(path.c_str())) return Win32Error("DeleteFile " + path, ::GetLastError());
  return Status();
}

Status WinEnv::FileLastWriteTime(const std::string& path, std::time_t* result) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    return Win32Error("GetFileAttributesEx " + path, ::GetLastError());
  }
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  *result = static_cast<std::time_t>(static_cast<int64_t>(t.QuadPart / 10000000ULL) -
                                     kEpochDifferenceSeconds);
  return Status();
}

Status WinEnv::ReadFile(const std::string& path, std::string* contents) {
  UniqueHandle file = MakeHandle(::CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Win32Error("CreateFile " + path, ::GetLastError());
  std::string out;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return Win32Error("ReadFile " + path, ::GetLastError());
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  *contents = std::move(out);
  return Status();
}

bool WinEnv::SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // Both stay open while they are compared, so a number cannot pass to another file.
  UniqueHandle fa = OpenForIdentity(a);
  if (!fa) return false;
  UniqueHandle fb = OpenForIdentity(b);
  return fb && SameIdentity(fa.get(), fb.get());
}

Status WinEnv::WriteFileAtomic(const std::string& path, const std::string& contents) {
  // A read-only file, or a folder, is refused as an in-place write would be.
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Win32Error("CreateFile " + path, ERROR_ACCESS_DENIED);
  }
  // The temporary file lives beside the target so that the move stays on one volume.
  std::string folder = FolderPart(path);
  std::string tmp;
  if (Status created = CreateTempFile(folder.empty() ? "." : folder, "imt", &tmp); !created) {
    return created;
  }
  Status status;
  {
    UniqueHandle file = MakeHandle(::CreateFileA(
        tmp.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !WriteAll(file.get(), contents) || !::FlushFileBuffers(file.get())) {
      status = Win32Error("WriteFile " + tmp, ::GetLastError());
    }
  }
  if (status.ok() && !::MoveFileExA(tmp.c_str(), path.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    status = Win32Error("MoveFileEx " + path, ::GetLastError());
  }
  if (!status.ok()) ::DeleteFileA(tmp.c_str());
  return status;
}

bool WinEnv::IsNtFamily() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!::GetVersionExA(&info)) return false;
#pragma GCC diagnostic pop
  return info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

int WinEnv::OsMajorVersion() {
  // GetVersionEx reports 6 on every release since 8.1 to a program without a
  // compatibility manifest; the kernel's own call tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (HMODULE ntdll = ::GetModuleHandleA("ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (fn != nullptr && fn(&info) == 0) return static_cast<int>(info.dwMajorVersion);
  }
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!::GetVersionExA(&info)) return 0;
#pragma GCC diagnostic pop
  return static_cast<int>(info.dwMajorVersion);
}

std::string WinEnv::CommonAppDataFolder() { return ShellFolder(CSIDL_COMMON_APPDATA); }

std::string WinEnv::DocumentsFolder() { return ShellFolder(CSIDL_PERSONAL); }

std::string WinEnv::WindowsFolder() {
  std::string path =
      GrowingCall([](char* buf, DWORD size) { return ::GetWindowsDirectoryA(buf, size); });
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

}  // namespace imgsync::platform
