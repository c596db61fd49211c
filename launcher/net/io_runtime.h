#pragma once
// The one Asio runtime of the loopback listeners, shared by the data server and the
// tunnels: a small fixed pool of io_contexts, each run by exactly one thread of its own,
// started on first use and stopped and joined when the process ends. The pool does not grow
// with connections. Handlers of objects on one context never run at the same time, so a
// connection kept on one context needs no strand, and its requests or relayed bytes never
// change thread. Relayed connections outlive their listener, so the runtime is not tied to
// any listener. Safe to call from any thread.
//
// Beside it, one concern each: net/net_error.h (the French texts of network errors),
// net/address.h ("host:port"), net/accept_loop.h (listening sockets and the accept loop).
#include <boost/asio/io_context.hpp>

namespace brindel::io {

// The first context: listeners, their pauses, anything not tied to one connection.
boost::asio::io_context& context();
// The next context in turn, for a new connection and everything it owns.
boost::asio::io_context& connectionContext();
// Threads of the pool (for the benchmarks' thread counts).
int poolSize();

}  // namespace brindel::io
