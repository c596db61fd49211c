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
  Status close();
  bool isOpen() const { return fd_ >= 0; }
  // What the system says of the open file itself (open_below_*.cpp).
  Result<FileInfo> info() const;
  // The descriptor, for calls that take one (sendfile); -1 when closed.
  int descriptor() const { return fd_; }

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

// Hands the allocator's free pages back to the system, for after many connections have
// closed at once: the C library keeps them otherwise, spread over its per-thread heaps.
// May take some milliseconds; safe from any thread.
void releaseFreeMemory();

}  // namespace brindel

namespace brindel {
// The command-line arguments after the program's path, as UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);
}  // namespace brindel
