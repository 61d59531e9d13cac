#include "environment/image_password.h"

#include "environment/config_files.h"
#include "environment/config_keys.h"
#include "environment/credentials.h"
#include "environment/scrambler.h"

namespace imgsync::environment {

ImagePasswordError::ImagePasswordError(const std::string& file, const std::string& section,
                                       const std::string& key)
    : std::runtime_error("Senha das imagens ilegível em " + file + ", seção [" + section +
                         "], chave " + key),
      file_(file),
      section_(section),
      key_(key) {}

base::SecretString ImageDatabasePassword() {
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  base::SecretString password;
  try {
    password = ReadSecretCredential(*ini, kImagesPassword);
  } catch (const environment::ConversionError&) {
    throw ImagePasswordError(ini->path(), std::string(kImagesPassword.section),
                             std::string(kImagesPassword.key));
  }
  if (password.empty()) return DecodeSecretCredential(kImagesPassword.default_value);
  return password;
}

ImagePasswordSource CurrentImagePasswordSource() {
  (void)ImageDatabasePassword();  // the same refusal of a value that does not decode
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  return IniReadString(*ini, kImagesPassword.section, kImagesPassword.key, "").empty()
             ? ImagePasswordSource::kBuiltIn
             : ImagePasswordSource::kSetting;
}

void WriteImagePasswordSetting(const base::SecretString& password) {
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  IniWriteString(*ini, kImagesPassword, EncodeCredential(password.view()));
}

}  // namespace imgsync::environment
