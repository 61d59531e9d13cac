// Credentials in the configuration file's stored form: the number list of the
// scrambled text (environment/scrambler.h).
#ifndef IMGSYNC_ENVIRONMENT_CREDENTIALS_H_
#define IMGSYNC_ENVIRONMENT_CREDENTIALS_H_

#include <string>
#include <string_view>

#include "base/secret_string.h"
#include "environment/config_keys.h"
#include "environment/ini_file.h"

namespace imgsync::environment {

[[nodiscard]] std::string EncodeCredential(std::string_view plain);
// Throws environment::ConversionError when stored is no valid number list.
[[nodiscard]] std::string DecodeCredential(std::string_view stored);

// The plain value of setting; a missing or empty value gives the setting's
// built-in default. Throws environment::ConversionError when the stored value is no
// valid number list.
[[nodiscard]] std::string ReadCredential(const environment::IniFile& ini,
                                         const ConfigSetting& setting);

// The same for a password: the plain text exists only in the result, and every buffer the
// decoding passes it through is zeroed before it is freed.
[[nodiscard]] base::SecretString DecodeSecretCredential(std::string_view stored);
[[nodiscard]] base::SecretString ReadSecretCredential(const environment::IniFile& ini,
                                                      const ConfigSetting& setting);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_CREDENTIALS_H_
