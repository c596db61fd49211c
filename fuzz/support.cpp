#include "support.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/text.h"

namespace brindel::fuzz {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A key of the process's own, made at start and never written anywhere: the targets sign
// what they feed in, so a saved input replays the same way under any key.
EVP_PKEY* privateKey() {
  static std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) fail("clé de test Ed25519 impossible à créer", {});
  return key.get();
}

}  // namespace

void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "\nÉCHEC fuzz : %.*s\nentrée (%zu octets) : %s\n", static_cast<int>(what.size()), what.data(),
               input.size(), quote(input.substr(0, 2048)).c_str());
  std::abort();
}

const PublicKey& testKey() {
  static const PublicKey pub = [] {
    PublicKey k{};
    std::size_t len = k.size();
    if (EVP_PKEY_get_raw_public_key(privateKey(), k.data(), &len) != 1 || len != k.size())
      fail("clé publique de test illisible", {});
    return k;
  }();
  return pub;
}

std::string sign(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, privateKey()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size())
    fail("signature de test impossible", message);
  return sig;
}

const std::string& scratch() {
  // Never destroyed: the clean-up at exit runs after the destructors of statics made later.
  static const std::string& dir = *new std::string([] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brindel-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("dossier temporaire impossible à créer", tmpl);
    std::atexit([] { removeTree(scratch()); });
    return tmpl;
  }());
  return dir;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // links are removed, never followed
}

}  // namespace brindel::fuzz
