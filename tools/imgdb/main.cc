// imgdb: inspect, verify, convert and repair image database files from the
// command line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli.h"
#include "commands.h"
#include "environment/folders.h"

namespace {

using namespace imgsync::imgdb;

constexpr char kPasswordHelp[] =
    "The password is the installation's image database password (setting IMAGES/passwd of\n"
    "onlconnect.ini, else the built-in one) unless --password-file FILE (its first line, at\n"
    "most 8192 bytes) or --ask-password (asked on the terminal) says otherwise; it is never\n"
    "taken from the command line. A plain (unencrypted) SQLite file is opened without one.\n";

void PrintToolHelp() {
  std::printf(
      "Usage: imgdb COMMAND [OPTIONS] ARGS...\n       imgdb --version\n\n"
      "Inspect and maintain the encrypted image databases of "
      "imgsync.\n\nCommands:\n");
  for (const Command* c = Commands(); c->name != nullptr; ++c) {
    std::printf("  %-8s %s\n", c->name, c->summary);
  }
  std::printf("\nRun 'imgdb COMMAND --help' for a command's options.\n\n%s", kPasswordHelp);
  std::printf(
      "\nExit status: 0 on success, 1 when the command failed (a damaged page, "
      "a wrong\n"
      "password, ...), 2 for a command line that makes no sense.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped, so all[0] is the command name, or an option such as --version or --help.
  const Args all(argv + 1, argv + argc);
  if (!all.empty() && all[0] == "--version") {
    // imgsync answers any single argument with its usage box, so its version is told here.
    std::printf("imgdb %s\nimgsync %s\n", IMGSYNC_VERSION, IMGSYNC_VERSION);
    return FinishOutput("", 0);
  }
  const Command* command = nullptr;
  // The lambda scans the list up to its entry whose name is nullptr; with two entries of one name
  // the later wins, and command stays nullptr when none matches.
  auto find = [&command](const std::string& name) {
    for (const Command* c = Commands(); c->name != nullptr; ++c) {
      if (name == c->name) command = c;
    }
  };
  // "imgdb help COMMAND" is "imgdb COMMAND --help".
  if (all.size() == 2 && all[0] == "help") {
    find(all[1]);
    // "help X" where X is no command falls through to the general help below, because all[0] is
    // "help", and exits 0.
    if (command != nullptr) {
      std::printf("%s\n%s", command->help, kPasswordHelp);
      return 0;
    }
  }
  // A bare "imgdb" prints the same help but exits with kExitUsage, since it asked for nothing; an
  // explicit request for help exits 0.
  if (all.empty() || all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
    PrintToolHelp();
    return FinishOutput("", all.empty() ? kExitUsage : 0);
  }
  find(all[0]);
  if (command == nullptr) {
    std::fprintf(stderr, "imgdb: unknown command %s (run 'imgdb --help')\n",
                 OneLine(all[0]).c_str());
    return kExitUsage;
  }
  const Args args(all.begin() + 1, all.end());
  // Scanning stops at "--", so in "imgdb X -- --help" the "--help" stays an argument for the
  // command instead of asking for its help.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", command->help, kPasswordHelp);
      return FinishOutput(command->name, 0);
    }
  }
  try {
    // Folders are set up only when a command will run, so the help and version paths never need
    // them; a failure here is reported like the command's own.
    imgsync::environment::InitializeFolders();
    return FinishOutput(command->name, command->run(args));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "imgdb %s: %s (run 'imgdb %s --help')\n", command->name,
                 OneLine(e.what()).c_str(), command->name);
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fflush(stdout);  // the failure is the line to see, whatever became of the output
    std::fprintf(stderr, "imgdb %s: %s\n", command->name, OneLine(e.what()).c_str());
    return kExitFailure;
  }
}
