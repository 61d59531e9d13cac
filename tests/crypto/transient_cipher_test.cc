// The cipher of SQLite's scratch files: any range of a file transforms on its
// own to the same bytes as the whole file in one go, and no two files or places
// share keystream.
#include "crypto/transient_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "crypto/allocation_counter.h"
#include "crypto/openssl_oracle.h"

namespace imgsync::crypto {
namespace {

using test_support::Bytes;

void TestRandom(int n, void* out) {
  static std::mt19937 rng(20240611);
  auto* bytes = static_cast<uint8_t*>(out);
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(rng());
}

Bytes Keystream(const TransientCipher& cipher, size_t length, int64_t offset) {
  Bytes bytes(length, 0);
  cipher.Apply(bytes.data(), bytes.size(), offset);
  return bytes;
}

// Where 32-bit block counting would wrap: block 2^32 starts at 64 GiB.
constexpr int64_t kWrap = int64_t{1} << 36;

TEST(TransientCipherTest, PiecesAtAnyOffsetMatchTheWholeRange) {
  const TransientCipher cipher(TestRandom);
  std::mt19937 rng(7);
  const Bytes plain = test_support::RandomBytes(rng, 3000);
  // Base offsets: the start of a file, an odd place, across the wrap of the low
  // counter.
  for (const int64_t base : {int64_t{0}, int64_t{12345}, kWrap - 1500}) {
    SCOPED_TRACE("base " + std::to_string(base));
    Bytes whole = plain;
    cipher.Apply(whole.data(), whole.size(), base);
    EXPECT_NE(whole, plain);

    // Cut points: inside the first block, on block edges, a single byte, a
    // partial tail, a long run of whole blocks.
    const std::vector<std::vector<size_t>> cuts = {
        {1, 2, 3, 16, 17, 31, 32, 33, 1000, 1001, 2999},
        {15, 31, 47, 2048},
        {7, 23, 2995},
        {1499, 1500, 1501},
    };
    for (const auto& points : cuts) {
      Bytes pieces = plain;
      size_t start = 0;
      for (size_t i = 0; i <= points.size(); ++i) {
        const size_t end = i < points.size() ? points[i] : plain.size();
        cipher.Apply(pieces.data() + start, end - start, base + static_cast<int64_t>(start));
        start = end;
      }
      EXPECT_EQ(pieces, whole);
    }
    cipher.Apply(whole.data(), whole.size(), base);
    EXPECT_EQ(whole, plain);  // the same call decrypts
  }
}

TEST(TransientCipherTest, NoKeystreamIsSharedBetweenFilesOrPlaces) {
  const TransientCipher one(TestRandom);
  const TransientCipher two(TestRandom);
  // 16-byte keystream blocks: both files, the start of a file and the blocks
  // after 64 GiB (where a 32-bit counter would start over).
  std::set<Bytes> blocks;
  size_t count = 0;
  for (const TransientCipher* cipher : {&one, &two}) {
    for (const int64_t offset : {int64_t{0}, kWrap - 4096}) {
      const Bytes stream = Keystream(*cipher, 8192, offset);
      for (size_t i = 0; i < stream.size(); i += 16) {
        blocks.insert(Bytes(stream.begin() + i, stream.begin() + i + 16));
        ++count;
      }
    }
  }
  EXPECT_EQ(blocks.size(), count);
}

TEST(TransientCipherTest, ApplyAllocatesNothing) {
  const TransientCipher cipher(TestRandom);
  Bytes bytes(5000, 0x5a);
  const long before = test_support::AllocationCount();
  cipher.Apply(bytes.data(), bytes.size(), 3);
  cipher.Apply(bytes.data() + 1, 7, 9);
  EXPECT_EQ(test_support::AllocationCount(), before);
}

}  // namespace
}  // namespace imgsync::crypto
