// The imgdb commands. Each takes the arguments after its name, prints its
// result on standard output and returns the exit status; failures are thrown as
// CommandError or UsageError (cli.h) and become one line on standard error.
#ifndef IMGSYNC_TOOLS_IMGDB_COMMANDS_H_
#define IMGSYNC_TOOLS_IMGDB_COMMANDS_H_

#include <string>
#include <vector>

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
int RunSync(const Args& args);
int RunConfig(const Args& args);

// Every command, in the order --help lists them; ends with a null name.
const Command* Commands();

}  // namespace imgsync::imgdb

#endif  // IMGSYNC_TOOLS_IMGDB_COMMANDS_H_
