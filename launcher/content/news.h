#pragma once
// The server's optional announcement ("annonce.txt") and news ("nouveautes.json"), reduced
// to what the launcher page shows: one announcement of at most 300 characters and at most
// three news items with a short title and a French date. Both fetches share one deadline.
// It never fails and logs nothing: anything missing, late, too large or malformed is empty.
// Safe to call from any thread (the HTTP client is).
//
// Characters are counted as base/text.h counts them. The reading rules are also what
// brindel-publish checks before it writes either file, so that the launcher reads back what
// the owner published.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounds.h"
#include "net/httpc.h"

namespace brindel {

struct Nouveaute {
  std::string Titre;  // trimmed, at most 120 characters plus "…"
  std::string Date;   // "29/02/2024", or empty when the published date does not read
};

struct News {
  std::string announcement;
  std::vector<Nouveaute> items;
};

// baseURL: "https://" + filesHost + "/"; t.newsFetch is the shared deadline.
News Infos(HTTPClient& http, const std::string& baseURL, const Timeouts& t);

// The first line of an "annonce.txt" body, trimmed of Unicode white space, cut at 300
// characters plus "…".
std::string announcementText(std::string_view body);

// Every item of a "nouveautes.json" body as published (titles untrimmed, dates as written),
// or none when the file is unusable: not JSON, not an array of objects, or a "titre" or
// "date" (keys in any letter case, other keys ignored) that is not a string.
std::optional<std::vector<Nouveaute>> parseNews(std::string_view body);

// The items that the page gets: blank titles skipped, at most three, titles trimmed and
// cut at 120 characters plus "…", dates rewritten as "dd/mm/yyyy" or left empty.
std::vector<Nouveaute> pageNews(const std::vector<Nouveaute>& published);

// "yyyy-mm-dd" naming a real calendar date, as "dd/mm/yyyy"; none otherwise.
std::optional<std::string> frenchDate(std::string_view iso);

}  // namespace brindel
