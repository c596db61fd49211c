#pragma once
// The launcher's own update: a newer signed build replaces the running one by renames.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "content/source.h"

namespace brindel {

// "nouvelle version du launcher installée": the new build must be started instead.
extern const Error errRelaunched;

// Replaces the build at exe by a newer published one for `server` (the address this build
// dials). Every failure is logged and ends as "nothing to do"; the only error is
// errRelaunched. runningVersion defaults to the launcherVersion build setting.
// The files beside exe are touched only under the lock exe + ".verrou" (launchers of several
// base folders may share one executable): a launcher that cannot take it installs nothing this
// time, with one log line when a newer build is published. After a swap the lock is handed to
// holdUntilRelaunch, so that it is released only once the new build has started.
Status selfUpdate(const Source& src, const std::string& server, const std::string& exe);
Status selfUpdate(const Source& src, const std::string& server, const std::string& exe,
                  std::string_view runningVersion);

// The published build, as "launcher.json" describes it.
struct LauncherInfo {
  std::string Version;
  std::string Server;
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
};

// launcher.json's fields in writing order (base/fields.h), for its decoder and the publisher.
template <>
struct fields::Of<LauncherInfo> {
  static constexpr auto table = fields::table(
      fields::field("version", &LauncherInfo::Version), fields::field("server", &LauncherInfo::Server),
      fields::field("path", &LauncherInfo::Path), fields::field("size", &LauncherInfo::Size),
      fields::field("sha256", &LauncherInfo::SHA256));
};

// Signature, strict decoding, then the rules on each field, in that order. Pure.
Result<LauncherInfo> verifyLauncherInfo(std::string_view doc, std::string_view sig, const PublicKey& pub,
                                        std::string_view server);

// 2 to 4 non-negative decimal components; missing trailing ones are 0.
std::optional<std::array<std::int64_t, 4>> parseVersion(std::string_view v);
// True only when both are valid and a is newer than b.
bool newerVersion(std::string_view a, std::string_view b);

// Streams the build to dest through its digest; dest is left for the caller to delete.
Status downloadTo(const Source& src, const LauncherInfo& info, const std::string& dest);
// Puts the build at newPath at exe, the running one becoming exe + ".ancien" (see
// replaceRunningExecutable); on failure the running build is still at exe.
Status replaceExecutable(const std::string& exe, const std::string& newPath);
// Removes exe + ".ancien" and exe + ".nouveau", whatever their state.
void cleanupOld(const std::string& exe);

}  // namespace brindel
