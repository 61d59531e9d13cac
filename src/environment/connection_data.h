// Connection data of the installation's database server, from the main
// configuration file ("DATA"/"path", "DATA"/"user", "DATA"/"passwd"), and the
// default image database path derived from it.
#ifndef IMGSYNC_ENVIRONMENT_CONNECTION_DATA_H_
#define IMGSYNC_ENVIRONMENT_CONNECTION_DATA_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"

namespace imgsync::environment {

// Kind of a connection string. The numbers are part of the contract.
enum class HostKind : std::uint8_t {
  LocalPath = 0,      // a plain path, no host part (also an empty text)
  TcpHost = 1,        // host[/port]:path
  BackslashHost = 2,  // host\path (the "\" not after ":")
  AtSignHost = 3,     // host@path
  Embedded = 4,       // the embedded server's files are in AppDir; the string is the path
};

// One connection to the database server. Plain value type; the setters keep
// IsLocal and Kind describing the current ConnectionString.
class TDadosConexao {
 public:
  static constexpr std::int32_t kStandardPort = 3050;

  TDadosConexao() = default;

  const std::string& Database() const { return database_; }
  const std::string& Host() const { return host_; }
  bool IsLocal() const { return is_local_; }
  HostKind Kind() const { return kind_; }
  char Separator() const { return separator_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  std::int32_t Port() const { return port_; }

  void SetHost(const std::string& host);
  void SetDatabase(const std::string& database);
  void SetUser(const std::string& user) { user_ = user; }
  void SetPassword(const std::string& password) { password_ = password; }

  // Host, "/" and the port unless it is 3050, the separator when Host is set,
  // Database; trimmed of control characters and blanks. Database alone for
  // Embedded.
  [[nodiscard]] std::string ConnectionString() const;
  // Splits text into Host, Port and Database by its kind (see ClassifyHost);
  // strings of this machine get Host "127.0.0.1".
  void SetConnectionString(const std::string& text);
  // Classifies ConnectionString into IsLocal and Kind; returns IsLocal (false
  // on error).
  bool Reclassify();
  // Kind becomes Embedded when AppDir holds the embedded server's files;
  // returns whether.
  bool CheckEmbedded();

 private:
  std::string database_;
  std::string host_;
  bool is_local_ = false;
  HostKind kind_ = HostKind::TcpHost;
  char separator_ = ':';
  std::string user_ = "SYSDBA";
  std::string password_ = "bluefjord";
  std::int32_t port_ = kStandardPort;
};

// Classifies a connection string; stores its kind in *kind and returns whether
// the database is served on this machine.
bool ClassifyHost(const std::string& text, HostKind* kind);

// True when folder (empty: AppDir; otherwise used as given, ending with a
// separator) holds all eight files of the embedded database server.
bool HasEmbeddedServerFiles(const std::string& folder);

// The connection data of the main configuration file. Never null; owned by the
// caller. Moves older plain "ODBC" credentials to the scrambled "DATA" form
// (once) and makes sure "addrivers.ini" exists. Any error (an undecodable
// value, a refused write, an unreadable file) gives an object with the initial
// values instead; nothing is shown.
[[nodiscard]] std::unique_ptr<TDadosConexao> LoadConnectionData();

// Path of the default image database: "Images.sqlite" in the folder of the
// configured database file (the bare file name when none is configured). Never
// fails.
std::string DefaultImageDatabasePath();
// The same for given connection data and path rules.
std::string DefaultImageDatabasePath(const TDadosConexao& data, platform::PathStyle style);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_CONNECTION_DATA_H_
