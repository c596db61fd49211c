#include "game.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "platform.h"
#include "temp_dir.h"

namespace brindel {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  writeText(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(StartGame, HowTheGameEndedBecomesTheWaitResult) {
  struct Case {
    std::string body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"exit 1", "code de sortie 1"},
      {"exit 255", "code de sortie 255"},
      // A crash must never read as a clean end.
      {"kill -KILL $$", "arrêté par le signal 9"},
      {"kill -SEGV $$", "arrêté par le signal 11"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    writeScript(tmp / "jeu.sh", c.body);
    auto wait = startGame(tmp / "jeu.sh", tmp.path());
    ASSERT_TRUE(wait) << wait.error().message();
    Status ended = (*wait)();
    if (c.error) {
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->message(), *c.error);
    } else {
      EXPECT_FALSE(ended) << ended->message();
    }
  }
}

TEST(StartGame, RunsInTheWorkingFolderWithoutArguments) {
  TempDir tmp;
  writeText(tmp / "client/data/x", "");
  writeScript(tmp / "client/jeu.sh", "echo \"$(pwd) $#\" > trace.txt");
  auto wait = startGame(tmp / "client/jeu.sh", tmp / "client");
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_FALSE((*wait)());
  char real[4096];
  ASSERT_NE(::realpath((tmp / "client").c_str(), real), nullptr);
  EXPECT_EQ(readText(tmp / "client/trace.txt"), std::string(real) + " 0\n");
}

TEST(StartGame, AMissingOrUnrunnableClientFailsToStart) {
  TempDir tmp;
  auto missing = startGame(tmp / "absent.exe", tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(tmp / "absent.exe"), std::string::npos) << missing.error().message();
  EXPECT_TRUE(missing.error().is(errNotExist));

  writeText(tmp / "texte.exe", "pas un programme\n");
  ASSERT_EQ(::chmod((tmp / "texte.exe").c_str(), 0755), 0);
  auto notAProgram = startGame(tmp / "texte.exe", tmp.path());
  ASSERT_FALSE(notAProgram);
  EXPECT_EQ(notAProgram.error().message(), "lancement de " + tmp / "texte.exe" + " : ce fichier n'est pas un programme");

  writeScript(tmp / "jeu.sh", "exit 0");
  auto noFolder = startGame(tmp / "jeu.sh", tmp / "absent");
  EXPECT_FALSE(noFolder);
}

// Installed client files are 0644, as downloads are everywhere.
TEST(StartGame, AnInstalledClientWithoutTheExecuteBitStillRuns) {
  TempDir tmp;
  writeScript(tmp / "jeu.sh", "exit 0", 0644);
  auto wait = startGame(tmp / "jeu.sh", tmp.path());
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_FALSE((*wait)());
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "jeu.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(StartGame, TheWaitOwnsTheProcessOnce) {
  TempDir tmp;
  writeScript(tmp / "jeu.sh", "exit 3");
  auto wait = startGame(tmp / "jeu.sh", tmp.path());
  ASSERT_TRUE(wait);
  WaitFn copy = *wait;
  EXPECT_EQ((*wait)()->message(), "code de sortie 3");
  auto again = copy();
  ASSERT_TRUE(again);
  EXPECT_NE(again->message(), "code de sortie 3");
}

}  // namespace
}  // namespace brindel
