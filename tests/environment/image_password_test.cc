#include "environment/image_password.h"

#include <gtest/gtest.h>

#include "environment/credentials.h"
#include "support/install_fixture.h"

namespace imgsync::environment {
namespace {

// The password every existing image database was written with while it was
// built in.
constexpr char kFormerBuiltInPassword[] = "sincroni";

class ImagePassword : public test_support::InstallFixture {};

TEST_F(ImagePassword, SettingWithTheFormerBuiltInValueAsDefault) {
  EXPECT_EQ(ImageDatabasePassword().view(),
            kFormerBuiltInPassword);  // no configuration file

  struct Case {
    std::string file;
    std::string expected;
  } cases[] = {
      {"[DATA]\npath=x\n", kFormerBuiltInPassword},
      {"[images]\nPASSWD=" + EncodeCredential("Other-99") + "\n", "Other-99"},
      {"[IMAGES]\npasswd=\n", kFormerBuiltInPassword},
      // Longer than any buffer the decoding starts with.
      {"[IMAGES]\npasswd=" + EncodeCredential(std::string(100, 'p') + "!") + "\n",
       std::string(100, 'p') + "!"},
  };
  for (const Case& c : cases) {
    test_support::WriteAll(MainConfig(), c.file);
    EXPECT_EQ(ImageDatabasePassword().view(), c.expected) << c.file;
  }

  // A value that does not decode is an error that names the file and the key, never the
  // built-in password.
  for (const char* stored : {"97,98,", "Other-99"}) {
    test_support::WriteAll(MainConfig(), std::string("[IMAGES]\npasswd=") + stored + "\n");
    try {
      (void)ImageDatabasePassword();
      ADD_FAILURE() << stored << " gave a password";
    } catch (const ImagePasswordError& e) {
      EXPECT_EQ(e.file(), MainConfig());
      EXPECT_STREQ(e.what(), ("Senha das imagens ilegível em " + MainConfig() +
                              ", seção [IMAGES], chave passwd")
                                 .c_str());
    }
  }
  test_support::WriteAll(MainConfig(), "");
  EXPECT_EQ(ReadCredential(environment::IniFile(MainConfig()), kImagesPassword),
            kFormerBuiltInPassword);
}

}  // namespace
}  // namespace imgsync::environment
