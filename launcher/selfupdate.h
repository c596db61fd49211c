#pragma once
// The launcher's own update: a newer signed build replaces the running one by renames.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher.h"

namespace brindel {

// "nouvelle version du launcher installée": the new build must be started instead.
extern const Error errRelaunched;

// Every failure is logged and ends as "nothing to do"; the only error is errRelaunched.
Status selfUpdate(Launcher& l, const std::string& exe);
// The same with the running build's version given (selfUpdate passes launcherVersion).
Status selfUpdate(Launcher& l, const std::string& exe, std::string_view runningVersion);

// Starts path with args in path's folder. wait: share stdout/stderr and return its exit code.
Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait);

// The published build, as "launcher.json" describes it.
struct LauncherInfo {
  std::string Version;
  std::string Server;
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
};

// Signature, strict decoding, then the rules on each field, in that order. Pure.
Result<LauncherInfo> verifyLauncherInfo(std::string_view doc, std::string_view sig, const PublicKey& pub,
                                        std::string_view server);

// 2 to 4 non-negative decimal components; missing trailing ones are 0.
std::optional<std::array<std::int64_t, 4>> parseVersion(std::string_view v);
// True only when both are valid and a is newer than b.
bool newerVersion(std::string_view a, std::string_view b);

// Streams the build to dest through its digest; dest is left for the caller to delete.
Status downloadTo(Launcher& l, const LauncherInfo& info, const std::string& dest);
// Swaps the builds by renames; on failure the running build is back at exe.
Status replaceExecutable(const std::string& exe, const std::string& newPath);
// Removes exe + ".ancien" and exe + ".nouveau", whatever their state.
void cleanupOld(const std::string& exe);

// The Windows command line for path and args, quoted so that CommandLineToArgvW and the C
// runtime give back exactly the same texts. Portable so it can be tested anywhere.
std::string windowsCommandLine(const std::string& path, const std::vector<std::string>& args);

}  // namespace brindel
