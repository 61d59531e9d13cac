// The encrypted file format and the codec's answers, checked on files written
// through SQLite with the codec VFS.
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "codec/codec_context.h"
#include "codec/codec_fixture.h"

namespace imgsync::codec {
namespace {

using test_support::ReadAll;
using test_support::WriteAll;

// Wraps the real ciphers and records the block count of every region per page
// number.
class RecordingCipher : public ForwardingCipher {
 public:
  // The log pointer is borrowed: the map belongs to the test and must outlive every cipher the
  // factory hands out.
  RecordingCipher(std::unique_ptr<crypto::TADCipher> inner,
                  std::map<uint32_t, std::set<uint32_t>>* log)
      : ForwardingCipher(std::move(inner)), log_(log) {}
  // Records the block count under the page number before forwarding, so repeated calls for one
  // page with the same count collapse into one set entry, and a page ever processed with a
  // different count shows a second entry.
  crypto::ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool enc, uint32_t page,
                                uint32_t blocks) override {
    (*log_)[page].insert(blocks);
    return ForwardingCipher::Process(src, dst, enc, page, blocks);
  }

 private:
  std::map<uint32_t, std::set<uint32_t>>* log_;
};

using CodecFormatTest = CodecFixture;

TEST_F(CodecFormatTest, NewFileHasSaltPlainHeaderAndEnvelopePerPage) {
  std::map<uint32_t, std::set<uint32_t>> blocks;
  // Every cipher the codec asks for is the real one from CreateCipher wrapped in a recorder that
  // writes into the local map.
  ScopedFactory factory([&](crypto::CipherClass cls) -> std::unique_ptr<crypto::TADCipher> {
    return std::make_unique<RecordingCipher>(crypto::CreateCipher(cls), &blocks);
  });
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 20);
  }
  std::string file = ReadAll(Path());
  // The codec keeps the file a whole number of 1024-byte pages.
  ASSERT_EQ(file.size() % 1024, 0u);
  const size_t pages = file.size() / 1024;
  // Each image is 2516 bytes (2500 random plus the 16-byte marker), so with 32 bytes of every page
  // reserved, each of the twenty rows needs several pages.
  ASSERT_GT(pages, 40u);
  // The first 16 bytes hold the salt (taken below), not the SQLite magic string.
  EXPECT_NE(file.substr(0, 16), std::string(kMagic, 16));
  // Bytes 16 to 23 of the header stay readable: the page size as big-endian 0x0400, the
  // reserved-byte count, and the fixed payload fractions 64, 32, 32 of the SQLite file format.
  EXPECT_EQ(static_cast<uint8_t>(file[16]),
            0x04);  // page size 1024, big-endian
  EXPECT_EQ(static_cast<uint8_t>(file[17]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(file[20]), 32);  // reserved bytes
  EXPECT_EQ(std::string(file.data() + 21, 3), std::string("\x40\x20\x20", 3));
  EXPECT_EQ(file.find(kMarker), std::string::npos);
  const std::string salt = file.substr(0, 16);

  // A one-element set means each page only ever went through the cipher with that single block
  // count; page 1 uses a different count from every other page.
  EXPECT_EQ(blocks[1], (std::set<uint32_t>{58}));
  for (uint32_t p = 2; p <= pages; ++p) EXPECT_EQ(blocks[p], (std::set<uint32_t>{64})) << p;

  // Every stored page decodes with the password and the file's salt, ending in
  // 32 zeros.
  auto ctx = NewCodecContext(1024, reinterpret_cast<const uint8_t*>(salt.data()), kPassword,
                             sizeof kPassword - 1);
  // Each stored page decodes on its own with just the password, the file's salt and its page
  // number; after decoding in place, the reserved tail is zero.
  for (uint32_t p = 1; p <= pages; ++p) {
    std::string page = file.substr((p - 1) * 1024, 1024);
    auto* bytes = reinterpret_cast<uint8_t*>(page.data());
    ASSERT_NE(CodecPage(*ctx, bytes, p, PageOp::kDecode), nullptr) << p;
    EXPECT_EQ(page.substr(1024 - 32), std::string(32, '\0')) << p;
    if (p == 1) {
      EXPECT_EQ(page.substr(0, 16), std::string(kMagic, 16));
    }
  }

  // Reopened with the password: every row back, and the salt survives further
  // writes.
  Db db = Open(Path(), kPassword);
  EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM imagens"), "20");
  // Codes start at code100, so they stay apart from the twenty rows already there.
  Fill(db.get(), 5, 100);
  EXPECT_EQ(Scalar(db.get(), "PRAGMA integrity_check"), "ok");
  // Closes the connection first, so the salt is checked in the file as it stands after the
  // connection ends.
  db.reset();
  EXPECT_EQ(ReadAll(Path()).substr(0, 16), salt);
}

TEST_F(CodecFormatTest, OpeningWithWrongKeyPlainFileOrNoKeyFails) {
  {
    Db db = Open(Path(), kPassword);
    Fill(db.get(), 3);
  }
  {
    Db plain = Open(Path("plain.sqlite"), "");
    Fill(plain.get(), 3);
  }
  const std::string before = ReadAll(Path());
  struct Case {
    std::string file, key, error;
    int code;
  } cases[] = {
      {"db.sqlite", "another", "Cipher: Invalid password is specified or DB is corrupted",
       kCodecInvalidPassword},
      {"plain.sqlite", kPassword, "Cipher: DB is not encrypted", kCodecNotEncrypted},
  };
  for (const auto& c : cases) {
    Db db = Open(Path(c.file), c.key);
    EXPECT_NE(Exec(db.get(), "SELECT count(*) FROM imagens"), SQLITE_OK) << c.file;
    CodecError e = LastError(db.get());
    EXPECT_EQ(e.has, 1);
    EXPECT_EQ(e.text, c.error);
    EXPECT_EQ(e.code, c.code);
  }
  // With no key the codec is not attached, so SQLite sees no magic string and reports
  // SQLITE_NOTADB itself, and the codec records no error.
  Db nokey = Open(Path(), "");
  EXPECT_EQ(Exec(nokey.get(), "SELECT count(*) FROM imagens"), SQLITE_NOTADB);
  EXPECT_STREQ(sqlite3_errmsg(nokey.get()), "file is not a database");
  EXPECT_EQ(LastError(nokey.get()).has, 0);
  nokey.reset();
  EXPECT_EQ(ReadAll(Path()), before);  // failed reads change nothing
}

// One byte changed in the IV, the ciphertext or the tag of a data page.
TEST_F(CodecFormatTest, DamageIsCaughtOnlyByTheAuthenticatedCiphers) {
  // The default and aes-128 carry a tag; the counter and ECB modes do not. The upper-case prefix
  // also shows the prefix is matched without regard to case.
  struct Case {
    std::string prefix;
    bool caught;
  } cases[] = {{"", true}, {"aes-128:", true}, {"aes-ctr-256:", false}, {"AES-ECB-192:", false}};
  for (const auto& c : cases) {
    // The first byte, a middle byte and the last byte of the page.
    for (size_t at : {size_t{0}, size_t{20}, size_t{1023}}) {
      SCOPED_TRACE(c.prefix + " offset " + std::to_string(at));
      const std::string path = Path("damage.sqlite");
      std::remove(path.c_str());
      const std::string key = c.prefix + kPassword;
      {
        Db db = Open(path, key);
        MustExec(db.get(), "PRAGMA page_size = 1024");
        Fill(db.get(), 3);
      }
      std::string file = ReadAll(path);
      const size_t page = 4;  // an overflow page of the first image
      file[(page - 1) * 1024 + at] ^= 0x01;
      WriteAll(path, file);
      Db db = Open(path, key);
      // The dump text is ignored; only whether the codec recorded an error matters, since a
      // tag-less cipher decodes the altered bytes without complaint.
      Dump(db.get());
      CodecError e = LastError(db.get());
      EXPECT_EQ(e.has, c.caught ? 1 : 0);
      if (c.caught) {
        EXPECT_EQ(e.code, kCodecInvalidPassword);
      }
    }
  }
}

TEST_F(CodecFormatTest, PrefixSelectsCipherLayoutAndName) {
  struct Case {
    std::string key;
    int reserve;
    std::string name;
  } cases[] = {{kPassword, 32, "aes-256"},
               {"aes-192:pw", 32, "aes-192"},
               {"Aes-Ctr-256:pw", 16, "aes-ctr-256"},
               {"aes-ecb-128:pw", 0, "aes-ecb-128"},
               {"blowfish:pw", 32, "aes-256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string path = Path("prefix.sqlite");
    std::remove(path.c_str());
    {
      Db db = Open(path, c.key);
      Fill(db.get(), 2);
      const char* name = nullptr;
      int length = 0;
      EXPECT_EQ(CodecCipherName(db.get(), &name, &length), 0);
      EXPECT_EQ(std::string(name, static_cast<size_t>(length)), c.name);
    }
    std::string file = ReadAll(path);
    EXPECT_EQ(static_cast<uint8_t>(file[20]), c.reserve);
    EXPECT_EQ(file.find(kMarker), std::string::npos);
    Db same = Open(path, c.key);
    EXPECT_EQ(Scalar(same.get(), "SELECT count(*) FROM imagens"), "2");
    const size_t colon = c.key.find(':');
    // For a non-default cipher, the text after the colon alone selects aes-256, which cannot read
    // the file and reports an invalid password.
    if (colon != std::string::npos && c.name != "aes-256") {
      Db bare = Open(path,
                     c.key.substr(colon + 1));  // same text minus the prefix: aes-256
      EXPECT_NE(Exec(bare.get(), "SELECT count(*) FROM imagens"), SQLITE_OK);
      EXPECT_EQ(LastError(bare.get()).code, kCodecInvalidPassword);
    }
  }
}

TEST_F(CodecFormatTest, KeyAttachAndQueriesOnOneHandle) {
  Db db = Open(Path(), "");
  const char* name = nullptr;
  // Starts at -1 so the check below proves the call wrote 0.
  int length = -1;
  EXPECT_EQ(CodecCipherName(db.get(), &name, &length), 1);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(length, 0);

  // A zero-length key is refused with return 1 and a plain SQLITE_ERROR carrying the codec's
  // message.
  EXPECT_EQ(sqlite3_key(db.get(), kPassword, 0), 1);
  EXPECT_STREQ(sqlite3_errmsg(db.get()), "Cipher: Password must be not empty");
  EXPECT_EQ(sqlite3_errcode(db.get()), SQLITE_ERROR);
  // Set to a non-null value so the next check proves CodecGetKey wrote nullptr.
  const void* key = &length;
  CodecGetKey(db.get(), 0, &key, &length);
  EXPECT_EQ(key, nullptr);  // still no codec

  ASSERT_EQ(sqlite3_key(db.get(), kPassword, sizeof kPassword - 1), 0);
  Fill(db.get(), 2);
  EXPECT_EQ(CodecAttach(db.get(), 0, kPassword, sizeof kPassword - 1), 0);
  EXPECT_EQ(LastError(db.get()).has, 0);
  EXPECT_EQ(CodecAttach(db.get(), 0, "other", 5), 1);
  CodecError e = LastError(db.get());
  EXPECT_EQ(e.text, "Cipher: Invalid password is specified");
  EXPECT_EQ(e.code, kCodecInvalidPassword);
  CodecGetKey(db.get(), 0, &key, &length);
  EXPECT_EQ(std::string(static_cast<const char*>(key), static_cast<size_t>(length)), kPassword);
  EXPECT_EQ(CodecCipherName(db.get(), &name, &length), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "aes-256");
  EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM imagens"),
            "2");  // nothing changed
}

TEST_F(CodecFormatTest, FileOpenedAroundTheCodecVfsIsNotKeyed) {
  sqlite3* raw = nullptr;
  // Opened through the "unix" VFS directly, so the codec has no file of its own to key.
  ASSERT_EQ(
      sqlite3_open_v2(Path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
      SQLITE_OK);
  Db db(raw);
  EXPECT_EQ(sqlite3_key(raw, kPassword, sizeof kPassword - 1), 1);
  EXPECT_STREQ(sqlite3_errmsg(raw), "Cipher: the database was not opened through the codec VFS");
}

TEST_F(CodecFormatTest, InMemoryDatabaseWithKeyKeepsWorking) {
  // An in-memory database accepts the key and reports a cipher name, and still refuses a second,
  // different password.
  Db db = Open(":memory:", kPassword);
  Fill(db.get(), 30);
  EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM imagens"), "30");
  const char* name = nullptr;
  int length = 0;
  EXPECT_EQ(CodecCipherName(db.get(), &name, &length), 0);
  EXPECT_EQ(CodecAttach(db.get(), 0, "other", 5), 1);
}

TEST_F(CodecFormatTest, ConnectionRecoversWhenTheDamageIsGone) {
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 10);
  }
  const std::string good = ReadAll(Path());
  const std::string expected = [&] {
    Db db = Open(Path(), kPassword);
    return Dump(db.get());
  }();
  std::string bad = good;
  // Flips one bit at offset 300 of page 6 (index 5).
  bad[5 * 1024 + 300] ^= 0x40;
  WriteAll(Path(), bad);

  Db db = Open(Path(), kPassword);
  // rfind at position 0 is a prefix test: the dump must begin with "error".
  EXPECT_EQ(Dump(db.get()).rfind("error", 0), 0u);
  EXPECT_EQ(LastError(db.get()).code, kCodecInvalidPassword);
  // Restores the good bytes under the same open connection; the next dump must match, so one
  // failed read leaves no lasting failure on the connection.
  WriteAll(Path(), good);
  EXPECT_EQ(Dump(db.get()), expected);
  Fill(db.get(), 2, 500);  // and it still writes
  EXPECT_EQ(Scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST_F(CodecFormatTest, BadFilesFailCleanlyAndStayUnchanged) {
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 10);
  }
  const std::string good = ReadAll(Path());
  std::string random(good.size(), '\0');
  // Deterministic filler of the same size, built from the index alone.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919) >> 3);
  std::string page1 = good;
  page1[200] ^= 0x10;
  // Cases: a file cut just past its middle, filler, page 1 with one flipped byte, and a file of
  // only 50 bytes.
  const std::string cases[] = {good.substr(0, good.size() / 2 + 100), random, page1,
                               good.substr(0, 50)};
  for (const auto& bytes : cases) {
    WriteAll(Path("bad.sqlite"), bytes);
    Db db = Open(Path("bad.sqlite"), kPassword);
    // rfind at 0 returns 0 or npos, so this also asks that the dump start with "error".
    EXPECT_NE(Dump(db.get()).rfind("error", 0), std::string::npos);
    db.reset();
    // Closing after the failure must leave the bad bytes exactly as written.
    EXPECT_EQ(ReadAll(Path("bad.sqlite")), bytes);
  }
}

// Failures of the cipher itself reach the recorded error, not a crash.
TEST_F(CodecFormatTest, CipherFailuresAreRecorded) {
  // A cipher that either throws from Process or reports it was never initialized.
  struct Broken : crypto::TADCipher {
    explicit Broken(bool throws) : throws_(throws) {}
    void Clear() override {}
    void Initialize(const uint8_t*, size_t, const uint8_t*, size_t, int) override {}
    crypto::ProcessStatus Process(const uint8_t*, uint8_t*, bool, uint32_t, uint32_t) override {
      if (throws_) throw std::runtime_error("boom");
      return crypto::ProcessStatus::kNotInitialized;
    }
    bool throws_;
  };
  for (bool throws : {false, true}) {
    // The factory is scoped to one pass of the loop, so the captured flag outlives every call made
    // to it.
    ScopedFactory factory([&](crypto::CipherClass) -> std::unique_ptr<crypto::TADCipher> {
      return std::make_unique<Broken>(throws);
    });
    Db db = Open(Path(throws ? "t.sqlite" : "n.sqlite"), kPassword);
    // The first write already needs the cipher, so the statement fails.
    EXPECT_NE(Exec(db.get(), "CREATE TABLE t(x)"), SQLITE_OK);
    CodecError e = LastError(db.get());
    EXPECT_EQ(e.text, throws ? "Cipher: boom" : "Cipher: Failed to initialize algorythm");
    // A thrown exception and a failed status both map to kCodecCipherFailure, with the exception
    // text after the "Cipher: " prefix.
    EXPECT_EQ(e.code, kCodecCipherFailure);
  }
}

// A page-size change of an existing encrypted file either works or is refused;
// the file never ends up unreadable.
TEST_F(CodecFormatTest, PageSizeChangeByVacuumLeavesAReadableFile) {
  // Both directions: growing the page and shrinking it.
  for (auto [from, to] : {std::pair{1024, 4096}, std::pair{4096, 1024}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const std::string path = Path("resize.sqlite");
    std::remove(path.c_str());
    std::string expected;
    {
      Db db = Open(path, kPassword);
      MustExec(db.get(), "PRAGMA page_size = " + std::to_string(from));
      Fill(db.get(), 10);
      expected = Dump(db.get());
      MustExec(db.get(), "PRAGMA page_size = " + std::to_string(to));
      // The result of VACUUM is ignored on purpose; whether the change is applied or refused, the
      // reopened file must give back the same rows and pass the integrity check.
      Exec(db.get(), "VACUUM");
    }
    Db db = Open(path, kPassword);
    EXPECT_EQ(Dump(db.get()), expected);
    EXPECT_EQ(Scalar(db.get(), "PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace imgsync::codec
