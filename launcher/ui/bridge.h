#pragma once
// The bridge between the launcher page and the launcher, above the web-view host
// (ui/webview.h): the five functions bound for the page, the ui.* calls into it, the
// preparation and game tasks, and the end of the run.
//
// Threads: the bound functions, the close request and finish() run on the window thread.
// The preparation task and the game task (each at most one at a time) run on threads of
// their own; they reach the page and the window only through the host's dispatch, which
// the bridge stops using once the window has closed. One mutex guards the two flags,
// preparing and playing, and is never held across a call into anything else.
//
// End of the run: finish() closes the listeners and joins the tasks when none is still at
// work. A task that outlives the window (a preparation in the middle of a download, or a
// game still running after the player chose to close) cannot be stopped, and it works on
// the Launcher that start-up destroys once runGUI returns; so the process ends there and
// then through hooks.abandon (status 0), the way a killed launcher ends: every file the
// pipeline writes is renamed into place, and the listeners close with the process. This is
// also what keeps the window's end and a running preparation's StartTunnels apart: only one
// of the two ever changes the Launcher's listeners.
//
// A dying web process: the bridge keeps the last state it told the page (PageState). On a
// first death the view is made anew and its page, once loaded, is brought back to that state;
// the preparation, the listeners and a running game never notice. A second death within
// kWebViewRestartWindow goes on without the page: in the native window where the platform has
// one (hooks.nativeWindow, Windows), which shows the same state and takes over the window's
// services, or else with a notice in the web view's window, until the game or the player ends
// the run.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bounds.h"
#include "base/error.h"
#include "base/progress.h"
#include "launcher.h"
#include "content/news.h"
#include "ui/webview.h"

namespace brindel::ui {

using Clock = std::chrono::steady_clock;

using Json = nlohmann::ordered_json;  // objects keep their keys in the order written

// One line of script calling the page: "ui." + name + "(" + the arguments joined with "," + ")".
std::string uiCall(std::string_view name, const std::vector<std::string>& scriptArgs = {});
// A value as a script argument: JSON, texts kept in UTF-8 (invalid bytes become U+FFFD),
// U+2028 and U+2029 escaped so that the line stays one valid statement.
std::string jsValue(const Json& v);
// A percentage as a script number in its shortest form that reads back to the same double
// ("33.333333333333336", "100", "0"); a value that is not finite is "0".
std::string jsNumber(double v);

// The progress callback that feeds the page: the percentage (done × 100 / total when
// total >= 1, else 0), and the call passes unless the text is the last one passed, less
// than kProgressInterval ago, below 100 %. Not locked: progress calls never overlap.
using PageProgress = std::function<void(double percent, const std::string& text, std::int64_t done,
                                        std::int64_t total)>;
ProgressFn progressThrottle(PageProgress send, std::function<Clock::time_point()> now = Clock::now);

// What the page has been told: the arguments of the last call of each kind that make its
// state. A page made anew is brought back to it by replay(); a native window shows it.
struct PageState {
  enum class Outcome { None, Ready, Failed };
  std::optional<std::vector<Json>> version, progress, server, infos;
  Outcome outcome = Outcome::None;
  std::vector<Json> outcomeArgs;  // ready's (manifest version, files) or fail's (message)
  bool started = false;

  // Records one ui.* call.
  void note(std::string_view name, const std::vector<Json>& args);
  // A new preparation: the page shows its working state again (ui.restart).
  void restart();
  // The script lines that bring a freshly loaded page to this state, in the order they were
  // first sent.
  std::vector<std::string> replay() const;
};

// A window that shows the run without the page (the fallback window on Windows): the same
// window services, the state drawn from PageState; bind() ties its buttons to "jouer" and
// "quitter". setHtml, eval, reload and the process hooks do nothing.
class NativeWindow : public WebView {
 public:
  // Window thread; after every change of the state.
  virtual void show(const PageState& state) = 0;
};

// The platform's native window for a run that goes on without its page, on the calling
// thread; none where the platform has none (Linux: the web view's window keeps a notice).
std::unique_ptr<NativeWindow> openNativeWindow(const std::string& title);

// Everything the bridge reaches outside itself. real() works on the Launcher; tests replace
// what they need.
struct BridgeHooks {
  std::function<Status()> prepare;    // l.Prepare()
  std::function<Status()> probe;      // selfTest on the login tunnel
  std::function<News()> news;         // Infos of the launcher's file service
  std::function<Status()> play;       // l.LaunchAndWait()
  std::function<Result<int>(const std::string&, const std::vector<std::string>&, bool)> relaunch;
  std::function<void(const std::string&)> openURL;
  std::function<Clock::time_point()> now = Clock::now;
  // Ends the process when a task outlives the window (never returns in the program).
  std::function<void()> abandon;
  Millis minimizeAfter = kMinimizeDelay;
  // Where a second death of the web process within this time leads the run (below).
  Millis restartWindow = kWebViewRestartWindow;
  std::function<std::unique_ptr<NativeWindow>(const std::string& title)> nativeWindow;  // none: a notice
  // The web view's start is over: its page has loaded, or the run went on without it.
  std::function<void()> viewSettled;

  static BridgeHooks real(Launcher& l);
};

// What the player reads in the web view's window when its page cannot come back.
inline constexpr std::string_view kPageLostPlaying =
    "L'affichage du launcher s'est arrêté deux fois.\n\nLe jeu continue et sa connexion reste ouverte : "
    "laissez cette fenêtre ouverte, elle se fermera à la fin de la partie.";
inline constexpr std::string_view kPageLostIdle =
    "L'affichage du launcher s'est arrêté deux fois.\n\nFermez cette fenêtre et relancez le launcher.";

// What the page is told about this build.
struct BuildInfo {
  std::string version;  // launcherVersion
  std::string siteURL;
  std::string title;    // serverTitle
  static BuildInfo fromSettings();
};

class Bridge {
 public:
  Bridge(Launcher& l, WebView& view, BridgeHooks hooks, BuildInfo build);
  // Joins whatever task is left; in the program finish() has ended them or the process.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Installs the close request and the process-death hook, and binds "quitter",
  // "inscription", "jouer", "pret" and "reessayer", in that order. Before the page is set.
  void install();

  // After the loop of the web view has ended, on the window thread: the native window that
  // replaced it after a second death, if one did. The caller then destroys the web view and
  // runs this window's loop in its place.
  std::unique_ptr<WebView> takeReplacement() { return std::move(replacement_); }

  // After the loop has ended, on the window thread: no more page calls; the minimising is
  // cancelled; then either the listeners are closed and every task joined, or, when a task
  // is still at work, hooks.abandon(). The caller destroys the view afterwards.
  void finish();

  // Waits until no preparation and no game runs and joins their threads (tests, benchmark).
  void waitIdle();

 private:
  // The bound functions.
  void quit();
  void signUp();
  void play();
  void ready();
  void startPreparation();
  bool mayClose();
  void installOn(WebView& view);
  void settle();
  // The web process died (window thread).
  void pageLost();
  void goNative(std::unique_ptr<NativeWindow> window);

  void preparationTask();
  void gameTask();
  // Records a ui.* call and queues it for the window thread; dropped once the window has
  // closed.
  void call(std::string_view name, const std::vector<Json>& args = {});
  // Window thread: the line for the page, or the state for the native window.
  void present(const std::string& line);
  // Any thread: fn runs on the window thread, whichever window that is by then.
  void post(std::function<void()> fn);
  void runPosted();
  // The last statement of a task's own work; after it the task only posts and returns.
  void taskDone();

  Launcher& l_;
  WebView* view_;  // changed on the window thread only, under lifeMu_
  NativeWindow* native_ = nullptr;  // view_ once the run has gone native
  std::unique_ptr<WebView> replacement_;
  BridgeHooks hooks_;
  BuildInfo build_;

  std::mutex stateMu_;
  PageState state_;
  // Window thread only: a first preparation was started (a later "pret" comes from a page
  // made anew); when the last death was; the start has been reported settled.
  bool everPrepared_ = false;
  std::optional<Clock::time_point> lastDeath_;
  bool settled_ = false;

  // The run's two flags.
  std::mutex mu_;
  std::condition_variable idle_;
  bool preparing_ = false;
  bool playing_ = false;
  // A manifest is set and no Prepare is rewriting it, so the game task may read it. Set by
  // the preparation task once Prepare has returned; cleared by the window thread when it
  // accepts a preparation.
  std::atomic<bool> manifestReady_ = false;
  // One game per run: the window closes when it ends. The window thread's own.
  bool gameStarted_ = false;

  // The window's lifetime as the tasks see it.
  std::mutex lifeMu_;
  std::condition_variable closed_;
  bool ended_ = false;
  int working_ = 0;  // tasks still at their own work

  // What post() queued for the window thread, whichever window runs it.
  std::mutex postedMu_;
  std::deque<std::function<void()>> posted_;

  std::thread preparation_, game_, minimizer_;
};

}  // namespace brindel::ui
