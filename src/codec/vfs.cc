// Which accesses carry page images (SQLite 3.40, non-mmap io methods):
// - database file: page-sized accesses at multiples of the page size; page 1 is
// also read
//   in part (100 header bytes at open, 16 bytes at offset 24);
// - rollback journal: each record is a 4-byte page number, the page image (one
// access at an
//   offset = 4 mod 8) and a 4-byte checksum;
// - WAL: a 32-byte header, then frames of a 24-byte header (page number first)
// and the page
//   image; frames are written in two parts, read whole during recovery, and a
//   page image may be rewritten in place without its header.
// Page sizes are powers of two from 512 to 65536, so an access's size and
// offset tell which kind it is without knowing the page size in advance.
#include "codec/vfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "codec/attach_key.h"
#include "base/byte_order.h"
#include "crypto/ciphers.h"
#include "codec/codec.h"
#include "codec/codec_context.h"
#include "crypto/transient_cipher.h"

namespace imgsync::codec {
namespace {

// What a page the codec refused turns into. An I/O error fails the statement
// and leaves the connection usable once the fault is gone; never
// SQLITE_IOERR_SHORT_READ, which SQLite takes for success.
constexpr int kReadFailure = SQLITE_IOERR_READ;
constexpr int kWriteFailure = SQLITE_IOERR_WRITE;

// Main database pages encoded together (see FileState::Flush).
constexpr int kBatchPages = static_cast<int>(crypto::kAESBatchLanes);

// Journal bytes gathered into one write. A record is three writes (page number, image,
// checksum), so with 1 KB pages a journaled page cost three system calls.
constexpr size_t kJournalBufferBytes = 64 * 1024;
// Below this offset a journal holds its header, whose writes go to the file at once: one
// of them (the header zeroed) is what commits a transaction in the exclusive locking mode.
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

constexpr int64_t kWalHeaderSize = 32;
constexpr int64_t kWalFrameHeaderSize = 24;

sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs;

using base::GetBE32;
using base::PutBE32;

// Whether a journal write is a header. SQLite writes one at a sector boundary, whole, with
// its magic zeroed when it syncs (the magic comes later, in a write of its own); records
// sit at offsets of 4 mod 8, so nothing else is written there in one piece.
bool IsJournalHeader(const uint8_t* bytes, int amount, int64_t offset) {
  static constexpr uint8_t kZero[sizeof kJournalMagic] = {};
  return offset % 512 == 0 && static_cast<size_t>(amount) >= kKeyCheckEnd &&
         (std::memcmp(bytes, kJournalMagic, sizeof kJournalMagic) == 0 ||
          std::memcmp(bytes, kZero, sizeof kZero) == 0) &&
         IsPageSize(base::GetBE32(bytes + 24));
}

// The sample sum a journal record's checksum adds to its nonce.
uint32_t JournalSampleSum(const uint8_t* image, int page_size) {
  uint32_t sum = 0;
  for (int i = page_size - 200; i > 0; i -= 200) sum += image[i];
  return sum;
}

// kTransient: SQLite's scratch files (temp databases and their journals, statement
// journals, sorter and materialisation files), which hold plain page images of whatever
// they were filled from: encrypted under a key that dies with the process.
enum class Kind { kPassThrough, kMain, kJournal, kWal, kTransient };

constexpr int kTransientFiles = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                                SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;

class FileState;

// The object SQLite allocates for each file: our header, then the "unix" file.
struct CodecFile {
  sqlite3_file base;
  FileState* state;
  sqlite3_file* real;
};

constexpr size_t RealOffset() { return (sizeof(CodecFile) + 15) & ~size_t{15}; }

class FileState final : public CodecMainFile {
 public:
  FileState(Kind kind, sqlite3_file* real, FileState* main)
      : kind_(kind), real_(real), main_(main) {}
  // SQLite closes a journal before its database file; should it not, neither keeps a
  // pointer to the other.
  ~FileState() override {
    if (main_ != nullptr && main_->journal_ == this) main_->journal_ = nullptr;
    if (journal_ != nullptr) journal_->main_ = nullptr;
  }

  // Whoever reaches for the context may change its keys: pages accepted with
  // the old ones are written first.
  std::unique_ptr<CodecContext>& Context() override {
    DeferFlush();
    return ctx_;
  }
  uint32_t HeaderPageSize() const override { return header_page_size_; }
  bool ReadRaw(void* buffer, int amount, int64_t offset) override {
    DeferFlush();
    return real_->pMethods->xRead(real_, buffer, amount, offset) == SQLITE_OK;
  }

  void CheckKeyAgainstJournal() override;
  // Keyed when SQLite opened it (an ATTACH with a key): the reserved bytes its cipher needs
  // are still to be asked of the database, which the open could not reach.
  bool reserve_pending() const { return reserve_pending_; }
  void set_reserve_pending(bool on) { reserve_pending_ = on; }
  // Whether the file must be neither read nor changed: a journal that the key cannot
  // decode still lies beside it. Records the codec's error when so.
  bool RefusesChanges();
  // Removes a password change's leftover rebuild file beside this database.
  void RemoveStaleRebuildFile();
  // Makes salt the file's (this file has a context).
  void UseSalt(const uint8_t* salt);

  int Read(void* buffer, int amount, int64_t offset);
  int Write(const void* buffer, int amount, int64_t offset);
  // The database file's name as SQLite opened it (main files only).
  void set_path(const char* path) { path_ = path != nullptr ? path : ""; }
  // Transient files only, before the first read or write.
  void StartTransient() { transient_.emplace(sqlite3_randomness); }

  // Writes whatever this file or the one it belongs to holds back, so that every caller
  // sees the file as written: a database file's batch; a journal's gathered bytes, then
  // its database's batch. The result is the first failure (or one kept by DeferFlush),
  // which the operation that called Flush must return: until then SQLite believes those
  // writes succeeded.
  [[nodiscard]] int Flush();
  // Main database file: encodes and writes the pages Write accepted into the batch, in
  // the order they came. Every page is written even when one fails.
  [[nodiscard]] int FlushBatch();
  // Flush for callers that cannot return a result: a failure is kept for the
  // next Flush.
  void DeferFlush() {
    if (int rc = Flush(); rc != SQLITE_OK) deferred_rc_ = rc;
  }
  // The database has a write-ahead log: its checkpoints write pages that no
  // call with a heeded result may follow, so every page goes straight to disk.
  void StopBatching() { batching_allowed_ = false; }

  Kind kind() const { return kind_; }
  // Links a journal with its database file both ways, for the order of their writes.
  void AttachJournal(FileState* journal) {
    journal_ = journal;
    journal->main_ = this;
  }
  sqlite3_file* real() const { return real_; }
  void set_pragma_owner(sqlite3* db) { pragma_owner_ = db; }
  // "PRAGMA key" or "PRAGMA rekey" (rekey set) with value; fills args[0] with
  // the error text on failure.
  int KeyPragma(bool rekey, const char* value, char** message);

 private:
  // The database file's context, for this file or the one a journal/WAL belongs
  // to.
  CodecContext* Ctx() const {
    const FileState* owner = kind_ == Kind::kMain ? this : main_;
    return owner ? owner->ctx_.get() : nullptr;
  }
  int ReadMain(uint8_t* buffer, int amount, int64_t offset);
  int WriteMain(const uint8_t* buffer, int amount, int64_t offset);
  int ReadJournal(uint8_t* buffer, int amount, int64_t offset);
  int WriteJournal(const uint8_t* buffer, int amount, int64_t offset);
  int ReadWal(uint8_t* buffer, int amount, int64_t offset);
  int WriteWal(const uint8_t* buffer, int amount, int64_t offset);
  int ReadTransient(uint8_t* buffer, int amount, int64_t offset);
  int WriteTransient(const uint8_t* buffer, int amount, int64_t offset);
  // Decodes one image read from disk in place; false when the codec refused it.
  bool Decode(CodecContext& ctx, uint8_t* image, int page_size,
              uint32_t page_number);
  // Encodes one image; nullptr when the codec refused it.
  const uint8_t* Encode(CodecContext& ctx, const uint8_t* image, int page_size,
                        uint32_t page_number, int op);
  bool PageNumberAt(int64_t offset, uint32_t* page_number);
  // The cipher that may encode a page of amount bytes at page_number in a
  // batch, or nullptr when it must take the single-page path: page 1 (plain
  // header), a page restored from the journal, a password change in progress,
  // keys not yet initialised, a cipher other than crypto::TADCipherAES on the AES
  // instructions.
  crypto::TADCipherAES* BatchCipher(CodecContext& ctx, int amount,
                            uint32_t page_number);

  Kind kind_;
  sqlite3_file* real_;
  FileState* main_;
  std::unique_ptr<CodecContext> ctx_;
  uint32_t header_page_size_ = 0;
  // Database file: writes one page's bytes (page_number 0: not a page) once the journal
  // record that saves its old content is in the journal file. SQLite syncs a record
  // before it overwrites the page, except with synchronous OFF, where it counts on the
  // order in which its writes reach the system: records held back here keep that order
  // for the page they save.
  int WriteMainThrough(const void* bytes, int amount, int64_t offset, uint32_t page_number);
  // Journal: bytes written but held back, to go to the file at journal_pending_offset_.
  [[nodiscard]] int FlushJournalBuffer();
  int AppendJournal(const uint8_t* bytes, int amount, int64_t offset);
  std::vector<uint8_t> journal_pending_;
  int64_t journal_pending_offset_ = 0;
  std::vector<uint32_t> journal_pending_pages_;  // whose records are among those bytes
  FileState* journal_ = nullptr;  // database file: its open journal; not owned

  std::string path_;
  // Set by CheckKeyAgainstJournal: every write and truncate of this file is refused.
  bool journal_foreign_ = false;
  bool reserve_pending_ = false;
  // Set by CheckKeyAgainstJournal: the first write looks for a leftover rebuild file.
  bool rebuild_cleanup_pending_ = false;
  sqlite3* pragma_owner_ = nullptr;  // not owned; set by EnableKeyPragmas
  std::vector<uint8_t> scratch_;
  std::optional<crypto::TransientCipher> transient_;
  // The journal record whose image was transferred last: its checksum is kept
  // over the stored (encoded) image, as a reader without the key would see it.
  int64_t journal_image_end_ = -1;
  uint32_t journal_plain_sum_ = 0;
  uint32_t journal_stored_sum_ = 0;
  // Main database pages accepted but not yet encoded and written: plain images
  // in batch_plain_ (slot i at i * batch_page_size_), encoded into
  // batch_encoded_ by Flush. Both buffers are sized once per page size.
  struct PendingPage {
    int64_t offset;
    uint32_t page_number;
  };
  std::array<PendingPage, kBatchPages> pending_{};
  int pending_count_ = 0;
  int batch_page_size_ = 0;
  std::vector<uint8_t> batch_plain_;
  std::vector<uint8_t> batch_encoded_;
  int deferred_rc_ = SQLITE_OK;
  bool batching_allowed_ = true;
};

crypto::TADCipherAES* FileState::BatchCipher(CodecContext& ctx, int amount,
                                     uint32_t page_number) {
  if (!batching_allowed_ || page_number == 1 ||
      ctx.restoring_page == page_number || ctx.change_in_progress ||
      ctx.write.key_size == 0 || ctx.write.needs_init || ctx.read.needs_init) {
    return nullptr;
  }
  auto* cipher = dynamic_cast<crypto::TADCipherAES*>(ctx.write.cipher.get());
  if (cipher == nullptr || !cipher->BatchHelps()) return nullptr;
  if (pending_count_ > 0 && amount != batch_page_size_) return nullptr;
  return cipher;
}

int FileState::Flush() {
  const int rc = kind_ == Kind::kJournal ? FlushJournalBuffer() : SQLITE_OK;
  FileState* database = kind_ == Kind::kMain ? this : main_;
  const int batch_rc = database != nullptr ? database->FlushBatch() : SQLITE_OK;
  return rc != SQLITE_OK ? rc : batch_rc;
}

int FileState::FlushJournalBuffer() {
  if (journal_pending_.empty()) return SQLITE_OK;
  const int rc = real_->pMethods->xWrite(real_, journal_pending_.data(),
                                         static_cast<int>(journal_pending_.size()),
                                         journal_pending_offset_);
  journal_pending_.clear();
  journal_pending_pages_.clear();
  return rc;
}

int FileState::WriteMainThrough(const void* bytes, int amount, int64_t offset,
                                uint32_t page_number) {
  if (journal_ != nullptr && !journal_->journal_pending_.empty()) {
    const std::vector<uint32_t>& held = journal_->journal_pending_pages_;
    if (page_number == 0 || std::find(held.begin(), held.end(), page_number) != held.end()) {
      if (int rc = journal_->FlushJournalBuffer(); rc != SQLITE_OK) return rc;
    }
  }
  return real_->pMethods->xWrite(real_, bytes, amount, offset);
}

int FileState::AppendJournal(const uint8_t* bytes, int amount, int64_t offset) {
  const bool follows = !journal_pending_.empty() &&
                       offset == journal_pending_offset_ +
                                     static_cast<int64_t>(journal_pending_.size());
  if (!follows || journal_pending_.size() + static_cast<size_t>(amount) > kJournalBufferBytes) {
    if (int rc = FlushJournalBuffer(); rc != SQLITE_OK) return rc;
  }
  if (offset < kJournalHeaderArea || static_cast<size_t>(amount) > kJournalBufferBytes) {
    return real_->pMethods->xWrite(real_, bytes, amount, offset);
  }
  try {
    if (journal_pending_.empty()) journal_pending_offset_ = offset;
    journal_pending_.insert(journal_pending_.end(), bytes, bytes + amount);
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return real_->pMethods->xWrite(real_, bytes, amount, offset);
  }
}

int FileState::FlushBatch() {
  int rc = deferred_rc_;
  deferred_rc_ = SQLITE_OK;
  const int count = pending_count_;
  if (count == 0) return rc;
  pending_count_ = 0;
  CodecContext* ctx = Ctx();
  // Every call that could change the context flushes first, so it still holds
  // the cipher BatchCipher chose.
  auto* cipher = ctx != nullptr
                     ? dynamic_cast<crypto::TADCipherAES*>(ctx->write.cipher.get())
                     : nullptr;
  const auto page_size = static_cast<size_t>(batch_page_size_);
  std::array<crypto::TADCipherAES::PageJob, kBatchPages> jobs{};
  for (int i = 0; i < count; ++i) {
    jobs[i] = {batch_plain_.data() + i * page_size,
               batch_encoded_.data() + i * page_size, pending_[i].page_number};
  }
  if (cipher == nullptr ||
      cipher->EncryptBatch(jobs.data(), static_cast<size_t>(count),
                           static_cast<uint32_t>(page_size / 16)) !=
          crypto::ProcessStatus::kDone) {
    if (ctx != nullptr) {
      RecordError(*ctx, "Failed to initialize algorythm", kCodecCipherFailure);
    }
    return rc != SQLITE_OK ? rc : kWriteFailure;
  }
  ctx->page_size = static_cast<uint32_t>(page_size);
  RecordError(*ctx, nullptr, 0);
  for (int i = 0; i < count; ++i) {
    int write_rc = WriteMainThrough(jobs[i].dst, batch_page_size_, pending_[i].offset,
                                    pending_[i].page_number);
    if (rc == SQLITE_OK) rc = write_rc;
  }
  return rc;
}

bool FileState::Decode(CodecContext& ctx, uint8_t* image, int page_size,
                       uint32_t page_number) {
  ctx.page_size = static_cast<uint32_t>(page_size);
  const bool with_write = ctx.change_in_progress && kind_ != Kind::kJournal &&
                          ctx.changed_pages.count(page_number) > 0;
  return CodecPage(ctx, image, page_number, kCodecDecode, with_write) !=
         nullptr;
}

const uint8_t* FileState::Encode(CodecContext& ctx, const uint8_t* image,
                                 int page_size, uint32_t page_number, int op) {
  ctx.page_size = static_cast<uint32_t>(page_size);
  // Encoding only reads the image; CodecPage's signature serves both
  // directions.
  const uint8_t* out =
      CodecPage(ctx, const_cast<uint8_t*>(image), page_number, op);
  if (out != nullptr && ctx.change_in_progress && op == kCodecEncodeMain) {
    ctx.changed_pages.insert(page_number);
  }
  return out;
}

bool FileState::PageNumberAt(int64_t offset, uint32_t* page_number) {
  uint8_t bytes[4];
  const int64_t end = journal_pending_offset_ + static_cast<int64_t>(journal_pending_.size());
  if (!journal_pending_.empty() && offset >= journal_pending_offset_ && offset + 4 <= end) {
    std::memcpy(bytes, journal_pending_.data() + (offset - journal_pending_offset_), 4);
  } else if (FlushJournalBuffer() != SQLITE_OK ||
             real_->pMethods->xRead(real_, bytes, 4, offset) != SQLITE_OK) {
    return false;
  }
  *page_number = base::GetBE32(bytes);
  return *page_number != 0;
}

int FileState::Read(void* buffer, int amount, int64_t offset) {
  if (int rc = Flush(); rc != SQLITE_OK) return rc;
  auto* bytes = static_cast<uint8_t*>(buffer);
  switch (kind_) {
    case Kind::kMain:
      return ReadMain(bytes, amount, offset);
    case Kind::kJournal:
      return ReadJournal(bytes, amount, offset);
    case Kind::kWal:
      return ReadWal(bytes, amount, offset);
    case Kind::kTransient:
      return ReadTransient(bytes, amount, offset);
    case Kind::kPassThrough:
      break;
  }
  return real_->pMethods->xRead(real_, buffer, amount, offset);
}

int FileState::Write(const void* buffer, int amount, int64_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (kind_ == Kind::kMain) {
    return RefusesChanges() ? kWriteFailure : WriteMain(bytes, amount, offset);
  }
  if (kind_ == Kind::kJournal) {
    if (main_ != nullptr) {
      if (int rc = main_->FlushBatch(); rc != SQLITE_OK) return rc;
    }
    return WriteJournal(bytes, amount, offset);
  }
  if (int rc = Flush(); rc != SQLITE_OK) return rc;
  if (kind_ == Kind::kWal) return WriteWal(bytes, amount, offset);
  if (kind_ == Kind::kTransient) return WriteTransient(bytes, amount, offset);
  return real_->pMethods->xWrite(real_, buffer, amount, offset);
}

int FileState::ReadTransient(uint8_t* buffer, int amount, int64_t offset) {
  const int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
  int64_t stored = amount;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // The file layer zero-filled what lies beyond the end of the file, and SQLite counts
    // on those zeros (a page never written reads as an empty one): only the bytes that
    // came from the file are decrypted.
    sqlite3_int64 size = 0;
    if (real_->pMethods->xFileSize(real_, &size) != SQLITE_OK) return kReadFailure;
    stored = std::clamp<int64_t>(size - offset, 0, amount);
  } else if (rc != SQLITE_OK) {
    return rc;
  }
  transient_->Apply(buffer, static_cast<size_t>(stored), offset);
  return rc;
}

int FileState::WriteTransient(const uint8_t* buffer, int amount, int64_t offset) {
  // SQLite's buffer is not ours to change; the copy grows to the largest write once.
  const auto size = static_cast<size_t>(amount);
  if (scratch_.size() < size) {
    try {
      scratch_.resize(size);
    } catch (const std::bad_alloc&) {
      return SQLITE_IOERR_NOMEM;
    }
  }
  std::memcpy(scratch_.data(), buffer, size);
  transient_->Apply(scratch_.data(), size, offset);
  return real_->pMethods->xWrite(real_, scratch_.data(), amount, offset);
}

int FileState::ReadMain(uint8_t* buffer, int amount, int64_t offset) {
  // What lies in the file may be half a change that only the journal can undo, which this
  // key cannot read: nothing of it is handed out.
  if (RefusesChanges()) return kReadFailure;
  CodecContext* ctx = Ctx();
  const bool page_access = IsPageSize(amount) && offset % amount == 0;
  if (ctx == nullptr ||
      (!page_access && offset >= 16 && offset + amount <= 96)) {
    int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
    if (rc == SQLITE_OK && offset == 0 && amount >= 18) {
      header_page_size_ = HeaderPageSizeOf(buffer);
    }
    return rc;
  }
  if (page_access) {
    int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      // Beyond the end of the file: SQLite zero-fills and treats the page as
      // new. A page cut short by a truncated file still has bytes and must not
      // pass undecoded.
      bool all_zero = true;
      for (int i = 0; i < amount && all_zero; ++i) all_zero = buffer[i] == 0;
      if (all_zero) return rc;
    } else if (rc != SQLITE_OK) {
      return rc;
    }
    const auto page_number = static_cast<uint32_t>(offset / amount + 1);
    if (page_number == 1) header_page_size_ = HeaderPageSizeOf(buffer);
    return Decode(*ctx, buffer, amount, page_number) ? SQLITE_OK : kReadFailure;
  }
  // Any other part of page 1: decode the whole page and hand out the part asked
  // for.
  uint8_t header[100];
  int rc = real_->pMethods->xRead(real_, header, sizeof header, 0);
  const uint32_t page_size = rc == SQLITE_OK ? HeaderPageSizeOf(header) : 0;
  if (!IsPageSize(page_size) || offset + amount > page_size) {
    return real_->pMethods->xRead(real_, buffer, amount, offset);
  }
  scratch_.resize(page_size);
  rc = real_->pMethods->xRead(real_, scratch_.data(),
                              static_cast<int>(page_size), 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  if (!Decode(*ctx, scratch_.data(), static_cast<int>(page_size), 1))
    return kReadFailure;
  std::memcpy(buffer, scratch_.data() + offset, static_cast<size_t>(amount));
  return SQLITE_OK;
}

int FileState::WriteMain(const uint8_t* buffer, int amount, int64_t offset) {
  if (rebuild_cleanup_pending_) {
    rebuild_cleanup_pending_ = false;
    RemoveStaleRebuildFile();
  }
  CodecContext* ctx = Ctx();
  const bool page_access = IsPageSize(amount) && offset % amount == 0;
  const auto page_number =
      page_access ? static_cast<uint32_t>(offset / amount + 1) : 0;
  if (ctx != nullptr && page_access &&
      BatchCipher(*ctx, amount, page_number) != nullptr) {
    try {
      const size_t bytes = static_cast<size_t>(amount) * kBatchPages;
      if (batch_plain_.size() != bytes) {
        batch_plain_.resize(bytes);
        batch_encoded_.resize(bytes);
      }
      ctx->restoring_page = 0;
      batch_page_size_ = amount;
      std::memcpy(batch_plain_.data() + pending_count_ * amount, buffer,
                  static_cast<size_t>(amount));
      pending_[pending_count_++] = {offset, page_number};
      return pending_count_ == kBatchPages ? Flush() : SQLITE_OK;
    } catch (const std::bad_alloc&) {
      // No room for a batch: the page goes the single-page way.
    }
  }
  if (int rc = Flush(); rc != SQLITE_OK) return rc;
  if (ctx == nullptr || !page_access) {
    return WriteMainThrough(buffer, amount, offset, page_number);
  }
  if (page_number == 1) {
    const uint32_t header_size = HeaderPageSizeOf(buffer);
    if (header_size != static_cast<uint32_t>(amount) &&
        (ctx->write.key_size != 0 || ctx->read.key_size != 0)) {
      RecordError(*ctx, "Page size of an encrypted database cannot be changed",
                  kCodecCipherFailure);
      return kWriteFailure;
    }
    header_page_size_ = header_size;
  }
  const bool restoring = ctx->restoring_page == page_number;
  ctx->restoring_page = 0;
  if (page_number == 1) {
    // The cipher stores its envelope in the last bytes of every page: a file whose header
    // keeps fewer of them free would lose the end of each page's content.
    const KeyContext& key = restoring ? ctx->read : ctx->write;
    if (buffer[20] < key.envelope_size) {
      RecordError(*ctx, "Reserved bytes per page are too few for the cipher",
                  kCodecCipherFailure);
      return kWriteFailure;
    }
  }
  const uint8_t* out =
      Encode(*ctx, buffer, amount, page_number,
             restoring ? kCodecEncodeJournal : kCodecEncodeMain);
  if (out == nullptr) return kWriteFailure;
  if (restoring) ctx->changed_pages.erase(page_number);
  return WriteMainThrough(out, amount, offset, page_number);
}

int FileState::ReadJournal(uint8_t* buffer, int amount, int64_t offset) {
  CodecContext* ctx = Ctx();
  if (main_ != nullptr && main_->journal_foreign_ && ctx != nullptr) {
    // Playback would stop at the first image this key cannot decode, with the codec's
    // error for that image; the reason is the key.
    RecordError(*ctx, "Invalid password is specified or DB is corrupted", kCodecInvalidPassword);
    return kReadFailure;
  }
  if (ctx != nullptr && amount == 4 && offset == journal_image_end_) {
    // The checksum of the record whose image was just read: SQLite checks it
    // against the decoded image.
    int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
    if (rc == SQLITE_OK) {
      base::PutBE32(buffer, base::GetBE32(buffer) - journal_stored_sum_ + journal_plain_sum_);
    }
    return rc;
  }
  uint32_t page_number = 0;
  if (ctx == nullptr || !IsPageSize(amount) || offset % 8 != 4 ||
      !PageNumberAt(offset - 4, &page_number)) {
    return real_->pMethods->xRead(real_, buffer, amount, offset);
  }
  int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
  if (rc != SQLITE_OK)
    return rc;  // a short read ends playback; nothing to decode
  journal_stored_sum_ = JournalSampleSum(buffer, amount);
  if (!Decode(*ctx, buffer, amount, page_number)) {
    journal_image_end_ = -1;
    return kReadFailure;
  }
  journal_plain_sum_ = JournalSampleSum(buffer, amount);
  journal_image_end_ = offset + amount;
  ctx->restoring_page = page_number;
  return SQLITE_OK;
}

int FileState::WriteJournal(const uint8_t* buffer, int amount, int64_t offset) {
  CodecContext* ctx = Ctx();
  if (ctx != nullptr && IsJournalHeader(buffer, amount, offset)) {
    // Records follow under the read context's key, so its check goes with them.
    scratch_.assign(buffer, buffer + amount);
    std::memcpy(scratch_.data() + kJournalHeaderFields, kKeyCheckMarker, sizeof kKeyCheckMarker);
    std::memcpy(scratch_.data() + kJournalSaltAt, ctx->salt, kSaltLength);
    if (!EncodeKeyCheck(*ctx, ctx->read, scratch_.data() + kKeyCheckAt)) return kWriteFailure;
    return AppendJournal(scratch_.data(), amount, offset);
  }
  if (ctx != nullptr && amount == 4 && offset == journal_image_end_) {
    uint8_t sum[4];
    base::PutBE32(sum, base::GetBE32(buffer) - journal_plain_sum_ + journal_stored_sum_);
    journal_image_end_ = -1;
    return AppendJournal(sum, amount, offset);
  }
  uint32_t page_number = 0;
  if (ctx == nullptr || !IsPageSize(amount) || offset % 8 != 4 ||
      !PageNumberAt(offset - 4, &page_number)) {
    return AppendJournal(buffer, amount, offset);
  }
  const uint8_t* out =
      Encode(*ctx, buffer, amount, page_number, kCodecEncodeJournal);
  if (out == nullptr) return kWriteFailure;
  journal_plain_sum_ = JournalSampleSum(buffer, amount);
  journal_stored_sum_ = JournalSampleSum(out, amount);
  journal_image_end_ = offset + amount;
  const int rc = AppendJournal(out, amount, offset);
  if (rc == SQLITE_OK && !journal_pending_.empty()) journal_pending_pages_.push_back(page_number);
  return rc;
}

int FileState::ReadWal(uint8_t* buffer, int amount, int64_t offset) {
  CodecContext* ctx = Ctx();
  if (ctx != nullptr && offset >= kWalHeaderSize) {
    const int64_t rel = offset - kWalHeaderSize;
    uint32_t page_number = 0;
    if (IsPageSize(amount) &&
        rel % (amount + kWalFrameHeaderSize) == kWalFrameHeaderSize &&
        PageNumberAt(offset - kWalFrameHeaderSize, &page_number)) {
      int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
      if (rc != SQLITE_OK) return rc;
      return Decode(*ctx, buffer, amount, page_number) ? SQLITE_OK
                                                       : kReadFailure;
    }
    const int64_t page_size = amount - kWalFrameHeaderSize;
    if (IsPageSize(page_size) && rel % amount == 0) {
      // A whole frame, read while recovering the log. A frame that does not
      // decode (one of an older log generation, or damaged) is handed out as
      // stored: its checksum then fails and recovery stops there, as it would
      // without the codec.
      int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
      if (rc != SQLITE_OK) return rc;
      page_number = base::GetBE32(buffer);
      if (page_number != 0) {
        scratch_.assign(buffer + kWalFrameHeaderSize, buffer + amount);
        if (Decode(*ctx, scratch_.data(), static_cast<int>(page_size),
                   page_number)) {
          std::memcpy(buffer + kWalFrameHeaderSize, scratch_.data(),
                      scratch_.size());
        } else {
          RecordError(*ctx, nullptr, 0);
        }
      }
      return SQLITE_OK;
    }
  }
  return real_->pMethods->xRead(real_, buffer, amount, offset);
}

int FileState::WriteWal(const uint8_t* buffer, int amount, int64_t offset) {
  CodecContext* ctx = Ctx();
  if (ctx != nullptr && offset >= kWalHeaderSize) {
    const int64_t rel = offset - kWalHeaderSize;
    uint32_t page_number = 0;
    if (IsPageSize(amount) &&
        rel % (amount + kWalFrameHeaderSize) == kWalFrameHeaderSize &&
        PageNumberAt(offset - kWalFrameHeaderSize, &page_number)) {
      const uint8_t* out =
          Encode(*ctx, buffer, amount, page_number, kCodecEncodeMain);
      if (out == nullptr) return kWriteFailure;
      return real_->pMethods->xWrite(real_, out, amount, offset);
    }
    const int64_t page_size = amount - kWalFrameHeaderSize;
    if (IsPageSize(page_size) && rel % amount == 0 && base::GetBE32(buffer) != 0) {
      const uint8_t* out =
          Encode(*ctx, buffer + kWalFrameHeaderSize,
                 static_cast<int>(page_size), base::GetBE32(buffer), kCodecEncodeMain);
      if (out == nullptr) return kWriteFailure;
      scratch_.assign(buffer, buffer + kWalFrameHeaderSize);
      scratch_.insert(scratch_.end(), out, out + page_size);
      return real_->pMethods->xWrite(real_, scratch_.data(), amount, offset);
    }
  }
  return real_->pMethods->xWrite(real_, buffer, amount, offset);
}

int FileState::KeyPragma(bool rekey, const char* value, char** message) {
  auto fail = [message](const std::string& text) {
    *message = sqlite3_mprintf("%s", text.c_str());
    return SQLITE_ERROR;
  };
  if (pragma_owner_ == nullptr) {
    return fail(
        "Cipher: key pragmas are not enabled on this connection (load the "
        "codec extension before opening the database)");
  }
  if (value == nullptr) value = "";
  const int length = static_cast<int>(std::strlen(value));
  sqlite3* db = pragma_owner_;
  const int rc =
      rekey ? sqlite3_rekey(db, value, length) : sqlite3_key(db, value, length);
  if (rc != 0) {
    const char* text = nullptr;
    int text_length = 0, code = 0;
    if (CodecLastError(db, &text, &text_length, &code) == 1) {
      return fail(std::string(text, static_cast<size_t>(text_length)));
    }
    return fail(sqlite3_errmsg(db));
  }
  if (rekey || ctx_ == nullptr) return SQLITE_OK;
  // Check the password on page 1 now: a wrong one would otherwise stay
  // attached and refuse every later key.
  const uint32_t page_size = header_page_size_;
  if (!IsPageSize(page_size)) return SQLITE_OK;  // a new, empty file
  std::vector<uint8_t> page(page_size);
  if (!ReadRaw(page.data(), static_cast<int>(page_size), 0)) return SQLITE_OK;
  if (Decode(*ctx_, page.data(), static_cast<int>(page_size), 1)) {
    return SQLITE_OK;
  }
  const std::string error = ctx_->last_error;
  ctx_.reset();
  return fail(error);
}

void FileState::CheckKeyAgainstJournal() {
  journal_foreign_ = false;
  if (ctx_ == nullptr || path_.empty()) return;
  bool played_back = false;
  const std::string journal_path = path_ + "-journal";
  std::vector<char> storage(static_cast<size_t>(g_unix->szOsFile));
  auto* journal = reinterpret_cast<sqlite3_file*>(storage.data());
  int out_flags = 0;
  if (g_unix->xOpen(g_unix, journal_path.c_str(), journal,
                    SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL, &out_flags) == SQLITE_OK) {
    uint8_t header[kKeyCheckEnd];
    sqlite3_int64 size = 0;
    const bool whole = journal->pMethods->xFileSize(journal, &size) == SQLITE_OK &&
                       size >= static_cast<sqlite3_int64>(sizeof header);
    if (whole && journal->pMethods->xRead(journal, header, sizeof header, 0) == SQLITE_OK &&
        std::memcmp(header, kJournalMagic, sizeof kJournalMagic) == 0 &&
        IsPageSize(base::GetBE32(header + 24))) {
      const uint8_t* marker = header + kJournalHeaderFields;
      if (std::memcmp(marker, kKeyCheckMarker, sizeof kKeyCheckMarker) == 0) {
        // The journal restores the file as it was under this salt.
        uint8_t salt[kSaltLength];
        std::memcpy(salt, ctx_->salt, kSaltLength);
        UseSalt(header + kJournalSaltAt);
        journal_foreign_ = !KeyCheckMatches(*ctx_, ctx_->read, header + kKeyCheckAt);
        if (journal_foreign_) UseSalt(salt);
        played_back = !journal_foreign_;
      } else {
        // A journal without a check (an older writer's): the first record's image tells,
        // for the ciphers that notice a wrong key.
        const int page_size = static_cast<int>(base::GetBE32(header + 24));
        const int64_t record = base::GetBE32(header + 20);
        std::vector<uint8_t> image(static_cast<size_t>(page_size));
        uint8_t number[4];
        journal_foreign_ =
            journal->pMethods->xRead(journal, number, 4, record) == SQLITE_OK &&
            journal->pMethods->xRead(journal, image.data(), page_size, record + 4) ==
                SQLITE_OK &&
            !Decode(*ctx_, image.data(), page_size, base::GetBE32(number));
      }
    }
  }
  if (journal->pMethods != nullptr) journal->pMethods->xClose(journal);
  if (played_back) {
    RemoveStaleRebuildFile();
  } else {
    // Only a key that proves right may clear up; a wrong one changes nothing.
    rebuild_cleanup_pending_ = !journal_foreign_;
  }
}

void FileState::RemoveStaleRebuildFile() {
  // The rebuild file of a password change is encoded under a key that only the change
  // knows: once the change is over it has nothing left to give. It is over when this key
  // plays the journal back (the file goes back to before the change), or when this
  // connection writes, which needs the write lock that a change holds while it writes
  // either file. A change caught between its two steps loses its file and fails, keeping
  // the old password; one that has opened it already reads on through its handle (or,
  // where files in use cannot be removed, keeps it).
  const std::string rebuild = RebuildFileName(path_);
  int exists = 0;
  if (g_unix->xAccess(g_unix, rebuild.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK &&
      exists) {
    g_unix->xDelete(g_unix, rebuild.c_str(), 0);
  }
}

void FileState::UseSalt(const uint8_t* salt) {
  if (std::memcmp(ctx_->salt, salt, kSaltLength) == 0) return;
  std::memcpy(ctx_->salt, salt, kSaltLength);
  // The ciphers derive their keys from the salt.
  ctx_->read.needs_init = true;
  ctx_->write.needs_init = true;
}

bool FileState::RefusesChanges() {
  if (!journal_foreign_) return false;
  // The journal may have gone since the key was attached (another connection finished
  // its transaction); only one that is still there and still foreign holds the file.
  CheckKeyAgainstJournal();
  if (journal_foreign_ && ctx_ != nullptr) {
    RecordError(*ctx_, "Invalid password is specified or DB is corrupted",
                kCodecInvalidPassword);
  }
  return journal_foreign_;
}

// ---- io methods ----

CodecFile* Cf(sqlite3_file* f) { return reinterpret_cast<CodecFile*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Cf(f)->real; }

int IoClose(sqlite3_file* f) {
  CodecFile* cf = Cf(f);
  const int flush_rc = cf->state->Flush();
  int rc =
      cf->real->pMethods ? cf->real->pMethods->xClose(cf->real) : SQLITE_OK;
  if (flush_rc != SQLITE_OK) rc = flush_rc;
  delete cf->state;  // frees the codec context with its keys (CodecFree)
  cf->state = nullptr;
  return rc;
}
int IoRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return Cf(f)->state->Read(buf, amt, off);
}
int IoWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  return Cf(f)->state->Write(buf, amt, off);
}
// Pages held back for batched encoding reach the file before any other call on it, so
// every caller sees the file as written (and a deferred write error fails this call).
template <auto Method, typename... Args>
int FlushThen(sqlite3_file* f, Args... args) {
  if (int rc = Cf(f)->state->Flush(); rc != SQLITE_OK) return rc;
  return (Real(f)->pMethods->*Method)(Real(f), args...);
}
int IoTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Cf(f)->state->RefusesChanges()) return SQLITE_IOERR_TRUNCATE;
  return FlushThen<&sqlite3_io_methods::xTruncate>(f, size);
}
int IoSync(sqlite3_file* f, int flags) { return FlushThen<&sqlite3_io_methods::xSync>(f, flags); }
int IoFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return FlushThen<&sqlite3_io_methods::xFileSize>(f, size);
}
int IoLock(sqlite3_file* f, int level) { return FlushThen<&sqlite3_io_methods::xLock>(f, level); }
int IoUnlock(sqlite3_file* f, int level) {
  return FlushThen<&sqlite3_io_methods::xUnlock>(f, level);
}
int IoCheckReservedLock(sqlite3_file* f, int* out) {
  return FlushThen<&sqlite3_io_methods::xCheckReservedLock>(f, out);
}
int IoFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = Cf(f)->state->Flush(); rc != SQLITE_OK) return rc;
  if (op == SQLITE_FCNTL_PRAGMA && Cf(f)->state->kind() == Kind::kMain) {
    // args: [0] result or error text (ours to set), [1] name, [2] value.
    auto** args = static_cast<char**>(arg);
    const bool key = sqlite3_stricmp(args[1], "key") == 0;
    const bool rekey = sqlite3_stricmp(args[1], "rekey") == 0;
    if (key || rekey) return Cf(f)->state->KeyPragma(rekey, args[2], &args[0]);
  }
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int IoSectorSize(sqlite3_file* f) {
  return Real(f)->pMethods->xSectorSize(Real(f));
}
int IoDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
// Shared memory exists only with a write-ahead log, which stops batching; the
// flushes here only make sure nothing accepted before is left behind.
int IoShmMap(sqlite3_file* f, int page, int size, int extend,
             void volatile** out) {
  return FlushThen<&sqlite3_io_methods::xShmMap>(f, page, size, extend, out);
}
int IoShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return FlushThen<&sqlite3_io_methods::xShmLock>(f, offset, n, flags);
}
void IoShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int IoShmUnmap(sqlite3_file* f, int delete_flag) {
  return FlushThen<&sqlite3_io_methods::xShmUnmap>(f, delete_flag);
}

// Version 2: no xFetch, so SQLite never maps the file and every page is read
// through us.
const sqlite3_io_methods kIoMethods = {2,
                                       IoClose,
                                       IoRead,
                                       IoWrite,
                                       IoTruncate,
                                       IoSync,
                                       IoFileSize,
                                       IoLock,
                                       IoUnlock,
                                       IoCheckReservedLock,
                                       IoFileControl,
                                       IoSectorSize,
                                       IoDeviceCharacteristics,
                                       IoShmMap,
                                       IoShmLock,
                                       IoShmBarrier,
                                       IoShmUnmap,
                                       nullptr,
                                       nullptr};

// ---- vfs methods ----

// What CodecAttach does for a database, done for a file SQLite is opening for an ATTACH,
// before the statement reads its schema.
void KeyAtOpen(FileState& state, const SecretBytes& key) {
  uint8_t header[100] = {};
  const bool read = state.ReadRaw(header, sizeof header, 0);
  uint8_t salt[kSaltLength];
  if (read) {
    std::memcpy(salt, header, kSaltLength);
  } else {
    sqlite3_randomness(kSaltLength, salt);
  }
  uint32_t page_size = read ? HeaderPageSizeOf(header) : 0;
  if (!IsPageSize(page_size)) page_size = 4096;
  state.Context() = NewCodecContext(page_size, salt, key.data(), key.size());
  state.set_reserve_pending(true);
  state.CheckKeyAgainstJournal();
}

int VfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
            int* out_flags) {
  CodecFile* cf = Cf(file);
  cf->base.pMethods = nullptr;
  cf->state = nullptr;
  cf->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) +
                                             RealOffset());
  std::memset(cf->real, 0, static_cast<size_t>(g_unix->szOsFile));
  Kind kind = Kind::kPassThrough;
  FileState* main = nullptr;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    kind = Kind::kMain;
  } else if (flags & kTransientFiles) {
    kind = Kind::kTransient;
  } else if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) &&
             name != nullptr) {
    sqlite3_file* db_file = sqlite3_database_file_object(name);
    if (db_file != nullptr && db_file->pMethods == &kIoMethods) {
      FileState* state = Cf(db_file)->state;
      if (state != nullptr && state->kind() == Kind::kMain) {
        main = state;
        kind = (flags & SQLITE_OPEN_WAL) ? Kind::kWal : Kind::kJournal;
        if (kind == Kind::kWal) main->StopBatching();
      }
    }
  }
  auto* state = new (std::nothrow) FileState(kind, cf->real, main);
  if (state == nullptr) return SQLITE_NOMEM;
  if (kind == Kind::kMain) state->set_path(name);
  if (kind == Kind::kTransient) state->StartTransient();
  int rc = g_unix->xOpen(g_unix, name, cf->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (cf->real->pMethods != nullptr) cf->real->pMethods->xClose(cf->real);
    delete state;
    return rc;
  }
  cf->state = state;
  cf->base.pMethods = &kIoMethods;
  if (kind == Kind::kJournal) main->AttachJournal(state);
  if (kind == Kind::kMain) {
    PendingAttach& attach = ThisThreadsAttach();
    if (attach.db != nullptr && !attach.taken) {
      attach.taken = true;
      if (attach.refused) {
        IoClose(file);
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
      }
      if (attach.key.size() > 0) KeyAtOpen(*state, attach.key);
    }
  }
  return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_unix->xDelete(g_unix, name, sync_dir);
}
int VfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_unix->xAccess(g_unix, name, flags, out);
}
int VfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_unix->xFullPathname(g_unix, name, n, out);
}
void* VfsDlOpen(sqlite3_vfs*, const char* name) {
  return g_unix->xDlOpen(g_unix, name);
}
void VfsDlError(sqlite3_vfs*, int n, char* out) {
  g_unix->xDlError(g_unix, n, out);
}
void (*VfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_unix->xDlSym(g_unix, handle, symbol);
}
void VfsDlClose(sqlite3_vfs*, void* handle) {
  g_unix->xDlClose(g_unix, handle);
}
int VfsRandomness(sqlite3_vfs*, int n, char* out) {
  return g_unix->xRandomness(g_unix, n, out);
}
int VfsSleep(sqlite3_vfs*, int micros) {
  return g_unix->xSleep(g_unix, micros);
}
int VfsCurrentTime(sqlite3_vfs*, double* out) {
  return g_unix->xCurrentTime(g_unix, out);
}
int VfsGetLastError(sqlite3_vfs*, int n, char* out) {
  return g_unix->xGetLastError(g_unix, n, out);
}
int VfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_unix->xCurrentTimeInt64(g_unix, out);
}
int VfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr fn) {
  return g_unix->xSetSystemCall(g_unix, name, fn);
}
sqlite3_syscall_ptr VfsGetSystemCall(sqlite3_vfs*, const char* name) {
  return g_unix->xGetSystemCall(g_unix, name);
}
const char* VfsNextSystemCall(sqlite3_vfs*, const char* name) {
  return g_unix->xNextSystemCall(g_unix, name);
}

void Register() {
  g_unix = sqlite3_vfs_find("unix");
  if (g_unix == nullptr) g_unix = sqlite3_vfs_find("win32");  // the Windows build's files
  if (g_unix == nullptr) return;
  std::memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.iVersion = 3;
  g_vfs.szOsFile = static_cast<int>(RealOffset()) + g_unix->szOsFile;
  g_vfs.mxPathname = g_unix->mxPathname;
  g_vfs.zName = kCodecVfsName;
  g_vfs.xOpen = VfsOpen;
  g_vfs.xDelete = VfsDelete;
  g_vfs.xAccess = VfsAccess;
  g_vfs.xFullPathname = VfsFullPathname;
  g_vfs.xDlOpen = VfsDlOpen;
  g_vfs.xDlError = VfsDlError;
  g_vfs.xDlSym = VfsDlSym;
  g_vfs.xDlClose = VfsDlClose;
  g_vfs.xRandomness = VfsRandomness;
  g_vfs.xSleep = VfsSleep;
  g_vfs.xCurrentTime = VfsCurrentTime;
  g_vfs.xGetLastError = VfsGetLastError;
  g_vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
  g_vfs.xSetSystemCall = VfsSetSystemCall;
  g_vfs.xGetSystemCall = VfsGetSystemCall;
  g_vfs.xNextSystemCall = VfsNextSystemCall;
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace

CodecMainFile* AsCodecMainFile(sqlite3_file* file) {
  if (file == nullptr || file->pMethods != &kIoMethods) return nullptr;
  FileState* state = Cf(file)->state;
  return state != nullptr && state->kind() == Kind::kMain ? state : nullptr;
}

sqlite3_vfs* UnderlyingVfs() { return g_unix; }

std::string RebuildFileName(const std::string& database_path) {
  return database_path + "-rekey";
}

void EnableKeyPragmas(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (db == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
          SQLITE_OK ||
      file == nullptr || file->pMethods != &kIoMethods) {
    return;
  }
  if (FileState* state = Cf(file)->state; state->kind() == Kind::kMain) {
    state->set_pragma_owner(db);
  }
}

namespace {

FileState* MainStateOf(sqlite3* db, const char* schema) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &kIoMethods) {
    return nullptr;
  }
  FileState* state = Cf(file)->state;
  return state != nullptr && state->kind() == Kind::kMain ? state : nullptr;
}

// A new file keyed at its open gets its cipher's reserved bytes before its first page is
// written; an existing one keeps those of its header (the request is then refused).
void ApplyPendingReserves(sqlite3* db) {
  for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
    FileState* state = MainStateOf(db, schema);
    if (state == nullptr || !state->reserve_pending()) continue;
    state->set_reserve_pending(false);
    if (CodecContext* ctx = state->Context().get()) {
      int reserve = ctx->write.envelope_size;
      sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
  }
}

int AttachTrace(unsigned type, void* context, void* statement, void*) {
  auto* db = static_cast<sqlite3*>(context);
  PendingAttach& attach = ThisThreadsAttach();
  if (type == SQLITE_TRACE_PROFILE) {
    if (attach.db == db) {
      attach.Reset();
      ApplyPendingReserves(db);
    }
    return 0;
  }
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  attach.Reset();
  std::string unused;
  if (ParseAttach(sqlite3_sql(stmt), &unused) == AttachKind::kNotAttach) return 0;
  char* expanded = sqlite3_expanded_sql(stmt);
  std::string key;
  const AttachKind kind = ParseAttach(expanded, &key);
  if (expanded != nullptr) {
    volatile char* p = expanded;
    for (size_t i = 0; p[i] != '\0'; ++i) p[i] = 0;
    sqlite3_free(expanded);
  }
  attach.db = db;
  if (kind == AttachKind::kKey) {
    attach.key.Assign(key.data(), key.size());
  } else if (kind == AttachKind::kUnreadable) {
    attach.refused = true;
  } else if (FileState* main = MainStateOf(db, "main"); main != nullptr && main->Context()) {
    // Without a key of its own an attached file gets the main database's.
    const SecretBytes& password = main->Context()->read.password;
    attach.key.Assign(password.data(), password.size());
  }
  volatile char* k = key.data();
  for (size_t i = 0; i < key.size(); ++i) k[i] = 0;
  return 0;
}

}  // namespace

void EnableAttachKeys(sqlite3* db) {
  if (db == nullptr) return;
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, AttachTrace, db);
  ApplyPendingReserves(db);
}

void RegisterCodecVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    Register();
  });
}

}  // namespace imgsync::codec
