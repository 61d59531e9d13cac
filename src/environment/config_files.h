// The configuration files: where the main file "onlconnect.ini" lives, INI
// access through the settings table (config_keys.h), the text erase of a
// section, and the driver definition file "addrivers.ini".
//
// Typical read (errors cannot escape a read):
//   auto ini = OpenIniFile("", ConfigLocation::Automatic);
//   if (IniReadBool(*ini, kServerActive)) port = IniReadInteger(*ini,
//   kServerPort);
#ifndef IMGSYNC_ENVIRONMENT_CONFIG_FILES_H_
#define IMGSYNC_ENVIRONMENT_CONFIG_FILES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "environment/config_keys.h"
#include "environment/ini_file.h"

namespace imgsync::environment {

inline constexpr char kMainConfigFileName[] = "onlconnect.ini";
inline constexpr char kDriverIniFileName[] = "addrivers.ini";

// Where the main configuration file lives. The numbers are part of the
// contract.
enum class ConfigLocation : std::uint8_t {
  AppFolder = 0,        // AppDir
  SystemFolder = 1,     // BaseDir with the layout marker, else the Windows folder (/etc)
  DocumentsFolder = 2,  // the user's documents folder
  ExplicitPath = 3,     // OpenIniFile only: the caller's path
  Automatic = 4,        // chosen by the marker files "dirconfig.1" / "dirconfig.2"
};

// Full path of "onlconnect.ini" at location; the file need not exist. The
// marker files are looked for again on every call, in BaseDir with the layout
// marker and in AppDir without it. ExplicitPath (which names no folder)
// resolves like Automatic. An unnamed documents or Windows folder counts as
// empty, giving the file at the root.
[[nodiscard]] std::string ConfigFilePath(ConfigLocation location = ConfigLocation::Automatic);

// Which file Automatic chooses and why: the marker file that chose it ("" when none was
// found: the system folder), for people asking where the configuration is read from.
struct ConfigChoice {
  ConfigLocation location;
  std::string marker;  // the marker file's full path, or ""
  std::string path;    // ConfigFilePath(location)
};
[[nodiscard]] ConfigChoice DescribeConfigChoice();

// A new INI object owned by the caller: on path for ExplicitPath, otherwise on
// ConfigFilePath(Automatic) with path ignored. Opening touches no file.
[[nodiscard]] std::unique_ptr<environment::IniFile> OpenIniFile(const std::string& path,
                                                                ConfigLocation location);

// Reads never fail: an unreadable or missing file, section or key gives the
// default.
[[nodiscard]] std::string IniReadString(const environment::IniFile& ini, std::string_view section,
                                        std::string_view key, std::string_view default_value);
// The table's default when the key is missing.
[[nodiscard]] std::string IniReadString(const environment::IniFile& ini,
                                        const ConfigSetting& setting);
// Decimal or 0x-hex integer; the table's default when missing or no integer.
[[nodiscard]] std::int32_t IniReadInteger(const environment::IniFile& ini,
                                          const ConfigSetting& setting);
// Non-zero integer is true; the table's default when missing or no integer.
[[nodiscard]] bool IniReadBool(const environment::IniFile& ini, const ConfigSetting& setting);

// Writes at once (atomic replacement of the file). Throws environment::IniError
// when refused; the file is then unchanged.
void IniWriteString(environment::IniFile& ini, std::string_view section, std::string_view key,
                    std::string_view value);
void IniWriteString(environment::IniFile& ini, const ConfigSetting& setting,
                    std::string_view value);

// Removes the first line whose upper-cased text holds "[" + SECTION + "]", and
// every following line up to (not including) the next line holding "[". A file
// without such a line is not rewritten. Throws environment::IniError when the file
// cannot be read or written.
void IniEraseSection(environment::IniFile& ini, std::string_view section);

// Makes sure AppDir holds "addrivers.ini"; an existing file is never changed.
// False when writing it was refused.
[[nodiscard]] bool EnsureDriverIni();

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_CONFIG_FILES_H_
