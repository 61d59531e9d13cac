// The database file's pages on their way to and from the disk: each access SQLite makes is
// told apart by its size and offset (the plain header, a whole page, part of page 1), pages
// are decoded as they are read (read_ahead.h for the pages read in advance) and encoded as
// they are written, held back in a batch where the cipher encodes several at once. Also the
// file's look at a rollback journal left beside it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "codec/codec_context.h"
#include "codec/file_state.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec {
namespace {

// A write batch holds up to this many groups of what the cipher encodes together, and no more
// bytes than this: consecutive pages of a batch then reach the file in one write instead of
// one each.
constexpr int kBatchGroups = 8;
constexpr int kBatchBytes = 128 * 1024;

// SQLite's header: read at open, before any key, and stored in the clear but for its first
// 16 bytes.
constexpr int64_t kPlainHeaderEnd = 100;
// Of page 1, bytes kSaltLength .. kPage1PlainEnd are stored as SQLite wrote them.
constexpr int64_t kPage1PlainEnd = 96;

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

std::string RebuildFileName(const std::string& database_path) { return database_path + "-rekey"; }

MainFile::MainFile(sqlite3_file* real, sqlite3_vfs* parent, const char* path)
    : FileState(real), parent_(parent), path_(path != nullptr ? path : ""), read_ahead_(real) {}

MainFile::~MainFile() {
  if (journal_ != nullptr) journal_->DetachMain();
  if (ReadAhead::counts_reported()) {
    const CodecPageCounts counts = read_ahead_.TakeCounts();
    if (counts.read == 0) return;
    std::fprintf(stderr,
                 "imgcodec: %s: %lld pages read, %lld handed to SQLite, %lld read but unused "
                 "(%.1f %%), %lld read again\n",
                 path_.c_str(), counts.read, counts.handed, counts.read_unused,
                 100.0 * static_cast<double>(counts.read_unused) / static_cast<double>(counts.read),
                 counts.read_again);
  }
}

bool MainFile::ReadRaw(void* buffer, int amount, int64_t offset) {
  WriteHeldBackKeepingFailure();
  return real_->pMethods->xRead(real_, buffer, amount, offset) == SQLITE_OK;
}

int MainFile::Read(void* buffer, int amount, int64_t offset) {
  if (int rc = WriteHeldBack(); rc != SQLITE_OK) return rc;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // What lies in the file may be half a change that only the journal can undo, which this
  // key cannot read: nothing of it is handed out. The plain header read at open is not the
  // file's content, and refusing it would fail the open before a key could be given.
  const bool page_access = IsPageSize(amount) && offset % amount == 0;
  const bool header_only = !page_access && offset + amount <= kPlainHeaderEnd;
  if (!header_only && RefusesChanges()) return kReadFailure;
  CodecContext* ctx = ctx_.get();
  if (ctx == nullptr ||
      (!page_access && offset >= kSaltLength && offset + amount <= kPage1PlainEnd)) {
    return ReadPlain(bytes, amount, offset);
  }
  if (page_access) return ReadWholePage(*ctx, bytes, amount, offset);
  return ReadPartOfPage1(*ctx, bytes, amount, offset);
}

int MainFile::ReadPlain(uint8_t* buffer, int amount, int64_t offset) {
  int rc = real_->pMethods->xRead(real_, buffer, amount, offset);
  if (rc == SQLITE_OK && offset == 0 && amount >= 18) header_page_size_ = HeaderPageSizeOf(buffer);
  return rc;
}

int MainFile::ReadWholePage(CodecContext& ctx, uint8_t* buffer, int amount, int64_t offset) {
  const auto page_number = static_cast<uint32_t>(offset / amount + 1);
  if (read_ahead_.Serve(ctx, buffer, amount, page_number, batching_allowed_)) return SQLITE_OK;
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
  if (DecodePage(ctx, buffer, amount, page_number, PageCopy::kLive)) {
    read_ahead_.ReadAlone(buffer, amount, page_number);
    return SQLITE_OK;
  }
  if (!read_damaged_pages_ || page_number == 1) return kReadFailure;
  std::memset(buffer, kDamagedPageByte, static_cast<size_t>(amount));
  return SQLITE_OK;
}

int MainFile::ReadPartOfPage1(CodecContext& ctx, uint8_t* buffer, int amount, int64_t offset) {
  // Decode the whole page and hand out the part asked for.
  uint8_t header[kPlainHeaderEnd];
  int rc = real_->pMethods->xRead(real_, header, sizeof header, 0);
  const uint32_t page_size = rc == SQLITE_OK ? HeaderPageSizeOf(header) : 0;
  if (!IsPageSize(page_size) || offset + amount > page_size) {
    return real_->pMethods->xRead(real_, buffer, amount, offset);
  }
  scratch_.resize(page_size);
  rc = real_->pMethods->xRead(real_, scratch_.data(), static_cast<int>(page_size), 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  if (!DecodePage(ctx, scratch_.data(), static_cast<int>(page_size), 1, PageCopy::kLive)) {
    return kReadFailure;
  }
  std::memcpy(buffer, scratch_.data() + offset, static_cast<size_t>(amount));
  return SQLITE_OK;
}

int MainFile::Write(const void* buffer, int amount, int64_t offset) {
  if (RefusesChanges()) return kWriteFailure;
  read_ahead_.ForgetWritten(amount, offset);
  if (rebuild_cleanup_pending_) {
    rebuild_cleanup_pending_ = false;
    RemoveStaleRebuildFile();
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  CodecContext* ctx = ctx_.get();
  const bool page_access = IsPageSize(amount) && offset % amount == 0;
  const auto page_number = page_access ? static_cast<uint32_t>(offset / amount + 1) : 0;
  if (ctx != nullptr && page_number > 1 && IsDamagedPageImage(bytes, amount)) {
    return WriteStandIn(bytes, amount, offset, page_number);
  }
  if (int rc = SQLITE_OK;
      ctx != nullptr && page_access && HoldInBatch(*ctx, bytes, amount, offset, page_number, &rc)) {
    return rc;
  }
  if (int rc = WriteHeldBack(); rc != SQLITE_OK) return rc;
  if (ctx == nullptr && page_number == 1 && CarriesCipherEnvelope(bytes, amount)) {
    // The decoded pages of an encrypted database (a backup of one, say) on their way into a
    // file without a key.
    return kWriteFailure;
  }
  if (ctx == nullptr || !page_access) return WriteThrough(bytes, amount, offset, page_number);
  return WriteOnePage(*ctx, bytes, amount, offset, page_number);
}

int MainFile::WriteStandIn(const uint8_t* buffer, int amount, int64_t offset,
                           uint32_t page_number) {
  // A damaged page read as its stand-in (a rollback of a transaction that overwrote it)
  // goes back undecodable, so the damage stays visible instead of passing its tag.
  if (int rc = WriteHeldBack(); rc != SQLITE_OK) return rc;
  return WriteThrough(buffer, amount, offset, page_number);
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

bool MainFile::HoldInBatch(CodecContext& ctx, const uint8_t* buffer, int amount, int64_t offset,
                           uint32_t page_number, int* rc) {
  crypto::TADCipher* cipher = BatchCipher(ctx, amount, page_number);
  if (cipher == nullptr) return false;
  try {
    if (pending_count_ == 0) {
      // Every call that could change the context writes the batch first, so a batch keeps the
      // cipher, and the page size, that it started with.
      const int lanes = static_cast<int>(cipher->BatchPages());
      batch_pages_ = lanes * std::clamp(kBatchBytes / (amount * lanes), 1, kBatchGroups);
      const size_t bytes = static_cast<size_t>(amount) * static_cast<size_t>(batch_pages_);
      if (batch_plain_.size() != bytes) {
        batch_plain_.resize(bytes);
        batch_encoded_.resize(bytes);
      }
      pending_.resize(static_cast<size_t>(batch_pages_));
      jobs_.resize(static_cast<size_t>(batch_pages_));
    }
  } catch (const std::bad_alloc&) {
    return false;  // no room for a batch: the page goes the single-page way
  }
  ctx.restoring_page = 0;
  batch_page_size_ = amount;
  std::memcpy(batch_plain_.data() + pending_count_ * amount, buffer, static_cast<size_t>(amount));
  pending_[static_cast<size_t>(pending_count_++)] = {offset, page_number};
  *rc = pending_count_ == batch_pages_ ? WriteHeldBack() : SQLITE_OK;
  return true;
}

int MainFile::WriteOnePage(CodecContext& ctx, const uint8_t* buffer, int amount, int64_t offset,
                           uint32_t page_number) {
  if (page_number == 1) {
    const uint32_t header_size = HeaderPageSizeOf(buffer);
    if (header_size != static_cast<uint32_t>(amount) &&
        (ctx.write.key_size != 0 || ctx.read.key_size != 0)) {
      RecordError(ctx, kPageSizeChanged);
      return kWriteFailure;
    }
    header_page_size_ = header_size;
  }
  // A page SQLite puts back from the journal in a rollback: encoded like the journal's image.
  const PageCopy copy = ctx.restoring_page == page_number ? PageCopy::kSaved : PageCopy::kLive;
  ctx.restoring_page = 0;
  if (page_number == 1) {
    // The cipher stores its envelope in the last bytes of every page: a file whose header
    // keeps fewer of them free would lose the end of each page's content.
    const KeyContext& key = copy == PageCopy::kSaved ? ctx.read : ctx.write;
    if (buffer[20] < key.envelope_size) {
      RecordError(ctx, kTooFewReservedBytes);
      return kWriteFailure;
    }
  }
  const uint8_t* out = EncodePage(ctx, buffer, amount, page_number, copy);
  if (out == nullptr) return kWriteFailure;
  if (copy == PageCopy::kSaved) ctx.changed_pages.erase(page_number);
  return WriteThrough(out, amount, offset, page_number);
}

int MainFile::WriteHeldBack() {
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
    if (ctx != nullptr) RecordError(*ctx, kCipherRefused);
    return rc != SQLITE_OK ? rc : kWriteFailure;
  }
  ctx->page_size = static_cast<uint32_t>(page_size);
  ClearError(*ctx);
  const int write_rc = WriteBatchRuns(static_cast<size_t>(count));
  return rc != SQLITE_OK ? rc : write_rc;
}

int MainFile::WriteBatchRuns(size_t count) {
  // Each run of consecutive pages in one write; a run that fails takes only its own pages.
  int rc = SQLITE_OK;
  for (size_t first = 0; first < count;) {
    size_t end = first + 1;
    while (end < count && pending_[end].offset == pending_[end - 1].offset + batch_page_size_) {
      ++end;
    }
    int write_rc = SQLITE_OK;
    if (journal_ != nullptr) {
      for (size_t i = first; i < end; ++i) {
        if (journal_->HoldsBack(pending_[i].page_number)) {
          write_rc = journal_->WriteGathered();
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
    if (int rc = journal_->WriteGathered(); rc != SQLITE_OK) return rc;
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
    RecordError(*ctx_, journal_other_file_ ? kJournalOfOtherFile : kWrongPasswordOrDamaged);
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
