// What a command-line tool needs of the terminal and the file system beyond
// Env: whether its streams are terminals, a password read without echo, and
// file times in local time.
#ifndef IMGSYNC_PLATFORM_TERMINAL_H_
#define IMGSYNC_PLATFORM_TERMINAL_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/secret_string.h"
#include "platform/env.h"

namespace imgsync::platform {

bool StdoutIsTerminal();

// Bytes this process has read from files so far, where the system counts them; nullopt
// elsewhere. For a bar over work that reports no progress of its own.
std::optional<uint64_t> BytesReadSoFar();

// Lets bytes written to standard output reach it unchanged: a Windows program's text mode
// would turn every 0x0A into 0D 0A, which damages an image sent there. False when refused.
[[nodiscard]] bool SetStdoutBinary();

// Shows prompt on the controlling terminal and reads one line from it with echo
// off (the line end is dropped). False when the process has no terminal or the
// read fails; the terminal's settings are restored on every path. The line is
// read straight into the secret buffer, byte by byte, so no other copy is left.
[[nodiscard]] bool ReadPasswordFromTerminal(const std::string& prompt,
                                            base::SecretString* password);

// The moment that a local date and time names (daylight saving as the zone
// rules say); nullopt when it cannot be represented.
std::optional<std::time_t> LocalTimeToEpoch(const LocalTime& local);

// Sets a file's last-write time (and access time) to t and millisecond (0-999); false when
// refused. A file system that keeps coarser times (FAT: 2 s, ext3: 1 s) rounds it its way.
[[nodiscard]] bool SetFileLastWriteTime(const std::string& path, std::time_t t,
                                        int millisecond = 0);
// A file's last-write time to the millisecond (the finer part cut off); false when it cannot be
// examined.
[[nodiscard]] bool FileLastWriteTime(const std::string& path, std::time_t* t, int* millisecond);

}  // namespace imgsync::platform

#endif  // IMGSYNC_PLATFORM_TERMINAL_H_
