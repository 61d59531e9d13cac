// The bytes on disk of image databases that the program itself writes: the built binary
// and the connection layer, each page decoded with nothing but the cipher, the file's salt
// and the image-database password.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "crypto/cipher.h"
#include "e2e/image_db.h"
#include "environment/image_password.h"
#include "imagedb/connection.h"
#include "imagedb/image_database.h"
#include "support/db_fixture.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace imgsync {
namespace {

using test_support::ReadAll;
using test_support::TempDir;

constexpr size_t kPageSize = 1024;
constexpr size_t kSaltSize = 16;
// Page 1 keeps the database header (bytes 16-95) readable; only the rest is encrypted.
constexpr size_t kPage1PlainBytes = 96;
constexpr size_t kReservedBytes = 32;

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Checks the header and decodes every page of path as the codec must have stored it: the
// salt in bytes 0-15, aes-256 with its authentication tag in the 32 reserved bytes.
void ExpectEncryptedImageDatabase(const std::string& path) {
  SCOPED_TRACE(path);
  const std::string file = ReadAll(path);
  ASSERT_GE(file.size(), 2 * kPageSize);
  ASSERT_EQ(file.size() % kPageSize, 0u);
  const size_t pages = file.size() / kPageSize;

  EXPECT_NE(file.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(static_cast<uint8_t>(file[16]) << 8 | static_cast<uint8_t>(file[17]), 1024);
  EXPECT_EQ(static_cast<uint8_t>(file[20]), kReservedBytes);
  EXPECT_EQ(BigEndian32(file, 28), pages) << "database size in the header";

  crypto::CipherClass cls = crypto::CipherClass::kNone;
  int key_size = 0;
  size_t prefix = 0;
  ASSERT_TRUE(crypto::FindCipherByPrefix("aes-256:", 8, &cls, &key_size, &prefix));
  ASSERT_EQ(cls, crypto::CipherClass::kAES);
  ASSERT_EQ(key_size * 8, 256);
  const std::unique_ptr<crypto::TADCipher> cipher = crypto::CreateCipher(cls);
  ASSERT_NE(cipher, nullptr);
  const base::SecretString password = environment::ImageDatabasePassword();
  cipher->Initialize(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                     reinterpret_cast<const uint8_t*>(file.data()), kSaltSize, 256);

  std::vector<uint8_t> plain(kPageSize);
  const auto* stored = reinterpret_cast<const uint8_t*>(file.data());
  for (uint32_t page = 1; page <= pages; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const uint8_t* in = stored + (page - 1) * kPageSize;
    std::fill(plain.begin(), plain.end(), 0xAA);
    const size_t offset = page == 1 ? kPage1PlainBytes : 0;
    const uint32_t blocks = page == 1 ? 58 : 64;  // 928 and 1024 bytes
    ASSERT_EQ(cipher->Process(in + offset, plain.data() + offset, false, page, blocks),
              crypto::ProcessStatus::kDone);
    EXPECT_EQ(std::memcmp(plain.data() + kPageSize - kReservedBytes,
                          std::string(kReservedBytes, '\0').data(), kReservedBytes),
              0)
        << "reserved bytes";
    if (page == 1) {
      // The schema table's b-tree page header follows the database header.
      EXPECT_TRUE(plain[100] == 0x0D || plain[100] == 0x05) << int{plain[100]};
    }
  }
}

void Exec(imagedb::Connection& connection, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "") << " in " << sql;
}

// Rows whose images span several pages, so overflow pages are written too.
void AddRows(imagedb::Connection& connection, int first, int count, const char* last_edit) {
  for (int i = first; i < first + count; ++i) {
    Exec(connection, "INSERT OR REPLACE INTO Imagens VALUES ('C" + std::to_string(i) + "', '" +
                         last_edit + "', randomblob(" + std::to_string(1500 + 700 * i) + "))");
  }
}

TEST(EncryptedFileFormat, EveryPageThatImgsyncAndTheConnectionLayerWriteIsEncrypted) {
  TempDir dir;
  const std::string source = dir.File("Origem.sqlite"), dest = dir.File("Destino.sqlite");
  {
    auto s = test_support::OpenImageDb(source);
    ASSERT_TRUE(s && s->active());
    const char* name = nullptr;
    int length = 0;
    ASSERT_EQ(codec::CodecCipherName(s->handle(), &name, &length), 0);
    EXPECT_STREQ(name, "aes-256");
    AddRows(*s, 0, 6, "2024-01-02 10:20:30.400");
  }
  // An empty destination: every page of it comes from the binary.
  test_support::WriteAll(dest, "");
  const test_support::RunResult first = test_support::RunImgsync({source, dest});
  ASSERT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.out.ends_with("Processo concluido com sucesso\n")) << first.out << first.err;
  ExpectEncryptedImageDatabase(source);
  ExpectEncryptedImageDatabase(dest);
  EXPECT_EQ(test_support::ReadImageRows(dest).size(), 6u);

  // A second run that overwrites and adds rows keeps the file's salt.
  const std::string before = ReadAll(dest);
  {
    auto s = test_support::OpenImageDb(source);
    ASSERT_TRUE(s && s->active());
    AddRows(*s, 4, 4, "2024-03-04 05:06:07.800");
  }
  const test_support::RunResult second = test_support::RunImgsync({source, dest});
  ASSERT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.out.ends_with("Processo concluido com sucesso\n")) << second.out;
  const std::string after = ReadAll(dest);
  EXPECT_NE(after, before);
  EXPECT_EQ(after.substr(0, kSaltSize), before.substr(0, kSaltSize));
  ExpectEncryptedImageDatabase(dest);
  EXPECT_EQ(test_support::ReadImageRows(dest), test_support::ReadImageRows(source));
}

}  // namespace
}  // namespace imgsync
