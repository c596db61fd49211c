#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"
#include "selfupdate.h"

extern char** environ;

namespace brindel {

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

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  return joinPath(buf, path);
}

}  // namespace

Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait) {
  // The child changes folder before exec: a relative path would then point elsewhere.
  const std::string program = absolute(path);

  SpawnSetup s;
  if (!s.haveActions || !s.haveAttr) return systemError("démarrage de", path, ENOMEM);

  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !wait) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && !wait) rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, parentDir(program).c_str());

  // A blocked or ignored signal would otherwise carry over into the new build.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return systemError("démarrage de", path, rc);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return systemError("démarrage de", path, rc);
  if (!wait) return 0;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("attente de", path, errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: the shell's convention, never mistaken for success.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace brindel
