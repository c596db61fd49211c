#include "net/accept_loop.h"

namespace brindel::io::detail {

// On Windows SO_REUSEADDR would let a second launcher steal a port in use; the
// exclusive option makes it fail instead, and TIME_WAIT never blocks a listener there.
void exclusivePort(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  a.set_option(exclusive(true), ec);
}

}  // namespace brindel::io::detail
