// The Windows Env against the real Win32 API (run under Wine on Linux).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "base/ascii.h"
#include "platform/env.h"
#include "platform/text_codeset.h"
#include "platform/win32/windows_api.h"  // first: the Windows headers, tamed
#include "support/test_support.h"

namespace imgsync::platform {
namespace {

using imgsync::test_support::ReadAll;
using imgsync::test_support::TempDir;
using imgsync::test_support::WriteAll;

// Names of the entries in a folder, "." and ".." left out.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  // The pattern "\*" matches every entry, "." and ".." included; the order is whatever the file
  // system returns, so callers compare against a single-entry list or check emptiness.
  HANDLE find = ::FindFirstFileA((folder + "\\*").c_str(), &data);
  // A folder that cannot be listed, such as a missing one, yields an empty list, just like an
  // empty folder.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string n = data.cFileName;
    if (n != "." && n != "..") names.push_back(n);
  } while (::FindNextFileA(find, &data));
  ::FindClose(find);
  return names;
}

// Each test gets a fresh TempDir and the process-wide default Env; Path joins a name onto the
// temporary folder with a backslash.
class WinEnvTest : public ::testing::Test {
 protected:
  Env* env_ = Env::Default();
  TempDir dir_;
  std::string Path(const std::string& name) const { return dir_.path() + "\\" + name; }
};

TEST_F(WinEnvTest, UsesWindowsPathRules) {
  EXPECT_EQ(env_->Paths().separator, '\\');
  EXPECT_TRUE(env_->Paths().colon_ends_folder);
}

TEST_F(WinEnvTest, ExecutablePathNamesThisProgram) {
  std::string exe = env_->ExecutablePath();
  EXPECT_TRUE(env_->FileExists(exe)) << exe;
  // A colon shows that the path is absolute and has a drive letter.
  EXPECT_NE(exe.find(':'), std::string::npos) << exe;
  // Compared upper-cased because the file system ignores case, so the system may report the name
  // in any case.
  EXPECT_TRUE(base::AsciiUpper(exe).ends_with("\\WIN32_TESTS.EXE")) << exe;
  EXPECT_NE(base::AsciiUpper(env_->RawCommandLine()).find("WIN32_TESTS"), std::string::npos)
      << env_->RawCommandLine();
  // The one line is all the system gives; the program splits it by its own rules.
  EXPECT_EQ(env_->ReceivedArguments(), std::nullopt);
}

TEST_F(WinEnvTest, FileAndFolderExistence) {
  WriteAll(Path("file.db"), "x");
  ASSERT_TRUE(::CreateDirectoryA(Path("sub").c_str(), nullptr));
  struct Case {
    std::string path;
    bool file, folder;
  } cases[] = {
      {Path("file.db"), true, false},
      {Path("FILE.DB"), true, false},  // the file system ignores case
      {Path("sub"), false, true},
      {Path("sub\\"), false, true},
      {Path("missing.db"), false, false},
      {"", false, false},
  };
  // Every path is checked against both calls, so a folder must never count as a file, nor a file
  // as a folder; the empty path counts as neither.
  for (const Case& c : cases) {
    EXPECT_EQ(env_->FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(env_->DirectoryExists(c.path), c.folder) << c.path;
  }
}

TEST_F(WinEnvTest, FullPathNameResolvesDotsAndKeepsTrailingSeparator) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Catalog\\Update\\..\\", "C:\\Catalog\\"},
      {"C:\\Catalog\\Update\\fbserver.exe\\..\\..\\", "C:\\Catalog\\"},
      {"C:\\..\\", "C:\\"},
      {"C:\\Catalog\\.\\x.ini", "C:\\Catalog\\x.ini"},
      {"C:/Catalog/Update/../", "C:\\Catalog\\"},
  };
  // Forward slashes become backslashes, a ".." at the root stays at the root, a ".." cancels the
  // component before it even when that component names a file ("fbserver.exe"), and a trailing
  // separator is kept.
  for (const Case& c : cases) EXPECT_EQ(env_->FullPathName(c.in), c.out) << c.in;

  // A relative path is resolved against the current folder.
  char cwd[MAX_PATH + 1] = {};
  // The current folder is saved first and restored straight after FullPathName returns, before any
  // check runs, so later tests see the folder they started in.
  ASSERT_GT(::GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryA(dir_.path().c_str()));
  std::string full = env_->FullPathName("a\\..\\b.txt");
  ::SetCurrentDirectoryA(cwd);
  // For example, "a\..\b.txt" resolved in the temporary folder gives that folder plus "\b.txt";
  // both sides are upper-cased because the case the system reports may differ.
  EXPECT_EQ(base::AsciiUpper(full), base::AsciiUpper(Path("b.txt")));
}

TEST_F(WinEnvTest, CreateTempFileCreatesAPrefixedFileOrNothing) {
  std::string created;
  ASSERT_TRUE(env_->CreateTempFile(dir_.path(), "DA", &created));
  EXPECT_TRUE(env_->FileExists(created));
  std::vector<std::string> names = Entries(dir_.path());
  // Exactly one entry proves CreateTempFile made a single file and nothing more.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(base::AsciiUpper(names[0]).substr(0, 2), "DA") << names[0];
  EXPECT_EQ(base::AsciiUpper(created), base::AsciiUpper(Path(names[0])));
  // A second one gets another name.
  std::string second;
  // A folder given with a trailing backslash is accepted too, and the new name must differ from
  // the first file's name.
  ASSERT_TRUE(env_->CreateTempFile(dir_.path() + "\\", "DA", &second));
  EXPECT_NE(base::AsciiUpper(second), base::AsciiUpper(created));

  EXPECT_TRUE(env_->RemoveFile(created));
  EXPECT_TRUE(env_->RemoveFile(second));
  // Removing a file that is already gone reports false.
  EXPECT_FALSE(env_->RemoveFile(created));
  EXPECT_TRUE(Entries(dir_.path()).empty());

  std::string untouched = "unchanged";
  // On failure the output string keeps its old value.
  EXPECT_FALSE(env_->CreateTempFile(Path("missing"), "DA", &untouched));
  EXPECT_EQ(untouched, "unchanged");
}

TEST_F(WinEnvTest, ReadAndAtomicWriteKeepEveryByte) {
  // The explicit length of 8 keeps the embedded NUL; the NUL, the CR LF and the high bytes show
  // that no text-mode translation happens, and the 200000 extra bytes make the content large.
  std::string bytes("a\0b\r\n\xff\x80z", 8);
  bytes += std::string(200000, '\x5a');
  ASSERT_TRUE(env_->WriteFileAtomic(Path("onlconnect.ini"), bytes));
  std::string back;
  ASSERT_TRUE(env_->ReadFile(Path("onlconnect.ini"), &back));
  EXPECT_EQ(back, bytes);

  // Replacing leaves only the target in the folder, with the new content.
  ASSERT_TRUE(env_->WriteFileAtomic(Path("onlconnect.ini"), "[DATA]\r\n"));
  EXPECT_EQ(ReadAll(Path("onlconnect.ini")), "[DATA]\r\n");
  // After a replace, only the target is in the folder, so the atomic write leaves no temporary
  // file behind.
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"onlconnect.ini"});

  // Empty file, missing file, folder.
  ASSERT_TRUE(env_->WriteFileAtomic(Path("empty"), ""));
  ASSERT_TRUE(env_->ReadFile(Path("empty"), &back));
  EXPECT_EQ(back, "");
  // Pre-filling the output shows that both failed reads, a missing file and a folder, leave it
  // untouched.
  back = "kept";
  EXPECT_FALSE(env_->ReadFile(Path("missing"), &back));
  EXPECT_FALSE(env_->ReadFile(dir_.path(), &back));
  EXPECT_EQ(back, "kept");
}

TEST_F(WinEnvTest, RefusedAtomicWriteChangesNothing) {
  // A target whose parent folder does not exist is refused.
  EXPECT_FALSE(env_->WriteFileAtomic(Path("missing\\x.ini"), "x"));
  // A read-only target is not replaced, and no temporary file stays behind.
  WriteAll(Path("ro.ini"), "old");
  // The read-only attribute must make the write fail while the old content stays in place.
  ASSERT_TRUE(::SetFileAttributesA(Path("ro.ini").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(env_->WriteFileAtomic(Path("ro.ini"), "new"));
  EXPECT_EQ(ReadAll(Path("ro.ini")), "old");
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"ro.ini"});
}

// Restores the current folder when it goes.
class ScopedCurrentFolder {
 public:
  // ok_ records whether the change took effect; the destructor restores the saved folder in either
  // case.
  explicit ScopedCurrentFolder(const std::string& folder) {
    ::GetCurrentDirectoryA(sizeof previous_, previous_);
    ok_ = ::SetCurrentDirectoryA(folder.c_str()) != FALSE;
  }
  ~ScopedCurrentFolder() { ::SetCurrentDirectoryA(previous_); }
  bool ok() const { return ok_; }

 private:
  // Zero-initialised, so if GetCurrentDirectoryA fails the saved folder is an empty string.
  char previous_[MAX_PATH + 1] = {};
  bool ok_ = false;
};

TEST_F(WinEnvTest, SameFileWhateverTheSpelling) {
  const std::string db = Path("Imagens de origem.sqlite");
  WriteAll(db, "same bytes");
  WriteAll(Path("other.sqlite"), "same bytes");
  ASSERT_TRUE(::CreateDirectoryA(Path("sub").c_str(), nullptr));
  // Setting the current folder to the temporary one makes the relative names in the cases resolve
  // to files inside it.
  ScopedCurrentFolder cwd(dir_.path());
  ASSERT_TRUE(cwd.ok());

  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {db, db, true},
      {db, Path("IMAGENS DE ORIGEM.SQLITE"), true},
      {db, "Imagens de origem.sqlite", true},
      {db, "sub\\..\\.\\imagens de origem.sqlite", true},
      {dir_.path() + "/Imagens de origem.sqlite", "Imagens de origem.sqlite", true},
      {db, Path("other.sqlite"), false},  // equal bytes, another file
      {db, Path("missing.sqlite"), false},
      {Path("missing.sqlite"), Path("missing.sqlite"), false},
      {db, "", false},
      {"", "", false},
  };
  // Each pair is checked in both orders, so SameFile must be symmetric; the missing-file pairs
  // show that a path must exist to match even itself.
  for (const Case& c : cases) {
    EXPECT_EQ(env_->SameFile(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(env_->SameFile(c.b, c.a), c.same) << c.b << " | " << c.a;
  }

  char short_name[MAX_PATH + 1] = {};
  // The 8.3 short name is checked only when the system gives one that fits the buffer and differs
  // from the long name.
  DWORD n = ::GetShortPathNameA(db.c_str(), short_name, sizeof short_name);
  if (n > 0 && n <= MAX_PATH && base::AsciiUpper(short_name) != base::AsciiUpper(db)) {
    EXPECT_TRUE(env_->SameFile(short_name, db)) << short_name;
  }
  // A hard link shares the file's data under a second name, so it must count as the same file;
  // failing to create one fails the test.
  if (::CreateHardLinkA(Path("hard.sqlite").c_str(), db.c_str(), nullptr)) {
    EXPECT_TRUE(env_->SameFile(Path("hard.sqlite"), db));
  } else {
    ADD_FAILURE() << "no hard link: error " << ::GetLastError();
  }
  // Symbolic links need a privilege or developer mode on Windows, and Wine reports one made
  // without making it: checked where one appears.
  if (::CreateSymbolicLinkA(Path("sym.sqlite").c_str(), db.c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ::GetFileAttributesA(Path("sym.sqlite").c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Checked only when the attributes show the link really exists.
    EXPECT_TRUE(env_->SameFile(Path("sym.sqlite"), db));
  }

  // A program that holds the file open and shares nothing does not hide it.
  HANDLE held = ::CreateFileA(db.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // The file is open with share mode 0, so SameFile must not depend on opening it.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(env_->SameFile(db, Path("IMAGENS DE ORIGEM.SQLITE")));
  EXPECT_FALSE(env_->SameFile(db, Path("other.sqlite")));
  ::CloseHandle(held);
}

TEST_F(WinEnvTest, LastWriteTimeIsNow) {
  std::time_t before = std::time(nullptr);
  WriteAll(Path("f"), "x");
  std::time_t t = 0;
  ASSERT_TRUE(env_->FileLastWriteTime(Path("f"), &t));
  // A margin of two seconds on each side allows for the gap between the file system's clock and
  // std::time.
  EXPECT_GE(t, before - 2);
  EXPECT_LE(t, std::time(nullptr) + 2);
  EXPECT_FALSE(env_->FileLastWriteTime(Path("missing"), &t));
}

TEST_F(WinEnvTest, SystemInformation) {
  EXPECT_TRUE(env_->IsNtFamily());
  // Requires a major version of 6 or higher.
  EXPECT_GE(env_->OsMajorVersion(), 6);
  for (const std::string& folder :
       {env_->CommonAppDataFolder(), env_->DocumentsFolder(), env_->WindowsFolder()}) {
    // Each folder must be non-empty, have no trailing backslash, have a drive colon at index 1 and
    // exist.
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '\\') << folder;
    EXPECT_EQ(folder[1], ':') << folder;
    EXPECT_TRUE(env_->DirectoryExists(folder)) << folder;
  }
  EXPECT_NE(base::AsciiUpper(env_->CommonAppDataFolder()),
            base::AsciiUpper(env_->DocumentsFolder()));
}

TEST_F(WinEnvTest, AnsiCodePageConversions) {
  // Skipped unless the ANSI code page is 1252, because the expected bytes are in Windows-1252.
  if (::GetACP() != 1252) GTEST_SKIP() << "ANSI code page is " << ::GetACP();
  struct Case {
    std::string ansi, utf8;
  } cases[] = {
      {"", ""},
      {"Erro de execu\xe7\xe3o", "Erro de execu\xc3\xa7\xc3\xa3o"},
      {"\x80", "\xe2\x82\xac"},  // the euro sign sits at 0x80 in Windows-1252
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    // Both directions are checked for each case, so every case must round-trip; the embedded NUL
    // must survive, so lengths come from the string and not from a terminator.
    EXPECT_EQ(env_->AnsiToUtf8(c.ansi), c.utf8);
    EXPECT_EQ(env_->Utf8ToAnsi(c.utf8), c.ansi);
  }
  // A character the code page lacks becomes '?'.
  EXPECT_EQ(env_->Utf8ToAnsi("\xce\xa9x"), "?x");
  // The program's own literals are in the code page.
  EXPECT_EQ(std::string("ç"), "\xe7");
}

// Code set names match whatever their case or hyphens ("utf8", "iso-8859-1"); an unmappable or
// invalid character becomes '?', a cut-off sequence becomes one '?', and an unknown set returns
// the text unchanged.
TEST(WinTextCodeSetTest, ConvertsBetweenNamedCodeSets) {
  const struct {
    std::string text;
    const char* from;
    const char* to;
    std::string expected;
  } cases[] = {
      {"Jos\xC3\xA9 a\xC3\xA7\xC3\xA3o", "UTF-8", "ISO-8859-1", "Jos\xE9 a\xE7\xE3o"},
      {"Jos\xE9", "iso-8859-1", "utf8", "Jos\xC3\xA9"},
      {"\xE2\x82\xAC"
       "1",
       "UTF-8", "ISO-8859-1", "?1"},
      {"\xE2\x82\xAC"
       "1",
       "UTF-8", "WINDOWS-1252",
       "\x80"
       "1"},
      {"\xCE\xA9", "UTF-8", "CP1252", "?"},  // no look-alike 'O'
      {"a\xFF"
       "b",
       "UTF-8", "ISO-8859-1", "a?b"},              // invalid byte
      {"a\xE2\x82", "UTF-8", "ISO-8859-1", "a?"},  // cut-off sequence: one character
      {"\xF0\x9F\x98\x80", "UTF-8", "UTF-8", "\xF0\x9F\x98\x80"},  // beyond 16 bits
      {"abc", "NO-SUCH-SET", "UTF-8", "abc"},                      // unknown: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertCodeSet(c.text, c.from, c.to), c.expected) << c.text << " " << c.to;
  }
  EXPECT_TRUE(SameCodeSet("windows-1252", "CP1252"));
  EXPECT_FALSE(SameCodeSet("UTF-8", "CP1252"));
  // The ANSI code set must be either "CP" followed by the active code page number, or UTF-8.
  EXPECT_TRUE(SameCodeSet(AnsiCodeSet(), "CP" + std::to_string(::GetACP())) ||
              SameCodeSet(AnsiCodeSet(), "UTF-8"));
}

TEST_F(WinEnvTest, LocalTimes) {
  std::time_t now = std::time(nullptr);
  LocalTime a = env_->Now();
  LocalTime b = env_->ToLocalTime(now);
  // A time_t has no fraction of a second, so the millisecond is always zero.
  EXPECT_EQ(b.millisecond, 0);
  auto minutes = [](const LocalTime& t) {
    // The multipliers 13 and 32 exceed the month and day ranges, so the key orders times; within
    // one day it counts real minutes, so 10:05 and 10:06 differ by 1.
    return ((t.year * 13 + t.month) * 32 + t.day) * 1440 + t.hour * 60 + t.minute;
  };
  // The two readings, taken moments apart, may fall in adjacent minutes, which is why a difference
  // of 1 is allowed.
  EXPECT_LE(std::abs(minutes(a) - minutes(b)), 1);
  EXPECT_GE(a.year, 2024);
  LocalTime c = env_->ToLocalTime(0);  // the epoch in any zone: 1969-12-31 or 1970-01-01
  EXPECT_TRUE((c.year == 1970 && c.month == 1 && c.day == 1) ||
              (c.year == 1969 && c.month == 12 && c.day == 31));
}

TEST_F(WinEnvTest, CreateProcessWaitsAndReportsRefusal) {
  std::string marker = Path("marker.txt");
  std::string cmd =
      "\"" + env_->WindowsFolder() + "\\system32\\cmd.exe\" /c echo started> \"" + marker + "\"";
  // With wait set to true the call returns only once cmd has finished, so the marker must already
  // exist.
  ASSERT_TRUE(env_->CreateProcess(cmd, /*wait=*/true));
  EXPECT_TRUE(env_->FileExists(marker));
  // The redirect writes "started" followed by a line break, so only the first seven bytes are
  // compared.
  EXPECT_EQ(ReadAll(marker).substr(0, 7), "started");
  // Starting a missing program reports false.
  EXPECT_FALSE(env_->CreateProcess("\"" + Path("missing.exe") + "\" -v", true));
}

TEST_F(WinEnvTest, ShellOpenStartsQuotedProgramAndIgnoresMissingOnes) {
  std::string marker = Path("shell.txt");
  env_->ShellOpen("\"" + env_->WindowsFolder() + "\\system32\\cmd.exe\"",
                  "/c echo opened> \"" + marker + "\"");
  // ShellOpen returns without waiting, so the loop polls up to 200 times every 50 ms, about ten
  // seconds in all.
  for (int i = 0; i < 200 && !env_->FileExists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(env_->FileExists(marker));
  // A missing program must return quietly: there is no result to check, and no dialog box may
  // appear.
  env_->ShellOpen("\"" + Path("missing.exe") + "\"", "-a -p 3050");  // no error, no box
}

TEST_F(WinEnvTest, ProcessListHoldsThisProcess) {
  std::string me = base::AsciiUpper(env_->ExecutablePath());
  // true gives full executable paths, which must include this program's path.
  std::vector<std::string> full = env_->ProcessList(true);
  EXPECT_TRUE(std::any_of(full.begin(), full.end(),
                          [&](const std::string& p) { return base::AsciiUpper(p) == me; }));
  std::vector<std::string> bare = env_->ProcessList(false);
  EXPECT_TRUE(std::any_of(bare.begin(), bare.end(), [](const std::string& p) {
    return base::AsciiUpper(p) == "WIN32_TESTS.EXE";
  }));
  // false gives bare names, so none of them may contain a backslash.
  EXPECT_TRUE(std::none_of(bare.begin(), bare.end(),
                           [](const std::string& p) { return p.find('\\') != p.npos; }));
}

}  // namespace
}  // namespace imgsync::platform
