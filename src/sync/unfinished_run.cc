#include "sync/unfinished_run.h"

#include <sqlite3.h>

#include <exception>

#include "imagedb/database_error.h"
#include "platform/env.h"

namespace imgsync::sync {
namespace {

// Virtual-machine steps between two rounds of window messages during the check: a few
// milliseconds of work.
constexpr int kStepsBetweenMessages = 100000;
// Enough of SQLite's report to say where the damage is.
constexpr size_t kMaxProblemLength = 300;

int KeepWindowAlive(void* view) {
  try {
    static_cast<ProgressView*>(view)->ProcessMessages();
  } catch (...) {
    // A window that cannot repaint must not abort the check.
  }
  return 0;
}

}  // namespace

UnfinishedRunMarker::UnfinishedRunMarker(const std::string& destination)
    : path_(destination + "-unfinished") {}

bool UnfinishedRunMarker::Present() const {
  return platform::Env::Default()->FileExists(path_);
}

bool UnfinishedRunMarker::Set() {
  // Empty, so that it needs no free blocks: a nearly full disk is where it matters most.
  return platform::Env::Default()->WriteFileAtomic(path_, "");
}

void UnfinishedRunMarker::Clear() { (void)platform::Env::Default()->RemoveFile(path_); }

std::string CheckDestinationIntegrity(imagedb::Connection& destination, ProgressView& view) {
  sqlite3* db = destination.handle();
  std::string problem;
  sqlite3_progress_handler(db, kStepsBetweenMessages, KeepWindowAlive, &view);
  try {
    imagedb::StatementPtr check = destination.Prepare("PRAGMA integrity_check(1)");
    if (check == nullptr || !destination.Step(check.get())) {
      problem = "no answer from the integrity check";
    } else {
      const unsigned char* text = sqlite3_column_text(check.get(), 0);
      problem = text == nullptr ? "" : reinterpret_cast<const char*>(text);
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (problem.size() > kMaxProblemLength) problem.resize(kMaxProblemLength);
  return problem;
}

std::string DamagedDestinationMessage(const std::string& problem) {
  return "Banco de imagens de destino danificado por uma atualização anterior que não "
         "terminou (" +
         problem + "). Restaure o destino de uma cópia de segurança e execute novamente";
}

}  // namespace imgsync::sync
