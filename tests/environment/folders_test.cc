/*
 * Tests how the program works out its folders: the executable folder, whether a layout marker file
 * sits in it, and the base folder that follows from both. WindowsFolders calls ComputeFolderValues
 * directly on a fake Windows environment. The InstallFixture test goes through the cached start-up
 * values instead, which only change after ResetFoldersForTesting. The remaining tests cover the
 * ParentDirectory and FolderPart path helpers, and CanWriteDirectory on real temporary folders.
 */
#include "environment/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/install_fixture.h"

namespace imgsync::environment {
namespace {

using test_support::InstallFixture;
using test_support::TempDir;
using test_support::WindowsEnv;

class WindowsFolders : public ::testing::Test {
 protected:
  void SetUp() override { ResetFoldersForTesting(); }
  void TearDown() override { ResetFoldersForTesting(); }
  FolderValues Compute() { return ComputeFolderValues(env_); }
  WindowsEnv env_;
};

// The fake environment runs from C:\Catalog\Update\, so without a marker the base is its parent,
// C:\Catalog\.
TEST_F(WindowsFolders, NoLayoutMarkerTakesTheFolderAboveTheExecutable) {
  FolderValues v = Compute();
  EXPECT_EQ(v.app_dir, "C:\\Catalog\\Update\\");
  EXPECT_FALSE(v.has_layout_marker);
  EXPECT_EQ(v.base_dir, "C:\\Catalog\\");
}

// With the marker at the fake's default OS version the base is the common application data folder
// plus ZPW\. At major version 5 the marker is still reported, but the base goes back to the folder
// above the executable.
TEST_F(WindowsFolders, LayoutMarkerChoosesCommonAppDataFromVersionSix) {
  env_.AddFile("C:\\Catalog\\Update\\layout.new");
  EXPECT_EQ(Compute().base_dir, "C:\\ProgramData\\ZPW\\");

  env_.common_app_data = "C:\\ProgramData\\";  // a trailing separator is not doubled
  EXPECT_EQ(Compute().base_dir, "C:\\ProgramData\\ZPW\\");

  env_.common_app_data = "";  // unnamed: ZPW at the root of the current drive
  EXPECT_EQ(Compute().base_dir, "\\ZPW\\");

  env_.os_major = 5;
  FolderValues old = Compute();
  EXPECT_TRUE(old.has_layout_marker);
  EXPECT_EQ(old.base_dir, "C:\\Catalog\\");
}

// Both values of the flag give the same parent. A trailing separator names the folder itself, so
// its parent is one level up; without it, the last component is taken as a file name, so
// C:\Catalog\Update gives C:\.
TEST_F(WindowsFolders, ParentDirectoryInBothForms) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"C:\\Catalog\\Update\\fbserver.exe", "C:\\Catalog\\"},
      {"C:\\Catalog\\Update\\", "C:\\Catalog\\"},
      {"C:\\Catalog\\Update", "C:\\"},  // the last component counts as a file name
  };
  auto full = [this](const std::string& p) { return env_.FullPathName(p); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParentDirectory(c.path, platform::kWindowsPaths, true, full), c.parent);
    EXPECT_EQ(ParentDirectory(c.path, platform::kWindowsPaths, false, full), c.parent);
  }
  // A root has no parent and is returned unchanged.
  EXPECT_EQ(ParentDirectory("C:\\", platform::kWindowsPaths, true, full), "C:\\");
}

TEST(PosixFolders, ParentDirectoryThroughTheRealEnv) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/opt/cat/update/imgsync", "/opt/cat/"},
      {"/opt/cat/update/", "/opt/cat/"},
      {"/opt/cat/update", "/opt/"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParentDirectory(c.path), c.parent) << c.path;
  }
  // With Windows rules the drive prefix of "C:file" is its folder; with POSIX rules there is no
  // separator, so the folder part is empty.
  EXPECT_EQ(FolderPart("C:file", platform::kWindowsPaths), "C:");
  EXPECT_EQ(FolderPart("C:file", platform::kPosixPaths), "");
}

// Only a regular file counts as the marker, and the values are fixed at start-up: after the file
// is added they still read the same until ResetFoldersForTesting. After the reset the base moves
// to appdata/ZPW/ in the temporary folder.
TEST_F(InstallFixture, StartUpValuesFromTheExecutableAndTheMarker) {
  InitializeFolders();
  EXPECT_EQ(environment::AppDir(), AppDir());
  EXPECT_FALSE(HasLayoutMarker());
  EXPECT_EQ(BaseDir(), tmp_.File("Catalog/"));

  // A folder named like the marker does not count; computed once, so reset to
  // recompute.
  std::filesystem::create_directory(AppDir() + "layout.new");
  ResetFoldersForTesting();
  EXPECT_FALSE(HasLayoutMarker());

  std::filesystem::remove(AppDir() + "layout.new");
  Put("Catalog/Update/layout.new");
  EXPECT_FALSE(HasLayoutMarker()) << "values must not change after start-up";
  ResetFoldersForTesting();
  EXPECT_TRUE(HasLayoutMarker());
  EXPECT_EQ(BaseDir(), tmp_.File("appdata/ZPW/"));
}

class CanWrite : public ::testing::Test {
 protected:
  bool Empty(const std::string& dir) { return std::filesystem::is_empty(dir); }
  TempDir tmp_;
};

// Both spellings of the folder are writable, and the probe leaves no file behind.
TEST_F(CanWrite, WritableFolderIsTrueAndLeftUnchanged) {
  EXPECT_TRUE(CanWriteDirectory(tmp_.path()));
  EXPECT_TRUE(CanWriteDirectory(tmp_.path() + "/"));
  EXPECT_TRUE(Empty(tmp_.path()));
}

TEST_F(CanWrite, MissingFolderOrFileInItsPlaceIsFalse) {
  EXPECT_FALSE(CanWriteDirectory(tmp_.File("missing")));
  test_support::WriteAll(tmp_.File("plain"), "x");
  EXPECT_FALSE(CanWriteDirectory(tmp_.File("plain")));
  EXPECT_FALSE(CanWriteDirectory(tmp_.File("plain/")));
  // Only the plain file remains, so the failed probes created nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 1);
}

// Root ignores permission bits; an immutable folder refuses even root.
TEST_F(CanWrite, ReadOnlyFolderIsFalseAndCreatesNothing) {
  const std::string dir = tmp_.File("locked");
  std::filesystem::create_directory(dir);
  // The immutable flag needs privileges and a file system that supports it; without them the test
  // is skipped rather than failed.
  if (std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  // Both results are taken before the flag is removed, so the folder can still be deleted
  // afterwards even if an expectation fails.
  const bool writable = CanWriteDirectory(dir);
  const bool empty = Empty(dir);
  (void)std::system(("chattr -i '" + dir + "'").c_str());
  EXPECT_FALSE(writable);
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace imgsync::environment
