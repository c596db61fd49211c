// brindel-publish launcher: publishes a launcher build with its signed description, so that
// every launcher of this server replaces itself with it at its next start.
#include <fmt/format.h>

#include <charconv>

#include "args.h"
#include "base/bounds.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "commands.h"
#include "content/manifest.h"
#include "platform/platform.h"
#include "publish_util.h"
#include "selfupdate/selfupdate.h"

namespace brindel::publish {
namespace {

constexpr std::string_view kCommand = "launcher";
constexpr std::string_view kUsage =
    "usage : brindel-publish launcher --keys DOSSIER --exe FICHIER --version V --server HÔTE:PORT --out WWW\n"
    "  --keys     dossier des clés créé par « init » (private/signing.key, public.pem)\n"
    "  --exe      le launcher construit à publier\n"
    "  --version  sa version (2 à 4 nombres séparés par des points), plus récente que celle des joueurs\n"
    "  --server   l'adresse du serveur pour laquelle il est construit, exactement comme dans sa construction\n"
    "  --out      le dossier publié par le serveur ; reçoit launcher/<version>/, launcher.json, launcher.sig\n";

// Launchers compare "server" byte for byte with their build setting: catch an obvious slip
// here rather than publish a build that no launcher will take.
bool plausibleServer(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  std::string_view port = s.substr(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

std::string fileName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Status publishLauncher(const Flags& flags) {
  const std::string version = flags.get("version");
  const std::string server = flags.get("server");
  const std::string exe = flags.get("exe");
  const std::string out = flags.get("out");

  if (!parseVersion(version))
    return Error(fmt::format("version invalide {} : 2 à 4 nombres séparés par des points attendus", quote(version)));
  if (!plausibleServer(server))
    return Error(fmt::format("adresse de serveur invalide {} : HÔTE:PORT attendu", quote(server)));

  // Launchers only take a build whose published name ends in ".exe".
  std::string name = fileName(exe);
  if (!name.ends_with(".exe") || !safePath(name)) name = "Brindel.exe";
  const std::string rel = "launcher/" + version + "/" + name;
  if (!safePath(rel)) return Error(fmt::format("chemin publié refusé {}", quote(rel)));

  auto keys = loadSigningKeys(flags.get("keys"));
  if (!keys) return keys.error();

  auto st = statPath(exe);
  if (!st) return st.error();
  if (!st->isRegular) return Error(fmt::format("{} n'est pas un fichier", exe));
  if (st->size < 1 || st->size > kMaxLauncherSize)
    return Error(fmt::format("{} : {} octets, les launchers n'acceptent que de 1 à {} octets", exe, st->size,
                             kMaxLauncherSize));

  const std::string folder = joinPath(joinPath(out, "launcher"), version);
  if (auto err = makeDirs(folder)) return err;
  const std::string dest = joinPath(folder, name);
  const std::string tmp = dest + std::string(kTempSuffix);
  auto copied = copyHashing(exe, tmp, kMaxLauncherSize, 0755);
  if (!copied) return copied.error();
  if (auto err = renameReplace(tmp, dest)) {
    (void)removeFile(tmp);
    return err;
  }

  const std::string body = strictjson::write(LauncherInfo{version, server, rel, copied->size, copied->sha256});

  auto sig = signChecked(*keys, body);
  if (!sig) return sig.error();
  // What launchers will check, checked once here before anything is announced.
  if (auto info = verifyLauncherInfo(body, *sig, keys->pub, server); !info)
    return errorf("description produite refusée : {}", info.error());

  // Between the two writes the pair disagrees: a launcher reading it then refuses it, logs
  // it and tries again at its next start.
  if (auto err = writeAtomic(joinPath(out, "launcher.sig"), *sig)) return err;
  if (auto err = writeAtomic(joinPath(out, "launcher.json"), body)) return err;

  fmt::print("launcher {} publié pour {} : {} ({} octets, sha256 {})\n", version, server, rel, copied->size,
             copied->sha256);
  return {};
}

}  // namespace
}  // namespace brindel::publish

int cmdLauncher(const std::vector<std::string>& args) {
  using namespace brindel::publish;
  auto flags = parseFlags(args, {{"keys", true, true},
                                 {"exe", true, true},
                                 {"version", true, true},
                                 {"server", true, true},
                                 {"out", true, true}});
  if (!flags) return usageError(kCommand, flags.error(), kUsage);
  if (flags->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (auto err = publishLauncher(*flags)) return failure(kCommand, *err);
  return 0;
}
