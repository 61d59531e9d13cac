/*
 * Loads the database connection settings and parses connection strings into host, port and
 * database. LoadConnectionData wraps LoadOrThrow, which moves old ODBC credentials to DATA,
 * decodes the DATA ones and passes DATA/path to SetConnectionString. Parsing relies on
 * ClassifyHost for kind and locality. Each SetHost and SetDatabase call re-runs Reclassify on the
 * rebuilt string, and CheckEmbedded may override the kind at the end.
 */
#include "environment/connection_data.h"

#include <charconv>
#include <exception>

#include "base/ascii.h"
#include "environment/config_files.h"
#include "environment/config_keys.h"
#include "environment/credentials.h"
#include "environment/folders.h"
#include "environment/ini_file.h"

namespace imgsync::environment {
namespace {

// The host stored for databases on this machine; ClassifyHost also treats it as a local prefix.
constexpr char kLocalHost[] = "127.0.0.1";
constexpr char kDefaultUser[] = "SYSDBA";
constexpr char kDefaultPassword[] = "bluefjord";
constexpr char kImageDatabaseFileName[] = "Images.sqlite";

// The unsigned cast keeps bytes 128 and above from counting as blanks.
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimControl(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsControlOrBlank(s[b])) ++b;
  while (e > b && IsControlOrBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The separator between host and database for kind; '\0' for kinds without one.
char SeparatorOf(HostKind kind) {
  switch (kind) {
    case HostKind::TcpHost:
      return ':';
    case HostKind::BackslashHost:
      return '\\';
    case HostKind::AtSignHost:
      return '@';
    default:
      return '\0';
  }
}

// A missing main file returns the defaults without creating addrivers.ini. Write, erase and decode
// errors propagate to LoadConnectionData.
std::unique_ptr<TDadosConexao> LoadOrThrow() {
  auto data = std::make_unique<TDadosConexao>();
  const std::string path = ConfigFilePath(ConfigLocation::Automatic);
  if (!platform::Env::Default()->FileExists(path)) return data;
  auto ini = OpenIniFile(path, ConfigLocation::ExplicitPath);
  (void)EnsureDriverIni();

  const std::string odbc_user = IniReadString(*ini, kOdbcUser);
  const std::string odbc_password = IniReadString(*ini, kOdbcPassword);
  // Both keys are blanked before the erase, so a failed erase still leaves nothing to migrate on
  // the next load.
  if (!odbc_user.empty() || !odbc_password.empty()) {
    IniWriteString(*ini, kDataUser, EncodeCredential(odbc_user));
    IniWriteString(*ini, kDataPassword, EncodeCredential(odbc_password));
    IniWriteString(*ini, kOdbcUser, "");
    IniWriteString(*ini, kOdbcPassword, "");
    IniEraseSection(*ini, kOdbcUser.section);
  }

  data->SetUser(ReadCredential(*ini, kDataUser));
  data->SetPassword(ReadCredential(*ini, kDataPassword));
  if (data->User().empty()) data->SetUser(kDefaultUser);
  if (data->Password().empty()) data->SetPassword(kDefaultPassword);

  data->SetConnectionString(IniReadString(*ini, kDataPath));
  return data;
}

}  // namespace

bool ClassifyHost(const std::string& text, HostKind* kind) {
  const std::string trimmed = TrimControl(text);
  if (trimmed.empty()) {
    *kind = HostKind::LocalPath;
    return false;
  }
  if (text.find('@') != std::string::npos) {
    *kind = HostKind::AtSignHost;
    return false;
  }
  if (HasEmbeddedServerFiles("")) {
    *kind = HostKind::Embedded;
    return true;
  }
  if (StartsWith(trimmed, kLocalHost) || StartsWith(base::AsciiUpper(trimmed), "LOCALHOST")) {
    *kind = HostKind::TcpHost;
    return true;
  }
  // Tests the untrimmed text, so a leading blank hides the digit. text[0] exists because trimmed
  // is non-empty.
  if (text[0] >= '0' && text[0] <= '9') {
    *kind = HostKind::TcpHost;
    return false;
  }
  const size_t backslash = text.find('\\');
  if (backslash != std::string::npos && backslash >= 1 && text[backslash - 1] != ':') {
    *kind = HostKind::BackslashHost;
    return false;
  }
  const size_t colon = text.find(':');
  if (colon != std::string::npos && colon >= 2) {
    *kind = HostKind::TcpHost;
    return false;
  }
  *kind = HostKind::LocalPath;
  return true;
}

// folder is joined to each name without a separator, so a given folder must end with one. The loop
// stops at the first missing file.
bool HasEmbeddedServerFiles(const std::string& folder) {
  platform::Env* env = platform::Env::Default();
  const std::string base = folder.empty() ? AppDir() : folder;
  const std::string intl = std::string("intl") + env->Paths().separator;
  const std::string files[] = {"firebird.conf",      "firebird.msg",     "fbclient.dll",
                               "icudt30.dll",        "icuin30.dll",      "icuuc30.dll",
                               intl + "fbintl.conf", intl + "fbintl.dll"};
  for (const std::string& file : files) {
    if (!env->FileExists(base + file)) return false;
  }
  return true;
}

void TDadosConexao::SetHost(const std::string& host) {
  host_ = host;
  is_local_ = Reclassify();
}

void TDadosConexao::SetDatabase(const std::string& database) {
  database_ = database;
  is_local_ = Reclassify();
}

// Example: host "srv", port 3051, separator ':' and database "/d/x.fdb" give "srv/3051:/d/x.fdb".
std::string TDadosConexao::ConnectionString() const {
  if (kind_ == HostKind::Embedded) return database_;
  std::string s = host_;
  if (port_ != kStandardPort) s += "/" + std::to_string(port_);
  if (!host_.empty()) s += separator_;
  s += database_;
  return TrimControl(s);
}

// On a throw kind_ keeps its old value, and the setters store the returned false in is_local_.
bool TDadosConexao::Reclassify() {
  try {
    HostKind kind = HostKind::LocalPath;
    is_local_ = ClassifyHost(ConnectionString(), &kind);
    kind_ = kind;
    return is_local_;
  } catch (const std::exception&) {
    return false;
  }
}

bool TDadosConexao::CheckEmbedded() {
  const bool embedded = HasEmbeddedServerFiles(AppDir());
  if (embedded) kind_ = HostKind::Embedded;
  return embedded;
}

void TDadosConexao::SetConnectionString(const std::string& text) {
  HostKind kind = HostKind::LocalPath;
  const bool local = ClassifyHost(text, &kind);
  // Cuts at the first separator. LocalPath and Embedded have none, so the host becomes empty and
  // the whole text becomes the database.
  auto split = [this, &text, kind] {
    const char sep = SeparatorOf(kind);
    const size_t at = sep == '\0' ? std::string::npos : text.find(sep);
    // Without the separator (or a kind without one) everything is the database.
    SetHost(at == std::string::npos ? std::string() : text.substr(0, at));
    SetDatabase(at == std::string::npos ? text : text.substr(at + 1));
  };
  platform::Env* env = platform::Env::Default();
  if (!local) {
    split();
  } else if (env->FileExists(text)) {
    SetHost(kLocalHost);
    SetDatabase(text);
  } else {
    // Local text that is not an existing file: a host form like "localhost:/d/x.fdb" is split. If
    // "/d/x.fdb" is not a file either, the whole text becomes the database under 127.0.0.1.
    if (kind == HostKind::LocalPath) {
      SetHost(kLocalHost);
      SetDatabase(text);
    } else {
      split();
    }
    if (!env->FileExists(database_)) {
      SetHost(kLocalHost);
      SetDatabase(text);
    }
  }
  // The port is carried in the host: "localhost/3051" gives host "localhost" and port 3051, while
  // "srv/abc" or "srv/" gives 3050. Without a slash, port_ is left as it is.
  const size_t slash = host_.find('/');
  if (slash != std::string::npos) {
    const std::string port_text = host_.substr(slash + 1);
    std::int32_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    port_ = (ec == std::errc() && end == port_text.data() + port_text.size() && !port_text.empty())
                ? port
                : kStandardPort;
    SetHost(host_.substr(0, slash));
  }
  // Runs last so the embedded files override the parsed kind; is_local_ is not changed.
  CheckEmbedded();
}

std::unique_ptr<TDadosConexao> LoadConnectionData() {
  try {
    return LoadOrThrow();
  } catch (const std::exception&) {
    return std::make_unique<TDadosConexao>();
  }
}

// Example: "/srv/db/main.fdb" gives "/srv/db/Images.sqlite"; a database without a folder part
// gives "Images.sqlite".
std::string DefaultImageDatabasePath(const TDadosConexao& data, platform::PathStyle style) {
  return FolderPart(data.Database(), style) + kImageDatabaseFileName;
}

std::string DefaultImageDatabasePath() {
  const auto data = LoadConnectionData();
  return DefaultImageDatabasePath(*data, platform::Env::Default()->Paths());
}

}  // namespace imgsync::environment
