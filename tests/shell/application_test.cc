#include "shell/application.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/fake_presenter.h"
#include "support/test_support.h"
#include "support/timed_dialog_driver.h"
#include "sync/copy_images.h"
#include "ui/qt/qt_presenter.h"
#include "ui/timed_message_box.h"

namespace imgsync::shell {
namespace {

using imgsync::test_support::FakePresenter;
using imgsync::test_support::TempDir;

// The real file system with a given command line and executable path.
class CommandLineEnv : public platform::EnvWrapper {
 public:
  CommandLineEnv() : EnvWrapper(platform::Env::Default()) {}
  std::string RawCommandLine() override { return raw; }
  // None by default: the parameters are split from `raw`, the way Windows hands them over.
  std::optional<std::vector<std::string>> ReceivedArguments() override { return received; }
  std::string ExecutablePath() override { return "/opt/zpw/bin/imgsync"; }
  std::string raw;
  std::optional<std::vector<std::string>> received;
};

sync::RunOutcome Outcome(sync::RunFailure failure, std::string path = {}, std::string message = {},
                         sync::RunTally tally = {}) {
  sync::RunOutcome o;
  o.failure = failure;
  o.path = std::move(path);
  o.message = std::move(message);
  o.tally = tally;
  return o;
}

struct CopyCall {
  std::string source, destination;
};

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() : override_(&env_) {
    imgsync::test_support::WriteAll(Source(), "s");
    imgsync::test_support::WriteAll(Destination(), "d");
    imgsync::test_support::WriteAll(dir_.File("with blank.db"), "b");
    std::filesystem::create_directory(dir_.File("folder.db"));
  }

  std::string Source() const { return dir_.File("source.db"); }
  std::string Destination() const { return dir_.File("dest.db"); }

  // Runs the program's window with command line "imgsync " + params.
  int Run(const std::string& params, CopyRun copy = nullptr) {
    env_.raw = "imgsync " + params;
    if (!copy) {
      copy = [this](const std::string& s, const std::string& d, sync::ProgressView& view) {
        calls_.push_back({s, d});
        view.ShowStatus("Processo concluido com sucesso");
        return sync::RunOutcome{};
      };
    }
    return RunApplication(presenter_, copy);
  }

  TempDir dir_;
  CommandLineEnv env_;
  platform::ScopedEnvOverride override_;
  FakePresenter presenter_;
  std::vector<CopyCall> calls_;
};

TEST_F(ApplicationTest, WrongParameterCountShowsTheUsageBoxAndNothingElse) {
  for (const std::string params : {"", "one", "a b c", "\"\" \"\" a"}) {
    presenter_ = FakePresenter();
    EXPECT_EQ(Run(params), 0);
    ASSERT_EQ(presenter_.boxes.size(), 1u) << params;
    EXPECT_EQ(presenter_.boxes[0].caption, "Usage");
    EXPECT_EQ(presenter_.boxes[0].text,
              "imgsync " + params + "\r\nFormat: imgsync Source.DB Destiny.DB");
    EXPECT_EQ(presenter_.boxes[0].flags, 0x40040u);
    EXPECT_EQ(presenter_.events, (std::vector<std::string>{"box:Usage", "destroyed"})) << params;
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ApplicationTest, MissingFilesShowTheirBoxSourceFirst) {
  struct Case {
    std::string params, text;
  };
  const std::string missing = dir_.File("missing.db");
  const std::string folder = dir_.File("folder.db");
  const Case cases[] = {
      {missing + " " + Destination(), "Source not found!"},
      {Source() + " " + missing, "Destiny not found!"},
      {missing + " " + missing, "Source not found!"},
      // A folder is not a database file.
      {folder + " " + Destination(), "Source not found!"},
      {Source() + " " + folder, "Destiny not found!"},
      // Unquoted, a path with a blank is two parameters: the count is wrong.
      {dir_.File("with blank.db") + " " + Destination(),
       "imgsync " + dir_.File("with blank.db") + " " + Destination() +
           "\r\nFormat: imgsync Source.DB Destiny.DB"},
  };
  for (const Case& c : cases) {
    presenter_ = FakePresenter();
    EXPECT_EQ(Run(c.params), 0);
    ASSERT_EQ(presenter_.boxes.size(), 1u) << c.params;
    EXPECT_EQ(presenter_.boxes[0].caption, "Usage");
    EXPECT_EQ(presenter_.boxes[0].text, c.text);
    EXPECT_EQ(presenter_.boxes[0].flags, 0x40040u);
    EXPECT_FALSE(presenter_.window.shown);
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ApplicationTest, ValidPathsShowTheWindowThenRunTheCopyWithQuotesRemoved) {
  const std::string blank = dir_.File("with blank.db");
  EXPECT_EQ(Run("\"" + blank + "\" " + Destination()), 0);
  EXPECT_TRUE(presenter_.boxes.empty());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].source, blank);
  EXPECT_EQ(calls_[0].destination, Destination());
  // Shown before the first status, and each status is followed by processing of events.
  EXPECT_EQ(presenter_.events,
            (std::vector<std::string>{"show", "status:Processo concluido com sucesso", "events",
                                      "destroyed"}));
}

// Where the system hands the parameters over split (POSIX), a quote or blank in a name is
// part of the name: `imgsync s.db 'd"".db'` must open d"".db, never d.db.
TEST_F(ApplicationTest, ParametersReceivedSplitAreUsedExactlyAsGiven) {
  const std::string quoted = dir_.File("d\"\".db");
  const std::string unquoted = dir_.File("d.db");
  imgsync::test_support::WriteAll(quoted, "q");
  imgsync::test_support::WriteAll(unquoted, "u");
  env_.received = std::vector<std::string>{"imgsync", Source(), quoted};
  EXPECT_EQ(Run("ignored"), 0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].destination, quoted);

  // Counted as received too: an empty parameter is one, so three make the usage box.
  calls_.clear();
  env_.received = std::vector<std::string>{"imgsync", Source(), "", Destination()};
  EXPECT_EQ(Run("ignored"), 0);
  ASSERT_EQ(presenter_.boxes.size(), 1u);
  EXPECT_EQ(presenter_.boxes[0].caption, "Usage");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ApplicationTest, ProgressViewDrivesTheWindowBar) {
  Run(Source() + " " + Destination(),
      [](const std::string&, const std::string&, sync::ProgressView& view) {
        view.SetBarMaximum(120000);  // beyond 16 bits
        view.SetBarPosition(70000);
        EXPECT_EQ(view.BarPosition(), 70000);
        view.SetBarPosition(130000);
        EXPECT_EQ(view.BarPosition(), 120000);
        EXPECT_EQ(view.BarMaximum(), 120000);
        return sync::RunOutcome{};
      });
  EXPECT_EQ(presenter_.window.position, 120000);
}

// What each outcome leaves on screen once the run is over. A failure stays there (the timed
// dialog, or the error box naming the file) on a display; on a console the status line or the
// box's one line is already the last. The window always closes afterwards.
TEST_F(ApplicationTest, AFailureStaysOnScreenAndThenTheWindowCloses) {
  const std::string dst = Destination();
  constexpr char kUnchanged[] = "O destino não foi alterado: nenhuma imagem foi gravada nele.";
  sync::RunTally two_kept;
  two_kept.inserted = 2;
  two_kept.rows_committed = true;
  struct Case {
    const char* name;
    sync::RunOutcome outcome;
    bool display;
    std::vector<std::string> after;  // events after the run's last status
    std::string shown;               // the dialog's or box's text
  };
  const Case cases[] = {
      {"refused destination, display",
       Outcome(sync::RunFailure::kOpenDestination, dst),
       true,
       {"dialog:imgsync", "destroyed"},
       "FAIL:DD->" + dst + "\n\n" + kUnchanged},
      {"structure, display",
       Outcome(sync::RunFailure::kStructure, dst),
       true,
       {"dialog:imgsync", "destroyed"},
       std::string("FAIL:DD->MF\n\n") + kUnchanged},
      {"refused destination, console",
       Outcome(sync::RunFailure::kOpenDestination, dst),
       false,
       {"destroyed"},
       ""},
      {"stop asked for, display", Outcome(sync::RunFailure::kStopped), true, {"destroyed"}, ""},
      {"success, display", Outcome(sync::RunFailure::kNone), true, {"destroyed"}, ""},
      {"error, display",
       Outcome(sync::RunFailure::kError, dst, "database or disk is full", two_kept),
       true,
       {"box:imgsync", "destroyed"},
       dst + ": database or disk is full.\n\nAs 2 imagens gravadas antes do erro "
             "ficaram no destino; as demais não foram copiadas."},
      {"error, console",
       Outcome(sync::RunFailure::kError, dst, "database or disk is full", two_kept),
       false,
       {"box:imgsync", "destroyed"},
       dst + ": database or disk is full."},
      {"field error, console",
       Outcome(sync::RunFailure::kError, Source(), "Campo 'IMG_LASTEDIT' não encontrado"),
       false,
       {"box:imgsync", "destroyed"},
       Source() + ": Campo 'IMG_LASTEDIT' não encontrado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presenter_ = FakePresenter();
    presenter_.has_display = c.display;
    const std::string status = c.outcome.failure == sync::RunFailure::kError
                                   ? "Processada(50/120)"
                                   : sync::StatusText(c.outcome);
    EXPECT_EQ(Run(Source() + " " + Destination(),
                  [&](const std::string&, const std::string&, sync::ProgressView& view) {
                    view.ShowStatus(status);
                    return c.outcome;
                  }),
              0);
    std::vector<std::string> events = {"show", "status:" + status, "events"};
    events.insert(events.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(presenter_.events, events);
    if (!presenter_.timed_dialogs.empty()) {
      const ui::TimedDialogRequest& d = presenter_.timed_dialogs[0];
      EXPECT_EQ(d.message, c.shown);
      EXPECT_EQ(d.type, ui::DialogType::kError);
      EXPECT_EQ(d.countdown_ms, 30000);
      EXPECT_TRUE(d.show_bar);
      EXPECT_FALSE(d.lock);  // the user may close it at once
      ASSERT_EQ(d.buttons.size(), 1u);
      EXPECT_EQ(d.buttons[0].caption, "&Ok");
    }
    if (!presenter_.boxes.empty()) {
      EXPECT_EQ(presenter_.boxes[0].text, c.shown);
      EXPECT_EQ(presenter_.boxes[0].flags, 0x10u);
    }
  }
}

// The same with the real window and dialogs (offscreen, answered from their own event loop):
// the failure dialog is up over the window with its 30-second bar, and closing it sooner ends
// the run; after the error box's OK nothing waits for the window to be closed.
TEST_F(ApplicationTest, OnTheDesktopTheDialogIsAnsweredSoonerAndTheErrorBoxClosesTheWindow) {
  test_support::EnsureQtApplication();
  ui::QtPresenter qt(/*modal=*/true);
  env_.raw = "imgsync " + Source() + " " + Destination();
  const std::string status = "FAIL:DD->" + Destination();
  bool answered = false;
  test_support::WhenDialogShown([&](QDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "imgsync");
    const auto* message = dialog.findChild<QLabel*>("Message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text().toStdString(),
              status + "\n\nO destino não foi alterado: nenhuma imagem foi gravada nele.");
    const auto* bar = dialog.findChild<QProgressBar*>("ProgressBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), 30);
    EXPECT_LT(bar->value(), bar->maximum());
    // The window stays behind it with the failure in its status line.
    bool window_up = false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      window_up = window_up || (w->objectName() == "Tfmain" && w->isVisible());
    }
    EXPECT_TRUE(window_up);
    test_support::Button(dialog, "OK")->click();
    answered = true;
  });
  RunApplication(qt, [&](const std::string&, const std::string& d, sync::ProgressView& view) {
    view.ShowStatus(status);
    return Outcome(sync::RunFailure::kOpenDestination, d);
  });
  EXPECT_TRUE(answered);

  bool box_answered = false;
  test_support::WhenTrue(
      [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
      [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        EXPECT_EQ(box->text().toStdString(),
                  Destination() +
                      ": database or disk is full.\n\nO destino não foi alterado: "
                      "nenhuma imagem foi gravada nele.");
        box->button(QMessageBox::Ok)->click();
        box_answered = true;
      });
  // Should the window still wait to be closed, it is closed for the test to end, and fails it.
  bool waited = false;
  QTimer fallback;
  QObject::connect(&fallback, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "Tfmain" && w->isVisible() && box_answered) {
        waited = true;
        w->close();
      }
    }
  });
  fallback.start(200);
  RunApplication(qt, [&](const std::string&, const std::string& d, sync::ProgressView& view) {
    view.ShowStatus("Processada(50/120)");
    return Outcome(sync::RunFailure::kError, d, "database or disk is full");
  });
  EXPECT_TRUE(box_answered);
  EXPECT_FALSE(waited) << "the window stayed after the error box";
}

TEST_F(ApplicationTest, AnythingThrownIsShownInTheErrorBox) {
  Run(Source() + " " + Destination(),
      [](const std::string&, const std::string&, sync::ProgressView&) -> sync::RunOutcome {
        throw 7;
      });
  ASSERT_EQ(presenter_.boxes.size(), 1u);
  EXPECT_EQ(presenter_.boxes[0].text,
            "Erro desconhecido.\n\nO destino não foi alterado: nenhuma imagem foi gravada "
            "nele.");
  EXPECT_EQ(presenter_.events.back(), "destroyed");
}

}  // namespace
}  // namespace imgsync::shell
