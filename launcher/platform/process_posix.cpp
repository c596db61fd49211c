// Programs started on POSIX systems: the Linux build's game start (the client spawned with
// no arguments in its folder) and the relaunch of a new build share one spawn and one wait.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/process.h"

extern char** environ;

namespace brindel {
namespace {

struct SpawnOptions {
  std::string workDir;      // the child's current folder
  bool nullInput = false;   // stdin from /dev/null instead of the launcher's
  bool nullOutput = false;  // stdout and stderr to /dev/null instead of the launcher's
};

struct ChildEnd {
  enum class How { Exited, Signaled, Other };
  How how = How::Other;
  int value = 0;  // the exit code, the signal number, or the raw wait status
};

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

// Starts program (an absolute path) with argv (argv[0] included) and the launcher's
// environment; no signal is blocked or ignored in the child. Returns 0 and sets pid, or the
// errno code of the failure.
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

// path made absolute against the current folder (unchanged when that is unknown): the
// child changes folder before exec, where a relative path would point elsewhere.
std::string programPath(const std::string& path) {
  auto abs = absolutePath(path);
  return abs ? *abs : path;
}

// Waits for the child pid; a failure is "attente de <shownPath> : …".
Result<ChildEnd> waitChild(pid_t pid, const std::string& shownPath) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return systemError("attente de", shownPath, errno);
  if (WIFEXITED(status)) return ChildEnd{ChildEnd::How::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ChildEnd{ChildEnd::How::Signaled, WTERMSIG(status)};
  return ChildEnd{ChildEnd::How::Other, status};
}

}  // namespace

Result<WaitFn> startGame(const std::string& exePath, const std::string& workDir) {
  if (exePath.find('\0') != std::string::npos || workDir.find('\0') != std::string::npos)
    return Error("chemin du jeu invalide : il contient un caractère NUL");
  const std::string program = programPath(exePath);

  // Client files are installed 0644, as on Windows where the shell needs no mode bit; the
  // client's own executable, proven by its digest, is made runnable where it can be read.
  struct stat st {};
  if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)) {
    mode_t mode = st.st_mode | S_IXUSR;
    if (st.st_mode & S_IRGRP) mode |= S_IXGRP;
    if (st.st_mode & S_IROTH) mode |= S_IXOTH;
    if (::chmod(program.c_str(), mode & 07777) != 0) return systemError("lancement de", exePath, errno);
  }

  SpawnOptions o;
  o.workDir = workDir;
  pid_t pid = 0;
  const int rc = spawnProgram(program, {program}, o, pid);
  if (rc != 0) return systemError("lancement de", exePath, rc);

  // The wait owns the child: a second call has nothing left to wait for.
  auto child = std::make_shared<pid_t>(pid);
  return WaitFn([child, exePath]() -> Status {
    if (*child <= 0) return Error("le jeu a déjà été attendu");
    const pid_t p = std::exchange(*child, 0);
    auto end = waitChild(p, exePath);
    if (!end) return end.error();
    if (end->how == ChildEnd::How::Exited) {
      const auto code = static_cast<std::uint32_t>(end->value);
      if (code == 0) return {};
      return Error(fmt::format("code de sortie {}", code));
    }
    // A crash is not a clean end, whatever the exit status field holds.
    if (end->how == ChildEnd::How::Signaled) return Error(fmt::format("arrêté par le signal {}", end->value));
    return Error(fmt::format("fin du jeu inattendue (état {})", end->value));
  });
}

namespace {

// Starts path with args in its folder, standard input from /dev/null; wait: the child shares
// standard output and error, else they go to /dev/null.
Result<pid_t> startInItsFolder(const std::string& path, const std::vector<std::string>& args, bool wait) {
  const std::string program = programPath(path);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions o;
  o.workDir = parentDir(program);
  o.nullInput = true;
  o.nullOutput = !wait;
  pid_t pid = 0;
  if (int rc = spawnProgram(program, argv, o, pid); rc != 0) return systemError("démarrage de", path, rc);
  return pid;
}

}  // namespace

Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait) {
  auto pid = startInItsFolder(path, args, wait);
  if (!pid) return pid.error();
  // posix_spawn returns once the child has run exec: the new build can take the locks from
  // here on, and this process touches nothing they guard any more.
  releaseHeldLocks();
  if (!wait) return 0;

  auto end = waitChild(*pid, path);
  if (!end) return end.error();
  if (end->how == ChildEnd::How::Exited) return end->value;
  // Killed by a signal: the shell's convention, never mistaken for success.
  if (end->how == ChildEnd::How::Signaled) return 128 + end->value;
  return 1;
}

void openURL(const std::string& address) {
  // xdg-open from the search path, as a desktop's own "open" does.
  const auto path = getEnv("PATH");
  std::string_view dirs = path ? std::string_view(*path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // never a folder relative to wherever we run
    const std::string candidate = joinPath(dir, "xdg-open");
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    (void)startInItsFolder(candidate, {address}, false);
    return;
  }
}

}  // namespace brindel
