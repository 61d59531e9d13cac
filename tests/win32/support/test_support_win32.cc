// tests/support/test_support.h on the Win32 API: the temporary folders live under the
// system's temporary folder (GetTempPath).
#include <windows.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace imgsync::test_support {
namespace {

// Deletes a folder with everything in it; read-only entries are made writable first.
void RemoveTree(const std::string& folder) {
  // Subfolders are removed first, then the folder itself; errors from deleting or removing are
  // ignored.
  WIN32_FIND_DATAA data;
  HANDLE find = ::FindFirstFileA((folder + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = data.cFileName;
      // continue in a do-while still reaches FindNextFileA in the loop's condition.
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // Tests the attributes the search reported, read before SetFileAttributesA reset them.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        ::DeleteFileA(path.c_str());
      }
    } while (::FindNextFileA(find, &data));
    ::FindClose(find);
  }
  ::SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::RemoveDirectoryA(folder.c_str());
}

}  // namespace

TempDir::TempDir() {
  char base[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathA(sizeof base, base);
  // GetTempPathA returns the length without the terminator, or the size it needs when base is too
  // small, hence the check against MAX_PATH.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPath failed");
  std::string folder = base;
  if (folder.back() != '\\') folder += '\\';
  std::random_device rd;
  // Up to 100 random names of at most nine digits are tried; only a name already taken leads to
  // another try, and any other error stops at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = folder + "imgsync-test-" + std::to_string(rd() % 1000000000u);
    if (::CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() { RemoveTree(path_); }

// Forward slashes in name become backslashes: "sub/a.db" gives path_\sub\a.db.
std::string TempDir::File(const std::string& name) const {
  std::string path = path_ + "\\" + name;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Opened in binary mode, so "\r\n" is read as written; a file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace imgsync::test_support
