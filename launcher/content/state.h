#pragma once
// The local state file (state.json): the last completely installed manifest (the rollback
// floor) and, per installed file, the size, modification time and digest it had when it was
// last proven good, so an unchanged file costs one status query instead of a hash.
// loadState/saveState run on the update thread only; verifyLocal, cacheEntryFor and
// hashFile keep no shared state and run on many workers at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/crypto.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "content/manifest.h"
#include "platform/platform.h"

namespace brindel {

struct FileCacheEntry {
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;  // nanoseconds since 1970-01-01T00:00:00Z
  std::string SHA256;        // 64 lowercase hexadecimal characters

  friend bool operator==(const FileCacheEntry&, const FileCacheEntry&) = default;
};

// Keyed by the manifest's "path" exactly as published.
using FileCache = std::unordered_map<std::string, FileCacheEntry>;

struct State {
  std::int64_t Version = 0;  // 0: nothing installed completely yet
  Timestamp GeneratedAt;     // zero instant when nothing installed
  FileCache Files;
};

// A missing file is an empty State and no error; an undecodable one names its full path.
Result<State> loadState(const std::string& path);
// Written to path + ".tmp" and renamed over path, so a failed save keeps the old file.
Status saveState(const std::string& path, const State& s);
// The compact writing form of the state file (exposed for tests).
std::string encodeState(const State& s);

// The entry proving that the file at `local` matches f, or none. Trusts a cache entry only
// when size, modification time and the manifest's digest all match; else hashes the file.
// A file of the wrong size is never read.
std::optional<FileCacheEntry> verifyLocal(const ManifestFile& f, const std::string& local, const FileCache& cache);

// The entry of a file whose digest the caller has just proven, from its current status.
Result<FileCacheEntry> cacheEntryFor(const std::string& local, const std::string& digest);

struct FileDigest {
  std::string hex;          // 64 lowercase hexadecimal characters
  std::int64_t bytes = 0;   // bytes read
};
// Streams the whole file through SHA-256 with a fixed buffer.
Result<FileDigest> hashFile(const std::string& path);

// A file being written to local + ".part" through SHA-256, for a download or an archive
// entry. At most size + 1 bytes are kept, so a longer source shows without being stored.
class PartFile {
 public:
  PartFile(const std::string& local, std::int64_t size);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates the file, truncating any leftover.
  Status open();
  // Bytes still taken before the limit.
  std::int64_t room() const { return limit_ - copied_; }
  // Writes what fits in room().
  Status write(std::string_view chunk);
  // Closes the file and proves it. The file is deleted when copyErr is set, the close fails
  // (both texts then on a line each) or its size or digest is not the expected one, which
  // returns refusal.
  Status close(Status copyErr, const std::string& digest, std::string_view refusal);
  // Moves the proven file over local; a failed rename leaves it in place.
  Status install();

  const std::string& path() const { return part_; }

 private:
  std::string local_, part_;
  std::int64_t size_, limit_, copied_ = 0;
  File out_;
  Sha256 sha_;
};

// Bytes read by hashFile in this process so far (for the benchmark and tests: an unchanged
// installation with a warm cache must read nothing).
std::int64_t hashedBytes();

}  // namespace brindel
