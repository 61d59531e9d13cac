// The real imgsync interrupted during a run large enough that its changes outgrow the page cache
// and reach the destination file before the commit: killed (SIGKILL) at many moments, asked to stop
// (SIGTERM, SIGINT), or asked twice. Whatever the moment, the source must be unchanged and the
// destination must be as the run found it or, after the commit, complete, never a mix and never
// damaged; a journal left behind must be played back by the next opener that has the password, and
// never by one with another. Each test prints a tally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "support/db_fixture.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace imgsync::robust {
namespace {

using test_support::ImageRow;
using test_support::ReadAll;
using test_support::RunImgsync;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;
using test_support::WriteAll;

constexpr char kSuccess[] = "Processo concluido com sucesso";
constexpr char kStopped[] = "FAIL:Interrompido; nenhuma imagem foi gravada no destino";
constexpr char kCodecError[] = "Invalid password is specified or DB is corrupted";
constexpr int kRunLimitSeconds = 120;
// Rows of the large run's source: about 16 MB of changes, "Processada(" every 50 rows.
constexpr int kLargeRunRows = 600;

RunResult Imgdb(const std::vector<std::string>& args) {
  return test_support::RunImgdb(args, RunOptions().Limit(kRunLimitSeconds));
}

std::string LastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string OneLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string Bytes(const std::string& path) {
  return std::filesystem::is_regular_file(path) ? ReadAll(path) : "<none>";
}

// SQLite plays a journal back when it holds something and its first byte is not zero (a committed
// transaction zeroes the header instead of deleting the file under the exclusive locking mode).
bool HotJournal(const std::string& journal) {
  std::ifstream in(journal, std::ios::binary);
  char first = 0;
  return in.get(first) && first != 0;
}

// Source and destination of a run that inserts, overwrites and skips rows of 20 to 40 KB, over a
// destination with rows of its own, changing far more than the 10 000 pages of 1 KB that the page
// cache holds; "before" and "after" are the destination's rows in code order.
struct LargeRun {
  std::string source_bytes, destination_bytes;
  std::vector<ImageRow> source, before, after;
  int inserted = 0, overwritten = 0, skipped = 0, own = 0;
  size_t changed_bytes = 0;
};

std::vector<ImageRow> Sorted(const std::map<std::string, ImageRow>& rows) {
  std::vector<ImageRow> out;
  for (const auto& [code, row] : rows) out.push_back(row);
  return out;
}

LargeRun MakeLargeRun(const TempDir& dir, int source_rows, int own_rows) {
  LargeRun run;
  std::map<std::string, ImageRow> before, after;
  for (int i = 0; i < source_rows; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "R%05d", i);
    const size_t size = 20000 + static_cast<size_t>(i) * 7919 % 20000;
    const ImageRow row{code, "2021-06-15 12:00:00.000", test_support::ImageBytes(i, size)};
    run.source.push_back(row);
    switch (i % 9) {
      case 6:
      case 7:
        before[code] = {code, "2020-01-01 08:00:00.000", test_support::ImageBytes(-i, size / 2)};
        after[code] = row;
        ++run.overwritten;
        run.changed_bytes += size;
        break;
      case 8:
        before[code] = after[code] = {code, "2022-02-02 09:30:00.000",
                                      test_support::ImageBytes(100000 + i, 25000)};
        ++run.skipped;
        break;
      default:
        after[code] = row;
        ++run.inserted;
        run.changed_bytes += size;
    }
  }
  for (int i = 0; i < own_rows; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "Z%05d", i);
    before[code] = after[code] = {code, "2019-03-03 03:03:03.000",
                                  test_support::ImageBytes(200000 + i, 20000)};
    ++run.own;
  }
  run.before = Sorted(before);
  run.after = Sorted(after);
  test_support::MakeImageDatabase(dir.File("source.template"), run.source);
  test_support::MakeImageDatabase(dir.File("destination.template"), run.before);
  run.source_bytes = ReadAll(dir.File("source.template"));
  run.destination_bytes = ReadAll(dir.File("destination.template"));
  return run;
}

enum class State { kBefore, kAfter, kMixed, kDamaged };
const char* Name(State s) {
  switch (s) {
    case State::kBefore:
      return "before";
    case State::kAfter:
      return "after";
    case State::kMixed:
      return "mixed";
    case State::kDamaged:
      return "damaged";
  }
  return "?";
}

struct Inspection {
  State state = State::kDamaged;
  std::string detail;  // why it is mixed or damaged
};

// Opens the destination with the password (which plays back a journal left behind), reads every
// row, then has imgdb verify every page and run SQLite's integrity check.
Inspection Inspect(const std::string& destination, const LargeRun& run) {
  Inspection result;
  std::vector<ImageRow> rows;
  try {
    rows = test_support::ReadImageRows(destination);
  } catch (const std::exception& e) {
    result.detail = std::string("cannot be read: ") + e.what();
    return result;
  }
  const RunResult verify = Imgdb({"verify", destination});
  if (verify.exit_code != 0) {
    result.detail = "imgdb verify: " + verify.out + verify.err;
    return result;
  }
  if (rows == run.before) {
    result.state = State::kBefore;
    return result;
  }
  if (rows == run.after) {
    result.state = State::kAfter;
    return result;
  }
  // Neither whole form: name the first row that is neither its before- nor its after-form, else say
  // how far the mix goes.
  std::map<std::string, const ImageRow*> before, after;
  for (const ImageRow& r : run.before) before[r.code] = &r;
  for (const ImageRow& r : run.after) after[r.code] = &r;
  int as_after = 0;
  for (const ImageRow& r : rows) {
    const bool was = before.count(r.code) != 0 && *before[r.code] == r;
    const bool will_be = after.count(r.code) != 0 && *after[r.code] == r;
    if (!was && !will_be) {
      result.detail = "row " + r.code + " is neither its before- nor its after-form";
      return result;
    }
    if (will_be && !was) ++as_after;
    before.erase(r.code);
  }
  if (!before.empty()) {
    result.detail = "row " + before.begin()->first + " of the destination is gone";
    return result;
  }
  result.state = State::kMixed;
  result.detail =
      std::to_string(as_after) + " of " + std::to_string(rows.size()) + " rows in their after-form";
  return result;
}

// One interruption of the large run.
struct Moment {
  std::string label;
  RunOptions options;
  // Whether the stop request certainly came while rows were still to be copied: the run must then
  // end with the stop text and leave the destination as it was.
  bool must_stop = false;
};

RunOptions KillWhenShown(const std::string& text, int signal_number, int delay_ms = 0) {
  return RunOptions()
      .Limit(kRunLimitSeconds)
      .Signal(signal_number)
      .KillWhen([text](const std::string& out) { return out.find(text) != std::string::npos; },
                delay_ms);
}

std::string SignalName(int signal_number) {
  return signal_number == SIGKILL ? "SIGKILL" : signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
}

RunOptions KillAfter(int ms, int signal_number) {
  return RunOptions().Limit(kRunLimitSeconds).Signal(signal_number).KillAfterMs(ms);
}

std::string Progress(int rows) { return "Processada(" + std::to_string(rows) + "/"; }

struct Tally {
  int runs = 0, ended_first = 0, hot_journals = 0, stopped = 0, second_runs_ok = 0;
  std::map<State, int> states;
  std::string Line() const {
    char text[240];
    std::snprintf(text, sizeof text,
                  "%d (%d ended before the signal): before %d, after %d, mixed %d, damaged %d; "
                  "hot journal left %d; stop text %d; second run complete %d",
                  runs, ended_first, At(State::kBefore), At(State::kAfter), At(State::kMixed),
                  At(State::kDamaged), hot_journals, stopped, second_runs_ok);
    return text;
  }
  int At(State s) const { return states.count(s) != 0 ? states.at(s) : 0; }
};

TEST(CrashTest, ALargeRunInterruptedAtAnyMomentLeavesTheDestinationBeforeOrAfterNeverBetween) {
  TempDir dir;
  const LargeRun run = MakeLargeRun(dir, kLargeRunRows, 100);
  const std::string source = dir.File("source.sqlite"), destination = dir.File("dest.sqlite");
  const std::string journal = destination + "-journal";
  auto reset = [&] {
    WriteAll(source, run.source_bytes);
    WriteAll(destination, run.destination_bytes);
    std::filesystem::remove(journal);
  };

  // A clean run first: what it leaves is the after-form, and its length spreads the moments below
  // over the whole run.
  reset();
  const RunResult clean = RunImgsync({source, destination}, RunOptions().Limit(kRunLimitSeconds));
  ASSERT_TRUE(clean.started) << "IMGSYNC_BINARY must name the built imgsync (ctest sets it)";
  ASSERT_EQ(LastLine(clean.out), kSuccess) << clean.out << clean.err;
  ASSERT_EQ(test_support::ReadImageRows(destination), run.after);
  EXPECT_FALSE(std::filesystem::exists(journal)) << "a finished run left its journal";
  const int duration_ms = static_cast<int>(clean.elapsed_ms);

  // A run's length varies with the machine's load: the timed moments reach a little past the
  // clean run's, and the last of them may find the run ended. The moments keyed on a progress
  // line always find rows still to copy.
  std::vector<Moment> moments;
  constexpr int kTimedKills = 20;
  for (int k = 0; k < kTimedKills; ++k) {
    const int ms = static_cast<int>(duration_ms * 1.1 * (k + 0.5) / kTimedKills);
    moments.push_back({"SIGKILL at " + std::to_string(ms) + " ms", KillAfter(ms, SIGKILL)});
  }
  std::vector<std::string> shown_texts = {"Verificando estrutura", "Iniciando c"};
  for (int rows = 50; rows < kLargeRunRows; rows += 50) shown_texts.push_back(Progress(rows));
  for (const std::string& shown : shown_texts) {
    moments.push_back({"SIGKILL at \"" + shown + "\"", KillWhenShown(shown, SIGKILL)});
  }
  // The commit: after the last row, while the run's pages go to the file.
  for (const int delay_ms : {0, 25, 50, 100, 200}) {
    moments.push_back({"SIGKILL " + std::to_string(delay_ms) + " ms after the last row",
                       KillWhenShown(Progress(kLargeRunRows), SIGKILL, delay_ms)});
  }
  for (const int signal_number : {SIGTERM, SIGINT}) {
    const std::string name = SignalName(signal_number);
    // The stop is asked for with 100 rows or more still to go, ahead of any delay in the pipe.
    for (const std::string& shown : {std::string("Verificando estrutura"),
                                     std::string("Iniciando c"), Progress(100), Progress(500)}) {
      moments.push_back(
          {name + " at \"" + shown + "\"", KillWhenShown(shown, signal_number), true});
    }
    for (const double part : {0.3, 0.6}) {
      const int ms = static_cast<int>(duration_ms * part);
      moments.push_back({name + " at " + std::to_string(ms) + " ms", KillAfter(ms, signal_number)});
    }
  }
  // A second request while the first is being served ends the process by the signal's default
  // action, possibly in the middle of the rollback.
  for (const int repeat_ms : {0, 5, 50}) {
    moments.push_back(
        {"SIGTERM twice at \"" + Progress(450) + "\" +" + std::to_string(repeat_ms) + " ms",
         KillWhenShown(Progress(450), SIGTERM).RepeatAfterMs(repeat_ms)});
  }

  std::map<std::string, Tally> tallies;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.label);
    reset();
    const RunResult r = RunImgsync({source, destination}, moment.options);
    const int signal_number = moment.options.kill_signal;
    const bool twice = moment.options.repeat_after_ms >= 0;
    const std::string kind = SignalName(signal_number) + (twice ? " twice" : "");
    Tally& tally = tallies[kind];
    ++tally.runs;
    EXPECT_FALSE(r.hung) << r.out;
    EXPECT_TRUE(ReadAll(source) == run.source_bytes) << "the source was written";
    EXPECT_FALSE(std::filesystem::exists(source + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(destination + "-unfinished"));
    const bool hot = HotJournal(journal);
    if (hot) ++tally.hot_journals;

    const Inspection seen = Inspect(destination, run);
    ++tally.states[seen.state];
    EXPECT_TRUE(seen.state == State::kBefore || seen.state == State::kAfter)
        << Name(seen.state) << ": " << seen.detail << "\nrun output:\n"
        << r.out << r.err;
    EXPECT_FALSE(HotJournal(journal)) << "opening with the password left the journal hot";

    // The success text only once the commit is through; the stop text only over the destination as
    // it was.
    const std::string last = LastLine(r.out);
    if (last == kSuccess) {
      ++tally.ended_first;
      EXPECT_EQ(seen.state, State::kAfter) << "the success text over an old destination";
    } else if (last == kStopped) {
      ++tally.stopped;
      EXPECT_EQ(seen.state, State::kBefore) << "the stop text over a changed destination";
    }
    if (twice) {
      EXPECT_EQ(seen.state, State::kBefore);
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 128 + signal_number) << r.exit_code;
    } else if (moment.must_stop) {
      EXPECT_EQ(last, kStopped) << r.out << r.err;
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
    } else if (signal_number != SIGKILL &&
               r.out.substr(0, r.out_at_signal).find("Configurando") != std::string::npos) {
      // The handler is in place before the first status line; from then on a single request never
      // ends the process by the signal.
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_TRUE(last == kStopped || last == kSuccess) << r.out << r.err;
    }

    const RunResult again = RunImgsync({source, destination}, RunOptions().Limit(kRunLimitSeconds));
    const bool complete = LastLine(again.out) == kSuccess && again.err.empty() &&
                          test_support::ReadImageRows(destination) == run.after;
    if (complete) ++tally.second_runs_ok;
    EXPECT_TRUE(complete) << "second run: " << again.out << again.err;
    EXPECT_TRUE(ReadAll(source) == run.source_bytes) << "the second run wrote the source";
    // A kill between the commit (the journal's header zeroed) and the close leaves a cold
    // journal, which every opener ignores and which a run with nothing to write leaves be.
    EXPECT_FALSE(HotJournal(journal)) << "a hot journal after the second run";
    EXPECT_FALSE(std::filesystem::exists(destination + "-unfinished"));
  }

  std::printf(
      "[crash, large run] %zu source rows (%d inserted, %d overwritten, %d skipped), %d of the "
      "destination's own; %.1f MB changed; clean run %d ms\n",
      run.source.size(), run.inserted, run.overwritten, run.skipped, run.own,
      run.changed_bytes / 1e6, duration_ms);
  for (const auto& [kind, tally] : tallies) {
    std::printf("[crash, large run] %-14s %s\n", kind.c_str(), tally.Line().c_str());
  }
}

// Opens the destination through the library as a program linking it does: the key (none when
// password is null), then a statement. Returns what failed, with the codec's own record of it; ""
// when the statement read the table.
std::string LibraryRead(const std::string& destination, const std::string* password) {
  codec::RegisterCodecVfs();
  sqlite3* db = nullptr;
  std::string said;
  if (sqlite3_open_v2(destination.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    said = std::string("open: ") + sqlite3_errmsg(db);
  } else if (password != nullptr &&
             sqlite3_key(db, password->data(), static_cast<int>(password->size())) != 0) {
    said = std::string("key: ") + sqlite3_errmsg(db);
  } else if (sqlite3_exec(db, "SELECT count(*) FROM imagens", nullptr, nullptr, nullptr) !=
             SQLITE_OK) {
    said = std::string("select: ") + sqlite3_errmsg(db);
  }
  const char* codec_text = nullptr;
  int length = 0, code = 0;
  if (!said.empty() && codec::CodecLastError(db, &codec_text, &length, &code) != 0) {
    said += " (codec: " + std::string(codec_text, static_cast<size_t>(length)) + ")";
  }
  sqlite3_close_v2(db);
  return said;
}

// Openers that hold another password cannot decode the journal's pages. Were one to play it back
// all the same, the first record whose checksum fails would count as the journal's end, and the
// journal would be deleted with the rest of the rollback in it.
struct WrongOpener {
  const char* what;
  std::string (*open)(const std::string& destination, const std::string& password_file);
};
constexpr WrongOpener kWrongOpeners[] = {
    {"imgdb verify --password-file",
     [](const std::string& d, const std::string& pw) {
       return Imgdb({"verify", d, "--password-file", pw}).err;
     }},
    {"imgdb list --password-file",
     [](const std::string& d, const std::string& pw) {
       return Imgdb({"list", d, "--password-file", pw}).err;
     }},
    {"library: sqlite3_key, then a select",
     [](const std::string& d, const std::string& pw) {
       const std::string password = ReadAll(pw);
       return LibraryRead(d, &password);
     }},
};

TEST(CrashTest, AJournalLeftByAKilledRunIsPlayedBackWithThePasswordAndNeverWithAnother) {
  TempDir dir;
  const LargeRun run = MakeLargeRun(dir, kLargeRunRows, 50);
  const std::string source = dir.File("source.sqlite"), destination = dir.File("dest.sqlite");
  const std::string journal = destination + "-journal";
  // The journal turns hot when the full page cache first spills into the file, after about 10 MB of
  // changes; later moments are likelier to find it so.
  std::vector<RunOptions> tries;
  for (const int rows : {400, 450, 500, 550}) {
    tries.push_back(KillWhenShown(Progress(rows), SIGKILL));
  }
  for (const int ms : {300, 400, 500, 600, 700, 800, 1000, 1200, 1500}) {
    tries.push_back(KillAfter(ms, SIGKILL));
  }
  size_t tried = 0;
  bool hot = false;
  while (!hot && tried < tries.size()) {
    WriteAll(source, run.source_bytes);
    WriteAll(destination, run.destination_bytes);
    std::filesystem::remove(journal);
    const RunResult r = RunImgsync({source, destination}, tries[tried++]);
    ASSERT_TRUE(r.started) << "IMGSYNC_BINARY must name the built imgsync (ctest sets it)";
    hot = r.killed && HotJournal(journal);
  }
  ASSERT_TRUE(hot) << "none of " << tried << " kills left a hot journal";
  const std::string killed_destination = ReadAll(destination);
  const std::string killed_journal = ReadAll(journal);
  auto restore_killed_state = [&] {
    WriteAll(destination, killed_destination);
    WriteAll(journal, killed_journal);
  };
  auto before_with_password = [&] {
    try {
      return test_support::ReadImageRows(destination) == run.before;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::printf("[crash, journal] kill %zu of %zu left a hot journal of %zu bytes beside %zu\n",
              tried, tries.size(), killed_journal.size(), killed_destination.size());

  // What a user who runs the tool's verify first sees: it plays the journal back, as any
  // opener with the password does, and then finds the file sound and as before the run.
  const RunResult first_verify = Imgdb({"verify", destination});
  std::printf("[crash, journal] imgdb verify as the first opener: exit %d | %.200s\n",
              first_verify.exit_code, OneLine(first_verify.out + first_verify.err).c_str());
  EXPECT_EQ(first_verify.exit_code, 0) << first_verify.out << first_verify.err;
  EXPECT_EQ(test_support::ReadImageRows(destination), run.before);

  const std::string wrong = dir.File("wrong-password");
  WriteAll(wrong, "not the password");
  for (const WrongOpener& opener : kWrongOpeners) {
    SCOPED_TRACE(opener.what);
    restore_killed_state();
    const std::string said = opener.open(destination, wrong);
    const bool destination_kept = ReadAll(destination) == killed_destination;
    const bool journal_kept = Bytes(journal) == killed_journal;
    EXPECT_NE(said.find(kCodecError), std::string::npos) << "said: " << said;
    EXPECT_TRUE(destination_kept) << "the destination changed: " << killed_destination.size()
                                  << " -> " << Bytes(destination).size() << " bytes";
    EXPECT_TRUE(journal_kept) << "the journal changed or went";
    const bool recovered = before_with_password();
    EXPECT_TRUE(recovered) << "the password no longer brings the before-rows back";
    std::printf(
        "[crash, journal] another password, %-36s | says: %.90s | destination %s, journal %s; "
        "then with the password: %s\n",
        opener.what, OneLine(said).c_str(), destination_kept ? "unchanged" : "CHANGED",
        journal_kept ? "unchanged" : "CHANGED", recovered ? "before" : "NOT BEFORE");
  }

  // Without any key (e.g. the sqlite3 shell before PRAGMA key) SQLite plays the journal's stored
  // bytes back as they are, which must restore the run's before-state too.
  restore_killed_state();
  const std::string keyless = LibraryRead(destination, nullptr);
  EXPECT_NE(keyless, "") << "an encrypted file read without a key";
  EXPECT_TRUE(before_with_password()) << "a keyless opener lost the rollback: " << keyless;

  // The password: the next opener plays the journal back.
  restore_killed_state();
  EXPECT_EQ(test_support::ReadImageRows(destination), run.before);
  EXPECT_FALSE(HotJournal(journal)) << "the journal is still hot after its playback";
  const RunResult verify = Imgdb({"verify", destination});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_TRUE(ReadAll(source) == run.source_bytes);
}

}  // namespace
}  // namespace imgsync::robust
