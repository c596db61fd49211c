#pragma once
// Certificates made on the fly for tests: a fresh authority and one server certificate
// that it signed. Throws std::runtime_error when OpenSSL fails (tests only).
#include <string>
#include <vector>

#include "common/pki.h"

namespace brindel::test {

struct TestCerts {
  pki::KeyPair ca;      // the authority: its certPem is what a client trusts
  pki::KeyPair server;  // certificate (certPem) and key (keyPem) for the names
};

// A new authority and a certificate for every name (DNS names, or IP addresses).
TestCerts makeTestCerts(const std::vector<std::string>& names, const std::string& caName = "AC de test");

}  // namespace brindel::test
