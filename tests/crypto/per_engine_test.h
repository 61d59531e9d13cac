// Tests that run once per AES engine (tables, AES instructions); the AES-instruction run
// is skipped on processors without them.
#ifndef IMGSYNC_TESTS_CRYPTO_PER_ENGINE_TEST_H_
#define IMGSYNC_TESTS_CRYPTO_PER_ENGINE_TEST_H_

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "crypto/aes.h"

namespace imgsync::crypto {

// Gtest fixture parameterized by engine. SetUp skips the AESNI run on processors without AES
// instructions. Otherwise it selects the engine through scoped_ for the rest of the test.
class PerEngineTest : public ::testing::TestWithParam<AESImplementation> {
 protected:
  void SetUp() override {
    if (GetParam() == AESImplementation::kAESNI && !AESNIAvailable()) {
      GTEST_SKIP() << "processor lacks AES instructions";
    }
    // Comes after the skip check, so a skipped test never selects AESNI.
    scoped_.emplace(GetParam());
  }
  // Optional so that construction waits until SetUp, and it lasts as long as the fixture.
  std::optional<ScopedAESImplementation> scoped_;
};

// Only Table and AESNI are instantiated; kAuto is never run as a parameter.
inline const auto kEngines =
    ::testing::Values(AESImplementation::kTable, AESImplementation::kAESNI);
// kAuto and any value outside the switch are labelled "Auto".
inline const char* EngineLabel(AESImplementation engine) {
  switch (engine) {
    case AESImplementation::kTable:
      return "Table";
    case AESImplementation::kAESNI:
      return "AESNI";
    case AESImplementation::kAuto:
      break;
  }
  return "Auto";
}
// Gtest uses PrintTo to show engine names in failure messages, while EngineName supplies the
// test-name suffixes.
inline void PrintTo(AESImplementation engine, std::ostream* out) { *out << EngineLabel(engine); }
inline std::string EngineName(const ::testing::TestParamInfo<AESImplementation>& info) {
  return EngineLabel(info.param);
}

}  // namespace imgsync::crypto

#endif  // IMGSYNC_TESTS_CRYPTO_PER_ENGINE_TEST_H_
