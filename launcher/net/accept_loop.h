#pragma once
// Listening sockets and the one accept loop behind every loopback listener (data server,
// tunnels), on the runtime of net/io_runtime.h. Safe to call from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/listener.h"

namespace brindel::io {

// A listening socket on a numeric address ("127.0.0.1:4444"; port 0 picks a free one).
// The port is never shared: a second listener on it fails with "adresse déjà utilisée".
Result<boost::asio::ip::tcp::acceptor> listenTCP(const boost::asio::any_io_executor& ex, const std::string& address);

using ConnectionFn = std::function<void(boost::asio::ip::tcp::socket)>;
using FailureFn = std::function<void(const boost::system::error_code&)>;

// The accept loop. address must be a numeric loopback address, else "adresse d'écoute non
// locale %q": nothing here is offered beyond this machine. Each accepted connection is placed
// on connectionContext() and handed to onConnection on context()'s thread. Accept failures
// that pass (no descriptor or memory left for a moment, a client gone before it was accepted)
// are retried after a pause that grows from 5 ms to 1 s and starts again after a success; any
// other failure ends accepting and goes to onFailure. Closing the listener ends the loop
// without calling either. The returned Listener's close() returns once the port is free
// again, so the same port can be opened again at once; connections already accepted finish
// on their own.
Result<std::unique_ptr<Listener>> serveLoopback(const std::string& address, ConnectionFn onConnection,
                                                FailureFn onFailure = {});

// Whether an accept failure passes (see serveLoopback).
bool transientAcceptError(const boost::system::error_code& ec);

namespace detail {
// The platform's way to keep a listening port exclusive (accept_loop_posix/_windows.cpp).
void exclusivePort(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);
}  // namespace detail

}  // namespace brindel::io
