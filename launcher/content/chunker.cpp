#include "content/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>
#include <optional>

#include "base/bounds.h"
#include "platform/platform.h"

namespace brindel {
namespace {

constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> g{};
  std::uint64_t x = kGearSeed;
  for (auto& v : g) {
    x += 0x9e3779b97f4a7c15;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<std::uint64_t, 256> kGear = makeGear();

constexpr char kMagic[4] = {'B', 'R', 'C', 'I'};

// Rolls d[i..end) into h until h falls below `below`: the cut (the byte count up to and with
// that byte), else absent with i at end. Four bytes a turn: the loop's own test every byte
// would cost as much as the hash.
inline std::optional<std::size_t> roll(const unsigned char* d, std::size_t& i, std::size_t end, std::uint64_t& h,
                                       std::uint64_t below) {
  for (; i + 4 <= end; i += 4) {
    h = (h << 1) + kGear[d[i]];
    if (h < below) return i + 1;
    h = (h << 1) + kGear[d[i + 1]];
    if (h < below) return i + 2;
    h = (h << 1) + kGear[d[i + 2]];
    if (h < below) return i + 3;
    h = (h << 1) + kGear[d[i + 3]];
    if (h < below) return i + 4;
  }
  for (; i < end; ++i) {
    h = (h << 1) + kGear[d[i]];
    if (h < below) return i + 1;
  }
  return std::nullopt;
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t get(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

bool validChunkParams(const ChunkParams& p) {
  return p.min >= 64 && p.min < p.avg && p.avg < p.max && p.max <= kMaxChunkBytes && std::has_single_bit(p.avg);
}

Chunker::Chunker(const ChunkParams& p) : p_(p) {
  const int bits = std::countr_zero(p.avg);
  small_ = std::uint64_t{1} << (64 - (bits + 1));
  large_ = std::uint64_t{1} << (64 - (bits - 1));
}

std::optional<std::size_t> Chunker::cut(std::string_view data) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  std::uint64_t h = h_;
  auto done = [&](std::size_t at) {
    h_ = 0;
    len_ = 0;
    return std::optional<std::size_t>(at);
  };
  // Never a cut before min bytes: those are not even rolled.
  if (len_ + 1 < p_.min) {
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(n, p_.min - 1 - len_));
    i += skip;
    len_ += skip;
    if (i == n) return std::nullopt;
  }
  // Shorter than avg: the harder test. len_ + 1 is the length that the next byte makes.
  if (len_ + 1 < p_.avg) {
    const std::size_t end = i + static_cast<std::size_t>(std::min<std::uint64_t>(n - i, p_.avg - 1 - len_));
    const std::size_t from = i;
    if (auto at = roll(d, i, end, h, small_)) return done(*at);
    len_ += i - from;
    if (i == n) {
      h_ = h;
      return std::nullopt;
    }
  }
  if (len_ + 1 < p_.max) {
    const std::size_t end = i + static_cast<std::size_t>(std::min<std::uint64_t>(n - i, p_.max - 1 - len_));
    const std::size_t from = i;
    if (auto at = roll(d, i, end, h, large_)) return done(*at);
    len_ += i - from;
    if (i == n) {
      h_ = h;
      return std::nullopt;
    }
  }
  return done(i + 1);  // the max-th byte
}

std::vector<std::uint32_t> chunkLengths(std::string_view data, const ChunkParams& p) {
  std::vector<std::uint32_t> out;
  Chunker c(p);
  while (!data.empty()) {
    auto n = c.cut(data);
    if (!n) {
      out.push_back(static_cast<std::uint32_t>(c.pending()));
      break;
    }
    out.push_back(static_cast<std::uint32_t>(*n));
    data.remove_prefix(*n);
  }
  return out;
}

Result<std::uint64_t> scanChunks(File& in, const ChunkParams& p, const std::function<bool(std::uint32_t)>& wantDigest,
                                 const ChunkFn& onChunk, std::size_t buffer, int hashThreads, std::uint64_t limit) {
  // Two blocks: while threads hash the chunks of one, this thread reads the next and cuts it.
  // A block starts with the unfinished chunk of the one before (shorter than max), so at least
  // max more bytes fit behind it.
  struct Block {
    std::unique_ptr<char[]> buf;
    std::size_t have = 0;
    std::uint64_t offset = 0;  // of buf[0] in the file
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    std::vector<Chunk> out;
  };
  const std::size_t size = std::max<std::size_t>(buffer, 2 * static_cast<std::size_t>(p.max));
  Block blocks[2];
  for (auto& b : blocks) b.buf.reset(new char[size]);
  auto hash = [&](Block& b) {
    b.out.assign(b.chunks.size(), Chunk{});
    for (std::size_t i = 0; i < b.chunks.size(); ++i)
      b.out[i].length = static_cast<std::uint32_t>(b.chunks[i].second - b.chunks[i].first);
    const std::size_t step = static_cast<std::size_t>(std::max(hashThreads, 1));
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < step; ++t)
      pool.emplace_back([&, t] {
        Sha256 sha;
        for (std::size_t i = t; i < b.chunks.size(); i += step)
          if (wantDigest(b.out[i].length)) {
            sha.update(std::string_view(b.buf.get() + b.chunks[i].first, b.out[i].length));
            b.out[i].digest = chunkDigest(sha.digest());
          }
      });
    Sha256 sha;
    for (std::size_t i = 0; i < b.chunks.size(); i += step)
      if (wantDigest(b.out[i].length)) {
        sha.update(std::string_view(b.buf.get() + b.chunks[i].first, b.out[i].length));
        b.out[i].digest = chunkDigest(sha.digest());
      }
    for (auto& t : pool) t.join();
  };
  std::thread hasher;
  Block* hashing = nullptr;
  auto emit = [&] {
    if (hasher.joinable()) hasher.join();
    if (hashing)
      for (std::size_t i = 0; i < hashing->chunks.size(); ++i)
        onChunk(hashing->offset + hashing->chunks[i].first, hashing->out[i]);
    hashing = nullptr;
  };
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{hasher};

  Chunker chunker(p);
  int cur = 0;
  std::size_t scanned = 0;  // bytes of the current block already given to the chunker
  std::uint64_t read = 0;
  bool cutShort = false;    // the limit ended the reading, not the file
  for (bool end = false; !end;) {
    Block& b = blocks[cur];
    while (b.have < size) {
      if (read == limit) {
        end = cutShort = true;
        break;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - b.have, limit - read));
      auto n = in.read(b.buf.get() + b.have, want);
      if (!n) {
        emit();
        return n.error();
      }
      if (*n == 0) {
        end = true;
        break;
      }
      b.have += *n;
      read += *n;
    }
    b.chunks.clear();
    std::size_t start = 0;
    while (scanned < b.have) {
      auto c = chunker.cut(std::string_view(b.buf.get() + scanned, b.have - scanned));
      if (!c) break;
      scanned += *c;
      b.chunks.emplace_back(start, scanned);
      start = scanned;
    }
    if (end && !cutShort && start < b.have) b.chunks.emplace_back(start, b.have);
    emit();
    hashing = &b;
    hasher = std::thread([&hash, &b] { hash(b); });
    if (end) break;
    // The unfinished chunk goes first in the other block (read here, while the hasher reads the
    // chunks before it).
    Block& next = blocks[cur ^ 1];
    const std::size_t carry = b.have - start;
    std::memcpy(next.buf.get(), b.buf.get() + start, carry);
    next.have = carry;
    next.offset = b.offset + start;
    scanned = carry;
    cur ^= 1;
  }
  emit();
  return read;
}

Result<std::uint64_t> scanChunksInSlices(const Folder& folder, std::string_view name, std::uint64_t size,
                                         const ChunkParams& p, const std::function<bool(std::uint32_t)>& wantDigest,
                                         const ChunkFn& onChunk, int threads) {
  // Slices shorter than a few chunks would mostly be joined again from their start.
  const std::uint64_t slices =
      std::clamp<std::uint64_t>(size / (16 * static_cast<std::uint64_t>(p.max)), 1, static_cast<std::uint64_t>(threads));
  using Found = std::vector<std::pair<std::uint64_t, Chunk>>;
  std::vector<Found> found(slices);
  std::vector<Status> errs(slices);
  std::vector<std::uint64_t> from(slices + 1);
  for (std::uint64_t k = 0; k <= slices; ++k) from[k] = size * k / slices;
  // The digests of the slices are asked for on their threads: the caller's function decides
  // on a length alone, so it is asked beforehand for every length a chunk may have.
  std::vector<bool> wanted(p.max + 1);
  for (std::uint32_t len = 1; len <= p.max; ++len) wanted[len] = wantDigest(len);
  auto want = [&](std::uint32_t len) { return wanted[len]; };
  {
    std::vector<std::thread> pool;
    for (std::uint64_t k = 0; k < slices; ++k)
      pool.emplace_back([&, k] {
        auto in = folder.openRead(name);
        if (!in) {
          errs[k] = in.error();
          return;
        }
        if (auto e = in->seek(static_cast<std::int64_t>(from[k]))) {
          errs[k] = e;
          return;
        }
        const std::uint64_t limit = k + 1 < slices ? from[k + 1] - from[k] : UINT64_MAX;
        auto r = scanChunks(
            *in, p, want, [&](std::uint64_t at, const Chunk& c) { found[k].emplace_back(from[k] + at, c); },
            kChunkScanBuffer / 2, 1, limit);
        if (!r) errs[k] = r.error();
      });
    for (auto& t : pool) t.join();
  }
  for (auto& e : errs)
    if (e) return *e;

  // Joining: from the last cut known true, the file is cut again until a cut falls where a
  // later slice has one; that slice's chunks are true from there.
  std::uint64_t at = 0;  // the true cut reached
  std::size_t k = 0, next = 0;  // the slice being taken, and its next chunk
  std::optional<File> in;
  std::string bytes;
  auto startsAt = [&](std::size_t slice, std::uint64_t pos) -> std::optional<std::size_t> {
    const Found& f = found[slice];
    if (pos == from[slice]) return 0;
    auto it = std::lower_bound(f.begin(), f.end(), pos, [](const auto& e, std::uint64_t v) { return e.first < v; });
    if (it == f.end() || it->first != pos) return std::nullopt;
    return static_cast<std::size_t>(it - f.begin());
  };
  while (at < size) {
    if (next < found[k].size()) {
      onChunk(found[k][next].first, found[k][next].second);
      at = found[k][next].first + found[k][next].second.length;
      ++next;
      continue;
    }
    // This slice is spent: its last chunk was cut short by the next slice. Cut on from `at`.
    if (!in) {
      auto opened = folder.openRead(name);
      if (!opened) return opened.error();
      in.emplace(std::move(*opened));
    }
    if (auto e = in->seek(static_cast<std::int64_t>(at))) return *e;
    Chunker chunker(p);
    bytes.clear();
    std::optional<std::size_t> joined;
    std::unique_ptr<char[]> buf(new char[kHashBuffer]);
    while (!joined && at < size) {
      auto n = in->read(buf.get(), kHashBuffer);
      if (!n) return n.error();
      std::string_view piece(buf.get(), *n);
      if (piece.empty()) break;
      while (!piece.empty() && !joined) {
        auto c = chunker.cut(piece);
        const std::size_t take = c ? *c : piece.size();
        bytes.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (!c && at + bytes.size() < size) continue;
        Chunk chunk;
        chunk.length = static_cast<std::uint32_t>(bytes.size());
        if (wanted[chunk.length]) chunk.digest = chunkDigest(sha256(bytes));
        onChunk(at, chunk);
        at += bytes.size();
        bytes.clear();
        // A later slice whose cut falls here takes over.
        while (k + 1 < slices && at >= from[k + 1]) ++k;
        if (at < size) joined = startsAt(k, at);
      }
    }
    if (!joined) break;  // the end of the file
    next = *joined;
  }
  return size;
}

ChunkDigest chunkDigest(const RawDigest& sha256) {
  ChunkDigest d;
  std::copy_n(sha256.begin(), d.size(), d.begin());
  return d;
}

std::string encodeChunkIndex(const ChunkIndex& index) {
  std::string out;
  out.reserve(kChunkIndexHeader + kChunkIndexEntry * index.chunks.size());
  out.append(kMagic, 4);
  put32(out, kChunkIndexFormat);
  put32(out, index.params.min);
  put32(out, index.params.avg);
  put32(out, index.params.max);
  put64(out, index.fileSize);
  out.append(reinterpret_cast<const char*>(index.fileSha256.data()), index.fileSha256.size());
  put32(out, static_cast<std::uint32_t>(index.chunks.size()));
  for (const auto& c : index.chunks) {
    put32(out, c.length);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  return out;
}

Result<ChunkIndex> decodeChunkIndex(std::string_view b) {
  if (b.size() < kChunkIndexHeader || std::memcmp(b.data(), kMagic, 4) != 0)
    return Error("ce n'est pas un index de morceaux");
  if (get(b.data() + 4, 4) != kChunkIndexFormat)
    return errorf("index de morceaux au format {} inconnu", get(b.data() + 4, 4));
  ChunkIndex x;
  x.params = {static_cast<std::uint32_t>(get(b.data() + 8, 4)), static_cast<std::uint32_t>(get(b.data() + 12, 4)),
              static_cast<std::uint32_t>(get(b.data() + 16, 4))};
  if (!validChunkParams(x.params)) return Error("index de morceaux : bornes de découpage invalides");
  x.fileSize = get(b.data() + 20, 8);
  std::memcpy(x.fileSha256.data(), b.data() + 28, 32);
  const std::uint64_t count = get(b.data() + 60, 4);
  if ((b.size() - kChunkIndexHeader) % kChunkIndexEntry != 0 ||
      (b.size() - kChunkIndexHeader) / kChunkIndexEntry != count)
    return Error("index de morceaux tronqué ou trop long");
  x.chunks.resize(static_cast<std::size_t>(count));
  std::uint64_t sum = 0;
  const char* p = b.data() + kChunkIndexHeader;
  for (auto& c : x.chunks) {
    c.length = static_cast<std::uint32_t>(get(p, 4));
    std::memcpy(c.digest.data(), p + 4, c.digest.size());
    p += kChunkIndexEntry;
    if (c.length == 0 || c.length > x.params.max) return Error("index de morceaux : longueur de morceau invalide");
    sum += c.length;
  }
  if (sum != x.fileSize) return Error("index de morceaux : les morceaux ne font pas la taille du fichier");
  return x;
}

}  // namespace brindel
