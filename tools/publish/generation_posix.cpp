// The generation switch on POSIX: a symbolic link, relative, renamed over the old one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "generation.h"

namespace brindel::publish::sys {

Kind kindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::Absent : Kind::Other;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

std::optional<std::string> resolveLink(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return out;
}

bool mountPoint(const std::string& path) {
  struct stat self {}, parent {};
  if (::stat(path.c_str(), &self) != 0 || ::stat(parentDir(path).c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

Status pointLink(const std::string& link, const std::string&, const std::string& targetFromParent,
                 const std::string& scratch) {
  // Relative, so that the site and its generations can move together.
  if (::symlink(targetFromParent.c_str(), scratch.c_str()) != 0) return systemError("création du lien", scratch, errno);
  // rename replaces a link without following it: readers find the old target or the new one.
  if (::rename(scratch.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(scratch.c_str());
    return systemError("mise en place du lien", link, err);
  }
  return {};
}

Status replaceFolderByLink(const std::string& folder, const std::string& aside, const std::string&,
                           const std::string& targetFromParent, bool* atomic) {
  *atomic = false;
#ifdef __linux__
  // The link is made at `aside`, then the two names are exchanged: the folder is never absent.
  if (::symlink(targetFromParent.c_str(), aside.c_str()) != 0) return systemError("création du lien", aside, errno);
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0) {
    *atomic = true;
    return {};
  }
  const int err = errno;
  ::unlink(aside.c_str());
  // Only a file system (or a kernel) that cannot exchange names takes the two-step way.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return systemError("échange de", folder, err);
#endif
  if (::rename(folder.c_str(), aside.c_str()) != 0) return systemError("déplacement de", folder, errno);
  if (::symlink(targetFromParent.c_str(), folder.c_str()) != 0) {
    const int err2 = errno;
    if (::rename(aside.c_str(), folder.c_str()) == 0) return systemError("création du lien", folder, err2);
    return errorf("création du lien {} impossible, et {} n'a pas pu reprendre sa place : {}", folder, aside,
                  systemError("création du lien", folder, err2));
  }
  return {};
}

void flushBefore(const std::string& folder) {
#ifdef __linux__
  // The whole file system at once: the new generation's files are spread over many folders.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
#else
  (void)folder;
  ::sync();
#endif
}

}  // namespace brindel::publish::sys
