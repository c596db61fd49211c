#include "platform/process.h"

#include <mutex>

namespace brindel {
namespace {

struct HeldLocks {
  std::mutex mu;
  std::vector<FileLock> locks;
};

HeldLocks& heldLocks() {
  static HeldLocks held;
  return held;
}

}  // namespace

void holdUntilRelaunch(FileLock lock) {
  HeldLocks& h = heldLocks();
  std::lock_guard guard(h.mu);
  h.locks.push_back(std::move(lock));
}

void releaseHeldLocks() {
  HeldLocks& h = heldLocks();
  std::lock_guard guard(h.mu);
  // Last taken, first let go: the base folder's lock goes last, so that a new build that has
  // it finds the one beside the executable free too.
  while (!h.locks.empty()) h.locks.pop_back();
}

std::string windowsCommandLine(const std::string& path, const std::vector<std::string>& args) {
  // The program name is read up to the next quote, without escapes; a Windows path holds
  // no quote, so quoting it whole is always right.
  std::string line = "\"" + path + "\"";
  for (const auto& a : args) {
    line += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote: there they are doubled, and the quote escaped.
      if (c == '"') line.append(backslashes * 2 + 1, '\\');
      else line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');  // they stand before the closing quote
    line += '"';
  }
  return line;
}

}  // namespace brindel
