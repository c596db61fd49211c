#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <new>

#include "base/bounds.h"
#include "base/ossl.h"

namespace brindel {
namespace {

using ossl::Bio;
using ossl::MdCtx;
using ossl::memBio;
using ossl::Owned;
using ossl::Pkey;
using ossl::X509Ptr;

void freeOpenssl(unsigned char* p) { OPENSSL_free(p); }
void freeOpensslChar(char* p) { OPENSSL_free(p); }
using OsslBytes = Owned<unsigned char, freeOpenssl>;
using OsslText = Owned<char, freeOpensslChar>;

std::string toHex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0f];
  }
  return out;
}

// One PEM block: its type, headers and decoded bytes.
struct PemBlock {
  OsslText name, header;
  OsslBytes data;
  long len = 0;
};

// Reads the next PEM block; false at the end of the text or on a malformed block.
bool readPem(BIO* bio, PemBlock& b) {
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  b.name.reset(name);
  b.header.reset(header);
  b.data.reset(data);
  b.len = len;
  return ok == 1;
}

// Fetched once for the process: EVP_sha256() is looked up again at every start of a digest,
// under a lock that every hashing worker takes once per file.
const EVP_MD* sha256Method() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256::Impl {
  MdCtx ctx{EVP_MD_CTX_new()};
  void start() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Method(), nullptr) != 1) throw std::bad_alloc();
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->start(); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), md, &n);
  impl_->start();  // ready for a new digest
  return toHex(md, n);
}

RawDigest Sha256::digest() {
  RawDigest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &n);
  impl_->start();
  return d;
}

RawDigest sha256(std::string_view data) {
  RawDigest d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, sha256Method(), nullptr) != 1) throw std::bad_alloc();
  return d;
}

std::string hexOf(const RawDigest& d) { return toHex(d.data(), d.size()); }

std::optional<RawDigest> digestFromHex(std::string_view hex) {
  if (hex.size() != 64 || !isHex(hex)) return std::nullopt;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  RawDigest d{};
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return d;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, sha256Method(), nullptr) != 1) throw std::bad_alloc();
  return toHex(md, n);
}

bool isHex(std::string_view s) {
  // A table and no early exit: a manifest holds 50,000 digests, checked on the start-up path.
  static constexpr auto table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = 1;
    return t;
  }();
  if (s.empty() || s.size() % 2 != 0) return false;
  unsigned char all = 1;
  for (char c : s) all &= table[static_cast<unsigned char>(c)];
  return all != 0;
}

const Error errBadSignature = Error::sentinel("signature refusée");

Status checkSignature(const PublicKey& pub, std::string_view message, std::string_view signature,
                      std::string_view refused) {
  if (verifyEd25519(pub, message, signature)) return {};
  Error e{std::string(refused)};
  e.inherit(errBadSignature);
  return e;
}

bool verifyEd25519(const PublicKey& pub, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.empty() ? "" : message.data()),
                             message.size()) == 1;
  // A refused signature leaves reasons in the thread's queue; TLS code reads that queue later.
  ERR_clear_error();
  return ok;
}

Result<PublicKey> parsePublicKey(std::string_view pem) {
  Bio bio = memBio(pem);
  PemBlock block;
  bool found = bio && readPem(bio.get(), block);
  ERR_clear_error();
  if (!found || std::string_view(block.name.get()) != "PUBLIC KEY")
    return Error("clé publique : bloc PUBLIC KEY attendu");

  const unsigned char* p = block.data.get();
  Pkey key(d2i_PUBKEY(nullptr, &p, block.len));
  bool whole = key && p == block.data.get() + block.len;
  ERR_clear_error();
  if (!whole) return Error("clé publique : structure PKIX illisible");

  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error("clé publique : Ed25519 attendue");
  PublicKey out{};
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n) != 1 || n != out.size()) {
    ERR_clear_error();
    return Error("clé publique : Ed25519 attendue");
  }
  return out;
}

Result<Roots> parseRoots(std::string_view pem) {
  Roots roots;
  Bio in = memBio(pem);
  Bio out(BIO_new(BIO_s_mem()));
  if (!in || !out) throw std::bad_alloc();
  for (;;) {
    auto before = BIO_ctrl_pending(in.get());
    PemBlock block;
    if (!readPem(in.get(), block)) {
      // A malformed block is skipped like any other non-certificate; stop only when
      // nothing more was consumed.
      if (BIO_ctrl_pending(in.get()) == 0 || BIO_ctrl_pending(in.get()) >= before) break;
      continue;
    }
    // Only plain certificate blocks count; blocks with headers or of other types are skipped.
    if (std::string_view(block.name.get()) != "CERTIFICATE" || (block.header && *block.header.get())) continue;
    const unsigned char* p = block.data.get();
    X509Ptr cert(d2i_X509(nullptr, &p, block.len));
    if (!cert || p != block.data.get() + block.len) continue;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) throw std::bad_alloc();
    ++roots.count;
  }
  ERR_clear_error();
  if (roots.count == 0) return Error("AC embarquée illisible");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  roots.pem.assign(data, static_cast<std::size_t>(len));
  return roots;
}

}  // namespace brindel
