/*
 * Wraps OpenSSL's EVP interface as reference implementations for the crypto tests. Each AES helper
 * picks an EVP cipher from the key size and a mode name. Run then does one unpadded init, update
 * and final pass, while MD5 goes through EVP_Digest. Every OpenSSL failure throws instead of
 * returning output. Small byte helpers build and slice test vectors.
 */
#include "crypto/openssl_oracle.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace imgsync::test_support {
namespace {

// Deleter for unique_ptr, so that the context is freed on every path out of Run, including the
// throw.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Any mode name other than "ecb" or "ctr" gives CBC. Key sizes other than 16, 24 or 32 bytes throw
// invalid_argument.
const EVP_CIPHER* Pick(size_t key_size, const char* mode) {
  const std::string m = mode;
  switch (key_size) {
    case 16:
      return m == "ecb" ? EVP_aes_128_ecb() : m == "ctr" ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    case 24:
      return m == "ecb" ? EVP_aes_192_ecb() : m == "ctr" ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
    case 32:
      return m == "ecb" ? EVP_aes_256_ecb() : m == "ctr" ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
  }
  throw std::invalid_argument("key size");
}

Bytes Run(const EVP_CIPHER* cipher, const Bytes& key, const uint8_t* iv, const Bytes& data,
          bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Leaves one spare block for OpenSSL's update and final writes. The vector is cut to the real
  // output length afterwards.
  Bytes out(data.size() + 16);
  int n1 = 0, n2 = 0;
  // Padding is off, so ECB and CBC inputs that are not whole 16-byte blocks make the final step
  // fail and throw. CTR takes any length.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    throw std::runtime_error("OpenSSL cipher failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

Bytes OpenSSLEcb(const Bytes& key, const Bytes& data, bool encrypt) {
  return Run(Pick(key.size(), "ecb"), key, nullptr, data, encrypt);
}

Bytes OpenSSLCtr(const Bytes& key, const Bytes& iv, const Bytes& data) {
  return Run(Pick(key.size(), "ctr"), key, iv.data(), data, true);
}

Bytes OpenSSLCbcMac(const Bytes& key, const Bytes& data) {
  // CBC-MAC starts from an all-zero IV.
  const uint8_t zero[16] = {};
  Bytes all = Run(Pick(key.size(), "cbc"), key, zero, data, true);
  // Only the last ciphertext block is the MAC, so the earlier blocks are dropped.
  return Bytes(all.end() - 16, all.end());
}

Bytes OpenSSLMd5(const Bytes& data) {
  Bytes out(16);
  unsigned int len = 0;
  // EVP_Digest writes the 16-byte MD5 digest into out.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL MD5 failed");
  }
  return out;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  // Keeps the low 8 bits of each 32-bit draw.
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Most significant byte first: 0x01020304 becomes {01, 02, 03, 04}.
Bytes BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes Slice(const Bytes& b, size_t offset, size_t length) {
  return Bytes(b.begin() + static_cast<long>(offset),
               b.begin() + static_cast<long>(offset + length));
}

Bytes Hex(const char* hex) {
  Bytes out;
  // Reads two hex digits at a time, so an odd trailing digit is ignored: "abc" gives {0xab}.
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace imgsync::test_support
