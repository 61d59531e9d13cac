// An image database opened as the program opens one, without the installation's choice of
// file: keyed with the installation's password so that the fixture files open too. For the
// data-access tests; header-only, since the support library does not link the data-access
// layer.
#ifndef IMGSYNC_TESTS_SUPPORT_OPEN_IMAGE_DB_H_
#define IMGSYNC_TESTS_SUPPORT_OPEN_IMAGE_DB_H_

#include <memory>
#include <string>

#include "environment/image_password.h"
#include "imagedb/connection.h"
#include "imagedb/image_database.h"

namespace imgsync::test_support {

// Throws imagedb::DatabaseError when the file does not open.
inline std::unique_ptr<imagedb::Connection> OpenImageDb(const std::string& path) {
  auto conn = std::make_unique<imagedb::Connection>();
  conn->Configure(imagedb::ImageDatabaseSettings(path, environment::ImageDatabasePassword()));
  conn->Open();
  conn->ExecSQL(imagedb::kImageTableStatement);
  return conn;
}

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_OPEN_IMAGE_DB_H_
