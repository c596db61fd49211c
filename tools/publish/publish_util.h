#pragma once
// What the sub-commands share: UTF-8 paths for std::filesystem, writing through a temporary
// name so a web server never serves half a file, streaming copies that hash what they write,
// and the signing key of a keys folder made by "init".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace brindel::publish {

// Temporary names end in ".part": the launcher refuses to publish such names, so a temporary
// file never stands for a published one.
inline constexpr std::string_view kTempSuffix = ".part";

std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& p);  // "/"-separated

// Owner-only folder (0700) and files (0600) for private keys; no-ops where the system has no
// such modes.
Status makePrivateDir(const std::string& dir);
Status restrictToOwner(const std::string& path);

// Writes data to path + ".part", then renames it over path; on failure nothing is left behind.
Status writeAtomic(const std::string& path, std::string_view data, int perm = 0644);

struct Copied {
  std::int64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal characters
};
// Streams src into dst (created anew, never through a link) through the verified-file writer;
// refuses a source that grows beyond maxSize bytes. dst is removed on failure.
Result<Copied> copyHashing(const std::string& src, const std::string& dst, std::int64_t maxSize, int perm = 0644);

// DIR/private/signing.key with DIR/public.pem, proven to be one key pair.
struct SigningKeys {
  std::string privatePem;
  PublicKey pub{};
};
Result<SigningKeys> loadSigningKeys(const std::string& keysDir);
// The 64-byte signature of body, checked against the public key before it is returned.
Result<std::string> signChecked(const SigningKeys& keys, std::string_view body);

}  // namespace brindel::publish
