#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "content/archive.h"
#include "content/archive_stream.h"
#include "content_fixture.h"

namespace brindel {
namespace {

using test::ClientFile;
using test::listFiles;
using test::readText;
using test::Response;
using test::ServedRequest;
using test::writeText;
using test::ZipEntry;

Manifest manifestOfVersion(std::int64_t v) {
  Manifest m;
  m.Version = v;
  return m;
}

std::string describe(std::int64_t version, const std::string& path, std::int64_t size, const std::string& sha,
                     const std::string& extra = "") {
  return fmt::format(R"({{"manifest_version":{},"path":"{}","size":{},"sha256":"{}"{}}})", version, path, size, sha,
                     extra);
}

class ArchiveTest : public test::ContentFixture {};

TEST_F(ArchiveTest, VerifyArchiveInfo) {
  const std::string sha(64, 'a');
  const Manifest m = manifestOfVersion(3);
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // empty: accepted
    std::optional<std::string> sig = std::nullopt;
  };
  const Case cases[] = {
      {"accepted", describe(3, "packs/2026/client.zip", 4'294'967'296, std::string(64, 'A')), ""},
      {"short signature", describe(3, "packs/client.zip", 10, sha), "signature de l'archive invalide",
       std::string(63, 's')},
      {"signature of other bytes", describe(3, "packs/client.zip", 10, sha), "signature de l'archive invalide",
       std::string("autre")},
      {"unknown key", describe(3, "packs/client.zip", 10, sha, R"(,"comment":1)"),
       "description de l'archive illisible : "},
      {"older manifest version", describe(2, "packs/client.zip", 10, sha),
       "archive de la version 2, manifeste en version 3"},
      {"folder in capitals", describe(3, "Packs/client.zip", 10, sha), R"(chemin d'archive refusé "Packs/client.zip")"},
      {"extension in capitals", describe(3, "packs/client.ZIP", 10, sha),
       R"(chemin d'archive refusé "packs/client.ZIP")"},
      {"folder alone", describe(3, "packs/", 10, sha), R"(chemin d'archive refusé "packs/")"},
      {"climbing out", describe(3, "packs/../client.zip", 10, sha), R"(chemin d'archive refusé "packs/../client.zip")"},
      {"empty archive", describe(3, "packs/client.zip", 0, sha), "taille ou empreinte d'archive invalide"},
      {"over 4 GiB", describe(3, "packs/client.zip", 4'294'967'297, sha), "taille ou empreinte d'archive invalide"},
      {"short digest", describe(3, "packs/client.zip", 10, std::string(63, 'a')),
       "taille ou empreinte d'archive invalide"},
      {"digest not hexadecimal", describe(3, "packs/client.zip", 10, std::string(63, 'a') + "g"),
       "empreinte d'archive invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sig = c.sig ? (*c.sig == "autre" ? sign("autre") : *c.sig) : sign(c.doc);
    auto a = verifyArchiveInfo(c.doc, sig, l->pub, m);
    if (c.want.empty()) {
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->Path, "packs/2026/client.zip");
      EXPECT_EQ(a->Size, 4'294'967'296);
      continue;
    }
    ASSERT_FALSE(a.ok());
    if (c.want.ends_with(": ")) EXPECT_TRUE(a.error().message().starts_with(c.want)) << a.error().message();
    else EXPECT_EQ(a.error().message(), c.want);
  }
}

TEST_F(ArchiveTest, DescriptionNotOffered) {
  const Manifest m = manifestOfVersion(1);
  auto none = archiveInfo(l->source(), m);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(errNoArchive));
  EXPECT_EQ(targets(), std::vector<std::string>{"/archive.json"});

  // A description without its signature is a failure, not "nothing offered".
  serve("/archive.json", Response{.body = describe(1, "packs/client.zip", 10, std::string(64, 'a'))});
  auto noSig = archiveInfo(l->source(), m);
  ASSERT_FALSE(noSig.ok());
  EXPECT_FALSE(noSig.error().is(errNoArchive));
  EXPECT_EQ(noSig.error().message(), "archive.sig : HTTP 404");
}

// The archive's name is free as soon as removeArchiveFile returns; the file set aside goes on a
// thread of its own, and so does one left by a process that ended before its removal did.
TEST_F(ArchiveTest, RemovalSetsTheArchiveAside) {
  const std::string part = archiveFile(l->dir), aside = part + std::string(kArchiveAsideSuffix);
  for (const bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "a leftover set aside earlier" : "the archive");
    if (leftover) writeText(aside, "reste d'un lancement interrompu");
    else {
      writeText(part, std::string(100'000, 'z'));
      writeText(part + std::string(kArchiveRecordSuffix), "enregistrement");
    }
    removeArchiveFile(l->dir);
    EXPECT_FALSE(linkStatus(part).ok());
    EXPECT_FALSE(linkStatus(part + std::string(kArchiveRecordSuffix)).ok());
    finishArchiveRemoval();
    EXPECT_FALSE(linkStatus(aside).ok());
  }
}

// The archive served with or without range support, recording what the launcher asked for.
struct RangeServer {
  enum class Mode { honour, ignore, status };
  Mode mode = Mode::honour;
  int status = 200;
  std::string blob;
  std::optional<std::size_t> closeAfter;

  Response operator()(const ServedRequest& r) const {
    Response resp;
    if (mode == Mode::status) {
      resp.status = status;
      return resp;
    }
    auto range = r.header("Range");
    if (mode == Mode::honour && range) {
      const auto from = std::stoull(range->substr(std::string("bytes=").size()));
      resp.status = 206;
      resp.headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", from, blob.size() - 1, blob.size())}};
      resp.body = blob.substr(from);
    } else {
      resp.body = blob;
    }
    resp.closeAfter = closeAfter;
    return resp;
  }
};

TEST_F(ArchiveTest, DownloadResumes) {
  std::mt19937 rng(7);
  std::string blob(5000, '\0');
  for (auto& ch : blob) ch = static_cast<char>(rng());
  const std::string garbage(6000, 'g');

  // What stands beside the partial file: the record of the archive described now, of another
  // one (republished since), or nothing (lost, or left by an older build).
  enum class Rec { same, other, none };
  struct Case {
    const char* name;
    std::string partial;  // left by an earlier run
    Rec rec;
    RangeServer srv;
    std::string want;                 // empty: success
    std::optional<std::string> range; // the Range header asked for
    std::vector<std::int64_t> firstBytes;
    std::optional<std::size_t> leftSize;  // the file after a failure (none: deleted)
    std::string sha = {};                 // described digest (default: the blob's)
  };
  using M = RangeServer::Mode;
  const Case cases[] = {
      {"resumed with 206", blob.substr(0, 1000), Rec::same, {M::honour, 200, blob}, "", "bytes=1000-", {1000}},
      {"range ignored, 200 restarts", blob.substr(0, 1000), Rec::same, {M::ignore, 200, blob}, "", "bytes=1000-",
       {1000, 0}},
      {"partial as large as described", garbage.substr(0, 5000), Rec::same, {M::honour, 200, blob}, "", std::nullopt,
       {0}},
      {"partial larger than described", garbage, Rec::same, {M::honour, 200, blob}, "", std::nullopt, {0}},
      {"partial of an archive republished since", garbage.substr(0, 1000), Rec::other, {M::honour, 200, blob}, "",
       std::nullopt, {0}},
      {"partial without its record", blob.substr(0, 1000), Rec::none, {M::honour, 200, blob}, "", std::nullopt, {0}},
      {"one byte more than described", "", Rec::none, {M::ignore, 200, blob + "x"},
       "archive plus grande qu'annoncé : refusée", std::nullopt, {0}, std::nullopt},
      {"unexpected status keeps the partial file", blob.substr(0, 1000), Rec::same, {M::status, 500, blob},
       "archive : HTTP 500", "bytes=1000-", {1000}, 1000},
      {"206 to a request without range", "", Rec::none, {M::status, 206, blob}, "archive : HTTP 206", std::nullopt,
       {0}, std::nullopt},
      {"recorded partial whose bytes differ", garbage.substr(0, 1000), Rec::same, {M::honour, 200, blob},
       "archive reçue différente de sa description signée : refusée", "bytes=1000-", {1000}, std::nullopt},
      {"digest in capitals never matches", "", Rec::none, {M::honour, 200, blob},
       "archive reçue différente de sa description signée : refusée", std::nullopt, {0}, std::nullopt,
       toUpperUnicode(sha256Hex(blob))},
  };
  const std::string part = archiveFile(l->dir);
  const std::string record = part + std::string(kArchiveRecordSuffix);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(part);
    std::filesystem::remove(record);
    ArchiveInfo info{1, "packs/client.zip", 5000, c.sha.empty() ? sha256Hex(blob) : c.sha};
    if (!c.partial.empty()) writeText(part, c.partial);
    if (c.rec == Rec::same) writeText(record, archiveRecord(info));
    if (c.rec == Rec::other) writeText(record, archiveRecord({1, "packs/client.zip", 5000, sha256Hex(garbage)}));
    const auto before = server->requests().size();
    route("/packs/client.zip", c.srv);

    std::vector<std::int64_t> seen;
    auto got = downloadArchive(l->source(), part, info, [&](std::int64_t n) { seen.push_back(n); });

    const auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().header("Range"), c.range);
    ASSERT_GE(seen.size(), c.firstBytes.size());
    EXPECT_EQ(std::vector<std::int64_t>(seen.begin(), seen.begin() + c.firstBytes.size()), c.firstBytes);
    for (std::size_t i = c.firstBytes.size(); i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, part);
      EXPECT_EQ(readText(part), blob);
      EXPECT_EQ(readText(record), archiveRecord(info));
      EXPECT_EQ(seen.back(), 5000);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    auto st = statPath(part);
    EXPECT_EQ(st.ok(), c.leftSize.has_value());
    if (st.ok() && c.leftSize) {
      EXPECT_EQ(st->size, static_cast<std::int64_t>(*c.leftSize));
      EXPECT_EQ(readText(record), archiveRecord(info));
    } else {
      EXPECT_FALSE(statPath(record).ok()) << "a record without its archive file";
    }
    for (auto n : seen) EXPECT_LE(n, 5000);
  }
}

TEST_F(ArchiveTest, BrokenTransferResumesOnTheNextRun) {
  std::string blob(5000, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 31 + 7);
  const ArchiveInfo info{1, "packs/client.zip", 5000, sha256Hex(blob)};
  RangeServer srv{RangeServer::Mode::honour, 200, blob, 3000};
  route("/packs/client.zip", srv);

  auto first = downloadArchive(l->source(), archiveFile(l->dir), info, [](std::int64_t) {});
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(statPath(archiveFile(l->dir)).ok());
  EXPECT_EQ(statPath(archiveFile(l->dir))->size, 3000);

  srv.closeAfter.reset();
  route("/packs/client.zip", srv);
  std::vector<std::int64_t> seen;
  auto second = downloadArchive(l->source(), archiveFile(l->dir), info, [&](std::int64_t n) { seen.push_back(n); });
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(server->requests().back().header("Range"), std::optional<std::string>("bytes=3000-"));
  EXPECT_EQ(seen.front(), 3000);
  EXPECT_EQ(readText(*second), blob);

  // Broken again, then the archive is republished: the bytes held belong to the old one and
  // are dropped instead of being resumed.
  std::filesystem::remove(archiveFile(l->dir));
  srv.closeAfter = 3000;
  route("/packs/client.zip", srv);
  ASSERT_FALSE(downloadArchive(l->source(), archiveFile(l->dir), info, [](std::int64_t) {}).ok());
  std::string republished = blob;
  republished[10] ^= 1;
  const ArchiveInfo next{2, "packs/client.zip", 5000, sha256Hex(republished)};
  route("/packs/client.zip", RangeServer{RangeServer::Mode::honour, 200, republished});
  seen.clear();
  auto third = downloadArchive(l->source(), archiveFile(l->dir), next, [&](std::int64_t n) { seen.push_back(n); });
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(server->requests().back().header("Range"), std::nullopt);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(readText(*third), republished);
}

class Extract : public test::ContentFixture {
 protected:
  Result<std::vector<ManifestFile>> run(const std::vector<ZipEntry>& entries, const std::vector<ManifestFile>& missing,
                                        bool stored = false) {
    const std::string zip = tmp / "a.zip";
    std::string bytes = test::makeZip(tmp / "scratch.zip", entries, stored);
    // The zip writer refuses two entries of one name; "#" stands for the last letter of the second.
    for (auto pos = bytes.find("data/dup.tx#"); pos != std::string::npos; pos = bytes.find("data/dup.tx#", pos))
      bytes[pos + 11] = 't';
    writeText(zip, bytes);
    installed.clear();
    callers.clear();
    return extractFromArchive(l->dir, zip, missing, [&](const ManifestFile& f, const FileCacheEntry& e) {
      installed.push_back(f.Path);
      callers.insert(std::this_thread::get_id());
      auto want = cacheEntryFor(local(f.Path), f.SHA256);
      EXPECT_TRUE(want.ok());
      if (want.ok()) {
        EXPECT_EQ(e, *want);
      }
    });
  }
  static ManifestFile mf(const std::string& path, const std::string& content) {
    return {path, static_cast<std::int64_t>(content.size()), sha256Hex(content)};
  }
  std::vector<std::string> installed;
  std::set<std::thread::id> callers;
};

std::vector<std::string> paths(const std::vector<ManifestFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

TEST_F(Extract, InstallsWhatMatchesAndKeepsTheRest) {
  writeText(local("data/b.txt"), "ancien b");
  const std::vector<ManifestFile> missing = {mf("data/a.txt", "a"), mf("data/b.txt", "bon b"),
                                             mf("data/c.txt", "c"), mf("data/dup.txt", "deuxième"),
                                             mf("vide.dat", ""), mf("data/absent.txt", "x")};
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "deflate");
    std::filesystem::remove_all(l->dir);
    writeText(local("data/b.txt"), "ancien b");
    auto rest = run({{"data/", "", true},
                     {"data/a.txt", "a"},
                     {"data/b.txt", "faux b"},  // differs from the manifest
                     {"Data/C.txt", "c"},       // another letter case
                     {"data/dup.txt", "premier"},
                     {"data/dup.tx#", "deuxième"},  // renamed below: the later of two entries wins
                     {"vide.dat", ""},
                     {"extra/unlisted.txt", "pas demandé"}},
                    missing, stored);
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    EXPECT_EQ(paths(*rest), (std::vector<std::string>{"data/b.txt", "data/c.txt", "data/absent.txt"}));
    EXPECT_EQ(installed, (std::vector<std::string>{"data/a.txt", "data/dup.txt", "vide.dat"}));
    EXPECT_EQ(readText(local("data/a.txt")), "a");
    EXPECT_EQ(readText(local("data/dup.txt")), "deuxième");
    EXPECT_EQ(readText(local("data/b.txt")), "ancien b");
    EXPECT_EQ(listFiles(l->dir),
              (std::vector<std::string>{"data/a.txt", "data/b.txt", "data/dup.txt", "vide.dat"}));
  }
}

// Entries are extracted on several workers, yet the caller changes its cache without a lock:
// every call must come from its own thread, in the order of the missing list.
TEST_F(Extract, InstalledCallsInListOrderOnTheCallingThread) {
  std::vector<ZipEntry> entries;
  std::vector<ManifestFile> missing;
  std::vector<std::string> want, wantKept;
  for (int i = 0; i < 400; ++i) {
    const std::string path = fmt::format("d{}/f{:03}.bin", i % 7, i);
    // Larger entries early, so that later ones tend to finish first.
    const std::string content(i < 8 ? 300'000 : 10 + i, static_cast<char>('a' + i % 26));
    missing.push_back(mf(path, content));
    if (i % 37 == 5) {
      wantKept.push_back(path);  // absent from the archive
      continue;
    }
    entries.push_back({path, i % 53 == 9 ? content + "!" : content});
    if (i % 53 == 9) wantKept.push_back(path);  // differs from the manifest
    else want.push_back(path);
  }
  // The archive's own order is not the list's.
  std::reverse(entries.begin(), entries.end());
  auto rest = run(entries, missing, true);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(installed, want);
  EXPECT_EQ(paths(*rest), wantKept);
  EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(Extract, DamagedEntryIsKept) {
  const std::string content(4000, 'q');
  std::string zip = test::makeZip(tmp / "scratch.zip", {{"data/q.bin", content}}, true);
  // Flip one byte of the stored data: the CRC-32 check at the entry's end fails the copy.
  auto pos = zip.find(content.substr(0, 100));
  ASSERT_NE(pos, std::string::npos);
  zip[pos + 2000] = 'r';
  writeText(tmp / "a.zip", zip);
  ManifestFile f{"data/q.bin", 4000, sha256Hex(content)};
  auto rest = extractFromArchive(l->dir, tmp / "a.zip", {f}, [](const ManifestFile&, const FileCacheEntry&) {
    ADD_FAILURE() << "installed";
  });
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(paths(*rest), std::vector<std::string>{"data/q.bin"});
  EXPECT_TRUE(listFiles(l->dir).empty());
}

TEST_F(Extract, NotAZip) {
  writeText(tmp / "a.zip", "ceci n'est pas une archive");
  auto rest = extractFromArchive(l->dir, tmp / "a.zip", {mf("a.txt", "a")},
                                 [](const ManifestFile&, const FileCacheEntry&) { ADD_FAILURE(); });
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().message(), "ouverture de l'archive " + tmp / "a.zip" + " : ce n'est pas une archive zip");
  EXPECT_TRUE(statPath(tmp / "a.zip").ok());
}

// A local file header as a zip writer lays it out.
std::string localHeader(std::uint16_t flags, std::uint16_t method, std::uint32_t compressed, std::uint32_t size,
                        const std::string& name, const std::string& extra = "") {
  std::string h;
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(0x04034b50, 4);
  put(20, 2);
  put(flags, 2);
  put(method, 2);
  put(0, 4);  // time and date
  put(0, 4);  // CRC-32
  put(compressed, 4);
  put(size, 4);
  put(name.size(), 2);
  put(extra.size(), 2);
  return h + name + extra;
}

std::string zip64Extra(std::uint64_t size, std::uint64_t compressed) {
  std::string e = std::string("\x01\x00\x10\x00", 4);
  for (std::uint64_t v : {size, compressed})
    for (int i = 0; i < 8; ++i) e.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return e;
}

TEST(ZipLocalHeader, Parse) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t size, compressed;  // when accepted
    bool accepted;
  };
  const std::string big = zip64Extra(5'000'000'000, 4'000'000'000);
  const Case cases[] = {
      {"plain", localHeader(0, 8, 7, 12, "data/a.txt", std::string("ut\x05\0\x01\0\0\0\0", 9)), 12, 7, true},
      {"zip64 sizes after another extra block", localHeader(0, 0, 0xffffffff, 0xffffffff, "g.pak", std::string("ab\0\0", 4) + big),
       5'000'000'000, 4'000'000'000, true},
      {"zip64 marker without its block", localHeader(0, 0, 0xffffffff, 0xffffffff, "g.pak"), 0, 0, false},
      {"zip64 block too short", localHeader(0, 0, 0xffffffff, 0xffffffff, "g.pak", big.substr(0, 4) + "12345678"), 0,
       0, false},
      {"sizes in a data descriptor", localHeader(0x0008, 8, 0, 0, "a.txt"), 0, 0, false},
      {"cut inside the name", localHeader(0, 8, 7, 12, "data/a.txt").substr(0, 35), 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zipRecordAt(c.bytes), ZipRecord::localHeader);
    auto h = parseLocalHeader(c.bytes);
    ASSERT_EQ(h.ok(), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(h->compressedSize, c.compressed);
    EXPECT_EQ(h->headerSize, c.bytes.size());
  }
  EXPECT_EQ(zipRecordAt(std::string("PK\x01\x02", 4)), ZipRecord::directory);
  EXPECT_EQ(zipRecordAt("ceci"), ZipRecord::unknown);
}

// The archive arrives in pieces, as a download writes it; the follower installs behind it.
class Follow : public Extract {
 protected:
  // Writes bytes[0, upTo) in pieces of random sizes, announcing each; then `after` (a
  // restart, say) and the end of the download.
  std::vector<std::string> follow(const std::string& bytes, const std::vector<ManifestFile>& missing,
                                  std::size_t upTo, const std::function<void(ArchiveFollower&)>& after = {}) {
    const std::string part = archiveFile(l->dir);
    std::filesystem::remove(part);
    auto out = File::open(part, File::Mode::Truncate);
    EXPECT_TRUE(out.ok());
    ArchiveFollower follower(l->dir, part, missing);
    std::mt19937 rng(7);
    for (std::size_t at = 0; at < upTo;) {
      const std::size_t n = std::min<std::size_t>(upTo - at, 1 + rng() % 70'000);
      EXPECT_FALSE(out->write(std::string_view(bytes).substr(at, n)));
      at += n;
      follower.held(static_cast<std::int64_t>(at));
    }
    if (after) after(follower);
    auto got = follower.finish();
    EXPECT_EQ(got.size(), missing.size());
    std::vector<std::string> done;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i]) {
        done.push_back(missing[i].Path);
        auto st = linkStatus(local(missing[i].Path));
        EXPECT_TRUE(st.ok() && st->isRegular && st->size == got[i]->size) << missing[i].Path;
      }
    for (const auto& f : listFiles(l->dir)) EXPECT_FALSE(f.ends_with(".part")) << f;
    return done;
  }
};

TEST_F(Follow, InstallsEntriesAsTheirBytesLand) {
  std::mt19937 rng(3);
  std::string large(700'000, '\0');  // spans several buffers and several received pieces
  for (auto& c : large) c = static_cast<char>('a' + rng() % 4);
  const std::vector<ManifestFile> missing = {mf("data/a.txt", "a"),     mf("data/large.bin", large),
                                             mf("data/b.txt", "bon b"), mf("vide.dat", ""),
                                             mf("data/c.txt", "c"),     mf("data/absent.txt", "x")};
  const std::vector<ZipEntry> entries = {{"data/", "", true},          {"data/a.txt", "a"},
                                         {"data/large.bin", large},    {"data/b.txt", "faux b"},
                                         {"extra/unlisted.txt", "non"}, {"vide.dat", ""},
                                         {"Data/C.txt", "c"}};
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "deflate");
    const std::string zip = test::makeZip(tmp / "scratch.zip", entries, stored);
    const std::size_t largeEnd = zip.find("data/b.txt");  // the header after the large entry
    ASSERT_NE(largeEnd, std::string::npos);
    struct Case {
      const char* name;
      std::size_t upTo;
      std::vector<std::string> want;
      std::function<void(ArchiveFollower&)> after;
    };
    const Case cases[] = {
        {"whole archive", zip.size(), {"data/a.txt", "data/large.bin", "vide.dat"}},
        // The download breaks off inside the large entry: what arrived whole stays installed.
        {"cut inside an entry", largeEnd - 1'000, {"data/a.txt"}},
        // The server ignored the range and the file starts over: nothing more is read.
        {"started over", largeEnd - 1'000, {"data/a.txt"}, [](ArchiveFollower& f) { f.held(0); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(l->dir);
      writeText(local("data/b.txt"), "ancien b");
      auto after = c.after;
      if (c.upTo < zip.size())
        // The first entry is installed while the rest still downloads, not only at the end.
        after = [&, then = c.after](ArchiveFollower& f) {
          for (int i = 0; i < 500 && !statPath(local("data/a.txt")).ok(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          EXPECT_EQ(readText(local("data/a.txt")), "a");
          if (then) then(f);
        };
      EXPECT_EQ(follow(zip, missing, c.upTo, after), c.want);
      EXPECT_EQ(readText(local("data/b.txt")), "ancien b");
      for (const auto& f : missing)
        if (std::count(c.want.begin(), c.want.end(), f.Path)) {
          EXPECT_EQ(sha256Hex(readText(local(f.Path))), f.SHA256);
        }
    }
  }
}

// Local headers that cannot be followed leave every entry to the central directory.
TEST_F(Follow, UnfollowableArchivesInstallNothingEarly) {
  const std::vector<ManifestFile> missing = {mf("a.txt", "a"), mf("b.txt", "b")};
  std::string zip = test::makeZip(tmp / "scratch.zip", {{"a.txt", "a"}, {"b.txt", "b"}});
  std::string descriptor = zip;
  descriptor[6] = static_cast<char>(descriptor[6] | 0x08);  // sizes said to follow the data
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"data descriptor", descriptor}, {"not a zip", std::string("ceci n'est pas une archive")}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(l->dir);
    EXPECT_TRUE(follow(bytes, missing, bytes.size()).empty());
  }
}

}  // namespace
}  // namespace brindel
