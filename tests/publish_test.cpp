// brindel-publish as the server owner runs it: the keys folder, a publication that the
// launcher's own verifiers accept, the refusals that name the offending file, the archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "content/archive.h"
#include "content/manifest.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "content/news.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::run;
using test::RunResult;
using test::TempDir;
using test::writeText;
using ::testing::HasSubstr;

RunResult publish(std::vector<std::string> args) {
  args.insert(args.begin(), BRINDEL_TEST_PUBLISH);
  return run(args);
}

RunResult init(const std::string& out, const std::string& game = "game.test", std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"init", "--out", out, "--files-host", "files.test", "--realm-host", "realm.test",
                                   "--game-host", game};
  args.insert(args.end(), extra.begin(), extra.end());
  return publish(args);
}

int mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Every file under root, relative, "/"-separated.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert(e.path().lexically_relative(root).generic_string());
  return out;
}

std::vector<std::string> certificateNames(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  std::vector<std::string> out;
  for (const char* host : {"files.test", "realm.test", "game.test", "other.test"})
    if (X509_check_host(cert.get(), host, 0, 0, nullptr) == 1) out.push_back(host);
  if (X509_check_ip_asc(cert.get(), "10.1.2.3", 0) == 1) out.push_back("10.1.2.3");
  return out;
}

// The generation a successful publication names in its last lines ("publication 000004").
std::string reportedGeneration(const std::string& out) {
  static const std::regex name("publication (\\d{6})");
  std::smatch m;
  return std::regex_search(out, m, name) ? m[1].str() : std::string();
}

// The generation that the link at www leads to.
std::string servedGeneration(const std::string& www) {
  std::error_code ec;
  if (!fs::is_symlink(www, ec)) return {};
  return fs::read_symlink(www, ec).filename().string();
}

TEST(PublishInit, CreatesPrivateMaterialOwnerOnlyAndNeverPrintsIt) {
  TempDir tmp;
  // The build runs init on a folder that is missing; a teacher may give one that exists, empty.
  for (const std::string& out : {tmp.path(), tmp / "build/pki"}) {
    SCOPED_TRACE(out);
    auto r = init(out, "game.test", {"--ip", "10.1.2.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("PRIVATE KEY")));
    EXPECT_EQ(mode(out + "/private"), 0700);
    for (const char* key : {"ca.key", "server.key", "signing.key"}) EXPECT_EQ(mode(out + "/private/" + key), 0600) << key;

    auto roots = parseRoots(readText(out + "/ca.crt"));
    ASSERT_TRUE(roots.ok());
    EXPECT_EQ(roots->count, 1);
    EXPECT_TRUE(parsePublicKey(readText(out + "/public.pem")).ok());
    const std::string chain = readText(out + "/server.crt");
    auto chained = parseRoots(chain);
    ASSERT_TRUE(chained.ok());
    EXPECT_EQ(chained->count, 2) << "server certificate followed by the authority";
    EXPECT_THAT(certificateNames(chain), ::testing::ElementsAre("files.test", "realm.test", "game.test", "10.1.2.3"));
    EXPECT_EQ(tree(out).count("private/ca.key.part"), 0u);
  }
}

TEST(PublishInit, NeverReplacesTheAuthorityOrSigningKeyWithoutForce) {
  TempDir tmp;
  const std::string out = tmp / "pki";
  ASSERT_EQ(init(out).status, 0);
  const std::string caKey = readText(out + "/private/ca.key");
  const std::string signing = readText(out + "/private/signing.key");
  const std::string serverCrt = readText(out + "/server.crt");

  // Run again as the build does: nothing changes.
  auto again = init(out);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readText(out + "/server.crt"), serverCrt);

  // New names: a new server certificate from the same authority, the keys kept.
  auto renamed = init(out, "other.test");
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(readText(out + "/private/ca.key"), caKey);
  EXPECT_EQ(readText(out + "/private/signing.key"), signing);
  EXPECT_THAT(certificateNames(readText(out + "/server.crt")),
              ::testing::ElementsAre("files.test", "realm.test", "other.test"));

  // Half a PKI is refused, and the key that is there stays.
  fs::remove(out + "/public.pem");
  auto partial = init(out);
  EXPECT_EQ(partial.status, 1);
  EXPECT_THAT(partial.err, HasSubstr("rien n'est remplacé"));
  EXPECT_EQ(readText(out + "/private/signing.key"), signing);

  auto forced = init(out, "game.test", {"--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(readText(out + "/private/signing.key"), signing);
  EXPECT_NE(readText(out + "/private/ca.key"), caKey);
  EXPECT_EQ(mode(out + "/private/signing.key"), 0600);
}

TEST(PublishCommandLine, MalformedLinesAreUsageErrors) {
  TempDir tmp;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"publier"},
      {"init", "--out", tmp / "x", "--files-host", "f", "--realm-host", "r"},
      {"init", "--out", tmp / "x", "--files-host", "f", "--realm-host", "r", "--game-host", "g", "--couleur", "bleu"},
      {"init", "--out", tmp / "x", "--files-host", "f", "--realm-host", "f", "--game-host", "g"},
      {"init", "--out", tmp / "x", "--files-host", "f", "--realm-host", "r", "--game-host", "g", "--ip", "1.2.3"},
      {"client", "--keys", "k", "--client", "c", "--out", "o", "--version", "0", "--exe", "korvo"},
      {"client", "--keys", "k", "--client", "c", "--out", "o", "--version", "3a", "--exe", "korvo"},
      {"client", "--keys", "k", "--client", "c", "--out", "o", "--version", "1", "--exe", "korvo", "--date", "hier"},
      {"sample-client", "--exe", "e", "--out", tmp / "s", "--files", "-1"},
  };
  for (const auto& args : cases) {
    auto r = publish(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_EQ(publish({"client", "--help"}).status, 0);
}

class PublishClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    auto r = init(keys_->path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string keys() { return keys_->path(); }

  RunResult sample(int extra) {
    const std::string bin = tmp_ / "bin/korvo-build";
    writeText(bin, "#!/bin/sh\nexit 0\n");
    return publish({"sample-client", "--exe", bin, "--out", src(), "--files", std::to_string(extra)});
  }
  RunResult client(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"client", "--keys", keys(), "--client", src(), "--out",
                                     www(),    "--version", version, "--exe", "korvo"};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }
  Result<Manifest> published() {
    auto pub = parsePublicKey(readText(keys() + "/public.pem"));
    if (!pub) return pub.error();
    return verifyManifest(readText(www() + "/manifest.json"), readText(www() + "/manifest.sig"), *pub);
  }
  std::string src() const { return tmp_ / "client"; }
  std::string www() const { return tmp_ / "www"; }

  TempDir tmp_;
  static TempDir* keys_;
};
TempDir* PublishClient::keys_ = nullptr;

TEST_F(PublishClient, PublicationVerifiesAndServesTheExactBytes) {
  auto made = sample(3);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "korvo\n");
  EXPECT_EQ(mode(src() + "/korvo"), 0755);
  EXPECT_THAT(readText(src() + "/data/lang/versions_fr.txt"), HasSubstr("\nlang,fr,"));
  writeText(src() + "/data/Élève/carte 1.txt", "non-ASCII name, space inside");
  // Left by the server owner: a publication never touches them.
  writeText(www() + "/annonce.txt", "Maintenance jeudi");
  writeText(www() + "/client/ancien.txt", "d'une version précédente");

  auto r = client("3", {"--date", "2026-01-02T03:04:05+01:00"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = published();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, 3);
  EXPECT_EQ(m->GeneratedAt, *parseRFC3339("2026-01-02T02:04:05Z"));
  EXPECT_EQ(m->ClientExe, "korvo");

  std::set<std::string> paths;
  for (const auto& f : m->Files) {
    paths.insert(f.Path);
    const std::string served = readText(www() + "/client/" + f.Path);
    EXPECT_EQ(served, readText(src() + "/" + f.Path)) << f.Path;
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(served.size())) << f.Path;
    EXPECT_EQ(f.SHA256, sha256Hex(served)) << f.Path;
  }
  EXPECT_EQ(paths, tree(src()));
  EXPECT_EQ(readText(www() + "/annonce.txt"), "Maintenance jeudi");
  EXPECT_EQ(readText(www() + "/client/ancien.txt"), "d'une version précédente");
  for (const auto& f : tree(www())) EXPECT_THAT(f, ::testing::Not(::testing::EndsWith(".part")));
  EXPECT_FALSE(fs::exists(www() + "/archive.json"));

  // The launchers installed version 3: an older publication would lock them all out.
  const std::string before = readText(www() + "/manifest.json");
  auto older = client("2");
  EXPECT_EQ(older.status, 1);
  EXPECT_THAT(older.err, HasSubstr("plus ancienne que la version 3"));
  auto backdated = client("3", {"--date", "2026-01-01T00:00:00Z"});
  EXPECT_EQ(backdated.status, 1);
  EXPECT_EQ(readText(www() + "/manifest.json"), before);
  auto newer = client("4");
  ASSERT_EQ(newer.status, 0) << newer.err;
  EXPECT_EQ(published()->Version, 4);
}

// What readers are served is one generation, switched in whole: the first publication moves
// the owner's real folder among the generations in the same step, unchanged files are shared
// between generations, and what a killed publisher left or the grace period let go is removed.
TEST_F(PublishClient, EachPublicationIsAGenerationSwitchedInWhole) {
  ASSERT_EQ(sample(3).status, 0);
  writeText(www() + "/annonce.txt", "Maintenance jeudi");
  ASSERT_EQ(client("1").status, 0);
  const std::string gens = www() + ".publications";
  ASSERT_TRUE(fs::is_symlink(www()));
  EXPECT_EQ(fs::read_symlink(www()), fs::path("www.publications/000002"));
  // The folder as it was is generation 1, marked as replaced; generation 2 holds it all too.
  EXPECT_EQ(readText(gens + "/000001/annonce.txt"), "Maintenance jeudi");
  EXPECT_TRUE(fs::exists(gens + "/000001.remplacee"));
  EXPECT_EQ(readText(www() + "/annonce.txt"), "Maintenance jeudi");

  // One changed file is the only one copied; the others are the previous generation's own.
  writeText(src() + "/data/lang/versions_fr.txt", "lang,fr,2\n");
  auto second = client("2");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("copiés : 1, repris tels quels : 5"));
  EXPECT_EQ(servedGeneration(www()), reportedGeneration(second.out));
  EXPECT_TRUE(fs::equivalent(gens + "/000002/client/korvo", gens + "/000003/client/korvo"));
  EXPECT_FALSE(fs::equivalent(gens + "/000002/client/data/lang/versions_fr.txt",
                              gens + "/000003/client/data/lang/versions_fr.txt"));
  EXPECT_EQ(readText(gens + "/000002/client/data/lang/versions_fr.txt").find("lang,fr,2"), std::string::npos);
  auto m = published();
  ASSERT_TRUE(m.ok()) << m.error().message();
  for (const auto& f : m->Files) EXPECT_EQ(sha256Hex(readText(www() + "/client/" + f.Path)), f.SHA256) << f.Path;

  // A killed publisher's leftovers, and generations replaced an hour ago.
  writeText(gens + "/.en-cours-0123/client/korvo", "à moitié");
  fs::create_symlink("www.publications/.en-cours-0123", gens + "/.lien-0123");
  writeText(gens + "/000009/manifest.json", "jamais servi");
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(gens + "/000001.remplacee", anHourAgo);
  fs::last_write_time(gens + "/000002.remplacee", anHourAgo);
  ASSERT_EQ(client("3").status, 0);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(gens)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"000003", "000003.remplacee", "000010", "verrou"}));
  EXPECT_EQ(servedGeneration(www()), "000010");
  EXPECT_EQ(readText(www() + "/annonce.txt"), "Maintenance jeudi");

  // No site: a switch in two steps cut between them (its mark left) resumes from the newest
  // generation; without the mark, the owner removed the site, and the next one starts afresh.
  auto news = [&] { return publish({"news", "add", "--out", www(), "--title", "Fête", "--date", "2026-10-29"}); };
  fs::remove(www());
  writeText(gens + "/bascule-en-cours", "");
  ASSERT_EQ(news().status, 0);
  EXPECT_TRUE(published().ok());
  EXPECT_FALSE(fs::exists(gens + "/bascule-en-cours"));
  fs::remove(www());
  ASSERT_EQ(news().status, 0);
  EXPECT_EQ(tree(www()), (std::set<std::string>{"nouveautes.json"}));
}

// One publication at a time per folder: the next one waits, then refuses naming the folder.
TEST_F(PublishClient, APublicationUnderWayMakesTheNextOneWaitThenRefuse) {
  ASSERT_EQ(sample(0).status, 0);
  ASSERT_EQ(client("1").status, 0);
  const std::string before = readText(www() + "/manifest.json");
  {
    auto held = FileLock::tryAcquire(www() + ".publications/verrou");
    ASSERT_TRUE(held) << held.error().message();
    const auto start = std::chrono::steady_clock::now();
    auto refused = client("2", {"--wait", "1"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("une autre publication est en cours dans " + fs::absolute(www()).string()));
    auto news = publish({"news", "add", "--out", www(), "--title", "Fête", "--wait", "0"});
    EXPECT_EQ(news.status, 1);
    EXPECT_THAT(news.err, HasSubstr("une autre publication est en cours dans"));
    EXPECT_EQ(readText(www() + "/manifest.json"), before);
    EXPECT_FALSE(fs::exists(www() + "/nouveautes.json"));
  }
  auto after = client("2", {"--wait", "1"});
  EXPECT_EQ(after.status, 0) << after.err;
}

// Two publications started together, round after round: whatever the order, what is served is
// one whole publication, the last one that reported success.
TEST_F(PublishClient, TwoPublicationsAtOnceNeverMix) {
  const std::string a = tmp_ / "arbre-a", b = tmp_ / "arbre-b";
  const std::string bin = tmp_ / "bin/korvo-build";
  writeText(bin, "#!/bin/sh\nexit 0\n");
  for (const auto& folder : {a, b})
    ASSERT_EQ(publish({"sample-client", "--exe", bin, "--out", folder, "--files", "300"}).status, 0);
  // Tree b differs from tree a in one file out of three.
  for (int i = 1; i <= 300; i += 3) writeText(b + fmt::format("/data/extra/{:05}.bin", i), fmt::format("b {}", i));
  auto pub = parsePublicKey(readText(keys() + "/public.pem"));
  ASSERT_TRUE(pub);
  int version = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Versions in either order, or the same one twice (the later switch wins).
    const int va = round == 3 ? version : version + round % 2, vb = round == 3 ? version : version + 1 - round % 2;
    RunResult ra, rb;
    auto run = [&](const std::string& folder, int v, RunResult& r) {
      r = publish({"client", "--keys", keys(), "--client", folder, "--out", www(), "--version", std::to_string(v),
                   "--exe", "korvo", "--archive", "--no-sync"});
    };
    std::thread ta(run, a, va, std::ref(ra)), tb(run, b, vb, std::ref(rb));
    ta.join();
    tb.join();
    version += 2;
    ASSERT_TRUE(ra.status == 0 || rb.status == 0) << ra.err << rb.err;
    for (const auto* r : {&ra, &rb}) {
      if (r->status != 0) {
        EXPECT_THAT(r->err, HasSubstr("déjà publiée")) << r->err;
      }
    }

    // The later success (the higher generation) is what is served, and it is whole.
    std::string last;
    const std::string* lastTree = nullptr;
    for (auto [r, folder] : {std::pair{&ra, &a}, std::pair{&rb, &b}})
      if (r->status == 0 && reportedGeneration(r->out) > last) {
        last = reportedGeneration(r->out);
        lastTree = folder;
      }
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(servedGeneration(www()), last);
    auto m = verifyManifest(readText(www() + "/manifest.json"), readText(www() + "/manifest.sig"), *pub);
    ASSERT_TRUE(m.ok()) << m.error().message();
    for (const auto& f : m->Files) {
      const std::string served = readText(www() + "/client/" + f.Path);
      EXPECT_EQ(sha256Hex(served), f.SHA256) << f.Path;
      EXPECT_EQ(served, readText(*lastTree + "/" + f.Path)) << f.Path;
    }
    auto info = verifyArchiveInfo(readText(www() + "/archive.json"), readText(www() + "/archive.sig"), *pub, *m);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(sha256Hex(readText(www() + "/" + info->Path)), info->SHA256);
  }
  for (const auto& e : fs::recursive_directory_iterator(www() + "/"))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

TEST_F(PublishClient, RefusesNamesTheLauncherCannotInstall) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> named;  // what the message must show
  };
  const std::vector<Case> cases = {
      {"reserved device name", {"data/con.txt"}, {quote("data/con.txt")}},
      {"colon", {"a:b"}, {quote("a:b")}},
      {"case collision", {"A.txt", "a.txt"}, {quote("A.txt"), quote("a.txt"), "casse"}},
      {"temporary name", {"data/x.part"}, {quote("data/x.part")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string folder = tmp / "client", out = tmp / "www";
    writeText(folder + "/korvo", "exe");
    for (const auto& f : c.files) writeText(folder + "/" + f, f);
    auto r = publish({"client", "--keys", keys(), "--client", folder, "--out", out, "--version", "1", "--exe", "korvo"});
    EXPECT_EQ(r.status, 1) << r.out;
    for (const auto& n : c.named) EXPECT_THAT(r.err, HasSubstr(n));
    EXPECT_TRUE(tree(out).empty()) << "nothing is written for a refused folder";
  }
}

TEST_F(PublishClient, RefusesSymlinksOversizedFilesAndAMissingExecutable) {
  ASSERT_EQ(sample(0).status, 0);
  fs::create_symlink(src() + "/korvo", src() + "/data/lien");
  auto r = client("1");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(quote("data/lien")));
  EXPECT_THAT(r.err, HasSubstr("lien symbolique"));
  fs::remove(src() + "/data/lien");

  // Sparse: costs no disk, and the limit is checked before anything is read.
  writeText(src() + "/data/gros.dat", "");
  fs::resize_file(src() + "/data/gros.dat", 2'147'483'649);
  auto big = client("1");
  EXPECT_EQ(big.status, 1);
  EXPECT_THAT(big.err, HasSubstr(quote("data/gros.dat")));
  fs::remove(src() + "/data/gros.dat");

  auto wrongCase = publish({"client", "--keys", keys(), "--client", src(), "--out", www(), "--version", "1", "--exe", "Korvo"});
  EXPECT_EQ(wrongCase.status, 1);
  EXPECT_THAT(wrongCase.err, HasSubstr(quote("Korvo")));
  EXPECT_TRUE(tree(www()).empty());
}

TEST_F(PublishClient, ArchiveHoldsExactlyTheManifestFiles) {
  ASSERT_EQ(sample(310).status, 0);
  writeText(src() + "/data/image.png", std::string(4096, 'p'));
  auto r = client("7", {"--archive"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = published();
  ASSERT_TRUE(m.ok()) << m.error().message();

  const std::string doc = readText(www() + "/archive.json");
  auto pub = parsePublicKey(readText(keys() + "/public.pem"));
  auto info = verifyArchiveInfo(doc, readText(www() + "/archive.sig"), *pub, *m);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(nlohmann::json::parse(doc).size(), 4u);
  EXPECT_EQ(info->Path, "packs/client-7.zip");
  const std::string zipPath = www() + "/" + info->Path;
  const std::string zipBytes = readText(zipPath);
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(zipBytes.size()));
  EXPECT_EQ(info->SHA256, sha256Hex(zipBytes));

  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err),
                                                    zip_discard);
  ASSERT_TRUE(za) << err;
  ASSERT_EQ(zip_get_num_entries(za.get(), 0), static_cast<zip_int64_t>(m->Files.size()));
  for (const auto& f : m->Files) {
    SCOPED_TRACE(f.Path);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(za.get(), f.Path.c_str(), 0, &st), 0);
    EXPECT_EQ(static_cast<std::int64_t>(st.size), f.Size);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(za.get(), st.index, 0), zip_fclose);
    ASSERT_TRUE(in);
    std::string content(static_cast<std::size_t>(st.size), '\0');
    ASSERT_EQ(zip_fread(in.get(), content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
    EXPECT_EQ(sha256Hex(content), f.SHA256);
    EXPECT_EQ(st.comp_method, f.Path == "data/image.png" ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
  }
}

// The news files as the owner edits them, read back with the launcher's own reading.
TEST(PublishNews, WritesWhatTheLauncherReadsAndRefusesWhatItWouldDrop) {
  TempDir tmp;
  const std::string www = tmp / "www";
  auto news = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "news");
    args.insert(args.end(), {"--out", www});
    return publish(args);
  };
  auto published = [&] {
    auto items = parseNews(readText(www + "/nouveautes.json"));
    EXPECT_TRUE(items) << readText(www + "/nouveautes.json");
    std::vector<std::pair<std::string, std::string>> out;
    if (items)
      for (const auto& n : *items) out.emplace_back(n.Titre, n.Date);
    return out;
  };

  auto help = publish({"news", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Utilisation : brindel-publish news", 0), 0u) << help.out;

  auto set = news({"announce", "--text", "  Maintenance jeudi 18 h  "});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(readText(www + "/annonce.txt"), "Maintenance jeudi 18 h\n");
  // Only the first line would be shown, and the owner would not know why.
  auto twoLines = news({"announce", "--text", "Ligne 1\nLigne 2"});
  EXPECT_EQ(twoLines.status, 1);
  EXPECT_THAT(twoLines.err, HasSubstr("une seule ligne"));
  // Over the launcher's byte limit it would show nothing at all.
  auto tooLong = news({"announce", "--text", std::string(1024, 'x')});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_THAT(tooLong.err, HasSubstr("1024 octets"));
  EXPECT_EQ(readText(www + "/annonce.txt"), "Maintenance jeudi 18 h\n");
  EXPECT_EQ(news({"announce"}).status, 2);
  for (int i = 0; i < 2; ++i) {  // clearing twice is not an error
    auto cleared = news({"announce", "--clear"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_FALSE(fs::exists(www + "/annonce.txt"));
  }

  // Added out of order, kept newest first; same day: the latest added first.
  for (auto [title, date] : std::vector<std::pair<std::string, std::string>>{
           {"Ouverture", "2026-10-01"}, {"Nouvelle carte", "2026-10-29"}, {"Tournoi", "2026-10-05"},
           {"  Correctif  ", "2026-10-05"}}) {
    auto r = news({"add", "--title", title, "--date", date});
    ASSERT_EQ(r.status, 0) << title << r.err;
  }
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(published(), (Items{{"Nouvelle carte", "2026-10-29"}, {"Correctif", "2026-10-05"},
                                {"Tournoi", "2026-10-05"}, {"Ouverture", "2026-10-01"}}));

  // Refusals name what is wrong and change nothing.
  const std::string before = readText(www + "/nouveautes.json");
  for (auto [args, named] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"add", "--title", "Fête", "--date", "2023-02-29"}, "date invalide \"2023-02-29\""},
           {{"add", "--title", "Fête", "--date", "2024-2-9"}, "date invalide \"2024-2-9\""},
           {{"add", "--title", " \t ", "--date", "2024-02-29"}, "titre vide"},
           {{"remove", "--number", "5"}, "--number"},
       }) {
    auto r = news(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
    EXPECT_THAT(r.err, HasSubstr(named));
  }
  EXPECT_EQ(readText(www + "/nouveautes.json"), before);

  auto removed = news({"remove", "--number", "2"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Correctif"));
  auto listed = news({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("annonce : aucune"));
  EXPECT_THAT(listed.out, HasSubstr("  1. 29/10/2026  Nouvelle carte\n  2. 05/10/2026  Tournoi\n  3. 01/10/2026  Ouverture\n"));

  // A list the launcher could not read is left alone rather than replaced.
  writeText(www + "/nouveautes.json", R"([{"titre": 5}])");
  auto broken = news({"add", "--title", "Fête", "--date", "2026-11-01"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("nouveautes.json"));
  EXPECT_EQ(readText(www + "/nouveautes.json"), R"([{"titre": 5}])");
}

// Twenty changes at once: each reads the list under the folder's lock, so none is lost.
TEST(PublishNews, TwentyAddsAtOnceAreAllKept) {
  TempDir tmp;
  const std::string www = tmp / "www";
  std::vector<RunResult> results(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      results[i] = publish({"news", "add", "--out", www, "--title", fmt::format("Nouvelle {}", i), "--date",
                            fmt::format("2026-10-{:02}", i + 1), "--no-sync"});
    });
  for (auto& t : threads) t.join();
  auto items = parseNews(readText(www + "/nouveautes.json"));
  ASSERT_TRUE(items);
  std::set<std::string> kept;
  for (const auto& n : *items) kept.insert(n.Titre);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    if (results[i].status == 0) {
      EXPECT_TRUE(kept.count(fmt::format("Nouvelle {}", i))) << i;
    }
  }
  EXPECT_EQ(items->size(), 20u);
}

}  // namespace
}  // namespace brindel
