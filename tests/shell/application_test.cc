#include "shell/application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/fake_presenter.h"
#include "support/test_support.h"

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
    EXPECT_EQ(presenter_.events, std::vector<std::string>{"box:Usage"}) << params;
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
            (std::vector<std::string>{"show", "status:Processo concluido com sucesso", "events"}));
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
      });
  EXPECT_EQ(presenter_.window.position, 120000);
}

TEST_F(ApplicationTest, EscapingErrorShowsTheErrorBoxAndKeepsTheWindowUntilClosed) {
  struct Case {
    std::string message, shown;
  };
  const Case cases[] = {
      {"Campo 'IMG_LASTEDIT' não encontrado", "Campo 'IMG_LASTEDIT' não encontrado."},
      {"disk I/O error!", "disk I/O error!"},
  };
  for (const Case& c : cases) {
    presenter_ = FakePresenter();
    presenter_.title = "imgsync";
    const int code = Run(Source() + " " + Destination(),
                         [&c](const std::string&, const std::string&, sync::ProgressView& view) {
                           view.ShowStatus("Verificando estrutura");
                           throw std::runtime_error(c.message);
                         });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_EQ(presenter_.boxes[0].caption, "imgsync");
    EXPECT_EQ(presenter_.boxes[0].text, c.shown);
    EXPECT_EQ(presenter_.boxes[0].flags, 0x10u);
    EXPECT_EQ(presenter_.events,
              (std::vector<std::string>{"show", "status:Verificando estrutura", "events",
                                        "box:imgsync", "closed-wait:Verificando estrutura"}));
  }
}

TEST_F(ApplicationTest, AnythingThrownThatIsNoStdExceptionIsShownToo) {
  Run(Source() + " " + Destination(),
      [](const std::string&, const std::string&, sync::ProgressView&) { throw 7; });
  ASSERT_EQ(presenter_.boxes.size(), 1u);
  EXPECT_EQ(presenter_.boxes[0].text, "Erro desconhecido.");
  EXPECT_EQ(presenter_.events.back(), "closed-wait:Atualização banco imagens ZPW");
}

}  // namespace
}  // namespace imgsync::shell
