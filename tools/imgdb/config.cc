// imgdb config: where the installation's configuration is read from and which image password
// is in effect, and setting that password. The password itself is never printed.
#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "environment/config_files.h"
#include "environment/folders.h"
#include "environment/image_password.h"
#include "image_file.h"
#include "platform/env.h"

namespace imgsync::imgdb {
namespace {

// Gives the phrase printed for where the configuration was found; any location other than the
// program's folder or the documents folder prints as the system folder.
const char* LocationName(environment::ConfigLocation location) {
  switch (location) {
    case environment::ConfigLocation::AppFolder:
      return "the program's folder";
    case environment::ConfigLocation::DocumentsFolder:
      return "the user's documents folder";
    default:
      return "the system folder";
  }
}

// Prints the configuration file and whether it exists, the folder it was chosen from, and the
// source of the image password. Reading that source can throw ImagePasswordError: an unreadable
// file gets the UnreadableConfigText message, and any other case adds a hint to run set-password.
void PrintConfig() {
  platform::Env* env = platform::Env::Default();
  const environment::ConfigChoice choice = environment::DescribeConfigChoice();
  std::printf("configuration: %s (%s)\n", choice.path.c_str(),
              env->FileExists(choice.path) ? "present" : "missing: every setting has its default");
  std::printf("location: %s, chosen by %s\n", LocationName(choice.location),
              choice.marker.empty() ? "the absence of the marker files dirconfig.1 and dirconfig.2"
                                    : ("the marker file " + choice.marker).c_str());
  std::printf("program folder: %s\n", environment::AppDir().c_str());
  // The base folder is printed only when the layout marker is present.
  if (environment::HasLayoutMarker()) {
    std::printf("base folder: %s\n", environment::BaseDir().c_str());
  }
  std::string source;
  try {
    source = environment::CurrentImagePasswordSource() == environment::ImagePasswordSource::kSetting
                 ? "the setting [IMAGES] passwd"
                 : "built-in (no setting [IMAGES] passwd)";
  } catch (const environment::ImagePasswordError& e) {
    if (e.file_unreadable()) throw CommandError(UnreadableConfigText(e));
    throw CommandError(std::string(e.what()) +
                       " (the setting holds no scrambled value; set it with 'imgdb config "
                       "set-password')");
  }
  std::printf("image password: %s\n", source.c_str());
}

}  // namespace

// An ImagePasswordError becomes a message naming its file and reason; any other exception passes
// its own what() text through unchanged.
std::string UnreadableConfigText(const std::exception& error) {
  const auto* e = dynamic_cast<const environment::ImagePasswordError*>(&error);
  if (e == nullptr) return error.what();
  return e->file() + ": the configuration file cannot be read (" + e->why() +
         "); it may hold the image password, so the built-in one is not used in its place";
}

int RunConfig(const Args& raw) {
  ParsedArgs args(raw, {{}, {"rekey"}});
  // With no subcommand the command only prints. --rekey is rejected because it only has meaning
  // with set-password.
  if (args.positional().empty()) {
    if (args.Has("rekey")) throw UsageError("--rekey goes with set-password");
    PrintConfig();
    return 0;
  }
  if (args.positional()[0] != "set-password") {
    throw UsageError("unknown subcommand " + OneLine(args.positional()[0]));
  }
  const bool rekey = args.Has("rekey");
  // With --rekey there must be at least two positionals, set-password and one or more files.
  // Without it, set-password must stand alone.
  if (rekey) {
    args.RequirePositional(2, SIZE_MAX, "set-password --rekey and the database FILES");
  } else {
    args.RequirePositional(1, 1, "set-password alone (with --rekey: the database FILES)");
  }
  if (!args.Has("password-file") && !args.Has("ask-password")) {
    throw UsageError("set-password takes the new password from --password-file or --ask-password");
  }
  // The password in effect until now: the databases' old one.
  base::SecretString old_password;
  try {
    old_password = environment::ImageDatabasePassword();
  } catch (const environment::ImagePasswordError& e) {
    throw CommandError(e.file_unreadable() ? UnreadableConfigText(e)
                                           : std::string(e.what()) +
                                                 " (the old password is unknown: change the "
                                                 "files with 'imgdb rekey' one by one)");
  }
  const base::SecretString password = ResolvePassword(args);
  if (rekey) {
    // Each file changes in one journaled transaction, old to new; the setting follows only
    // when every file opens with the new password, so a second run after a failure finds each
    // file under one of the two and finishes the work.
    int failures = 0;
    for (size_t i = 1; i < args.positional().size(); ++i) {
      const std::string& file = args.positional()[i];
      // Trying the new password first lets a rerun skip files that an earlier run already changed.
      // If this open fails, the file falls through to the rekey below.
      try {
        (void)OpenImageFile(file, password, Access::kRead, false);
        std::printf("%s: already under the new password\n", file.c_str());
        continue;
      } catch (const CommandError&) {
        // Not under the new one: the old one must open it.
      }
      try {
        const std::string cipher = RekeyFile(file, old_password, password);
        std::printf("%s: changed to the new password (%s)\n", file.c_str(), cipher.c_str());
      } catch (const std::exception& e) {
        ++failures;
        std::printf("%s: NOT changed, keeps the old password: %s\n", file.c_str(),
                    OneLine(e.what()).c_str());
      }
    }
    // Throwing here skips the setting write below. The old password stays in effect, and it still
    // opens every file that kept it.
    if (failures > 0) {
      throw CommandError(Count(failures, "file keeps", "files keep") +
                         " the old password (see above); the setting is unchanged: mend and run "
                         "the same command again");
    }
  }
  // This line is reached after every file succeeded, or at once when --rekey was not given.
  environment::WriteImagePasswordSetting(password);
  std::printf("image password: the setting [IMAGES] passwd written to %s\n",
              environment::ConfigFilePath().c_str());
  // Without --rekey no database file was touched, so existing files still need the old password.
  if (!rekey) {
    std::printf(
        "databases written before keep their old password: change theirs with 'imgdb rekey' "
        "(or set the password with --rekey FILES...)\n");
  }
  return 0;
}

}  // namespace imgsync::imgdb
