// imgdb rekey: a new password and, with it, possibly a new cipher or none.
#include <cstdio>
#include <string>
#include <utility>

#include "cli.h"
#include "codec/codec.h"
#include "commands.h"
#include "crypto/cipher.h"
#include "image_file.h"
#include "imagedb/database_error.h"

namespace imgsync::imgdb {

int RunRekey(const Args& raw) {
  ParsedArgs args(raw, {{"new-password-file", "cipher"}, {}});
  args.RequirePositional(1, 1, "FILE");
  const std::string& path = args.positional()[0];
  const std::optional<std::string> cipher = args.Value("cipher");
  const bool remove = cipher && *cipher == "none";
  base::SecretString new_key;
  if (remove) {
    if (args.Has("new-password-file")) {
      throw UsageError("--cipher none removes the encryption; it takes no new password");
    }
  } else {
    const std::optional<std::string> file = args.Value("new-password-file");
    if (!file) throw UsageError("missing --new-password-file F");
    new_key = ReadPasswordFile(*file);
    if (cipher) {
      bool known = false;
      const crypto::TADCipherReg* rows = crypto::CipherRegistry();
      for (int i = 0; i < crypto::kCipherCount; ++i) known = known || *cipher == rows[i].Name;
      if (!known) {
        throw UsageError("unknown cipher " + *cipher + "; one of " + crypto::CipherNameList() +
                         " or none");
      }
      base::SecretString prefixed(*cipher + ":");
      prefixed.Append(new_key.view());
      new_key = std::move(prefixed);
    }
  }
  const FileHeader header = ReadFileHeader(path);
  if (remove && header.plain) {
    std::printf("%s: not encrypted; nothing to do\n", path.c_str());
    return 0;
  }
  auto connection = OpenImageFile(path, ResolvePassword(args), Access::kWrite);
  sqlite3* db = connection->handle();
  const int rc = sqlite3_rekey(db, new_key.data(), static_cast<int>(new_key.size()));
  if (rc != SQLITE_OK) throw CommandError(path + ": " + imagedb::SqliteError(db, rc).what());
  const char* name = nullptr;
  int length = 0;
  const bool encrypted = codec::CodecCipherName(db, &name, &length) == 0;
  connection->Close();
  // Read it back under the new password before saying it worked.
  (void)OpenImageFile(path, new_key, Access::kRead);
  if (encrypted) {
    std::printf("%s: re-encrypted with %s\n", path.c_str(),
                std::string(name, static_cast<size_t>(length)).c_str());
    if (cipher) {
      // The prefix is part of the password from now on, so the new password file alone no
      // longer opens the file: say what does, without printing the password.
      std::printf(
          "the password is now the text %s: followed by the password of %s; a password file "
          "that opens the file must hold %s:<password> as its first line (%s alone does not "
          "open it)\n",
          cipher->c_str(), args.Value("new-password-file")->c_str(), cipher->c_str(),
          args.Value("new-password-file")->c_str());
    }
  } else {
    std::printf("%s: encryption removed\n", path.c_str());
  }
  return 0;
}

}  // namespace imgsync::imgdb
