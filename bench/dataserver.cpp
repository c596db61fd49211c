// Requests per second of the local data server next to nginx (sendfile on), both serving the
// same folder on loopback in the same run, measured by wrk in interleaved rounds: small
// files, and 64 KiB ranges of a larger file, each at wrk -t4 -c128 and -t2 -c32. One
// report line per row (bench/report.h).
//
//   bench_dataserver [--duration SECONDES] [--rounds N]
//
// Needs the Debian packages wrk and nginx (apt-get install wrk nginx).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "game/dataserver.h"
#include "report.h"
#include "net/io_runtime.h"
#include "platform/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kSmallFiles = 200;
constexpr std::size_t kBigFile = 16 * 1024 * 1024;

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output, when captured
};

Child spawn(const std::vector<std::string>& argv, bool capture, const std::string& errFile = "/dev/null") {
  int pipeFds[2] = {-1, -1};
  if (capture && pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (capture) {
    close(pipeFds[1]);
    c.out = pipeFds[0];
  }
  return c;
}

// Runs a program to its end and returns its standard output.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  Child c = spawn(argv, true);
  if (c.pid < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool onPath(const std::string& program) {
  return capture({"sh", "-c", "command -v " + program}).has_value();
}

std::string nginxVersion(const std::string& bin) {
  auto v = capture({"sh", "-c", bin + " -v 2>&1"}).value_or("");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  auto slash = v.find('/');
  return slash == std::string::npos ? v : v.substr(slash + 1);
}

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool answers(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct Figures {
  double requestsPerSecond = 0;
  bool allOk = false;  // no status outside 2xx/3xx, no socket errors
};

std::optional<Figures> runWrk(const std::string& url, int seconds, int threads, int connections,
                              const std::string& script) {
  std::vector<std::string> argv = {"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s"};
  if (!script.empty()) argv.insert(argv.end(), {"-s", script});
  argv.push_back(url);
  auto out = capture(argv);
  if (!out) return std::nullopt;
  Figures f;
  std::smatch m;
  if (!std::regex_search(*out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::nullopt;
  f.requestsPerSecond = std::stod(m[1]);
  f.allOk = out->find("Non-2xx") == std::string::npos && out->find("Socket errors") == std::string::npos;
  return f;
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--duration") seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  for (const char* tool : {"wrk", "nginx"}) {
    if (!onPath(tool) && !fs::exists(std::string("/usr/sbin/") + tool)) {
      std::fprintf(stderr, "%s introuvable : installez-le (apt-get install wrk nginx)\n", tool);
      return 2;
    }
  }
  const std::string nginxBin = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";

  // The folder both servers serve: small data files like the client's, one large file.
  const fs::path root = fs::temp_directory_path() / ("brindel-bench-" + std::to_string(getpid()));
  const fs::path data = root / "data";
  std::mt19937 rng(42);
  for (int i = 0; i < kSmallFiles; ++i) {
    std::string body(512 + rng() % 3584, 'x');
    for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
    char name[32];
    std::snprintf(name, sizeof name, "maps/%03d.txt", i);
    writeFile(data / name, body);
  }
  {
    std::string big(kBigFile, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    writeFile(data / "packs/big.bin", big);
  }
  writeFile(root / "small.lua",
            "local i = 0\n"
            "request = function()\n"
            "  i = (i + 1) % " + std::to_string(kSmallFiles) + "\n"
            "  return wrk.format('GET', string.format('/maps/%03d.txt', i))\n"
            "end\n");
  writeFile(root / "range.lua",
            "local i = 0\n"
            "request = function()\n"
            "  i = (i + 1) % 255\n"
            "  local first = i * 65536\n"
            "  return wrk.format('GET', '/packs/big.bin', {Range = 'bytes=' .. first .. '-' .. (first + 65535)})\n"
            "end\n");

  // Ours, in this process, on the launcher's shared runtime.
  auto ours = brindel::startDataServer("127.0.0.1:0", data.string(), brindel::Logger::memory());
  if (!ours) {
    std::fprintf(stderr, "serveur de données : %s\n", ours.error().message().c_str());
    return 1;
  }
  const int threads = brindel::io::poolSize();

  // nginx with as many workers as our runtime has threads.
  const unsigned short nginxPort = freePort();
  fs::create_directories(root / "nginx");
  writeFile(root / "nginx/nginx.conf",
            std::string(geteuid() == 0 ? "user root;\n" : "") + "worker_processes " + std::to_string(threads) +
                ";\n"
                "pid " + (root / "nginx/nginx.pid").string() + ";\n"
                "error_log " + (root / "nginx/error.log").string() + ";\n"
                "events { worker_connections 1024; }\n"
                "http {\n"
                "  access_log off;\n"
                "  sendfile on;\n"
                "  tcp_nopush on;\n"
                "  keepalive_requests 1000000;\n"
                "  types { text/plain txt; application/octet-stream bin; }\n"
                "  client_body_temp_path " + (root / "nginx").string() + ";\n"
                "  proxy_temp_path " + (root / "nginx").string() + ";\n"
                "  fastcgi_temp_path " + (root / "nginx").string() + ";\n"
                "  uwsgi_temp_path " + (root / "nginx").string() + ";\n"
                "  scgi_temp_path " + (root / "nginx").string() + ";\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n"
                "    root " + data.string() + ";\n"
                "    add_header Cache-Control no-store;\n"
                "  }\n"
                "}\n");
  Child nginx = spawn({nginxBin, "-p", (root / "nginx").string(), "-c", (root / "nginx/nginx.conf").string(), "-g",
                       "daemon off;"},
                      false, (root / "nginx/stderr.log").string());
  for (int i = 0; i < 100 && !answers(nginxPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (nginx.pid < 0 || !answers(nginxPort)) {
    std::fprintf(stderr, "nginx n'a pas démarré (voir %s)\n", (root / "nginx/error.log").c_str());
    if (nginx.pid > 0) kill(nginx.pid, SIGTERM);
    return 1;
  }

  const std::string oursURL = "http://" + (*ours)->address();
  const std::string nginxURL = "http://127.0.0.1:" + std::to_string(nginxPort);
  std::printf("Serveur de données local contre nginx %s (sendfile on), même dossier, boucle locale\n",
              nginxVersion(nginxBin).c_str());
  std::printf("%d fils pour chacun, %d s par mesure, %d tours alternés\n", threads, seconds, rounds);
  std::fflush(stdout);

  struct Scenario {
    const char* name;
    std::string script;
    int threads, connections;
  } scenarios[] = {
      {"petits fichiers", (root / "small.lua").string(), 4, 128},
      {"plages de 64 Kio", (root / "range.lua").string(), 4, 128},
      {"petits fichiers", (root / "small.lua").string(), 2, 32},
      {"plages de 64 Kio", (root / "range.lua").string(), 2, 32},
  };
  int status = 0;
  for (const auto& s : scenarios) {
    bench::Row row{.name = fmt::format("serveur de données, {}, wrk -t{} -c{}", s.name, s.threads, s.connections),
                   .unit = "req/s",
                   .peer = "nginx",
                   .better = bench::Better::Higher,
                   .goal = 1.0};
    bool valid = true;
    auto measure = [&](const std::string& url) {
      auto f = runWrk(url, seconds, s.threads, s.connections, s.script);
      if (!f || !f->allOk) valid = false;
      return f ? f->requestsPerSecond : 0.0;
    };
    row.run(rounds, [&] { return measure(oursURL); }, [&] { return measure(nginxURL); });
    row.print();
    if (!valid) {
      std::printf("  (échec de wrk ou réponses en erreur : mesure non valable)\n");
      status = 1;
    }
  }

  (*ours)->close();
  kill(nginx.pid, SIGTERM);
  waitpid(nginx.pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
