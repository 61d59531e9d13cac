// The database file's pages on their way to and from the disk.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "codec/codec_context.h"
#include "codec/file_state.h"
#include "codec/sqlite_api.h"
#include "codec/vfs.h"

namespace imgsync::codec {
namespace {

// Pages read ahead. A page read out of order comes with the next one, decoded in the same
// call: an overflow chain goes on there, and the second MAC chain runs in the first one's
// shadow (about 1 % more time). Two pages in order prove little (a small image's two overflow
// pages are followed by another row's, elsewhere in the file): the third starts a window,
// doubled while SQLite goes on reading in order, up to the most. A guess that proves wrong
// costs one window's read and decode.
constexpr int kReadAheadAfter = 2;  // pages read in order before the first window
constexpr int kReadAheadPair = 2;
constexpr int kReadAheadFirst = 4;
constexpr int kReadAheadMost = 32;

// A write batch holds up to this many groups of what the cipher encodes together, and no more
// bytes than this: consecutive pages of a batch then reach the file in one write instead of
// one each.
constexpr int kBatchGroups = 8;
constexpr int kBatchBytes = 128 * 1024;

// The most bytes one read or write may pass down: the "unix" VFS keeps only the low 17 bits of
// an access's length, so 128 KB would reach the disk as nothing (64 KB pages: one page a call).
constexpr int kMostBytesPerCall = 0x1ffff;
int MostPagesPerCall(int page_size) { return std::max(1, kMostBytesPerCall / page_size); }

// SQLite's header: read at open, before any key, and stored in the clear but for its first
// 16 bytes.
constexpr int64_t kPlainHeaderEnd = 100;

// Whether page 1 keeps free, at the end of its pages, the room of one of the codec's cipher
// envelopes, and that room is empty, as in every page the codec decodes.
bool CarriesCipherEnvelope(const uint8_t* page, int page_size) {
  const int reserved = page[20];
  if (reserved != 16 && reserved != 32) return false;
  for (int i = page_size - reserved; i < page_size; ++i) {
    if (page[i] != 0) return false;
  }
  return true;
}

}  // namespace

MainFile::MainFile(sqlite3_file* real, sqlite3_vfs* parent, const char* path)
    : FileState(real), parent_(parent), path_(path != nullptr ? path : "") {}

MainFile::~MainFile() {
  if (journal_ != nullptr) journal_->DetachMain();
}

bool MainFile::ReadRaw(void* buffer, int amount, int64_t offset) {
  DeferFlush();
  return real_->pMethods->xRead(real_, buffer, amount, offset) == SQLITE_OK;
}

int MainFile::Read(void* buffer, int amount, int64_t offset) {
  if (int rc = Flush(); rc != SQLITE_OK) return rc;
  return ReadPage(static_cast<uint8_t*>(buffer), amount, offset);
}

int MainFile::Write(const void* buffer, int amount, int64_t offset) {
  if (RefusesChanges()) return kWriteFailure;
  if (ahead_count_ > 0) ForgetReadAhead(amount, offset);
  return WritePage(static_cast<const uint8_t*>(buffer), amount, offset);
}

int MainFile::ReadPage(uint8_t* buffer, int amount, int64_t offset) {
  // What lies in the file may be half a change that only the journal can undo, which this
  // key cannot read: nothing of it is handed out. The plain header read at open is not the
  // file's content, and refusing it would fail the open before a key could be given.
  const bool page_access = IsPageSize(amount) && offset % amount == 0;
  const bool header_only = !page_access && offset + amount <= kPlainHeaderEnd;
  if (!header_only && RefusesChanges()) return kReadFailure;
  CodecContext* ctx = ctx_.get();
  if (ctx == nullptr || (!page_access && offset >= 16 && offset + amount <= 96)) {
    int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
    if (rc == SQLITE_OK && offset == 0 && amount >= 18) {
      header_page_size_ = HeaderPageSizeOf(buffer);
    }
    return rc;
  }
  if (page_access) {
    const auto page_number = static_cast<uint32_t>(offset / amount + 1);
    const bool in_order = page_number == last_read_ + 1;
    last_read_ = page_number;
    in_order_run_ = in_order ? in_order_run_ + 1 : 0;
    if (page_number > 1) {
      if (ReadAheadHit(*ctx, buffer, amount, page_number)) return SQLITE_OK;
      // Right past the last window: SQLite walks on in order, so look further ahead.
      const bool walking_on = ahead_count_ > 0 && page_number == ahead_first_ + ahead_count_;
      if (crypto::TADCipher* cipher = ReadAheadCipher(*ctx, amount); cipher != nullptr) {
        const int pages = walking_on ? std::min(2 * ahead_count_, kReadAheadMost)
                          : in_order_run_ >= kReadAheadAfter ? kReadAheadFirst
                                                             : kReadAheadPair;
        FillReadAhead(*cipher, amount, page_number, pages);
        if (ReadAheadHit(*ctx, buffer, amount, page_number)) return SQLITE_OK;
      }
    }
    int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      // Beyond the end of the file: SQLite zero-fills and treats the page as new. A page cut
      // short by a truncated file still has bytes and must not pass undecoded.
      bool all_zero = true;
      for (int i = 0; i < amount && all_zero; ++i) all_zero = buffer[i] == 0;
      if (all_zero) return rc;
    } else if (rc != SQLITE_OK) {
      return rc;
    }
    if (page_number == 1) header_page_size_ = HeaderPageSizeOf(buffer);
    if (DecodePage(*ctx, buffer, amount, page_number, false)) return SQLITE_OK;
    if (!read_damaged_pages_ || page_number == 1) return kReadFailure;
    std::memset(buffer, kDamagedPageByte, static_cast<size_t>(amount));
    return SQLITE_OK;
  }
  // Any other part of page 1: decode the whole page and hand out the part asked for.
  uint8_t header[100];
  int rc = real_->pMethods->xRead(real_, header, sizeof header, 0);
  const uint32_t page_size = rc == SQLITE_OK ? HeaderPageSizeOf(header) : 0;
  if (!IsPageSize(page_size) || offset + amount > page_size) {
    return real_->pMethods->xRead(real_, buffer, amount, offset);
  }
  scratch_.resize(page_size);
  rc = real_->pMethods->xRead(real_, scratch_.data(), static_cast<int>(page_size), 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  if (!DecodePage(*ctx, scratch_.data(), static_cast<int>(page_size), 1, false)) {
    return kReadFailure;
  }
  std::memcpy(buffer, scratch_.data() + offset, static_cast<size_t>(amount));
  return SQLITE_OK;
}

crypto::TADCipher* MainFile::ReadAheadCipher(const CodecContext& ctx, int amount) const {
  // During a password change a page's key depends on whether the change wrote it yet.
  if (!batching_allowed_ || ctx.change_in_progress || ctx.read.key_size == 0 ||
      ctx.read.needs_init || ctx.read.cipher == nullptr || ctx.read.cipher->BatchPages() < 2 ||
      amount % 16 != 0 || MostPagesPerCall(amount) < 2) {
    return nullptr;
  }
  return ctx.read.cipher.get();
}

bool MainFile::ReadAheadHit(CodecContext& ctx, uint8_t* buffer, int amount, uint32_t page_number) {
  if (ahead_count_ == 0 || amount != ahead_page_size_ || page_number < ahead_first_ ||
      page_number - ahead_first_ >= static_cast<uint32_t>(ahead_count_)) {
    return false;
  }
  const size_t slot = page_number - ahead_first_;
  if (!ahead_valid_[slot]) return false;
  std::memcpy(buffer, ahead_decoded_.data() + slot * static_cast<size_t>(amount),
              static_cast<size_t>(amount));
  // What a decode on the single-page way leaves in the context.
  ctx.page_size = static_cast<uint32_t>(amount);
  RecordError(ctx, nullptr, 0);
  return true;
}

void MainFile::FillReadAhead(crypto::TADCipher& cipher, int amount, uint32_t page_number,
                             int pages) {
  ahead_count_ = 0;
  pages = std::min(pages, MostPagesPerCall(amount));
  const size_t page_size = static_cast<size_t>(amount);
  const size_t slots = static_cast<size_t>(pages);
  try {
    if (ahead_raw_.size() < slots * page_size) {
      ahead_raw_.resize(slots * page_size);
      ahead_decoded_.resize(slots * page_size);
    }
    if (ahead_valid_.size() < slots) {
      ahead_valid_.resize(slots);
      ahead_jobs_.resize(slots);
      ahead_status_.resize(slots);
    }
  } catch (const std::bad_alloc&) {
    return;  // the pages go the single-page way
  }
  const int64_t offset = static_cast<int64_t>(page_number - 1) * amount;
  const int rc = real_->pMethods->xRead(real_, ahead_raw_.data(), pages * amount, offset);
  size_t have = slots;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // The file ends within the window: what lies past it was zero-filled and is no page.
    size_t end = slots * page_size;
    while (end > 0 && ahead_raw_[end - 1] == 0) --end;
    have = (end + page_size - 1) / page_size;
  } else if (rc != SQLITE_OK) {
    return;  // read again on the single-page way, which reports the failure
  }
  if (have == 0) return;
  for (size_t i = 0; i < have; ++i) {
    ahead_jobs_[i] = {ahead_raw_.data() + i * page_size, ahead_decoded_.data() + i * page_size,
                      page_number + static_cast<uint32_t>(i)};
  }
  cipher.DecryptBatch(ahead_jobs_.data(), have, static_cast<uint32_t>(page_size / 16),
                      ahead_status_.data());
  for (size_t i = 0; i < have; ++i) {
    ahead_valid_[i] = ahead_status_[i] == crypto::ProcessStatus::kDone;
  }
  ahead_first_ = page_number;
  ahead_page_size_ = amount;
  ahead_count_ = static_cast<int>(have);
}

void MainFile::ForgetReadAhead(int amount, int64_t offset) {
  if (amount != ahead_page_size_ || offset % amount != 0) {
    DropReadAhead();
    return;
  }
  const auto page_number = static_cast<uint32_t>(offset / amount + 1);
  if (page_number >= ahead_first_ &&
      page_number - ahead_first_ < static_cast<uint32_t>(ahead_count_)) {
    ahead_valid_[page_number - ahead_first_] = 0;
  }
}

crypto::TADCipher* MainFile::BatchCipher(CodecContext& ctx, int amount, uint32_t page_number) {
  if (!batching_allowed_ || page_number == 1 || ctx.restoring_page == page_number ||
      ctx.change_in_progress || ctx.write.key_size == 0 || ctx.write.needs_init ||
      ctx.read.needs_init) {
    return nullptr;
  }
  crypto::TADCipher* cipher = ctx.write.cipher.get();
  if (cipher == nullptr || cipher->BatchPages() < 2) return nullptr;
  if (pending_count_ > 0 && amount != batch_page_size_) return nullptr;
  return cipher;
}

int MainFile::WritePage(const uint8_t* buffer, int amount, int64_t offset) {
  if (rebuild_cleanup_pending_) {
    rebuild_cleanup_pending_ = false;
    RemoveStaleRebuildFile();
  }
  CodecContext* ctx = ctx_.get();
  const bool page_access = IsPageSize(amount) && offset % amount == 0;
  const auto page_number = page_access ? static_cast<uint32_t>(offset / amount + 1) : 0;
  if (ctx != nullptr && page_number > 1 && IsDamagedPageImage(buffer, amount)) {
    // A damaged page read as its stand-in (a rollback of a transaction that overwrote it)
    // goes back undecodable, so the damage stays visible instead of passing its tag.
    if (int rc = Flush(); rc != SQLITE_OK) return rc;
    return WriteThrough(buffer, amount, offset, page_number);
  }
  crypto::TADCipher* batch_cipher =
      ctx != nullptr && page_access ? BatchCipher(*ctx, amount, page_number) : nullptr;
  if (batch_cipher != nullptr) {
    try {
      if (pending_count_ == 0) {
        // Every call that could change the context flushes first, so a batch keeps the
        // cipher, and the page size, that it started with.
        const int lanes = static_cast<int>(batch_cipher->BatchPages());
        batch_pages_ = lanes * std::clamp(kBatchBytes / (amount * lanes), 1, kBatchGroups);
        const size_t bytes = static_cast<size_t>(amount) * static_cast<size_t>(batch_pages_);
        if (batch_plain_.size() != bytes) {
          batch_plain_.resize(bytes);
          batch_encoded_.resize(bytes);
        }
        pending_.resize(static_cast<size_t>(batch_pages_));
        jobs_.resize(static_cast<size_t>(batch_pages_));
      }
      ctx->restoring_page = 0;
      batch_page_size_ = amount;
      std::memcpy(batch_plain_.data() + pending_count_ * amount, buffer,
                  static_cast<size_t>(amount));
      pending_[static_cast<size_t>(pending_count_++)] = {offset, page_number};
      return pending_count_ == batch_pages_ ? Flush() : SQLITE_OK;
    } catch (const std::bad_alloc&) {
      // No room for a batch: the page goes the single-page way.
    }
  }
  if (int rc = Flush(); rc != SQLITE_OK) return rc;
  if (ctx == nullptr && page_number == 1 && CarriesCipherEnvelope(buffer, amount)) {
    // The decoded pages of an encrypted database (a backup of one, say) on their way into a
    // file without a key.
    return kWriteFailure;
  }
  if (ctx == nullptr || !page_access) return WriteThrough(buffer, amount, offset, page_number);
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
      RecordError(*ctx, "Reserved bytes per page are too few for the cipher", kCodecCipherFailure);
      return kWriteFailure;
    }
  }
  const uint8_t* out = EncodePage(*ctx, buffer, amount, page_number,
                                  restoring ? kCodecEncodeJournal : kCodecEncodeMain);
  if (out == nullptr) return kWriteFailure;
  if (restoring) ctx->changed_pages.erase(page_number);
  return WriteThrough(out, amount, offset, page_number);
}

int MainFile::FlushBatch() {
  int rc = deferred_rc_;
  deferred_rc_ = SQLITE_OK;
  const int count = pending_count_;
  if (count == 0) return rc;
  pending_count_ = 0;
  CodecContext* ctx = ctx_.get();
  crypto::TADCipher* cipher = ctx != nullptr ? ctx->write.cipher.get() : nullptr;
  const auto page_size = static_cast<size_t>(batch_page_size_);
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    jobs_[i] = {batch_plain_.data() + i * page_size, batch_encoded_.data() + i * page_size,
                pending_[i].page_number};
  }
  if (cipher == nullptr ||
      cipher->EncryptBatch(jobs_.data(), static_cast<size_t>(count),
                           static_cast<uint32_t>(page_size / 16)) != crypto::ProcessStatus::kDone) {
    if (ctx != nullptr) RecordError(*ctx, "Failed to initialize algorythm", kCodecCipherFailure);
    return rc != SQLITE_OK ? rc : kWriteFailure;
  }
  ctx->page_size = static_cast<uint32_t>(page_size);
  RecordError(*ctx, nullptr, 0);
  // Each run of consecutive pages in one write; a run that fails takes only its own pages.
  for (size_t first = 0; first < static_cast<size_t>(count);) {
    size_t end = first + 1;
    while (end < static_cast<size_t>(count) &&
           pending_[end].offset == pending_[end - 1].offset + batch_page_size_) {
      ++end;
    }
    int write_rc = SQLITE_OK;
    if (journal_ != nullptr) {
      for (size_t i = first; i < end; ++i) {
        if (journal_->HoldsBack(pending_[i].page_number)) {
          write_rc = journal_->FlushBuffer();
          break;
        }
      }
    }
    // A run longer than one call may carry goes down in several.
    const size_t most = static_cast<size_t>(MostPagesPerCall(batch_page_size_));
    for (size_t at = first; at < end && write_rc == SQLITE_OK; at += most) {
      write_rc = real_->pMethods->xWrite(
          real_, jobs_[at].dst, static_cast<int>(std::min(most, end - at)) * batch_page_size_,
          pending_[at].offset);
    }
    if (rc == SQLITE_OK) rc = write_rc;
    first = end;
  }
  return rc;
}

int MainFile::WriteThrough(const void* bytes, int amount, int64_t offset, uint32_t page_number) {
  if (journal_ != nullptr && journal_->HoldsBack(page_number)) {
    if (int rc = journal_->FlushBuffer(); rc != SQLITE_OK) return rc;
  }
  return real_->pMethods->xWrite(real_, bytes, amount, offset);
}

void MainFile::BelongsTo(sqlite3* db) {
  if (ctx_ != nullptr || attach_seen_ || db == nullptr) return;
  // During the main database's own open SQLite does not name it yet: nothing is found.
  MainFile* main = MainFileOf(db, "main");
  if (main == nullptr || main == this || main->context() == nullptr) return;
  const CodecContext& keyed = *main->context();
  key_unseen_ = keyed.read.key_size != 0 || keyed.write.key_size != 0;
}

void MainFile::CheckKeyAgainstJournal() {
  journal_foreign_ = false;
  journal_other_file_ = false;
  journal_matches_ = false;
  if (path_.empty()) return;
  uint8_t start[kSaltLength];
  const bool has_start = real_->pMethods->xRead(real_, start, kSaltLength, 0) == SQLITE_OK;
  const JournalKey verdict =
      CheckJournalKey(parent_, path_ + "-journal", ctx_.get(), has_start ? start : nullptr);
  journal_other_file_ = verdict == JournalKey::kOtherFile;
  journal_foreign_ = verdict == JournalKey::kForeign || journal_other_file_;
  journal_matches_ = verdict == JournalKey::kMatches;
  if (ctx_ == nullptr) return;
  if (journal_matches_) {
    RemoveStaleRebuildFile();
  } else {
    // Only a key that proves right may clear up; a wrong one changes nothing.
    rebuild_cleanup_pending_ = !journal_foreign_;
  }
}

bool MainFile::RefusesChanges() {
  if (!journal_foreign_) return false;
  // The journal may have gone since the key was attached (another connection finished its
  // transaction); only one that is still there and still foreign holds the file.
  CheckKeyAgainstJournal();
  if (journal_foreign_ && ctx_ != nullptr) {
    RecordError(*ctx_,
                journal_other_file_ ? "The journal beside the database belongs to another file"
                                    : "Invalid password is specified or DB is corrupted",
                kCodecInvalidPassword);
  }
  return journal_foreign_;
}

void MainFile::RemoveStaleRebuildFile() {
  // The rebuild file of a password change is encoded under a key that only the change knows:
  // once the change is over it has nothing left to give. It is over when this key plays the
  // journal back (the file goes back to before the change), or when this connection writes,
  // which needs the write lock that a change holds while it writes either file. A change
  // caught between its two steps loses its file and fails, keeping the old password; one
  // that has opened it already reads on through its handle (or, where files in use cannot be
  // removed, keeps it).
  const std::string rebuild = RebuildFileName(path_);
  int exists = 0;
  if (parent_->xAccess(parent_, rebuild.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK &&
      exists) {
    parent_->xDelete(parent_, rebuild.c_str(), 0);
  }
}

}  // namespace imgsync::codec
