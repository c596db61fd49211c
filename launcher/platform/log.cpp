#include "platform/log.h"

#include <ctime>

namespace brindel {
namespace {

std::string timePrefix() {
  const LocalTime t = localTime(std::time(nullptr));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

Result<File> openLogFile(const std::string& base, std::string_view name) {
  auto folder = Folder::open(base);
  if (!folder) return folder.error();
  // Twice at most: something planted again between the removal and the opening is refused.
  for (int turn = 0;; ++turn) {
    if (auto st = folder->status(name); st && !st->isRegular && !st->isDir)
      if (auto err = folder->remove(name)) return *err;
    auto f = folder->openAppend(name, 0644);
    if (f || turn == 1) return f;
  }
}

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
