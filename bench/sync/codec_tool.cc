// Our codec's side of the benchmark: makes the encrypted scenario files from the plain
// ones and reads encrypted files back for the row check. Keyed the way the product keys
// an image database: the installation's password, no cipher prefix.
#include <string>

#include "codec/codec.h"
#include "environment/image_password.h"
#include "sync_common.h"

namespace {

void KeyWithImagePassword(sqlite3* db) {
  const imgsync::base::SecretString password = imgsync::environment::ImageDatabasePassword();
  if (sqlite3_key(db, password.data(), static_cast<int>(password.size())) != SQLITE_OK) {
    imgsync::bench::Fail(db, "sqlite3_key");
  }
}

}  // namespace

int main(int argc, char** argv) {
  imgsync::codec::RegisterCodecVfs();
  // The plain input is read through the stock VFS so that nothing of the codec touches it.
  return imgsync::bench::LoopMain(argc, argv, KeyWithImagePassword, "unix");
}
