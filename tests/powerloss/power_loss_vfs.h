// A file layer beneath the page codec (it takes the name "unix", so the codec
// wraps it) that simulates a power loss. While a run is recorded it notes, per
// file, what a disk would still have to make durable: the writes and truncates
// since the file's last sync, and the names created or deleted since the last
// sync of their folder. At the armed crash point the power fails: every later
// call fails and nothing more reaches the disk. Once every connection is
// closed, ApplyPowerLoss rewrites the files to one state a disk could be in
// after that loss. Everything else goes straight to SQLite's own "unix" VFS.
#ifndef IMGSYNC_TESTS_POWERLOSS_POWER_LOSS_VFS_H_
#define IMGSYNC_TESTS_POWERLOSS_POWER_LOSS_VFS_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace imgsync::powerloss {

enum class CrashKind { kWrite = 0, kSync };
const char* CrashKindName(CrashKind kind);

// Which of the possible disk states ApplyPowerLoss writes.
enum class LossMode {
  kNothingUnsynced,  // exactly what the syncs made durable
  kEverything,       // every write landed, as after a crash of the process only
  kRandom            // each unsynced write landed, was lost or was torn
};

// A file that held something not yet durable when the power failed.
struct UnsyncedFile {
  std::string path;
  int writes = 0;     // unsynced writes (the one cut off by the loss included)
  int truncates = 0;  // unsynced truncates
  bool name = false;  // created or deleted since its folder's last sync
};

// One write or sync of a recorded run, in order.
struct IoEvent {
  CrashKind kind;
  std::string path;    // "" for a temporary file
  int64_t offset = 0;  // writes only
  int amount = 0;
};

// A moment for the power to fail: the k-th call of kind (k == 0: right after the run).
struct CrashPoint {
  CrashKind kind;
  int k;
};

// The crash points of a recorded run (its events, up to the loss): the chosen writes, and
// with sampled the writes on either side of each sync too, where the run changes phase;
// every sync; and the moment after the run.
std::vector<CrashPoint> CrashPointsOf(const std::vector<IoEvent>& events, std::set<int> writes,
                                      bool sampled);

class PowerLossVfs {
 public:
  // Registers the layer once per process. Must run before the codec registers
  // itself (the first database open does that); false when it came too late.
  static bool Install();

  // Starts recording a run: forgets every earlier file, counts writes and syncs
  // from zero, and makes the power fail at the k-th call of kind (k == 0:
  // never). Every file and folder counts as durable as it now stands. False,
  // and nothing armed, while a file is still open.
  [[nodiscard]] static bool Arm(CrashKind kind, int k);
  // Ends the recording; later calls pass straight through. The power counts as
  // failed now if it had not yet (a loss right after the run).
  static void Stop();
  // Whether syncs make anything durable; false models a run without them.
  static void SetSyncsHonoured(bool honoured);

  static int Calls(CrashKind kind);
  static bool PowerFailed();
  // The writes and syncs of the recorded run, up to the loss.
  static const std::vector<IoEvent>& Events();
  // What was not durable when the power failed.
  static std::vector<UnsyncedFile> Unsynced();
  // Whether the recorded run wrote, truncated, created or deleted path.
  static bool Changed(const std::string& path);

  // After Stop, with no file open: rewrites every file the run changed to one
  // state a disk may hold after the loss (chosen by mode, and by seed for
  // kRandom), deleting the names that it would not hold. Other files are left
  // alone. May be called again, for another state. False when a file is still
  // open or a file could not be written.
  static bool ApplyPowerLoss(LossMode mode, uint64_t seed);
};

}  // namespace imgsync::powerloss

#endif  // IMGSYNC_TESTS_POWERLOSS_POWER_LOSS_VFS_H_
