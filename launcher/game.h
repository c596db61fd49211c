#pragma once
// Starting the game client and waiting for it: game_windows.cpp through the shell
// (ShellExecuteExW), game_posix.cpp by spawning it for the Linux build.
#include <functional>
#include <string>

#include "error.h"

namespace brindel {

// Returns when the game has ended: none for exit code 0, else "code de sortie %d".
// Called once; it owns the process handle.
using WaitFn = std::function<Status()>;

Result<WaitFn> startGame(const std::string& exePath, const std::string& workDir);

}  // namespace brindel
