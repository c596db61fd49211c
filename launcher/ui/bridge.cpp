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
  return h;
}

BuildInfo BuildInfo::fromSettings() {
  return BuildInfo{std::string(settings::launcherVersion), std::string(settings::siteURL),
                   std::string(settings::serverTitle)};
}

Bridge::Bridge(Launcher& l, WebView& view, BridgeHooks hooks, BuildInfo build)
    : l_(l), view_(view), hooks_(std::move(hooks)), build_(std::move(build)) {}

Bridge::~Bridge() {
  {
    std::lock_guard lock(lifeMu_);
    ended_ = true;
  }
  closed_.notify_all();
  for (auto* t : {&minimizer_, &preparation_, &game_})
    if (t->joinable()) t->join();
}

void Bridge::install() {
  view_.onCloseRequest([this] { return mayClose(); });
  view_.bind("quitter", [this] { quit(); });
  view_.bind("inscription", [this] { signUp(); });
  view_.bind("jouer", [this] { play(); });
  view_.bind("pret", [this] { ready(); });
  view_.bind("reessayer", [this] { startPreparation(); });
}

bool Bridge::mayClose() {
  bool playing;
  {
    std::lock_guard lock(mu_);
    playing = playing_;
  }
  return !playing || view_.confirm(std::string(kCloseWhilePlaying), build_.title);
}

void Bridge::quit() {
  if (mayClose()) post([this] { view_.terminate(); });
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
    post([this] { view_.minimize(); });
  });
  game_ = std::thread([this] { gameTask(); });
}

void Bridge::ready() {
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
        eval(uiCall("progress", {jsNumber(percent), jsValue(text), jsValue(done), jsValue(total)}));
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
  if (relaunched) post([this] { view_.terminate(); });
}

void Bridge::gameTask() {
  const Status err = hooks_.play();
  {
    std::lock_guard lock(mu_);
    playing_ = false;
  }
  idle_.notify_all();
  if (err) view_.showError(err->message(), build_.title);
  taskDone();
  post([this] { view_.terminate(); });
}

void Bridge::taskDone() {
  std::lock_guard lock(lifeMu_);
  --working_;
}

void Bridge::call(std::string_view name, const std::vector<Json>& args) {
  std::vector<std::string> script;
  script.reserve(args.size());
  for (const auto& a : args) script.push_back(jsValue(a));
  eval(uiCall(name, script));
}

void Bridge::eval(std::string line) {
  post([this, line = std::move(line)] { view_.eval(line); });
}

void Bridge::post(std::function<void()> fn) {
  std::lock_guard lock(lifeMu_);
  if (!ended_) view_.dispatch(std::move(fn));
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
