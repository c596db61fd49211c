// The real Brindel in its WebKitGTK window on a virtual display (Xvfb), against brindel-server:
// what the player sees at each step, read from the window's pixels, with the keyboard driven
// through xdotool and the close box through the window manager's own message. Screenshots go
// to artefacts/gui in the build folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "settings.h"
#include "support/stage.h"

namespace brindel::test {
// At the end of the file: Xlib's macros would clash with the names above it.
bool sendDeleteWindow(unsigned long window);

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

TEST(Window, FailureRetryReadyPlayAndTheCloseBoxWhilePlaying) {
  if (onPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb absent : pas d'essai de la fenêtre";
  for (const char* tool : {"xdotool", "import", "convert"}) ASSERT_FALSE(onPath(tool).empty()) << tool;

  TempDir scripts;
  // A game that runs until the test ends it: the file "fin" in its own folder.
  const std::string game = scripts / "jeu.sh";
  writeText(game, "#!/bin/sh\nwhile [ ! -e fin ]; do sleep 0.1; done\n");
  fs::permissions(game, fs::perms::owner_all);
  Stage stage(Stage::Options{.clientExe = game});
  writeText(stage.www() + "/annonce.txt", "Maintenance jeudi à 20 h : le serveur redémarre.\n");
  writeText(stage.www() + "/nouveautes.json",
            R"([{"titre":"Nouvelle zone : les marais de Korvo","date":"2026-12-24"},{"titre":"Événement de fin d'année","date":"2026-12-20"}])");
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
  // The data server cannot open: the preparation fails at its third step.
  PortTaken taken(settings::dataPort);
  ASSERT_TRUE(taken.ok());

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
  EXPECT_TRUE(w.waitFor("2-pret", [](const std::string& f) {
    return Window::at(f, kStepX[3], kStepY).green() && Window::at(f, kPlayX, kPlayY).gold() &&
           Window::at(f, kBandX, kBandY).gold();
  }));

  // Enter plays.
  w.key("Return");
  for (int i = 0; i < 100 && !logHas("lancement de "); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logHas("lancement de ")) << readText(log);
  EXPECT_TRUE(w.waitFor("3-en-jeu", [](const std::string& f) { return !Window::at(f, kPlayX, kPlayY).gold(); }));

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

}  // namespace
}  // namespace brindel::test

#include <X11/Xlib.h>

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
