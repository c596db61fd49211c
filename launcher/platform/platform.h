#pragma once
// The launcher's only interface to the file system and the process environment.
// Paths are UTF-8 text; platform_windows.cpp converts them to UTF-16 at the system
// boundary, platform_posix.cpp passes them through. System errors come back as French
// messages naming the operation and the path; a missing file wraps errNotExist.
// Every function is safe to call from any thread.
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

// a + separator + b (no separator doubled).
std::string joinPath(std::string_view a, std::string_view b);
// The folder that holds p ("." for a bare name).
std::string parentDir(std::string_view p);
// A published "/"-separated relative path in the platform's form.
std::string fromSlashes(std::string_view rel);

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // nanoseconds since 1970-01-01T00:00:00Z
};

Result<FileInfo> statPath(const std::string& path);
Status makeDirs(const std::string& path);  // with missing parents, mode 0755
Status removeFile(const std::string& path);
// Renames, replacing an existing `to` in the same step.
Status renameReplace(const std::string& from, const std::string& to);
Result<std::string> readFile(const std::string& path);

// An open file, closed by its destructor; close() reports the error of closing.
class File {
 public:
  enum class Mode { Read, Truncate, Append };
  static Result<File> open(const std::string& path, Mode mode, int perm = 0644);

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
  Status close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Writes data to path (created or truncated) with the given permission.
Status writeFile(const std::string& path, std::string_view data, int perm = 0644);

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

}  // namespace brindel

namespace brindel {
// The command-line arguments after the program's path, as UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);
}  // namespace brindel
