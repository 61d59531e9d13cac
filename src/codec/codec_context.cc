#include "codec/codec_context.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace imgsync::codec {
namespace {

constexpr size_t kPage1Offset = 96;

std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}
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

bool StartsWithMagic(const uint8_t* raw_page) {
  return raw_page != nullptr && std::memcmp(raw_page, kSqliteMagic, 16) == 0;
}

// Creates and initialises the cipher of a context whose password was (re)assigned.
void LazyInitialize(CodecContext& ctx, KeyContext& key) {
  if (!key.needs_init) return;
  key.needs_init = false;
  if (key.password.size() > 0) {
    if (!key.cipher) key.cipher = MakeCipher(key.cipher_class);
    if (key.cipher) {
      key.cipher->Initialize(key.password.data(), key.password.size(), ctx.salt, kSaltLength,
                             key.key_size * 8);
    }
  } else {
    RecordError(ctx, "Password must be not empty", kCodecInvalidPassword);
  }
}

}  // namespace

void SecretBytes::Assign(const void* data, size_t length) {
  Wipe();
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.assign(p, p + length);
}

void SecretBytes::Wipe() {
  volatile uint8_t* p = bytes_.data();
  for (size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  bytes_.clear();
}

bool SecretBytes::Equals(const void* data, size_t length) const {
  return length == bytes_.size() && (length == 0 || std::memcmp(data, bytes_.data(), length) == 0);
}

void AssignPassword(KeyContext& key, const void* password, size_t length) {
  key.key_size = 0;
  key.envelope_size = 0;
  key.password.Wipe();
  if (length > 0 && password != nullptr) {
    key.password.Assign(password, length);
    crypto::CipherClass cls = crypto::CipherClass::kNone;
    int key_size = 0;
    size_t prefix_length = 0;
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

void RecordError(CodecContext& ctx, const char* text, int code) {
  ctx.last_error.clear();
  ctx.last_error_code = 0;
  if (text == nullptr) return;
  ctx.last_error = std::string("Cipher: ") + text;
  ctx.last_error_code = code;
}

bool TransformRegion(CodecContext& ctx, KeyContext& key, bool encrypt, uint32_t page_number,
                     uint8_t* dst, const uint8_t* src, size_t length, const uint8_t* raw_page) {
  if (key.key_size == 0) {
    std::memmove(dst, src, length);
    return true;
  }
  if (!key.cipher) {
    RecordError(ctx, "Algorythm is not assigned", kCodecCipherFailure);
    return false;
  }
  if (length % 16 != 0) {
    RecordError(ctx, "Invalid block size", kCodecCipherFailure);
    return false;
  }
  const bool page1_plain = page_number == 1 && !encrypt && StartsWithMagic(raw_page);
  switch (key.cipher->Process(src, dst, encrypt, page_number, static_cast<uint32_t>(length / 16))) {
    case crypto::ProcessStatus::kAuthFailed:
      if (page1_plain) {
        RecordError(ctx, "DB is not encrypted", kCodecNotEncrypted);
      } else {
        RecordError(ctx, "Invalid password is specified or DB is corrupted", kCodecInvalidPassword);
      }
      return false;
    case crypto::ProcessStatus::kNotInitialized:
      RecordError(ctx, "Failed to initialize algorythm", kCodecCipherFailure);
      return false;
    case crypto::ProcessStatus::kUnverified:
      if (page1_plain) {
        RecordError(ctx, "DB is not encrypted", kCodecNotEncrypted);
        return false;
      }
      return true;
    case crypto::ProcessStatus::kDone:
      return true;
  }
  RecordError(ctx, "Failed to initialize algorythm", kCodecCipherFailure);
  return false;
}

uint8_t* CodecPage(CodecContext& ctx, uint8_t* page, uint32_t page_number, int op,
                   bool decode_with_write) {
  try {
    LazyInitialize(ctx, ctx.read);
    LazyInitialize(ctx, ctx.write);
    if (ctx.buffer.size() < ctx.page_size) ctx.buffer.resize(ctx.page_size);
    const size_t offset = page_number == 1 ? kPage1Offset : 0;
    if (ctx.page_size <= offset) {
      RecordError(ctx, "Invalid block size", kCodecCipherFailure);
      return nullptr;
    }
    const size_t length = ctx.page_size - offset;
    uint8_t* buffer = ctx.buffer.data();
    uint8_t* result = page;
    switch (op) {
      case kCodecDecode0:
      case kCodecDecode2:
      case kCodecDecode: {
        KeyContext& key = decode_with_write ? ctx.write : ctx.read;
        if (!TransformRegion(ctx, key, false, page_number, buffer + offset, page + offset, length,
                             page)) {
          return nullptr;
        }
        if (page_number == 1) {
          std::memcpy(buffer, kSqliteMagic, 16);
          std::memcpy(buffer + 16, page + 16, kPage1Offset - 16);
        }
        std::memcpy(page, buffer, ctx.page_size);
        break;
      }
      case kCodecEncodeMain:
      case kCodecEncodeJournal: {
        KeyContext& key = op == kCodecEncodeJournal ? ctx.read : ctx.write;
        if (!TransformRegion(ctx, key, true, page_number, buffer + offset, page + offset, length,
                             nullptr)) {
          return nullptr;
        }
        if (page_number == 1) {
          if (key.key_size == 0) {
            std::memcpy(buffer, page, kPage1Offset);
          } else {
            std::memcpy(buffer, ctx.salt, kSaltLength);
            std::memcpy(buffer + 16, page + 16, kPage1Offset - 16);
          }
        }
        result = buffer;
        break;
      }
      default:
        break;
    }
    RecordError(ctx, nullptr, 0);
    return result;
  } catch (const std::exception& e) {
    RecordError(ctx, e.what(), kCodecCipherFailure);
  } catch (...) {
    RecordError(ctx, "unknown error", kCodecCipherFailure);
  }
  return nullptr;
}

namespace {

// No page has the number 0, so the check's nonce never equals a page's.
constexpr uint32_t kKeyCheckPage = 0;
// The part of the check every cipher keeps: the largest envelope's bytes decode as zeros.
constexpr size_t kKeyCheckCompared = kKeyCheckBytes - 32;

void KeyCheckText(uint8_t* text) {
  for (size_t i = 0; i < kKeyCheckBytes; ++i) {
    text[i] = i < kKeyCheckCompared ? static_cast<uint8_t>(0x5a ^ (i * 29 + 7)) : 0;
  }
}

}  // namespace

namespace {

// Runs a key check step as the page hook runs a page: an exception is recorded, not thrown
// into SQLite.
template <typename Step>
bool Guarded(CodecContext& ctx, Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    RecordError(ctx, e.what(), kCodecCipherFailure);
  } catch (...) {
    RecordError(ctx, "unknown error", kCodecCipherFailure);
  }
  return false;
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
    RecordError(ctx, nullptr, 0);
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
      RecordError(ctx, "Invalid password is specified or DB is corrupted", kCodecInvalidPassword);
      return false;
    }
    RecordError(ctx, nullptr, 0);
    return true;
  });
}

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
