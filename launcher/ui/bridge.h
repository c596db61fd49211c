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
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

  static BridgeHooks real(Launcher& l);
};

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

  // Installs the close request and binds "quitter", "inscription", "jouer", "pret" and
  // "reessayer", in that order. Before the page is set.
  void install();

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

  void preparationTask();
  void gameTask();
  // Queues a ui.* call for the window thread; dropped once the window has closed.
  void call(std::string_view name, const std::vector<Json>& args = {});
  void eval(std::string line);
  void post(std::function<void()> fn);
  // The last statement of a task's own work; after it the task only posts and returns.
  void taskDone();

  Launcher& l_;
  WebView& view_;
  BridgeHooks hooks_;
  BuildInfo build_;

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

  std::thread preparation_, game_, minimizer_;
};

}  // namespace brindel::ui
