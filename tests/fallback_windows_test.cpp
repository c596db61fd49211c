// Brindel.exe started as a player starts it (no -headless) against a running brindel-server,
// watched and driven from outside as a person would: the window is found by its class, its
// texts read with WM_GETTEXT, the bar with PBM_GETPOS, buttons pressed with BM_CLICK and the
// close box with WM_CLOSE. scripts/test-windows.sh publishes the Windows sample client and
// passes in, as Windows paths:
//   BRINDEL_WINE_WWW    the folder that the server publishes (the manifest is changed, then
//                       restored, by one test)
//   BRINDEL_WINE_WORK   a scratch folder for the players' base folders
//   BRINDEL_WINE_SHOTS  where NAME.request asks the script for an X screenshot NAME.png of
//                       the display (optional)
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/syscalls_windows.h"
#include "settings.h"
#include "support/output.h"
#include "ui/gui.h"
#include "ui/win32.h"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPreparing = "Vérification des fichiers du jeu…";
const std::string kReady = "Jeu à jour. Cliquez sur Jouer.";
const std::string kPlaying = "Jeu lancé. Laissez cette fenêtre ouverte pendant la partie.";
const std::string kPlayingDetail = "Elle se fermera à la fin du jeu.";
const std::string kFailed = "Échec de la préparation du jeu.";

std::string env(const char* name) { return getEnv(name).value_or(""); }

std::string launcherPath() {
  std::string p = BRINDEL_TEST_LAUNCHER;
  if (!p.empty() && p[0] == '/') p = "Z:" + fromSlashes(p);  // a Linux build path, seen through Wine
  return p;
}

bool exists(const std::string& path) { return statPath(path).ok(); }

// Polls until done() holds or the time is up; true when it held.
bool waitUntil(const std::function<bool()>& done, Clock::duration limit, Clock::duration every = 50ms) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// A message to a window of the launcher, never waiting on it for long.
LRESULT ask(HWND w, UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
  DWORD_PTR result = 0;
  if (!::SendMessageTimeoutW(w, msg, wp, lp, SMTO_ABORTIFHUNG, 5000, &result)) return -1;
  return static_cast<LRESULT>(result);
}

std::string textOf(HWND w) {
  wchar_t buf[1024] = {};
  if (ask(w, WM_GETTEXT, sizeof buf / sizeof buf[0], reinterpret_cast<LPARAM>(buf)) < 0) return "(sans réponse)";
  auto u = sys::toUtf8(buf);
  return u ? *u : "(texte illisible)";
}

std::string classOf(HWND w) {
  wchar_t buf[64] = {};
  ::GetClassNameW(w, buf, 64);
  auto u = sys::toUtf8(buf);
  return u ? *u : std::string();
}

// The top-level windows of a process with the given class.
std::vector<HWND> windowsOf(DWORD pid, const std::string& cls) {
  struct Search {
    DWORD pid;
    std::string cls;
    std::vector<HWND> found;
  } s{pid, cls, {}};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner == search.pid && classOf(w) == search.cls) search.found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The launcher window and its controls, in the order they were made.
struct Window {
  HWND main = nullptr, status = nullptr, detail = nullptr, progress = nullptr, quit = nullptr, play = nullptr;

  std::string statusText() const { return textOf(status); }
  std::string detailText() const { return textOf(detail); }
  LRESULT position() const { return ask(progress, PBM_GETPOS); }
  bool playEnabled() const { return ::IsWindowEnabled(play) != FALSE; }
};

std::optional<Window> controlsOf(HWND main) {
  Window w;
  w.main = main;
  for (HWND c = ::GetWindow(main, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
    const std::string cls = classOf(c);
    if (_stricmp(cls.c_str(), "Static") == 0) (w.status ? w.detail : w.status) = c;
    else if (cls == "msctls_progress32") w.progress = c;
  }
  w.quit = ::GetDlgItem(main, 2);
  w.play = ::GetDlgItem(main, 1);
  if (!w.status || !w.detail || !w.progress || !w.quit || !w.play) return std::nullopt;
  return w;
}

// A message box of the launcher, owned by its window: its caption and its texts.
struct Box {
  HWND hwnd = nullptr;
  std::string caption;
  std::vector<std::string> texts;  // every child's text
  bool says(const std::string& t) const {
    for (const auto& s : texts)
      if (s == t) return true;
    return false;
  }
};

std::optional<Box> boxOf(DWORD pid, HWND owner) {
  for (HWND w : windowsOf(pid, "#32770")) {
    if (::GetWindow(w, GW_OWNER) != owner || !::IsWindowVisible(w)) continue;
    Box b{w, textOf(w), {}};
    for (HWND c = ::GetWindow(w, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) b.texts.push_back(textOf(c));
    return b;
  }
  return std::nullopt;
}

// Asks the test script for a screenshot of the whole display, without waiting for it;
// skipped when not run by it.
void requestScreenshot(const std::string& name) {
  const std::string shots = env("BRINDEL_WINE_SHOTS");
  if (shots.empty()) return;
  EXPECT_FALSE(writeFile(joinPath(shots, name + ".request"), ""));
}

void expectScreenshot(const std::string& name) {
  const std::string shots = env("BRINDEL_WINE_SHOTS");
  if (shots.empty()) return;
  const std::string request = joinPath(shots, name + ".request");
  EXPECT_TRUE(waitUntil([&] { return !exists(request); }, 30s)) << "capture " << name << " non faite";
  EXPECT_TRUE(exists(joinPath(shots, name + ".png"))) << name;
}

// A screenshot of a state that holds still.
void screenshot(const std::string& name) {
  if (env("BRINDEL_WINE_SHOTS").empty()) return;
  std::this_thread::sleep_for(300ms);  // let the window finish painting
  requestScreenshot(name);
  expectScreenshot(name);
}

// Whether the login tunnel answers with the login service's greeting.
bool loginTunnelAnswers() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  DWORD limit = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = ::htons(static_cast<u_short>(std::stoi(std::string(settings::realmPort))));
  a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  char buf[2] = {};
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::recv(s, buf, 2, MSG_WAITALL) == 2 &&
            buf[0] == 'H' && buf[1] == 'C';
  ::closesocket(s);
  return ok;
}

// One start of Brindel.exe without -headless. The destructor ends whatever a failed test
// left running: the launcher, and the game through its hold file.
class Player {
 public:
  Player(const std::string& base) : base_(base) {
    const std::string cmd = windowsCommandLine(launcherPath(), {"-dir", base});
    std::wstring line = *sys::toWide(cmd);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      ADD_FAILURE() << "Brindel.exe ne démarre pas : " << sys::systemMessage(::GetLastError());
      return;
    }
    ::CloseHandle(pi_.hThread);
  }
  ~Player() {
    (void)removeFile(hold());
    if (pi_.hProcess) {
      if (!ended(0ms)) ::TerminateProcess(pi_.hProcess, 99);
      ::CloseHandle(pi_.hProcess);
    }
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The window of this process with its controls, once it is there.
  std::optional<Window> window(Clock::duration limit = 60s) {
    std::optional<Window> w;
    waitUntil(
        [&] {
          for (HWND h : windowsOf(pi_.dwProcessId, "BrindelLauncher"))
            if ((w = controlsOf(h))) return true;
          return ended(0ms);
        },
        limit);
    return w;
  }
  std::optional<Box> box(HWND owner, Clock::duration limit = 30s) {
    std::optional<Box> b;
    waitUntil([&] { return (b = boxOf(pi_.dwProcessId, owner)).has_value() || ended(0ms); }, limit);
    return b;
  }
  bool ended(Clock::duration limit) const {
    return pi_.hProcess &&
           ::WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit / 1ms)) == WAIT_OBJECT_0;
  }
  DWORD exitCode() const {
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }
  std::string log() const {
    auto text = readFile(joinPath(base_, "launcher.log"));
    return text ? *text : std::string();
  }

  // The sample client's files in the player's client folder (see tools/sample-client).
  std::string hold() const { return joinPath(base_, "client\\data\\sample\\hold.txt"); }
  std::string running() const { return joinPath(base_, "client\\data\\sample\\running.txt"); }

 private:
  std::string base_;
  PROCESS_INFORMATION pi_{};
};

// What the window showed while it prepared, read as often as it could be.
struct Watched {
  std::vector<std::string> details;  // each new detail text, in order
  bool playEnabledEarly = false;     // Jouer enabled before the status said ready
  std::string status;
};

// midway runs once, the first time the bar stands strictly between empty and full (a fast
// preparation may never be seen there).
Watched watchPreparation(const Window& w, const std::string& until, Clock::duration limit,
                         const std::function<void()>& midway = {}) {
  Watched seen;
  bool wasMidway = false;
  waitUntil(
      [&] {
        // Jouer is read before the status: the window writes the status before it enables
        // Jouer, so an enabled Jouer beside another status is a fault, not the race of a read.
        const bool enabled = w.playEnabled();
        seen.status = w.statusText();
        const std::string d = w.detailText();
        if (seen.details.empty() || seen.details.back() != d) seen.details.push_back(d);
        if (seen.status != until && enabled) seen.playEnabledEarly = true;
        if (const LRESULT at = w.position(); midway && !wasMidway && at > 0 && at < 1000) {
          wasMidway = true;
          midway();
        }
        return seen.status == until || seen.status == kFailed;
      },
      limit, 5ms);
  return seen;
}

struct Placed {
  std::string what;
  HWND hwnd;
  int x, y, width, height, id;
  LONG style;
};

// Where the window and its controls stand, how they look and what they answer to. Called
// once the preparation is done (Jouer enabled). The fonts are seen in the screenshots only:
// Wine answers WM_GETFONT from another process with no font.
void expectLayout(const Window& w) {
  RECT r{};
  ASSERT_TRUE(::GetWindowRect(w.main, &r));
  EXPECT_EQ(r.right - r.left, 480);
  EXPECT_EQ(r.bottom - r.top, 200);
  EXPECT_EQ(r.left, (::GetSystemMetrics(SM_CXSCREEN) - 480) / 2);
  EXPECT_EQ(r.top, (::GetSystemMetrics(SM_CYSCREEN) - 200) / 2);
  // The system adds its own visible and sibling-clipping bits to a shown top-level window.
  const LONG mainStyle = ::GetWindowLongW(w.main, GWL_STYLE) & ~(WS_VISIBLE | WS_CLIPSIBLINGS);
  EXPECT_EQ(static_cast<DWORD>(mainStyle), 0xCA0000u) << std::hex << mainStyle;
  EXPECT_EQ(::GetWindowLongW(w.main, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0) << "style étendu";

  const std::vector<Placed> controls = {
      {"ligne d'état", w.status, 20, 18, 430, 20, 0, 0x50000000},
      {"ligne de détail", w.detail, 20, 42, 430, 20, 0, 0x50000000},
      {"barre de progression", w.progress, 20, 70, 430, 22, 0, 0x50000000},
      {"Quitter", w.quit, 200, 112, 120, 32, 2, 0x50000000},
      {"Jouer (activé)", w.play, 330, 112, 120, 32, 1, 0x50000001},
  };
  RECT client{};
  ASSERT_TRUE(::GetClientRect(w.main, &client));
  for (const Placed& c : controls) {
    SCOPED_TRACE(c.what);
    RECT cr{};
    ASSERT_TRUE(::GetWindowRect(c.hwnd, &cr));
    ::MapWindowPoints(HWND_DESKTOP, w.main, reinterpret_cast<POINT*>(&cr), 2);
    EXPECT_EQ(cr.left, c.x);
    EXPECT_EQ(cr.top, c.y);
    EXPECT_EQ(cr.right - cr.left, c.width);
    EXPECT_EQ(cr.bottom - cr.top, c.height);
    EXPECT_LE(cr.right, client.right) << "dépasse de la fenêtre";
    EXPECT_LE(cr.bottom, client.bottom) << "dépasse de la fenêtre";
    EXPECT_EQ(::GetDlgCtrlID(c.hwnd), c.id);
    EXPECT_EQ(::GetWindowLongW(c.hwnd, GWL_STYLE), c.style) << std::hex << ::GetWindowLongW(c.hwnd, GWL_STYLE);
  }
  EXPECT_EQ(ask(w.progress, PBM_GETRANGE, TRUE), 0);
  EXPECT_EQ(ask(w.progress, PBM_GETRANGE, FALSE), 1000);
}

// The step of the pipeline that sends a detail text, in their order (0: the empty line of the
// start); -1 when unknown.
int stageOf(const std::string& detail) { return detail.empty() ? 0 : test::pipelineStep(detail); }

// What every window text goes through: a text that cannot reach the system whole still shows.
TEST(WindowText, NulShowsAsAQuestionMarkAndStrayBytesAsReplacements) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  for (const Case& c : std::vector<Case>{
           {"", L""},
           {"Jeu \xc3\xa0 jour\xe2\x80\xa6", L"Jeu \u00e0 jour\u2026"},
           {std::string("avant\0apr\xc3\xa8s", 12), L"?"},
           {"caf\xe9 \xf0\x9f\x8e\xae", L"caf\ufffd \U0001F3AE"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ui::utf16(c.in), c.out);
  }
}

class Fallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  }
  void SetUp() override {
    www_ = env("BRINDEL_WINE_WWW");
    work_ = env("BRINDEL_WINE_WORK");
    ASSERT_FALSE(www_.empty() || work_.empty()) << "lancer par scripts/test-windows.sh (BRINDEL_WINE_WWW, BRINDEL_WINE_WORK)";
    ASSERT_TRUE(exists(joinPath(www_, "manifest.json"))) << www_;
    ASSERT_FALSE(makeDirs(work_));
  }
  std::string base(const std::string& name) const { return joinPath(work_, "fen\xc3\xaatre-" + name); }

  // Starts a player, waits for its ready window and checks what it showed on the way.
  std::optional<Window> ready(Player& p) {
    auto w = p.window();
    EXPECT_TRUE(w) << "aucune fenêtre BrindelLauncher\n" << p.log();
    if (!w) return std::nullopt;
    EXPECT_EQ(textOf(w->main), settings::serverTitle);
    EXPECT_EQ(textOf(w->quit), "Quitter");
    EXPECT_EQ(textOf(w->play), "Jouer");
    bool shot = false;
    const Watched seen = watchPreparation(*w, kReady, 180s, [&] {
      if (!shotMidway_) requestScreenshot("fenetre-progression");
      shot = !shotMidway_;
      shotMidway_ = true;
    });
    if (shot) expectScreenshot("fenetre-progression");
    EXPECT_EQ(seen.status, kReady) << p.log();
    EXPECT_FALSE(seen.playEnabledEarly) << "Jouer utilisable avant la fin de la préparation";
    EXPECT_TRUE(w->playEnabled());
    EXPECT_EQ(w->position(), 1000);
    // Whatever the polling caught, in the pipeline's order, and ending on the tunnels.
    int last = -1;
    bool content = false;
    for (const auto& d : seen.details) {
      const int stage = stageOf(d);
      EXPECT_GE(stage, last) << "texte inattendu ou hors d'ordre : " << d;
      last = std::max(last, stage);
      content = content || stage == 3;
    }
    EXPECT_TRUE(content) << "aucun texte de vérification ou de téléchargement vu";
    EXPECT_EQ(w->detailText(), pipeline::kTunnels);
    expectLayout(*w);
    return w;
  }

  // Presses Jouer with the game held open, and waits until it runs.
  void startGame(Player& p, const Window& w) {
    ASSERT_FALSE(writeFile(p.hold(), "tant que ce fichier existe\n"));
    ASSERT_EQ(ask(w.play, BM_CLICK), 0);
    ASSERT_TRUE(waitUntil([&] { return exists(p.running()); }, 60s)) << "le jeu n'a pas démarré\n" << p.log();
    EXPECT_EQ(w.statusText(), kPlaying);
    EXPECT_EQ(w.detailText(), kPlayingDetail);
    EXPECT_FALSE(w.playEnabled());
  }

  std::string www_, work_;
  static inline bool shotMidway_ = false;  // one screenshot of the bar on its way is enough
};

TEST_F(Fallback, PreparesPlaysAsksBeforeClosingAndClosesWhenTheGameEnds) {
  Player p(base("partie"));
  auto w = ready(p);
  ASSERT_TRUE(w);
  screenshot("fenetre-prete");

  startGame(p, *w);
  // The game's console opens over the launcher: put the launcher back in front for the picture.
  ::SetWindowPos(w->main, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  screenshot("fenetre-jeu");

  // The close box during the game asks first; No keeps the window, the game and the tunnels.
  ASSERT_NE(::PostMessageW(w->main, WM_CLOSE, 0, 0), FALSE);
  auto box = p.box(w->main);
  ASSERT_TRUE(box) << "pas de confirmation";
  EXPECT_EQ(box->caption, settings::serverTitle);
  EXPECT_TRUE(box->says(std::string(ui::kCloseWhilePlaying))) << ::testing::PrintToString(box->texts);
  // Wine answers DM_GETDEFID with IDOK for every message box: the buttons' own style tells.
  EXPECT_EQ(::GetWindowLongW(::GetDlgItem(box->hwnd, IDNO), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON)
      << "Non doit être le bouton par défaut";
  EXPECT_EQ(::GetWindowLongW(::GetDlgItem(box->hwnd, IDYES), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
  screenshot("fenetre-confirmation");
  ASSERT_EQ(ask(::GetDlgItem(box->hwnd, IDNO), BM_CLICK), 0);
  EXPECT_TRUE(waitUntil([&] { return !::IsWindow(box->hwnd); }, 10s));
  EXPECT_FALSE(p.ended(1s));
  EXPECT_TRUE(::IsWindow(w->main));
  EXPECT_EQ(w->statusText(), kPlaying);
  EXPECT_TRUE(exists(p.running())) << "le jeu s'est arrêté";
  EXPECT_TRUE(loginTunnelAnswers()) << "le tunnel de connexion ne répond plus";

  // The game ends: the window closes by itself, without a box, and the launcher exits 0.
  ASSERT_FALSE(removeFile(p.hold()));
  ASSERT_TRUE(p.ended(60s)) << "le launcher ne s'est pas fermé à la fin du jeu";
  EXPECT_EQ(p.exitCode(), 0u);
  EXPECT_FALSE(::IsWindow(w->main));
  EXPECT_NE(p.log().find(" jeu termin\xc3\xa9 (<nil>)\n"), std::string::npos) << p.log();
}

TEST_F(Fallback, QuitterDuringAGameClosesAtOnceAndTheGameGoesOn) {
  Player p(base("quitter"));
  auto w = ready(p);
  ASSERT_TRUE(w);
  startGame(p, *w);

  ASSERT_NE(::PostMessageW(w->quit, BM_CLICK, 0, 0), FALSE);
  ASSERT_TRUE(p.ended(20s)) << "Quitter n'a pas fermé le launcher";
  EXPECT_EQ(p.exitCode(), 0u);
  EXPECT_TRUE(exists(p.running())) << "le jeu s'est arrêté avec le launcher";
  EXPECT_FALSE(loginTunnelAnswers()) << "le tunnel de connexion est resté ouvert";
  // Still alive: it notices its hold file going away and ends on its own.
  ASSERT_FALSE(removeFile(p.hold()));
  EXPECT_TRUE(waitUntil([&] { return !exists(p.running()); }, 30s)) << "le jeu ne tournait plus";
}

TEST_F(Fallback, ASecondLauncherOnTheFolderSaysWhyAndBringsTheFirstForward) {
  Player first(base("double"));
  auto w = ready(first);
  ASSERT_TRUE(w);

  Player second(base("double"));
  auto box = second.box(nullptr);
  ASSERT_TRUE(box) << "pas de message du second launcher\n" << first.log();
  EXPECT_EQ(box->caption, settings::serverTitle);
  const std::string busy = "Un autre launcher utilise d\xc3\xa9j\xc3\xa0 ce dossier (";
  EXPECT_TRUE(std::any_of(box->texts.begin(), box->texts.end(),
                          [&](const std::string& t) { return t.starts_with(busy) && t.ends_with(")."); }))
      << ::testing::PrintToString(box->texts);
  screenshot("fenetre-deja-ouverte");
  ASSERT_EQ(ask(::GetDlgItem(box->hwnd, IDOK), BM_CLICK), 0);
  ASSERT_TRUE(second.ended(20s)) << "le second launcher ne s'est pas arrêté";
  EXPECT_EQ(second.exitCode(), 1u);
  EXPECT_TRUE(waitUntil([&] { return ::GetForegroundWindow() == w->main; }, 5s))
      << "la fenêtre du premier launcher n'est pas passée devant";
  EXPECT_NE(first.log().find(" ECHEC : un autre launcher utilise d\xc3\xa9j\xc3\xa0 ce dossier ("), std::string::npos)
      << first.log();

  EXPECT_FALSE(first.ended(0ms)) << "le premier launcher s'est arrêté";
  EXPECT_EQ(w->statusText(), kReady);
  ASSERT_NE(::PostMessageW(w->main, WM_CLOSE, 0, 0), FALSE);
  ASSERT_TRUE(first.ended(20s));
  EXPECT_EQ(first.exitCode(), 0u);
}

TEST_F(Fallback, ARefusedManifestShowsTheFailureAndOffersNoPlay) {
  const std::string manifest = joinPath(www_, "manifest.json");
  const auto original = readFile(manifest);
  ASSERT_TRUE(original.ok());
  // A line break added after signing: the signature no longer holds.
  ASSERT_FALSE(writeFile(manifest, *original + "\n"));
  struct Restore {
    const std::string& path;
    const std::string& content;
    ~Restore() { EXPECT_FALSE(writeFile(path, content)); }
  } restore{manifest, *original};

  const std::string error = "signature du manifeste invalide : fichiers refus\xc3\xa9s";
  Player p(base("refus"));
  auto w = p.window();
  ASSERT_TRUE(w) << p.log();
  const Watched seen = watchPreparation(*w, kFailed, 120s);
  EXPECT_EQ(seen.status, kFailed);
  EXPECT_FALSE(seen.playEnabledEarly);
  auto box = p.box(w->main);
  ASSERT_TRUE(box) << "pas de boîte d'erreur\n" << p.log();
  EXPECT_EQ(box->caption, settings::serverTitle);
  EXPECT_TRUE(box->says(error)) << ::testing::PrintToString(box->texts);
  EXPECT_EQ(w->detailText(), error);
  EXPECT_FALSE(w->playEnabled());
  screenshot("fenetre-echec-boite");

  ASSERT_EQ(ask(::GetDlgItem(box->hwnd, IDOK), BM_CLICK), 0);
  EXPECT_TRUE(waitUntil([&] { return !::IsWindow(box->hwnd); }, 10s));
  // No retry: the window stays as it is, Jouer disabled, until the player closes it.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w->statusText(), kFailed);
  EXPECT_EQ(w->detailText(), error);
  EXPECT_FALSE(w->playEnabled());
  EXPECT_NE(p.log().find(" ECHEC : " + error + "\n"), std::string::npos) << p.log();
  screenshot("fenetre-echec");

  ASSERT_NE(::PostMessageW(w->main, WM_CLOSE, 0, 0), FALSE);
  ASSERT_TRUE(p.ended(20s)) << "la case de fermeture n'a pas fermé le launcher";
  EXPECT_EQ(p.exitCode(), 0u);
}

}  // namespace
}  // namespace brindel
