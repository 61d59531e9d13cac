#include "crypto/transient_cipher.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/secret_string.h"

namespace imgsync::crypto {
namespace {

using base::PutBE32;

constexpr int kKeyBytes = 32;
constexpr uint64_t kBlock = kAESBlockSize;

// Made once, by whichever file comes first, and never freed: SQLite may close a
// temporary file from an exit handler after static destructors have run.
const TADBlockAESCryptor* ProcessKey(TransientCipher::RandomSource random) {
  static const TADBlockAESCryptor* const key = [random] {
    auto* cryptor = new TADBlockAESCryptor;
    uint8_t bytes[kKeyBytes];
    random(kKeyBytes, bytes);
    // A 256-bit key is always accepted.
    (void)cryptor->SetKey(bytes, kKeyBytes * 8, true);
    base::SecureZero(bytes, sizeof bytes);
    return cryptor;
  }();
  return key;
}

}  // namespace

TransientCipher::TransientCipher(RandomSource random) : key_(ProcessKey(random)) {
  random(static_cast<int>(sizeof nonce_), nonce_);
}

void TransientCipher::Apply(uint8_t* bytes, size_t length, int64_t offset) const {
  // AESCtrXor counts in the low 32 bits of the block; the high half of the
  // 64-bit block number goes into its prefix, so a run is cut where the low
  // half would wrap.
  uint64_t block = static_cast<uint64_t>(offset) / kBlock;
  const size_t skip = static_cast<size_t>(static_cast<uint64_t>(offset) % kBlock);
  uint8_t prefix[12];
  std::memcpy(prefix, nonce_, sizeof nonce_);
  auto set_high = [&prefix](uint64_t b) { PutBE32(prefix + 8, static_cast<uint32_t>(b >> 32)); };
  // A block entered or left part-way: its bytes go through a whole block in
  // place.
  auto partial = [&](uint8_t* at, size_t from, size_t count) {
    uint8_t buffer[kAESBlockSize] = {};
    std::memcpy(buffer + from, at, count);
    set_high(block);
    AESCtrXor(*key_, prefix, static_cast<uint32_t>(block), buffer, buffer, 1);
    std::memcpy(at, buffer + from, count);
    base::SecureZero(buffer, sizeof buffer);
  };
  if (skip != 0 && length > 0) {
    const size_t count = std::min(length, kAESBlockSize - skip);
    partial(bytes, skip, count);
    bytes += count;
    length -= count;
    ++block;
  }
  while (length >= kAESBlockSize) {
    const uint64_t until_wrap = (uint64_t{1} << 32) - (block & 0xffffffffu);
    const size_t count = static_cast<size_t>(std::min<uint64_t>(length / kBlock, until_wrap));
    set_high(block);
    AESCtrXor(*key_, prefix, static_cast<uint32_t>(block), bytes, bytes, count);
    bytes += count * kAESBlockSize;
    length -= count * kAESBlockSize;
    block += count;
  }
  if (length > 0) partial(bytes, 0, length);
}

}  // namespace imgsync::crypto
