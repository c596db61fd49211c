#pragma once
// What the benchmarks that time whole programs share: running a child to its end with its
// wall time, peak memory and processor time; measuring from a helper process (the benchmark
// started again with --measure), since a forked child's peak memory counts the pages of what
// it was forked from; and brindel-server on the build's address over a published folder.
// Failures throw bench::Failure, so that servers stop and fixtures go on the way out.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"

namespace bench {

struct Failure {
  std::string msg;
};
[[noreturn]] inline void die(const std::string& msg) { throw Failure{msg}; }

struct Proc {
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
  double cpuSeconds = 0;  // user + system
};

// Runs argv to its end in cwd (or here), its output appended to outPath (or discarded).
inline Proc runProcess(const std::vector<std::string>& argv, const std::string& cwd = {},
                       const std::string& outPath = {}) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    const int out = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  Proc p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  p.maxRssKiB = ru.ru_maxrss;
  p.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return p;
}

// runProcess from a helper: `self` is the benchmark's own executable, which hands its
// arguments after "--measure" to measureHelper; the report goes through a file in root.
inline Proc measured(const std::string& self, const std::string& root, std::vector<std::string> argv,
                     const std::string& cwd = {}, const std::string& outPath = {}) {
  const std::string report = root + "/mesure.txt";
  argv.insert(argv.begin(), {self, "--measure", report, cwd.empty() ? "." : cwd, outPath});
  const Proc helper = runProcess(argv);
  Proc p;
  std::ifstream in(report);
  if (helper.status != 0 || !(in >> p.status >> p.seconds >> p.maxRssKiB >> p.cpuSeconds)) die("mesure impossible");
  return p;
}

// The helper's side: args are what followed "--measure" (report, cwd, outPath, argv...).
inline int measureHelper(const std::vector<std::string>& args) {
  if (args.size() < 4) return 2;
  const Proc p = runProcess({args.begin() + 3, args.end()}, args[1], args[2]);
  std::ofstream out(args[0]);
  out << p.status << ' ' << p.seconds << ' ' << p.maxRssKiB << ' ' << p.cpuSeconds << '\n';
  return out ? 0 : 1;
}

// brindel-server on the build's server address and names, over www, until destroyed; its log
// (one line per request) in logPath.
class Server {
 public:
  Server(const std::string& bin, const std::string& www, const std::string& certPath, const std::string& keyPath,
         const std::string& logPath)
      : log(logPath) {
    const std::string address(brindel::settings::serverAddress);
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1);
      const std::string files(brindel::settings::filesHost), realm(brindel::settings::realmHost),
          game(brindel::settings::gameHost);
      execl(bin.c_str(), bin.c_str(), "--www", www.c_str(), "--cert", certPath.c_str(), "--key", keyPath.c_str(),
            "--listen", address.c_str(), "--files-host", files.c_str(), "--realm-host", realm.c_str(), "--game-host",
            game.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(logPath);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("prêt sur") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    die("brindel-server ne démarre pas sur " + address + " (hors d'un espace réseau privé ? " + logPath + ")");
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string log;

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

}  // namespace bench
