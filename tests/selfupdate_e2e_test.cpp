// The real Brindel executable replacing itself with a newer published build and handing the
// run over to it, against brindel-server on the build's fixed address; then two launchers at
// once, on one base folder or sharing one executable, slowed down and killed at random.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/bounds.h"
#include "base/crypto.h"
#include "settings.h"
#include "support/stage.h"
#include "support/tcp_client.h"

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

// ---- two launchers at once ----

// A TCP relay on the build's server address to brindel-server on another port, sending the
// server's bytes at most `rate` bytes per second on each connection: a download then lasts
// long enough for a second launcher, or a kill, to come in the middle of it.
class ThrottledRelay {
 public:
  ThrottledRelay(std::uint16_t port, std::uint16_t backend, double rate) : backend_(backend), rate_(rate) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = loopback(port);
    ok_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 64) == 0;
    if (ok_) threads_.emplace_back([this] { acceptLoop(); });
  }
  ~ThrottledRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joining under no lock: the accept loop may still be adding its last connection.
    for (std::size_t i = 0;; ++i) {
      std::thread t;
      {
        std::lock_guard lock(mu_);
        if (i >= threads_.size()) break;
        t = std::move(threads_[i]);
      }
      if (t.joinable()) t.join();
    }
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void acceptLoop() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopback(backend_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      if (stop_) ::shutdown(client, SHUT_RDWR);
      fds_.insert(fds_.end(), {client, server});
      threads_.emplace_back([this, client, server] { copy(client, server, 0); });
      threads_.emplace_back([this, client, server] { copy(server, client, rate_); });
    }
  }
  // Copies until either side ends, then ends both directions.
  void copy(int from, int to, double rate) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      if (rate > 0) std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(n) / rate));
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t backend_;
  double rate_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

std::uint16_t portOf(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

std::vector<std::string> headless(const std::string& exe, const std::string& dir) {
  return {exe, "-headless", "-dir", dir, "-no-launch"};
}

// Both started at the same moment, each run to its end.
std::pair<RunResult, RunResult> together(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                         const std::string& cwd) {
  RunResult ra, rb;
  std::thread ta([&] { ra = run(a, cwd); });
  std::thread tb([&] { rb = run(b, cwd); });
  ta.join();
  tb.join();
  return {ra, rb};
}

constexpr const char* kOk = "OK (sans lancement du jeu)";
// How long the new build's download lasts behind the relay: past the wait for the base
// folder's lock, so that a second launcher on one folder gives up while the first updates.
constexpr double kUpdateSeconds = 5;

class TwoLaunchers : public SelfUpdateE2E {
 protected:
  // brindel-server behind a relay that makes `bytes` take about `seconds` to download.
  void serveSlowly(std::size_t bytes, double seconds) {
    const std::string backend = freePort();
    server_ = std::make_unique<Child>(std::vector<std::string>{
        BRINDEL_TEST_SERVER, "--www", stage.www(), "--cert", stage.pki() + "/server.crt", "--key",
        stage.pki() + "/private/server.key", "--listen", "127.0.0.1:" + backend, "--files-host",
        std::string(settings::filesHost), "--realm-host", std::string(settings::realmHost), "--game-host",
        std::string(settings::gameHost)});
    ASSERT_TRUE(server_->waitFor("prêt sur")) << server_->output();
    relay_ = std::make_unique<ThrottledRelay>(portOf(settings::serverAddress), portOf(backend),
                                              static_cast<double>(bytes) / seconds);
    ASSERT_TRUE(relay_->ok()) << "the server address is taken";
  }
  void withdrawLauncher() { fs::rename(stage.www() + "/launcher.json", stage.www() + "/launcher.json.retiré"); }
  void offerLauncher() { fs::rename(stage.www() + "/launcher.json.retiré", stage.www() + "/launcher.json"); }
  std::string digestOfExe() const { return sha256Hex(readText(exe)); }

  const std::string oldDigest = sha256Hex(readText(BRINDEL_TEST_LAUNCHER));
  const std::size_t clientSize = fs::file_size(BRINDEL_TEST_SAMPLE_CLIENT);
  std::unique_ptr<Child> server_;
  std::unique_ptr<ThrottledRelay> relay_;
};

// The one that waited in vain says why, in one line, and leaves everything to the other.
void expectOneRanAndOneRefused(const RunResult& a, const RunResult& b, const std::string& folder) {
  const bool aRan = a.status == 0;
  const RunResult& ran = aRan ? a : b;
  const RunResult& refused = aRan ? b : a;
  EXPECT_EQ(ran.status, 0) << a.out << "\n----\n" << b.out;
  const auto lines = messages(ran.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kOk) << ran.out;
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(messages(refused.out),
            std::vector<std::string>{"ECHEC : un autre launcher utilise déjà ce dossier (" + folder + ")"})
      << refused.out;
  EXPECT_EQ(refused.err, "");
}

TEST_F(TwoLaunchers, OnOneFolderDuringAnUpdate) {
  serveSlowly(build.size(), kUpdateSeconds);
  auto [a, b] = together(headless(exe, stage.player()), headless(exe, stage.player()), stage.root());
  expectOneRanAndOneRefused(a, b, stage.player());
  EXPECT_TRUE(readText(exe) == build);
}

TEST_F(TwoLaunchers, OnOneFolderWithNothingToUpdate) {
  withdrawLauncher();
  // The client's download outlasts the wait for the folder twice over.
  serveSlowly(clientSize, 2 * std::chrono::duration<double>(Timeouts{}.folderLock).count());
  auto [a, b] = together(headless(exe, stage.player()), headless(exe, stage.player()), stage.root());
  expectOneRanAndOneRefused(a, b, stage.player());
  EXPECT_EQ(digestOfExe(), oldDigest);
}

TEST_F(TwoLaunchers, TwoFoldersSharingTheExecutableUpdateItOnce) {
  serveSlowly(build.size(), kUpdateSeconds);
  const std::string shownExe = fs::canonical(exe).string();
  auto [a, b] = together(headless(exe, stage.root() + "/joueur-a"), headless(exe, stage.root() + "/joueur-b"),
                         stage.root());
  const std::string updated = "launcher mis à jour : " + running + " -> " + newer;
  const std::string postponed = "mise à jour du launcher reportée : un autre launcher s'en occupe déjà (" + shownExe + ")";
  int updates = 0, postponements = 0;
  for (const RunResult* r : {&a, &b}) {
    const auto lines = messages(r->out);
    EXPECT_EQ(r->status, 0) << r->out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kOk) << r->out;
    updates += static_cast<int>(count(lines, updated));
    postponements += static_cast<int>(count(lines, postponed));
  }
  EXPECT_EQ(updates, 1) << a.out << "\n----\n" << b.out;
  EXPECT_EQ(postponements, 1) << a.out << "\n----\n" << b.out;
  EXPECT_TRUE(readText(exe) == build);
}

// Whichever of the two dies, whenever: the executable is the old build or the published one,
// never a part of one, and the one left says why it stopped. The next start finishes the job.
TEST_F(TwoLaunchers, EitherKilledAtARandomMoment) {
  serveSlowly(build.size(), kUpdateSeconds);
  const std::string published = sha256Hex(build);
  std::random_device seed;
  const unsigned s = seed();
  std::mt19937 rng(s);
  SCOPED_TRACE("seed " + std::to_string(s));
  struct Round {
    bool oneFolder, update;
  };
  const Round rounds[] = {{true, true}, {false, true}, {true, false}, {false, false}, {true, true}, {false, true}};
  int n = 0;
  for (const Round& round : rounds) {
    const std::string name = std::to_string(++n);
    SCOPED_TRACE("round " + name + (round.oneFolder ? ", one folder" : ", shared executable") +
                 (round.update ? ", update offered" : ", nothing to update"));
    if (!round.update) withdrawLauncher();
    const std::string dirA = stage.root() + "/tué-" + name + "a";
    const std::string dirB = round.oneFolder ? dirA : stage.root() + "/tué-" + name + "b";
    std::array<std::unique_ptr<Child>, 2> both = {std::make_unique<Child>(headless(exe, dirA), stage.root()),
                                                  std::make_unique<Child>(headless(exe, dirB), stage.root())};
    const std::size_t victim = rng() % 2;
    const auto delay = std::chrono::milliseconds(rng() % static_cast<unsigned>(kUpdateSeconds * 1200));
    std::this_thread::sleep_for(delay);
    ::kill(both[victim]->pid(), SIGKILL);
    // To the end of each output, which a build restarted by the victim shares.
    for (auto& c : both) EXPECT_FALSE(c->waitFor("\x01", std::chrono::seconds(120)));
    const std::string digest = digestOfExe();
    EXPECT_TRUE(digest == oldDigest || digest == published) << "killed after " << delay.count() << " ms";
    const auto left = messages(both[1 - victim]->output());
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(left.back() == kOk || left.back().starts_with("ECHEC : ")) << both[1 - victim]->output();
    if (!round.update) offerLauncher();
  }
  // Whatever the kills left beside the executable, a start alone updates it and runs.
  auto last = run(headless(exe, stage.player()), stage.root());
  EXPECT_EQ(last.status, 0) << last.out;
  EXPECT_TRUE(readText(exe) == build);
  EXPECT_FALSE(fs::exists(exe + ".nouveau"));
}

}  // namespace
}  // namespace brindel::test
