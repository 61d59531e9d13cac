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

#include "base/secret_string.h"
#include "codec/codec.h"
#include "crypto/cipher.h"

namespace imgsync::codec {

// What a page image goes through, and with which of the context's keys.
enum class PageOp {
  kDecode,            // read context: read from the file, the log or a journal
  kDecodeChanged,     // write context: a page that a password change in progress wrote already
  kEncode,            // write context: written to the database file or the log
  kEncodeForJournal,  // read context: written to a rollback journal (see CodecPage)
};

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

// One direction's key: the password, the cipher it selects, and the cipher instance (created and
// initialised lazily by the first page that needs it).
struct KeyContext {
  bool needs_init = false;
  crypto::CipherClass cipher_class = crypto::CipherClass::kNone;
  std::unique_ptr<crypto::TADCipher> cipher;
  int key_size = 0;             // bytes; 0: pages pass unchanged
  base::SecretString password;  // the whole text, any cipher prefix included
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

// Each error the codec records: its text (behind kErrorPrefix) and its code.
struct KnownError {
  const char* text;
  int code;
};
inline constexpr char kErrorPrefix[] = "Cipher: ";
inline constexpr KnownError kEmptyPassword{"Password must be not empty", kCodecInvalidPassword};
inline constexpr KnownError kOtherPassword{"Invalid password is specified", kCodecInvalidPassword};
inline constexpr KnownError kWrongPasswordOrDamaged{
    "Invalid password is specified or DB is corrupted", kCodecInvalidPassword};
inline constexpr KnownError kJournalOfOtherFile{
    "The journal beside the database belongs to another file", kCodecInvalidPassword};
inline constexpr KnownError kNotEncrypted{"DB is not encrypted", kCodecNotEncrypted};
inline constexpr KnownError kNoCipher{"Algorythm is not assigned", kCodecCipherFailure};
inline constexpr KnownError kBadBlockSize{"Invalid block size", kCodecCipherFailure};
inline constexpr KnownError kCipherRefused{"Failed to initialize algorythm", kCodecCipherFailure};
inline constexpr KnownError kPageSizeChanged{"Page size of an encrypted database cannot be changed",
                                             kCodecCipherFailure};
inline constexpr KnownError kTooFewReservedBytes{
    "Reserved bytes per page are too few for the cipher", kCodecCipherFailure};

// Stores kErrorPrefix + the error's text with its code.
void RecordError(CodecContext& ctx, const KnownError& error);
// The same for an exception's text, always a kCodecCipherFailure.
void RecordFailure(CodecContext& ctx, const char* text);
// Empties the record.
void ClearError(CodecContext& ctx);

// Transforms one region of a page with key; on failure records the reason and returns false.
// raw_page is the page as it came from the disk (checked for the plain-file magic).
[[nodiscard]] bool TransformRegion(CodecContext& ctx, KeyContext& key, bool encrypt,
                                   uint32_t page_number, uint8_t* dst, const uint8_t* src,
                                   size_t length, const uint8_t* raw_page);

// The page hook. Decoding rewrites page in place and returns it; encoding returns the context's
// buffer and leaves page untouched. Returns nullptr when the page failed; the reason is then
// recorded in ctx. Never throws. Journal images are encoded with the read context: a journal
// restores the file as it was before the transaction, so during a password change it must be
// readable with the old password (which the read context keeps) by a rollback or by the next
// opener of a hot journal. Outside a change both contexts hold the same password.
[[nodiscard]] uint8_t* CodecPage(CodecContext& ctx, uint8_t* page, uint32_t page_number, PageOp op);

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
