// Pages of the database file read ahead while SQLite reads it in page order (an image's
// overflow chain lies in consecutive pages): one read and one batch of interleaved decodes
// instead of one each per page. Everything that decides how far to read ahead is here.
#ifndef IMGSYNC_CODEC_READ_AHEAD_H_
#define IMGSYNC_CODEC_READ_AHEAD_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec_context.h"
#include "codec/sqlite_api.h"
#include "crypto/cipher.h"

namespace imgsync::codec {

// The most bytes one read or write may pass down: the "unix" VFS keeps only the low 17 bits of
// an access's length, so 128 KB would reach the disk as nothing (64 KB pages: one page a call).
inline constexpr int kMostBytesPerCall = 0x1ffff;
inline int MostPagesPerCall(int page_size) { return std::max(1, kMostBytesPerCall / page_size); }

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

  // The file may have changed behind this handle (no lock held, cut short, another key).
  void ForgetAll() { count_ = 0; }
  // A page written, or about to be: its copy read ahead is out of date.
  void ForgetWritten(int amount, int64_t offset);

 private:
  // The cipher that may decode pages of amount bytes together, or nullptr.
  static crypto::TADCipher* CipherFor(const CodecContext& ctx, int amount);
  // How many pages the window that starts at page_number takes.
  int WindowFor(uint32_t page_number) const;
  // Copies page_number out of the window, when it is there and decoded.
  bool Take(CodecContext& ctx, uint8_t* buffer, int amount, uint32_t page_number);
  // Reads pages page_number .. page_number + pages - 1 in one call and decodes them together.
  void Fill(crypto::TADCipher& cipher, int amount, uint32_t page_number, int pages);

  sqlite3_file* const real_;
  uint32_t last_read_ = 0;  // the last page SQLite asked for
  int in_order_run_ = 0;    // pages asked for in order before it
  // The window: slot i holds page first_ + i.
  uint32_t first_ = 0;
  int count_ = 0;
  int page_size_ = 0;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> decoded_;
  std::vector<uint8_t> valid_;
  std::vector<crypto::TADCipher::PageJob> jobs_;
  std::vector<crypto::ProcessStatus> status_;
};

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_READ_AHEAD_H_
