// The Linux build's game start: the client is spawned with no arguments in its folder and
// waited for, the counterpart of the shell start of game_windows.cpp.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "game.h"
#include "platform.h"

extern char** environ;

namespace brindel {

namespace {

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

Result<WaitFn> startGame(const std::string& exePath, const std::string& workDir) {
  if (exePath.find('\0') != std::string::npos || workDir.find('\0') != std::string::npos)
    return Error("chemin du jeu invalide : il contient un caractère NUL");
  // The child changes folder before exec: a relative path would then point elsewhere.
  const std::string program = absolute(exePath);

  // Client files are installed 0644, as on Windows where the shell needs no mode bit; the
  // client's own executable, proven by its digest, is made runnable where it can be read.
  struct stat st {};
  if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)) {
    mode_t mode = st.st_mode | S_IXUSR;
    if (st.st_mode & S_IRGRP) mode |= S_IXGRP;
    if (st.st_mode & S_IROTH) mode |= S_IXOTH;
    if (::chmod(program.c_str(), mode & 07777) != 0) return systemError("lancement de", exePath, errno);
  }

  SpawnSetup s;
  if (!s.haveActions || !s.haveAttr) return systemError("lancement de", exePath, ENOMEM);
  int rc = posix_spawn_file_actions_addchdir_np(&s.actions, workDir.c_str());
  // Signals the launcher blocks or ignores (SIGPIPE for its sockets) are not the game's.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return systemError("lancement de", exePath, rc);

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv, environ);
  if (rc == ENOEXEC) return Error(fmt::format("lancement de {} : ce fichier n'est pas un programme", exePath));
  if (rc != 0) return systemError("lancement de", exePath, rc);

  // The wait owns the child: a second call has nothing left to wait for.
  auto child = std::make_shared<pid_t>(pid);
  return WaitFn([child, exePath]() -> Status {
    if (*child <= 0) return Error("le jeu a déjà été attendu");
    const pid_t p = std::exchange(*child, 0);
    int status = 0;
    while (::waitpid(p, &status, 0) < 0)
      if (errno != EINTR) return systemError("attente de", exePath, errno);
    if (WIFEXITED(status)) {
      const auto code = static_cast<std::uint32_t>(WEXITSTATUS(status));
      if (code == 0) return {};
      return Error(fmt::format("code de sortie {}", code));
    }
    // A crash is not a clean end, whatever the exit status field holds.
    if (WIFSIGNALED(status)) return Error(fmt::format("arrêté par le signal {}", WTERMSIG(status)));
    return Error(fmt::format("fin du jeu inattendue (état {})", status));
  });
}

}  // namespace brindel
