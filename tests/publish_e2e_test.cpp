// Publishing while the class plays: the real brindel-publish killed at random moments, and
// publications switching while the real Brindel runs against brindel-server. Whatever the
// moment, a launcher installs one whole version and ends well.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/output.h"
#include "support/process.h"
#include "support/stage.h"

namespace brindel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every regular file under folder, relative and "/"-separated.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).generic_string());
  return out;
}

// Two client trees that differ in a third of their files (enough for a fresh install to take
// the archive), published alternately, each version with its tree.
class Publishing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string(BRINDEL_TEST_SERVER).empty()) << "brindel-server n'est pas construit";
    // The game is never started here (-no-launch): a small stand-in keeps each archive quick to pack.
    const std::string game = stage_.root() + "/bin/korvo";
    writeText(game, "#!/bin/sh\nexit 0\n");
    for (const auto* tree : {&a_, &b_}) {
      auto made = run({BRINDEL_TEST_PUBLISH, "sample-client", "--exe", game, "--out", *tree, "--files", "400"});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    // Half the files differ, and are large enough that a synchronisation lasts a moment.
    for (int i = 1; i <= 400; i += 2)
      writeText(b_ + fmt::format("/data/extra/{:05}.bin", i), std::string(32'768, static_cast<char>('a' + i % 26)));
    files_ = filesUnder(a_);
  }

  const std::string& treeOf(int version) const { return version % 2 ? b_ : a_; }
  std::vector<std::string> publishArgs(int version) const {
    return {BRINDEL_TEST_PUBLISH, "client", "--keys", stage_.pki(), "--client", treeOf(version), "--out",
            stage_.www(), "--version", std::to_string(version), "--exe", "korvo", "--archive",
            // The disk is not forced before each switch: on a busy machine that is most of the time.
            "--no-sync"};
  }
  RunResult publish(int version) { return run(publishArgs(version)); }

  // A headless run into base, without the game; on success its client is one whole version.
  struct Launch {
    RunResult r;
    int version = 0;  // the last manifest it logged
  };
  Launch launch(const std::string& base) {
    Launch l;
    l.r = run({BRINDEL_TEST_LAUNCHER, "-headless", "-no-launch", "-dir", base}, stage_.root(), std::chrono::seconds(120));
    for (const auto& line : messages(l.r.out))
      if (line.rfind("manifeste version ", 0) == 0) l.version = std::stoi(line.substr(18));
    return l;
  }
  void expectWhole(const std::string& base, int version) {
    SCOPED_TRACE(base + ", version " + std::to_string(version));
    ASSERT_GT(version, 0);
    int wrong = 0;
    for (const auto& f : files_)
      wrong += readText(base + "/client/" + f) != readText(treeOf(version) + "/" + f);
    EXPECT_EQ(wrong, 0) << "fichiers d'une autre version";
  }

  Stage stage_;
  const std::string a_ = stage_.root() + "/arbre-a", b_ = stage_.root() + "/arbre-b";
  std::vector<std::string> files_;
};

// A publisher killed at any moment leaves the site as it was or as it would have been, never
// between; the publication after it succeeds.
TEST_F(Publishing, APublisherKilledAtAnyMomentNeverBreaksTheSite) {
  auto first = publish(2);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(stage_.startServer()) << stage_.serverOutput();
  // How long one publication takes here: the kills fall anywhere within it, and a bit after.
  const auto t0 = Clock::now();
  ASSERT_EQ(publish(3).status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);

  std::random_device seed;
  const unsigned s = seed();
  std::mt19937 rng(s);
  SCOPED_TRACE("graine " + std::to_string(s));
  int version = 3, newer = 0, leftovers = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("tour " + std::to_string(round));
    {
      Child killed(publishArgs(version + 1), stage_.root());
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span.count() * 6 / 5 + 1)));
      ::kill(static_cast<pid_t>(killed.pid()), SIGKILL);
    }
    for (const auto& e : fs::directory_iterator(stage_.www() + ".publications"))
      leftovers += e.path().filename().string().starts_with(".en-cours-");
    const std::string base = stage_.root() + "/tue-" + std::to_string(round);
    auto l = launch(base);
    ASSERT_EQ(l.r.status, 0) << l.r.out;
    EXPECT_TRUE(l.version == version || l.version == version + 1) << l.version;
    newer += l.version == version + 1;
    expectWhole(base, l.version);

    version += 2;
    auto next = publish(version);
    ASSERT_EQ(next.status, 0) << next.err;
  }
  std::printf("10 publications tuées : %d déjà basculées, %d laissant une génération inachevée\n", newer, leftovers);
}

// The state letter of a process in /proc ('T' stopped, 'Z' ended and not waited for).
char processState(long pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Launchers in a loop, fresh base folders and one kept, while publications of the two trees
// follow one another: each launcher is held at a point of its run (as its output shows it) while
// a whole publication switches in, then goes on. None fails, each installs a whole version.
TEST_F(Publishing, LaunchersRunningWhilePublicationsSwitchNeverFail) {
  ASSERT_EQ(publish(2).status, 0);
  ASSERT_TRUE(stage_.startServer()) << stage_.serverOutput();
  // Before anything is fetched; the manifest just read; every file verified; files arriving.
  const char* const kPoints[] = {"Recherche d'une nouvelle version", "manifeste version", "Vérification des fichiers",
                                 nullptr};
  constexpr int kRuns = 16;
  int version = 2, during = 0, retried = 0, restarted = 0;
  for (int i = 0; i < kRuns; ++i) {
    const bool fresh = i % 2 == 0;
    const std::string base = stage_.root() + (fresh ? "/neuf-" + std::to_string(i) : "/garde");
    const char* point = kPoints[(i / 2) % 4];
    if (!point) point = fresh ? "Téléchargement du jeu" : "Téléchargement 1/";
    SCOPED_TRACE(base + " tenu à « " + point + " »");
    Child launcher({BRINDEL_TEST_LAUNCHER, "-headless", "-no-launch", "-dir", base}, stage_.root());
    const auto pid = static_cast<pid_t>(launcher.pid());
    bool held = false;
    if (launcher.waitFor(point, std::chrono::seconds(60))) {
      ::kill(pid, SIGSTOP);
      char state = '?';
      for (int n = 0; n < 2000 && (state = processState(pid)) != 'T' && state != 'Z'; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held = state == 'T';
    }
    auto published = publish(++version);
    EXPECT_EQ(published.status, 0) << published.err;
    if (held) ::kill(pid, SIGCONT);
    EXPECT_EQ(launcher.wait(), 0) << launcher.output();
    during += held;
    const std::string out = launcher.output();
    retried += out.find("nouvel essai dans un instant") != std::string::npos;
    restarted += out.find("synchronisation reprise") != std::string::npos;
    int installed = 0;
    for (const auto& line : messages(out))
      if (line.rfind("manifeste version ", 0) == 0) installed = std::stoi(line.substr(18));
    expectWhole(base, installed);
  }
  std::printf("%d exécutions : %d tenues pendant une publication ; signature reprise : %d, synchronisation "
              "reprise : %d\n",
              kRuns, during, retried, restarted);
  // What is proven here is proven during switches, and the restart was met.
  EXPECT_GE(during, kRuns / 2);
  EXPECT_GE(restarted, 1);
}

}  // namespace
}  // namespace brindel::test
