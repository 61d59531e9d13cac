#include "image_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "cli.h"
#include "codec/codec_context.h"
#include "imagedb/database_error.h"
#include "imagedb/image_database.h"
#include "platform/env.h"
#include "platform/terminal.h"

namespace imgsync::imgdb {
namespace {

const char* ImageExtension(const std::string& image) {
  auto starts = [&image](const char* magic, size_t n) {
    return image.size() >= n && std::memcmp(image.data(), magic, n) == 0;
  };
  if (starts("\xff\xd8\xff", 3)) return "jpg";
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts("GIF8", 4)) return "gif";
  if (starts("BM", 2)) return "bmp";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "tif";
  return "bin";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void RequireRegularFile(const std::string& path, const std::string& what) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();
  const std::string article = what.find_first_of("aeiou") == 0 ? "an " : "a ";
  switch (type) {
    case fs::file_type::regular:
      return;
    case fs::file_type::directory:
      throw CommandError(path + ": is a folder, not " + article + what);
    case fs::file_type::fifo:
      throw CommandError(path + ": is a FIFO (named pipe), not " + article + what);
    case fs::file_type::character:
    case fs::file_type::block:
      throw CommandError(path + ": is a device, not " + article + what);
    case fs::file_type::socket:
      throw CommandError(path + ": is a socket, not " + article + what);
    case fs::file_type::not_found:
      throw CommandError(path + ": no such " + what);
    default:
      throw CommandError(path + ": cannot be read as " + article + what +
                         (ec ? " (" + ec.message() + ")" : ""));
  }
}

FileHeader ReadFileHeader(const std::string& path) {
  RequireRegularFile(path, "database file");
  std::error_code ec;
  FileHeader header;
  header.file_size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  uint8_t bytes[100];
  if (!in || !in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    throw CommandError(path + ": too short to be a database (" + std::to_string(header.file_size) +
                       " bytes)");
  }
  header.plain = std::memcmp(bytes, codec::kSqliteMagic, sizeof codec::kSqliteMagic) == 0;
  std::memcpy(header.salt, bytes, sizeof header.salt);
  const uint32_t size = codec::HeaderPageSizeOf(bytes);
  if (codec::IsPageSize(size)) header.page_size = size;
  header.reserved_bytes = bytes[20];
  header.wal = bytes[18] == 2 || bytes[19] == 2;  // the format's write and read versions
  // Bytes 24 and 92 (the change counter, and the counter the page count at 28 was written
  // with) are among those the codec stores in the clear.
  const uint32_t pages = base::GetBE32(bytes + 28);
  if (!header.wal && pages != 0 && base::GetBE32(bytes + 24) == base::GetBE32(bytes + 92)) {
    header.database_pages = pages;
  }
  return header;
}

bool ReadRawPage(std::istream& in, uint32_t page_size, uint32_t page_number, uint8_t* page) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(page_number - 1) * page_size);
  return in && in.read(reinterpret_cast<char*>(page), page_size).good();
}

bool LooksLikeDatabase(const std::string& path) {
  try {
    const FileHeader header = ReadFileHeader(path);
    return header.plain || (header.page_size != 0 && header.file_size >= header.page_size &&
                            header.file_size % header.page_size == 0);
  } catch (const CommandError&) {
    return false;
  }
}

void PlayBackInterruptedWrite(const std::string& path, const base::SecretString& password) {
  // Hot as SQLite sees it: a first byte that is not zero. An emptied journal, which a kill
  // just after a commit can leave, needs no write access and gets none.
  std::ifstream journal(path + "-journal", std::ios::binary);
  char first = 0;
  if (!journal.get(first) || first == 0) return;
  try {
    (void)OpenImageFile(path, password, Access::kWrite);
  } catch (const CommandError&) {
    // A password change to no cipher, cut short, leaves a plain first page over a journal
    // of encrypted ones: the open without a password plays them back, as stored, and then
    // finds the file encrypted again. The caller's own open says what is still wrong.
  }
}

std::unique_ptr<imagedb::Connection> OpenImageFile(const std::string& path,
                                                   const base::SecretString& password,
                                                   Access access, bool allow_plain) {
  platform::Env* env = platform::Env::Default();
  const bool exists = env->FileExists(path);
  if (!exists && (access != Access::kCreate || env->DirectoryExists(path))) {
    RequireRegularFile(path, "database file");
  }
  if (exists && access == Access::kRead) PlayBackInterruptedWrite(path, password);
  bool plain = false;
  bool wal = false;
  if (exists) {
    const FileHeader header = ReadFileHeader(path);
    plain = header.plain;
    wal = header.wal;
    if (plain && !allow_plain) {
      throw CommandError(path + ": the file is not encrypted (imgsync opens encrypted files only)");
    }
  }
  const base::SecretString no_password;
  imagedb::ConnectionSettings settings =
      imagedb::ImageDatabaseSettings(path, plain ? no_password : password);
  // Writes are journaled as imgsync's are: an error or an interruption rolls them back.
  // The open mode keeps its create flag also for kWrite (the file was found above): a
  // re-key that rebuilds the file attaches a new one, and SQLite gives an attached file
  // the main file's open flags.
  if (access == Access::kRead) settings.open_mode = imagedb::OpenMode::kReadOnly;
  if (access == Access::kRead && wal) {
    // A reader of a log needs the log's shared index, which a read-only connection in the
    // exclusive locking mode cannot build; and it must not take the file out of its mode,
    // which needs a write.
    settings.locking_mode = imagedb::LockingMode::kNormal;
    settings.journal_mode = imagedb::JournalMode::kWal;
  }
  auto connection = std::make_unique<imagedb::Connection>();
  connection->Configure(std::move(settings));
  try {
    connection->Open();
    // Reads page 1 and the schema: a wrong password shows here, not halfway
    // through.
    auto probe = connection->Prepare("SELECT count(*) FROM sqlite_schema");
    (void)connection->Step(probe.get());
    probe.reset();
    if (access == Access::kCreate) connection->ExecSQL(imagedb::kImageTableStatement);
  } catch (const imagedb::DatabaseError& e) {
    throw CommandError(path + ": " + e.what());
  }
  return connection;
}

std::string ExportFileName(const std::string& code_utf8, const std::string& image) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (size_t i = 0; i < code_utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(code_utf8[i]);
    if (c < 0x20 || c == 0x7f || c == '%' || c == '/' || c == '\\' || (i == 0 && c == '.')) {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    } else {
      name += static_cast<char>(c);
    }
  }
  return name + "." + ImageExtension(image);
}

std::string FitFileName(const std::string& name, const std::string& code_utf8, size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a: stable across builds and platforms
  for (char c : code_utf8) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  const size_t dot = name.rfind('.');
  const std::string tail =
      std::string("~") + hex + (dot == std::string::npos ? "" : name.substr(dot));
  const size_t budget = max_bytes > tail.size() ? max_bytes - tail.size() : 0;
  size_t keep = 0;
  while (keep < name.size()) {
    size_t unit = 1;
    const auto c = static_cast<unsigned char>(name[keep]);
    if (c == '%') {
      unit = 3;
    } else if (c >= 0xC0) {
      while (keep + unit < name.size() &&
             (static_cast<unsigned char>(name[keep + unit]) & 0xC0) == 0x80) {
        ++unit;
      }
    }
    if (keep + unit > budget) break;
    keep += unit;
  }
  return name.substr(0, keep) + tail;
}

std::optional<std::string> CodeFromFileName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  std::string code;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 &&
        HexValue(name[i + 2]) >= 0) {
      code += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
      i += 2;
    } else {
      code += name[i];
    }
  }
  if (code.empty()) return std::nullopt;
  return code;
}

size_t Utf8Length(const std::string& text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

imagedb::DateTime DateTimeFromEpoch(std::time_t t, int millisecond) {
  const platform::LocalTime local = platform::Env::Default()->ToLocalTime(t);
  return imagedb::EncodeDateTime(local.year, local.month, local.day, local.hour, local.minute,
                                 local.second, millisecond)
      .value_or(0.0);
}

std::optional<std::time_t> EpochFromDateTime(imagedb::DateTime value, int* millisecond) {
  if (!std::isfinite(value)) return std::nullopt;
  platform::LocalTime local = imagedb::DecodeDateTime(value);
  *millisecond = local.millisecond;
  local.millisecond = 0;
  return platform::LocalTimeToEpoch(local);
}

RunPlanner::RunPlanner(imagedb::Connection* dest) {
  has_table_ = dest != nullptr && HasImageTable(*dest);
  migrates_ = has_table_ && !HasImageColumn(*dest, kLastEditColumn);
  if (migrates_) {
    const platform::LocalTime now = platform::Env::Default()->Now();
    stamp_ = imagedb::EncodeDateTime(now.year, now.month, now.day, now.hour, now.minute,
                                     now.second - now.second % 2)
                 .value_or(0.0);
  }
  if (!has_table_) return;
  lookup_.SetConnection(dest);
  lookup_.SetText(migrates_ ? "Select 1 from imagens where IMG_CODIGO = ?; "
                            : imagedb::kLastEditLookupStatement);
}

sync::RowAction RunPlanner::Decide(const std::string& code, imagedb::DateTime source_time,
                                   imagedb::DateTime* dest_time) {
  bool exists = false;
  *dest_time = 0;
  if (has_table_) {
    lookup_.Close();
    lookup_.SetParamUtf8(1, code);
    lookup_.Open();
    exists = !lookup_.IsEmpty();
    if (exists) *dest_time = migrates_ ? stamp_ : lookup_.FieldByName(kLastEditColumn).AsDateTime();
  }
  return sync::DecideRowAction(exists, source_time, *dest_time);
}

}  // namespace imgsync::imgdb
