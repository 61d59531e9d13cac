/*
 * Builds a second VFS named "unix" that gives xOpen, and xDelete and xAccess when the layer sets
 * them, to a test's layer, and forwards every other call to SQLite's own unix VFS. That real VFS
 * is kept in g_real. RegisterBelowCodec looks up the real VFS first, then fills the single static
 * g_vfs and registers it as the default. The forwarders depend on g_real, so they work only after
 * a registration has found it.
 */
#include "support/vfs_below_codec.h"

#include <cstring>

namespace imgsync::test_support {
namespace {

sqlite3_vfs* g_real = nullptr;
// Static because SQLite keeps and uses the pointer given to sqlite3_vfs_register for as long as it
// stays registered.
sqlite3_vfs g_vfs;

// Each forwarder ignores the VFS that SQLite passes in and calls the same method on the real VFS,
// with that VFS as its first argument.
int Delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return g_real->xDlSym(g_real, h, sym);
}
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int SleepFor(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

sqlite3_vfs* RegisterBelowCodec(const VfsLayer& layer) {
  sqlite3_initialize();
  // Looked up before registering, while the name still finds SQLite's own VFS; once g_vfs is the
  // default, the same lookup would return g_vfs.
  g_real = sqlite3_vfs_find("unix");
  if (g_real == nullptr || layer.open == nullptr) return nullptr;
  std::memset(&g_vfs, 0, sizeof g_vfs);
  // Version 2 reaches xCurrentTimeInt64; the version 3 system-call hooks stay zero from the
  // memset.
  g_vfs.iVersion = 2;
  // The layer's file object comes first and the real unix file follows it: for example, file_bytes
  // 16 and a real szOsFile of 120 make 136 bytes per open file.
  g_vfs.szOsFile = layer.file_bytes + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "unix";  // found first by that name, so the codec builds on this layer
  g_vfs.xOpen = layer.open;
  g_vfs.xDelete = layer.remove != nullptr ? layer.remove : Delete;
  g_vfs.xAccess = layer.access != nullptr ? layer.access : Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = SleepFor;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  // The 1 makes g_vfs the default VFS; when registration fails, nullptr is returned but g_real
  // stays set.
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK ? &g_vfs : nullptr;
}

sqlite3_vfs* RealUnixVfs() { return g_real; }

}  // namespace imgsync::test_support
