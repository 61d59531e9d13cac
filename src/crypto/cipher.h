// Page-region ciphers and their registry. A cipher transforms one region of 16-byte
// blocks of one database page; the page codec picks a cipher by name and calls it for
// every page it reads or writes.
#ifndef IMGSYNC_CRYPTO_CIPHER_H_
#define IMGSYNC_CRYPTO_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace imgsync::crypto {

// Status of TADCipher::Process.
enum class ProcessStatus : int {
  kDone = 0,            // transformed (and, for authenticated decoding, verified)
  kAuthFailed = 1,      // authenticated decoding: tag mismatch; plaintext written anyway
  kNotInitialized = 2,  // a needed cryptor is missing; nothing written
  kUnverified = 3,      // transformed, but the cipher cannot verify it
};

// The registered cipher classes.
enum class CipherClass : int { kNone = 0, kAES, kAESCTR, kAESECB };

class TADCipher {
 public:
  virtual ~TADCipher() = default;  // implementations call Clear()
  // Frees all key material; the cipher is uninitialised afterwards.
  virtual void Clear() = 0;
  // Derives and installs the keys. Clears first; an unsupported key_bits leaves it cleared.
  virtual void Initialize(const uint8_t* password, size_t password_len, const uint8_t* salt,
                          size_t salt_len, int key_bits) = 0;
  // Transforms block_count 16-byte blocks from src to dst (distinct buffers). Allocates
  // nothing. A region too small for the class's envelope (kAES: fewer than 2 blocks,
  // kAESCTR: none) returns kNotInitialized and writes nothing. The ciphers live in
  // crypto/ciphers.h.
  virtual ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool encrypt,
                                uint32_t page_number, uint32_t block_count) = 0;

  // One region of EncryptBatch: src and dst as for Process, distinct from every other
  // job's buffers.
  struct PageJob {
    const uint8_t* src;
    uint8_t* dst;
    uint32_t page_number;
  };
  // How many pages EncryptBatch encodes together to better effect than Process page by
  // page; 1 when batching gains nothing (the caller then encodes one page at a time). The
  // answer may change when the keys do.
  virtual size_t BatchPages() const { return 1; }
  // Writes exactly what Process(src, dst, true, page_number, block_count) on each job in
  // turn would. kNotInitialized where Process would refuse; this version then stops there,
  // with the jobs before it encoded.
  virtual ProcessStatus EncryptBatch(const PageJob* jobs, size_t job_count, uint32_t block_count);
  // Decodes each job as Process(src, dst, false, page_number, block_count) would, and stores
  // that call's status in statuses[i]; BatchPages() tells how many gain from going together.
  // A refused job (kNotInitialized) has nothing written, like Process.
  virtual void DecryptBatch(const PageJob* jobs, size_t job_count, uint32_t block_count,
                            ProcessStatus* statuses);
};

// Bytes a class needs reserved at the end of every page (32, 16 or 0).
int EnvelopeSize(CipherClass cls);
// A new, uninitialised cipher of the class; nullptr for kNone.
std::unique_ptr<TADCipher> CreateCipher(CipherClass cls);

struct TADCipherReg {
  CipherClass Class;
  int KeySize;  // bytes
  const char* Name;
};
inline constexpr int kCipherCount = 9;
// The nine registry rows, in order.
const TADCipherReg* CipherRegistry();

// Looks for "<registered name>:" at the start of text (name compared ignoring ASCII case).
bool FindCipherByPrefix(const char* text, size_t length, CipherClass* cls, int* key_size,
                        size_t* prefix_length);
// The nine names in registry order joined by ";".
std::string CipherNameList();
// Name of the first row with this class and key size.
std::optional<std::string> CipherNameOf(CipherClass cls, int key_size);

}  // namespace imgsync::crypto

#endif  // IMGSYNC_CRYPTO_CIPHER_H_
