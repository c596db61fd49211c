#pragma once
// Starting and waiting for a child program on POSIX systems, shared by the Linux game
// start and the relaunch of a new build.
#include <sys/types.h>

#include <string>
#include <vector>

#include "error.h"

namespace brindel::posix {

struct SpawnOptions {
  std::string workDir;      // the child's current folder
  bool nullInput = false;   // stdin from /dev/null instead of the launcher's
  bool nullOutput = false;  // stdout and stderr to /dev/null instead of the launcher's
};

// Starts program (an absolute path) with argv (argv[0] included) and the launcher's
// environment; no signal is blocked or ignored in the child. Returns 0 and sets pid, or the
// errno code of the failure.
int spawnProgram(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& o,
                 pid_t& pid);

// path made absolute against the current folder (unchanged when that is unknown): the
// child changes folder before exec, where a relative path would point elsewhere.
std::string programPath(const std::string& path);

struct ChildEnd {
  enum class How { Exited, Signaled, Other };
  How how = How::Other;
  int value = 0;  // the exit code, the signal number, or the raw wait status
};

// Waits for the child pid; a failure is "attente de <shownPath> : …".
Result<ChildEnd> waitChild(pid_t pid, const std::string& shownPath);

}  // namespace brindel::posix
