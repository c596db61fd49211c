// The parts of platform.h that need nothing but File itself, shared by both platforms.
#include "platform/platform.h"

#include <thread>

namespace brindel {

Result<std::string> readFile(const std::string& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status writeFile(const std::string& path, std::string_view data, int perm) {
  auto f = File::open(path, File::Mode::Truncate, perm);
  if (!f) return f.error();
  if (auto err = f->write(data)) return err;
  return f->close();
}

Result<FileLock> FileLock::acquire(const std::string& path, Millis wait) {
  // A restarted build is started just before the one it replaces lets go: a short poll is
  // enough, and costs nothing when the lock is free.
  constexpr Millis kPoll = 25ms;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = tryAcquire(path);
    if (lock || !lock.error().is(errLockBusy) || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(kPoll);
  }
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

}  // namespace brindel
