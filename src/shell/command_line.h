// The command line as the program's run-time reads it, and the texts built from it.
#ifndef IMGSYNC_SHELL_COMMAND_LINE_H_
#define IMGSYNC_SHELL_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "platform/env.h"

namespace imgsync::shell {

// Splits a command line by the run-time's rules: characters with codes 1 to 32 separate
// parameters, double quotes group text (blanks included) and are removed, an empty quoted
// parameter ("") is skipped. Element 0 is the program itself; the rest are the parameters.
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// The text of the usage box: the raw command line cut to its first 255 characters, CR LF,
// "Format: ", the executable's file name, " Source.DB Destiny.DB".
std::string UsageText(const std::string& raw_command_line, const std::string& executable_path,
                      platform::PathStyle style);

// The file name of a path: everything after its folder part.
std::string ExtractFileName(const std::string& path, platform::PathStyle style);

// An error's message as the standard error box shows it: a full stop is appended when the
// code of the last character is above that of '.', so "...falhou" gets one and "...!",
// "...)" or "..." do not.
std::string ErrorBoxText(const std::string& message);

}  // namespace imgsync::shell

#endif  // IMGSYNC_SHELL_COMMAND_LINE_H_
