/*
 * Implements the page ciphers and the local date-time clock that seeds their IVs. TADCipherAES and
 * TADCipherAESCTR derive one AES key per purpose from password and salt, draw a fresh IV from
 * NextIV for each encrypted page and store it as the page's first block. TADCipherAES also binds
 * page number, IV and block count into a CBC-MAC tag in the last block, compared in constant time
 * on decryption. TADCipherAESECB keys an encryptor and a decryptor from an MD5 digest and treats
 * every block as data. Until Initialize succeeds, Process and the batch calls report
 * kNotInitialized.
 */
#include "crypto/cipher.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/byte_order.h"
#include "base/secret_string.h"
#include "crypto/ciphers.h"
#include "crypto/kdf.h"
#include "crypto/md5.h"

namespace imgsync::crypto {
namespace {

using base::PutBE32;
using base::Xor16;

// Null selects CurrentLocalDateTime; atomic so SetDateTimeSource may swap it while other threads
// call NextIV.
std::atomic<DateTimeSource> g_date_time_source{nullptr};

// Looks at every byte whatever the first difference, so the time taken says
// nothing about where a forged tag went wrong.
bool TagsEqual(const uint8_t* a, const uint8_t* b) {
  // volatile keeps the compiler from turning the OR loop into an early-exit comparison.
  volatile uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

bool SupportedKeyBits(int key_bits) {
  return key_bits == 128 || key_bits == 192 || key_bits == 256;
}

// Key sizes are in bytes; CipherNameList and FindCipherByPrefix walk the rows in this order.
constexpr TADCipherReg kRegistry[kCipherCount] = {
    {CipherClass::kAES, 16, "aes-128"},        {CipherClass::kAES, 24, "aes-192"},
    {CipherClass::kAES, 32, "aes-256"},        {CipherClass::kAESCTR, 16, "aes-ctr-128"},
    {CipherClass::kAESCTR, 24, "aes-ctr-192"}, {CipherClass::kAESCTR, 32, "aes-ctr-256"},
    {CipherClass::kAESECB, 16, "aes-ecb-128"}, {CipherClass::kAESECB, 24, "aes-ecb-192"},
    {CipherClass::kAESECB, 32, "aes-ecb-256"},
};

// Folds only A to Z, so matching does not depend on the locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// ---- clock
// -------------------------------------------------------------------------

double CurrentLocalDateTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto whole_second = floor<seconds>(now);
  // Converting to local time costs more than a whole page transform, so the day
  // count of the current second is kept; a zone change takes effect on the next
  // second.
  thread_local std::time_t cached_second = -1;
  thread_local double cached_day_count = 0;
  const std::time_t t = system_clock::to_time_t(whole_second);
  if (t != cached_second) {
    std::tm local{};
    localtime_r(&t, &local);
    const sys_days day{year{local.tm_year + 1900} / month(static_cast<unsigned>(local.tm_mon + 1)) /
                       static_cast<unsigned>(local.tm_mday)};
    // Day count from 1899-12-30 plus the fraction of the local day: 1900-01-01 at 12:00:00 gives 2
    // + 43200 / 86400 = 2.5.
    constexpr sys_days kEpoch{year{1899} / December / 30};
    const double second_of_day = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
    cached_day_count = static_cast<double>((day - kEpoch).count()) + second_of_day / 86400.0;
    cached_second = t;
  }
  // The sub-second part comes from now itself, not the cache: 0.25 s past the second adds 0.25 /
  // 86400.
  return cached_day_count + duration<double>(now - whole_second).count() / 86400.0;
}

// Returns the previous source so a caller can restore it; null returns to the local clock.
DateTimeSource SetDateTimeSource(DateTimeSource source) {
  return g_date_time_source.exchange(source);
}

// ---- TADCipher: page by page, for ciphers that gain nothing from a batch

ProcessStatus TADCipher::EncryptBatch(const PageJob* jobs, size_t job_count, uint32_t block_count) {
  // Any status other than kNotInitialized lets the loop go on, and the batch then reports kDone.
  for (size_t i = 0; i < job_count; ++i) {
    const ProcessStatus status =
        Process(jobs[i].src, jobs[i].dst, true, jobs[i].page_number, block_count);
    if (status == ProcessStatus::kNotInitialized) return status;
  }
  return ProcessStatus::kDone;
}

void TADCipher::DecryptBatch(const PageJob* jobs, size_t job_count, uint32_t block_count,
                             ProcessStatus* statuses) {
  for (size_t i = 0; i < job_count; ++i) {
    statuses[i] = Process(jobs[i].src, jobs[i].dst, false, jobs[i].page_number, block_count);
  }
}

// ---- TADCipherAESBase
// --------------------------------------------------------------

void TADCipherAESBase::Clear() {
  e_.reset();
  a_.reset();
  r_.reset();
}

bool TADCipherAESBase::InstallDerivedKeys(const uint8_t* password, size_t password_len,
                                          const uint8_t* salt, size_t salt_len, int key_bits,
                                          bool with_authentication) {
  // Clearing first means a failed call leaves no key from an earlier Initialize behind.
  Clear();
  if (!SupportedKeyBits(key_bits) || salt == nullptr || salt_len < kSaltSize) return false;
  const size_t key_length = static_cast<size_t>(key_bits) / 8;
  uint8_t key[32];
  // Each slot gets its own key, derived under its label into the shared 32-byte buffer, which
  // holds the largest key of 256 bits.
  auto install = [&](uint8_t label, std::optional<TADBlockAESCryptor>& slot) {
    if (!DeriveKey(password, password_len, salt, label, key_length, key)) return false;
    slot.emplace();
    return slot->SetKey(key, key_bits, true);
  };
  // The && chain stops at the first failure, a_ is derived only with authentication, and Clear
  // then drops any slot already keyed so no partial set survives; the key buffer is wiped on both
  // paths.
  bool ok = install(kLabelEncryption, e_) &&
            (!with_authentication || install(kLabelAuthentication, a_)) &&
            install(kLabelGenerator, r_);
  base::SecureZero(key, sizeof(key));
  if (!ok) Clear();
  return ok;
}

bool TADCipherAESBase::NextIV(uint8_t iv[16]) {
  if (!r_) return false;
  DateTimeSource source = g_date_time_source.load();
  const double now = source != nullptr ? source() : CurrentLocalDateTime();
  const uint64_t bits = std::bit_cast<uint64_t>(now);
  uint8_t dt[16] = {};
  // The double's bits are laid out least significant byte first whatever the host order; bytes 8
  // to 15 stay zero.
  for (int i = 0; i < 8; ++i) dt[i] = static_cast<uint8_t>(bits >> (8 * i));
  uint8_t i_block[16], tmp[16];
  r_->EncryptBlock(dt, i_block);
  Xor16(v_.data(), i_block, v_.data());
  r_->EncryptBlock(v_.data(), iv);
  Xor16(iv, i_block, tmp);
  r_->EncryptBlock(tmp, v_.data());
  return true;
}

// ---- TADCipherAES
// ------------------------------------------------------------------

void TADCipherAES::Initialize(const uint8_t* password, size_t password_len, const uint8_t* salt,
                              size_t salt_len, int key_bits) {
  (void)InstallDerivedKeys(password, password_len, salt, salt_len, key_bits, true);
}

ProcessStatus TADCipherAES::Process(const uint8_t* src, uint8_t* dst, bool encrypt,
                                    uint32_t page_number, uint32_t block_count) {
  // A page is IV block, data blocks, tag block, so fewer than two blocks cannot hold one;
  // block_count 256 gives 254 data blocks and the tag at byte 4080.
  if (!e_ || !a_ || block_count < 2) return ProcessStatus::kNotInitialized;
  const size_t data_blocks = block_count - 2;
  uint8_t iv[16];
  if (encrypt) {
    if (!NextIV(iv)) return ProcessStatus::kNotInitialized;
  } else {
    std::memcpy(iv, src, 16);
  }
  // The counter prefix is BE32(page) || IV bytes 0 to 7; the MAC starts from BE32(page) || IV
  // bytes 8 to 15 || BE32(block_count) and then absorbs the IV, so decrypting under another page
  // number or length yields a different tag.
  uint8_t ctr_prefix[12], mac_first[16], tag[16];
  PutBE32(ctr_prefix, page_number);
  std::memcpy(ctr_prefix + 4, iv, 8);
  PutBE32(mac_first, page_number);
  std::memcpy(mac_first + 4, iv + 8, 8);
  PutBE32(mac_first + 12, block_count);

  if (encrypt) {
    std::memcpy(dst, iv, 16);
    AESCtrWithCbcMac(*e_, *a_, ctr_prefix, mac_first, iv, src, dst + 16, data_blocks, true,
                     dst + 16 * (data_blocks + 1));
    return ProcessStatus::kDone;
  }
  AESCtrWithCbcMac(*e_, *a_, ctr_prefix, mac_first, iv, src + 16, dst, data_blocks, false, tag);
  // The trailing IV and tag slots of dst are zeroed before the tag check, so dst holds the
  // decrypted data whatever the outcome.
  std::memset(dst + 16 * data_blocks, 0, 32);
  return TagsEqual(tag, src + 16 * (data_blocks + 1)) ? ProcessStatus::kDone
                                                      : ProcessStatus::kAuthFailed;
}

size_t TADCipherAES::BatchPages() const {
  // Interleaving lanes pays off only when both chains run on the AES instructions; r_ is required
  // because EncryptBatch draws IVs from it.
  return e_ && a_ && r_ && e_->uses_aesni() && a_->uses_aesni() ? kAESBatchLanes : 1;
}

ProcessStatus TADCipherAES::EncryptBatch(const PageJob* jobs, size_t job_count,
                                         uint32_t block_count) {
  if (!e_ || !a_ || !r_ || block_count < 2) return ProcessStatus::kNotInitialized;
  const size_t data_blocks = block_count - 2;
  // Chunks of up to kAESBatchLanes pages: 10 jobs run as 4, 4 and 2 lanes.
  for (size_t first = 0; first < job_count; first += kAESBatchLanes) {
    const size_t lanes = std::min(kAESBatchLanes, job_count - first);
    uint8_t ctr_prefix[kAESBatchLanes][12], mac_first[kAESBatchLanes][16];
    AESCtrMacJob macs[kAESBatchLanes];
    for (size_t j = 0; j < lanes; ++j) {
      const PageJob& job = jobs[first + j];
      // NextIV writes straight into the page's first block, which then also serves as mac_second;
      // IVs are drawn in job order.
      uint8_t* iv = job.dst;  // the region starts with its IV
      (void)NextIV(iv);       // r_ checked above
      PutBE32(ctr_prefix[j], job.page_number);
      std::memcpy(ctr_prefix[j] + 4, iv, 8);
      PutBE32(mac_first[j], job.page_number);
      std::memcpy(mac_first[j] + 4, iv + 8, 8);
      PutBE32(mac_first[j] + 12, block_count);
      macs[j] = {ctr_prefix[j], mac_first[j], iv,
                 job.src,       job.dst + 16, job.dst + 16 * (data_blocks + 1)};
    }
    AESCtrWithCbcMacBatch(*e_, *a_, macs, lanes, data_blocks, true);
  }
  return ProcessStatus::kDone;
}

void TADCipherAES::DecryptBatch(const PageJob* jobs, size_t job_count, uint32_t block_count,
                                ProcessStatus* statuses) {
  if (!e_ || !a_ || block_count < 2) {
    for (size_t i = 0; i < job_count; ++i) statuses[i] = ProcessStatus::kNotInitialized;
    return;
  }
  const size_t data_blocks = block_count - 2;
  for (size_t first = 0; first < job_count; first += kAESBatchLanes) {
    const size_t lanes = std::min(kAESBatchLanes, job_count - first);
    uint8_t ctr_prefix[kAESBatchLanes][12], mac_first[kAESBatchLanes][16];
    uint8_t tags[kAESBatchLanes][16];
    AESCtrMacJob macs[kAESBatchLanes];
    for (size_t j = 0; j < lanes; ++j) {
      const PageJob& job = jobs[first + j];
      const uint8_t* iv = job.src;
      PutBE32(ctr_prefix[j], job.page_number);
      std::memcpy(ctr_prefix[j] + 4, iv, 8);
      PutBE32(mac_first[j], job.page_number);
      std::memcpy(mac_first[j] + 4, iv + 8, 8);
      PutBE32(mac_first[j] + 12, block_count);
      // Tags go to a local array so each can be compared with the stored one after the batch call.
      macs[j] = {ctr_prefix[j], mac_first[j], iv, job.src + 16, job.dst, tags[j]};
    }
    AESCtrWithCbcMacBatch(*e_, *a_, macs, lanes, data_blocks, false);
    for (size_t j = 0; j < lanes; ++j) {
      const PageJob& job = jobs[first + j];
      // As in Process, the trailing 32 bytes are zeroed and each page gets its own status.
      std::memset(job.dst + 16 * data_blocks, 0, 32);
      statuses[first + j] = TagsEqual(tags[j], job.src + 16 * (data_blocks + 1))
                                ? ProcessStatus::kDone
                                : ProcessStatus::kAuthFailed;
    }
  }
}

// ---- TADCipherAESCTR
// ---------------------------------------------------------------

void TADCipherAESCTR::Initialize(const uint8_t* password, size_t password_len, const uint8_t* salt,
                                 size_t salt_len, int key_bits) {
  (void)InstallDerivedKeys(password, password_len, salt, salt_len, key_bits, false);
}

// The keystream depends only on the IV: AESCtrXor takes its first 12 bytes as prefix with counters
// from 0, so IV bytes 12 to 15 are stored but do not affect the keystream.
ProcessStatus TADCipherAESCTR::Process(const uint8_t* src, uint8_t* dst, bool encrypt,
                                       uint32_t /*page_number*/, uint32_t block_count) {
  if (!e_ || block_count < 1) return ProcessStatus::kNotInitialized;
  const size_t data_blocks = block_count - 1;
  uint8_t iv[16];
  if (encrypt) {
    if (!NextIV(iv)) return ProcessStatus::kNotInitialized;
    std::memcpy(dst, iv, 16);
    AESCtrXor(*e_, iv, 0, src, dst + 16, data_blocks);
    return ProcessStatus::kDone;
  }
  std::memcpy(iv, src, 16);
  AESCtrXor(*e_, iv, 0, src + 16, dst, data_blocks);
  std::memset(dst + 16 * data_blocks, 0, 16);
  // With no tag nothing can be checked, so decryption reports kUnverified.
  return ProcessStatus::kUnverified;
}

// ---- TADCipherAESECB
// ---------------------------------------------------------------

void TADCipherAESECB::Clear() {
  encryptor_.reset();
  decryptor_.reset();
}

void TADCipherAESECB::Initialize(const uint8_t* password, size_t password_len, const uint8_t* salt,
                                 size_t salt_len, int key_bits) {
  Clear();
  // Same input checks as InstallDerivedKeys; a failure leaves both cryptors empty.
  if (!SupportedKeyBits(key_bits) || salt == nullptr || salt_len < kSaltSize) return;
  TADMD5Hash md5;
  md5.Update(password, password_len);
  md5.Update(salt, kSaltSize);
  TADMD5Hash::Digest m = md5.Final();
  uint8_t key[32];
  // The 16-byte digest is the whole 128-bit key and is repeated to fill a 256-bit one.
  std::memcpy(key, m.data(), 16);
  std::memcpy(key + 16, m.data(), 16);  // 24-byte keys use the first 8 of these
  encryptor_.emplace();
  decryptor_.emplace();
  // Each direction needs its own schedule, since decryption uses the equivalent inverse cipher's
  // round keys.
  if (!encryptor_->SetKey(key, key_bits, true) || !decryptor_->SetKey(key, key_bits, false)) {
    Clear();
  }
  base::SecureZero(key, sizeof(key));
  base::SecureZero(m.data(), m.size());
}

ProcessStatus TADCipherAESECB::Process(const uint8_t* src, uint8_t* dst, bool encrypt,
                                       uint32_t /*page_number*/, uint32_t block_count) {
  // Every one of the block_count blocks is data, with no IV or tag.
  const std::optional<TADBlockAESCryptor>& cryptor = encrypt ? encryptor_ : decryptor_;
  if (!cryptor) return ProcessStatus::kNotInitialized;
  if (encrypt) {
    cryptor->EncryptBlocks(src, dst, block_count);
  } else {
    cryptor->DecryptBlocks(src, dst, block_count);
  }
  return ProcessStatus::kUnverified;
}

// ---- registry
// ----------------------------------------------------------------------

int EnvelopeSize(CipherClass cls) {
  // kNone has no envelope and falls through to 0.
  switch (cls) {
    case CipherClass::kAES:
      return TADCipherAES::EnvelopeSize();
    case CipherClass::kAESCTR:
      return TADCipherAESCTR::EnvelopeSize();
    case CipherClass::kAESECB:
      return TADCipherAESECB::EnvelopeSize();
    case CipherClass::kNone:
      break;
  }
  return 0;
}

std::unique_ptr<TADCipher> CreateCipher(CipherClass cls) {
  switch (cls) {
    case CipherClass::kAES:
      return std::make_unique<TADCipherAES>();
    case CipherClass::kAESCTR:
      return std::make_unique<TADCipherAESCTR>();
    case CipherClass::kAESECB:
      return std::make_unique<TADCipherAESECB>();
    case CipherClass::kNone:
      break;
  }
  return nullptr;
}

const TADCipherReg* CipherRegistry() { return kRegistry; }

// Matches a registry name followed by a colon, ignoring ASCII case; prefix_length excludes the
// colon, so AES-256:secret sets kAES, 32 and 7. The length check keeps text[name_length] within
// the given length.
bool FindCipherByPrefix(const char* text, size_t length, CipherClass* cls, int* key_size,
                        size_t* prefix_length) {
  if (text == nullptr) return false;
  for (const TADCipherReg& row : kRegistry) {
    const size_t name_length = std::strlen(row.Name);
    if (length < name_length + 1 || text[name_length] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < name_length && same; ++i) {
      same = AsciiLower(text[i]) == AsciiLower(row.Name[i]);
    }
    if (!same) continue;
    if (cls != nullptr) *cls = row.Class;
    if (key_size != nullptr) *key_size = row.KeySize;
    if (prefix_length != nullptr) *prefix_length = name_length;
    return true;
  }
  return false;
}

std::string CipherNameList() {
  // Builds aes-128;aes-192;... in registry order.
  std::string list;
  for (const TADCipherReg& row : kRegistry) {
    if (!list.empty()) list += ';';
    list += row.Name;
  }
  return list;
}

// key_size is in bytes as in the registry, so (kAES, 128) finds nothing.
std::optional<std::string> CipherNameOf(CipherClass cls, int key_size) {
  for (const TADCipherReg& row : kRegistry) {
    if (row.Class == cls && row.KeySize == key_size) return std::string(row.Name);
  }
  return std::nullopt;
}

}  // namespace imgsync::crypto
