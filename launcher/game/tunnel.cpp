#include "game/tunnel.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/text.h"
#include "net/accept_loop.h"
#include "net/address.h"
#include "net/io_runtime.h"
#include "net/net_error.h"
#include "platform/platform.h"

namespace brindel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

struct TunnelTLS {
  // OpenSSL only reads a context once connections use it; asio's stream wants it non-const.
  mutable ssl::context ctx{ssl::context::tls_client};
  std::string serverName;
  bool nameIsAddress = false;
};

Result<std::shared_ptr<const TunnelTLS>> makeTunnelTLS(const Roots& roots, const std::string& serverName) {
  auto t = std::make_shared<TunnelTLS>();
  t->serverName = serverName;
  SSL_CTX* c = t->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return Error("TLS 1.3 indisponible dans la bibliothèque TLS");
  // Idle relays are common (a game sits in menus); let OpenSSL drop their buffers.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set1_groups_list(c, kTlsGroups) != 1)
    return Error("groupes d'échange de clés TLS indisponibles");

  error_code ec;
  if (roots.pem.empty()) return Error("aucune autorité de confiance pour le tunnel");
  t->ctx.add_certificate_authority(asio::buffer(roots.pem), ec);
  if (ec) return Error(fmt::format("autorité de confiance du tunnel illisible : {}", io::netText(ec)));
  t->ctx.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error(fmt::format("réglages TLS du tunnel : {}", io::netText(ec)));

  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(c);
  asio::ip::make_address(serverName, ec);
  t->nameIsAddress = !ec;
  int ok = t->nameIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
  if (ok != 1 || serverName.empty()) return Error(fmt::format("nom TLS invalide {}", quote(serverName)));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return std::shared_ptr<const TunnelTLS>(std::move(t));
}

namespace {

// What every connection of one tunnel shares.
struct TunnelConfig {
  std::string destination;
  io::HostPort dest;
  std::optional<tcp::endpoint> numeric;  // no name lookup when the address is already one
  std::shared_ptr<const TunnelTLS> tls;
  std::shared_ptr<Logger> log;
  Millis connectLimit;
};

std::string verifyText(long result, const std::string& name) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return fmt::format("il ne vaut pas pour le nom {}", name);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "il n'est pas signé par l'autorité embarquée";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "il a expiré";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "il n'est pas encore valable";
    default: return fmt::format("erreur de vérification {} ({})", result, X509_verify_cert_error_string(result));
  }
}

// One accepted connection and its TLS connection to the server. Every handler runs on
// the one thread of the connection's context, so the two copying directions and the
// deadline never race.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(tcp::socket client, std::shared_ptr<const TunnelConfig> cfg)
      : client_(std::move(client)),
        cfg_(std::move(cfg)),
        server_(client_.get_executor(), cfg_->tls->ctx),
        resolver_(client_.get_executor()),
        deadline_(client_.get_executor()) {
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Relay() {
    // The last relay of a crowd (a game that ends, a reconnection storm) gives the crowd's
    // memory back: the heap profile shows none of it held, yet the C library kept it.
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) releaseFreeMemory();
  }

  void start() {
    auto self = shared_from_this();
    deadline_.expires_after(cfg_->connectLimit);
    deadline_.async_wait([self](error_code ec) {
      if (!ec) self->onDeadline();
    });
    if (cfg_->numeric) {
      server_.lowest_layer().async_connect(*cfg_->numeric, [self](error_code ec) { self->onConnected(ec); });
      return;
    }
    resolver_.async_resolve(cfg_->dest.host, cfg_->dest.port,
                            [self](error_code ec, tcp::resolver::results_type results) {
                              self->onResolved(ec, std::move(results));
                            });
  }

 private:
  void onDeadline() {
    if (connected_ || closed_) return;
    timedOut_ = true;
    resolver_.cancel();
    error_code ignored;
    server_.lowest_layer().close(ignored);
  }

  void onResolved(error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail(io::netError("résolution de", cfg_->destination, ec));
    auto self = shared_from_this();
    asio::async_connect(server_.lowest_layer(), results, [self](error_code e, const tcp::endpoint&) {
      self->onConnected(e);
    });
  }

  void onConnected(error_code ec) {
    if (ec) return fail(io::netError("connexion à", cfg_->destination, ec));
    error_code ignored;
    server_.lowest_layer().set_option(tcp::no_delay(true), ignored);
    // An address is never sent as a server name; it is still verified against the certificate.
    if (!cfg_->tls->nameIsAddress && SSL_set_tlsext_host_name(server_.native_handle(), cfg_->tls->serverName.c_str()) != 1)
      return fail(Error(fmt::format("nom TLS refusé {}", quote(cfg_->tls->serverName))));
    auto self = shared_from_this();
    server_.async_handshake(ssl::stream_base::client, [self](error_code e) { self->onHandshake(e); });
  }

  void onHandshake(error_code ec) {
    if (ec) {
      long verify = SSL_get_verify_result(server_.native_handle());
      if (verify != X509_V_OK)
        return fail(Error(fmt::format("négociation TLS avec {} : certificat du serveur refusé : {}", cfg_->destination,
                                      verifyText(verify, cfg_->tls->serverName))));
      return fail(io::netError("négociation TLS avec", cfg_->destination, ec));
    }
    connected_ = true;
    deadline_.cancel();
    error_code ignored;
    client_.set_option(tcp::no_delay(true), ignored);
    clientToServer();
    serverToClient();
  }

  void fail(Error err) {
    if (timedOut_) err = io::timeoutError("connexion au serveur", cfg_->destination, cfg_->connectLimit);
    cfg_->log->printf("tunnel {} : connexion au serveur impossible : {}", cfg_->tls->serverName, err);
    finish();
  }

  void clientToServer() {
    auto self = shared_from_this();
    client_.async_read_some(asio::buffer(up_), [self](error_code ec, std::size_t n) {
      if (ec) return self->finish();
      asio::async_write(self->server_, asio::buffer(self->up_.data(), n), [self](error_code e, std::size_t) {
        if (e) return self->finish();
        self->clientToServer();
      });
    });
  }

  void serverToClient() {
    auto self = shared_from_this();
    server_.async_read_some(asio::buffer(down_), [self](error_code ec, std::size_t n) {
      if (ec) return self->finish();
      asio::async_write(self->client_, asio::buffer(self->down_.data(), n), [self](error_code e, std::size_t) {
        if (e) return self->finish();
        self->serverToClient();
      });
    });
  }

  // No half-closed state: the first direction to end closes both connections, the TLS
  // one first; the other direction's pending operation then fails and releases us.
  void finish() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    error_code ignored;
    server_.lowest_layer().close(ignored);
    client_.close(ignored);
  }

  tcp::socket client_;
  std::shared_ptr<const TunnelConfig> cfg_;
  ssl::stream<tcp::socket> server_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  bool connected_ = false, timedOut_ = false, closed_ = false;
  // Relays open in the whole process, over every tunnel.
  static inline std::atomic<int> live_{0};
  // 64 KiB a direction: a plain read of that size becomes one write of four TLS records,
  // which is what keeps bulk throughput above stunnel's (one record a read fell below it).
  // Relays this size are carved from the pool threads' heaps once the C library has raised
  // its own-memory threshold past them; those heaps only shrink because the last relay to
  // close hands the free pages back (releaseFreeMemory).
  std::array<char, kRelayBuffer> up_, down_;
};

}  // namespace

Result<std::unique_ptr<Listener>> startTunnel(const std::string& localAddress, const std::string& destination,
                                              std::shared_ptr<const TunnelTLS> tls, std::shared_ptr<Logger> log,
                                              const Timeouts& t) {
  auto dest = io::splitHostPort(destination);
  if (!dest) return errorf("destination du tunnel : {}", dest.error());

  auto cfg = std::make_shared<TunnelConfig>(
      TunnelConfig{destination, *dest, std::nullopt, std::move(tls), std::move(log), t.relayConnect});
  error_code ec;
  if (auto addr = asio::ip::make_address(dest->host, ec); !ec)
    cfg->numeric = tcp::endpoint(addr, static_cast<unsigned short>(std::stoul(dest->port)));
  // Accepting ends without a word when the listener closes; any other lasting failure ends
  // it too (passing ones are retried by the loop).
  return io::serveLoopback(localAddress, [cfg = std::shared_ptr<const TunnelConfig>(std::move(cfg))](tcp::socket s) {
    std::make_shared<Relay>(std::move(s), cfg)->start();
  });
}

Status selfTest(const std::string& address, const Timeouts& t) {
  auto hp = io::splitHostPort(address);
  if (!hp) return hp.error();

  asio::io_context io;
  tcp::socket sock(io);  // closed on every way out by its destructor
  tcp::resolver resolver(io);
  asio::steady_timer deadline(io);
  bool done = false, timedOut = false;
  error_code result;
  auto arm = [&](Millis limit) {
    done = timedOut = false;
    deadline.expires_after(limit);
    deadline.async_wait([&](error_code ec) {
      if (ec || done) return;
      timedOut = true;
      resolver.cancel();
      error_code ignored;
      sock.close(ignored);
    });
  };
  auto settle = [&](error_code ec) {
    done = true;
    result = ec;
    deadline.cancel();
  };

  arm(t.selfTestConnect);
  resolver.async_resolve(hp->host, hp->port, [&](error_code ec, tcp::resolver::results_type results) {
    if (ec) return settle(ec);
    asio::async_connect(sock, results, [&](error_code e, const tcp::endpoint&) { settle(e); });
  });
  io.run();
  if (timedOut) return io::timeoutError("connexion à", address, t.selfTestConnect);
  if (result) return io::netError("connexion à", address, result);

  // The login service speaks first: at least 3 bytes of its greeting, at most 64.
  std::array<char, kSelfTestReadBuffer> buf;
  std::size_t got = 0;
  std::function<void()> readMore = [&] {
    sock.async_read_some(asio::buffer(buf.data() + got, buf.size() - got), [&](error_code ec, std::size_t n) {
      got += n;
      if (ec || got >= 3) return settle(ec);
      readMore();
    });
  };
  io.restart();
  arm(t.selfTestRead);
  readMore();
  io.run();
  if (timedOut) return io::timeoutError("lecture depuis", address, t.selfTestRead);
  if (result == asio::error::eof)
    return Error(fmt::format("lecture depuis {} : connexion fermée après {} octet(s) sur les 3 attendus", address, got));
  if (result) return io::netError("lecture depuis", address, result);

  const std::string_view greeting(buf.data(), got);
  if (greeting.substr(0, 2) == "HC") return {};
  return Error(fmt::format("réponse inattendue {}", quote(greeting)));
}

}  // namespace brindel
