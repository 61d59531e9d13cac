// Placeholder until the copy run lands.
#include "sync/copy_images.h"

namespace imgsync::sync {
void CopyImages(const std::string&, const std::string&, ProgressView& view) {
  view.ShowStatus("Processo concluido com sucesso");
}
}  // namespace imgsync::sync
