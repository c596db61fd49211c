#pragma once
// The pinned HTTPS client of the file service, on libcurl + OpenSSL. Every connection goes
// to the server address whatever host the URL names (the URL's host is never looked up),
// speaks HTTP/1.1 over TLS 1.3 only, presents and verifies the file service's name, trusts
// only the embedded authority, ignores every proxy setting and refuses redirections.
// Safe for concurrent use by many threads (up to 16 download workers).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"

namespace brindel {

// Any answer of 404 from the file service: the document is not published.
extern const Error errNotFound;

struct HTTPClientConfig {
  Roots roots;            // the only trust anchors
  std::string server;     // "host:port" that every connection dials
  std::string filesHost;  // TLS server name, sent and verified
  Timeouts timeouts;
};

class HTTPClient {
 public:
  struct Request {
    std::string url;            // absolute "https://" + filesHost + "/..."
    Context ctx;                // the caller's deadline and stop signal
    std::int64_t rangeFrom = 0; // above 0, or with rangeTo: "Range: bytes=N-" and no gzip
    std::int64_t rangeTo = -1;  // from 0: "Range: bytes=N-M", M included (one range only)
    std::size_t bufferSize = 0; // receive buffer; 0 keeps the default
  };
  using StatusFn = std::function<Status(int status)>;
  using BodyFn = std::function<Status(std::string_view chunk)>;

  explicit HTTPClient(HTTPClientConfig config);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One GET with the launcher's User-Agent. onStatus runs once with the status code before
  // any body byte; onBody runs for each piece of the (decompressed) body as it arrives.
  // An error returned by either ends the transfer and is returned unchanged. Transport
  // failures (connection, TLS, time limits, a refused redirection, the caller's deadline or
  // stop signal) come back as errors naming the method and the address.
  Status get(const Request& req, const StatusFn& onStatus, const BodyFn& onBody);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Brindel-Launcher/" + launcherVersion.
std::string userAgent();

// The client described above.
std::unique_ptr<HTTPClient> newHTTPClient(HTTPClientConfig config);

// GET baseURL + name, at most limit bytes of body: "%s : HTTP %d" for a status other than
// 200 (wrapping errNotFound for 404), "%s : plus de %d octets" for a longer body.
Result<std::string> fetch(HTTPClient& client, std::string_view baseURL, const Context& ctx, std::string_view name,
                          std::int64_t limit);

// Percent-encodes each "/"-separated segment of a published path as a URL path segment.
std::string urlPath(std::string_view path);

}  // namespace brindel
