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

// Empties connection's parameter list and writes the ten lines of an image database
// connection for file, with password as its "password" value; the next Open takes the value
// out of the list again. Opens nothing.
void WriteImageDatabaseParams(Connection& connection, const std::string& file,
                              const base::SecretString& password);

// Table view "Imagens" on connection, open.
std::unique_ptr<TableView> OpenImageTable(Connection& connection);

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_IMAGE_DATABASE_H_
