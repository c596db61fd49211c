#pragma once
// Network addresses as texts: "host:port" and "[v6]:port". Pure; safe from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::io {

struct HostPort {
  std::string host, port;
};
// "host:port" or "[v6]:port"; the port must be a number from 0 to 65535.
Result<HostPort> splitHostPort(std::string_view address);

// "127.0.0.1:4444" (or "[::1]:4444") for an endpoint.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace brindel::io
