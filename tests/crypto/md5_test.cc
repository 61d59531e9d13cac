/*
 * Checks the MD5 hasher against the RFC 1321 test suite and against OpenSSL's MD5 for random
 * inputs. Each input is hashed both in one call and through many uneven Update calls. The tests
 * also check that Final leaves the hasher ready to start a new message.
 */
#include "crypto/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/openssl_oracle.h"

namespace imgsync::crypto {
namespace {

using test_support::Bytes;

// Turns the fixed-size digest into a byte vector so that EXPECT_EQ can compare it with the output
// of Hex and OpenSSLMd5.
Bytes ToBytes(const TADMD5Hash::Digest& d) { return Bytes(d.begin(), d.end()); }

// RFC 1321, section A.5 (test suite).
TEST(MD5Test, Rfc1321TestSuite) {
  struct Case {
    const char* message;
    const char* digest;
  };
  constexpr Case kSuite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901"
       "23456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kSuite) {
    EXPECT_EQ(ToBytes(TADMD5Hash::Hash(c.message, std::strlen(c.message))),
              test_support::Hex(c.digest))
        << '"' << c.message << '"';
  }
}

// Lengths around the 55/56/64-byte padding edges, fed whole and in uneven
// pieces.
TEST(MD5Test, AgreesWithOpenSSLForAnyLengthAndSplit) {
  // A fixed seed makes both the data and the piece sizes repeat on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    const Bytes data = test_support::RandomBytes(rng, len);
    const Bytes expected = test_support::OpenSSLMd5(data);
    EXPECT_EQ(ToBytes(TADMD5Hash::Hash(data.data(), data.size())), expected) << len;
    TADMD5Hash h;
    for (size_t pos = 0; pos < len;) {
      // Each piece is 1 to 70 bytes, capped by what remains. With len 65 and a first draw of 70,
      // the whole input is fed in a single piece.
      size_t piece = std::min<size_t>(len - pos, 1 + rng() % 70);
      h.Update(data.data() + pos, piece);
      pos += piece;
    }
    EXPECT_EQ(ToBytes(h.Final()), expected) << len << " in pieces";
    // A second Final with no Update since the last one must equal the MD5 of empty input, which
    // holds only if Final starts a fresh hash.
    EXPECT_EQ(ToBytes(h.Final()), test_support::OpenSSLMd5({})) << "Final resets";
  }
}

}  // namespace
}  // namespace imgsync::crypto
