#pragma once
// The one Asio runtime of the loopback listeners, shared by the data server and the
// tunnels: a small fixed pool of io_contexts, each run by exactly one thread of its own,
// started on first use and stopped and joined when the process ends. The pool does not grow
// with connections. Handlers of objects on one context never run at the same time, so a
// connection kept on one context needs no strand, and its requests or relayed bytes never
// change thread. Relayed connections outlive their listener, so the runtime is not tied to
// any listener.
//
// Also here: French texts for network errors, "host:port" parsing, a listening socket that
// refuses to share its port with another process, and the accept loop behind every
// loopback listener. Everything is safe to call from any thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/error.h"
#include "net/listener.h"

namespace brindel::io {

// The first context: listeners, their pauses, anything not tied to one connection.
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

using ConnectionFn = std::function<void(boost::asio::ip::tcp::socket)>;
using FailureFn = std::function<void(const boost::system::error_code&)>;

// The one accept loop of the loopback listeners (data server, tunnels). address must be a
// numeric loopback address, else "adresse d'écoute non locale %q": nothing here is offered
// beyond this machine. Each accepted connection is placed on connectionContext() and handed
// to onConnection on context()'s thread. Accept failures that pass (no descriptor or memory
// left for a moment, a client gone before it was accepted) are retried after a pause that
// grows from 5 ms to 1 s and starts again after a success; any other failure ends accepting
// and goes to onFailure. Closing the listener ends the loop without calling either. The
// returned Listener's close() returns once the port is free again, so the same port can be
// opened again at once; connections already accepted finish on their own.
Result<std::unique_ptr<Listener>> serveLoopback(const std::string& address, ConnectionFn onConnection,
                                                FailureFn onFailure = {});

// Whether an accept failure passes (see serveLoopback).
bool transientAcceptError(const boost::system::error_code& ec);

namespace detail {
// The platform's way to keep a listening port exclusive (io_runtime_posix/_windows.cpp).
void exclusivePort(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);
}  // namespace detail

}  // namespace brindel::io
