#include "net/address.h"

#include <charconv>

#include "base/text.h"

namespace brindel::io {

namespace asio = boost::asio;

Result<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close == std::string_view::npos) return Error(fmt::format("adresse invalide {}", quote(address)));
    hp.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.substr(0, colon).find(':') != std::string_view::npos)
      return Error(fmt::format("adresse invalide {}", quote(address)));
    hp.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Error(fmt::format("port invalide dans l'adresse {}", quote(address)));
  hp.port = std::string(port);
  return hp;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace brindel::io
