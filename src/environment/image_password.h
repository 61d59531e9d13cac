// The password of the installation's image databases.
#ifndef IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_
#define IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_

#include <string>

namespace imgsync::environment {

// The password shared by every image database of the installation: the setting
// "IMAGES"/"passwd" of the main configuration file, stored scrambled like the
// database credentials. A missing, empty or undecodable value gives the
// built-in 8-character password, so installations without the setting keep
// opening their files. Reads the file on every call; never fails.
std::string ImageDatabasePassword();

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_
