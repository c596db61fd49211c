// The login/game tunnel next to stunnel in client mode, both relaying to the same local
// TLS 1.3 echo server with the same authority and server name, each in a process of its own,
// in interleaved rounds: round-trip latency of small messages, bulk throughput in both
// directions at once, and the relay process's resident memory over 8 crowds of 1,000
// relayed connections that are opened, used and all closed (a fresh process each round).
// One report line per row (bench/report.h), the memory after each crowd beside it.
//
//   bench_tunnel [--mib MIO] [--rounds N]
//   bench_tunnel --profil    our tunnel and the echo server in this one process, the crowds
//                            only, no peer: for a heap profiler (heaptrack bench_tunnel --profil)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>  // before Asio 1.74, whose awaitable.hpp forgets it
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "game/tunnel.h"
#include "common/pki.h"
#include "net/io_runtime.h"
#include "platform/log.h"
#include "report.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kName = "realm.brindel.test";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tunnel : %s\n", what.c_str());
  std::exit(1);
}

// ---- the TLS echo server both relays reach ----

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  EchoSession(tcp::socket s, ssl::context& ctx) : tls_(std::move(s), ctx) {}
  void start() {
    auto self = shared_from_this();
    tls_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    auto self = shared_from_this();
    tls_.async_read_some(asio::buffer(buf_), [self](error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(self->tls_, asio::buffer(self->buf_.data(), n), [self](error_code e, std::size_t) {
        if (!e) self->read();
      });
    });
  }
  ssl::stream<tcp::socket> tls_;
  std::array<char, 65536> buf_;
};

class EchoServer {
 public:
  EchoServer(const brindel::pki::KeyPair& cert, int threads) {
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_3_VERSION);
    ctx_.use_certificate_chain(asio::buffer(cert.certPem));
    ctx_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true), ec);
      std::make_shared<EchoSession>(std::move(s), ctx_)->start();
      accept();
    });
  }
  ssl::context ctx_{ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
};

// ---- plain blocking client on the loopback side ----

int connectTo(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool waitUntilAccepting(const std::string& address) {
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(address);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// ---- stunnel in client mode, as the peer ----

class Stunnel {
 public:
  Stunnel(const std::string& dir, const std::string& caPem, const std::string& target) {
    port_ = freePort();
    std::ofstream(dir + "/ca.pem") << caPem;
    std::ofstream conf(dir + "/stunnel.conf");
    conf << "foreground = yes\npid =\ndebug = 3\noutput = " << dir << "/stunnel.log\n"
         << "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
         << "[tunnel]\nclient = yes\naccept = 127.0.0.1:" << port_ << "\nconnect = " << target << "\n"
         << "sni = " << kName << "\ncheckHost = " << kName << "\nverifyChain = yes\nCAfile = " << dir
         << "/ca.pem\nsslVersionMin = TLSv1.3\nsslVersionMax = TLSv1.3\n"
         // Our tunnel verifies the full chain on every connection; so must the peer.
         << "sessionResume = no\n";
    conf.close();
    const std::string confPath = dir + "/stunnel.conf";
    char* argv[] = {const_cast<char*>("stunnel"), const_cast<char*>(confPath.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "stunnel", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    if (pid_ > 0 && !waitUntilAccepting(address())) stop();
  }
  ~Stunnel() { stop(); }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string address() const { return "127.0.0.1:" + port_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  static std::string freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return std::to_string(a.local_endpoint().port());
  }
  pid_t pid_ = -1;
  std::string port_;
};

// ---- measurements ----

struct Latency {
  double medianUs = 0, p99Us = 0;
};

Latency roundTrips(const std::string& address, int count) {
  int fd = connectTo(address);
  if (fd < 0) die("connexion impossible à " + address);
  char msg[32] = "ping ping ping ping ping ping p";
  char back[32];
  std::vector<double> us;
  for (int i = 0; i < count + 100; ++i) {
    auto t0 = Clock::now();
    if (!sendAll(fd, msg, sizeof msg) || !recvAll(fd, back, sizeof back)) die("écho interrompu");
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// MB/s carried in each direction while bytes go up and come back down at the same time.
double bulk(const std::string& address, std::size_t bytes) {
  int fd = connectTo(address);
  if (fd < 0) die("connexion impossible à " + address);
  std::vector<char> out(1 << 20, 'b'), in(1 << 20);
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bytes; sent += out.size())
      if (!sendAll(fd, out.data(), std::min(out.size(), bytes - sent))) return;
  });
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t r = ::recv(fd, in.data(), in.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (got != bytes) die("transfert incomplet");
  return static_cast<double>(bytes) / 1e6 / secs;
}

// Resident memory of a process, in MB (10^6 bytes, "Mo").
double rssMegabytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024 / 1e6;
  return 0;
}

int descriptors(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }
int threads(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

// n connections opened at once, one byte relayed on each, then all closed; returns once
// the relay process holds no more descriptors and threads than before (at most 10 s).
void crowd(const std::string& address, int n, pid_t relayPid) {
  const int before = descriptors(relayPid), threadsBefore = threads(relayPid);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(address);
    if (fd < 0) die("connexion " + std::to_string(i) + " refusée");
    fds.push_back(fd);
  }
  for (int fd : fds) sendAll(fd, "x", 1);
  int relayed = 0;
  for (int fd : fds) {
    char b;
    relayed += recvAll(fd, &b, 1);
  }
  if (relayed != n) die(fmt::format("{} connexions relayées sur {}", relayed, n));
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 1000 && (descriptors(relayPid) > before || threads(relayPid) > threadsBefore); ++i)
    std::this_thread::sleep_for(10ms);
  // The relays' objects go a moment after their descriptors: the same pause for both peers.
  std::this_thread::sleep_for(200ms);
}

// A server in a child process of its own, so that its memory and CPU time are measured
// alone. Forked while this process has one thread: `serve` starts the server in the child
// (its own I/O threads included) and returns the address it listens on, or empty on failure;
// the child then runs until the destructor closes the pipe it waits on.
class Forked {
 public:
  Forked(const std::function<std::string()>& serve, const std::string& what) {
    int ready[2], quit[2];
    if (::pipe(ready) != 0 || ::pipe(quit) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(quit[1]);
      const std::string addr = serve();
      if (addr.empty() || ::write(ready[1], addr.data(), addr.size()) < 0) std::_Exit(1);
      ::close(ready[1]);
      char b;
      while (::read(quit[0], &b, 1) > 0) {
      }
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    quit_ = quit[1];
    char buf[64] = {};
    if (::read(ready[0], buf, sizeof buf - 1) <= 0) die(what + " n'a pas démarré");
    ::close(ready[0]);
    address_ = buf;
  }
  ~Forked() {
    ::close(quit_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int quit_ = -1;
  std::string address_;
};

// Our tunnel, alone in its process; the listener lives until the child ends.
std::unique_ptr<Forked> ourTunnel(const brindel::Roots& roots, const std::string& echoAddr) {
  return std::make_unique<Forked>(
      [&]() -> std::string {
        auto tls = brindel::makeTunnelTLS(roots, kName);
        if (!tls) return {};
        static auto listener = brindel::startTunnel("127.0.0.1:0", echoAddr, *tls, brindel::Logger::memory());
        return listener ? (*listener)->address() : std::string();
      },
      "le tunnel");
}

constexpr int kCrowd = 1000, kCrowds = 8;

// The relay's resident memory after each crowd, in MB.
std::vector<double> crowds(const std::string& address, pid_t pid) {
  std::vector<double> rss;
  for (int i = 0; i < kCrowds; ++i) {
    crowd(address, kCrowd, pid);
    rss.push_back(rssMegabytes(pid));
  }
  return rss;
}

std::string series(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.1f}", out.empty() ? "" : " ", x);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int rounds = 3;
  const bool profile = argc == 2 && std::string(argv[1]) == "--profil";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::size_t bulkBytes = mib << 20;
  ::signal(SIGPIPE, SIG_IGN);

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 16384));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 6 * kCrowd) die("limite de descripteurs trop basse");

  auto ca = brindel::pki::makeCA("AC du banc d'essai");
  if (!ca) die(ca.error().message());
  auto cert = brindel::pki::makeServerCert(*ca, {kName});
  if (!cert) die(cert.error().message());
  auto roots = brindel::parseRoots(ca->certPem);
  if (!roots) die(roots.error().message());

  if (profile) {
    EchoServer echo(*cert, 2);
    auto tls = brindel::makeTunnelTLS(*roots, kName);
    if (!tls) die(tls.error().message());
    auto listener = brindel::startTunnel("127.0.0.1:0", echo.address(), *tls, brindel::Logger::memory());
    if (!listener) die(listener.error().message());
    std::printf("RSS après chaque foule : %s Mo\n", series(crowds((*listener)->address(), ::getpid())).c_str());
    (*listener)->close();
    return 0;
  }

  // The echo server runs in a process of its own, forked before any thread exists, so it
  // shares neither CPU time accounting nor OpenSSL's locks with the relays measured here.
  Forked echoServer(
      [&] {
        static EchoServer echo(*cert, 2);
        return echo.address();
      },
      "le serveur d'écho");
  const std::string echoAddr = echoServer.address();

  char dirTemplate[] = "/tmp/bench_tunnel.XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) die("dossier temporaire");
  {
    Stunnel probe(dir, ca->certPem, echoAddr);
    if (!probe.ok()) die("stunnel introuvable ou qui ne démarre pas (apt-get install stunnel4)");
  }

  std::printf("Tunnel TLS 1.3 vers un serveur d'écho local (%s), même AC, même nom %s ; %d tours alternés\n",
              echoAddr.c_str(), kName.c_str(), rounds);
  std::fflush(stdout);

  {
    auto ours = ourTunnel(*roots, echoAddr);
    Stunnel peer(dir, ca->certPem, echoAddr);
    bench::Row latency{.name = "tunnel, aller-retour de 32 octets (médiane de 5 000)", .unit = "µs", .peer = "stunnel"};
    latency.run(
        rounds, [&] { return roundTrips(ours->address(), 5000).medianUs; },
        [&] { return roundTrips(peer.address(), 5000).medianUs; });
    latency.print();
    bench::Row throughput{.name = fmt::format("tunnel, débit en masse, {} Mio dans chaque sens à la fois", mib),
                          .unit = "Mo/s",
                          .peer = "stunnel",
                          .better = bench::Better::Higher};
    throughput.run(
        rounds, [&] { return bulk(ours->address(), bulkBytes); }, [&] { return bulk(peer.address(), bulkBytes); });
    throughput.print();
  }

  // A fresh relay process each round: what stays resident after every crowd has closed.
  bench::Row after{.name = fmt::format("tunnel, RSS du processus après {} foules de {} relais fermés", kCrowds, kCrowd),
                   .unit = "Mo",
                   .peer = "stunnel"};
  // Growth from the 2nd crowd to the last; a few MB either way are noise of the allocator.
  bench::Row growth{.name = fmt::format("tunnel, croissance de la RSS de la 2e à la {}e foule", kCrowds),
                    .unit = "Mo",
                    .peer = "stunnel",
                    .extra = 2.0};
  std::vector<std::string> details;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> oursRss, peerRss;
    {
      auto ours = ourTunnel(*roots, echoAddr);
      oursRss = crowds(ours->address(), ours->pid());
    }
    {
      Stunnel peer(dir, ca->certPem, echoAddr);
      peerRss = crowds(peer.address(), peer.pid());
    }
    after.ours.push_back(oursRss.back());
    after.theirs.push_back(peerRss.back());
    growth.ours.push_back(oursRss.back() - oursRss[1]);
    growth.theirs.push_back(peerRss.back() - peerRss[1]);
    details.push_back(fmt::format("  tour {} : nous {} Mo | stunnel {} Mo", r + 1, series(oursRss), series(peerRss)));
  }
  after.print();
  growth.print();
  std::printf("  RSS après chaque foule :\n");
  for (const auto& d : details) std::printf("%s\n", d.c_str());

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
