// brindel-server: the server of a class's game, for demos and end-to-end tests: one TLS 1.3
// port whose server name picks the file, login or game service. Prints "prêt sur <adresse>"
// once it accepts connections, then one line per request; stops on SIGINT or SIGTERM.
#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "config.h"
#include "platform/platform.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace brindel::server;
  auto parsed = parseArgs(brindel::programArguments(argc, argv));
  switch (parsed.outcome) {
    case ParsedArgs::Outcome::Help:
      fmt::print("{}", kUsage);
      return 0;
    case ParsedArgs::Outcome::UsageError:
      fmt::print(stderr, "brindel-server : {}\n\n{}", parsed.error, kUsage);
      return 2;
    case ParsedArgs::Outcome::Run:
      break;
  }

  // Whole lines, flushed at once: the tests and the demo read this output through a pipe.
  auto mu = std::make_shared<std::mutex>();
  LogFn log = [mu](const std::string& line) {
    std::lock_guard lock(*mu);
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };

  auto server = Server::start(parsed.config, log);
  if (!server) {
    fmt::print(stderr, "brindel-server : {}\n", server.error());
    return 1;
  }
  log(fmt::format("prêt sur {}", (*server)->address()));
  (*server)->wait();
  log("serveur arrêté");
  return 0;
}
