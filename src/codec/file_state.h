// What the codec keeps for each file SQLite opens through the codec VFS, by kind of file: the
// database file (main_file.cc), its rollback journal and write-ahead log (journal_file.cc),
// SQLite's scratch files (transient_file.cc), and any other file, which passes through.
//
// Which accesses carry page images (SQLite 3.40, io methods without memory mapping):
// - database file: page-sized accesses at multiples of the page size; page 1 is also read in
//   part (100 header bytes at open, 16 bytes at offset 24);
// - rollback journal: each record is a 4-byte page number, the page image (one access at an
//   offset = 4 mod 8) and a 4-byte checksum;
// - WAL: a 32-byte header, then frames of a 24-byte header (page number first) and the page
//   image; frames are written in two parts, read whole during recovery, and a page image may
//   be rewritten in place without its header.
// Page sizes are powers of two from 512 to 65536, so an access's size and offset tell which
// kind it is without knowing the page size in advance.
#ifndef IMGSYNC_CODEC_FILE_STATE_H_
#define IMGSYNC_CODEC_FILE_STATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_context.h"
#include "codec/read_ahead.h"
#include "codec/sqlite_api.h"
#include "crypto/cipher.h"
#include "crypto/transient_cipher.h"

namespace imgsync::codec {

// What a page the codec refused turns into. An I/O error fails the statement and leaves the
// connection usable once the fault is gone; never SQLITE_IOERR_SHORT_READ, which SQLite
// takes for success.
inline constexpr int kReadFailure = SQLITE_IOERR_READ;
inline constexpr int kWriteFailure = SQLITE_IOERR_WRITE;

// The stand-in for a damaged page under kCodecFcntlReadDamagedPages: every byte 0xFF. SQLite
// never writes such a page: its first four bytes would be an invalid b-tree page type, or a
// next-page number past any database's end (in an overflow or free-list page).
// A stand-in that went through a journal comes back with the cipher's envelope in its last
// bytes (at most 32), which SQLite never looks at; the rest tells it.
inline constexpr uint8_t kDamagedPageByte = 0xFF;
inline bool IsDamagedPageImage(const uint8_t* image, int size) {
  for (int i = 0; i < size - 32; ++i) {
    if (image[i] != kDamagedPageByte) return false;
  }
  return true;
}

// Which copy of a page an image on disk is, and so which key it is under.
enum class PageCopy {
  // The database file's or its log's: the write key's once a password change has written it.
  kLive,
  // A rollback journal's, and a page put back from one: always the read key's, which keeps the
  // password that restores the file as it was.
  kSaved,
};

// Decodes one image read from disk in place; false when the codec refused it.
[[nodiscard]] bool DecodePage(CodecContext& ctx, uint8_t* image, int page_size,
                              uint32_t page_number, PageCopy copy);
// Encodes one image into the context's buffer, which it returns; nullptr when the codec
// refused it.
[[nodiscard]] const uint8_t* EncodePage(CodecContext& ctx, const uint8_t* image, int page_size,
                                        uint32_t page_number, PageCopy copy);

class MainFile;
class JournalFile;

// A file the codec leaves as it is; the others build on it.
class FileState {
 public:
  // real: the file of the VFS below, which SQLite's calls reach through this one.
  explicit FileState(sqlite3_file* real) : real_(real) {}
  virtual ~FileState() = default;
  FileState(const FileState&) = delete;
  FileState& operator=(const FileState&) = delete;

  virtual int Read(void* buffer, int amount, int64_t offset);
  virtual int Write(const void* buffer, int amount, int64_t offset);
  // Writes whatever this file or the one it belongs to holds back, so that every caller sees
  // the file as written: a database file's page batch; a journal's gathered records, then its
  // database file's batch. The result is the first failure (or one kept from an earlier call
  // that could not return it), which the operation that called this must return: until then
  // SQLite believes those writes succeeded.
  [[nodiscard]] virtual int WriteHeldBack() { return SQLITE_OK; }
  // Whether the file must be neither read nor changed: a database file beside a journal that
  // its key cannot decode.
  virtual bool RefusesChanges() { return false; }
  virtual MainFile* AsMainFile() { return nullptr; }

 protected:
  sqlite3_file* const real_;
};

// The database file. Pages go to the disk encoded, several at a time where the cipher gains
// from that, and come back decoded (main_file.cc).
class MainFile final : public FileState {
 public:
  // parent: the VFS below the codec's; path: the file's name as SQLite opened it.
  MainFile(sqlite3_file* real, sqlite3_vfs* parent, const char* path);
  ~MainFile() override;

  int Read(void* buffer, int amount, int64_t offset) override;
  int Write(const void* buffer, int amount, int64_t offset) override;
  // Encodes and writes the pages that Write held back in its batch, in the order they came,
  // each run of consecutive pages in one write. Every run is written even when another fails.
  int WriteHeldBack() override;
  // Records the codec's error when so.
  bool RefusesChanges() override;
  MainFile* AsMainFile() override { return this; }

  // The context as it is (nullptr: no key), for the page transforms of this file, its journal
  // and its log, which must not write the batch.
  CodecContext* context() const { return ctx_.get(); }
  // The context slot, for a caller that may change the keys or put another context in: the
  // pages held back under the current keys are written first, and those read ahead forgotten.
  std::unique_ptr<CodecContext>& ContextForKeyChange() {
    WriteHeldBackKeepingFailure();
    read_ahead_.ForgetAll();
    return ctx_;
  }

  // Page size of the plain header as last read or written (0 when not seen yet).
  uint32_t HeaderPageSize() const { return header_page_size_; }
  // Reads bytes straight from the disk; false unless all of them were read.
  [[nodiscard]] bool ReadRaw(void* buffer, int amount, int64_t offset);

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
  void CheckKeyAgainstJournal();
  // Set by CheckKeyAgainstJournal: a journal the key cannot decode still lies beside the
  // file, and every write and truncate of the file is refused.
  bool journal_foreign() const { return journal_foreign_; }
  // Set by CheckKeyAgainstJournal: the key check of a journal left beside the file accepted
  // the key, which page 1 may not (a password change cut short has rewritten it already).
  bool journal_matches() const { return journal_matches_; }

  // The database has a write-ahead log: its checkpoints write pages that no call with a
  // heeded result may follow, so every page goes straight to disk.
  // A log also means pages may come from elsewhere than this file, so none is read ahead.
  void StopBatching() {
    batching_allowed_ = false;
    read_ahead_.ForgetAll();
  }
  // The file may change behind this handle once it holds no lock, or was cut short.
  void ForgetReadAhead() { read_ahead_.ForgetAll(); }
  // For kCodecFcntlPageCounts.
  CodecPageCounts TakePageCounts() { return read_ahead_.TakeCounts(); }
  // kCodecFcntlReadDamagedPages: while on, a page other than the first that fails to decode
  // reads as the damaged-page stand-in instead of failing the read.
  void set_read_damaged_pages(bool on) {
    read_damaged_pages_ = on;
    read_ahead_.ForgetAll();
  }

  // Makes journal, which knows this file from its construction, the one whose held-back
  // records this file's writes wait for. SQLite closes a journal before its database file;
  // should it not, neither keeps a pointer to the other.
  void AttachJournal(JournalFile* journal) { journal_ = journal; }
  void DetachJournal(const JournalFile* journal) {
    if (journal_ == journal) journal_ = nullptr;
  }

  // An ATTACH whose statement the codec read opened this file (with a key, or KEY '').
  void set_attach_seen() { attach_seen_ = true; }
  // SQLite names the connection a database file belongs to once it has opened it. A file
  // attached to a connection whose main database has a key, by an ATTACH the codec could not
  // read (its statements reach the codec through a trace hook that another may have taken),
  // could be meant for any key or none: it is not opened rather than written in the clear.
  void BelongsTo(sqlite3* db);
  bool key_unseen() const { return key_unseen_; }

  // Keyed when SQLite opened it (an ATTACH with a key): the reserved bytes its cipher needs
  // are still to be asked of the database, which the open could not reach.
  bool reserve_pending() const { return reserve_pending_; }
  void set_reserve_pending(bool on) { reserve_pending_ = on; }

  // A key pragma on this file was refused and it has no key since: it must not be written,
  // or rows meant to be encrypted would reach it in the clear. A key accepted later lifts it.
  bool RefusesKeylessWrites() const {
    return key_refused_ &&
           (ctx_ == nullptr || (ctx_->read.key_size == 0 && ctx_->write.key_size == 0));
  }

  // key_pragma.cc. The connection whose key pragmas this file answers (the file control
  // that carries them sees no handle).
  void set_pragma_owner(sqlite3* db) { pragma_owner_ = db; }
  // args of SQLITE_FCNTL_PRAGMA ([0] result or error text, ours to set; [1] name; [2]
  // value): runs "PRAGMA key" and "PRAGMA rekey"; SQLITE_NOTFOUND for any other pragma.
  int KeyPragma(char** args);

 private:
  // Read, by what the access carries: the plain header bytes (any access of a file without a
  // key), one whole page, or another part of page 1.
  int ReadPlain(uint8_t* buffer, int amount, int64_t offset);
  int ReadWholePage(CodecContext& ctx, uint8_t* buffer, int amount, int64_t offset);
  int ReadPartOfPage1(CodecContext& ctx, uint8_t* buffer, int amount, int64_t offset);

  // Write, by the way a page takes: a page that is the damaged-page stand-in goes as it is;
  // one the batch can take waits there (false: it cannot, the page goes on); any other is
  // encoded alone (or, without a key, written as it is).
  int WriteStandIn(const uint8_t* buffer, int amount, int64_t offset, uint32_t page_number);
  [[nodiscard]] bool HoldInBatch(CodecContext& ctx, const uint8_t* buffer, int amount,
                                 int64_t offset, uint32_t page_number, int* rc);
  int WriteOnePage(CodecContext& ctx, const uint8_t* buffer, int amount, int64_t offset,
                   uint32_t page_number);
  // Writes one page's bytes (page_number 0: not a page) once the journal record that saves
  // its old content is in the journal file. SQLite syncs a record before it overwrites the
  // page, except with synchronous OFF, where it counts on the order in which its writes
  // reach the system: records held back by the journal keep that order for the page they
  // save.
  int WriteThrough(const void* bytes, int amount, int64_t offset, uint32_t page_number);
  // The cipher that may encode a page of amount bytes at page_number in a batch, or nullptr
  // when it must take the single-page path: page 1 (plain header), a page restored from the
  // journal, a password change in progress, keys not yet initialised, a cipher that gains
  // nothing from a batch.
  crypto::TADCipher* BatchCipher(CodecContext& ctx, int amount, uint32_t page_number);
  // Writes the held-back runs of the batch encoded in jobs_[0 .. count).
  int WriteBatchRuns(size_t count);
  // WriteHeldBack for callers that cannot return a result: a failure is kept for the next
  // WriteHeldBack.
  void WriteHeldBackKeepingFailure() {
    if (int rc = WriteHeldBack(); rc != SQLITE_OK) deferred_rc_ = rc;
  }
  // Removes a password change's leftover rebuild file beside this database.
  void RemoveStaleRebuildFile();

  sqlite3_vfs* const parent_;
  const std::string path_;
  std::unique_ptr<CodecContext> ctx_;
  uint32_t header_page_size_ = 0;
  JournalFile* journal_ = nullptr;  // its open journal; not owned
  bool journal_foreign_ = false;
  bool journal_other_file_ = false;  // the journal was written for another file
  bool journal_matches_ = false;
  bool reserve_pending_ = false;
  // Set by CheckKeyAgainstJournal: the first write looks for a leftover rebuild file.
  bool rebuild_cleanup_pending_ = false;
  sqlite3* pragma_owner_ = nullptr;  // not owned; set by EnableKeyPragmas
  bool key_refused_ = false;
  bool attach_seen_ = false;
  bool key_unseen_ = false;
  bool read_damaged_pages_ = false;
  std::vector<uint8_t> scratch_;

  // Pages accepted but not yet encoded and written: plain images in batch_plain_ (slot i at
  // i * batch_page_size_), encoded into batch_encoded_ by WriteHeldBack. The buffers are sized
  // when a batch starts, for batch_pages_ pages (groups of what the cipher encodes together).
  struct PendingPage {
    int64_t offset;
    uint32_t page_number;
  };
  std::vector<PendingPage> pending_;
  std::vector<crypto::TADCipher::PageJob> jobs_;
  int pending_count_ = 0;
  int batch_pages_ = 0;
  int batch_page_size_ = 0;
  std::vector<uint8_t> batch_plain_;
  std::vector<uint8_t> batch_encoded_;
  int deferred_rc_ = SQLITE_OK;
  bool batching_allowed_ = true;

  ReadAhead read_ahead_;
};

// A database file's rollback journal. Its page images are encoded with the key that restores
// the file as it was, its header carries the check of that key, and its writes are gathered
// into fewer, larger ones (journal_file.cc).
class JournalFile final : public FileState {
 public:
  JournalFile(sqlite3_file* real, MainFile* main) : FileState(real), main_(main) {}
  ~JournalFile() override {
    if (main_ != nullptr) main_->DetachJournal(this);
  }

  int Read(void* buffer, int amount, int64_t offset) override;
  int Write(const void* buffer, int amount, int64_t offset) override;
  int WriteHeldBack() override;

  void DetachMain() { main_ = nullptr; }
  // Whether the bytes held back hold the record of page_number (0: any record).
  bool HoldsBack(uint32_t page_number) const;
  // Writes the records gathered so far (this file's own bytes, not its database file's).
  [[nodiscard]] int WriteGathered();

 private:
  CodecContext* database_context() const { return main_ != nullptr ? main_->context() : nullptr; }
  // Writes a journal header with the codec's key check and file marks in its unused bytes.
  int WriteHeader(CodecContext& ctx, const uint8_t* bytes, int amount, int64_t offset);
  int Append(const uint8_t* bytes, int amount, int64_t offset);
  // The page number stored at offset, whether still held back or in the file; false for
  // none (0) or when it cannot be read.
  bool PageNumberAt(int64_t offset, uint32_t* page_number);

  MainFile* main_;  // not owned
  // Bytes written but held back, to go to the file at pending_offset_.
  std::vector<uint8_t> pending_;
  int64_t pending_offset_ = 0;
  std::vector<uint32_t> pending_pages_;  // whose records are among those bytes
  std::vector<uint8_t> scratch_;
  // The record whose image was transferred last: its checksum is kept over the stored
  // (encoded) image, as a reader without the key would see it.
  int64_t image_end_ = -1;
  uint32_t plain_sum_ = 0;
  uint32_t stored_sum_ = 0;
};

// A database file's write-ahead log (journal_file.cc).
class WalFile final : public FileState {
 public:
  WalFile(sqlite3_file* real, MainFile* main) : FileState(real), main_(main) {}

  int Read(void* buffer, int amount, int64_t offset) override;
  int Write(const void* buffer, int amount, int64_t offset) override;
  int WriteHeldBack() override { return main_ != nullptr ? main_->WriteHeldBack() : SQLITE_OK; }

 private:
  CodecContext* database_context() const { return main_ != nullptr ? main_->context() : nullptr; }
  // The page number in the frame header at offset; false for none (0) or when it cannot be
  // read.
  bool FramePageNumber(int64_t offset, uint32_t* page_number);

  MainFile* main_;  // not owned
  std::vector<uint8_t> scratch_;
};

// SQLite's scratch files (temp databases and their journals, statement journals, sorter and
// materialisation files) hold plain page images of whatever they were filled from: they are
// encrypted under a key that dies with the process.
class TransientFile final : public FileState {
 public:
  explicit TransientFile(sqlite3_file* real);

  int Read(void* buffer, int amount, int64_t offset) override;
  int Write(const void* buffer, int amount, int64_t offset) override;

 private:
  const crypto::TransientCipher cipher_;
  std::vector<uint8_t> scratch_;
};

// What a rollback journal left beside a database file says about a key.
enum class JournalKey {
  kNone,       // no journal with a header to play back
  kMatches,    // its key check passes: the context took the salt of its images
  kUnchecked,  // no key check, and its first image does not refuse the key
  kForeign,    // the key cannot decode it
  kOtherFile,  // it was written for another database file
};
// Reads the journal at journal_path through vfs against key's read key, or only against the
// file when key is nullptr (journal_file.cc). file_start: the database file's first 16 bytes,
// nullptr when it has fewer.
JournalKey CheckJournalKey(sqlite3_vfs* vfs, const std::string& journal_path, CodecContext* key,
                           const uint8_t* file_start);

// The codec's state of a database file opened through the codec VFS; nullptr for any other
// file (vfs.cc).
MainFile* AsMainFile(sqlite3_file* file);
// The same for the database schema of db ("main", an attached name, sqlite3_db_name(db, i));
// nullptr also for a null schema or one db does not have.
MainFile* MainFileOf(sqlite3* db, const char* schema);

// The file a password change that needs other reserved bytes rebuilds the database in,
// beside it.
std::string RebuildFileName(const std::string& database_path);

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_FILE_STATE_H_
