#include "log.h"

#include <ctime>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define BRINDEL_WRITE _write
#else
#include <unistd.h>
#define BRINDEL_WRITE ::write
#endif

namespace brindel {
namespace {

void writeStdout(std::string_view s) {
  const int fd = 1;
#ifdef _WIN32
  // Text mode would turn each "\n" into "\r\n": standard output carries the log's own bytes.
  static const bool binary = (_setmode(fd, _O_BINARY), true);
  (void)binary;
#endif
  while (!s.empty()) {
    auto n = BRINDEL_WRITE(fd, s.data(), static_cast<unsigned>(s.size()));
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string timePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

void Logger::print(std::string_view message) {
  std::string line = timePrefix();
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  // A log that cannot be written must not stop the launcher: write errors are dropped.
  if (file_.isOpen()) (void)file_.write(line);
  if (stdout_) writeStdout(line);
  if (keep_) {
    std::string_view m = message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    lines_.emplace_back(m);
  }
}

std::vector<std::string> Logger::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace brindel
