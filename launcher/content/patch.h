#pragma once
// Patches of large client files. The server may publish, beside the manifest, a signed
// description (patch.json + patch.sig, the scheme of the other signed descriptions) that maps
// the digest of each large file to the chunk index of that content (content/chunker.h): its
// path, size, SHA-256 and chunk bounds. An index is an immutable file named by the digest of
// the file it describes. A launcher whose old copy of a file differs from the manifest cuts
// that copy with the same bounds, then builds the new version in the verified writer: chunks
// it holds are copied, the others fetched with single-range requests on the file's own
// address, each chunk checked against its digest as it arrives, and the finished file proven
// against the manifest's size and SHA-256 before it takes its name, as any download.
//
// Anything unexpected in a patch is errPatchRefused: the caller logs it once and downloads the
// file whole. A server without patch.json is errNoPatches, and nothing is logged.
//
// Threads: the download workers share one Patcher. A patch runs on the worker that took its
// file and posts its ranges; idle workers fetch them (help), at most kPatchAhead ranges of a
// file ahead of its writer and kPatchHeld bytes in all held in memory.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fields.h"
#include "content/chunker.h"
#include "content/manifest.h"
#include "content/source.h"
#include "platform/platform.h"

namespace brindel {

inline constexpr std::string_view kPatchDocument = "patch.json";
inline constexpr std::string_view kPatchSignature = "patch.sig";
inline constexpr std::string_view kPatchFolder = "patch/";  // where the indexes lie
inline constexpr std::string_view kIndexSuffix = ".idx";
inline constexpr std::int64_t kPatchFormat = 1;

// "pas de correctifs proposés": the server publishes no patch.json.
extern const Error errNoPatches;
// Wrapped by every failure of a patch that a whole download may still overcome.
extern const Error errPatchRefused;

// One entry of "files".
struct PatchEntry {
  std::string SHA256;       // "sha256": the digest of the file content the index describes
  std::string Index;        // "index": the index's path under the root, "patch/....idx"
  std::int64_t IndexSize = 0;  // "index_size"
  std::string IndexSHA256;  // "index_sha256"
  std::int64_t MinChunk = 0, AvgChunk = 0, MaxChunk = 0;  // "min_chunk", "avg_chunk", "max_chunk"

  ChunkParams params() const;
};

struct PatchInfo {
  std::int64_t Format = 0;        // "format": 1 (the chunking rule and index format of chunker.h)
  std::vector<PatchEntry> Files;  // "files"
};

template <>
struct fields::Of<PatchEntry> {
  static constexpr auto table = fields::table(
      fields::field("sha256", &PatchEntry::SHA256), fields::field("index", &PatchEntry::Index),
      fields::field("index_size", &PatchEntry::IndexSize), fields::field("index_sha256", &PatchEntry::IndexSHA256),
      fields::field("min_chunk", &PatchEntry::MinChunk), fields::field("avg_chunk", &PatchEntry::AvgChunk),
      fields::field("max_chunk", &PatchEntry::MaxChunk));
};
template <>
struct fields::Of<PatchInfo> {
  static constexpr auto table =
      fields::table(fields::field("format", &PatchInfo::Format), fields::field("files", &PatchInfo::Files));
};

// Signature, strict decoding, then the rules: format 1; at most kMaxManifestFiles entries,
// each with a 64-character hexadecimal "sha256" and "index_sha256", an "index" that passes
// safePath, begins with "patch/" and ends with ".idx", an "index_size" from 1 to
// kChunkIndexLimit and valid chunk bounds.
Result<PatchInfo> verifyPatchInfo(std::string_view doc, std::string_view sig, const PublicKey& pub);
// Fetches and proves the description; errNoPatches when patch.json is answered 404. The
// publisher writes it with strictjson::write.
Result<PatchInfo> patchInfo(const Source& src);

// What a patch reports as it goes; called from the worker threads, never two at once for one
// file but possibly for two files at once (the caller locks).
struct PatchReport {
  // The file will cost `cost` bytes (its index and its ranges) instead of its size.
  std::function<void(const ManifestFile& f, std::int64_t cost)> planned;
  // `bytes` more of that cost have arrived and been proven (the index, one range).
  std::function<void(const ManifestFile& f, std::int64_t bytes)> fetched;
};

class Patcher {
 public:
  // `client` is the client folder, `stop` the download phase's stop signal.
  Patcher(const Source& src, const Folder& client, const StopSignal& stop, PatchReport report);
  ~Patcher();
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  // Fetches the description when some of `missing` may be patched: at least
  // PatchBounds::minFileSize bytes, with an old copy in place. A refused description is
  // logged once ("correctifs : %v (téléchargement des fichiers entiers)"); none is silent.
  void prepare(const std::vector<ManifestFile>& missing);
  // Whether the description offers any index at all.
  bool any() const { return !byDigest_.empty(); }
  // Whether f has an index and an old copy to patch.
  bool offers(const ManifestFile& f) const;
  // Rebuilds f from its old copy and the missing chunks; returns the installed file's status.
  // errPatchRefused when the whole file should be downloaded instead (with the reason; also
  // when no chunk of the old copy serves, silently: the reason is then errNothingToReuse).
  // Other errors (the stop signal, a full disk) end the file.
  Result<FileInfo> patch(const ManifestFile& f);

  // For an idle worker: fetches one posted range, if any; false when none can be taken now.
  bool help();
  // Blocks until a range may be taken (true) or no patch is under way (false).
  bool waitForRanges();

  struct Job;

 private:
  bool claimable(const Job& j) const;  // under mu_
  Status fetchRange(Job& job, std::size_t r, const std::function<Status(std::string_view)>& sink);
  Result<FileInfo> write(Job& job);

  const Source& src_;
  const Folder& client_;
  const StopSignal& stop_;
  PatchReport report_;
  std::unordered_map<std::string, PatchEntry> byDigest_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Job*> jobs_;      // under way: preparing, or with ranges posted
  std::int64_t held_ = 0;     // bytes of ranges claimed by helpers and not yet written
};

// The patch was not worth it: no chunk of the old copy is in the new version.
extern const Error errNothingToReuse;

}  // namespace brindel
