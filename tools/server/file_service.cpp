#include "file_service.h"

#include "platform/platform.h"

namespace brindel::server {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

}  // namespace

bool servablePath(std::string_view rel) {
  if (rel.empty()) return false;
  std::string_view last;
  for (std::string_view rest = rel;;) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part.front() == '.' || lowerAscii(part) == "private") return false;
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
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = textAnswer(req, http::status::method_not_allowed, "méthode non permise\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  auto target = req.target();
  auto rel = cleanRequestPath(std::string_view(target.data(), target.size()));
  if (!rel) return textAnswer(req, http::status::bad_request, "requête invalide\n");
  auto notFound = [&] { return textAnswer(req, http::status::not_found, "404 page not found\n"); };
  if (!servablePath(*rel)) return notFound();
  const std::string path = joinPath(www, fromSlashes(*rel));
  auto info = statPath(path);
  if (!info || !info->isRegular) return notFound();
  auto file = File::open(path, File::Mode::Read);
  if (!file) return notFound();
  return serveStatic(req, StaticFile{*rel, std::move(*file), info->size, info->mtimeNs});
}

}  // namespace brindel::server
