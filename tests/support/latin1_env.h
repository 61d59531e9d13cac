// An Env whose system code page is Latin-1 (ISO-8859-1), as on a machine with such a
// locale; every other call goes to the Env it wraps.
#ifndef IMGSYNC_TESTS_SUPPORT_LATIN1_ENV_H_
#define IMGSYNC_TESTS_SUPPORT_LATIN1_ENV_H_

#include <string>

#include "platform/env.h"
#include "platform/text_codeset.h"

namespace imgsync::test_support {

class Latin1Env : public platform::EnvWrapper {
 public:
  Latin1Env() : EnvWrapper(platform::Env::Default()) {}
  std::string AnsiToUtf8(const std::string& t) override {
    return platform::ConvertCodeSet(t, "ISO-8859-1", "UTF-8");
  }
  std::string Utf8ToAnsi(const std::string& t) override {
    return platform::ConvertCodeSet(t, "UTF-8", "ISO-8859-1");
  }
};

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_LATIN1_ENV_H_
