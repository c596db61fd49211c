// verifyManifest on any body: signed with the test key, a manifest it accepts keeps every
// rule and a refusal is one of its own texts; unsigned, tampered with or with a signature
// of the wrong length, nothing gets past the signature.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include "base/bounds.h"
#include "base/text.h"
#include "content/manifest.h"
#include "support.h"

namespace {

using namespace brindel;

constexpr std::string_view kBadSignature = "signature du manifeste invalide : fichiers refusés";

// What a signed body may be refused with (texts with a value end where the value starts).
bool knownRefusal(const std::string& m) {
  static constexpr std::array<std::string_view, 8> texts = {
      "manifeste illisible : ",
      "manifeste incohérent (version, date ou liste de fichiers)",
      "manifeste : exécutable du client invalide",
      "manifeste : chemin refusé \"",
      "manifeste : chemin en double \"",
      "manifeste : taille ou empreinte invalide pour \"",
      "manifeste : empreinte invalide pour \"",
      "manifeste : l'exécutable du client n'y figure pas"};
  return std::any_of(texts.begin(), texts.end(), [&](std::string_view t) {
    return t.back() == ' ' || t.back() == '"' ? m.starts_with(t) : m == t;
  });
}

void checkRules(const Manifest& m, std::string_view body) {
  fuzz::check(m.Version >= 1 && !m.GeneratedAt.isZero(), "version ou date acceptée hors des règles", body);
  fuzz::check(!m.Files.empty() && m.Files.size() <= kMaxManifestFiles, "nombre de fichiers hors des règles", body);
  fuzz::check(safePath(m.ClientExe), "exécutable du client accepté malgré safePath", body);
  std::unordered_set<std::string> lower;
  bool exeListed = false;
  for (const auto& f : m.Files) {
    fuzz::check(safePath(f.Path), "chemin accepté malgré safePath : " + quote(f.Path), body);
    fuzz::check(lower.insert(toLowerUnicode(f.Path)).second, "chemin en double accepté : " + quote(f.Path), body);
    fuzz::check(f.Size >= 0 && f.Size <= kMaxFileSize, "taille acceptée hors limites : " + quote(f.Path), body);
    fuzz::check(f.SHA256.size() == 64 && isHex(f.SHA256), "empreinte acceptée invalide : " + quote(f.Path), body);
    exeListed = exeListed || f.Path == m.ClientExe;
  }
  fuzz::check(exeListed, "exécutable du client absent de la liste mais accepté", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::bytes(data, size);
  const std::string sig = fuzz::sign(body);

  if (auto m = verifyManifest(body, sig, fuzz::testKey())) checkRules(*m, body);
  else fuzz::check(knownRefusal(m.error().message()), "refus inattendu : " + m.error().message(), body);

  // The signature covers the exact bytes: one more line break is another document.
  auto tampered = verifyManifest(std::string(body) + "\n", sig, fuzz::testKey());
  fuzz::check(!tampered && tampered.error().message() == kBadSignature, "document modifié accepté", body);

  auto longer = verifyManifest(body, sig + "x", fuzz::testKey());
  fuzz::check(!longer && longer.error().message() == "signature : 65 octets au lieu de 64",
              "signature de 65 octets mal refusée", body);

  // Unsigned: the input's first 64 bytes stand for the signature of the rest.
  if (size < 64) {
    auto r = verifyManifest({}, body, fuzz::testKey());
    fuzz::check(!r && r.error().message() == fmt::format("signature : {} octets au lieu de 64", size),
                "signature trop courte mal refusée", body);
  } else {
    auto r = verifyManifest(body.substr(64), body.substr(0, 64), fuzz::testKey());
    fuzz::check(!r && r.error().message() == kBadSignature, "document non signé accepté", body);
  }
  return 0;
}
