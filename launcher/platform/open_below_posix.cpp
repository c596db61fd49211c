// Opening a served file below its folder without leaving it through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/platform.h"

namespace brindel {

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

Error leavesFolder(const std::string& path) {
  Error e(fmt::format("ouverture de {} : lien qui sort du dossier servi", path));
  e.inherit(errNotExist);
  return e;
}

// Without openat2: every component opened in turn, none of them followed if it is a link,
// so a link anywhere below the folder fails, whether or not it would have left it.
int openEachComponent(int dir, std::string_view rel) {
  int at = dir;
  int result = -1;
  for (;;) {
    const auto slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    const int fd = ::openat(at, part.c_str(), (last ? kReadFlags : O_RDONLY | O_CLOEXEC | O_DIRECTORY) | O_NOFOLLOW);
    const int err = errno;
    if (at != dir) ::close(at);
    if (fd < 0) {
      errno = err;
      return -1;
    }
    if (last) {
      result = fd;
      break;
    }
    at = fd;
    rel.remove_prefix(slash + 1);
  }
  return result;
}

// rel below the open folder dir: a descriptor, or -1 with errno set.
int openAt(int dir, std::string_view rel) {
#ifdef __linux__
  // One call, resolved by the kernel: ".." or a link that would climb out of the folder
  // fails with EXDEV, links that stay inside are followed.
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string relText(rel);
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, relText.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return openEachComponent(dir, rel);  // kernel before 5.6, or a filter
  return fd;
#else
  return openEachComponent(dir, rel);
#endif
}

Error openFailure(const std::string& path, int err) {
  if (err == EXDEV || err == ELOOP) return leavesFolder(path);
  return systemError("ouverture de", path, err);
}

bool unusable(std::string_view rel) {
  return rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos;
}

}  // namespace

Result<File> File::openBelow(const std::string& folder, std::string_view rel) {
  const std::string path = joinPath(folder, rel);
  if (unusable(rel)) return systemError("ouverture de", path, ENOENT);
  // The folder is looked up for every call: a replaced folder is served as it is now.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (dir < 0) return systemError("ouverture de", folder, errno);
  const int fd = openAt(dir, rel);
  const int err = errno;
  ::close(dir);
  if (fd < 0) return openFailure(path, err);
  // Regular files ignore O_NONBLOCK; reads of anything else are refused by its type.
  return File(fd, path);
}

ServedFolder::ServedFolder(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
}

ServedFolder::~ServedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> ServedFolder::open(std::string_view rel) const {
  if (fd_ < 0) return File::openBelow(path_, rel);
  const std::string path = joinPath(path_, rel);
  if (unusable(rel)) return systemError("ouverture de", path, ENOENT);
  const int fd = openAt(fd_, rel);
  if (fd < 0) return openFailure(path, errno);
  return File(fd, path);
}

}  // namespace brindel
