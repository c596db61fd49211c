#pragma once
// The local state file (state.json): the last completely installed manifest (the rollback
// floor) and, per installed file, the size, modification time and digest it had when it was
// last proven good, so an unchanged file costs one status query instead of a hash.
// loadState/saveState run on the update thread only; verifyLocal, cacheEntryFor and
// hashFile keep no shared state and run on many workers at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  bool known() const { return known_; }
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

// The state file's entries, keyed by the manifest's "path" exactly as published: a map kept as
// one array sorted by the paths' bytes, the order the state file is written in and the order
// the publisher lists a manifest's files in. A check that walks the manifest therefore finds
// each path at its own position (lookup), without hashing it or searching; any other path is
// found by a binary search. Paths are kept in blocks of text of the map's own, so tens of
// thousands of entries read from the state file cost no allocation each.
//
// Entries put in the map out of order wait at its end and are sorted in on the next read (the
// last one put of a path wins). A const FileCache may be read from many threads at once; a
// change excludes every other use.
class FileCache {
 public:
  using value_type = std::pair<std::string_view, FileCacheEntry>;
  using const_iterator = const value_type*;

  FileCache() = default;
  FileCache(std::initializer_list<value_type> entries);
  FileCache(const FileCache& o);
  FileCache(FileCache&& o) noexcept;
  FileCache& operator=(const FileCache& o);
  FileCache& operator=(FileCache&& o) noexcept;
  ~FileCache() = default;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();
  void reserve(std::size_t n) { items_.reserve(n); }
  // In the order of the paths' bytes.
  const_iterator begin() const;
  const_iterator end() const;

  const_iterator find(std::string_view path) const;
  std::size_t count(std::string_view path) const { return find(path) != end(); }
  const FileCacheEntry& at(std::string_view path) const;  // std::out_of_range when absent
  // The entry of `path` when the entry at `position` holds that path (a walk in the same
  // order), else wherever it is; null when absent.
  const FileCacheEntry* lookup(std::size_t position, std::string_view path) const;

  // The entry of `path`, a new one when absent; valid until the next change.
  FileCacheEntry& operator[](std::string_view path);
  // Without looking among the entries put out of order: what is put wins over them anyway.
  void insert_or_assign(std::string_view path, const FileCacheEntry& e);
  std::size_t erase(std::string_view path);

  friend bool operator==(const FileCache& a, const FileCache& b);

 private:
  // Sorts the entries put out of order in, the last of a path winning.
  void tidy() const;
  // The entry of path, made when absent; searchUnsorted looks among those put out of order.
  FileCacheEntry* put(std::string_view path, bool searchUnsorted);
  std::string_view keep(std::string_view path);

  mutable std::vector<value_type> items_;
  mutable std::size_t sorted_ = 0;  // items_[0, sorted_) in strictly increasing order
  std::vector<std::unique_ptr<char[]>> text_;
  char* next_ = nullptr;  // the free part of the last block of text_
  std::size_t room_ = 0;
  mutable std::unique_ptr<std::mutex> tidying_ = std::make_unique<std::mutex>();
  mutable std::atomic<bool> tidy_{true};
};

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

// The entry proving that the file at `local` matches f, or none. A cache entry whose size and
// modification time are the file's tells what it holds: good when its digest is the manifest's,
// not good (unread) when it is another; without such an entry the file is hashed.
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
