// An Env that refuses to create files below one folder, as a folder that cannot be written
// does (CanWriteDirectory then says no); every other call goes to the Env it wraps.
#ifndef IMGSYNC_TESTS_SUPPORT_REFUSING_ENV_H_
#define IMGSYNC_TESTS_SUPPORT_REFUSING_ENV_H_

#include <cerrno>
#include <string>
#include <utility>

#include "platform/env.h"

namespace imgsync::test_support {

class RefusingEnv : public platform::EnvWrapper {
 public:
  // Wraps the default Env of the moment; folder is compared as a path prefix.
  explicit RefusingEnv(std::string folder)
      : EnvWrapper(platform::Env::Default()), folder_(std::move(folder)) {}
  platform::Status CreateTempFile(const std::string& folder, const std::string& prefix,
                                  std::string* created) override {
    if (folder.starts_with(folder_)) return platform::PosixError("mkstemp " + folder, EACCES);
    return EnvWrapper::CreateTempFile(folder, prefix, created);
  }
  platform::Status WriteFileAtomic(const std::string& path, const std::string& contents) override {
    if (path.starts_with(folder_)) return platform::PosixError("open " + path, EACCES);
    return EnvWrapper::WriteFileAtomic(path, contents);
  }

 private:
  std::string folder_;
};

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_REFUSING_ENV_H_
