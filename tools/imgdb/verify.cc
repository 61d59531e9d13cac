// imgdb verify: every page through the codec's own page decode, then SQLite's
// check.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "codec/codec_context.h"
#include "commands.h"
#include "image_file.h"
#include "imagedb/database_error.h"
#include "imagedb/field.h"

namespace imgsync::imgdb {
namespace {

// SQLite never writes the page that holds its lock bytes (at 1 GiB).
constexpr uint64_t kLockByteOffset = uint64_t{1} << 30;

// Decodes pages 1..count as stored; returns the numbers and reasons of those
// that fail.
std::vector<std::pair<uint32_t, std::string>> CheckPages(const std::string& path,
                                                         const FileHeader& header,
                                                         const base::SecretString& password,
                                                         uint32_t count, bool* authenticated) {
  auto ctx =
      codec::NewCodecContext(header.page_size, header.salt, password.data(), password.size());
  *authenticated = crypto::EnvelopeSize(ctx->read.cipher_class) == 32;
  const uint32_t lock_page = static_cast<uint32_t>(kLockByteOffset / header.page_size + 1);
  std::vector<std::pair<uint32_t, std::string>> failures;
  std::vector<uint8_t> page(header.page_size);
  std::ifstream file(path, std::ios::binary);
  Progress progress("verifying pages", count);
  for (uint32_t n = 1; n <= count; ++n) {
    progress.Set(n);
    if (n == lock_page) continue;
    if (!ReadRawPage(file, header.page_size, n, page.data())) {
      failures.emplace_back(n, "cannot be read");
      continue;
    }
    if (codec::CodecPage(*ctx, page.data(), n, codec::kCodecDecode) == nullptr) {
      failures.emplace_back(n, ctx->last_error);
    }
  }
  return failures;
}

}  // namespace

int RunVerify(const Args& raw) {
  ParsedArgs args(raw, {});
  args.RequirePositional(1, 1, "FILE");
  const std::string& path = args.positional()[0];
  const base::SecretString password = ResolvePassword(args);
  PlayBackInterruptedWrite(path, password);
  const FileHeader header = ReadFileHeader(path);
  if (header.page_size == 0) throw CommandError(path + ": the header names no valid page size");
  bool failed = false;
  const uint64_t whole_pages = header.file_size / header.page_size;
  if (header.file_size % header.page_size != 0) {
    std::printf("file size %llu is not a multiple of the page size %u\n",
                static_cast<unsigned long long>(header.file_size), header.page_size);
    failed = true;
  }
  if (header.plain) {
    std::printf("pages: %llu, not encrypted (nothing to authenticate)\n",
                static_cast<unsigned long long>(whole_pages));
  } else {
    bool authenticated = false;
    const auto failures =
        CheckPages(path, header, password, static_cast<uint32_t>(whole_pages), &authenticated);
    if (!failures.empty() && failures.size() == whole_pages) {
      throw CommandError(path + ": no page decodes (" + failures.front().second +
                         "): wrong password?");
    }
    for (const auto& [number, reason] : failures) {
      std::printf("page %u: %s\n", number, OneLine(reason).c_str());
    }
    std::printf("pages: %llu checked, %zu failed%s\n", static_cast<unsigned long long>(whole_pages),
                failures.size(), authenticated ? "" : " (this cipher cannot authenticate pages)");
    failed = failed || !failures.empty();
  }
  try {
    auto connection = OpenImageFile(path, password, Access::kRead);
    auto stmt = connection->Prepare("PRAGMA integrity_check");
    std::vector<std::string> lines;
    while (connection->Step(stmt.get())) {
      lines.push_back(imagedb::Field::FromColumn(stmt.get(), 0, "").AsUtf8());
    }
    if (lines.size() == 1 && lines[0] == "ok") {
      std::printf("integrity check: ok\n");
    } else {
      failed = true;
      for (const std::string& text : lines) {
        size_t start = 0;
        while (start <= text.size()) {
          size_t end = text.find('\n', start);
          if (end == std::string::npos) end = text.size();
          if (end > start) {
            std::printf("integrity check: %s\n", OneLine(text.substr(start, end - start)).c_str());
          }
          start = end + 1;
        }
      }
    }
  } catch (const std::exception& e) {
    failed = true;
    std::printf("integrity check: %s\n", OneLine(e.what()).c_str());
  }
  std::fflush(stdout);
  if (failed) throw CommandError(path + ": verification failed");
  return 0;
}

}  // namespace imgsync::imgdb
