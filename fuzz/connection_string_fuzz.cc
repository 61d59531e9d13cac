// Connection strings: classification and splitting of arbitrary text, with the
// files the rules look for (the database itself, the embedded server's files)
// present or not.
#include <cstdlib>
#include <string>

#include "environment/connection_data.h"
#include "environment/folders.h"
#include "memory_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imgsync::environment;
  imgsync::fuzz::MemoryEnv* env = imgsync::fuzz::InstalledMemoryEnv();
  imgsync::fuzz::InputReader in(data, size);
  const uint8_t flags = in.Byte();
  const std::string text = in.Rest();
  // Flag bit 1 makes the whole text an existing file. Bit 2 makes the part after the first ':',
  // '\' or '@' one, so "srv:C:\db.fdb" gives "C:\db.fdb". Bit 4 adds the embedded server's files
  // in the application folder.
  if (flags & 1) env->files[text] = "";
  if (flags & 2) {
    const size_t cut = text.find_first_of(":\\@");
    if (cut != std::string::npos) env->files[text.substr(cut + 1)] = "";
  }
  if (flags & 4) {
    for (const char* f : {"firebird.conf", "firebird.msg", "fbclient.dll", "icudt30.dll",
                          "icuin30.dll", "icuuc30.dll", "intl/fbintl.conf", "intl/fbintl.dll"}) {
      env->files[AppDir() + f] = "";
    }
  }

  // The starting value stands in case ClassifyHost leaves kind untouched; either way it must be a
  // declared HostKind.
  HostKind kind = HostKind::LocalPath;
  (void)ClassifyHost(text, &kind);
  if (static_cast<int>(kind) > static_cast<int>(HostKind::Embedded)) std::abort();

  TDadosConexao connection;
  connection.SetConnectionString(text);
  const std::string joined = connection.ConnectionString();
  (void)DefaultImageDatabasePath(connection, imgsync::platform::kWindowsPaths);
  (void)DefaultImageDatabasePath(connection, imgsync::platform::kPosixPaths);
  TDadosConexao again;
  // The joined string is parsed again only to see that it is still accepted; no equality with the
  // original is required.
  again.SetConnectionString(joined);
  (void)again.ConnectionString();
  return 0;
}
