#include "environment/image_password.h"

#include <gtest/gtest.h>

#include "environment/credentials.h"
#include "support/install_fixture.h"

namespace imgsync::environment {
namespace {

// The password every existing image database was written with while it was
// built in.
constexpr char kFormerBuiltInPassword[] = "sincroni";

class ImagePassword : public testing::InstallFixture {};

TEST_F(ImagePassword, SettingWithTheFormerBuiltInValueAsDefault) {
  EXPECT_EQ(ImageDatabasePassword(),
            kFormerBuiltInPassword);  // no configuration file

  struct Case {
    std::string file;
    std::string expected;
  } cases[] = {
      {"[DATA]\npath=x\n", kFormerBuiltInPassword},
      {"[images]\nPASSWD=" + EncodeCredential("Other-99") + "\n", "Other-99"},
      {"[IMAGES]\npasswd=\n", kFormerBuiltInPassword},
      {"[IMAGES]\npasswd=97,98,\n", kFormerBuiltInPassword},  // undecodable
  };
  for (const Case& c : cases) {
    testing::WriteAll(MainConfig(), c.file);
    EXPECT_EQ(ImageDatabasePassword(), c.expected) << c.file;
  }
  testing::WriteAll(MainConfig(), "");
  EXPECT_EQ(ReadCredential(platform::IniFile(MainConfig()), kImagesPassword),
            kFormerBuiltInPassword);
}

}  // namespace
}  // namespace imgsync::environment
