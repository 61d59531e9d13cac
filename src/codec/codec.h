// The page codec: encrypts every page of a database file. This header is all a program or the
// loadable extension uses of it; how the folder works inside is told in src/codec/README.md.
//
// A connection gets the codec in three steps: RegisterCodecVfs before it opens its file (the
// codec is a VFS, so the file must be opened through it), sqlite3_key right after
// sqlite3_open_v2, then its statements as usual. EnableKeyPragmas and EnableAttachKeys add
// the ways other clients hand over keys (a "PRAGMA key", an ATTACH ... KEY).
#ifndef IMGSYNC_CODEC_CODEC_H_
#define IMGSYNC_CODEC_CODEC_H_

#include <sqlite3.h>

extern "C" {
// Attaches the codec to the main database with key (the password text, an optional "<cipher name>:"
// prefix included). 0 on success, 1 on failure (the handle's error then says why). Call it before
// the first statement that reads the file.
int sqlite3_key(sqlite3* db, const void* key, int key_length);
// Re-encodes every page of the main database under key (length 0 removes the encryption). 0 on
// success; otherwise the failing step's code with the handle's error set. A failed change leaves
// the file readable with the old password.
int sqlite3_rekey(sqlite3* db, const void* key, int key_length);
}

namespace imgsync::codec {

// Codes of the errors the codec records (CodecLastError).
inline constexpr int kCodecCipherFailure = 1602;    // no cipher, bad region, cipher failure
inline constexpr int kCodecInvalidPassword = 1603;  // wrong or empty password, damaged page
inline constexpr int kCodecNotEncrypted = 1604;     // the file is a plain SQLite file

// The name the codec's VFS is registered under.
inline constexpr char kCodecVfsName[] = "imgsync-codec";

// Makes the codec's VFS the process's default one. Idempotent and thread-safe; call it before the
// first sqlite3_open_v2 of a connection that may be keyed.
void RegisterCodecVfs();

// The VFS the codec's wraps ("unix", or "win32" in the Windows build); nullptr when there is none.
// Valid after RegisterCodecVfs. For the files the codec must not transform, and for test layers
// put beneath it.
sqlite3_vfs* UnderlyingVfs();

// Whether file is a main database file opened through the codec's VFS (not an in-memory or
// temporary database's, nor one opened around the codec).
bool IsCodecDatabaseFile(sqlite3_file* file);

// Attaches the codec to database index of db (0 = main). Serialised with every other attach of the
// process. 0 on success or when the database already has a codec with this very password; 1 when it
// has one with another password (recorded as "Cipher: Invalid password is specified", 1603) or on
// an internal failure (handle error "Cipher: ..."). A null key or a length <= 0 attaches nothing
// and returns 0.
int CodecAttach(sqlite3* db, int index, const void* key, int key_length);

// A file control for the main database, sqlite3_file_control(db, "main", this, &on) with an int:
// while on is non-zero, a page other than the first that fails to decode (damaged) reads as a
// page of 0xFF bytes instead of failing, so a transaction can overwrite it; a page of 0xFF bytes is
// always written as it stands, undecodable, so a rollback leaves such a page damaged as before.
// SQLITE_OK; SQLITE_NOTFOUND on a file without the codec VFS.
inline constexpr int kCodecFcntlReadDamagedPages = 0x696d6701;

// A file control for the main database, sqlite3_file_control(db, "main", this, &counts) with a
// CodecPageCounts: what the codec read of the file since it was opened, to show that read-ahead
// reads no page in vain. SQLITE_NOTFOUND on a file without the codec VFS.
struct CodecPageCounts {
  long long read = 0;    // pages read from the file
  long long handed = 0;  // pages handed to SQLite
  // Pages read ahead that SQLite had not asked for when they were dropped.
  long long read_unused = 0;
  // Pages read more than once; -1: not counted. Counted from the first call of this control on
  // (from the open on while the environment variable IMGCODEC_PAGE_COUNTS is set: each file
  // then reports its counts on stderr as it closes).
  long long read_again = 0;
};
inline constexpr int kCodecFcntlPageCounts = 0x696d6702;

// Replaces the content of db's main database with that of the database file at path (opened
// read-only with key, which must give the pages the reserved bytes main has) in one transaction of
// main's journal: cut short, main keeps its old content. SQLite's result code; the handle's error
// says why.
int CodecReplaceMain(sqlite3* db, const char* path, const void* key, int key_length);

// The password of database index's read context (not a copy: valid until the next codec call on
// db). *key = nullptr, *length = 0 when it has no codec; untouched when db has no such database.
void CodecGetKey(sqlite3* db, int index, const void** key, int* length);

// The last error the codec recorded for the main database of db: returns 1 and fills text ("Cipher:
// ..."), its length and the code (1602, 1603, 1604); 0 when none. The text stays valid until the
// next statement on db.
int CodecLastError(sqlite3* db, const char** text, int* length, int* code);
// 0 and the registry name of the main database's cipher; 1 (name nullptr, length 0) when it has
// none. The name is static.
int CodecCipherName(sqlite3* db, const char** name, int* length);

// Lets "PRAGMA key='...'" and "PRAGMA rekey='...'" on the main database of db reach sqlite3_key and
// sqlite3_rekey (through the VFS's pragma file control, which sees no handle, hence this
// registration). A key pragma also checks the password on page 1 at once and, when it does not fit,
// detaches the codec again, so the user can try another. Does nothing when db's main database was
// not opened through the codec VFS (its key pragmas then stay unknown ones). Lasts as long as db
// keeps its main file open. (key_pragma.cc)
void EnableKeyPragmas(sqlite3* db);

// Gives databases that statements of db attach a key, as SQLite's ATTACH cannot: the one
// its KEY clause names (a text or x'hex' literal, or a bound parameter; KEY '' attaches the
// file without a codec), or without the clause the main database's key. An ATTACH whose
// KEY is another expression fails to open its file rather than guess. Done by watching
// db's statements start and end (sqlite3_trace_v2, which it takes over); also gives a main
// file keyed by its open the reserved bytes of its cipher. (attach_key.cc)
void EnableAttachKeys(sqlite3* db);

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_CODEC_H_
