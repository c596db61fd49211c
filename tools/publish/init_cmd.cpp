// brindel-publish init: the private authority, the server certificate for the three TLS names
// and the Ed25519 signing key. ca.crt and public.pem are what a launcher build embeds; every
// launcher built with them trusts only this authority and this key, so they are never replaced
// without --force. Run again on a folder that already holds them, it only (re)issues the
// server certificate when the names changed, which lets the build call it every time.
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "base/ossl.h"
#include "base/text.h"
#include "commands.h"
#include "common/pki.h"
#include "platform/platform.h"
#include "publish_util.h"

namespace brindel::publish {
namespace {

constexpr std::string_view kUsage =
    "Utilisation : brindel-publish init --out DOSSIER --files-host NOM --realm-host NOM --game-host NOM\n"
    "                              [--ip ADRESSE] [--force]\n"
    "\n"
    "Crée dans DOSSIER :\n"
    "  ca.crt, public.pem          l'autorité et la clé publique à embarquer dans le launcher\n"
    "  server.crt                  le certificat du serveur (suivi de celui de l'autorité)\n"
    "  private/ca.key, private/server.key, private/signing.key\n"
    "                              les clés privées (dossier 0700, fichiers 0600), à garder secrètes\n"
    "\n"
    "  --files-host, --realm-host, --game-host   les noms TLS des trois services\n"
    "  --ip       une adresse IP pour laquelle le certificat du serveur vaut aussi\n"
    "  --force    remplace une autorité ou une clé de signature existante (les launchers déjà\n"
    "             construits ne feront plus confiance au serveur)\n";

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct OctetsFree {
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};

std::string octets(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// A name as the certificate holds it: an IP address when it parses as one, else a DNS name.
std::optional<std::string> ipOctets(const std::string& text) {
  std::unique_ptr<ASN1_OCTET_STRING, OctetsFree> ip(a2i_IPADDRESS(text.c_str()));
  if (!ip) return std::nullopt;
  return octets(ip.get());
}

std::string nameKey(const std::string& name) {
  if (auto ip = ipOctets(name)) return "ip:" + *ip;
  return "dns:" + toLowerUnicode(name);
}

// The subject alternative names of the first certificate of pem, or nothing when unreadable.
std::optional<std::set<std::string>> certificateNames(const std::string& pem) {
  ossl::Bio bio = ossl::memBio(pem);
  if (!bio) return std::nullopt;
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  std::set<std::string> out;
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) out.insert("dns:" + toLowerUnicode(octets(n->d.dNSName)));
    if (n->type == GEN_IPADD) out.insert("ip:" + octets(n->d.iPAddress));
  }
  return out;
}

bool exists(const std::string& path) { return statPath(path).ok(); }

std::string withNewline(std::string pem) {
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  return pem;
}

struct Layout {
  std::string dir, privateDir, caCrt, publicPem, serverCrt, caKey, serverKey, signingKey;
  explicit Layout(const std::string& out)
      : dir(out),
        privateDir(joinPath(out, "private")),
        caCrt(joinPath(out, "ca.crt")),
        publicPem(joinPath(out, "public.pem")),
        serverCrt(joinPath(out, "server.crt")),
        caKey(joinPath(privateDir, "ca.key")),
        serverKey(joinPath(privateDir, "server.key")),
        signingKey(joinPath(privateDir, "signing.key")) {}
};

Status writeServerCert(const Layout& l, const pki::KeyPair& ca, const std::vector<std::string>& names) {
  auto server = pki::makeServerCert(ca, names);
  if (!server) return errorf("certificat du serveur : {}", server.error());
  if (auto err = writeAtomic(l.serverKey, server->keyPem, 0600)) return err;
  if (auto err = restrictToOwner(l.serverKey)) return err;
  return writeAtomic(l.serverCrt, withNewline(server->certPem) + withNewline(ca.certPem));
}

Status createAll(const Layout& l, const std::vector<std::string>& names) {
  auto ca = pki::makeCA("AC privée Brindel");
  if (!ca) return errorf("autorité : {}", ca.error());
  auto signing = pki::makeSigningKey();
  if (!signing) return errorf("clé de signature : {}", signing.error());
  // Private halves first: a public file never exists without its key.
  for (const auto& [path, pem] : {std::pair{l.caKey, ca->keyPem}, std::pair{l.signingKey, signing->privatePem}}) {
    if (auto err = writeAtomic(path, pem, 0600)) return err;
    if (auto err = restrictToOwner(path)) return err;
  }
  if (auto err = writeServerCert(l, *ca, names)) return err;
  if (auto err = writeAtomic(l.caCrt, withNewline(ca->certPem))) return err;
  return writeAtomic(l.publicPem, withNewline(signing->publicPem));
}

}  // namespace
}  // namespace brindel::publish

int cmdInit(const std::vector<std::string>& args) {
  using namespace brindel;
  using namespace brindel::publish;
  auto flags = parseFlags(args, {{"out", true, true},
                                 {"files-host", true, true},
                                 {"realm-host", true, true},
                                 {"game-host", true, true},
                                 {"ip", true, false},
                                 {"force", false, false}});
  if (!flags) return usageError("init", flags.error(), kUsage);
  if (flags->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  std::vector<std::string> names = {flags->get("files-host"), flags->get("realm-host"), flags->get("game-host")};
  // The server tells the three services apart by the TLS name alone.
  std::set<std::string> distinct;
  for (const auto& n : names) distinct.insert(toLowerUnicode(n));
  if (distinct.size() != names.size())
    return usageError("init", Error("les trois noms TLS doivent être différents"), kUsage);
  if (flags->has("ip")) {
    if (!ipOctets(flags->get("ip")))
      return usageError("init", errorf("--ip : adresse IP invalide {}", quote(flags->get("ip"))), kUsage);
    names.push_back(flags->get("ip"));
  }

  const Layout l(flags->get("out"));
  if (auto err = makeDirs(l.dir)) return failure("init", *err);
  if (auto err = makePrivateDir(l.privateDir)) return failure("init", *err);

  std::vector<std::string> present;
  for (const auto* p : {&l.caCrt, &l.caKey, &l.publicPem, &l.signingKey})
    if (exists(*p)) present.push_back(*p);

  if (present.empty() || flags->has("force")) {
    if (auto err = createAll(l, names)) return failure("init", *err);
    fmt::print("{} dans {} :\n"
               "  ca.crt et public.pem : à embarquer dans le launcher (BRINDEL_EMBED_DIR)\n"
               "  server.crt et private/server.key : pour le serveur\n"
               "  private/ca.key et private/signing.key : à garder secrètes, et à sauvegarder\n",
               present.empty() ? "Autorité, certificat du serveur et clé de signature créés"
                               : "Autorité, certificat du serveur et clé de signature remplacés (--force)",
               l.dir);
    return 0;
  }

  if (present.size() != 4) {
    std::string list;
    for (const auto& p : present) list += "\n  " + p;
    return failure("init", errorf("{} contient déjà une partie d'une PKI :{}\nrien n'est remplacé ; "
                                  "complétez-la ou utilisez --force (les launchers déjà construits "
                                  "ne feront plus confiance au serveur)",
                                  l.dir, list));
  }

  // The authority and the signing key stay; only the server certificate may need the new names.
  std::set<std::string> wanted;
  for (const auto& n : names) wanted.insert(nameKey(n));
  if (exists(l.serverKey)) {
    if (auto crt = readFile(l.serverCrt)) {
      if (auto have = certificateNames(*crt); have && *have == wanted) {
        fmt::print("La PKI de {} existe déjà pour ces noms : rien n'est remplacé.\n", l.dir);
        return 0;
      }
    }
  }
  pki::KeyPair ca;
  auto caKey = readFile(l.caKey);
  if (!caKey) return failure("init", *caKey.status());
  auto caCrt = readFile(l.caCrt);
  if (!caCrt) return failure("init", *caCrt.status());
  ca.keyPem = std::move(*caKey);
  ca.certPem = std::move(*caCrt);
  if (auto err = writeServerCert(l, ca, names)) return failure("init", *err);
  fmt::print("Nouveau certificat du serveur dans {} ; l'autorité et la clé de signature sont conservées.\n",
             l.dir);
  return 0;
}
