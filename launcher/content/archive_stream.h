#pragma once
// Extraction that follows the archive's download: the partial archive file is read from the
// start as its bytes land, entry by entry through the zip's local headers, and every entry
// that a missing file needs is installed as soon as its bytes are on disk, so the install ends
// shortly after the download instead of a whole extraction later. Nothing read here is trusted:
// each file is proven against the manifest by the same writer as any extraction, before it
// takes its place, and what is not installed here (an entry that failed, a zip whose local
// headers cannot be followed) is left to extractFromArchive once the archive is proven.
//
// Threads: held() is called on the download's thread; a reader of the local headers and up to
// kExtractWorkers workers run behind it until finish(), which the owner calls once.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "content/manifest.h"
#include "platform/platform.h"

namespace brindel {

// One local file header of a zip archive, read from the bytes at its start.
struct LocalHeader {
  std::string_view name;           // a view into the bytes given to parseLocalHeader
  std::uint16_t flags = 0;
  std::uint16_t method = 0;        // 0 stored, 8 deflate
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t headerSize = 0;    // the data starts this many bytes after the header's start
};

inline constexpr std::size_t kLocalHeaderFixed = 30;

// What the record at some offset of an archive is.
enum class ZipRecord { localHeader, directory, unknown };
// From the record's first 4 bytes (at least kLocalHeaderFixed bytes make a header readable).
ZipRecord zipRecordAt(std::string_view bytes);
// The header's whole size (fixed part, name and extra field) from its fixed part.
std::uint64_t localHeaderSize(std::string_view fixed);
// Parses a whole local header (localHeaderSize bytes); an error when the sizes are only in a
// trailing data descriptor (the next record cannot be found then) or the extra field is damaged.
Result<LocalHeader> parseLocalHeader(std::string_view bytes);

// How much of a file its writer has written so far, for threads that read behind it. The
// writer calls grow() after each write and end() when no more bytes come; grow() with a count
// below an earlier one means the file started over, and readers then stop.
class GrowingFile {
 public:
  void grow(std::int64_t n);
  void end();
  // Waits until `target` bytes are written; false when they never will be.
  bool waitFor(std::int64_t target);
  // The bytes written so far; -1 once the file started over.
  std::int64_t written();

 private:
  std::mutex mu_;
  std::condition_variable grew_;
  std::int64_t held_ = 0;
  std::int64_t wakeAt_ = -1;  // the smallest count a reader waits for; -1: none waits
  bool ended_ = false, restarted_ = false;
};

class ArchiveFollower {
 public:
  // The archive is `part`; clientDir and missing are those of the install and outlive it.
  ArchiveFollower(const std::string& clientDir, const std::string& part, const std::vector<ManifestFile>& missing);
  ArchiveFollower(const ArchiveFollower&) = delete;
  ArchiveFollower& operator=(const ArchiveFollower&) = delete;
  ~ArchiveFollower();

  // The partial file now holds n bytes, all written. A count below an earlier one means the
  // file started over: the follower stops there, and the extraction after the download does
  // the rest.
  void held(std::int64_t n);
  // No more bytes come: installs the entries whose bytes are all held, then stops. Returns, in
  // the order of missing, the installed file's status, or nothing for an entry not installed.
  std::vector<std::optional<FileInfo>> finish();

 private:
  struct Shared;
  std::unique_ptr<Shared> s_;
};

}  // namespace brindel
