#pragma once
// The trust material built into the launcher: the server owner's certificate authority
// (PEM) and the Ed25519 public key (PEM, PKIX) that signs everything the server publishes.
#include <string_view>

namespace brindel {
extern const std::string_view embeddedCA;
extern const std::string_view embeddedPublicKey;
}  // namespace brindel
