// The private certificate authority and the server certificates that it issues.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/ossl.h"
#include "pki.h"

namespace brindel::pki {
namespace {

using ossl::Bio;
using ossl::drain;
using ossl::failure;
using ossl::memBio;
using ossl::noPassphrase;
using ossl::Owned;
using ossl::Pkey;
using ossl::X509Ptr;

void freeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }

using Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Names = Owned<GENERAL_NAMES, freeGeneralNames>;
using Octets = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Bignum = Owned<BIGNUM, BN_free>;

constexpr long kBackdateSeconds = 3600;  // tolerates a client clock a little behind
constexpr int kValidDays = 3653;         // ten years, leap days included

Pkey newKey() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Version 3, a random positive 127-bit serial, valid from an hour ago for ten years.
X509Ptr newCert(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  Bignum serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  return cert;
}

bool setCommonName(X509* cert, const std::string& cn) {
  X509_NAME* name = X509_get_subject_name(cert);
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                    -1, -1, 0) == 1;
}

bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Ext ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// One DNS name per entry, or an IP address when the entry parses as one.
Names subjectAltNames(const std::vector<std::string>& names) {
  Names gens(GENERAL_NAMES_new());
  if (!gens) return nullptr;
  for (const auto& n : names) {
    GENERAL_NAME* g = nullptr;
    if (Octets ip{a2i_IPADDRESS(n.c_str())}) {
      g = GENERAL_NAME_new();
      if (!g) return nullptr;
      GENERAL_NAME_set0_value(g, GEN_IPADD, ip.release());
    } else {
      Owned<ASN1_IA5STRING, ASN1_IA5STRING_free> dns(ASN1_IA5STRING_new());
      if (!dns || ASN1_STRING_set(dns.get(), n.data(), static_cast<int>(n.size())) != 1) return nullptr;
      g = GENERAL_NAME_new();
      if (!g) return nullptr;
      GENERAL_NAME_set0_value(g, GEN_DNS, dns.release());
    }
    if (sk_GENERAL_NAME_push(gens.get(), g) <= 0) {
      GENERAL_NAME_free(g);
      return nullptr;
    }
  }
  return gens;
}

Result<KeyPair> encode(EVP_PKEY* key, X509* cert) {
  // The secure-memory BIO wipes its buffer when freed, so the private key leaves no copy behind.
  Bio keyOut(BIO_new(BIO_s_secmem()));
  Bio certOut(BIO_new(BIO_s_mem()));
  if (!keyOut || !certOut ||
      PEM_write_bio_PKCS8PrivateKey(keyOut.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certOut.get(), cert) != 1)
    return failure("encodage PEM impossible");
  return KeyPair{drain(keyOut.get()), drain(certOut.get())};
}

}  // namespace

Result<KeyPair> makeCA(const std::string& commonName) {
  Pkey key = newKey();
  if (!key) return failure("génération de la clé impossible");
  X509Ptr cert = newCert(key.get());
  if (!cert || !setCommonName(cert.get(), commonName) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
    return failure("création du certificat impossible");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash"))
    return failure("extensions du certificat impossibles");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failure("signature du certificat impossible");
  return encode(key.get(), cert.get());
}

Result<KeyPair> makeServerCert(const KeyPair& ca, const std::vector<std::string>& names) {
  if (names.empty()) return Error("aucun nom pour le certificat");
  Bio caKeyIn = memBio(ca.keyPem);
  Pkey caKey(caKeyIn ? PEM_read_bio_PrivateKey(caKeyIn.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!caKey) return failure("clé de l'autorité illisible");
  Bio caCertIn = memBio(ca.certPem);
  X509Ptr caCert(caCertIn ? PEM_read_bio_X509(caCertIn.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!caCert) return failure("certificat de l'autorité illisible");
  if (X509_check_private_key(caCert.get(), caKey.get()) != 1)
    return failure("la clé ne correspond pas au certificat de l'autorité");

  Pkey key = newKey();
  if (!key) return failure("génération de la clé impossible");
  X509Ptr cert = newCert(key.get());
  if (!cert || !setCommonName(cert.get(), names.front()) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) != 1)
    return failure("création du certificat impossible");

  Names alt = subjectAltNames(names);
  if (!alt) return failure("noms du certificat invalides");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, caCert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      !addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"))
    return failure("extensions du certificat impossibles");
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) return failure("signature du certificat impossible");
  return encode(key.get(), cert.get());
}

}  // namespace brindel::pki
