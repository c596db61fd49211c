#pragma once
// A signed document and its detached signature, fetched from the file service as a pair. A
// publication that switches between the two requests hands out a document of one version and
// the signature of the other: when the signature does not verify over the document, both are
// fetched again, once, after a short pause (Timeouts::signedRefetchPause), and that second
// pair is the answer whatever it holds. A launcher that starts during a publication so gets
// the new pair, where it used to refuse the server's documents as forged; a pair that is still
// wrong is refused by the caller's own checks, in their usual words. Runs on the calling thread.
#include <functional>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/error.h"
#include "content/source.h"

namespace brindel {

struct SignedNames {
  std::string_view document;   // "manifest.json", "archive.json", "launcher.json"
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

// The pair as served, its signature not yet held against the caller's rules, or the first
// failed fetch (of either try) through documentFailed / signatureFailed. A retry is logged.
Result<SignedDocument> fetchSigned(const Source& src, const SignedNames& names);

}  // namespace brindel
