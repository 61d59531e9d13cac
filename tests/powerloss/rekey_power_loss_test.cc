// Password changes (sqlite3_rekey) cut off by a simulated power loss
// (power_loss_vfs.h) at every write and every sync, for each kind of cipher
// change: same reserve, growing, shrinking, to and from a plain file. Each cut
// is turned into several disk states. Whatever a disk then holds, exactly one
// of the two passwords must open the file with all its rows, whichever of them
// comes first; the other must be refused and must leave the database and its
// journal as it found them, so that the right one, coming later, still finds
// everything (support/rekey_check.h).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "powerloss/power_loss_vfs.h"
#include "support/rekey_check.h"
#include "support/sqlite_handles.h"
#include "support/test_support.h"

namespace imgsync::powerloss {
namespace {

using test_support::Holder;
using test_support::RekeySide;
using test_support::RekeyState;
using test_support::RekeyTally;

constexpr char kDbName[] = "db.sqlite";

struct RekeyCase {
  const char* name;  // test name
  RekeySide from, to;
  // The product's 10 000 pages hold every change of the small file until the
  // commit; a few pages make the change spill pages into the file before it,
  // so the journal is synced and gets a new header more than once.
  int cache_pages = 10000;
};

void PrintTo(const RekeyCase& c, std::ostream* out) { *out << c.name; }

std::string Label(const RekeyCase& c) {
  std::string label = std::string("rekey ") + c.from.cipher + " -> " + c.to.cipher;
  if (c.cache_pages != RekeyCase{}.cache_pages) {
    label += " (cache of " + std::to_string(c.cache_pages) + " pages)";
  }
  return label;
}

int Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// The change as the tool makes it: open_v2 with the create flag (a change that
// rebuilds the file attaches a new one, which gets the main file's flags),
// extended codes, the old key, the product's connection settings.
int RunRekey(const std::string& path, const RekeyCase& c) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  test_support::SqliteDb db(raw);
  if (rc != SQLITE_OK) return -1;
  sqlite3_extended_result_codes(raw, 1);
  if (!c.from.key.empty() &&
      sqlite3_key(raw, c.from.key.data(), static_cast<int>(c.from.key.size())) != 0) {
    return -2;
  }
  if (Exec(raw, "PRAGMA cache_size = " + std::to_string(c.cache_pages)) != SQLITE_OK ||
      Exec(raw,
           "PRAGMA locking_mode = EXCLUSIVE; PRAGMA synchronous = FULL; "
           "PRAGMA journal_mode = DELETE; PRAGMA temp_store = 1") != SQLITE_OK) {
    return -3;
  }
  return sqlite3_rekey(raw, c.to.key.data(), static_cast<int>(c.to.key.size()));
}

// Every write up to kEveryWrite, then a spread over the rest and the writes on
// either side of each sync; every sync; and the moment after the change.
std::vector<CrashPoint> ChooseCrashPoints(int writes, const std::vector<IoEvent>& events) {
  constexpr int kEveryWrite = 300, kSpread = 100;
  std::set<int> ks;
  for (int k = 1; k <= std::min(writes, kEveryWrite); ++k) ks.insert(k);
  if (writes > kEveryWrite) {
    for (int i = 0; i <= kSpread; ++i) {
      ks.insert(kEveryWrite + (writes - kEveryWrite) * i / kSpread);
    }
  }
  return CrashPointsOf(events, ks, writes > kEveryWrite);
}

class RekeyPowerLossTest : public ::testing::TestWithParam<RekeyCase> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(PowerLossVfs::Install()) << "the power-loss layer must be in place before any open";
  }
};

TEST_P(RekeyPowerLossTest, EveryDiskStateOpensUnderExactlyOnePasswordWhoeverComesFirst) {
  const RekeyCase& c = GetParam();
  test_support::TempDir dir;
  // 40 rows of 1.5 to 2.5 KB: about 100 pages, some of them free.
  const std::vector<test_support::StoredRow> rows =
      test_support::MakeRekeyDatabase(dir.File("template.sqlite"), c.from.key, 44, 1500, 1000);
  ASSERT_EQ(rows.size(), 40u);
  const std::string template_bytes = test_support::ReadAll(dir.File("template.sqlite"));
  const std::string folder = dir.File("run");
  const std::string path = folder + "/" + kDbName;
  std::filesystem::create_directory(folder);
  auto reset = [&] { test_support::Restore(folder, {{kDbName, template_bytes}}); };
  auto check = [&] { return test_support::CheckRekeyState(folder, kDbName, c.from, c.to, rows); };

  // The fixture itself: only the old password reads it.
  reset();
  {
    const RekeyState before = check();
    ASSERT_EQ(before.intact, Holder::kOld) << before.detail;
  }

  // A change that nothing cuts off: its writes and syncs are the crash points.
  reset();
  PowerLossVfs::SetSyncsHonoured(true);
  ASSERT_TRUE(PowerLossVfs::Arm(CrashKind::kWrite, 0)) << "a file is still open";
  ASSERT_EQ(RunRekey(path, c), SQLITE_OK);
  PowerLossVfs::Stop();
  const int writes = PowerLossVfs::Calls(CrashKind::kWrite);
  const int syncs = PowerLossVfs::Calls(CrashKind::kSync);
  const std::vector<CrashPoint> points = ChooseCrashPoints(writes, PowerLossVfs::Events());
  {
    const RekeyState after = check();
    ASSERT_EQ(after.intact, Holder::kNew) << after.detail;
  }

  // A kill leaves every write in place; a power loss keeps what was synced and
  // any part of the rest (the random mix differs from one crash point to the
  // next).
  const struct {
    LossMode mode;
    uint64_t seed;
    bool kill;
  } disks[] = {{LossMode::kEverything, 0, true},
               {LossMode::kNothingUnsynced, 0, false},
               {LossMode::kRandom, 1, false}};
  RekeyTally kill, loss;
  int reported_success = 0;
  for (const CrashPoint& point : points) {
    const std::string where =
        point.k == 0 ? "after the change"
                     : std::string(CrashKindName(point.kind)) + " #" + std::to_string(point.k);
    SCOPED_TRACE(where);
    reset();
    ASSERT_TRUE(PowerLossVfs::Arm(point.kind, point.k)) << "a file is still open";
    const int rc = RunRekey(path, c);
    PowerLossVfs::Stop();
    if (point.k > 0) {
      EXPECT_TRUE(PowerLossVfs::PowerFailed()) << "the change made fewer calls than a clean one";
    } else {
      EXPECT_EQ(rc, SQLITE_OK);
    }
    // Closing syncs once more, after the change has returned.
    if (rc == SQLITE_OK && point.k > 0) ++reported_success;
    for (const auto& disk : disks) {
      const uint64_t seed = disk.seed * 1000003 + static_cast<uint64_t>(point.k) * 2 +
                            (point.kind == CrashKind::kSync ? 1 : 0);
      reset();
      ASSERT_TRUE(PowerLossVfs::ApplyPowerLoss(disk.mode, seed));
      const RekeyState s = check();
      (disk.kill ? kill : loss).Add(s, where + ", disk state " + std::to_string(seed));
      EXPECT_NE(s.intact, Holder::kNeither) << s.detail;
      EXPECT_FALSE(s.changed_by_wrong) << s.detail;
      EXPECT_FALSE(s.codec_error_missing) << s.detail;
      if (rc == SQLITE_OK) {
        EXPECT_EQ(s.intact, Holder::kNew)
            << "a change that reported success was undone: " << s.detail;
      }
    }
  }
  std::printf(
      "[%s] clean change: %d writes, %d syncs; crash points %zu; reported success "
      "though cut off %d\n",
      Label(c).c_str(), writes, syncs, points.size(), reported_success);
  kill.Print(Label(c) + ", kill");
  loss.Print(Label(c) + ", power loss");
  EXPECT_GT(kill.old_intact, 0);
  EXPECT_GT(kill.new_intact, 0);
}

const RekeySide kAes256Old{"aes-256", "old password", 32};
const RekeySide kAes256New{"aes-256", "new password", 32};
const RekeySide kCtrOld{"aes-ctr-256", "aes-ctr-256:old password", 16};
const RekeySide kCtrNew{"aes-ctr-256", "aes-ctr-256:new password", 16};
const RekeySide kEcbOld{"aes-ecb-256", "aes-ecb-256:old password", 0};
const RekeySide kEcbNew{"aes-ecb-256", "aes-ecb-256:new password", 0};
const RekeySide kPlain{"none", "", 0};

INSTANTIATE_TEST_SUITE_P(
    Ciphers, RekeyPowerLossTest,
    ::testing::Values(RekeyCase{"Aes256ToAes256", kAes256Old, kAes256New},
                      RekeyCase{"Aes256ToCtr256", kAes256Old, kCtrNew},
                      RekeyCase{"Ctr256ToAes256", kCtrOld, kAes256New},
                      RekeyCase{"Aes256ToEcb256", kAes256Old, kEcbNew},
                      RekeyCase{"Ecb256ToCtr256", kEcbOld, kCtrNew},
                      RekeyCase{"Aes256ToPlain", kAes256Old, kPlain},
                      RekeyCase{"PlainToAes256", kPlain, kAes256New},
                      RekeyCase{"Ctr256ToCtr256", kCtrOld, kCtrNew},
                      RekeyCase{"Ctr256ToCtr256Spilling", kCtrOld, kCtrNew, 10},
                      RekeyCase{"Aes256ToCtr256Spilling", kAes256Old, kCtrNew, 10},
                      RekeyCase{"Aes256ToPlainSpilling", kAes256Old, kPlain, 10}),
    [](const ::testing::TestParamInfo<RekeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgsync::powerloss
