// imgsync SOURCE DEST: brings the destination image database up to date from the source.
#include <cstdio>
#include <exception>

#include "environment/folders.h"
#include "environment/server_startup.h"
#include "platform/env.h"
#include "platform/stop_request.h"
#include "shell/application.h"
#include "sync/copy_images.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  using namespace imgsync;
  try {
    platform::Env::Default()->PreferMemoryReuse();
    platform::WatchForStopRequests();
    environment::InitializeFolders();
    {
      // The server start-up runs before the application object exists; should its
      // launcher have to report a failure, the console presenter takes the box.
      std::unique_ptr<ui::Presenter> early = ui::CreateConsolePresenter();
      ui::SetCurrentPresenter(early.get());
      environment::StartDatabaseServer();
      ui::SetCurrentPresenter(nullptr);
    }
    std::unique_ptr<ui::Presenter> presenter = ui::CreatePresenter(argc, argv);
    ui::SetCurrentPresenter(presenter.get());
    shell::RunApplication(*presenter, sync::CopyImages);
    ui::SetCurrentPresenter(nullptr);
  } catch (const std::exception& e) {
    // Nothing above is meant to throw; if it does, say so and still end with 0.
    ui::SetCurrentPresenter(nullptr);
    std::fprintf(stderr, "imgsync: %s\n", e.what());
  }
  return 0;
}
