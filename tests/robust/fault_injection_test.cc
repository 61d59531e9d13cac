// Whole copy runs with one injected I/O fault each: the k-th read, write, sync
// or truncate of the run fails, for every k the run makes (a dense sample when
// it makes many). Every run must end without a crash or a hang, leave the
// source byte for byte as it was, end in a "FAIL:" status or an escaping error
// (never in the success text over a wrong destination), and leave a sound
// destination: as before the run, complete, or with whole rows committed before
// the error. Running again without the fault must then succeed. The table of
// outcomes is printed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "robust/fault_vfs.h"
#include "support/db_fixture.h"
#include "support/fake_progress_view.h"
#include "support/sync_scenario.h"
#include "support/test_support.h"
#include "sync/copy_images.h"

namespace imgsync::robust {
namespace {

using test_support::ImageRow;

constexpr char kSuccess[] = "Processo concluido com sucesso";
// Above this many calls of a kind the run is sampled: every k up to here, then
// a stride.
constexpr int kDenseLimit = 120;
constexpr int kSampledRuns = 60;

using Scenario = test_support::SyncScenario;

enum class DestinationState { kUnchanged, kComplete, kPartial, kUnreadable, kCorrupt, kWrongRows };
const char* StateName(DestinationState s) {
  switch (s) {
    case DestinationState::kUnchanged:
      return "unchanged";
    case DestinationState::kComplete:
      return "complete";
    case DestinationState::kPartial:
      return "partial, consistent";
    case DestinationState::kUnreadable:
      return "damaged: cannot open";
    case DestinationState::kCorrupt:
      return "damaged: integrity";
    case DestinationState::kWrongRows:
      return "damaged: rows";
  }
  return "?";
}
bool Damaged(DestinationState s) { return s >= DestinationState::kUnreadable; }

// The migration stamps rows that had no last-edit time with the file's time at
// that moment, which differs from run to run: such a row, still holding its old
// image, compares by its image alone.
std::vector<ImageRow> WithoutStamps(std::vector<ImageRow> rows,
                                    const std::vector<ImageRow>& before) {
  std::map<std::string, ImageRow> old_rows;
  for (const ImageRow& r : before) old_rows[r.code] = r;
  for (ImageRow& r : rows) {
    auto old = old_rows.find(r.code);
    if (old != old_rows.end() && !old->second.lastedit && old->second.image == r.image) {
      r.lastedit = "stamp";
    }
  }
  return rows;
}

// What the destination holds: damaged when it cannot be read or fails SQLite's
// integrity check, or when a row is neither its old nor its copied form (a row
// the run must not touch that changed counts here too).
DestinationState Inspect(const std::string& path, const Scenario& s,
                         const std::vector<ImageRow>& before) {
  std::vector<ImageRow> rows;
  try {
    test_support::DbHandle db(path);
    try {
      if (db.Text("PRAGMA integrity_check") != "ok") return DestinationState::kCorrupt;
      rows = test_support::ReadImageRows(path);
    } catch (const std::exception&) {
      return DestinationState::kCorrupt;
    }
  } catch (const std::exception&) {
    return DestinationState::kUnreadable;
  }
  if (WithoutStamps(rows, before) == WithoutStamps(s.expected, before)) {
    return DestinationState::kComplete;
  }
  if (rows == before) return DestinationState::kUnchanged;
  std::map<std::string, ImageRow> old_rows, new_rows;
  for (const ImageRow& r : before) old_rows[r.code] = r;
  for (const ImageRow& r : s.expected) new_rows[r.code] = r;
  for (const ImageRow& r : rows) {
    // A row of an older table that the migration stamped counts as its old
    // form.
    const bool is_old = old_rows.count(r.code) && old_rows[r.code].image == r.image &&
                        (old_rows[r.code].lastedit == r.lastedit || !old_rows[r.code].lastedit);
    const bool is_new = new_rows.count(r.code) && new_rows[r.code] == r;
    if (!is_old && !is_new) return DestinationState::kWrongRows;
  }
  for (const auto& [code, row] : old_rows) {
    bool present = false;
    for (const ImageRow& r : rows) present = present || r.code == code;
    if (!present) return DestinationState::kWrongRows;  // a row was lost
  }
  return DestinationState::kPartial;
}

struct Outcome {
  bool success = false, fail_status = false, error = false;
  std::string text;
  std::string path;  // of an error: the file the run names
};

Outcome RunCopy(const std::string& source, const std::string& destination) {
  sync::FakeProgressView view;
  Outcome o;
  const sync::RunOutcome outcome = sync::CopyImages(source, destination, view);
  if (outcome.failure == sync::RunFailure::kError) {
    o.error = true;
    o.text = sync::StatusText(outcome);
    o.path = outcome.path;
    return o;
  }
  o.text = view.statuses.empty() ? "" : view.statuses.back();
  o.success = outcome.succeeded() && o.text == kSuccess;
  o.fail_status = o.text.starts_with("FAIL:");
  return o;
}

struct Tally {
  int runs = 0, fired = 0, fail_status = 0, errors = 0, success = 0;
  std::map<std::string, int> states;  // destination state after the fault
  int rerun_repairs = 0, rerun_differs = 0, rerun_fails = 0;
  std::string first_difference;
  std::map<std::string, int> hit_files;
  std::map<std::string, std::string> first_text;  // the first text each outcome showed
  int total_calls = 0;
};

struct RunSize {
  const char* name;
  int new_rows;
  size_t new_size;
  test_support::TableShape shape;
};
void PrintTo(const RunSize& size, std::ostream* out) { *out << size.name << " run"; }
constexpr RunSize kSizes[] = {{"small", 8, 5000, test_support::TableShape::kCurrent},
                              {"large", 150, 40000, test_support::TableShape::kCurrent},
                              {"migrated", 8, 5000, test_support::TableShape::kWithoutLastEdit}};

class FaultInjectionTest : public ::testing::TestWithParam<std::tuple<FaultKind, RunSize>> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(FaultVfs::Install()) << "the fault layer must be in place before any open";
  }
};

// Runs the scenario once per injected fault, checks every run and tallies the
// outcomes.
Tally InjectFaults(FaultKind kind, const RunSize& size) {
  Tally tally;
  Scenario s = test_support::MakeSyncScenario(size.new_rows, size.new_size, 3, 2500, size.shape);
  test_support::TempDir dir;
  const std::string source_template = dir.File("source.template");
  const std::string destination_template = dir.File("destination.template");
  test_support::MakeImageDatabase(source_template, s.source);
  test_support::MakeImageDatabase(destination_template, s.destination, s.shape);
  const std::vector<ImageRow> before = test_support::ReadImageRows(destination_template);
  const std::string source_bytes = test_support::ReadAll(source_template);
  const std::string destination_bytes = test_support::ReadAll(destination_template);
  const std::string source = dir.File("source.sqlite");
  const std::string destination = dir.File("destination.sqlite");
  auto reset_files = [&] {
    test_support::WriteAll(source, source_bytes);
    test_support::WriteAll(destination, destination_bytes);
  };

  // A run without faults: how many calls of this kind a run makes, and the
  // oracle.
  reset_files();
  FaultVfs::Arm(kind, 0);
  const Outcome clean = RunCopy(source, destination);
  const int total = FaultVfs::Calls(kind);
  EXPECT_TRUE(clean.success) << clean.text;
  if (!clean.success) return tally;
  if (s.shape == test_support::TableShape::kCurrent) {
    EXPECT_EQ(test_support::ReadImageRows(destination), s.expected);
  } else {
    s.expected = test_support::ReadImageRows(destination);  // the migration's stamp included
  }

  std::vector<int> ks;
  for (int k = 1; k <= total; ++k) {
    if (k <= kDenseLimit ||
        (k - kDenseLimit) % std::max(1, (total - kDenseLimit) / kSampledRuns) == 0 || k == total) {
      ks.push_back(k);
    }
  }

  tally.total_calls = total;
  for (int k : ks) {
    SCOPED_TRACE(std::string(FaultKindName(kind)) + " #" + std::to_string(k));
    reset_files();
    FaultVfs::Arm(kind, k);
    const Outcome o = RunCopy(source, destination);
    const bool fired = FaultVfs::Injected() > 0;
    const std::string hit = FaultVfs::InjectedPath();
    FaultVfs::Disarm();
    ++tally.runs;
    if (!fired) continue;  // the run took another path and made fewer calls
    ++tally.fired;
    tally.hit_files[hit == source ? "source" : hit == destination ? "destination" : "other"]++;

    EXPECT_EQ(test_support::ReadAll(source), source_bytes) << "the source was written";
    const DestinationState state = Inspect(destination, s, before);
    tally.states[StateName(state)]++;
    if (o.success) {
      ++tally.success;
      // A fault the run survived is fine only when nothing was lost by it.
      EXPECT_EQ(state, DestinationState::kComplete) << "success reported over a wrong destination";
    } else {
      EXPECT_TRUE(o.fail_status || o.error) << "neither a failure status nor an error: " << o.text;
      EXPECT_FALSE(o.text.empty());
      // The error names the file the fault hit (its journal counts as the file).
      if (o.error && (hit == source || hit.starts_with(destination))) {
        EXPECT_EQ(o.path, hit == source ? source : destination) << o.text;
      }
      o.fail_status ? ++tally.fail_status : ++tally.errors;
    }
    tally.first_text.emplace(o.success ? "success" : o.fail_status ? "status" : "error", o.text);
    // Nothing a single fault does may damage the destination, in whichever file it hits.
    EXPECT_FALSE(Damaged(state)) << "the destination was damaged (" << hit
                                 << "): " << StateName(state);

    // What the user does next: run again, which must bring it up to date.
    const Outcome again = RunCopy(source, destination);
    EXPECT_TRUE(again.success) << again.text;
    tally.first_text.emplace(std::string("second run ") + (again.success ? "success" : "failure"),
                             again.text);
    const DestinationState after_again = Inspect(destination, s, before);
    if (again.success && after_again == DestinationState::kComplete) {
      ++tally.rerun_repairs;
    } else if (again.success) {
      ++tally.rerun_differs;
      // Its rows may differ from a clean run's (see the migration note in the
      // report), but the file must be sound.
      EXPECT_TRUE(after_again != DestinationState::kUnreadable &&
                  after_again != DestinationState::kCorrupt)
          << "a second run reported success over a damaged file";
      if (tally.first_difference.empty()) {
        const std::vector<ImageRow> rows = test_support::ReadImageRows(destination);
        for (size_t i = 0; i < rows.size() && i < s.expected.size(); ++i) {
          if (rows[i] != s.expected[i]) {
            tally.first_difference = rows[i].code + ": last edit " +
                                     rows[i].lastedit.value_or("NULL") + " where a clean run has " +
                                     s.expected[i].lastedit.value_or("NULL");
            break;
          }
        }
      }
    } else {
      ++tally.rerun_fails;
    }
  }

  return tally;
}

TEST_P(FaultInjectionTest, EveryFaultEndsInAFailureAndLeavesTheSourceAlone) {
  const auto [kind, size] = GetParam();
  const Tally tally = InjectFaults(kind, size);
  std::printf(
      "\n[fault %s, %s run] calls in a clean run: %d; runs: %d; fault fired: "
      "%d\n",
      FaultKindName(kind), size.name, tally.total_calls, tally.runs, tally.fired);
  for (const auto& [file, n] : tally.hit_files) std::printf("  hit %-12s %d\n", file.c_str(), n);
  std::printf("  outcome: FAIL: status %d, error %d, success (fault absorbed) %d\n",
              tally.fail_status, tally.errors, tally.success);
  for (const auto& [state, n] : tally.states) {
    std::printf("  destination %-22s %d\n", state.c_str(), n);
  }
  std::printf(
      "  second run without the fault: repaired %d, succeeded with another "
      "result %d, "
      "still failing %d\n",
      tally.rerun_repairs, tally.rerun_differs, tally.rerun_fails);
  if (!tally.first_difference.empty()) {
    std::printf("  first difference after a second run: %s\n", tally.first_difference.c_str());
  }
  for (const auto& [what, text] : tally.first_text) {
    std::printf("  first %s text: %s\n", what.c_str(), text.c_str());
  }

  // InjectFaults checks only the runs whose fault was injected: a layer that stopped counting
  // calls, or stopped failing them, would leave it nothing to check.
  if (kind == FaultKind::kTruncate) {
    // A run only grows files, and its journal is deleted, not cut: a truncate would be a path
    // that none of the faults above has been through.
    EXPECT_EQ(tally.total_calls, 0)
        << "a clean run made " << tally.total_calls << " truncate calls";
    return;
  }
  EXPECT_GT(tally.runs, 0) << "a clean run made no " << FaultKindName(kind)
                           << " call, so no run had a fault armed";
  EXPECT_GT(tally.fired, 0) << tally.runs << " runs had a fault armed; none was injected";
  EXPECT_GT(tally.fail_status + tally.errors, 0)
      << "of " << tally.fired << " runs with an injected fault, none failed: the faults did not "
      << "reach the run";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultInjectionTest,
                         ::testing::Combine(::testing::ValuesIn(kFaultKinds),
                                            ::testing::ValuesIn(kSizes)),
                         [](const ::testing::TestParamInfo<std::tuple<FaultKind, RunSize>>& info) {
                           return std::string(FaultKindName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace imgsync::robust
