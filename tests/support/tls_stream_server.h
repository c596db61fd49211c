#pragma once
// A raw-stream TLS server inside the test process, on 127.0.0.1 with an ephemeral port: what
// the login and game services look like from a tunnel. After the handshake it sends its
// greeting (the login service speaks first), then echoes every byte, or closes.
//
//   TlsStreamServer srv({.greeting = "HC1234\n"});
//   l.roots = *parseRoots(srv.certs().ca.certPem);  l.server = srv.address();
//
// - Certificates: a fresh authority and a certificate for `names`, or the given ones.
// - TLS 1.3 only unless tls12Only; tcpOnly accepts TCP and never answers, not even the
//   handshake (a server that hangs).
// - Thread-safe accessors; the destructor cuts every connection and joins its threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_pki.h"

namespace brindel::test {

struct TlsStreamServerOptions {
  std::vector<std::string> names = {"realm.brindel.test", "game.brindel.test"};
  std::optional<TestCerts> certs;
  std::string greeting;             // sent right after the handshake
  bool closeAfterGreeting = false;  // then close (TLS close_notify, then TCP)
  bool tls12Only = false;
  bool tcpOnly = false;
  int threads = 1;
};

class TlsStreamServer {
 public:
  explicit TlsStreamServer(TlsStreamServerOptions opts = {});
  ~TlsStreamServer();
  TlsStreamServer(const TlsStreamServer&) = delete;
  TlsStreamServer& operator=(const TlsStreamServer&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"
  std::uint16_t port() const;
  const TestCerts& certs() const;

  int accepted() const;         // TCP connections accepted so far
  int open() const;             // connections not yet closed
  std::vector<std::string> serverNames() const;  // SNI of each completed handshake, in order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindel::test
