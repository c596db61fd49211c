#pragma once
// Start-up: the command line (the three flags, parsed with the usual "-name", "-name=value",
// "-name value" syntax; bool flags take only "-name" or "-name=value"), the base folder and
// its lock.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"
#include "platform/platform.h"

namespace brindel {

struct Flags {
  bool headless = false;
  std::string dir;
  bool noLaunch = false;
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Error } outcome = Outcome::Run;
  Flags flags;
  std::string error;  // Outcome::Error: the line printed before the usage
};

// args: the arguments after the program's path. Parsing stops at the first non-flag
// argument or after "--"; the rest is ignored.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// args with the value of "dir" replaced by absDir, so that a restarted launcher, which runs
// in its own folder, keeps the same base folder.
std::vector<std::string> withAbsoluteDir(const std::vector<std::string>& args, const std::string& absDir);

// Each flag with its usage text, for standard error.
std::string usageText(const std::string& program);

// The base folder: the "dir" flag when set, else LOCALAPPDATA/Brindel, else AppData/Brindel,
// else "Brindel" in the working folder. getenv answers none for unset variables.
std::string baseDir(const std::string& dirFlag,
                    const std::function<std::optional<std::string>(const char*)>& getenv);

// One launcher per base folder. The lock is the file "launcher.verrou" in the folder, taken
// after the folder exists and before anything is written in it, and held for the whole run
// (holdUntilRelaunch passes it on to a restarted build). wait: how long to wait for a holder
// that is letting go (Timeouts::folderLock). Another launcher holding it gives an error that is
// errFolderBusy, its message "un autre launcher utilise déjà ce dossier (<the folder, made
// absolute>)": main logs it after "ECHEC : "; a window shows it in a message box. Other
// failures (a folder that cannot be written) are the system's, as French texts.
extern const Error errFolderBusy;
Result<FileLock> lockBaseFolder(const std::string& base, Millis wait);

}  // namespace brindel
