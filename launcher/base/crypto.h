#pragma once
// Digests and signatures on OpenSSL: streaming SHA-256 rendered as 64 lowercase hex
// characters, pure Ed25519 verification, and the parsing of the embedded trust material.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel {

using PublicKey = std::array<unsigned char, 32>;
// A SHA-256 digest as its 32 raw bytes (the binary chunk indexes hold them so).
using RawDigest = std::array<unsigned char, 32>;

// Incremental SHA-256. Not shared between threads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hexDigest();  // 64 lowercase hexadecimal characters; ends the digest
  RawDigest digest();          // the raw bytes; ends the digest

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);
RawDigest sha256(std::string_view data);
// 64 lowercase hexadecimal characters.
std::string hexOf(const RawDigest& d);
// The digest written as 64 hexadecimal characters (either case); absent otherwise.
std::optional<RawDigest> digestFromHex(std::string_view hex);
// True when s is non-empty, of even length, and only hexadecimal digits (either case).
bool isHex(std::string_view s);

// Pure Ed25519 (no pre-hash, empty context) over the whole message.
bool verifyEd25519(const PublicKey& pub, std::string_view message, std::string_view signature);

// The identity of every refused signature of a published document: one that is not 64 bytes or
// not pub's over the exact bytes served. A publication switching between the fetch of a
// document and that of its signature hands out such a pair too.
extern const Error errBadSignature;
// None when signature is pub's over message; else the error `refused`, with errBadSignature's
// identity.
Status checkSignature(const PublicKey& pub, std::string_view message, std::string_view signature,
                      std::string_view refused);

// The 32-byte Ed25519 key of the first PEM block, which must be a PKIX "PUBLIC KEY".
Result<PublicKey> parsePublicKey(std::string_view pem);

// The key-exchange groups every TLS connection of the launcher and its server offers, in
// OpenSSL's list form. Never left to the machine's OpenSSL configuration, which may put
// slow curves first: X25519, then the NIST curves, as common TLS clients do.
inline constexpr const char* kTlsGroups = "X25519:P-256:P-384:P-521";

// The certificate pool: the only trust anchors of every TLS connection.
struct Roots {
  std::string pem;  // every certificate found, re-encoded as PEM
  int count = 0;
};
// Every PEM certificate of the text; "AC embarquée illisible" when there is none.
Result<Roots> parseRoots(std::string_view pem);

}  // namespace brindel
