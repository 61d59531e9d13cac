// The password of the installation's image databases.
#ifndef IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_
#define IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_

#include <stdexcept>
#include <string>

#include "base/secret_string.h"

namespace imgsync::environment {

// The image password setting holds a value that does not decode (a password typed in
// plain text, say). Falling back to the built-in password would open and create databases
// under a password the administrator did not choose. what() names the file and the key.
class ImagePasswordError : public std::runtime_error {
 public:
  ImagePasswordError(const std::string& file, const std::string& section, const std::string& key);
  // The configuration file exists but cannot be read (why: the system's text): the setting
  // may be there, so the built-in password must not stand in for it.
  ImagePasswordError(const std::string& file, const std::string& why);
  bool file_unreadable() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& file() const { return file_; }
  const std::string& section() const { return section_; }
  const std::string& key() const { return key_; }

 private:
  std::string file_, section_, key_, why_;
};

// The password shared by every image database of the installation: the setting
// "IMAGES"/"passwd" of the main configuration file, stored scrambled like the
// database credentials. A missing or empty value gives the built-in 8-character
// password, so installations without the setting keep opening their files; a value
// that does not decode throws ImagePasswordError. Reads the file on every call; the
// decoded text exists only in the result.
[[nodiscard]] base::SecretString ImageDatabasePassword();

// The built-in password, which ImageDatabasePassword gives without the setting: the one of
// databases written before the installation had a setting.
[[nodiscard]] base::SecretString BuiltInImagePassword();

// Where ImageDatabasePassword takes the password from. Throws ImagePasswordError as it does.
enum class ImagePasswordSource { kSetting, kBuiltIn };
[[nodiscard]] ImagePasswordSource CurrentImagePasswordSource();

// Stores password as the setting, in the scrambled form the setting is read in (an empty
// password stores an empty value, which means the built-in one). The file is then readable by
// its owner and group only (0640) where it serves the installation (the system folder, or the
// program's folder by dirconfig.1), by its owner only (0600) in a user's documents folder
// (dirconfig.2); a wider mode of the file it replaces is narrowed. Throws environment::IniError
// when the configuration file cannot be written; it is then unchanged.
void WriteImagePasswordSetting(const base::SecretString& password);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_IMAGE_PASSWORD_H_
