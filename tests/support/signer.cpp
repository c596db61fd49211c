#include "signer.h"

#include <stdexcept>

namespace brindel::test {

std::string Signer::sign(std::string_view body) const {
  auto sig = pki::sign(key.privatePem, body);
  if (!sig) throw std::runtime_error(sig.error().message());
  return *sig;
}

const Signer& signer() {
  static const Signer s = [] {
    auto k = pki::makeSigningKey();
    if (!k) throw std::runtime_error(k.error().message());
    auto pub = parsePublicKey(k->publicPem);
    if (!pub) throw std::runtime_error(pub.error().message());
    return Signer{*k, *pub};
  }();
  return s;
}

}  // namespace brindel::test
