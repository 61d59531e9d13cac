#include "environment/image_password.h"

#include "environment/config_files.h"
#include "environment/config_keys.h"
#include "environment/credentials.h"
#include "util/scrambler.h"

namespace imgsync::environment {

std::string ImageDatabasePassword() {
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  try {
    std::string password = ReadCredential(*ini, kImagesPassword);
    if (!password.empty()) return password;
  } catch (const util::ConversionError&) {
    // A damaged value must not lock the installation out of its image
    // databases.
  }
  return DecodeCredential(kImagesPassword.default_value);
}

}  // namespace imgsync::environment
