// What a child's reader thread collects, the same on every system.
#include "process.h"

namespace brindel::test {

std::string Child::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool Child::waitFor(const std::string& needle, std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_ || out_.find(needle) != std::string::npos; }) &&
         out_.find(needle) != std::string::npos;
}

}  // namespace brindel::test
