#include "codec/file_state.h"

namespace imgsync::codec {

bool DecodePage(CodecContext& ctx, uint8_t* image, int page_size, uint32_t page_number,
                bool journal_image) {
  ctx.page_size = static_cast<uint32_t>(page_size);
  const bool with_write =
      ctx.change_in_progress && !journal_image && ctx.changed_pages.count(page_number) > 0;
  return CodecPage(ctx, image, page_number, kCodecDecode, with_write) != nullptr;
}

const uint8_t* EncodePage(CodecContext& ctx, const uint8_t* image, int page_size,
                          uint32_t page_number, int op) {
  ctx.page_size = static_cast<uint32_t>(page_size);
  // Encoding only reads the image; CodecPage's signature serves both directions.
  const uint8_t* out = CodecPage(ctx, const_cast<uint8_t*>(image), page_number, op);
  if (out != nullptr && ctx.change_in_progress && op == kCodecEncodeMain) {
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
