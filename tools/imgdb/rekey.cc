// imgdb rekey: a new password and, with it, possibly a new cipher or none.
#include <cstdio>
#include <string>
#include <utility>

#include "cli.h"
#include "codec/codec.h"
#include "commands.h"
#include "crypto/cipher.h"
#include "environment/image_password.h"
#include "image_file.h"
#include "imagedb/database_error.h"

namespace imgsync::imgdb {

// The file is opened read-write under the old key and rekeyed in place; the result is the cipher
// name the codec reports afterwards, or an empty string when the file ended up plain.
std::string RekeyFile(const std::string& path, const base::SecretString& old_key,
                      const base::SecretString& new_key) {
  auto connection = OpenImageFile(path, old_key, Access::kWrite);
  sqlite3* db = connection->handle();
  // With --cipher none, new_key is still empty at this point, and the result is then judged by
  // CodecCipherName below.
  const int rc = sqlite3_rekey(db, new_key.data(), static_cast<int>(new_key.size()));
  if (rc != SQLITE_OK) throw CommandError(path + ": " + imagedb::SqliteError(db, rc).what());
  const char* name = nullptr;
  int length = 0;
  // A zero result means the file still has a cipher, with name and length describing it; any other
  // result counts as unencrypted.
  const bool encrypted = codec::CodecCipherName(db, &name, &length) == 0;
  connection->Close();
  // Read it back under the new password before saying it worked.
  (void)OpenImageFile(path, new_key, Access::kRead);
  return encrypted ? std::string(name, static_cast<size_t>(length)) : std::string();
}

int RunRekey(const Args& raw) {
  ParsedArgs args(raw, {{"new-password-file", "cipher"}, {"from-built-in"}});
  args.RequirePositional(1, 1, "FILE");
  const std::string& path = args.positional()[0];
  const std::optional<std::string> cipher = args.Value("cipher");
  // Only the exact text "none" removes encryption; any other value must match one of the
  // registry's names.
  const bool remove = cipher && *cipher == "none";
  const bool from_built_in = args.Has("from-built-in");
  if (from_built_in && (args.Has("password-file") || args.Has("ask-password"))) {
    throw UsageError(
        "--from-built-in names the current password; no --password-file or "
        "--ask-password with it");
  }
  base::SecretString new_key;
  if (remove) {
    if (args.Has("new-password-file")) {
      throw UsageError("--cipher none removes the encryption; it takes no new password");
    }
  } else {
    const std::optional<std::string> file = args.Value("new-password-file");
    if (!file && !from_built_in) throw UsageError("missing --new-password-file F");
    // From the built-in password the way is, as a rule, to the installation's setting.
    new_key = file ? ReadPasswordFile(*file) : ResolvePassword(ParsedArgs({}, {}));
    if (cipher) {
      bool known = false;
      const crypto::TADCipherReg* rows = crypto::CipherRegistry();
      // A case-sensitive scan of all kCipherCount entries of the registry.
      for (int i = 0; i < crypto::kCipherCount; ++i) known = known || *cipher == rows[i].Name;
      if (!known) {
        throw UsageError("unknown cipher " + *cipher + "; one of " + crypto::CipherNameList() +
                         " or none");
      }
      // The cipher goes in front of the password: cipher C with password p gives the key "C:p".
      base::SecretString prefixed(*cipher + ":");
      prefixed.Append(new_key.view());
      new_key = std::move(prefixed);
    }
  }
  // The header is read before any password is resolved, so "--cipher none" on a plain file ends
  // without one; a missing or too-short file throws here.
  const FileHeader header = ReadFileHeader(path);
  if (remove && header.plain) {
    std::printf("%s: not encrypted; nothing to do\n", path.c_str());
    return 0;
  }
  const base::SecretString old_key =
      from_built_in ? environment::BuiltInImagePassword() : ResolvePassword(args);
  const std::string cipher_name = RekeyFile(path, old_key, new_key);
  if (!cipher_name.empty()) {
    std::printf("%s: re-encrypted with %s%s\n", path.c_str(), cipher_name.c_str(),
                args.Has("new-password-file") ? "" : " under the installation's password");
    // A prefix together with a password file is the one case where that file's text alone stops
    // opening the database.
    if (cipher && args.Has("new-password-file")) {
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
