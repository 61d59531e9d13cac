// What the fuzz targets share: an Env whose files live in memory, so targets that
// reach the file calls never touch the disk and start every input from the same
// empty state (everything else forwards to the real Env); the check that turns a
// broken property into a finding; and a reader of typed values from the input.
#ifndef IMGSYNC_FUZZ_MEMORY_ENV_H_
#define IMGSYNC_FUZZ_MEMORY_ENV_H_

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/env.h"

namespace imgsync::fuzz {

class MemoryEnv : public platform::EnvWrapper {
 public:
  MemoryEnv() : EnvWrapper(platform::Env::Default()) {}

  std::map<std::string, std::string> files;

  bool FileExists(const std::string& p) override { return files.count(p) != 0; }
  bool DirectoryExists(const std::string& p) override { return false; }
  platform::Status RemoveFile(const std::string& p) override {
    if (files.erase(p) == 0) return platform::PosixError("unlink " + p, ENOENT);
    return platform::Status();
  }
  platform::Status ReadFile(const std::string& p, std::string* c) override {
    auto it = files.find(p);
    if (it == files.end()) return platform::PosixError("open " + p, ENOENT);
    *c = it->second;
    return platform::Status();
  }
  platform::Status WriteFileAtomic(const std::string& p, const std::string& c) override {
    files[p] = c;
    return platform::Status();
  }
};

// The one MemoryEnv of the process, made the default Env on first use; every
// input clears its files.
inline MemoryEnv* InstalledMemoryEnv() {
  static MemoryEnv* env = [] {
    auto* e = new MemoryEnv();
    platform::Env::SetDefaultForTesting(e);
    return e;
  }();
  env->files.clear();
  return env;
}

// A property of the code under test that must hold: its failure is a finding.
inline void Require(bool ok) {
  if (!ok) std::abort();
}

// Pulls typed values off the front of a fuzz input; running dry yields zeros
// and empties.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  // A string of up to max_len bytes, its length taken from the next byte.
  std::string Text(size_t max_len) {
    size_t n = Byte() % (max_len + 1);
    if (n > left_) n = left_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(p_), left_);
    p_ += left_;
    left_ = 0;
    return s;
  }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace imgsync::fuzz

#endif  // IMGSYNC_FUZZ_MEMORY_ENV_H_
