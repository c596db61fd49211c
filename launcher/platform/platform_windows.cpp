// Paths are UTF-8 inside the launcher and UTF-16 at every Windows call, so folders such as
// "C:\Users\Élève" work whatever the user's code page. Files are opened with CreateFileW (the
// C runtime's own open cannot share deletion) and kept as C runtime descriptors.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cwchar>
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/handle_windows.h"
#include "platform/platform.h"
#include "platform/syscalls_windows.h"

namespace brindel {

const Error errNotExist = Error::sentinel("fichier ou dossier introuvable");
const Error errDiskFull = Error::sentinel("disque plein");

namespace {

// Codes newer than the MinGW-w64 headers, with the values that Windows documents.
constexpr DWORD kVirusInfected = 225;       // ERROR_VIRUS_INFECTED
constexpr DWORD kVirusDeleted = 226;        // ERROR_VIRUS_DELETED
constexpr DWORD kInvalidImageHash = 577;    // ERROR_INVALID_IMAGE_HASH
constexpr DWORD kFileSystemLimit = 665;     // ERROR_FILE_SYSTEM_LIMITATION
constexpr DWORD kElevationRequired = 740;   // ERROR_ELEVATION_REQUIRED
constexpr DWORD kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED

// Every code that the file, lock and process calls of the launcher can return. The system's
// own message is in the language of the installed Windows, not always French.
struct CodeText {
  DWORD code;
  const char* text;
};
constexpr CodeText kCodeTexts[] = {
    {ERROR_INVALID_FUNCTION, "fonction non prise en charge"},
    {ERROR_FILE_NOT_FOUND, "fichier ou dossier introuvable"},
    {ERROR_PATH_NOT_FOUND, "fichier ou dossier introuvable"},
    {ERROR_TOO_MANY_OPEN_FILES, "trop de fichiers ouverts"},
    {ERROR_ACCESS_DENIED, "permission refusée"},
    {ERROR_INVALID_HANDLE, "descripteur invalide"},
    {ERROR_NOT_ENOUGH_MEMORY, "mémoire insuffisante"},
    {ERROR_OUTOFMEMORY, "mémoire insuffisante"},
    {ERROR_BAD_ENVIRONMENT, "environnement invalide"},
    {ERROR_BAD_FORMAT, "ce fichier n'est pas un programme valide"},
    {ERROR_INVALID_ACCESS, "mode d'accès invalide"},
    {ERROR_INVALID_DATA, "données invalides"},
    {ERROR_INVALID_DRIVE, "lecteur introuvable"},
    {ERROR_CURRENT_DIRECTORY, "le dossier courant ne peut pas être supprimé"},
    {ERROR_NOT_SAME_DEVICE, "renommage entre deux lecteurs impossible"},
    {ERROR_WRITE_PROTECT, "support protégé en écriture"},
    {ERROR_BAD_UNIT, "lecteur introuvable"},
    {ERROR_NOT_READY, "lecteur non prêt"},
    {ERROR_CRC, "erreur d'entrée-sortie"},
    {ERROR_BAD_LENGTH, "longueur invalide"},
    {ERROR_SEEK, "positionnement impossible sur le disque"},
    {ERROR_SECTOR_NOT_FOUND, "secteur introuvable sur le disque"},
    {ERROR_WRITE_FAULT, "erreur d'écriture sur le disque"},
    {ERROR_READ_FAULT, "erreur de lecture sur le disque"},
    {ERROR_GEN_FAILURE, "le périphérique ne répond pas"},
    {ERROR_SHARING_VIOLATION, "fichier utilisé par un autre programme"},
    {ERROR_LOCK_VIOLATION, "fichier verrouillé par un autre programme"},
    {ERROR_HANDLE_EOF, "fin de fichier atteinte"},
    {ERROR_HANDLE_DISK_FULL, "disque plein"},
    {ERROR_NOT_SUPPORTED, "opération non prise en charge"},
    {ERROR_BAD_NETPATH, "chemin réseau introuvable"},
    {ERROR_NETWORK_BUSY, "réseau occupé"},
    {ERROR_DEV_NOT_EXIST, "périphérique réseau introuvable"},
    {ERROR_BAD_NET_RESP, "le serveur réseau répond mal"},
    {ERROR_UNEXP_NET_ERR, "erreur réseau inattendue"},
    {ERROR_NETNAME_DELETED, "ressource réseau plus disponible"},
    {ERROR_NETWORK_ACCESS_DENIED, "accès réseau refusé"},
    {ERROR_BAD_NET_NAME, "chemin réseau introuvable"},
    {ERROR_FILE_EXISTS, "le fichier existe déjà"},
    {ERROR_CANNOT_MAKE, "création du fichier ou du dossier impossible"},
    {ERROR_INVALID_PARAMETER, "paramètre invalide"},
    {ERROR_BROKEN_PIPE, "tube rompu"},
    {ERROR_OPEN_FAILED, "ouverture impossible"},
    {ERROR_BUFFER_OVERFLOW, "nom trop long"},
    {ERROR_DISK_FULL, "disque plein"},
    {ERROR_CALL_NOT_IMPLEMENTED, "fonction non implémentée"},
    {ERROR_SEM_TIMEOUT, "délai dépassé"},
    {ERROR_INSUFFICIENT_BUFFER, "zone de mémoire trop petite"},
    {ERROR_INVALID_NAME, "nom de fichier incorrect"},
    {ERROR_MOD_NOT_FOUND, "bibliothèque introuvable"},
    {ERROR_PROC_NOT_FOUND, "fonction introuvable dans sa bibliothèque"},
    {ERROR_WAIT_NO_CHILDREN, "aucun processus enfant"},
    {ERROR_CHILD_NOT_COMPLETE, "ce programme ne peut pas être lancé ainsi"},
    {ERROR_NEGATIVE_SEEK, "position négative dans le fichier"},
    {ERROR_SEEK_ON_DEVICE, "positionnement impossible sur ce périphérique"},
    {ERROR_DIR_NOT_EMPTY, "dossier non vide"},
    {ERROR_PATH_BUSY, "chemin occupé"},
    {ERROR_BAD_PATHNAME, "nom de fichier incorrect"},
    {ERROR_BUSY, "ressource occupée"},
    {ERROR_ALREADY_EXISTS, "le fichier existe déjà"},
    {ERROR_INVALID_EXE_SIGNATURE, "signature de programme invalide"},
    {ERROR_EXE_MARKED_INVALID, "programme marqué comme invalide"},
    {ERROR_BAD_EXE_FORMAT, "ce fichier n'est pas un programme Windows valide"},
    {ERROR_ENVVAR_NOT_FOUND, "variable d'environnement introuvable"},
    {ERROR_FILENAME_EXCED_RANGE, "nom trop long"},
    {ERROR_EXE_MACHINE_TYPE_MISMATCH, "programme fait pour un autre type de processeur"},
    {ERROR_FILE_TOO_LARGE, "fichier trop gros"},
    {kVirusInfected, "fichier bloqué : virus détecté"},
    {kVirusDeleted, "fichier supprimé par l'antivirus"},
    {ERROR_NO_DATA, "tube en cours de fermeture"},
    {WAIT_TIMEOUT, "délai dépassé"},
    {ERROR_DIRECTORY, "n'est pas un dossier"},
    {ERROR_DELETE_PENDING, "fichier en cours de suppression"},
    {kInvalidImageHash, "signature numérique du programme invalide"},
    {kFileSystemLimit, "limite du système de fichiers atteinte"},
    {kElevationRequired, "droits d'administrateur nécessaires"},
    {ERROR_OPERATION_ABORTED, "opération annulée"},
    {ERROR_NOACCESS, "accès mémoire invalide"},
    {ERROR_UNRECOGNIZED_VOLUME, "volume non reconnu"},
    {ERROR_FILE_INVALID, "fichier devenu invalide"},
    {ERROR_DLL_INIT_FAILED, "initialisation d'une bibliothèque impossible"},
    {ERROR_NO_ASSOCIATION, "aucun programme associé à ce type de fichier"},
    {ERROR_DDE_FAIL, "échec de l'échange avec le programme (DDE)"},
    {ERROR_DLL_NOT_FOUND, "bibliothèque introuvable"},
    {ERROR_DEVICE_NOT_CONNECTED, "périphérique non connecté"},
    {ERROR_CANCELLED, "opération annulée par l'utilisateur"},
    {ERROR_USER_MAPPED_FILE, "fichier ouvert en mémoire par un programme"},
    {ERROR_NETWORK_UNREACHABLE, "réseau injoignable"},
    {ERROR_ACCESS_DISABLED_BY_POLICY, "programme bloqué par la stratégie du système"},
    {kDiskQuotaExceeded, "quota de disque dépassé"},
    {ERROR_PRIVILEGE_NOT_HELD, "privilège nécessaire absent"},
    {ERROR_FILE_CORRUPT, "fichier ou dossier endommagé"},
    {ERROR_DISK_CORRUPT, "disque endommagé"},
    {ERROR_NO_SYSTEM_RESOURCES, "ressources système insuffisantes"},
    {ERROR_NONPAGED_SYSTEM_RESOURCES, "ressources système insuffisantes"},
    {ERROR_PAGED_SYSTEM_RESOURCES, "ressources système insuffisantes"},
    {ERROR_WORKING_SET_QUOTA, "quota de mémoire dépassé"},
    {ERROR_PAGEFILE_QUOTA, "quota de mémoire dépassé"},
    {ERROR_COMMITMENT_LIMIT, "fichier d'échange trop petit"},
    {ERROR_TIMEOUT, "délai dépassé"},
    {ERROR_NOT_ENOUGH_QUOTA, "quota insuffisant"},
    {ERROR_CANT_ACCESS_FILE, "fichier inaccessible"},
    {ERROR_CANT_RESOLVE_FILENAME, "nom de fichier impossible à résoudre"},
    {ERROR_NO_UNICODE_TRANSLATION, "nom de fichier non convertible en Unicode"},
    {ERROR_FILE_OFFLINE, "fichier hors ligne"},
    {ERROR_INVALID_REPARSE_DATA, "lien ou point d'analyse invalide"},
};

const char* frenchText(DWORD code) {
  for (const auto& c : kCodeTexts)
    if (c.code == code) return c.text;
  return nullptr;
}

// Outside the table: the system's own text when it has one in French, else the number alone.
std::string otherCodeText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view w(buf ? buf : L"", buf ? n : 0);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
    w.remove_suffix(1);
  auto text = sys::toUtf8(w);
  if (buf) ::LocalFree(buf);
  if (!text || text->empty()) return fmt::format("erreur système {}", code);
  return fmt::format("erreur système {} : {}", code, *text);
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume part: "C:", "\\server\share", or 0.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    std::size_t i = 2, parts = 0;
    while (i < p.size() && parts < 2) {
      while (i < p.size() && !isSep(p[i])) ++i;
      ++parts;
      if (parts < 2 && i < p.size()) ++i;
    }
    return i;
  }
  return 0;
}

// The path as Windows wants it. Past MAX_PATH (248 for a folder) only the "\\?\" form of the
// full path works; the system makes that full path first, since the long form takes no "/",
// "." or "..".
Result<std::wstring> systemPath(std::string_view path) {
  auto w = sys::toWide(path);
  if (!w) return w.error();
  std::wstring& p = *w;
  if (p.size() < MAX_PATH - 12 || p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) return std::move(p);
  std::wstring full(p.size() + MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(p.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::move(p);
  full.resize(n);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.rfind(L"\\\\", 0) == 0 && full.rfind(L"\\\\.\\", 0) != 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return std::move(p);
}

std::wstring withoutLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

Error pathError(std::string_view op, std::string_view path, const Error& conversion) {
  return errorf("{} {} : {}", op, path, conversion);
}

HANDLE toHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

std::int64_t unixNanos(FILETIME ft) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

// The status that both ways of asking the system (by name, through a handle) report alike.
// A reparse point (symbolic link, junction) is reported as a link when it was not followed.
FileInfo fileInfo(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
  FileInfo fi;
  fi.isLink = attrs & FILE_ATTRIBUTE_REPARSE_POINT;
  fi.isDir = !fi.isLink && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  fi.isRegular = !fi.isLink && !fi.isDir && !(attrs & FILE_ATTRIBUTE_DEVICE);
  fi.size = (static_cast<std::int64_t>(sizeHigh) << 32) | sizeLow;
  fi.mtimeNs = unixNanos(written);
  return fi;
}

Result<FileInfo> handleInfo(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return systemError("état de", path, static_cast<int>(::GetLastError()));
  return fileInfo(bi.dwFileAttributes, bi.nFileSizeHigh, bi.nFileSizeLow, bi.ftLastWriteTime);
}

// Follows a link to what it names, as stat() does.
Result<FileInfo> statThroughHandle(const std::wstring& wpath, const std::string& path) {
  sys::UniqueHandle h(::CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return systemError("état de", path, static_cast<int>(::GetLastError()));
  return handleInfo(h.get(), path);
}

// Deleting or replacing a read-only file works on POSIX when the folder allows it; the
// launcher relies on that (leftovers, repaired client files), so do the same here. Returns
// the attributes to put back if the second try fails too, or 0 when there was no flag.
DWORD clearReadOnly(const std::wstring& wpath) {
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) || !(attrs & FILE_ATTRIBUTE_READONLY))
    return 0;
  return ::SetFileAttributesW(wpath.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) ? attrs : 0;
}

// Deletes the file or link at w, or with emptyFolder an empty folder too. A link to a folder
// (or a junction) goes as a folder entry would, never what it names. 0 or the error.
DWORD deleteEntry(const std::wstring& w, bool emptyFolder) {
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      (emptyFolder || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)))
    return ::RemoveDirectoryW(w.c_str()) ? 0 : ::GetLastError();
  if (::DeleteFileW(w.c_str())) return 0;
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    if (const DWORD old = clearReadOnly(w)) {
      if (::DeleteFileW(w.c_str())) return 0;
      err = ::GetLastError();
      ::SetFileAttributesW(w.c_str(), old);
    }
  }
  return err;
}

DWORD moveReplacing(const std::wstring& from, const std::wstring& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    if (const DWORD attrs = clearReadOnly(to)) {
      if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
      err = ::GetLastError();
      ::SetFileAttributesW(to.c_str(), attrs);
    }
  }
  return err;
}

bool isReparse(DWORD attrs) { return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT); }

// One entry of the folder itself: a name with a separator or a dot name would leave it.
bool plainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Error badName(std::string_view op, const std::string& full) { return errorf("{} {} : nom refusé", op, full); }

// A C runtime descriptor that owns h from then on, or -1 (h then stays with the caller).
int descriptorOf(sys::UniqueHandle& h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags | _O_BINARY);
  if (fd >= 0) h.release();
  return fd;
}

}  // namespace

Error systemError(std::string_view op, std::string_view path, int code) {
  const DWORD c = static_cast<DWORD>(code);
  const char* text = frenchText(c);
  std::string msg = text ? std::string(text) : otherCodeText(c);
  Error e(fmt::format("{} {} : {}", op, path, msg));
  if (c == ERROR_FILE_NOT_FOUND || c == ERROR_PATH_NOT_FOUND) e.inherit(errNotExist);
  if (c == ERROR_DISK_FULL || c == ERROR_HANDLE_DISK_FULL) e.inherit(errDiskFull);
  return e;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!isSep(out.back()) && !(out.size() == 2 && volumeLength(out) == 2)) out += kPathSeparator;
  out += b;
  return out;
}

std::string parentDir(std::string_view p) {
  const std::size_t vol = volumeLength(p);
  const bool rooted = p.size() > vol && isSep(p[vol]);
  const std::size_t root = vol + (rooted ? 1 : 0);
  while (p.size() > root && isSep(p.back())) p.remove_suffix(1);
  std::size_t pos = p.size();
  while (pos > root && !isSep(p[pos - 1])) --pos;
  if (pos <= root) {
    if (root > 0) return std::string(p.substr(0, root));
    return ".";
  }
  std::string_view dir = p.substr(0, pos);
  while (dir.size() > root && isSep(dir.back())) dir.remove_suffix(1);
  return std::string(dir);
}

std::string baseName(std::string_view p) {
  const std::size_t root = volumeLength(p) + ((p.size() > volumeLength(p) && isSep(p[volumeLength(p)])) ? 1 : 0);
  while (p.size() > root && isSep(p.back())) p.remove_suffix(1);
  std::size_t pos = p.size();
  while (pos > root && !isSep(p[pos - 1])) --pos;
  return std::string(p.substr(pos));
}

std::string fromSlashes(std::string_view rel) {
  std::string out(rel);
  for (auto& c : out)
    if (c == '/') c = '\\';
  return out;
}

Result<FileInfo> statPath(const std::string& path) {
  auto w = systemPath(path);
  if (!w) return pathError("état de", path, w.error());
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data))
    return systemError("état de", path, static_cast<int>(::GetLastError()));
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return statThroughHandle(*w, path);
  return fileInfo(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

Result<FileInfo> linkStatus(const std::string& path) {
  auto w = systemPath(path);
  if (!w) return pathError("état de", path, w.error());
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data))
    return systemError("état de", path, static_cast<int>(::GetLastError()));
  return fileInfo(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  const std::size_t vol = volumeLength(path);
  std::string_view rest = std::string_view(path).substr(vol);
  while (!rest.empty() && isSep(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return {};  // a volume or its root always exists, or cannot be made

  if (auto st = statPath(path)) {
    if (st->isDir) return {};
    return systemError("création du dossier", path, ERROR_DIRECTORY);
  }
  std::string parent = parentDir(path);
  if (parent != path && parent != ".")
    if (auto err = makeDirs(parent)) return err;
  auto w = systemPath(path);
  if (!w) return pathError("création du dossier", path, w.error());
  if (!::CreateDirectoryW(w->c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      auto st = statPath(path);
      if (st && st->isDir) return {};
      return systemError("création du dossier", path, ERROR_DIRECTORY);
    }
    return systemError("création du dossier", path, static_cast<int>(err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  auto w = systemPath(path);
  if (!w) return pathError("suppression de", path, w.error());
  if (const DWORD err = deleteEntry(*w, false)) return systemError("suppression de", path, static_cast<int>(err));
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  auto wf = systemPath(from);
  if (!wf) return pathError("renommage de", from + " en " + to, wf.error());
  auto wt = systemPath(to);
  if (!wt) return pathError("renommage de", from + " en " + to, wt.error());
  if (const DWORD err = moveReplacing(*wf, *wt))
    return systemError("renommage de", from + " en " + to, static_cast<int>(err));
  return {};
}

Result<File> File::open(const std::string& path, Mode mode, int perm) {
  auto w = systemPath(path);
  if (!w) return pathError("ouverture de", path, w.error());
  DWORD access = 0, disposition = 0;
  switch (mode) {
    case Mode::Read: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
    case Mode::Truncate: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
    // Without FILE_WRITE_DATA every write lands at the end, like O_APPEND.
    case Mode::Append: access = FILE_APPEND_DATA | SYNCHRONIZE; disposition = OPEN_ALWAYS; break;
  }
  const DWORD attrs = (mode != Mode::Read && !(perm & 0200)) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Sharing delete as well lets a file be renamed over or removed while open, as on POSIX.
  sys::UniqueHandle h(::CreateFileW(w->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, disposition, attrs, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
      DWORD a = ::GetFileAttributesW(w->c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
        return Error(fmt::format("{} {} : est un dossier", mode == Mode::Read ? "lecture de" : "ouverture de", path));
    }
    return systemError("ouverture de", path, static_cast<int>(err));
  }
  int flags = _O_BINARY | (mode == Mode::Read ? _O_RDONLY : _O_WRONLY) | (mode == Mode::Append ? _O_APPEND : 0);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags);
  if (fd < 0) return systemError("ouverture de", path, ERROR_TOO_MANY_OPEN_FILES);
  h.release();  // the descriptor owns it now
  return File(fd, path);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
  const DWORD want = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
  DWORD got = 0;
  if (!::ReadFile(toHandle(fd_), buf, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return systemError("lecture de", path_, static_cast<int>(err));
  }
  return static_cast<std::size_t>(got);
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(data.size() > (1u << 30) ? (1u << 30) : data.size());
    DWORD done = 0;
    if (!::WriteFile(toHandle(fd_), data.data(), chunk, &done, nullptr))
      return systemError("écriture de", path_, static_cast<int>(::GetLastError()));
    data.remove_prefix(done);
  }
  return {};
}

Result<FileInfo> File::info() const { return handleInfo(toHandle(fd_), path_); }

Status File::seek(std::int64_t offset) {
  // _doserrno is not set by a failed _lseeki64, and errno is a C runtime code, not a system one.
  if (::_lseeki64(fd_, offset, SEEK_SET) < 0) return Error(fmt::format("positionnement dans {} impossible", path_));
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // The descriptor owns the handle: closing it closes both.
  if (::_close(fd) != 0) return systemError("fermeture de", path_, static_cast<int>(_doserrno));
  return {};
}

namespace {

constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Without FILE_SHARE_DELETE: while held, the folder can be neither renamed nor removed, so a
// path below it keeps naming what was entered.
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFileShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<Folder> Folder::open(const std::string& path) {
  auto w = systemPath(path);
  if (!w) return pathError("ouverture du dossier", path, w.error());
  sys::UniqueHandle h(::CreateFileW(w->c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return systemError("ouverture du dossier", path, static_cast<int>(::GetLastError()));
  auto info = handleInfo(h.get(), path);
  if (!info) return info.error();
  if (!info->isDir) return systemError("ouverture du dossier", path, ERROR_DIRECTORY);
  return Folder(reinterpret_cast<std::intptr_t>(h.release()), path);
}

Folder::Folder(Folder&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(asHandle(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
}

Result<Folder> Folder::enter(std::string_view name, bool create) const {
  const std::string full = child(name);
  const char* op = create ? "création du dossier" : "ouverture du dossier";
  if (!plainName(name)) return badName(op, full);
  auto w = systemPath(full);
  if (!w) return pathError(op, full, w.error());
  // Each turn removes one obstacle (a link) or makes the folder; a third means someone keeps
  // putting things back.
  for (int turn = 0; turn < 3; ++turn) {
    sys::UniqueHandle h(::CreateFileW(w->c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return systemError(op, full, static_cast<int>(err));
      if (!create) return systemError(op, full, static_cast<int>(err));
      if (!::CreateDirectoryW(w->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return systemError(op, full, static_cast<int>(::GetLastError()));
      continue;
    }
    auto info = handleInfo(h.get(), full);
    if (!info) return info.error();
    if (info->isDir) return Folder(reinterpret_cast<std::intptr_t>(h.release()), full);
    if (!info->isLink) return systemError(op, full, ERROR_DIRECTORY);
    h.reset();
    if (!create) {
      Error e = errorf("{} {} : lien refusé", op, full);
      e.inherit(errNotExist);
      return e;
    }
    // The link or junction itself goes, never what it names. When that fails because another
    // thread entering the same folder has just put a real one in its place, the next turn
    // opens it.
    if (const DWORD err = deleteEntry(*w, false)) {
      const DWORD attrs = ::GetFileAttributesW(w->c_str());
      const bool realFolder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
      if (!realFolder) return systemError("suppression de", full, static_cast<int>(err));
    }
  }
  return systemError(op, full, ERROR_BUSY);
}

Result<FileInfo> Folder::status(std::string_view name) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("état de", full);
  return linkStatus(full);
}

Result<File> Folder::openRead(std::string_view name) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("ouverture de", full);
  auto w = systemPath(full);
  if (!w) return pathError("ouverture de", full, w.error());
  sys::UniqueHandle h(::CreateFileW(w->c_str(), GENERIC_READ, kFileShare, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(w->c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return Error(fmt::format("lecture de {} : est un dossier", full));
    return systemError("ouverture de", full, static_cast<int>(err));
  }
  auto info = handleInfo(h.get(), full);
  if (!info) return info.error();
  if (info->isLink) return errorf("ouverture de {} : lien refusé", full);
  if (info->isDir) return Error(fmt::format("lecture de {} : est un dossier", full));
  if (!info->isRegular) return errorf("lecture de {} : n'est pas un fichier ordinaire", full);
  const int fd = descriptorOf(h, _O_RDONLY);
  if (fd < 0) return systemError("ouverture de", full, ERROR_TOO_MANY_OPEN_FILES);
  return File(fd, full);
}

Result<File> Folder::createNew(std::string_view name, int perm) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("création de", full);
  auto w = systemPath(full);
  if (!w) return pathError("création de", full, w.error());
  const DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  for (int turn = 0;; ++turn) {
    // CREATE_NEW fails on anything that stands at the name, a link included.
    sys::UniqueHandle h(::CreateFileW(w->c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kFileShare, nullptr,
                                      CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h) {
      const int fd = descriptorOf(h, _O_WRONLY);
      if (fd < 0) return systemError("création de", full, ERROR_TOO_MANY_OPEN_FILES);
      return File(fd, full);
    }
    const DWORD err = ::GetLastError();
    const bool taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ||
                       (err == ERROR_ACCESS_DENIED && ::GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES);
    if (!taken || turn == 1) return systemError("création de", full, static_cast<int>(err));
    // A leftover, or a planted link: removed as an entry of this folder, whatever it names.
    if (const DWORD del = deleteEntry(*w, true); del && del != ERROR_FILE_NOT_FOUND)
      return systemError("suppression de", full, static_cast<int>(del));
  }
}

Result<File> Folder::openAppend(std::string_view name, int perm) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("ouverture de", full);
  auto w = systemPath(full);
  if (!w) return pathError("ouverture de", full, w.error());
  const DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Reading from the start, writing only at the end: without FILE_WRITE_DATA every write appends.
  sys::UniqueHandle h(::CreateFileW(w->c_str(), FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    kFileShare, nullptr, OPEN_ALWAYS, attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return systemError("ouverture de", full, static_cast<int>(::GetLastError()));
  auto info = handleInfo(h.get(), full);
  if (!info) return info.error();
  if (!info->isRegular) return errorf("ouverture de {} : {}", full, info->isLink ? "lien refusé" : "n'est pas un fichier ordinaire");
  const int fd = descriptorOf(h, _O_RDWR | _O_APPEND);
  if (fd < 0) return systemError("ouverture de", full, ERROR_TOO_MANY_OPEN_FILES);
  return File(fd, full);
}

Status Folder::rename(std::string_view from, std::string_view to) const {
  const std::string what = child(from) + " en " + std::string(to);
  if (!plainName(from) || !plainName(to)) return badName("renommage de", what);
  auto wf = systemPath(child(from));
  if (!wf) return pathError("renommage de", what, wf.error());
  auto wt = systemPath(child(to));
  if (!wt) return pathError("renommage de", what, wt.error());
  // A file cannot be moved over a link to a folder or a junction: the link goes first.
  if (isReparse(::GetFileAttributesW(wt->c_str())))
    if (const DWORD err = deleteEntry(*wt, false)) return systemError("suppression de", child(to), static_cast<int>(err));
  if (const DWORD err = moveReplacing(*wf, *wt)) return systemError("renommage de", what, static_cast<int>(err));
  return {};
}

Status Folder::remove(std::string_view name) const {
  const std::string full = child(name);
  if (!plainName(name)) return badName("suppression de", full);
  return removeFile(full);
}

Result<std::int64_t> freeSpace(const std::string& path) {
  auto w = systemPath(path);
  if (!w) return pathError("place libre sur le disque de", path, w.error());
  if (!w->empty() && w->back() != L'\\') *w += L'\\';  // a share's root must end so
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(w->c_str(), &avail, nullptr, nullptr))
    return systemError("place libre sur le disque de", path, static_cast<int>(::GetLastError()));
  return static_cast<std::int64_t>(avail.QuadPart);
}

Result<std::string> absolutePath(const std::string& path) {
  auto w = systemPath(path);
  if (!w) return pathError("chemin absolu de", path, w.error());
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(w->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n >= buf.size()) {
    buf.resize(n);
    n = ::GetFullPathNameW(w->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  }
  if (n == 0 || n >= buf.size()) return systemError("chemin absolu de", path, static_cast<int>(::GetLastError()));
  buf.resize(n);
  if (path.rfind("\\\\?\\", 0) != 0) buf = withoutLongPrefix(std::move(buf));
  auto out = sys::toUtf8(buf);
  if (!out) return pathError("chemin absolu de", path, out.error());
  return std::move(*out);
}

std::optional<std::string> getEnv(const char* name) {
  auto w = sys::toWide(name);
  if (!w) return std::nullopt;
  const wchar_t* v = ::_wgetenv(w->c_str());
  if (!v) return std::nullopt;
  auto u = sys::toUtf8(v);
  if (!u) return std::nullopt;
  return std::move(*u);
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return systemError("chemin de", "l'exécutable", static_cast<int>(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return systemError("chemin de", "l'exécutable", ERROR_FILENAME_EXCED_RANGE);
    buf.resize(buf.size() * 2);
  }
  auto asText = sys::toUtf8(buf);
  const std::string shown = asText ? *asText : std::string("l'exécutable");

  sys::UniqueHandle h(::CreateFileW(buf.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return systemError("résolution de", shown, static_cast<int>(::GetLastError()));
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= final.size()) {
    final.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const DWORD err = ::GetLastError();
  h.reset();
  if (n == 0 || n >= final.size()) return systemError("résolution de", shown, static_cast<int>(err));
  final.resize(n);
  // The answer is in the "\\?\" form; the launcher shows and joins ordinary paths.
  auto out = sys::toUtf8(withoutLongPrefix(std::move(final)));
  if (!out) return pathError("résolution de", shown, out.error());
  return std::move(*out);
}

LocalTime localTime(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_s(&tm, &t);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void writeStandardOutput(std::string_view s) {
  const int fd = 1;
  // Text mode would turn each "\n" into "\r\n": standard output carries the log's own bytes.
  static const bool binary = (::_setmode(fd, _O_BINARY), true);
  (void)binary;
  while (!s.empty()) {
    const int n = ::_write(fd, s.data(), static_cast<unsigned>(std::min<std::size_t>(s.size(), 1u << 30)));
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> programArguments(int argc, char** argv) {
  // argv holds the ANSI code page's rendering, which loses every character outside it: take
  // the wide command line and split it by the same rules instead.
  int n = 0;
  LPWSTR* wargv = sys::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (!wargv) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < n; ++i) {
    auto u = sys::toUtf8(wargv[i]);
    args.push_back(u ? std::move(*u) : std::string());
  }
  ::LocalFree(wargv);
  return args;
}

// ---- Between launcher processes ----

const Error errLockBusy = Error::sentinel("verrou tenu par un autre processus");

Result<FileLock> FileLock::tryAcquire(const std::string& path) {
  auto w = systemPath(path);
  if (!w) return pathError("verrouillage de", path, w.error());
  // No sharing at all: while this handle is open, no other process can open the file, and the
  // system closes it when the process ends. No security attributes: never inherited. The file
  // stays: deleting it on close would let a late opener lock a name whose file is going away.
  // A link planted under the name is opened itself, never what it points to.
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
      Error busy(fmt::format("verrouillage de {} : {}", path, errLockBusy.message()));
      busy.inherit(errLockBusy);
      return busy;
    }
    return systemError("verrouillage de", path, static_cast<int>(err));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() {
  if (h_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = -1;
}

Status replaceRunningExecutable(const std::string& exe, const std::string& fresh, const std::string& old) {
  // Two renames: Windows lets a running image be renamed but never replaced, so for a moment
  // nothing stands at exe. Only the self-update that holds the lock beside exe does this.
  if (auto err = renameReplace(exe, old)) return err;
  if (auto err = renameReplace(fresh, exe)) {
    (void)renameReplace(old, exe);
    return err;
  }
  return {};
}

// The process heap gives whole free segments back on its own.
void releaseFreeMemory() {}

}  // namespace brindel
