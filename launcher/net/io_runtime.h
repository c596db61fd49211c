#pragma once
// The loopback listeners' shared Asio runtime, also meant for the data server
// (dataserver.cpp): a small fixed pool of io_contexts, each run by exactly one thread of
// its own, started on first use and stopped and joined when the process ends. The pool
// does not grow with connections. Handlers of objects on one context never run at the
// same time, so a connection kept on one context needs no strand. Relayed connections
// outlive their listener, so the runtime is not tied to any listener.
//
// Also here: French texts for network errors, "host:port" parsing and a loopback
// listener that refuses to share its port with another process, and the accept loop
// behind the data server's and the tunnels' listeners. Everything is safe to call from any
// thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/error.h"
#include "net/listener.h"

namespace brindel::io {

// The first context: listeners, their timers, anything not tied to one connection.
boost::asio::io_context& context();
// The next context in turn, for a new connection and everything it owns.
boost::asio::io_context& connectionContext();
// Threads of the pool (for the benchmarks' thread counts).
int poolSize();

// The French text of a network error code (system, resolver, Asio or TLS).
std::string netText(const boost::system::error_code& ec);
// "<op> <address> : <text>", the same shape as platform.h's systemError.
Error netError(std::string_view op, std::string_view address, const boost::system::error_code& ec);
// "délai dépassé (10 s)".
Error timeoutError(std::string_view op, std::string_view address, Millis limit);
std::string durationText(Millis d);

struct HostPort {
  std::string host, port;
};
// "host:port" or "[v6]:port"; the port must be a number from 0 to 65535.
Result<HostPort> splitHostPort(std::string_view address);

// A listening socket on a numeric address ("127.0.0.1:4444"; port 0 picks a free one).
// The port is never shared: a second listener on it fails with "adresse déjà utilisée".
Result<boost::asio::ip::tcp::acceptor> listenTCP(const boost::asio::any_io_executor& ex, const std::string& address);

// "127.0.0.1:4444" for an endpoint.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// An acceptor served on a strand of context(). next() starts one accept; its handler
// decides what to do with the socket and when to accept again (pause_ spaces retries).
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(Strand strand, boost::asio::ip::tcp::acceptor acceptor);
  virtual ~AcceptLoop() = default;
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  const Strand& strand() const { return strand_; }
  // The bound address ("127.0.0.1:4444", the port picked when 0 was asked for).
  const std::string& address() const { return address_; }

  // On the strand only.
  virtual void next() = 0;
  void close();

 protected:
  Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  bool closed_ = false;

 private:
  std::string address_;
};

// Starts the loop and returns the Listener that owns it. Its close() returns once the port
// is free again, so the same port can be opened again at once; connections already
// accepted finish on their own.
std::unique_ptr<Listener> serve(std::shared_ptr<AcceptLoop> loop);

namespace detail {
// The platform's way to keep a listening port exclusive (io_runtime_posix/_windows.cpp).
void exclusivePort(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);
}  // namespace detail

}  // namespace brindel::io
