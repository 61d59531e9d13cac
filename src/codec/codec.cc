// The codec's entry points: attaching a key to a database of a handle (sqlite3_key,
// CodecAttach), the questions about it (key, cipher name, last error), and the two ways the
// codec reaches a handle from outside a statement: the contexts of databases without a file of
// the codec VFS, and the handle's error message.
#include "codec/codec.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "codec/codec_context.h"
#include "codec/codec_internal.h"
#include "codec/file_state.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec {
namespace {

// Serialises every attach of the process.
std::mutex& AttachMutex() {
  static std::mutex mu;
  return mu;
}

// Contexts of databases that have no file of the codec VFS (in-memory and temporary ones). Their
// pages never reach a file, so nothing is encoded; the context only answers the key, cipher-name
// and attach questions. An entry lives until its connection closes.
class DetachedContexts {
 public:
  static DetachedContexts& Get() {
    static DetachedContexts* instance = new DetachedContexts;  // lives to process exit
    return *instance;
  }

  CodecContext* Find(sqlite3* db, int index) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = contexts_.find(db);
    if (it == contexts_.end()) return nullptr;
    auto found = it->second.find(index);
    return found == it->second.end() ? nullptr : found->second.get();
  }

  void Install(sqlite3* db, int index, std::unique_ptr<CodecContext> ctx) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = contexts_.find(db) == contexts_.end();
      contexts_[db][index] = std::move(ctx);
    }
    if (first) {
      // The function's destructor runs when the connection closes: the entry goes with it.
      sqlite3_create_function_v2(db, "imgsync_codec_lifetime", 0, SQLITE_UTF8, db, Noop, nullptr,
                                 nullptr, Release);
    }
  }

 private:
  static void Noop(sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_null(c); }
  static void Release(void* db) {
    DetachedContexts& self = Get();
    std::lock_guard<std::mutex> lock(self.mu_);
    self.contexts_.erase(static_cast<sqlite3*>(db));
  }

  std::mutex mu_;
  std::map<sqlite3*, std::map<int, std::unique_ptr<CodecContext>>> contexts_;
};

// Sets a handle's error message the only way the public API allows: a statement that fails with it.
// The function is registered once per connection while no statement runs (SQLite refuses to
// register functions under active statements) and lives as long as it.
class ErrorChannels {
 public:
  static ErrorChannels& Get() {
    static ErrorChannels* instance = new ErrorChannels;  // lives to process exit
    return *instance;
  }

  bool Ensure(sqlite3* db) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (messages_.count(db) > 0) return true;
    }
    if (sqlite3_create_function_v2(db, "imgsync_codec_error", 0, SQLITE_UTF8, db, Raise, nullptr,
                                   nullptr, Release) != SQLITE_OK) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    messages_[db];
    return true;
  }

  void Set(sqlite3* db, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    messages_[db] = message;
  }

 private:
  static void Raise(sqlite3_context* c, int, sqlite3_value**) {
    ErrorChannels& self = Get();
    std::string message;
    {
      std::lock_guard<std::mutex> lock(self.mu_);
      message = self.messages_[static_cast<sqlite3*>(sqlite3_user_data(c))];
    }
    sqlite3_result_error(c, message.c_str(), -1);
  }
  static void Release(void* db) {
    ErrorChannels& self = Get();
    std::lock_guard<std::mutex> lock(self.mu_);
    self.messages_.erase(static_cast<sqlite3*>(db));
  }

  std::mutex mu_;
  std::map<sqlite3*, std::string> messages_;
};

int AttachLocked(sqlite3* db, int index, const void* key, int key_length) {
  if (!internal::HasDatabase(db, index)) return 0;
  MainFile* file = MainFileOf(db, sqlite3_db_name(db, index));
  CodecContext* existing = internal::FindContext(db, index);
  uint32_t page_size = file != nullptr ? file->HeaderPageSize() : 0;
  if (!IsPageSize(page_size)) page_size = 4096;
  if (existing != nullptr) {
    existing->page_size = page_size;
    if (existing->read.key_size != 0) {
      if (key != nullptr &&
          existing->read.password.view() ==
              std::string_view(static_cast<const char*>(key),
                               static_cast<size_t>(key_length > 0 ? key_length : 0))) {
        return 0;
      }
      RecordError(*existing, kOtherPassword);
      return 1;
    }
  }
  if (key == nullptr || key_length <= 0) return 0;

  const char* db_file = sqlite3_db_filename(db, sqlite3_db_name(db, index));
  if (file == nullptr && db_file != nullptr && db_file[0] != '\0') {
    // A file that does not go through the codec VFS would silently stay plain.
    internal::SetHandleError(db, "the database was not opened through the codec VFS");
    return 1;
  }
  const auto length = static_cast<size_t>(key_length);
  int reserve = 0;
  if (file != nullptr) {
    uint8_t salt[kSaltLength];
    const bool has_salt = file->ReadRaw(salt, kSaltLength, 0);
    reserve = internal::KeyMainFile(*file, has_salt ? salt : nullptr, page_size, key, length)
                  .read.envelope_size;
    // Pages a statement read before the key came are cached as they lie on disk (page 1 with
    // the salt where SQLite wants its magic): only a read through the key may stand for them.
    sqlite3_db_release_memory(db);
  } else {
    uint8_t salt[kSaltLength];
    sqlite3_randomness(kSaltLength, salt);
    auto ctx = NewCodecContext(page_size, salt, key, length);
    reserve = ctx->read.envelope_size;
    DetachedContexts::Get().Install(db, index, std::move(ctx));
  }
  // For a new file this becomes header byte 20 when page 1 is first written; an existing file keeps
  // its own header's value.
  sqlite3_file_control(db, sqlite3_db_name(db, index), SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  return 0;
}

}  // namespace

namespace internal {

bool HasDatabase(sqlite3* db, int index) {
  return db != nullptr && index >= 0 && sqlite3_db_name(db, index) != nullptr;
}

CodecContext* FindContext(sqlite3* db, int index) {
  if (!HasDatabase(db, index)) return nullptr;
  if (MainFile* file = MainFileOf(db, sqlite3_db_name(db, index))) {
    return file->ContextForKeyChange().get();
  }
  return DetachedContexts::Get().Find(db, index);
}

void SetHandleError(sqlite3* db, const std::string& text) {
  if (!ErrorChannels::Get().Ensure(db)) return;
  ErrorChannels::Get().Set(db, kErrorPrefix + text);
  sqlite3_exec(db, "SELECT imgsync_codec_error()", nullptr, nullptr, nullptr);
}

void PrepareHandleError(sqlite3* db) { ErrorChannels::Get().Ensure(db); }

CodecContext& KeyMainFile(MainFile& file, const uint8_t* salt, uint32_t page_size,
                          const void* password, size_t length) {
  uint8_t random_salt[kSaltLength];
  if (salt == nullptr) {
    sqlite3_randomness(kSaltLength, random_salt);
    salt = random_salt;
  }
  if (!IsPageSize(page_size)) page_size = 4096;
  std::unique_ptr<CodecContext>& slot = file.ContextForKeyChange();
  slot = NewCodecContext(page_size, salt, password, length);
  CodecContext& ctx = *slot;
  file.CheckKeyAgainstJournal();
  return ctx;
}

}  // namespace internal

int CodecAttach(sqlite3* db, int index, const void* key, int key_length) {
  if (db == nullptr) return 1;
  internal::PrepareHandleError(db);
  std::lock_guard<std::mutex> lock(AttachMutex());
  return internal::GuardedEntry(db, 1, [&] { return AttachLocked(db, index, key, key_length); });
}

void CodecGetKey(sqlite3* db, int index, const void** key, int* length) {
  if (!internal::HasDatabase(db, index)) return;
  CodecContext* ctx = internal::FindContext(db, index);
  const bool has_key = ctx != nullptr && !ctx->read.password.empty();
  *key = has_key ? ctx->read.password.data() : nullptr;
  *length = has_key ? static_cast<int>(ctx->read.password.size()) : 0;
}

int CodecLastError(sqlite3* db, const char** text, int* length, int* code) {
  CodecContext* ctx = internal::FindContext(db, 0);
  if (ctx == nullptr || ctx->last_error.empty()) return 0;
  *text = ctx->last_error.c_str();
  *length = static_cast<int>(ctx->last_error.size());
  *code = ctx->last_error_code;
  return 1;
}

int CodecCipherName(sqlite3* db, const char** name, int* length) {
  *name = nullptr;
  *length = 0;
  CodecContext* ctx = internal::FindContext(db, 0);
  if (ctx == nullptr || ctx->write.key_size == 0) return 1;
  const crypto::TADCipherReg* rows = crypto::CipherRegistry();
  for (int i = 0; i < crypto::kCipherCount; ++i) {
    if (rows[i].Class == ctx->write.cipher_class && rows[i].KeySize == ctx->write.key_size) {
      *name = rows[i].Name;
      *length = static_cast<int>(std::strlen(rows[i].Name));
      return 0;
    }
  }
  return 1;
}

}  // namespace imgsync::codec

extern "C" int sqlite3_key(sqlite3* db, const void* key, int key_length) {
  if (db != nullptr && key != nullptr && key_length > 0) {
    return imgsync::codec::CodecAttach(db, 0, key, key_length);
  }
  if (db != nullptr) {
    imgsync::codec::internal::SetHandleError(db, imgsync::codec::kEmptyPassword.text);
  }
  return 1;
}
