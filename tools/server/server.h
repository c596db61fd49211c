#pragma once
// brindel-server's one TLS 1.3 port. The server name of each handshake picks the service:
// files (HTTP/1.1 over the published folder), realm (greets "HC" + key + "\n", then echoes)
// or game (echoes); an unknown or missing name is refused within the handshake. Runs on an
// io_context of its own with a few threads until stop() or a SIGINT/SIGTERM.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config.h"

namespace brindel::server {

using LogFn = std::function<void(const std::string& line)>;

class Server {
 public:
  // Loads the certificate chain and key and listens; log receives whole lines from any thread.
  static Result<std::unique_ptr<Server>> start(const Config& cfg, LogFn log);
  ~Server();

  // The address actually listened on ("127.0.0.1:8443"; the real port when 0 was asked).
  std::string address() const;
  // Blocks until stop() or SIGINT/SIGTERM, then closes every connection.
  void wait();
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindel::server
