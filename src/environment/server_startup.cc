// Placeholder until the server start-up lands.
#include "environment/server_startup.h"

namespace imgsync::environment {
void StartDatabaseServer() {}
}  // namespace imgsync::environment
