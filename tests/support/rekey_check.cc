/*
 * Builds test databases for rekeying, records a folder's files, and judges a folder found partway
 * through a rekey by opening it with the old key and then with the new one. MakeRekeyDatabase
 * writes the file, and Snapshot captures the folder. CheckRekeyState restores that snapshot before
 * each of two opening orders, so the second order sees exactly the files the first one saw. Each
 * opening is read by OpenAndRead and judged by Judge. Snapshot diffs show what a refused or wrong
 * opener changed. RekeyTally sums many RekeyStates and prints counts and at most two examples of
 * each fault.
 */
#include "support/rekey_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "codec/codec.h"
#include "imagedb/image_table.h"
#include "support/db_fixture.h"
#include "support/sqlite_handles.h"
#include "support/test_support.h"

namespace imgsync::test_support {
namespace {

// A refusal counts as the codec's own error only when both this text and kCodecErrorCode match
// what CodecLastError reported.
constexpr char kCodecError[] = "Cipher: Invalid password is specified or DB is corrupted";
constexpr int kCodecErrorCode = 1603;
constexpr char kPlainMagic[] = "SQLite format 3";  // with its NUL: 16 bytes

// What differs between two snapshots, e.g. "db.sqlite-journal gone", for the files whose
// names pass keep.
template <typename Keep>
std::string Difference(const FolderFiles& before, const FolderFiles& after, Keep keep) {
  std::string out;
  // Joins entries with ", ", so an empty result means nothing differed among the kept names.
  auto add = [&out](const std::string& text) { out += (out.empty() ? "" : ", ") + text; };
  for (const auto& [name, bytes] : before) {
    if (!keep(name)) continue;
    const auto it = after.find(name);
    if (it == after.end()) {
      add(name + " gone");
    } else if (it->second != bytes) {
      add(name + " rewritten (" + std::to_string(bytes.size()) + " -> " +
          std::to_string(it->second.size()) + " bytes)");
    }
  }
  // A second pass over after is needed to find files that only exist after the opening, which the
  // first loop cannot see.
  for (const auto& [name, bytes] : after) {
    if (keep(name) && before.count(name) == 0) add(name + " created");
  }
  return out;
}

// As SQLite decides: a journal whose first byte is not zero is played back.
bool HotJournal(const FolderFiles& files, const std::string& db_name) {
  const auto it = files.find(db_name + "-journal");
  // An empty journal, or one whose first byte is zero, is not hot.
  return it != files.end() && !it->second.empty() && it->second[0] != 0;
}

// What one opener got: every statement ran (and what it read), or an error.
struct Opening {
  bool ran = false;
  std::vector<StoredRow> rows;
  std::string integrity;
  std::string error;  // the step and the handle's message, when not ran
  int codec_code = 0;
  std::string codec_text;
};

// Opens the file as a program with this key would (no key for a plain file), reads
// every row and runs SQLite's integrity check.
Opening OpenAndRead(const std::string& path, const std::string& key) {
  // Opened without SQLITE_OPEN_CREATE, so a missing database file is a refusal at "open" rather
  // than a new empty file.
  codec::RegisterCodecVfs();
  Opening o;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb db(raw);
  // Records the failing step with the handle's message and, if the codec has one, its last error
  // code and text; returns a copy of o so each failure is one return.
  auto failed = [&](const char* step) {
    o.error = std::string(step) + ": " + sqlite3_errmsg(raw);
    const char* text = nullptr;
    int length = 0;
    if (codec::CodecLastError(raw, &text, &length, &o.codec_code) != 0) {
      o.codec_text.assign(text, static_cast<size_t>(length));
    }
    return o;
  };
  if (rc != SQLITE_OK) return failed("open");
  sqlite3_extended_result_codes(raw, 1);
  // A plain side has an empty key and gets no sqlite3_key call; for a keyed side, a key error is a
  // refusal.
  if (!key.empty() && sqlite3_key(raw, key.data(), static_cast<int>(key.size())) != 0) {
    return failed("key");
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM FROM imagens ORDER BY 1",
                         -1, &st, nullptr) != SQLITE_OK) {
    return failed("prepare");
  }
  SqliteStmt stmt(st);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [st](int c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      // A NULL column becomes the text "NULL", so such a row still compares unequal to the
      // expected one instead of crashing.
      return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
    };
    const void* blob = sqlite3_column_blob(st, 2);
    o.rows.push_back({text(0), text(1),
                      std::string(static_cast<const char*>(blob),
                                  static_cast<size_t>(sqlite3_column_bytes(st, 2)))});
  }
  if (rc != SQLITE_DONE) return failed("select");
  stmt.reset();
  if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    return failed("integrity check");
  }
  stmt.reset(st);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Concatenates every result row, so a sound file yields exactly "ok" and any problem makes
    // Judge reject it.
    o.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  if (rc != SQLITE_DONE) return failed("integrity check");
  o.ran = true;
  return o;
}

enum class Verdict { kIntact, kRefused, kWrong };

Verdict Judge(const Opening& o, const std::vector<StoredRow>& expected, const RekeySide& side,
              const std::string& path, std::string* why) {
  // Only an opening that did not run counts as refused; any run that completed but read the wrong
  // thing is kWrong.
  if (!o.ran) {
    *why = o.error;
    return Verdict::kRefused;
  }
  // Pads a short file to 100 bytes, so the offset 16 and 20 reads below stay in range.
  std::string header = ReadAll(path).substr(0, 100);
  header.resize(100);
  const bool plain = header.compare(0, 16, std::string(kPlainMagic, 16)) == 0;
  // Offset 20 of the SQLite header is the per-page reserved byte count; it must equal the side's
  // reserve.
  const int reserve = static_cast<uint8_t>(header[20]);
  // Checks run in this order, and why holds only the first one that fails.
  if (o.integrity != "ok") {
    *why = "integrity check: " + o.integrity.substr(0, 120);
  } else if (o.rows != expected) {
    *why = std::to_string(o.rows.size()) + " rows, not the " + std::to_string(expected.size()) +
           " of the file";
  } else if (plain != side.key.empty()) {
    *why = plain ? "read as plain" : "an encrypted file read without a key";
  } else if (reserve != side.reserve) {
    *why = "reserved bytes " + std::to_string(reserve) + ", not " + std::to_string(side.reserve);
  } else {
    return Verdict::kIntact;
  }
  return Verdict::kWrong;
}

}  // namespace

std::vector<StoredRow> MakeRekeyDatabase(const std::string& path, const std::string& key, int rows,
                                         size_t min_size, size_t spread) {
  codec::RegisterCodecVfs();
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqliteDb db(raw);
  if (!key.empty()) {
    EXPECT_EQ(sqlite3_key(raw, key.data(), static_cast<int>(key.size())), 0);
  }
  auto exec = [raw](const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(raw);
  };
  // page_size must come before the table is created to apply; small pages give a many-page file
  // even with few rows.
  exec("PRAGMA page_size = 1024");
  exec(imagedb::kImageTableStatement);
  exec("CREATE INDEX imagens_lastedit ON imagens(IMG_LASTEDIT)");
  exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO imagens VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  SqliteStmt insert(st);
  std::vector<StoredRow> kept;
  for (int i = 0; i < rows; ++i) {
    char code[16], lastedit[32];
    std::snprintf(code, sizeof code, "R%05d", i);
    std::snprintf(lastedit, sizeof lastedit, "2021-%02d-15 12:00:00.000", 1 + i % 12);
    // % binds before +. With min_size 100, spread 1000 and i 3, 1191 % 1001 is 190, giving 290
    // bytes; spread 0 makes every image min_size.
    const size_t size = min_size + static_cast<size_t>(i) * 397 % (spread + 1);
    const StoredRow row{code, lastedit, ImageBytes(i, size)};
    sqlite3_bind_text(st, 1, row.code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, row.lastedit.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, row.image.data(), static_cast<int>(row.image.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
    sqlite3_reset(st);
    // Rows with i % 11 == 5 (R00005, R00016, ...) are inserted and then deleted below, leaving
    // free pages; the returned list holds only the survivors.
    if (i % 11 != 5) kept.push_back(row);
  }
  insert.reset();
  exec("COMMIT");
  exec("DELETE FROM imagens WHERE CAST(substr(IMG_CODIGO, 2) AS INTEGER) % 11 = 5");
  return kept;
}

void PrintTo(Holder holder, std::ostream* out) {
  *out << (holder == Holder::kOld ? "old" : holder == Holder::kNew ? "new" : "neither");
}

// Only the folder's direct entries are read, keyed by bare file name.
FolderFiles Snapshot(const std::string& folder) {
  FolderFiles files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files[entry.path().filename().string()] = ReadAll(entry.path().string());
  }
  return files;
}

// Empties the folder first, so files an opener created (journals, -rekey files) do not survive
// into the next run.
void Restore(const std::string& folder, const FolderFiles& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove(entry.path());
  }
  for (const auto& [name, bytes] : files) WriteAll(folder + "/" + name, bytes);
}

RekeyState CheckRekeyState(const std::string& folder, const std::string& db_name,
                           const RekeySide& old_side, const RekeySide& new_side,
                           const std::vector<StoredRow>& rows) {
  const std::string path = folder + "/" + db_name;
  // who indexes sides and names and is also cast to Holder, so 0 stands for old and 1 for new.
  const RekeySide* sides[2] = {&old_side, &new_side};
  const char* names[3] = {"old", "new", "neither"};
  const FolderFiles found = Snapshot(folder);
  RekeyState state;
  state.hot_journal = HotJournal(found, db_name);
  // Both of these fields describe the folder as found, before either opener ran.
  state.rekey_file = found.count(db_name + "-rekey") != 0;
  Holder winners[2] = {Holder::kNeither, Holder::kNeither};
  for (int order = 0; order < 2; ++order) {
    Restore(folder, found);
    FolderFiles current = found;
    int intact = 0;
    for (int step = 0; step < 2; ++step) {
      // Order 0 opens old then new; order 1 opens new then old.
      const int who = order == 0 ? step : 1 - step;
      const RekeySide& side = *sides[who];
      const Opening o = OpenAndRead(path, side.key);
      // seen is the folder before this opener and current the folder after it, so each diff covers
      // one opener only.
      const FolderFiles seen = std::exchange(current, Snapshot(folder));
      std::string why;
      const Verdict v = Judge(o, rows, side, path, &why);
      const std::string label =
          std::string(order == 0 ? "old first, " : "new first, ") + names[who] + " opener";
      if (v == Verdict::kIntact) {
        ++intact;
        winners[order] = static_cast<Holder>(who);
        continue;
      }
      if (v == Verdict::kWrong) state.detail += label + " reported success: " + why + "; ";
      auto is_database = [&db_name](const std::string& name) {
        return name == db_name || name == db_name + "-journal";
      };
      const std::string changed = Difference(seen, current, is_database);
      if (!changed.empty()) {
        (side.key.empty() ? state.keyless_rollback : state.changed_by_wrong) = true;
        state.detail += label + " (" + why + ") changed the files: " + changed + "; ";
      }
      const std::string others =
          Difference(seen, current, [&](const std::string& name) { return !is_database(name); });
      if (!others.empty()) {
        state.scratch_changed_by_wrong = true;
        state.detail += label + " (" + why + ") changed: " + others + "; ";
      }
      if (v != Verdict::kRefused) continue;
      const bool codec_error = o.codec_code == kCodecErrorCode && o.codec_text == kCodecError;
      // Codec errors share one key; other refusals are tallied by their step and message text.
      ++state.refusals[codec_error ? "the codec's 1603" : why];
      // Only a keyed opener that met a hot journal must fail with the codec's error; a missing
      // file or plain side is exempt.
      if (!side.key.empty() && !codec_error && HotJournal(seen, db_name)) {
        state.codec_error_missing = true;
        state.detail += label + " refused a hot journal without the codec's error: " + why;
        if (o.codec_code != 0) {
          state.detail += " (codec: " + std::to_string(o.codec_code) + " " + o.codec_text + ")";
        }
        state.detail += "; ";
      }
    }
    // An order has a winner only when exactly one opener read the file intact.
    if (intact != 1) winners[order] = Holder::kNeither;
    // Assigned in both orders, so the value kept is the one from the new-first order.
    state.rekey_file_kept = current.count(db_name + "-rekey") != 0;
  }
  // A side is credited only when both orders name it; disagreement is reported as neither.
  state.intact = winners[0] == winners[1] ? winners[0] : Holder::kNeither;
  if (state.intact == Holder::kNeither) {
    state.detail += std::string("intact under: old first -> ") +
                    names[static_cast<int>(winners[0])] + ", new first -> " +
                    names[static_cast<int>(winners[1])] + "; ";
  }
  return state;
}

void RekeyTally::Add(const RekeyState& s, const std::string& where) {
  ++states;
  // Each state adds to exactly one of old_intact, new_intact and neither.
  ++(s.intact == Holder::kOld ? old_intact : s.intact == Holder::kNew ? new_intact : neither);
  // The bool fields add as 0 or 1.
  changed_by_wrong += s.changed_by_wrong;
  scratch_changed_by_wrong += s.scratch_changed_by_wrong;
  keyless_rollbacks += s.keyless_rollback;
  codec_error_missing += s.codec_error_missing;
  hot_journals += s.hot_journal;
  rekey_files += s.rekey_file;
  rekey_files_kept += s.rekey_file_kept;
  for (const auto& [said, n] : s.refusals) refusals[said] += n;
  // Keeps at most two examples of each fault kind, each prefixed with where.
  auto example = [&](bool fault, const char* kind) {
    std::vector<std::string>& list = examples[kind];
    if (fault && list.size() < 2) list.push_back(where + ": " + s.detail);
  };
  example(s.intact == Holder::kNeither, "neither");
  example(s.changed_by_wrong, "changed by a wrong opener");
  example(s.codec_error_missing, "no codec error");
}

void RekeyTally::Print(const std::string& label) const {
  std::printf("[%s] %d states: %d old, %d new, %d neither, %d changed by a wrong opener\n",
              label.c_str(), states, old_intact, new_intact, neither, changed_by_wrong);
  std::printf(
      "    found with a hot journal %d, with a -rekey file %d (still there after both "
      "openers %d); other files changed by a wrong opener %d; rolled back by an opener "
      "without a key %d; hot journal refused without the codec's error %d\n",
      hot_journals, rekey_files, rekey_files_kept, scratch_changed_by_wrong, keyless_rollbacks,
      codec_error_missing);
  std::string told;
  for (const auto& [said, n] : refusals) told += " '" + said + "' " + std::to_string(n) + ";";
  std::printf("    refused openers were told:%s\n", told.c_str());
  for (const auto& [kind, list] : examples) {
    for (const std::string& e : list) std::printf("    %s, e.g. %s\n", kind.c_str(), e.c_str());
  }
  // Flushing keeps this summary in order with the test framework's own output.
  std::fflush(stdout);
}

}  // namespace imgsync::test_support
