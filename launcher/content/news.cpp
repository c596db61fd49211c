#include "content/news.h"

#include "base/strict_json.h"
#include "base/text.h"

namespace brindel {
namespace {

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
  return cutCharacters(trimSpace(line), kAnnouncementChars);
}

std::optional<std::vector<Nouveaute>> parseNews(std::string_view body) {
  auto doc = strictjson::parse(replaceInvalidBytes(body), strictjson::Keys::ignoreUnknown);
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
    kept.push_back({cutCharacters(title, kNewsTitleChars), frenchDate(n.Date).value_or("")});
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

}  // namespace brindel
