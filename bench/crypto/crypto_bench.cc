// Throughput of the cipher engine on 1024-byte pages, both AES engines, with
// OpenSSL's AES-256 in counter and CBC mode on the same buffers as the ceiling.
// After the table it prints each figure against its target.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cipher.h"

namespace {

using imgsync::crypto::AESImplementation;
using imgsync::crypto::AESNIAvailable;
using imgsync::crypto::CipherClass;
using imgsync::crypto::ScopedAESImplementation;
using imgsync::crypto::TADBlockAESCryptor;

// A page is 1024 bytes, so kBlocks is 1024 / 16 = 64 AES blocks per page.
constexpr size_t kPage = 1024;
constexpr uint32_t kBlocks = kPage / 16;

// Deterministic filler: byte i is seed + 31·i mod 256 (seed 2 gives 2, 33, 64, 95, …), so every
// run works on identical keys and data.
std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

const char* EngineName(AESImplementation impl) {
  return impl == AESImplementation::kTable ? "table" : "aesni";
}

// Works in place: each iteration transforms the previous iteration's output, so the loop cannot be
// reduced to a constant result.
void BlockBench(benchmark::State& state, AESImplementation impl, bool encrypt) {
  ScopedAESImplementation use(impl);
  const std::vector<uint8_t> key = Filled(32, 1);
  TADBlockAESCryptor c;
  // A rejected key marks the benchmark as failed rather than timing an unkeyed cryptor.
  if (!c.SetKey(key.data(), 256, encrypt)) state.SkipWithError("SetKey");
  std::vector<uint8_t> buf = Filled(kPage, 2);
  for (auto _ : state) {
    // One block per call, as the ciphers' serial chains use it.
    for (size_t off = 0; off < kPage; off += 16) {
      if (encrypt) {
        c.EncryptBlock(buf.data() + off, buf.data() + off);
      } else {
        c.DecryptBlock(buf.data() + off, buf.data() + off);
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  // Bytes per run feed the bytes_per_second counter that CollectingReporter collects and
  // PrintTargets compares.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// One untimed encryption of page 7 comes first, so the decrypt variant reads ciphertext made with
// the same page number it passes in the loop.
void ProcessBench(benchmark::State& state, AESImplementation impl, CipherClass cls, bool encrypt) {
  ScopedAESImplementation use(impl);
  auto cipher = imgsync::crypto::CreateCipher(cls);
  const std::vector<uint8_t> password = Filled(8, 3), salt = Filled(16, 4);
  cipher->Initialize(password.data(), password.size(), salt.data(), salt.size(), 256);
  std::vector<uint8_t> plain = Filled(kPage, 5), encrypted(kPage), out(kPage);
  (void)cipher->Process(plain.data(), encrypted.data(), true, 7, kBlocks);
  const uint8_t* src = encrypt ? plain.data() : encrypted.data();
  for (auto _ : state) {
    // The returned status is kept alive but never checked; only the time counts.
    auto status = cipher->Process(src, out.data(), encrypt, 7, kBlocks);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// Decoding `pages` pages in one call (as the codec's read-ahead does): time per call, so the
// figure for 2 pages against 1 is what decoding one page more than asked for costs.
void DecryptBatchBench(benchmark::State& state, int pages) {
  ScopedAESImplementation use(AESImplementation::kAESNI);
  auto cipher = imgsync::crypto::CreateCipher(CipherClass::kAES);
  const std::vector<uint8_t> password = Filled(8, 3), salt = Filled(16, 4);
  cipher->Initialize(password.data(), password.size(), salt.data(), salt.size(), 256);
  const size_t n = static_cast<size_t>(pages);
  std::vector<uint8_t> plain = Filled(kPage * n, 5), encrypted(kPage * n), out(kPage * n);
  // Page numbers 7, 8, … match those used for the setup encryption of each slice, so every job
  // decrypts its own ciphertext.
  std::vector<imgsync::crypto::TADCipher::PageJob> jobs(n);
  std::vector<imgsync::crypto::ProcessStatus> statuses(n);
  for (size_t i = 0; i < n; ++i) {
    const auto page = static_cast<uint32_t>(7 + i);
    (void)cipher->Process(plain.data() + i * kPage, encrypted.data() + i * kPage, true, page,
                          kBlocks);
    jobs[i] = {encrypted.data() + i * kPage, out.data() + i * kPage, page};
  }
  for (auto _ : state) {
    cipher->DecryptBatch(jobs.data(), n, kBlocks, statuses.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in calls, not bytes, so these runs have no bytes_per_second counter and are left out
  // of the target check.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void OpenSSLBench(benchmark::State& state, const EVP_CIPHER* cipher) {
  // The context is freed on every way out of the function.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const std::vector<uint8_t> key = Filled(32, 6), iv = Filled(16, 7);
  // With padding off and 1024 a multiple of 16, Update writes exactly 1024 bytes; the extra 16 are
  // spare room.
  std::vector<uint8_t> plain = Filled(kPage, 8), out(kPage + 16);
  // The full init with key runs once; the loop re-inits with the IV alone, keeping the key
  // schedule.
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data());
  // No padding, so Update emits whole blocks and no Final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  for (auto _ : state) {
    int len = 0;
    // A fresh IV per page, as a page codec would do; the key schedule stays.
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(kPage));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// Console table as usual, plus the bytes per second of every benchmark by name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the figures are meant to be pasted into notes.
  CollectingReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
        continue;
      }
      auto it = run.counters.find("bytes_per_second");
      // Runs without the bytes counter, such as decrypt-batch, are not recorded.
      if (it != run.counters.end()) rates[run.run_name.str()] = it->second;
    }
  }
  // Keyed by the registered name, e.g. "process/aes-256/encrypt/aesni".
  std::map<std::string, double> rates;
};

void PrintTargets(const std::map<std::string, double>& rates) {
  auto rate = [&](const std::string& name) {
    auto it = rates.find(name);
    // A missing name reads as 0, which check and table treat as "print nothing", so filtered-out
    // or unavailable engines drop their lines.
    return it == rates.end() ? 0.0 : it->second;
  };
  auto check = [](const char* what, double value, double ceiling, double factor) {
    if (value == 0 || ceiling == 0) return;
    std::printf("%-44s %8.1f MB/s  %.2f x ceiling (target %.2f) %s\n", what, value / 1e6,
                value / ceiling, factor, value >= factor * ceiling ? "met" : "MISSED");
  };
  const double cbc = rate("openssl/aes-256-cbc/encrypt");
  const double ctr = rate("openssl/aes-256-ctr/encrypt");
  std::printf("\nTargets (ceiling: OpenSSL on the same 1024-byte buffers)\n");
  for (const char* dir : {"encrypt", "decrypt"}) {
    std::string d = dir;
    check(("aesni aes-256 page " + d + " vs cbc").c_str(), rate("process/aes-256/" + d + "/aesni"),
          cbc, 0.9);
    check(("aesni aes-ctr-256 page " + d + " vs ctr").c_str(),
          rate("process/aes-ctr-256/" + d + "/aesni"), ctr, 0.5);
    check(("aesni aes-ecb-256 page " + d + " vs ctr").c_str(),
          rate("process/aes-ecb-256/" + d + "/aesni"), ctr, 0.5);
  }
  // The table path's figure per AES pass: aes-256 pages take two passes per
  // block (counter and MAC); blocks, counter and ECB pages one.
  auto table = [&](const char* what, const std::string& name, double passes) {
    // Scales page throughput to AES passes: an aes-256 table page at 80 MB/s counts as 160 MB/s,
    // meeting the 150 target.
    const double v = rate(name) * passes;
    if (v == 0) return;
    std::printf("%-44s %8.1f MB/s per AES pass (target 150) %s\n", what, v / 1e6,
                v >= 150e6 ? "met" : "MISSED");
  };
  table("table block encrypt", "block/encrypt/table", 1);
  table("table block decrypt", "block/decrypt/table", 1);
  for (const char* dir : {"encrypt", "decrypt"}) {
    std::string d = dir;
    table(("table aes-256 page " + d).c_str(), "process/aes-256/" + d + "/table", 2);
    table(("table aes-ctr-256 page " + d).c_str(), "process/aes-ctr-256/" + d + "/table", 1);
    table(("table aes-ecb-256 page " + d).c_str(), "process/aes-ecb-256/" + d + "/table", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The table engine is always measured; AES-NI is added only when the CPU offers it.
  std::vector<AESImplementation> engines = {AESImplementation::kTable};
  if (AESNIAvailable()) engines.push_back(AESImplementation::kAESNI);

  for (AESImplementation impl : engines) {
    for (bool encrypt : {true, false}) {
      std::string name =
          std::string("block/") + (encrypt ? "encrypt/" : "decrypt/") + EngineName(impl);
      benchmark::RegisterBenchmark(name.c_str(), BlockBench, impl, encrypt);
    }
  }
  const struct {
    const char* name;
    CipherClass cls;
  } kFamilies[] = {{"aes-256", CipherClass::kAES},
                   {"aes-ctr-256", CipherClass::kAESCTR},
                   {"aes-ecb-256", CipherClass::kAESECB}};
  for (const auto& family : kFamilies) {
    for (bool encrypt : {true, false}) {
      for (AESImplementation impl : engines) {
        // These names must match the strings PrintTargets looks up, or their targets silently
        // vanish.
        std::string name = std::string("process/") + family.name +
                           (encrypt ? "/encrypt/" : "/decrypt/") + EngineName(impl);
        benchmark::RegisterBenchmark(name.c_str(), ProcessBench, impl, family.cls, encrypt);
      }
    }
  }
  // DecryptBatchBench forces the AES-NI engine, so it is registered only where that engine exists.
  if (AESNIAvailable()) {
    // 1, 2 and 4 pages per call; comparing their per-call times shows the cost of each extra page.
    for (int pages : {1, 2, 4}) {
      const std::string name = "decrypt-batch/aes-256/" + std::to_string(pages) + "-pages/aesni";
      benchmark::RegisterBenchmark(name.c_str(), DecryptBatchBench, pages);
    }
  }
  benchmark::RegisterBenchmark("openssl/aes-256-ctr/encrypt", OpenSSLBench, EVP_aes_256_ctr());
  benchmark::RegisterBenchmark("openssl/aes-256-cbc/encrypt", OpenSSLBench, EVP_aes_256_cbc());

  // Parses benchmark flags such as filters after registration, so filters apply to the registered
  // names.
  benchmark::Initialize(&argc, argv);
  // Any argument the library does not recognize ends the program with status 1 before anything
  // runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after every benchmark has reported, so the collected rates are complete for this run.
  PrintTargets(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
