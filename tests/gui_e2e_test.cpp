// The real Brindel in its WebKitGTK window on a virtual display (Xvfb), against brindel-server:
// what the player sees at each step, read from the window's pixels, with the keyboard driven
// through xdotool and the close box through the window manager's own message. Screenshots go
// to artefacts/gui in the build folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "support/stage.h"
#include "support/tcp_client.h"

namespace brindel::test {
// At the end of the file: Xlib's macros would clash with the names above it.
bool sendDeleteWindow(unsigned long window);
// Drags `uris` (text/uri-list) from a window of the test onto the window by the X drag and drop
// protocol, as a file manager or a browser would; true once the drop was sent.
bool dropOn(unsigned long window, const std::string& uris);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

std::string artefacts() {
  const std::string dir = std::string(BRINDEL_TEST_BINARY_DIR) + "/artefacts/gui";
  fs::create_directories(dir);
  return dir;
}

// A display of its own for the test, set as DISPLAY for every program started from here.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int n = 90 + static_cast<int>(::getpid() % 400); n < 1000; n += 7) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      name_ = ":" + std::to_string(n);
      xvfb_ = std::make_unique<Child>(
          std::vector<std::string>{onPath("Xvfb"), name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
      for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
        std::this_thread::sleep_for(50ms);
      ::setenv("DISPLAY", name_.c_str(), 1);
      return;
    }
  }
  bool up() const { return xvfb_ && fs::exists("/tmp/.X11-unix/X" + name_.substr(1)); }
  std::string output() const { return xvfb_ ? xvfb_->output() : std::string(); }

 private:
  std::string name_;
  std::unique_ptr<Child> xvfb_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool red() const { return r > g + 80 && r > b + 80; }
  bool green() const { return g > r + 20 && g > b + 20; }
  bool gold() const { return r > 200 && g > 140 && b < 120; }
};

// The launcher's window as the player sees it.
class Window {
 public:
  // The visible top-level windows with the launcher's title (the window, then its dialogs).
  static std::vector<std::string> all() {
    auto r = run({onPath("xdotool"), "search", "--onlyvisible", "--name", "^" + std::string(settings::serverTitle) + "$"});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
  bool find() {
    for (int i = 0; i < 200 && id_.empty(); ++i) {
      if (auto ids = all(); !ids.empty()) id_ = ids.front();
      else std::this_thread::sleep_for(100ms);
    }
    return !id_.empty();
  }

  // A screenshot of the window alone (880 × 580).
  std::string shot(const std::string& name) const {
    const std::string file = artefacts() + "/" + name + ".png";
    run({onPath("import"), "-window", id_, file});
    return file;
  }
  // The mean colour of a 16 × 16 square around (x, y) of the last screenshot.
  static Rgb at(const std::string& file, int x, int y) {
    const std::string crop = "16x16+" + std::to_string(x - 8) + "+" + std::to_string(y - 8);
    auto r = run({onPath("convert"), file, "-crop", crop, "-scale", "1x1!", "-format",
                  "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]", "info:"});
    Rgb c;
    std::istringstream(r.out) >> c.r >> c.g >> c.b;
    return c;
  }
  // Takes screenshots until `seen` holds for one (true) or 20 seconds have passed.
  bool waitFor(const std::string& name, const std::function<bool(const std::string&)>& seen) const {
    for (int i = 0; i < 100; ++i) {
      if (seen(shot(name))) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  void key(const std::string& window, const std::string& key) const {
    run({onPath("xdotool"), "windowfocus", "--sync", window});
    run({onPath("xdotool"), "key", key});
  }
  void key(const std::string& k) const { key(id_, k); }

  // What the window manager sends for the close box: WM_DELETE_WINDOW.
  bool closeBox() const { return sendDeleteWindow(std::stoul(id_)); }

  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// The process that shows the window, and its WebKit web processes (read from /proc).
int windowPid(const std::string& window) {
  auto r = run({onPath("xdotool"), "getwindowpid", window});
  return std::atoi(r.out.c_str());
}
std::vector<int> webProcessesOf(int ancestor) {
  std::map<int, int> parent;
  std::vector<int> web;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    if (stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) web.push_back(pid);
  }
  std::vector<int> out;
  for (int pid : web)
    for (int p = parent[pid]; p > 1; p = parent[p])
      if (p == ancestor) {
        out.push_back(pid);
        break;
      }
  return out;
}
// Kills the web processes of the launcher's window, as a crash would; false when there is none.
bool killWebProcess(const std::string& window) {
  const auto pids = webProcessesOf(windowPid(window));
  for (int pid : pids) ::kill(pid, SIGKILL);
  return !pids.empty();
}

// Runs a script in the launcher's page through the test's GTK module (support/page_hook_gtk.cpp)
// and returns its JSON value, or "erreur : …".
class PageHook {
 public:
  const std::string& folder() const { return dir_.path(); }
  std::string eval(const std::string& js) const {
    std::error_code ec;
    fs::remove(dir_ / "resultat.txt", ec);
    writeText(dir_ / "script.js.part", js);
    fs::rename(dir_ / "script.js.part", dir_ / "script.js");
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(dir_ / "resultat.txt")) return readText(dir_ / "resultat.txt");
      std::this_thread::sleep_for(50ms);
    }
    return "pas de réponse";
  }

 private:
  TempDir dir_;
};

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A web site of someone else's on loopback, whose page would start the game through the
// bridge's channel, and through the functions if it had them. Counts the requests it gets.
class ForeignSite {
 public:
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // A connection opened ahead (preconnect) that asks for nothing is not a load.
        char buf[4096];
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n >= 4 && std::string_view(buf, 4) == "GET ") ++requests_;
        const std::string body =
            "<body style='background:#f00'><script>window.webkit.messageHandlers.brindel.postMessage('jouer');"
            "if (window.jouer) jouer();</script></body>";
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ForeignSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& url() const { return url_; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1;
  std::string url_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Centres of the four step discs, points of the JOUER button and of the announcement, in the
// window.
constexpr int kStepX[] = {476, 579, 679, 780};
constexpr int kStepY = 146;
constexpr int kPlayX = 635, kPlayY = 507;  // beside the label
constexpr int kBandX = 360, kBandY = 310;  // the announcement's band, right of its text

// Holds a loopback port so that the launcher cannot open its listener there.
class PortTaken {
 public:
  explicit PortTaken(std::string_view port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(port))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortTaken() { release(); }
  bool ok() const { return ok_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A game that runs until the test ends it: the file "fin" in its own folder.
std::string gameUntilEnd(const TempDir& scripts) {
  const std::string game = scripts / "jeu.sh";
  writeText(game, "#!/bin/sh\nwhile [ ! -e fin ]; do sleep 0.1; done\n");
  fs::permissions(game, fs::perms::owner_all);
  return game;
}

TEST(Window, FailureRetryReadyPlayAndTheCloseBoxWhilePlaying) {
  if (onPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb absent : pas d'essai de la fenêtre";
  for (const char* tool : {"xdotool", "import", "convert"}) ASSERT_FALSE(onPath(tool).empty()) << tool;

  TempDir scripts;
  const std::string game = gameUntilEnd(scripts);
  Stage stage(Stage::Options{.clientExe = game});
  writeText(stage.www() + "/annonce.txt", "Maintenance jeudi à 20 h : le serveur redémarre.\n");
  writeText(stage.www() + "/nouveautes.json",
            R"([{"titre":"Nouvelle zone : les marais de Korvo","date":"2026-12-24"},{"titre":"Événement de fin d'année","date":"2026-12-20"}])");
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
  // The data server cannot open: the preparation fails at its third step.
  PortTaken taken(settings::dataPort);
  ASSERT_TRUE(taken.ok());
  // A FIFO where the web view keeps its data: entered, it would hold the start forever.
  fs::create_directories(stage.player());
  ASSERT_EQ(::mkfifo((stage.player() + "/webview2").c_str(), 0600), 0);

  VirtualDisplay display;
  ASSERT_TRUE(display.up()) << display.output();
  auto brindel = std::async(std::launch::async, [&] {
    return run({BRINDEL_TEST_LAUNCHER, "-dir", stage.player()}, stage.root(), 90s);
  });
  const std::string log = stage.player() + "/launcher.log";
  auto logHas = [&](const std::string& text) {
    return fs::exists(log) && readText(log).find(text) != std::string::npos;
  };

  Window w;
  ASSERT_TRUE(w.find());

  // Failure: the steps before the failed one show as done, which only the progress texts
  // ("Vérification…", "Ouverture…") can have told the page.
  EXPECT_TRUE(w.waitFor("1-echec", [](const std::string& f) { return Window::at(f, kStepX[2], kStepY).red(); }));
  {
    const std::string f = w.shot("1-echec");
    EXPECT_TRUE(Window::at(f, kStepX[0], kStepY).green());
    EXPECT_TRUE(Window::at(f, kStepX[1], kStepY).green());
    EXPECT_FALSE(Window::at(f, kStepX[3], kStepY).green());
    EXPECT_FALSE(Window::at(f, kPlayX, kPlayY).gold());
    EXPECT_FALSE(Window::at(f, kBandX, kBandY).gold());  // the news come only after a success
  }
  EXPECT_TRUE(logHas("ECHEC : port local 127.0.0.1:" + std::string(settings::dataPort) + " indisponible"))
      << readText(log);

  // Retry (the Réessayer button has the focus), now with the port free: ready, then the
  // server's announcement.
  taken.release();
  w.key("Return");
  const auto ready = [](const std::string& f) {
    return Window::at(f, kStepX[3], kStepY).green() && Window::at(f, kPlayX, kPlayY).gold() &&
           Window::at(f, kBandX, kBandY).gold();
  };
  EXPECT_TRUE(w.waitFor("2-pret", ready));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(stage.player() + "/webview2"))) << "la FIFO est restée";

  // The page's process dies: the page comes back as it was, ready, with the news, and no new
  // preparation starts.
  ASSERT_TRUE(killWebProcess(w.id()));
  for (int i = 0; i < 100 && !logHas("la vue web s'est arrêtée : elle est recréée"); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logHas("la vue web s'est arrêtée : elle est recréée et la page retrouve son état")) << readText(log);
  EXPECT_TRUE(w.waitFor("2b-pret-retrouve", ready));
  EXPECT_EQ(countOf(readText(log), "manifeste version "), 2u) << "une préparation de plus";

  // Enter plays.
  w.key("Return");
  for (int i = 0; i < 100 && !logHas("lancement de "); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logHas("lancement de ")) << readText(log);
  // Seen before the window minimises, two seconds after Play: the button turned green.
  EXPECT_TRUE(w.waitFor("3-en-jeu", [](const std::string& f) {
    return Window::at(f, kStepX[3], kStepY).green() && Window::at(f, kPlayX, kPlayY).green();
  }));

  // A second launcher on the same folder (a double double-click) says why it stops, in a
  // box, and leaves the first one and its game alone.
  std::vector<std::string> windows;
  {
    auto second = std::async(std::launch::async, [&] {
      return run({BRINDEL_TEST_LAUNCHER, "-dir", stage.player()}, stage.root(), 60s);
    });
    for (int i = 0; i < 150 && (windows = Window::all()).size() < 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(windows.size(), 2u) << "pas de message du second launcher";
    run({onPath("import"), "-window", "root", artefacts() + "/5-deja-ouvert.png"});
    w.key(windows.back(), "Return");
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get().status, 1);
    EXPECT_TRUE(logHas("ECHEC : un autre launcher utilise déjà ce dossier (")) << readText(log);
    EXPECT_EQ(Window::all(), std::vector<std::string>{w.id()});
    EXPECT_EQ(brindel.wait_for(0s), std::future_status::timeout) << "le premier launcher s'est fermé";
  }

  // The close box while the game runs asks first; the default answer, No, keeps the window.
  ASSERT_TRUE(w.closeBox());
  for (int i = 0; i < 100 && (windows = Window::all()).size() < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(windows.size(), 2u) << "pas de question avant de fermer";
  run({onPath("import"), "-window", "root", artefacts() + "/4-confirmation.png"});
  w.key(windows.back(), "Return");
  for (int i = 0; i < 50 && Window::all().size() > 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Window::all(), std::vector<std::string>{w.id()});
  EXPECT_EQ(brindel.wait_for(0s), std::future_status::timeout) << "le launcher s'est fermé";

  // The game ends: the window closes by itself, with no box, and the run ends well.
  writeText(stage.player() + "/client/fin", "");
  ASSERT_EQ(brindel.wait_for(30s), std::future_status::ready);
  const RunResult r = brindel.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(logHas("jeu terminé (<nil>)")) << readText(log);
  EXPECT_TRUE(Window::all().empty());
}

TEST(Window, OnlyThePageLoadsAndADyingWebProcessIsSurvived) {
  if (onPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb absent : pas d'essai de la fenêtre";
  for (const char* tool : {"xdotool", "import", "convert"}) ASSERT_FALSE(onPath(tool).empty()) << tool;

  TempDir scripts;
  const std::string game = gameUntilEnd(scripts);
  Stage stage(Stage::Options{.clientExe = game});
  writeText(stage.www() + "/annonce.txt", "Maintenance jeudi à 20 h : le serveur redémarre.\n");
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
  // A link where the web view keeps its data, to a folder of someone else's.
  TempDir elsewhere;
  fs::create_directories(stage.player());
  fs::create_directory_symlink(elsewhere.path(), stage.player() + "/webview2");
  ForeignSite foreign;
  ASSERT_FALSE(foreign.url().empty());
  const std::string site = nlohmann::json(foreign.url()).dump();

  VirtualDisplay display;
  ASSERT_TRUE(display.up()) << display.output();
  PageHook hook;
  auto brindel = std::async(std::launch::async, [&] {
    return run({BRINDEL_TEST_LAUNCHER, "-dir", stage.player()}, stage.root(), 120s,
               {{"GTK_MODULES", BRINDEL_TEST_PAGE_HOOK}, {"BRINDEL_TEST_PAGE_HOOK", hook.folder()}});
  });
  const std::string log = stage.player() + "/launcher.log";
  auto logHas = [&](const std::string& text) {
    return fs::exists(log) && readText(log).find(text) != std::string::npos;
  };
  auto waitLog = [&](const std::string& text) {
    for (int i = 0; i < 100 && !logHas(text); ++i) std::this_thread::sleep_for(100ms);
    return logHas(text);
  };

  Window w;
  ASSERT_TRUE(w.find());
  const auto ready = [](const std::string& f) {
    return Window::at(f, kStepX[3], kStepY).green() && Window::at(f, kPlayX, kPlayY).gold() &&
           Window::at(f, kBandX, kBandY).gold();
  };
  ASSERT_TRUE(w.waitFor("6-pret", ready));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(stage.player() + "/webview2"))) << "le lien est resté";
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "la vue web a écrit à travers le lien";

  // The page marks its document; every attempt below must leave that very document in place.
  ASSERT_EQ(hook.eval("window.essai = 'page'; location.href"), R"("about:blank")");
  const auto pageStays = [&](const std::string& what) {
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(hook.eval("window.essai + ' ' + location.href + ' ' + typeof ui"), R"("page about:blank object")") << what;
  };
  const struct {
    const char* what;
    std::string script;
  } attempts[] = {
      {"une autre adresse", "location.href = " + site},
      {"un lien suivi", "var a = document.createElement('a'); a.href = " + site + "; document.body.appendChild(a); a.click()"},
      {"une adresse data:", R"js(location.href = "data:text/html,<script>window.webkit.messageHandlers.brindel.postMessage('jouer')</script>")js"},
      {"une adresse javascript:", R"js(location.href = "javascript:jouer()")js"},
      {"une fenêtre nouvelle", "String(window.open(" + site + "))"},
      {"un formulaire vers file:", "var f = document.createElement('form'); f.method = 'get'; f.action = " +
                                      nlohmann::json("file://" + scripts.path() + "/").dump() +
                                      "; document.body.appendChild(f); f.submit()"},
      {"un message sans le secret", R"js(window.webkit.messageHandlers.brindel.postMessage("jouer"))js"},
      {"un retour dans l'historique", "history.back()"},
  };
  for (const auto& a : attempts) {
    (void)hook.eval(a.script);
    pageStays(a.what);
  }
  for (const char* key : {"F5", "ctrl+r", "ctrl+shift+r", "alt+Left"}) {
    w.key(key);
    pageStays(key);
  }
  ASSERT_TRUE(dropOn(std::stoul(w.id()), foreign.url() + "\r\n"));
  pageStays("un lien déposé sur la fenêtre");
  EXPECT_TRUE(w.waitFor("7-pret-apres-essais", ready));
  EXPECT_EQ(foreign.requests(), 0) << "une autre page a été demandée";
  EXPECT_FALSE(logHas("lancement de ")) << readText(log);

  // Play; then the page's process dies during the game: the page comes back in game.
  w.key("Return");
  ASSERT_TRUE(waitLog("lancement de ")) << readText(log);
  ASSERT_TRUE(killWebProcess(w.id()));
  EXPECT_TRUE(waitLog("la vue web s'est arrêtée : elle est recréée et la page retrouve son état")) << readText(log);
  EXPECT_TRUE(w.waitFor("8-en-jeu-retrouve", [](const std::string& f) {
    return Window::at(f, kStepX[3], kStepY).green() && !Window::at(f, kPlayX, kPlayY).gold();
  }));
  EXPECT_EQ(hook.eval("document.getElementById('jouer').textContent"), R"("EN JEU")");

  // It dies again within the minute: a notice instead of the page; the game, its listeners and
  // the window go on until the game ends.
  ASSERT_TRUE(killWebProcess(w.id()));
  EXPECT_TRUE(waitLog("la vue web s'est arrêtée de nouveau : le jeu continue, la fenêtre se fermera avec lui"))
      << readText(log);
  EXPECT_TRUE(w.waitFor("9-avis", [](const std::string& f) {
    const Rgb c = Window::at(f, 60, 60);
    return c.r > 180 && c.g > 180 && c.b > 180;  // the plain window, not the dark wood of the page
  }));
  for (const std::string_view port : {settings::realmPort, settings::dataPort, settings::gamePort})
    EXPECT_TRUE(TcpClient("127.0.0.1:" + std::string(port)).ok()) << port;
  EXPECT_EQ(brindel.wait_for(0s), std::future_status::timeout) << "le launcher s'est fermé";
  EXPECT_FALSE(logHas("jeu terminé"));

  writeText(stage.player() + "/client/fin", "");
  ASSERT_EQ(brindel.wait_for(30s), std::future_status::ready);
  const RunResult r = brindel.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(logHas("jeu terminé (<nil>)")) << readText(log);
  EXPECT_EQ(countOf(readText(log), "lancement de "), 1u);
}

}  // namespace
}  // namespace brindel::test

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

bool brindel::test::dropOn(unsigned long target, const std::string& uris) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  const Atom selection = atom("XdndSelection"), uriList = atom("text/uri-list"), copy = atom("XdndActionCopy");
  ::Window root = DefaultRootWindow(d);
  ::Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, source, CurrentTime);
  int x = 0, y = 0;
  ::Window child;
  XWindowAttributes a;
  XGetWindowAttributes(d, target, &a);
  XTranslateCoordinates(d, target, root, a.width / 2, a.height / 2, &x, &y, &child);

  const auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  };
  // Answers the target's requests for the data until `done` says so or 3 seconds have passed.
  const auto serve = [&](const std::function<bool(const XEvent&)>& done) {
    for (int waited = 0; waited < 3000;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest) {
          const XSelectionRequestEvent& r = e.xselectionrequest;
          XEvent n{};
          n.xselection.type = SelectionNotify;
          n.xselection.requestor = r.requestor;
          n.xselection.selection = r.selection;
          n.xselection.target = r.target;
          n.xselection.time = r.time;
          n.xselection.property = None;
          if (r.target == uriList) {
            XChangeProperty(d, r.requestor, r.property, uriList, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
            n.xselection.property = r.property;
          }
          XSendEvent(d, r.requestor, False, NoEventMask, &n);
          XFlush(d);
        }
        if (done(e)) return true;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
      waited += 50;
    }
    return false;
  };
  const auto is = [&](const char* type) {
    return [&, type](const XEvent& e) { return e.type == ClientMessage && e.xclient.message_type == atom(type); };
  };

  send("XdndEnter", 5L << 24, static_cast<long>(uriList), static_cast<long>(atom("text/plain")), 0);
  send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(copy));
  (void)serve(is("XdndStatus"));  // a window that takes no drop may not answer at all
  send("XdndDrop", 0, CurrentTime, 0, 0);
  (void)serve(is("XdndFinished"));
  XDestroyWindow(d, source);
  XCloseDisplay(d);
  return true;
}

bool brindel::test::sendDeleteWindow(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XCloseDisplay(d);
  return sent;
}
