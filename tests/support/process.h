#pragma once
// Running the project's real programs from tests, on Linux and under Wine alike: run to
// completion with captured output, or start a long-lived child (a server) and wait for a line
// it prints. process_posix.cpp uses posix_spawn and pipes; process_windows.cpp CreateProcessW
// and files, since a game the child started may hold inherited pipe ends long after it ended.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindel::test {

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
};

// Environment entries that replace or add to the test's own for one child.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Runs argv[0] with the arguments in cwd (empty: the current folder); kills it after timeout.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = {},
              std::chrono::seconds timeout = std::chrono::seconds(120), const EnvOverrides& env = {});

// A program of the build (BRINDEL_TEST_LAUNCHER and friends hold Linux paths) as the running
// system names it: unchanged on Linux, its Z: drive path under Wine.
std::string programPath(const std::string& built);

// A child process whose standard output and error are drained by a thread of their own (so a
// chatty server never blocks on a full pipe); stopped (SIGTERM, then SIGKILL; on Windows
// TerminateProcess) and waited for by the destructor.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd = {}, const EnvOverrides& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits until the output holds `needle` (true) or timeout / end of output (false).
  bool waitFor(const std::string& needle, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Waits for the child to end by itself: its exit code (128 + signal), or -1 when it has not
  // ended within timeout (it is then stopped).
  int wait(std::chrono::seconds timeout = std::chrono::seconds(120));
  // Everything read so far.
  std::string output() const;
  long pid() const { return pid_; }
  void stop();

 private:
  long pid_ = -1;
  void* handle_ = nullptr;  // the process handle on Windows
  int fd_ = -1;
  std::string outPath_;    // Windows: the file the child writes to, read by reader_
  bool stopping_ = false;  // Windows: tells reader_ to read what is left and end
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace brindel::test
