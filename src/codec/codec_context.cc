// The page transform: a page image and its number in, the image decoded in place or encoded
// into the context's buffer out, with the reason recorded when the cipher refuses it. Also the
// key check that a journal header carries, made with the same transform. Knows nothing of
// files: file_state.h decides which accesses carry page images and with which op.
#include "codec/codec_context.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace imgsync::codec {
namespace {

// Encrypts and decrypts page images against a CodecContext that holds a salt, a scratch buffer and
// two keys, read and write, each building its cipher lazily. CodecPage initialises both keys, then
// decodes a page in place with the read key (the write key for kDecodeChanged), or encodes it into
// the context's buffer with the write key (the read key for journal copies). Page 1 keeps its
// first 96 bytes in the clear, with the salt on disk where SQLite expects its magic. Every step
// runs under Guarded, so an exception becomes a recorded failure, and a success clears the last
// error. The key check encodes a fixed text under page number 0, so a journal header can confirm a
// password.
constexpr size_t kPage1Offset = 96;

std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}
// An empty factory means crypto::CreateCipher builds the cipher; FactoryMutex guards the factory.
CipherFactory& FactoryOverride() {
  static CipherFactory factory;
  return factory;
}

std::unique_ptr<crypto::TADCipher> MakeCipher(crypto::CipherClass cls) {
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    if (FactoryOverride()) return FactoryOverride()(cls);
  }
  return crypto::CreateCipher(cls);
}

// Gets the page as it was read, before decoding: an encrypted file holds the salt in these 16
// bytes, a plain SQLite file holds the magic.
bool StartsWithMagic(const uint8_t* raw_page) {
  return raw_page != nullptr && std::memcmp(raw_page, kSqliteMagic, 16) == 0;
}

// Creates and initialises the cipher of a context whose password was (re)assigned.
void LazyInitialize(CodecContext& ctx, KeyContext& key) {
  // needs_init is cleared before Initialize runs, so an exception thrown there is recorded by
  // Guarded and not retried until the password is assigned again.
  if (!key.needs_init) return;
  key.needs_init = false;
  if (key.password.size() > 0) {
    // AssignPassword drops the cipher only when the class changes, so a new password of the same
    // class re-initialises the existing object.
    if (!key.cipher) key.cipher = MakeCipher(key.cipher_class);
    if (key.cipher) {
      // key_size counts bytes and Initialize takes bits: a 32-byte key gives 256.
      key.cipher->Initialize(key.password.bytes(), key.password.size(), ctx.salt, kSaltLength,
                             key.key_size * 8);
    }
  } else {
    RecordError(ctx, kEmptyPassword);
  }
}

}  // namespace

void AssignPassword(KeyContext& key, const void* password, size_t length) {
  // Cleared first, so a null or empty password leaves key_size 0, which TransformRegion treats as
  // no codec and copies unchanged.
  key.key_size = 0;
  key.envelope_size = 0;
  key.password.Wipe();
  if (length > 0 && password != nullptr) {
    key.password.Assign(password, length);
    crypto::CipherClass cls = crypto::CipherClass::kNone;
    int key_size = 0;
    size_t prefix_length = 0;
    // A password that names a cipher by its prefix chooses that cipher; any other falls back to
    // AES with a 32-byte key.
    if (!crypto::FindCipherByPrefix(static_cast<const char*>(password), length, &cls, &key_size,
                                    &prefix_length)) {
      cls = crypto::CipherClass::kAES;
      key_size = 32;
    }
    if (key.cipher_class != cls) key.cipher.reset();
    key.cipher_class = cls;
    key.key_size = key_size;
    key.envelope_size = crypto::EnvelopeSize(cls);
  }
  key.needs_init = true;
}

void RecordError(CodecContext& ctx, const KnownError& error) {
  ctx.last_error = std::string(kErrorPrefix) + error.text;
  ctx.last_error_code = error.code;
}

void RecordFailure(CodecContext& ctx, const char* text) {
  RecordError(ctx, KnownError{text, kCodecCipherFailure});
}

void ClearError(CodecContext& ctx) {
  ctx.last_error.clear();
  ctx.last_error_code = 0;
}

bool TransformRegion(CodecContext& ctx, KeyContext& key, bool encrypt, uint32_t page_number,
                     uint8_t* dst, const uint8_t* src, size_t length, const uint8_t* raw_page) {
  if (key.key_size == 0) {
    std::memmove(dst, src, length);
    return true;
  }
  if (!key.cipher) {
    RecordError(ctx, kNoCipher);
    return false;
  }
  // The cipher works in 16-byte blocks: a 4096-byte page is 256 blocks, and page 1 after its
  // 96-byte header is 4000 bytes, or 250 blocks.
  if (length % 16 != 0) {
    RecordError(ctx, kBadBlockSize);
    return false;
  }
  // A decode of page 1 that still starts with the magic belongs to a file that was never
  // encrypted, so that case is reported as kNotEncrypted rather than as a wrong password.
  const bool page1_plain = page_number == 1 && !encrypt && StartsWithMagic(raw_page);
  switch (key.cipher->Process(src, dst, encrypt, page_number, static_cast<uint32_t>(length / 16))) {
    case crypto::ProcessStatus::kAuthFailed:
      if (page1_plain) {
        RecordError(ctx, kNotEncrypted);
      } else {
        RecordError(ctx, kWrongPasswordOrDamaged);
      }
      return false;
    case crypto::ProcessStatus::kNotInitialized:
      RecordError(ctx, kCipherRefused);
      return false;
    case crypto::ProcessStatus::kUnverified:
      if (page1_plain) {
        RecordError(ctx, kNotEncrypted);
        return false;
      }
      return true;
    case crypto::ProcessStatus::kDone:
      return true;
  }
  // Reached only by a status outside the four cases above.
  RecordError(ctx, kCipherRefused);
  return false;
}

namespace {

// Runs a step of the codec as SQLite calls it: an exception is recorded, not thrown into
// SQLite, and the step fails (false, nullptr).
template <typename Step>
auto Guarded(CodecContext& ctx, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    RecordFailure(ctx, e.what());
  } catch (...) {
    RecordFailure(ctx, "unknown error");
  }
  return {};
}

// Page 1's first kPage1Offset bytes are SQLite's header, stored in the clear but for the salt in
// its first kSaltLength bytes.
bool DecodeInPlace(CodecContext& ctx, KeyContext& key, uint8_t* page, uint32_t page_number,
                   size_t offset) {
  // The cipher writes into the context's buffer, and the result is copied back over the page.
  uint8_t* buffer = ctx.buffer.data();
  if (!TransformRegion(ctx, key, false, page_number, buffer + offset, page + offset,
                       ctx.page_size - offset, page)) {
    return false;
  }
  // Puts the magic back where the salt lay and keeps header bytes 16 to 95 as they were stored.
  if (page_number == 1) {
    std::memcpy(buffer, kSqliteMagic, kSaltLength);
    std::memcpy(buffer + kSaltLength, page + kSaltLength, kPage1Offset - kSaltLength);
  }
  std::memcpy(page, buffer, ctx.page_size);
  return true;
}

uint8_t* EncodeToBuffer(CodecContext& ctx, KeyContext& key, const uint8_t* page,
                        uint32_t page_number, size_t offset) {
  uint8_t* buffer = ctx.buffer.data();
  if (!TransformRegion(ctx, key, true, page_number, buffer + offset, page + offset,
                       ctx.page_size - offset, nullptr)) {
    return nullptr;
  }
  if (page_number == 1) {
    // Without a codec, page 1's header is written as it stands; with one, the salt takes the
    // magic's place.
    if (key.key_size == 0) {
      std::memcpy(buffer, page, kPage1Offset);
    } else {
      std::memcpy(buffer, ctx.salt, kSaltLength);
      std::memcpy(buffer + kSaltLength, page + kSaltLength, kPage1Offset - kSaltLength);
    }
  }
  // The next encode on this context overwrites this buffer, so the caller must use it before then.
  return buffer;
}

}  // namespace

uint8_t* CodecPage(CodecContext& ctx, uint8_t* page, uint32_t page_number, PageOp op) {
  return Guarded(ctx, [&]() -> uint8_t* {
    LazyInitialize(ctx, ctx.read);
    LazyInitialize(ctx, ctx.write);
    // The buffer grows when page_size has been raised since the context was created.
    if (ctx.buffer.size() < ctx.page_size) ctx.buffer.resize(ctx.page_size);
    const size_t offset = page_number == 1 ? kPage1Offset : 0;
    // Page 1 needs a page larger than its 96-byte clear header.
    if (ctx.page_size <= offset) {
      RecordError(ctx, kBadBlockSize);
      return nullptr;
    }
    uint8_t* result = nullptr;
    switch (op) {
      case PageOp::kDecode:
      case PageOp::kDecodeChanged: {
        // kDecodeChanged reads pages that were already written under the write key.
        KeyContext& key = op == PageOp::kDecodeChanged ? ctx.write : ctx.read;
        if (DecodeInPlace(ctx, key, page, page_number, offset)) result = page;
        break;
      }
      case PageOp::kEncode:
        result = EncodeToBuffer(ctx, ctx.write, page, page_number, offset);
        break;
      case PageOp::kEncodeForJournal:
        // Journal copies stay under the read key, so a rollback restores pages that the old key
        // still reads.
        result = EncodeToBuffer(ctx, ctx.read, page, page_number, offset);
        break;
    }
    // Only a success clears the error, so a failure keeps the reason that TransformRegion
    // recorded.
    if (result != nullptr) ClearError(ctx);
    return result;
  });
}

namespace {

// No page has the number 0, so the check's nonce never equals a page's.
constexpr uint32_t kKeyCheckPage = 0;
// The part of the check every cipher keeps: the largest envelope's bytes decode as zeros.
constexpr size_t kKeyCheckCompared = kKeyCheckBytes - 32;

void KeyCheckText(uint8_t* text) {
  for (size_t i = 0; i < kKeyCheckBytes; ++i) {
    // The last 32 bytes are zeros and are never compared, because ciphers with smaller envelopes
    // do not keep them.
    text[i] = i < kKeyCheckCompared ? static_cast<uint8_t>(0x5a ^ (i * 29 + 7)) : 0;
  }
}

}  // namespace

bool EncodeKeyCheck(CodecContext& ctx, KeyContext& key, uint8_t* out) {
  return Guarded(ctx, [&] {
    LazyInitialize(ctx, key);
    uint8_t text[kKeyCheckBytes];
    KeyCheckText(text);
    if (!TransformRegion(ctx, key, true, kKeyCheckPage, out, text, kKeyCheckBytes, nullptr)) {
      return false;
    }
    ClearError(ctx);
    return true;
  });
}

bool KeyCheckMatches(CodecContext& ctx, KeyContext& key, const uint8_t* stored) {
  return Guarded(ctx, [&] {
    LazyInitialize(ctx, key);
    uint8_t decoded[kKeyCheckBytes];
    uint8_t text[kKeyCheckBytes];
    KeyCheckText(text);
    if (!TransformRegion(ctx, key, false, kKeyCheckPage, decoded, stored, kKeyCheckBytes,
                         nullptr) ||
        std::memcmp(decoded, text, kKeyCheckCompared) != 0) {
      RecordError(ctx, kWrongPasswordOrDamaged);
      return false;
    }
    ClearError(ctx);
    return true;
  });
}

// salt must point to kSaltLength bytes; the read and write keys start out with the same password.
std::unique_ptr<CodecContext> NewCodecContext(uint32_t page_size, const uint8_t* salt,
                                              const void* password, size_t length) {
  auto ctx = std::make_unique<CodecContext>();
  ctx->page_size = page_size;
  ctx->buffer.resize(page_size);
  std::memcpy(ctx->salt, salt, kSaltLength);
  AssignPassword(ctx->read, password, length);
  AssignPassword(ctx->write, password, length);
  return ctx;
}

void SetCipherFactoryForTesting(CipherFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  FactoryOverride() = std::move(factory);
}

}  // namespace imgsync::codec
