#pragma once
// Starting other programs: the game client (started as a player would, then waited for) and
// a newly installed launcher build (relaunch). process_posix.cpp spawns them with
// posix_spawn; process_windows.cpp starts the game through the shell (ShellExecuteExW, bound
// by name) and a launcher build with CreateProcessW. Errors are French and name the path.
// Safe to call from any thread; a WaitFn is called from one thread, once.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace brindel {

// Returns when the game has ended: none for exit code 0, "code de sortie %d" for another
// code, "arrêté par le signal %d" for a crash on POSIX. Called once; it owns the process.
using WaitFn = std::function<Status()>;

// Starts the client at exePath with no arguments in workDir.
Result<WaitFn> startGame(const std::string& exePath, const std::string& workDir);

// Starts path with args in path's folder, standard input from the null device. wait: the
// child shares standard output and error and its exit status is returned (128 + signal when
// a POSIX child is killed); otherwise its output goes to the null device and 0 is returned
// once it has started. Once the child has started, the locks held for it are released
// (releaseHeldLocks); a start that fails keeps them.
Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait);

// The locks that a restarted launcher build must take in its turn (the base folder's, and the
// one beside the executable after a self-update), kept until relaunch has started that build.
// The new build waits a short while for them (Timeouts::folderLock).
void holdUntilRelaunch(FileLock lock);
// Releases every lock given to holdUntilRelaunch, the last given first. Called by relaunch; a
// presentation that must let go earlier may call it too. Thread-safe.
void releaseHeldLocks();

// Opens address in the user's default browser (rundll32 url.dll,FileProtocolHandler from the
// system folder on Windows, xdg-open elsewhere) without waiting; a failure to start is
// ignored.
void openURL(const std::string& address);

// The Windows command line for path and args, quoted so that CommandLineToArgvW and the C
// runtime give back exactly the same texts. Portable so it can be tested anywhere.
std::string windowsCommandLine(const std::string& path, const std::vector<std::string>& args);

}  // namespace brindel
