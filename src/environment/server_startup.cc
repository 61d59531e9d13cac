#include "environment/server_startup.h"

#include <exception>

#include "environment/config_files.h"
#include "environment/folders.h"
#include "environment/process.h"
#include "platform/env.h"

namespace imgsync::environment {

bool ReadServerSettings(int32_t* port) {
  const std::unique_ptr<environment::IniFile> ini = OpenIniFile("", ConfigLocation::Automatic);
  if (!IniReadBool(*ini, kServerActive)) return false;
  int32_t value = 0;
  if (!IniReadString(*ini, kServerPort.section, kServerPort.key, "").empty()) {
    // A port that is no number starts nothing rather than a server on a port
    // nobody configured: the integer read gives its default only for such a
    // text, so two different defaults tell it apart.
    value = ini->ReadInteger(kServerPort.section, kServerPort.key, 0);
    if (value != ini->ReadInteger(kServerPort.section, kServerPort.key, 1)) return false;
  }
  *port = value;
  return true;
}

std::string DatabaseServerPath() {
  const platform::PathStyle style = platform::Env::Default()->Paths();
  const std::string program =
      style.colon_ends_folder ? "firebird\\bin\\fbserver.exe" : "firebird/bin/fbserver";
  return IncludeTrailingSeparator(ParentDirectory(AppDir()), style) + program;
}

void StartDatabaseServer() {
  // The server is a convenience for the installation; nothing here may stop the
  // image copy, so every error ends the step quietly.
  try {
    int32_t port = 0;
    if (!ReadServerSettings(&port)) return;
    const std::string server = DatabaseServerPath();
    if (environment::IsProcessRunning(server, /*full_paths=*/true)) return;
    (void)environment::RunProgram("\"" + server + "\"", environment::Wait::kNo,
                                  environment::StartForm::kShellOpen,
                                  "-a -p " + std::to_string(port));
  } catch (...) {
  }
}

}  // namespace imgsync::environment
