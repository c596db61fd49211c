// brindel-server, the real program: one TLS port, the service chosen by the server name.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace brindel::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string kFiles = "files.brindel.test", kRealm = "realm.brindel.test", kGame = "game.brindel.test";

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(std::filesystem::exists(BRINDEL_TEST_SERVER)) << "brindel-server n'est pas construit";
    certs_ = new TestCerts(makeTestCerts({kFiles, kRealm, kGame}));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    writeText(dir_ / "pki/server.crt", certs_->server.certPem + certs_->ca.certPem);
    writeText(dir_ / "pki/server.key", certs_->server.keyPem);
    writeText(dir_ / "www/manifest.json", "{\"version\":1}");
    writeText(dir_ / "www/client/data/lang/versions_fr.txt", "lang,fr,1.29\n");
    writeText(dir_ / "www/private/signing.key", "secret");
    writeText(dir_ / "www/.env", "secret");
    writeText(dir_ / "www/server.key", "secret");
  }

  // Starts the server on an ephemeral port; returns the port from its ready line.
  unsigned short start(std::vector<std::string> extra = {}, const std::string& www = {}) {
    std::vector<std::string> argv = {BRINDEL_TEST_SERVER, "--www", www.empty() ? dir_ / "www" : www, "--cert",
                                     dir_ / "pki/server.crt", "--key",   dir_ / "pki/server.key",
                                     "--listen",              "127.0.0.1:0", "--files-host", "FILES.brindel.test",
                                     "--realm-host",          kRealm,        "--game-host",  kGame};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Child>(argv);
    EXPECT_TRUE(server_->waitFor("\n", std::chrono::seconds(20))) << server_->output();
    std::smatch m;
    const std::string out = server_->output();
    static const std::regex ready("^prêt sur 127\\.0\\.0\\.1:(\\d+)\n");
    EXPECT_TRUE(std::regex_search(out, m, ready)) << out;
    return m.empty() ? 0 : static_cast<unsigned short>(std::stoi(m[1]));
  }

  struct Conn {
    asio::io_context io;
    ssl::context ctx{ssl::context::tls_client};
    std::optional<ssl::stream<tcp::socket>> s;
  };

  // A TLS connection that trusts the test authority and sends `sni` (none when empty).
  std::unique_ptr<Conn> connect(unsigned short port, const std::string& sni, boost::system::error_code& ec) {
    auto c = std::make_unique<Conn>();
    c->ctx.add_certificate_authority(asio::buffer(certs_->ca.certPem));
    c->ctx.set_verify_mode(ssl::verify_peer);
    c->s.emplace(c->io, c->ctx);
    c->s->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    if (!sni.empty()) {
      SSL_set_tlsext_host_name(c->s->native_handle(), sni.c_str());
      c->s->set_verify_callback(ssl::host_name_verification(sni));
    }
    c->s->handshake(ssl::stream_base::client, ec);
    return c;
  }

  std::unique_ptr<Conn> connectOk(unsigned short port, const std::string& sni) {
    boost::system::error_code ec;
    auto c = connect(port, sni, ec);
    EXPECT_FALSE(ec) << sni << " : " << ec.message();
    return c;
  }

  static http::response<http::string_body> get(Conn& c, const std::string& target,
                                               std::vector<std::pair<std::string, std::string>> headers = {},
                                               http::verb method = http::verb::get) {
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, kFiles);
    for (auto& [k, v] : headers) req.set(k, v);
    http::write(*c.s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    if (method == http::verb::head) p.skip(true);
    http::read(*c.s, buf, p);
    return p.release();
  }

  TempDir dir_;
  std::unique_ptr<Child> server_;
  static TestCerts* certs_;
};

TestCerts* ServerTest::certs_ = nullptr;

TEST_F(ServerTest, FilesHostServesTheFolderOverOneConnection) {
  auto port = start();
  auto c = connectOk(port, kFiles);

  struct Case {
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/manifest.json", {}, 200, "{\"version\":1}"},
      {http::verb::get, "/client/data/lang/versions_fr.txt?wtf=0", {}, 200, "lang,fr,1.29\n"},
      {http::verb::get, "/client/data/lang/versions_fr.txt", {{"Range", "bytes=0-7"}}, 206, "lang,fr,"},
      {http::verb::get, "/client/data/lang/versions_fr.txt", {{"Range", "bytes=50-"}}, 416, ""},
      {http::verb::head, "/manifest.json", {}, 200, ""},
      {http::verb::get, "/client/%2E%2E/%2E%2E/manifest.json", {}, 200, "{\"version\":1}"},
      {http::verb::get, "/", {}, 404, "404 page not found\n"},
      {http::verb::get, "/client", {}, 404, "404 page not found\n"},
      {http::verb::get, "/missing.txt", {}, 404, "404 page not found\n"},
      {http::verb::get, "/private/signing.key", {}, 404, "404 page not found\n"},
      {http::verb::get, "/PRIVATE/signing.key", {}, 404, "404 page not found\n"},
      {http::verb::get, "/.env", {}, 404, "404 page not found\n"},
      {http::verb::get, "/server.key", {}, 404, "404 page not found\n"},
      {http::verb::get, "/%zz", {}, 400, "requête invalide\n"},
      {http::verb::post, "/manifest.json", {}, 405, "méthode non permise\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(http::to_string(k.method)) + " " + k.target);
    auto res = get(*c, k.target, k.headers, k.method);
    EXPECT_EQ(res.result_int(), k.status);
    EXPECT_EQ(res.body(), k.body);
    if (k.status == 405) {
      EXPECT_EQ(res[http::field::allow], "GET, HEAD");
    }
    if (k.method == http::verb::head) {
      EXPECT_EQ(res[http::field::content_length], "13");
    }
  }
  EXPECT_TRUE(server_->waitFor("GET /manifest.json 200 13")) << server_->output();
  EXPECT_TRUE(server_->waitFor("GET /private/signing.key 404 19")) << server_->output();
  EXPECT_TRUE(server_->waitFor("HEAD /manifest.json 200 0")) << server_->output();
}

// The published folder is a link that a publication switches in one rename: every request
// resolves it anew, on a kept connection too, and an answer under way ends with the bytes it
// began with, even once its generation is deleted.
TEST_F(ServerTest, APublicationSwitchedUnderTheServerIsServedFromItsNextRequest) {
  namespace fs = std::filesystem;
  const std::string big(8 << 20, 'a');
  writeText(dir_ / "gens/1/manifest.json", "un");
  writeText(dir_ / "gens/1/packs/big.zip", big);
  writeText(dir_ / "gens/2/manifest.json", "deux");
  writeText(dir_ / "gens/2/packs/big.zip", std::string(big.size(), 'b'));
  fs::create_directory_symlink("gens/1", dir_ / "site");
  auto port = start({}, dir_ / "site");
  ASSERT_NE(port, 0);
  auto c = connectOk(port, kFiles);
  auto reading = connectOk(port, kFiles);
  EXPECT_EQ(get(*c, "/manifest.json").body(), "un");

  // The archive's answer begins, then the link moves and the old generation goes.
  http::request<http::empty_body> req{http::verb::get, "/packs/big.zip", 11};
  req.set(http::field::host, kFiles);
  http::write(*reading->s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(big.size() + 1);
  http::read_header(*reading->s, buf, p);
  fs::create_directory_symlink("gens/2", dir_ / "site.new");
  fs::rename(dir_ / "site.new", dir_ / "site");
  fs::remove_all(dir_ / "gens/1");

  EXPECT_EQ(get(*c, "/manifest.json").body(), "deux");
  http::read(*reading->s, buf, p);
  EXPECT_EQ(p.get().body() == big, true) << "an answer under way must end with the file it began with";
  EXPECT_EQ(get(*reading, "/packs/big.zip").body()[0], 'b');
}

TEST_F(ServerTest, RealmGreetsThenEchoesAndGameEchoes) {
  auto port = start({"--login-key", "clef-de-test"});
  auto realm = connectOk(port, kRealm);
  std::string got;
  asio::read_until(*realm->s, asio::dynamic_buffer(got), '\n');
  EXPECT_EQ(got, "HCclef-de-test\n");
  asio::write(*realm->s, asio::buffer(std::string("AxPseudo\n")));
  std::string echo(9, '\0');
  asio::read(*realm->s, asio::buffer(echo));
  EXPECT_EQ(echo, "AxPseudo\n");

  auto game = connectOk(port, kGame);
  asio::write(*game->s, asio::buffer(std::string("GA1\n")));
  std::string back(4, '\0');
  asio::read(*game->s, asio::buffer(back));
  EXPECT_EQ(back, "GA1\n");
}

TEST_F(ServerTest, RandomLoginKeyPerConnection) {
  auto port = start();
  std::string first, second;
  auto a = connectOk(port, kRealm);
  asio::read_until(*a->s, asio::dynamic_buffer(first), '\n');
  auto b = connectOk(port, kRealm);
  asio::read_until(*b->s, asio::dynamic_buffer(second), '\n');
  EXPECT_TRUE(std::regex_match(first, std::regex("HC[a-z]{32}\n"))) << first;
  EXPECT_NE(first, second);
}

TEST_F(ServerTest, UnknownOrMissingNameIsRefusedInTheHandshake) {
  auto port = start();
  for (const std::string sni : {"other.brindel.test", ""}) {
    SCOPED_TRACE(sni);
    boost::system::error_code ec;
    connect(port, sni, ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_TRUE(server_->waitFor("négociation TLS refusée : nom \"other.brindel.test\" inconnu")) << server_->output();
  EXPECT_TRUE(server_->waitFor("négociation TLS refusée : aucun nom de serveur demandé")) << server_->output();
}

TEST_F(ServerTest, StopsOnSigterm) {
  start();
  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
  EXPECT_TRUE(server_->waitFor("serveur arrêté")) << server_->output();
}

TEST_F(ServerTest, CommandLineAndStartFailures) {
  auto usage = run({BRINDEL_TEST_SERVER, "--www", dir_ / "www"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("option --cert manquante"), std::string::npos) << usage.err;

  const std::vector<std::string> base = {BRINDEL_TEST_SERVER, "--listen",   "127.0.0.1:0", "--files-host",
                                         kFiles,              "--realm-host", kRealm,      "--game-host",
                                         kGame};
  auto with = [&](std::vector<std::string> more) {
    auto argv = base;
    argv.insert(argv.end(), more.begin(), more.end());
    return run(argv);
  };
  auto noWww = with({"--www", dir_ / "absent", "--cert", dir_ / "pki/server.crt", "--key", dir_ / "pki/server.key"});
  EXPECT_EQ(noWww.status, 1);
  EXPECT_NE(noWww.err.find("dossier publié"), std::string::npos) << noWww.err;

  writeText(dir_ / "pki/other.key", makeTestCerts({"x.test"}).server.keyPem);
  auto wrongKey = with({"--www", dir_ / "www", "--cert", dir_ / "pki/server.crt", "--key", dir_ / "pki/other.key"});
  EXPECT_EQ(wrongKey.status, 1);
  EXPECT_NE(wrongKey.err.find("ne correspond pas au certificat"), std::string::npos) << wrongKey.err;
  EXPECT_EQ(wrongKey.err.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace brindel::test
