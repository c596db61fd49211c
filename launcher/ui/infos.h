#pragma once
// The server's optional announcement ("annonce.txt") and news ("nouveautes.json"), reduced
// to what the launcher page shows: one announcement of at most 300 characters and at most
// three news items with a short title and a French date. Both fetches share one deadline.
// It never fails and logs nothing: anything missing, late, too large or malformed is empty.
// Safe to call from any thread (the HTTP client is).
#include <string>
#include <vector>

#include "base/bounds.h"
#include "net/httpc.h"

namespace brindel {

struct Launcher;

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
News Infos(const Launcher& l);

}  // namespace brindel
