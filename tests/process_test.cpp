/*
 * Starts real shell scripts from temporary folders and checks what the process layer reports about
 * them: how a game ended, what a relaunched build receives, and who holds a lock file at each
 * moment. Small helpers write the scripts and probe descriptors and locks; the scripts record what
 * they see in files that the test then compares. Tests of the error texts and of Windows quoting
 * start no process, and the quoting is checked by splitting the line again. The code relies on a
 * POSIX shell and on Linux details such as /proc and the refusal to execute a file open for
 * writing.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

// The mode goes through chmod, so the umask has no say in it. ASSERT_EQ returns from this helper
// only, and the calling test goes on after a failure here.
void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  writeText(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(StartGame, HowTheGameEndedBecomesTheWaitResult) {
  struct Case {
    std::string body;
    // Empty means a clean end. A Status that tests true holds an error, the reverse of startGame's
    // result, which tests true on success.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"exit 1", "code de sortie 1"},
      {"exit 255", "code de sortie 255"},
      // A crash must never read as a clean end.
      {"kill -KILL $$", "arrêté par le signal 9"},
      {"kill -SEGV $$", "arrêté par le signal 11"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    writeScript(tmp / "jeu.sh", c.body);
    // Each turn overwrites the same script. That works because the previous turn has already
    // called the wait, so no earlier game is still running from it.
    auto wait = startGame(tmp / "jeu.sh", tmp.path());
    ASSERT_TRUE(wait) << wait.error().message();
    Status ended = (*wait)();
    if (c.error) {
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->message(), *c.error);
    } else {
      EXPECT_FALSE(ended) << ended->message();
    }
  }
}

TEST(StartGame, RunsInTheWorkingFolderWithoutArguments) {
  TempDir tmp;
  writeText(tmp / "client/data/x", "");
  // The trace path is relative, so both the place where the file appears and the folder written in
  // it prove the working folder. $# is 0 when no argument was passed.
  writeScript(tmp / "client/jeu.sh", "echo \"$(pwd) $#\" > trace.txt");
  auto wait = startGame(tmp / "client/jeu.sh", tmp / "client");
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_FALSE((*wait)());
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // before comparing. realpath writes up to PATH_MAX bytes, which is 4096 on Linux.
  char real[4096];
  ASSERT_NE(::realpath((tmp / "client").c_str(), real), nullptr);
  EXPECT_EQ(readText(tmp / "client/trace.txt"), std::string(real) + " 0\n");
}

TEST(StartGame, AMissingOrUnrunnableClientFailsToStart) {
  TempDir tmp;
  auto missing = startGame(tmp / "absent.exe", tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(tmp / "absent.exe"), std::string::npos) << missing.error().message();
  EXPECT_TRUE(missing.error().is(errNotExist));

  // The execute bit is set so that only the content can be at fault: with neither a #! line nor a
  // binary header, execve answers ENOEXEC.
  writeText(tmp / "texte.exe", "pas un programme\n");
  ASSERT_EQ(::chmod((tmp / "texte.exe").c_str(), 0755), 0);
  auto notAProgram = startGame(tmp / "texte.exe", tmp.path());
  ASSERT_FALSE(notAProgram);
  EXPECT_EQ(notAProgram.error().message(), "lancement de " + tmp / "texte.exe" + " : ce fichier n'est pas un programme");

  writeScript(tmp / "jeu.sh", "exit 0");
  // The script itself is runnable here, so the failure can come only from the missing working
  // folder.
  auto noFolder = startGame(tmp / "jeu.sh", tmp / "absent");
  EXPECT_FALSE(noFolder);
}

// Installed client files are 0644, as downloads are everywhere.
TEST(StartGame, AnInstalledClientWithoutTheExecuteBitStillRuns) {
  TempDir tmp;
  writeScript(tmp / "jeu.sh", "exit 0", 0644);
  auto wait = startGame(tmp / "jeu.sh", tmp.path());
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_FALSE((*wait)());
  // The start is expected to change the file on disk from 0644 to 0755, not merely to work around
  // the missing bit. The mask drops the file type bits that st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "jeu.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(StartGame, TheWaitOwnsTheProcessOnce) {
  TempDir tmp;
  writeScript(tmp / "jeu.sh", "exit 3");
  auto wait = startGame(tmp / "jeu.sh", tmp.path());
  ASSERT_TRUE(wait);
  // Both callables refer to one child, and the system gives an exit status only once. The second
  // call must therefore report an error of its own instead of repeating code 3.
  WaitFn copy = *wait;
  EXPECT_EQ((*wait)()->message(), "code de sortie 3");
  auto again = copy();
  ASSERT_TRUE(again);
  EXPECT_NE(again->message(), "code de sortie 3");
}

// ---- relaunch ----

// A shell script standing in for the new build; it records what it was given.
std::string script(const TempDir& t, const std::string& rel, const std::string& body) {
  const std::string path = t / rel;
  // Unlike writeScript, no newline is added after the body, so callers end theirs with one.
  writeText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The link's target names what a descriptor is open on, so a child's descriptor inherited from
// this process gives the same text as this one.
std::string ownFd(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

TEST(Relaunch, WaitsAndPassesArgumentsFolderAndEnvironment) {
  TempDir t;
  const std::string record = t / "record.txt";
  // $$ in a command substitution is still the script: its descriptors, not the pipe's.
  const std::string exe = script(t, "dossier avec espace/Brindel",
                                 "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                                 "{ printf '%s|' \"$@\"; echo; pwd; echo \"$in\"; echo \"$out\"; "
                                 "echo \"$BRINDEL_TEST_MARK\"; } > '" + record + "'\n"
                                 "exit 7\n");
  ::setenv("BRINDEL_TEST_MARK", "hérité", 1);
  // Blanks, quotes, a trailing backslash and an empty string are the arguments most easily lost if
  // a command line were joined and split again.
  const std::vector<std::string> args = {"-headless", "-dir", "C:\\mon dossier\\", "a \"b\"", ""};
  auto code = relaunch(exe, args, true);
  ::unsetenv("BRINDEL_TEST_MARK");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 7);
  // printf repeats its format for each argument, so the empty last one shows as the second of the
  // two closing bars. Then come the program's own folder, a null input, the output shared with
  // this process, and the inherited variable.
  const std::string want = "-headless|-dir|C:\\mon dossier\\|a \"b\"||\n" +
                           std::filesystem::canonical(t / "dossier avec espace").string() + "\n/dev/null\n" +
                           ownFd(1) + "\nhérité\n";
  EXPECT_EQ(readText(record), want);
}

TEST(Relaunch, ExitCodes) {
  TempDir t;
  struct Case {
    const char* body;
    int want;
  };
  // A death by signal comes back as 128 plus its number, as shells report it: signal 9 gives 137.
  // startGame gives a message instead.
  const Case cases[] = {{"exit 0\n", 0}, {"exit 1\n", 1}, {"exit 3\n", 3}, {"kill -9 $$\n", 128 + 9}};
  for (const auto& c : cases) {
    auto code = relaunch(script(t, "b", c.body), {}, true);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, c.want) << c.body;
  }
}

TEST(Relaunch, WithoutWaitReturnsAtOnceWithNullOutput) {
  TempDir t;
  const std::string record = t / "record.txt";
  const std::string go = t / "go";
  // The child waits for a file that the test writes only after relaunch returned.
  const std::string exe = script(t, "Brindel",
                                 "while [ ! -e '" + go + "' ]; do sleep 0.05; done\n"
                                 "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                                 "printf '%s\\n%s\\n' \"$out\" \"$err\" > '" + record + ".tmp'\n"
                                 "mv '" + record + ".tmp' '" + record + "'\n");
  // A relaunch that waited would never return, since the child loops until the go file exists.
  auto code = relaunch(exe, {"x"}, false);
  ASSERT_TRUE(code) << code.error().message();
  // Without waiting, 0 says only that the start succeeded; the child is still running.
  EXPECT_EQ(*code, 0);
  writeText(go, "");
  // Polls for at most 200 times 50 ms, 10 seconds. The script renames a finished temporary file to
  // the record's name, so once the record exists it is complete.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readText(record), "/dev/null\n/dev/null\n");
}

TEST(Relaunch, AMissingProgramIsAnError) {
  TempDir t;
  for (bool wait : {true, false}) {
    auto code = relaunch(t / "absent", {}, wait);
    ASSERT_FALSE(code);
    EXPECT_NE(code.error().message().find(t / "absent"), std::string::npos) << code.error().message();
  }
}

// A build whose download is still open for writing cannot run: the system's reason, in French.
TEST(Relaunch, ABuildStillBeingWrittenIsRefusedInFrench) {
  TempDir t;
  const std::string exe = script(t, "Brindel", "exit 0\n");
  // Linux refuses to execute a file that is open for writing, with ETXTBSY, so this descriptor has
  // to stay open until relaunch has returned.
  const int writing = ::open(exe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writing, 0);
  auto code = relaunch(exe, {}, true);
  ::close(writing);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(),
            "démarrage de " + exe + " : programme occupé : il est en cours d'écriture ou d'exécution");
}

// ---- the locks handed over at a relaunch ----

bool busy(const std::string& lockPath) {
  // Probes by trying to take the lock. Only errLockBusy counts as busy; any other failure gives
  // false.
  auto lock = FileLock::tryAcquire(lockPath);
  return !lock && lock.error().is(errLockBusy);
}

TEST(Relaunch, HandsTheHeldLocksToTheNewBuildOnceItHasStarted) {
  TempDir t;
  const std::string lockPath = t / "launcher.verrou";
  auto lock = FileLock::tryAcquire(lockPath);
  ASSERT_TRUE(lock) << lock.error().message();
  // Ownership moves away here, so the local lock is not used again and the state is read through
  // busy() from now on.
  holdUntilRelaunch(std::move(*lock));

  // A start that fails keeps them: the running build goes on under them.
  ASSERT_FALSE(relaunch(t / "absent", {}, true));
  EXPECT_TRUE(busy(lockPath));

  // The new build takes the lock (flock(1) uses the same system lock) while this process
  // still waits for it; 42 if it could not within 2 s.
  const std::string exe = script(t, "Brindel", "exec flock -w 2 -E 42 '" + lockPath + "' true\n");
  auto code = relaunch(exe, {}, true);
  ASSERT_TRUE(code) << code.error().message();
  // Had the lock been kept until the child ended, each side would wait for the other and flock
  // would give up with 42.
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(busy(lockPath));
}

TEST(FileLock, OneHolderAtATimeAndNeverAChildProcess) {
  TempDir t;
  const std::string lockPath = t / "x.verrou";
  auto lock = FileLock::tryAcquire(lockPath);
  ASSERT_TRUE(lock) << lock.error().message();
  // flock locks belong to the open file, not to the process, so a second open of the same path
  // conflicts even here.
  EXPECT_TRUE(busy(lockPath)) << "a second lock in the same process";

  // The game outlives this moment; had it inherited the descriptor, it would hold the lock.
  writeScript(t / "jeu.sh", "sleep 1");
  // The script sleeps one second so that the game is still alive when the lock is released and
  // probed below.
  auto game = startGame(t / "jeu.sh", t.path());
  ASSERT_TRUE(game) << game.error().message();
  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(busy(lockPath)) << "the game holds the lock";
  // Waits for the game to end, so that no child is left behind by the test.
  EXPECT_FALSE((*game)());
}

TEST(FileLock, TheSystemReleasesItWhenTheHolderDies) {
  TempDir t;
  const std::string lockPath = t / "x.verrou";
  // The pipe orders the two processes: the child sends one byte once it has tried the lock, and
  // the parent probes only after reading it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The child takes the lock itself, so the parent never shares its descriptor. SIGKILL runs no
    // destructor, which leaves the release to the kernel.
    auto lock = FileLock::tryAcquire(lockPath);
    const char took = lock ? 'y' : 'n';
    (void)!::write(ready[1], &took, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char took = 0;
  // The parent has closed its own write end, so if the child died early the read would return 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &took, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(took, 'y');
  EXPECT_TRUE(busy(lockPath));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(FileLock::acquire(lockPath, std::chrono::seconds(2)));
}

TEST(FileLock, ALinkPlantedUnderItsNameIsNeverFollowed) {
  TempDir t;
  const std::string target = t / "ailleurs";
  // The link points at a file that does not exist: an open that followed it while creating would
  // make that file, which the last check rules out.
  ASSERT_EQ(::symlink(target.c_str(), (t / "x.verrou").c_str()), 0);
  auto lock = FileLock::tryAcquire(t / "x.verrou");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().is(errLockBusy));
  EXPECT_EQ(lock.error().message(),
            "ouverture de " + t / "x.verrou" + " : lien symbolique refusé, ou trop de liens symboliques");
  EXPECT_FALSE(std::filesystem::exists(target));
}

// ---- system error texts ----

// What open, flock, link, rename, unlink, read, write, close, posix_spawn (execve) and waitpid
// document, each with a text of ours: the system's are English.
TEST(SystemErrors, EveryCodeOfTheFileAndProcessCallsReadsInFrench) {
  for (int code : {ENOENT, EACCES, EPERM, EEXIST, ENOTDIR, EISDIR, ENOSPC, EDQUOT, EROFS, ENAMETOOLONG, EMFILE,
                   ENFILE, EIO, ENOTEMPTY, EBUSY, EXDEV, ETXTBSY, ELOOP, EMLINK, ENOEXEC, E2BIG, ENOMEM, EAGAIN,
                   EWOULDBLOCK, EINTR, EINVAL, EFAULT, EBADF, ECHILD, EFBIG, EOVERFLOW, ENOLCK, ENXIO, ENODEV,
                   EPIPE, ESPIPE, ENOSYS, EOPNOTSUPP, ESTALE, ELIBBAD}) {
    const std::string m = systemError("démarrage de", "/x", code).message();
    // These words mark the fallback for codes without a text of their own, so finding them means
    // that the table lacks the code.
    EXPECT_EQ(m.find("erreur système"), std::string::npos) << m;
    EXPECT_EQ(m.find(std::strerror(code)), std::string::npos) << m;
  }
  // Outside the table: the number and the code's name, never the English sentence.
  EXPECT_EQ(systemError("lecture de", "/x", EPROTO).message(),
            "lecture de /x : erreur système " + std::to_string(EPROTO) + " (EPROTO)");
  // No error has this number, so no name follows it in brackets.
  EXPECT_EQ(systemError("lecture de", "/x", 99999).message(), "lecture de /x : erreur système 99999");
}

// ---- the Windows command line ----

// The documented rules by which CommandLineToArgvW and the C runtime split the arguments
// after the program name.
std::vector<std::string> splitWindows(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name: up to the closing quote.
  if (s.empty() || s[0] != '"') return {"<sans guillemets>"};
  // Backslashes do not escape in the program name, so the very next quote closes it.
  i = s.find('"', 1);
  if (i == std::string_view::npos) return {"<non fermé>"};
  ++i;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      // A run of backslashes means nothing until the character after it is known: only a quote
      // gives it a special sense.
      std::size_t n = 0;
      while (i < s.size() && s[i] == '\\') ++n, ++i;
      if (i < s.size() && s[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          // A doubled quote inside a quoted part is one literal quote and the part stays open. The
          // first is skipped here, the second by the common step below.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(n, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg += s[i++];
      }
    }
    // Pushed even when empty, since a pair of quotes alone is an argument.
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, Quoting) {
  const std::string exe = "C:\\Program Files\\Brindel\\Brindel.exe";
  struct Case {
    std::string arg, want;
  };
  // Quotes are added only for an empty argument, a blank or a quote. Backslashes double only where
  // a quote follows: in a\"b the single one becomes two, plus one to escape the quote, three in
  // all.
  const Case cases[] = {
      {"-headless", "-headless"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\\b", "a\\b"},                                   // backslashes alone stay
      {"C:\\mon dossier\\", "\"C:\\mon dossier\\\\\""},  // doubled before the closing quote
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\tx", "\"tab\tx\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowsCommandLine(exe, {c.arg}), "\"" + exe + "\" " + c.want) << c.arg;
}

TEST(WindowsCommandLine, ArgumentsComeBackUnchanged) {
  // Covers runs of backslashes before a quote, at the end and alone. With the rules above, the two
  // before the quote in the sixth argument become five and its last two become four; splitting
  // gives back two each time.
  const std::vector<std::string> args = {"-dir",  "C:\\Users\\élève\\mon dossier\\", "\\\\serveur\\partage",
                                         "\"",    "\\\"",  "a\\\\\"b c\\\\",  "",  " ",  "x\"\"y",
                                         "fin\\"};
  const std::string line = windowsCommandLine("C:\\Brindel\\Brindel.exe", args);
  EXPECT_EQ(splitWindows(line), args) << line;
}

}  // namespace
}  // namespace brindel
