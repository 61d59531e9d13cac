#include "environment/credentials.h"

#include "environment/config_files.h"
#include "util/scrambler.h"

namespace imgsync::environment {

std::string EncodeCredential(std::string_view plain) {
  return util::EncodeNumberList(util::ScrambleText(plain));
}

std::string DecodeCredential(std::string_view stored) {
  return util::ScrambleText(util::DecodeNumberList(stored));
}

std::string ReadCredential(const platform::IniFile& ini,
                           const ConfigSetting& setting) {
  std::string stored = IniReadString(ini, setting.section, setting.key, "");
  if (stored.empty()) stored = setting.default_value;
  return DecodeCredential(stored);
}

}  // namespace imgsync::environment
