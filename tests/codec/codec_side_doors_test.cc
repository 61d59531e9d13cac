// Ways to a keyed database other than the product's own: key pragmas after a statement or
// after a refusal, copies made by ATTACH, VACUUM INTO and backup, and journals that a cut
// password change or another file left beside it. No secret may reach a file in the clear,
// and no right password may be refused.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "codec/codec.h"
#include "codec/codec_fixture.h"

namespace imgsync::codec {
namespace {

using test_support::ReadAll;
using test_support::WriteAll;

bool Contains(const std::string& file, const std::string& text) {
  return ReadAll(file).find(text) != std::string::npos;
}

class CodecSideDoorTest : public CodecFixture {
 protected:
  // A connection as a client of the extension has it: key pragmas and ATTACH keys enabled.
  static Db OpenAsClient(const std::string& path) {
    Db db = Open(path, "");
    EnableKeyPragmas(db.get());
    EnableAttachKeys(db.get());
    return db;
  }
};

// Runs one pragma and returns its single value, or "error: <message>".
std::string Pragma(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const char* name = sqlite3_column_name(st, 0);
    out = std::string(name != nullptr ? name : "<no name>") + "=" +
          reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? out : std::string("error: ") + sqlite3_errmsg(db);
}

TEST_F(CodecSideDoorTest, AKeyDropsWhatWasReadWithoutItAndKeyPragmasAnswerOneNamedRow) {
  std::string expected;
  {
    Db db = Open(Path(), kPassword);
    Fill(db.get(), 5);
    expected = Dump(db.get());
  }
  for (const bool by_pragma : {true, false}) {
    SCOPED_TRACE(by_pragma ? "PRAGMA key" : "sqlite3_key");
    Db db = OpenAsClient(Path());
    EXPECT_EQ(Exec(db.get(), "SELECT count(*) FROM imagens"), SQLITE_NOTADB);
    if (by_pragma) {
      EXPECT_EQ(Pragma(db.get(), std::string("PRAGMA key='") + kPassword + "'"), "ok=ok");
    } else {
      ASSERT_EQ(sqlite3_key(db.get(), kPassword, static_cast<int>(sizeof kPassword - 1)), 0);
    }
    EXPECT_EQ(Dump(db.get()), expected);
    EXPECT_EQ(Pragma(db.get(), "PRAGMA rekey='another'"), "ok=ok");
    EXPECT_EQ(Pragma(db.get(), std::string("PRAGMA rekey='") + kPassword + "'"), "ok=ok");
  }
}

TEST_F(CodecSideDoorTest, ARefusedKeyBlocksWritesUntilAKeyIsAccepted) {
  // A plain file: every key is refused, and nothing is written to it.
  const std::string plain = Path("plain.sqlite");
  {
    Db db = Open(plain, "");
    MustExec(db.get(), "CREATE TABLE t(a)");
  }
  const std::string before = ReadAll(plain);
  {
    Db db = OpenAsClient(plain);
    EXPECT_NE(Pragma(db.get(), "PRAGMA key='pw'").find("DB is not encrypted"), std::string::npos);
    EXPECT_EQ(Exec(db.get(), std::string("INSERT INTO t VALUES('") + kMarker + "')"),
              SQLITE_READONLY);
    EXPECT_EQ(Exec(db.get(), "CREATE TABLE u(b)"), SQLITE_READONLY);
    EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM t"), "0");  // reading goes on
  }
  EXPECT_TRUE(ReadAll(plain) == before) << "a write after the refused key reached the file";

  // An encrypted file: a wrong key first, then the right one, which lifts the refusal.
  {
    Db db = Open(Path(), kPassword);
    Fill(db.get(), 2);
  }
  Db db = OpenAsClient(Path());
  EXPECT_NE(Pragma(db.get(), "PRAGMA key='wrong'").find("Invalid password"), std::string::npos);
  EXPECT_EQ(Pragma(db.get(), std::string("PRAGMA key='") + kPassword + "'"), "ok=ok");
  Fill(db.get(), 1, 10);
  EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM imagens"), "3");
}

int NoTrace(unsigned, void*, void*, void*) { return 0; }

// Each way of copying a keyed database into another file: the copy is encrypted under the
// key, or it is refused and no plaintext reaches the disk; a plain copy only when asked for
// by name.
TEST_F(CodecSideDoorTest, NoCopyOfAKeyedDatabaseIsWrittenInTheClearUnlessAskedFor) {
  std::string expected;
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 8);
    expected = Dump(db.get());
  }
  const std::string pw = std::string("'") + kPassword + "'";
  struct Case {
    const char* name;
    bool steal_trace;  // another hook takes the trace slot the ATTACH keys rely on
    std::string sql;   // writes "copy.sqlite"
    int want_rc;
    const char* key_of_copy;  // the copy's rows open under it; nullptr: refused
  };
  const Case cases[] = {
      {"ATTACH with a key", false,
       "ATTACH '" + Path("copy.sqlite") +
           "' AS c KEY 'other'; "
           "CREATE TABLE c.imagens AS SELECT * FROM imagens",
       SQLITE_OK, "other"},
      {"ATTACH with a key, trace taken", true,
       "ATTACH '" + Path("copy.sqlite") +
           "' AS c KEY 'other'; "
           "CREATE TABLE c.imagens AS SELECT * FROM imagens",
       SQLITE_CANTOPEN, nullptr},
      {"ATTACH KEY '', plain by name", false,
       "ATTACH '" + Path("copy.sqlite") +
           "' AS c KEY ''; "
           "CREATE TABLE c.imagens AS SELECT * FROM imagens",
       SQLITE_OK, ""},
      {"VACUUM INTO", false, "VACUUM INTO '" + Path("copy.sqlite") + "'", SQLITE_OK, kPassword},
      {"VACUUM INTO, trace taken", true, "VACUUM INTO '" + Path("copy.sqlite") + "'",
       SQLITE_CANTOPEN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("copy.sqlite"));
    {
      Db db = OpenAsClient(Path());
      ASSERT_EQ(Pragma(db.get(), "PRAGMA key=" + pw), "ok=ok");
      if (c.steal_trace) sqlite3_trace_v2(db.get(), SQLITE_TRACE_STMT, NoTrace, nullptr);
      EXPECT_EQ(Exec(db.get(), c.sql) & 0xff, c.want_rc) << sqlite3_errmsg(db.get());
    }
    if (c.key_of_copy == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(Path("copy.sqlite")) &&
                   Contains(Path("copy.sqlite"), kMarker));
      continue;
    }
    const std::string copy = ReadAll(Path("copy.sqlite"));
    EXPECT_EQ(copy.find(kMarker) != std::string::npos, c.key_of_copy[0] == '\0');
    Db reopened = Open(Path("copy.sqlite"), c.key_of_copy);
    EXPECT_EQ(Dump(reopened.get()), expected);
  }

  // A backup into a file without a key: its page 1 carries the cipher's empty envelope.
  Db source = Open(Path(), kPassword);
  Db target = Open(Path("backup.sqlite"), "");
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_NE(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  sqlite3_backup_finish(backup);
  EXPECT_FALSE(Contains(Path("backup.sqlite"), kMarker));

  // The password change's own ATTACH does not need the trace.
  sqlite3_trace_v2(source.get(), SQLITE_TRACE_STMT, NoTrace, nullptr);
  EnableAttachKeys(source.get());
  sqlite3_trace_v2(source.get(), SQLITE_TRACE_STMT, NoTrace, nullptr);
  ASSERT_EQ(sqlite3_rekey(source.get(), "aes-ctr-256:x", 13), 0) << sqlite3_errmsg(source.get());
  source.reset();
  Db rekeyed = Open(Path(), "aes-ctr-256:x");
  EXPECT_EQ(Dump(rekeyed.get()), expected);
}

TEST_F(CodecSideDoorTest, AttachKeysTheCodecCannotSeeWholeAreRefused) {
  {
    Db db = Open(Path(), kPassword);
    Fill(db.get(), 1);
  }
  const std::string with_nul("ab\0cd", 5);
  struct Case {
    const char* name;
    std::function<void(sqlite3_stmt*)> bind;  // binds ?2
    bool opens;
  };
  const Case cases[] = {
      {"bound text", [](sqlite3_stmt* s) { sqlite3_bind_text(s, 2, "abcd", 4, SQLITE_STATIC); },
       false},
      {"bound text holding a NUL",
       [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 2, with_nul.data(), 5, SQLITE_STATIC); }, false},
      {"bound blob holding a NUL",
       [&](sqlite3_stmt* s) { sqlite3_bind_blob(s, 2, with_nul.data(), 5, SQLITE_STATIC); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("other.sqlite"));
    Db db = OpenAsClient(Path());
    ASSERT_EQ(sqlite3_key(db.get(), kPassword, static_cast<int>(sizeof kPassword - 1)), 0);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "ATTACH ?1 AS o KEY ?2", -1, &st, nullptr), SQLITE_OK);
    const std::string other = Path("other.sqlite");
    sqlite3_bind_text(st, 1, other.c_str(), -1, SQLITE_TRANSIENT);
    c.bind(st);
    EXPECT_EQ(sqlite3_step(st) == SQLITE_DONE, c.opens) << sqlite3_errmsg(db.get());
    sqlite3_finalize(st);
  }
  // Literal keys, text and x'hex', are read whole.
  Db db = OpenAsClient(Path());
  ASSERT_EQ(sqlite3_key(db.get(), kPassword, static_cast<int>(sizeof kPassword - 1)), 0);
  MustExec(db.get(), "ATTACH '" + Path("lit1.sqlite") + "' AS a KEY 'ab''cd'");
  MustExec(db.get(), "ATTACH '" + Path("lit2.sqlite") + "' AS b KEY x'6162006364'");
  MustExec(db.get(), "CREATE TABLE a.t(x); CREATE TABLE b.t(x)");
  db.reset();
  Db a = Open(Path("lit1.sqlite"), "ab'cd");
  EXPECT_EQ(Scalar(a.get(), "SELECT count(*) FROM t"), "0");
  Db b = Open(Path("lit2.sqlite"), with_nul);
  EXPECT_EQ(Scalar(b.get(), "SELECT count(*) FROM t"), "0");
}

// Copies of a database file and its journal as a process that died at this moment would
// leave them.
struct Snapshot {
  std::string db, journal;
};

// A cipher that hands on every call and, at the n-th page it encodes while the database's
// journal is hot, takes a snapshot of both files.
class SnapshotCipher : public ForwardingCipher {
 public:
  SnapshotCipher(std::unique_ptr<crypto::TADCipher> inner, std::function<void()>* at_encode)
      : ForwardingCipher(std::move(inner)), at_encode_(at_encode) {}
  crypto::ProcessStatus Process(const uint8_t* src, uint8_t* dst, bool enc, uint32_t page,
                                uint32_t blocks) override {
    if (enc && *at_encode_) (*at_encode_)();
    return ForwardingCipher::Process(src, dst, enc, page, blocks);
  }

 private:
  std::function<void()>* at_encode_;
};

// Journals left beside a database: the one a password change cut short left is played back
// under the old password, which the key check accepts although page 1 is already the new
// one's; any other key, and any journal that is not this file's, is refused with the codec's
// error and leaves both files as they are.
TEST_F(CodecSideDoorTest, KeyChecksAgreeWithTheJournalAndAForeignJournalIsNeverPlayedBack) {
  const std::string cut = Path("cut.sqlite");
  std::string expected;
  {
    Db db = Open(cut, kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 30);
    expected = Dump(db.get());
  }
  // A password change caught after 40 pages of its commit.
  Snapshot change;
  {
    std::function<void()> at_encode;
    ScopedFactory factory([&](crypto::CipherClass cls) -> std::unique_ptr<crypto::TADCipher> {
      return std::make_unique<SnapshotCipher>(crypto::CreateCipher(cls), &at_encode);
    });
    Db db = Open(cut, kPassword);
    MustExec(db.get(), "PRAGMA journal_mode = DELETE");
    int encoded = 0;
    at_encode = [&] {
      const std::string journal = ReadAll(cut + "-journal");
      if (!journal.empty() && journal[0] != 0 && ++encoded == 40) {
        change = {ReadAll(cut), journal};
      }
    };
    ASSERT_EQ(sqlite3_rekey(db.get(), "new", 3), 0);
    at_encode = nullptr;
  }
  ASSERT_FALSE(change.journal.empty()) << "no snapshot with a hot journal was taken";

  // Another database under the same password, and a hot journal of its own.
  const std::string other = Path("other.sqlite");
  Snapshot other_cut;
  {
    Db db = Open(other, kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 30);
  }
  {
    Db db = Open(other, kPassword);
    MustExec(db.get(), "PRAGMA cache_size = 5");
    MustExec(db.get(), "BEGIN");
    MustExec(db.get(), "UPDATE imagens SET IMG_IMAGEM = zeroblob(3000)");
    other_cut = {ReadAll(other), ReadAll(other + "-journal")};
  }
  std::string damaged_check = other_cut.journal;
  damaged_check[100] ^= 0x01;

  struct Case {
    const char* name;
    Snapshot files;
    std::string key;  // "" opens without one
    bool by_pragma;
    std::string want;  // the rows, or the start of the codec's error text
  };
  const std::string old_rows = expected;
  const Case cases[] = {
      {"cut change, old password by pragma", change, kPassword, true, old_rows},
      {"cut change, old password by sqlite3_key", change, kPassword, false, old_rows},
      {"cut change, new password", change, "new", false, "Cipher: Invalid password"},
      {"another file's journal, same password",
       {change.db, other_cut.journal},
       kPassword,
       false,
       "Cipher: The journal beside the database belongs to another file"},
      {"another file's journal, by pragma",
       {change.db, other_cut.journal},
       kPassword,
       true,
       "Cipher: The journal beside the database belongs to another file"},
      {"another file's journal, no key", {change.db, other_cut.journal}, "", false, "error"},
      {"a damaged key check",
       {other_cut.db, damaged_check},
       kPassword,
       false,
       "Cipher: Invalid password"},
      {"a wrong password", change, "wrong", false, "Cipher: Invalid password"},
      {"an empty password", change, "", true, "Cipher: Password must be not empty"},
      {"a non-UTF-8 password", change, "\xff\xfe\x80", false, "Cipher: Invalid password"},
      {"a password of 1 MB", change, std::string(1 << 20, 'k'), false, "Cipher: Invalid password"},
  };
  const std::string path = Path("case.sqlite");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, c.files.db);
    WriteAll(path + "-journal", c.files.journal);
    std::string got;
    {
      Db db = c.by_pragma ? OpenAsClient(path) : Open(path, c.key);
      if (c.by_pragma) {
        const std::string answer = Pragma(db.get(), "PRAGMA key='" + c.key + "'");
        got = answer == "ok=ok" ? Dump(db.get()) : answer.substr(std::string("error: ").size());
      } else {
        got = Dump(db.get());
        const CodecError error = LastError(db.get());
        if (got.rfind("error", 0) == 0 && error.has) got = error.text;
      }
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    if (c.want == old_rows) {
      Db db = Open(path, kPassword);
      EXPECT_EQ(Scalar(db.get(), "PRAGMA integrity_check"), "ok");
    } else {
      EXPECT_TRUE(ReadAll(path) == c.files.db) << "the database was changed";
      EXPECT_TRUE(ReadAll(path + "-journal") == c.files.journal) << "the journal was changed";
    }
  }

  // A journal merely cut short is played back as SQLite plays back a plain file's: the
  // records it still holds, whatever that leaves.
  std::string outcome[2];
  for (const bool keyed : {true, false}) {
    const std::string twin = Path(keyed ? "keyed.sqlite" : "plain.sqlite");
    const std::string key = keyed ? kPassword : "";
    {
      Db db = Open(twin, key);
      MustExec(db.get(), "PRAGMA page_size = 1024");
      MustExec(db.get(), "PRAGMA cache_size = 5");
      Fill(db.get(), 30);
    }
    Snapshot cut_short;
    {
      Db db = Open(twin, key);
      MustExec(db.get(), "PRAGMA cache_size = 5");
      MustExec(db.get(), "BEGIN");
      MustExec(db.get(), "UPDATE imagens SET IMG_IMAGEM = zeroblob(3000)");
      cut_short = {ReadAll(twin), ReadAll(twin + "-journal")};
    }
    WriteAll(twin, cut_short.db);
    WriteAll(twin + "-journal", cut_short.journal.substr(0, cut_short.journal.size() - 100));
    Db db = Open(twin, key);
    outcome[keyed ? 0 : 1] = Scalar(db.get(), "SELECT count(*) FROM imagens") + " / " +
                             Scalar(db.get(), "PRAGMA integrity_check");
    EXPECT_FALSE(std::filesystem::exists(twin + "-journal")) << "the journal was not played back";
  }
  EXPECT_EQ(outcome[0], outcome[1]);
}

}  // namespace
}  // namespace imgsync::codec
