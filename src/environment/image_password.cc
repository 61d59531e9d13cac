#include "environment/image_password.h"

namespace imgsync::environment {
namespace {
// 79 characters; the password is 8 of them at a fixed position.
constexpr char kPasswordSource[] =
    "Catalogo de imagens: sincronizacao segura entre bancos; versao 3, revisao 2019.";
constexpr int kPasswordOffset = 21;
constexpr int kPasswordLength = 8;
static_assert(sizeof(kPasswordSource) - 1 == 79);
}  // namespace

std::string ImageDatabasePassword() {
  return std::string(kPasswordSource + kPasswordOffset, kPasswordLength);
}

}  // namespace imgsync::environment
