#include "tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace brindel::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(const std::string& port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port.empty() ? 0 : std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Waits until fd is readable; false when the deadline passes first.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

}  // namespace

TcpClient::TcpClient(const std::string& address) {
  auto colon = address.rfind(':');
  if (address.substr(0, colon) != "127.0.0.1") throw std::invalid_argument("TcpClient: 127.0.0.1 only");
  sockaddr_in sa = loopback(address.substr(colon + 1));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

TcpClient::~TcpClient() { close(); }

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TcpClient::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TcpClient::receive(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buf[65536];
  while (out.size() < n && readable(fd_, deadline)) {
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      peerClosed_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::optional<std::string> TcpClient::receiveUntilClosed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buf[65536];
  for (;;) {
    if (!readable(fd_, deadline)) return std::nullopt;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // end of stream or reset: closed either way
      peerClosed_ = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
}

// Below the ephemeral range, so outgoing connections of this or another test process
// cannot take the port between this check and its use.
std::string freePort() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      HeldPort held(std::to_string(pick(rng)));
      return held.port();
    } catch (const std::runtime_error&) {
    }
  }
  HeldPort held;
  return held.port();
}

HeldPort::HeldPort(const std::string& port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("HeldPort: socket");
  sockaddr_in sa = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("HeldPort: port " + port + " indisponible");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = std::to_string(ntohs(sa.sin_port));
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brindel::test
