#pragma once
// The loopback listeners: the data server, then the login and game tunnels, each accepted
// connection relayed over its own TLS 1.3 connection to the server, pinned to the embedded
// authority. Listeners run on a shared io_context with threads of their own.
#include <string>

#include "launcher.h"

namespace brindel {

// Opens the data server, the login and the game tunnel, in that order, into l.tunnels.
// On failure nothing it opened stays open.
Status StartTunnels(Launcher& l);
// Stops accepting on every listener and empties l.tunnels; relayed connections go on.
void CloseTunnels(Launcher& l);
// Proves that the login tunnel at address reaches a service that greets with "HC".
Status selfTest(const std::string& address, const Timeouts& t = {});

}  // namespace brindel
