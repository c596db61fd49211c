#include "tls_stream_server.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brindel::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// What sessions share with the server; it outlives the io_context that destroys them.
struct Shared {
  TlsStreamServerOptions opts;
  std::atomic<int> accepted{0}, open{0};
  std::mutex mu;
  std::vector<std::string> names;
};
}  // namespace

struct TlsStreamServer::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  TestCerts certs;
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, ssl::context& ctx, std::shared_ptr<Shared> srv)
      : srv_(std::move(srv)), tls_(std::move(s), ctx) {
    ++srv_->open;
  }
  ~Session() { --srv_->open; }

  void start() {
    if (srv_->opts.tcpOnly) return hold();
    auto self = shared_from_this();
    tls_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
      if (ec) return;
      const char* sni = SSL_get_servername(self->tls_.native_handle(), TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lock(self->srv_->mu);
        self->srv_->names.push_back(sni ? sni : "");
      }
      self->greet();
    });
  }

 private:
  // Reads and drops everything, answering nothing, until the peer goes away.
  void hold() {
    auto self = shared_from_this();
    tls_.next_layer().async_read_some(asio::buffer(buf_), [self](error_code ec, std::size_t) {
      if (!ec) self->hold();
    });
  }

  void greet() {
    auto self = shared_from_this();
    asio::async_write(tls_, asio::buffer(srv_->opts.greeting), [self](error_code ec, std::size_t) {
      if (ec) return;
      if (self->srv_->opts.closeAfterGreeting) {
        self->tls_.async_shutdown([self](error_code) {
          error_code ignored;
          self->tls_.lowest_layer().close(ignored);
        });
        return;
      }
      self->echo();
    });
  }

  void echo() {
    auto self = shared_from_this();
    tls_.async_read_some(asio::buffer(buf_), [self](error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(self->tls_, asio::buffer(self->buf_.data(), n), [self](error_code e, std::size_t) {
        if (!e) self->echo();
      });
    });
  }

  std::shared_ptr<Shared> srv_;
  ssl::stream<tcp::socket> tls_;
  std::array<char, 65536> buf_;
};

}  // namespace

void TlsStreamServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket s) {
    if (ec) return;
    ++shared->accepted;
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(s), ctx, shared)->start();
    accept();
  });
}

TlsStreamServer::TlsStreamServer(TlsStreamServerOptions opts) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.shared->opts = std::move(opts);
  const auto& o = m.shared->opts;
  m.certs = o.certs ? *o.certs : makeTestCerts(o.names);

  const int version = o.tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(m.ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(m.ctx.native_handle(), version);
  m.ctx.use_certificate_chain(asio::buffer(m.certs.server.certPem));
  m.ctx.use_private_key(asio::buffer(m.certs.server.keyPem), ssl::context::pem);

  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.bind(ep);
  m.acceptor.listen(asio::socket_base::max_listen_connections);
  m.accept();
  for (int i = 0; i < std::max(1, o.threads); ++i) m.threads.emplace_back([&m] { m.io.run(); });
}

TlsStreamServer::~TlsStreamServer() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  // Sessions still waiting on I/O go with the io_context's pending handlers.
}

std::string TlsStreamServer::address() const { return "127.0.0.1:" + std::to_string(port()); }
std::uint16_t TlsStreamServer::port() const { return impl_->acceptor.local_endpoint().port(); }
const TestCerts& TlsStreamServer::certs() const { return impl_->certs; }
int TlsStreamServer::accepted() const { return impl_->shared->accepted.load(); }
int TlsStreamServer::open() const { return impl_->shared->open.load(); }

std::vector<std::string> TlsStreamServer::serverNames() const {
  std::lock_guard lock(impl_->shared->mu);
  return impl_->shared->names;
}

}  // namespace brindel::test
