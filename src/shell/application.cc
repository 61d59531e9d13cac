#include "shell/application.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "shell/command_line.h"
#include "shell/window_progress_view.h"
#include "ui/timed_message_box.h"

namespace imgsync::shell {

std::optional<sync::RunOutcome> FormCreate(ui::Presenter& presenter, ui::ProgressWindow& window,
                                           const CopyRun& copy) {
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
    return std::nullopt;
  }
  const std::string& source = params[1];
  const std::string& destination = params[2];
  // FileExists is false for a folder: a folder given as a database counts as not found.
  if (!env->FileExists(source)) {
    presenter.MessageBox(kUsageCaption, "Source not found!", kUsageBoxFlags);
    return std::nullopt;
  }
  if (!env->FileExists(destination)) {
    presenter.MessageBox(kUsageCaption, "Destiny not found!", kUsageBoxFlags);
    return std::nullopt;
  }
  window.Show();
  WindowProgressView view(presenter, window);
  return copy(source, destination, view);
}

int RunApplication(ui::Presenter& presenter, const CopyRun& copy) {
  std::unique_ptr<ui::ProgressWindow> window = presenter.CreateProgressWindow();
  std::optional<sync::RunOutcome> outcome;
  try {
    outcome = FormCreate(presenter, *window, copy);
  } catch (...) {
    outcome.emplace();
    outcome->failure = sync::RunFailure::kError;
    try {
      throw;
    } catch (const std::exception& e) {
      outcome->message = e.what();
    } catch (...) {
      outcome->message = "Erro desconhecido";
    }
  }
  if (!outcome) return 0;
  // On a console the text alone is the outcome, on one line; on a screen the person who
  // started the run also reads what became of the destination.
  auto with_sentence = [&presenter, &outcome](const std::string& text) {
    return presenter.HasDisplay() ? text + "\n\n" + sync::DataSentence(*outcome) : text;
  };
  switch (outcome->failure) {
    case sync::RunFailure::kNone:
    case sync::RunFailure::kStopped:  // asked for: nobody needs telling
      break;
    case sync::RunFailure::kError:
      presenter.MessageBox(presenter.ApplicationTitle(),
                           with_sentence(ErrorBoxText(sync::StatusText(*outcome))),
                           ui::kMbOk | ui::kMbIconError);
      break;
    default:
      // The status line shows the failure for an instant only, as the window closes.
      if (presenter.HasDisplay()) {
        (void)ui::TimedMessageBox(presenter, with_sentence(sync::StatusText(*outcome)),
                                  presenter.ApplicationTitle(), ui::kMbOk | ui::kMbIconError,
                                  kFailureDialogMs, ui::CountdownLock::kNone);
      }
      break;
  }
  return 0;
}

}  // namespace imgsync::shell
