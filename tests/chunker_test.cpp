#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "content/chunker.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

constexpr ChunkParams kSmall{1024, 4096, 16384};

std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Cut offsets (ends of chunks) from `from` on, made relative to `from`.
std::set<std::uint64_t> cutsFrom(const std::vector<std::uint32_t>& lengths, std::uint64_t from) {
  std::set<std::uint64_t> out;
  std::uint64_t at = 0;
  for (auto l : lengths) {
    at += l;
    if (at >= from) out.insert(at - from);
  }
  return out;
}

// The cutting rule as chunker.h states it, one byte at a time: published indexes depend on it,
// so the fast cutter must agree with it exactly.
std::vector<std::uint32_t> referenceLengths(std::string_view data, const ChunkParams& p) {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t x = kGearSeed;
  for (auto& v : gear) {
    x += 0x9e3779b97f4a7c15;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  const int bits = std::countr_zero(p.avg);
  std::vector<std::uint32_t> out;
  std::uint64_t len = 0, h = 0;
  for (unsigned char c : data) {
    ++len;
    bool cut = len == p.max;
    if (len >= p.min && !cut) {
      h = (h << 1) + gear[c];
      cut = (h >> (64 - (len < p.avg ? bits + 1 : bits - 1))) == 0;
    }
    if (cut) {
      out.push_back(static_cast<std::uint32_t>(len));
      len = h = 0;
    }
  }
  if (len > 0) out.push_back(static_cast<std::uint32_t>(len));
  return out;
}

TEST(Chunker, FollowsTheStatedRule) {
  std::string runs;
  for (int i = 0; i < 300'000; ++i) runs += static_cast<char>((i / 5000) % 3);
  for (const auto& data : {randomBytes(2 << 20, 7), runs, std::string(50'000, '\0')})
    for (const auto& p : {kSmall, ChunkParams{16384, 65536, 262144}, ChunkParams{64, 128, 200}})
      EXPECT_EQ(chunkLengths(data, p), referenceLengths(data, p)) << p.min << "/" << p.avg << "/" << p.max;
}

TEST(Chunker, BoundsAndSizes) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::uint32_t> want;  // empty: only the bounds are checked
  };
  const std::string random = randomBytes(3 << 20, 1);
  std::string stripes;
  for (int i = 0; i < 200'000; ++i) stripes += static_cast<char>(i % 7 == 0 ? 0xff : 0);
  const std::vector<Case> cases = {
      {"vide", "", {}},
      {"minuscule", "abc", {3}},
      {"juste min", std::string(kSmall.min, 'x'), {kSmall.min}},
      {"aléatoire", random, {}},
      // One repeated byte: the same hash at every position, so every chunk hits max (or min).
      {"zéros", std::string(100'000, '\0'), {}},
      {"rayures", stripes, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lengths = chunkLengths(c.data, kSmall);
    if (!c.want.empty() || c.data.empty()) {
      EXPECT_EQ(lengths, c.want);
    }
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0}), c.data.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], kSmall.max);
      EXPECT_GT(lengths[i], 0u);
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], kSmall.min) << i;
      }
    }
  }
  // Normalised sizes: random content averages close to avg.
  const auto lengths = chunkLengths(random, kSmall);
  const double mean = static_cast<double>(random.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(mean, kSmall.avg * 0.75);
  EXPECT_LT(mean, kSmall.avg * 1.5);
}

// Cuts depend only on the bytes since the previous cut: content shared by two files is cut
// the same way in both once one cut agrees, whatever comes before it or is inserted into it.
TEST(Chunker, SameContentSameCutsWhateverPrecedes) {
  const std::string body = randomBytes(1 << 20, 2);
  const std::uint64_t settle = 2 * kSmall.max;  // cuts agree again within this many bytes
  // The second file holds body from `fromOriginal` on, starting at its own `fromOther`, and
  // shares its first `prefix` bytes with body.
  struct Case {
    const char* name;
    std::string other;
    std::uint64_t fromOriginal, fromOther, prefix;
  };
  auto inserted = [&](std::size_t at, const std::string& bytes) {
    return body.substr(0, at) + bytes + body.substr(at);
  };
  const std::string prefix = randomBytes(12'345, 3), block = randomBytes(65'536, 4);
  const std::vector<Case> cases = {
      {"autre début", prefix + body, 0, prefix.size(), 0},
      {"début ôté", body.substr(777), 777, 0, 0},
      {"un octet inséré", inserted(300'000, "!"), 300'000, 300'001, 300'000},
      {"64 Kio insérés", inserted(500'000, block), 500'000, 500'000 + block.size(), 500'000},
  };
  const auto original = chunkLengths(body, kSmall);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changed = chunkLengths(c.other, kSmall);
    // Before the change, the same cuts.
    std::set<std::uint64_t> a, b;
    for (auto x : cutsFrom(original, 0))
      if (x < c.prefix) a.insert(x);
    for (auto x : cutsFrom(changed, 0))
      if (x < c.prefix) b.insert(x);
    EXPECT_EQ(a, b);
    // Past it, every cut of the original is a cut of the changed file, moved with the content.
    const auto want = cutsFrom(original, c.fromOriginal + settle);
    EXPECT_EQ(cutsFrom(changed, c.fromOther + settle), want);
    EXPECT_GT(want.size(), 10u);
  }
}

TEST(Chunker, StreamingGivesTheSameChunksAndDigests) {
  const std::string data = randomBytes(700'001, 5);
  const auto whole = chunkLengths(data, kSmall);
  // Fed in uneven pieces, one cut() at a time.
  Chunker c(kSmall);
  std::vector<std::uint32_t> pieces;
  std::uint64_t chunkStart = 0, fed = 0;
  std::mt19937 rng(6);
  while (fed < data.size()) {
    std::string_view piece = std::string_view(data).substr(fed, 1 + rng() % 9000);
    while (!piece.empty()) {
      auto n = c.cut(piece);
      if (!n) {
        fed += piece.size();
        break;
      }
      fed += *n;
      pieces.push_back(static_cast<std::uint32_t>(fed - chunkStart));
      chunkStart = fed;
      piece.remove_prefix(*n);
    }
  }
  if (fed > chunkStart) pieces.push_back(static_cast<std::uint32_t>(fed - chunkStart));
  EXPECT_EQ(pieces, whole);

  // From a file, with the digests of the chunks asked for.
  test::TempDir tmp;
  test::writeText(tmp / "f", data);
  auto in = File::open(tmp / "f", File::Mode::Read);
  ASSERT_TRUE(in.ok());
  std::vector<std::uint32_t> lengths;
  std::uint64_t expectOffset = 0;
  auto read = scanChunks(
      *in, kSmall, [](std::uint32_t len) { return len % 2 == 0; },
      [&](std::uint64_t offset, const Chunk& ch) {
        EXPECT_EQ(offset, expectOffset);
        const ChunkDigest want =
            ch.length % 2 == 0 ? chunkDigest(sha256(std::string_view(data).substr(offset, ch.length))) : ChunkDigest{};
        EXPECT_EQ(ch.digest, want) << offset;
        lengths.push_back(ch.length);
        expectOffset += ch.length;
      },
      4096);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, data.size());
  EXPECT_EQ(lengths, whole);
}

// Cut in slices at once, a file gives exactly the chunks (and digests) of one pass, wherever the
// slices begin: in random bytes, in runs where every chunk is max long, across tiny slices.
TEST(Chunker, SlicesJoinIntoTheOnePassChunks) {
  std::string runs = randomBytes(1 << 20, 8) + std::string(600'000, '\0') + randomBytes(900'001, 9);
  struct Case {
    const char* name;
    std::string data;
    int threads;
  };
  const std::vector<Case> cases = {{"aléatoire", randomBytes(3 << 20, 10), 4},
                                   {"plages de zéros", runs, 4},
                                   {"tranches à peine assez longues", randomBytes(530'000, 11), 7},
                                   {"une seule tranche", randomBytes(100'000, 12), 4}};
  test::TempDir tmp;
  auto folder = Folder::open(tmp.path());
  ASSERT_TRUE(folder.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeText(tmp / "f", c.data);
    auto want = [](std::uint32_t len) { return len % 3 != 0; };
    std::vector<std::pair<std::uint64_t, Chunk>> once, sliced;
    auto in = File::open(tmp / "f", File::Mode::Read);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(scanChunks(*in, kSmall, want, [&](std::uint64_t at, const Chunk& ch) { once.emplace_back(at, ch); },
                           65536)
                    .ok());
    auto r = scanChunksInSlices(*folder, "f", c.data.size(), kSmall, want,
                                [&](std::uint64_t at, const Chunk& ch) { sliced.emplace_back(at, ch); }, c.threads);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(sliced.size(), once.size());
    for (std::size_t i = 0; i < once.size(); ++i) {
      EXPECT_EQ(sliced[i].first, once[i].first) << i;
      EXPECT_EQ(sliced[i].second.length, once[i].second.length) << i;
      EXPECT_EQ(sliced[i].second.digest, once[i].second.digest) << i;
    }
  }
}

TEST(ChunkIndex, RoundTripAndRefusals) {
  ChunkIndex x;
  x.params = kSmall;
  x.fileSize = 5000;
  x.fileSha256 = sha256("fichier");
  x.chunks = {{3000, chunkDigest(sha256("a"))}, {2000, chunkDigest(sha256("b"))}};
  const std::string bytes = encodeChunkIndex(x);
  ASSERT_EQ(bytes.size(), kChunkIndexHeader + 2 * kChunkIndexEntry);
  auto back = decodeChunkIndex(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->params, x.params);
  EXPECT_EQ(back->fileSize, x.fileSize);
  EXPECT_EQ(back->fileSha256, x.fileSha256);
  ASSERT_EQ(back->chunks.size(), 2u);
  EXPECT_EQ(back->chunks[1].length, 2000u);
  EXPECT_EQ(back->chunks[1].digest, chunkDigest(sha256("b")));

  auto with = [&](auto change) {
    ChunkIndex y = x;
    change(y);
    return encodeChunkIndex(y);
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string badMagic = bytes;
  badMagic[0] = 'X';
  std::string format2 = bytes;
  format2[4] = 2;
  const std::vector<Case> cases = {
      {"tronqué", bytes.substr(0, bytes.size() - 1), "index de morceaux tronqué ou trop long"},
      {"en-tête seul", bytes.substr(0, 40), "ce n'est pas un index de morceaux"},
      {"autre format", format2, "index de morceaux au format 2 inconnu"},
      {"pas un index", badMagic, "ce n'est pas un index de morceaux"},
      {"taille fausse", with([](ChunkIndex& y) { y.fileSize = 5001; }),
       "index de morceaux : les morceaux ne font pas la taille du fichier"},
      {"morceau vide", with([](ChunkIndex& y) { y.chunks.push_back({0, {}}); }),
       "index de morceaux : longueur de morceau invalide"},
      {"bornes invalides", with([](ChunkIndex& y) { y.params.avg = 3000; }),
       "index de morceaux : bornes de découpage invalides"},
      {"plus long que max", with([](ChunkIndex& y) { y.fileSize = 20000; y.chunks = {{20000, {}}}; }),
       "index de morceaux : longueur de morceau invalide"},
  };
  for (const auto& c : cases) {
    auto r = decodeChunkIndex(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(ChunkParams, Validity) {
  EXPECT_TRUE(validChunkParams({16384, 65536, 262144}));
  EXPECT_TRUE(validChunkParams({64, 128, 129}));
  EXPECT_FALSE(validChunkParams({63, 128, 256}));           // min too small
  EXPECT_FALSE(validChunkParams({1024, 3000, 16384}));      // avg not a power of two
  EXPECT_FALSE(validChunkParams({4096, 4096, 16384}));      // min not below avg
  EXPECT_FALSE(validChunkParams({1024, 4096, 4096}));       // avg not below max
  EXPECT_FALSE(validChunkParams({1 << 20, 1 << 21, (1 << 22) + 1}));  // max too large
}

}  // namespace
}  // namespace brindel
