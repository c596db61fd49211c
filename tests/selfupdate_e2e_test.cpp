// The real Brindel executable replacing itself with a newer published build and handing the
// run over to it, against brindel-server on the build's fixed address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/bounds.h"
#include "settings.h"
#include "support/stage.h"

namespace brindel::test {
namespace {

namespace fs = std::filesystem;

long count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The next version of the same length ("2026.10.29" -> "2026.10.30"), so that it can be
// written over the running one inside a copy of the executable.
std::string nextVersion(std::string v) {
  for (auto i = v.size(); i-- > 0;) {
    if (v[i] == '.') continue;
    if (v[i] != '9') {
      ++v[i];
      return v;
    }
    v[i] = '0';
  }
  return {};
}

// A launcher build that is the test build with a newer version: the version text is replaced
// in every place the executable holds it, so it logs, sends and compares the new one.
std::string newerBuild(const std::string& version, const std::string& newer) {
  std::string bytes = readText(BRINDEL_TEST_LAUNCHER);
  std::size_t replaced = 0;
  for (auto at = bytes.find(version); at != std::string::npos; at = bytes.find(version, at + newer.size())) {
    bytes.replace(at, version.size(), newer);
    ++replaced;
  }
  EXPECT_GT(replaced, 0u);
  return bytes;
}

class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(BRINDEL_TEST_SERVER).empty()) GTEST_SKIP() << "brindel-server is not built";
    ASSERT_FALSE(newer.empty()) << "no newer version of the same length than " << running;
    fs::create_directories(bin);
    fs::copy_file(BRINDEL_TEST_LAUNCHER, exe, fs::copy_options::overwrite_existing);

    build = newerBuild(running, newer);
    // Sanitizer builds outgrow what a launcher may publish; the swap is tested on the others.
    if (static_cast<std::int64_t>(build.size()) > kMaxLauncherSize)
      GTEST_SKIP() << "this build (" << build.size() << " bytes) is larger than a publishable launcher";
    const std::string file = stage.root() + "/nouveau/Brindel.exe";
    writeText(file, build);
    auto published = run({BRINDEL_TEST_PUBLISH, "launcher", "--keys", stage.pki(), "--exe", file, "--version", newer,
                          "--server", std::string(settings::serverAddress), "--out", stage.www()});
    ASSERT_EQ(published.status, 0) << published.out << published.err;
    ASSERT_TRUE(fs::exists(stage.www() + "/launcher/" + newer + "/Brindel.exe"));
  }

  Stage stage;
  const std::string running{settings::launcherVersion};
  const std::string newer = nextVersion(running);
  const std::string bin = stage.root() + "/installé";
  const std::string exe = bin + "/Brindel";
  std::string build;
};

TEST_F(SelfUpdateE2E, HeadlessRunUpdatesItselfAndTheNewBuildFinishesTheRun) {
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
  auto r = stage.launch({"-no-launch"}, exe);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = messages(r.out);
  expectInOrder(lines, {
                           "launcher " + running + ", serveur ",
                           "Recherche d'une nouvelle version du launcher…",
                           "  0% Mise à jour du launcher (version " + newer + ")…",
                           "launcher mis à jour : " + running + " -> " + newer,
                           // The new build, with the same flags: same folder, still no game.
                           "launcher " + newer + ", serveur ",
                           "Recherche d'une nouvelle version du launcher…",
                           "Téléchargement du manifeste…",
                           "auto-test du tunnel : le serveur de connexion répond HC",
                           "OK (sans lancement du jeu)",
                       });
  EXPECT_EQ(lines.back(), "OK (sans lancement du jeu)") << r.out;
  // The new build sees its own version published and stays.
  EXPECT_EQ(count(lines, "launcher mis à jour : "), 1) << r.out;
  EXPECT_EQ(count(lines, "ECHEC"), 0) << r.out;

  EXPECT_TRUE(readText(exe) == build) << "exe does not hold the new build";
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The new build's first step removed the old one, still running at the time.
  EXPECT_FALSE(fs::exists(exe + ".ancien"));
  EXPECT_FALSE(fs::exists(exe + ".nouveau"));

  // The next start has nothing to install.
  auto again = stage.launch({"-no-launch"}, exe);
  EXPECT_EQ(again.status, 0) << again.out;
  const auto next = messages(again.out);
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(next.front().starts_with("launcher " + newer + ", serveur ")) << again.out;
  EXPECT_EQ(count(next, "  0% Mise à jour du launcher"), 0) << again.out;
}

TEST_F(SelfUpdateE2E, TheRunEndsWithTheNewBuildsStatus) {
  // The game's files are not published: the new build fails its run, and that is the run's
  // outcome, not a failure to restart.
  fs::remove(stage.www() + "/manifest.json");
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
  auto r = stage.launch({"-no-launch"}, exe);
  EXPECT_EQ(r.status, 1) << r.out;
  const auto lines = messages(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(findLine(lines, "launcher " + newer + ", serveur "), 0) << r.out;
  EXPECT_TRUE(lines.back().starts_with("ECHEC : manifeste : ")) << r.out;
  EXPECT_EQ(count(lines, "ECHEC"), 1) << r.out;
  EXPECT_TRUE(readText(exe) == build);
}

}  // namespace
}  // namespace brindel::test
