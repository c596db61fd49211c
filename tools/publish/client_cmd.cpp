// brindel-publish client: publishes the game client into a web folder. Everything is checked
// before anything is written: the folder's names against the launcher's own path rules, the
// limits, the signing key, the version against what is already published. The files are then
// staged under temporary names (hashed while copied, so the manifest describes exactly the
// bytes served), the archive is packed from them, the documents are signed and checked with the
// launcher's verifier, and only then is everything renamed into place, the manifest last.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "base/bounds.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "commands.h"
#include "content/archive.h"
#include "content/manifest.h"
#include "platform/platform.h"
#include "publish_util.h"
#include "zip_pack.h"

namespace brindel::publish {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kUsage =
    "Utilisation : brindel-publish client --keys DOSSIER --client DOSSIER --out DOSSIER --version N\n"
    "                                --exe CHEMIN [--archive] [--date RFC3339]\n"
    "\n"
    "Publie le client du jeu dans le dossier servi par le serveur web (--out) :\n"
    "manifest.json et manifest.sig, les fichiers sous client/, et avec --archive\n"
    "packs/client-N.zip, archive.json et archive.sig. Rien d'autre n'y est modifié.\n"
    "\n"
    "  --keys     le dossier créé par « brindel-publish init » (private/signing.key, public.pem)\n"
    "  --client   le dossier du client à publier\n"
    "  --version  la version du manifeste, au moins 1, jamais plus petite que celle déjà publiée\n"
    "  --exe      le chemin de l'exécutable du client dans ce dossier, avec des « / »\n"
    "  --archive  publie aussi le client en une archive zip pour les premières installations\n"
    "  --date     la date de génération (par défaut : maintenant, en UTC)\n";

constexpr std::size_t kMaxListed = 20;

struct Entry {
  std::string rel;   // manifest path
  std::string src;   // file in the client folder
  std::string dest;  // where it is published
  std::string temp;  // dest + ".part" while staged
  Copied copied;
};

Error listError(std::string_view title, std::vector<std::string> problems, std::string_view footer = {}) {
  std::sort(problems.begin(), problems.end());
  std::string text(title);
  for (std::size_t i = 0; i < problems.size() && i < kMaxListed; ++i) text += "\n  " + problems[i];
  if (problems.size() > kMaxListed) text += fmt::format("\n  … et {} autres", problems.size() - kMaxListed);
  if (!footer.empty()) text += fmt::format("\n{}", footer);
  return Error(text);
}

// Regular files only, at most kMaxManifestFiles of them, sorted by path.
Result<std::vector<Entry>> walk(const std::string& folder) {
  const fs::path root = fsPath(folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return errorf("dossier du client introuvable : {}", folder);
  std::vector<Entry> out;
  std::vector<std::string> problems;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return errorf("lecture du dossier {} : {}", folder, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return errorf("lecture du dossier {} : {}", folder, ec.message());
    const std::string rel = utf8Path(it->path().lexically_relative(root));
    auto st = it->symlink_status(ec);
    if (ec) return errorf("état de {} : {}", utf8Path(it->path()), ec.message());
    if (fs::is_symlink(st)) {
      problems.push_back(fmt::format("{} : lien symbolique refusé (copiez le fichier lui-même)", quote(rel)));
      continue;
    }
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) {
      problems.push_back(fmt::format("{} : ce n'est pas un fichier ordinaire", quote(rel)));
      continue;
    }
    if (out.size() == kMaxManifestFiles)
      return errorf("{} contient plus de {} fichiers : le launcher refuserait le manifeste", folder,
                    kMaxManifestFiles);
    Entry e;
    e.rel = rel;
    e.src = utf8Path(it->path());
    out.push_back(std::move(e));
  }
  if (!problems.empty()) return listError(fmt::format("{} : fichiers refusés :", folder), problems);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return out;
}

// The rules the launcher applies to every published path, checked here so that a publication
// never reaches players who would all refuse it.
Status checkNames(const std::vector<Entry>& files, const std::string& folder) {
  std::vector<std::string> problems;
  std::map<std::string, std::string> lowered;
  bool unsafe = false;
  for (const auto& f : files) {
    if (!safePath(f.rel)) {
      problems.push_back(fmt::format("{} : nom refusé par le launcher", quote(f.rel)));
      unsafe = true;
      continue;
    }
    auto [it, fresh] = lowered.emplace(toLowerUnicode(f.rel), f.rel);
    if (!fresh)
      problems.push_back(fmt::format("{} et {} ne diffèrent que par la casse : un seul des deux peut être installé",
                                     quote(it->second), quote(f.rel)));
  }
  if (!problems.empty())
    return listError(fmt::format("{} : fichiers refusés :", folder), std::move(problems),
                     unsafe ? fmt::format("Le launcher refuse les noms réservés de Windows (con, nul, com1…), les "
                                          "caractères < > : \" \\ | ? * et de contrôle, les noms qui finissent "
                                          "par un point, une espace ou « .part », plus de {} niveaux de dossiers et "
                                          "plus de {} octets par chemin.",
                                          kMaxPathComponents, kMaxPathBytes)
                            : std::string());
  return {};
}

Status checkSizes(const std::vector<Entry>& files) {
  std::vector<std::string> problems;
  for (const auto& f : files) {
    std::error_code ec;
    auto size = fs::file_size(fsPath(f.src), ec);
    if (ec) return errorf("taille de {} : {}", f.src, ec.message());
    if (size > static_cast<std::uintmax_t>(kMaxFileSize))
      problems.push_back(fmt::format("{} : {} octets, plus que les {} qu'accepte le launcher", quote(f.rel), size,
                                     kMaxFileSize));
  }
  if (!problems.empty()) return listError("fichiers trop grands :", problems);
  return {};
}

bool inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  auto a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  auto b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return mismatch == b.end();
}

// Launchers refuse a manifest older than the one they installed: publishing one would stop
// every installation that followed the current publication.
Status checkNotOlder(const std::string& www, const Manifest& m) {
  const std::string path = joinPath(www, "manifest.json");
  auto body = readFile(path);
  if (!body) return {};
  json old = json::parse(*body, nullptr, false);
  if (!old.is_object() || !old.contains("version") || !old["version"].is_number_integer()) return {};
  const std::int64_t version = old["version"].get<std::int64_t>();
  Timestamp at;
  if (old.contains("generated_at") && old["generated_at"].is_string())
    if (auto t = parseRFC3339(old["generated_at"].get<std::string>())) at = *t;
  if (!checkRollback(version, at, m)) return {};
  if (m.Version < version)
    return errorf("version {} plus ancienne que la version {} déjà publiée dans {} : les launchers la refuseraient",
                  m.Version, version, www);
  return errorf("date {} antérieure à celle de la version {} déjà publiée dans {} : les launchers refuseraient "
                "ce manifeste",
                formatRFC3339(m.GeneratedAt, true), version, www);
}

// Removes the staged files that were not moved into place, whatever way the command ends.
struct Staged {
  std::vector<std::string> temps;
  ~Staged() {
    for (const auto& t : temps)
      if (!t.empty()) (void)removeFile(t);
  }
};

struct Published {
  std::string path;  // relative to the web folder
  Copied copied;
  std::string json, sig;
};

int runClient(const Flags& flags) {
  const std::string folder = flags.get("client");
  const std::string www = flags.get("out");
  const std::string exe = flags.get("exe");

  auto version = parseInteger("version", flags.get("version"), 1, INT64_MAX);
  if (!version) return usageError("client", version.error(), kUsage);
  Manifest m;
  m.Version = *version;
  m.ClientExe = exe;
  if (flags.has("date")) {
    auto t = parseRFC3339(flags.get("date"));
    if (!t) return usageError("client", errorf("--date : {}", t.error()), kUsage);
    if (t->isZero()) return usageError("client", Error("--date : la date zéro n'est pas une date de publication"), kUsage);
    m.GeneratedAt = *t;
  } else {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    m.GeneratedAt.unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  }

  auto keys = loadSigningKeys(flags.get("keys"));
  if (!keys) return failure("client", keys.error());
  if (inside(fsPath(www), fsPath(folder)))
    return failure("client", errorf("le dossier de publication {} est dans le dossier du client {}", www, folder));

  auto walked = walk(folder);
  if (!walked) return failure("client", walked.error());
  std::vector<Entry>& files = *walked;
  if (files.empty()) return failure("client", errorf("aucun fichier à publier dans {}", folder));
  if (auto err = checkNames(files, folder)) return failure("client", *err);
  if (auto err = checkSizes(files)) return failure("client", *err);
  if (std::none_of(files.begin(), files.end(), [&](const Entry& f) { return f.rel == exe; })) {
    std::string hint;
    for (const auto& f : files)
      if (toLowerUnicode(f.rel) == toLowerUnicode(exe)) hint = fmt::format(" (voulez-vous dire {} ?)", quote(f.rel));
    return failure("client", errorf("l'exécutable {} n'est pas dans {}{}", quote(exe), folder, hint));
  }
  if (auto err = checkNotOlder(www, m)) return failure("client", *err);

  // Staging: the published copies, hashed as they are written.
  const std::string clientDir = joinPath(www, "client");
  Staged staged;
  std::set<std::string> madeDirs;
  for (auto& f : files) {
    f.dest = joinPath(clientDir, fromSlashes(f.rel));
    f.temp = f.dest + std::string(kTempSuffix);
    const std::string dir = parentDir(f.dest);
    if (madeDirs.insert(dir).second)
      if (auto err = makeDirs(dir)) return failure("client", *err);
    if (auto st = statPath(f.dest); st && st->isDir)
      return failure("client", errorf("{} est un dossier : le fichier {} ne peut pas y être publié", f.dest,
                                      quote(f.rel)));
    staged.temps.push_back(f.temp);
    auto copied = copyHashing(f.src, f.temp, kMaxFileSize);
    if (!copied) return failure("client", copied.error());
    f.copied = *copied;
    m.Files.push_back({f.rel, f.copied.size, f.copied.sha256});
  }

  const std::string body = strictjson::write(m);
  if (static_cast<std::int64_t>(body.size()) > kManifestLimit)
    return failure("client", errorf("manifeste de {} octets, plus que les {} que lit le launcher", body.size(),
                                    kManifestLimit));
  auto sig = signChecked(*keys, body);
  if (!sig) return failure("client", sig.error());
  if (auto check = verifyManifest(body, *sig, keys->pub); !check)
    return failure("client", errorf("le launcher refuserait ce manifeste : {}", check.error()));

  std::optional<Published> archive;
  std::string archiveTemp;
  if (flags.has("archive")) {
    Published a;
    a.path = fmt::format("packs/client-{}.zip", m.Version);
    const std::string dest = joinPath(www, fromSlashes(a.path));
    archiveTemp = dest + std::string(kTempSuffix);
    if (auto err = makeDirs(parentDir(dest))) return failure("client", *err);
    std::vector<PackEntry> entries;
    entries.reserve(files.size());
    for (const auto& f : files) entries.push_back({f.rel, f.temp});
    fmt::print("Création de l'archive {} ({} fichiers)…\n", a.path, entries.size());
    std::fflush(stdout);
    staged.temps.push_back(archiveTemp);
    if (auto err = packZip(archiveTemp, entries)) return failure("client", *err);
    auto hashed = hashFile(archiveTemp);
    if (!hashed) return failure("client", hashed.error());
    a.copied = Copied{hashed->bytes, hashed->hex};
    if (a.copied.size > kMaxArchiveSize)
      return failure("client", errorf("archive de {} octets, plus que les {} qu'accepte le launcher : publiez sans "
                                      "--archive",
                                      a.copied.size, kMaxArchiveSize));
    a.json = strictjson::write(ArchiveInfo{m.Version, a.path, a.copied.size, a.copied.sha256});
    auto asig = signChecked(*keys, a.json);
    if (!asig) return failure("client", asig.error());
    a.sig = *asig;
    if (auto check = verifyArchiveInfo(a.json, a.sig, keys->pub, m); !check)
      return failure("client", errorf("le launcher refuserait cette archive : {}", check.error()));
    archive = std::move(a);
  }

  // Commit: the files, then the archive and its description, the manifest last.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto err = renameReplace(files[i].temp, files[i].dest)) return failure("client", *err);
    staged.temps[i].clear();
  }
  if (archive) {
    if (auto err = renameReplace(archiveTemp, joinPath(www, fromSlashes(archive->path)))) return failure("client", *err);
    staged.temps.back().clear();
    if (auto err = writeAtomic(joinPath(www, "archive.json"), archive->json)) return failure("client", *err);
    if (auto err = writeAtomic(joinPath(www, "archive.sig"), archive->sig)) return failure("client", *err);
  }
  if (auto err = writeAtomic(joinPath(www, "manifest.json"), body)) return failure("client", *err);
  if (auto err = writeAtomic(joinPath(www, "manifest.sig"), *sig)) return failure("client", *err);

  std::int64_t total = 0;
  for (const auto& f : m.Files) total += f.Size;
  fmt::print("Version {} publiée dans {} : {} fichiers, {} octets, exécutable {}\n", m.Version, www, m.Files.size(),
             total, quote(m.ClientExe));
  if (archive) {
    fmt::print("Archive {} : {} octets\n", archive->path, archive->copied.size);
  } else if (auto old = readFile(joinPath(www, "archive.json"))) {
    json a = json::parse(*old, nullptr, false);
    if (a.is_object() && a.contains("manifest_version") && a["manifest_version"] != m.Version)
      fmt::print(stderr,
                 "attention : archive.json décrit encore la version {} ; les launchers l'ignoreront et "
                 "installeront fichier par fichier (republiez avec --archive pour une archive à jour)\n",
                 a["manifest_version"].dump());
  }
  return 0;
}

}  // namespace
}  // namespace brindel::publish

int cmdClient(const std::vector<std::string>& args) {
  using namespace brindel::publish;
  auto flags = parseFlags(args, {{"keys", true, true},
                                 {"client", true, true},
                                 {"out", true, true},
                                 {"version", true, true},
                                 {"exe", true, true},
                                 {"archive", false, false},
                                 {"date", true, false}});
  if (!flags) return usageError("client", flags.error(), kUsage);
  if (flags->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  return runClient(*flags);
}
