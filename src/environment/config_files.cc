/*
 * Chooses which folder holds the main configuration file and reads and writes settings in INI
 * files. Marker files named dirconfig.1 and dirconfig.2 decide the folder whenever the caller asks
 * for no fixed one. Setting-table helpers turn each setting's textual default into the type being
 * read. Section erasure works on the raw text lines instead of going through the INI reader.
 */
#include "environment/config_files.h"

#include <charconv>

#include "base/ascii.h"
#include "environment/folders.h"
#include "platform/env.h"

namespace imgsync::environment {
namespace {

std::string MarkerFolder() { return HasLayoutMarker() ? BaseDir() : AppDir(); }

ConfigLocation MarkerChoice(platform::Env& env) {
  const std::string marker_folder = MarkerFolder();
  const bool first = env.FileExists(marker_folder + "dirconfig.1");
  const bool second = env.FileExists(marker_folder + "dirconfig.2");
  // When both markers exist, the documents folder is chosen. With neither marker, the system
  // folder is used.
  if (second) return ConfigLocation::DocumentsFolder;  // wins over dirconfig.1
  if (first) return ConfigLocation::AppFolder;
  return ConfigLocation::SystemFolder;
}

std::int32_t TableInteger(std::string_view text) {
  std::int32_t value = 0;
  // from_chars leaves value untouched on failure, so a default that is empty or does not start
  // with a digit or '-' reads as 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::string ConfigFilePath(ConfigLocation location) {
  platform::Env& env = *platform::Env::Default();
  const platform::PathStyle style = env.Paths();
  // Any other location, such as an automatic or explicit one, is resolved through the marker
  // files.
  if (location != ConfigLocation::AppFolder && location != ConfigLocation::SystemFolder &&
      location != ConfigLocation::DocumentsFolder) {
    location = MarkerChoice(env);
  }
  switch (location) {
    case ConfigLocation::AppFolder:
      return AppDir() + kMainConfigFileName;
    case ConfigLocation::SystemFolder:
      if (HasLayoutMarker()) return BaseDir() + kMainConfigFileName;
      return IncludeTrailingSeparator(env.WindowsFolder(), style) + kMainConfigFileName;
    default:
      return env.DocumentsFolder() + style.separator + kMainConfigFileName;
  }
}

ConfigChoice DescribeConfigChoice() {
  ConfigChoice choice{MarkerChoice(*platform::Env::Default()), "", ""};
  if (choice.location == ConfigLocation::DocumentsFolder) {
    // The system-folder choice has no marker file, so its marker stays empty.
    choice.marker = MarkerFolder() + "dirconfig.2";
  } else if (choice.location == ConfigLocation::AppFolder) {
    choice.marker = MarkerFolder() + "dirconfig.1";
  }
  choice.path = ConfigFilePath(choice.location);
  return choice;
}

std::unique_ptr<environment::IniFile> OpenIniFile(const std::string& path,
                                                  ConfigLocation location) {
  // Every other location ignores both arguments and opens the marker-chosen file. Even an explicit
  // AppFolder goes through the marker lookup.
  if (location == ConfigLocation::ExplicitPath) return std::make_unique<environment::IniFile>(path);
  return std::make_unique<environment::IniFile>(ConfigFilePath(ConfigLocation::Automatic));
}

std::string IniReadString(const environment::IniFile& ini, std::string_view section,
                          std::string_view key, std::string_view default_value) {
  return ini.ReadString(section, key, default_value);
}

std::string IniReadString(const environment::IniFile& ini, const ConfigSetting& setting) {
  return ini.ReadString(setting.section, setting.key, setting.default_value);
}

std::int32_t IniReadInteger(const environment::IniFile& ini, const ConfigSetting& setting) {
  return ini.ReadInteger(setting.section, setting.key, TableInteger(setting.default_value));
}

bool IniReadBool(const environment::IniFile& ini, const ConfigSetting& setting) {
  // A default whose text parses to any nonzero number, such as "1" or "-1", counts as true.
  return ini.ReadBool(setting.section, setting.key, TableInteger(setting.default_value) != 0);
}

void IniWriteString(environment::IniFile& ini, std::string_view section, std::string_view key,
                    std::string_view value) {
  ini.WriteString(section, key, value);
}

void IniWriteString(environment::IniFile& ini, const ConfigSetting& setting,
                    std::string_view value) {
  ini.WriteString(setting.section, setting.key, value);
}

void IniEraseSection(environment::IniFile& ini, std::string_view section) {
  const std::string header = "[" + base::AsciiUpper(section) + "]";
  environment::TextLines text = environment::ReadTextFile(ini.path());
  auto& lines = text.lines;
  size_t i = 0;
  // Matching is case-insensitive and searches for the header anywhere in a line. If nothing
  // matches, the file is left unwritten.
  while (i < lines.size() && base::AsciiUpper(lines[i]).find(header) == std::string::npos) {
    ++i;
  }
  if (i == lines.size()) return;
  size_t end = i + 1;
  while (end < lines.size() && lines[end].find('[') == std::string::npos) ++end;
  // Removes the header and every line up to, but not including, the next line containing '['. For
  // the lines "[A]", "x=1", "[B]", erasing "a" leaves only "[B]".
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i),
              lines.begin() + static_cast<std::ptrdiff_t>(end));
  environment::WriteTextFile(ini.path(), text);
}

bool EnsureDriverIni() {
  const std::string path = AppDir() + kDriverIniFileName;
  // An existing file is accepted as it is, and its contents are never checked.
  if (platform::Env::Default()->FileExists(path)) return true;
  try {
    environment::IniFile ini(path);
    IniWriteString(ini, kDriverBaseDriverId, kDriverBaseDriverId.default_value);
    IniWriteString(ini, kDriverVendorLib, AppDir() + "FBCLIENT.DLL");
  } catch (const environment::IniError&) {
    return false;
  }
  return true;
}

}  // namespace imgsync::environment
