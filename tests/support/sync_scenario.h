// The rows of a copy run that does every kind of work, for the tests that break runs:
// rows inserted (new-*), overwritten by newer ones (older-*), skipped as newer or as old as
// the source's (newer, equal), and a row only the destination has (keep). Every second new
// image and every older one spans overflow pages, so a fault can land in any part of the
// run and of the files.
#ifndef IMGSYNC_TESTS_SUPPORT_SYNC_SCENARIO_H_
#define IMGSYNC_TESTS_SUPPORT_SYNC_SCENARIO_H_

#include <cstddef>
#include <vector>

#include "support/db_fixture.h"

namespace imgsync::test_support {

struct SyncScenario {
  std::vector<ImageRow> source, destination;
  // The destination's rows after a clean run (for a destination of the older shape, the
  // migration's stamp aside).
  std::vector<ImageRow> expected;
  TableShape shape = TableShape::kCurrent;
};

SyncScenario MakeSyncScenario(int new_rows, size_t new_size, int older_rows, size_t older_size,
                              TableShape shape);

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_SYNC_SCENARIO_H_
