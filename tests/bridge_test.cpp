// The page bridge against a fake web-view host: what the page is told, in which order, and
// which requests of the page are dropped while a preparation or a game runs.
#include "ui/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "selfupdate/selfupdate.h"
#include "ui/gui.h"

namespace brindel::ui {
namespace {

using namespace std::chrono_literals;

// Records what the bridge does to the window; dispatched closures run at once on the
// dispatching thread, as the window thread would run them in order.
class FakeView : public WebView {
 public:
  void setSize(int, int, SizeHint) override {}
  void* window() const override { return nullptr; }
  void bind(const std::string& name, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    bound_[name] = std::move(fn);
  }
  void setHtml(const std::string&) override {}
  void run() override {}
  void dispatch(std::function<void()> fn) override { fn(); }
  void eval(const std::string& js) override { note(js); }
  void terminate() override { note("terminate"); }
  void onCloseRequest(std::function<bool()> mayClose) override { mayClose_ = std::move(mayClose); }
  void minimize() override { note("minimize"); }
  bool confirm(const std::string& text, const std::string& caption) override {
    note("confirm " + caption + " : " + text);
    return answer;
  }
  void showError(const std::string& text, const std::string& caption) override { note("error " + caption + " : " + text); }
  void onProcessGone(std::function<void()> fn) override { gone_ = std::move(fn); }
  bool reload() override {
    note("reload");
    return reloads;
  }
  void showNotice(const std::string& text) override { note("notice " + text); }

  // The view's web process dies (on the window thread).
  void die() { gone_(); }

  // The page calls a bound function (on the window thread).
  void page(const std::string& name) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = bound_.at(name);
    }
    fn();
  }
  bool closeBox() { return mayClose_(); }

  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `what` has been seen (true) or a few seconds have passed.
  bool waitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }
  bool has(const std::string& what) {
    auto s = seen();
    return std::find(s.begin(), s.end(), what) != s.end();
  }
  long count(std::string_view prefix) {
    auto s = seen();
    return std::count_if(s.begin(), s.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  }

  bool answer = false;  // the confirmation's answer
  bool reloads = true;  // reload() makes the view anew

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_, seen_;
  std::map<std::string, std::function<void()>> bound_;
  std::function<bool()> mayClose_;
  std::function<void()> gone_;
};

// The fallback window as the bridge sees it: what it was told to show, and its buttons.
class FakeNative : public NativeWindow {
 public:
  void setSize(int, int, SizeHint) override {}
  void* window() const override { return nullptr; }
  void bind(const std::string& name, std::function<void()> fn) override { view.bind(name, std::move(fn)); }
  void setHtml(const std::string&) override {}
  void run() override {}
  void dispatch(std::function<void()> fn) override { fn(); }
  void eval(const std::string& js) override { view.eval(js); }
  void terminate() override { view.terminate(); }
  void onCloseRequest(std::function<bool()> mayClose) override { view.onCloseRequest(std::move(mayClose)); }
  void minimize() override { view.minimize(); }
  bool confirm(const std::string& text, const std::string& caption) override { return view.confirm(text, caption); }
  void showError(const std::string& text, const std::string& caption) override { view.showError(text, caption); }
  void onProcessGone(std::function<void()>) override {}
  bool reload() override { return false; }
  void showNotice(const std::string&) override {}
  void show(const PageState& s) override {
    std::lock_guard lock(mu);
    shown.push_back(s);
  }
  PageState last() {
    std::lock_guard lock(mu);
    return shown.back();
  }

  FakeView view;  // the records, and the buttons as bound functions
  std::mutex mu;
  std::vector<PageState> shown;
};

// Holds a fake step until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Manifest manifestOf(std::int64_t version, int files) {
  Manifest m;
  m.Version = version;
  m.ClientExe = "korvo";
  for (int i = 0; i < files; ++i) m.Files.push_back(ManifestFile{"f" + std::to_string(i), 1, ""});
  return m;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l.log = Logger::memory();
    l.server = "127.0.0.1:8443";
    l.exe = "/opt/brindel/Brindel";
    l.args = {"-dir", "/home/élève/Brindel"};
    hooks.prepare = [this] {
      ++prepared;
      l.progress(0, 0, "Téléchargement du manifeste…");
      l.manifest = manifestOf(7, 2);
      return Status{};
    };
    hooks.probe = [] { return Status{}; };
    hooks.news = [] { return News{}; };
    hooks.play = [this] {
      ++played;
      return Status{};
    };
    hooks.relaunch = [this](const std::string& path, const std::vector<std::string>& args, bool wait) -> Result<int> {
      relaunched.push_back(path);
      relaunched.insert(relaunched.end(), args.begin(), args.end());
      relaunched.push_back(wait ? "attendre" : "sans attendre");
      if (relaunchFails) return Error("relance impossible");
      return 0;
    };
    hooks.openURL = [this](const std::string& url) { opened.push_back(url); };
    hooks.abandon = [this] { ++abandoned; };
    hooks.minimizeAfter = 10ms;
  }

  Bridge& start() {
    bridge = std::make_unique<Bridge>(l, view, hooks, build);
    bridge->install();
    return *bridge;
  }
  // The page has loaded and the first preparation has ended.
  void loaded() {
    start();
    view.page("pret");
    bridge->waitIdle();
  }
  std::vector<std::string> pageCalls() {
    std::vector<std::string> out;
    for (auto& s : view.seen())
      if (s.starts_with("ui.") && !s.starts_with("ui.progress(")) out.push_back(s);
    return out;
  }

  Launcher l;
  FakeView view;
  BridgeHooks hooks;
  BuildInfo build{"2026.10.29", "https://brindel.test/", "Korvo 1.29 entre amis"};
  std::unique_ptr<Bridge> bridge;
  std::atomic<int> prepared = 0, played = 0, abandoned = 0;
  std::vector<std::string> relaunched, opened;
  bool relaunchFails = false;
};

TEST(PageCall, EncodesEachArgumentAsOneScriptValue) {
  struct Case {
    Json value;
    std::string script;
  } cases[] = {
      {true, "true"},
      {"Serveur en ligne", R"("Serveur en ligne")"},
      {R"(il a dit "non" \o/)", R"("il a dit \"non\" \\o/")"},
      {"Vérification des fichiers… 3/3", "\"Vérification des fichiers… 3/3\""},
      {"ligne\nsuivante\ttab", R"("ligne\nsuivante\ttab")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"octet \xff perdu", "\"octet \xEF\xBF\xBD perdu\""},
      {"</script><b>", R"("</script><b>")"},
      {std::int64_t{5'000'000'000}, "5000000000"},
      {nullptr, "null"},
      {Json::array({Json{{"titre", "Nouvelle zone"}, {"date", "29/02/2024"}}}),
       R"([{"titre":"Nouvelle zone","date":"29/02/2024"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsValue(c.value), c.script) << c.script;

  EXPECT_EQ(uiCall("server", {jsValue(true), jsValue("Serveur en ligne")}), R"(ui.server(true,"Serveur en ligne"))");
  EXPECT_EQ(uiCall("started"), "ui.started()");
}

TEST(PageCall, PercentageInItsShortestForm) {
  struct Case {
    double value;
    std::string script;
  } cases[] = {
      {0.0, "0"},
      {100.0, "100"},
      {100.0 / 3.0, "33.333333333333336"},
      {12.5, "12.5"},
      {1e-7, "1e-07"},
      {std::nan(""), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsNumber(c.value), c.script) << c.value;
}

TEST(Throttle, SameTextAtMostEvery50MillisecondsNewTextAndFullAlwaysPass) {
  Clock::time_point now{};  // the clock's own zero: the first call must pass all the same
  std::vector<std::string> sent;
  ProgressFn progress = progressThrottle(
      [&](double percent, const std::string& text, std::int64_t done, std::int64_t total) {
        sent.push_back(jsNumber(percent) + " " + text + " " + std::to_string(done) + "/" + std::to_string(total));
      },
      [&] { return now; });
  struct Step {
    Millis after;
    std::int64_t done, total;
    std::string text;
    bool passes;
  } steps[] = {
      {0ms, 0, 0, "Téléchargement du manifeste…", true},            // first call, total 0
      {10ms, 0, 0, "Téléchargement du manifeste…", false},          // same text, 10 ms later
      {0ms, 0, 0, "Vérification des fichiers… 500/3000", true},     // new text
      {49ms, 1, 3, "Vérification des fichiers… 500/3000", false},   // 49 ms after the last passed
      {1ms, 1, 3, "Vérification des fichiers… 500/3000", true},     // 50 ms
      {1ms, 2, 3, "Vérification des fichiers… 500/3000", false},
      {1ms, 3, 3, "Vérification des fichiers… 500/3000", true},     // 100 %
      {1ms, 3, 3, "Vérification des fichiers… 500/3000", true},     // 100 % again
      {1ms, 4, 3, "Vérification des fichiers… 500/3000", true},     // above
      {1ms, 5, 0, "Vérification des fichiers… 500/3000", false},    // no total: 0 %
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    now += s.after;
    progress(s.done, s.total, s.text);
    if (s.passes) ++expected;
    EXPECT_EQ(sent.size(), expected) << s.after.count() << " ms, " << s.done << "/" << s.total << " " << s.text;
  }
  EXPECT_EQ(sent[0], "0 Téléchargement du manifeste… 0/0");
  EXPECT_EQ(sent[2], "33.333333333333336 Vérification des fichiers… 500/3000 1/3");
  EXPECT_EQ(sent[3], "100 Vérification des fichiers… 500/3000 3/3");
}

TEST_F(BridgeTest, BindsTheFiveFunctionsInOrderAndTellsThePageEachStep) {
  hooks.prepare = [this] {
    l.progress(0, 0, "Téléchargement du manifeste…");
    l.progress(1, 4, "Vérification des fichiers… 1/4");
    l.manifest = manifestOf(12, 5000);
    return Status{};
  };
  loaded();
  EXPECT_EQ(view.names(), (std::vector<std::string>{"quitter", "inscription", "jouer", "pret", "reessayer"}));
  std::vector<std::string> progress;
  for (auto& s : view.seen())
    if (s.starts_with("ui.progress(")) progress.push_back(s);
  EXPECT_EQ(progress, (std::vector<std::string>{R"(ui.progress(0,"Téléchargement du manifeste…",0,0))",
                                                R"(ui.progress(25,"Vérification des fichiers… 1/4",1,4))"}));
  EXPECT_EQ(pageCalls(), (std::vector<std::string>{
                             R"(ui.version("2026.10.29",true,"127.0.0.1:8443","Korvo 1.29 entre amis"))",
                             R"(ui.server(true,"Serveur en ligne"))",
                             "ui.ready(12,5000)",
                         }));
  EXPECT_TRUE(l.log->lines().empty());
}

TEST_F(BridgeTest, FailuresOfThePreparationAndOfTheProbe) {
  hooks.prepare = [] { return Status{Error("manifeste : serveur injoignable")}; };
  loaded();
  EXPECT_EQ(pageCalls(), (std::vector<std::string>{
                             R"(ui.version("2026.10.29",true,"127.0.0.1:8443","Korvo 1.29 entre amis"))",
                             R"(ui.server(false,"Serveur injoignable ou fichiers refusés"))",
                             R"(ui.fail("manifeste : serveur injoignable"))",
                         }));
  EXPECT_EQ(l.log->lines(), (std::vector<std::string>{"ECHEC : manifeste : serveur injoignable"}));

  // A retry that prepares, but whose probe finds no login service: Play stays possible.
  hooks.prepare = [this] {
    l.manifest = manifestOf(3, 1);
    return Status{};
  };
  hooks.probe = [] { return Status{Error("pas de salut HC")}; };
  loaded();
  EXPECT_EQ(pageCalls().back(), "ui.ready(3,1)");
  EXPECT_TRUE(view.has(R"(ui.server(false,"Serveur injoignable pour le moment"))"));
  EXPECT_EQ(l.log->lines().back(), "auto-test du tunnel : pas de salut HC");
  view.page("jouer");
  EXPECT_TRUE(view.waitFor("terminate"));
  EXPECT_EQ(played, 1);
}

TEST_F(BridgeTest, ANewerLauncherTakesOverWithoutAFailureDisplay) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    BridgeTest::SetUp();
    relaunched.clear();
    relaunchFails = fails;
    hooks.prepare = [] { return Status{errorf("mise à jour : {}", errRelaunched)}; };
    FakeView fresh;
    bridge = std::make_unique<Bridge>(l, fresh, hooks, build);
    bridge->install();
    fresh.page("pret");
    bridge->waitIdle();
    EXPECT_EQ(relaunched, (std::vector<std::string>{"/opt/brindel/Brindel", "-dir", "/home/élève/Brindel",
                                                    "sans attendre"}));
    EXPECT_EQ(fresh.has("terminate"), !fails);
    EXPECT_EQ(fresh.count("ui.fail("), fails ? 1 : 0);
    EXPECT_EQ(fresh.count("ui.server("), fails ? 1 : 0);
    if (fails) {
      // The page shows what Prepare said, not the relaunch's own error.
      EXPECT_TRUE(fresh.has(R"(ui.fail("mise à jour : nouvelle version du launcher installée"))"));
      EXPECT_EQ(l.log->lines().back(), "ECHEC : mise à jour : nouvelle version du launcher installée");
    }
    bridge->finish();
    bridge.reset();
  }
}

TEST_F(BridgeTest, TheNewsReachThePageOnlyWhenThereIsSomethingToShow) {
  struct Case {
    News news;
    std::string call;  // empty: no call
  } cases[] = {
      {News{}, ""},
      {News{"Maintenance jeudi à 20 h", {}}, R"(ui.infos("Maintenance jeudi à 20 h",null))"},
      {News{"", {{"Nouvelle zone", "29/02/2024"}, {"Événement", ""}}},
       R"(ui.infos("",[{"titre":"Nouvelle zone","date":"29/02/2024"},{"titre":"Événement","date":""}]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    hooks.news = [&] { return c.news; };
    FakeView fresh;
    Bridge b(l, fresh, hooks, build);
    b.install();
    fresh.page("pret");
    b.waitIdle();
    EXPECT_EQ(fresh.count("ui.infos("), c.call.empty() ? 0 : 1);
    if (!c.call.empty()) {
      EXPECT_TRUE(fresh.has(c.call));
    }
    b.finish();
  }
}

TEST_F(BridgeTest, PlayNeedsAManifestAndRunsOnceThenTheWindowMinimisesAndCloses) {
  start();
  view.page("jouer");  // before any preparation: no manifest
  EXPECT_EQ(view.count("ui.started("), 0);

  Gate gameEnds;
  hooks.play = [&] {
    ++played;
    gameEnds.pass();
    return Status{};
  };
  bridge = std::make_unique<Bridge>(l, view, hooks, build);
  bridge->install();
  view.page("pret");
  bridge->waitIdle();
  view.page("jouer");
  view.page("jouer");  // while the game runs
  view.page("reessayer");
  view.page("pret");
  EXPECT_TRUE(view.waitFor("minimize"));
  // A second "pret" comes from a page made anew: it is told the version and the game again,
  // and nothing starts.
  EXPECT_EQ(view.count("ui.started()"), 2);
  EXPECT_EQ(view.count("ui.version("), 2);
  gameEnds.open();
  EXPECT_TRUE(view.waitFor("terminate"));
  bridge->waitIdle();
  EXPECT_EQ(played, 1);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(view.count("error "), 0);
  view.page("jouer");  // after the game, the launcher is closing: no second game
  EXPECT_EQ(played, 1);
  bridge->finish();
  EXPECT_EQ(abandoned, 0);
}

TEST_F(BridgeTest, AGameThatCannotStartShowsItsErrorThenCloses) {
  hooks.play = [] { return Status{Error("lancement du jeu : korvo introuvable")}; };
  hooks.minimizeAfter = 10s;
  loaded();
  view.page("jouer");
  EXPECT_TRUE(view.waitFor("terminate"));
  auto seen = view.seen();
  auto error = std::find(seen.begin(), seen.end(), "error Korvo 1.29 entre amis : lancement du jeu : korvo introuvable");
  ASSERT_NE(error, seen.end());
  EXPECT_LT(error, std::find(seen.begin(), seen.end(), "terminate"));
  bridge->finish();  // cancels the minimising
  EXPECT_FALSE(view.has("minimize"));
  EXPECT_EQ(abandoned, 0);
}

TEST_F(BridgeTest, ARetryOrASecondLoadDuringAPreparationIsDropped) {
  Gate prepareEnds;
  hooks.prepare = [&] {
    ++prepared;
    prepareEnds.pass();
    return Status{Error("manifeste : signature invalide")};
  };
  start();
  view.page("pret");
  view.page("reessayer");
  view.page("pret");
  prepareEnds.open();
  bridge->waitIdle();
  EXPECT_EQ(prepared, 1);
  view.page("reessayer");  // after the failure: a new preparation
  bridge->waitIdle();
  EXPECT_EQ(prepared, 2);
  EXPECT_EQ(view.count("ui.fail("), 2);
}

TEST_F(BridgeTest, PlayWaitsWhileARetryRewritesTheManifest) {
  // The first run installed a manifest but failed later; the retry is inside Prepare.
  Gate retryEnds;
  int runs = 0;
  hooks.prepare = [&] {
    l.manifest = manifestOf(1, 1);
    if (++runs == 1) return Status{Error("port local 127.0.0.1:4444 indisponible")};
    retryEnds.pass();
    return Status{};
  };
  loaded();
  view.page("reessayer");
  view.page("jouer");
  EXPECT_EQ(view.count("ui.started("), 0);
  retryEnds.open();
  bridge->waitIdle();
  view.page("jouer");  // once "ready" has come
  EXPECT_TRUE(view.waitFor("terminate"));
  EXPECT_EQ(played, 1);
}

TEST_F(BridgeTest, PlayIsAcceptedWhileTheNewsAreStillComing) {
  Gate newsArrive;
  hooks.news = [&] {
    newsArrive.pass();
    return News{"Bienvenue", {}};
  };
  Gate gameEnds;
  hooks.play = [&] {
    ++played;
    gameEnds.pass();
    return Status{};
  };
  start();
  view.page("pret");
  ASSERT_TRUE(view.waitFor("ui.ready(7,2)"));
  view.page("jouer");
  EXPECT_TRUE(view.waitFor("ui.started()"));
  newsArrive.open();
  EXPECT_TRUE(view.waitFor(R"(ui.infos("Bienvenue",null))"));
  gameEnds.open();
  EXPECT_TRUE(view.waitFor("terminate"));
  bridge->waitIdle();
  EXPECT_EQ(played, 1);
}

TEST_F(BridgeTest, ClosingAsksOnlyWhileTheGameRuns) {
  Gate gameEnds;
  hooks.play = [&] {
    gameEnds.pass();
    return Status{};
  };
  hooks.minimizeAfter = 10s;
  loaded();
  EXPECT_TRUE(view.closeBox());
  EXPECT_EQ(view.count("confirm "), 0);

  view.page("jouer");
  view.answer = false;
  EXPECT_FALSE(view.closeBox());
  view.page("quitter");
  EXPECT_EQ(view.count("confirm Korvo 1.29 entre amis : " + std::string(kCloseWhilePlaying)), 2);
  EXPECT_FALSE(view.has("terminate"));

  view.answer = true;
  view.page("quitter");
  EXPECT_TRUE(view.has("terminate"));
  // The window has closed while the game runs: the game task is abandoned with the process.
  bridge->finish();
  EXPECT_EQ(abandoned, 1);
  EXPECT_FALSE(view.has("minimize"));
  gameEnds.open();
  bridge->waitIdle();
  EXPECT_EQ(view.count("terminate"), 1);  // the game task's own closing came after the end
}

TEST_F(BridgeTest, ClosingDuringAPreparationAbandonsItAndThePageHearsNothingMore) {
  Gate prepareEnds;
  hooks.prepare = [&] {
    prepareEnds.pass();
    l.manifest = manifestOf(1, 1);
    return Status{};
  };
  start();
  view.page("pret");
  view.page("quitter");
  EXPECT_EQ(view.count("confirm "), 0);
  EXPECT_TRUE(view.has("terminate"));
  bridge->finish();
  EXPECT_EQ(abandoned, 1);
  prepareEnds.open();
  bridge->waitIdle();
  EXPECT_EQ(view.count("ui.ready("), 0);
  EXPECT_EQ(view.count("ui.server("), 0);
}

TEST_F(BridgeTest, ADeadPageIsMadeAnewAndToldWhatItShowedWhileTheGameGoesOn) {
  hooks.news = [] { return News{"Maintenance jeudi", {}}; };
  Gate gameEnds;
  hooks.play = [&] {
    ++played;
    gameEnds.pass();
    return Status{};
  };
  hooks.restartWindow = 0ms;  // every death is a first one
  loaded();
  view.page("jouer");
  const auto before = pageCalls();

  view.die();
  EXPECT_TRUE(view.has("reload"));
  EXPECT_EQ(l.log->lines().back(), "la vue web s'est arrêtée : elle est recréée et la page retrouve son état");
  const auto count = view.seen().size();
  view.page("pret");  // the new page has loaded
  const auto seen = view.seen();
  const std::vector<std::string> replayed(seen.begin() + static_cast<long>(count), seen.end());
  EXPECT_EQ(replayed, (std::vector<std::string>{
                          R"(ui.version("2026.10.29",true,"127.0.0.1:8443","Korvo 1.29 entre amis"))",
                          R"(ui.progress(0,"Téléchargement du manifeste…",0,0))",
                          R"(ui.server(true,"Serveur en ligne"))",
                          "ui.ready(7,2)",
                          R"(ui.infos("Maintenance jeudi",null))",
                          "ui.started()",
                      }));
  // Everything the old page had heard, and nothing was started again.
  for (const auto& call : before) EXPECT_NE(std::find(replayed.begin(), replayed.end(), call), replayed.end()) << call;
  EXPECT_EQ(prepared, 1);

  // A second death long after the first is a first one again.
  view.die();
  EXPECT_EQ(view.count("reload"), 2);
  gameEnds.open();
  EXPECT_TRUE(view.waitFor("terminate"));
  bridge->waitIdle();
  EXPECT_EQ(played, 1);
}

TEST_F(BridgeTest, ARetryForgetsTheFailureThatAPageMadeAnewWouldShow) {
  Gate retryEnds;
  hooks.prepare = [&] {
    if (++prepared == 2) retryEnds.pass();
    return Status{Error("manifeste : signature invalide")};
  };
  hooks.restartWindow = 0ms;
  start();
  view.page("pret");
  bridge->waitIdle();
  EXPECT_EQ(view.count("ui.fail("), 1);
  view.page("reessayer");  // the page has shown its working state again (ui.restart)
  view.die();
  const auto count = view.seen().size();
  view.page("pret");
  const auto seen = view.seen();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<long>(count), seen.end()),
            std::vector<std::string>{R"(ui.version("2026.10.29",true,"127.0.0.1:8443","Korvo 1.29 entre amis"))"})
      << "a preparation at work: no failure, no server status";
  retryEnds.open();
  bridge->waitIdle();
  EXPECT_EQ(view.count("ui.fail("), 2);
}

TEST_F(BridgeTest, ASecondDeathSoonAfterGoesOnInTheNativeWindowWithTheSameState) {
  Gate gameEnds;
  hooks.play = [&] {
    ++played;
    gameEnds.pass();
    return Status{};
  };
  FakeNative* native = nullptr;
  hooks.nativeWindow = [&](const std::string& title) {
    EXPECT_EQ(title, "Korvo 1.29 entre amis");
    auto w = std::make_unique<FakeNative>();
    native = w.get();
    return w;
  };
  int settled = 0;
  hooks.viewSettled = [&] { ++settled; };
  loaded();
  EXPECT_EQ(settled, 1) << "the page has loaded";
  view.die();
  view.page("pret");
  view.die();
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(view.count("reload"), 1);
  EXPECT_TRUE(view.has("terminate")) << "the dead window's loop ends";
  EXPECT_EQ(l.log->lines().back(), "la vue web s'est arrêtée de nouveau : la fenêtre de secours prend le relais");
  auto replacement = bridge->takeReplacement();
  EXPECT_EQ(replacement.get(), native);
  EXPECT_EQ(native->view.names(), (std::vector<std::string>{"quitter", "inscription", "jouer", "pret", "reessayer"}));
  PageState s = native->last();
  EXPECT_EQ(s.outcome, PageState::Outcome::Ready);
  EXPECT_EQ(s.outcomeArgs, (std::vector<Json>{7, 2}));
  EXPECT_FALSE(s.started);

  // Its Jouer button plays; it is told, it asks before closing, it closes when the game ends.
  native->view.page("jouer");
  EXPECT_TRUE(native->last().started);
  native->view.answer = false;
  EXPECT_FALSE(native->view.closeBox());
  EXPECT_EQ(native->view.count("confirm "), 1);
  gameEnds.open();
  EXPECT_TRUE(native->view.waitFor("terminate"));
  bridge->waitIdle();
  EXPECT_EQ(played, 1);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(settled, 1);
}

TEST_F(BridgeTest, TwoDeathsBeforeThePageEverLoadedLeaveTheNativeWindowToPrepare) {
  FakeNative* native = nullptr;
  hooks.nativeWindow = [&](const std::string&) {
    auto w = std::make_unique<FakeNative>();
    native = w.get();
    return w;
  };
  start();
  view.die();
  view.die();
  ASSERT_NE(native, nullptr);
  bridge->waitIdle();
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(native->last().outcome, PageState::Outcome::Ready);
  auto replacement = bridge->takeReplacement();
}

TEST_F(BridgeTest, ASecondDeathWithoutANativeWindowLeavesANoticeAndTheGameGoesOn) {
  Gate gameEnds;
  hooks.play = [&] {
    ++played;
    gameEnds.pass();
    return Status{};
  };
  for (bool playing : {false, true}) {
    SCOPED_TRACE(playing);
    FakeView fresh;
    Bridge b(l, fresh, hooks, build);
    b.install();
    fresh.page("pret");
    b.waitIdle();
    if (playing) fresh.page("jouer");
    fresh.die();
    fresh.reloads = false;  // nor can it be made anew
    fresh.die();
    EXPECT_EQ(fresh.count("notice "), 1);
    EXPECT_TRUE(fresh.has("notice " + std::string(playing ? kPageLostPlaying : kPageLostIdle)));
    EXPECT_FALSE(fresh.has("terminate"));
    if (playing) {
      gameEnds.open();
      EXPECT_TRUE(fresh.waitFor("terminate"));
    }
    b.finish();
  }
}

TEST_F(BridgeTest, TheSiteButtonOpensOnlyAnHttpsAddress) {
  struct Case {
    std::string site;
    bool available, opens;
  } cases[] = {
      {"https://brindel.test/", true, true},
      {"https://", true, true},
      {"http://brindel.test/", true, false},
      {"https:/", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    opened.clear();
    build.siteURL = c.site;
    FakeView fresh;
    Bridge b(l, fresh, hooks, build);
    b.install();
    fresh.page("pret");
    fresh.page("inscription");
    b.waitIdle();
    EXPECT_EQ(fresh.seen().front(), std::string(R"(ui.version("2026.10.29",)") + (c.available ? "true" : "false") +
                                        R"(,"127.0.0.1:8443","Korvo 1.29 entre amis"))");
    EXPECT_EQ(opened, c.opens ? std::vector<std::string>{c.site} : std::vector<std::string>{});
    b.finish();
  }
}

}  // namespace
}  // namespace brindel::ui
