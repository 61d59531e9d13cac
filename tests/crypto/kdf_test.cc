#include "crypto/kdf.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto/openssl_oracle.h"

namespace imgsync::crypto {
namespace {

using test_support::Bytes;

Bytes Derive(const Bytes& password, const Bytes& salt, uint8_t label, size_t key_length) {
  Bytes key(key_length);
  EXPECT_TRUE(
      DeriveKey(password.data(), password.size(), salt.data(), label, key_length, key.data()));
  return key;
}

Bytes Input(const Bytes& password, const Bytes& salt, uint8_t label, size_t key_length) {
  const base::SecretString s =
      DerivationInput(password.data(), password.size(), salt.data(), label, key_length);
  return Bytes(s.bytes(), s.bytes() + s.size());
}

TEST(DerivationInputTest, LayoutAndPadding) {
  const Bytes salt = test_support::Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes pw5 = {'a', 'b', 'c', 'd', 'e'};
  // 4 + 4 + 1 + 16 + 5 + 1 = 31 bytes, padded to 32.
  Bytes s = Input(pw5, salt, kLabelEncryption, 32);
  EXPECT_EQ(s,
            test_support::Concat(
                {test_support::BE32(22), test_support::BE32(33), {0x45}, salt, pw5, {0x80, 0x00}}));
  // 11-byte password: 37 bytes, padded to 48; N for 24-byte keys is 25.
  const Bytes pw11(11, 'x');
  s = Input(pw11, salt, kLabelGenerator, 24);
  ASSERT_EQ(s.size(), 48u);
  EXPECT_EQ(test_support::Slice(s, 0, 9),
            test_support::Concat({test_support::BE32(28), test_support::BE32(25), {0x52}}));
  EXPECT_EQ(s[36], 0x80);
  EXPECT_EQ(test_support::Slice(s, 37, 11), Bytes(11, 0));
  // 16-byte keys: N = 16.
  s = Input(pw11, salt, kLabelGenerator, 16);
  EXPECT_EQ(test_support::Slice(s, 4, 4), test_support::BE32(16));
  // A 6-byte password ends with the 0x80 exactly on a block edge; 7 bytes need
  // a third block.
  const Bytes pw7(7, 'y');
  EXPECT_EQ(Input(pw7, salt, kLabelGenerator, 16).size(), 48u);
  const Bytes pw6(6, 'y');
  EXPECT_EQ(Input(pw6, salt, kLabelGenerator, 16).size(), 32u);
}

// The derivation written out step by step on OpenSSL's AES: BCC chains under
// the fixed key with the counter in the last byte, then Y = AES(K1, X); 24-byte
// keys end with K1[16..23], 32-byte keys are Y twice.
Bytes ReferenceDerive(const Bytes& password, const Bytes& salt, uint8_t label, size_t key_length) {
  const Bytes s = Input(password, salt, label, key_length);
  Bytes k0(key_length);
  for (size_t i = 0; i < key_length; ++i) k0[i] = static_cast<uint8_t>(i);
  Bytes t;
  for (int i = 0; i < (key_length == 16 ? 2 : 3); ++i) {
    Bytes counter(16, 0);
    counter[15] = static_cast<uint8_t>(i);
    t = test_support::Concat(
        {t, test_support::OpenSSLCbcMac(k0, test_support::Concat({counter, s}))});
  }
  const Bytes k1 = test_support::Slice(t, 0, key_length);
  const Bytes y = test_support::OpenSSLEcb(k1, test_support::Slice(t, key_length, 16), true);
  if (key_length == 16) return y;
  if (key_length == 24) return test_support::Concat({y, test_support::Slice(k1, 16, 8)});
  return test_support::Concat({y, y});
}

TEST(DeriveKeyTest, AgreesWithStepByStepReferenceOnOpenSSL) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 30; ++trial) {
    const Bytes password = test_support::RandomBytes(rng, rng() % 40);  // includes empty
    const Bytes salt = test_support::RandomBytes(rng, 16);
    for (size_t key_length : {16, 24, 32}) {
      for (uint8_t label : {kLabelEncryption, kLabelAuthentication, kLabelGenerator}) {
        ASSERT_EQ(Derive(password, salt, label, key_length),
                  ReferenceDerive(password, salt, label, key_length))
            << "trial " << trial << " length " << key_length << " label " << label;
      }
    }
  }
}

TEST(DeriveKeyTest, LabelsSaltAndPasswordEachChangeTheKey) {
  const Bytes password = {'s', 'e', 'g', 'r', 'e', 'd', 'o', '1'};
  const Bytes salt(16, 0x5a);
  const Bytes e = Derive(password, salt, kLabelEncryption, 32);
  const Bytes a = Derive(password, salt, kLabelAuthentication, 32);
  const Bytes r = Derive(password, salt, kLabelGenerator, 32);
  EXPECT_NE(e, a);
  EXPECT_NE(e, r);
  EXPECT_NE(a, r);
  EXPECT_EQ(test_support::Slice(e, 0, 16), test_support::Slice(e, 16, 16));
  Bytes other_salt = salt;
  other_salt[15] ^= 1;
  EXPECT_NE(Derive(password, other_salt, kLabelEncryption, 32), e);
  Bytes other_password = password;
  other_password.push_back(0);  // a trailing zero byte is part of the password
  EXPECT_NE(Derive(other_password, salt, kLabelEncryption, 32), e);
}

TEST(DeriveKeyTest, RefusesOtherKeyLengths) {
  const Bytes salt(16, 1);
  Bytes key(64, 0xcc);
  for (size_t len : {0, 8, 20, 64}) {
    EXPECT_FALSE(DeriveKey(nullptr, 0, salt.data(), kLabelEncryption, len, key.data())) << len;
  }
  EXPECT_EQ(key, Bytes(64, 0xcc));
}

}  // namespace
}  // namespace imgsync::crypto
