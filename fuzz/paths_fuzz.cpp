// safePath and urlPath on any text. safePath never lets through what could leave the client
// folder or open something else than a plain file on Windows; urlPath always gives a URL
// path that decodes back to its input, and libcurl takes it unchanged for a safe path.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "content/manifest.h"
#include "net/httpc.h"
#include "support.h"

namespace {

using namespace brindel;

std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = p.find('/', start);
    parts.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool device(std::string_view component) {
  static constexpr std::array<std::string_view, 22> names = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  const std::string base = toUpperUnicode(component.substr(0, component.find('.')));
  return std::find(names.begin(), names.end(), base) != names.end();
}

// The reason a path that safePath accepted should have been refused, or empty.
std::string unsafe(std::string_view p) {
  if (p.empty() || p.size() > 255 || !validUtf8(p)) return "vide, trop long ou UTF-8 invalide";
  if (p.front() == '/') return "chemin absolu";
  const auto parts = split(p);
  if (parts.size() > 8) return "plus de 8 composants";
  for (std::string_view c : parts) {
    if (c.empty() || c == "." || c == "..") return "composant vide, . ou ..";
    if (c.back() == '.' || c.back() == ' ') return "composant finissant par un point ou une espace";
    if (std::any_of(c.begin(), c.end(), [](char ch) {
          const auto u = static_cast<unsigned char>(ch);
          return u < 0x20 || u == 0x7f || std::string_view("<>:\"\\|?*").find(ch) != std::string_view::npos;
        }))
      return "caractère interdit";
    const std::string lower = toLowerUnicode(c);
    if (lower.size() >= 5 && lower.ends_with(".part")) return "nom de fichier temporaire";
    if (device(c)) return "nom de périphérique";
  }
  return {};
}

bool urlByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+:=@/").find(c) != std::string_view::npos;
}
// 0 to 15 for an uppercase hexadecimal digit, else -1.
int upperHex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

// The decoded form when every byte is a kept one or "%" with two uppercase hex digits.
std::optional<std::string> decodeStrict(std::string_view u) {
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (urlByte(u[i])) {
      out += u[i];
    } else if (u[i] == '%' && i + 2 < u.size() && upperHex(u[i + 1]) >= 0 && upperHex(u[i + 2]) >= 0) {
      out += static_cast<char>(upperHex(u[i + 1]) * 16 + upperHex(u[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl's own reading of "https://h/" + u: its path, and u decoded by curl_easy_unescape.
void checkWithCurl(std::string_view p, const std::string& u) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  const std::string full = "https://files.brindel.test/" + u;
  char* raw = nullptr;
  fuzz::check(url && curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) == CURLUE_OK,
              "libcurl refuse l'adresse " + quote(full), p);
  std::unique_ptr<char, CurlFree> path(raw);
  fuzz::check(path.get() == "/" + u, "libcurl lit un autre chemin : " + quote(path.get()), p);
  int len = 0;
  std::unique_ptr<char, CurlFree> back(curl_easy_unescape(nullptr, u.data(), static_cast<int>(u.size()), &len));
  fuzz::check(back && std::string_view(back.get(), static_cast<std::size_t>(len)) == p,
              "libcurl décode autre chose que le chemin publié", p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view p = fuzz::bytes(data, size);
  const bool safe = safePath(p);
  if (safe) {
    const std::string why = unsafe(p);
    fuzz::check(why.empty(), "safePath accepte un chemin refusé : " + why, p);
  }

  const std::string u = urlPath(p);
  auto decoded = decodeStrict(u);
  fuzz::check(decoded.has_value(), "urlPath produit un octet ni gardé ni échappé en majuscules : " + quote(u), p);
  fuzz::check(*decoded == p, "urlPath ne se décode pas en son entrée : " + quote(u), p);
  fuzz::check(std::count(u.begin(), u.end(), '/') == std::count(p.begin(), p.end(), '/'),
              "urlPath change le nombre de segments", p);
  if (safe && size <= 255) checkWithCurl(p, u);
  return 0;
}
