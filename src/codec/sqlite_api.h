// How the codec reaches SQLite. Its sources include this instead of <sqlite3.h>. In the
// program they call SQLite directly. In the loadable extension, whose target defines
// IMGSYNC_CODEC_AS_EXTENSION, every sqlite3_* call goes through the routine table that the
// loading process hands over: the extension links no SQLite of its own and always talks to
// the SQLite that loaded it.
#ifndef IMGSYNC_CODEC_SQLITE_API_H_
#define IMGSYNC_CODEC_SQLITE_API_H_

#ifdef IMGSYNC_CODEC_AS_EXTENSION

#include <sqlite3ext.h>

SQLITE_EXTENSION_INIT3

// Not in the routine table; SQLite is initialised before it loads an extension.
#define sqlite3_initialize() SQLITE_OK

#else

#include <sqlite3.h>

#endif  // IMGSYNC_CODEC_AS_EXTENSION

#endif  // IMGSYNC_CODEC_SQLITE_API_H_
