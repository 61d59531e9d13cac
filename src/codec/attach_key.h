// The key of an ATTACH statement. SQLite parses "ATTACH file AS name KEY expr" but hands the
// key to no one, so the codec reads it from the statement's text as it starts to run (its
// expanded text, where a bound parameter reads as a literal) and gives it to the file that
// the statement opens next on that thread (see EnableAttachKeys in codec.h).
#ifndef IMGSYNC_CODEC_ATTACH_KEY_H_
#define IMGSYNC_CODEC_ATTACH_KEY_H_

#include <string>

#include "codec/sqlite_api.h"

namespace imgsync::codec {

class MainFile;

enum class AttachKind {
  kNotAttach,  // some other statement
  kNoKey,      // ATTACH without KEY (or KEY NULL): the main database's key applies
  kKey,        // ATTACH ... KEY 'text' or KEY x'hex'; an empty one means no codec
  kUnreadable  // ATTACH ... KEY with an expression the codec cannot read before it runs
};

// Reads sql (one statement's text). For kKey, key receives the bytes and text_key whether
// they were written as a text literal (rather than x'hex'); for kUnreadable, bound whether
// the key is a parameter.
AttachKind ParseAttach(const char* sql, std::string* key, bool* text_key = nullptr,
                       bool* bound = nullptr);

// The database whose "VACUUM [schema] INTO file" sql is ("main" when it names none); empty
// for any other statement.
std::string VacuumIntoSchema(const char* sql);

// Makes the file that the next ATTACH of db on this thread opens take key (length bytes),
// whether or not the statement's text reaches the codec.
void ExpectAttachKey(sqlite3* db, const void* key, int length);

// Called for each database file that SQLite opens: when an ATTACH running on this thread has
// not opened its file yet, this is that file, and gets the ATTACH's key before the statement
// reads its schema. False when that key could not be read: the open must then fail rather
// than guess.
[[nodiscard]] bool KeyForPendingAttach(MainFile& file);

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_ATTACH_KEY_H_
