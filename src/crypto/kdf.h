// Key derivation: purpose-bound AES keys from a password and a 16-byte file
// salt.
#ifndef IMGSYNC_CRYPTO_KDF_H_
#define IMGSYNC_CRYPTO_KDF_H_

#include <cstddef>
#include <cstdint>

#include "base/secret_string.h"

namespace imgsync::crypto {

inline constexpr size_t kSaltSize = 16;

// The purpose byte mixed into each derived key.
inline constexpr uint8_t kLabelEncryption = 0x45;      // 'E'
inline constexpr uint8_t kLabelAuthentication = 0x41;  // 'A'
inline constexpr uint8_t kLabelGenerator = 0x52;       // 'R'

// The derivation's input string: BE32(password_len + 17) || BE32(N) || label ||
// salt || password || 0x80, zero-padded to a multiple of 16 bytes. N is 16, 25
// or 33 for key lengths 16, 24 and 32 (the stored files depend on 25 and 33).
// Empty for another length. It holds the password, hence its owner.
base::SecretString DerivationInput(const uint8_t* password, size_t password_len,
                                   const uint8_t* salt, uint8_t label, size_t key_length);

// Derives key_length (16, 24 or 32) bytes into key: BCC under the fixed key 00
// 01 .. over the input string, once per counter block (counter in the last
// byte), then one AES of the tail under the head. A 24-byte key ends with
// bytes 16..23 of that head; a 32-byte key is one 16-byte block twice. The
// password is used byte for byte; salt is kSaltSize bytes. Returns false (key
// untouched) for any other key_length.
[[nodiscard]] bool DeriveKey(const uint8_t* password, size_t password_len, const uint8_t* salt,
                             uint8_t label, size_t key_length, uint8_t* key);

}  // namespace imgsync::crypto

#endif  // IMGSYNC_CRYPTO_KDF_H_
