#pragma once
// Content-defined chunks of large client files, and their published index. The publisher cuts
// each large file into chunks and publishes each chunk's length and SHA-256; a launcher cuts
// its old copy the same way and fetches only the chunks it does not hold. Pure and
// thread-free: a Chunker belongs to one thread, the functions keep no state.
//
// Cutting (a gear rolling hash with normalised chunk sizes, as FastCDC does): within a chunk,
// the first `min` bytes are never a cut; from there each byte rolls h = (h << 1) + gear[byte]
// (h starts at 0 at the chunk's min-th byte), and the chunk ends after the byte where the top
// bits of h are all zero: log2(avg) + 1 bits while the chunk is shorter than avg, log2(avg) - 1
// bits from avg on, and at `max` bytes whatever h is. (One bit each way: two made the sizes
// tighter but cuts after a change agree again later, which costs more chunks per change.) A cut depends only on the bytes since
// the previous cut, so two files that share a cut share every later one for as long as their
// bytes agree: an insertion moves the cuts around it, never the later ones. The gear table is
// 256 values of SplitMix64 from the seed kGearSeed; changing it or the rule above changes
// every index, hence the format numbers below.
//
// Index file (little-endian), named by the SHA-256 of the file it describes:
//   "BRCI", u32 format (1), u32 min, u32 avg, u32 max, u64 file size, 32 bytes file SHA-256,
//   u32 chunk count, then per chunk in file order: u32 length, the first 16 bytes of its SHA-256.
// 64 bytes of header and 20 bytes per chunk: 0.061 % of a file cut at 32 KiB on average. Half a
// digest is enough: the index itself is proven by the signed description, a chunk fetched with
// the wrong bytes would need a second preimage of 128 bits, and every finished file is still
// proven whole against the manifest's full SHA-256. Halving the entry is what lets chunks be
// small enough for scattered changes to cost little.
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounds.h"
#include "base/crypto.h"
#include "base/error.h"

namespace brindel {

class File;
class Folder;

inline constexpr std::uint64_t kGearSeed = 0x4272696e64656c31;  // "Brindel1"
inline constexpr std::uint32_t kChunkIndexFormat = 1;
inline constexpr std::size_t kChunkIndexHeader = 64;
inline constexpr std::size_t kChunkIndexEntry = 20;

// The first 16 bytes of a chunk's SHA-256.
using ChunkDigest = std::array<unsigned char, 16>;
ChunkDigest chunkDigest(const RawDigest& sha256);

struct ChunkParams {
  std::uint32_t min = 0, avg = 0, max = 0;
  bool operator==(const ChunkParams&) const = default;
};

// The bounds a launcher accepts: 64 <= min < avg < max <= kMaxChunkBytes, avg a power of two.
bool validChunkParams(const ChunkParams& p);

class Chunker {
 public:
  explicit Chunker(const ChunkParams& p);
  // `data` is the stream's next bytes. Returns how many of them complete the current chunk
  // (which then ends, and the next one starts after them), or absent when the chunk goes on
  // past all of data. The end of the stream ends the last chunk, whatever its length.
  std::optional<std::size_t> cut(std::string_view data);
  // Bytes of the current chunk given so far.
  std::uint64_t pending() const { return len_; }

 private:
  ChunkParams p_;
  std::uint64_t small_, large_;  // h below these: a cut before avg, from avg on
  std::uint64_t h_ = 0;
  std::uint64_t len_ = 0;
};

// The chunk lengths of a whole text (tests and small files).
std::vector<std::uint32_t> chunkLengths(std::string_view data, const ChunkParams& p);

struct Chunk {
  std::uint32_t length = 0;
  ChunkDigest digest{};
};

// Reads `in` from its position to its end and cuts it. For each chunk, in order, calls
// onChunk(offset, chunk) — with its digest when wantDigest(length) says so (a launcher skips
// the chunks whose length the new index does not have), else with a zero digest. `buffer`
// bytes are read at a time, and hashThreads hash. With a limit, at most that many bytes are
// read and a chunk that the limit cuts short is left out. Offsets count from in's position.
// Returns the read error, if any, and the bytes read.
using ChunkFn = std::function<void(std::uint64_t offset, const Chunk& chunk)>;
Result<std::uint64_t> scanChunks(File& in, const ChunkParams& p, const std::function<bool(std::uint32_t)>& wantDigest,
                                 const ChunkFn& onChunk, std::size_t buffer, int hashThreads = kChunkHashThreads,
                                 std::uint64_t limit = UINT64_MAX);

// scanChunks over the file `name` of folder, `size` bytes long, in `threads` slices at once:
// each slice is cut as if a chunk began there, and the cuts of the whole file then join each
// slice's at their first shared cut (from there on they are the same, see above), so the
// chunks are exactly those of one pass. wantDigest and onChunk run on the calling thread.
Result<std::uint64_t> scanChunksInSlices(const Folder& folder, std::string_view name, std::uint64_t size,
                                         const ChunkParams& p, const std::function<bool(std::uint32_t)>& wantDigest,
                                         const ChunkFn& onChunk, int threads);

struct ChunkIndex {
  ChunkParams params;
  std::uint64_t fileSize = 0;
  RawDigest fileSha256{};
  std::vector<Chunk> chunks;
};

std::string encodeChunkIndex(const ChunkIndex& index);
// Reads an index and checks that it is whole and consistent: its format, valid params, a
// size that is the header plus its entries, lengths from 1 to max that add up to the file's
// size. The French error names what is wrong.
Result<ChunkIndex> decodeChunkIndex(std::string_view bytes);

}  // namespace brindel
