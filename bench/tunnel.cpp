// The login/game tunnel next to stunnel in client mode, both relaying to the same local
// TLS 1.3 echo server with the same authority and server name: round-trip latency of small
// messages, bulk throughput in both directions at once, and 1,000 concurrent relayed
// connections held then closed, with descriptors and threads counted before and after.
//
//   bench_tunnel [MiB of bulk data, default 256]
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
#include <iterator>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bridge/tunnel.h"
#include "common/pki.h"
#include "net/io_runtime.h"
#include "platform/log.h"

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

// CPU seconds (user + system) used so far by a process ("self" or a pid).
double cpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What a relay costs: its descriptors and threads, and its CPU time.
struct Probe {
  std::string pid;  // "self" or stunnel's
  std::pair<int, int> counts() const {
    return {countEntries("/proc/" + pid + "/fd"), countEntries("/proc/" + pid + "/task")};
  }
  double cpu() const { return cpuSeconds(pid); }
};

struct Crowd {
  int fdsBefore, threadsBefore, fdsHeld, threadsHeld, fdsAfter, threadsAfter;
  double openSecs, closeSecs, cpuOpen;
  int relayed;
};

Crowd crowd(const std::string& address, int n, const Probe& probe) {
  Crowd c{};
  std::tie(c.fdsBefore, c.threadsBefore) = probe.counts();
  const double cpu0 = probe.cpu();
  auto t0 = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(address);
    if (fd < 0) die("connexion " + std::to_string(i) + " refusée");
    fds.push_back(fd);
  }
  for (int fd : fds) sendAll(fd, "x", 1);
  for (int fd : fds) {
    char b;
    c.relayed += recvAll(fd, &b, 1);
  }
  c.openSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpuOpen = probe.cpu() - cpu0;
  std::tie(c.fdsHeld, c.threadsHeld) = probe.counts();
  auto t1 = Clock::now();
  for (int fd : fds) ::close(fd);
  // Closed once the relay is back to where it started (give it up to 10 s).
  for (int i = 0; i < 1000; ++i) {
    std::tie(c.fdsAfter, c.threadsAfter) = probe.counts();
    if (c.fdsAfter <= c.fdsBefore && c.threadsAfter <= c.threadsBefore) break;
    std::this_thread::sleep_for(10ms);
  }
  c.closeSecs = std::chrono::duration<double>(Clock::now() - t1).count();
  return c;
}

void printCrowd(const char* who, const Crowd& c, int n) {
  std::printf("  %-22s relayées %4d/%d  ouverture %.2f s (CPU %.2f s)  fermeture %.2f s\n", who, c.relayed, n,
              c.openSecs, c.cpuOpen, c.closeSecs);
  std::printf("  %-22s descripteurs %5d -> %5d -> %5d   threads %4d -> %4d -> %4d\n", "", c.fdsBefore, c.fdsHeld,
              c.fdsAfter, c.threadsBefore, c.threadsHeld, c.threadsAfter);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const std::size_t bulkBytes = mib << 20;
  constexpr int kCrowd = 1000;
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

  // The echo server runs in a process of its own, forked before any thread exists, so it
  // shares neither CPU time accounting nor OpenSSL's locks with the relay measured here.
  int ready[2], quit[2];
  if (::pipe(ready) != 0 || ::pipe(quit) != 0) die("pipe");
  const pid_t echoPid = ::fork();
  if (echoPid < 0) die("fork");
  if (echoPid == 0) {
    ::close(ready[0]);
    ::close(quit[1]);
    {
      EchoServer echo(*cert, 2);
      const std::string addr = echo.address();
      if (::write(ready[1], addr.data(), addr.size()) < 0) std::_Exit(1);
      ::close(ready[1]);
      char b;
      while (::read(quit[0], &b, 1) > 0) {
      }
    }
    std::_Exit(0);
  }
  ::close(ready[1]);
  ::close(quit[0]);
  char addrBuf[64] = {};
  if (::read(ready[0], addrBuf, sizeof addrBuf - 1) <= 0) die("serveur d'écho");
  ::close(ready[0]);
  const std::string echoAddr = addrBuf;

  auto tls = brindel::makeTunnelTLS(*roots, kName);
  if (!tls) die(tls.error().message());
  auto log = brindel::Logger::memory();
  auto ours = brindel::startTunnel("127.0.0.1:0", echoAddr, *tls, log);
  if (!ours) die(ours.error().message());
  const std::string oursAddr = (*ours)->address();

  char dirTemplate[] = "/tmp/bench_tunnel.XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) die("dossier temporaire");
  std::optional<Stunnel> peer;
  peer.emplace(dir, ca->certPem, echoAddr);
  if (!peer->ok()) {
    std::printf("stunnel introuvable ou qui ne démarre pas : seules nos mesures suivent (apt-get install stunnel4)\n");
    peer.reset();
  }

  std::printf("Tunnel TLS 1.3 vers un serveur d'écho local (%s), même AC, même nom %s\n", echoAddr.c_str(),
              kName.c_str());
  std::printf("notre tunnel : %s (%d threads d'E/S)   stunnel : %s\n\n", oursAddr.c_str(), brindel::io::poolSize(),
              peer ? peer->address().c_str() : "absent");

  std::printf("Aller-retour de messages de 32 octets (5000 sur une connexion)\n");
  auto l1 = roundTrips(oursAddr, 5000);
  std::printf("  %-22s médiane %7.1f µs   p99 %7.1f µs\n", "Brindel", l1.medianUs, l1.p99Us);
  if (peer) {
    auto l2 = roundTrips(peer->address(), 5000);
    std::printf("  %-22s médiane %7.1f µs   p99 %7.1f µs\n", "stunnel (client)", l2.medianUs, l2.p99Us);
  }

  std::printf("\nDébit en masse, %zu Mio montants et %zu Mio descendants en même temps\n", mib, mib);
  for (int round = 0; round < 2; ++round) {
    std::printf("  %-22s %8.1f Mo/s dans chaque sens\n", "Brindel", bulk(oursAddr, bulkBytes));
    if (peer) std::printf("  %-22s %8.1f Mo/s dans chaque sens\n", "stunnel (client)", bulk(peer->address(), bulkBytes));
  }

  std::printf("\n%d connexions relayées en même temps, tenues puis fermées (avant -> tenues -> après)\n", kCrowd);
  // Ours lives in this process, next to the clients: the before/after difference is what
  // matters, not the absolute count.
  std::printf("  (les %d descripteurs des clients comptent chez Brindel, qui partage leur processus)\n", kCrowd);
  printCrowd("Brindel (ce processus)", crowd(oursAddr, kCrowd, Probe{"self"}), kCrowd);
  if (peer) printCrowd("stunnel (son processus)", crowd(peer->address(), kCrowd, Probe{std::to_string(peer->pid())}), kCrowd);

  if (!log->lines().empty()) std::printf("\njournal du tunnel : %s\n", log->lines().front().c_str());
  peer.reset();
  (*ours)->close();
  ::close(quit[1]);
  int st = 0;
  ::waitpid(echoPid, &st, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
