// libimgcodec: an SQLite loadable extension that makes the codec's VFS the
// default one, so the stock sqlite3 shell reads and writes encrypted image
// databases:
//   sqlite> .load ./libimgcodec
//   sqlite> .open Images.sqlite
//   sqlite> PRAGMA key='...';
// Files opened without a key pass through unchanged.
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "codec/sqlite_api.h"  // every call through sqlite3_api, defined below

SQLITE_EXTENSION_INIT1

namespace {

bool OpenedAroundTheCodec(sqlite3* db);

// The file behind db's main database, for messages.
std::string MainFileName(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name != nullptr && name[0] != '\0' ? name : "the in-memory database";
}

// A connection whose main file the codec does not see, and whether a key pragma was refused
// on it. Lives as long as the connection.
struct UnseenFile {
  sqlite3* db;
  bool key_refused = false;
};

// What writes to a database, by authorizer action.
bool WritesData(int action) {
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
      return true;
    default:
      return false;
  }
}

// Key pragmas on a connection whose file the codec does not see would be unknown pragmas,
// which SQLite ignores without a word: the user would go on writing plain pages believing
// them encrypted. Refusing them at prepare is the only way to make them fail, and once one
// was refused, a script that goes on regardless must not write its rows in the clear: every
// write to the main database is refused too.
int RefuseKeyPragmas(void* context, int action, const char* name, const char*, const char* database,
                     const char*) {
  auto* unseen = static_cast<UnseenFile*>(context);
  if (action == SQLITE_PRAGMA && name != nullptr &&
      (sqlite3_stricmp(name, "key") == 0 || sqlite3_stricmp(name, "rekey") == 0)) {
    unseen->key_refused = true;
    std::fprintf(stderr,
                 "imgcodec: PRAGMA %s refused: %s was not opened through the codec (it was "
                 "opened before the codec was loaded, or is not a file). Run .open FILE, then "
                 "the PRAGMA again.\n",
                 name, MainFileName(unseen->db).c_str());
    return SQLITE_DENY;
  }
  if (unseen->key_refused && WritesData(action) && database != nullptr &&
      sqlite3_stricmp(database, "main") == 0) {
    std::fprintf(stderr,
                 "imgcodec: write refused: its key was refused, and %s would be written in "
                 "the clear. Run .open FILE, then PRAGMA key.\n",
                 MainFileName(unseen->db).c_str());
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

void NoValue(sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_null(c); }

// Sets db up for the codec: key pragmas and ATTACH keys when its main file goes through
// the codec, a refusal of key pragmas when it does not.
void Enable(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      !imgsync::codec::IsCodecDatabaseFile(file)) {
    auto* unseen = new UnseenFile{db};
    // The function's destructor runs when the connection closes: the state goes with it.
    if (sqlite3_create_function_v2(
            db, "imgcodec_unseen_file", 0, SQLITE_UTF8, unseen, NoValue, nullptr, nullptr,
            [](void* p) { delete static_cast<UnseenFile*>(p); }) != SQLITE_OK) {
      return;  // SQLite has called the destructor
    }
    sqlite3_set_authorizer(db, RefuseKeyPragmas, unseen);
    return;
  }
  imgsync::codec::EnableKeyPragmas(db);
  imgsync::codec::EnableAttachKeys(db);
}

// Runs for every connection opened after the extension was loaded.
int EnableOnConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  Enable(db);
  return SQLITE_OK;
}

// Whether db's main database is a named file that was opened before the codec
// VFS existed (its pages would bypass the codec).
bool OpenedAroundTheCodec(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || name[0] == '\0') return false;
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) {
    return false;
  }
  return vfs == nullptr || std::strcmp(vfs->zName, imgsync::codec::kCodecVfsName) != 0;
}

}  // namespace

// The one name the library shows: sqlite3_load_extension finds it by the file's name
// (imgcodec.dll, libimgcodec.so) when no entry point is given.
#ifdef _WIN32
#define IMGCODEC_EXPORT __declspec(dllexport)
#else
#define IMGCODEC_EXPORT __attribute__((visibility("default")))
#endif

extern "C" IMGCODEC_EXPORT int sqlite3_imgcodec_init(sqlite3* db, char** error,
                                                     const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  imgsync::codec::RegisterCodecVfs();
  if (imgsync::codec::UnderlyingVfs() == nullptr) {
    *error = sqlite3_mprintf("imgcodec: SQLite has no \"unix\" or \"win32\" VFS to wrap");
    return SQLITE_ERROR;
  }
  Enable(db);
  sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(EnableOnConnection));
  if (OpenedAroundTheCodec(db)) {
    // The shell opens a database named on its command line before any .load;
    // its key pragmas would go unnoticed. Say so where the user looks.
    std::fprintf(stderr,
                 "imgcodec: \"%s\" was opened before the codec was loaded; "
                 "run .open again to read it encrypted\n",
                 sqlite3_db_filename(db, "main"));
  }
  // The VFS lives in this library: it must stay loaded after db closes.
  return SQLITE_OK_LOAD_PERMANENTLY;
}
