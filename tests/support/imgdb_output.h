// What the tests of imgdb (the POSIX program and imgdb.exe) read out of its output, and the
// rows they give it to read.
#ifndef IMGSYNC_TESTS_SUPPORT_IMGDB_OUTPUT_H_
#define IMGSYNC_TESTS_SUPPORT_IMGDB_OUTPUT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace imgsync::test_support {

// Lines of text, without their ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Rows with the codes that are hard on file names and times of several precisions.
inline std::vector<ImageRow> SampleRows() {
  return {
      {"A001", "2013-05-02 14:07:09.250", ImageBytes(1, 3000)},
      {"A002", "2013-05-02", ImageBytes(2, 1)},
      {"B/1%x", "2014-01-01 08:00:00", ImageBytes(3, 5000)},
      {".hidden", "2015-06-30 23:59:59", ImageBytes(4, 20)},
  };
}

// The value of the "name: value" line of out.
inline std::string Field(const std::string& out, const std::string& name) {
  for (const std::string& line : Lines(out)) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "<missing " + name + ">";
}

// A failed run: a non-zero exit status and one line on standard error, naming the program.
// Result: any run result with exit_code and err.
template <typename Result>
void ExpectOneErrorLine(const Result& r, const std::string& what) {
  EXPECT_NE(r.exit_code, decltype(r.exit_code){0}) << what;
  EXPECT_EQ(Lines(r.err).size(), 1u) << what << ": " << r.err;
  EXPECT_EQ(r.err.rfind("imgdb", 0), 0u) << what << ": " << r.err;
}

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_IMGDB_OUTPUT_H_
