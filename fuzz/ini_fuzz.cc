// INI reading, writing and section erasing on arbitrary file contents and
// names, with the file held in memory. A write of an acceptable entry must read
// back; a refused one must leave the file as it was; lines survive a split and
// join byte for byte.
#include <cstdlib>
#include <string>

#include "environment/config_files.h"
#include "environment/ini_file.h"
#include "memory_env.h"

namespace {

constexpr char kPath[] = "/fuzz/onlconnect.ini";

using imgsync::fuzz::Require;

std::string Trimmed(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using imgsync::environment::IniFile;
  imgsync::fuzz::MemoryEnv* env = imgsync::fuzz::InstalledMemoryEnv();
  imgsync::fuzz::InputReader in(data, size);
  const uint8_t op = in.Byte();
  const std::string section = in.Text(24);
  const std::string key = in.Text(24);
  const std::string value = in.Text(40);
  const std::string contents = in.Rest();
  if (!(op & 0x80)) env->files[kPath] = contents;

  Require(imgsync::environment::JoinTextLines(imgsync::environment::SplitTextLines(contents)) ==
          contents);

  IniFile ini(kPath);
  (void)ini.ReadString(section, key, "default");
  (void)ini.ReadInteger(section, key, 7);
  (void)ini.ReadBool(section, key, true);

  switch (op % 3) {
    case 0: {
      const std::string before = env->files.count(kPath) ? env->files[kPath] : "<none>";
      try {
        ini.WriteString(section, key, value);
      } catch (const imgsync::environment::IniError&) {
        Require((env->files.count(kPath) ? env->files[kPath] : "<none>") == before);
        break;
      }
      std::string expected = Trimmed(value).substr(0, IniFile::kMaxValueLength);
      Require(ini.ReadString(Trimmed(section), Trimmed(key), "\x01") == expected);
      break;
    }
    case 1: {
      try {
        imgsync::environment::IniEraseSection(ini, section);
      } catch (const imgsync::environment::IniError&) {
        Require((op & 0x80) != 0);  // only a missing file may refuse
        break;
      }
      Require(env->files.count(kPath) && env->files[kPath].size() <= contents.size());
      break;
    }
    default:
      break;
  }
  return 0;
}
