// Publishing while the class plays: the real brindel-publish killed at random moments, and
// publications switching while the real Brindel runs against brindel-server. Whatever the
// moment, a launcher installs one whole version and ends well.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Launchers in a loop, fresh base folders and one kept, while publications of the two trees
// follow one another, each started so that its switch falls within a launcher's run (a run
// lasts less than a publication here): none fails, each installs a whole version.
TEST_F(Publishing, LaunchersRunningWhilePublicationsSwitchNeverFail) {
  ASSERT_EQ(publish(2).status, 0);
  ASSERT_TRUE(stage_.startServer()) << stage_.serverOutput();
  auto timed = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  };
  int version = 2;
  RunResult warmPub;
  const auto publication = timed([&] { warmPub = publish(++version); });
  ASSERT_EQ(warmPub.status, 0) << warmPub.err;
  Launch warm;
  const auto fresh = timed([&] { warm = launch(stage_.root() + "/premier"); });  // the longest run
  ASSERT_EQ(warm.r.status, 0) << warm.r.out;

  std::random_device seed;
  const unsigned s = seed();
  std::mt19937 rng(s);
  SCOPED_TRACE("graine " + std::to_string(s));
  // Runs until enough switches fell within a run (the machine's load moves them), within a cap.
  constexpr int kDuring = 8, kMaxRuns = 60;
  struct Ran {
    Clock::time_point from, to, switched;
    Launch l;
    std::string base;
    RunResult published;
  };
  std::vector<Ran> runs;
  int during = 0;
  auto lastPublication = publication;
  for (int i = 0; i < kMaxRuns && during < kDuring; ++i) {
    Ran r;
    r.base = stage_.root() + (i % 2 ? "/garde" : "/neuf-" + std::to_string(i));
    const auto started = Clock::now();
    std::thread publisher([&, v = ++version] {
      r.published = publish(v);
      r.switched = Clock::now();
    });
    // The run begins so that the switch, at the publication's end, falls anywhere within it.
    const auto lead = lastPublication - std::chrono::milliseconds(rng() % (fresh.count() + 1));
    std::this_thread::sleep_until(started + std::max(lead, std::chrono::milliseconds(0)));
    r.from = Clock::now();
    r.l = launch(r.base);
    r.to = Clock::now();
    publisher.join();
    lastPublication = std::chrono::duration_cast<std::chrono::milliseconds>(r.switched - started);
    during += r.switched > r.from && r.switched < r.to;
    // The kept folder is checked before the next run changes it.
    if (r.l.r.status == 0) expectWhole(r.base, r.l.version);
    runs.push_back(std::move(r));
  }

  int retried = 0, restarted = 0;
  for (const auto& r : runs) {
    EXPECT_EQ(r.published.status, 0) << r.published.err;
    EXPECT_EQ(r.l.r.status, 0) << r.base << "\n" << r.l.r.out;
    retried += r.l.r.out.find("nouvel essai dans un instant") != std::string::npos;
    restarted += r.l.r.out.find("synchronisation reprise") != std::string::npos;
  }
  std::printf("%zu exécutions, chacune pendant une publication ; bascule pendant l'exécution : %d, signature "
              "reprise : %d, synchronisation reprise : %d\n",
              runs.size(), during, retried, restarted);
  // What is proven here is proven during switches.
  EXPECT_GE(during, kDuring);
}

}  // namespace
}  // namespace brindel::test
