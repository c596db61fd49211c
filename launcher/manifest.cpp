#include "manifest.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "bounds.h"
#include "strict_json.h"
#include "text.h"

namespace brindel {
namespace {

strictjson::Fields describe(ManifestFile& f) {
  return {strictjson::field("path", f.Path), strictjson::field("size", f.Size), strictjson::field("sha256", f.SHA256)};
}

// Windows opens a device instead of a file for these names, in any folder and whatever
// follows the first dot; trailing spaces of the name are ignored, and the superscript
// digits ¹ ² ³ count as digits after COM and LPT.
bool reservedDevice(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up = toUpperUnicode(base);
  static constexpr std::array<std::string_view, 6> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(fixed.begin(), fixed.end(), up) != fixed.end()) return true;
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) return false;
  std::string_view digit = std::string_view(up).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
         digit == "\u00b3";
}

bool safeComponent(std::string_view c) {
  if (c.empty() || c.back() == '.' || c.back() == ' ') return false;  // also "." and ".."
  std::string lower = toLowerUnicode(c);
  if (lower.size() >= 5 && std::string_view(lower).ends_with(".part")) return false;
  for (char ch : c) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return false;
    switch (ch) {
      case '<': case '>': case ':': case '"': case '\\': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return !reservedDevice(c);
}

}  // namespace

bool safePath(std::string_view p) {
  if (p.empty() || p.size() > kMaxPathBytes || !validUtf8(p)) return false;
  if (p.front() == '/') return false;
  if (static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) + 1 > kMaxPathComponents) return false;
  for (std::size_t start = 0;;) {
    std::size_t end = p.find('/', start);
    if (!safeComponent(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Manifest> verifyManifest(std::string_view body, std::string_view signature, const PublicKey& pub) {
  if (signature.size() != kSignatureSize)
    return errorf("signature : {} octets au lieu de {}", signature.size(), kSignatureSize);
  if (!verifyEd25519(pub, body, signature)) return Error("signature du manifeste invalide : fichiers refusés");

  Manifest m;
  if (auto st = strictjson::decode(body, {strictjson::field("version", m.Version),
                                          strictjson::field("generated_at", m.GeneratedAt),
                                          strictjson::field("client_exe", m.ClientExe),
                                          strictjson::field("files", m.Files, describe)}))
    return errorf("manifeste illisible : {}", *st);

  if (m.Version < 1 || m.GeneratedAt.isZero() || m.Files.empty() || m.Files.size() > kMaxManifestFiles)
    return Error("manifeste incohérent (version, date ou liste de fichiers)");
  if (!safePath(m.ClientExe)) return Error("manifeste : exécutable du client invalide");

  std::unordered_set<std::string> seen;
  seen.reserve(m.Files.size());
  for (const auto& f : m.Files) {
    if (!safePath(f.Path)) return errorf("manifeste : chemin refusé {}", quote(f.Path));
    if (!seen.insert(toLowerUnicode(f.Path)).second) return errorf("manifeste : chemin en double {}", quote(f.Path));
    if (f.Size < 0 || f.Size > kMaxFileSize || f.SHA256.size() != 64)
      return errorf("manifeste : taille ou empreinte invalide pour {}", quote(f.Path));
    if (!isHex(f.SHA256)) return errorf("manifeste : empreinte invalide pour {}", quote(f.Path));
  }
  if (std::none_of(m.Files.begin(), m.Files.end(), [&](const ManifestFile& f) { return f.Path == m.ClientExe; }))
    return Error("manifeste : l'exécutable du client n'y figure pas");
  return m;
}

Status checkRollback(std::int64_t installedVersion, const Timestamp& installedAt, const Manifest& m) {
  if (m.Version < installedVersion)
    return errorf("version {} plus ancienne que la version {} déjà installée : refusée (retour arrière)", m.Version,
                  installedVersion);
  if (m.Version == installedVersion && !installedAt.isZero() && m.GeneratedAt < installedAt)
    return Error("manifeste antidaté pour la même version : refusé (retour arrière)");
  return {};
}

}  // namespace brindel
