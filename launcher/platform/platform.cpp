// The parts of platform.h built on File and Folder alone, shared by both platforms.
#include "platform/platform.h"

#include <optional>
#include <thread>

namespace brindel {

Result<std::string> readFile(const std::string& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return f.error();
  std::string out;
  // A file of megabytes (the state file) is read without growing the text again and again.
  if (auto st = f->info(); st && st->size > 0) out.reserve(static_cast<std::size_t>(st->size));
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

namespace brindel {

Result<Folder> enterPath(const Folder& root, std::string_view rel, bool create) {
  std::optional<Folder> at;
  for (;;) {
    const std::size_t slash = rel.find('/');
    auto next = (at ? *at : root).enter(rel.substr(0, slash), create);
    if (!next) return next.error();
    at = std::move(*next);
    if (slash == std::string_view::npos) return std::move(*at);
    rel.remove_prefix(slash + 1);
  }
}

Result<const Folder*> FolderCursor::parentOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return &root_;
  const std::string_view dir = rel.substr(0, slash);
  if (folder_ && at_ == dir) return &*folder_;
  folder_.reset();
  auto f = enterPath(root_, dir, create_);
  if (!f) return f.error();
  folder_ = std::move(*f);
  at_ = dir;
  return &*folder_;
}

std::string_view leafName(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

Status replaceFile(const Folder& folder, std::string_view name, std::string_view data, std::string_view tempSuffix,
                   int perm) {
  const std::string temp = std::string(name) + std::string(tempSuffix);
  auto f = folder.createNew(temp, perm);
  if (!f) return f.error();
  Status err = f->write(data);
  Status closed = f->close();
  if (!err) err = closed;
  if (!err) err = folder.rename(temp, name);
  if (err) (void)folder.remove(temp);
  return err;
}

Status replaceFile(const std::string& path, std::string_view data, std::string_view tempSuffix, int perm) {
  auto folder = Folder::open(parentDir(path));
  if (!folder) return folder.error();
  return replaceFile(*folder, baseName(path), data, tempSuffix, perm);
}

}  // namespace brindel
