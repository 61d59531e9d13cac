// Temporary stand-in for the cipher engine until it lands: same layouts and statuses,
// toy transforms. Removed when the real ciphers are merged.
#include <strings.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "crypto/cipher.h"

namespace imgsync::crypto {
namespace {

// Implements TADCipher with the real classes' region layouts and statuses, using keyed byte mixing
// in place of AES. kAESECB XORs every block; kAESCTR writes an IV block and then data; kAES also
// adds a trailing tag.
class Fake : public TADCipher {
 public:
  explicit Fake(CipherClass cls) : cls_(cls) {}
  void Clear() override { ready_ = false; }
  // key_ is hashed from the password bytes, 16 salt bytes and the bit count. ready_ holds only for
  // 128, 192 or 256.
  void Initialize(const uint8_t* pw, size_t n, const uint8_t* salt, size_t, int bits) override {
    ready_ = bits == 128 || bits == 192 || bits == 256;
    key_ = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) key_ = (key_ ^ pw[i]) * 1099511628211ull;
    for (int i = 0; i < 16; ++i) key_ = (key_ ^ salt[i]) * 1099511628211ull;
    key_ ^= static_cast<uint64_t>(bits);
  }
  ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool enc, uint32_t page,
                        uint32_t n) override {
    // Unkeyed ciphers return before touching dst.
    if (!ready_) return ProcessStatus::kNotInitialized;
    if (cls_ == CipherClass::kAESECB) {
      for (uint32_t i = 0; i < n * 16; ++i) dst[i] = src[i] ^ Ks(0, 0, i);
      return ProcessStatus::kUnverified;
    }
    const bool tagged = cls_ == CipherClass::kAES;
    // Data blocks are n minus the IV block and, for kAES, the tag block: n = 6 gives 4 for kAES
    // and 5 for kAESCTR.
    const uint32_t data = n - 1 - (tagged ? 1 : 0);
    uint64_t iv;
    if (enc) {
      // counter_ survives calls and Initialize, so repeated encryptions get different IVs. The
      // 8-byte IV is written twice to fill the 16-byte IV block.
      iv = ++counter_ ^ key_;
      std::memcpy(dst, &iv, 8);
      std::memcpy(dst + 8, &iv, 8);
      for (uint32_t i = 0; i < data * 16; ++i) dst[16 + i] = src[i] ^ Ks(iv, page, i);
      // The tag covers every byte before the last block, IV and ciphertext, mixed with the page.
      // It fills the last block.
      if (tagged) Tag(dst, page, n, dst + (n - 1) * 16);
      return ProcessStatus::kDone;
    }
    std::memcpy(&iv, src, 8);
    for (uint32_t i = 0; i < data * 16; ++i) dst[i] = src[16 + i] ^ Ks(iv, page, i);
    // The envelope blocks are zeroed before the tag check, so output is written even when the
    // result is kAuthFailed.
    std::memset(dst + data * 16, 0, (n - data) * 16);
    if (!tagged) return ProcessStatus::kUnverified;
    uint8_t tag[16];
    Tag(src, page, n, tag);
    return std::memcmp(tag, src + (n - 1) * 16, 16) == 0 ? ProcessStatus::kDone
                                                         : ProcessStatus::kAuthFailed;
  }

 private:
  // Keystream byte i takes byte i % 8 of one 64-bit mix per 8-byte group. ECB passes iv and page
  // as 0, so its stream depends only on the key.
  uint8_t Ks(uint64_t iv, uint32_t page, uint32_t i) const {
    uint64_t x = key_ ^ (iv * 31) ^ (uint64_t{page} << 32) ^ (i / 8);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> ((i % 8) * 8));
  }
  void Tag(const uint8_t* region, uint32_t page, uint32_t n, uint8_t* out) const {
    uint64_t h = key_ ^ page;
    for (uint32_t i = 0; i < (n - 1) * 16; ++i) h = (h ^ region[i]) * 1099511628211ull;
    std::memcpy(out, &h, 8);
    std::memcpy(out + 8, &h, 8);
  }
  CipherClass cls_;
  bool ready_ = false;
  uint64_t key_ = 0;
  uint64_t counter_ = 0;
};

// Nine rows: three classes times 16-, 24- and 32-byte keys, in registry order.
const TADCipherReg kRows[kCipherCount] = {
    {CipherClass::kAES, 16, "aes-128"},       {CipherClass::kAES, 24, "aes-192"},
    {CipherClass::kAES, 32, "aes-256"},       {CipherClass::kAESCTR, 16, "aes-ctr-128"},
    {CipherClass::kAESCTR, 24, "aes-ctr-192"}, {CipherClass::kAESCTR, 32, "aes-ctr-256"},
    {CipherClass::kAESECB, 16, "aes-ecb-128"}, {CipherClass::kAESECB, 24, "aes-ecb-192"},
    {CipherClass::kAESECB, 32, "aes-ecb-256"}};

}  // namespace

int EnvelopeSize(CipherClass cls) {
  return cls == CipherClass::kAES ? 32 : cls == CipherClass::kAESCTR ? 16 : 0;
}
std::unique_ptr<TADCipher> CreateCipher(CipherClass cls) {
  if (cls == CipherClass::kNone) return nullptr;
  return std::make_unique<Fake>(cls);
}
const TADCipherReg* CipherRegistry() { return kRows; }
bool FindCipherByPrefix(const char* text, size_t length, CipherClass* cls, int* key_size,
                        size_t* prefix_length) {
  for (const auto& row : kRows) {
    size_t n = std::strlen(row.Name);
    // length >= n + 1 keeps text[n] inside the given length before the colon is read; the name
    // comparison ignores case.
    if (length >= n + 1 && strncasecmp(text, row.Name, n) == 0 && text[n] == ':') {
      *cls = row.Class;
      *key_size = row.KeySize;
      *prefix_length = n;
      return true;
    }
  }
  return false;
}
std::string CipherNameList() { return ""; }
// Linear search; nullopt when no row matches both class and key size.
std::optional<std::string> CipherNameOf(CipherClass cls, int key_size) {
  for (const auto& row : kRows) {
    if (row.Class == cls && row.KeySize == key_size) return std::string(row.Name);
  }
  return std::nullopt;
}

}  // namespace imgsync::crypto
