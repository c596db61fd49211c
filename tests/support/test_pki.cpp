#include "test_pki.h"

#include <stdexcept>

namespace brindel::test {

TestCerts makeTestCerts(const std::vector<std::string>& names, const std::string& caName) {
  auto ca = pki::makeCA(caName);
  if (!ca) throw std::runtime_error("makeCA: " + ca.error().message());
  auto server = pki::makeServerCert(*ca, names);
  if (!server) throw std::runtime_error("makeServerCert: " + server.error().message());
  return TestCerts{std::move(*ca), std::move(*server)};
}

}  // namespace brindel::test
