#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "content/archive.h"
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

  struct Case {
    const char* name;
    std::string partial;  // left by an earlier run
    RangeServer srv;
    std::string want;                 // empty: success
    std::optional<std::string> range; // the Range header asked for
    std::vector<std::int64_t> firstBytes;
    std::optional<std::size_t> leftSize;  // the file after a failure (none: deleted)
    std::string sha = {};                 // described digest (default: the blob's)
  };
  using M = RangeServer::Mode;
  const Case cases[] = {
      {"resumed with 206", blob.substr(0, 1000), {M::honour, 200, blob}, "", "bytes=1000-", {1000}},
      {"range ignored, 200 restarts", blob.substr(0, 1000), {M::ignore, 200, blob}, "", "bytes=1000-", {1000, 0}},
      {"partial as large as described", garbage.substr(0, 5000), {M::honour, 200, blob}, "", std::nullopt, {0}},
      {"partial larger than described", garbage, {M::honour, 200, blob}, "", std::nullopt, {0}},
      {"one byte more than described", "", {M::ignore, 200, blob + "x"}, "archive plus grande qu'annoncé : refusée",
       std::nullopt, {0}, std::nullopt},
      {"unexpected status keeps the partial file", blob.substr(0, 1000), {M::status, 500, blob}, "archive : HTTP 500",
       "bytes=1000-", {1000}, 1000},
      {"206 to a request without range", "", {M::status, 206, blob}, "archive : HTTP 206", std::nullopt, {0}, std::nullopt},
      {"partial of an older archive", garbage.substr(0, 1000), {M::honour, 200, blob},
       "archive reçue différente de sa description signée : refusée", "bytes=1000-", {1000}, std::nullopt},
      {"digest in capitals never matches", "", {M::honour, 200, blob},
       "archive reçue différente de sa description signée : refusée", std::nullopt, {0}, std::nullopt,
       toUpperUnicode(sha256Hex(blob))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string part = archiveFile(l->dir);
    std::filesystem::remove(part);
    if (!c.partial.empty()) writeText(part, c.partial);
    const auto before = server->requests().size();
    route("/packs/client.zip", c.srv);
    ArchiveInfo info{1, "packs/client.zip", 5000, c.sha.empty() ? sha256Hex(blob) : c.sha};

    std::vector<std::int64_t> seen;
    auto got = downloadArchive(l->source(), archiveFile(l->dir), info, [&](std::int64_t n) { seen.push_back(n); });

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
      EXPECT_EQ(seen.back(), 5000);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    auto st = statPath(part);
    EXPECT_EQ(st.ok(), c.leftSize.has_value());
    if (st.ok() && c.leftSize) {
      EXPECT_EQ(st->size, static_cast<std::int64_t>(*c.leftSize));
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
    return extractFromArchive(l->dir, zip, missing, [&](const ManifestFile& f, const FileCacheEntry& e) {
      installed.push_back(f.Path);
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
    // Entries are extracted on several workers: the calls come in no set order.
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, (std::vector<std::string>{"data/a.txt", "data/dup.txt", "vide.dat"}));
    EXPECT_EQ(readText(local("data/a.txt")), "a");
    EXPECT_EQ(readText(local("data/dup.txt")), "deuxième");
    EXPECT_EQ(readText(local("data/b.txt")), "ancien b");
    EXPECT_EQ(listFiles(l->dir),
              (std::vector<std::string>{"data/a.txt", "data/b.txt", "data/dup.txt", "vide.dat"}));
  }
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

}  // namespace
}  // namespace brindel
