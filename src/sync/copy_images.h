// The copy run: brings the destination image database up to date from the source.
#ifndef IMGSYNC_SYNC_COPY_IMAGES_H_
#define IMGSYNC_SYNC_COPY_IMAGES_H_

#include <cstdint>
#include <string>

#include "sync/progress_view.h"

namespace imgsync::sync {

// What one run did, for callers that report it (imgdb sync); imgsync shows only the status.
struct RunTally {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t skipped = 0;
  int64_t image_bytes = 0;  // of the images written
  // The run committed and showed its success text. Rows counted in a run that did not
  // succeed were rolled back, or, after an error, committed as far as they went.
  bool succeeded = false;
};

// Reports every stage through view. Expected failures end with a "FAIL:" status text.
// Data-access errors from the structure check on are not caught: everything is released
// (what was written is committed) and the error (a std::exception) reaches the caller.
void CopyImages(const std::string& source, const std::string& destination, ProgressView& view,
                RunTally* tally = nullptr);

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_COPY_IMAGES_H_
