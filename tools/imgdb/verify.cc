// imgdb verify: every page through the codec's own page decode, then SQLite's
// check.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "codec/codec_context.h"
#include "commands.h"
#include "damaged_rows.h"
#include "image_file.h"
#include "imagedb/database_error.h"
#include "imagedb/field.h"
#include "platform/terminal.h"

namespace imgsync::imgdb {
namespace {

// SQLite never writes the page that holds its lock bytes (at 1 GiB).
constexpr uint64_t kLockByteOffset = uint64_t{1} << 30;

struct PageFailure {
  uint32_t page;
  std::string reason;
  int code;  // the codec's error code; 0 when the page could not be read
};

// Decodes pages 1..count as stored; returns those that fail, and counts those that pass.
std::vector<PageFailure> CheckPages(const std::string& path, const FileHeader& header,
                                    const base::SecretString& password, uint32_t count,
                                    bool* authenticated, uint32_t* decoded) {
  *decoded = 0;
  auto ctx =
      codec::NewCodecContext(header.page_size, header.salt, password.data(), password.size());
  *authenticated = crypto::EnvelopeSize(ctx->read.cipher_class) == 32;
  const uint32_t lock_page = static_cast<uint32_t>(kLockByteOffset / header.page_size + 1);
  std::vector<PageFailure> failures;
  std::vector<uint8_t> page(header.page_size);
  std::ifstream file(path, std::ios::binary);
  Progress progress("verifying pages", count);
  for (uint32_t n = 1; n <= count; ++n) {
    progress.Set(n);
    if (n == lock_page) continue;
    if (!ReadRawPage(file, header.page_size, n, page.data())) {
      failures.push_back({n, "cannot be read", 0});
      continue;
    }
    if (codec::CodecPage(*ctx, page.data(), n, codec::PageOp::kDecode) == nullptr) {
      failures.push_back({n, ctx->last_error, ctx->last_error_code});
    } else {
      ++*decoded;
    }
  }
  return failures;
}

// A bar for SQLite's integrity check, which reads every page in use once: the pages read so
// far against the page count. The check runs inside one step of one statement, where this
// SQLite calls neither the progress handler nor lets another thread ask it anything, so a
// thread of its own watches what the process reads.
class IntegrityCheckBar {
 public:
  IntegrityCheckBar(uint32_t page_size, int64_t pages) : page_size_(page_size), pages_(pages) {
    if (!platform::StdoutIsTerminal()) return;
    const std::optional<uint64_t> base = platform::BytesReadSoFar();
    if (!base) return;
    bar_.emplace("integrity check", pages_);
    watcher_ = std::thread([this, base = *base] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (
          !done_changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
        if (const std::optional<uint64_t> now = platform::BytesReadSoFar()) {
          const auto pages_read = static_cast<int64_t>((*now - base) / page_size_);
          bar_->Set(std::min(pages_read, pages_));
        }
      }
    });
  }
  ~IntegrityCheckBar() {
    if (watcher_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      done_changed_.notify_one();
      watcher_.join();
    }
  }
  IntegrityCheckBar(const IntegrityCheckBar&) = delete;
  IntegrityCheckBar& operator=(const IntegrityCheckBar&) = delete;

 private:
  const uint32_t page_size_;
  const int64_t pages_;
  std::optional<Progress> bar_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;
};

// Which image rows the damage costs: one line per row (or run of rows whose codes are lost),
// then what to do about it. Says so when the file cannot even be read that far.
void NameDamagedRows(const std::string& path, const base::SecretString& password) {
  RowSurvey survey;
  try {
    auto connection = OpenImageFile(path, password, Access::kRead);
    if (!HasImageTable(*connection)) return;
    survey = SurveyImageRows(*connection, [](sqlite3_stmt*) {});
  } catch (const std::exception& e) {
    std::printf("rows: cannot be read (%s)\n", OneLine(e.what()).c_str());
    return;
  }
  for (const DamagedRow& row : survey.damaged) {
    std::printf("damaged row: %s: %s\n", DescribeDamagedRow(row).c_str(),
                OneLine(row.reason).c_str());
  }
  if (!survey.index_whole) std::printf("key index: a page of it is damaged\n");
  std::printf("rows: %lld readable, %zu damaged\n", static_cast<long long>(survey.readable),
              survey.damaged.size());
  std::printf("%s\n", survey.damaged.empty()
                          ? "no image row is damaged; 'imgdb repair FILE --from SOURCE' rebuilds "
                            "the damaged index, free-list or schema pages"
                          : "'imgdb repair FILE --from SOURCE' takes the damaged rows from "
                            "SOURCE and rebuilds the file");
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
  // A commit that makes the file smaller cuts it only once its journal is finalized, so a kill
  // in between leaves pages past the end the header gives. They are no part of the database:
  // SQLite never reads them, and writes each afresh when the database grows into it. After a
  // password change they are still the old password's, and would fail their tags here.
  uint64_t pages = whole_pages;
  if (header.database_pages > whole_pages) {
    std::printf("the header counts %u pages; the file holds %llu\n", header.database_pages,
                static_cast<unsigned long long>(whole_pages));
    failed = true;
  } else if (header.database_pages != 0 && header.database_pages < whole_pages) {
    pages = header.database_pages;
    std::printf(
        "pages %llu to %llu: past the database's end (its header counts %llu pages): not in use, "
        "written afresh when the database grows\n",
        static_cast<unsigned long long>(pages + 1), static_cast<unsigned long long>(whole_pages),
        static_cast<unsigned long long>(pages));
  }
  if (header.plain) {
    std::printf("pages: %llu, not encrypted (nothing to authenticate)\n",
                static_cast<unsigned long long>(pages));
  } else {
    bool authenticated = false;
    uint32_t decoded = 0;
    const auto failures =
        CheckPages(path, header, password, static_cast<uint32_t>(pages), &authenticated, &decoded);
    if (!failures.empty() && decoded == 0) {
      throw CommandError(path + ": no page decodes (" + failures.front().reason +
                         "): wrong password?");
    }
    // A wrong password fails every page's tag; once a page passes its tag under this
    // password (page 1 as a rule), the password is right and a tag that does not match is
    // damage. Without tags nothing proves the password, so the codec's own text stays.
    const bool password_proven = authenticated && decoded > 0;
    for (const PageFailure& f : failures) {
      const bool damaged = password_proven && f.code == codec::kCodecInvalidPassword;
      std::printf("page %u: %s\n", f.page,
                  damaged ? "damaged: its tag does not match (the password is right)"
                          : OneLine(f.reason).c_str());
    }
    std::printf("pages: %llu checked, %zu failed%s\n", static_cast<unsigned long long>(pages),
                failures.size(), authenticated ? "" : " (this cipher cannot authenticate pages)");
    failed = failed || !failures.empty();
  }
  try {
    auto connection = OpenImageFile(path, password, Access::kRead);
    std::vector<std::string> lines;
    {
      IntegrityCheckBar bar(header.page_size, static_cast<int64_t>(pages));
      auto stmt = connection->Prepare("PRAGMA integrity_check");
      while (connection->Step(stmt.get())) {
        lines.push_back(imagedb::Field::FromColumn(stmt.get(), 0, "").AsUtf8());
      }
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
  if (failed) NameDamagedRows(path, password);
  if (failed) throw CommandError(path + ": verification failed");
  return 0;
}

}  // namespace imgsync::imgdb
