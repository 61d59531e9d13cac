// Helpers shared by the test folders.
#ifndef IMGSYNC_TESTS_SUPPORT_TEST_SUPPORT_H_
#define IMGSYNC_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace imgsync::test_support {

// A fresh temporary folder, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder's path, without a trailing separator.
  const std::string& path() const { return path_; }
  // path() + "/" + name; on Windows every '/' becomes '\\', the separator that the
  // program's own path rules know.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for byte-level checks.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);

// A parameterised test's name part from a text, one capitalised word per word of it, since
// test names may hold only letters, digits and '_': "a name that is not UTF-8" gives
// "ANameThatIsNotUTF8", "aes-ctr-256" gives "AesCtr256". An apostrophe ends no word.
inline std::string CamelCaseName(std::string_view text) {
  std::string name;
  bool word_start = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      name += word_start ? static_cast<char>(std::toupper(u)) : c;
      word_start = false;
    } else if (c != '\'') {
      word_start = true;
    }
  }
  return name;
}

// Polls until condition holds or 10 s pass; returns whether it held. For what another
// process does in its own time.
inline bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_TEST_SUPPORT_H_
