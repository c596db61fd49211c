// brindel-publish sample-client: a small client folder for demonstrations and tests, laid out
// like the real one (the executable, data/lang/versions_fr.txt that the launcher's self-test
// reads), with optional extra data files so that a fresh install takes the archive path.
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "args.h"
#include "base/bounds.h"
#include "base/text.h"
#include "commands.h"
#include "platform/platform.h"
#include "publish_util.h"

namespace brindel::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "Utilisation : brindel-publish sample-client --exe PROGRAMME --out DOSSIER [--exit-code N] [--files N]\n"
    "\n"
    "Crée dans DOSSIER un client d'exemple : PROGRAMME copié sous le nom korvo, le fichier de\n"
    "langue data/lang/versions_fr.txt, data/sample/exit_code.txt (le code de sortie du client,\n"
    "0 par défaut) et N petits fichiers data/extra/NNNNN.bin. Affiche le chemin de l'exécutable\n"
    "à donner à « brindel-publish client --exe ».\n";

// The three fixed files leave room for this many extras within one manifest.
constexpr std::int64_t kMaxExtra = static_cast<std::int64_t>(kMaxManifestFiles) - 3;

std::string exeName(const std::string& bin) {
  std::string name = "korvo";
  const std::string lower = toLowerUnicode(bin);
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) name += ".exe";
  return name;
}

Status make(const std::string& out, const std::string& bin, std::int64_t exitCode, std::int64_t extra,
            const std::string& exe) {
  if (auto err = makeDirs(out)) return err;
  const std::string exePath = joinPath(out, exe);
  auto copied = copyHashing(bin, exePath, kMaxFileSize, 0755);
  if (!copied) return copied.error();
  std::error_code ec;
  fs::permissions(fsPath(exePath),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  if (ec) return systemError("droits de", exePath, ec.value());

  const std::string data = joinPath(out, "data");
  const std::string lang = joinPath(data, "lang");
  if (auto err = makeDirs(lang)) return err;
  if (auto err = writeFile(joinPath(lang, "versions_fr.txt"),
                           "# versions des fichiers de langue du client d'exemple\nlang,fr,129\nlang,en,129\n"))
    return err;
  const std::string sample = joinPath(data, "sample");
  if (auto err = makeDirs(sample)) return err;
  if (auto err = writeFile(joinPath(sample, "exit_code.txt"), fmt::format("{}", exitCode))) return err;
  if (extra > 0) {
    const std::string dir = joinPath(data, "extra");
    if (auto err = makeDirs(dir)) return err;
    for (std::int64_t i = 1; i <= extra; ++i) {
      // Distinct contents, so a file installed in the wrong place never passes for another.
      if (auto err = writeFile(joinPath(dir, fmt::format("{:05}.bin", i)),
                               fmt::format("donnée d'exemple {:05}\n{}", i, std::string(static_cast<std::size_t>(i % 97), 'x'))))
        return err;
    }
  }
  return {};
}

}  // namespace
}  // namespace brindel::publish

int cmdSampleClient(const std::vector<std::string>& args) {
  using namespace brindel;
  using namespace brindel::publish;
  auto flags = parseFlags(args, {{"exe", true, true}, {"out", true, true}, {"exit-code", true, false}, {"files", true, false}});
  if (!flags) return usageError("sample-client", flags.error(), kUsage);
  if (flags->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  auto exitCode = parseInteger("exit-code", flags->get("exit-code", "0"), 0, 255);
  if (!exitCode) return usageError("sample-client", exitCode.error(), kUsage);
  auto extra = parseInteger("files", flags->get("files", "0"), 0, kMaxExtra);
  if (!extra) return usageError("sample-client", extra.error(), kUsage);
  const std::string exe = exeName(flags->get("exe"));
  if (auto err = make(flags->get("out"), flags->get("exe"), *exitCode, *extra, exe)) return failure("sample-client", *err);
  fmt::print("{}\n", exe);
  return 0;
}
