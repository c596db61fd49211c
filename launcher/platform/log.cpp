#include "platform/log.h"

#include <ctime>

namespace brindel {
namespace {

std::string timePrefix() {
  const LocalTime t = localTime(std::time(nullptr));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

void Logger::print(std::string_view message) {
  std::string line = timePrefix();
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  // A log that cannot be written must not stop the launcher: write errors are dropped.
  if (file_.isOpen()) (void)file_.write(line);
  if (stdout_) writeStandardOutput(line);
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
