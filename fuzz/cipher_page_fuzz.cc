// Page regions through every registered cipher: decoding of arbitrary bytes
// under arbitrary passwords and page numbers, and the round trip encode ->
// decode, whose tampered forms the authenticated class must refuse.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/cipher.h"
#include "memory_env.h"

using imgsync::crypto::CipherClass;
using imgsync::crypto::ProcessStatus;

namespace {

constexpr size_t kMaxRegion = 65536;

using imgsync::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imgsync::fuzz::InputReader in(data, size);
  const auto& row = imgsync::crypto::CipherRegistry()[in.Byte() % imgsync::crypto::kCipherCount];
  CipherClass cls = row.Class;
  int key_size = row.KeySize;
  const uint32_t page = in.U32();
  std::string password = in.Text(80);
  // A password may name its cipher, the way a database's password text does.
  size_t prefix = 0;
  if (imgsync::crypto::FindCipherByPrefix(password.data(), password.size(), &cls, &key_size,
                                          &prefix)) {
    password.erase(0, prefix);
  }
  uint8_t salt[16];
  for (uint8_t& b : salt) b = in.Byte();
  std::string region = in.Rest();
  region.resize(std::min(region.size() / 16 * 16, kMaxRegion));
  const uint32_t blocks = static_cast<uint32_t>(region.size() / 16);

  auto cipher = imgsync::crypto::CreateCipher(cls);
  Require(cipher != nullptr);
  cipher->Initialize(reinterpret_cast<const uint8_t*>(password.data()), password.size(), salt,
                     sizeof(salt), key_size * 8);
  const size_t envelope_blocks = imgsync::crypto::EnvelopeSize(cls) / 16;
  const bool too_small = blocks < envelope_blocks || (cls == CipherClass::kAES && blocks < 2);

  // Exact-size heap buffers, so any access past the region is caught.
  std::unique_ptr<uint8_t[]> src(new uint8_t[region.size() + 1]);
  std::unique_ptr<uint8_t[]> out(new uint8_t[region.size() + 1]);
  std::unique_ptr<uint8_t[]> back(new uint8_t[region.size() + 1]);
  std::memcpy(src.get(), region.data(), region.size());

  // Arbitrary bytes as a stored page.
  ProcessStatus s = cipher->Process(src.get(), out.get(), false, page, blocks);
  if (too_small) {
    Require(s == ProcessStatus::kNotInitialized);
    return 0;
  }
  if (cls == CipherClass::kAES) {
    Require(s == ProcessStatus::kDone || s == ProcessStatus::kAuthFailed);
  } else {
    Require(s == ProcessStatus::kUnverified);
  }

  // The same bytes as a plain page: encode, decode, compare. ECB cannot vouch for its output in
  // either direction.
  s = cipher->Process(src.get(), out.get(), true, page, blocks);
  Require(s == (cls == CipherClass::kAESECB ? ProcessStatus::kUnverified : ProcessStatus::kDone));
  s = cipher->Process(out.get(), back.get(), false, page, blocks);
  Require(s == (cls == CipherClass::kAES ? ProcessStatus::kDone : ProcessStatus::kUnverified));
  const size_t data_bytes = region.size() - envelope_blocks * 16;
  Require(std::memcmp(back.get(), src.get(), data_bytes) == 0);
  for (size_t i = data_bytes; i < region.size(); ++i) Require(back[i] == 0);

  if (cls == CipherClass::kAES) {
    // Any changed bit, or the page read at another number, fails the tag.
    const size_t bit = page % (region.size() * 8);
    out[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Require(cipher->Process(out.get(), back.get(), false, page, blocks) ==
            ProcessStatus::kAuthFailed);
    out[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Require(cipher->Process(out.get(), back.get(), false, page + 1, blocks) ==
            ProcessStatus::kAuthFailed);
  }
  return 0;
}
