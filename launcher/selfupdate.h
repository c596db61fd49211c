#pragma once
// The launcher's own update: a newer signed build replaces the running one by renames.
#include <string>
#include <vector>

#include "launcher.h"

namespace brindel {

// "nouvelle version du launcher installée": the new build must be started instead.
extern const Error errRelaunched;

// Every failure is logged and ends as "nothing to do"; the only error is errRelaunched.
Status selfUpdate(Launcher& l, const std::string& exe);

// Starts path with args in path's folder. wait: share stdout/stderr and return its exit code.
Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait);

}  // namespace brindel
