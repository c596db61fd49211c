// The Linux build's game start: the client is spawned with no arguments in its folder and
// waited for, the counterpart of the shell start of game_windows.cpp.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "game.h"
#include "platform.h"
#include "spawn_posix.h"

namespace brindel {

Result<WaitFn> startGame(const std::string& exePath, const std::string& workDir) {
  if (exePath.find('\0') != std::string::npos || workDir.find('\0') != std::string::npos)
    return Error("chemin du jeu invalide : il contient un caractère NUL");
  const std::string program = posix::programPath(exePath);

  // Client files are installed 0644, as on Windows where the shell needs no mode bit; the
  // client's own executable, proven by its digest, is made runnable where it can be read.
  struct stat st {};
  if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)) {
    mode_t mode = st.st_mode | S_IXUSR;
    if (st.st_mode & S_IRGRP) mode |= S_IXGRP;
    if (st.st_mode & S_IROTH) mode |= S_IXOTH;
    if (::chmod(program.c_str(), mode & 07777) != 0) return systemError("lancement de", exePath, errno);
  }

  posix::SpawnOptions o;
  o.workDir = workDir;
  pid_t pid = 0;
  const int rc = posix::spawnProgram(program, {program}, o, pid);
  if (rc == ENOEXEC) return Error(fmt::format("lancement de {} : ce fichier n'est pas un programme", exePath));
  if (rc != 0) return systemError("lancement de", exePath, rc);

  // The wait owns the child: a second call has nothing left to wait for.
  auto child = std::make_shared<pid_t>(pid);
  return WaitFn([child, exePath]() -> Status {
    if (*child <= 0) return Error("le jeu a déjà été attendu");
    const pid_t p = std::exchange(*child, 0);
    auto end = posix::waitChild(p, exePath);
    if (!end) return end.error();
    if (end->how == posix::ChildEnd::How::Exited) {
      const auto code = static_cast<std::uint32_t>(end->value);
      if (code == 0) return {};
      return Error(fmt::format("code de sortie {}", code));
    }
    // A crash is not a clean end, whatever the exit status field holds.
    if (end->how == posix::ChildEnd::How::Signaled) return Error(fmt::format("arrêté par le signal {}", end->value));
    return Error(fmt::format("fin du jeu inattendue (état {})", end->value));
  });
}

}  // namespace brindel
