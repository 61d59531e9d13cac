// Helpers shared by the key and re-key operations and by the keys that files get as SQLite
// opens them.
#ifndef IMGSYNC_CODEC_CODEC_INTERNAL_H_
#define IMGSYNC_CODEC_CODEC_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "codec/codec_context.h"
#include "codec/file_state.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec::internal {

// The codec context of database index of db, or nullptr when it has none.
CodecContext* FindContext(sqlite3* db, int index);

// Whether db has a database at index.
bool HasDatabase(sqlite3* db, int index);

// Makes SetHandleError work on db later, also while statements run on it. Call it when db is
// likely idle (when a codec is attached).
void PrepareHandleError(sqlite3* db);

// Sets the handle's error to SQLITE_ERROR with kErrorPrefix + text (what sqlite3_errmsg then
// returns).
void SetHandleError(sqlite3* db, const std::string& text);

// Runs an entry point of the codec as SQLite's callers expect: an exception sets the handle's
// error to its text and the result is failure.
template <typename Step>
int GuardedEntry(sqlite3* db, int failure, Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    SetHandleError(db, e.what());
  } catch (...) {
    SetHandleError(db, "unknown error");
  }
  return failure;
}

// Keys file with password (length bytes), freeing a context installed before. salt: the
// file's own, its first kSaltLength bytes; nullptr for a file too short to hold one, which
// gets a random salt. page_size: the header's (any other value stands for 4096). Ends with
// the file's check against a journal beside it. Returns the new context.
CodecContext& KeyMainFile(MainFile& file, const uint8_t* salt, uint32_t page_size,
                          const void* password, size_t length);

}  // namespace imgsync::codec::internal

#endif  // IMGSYNC_CODEC_CODEC_INTERNAL_H_
