#include "spawn_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform.h"

extern char** environ;

namespace brindel::posix {

namespace {

// posix_spawn's C objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false, haveAttr = false;
  SpawnSetup() {
    haveActions = posix_spawn_file_actions_init(&actions) == 0;
    haveAttr = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (haveAttr) posix_spawnattr_destroy(&attr);
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

int spawnProgram(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& o,
                 pid_t& pid) {
  SpawnSetup s;
  if (!s.haveActions || !s.haveAttr) return ENOMEM;

  int rc = 0;
  if (o.nullInput) rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && o.nullOutput) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && o.nullOutput) rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, o.workDir.c_str());

  // Signals the launcher blocks or ignores (SIGPIPE for its sockets) are not the child's.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return rc;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, args.data(), environ);
}

std::string programPath(const std::string& path) {
  auto abs = absolutePath(path);
  return abs ? *abs : path;
}

Result<ChildEnd> waitChild(pid_t pid, const std::string& shownPath) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return systemError("attente de", shownPath, errno);
  if (WIFEXITED(status)) return ChildEnd{ChildEnd::How::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ChildEnd{ChildEnd::How::Signaled, WTERMSIG(status)};
  return ChildEnd{ChildEnd::How::Other, status};
}

}  // namespace brindel::posix
