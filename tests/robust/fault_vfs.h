// A forwarding VFS that sits beneath the page codec (it takes the name "unix",
// so the codec wraps it) and fails one chosen call: the k-th read, write, sync
// or truncate after Arm. Everything else goes straight to SQLite's own "unix"
// VFS.
#ifndef IMGSYNC_TESTS_ROBUST_FAULT_VFS_H_
#define IMGSYNC_TESTS_ROBUST_FAULT_VFS_H_

#include <array>
#include <ostream>
#include <string>

namespace imgsync::robust {

enum class FaultKind { kRead = 0, kWrite, kSync, kTruncate };
inline constexpr std::array<FaultKind, 4> kFaultKinds = {FaultKind::kRead, FaultKind::kWrite,
                                                         FaultKind::kSync, FaultKind::kTruncate};
const char* FaultKindName(FaultKind kind);
inline void PrintTo(FaultKind kind, std::ostream* out) { *out << FaultKindName(kind); }

class FaultVfs {
 public:
  // Registers the layer once per process. Must run before the codec registers
  // itself (the first database open does that); false when it came too late.
  static bool Install();

  // Counts calls of every kind from zero again; with k > 0 the k-th call of
  // kind fails with SQLite's I/O error for it (once), with k == 0 nothing
  // fails.
  static void Arm(FaultKind kind, int k);
  static void Disarm() { Arm(FaultKind::kRead, 0); }
  // Calls of kind seen since the last Arm.
  static int Calls(FaultKind kind);
  // I/O errors handed to SQLite since the last Arm (0 or 1), and the file the
  // last one hit (its path; "" for a temporary file).
  static int Injected();
  static std::string InjectedPath();
};

}  // namespace imgsync::robust

#endif  // IMGSYNC_TESTS_ROBUST_FAULT_VFS_H_
