// What a password change cut short must leave: the files open with every row under the
// old password or under the new one, never both and never neither, whichever of the two
// openers comes first; the one that fails is refused and leaves the database and its
// journal as it found them (a change to a scratch file such as a -rekey leftover is only
// counted: what the right opener then finds is checked by the other order). Shared by the
// power-loss test (cuts simulated under the codec) and the crash test (the real tool
// killed).
#ifndef IMGSYNC_TESTS_SUPPORT_REKEY_CHECK_H_
#define IMGSYNC_TESTS_SUPPORT_REKEY_CHECK_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace imgsync::test_support {

// One side of a change: the key text as sqlite3_key takes it ("" = a plain file, opened
// without a key) and the reserved bytes per page it implies.
struct RekeySide {
  const char* cipher;  // for the printed lines: "aes-256", "none"
  std::string key;
  int reserve;
};

struct StoredRow {
  std::string code, lastedit, image;
  bool operator==(const StoredRow&) const = default;
};

// Creates path (which must not exist) under key with the image table, an index on the
// edit time and rows whose images take from min_size up to min_size + spread bytes (so
// each spans pages of 1 KB); every eleventh row is deleted again, leaving free pages.
// Returns the rows that stay, in code order.
std::vector<StoredRow> MakeRekeyDatabase(const std::string& path, const std::string& key, int rows,
                                         size_t min_size, size_t spread);

// Every file in a folder by name; the folder is the database's own and holds nothing else.
using FolderFiles = std::map<std::string, std::string>;
FolderFiles Snapshot(const std::string& folder);
// Makes the folder hold exactly files.
void Restore(const std::string& folder, const FolderFiles& files);

enum class Holder { kOld, kNew, kNeither };
void PrintTo(Holder holder, std::ostream* out);

// One set of files, tried by both openers in both orders.
struct RekeyState {
  Holder intact = Holder::kNeither;  // the same in both orders, else kNeither
  bool hot_journal = false;          // as found
  bool rekey_file = false;           // a "-rekey" file beside the database, as found
  bool rekey_file_kept = false;      // and still there after both openers
  // An opener with a key that failed changed the database or its journal.
  bool changed_by_wrong = false;
  // An opener that failed changed another file, such as removing a -rekey file: what the
  // right opener then finds, which the other order checks, is what counts there.
  bool scratch_changed_by_wrong = false;
  // An opener without a key (a plain file's) that failed changed the database or its
  // journal: SQLite plays a journal's stored bytes back as they are, which restores the old
  // file's bytes.
  bool keyless_rollback = false;
  // An opener with a key refused a hot journal without the codec's 1603 error.
  bool codec_error_missing = false;
  std::map<std::string, int> refusals;  // by what the refused opener was told
  std::string detail;                   // what went wrong, for failure messages
};

// Tries the files now in folder (the database db_name and whatever lies beside it):
// restores them, lets one opener open, read every row and run SQLite's integrity check,
// then the other; once with the old side first, once with the new side first. Intact
// means every row exact, the check clean and the file in that side's form (plain, or
// encrypted with its reserve). Leaves the folder as the second order's openers left it.
RekeyState CheckRekeyState(const std::string& folder, const std::string& db_name,
                           const RekeySide& old_side, const RekeySide& new_side,
                           const std::vector<StoredRow>& rows);

struct RekeyTally {
  int states = 0, old_intact = 0, new_intact = 0, neither = 0, changed_by_wrong = 0;
  int keyless_rollbacks = 0, codec_error_missing = 0, hot_journals = 0, rekey_files = 0;
  int rekey_files_kept = 0, scratch_changed_by_wrong = 0;
  std::map<std::string, int> refusals;
  std::map<std::string, std::vector<std::string>> examples;  // the first few of each fault

  void Add(const RekeyState& s, const std::string& where);
  // "[<label>] N states: a old, b new, c neither, d changed by a wrong opener" and what
  // else was seen, on stdout.
  void Print(const std::string& label) const;
};

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_REKEY_CHECK_H_
