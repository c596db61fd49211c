#pragma once
// The launcher's only interface to the file system and the process environment.
// Paths are UTF-8 text; platform_windows.cpp converts them to UTF-16 at the system
// boundary, platform_posix.cpp passes them through. System errors come back as French
// messages naming the operation and the path; a missing file wraps errNotExist.
// Every function is safe to call from any thread.
//
// Inside the base folder nothing is written through a link: Folder enters folders without
// following links (a link standing where a folder or a file belongs is removed, never its
// target), creates temporary files exclusively and renames within itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"

namespace brindel {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

extern const Error errNotExist;
// "disque plein": the volume had no room left for a write (or a creation); the error of that
// call wraps it.
extern const Error errDiskFull;

// a + separator + b (no separator doubled).
std::string joinPath(std::string_view a, std::string_view b);
// The folder that holds p ("." for a bare name).
std::string parentDir(std::string_view p);
// The last component of p (trailing separators ignored).
std::string baseName(std::string_view p);
// A published "/"-separated relative path in the platform's form.
std::string fromSlashes(std::string_view rel);

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  bool isLink = false;  // a symbolic link, junction or other reparse point (never with isDir/isRegular)
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // nanoseconds since 1970-01-01T00:00:00Z
};

// Follows links to what they name.
Result<FileInfo> statPath(const std::string& path);
// The entry at path itself: a link is reported as one, never followed.
Result<FileInfo> linkStatus(const std::string& path);
Status makeDirs(const std::string& path);  // with missing parents, mode 0755
Status removeFile(const std::string& path);
// Renames, replacing an existing `to` in the same step.
Status renameReplace(const std::string& from, const std::string& to);
Result<std::string> readFile(const std::string& path);

// An open file, closed by its destructor; close() reports the error of closing.
class Folder;

class File {
 public:
  enum class Mode { Read, Truncate, Append };
  static Result<File> open(const std::string& path, Mode mode, int perm = 0644);
  // Opens folder + "/"-separated rel for reading, never through a link (symbolic link,
  // junction, reparse point) that leads out of folder: such a path fails like a missing
  // file (errNotExist). Never waits on a special file (a FIFO opens without blocking).
  static Result<File> openBelow(const std::string& folder, std::string_view rel);

  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to n bytes; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Moves the position to offset bytes from the start (byte ranges of served files).
  Status seek(std::int64_t offset);
  Status write(std::string_view data);
  // The open file's own status (no name is looked up).
  Result<FileInfo> info() const;
  Status close();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The descriptor, for calls that take one (sendfile); -1 when closed.
  int descriptor() const { return fd_; }

 private:
  friend class Folder;
  friend class ServedFolder;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A folder that files are opened below again and again, by File::openBelow's rules. On POSIX
// its descriptor is held for the object's life (one call per file; a folder replaced
// meanwhile is not seen); on Windows, and if the folder could not be opened, each open looks
// the folder up by its path. Safe to use from many threads.
class ServedFolder {
 public:
  explicit ServedFolder(std::string path);
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;
  ~ServedFolder();

  Result<File> open(std::string_view rel) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Writes data to path (created or truncated) with the given permission.
Status writeFile(const std::string& path, std::string_view data, int perm = 0644);

// An open folder whose entries are named relative to it and never reached through a link.
// open() trusts the path it is given (the base folder, a publication folder); every folder
// below is entered with enter(). On POSIX it holds a descriptor (openat, renameat...); on
// Windows the folder's path and a handle that keeps the folder from being renamed or
// removed while held. Move-only; a const Folder is safe to use from many threads.
class Folder {
 public:
  static Result<Folder> open(const std::string& path);

  Folder() = default;
  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder `name` inside this one. A link standing there is removed (never its target);
  // with create a real folder (mode 0755) then takes the place of a link or of nothing.
  // Without create, a link or a missing folder is an error that wraps errNotExist. A file
  // standing there is an error either way ("n'est pas un dossier").
  Result<Folder> enter(std::string_view name, bool create) const;
  // The entry `name` itself (a link is reported, not followed).
  Result<FileInfo> status(std::string_view name) const;
  // Opens `name` for reading; a link or a folder is refused.
  Result<File> openRead(std::string_view name) const;
  // Creates `name` exclusively: whatever file, link or empty folder stands there is removed
  // first (a link itself, never its target), then the file is made new, so nothing is ever
  // written through a link that was planted at a temporary name.
  Result<File> createNew(std::string_view name, int perm = 0644) const;
  // Opens `name` for appending, created (mode perm) if absent; a link is refused.
  Result<File> openAppend(std::string_view name, int perm = 0644) const;
  // Renames `from` to `to` inside this folder, replacing what stands at `to` in the same
  // step; a link at `to` is itself replaced.
  Status rename(std::string_view from, std::string_view to) const;
  // Removes the file or link `name`.
  Status remove(std::string_view name) const;

  const std::string& path() const { return path_; }
  std::string child(std::string_view name) const { return joinPath(path_, name); }
  bool isOpen() const { return handle_ != -1; }

 private:
  Folder(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  std::string path_;
};

// The folder at `rel` ("/"-separated, relative) inside root, each component entered as
// Folder::enter does.
Result<Folder> enterPath(const Folder& root, std::string_view rel, bool create);

// Enters the folders of successive "/"-separated file paths below root as enterPath does,
// keeping the last folder open, so that a run of files in one folder enters it once. One per
// thread; root outlives it.
class FolderCursor {
 public:
  FolderCursor(const Folder& root, bool create) : root_(root), create_(create) {}
  // The folder that holds the file `rel` (root itself for a bare name); valid until the next call.
  Result<const Folder*> parentOf(std::string_view rel);

 private:
  const Folder& root_;
  bool create_;
  std::string at_;  // the relative path of folder_
  std::optional<Folder> folder_;
};

// The last "/"-separated component of a published path.
std::string_view leafName(std::string_view rel);

// Writes data to the temporary name path + tempSuffix, created exclusively in path's folder,
// then renames it over path; on any failure the temporary file is removed and path is left
// as it was. The one way state.json, config.xml and published documents are written.
Status replaceFile(const std::string& path, std::string_view data, std::string_view tempSuffix, int perm = 0644);
Status replaceFile(const Folder& folder, std::string_view name, std::string_view data, std::string_view tempSuffix,
                   int perm = 0644);

// The bytes this process may still write on the volume that holds the existing path (the
// blocks free to an unprivileged user: statvfs; GetDiskFreeSpaceExW).
Result<std::int64_t> freeSpace(const std::string& path);

// path made absolute against the working folder (no links resolved).
Result<std::string> absolutePath(const std::string& path);

// An environment variable; absent when unset.
std::optional<std::string> getEnv(const char* name);

// The running executable's full path with symbolic links resolved.
Result<std::string> executablePath();

// The local calendar time of a Unix time, for the log's prefix.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime localTime(std::int64_t unixSeconds);

// Writes all of s to standard output as it is (no line-end translation); errors are dropped.
void writeStandardOutput(std::string_view s);

// "<op> <path> : <French text of the system error code>".
Error systemError(std::string_view op, std::string_view path, int code);

// ---- Between launcher processes: exclusive locks and the swap of the running executable ----

// A lock file that only one process at a time can hold: one launcher per base folder, one
// self-update per executable. Held until release() or destruction, and released by the system
// when the process ends, however it ends. POSIX: flock on the file (advisory: launchers honour
// it); Windows: the file kept open with no sharing at all. The file is created when missing,
// never through a symbolic link, and never deleted: a deleted lock file lets two processes hold
// locks on two different files of one name. Never inherited by a child process. A second lock
// on the same file from the same process is refused like another process's.
extern const Error errLockBusy;

class FileLock {
 public:
  // One try. A holder elsewhere gives an error that is errLockBusy.
  static Result<FileLock> tryAcquire(const std::string& path);
  // Tries again until wait has passed, for a holder that is about to let go.
  static Result<FileLock> acquire(const std::string& path, Millis wait);

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return h_ != -1; }
  void release();

 private:
  explicit FileLock(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = -1;  // the descriptor (POSIX) or the HANDLE (Windows)
};

// Puts the verified build at fresh in the place of the running executable at exe; the old
// build keeps the name old, which must not exist. POSIX: old is made a second name of exe (a
// hard link), then fresh is renamed over exe in one step, so exe always names a whole build.
// Windows: the running image can be renamed but not replaced, so exe is renamed to old, then
// fresh to exe, and exe is moved back when the second rename fails. On failure exe still holds
// the running build and fresh is left where it was.
Status replaceRunningExecutable(const std::string& exe, const std::string& fresh, const std::string& old);

// Hands the allocator's free pages back to the system, for after many connections have
// closed at once: the C library keeps them otherwise, spread over its per-thread heaps.
// May take some milliseconds; safe from any thread.
void releaseFreeMemory();

}  // namespace brindel

namespace brindel {
// The command-line arguments after the program's path, as UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);
}  // namespace brindel
