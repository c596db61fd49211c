#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

const char* frenchText(int code) {
  switch (code) {
    case ENOENT: return "fichier ou dossier introuvable";
    case EACCES: return "permission refusée";
    case EPERM: return "opération non permise";
    case EEXIST: return "le fichier existe déjà";
    case ENOTDIR: return "n'est pas un dossier";
    case EISDIR: return "est un dossier";
    case ENOSPC: return "plus de place sur le disque";
    case EROFS: return "système de fichiers en lecture seule";
    case ENAMETOOLONG: return "nom trop long";
    case EMFILE: case ENFILE: return "trop de fichiers ouverts";
    case EIO: return "erreur d'entrée-sortie";
    case ENOTEMPTY: return "dossier non vide";
    case EBUSY: return "ressource occupée";
    case EXDEV: return "renommage entre deux systèmes de fichiers impossible";
    default: return nullptr;
  }
}

}  // namespace

Error systemError(std::string_view op, std::string_view path, int code) {
  const char* text = frenchText(code);
  std::string msg = text ? text : fmt::format("erreur système {} ({})", code, std::strerror(code));
  Error e(fmt::format("{} {} : {}", op, path, msg));
  if (code == ENOENT) e.inherit(errNotExist);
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

std::string fromSlashes(std::string_view rel) { return std::string(rel); }

Result<FileInfo> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return systemError("état de", path, errno);
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fi;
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

Status File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return systemError("fermeture de", path_, errno);
  return {};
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
