// What the system Env's failures carry: the system's error code and words, so that callers
// can tell a missing file from a refused one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>

#include "platform/env.h"
#include "support/test_support.h"

namespace imgsync::platform {
namespace {

TEST(EnvStatus, FailuresCarryTheSystemsError) {
  test_support::TempDir dir;
  test_support::WriteAll(dir.File("ro"), "old");
  ::chmod(dir.File("ro").c_str(), 0444);
  Env* env = Env::System();
  std::string text;
  std::string created;
  std::time_t time = 0;
  // Each case pairs a call that must fail with the errno its Status must carry.
  struct Case {
    const char* what;
    std::function<Status()> call;
    int code;
  };
  // The lambdas capture by reference, so every call writes into the shared text, created and time
  // outputs.
  const Case cases[] = {
      {"read a missing file", [&] { return env->ReadFile(dir.File("none"), &text); }, ENOENT},
      {"read a folder", [&] { return env->ReadFile(dir.path(), &text); }, EISDIR},
      {"remove a missing file", [&] { return env->RemoveFile(dir.File("none")); }, ENOENT},
      {"time of a missing file", [&] { return env->FileLastWriteTime(dir.File("none"), &time); },
       ENOENT},
      {"replace a read-only file", [&] { return env->WriteFileAtomic(dir.File("ro"), "new"); },
       EACCES},
      {"write into a missing folder",
       [&] { return env->WriteFileAtomic(dir.File("no/such/file"), "x"); }, ENOENT},
      {"temporary file in a missing folder",
       [&] { return env->CreateTempFile(dir.File("none"), "DA", &created); }, ENOENT},
      {"start a missing program",
       [&] { return env->CreateProcess("\"" + dir.File("none") + "\" x", true); }, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each failure must carry a non-empty system text and a ToString formed as the failing call's
    // name, then ": ", then that text.
    const Status status = c.call();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_FALSE(status.text().empty());
    EXPECT_EQ(status.ToString(), status.call() + ": " + status.text());
  }
  // The refused replacement left the original bytes in place.
  EXPECT_EQ(test_support::ReadAll(dir.File("ro")), "old");
  // Every ReadFile case failed, so nothing may have been written into the buffer.
  EXPECT_EQ(text, "") << "a failed read leaves the buffer alone";

  const Status ok = env->WriteFileAtomic(dir.File("new"), "x");
  EXPECT_TRUE(ok.ok());
  // A successful Status prints as an empty string, with no call name and no text.
  EXPECT_EQ(ok.ToString(), "");
}

}  // namespace
}  // namespace imgsync::platform
