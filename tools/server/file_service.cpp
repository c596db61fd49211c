#include "file_service.h"

#include "base/text.h"
#include "platform/platform.h"

namespace brindel::server {

bool servablePath(std::string_view rel) {
  if (rel.empty()) return false;
  std::string_view last;
  for (std::string_view rest = rel;;) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part.front() == '.' || equalsAsciiNoCase(part, "private")) return false;
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
    last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto name = lowerAscii(last);
  return !(name.size() >= 4 && name.compare(name.size() - 4, 4, ".key") == 0);
}

StaticResponse fileAnswer(const http::request_header<>& req, const std::string& www) {
  return serveFolder(req, www, FolderRules{.path = servablePath});
}

}  // namespace brindel::server
