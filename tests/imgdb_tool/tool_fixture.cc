/*
 * Gives the imgdb tool tests the built codec extension's path and one shared driver that runs the
 * built imgdb and imgsync. The path comes from the IMGCODEC_EXTENSION environment variable when it
 * is set and non-empty; otherwise it comes from IMGCODEC_EXTENSION_PATH.
 */
#include "imgdb_tool/tool_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace imgsync::test_support {
namespace {

std::string FromEnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

std::string ExtensionPath() {
  std::string path = FromEnvOr("IMGCODEC_EXTENSION", IMGCODEC_EXTENSION_PATH);
  // Strips the suffix only when something is left before it, e.g. "lib/codec.so" becomes
  // "lib/codec".
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) path.resize(path.size() - 3);
  return path;
}

ImgdbDriver& BuiltPrograms() {
  class Posix : public ImgdbDriver {
   public:
    ProgramRun Imgdb(const std::vector<std::string>& args) override { return From(RunImgdb(args)); }
    ProgramRun Imgsync(const std::string& source, const std::string& destination) override {
      return From(RunImgsync({source, destination}));
    }

   private:
    // Standard output fills both the second and the fourth member of the returned run.
    static ProgramRun From(const RunResult& r) { return {r.exit_code, r.out, r.err, r.out}; }
  };
  // Built on first use and never deleted, so the returned reference stays valid until the process
  // ends.
  static Posix* const programs = new Posix;
  return *programs;
}

}  // namespace imgsync::test_support
