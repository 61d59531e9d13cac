// Encryption of the scratch files a database engine keeps while it works
// (temporary databases and their journals, statement journals, sort runs,
// materialised results), so that the pages they copy out of an encrypted
// database never reach the disk in plain text.
//
// AES-256 in counter mode over the file offset: the counter block of the 16
// bytes at offset o is nonce || BE64(o / 16). One key serves the whole process;
// each file draws its own nonce. Any range of a file can therefore be
// transformed on its own, whatever the alignment of the read or write.
//
// Rewriting the same offset reuses its keystream, so whoever holds two versions
// of the same bytes learns their XOR. That is accepted because these files are
// deleted on close and never outlive the process: the key exists only in this
// process's memory and is never stored, so a file (or a remnant of one) left on
// the disk after the process ends cannot be read, and watching a file change
// while the process runs takes the rights that would also read the process's
// memory. Anything that outlives the process must not use this.
#ifndef IMGSYNC_CRYPTO_TRANSIENT_CIPHER_H_
#define IMGSYNC_CRYPTO_TRANSIENT_CIPHER_H_

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

namespace imgsync::crypto {

class TransientCipher {
 public:
  // Fills n bytes at out from a strong random source; sqlite3_randomness has
  // this shape.
  using RandomSource = void (*)(int n, void* out);

  // A cipher for one file, with a fresh nonce from random. The process key is
  // made from random by the first TransientCipher of the process (thread-safe)
  // and shared by all later ones; it stays for the life of the process, so
  // files closed late in exit still transform.
  explicit TransientCipher(RandomSource random);

  // XORs the file's keystream for [offset, offset + length) into bytes: the
  // same call encrypts and decrypts. offset >= 0. Keeps no state between calls
  // and allocates nothing, so any thread may call it at any time.
  void Apply(uint8_t* bytes, size_t length, int64_t offset) const;

 private:
  const TADBlockAESCryptor* key_;  // the process key; never freed
  uint8_t nonce_[8];
};

}  // namespace imgsync::crypto

#endif  // IMGSYNC_CRYPTO_TRANSIENT_CIPHER_H_
