// The key of an ATTACH statement. SQLite parses "ATTACH file AS name KEY expr" but hands
// the key to no one, so the codec reads it from the statement's text as it starts to run
// (its expanded text, where a bound parameter reads as a literal) and gives it to the file
// that the statement opens next on that thread.
#ifndef IMGSYNC_CODEC_ATTACH_KEY_H_
#define IMGSYNC_CODEC_ATTACH_KEY_H_

#include <sqlite3.h>

#include <string>

#include "codec/codec_context.h"

namespace imgsync::codec {

enum class AttachKind {
  kNotAttach,  // some other statement
  kNoKey,      // ATTACH without KEY (or KEY NULL): the main database's key applies
  kKey,        // ATTACH ... KEY 'text' or KEY x'hex'; an empty one means no codec
  kUnreadable  // ATTACH ... KEY with an expression the codec cannot read before it runs
};

// Reads sql (one statement's text). For kKey, key receives the bytes.
AttachKind ParseAttach(const char* sql, std::string* key);

// The ATTACH that runs on this thread: the connection and the key its file gets.
struct PendingAttach {
  sqlite3* db = nullptr;
  SecretBytes key;
  bool refused = false;  // the key was kUnreadable: the open fails rather than guess
  bool taken = false;    // the file was opened

  void Reset() {
    db = nullptr;
    key.Wipe();
    refused = false;
    taken = false;
  }
};
PendingAttach& ThisThreadsAttach();

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_ATTACH_KEY_H_
