#pragma once
// The local state file (state.json): the last completely installed manifest (the rollback
// floor) and, per installed file, the size, modification time and digest it had when it was
// last proven good, so an unchanged file costs one status query instead of a hash.
// loadState/saveState run on the update thread only; verifyLocal, cacheEntryFor and
// hashFile keep no shared state and run on many workers at once.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/timeutil.h"
#include "content/manifest.h"
#include "platform/platform.h"

namespace brindel {

// A SHA-256 digest as the state file writes it (64 hexadecimal characters, letter case kept
// as given), held inline so that tens of thousands of entries cost no allocation each. Any
// other text reads as no digest, which matches no file and is written as "".
class Digest {
 public:
  Digest() = default;
  Digest(std::string_view hex);  // implicit: it stands for that text
  Digest(const std::string& hex) : Digest(std::string_view(hex)) {}
  Digest(const char* hex) : Digest(std::string_view(hex)) {}

  std::string_view hex() const { return known_ ? std::string_view(hex_.data(), hex_.size()) : std::string_view(); }
  bool matches(std::string_view hex) const { return known_ && hex == this->hex(); }
  friend bool operator==(const Digest&, const Digest&) = default;

 private:
  std::array<char, 64> hex_{};
  bool known_ = false;
};

struct FileCacheEntry {
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;  // nanoseconds since 1970-01-01T00:00:00Z
  Digest SHA256;

  friend bool operator==(const FileCacheEntry&, const FileCacheEntry&) = default;
};

// Keyed by the manifest's "path" exactly as published.
using FileCache = std::unordered_map<std::string, FileCacheEntry>;

struct State {
  std::int64_t Version = 0;  // 0: nothing installed completely yet
  Timestamp GeneratedAt;     // zero instant when nothing installed
  FileCache Files;
};

// The state file's fields in writing order (base/fields.h): its writer, its reader of the
// writing form and its lenient reader all walk these tables. "files" is left out when empty.
template <>
struct fields::Of<FileCacheEntry> {
  static constexpr auto table = fields::table(fields::field("s", &FileCacheEntry::Size),
                                              fields::field("m", &FileCacheEntry::ModTime),
                                              fields::field("h", &FileCacheEntry::SHA256));
};
template <>
struct fields::Of<State> {
  static constexpr auto table = fields::table(fields::field("version", &State::Version),
                                              fields::field("generated_at", &State::GeneratedAt),
                                              fields::field("files", &State::Files));
};

// A missing file is an empty State and no error; an undecodable one names its full path.
Result<State> loadState(const std::string& path);
// Written to path + ".tmp" and renamed over path, so a failed save keeps the old file.
Status saveState(const std::string& path, const State& s);
// The compact writing form of the state file (exposed for tests).
std::string encodeState(const State& s);
// The reader of exactly that form, without escapes in texts: what the launcher finds on every
// run. None for anything else, which loadState then gives to the general lenient reader.
std::optional<State> readWritingForm(std::string_view bytes);

// The entry proving that the file at `local` matches f, or none. Trusts a cache entry only
// when size, modification time and the manifest's digest all match; else hashes the file.
// A file of the wrong size is never read; a link is never good.
std::optional<FileCacheEntry> verifyLocal(const ManifestFile& f, const std::string& local, const FileCache& cache);

// verifyLocal for the file `name` of an entered folder, given the cached entry of its path
// (or none): good with no entry when the cached one proves it, good with a fresh entry when
// the file had to be hashed.
struct LocalCheck {
  bool good = false;
  std::optional<FileCacheEntry> fresh;
};
LocalCheck checkLocal(const ManifestFile& f, const Folder& folder, std::string_view name, const FileCacheEntry* cached);

// The entry of a file whose digest the caller has just proven, from its current status.
Result<FileCacheEntry> cacheEntryFor(const std::string& local, const std::string& digest);
FileCacheEntry cacheEntryFor(const FileInfo& installed, std::string_view digest);

struct FileDigest {
  std::string hex;          // 64 lowercase hexadecimal characters
  std::int64_t bytes = 0;   // bytes read
};
// Streams the whole file through SHA-256 with a fixed buffer.
Result<FileDigest> hashFile(const std::string& path);

// Bytes read by hashFile in this process so far (for the benchmark and tests: an unchanged
// installation with a warm cache must read nothing).
std::int64_t hashedBytes();

}  // namespace brindel
