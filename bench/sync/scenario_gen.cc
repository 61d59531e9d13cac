// Writes the plain files of one sync scenario: a source table and its destination.
//
//   sync_scenario_gen SRC DST ROWS IMAGE_BYTES empty|half_older|synced|one_pct_older SEED
//
// Codes are 'IMG' + 8 digits, distinct, inserted in random order. Images are random
// bytes between a JPEG start and end marker, so nothing compresses them. Last-edit times
// are "yyyy-mm-dd hh:nn:ss.zzz" texts. The source depends only on ROWS, IMAGE_BYTES and
// SEED, so every kind of one size shares it. With half_older the destination holds every
// code, written in another random order: a random half with an earlier time and other
// image bytes (the run must overwrite them), the other half identical to the source
// (skipped). synced is the destination a run into an empty one leaves behind: every row
// identical, written in key order. one_pct_older is that destination with a random 1 %
// of the rows (at least one) older and with other bytes, as after edits at the source.
// Whatever the kind, the destination after a correct run holds exactly the source's rows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync_common.h"

namespace {

using imgsync::bench::Db;
using imgsync::bench::Exec;
using imgsync::bench::Prepare;
using imgsync::bench::Stmt;

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
  void Fill(std::vector<unsigned char>& buf) {
    size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
      uint64_t w = Next();
      std::memcpy(&buf[i], &w, 8);
    }
    for (; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(Next());
  }

 private:
  uint64_t s_;
};

struct Row {
  std::string code;
  std::string time;
};

// A time of day that is never exactly midnight, so the text always carries the time part.
std::string FormatTime(int64_t ms_since_2015) {
  int64_t ms = ms_since_2015 % 1000, s = ms_since_2015 / 1000;
  int64_t days = s / 86400, sod = s % 86400;
  if (ms == 0) ms = 1;
  int y = 2015;
  auto leap = [](int yy) { return (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0; };
  while (days >= (leap(y) ? 366 : 365)) days -= leap(y++) ? 366 : 365;
  static const int kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int m = 0;
  while (true) {
    int len = kMonth[m] + (m == 1 && leap(y) ? 1 : 0);
    if (days < len) break;
    days -= len;
    ++m;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m + 1,
                static_cast<int>(days + 1), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), static_cast<int>(ms));
  return buf;
}

Db CreateFile(const std::string& path) {
  std::remove(path.c_str());
  Db db = imgsync::bench::OpenImageDb(path, nullptr);
  Exec(db.get(), imgsync::bench::kCreateTable);
  return db;
}

void MakeImage(SplitMix64& rng, std::vector<unsigned char>& img) {
  rng.Fill(img);
  img[0] = 0xFF;
  img[1] = 0xD8;
  img[img.size() - 2] = 0xFF;
  img[img.size() - 1] = 0xD9;
}

void Insert(sqlite3_stmt* s, sqlite3* db, const Row& r, const std::vector<unsigned char>& img) {
  sqlite3_bind_text(s, 1, r.code.data(), static_cast<int>(r.code.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, r.time.data(), static_cast<int>(r.time.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 3, img.data(), static_cast<int>(img.size()), SQLITE_STATIC);
  imgsync::bench::StepDone(db, s, "insert");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s SRC DST ROWS IMAGE_BYTES empty|half_older|synced|one_pct_older SEED\n",
                 argv[0]);
    return 2;
  }
  const std::string src_path = argv[1], dst_path = argv[2], kind = argv[5];
  const long rows = std::atol(argv[3]);
  const long image_bytes = std::atol(argv[4]);
  if (rows <= 0 || image_bytes < 4 ||
      (kind != "empty" && kind != "half_older" && kind != "synced" && kind != "one_pct_older")) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 2;
  }
  try {
    SplitMix64 rng(std::strtoull(argv[6], nullptr, 10));
    std::vector<Row> all;
    all.reserve(rows);
    std::unordered_set<uint64_t> used;
    const int64_t kSpanMs = int64_t{9} * 365 * 86400 * 1000;
    while (static_cast<long>(all.size()) < rows) {
      uint64_t n = rng.Below(100000000);
      if (!used.insert(n).second) continue;
      char code[16];
      std::snprintf(code, sizeof code, "IMG%08llu", static_cast<unsigned long long>(n));
      // Leave room below every time for the destination's older copy.
      int64_t t = int64_t{400} * 86400 * 1000 + static_cast<int64_t>(rng.Below(kSpanMs));
      all.push_back({code, FormatTime(t)});
    }
    std::vector<unsigned char> img(static_cast<size_t>(image_bytes));

    // The source: images are drawn per row from a seed kept for the destination's copy.
    std::vector<uint64_t> image_seed(rows);
    for (auto& s : image_seed) s = rng.Next();
    {
      Db src = CreateFile(src_path);
      Exec(src.get(), "BEGIN");
      Stmt ins =
          Prepare(src.get(),
                  "INSERT INTO imagens (IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM) VALUES (?1, ?2, ?3)");
      for (long i = 0; i < rows; ++i) {
        SplitMix64 img_rng(image_seed[i]);
        MakeImage(img_rng, img);
        Insert(ins.get(), src.get(), all[i], img);
      }
      ins.reset();
      Exec(src.get(), "COMMIT");
    }
    Db dst = CreateFile(dst_path);
    if (kind != "empty") {
      std::vector<long> order(rows);
      std::iota(order.begin(), order.end(), 0);
      if (kind == "half_older") {
        for (long i = rows - 1; i > 0; --i) std::swap(order[i], order[rng.Below(i + 1)]);
      } else {
        // A run walks the source in key order and appends, so its rows lie in key order.
        std::sort(order.begin(), order.end(),
                  [&all](long a, long b) { return all[a].code < all[b].code; });
      }
      // The older rows, drawn by a shuffle of their own.
      const long older_count = kind == "half_older" ? rows / 2
                               : kind == "synced"   ? 0
                                                    : std::max(1L, rows / 100);
      std::vector<long> pick(order);
      for (long i = rows - 1; i > 0; --i) std::swap(pick[i], pick[rng.Below(i + 1)]);
      std::vector<bool> older(rows, false);
      for (long k = 0; k < older_count; ++k) older[pick[k]] = true;
      Exec(dst.get(), "BEGIN");
      Stmt ins =
          Prepare(dst.get(),
                  "INSERT INTO imagens (IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM) VALUES (?1, ?2, ?3)");
      for (long i : order) {
        Row r = all[i];
        if (older[i]) {
          // Same code, the same moment one year earlier, other image bytes.
          int y, mo, d, h, mi, sec, ms;
          std::sscanf(r.time.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &ms);
          char buf[48];
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y - 1, mo,
                        (mo == 2 && d == 29) ? 28 : d, h, mi, sec, ms);
          r.time = buf;
          MakeImage(rng, img);
        } else {
          SplitMix64 img_rng(image_seed[i]);
          MakeImage(img_rng, img);
        }
        Insert(ins.get(), dst.get(), r, img);
      }
      ins.reset();
      Exec(dst.get(), "COMMIT");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
