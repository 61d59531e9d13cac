// Code-set conversion behind Env::AnsiToUtf8 / Utf8ToAnsi, exposed so that conversions
// between named code sets can be checked on machines that have only UTF-8 locales.
#ifndef IMGSYNC_PLATFORM_TEXT_CODESET_H_
#define IMGSYNC_PLATFORM_TEXT_CODESET_H_

#include <string>

namespace imgsync::platform {

// The code set that stands for the system's 8-bit "ANSI" code page: the one of the
// user's locale (LC_ALL / LC_CTYPE / LANG). The plain C locale reports "ANSI_X3.4-1968"
// and is taken as "UTF-8", so that accented text survives when no locale is set.
// Read once per process.
const std::string& AnsiCodeSet();

// True when the two names denote the same code set for conversion purposes (so that
// converting would change nothing).
bool SameCodeSet(const std::string& a, const std::string& b);

// Converts text from code set `from` to code set `to`. A character that `to` lacks, or a
// byte sequence that is not valid in `from`, becomes one `replacement` character; the
// rest of the text is still converted. When the conversion itself is unknown to the
// system, the text comes back unchanged.
std::string ConvertCodeSet(const std::string& text, const std::string& from, const std::string& to,
                           char replacement = '?');

}  // namespace imgsync::platform

#endif  // IMGSYNC_PLATFORM_TEXT_CODESET_H_
