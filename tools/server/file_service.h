#pragma once
// The file service's answers over the published folder, one request at a time; nothing is
// kept between requests, so any thread may call it.
#include <string>
#include <string_view>

#include "net/static_file.h"

namespace brindel::server {

// Whether a cleaned request path may be served: no hidden names (".git", ".env"), nothing
// under a folder named "private" and no "*.key" file, so keys kept next to a publication
// never leave the machine.
bool servablePath(std::string_view rel);

// 405 for other methods than GET and HEAD, 400 for a malformed path, 404 for anything that
// is not a servable regular file, else the static-file answer. The folder `www` is looked up by
// its path for every request, never held open: brindel-publish switches the link that stands
// there from one generation to the next, and each request is answered from the one served then.
StaticResponse fileAnswer(const http::request_header<>& req, const std::string& www);

}  // namespace brindel::server
