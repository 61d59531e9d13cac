// Image databases opened the way imgsync opens them (settings, password, page codec), so
// that rows written with plain SQL on the handle land in files like the program's own.
#ifndef IMGSYNC_TESTS_E2E_IMAGE_DB_H_
#define IMGSYNC_TESTS_E2E_IMAGE_DB_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imagedb/connection.h"
#include "sync/open_image_database.h"

namespace imgsync::test_support {

inline std::unique_ptr<imagedb::Connection> OpenImageDb(const std::string& path) {
  std::unique_ptr<imagedb::Connection> connection;
  EXPECT_TRUE(sync::ConnectImageDatabase(connection, path)) << path;
  return connection;
}

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_E2E_IMAGE_DB_H_
