// Seen instead of <sqlite3.h> by the codec sources compiled into the loadable
// extension: every sqlite3_* call of theirs then goes through the routine table
// that the loading process hands over, so the extension never links SQLite
// itself and always talks to the SQLite that loaded it.
#ifndef IMGSYNC_TOOLS_IMGDB_EXTENSION_SHIM_SQLITE3_H_
#define IMGSYNC_TOOLS_IMGDB_EXTENSION_SHIM_SQLITE3_H_

#include_next <sqlite3.h>
#include <sqlite3ext.h>

SQLITE_EXTENSION_INIT3

// Not in the routine table; SQLite is initialised before it loads an extension.
#define sqlite3_initialize() SQLITE_OK

#endif  // IMGSYNC_TOOLS_IMGDB_EXTENSION_SHIM_SQLITE3_H_
