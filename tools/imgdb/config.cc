// imgdb config: where the installation's configuration is read from and which image password
// is in effect, and setting that password. The password itself is never printed.
#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "environment/config_files.h"
#include "environment/folders.h"
#include "environment/image_password.h"
#include "platform/env.h"

namespace imgsync::imgdb {
namespace {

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

void PrintConfig() {
  platform::Env* env = platform::Env::Default();
  const environment::ConfigChoice choice = environment::DescribeConfigChoice();
  std::printf("configuration: %s (%s)\n", choice.path.c_str(),
              env->FileExists(choice.path) ? "present" : "missing: every setting has its default");
  std::printf("location: %s, chosen by %s\n", LocationName(choice.location),
              choice.marker.empty() ? "the absence of the marker files dirconfig.1 and dirconfig.2"
                                    : ("the marker file " + choice.marker).c_str());
  std::printf("program folder: %s\n", environment::AppDir().c_str());
  if (environment::HasLayoutMarker()) {
    std::printf("base folder: %s\n", environment::BaseDir().c_str());
  }
  std::string source;
  try {
    source = environment::CurrentImagePasswordSource() == environment::ImagePasswordSource::kSetting
                 ? "the setting [IMAGES] passwd"
                 : "built-in (no setting [IMAGES] passwd)";
  } catch (const environment::ImagePasswordError& e) {
    throw CommandError(std::string(e.what()) +
                       " (the setting holds no scrambled value; set it with 'imgdb config "
                       "set-password')");
  }
  std::printf("image password: %s\n", source.c_str());
}

}  // namespace

int RunConfig(const Args& raw) {
  ParsedArgs args(raw, {{}, {}});
  args.RequirePositional(0, 1, "at most one subcommand");
  if (args.positional().empty()) {
    PrintConfig();
    return 0;
  }
  if (args.positional()[0] != "set-password") {
    throw UsageError("unknown subcommand " + OneLine(args.positional()[0]));
  }
  if (!args.Has("password-file") && !args.Has("ask-password")) {
    throw UsageError("set-password takes the new password from --password-file or --ask-password");
  }
  const base::SecretString password = ResolvePassword(args);
  environment::WriteImagePasswordSetting(password);
  std::printf("image password: the setting [IMAGES] passwd written to %s\n",
              environment::ConfigFilePath().c_str());
  std::printf(
      "databases written before keep their old password: change theirs with 'imgdb rekey'\n");
  return 0;
}

}  // namespace imgsync::imgdb
