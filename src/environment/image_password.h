// The password of the installation's image databases.
#ifndef IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_
#define IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_

#include <string>

namespace imgsync::environment {

// The 8-character password shared by every image database of the installation.
std::string ImageDatabasePassword();

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_
