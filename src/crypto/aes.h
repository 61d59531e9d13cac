// AES block cryptor (128-, 192- and 256-bit keys) with two interchangeable
// engines: a portable table-driven one and one on the processor's AES
// instructions. Both produce the same bytes; which one a cryptor uses is fixed
// when its key is set.
#ifndef IMGSYNC_CRYPTO_AES_H_
#define IMGSYNC_CRYPTO_AES_H_

#include <cstddef>
#include <cstdint>

namespace imgsync::crypto {

inline constexpr size_t kAESBlockSize = 16;

enum class AESImplementation : int {
  kAuto = 0,  // AES instructions when the processor has them, else tables
  kTable,
  kAESNI,
};

// True when this processor executes the AES instructions.
bool AESNIAvailable();

// Chooses the engine for every later SetKey in the process (earlier keys keep
// theirs). kAESNI on a processor without it falls back to tables. Returns the
// previous choice. Meant for tests and benchmarks; not synchronised with
// concurrent SetKey calls.
AESImplementation SetAESImplementation(AESImplementation impl);

// Restores the previous engine choice when it goes away.
class ScopedAESImplementation {
 public:
  explicit ScopedAESImplementation(AESImplementation impl)
      : previous_(SetAESImplementation(impl)) {}
  ~ScopedAESImplementation() { SetAESImplementation(previous_); }
  ScopedAESImplementation(const ScopedAESImplementation&) = delete;
  ScopedAESImplementation& operator=(const ScopedAESImplementation&) = delete;

 private:
  AESImplementation previous_;
};

// One expanded AES key for one direction. Decryption uses the equivalent
// inverse cipher (InvMixColumns applied to the inner round keys, taken in
// reverse order). Holds no heap memory; the destructor wipes the schedule.
class TADBlockAESCryptor {
 public:
  TADBlockAESCryptor() = default;
  ~TADBlockAESCryptor();
  TADBlockAESCryptor(const TADBlockAESCryptor&) = delete;
  TADBlockAESCryptor& operator=(const TADBlockAESCryptor&) = delete;

  // Expands key (key_bits / 8 bytes) for EncryptBlock (for_encryption) or
  // DecryptBlock. Any key_bits other than 128, 192, 256 wipes the schedule and
  // returns false.
  [[nodiscard]] bool SetKey(const uint8_t* key, int key_bits, bool for_encryption);

  // One 16-byte block; in and out may be the same buffer. Only valid after a
  // successful SetKey for the matching direction.
  void EncryptBlock(const uint8_t* in, uint8_t* out) const;
  void DecryptBlock(const uint8_t* in, uint8_t* out) const;
  // count independent blocks, several in flight; in and out identical or
  // disjoint.
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) const;
  void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) const;

  bool key_set() const { return key_set_; }
  bool for_encryption() const { return for_encryption_; }
  int rounds() const { return rounds_; }
  bool uses_aesni() const { return use_aesni_; }
  // rounds() + 1 round keys of 16 bytes in the order they are applied.
  const uint8_t* round_keys() const { return round_keys_; }

 private:
  alignas(16) uint8_t round_keys_[15 * kAESBlockSize] = {};
  int rounds_ = 0;
  bool key_set_ = false;
  bool for_encryption_ = true;
  bool use_aesni_ = false;
};

// Counter mode with a 12-byte prefix and a 32-bit big-endian counter in the
// last four bytes: dst_j = src_j XOR E(prefix || BE32(first_counter + j)) for j
// < count. src and dst identical or disjoint. cryptor must be keyed for
// encryption.
void AESCtrXor(const TADBlockAESCryptor& cryptor, const uint8_t prefix[12], uint32_t first_counter,
               const uint8_t* src, uint8_t* dst, size_t count);

// Counter mode under enc fused with a CBC-MAC under mac over the ciphertext,
// the two chains in flight together. The MAC starts from mac_first (a full
// block) and then absorbs mac_second and each ciphertext block; the keystream
// block j is E(ctr_prefix || BE32(j)). encrypt: dst = src XOR keystream, MAC
// over dst; otherwise MAC over src, dst = src XOR keystream. src and dst are
// disjoint; tag receives the MAC.
void AESCtrWithCbcMac(const TADBlockAESCryptor& enc, const TADBlockAESCryptor& mac,
                      const uint8_t ctr_prefix[12], const uint8_t mac_first[16],
                      const uint8_t mac_second[16], const uint8_t* src, uint8_t* dst, size_t count,
                      bool encrypt, uint8_t tag[16]);

// Arguments of one AESCtrWithCbcMac call within a batch; all pointers are
// borrowed for the call.
struct AESCtrMacJob {
  const uint8_t* ctr_prefix;  // 12 bytes
  const uint8_t* mac_first;   // 16 bytes
  const uint8_t* mac_second;  // 16 bytes
  const uint8_t* src;
  uint8_t* dst;
  uint8_t* tag;  // 16 bytes
};

// Most jobs whose chains AESCtrWithCbcMacBatch keeps in flight together.
inline constexpr size_t kAESBatchLanes = 4;

// The same bytes as AESCtrWithCbcMac on each job in turn, every job of count
// blocks in the same direction. On the AES instructions the MAC chains of up to
// kAESBatchLanes jobs run interleaved, which hides the latency of the serial
// chain; the table engine just loops. No job's buffers may overlap another's.
void AESCtrWithCbcMacBatch(const TADBlockAESCryptor& enc, const TADBlockAESCryptor& mac,
                           const AESCtrMacJob* jobs, size_t job_count, size_t count, bool encrypt);

}  // namespace imgsync::crypto

#endif  // IMGSYNC_CRYPTO_AES_H_
