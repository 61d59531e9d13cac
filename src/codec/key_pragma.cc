// "PRAGMA key" and "PRAGMA rekey": SQLite hands an unknown pragma to the database file's file
// control, which is where the codec takes them up.
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_context.h"
#include "codec/file_state.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec {

int MainFile::KeyPragma(char** args) {
  const bool key = sqlite3_stricmp(args[1], "key") == 0;
  const bool rekey = sqlite3_stricmp(args[1], "rekey") == 0;
  if (!key && !rekey) return SQLITE_NOTFOUND;
  auto fail = [this, args](const std::string& text) {
    key_refused_ = true;
    args[0] = sqlite3_mprintf("%s", text.c_str());
    return SQLITE_ERROR;
  };
  if (pragma_owner_ == nullptr) {
    return fail(std::string(kErrorPrefix) +
                "key pragmas are not enabled on this connection (load the codec extension "
                "before opening the database)");
  }
  const char* value = args[2] != nullptr ? args[2] : "";
  const int length = static_cast<int>(std::strlen(value));
  sqlite3* db = pragma_owner_;
  const int rc = rekey ? sqlite3_rekey(db, value, length) : sqlite3_key(db, value, length);
  if (rc != 0) {
    const char* text = nullptr;
    int text_length = 0, code = 0;
    if (CodecLastError(db, &text, &text_length, &code) == 1) {
      return fail(std::string(text, static_cast<size_t>(text_length)));
    }
    return fail(sqlite3_errmsg(db));
  }
  // One row in a named column, as clients expect of a pragma that answers (Python's sqlite3
  // fails on a column without a name).
  auto ok = [this, args] {
    key_refused_ = false;
    args[0] = sqlite3_mprintf("ok");
    return SQLITE_OK;
  };
  if (rekey || ctx_ == nullptr) return ok();
  // A journal beside the file that this key cannot play back, or that is another file's.
  if (RefusesChanges()) {
    const std::string error = ctx_->last_error;
    ctx_.reset();
    return fail(error);
  }
  // Check the password on page 1 now: a wrong one would otherwise stay attached and refuse
  // every later key.
  const uint32_t page_size = header_page_size_;
  if (!IsPageSize(page_size)) return ok();  // a new, empty file
  // The journal's check accepted the key: page 1 may be a password change's new one, which
  // the journal's playback puts back.
  if (journal_matches()) return ok();
  std::vector<uint8_t> page(page_size);
  if (!ReadRaw(page.data(), static_cast<int>(page_size), 0)) return ok();
  if (DecodePage(*ctx_, page.data(), static_cast<int>(page_size), 1, PageCopy::kLive)) return ok();
  const std::string error = ctx_->last_error;
  ctx_.reset();
  return fail(error);
}

void EnableKeyPragmas(sqlite3* db) {
  if (db == nullptr) return;
  if (MainFile* file = MainFileOf(db, "main")) file->set_pragma_owner(db);
}

}  // namespace imgsync::codec
