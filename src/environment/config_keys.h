// Every section and key of the configuration files that the program reads or
// writes, with its default. Code names a setting through the constants below,
// never by spelling its section and key again.
#ifndef IMGSYNC_ENVIRONMENT_CONFIG_KEYS_H_
#define IMGSYNC_ENVIRONMENT_CONFIG_KEYS_H_

#include <string_view>

namespace imgsync::environment {

enum class ConfigFileKind {
  kMain,               // "onlconnect.ini", found by ConfigFilePath
  kDriverDefinitions,  // "addrivers.ini" in AppDir, written by EnsureDriverIni
};

struct ConfigSetting {
  ConfigFileKind file;
  std::string_view section;
  std::string_view key;
  // Default when the key is missing. For the credentials this is the stored
  // form (environment/scrambler.h) of the built-in value, which also applies to an
  // empty value.
  std::string_view default_value;
};

inline constexpr ConfigSetting kConfigSettings[] = {
    // Integer; non-zero asks for the local database server to be started at
    // start-up.
    {ConfigFileKind::kMain, "SERVER", "ACTIVE", "0"},
    // Integer port handed to the server program; read only when ACTIVE is true.
    {ConfigFileKind::kMain, "SERVER", "PORT", "0"},
    // Older plain-text credentials; moved to DATA on the first load, then
    // removed.
    {ConfigFileKind::kMain, "ODBC", "user", ""},
    {ConfigFileKind::kMain, "ODBC", "passwd", ""},
    // Database server credentials, scrambled number lists.
    {ConfigFileKind::kMain, "DATA", "user", "040,023,021,051,024,028,041,016,007,"},
    {ConfigFileKind::kMain, "DATA", "passwd", "007,015,015,042,067,053,036,010,016,049,077,"},
    // Database connection string: a path, or host, optional "/" and port,
    // separator, path.
    {ConfigFileKind::kMain, "DATA", "path", ""},
    // Password of the installation's image databases, scrambled number list. Every image database
    // of one installation is written under the same password.
    {ConfigFileKind::kMain, "IMAGES", "passwd", "056,031,015,049,006,028,032,012,"},
    // Driver definition of the data-access layer; written once, never read
    // here.
    {ConfigFileKind::kDriverDefinitions, "ZPW", "BaseDriverID", "IB"},
    // Default empty: the value written is AppDir + "FBCLIENT.DLL".
    {ConfigFileKind::kDriverDefinitions, "ZPW", "VendorLib", ""},
};

inline constexpr const ConfigSetting& kServerActive = kConfigSettings[0];
inline constexpr const ConfigSetting& kServerPort = kConfigSettings[1];
inline constexpr const ConfigSetting& kOdbcUser = kConfigSettings[2];
inline constexpr const ConfigSetting& kOdbcPassword = kConfigSettings[3];
inline constexpr const ConfigSetting& kDataUser = kConfigSettings[4];
inline constexpr const ConfigSetting& kDataPassword = kConfigSettings[5];
inline constexpr const ConfigSetting& kDataPath = kConfigSettings[6];
inline constexpr const ConfigSetting& kImagesPassword = kConfigSettings[7];
inline constexpr const ConfigSetting& kDriverBaseDriverId = kConfigSettings[8];
inline constexpr const ConfigSetting& kDriverVendorLib = kConfigSettings[9];

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_CONFIG_KEYS_H_
