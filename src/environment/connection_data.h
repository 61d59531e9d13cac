// Connection data of the installation's database server, from the main configuration file.
#ifndef IMGSYNC_ENVIRONMENT_CONNECTION_DATA_H_
#define IMGSYNC_ENVIRONMENT_CONNECTION_DATA_H_

#include <string>

namespace imgsync::environment {

// Path of the default image database: "Images.sqlite" beside the configured database file.
std::string DefaultImageDatabasePath();

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_CONNECTION_DATA_H_
