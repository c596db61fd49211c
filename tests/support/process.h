#pragma once
// Running the project's real programs from tests: run to completion with captured output,
// or start a long-lived child (a server) and wait for a line it prints.
#include <sys/types.h>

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

// Runs argv[0] with the arguments in cwd (empty: the current folder); kills it after timeout.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = {},
              std::chrono::seconds timeout = std::chrono::seconds(120));

// A child process whose standard output and error are drained by a thread of their own (so a
// chatty server never blocks on a full pipe); killed (SIGTERM, then SIGKILL) and reaped by the
// destructor.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits until the output holds `needle` (true) or timeout / end of output (false).
  bool waitFor(const std::string& needle, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Everything read so far.
  std::string output() const;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace brindel::test
