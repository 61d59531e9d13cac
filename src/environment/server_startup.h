// Start-up of the installation's local database server.
#ifndef IMGSYNC_ENVIRONMENT_SERVER_STARTUP_H_
#define IMGSYNC_ENVIRONMENT_SERVER_STARTUP_H_

namespace imgsync::environment {

// Starts the server program when the main configuration file asks for it and it does not
// run already. Shows nothing; never fails visibly. Runs once at start-up, after
// InitializeFolders and before the window exists.
void StartDatabaseServer();

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_SERVER_STARTUP_H_
