#include "powerloss/power_loss_vfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "codec/codec.h"
#include "codec/forwarding.h"
#include "support/vfs_below_codec.h"

// The model of what survives a power loss. It must never be kinder than a disk.
//
// Contents. Each file (each inode: a name deleted and created again is a new
// one) has the content its last xSync made durable, and the writes and
// truncates made since, in order. After the loss every unsynced write has
// either landed whole, been lost, or been torn: some of the 512-byte sectors it
// covers landed and the others did not. Every unsynced truncate has landed or
// not. They are applied in their order on top of the synced content, so any
// subset survives (a disk may reorder what it has not been told to flush); a
// synced write always survives. The write that the loss cuts off counts as an
// unsynced one. Bytes between the end of a file and a landed write past it read
// as zeros, as a file system shows a hole.
//
// Names. Creating or deleting a file changes its folder, which is durable only
// as of the folder's last sync. SQLite's unix VFS syncs the folder in exactly
// two places: after the first successful xSync of a journal or log file it
// opened with SQLITE_OPEN_CREATE, and in xDelete when syncDir asks for it. The
// layer credits exactly those and nothing else (no later xSync of that handle,
// no sync of a main database file). Until then a name may be, after the loss,
// in any state it went through since: absent, or any one of its files, each
// with its own content as above. A folder sync makes every name in the folder
// durable as it stands.
//
// Syncs are not passed to the disk: what is durable is the model's business,
// and skipping the real fsync keeps the runs fast. Locks are not disk state, so
// unlocking works after the loss (closing must still release them), and so
// does closing; every other call fails with an I/O error.
namespace imgsync::powerloss {
namespace {

constexpr int64_t kSector = 512;

struct Name;

struct Op {
  bool truncate = false;
  int64_t offset = 0;  // the new size for a truncate
  std::string data;
};

struct Inode {
  std::string synced;
  // A file that was there when recording began is read only when first
  // changed: until then the disk holds its synced content.
  bool loaded = true;
  std::vector<Op> pending;
  Name* name = nullptr;  // the name it was created under
};

struct Name {
  std::string path;
  // [0]: the state the folder's last sync left; then each change since.
  // nullptr: no file under the name.
  std::vector<Inode*> states;
  bool changed = false;
};

struct State {
  bool recording = false;
  bool power_failed = false;  // while recording
  bool crashed = false;       // the failure came at the armed point
  bool syncs_honoured = true;
  CrashKind kind = CrashKind::kWrite;
  int k = 0;
  std::array<int, 2> calls{};
  std::vector<IoEvent> events;
  std::map<std::string, Name> names;
  std::vector<std::unique_ptr<Inode>> inodes;
  int open_files = 0;
};
State& g_state = *new State();  // never destroyed: files may close late
sqlite3_vfs* g_real = nullptr;  // SQLite's own "unix" VFS

// Our file; the real VFS's file follows it in the same allocation.
struct PlFile {
  sqlite3_file base;
  const char* path;  // owned by SQLite, valid while the file is open
  Inode* inode;      // nullptr: not recorded (a temporary file, or not recording)
  bool folder_sync_due;
};
PlFile* Pf(sqlite3_file* f) { return reinterpret_cast<PlFile*>(f); }
using Forwarded = codec::Forwarded<PlFile>;

bool Down() { return g_state.recording && g_state.power_failed; }

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Inode* NewInode(Name* name, bool on_disk) {
  g_state.inodes.push_back(std::make_unique<Inode>());
  Inode* inode = g_state.inodes.back().get();
  inode->loaded = !on_disk;
  inode->name = name;
  return inode;
}

// Called before the first change to inode reaches the disk.
void Load(Inode* inode) {
  if (inode->loaded) return;
  inode->synced = ReadFile(inode->name->path);
  inode->loaded = true;
}

// The name's record; a name seen for the first time is durable as it stands.
Name& Track(const std::string& path) {
  auto [it, added] = g_state.names.try_emplace(path);
  if (added) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    it->second.path = path;
    it->second.states.push_back(exists ? NewInode(&it->second, true) : nullptr);
  }
  return it->second;
}

void SyncFolder(const std::string& folder) {
  for (auto& [path, name] : g_state.names) {
    if (Folder(path) == folder) name.states.erase(name.states.begin(), name.states.end() - 1);
  }
}

void ApplyWrite(std::string& content, int64_t offset, const std::string& data, int64_t from,
                int64_t to) {
  // Bytes [from, to) of data, which starts at offset.
  const auto end = static_cast<size_t>(offset + to);
  if (content.size() < end) content.resize(end);
  std::memcpy(content.data() + offset + from, data.data() + from, static_cast<size_t>(to - from));
}

// Applies to content what of ops survives the loss; rng is used for kRandom
// only.
void Land(std::string& content, const std::vector<Op>& ops, LossMode mode, std::mt19937_64& rng) {
  for (const Op& op : ops) {
    if (mode == LossMode::kNothingUnsynced) break;
    const int choice = mode == LossMode::kEverything ? 0 : static_cast<int>(rng() % 3);
    if (op.truncate) {
      if (choice != 1) content.resize(static_cast<size_t>(op.offset));
      continue;
    }
    const auto size = static_cast<int64_t>(op.data.size());
    if (choice == 0) {
      ApplyWrite(content, op.offset, op.data, 0, size);
    } else if (choice == 2) {  // torn: sector by sector
      int64_t from = 0;
      while (from < size) {
        const int64_t to =
            std::min(size, (op.offset + from) / kSector * kSector + kSector - op.offset);
        if (rng() % 2 == 0) ApplyWrite(content, op.offset, op.data, from, to);
        from = to;
      }
    }
  }
}

// Counts a write or sync; true when the power fails at it.
bool CrashHere(CrashKind kind, sqlite3_file* f, int64_t offset, int amount) {
  const int n = ++g_state.calls[static_cast<int>(kind)];
  const char* path = Pf(f)->path;
  g_state.events.push_back({kind, path != nullptr ? path : "", offset, amount});
  if (g_state.k == 0 || g_state.kind != kind || n != g_state.k) return false;
  g_state.power_failed = true;
  g_state.crashed = true;
  return true;
}

int Close(sqlite3_file* f) {
  --g_state.open_files;
  return Forwarded::Close(f);
}
int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (Down()) return SQLITE_IOERR_READ;
  return Forwarded::Read(f, buf, amount, offset);
}
int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (Down()) return SQLITE_IOERR_WRITE;
  Inode* inode = g_state.recording ? Pf(f)->inode : nullptr;
  if (inode != nullptr) Load(inode);
  auto record = [&] {
    if (inode == nullptr) return;
    inode->pending.push_back(
        {false, offset, std::string(static_cast<const char*>(buf), static_cast<size_t>(amount))});
    inode->name->changed = true;
  };
  if (g_state.recording && CrashHere(CrashKind::kWrite, f, offset, amount)) {
    // In flight when the power failed: it may still land, whole or in part.
    record();
    return SQLITE_IOERR_WRITE;
  }
  const int rc = Forwarded::Write(f, buf, amount, offset);
  if (rc == SQLITE_OK) record();
  return rc;
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Down()) return SQLITE_IOERR_TRUNCATE;
  Inode* inode = g_state.recording ? Pf(f)->inode : nullptr;
  if (inode != nullptr) Load(inode);
  const int rc = Forwarded::Truncate(f, size);
  if (rc == SQLITE_OK && inode != nullptr) {
    inode->pending.push_back({true, size, {}});
    inode->name->changed = true;
  }
  return rc;
}
int Sync(sqlite3_file* f, int) {
  if (!g_state.recording) return SQLITE_OK;
  if (Down() || CrashHere(CrashKind::kSync, f, 0, 0)) return SQLITE_IOERR_FSYNC;
  PlFile* pf = Pf(f);
  if (g_state.syncs_honoured) {
    if (pf->inode != nullptr) {
      std::mt19937_64 unused;
      Land(pf->inode->synced, pf->inode->pending, LossMode::kEverything, unused);
      pf->inode->pending.clear();
    }
    if (pf->folder_sync_due && pf->path != nullptr) SyncFolder(Folder(pf->path));
  }
  pf->folder_sync_due = false;
  return SQLITE_OK;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (Down()) return SQLITE_IOERR_FSTAT;
  return Forwarded::FileSize(f, size);
}
int Lock(sqlite3_file* f, int level) {
  if (Down()) return SQLITE_IOERR_LOCK;
  return Forwarded::Lock(f, level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  if (Down()) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  return Forwarded::CheckReservedLock(f, out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  // Both would let the real layer grow files by writes that bypass the record.
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_OK;
  return Forwarded::FileControl(f, op, arg);
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (Down()) return SQLITE_IOERR_SHMMAP;
  return Forwarded::ShmMap(f, region, size, extend, out);
}

// Version 2: no memory-mapped access, which would bypass the record. Unlocking, the sector
// size, the device's characteristics and the rest of shared memory pass through.
constexpr sqlite3_io_methods PowerLossMethods() {
  sqlite3_io_methods methods = codec::ForwardingIoMethods<PlFile>();
  methods.xClose = Close;
  methods.xRead = Read;
  methods.xWrite = Write;
  methods.xTruncate = Truncate;
  methods.xSync = Sync;
  methods.xFileSize = FileSize;
  methods.xLock = Lock;
  methods.xCheckReservedLock = CheckReservedLock;
  methods.xFileControl = FileControl;
  methods.xShmMap = ShmMap;
  return methods;
}
constexpr sqlite3_io_methods kMethods = PowerLossMethods();

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  PlFile* pf = Pf(f);
  pf->base.pMethods = nullptr;
  pf->path = name;
  pf->inode = nullptr;
  pf->folder_sync_due = false;
  if (Down()) return SQLITE_IOERR;
  Name* tracked = nullptr;
  if (g_state.recording && name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) {
    tracked = &Track(name);
  }
  sqlite3_file* real = codec::LowerFile<PlFile>(f);
  std::memset(real, 0, static_cast<size_t>(g_real->szOsFile));
  const int rc = g_real->xOpen(g_real, name, real, flags, out_flags);
  if (real->pMethods == nullptr) return rc;
  pf->base.pMethods = &kMethods;
  ++g_state.open_files;
  if (rc != SQLITE_OK || tracked == nullptr) return rc;
  if (tracked->states.back() == nullptr) {  // created by this open
    tracked->states.push_back(NewInode(tracked, false));
    tracked->changed = true;
  }
  pf->inode = tracked->states.back();
  constexpr int kLogs = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;
  pf->folder_sync_due = (flags & SQLITE_OPEN_CREATE) != 0 && (flags & kLogs) != 0;
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync_folder) {
  if (Down()) return SQLITE_IOERR_DELETE;
  Name* tracked = g_state.recording ? &Track(name) : nullptr;
  if (tracked != nullptr && tracked->states.back() != nullptr) Load(tracked->states.back());
  const int rc = g_real->xDelete(g_real, name, 0);
  if (rc == SQLITE_OK && tracked != nullptr) {
    tracked->states.push_back(nullptr);
    tracked->changed = true;
    if (sync_folder != 0 && g_state.syncs_honoured) SyncFolder(Folder(name));
  }
  return rc;
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (Down()) return SQLITE_IOERR_ACCESS;
  return g_real->xAccess(g_real, name, flags, out);
}
}  // namespace

const char* CrashKindName(CrashKind kind) { return kind == CrashKind::kWrite ? "write" : "sync"; }

bool PowerLossVfs::Install() {
  static sqlite3_vfs* const layer =
      test_support::RegisterBelowCodec({codec::kLowerFileOffset<PlFile>, Open, Delete, Access});
  if (layer == nullptr) return false;
  g_real = test_support::RealUnixVfs();
  const sqlite3_vfs* under = codec::UnderlyingVfs();
  return under == nullptr || under == layer;
}

bool PowerLossVfs::Arm(CrashKind kind, int k) {
  if (g_state.open_files != 0) return false;
  const bool honoured = g_state.syncs_honoured;
  g_state = State{};
  g_state.syncs_honoured = honoured;
  g_state.kind = kind;
  g_state.k = k;
  g_state.recording = true;
  return true;
}

void PowerLossVfs::Stop() {
  g_state.power_failed = true;
  g_state.recording = false;
}

void PowerLossVfs::SetSyncsHonoured(bool honoured) { g_state.syncs_honoured = honoured; }

int PowerLossVfs::Calls(CrashKind kind) { return g_state.calls[static_cast<int>(kind)]; }
bool PowerLossVfs::PowerFailed() { return g_state.crashed; }
const std::vector<IoEvent>& PowerLossVfs::Events() { return g_state.events; }

std::vector<UnsyncedFile> PowerLossVfs::Unsynced() {
  std::vector<UnsyncedFile> out;
  for (const auto& [path, name] : g_state.names) {
    UnsyncedFile file{path};
    file.name = name.states.size() > 1;
    const Inode* last = nullptr;
    for (const Inode* inode : name.states) {
      if (inode == nullptr || inode == last) continue;
      last = inode;
      for (const Op& op : inode->pending) ++(op.truncate ? file.truncates : file.writes);
    }
    if (file.name || file.writes > 0 || file.truncates > 0) out.push_back(file);
  }
  return out;
}

bool PowerLossVfs::Changed(const std::string& path) {
  const auto it = g_state.names.find(path);
  return it != g_state.names.end() && it->second.changed;
}

bool PowerLossVfs::ApplyPowerLoss(LossMode mode, uint64_t seed) {
  if (g_state.recording || g_state.open_files != 0) return false;
  std::mt19937_64 rng(seed);
  bool ok = true;
  for (const auto& [path, name] : g_state.names) {
    if (!name.changed) continue;
    const size_t last = name.states.size() - 1;
    const size_t pick = mode == LossMode::kNothingUnsynced ? 0
                        : mode == LossMode::kEverything    ? last
                                                        : static_cast<size_t>(rng() % (last + 1));
    const Inode* inode = name.states[pick];
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (inode == nullptr) continue;
    if (!inode->loaded) return false;  // changed without Load: a bug of this layer
    std::string content = inode->synced;
    Land(content, inode->pending, mode, rng);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ok = ok && out.good();
  }
  return ok;
}

// Before main, so no database is opened ahead of it.
[[maybe_unused]] const bool kInstalledAtStart = PowerLossVfs::Install();

std::vector<CrashPoint> CrashPointsOf(const std::vector<IoEvent>& events, std::set<int> writes,
                                      bool sampled) {
  int write_count = 0, sync_count = 0;
  for (const IoEvent& e : events) ++(e.kind == CrashKind::kWrite ? write_count : sync_count);
  if (sampled) {
    int k = 0;
    for (const IoEvent& e : events) {
      if (e.kind == CrashKind::kWrite) {
        ++k;
      } else {
        if (k > 0) writes.insert(k);
        if (k < write_count) writes.insert(k + 1);
      }
    }
  }
  std::vector<CrashPoint> points;
  for (int k : writes) points.push_back({CrashKind::kWrite, k});
  for (int k = 1; k <= sync_count; ++k) points.push_back({CrashKind::kSync, k});
  points.push_back({CrashKind::kWrite, 0});
  return points;
}

}  // namespace imgsync::powerloss
