#pragma once
// Owning pointers for OpenSSL objects and the few BIO helpers that the launcher's
// verification and the tools' key and certificate making both need.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = Owned<X509, X509_free>;

// A read-only BIO over data. BIO_new_mem_buf takes an int length: a longer text gives no
// BIO rather than a wrapped length.
inline Bio memBio(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Bio(BIO_new_mem_buf(data.empty() ? "" : data.data(), static_cast<int>(data.size())));
}

// Everything written so far to a memory BIO.
inline std::string drain(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Never asks for a pass phrase: an encrypted key is refused instead of prompting.
inline int noPassphrase(char*, int, int, void*) { return -1; }

// The error `what`, with OpenSSL's queue emptied so that it does not leak into a later call.
inline Error failure(const char* what) {
  ERR_clear_error();
  return Error(what);
}

}  // namespace brindel::ossl
