// brindel-publish news: the announcement ("annonce.txt") and the news list
// ("nouveautes.json") that the launcher page shows, edited in the published folder. What is
// written is checked with the launcher's own reading rules (content/news.h), so a file that the
// launcher would ignore is never published. Each change is a publication of its own
// (generation.h): the list is read and rewritten under the folder's lock, so two changes at
// once never lose one another.
#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "args.h"
#include "base/bounds.h"
#include "base/text.h"
#include "commands.h"
#include "platform/platform.h"
#include "publish_util.h"
#include "content/news.h"
#include "generation.h"

namespace brindel::publish {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCommand = "news";
constexpr std::string_view kUsage =
    "Utilisation : brindel-publish news <action> --out WWW [options]\n"
    "\n"
    "Actions :\n"
    "  announce --text TEXTE   publie l'annonce (une ligne), affichée en tête de la page du launcher\n"
    "  announce --clear        retire l'annonce\n"
    "  add --title TITRE [--date AAAA-MM-JJ]\n"
    "                          ajoute une nouveauté (date du jour par défaut) ; la liste reste\n"
    "                          rangée de la plus récente à la plus ancienne\n"
    "  list                    affiche l'annonce et les nouveautés, numérotées\n"
    "  remove --number N       retire la nouveauté numéro N (celui de « list »)\n"
    "\n"
    "  --out  le dossier publié par le serveur ; reçoit annonce.txt et nouveautes.json\n";
constexpr std::string_view kUsageNote =
    "Le launcher n'affiche que les 3 premières nouveautés, les titres coupés à 120 caractères\n"
    "et l'annonce à 300.\n";

std::string usage() { return std::string(kUsage) + waitUsage() + std::string(kUsageNote); }

std::string announcementFile(const std::string& out) { return joinPath(out, "annonce.txt"); }
std::string newsFile(const std::string& out) { return joinPath(out, "nouveautes.json"); }

// The published list: the JSON items as they are (keys the launcher ignores are kept) and
// the launcher's reading of each.
struct List {
  Json items = Json::array();
  std::vector<Nouveaute> read;
};

Result<List> loadList(const std::string& out) {
  const std::string path = newsFile(out);
  auto body = readFile(path);
  if (!body) {
    if (body.error().is(errNotExist)) return List{};
    return body.error();
  }
  auto read = parseNews(*body);
  Json doc = Json::parse(*body, nullptr, false);
  if (!read || doc.is_discarded())
    return Error(fmt::format("{} : le launcher ne peut pas le lire (tableau JSON d'objets avec \"titre\" et \"date\" "
                             "en texte attendu) ; rien n'est modifié",
                             path));
  List l;
  if (!doc.is_null()) l.items = std::move(doc);
  l.read = std::move(*read);
  return l;
}

Status saveList(const std::string& out, const List& l) {
  const std::string body = l.items.dump(2) + "\n";
  if (static_cast<std::int64_t>(body.size()) > kNewsLimit)
    return Error(fmt::format("la liste ferait {} octets et le launcher ignore une liste de plus de {} octets : "
                             "retirer d'anciennes nouveautés",
                             body.size(), kNewsLimit));
  if (!parseNews(body)) return Error("liste produite illisible par le launcher");
  return writeAtomic(newsFile(out), body);
}

std::string today() {
  const LocalTime t = localTime(std::time(nullptr));
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

// A one-line announcement that the launcher shows whole or cut, never one it drops.
Status setAnnouncement(const std::string& out, const Flags& flags, std::string& told) {
  if (flags.has("clear")) {
    if (auto err = removeFile(announcementFile(out)); err && !err->is(errNotExist)) return err;
    told += fmt::format("annonce retirée\n");
    return {};
  }
  const std::string text = flags.get("text");
  if (!validUtf8(text)) return Error(fmt::format("annonce {} : texte UTF-8 attendu", quote(text)));
  if (text.find_first_of("\r\n") != std::string::npos)
    return Error(fmt::format("annonce {} : une seule ligne attendue (le launcher ne montre que la première)", quote(text)));
  const std::string_view line = trimSpace(text);
  if (line.empty()) return Error(fmt::format("annonce vide {} : utiliser --clear pour la retirer", quote(text)));
  const std::string body = std::string(line) + "\n";
  if (static_cast<std::int64_t>(body.size()) > kAnnouncementLimit)
    return Error(fmt::format("annonce de {} octets : le launcher ignore une annonce de plus de {} octets",
                             body.size(), kAnnouncementLimit));
  if (auto err = writeAtomic(announcementFile(out), body)) return err;
  told += fmt::format("annonce publiée : {}\n", announcementText(body));
  if (codePoints(line) > kAnnouncementChars)
    told += fmt::format("(le launcher la coupe à {} caractères)\n", kAnnouncementChars);
  return {};
}

Status addItem(const std::string& out, const Flags& flags, std::string& told) {
  const std::string title = flags.get("title");
  if (!validUtf8(title)) return Error(fmt::format("titre {} : texte UTF-8 attendu", quote(title)));
  const std::string_view trimmed = trimSpace(title);
  if (trimmed.empty())
    return Error(fmt::format("titre vide {} : le launcher ignore une nouveauté sans titre", quote(title)));
  const std::string date = flags.get("date", today());
  if (!frenchDate(date))
    return Error(fmt::format("date invalide {} : une date du calendrier AAAA-MM-JJ est attendue", quote(date)));

  auto l = loadList(out);
  if (!l) return l.error();
  // Newest first: before the first item of the same day or older. Items whose date does
  // not read are passed over, wherever they stand.
  std::size_t at = l->read.size();
  for (std::size_t i = 0; i < l->read.size(); ++i)
    if (frenchDate(l->read[i].Date) && l->read[i].Date <= date) {
      at = i;
      break;
    }
  Json item;
  item["titre"] = std::string(trimmed);
  item["date"] = date;
  l->items.insert(l->items.begin() + static_cast<std::ptrdiff_t>(at), item);
  if (auto err = saveList(out, *l)) return err;

  told += fmt::format("nouveauté {} ajoutée : {} {}\n", at + 1, *frenchDate(date), trimmed);
  if (at >= kNewsItems) told += fmt::format("(le launcher n'affiche que les {} premières)\n", kNewsItems);
  if (codePoints(trimmed) > kNewsTitleChars) told += fmt::format("(le launcher coupe le titre à {} caractères)\n", kNewsTitleChars);
  return {};
}

Status removeItem(const std::string& out, const Flags& flags, std::string& told) {
  auto l = loadList(out);
  if (!l) return l.error();
  if (l->read.empty()) return Error("aucune nouveauté publiée");
  auto n = parseInteger("number", flags.get("number"), 1, static_cast<std::int64_t>(l->read.size()));
  if (!n) return n.error();
  const auto at = static_cast<std::size_t>(*n - 1);
  const std::string title = l->read[at].Titre;
  l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(at));
  if (auto err = saveList(out, *l)) return err;
  told += fmt::format("nouveauté {} retirée : {}\n", *n, trimSpace(title));
  return {};
}

Status show(const std::string& out) {
  auto body = readFile(announcementFile(out));
  if (!body && !body.error().is(errNotExist)) return body.error();
  if (!body) fmt::print("annonce : aucune\n");
  else if (static_cast<std::int64_t>(body->size()) > kAnnouncementLimit)
    fmt::print("annonce : plus de {} octets, ignorée par le launcher\n", kAnnouncementLimit);
  else fmt::print("annonce : {}\n", announcementText(*body));

  auto l = loadList(out);
  if (!l) return l.error();
  if (l->read.empty()) fmt::print("nouveautés : aucune\n");
  else fmt::print("nouveautés (le launcher affiche les {} premières qui ont un titre) :\n", kNewsItems);
  for (std::size_t i = 0; i < l->read.size(); ++i) {
    const Nouveaute& n = l->read[i];
    const std::string date = frenchDate(n.Date).value_or(n.Date.empty() ? "sans date" : "date illisible " + quote(n.Date));
    const std::string_view title = trimSpace(n.Titre);
    fmt::print("  {}. {}  {}\n", i + 1, date, title.empty() ? "(sans titre : ignorée)" : std::string(title));
  }
  return {};
}

}  // namespace
}  // namespace brindel::publish

int cmdNews(const std::vector<std::string>& args) {
  using namespace brindel::publish;
  if (args.empty()) return usageError(kCommand, brindel::Error("action manquante"), usage());
  const std::string action = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (action == "--help" || action == "-h") {
    fmt::print("{}", usage());
    return 0;
  }

  std::vector<Flag> defs = {{"out", true, true}};
  if (action != "list") defs.push_back(kWaitFlag);
  if (action == "announce") defs.insert(defs.end(), {{"text", true, false}, {"clear", false, false}});
  else if (action == "add") defs.insert(defs.end(), {{"title", true, true}, {"date", true, false}});
  else if (action == "remove") defs.push_back({"number", true, true});
  else if (action != "list")
    return usageError(kCommand, brindel::errorf("action inconnue {}", brindel::quote(action)), usage());

  auto flags = parseFlags(rest, defs);
  if (!flags) return usageError(kCommand, flags.error(), usage());
  if (flags->help) {
    fmt::print("{}", usage());
    return 0;
  }
  if (action == "announce" && flags->has("text") == flags->has("clear"))
    return usageError(kCommand, brindel::Error("announce attend --text TEXTE ou --clear"), usage());

  const std::string out = flags->get("out");
  if (action == "list") {
    if (auto err = show(out)) return failure(kCommand, *err);
    return 0;
  }
  auto wait = lockWait(*flags);
  if (!wait) return usageError(kCommand, wait.error(), usage());
  auto pub = Publication::begin(out, *wait);
  if (!pub) return failure(kCommand, pub.error());
  // The change is made in the new generation, and told once it is served.
  std::string told;
  brindel::Status err;
  if (action == "announce") err = setAnnouncement(pub->folder(), *flags, told);
  else if (action == "add") err = addItem(pub->folder(), *flags, told);
  else err = removeItem(pub->folder(), *flags, told);
  if (err) return failure(kCommand, *err);
  if (auto done = pub->commit(); !done) return failure(kCommand, done.error());
  fmt::print("{}", told);
  return 0;
}
