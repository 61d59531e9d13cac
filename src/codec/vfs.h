// The codec's VFS: a shim over SQLite's "unix" VFS that passes every page image of a database file,
// its rollback journal and its write-ahead log through the page codec.
#ifndef IMGSYNC_CODEC_VFS_H_
#define IMGSYNC_CODEC_VFS_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "codec/codec_context.h"

namespace imgsync::codec {

inline constexpr char kCodecVfsName[] = "imgsync-codec";

// A main database file opened through the codec VFS. Lives as long as SQLite keeps the file open;
// its codec context (if any) is freed with it.
class CodecMainFile {
 public:
  virtual ~CodecMainFile() = default;
  // The file's codec context slot; installing a new context frees the old one.
  virtual std::unique_ptr<CodecContext>& Context() = 0;
  // Page size of the plain header as last read or written (0 when not seen yet).
  virtual uint32_t HeaderPageSize() const = 0;
  // Reads bytes straight from the disk; false unless all of them were read.
  [[nodiscard]] virtual bool ReadRaw(void* buffer, int amount, int64_t offset) = 0;
  // Called once a key is attached. When a rollback journal left by a write cut short lies
  // beside the file and the key does not decode it (the key check in its header, or, in a
  // journal without one, its first page image), the file refuses every read, write and
  // truncate while that journal stays, and the context records the codec's error (1603):
  // SQLite would otherwise play the journal back through the wrong key, as garbage, and cut
  // the file to its old size first. The open then fails and both files stay as they are,
  // for an opener with the right key to play the journal back. A journal that the key
  // decodes gives the file the salt its images were written under. A journal written for
  // another file (its header names the file's first bytes before and after its transaction)
  // holds the file the same way, under any key or none.
  virtual void CheckKeyAgainstJournal() = 0;
};

// The codec file behind file when it is a main database file opened through the codec VFS; nullptr
// for any other file (an in-memory database's, a temporary one, ...).
CodecMainFile* AsCodecMainFile(sqlite3_file* file);

// The file a password change that needs other reserved bytes rebuilds the database in,
// beside it.
std::string RebuildFileName(const std::string& database_path);

// The underlying VFS ("unix"); valid after RegisterCodecVfs.
sqlite3_vfs* UnderlyingVfs();

// Lets "PRAGMA key='...'" and "PRAGMA rekey='...'" on the main database of db reach sqlite3_key and
// sqlite3_rekey (through the VFS's pragma file control, which sees no handle, hence this
// registration). A key pragma also checks the password on page 1 at once and, when it does not fit,
// detaches the codec again, so the user can try another. Does nothing when db's main database was
// not opened through the codec VFS (its key pragmas then stay unknown ones). Lasts as long as db
// keeps its main file open.
void EnableKeyPragmas(sqlite3* db);

// Gives databases that statements of db attach a key, as SQLite's ATTACH cannot: the one
// its KEY clause names (a text or x'hex' literal, or a bound parameter; KEY '' attaches the
// file without a codec), or without the clause the main database's key. An ATTACH whose
// KEY is another expression fails to open its file rather than guess. Done by watching
// db's statements start and end (sqlite3_trace_v2, which it takes over); also gives a main
// file keyed by its open the reserved bytes of its cipher.
void EnableAttachKeys(sqlite3* db);

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_VFS_H_
