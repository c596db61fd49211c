// The window's cost: how long the player waits, from the start of Brindel until its listeners
// are open (the end of the preparation), with the WebKitGTK window on a virtual display,
// beside the same Brindel run headless (-no-launch) against the same local server.
//   1. A small client, installed before the rounds: the window's own cost at start, which
//      may be one second.
//   2. A 50,000-file client without state.json, so every file is read and hashed and the
//      page gets a stream of progress: the window's run may take 1.1 times the headless one
//      plus the window's own start-up cost measured in row 1 (reported apart).
//   3. The page at rest: the processor time of the WebKit web process from 10 s to 20 s after
//      the page turned ready (the player reading it before pressing Play), held against a
//      bound, Xvfb's share apart; screenshots of the window just after "ready" and 10 s later
//      go to artefacts/bench-page in the build folder, to be looked at.
//
//   bench_gui [--quick]     (in a network namespace of its own: the build's fixed ports)
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "report.h"
#include "settings.h"
#include "support/stage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_gui : %s\n", what.c_str());
  std::exit(1);
}

std::size_t occurrences(const std::string& file, std::string_view text) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return 0;
  const std::string body = brindel::test::readText(file);
  std::size_t n = 0;
  for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
  return n;
}

// Seconds from the start of Brindel until its log says the listeners are open; the program is
// stopped then.
double untilTunnels(brindel::test::Stage& stage, const std::vector<std::string>& extra,
                    const brindel::test::EnvOverrides& env) {
  const std::string log = stage.player() + "/launcher.log";
  const std::size_t before = occurrences(log, "tunnels ouverts");
  std::vector<std::string> argv = {BRINDEL_TEST_LAUNCHER, "-dir", stage.player()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto start = Clock::now();
  brindel::test::Child brindel(argv, stage.root(), env);
  while (occurrences(log, "tunnels ouverts") == before) {
    if (Clock::now() - start > 60s) die("pas de tunnels au bout d'une minute :\n" + brindel.output());
    std::this_thread::sleep_for(5ms);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time (user + system, all threads) of a process so far, in seconds; 0 once it
// is gone.
double cpuSeconds(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state, then fields 4 to 13, then utime and stime (proc(5)).
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processes below `ancestor` whose name begins with `name` (the web view's helpers may
// sit below a sandbox process).
std::vector<long> descendantsNamed(long ancestor, std::string_view name) {
  std::vector<std::pair<long, long>> parents;  // (pid, parent)
  std::vector<std::pair<long, std::string>> names;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    parents.emplace_back(std::stol(pid), ppid);
    names.emplace_back(std::stol(pid), stat.substr(open + 1, close - open - 1));
  }
  auto below = [&](long pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      auto it = std::find_if(parents.begin(), parents.end(), [&](const auto& p) { return p.first == pid; });
      if (it == parents.end()) return false;
      pid = it->second;
      if (pid == ancestor) return true;
    }
    return false;
  };
  std::vector<long> found;
  for (const auto& [pid, comm] : names)
    if (std::string_view(comm).starts_with(name) && below(pid)) found.push_back(pid);
  return found;
}

struct Side {
  std::vector<std::string> args;
  brindel::test::EnvOverrides env;
};

// One installed stage, measured from a fresh start of each side.
struct Measured {
  brindel::test::Stage stage;
  bool cold = false;  // state.json removed before every start: everything is hashed

  explicit Measured(brindel::test::Stage::Options o = {}) : stage(o) {
    if (!stage.startServer()) die("brindel-server ne démarre pas :\n" + stage.serverOutput());
    auto installed = brindel::test::run(
        {BRINDEL_TEST_LAUNCHER, "-headless", "-no-launch", "-dir", stage.player()}, stage.root(), std::chrono::seconds(600));
    if (installed.status != 0) die("installation :\n" + installed.out + installed.err);
  }
  double operator()(const Side& side) {
    if (cold) fs::remove(stage.player() + "/state.json");
    return untilTunnels(stage, side.args, side.env);
  }
};

// Row 3: the page at rest, ready and waiting for Play. Each round starts the window on the
// installed stage, waits until the page shows "ready" (screenshots of the window) and measures
// from 10 s after that; the first round's screenshots, at "ready" and 10 s later, show whether
// the page still looks the same.
void pageAtRest(Measured& small, const Side& window, long xvfb, const std::string& display, bool quick) {
  const std::string shots = std::string(BRINDEL_TEST_BINARY_DIR) + "/artefacts/bench-page";
  fs::create_directories(shots);
  std::vector<double> xvfbShare;
  int round = 0;
  bench::Limit rest{.name = "page prête au repos, processus web WebKitGTK sous Xvfb",
                    .unit = "% d'un cœur",
                    .what = "de 10 à 20 s après « prêt »",
                    .bound = 10};
  rest.run(quick ? 1 : 5, [&] {
    const std::string log = small.stage.player() + "/launcher.log";
    const std::size_t before = occurrences(log, "tunnels ouverts");
    brindel::test::Child brindel({BRINDEL_TEST_LAUNCHER, "-dir", small.stage.player()}, small.stage.root(),
                                 window.env);
    const auto start = Clock::now();
    while (occurrences(log, "tunnels ouverts") == before) {
      if (Clock::now() - start > 60s) die("pas de tunnels au bout d'une minute :\n" + brindel.output());
      std::this_thread::sleep_for(20ms);
    }
    // "Ready" is when the page shows it: the last step's disc turns green.
    const std::string title(brindel::settings::serverTitle);
    std::string id;
    auto readyShown = [&](const std::string& file) {
      if (id.empty()) {
        std::istringstream ids(brindel::test::run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                                                   "^" + title + "$"}, {}, std::chrono::seconds(10), window.env).out);
        ids >> id;
        if (id.empty()) return false;
      }
      brindel::test::run({"/usr/bin/import", "-display", display, "-window", id, file});
      // The mean colour around the "Prêt" disc of the step track.
      std::istringstream rgb(brindel::test::run({"/usr/bin/convert", file, "-crop", "16x16+772+138", "-scale", "1x1!",
                                                 "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
                                                 "info:"}).out);
      int r = 0, g = 0, b = 0;
      rgb >> r >> g >> b;
      return g > r + 20 && g > b + 20;
    };
    const std::string first = shots + (round == 0 ? "/1-pret.png" : "/attente.png");
    while (!readyShown(first)) {
      if (Clock::now() - start > 90s) die("la page ne montre pas « prêt » au bout de 90 s");
      std::this_thread::sleep_for(100ms);
    }
    const auto ready = Clock::now();
    auto shot = [&](const std::string& name) {
      if (round == 0) brindel::test::run({"/usr/bin/import", "-display", display, "-window", id, shots + "/" + name + ".png"});
    };
    std::this_thread::sleep_until(ready + 10s);
    shot("2-pret-10s");
    const auto web = descendantsNamed(brindel.pid(), "WebKitWebProces");
    if (web.empty()) die("aucun processus web WebKit sous Brindel");
    auto webCpu = [&] {
      double t = 0;
      for (long pid : web) t += cpuSeconds(pid);
      return t;
    };
    const double web0 = webCpu(), x0 = cpuSeconds(xvfb);
    const auto from = Clock::now();
    std::this_thread::sleep_for(10s);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    xvfbShare.push_back((cpuSeconds(xvfb) - x0) / seconds * 100);
    ++round;
    return (webCpu() - web0) / seconds * 100;
  });
  rest.print();
  fmt::print("    Xvfb pendant ce temps : méd {:.1f} % d'un cœur ; captures dans {}\n", bench::median(xvfbShare), shots);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string rows = "123";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--rows" && i + 1 < argc) rows = argv[++i];
    else die("usage : bench_gui [--quick] [--rows 1,2,3]");
  }
  auto wanted = [&](char row) { return rows.find(row) != std::string::npos; };
  const int rounds = quick ? 3 : 7;

  const std::string display = ":" + std::to_string(700 + getpid() % 200);
  brindel::test::Child xvfb({"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + display.substr(1)); ++i)
    std::this_thread::sleep_for(50ms);
  if (!fs::exists("/tmp/.X11-unix/X" + display.substr(1))) die("Xvfb ne démarre pas :\n" + xvfb.output());
  const Side window{{}, {{"DISPLAY", display}}}, headless{{"-headless", "-no-launch"}, {}};

  std::vector<double> smallWindow, smallHeadless;
  {
    Measured small;
    // Row 2 takes the window's own start-up cost from row 1.
    if (wanted('1') || wanted('2')) {
      bench::Row row{.name = "démarrage jusqu'aux tunnels ouverts, fenêtre WebKitGTK",
                     .unit = "s",
                     .peer = "Brindel -headless",
                     .goal = 1.0,
                     .extra = 1.0};  // the window and the web view may cost one second at start
      row.run(rounds, [&] { return small(window); }, [&] { return small(headless); });
      row.print();
      smallWindow = row.ours;
      smallHeadless = row.theirs;
    }
    if (wanted('3')) pageAtRest(small, window, xvfb.pid(), display, quick);
  }
  if (!wanted('2')) return 0;

  // The server is stopped with its stage: the second one takes the same address.
  Measured big(brindel::test::Stage::Options{.extraFiles = quick ? 5'000 : 49'997, .archive = true});
  big.cold = true;
  // 49,997 extra files and the client's own three: the manifest's largest size.
  bench::Row row{.name = fmt::format("vérification de {} fichiers sans state.json, fenêtre WebKitGTK",
                                     quick ? 5'003 : 50'000),
                 .unit = "s",
                 .peer = "Brindel -headless",
                 .goal = 1.1,
                 .extra = std::max(0.0, bench::median(smallWindow) - bench::median(smallHeadless))};
  row.run(rounds, [&] { return big(window); }, [&] { return big(headless); });
  row.print();
  return 0;
}
