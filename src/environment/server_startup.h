// Start-up of the installation's local database server.
#ifndef IMGSYNC_ENVIRONMENT_SERVER_STARTUP_H_
#define IMGSYNC_ENVIRONMENT_SERVER_STARTUP_H_

#include <cstdint>
#include <string>

namespace imgsync::environment {

// Reads the main configuration file's SERVER section. True when ACTIVE holds a
// non-zero integer and PORT is missing, empty (both give 0) or a 32-bit
// integer; *port is then set, and only then. A missing or unreadable file, a
// missing section, an ACTIVE that is no non-zero integer or a PORT that is no
// integer give false.
[[nodiscard]] bool ReadServerSettings(int32_t* port);

// The server program: firebird/bin/fbserver (firebird\bin\fbserver.exe under
// Windows path rules) in the folder above AppDir, also when the layout marker
// moved BaseDir elsewhere.
[[nodiscard]] std::string DatabaseServerPath();

// Starts the server program with "-a -p <port>" when the main configuration
// file asks for it and no process runs from that file already; does not wait
// for it. Shows nothing and never fails visibly: bad settings or a server
// program that is missing or cannot be executed start nothing. Runs once at
// start-up, after InitializeFolders and before the window exists.
void StartDatabaseServer();

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_SERVER_STARTUP_H_
