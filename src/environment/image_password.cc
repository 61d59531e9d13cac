/*
 * Reads and writes the image database password in the main configuration file. It refuses to fall
 * back to the built-in password when the file or the stored value exists but cannot be used.
 * ImagePasswordError carries the file, section and key, plus the system's reason text when the
 * file itself was unreadable.
 */
#include "environment/image_password.h"

#include "environment/config_files.h"
#include "environment/config_keys.h"
#include "environment/credentials.h"
#include "environment/scrambler.h"
#include "platform/env.h"

namespace imgsync::environment {

ImagePasswordError::ImagePasswordError(const std::string& file, const std::string& section,
                                       const std::string& key)
    : std::runtime_error("Senha das imagens ilegível em " + file + ", seção [" + section +
                         "], chave " + key),
      file_(file),
      section_(section),
      key_(key) {}

// Section and key are filled from kImagesPassword, so this error also names the key.
ImagePasswordError::ImagePasswordError(const std::string& file, const std::string& why)
    : std::runtime_error("Arquivo de configuração ilegível: " + file + " (" + why + ")"),
      file_(file),
      section_(std::string(kImagesPassword.section)),
      key_(std::string(kImagesPassword.key)),
      why_(why) {}

base::SecretString ImageDatabasePassword() {
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  platform::Env* env = platform::Env::Default();
  // IniReadString never fails, so an unreadable file would quietly give the built-in password.
  // Reading the whole file first turns that case into an error; a missing path skips the check.
  if (env->FileExists(ini->path()) || env->DirectoryExists(ini->path())) {
    std::string contents;
    if (platform::Status read = env->ReadFile(ini->path(), &contents); !read) {
      throw ImagePasswordError(ini->path(), read.text());
    }
  }
  base::SecretString password;
  try {
    password = ReadSecretCredential(*ini, kImagesPassword);
  } catch (const environment::ConversionError&) {
    throw ImagePasswordError(ini->path(), std::string(kImagesPassword.section),
                             std::string(kImagesPassword.key));
  }
  // A stored value that decodes to empty text also gives the built-in password.
  if (password.empty()) return BuiltInImagePassword();
  return password;
}

base::SecretString BuiltInImagePassword() {
  return DecodeSecretCredential(kImagesPassword.default_value);
}

ImagePasswordSource CurrentImagePasswordSource() {
  (void)ImageDatabasePassword();  // the same refusal of a value that does not decode
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  // Looks at the raw stored text, not the decoded value.
  return IniReadString(*ini, kImagesPassword.section, kImagesPassword.key, "").empty()
             ? ImagePasswordSource::kBuiltIn
             : ImagePasswordSource::kSetting;
}

void WriteImagePasswordSetting(const base::SecretString& password) {
  const auto ini = OpenIniFile("", ConfigLocation::Automatic);
  // Owner-only access applies just when Automatic picks the documents folder; the mode is set
  // before the write.
  ini->KeepSecret(DescribeConfigChoice().location == ConfigLocation::DocumentsFolder
                      ? platform::Env::FileReaders::kOwner
                      : platform::Env::FileReaders::kOwnerAndGroup);
  IniWriteString(*ini, kImagesPassword, EncodeCredential(password.view()));
}

}  // namespace imgsync::environment
