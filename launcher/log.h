#pragma once
// The process's one logger. Each line is "YYYY/MM/DD HH:MM:SS message\n" in local time,
// written whole with one system call per destination, under a mutex, so lines from the
// pipeline, the workers, the relays and the data server never interleave.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindel {

class Logger {
 public:
  // fileFd: an open, appending descriptor (owned by the caller), or -1.
  // mirrorStdout: every line goes to the file and then to standard output (headless runs).
  Logger(int fileFd, bool mirrorStdout) : fd_(fileFd), stdout_(mirrorStdout) {}
  // A logger that keeps its lines in memory, for tests.
  static Logger memory() {
    Logger l(-1, false);
    l.keep_ = true;
    return l;
  }
  Logger(Logger&& o) noexcept : fd_(o.fd_), stdout_(o.stdout_), keep_(o.keep_), lines_(std::move(o.lines_)) {}

  void print(std::string_view message);

  template <typename... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

  // Messages logged so far (memory loggers only), without their time prefix.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  int fd_;
  bool stdout_;
  bool keep_ = false;
  std::vector<std::string> lines_;
};

}  // namespace brindel
