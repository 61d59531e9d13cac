// Helpers shared by the key and re-key operations.
#ifndef IMGSYNC_CODEC_CODEC_INTERNAL_H_
#define IMGSYNC_CODEC_CODEC_INTERNAL_H_

#include <sqlite3.h>

#include <string>

#include "codec/codec_context.h"

namespace imgsync::codec::internal {

// The codec context of database index of db, or nullptr when it has none.
CodecContext* FindContext(sqlite3* db, int index);

// Whether db has a database at index.
bool HasDatabase(sqlite3* db, int index);

// Makes SetHandleError work on db later, also while statements run on it. Call
// it when db is likely idle (when a codec is attached).
void PrepareHandleError(sqlite3* db);

// Sets the handle's error to SQLITE_ERROR with message (what sqlite3_errmsg
// then returns).
void SetHandleError(sqlite3* db, const std::string& message);

}  // namespace imgsync::codec::internal

#endif  // IMGSYNC_CODEC_CODEC_INTERNAL_H_
