// AES block cryptor: known answers, engine agreement and OpenSSL agreement.
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/openssl_oracle.h"
#include "crypto/per_engine_test.h"

namespace imgsync::crypto {
namespace {

using test_support::Bytes;
using test_support::Hex;

// Fixture instantiated once per entry of kEngines; GetParam() is the AES implementation each
// instance expects, and Key checks every cryptor against it.
class AESEngineTest : public PerEngineTest {
 protected:
  // Sets a key and checks that the engine under test took it.
  void Key(TADBlockAESCryptor& c, const Bytes& key, bool encrypt) {
    // SetKey takes the key length in bits, so a 16-, 24- or 32-byte key becomes 128, 192 or 256.
    // The flag picks the direction the schedule is prepared for, which is why each test keys
    // separate enc and dec cryptors.
    ASSERT_TRUE(c.SetKey(key.data(), static_cast<int>(key.size() * 8), encrypt));
    // Fails unless the cryptor picked the engine this instance is parameterised on, so a pass
    // under the AES-NI parameter cannot come from the table engine.
    ASSERT_EQ(c.uses_aesni(), GetParam() == AESImplementation::kAESNI);
  }
};

// FIPS-197 Appendix C.1, C.2, C.3 (the example vectors for 128-, 192- and
// 256-bit keys).
struct KnownAnswer {
  const char* key;
  const char* cipher;
};
// Every row encrypts the same kFips197Plain block, so the three rows differ only in key length and
// key schedule.
constexpr KnownAnswer kFips197AppendixC[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};
constexpr char kFips197Plain[] = "00112233445566778899aabbccddeeff";

// Checks each direction twice: into a separate buffer and in place with src equal to dst. An
// implementation that reads input after it has started writing output passes the first half and
// fails the second.
TEST_P(AESEngineTest, Fips197AppendixCInPlaceAndIntoAnotherBuffer) {
  const Bytes plain = Hex(kFips197Plain);
  for (const KnownAnswer& ka : kFips197AppendixC) {
    SCOPED_TRACE(ka.key);
    const Bytes key = Hex(ka.key), cipher = Hex(ka.cipher);
    TADBlockAESCryptor enc, dec;
    Key(enc, key, true);
    Key(dec, key, false);

    Bytes out(16);
    enc.EncryptBlock(plain.data(), out.data());
    EXPECT_EQ(out, cipher);
    Bytes in_place = plain;
    enc.EncryptBlock(in_place.data(), in_place.data());
    EXPECT_EQ(in_place, cipher);

    // out still holds the ciphertext from the encryption above, so a DecryptBlock that wrote
    // nothing cannot match plain by accident.
    dec.DecryptBlock(cipher.data(), out.data());
    EXPECT_EQ(out, plain);
    in_place = cipher;
    dec.DecryptBlock(in_place.data(), in_place.data());
    EXPECT_EQ(in_place, plain);
  }
}

TEST_P(AESEngineTest, AgreesWithOpenSSLOnRandomKeysAndBlocks) {
  // A fixed seed makes every key and block, and any failure, reproducible.
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 60; ++trial) {
    // trial % 3 cycles the key through 16, 24 and 32 bytes; for example, trial 4 gives 16 + 8 * 1
    // = 24.
    const size_t key_size = 16 + 8 * (trial % 3);
    const Bytes key = test_support::RandomBytes(rng, key_size);
    // 1..19 blocks: single blocks and the bulk path's full and partial groups.
    const Bytes data = test_support::RandomBytes(rng, 16 * (1 + trial % 19));
    TADBlockAESCryptor enc, dec;
    Key(enc, key, true);
    Key(dec, key, false);

    // single holds only the first block's result; bulk and in_place hold the whole buffer.
    Bytes single(16), bulk(data.size()), in_place = data;
    enc.EncryptBlock(data.data(), single.data());
    EXPECT_EQ(single, test_support::OpenSSLEcb(key, test_support::Slice(data, 0, 16), true));
    // The block count is bytes / 16. data is always a whole number of blocks, so no bytes are
    // dropped.
    enc.EncryptBlocks(data.data(), bulk.data(), data.size() / 16);
    EXPECT_EQ(bulk, test_support::OpenSSLEcb(key, data, true));
    // The bulk path run in place must give exactly the output it gave into a separate buffer.
    enc.EncryptBlocks(in_place.data(), in_place.data(), data.size() / 16);
    EXPECT_EQ(in_place, bulk);

    // Decryption runs on the random data itself rather than on real ciphertext. ECB decryption is
    // defined for any block, so OpenSSL's decryption of the same bytes is the reference.
    dec.DecryptBlock(data.data(), single.data());
    EXPECT_EQ(single, test_support::OpenSSLEcb(key, test_support::Slice(data, 0, 16), false));
    dec.DecryptBlocks(data.data(), bulk.data(), data.size() / 16);
    EXPECT_EQ(bulk, test_support::OpenSSLEcb(key, data, false));
  }
}

// Each TEST_P above runs once per entry of kEngines, and EngineName labels the instances.
INSTANTIATE_TEST_SUITE_P(Engines, AESEngineTest, kEngines, EngineName);

// Compares the two engines directly on random keys, for both directions. Without AES instructions
// the ni cryptor cannot be keyed, so the test is skipped.
TEST(AESTest, EnginesProduceIdenticalSchedulesAndBlocks) {
  if (!AESNIAvailable()) GTEST_SKIP() << "processor lacks AES instructions";
  std::mt19937 rng(99);
  for (int trial = 0; trial < 300; ++trial) {
    const int bits = 128 + 64 * (trial % 3);
    const Bytes key = test_support::RandomBytes(rng, bits / 8);
    const Bytes block = test_support::RandomBytes(rng, 16);
    // Each key is scheduled once per direction, because a cryptor here is only used in the
    // direction it was keyed for.
    for (bool encrypt : {true, false}) {
      TADBlockAESCryptor table, ni;
      {
        // The engine is chosen while SetKey runs. The scope closes before the block calls, so the
        // choice stays with the cryptor; the uses_aesni assertions below check this.
        ScopedAESImplementation use(AESImplementation::kTable);
        ASSERT_TRUE(table.SetKey(key.data(), bits, encrypt));
      }
      {
        ScopedAESImplementation use(AESImplementation::kAESNI);
        ASSERT_TRUE(ni.SetKey(key.data(), bits, encrypt));
      }
      ASSERT_FALSE(table.uses_aesni());
      ASSERT_TRUE(ni.uses_aesni());
      Bytes a(16), b(16);
      if (encrypt) {
        table.EncryptBlock(block.data(), a.data());
        ni.EncryptBlock(block.data(), b.data());
      } else {
        table.DecryptBlock(block.data(), a.data());
        ni.DecryptBlock(block.data(), b.data());
      }
      ASSERT_EQ(a, b) << "trial " << trial << (encrypt ? " encrypt" : " decrypt");
    }
  }
}

TEST(AESTest, UnsupportedKeySizesAreRefusedAndClearTheKey) {
  // 64 bytes, so even the 512-bit request reads inside the buffer.
  const Bytes key(64, 0x11);
  TADBlockAESCryptor c;
  // Starts from a valid key, so key_set() being false afterwards shows that the refused SetKey
  // cleared it.
  ASSERT_TRUE(c.SetKey(key.data(), 256, true));
  // None of these is 128, 192 or 256: 127 is not a whole number of bytes, 0 and 64 are too short
  // and 512 is too long.
  for (int bits : {0, 64, 127, 512}) {
    EXPECT_FALSE(c.SetKey(key.data(), bits, true)) << bits;
    EXPECT_FALSE(c.key_set()) << bits;
  }
}

TEST(AESTest, CounterModeHelperMatchesOpenSSLFromAnyStartingCounter) {
  std::mt19937 rng(5);
  for (AESImplementation impl : {AESImplementation::kTable, AESImplementation::kAESNI}) {
    ScopedAESImplementation use(impl);
    // 7 starts off zero. 0xfffffff0 puts the low counter word near its top: its 13 blocks use
    // counters 0xfffffff0 through 0xfffffffc.
    for (uint32_t first : {0u, 7u, 0xfffffff0u}) {
      const Bytes key = test_support::RandomBytes(rng, 32),
                  prefix = test_support::RandomBytes(rng, 12);
      const Bytes data = test_support::RandomBytes(rng, 16 * 13);
      TADBlockAESCryptor c;
      ASSERT_TRUE(c.SetKey(key.data(), 256, true));
      Bytes out(data.size());
      // The reference IV is the 12-byte prefix followed by the big-endian 32-bit first. This makes
      // AESCtrXor's counter block prefix || BE32(first + block index).
      AESCtrXor(c, prefix.data(), first, data.data(), out.data(), 13);
      EXPECT_EQ(out, test_support::OpenSSLCtr(
                         key, test_support::Concat({prefix, test_support::BE32(first)}), data));
    }
  }
}

}  // namespace
}  // namespace imgsync::crypto
