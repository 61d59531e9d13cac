// Opening the installation's image databases: the path given or the default one beside the
// configured database, the installation's password, and no new file in a folder that cannot
// be written.
#ifndef IMGSYNC_SYNC_OPEN_IMAGE_DATABASE_H_
#define IMGSYNC_SYNC_OPEN_IMAGE_DATABASE_H_

#include <memory>
#include <string>

#include "imagedb/connection.h"

namespace imgsync::sync {

// Always stores a new connection object in connection (also on failure; the caller releases
// it), then opens path through OpenImageDatabase and activates it. True when the database
// is open and holds the image table. Never throws, shows nothing.
[[nodiscard]] bool ConnectImageDatabase(std::unique_ptr<imagedb::Connection>& connection,
                                        const std::string& path);

// On an inactive connection: gives it the image database settings for path (empty: the
// default image database) with the installation's password, activates and creates the image
// table when missing. A file that is missing and whose folder cannot be written is not created:
// the result is then true with the connection left unconfigured (its activation fails).
// False on any data-access error.
[[nodiscard]] bool OpenImageDatabase(imagedb::Connection& connection, const std::string& path);

// The folder part of path: everything up to and including the last separator of the
// platform's path rules (a drive colon too where the rules have one); "" when none.
std::string FolderPart(const std::string& path);

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_OPEN_IMAGE_DATABASE_H_
