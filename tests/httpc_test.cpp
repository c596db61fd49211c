// The pinned HTTPS client, fetch and urlPath against the in-process TLS server.
#include "net/httpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <thread>

#include "launcher.h"
#include "settings.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/tls_stream_server.h"

namespace brindel {
namespace {

using test::Response;
using test::ServedRequest;
using test::TlsServer;
using test::TlsServerOptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected error messages below spell this host out in full, so changing it here means
// changing those strings too.
constexpr const char* kFilesHost = "files.brindel.test";

// A launcher reduced to what fetch and the client read, pointed at srv.
std::unique_ptr<Launcher> launcherFor(const TlsServer& srv, Timeouts t = {}) {
  // The timeouts are stored before attach runs. Callers use l->httpc and l->baseURL straight after
  // this returns, so attach must have filled both.
  auto l = std::make_unique<Launcher>();
  l->opts.timeouts = t;
  srv.attach(*l);
  return l;
}

// Each call builds a new context, so consecutive requests in a test do not share one time budget.
Context within(Millis d) { return Context{}.withTimeout(d); }

// Gives a fixed text on success, so a comparison with an expected message fails readably instead
// of asking a successful result for its error.
std::string errorText(const Result<std::string>& r) { return r ? "(pas d'erreur)" : r.error().message(); }

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  // The final 1 makes setenv replace a value that is already present.
  setenv(name, value.c_str(), 1);
#endif
}
void unsetEnv(const char* name) {
#ifdef _WIN32
  // The Windows runtime has no unsetenv; giving _putenv_s an empty value removes the variable.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Sets environment variables for one scope.
class EnvScope {
 public:
  // Only the name pointers are kept for the destructor, so they must outlive the scope. The string
  // literals passed in this file do.
  EnvScope(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      names_.push_back(name);
      setEnv(name, value);
    }
  }
  ~EnvScope() {
    // Leaves the names unset, whatever they held before the scope.
    for (const char* n : names_) unsetEnv(n);
  }

 private:
  std::vector<const char*> names_;
};

// Checks both sides of one exchange: what fetch returns, and what the server recorded about the
// request.
TEST(Fetch, ReturnsTheBodyAndSendsTheLauncherHeaders) {
  TlsServer srv([](const ServedRequest& r) {
    if (r.target == "/manifest.json") return Response{.body = "{\"version\":\"1\"}"};
    return Response{.status = 404};
  });
  auto l = launcherFor(srv);
  // No proxy setting of the environment may divert or break the request.
  EnvScope proxies{{"https_proxy", "http://127.0.0.1:1"}, {"HTTPS_PROXY", "http://127.0.0.1:1"},
                   {"ALL_PROXY", "http://127.0.0.1:1"}, {"all_proxy", "http://127.0.0.1:1"}};

  // The base URL ends with a slash and the name is appended to it, which is why the handler sees
  // "/manifest.json".
  auto body = fetch(*l->httpc, l->baseURL, within(10s), "manifest.json", kManifestLimit);
  ASSERT_TRUE(body) << errorText(body);
  EXPECT_EQ(*body, "{\"version\":\"1\"}");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const ServedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/manifest.json");
  EXPECT_EQ(r.sni, kFilesHost);
  EXPECT_EQ(r.header("Host"), kFilesHost);
  EXPECT_EQ(r.header("User-Agent"), "Brindel-Launcher/" + std::string(settings::launcherVersion));
  // value_or turns a missing header into an empty string, so the matcher reports a failure instead
  // of an empty optional being read.
  EXPECT_THAT(r.header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
  EXPECT_FALSE(r.header("Range"));
}

// Only 200 counts as success: 204 and 206 fail like 404. These messages start with the file name,
// whereas failures of the exchange itself start with GET and the quoted URL.
TEST(Fetch, StatusOtherThan200IsAnError) {
  struct Case {
    int status;
    std::string name, want;
  } cases[] = {
      {404, "archive.json", "archive.json : HTTP 404"},
      {204, "annonce.txt", "annonce.txt : HTTP 204"},
      {206, "manifest.json", "manifest.json : HTTP 206"},
      {301, "launcher.json", "launcher.json : HTTP 301"},  // no Location: nothing to follow
      {304, "nouveautes.json", "nouveautes.json : HTTP 304"},
      {500, "manifest.sig", "manifest.sig : HTTP 500"},
  };
  for (const auto& c : cases) {
    TlsServer srv([&](const ServedRequest&) { return Response{.status = c.status, .body = "corps"}; });
    auto l = launcherFor(srv);
    auto body = fetch(*l->httpc, l->baseURL, within(10s), c.name, 4096);
    EXPECT_EQ(errorText(body), c.want) << c.status;
  }
}

TEST(Fetch, RedirectionIsRefusedAndNotFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    TlsServer srv([&](const ServedRequest& r) {
      if (r.target == "/manifest.json") return Response{.status = status, .headers = {{"Location", "/ailleurs.json"}}};
      return Response{.body = "ailleurs"};
    });
    auto l = launcherFor(srv);
    auto body = fetch(*l->httpc, l->baseURL, within(10s), "manifest.json", kManifestLimit);
    ASSERT_FALSE(body) << status;
    EXPECT_EQ(body.error().message(), "GET \"https://files.brindel.test/ailleurs.json\" : redirection refusée") << status;
    // A single recorded request proves the destination was never asked for; the error text alone
    // would not show that.
    EXPECT_EQ(srv.requests().size(), 1u) << status;
  }
}

// The limit is inclusive. With kSignatureLimit at 64, a body of 64 bytes is returned whole, while
// the 65 bytes of sig64 + "!" are an error and not a truncated result.
TEST(Fetch, LimitAcceptsExactlyLimitBytes) {
  const std::string sig64(64, 's');
  TlsServer srv([&](const ServedRequest& r) {
    if (r.target == "/ok.sig") return Response{.body = sig64};
    return Response{.body = sig64 + "!"};
  });
  auto l = launcherFor(srv);

  auto ok = fetch(*l->httpc, l->baseURL, within(10s), "ok.sig", kSignatureLimit);
  ASSERT_TRUE(ok) << errorText(ok);
  EXPECT_EQ(*ok, sig64);
  EXPECT_EQ(errorText(fetch(*l->httpc, l->baseURL, within(10s), "manifest.sig", kSignatureLimit)), "manifest.sig : plus de 64 octets");
  // Zero is a real limit, not a way of saying "unlimited": the 65-byte answer is refused here as
  // well.
  EXPECT_EQ(errorText(fetch(*l->httpc, l->baseURL, within(10s), "vide", 0)), "vide : plus de 0 octets");
}

// The limit of 64 is passed at byte 65, which arrives before the stall at 100. A client that read
// on past byte 100 would end with the deadline's message instead of the size message.
TEST(Fetch, StopsReadingOneBytePastTheLimit) {
  // The body stalls after 100 bytes: a reader that wanted the whole body would wait for the deadline.
  TlsServer srv([](const ServedRequest&) { return Response{.body = std::string(1 << 20, 'x'), .stallAfter = 100}; });
  auto l = launcherFor(srv);
  EXPECT_EQ(errorText(fetch(*l->httpc, l->baseURL, within(20s), "manifest.sig", kSignatureLimit)), "manifest.sig : plus de 64 octets");
}

// Each case breaks one check and leaves the other satisfied: the first certificate has the right
// name but an unknown authority, the second a trusted authority but the wrong name. The differing
// messages show which check refused.
TEST(HTTPClient, RefusesCertificatesOutsideTheRootsOrForAnotherName) {
  test::TempDir tmp;
  const auto goodCerts = test::makeTestCerts({kFilesHost});
  const auto otherName = test::makeTestCerts({"autre.brindel.test"});
  struct Case {
    const char* what;
    test::TestCerts served;
    std::string trusted;  // the authority the client trusts
    std::string want;
  } cases[] = {
      {"autre autorité", test::makeTestCerts({kFilesHost}, "AC publique"), goodCerts.ca.certPem,
       "certificat du serveur refusé : autorité inconnue"},
      {"autre nom", otherName, otherName.ca.certPem, "certificat du serveur refusé : non valable pour files.brindel.test"},
  };
  for (const auto& c : cases) {
    TlsServer srv([](const ServedRequest&) { return Response{.body = "secret"}; },
                  TlsServerOptions{.names = {kFilesHost}, .certs = c.served});
    auto l = launcherFor(srv);
    // The client must be rebuilt after the roots are replaced, so that it verifies against
    // c.trusted and not against what attach set up for this server.
    l->roots = *parseRoots(c.trusted);
    l->httpc = newHTTPClient(HTTPClientConfig{l->roots, l->server, l->opts.filesHost, l->opts.timeouts});
    // The server's authority is trusted by the system's store: it must not count.
    test::writeText(tmp / "system.pem", c.served.ca.certPem);
    // These are the variables OpenSSL reads to locate its default trust store. A client that
    // loaded that store would accept the first case's authority and the test would fail.
    EnvScope store{{"SSL_CERT_FILE", tmp / "system.pem"}, {"SSL_CERT_DIR", tmp.path()}};

    auto body = fetch(*l->httpc, l->baseURL, within(10s), "manifest.json", kManifestLimit);
    EXPECT_EQ(errorText(body), "GET \"https://files.brindel.test/manifest.json\" : " + c.want) << c.what;
    // The refusal has to come during the handshake, before any HTTP request is sent; an error
    // raised after the exchange would leave an entry here.
    EXPECT_TRUE(srv.requests().empty()) << c.what;
  }
}

// The server offers TLS 1.2 and the client refuses to go down to it. The cause is worded
// differently from a certificate refusal, and no request gets through.
TEST(HTTPClient, RefusesAServerWithoutTls13) {
  TlsServer srv([](const ServedRequest&) { return Response{.body = "vieux"}; }, TlsServerOptions{.tls = test::Tls::v12});
  auto l = launcherFor(srv);
  auto body = fetch(*l->httpc, l->baseURL, within(10s), "manifest.json", kManifestLimit);
  EXPECT_EQ(errorText(body), "GET \"https://files.brindel.test/manifest.json\" : négociation TLS impossible");
  EXPECT_TRUE(srv.requests().empty());
}

TEST(HTTPClient, DialsTheServerAddressWhateverTheUrlHost) {
  // ".invalid" never resolves: only the configured server address can be reached.
  TlsServer srv([](const ServedRequest&) { return Response{.body = "trouvé"}; },
                TlsServerOptions{.names = {"fichiers.brindel.invalid"}});
  auto l = launcherFor(srv);
  auto body = fetch(*l->httpc, l->baseURL, within(10s), "manifest.json", kManifestLimit);
  ASSERT_TRUE(body) << errorText(body);
  EXPECT_EQ(*body, "trouvé");

  // Another host in the address changes the Host header, never the TLS name.
  HTTPClient::Request req{.url = "https://ailleurs.example:8443/x", .ctx = within(10s)};
  // A Status is true when it holds an error, the reverse of a Result, so ASSERT_FALSE here means
  // the request succeeded. The callbacks return an empty Status to let the transfer go on.
  ASSERT_FALSE(l->httpc->get(req, [](int) { return Status{}; }, [](std::string_view) { return Status{}; }));
  auto reqs = srv.requests();
  // The second request reached the same server although its URL names another host and port 8443,
  // so neither part of the URL decides where the client connects.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].sni, "fichiers.brindel.invalid");
  EXPECT_EQ(reqs[1].header("Host"), "ailleurs.example:8443");
}

TEST(HTTPClient, NoServerListeningMeansConnectionImpossible) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Closing the acceptor after reading the number leaves
  // a port on which nothing listens, so the connection is refused.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();

  // Empty roots are enough here, because the attempt ends before any certificate is seen.
  HTTPClient client({.roots = {}, .server = "127.0.0.1:" + std::to_string(port), .filesHost = kFilesHost});
  HTTPClient::Request req{.url = "https://files.brindel.test/x", .ctx = within(10s)};
  Status err = client.get(req, [](int) { return Status{}; }, [](std::string_view) { return Status{}; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "GET \"https://files.brindel.test/x\" : connexion impossible");
}

// A range counts bytes of the representation sent, so offsets into a compressed body would not
// match those of the plain file. The client therefore asks for gzip only when it wants the whole
// body.
TEST(HTTPClient, GzipAskedAndDecodedOnlyWithoutRange) {
  const std::string text = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "ligne " + std::to_string(i) + " du manifeste\n";
    return s;
  }();
  TlsServer srv([&](const ServedRequest& r) {
    if (auto range = r.header("Range")) {
      EXPECT_EQ(*range, "bytes=10-");
      // The last position in Content-Range is inclusive, hence size - 1, while the figure after
      // the slash is the full size.
      return Response{.status = 206, .headers = {{"Content-Range", "bytes 10-" + std::to_string(text.size() - 1) + "/" +
                                                                       std::to_string(text.size())}},
                      .body = text.substr(10), .gzip = true};
    }
    return Response{.body = text, .gzip = true};
  });
  auto l = launcherFor(srv);

  auto whole = fetch(*l->httpc, l->baseURL, within(10s), "manifest.json", kManifestLimit);
  ASSERT_TRUE(whole) << errorText(whole);
  EXPECT_EQ(*whole, text);

  std::string tail;
  int status = 0;
  // rangeFrom = 10 becomes "Range: bytes=10-", and the answer is expected to hold the text from
  // its eleventh byte on.
  HTTPClient::Request req{.url = l->baseURL + "pack.zip", .ctx = within(10s), .rangeFrom = 10};
  Status err = l->httpc->get(
      req,
      [&](int s) {
        status = s;
        return Status{};
      },
      [&](std::string_view chunk) {
        // The body may arrive in several pieces, so each one is appended; assigning would keep
        // only the last.
        tail.append(chunk);
        return Status{};
      });
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(status, 206);
  EXPECT_EQ(tail, text.substr(10));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Index 1 is the ranged request; index 0 is the fetch of the whole text.
  EXPECT_FALSE(reqs[1].header("Accept-Encoding"));
}

// An error returned by a callback ends the request and reaches the caller as the same sentinel, so
// code using get can stop a transfer on purpose and recognise its own reason with is().
TEST(HTTPClient, CallbackErrorsComeBackUnchanged) {
  static const Error stopStatus = Error::sentinel("assez de statut");
  static const Error stopBody = Error::sentinel("assez de corps");
  TlsServer srv([](const ServedRequest&) { return Response{.body = std::string(100000, 'b')}; });
  auto l = launcherFor(srv);
  HTTPClient::Request req{.url = l->baseURL + "f", .ctx = within(10s)};

  Status a = l->httpc->get(req, [](int) { return Status{stopStatus}; }, [](std::string_view) { return Status{}; });
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is(stopStatus));

  bool statusFirst = false;
  int status = 0;
  Status b = l->httpc->get(
      req,
      [&](int s) {
        status = s;
        return Status{};
      },
      [&](std::string_view) {
        // Records, at the moment body data arrives, whether the status callback has already run.
        // It stays false if the body comes first.
        statusFirst = status == 200;
        return Status{stopBody};
      });
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is(stopBody));
  EXPECT_TRUE(statusFirst);
}

// A body shorter than announced must be an error, otherwise a truncated file would pass for a
// complete one. The 1 MiB limit is well above both sizes, so it cannot be what fails the request.
TEST(HTTPClient, CutOrShortBodiesFail) {
  struct Case {
    const char* what;
    Response resp;
  } cases[] = {
      {"coupée", Response{.body = std::string(5000, 'c'), .closeAfter = 1000}},
      {"longueur annoncée trop grande", Response{.body = std::string(500, 'c'), .contentLength = 5000}},
  };
  for (const auto& c : cases) {
    TlsServer srv([&](const ServedRequest&) { return c.resp; });
    auto l = launcherFor(srv);
    auto body = fetch(*l->httpc, l->baseURL, within(10s), "client/a.bin", 1 << 20);
    ASSERT_FALSE(body) << c.what;
    // Only the prefix is compared; the cause after it is left open, since the two connections end
    // in different ways.
    EXPECT_THAT(body.error().message(), StartsWith("GET \"https://files.brindel.test/client/a.bin\" : ")) << c.what;
  }
}

// Both answers arrive over a valid TLS session, so the failure lies in reading the response. The
// second is well-formed HTTP apart from a header of 120,000 characters, which must be refused
// rather than buffered without bound.
TEST(HTTPClient, AnswersThatAreNotHttpSayWhy) {
  struct Case {
    const char* what;
    std::string bytes;  // sent right after the handshake, whatever the request
    std::string cause;
  } cases[] = {
      {"octets qui ne sont pas du HTTP", "HC1234 bonjour\n", "réponse qui n'est pas du HTTP"},
      {"en-tête de plus de 100 Ko",
       "HTTP/1.1 200 OK\r\nX-Grand: " + std::string(120'000, 'g') + "\r\nContent-Length: 2\r\n\r\nok",
       "en-tête de réponse trop long"},
  };
  for (const auto& c : cases) {
    test::TlsStreamServer srv({.names = {kFilesHost}, .greeting = c.bytes});
    auto roots = parseRoots(srv.certs().ca.certPem);
    ASSERT_TRUE(roots);
    // This server has no attach step here, so the client is built directly from its authority and
    // address, with default timeouts.
    auto client = newHTTPClient(HTTPClientConfig{*roots, srv.address(), kFilesHost, {}});
    auto body = fetch(*client, "https://files.brindel.test/", within(10s), "manifest.json", kManifestLimit);
    EXPECT_EQ(errorText(body), "GET \"https://files.brindel.test/manifest.json\" : " + c.cause) << c.what;
  }
}

TEST(HTTPClient, SixteenConcurrentRequestsShareTheClientAndItsConnections) {
  // The 50 ms delay keeps the requests of a round open together, so that they really overlap.
  TlsServer srv([](const ServedRequest& r) { return Response{.body = "corps de " + r.target, .delay = 50ms}; });
  auto l = launcherFor(srv);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    // The vector gets its full size before the threads start, and each thread writes only its own
    // slot. No lock is needed as long as the results are read after the joins.
    std::vector<std::string> got(16);
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        auto b = fetch(*l->httpc, l->baseURL, within(20s), "f" + std::to_string(i), 4096);
        got[i] = b ? *b : b.error().message();
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], "corps de /f" + std::to_string(i));
  }
  // Two rounds of 16 make 32 requests. The connection count is only bounded, because a request
  // starting late may already reuse a connection freed within the first round.
  EXPECT_EQ(srv.requests().size(), 32u);
  // The second round found the first round's connections idle in the pool.
  EXPECT_LE(srv.connections(), 16);
}

// connections() counts every connection accepted so far, openConnections() those still open. Three
// fetches in a row share one; after the idle limit the next fetch must open a second.
TEST(HTTPClient, ReusesAConnectionAndClosesItWhenIdle) {
  TlsServer srv([](const ServedRequest&) { return Response{.body = "ok"}; });
  Timeouts t;
  t.idleConnection = 300ms;
  auto l = launcherFor(srv, t);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(*l->httpc, l->baseURL, within(10s), "a", 16));
  EXPECT_EQ(srv.connections(), 1);

  // Without any further request the idle connection is closed.
  for (int i = 0; i < 100 && srv.openConnections() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.openConnections(), 0);
  ASSERT_TRUE(fetch(*l->httpc, l->baseURL, within(10s), "a", 16));
  EXPECT_EQ(srv.connections(), 2);
}

// A connection can carry another request only once the previous body has been read to its end. The
// client reads a refused body up to kErrorBodyDrain and otherwise gives the connection up. The
// cases cover one byte over that bound, and a chunk of hexadecimal 8000, that is 32768 bytes.
TEST(HTTPClient, ARefusedAnswerKeepsItsConnectionOnlyWhenItsBodyIsSmall) {
  struct Case {
    const char* what;
    Response refused;
    int connections;  // after the refused request and one more
  } cases[] = {
      {"404 avec un petit corps", Response{.status = 404, .body = "introuvable"}, 1},
      {"404 sans corps", Response{.status = 404}, 1},
      {"404 avec un petit corps compressé", Response{.status = 404, .body = std::string(3000, 'n'), .gzip = true}, 1},
      {"404 en morceaux",
       Response{.status = 404, .headers = {{"Transfer-Encoding", "chunked"}}, .body = "5\r\nnulle\r\n0\r\n\r\n"}, 1},
      {"404 avec un grand corps", Response{.status = 404, .body = std::string(kErrorBodyDrain + 1, 'n')}, 2},
      {"404 en morceaux trop long",
       Response{.status = 404, .headers = {{"Transfer-Encoding", "chunked"}},
                .body = "8000\r\n" + std::string(0x8000, 'n') + "\r\n0\r\n\r\n"}, 2},
  };
  for (const auto& c : cases) {
    TlsServer srv([&](const ServedRequest& r) {
      if (r.target == "/launcher.json") return c.refused;
      return Response{.body = "{}"};
    });
    auto l = launcherFor(srv);
    auto missing = fetch(*l->httpc, l->baseURL, within(10s), "launcher.json", kDescriptionLimit);
    ASSERT_FALSE(missing) << c.what;
    // A 404 can be recognised by its sentinel as well as by its text, so callers need not parse
    // the message.
    EXPECT_TRUE(missing.error().is(errNotFound)) << c.what;
    EXPECT_EQ(missing.error().message(), "launcher.json : HTTP 404") << c.what;
    auto next = fetch(*l->httpc, l->baseURL, within(10s), "manifest.json", kManifestLimit);
    ASSERT_TRUE(next) << c.what << " : " << next.error().message();
    EXPECT_EQ(*next, "{}") << c.what;
    // One connection means the second fetch reused the first one's; two means the first was
    // dropped after the 404.
    EXPECT_EQ(srv.connections(), c.connections) << c.what;
  }
}

// The body stalls after 3 of its 11 bytes. Reading the rest only serves to keep the connection, so
// after errorBodyDrain the client gives up on it and still reports the 404, not a timeout.
TEST(HTTPClient, ARefusedAnswerWhoseSmallBodyStallsIsNotWaitedFor) {
  TlsServer srv([](const ServedRequest&) { return Response{.status = 404, .body = "introuvable", .stallAfter = 3}; });
  Timeouts t;
  t.errorBodyDrain = 200ms;
  auto l = launcherFor(srv, t);
  const auto start = Clock::now();
  auto missing = fetch(*l->httpc, l->baseURL, within(20s), "launcher.json", kDescriptionLimit);
  EXPECT_EQ(errorText(missing), "launcher.json : HTTP 404");
  // The bound is half the caller's 20 s deadline, so a client that waited for that deadline would
  // fail here.
  EXPECT_LT(Clock::now() - start, 10s);
}

// The two targets stall at different stages: one before the headers, the other after 1000 bytes of
// body. The deadline must end both with the same message.
TEST(HTTPClient, CallerDeadlineAndStopSignalEndASlowResponse) {
  TlsServer srv([](const ServedRequest& r) {
    if (r.target == "/lent-en-tetes") return Response{.body = "tard", .delay = 60s};
    return Response{.body = std::string(100000, 'x'), .stallAfter = 1000};
  });
  auto l = launcherFor(srv);

  auto start = Clock::now();
  auto slowHeaders = fetch(*l->httpc, l->baseURL, within(300ms), "lent-en-tetes", 4096);
  EXPECT_EQ(errorText(slowHeaders), "GET \"https://files.brindel.test/lent-en-tetes\" : délai dépassé");
  // The 1 MiB limit exceeds the 100,000-byte body, so only the deadline can end this fetch.
  auto slowBody = fetch(*l->httpc, l->baseURL, within(300ms), "lent-corps", 1 << 20);
  EXPECT_EQ(errorText(slowBody), "GET \"https://files.brindel.test/lent-corps\" : délai dépassé");

  // Contexts hold a pointer to the signal, so it must outlive the fetches and the thread that
  // raises it.
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.raise();
  });
  // No timeout is given here, so it is the signal, raised from another thread while the body is
  // stalled, that has to end the wait.
  auto stopped = fetch(*l->httpc, l->baseURL, Context{.stop = &stop}, "lent-corps", 1 << 20);
  stopper.join();
  EXPECT_EQ(errorText(stopped), "GET \"https://files.brindel.test/lent-corps\" : annulé");
  // The signal stays raised, so a request started afterwards is cancelled too, with the same
  // wording as one interrupted midway.
  EXPECT_EQ(errorText(fetch(*l->httpc, l->baseURL, Context{.stop = &stop}, "a", 16)), "GET \"https://files.brindel.test/a\" : annulé");
  // Generous: only a client that ignored both would wait for the server's 60 s.
  EXPECT_LT(Clock::now() - start, 20s);
}

// Each phase has its own limit, and the message names the phase in parentheses, which tells it
// apart from the caller's deadline. The 300 ms limits are far below the 20 s contexts, so they
// expire first.
TEST(HTTPClient, OwnTimeLimitsForTlsAndResponseHeaders) {
  // A listener that never accepts: the kernel completes TCP, nobody speaks TLS.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Timeouts t;
  t.tlsHandshake = 300ms;
  HTTPClient client({.roots = *parseRoots(test::makeTestCerts({kFilesHost}).ca.certPem), .server = "127.0.0.1:" + std::to_string(mute.local_endpoint().port()),
                     .filesHost = kFilesHost, .timeouts = t});
  HTTPClient::Request req{.url = "https://files.brindel.test/x", .ctx = within(20s)};
  Status err = client.get(req, [](int) { return Status{}; }, [](std::string_view) { return Status{}; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "GET \"https://files.brindel.test/x\" : délai dépassé (négociation TLS)");

  TlsServer srv([](const ServedRequest&) { return Response{.body = "tard", .delay = 60s}; });
  Timeouts h;
  // The handshake succeeds this time and the server holds its answer for 60 s, so only the wait
  // for the headers can run out.
  h.responseHeaders = 300ms;
  auto l = launcherFor(srv, h);
  EXPECT_EQ(errorText(fetch(*l->httpc, l->baseURL, within(20s), "manifest.json", 4096)),
            "GET \"https://files.brindel.test/manifest.json\" : délai dépassé (en-têtes de réponse)");
}

// Slashes separate segments and are kept, including doubled and trailing ones. Other bytes are
// escaped one at a time in uppercase hexadecimal: "é" is C3 A9 in UTF-8 and gives %C3%A9, and a
// lone FF byte gives %FF instead of being rejected. A percent sign becomes %25, so a name that is
// already escaped would be escaped again.
TEST(UrlPath, EscapesEachSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"maps/carte 1.swf", "maps/carte%201.swf"},
      {"x?y#z", "x%3Fy%23z"},
      {"a+b=c:d$e", "a+b=c:d$e"},
      {"é.txt", "%C3%A9.txt"},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"a//b/", "a//b/"},
      {"", ""},
      {"100%;x,y", "100%25%3Bx%2Cy"},
      {"\xff\x1f\x7f\"<>\\", "%FF%1F%7F%22%3C%3E%5C"},
      {"data/énigme ü/ça.xml", "data/%C3%A9nigme%20%C3%BC/%C3%A7a.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindel
