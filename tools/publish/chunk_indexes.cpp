#include "publish/chunk_indexes.h"

#include <algorithm>
#include <filesystem>

#include "common/pki.h"
#include "base/strict_json.h"
#include "content/patch.h"
#include "platform/platform.h"

namespace brindel::publish {
namespace {

namespace fs = std::filesystem;

fs::path nativePath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string utf8Of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

ChunkParams doubled(const ChunkParams& p) { return {p.min * 2, p.avg * 2, p.max * 2}; }

bool withinShare(std::size_t indexBytes, std::int64_t fileSize, const IndexOptions& opt) {
  return static_cast<double>(indexBytes) <= opt.share * static_cast<double>(fileSize);
}

// An index already published for this content, cut with bounds that this publication would
// choose too (the first of the doubling sequence that keeps it within its share): kept as it
// is, since cutting is deterministic.
std::optional<std::string> reusable(const std::string& path, const IndexedFile& file, const IndexOptions& opt) {
  auto st = linkStatus(path);
  if (!st || !st->isRegular || st->size > kChunkIndexLimit) return std::nullopt;
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  auto index = decodeChunkIndex(*bytes);
  if (!index || hexOf(index->fileSha256) != file.sha256 || index->fileSize != static_cast<std::uint64_t>(file.size))
    return std::nullopt;
  for (ChunkParams p = opt.params; p.avg <= kChunkAvgLargest; p = doubled(p)) {
    if (index->params == p) return withinShare(bytes->size(), file.size, opt) || p.avg == kChunkAvgLargest
                                       ? std::optional<std::string>(std::move(*bytes))
                                       : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<ChunkIndex> indexFile(const IndexedFile& file, const IndexOptions& opt) {
  auto digest = digestFromHex(file.sha256);
  if (!digest) return errorf("{} : empreinte invalide", file.path);
  for (ChunkParams p = opt.params;; p = doubled(p)) {
    auto in = File::open(file.path, File::Mode::Read);
    if (!in) return in.error();
    ChunkIndex index;
    index.params = p;
    index.fileSha256 = *digest;
    auto read = scanChunks(
        *in, p, [](std::uint32_t) { return true; },
        [&](std::uint64_t, const Chunk& c) { index.chunks.push_back(c); }, kChunkScanBuffer);
    if (!read) return read.error();
    index.fileSize = *read;
    if (index.fileSize != static_cast<std::uint64_t>(file.size))
      return errorf("{} a changé pendant la publication ({} octets au lieu de {})", file.path, index.fileSize, file.size);
    const std::size_t bytes = kChunkIndexHeader + kChunkIndexEntry * index.chunks.size();
    if (withinShare(bytes, file.size, opt) || doubled(p).avg > kChunkAvgLargest) return index;
  }
}

Result<IndexSummary> publishChunkIndexes(const std::string& out, const std::vector<IndexedFile>& files,
                                         const std::string& privatePem, const PublicKey& pub,
                                         const IndexOptions& opt) {
  PatchInfo info;
  info.Format = kPatchFormat;
  IndexSummary summary;
  const std::string folder = joinPath(out, std::string(kPatchFolder.substr(0, kPatchFolder.size() - 1)));
  for (const auto& f : files) {
    if (f.size < opt.minFileSize) continue;
    bool seen = false;
    for (const auto& e : info.Files) seen = seen || e.SHA256 == f.sha256;
    if (seen) continue;  // two paths with one content share their index
    PatchEntry e;
    e.SHA256 = f.sha256;
    e.Index = std::string(kPatchFolder) + f.sha256 + std::string(kIndexSuffix);
    const std::string path = joinPath(out, fromSlashes(e.Index));
    std::string bytes;
    if (auto kept = reusable(path, f, opt)) {
      bytes = std::move(*kept);
    } else {
      auto index = indexFile(f, opt);
      if (!index) return index.error();
      bytes = encodeChunkIndex(*index);
      if (static_cast<std::int64_t>(bytes.size()) > kChunkIndexLimit)
        return errorf("index de {} : {} octets, plus que les {} que lit le launcher", f.path, bytes.size(),
                      kChunkIndexLimit);
      if (auto err = makeDirs(folder)) return err.value();
      if (auto err = replaceFile(path, bytes, ".part")) return err.value();
    }
    auto decoded = decodeChunkIndex(bytes);
    if (!decoded) return errorf("index de {} : {}", f.path, decoded.error());
    e.IndexSize = static_cast<std::int64_t>(bytes.size());
    e.IndexSHA256 = sha256Hex(bytes);
    e.MinChunk = decoded->params.min;
    e.AvgChunk = decoded->params.avg;
    e.MaxChunk = decoded->params.max;
    info.Files.push_back(std::move(e));
    ++summary.files;
    summary.indexBytes += static_cast<std::int64_t>(bytes.size());
  }

  // Indexes of files no longer published go: the folder is this publication's own (readers of
  // the previous one keep theirs), and nothing may point at them any more.
  std::error_code ec;
  for (auto it = fs::directory_iterator(nativePath(folder), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8Of(it->path().filename());
    const std::string rel = std::string(kPatchFolder) + name;
    const bool listed = std::any_of(info.Files.begin(), info.Files.end(), [&](const PatchEntry& e) { return e.Index == rel; });
    if (!listed && name.ends_with(kIndexSuffix)) (void)removeFile(utf8Of(it->path()));
  }

  const std::string doc = joinPath(out, std::string(kPatchDocument));
  const std::string sigPath = joinPath(out, std::string(kPatchSignature));
  if (info.Files.empty()) {
    // No large file: launchers find no description and download as before.
    (void)removeFile(doc);
    (void)removeFile(sigPath);
    return summary;
  }
  const std::string body = strictjson::write(info);
  if (static_cast<std::int64_t>(body.size()) > kPatchInfoLimit)
    return errorf("{} : {} octets, plus que les {} que lit le launcher", kPatchDocument, body.size(), kPatchInfoLimit);
  auto sig = pki::sign(privatePem, body);
  if (!sig) return errorf("signature : {}", sig.error());
  if (auto check = verifyPatchInfo(body, *sig, pub); !check)
    return errorf("le launcher refuserait {} : {}", kPatchDocument, check.error());
  if (auto err = replaceFile(doc, body, ".part")) return err.value();
  if (auto err = replaceFile(sigPath, *sig, ".part")) return err.value();
  return summary;
}

}  // namespace brindel::publish
