// Pseudo consoles are declared for Windows 10 1809 and later only.
// clang-format off
#define NTDDI_VERSION 0x0A000006
#include "platform/win32/windows_api.h"  // first: the Windows headers, tamed
// clang-format on

#include "win32/support/run_exe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace imgsync::test_support {
namespace {

using platform::win32::UniqueHandle;

// The C run-time's rule: backslashes are literal unless they precede a quote.
std::string Quoted(const std::string& arg) {
  // An argument comes back unchanged only when it is non-empty and has no space, tab or quote;
  // anything else is wrapped in quotes, so an empty argument still stays one argument of its own.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  // Backslashes are counted, not copied, until the next character shows what they precede: before
  // a quote each is doubled and one more escapes the quote, so x\"y becomes "x\\\"y"; before any
  // other character they are copied as they were.
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

struct Pipe {
  UniqueHandle read, write;
};

// A pipe whose write end the child inherits (its standard output or error), or, private,
// one that only this process and the console host hold.
Pipe MakePipe(bool child_writes) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  // On failure an empty Pipe with null handles is returned, which RunExe checks before it starts
  // the child.
  if (!::CreatePipe(&r, &w, child_writes ? &inherit : nullptr, 0)) return {};
  // Only the write end goes to the child; the read end stays in this process alone.
  if (child_writes) ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return {UniqueHandle(r), UniqueHandle(w)};
}

// Reads until ReadFile fails or returns no bytes, as it does once every write end is closed; from
// and into must outlive the thread, so the caller joins it before using them.
std::thread Drain(HANDLE from, std::string* into) {
  return std::thread([from, into] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
  });
}

std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only where a line feed follows it: "a\r\nb\r" becomes "a\nb\r".
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

// Sets variables for the children started while it lives, and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      char old[32768];
      // A variable that is unset, empty or longer than the buffer is saved as absent, and the
      // destructor then removes it instead of setting it back.
      const DWORD n = ::GetEnvironmentVariableA(name.c_str(), old, sizeof old);
      saved_.push_back(
          {name, n > 0 && n < sizeof old ? std::optional<std::string>(old) : std::nullopt});
      ::SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

std::string ProgramPath(const char* variable, const std::string& built) {
  const char* set = std::getenv(variable);
  // An empty variable counts as unset. A POSIX path moves to Wine's drive Z: with its slashes
  // turned: /build/imgdb.exe becomes Z:\build\imgdb.exe.
  std::string path = set != nullptr && set[0] != '\0' ? set : built;
  if (!path.empty() && path[0] == '/') {
    path = "Z:" + path;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  return path;
}

ExeResult RunExe(const std::string& exe, const std::vector<std::string>& args,
                 const ExeOptions& options) {
  ExeResult result;
  std::string line = Quoted(exe);
  for (const std::string& a : args) line += " " + Quoted(a);
  std::vector<char> command(line.begin(), line.end());
  command.push_back('\0');
  STARTUPINFOEXA startup = {};
  startup.StartupInfo.cb = sizeof startup;
  // DETACHED_PROCESS starts the child with no console at all; with a pseudo console this flag is
  // replaced below.
  DWORD flags = DETACHED_PROCESS;

  // The pseudo console, made before any handle that the child inherits exists: the console
  // host it starts would hold such handles open. What is typed goes in through one pipe, what
  // the console shows comes out of the other.
  HPCON console = nullptr;
  Pipe keys, screen;
  std::vector<char> attributes;
  std::thread show;
  if (options.typed) {
    // Neither pipe is inheritable. The ends the console host uses are closed here right after it
    // is made, so that only the host's copies remain and the screen pipe ends once the console is
    // closed.
    keys = MakePipe(false);
    screen = MakePipe(false);
    if (FAILED(::CreatePseudoConsole({80, 25}, keys.read.get(), screen.write.get(), 0, &console))) {
      ADD_FAILURE() << "no pseudo console for " << line;
      return result;
    }
    keys.read.reset();
    screen.write.reset();
    show = Drain(screen.read.get(), &result.console);
    // The first call of InitializeProcThreadAttributeList only reports the size the list needs;
    // the second fills the buffer of that size.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size);
    ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                console, sizeof console, nullptr, nullptr);
    flags = EXTENDED_STARTUPINFO_PRESENT;
  }

  // Made after the pseudo console, so the console host holds none of these; standard input is NUL,
  // which a reading child sees as an immediate end of input.
  Pipe out = MakePipe(true), err = MakePipe(true);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  UniqueHandle nul = platform::win32::MakeHandle(
      ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                    OPEN_EXISTING, 0, nullptr));
  PROCESS_INFORMATION info = {};
  bool started = false;
  // A failed pipe or NUL handle skips the start, and the run ends as a failure to start below.
  if (out.read && err.read && nul) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = out.write.get();
    startup.StartupInfo.hStdError = err.write.get();
    // Lives only around CreateProcessA, so the old values are back as soon as the child has its
    // copy of the environment.
    ScopedEnvironment env(options.env);
    started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               options.folder.empty() ? nullptr : options.folder.c_str(),
                               &startup.StartupInfo, &info) != FALSE;
  }
  // The child has its own copies now; closing these leaves the child's as the only write ends, so
  // the drain threads reach end of file when those close.
  out.write.reset();
  err.write.reset();
  nul.reset();
  if (started) {
    result.started = true;
    UniqueHandle process(info.hProcess), thread(info.hThread);
    std::thread read_out = Drain(out.read.get(), &result.out);
    std::thread read_err = Drain(err.read.get(), &result.err);
    // The text goes to the pseudo console the child is attached to, not to its standard input,
    // which stays NUL.
    if (options.typed) {
      DWORD written = 0;
      ::WriteFile(keys.write.get(), options.typed->data(),
                  static_cast<DWORD>(options.typed->size()), &written, nullptr);
    }
    if (::WaitForSingleObject(process.get(), static_cast<DWORD>(options.limit_ms)) !=
        WAIT_OBJECT_0) {
      // A child still running at the limit is ended with exit code 99, which exit_code then
      // reports.
      result.hung = true;
      ::TerminateProcess(process.get(), 99);
      ::WaitForSingleObject(process.get(), INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result.exit_code = code;
    // The console goes first: whatever it still holds of the child's is let go with it.
    if (console != nullptr) ::ClosePseudoConsole(console);
    // Cleared so that the close below, which serves the path where no child started, does not
    // close the console again.
    console = nullptr;
    read_out.join();
    read_err.join();
  } else {
    ADD_FAILURE() << "cannot start " << line << " (error " << ::GetLastError() << ")";
  }
  if (console != nullptr) ::ClosePseudoConsole(console);
  // Joined only after the console is closed, since only that ends the screen pipe.
  if (show.joinable()) show.join();
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  EXPECT_FALSE(result.hung) << line << " did not end within " << options.limit_ms << " ms";
  // out_bytes keeps standard output with its carriage returns, before out is rewritten.
  result.out_bytes = result.out;
  result.out = WithoutCarriageReturns(result.out);
  result.err = WithoutCarriageReturns(result.err);
  return result;
}

// IMGSYNC_BINARY_PATH and IMGDB_BINARY_PATH are the build's own paths, used when the variables are
// unset or empty.
std::string ImgsyncExe() { return ProgramPath("IMGSYNC_BINARY", IMGSYNC_BINARY_PATH); }
std::string ImgdbExe() { return ProgramPath("IMGDB_BINARY", IMGDB_BINARY_PATH); }

ImgdbDriver& BuiltExes() {
  class Exes : public ImgdbDriver {
   public:
    ProgramRun Imgdb(const std::vector<std::string>& args) override {
      return From(RunExe(ImgdbExe(), args));
    }
    // IMGSYNC_CONSOLE=1 selects imgsync's console form; typed stays unset, so neither program gets
    // a console.
    ProgramRun Imgsync(const std::string& source, const std::string& destination) override {
      ExeOptions console;
      console.env = {{"IMGSYNC_CONSOLE", "1"}};
      return From(RunExe(ImgsyncExe(), {source, destination}, console));
    }

   private:
    static ProgramRun From(const ExeResult& r) {
      return {static_cast<int>(r.exit_code), r.out, r.err, r.out_bytes};
    }
  };
  // Made on first use and never destroyed, so the returned reference stays valid until the process
  // ends.
  static Exes* const exes = new Exes;
  return *exes;
}

std::string WrittenByImgsyncExe(const TempDir& dir, const std::string& name,
                                const std::vector<ImageRow>& rows) {
  return WrittenByImgsync(BuiltExes(), dir, name, rows);
}

}  // namespace imgsync::test_support
