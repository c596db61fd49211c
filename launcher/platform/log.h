#pragma once
// The process's one logger. Each line is "YYYY/MM/DD HH:MM:SS message\n" in local time,
// written whole with one system call per destination, under a mutex, so lines from the
// pipeline, the workers, the relays and the data server never interleave.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace brindel {

// Opens the log file `name` of the folder `base` for appending, created when missing (mode
// 0644). Whatever else stands at that name (a link, a pipe, a device) is removed, never followed,
// written through or waited on, and a regular file takes its place.
Result<File> openLogFile(const std::string& base, std::string_view name = "launcher.log");

class Logger {
 public:
  // file: the open, appending log file (or a closed File for none).
  // mirrorStdout: every line goes to the file and then to standard output (headless runs).
  Logger(File file, bool mirrorStdout) : file_(std::move(file)), stdout_(mirrorStdout) {}
  // A logger that keeps its lines in memory, for tests; mirrorStdout as above.
  static std::shared_ptr<Logger> memory(bool mirrorStdout = false) {
    auto l = std::make_shared<Logger>(File(), mirrorStdout);
    l->keep_ = true;
    return l;
  }

  void print(std::string_view message);

  template <typename... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

  // Messages logged so far (memory loggers only), without their time prefix.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  File file_;
  bool stdout_;
  bool keep_ = false;
  std::vector<std::string> lines_;
};

}  // namespace brindel
