#include "environment/connection_data.h"

namespace imgsync::environment {

// Provisional until the configuration is read: the bare file name.
std::string DefaultImageDatabasePath() { return "Images.sqlite"; }

}  // namespace imgsync::environment
