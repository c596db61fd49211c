#include "tls_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "launcher.h"

namespace brindel::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

bool sameName(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

bool acceptsGzip(const ServedRequest& r) {
  auto ae = r.header("Accept-Encoding");
  if (!ae) return false;
  return lowerAscii(*ae).find("gzip") != std::string::npos;
}

void putLittleEndian32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// RFC 1952: a bare header (no name, no time), the deflate stream, CRC-32 and size.
std::string gzipBytes(std::string_view in) {
  namespace zlib = beast::zlib;
  zlib::deflate_stream ds;
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string deflated(ds.upper_bound(in.size()) + 64, '\0');
  zlib::z_params zs;
  zs.next_in = in.data();
  zs.avail_in = in.size();
  zs.next_out = deflated.data();
  zs.avail_out = deflated.size();
  ErrorCode ec;
  ds.write(zs, zlib::Flush::finish, ec);
  if (ec != zlib::error::end_of_stream) throw std::runtime_error("gzip: " + ec.message());
  out.append(deflated.data(), zs.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(in.data(), in.size());
  putLittleEndian32(out, crc.checksum());
  putLittleEndian32(out, static_cast<std::uint32_t>(in.size()));
  return out;
}

}  // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

struct TlsServer::Impl {
  Handler handler;
  TlsServerOptions opts;
  TestCerts certs;
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread acceptThread;

  struct Conn {
    asio::detail::socket_type fd;
    bool open = true;
    bool done = false;
    std::thread thread;
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<ServedRequest> served;
  int accepted = 0;
  std::list<Conn> conns;

  void acceptLoop();
  void serve(tcp::socket sock, int id, Conn& conn);
  // What happens to the connection once the response is written.
  enum class After { keepAlive, close, cut };
  After respond(ssl::stream<tcp::socket>& s, const ServedRequest& req, bool requestKeepAlive);
  // False when the server is stopping.
  bool waitOrStop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

TlsServer::TlsServer(Handler handler, TlsServerOptions opts) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.handler = std::move(handler);
  m.opts = std::move(opts);
  if (m.opts.names.empty()) throw std::runtime_error("TlsServer: no name");
  m.certs = m.opts.certs ? *m.opts.certs : makeTestCerts(m.opts.names);

  int version = m.opts.tls == Tls::v13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(m.ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(m.ctx.native_handle(), version);
  m.ctx.use_certificate_chain(asio::buffer(m.certs.server.certPem));
  m.ctx.use_private_key(asio::buffer(m.certs.server.keyPem), ssl::context::pem);

  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.bind(ep);
  m.acceptor.listen(asio::socket_base::max_listen_connections);
  m.port = m.acceptor.local_endpoint().port();
  m.acceptThread = std::thread([&m] { m.acceptLoop(); });
}

TlsServer::~TlsServer() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    // Shutting the socket down wakes a thread blocked on it; closing is left to that thread.
    for (auto& c : m.conns)
      if (c.open) ::shutdown(c.fd, 2);
  }
  m.cv.notify_all();
  {
    // Wakes the blocking accept; the loop sees `stopping` and drops this connection.
    tcp::socket wake(m.io);
    ErrorCode ec;
    wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), m.port), ec);
  }
  m.acceptThread.join();
  ErrorCode ec;
  m.acceptor.close(ec);
  // No thread adds to the list any more.
  for (auto& c : m.conns)
    if (c.thread.joinable()) c.thread.join();
}

void TlsServer::Impl::acceptLoop() {
  for (;;) {
    tcp::socket sock(io);
    ErrorCode ec;
    acceptor.accept(sock, ec);
    std::lock_guard lock(mu);
    if (stopping) return;
    if (ec) continue;
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    int id = ++accepted;
    Conn& c = conns.emplace_back();
    c.fd = sock.native_handle();
    c.thread = std::thread([this, &c, id, s = std::move(sock)]() mutable { serve(std::move(s), id, c); });
  }
}

void TlsServer::Impl::serve(tcp::socket sock, int id, Conn& conn) {
  ssl::stream<tcp::socket> s(std::move(sock), ctx);
  After after = After::cut;
  ErrorCode ec;
  s.handshake(ssl::stream_base::server, ec);
  if (!ec) {
    const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(65536);
      parser.body_limit(1 << 20);
      http::read(s, buf, parser, ec);
      if (ec) break;
      const auto& msg = parser.get();
      ServedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.sni = sni ? sni : "";
      req.connection = id;
      {
        std::lock_guard lock(mu);
        served.push_back(req);
      }
      after = respond(s, req, msg.keep_alive());
      if (after != After::keepAlive) break;
    }
  }
  if (after == After::close) s.shutdown(ec);  // sends close_notify, then waits for the client
  std::lock_guard lock(mu);
  conn.open = false;
  s.lowest_layer().close(ec);
  conn.done = true;
}

TlsServer::Impl::After TlsServer::Impl::respond(ssl::stream<tcp::socket>& s, const ServedRequest& req,
                                               bool requestKeepAlive) {
  Response resp;
  try {
    resp = handler(req);
  } catch (const std::exception& e) {
    resp = Response{.status = 500, .body = std::string("handler: ") + e.what()};
  }

  const bool zipped = resp.gzip && acceptsGzip(req);
  const std::string body = zipped ? gzipBytes(resp.body) : std::move(resp.body);
  const bool fault = resp.contentLength || resp.closeAfter || resp.stallAfter;
  const bool keepAlive = requestKeepAlive && !fault;

  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(resp.status))) + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  if (zipped) head += "Content-Encoding: gzip\r\n";
  if (!hasHeader(resp.headers, "Content-Length") && !hasHeader(resp.headers, "Transfer-Encoding")) {
    std::int64_t length = resp.contentLength.value_or(static_cast<std::int64_t>(body.size()));
    if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";

  if (resp.delay.count() > 0 && !waitOrStop(resp.delay)) return After::cut;

  std::size_t sendBytes = req.method == "HEAD" ? 0 : body.size();
  if (resp.closeAfter) sendBytes = std::min(sendBytes, *resp.closeAfter);
  if (resp.stallAfter) sendBytes = std::min(sendBytes, *resp.stallAfter);
  ErrorCode ec;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), sendBytes)};
  asio::write(s, bufs, ec);
  if (ec || resp.closeAfter) return After::cut;
  if (resp.stallAfter) {
    // Reads until the client goes away or the destructor shuts the socket down.
    char sink[256];
    while (!ec) s.read_some(asio::buffer(sink), ec);
    return After::cut;
  }
  return keepAlive ? After::keepAlive : After::close;
}

std::string TlsServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t TlsServer::port() const { return impl_->port; }
const TestCerts& TlsServer::certs() const { return impl_->certs; }

std::vector<ServedRequest> TlsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->served;
}

int TlsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int TlsServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& c) { return c.open; }));
}

void TlsServer::attach(Launcher& l) const {
  auto roots = parseRoots(impl_->certs.ca.certPem);
  if (!roots) throw std::runtime_error("TlsServer: " + roots.error().message());
  l.roots = std::move(*roots);
  l.server = address();
  l.opts.filesHost = impl_->opts.names.front();
  l.baseURL = "https://" + l.opts.filesHost + "/";
  l.httpc = newHTTPClient(HTTPClientConfig{l.roots, l.server, l.opts.filesHost, l.opts.timeouts});
}

}  // namespace brindel::test
