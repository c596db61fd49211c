// The local data server: plain HTTP/1.1 on loopback over the client's "data" folder, on the
// shared I/O runtime (net/io_runtime.h) and the one file-serving loop (net/http_session.h),
// and its self-test.
#include "game/dataserver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <optional>

#include "base/context.h"
#include "base/text.h"
#include "content/manifest.h"
#include "net/http_session.h"
#include "net/accept_loop.h"
#include "net/address.h"
#include "net/io_runtime.h"
#include "net/net_error.h"
#include "net/static_file.h"

namespace brindel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using beast::error_code;

// "127.0.0.1" or "localhost" in any letter case, alone or followed by ":" and anything.
bool loopbackHost(std::string_view host) {
  const std::string h = toLowerUnicode(host);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (h == name) return true;
    if (h.size() > name.size() && h.compare(0, name.size(), name) == 0 && h[name.size()] == ':') return true;
  }
  return false;
}

// The request's host is the target's authority in absolute form (RFC 9112, 3.2.2), else
// its one Host header; two Host headers make the request malformed.
std::optional<StaticResponse> hostRule(const http::request_header<>& req) {
  if (req.count(http::field::host) > 1) return textAnswer(req, http::status::bad_request, "requête invalide\n");
  const auto target = req.target();
  std::string_view host;
  if (auto authority = targetAuthority(std::string_view(target.data(), target.size()))) {
    host = *authority;
  } else {
    const auto h = req[http::field::host];
    host = std::string_view(h.data(), h.size());
  }
  if (loopbackHost(host)) return std::nullopt;
  return textAnswer(req, http::status::not_found, "404 page not found\n");
}

// The handler keeps only the folder open: each answer reflects its files as they are.
std::function<StaticResponse(const http::request_header<>&)> dataHandler(std::string folder) {
  return [folder = std::make_shared<const ServedFolder>(std::move(folder))](const http::request_header<>& req) {
    auto res = serveFolder(req, *folder, FolderRules{hostRule, safePath});
    if (res.result() == http::status::ok || res.result() == http::status::partial_content ||
        res.result() == http::status::not_modified || res.result() == http::status::range_not_satisfiable) {
      res.set(http::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
    }
    return res;
  };
}

}  // namespace

Result<std::unique_ptr<Listener>> startDataServer(const std::string& address, const std::string& folder,
                                                  std::shared_ptr<Logger> log, const Timeouts& t) {
  auto info = statPath(folder);
  if (!info || !info->isDir) return Error("dossier data du client introuvable : " + folder);

  auto cfg = std::make_shared<SessionConfig>();
  cfg->limits = SessionLimits{.headerBlock = kDataMaxHeader,
                              .headerRead = t.dataHeaderRead,
                              .requestRead = t.dataRequestRead,
                              .write = t.dataWrite,
                              .idle = t.dataIdle};
  cfg->answer = dataHandler(folder);
  std::shared_ptr<const SessionConfig> shared = std::move(cfg);
  return io::serveLoopback(
      address, [shared](tcp::socket s) { servePlain(std::move(s), shared); },
      // Serving ends here; only a close of the listener ends it silently.
      [log = std::move(log)](const error_code& ec) {
        if (log) log->printf("serveur de données local : {}", io::netText(ec));
      });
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
