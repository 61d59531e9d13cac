// The page codec: encrypts every page of a database file. Attached to a connection with
// sqlite3_key right after sqlite3_open_v2.
#ifndef IMGSYNC_CRYPTO_CODEC_H_
#define IMGSYNC_CRYPTO_CODEC_H_

#include <sqlite3.h>

extern "C" {
// 0 on success, 1 on failure (the handle's error then says why).
int sqlite3_key(sqlite3* db, const void* key, int key_length);
int sqlite3_rekey(sqlite3* db, const void* key, int key_length);
}

namespace imgsync::crypto {

// Makes the codec's VFS the process's default one. Idempotent and thread-safe; call it
// before the first sqlite3_open_v2 of a connection that may be keyed.
void RegisterCodecVfs();

// The last error the codec recorded for the main database of db: returns 1 and fills
// text ("Cipher: ..."), its length and the code (1602, 1603, 1604); 0 when none.
int CodecLastError(sqlite3* db, const char** text, int* length, int* code);
// 0 and the registry name of the main database's cipher; 1 when it has none.
int CodecCipherName(sqlite3* db, const char** name, int* length);

}  // namespace imgsync::crypto

#endif  // IMGSYNC_CRYPTO_CODEC_H_
