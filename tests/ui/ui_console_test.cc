#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ui/console/console_presenter.h"
#include "ui/ui_internal.h"

namespace imgsync::ui {
namespace {

// A temporary file standing in for a stream; its text can be read back at any time.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  std::FILE* file_;
};

TEST(ConsolePresenterTest, PipeGetsOneLinePerStatusAndBoxesGoToStderr) {
  Capture out, err;
  auto presenter = CreateConsolePresenter({out.file(), err.file(), false, false});
  {
    auto window = presenter->CreateProgressWindow();
    window->SetStatusText("before show");  // an invisible window prints nothing
    window->Show();
    window->SetBarMaximum(10);
    window->SetBarPosition(5);
    window->SetStatusText("Processada(50/120)");
    presenter->ProcessPendingEvents();
    EXPECT_EQ(presenter->MessageBox("imgsync", "Falhou.", 0x10), 1);
    presenter->RunUntilClosed(*window);  // returns at once
  }
  // The error box is the outcome: the last line on stdout too, where scripts read it.
  EXPECT_EQ(out.Text(), "before show\nProcessada(50/120)\nimgsync: Falhou.\n");
  EXPECT_EQ(err.Text(), "imgsync: Falhou.\n");
}

TEST(ConsolePresenterTest, TerminalGetsOneUpdatingLineWithABar) {
  Capture out, err;
  auto presenter = CreateConsolePresenter({out.file(), err.file(), true, false});
  {
    auto window = presenter->CreateProgressWindow();
    window->Show();
    window->SetBarMaximum(100);
    window->SetBarPosition(50);
    window->SetBarPosition(51);  // same number of cells: not redrawn
    EXPECT_EQ(window->BarPosition(), 51);
    window->SetStatusText("Processada(51/100)");
    presenter->MessageBox("Usage", "a\r\nb", 0x40040);
    window->SetStatusText("Processo concluido com sucesso");
  }
  const std::string empty(20, '.');
  const std::string half = std::string(10, '#') + std::string(10, '.');
  EXPECT_EQ(out.Text(), "\r\033[K[" + empty + "] Atualização banco imagens ZPW" + "\r\033[K[" +
                            half + "] Atualização banco imagens ZPW" + "\r\033[K[" + half +
                            "] Processada(51/100)" +
                            "\n"  // the box ends the updating line first
                            "\r\033[K[" +
                            half + "] Processo concluido com sucesso" +
                            "\n");  // and so does the window going away
  EXPECT_EQ(err.Text(), "Usage: a\nb\n");
}

TEST(ConsolePresenterTest, NonInteractiveTimedDialogDoesNotWait) {
  Capture out, err;
  auto presenter = CreateConsolePresenter({out.file(), err.file(), false, false});
  TimedDialogRequest request;
  request.escape_result = 2;
  EXPECT_EQ(presenter->ShowTimedDialog(request), 2);
}

TEST(ApplicationTitleTest, IsTheExecutableNameWithoutFolderAndExtension) {
  EXPECT_EQ(ApplicationTitleFromPath("/usr/local/bin/imgsync", platform::kPosixPaths), "imgsync");
  EXPECT_EQ(ApplicationTitleFromPath("C:\\Zpw.v2\\imgsync.exe", platform::kWindowsPaths),
            "imgsync");
  EXPECT_EQ(ApplicationTitleFromPath("D:imgsync.exe", platform::kWindowsPaths), "imgsync");
}

}  // namespace
}  // namespace imgsync::ui
