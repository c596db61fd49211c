// Patched downloads against an in-process server: the index and the ranges of the changed
// chunks only, every fault of the server ending in the whole file or a French failure, never
// in a wrong file; disk room before writing, and a disk that fills during a write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/strict_json.h"
#include "content/patch.h"
#include "content/space.h"
#include "content/state.h"
#include "content/update.h"
#include "content_fixture.h"
#include "publish/chunk_indexes.h"
#include "support/signer.h"

namespace brindel {
namespace {

using test::ClientFile;
using test::listFiles;
using test::readText;
using test::Response;
using test::ServedRequest;
using test::writeText;

constexpr ChunkParams kParams{1024, 4096, 16384};
constexpr std::int64_t kRequestMax = 16384;

std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// "bytes=A-B" of a request, or absent.
std::optional<std::pair<std::int64_t, std::int64_t>> rangeOf(const ServedRequest& r) {
  auto h = r.header("Range");
  if (!h) return std::nullopt;
  static const std::regex form(R"(bytes=(\d+)-(\d+))");
  std::smatch m;
  if (!std::regex_match(*h, m, form)) return std::pair<std::int64_t, std::int64_t>{-1, -1};
  return std::pair<std::int64_t, std::int64_t>{std::stoll(m[1]), std::stoll(m[2])};
}

// A static file as a web server serves it: one range answered 206.
Response staticFile(const std::string& content, const ServedRequest& r) {
  auto range = rangeOf(r);
  if (!range) return Response{.body = content};
  auto [a, b] = *range;
  if (a < 0 || a >= static_cast<std::int64_t>(content.size())) return Response{.status = 416};
  b = std::min<std::int64_t>(b, static_cast<std::int64_t>(content.size()) - 1);
  return Response{.status = 206,
                  .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", a, b, content.size())}},
                  .body = content.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1))};
}

class PatchTest : public test::ContentFixture {
 protected:
  void SetUp() override {
    ContentFixture::SetUp();
    l->opts.patch.minFileSize = 64 * 1024;
    l->opts.patch.requestMax = kRequestMax;
  }

  // The index of `content` as the publisher makes it.
  std::string indexOf(const std::string& content) {
    const std::string path = tmp / ("index-source-" + sha256Hex(content));
    writeText(path, content);
    auto made = publish::indexFile({path, static_cast<std::int64_t>(content.size()), sha256Hex(content)},
                                    publish::IndexOptions{.minFileSize = 0, .params = kParams, .share = 1});
    EXPECT_TRUE(made.ok());
    return made.ok() ? encodeChunkIndex(*made) : std::string();
  }

  PatchEntry entryFor(const std::string& content, const std::string& bytes) {
    PatchEntry e;
    e.SHA256 = sha256Hex(content);
    e.Index = "patch/" + e.SHA256 + ".idx";
    e.IndexSize = static_cast<std::int64_t>(bytes.size());
    e.IndexSHA256 = sha256Hex(bytes);
    auto decoded = decodeChunkIndex(bytes);
    EXPECT_TRUE(decoded.ok());
    const ChunkParams p = decoded.ok() ? decoded->params : kParams;
    e.MinChunk = p.min;
    e.AvgChunk = p.avg;
    e.MaxChunk = p.max;
    return e;
  }

  void servePatchInfo(const std::vector<PatchEntry>& entries) {
    const std::string doc = strictjson::write(PatchInfo{kPatchFormat, entries});
    serve("/patch.json", Response{.body = doc});
    serve("/patch.sig", Response{.body = sign(doc)});
  }

  // Version 1 installed (game.exe, and `before` at big.pak); version 2 published with `after` there,
  // its index and patch.json, the file served with ranges.
  void stage(const std::string& before, const std::string& after) {
    writeText(local("game.exe"), "MZ");
    writeText(local("big.pak"), before);
    files = {{"game.exe", "MZ"}, {"big.pak", after}};
    publish(files, 2);
    route("/client/big.pak", [after](const ServedRequest& r) { return staticFile(after, r); });
    index = indexOf(after);
    serve("/patch/" + sha256Hex(after) + ".idx", Response{.body = index});
    servePatchInfo({entryFor(after, index)});
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> ranges() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& r : server->requests())
      if (r.target == "/client/big.pak")
        if (auto range = rangeOf(r)) out.push_back(*range);
    return out;
  }
  int wholeFileRequests() const {
    int n = 0;
    for (const auto& r : server->requests()) n += r.target == "/client/big.pak" && !rangeOf(r);
    return n;
  }

  std::vector<ClientFile> files;
  std::string index;
};

// 384 KiB of version 1, and version 2 with three scattered changes and an insertion.
struct Versions {
  std::string before = randomBytes(384 * 1024, 11);
  std::string after;
  std::int64_t changed = 0;
  int changes = 0;
  Versions() {
    after = before;
    for (std::size_t at : {40'000u, 170'000u, 300'000u}) {
      const std::string patch = randomBytes(2000, at);
      after.replace(at, patch.size(), patch);
      changed += static_cast<std::int64_t>(patch.size());
      ++changes;
    }
    after.insert(230'000, randomBytes(5000, 12));
    changed += 5000;
    ++changes;
  }
};

TEST_F(PatchTest, OnlyTheChangedChunksCrossTheNetwork) {
  const Versions v;
  stage(v.before, v.after);
  // Slow ranges: the other workers take some of them meanwhile.
  route("/client/big.pak", [after = v.after](const ServedRequest& r) {
    Response res = staticFile(after, r);
    res.delay = std::chrono::milliseconds(30);
    return res;
  });

  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(readText(local("big.pak")), v.after);
  EXPECT_TRUE(listFiles(l->dir) == (std::vector<std::string>{"big.pak", "game.exe"}));
  EXPECT_EQ(wholeFileRequests(), 0);
  EXPECT_EQ(l->log->lines(), std::vector<std::string>{"manifeste version 2 du 2026-05-01T12:00:00+02:00 : 2 fichiers"});

  // Every range is bounded, and together they are the changed bytes and at most a chunk on
  // each side of every change.
  std::int64_t fetched = 0;
  std::set<int> connections;
  for (const auto& r : server->requests())
    if (auto range = rangeOf(r)) {
      EXPECT_LE(range->second - range->first + 1, kRequestMax);
      fetched += range->second - range->first + 1;
      connections.insert(r.connection);
    }
  EXPECT_GE(fetched, v.changed);
  EXPECT_LE(fetched, v.changed + 2 * v.changes * static_cast<std::int64_t>(kParams.max));
  EXPECT_LT(fetched, static_cast<std::int64_t>(v.after.size()) / 3);
  EXPECT_GT(connections.size(), 1u) << "ranges spread over the download slots";

  // Progress counts what crossed the network, and the last text says what was saved.
  const auto c = calls();
  const std::int64_t cost = 2 + static_cast<std::int64_t>(index.size()) + fetched;
  EXPECT_EQ(c.back().done, cost);
  EXPECT_EQ(c.back().total, cost);
  EXPECT_FALSE(overlapped());
  std::int64_t last = 0;
  for (const auto& call : c)
    if (call.text.starts_with("Téléchargement ")) {
      EXPECT_GE(call.done, last);
      last = call.done;
    }
  const std::string saved =
      savedText(static_cast<std::int64_t>(index.size()) + fetched, static_cast<std::int64_t>(v.after.size()));
  EXPECT_EQ(c.back().text, "2 fichiers vérifiés, 0 installés depuis l'archive, 1 téléchargés" + saved);
  EXPECT_TRUE(std::regex_match(saved, std::regex(R"( \(\d+ Ko au lieu de 389 Ko\))"))) << saved;
}

// Whatever the server gets wrong, the file ends as the manifest says, through its whole
// download, with one line in the log; or the update fails and the old copy stays.
TEST_F(PatchTest, HostileServerNeverMakesAWrongFile) {
  const Versions v;
  const std::string other = randomBytes(100'000, 99);
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::vector<std::string> log;  // the lines logged beside the manifest's (regular expressions)
    bool fails = false;  // the update fails (the file is not the manifest's anywhere)
    std::string old;     // the old copy, if not version 1
  };
  const std::string prefix = "correctif big.pak : ";
  const std::string whole = " \\(téléchargement du fichier entier\\)";
  const std::vector<Case> cases = {
      {"morceau altéré dans les plages",
       [&] {
         route("/client/big.pak", [after = v.after](const ServedRequest& r) {
           Response res = staticFile(after, r);
           if (res.status == 206) res.body[res.body.size() / 2] ^= 1;
           return res;
         });
       },
       {prefix + "morceau \\d+ reçu différent de son index" + whole}},
      {"fichier altéré sur le serveur",
       [&] {
         std::string altered = v.after;
         altered[41'000] ^= 1;
         route("/client/big.pak", [altered](const ServedRequest& r) { return staticFile(altered, r); });
       },
       {prefix + "morceau \\d+ reçu différent de son index" + whole}, true},
      {"200 pour une plage",
       [&] { serve("/client/big.pak", Response{.body = v.after}); },
       {prefix + "réponse 200 à une demande de plage" + whole}},
      {"index tronqué",
       [&] {
         serve("/patch/" + sha256Hex(v.after) + ".idx", Response{.body = index.substr(0, index.size() - 1)});
       },
       {prefix + "index de morceaux différent de sa description signée" + whole}},
      {"index d'un autre fichier",
       [&] {
         // Signed as it is served: only the index itself tells that it describes other bytes.
         const std::string foreign = indexOf(other);
         PatchEntry e = entryFor(v.after, foreign);
         serve("/" + e.Index, Response{.body = foreign});
         servePatchInfo({e});
       },
       {prefix + "index de morceaux d'un autre fichier" + whole}},
      {"signature de patch.json cassée",
       [&] { serve("/patch.sig", Response{.body = std::string(64, 'x')}); },
       {"patch\\.sig ne correspond pas à patch\\.json : nouvel essai .*",
        "correctifs : signature des correctifs invalide \\(téléchargement des fichiers entiers\\)"}},
      {"patch.json absent", [&] { unserve("/patch.json"); }, {}},
      {"ancienne copie sans rapport", [] {}, {}, false, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(l->dir);
    std::filesystem::remove(l->stateFile);
    stage(v.before, v.after);
    const std::string installed = c.old.empty() ? v.before : c.old;
    writeText(local("big.pak"), installed);
    c.fault();
    const std::size_t logged = l->log->lines().size();

    auto m = Update(l->source(), l->dir, l->stateFile);
    std::vector<std::string> lines = l->log->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("manifeste version 2")) << lines.front();
    lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), c.log.size()) << (lines.empty() ? "" : lines.front());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.log[i]))) << lines[i];
    const auto left = listFiles(l->dir);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& f) { return f.ends_with(".part"); }));
    if (c.fails) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), "big.pak : fichier reçu différent du manifeste (taille ou SHA-256) : refusé");
      EXPECT_EQ(readText(local("big.pak")), installed);
    } else {
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(readText(local("big.pak")), v.after);
    }
  }
}

// A folder of its own with a small tmpfs on it, in a mount namespace of this thread's own (the
// workers that it starts inherit it), or the reason why not.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directories(path);
    if (::geteuid() != 0) {
      why_ = "il faut être root pour monter un tmpfs";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = fmt::format("pas d'espace de montage à soi : {}", std::strerror(errno));
      return;
    }
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) != 0) {
      why_ = fmt::format("montage d'un tmpfs : {}", std::strerror(errno));
      return;
    }
    mounted_ = true;
    fd_ = ::open(path.c_str(), O_DIRECTORY | O_RDONLY);
  }
  ~SmallDisk() {
    if (fd_ >= 0) ::close(fd_);
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& skipReason() const { return why_; }
  // Fills what is left with one file, from any thread (through the folder's descriptor, which
  // reaches the tmpfs from outside this mount namespace too).
  void fill() const {
    int f = ::openat(fd_, "remplissage", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(f, 0);
    std::string block(65536, 'z');
    for (;;) {
      ssize_t n = ::write(f, block.data(), block.size());
      if (n <= 0) break;
    }
    ::close(f);
  }

 private:
  std::string path_, why_;
  bool mounted_ = false;
  int fd_ = -1;
};

TEST_F(PatchTest, TooLittleRoomIsSaidBeforeAnyWrite) {
  SmallDisk disk(tmp / "petit", "1m");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  l->dir = tmp / "petit/client";
  l->stateFile = tmp / "petit/state.json";
  std::vector<ClientFile> many = {{"game.exe", "MZ"}};
  for (int i = 0; i < 4; ++i) many.push_back({fmt::format("data/{}.bin", i), randomBytes(600 * 1024, i)});
  publish(many);
  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "espace disque insuffisant : il faut 2,4 Mo, 1,0 Mo libres");
  EXPECT_TRUE(listFiles(tmp / "petit").empty());
  EXPECT_FALSE(std::filesystem::exists(l->dir));
  EXPECT_EQ(requestsUnder("/client/"), 0);
}

// The disk fills between the check and the write (another program, here): the patched file
// fails with "disque plein", is not downloaded whole again, and leaves nothing behind.
TEST_F(PatchTest, ADiskThatFillsDuringAWriteLeavesNothingPartial) {
  SmallDisk disk(tmp / "petit", "2m");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  l->dir = tmp / "petit/client";
  l->stateFile = tmp / "petit/state.json";
  const Versions v;
  stage(v.before, v.after);
  std::once_flag filled;
  route("/client/big.pak", [&, after = v.after](const ServedRequest& r) {
    std::call_once(filled, [&] { disk.fill(); });
    return staticFile(after, r);
  });
  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().message().starts_with("big.pak : ")) << m.error().message();
  EXPECT_TRUE(m.error().message().ends_with(" : disque plein")) << m.error().message();
  EXPECT_TRUE(m.error().is(errDiskFull));
  EXPECT_EQ(wholeFileRequests(), 0);
  EXPECT_EQ(readText(local("big.pak")), v.before);
  const auto left = listFiles(l->dir);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& f) { return f.ends_with(".part"); }));
}

// The publisher's side on its own: indexes for the large files only, kept when they are there
// already, gone with their file, and a description the launcher accepts.
TEST(PublishedIndexes, LargeFilesOnlySignedKeptAndRemoved) {
  test::TempDir tmp;
  const std::string www = tmp / "www";
  std::filesystem::create_directories(www);
  const std::string big = randomBytes(300 * 1024, 1), other = randomBytes(200 * 1024, 2);
  writeText(tmp / "big", big);
  writeText(tmp / "other", other);
  writeText(tmp / "small", "petit");
  const std::vector<publish::IndexedFile> all = {{tmp / "big", static_cast<std::int64_t>(big.size()), sha256Hex(big)},
                                                 {tmp / "other", static_cast<std::int64_t>(other.size()), sha256Hex(other)},
                                                 {tmp / "small", 5, sha256Hex("petit")}};
  const publish::IndexOptions opt{.minFileSize = 64 * 1024, .params = kParams, .share = 0.01};
  auto publishAll = [&](const std::vector<publish::IndexedFile>& files, const publish::IndexOptions& o) {
    auto r = publish::publishChunkIndexes(www, files, test::signer().key.privatePem, test::signer().pub, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    auto doc = verifyPatchInfo(readText(www + "/patch.json"), readText(www + "/patch.sig"), test::signer().pub);
    EXPECT_TRUE(doc.ok()) << doc.error().message();
    return doc.ok() ? *doc : PatchInfo{};
  };
  auto inode = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  PatchInfo doc = publishAll(all, opt);
  ASSERT_EQ(doc.Files.size(), 2u);
  for (const auto& e : doc.Files) {
    const std::string content = e.SHA256 == sha256Hex(big) ? big : other;
    EXPECT_EQ(e.Index, "patch/" + e.SHA256 + ".idx");
    const std::string bytes = readText(www + "/" + e.Index);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), e.IndexSize);
    EXPECT_EQ(sha256Hex(bytes), e.IndexSHA256);
    auto index = decodeChunkIndex(bytes);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->params, kParams);
    EXPECT_EQ(e.params(), kParams);
    EXPECT_EQ(hexOf(index->fileSha256), e.SHA256);
    EXPECT_LE(static_cast<double>(bytes.size()), 0.01 * static_cast<double>(content.size()));
    std::vector<std::uint32_t> lengths;
    for (const auto& c : index->chunks) lengths.push_back(c.length);
    EXPECT_EQ(lengths, chunkLengths(content, kParams));
  }
  const std::string bigIndex = www + "/patch/" + sha256Hex(big) + ".idx";

  // Published again: the same index, not written anew. Bounds that would make it too large
  // for its share are doubled until the largest.
  const auto before = inode(bigIndex);
  publishAll(all, opt);
  EXPECT_EQ(inode(bigIndex), before);
  doc = publishAll(all, publish::IndexOptions{.minFileSize = 64 * 1024, .params = kParams, .share = 0.00001});
  for (const auto& e : doc.Files) EXPECT_EQ(e.AvgChunk, kChunkAvgLargest);

  // A file that is no longer published takes its index along; with no large file left, the
  // description goes too.
  doc = publishAll({all[0], all[2]}, opt);
  ASSERT_EQ(doc.Files.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(www + "/patch/" + sha256Hex(other) + ".idx"));
  auto none = publish::publishChunkIndexes(www, {all[2]}, test::signer().key.privatePem, test::signer().pub, opt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->files, 0u);
  EXPECT_FALSE(std::filesystem::exists(www + "/patch.json"));
  EXPECT_FALSE(std::filesystem::exists(www + "/patch.sig"));
}

TEST(Sizes, FrenchFigures) {
  EXPECT_EQ(roomError(4'509'715'660, 1'181'116'007).message(), "espace disque insuffisant : il faut 4,2 Go, 1,1 Go libres");
  EXPECT_EQ(roomError(900 << 20, 120 << 20).message(), "espace disque insuffisant : il faut 900 Mo, 120 Mo libres");
  // What is needed is never shown smaller than it is, nor what is free larger.
  EXPECT_EQ(roomError((1 << 20) + 1, (1 << 20) - 1).message(), "espace disque insuffisant : il faut 1,1 Mo, 0,9 Mo libres");
  EXPECT_EQ(savedText(12 << 20, std::int64_t{1} << 30), " (12 Mo au lieu de 1 024 Mo)");
  EXPECT_EQ(savedText(300 << 10, 5 << 20), " (0,3 Mo au lieu de 5,0 Mo)");
  EXPECT_EQ(savedText(3000, 500 << 10), " (2,9 Ko au lieu de 500 Ko)");
}

}  // namespace
}  // namespace brindel
