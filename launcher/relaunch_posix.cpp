#include <cerrno>

#include "platform.h"
#include "selfupdate.h"
#include "spawn_posix.h"

namespace brindel {

Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait) {
  const std::string program = posix::programPath(path);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  posix::SpawnOptions o;
  o.workDir = parentDir(program);
  o.nullInput = true;
  o.nullOutput = !wait;
  pid_t pid = 0;
  if (int rc = posix::spawnProgram(program, argv, o, pid); rc != 0) return systemError("démarrage de", path, rc);
  if (!wait) return 0;

  auto end = posix::waitChild(pid, path);
  if (!end) return end.error();
  if (end->how == posix::ChildEnd::How::Exited) return end->value;
  // Killed by a signal: the shell's convention, never mistaken for success.
  if (end->how == posix::ChildEnd::How::Signaled) return 128 + end->value;
  return 1;
}

}  // namespace brindel
