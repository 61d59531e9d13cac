// Placeholder until the page codec lands: keying does nothing, files stay plain.
#include "crypto/codec.h"

extern "C" int sqlite3_key(sqlite3*, const void*, int) { return 0; }
extern "C" int sqlite3_rekey(sqlite3*, const void*, int) { return 0; }

namespace imgsync::crypto {
void RegisterCodecVfs() {}
int CodecLastError(sqlite3*, const char**, int*, int*) { return 0; }
int CodecCipherName(sqlite3*, const char**, int*) { return 1; }
}  // namespace imgsync::crypto
