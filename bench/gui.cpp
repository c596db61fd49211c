// The window's cost at start: how long the player waits, from the start of Brindel until its
// listeners are open (the end of the preparation), with the WebKitGTK window on a virtual
// display, beside the same Brindel run headless (-no-launch) against the same local server.
// The files are installed before the rounds, so both only verify them. Goal: the window adds
// at most one second.
//
//   bench_gui [--quick]     (in a network namespace of its own: the build's fixed ports)
#include <fmt/format.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int rounds = quick ? 3 : 9;

  brindel::test::Stage stage;
  if (!stage.startServer()) die("brindel-server ne démarre pas :\n" + stage.serverOutput());
  const std::string display = ":" + std::to_string(700 + getpid() % 200);
  brindel::test::Child xvfb({"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + display.substr(1)); ++i)
    std::this_thread::sleep_for(50ms);
  if (!fs::exists("/tmp/.X11-unix/X" + display.substr(1))) die("Xvfb ne démarre pas :\n" + xvfb.output());

  // The first run installs the client.
  auto installed = brindel::test::run({BRINDEL_TEST_LAUNCHER, "-headless", "-no-launch", "-dir", stage.player()},
                                      stage.root());
  if (installed.status != 0) die("installation :\n" + installed.out + installed.err);

  bench::Row row{.name = "démarrage jusqu'aux tunnels ouverts, fenêtre WebKitGTK",
                 .unit = "s",
                 .peer = "Brindel -headless",
                 .goal = 1.0,
                 .extra = 1.0};  // the window and the web view may cost one second at start
  row.run(
      rounds, [&] { return untilTunnels(stage, {}, {{"DISPLAY", display}}); },
      [&] { return untilTunnels(stage, {"-headless", "-no-launch"}, {}); });
  row.print();
  return 0;
}
