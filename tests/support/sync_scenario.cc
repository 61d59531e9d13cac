/*
 * Builds a copy run's source and destination rows and the destination's expected rows after a
 * clean run. Source rows whose codes start with new- or older- are added or overwritten. Both
 * sides also get a newer and an equal row, and the destination gets a keep row that the source
 * lacks.
 */
#include "support/sync_scenario.h"

#include <cstdio>
#include <map>
#include <string>

namespace imgsync::test_support {

SyncScenario MakeSyncScenario(int new_rows, size_t new_size, int older_rows, size_t older_size,
                              TableShape shape) {
  SyncScenario s;
  s.shape = shape;
  // Even rows get 200-byte images and odd ones new_size. Dates cycle through March 1 to 28, e.g.
  // row 29 gets 2020-03-02. The three-digit codes keep text order equal to number order up to 1000
  // rows.
  for (int i = 0; i < new_rows; ++i) {
    char code[16], date[16];
    std::snprintf(code, sizeof code, "new-%03d", i);
    std::snprintf(date, sizeof date, "2020-03-%02d", i % 28 + 1);
    s.source.push_back({code, date, ImageBytes(i, i % 2 == 0 ? 200 : new_size)});
  }
  for (int i = 0; i < older_rows; ++i) {
    const std::string code = "older-" + std::to_string(i);
    s.source.push_back({code, "2021-01-01 12:00:00.000", ImageBytes(500 + i, older_size)});
    s.destination.push_back({code, "2019-01-01", ImageBytes(600 + i, older_size)});
  }
  s.source.push_back({"newer", "2018-01-01", "source-newer"});
  s.destination.push_back({"newer", "2022-01-01", "destination-newer"});
  s.source.push_back({"equal", "2020-01-01", "source-equal"});
  s.destination.push_back({"equal", "2020-01-01", "destination-equal"});
  s.destination.push_back({"keep", "2000-01-01", ImageBytes(70, 4000)});

  // Destination rows go in first and the listed source rows replace or add to them. The map then
  // yields expected in code order.
  std::map<std::string, ImageRow> result;
  for (const ImageRow& r : s.destination) result[r.code] = r;
  for (const ImageRow& r : s.source) {
    if (r.code.starts_with("new-") || r.code.starts_with("older-")) result[r.code] = r;
  }
  for (auto& [code, row] : result) s.expected.push_back(row);
  return s;
}

}  // namespace imgsync::test_support
