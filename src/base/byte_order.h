// Big-endian 32-bit fields and 16-byte XOR, as the page layouts and the key
// derivation write them.
#ifndef IMGSYNC_BASE_BYTE_ORDER_H_
#define IMGSYNC_BASE_BYTE_ORDER_H_

#include <cstdint>

namespace imgsync::base {

inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void Xor16(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  for (int i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace imgsync::base

#endif  // IMGSYNC_BASE_BYTE_ORDER_H_
