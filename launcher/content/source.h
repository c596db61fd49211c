#pragma once
// What the content and self-update steps work with: the pinned client of the file service
// and its root URL, the signing key, the time limits and patch bounds, and where work is
// reported (the log and the progress callback). A view over the launcher's own fields, valid for one call;
// the fields are shared read-only by the workers of that call.
#include <string>

#include "base/bounds.h"
#include "base/crypto.h"
#include "base/progress.h"
#include "net/httpc.h"
#include "platform/log.h"

namespace brindel {

struct Source {
  HTTPClient& http;
  const std::string& baseURL;  // "https://" + filesHost + "/"
  const PublicKey& pub;
  const Timeouts& timeouts;
  Logger& log;
  const ProgressFn& progress;
  const PatchBounds& patch;

  // GET baseURL + name, at most limit bytes (see net/httpc.h).
  Result<std::string> fetch(const Context& ctx, std::string_view name, std::int64_t limit) const {
    return brindel::fetch(http, baseURL, ctx, name, limit);
  }
};

}  // namespace brindel
