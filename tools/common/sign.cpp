// Ed25519 signing keys and detached signatures for the publisher and the tests.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/bounds.h"
#include "base/ossl.h"
#include "pki.h"

namespace brindel::pki {
namespace {

using ossl::Bio;
using ossl::drain;
using ossl::failure;
using ossl::MdCtx;
using ossl::memBio;
using ossl::noPassphrase;
using ossl::Pkey;
using ossl::PkeyCtx;

}  // namespace

Result<SigningKey> makeSigningKey() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return failure("clé de signature : génération impossible");
  Pkey key(raw);

  // The secure-memory BIO wipes its buffer when freed, so the private key leaves no copy behind.
  Bio priv(BIO_new(BIO_s_secmem()));
  Bio pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub ||
      PEM_write_bio_PKCS8PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
    return failure("clé de signature : encodage PEM impossible");
  return SigningKey{drain(priv.get()), drain(pub.get())};
}

Result<std::string> sign(const std::string& privatePem, std::string_view message) {
  Bio in = memBio(privatePem);
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) return failure("clé privée illisible");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return failure("clé privée : Ed25519 attendue");

  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.empty() ? "" : message.data()), message.size()) != 1 ||
      len != kSignatureSize)
    return failure("signature impossible");
  return sig;
}

}  // namespace brindel::pki
