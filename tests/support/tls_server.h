#pragma once
// An HTTPS/1.1 server inside the test process, on 127.0.0.1 with an ephemeral port.
//
//   TlsServer srv([](const ServedRequest& r) {
//     if (r.target == "/manifest.json") return Response{.body = "{}"};
//     return Response{.status = 404};
//   });
//   Launcher l;  l.opts.timeouts = ...;  srv.attach(l);   // roots, server, baseURL, httpc
//
// - Certificates: by default a fresh authority and a certificate for `names` are made
//   (certs() gives both, certs().ca.certPem is what clients must trust); or pass your own.
// - TLS 1.3 only by default; Tls::v12 makes a server that speaks only TLS 1.2.
// - The handler runs on the connection's own thread, once per request, possibly on many
//   threads at once: it must be thread-safe. It may block (the destructor does not wait
//   for a blocked handler to return on its own: avoid handlers that never return).
// - Keep-alive: requests on one connection are served in order until the client closes,
//   the request says "Connection: close", or a fault knob ends the connection.
// - Every request is recorded (method, target, headers, SNI, connection number) before the
//   handler runs; requests() returns a copy. connections() counts accepted TCP connections,
//   openConnections() those not yet closed (by either side).
// - The destructor stops accepting, cuts every open connection and joins every thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_pki.h"

namespace brindel {
struct Launcher;
}

namespace brindel::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ServedRequest {
  std::string method;  // "GET"
  std::string target;  // "/client/data/a%20b.txt"
  Headers headers;     // in the order received
  std::string sni;     // TLS server name sent by the client ("" when none)
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;  // added as given, after the status line
  std::string body;

  // Fault knobs. Any of them (except gzip) closes the connection after the response.
  // Declared Content-Length instead of the body's size; below 0: no Content-Length, the
  // body ends when the connection closes.
  std::optional<std::int64_t> contentLength;
  // Cut the connection (no TLS close) after this many body bytes.
  std::optional<std::size_t> closeAfter;
  // Stop sending after this many body bytes and hold the connection open until the client
  // goes away or the server stops.
  std::optional<std::size_t> stallAfter;
  // Wait this long before sending the status line.
  std::chrono::milliseconds delay{0};
  // Gzip the body (and say so in Content-Encoding) when the request's Accept-Encoding
  // names gzip; Content-Length and the byte counts above then apply to the gzip bytes.
  bool gzip = false;
};

using Handler = std::function<Response(const ServedRequest&)>;

enum class Tls { v13, v12 };

struct TlsServerOptions {
  // Names of the certificate made when `certs` is left empty; names.front() is also the
  // host that attach() puts in the launcher's addresses.
  std::vector<std::string> names = {"files.brindel.test"};
  std::optional<TestCerts> certs;  // use these instead of making new ones
  Tls tls = Tls::v13;
};

class TlsServer {
 public:
  explicit TlsServer(Handler handler, TlsServerOptions opts = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"
  std::uint16_t port() const;
  const TestCerts& certs() const;

  std::vector<ServedRequest> requests() const;
  int connections() const;
  int openConnections() const;

  // Points l at this server: roots = the authority, server = address(), opts.filesHost =
  // names.front(), baseURL = "https://" + that name + "/", then httpc = newHTTPClient(l)
  // with the l.opts.timeouts already set.
  void attach(Launcher& l) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindel::test
