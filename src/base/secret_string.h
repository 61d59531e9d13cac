// Key material that must not outlive its use in memory, and the one way it is wiped.
//
// SecureZero is the wipe: every buffer of a password, a derived key or a round key is zeroed
// through it (base, crypto, codec and the tools alike). SecretString is the owner: a password
// text, or any other secret bytes (the codec's copies of a key, a one-time key), lives in one.
// The codec's keys are password texts that may hold any byte, so one owner serves both;
// derived keys never leave crypto and live in fixed arrays zeroed with SecureZero.
//
// A SecretString owns one heap block and zeroes it before the block is given back, whether
// the string is destroyed, moved from, assigned to, wiped or grown. It is move-only, so every
// copy of a password is a deliberate one with one owner. The bytes are reached only through
// data()/size()/view(), for the call that hands them on; whoever turns them into another
// type (a std::string, say) owns that copy and its wiping.
//
// Header-only and dependency-free so that every library and tool can hold a password in it.
#ifndef IMGSYNC_BASE_SECRET_STRING_H_
#define IMGSYNC_BASE_SECRET_STRING_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace imgsync::base {

// Zeroes n bytes at p through volatile writes, which the compiler must perform even when
// the memory is freed right after (a plain memset there is a dead store it may drop).
inline void SecureZero(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

// Zeroes every byte that text's buffer holds, past its size too (an earlier, longer value
// may have left bytes there), and leaves it empty. The buffer is kept, not freed: a string
// that gave its bytes away by a move may still hold them in its own short-string buffer.
inline void WipeString(std::string& text) {
  text.resize(text.capacity());  // within the capacity: no reallocation
  SecureZero(text.data(), text.size());
  text.clear();
}

template <typename Allocator = std::allocator<char>>
class BasicSecretString {
 public:
  BasicSecretString() = default;
  explicit BasicSecretString(const Allocator& allocator) : allocator_(allocator) {}
  explicit BasicSecretString(std::string_view text, const Allocator& allocator = Allocator())
      : allocator_(allocator) {
    Append(text);
  }
  // Takes text's bytes and wipes text (see WipeString).
  static BasicSecretString MoveFrom(std::string& text) {
    BasicSecretString secret(text);
    WipeString(text);
    return secret;
  }

  ~BasicSecretString() { Wipe(); }

  BasicSecretString(const BasicSecretString&) = delete;
  BasicSecretString& operator=(const BasicSecretString&) = delete;
  // The block changes hands: no byte is copied, and other is left empty.
  BasicSecretString(BasicSecretString&& other) noexcept
      : allocator_(other.allocator_),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BasicSecretString& operator=(BasicSecretString&& other) noexcept {
    if (this != &other) {
      Wipe();
      allocator_ = other.allocator_;
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  // Never null; not terminated: pass size() along.
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  // The same bytes, for the calls that take key bytes.
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data(), size_); }

  // A block that is too small is replaced by a larger one and zeroed before it is freed.
  // On an allocation failure the string is unchanged.
  void Append(std::string_view text) {
    if (text.empty()) return;
    if (size_ + text.size() <= capacity_) {
      std::memmove(data_ + size_, text.data(), text.size());
    } else {
      // text may lie in the old block: copy it before that block is freed.
      size_t capacity = 2 * capacity_;
      if (capacity < size_ + text.size()) capacity = size_ + text.size();
      if (capacity < 16) capacity = 16;
      char* grown = allocator_.allocate(capacity);
      if (size_ > 0) std::memcpy(grown, data_, size_);
      std::memcpy(grown + size_, text.data(), text.size());
      Free();
      data_ = grown;
      capacity_ = capacity;
    }
    size_ += text.size();
  }
  void push_back(char c) { Append(std::string_view(&c, 1)); }
  // Wipes the old value, then takes length bytes at bytes.
  void Assign(const void* bytes, size_t length) {
    Wipe();
    Append(std::string_view(static_cast<const char*>(bytes), length));
  }

  // Drops the last n bytes (all when n is larger), zeroing them.
  void RemoveSuffix(size_t n) {
    if (n > size_) n = size_;
    SecureZero(data_ + size_ - n, n);
    size_ -= n;
  }

  // Zeroes and frees the block; the string is empty afterwards.
  void Wipe() {
    Free();
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  void Free() {
    if (data_ == nullptr) return;
    SecureZero(data_, capacity_);
    allocator_.deallocate(data_, capacity_);
  }

  Allocator allocator_{};
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

using SecretString = BasicSecretString<>;

}  // namespace imgsync::base

#endif  // IMGSYNC_BASE_SECRET_STRING_H_
