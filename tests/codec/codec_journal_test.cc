// Page images in rollback journals and write-ahead logs: encoded on disk,
// played back through the codec by the next opener.
#include <cstdio>

#include "codec/codec_fixture.h"

namespace imgsync::codec {
namespace {

using test_support::ReadAll;
using test_support::WriteAll;

using CodecJournalTest = CodecFixture;

// A writer killed in the middle of a transaction leaves a hot journal and a
// database file that already holds some of the new pages (spilled from a small
// cache).
TEST_F(CodecJournalTest, HotJournalIsPlayedBackThroughTheCodec) {
  std::string expected;
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 40);
    expected = Dump(db.get());
  }
  const std::string committed = ReadAll(Path());
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA journal_mode = DELETE");
    MustExec(db.get(), "PRAGMA cache_size = 5");
    MustExec(db.get(), "BEGIN");
    MustExec(db.get(), "UPDATE imagens SET IMG_IMAGEM = zeroblob(3000), IMG_LASTEDIT = 'x'");
    MustExec(db.get(), "INSERT INTO imagens VALUES('new', 'y', zeroblob(9000))");
    const std::string journal = ReadAll(Path() + "-journal");
    ASSERT_GT(journal.size(), 40u * 1024);
    EXPECT_EQ(journal.find(kMarker),
              std::string::npos);  // the old images, encoded
    const std::string spilled = ReadAll(Path());
    ASSERT_NE(spilled, committed);
    for (const char* copy : {"keyed.sqlite", "keyless.sqlite"}) {
      WriteAll(Path(copy), spilled);
      WriteAll(Path(copy) + "-journal", journal);
    }
  }  // the transaction is rolled back here; the copies keep the interrupted
     // state

  Db keyed = Open(Path("keyed.sqlite"), kPassword);
  EXPECT_EQ(Dump(keyed.get()), expected);
  EXPECT_EQ(Scalar(keyed.get(), "PRAGMA integrity_check"), "ok");

  // An opener without the key plays the journal back as stored (its checksums
  // are over the stored images), so the file is whole again for the next opener
  // with the key.
  {
    Db keyless = Open(Path("keyless.sqlite"), "");
    EXPECT_EQ(Exec(keyless.get(), "SELECT count(*) FROM imagens"), SQLITE_NOTADB);
  }
  EXPECT_EQ(ReadAll(Path("keyless.sqlite")).size(), committed.size());
  Db restored = Open(Path("keyless.sqlite"), kPassword);
  EXPECT_EQ(Dump(restored.get()), expected);
  EXPECT_EQ(Scalar(restored.get(), "PRAGMA integrity_check"), "ok");
}

// Every cipher family, the tag-less ones too, which decode a journal image under any key
// without noticing: a hot journal is played back only under the key that wrote it. Any
// other key is refused with the codec's error and changes neither file, so the right key
// still finds the rows afterwards.
TEST_F(CodecJournalTest, HotJournalIsPlayedBackOnlyUnderTheKeyThatWroteIt) {
  struct Case {
    const char* key;
    const char* other;
  };
  const Case cases[] = {{"pw", "other"},
                        {"aes-ctr-256:pw", "aes-ctr-256:other"},
                        {"aes-ctr-256:pw", "pw"},
                        {"aes-ecb-256:pw", "aes-ecb-256:other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " opened with " + c.other);
    const std::string path = Path("hot.sqlite");
    std::remove(path.c_str());
    std::string expected;
    {
      Db db = Open(path, c.key);
      MustExec(db.get(), "PRAGMA page_size = 1024");
      Fill(db.get(), 30);
      expected = Dump(db.get());
    }
    std::string spilled, journal;
    {
      Db db = Open(path, c.key);
      MustExec(db.get(), "PRAGMA journal_mode = DELETE");
      MustExec(db.get(), "PRAGMA cache_size = 5");
      MustExec(db.get(), "BEGIN");
      MustExec(db.get(), "UPDATE imagens SET IMG_IMAGEM = zeroblob(3000)");
      spilled = ReadAll(path);
      journal = ReadAll(path + "-journal");
    }
    WriteAll(path, spilled);
    WriteAll(path + "-journal", journal);
    {
      Db wrong = Open(path, c.other);
      EXPECT_NE(Exec(wrong.get(), "SELECT count(*) FROM imagens"), SQLITE_OK);
      EXPECT_EQ(LastError(wrong.get()).code, kCodecInvalidPassword);
    }
    EXPECT_TRUE(ReadAll(path) == spilled) << "the wrong key changed the database";
    EXPECT_TRUE(ReadAll(path + "-journal") == journal) << "the wrong key changed the journal";
    Db right = Open(path, c.key);
    EXPECT_EQ(Dump(right.get()), expected);
    EXPECT_EQ(Scalar(right.get(), "PRAGMA integrity_check"), "ok");
  }
}

// The codec gathers journal writes before they reach the file. Without syncs SQLite counts
// on its writes reaching the system in the order it made them, so a process that dies at
// any moment leaves every overwritten page's record in the journal: the files as the
// system holds them after each statement of a spilling transaction play back whole.
TEST_F(CodecJournalTest, WithoutSyncsEveryPageOverwrittenHasItsRecordInTheJournalFile) {
  std::string expected;
  {
    Db db = Open(Path(), kPassword);
    MustExec(db.get(), "PRAGMA page_size = 1024");
    Fill(db.get(), 40);
    expected = Dump(db.get());
  }
  Db db = Open(Path(), kPassword);
  MustExec(db.get(), "PRAGMA journal_mode = DELETE");
  MustExec(db.get(), "PRAGMA synchronous = OFF");
  MustExec(db.get(), "PRAGMA cache_size = 5");
  MustExec(db.get(), "BEGIN");
  for (int i = 0; i < 40; i += 3) {
    SCOPED_TRACE(i);
    MustExec(db.get(),
             "UPDATE imagens SET IMG_IMAGEM = randomblob(2600), IMG_LASTEDIT = 'x' "
             "WHERE IMG_CODIGO = 'code" +
                 std::to_string(i) + "'");
    const std::string copy = Path("died-" + std::to_string(i) + ".sqlite");
    WriteAll(copy, ReadAll(Path()));
    WriteAll(copy + "-journal", ReadAll(Path() + "-journal"));
    Db died = Open(copy, kPassword);
    EXPECT_EQ(Dump(died.get()), expected);
    EXPECT_EQ(Scalar(died.get(), "PRAGMA integrity_check"), "ok");
  }
}

TEST_F(CodecJournalTest, WalFramesAreEncodedAndRecovered) {
  std::string expected;
  Db writer = Open(Path(), kPassword);
  MustExec(writer.get(), "PRAGMA page_size = 1024");
  ASSERT_EQ(Scalar(writer.get(), "PRAGMA journal_mode = WAL"), "wal");
  MustExec(writer.get(), "PRAGMA wal_autocheckpoint = 0");
  MustExec(writer.get(), "PRAGMA cache_size = 5");
  Fill(writer.get(), 30);
  MustExec(writer.get(), "UPDATE imagens SET IMG_LASTEDIT = 'changed' WHERE rowid % 3 = 0");
  expected = Dump(writer.get());
  const std::string wal = ReadAll(Path() + "-wal");
  ASSERT_GT(wal.size(), 30u * 1024);
  EXPECT_EQ(wal.find(kMarker), std::string::npos);
  EXPECT_EQ(wal.find("changed"), std::string::npos);
  WriteAll(Path("copy.sqlite"), ReadAll(Path()));
  WriteAll(Path("copy.sqlite") + "-wal", wal);

  // Another connection reads the log of the live one; a fresh opener recovers
  // the copy.
  Db reader = Open(Path(), kPassword);
  EXPECT_EQ(Dump(reader.get()), expected);
  Db recovered = Open(Path("copy.sqlite"), kPassword);
  EXPECT_EQ(Dump(recovered.get()), expected);
  EXPECT_EQ(Scalar(recovered.get(), "PRAGMA integrity_check"), "ok");
  Db wrong = Open(Path("copy.sqlite"), "other");
  EXPECT_NE(Exec(wrong.get(), "SELECT count(*) FROM imagens"), SQLITE_OK);
  EXPECT_EQ(LastError(wrong.get()).code, kCodecInvalidPassword);

  // Checkpointed into the database file, the pages stay encoded there.
  MustExec(writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(ReadAll(Path()).find("changed"), std::string::npos);
  writer.reset();
  reader.reset();
  Db reopened = Open(Path(), kPassword);
  EXPECT_EQ(Dump(reopened.get()), expected);
}

}  // namespace
}  // namespace imgsync::codec
