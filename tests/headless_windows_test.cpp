// Brindel.exe itself, headless, against a running brindel-server on 127.0.0.1 (the build's
// server address). scripts/test-windows.sh publishes the sample client built for Windows
// (korvo.exe) with the PKI embedded in the launcher, starts the server, and passes in, as
// Windows paths:
//   BRINDEL_WINE_WWW           the folder that the server publishes (changed and restored here)
//   BRINDEL_WINE_WORK          a scratch folder for the players' base folders
//   BRINDEL_WINE_LAUNCHER_WWW  a publication of a newer launcher (launcher.json, launcher.sig,
//                              launcher/...), copied into the served folder by one test only
//   BRINDEL_WINE_NEXT_VERSION  that newer launcher's version
//   BRINDEL_WINE_PATCH_WWW     a publication of the next client version, in which a few blocks of
//                              its large file big.pak changed (the served one is version 1)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/platform.h"
#include "platform/syscalls_windows.h"
#include "settings.h"
#include "support/output.h"
#include "support/process.h"

namespace brindel {
namespace {

std::string requiredEnv(const char* name) {
  auto v = getEnv(name);
  return v ? *v : std::string();
}

std::string launcherPath() { return test::programPath(BRINDEL_TEST_LAUNCHER); }

struct LauncherRun {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines;  // standard output without the date prefix
};

// Runs Brindel.exe (or another build of it) with args and extra environment entries.
LauncherRun runLauncher(const std::vector<std::string>& args, const test::EnvOverrides& env = {},
                        const std::string& program = launcherPath()) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::RunResult ran = test::run(argv, {}, std::chrono::seconds(180), env);
  EXPECT_NE(ran.status, -1) << "Brindel.exe ne s'est pas terminé en 180 s";
  LauncherRun r{ran.status, ran.out, ran.err, test::messages(ran.out)};
  // Standard output carries the log's bytes unchanged: lines end in LF, as in launcher.log.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "standard output in text mode";
  return r;
}

bool has(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines)
    if (l == want) return true;
  return false;
}

bool hasPrefix(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines)
    if (l.rfind(want, 0) == 0) return true;
  return false;
}

bool hasSuffix(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines)
    if (l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0) return true;
  return false;
}

// Replaces one published file for the length of a test, then puts the original back.
class Published {
 public:
  Published(std::string path) : path_(std::move(path)) {
    auto content = readFile(path_);
    EXPECT_TRUE(content.ok()) << path_;
    if (content) original_ = *content;
  }
  ~Published() {
    if (original_) {
      EXPECT_FALSE(writeFile(path_, *original_));
    }
  }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  const std::string& original() const { return *original_; }
  void replace(std::string_view content) { ASSERT_FALSE(writeFile(path_, content)); }
  void remove() { ASSERT_FALSE(removeFile(path_)); }

 private:
  std::string path_;
  std::optional<std::string> original_;
};

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    www_ = requiredEnv("BRINDEL_WINE_WWW");
    work_ = requiredEnv("BRINDEL_WINE_WORK");
    ASSERT_FALSE(www_.empty() || work_.empty()) << "lancer par scripts/test-windows.sh (BRINDEL_WINE_WWW, BRINDEL_WINE_WORK)";
    ASSERT_TRUE(statPath(joinPath(www_, "manifest.json")).ok()) << www_;
    ASSERT_FALSE(makeDirs(work_));
  }

  // A base folder of its own for each test, under a name that is not ASCII.
  std::string base(const std::string& name) const { return joinPath(work_, "\xc3\x89l\xc3\xa8ve-" + name); }

  std::string www_, work_;
};

TEST_F(Headless, FreshInstallThenSecondStartAppendsToTheLog) {
  const std::string dir = base("installation");
  const LauncherRun first = runLauncher({"-headless", "-no-launch", "-dir", dir});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  ASSERT_FALSE(first.lines.empty());
  EXPECT_EQ(first.lines.front(), fmt::format("launcher {}, serveur {}, dossier {}", settings::launcherVersion,
                                             settings::serverAddress, dir));
  EXPECT_TRUE(has(first.lines, "Recherche d'une nouvelle version du launcher\xe2\x80\xa6")) << first.out;
  EXPECT_TRUE(has(first.lines, "T\xc3\xa9l\xc3\xa9" "chargement du manifeste\xe2\x80\xa6")) << first.out;
  EXPECT_TRUE(hasPrefix(first.lines, "manifeste version 1 du ")) << first.out;
  // A fresh install of this many files comes from the archive, unpacked on Windows.
  static const std::regex fromArchive(R"(^ *\d+% \d+ fichiers v\xc3\xa9rifi\xc3\xa9s, [1-9]\d* install\xc3\xa9s depuis l'archive.*)");
  EXPECT_TRUE(std::any_of(first.lines.begin(), first.lines.end(),
                          [](const std::string& l) { return std::regex_match(l, fromArchive); }))
      << first.out;
  EXPECT_FALSE(hasSuffix(first.lines, "(t\xc3\xa9l\xc3\xa9" "chargement fichier par fichier)")) << first.out;
  EXPECT_TRUE(has(first.lines, "auto-test du tunnel : le serveur de connexion r\xc3\xa9pond HC")) << first.out;
  EXPECT_TRUE(has(first.lines, "auto-test du serveur de donn\xc3\xa9" "es local : lang/versions_fr.txt servi")) << first.out;
  EXPECT_EQ(first.lines.back(), "OK (sans lancement du jeu)");

  // What a windowed program printed is exactly what its log holds.
  auto log = readFile(joinPath(dir, "launcher.log"));
  ASSERT_TRUE(log.ok()) << log.error().message();
  EXPECT_EQ(*log, first.out);
  EXPECT_TRUE(statPath(joinPath(dir, "client\\config.xml")).ok());
  EXPECT_TRUE(statPath(joinPath(dir, "state.json")).ok());

  const LauncherRun second = runLauncher({"-headless", "-no-launch", "-dir", dir});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.lines.back(), "OK (sans lancement du jeu)");
  EXPECT_TRUE(hasSuffix(second.lines, " fichiers v\xc3\xa9rifi\xc3\xa9s, rien \xc3\xa0 t\xc3\xa9l\xc3\xa9" "charger")) << second.out;
  EXPECT_EQ(*readFile(joinPath(dir, "launcher.log")), first.out + second.out);
}

// Patch day on Windows: version 2 changes a few blocks of big.pak; the installed copy of version
// 1 is cut, only the missing chunks are fetched, and the rebuilt file takes the old one's name.
TEST_F(Headless, APatchedUpdateRebuildsTheLargeFileFromItsOldCopy) {
  const std::string next = requiredEnv("BRINDEL_WINE_PATCH_WWW");
  ASSERT_FALSE(next.empty()) << "lancer par scripts/test-windows.sh (BRINDEL_WINE_PATCH_WWW)";
  const std::string dir = base("correctif");
  const LauncherRun first = runLauncher({"-headless", "-no-launch", "-dir", dir});
  ASSERT_EQ(first.status, 0) << first.out;

  // Version 2 served: its documents, its file and the new index (the only new name).
  auto v2 = [&](const std::string& rel) { return *readFile(joinPath(next, rel)); };
  const std::string big = v2("client\\big.pak");
  ASSERT_FALSE(big.empty());
  std::vector<std::unique_ptr<Published>> swapped;
  for (const char* rel : {"manifest.json", "manifest.sig", "patch.json", "patch.sig", "client\\big.pak"}) {
    swapped.push_back(std::make_unique<Published>(joinPath(www_, rel)));
    swapped.back()->replace(v2(rel));
  }
  const std::string index = "patch\\" + sha256Hex(big) + ".idx";
  ASSERT_FALSE(writeFile(joinPath(www_, index), v2(index)));

  const LauncherRun second = runLauncher({"-headless", "-no-launch", "-dir", dir});
  (void)removeFile(joinPath(www_, index));
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(hasPrefix(second.lines, "manifeste version 2 du ")) << second.out;
  static const std::regex saved(R"(^ *\d+% \d+ fichiers v\xc3\xa9rifi\xc3\xa9s, 0 install\xc3\xa9s depuis l'archive, 1 t\xc3\xa9l\xc3\xa9charg\xc3\xa9s \(\d,\d Mo au lieu de \d,\d Mo\)$)");
  EXPECT_TRUE(std::any_of(second.lines.begin(), second.lines.end(),
                          [](const std::string& l) { return std::regex_match(l, saved); }))
      << second.out;
  EXPECT_FALSE(std::any_of(second.lines.begin(), second.lines.end(),
                           [](const std::string& l) { return l.rfind("correctif", 0) == 0; }))
      << second.out;
  EXPECT_EQ(*readFile(joinPath(dir, "client\\big.pak")), big);
  EXPECT_FALSE(statPath(joinPath(dir, "client\\big.pak.part")).ok());
}

// One launcher per base folder: a second one waits a moment for the first to let go, then says
// why it stops, in one line, having written nothing but that line.
TEST_F(Headless, ASecondLauncherOnTheSameFolderStopsAndSaysWhy) {
  const std::string dir = base("occup\xc3\xa9");
  ASSERT_FALSE(makeDirs(dir));
  auto first = FileLock::tryAcquire(joinPath(dir, "launcher.verrou"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  const LauncherRun r = runLauncher({"-headless", "-no-launch", "-dir", dir});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.lines,
            std::vector<std::string>{"ECHEC : un autre launcher utilise d\xc3\xa9j\xc3\xa0 ce dossier (" + dir + ")"})
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(*readFile(joinPath(dir, "launcher.log")), r.out);
  EXPECT_FALSE(statPath(joinPath(dir, "client")).ok());
  EXPECT_FALSE(statPath(joinPath(dir, "state.json")).ok());
}

TEST_F(Headless, BaseFolderFromANonAsciiLocalAppData) {
  const std::string local = base("local");
  const LauncherRun r = runLauncher({"-headless", "-no-launch"}, {{"LOCALAPPDATA", local}});
  const std::string expected = joinPath(local, "Brindel");
  ASSERT_FALSE(r.lines.empty()) << r.err;
  EXPECT_EQ(r.lines.front(), fmt::format("launcher {}, serveur {}, dossier {}", settings::launcherVersion,
                                         settings::serverAddress, expected));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(statPath(joinPath(expected, "launcher.log")).ok());
}

TEST_F(Headless, RefusedManifestEndsTheRun) {
  const std::string json = joinPath(www_, "manifest.json"), sig = joinPath(www_, "manifest.sig");
  struct Case {
    const char* name;
    std::string file;
    enum { Append, Truncate, Grow, Remove } change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      // A line break added after signing: the bytes no longer match the signature.
      {"document modifié", json, Case::Append, "ECHEC : signature du manifeste invalide : fichiers refus\xc3\xa9s"},
      {"signature de 63 octets", sig, Case::Truncate, "ECHEC : signature : 63 octets au lieu de 64"},
      {"signature de 65 octets", sig, Case::Grow, "ECHEC : signature : manifest.sig : plus de 64 octets"},
      {"signature absente", sig, Case::Remove, "ECHEC : signature : manifest.sig : HTTP 404"},
      {"manifeste absent", json, Case::Remove, "ECHEC : manifeste : manifest.json : HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = base(std::string("refus-") + std::to_string(&c - cases.data()));
    {
      Published p(c.file);
      switch (c.change) {
        case Case::Append: p.replace(p.original() + "\n"); break;
        case Case::Truncate: p.replace(p.original().substr(0, 63)); break;
        case Case::Grow: p.replace(p.original() + "x"); break;
        case Case::Remove: p.remove(); break;
      }
      const LauncherRun r = runLauncher({"-headless", "-no-launch", "-dir", dir});
      EXPECT_EQ(r.status, 1) << r.out;
      ASSERT_FALSE(r.lines.empty()) << r.err;
      EXPECT_EQ(r.lines.back(), c.failure) << r.out;
      EXPECT_FALSE(has(r.lines, "OK (sans lancement du jeu)"));
      // Nothing was installed from a manifest that was not proven.
      EXPECT_FALSE(statPath(joinPath(dir, "client\\config.xml")).ok());
      EXPECT_FALSE(statPath(joinPath(dir, "state.json")).ok());
    }
  }
  // The restored publication is accepted again.
  const LauncherRun again = runLauncher({"-headless", "-no-launch", "-dir", base("refus-apres")});
  EXPECT_EQ(again.status, 0) << again.out;
}

// The published client is the sample client built for Windows: started through the shell, it
// talks to the tunnels and the data server, and the launcher waits for its exit.
TEST_F(Headless, GameStartsThroughTheShellAndIsWaitedFor) {
  const std::string dir = base("jeu");
  const LauncherRun r = runLauncher({"-headless", "-dir", dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_TRUE(has(r.lines, "lancement de " + joinPath(dir, "client\\korvo.exe"))) << r.out;
  EXPECT_EQ(r.lines.back(), "jeu termin\xc3\xa9 (<nil>)") << r.out;
}

// Adds a folder's files to the publication for the length of a test.
class PublishedExtra {
 public:
  PublishedExtra(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    const fs::path src(*sys::toWide(from));
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path dest = fs::path(*sys::toWide(to)) / fs::relative(e.path(), src);
      if (e.is_directory()) {
        fs::create_directories(dest);
      } else {
        fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing);
        added_.push_back(dest);
      }
    }
  }
  ~PublishedExtra() {
    std::error_code ec;
    for (const auto& f : added_) std::filesystem::remove(f, ec);
  }
  PublishedExtra(const PublishedExtra&) = delete;
  PublishedExtra& operator=(const PublishedExtra&) = delete;

 private:
  std::vector<std::filesystem::path> added_;
};

// The launcher replaces its own running executable by renames, restarts into the new build
// with the same arguments (a non-ASCII folder among them) and hands it its standard output.
TEST_F(Headless, SelfUpdateSwapsTheRunningExecutableAndHandsOver) {
  const std::string extra = requiredEnv("BRINDEL_WINE_LAUNCHER_WWW"), next = requiredEnv("BRINDEL_WINE_NEXT_VERSION");
  ASSERT_FALSE(extra.empty() || next.empty()) << "lancer par scripts/test-windows.sh";
  const std::string bin = base("maj") + "\\programme", exe = joinPath(bin, "Brindel.exe");
  ASSERT_FALSE(makeDirs(bin));
  ASSERT_FALSE(writeFile(exe, *readFile(launcherPath())));
  auto published = readFile(joinPath(extra, fromSlashes("launcher/" + next + "/Brindel.exe")));
  ASSERT_TRUE(published.ok()) << published.error().message();

  const std::vector<std::string> args = {"-headless", "-no-launch", "-dir", base("maj") + "\\joueur"};
  {
    PublishedExtra offer(extra, www_);
    {
      // Another base folder's launcher is updating this executable: this one leaves it alone.
      auto other = FileLock::tryAcquire(exe + ".verrou");
      ASSERT_TRUE(other.ok()) << other.error().message();
      const LauncherRun r = runLauncher(args, {}, exe);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.lines, "mise \xc3\xa0 jour du launcher report\xc3\xa9" "e : un autre launcher s'en occupe "
                               "d\xc3\xa9j\xc3\xa0 (" + exe + ")"))
          << r.out;
      EXPECT_FALSE(hasSuffix(r.lines, "Mise \xc3\xa0 jour du launcher (version " + next + ")\xe2\x80\xa6")) << r.out;
      EXPECT_EQ(*readFile(exe), *readFile(launcherPath()));
    }
    const LauncherRun r = runLauncher(args, {}, exe);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(hasSuffix(r.lines, "Mise \xc3\xa0 jour du launcher (version " + next + ")\xe2\x80\xa6")) << r.out;
    EXPECT_TRUE(has(r.lines, fmt::format("launcher mis \xc3\xa0 jour : {} -> {}", settings::launcherVersion, next)))
        << r.out;
    // The new build's own lines follow on the same output.
    EXPECT_TRUE(has(r.lines, fmt::format("launcher {}, serveur {}, dossier {}", next, settings::serverAddress,
                                         args[3])))
        << r.out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "OK (sans lancement du jeu)");
    EXPECT_EQ(*readFile(exe), *published) << "Brindel.exe n'est pas la nouvelle version";
    EXPECT_FALSE(statPath(exe + ".nouveau").ok());
  }
  // The next start, with nothing newer offered, clears what the swap left beside it.
  const LauncherRun again = runLauncher(args, {}, exe);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(hasSuffix(again.lines, "Mise \xc3\xa0 jour du launcher (version " + next + ")\xe2\x80\xa6"));
  EXPECT_FALSE(statPath(exe + ".ancien").ok());
  EXPECT_FALSE(statPath(exe + ".nouveau").ok());
}

TEST_F(Headless, BadCommandLineGivesTheUsageOnStandardError) {
  const LauncherRun r = runLauncher({"-inconnu"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("sans fen\xc3\xaatre : met \xc3\xa0 jour, ouvre les tunnels, v\xc3\xa9rifie, puis sort (tests)"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace brindel
