#include "server.h"


#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "file_service.h"
#include "net/http_session.h"
#include "net/accept_loop.h"
#include "net/address.h"
#include "net/io_runtime.h"
#include "net/net_error.h"

namespace brindel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTime = 10s;
constexpr auto kRequestTime = 60s;    // idle keep-alive connection or one request's headers
constexpr auto kWriteProgress = 60s;  // each piece of an answer; archives take minutes in all
constexpr auto kShutdownTime = 5s;
constexpr std::size_t kHeaderLimit = 16'384;
constexpr std::uint64_t kBodyLimit = 65'536;

enum class Service { Files, Realm, Game };

struct Shared {
  Config cfg;
  LogFn log;
  std::shared_ptr<const SessionConfig> files;
};

// One line per answer: method, target, status, body bytes sent ("-" for an unreadable request),
// and the range asked for, if any ("bytes=0-99").
std::shared_ptr<const SessionConfig> fileSessions(const Config& cfg, const LogFn& log) {
  auto s = std::make_shared<SessionConfig>();
  s->limits = SessionLimits{.headerBlock = kHeaderLimit,
                            .bodyLimit = kBodyLimit,
                            .headerRead = kRequestTime,
                            .requestRead = kRequestTime,
                            .write = kWriteProgress,
                            .idle = kRequestTime,
                            .writeProgress = true};
  s->answer = [www = cfg.www](const http::request_header<>& req) { return fileAnswer(req, www); };
  s->answered = [log](const http::request_header<>* req, const StaticResponse& res, std::uint64_t bytes) {
    const auto asked = req ? (*req)[http::field::range] : decltype((*req)[http::field::range]){};
    const std::string range(asked.data(), asked.size());
    log(req ? fmt::format("{} {} {} {}{}{}", std::string(req->method_string()), std::string(req->target()),
                          res.result_int(), bytes, range.empty() ? "" : " ", range)
            : fmt::format("- - {} {}", res.result_int(), bytes));
  };
  return s;
}

std::optional<Service> serviceFor(const Config& cfg, std::string_view name) {
  if (equalsAsciiNoCase(name, cfg.filesHost)) return Service::Files;
  if (equalsAsciiNoCase(name, cfg.realmHost)) return Service::Realm;
  if (equalsAsciiNoCase(name, cfg.gameHost)) return Service::Game;
  return std::nullopt;
}

// The host name of the ClientHello's server_name extension, when it has one.
std::optional<std::string> helloServerName(SSL* s) {
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (!SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &len) || len < 5) return std::nullopt;
  const std::size_t list = static_cast<std::size_t>(p[0]) << 8 | p[1];
  if (list + 2 != len || p[2] != TLSEXT_NAMETYPE_host_name) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(p[3]) << 8 | p[4];
  if (n == 0 || n + 5 > len) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p + 5), n);
}

// Refuses, before any certificate is sent, a handshake for a name that no service owns.
int onClientHello(SSL* s, int* alert, void* arg) {
  const auto* shared = static_cast<const Shared*>(arg);
  auto name = helloServerName(s);
  if (name && serviceFor(shared->cfg, *name)) return SSL_CLIENT_HELLO_SUCCESS;
  shared->log(name ? fmt::format("négociation TLS refusée : nom {} inconnu", quote(*name))
                   : std::string("négociation TLS refusée : aucun nom de serveur demandé"));
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_CLIENT_HELLO_ERROR;
}

std::string opensslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "erreur inconnue";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("code {}", code);
}

Result<std::unique_ptr<ssl::context>> makeTLS(const Shared& shared) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  if (SSL_CTX_set1_groups_list(c, kTlsGroups) != 1)
    return Error(fmt::format("groupes d'échange de clés TLS indisponibles : {}", opensslText()));
  if (SSL_CTX_use_certificate_chain_file(c, shared.cfg.cert.c_str()) != 1)
    return Error(fmt::format("certificat {} illisible : {}", shared.cfg.cert, opensslText()));
  const bool keyLoaded = SSL_CTX_use_PrivateKey_file(c, shared.cfg.key.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!keyLoaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH)
    return Error(fmt::format("clé privée {} illisible : {}", shared.cfg.key, opensslText()));
  if (!keyLoaded || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return Error(fmt::format("la clé {} ne correspond pas au certificat {}", shared.cfg.key, shared.cfg.cert));
  }
  SSL_CTX_set_client_hello_cb(c, onClientHello, const_cast<Shared*>(&shared));
  return ctx;
}

std::string randomLoginKey() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  std::string key;
  for (auto b : raw) key += static_cast<char>('a' + b % 26);
  return key;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ssl::context& tls, std::shared_ptr<const Shared> shared)
      : stream_(std::move(socket), tls), shared_(std::move(shared)) {}

  void start() {
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTime);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](const error_code& ec) { self->onHandshake(ec); });
  }

 private:
  void onHandshake(const error_code& ec) {
    if (ec) return;  // refused names are logged by the hello callback; scanners are not
    const char* name = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
    auto service = name ? serviceFor(shared_->cfg, name) : std::nullopt;
    if (!service) return;
    switch (*service) {
      case Service::Files:
        beast::get_lowest_layer(stream_).expires_never();
        serveStream(std::move(stream_), closeFiles, shared_->files);
        return;
      case Service::Realm:
        greeting_ = "HC" + (shared_->cfg.loginKey.empty() ? randomLoginKey() : shared_->cfg.loginKey) + "\n";
        beast::get_lowest_layer(stream_).expires_never();
        asio::async_write(stream_, asio::buffer(greeting_),
                          [self = shared_from_this()](const error_code& e, std::size_t) {
                            if (!e) self->echo();
                          });
        return;
      case Service::Game:
        beast::get_lowest_layer(stream_).expires_never();
        echo();
        return;
    }
  }

  // The stream services: what comes in goes back, byte for byte.
  void echo() {
    stream_.async_read_some(asio::buffer(echo_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) return self->shutdown();
      asio::async_write(self->stream_, asio::buffer(self->echo_.data(), n),
                        [self](const error_code& e, std::size_t) {
                          if (!e) self->echo();
                        });
    });
  }

  void shutdown() {
    beast::get_lowest_layer(stream_).expires_after(kShutdownTime);
    stream_.async_shutdown([self = shared_from_this()](const error_code&) {
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  static void closeFiles(std::shared_ptr<TlsStream> s) {
    beast::get_lowest_layer(*s).expires_after(kShutdownTime);
    s->async_shutdown([s](const error_code&) {
      error_code ignored;
      beast::get_lowest_layer(*s).socket().close(ignored);
    });
  }

  TlsStream stream_;
  std::shared_ptr<const Shared> shared_;
  std::string greeting_;
  std::array<char, 16384> echo_{};
};

}  // namespace

struct Server::Impl {
  std::shared_ptr<const Shared> shared;
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  asio::signal_set signals{io};
  std::vector<std::thread> threads;
  std::string address;

  explicit Impl(int n) : io(n) {}

  void accept() {
    acceptor->async_accept(asio::make_strand(io), [this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) {
        // An answer's head and body are separate TLS records: without this, the body's last
        // small segment waits for the client's delayed acknowledgement (40 ms a request).
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(std::move(socket), *tls, shared)->start();
      } else shared->log(fmt::format("acceptation d'une connexion : {}", io::netText(ec)));
      accept();
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

Result<std::unique_ptr<Server>> Server::start(const Config& cfg, LogFn log) {
  auto info = statPath(cfg.www);
  if (!info) return errorf("dossier publié : {}", info.error());
  if (!info->isDir) return Error(fmt::format("dossier publié : {} n'est pas un dossier", cfg.www));

  const int n = cfg.threads > 0 ? cfg.threads
                                : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  auto impl = std::make_unique<Impl>(n);
  impl->shared = std::make_shared<const Shared>(Shared{cfg, log, fileSessions(cfg, log)});
  auto tls = makeTLS(*impl->shared);
  if (!tls) return tls.error();
  impl->tls = std::move(*tls);

  auto acceptor = io::listenTCP(impl->io.get_executor(), cfg.listen);
  if (!acceptor) return acceptor.error();
  impl->acceptor.emplace(std::move(*acceptor));
  impl->address = io::endpointText(impl->acceptor->local_endpoint());

  impl->signals.add(SIGINT);
  impl->signals.add(SIGTERM);
  Impl* raw = impl.get();
  impl->signals.async_wait([raw](const error_code& ec, int) {
    if (ec) return;
    raw->shared->log("arrêt demandé");
    error_code ignored;
    raw->acceptor->close(ignored);
    raw->io.stop();
  });
  impl->accept();
  for (int i = 0; i < n; ++i) impl->threads.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const { return impl_->address; }

void Server::wait() {
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

void Server::stop() {
  asio::post(impl_->io, [raw = impl_.get()] {
    error_code ignored;
    raw->acceptor->close(ignored);
    raw->signals.cancel(ignored);
    raw->io.stop();
  });
}

}  // namespace brindel::server
