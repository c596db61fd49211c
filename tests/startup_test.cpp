/*
 * Checks command-line parsing, the choice of the base folder and the lock on that folder. The flag
 * and folder tests are tables whose rows go through one function and are compared with the result
 * they should give. The environment reaches baseDir as a callable, so its rows do not depend on
 * the machine's own variables. The lock tests work on real temporary folders and depend on order:
 * a second caller is turned away while the first holds the lock, and gets in after release().
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/platform.h"
#include "startup.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// A row spells out only what differs from the defaults, so {{}, Outcome::Run} expects both
// switches off, an empty dir and no error text.
struct FlagCase {
  std::vector<std::string> args;
  Outcome outcome;
  bool headless = false;
  std::string dir;
  bool noLaunch = false;
  std::string error = {};
};

TEST(CommandLine, ParsesLikeTheUsualFlagSyntax) {
  const FlagCase cases[] = {
      {{}, Outcome::Run},
      {{"-headless"}, Outcome::Run, true},
      {{"--headless"}, Outcome::Run, true},
      {{"-headless=false"}, Outcome::Run, false},
      {{"-headless=T", "-no-launch=1"}, Outcome::Run, true, "", true},
      {{"-dir", "x y"}, Outcome::Run, false, "x y"},
      {{"-dir=x"}, Outcome::Run, false, "x"},
      {{"-dir="}, Outcome::Run, false, ""},
      {{"-dir", "-headless"}, Outcome::Run, false, "-headless"},  // a text flag takes the next argument
      {{"-dir", "a", "-dir", "b"}, Outcome::Run, false, "b"},
      // Parsing stops at the first non-flag, at "-" and after "--".
      {{"x", "-headless"}, Outcome::Run},
      {{"-", "-headless"}, Outcome::Run},
      {{"--", "-headless"}, Outcome::Run},
      {{"-headless", "false"}, Outcome::Run, true},
      {{"-h"}, Outcome::Help},
      {{"-help"}, Outcome::Help},
      {{"--help"}, Outcome::Help},
      {{"-headless", "-h"}, Outcome::Help},
      {{"-x"}, Outcome::Error, false, "", false, "option inconnue : -x"},
      {{"-dir"}, Outcome::Error, false, "", false, "l'option attend une valeur : -dir"},
      {{"-headless=oui"}, Outcome::Error, false, "", false, "valeur booléenne invalide \"oui\" pour -headless"},
      {{"---headless"}, Outcome::Error, false, "", false, "syntaxe d'option invalide : ---headless"},
      {{"-=x"}, Outcome::Error, false, "", false, "syntaxe d'option invalide : -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // The flags are compared for Run alone, since the Help and Error rows say nothing about them.
    // The error text is compared in every case, so Run and Help must leave it empty.
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(r.flags.headless, c.headless);
      EXPECT_EQ(r.flags.dir, c.dir);
      EXPECT_EQ(r.flags.noLaunch, c.noLaunch);
    }
  }
}

TEST(CommandLine, RestartKeepsTheBaseFolderAbsolute) {
  using V = std::vector<std::string>;
  // Only the folder's value changes, in whichever form it was written. Nothing is added when the
  // flag is absent, words after "--" stay as they are, and a repeated flag is replaced in both
  // places, so the last one, which wins, is absolute too.
  const std::pair<V, V> cases[] = {
      {{"-headless", "-dir", "rel"}, {"-headless", "-dir", "/abs"}},
      {{"--dir=rel", "-no-launch"}, {"--dir=/abs", "-no-launch"}},
      {{"-headless"}, {"-headless"}},
      {{"-headless", "--", "-dir", "x"}, {"-headless", "--", "-dir", "x"}},
      {{"-dir", "a", "-dir=b"}, {"-dir", "/abs", "-dir=/abs"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withAbsoluteDir(in, "/abs"), want);
}

TEST(CommandLine, UsageListsEveryFlagWithItsFrenchText) {
  std::string u = usageText("Brindel");
  EXPECT_NE(u.find("-dir"), std::string::npos);
  EXPECT_NE(u.find("dossier d'installation du client (défaut : %LOCALAPPDATA%\\Brindel\\client)"), std::string::npos);
  EXPECT_NE(u.find("sans fenêtre : met à jour, ouvre les tunnels, vérifie, puis sort (tests)"), std::string::npos);
  EXPECT_NE(u.find("ne lance pas le jeu (tests)"), std::string::npos);
}

TEST(BaseDir, FlagThenLocalAppDataThenAppDataThenWorkingFolder) {
  struct Case {
    std::string flag;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::string sep(1, kPathSeparator);
  const Case cases[] = {
      {"rel/base", {{"LOCALAPPDATA", "L"}}, "rel/base"},
      {"", {{"LOCALAPPDATA", "L"}, {"AppData", "R"}}, "L" + sep + "Brindel"},
      {"", {{"LOCALAPPDATA", ""}, {"AppData", "R"}}, "R" + sep + "Brindel"},
      {"", {{"AppData", "R"}}, "R" + sep + "Brindel"},
      {"", {}, "Brindel"},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt and an empty one gives "". Both must fall through: with
    // LOCALAPPDATA set to "" and AppData to "R", the folder lies under R.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(baseDir(c.flag, env), c.want);
  }
}

// ---- the base folder's lock ----

using namespace std::chrono_literals;

TEST(BaseFolderLock, OneLauncherPerFolderSaysWhichFolder) {
  test::TempDir t;
  const std::string base = t / "Brindel";
  ASSERT_FALSE(makeDirs(base));
  // The result holds the lock, so it has to stay in scope while the attempts below are expected to
  // fail.
  auto first = lockBaseFolder(base, 0ms);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(base + "/launcher.verrou"));

  auto second = lockBaseFolder(base, 100ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errFolderBusy));
  EXPECT_EQ(second.error().message(), "un autre launcher utilise déjà ce dossier (" + base + ")");

  // A relative folder is named in full, as the player would look for it.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  auto relative = lockBaseFolder("Brindel", 0ms);
  // The working folder belongs to the whole process, so it is put back before the assertion, which
  // leaves the test at once when it fails.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "un autre launcher utilise déjà ce dossier (" + base + ")");

  first->release();
  EXPECT_TRUE(lockBaseFolder(base, 0ms));
}

TEST(BaseFolderLock, WaitsForAHolderThatLetsGo) {
  test::TempDir t;
  auto holder = lockBaseFolder(t.path(), 0ms);
  ASSERT_TRUE(holder);
  // The thread uses holder by reference, so it must be joined before the test ends. It lets go
  // after 300 ms, far inside the 10 s limit, so the second call succeeds only if it waits for the
  // lock.
  std::thread lettingGo([&] {
    std::this_thread::sleep_for(300ms);
    holder->release();
  });
  auto next = lockBaseFolder(t.path(), 10s);
  lettingGo.join();
  EXPECT_TRUE(next) << next.error().message();
}

TEST(BaseFolderLock, AMissingFolderIsAFailureNotABusyFolder) {
  test::TempDir t;
  auto missing = lockBaseFolder(t / "absent", 0ms);
  ASSERT_FALSE(missing);
  // The two failures are told apart by the kind of error, not by its text.
  EXPECT_FALSE(missing.error().is(errFolderBusy));
  EXPECT_TRUE(missing.error().is(errNotExist)) << missing.error().message();
}

}  // namespace
}  // namespace brindel
