// Page images in a database file's rollback journal and write-ahead log, and the key check
// that a journal header carries for the opener that finds it left behind.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "codec/codec_context.h"
#include "codec/file_state.h"
#include "codec/raw_file.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec {
namespace {

using base::GetBE32;
using base::PutBE32;

// Journal bytes gathered into one write. A record is three writes (page number, image,
// checksum), so with 1 KB pages a journaled page cost three system calls.
constexpr size_t kJournalBufferBytes = 64 * 1024;
// Below this offset a journal holds its header, whose writes go to the file at once: one of
// them (the header zeroed) is what commits a transaction in the exclusive locking mode.
constexpr int64_t kJournalHeaderArea = 512;

// A journal header: magic, record count, nonce, original size, sector size, page size. The
// rest of the header's sector is unused and ignored by every reader; the codec keeps there,
// behind a marker, the salt its images were encoded with (page 1 of the file may already
// hold another: a password change to no cipher writes the plain magic there) and the key
// check of its images.
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr size_t kJournalHeaderFields = 28;
constexpr uint8_t kKeyCheckMarker[8] = {'i', 'm', 'g', 'k', 'e', 'y', 'c', '1'};
constexpr size_t kJournalSaltAt = kJournalHeaderFields + sizeof kKeyCheckMarker;
constexpr size_t kKeyCheckAt = kJournalSaltAt + kSaltLength;
constexpr size_t kKeyCheckEnd = kKeyCheckAt + kKeyCheckBytes;
// Then, where the header's sector has room, what the database file's first 16 bytes were when
// the journal began and what its transaction makes them (they differ in a password change
// from or to no cipher): a journal is played back only into a file that holds one of the two.
constexpr uint8_t kFileMarker[8] = {'i', 'm', 'g', 'f', 'i', 'l', 'e', '1'};
constexpr size_t kFileBeforeAt = kKeyCheckEnd + sizeof kFileMarker;
constexpr size_t kFileAfterAt = kFileBeforeAt + kSaltLength;
constexpr size_t kFileEnd = kFileAfterAt + kSaltLength;

constexpr int64_t kWalHeaderSize = 32;
constexpr int64_t kWalFrameHeaderSize = 24;

// Whether a journal write is a header. SQLite writes one at a sector boundary, whole, with
// its magic zeroed when it syncs (the magic comes later, in a write of its own); records sit
// at offsets of 4 mod 8, so nothing else is written there in one piece.
bool IsJournalHeader(const uint8_t* bytes, int amount, int64_t offset) {
  static constexpr uint8_t kZero[sizeof kJournalMagic] = {};
  return offset % 512 == 0 && static_cast<size_t>(amount) >= kKeyCheckEnd &&
         (std::memcmp(bytes, kJournalMagic, sizeof kJournalMagic) == 0 ||
          std::memcmp(bytes, kZero, sizeof kZero) == 0) &&
         IsPageSize(GetBE32(bytes + 24));
}

// The sample sum a journal record's checksum adds to its nonce.
uint32_t JournalSampleSum(const uint8_t* image, int page_size) {
  uint32_t sum = 0;
  for (int i = page_size - 200; i > 0; i -= 200) sum += image[i];
  return sum;
}

// Makes salt the context's; the ciphers derive their keys from it.
void UseSalt(CodecContext& ctx, const uint8_t* salt) {
  if (std::memcmp(ctx.salt, salt, kSaltLength) == 0) return;
  std::memcpy(ctx.salt, salt, kSaltLength);
  ctx.read.needs_init = true;
  ctx.write.needs_init = true;
}

}  // namespace

// ---- rollback journal ----

int JournalFile::WriteHeldBack() {
  const int rc = WriteGathered();
  const int batch_rc = main_ != nullptr ? main_->WriteHeldBack() : SQLITE_OK;
  return rc != SQLITE_OK ? rc : batch_rc;
}

int JournalFile::WriteGathered() {
  if (pending_.empty()) return SQLITE_OK;
  const int rc = real_->pMethods->xWrite(real_, pending_.data(), static_cast<int>(pending_.size()),
                                         pending_offset_);
  pending_.clear();
  pending_pages_.clear();
  return rc;
}

bool JournalFile::HoldsBack(uint32_t page_number) const {
  return !pending_.empty() &&
         (page_number == 0 || std::find(pending_pages_.begin(), pending_pages_.end(),
                                        page_number) != pending_pages_.end());
}

int JournalFile::Append(const uint8_t* bytes, int amount, int64_t offset) {
  const bool follows =
      !pending_.empty() && offset == pending_offset_ + static_cast<int64_t>(pending_.size());
  if (!follows || pending_.size() + static_cast<size_t>(amount) > kJournalBufferBytes) {
    if (int rc = WriteGathered(); rc != SQLITE_OK) return rc;
  }
  if (offset < kJournalHeaderArea || static_cast<size_t>(amount) > kJournalBufferBytes) {
    return real_->pMethods->xWrite(real_, bytes, amount, offset);
  }
  try {
    if (pending_.empty()) pending_offset_ = offset;
    pending_.insert(pending_.end(), bytes, bytes + amount);
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return real_->pMethods->xWrite(real_, bytes, amount, offset);
  }
}

bool JournalFile::PageNumberAt(int64_t offset, uint32_t* page_number) {
  uint8_t bytes[4];
  const int64_t end = pending_offset_ + static_cast<int64_t>(pending_.size());
  if (!pending_.empty() && offset >= pending_offset_ && offset + 4 <= end) {
    std::memcpy(bytes, pending_.data() + (offset - pending_offset_), 4);
  } else if (WriteGathered() != SQLITE_OK ||
             real_->pMethods->xRead(real_, bytes, 4, offset) != SQLITE_OK) {
    return false;
  }
  *page_number = GetBE32(bytes);
  return *page_number != 0;
}

int JournalFile::Read(void* buffer, int amount, int64_t offset) {
  if (int rc = WriteHeldBack(); rc != SQLITE_OK) return rc;
  auto* bytes = static_cast<uint8_t*>(buffer);
  CodecContext* ctx = database_context();
  if (main_ != nullptr && main_->journal_foreign() && main_->RefusesChanges()) {
    // Playback would stop at the first image this key cannot decode, with the codec's error
    // for that image; the reason is the key, or a journal of another file.
    return kReadFailure;
  }
  if (ctx != nullptr && amount == 4 && offset == image_end_) {
    // The checksum of the record whose image was just read: SQLite checks it against the
    // decoded image.
    int rc = real_->pMethods->xRead(real_, bytes, amount, offset);
    if (rc == SQLITE_OK) PutBE32(bytes, GetBE32(bytes) - stored_sum_ + plain_sum_);
    return rc;
  }
  uint32_t page_number = 0;
  if (ctx == nullptr || !IsPageSize(amount) || offset % 8 != 4 ||
      !PageNumberAt(offset - 4, &page_number)) {
    return real_->pMethods->xRead(real_, bytes, amount, offset);
  }
  int rc = real_->pMethods->xRead(real_, bytes, amount, offset);
  if (rc != SQLITE_OK) return rc;  // a short read ends playback; nothing to decode
  stored_sum_ = JournalSampleSum(bytes, amount);
  if (!DecodePage(*ctx, bytes, amount, page_number, PageCopy::kSaved)) {
    image_end_ = -1;
    return kReadFailure;
  }
  plain_sum_ = JournalSampleSum(bytes, amount);
  image_end_ = offset + amount;
  ctx->restoring_page = page_number;
  return SQLITE_OK;
}

int JournalFile::Write(const void* buffer, int amount, int64_t offset) {
  // The database file's batch goes first; this file's own bytes stay gathered.
  if (main_ != nullptr) {
    if (int rc = main_->WriteHeldBack(); rc != SQLITE_OK) return rc;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  CodecContext* ctx = database_context();
  if (ctx != nullptr && IsJournalHeader(bytes, amount, offset)) {
    return WriteHeader(*ctx, bytes, amount, offset);
  }
  if (ctx != nullptr && amount == 4 && offset == image_end_) {
    uint8_t sum[4];
    PutBE32(sum, GetBE32(bytes) - plain_sum_ + stored_sum_);
    image_end_ = -1;
    return Append(sum, amount, offset);
  }
  uint32_t page_number = 0;
  if (ctx == nullptr || !IsPageSize(amount) || offset % 8 != 4 ||
      !PageNumberAt(offset - 4, &page_number)) {
    return Append(bytes, amount, offset);
  }
  const uint8_t* out = EncodePage(*ctx, bytes, amount, page_number, PageCopy::kSaved);
  if (out == nullptr) return kWriteFailure;
  plain_sum_ = JournalSampleSum(bytes, amount);
  stored_sum_ = JournalSampleSum(out, amount);
  image_end_ = offset + amount;
  const int rc = Append(out, amount, offset);
  if (rc == SQLITE_OK && !pending_.empty()) pending_pages_.push_back(page_number);
  return rc;
}

int JournalFile::WriteHeader(CodecContext& ctx, const uint8_t* bytes, int amount, int64_t offset) {
  // Records follow under the read context's key, so its check goes with them.
  scratch_.assign(bytes, bytes + amount);
  std::memcpy(scratch_.data() + kJournalHeaderFields, kKeyCheckMarker, sizeof kKeyCheckMarker);
  std::memcpy(scratch_.data() + kJournalSaltAt, ctx.salt, kSaltLength);
  if (!EncodeKeyCheck(ctx, ctx.read, scratch_.data() + kKeyCheckAt)) return kWriteFailure;
  if (static_cast<size_t>(amount) >= kFileEnd) {
    // The journal's first header comes before any page of its transaction reaches the file.
    uint8_t* file = scratch_.data() + kKeyCheckEnd;
    std::memcpy(file, kFileMarker, sizeof kFileMarker);
    if (!main_->ReadRaw(scratch_.data() + kFileBeforeAt, kSaltLength, 0)) {
      std::memset(scratch_.data() + kFileBeforeAt, 0, kSaltLength);  // a new, empty file
    }
    const void* after = ctx.write.key_size != 0 ? static_cast<const void*>(ctx.salt) : kSqliteMagic;
    std::memcpy(scratch_.data() + kFileAfterAt, after, kSaltLength);
  }
  return Append(scratch_.data(), amount, offset);
}

JournalKey CheckJournalKey(sqlite3_vfs* vfs, const std::string& journal_path, CodecContext* key,
                           const uint8_t* file_start) {
  RawFile journal(vfs);
  if (journal.Open(journal_path.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL) !=
      SQLITE_OK) {
    return JournalKey::kNone;
  }
  uint8_t header[kFileEnd];
  sqlite3_int64 size = 0;
  const bool whole =
      journal.FileSize(&size) == SQLITE_OK && size >= static_cast<sqlite3_int64>(kKeyCheckEnd);
  if (!whole || journal.Read(header, kKeyCheckEnd, 0) != SQLITE_OK ||
      std::memcmp(header, kJournalMagic, sizeof kJournalMagic) != 0 ||
      !IsPageSize(GetBE32(header + 24))) {
    return JournalKey::kNone;
  }
  if (file_start != nullptr && size >= static_cast<sqlite3_int64>(kFileEnd) &&
      journal.Read(header + kKeyCheckEnd, kFileEnd - kKeyCheckEnd, kKeyCheckEnd) == SQLITE_OK &&
      std::memcmp(header + kKeyCheckEnd, kFileMarker, sizeof kFileMarker) == 0 &&
      std::memcmp(file_start, header + kFileBeforeAt, kSaltLength) != 0 &&
      std::memcmp(file_start, header + kFileAfterAt, kSaltLength) != 0) {
    // Written for another file (copied here, or left by a database of the same name that
    // was replaced): its pages would overwrite this file's.
    return JournalKey::kOtherFile;
  }
  if (key == nullptr) return JournalKey::kUnchecked;
  CodecContext& ctx = *key;
  if (std::memcmp(header + kJournalHeaderFields, kKeyCheckMarker, sizeof kKeyCheckMarker) == 0) {
    // The journal restores the file as it was under this salt.
    uint8_t salt[kSaltLength];
    std::memcpy(salt, ctx.salt, kSaltLength);
    UseSalt(ctx, header + kJournalSaltAt);
    if (KeyCheckMatches(ctx, ctx.read, header + kKeyCheckAt)) return JournalKey::kMatches;
    UseSalt(ctx, salt);
    return JournalKey::kForeign;
  }
  // A journal without a check (an older writer's): the first record's image tells, for the
  // ciphers that notice a wrong key.
  const int page_size = static_cast<int>(GetBE32(header + 24));
  const int64_t record = GetBE32(header + 20);
  std::vector<uint8_t> image(static_cast<size_t>(page_size));
  uint8_t number[4];
  const bool refused = journal.Read(number, 4, record) == SQLITE_OK &&
                       journal.Read(image.data(), page_size, record + 4) == SQLITE_OK &&
                       !DecodePage(ctx, image.data(), page_size, GetBE32(number), PageCopy::kSaved);
  return refused ? JournalKey::kForeign : JournalKey::kUnchecked;
}

// ---- write-ahead log ----

namespace {

// What an access to the log carries: a page image alone (its frame header is read or written
// on its own), a whole frame (header and image, as recovery reads and some writes come), or
// no image (the log header, a frame header alone).
enum class WalAccess { kNoImage, kImage, kFrame };

WalAccess ClassifyWalAccess(int amount, int64_t offset) {
  if (offset < kWalHeaderSize) return WalAccess::kNoImage;
  const int64_t rel = offset - kWalHeaderSize;
  if (IsPageSize(amount) && rel % (amount + kWalFrameHeaderSize) == kWalFrameHeaderSize) {
    return WalAccess::kImage;
  }
  if (IsPageSize(amount - kWalFrameHeaderSize) && rel % amount == 0) return WalAccess::kFrame;
  return WalAccess::kNoImage;
}

}  // namespace

bool WalFile::FramePageNumber(int64_t offset, uint32_t* page_number) {
  uint8_t bytes[4];
  if (real_->pMethods->xRead(real_, bytes, 4, offset) != SQLITE_OK) return false;
  *page_number = GetBE32(bytes);
  return *page_number != 0;
}

int WalFile::Read(void* buffer, int amount, int64_t offset) {
  if (int rc = WriteHeldBack(); rc != SQLITE_OK) return rc;
  auto* bytes = static_cast<uint8_t*>(buffer);
  CodecContext* ctx = database_context();
  const WalAccess access = ctx != nullptr ? ClassifyWalAccess(amount, offset) : WalAccess::kNoImage;
  uint32_t page_number = 0;
  if (access == WalAccess::kImage && FramePageNumber(offset - kWalFrameHeaderSize, &page_number)) {
    int rc = real_->pMethods->xRead(real_, bytes, amount, offset);
    if (rc != SQLITE_OK) return rc;
    return DecodePage(*ctx, bytes, amount, page_number, PageCopy::kLive) ? SQLITE_OK : kReadFailure;
  }
  if (access == WalAccess::kFrame) {
    const int64_t page_size = amount - kWalFrameHeaderSize;
    // A whole frame, read while recovering the log. A frame that does not decode (one of an
    // older log generation, or damaged) is handed out as stored: its checksum then fails
    // and recovery stops there, as it would without the codec.
    int rc = real_->pMethods->xRead(real_, bytes, amount, offset);
    if (rc != SQLITE_OK) return rc;
    page_number = GetBE32(bytes);
    if (page_number != 0) {
      scratch_.assign(bytes + kWalFrameHeaderSize, bytes + amount);
      if (DecodePage(*ctx, scratch_.data(), static_cast<int>(page_size), page_number,
                     PageCopy::kLive)) {
        std::memcpy(bytes + kWalFrameHeaderSize, scratch_.data(), scratch_.size());
      } else {
        ClearError(*ctx);
      }
    }
    return SQLITE_OK;
  }
  return real_->pMethods->xRead(real_, bytes, amount, offset);
}

int WalFile::Write(const void* buffer, int amount, int64_t offset) {
  if (int rc = WriteHeldBack(); rc != SQLITE_OK) return rc;
  if (main_ != nullptr && main_->RefusesKeylessWrites()) return kWriteFailure;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  CodecContext* ctx = database_context();
  const WalAccess access = ctx != nullptr ? ClassifyWalAccess(amount, offset) : WalAccess::kNoImage;
  uint32_t page_number = 0;
  if (access == WalAccess::kImage && FramePageNumber(offset - kWalFrameHeaderSize, &page_number)) {
    const uint8_t* out = EncodePage(*ctx, bytes, amount, page_number, PageCopy::kLive);
    if (out == nullptr) return kWriteFailure;
    return real_->pMethods->xWrite(real_, out, amount, offset);
  }
  if (access == WalAccess::kFrame && GetBE32(bytes) != 0) {
    const int64_t page_size = amount - kWalFrameHeaderSize;
    const uint8_t* out = EncodePage(*ctx, bytes + kWalFrameHeaderSize, static_cast<int>(page_size),
                                    GetBE32(bytes), PageCopy::kLive);
    if (out == nullptr) return kWriteFailure;
    scratch_.assign(bytes, bytes + kWalFrameHeaderSize);
    scratch_.insert(scratch_.end(), out, out + page_size);
    return real_->pMethods->xWrite(real_, scratch_.data(), amount, offset);
  }
  return real_->pMethods->xWrite(real_, bytes, amount, offset);
}

}  // namespace imgsync::codec
