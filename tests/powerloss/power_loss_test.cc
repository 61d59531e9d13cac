// Whole copy runs cut off by a simulated power loss (power_loss_vfs.h) at every
// write and every sync the run makes, or at a sample of them for a large run.
// After each loss the files are set to several states a disk could then hold.
// Opened again with its password, the destination must pass SQLite's integrity
// check and hold exactly its rows from before the run or exactly a clean run's
// rows; the source must be unchanged byte for byte; a second run must then
// bring the destination to the clean run's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "powerloss/power_loss_vfs.h"
#include "support/db_fixture.h"
#include "support/fake_progress_view.h"
#include "support/sync_scenario.h"
#include "support/test_support.h"
#include "sync/copy_images.h"

namespace imgsync::test_support {
// Code, last edit and image size, for readable failures.
void PrintTo(const ImageRow& row, std::ostream* out) {
  *out << row.code << " " << row.lastedit.value_or("NULL") << " "
       << (row.image ? std::to_string(row.image->size()) + " bytes" : "NULL");
}
}  // namespace imgsync::test_support

namespace imgsync::powerloss {
namespace {

using test_support::ImageRow;
using test_support::TableShape;

constexpr char kSuccess[] = "Processo concluido com sucesso";

using Scenario = test_support::SyncScenario;

// Whether the file at path holds exactly bytes (read in pieces: the source of
// the large run is checked after every step).
bool HoldsExactly(const std::string& path, const std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 16);
  size_t at = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (at + n > bytes.size() || std::memcmp(chunk.data(), bytes.data() + at, n) != 0) {
      return false;
    }
    at += n;
  }
  return at == bytes.size();
}

struct Outcome {
  bool success = false;
  std::string text;
};

Outcome RunCopy(const std::string& source, const std::string& destination) {
  sync::FakeProgressView view;
  const sync::RunOutcome outcome = sync::CopyImages(source, destination, view);
  if (outcome.failure == sync::RunFailure::kError) return {false, sync::StatusText(outcome)};
  const std::string last = view.statuses.empty() ? "" : view.statuses.back();
  return {outcome.succeeded() && last == kSuccess, last};
}

// A destination of an older table gets a last-edit column stamped with the
// clock at the migration: its rows count as theirs whatever that stamp is.
std::vector<ImageRow> Comparable(std::vector<ImageRow> rows, const Scenario& s) {
  if (s.shape != TableShape::kWithoutLastEdit) return rows;
  std::map<std::string, const ImageRow*> old_rows;
  for (const ImageRow& r : s.destination) old_rows[r.code] = &r;
  for (ImageRow& r : rows) {
    const auto it = old_rows.find(r.code);
    if (it != old_rows.end() && it->second->image == r.image) r.lastedit.reset();
  }
  return rows;
}

enum class Found { kBefore, kAfter, kUnreadable, kCorrupt, kWrongRows };
const char* FoundName(Found f) {
  switch (f) {
    case Found::kBefore:
      return "before";
    case Found::kAfter:
      return "after";
    case Found::kUnreadable:
      return "cannot open";
    case Found::kCorrupt:
      return "integrity check fails";
    case Found::kWrongRows:
      return "rows of neither";
  }
  return "?";
}

// Opens the destination the normal way, through the codec with the password,
// which plays back a journal the loss left behind.
Found Inspect(const std::string& path, const Scenario& s) {
  std::vector<ImageRow> rows;
  try {
    test_support::DbHandle db(path);
    try {
      if (db.Text("PRAGMA integrity_check") != "ok") return Found::kCorrupt;
      rows = Comparable(test_support::ReadImageRows(path), s);
    } catch (const std::exception&) {
      return Found::kCorrupt;
    }
  } catch (const std::exception&) {
    return Found::kUnreadable;
  }
  if (rows == Comparable(s.destination, s)) return Found::kBefore;
  if (rows == Comparable(s.expected, s)) return Found::kAfter;
  return Found::kWrongRows;
}

// How far the migration of an older table got in a destination found as
// before the run: the column and the stamp come in two transactions.
std::string MigrationStage(const std::string& path) {
  test_support::DbHandle db(path);
  if (db.Int("SELECT count(*) FROM pragma_table_info('Imagens') "
             "WHERE name = 'IMG_LASTEDIT'") == 0) {
    return "old table";
  }
  const std::string stamp = db.Text("SELECT IMG_LASTEDIT FROM Imagens WHERE IMG_CODIGO = 'keep'");
  return !stamp.empty() && stamp[0] >= '0' && stamp[0] <= '9' ? "column and stamp"
                                                              : "column without its stamp";
}

struct DiskState {
  LossMode mode;
  uint64_t seed;
};

struct Config {
  const char* name;
  int new_rows;
  size_t new_size;  // of every second new image; the others are small
  int older_rows;
  size_t older_size;
  TableShape shape = TableShape::kCurrent;
  int sampled_writes = 0;             // 0: every write
  std::vector<DiskState> disks = {};  // per crash point; the seeds are mixed with it
  bool rotate_disks = false;          // one of disks per crash point, in turn
  bool syncs_honoured = true;
};

struct Tally {
  int points = 0, writes = 0, syncs = 0;
  int succeeded = 0;  // runs cut off by the loss that still reported success
  int states = 0, before = 0, after = 0, damaged = 0;
  // A migrating run's "before" states, by how far the migration got.
  std::map<std::string, int> before_stages;
  // Second runs that failed or gave other rows than a clean run, by the state
  // they started from.
  std::map<std::string, int> second_run_wrong;
  // Crash points where the destination, its journal, or a name in the folder
  // was not yet durable.
  int unsynced_destination = 0, unsynced_journal = 0, unsynced_name = 0;
  bool spilled = false;  // the clean run wrote database pages before its commit
  std::vector<std::string> damage, second_run_problems;  // the first few
};

// Whether the run wrote pages of the database and only then went on adding
// records to its journal (offset 0 is the header, which every commit rewrites
// last), as a cache too small for the transaction makes it do.
bool SpilledBeforeCommit(const std::vector<IoEvent>& events, const std::string& destination) {
  bool database_written = false;
  for (const IoEvent& e : events) {
    if (e.kind != CrashKind::kWrite) continue;
    if (e.path == destination) database_written = true;
    // A journal header: the transaction starts or ends.
    if (e.path == destination + "-journal" && e.offset == 0) database_written = false;
    if (database_written && e.path == destination + "-journal" && e.offset > 0) return true;
  }
  return false;
}

std::vector<CrashPoint> ChooseCrashPoints(const Config& c, const std::vector<IoEvent>& clean) {
  const int writes = PowerLossVfs::Calls(CrashKind::kWrite);
  std::set<int> ks;
  const bool sampled = c.sampled_writes != 0 && writes > c.sampled_writes;
  if (!sampled) {
    for (int k = 1; k <= writes; ++k) ks.insert(k);
  } else {
    for (int i = 0; i < c.sampled_writes; ++i) {
      ks.insert(1 +
                static_cast<int>(static_cast<int64_t>(i) * (writes - 1) / (c.sampled_writes - 1)));
    }
  }
  return CrashPointsOf(clean, ks, sampled);
}

Tally SimulatePowerLoss(const Config& c) {
  Tally tally;
  Scenario s =
      test_support::MakeSyncScenario(c.new_rows, c.new_size, c.older_rows, c.older_size, c.shape);
  test_support::TempDir dir;
  const std::string source_template = dir.File("source.template");
  const std::string destination_template = dir.File("destination.template");
  test_support::MakeImageDatabase(source_template, s.source);
  test_support::MakeImageDatabase(destination_template, s.destination, s.shape);
  s.destination = test_support::ReadImageRows(destination_template);
  const std::string source_bytes = test_support::ReadAll(source_template);
  const std::string destination_bytes = test_support::ReadAll(destination_template);
  const std::string run_folder = dir.File("run");
  const std::string source = run_folder + "/source.sqlite";
  const std::string destination = run_folder + "/destination.sqlite";
  const std::string journal = destination + "-journal";
  // The files as the run found them, and nothing else in their folder. The
  // source stays: every run is checked to leave it as it was.
  std::filesystem::create_directory(run_folder);
  test_support::WriteAll(source, source_bytes);
  auto reset_files = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(run_folder)) {
      if (entry.path() != source) std::filesystem::remove(entry.path());
    }
    test_support::WriteAll(destination, destination_bytes);
  };

  PowerLossVfs::SetSyncsHonoured(c.syncs_honoured);
  reset_files();
  if (!PowerLossVfs::Arm(CrashKind::kWrite, 0)) {
    ADD_FAILURE() << "a file is still open";
    return tally;
  }
  const Outcome clean = RunCopy(source, destination);
  PowerLossVfs::Stop();
  EXPECT_TRUE(clean.success) << clean.text;
  if (!clean.success) return tally;
  if (s.shape == TableShape::kWithoutLastEdit) {
    // With the migration's stamp, which the clock gives.
    s.expected = test_support::ReadImageRows(destination);
  } else {
    EXPECT_EQ(test_support::ReadImageRows(destination), s.expected);
  }
  const std::vector<IoEvent> clean_events = PowerLossVfs::Events();
  tally.spilled = SpilledBeforeCommit(clean_events, destination);
  const std::vector<CrashPoint> points = ChooseCrashPoints(c, clean_events);

  for (const CrashPoint& point : points) {
    const std::string where =
        point.k == 0 ? "after the run"
                     : std::string(CrashKindName(point.kind)) + " #" + std::to_string(point.k);
    SCOPED_TRACE(where);
    reset_files();
    if (!PowerLossVfs::Arm(point.kind, point.k)) {
      ADD_FAILURE() << "a file is still open";
      return tally;
    }
    const Outcome o = RunCopy(source, destination);
    PowerLossVfs::Stop();
    ++tally.points;
    if (point.k > 0) {
      ++(point.kind == CrashKind::kWrite ? tally.writes : tally.syncs);
      EXPECT_TRUE(PowerLossVfs::PowerFailed()) << "the run made fewer calls than a clean one";
    } else {
      EXPECT_TRUE(o.success) << o.text;
    }
    // Closing a connection syncs its journal once more and may not report that
    // sync's failure: a run can end in success after the commit went through.
    if (o.success && point.k > 0) ++tally.succeeded;
    EXPECT_FALSE(PowerLossVfs::Changed(source)) << "the run wrote to the source";
    if (!HoldsExactly(source, source_bytes)) {
      ADD_FAILURE() << "the run changed the source";
      return tally;
    }
    bool unsynced_destination = false, unsynced_journal = false, unsynced_name = false;
    for (const UnsyncedFile& f : PowerLossVfs::Unsynced()) {
      unsynced_destination |= f.path == destination && f.writes > 0;
      unsynced_journal |= f.path == journal && f.writes > 0;
      unsynced_name |= f.name;
    }
    tally.unsynced_destination += unsynced_destination;
    tally.unsynced_journal += unsynced_journal;
    tally.unsynced_name += unsynced_name;

    std::vector<DiskState> disks = c.disks;
    if (c.rotate_disks) disks = {c.disks[(tally.points - 1) % c.disks.size()]};
    for (const DiskState& disk : disks) {
      const uint64_t seed = disk.seed * 1000003 + static_cast<uint64_t>(point.k) * 2 +
                            (point.kind == CrashKind::kSync ? 1 : 0);
      reset_files();
      if (!PowerLossVfs::ApplyPowerLoss(disk.mode, seed)) {
        ADD_FAILURE() << "the disk state could not be written";
        return tally;
      }
      EXPECT_TRUE(HoldsExactly(source, source_bytes)) << "the source changed";
      const Found found = Inspect(destination, s);
      std::string state = FoundName(found);
      ++tally.states;
      if (found == Found::kBefore) {
        ++tally.before;
        if (s.shape == TableShape::kWithoutLastEdit) {
          state += ", " + MigrationStage(destination);
          ++tally.before_stages[state];
        }
      } else if (found == Found::kAfter) {
        ++tally.after;
      } else {
        ++tally.damaged;
        if (tally.damage.size() < 5) {
          tally.damage.push_back(where + ", disk state " + std::to_string(seed) + ": " +
                                 FoundName(found));
        }
      }
      if (o.success && c.syncs_honoured) {
        EXPECT_EQ(found, Found::kAfter) << "a run that reported success was undone";
      }
      // Without syncs a damaged file is expected: that model checks the test.
      if (!c.syncs_honoured) continue;

      // What the user does next: run again, which must finish the work.
      const Outcome again = RunCopy(source, destination);
      const bool clean_rows = again.success && Comparable(test_support::ReadImageRows(destination),
                                                          s) == Comparable(s.expected, s);
      if (!clean_rows) {
        ++tally.second_run_wrong[state];
        if (tally.second_run_problems.size() < 3) {
          std::ostringstream text;
          text << where << ", destination " << state << ": ";
          if (again.success) {
            text << "rows ";
            ::testing::internal::UniversalPrint(test_support::ReadImageRows(destination), &text);
          } else {
            text << again.text;
          }
          tally.second_run_problems.push_back(text.str());
        }
      }
      EXPECT_TRUE(HoldsExactly(source, source_bytes)) << "the second run changed the source";
    }
  }
  return tally;
}

void Print(const Config& c, const Tally& t) {
  std::printf(
      "\n[power loss%s, %s run] crash points %d (writes %d, syncs %d, "
      "after the run 1), disk states %d: before %d, after %d, "
      "damaged %d\n",
      c.syncs_honoured ? "" : " with syncs ignored", c.name, t.points, t.writes, t.syncs, t.states,
      t.before, t.after, t.damaged);
  std::printf(
      "  crash points with unsynced destination writes %d, journal "
      "writes %d, file names %d; pages spilled before the commit: %s\n",
      t.unsynced_destination, t.unsynced_journal, t.unsynced_name, t.spilled ? "yes" : "no");
  std::printf("  runs cut off after their commit that reported success: %d\n", t.succeeded);
  for (const auto& [stage, n] : t.before_stages) {
    std::printf("  %s: %d\n", stage.c_str(), n);
  }
  for (const std::string& d : t.damage) {
    std::printf("  damaged: %s\n", d.c_str());
  }
  for (const auto& [state, n] : t.second_run_wrong) {
    std::printf("  second run without the clean run's rows after \"%s\": %d\n", state.c_str(), n);
  }
  for (const std::string& p : t.second_run_problems) {
    std::printf("    e.g. %s\n", p.c_str());
  }
}

// A damaged file, or one that a second run cannot bring to a clean run's rows.
void ExpectSound(const Tally& t) {
  EXPECT_EQ(t.damaged, 0);
  int wrong = 0;
  for (const auto& [state, n] : t.second_run_wrong) wrong += n;
  EXPECT_EQ(wrong, 0) << "second runs that did not give a clean run's rows (see above)";
}

// Two extremes (only what the syncs made durable; everything, as after a crash
// of the process alone) and random mixes of landed, lost and torn writes.
std::vector<DiskState> EveryKind() {
  return {{LossMode::kNothingUnsynced, 0},
          {LossMode::kEverything, 0},
          {LossMode::kRandom, 1},
          {LossMode::kRandom, 2},
          {LossMode::kRandom, 3}};
}

class PowerLossTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(PowerLossVfs::Install()) << "the power-loss layer must be in place before any open";
  }
};

// Eight new rows (every second image over two pages), three overwritten,
// two skipped, one the source lacks.
Config SmallRun() {
  return {.name = "small", .new_rows = 8, .new_size = 3000, .older_rows = 3, .older_size = 2500};
}

TEST_F(PowerLossTest, SmallRunIsAtomicAtEveryWriteAndSync) {
  Config c = SmallRun();
  c.disks = EveryKind();
  const Tally t = SimulatePowerLoss(c);
  Print(c, t);
  ExpectSound(t);
  EXPECT_GT(t.before, 0);
  EXPECT_GT(t.after, 0);
  EXPECT_GT(t.unsynced_destination, 0) << "no loss found database writes still unsynced";
  EXPECT_GT(t.unsynced_journal, 0) << "no loss found journal writes still unsynced";
  EXPECT_GT(t.unsynced_name, 0) << "no loss found a file name still unsynced";
}

TEST_F(PowerLossTest, MigratingRunIsAtomicAtEveryWriteAndSync) {
  Config c = SmallRun();
  c.name = "migrating";
  c.shape = TableShape::kWithoutLastEdit;
  c.disks = EveryKind();
  const Tally t = SimulatePowerLoss(c);
  Print(c, t);
  ExpectSound(t);
  EXPECT_GT(t.before, 0);
  EXPECT_GT(t.after, 0);
}

// More changed pages than the connection's 10 000-page cache holds, so pages
// reach the database file while the transaction is still open. Each crash
// point gets one disk state, the kinds in turn.
TEST_F(PowerLossTest, LargeRunIsAtomicAtSampledWritesAndEverySync) {
  const Config c{.name = "large",
                 .new_rows = 220,
                 .new_size = 100'000,
                 .older_rows = 6,
                 .older_size = 30'000,
                 .sampled_writes = 40,
                 .disks = {{LossMode::kRandom, 7},
                           {LossMode::kNothingUnsynced, 0},
                           {LossMode::kRandom, 8},
                           {LossMode::kEverything, 0}},
                 .rotate_disks = true};
  const Tally t = SimulatePowerLoss(c);
  Print(c, t);
  EXPECT_TRUE(t.spilled) << "the run never wrote the database before its commit";
  ExpectSound(t);
  EXPECT_GT(t.before, 0);
  EXPECT_GT(t.after, 0);
  EXPECT_GT(t.unsynced_destination, 0);
}

// The checks above are not vacuous: the same small run, with syncs that make
// nothing durable (as without synchronous writes), ends damaged after some
// loss.
TEST_F(PowerLossTest, WithoutSyncsSomeLossDamagesTheDestination) {
  Config c = SmallRun();
  c.disks = {{LossMode::kRandom, 11}, {LossMode::kRandom, 12}};
  c.syncs_honoured = false;
  const Tally t = SimulatePowerLoss(c);
  Print(c, t);
  EXPECT_GT(t.damaged, 0);
}

}  // namespace
}  // namespace imgsync::powerloss
