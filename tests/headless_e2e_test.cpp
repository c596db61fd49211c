// The real Brindel executable, headless, against brindel-server on the build's fixed address
// and ports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "settings.h"
#include "support/stage.h"

namespace brindel::test {
namespace {

namespace fs = std::filesystem;

TEST(Headless, NoLaunchRunsThePipelineAndBothSelfTests) {
  Stage stage;
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
  auto r = stage.launch({"-no-launch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto lines = messages(r.out);
  expectInOrder(lines, {
                           std::string("launcher ") + std::string(settings::launcherVersion) + ", serveur ",
                           "Recherche d'une nouvelle version du launcher…",
                           "Téléchargement du manifeste…",
                           "manifeste version 1 du ",
                           "Vérification des fichiers… 3/3",
                           "100% 3 fichiers vérifiés, 0 installés depuis l'archive, 3 téléchargés",
                           "Écriture de la configuration du client…",
                           "Ouverture des tunnels sécurisés…",
                           "tunnels ouverts : 127.0.0.1:",
                           "auto-test du tunnel : le serveur de connexion répond HC",
                           "auto-test du serveur de données local : lang/versions_fr.txt servi",
                           "OK (sans lancement du jeu)",
                       });
  EXPECT_EQ(lines.back(), "OK (sans lancement du jeu)");
  EXPECT_TRUE(fs::exists(stage.player() + "/client/korvo"));
  EXPECT_TRUE(fs::exists(stage.player() + "/client/config.xml"));
  EXPECT_TRUE(fs::exists(stage.player() + "/state.json"));
  // The log file holds the same lines as standard output.
  EXPECT_EQ(messages(readText(stage.player() + "/launcher.log")), lines);

  // A second start finds everything in the cache and appends to the same log. Headless, it
  // loads no window library: the dynamic loader names on its error output every library it
  // loads, the network's among them.
  auto again = run({BRINDEL_TEST_LAUNCHER, "-headless", "-dir", stage.player(), "-no-launch"}, stage.root(),
                   std::chrono::seconds(120), {{"LD_DEBUG", "files"}});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.err.find("libcurl"), std::string::npos);
  for (const char* window : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libX11", "libwayland"})
    EXPECT_EQ(again.err.find(window), std::string::npos) << window;
  auto second = messages(again.out);
  EXPECT_GE(findLine(second, "100% 3 fichiers vérifiés, rien à télécharger"), 0) << again.out;
  EXPECT_EQ(messages(readText(stage.player() + "/launcher.log")).size(), lines.size() + second.size());
}

TEST(Headless, RunsTheGameToItsEndAndItsExitCodeNeverFailsTheRun) {
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    Stage stage(Stage::Options{.exitCode = code});
    ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
    auto r = stage.launch();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = messages(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(findLine(lines, "lancement de " + stage.player()), 0) << r.out;
    EXPECT_EQ(lines.back(), code == 0 ? "jeu terminé (<nil>)" : "jeu terminé (code de sortie 1)") << r.out;
  }
}

TEST(Headless, FailuresEndWithOneEchecLineAndStatusOne) {
  Stage stage;
  // No server at all.
  auto down = stage.launch({"-no-launch"});
  EXPECT_EQ(down.status, 1) << down.out;
  auto lines = messages(down.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("ECHEC : manifeste : ", 0), 0u) << down.out;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ECHEC", 0) == 0; }), 1);
  EXPECT_EQ(findLine(lines, "auto-test"), -1);

  // A manifest changed after signing.
  ASSERT_TRUE(stage.startServer());
  {
    std::string m = readText(stage.www() + "/manifest.json");
    writeText(stage.www() + "/manifest.json", m + "\n");
  }
  auto tampered = stage.launch({"-no-launch"});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(messages(tampered.out).back(), "ECHEC : signature du manifeste invalide : fichiers refusés");
}

TEST(Headless, LoginPortTakenFailsTheTunnelStep) {
  Stage stage;
  ASSERT_TRUE(stage.startServer());
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(settings::realmPort))));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  auto r = stage.launch({"-no-launch"});
  close(s);
  EXPECT_EQ(r.status, 1);
  const std::string want = "ECHEC : port local 127.0.0.1:" + std::string(settings::realmPort) +
                           " indisponible (un autre launcher est-il ouvert ?) : ";
  EXPECT_EQ(messages(r.out).back().rfind(want, 0), 0u) << r.out;
}

TEST(StartUp, CommandLineAndBaseFolderFailures) {
  TempDir tmp;
  auto usage = run({BRINDEL_TEST_LAUNCHER, "-nope"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("option inconnue : -nope"), std::string::npos);
  EXPECT_NE(usage.err.find("ne lance pas le jeu (tests)"), std::string::npos);
  EXPECT_TRUE(usage.out.empty());

  auto help = run({BRINDEL_TEST_LAUNCHER, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-headless"), std::string::npos);

  writeText(tmp / "fichier", "x");
  auto notDir = run({BRINDEL_TEST_LAUNCHER, "-headless", "-dir", tmp / "fichier/base"});
  EXPECT_EQ(notDir.status, 1);
  EXPECT_FALSE(notDir.err.empty());
  EXPECT_TRUE(notDir.out.empty());

  // A log that cannot be opened (a folder stands in its place) ends the start before anything else.
  fs::create_directories(tmp / "base/launcher.log");
  auto noLog = run({BRINDEL_TEST_LAUNCHER, "-headless", "-dir", tmp / "base"});
  EXPECT_EQ(noLog.status, 1);
  EXPECT_FALSE(noLog.err.empty());
  EXPECT_TRUE(noLog.out.empty());
  EXPECT_FALSE(fs::exists(tmp / "base/client"));

  // A relative -dir is relative to the working folder; the client lies in its "client" folder.
  auto rel = run({BRINDEL_TEST_LAUNCHER, "-headless", "-no-launch", "-dir", "rel/base"}, tmp.path());
  EXPECT_EQ(rel.status, 1);  // no server: the manifest step fails
  EXPECT_TRUE(fs::exists(tmp / "rel/base/launcher.log"));
  EXPECT_FALSE(fs::exists(tmp / "rel/base/client/launcher.log"));
}

// A pipe at the log's name used to hang the start for ever, silently; a link there had the log
// written into its target. Either is replaced by a regular log file.
TEST(StartUp, APipeOrALinkPlantedAtTheLogIsReplacedNeverFollowed) {
  TempDir tmp;
  const std::string victim = tmp / "victime.txt";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"link to a file", [&](const std::string& at) { fs::create_symlink(victim, at); }},
      {"link to nothing", [&](const std::string& at) { fs::create_symlink(tmp / "absent", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp / c.name;
    fs::create_directories(base);
    writeText(victim, "à ne pas toucher\n");
    c.plant(base + "/launcher.log");
    // No server: the run ends at the manifest, having logged.
    auto r = run({BRINDEL_TEST_LAUNCHER, "-headless", "-no-launch", "-dir", base}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base + "/launcher.log")));
    const auto lines = messages(readText(base + "/launcher.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("launcher ", 0), 0u) << lines.front();
    EXPECT_EQ(readText(victim), "à ne pas toucher\n");
    EXPECT_FALSE(fs::exists(tmp / "absent"));
  }
}

TEST(StartUp, WithoutHeadlessOrDisplayTheLogPointsAtHeadless) {
  TempDir tmp;
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    unsetenv(name);
  }
  auto r = run({BRINDEL_TEST_LAUNCHER, "-dir", tmp / "base"});
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(r.status, 1) << r.err;
  auto lines = messages(readText(tmp / "base/launcher.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back().rfind("interface : ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("-headless"), std::string::npos) << lines.back();
  EXPECT_FALSE(fs::exists(tmp / "base/client"));
}

}  // namespace
}  // namespace brindel::test
