#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brindel {

const Error errNotExist = Error::sentinel("fichier ou dossier introuvable");
const Error errDiskFull = Error::sentinel("disque plein");

namespace {

// Every code that the file, lock and process calls of the launcher can return; the system's
// own texts are English ("Text file busy") and never reach the log. Some names share a value
// on some systems (EAGAIN and EWOULDBLOCK): the first entry wins.
struct CodeText {
  int code;
  const char* text;
};
constexpr CodeText kCodeTexts[] = {
    {ENOENT, "fichier ou dossier introuvable"},
    {EACCES, "permission refusée"},
    {EPERM, "opération non permise"},
    {EEXIST, "le fichier existe déjà"},
    {ENOTDIR, "n'est pas un dossier"},
    {EISDIR, "est un dossier"},
    {ENOSPC, "disque plein"},
    {EDQUOT, "quota de disque dépassé"},
    {EROFS, "système de fichiers en lecture seule"},
    {ENAMETOOLONG, "nom trop long"},
    {EMFILE, "trop de fichiers ouverts"},
    {ENFILE, "trop de fichiers ouverts"},
    {EIO, "erreur d'entrée-sortie"},
    {ENOTEMPTY, "dossier non vide"},
    {EBUSY, "ressource occupée"},
    {EXDEV, "opération impossible entre deux systèmes de fichiers"},
    {ETXTBSY, "programme occupé : il est en cours d'écriture ou d'exécution"},
    {ELOOP, "lien symbolique refusé, ou trop de liens symboliques"},
    {EMLINK, "trop de liens"},
    {ENOEXEC, "ce fichier n'est pas un programme"},
    {E2BIG, "liste d'arguments trop longue"},
    {ENOMEM, "mémoire insuffisante"},
    {EAGAIN, "ressource momentanément indisponible"},
    {EWOULDBLOCK, "ressource momentanément indisponible"},
    {EINTR, "appel système interrompu"},
    {EINVAL, "argument invalide"},
    {EFAULT, "adresse invalide"},
    {EBADF, "descripteur de fichier invalide"},
    {ECHILD, "aucun processus enfant"},
    {ESRCH, "processus introuvable"},
    {EFBIG, "fichier trop gros"},
    {EOVERFLOW, "valeur trop grande pour ce programme"},
    {ENOLCK, "plus de verrou disponible"},
    {EDEADLK, "blocage mutuel évité"},
    {ENXIO, "périphérique ou adresse introuvable"},
    {ENODEV, "périphérique introuvable"},
    {EPIPE, "tube rompu"},
    {ESPIPE, "déplacement impossible dans ce fichier"},
    {ENOSYS, "fonction non implémentée"},
    {EOPNOTSUPP, "opération non prise en charge"},
    {ENOTSUP, "opération non prise en charge"},
    {ESTALE, "fichier réseau périmé"},
    {ETIMEDOUT, "délai dépassé"},
    {ERANGE, "résultat hors limites"},
    {ELIBBAD, "bibliothèque partagée endommagée"},
#ifdef EUCLEAN
    {EUCLEAN, "système de fichiers à réparer"},
#endif
#ifdef ENOMEDIUM
    {ENOMEDIUM, "aucun support dans le lecteur"},
#endif
};

const char* frenchText(int code) {
  for (const auto& c : kCodeTexts)
    if (c.code == code) return c.text;
  return nullptr;
}

}  // namespace

Error systemError(std::string_view op, std::string_view path, int code) {
  const char* text = frenchText(code);
  // Outside the table, the code's symbolic name (never the English sentence) helps whoever reads the log.
  const char* name = ::strerrorname_np(code);
  std::string msg = text ? text : name ? fmt::format("erreur système {} ({})", code, name)
                                       : fmt::format("erreur système {}", code);
  Error e(fmt::format("{} {} : {}", op, path, msg));
  if (code == ENOENT) e.inherit(errNotExist);
  if (code == ENOSPC) e.inherit(errDiskFull);
  return e;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != kPathSeparator) out += kPathSeparator;
  out += b;
  return out;
}

std::string parentDir(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(p.substr(0, pos));
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

std::string fromSlashes(std::string_view rel) { return std::string(rel); }

namespace {

FileInfo fileInfo(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fi;
}

}  // namespace

Result<FileInfo> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return systemError("état de", path, errno);
  return fileInfo(st);
}

Result<FileInfo> linkStatus(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return systemError("état de", path, errno);
  return fileInfo(st);
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemError("création du dossier", path, ENOTDIR);
  }
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/")
    if (auto err = makeDirs(parent)) return err;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return systemError("création du dossier", path, errno);
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("suppression de", path, errno);
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return systemError("renommage de", from + " en " + to, errno);
  return {};
}

Result<File> File::open(const std::string& path, Mode mode, int perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd = ::open(path.c_str(), flags, perm);
  if (fd < 0) return systemError("ouverture de", path, errno);
  if (mode == Mode::Read) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return systemError("lecture de", path, EISDIR);
    }
  }
  return File(fd, path);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return systemError("lecture de", path_, errno);
  }
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return systemError("écriture de", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Result<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return systemError("état de", path_, errno);
  return fileInfo(st);
}

Status File::seek(std::int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return systemError("positionnement dans", path_, errno);
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return systemError("fermeture de", path_, errno);
  return {};
}

namespace {

// One entry of the folder itself: a name with a separator or a dot name would leave it.
bool plainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

Error badName(std::string_view op, const std::string& full) { return errorf("{} {} : nom refusé", op, full); }

}  // namespace

Result<Folder> Folder::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("ouverture du dossier", path, errno);
  return Folder(fd, path);
}

Folder::Folder(Folder&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<Folder> Folder::enter(std::string_view name, bool create) const {
  const std::string full = child(name);
  const char* op = create ? "création du dossier" : "ouverture du dossier";
  if (!plainName(name)) return badName(op, full);
  const int dir = static_cast<int>(handle_);
  const std::string n(name);
  // Each turn removes one obstacle (a link) or makes the folder; a third means someone keeps
  // putting things back.
  for (int turn = 0; turn < 3; ++turn) {
    int fd = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Folder(fd, full);
    const int err = errno;
    if (err == ENOENT) {
      if (!create) return systemError(op, full, err);
      if (::mkdirat(dir, n.c_str(), 0755) != 0 && errno != EEXIST) return systemError(op, full, errno);
      continue;
    }
    if (err != ELOOP && err != ENOTDIR) return systemError(op, full, err);
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return systemError(op, full, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;  // another thread replaced the link meanwhile
    if (!S_ISLNK(st.st_mode)) return systemError(op, full, ENOTDIR);
    if (!create) {
      Error e = systemError(op, full, ELOOP);
      e.inherit(errNotExist);
      return e;
    }
    // The link itself goes, never what it names. EISDIR: another thread entering the same
    // folder has just put a real one in its place, which the next turn opens.
    if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
      return systemError("suppression de", full, errno);
  }
  return systemError(op, full, EBUSY);
}

Result<FileInfo> Folder::status(std::string_view name) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("état de", full);
  struct stat st;
  if (::fstatat(static_cast<int>(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return systemError("état de", full, errno);
  return fileInfo(st);
}

Result<File> Folder::openRead(std::string_view name) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("ouverture de", full);
  // Non-blocking, so that a pipe planted in the client answers at once instead of hanging.
  int fd = ::openat(static_cast<int>(handle_), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return systemError("ouverture de", full, errno);
  File f(fd, full);
  struct stat st;
  if (::fstat(fd, &st) != 0) return systemError("état de", full, errno);
  if (S_ISDIR(st.st_mode)) return systemError("lecture de", full, EISDIR);
  if (!S_ISREG(st.st_mode)) return errorf("lecture de {} : n'est pas un fichier ordinaire", full);
  return f;
}

Result<File> Folder::createNew(std::string_view name, int perm) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("création de", full);
  const int dir = static_cast<int>(handle_);
  const std::string n(name);
  for (int turn = 0;; ++turn) {
    int fd = ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd >= 0) return File(fd, full);
    if (errno != EEXIST || turn == 1) return systemError("création de", full, errno);
    // A leftover, or a planted link: removed as an entry of this folder, whatever it names.
    if (::unlinkat(dir, n.c_str(), 0) != 0) {
      if (errno == EISDIR || errno == EPERM) {
        if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) return systemError("suppression de", full, errno);
      } else if (errno != ENOENT) {
        return systemError("suppression de", full, errno);
      }
    }
  }
}

Result<File> Folder::openAppend(std::string_view name, int perm) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("ouverture de", full);
  // Non-blocking, and a regular file only: a pipe planted there would otherwise take writes
  // until it is full, then hold them for ever.
  int fd = ::openat(static_cast<int>(handle_), std::string(name).c_str(),
                    O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm);
  if (fd < 0) return systemError("ouverture de", full, errno);
  File f(fd, full);
  struct stat st;
  if (::fstat(fd, &st) != 0) return systemError("état de", full, errno);
  if (!S_ISREG(st.st_mode)) return errorf("ouverture de {} : n'est pas un fichier ordinaire", full);
  return f;
}

Status Folder::rename(std::string_view from, std::string_view to) const {
  const std::string what = child(from) + " en " + std::string(to);
  if (!plainName(from) || !plainName(to)) return badName("renommage de", what);
  const int dir = static_cast<int>(handle_);
  if (::renameat(dir, std::string(from).c_str(), dir, std::string(to).c_str()) != 0)
    return systemError("renommage de", what, errno);
  return {};
}

Status Folder::remove(std::string_view name) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("suppression de", full);
  if (::unlinkat(static_cast<int>(handle_), std::string(name).c_str(), 0) != 0)
    return systemError("suppression de", full, errno);
  return {};
}

Result<std::int64_t> freeSpace(const std::string& path) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0) return systemError("place libre sur le disque de", path, errno);
  return static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return systemError("dossier courant", ".", errno);
  std::string out = joinPath(cwd, path);
  std::free(cwd);
  return out;
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::string> executablePath() {
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (!resolved) return systemError("résolution de", "/proc/self/exe", errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace brindel

namespace brindel {
LocalTime localTime(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void writeStandardOutput(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace brindel

// ---- Between launcher processes ----
namespace brindel {

const Error errLockBusy = Error::sentinel("verrou tenu par un autre processus");

Result<FileLock> FileLock::tryAcquire(const std::string& path) {
  // No link followed, and no wait on whatever else was planted under the name (a FIFO).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return systemError("ouverture de", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return systemError("verrouillage de", path, code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("verrouillage de {} : n'est pas un fichier ordinaire", path));
  }
  // flock, not fcntl: its lock belongs to this descriptor, so closing any other descriptor of
  // the same file elsewhere in the process cannot drop it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      Error busy(fmt::format("verrouillage de {} : {}", path, errLockBusy.message()));
      busy.inherit(errLockBusy);
      return busy;
    }
    return systemError("verrouillage de", path, code);
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (h_ == -1) return;
  ::close(static_cast<int>(h_));  // closing the last descriptor drops the lock
  h_ = -1;
}

Status replaceRunningExecutable(const std::string& exe, const std::string& fresh, const std::string& old) {
  // The old build needs no name to go on running: the link only keeps it at old for the next
  // start to delete. A file system that has no hard links therefore does not stop the swap.
  bool linked = true;
  if (::link(exe.c_str(), old.c_str()) != 0) {
    const int code = errno;
    if (code != EPERM && code != EMLINK && code != EOPNOTSUPP) return systemError("lien de", exe + " vers " + old, code);
    linked = false;
  }
  // One rename replaces exe: at every moment the name holds the old build or the new one.
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    const int code = errno;
    if (linked) (void)::unlink(old.c_str());
    return systemError("renommage de", fresh + " en " + exe, code);
  }
  return {};
}

}  // namespace brindel
