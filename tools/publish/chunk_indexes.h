#pragma once
// The chunk indexes of a publication (content/chunker.h, content/patch.h): for every published
// file of at least 4 MiB, the index of its content-defined chunks, stored as
// patch/<file sha256>.idx, and the signed description patch.json + patch.sig that maps each
// such file's digest to its index. Launchers that find no description download whole files,
// as older launchers always do.
#include <cstdint>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/crypto.h"
#include "base/error.h"
#include "content/chunker.h"

namespace brindel::publish {

struct IndexedFile {
  std::string path;    // the bytes to cut: the published copy itself
  std::int64_t size = 0;
  std::string sha256;  // the manifest's digest of it
};

struct IndexOptions {
  std::int64_t minFileSize = PatchBounds{}.minFileSize;
  // The first bounds tried; doubled, up to an average of kChunkAvgLargest, while an index
  // would pass `share` of its file.
  ChunkParams params{kChunkMin, kChunkAvg, kChunkMax};
  double share = 0.001;
};

struct IndexSummary {
  std::size_t files = 0;       // files indexed
  std::int64_t indexBytes = 0; // their indexes together
};

// The index of one file, cut with the first bounds of `opt` that keep it within 0.1 %.
Result<ChunkIndex> indexFile(const IndexedFile& file, const IndexOptions& opt);

// Writes into the publication folder `out`: each index not already there whole (through a
// temporary name, so that no half index is ever served under its name), then patch.json and
// patch.sig, signed with the private key and checked with the launcher's own reader against
// `pub`. When no file is large enough, removes any patch.json and patch.sig instead.
Result<IndexSummary> publishChunkIndexes(const std::string& out, const std::vector<IndexedFile>& files,
                                         const std::string& privatePem, const PublicKey& pub,
                                         const IndexOptions& opt = {});

}  // namespace brindel::publish
