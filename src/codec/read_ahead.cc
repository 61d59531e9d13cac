#include "codec/read_ahead.h"

#include <cstring>
#include <new>

namespace imgsync::codec {
namespace {

// A page read out of order comes with the next one, decoded in the same call: an overflow
// chain goes on there, and the second MAC chain runs in the first one's shadow (about 1 % more
// time). Two pages in order prove little (a small image's two overflow pages are followed by
// another row's, elsewhere in the file): the third starts a window, doubled while SQLite goes
// on reading in order, up to the most. A guess that proves wrong costs one window's read and
// decode.
constexpr int kReadAheadAfter = 2;  // pages read in order before the first window
constexpr int kReadAheadPair = 2;
constexpr int kReadAheadFirst = 4;
constexpr int kReadAheadMost = 32;

}  // namespace

bool ReadAhead::Serve(CodecContext& ctx, uint8_t* buffer, int amount, uint32_t page_number,
                      bool allowed) {
  const bool in_order = page_number == last_read_ + 1;
  last_read_ = page_number;
  in_order_run_ = in_order ? in_order_run_ + 1 : 0;
  if (page_number == 1) return false;
  if (Take(ctx, buffer, amount, page_number)) return true;
  crypto::TADCipher* cipher = allowed ? CipherFor(ctx, amount) : nullptr;
  if (cipher == nullptr) return false;
  Fill(*cipher, amount, page_number, WindowFor(page_number));
  return Take(ctx, buffer, amount, page_number);
}

int ReadAhead::WindowFor(uint32_t page_number) const {
  // Right past the last window: SQLite walks on in order, so look further ahead.
  const bool walking_on = count_ > 0 && page_number == first_ + count_;
  if (walking_on) return std::min(2 * count_, kReadAheadMost);
  return in_order_run_ >= kReadAheadAfter ? kReadAheadFirst : kReadAheadPair;
}

crypto::TADCipher* ReadAhead::CipherFor(const CodecContext& ctx, int amount) {
  // During a password change a page's key depends on whether the change wrote it yet.
  if (ctx.change_in_progress || ctx.read.key_size == 0 || ctx.read.needs_init ||
      ctx.read.cipher == nullptr || ctx.read.cipher->BatchPages() < 2 || amount % 16 != 0 ||
      MostPagesPerCall(amount) < 2) {
    return nullptr;
  }
  return ctx.read.cipher.get();
}

bool ReadAhead::Take(CodecContext& ctx, uint8_t* buffer, int amount, uint32_t page_number) {
  if (count_ == 0 || amount != page_size_ || page_number < first_ ||
      page_number - first_ >= static_cast<uint32_t>(count_)) {
    return false;
  }
  const size_t slot = page_number - first_;
  if (!valid_[slot]) return false;
  std::memcpy(buffer, decoded_.data() + slot * static_cast<size_t>(amount),
              static_cast<size_t>(amount));
  // What a decode on the single-page way leaves in the context.
  ctx.page_size = static_cast<uint32_t>(amount);
  ClearError(ctx);
  return true;
}

void ReadAhead::Fill(crypto::TADCipher& cipher, int amount, uint32_t page_number, int pages) {
  count_ = 0;
  pages = std::min(pages, MostPagesPerCall(amount));
  const size_t page_size = static_cast<size_t>(amount);
  const size_t slots = static_cast<size_t>(pages);
  try {
    if (raw_.size() < slots * page_size) {
      raw_.resize(slots * page_size);
      decoded_.resize(slots * page_size);
    }
    if (valid_.size() < slots) {
      valid_.resize(slots);
      jobs_.resize(slots);
      status_.resize(slots);
    }
  } catch (const std::bad_alloc&) {
    return;  // the pages go the single-page way
  }
  const int64_t offset = static_cast<int64_t>(page_number - 1) * amount;
  const int rc = real_->pMethods->xRead(real_, raw_.data(), pages * amount, offset);
  size_t have = slots;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // The file ends within the window: what lies past it was zero-filled and is no page.
    size_t end = slots * page_size;
    while (end > 0 && raw_[end - 1] == 0) --end;
    have = (end + page_size - 1) / page_size;
  } else if (rc != SQLITE_OK) {
    return;  // read again on the single-page way, which reports the failure
  }
  if (have == 0) return;
  for (size_t i = 0; i < have; ++i) {
    jobs_[i] = {raw_.data() + i * page_size, decoded_.data() + i * page_size,
                page_number + static_cast<uint32_t>(i)};
  }
  cipher.DecryptBatch(jobs_.data(), have, static_cast<uint32_t>(page_size / 16), status_.data());
  for (size_t i = 0; i < have; ++i) valid_[i] = status_[i] == crypto::ProcessStatus::kDone;
  first_ = page_number;
  page_size_ = amount;
  count_ = static_cast<int>(have);
}

void ReadAhead::ForgetWritten(int amount, int64_t offset) {
  if (count_ == 0) return;
  if (amount != page_size_ || offset % amount != 0) {
    ForgetAll();
    return;
  }
  const auto page_number = static_cast<uint32_t>(offset / amount + 1);
  if (page_number >= first_ && page_number - first_ < static_cast<uint32_t>(count_)) {
    valid_[page_number - first_] = 0;
  }
}

}  // namespace imgsync::codec
