// What one small read and one small write of a file cost on this machine, the figure that
// decides how much gathering pages into fewer calls pays, so that bench figures from two
// machines can be read side by side.
//
//   sync_machine_probe FOLDER [CALLS]
//
// Prints "pread_ns=N pwrite_ns=N clock_ns=N": the median of CALLS (default 10 000) timed
// 4 KiB reads and writes at page-aligned offsets of a 4 MiB scratch file in FOLDER (so on
// the bench's own file system), both served from the page cache, each less the median
// cost of reading the clock. The calls go through SQLite's own "unix" file layer, which
// is one pread64 or pwrite64 per call with this library: what every engine of the bench
// pays per page it fetches or stores.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 4096;
constexpr int kBlocks = 1024;

using Clock = std::chrono::steady_clock;

int64_t Median(std::vector<int64_t>& v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

int64_t Nanos(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// One scratch file opened through a VFS, closed and removed on every way out.
class ScratchFile {
 public:
  ScratchFile(sqlite3_vfs* vfs, std::string path)
      : vfs_(vfs),
        path_(std::move(path)),
        file_(static_cast<sqlite3_file*>(std::calloc(1, static_cast<size_t>(vfs->szOsFile)))) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
    open_ = file_ != nullptr && vfs_->xOpen(vfs_, path_.c_str(), file_, flags, &flags) == SQLITE_OK;
  }
  ~ScratchFile() {
    if (open_) file_->pMethods->xClose(file_);
    std::free(file_);
    vfs_->xDelete(vfs_, path_.c_str(), 0);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  [[nodiscard]] bool open() const { return open_; }
  [[nodiscard]] int Read(void* buf, int n, sqlite3_int64 offset) {
    return file_->pMethods->xRead(file_, buf, n, offset);
  }
  [[nodiscard]] int Write(const void* buf, int n, sqlite3_int64 offset) {
    return file_->pMethods->xWrite(file_, buf, n, offset);
  }

 private:
  sqlite3_vfs* vfs_;
  std::string path_;
  sqlite3_file* file_;
  bool open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FOLDER [CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc == 3 ? std::atoi(argv[2]) : 10000;
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (calls < 1 || vfs == nullptr) {
    std::fprintf(stderr, "%s: bad call count or no unix VFS\n", argv[0]);
    return 2;
  }
  ScratchFile file(vfs, std::string(argv[1]) + "/machine-probe.tmp");
  if (!file.open()) {
    std::fprintf(stderr, "%s: cannot open a scratch file in %s\n", argv[0], argv[1]);
    return 1;
  }
  std::vector<unsigned char> buf(kBlock);
  for (int i = 0; i < kBlocks; ++i) {
    std::fill(buf.begin(), buf.end(), static_cast<unsigned char>(i));
    if (file.Write(buf.data(), kBlock, int64_t{i} * kBlock) != SQLITE_OK) {
      std::fprintf(stderr, "%s: cannot fill the scratch file\n", argv[0]);
      return 1;
    }
  }
  std::vector<int64_t> clock(calls), reads(calls), writes(calls);
  for (int i = 0; i < calls; ++i) {
    const Clock::time_point a = Clock::now();
    clock[i] = Nanos(a, Clock::now());
  }
  // A stride that is prime to the block count visits every block before any comes back.
  for (int i = 0; i < calls; ++i) {
    const int64_t offset = int64_t{(i * 389) % kBlocks} * kBlock;
    const Clock::time_point a = Clock::now();
    const int rc = file.Read(buf.data(), kBlock, offset);
    reads[i] = Nanos(a, Clock::now());
    if (rc != SQLITE_OK) return 1;
  }
  for (int i = 0; i < calls; ++i) {
    const int64_t offset = int64_t{(i * 389) % kBlocks} * kBlock;
    const Clock::time_point a = Clock::now();
    const int rc = file.Write(buf.data(), kBlock, offset);
    writes[i] = Nanos(a, Clock::now());
    if (rc != SQLITE_OK) return 1;
  }
  const int64_t clock_ns = Median(clock);
  std::printf("pread_ns=%lld pwrite_ns=%lld clock_ns=%lld\n",
              static_cast<long long>(Median(reads) - clock_ns),
              static_cast<long long>(Median(writes) - clock_ns), static_cast<long long>(clock_ns));
  return 0;
}
