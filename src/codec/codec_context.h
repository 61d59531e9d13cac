// The codec state of one database file and the page transform that SQLite's page images go through
// on their way to and from the disk.
#ifndef IMGSYNC_CODEC_CODEC_CONTEXT_H_
#define IMGSYNC_CODEC_CODEC_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "crypto/cipher.h"

namespace imgsync::codec {

// Codes of the errors the codec records.
inline constexpr int kCodecCipherFailure = 1602;    // no cipher, bad region, cipher failure
inline constexpr int kCodecInvalidPassword = 1603;  // wrong or empty password, damaged page
inline constexpr int kCodecNotEncrypted = 1604;     // the file is a plain SQLite file

// Operation codes of CodecPage.
inline constexpr int kCodecDecode0 = 0;
inline constexpr int kCodecDecode2 = 2;
inline constexpr int kCodecDecode = 3;         // page read from the file, the WAL or a journal
inline constexpr int kCodecEncodeMain = 6;     // page written to the database file or the WAL
inline constexpr int kCodecEncodeJournal = 7;  // page written to a rollback journal

inline constexpr int kSaltLength = 16;
// Bytes 0-15 of a plain SQLite file.
inline constexpr char kSqliteMagic[] = "SQLite format 3";  // 15 characters and the zero byte

// A page size SQLite can use: a power of two from 512 to 65536.
inline bool IsPageSize(int64_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }
// The page size field of a database header (bytes 16-17; 1 means 65536).
inline uint32_t HeaderPageSizeOf(const uint8_t* header) {
  const uint32_t v = (uint32_t{header[16]} << 8) | header[17];
  return v == 1 ? 65536 : v;
}

// A password copy that is wiped when it is replaced or freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  void Assign(const void* data, size_t length);
  void Wipe();
  const uint8_t* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool Equals(const void* data, size_t length) const;

 private:
  std::vector<uint8_t> bytes_;
};

// One direction's key: the password, the cipher it selects, and the cipher instance (created and
// initialised lazily by the first page that needs it).
struct KeyContext {
  bool needs_init = false;
  crypto::CipherClass cipher_class = crypto::CipherClass::kNone;
  std::unique_ptr<crypto::TADCipher> cipher;
  int key_size = 0;  // bytes; 0: pages pass unchanged
  SecretBytes password;
  int envelope_size = 0;
};

// Everything the codec keeps for one database file. Owned by the file it belongs to and freed with
// it (CodecFree); never shared between files or threads.
struct CodecContext {
  uint32_t page_size = 0;
  uint8_t salt[kSaltLength] = {};
  std::vector<uint8_t> buffer;  // grows to the page size, never shrinks
  KeyContext read;              // decodes
  KeyContext write;             // encodes
  std::string last_error;       // already carries the "Cipher: " prefix; empty: none
  int last_error_code = 0;

  // While a password change runs: pages written since it began are encoded with the write context,
  // so reading them back must use that context too (a page spilled from the cache and fetched
  // again, or a WAL frame of the change).
  bool change_in_progress = false;
  std::unordered_set<uint32_t> changed_pages;
  // The page whose journal image was read last: SQLite writes it back to the database file next
  // when it rolls a transaction back, and that copy must be encoded like the journal image (with
  // the read context), or a rolled-back change would leave new-password pages.
  uint32_t restoring_page = 0;
};

// Stores the password (the whole text, any cipher prefix included) and the cipher it selects; an
// empty text leaves the context without cipher. Sets the needs-initialisation flag.
void AssignPassword(KeyContext& key, const void* password, size_t length);

// Stores "Cipher: " + text with code; a null text clears the record.
void RecordError(CodecContext& ctx, const char* text, int code);

// Transforms one region of a page with key; on failure records the reason and returns false.
// raw_page is the page as it came from the disk (checked for the plain-file magic).
[[nodiscard]] bool TransformRegion(CodecContext& ctx, KeyContext& key, bool encrypt,
                                   uint32_t page_number, uint8_t* dst, const uint8_t* src,
                                   size_t length, const uint8_t* raw_page);

// The page hook. Decoding (op 0, 2, 3) rewrites page in place and returns it; encoding (op 6, 7)
// returns the context's buffer and leaves page untouched; other ops return page. Returns nullptr
// when the page failed; the reason is then recorded in ctx. Never throws. Journal images (op 7) are
// encoded with the read context: a journal restores the file as it was before the transaction, so
// during a password change it must be readable with the old password (which the read context keeps)
// by a rollback or by the next opener of a hot journal. Outside a change both contexts hold the
// same password. decode_with_write: decode with the write context (a page written during a change).
[[nodiscard]] uint8_t* CodecPage(CodecContext& ctx, uint8_t* page, uint32_t page_number, int op,
                                 bool decode_with_write = false);

// The key check of a rollback journal: a short known text encoded with the key that
// encodes the journal's page images, kept in the journal header's unused bytes. The
// tag-less ciphers decode any image under any key without noticing, so only this tells an
// opener whether its key would play the journal back as it was written or as garbage.
inline constexpr size_t kKeyCheckBytes = 256;
// Encodes the check with key into out (kKeyCheckBytes); false when the codec refused.
[[nodiscard]] bool EncodeKeyCheck(CodecContext& ctx, KeyContext& key, uint8_t* out);
// Whether stored (kKeyCheckBytes) decodes under key to the known text.
[[nodiscard]] bool KeyCheckMatches(CodecContext& ctx, KeyContext& key, const uint8_t* stored);

// Creates a new context for a file: zero-filled, with salt and both keys set to password.
std::unique_ptr<CodecContext> NewCodecContext(uint32_t page_size, const uint8_t* salt,
                                              const void* password, size_t length);

// Test hook: replaces the cipher factory (nullptr restores crypto::CreateCipher).
using CipherFactory = std::function<std::unique_ptr<crypto::TADCipher>(crypto::CipherClass)>;
void SetCipherFactoryForTesting(CipherFactory factory);

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_CODEC_CONTEXT_H_
