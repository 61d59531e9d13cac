// The two ways of a page image between a file and the page transform (which key, and the
// password change's record of the pages it wrote), and the file kind that passes everything
// through. Which accesses carry images is decided by each kind of file: main_file.cc,
// journal_file.cc, transient_file.cc.
#include "codec/file_state.h"

namespace imgsync::codec {

bool DecodePage(CodecContext& ctx, uint8_t* image, int page_size, uint32_t page_number,
                PageCopy copy) {
  ctx.page_size = static_cast<uint32_t>(page_size);
  const bool changed =
      ctx.change_in_progress && copy == PageCopy::kLive && ctx.changed_pages.count(page_number) > 0;
  return CodecPage(ctx, image, page_number, changed ? PageOp::kDecodeChanged : PageOp::kDecode) !=
         nullptr;
}

const uint8_t* EncodePage(CodecContext& ctx, const uint8_t* image, int page_size,
                          uint32_t page_number, PageCopy copy) {
  ctx.page_size = static_cast<uint32_t>(page_size);
  // Encoding only reads the image; CodecPage's signature serves both directions.
  const uint8_t* out =
      CodecPage(ctx, const_cast<uint8_t*>(image), page_number,
                copy == PageCopy::kSaved ? PageOp::kEncodeForJournal : PageOp::kEncode);
  if (out != nullptr && ctx.change_in_progress && copy == PageCopy::kLive) {
    ctx.changed_pages.insert(page_number);
  }
  return out;
}

int FileState::Read(void* buffer, int amount, int64_t offset) {
  return real_->pMethods->xRead(real_, buffer, amount, offset);
}

int FileState::Write(const void* buffer, int amount, int64_t offset) {
  return real_->pMethods->xWrite(real_, buffer, amount, offset);
}

}  // namespace imgsync::codec
