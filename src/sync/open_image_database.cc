/*
 * Picks the image database file, either the given path or the default one, and opens it with the
 * installation's password, creating the image table if it is missing. ConnectImageDatabase gives
 * OpenImageDatabase a fresh connection, activates it and turns every exception into false.
 */
#include "sync/open_image_database.h"

#include "environment/connection_data.h"
#include "environment/folders.h"
#include "environment/image_password.h"
#include "imagedb/image_database.h"
#include "platform/env.h"

namespace imgsync::sync {

std::string FolderPart(const std::string& path) {
  return environment::FolderPart(path, platform::Env::Default()->Paths());
}

bool OpenImageDatabase(imagedb::Connection& connection, const std::string& path) {
  platform::Env* env = platform::Env::Default();
  std::string file;
  bool exists = false;
  bool writable = false;
  try {
    if (!path.empty()) {
      file = path;
      exists = env->FileExists(file);
      writable = environment::CanWriteDirectory(FolderPart(file));
    } else {
      file = environment::DefaultImageDatabasePath();
      exists = env->FileExists(file);
      writable = environment::CanWriteDirectory(FolderPart(file));
    }
  } catch (...) {
    return false;
  }
  // A missing file whose folder cannot be written is never created: true comes back with the
  // connection unconfigured, so the caller's later Open is what fails.
  if (!exists && !writable) return true;

  try {
    if (!connection.active()) {
      connection.Configure(
          imagedb::ImageDatabaseSettings(file, environment::ImageDatabasePassword()));
      connection.Open();
      connection.ExecSQL(imagedb::kImageTableStatement);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool ConnectImageDatabase(std::unique_ptr<imagedb::Connection>& connection,
                          const std::string& path) {
  try {
    // Stored before anything can fail, so the caller holds the object even when false is returned.
    connection = std::make_unique<imagedb::Connection>();
    if (!OpenImageDatabase(*connection, path)) return false;
    connection->Open();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace imgsync::sync
