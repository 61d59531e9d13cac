#include "environment/image_password.h"

#include "environment/config_files.h"
#include "environment/config_keys.h"
#include "environment/credentials.h"
#include "util/scrambler.h"

namespace imgsync::environment {

ImagePasswordError::ImagePasswordError(const std::string& file, const std::string& section,
                                       const std::string& key)
    : std::runtime_error("Senha das imagens ilegível em " + file + ", seção [" + section +
                         "], chave " + key),
      file_(file),
      section_(section),
      key_(key) {}

std::string ImageDatabasePassword() {
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  std::string password;
  try {
    password = ReadCredential(*ini, kImagesPassword);
  } catch (const util::ConversionError&) {
    throw ImagePasswordError(ini->path(), std::string(kImagesPassword.section),
                             std::string(kImagesPassword.key));
  }
  return !password.empty() ? password : DecodeCredential(kImagesPassword.default_value);
}

}  // namespace imgsync::environment
