#include "environment/credentials.h"

#include "environment/config_files.h"
#include "environment/scrambler.h"

namespace imgsync::environment {

std::string EncodeCredential(std::string_view plain) {
  return environment::EncodeNumberList(environment::ScrambleText(plain));
}

std::string DecodeCredential(std::string_view stored) {
  return std::string(DecodeSecretCredential(stored).view());
}

std::string ReadCredential(const environment::IniFile& ini, const ConfigSetting& setting) {
  return std::string(ReadSecretCredential(ini, setting).view());
}

base::SecretString DecodeSecretCredential(std::string_view stored) {
  // Both steps hand back a buffer sized once (none grows and leaves a copy behind); the
  // scrambled form is as good as the password, so it is wiped too.
  std::string scrambled = environment::DecodeNumberList(stored);
  std::string plain = environment::ScrambleText(scrambled);
  base::WipeString(scrambled);
  return base::SecretString::MoveFrom(plain);
}

base::SecretString ReadSecretCredential(const environment::IniFile& ini,
                                        const ConfigSetting& setting) {
  std::string stored = IniReadString(ini, setting.section, setting.key, "");
  if (stored.empty()) return DecodeSecretCredential(setting.default_value);
  try {
    base::SecretString plain = DecodeSecretCredential(stored);
    base::WipeString(stored);
    return plain;
  } catch (...) {
    base::WipeString(stored);
    throw;
  }
}

}  // namespace imgsync::environment
