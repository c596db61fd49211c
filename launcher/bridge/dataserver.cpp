// The local data server: plain HTTP/1.1 on loopback over the client's "data" folder, each
// connection on one thread of the server's own, and its self-test.
#include "bridge/dataserver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "content/manifest.h"
#include "net/io_runtime.h"
#include "net/static_file.h"

namespace brindel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using beast::error_code;
using Handler = std::function<StaticResponse(const http::request_header<>&)>;

// Requests for a read-only file server carry no body worth reading.
constexpr std::uint64_t kBodyLimit = 65'536;

StaticResponse notFound(const http::request_header<>& req) {
  return textAnswer(req, http::status::not_found, "404 page not found\n");
}

bool loopbackHost(std::string_view host) {
  const std::string h = toLowerUnicode(host);
  return h == "127.0.0.1" || h == "localhost" || h.rfind("127.0.0.1:", 0) == 0 || h.rfind("localhost:", 0) == 0;
}

// The authority of an absolute-form target ("http://host:port/path"), which stands for the
// request's host; absent for the usual "/path".
std::optional<std::string_view> targetAuthority(std::string_view target) {
  const auto scheme = target.find("://");
  if (target.starts_with("/") || scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The handler keeps nothing between requests: each answer reflects the folder as it is.
Handler dataHandler(std::string folder) {
  return [folder = std::move(folder)](const http::request_header<>& req) -> StaticResponse {
    // Beast only recognises methods in capitals, so "get" is refused as it should be.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = textAnswer(req, http::status::method_not_allowed, "méthode non permise\n");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    // Two hosts leave no way to tell which one the client meant.
    if (req.count(http::field::host) > 1) return textAnswer(req, http::status::bad_request, "requête invalide\n");
    auto host = req[http::field::host];
    if (!loopbackHost(std::string_view(host.data(), host.size()))) return notFound(req);
    auto target = req.target();
    if (auto a = targetAuthority(std::string_view(target.data(), target.size())); a && !loopbackHost(*a))
      return notFound(req);

    auto rel = cleanRequestPath(std::string_view(target.data(), target.size()));
    if (!rel) return textAnswer(req, http::status::bad_request, "requête invalide\n");
    if (rel->empty() || !safePath(*rel)) return notFound(req);

    const std::string path = joinPath(folder, fromSlashes(*rel));
    auto info = statPath(path);
    if (!info || !info->isRegular) return notFound(req);
    auto file = File::open(path, File::Mode::Read);
    if (!file) return notFound(req);

    auto res = serveStatic(req, StaticFile{*rel, std::move(*file), info->size, info->mtimeNs});
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    return res;
  };
}

struct ServerConfig {
  Handler handler;
  Timeouts t;
};

// One connection: requests are read and answered in turn until either side closes or a
// time limit passes. The header limits run from the first byte of each request (from the
// connection's start for the first one); an idle connection waits t.dataIdle for the next.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const ServerConfig> cfg)
      : stream_(std::move(socket)), cfg_(std::move(cfg)) {}

  void start() { awaitRequest(Clock::now()); }

 private:
  // first: when the wait started for the first request; otherwise a request may take its
  // time to begin (keep-alive), and its limits start with its first byte.
  void awaitRequest(std::optional<Clock::time_point> first) {
    if (buffer_.size() > 0 || first) return readHeader(first.value_or(Clock::now()));
    stream_.expires_after(cfg_->t.dataIdle);
    stream_.async_read_some(buffer_.prepare(kDataMaxHeader),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader(Clock::now());
                            });
  }

  void readHeader(Clock::time_point begun) {
    begun_ = begun;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kDataMaxHeader));
    parser_->body_limit(kBodyLimit);
    stream_.expires_at(begun_ + cfg_->t.dataHeaderRead);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (ec) return refuse(ec);
    if (parser_->is_done()) return answer();
    stream_.expires_at(begun_ + cfg_->t.dataRequestRead);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](const error_code& e, std::size_t) {
      if (e) return self->refuse(e);
      self->answer();
    });
  }

  // A request that cannot be read to its end: a short answer when it is malformed or too
  // large, nothing when the client left or was too slow; the connection then closes.
  void refuse(const error_code& ec) {
    const bool tooLong = ec == http::error::header_limit;
    if (!tooLong && (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
                     ec == asio::error::connection_reset || ec == asio::error::operation_aborted))
      return close();
    http::request_header<> req;
    req.version(11);
    req.set(http::field::connection, "close");
    const bool bodyTooLong = ec == http::error::body_limit;
    write(textAnswer(req,
                     tooLong       ? http::status::request_header_fields_too_large
                     : bodyTooLong ? http::status::payload_too_large
                                   : http::status::bad_request,
                     tooLong ? "en-têtes trop longs\n" : bodyTooLong ? "requête trop longue\n" : "requête invalide\n"));
  }

  void answer() { write(cfg_->handler(parser_->get().base())); }

  void write(StaticResponse res) {
    res_ = std::make_unique<StaticResponse>(std::move(res));
    stream_.expires_after(cfg_->t.dataWrite);
    http::async_write(stream_, *res_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      const bool keep = self->res_->keep_alive();
      self->res_.reset();  // the file is closed as soon as the answer is out
      if (ec || !keep) return self->close();
      self->parser_.reset();
      self->awaitRequest(std::nullopt);
    });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const ServerConfig> cfg_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<StaticResponse> res_;
  Clock::time_point begun_;
};

// The data server's own threads, each running an io_context of its own: a connection
// lives on one thread from accept to close, so a request costs no hand-off between
// threads. Started on first use, stopped and joined when the process ends.
class DataRuntime {
 public:
  DataRuntime() {
    // As many as the shared runtime, whose strand runs the accept loops.
    const int n = io::poolSize();
    for (int i = 0; i < n; ++i) {
      auto& ctx = contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*ctx));
    }
    for (auto& ctx : contexts_)
      threads_.emplace_back([c = ctx.get()] {
        for (;;) {
          try {
            c->run();
            return;
          } catch (...) {
          }
        }
      });
  }
  ~DataRuntime() {
    guards_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

DataRuntime& dataRuntime() {
  static DataRuntime rt;
  return rt;
}

// Accept errors that pass (no descriptor left for a moment, a client gone before being
// accepted) are retried after a pause that grows up to a second.
bool passing(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

class DataAcceptLoop final : public io::AcceptLoop {
 public:
  DataAcceptLoop(io::Strand strand, tcp::acceptor acceptor, std::shared_ptr<const ServerConfig> cfg,
                 std::shared_ptr<Logger> log)
      : io::AcceptLoop(std::move(strand), std::move(acceptor)), cfg_(std::move(cfg)), log_(std::move(log)) {}

  void next() override {
    acceptor_.async_accept(dataRuntime().next(), [self = self()](error_code ec, tcp::socket s) {
      self->onAccept(ec, std::move(s));
    });
  }

 private:
  std::shared_ptr<DataAcceptLoop> self() { return std::static_pointer_cast<DataAcceptLoop>(shared_from_this()); }

  void onAccept(const error_code& ec, tcp::socket s) {
    if (closed_) return;
    if (!ec) {
      delay_ = std::chrono::milliseconds(0);
      std::make_shared<Connection>(std::move(s), cfg_)->start();
      return next();
    }
    if (!passing(ec)) {
      // Serving ends here; only a close of the listener ends it silently.
      if (log_) log_->printf("serveur de données local : {}", io::netText(ec));
      error_code ignored;
      acceptor_.close(ignored);
      return;
    }
    delay_ = std::clamp(delay_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    pause_.expires_after(delay_);
    pause_.async_wait([self = self()](const error_code& e) {
      if (!e && !self->closed_) self->next();
    });
  }

  std::shared_ptr<const ServerConfig> cfg_;
  std::shared_ptr<Logger> log_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace

Result<std::unique_ptr<Listener>> startDataServer(const std::string& address, const std::string& folder,
                                                  std::shared_ptr<Logger> log, const Timeouts& t) {
  auto info = statPath(folder);
  if (!info || !info->isDir) return Error("dossier data du client introuvable : " + folder);

  auto hp = io::splitHostPort(address);
  if (!hp) return hp.error();
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  // The client's data is for this machine only.
  if (ec || !ip.is_loopback()) return Error(fmt::format("adresse d'écoute non locale {}", quote(address)));

  io::Strand strand = asio::make_strand(io::context());
  auto acceptor = io::listenTCP(strand, address);
  if (!acceptor) return acceptor.error();

  auto cfg = std::make_shared<const ServerConfig>(ServerConfig{dataHandler(folder), t});
  return io::serve(std::make_shared<DataAcceptLoop>(strand, std::move(*acceptor), std::move(cfg), std::move(log)));
}

Status selfTestData(const std::string& address, const Timeouts& t) {
  const std::string target = "/lang/versions_fr.txt?wtf=0";
  const std::string url = "http://" + address + target;
  auto hp = io::splitHostPort(address);
  if (!hp) return hp.error();

  asio::io_context io;
  beast::tcp_stream stream(io);
  const auto deadline = Clock::now() + t.selfTestData;
  // Each step runs the private io_context until its handler has run.
  auto step = [&](auto start) {
    error_code result;
    stream.expires_at(deadline);
    start([&](const error_code& ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    return result;
  };
  auto failure = [&](const error_code& ec) {
    if (ec == beast::error::timeout) return io::timeoutError("GET", url, t.selfTestData);
    return io::netError("GET", url, ec);
  };

  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints;
  error_code ec;
  resolver.async_resolve(hp->host, hp->port, [&](const error_code& e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
  });
  io.run();
  if (ec) return failure(ec);
  if ((ec = step([&](auto h) { stream.async_connect(endpoints, h); }))) return failure(ec);

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, address);
  req.set(http::field::user_agent, "Brindel-autotest");
  if ((ec = step([&](auto h) { http::async_write(stream, req, h); }))) return failure(ec);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if ((ec = step([&](auto h) { http::async_read_header(stream, buffer, parser, h); }))) return failure(ec);

  // At most kSelfTestDataLimit bytes of the body; a failure after the headers only shortens it.
  std::string body(kSelfTestDataLimit, '\0');
  std::size_t got = 0;
  while (!parser.is_done() && got < body.size()) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = body.size() - got;
    ec = step([&](auto h) { http::async_read(stream, buffer, parser, h); });
    got = body.size() - parser.get().body().size;
    if (ec && ec != http::error::need_buffer) break;
  }
  body.resize(got);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  const unsigned status = parser.get().result_int();
  if (status == 200 && body.find("lang,fr,") != std::string::npos) return {};
  return Error(fmt::format("HTTP {}, contenu {}", status, quote(std::string_view(body).substr(0, 60))));
}

}  // namespace brindel
