// Opening (or creating) an image database with its fixed connection settings and table.
#ifndef IMGSYNC_IMAGEDB_IMAGE_DATABASE_H_
#define IMGSYNC_IMAGEDB_IMAGE_DATABASE_H_

#include <memory>
#include <string>

#include "base/secret_string.h"
#include "imagedb/connection.h"
#include "imagedb/table_view.h"

namespace imgsync::imagedb {

// The image table, sent exactly so.
inline constexpr char kImageTableStatement[] =
    "CREATE TABLE if not exists \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT NULL "
    "DEFAULT (null), \"IMG_LASTEDIT\" DATETIME,\"IMG_IMAGEM\" BLOB)";

// Always stores a new connection object in connection (also on failure; the caller releases
// it), then opens path through OpenImageDatabase and activates it. True when the database
// is open and holds the image table. Never throws, shows nothing.
[[nodiscard]] bool ConnectImageDatabase(std::unique_ptr<Connection>& connection,
                                        const std::string& path);

// On an inactive connection: writes the ten parameter lines for path (empty: the default
// image database), activates and creates the image table when missing. A file that is
// missing and whose folder cannot be written is not created: the result is then true with
// the connection left unconfigured (its activation fails). False on any data-access error.
[[nodiscard]] bool OpenImageDatabase(Connection& connection, const std::string& path);

// Empties connection's parameter list and writes the ten lines of an image database
// connection for file, with password as its "password" value (OpenImageDatabase passes the
// installation's password); the next Open takes the value out of the list again. Opens
// nothing.
void WriteImageDatabaseParams(Connection& connection, const std::string& file,
                              const base::SecretString& password);

// Table view "Imagens" on connection, open.
std::unique_ptr<TableView> OpenImageTable(Connection& connection);

// The folder part of path: everything up to and including the last separator of the
// platform's path rules (a drive colon too where the rules have one); "" when none.
std::string FolderPart(const std::string& path);

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_IMAGE_DATABASE_H_
