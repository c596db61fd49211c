// The window's cost: how long the player waits, from the start of Brindel until its listeners
// are open (the end of the preparation), with the WebKitGTK window on a virtual display,
// beside the same Brindel run headless (-no-launch) against the same local server.
//   1. A small client, installed before the rounds: the window's own cost at start, which
//      may be one second.
//   2. A 50,000-file client without state.json, so every file is read and hashed and the
//      page gets a stream of progress: the window's run may take 1.1 times the headless one
//      plus the window's own start-up cost measured in row 1 (reported apart).
//
//   bench_gui [--quick]     (in a network namespace of its own: the build's fixed ports)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "report.h"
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

struct Side {
  std::vector<std::string> args;
  brindel::test::EnvOverrides env;
};

// One installed stage, measured from a fresh start of each side.
struct Measured {
  brindel::test::Stage stage;
  bool cold = false;  // state.json removed before every start: everything is hashed

  explicit Measured(brindel::test::Stage::Options o) : stage(o) {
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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int rounds = quick ? 3 : 7;

  const std::string display = ":" + std::to_string(700 + getpid() % 200);
  brindel::test::Child xvfb({"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + display.substr(1)); ++i)
    std::this_thread::sleep_for(50ms);
  if (!fs::exists("/tmp/.X11-unix/X" + display.substr(1))) die("Xvfb ne démarre pas :\n" + xvfb.output());
  const Side window{{}, {{"DISPLAY", display}}}, headless{{"-headless", "-no-launch"}, {}};

  std::vector<double> smallWindow, smallHeadless;
  {
    Measured small(brindel::test::Stage::Options{});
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
