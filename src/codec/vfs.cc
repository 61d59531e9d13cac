// The codec VFS itself: its registration over the VFS below, the io methods that SQLite
// calls on each file, and the kind of file (file_state.h) each open makes: the database file,
// its journal or log, a scratch file, or one passed through.
#include <cstring>
#include <mutex>
#include <new>

#include "codec/attach_key.h"
#include "codec/codec.h"
#include "codec/file_state.h"
#include "codec/forwarding.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec {
namespace {

// The object SQLite allocates for each file: ours, then the file of the VFS below.
struct CodecFile {
  sqlite3_file base;
  FileState* state;
};

FileState* StateOf(sqlite3_file* file) { return reinterpret_cast<CodecFile*>(file)->state; }

// ---- io methods ----

int IoClose(sqlite3_file* f) {
  auto* cf = reinterpret_cast<CodecFile*>(f);
  const int held_back_rc = cf->state->WriteHeldBack();
  int rc = Forwarded<CodecFile>::Close(f);
  if (held_back_rc != SQLITE_OK) rc = held_back_rc;
  delete cf->state;  // frees the codec context with its keys (CodecFree)
  cf->state = nullptr;
  return rc;
}
int IoRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return StateOf(f)->Read(buffer, amount, offset);
}
int IoWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return StateOf(f)->Write(buffer, amount, offset);
}
// Pages held back for batched encoding reach the file before any other call on it, so every
// caller sees the file as written (and a deferred write error fails this call).
template <auto Method, typename... Args>
int WriteHeldBackThen(sqlite3_file* f, Args... args) {
  if (int rc = StateOf(f)->WriteHeldBack(); rc != SQLITE_OK) return rc;
  return Forward<CodecFile, Method>(f, args...);
}
int IoTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (StateOf(f)->RefusesChanges()) return SQLITE_IOERR_TRUNCATE;
  if (MainFile* main = StateOf(f)->AsMainFile()) main->ForgetReadAhead();
  return WriteHeldBackThen<&sqlite3_io_methods::xTruncate>(f, size);
}
int IoSync(sqlite3_file* f, int flags) {
  return WriteHeldBackThen<&sqlite3_io_methods::xSync>(f, flags);
}
int IoFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return WriteHeldBackThen<&sqlite3_io_methods::xFileSize>(f, size);
}
int IoLock(sqlite3_file* f, int level) {
  if (MainFile* main = StateOf(f)->AsMainFile(); main != nullptr) {
    // An attached file whose key the codec could not see: the ATTACH fails as it reads the
    // schema, before anything is written.
    if (main->key_unseen()) return SQLITE_CANTOPEN;
    // Every write transaction starts by asking for the reserved lock: refused there, nothing
    // is written. (A hot journal's playback goes straight to the exclusive lock and puts back
    // the images as stored, as it does for any opener without the key.)
    if (level == SQLITE_LOCK_RESERVED && main->RefusesKeylessWrites()) return SQLITE_READONLY;
  }
  return WriteHeldBackThen<&sqlite3_io_methods::xLock>(f, level);
}
int IoUnlock(sqlite3_file* f, int level) {
  // Without a lock, another connection may change the file before this one reads it again.
  if (MainFile* main = StateOf(f)->AsMainFile(); main != nullptr && level == SQLITE_LOCK_NONE) {
    main->ForgetReadAhead();
  }
  return WriteHeldBackThen<&sqlite3_io_methods::xUnlock>(f, level);
}
int IoCheckReservedLock(sqlite3_file* f, int* out) {
  return WriteHeldBackThen<&sqlite3_io_methods::xCheckReservedLock>(f, out);
}
int IoFileControl(sqlite3_file* f, int op, void* arg) {
  FileState* state = StateOf(f);
  if (int rc = state->WriteHeldBack(); rc != SQLITE_OK) return rc;
  if (MainFile* main = state->AsMainFile(); main != nullptr) {
    switch (op) {
      case SQLITE_FCNTL_PRAGMA:
        if (int rc = main->KeyPragma(static_cast<char**>(arg)); rc != SQLITE_NOTFOUND) return rc;
        break;
      case SQLITE_FCNTL_PDB:
        main->BelongsTo(*static_cast<sqlite3**>(arg));
        break;
      case kCodecFcntlReadDamagedPages:
        main->set_read_damaged_pages(arg != nullptr && *static_cast<int*>(arg) != 0);
        return SQLITE_OK;
      case kCodecFcntlPageCounts:
        if (arg == nullptr) return SQLITE_MISUSE;
        *static_cast<CodecPageCounts*>(arg) = main->TakePageCounts();
        return SQLITE_OK;
      default:
        break;
    }
  }
  return Forward<CodecFile, &sqlite3_io_methods::xFileControl>(f, op, arg);
}
// Shared memory exists only with a write-ahead log, which stops batching; writing what is held
// back here only makes sure nothing accepted before is left behind.
int IoShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return WriteHeldBackThen<&sqlite3_io_methods::xShmMap>(f, page, size, extend, out);
}
int IoShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return WriteHeldBackThen<&sqlite3_io_methods::xShmLock>(f, offset, n, flags);
}
int IoShmUnmap(sqlite3_file* f, int delete_flag) {
  return WriteHeldBackThen<&sqlite3_io_methods::xShmUnmap>(f, delete_flag);
}

// Version 2, without xFetch: SQLite never maps a file, so every page is read through the
// codec.
constexpr sqlite3_io_methods CodecIoMethods() {
  sqlite3_io_methods methods = ForwardingIoMethods<CodecFile>();
  methods.xClose = IoClose;
  methods.xRead = IoRead;
  methods.xWrite = IoWrite;
  methods.xTruncate = IoTruncate;
  methods.xSync = IoSync;
  methods.xFileSize = IoFileSize;
  methods.xLock = IoLock;
  methods.xUnlock = IoUnlock;
  methods.xCheckReservedLock = IoCheckReservedLock;
  methods.xFileControl = IoFileControl;
  methods.xShmMap = IoShmMap;
  methods.xShmLock = IoShmLock;
  methods.xShmUnmap = IoShmUnmap;
  return methods;
}
constexpr sqlite3_io_methods kIoMethods = CodecIoMethods();

// ---- vfs methods ----

// The codec's VFS; its pAppData is the VFS below, whose files ours wrap.
sqlite3_vfs g_vfs;

sqlite3_vfs* Parent(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// SQLite's scratch files: temp databases and their journals, statement journals, sorter and
// materialisation files.
constexpr int kTransientFiles = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                                SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;

int VfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
            int* out_flags) {
  sqlite3_vfs* parent = Parent(vfs);
  auto* cf = reinterpret_cast<CodecFile*>(file);
  cf->base.pMethods = nullptr;
  cf->state = nullptr;
  sqlite3_file* real = LowerFile<CodecFile>(file);
  std::memset(real, 0, static_cast<size_t>(parent->szOsFile));
  FileState* state = nullptr;
  MainFile* database = nullptr;  // a journal's or a log's
  JournalFile* journal = nullptr;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    state = new (std::nothrow) MainFile(real, parent, name);
  } else if (flags & kTransientFiles) {
    state = new (std::nothrow) TransientFile(real);
  } else {
    // A journal or log is transformed only when its database file goes through the codec.
    if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) && name != nullptr) {
      database = AsMainFile(sqlite3_database_file_object(name));
    }
    if (database == nullptr) {
      state = new (std::nothrow) FileState(real);
    } else if (flags & SQLITE_OPEN_WAL) {
      database->StopBatching();
      state = new (std::nothrow) WalFile(real, database);
    } else {
      state = journal = new (std::nothrow) JournalFile(real, database);
    }
  }
  if (state == nullptr) return SQLITE_NOMEM;
  int rc = parent->xOpen(parent, name, real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    delete state;
    return rc;
  }
  cf->state = state;
  cf->base.pMethods = &kIoMethods;
  if (journal != nullptr) database->AttachJournal(journal);
  if (MainFile* main = state->AsMainFile(); main != nullptr) {
    if (!KeyForPendingAttach(*main)) {
      IoClose(file);
      file->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
    // An opener without a key must not play back a journal of another file either.
    if (main->context() == nullptr) main->CheckKeyAgainstJournal();
  }
  return SQLITE_OK;
}

// Every other vfs method is the parent's.
template <auto Method>
struct ToParent;
template <typename Result, typename... Args, Result (*sqlite3_vfs::*Method)(sqlite3_vfs*, Args...)>
struct ToParent<Method> {
  static Result Call(sqlite3_vfs* vfs, Args... args) {
    sqlite3_vfs* parent = Parent(vfs);
    return (parent->*Method)(parent, args...);
  }
};

void Register() {
  sqlite3_vfs* parent = sqlite3_vfs_find("unix");
  if (parent == nullptr) parent = sqlite3_vfs_find("win32");  // the Windows build's files
  if (parent == nullptr) return;
  std::memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.iVersion = 3;
  g_vfs.szOsFile = kLowerFileOffset<CodecFile> + parent->szOsFile;
  g_vfs.mxPathname = parent->mxPathname;
  g_vfs.zName = kCodecVfsName;
  g_vfs.pAppData = parent;
  g_vfs.xOpen = VfsOpen;
  g_vfs.xDelete = ToParent<&sqlite3_vfs::xDelete>::Call;
  g_vfs.xAccess = ToParent<&sqlite3_vfs::xAccess>::Call;
  g_vfs.xFullPathname = ToParent<&sqlite3_vfs::xFullPathname>::Call;
  g_vfs.xDlOpen = ToParent<&sqlite3_vfs::xDlOpen>::Call;
  g_vfs.xDlError = ToParent<&sqlite3_vfs::xDlError>::Call;
  g_vfs.xDlSym = ToParent<&sqlite3_vfs::xDlSym>::Call;
  g_vfs.xDlClose = ToParent<&sqlite3_vfs::xDlClose>::Call;
  g_vfs.xRandomness = ToParent<&sqlite3_vfs::xRandomness>::Call;
  g_vfs.xSleep = ToParent<&sqlite3_vfs::xSleep>::Call;
  g_vfs.xCurrentTime = ToParent<&sqlite3_vfs::xCurrentTime>::Call;
  g_vfs.xGetLastError = ToParent<&sqlite3_vfs::xGetLastError>::Call;
  g_vfs.xCurrentTimeInt64 = ToParent<&sqlite3_vfs::xCurrentTimeInt64>::Call;
  g_vfs.xSetSystemCall = ToParent<&sqlite3_vfs::xSetSystemCall>::Call;
  g_vfs.xGetSystemCall = ToParent<&sqlite3_vfs::xGetSystemCall>::Call;
  g_vfs.xNextSystemCall = ToParent<&sqlite3_vfs::xNextSystemCall>::Call;
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace

MainFile* AsMainFile(sqlite3_file* file) {
  if (file == nullptr || file->pMethods != &kIoMethods) return nullptr;
  FileState* state = StateOf(file);
  return state != nullptr ? state->AsMainFile() : nullptr;
}

MainFile* MainFileOf(sqlite3* db, const char* schema) {
  // A null schema would address main.
  if (schema == nullptr) return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) {
    return nullptr;
  }
  return AsMainFile(file);
}

bool IsCodecDatabaseFile(sqlite3_file* file) { return AsMainFile(file) != nullptr; }

sqlite3_vfs* UnderlyingVfs() { return Parent(&g_vfs); }

void RegisterCodecVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    Register();
  });
}

}  // namespace imgsync::codec
