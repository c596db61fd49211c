#pragma once
// The progress callback of the preparation: (bytes done, bytes total, French detail text).
// total <= 0: the text alone is the message. Calls never overlap (a producer on several
// threads calls it under its own lock); they may come from any thread.
//
// The detail texts are a protocol: the page (ui/page/launcher.html) and the tests of the
// windows tell the stages apart by how the texts begin. So every text is declared here once,
// the producers send it through these names (fmt placeholders "{}" for the counts and the
// path), and the page's own list of beginnings is checked against kPageSteps by the page test.
// A new text: declare it here, add it to kDetailTexts, send it with fmt::format(pipeline::kX, …).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brindel {

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total, const std::string& text)>;

namespace pipeline {

// Sent by Prepare before each of its steps, and by the steps themselves; "…" is U+2026.
inline constexpr std::string_view kSearchingLauncher = "Recherche d'une nouvelle version du launcher…";
inline constexpr std::string_view kUpdatingLauncher = "Mise à jour du launcher (version {})…";
inline constexpr std::string_view kManifest = "Téléchargement du manifeste…";
inline constexpr std::string_view kVerifying = "Vérification des fichiers… {}/{}";
inline constexpr std::string_view kNothingToDownload = "{} fichiers vérifiés, rien à télécharger";
inline constexpr std::string_view kArchiveDownload = "Téléchargement du jeu : {} / {} Mo";
inline constexpr std::string_view kInstalling = "Installation des fichiers…";
inline constexpr std::string_view kFromArchive = "{} fichiers vérifiés, {} installés depuis l'archive";
inline constexpr std::string_view kDownloading = "Téléchargement {}/{} : {}";
inline constexpr std::string_view kDownloaded = "{} fichiers vérifiés, {} installés depuis l'archive, {} téléchargés";
inline constexpr std::string_view kConfiguration = "Écriture de la configuration du client…";
inline constexpr std::string_view kTunnels = "Ouverture des tunnels sécurisés…";

// Every text, with the step of the pipeline that sends it (1 self-update, 2 manifest, 3 the
// client's files, 4 configuration, 5 tunnels), in the order the texts can come.
struct DetailText {
  std::string_view name;    // for the page test's list
  std::string_view format;
  int step;
};
inline constexpr DetailText kDetailTexts[] = {
    {"recherche", kSearchingLauncher, 1}, {"miseAJour", kUpdatingLauncher, 1},
    {"manifeste", kManifest, 2},          {"verification", kVerifying, 3},
    {"rienATelecharger", kNothingToDownload, 3}, {"archive", kArchiveDownload, 3},
    {"installation", kInstalling, 3},     {"depuisArchive", kFromArchive, 3},
    {"telechargement", kDownloading, 3},  {"telecharges", kDownloaded, 3},
    {"configuration", kConfiguration, 4}, {"tunnels", kTunnels, 5},
};

// How the page picks the step of its track from a detail text: the first rule whose
// beginning the text starts with (and, with digitAfter, a digit right after it) applies; no
// rule, no change. The per-file download rule (digitAfter) also shows volume and throughput.
struct PageStep {
  std::string_view begins;
  bool digitAfter;
  int step;  // of the page's four: 1 Vérification, 2 Fichiers du jeu, 3 Connexion chiffrée
};
inline constexpr PageStep kPageSteps[] = {
    {"Téléchargement du manifeste", false, 1},
    {"Vérification", false, 2},
    {"Téléchargement ", true, 2},
    {"Écriture", false, 3},
    {"Ouverture", false, 3},
};

}  // namespace pipeline
}  // namespace brindel
