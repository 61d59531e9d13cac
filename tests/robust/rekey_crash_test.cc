// The real `imgdb rekey` killed (SIGKILL) at moments spread over its whole run, within the
// stretch where its journal is hot and as that stretch ends, on a database of several MB, in each
// direction of the reserved bytes and to a plain file. Whatever the moment, exactly one of the two
// passwords must open the file with all its rows, whichever of them comes first, and the other
// must be refused without changing the database or its journal (support/rekey_check.h); imgdb
// itself, given the other password first, must leave them as they were, and given the right one
// must find every page sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/rekey_check.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace imgsync::robust {
namespace {

using test_support::Holder;
using test_support::RekeySide;
using test_support::RekeyState;
using test_support::RunOptions;
using test_support::RunResult;

constexpr int kRunLimitSeconds = 120;
// Kills spread over a whole run, more within the stretch where its journal is hot, and some as
// it stops being hot.
constexpr int kSpreadKills = 10, kHotKills = 5, kCoolingKills = 4;
constexpr char kDbName[] = "Images.sqlite";

// When a run's journal was seen hot, in ms from its start; -1: never.
struct HotStretch {
  int first_ms = -1, last_ms = -1;
};

// Runs the tool to its end while watching whether the journal is hot: SQLite writes the
// journal's magic only once its records are synced, and zeroes it at the commit.
RunResult RunWatchingJournal(const std::vector<std::string>& args, const std::string& journal,
                             HotStretch* hot) {
  std::atomic<bool> done = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    while (!done) {
      std::ifstream in(journal, std::ios::binary);
      char first = 0;
      if (in.get(first) && first != 0) {
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
        if (hot->first_ms < 0) hot->first_ms = ms;
        hot->last_ms = ms;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const RunResult r = test_support::RunImgdb(args, RunOptions().Limit(kRunLimitSeconds));
  done = true;
  watcher.join();
  return r;
}

// Kills the tool as soon as its journal, once seen hot, is hot no longer: the commit is made,
// and what SQLite does after it (a file that shrank is cut only now) is under way.
RunOptions KillAsTheJournalCools(const std::string& journal) {
  auto seen_hot = std::make_shared<bool>(false);
  return RunOptions().Limit(kRunLimitSeconds).KillWhenPolled([journal, seen_hot] {
    std::ifstream in(journal, std::ios::binary);
    char first = 0;
    const bool hot = in.get(first) && first != 0;
    *seen_hot = *seen_hot || hot;
    return *seen_hot && !hot;
  });
}

// Whether the file holds more pages than its header counts, as a kill between a commit that
// shrank it and the cut leaves it (the count at 28 is in the clear, as SQLite's header is).
bool PagesPastTheEnd(const std::string& bytes) {
  if (bytes.size() < 100) return false;
  uint32_t pages = 0;
  for (int i = 28; i < 32; ++i) pages = pages << 8 | static_cast<uint8_t>(bytes[i]);
  return pages != 0 && bytes.size() / 1024 > pages;
}

bool PlainHeader(const std::string& bytes) {
  return bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0;
}

// The files whose bytes an opener that fails must leave alone.
test_support::FolderFiles DatabaseAndJournal(test_support::FolderFiles files) {
  std::erase_if(files, [](const auto& file) {
    return file.first != kDbName && file.first != std::string(kDbName) + "-journal";
  });
  return files;
}

// "Images.sqlite 11539456 bytes (11270 pages of 1024), Images.sqlite-journal 6 MB ...", to
// tell from a failure where the bytes went.
std::string Sizes(const test_support::FolderFiles& files) {
  std::string out;
  for (const auto& [name, bytes] : files) {
    out += name + " " + std::to_string(bytes.size()) + " bytes";
    if (name == kDbName) out += " (" + std::to_string(bytes.size() / 1024) + " pages of 1 KB)";
    if (name == std::string(kDbName) + "-journal") {
      out += !bytes.empty() && bytes[0] != 0 ? " (hot)" : " (cold)";
    }
    out += "; ";
  }
  return out;
}

struct Direction {
  RekeySide from, to;
  std::string cipher;  // --cipher
};

std::string Label(const Direction& d) {
  return std::string("rekey ") + d.from.cipher + " -> " + d.to.cipher;
}

void PrintTo(const Direction& d, std::ostream* out) { *out << Label(d); }

class RekeyCrashTest : public ::testing::TestWithParam<Direction> {};

TEST_P(RekeyCrashTest, KilledAnywhereTheFileOpensUnderExactlyOnePasswordWhoeverComesFirst) {
  const Direction& d = GetParam();
  test_support::TempDir dir;
  // 340 rows of 25 to 35 KB: more pages of 1 KB than the tool's cache of 10 000 holds, so
  // the change writes pages into the file before its commit.
  const std::vector<test_support::StoredRow> rows =
      test_support::MakeRekeyDatabase(dir.File("template.sqlite"), d.from.key, 374, 25000, 10000);
  const std::string template_bytes = test_support::ReadAll(dir.File("template.sqlite"));
  const std::string old_file = dir.File("old-password"), new_file = dir.File("new-password");
  test_support::WriteAll(old_file, d.from.key + "\n");
  // The tool puts "<cipher>:" in front of the new password itself.
  const std::string new_password = d.to.key.substr(d.to.key.find(':') + 1);
  test_support::WriteAll(new_file, new_password + "\n");
  const std::string folder = dir.File("run");
  const std::string path = folder + "/" + kDbName;
  std::filesystem::create_directory(folder);
  auto reset = [&] { test_support::Restore(folder, {{kDbName, template_bytes}}); };
  std::vector<std::string> args = {"rekey",  path,       "--password-file",
                                   old_file, "--cipher", d.cipher};
  if (d.cipher != "none") {
    args.push_back("--new-password-file");
    args.push_back(new_file);
  }
  auto verify = [&](const RekeySide& side) {
    std::vector<std::string> verify_args = {"verify", path};
    if (!side.key.empty()) {
      test_support::WriteAll(dir.File("verify-password"), side.key + "\n");
      verify_args.push_back("--password-file");
      verify_args.push_back(dir.File("verify-password"));
    }
    return test_support::RunImgdb(verify_args, RunOptions().Limit(kRunLimitSeconds));
  };

  // Runs to the end: what they leave opens under the new password only. The first is
  // watched for the stretch where its journal is hot (synced, the database being
  // overwritten), which is short and where a next opener has a journal to judge; the
  // second, unwatched, gives the length that places the kills, the stretch scaled to it.
  int duration_ms = 0;
  HotStretch hot;
  for (int run = 0; run < 2; ++run) {
    reset();
    HotStretch seen;
    const RunResult clean =
        run == 0 ? RunWatchingJournal(args, path + "-journal", &seen)
                 : test_support::RunImgdb(args, RunOptions().Limit(kRunLimitSeconds));
    ASSERT_TRUE(clean.started) << "IMGDB_BINARY must name the built imgdb";
    ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    const RekeyState after = test_support::CheckRekeyState(folder, kDbName, d.from, d.to, rows);
    ASSERT_EQ(after.intact, Holder::kNew) << after.detail;
    if (run == 0) {
      hot = seen;
      duration_ms = static_cast<int>(clean.elapsed_ms);
    } else if (hot.first_ms >= 0) {
      const double scale = static_cast<double>(clean.elapsed_ms) / std::max(duration_ms, 1);
      hot.first_ms = static_cast<int>(hot.first_ms * scale);
      hot.last_ms = static_cast<int>(hot.last_ms * scale);
    }
    duration_ms = static_cast<int>(clean.elapsed_ms);
  }
  struct Moment {
    std::string where;
    RunOptions options;
  };
  std::vector<Moment> moments;
  auto kill_at = [&](int ms) {
    moments.push_back({"SIGKILL at " + std::to_string(ms) + " ms",
                       RunOptions().Limit(kRunLimitSeconds).KillAfterMs(ms)});
  };
  for (int k = 0; k < kSpreadKills; ++k) {
    // Up to a little past the clean run's length, as a loaded machine may stretch it.
    kill_at(static_cast<int>(duration_ms * 1.05 * (k + 0.5) / kSpreadKills));
  }
  if (hot.first_ms >= 0) {
    for (int k = 0; k < kHotKills; ++k) {
      kill_at(hot.first_ms + (hot.last_ms - hot.first_ms) * (k + 1) / (kHotKills + 1));
    }
  }
  for (int k = 0; k < kCoolingKills; ++k) {
    moments.push_back({"SIGKILL as the journal cools", KillAsTheJournalCools(path + "-journal")});
  }

  test_support::RekeyTally tally;
  int ended_first = 0, imgdb_changed = 0, imgdb_unsound = 0, past_the_end = 0;
  for (const Moment& moment : moments) {
    const std::string& where = moment.where;
    SCOPED_TRACE(where);
    reset();
    const RunResult r = test_support::RunImgdb(args, moment.options);
    EXPECT_FALSE(r.hung);
    const bool finished = !r.killed && r.exit_code == 0;
    ended_first += finished;
    const test_support::FolderFiles found = test_support::Snapshot(folder);
    const RekeyState s = test_support::CheckRekeyState(folder, kDbName, d.from, d.to, rows);
    tally.Add(s, where);
    // With a hot journal the next opener puts the old file back, with its size.
    past_the_end += !s.hot_journal && PagesPastTheEnd(found.at(kDbName));
    EXPECT_NE(s.intact, Holder::kNeither) << s.detail;
    EXPECT_FALSE(s.changed_by_wrong) << s.detail;
    EXPECT_FALSE(s.codec_error_missing) << s.detail;
    if (finished) {
      EXPECT_EQ(s.intact, Holder::kNew) << "a finished change was undone";
    }
    if (s.intact == Holder::kNeither) continue;

    // The tool as the next opener: the other password first, then the right one. The tool
    // opens a file whose header is plain without any password, whatever it is given.
    const RekeySide& right = s.intact == Holder::kOld ? d.from : d.to;
    const RekeySide& other = s.intact == Holder::kOld ? d.to : d.from;
    test_support::Restore(folder, found);
    if (!other.key.empty() && !PlainHeader(found.at(kDbName))) {
      const RunResult wrong = verify(other);
      EXPECT_EQ(wrong.exit_code, 1) << wrong.out << wrong.err;
      const bool changed =
          DatabaseAndJournal(test_support::Snapshot(folder)) != DatabaseAndJournal(found);
      imgdb_changed += changed;
      EXPECT_FALSE(changed) << "imgdb verify with the other password changed the files: "
                            << wrong.err;
    }
    const RunResult sound = verify(right);
    imgdb_unsound += sound.exit_code != 0;
    EXPECT_EQ(sound.exit_code, 0) << sound.err << "found: " << Sizes(found)
                                  << "; after: " << Sizes(test_support::Snapshot(folder)) << "\n"
                                  << sound.out.substr(0, 2000);
  }
  std::printf(
      "[%s] %.1f MB, %zu rows; clean run %d ms, journal hot from %d to %d ms; %zu kills, %d "
      "of them after the end, %d left a committed file with pages past its header's end\n",
      Label(d).c_str(), template_bytes.size() / 1e6, rows.size(), duration_ms, hot.first_ms,
      hot.last_ms, moments.size(), ended_first, past_the_end);
  tally.Print(Label(d) + ", SIGKILL");
  std::printf(
      "    imgdb verify with the other password changed the files %d; with the right "
      "one failed %d\n",
      imgdb_changed, imgdb_unsound);
  EXPECT_GT(tally.old_intact, 0) << "no kill came before the commit";
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, RekeyCrashTest,
    ::testing::Values(Direction{{"aes-256", "old password", 32},
                                {"aes-ctr-256", "aes-ctr-256:new password", 16},
                                "aes-ctr-256"},
                      Direction{{"aes-ctr-256", "aes-ctr-256:old password", 16},
                                {"aes-256", "aes-256:new password", 32},
                                "aes-256"},
                      Direction{{"aes-ctr-256", "aes-ctr-256:old password", 16},
                                {"aes-ctr-256", "aes-ctr-256:new password", 16},
                                "aes-ctr-256"},
                      Direction{{"aes-256", "old password", 32}, {"none", "", 0}, "none"}),
    [](const ::testing::TestParamInfo<Direction>& info) {
      return test_support::CamelCaseName(info.param.from.cipher) + "To" +
             test_support::CamelCaseName(info.param.to.cipher);
    });

}  // namespace
}  // namespace imgsync::robust
