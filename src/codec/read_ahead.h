// Which pages to read together with the one SQLite asks for. A page read for nothing costs a
// read and a decode, and on a cold cache or a network share its bytes are the run's time, so
// a window is read only where the pages SQLite already has say where it goes next:
// - an image's overflow chain: the table leaf that holds the row says on which page the chain
//   starts and how many pages it has; each overflow page says which page comes next, so the
//   chain is read in as many windows as it has runs of consecutive pages, and no further;
// - a walk in page order that nothing explains (a scan of a table written in order, say):
//   windows that double while SQLite goes on in order;
// - a page read out of order that nothing explains comes with the one after it while that
//   has lately been the next page asked for (a leaf that rows appended in key order filled
//   lies before the overflow pages of its later rows): the pair costs one read and, with the
//   two MAC chains interleaved, about one page's decode.
// Everything else is read a page at a time.
//
// A window is one read and one batch of interleaved decodes instead of one each per page.
// Everything that decides how far to read ahead is here, and what was read, to show that
// little is read in vain (kCodecFcntlPageCounts).
#ifndef IMGSYNC_CODEC_READ_AHEAD_H_
#define IMGSYNC_CODEC_READ_AHEAD_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_context.h"
#include "codec/sqlite_api.h"
#include "crypto/cipher.h"

namespace imgsync::codec {

// The most bytes one read or write may pass down: the "unix" VFS keeps only the low 17 bits of
// an access's length, so 128 KB would reach the disk as nothing (64 KB pages: one page a call).
inline constexpr int kMostBytesPerCall = 0x1ffff;
inline int MostPagesPerCall(int page_size) { return std::max(1, kMostBytesPerCall / page_size); }

// Where SQLite goes next, from what it asked for and what the pages it was handed hold.
class ReadAheadPlan {
 public:
  // SQLite asks for page_number, whether it is held decoded or not.
  void Asked(uint32_t page_number);
  // How many pages to read from page_number on, in one call, for a page not held decoded:
  // 1 reads it alone. most: the most one call may carry.
  [[nodiscard]] int PagesFor(uint32_t page_number, int most);
  // The decoded page_number of page_size bytes goes to SQLite: what it holds tells where
  // SQLite may go next.
  void Handed(const uint8_t* page, int page_size, uint32_t page_number);

 private:
  struct Chain {
    uint32_t first_page;
    uint32_t pages;
  };
  // The overflow chains of the cells of a table leaf b-tree page.
  void LearnChains(const uint8_t* page, int page_size, uint32_t page_number);

  // The overflow chains of the table leaves handed out, by first page; a chain whose slot
  // another takes is forgotten (its pages are then read as a walk in page order). SQLite may
  // come back to a leaf it holds in its cache long after it read it.
  static constexpr size_t kChainSlots = 4096;
  std::array<Chain, kChainSlots> chains_{};
  // The chain SQLite is walking: its next page and how many pages are left, that one
  // included (0: none).
  uint32_t chain_next_ = 0;
  uint32_t chain_left_ = 0;
  // Bytes per page that the header keeps free at the end of each page (page 1, byte 20);
  // -1 until page 1 is handed out.
  int reserved_ = -1;
  uint32_t last_asked_ = 0;
  int in_order_run_ = 0;  // pages asked for in order, outside a chain, before the last one
  // The last window read for an unexplained walk in page order.
  uint32_t walk_end_ = 0;
  int walk_pages_ = 0;
  // A page read out of order for no known reason, whose neighbour may be asked for next
  // (0: none), and whether that happened, for the last 16 such pages (bit set: it did).
  uint32_t neighbour_of_ = 0;
  uint16_t neighbour_asked_ = 0;
};

// Only pages the cipher accepted are kept; any other is read again the single-page way, so a
// failure reaches SQLite as it would without read-ahead.
class ReadAhead {
 public:
  // real: the database file below the codec, read directly.
  explicit ReadAhead(sqlite3_file* real) : real_(real) {}

  // SQLite asks for page page_number (amount bytes, a page size). Copies it into buffer, decoded,
  // from the pages read ahead, reading and decoding a new window first when SQLite's reads so far
  // suggest one; false when the caller must read and decode it the single-page way. Page 1 (its
  // plain header) always goes that way. allowed: whether anything may be read ahead now.
  [[nodiscard]] bool Serve(CodecContext& ctx, uint8_t* buffer, int amount, uint32_t page_number,
                           bool allowed);
  // The single-page way read page_number from the file and decoded it: counted, and what it
  // holds guides the next windows.
  void ReadAlone(const uint8_t* page, int amount, uint32_t page_number);

  // The file may have changed behind this handle (no lock held, cut short, another key).
  void ForgetAll();
  // A page written, or about to be: its copy read ahead is out of date.
  void ForgetWritten(int amount, int64_t offset);

  // What was read of the file so far; pages read twice are counted from the first call on
  // (from the start when counts_reported()).
  CodecPageCounts TakeCounts();
  // Whether each database file reports on stderr, as it closes, what was read of it: the
  // environment variable IMGCODEC_PAGE_COUNTS is set and not "0".
  static bool counts_reported();

 private:
  // The cipher that may decode pages of amount bytes together, or nullptr.
  static crypto::TADCipher* CipherFor(const CodecContext& ctx, int amount);
  // The page goes to SQLite.
  void Hand(const uint8_t* page, int amount, uint32_t page_number);
  void CountRead(uint32_t first_page, size_t pages);
  // Pages of the window that SQLite has not asked for.
  int Untaken() const;
  // Copies page_number out of the window, when it is there and decoded.
  bool Take(CodecContext& ctx, uint8_t* buffer, int amount, uint32_t page_number);
  // Reads pages page_number .. page_number + pages - 1 in one call and decodes them together.
  void Fill(crypto::TADCipher& cipher, int amount, uint32_t page_number, int pages);

  sqlite3_file* const real_;
  ReadAheadPlan plan_;
  // The window: slot i holds page first_ + i.
  uint32_t first_ = 0;
  int count_ = 0;
  int page_size_ = 0;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> decoded_;
  std::vector<uint8_t> valid_;
  std::vector<uint8_t> taken_;  // handed to SQLite at least once
  std::vector<crypto::TADCipher::PageJob> jobs_;
  std::vector<crypto::ProcessStatus> status_;

  CodecPageCounts counts_{};
  bool count_again_ = counts_reported();
  std::vector<bool> pages_seen_;  // pages read so far, kept only while count_again_
};

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_READ_AHEAD_H_
