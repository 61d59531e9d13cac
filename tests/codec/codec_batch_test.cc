// Main database pages encoded several at a time: the same bytes as page by
// page, and no write failure lost on the way.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_context.h"
#include "codec/codec_fixture.h"
#include "codec/file_state.h"
#include "crypto/aes.h"
#include "crypto/ciphers.h"

namespace imgsync::codec {
namespace {

using test_support::ReadAll;

double FixedClock() { return 45123.25; }

// The IV generator reads a clock; fixing it makes two runs draw the same IVs.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

TEST(TADCipherAESBatchTest, EncryptBatchWritesWhatProcessWritesPageByPage) {
  crypto::ScopedDateTimeSource clock(FixedClock);
  const std::vector<uint8_t> salt = Pattern(16, 7);
  const char password[] = "batch password";
  constexpr uint32_t kBlocks = 64;  // a 1024-byte page
  for (auto engine : {crypto::AESImplementation::kTable, crypto::AESImplementation::kAESNI}) {
    crypto::ScopedAESImplementation scoped(engine);
    for (int key_bits : {128, 192, 256}) {
      // 1 to 6 pages: one group of lanes, and a group cut short.
      for (size_t pages = 1; pages <= 6; ++pages) {
        SCOPED_TRACE(::testing::Message() << "engine " << static_cast<int>(engine) << " bits "
                                          << key_bits << " pages " << pages);
        crypto::TADCipherAES single, batched;
        for (crypto::TADCipherAES* c : {&single, &batched}) {
          c->Initialize(reinterpret_cast<const uint8_t*>(password), sizeof password - 1,
                        salt.data(), salt.size(), key_bits);
        }
        const std::vector<uint8_t> plain = Pattern(pages * kBlocks * 16, 99);
        std::vector<uint8_t> want(plain.size()), got(plain.size(), 0xAA);
        std::vector<crypto::TADCipherAES::PageJob> jobs;
        for (size_t i = 0; i < pages; ++i) {
          const auto page = static_cast<uint32_t>(10 + 3 * i);
          ASSERT_EQ(single.Process(plain.data() + i * kBlocks * 16, want.data() + i * kBlocks * 16,
                                   true, page, kBlocks),
                    crypto::ProcessStatus::kDone);
          jobs.push_back({plain.data() + i * kBlocks * 16, got.data() + i * kBlocks * 16, page});
        }
        ASSERT_EQ(batched.EncryptBatch(jobs.data(), jobs.size(), kBlocks),
                  crypto::ProcessStatus::kDone);
        EXPECT_EQ(got, want);
      }
    }
  }
  crypto::TADCipherAES uninitialised;
  std::vector<uint8_t> in(1024), out(1024, 0xAA);
  crypto::TADCipherAES::PageJob job{in.data(), out.data(), 2};
  EXPECT_EQ(uninitialised.EncryptBatch(&job, 1, 64), crypto::ProcessStatus::kNotInitialized);
  EXPECT_EQ(out, std::vector<uint8_t>(1024, 0xAA));
}

// What the codec sees of any cipher: how many pages a batch should hold, and a batch encoded
// as page by page, whether the class batches for real or falls back to one page at a time.
TEST(TADCipherBatchTest, EveryCipherEncodesABatchAsPageByPage) {
  crypto::ScopedDateTimeSource clock(FixedClock);
  const std::vector<uint8_t> salt = Pattern(16, 5);
  const char password[] = "batch password";
  constexpr uint32_t kBlocks = 64;
  constexpr size_t kPages = 3;
  const size_t aesni_batch = crypto::AESNIAvailable() ? crypto::kAESBatchLanes : 1;
  struct Case {
    crypto::CipherClass cls;
    crypto::AESImplementation engine;
    size_t batch_pages;
  };
  const Case cases[] = {
      {crypto::CipherClass::kAES, crypto::AESImplementation::kAESNI, aesni_batch},
      {crypto::CipherClass::kAES, crypto::AESImplementation::kTable, 1},
      {crypto::CipherClass::kAESCTR, crypto::AESImplementation::kAESNI, 1},
      {crypto::CipherClass::kAESECB, crypto::AESImplementation::kAESNI, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << static_cast<int>(c.cls) << " engine "
                                      << static_cast<int>(c.engine));
    crypto::ScopedAESImplementation scoped(c.engine);
    std::unique_ptr<crypto::TADCipher> single = crypto::CreateCipher(c.cls);
    std::unique_ptr<crypto::TADCipher> batched = crypto::CreateCipher(c.cls);
    // Before its keys a cipher neither asks for a batch nor encodes one.
    std::vector<uint8_t> untouched(kBlocks * 16, 0xAA), out = untouched;
    const crypto::TADCipher::PageJob refused{untouched.data(), out.data(), 2};
    EXPECT_EQ(batched->BatchPages(), 1u);
    EXPECT_EQ(batched->EncryptBatch(&refused, 1, kBlocks), crypto::ProcessStatus::kNotInitialized);
    EXPECT_EQ(out, untouched);

    for (crypto::TADCipher* cipher : {single.get(), batched.get()}) {
      cipher->Initialize(reinterpret_cast<const uint8_t*>(password), sizeof password - 1,
                         salt.data(), salt.size(), 256);
    }
    EXPECT_EQ(batched->BatchPages(), c.batch_pages);
    const std::vector<uint8_t> plain = Pattern(kPages * kBlocks * 16, 41);
    std::vector<uint8_t> want(plain.size()), got(plain.size(), 0xAA);
    std::vector<crypto::TADCipher::PageJob> jobs;
    for (size_t i = 0; i < kPages; ++i) {
      const auto page = static_cast<uint32_t>(7 + 5 * i);
      const size_t at = i * kBlocks * 16;
      EXPECT_NE(single->Process(plain.data() + at, want.data() + at, true, page, kBlocks),
                crypto::ProcessStatus::kNotInitialized);
      jobs.push_back({plain.data() + at, got.data() + at, page});
    }
    ASSERT_EQ(batched->EncryptBatch(jobs.data(), jobs.size(), kBlocks),
              crypto::ProcessStatus::kDone);
    EXPECT_EQ(got, want);

    // Decoding together gives each page the bytes and the verdict of Process, a tampered
    // page among good ones included.
    got[kBlocks * 16 + 40] ^= 1;
    std::vector<uint8_t> want_plain(got.size()), got_plain(got.size(), 0xAA);
    std::vector<crypto::TADCipher::PageJob> decode_jobs;
    std::vector<crypto::ProcessStatus> want_status, got_status(kPages);
    for (size_t i = 0; i < kPages; ++i) {
      const size_t at = i * kBlocks * 16;
      want_status.push_back(single->Process(got.data() + at, want_plain.data() + at, false,
                                            jobs[i].page_number, kBlocks));
      decode_jobs.push_back({got.data() + at, got_plain.data() + at, jobs[i].page_number});
    }
    batched->DecryptBatch(decode_jobs.data(), kPages, kBlocks, got_status.data());
    EXPECT_EQ(got_status, want_status);
    EXPECT_EQ(got_plain, want_plain);
  }
}

// Hides the cipher's batches from the codec, so every page takes the single-page path.
using OpaqueCipher = ForwardingCipher;

class CodecBatchTest : public CodecFixture {
 protected:
  // Builds a database the way the product's connections run (small cache so
  // pages spill and are read back mid-transaction, a rolled-back change, a
  // vacuum) and returns the rows as seen through the codec.
  static std::string Build(const std::string& path, const std::string& key,
                           const std::string& journal_mode) {
    Db db = Open(path, key);
    sqlite3* h = db.get();
    const std::vector<std::string> statements = {
        "PRAGMA page_size = 1024", "PRAGMA cache_size = 8", "PRAGMA locking_mode = EXCLUSIVE",
        "PRAGMA synchronous = OFF", "PRAGMA journal_mode = " + journal_mode,
        "CREATE TABLE imagens (IMG_CODIGO Varchar(15) PRIMARY KEY, "
        "IMG_LASTEDIT DATETIME, IMG_IMAGEM BLOB)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 80) INSERT INTO imagens SELECT printf('IMG%08d', i * 7919 "
        "% 1000), '2013-05-02', hex(zeroblob(700 + i * 13)) || i FROM n",
        "BEGIN", "UPDATE imagens SET IMG_IMAGEM = IMG_IMAGEM || 'x' WHERE rowid % 2",
        "SELECT count(*) FROM imagens WHERE IMG_IMAGEM LIKE '%x'",
        // Without a journal a rollback cannot undo spilled pages.
        journal_mode == "OFF" ? "COMMIT" : "ROLLBACK", "BEGIN",
        "DELETE FROM imagens WHERE rowid % 3 = 0",
        "UPDATE imagens SET IMG_LASTEDIT = '2020-01-01' WHERE rowid % 5 = 0", "COMMIT", "VACUUM"};
    for (const std::string& sql : statements) {
      EXPECT_EQ(Exec(h, sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(h);
    }
    EXPECT_EQ(Scalar(h, "PRAGMA integrity_check"), "ok");
    return Scalar(h,
                  "SELECT group_concat(IMG_CODIGO || IMG_LASTEDIT || "
                  "length(IMG_IMAGEM) || substr(IMG_IMAGEM, -3), ',') FROM "
                  "(SELECT * FROM imagens ORDER BY 1)");
  }
};

TEST_F(CodecBatchTest, BatchedWritesMakeTheSameFileAsPageByPage) {
  if (!crypto::AESNIAvailable()) GTEST_SKIP() << "pages are batched on AES-NI only";
  crypto::ScopedDateTimeSource clock(FixedClock);
  struct Case {
    const char* key;
    const char* journal_mode;
  };
  const Case cases[] = {
      {"s3cr3t!x", "DELETE"},
      {"aes-128:s3cr3t!x", "OFF"},
      {"aes-192:s3cr3t!x", "MEMORY"},
      {"aes-256:s3cr3t!x", "WAL"},
      {"aes-ctr-256:s3cr3t!x", "DELETE"},
      {"aes-ecb-128:s3cr3t!x", "DELETE"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.journal_mode);
    const std::string batched = Path("batched" + std::to_string(n) + ".db");
    const std::string single = Path("single" + std::to_string(n++) + ".db");
    // The same random numbers (salt, journal nonces) for both runs; the
    // generator is seeded first, or the restore would seed it afresh.
    uint8_t seeded;
    sqlite3_randomness(1, &seeded);
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SAVE);
    const std::string rows = Build(batched, c.key, c.journal_mode);
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_RESTORE);
    std::string single_rows;
    {
      ScopedFactory opaque([](crypto::CipherClass cls) {
        return std::make_unique<OpaqueCipher>(crypto::CreateCipher(cls));
      });
      single_rows = Build(single, c.key, c.journal_mode);
    }
    EXPECT_NE(rows.find("IMG"), std::string::npos) << rows;
    EXPECT_EQ(rows, single_rows);
    const std::string bytes = ReadAll(batched);
    EXPECT_GT(bytes.size(), 40u * 1024);
    const std::string single_bytes = ReadAll(single);
    EXPECT_TRUE(bytes == single_bytes)
        << "files differ from byte "
        << std::mismatch(bytes.begin(), bytes.end(), single_bytes.begin(), single_bytes.end())
                   .first -
               bytes.begin();
    Db reopened = Open(batched, c.key);
    EXPECT_EQ(Scalar(reopened.get(), "PRAGMA integrity_check"), "ok");
  }
}

// Fails the underlying positioned writes at one offset, through the "unix"
// VFS's system call table.
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
PwriteFn g_real_pwrite = nullptr;
off_t g_failing_offset = -1;
std::vector<off_t>* g_written = nullptr;

// Fails the write that carries the byte at g_failing_offset.
ssize_t FailingPwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (offset <= g_failing_offset && g_failing_offset < offset + static_cast<off_t>(n)) {
    errno = EIO;
    return -1;
  }
  if (g_written != nullptr) g_written->push_back(offset);
  return g_real_pwrite(fd, buf, n, offset);
}

class ScopedFailingPwrite {
 public:
  ScopedFailingPwrite(off_t offset, std::vector<off_t>* written) {
    sqlite3_vfs* unix_vfs = UnderlyingVfs();
    for (const char* name : {"pwrite", "pwrite64"}) {
      if (unix_vfs->xGetSystemCall(unix_vfs, name) != nullptr) name_ = name;
    }
    g_real_pwrite = reinterpret_cast<PwriteFn>(unix_vfs->xGetSystemCall(unix_vfs, name_));
    g_failing_offset = offset;
    g_written = written;
    ok_ = unix_vfs->xSetSystemCall(
              unix_vfs, name_, reinterpret_cast<sqlite3_syscall_ptr>(FailingPwrite)) == SQLITE_OK;
  }
  ~ScopedFailingPwrite() {
    sqlite3_vfs* unix_vfs = UnderlyingVfs();
    unix_vfs->xSetSystemCall(unix_vfs, name_, nullptr);  // the default again
    g_failing_offset = -1;
    g_written = nullptr;
  }
  bool ok() const { return ok_; }

 private:
  const char* name_ = "pwrite";
  bool ok_ = false;
};

struct FileCloser {
  void operator()(sqlite3_file* f) const {
    if (f->pMethods != nullptr) f->pMethods->xClose(f);
    std::free(f);
  }
};
using File = std::unique_ptr<sqlite3_file, FileCloser>;

class CodecBatchFileTest : public CodecFixture {
 protected:
  static constexpr int kPage = 1024;

  File OpenKeyed(const std::string& path) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(kCodecVfsName);
    File f(static_cast<sqlite3_file*>(std::calloc(1, vfs->szOsFile)));
    int out = 0;
    EXPECT_EQ(vfs->xOpen(vfs, path.c_str(), f.get(),
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &out),
              SQLITE_OK);
    MainFile* main = AsMainFile(f.get());
    EXPECT_NE(main, nullptr);
    const std::vector<uint8_t> salt = Pattern(16, 3);
    main->ContextForKeyChange() =
        NewCodecContext(kPage, salt.data(), kPassword, sizeof kPassword - 1);
    return f;
  }
  // A page image with the cipher's reserved tail left zero, as SQLite keeps
  // it and as decoding hands it back.
  static std::vector<uint8_t> Image(uint32_t seed) {
    std::vector<uint8_t> image = Pattern(kPage, seed);
    std::fill(image.end() - 32, image.end(), 0);
    return image;
  }
  static int WritePage(sqlite3_file* f, uint32_t page, uint32_t seed) {
    const std::vector<uint8_t> image = Image(seed);
    return f->pMethods->xWrite(f, image.data(), kPage, int64_t{kPage} * (page - 1));
  }
  static std::vector<uint8_t> ReadPage(sqlite3_file* f, uint32_t page) {
    std::vector<uint8_t> image(kPage);
    EXPECT_EQ(f->pMethods->xRead(f, image.data(), kPage, int64_t{kPage} * (page - 1)), SQLITE_OK);
    return image;
  }
};

TEST_F(CodecBatchFileTest, ReadSeesPagesStillWaitingInTheBatch) {
  if (!crypto::AESNIAvailable()) GTEST_SKIP() << "pages are batched on AES-NI only";
  File f = OpenKeyed(Path());
  ASSERT_EQ(WritePage(f.get(), 2, 1), SQLITE_OK);
  ASSERT_EQ(WritePage(f.get(), 3, 2), SQLITE_OK);
  ASSERT_EQ(WritePage(f.get(), 2, 3), SQLITE_OK);  // rewritten while waiting
  EXPECT_EQ(ReadPage(f.get(), 2), Image(3));
  EXPECT_EQ(ReadPage(f.get(), 3), Image(2));
  // Left in the batch at close: written all the same.
  ASSERT_EQ(WritePage(f.get(), 4, 4), SQLITE_OK);
  f.reset();
  File again = OpenKeyed(Path());
  EXPECT_EQ(ReadPage(again.get(), 4), Image(4));
}

TEST_F(CodecBatchFileTest, APageReadAheadIsNeverHandedOutStale) {
  if (!crypto::AESNIAvailable()) GTEST_SKIP() << "pages are read ahead on AES-NI only";
  {
    File f = OpenKeyed(Path());
    for (uint32_t page = 2; page <= 12; ++page)
      ASSERT_EQ(WritePage(f.get(), page, page), SQLITE_OK);
  }
  File f = OpenKeyed(Path());
  EXPECT_EQ(ReadPage(f.get(), 2), Image(2));  // the first read sets the cipher up, alone
  EXPECT_EQ(ReadPage(f.get(), 3), Image(3));  // alone: two pages in order prove nothing yet
  EXPECT_EQ(ReadPage(f.get(), 4), Image(4));  // a walk in page order: pages 4 to 7 read ahead
  EXPECT_EQ(ReadPage(f.get(), 5), Image(5));
  // Written through this handle after the read-ahead.
  ASSERT_EQ(WritePage(f.get(), 7, 70), SQLITE_OK);
  EXPECT_EQ(ReadPage(f.get(), 6), Image(6));
  EXPECT_EQ(ReadPage(f.get(), 7), Image(70));
  // Written through another handle while this one held no lock.
  {
    File other = OpenKeyed(Path());
    ASSERT_EQ(WritePage(other.get(), 8, 80), SQLITE_OK);
  }
  ASSERT_EQ(f->pMethods->xUnlock(f.get(), SQLITE_LOCK_NONE), SQLITE_OK);
  EXPECT_EQ(ReadPage(f.get(), 8), Image(80));  // pages 8 to 11 read ahead
  // Pages read ahead under one key are not handed out once another key is in place.
  EXPECT_EQ(ReadPage(f.get(), 9), Image(9));
  const std::vector<uint8_t> salt = Pattern(16, 3);
  AsMainFile(f.get())->ContextForKeyChange() = NewCodecContext(kPage, salt.data(), "other", 5);
  std::vector<uint8_t> image(kPage);
  EXPECT_EQ(f->pMethods->xRead(f.get(), image.data(), kPage, int64_t{kPage} * 9),
            SQLITE_IOERR_READ);
}

TEST_F(CodecBatchFileTest, WriteFailureFailsTheOperationThatFlushes) {
  if (!crypto::AESNIAvailable()) GTEST_SKIP() << "pages are batched on AES-NI only";
  // Page 3 cannot be written. Each row: the operation that writes the batch out, which must
  // report the failure; pages of other writes reach the disk anyway.
  using Flusher = int (*)(sqlite3_file*);
  const Flusher flushers[] = {
      [](sqlite3_file* f) {  // the write that fills the batch
        for (uint32_t page = 7; page < 1000; ++page) {
          if (int rc = WritePage(f, page, 17); rc != SQLITE_OK) return rc;
        }
        return SQLITE_OK;
      },
      [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); },
      [](sqlite3_file* f) { return f->pMethods->xFileControl(f, SQLITE_FCNTL_SYNC, nullptr); },
      [](sqlite3_file* f) { return WritePage(f, 1, 11); },  // not batched
      [](sqlite3_file* f) {
        std::vector<uint8_t> image(kPage);
        return f->pMethods->xRead(f, image.data(), kPage, 0);
      },
      [](sqlite3_file* f) { return f->pMethods->xTruncate(f, 6 * kPage); },
      [](sqlite3_file* f) {
        sqlite3_int64 size = 0;
        return f->pMethods->xFileSize(f, &size);
      },
      [](sqlite3_file* f) { return f->pMethods->xClose(f); },
  };
  int n = 0;
  for (Flusher flush : flushers) {
    SCOPED_TRACE("flusher " + std::to_string(n));
    const std::string path = Path("fail" + std::to_string(n++) + ".db");
    std::vector<off_t> written;
    int rc = SQLITE_OK;
    {
      File f = OpenKeyed(path);
      // The first page initialises the cipher and goes straight to disk.
      ASSERT_EQ(WritePage(f.get(), 6, 1), SQLITE_OK);
      ScopedFailingPwrite failing(2 * kPage, &written);
      ASSERT_TRUE(failing.ok());
      for (uint32_t page : {2, 3, 5}) ASSERT_EQ(WritePage(f.get(), page, 10 + page), SQLITE_OK);
      EXPECT_TRUE(written.empty());  // still waiting
      rc = flush(f.get());
      if (flush == flushers[std::size(flushers) - 1]) {
        f->pMethods = nullptr;  // closed
      } else if (rc != SQLITE_OK) {
        // Reported once: what follows works again.
        sqlite3_int64 size = 0;
        EXPECT_EQ(f->pMethods->xFileSize(f.get(), &size), SQLITE_OK);
      }
    }
    EXPECT_EQ((rc & 0xff), SQLITE_IOERR) << rc;
    // Page 5, written apart from the run of pages 2 and 3, reached the disk.
    EXPECT_NE(std::find(written.begin(), written.end(), 4 * kPage), written.end());
    File again = OpenKeyed(path);
    EXPECT_EQ(ReadPage(again.get(), 5), Image(15));
  }
}

}  // namespace
}  // namespace imgsync::codec

namespace imgsync::codec {
namespace {

// Counts the pages a cipher decodes, however they come (one by one or together), and lets
// the batches through.
struct DecodeCount {
  size_t calls = 0;
  size_t pages = 0;
  size_t in_batches = 0;
};

class CountingCipher : public crypto::TADCipher {
 public:
  CountingCipher(std::unique_ptr<crypto::TADCipher> inner, DecodeCount* count, bool batches)
      : inner_(std::move(inner)), count_(count), batches_(batches) {}
  void Clear() override { inner_->Clear(); }
  void Initialize(const uint8_t* p, size_t n, const uint8_t* s, size_t sn, int bits) override {
    inner_->Initialize(p, n, s, sn, bits);
  }
  crypto::ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool enc, uint32_t page,
                                uint32_t blocks) override {
    if (!enc) {
      ++count_->calls;
      ++count_->pages;
    }
    return inner_->Process(src, dst, enc, page, blocks);
  }
  size_t BatchPages() const override { return batches_ ? inner_->BatchPages() : 1; }
  crypto::ProcessStatus EncryptBatch(const PageJob* jobs, size_t n, uint32_t blocks) override {
    return inner_->EncryptBatch(jobs, n, blocks);
  }
  void DecryptBatch(const PageJob* jobs, size_t n, uint32_t blocks,
                    crypto::ProcessStatus* statuses) override {
    ++count_->calls;
    count_->pages += n;
    count_->in_batches += n;
    inner_->DecryptBatch(jobs, n, blocks, statuses);
  }

 private:
  std::unique_ptr<crypto::TADCipher> inner_;
  DecodeCount* count_;
  bool batches_;
};

class CodecReadAheadTest : public CodecFixture {
 protected:
  // 40 rows of 20 KB images (each an overflow chain of consecutive pages) and 400 small rows
  // in random key order.
  void SetUp() override {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    MustExec(db.get(), "CREATE TABLE big (k INTEGER PRIMARY KEY, v BLOB)");
    MustExec(db.get(), "CREATE TABLE small (k TEXT PRIMARY KEY, v BLOB)");
    MustExec(db.get(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
             "INSERT INTO small SELECT printf('k%05d', (i * 7919) % 400), randomblob(60) FROM n");
    MustExec(db.get(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
             "INSERT INTO big SELECT i, randomblob(20000) FROM n");
  }

  static ScopedFactory Counting(DecodeCount* count, bool read_ahead) {
    return ScopedFactory([count, read_ahead](crypto::CipherClass cls) {
      return std::make_unique<CountingCipher>(crypto::CreateCipher(cls), count, read_ahead);
    });
  }
  // A connection with a tiny page cache, so that SQLite reads through the codec all the time.
  Db OpenSmallCache() {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA cache_size = 8");
    return db;
  }
  // The queries' results on a fresh connection; count receives the pages decoded.
  std::string Run(const std::vector<std::string>& queries, bool read_ahead, DecodeCount* count) {
    ScopedFactory factory = Counting(count, read_ahead);
    Db db = OpenSmallCache();
    std::string out;
    for (const std::string& q : queries) out += Scalar(db.get(), q) + "\n";
    return out;
  }
  static std::string Tail(int k) {
    return "SELECT hex(substr(v, -4)) FROM big WHERE k = " + std::to_string(k);
  }
};

// An image's overflow chain, which its row's leaf announces, and pages read in order come in
// windows decoded together: the MAC chains run interleaved (bench/crypto, decrypt-batch). A
// page read out of order that nothing announces comes alone.
TEST_F(CodecReadAheadTest, PagesReadInOrderAreDecodedTogetherAndAWrongGuessCostsLittle) {
  if (!crypto::AESNIAvailable()) GTEST_SKIP() << "pages are decoded together on AES-NI only";
  // An image read to its end walks its overflow chain page by page.
  const std::string walk = "SELECT group_concat(hex(substr(v, -6)), ',') FROM big";
  std::vector<std::string> lookups;
  for (int i = 0; i < 60; ++i) {
    lookups.push_back("SELECT hex(v) FROM small WHERE k = printf('k%05d', " +
                      std::to_string((i * 131) % 400) + ")");
  }
  {
    SCOPED_TRACE("images in order");
    DecodeCount with, without;
    const std::string got = Run({walk}, true, &with);
    EXPECT_EQ(got, Run({walk}, false, &without));
    EXPECT_EQ(got.find("rc="), std::string::npos) << got;
    EXPECT_LE(static_cast<double>(with.pages), 1.10 * static_cast<double>(without.pages))
        << with.pages << " pages decoded against " << without.pages;
    EXPECT_GT(with.in_batches, without.pages * 9 / 10);
    EXPECT_LT(with.calls * 4, without.calls);
  }
  {
    SCOPED_TRACE("point lookups");
    DecodeCount with, without;
    const std::string got = Run(lookups, true, &with);
    EXPECT_EQ(got, Run(lookups, false, &without));
    // No more calls into the cipher, and no page decoded in vain.
    EXPECT_LE(with.calls, without.calls);
    EXPECT_EQ(with.pages, without.pages);
  }
}

TEST_F(CodecReadAheadTest, APageTheCipherRefusesFailsAsWithoutReadAhead) {
  // A damaged page inside the windows of its neighbours: the row on it fails exactly as
  // without read-ahead, and the rows around it read.
  std::string damaged_page;
  {
    Db db = Open(Path(), kPassword);
    damaged_page = Scalar(db.get(),
                          "SELECT pageno FROM dbstat WHERE name = 'big' AND pagetype = "
                          "'overflow' ORDER BY pageno LIMIT 1 OFFSET 405");
  }
  ASSERT_EQ(damaged_page.find("rc="), std::string::npos) << damaged_page;
  std::string bytes = test_support::ReadAll(Path());
  bytes[(std::stoul(damaged_page) - 1) * 1024 + 500] ^= 0x10;
  test_support::WriteAll(Path(), bytes);
  std::vector<std::string> tails;
  for (int k = 1; k <= 40; ++k) tails.push_back(Tail(k));
  DecodeCount with, without;
  const std::string got = Run(tails, true, &with);
  EXPECT_EQ(got, Run(tails, false, &without));
  const std::string failed = "rc=" + std::to_string(SQLITE_IOERR_READ) + "\n";
  size_t failures = 0;
  for (size_t at = got.find(failed); at != std::string::npos; at = got.find(failed, at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << got;
}

}  // namespace
}  // namespace imgsync::codec

namespace imgsync::codec {
namespace {

// What the codec reads of a file against what SQLite asks of it, on the reads a sync makes of
// its source: rows in key order (random against the rowid order they lie in), their images
// read whole (a copy to an empty destination), not at all (a re-run with nothing to copy), or
// for a few rows (a re-run with a few newer).
class CodecReadCountTest : public CodecFixture,
                           public ::testing::WithParamInterface<int /* page size */> {
 protected:
  static constexpr int kRows = 120;
  void SetUp() override {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = " + std::to_string(GetParam()));
    MustExec(db.get(),
             "CREATE TABLE imagens (IMG_CODIGO Varchar(15) PRIMARY KEY NOT NULL, "
             "IMG_LASTEDIT DATETIME, IMG_IMAGEM BLOB)");
    MustExec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(kRows) +
                           ") INSERT INTO imagens SELECT printf('IMG%08d', (i * 7919) % 100003), "
                           "'2024-01-01 10:00:00.000', randomblob(50000 + i * 37) FROM n");
  }
  static CodecPageCounts Counts(sqlite3* db) {
    CodecPageCounts counts;
    EXPECT_EQ(sqlite3_file_control(db, "main", kCodecFcntlPageCounts, &counts), SQLITE_OK);
    return counts;
  }
};

TEST_P(CodecReadCountTest, NoPageIsReadTwiceAndFewAreReadInVain) {
  struct Case {
    const char* name;
    int image_every;  // read the image of every n-th row; 0: none
  };
  for (const Case& c : {Case{"every image", 1}, Case{"no image", 0}, Case{"a few images", 10}}) {
    SCOPED_TRACE(c.name);
    Db db = Open(Path(), kPassword);
    // A cache that holds the whole file: SQLite asks for each page once, so a page read twice
    // would be the codec's doing.
    MustExec(db.get(), "PRAGMA cache_size = -16384");
    ASSERT_EQ(Counts(db.get()).read_again, -1);  // counted from here on
    sqlite3_stmt* walk = nullptr;
    sqlite3_stmt* image = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT IMG_CODIGO, IMG_LASTEDIT FROM imagens ORDER BY IMG_CODIGO",
                                 -1, &walk, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT IMG_IMAGEM FROM imagens WHERE IMG_CODIGO = ?",
                                 -1, &image, nullptr),
              SQLITE_OK);
    int row = 0;
    long long image_bytes = 0;
    while (sqlite3_step(walk) == SQLITE_ROW) {
      if (c.image_every != 0 && ++row % c.image_every == 0) {
        sqlite3_bind_value(image, 1, sqlite3_column_value(walk, 0));
        EXPECT_EQ(sqlite3_step(image), SQLITE_ROW);
        image_bytes += sqlite3_column_bytes(image, 0);
        sqlite3_reset(image);
      } else if (c.image_every == 0) {
        ++row;
      }
    }
    sqlite3_finalize(walk);
    sqlite3_finalize(image);
    ASSERT_EQ(row, kRows);
    const CodecPageCounts counts = Counts(db.get());
    EXPECT_EQ(counts.read_again, 0);
    EXPECT_LE(counts.read_unused * 20, counts.read)
        << counts.read_unused << " of " << counts.read << " pages read in vain";
    EXPECT_GE(counts.handed, counts.read - counts.read_unused);
    if (image_bytes > 0) {
      EXPECT_GE(counts.read * GetParam(), image_bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CodecReadCountTest, ::testing::Values(1024, 4096, 65536));

}  // namespace
}  // namespace imgsync::codec
