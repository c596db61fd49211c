// brindel-publish: the server owner's tool. Creates the keys and certificates a launcher build
// trusts, and publishes signed content into a folder that any static web server can serve.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "commands.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kUsage =
    "Utilisation : brindel-publish <commande> [options]\n"
    "\n"
    "Commandes :\n"
    "  init           crée l'autorité privée, le certificat du serveur et la clé de signature\n"
    "  client         publie le client du jeu (manifeste signé, fichiers, archive)\n"
    "  launcher       publie une nouvelle version du launcher\n"
    "  news           l'annonce et les nouveautés affichées par le launcher\n"
    "  sample-client  crée un client d'exemple pour les démonstrations et les tests\n"
    "\n"
    "« brindel-publish <commande> --help » décrit les options d'une commande.\n";

}  // namespace

int main(int argc, char** argv) {
  auto args = brindel::programArguments(argc, argv);
  if (args.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "init") return cmdInit(args);
  if (command == "client") return cmdClient(args);
  if (command == "sample-client") return cmdSampleClient(args);
  if (command == "launcher") return cmdLauncher(args);
  if (command == "news") return cmdNews(args);
  if (command == "--help" || command == "-h" || command == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  fmt::print(stderr, "brindel-publish : commande inconnue {}\n\n{}", command, kUsage);
  return 2;
}
