// Application folders: where the executable lives, the installation's base data folder,
// and small folder services.
#ifndef IMGSYNC_ENVIRONMENT_FOLDERS_H_
#define IMGSYNC_ENVIRONMENT_FOLDERS_H_

#include <string>

namespace imgsync::environment {

// The start-up step: computes AppDir, HasLayoutMarker and BaseDir once. Call it first.
void InitializeFolders();

// True when a file could be created in folder and deleted again.
bool CanWriteDirectory(const std::string& folder);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_FOLDERS_H_
