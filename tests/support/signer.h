#pragma once
// One Ed25519 signing key for a whole test or benchmark program: generating keys is not what
// they measure. Made on first use; throws std::runtime_error when OpenSSL fails.
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "common/pki.h"

namespace brindel::test {

struct Signer {
  pki::SigningKey key;  // privatePem stays in memory, never written
  PublicKey pub{};
  std::string sign(std::string_view body) const;
};

const Signer& signer();

}  // namespace brindel::test
