#pragma once
// Keys and certificates for a server owner (brindel-publish) and for tests: a private
// certificate authority, server certificates for the TLS names, Ed25519 signing keys.
// Private keys are PEM (PKCS#8) text; callers write them with owner-only permission and
// never print them.
#include <string>
#include <vector>

#include "base/error.h"

namespace brindel::pki {

struct KeyPair {
  std::string keyPem;   // private key, PKCS#8 PEM
  std::string certPem;  // certificate, PEM
};

// A self-signed CA (EC P-256, 10 years), with the given common name.
Result<KeyPair> makeCA(const std::string& commonName);
// A server certificate signed by ca, valid for every DNS name (and IP address) in names.
Result<KeyPair> makeServerCert(const KeyPair& ca, const std::vector<std::string>& names);

struct SigningKey {
  std::string privatePem;  // PKCS#8 PEM
  std::string publicPem;   // "PUBLIC KEY" PEM, PKIX
};
Result<SigningKey> makeSigningKey();
// The 64-byte pure Ed25519 signature of message with a PKCS#8 PEM private key.
Result<std::string> sign(const std::string& privatePem, std::string_view message);

}  // namespace brindel::pki
