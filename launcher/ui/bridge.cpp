#include "ui/bridge.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "game/tunnel.h"
#include "platform/process.h"
#include "selfupdate/selfupdate.h"
#include "settings.h"
#include "ui/gui.h"

namespace brindel::ui {

std::string jsValue(const Json& v) {
  std::string out = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Line and paragraph separators end a statement in older engines: never raw in the line.
  for (std::size_t at = out.find("\xE2\x80"); at != std::string::npos; at = out.find("\xE2\x80", at + 1)) {
    if (at + 2 >= out.size()) break;
    const char last = out[at + 2];
    if (last != '\xA8' && last != '\xA9') continue;
    out.replace(at, 3, last == '\xA8' ? "\\u2028" : "\\u2029");
  }
  return out;
}

std::string jsNumber(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

namespace {

// Fractional numbers (the percentage) in their shortest form, everything else as JSON.
std::string scriptValue(const Json& v) { return v.is_number_float() ? jsNumber(v.get<double>()) : jsValue(v); }

std::string scriptCall(std::string_view name, const std::vector<Json>& args) {
  std::vector<std::string> script;
  script.reserve(args.size());
  for (const auto& a : args) script.push_back(scriptValue(a));
  return uiCall(name, script);
}

}  // namespace

void PageState::note(std::string_view name, const std::vector<Json>& args) {
  if (name == "version") {
    version = args;
  } else if (name == "progress") {
    progress = args;
  } else if (name == "server") {
    server = args;
  } else if (name == "infos") {
    infos = args;
  } else if (name == "ready" || name == "fail") {
    outcome = name == "ready" ? Outcome::Ready : Outcome::Failed;
    outcomeArgs = args;
  } else if (name == "started") {
    started = true;
  }
}

void PageState::restart() {
  progress.reset();
  server.reset();
  outcome = Outcome::None;
  outcomeArgs.clear();
}

std::vector<std::string> PageState::replay() const {
  std::vector<std::string> lines;
  if (version) lines.push_back(scriptCall("version", *version));
  if (progress) lines.push_back(scriptCall("progress", *progress));
  if (server) lines.push_back(scriptCall("server", *server));
  if (outcome != Outcome::None) lines.push_back(scriptCall(outcome == Outcome::Ready ? "ready" : "fail", outcomeArgs));
  if (infos) lines.push_back(scriptCall("infos", *infos));
  if (started) lines.push_back(scriptCall("started", {}));
  return lines;
}

std::string uiCall(std::string_view name, const std::vector<std::string>& scriptArgs) {
  std::string line = "ui." + std::string(name) + "(";
  for (std::size_t i = 0; i < scriptArgs.size(); ++i) {
    if (i) line += ',';
    line += scriptArgs[i];
  }
  return line + ")";
}

ProgressFn progressThrottle(PageProgress send, std::function<Clock::time_point()> now) {
  struct Last {
    std::optional<Clock::time_point> at;  // none: the first call always passes
    std::string text;
  };
  return [send = std::move(send), now = std::move(now), last = Last{}](std::int64_t done, std::int64_t total,
                                                                      const std::string& text) mutable {
    const double percent = total >= 1 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0.0;
    const Clock::time_point t = now();
    if (last.at && t - *last.at < kProgressInterval && text == last.text && percent < 100.0) return;
    last.at = t;
    last.text = text;
    send(percent, text, done, total);
  };
}

BridgeHooks BridgeHooks::real(Launcher& l) {
  BridgeHooks h;
  h.prepare = [&l] { return l.Prepare(); };
  h.probe = [&l] { return selfTest("127.0.0.1:" + l.opts.login().port, l.opts.timeouts); };
  h.news = [&l] { return Infos(*l.httpc, l.baseURL, l.opts.timeouts); };
  h.play = [&l] { return l.LaunchAndWait(); };
  h.relaunch = [](const std::string& path, const std::vector<std::string>& args, bool wait) {
    return brindel::relaunch(path, args, wait);
  };
  h.openURL = [](const std::string& address) { brindel::openURL(address); };
  // Status 0, as for a window that closed normally; nothing flushes: the log has no buffer.
  h.abandon = [] { std::_Exit(0); };
  h.nativeWindow = openNativeWindow;
  return h;
}

BuildInfo BuildInfo::fromSettings() {
  return BuildInfo{std::string(settings::launcherVersion), std::string(settings::siteURL),
                   std::string(settings::serverTitle)};
}

Bridge::Bridge(Launcher& l, WebView& view, BridgeHooks hooks, BuildInfo build)
    : l_(l), view_(&view), hooks_(std::move(hooks)), build_(std::move(build)) {}

Bridge::~Bridge() {
  {
    std::lock_guard lock(lifeMu_);
    ended_ = true;
  }
  closed_.notify_all();
  for (auto* t : {&minimizer_, &preparation_, &game_})
    if (t->joinable()) t->join();
}

void Bridge::install() { installOn(*view_); }

void Bridge::installOn(WebView& view) {
  view.onCloseRequest([this] { return mayClose(); });
  view.onProcessGone([this] { pageLost(); });
  view.bind("quitter", [this] { quit(); });
  view.bind("inscription", [this] { signUp(); });
  view.bind("jouer", [this] { play(); });
  view.bind("pret", [this] { ready(); });
  view.bind("reessayer", [this] { startPreparation(); });
}

void Bridge::settle() {
  if (settled_) return;
  settled_ = true;
  if (hooks_.viewSettled) hooks_.viewSettled();
}

void Bridge::pageLost() {
  if (native_) return;
  const Clock::time_point now = hooks_.now();
  const bool again = lastDeath_ && now - *lastDeath_ < hooks_.restartWindow;
  lastDeath_ = now;
  if (!again) {
    l_.log->print("la vue web s'est arrêtée : elle est recréée et la page retrouve son état");
    if (view_->reload()) return;
    l_.log->print("la vue web ne peut pas être recréée");
  }
  if (hooks_.nativeWindow) {
    if (auto window = hooks_.nativeWindow(build_.title)) {
      l_.log->print("la vue web s'est arrêtée de nouveau : la fenêtre de secours prend le relais");
      goNative(std::move(window));
      return;
    }
  }
  bool playing;
  {
    std::lock_guard lock(mu_);
    playing = playing_;
  }
  l_.log->print(playing ? "la vue web s'est arrêtée de nouveau : le jeu continue, la fenêtre se fermera avec lui"
                        : "la vue web s'est arrêtée de nouveau : la fenêtre reste sans page");
  view_->showNotice(std::string(playing ? kPageLostPlaying : kPageLostIdle));
  settle();
}

void Bridge::goNative(std::unique_ptr<NativeWindow> window) {
  NativeWindow& native = *window;
  installOn(native);
  WebView* dead = view_;
  {
    std::lock_guard lock(lifeMu_);
    view_ = &native;
    native_ = &native;
  }
  replacement_ = std::move(window);
  PageState now;
  {
    std::lock_guard lock(stateMu_);
    now = state_;
  }
  native.show(now);
  // What was queued for the dead window runs in this one.
  bool queued;
  {
    std::lock_guard lock(postedMu_);
    queued = !posted_.empty();
  }
  if (queued) native.dispatch([this] { runPosted(); });
  settle();
  // Dead before its page ever asked: the native window prepares instead.
  if (!everPrepared_) startPreparation();
  dead->terminate();
}

bool Bridge::mayClose() {
  bool playing;
  {
    std::lock_guard lock(mu_);
    playing = playing_;
  }
  return !playing || view_->confirm(std::string(kCloseWhilePlaying), build_.title);
}

void Bridge::quit() {
  if (mayClose()) post([this] { view_->terminate(); });
}

void Bridge::signUp() {
  const std::string& url = build_.siteURL;
  if (url.size() >= 8 && url.starts_with("https://")) hooks_.openURL(url);
}

void Bridge::play() {
  // While a Prepare is rewriting the files and the manifest, the game must not start.
  if (gameStarted_ || !manifestReady_) return;
  {
    std::lock_guard lock(mu_);
    if (playing_) return;
    playing_ = true;
  }
  gameStarted_ = true;
  call("started");
  {
    std::lock_guard lock(lifeMu_);
    ++working_;
  }
  minimizer_ = std::thread([this] {
    std::unique_lock lock(lifeMu_);
    if (closed_.wait_for(lock, hooks_.minimizeAfter, [this] { return ended_; })) return;
    lock.unlock();
    post([this] { view_->minimize(); });
  });
  game_ = std::thread([this] { gameTask(); });
}

void Bridge::ready() {
  settle();
  if (everPrepared_) {
    // A page made anew after its process died: it is told what the old one showed.
    std::vector<std::string> lines;
    {
      std::lock_guard lock(stateMu_);
      lines = state_.replay();
    }
    for (const auto& line : lines) view_->eval(line);
    return;
  }
  call("version", {build_.version, !build_.siteURL.empty(), l_.server, build_.title});
  startPreparation();
}

void Bridge::startPreparation() {
  if (gameStarted_) return;
  {
    std::lock_guard lock(mu_);
    if (preparing_ || playing_) return;
    preparing_ = true;
  }
  manifestReady_ = false;
  everPrepared_ = true;
  {
    std::lock_guard lock(stateMu_);
    state_.restart();
  }
  // The previous task has cleared its flag: what it has left to do is posting.
  if (preparation_.joinable()) preparation_.join();
  {
    std::lock_guard lock(lifeMu_);
    ++working_;
  }
  preparation_ = std::thread([this] { preparationTask(); });
}

void Bridge::preparationTask() {
  l_.progress = progressThrottle(
      [this](double percent, const std::string& text, std::int64_t done, std::int64_t total) {
        call("progress", {percent, text, done, total});
      },
      hooks_.now);
  CloseTunnels(l_);

  const Status err = hooks_.prepare();
  // Play may read the manifest from now on, before the page hears "ready", and also after a
  // failure in a later step.
  manifestReady_ = l_.manifest.has_value();
  const bool relaunched = err && err->is(errRelaunched) && hooks_.relaunch(l_.exe, l_.args, false).ok();
  if (err && !relaunched) {
    l_.log->printf("ECHEC : {}", *err);
    call("server", {false, "Serveur injoignable ou fichiers refusés"});
    call("fail", {err->message()});
  }
  if (!err) {
    if (auto probe = hooks_.probe()) {
      l_.log->printf("auto-test du tunnel : {}", *probe);
      call("server", {false, "Serveur injoignable pour le moment"});
    } else {
      call("server", {true, "Serveur en ligne"});
    }
    if (l_.manifest) call("ready", {l_.manifest->Version, l_.manifest->Files.size()});
  }

  if (!err) {
    const News news = hooks_.news();
    if (!news.announcement.empty() || !news.items.empty()) {
      Json items = nullptr;
      if (!news.items.empty()) {
        items = Json::array();
        for (const auto& n : news.items) items.push_back(Json{{"titre", n.Titre}, {"date", n.Date}});
      }
      call("infos", {news.announcement, items});
    }
  }

  {
    std::lock_guard lock(mu_);
    preparing_ = false;
  }
  idle_.notify_all();
  taskDone();
  if (relaunched) post([this] { view_->terminate(); });
}

void Bridge::gameTask() {
  const Status err = hooks_.play();
  {
    std::lock_guard lock(mu_);
    playing_ = false;
  }
  idle_.notify_all();
  if (err) {
    WebView* window;
    {
      std::lock_guard lock(lifeMu_);
      window = view_;
    }
    window->showError(err->message(), build_.title);
  }
  taskDone();
  post([this] { view_->terminate(); });
}

void Bridge::taskDone() {
  std::lock_guard lock(lifeMu_);
  --working_;
}

void Bridge::call(std::string_view name, const std::vector<Json>& args) {
  {
    std::lock_guard lock(stateMu_);
    state_.note(name, args);
  }
  post([this, line = scriptCall(name, args)] { present(line); });
}

void Bridge::present(const std::string& line) {
  if (!native_) {
    view_->eval(line);
    return;
  }
  PageState now;
  {
    std::lock_guard lock(stateMu_);
    now = state_;
  }
  native_->show(now);
}

void Bridge::post(std::function<void()> fn) {
  // Held across the dispatch: once finish() has marked the end, no dispatch is in flight.
  std::lock_guard lock(lifeMu_);
  if (ended_) return;
  {
    std::lock_guard queued(postedMu_);
    posted_.push_back(std::move(fn));
  }
  view_->dispatch([this] { runPosted(); });
}

void Bridge::runPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

void Bridge::finish() {
  bool busy;
  {
    std::lock_guard lock(lifeMu_);
    ended_ = true;
    busy = working_ > 0;
  }
  closed_.notify_all();
  if (minimizer_.joinable()) minimizer_.join();
  // A preparation still at work may yet open listeners (StartTunnels): rather than race it
  // over l.tunnels, the process ends now and they close with it.
  if (busy) {
    hooks_.abandon();
    return;
  }
  // No task touches the Launcher any more; what is left of them is returning.
  for (auto* t : {&preparation_, &game_})
    if (t->joinable()) t->join();
  CloseTunnels(l_);
}

void Bridge::waitIdle() {
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !preparing_ && !playing_; });
  }
  for (auto* t : {&preparation_, &game_})
    if (t->joinable()) t->join();
}

}  // namespace brindel::ui
