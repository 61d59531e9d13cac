/*
 * Builds a padded input string from a password, salt and purpose label, then turns it into an AES
 * key of 16, 24 or 32 bytes. DerivationInput lays out the string; DeriveKey runs CBC chains under
 * a fixed key over it, one per counter value, and finishes with one AES call keyed by the chained
 * output. Both copy the password, so every temporary holding it or key bytes is wiped before
 * returning.
 */
#include "crypto/kdf.h"

#include <cstring>
#include <string_view>

#include "base/byte_order.h"
#include "base/secret_string.h"
#include "crypto/aes.h"

namespace imgsync::crypto {
namespace {

using base::PutBE32;

bool SupportedLength(size_t key_length) {
  return key_length == 16 || key_length == 24 || key_length == 32;
}

}  // namespace

base::SecretString DerivationInput(const uint8_t* password, size_t password_len,
                                   const uint8_t* salt, uint8_t label, size_t key_length) {
  if (!SupportedLength(key_length)) return {};
  const uint32_t n = key_length == 16 ? 16 : key_length == 24 ? 25 : 33;
  const size_t unpadded = 4 + 4 + 1 + kSaltSize + password_len + 1;
  uint8_t head[4 + 4 + 1 + kSaltSize];
  PutBE32(head, static_cast<uint32_t>(password_len + 17));
  PutBE32(head + 4, n);
  head[8] = label;
  std::memcpy(head + 9, salt, kSaltSize);
  base::SecretString s;
  s.Append(std::string_view(reinterpret_cast<const char*>(head), sizeof head));
  if (password_len != 0) {
    s.Append(std::string_view(reinterpret_cast<const char*>(password), password_len));
  }
  s.push_back('\x80');
  for (size_t i = unpadded; i % 16 != 0; ++i) s.push_back('\0');
  return s;
}

bool DeriveKey(const uint8_t* password, size_t password_len, const uint8_t* salt, uint8_t label,
               size_t key_length, uint8_t* key) {
  if (!SupportedLength(key_length)) return false;
  // Holds the password: wiped however this returns.
  const base::SecretString s = DerivationInput(password, password_len, salt, label, key_length);
  const int key_bits = static_cast<int>(key_length * 8);

  // The fixed key; SetKey reads only its first key_length bytes.
  uint8_t k0[32];
  for (int i = 0; i < 32; ++i) k0[i] = static_cast<uint8_t>(i);
  TADBlockAESCryptor fixed;
  if (!fixed.SetKey(k0, key_bits, true)) return false;

  // Enough 16-byte chain outputs to hold a key_length-byte key plus one 16-byte tail: 2 blocks (32
  // bytes) for 16, and 3 (48 bytes) for 24 or 32.
  const int blocks = key_length == 16 ? 2 : 3;
  uint8_t t[48];
  for (int i = 0; i < blocks; ++i) {
    uint8_t chain[16] = {};
    chain[15] = static_cast<uint8_t>(i);
    fixed.EncryptBlock(chain, chain);
    // s.size() is a multiple of 16 by construction, so j + b never runs past the string.
    for (size_t j = 0; j < s.size(); j += 16) {
      for (int b = 0; b < 16; ++b) chain[b] ^= s.bytes()[j + b];
      fixed.EncryptBlock(chain, chain);
    }
    std::memcpy(t + 16 * i, chain, 16);
    base::SecureZero(chain, sizeof chain);
  }

  TADBlockAESCryptor head;
  if (!head.SetKey(t, key_bits, true)) return false;
  uint8_t y[16];
  // The tail starts right after the key bytes: at byte 16 for a 16-byte key, 24 for 24, 32 for 32.
  // Each ends within the 48 bytes of t.
  head.EncryptBlock(t + key_length, y);
  std::memcpy(key, y, 16);
  if (key_length == 24) std::memcpy(key + 16, t + 16, 8);
  if (key_length == 32) std::memcpy(key + 16, y, 16);

  base::SecureZero(t, sizeof(t));
  base::SecureZero(y, sizeof(y));
  return true;
}

}  // namespace imgsync::crypto
