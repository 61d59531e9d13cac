// The imgdb commands. Each takes the arguments after its name, prints its
// result on standard output and returns the exit status; failures are thrown as
// CommandError or UsageError (cli.h) and become one line on standard error.
#ifndef IMGSYNC_TOOLS_IMGDB_COMMANDS_H_
#define IMGSYNC_TOOLS_IMGDB_COMMANDS_H_

#include <string>
#include <vector>

#include "base/secret_string.h"

namespace imgsync::imgdb {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;
  const char* help;  // the command's --help text
  int (*run)(const Args& args);
};

int RunInfo(const Args& args);
int RunVerify(const Args& args);
int RunList(const Args& args);
int RunExport(const Args& args);
int RunImport(const Args& args);
int RunDiff(const Args& args);
int RunRekey(const Args& args);
int RunRepair(const Args& args);
int RunSync(const Args& args);
int RunConfig(const Args& args);

// Re-encrypts the database at path from old_key to new_key in one journaled transaction and
// reads it back under new_key; the cipher's name, "" when new_key removed the encryption.
// Throws CommandError (the file then keeps old_key).
std::string RekeyFile(const std::string& path, const base::SecretString& old_key,
                      const base::SecretString& new_key);

// What a command's exit status becomes once its standard output is flushed: kExitFailure, with
// one line on standard error, when the output could not be written all (a full disk, a closed
// pipe), however the command ended; else status. command: its name, "" for the tool's own.
int FinishOutput(const char* command, int status);

// Every command, in the order --help lists them; ends with a null name.
const Command* Commands();

}  // namespace imgsync::imgdb

#endif  // IMGSYNC_TOOLS_IMGDB_COMMANDS_H_
