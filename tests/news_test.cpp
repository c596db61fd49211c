// The server's announcement and news as the launcher page gets them, fetched from the
// in-process TLS server.
#include "content/news.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher.h"
#include "support/tls_server.h"

namespace brindel {

bool operator==(const Nouveaute& a, const Nouveaute& b) { return a.Titre == b.Titre && a.Date == b.Date; }
void PrintTo(const Nouveaute& n, std::ostream* os) { *os << "{\"" << n.Titre << "\", \"" << n.Date << "\"}"; }

namespace {

using test::Response;
using test::ServedRequest;
using test::TlsServer;
using test::TlsServerOptions;

const std::string kEllipsis = "\xe2\x80\xa6", kReplacement = "\xef\xbf\xbd";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One JSON object per {titre, date}; a date of "-" leaves the key out.
std::string newsJson(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "[";
  for (const auto& [titre, date] : items) {
    if (out.size() > 1) out += ",";
    out += "{\"titre\":\"" + titre + "\"";
    if (date != "-") out += ",\"date\":\"" + date + "\"";
    out += "}";
  }
  return out + "]";
}

std::string padded(std::string s, std::size_t size, char pad) {
  s.resize(size, pad);
  return s;
}

struct Served {
  std::string body;
  Millis delay{0};
  bool published = true;  // false: 404
};
const Served kMissing{"", 0ms, false};

struct Case {
  const char* name;
  Served annonce, nouveautes;
  std::string announcement;
  std::vector<Nouveaute> items;
  Millis deadline = 10s;
};

TEST(Infos, ReducesWhatTheServerPublishesToWhatThePageShows) {
  const std::string e300 = repeat("\xc3\xa9", 300);  // "é", two bytes each
  const std::string t120 = repeat("\xc3\xa9t\xc3\xa9 ", 29) + "fin!";  // 29 x 4 + 4 characters
  const std::string five = newsJson({{"Un", "2026-10-05"}, {" \\t\\u00a0 ", "2026-10-04"}, {"Trois", "2026-10-03"},
                                     {"Quatre", "2026-10-02"}, {"Cinq", "2026-10-01"}});
  const std::string small = newsJson({{"Nouvelle carte", "2026-10-29"}});
  const std::vector<Nouveaute> smallItems = {{"Nouvelle carte", "29/10/2026"}};

  const std::vector<Case> cases = {
      {"CRLF", {"Maintenance jeudi 18 h\r\nDeuxième ligne\n"}, kMissing, "Maintenance jeudi 18 h", {}},
      {"vide", {""}, {"[]"}, "", {}},
      {"espaces Unicode", {"\xc2\xa0\xe3\x80\x80\t Bonjour \xe2\x80\xa8\x0b"}, kMissing, "Bonjour", {}},
      {"300 caractères", {e300}, kMissing, e300, {}},
      {"301 caractères", {e300 + "x"}, kMissing, e300 + kEllipsis, {}},
      {"octet invalide dans une annonce coupée", {"\xff" + std::string(300, 'a')}, kMissing,
       kReplacement + std::string(299, 'a') + kEllipsis, {}},
      {"octet invalide dans une annonce entière", {"caf\xe9"}, kMissing, "caf\xe9", {}},
      {"1 024 octets", {padded("Annonce\n", 1024, 'x')}, {small}, "Annonce", smallItems},
      {"1 025 octets", {padded("Annonce\n", 1025, 'x')}, {small}, "", smallItems},
      {"65 536 octets", kMissing, {padded(small, 65536, ' ')}, "", smallItems},
      {"65 537 octets", kMissing, {padded(small, 65537, ' ')}, "", {}},
      {"cinq nouveautés, la deuxième sans titre", kMissing, {five}, "",
       {{"Un", "05/10/2026"}, {"Trois", "03/10/2026"}, {"Quatre", "02/10/2026"}}},
      {"dates", kMissing, {newsJson({{"A", "2024-02-29"}, {"B", "2023-02-29"}, {"C", "2024-2-9"}})}, "",
       {{"A", "29/02/2024"}, {"B", ""}, {"C", ""}}},
      {"dates encore", kMissing, {newsJson({{"D", "2024-02-29 "}, {"E", "1900-02-29"}, {"F", "2000-02-29"}})}, "",
       {{"D", ""}, {"E", ""}, {"F", "29/02/2000"}}},
      {"120 et 121 caractères", kMissing, {newsJson({{"  " + t120 + " ", "-"}, {t120 + "!", "-"}})}, "",
       {{t120, ""}, {t120 + kEllipsis, ""}}},
      {"octet invalide dans un titre coupé", kMissing, {newsJson({{repeat("\xc3\xa9", 50) + "\xff" + std::string(100, 'x'), "-"}})}, "",
       {{repeat("\xc3\xa9", 50) + kReplacement + std::string(69, 'x') + kEllipsis, ""}}},
      {"clés sans égard à la casse, autres clés ignorées",
       kMissing,
       {R"([{"TITRE":"Tournoi","Date":"2026-11-01","lien":{"a":[1,2]}},{"titre":null},{"Titre":"Sans date"}])"},
       "",
       {{"Tournoi", "01/11/2026"}, {"Sans date", ""}}},
      {"titre numérique", {"Annonce"}, {R"([{"titre":"Bon"},{"titre":5}])"}, "Annonce", {}},
      {"date numérique", kMissing, {R"([{"titre":"Bon","date":20240229}])"}, "", {}},
      {"objet au lieu du tableau", kMissing, {R"({"titre":"Bon"})"}, "", {}},
      {"chaîne au lieu d'un objet", kMissing, {R"([{"titre":"Bon"},"Mauvais"])"}, "", {}},
      {"pas du JSON", kMissing, {"[{\"titre\":\"Bon\"}"}, "", {}},
      {"fichiers absents", kMissing, kMissing, "", {}},
      {"annonce absente, nouveautés présentes", kMissing, {small}, "", smallItems},
      // The first fetch uses two thirds of the deadline: the second has only the last third.
      {"délai partagé dépassé", {"Annonce", 2000ms}, {small, 1500ms}, "Annonce", {}, 3000ms},
      {"délai partagé suffisant", {"Annonce", 2000ms}, {small}, "Annonce", smallItems, 3000ms},
  };

  const auto certs = test::makeTestCerts({"files.brindel.test"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer srv(
        [&](const ServedRequest& r) {
          const Served* s = r.target == "/annonce.txt" ? &c.annonce : r.target == "/nouveautes.json" ? &c.nouveautes : nullptr;
          if (!s || !s->published) return Response{.status = 404, .body = "404 page not found\n"};
          return Response{.body = s->body, .delay = s->delay};
        },
        TlsServerOptions{.certs = certs});
    Launcher l;
    l.opts.timeouts.newsFetch = c.deadline;
    srv.attach(l);

    const News got = Infos(*l.httpc, l.baseURL, l.opts.timeouts);
    EXPECT_EQ(got.announcement, c.announcement);
    EXPECT_EQ(got.items, c.items);

    std::vector<std::string> asked;
    for (const auto& r : srv.requests()) asked.push_back(r.method + " " + r.target);
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /annonce.txt", "GET /nouveautes.json"}));
  }
}

}  // namespace
}  // namespace brindel
