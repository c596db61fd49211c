#include "config.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "base/text.h"

namespace brindel::server {

const char* const kUsage =
    "Utilisation : brindel-server --www DOSSIER --cert server.crt --key server.key\n"
    "                      --files-host NOM --realm-host NOM --game-host NOM\n"
    "                      [--listen 127.0.0.1:8443] [--login-key CLÉ] [--threads N]\n"
    "\n"
    "Un seul port TLS 1.3 ; le nom TLS demandé choisit le service :\n"
    "  --files-host   service de fichiers HTTP/1.1 sur le dossier --www\n"
    "  --realm-host   service de connexion : salue par « HC », une clé et un saut de ligne, puis renvoie ce qu'il reçoit\n"
    "  --game-host    service de jeu : renvoie ce qu'il reçoit\n"
    "Les fichiers cachés, le dossier « private » et les fichiers « .key » ne sont jamais servis.\n";

ParsedArgs parseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  std::map<std::string, std::string*> values = {
      {"www", &out.config.www},
      {"cert", &out.config.cert},
      {"key", &out.config.key},
      {"listen", &out.config.listen},
      {"files-host", &out.config.filesHost},
      {"realm-host", &out.config.realmHost},
      {"game-host", &out.config.gameHost},
      {"login-key", &out.config.loginKey},
  };
  std::string threads;
  values["threads"] = &threads;

  auto fail = [&](std::string message) {
    out.outcome = ParsedArgs::Outcome::UsageError;
    out.error = std::move(message);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.outcome = ParsedArgs::Outcome::Help;
      return out;
    }
    if (arg.rfind("--", 0) != 0) return fail(fmt::format("argument inattendu {}", quote(arg)));
    std::string name = arg.substr(2), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = values.find(name);
    if (it == values.end()) return fail(fmt::format("option inconnue {}", quote(arg)));
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("valeur manquante après --{}", name));
      value = args[++i];
    }
    *it->second = value;
  }
  for (const char* required : {"www", "cert", "key", "files-host", "realm-host", "game-host"})
    if (values[required]->empty()) return fail(fmt::format("option --{} manquante", required));
  if (out.config.loginKey.find_first_of("\r\n") != std::string::npos)
    return fail("la clé de connexion ne peut pas contenir de saut de ligne");
  if (!threads.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
    if (ec != std::errc() || end != threads.data() + threads.size() || n < 1 || n > 64)
      return fail(fmt::format("--threads : nombre de 1 à 64 attendu, pas {}", quote(threads)));
    out.config.threads = n;
  }
  return out;
}

}  // namespace brindel::server
