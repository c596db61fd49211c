#include "content/signed_fetch.h"

#include <thread>

#include "base/context.h"

namespace brindel {

Result<SignedDocument> fetchPair(const Source& src, const SignedNames& names) {
  const Context ctx = Context{}.withTimeout(names.deadline);
  auto body = src.fetch(ctx, names.document, names.documentLimit);
  if (!body) return names.documentFailed ? names.documentFailed(body.error()) : body.error();
  auto sig = src.fetch(ctx, names.signature, kSignatureLimit);
  if (!sig) return names.signatureFailed ? names.signatureFailed(sig.error()) : sig.error();
  return SignedDocument{std::move(*body), std::move(*sig)};
}

void pauseBeforeRefetch(const Source& src, const SignedNames& names) {
  src.log.printf("{} ne correspond pas à {} : nouvel essai dans un instant (publication en cours sur le serveur ?)",
                 names.signature, names.document);
  std::this_thread::sleep_for(src.timeouts.signedRefetchPause);
}

}  // namespace brindel
