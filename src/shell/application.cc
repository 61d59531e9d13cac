#include "shell/application.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "shell/command_line.h"
#include "shell/window_progress_view.h"

namespace imgsync::shell {

void FormCreate(ui::Presenter& presenter, ui::ProgressWindow& window, const CopyRun& copy) {
  platform::Env* env = platform::Env::Default();
  const std::string raw = env->RawCommandLine();
  // Where the system hands the parameters over already split they are taken as they are:
  // joining and splitting them again would turn a name holding a quote into another file.
  std::optional<std::vector<std::string>> received = env->ReceivedArguments();
  const std::vector<std::string> params = received ? std::move(*received) : SplitCommandLine(raw);
  // params[0] is the program itself.
  if (params.size() != 3) {
    presenter.MessageBox(kUsageCaption, UsageText(raw, env->ExecutablePath(), env->Paths()),
                         kUsageBoxFlags);
    return;
  }
  const std::string& source = params[1];
  const std::string& destination = params[2];
  // FileExists is false for a folder: a folder given as a database counts as not found.
  if (!env->FileExists(source)) {
    presenter.MessageBox(kUsageCaption, "Source not found!", kUsageBoxFlags);
    return;
  }
  if (!env->FileExists(destination)) {
    presenter.MessageBox(kUsageCaption, "Destiny not found!", kUsageBoxFlags);
    return;
  }
  window.Show();
  WindowProgressView view(presenter, window);
  copy(source, destination, view);
}

int RunApplication(ui::Presenter& presenter, const CopyRun& copy) {
  std::unique_ptr<ui::ProgressWindow> window = presenter.CreateProgressWindow();
  std::string error;
  try {
    FormCreate(presenter, *window, copy);
    return 0;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Erro desconhecido";
  }
  presenter.MessageBox(presenter.ApplicationTitle(), ErrorBoxText(error),
                       ui::kMbOk | ui::kMbIconError);
  presenter.RunUntilClosed(*window);
  return 0;
}

}  // namespace imgsync::shell
