// The b-tree page layout read here is SQLite's file format: a page header (after the 100-byte
// file header on page 1), then the cell pointers; a table leaf's cell is the payload size and
// the rowid as varints, the payload's first bytes and, when it spills, the first overflow page.
// The pages come from a file whose key decoded them, but their content is still only trusted
// as far as it points inside the page: a wrong guess costs one read, never a wrong page.
#include "codec/read_ahead.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/byte_order.h"

namespace imgsync::codec {
namespace {

constexpr uint8_t kTableLeafPage = 0x0d;
constexpr int kLeafHeaderSize = 8;
constexpr int kFileHeaderSize = 100;
// A walk in page order that no chain explains: pages asked for in order before the first
// window, its size, and the most a window grows to by doubling.
constexpr int kWalkAfter = 2;
constexpr int kWalkFirst = 4;
constexpr int kWalkMost = 32;
// Pairs are read while at least this many of the last 16 unexplained pages read out of order
// were followed by their neighbour: below that, the pairs' second pages would mostly be read
// in vain.
constexpr int kPairsPayAt = 8;

// A varint of SQLite's format at p, ending before end; false when it runs past end.
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    const uint8_t byte = *p++;
    if (i == 8) {
      *value = (v << 8) | byte;
      return true;
    }
    v = (v << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

void ReadAheadPlan::Asked(uint32_t page_number) {
  if (neighbour_of_ != 0) {
    neighbour_asked_ =
        static_cast<uint16_t>((neighbour_asked_ << 1) | (page_number == neighbour_of_ + 1 ? 1 : 0));
    neighbour_of_ = 0;
  }
  bool in_chain = chain_left_ > 0 && page_number == chain_next_;
  if (!in_chain) {
    const Chain& chain = chains_[page_number % kChainSlots];
    if (chain.first_page == page_number && page_number != 0) {
      chain_next_ = page_number;
      chain_left_ = chain.pages;
      in_chain = true;
    }
  }
  // A chain's pages are explained already: they must not start a walk of their own.
  in_order_run_ = in_chain ? 0 : page_number == last_asked_ + 1 ? in_order_run_ + 1 : 0;
  last_asked_ = page_number;
}

int ReadAheadPlan::PagesFor(uint32_t page_number, int most) {
  if (chain_left_ > 0 && page_number == chain_next_) {
    walk_pages_ = 0;
    return static_cast<int>(std::min<uint32_t>(chain_left_, static_cast<uint32_t>(most)));
  }
  if (walk_pages_ > 0 && page_number == walk_end_) {
    walk_pages_ = std::min(2 * walk_pages_, kWalkMost);
  } else if (in_order_run_ >= kWalkAfter) {
    walk_pages_ = kWalkFirst;
  } else {
    walk_pages_ = 0;
    neighbour_of_ = page_number;
    return std::popcount(neighbour_asked_) >= kPairsPayAt ? std::min(2, most) : 1;
  }
  const int pages = std::min(walk_pages_, most);
  walk_end_ = page_number + static_cast<uint32_t>(pages);
  return pages;
}

void ReadAheadPlan::Handed(const uint8_t* page, int page_size, uint32_t page_number) {
  if (page_number == 1 && page_size > kFileHeaderSize) reserved_ = page[20];
  if (chain_left_ > 0 && page_number == chain_next_) {
    // An overflow page starts with the number of the next one.
    --chain_left_;
    chain_next_ = chain_left_ > 0 && page_size >= 4 ? base::GetBE32(page) : 0;
    if (chain_next_ == 0) chain_left_ = 0;
    return;
  }
  LearnChains(page, page_size, page_number);
}

void ReadAheadPlan::LearnChains(const uint8_t* page, int page_size, uint32_t page_number) {
  const int header = page_number == 1 ? kFileHeaderSize : 0;
  if (reserved_ < 0 || page_size < header + kLeafHeaderSize || page[header] != kTableLeafPage) {
    return;
  }
  const int usable = page_size - reserved_;
  if (usable < 480) return;  // no page SQLite would write
  // How much of a payload stays on the leaf, as SQLite decides it.
  const uint64_t max_local = static_cast<uint64_t>(usable) - 35;
  const uint64_t min_local = static_cast<uint64_t>((usable - 12) * 32 / 255 - 23);
  const uint64_t overflow_bytes = static_cast<uint64_t>(usable) - 4;
  const uint8_t* const end = page + usable;
  const int cells = (page[header + 3] << 8) | page[header + 4];
  const uint8_t* pointers = page + header + kLeafHeaderSize;
  if (pointers + 2 * cells > end) return;
  for (int i = 0; i < cells; ++i) {
    const int at = (pointers[2 * i] << 8) | pointers[2 * i + 1];
    if (at < header + kLeafHeaderSize || at >= usable) continue;
    const uint8_t* p = page + at;
    uint64_t payload = 0;
    uint64_t rowid = 0;
    if (!ReadVarint(p, end, &payload) || !ReadVarint(p, end, &rowid)) continue;
    if (payload <= max_local) continue;
    const uint64_t spread = min_local + (payload - min_local) % overflow_bytes;
    const uint64_t local = spread <= max_local ? spread : min_local;
    if (static_cast<uint64_t>(end - p) < local + 4) continue;
    const uint32_t first = base::GetBE32(p + local);
    const uint64_t pages = (payload - local + overflow_bytes - 1) / overflow_bytes;
    if (first == 0 || pages > UINT32_MAX) continue;
    chains_[first % kChainSlots] = {first, static_cast<uint32_t>(pages)};
  }
}

bool ReadAhead::Serve(CodecContext& ctx, uint8_t* buffer, int amount, uint32_t page_number,
                      bool allowed) {
  plan_.Asked(page_number);
  if (page_number == 1) return false;
  if (!Take(ctx, buffer, amount, page_number)) {
    crypto::TADCipher* cipher = allowed ? CipherFor(ctx, amount) : nullptr;
    const int pages = cipher != nullptr ? plan_.PagesFor(page_number, MostPagesPerCall(amount)) : 1;
    if (pages < 2) return false;
    Fill(*cipher, amount, page_number, pages);
    if (!Take(ctx, buffer, amount, page_number)) return false;
  }
  Hand(buffer, amount, page_number);
  return true;
}

void ReadAhead::ReadAlone(const uint8_t* page, int amount, uint32_t page_number) {
  CountRead(page_number, 1);
  Hand(page, amount, page_number);
}

void ReadAhead::Hand(const uint8_t* page, int amount, uint32_t page_number) {
  ++counts_.handed;
  plan_.Handed(page, amount, page_number);
}

void ReadAhead::CountRead(uint32_t first_page, size_t pages) {
  counts_.read += static_cast<long long>(pages);
  if (!count_again_ || first_page == 0) return;
  const size_t end = first_page - 1 + pages;
  if (pages_seen_.size() < end) pages_seen_.resize(std::max(end, 2 * pages_seen_.size()));
  for (size_t i = first_page - 1; i < end; ++i) {
    counts_.read_again += pages_seen_[i] ? 1 : 0;
    pages_seen_[i] = true;
  }
}

int ReadAhead::Untaken() const {
  int untaken = 0;
  for (int i = 0; i < count_; ++i) untaken += taken_[static_cast<size_t>(i)] == 0;
  return untaken;
}

void ReadAhead::ForgetAll() {
  counts_.read_unused += Untaken();
  count_ = 0;
}

CodecPageCounts ReadAhead::TakeCounts() {
  CodecPageCounts counts = counts_;
  counts.read_unused += Untaken();
  if (!count_again_) counts.read_again = -1;
  count_again_ = true;
  return counts;
}

bool ReadAhead::counts_reported() {
  static const bool reported = [] {
    const char* value = std::getenv("IMGCODEC_PAGE_COUNTS");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return reported;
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
  taken_[slot] = 1;
  std::memcpy(buffer, decoded_.data() + slot * static_cast<size_t>(amount),
              static_cast<size_t>(amount));
  // What a decode on the single-page way leaves in the context.
  ctx.page_size = static_cast<uint32_t>(amount);
  ClearError(ctx);
  return true;
}

void ReadAhead::Fill(crypto::TADCipher& cipher, int amount, uint32_t page_number, int pages) {
  ForgetAll();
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
      taken_.resize(slots);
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
  CountRead(page_number, have);
  for (size_t i = 0; i < have; ++i) {
    jobs_[i] = {raw_.data() + i * page_size, decoded_.data() + i * page_size,
                page_number + static_cast<uint32_t>(i)};
  }
  cipher.DecryptBatch(jobs_.data(), have, static_cast<uint32_t>(page_size / 16), status_.data());
  for (size_t i = 0; i < have; ++i) {
    valid_[i] = status_[i] == crypto::ProcessStatus::kDone;
    taken_[i] = 0;
  }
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
