#include "ui/infos.h"

#include <utf8proc.h>

#include "base/strict_json.h"
#include "launcher.h"

namespace brindel {
namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";      // U+2026
constexpr std::string_view kReplacement = "\xef\xbf\xbd";   // U+FFFD

// The character at the start of s and its length in bytes; an invalid byte is a character
// of one byte with no code point (cp < 0).
struct Char {
  utf8proc_int32_t cp;
  std::size_t len;
};

Char charAt(std::string_view s) {
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Unicode's White_Space property: the separators (Zs, Zl, Zp) and the controls 9 to 13 and
// U+0085, which utf8proc files under Cc.
bool isSpace(utf8proc_int32_t cp) {
  if (cp < 0) return false;
  if ((cp >= 0x09 && cp <= 0x0d) || cp == 0x85) return true;
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The first `max` characters with invalid bytes written as U+FFFD, then "…"; s itself when
// it is not longer than that.
std::string cut(std::string_view s, std::size_t max) {
  if (codePoints(s) <= max) return std::string(s);
  std::string out;
  for (std::size_t i = 0, n = 0; n < max; ++n) {
    const Char c = charAt(s.substr(i));
    if (c.cp < 0) out += kReplacement;
    else out.append(s.substr(i, c.len));
    i += c.len;
  }
  out += kEllipsis;
  return out;
}

// Invalid bytes as U+FFFD, one each, as a lenient JSON reader takes them inside strings;
// the general reader would refuse the whole document for one stray byte in a title.
std::string withReplacedBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Char c = charAt(s.substr(i));
    if (c.cp < 0) out += kReplacement;
    else out.append(s.substr(i, c.len));
    i += c.len;
  }
  return out;
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Char c = charAt(s.substr(begin));
    if (!isSpace(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Char c = charAt(s.substr(i));
    i += c.len;
    if (!isSpace(c.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += charAt(s.substr(i)).len;
  return n;
}

std::optional<std::string> frenchDate(std::string_view iso) {
  if (iso.size() != 10 || iso[4] != '-' || iso[7] != '-') return std::nullopt;
  const std::string_view y = iso.substr(0, 4), m = iso.substr(5, 2), d = iso.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  const int year = number(y), month = number(m), day = number(d);
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::string out;
  out.append(d).append("/").append(m).append("/").append(y);
  return out;
}

std::string announcementText(std::string_view body) {
  const std::string_view line = body.substr(0, body.find('\n'));
  return cut(trimSpace(line), kAnnouncementChars);
}

std::optional<std::vector<Nouveaute>> parseNews(std::string_view body) {
  auto doc = strictjson::parse(withReplacedBytes(body), strictjson::Keys::ignoreUnknown);
  if (!doc) return std::nullopt;
  std::vector<Nouveaute> items;
  if (doc->is_null()) return items;
  if (!doc->is_array()) return std::nullopt;
  for (const auto& element : *doc) {
    Nouveaute& n = items.emplace_back();
    if (strictjson::decodeObject(element, {strictjson::field("titre", n.Titre), strictjson::field("date", n.Date)},
                                 "nouveautes", strictjson::Keys::ignoreUnknown))
      return std::nullopt;
  }
  return items;
}

std::vector<Nouveaute> pageNews(const std::vector<Nouveaute>& published) {
  std::vector<Nouveaute> kept;
  for (const Nouveaute& n : published) {
    if (kept.size() == kNewsItems) break;
    const std::string_view title = trimSpace(n.Titre);
    if (title.empty()) continue;
    kept.push_back({cut(title, kNewsTitleChars), frenchDate(n.Date).value_or("")});
  }
  return kept;
}

News Infos(HTTPClient& http, const std::string& baseURL, const Timeouts& t) {
  // One deadline for both: a slow first file leaves the second only what remains.
  const Context ctx = Context{}.withTimeout(t.newsFetch);
  News out;
  if (auto body = fetch(http, baseURL, ctx, "annonce.txt", kAnnouncementLimit)) out.announcement = announcementText(*body);
  if (auto body = fetch(http, baseURL, ctx, "nouveautes.json", kNewsLimit))
    if (auto published = parseNews(*body)) out.items = pageNews(*published);
  return out;
}

News Infos(const Launcher& l) { return Infos(*l.httpc, l.baseURL, l.opts.timeouts); }

}  // namespace brindel
