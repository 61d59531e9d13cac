// An image database's fixed connection settings and table; which file and which password
// are the caller's (sync/ knows the installation).
#ifndef IMGSYNC_IMAGEDB_IMAGE_DATABASE_H_
#define IMGSYNC_IMAGEDB_IMAGE_DATABASE_H_

#include <memory>
#include <string>

#include "base/secret_string.h"
#include "imagedb/connection.h"
#include "imagedb/image_table.h"
#include "imagedb/table_view.h"

namespace imgsync::imagedb {

// The settings every image database is opened with, for file and keyed with a copy of
// password (the connection keeps its own for every later open).
[[nodiscard]] ConnectionSettings ImageDatabaseSettings(const std::string& file,
                                                       const base::SecretString& password);

// Table view "Imagens" on connection, open.
std::unique_ptr<TableView> OpenImageTable(Connection& connection);

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_IMAGE_DATABASE_H_
