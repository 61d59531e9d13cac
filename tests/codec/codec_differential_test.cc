// The codec against SQLite itself: one random workload runs on a file keyed through the codec
// and on a plain twin that SQLite's own "unix" VFS writes, and both must hold the same rows
// after every commit and rollback. The configurations cross page sizes, journal modes,
// ciphers, AES engines and cache sizes; CI runs a pairwise slice of them and
// IMGSYNC_CODEC_DIFF asks for more (see the README's section on testing).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/codec_fixture.h"
#include "crypto/aes.h"
#include "support/run_program.h"

namespace imgsync::codec {
namespace {

using test_support::ReadAll;
using test_support::RunImgdb;
using test_support::RunResult;
using test_support::WriteAll;

constexpr std::array<uint32_t, 8> kPageSizes = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr std::array<const char*, 6> kJournalModes = {"DELETE", "TRUNCATE", "PERSIST",
                                                      "MEMORY", "WAL",      "OFF"};
constexpr std::array<const char*, 9> kCiphers = {"aes-128",     "aes-192",     "aes-256",
                                                 "aes-ctr-128", "aes-ctr-192", "aes-ctr-256",
                                                 "aes-ecb-128", "aes-ecb-192", "aes-ecb-256"};
constexpr std::array<crypto::AESImplementation, 2> kEngines = {crypto::AESImplementation::kAESNI,
                                                               crypto::AESImplementation::kTable};
constexpr std::array<bool, 2> kSpills = {true, false};
constexpr uint64_t kDefaultSeed = 0x1d1ff5eed;
constexpr int kDefaultSteps = 40;

// One SplitMix64 step: the state advances by a fixed increment and the new state is scrambled into
// the output. Every random choice in this test, and every per-configuration seed in SeedOf, comes
// from it, so a run is fully set by the base seed.
uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Deterministic generator over SplitMix. Each Workload owns one, and the order of its draws
// decides the whole workload, so reordering calls changes what a given seed replays.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() { return SplitMix(&state_); }
  // Uniform in [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) {
    // hi - lo + 1 is the count of values and the remainder picks one. For example, Between(1, 100)
    // draws Next() % 100 and adds 1. It needs lo <= hi.
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // With percent 30, the draws 1..30 out of 1..100 succeed.
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  std::string Bytes(size_t n) {
    std::string out(n, '\0');
    // Each 64-bit draw fills up to eight bytes, lowest byte first. For n = 10, two draws are made
    // and the second supplies only two bytes.
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t word = Next();
      for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<char>(word >> (8 * b));
    }
    return out;
  }
  std::string Text(size_t n) {
    std::string out(n, 'a');
    // Lowercase letters only, so keys compare the same under SQLite's default text ordering on
    // both twins.
    for (char& c : out) c = static_cast<char>('a' + Next() % 26);
    return out;
  }

 private:
  uint64_t state_;
};

// Indexes into the dimension arrays above.
struct Config {
  // Each field is an index into the array of the same dimension, not the value itself.
  int page = 0, journal = 0, cipher = 0, engine = 0, spill = 0;

  uint32_t page_size() const { return kPageSizes[page]; }
  std::string_view journal_mode() const { return kJournalModes[journal]; }
  bool journal_off() const { return journal_mode() == "OFF"; }
  bool wal() const { return journal_mode() == "WAL"; }
  std::array<int, 5> dims() const { return {page, journal, cipher, engine, spill}; }
  // Its place in FullMatrix(), by which IMGSYNC_CODEC_DIFF="#N" runs it alone.
  int index() const {
    // A mixed-radix number with page outermost and spill innermost, the same nesting as
    // FullMatrix's loops. For example, page 1 with every other index 0 gives ((((1*6)*9)*2)*2) =
    // 216, and the last of the 1728 configurations is 1727.
    return (((page * static_cast<int>(kJournalModes.size()) + journal) *
                 static_cast<int>(kCiphers.size()) +
             cipher) *
                static_cast<int>(kEngines.size()) +
            engine) *
               static_cast<int>(kSpills.size()) +
           spill;
  }
};

std::string Describe(const Config& c, uint64_t seed, int cache_pages, int auto_vacuum) {
  static constexpr const char* kAutoVacuum[] = {"none", "full", "incremental"};
  char text[256];
  // Engine index 0 is named AES-NI because kEngines lists kAESNI first. A nonzero spill index is
  // reported as early spilling, matching how Workload picks its small cache.
  std::snprintf(text, sizeof text,
                "page size %u, journal %s, cipher %s, engine %s, cache %s%d pages, "
                "auto_vacuum %s, seed 0x%" PRIx64,
                c.page_size(), kJournalModes[c.journal], kCiphers[c.cipher],
                c.engine == 0 ? "AES-NI" : "tables", c.spill ? "spills early at " : "default ",
                cache_pages, kAutoVacuum[auto_vacuum], seed);
  return text;
}

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the defaults apply.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

uint64_t BaseSeed() {
  const std::optional<std::string> text = Env("IMGSYNC_CODEC_DIFF_SEED");
  // Base 0 lets strtoull accept the "0x..." form that a failure message prints, as well as
  // decimal.
  return text ? std::strtoull(text->c_str(), nullptr, 0) : kDefaultSeed;
}

int StepsPerConfig() {
  const std::optional<std::string> text = Env("IMGSYNC_CODEC_DIFF_STEPS");
  // A non-numeric or non-positive value still runs one step, since atoi returns 0 for text.
  return text ? std::max(1, std::atoi(text->c_str())) : kDefaultSteps;
}

std::vector<Config> FullMatrix() {
  std::vector<Config> all;
  for (int p = 0; p < static_cast<int>(kPageSizes.size()); ++p) {
    for (int j = 0; j < static_cast<int>(kJournalModes.size()); ++j) {
      for (int c = 0; c < static_cast<int>(kCiphers.size()); ++c) {
        for (int e = 0; e < static_cast<int>(kEngines.size()); ++e) {
          // Page size outermost and spill innermost, the order Config::index() encodes: 8*6*9*2*2
          // = 1728 configurations.
          for (int s = 0; s < static_cast<int>(kSpills.size()); ++s) all.push_back({p, j, c, e, s});
        }
      }
    }
  }
  return all;
}

using Pair = std::tuple<int, int, int, int>;  // dimension, value, dimension, value

// All ten unordered pairs of the five dimensions, always with the lower dimension first, so the
// same pair from two configurations compares equal in a set.
std::set<Pair> PairsOf(const Config& c) {
  std::set<Pair> pairs;
  const auto d = c.dims();
  for (int a = 0; a < 5; ++a) {
    for (int b = a + 1; b < 5; ++b) pairs.insert({a, d[a], b, d[b]});
  }
  return pairs;
}

// Every page size with every cipher (the pair where a fault in the page layout shows), the
// other dimensions chosen greedily so that every value of any dimension meets every value
// of any other at least once.
std::vector<Config> PairwiseSlice() {
  // wanted is every (dimension, value, dimension, value) combination that some configuration in
  // the full matrix has.
  const std::vector<Config> all = FullMatrix();
  std::set<Pair> covered, wanted;
  for (const Config& c : all) {
    for (const Pair& p : PairsOf(c)) wanted.insert(p);
  }
  // How many of a configuration's ten pairs are still uncovered. It is recomputed against the
  // current covered set on each call, so a pick lowers the gain of later candidates.
  auto gain = [&covered](const Config& c) {
    int n = 0;
    for (const Pair& p : PairsOf(c)) n += covered.count(p) == 0 ? 1 : 0;
    return n;
  };
  std::vector<Config> slice;
  auto take = [&](const Config& c) {
    slice.push_back(c);
    for (const Pair& p : PairsOf(c)) covered.insert(p);
  };
  // First phase: one configuration for each of the 72 page size and cipher combinations. Among
  // them it takes the one adding the most uncovered pairs, and the strict comparison keeps the
  // earliest on ties, so the slice is the same on every run.
  for (int p = 0; p < static_cast<int>(kPageSizes.size()); ++p) {
    for (int c = 0; c < static_cast<int>(kCiphers.size()); ++c) {
      std::optional<Config> best;
      for (const Config& candidate : all) {
        if (candidate.page != p || candidate.cipher != c) continue;
        if (!best || gain(candidate) > gain(*best)) best = candidate;
      }
      take(*best);
    }
  }
  // Second phase: add the best remaining configuration until nothing is uncovered. Each wanted
  // pair belongs to some configuration, so while any is missing the best gain is at least one and
  // the loop ends.
  while (covered != wanted) {
    const Config* best = &all.front();
    for (const Config& candidate : all) {
      if (gain(candidate) > gain(*best)) best = &candidate;
    }
    take(*best);
  }
  return slice;
}

// IMGSYNC_CODEC_DIFF: unset or "ci" the pairwise slice, "full" the whole matrix, a number N
// that many configurations drawn from the whole matrix with the base seed, "#N" the one at
// index N of the whole matrix (a failure names it).
std::vector<Config> ChosenConfigs(std::string* name) {
  const std::string choice = Env("IMGSYNC_CODEC_DIFF").value_or("ci");
  // "#" alone is not taken here. It falls to the count branch, where atoi yields 0 and one
  // configuration is sampled.
  if (choice.size() > 1 && choice[0] == '#') {
    const std::vector<Config> all = FullMatrix();
    const auto index = static_cast<size_t>(std::atoi(choice.c_str() + 1));
    *name = "configuration " + choice;
    // An index past the matrix yields no configurations, so every page-size test runs nothing and
    // prints nothing.
    return index < all.size() ? std::vector<Config>{all[index]} : std::vector<Config>{};
  }
  if (choice == "full") {
    *name = "full matrix";
    return FullMatrix();
  }
  if (choice == "ci") {
    *name = "CI slice (pairwise)";
    return PairwiseSlice();
  }
  // Any other text is a count. Non-numeric text becomes one configuration.
  std::vector<Config> all = FullMatrix();
  const auto count = static_cast<size_t>(std::max(1, std::atoi(choice.c_str())));
  Random random(BaseSeed());
  // A Fisher-Yates shuffle seeded by the base seed, so each page-size instance computes the same
  // sample and then keeps only its own page size.
  for (size_t i = all.size() - 1; i > 0; --i) {
    std::swap(all[i], all[static_cast<size_t>(random.Between(0, static_cast<int64_t>(i)))]);
  }
  if (count < all.size()) all.resize(count);
  *name = std::to_string(all.size()) + " sampled";
  return all;
}

struct Tally {
  int configurations = 0;
  int64_t steps = 0;
  int64_t rows_compared = 0;
  int differences = 0;
  std::vector<std::string> failed;
};
// One tally shared by every instance of the parameterized test in this process. TearDown reads it
// after the last test has run.
Tally& Totals() {
  static Tally tally;
  return tally;
}

// Prints the process's tally once every test has run, so a run of the whole matrix can be
// quoted in one line.
class TallyPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    const Tally& t = Totals();
    // Nothing is printed when no configuration ran, for example under a "#N" filter outside the
    // matrix.
    if (t.configurations == 0) return;
    std::printf(
        "codec differential: %d configurations, %" PRId64 " steps, %" PRId64
        " rows compared, %d differences%s\n",
        t.configurations, t.steps, t.rows_compared, t.differences,
        crypto::AESNIAvailable() ? "" : " (no AES instructions here: both engines are tables)");
    for (const std::string& f : t.failed) std::printf("  failed: %s\n", f.c_str());
  }
};
// Registered during static initialization so the environment exists before RUN_ALL_TESTS. The
// handle itself is not used again.
[[maybe_unused]] ::testing::Environment* const kTallyPrinter =
    ::testing::AddGlobalTestEnvironment(new TallyPrinter);

// Wraps text so the variant can tell a text binding from a blob, which plain std::string denotes.
struct TextValue {
  std::string text;
};
// A bound value: NULL, an integer, a blob or a text.
using Value = std::variant<std::monostate, int64_t, std::string, TextValue>;

struct Outcome {
  int rc = SQLITE_OK;
  std::string message;
  // Only the result codes are compared. The keyed side's message can carry codec detail that the
  // plain twin's never has.
  bool operator==(const Outcome& o) const { return rc == o.rc; }
};

Outcome Run(sqlite3* db, const std::string& sql, const std::vector<Value>& binds = {}) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  test_support::SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return {rc, sqlite3_errmsg(db)};
  int index = 1;
  // A monostate binds nothing, which leaves that parameter NULL. The index still advances, so
  // later values keep their positions.
  for (const Value& v : binds) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      sqlite3_bind_int64(raw, index, *i);
    } else if (const auto* b = std::get_if<std::string>(&v)) {
      sqlite3_bind_blob(raw, index, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
    } else if (const auto* t = std::get_if<TextValue>(&v)) {
      sqlite3_bind_text(raw, index, t->text.data(), static_cast<int>(t->text.size()),
                        SQLITE_TRANSIENT);
    }
    ++index;
  }
  // Result rows are read and discarded. Only the final code matters.
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) return {SQLITE_OK, {}};
  std::string message = sqlite3_errmsg(db);
  const char* text = nullptr;
  int length = 0, code = 0;
  // When the codec reports a last error for this connection, its text is appended, so a failure
  // names what the codec saw as well as SQLite's message.
  if (CodecLastError(db, &text, &length, &code) == 1) {
    message += " [" + std::string(text, static_cast<size_t>(length)) + "]";
  }
  return {rc, message};
}

// The first column of the first row as text, or "rc=N" and the error.
std::string First(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  test_support::SqliteStmt stmt(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(raw);
  // A query with no rows lands here too, as "rc=101", SQLITE_DONE's number. Finish relies on the
  // "rc=" prefix to tell an error from a value.
  if (rc != SQLITE_ROW) return "rc=" + std::to_string(rc) + " " + sqlite3_errmsg(db);
  const unsigned char* text = sqlite3_column_text(raw, 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
}

struct Row {
  int64_t id;
  std::string k;
  int64_t n;
  // Keeping the column type lets a NULL blob and an empty blob differ. Both leave v empty, because
  // SQLite returns a null pointer for a zero-length blob.
  int v_type;
  std::string v;
  bool operator==(const Row&) const = default;
};

struct Snapshot {
  std::string error;            // empty when the rows could be read
  std::vector<Row> rows;        // by id
  std::vector<int64_t> by_key;  // ids in key order (through the index once there is one)
  bool operator==(const Snapshot&) const = default;
};

Snapshot Read(sqlite3* db) {
  Snapshot s;
  auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& each) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    test_support::SqliteStmt stmt(raw);
    if (rc != SQLITE_OK) {
      s.error = sqlite3_errmsg(db);
      return;
    }
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) each(raw);
    if (rc != SQLITE_DONE) s.error = std::to_string(rc) + " " + sqlite3_errmsg(db);
  };
  // Rows come in id order, so two equal tables give element-wise equal vectors.
  query("SELECT id, k, n, v FROM t ORDER BY id", [&s](sqlite3_stmt* st) {
    Row r{sqlite3_column_int64(st, 0),
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
          sqlite3_column_int64(st, 2),
          sqlite3_column_type(st, 3),
          {}};
    const void* blob = sqlite3_column_blob(st, 3);
    if (blob != nullptr) {
      r.v.assign(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(st, 3)));
    }
    s.rows.push_back(std::move(r));
  });
  // The key-order query runs only when the first succeeded, so error keeps the first message.
  if (!s.error.empty()) return s;
  // A second ordering of the same rows. With an index on k, a damaged index page would show up
  // here even when the rows match.
  query("SELECT id FROM t ORDER BY k, id",
        [&s](sqlite3_stmt* st) { s.by_key.push_back(sqlite3_column_int64(st, 0)); });
  return s;
}

// Where two snapshots part, in a few words.
std::string Difference(const Snapshot& keyed, const Snapshot& plain) {
  // Checks go from coarse to fine. If the errors, sizes and every row match, the snapshots can
  // only differ in by_key.
  if (keyed.error != plain.error) {
    return "read error: keyed \"" + keyed.error + "\", plain \"" + plain.error + "\"";
  }
  if (keyed.rows.size() != plain.rows.size()) {
    return "row count: keyed " + std::to_string(keyed.rows.size()) + ", plain " +
           std::to_string(plain.rows.size());
  }
  for (size_t i = 0; i < keyed.rows.size(); ++i) {
    if (!(keyed.rows[i] == plain.rows[i])) {
      return "row id " + std::to_string(plain.rows[i].id) + " differs (keyed " +
             std::to_string(keyed.rows[i].v.size()) + " bytes, plain " +
             std::to_string(plain.rows[i].v.size()) + ")";
    }
  }
  return "key order differs";
}

// One configuration: the twins, the reader on the keyed file, the workload.
class Workload {
 public:
  Workload(const Config& config, uint64_t seed, const test_support::TempDir& dir)
      : config_(config),
        random_(seed),
        keyed_path_(dir.File("keyed.db")),
        plain_path_(dir.File("plain.db")),
        password_(std::string(kCiphers[config.cipher]) + ":diff-" + std::to_string(seed % 9973)) {
    // Draw order matters. The cache draw happens only for a nonzero spill index, so that index
    // shifts every later draw of the same seed. With 2 to 10 cached pages, most changes spill to
    // the file before commit.
    cache_pages_ = config.spill ? static_cast<int>(random_.Between(2, 10)) : 2000;
    auto_vacuum_ = static_cast<int>(random_.Between(0, 2));
    description_ = Describe(config, seed, cache_pages_, auto_vacuum_);
  }

  const std::string& description() const { return description_; }
  const std::string& failure() const { return failure_; }
  int steps() const { return steps_; }
  int64_t rows_compared() const { return rows_compared_; }

  // Runs everything; false at the first difference (failure() says which).
  bool Run(int steps) {
    if (!Setup()) return false;
    // steps_ is the index of the step in progress, which Fail puts in its message.
    for (steps_ = 0; steps_ < steps; ++steps_) {
      if (!Step()) return false;
    }
    return Finish();
  }

 private:
  // Records only the message. Callers return its false so the first difference stops the run.
  bool Fail(const std::string& what) {
    failure_ = "step " + std::to_string(steps_) + " (" + step_name_ + "): " + what;
    return false;
  }

  test_support::SqliteDb OpenKeyed(const std::string& key) const {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(keyed_path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    test_support::SqliteDb db(raw);
    sqlite3_extended_result_codes(raw, 1);
    // Returns an empty handle when keying is refused, which callers test with !.
    if (sqlite3_key(raw, key.data(), static_cast<int>(key.size())) != 0) return nullptr;
    return db;
  }

  // The connection settings that do not live in the file; the same on both twins.
  bool Configure(bool creating) {
    std::vector<std::string> pragmas;
    // Page size and auto_vacuum must be set before the first table is written to the file. They
    // are sent only when creating, since reopened files already carry them.
    if (creating) {
      pragmas.push_back("PRAGMA page_size = " + std::to_string(config_.page_size()));
      static constexpr const char* kAutoVacuum[] = {"NONE", "FULL", "INCREMENTAL"};
      pragmas.push_back(std::string("PRAGMA auto_vacuum = ") + kAutoVacuum[auto_vacuum_]);
    }
    // Cache size and synchronous belong to the connection, so every reopen repeats them.
    pragmas.push_back("PRAGMA cache_size = " + std::to_string(cache_pages_));
    // The codec passes syncs on untouched; waiting for the disk would only make the
    // test slow (the power-loss tests are where syncs matter).
    pragmas.push_back("PRAGMA synchronous = OFF");
    for (const std::string& sql : pragmas) {
      if (!Both(sql)) return false;
    }
    // A mode that a file refuses comes back as the one it keeps.
    const std::string sql = "PRAGMA journal_mode = " + std::string(config_.journal_mode());
    const std::string keyed = First(keyed_.get(), sql);
    const std::string plain = First(plain_.get(), sql);
    if (keyed != plain) return Fail(sql + ": keyed " + keyed + ", plain " + plain);
    return true;
  }

  bool OpenWriters(bool creating) {
    keyed_ = OpenKeyed(password_);
    if (!keyed_) return Fail("keying the writer failed");
    sqlite3* raw = nullptr;
    // Naming "unix" keeps the plain twin off the default VFS that the keyed connections use.
    sqlite3_open_v2(plain_path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
    plain_.reset(raw);
    return Configure(creating);
  }

  bool Setup() {
    step_name_ = "setup";
    if (!OpenWriters(true)) return false;
    if (!Both("CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT NOT NULL, n INTEGER, v BLOB)")) {
      return false;
    }
    for (sqlite3* db : {keyed_.get(), plain_.get()}) {
      const std::string page_size = First(db, "PRAGMA page_size");
      if (page_size != std::to_string(config_.page_size())) {
        return Fail("page size " + page_size + " instead of the one asked for");
      }
    }
    // The reader is a second keyed connection and sees only what the writer has committed to the
    // file.
    reader_ = OpenKeyed(password_);
    if (!reader_) return Fail("keying the reader failed");
    return Compare();
  }

  // Runs sql on both twins; a different outcome is a difference.
  bool Both(const std::string& sql, const std::vector<Value>& binds = {}) {
    // Keyed first, then plain. Both failing with the same code counts as agreement and the
    // workload goes on.
    const Outcome keyed = imgsync::codec::Run(keyed_.get(), sql, binds);
    const Outcome plain = imgsync::codec::Run(plain_.get(), sql, binds);
    if (keyed == plain) return true;
    return Fail(sql.substr(0, 60) + ": keyed rc " + std::to_string(keyed.rc) + " \"" +
                keyed.message + "\", plain rc " + std::to_string(plain.rc) + " \"" + plain.message +
                "\"");
  }

  // The writers' rows (inside a transaction too), and the reader's once committed.
  bool Compare(bool committed = true) {
    const Snapshot plain = Read(plain_.get());
    if (!plain.error.empty()) return Fail("the plain twin cannot be read: " + plain.error);
    // The reader is left out while a transaction is open, since it cannot see uncommitted rows.
    std::vector<std::pair<const char*, sqlite3*>> sides = {{"writer", keyed_.get()}};
    if (committed) sides.emplace_back("reader", reader_.get());
    for (const auto& [who, db] : sides) {
      const Snapshot keyed = Read(db);
      // Counted once per side. For example, 50 rows checked on writer and reader add 100.
      rows_compared_ += static_cast<int64_t>(plain.rows.size());
      if (!(keyed == plain)) return Fail(std::string(who) + ": " + Difference(keyed, plain));
    }
    return true;
  }

  // Blob sizes from nothing to several pages; small page sizes still get rows of a few KB.
  Value Blob() {
    // unit is at least 2048 bytes. On 512-byte pages the largest blob is 6*2048 = 12288 bytes,
    // which spans many overflow pages.
    const int64_t unit = std::max<int64_t>(config_.page_size(), 2048);
    const int64_t kind = random_.Between(0, 19);
    // Kinds 0 to 19: 5% NULL, 5% empty blob, 30% up to 200 bytes, 30% up to one unit, 20% one to
    // three units, and 10% three to six units.
    if (kind == 0) return std::monostate{};
    if (kind == 1) return std::string();
    int64_t size = 0;
    if (kind < 8) {
      size = random_.Between(1, 200);
    } else if (kind < 14) {
      size = random_.Between(201, unit);
    } else if (kind < 18) {
      size = random_.Between(unit, 3 * unit);
    } else {
      size = random_.Between(3 * unit, 6 * unit);
    }
    return random_.Bytes(static_cast<size_t>(size));
  }

  TextValue Key() {
    // One key in ten is long, up to min(page size, 3000) letters. That is 512 on the smallest
    // pages, which pushes index entries toward overflow.
    const int64_t length = random_.Chance(10)
                               ? random_.Between(1, std::min<int64_t>(config_.page_size(), 3000))
                               : random_.Between(1, 40);
    return {random_.Text(static_cast<size_t>(length))};
  }

  bool Insert(int rows) {
    for (int i = 0; i < rows; ++i) {
      // A braced list evaluates left to right, so the random draws for key, n and blob always
      // happen in that order and a seed replays exactly. Ids only increase, even after a rollback,
      // so an insert never collides with an existing row.
      if (!Both("INSERT INTO t(id, k, n, v) VALUES (?, ?, ?, ?)",
                {next_id_++, Key(), random_.Between(0, 1000), Blob()})) {
        return false;
      }
    }
    return true;
  }

  // It may pick an id that was deleted or rolled back. Then the statement changes nothing on
  // either twin, which still has to agree.
  int64_t SomeId() { return random_.Between(1, std::max<int64_t>(1, next_id_ - 1)); }

  // A few changes of every kind, for use inside a transaction or savepoint.
  bool Changes() {
    const int64_t count = random_.Between(1, 8);
    for (int64_t i = 0; i < count; ++i) {
      bool ok = true;
      switch (random_.Between(0, 4)) {
        case 0:
          ok = Insert(1);
          break;
        case 1:
          ok = Both("UPDATE t SET v = ?, n = n + 1 WHERE id = ?", {Blob(), SomeId()});
          break;
        case 2:
          ok = Both("UPDATE t SET k = ? WHERE id = ?", {Key(), SomeId()});
          break;
        case 3:
          ok = Both("DELETE FROM t WHERE id = ?", {SomeId()});
          break;
        default:
          // Touches about a fifth of the rows at once, the ids whose remainder mod 5 matches the
          // draw.
          ok = Both("UPDATE t SET n = (n * 3 + 1) % 1000003 WHERE id % 5 = ?",
                    {random_.Between(0, 4)});
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool Step() {
    // With journal_mode OFF SQLite keeps no journal to undo from, so the steps that would roll
    // back commit instead.
    const bool rollbacks = !config_.journal_off();
    // Fourteen cases, with 13 taken by default. Inserts and bulk inserts each get two of the
    // fourteen chances.
    switch (random_.Between(0, 13)) {
      case 0:
      case 1:
        step_name_ = "insert, autocommit";
        if (!Insert(static_cast<int>(random_.Between(1, 4)))) return false;
        break;
      case 2:
      case 3:
        // Enough pages at once for the codec's write batches and read-ahead windows.
        step_name_ = "bulk insert";
        if (!Both("BEGIN") || !Insert(static_cast<int>(random_.Between(20, 60))) ||
            !Both("COMMIT")) {
          return false;
        }
        break;
      case 4:
        step_name_ = "updates and deletes";
        if (!Both("BEGIN") || !Changes() || !Both("COMMIT")) return false;
        break;
      case 5:
        step_name_ = "range delete";
        if (!Both("DELETE FROM t WHERE id BETWEEN ? AND ?",
                  {SomeId(), SomeId() + random_.Between(0, 20)})) {
          return false;
        }
        break;
      case 6:
        step_name_ = "transaction rolled back";
        if (rollbacks) {
          if (!Both("BEGIN") || !Insert(static_cast<int>(random_.Between(5, 30))) || !Changes() ||
              !Both("ROLLBACK")) {
            return false;
          }
        } else if (!Both("BEGIN") || !Changes() || !Both("COMMIT")) {
          return false;
        }
        break;
      case 7: {
        step_name_ = "savepoints";
        // Without an outer BEGIN, SAVEPOINT a opens the transaction itself and RELEASE a commits
        // it.
        const bool outer = random_.Chance(50);
        if (outer && !Both("BEGIN")) return false;
        if (!Both("SAVEPOINT a") || !Changes() || !Both("SAVEPOINT b") ||
            !Insert(static_cast<int>(random_.Between(1, 15)))) {
          return false;
        }
        if (rollbacks) {
          // ROLLBACK TO leaves savepoint b open, so the later RELEASE b still applies. The
          // comparison skips the reader because the transaction is still open.
          if (!Both("ROLLBACK TO b") || !Compare(false) || !Changes()) return false;
        }
        if (!Both("RELEASE b") || !Changes()) return false;
        if (rollbacks && random_.Chance(30)) {
          if (!Both("ROLLBACK TO a") || !Compare(false)) return false;
        }
        if (!Both("RELEASE a")) return false;
        // After this every path has ended its transaction, so the Compare at the end of Step can
        // include the reader.
        if (outer && !Both(rollbacks && random_.Chance(30) ? "ROLLBACK" : "COMMIT")) return false;
        break;
      }
      case 8:
        step_name_ = "VACUUM";
        if (!Both("VACUUM")) return false;
        break;
      case 9:
        step_name_ = "index";
        if (!Both(random_.Chance(70) ? "CREATE INDEX IF NOT EXISTS t_k ON t(k)"
                                     : "DROP INDEX IF EXISTS t_k")) {
          return false;
        }
        // t_n always exists after the first index step, while t_k is created or dropped at random,
        // so by_key is read with and without an index on k.
        if (!Both("CREATE INDEX IF NOT EXISTS t_n ON t(n, k)")) return false;
        break;
      case 10:
        // incremental_vacuum does anything only when auto_vacuum is incremental (index 2).
        // Otherwise this slot updates every row.
        step_name_ = auto_vacuum_ == 2 ? "incremental vacuum" : "update all";
        if (!Both(auto_vacuum_ == 2 ? "PRAGMA incremental_vacuum" : "UPDATE t SET n = n + 1")) {
          return false;
        }
        break;
      case 11:
        step_name_ = config_.wal() ? "checkpoint" : "delete a third";
        if (!Both(config_.wal() ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                : "DELETE FROM t WHERE id % 3 = 0")) {
          return false;
        }
        break;
      case 12:
        step_name_ = "reopen";
        keyed_.reset();
        plain_.reset();
        // Half the time the old reader is kept across the reopen and must see changes that new
        // writer connections commit.
        if (random_.Chance(50)) reader_ = OpenKeyed(password_);
        // OpenWriters(false) keeps the file's page size and auto_vacuum and repeats only the
        // per-connection settings.
        if (!reader_ || !OpenWriters(false)) return Fail("reopening failed");
        break;
      default:
        step_name_ = "grow rows";
        if (!Both("UPDATE t SET v = ? WHERE id = ?", {Blob(), SomeId()}) ||
            !Both("UPDATE t SET v = ? WHERE id = ?", {Blob(), SomeId()})) {
          return false;
        }
        break;
    }
    return Compare();
  }

  bool Finish() {
    step_name_ = "final checks";
    // Run through the keyed writer, so every page is decrypted and checked. SQLite reports a clean
    // file as the single row "ok".
    const std::string check = First(keyed_.get(), "PRAGMA integrity_check");
    if (check != "ok") return Fail("integrity_check: " + check);
    reader_.reset();
    keyed_.reset();
    plain_.reset();
    // Fresh connections read everything from the files.
    keyed_ = OpenKeyed(password_);
    plain_.reset();
    {
      sqlite3* raw = nullptr;
      sqlite3_open_v2(plain_path_.c_str(), &raw, SQLITE_OPEN_READONLY, "unix");
      plain_.reset(raw);
    }
    reader_ = OpenKeyed(password_);
    // When Compare failed it has already recorded the difference, which is kept. Otherwise the
    // message blames the reopen.
    if (!keyed_ || !reader_ || !Compare()) return failure_.empty() ? Fail("reopen failed") : false;
    reader_.reset();
    keyed_.reset();
    plain_.reset();

    const std::string password_file = keyed_path_ + ".password";
    WriteAll(password_file, password_ + "\n");
    const RunResult verify = RunImgdb({"verify", keyed_path_, "--password-file", password_file});
    // Success needs a zero exit code and both phrases in the tool's output.
    if (verify.exit_code != 0 || verify.out.find(" 0 failed") == std::string::npos ||
        verify.out.find("integrity check: ok") == std::string::npos) {
      return Fail("imgdb verify exit " + std::to_string(verify.exit_code) + ": " + verify.out +
                  verify.err);
    }

    // Taken before the wrong-key attempt, to check afterwards that the attempt left every byte
    // unchanged.
    const std::string before = ReadAll(keyed_path_);
    {
      test_support::SqliteDb wrong = OpenKeyed(std::string(kCiphers[config_.cipher]) + ":wrong");
      // A refused key leaves wrong empty and only the byte comparison applies. An accepted one
      // must still fail to read the table.
      if (wrong) {
        const std::string count = First(wrong.get(), "SELECT count(*) FROM t");
        if (count.rfind("rc=", 0) != 0) return Fail("a wrong key read the table: " + count);
      }
    }
    if (ReadAll(keyed_path_) != before) return Fail("a wrong key changed the file");
    return true;
  }

  const Config config_;
  // A single stream drives the setup choices and every step, so any extra or reordered draw
  // changes what a seed replays.
  Random random_;
  const std::string keyed_path_, plain_path_, password_;
  int cache_pages_ = 0, auto_vacuum_ = 0;
  std::string description_, failure_, step_name_;
  int steps_ = 0;
  int64_t rows_compared_ = 0;
  // The next id to insert. It only grows, so ids are never reused.
  int64_t next_id_ = 1;
  test_support::SqliteDb keyed_, plain_, reader_;
};

uint64_t SeedOf(const Config& c, uint64_t base) {
  uint64_t state = base;
  // Folds each dimension index, plus one, into the state. The seed then depends only on the base
  // seed and the configuration, so a "#N" rerun replays the same workload that failed in a larger
  // run.
  for (int d : c.dims()) state = SplitMix(&state) ^ static_cast<uint64_t>(d + 1);
  return SplitMix(&state);
}

class CodecDifferentialTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Runs once before the suite's tests, so the codec VFS is in place before any keyed file opens.
  static void SetUpTestSuite() { RegisterCodecVfs(); }
};

TEST(CodecDifferentialSliceTest, EveryValueOfEveryDimensionMeetsEveryOther) {
  const std::vector<Config> slice = PairwiseSlice();
  std::set<Pair> covered, wanted;
  for (const Config& c : slice) {
    for (const Pair& p : PairsOf(c)) covered.insert(p);
  }
  for (const Config& c : FullMatrix()) {
    for (const Pair& p : PairsOf(c)) wanted.insert(p);
  }
  // Checks the greedy slice against the whole matrix. A change to a dimension array that breaks
  // coverage fails here.
  EXPECT_EQ(covered, wanted);
  std::printf("CI slice: %zu of %zu configurations\n", slice.size(), FullMatrix().size());
}

TEST_P(CodecDifferentialTest, KeyedFileHoldsWhatThePlainTwinHolds) {
  std::string matrix;
  const std::vector<Config> configs = ChosenConfigs(&matrix);
  const uint64_t base = BaseSeed();
  const int steps = StepsPerConfig();
  Tally local;
  for (const Config& config : configs) {
    // Each instance keeps only its own page size, so the chosen set is shared out among the eight
    // page-size tests.
    if (config.page_size() != GetParam()) continue;
    const uint64_t seed = SeedOf(config, base);
    // The engine choice is held for the scope of this iteration, which covers the whole workload.
    crypto::ScopedAESImplementation engine(kEngines[config.engine]);
    // A fresh directory for each configuration, so no file carries over from one configuration to
    // the next.
    test_support::TempDir dir;
    Workload workload(config, seed, dir);
    const bool ok = workload.Run(steps);
    ++local.configurations;
    local.steps += workload.steps();
    local.rows_compared += workload.rows_compared();
    if (!ok) {
      ++local.differences;
      local.failed.push_back(workload.description() + ": " + workload.failure());
      // The rerun line repeats the index, base seed, step count and page-size filter, which
      // together give the same configuration, seed and workload.
      ADD_FAILURE() << workload.description() << "\n  " << workload.failure()
                    << "\n  again, alone: IMGSYNC_CODEC_DIFF='#" << config.index()
                    << "' IMGSYNC_CODEC_DIFF_SEED=0x" << std::hex << base << std::dec
                    << " IMGSYNC_CODEC_DIFF_STEPS=" << steps
                    << " codec_tests --gtest_filter='*Differential*Page" << GetParam() << "'";
    }
  }
  // No line is printed and nothing is added to the totals when this page size got no
  // configuration.
  if (local.configurations == 0) return;
  std::printf("page size %u, %s: %d configurations, %" PRId64 " steps, %" PRId64
              " rows compared, %d differences\n",
              GetParam(), matrix.c_str(), local.configurations, local.steps, local.rows_compared,
              local.differences);
  Tally& totals = Totals();
  totals.configurations += local.configurations;
  totals.steps += local.steps;
  totals.rows_compared += local.rows_compared;
  totals.differences += local.differences;
  totals.failed.insert(totals.failed.end(), local.failed.begin(), local.failed.end());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CodecDifferentialTest, ::testing::ValuesIn(kPageSizes),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           // Names the instances Page512 through Page65536, the names the rerun
                           // filter in the failure message matches.
                           return "Page" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace imgsync::codec
