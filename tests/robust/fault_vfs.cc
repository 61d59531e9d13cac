#include "robust/fault_vfs.h"

#include <sqlite3.h>

#include <cstring>

#include "codec/codec.h"
#include "codec/forwarding.h"
#include "support/vfs_below_codec.h"

namespace imgsync::robust {
namespace {

struct State {
  FaultKind kind = FaultKind::kRead;
  int k = 0;
  std::array<int, 4> calls{};
  int injected = 0;
  std::string injected_path;
};
State g_state;
sqlite3_vfs* g_real = nullptr;  // SQLite's own "unix" VFS

// Our file; the real VFS's file follows it in the same allocation.
struct FaultFile {
  sqlite3_file base;
  const char* path;  // owned by SQLite, valid while the file is open
};
FaultFile* Ff(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }
using Forwarded = codec::Forwarded<FaultFile>;

// Returns error when this call is the one to fail, else SQLITE_OK. Counted where the error
// is returned, so the count says what SQLite received, not what the layer meant to do.
int Inject(FaultKind kind, sqlite3_file* f, int error) {
  const int n = ++g_state.calls[static_cast<int>(kind)];
  if (g_state.k == 0 || g_state.kind != kind || n != g_state.k) return SQLITE_OK;
  ++g_state.injected;
  g_state.injected_path = Ff(f)->path != nullptr ? Ff(f)->path : "";
  return error;
}

int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (const int rc = Inject(FaultKind::kRead, f, SQLITE_IOERR_READ)) return rc;
  return Forwarded::Read(f, buf, amount, offset);
}
int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (const int rc = Inject(FaultKind::kWrite, f, SQLITE_IOERR_WRITE)) return rc;
  return Forwarded::Write(f, buf, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = Inject(FaultKind::kTruncate, f, SQLITE_IOERR_TRUNCATE)) return rc;
  return Forwarded::Truncate(f, size);
}
int Sync(sqlite3_file* f, int flags) {
  if (const int rc = Inject(FaultKind::kSync, f, SQLITE_IOERR_FSYNC)) return rc;
  return Forwarded::Sync(f, flags);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  // No memory-mapped reads: every page must come through Read to be counted.
  *out = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return SQLITE_OK; }

constexpr sqlite3_io_methods FaultMethods() {
  sqlite3_io_methods methods = codec::ForwardingIoMethods<FaultFile>();
  methods.iVersion = 3;
  methods.xRead = Read;
  methods.xWrite = Write;
  methods.xTruncate = Truncate;
  methods.xSync = Sync;
  methods.xFetch = Fetch;
  methods.xUnfetch = Unfetch;
  return methods;
}
constexpr sqlite3_io_methods kMethods = FaultMethods();

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  FaultFile* ff = Ff(f);
  ff->base.pMethods = nullptr;
  ff->path = name;
  sqlite3_file* real = codec::LowerFile<FaultFile>(f);
  std::memset(real, 0, static_cast<size_t>(g_real->szOsFile));
  const int rc = g_real->xOpen(g_real, name, real, flags, out_flags);
  if (real->pMethods != nullptr) ff->base.pMethods = &kMethods;
  return rc;
}
}  // namespace

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kRead:
      return "read";
    case FaultKind::kWrite:
      return "write";
    case FaultKind::kSync:
      return "sync";
    case FaultKind::kTruncate:
      return "truncate";
  }
  return "?";
}

bool FaultVfs::Install() {
  static sqlite3_vfs* const layer =
      test_support::RegisterBelowCodec({codec::kLowerFileOffset<FaultFile>, Open});
  if (layer == nullptr) return false;
  g_real = test_support::RealUnixVfs();
  const sqlite3_vfs* under = codec::UnderlyingVfs();
  return under == nullptr || under == layer;
}

void FaultVfs::Arm(FaultKind kind, int k) {
  g_state = State{};
  g_state.kind = kind;
  g_state.k = k;
}
int FaultVfs::Calls(FaultKind kind) { return g_state.calls[static_cast<int>(kind)]; }
int FaultVfs::Injected() { return g_state.injected; }
std::string FaultVfs::InjectedPath() { return g_state.injected_path; }

// Before main, so no database is opened ahead of it.
[[maybe_unused]] const bool kInstalledAtStart = FaultVfs::Install();

}  // namespace imgsync::robust
