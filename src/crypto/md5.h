// MD5 (RFC 1321). Used only to turn a password and salt into the key of the ECB
// ciphers; not a security boundary of its own.
#ifndef IMGSYNC_CRYPTO_MD5_H_
#define IMGSYNC_CRYPTO_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace imgsync::crypto {

class TADMD5Hash {
 public:
  using Digest = std::array<uint8_t, 16>;

  TADMD5Hash() { Reset(); }
  void Reset();
  // Appends length bytes of data to the message; data may be null when length
  // is 0.
  void Update(const void* data, size_t length);
  // The digest of everything appended since the last Reset; the hash is reset
  // afterwards.
  Digest Final();

  // The digest of one whole in-memory message.
  static Digest Hash(const void* data, size_t length);

 private:
  void Compress(const uint8_t* block);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes appended so far
  uint8_t buffer_[64];
};

}  // namespace imgsync::crypto

#endif  // IMGSYNC_CRYPTO_MD5_H_
