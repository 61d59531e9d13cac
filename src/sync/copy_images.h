// The copy run: brings the destination image database up to date from the source.
#ifndef IMGSYNC_SYNC_COPY_IMAGES_H_
#define IMGSYNC_SYNC_COPY_IMAGES_H_

#include <string>

#include "sync/progress_view.h"

namespace imgsync::sync {

// Reports every stage through view. Expected failures end with a "FAIL:" status text.
// Data-access errors from the structure check on are not caught: everything is released
// (what was written is committed) and the error (a std::exception) reaches the caller.
void CopyImages(const std::string& source, const std::string& destination, ProgressView& view);

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_COPY_IMAGES_H_
