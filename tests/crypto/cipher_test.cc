// The page-region ciphers and their registry.
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>

#include "crypto/allocation_counter.h"
#include "crypto/ciphers.h"
#include "crypto/kdf.h"
#include "crypto/openssl_oracle.h"
#include "crypto/per_engine_test.h"

namespace imgsync::crypto {
namespace {

using test_support::Bytes;
using test_support::Slice;

// Filler written into dst before each Process call. Any byte still equal to it was never written
// by the cipher.
constexpr int kSentinel = 0xAA;

// key_bits is passed to Initialize unchecked. Tests can therefore build ciphers whose Initialize
// refused the size, and those later report kNotInitialized.
std::unique_ptr<TADCipher> Make(CipherClass cls, const Bytes& password, const Bytes& salt,
                                int key_bits) {
  auto c = CreateCipher(cls);
  c->Initialize(password.data(), password.size(), salt.data(), salt.size(), key_bits);
  return c;
}

// dst is resized to src and filled with kSentinel before processing. The block count is src.size()
// / 16; for example, 96 bytes gives 6 blocks.
ProcessStatus Transform(TADCipher& c, const Bytes& src, Bytes& dst, bool encrypt, uint32_t page) {
  dst.assign(src.size(), kSentinel);
  return c.Process(src.data(), dst.data(), encrypt, page, static_cast<uint32_t>(src.size() / 16));
}

// Derives a key the same way the cipher does, so the references below can rebuild encryption,
// authentication and generator keys.
Bytes Derived(const Bytes& password, const Bytes& salt, uint8_t label, size_t key_length) {
  Bytes key(key_length);
  EXPECT_TRUE(
      DeriveKey(password.data(), password.size(), salt.data(), label, key_length, key.data()));
  return key;
}

// The encrypted region each class must produce, assembled on OpenSSL from the
// IV the cipher chose: counter mode for our counter layout, CBC-MAC over the
// ciphertext, ECB.
Bytes ExpectedRegion(CipherClass cls, const Bytes& password, const Bytes& salt, size_t key_length,
                     uint32_t page, const Bytes& iv, const Bytes& plain) {
  // n counts whole 16-byte blocks in the region, envelope included.
  const size_t n = plain.size() / 16;
  // ECB uses no IV and no derived key. Its key is the MD5 digest of password followed by salt,
  // doubled and cut to key_length, so a 24-byte key is the 16-byte digest plus its first 8 bytes.
  if (cls == CipherClass::kAESECB) {
    Bytes m = test_support::OpenSSLMd5(test_support::Concat({password, salt}));
    Bytes key = Slice(test_support::Concat({m, m}), 0, key_length);
    return test_support::OpenSSLEcb(key, plain, true);
  }
  const Bytes e = Derived(password, salt, kLabelEncryption, key_length);
  // CTR region: the 16-byte IV, then n-1 blocks of counter-mode ciphertext of the first n-1
  // plaintext blocks. The counter block is the IV's first 12 bytes plus a big-endian counter from
  // 0, and the last plaintext block is never encrypted.
  if (cls == CipherClass::kAESCTR) {
    Bytes counter0 = test_support::Concat({Slice(iv, 0, 12), test_support::BE32(0)});
    return test_support::Concat(
        {iv, test_support::OpenSSLCtr(e, counter0, Slice(plain, 0, 16 * (n - 1)))});
  }
  // The authenticated class gives one block to the IV and one to the tag, leaving n-2 data blocks.
  // Its counter block starts with the page number, so the same data on another page gives another
  // ciphertext.
  const Bytes a = Derived(password, salt, kLabelAuthentication, key_length);
  Bytes counter0 =
      test_support::Concat({test_support::BE32(page), Slice(iv, 0, 8), test_support::BE32(0)});
  Bytes cipher = test_support::OpenSSLCtr(e, counter0, Slice(plain, 0, 16 * (n - 2)));
  // The tag is a CBC-MAC under the separate authentication key over page, IV bytes 8..15, the
  // block count n, the whole IV and the ciphertext. Changing any of these, or presenting the
  // region as another page, changes the tag.
  Bytes mac_input =
      test_support::Concat({test_support::BE32(page), Slice(iv, 8, 8),
                            test_support::BE32(static_cast<uint32_t>(n)), iv, cipher});
  return test_support::Concat({iv, cipher, test_support::OpenSSLCbcMac(a, mac_input)});
}

// Region blocks taken by IV and tag: 2 for kAES, 1 for kAESCTR, 0 for kAESECB.
size_t EnvelopeBlocks(CipherClass cls) { return static_cast<size_t>(EnvelopeSize(cls)) / 16; }

using CipherEngineTest = PerEngineTest;

// Encrypts and decrypts under every registry row and compares the encrypted region byte for byte
// with the region assembled on OpenSSL.
TEST_P(CipherEngineTest, EveryRegisteredCipherAgreesWithOpenSSL) {
  std::mt19937 rng(2024);
  for (int r = 0; r < kCipherCount; ++r) {
    const TADCipherReg& row = CipherRegistry()[r];
    for (int trial = 0; trial < 8; ++trial) {
      // rng() % 24 gives passwords of 0 to 23 bytes, so an empty password can occur.
      const Bytes password = test_support::RandomBytes(rng, rng() % 24);
      const Bytes salt = test_support::RandomBytes(rng, 16);
      // Trial 0 uses the largest page number, so all 32 page bits reach the counter and the MAC.
      const uint32_t page = trial == 0 ? 0xffffffffu : static_cast<uint32_t>(rng());
      // Smallest region, page 1 and later pages of a 1024-byte page, the
      // largest page, and odd sizes that leave the bulk loops a remainder.
      constexpr size_t kSizes[] = {0, 58, 64, 4096, 9, 17, 31, 100};
      // Raises n to the smallest count the class accepts: 2 / 2 + 1 = 2 for kAES, and 1 for
      // kAESCTR and kAESECB. Size 0 thus gives the two-block kAES region.
      const size_t n = std::max(kSizes[trial], EnvelopeBlocks(row.Class) / 2 + 1);
      SCOPED_TRACE(::testing::Message() << row.Name << " n=" << n << " page=" << page);
      const Bytes plain = test_support::RandomBytes(rng, 16 * n);
      auto cipher = Make(row.Class, password, salt, row.KeySize * 8);

      Bytes encrypted, decrypted;
      const ProcessStatus enc_status = Transform(*cipher, plain, encrypted, true, page);
      // Only ECB, which has no IV or tag, reports kUnverified when encrypting.
      EXPECT_EQ(enc_status, row.Class == CipherClass::kAESECB ? ProcessStatus::kUnverified
                                                              : ProcessStatus::kDone);
      // The IV is whatever the cipher chose, so the reference rebuilds the region from it. For ECB
      // the reference ignores it.
      const Bytes iv = Slice(encrypted, 0, 16);
      ASSERT_EQ(encrypted, ExpectedRegion(row.Class, password, salt, row.KeySize, page, iv, plain));

      const ProcessStatus dec_status = Transform(*cipher, encrypted, decrypted, false, page);
      // Only kAES can check anything on decryption; kAESCTR and kAESECB report kUnverified even
      // with the right key.
      EXPECT_EQ(dec_status,
                row.Class == CipherClass::kAES ? ProcessStatus::kDone : ProcessStatus::kUnverified);
      // Data blocks come back as plaintext, and the final envelope-sized stretch, where IV and tag
      // stood, comes back as zeros. With ECB the envelope is 0 bytes and the whole plaintext must
      // match.
      const size_t envelope = static_cast<size_t>(EnvelopeSize(row.Class));
      EXPECT_EQ(Slice(decrypted, 0, plain.size() - envelope),
                Slice(plain, 0, plain.size() - envelope));
      EXPECT_EQ(Slice(decrypted, plain.size() - envelope, envelope), Bytes(envelope, 0));
    }
  }
}

TEST_P(CipherEngineTest, TamperedRegionOrOtherPageFailsAuthentication) {
  const Bytes password = {'p', 'w'}, salt(16, 3);
  std::mt19937 rng(8);
  for (int key_bits : {128, 192, 256}) {
    auto cipher = Make(CipherClass::kAES, password, salt, key_bits);
    const Bytes plain = test_support::RandomBytes(rng, 16 * 6);
    Bytes encrypted, out;
    ASSERT_EQ(Transform(*cipher, plain, encrypted, true, 9), ProcessStatus::kDone);
    ASSERT_EQ(Transform(*cipher, encrypted, out, false, 9), ProcessStatus::kDone);
    // Every byte: IV, ciphertext and tag.
    for (size_t i = 0; i < encrypted.size(); ++i) {
      Bytes bad = encrypted;
      // Flips one bit in each byte, cycling through bit positions 0 to 7.
      bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
      EXPECT_EQ(Transform(*cipher, bad, out, false, 9), ProcessStatus::kAuthFailed) << "byte " << i;
    }
    // The region was encrypted as page 9. 9 | 0x80000000 differs from it only in the top bit.
    for (uint32_t other_page : {0u, 8u, 10u, 9u | 0x80000000u}) {
      EXPECT_EQ(Transform(*cipher, encrypted, out, false, other_page), ProcessStatus::kAuthFailed);
    }
    // The plaintext is written all the same; under a wrong password it is
    // useless.
    cipher->Initialize(password.data(), 1, salt.data(), salt.size(), key_bits);
    EXPECT_EQ(Transform(*cipher, encrypted, out, false, 9), ProcessStatus::kAuthFailed);
    // With a one-byte password the derived keys change, so the four data blocks decrypt to bytes
    // unlike the plaintext.
    EXPECT_NE(Slice(out, 0, 64), Slice(plain, 0, 64));
    // Bytes 64..95 are the envelope of this six-block region, and they are zeroed even when
    // authentication fails.
    EXPECT_EQ(Slice(out, 64, 32), Bytes(32, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CipherEngineTest, kEngines, EngineName);

// A constant in the day-count form CurrentLocalDateTime returns, so the generator's DT input is
// the same for every IV.
double FixedClock() { return 45291.75; }  // 2023-12-31 18:00

// X9.31 on OpenSSL: I = R(DT); IV = R(V ^ I); V = R(IV ^ I).
Bytes ReferenceNextIV(const Bytes& r_key, Bytes& v) {
  // DT holds the clock value's 8 raw bytes, followed by 8 zero bytes.
  double now = FixedClock();
  Bytes dt(16, 0);
  std::memcpy(dt.data(), &now, 8);  // little-endian double, as on this machine
  auto xor16 = [](const Bytes& a, const Bytes& b) {
    Bytes out(16);
    for (int i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
    return out;
  };
  const Bytes i = test_support::OpenSSLEcb(r_key, dt, true);
  const Bytes iv = test_support::OpenSSLEcb(r_key, xor16(v, i), true);
  // v is updated through the reference, so consecutive calls follow the generator state the cipher
  // must keep.
  v = test_support::OpenSSLEcb(r_key, xor16(iv, i), true);
  return iv;
}

TEST(CipherTest, IVGeneratorFollowsX931AndKeepsItsStateAcrossInitialize) {
  // Routes the cipher's clock to FixedClock for this scope, making every DT identical.
  ScopedDateTimeSource clock(&FixedClock);
  const Bytes password = {'k', 'e', 'y'}, salt(16, 0x21);
  for (CipherClass cls : {CipherClass::kAES, CipherClass::kAESCTR}) {
    // The reference generator key is the 24-byte kLabelGenerator derivation.
    const Bytes r_key = Derived(password, salt, kLabelGenerator, 24);
    // kInitialGeneratorState is the state a fresh cipher must hold before its first IV.
    Bytes v(kInitialGeneratorState.begin(), kInitialGeneratorState.end());
    auto cipher = Make(cls, password, salt, 192);
    const Bytes plain(16 * 4, 0x11);
    Bytes encrypted;
    ASSERT_EQ(Transform(*cipher, plain, encrypted, true, 1), ProcessStatus::kDone);
    // The IV is the first 16 bytes of the encrypted region.
    EXPECT_EQ(Slice(encrypted, 0, 16), ReferenceNextIV(r_key, v));
    // Same clock reading, new IV: the state moved on. It survives a new
    // Initialize.
    cipher->Initialize(password.data(), password.size(), salt.data(), salt.size(), 192);
    ASSERT_EQ(Transform(*cipher, plain, encrypted, true, 1), ProcessStatus::kDone);
    EXPECT_EQ(Slice(encrypted, 0, 16), ReferenceNextIV(r_key, v));
  }
}

TEST(CipherTest, RepeatedEncryptionsDifferAndBothDecrypt) {
  const Bytes password = {'a', 'b', 'c'}, salt(16, 7);
  for (CipherClass cls : {CipherClass::kAES, CipherClass::kAESCTR}) {
    auto cipher = Make(cls, password, salt, 256);
    const Bytes plain(16 * 64, 0x42);
    Bytes first, second, out;
    ASSERT_EQ(Transform(*cipher, plain, first, true, 5), ProcessStatus::kDone);
    ASSERT_EQ(Transform(*cipher, plain, second, true, 5), ProcessStatus::kDone);
    // A fresh IV changes both the IV block and the keystream, so the first data block differs too.
    EXPECT_NE(Slice(first, 0, 16), Slice(second, 0, 16));
    EXPECT_NE(Slice(first, 16, 16), Slice(second, 16, 16));
    const size_t data = plain.size() - static_cast<size_t>(EnvelopeSize(cls));
    for (const Bytes* region : {&first, &second}) {
      // Only the data part is compared; the envelope decodes to zeros, not to the 0x42 plaintext.
      Transform(*cipher, *region, out, false, 5);
      EXPECT_EQ(Slice(out, 0, data), Slice(plain, 0, data));
    }
  }
}

// With n = 2 the kAES region has no data blocks: just the IV, and a tag over page, IV, count 2 and
// empty ciphertext.
TEST(CipherTest, TwoBlockRegionIsIVAndTagAndDecodesToZeros) {
  const Bytes password = {'x'}, salt(16, 9);
  auto cipher = Make(CipherClass::kAES, password, salt, 256);
  const Bytes plain(32, 0x77);  // envelope only: never read
  Bytes encrypted, out;
  ASSERT_EQ(Transform(*cipher, plain, encrypted, true, 3), ProcessStatus::kDone);
  EXPECT_EQ(encrypted, ExpectedRegion(CipherClass::kAES, password, salt, 32, 3,
                                      Slice(encrypted, 0, 16), plain));
  EXPECT_EQ(Transform(*cipher, encrypted, out, false, 3), ProcessStatus::kDone);
  EXPECT_EQ(out, Bytes(32, 0));
}

TEST(CipherTest, UnverifiableCiphersSayUnverifiedAndScrambleUnderWrongPassword) {
  const Bytes salt(16, 4);
  const Bytes plain(16 * 8, 0x5c);
  for (CipherClass cls : {CipherClass::kAESCTR, CipherClass::kAESECB}) {
    auto right = Make(cls, {'o', 'k'}, salt, 128);
    auto wrong = Make(cls, {'n', 'o'}, salt, 128);
    Bytes encrypted, out;
    ASSERT_EQ(Transform(*right, plain, encrypted, true, 2),
              cls == CipherClass::kAESECB ? ProcessStatus::kUnverified : ProcessStatus::kDone);
    EXPECT_EQ(Transform(*wrong, encrypted, out, false, 2), ProcessStatus::kUnverified);
    // The wrong password changes the output, but no status reports it.
    EXPECT_NE(Slice(out, 0, 16), Slice(plain, 0, 16));
    // The eighth block is where the CTR IV stood, so it decodes to zeros.
    if (cls == CipherClass::kAESCTR) {
      EXPECT_EQ(Slice(out, 112, 16), Bytes(16, 0));
    }
  }
}

TEST(CipherTest, MissingKeysGiveNotInitializedAndWriteNothing) {
  const Bytes password = {'p'}, salt(16, 1);
  const Bytes region(16 * 4, 0x33);
  for (CipherClass cls : {CipherClass::kAES, CipherClass::kAESCTR, CipherClass::kAESECB}) {
    SCOPED_TRACE(static_cast<int>(cls));
    std::vector<std::unique_ptr<TADCipher>> ciphers;
    ciphers.push_back(CreateCipher(cls));  // never initialised
    // Initialize with 64, 512 or 0 bits leaves the cipher unkeyed.
    for (int bad_bits : {64, 512, 0}) ciphers.push_back(Make(cls, password, salt, bad_bits));
    ciphers.push_back(Make(cls, password, salt, 256));
    // Clear drops the key of a cipher that was working.
    ciphers.back()->Clear();
    ciphers.push_back(Make(cls, password, salt, 256));  // a failed re-initialisation clears
    ciphers.back()->Initialize(password.data(), password.size(), salt.data(), 16, 64);
    for (auto& c : ciphers) {
      for (bool encrypt : {true, false}) {
        Bytes out;
        EXPECT_EQ(Transform(*c, region, out, encrypt, 1), ProcessStatus::kNotInitialized);
        // dst still holds only kSentinel, so nothing was written.
        EXPECT_EQ(out, Bytes(region.size(), kSentinel));
      }
    }
  }
  // A region too small for the envelope is refused the same way.
  auto aes = Make(CipherClass::kAES, password, salt, 128);
  auto ctr = Make(CipherClass::kAESCTR, password, salt, 128);
  Bytes out(32, kSentinel);
  // Too few blocks for the envelope: kAES needs 2, so 1 and 0 are refused; kAESCTR needs 1, so 0
  // is refused.
  EXPECT_EQ(aes->Process(region.data(), out.data(), true, 1, 1), ProcessStatus::kNotInitialized);
  EXPECT_EQ(aes->Process(region.data(), out.data(), false, 1, 0), ProcessStatus::kNotInitialized);
  EXPECT_EQ(ctr->Process(region.data(), out.data(), true, 1, 0), ProcessStatus::kNotInitialized);
  EXPECT_EQ(out, Bytes(32, kSentinel));
}

// Counts global operator new calls across Process for every registry row on both engines. The 64
// blocks exactly fill the 1024-byte buffers.
TEST(CipherTest, ProcessAllocatesNothing) {
  const Bytes password = {'p', 'w'}, salt(16, 2);
  const Bytes plain(1024, 0x61);
  Bytes encrypted(1024), decrypted(1024);
  for (AESImplementation impl : {AESImplementation::kTable, AESImplementation::kAESNI}) {
    ScopedAESImplementation use(impl);
    for (int r = 0; r < kCipherCount; ++r) {
      auto cipher =
          Make(CipherRegistry()[r].Class, password, salt, CipherRegistry()[r].KeySize * 8);
      // Read after Make, so allocating the cipher itself is not counted.
      const long before = test_support::AllocationCount();
      (void)cipher->Process(plain.data(), encrypted.data(), true, 2, 64);
      (void)cipher->Process(encrypted.data(), decrypted.data(), false, 2, 64);
      EXPECT_EQ(test_support::AllocationCount(), before) << CipherRegistry()[r].Name;
    }
  }
}

TEST(CipherTest, LocalDateTimeIsADayCountFrom1899) {
  // 25569 days from 1899-12-30 to 1970-01-01; local time is within a day of
  // UTC.
  const double utc_days = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
  // Dividing seconds by 86400 gives fractional days.
  EXPECT_NEAR(CurrentLocalDateTime(), utc_days, 1.0);
}

TEST(RegistryTest, NineRowsInOrderWithTheirEnvelopes) {
  EXPECT_EQ(CipherNameList(),
            "aes-128;aes-192;aes-256;aes-ctr-128;aes-ctr-192;aes-ctr-256;aes-ecb-128;"
            "aes-ecb-192;aes-ecb-256");
  const CipherClass classes[] = {CipherClass::kAES, CipherClass::kAESCTR, CipherClass::kAESECB};
  for (int r = 0; r < kCipherCount; ++r) {
    // Rows come in threes per class: r / 3 picks the class and r % 3 the key size, so row 4 is
    // kAESCTR with 24 bytes.
    EXPECT_EQ(CipherRegistry()[r].Class, classes[r / 3]) << r;
    EXPECT_EQ(CipherRegistry()[r].KeySize, 16 + 8 * (r % 3)) << r;
  }
  EXPECT_EQ(EnvelopeSize(CipherClass::kAES), 32);
  EXPECT_EQ(EnvelopeSize(CipherClass::kAESCTR), 16);
  EXPECT_EQ(EnvelopeSize(CipherClass::kAESECB), 0);
  EXPECT_EQ(EnvelopeSize(CipherClass::kNone), 0);
  // kNone has no cipher object.
  EXPECT_EQ(CreateCipher(CipherClass::kNone), nullptr);

  EXPECT_EQ(CipherNameOf(CipherClass::kAESECB, 24), "aes-ecb-192");
  EXPECT_EQ(CipherNameOf(CipherClass::kAES, 32), "aes-256");
  // No row has key size 0.
  EXPECT_EQ(CipherNameOf(CipherClass::kAES, 0), std::nullopt);
  EXPECT_EQ(CipherNameOf(CipherClass::kNone, 16), std::nullopt);
}

TEST(RegistryTest, FindCipherByPrefix) {
  struct Case {
    const char* text;
    size_t length;  // may stop short of the text
    int row;        // 1-based registry row, 0 = not found
  };
  // Matching ignores case and needs the whole registered name followed by ':' inside length. The
  // prefix reported is the name's length, without the colon.
  constexpr Case kCases[] = {
      {"AES-256:x", 9, 3},   {"aes-ctr-192:", 12, 5}, {"Aes-Ecb-128:secret", 18, 7},
      {"aes-128::", 9, 1},   {"aes-256", 7, 0},   // no colon
      {"aes-2567:x", 10, 0},                      // one more character before the colon
      {"aes-25", 6, 0},      {"aes-256:", 7, 0},  // the colon lies beyond the given length
      {"aes-256;x", 9, 0},   {"aes-256 :x", 10, 0},   {"", 0, 0},
  };
  for (const Case& c : kCases) {
    // Outputs start at values no match produces, so a match that left one unwritten fails.
    CipherClass cls = CipherClass::kNone;
    int key_size = -1;
    size_t prefix = 99;
    const bool found = FindCipherByPrefix(c.text, c.length, &cls, &key_size, &prefix);
    ASSERT_EQ(found, c.row != 0) << c.text;
    if (!found) continue;
    const TADCipherReg& row = CipherRegistry()[c.row - 1];
    EXPECT_EQ(cls, row.Class) << c.text;
    EXPECT_EQ(key_size, row.KeySize) << c.text;
    EXPECT_EQ(prefix, std::strlen(row.Name)) << c.text;
  }
}

}  // namespace
}  // namespace imgsync::crypto
