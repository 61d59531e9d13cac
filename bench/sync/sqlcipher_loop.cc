// The SQLCipher peer: the same copy loop, built against libsqlcipher only, both files keyed
// with a raw key (no key derivation per open) and 1024-byte cipher pages.
#include <string>

#include "sync_common.h"

namespace {

// A raw 256-bit key in SQLCipher's x'..' form; benchmark data only.
constexpr char kRawKey[] = "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'";

void KeySqlcipher(sqlite3* db) {
  if (sqlite3_key(db, kRawKey, static_cast<int>(sizeof(kRawKey) - 1)) != SQLITE_OK) {
    imgsync::bench::Fail(db, "sqlite3_key");
  }
  imgsync::bench::Exec(db, "PRAGMA cipher_page_size = 1024");
}

}  // namespace

int main(int argc, char** argv) {
  return imgsync::bench::LoopMain(argc, argv, KeySqlcipher, nullptr);
}
