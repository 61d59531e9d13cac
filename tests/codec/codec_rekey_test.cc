// Password changes: every page re-encoded under the new password (and cipher),
// the rows intact, the file opening only under the new password afterwards.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "codec/codec_context.h"
#include "codec/codec_fixture.h"

namespace imgsync::codec {
namespace {

using test_support::ReadAll;
using test_support::WriteAll;

using CodecRekeyTest = CodecFixture;

struct RekeyCase {
  std::string from;  // "" = plain file
  std::string to;    // "" = remove the encryption
  int reserve;       // header byte 20 afterwards
};

TEST_F(CodecRekeyTest, ChangesPasswordAndCipherInBothReserveDirections) {
  const RekeyCase cases[] = {
      {"", kPassword, 32},                // encrypt a plain file
      {kPassword, "", 0},                 // decrypt
      {kPassword, "another one", 32},     // new password, same cipher
      {kPassword, "aes-ctr-256:pw", 16},  // shrink the envelope
      {"aes-ctr-256:pw", kPassword, 32},  // grow it
      {"aes-ecb-256:pw", "aes-ctr-128:x", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.from + "' -> '" + c.to + "'");
    const std::string path = Path("rekey.sqlite");
    std::remove(path.c_str());
    std::string expected;
    {
      Db db = Open(path, c.from);
      MustExec(db.get(), "PRAGMA page_size = 1024");
      Fill(db.get(), 30);
      MustExec(db.get(), "CREATE INDEX edits ON imagens(IMG_LASTEDIT)");
      MustExec(db.get(), "CREATE VIEW codes AS SELECT IMG_CODIGO FROM imagens");
      MustExec(db.get(), "PRAGMA user_version = 7");
      MustExec(db.get(),
               "DELETE FROM imagens WHERE rowid % 4 = 0");  // leave free pages
      expected = Dump(db.get());
      ASSERT_EQ(sqlite3_rekey(db.get(), c.to.data(), static_cast<int>(c.to.size())), SQLITE_OK)
          << sqlite3_errmsg(db.get());
      EXPECT_EQ(Dump(db.get()), expected);  // the same handle goes on working
      Fill(db.get(), 2, 900);
      expected = Dump(db.get());
    }
    const std::string file = ReadAll(path);
    EXPECT_EQ(static_cast<uint8_t>(file[20]), c.reserve);
    EXPECT_EQ(file.substr(0, 16) == std::string(kMagic, 16), c.to.empty());
    EXPECT_EQ(file.find(kMarker) == std::string::npos, !c.to.empty());

    Db db = Open(path, c.to);
    EXPECT_EQ(Dump(db.get()), expected);
    EXPECT_EQ(Scalar(db.get(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM codes"),
              Scalar(db.get(), "SELECT count(*) FROM imagens"));
    EXPECT_EQ(Scalar(db.get(), "PRAGMA user_version"), "7");
    const char* name = nullptr;
    int length = 0;
    EXPECT_EQ(CodecCipherName(db.get(), &name, &length), c.to.empty() ? 1 : 0);
    db.reset();
    if (!c.from.empty() || !c.to.empty()) {
      Db old = Open(path, c.from);
      EXPECT_NE(Exec(old.get(), "SELECT count(*) FROM imagens"), SQLITE_OK);
    }
  }
}

TEST_F(CodecRekeyTest, SamePasswordKeepsSaltAndRewritesEveryPage) {
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 20);
  }
  const std::string before = ReadAll(Path());
  {
    Db db = Open(Path(), kPassword);
    ASSERT_EQ(sqlite3_rekey(db.get(), kPassword, sizeof kPassword - 1), SQLITE_OK);
  }
  const std::string after = ReadAll(Path());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 16), before.substr(0, 16));
  for (size_t page = 1; page <= after.size() / 1024; ++page) {
    const size_t iv = page == 1 ? 96 : (page - 1) * 1024;  // each region starts with its IV
    EXPECT_NE(after.substr(iv, 16), before.substr(iv, 16)) << page;
  }
}

TEST_F(CodecRekeyTest, EdgeCasesOfTheHandle) {
  EXPECT_EQ(sqlite3_rekey(nullptr, "x", 1), 1);
  {
    Db plain = Open(Path(), "");
    Fill(plain.get(), 2);
    EXPECT_EQ(sqlite3_rekey(plain.get(), "", 0),
              SQLITE_OK);  // plain stays plain
  }
  EXPECT_EQ(ReadAll(Path()).substr(0, 16), std::string(kMagic, 16));
  Db memory = Open(":memory:", kPassword);
  Fill(memory.get(), 3);
  EXPECT_EQ(sqlite3_rekey(memory.get(), "other", 5), SQLITE_OK);
  EXPECT_EQ(Scalar(memory.get(), "SELECT count(*) FROM imagens"), "3");
}

// Fails the first encryption of page 10 or later under one password, as a full
// disk would fail one write; later ones succeed (so a rollback could write
// new-password pages).
class FailingCipher : public ForwardingCipher {
 public:
  FailingCipher(std::unique_ptr<crypto::TADCipher> inner, std::string poison, bool* armed)
      : ForwardingCipher(std::move(inner)), poison_(std::move(poison)), armed_(armed) {}
  void Initialize(const uint8_t* p, size_t n, const uint8_t* s, size_t sn, int bits) override {
    poisoned_ = std::string(reinterpret_cast<const char*>(p), n) == poison_;
    ForwardingCipher::Initialize(p, n, s, sn, bits);
  }
  crypto::ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool enc, uint32_t page,
                                uint32_t blocks) override {
    if (enc && poisoned_ && page >= 10 && *armed_) {
      *armed_ = false;
      return crypto::ProcessStatus::kNotInitialized;
    }
    return ForwardingCipher::Process(src, dst, enc, page, blocks);
  }

 private:
  std::string poison_;
  bool* armed_;
  bool poisoned_ = false;
};

// A change that fails leaves the file readable with the old password only:
// journal images and the pages a rollback writes back are encoded with it.
TEST_F(CodecRekeyTest, FailedChangeKeepsTheOldPassword) {
  struct Case {
    std::string from, to;
    bool fail_in_cipher;  // else: a statement still reading makes the change
                          // refuse to start
  } cases[] = {{kPassword, "another", true},
               {"aes-ctr-128:x", "another", true},
               {kPassword, "another", false},
               {kPassword, "aes-ctr-128:x", false},
               {kPassword, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const std::string path = Path("failed.sqlite");
    std::remove(path.c_str());
    std::string expected;
    {
      Db db = Open(path, c.from);
      MustExec(db.get(), "PRAGMA page_size = 1024");
      Fill(db.get(), 30);
      expected = Dump(db.get());
    }
    bool armed = true;
    std::optional<ScopedFactory> failing;
    failing.emplace([&](crypto::CipherClass cls) -> std::unique_ptr<crypto::TADCipher> {
      return std::make_unique<FailingCipher>(crypto::CreateCipher(cls), c.to, &armed);
    });
    Db db = Open(path, c.from);
    MustExec(db.get(), "PRAGMA journal_mode = DELETE");
    MustExec(db.get(), "PRAGMA cache_size = 5");
    sqlite3_stmt* reading = nullptr;
    if (!c.fail_in_cipher) {
      ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT * FROM imagens", -1, &reading, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
    }
    EXPECT_NE(sqlite3_rekey(db.get(), c.to.data(), static_cast<int>(c.to.size())), SQLITE_OK);
    EXPECT_NE(std::string(sqlite3_errmsg(db.get())).find("Cipher: failed to"), std::string::npos)
        << sqlite3_errmsg(db.get());
    sqlite3_finalize(reading);
    failing.reset();
    EXPECT_EQ(Dump(db.get()), expected);
    Fill(db.get(), 1, 700);  // written under the old password
    MustExec(db.get(), "DELETE FROM imagens WHERE IMG_CODIGO = 'code700'");
    db.reset();
    Db reopened = Open(path, c.from);
    EXPECT_EQ(Dump(reopened.get()), expected);
    EXPECT_EQ(Scalar(reopened.get(), "PRAGMA integrity_check"), "ok");
  }
}

// The rebuild file of a change that needs fewer reserved bytes: created with the database's
// permissions (it holds the rows, if only under a one-time key), gone when the change ends,
// and a leftover of a change cut short removed by the next connection that writes with the
// right key, never by one with a wrong key.
TEST_F(CodecRekeyTest, RebuildFileTakesTheDatabasesModeAndALeftoverGoesWithTheNextWrite) {
  const std::string path = Path("mode.sqlite");
  const std::string rebuild = path + "-rekey";
  {
    Db db = Open(path, kPassword);
    Fill(db.get(), 20);
  }
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const mode_t old_umask = umask(022);
  std::optional<mode_t> seen;
  {
    Db db = Open(path, kPassword);
    struct Probe {
      std::string file;
      std::optional<mode_t>* mode;
    } probe{rebuild, &seen};
    sqlite3_progress_handler(
        db.get(), 50,
        [](void* arg) {
          auto* p = static_cast<Probe*>(arg);
          struct stat st;
          if (!p->mode->has_value() && stat(p->file.c_str(), &st) == 0) {
            *p->mode = st.st_mode & 0777;
          }
          return 0;
        },
        &probe);
    const std::string to = "aes-ctr-256:pw";
    ASSERT_EQ(sqlite3_rekey(db.get(), to.data(), static_cast<int>(to.size())), SQLITE_OK);
  }
  umask(old_umask);
  ASSERT_TRUE(seen.has_value()) << "the rebuild file was never seen";
  EXPECT_EQ(*seen, mode_t{0600});
  EXPECT_FALSE(std::filesystem::exists(rebuild));

  // A leftover: a wrong key neither reads nor removes it; the right key's first write does.
  WriteAll(rebuild, "left by a change cut short");
  {
    Db wrong = Open(path, kPassword);
    EXPECT_NE(Exec(wrong.get(), "INSERT INTO imagens VALUES ('x', NULL, NULL)"), SQLITE_OK);
  }
  EXPECT_TRUE(std::filesystem::exists(rebuild));
  {
    Db right = Open(path, "aes-ctr-256:pw");
    EXPECT_EQ(Scalar(right.get(), "SELECT count(*) FROM imagens"), "20");
    EXPECT_TRUE(std::filesystem::exists(rebuild));  // reading alone leaves it
    MustExec(right.get(), "INSERT INTO imagens VALUES ('x', NULL, NULL)");
  }
  EXPECT_FALSE(std::filesystem::exists(rebuild));
}

}  // namespace
}  // namespace imgsync::codec
