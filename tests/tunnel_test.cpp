#include "game/tunnel.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "common/pki.h"
#include "launcher.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/tls_stream_server.h"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::HeldPort;
using test::TcpClient;
using test::TempDir;
using test::TlsStreamServer;
using test::TlsStreamServerOptions;

const std::string kRealm = "realm.brindel.test";
const std::string kGame = "game.brindel.test";
const std::string kBusyPrefix = "port local 127.0.0.1:{} indisponible (un autre launcher est-il ouvert ?) : ";

::testing::AssertionResult succeeded(const Status& s) {
  if (!s) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s->message();
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Waits until pred holds or the limit passes; the result is pred's last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int countEntries(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}
int openDescriptors() { return countEntries("/proc/self/fd"); }
int threadCount() { return countEntries("/proc/self/task"); }

class TunnelTest : public ::testing::Test {
 protected:
  // A launcher whose client folder has its data and whose server is srv, on free ports.
  std::unique_ptr<Launcher> makeLauncher(const TlsStreamServer& srv, const std::string& dirName = "client") {
    auto l = std::make_unique<Launcher>();
    l->dir = tmp_ / dirName;
    test::writeText(l->dir + "/data/lang/versions_fr.txt", "lang,fr,1\n");
    auto roots = parseRoots(srv.certs().ca.certPem);
    EXPECT_TRUE(roots);
    l->roots = *roots;
    l->server = srv.address();
    l->log = Logger::memory();
    l->opts.tunnels = {{"connexion", freePort(), kRealm}, {"jeu", freePort(), kGame}};
    l->opts.dataPort = freePort();
    l->opts.timeouts.relayConnect = 2s;
    return l;
  }

  // A lone tunnel to srv under the given name, as StartTunnels makes them.
  std::unique_ptr<Listener> tunnelTo(const std::string& server, const test::TestCerts& trusted,
                                     std::shared_ptr<Logger> log, Timeouts t = {}, const std::string& name = kRealm) {
    auto roots = parseRoots(trusted.ca.certPem);
    EXPECT_TRUE(roots);
    auto tls = makeTunnelTLS(*roots, name);
    EXPECT_TRUE(tls) << tls.error().message();
    auto listener = startTunnel("127.0.0.1:0", server, *tls, std::move(log), t);
    EXPECT_TRUE(listener) << listener.error().message();
    return listener ? std::move(*listener) : nullptr;
  }

  TempDir tmp_;
};

TEST_F(TunnelTest, StartTunnelsOpensDataLoginAndGameAndRelaysEach) {
  TlsStreamServer srv({.greeting = "HC1234\n"});
  auto l = makeLauncher(srv);
  ASSERT_TRUE(succeeded(StartTunnels(*l)));
  ASSERT_TRUE(l->tunnels.data && l->tunnels.relays.size() == 2);
  const std::string login = "127.0.0.1:" + l->opts.tunnels[0].port, game = "127.0.0.1:" + l->opts.tunnels[1].port,
                    data = "127.0.0.1:" + l->opts.dataPort;
  EXPECT_EQ(l->tunnels.data->address(), data);
  EXPECT_EQ(l->tunnels.relays[0]->address(), login);
  EXPECT_EQ(l->tunnels.relays[1]->address(), game);
  EXPECT_EQ(l->log->lines().back(), fmt::format("tunnels ouverts : {} -> {} ({}), {} -> {} ({}) ; serveur de données "
                                                "local sur {}",
                                                login, srv.address(), kRealm, game, srv.address(), kGame, data));

  EXPECT_TRUE(succeeded(selfTest(login)));
  TcpClient c(game);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.receive(7), "HC1234\n");
  ASSERT_TRUE(c.send("ping"));
  EXPECT_EQ(c.receive(4), "ping");
  EXPECT_EQ(srv.serverNames(), (std::vector<std::string>{kRealm, kGame}));
  CloseTunnels(*l);
}

// A third tunnel is a third row: opened after the others, named in the same log line, and
// its connections reach the server under its own TLS name.
TEST_F(TunnelTest, AThirdRowOpensAThirdTunnel) {
  const std::string kChat = "chat.brindel.test";
  TlsStreamServer srv({.names = {kRealm, kGame, kChat}, .greeting = "HC\n"});
  auto l = makeLauncher(srv);
  l->opts.tunnels.push_back({"discussion", freePort(), kChat});
  ASSERT_TRUE(succeeded(StartTunnels(*l)));
  ASSERT_EQ(l->tunnels.relays.size(), 3u);
  const std::string chat = "127.0.0.1:" + l->opts.tunnels[2].port;
  EXPECT_EQ(l->tunnels.relays[2]->address(), chat);
  EXPECT_TRUE(contains(l->log->lines().back(),
                       fmt::format("({}), {} -> {} ({}) ; serveur de données", kGame, chat, srv.address(), kChat)))
      << l->log->lines().back();
  TcpClient c(chat);
  EXPECT_EQ(c.receive(3), "HC\n");
  EXPECT_EQ(srv.serverNames(), (std::vector<std::string>{kChat}));
  CloseTunnels(*l);
  EXPECT_TRUE(l->tunnels.empty());
}

TEST_F(TunnelTest, ATakenPortFailsStartTunnelsAndLeavesNothingOpen) {
  TlsStreamServer srv;
  for (std::string which : {"data", "login", "game"}) {
    SCOPED_TRACE(which);
    auto l = makeLauncher(srv);
    std::string& port = which == "data" ? l->opts.dataPort : l->opts.tunnels[which == "login" ? 0 : 1].port;
    HeldPort taken;
    port = taken.port();

    auto err = StartTunnels(*l);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message().rfind(fmt::format(fmt::runtime(kBusyPrefix), port), 0), 0u) << err->message();
    EXPECT_TRUE(contains(err->message(), "adresse déjà utilisée")) << err->message();
    EXPECT_TRUE(l->tunnels.empty());
    // Every port it had opened is free again.
    for (const auto& p : {l->opts.dataPort, l->opts.tunnels[0].port, l->opts.tunnels[1].port})
      if (p != port) {
        EXPECT_NO_THROW(HeldPort{p}) << p;
      }
  }
}

TEST_F(TunnelTest, AMissingDataFolderFailsWithTheDataServersAddress) {
  TlsStreamServer srv;
  auto l = makeLauncher(srv);
  l->dir = tmp_ / "sans-donnees";
  auto err = StartTunnels(*l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind(fmt::format(fmt::runtime(kBusyPrefix), l->opts.dataPort), 0), 0u) << err->message();
  EXPECT_TRUE(l->tunnels.empty());
}

TEST_F(TunnelTest, ASecondLauncherFailsOnTheDataPortAndLeavesTheFirstAlone) {
  TlsStreamServer srv({.greeting = "HC\n"});
  auto first = makeLauncher(srv, "a");
  ASSERT_TRUE(succeeded(StartTunnels(*first)));
  auto second = makeLauncher(srv, "b");
  second->opts = first->opts;

  auto err = StartTunnels(*second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind(fmt::format(fmt::runtime(kBusyPrefix), first->opts.dataPort), 0), 0u) << err->message();
  EXPECT_TRUE(second->tunnels.empty());
  EXPECT_TRUE(first->tunnels.data && first->tunnels.relays.size() == 2);
  EXPECT_TRUE(succeeded(selfTest("127.0.0.1:" + first->opts.login().port)));
  CloseTunnels(*first);
}

TEST_F(TunnelTest, CloseTunnelsFreesThePortsForTheNextStart) {
  TlsStreamServer srv({.greeting = "HC\n"});
  auto l = makeLauncher(srv);
  const std::string login = "127.0.0.1:" + l->opts.login().port;
  ASSERT_TRUE(succeeded(StartTunnels(*l)));
  TcpClient used(login);  // a connection through it leaves its own traces on the port
  ASSERT_EQ(used.receive(3), "HC\n");
  used.close();

  CloseTunnels(*l);
  EXPECT_TRUE(l->tunnels.empty());
  EXPECT_FALSE(TcpClient(login).ok()) << "the login port still accepts";

  ASSERT_TRUE(succeeded(StartTunnels(*l)));
  EXPECT_TRUE(l->tunnels.data && l->tunnels.relays.size() == 2);
  EXPECT_TRUE(succeeded(selfTest(login)));
  CloseTunnels(*l);
}

TEST_F(TunnelTest, ARelayedConnectionOutlivesCloseTunnels) {
  TlsStreamServer srv({.greeting = "HC\n"});
  auto l = makeLauncher(srv);
  ASSERT_TRUE(succeeded(StartTunnels(*l)));
  const std::string game = "127.0.0.1:" + l->opts.tunnels[1].port;
  TcpClient c(game);
  ASSERT_EQ(c.receive(3), "HC\n");

  CloseTunnels(*l);
  EXPECT_FALSE(TcpClient(game).ok());
  ASSERT_TRUE(c.send("encore là"));
  EXPECT_EQ(c.receive(10), "encore là");
  c.close();
  EXPECT_TRUE(eventually([&] { return srv.open() == 0; }));
}

TEST_F(TunnelTest, AServerThatCannotBeReachedOrTrustedClosesTheClient) {
  const auto trusted = test::makeTestCerts({kRealm});
  auto otherName = pki::makeServerCert(trusted.ca, {"autre.brindel.test"});
  ASSERT_TRUE(otherName);
  struct Case {
    std::string name;
    TlsStreamServerOptions server;  // ignored for "refused"
    std::string logged;             // part of the log line after the prefix
  };
  const std::vector<Case> cases = {
      {"refused", {}, "connexion refusée"},
      {"silent", {.certs = trusted, .tcpOnly = true}, "délai dépassé (300 ms)"},
      {"other authority", {.names = {kRealm}}, "il n'est pas signé par l'autorité embarquée"},
      {"other name", {.certs = test::TestCerts{trusted.ca, *otherName}},
       "il ne vaut pas pour le nom realm.brindel.test"},
      {"TLS 1.2 only", {.certs = trusted, .tls12Only = true}, "le serveur ne propose pas TLS 1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TlsStreamServer> srv;
    std::string address = "127.0.0.1:" + freePort();
    if (c.name != "refused") {
      srv.emplace(c.server);
      address = srv->address();
    }
    auto log = Logger::memory();
    Timeouts t;
    t.relayConnect = 300ms;
    auto tunnel = tunnelTo(address, trusted, log, t);
    ASSERT_TRUE(tunnel);

    for (int attempt = 0; attempt < 2; ++attempt) {  // the listener stays open after a failure
      const auto start = std::chrono::steady_clock::now();
      TcpClient client(tunnel->address());
      ASSERT_TRUE(client.ok());
      auto rest = client.receiveUntilClosed(3s);
      ASSERT_TRUE(rest) << "the client's connection was not closed";
      EXPECT_EQ(*rest, "");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      ASSERT_TRUE(eventually([&] { return log->lines().size() == static_cast<std::size_t>(attempt + 1); }));
    }
    for (const auto& line : log->lines()) {
      EXPECT_EQ(line.rfind("tunnel realm.brindel.test : connexion au serveur impossible : ", 0), 0u) << line;
      EXPECT_TRUE(contains(line, c.logged)) << line;
    }
  }
}

TEST_F(TunnelTest, BytesPassUnchangedBothWaysAsTheyArrive) {
  TlsStreamServer srv({.threads = 2});
  auto tunnel = tunnelTo(srv.address(), srv.certs(), Logger::memory());
  ASSERT_TRUE(tunnel);
  TcpClient c(tunnel->address());
  ASSERT_TRUE(c.ok());

  // Small messages come back one by one, without waiting for more to fill a buffer.
  for (const std::string& msg : {std::string("a"), std::string("bc"), std::string(1, '\0'), std::string(3000, 'z')}) {
    ASSERT_TRUE(c.send(msg));
    EXPECT_EQ(c.receive(msg.size(), 2s), msg);
  }

  // A large transfer in both directions at once, every byte in place.
  std::string payload(8 << 20, '\0');
  std::mt19937 rng(7);
  std::generate(payload.begin(), payload.end(), [&] { return static_cast<char>(rng()); });
  std::thread writer([&] { c.send(payload); });
  std::string echoed = c.receive(payload.size(), 30s);
  writer.join();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
}

TEST_F(TunnelTest, EitherSideEndingClosesBothConnections) {
  {
    TlsStreamServer srv({.greeting = "HC\n"});
    auto tunnel = tunnelTo(srv.address(), srv.certs(), Logger::memory());
    TcpClient c(tunnel->address());
    ASSERT_EQ(c.receive(3), "HC\n");
    ASSERT_EQ(srv.open(), 1);
    c.close();
    EXPECT_TRUE(eventually([&] { return srv.open() == 0; })) << "the server's side stayed open";
  }
  {
    TlsStreamServer srv({.greeting = "HC au revoir", .closeAfterGreeting = true});
    auto log = Logger::memory();
    auto tunnel = tunnelTo(srv.address(), srv.certs(), log);
    TcpClient c(tunnel->address());
    auto got = c.receiveUntilClosed(3s);
    ASSERT_TRUE(got) << "the client's side stayed open";
    EXPECT_EQ(*got, "HC au revoir");
    EXPECT_TRUE(log->lines().empty()) << joined(log->lines());
  }
}

TEST_F(TunnelTest, SelfTestWantsTheLoginGreeting) {
  struct Case {
    std::string greeting;
    bool closeAfter;
    std::optional<std::string> error;  // a part of it
  };
  const Case cases[] = {
      {"HC1234abcd\n", false, std::nullopt},
      {"HCx", true, std::nullopt},
      {"HC", true, "connexion fermée après 2 octet(s) sur les 3 attendus"},
      {"", true, "connexion fermée après 0 octet(s)"},
      {"HX\"\\\x01", false, R"(réponse inattendue "HX\"\\\x01")"},
      {"hc!", false, R"(réponse inattendue "hc!")"},
      {"", false, "lecture depuis 127.0.0.1:"},  // says nothing: the read deadline
  };
  Timeouts t;
  t.selfTestRead = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    TlsStreamServer srv({.greeting = c.greeting, .closeAfterGreeting = c.closeAfter});
    auto tunnel = tunnelTo(srv.address(), srv.certs(), Logger::memory());
    auto err = selfTest(tunnel->address(), t);
    if (!c.error) {
      EXPECT_FALSE(err) << err->message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(contains(err->message(), *c.error)) << err->message();
    if (c.greeting.empty() && !c.closeAfter) {
      EXPECT_TRUE(contains(err->message(), "délai dépassé (300 ms)")) << err->message();
    }
  }
}

TEST_F(TunnelTest, SelfTestQuotesAtMost64BytesAndReportsAMissingListener) {
  TlsStreamServer srv({.greeting = std::string(100, 'A')});
  auto tunnel = tunnelTo(srv.address(), srv.certs(), Logger::memory());
  auto err = selfTest(tunnel->address());
  ASSERT_TRUE(err);
  const std::string& m = err->message();
  ASSERT_EQ(m.rfind("réponse inattendue \"AAA", 0), 0u) << m;
  EXPECT_LE(std::count(m.begin(), m.end(), 'A'), 64);

  const std::string nobody = "127.0.0.1:" + freePort();
  auto refused = selfTest(nobody);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "connexion à " + nobody + " : connexion refusée");
}

TEST_F(TunnelTest, AThousandConcurrentConnectionsLeaveNoThreadOrDescriptorBehind) {
  constexpr int kConnections = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Each connection costs four descriptors here: client, accepted, TLS, and the server's.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4 * kConnections + 256)
    GTEST_SKIP() << "limite de descripteurs trop basse : " << lim.rlim_max;
  rlimit raised = lim;
  raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 4 * kConnections + 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  TlsStreamServer srv({.threads = 2});
  auto tunnel = tunnelTo(srv.address(), srv.certs(), Logger::memory());
  {  // one relay first, so the runtime's threads exist before counting
    TcpClient warm(tunnel->address());
    ASSERT_TRUE(warm.send("w"));
    ASSERT_EQ(warm.receive(1), "w");
  }
  ASSERT_TRUE(eventually([&] { return srv.open() == 0; }));
  const int fds = openDescriptors(), threads = threadCount();

  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<TcpClient>(tunnel->address()));
    ASSERT_TRUE(clients.back()->ok()) << i;
  }
  for (auto& c : clients) ASSERT_TRUE(c->send("x"));
  int relayed = 0;
  for (auto& c : clients) relayed += c->receive(1, 20s) == "x";
  EXPECT_EQ(relayed, kConnections);
  EXPECT_EQ(srv.open(), kConnections);
  EXPECT_EQ(threadCount(), threads) << "threads grew with connections";

  clients.clear();
  EXPECT_TRUE(eventually([&] { return srv.open() == 0; }, 10s)) << srv.open() << " server sides still open";
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fds; }, 10s)) << openDescriptors() << " vs " << fds;
  EXPECT_EQ(threadCount(), threads);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(TunnelTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
  TlsStreamServer srv;
  auto tunnel = tunnelTo(srv.address(), srv.certs(), Logger::memory());
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);

  // The client takes the lowest free descriptor; with the limit right above it, the
  // tunnel's accept finds none. Other threads may take that slot first: then try again.
  std::unique_ptr<TcpClient> client;
  for (int attempt = 0; attempt < 10 && !client; ++attempt) {
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = lim;
    tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto c = std::make_unique<TcpClient>(tunnel->address());
    // Starved means accepted by nobody yet: no echo, and not closed by a relay that got
    // its client but no descriptor for the server.
    bool starved = c->ok() && c->send("toujours là") && c->receive(1, 300ms).empty() && !c->peerClosed();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    if (starved) client = std::move(c);
  }
  ASSERT_TRUE(client) << "the tunnel never ran out of descriptors";
  EXPECT_EQ(client->receive(12, 5s), "toujours là");
}

}  // namespace
}  // namespace brindel
