#include "base/secret_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace imgsync::base {
namespace {

static_assert(!std::is_copy_constructible_v<SecretString> &&
                  !std::is_copy_assignable_v<SecretString>,
              "every copy of a secret must be a deliberate one");
static_assert(std::is_nothrow_move_constructible_v<SecretString> &&
              std::is_nothrow_move_assignable_v<SecretString>);

// What the allocator saw of the blocks given back: how many, and how many still held a byte
// that was not zero. The check runs before the block is freed, so nothing freed is read.
struct FreedBlocks {
  int freed = 0;
  int dirty = 0;
};

struct RecordingAllocator {
  using value_type = char;
  explicit RecordingAllocator(FreedBlocks* record) : record(record) {}
  char* allocate(size_t n) { return std::allocator<char>().allocate(n); }
  void deallocate(char* p, size_t n) {
    ++record->freed;
    if (std::any_of(p, p + n, [](char c) { return c != 0; })) ++record->dirty;
    std::allocator<char>().deallocate(p, n);
  }
  FreedBlocks* record;
};
using RecordedSecret = BasicSecretString<RecordingAllocator>;

constexpr char kText[] = "correct horse battery staple";  // longer than the first block

TEST(SecretString, EveryBlockIsZeroedBeforeItIsGivenBack) {
  struct Case {
    const char* what;
    std::function<void(RecordedSecret&, FreedBlocks*)> act;
    int blocks;  // freed by act and the destruction that follows
  };
  const Case cases[] = {
      {"destroyed", [](RecordedSecret&, FreedBlocks*) {}, 1},
      {"grown one byte at a time",
       [](RecordedSecret& s, FreedBlocks*) {
         for (int i = 0; i < 100; ++i) s.push_back('x');
       },
       4},
      {"wiped", [](RecordedSecret& s, FreedBlocks*) { s.Wipe(); }, 1},
      {"shortened, then destroyed", [](RecordedSecret& s, FreedBlocks*) { s.RemoveSuffix(5); }, 1},
      {"assigned another secret",
       [](RecordedSecret& s, FreedBlocks* record) {
         s = RecordedSecret("other", RecordingAllocator(record));
       },
       2},
      {"moved into another that is then destroyed",
       [](RecordedSecret& s, FreedBlocks*) { RecordedSecret taken(std::move(s)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreedBlocks record;
    {
      RecordedSecret secret(kText, RecordingAllocator(&record));
      c.act(secret, &record);
    }
    EXPECT_EQ(record.freed, c.blocks);
    EXPECT_EQ(record.dirty, 0);
  }
}

TEST(SecretString, MoveHandsTheBlockOverWithoutACopy) {
  FreedBlocks record;
  RecordedSecret source(kText, RecordingAllocator(&record));
  const char* block = source.data();
  RecordedSecret target(std::move(source));
  EXPECT_EQ(target.data(), block);
  EXPECT_EQ(target.view(), kText);
  EXPECT_TRUE(source.empty());  // what a move leaves behind
  EXPECT_EQ(source.view(), "");
  EXPECT_NE(source.data(), nullptr);
  EXPECT_EQ(record.freed, 0);

  RecordedSecret holder{RecordingAllocator(&record)};
  holder = std::move(target);
  EXPECT_EQ(holder.data(), block);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(record.freed, 0);
}

TEST(SecretString, AppendingItsOwnTextWhileGrowing) {
  SecretString secret("abcdefghij");  // the first block holds 16
  secret.Append(secret.view());       // 20: the text lies in the block being replaced
  secret.Append(secret.view().substr(0, 3));
  EXPECT_EQ(secret.view(), "abcdefghijabcdefghijabc");
}

TEST(SecretString, MoveFromZeroesTheWholeBufferOfTheString) {
  // A short text lives inside the string object, a long one on the heap; both buffers stay
  // the string's (clear keeps them), so reading them afterwards reads live memory.
  for (const std::string& text : {std::string("short"), std::string(kText) + kText}) {
    SCOPED_TRACE(text);
    std::string source = text + "tail";
    source.resize(text.size());  // "tail" stays past the size, and must go too
    const char* buffer = source.data();
    const size_t capacity = source.capacity();
    const SecretString secret = SecretString::MoveFrom(source);
    EXPECT_EQ(secret.view(), text);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.data(), buffer);
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
  }
}

}  // namespace
}  // namespace imgsync::base
