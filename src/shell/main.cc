// imgsync SOURCE DEST: brings the destination image database up to date from the source.
#include <cstdio>
#include <exception>

#include "environment/folders.h"
#include "environment/server_startup.h"
#include "platform/env.h"
#include "platform/stop_request.h"
#include "platform/ui.h"
#include "shell/application.h"
#include "sync/copy_images.h"

int main(int argc, char** argv) {
  using namespace imgsync;
  try {
    platform::Env::Default()->PreferMemoryReuse();
    platform::WatchForStopRequests();
    environment::InitializeFolders();
    {
      // The server start-up runs before the application object exists; should its
      // launcher have to report a failure, the console presenter takes the box.
      std::unique_ptr<platform::Presenter> early = platform::CreateConsolePresenter();
      platform::SetCurrentPresenter(early.get());
      environment::StartDatabaseServer();
      platform::SetCurrentPresenter(nullptr);
    }
    std::unique_ptr<platform::Presenter> presenter = platform::CreatePresenter(argc, argv);
    platform::SetCurrentPresenter(presenter.get());
    shell::RunApplication(*presenter, sync::CopyImages);
    platform::SetCurrentPresenter(nullptr);
  } catch (const std::exception& e) {
    // Nothing above is meant to throw; if it does, say so and still end with 0.
    platform::SetCurrentPresenter(nullptr);
    std::fprintf(stderr, "imgsync: %s\n", e.what());
  }
  return 0;
}
