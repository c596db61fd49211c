// Entry point: flags, base folder, log, trust material, then one presentation.
#include <cstdio>
#include <string>

#include "base/text.h"
#include "embed.h"
#include "launcher.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "settings.h"
#include "startup.h"
#include "ui/gui.h"

namespace brindel {
namespace {

void printErr(const std::string& s) { std::fputs(s.c_str(), stderr); }

int run(int argc, char** argv) {
  const std::vector<std::string> args = programArguments(argc, argv);
  const ParsedCommandLine cmd = parseCommandLine(args);
  if (cmd.outcome != ParsedCommandLine::Outcome::Run) {
    if (cmd.outcome == ParsedCommandLine::Outcome::Error) printErr(cmd.error + "\n");
    printErr(usageText("Brindel"));
    return cmd.outcome == ParsedCommandLine::Outcome::Help ? 0 : 2;
  }

  const std::string base = baseDir(cmd.flags.dir, getEnv);
  if (auto err = makeDirs(base)) {
    printErr(err->message() + "\n");
    return 1;
  }
  auto logFile = openLogFile(base);
  if (!logFile) {
    printErr(logFile.error().message() + "\n");
    return 1;
  }
  auto log = std::make_shared<Logger>(std::move(*logFile), cmd.flags.headless);
  // The log is opened first, so that a second launcher can say why it stops: it is appended to
  // line by line, which two processes can share. Nothing else is written before the lock.
  auto lock = lockBaseFolder(base, Timeouts{}.folderLock);
  if (!lock) {
    // Headless, this is the one line on standard output. With a window, the player also gets
    // the text in a box (and on Windows the holder's window comes to the front); other
    // failures are the system's, logged alike.
    log->printf("ECHEC : {}", lock.error());
    if (!cmd.flags.headless && lock.error().is(errFolderBusy)) {
      std::string sentence = lock.error().message();  // a log line, shown as a sentence
      sentence[0] = asciiUpper(sentence[0]);
      ui::showAlreadyRunning(sentence + ".");
    }
    return 1;
  }
  holdUntilRelaunch(std::move(*lock));
  log->printf("launcher {}, serveur {}, dossier {}", settings::launcherVersion, settings::serverAddress, base);

  auto made = newLauncher(joinPath(base, "client"), joinPath(base, "state.json"), log,
                          TrustMaterial{embeddedCA, embeddedPublicKey});
  if (!made) {
    log->printf("initialisation : {}", made.error());
    return 1;
  }
  Launcher& l = **made;
  if (auto exe = executablePath()) l.exe = *exe;

  // A restarted build runs in its own folder: a relative base folder would move with it.
  l.args = args;
  if (auto absBase = absolutePath(base); absBase && *absBase != base) {
    l.args = withAbsoluteDir(args, *absBase);
    if (cmd.flags.dir.empty()) l.args.insert(l.args.begin(), {"-dir", *absBase});
  }

  if (cmd.flags.headless) return runHeadless(l, cmd.flags.noLaunch);
  if (auto err = ui::runGUI(l)) {
    log->printf("interface : {}", *err);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace brindel

int main(int argc, char** argv) { return brindel::run(argc, argv); }
