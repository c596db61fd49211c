#pragma once
// A signed document and its detached signature, fetched from the file service as a pair and
// proven by the document's own check. A publication that switches between the two requests
// hands out a document of one version and the signature of the other: when the check refuses
// the pair for its signature (errBadSignature), both are fetched again, once, after a short
// pause (Timeouts::signedRefetchPause), and the check's answer on that second pair stands. A
// launcher that starts during a publication so gets the new pair, where it used to refuse the
// server's documents as forged; a pair that is still wrong is refused in the check's usual
// words. The signature is verified once per pair, by the check. Runs on the calling thread.
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bounds.h"
#include "base/crypto.h"
#include "base/error.h"
#include "content/source.h"

namespace brindel {

struct SignedNames {
  std::string_view document;   // "manifest.json", "archive.json", "launcher.json", "patch.json"
  std::string_view signature;  // the same with ".sig"; read up to kSignatureLimit bytes
  std::int64_t documentLimit = 0;
  Millis deadline{};           // shared by the two fetches of one try; each try has its own
  // What a failed fetch becomes for the caller (a prefix, a sentinel); by default the fetch's
  // own error ("%s : HTTP %d", wrapping errNotFound for a 404).
  std::function<Error(const Error&)> documentFailed;
  std::function<Error(const Error&)> signatureFailed;
};

struct SignedDocument {
  std::string body;
  std::string signature;
};

// The two fetches of one try, as served, or the first that failed through documentFailed /
// signatureFailed.
Result<SignedDocument> fetchPair(const Source& src, const SignedNames& names);
// Logs that the pair is fetched again, then waits the pause.
void pauseBeforeRefetch(const Source& src, const SignedNames& names);

// check(SignedDocument&) returns a Result: the proven document, or why not. Its answer, or the
// first failed fetch of either try.
template <typename Check>
std::invoke_result_t<Check, SignedDocument&> fetchSigned(const Source& src, const SignedNames& names, Check check) {
  for (int attempt = 0;; ++attempt) {
    auto pair = fetchPair(src, names);
    if (!pair) return pair.error();
    auto proven = check(*pair);
    if (proven || attempt > 0 || !proven.error().is(errBadSignature)) return proven;
    pauseBeforeRefetch(src, names);
  }
}

}  // namespace brindel
