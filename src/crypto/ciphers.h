// The page-region cipher classes behind cipher.h's registry, and the clock
// their IV generator reads. The codec reaches them through CreateCipher; tests
// use them directly.
#ifndef IMGSYNC_CRYPTO_CIPHERS_H_
#define IMGSYNC_CRYPTO_CIPHERS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto/aes.h"
#include "crypto/cipher.h"

namespace imgsync::crypto {

// Local date and time as days since 1899-12-30, time of day as the fraction.
using DateTimeSource = double (*)();
double CurrentLocalDateTime();
// Makes the IV generators read source instead of the real clock (nullptr: the
// real clock again). Returns the previous source. For tests.
DateTimeSource SetDateTimeSource(DateTimeSource source);
class ScopedDateTimeSource {
 public:
  explicit ScopedDateTimeSource(DateTimeSource source) : previous_(SetDateTimeSource(source)) {}
  ~ScopedDateTimeSource() { SetDateTimeSource(previous_); }
  ScopedDateTimeSource(const ScopedDateTimeSource&) = delete;
  ScopedDateTimeSource& operator=(const ScopedDateTimeSource&) = delete;

 private:
  DateTimeSource previous_;
};

// Starting value of the generator state V of every new cipher. Readers never
// need it: every IV is stored in its region.
inline constexpr std::array<uint8_t, 16> kInitialGeneratorState = {
    0x3c, 0x5a, 0x96, 0x0f, 0xe1, 0x87, 0x2d, 0x4b, 0xb4, 0xd2, 0x78, 0x1e, 0xf0, 0x69, 0xa5, 0xc3};

// Counter mode under E with IVs from an X9.31 generator under R (state V). A is
// the authentication cryptor, used by TADCipherAES only.
class TADCipherAESBase : public TADCipher {
 public:
  static int EnvelopeSize() { return 0; }
  TADCipherAESBase() = default;
  ~TADCipherAESBase() override { Clear(); }
  TADCipherAESBase(const TADCipherAESBase&) = delete;
  TADCipherAESBase& operator=(const TADCipherAESBase&) = delete;

  // Drops E, A and R (wiping their schedules); V carries over.
  void Clear() override;

 protected:
  // Installs the keys derived with each label in labels; false (and cleared)
  // when key_bits is unsupported or the salt is shorter than 16 bytes.
  bool InstallDerivedKeys(const uint8_t* password, size_t password_len, const uint8_t* salt,
                          size_t salt_len, int key_bits, bool with_authentication);
  // Next IV of the generator; false when R is absent (nothing changed).
  [[nodiscard]] bool NextIV(uint8_t iv[16]);

  std::optional<TADBlockAESCryptor> e_, a_, r_;
  std::array<uint8_t, 16> v_ = kInitialGeneratorState;
};

// Authenticated: region = IV || ciphertext || tag (CBC-MAC under A over the
// ciphertext, bound to the page number and block count). Needs block_count
// >= 2.
class TADCipherAES final : public TADCipherAESBase {
 public:
  static int EnvelopeSize() { return 32; }
  void Initialize(const uint8_t* password, size_t password_len, const uint8_t* salt,
                  size_t salt_len, int key_bits) override;
  // A region of fewer than 2 blocks cannot hold IV and tag: kNotInitialized,
  // nothing written.
  ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool encrypt, uint32_t page_number,
                        uint32_t block_count) override;

  // kAESBatchLanes once the keys are installed on the AES instructions, whose MAC chains
  // then run interleaved; the table engine gains nothing from that.
  size_t BatchPages() const override;
  // Draws the IVs in job order, and allocates nothing. Refuses (no IV drawn, nothing
  // written) where Process would.
  ProcessStatus EncryptBatch(const PageJob* jobs, size_t job_count, uint32_t block_count) override;
  void DecryptBatch(const PageJob* jobs, size_t job_count, uint32_t block_count,
                    ProcessStatus* statuses) override;
};

// Unauthenticated: region = IV || ciphertext; decoding returns kUnverified.
// Needs block_count >= 1. The page number is not used.
class TADCipherAESCTR final : public TADCipherAESBase {
 public:
  static int EnvelopeSize() { return 16; }
  void Initialize(const uint8_t* password, size_t password_len, const uint8_t* salt,
                  size_t salt_len, int key_bits) override;
  ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool encrypt, uint32_t page_number,
                        uint32_t block_count) override;
};

// Each block by itself under a key made from MD5(password || salt); no
// envelope.
class TADCipherAESECB final : public TADCipher {
 public:
  static int EnvelopeSize() { return 0; }
  TADCipherAESECB() = default;
  ~TADCipherAESECB() override { Clear(); }
  TADCipherAESECB(const TADCipherAESECB&) = delete;
  TADCipherAESECB& operator=(const TADCipherAESECB&) = delete;

  void Clear() override;
  void Initialize(const uint8_t* password, size_t password_len, const uint8_t* salt,
                  size_t salt_len, int key_bits) override;
  ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool encrypt, uint32_t page_number,
                        uint32_t block_count) override;

 private:
  std::optional<TADBlockAESCryptor> encryptor_, decryptor_;
};

}  // namespace imgsync::crypto

#endif  // IMGSYNC_CRYPTO_CIPHERS_H_
