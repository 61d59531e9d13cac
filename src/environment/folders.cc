/*
 * Computes and caches the program folder, the layout marker and the base data folder, and supplies
 * the path rules behind them. The values live in one function-local optional that
 * InitializeFolders fills once from Env::Default(). Every accessor goes through CurrentFolders,
 * which fills it on demand, and ResetFoldersForTesting empties it. FolderPart and ParentDirectory
 * take a PathStyle, so their results depend only on their arguments.
 */
#include "environment/folders.h"

#include <optional>

namespace imgsync::environment {
namespace {

// Written by the start-up step before anything reads it; one thread only.
std::optional<FolderValues>& Folders() {
  static std::optional<FolderValues> values;
  return values;
}

// Calls InitializeFolders on every read, so a read before start-up computes the values instead of
// dereferencing an empty optional.
const FolderValues& CurrentFolders() {
  InitializeFolders();
  return *Folders();
}

bool EndsFolder(char c, platform::PathStyle style) {
  return c == style.separator || (style.colon_ends_folder && c == ':');
}

}  // namespace

std::string FolderPart(const std::string& path, platform::PathStyle style) {
  // Scans backward: "C:\app\x.exe" gives "C:\app\". "C:x.exe" gives "C:" when the style lets ':'
  // end a folder.
  for (size_t i = path.size(); i > 0; --i) {
    if (EndsFolder(path[i - 1], style)) return path.substr(0, i);
  }
  return std::string();
}

std::string IncludeTrailingSeparator(const std::string& path, platform::PathStyle style) {
  if (!path.empty() && path.back() == style.separator) return path;
  return path + style.separator;
}

std::string ParentDirectory(const std::string& path, platform::PathStyle style, bool nt_family,
                            const FullPathFunction& full_path) {
  std::string folder = FolderPart(path, style);
  if (nt_family) return full_path(folder + ".." + style.separator);
  // Example: "/opt/app/bin/" loses its trailing '/' and is then cut back to "/opt/app/".
  if (!folder.empty() && folder.back() == style.separator) folder.pop_back();
  while (!folder.empty() && !EndsFolder(folder.back(), style)) folder.pop_back();
  return folder;
}

FolderValues ComputeFolderValues(platform::Env& env) {
  const platform::PathStyle style = env.Paths();
  FolderValues v;
  v.app_dir = IncludeTrailingSeparator(FolderPart(env.ExecutablePath(), style), style);
  v.has_layout_marker = env.FileExists(v.app_dir + "layout.new");
  // The ZPW folder under common app data is used only with the marker and an OS major version of 6
  // or more. Otherwise BaseDir is the parent of AppDir, so "/opt/app/bin/" gives "/opt/app/".
  if (v.has_layout_marker && env.OsMajorVersion() >= 6) {
    // An unnamed folder counts as empty: the result is then ZPW at the root.
    v.base_dir =
        IncludeTrailingSeparator(env.CommonAppDataFolder(), style) + "ZPW" + style.separator;
  } else {
    v.base_dir = IncludeTrailingSeparator(
        ParentDirectory(v.app_dir, style, env.IsNtFamily(),
                        [&env](const std::string& p) { return env.FullPathName(p); }),
        style);
  }
  return v;
}

void InitializeFolders() {
  if (!Folders()) Folders() = ComputeFolderValues(*platform::Env::Default());
}

void ResetFoldersForTesting() { Folders().reset(); }

const std::string& AppDir() { return CurrentFolders().app_dir; }
const std::string& BaseDir() { return CurrentFolders().base_dir; }
bool HasLayoutMarker() { return CurrentFolders().has_layout_marker; }

std::string ParentDirectory(const std::string& path) {
  platform::Env* env = platform::Env::Default();
  return ParentDirectory(path, env->Paths(), env->IsNtFamily(),
                         [env](const std::string& p) { return env->FullPathName(p); });
}

bool IsWindowsNT() { return platform::Env::Default()->IsNtFamily(); }

bool CanWriteDirectory(const std::string& folder) {
  platform::Env* env = platform::Env::Default();
  std::string created;
  if (!env->CreateTempFile(folder, "DA", &created)) return false;
  // Returns the removal's status, so a file that was created but not deleted still gives false.
  return env->RemoveFile(created).ok();
}

}  // namespace imgsync::environment
