#include "selfupdate/selfupdate.h"

#include <charconv>

#include "base/crypto.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "content/manifest.h"
#include "content/signed_fetch.h"
#include "content/verified_file.h"
#include "net/httpc.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "settings.h"

namespace brindel {

const Error errRelaunched = Error::sentinel("nouvelle version du launcher installée");

namespace {

constexpr std::string_view kNewSuffix = ".nouveau";
constexpr std::string_view kOldSuffix = ".ancien";
constexpr std::string_view kLockSuffix = ".verrou";

// Digits only, optional sign, within 64 bits, not negative.
std::optional<std::int64_t> parseComponent(std::string_view c) {
  bool negative = false;
  if (!c.empty() && (c[0] == '+' || c[0] == '-')) {
    negative = c[0] == '-';
    c.remove_prefix(1);
  }
  if (c.empty()) return std::nullopt;
  for (char ch : c)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
  if (ec != std::errc() || end != c.data() + c.size()) return std::nullopt;
  if (negative && v != 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::array<std::int64_t, 4>> parseVersion(std::string_view v) {
  std::array<std::int64_t, 4> out{};
  std::size_t n = 0;
  for (;;) {
    auto dot = v.find('.');
    if (n == out.size()) return std::nullopt;
    auto c = parseComponent(v.substr(0, dot));
    if (!c) return std::nullopt;
    out[n++] = *c;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (n < 2) return std::nullopt;
  return out;
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va || !vb) return false;
  return *va > *vb;
}

Result<LauncherInfo> verifyLauncherInfo(std::string_view doc, std::string_view sig, const PublicKey& pub,
                                        std::string_view server) {
  if (auto refused = checkSignature(pub, doc, sig, "signature du launcher publié invalide")) return *refused;

  LauncherInfo info;
  if (auto err = strictjson::decode(doc, strictjson::bind(info)))
    return errorf("description du launcher illisible : {}", *err);

  if (info.Server != server)
    return Error(fmt::format("launcher publié pour {}, celui-ci vise {}", quote(info.Server), quote(server)));
  if (!parseVersion(info.Version)) return Error(fmt::format("version publiée invalide {}", quote(info.Version)));
  const std::string_view p = info.Path;
  if (!safePath(p) || p.size() < 9 || !p.starts_with("launcher/") || !p.ends_with(".exe"))
    return Error(fmt::format("chemin du launcher refusé {}", quote(info.Path)));
  if (info.Size < 1 || info.Size > kMaxLauncherSize || info.SHA256.size() != 64)
    return Error("taille ou empreinte du launcher invalide");
  if (!isHex(info.SHA256)) return Error("empreinte du launcher invalide");
  return info;
}

Status downloadTo(const Source& src, const LauncherInfo& info, const std::string& dest) {
  HTTPClient::Request req;
  req.url = src.baseURL + urlPath(info.Path);
  req.ctx = Context{}.withTimeout(src.timeouts.launcherDownload);

  auto folder = Folder::open(parentDir(dest));
  if (!folder) return folder.error();
  const std::string name = baseName(dest);
  // Kept at its own name once proven: the swap renames it into place later.
  const Expected expected{info.Size, info.SHA256, 0, "launcher reçu différent de sa description signée : refusé"};
  Received r = receive(src.http, req, "launcher : ",
                       [&] { return VerifiedFile::create(*folder, name, name, expected, 0755); });
  if (!r.file) return r.err;
  return r.file->finish(r.err);
}

Status replaceExecutable(const std::string& exe, const std::string& newPath) {
  const std::string old = exe + std::string(kOldSuffix);
  (void)removeFile(old);
  return replaceRunningExecutable(exe, newPath, old);
}

void cleanupOld(const std::string& exe) {
  (void)removeFile(exe + std::string(kOldSuffix));
  (void)removeFile(exe + std::string(kNewSuffix));
}

Status selfUpdate(const Source& src, const std::string& server, const std::string& exe) {
  return selfUpdate(src, server, exe, settings::launcherVersion);
}

Status selfUpdate(const Source& src, const std::string& server, const std::string& exe,
                  std::string_view runningVersion) {
  // Launchers of other base folders may run this same executable: only one at a time touches
  // the files beside it, from the clean-up to the restart. Without the lock the check still
  // runs, so that a line is written only when there was something to install.
  auto guard = FileLock::tryAcquire(exe + std::string(kLockSuffix));
  if (guard) cleanupOld(exe);
  if (!parseVersion(runningVersion)) return {};

  // Which of the fetches or the check said no: the check speaks of the last pair fetched.
  bool nonePublished = false, checked = false;
  auto fetchFailed = [&](bool document) {
    return [&, document](const Error& e) {
      checked = false;
      nonePublished = document && e.is(errNotFound);  // a missing signature beside it is a fault
      return e;
    };
  };
  auto info = fetchSigned(src,
                          SignedNames{.document = "launcher.json",
                                      .signature = "launcher.sig",
                                      .documentLimit = kDescriptionLimit,
                                      .deadline = src.timeouts.launcherInfoFetch,
                                      .documentFailed = fetchFailed(true),
                                      .signatureFailed = fetchFailed(false)},
                          [&](const SignedDocument& pair) {
                            checked = true;
                            return verifyLauncherInfo(pair.body, pair.signature, src.pub, server);
                          });
  if (!info) {
    if (checked) src.log.printf("mise à jour du launcher refusée : {}", info.error());
    // No launcher published is the usual case, not worth a line.
    else if (!nonePublished) src.log.printf("mise à jour du launcher : {}", info.error());
    return {};
  }
  if (!newerVersion(info->Version, runningVersion)) return {};
  if (!guard) {
    if (guard.error().is(errLockBusy))
      src.log.printf("mise à jour du launcher reportée : un autre launcher s'en occupe déjà ({})", exe);
    else
      src.log.printf("mise à jour du launcher : {}", guard.error());
    return {};
  }

  src.progress(0, info->Size, fmt::format(pipeline::kUpdatingLauncher, info->Version));

  const std::string fresh = exe + std::string(kNewSuffix);
  if (auto err = downloadTo(src, *info, fresh)) {
    (void)removeFile(fresh);
    src.log.printf("mise à jour du launcher : {}", *err);
    return {};
  }
  if (auto err = replaceExecutable(exe, fresh)) {
    (void)removeFile(fresh);
    src.log.printf("mise à jour du launcher : remplacement impossible : {}", *err);
    return {};
  }
  src.log.printf("launcher mis à jour : {} -> {}", runningVersion, info->Version);
  // Kept until the new build has started: another launcher's swap in between would leave no
  // executable for the restart to start, for a moment, on Windows.
  holdUntilRelaunch(std::move(*guard));
  return errRelaunched;
}

}  // namespace brindel
