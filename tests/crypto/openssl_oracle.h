// OpenSSL libcrypto as an independent reference for the crypto tests and
// benchmarks.
#ifndef IMGSYNC_TESTS_CRYPTO_OPENSSL_ORACLE_H_
#define IMGSYNC_TESTS_CRYPTO_OPENSSL_ORACLE_H_

#include <cstdint>
#include <random>
#include <vector>

namespace imgsync::test_support {

using Bytes = std::vector<uint8_t>;

// AES-ECB without padding over whole blocks; the key's size picks
// AES-128/192/256.
Bytes OpenSSLEcb(const Bytes& key, const Bytes& data, bool encrypt);
// AES-CTR with OpenSSL's 128-bit big-endian counter starting at iv.
Bytes OpenSSLCtr(const Bytes& key, const Bytes& iv, const Bytes& data);
// Last block of AES-CBC encryption of data under a zero IV: the CBC-MAC of
// data.
Bytes OpenSSLCbcMac(const Bytes& key, const Bytes& data);
Bytes OpenSSLMd5(const Bytes& data);

Bytes RandomBytes(std::mt19937& rng, size_t n);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes BE32(uint32_t v);
Bytes Slice(const Bytes& b, size_t offset, size_t length);
Bytes Hex(const char* hex);

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_CRYPTO_OPENSSL_ORACLE_H_
