#include "game/dataserver.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>

#include "net/address.h"
#include "net/io_runtime.h"
#include "net/static_file.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Answer {
  unsigned status = 0;
  http::fields headers;
  std::string body;
};

// A plain connection that sends requests exactly as written.
class RawClient {
 public:
  explicit RawClient(const std::string& address) : socket_(io_) {
    auto hp = io::splitHostPort(address);
    socket_.connect({asio::ip::make_address(hp->host), static_cast<unsigned short>(std::stoi(hp->port))});
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  Answer receive(bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    boost::beast::error_code ec;
    http::read(socket_, buffer_, p, ec);
    if (ec) return {};
    auto res = p.release();
    Answer a{res.result_int(), {}, res.body()};
    for (const auto& f : res) a.headers.set(f.name_string(), f.value());
    return a;
  }

  // True when the server closed the connection (reads end), waiting at most `within`.
  bool closedBy(std::chrono::milliseconds within) {
    socket_.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + within;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      socket_.read_some(asio::buffer(&c, 1), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec != asio::error::would_block) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& extra = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + host + "\r\n";
  return r + extra + "\r\n";
}

class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeText(dir_ / "state.json", "{}");  // the base folder, two levels above data
    test::writeText(data("lang/versions_fr.txt"), "lang,fr,1.29\n");
    test::writeText(data("inside.txt"), "dedans");
    test::writeText(data("maps/x.part"), "à moitié");
    test::writeText(data("hundred.bin"), std::string(100, 'h').replace(0, 10, "0123456789"));
  }

  std::string data(const std::string& rel = "") const { return dir_ / ("client/data/" + rel); }

  std::string start(Timeouts t = {}) {
    auto l = startDataServer("127.0.0.1:0", data(), log_, t);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
    if (!l) return "";
    listener_ = std::move(*l);
    return listener_->address();
  }

  test::TempDir dir_;
  std::shared_ptr<Logger> log_ = Logger::memory();
  std::unique_ptr<Listener> listener_;
};

TEST_F(DataServerTest, AnswersEachKindOfRequest) {
  const std::string addr = start();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const std::string ims = httpDate(statPath(data("hundred.bin"))->mtimeNs / 1'000'000'000);
  const std::string notFound = "404 page not found\n";
  const std::string lang = "lang,fr,1.29\n";

  struct Case {
    const char* what;
    std::string raw;
    unsigned status;
    std::string body;  // "*" : not checked
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  const std::vector<Case> cases = {
      {"language file", request("GET", "/lang/versions_fr.txt", addr), 200, lang,
       {{"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "13"}}},
      {"query string ignored", request("GET", "/lang/versions_fr.txt?wtf=0", addr), 200, lang},
      {"host in capitals", request("GET", "/lang/versions_fr.txt", "LOCALHOST:" + port), 200, lang},
      {"bare localhost", request("GET", "/lang/versions_fr.txt", "localhost"), 200, lang},
      {"bare 127.0.0.1", request("GET", "/lang/versions_fr.txt", "127.0.0.1"), 200, lang},
      {"foreign host", request("GET", "/lang/versions_fr.txt", "example.com"), 404, notFound},
      {"other loopback address", request("GET", "/lang/versions_fr.txt", "127.0.0.2:" + port), 404, notFound},
      {"IPv6 loopback", request("GET", "/lang/versions_fr.txt", "[::1]:" + port), 404, notFound},
      {"look-alike host", request("GET", "/lang/versions_fr.txt", "localhost.example.com"), 404, notFound},
      {"no host (HTTP/1.0)", "GET /lang/versions_fr.txt HTTP/1.0\r\n\r\n", 404, notFound},
      {"two hosts", request("GET", "/lang/versions_fr.txt", addr, "Host: " + addr + "\r\n"), 400, "*"},
      {"absolute form, foreign host", request("GET", "http://evil.example/lang/versions_fr.txt", addr), 404, notFound},
      {"absolute form, loopback", request("GET", "http://localhost:" + port + "/lang/versions_fr.txt", addr), 200, lang},
      {"POST", request("POST", "/lang/versions_fr.txt", addr, "Content-Length: 2\r\n") + "ab", 405,
       "méthode non permise\n",
       {{"Allow", "GET, HEAD"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"}}},
      {"lower-case get", request("get", "/lang/versions_fr.txt", addr), 405, "méthode non permise\n"},
      {"OPTIONS", request("OPTIONS", "*", addr), 405, "méthode non permise\n"},
      {"climbing out stays inside", request("GET", "/../../state.json", addr), 404, notFound},
      {"climbing back in", request("GET", "/maps/../inside.txt", addr), 200, "dedans"},
      {"encoded dots", request("GET", "/lang/%2e%2e/inside.txt", addr), 200, "dedans"},
      {"encoded backslash", request("GET", "/lang%5Cversions_fr.txt", addr), 404, notFound},
      {"colon", request("GET", "/lang/versions_fr.txt:stream", addr), 404, notFound},
      {"temporary file", request("GET", "/maps/x.part", addr), 404, notFound},
      {"folder", request("GET", "/lang", addr), 404, notFound},
      {"folder with slash", request("GET", "/lang/", addr), 404, notFound},
      {"root", request("GET", "/", addr), 404, notFound},
      {"missing file", request("GET", "/lang/versions_en.txt", addr), 404, notFound},
      {"malformed escape", request("GET", "/lang/%zz", addr), 400, "*"},
      {"first 10 of 100", request("GET", "/hundred.bin", addr, "Range: bytes=0-9\r\n"), 206, "0123456789",
       {{"Content-Range", "bytes 0-9/100"}, {"Cache-Control", "no-store"}}},
      {"unsatisfiable range", request("GET", "/hundred.bin", addr, "Range: bytes=100-\r\n"), 416, "",
       {{"Content-Range", "bytes */100"}}},
      {"not modified", request("GET", "/hundred.bin", addr, "If-Modified-Since: " + ims + "\r\n"), 304, "",
       {{"Cache-Control", "no-store"}}},
      {"oversized headers", request("GET", "/lang/versions_fr.txt", addr, "X-Big: " + std::string(9000, 'a') + "\r\n"),
       431, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(addr);
    client.send(c.raw);
    auto a = client.receive();
    EXPECT_EQ(a.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
    for (const auto& [k, v] : c.headers) EXPECT_EQ(a.headers[k], v) << k;
  }
}

// A request of exactly `size` bytes of header block (request line, fields, blank line).
std::string headerBlockOf(std::size_t size, const std::string& host) {
  const std::string bare = request("GET", "/inside.txt", host, "X-Pad: \r\n");
  return request("GET", "/inside.txt", host, "X-Pad: " + std::string(size - bare.size(), 'p') + "\r\n");
}

// What a request may not reach: another host's name, a second Host, a NUL, a header block
// past its limit however it arrives, and a file outside the data folder through a link.
TEST_F(DataServerTest, HostRulesAndLinksOutOfTheFolder) {
  const std::string addr = start();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const std::string notFound = "404 page not found\n";
  namespace fs = std::filesystem;
  test::writeText(dir_ / "outside/secret.txt", "secret");
  fs::create_symlink(dir_ / "outside/secret.txt", data("absolute.txt"));
  fs::create_symlink("../../outside/secret.txt", data("relative.txt"));
  fs::create_symlink(dir_ / "outside", data("outdir"));
  fs::create_symlink("../inside.txt", data("lang/inside-link.txt"));
  fs::create_symlink(dir_ / "nowhere.txt", data("dangling.txt"));

  struct Case {
    const char* what;
    std::string raw;
    unsigned status;
    std::string body = "*";  // "*" : not checked
    std::size_t pieces = 1;  // the request sent in this many writes, a pause between them
  };
  const std::vector<Case> cases = {
      {"absolute form, foreign authority", request("GET", "http://evil.example/inside.txt", addr), 404, notFound},
      {"absolute form, foreign authority with port",
       request("GET", "http://evil.example:" + port + "/inside.txt", "127.0.0.1"), 404, notFound},
      {"absolute form, loopback authority wins over Host", request("GET", "http://127.0.0.1:" + port + "/inside.txt", "evil.example"),
       200, "dedans"},
      {"absolute form, localhost authority", request("GET", "HTTP://LOCALHOST/inside.txt", addr), 200, "dedans"},
      {"two Host headers, both loopback", request("GET", "/inside.txt", addr, "Host: localhost\r\n"), 400},
      {"two Host headers, one foreign", request("GET", "/inside.txt", "evil.example", "Host: " + addr + "\r\n"), 400},
      {"escaped NUL", request("GET", "/inside.txt%00.png", addr), 404, notFound},
      {"escaped NUL alone", request("GET", "/%00", addr), 404, notFound},
      {"header block of 8,192 bytes", headerBlockOf(8192, addr), 200, "dedans"},
      {"header block of 8,193 bytes", headerBlockOf(8193, addr), 431},
      {"header block of 8,192 bytes in pieces", headerBlockOf(8192, addr), 200, "dedans", 9},
      {"header block of 8,193 bytes in pieces", headerBlockOf(8193, addr), 431, "*", 9},
      {"link to an outside file, absolute", request("GET", "/absolute.txt", addr), 404, notFound},
      {"link to an outside file, relative", request("GET", "/relative.txt", addr), 404, notFound},
      {"file in a linked outside folder", request("GET", "/outdir/secret.txt", addr), 404, notFound},
      {"link that stays inside", request("GET", "/lang/inside-link.txt", addr), 200, "dedans"},
      {"dangling link", request("GET", "/dangling.txt", addr), 404, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(addr);
    const std::size_t step = (c.raw.size() + c.pieces - 1) / c.pieces;
    for (std::size_t at = 0; at < c.raw.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client.send(c.raw.substr(at, step));
    }
    auto a = client.receive();
    EXPECT_EQ(a.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
  }
  EXPECT_EQ(test::readText(dir_ / "outside/secret.txt"), "secret");
}

TEST_F(DataServerTest, HeadAndKeepAliveOnOneConnection) {
  RawClient client(start());
  client.send(request("HEAD", "/lang/versions_fr.txt", "127.0.0.1") + request("GET", "/inside.txt", "localhost"));
  auto head = client.receive(true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["Content-Length"], "13");
  EXPECT_EQ(head.body, "");
  auto get = client.receive();
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "dedans");
}

TEST_F(DataServerTest, SlowAndIdleConnectionsAreClosed) {
  Timeouts t;
  t.dataHeaderRead = std::chrono::milliseconds(200);
  t.dataRequestRead = std::chrono::milliseconds(400);
  t.dataIdle = std::chrono::milliseconds(300);
  const std::string addr = start(t);

  RawClient slow(addr);
  slow.send("GET /inside.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // the headers never end
  EXPECT_TRUE(slow.closedBy(std::chrono::seconds(3)));

  RawClient idle(addr);
  idle.send(request("GET", "/inside.txt", "127.0.0.1"));
  EXPECT_EQ(idle.receive().status, 200u);
  EXPECT_TRUE(idle.closedBy(std::chrono::seconds(3)));

  // A connection that waits before its first byte has only the header limit.
  RawClient silent(addr);
  EXPECT_TRUE(silent.closedBy(std::chrono::seconds(3)));
}

TEST_F(DataServerTest, ServesConnectionsConcurrently) {
  const std::string addr = start();
  RawClient first(addr);
  first.send("GET /inside.txt HTTP/1.1\r\n");  // unfinished: holds its connection
  RawClient second(addr);
  second.send(request("GET", "/inside.txt", "127.0.0.1"));
  EXPECT_EQ(second.receive().body, "dedans");
}

TEST_F(DataServerTest, CloseStopsAcceptingSilentlyButLetsOpenConnectionsFinish) {
  const std::string addr = start();
  RawClient open(addr);
  open.send(request("GET", "/inside.txt", "127.0.0.1"));
  EXPECT_EQ(open.receive().status, 200u);

  listener_->close();
  EXPECT_THROW(RawClient{addr}, boost::system::system_error);
  open.send(request("GET", "/inside.txt", "127.0.0.1"));
  EXPECT_EQ(open.receive().body, "dedans");

  // The port is free again at once, for the next preparation.
  auto again = startDataServer(addr, data(), log_);
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().message());
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(DataServerTest, StartFailures) {
  const std::string missing = dir_ / "client/nodata";
  auto none = startDataServer("127.0.0.1:0", missing, log_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "dossier data du client introuvable : " + missing);

  auto file = startDataServer("127.0.0.1:0", data("inside.txt"), log_);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "dossier data du client introuvable : " + data("inside.txt"));

  const std::string addr = start();
  auto taken = startDataServer(addr, data(), log_);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "écoute sur " + addr + " : adresse déjà utilisée");

  auto open = startDataServer("0.0.0.0:0", data(), log_);
  EXPECT_FALSE(open.ok());
}

TEST_F(DataServerTest, SelfTest) {
  const std::string addr = start();
  auto ok = selfTestData(addr);
  EXPECT_FALSE(ok.has_value()) << ok->message();

  struct Case {
    const char* what;
    std::optional<std::string> content;  // absent: no language file
    std::string error;
  } cases[] = {
      {"wrong content", "bonjour\n", "HTTP 200, contenu \"bonjour\\n\""},
      {"long wrong content, first 60 bytes", std::string(100, 'x'), "HTTP 200, contenu \"" + std::string(60, 'x') + "\""},
      {"missing file", std::nullopt, "HTTP 404, contenu \"404 page not found\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(data("lang/versions_fr.txt"));
    if (c.content) test::writeText(data("lang/versions_fr.txt"), *c.content);
    auto err = selfTestData(addr);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.error);
  }

  // Far into a large file: only the first 64 KiB are read, the rest does not count.
  test::writeText(data("lang/versions_fr.txt"), std::string(70'000, ' ') + "lang,fr,");
  EXPECT_TRUE(selfTestData(addr).has_value());
  test::writeText(data("lang/versions_fr.txt"), std::string(65'000, ' ') + "lang,fr,");
  EXPECT_FALSE(selfTestData(addr).has_value());
}

TEST_F(DataServerTest, SelfTestConnectionFailures) {
  // Nobody listening.
  std::string closedAddr;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedAddr = io::endpointText(a.local_endpoint());
  }
  auto refused = selfTestData(closedAddr);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->message().find("connexion refusée"), std::string::npos) << refused->message();

  // Accepts and never answers: the whole request has its time limit.
  asio::io_context io;
  tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  Timeouts t;
  t.selfTestData = std::chrono::milliseconds(300);
  auto silent = selfTestData(io::endpointText(mute.local_endpoint()), t);
  ASSERT_TRUE(silent.has_value());
  EXPECT_NE(silent->message().find("délai dépassé"), std::string::npos) << silent->message();
}

}  // namespace
}  // namespace brindel
