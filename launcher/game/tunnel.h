#pragma once
// The login and game tunnels: each connection accepted on a loopback port is relayed over
// its own TLS 1.3 connection to the server, pinned to the embedded authority. Listeners run
// on the shared I/O runtime (net/io_runtime.h); everything here is safe from any thread.
#include <memory>
#include <string>

#include "base/bounds.h"
#include "base/crypto.h"
#include "base/error.h"
#include "net/listener.h"
#include "platform/log.h"

namespace brindel {
// One tunnel's TLS settings: TLS 1.3 only, l.roots as the only anchors, the server name
// sent and verified. Made once per tunnel, shared read-only by all of its connections.
struct TunnelTLS;
Result<std::shared_ptr<const TunnelTLS>> makeTunnelTLS(const Roots& roots, const std::string& serverName);
// Listens on localAddress (numeric, loopback) and relays every accepted connection over
// its own TLS connection to destination ("host:port"). t.relayConnect bounds TCP + TLS.
Result<std::unique_ptr<Listener>> startTunnel(const std::string& localAddress, const std::string& destination,
                                              std::shared_ptr<const TunnelTLS> tls, std::shared_ptr<Logger> log,
                                              const Timeouts& t = {});

// Proves that the login tunnel at address reaches a service that greets with "HC".
Status selfTest(const std::string& address, const Timeouts& t = {});

}  // namespace brindel
