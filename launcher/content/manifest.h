#pragma once
// Signed descriptions and the path rules: verifyManifest (signature, strict decoding,
// consistency rules, in that order), safePath and checkRollback. Pure functions, safe to
// call from any thread; nothing here touches the network or the disk.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/timeutil.h"

namespace brindel {

struct ManifestFile {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  std::int64_t Version = 0;
  Timestamp GeneratedAt;
  std::string ClientExe;
  std::vector<ManifestFile> Files;
};

// The manifest's fields in writing order (base/fields.h): the publisher writes them so, the
// one-pass reader and the strict decoder read them so. A new field goes here and nowhere else.
template <>
struct fields::Of<ManifestFile> {
  static constexpr auto table = fields::table(fields::field("path", &ManifestFile::Path),
                                              fields::field("size", &ManifestFile::Size),
                                              fields::field("sha256", &ManifestFile::SHA256));
};
template <>
struct fields::Of<Manifest> {
  static constexpr auto table = fields::table(
      fields::field("version", &Manifest::Version), fields::field("generated_at", &Manifest::GeneratedAt),
      fields::field("client_exe", &Manifest::ClientExe), fields::field("files", &Manifest::Files));
};

Result<Manifest> verifyManifest(std::string_view body, std::string_view signature, const PublicKey& pub);

// Whether a published relative path (or a requested data path) may touch the disk.
bool safePath(std::string_view p);

// The anti-rollback rule against the last completely installed manifest.
Status checkRollback(std::int64_t installedVersion, const Timestamp& installedAt, const Manifest& m);

}  // namespace brindel
