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
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) path.resize(path.size() - 3);
  return path;
}

std::string WrittenByImgsync(const TempDir& dir, const std::string& name,
                             const std::vector<ImageRow>& rows) {
  const std::string source = dir.File(name + ".source");
  const std::string destination = dir.File(name);
  MakeImageDatabase(source, rows);
  WriteAll(destination, "");  // imgsync wants both files to exist
  const RunResult r = RunImgsync({source, destination});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  return destination;
}

}  // namespace imgsync::test_support
