// The archive and launcher descriptions on any document, signed with the test key: what is
// accepted keeps every rule and holds the values a plain JSON reader sees under the exact
// keys; a refusal is one of the verifier's own texts. Unsigned or with a signature of the
// wrong length, nothing gets past the signature.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "content/archive.h"
#include "content/manifest.h"
#include "selfupdate/selfupdate.h"
#include "support.h"

namespace {

using namespace brindel;

constexpr std::int64_t kManifestVersion = 7;
constexpr std::string_view kServer = "127.0.0.1:8443";

bool startsWithOne(const std::string& m, std::initializer_list<std::string_view> texts) {
  return std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return m.starts_with(t); });
}

bool hexDigest(const std::string& s) { return s.size() == 64 && isHex(s); }

// Every field of the table under its exact key holds the value nlohmann's own reader sees.
template <typename R>
void sameAsPlainReader(std::string_view doc, const R& r, std::string_view input) {
  auto plain = nlohmann::json::parse(doc, nullptr, false);
  fuzz::check(plain.is_object(), "accepté, mais pas un objet JSON pour le lecteur simple", input);
  fields::forEach<R>([&](const auto& f) {
    const std::string key(f.key);
    if (auto it = plain.find(key); it != plain.end() && !it->is_null())
      fuzz::check(*it == nlohmann::json(r.*f.member), "la clé " + key + " n'a pas la valeur lue par le lecteur simple",
                  input);
  });
}

void checkArchive(std::string_view doc, const std::string& sig, std::string_view input) {
  Manifest m;
  m.Version = kManifestVersion;
  auto a = verifyArchiveInfo(doc, sig, fuzz::testKey(), m);
  if (!a) {
    fuzz::check(startsWithOne(a.error().message(),
                              {"description de l'archive illisible : ", "archive de la version ",
                               "chemin d'archive refusé \"", "taille ou empreinte d'archive invalide",
                               "empreinte d'archive invalide"}),
                "refus inattendu de l'archive : " + a.error().message(), input);
    return;
  }
  fuzz::check(a->ManifestVersion == kManifestVersion, "archive d'une autre version acceptée", input);
  fuzz::check(safePath(a->Path) && a->Path.starts_with("packs/") && a->Path.ends_with(".zip") && a->Path.size() >= 6,
              "chemin d'archive accepté hors des règles", input);
  fuzz::check(a->Size >= 1 && a->Size <= kMaxArchiveSize && hexDigest(a->SHA256),
              "taille ou empreinte d'archive acceptée hors des règles", input);
  sameAsPlainReader(doc, *a, input);
}

void checkLauncher(std::string_view doc, const std::string& sig, std::string_view input) {
  auto l = verifyLauncherInfo(doc, sig, fuzz::testKey(), kServer);
  if (!l) {
    fuzz::check(startsWithOne(l.error().message(),
                              {"description du launcher illisible : ", "launcher publié pour \"",
                               "version publiée invalide \"", "chemin du launcher refusé \"",
                               "taille ou empreinte du launcher invalide", "empreinte du launcher invalide"}),
                "refus inattendu du launcher : " + l.error().message(), input);
    return;
  }
  fuzz::check(l->Server == kServer, "launcher d'un autre serveur accepté", input);
  auto v = parseVersion(l->Version);
  fuzz::check(v.has_value() && std::all_of(v->begin(), v->end(), [](std::int64_t n) { return n >= 0; }),
              "version acceptée invalide", input);
  fuzz::check(!newerVersion(l->Version, l->Version), "une version plus récente qu'elle-même", input);
  const std::string canonical = fmt::format("{}.{}.{}.{}", (*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  fuzz::check(!newerVersion(l->Version, canonical) && !newerVersion(canonical, l->Version),
              "la version et sa forme à quatre nombres diffèrent", input);
  fuzz::check(safePath(l->Path) && l->Path.starts_with("launcher/") && l->Path.ends_with(".exe"),
              "chemin du launcher accepté hors des règles", input);
  fuzz::check(l->Size >= 1 && l->Size <= kMaxLauncherSize && hexDigest(l->SHA256),
              "taille ou empreinte du launcher acceptée hors des règles", input);
  sameAsPlainReader(doc, *l, input);
}

void checkUnsigned(std::string_view doc, std::string_view sig, std::string_view input) {
  Manifest m;
  m.Version = kManifestVersion;
  auto a = verifyArchiveInfo(doc, sig, fuzz::testKey(), m);
  fuzz::check(!a && a.error().message() == "signature de l'archive invalide", "archive non signée acceptée", input);
  auto l = verifyLauncherInfo(doc, sig, fuzz::testKey(), kServer);
  fuzz::check(!l && l.error().message() == "signature du launcher publié invalide", "launcher non signé accepté",
              input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc = fuzz::bytes(data, size);
  const std::string sig = fuzz::sign(doc);
  checkArchive(doc, sig, doc);
  checkLauncher(doc, sig, doc);
  checkUnsigned(doc, std::string_view(sig).substr(0, 63), doc);
  checkUnsigned(std::string(doc) + " ", sig, doc);
  if (size >= 64) checkUnsigned(doc.substr(64), doc.substr(0, 64), doc);
  return 0;
}
