// File names are bytes on this platform. Under a locale whose code set is not
// UTF-8 the program converts texts between that code set and UTF-8; a path must
// not take part in that conversion, or a name with bytes above 127 opens (and
// creates) another file than the one the user named and checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/text_codeset.h"
#include "support/db_fixture.h"
#include "support/fake_progress_view.h"
#include "support/latin1_env.h"
#include "support/test_support.h"
#include "sync/copy_images.h"

namespace imgsync::robust {
namespace {

TEST(CodePagePathTest, ALatin1NameOpensTheNamedFile) {
  test_support::TempDir dir;
  const std::string source = dir.File("origem.sqlite");
  const std::string destination = dir.File("destino-\xe7\xe3o.sqlite");  // "ção" in Latin-1
  test_support::MakeImageDatabase(source, {{"a", "2020-01-01", "image-a"}});
  test_support::MakeImageDatabase(destination, {});

  test_support::Latin1Env env;
  sync::FakeProgressView view;
  {
    platform::ScopedEnvOverride scoped(&env);
    EXPECT_TRUE(sync::CopyImages(source, destination, view).succeeded());
  }
  ASSERT_FALSE(view.statuses.empty());
  EXPECT_EQ(view.statuses.back(), "Processo concluido com sucesso");
  EXPECT_EQ(test_support::ReadImageRows(destination).size(), 1u) << "the named file got no row";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2) << "another file was created beside the named ones";
}

}  // namespace
}  // namespace imgsync::robust
