// Application folders: where the executable lives, the installation's base data
// folder, and small folder services.
//
// The path logic is in pure functions that take the path rules
// (platform::PathStyle), so the Windows form of every rule stays testable on
// any machine; the program's own calls use Env::Default() and its Paths().
// Folder values always end with the style's separator.
#ifndef IMGSYNC_ENVIRONMENT_FOLDERS_H_
#define IMGSYNC_ENVIRONMENT_FOLDERS_H_

#include <functional>
#include <string>

#include "platform/env.h"

namespace imgsync::environment {

// The start-up step: computes AppDir, HasLayoutMarker and BaseDir from
// Env::Default(). Runs once per process; later calls keep the values of the
// first.
void InitializeFolders();
// Forgets the values, so that the next InitializeFolders (or the next read of a
// value) computes them again from the Env installed at that time. Tests only.
void ResetFoldersForTesting();

// The start-up values. Read before InitializeFolders, they are computed on
// first use. The references stay valid until ResetFoldersForTesting.
const std::string& AppDir();
const std::string& BaseDir();
bool HasLayoutMarker();

// The folder above the folder part of path (a folder given without its trailing
// separator counts as a file name), ending with the separator. Uses
// Env::Default().
std::string ParentDirectory(const std::string& path);
// True when the system reports the NT platform family (always on Linux).
bool IsWindowsNT();
// True when a file could be created in folder and deleted again. Any refusal
// gives false; when the creation fails nothing is created, when only the
// deletion fails the empty temporary file stays behind.
bool CanWriteDirectory(const std::string& folder);

// ---- pure path rules ----

// Everything up to and including the last separator (or ':' where it ends a
// drive letter); empty when there is neither.
std::string FolderPart(const std::string& path, platform::PathStyle style);
// path with the separator appended when it does not end with one (also to an
// empty path).
std::string IncludeTrailingSeparator(const std::string& path, platform::PathStyle style);

// Full-path normalisation as the system does it (resolving "." and "..").
using FullPathFunction = std::function<std::string(const std::string&)>;
// ParentDirectory under explicit rules: on the NT family the folder part + ".."
// + separator is handed to full_path; otherwise one trailing separator is
// removed and characters are cut from the end up to the previous separator (or
// drive colon).
std::string ParentDirectory(const std::string& path, platform::PathStyle style, bool nt_family,
                            const FullPathFunction& full_path);

// The three start-up values, computed from env without storing them anywhere.
struct FolderValues {
  std::string app_dir;
  bool has_layout_marker = false;
  std::string base_dir;
};
FolderValues ComputeFolderValues(platform::Env& env);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_FOLDERS_H_
