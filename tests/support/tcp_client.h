#pragma once
// A blocking TCP client for tests, with a time limit on every wait, so a test that goes
// wrong fails instead of hanging. Also: a free loopback port, and a port held open.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brindel::test {

class TcpClient {
 public:
  // Connects to "127.0.0.1:port"; ok() tells whether it worked.
  explicit TcpClient(const std::string& address);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }  // errno of a failed connection
  bool send(std::string_view data);
  // Up to n bytes, returning early only when the peer closes or the limit passes.
  std::string receive(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Everything until the peer closes; nullopt when it is still open after the limit.
  std::optional<std::string> receiveUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once a read saw the end of the stream or a reset.
  bool peerClosed() const { return peerClosed_; }
  void close();

 private:
  int fd_ = -1;
  int error_ = 0;
  bool peerClosed_ = false;
};

// A port on 127.0.0.1 that nothing uses right now, outside the ephemeral range.
std::string freePort();

// Listens on 127.0.0.1:port (any free one when empty) until destroyed, never accepting.
class HeldPort {
 public:
  explicit HeldPort(const std::string& port = {});
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

}  // namespace brindel::test
