#include "net/accept_loop.h"

namespace brindel::io::detail {

// On POSIX SO_REUSEADDR only lets a restarted launcher bind past old TIME_WAIT
// connections; a port someone is listening on still refuses a second listener.
void exclusivePort(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  a.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace brindel::io::detail
