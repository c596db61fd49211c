#include "selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "common/pki.h"
#include "launcher.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "settings.h"
#include "support/process.h"
#include "support/signer.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace brindel {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;
using test::Response;
using Version = std::array<std::int64_t, 4>;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// ---- versions ----

TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  const Case cases[] = {
      {"2026.10.29", Version{2026, 10, 29, 0}},
      {"1.2", Version{1, 2, 0, 0}},
      {"1.2.3.4", Version{1, 2, 3, 4}},
      {"010.+5", Version{10, 5, 0, 0}},
      {"9223372036854775807.0", Version{9223372036854775807, 0, 0, 0}},
      {"", std::nullopt},
      {"2026", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"2026..29", std::nullopt},
      {"2026.10.", std::nullopt},
      {".10.29", std::nullopt},
      {"2026.10.29b", std::nullopt},
      {"2026.-1.29", std::nullopt},
      {"2026.+.29", std::nullopt},
      {"2026.10.29 ", std::nullopt},
      {" 2026.10", std::nullopt},
      {"0x10.1", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << '"' << c.text << '"';
}

TEST(NewerVersion, Table) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"2026.10.30", "2026.10.29", true},
      {"2026.10.29", "2026.10.30", false},
      {"2026.10.29", "2026.10.29", false},
      {"2026.10.29.0", "2026.10.29", false},
      {"2026.10.29", "2026.10.29.0", false},
      {"2026.10.29.1", "2026.10.29", true},
      {"10.0", "9.99", true},   // numeric, not text order
      {"1.10", "1.9", true},
      {"2027.1", "2026.12.31.9", true},
      {"2026.10.29b", "1.0", false},  // an invalid side is never newer
      {"2.0", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// ---- signed description ----

using test::signer;

constexpr const char* kServer = "127.0.0.1:8443";

nlohmann::ordered_json validDoc() {
  return {{"version", "2026.10.30"},
          {"server", kServer},
          {"path", "launcher/2026.10.30/Brindel.exe"},
          {"size", 1234},
          {"sha256", std::string(64, 'a')}};
}

TEST(VerifyLauncherInfo, AcceptsAValidDescription) {
  const std::string doc = validDoc().dump();
  auto info = verifyLauncherInfo(doc, signer().sign(doc), signer().pub, kServer);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "2026.10.30");
  EXPECT_EQ(info->Server, kServer);
  EXPECT_EQ(info->Path, "launcher/2026.10.30/Brindel.exe");
  EXPECT_EQ(info->Size, 1234);
  EXPECT_EQ(info->SHA256, std::string(64, 'a'));
}

TEST(VerifyLauncherInfo, FieldRules) {
  struct Case {
    const char* key;
    nlohmann::ordered_json value;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"version", "2026", "version publiée invalide \"2026\""},
      {"version", "2026.10.29.1.2", "version publiée invalide \"2026.10.29.1.2\""},
      {"version", "2026..29", "version publiée invalide \"2026..29\""},
      {"version", "2026.10.29b", "version publiée invalide \"2026.10.29b\""},
      {"version", "2026.-10.29", "version publiée invalide \"2026.-10.29\""},
      {"server", "127.0.0.1:9443", "launcher publié pour \"127.0.0.1:9443\", celui-ci vise \"127.0.0.1:8443\""},
      {"server", "127.0.0.1:8443 ", "launcher publié pour \"127.0.0.1:8443 \", celui-ci vise \"127.0.0.1:8443\""},
      {"path", "Launcher/x.exe", "chemin du launcher refusé \"Launcher/x.exe\""},
      {"path", "launcher/x.EXE", "chemin du launcher refusé \"launcher/x.EXE\""},
      {"path", "launcher/", "chemin du launcher refusé \"launcher/\""},
      {"path", "launcher/../x.exe", "chemin du launcher refusé \"launcher/../x.exe\""},
      {"path", "launcher\\x.exe", "chemin du launcher refusé \"launcher\\\\x.exe\""},
      {"path", "x.exe", "chemin du launcher refusé \"x.exe\""},
      {"path", "launcher/2026/x.exe", ""},
      {"size", 0, "taille ou empreinte du launcher invalide"},
      {"size", -1, "taille ou empreinte du launcher invalide"},
      {"size", 67108865, "taille ou empreinte du launcher invalide"},
      {"size", 67108864, ""},
      {"size", 1, ""},
      {"sha256", std::string(63, 'a'), "taille ou empreinte du launcher invalide"},
      {"sha256", std::string(65, 'a'), "taille ou empreinte du launcher invalide"},
      {"sha256", std::string(63, 'a') + "g", "empreinte du launcher invalide"},
      {"sha256", std::string(64, 'A'), ""},  // passes here, never matches a download
  };
  for (const auto& c : cases) {
    auto doc = validDoc();
    doc[c.key] = c.value;
    const std::string body = doc.dump();
    auto info = verifyLauncherInfo(body, signer().sign(body), signer().pub, kServer);
    if (*c.want == '\0') {
      EXPECT_TRUE(info) << body << " : " << info.error().message();
    } else {
      ASSERT_FALSE(info) << body;
      EXPECT_EQ(info.error().message(), c.want) << body;
    }
  }
}

TEST(VerifyLauncherInfo, RulesApplyInOrder) {
  // A wrong server and a wrong version: the server is reported.
  auto doc = validDoc();
  doc["server"] = "autre:443";
  doc["version"] = "x";
  doc["size"] = 0;
  std::string body = doc.dump();
  auto info = verifyLauncherInfo(body, signer().sign(body), signer().pub, kServer);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "launcher publié pour \"autre:443\", celui-ci vise \"127.0.0.1:8443\"");

  // Unreadable and unsigned: the signature is reported.
  body = "{pas du json";
  info = verifyLauncherInfo(body, std::string(64, '\0'), signer().pub, kServer);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "signature du launcher publié invalide");
}

TEST(VerifyLauncherInfo, Signature) {
  const std::string doc = validDoc().dump();
  const std::string sig = signer().sign(doc);
  std::string flipped = sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  const auto other = pki::makeSigningKey();
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    std::string doc, sig;
  };
  const Case cases[] = {
      {"63 octets", doc, sig.substr(0, 63)},
      {"65 octets", doc, sig + "x"},
      {"vide", doc, ""},
      {"un bit changé", doc, flipped},
      {"saut de ligne ajouté après signature", doc + "\n", sig},
      {"autre clé", doc, *pki::sign(other->privatePem, doc)},
  };
  for (const auto& c : cases) {
    auto info = verifyLauncherInfo(c.doc, c.sig, signer().pub, kServer);
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().message(), "signature du launcher publié invalide") << c.what;
  }
}

TEST(VerifyLauncherInfo, StrictDecoding) {
  const std::string prefix = "description du launcher illisible : ";
  const std::string docs[] = {
      R"({"version":"2026.10.30","server":"127.0.0.1:8443","path":"launcher/x.exe","size":1,"sha256":"a","comment":"x"})",
      R"({"version":"2026.10.30","server":"127.0.0.1:8443","path":"launcher/x.exe","size":"1","sha256":"a"})",
      R"({"version":2026,"server":"127.0.0.1:8443","path":"launcher/x.exe","size":1,"sha256":"a"})",
      R"({"version":"2026.10.30","server":"127.0.0.1:8443","path":"launcher/x.exe","size":1.5,"sha256":"a"})",
      R"({"version":"2026.10.30")",
      R"([])",
  };
  for (const auto& body : docs) {
    auto info = verifyLauncherInfo(body, signer().sign(body), signer().pub, kServer);
    ASSERT_FALSE(info) << body;
    EXPECT_TRUE(info.error().message().starts_with(prefix)) << info.error().message();
    EXPECT_GT(info.error().message().size(), prefix.size()) << "the reader's own text follows";
  }

  // Keys match their field ignoring letter case; null leaves a field unset, which the
  // rules then refuse like an empty value.
  auto doc = validDoc();
  doc.erase("version");
  doc["VERSION"] = "2026.10.30";
  std::string body = doc.dump();
  auto info = verifyLauncherInfo(body, signer().sign(body), signer().pub, kServer);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "2026.10.30");

  doc = validDoc();
  doc["path"] = nullptr;
  body = doc.dump();
  info = verifyLauncherInfo(body, signer().sign(body), signer().pub, kServer);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "chemin du launcher refusé \"\"");
}

// ---- the swap ----

TEST(ReplaceExecutable, SwapsByRenames) {
  TempDir t;
  const std::string exe = t / "Brindel.exe";
  writeText(exe, "ancienne");
  writeText(exe + ".nouveau", "nouvelle");
  writeText(exe + ".ancien", "encore plus ancienne");  // left by an earlier swap
  ASSERT_FALSE(replaceExecutable(exe, exe + ".nouveau"));
  EXPECT_EQ(readText(exe), "nouvelle");
  EXPECT_EQ(readText(exe + ".ancien"), "ancienne");
  EXPECT_FALSE(exists(exe + ".nouveau"));
}

TEST(ReplaceExecutable, SecondRenameFailingPutsTheRunningBuildBack) {
  TempDir t;
  const std::string exe = t / "Brindel.exe";
  writeText(exe, "en cours");
  auto err = replaceExecutable(exe, t / "absent.nouveau");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errNotExist)) << err->message();
  EXPECT_EQ(readText(exe), "en cours");
  EXPECT_FALSE(exists(exe + ".ancien"));
}

TEST(ReplaceExecutable, FirstRenameFailingChangesNothing) {
  TempDir t;
  const std::string exe = t / "absent.exe";
  writeText(exe + ".nouveau", "nouvelle");
  ASSERT_TRUE(replaceExecutable(exe, exe + ".nouveau"));
  EXPECT_FALSE(exists(exe));
  EXPECT_EQ(readText(exe + ".nouveau"), "nouvelle");
}

// Whoever starts the launcher during a swap finds a whole build at its name, old or new.
TEST(ReplaceExecutable, TheNameAlwaysHoldsAWholeBuild) {
  TempDir t;
  const std::string exe = t / "Brindel";
  const std::string builds[] = {std::string(4096, 'a'), std::string(8192, 'b')};
  writeText(exe, builds[0]);
  std::atomic<bool> done = false;
  std::atomic<int> missing = 0, partial = 0, reads = 0;
  std::thread starter([&] {
    while (!done) {
      auto content = readFile(exe);
      if (!content) ++missing;
      else if (*content != builds[0] && *content != builds[1]) ++partial;
      ++reads;
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    writeText(exe + ".nouveau", builds[i % 2]);
    ASSERT_FALSE(replaceExecutable(exe, exe + ".nouveau"));
  }
  done = true;
  starter.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(readText(exe), builds[0]);
  EXPECT_EQ(readText(exe + ".ancien"), builds[1]);
}

TEST(CleanupOld, RemovesBothLeftoversAndToleratesNone) {
  TempDir t;
  const std::string exe = t / "Brindel.exe";
  writeText(exe, "en cours");
  writeText(exe + ".ancien", "a");
  writeText(exe + ".nouveau", "n");
  cleanupOld(exe);
  EXPECT_FALSE(exists(exe + ".ancien"));
  EXPECT_FALSE(exists(exe + ".nouveau"));
  EXPECT_EQ(readText(exe), "en cours");
  cleanupOld(exe);  // nothing left: no harm
  EXPECT_EQ(readText(exe), "en cours");
}

// ---- selfUpdate against a server ----

constexpr const char* kRunning = "2026.10.29";
constexpr const char* kBuildPath = "launcher/2026.10.30/Mon Brindel.exe";
constexpr const char* kBuildTarget = "/launcher/2026.10.30/Mon%20Brindel.exe";

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin);
    writeText(exe, "build en cours");
    l.log = Logger::memory();
    l.pub = signer().pub;
    l.progress = [this](std::int64_t done, std::int64_t total, const std::string& text) {
      progress.push_back({done, total, text});
    };
    timeouts.signedRefetchPause = 20ms;
    l.opts.timeouts = timeouts;
    srv.attach(l);
  }

  // A description of build under kBuildPath, for this server.
  nlohmann::ordered_json describe(const std::string& version, const std::string& build) {
    return {{"version", version},
            {"server", srv.address()},
            {"path", kBuildPath},
            {"size", static_cast<std::int64_t>(build.size())},
            {"sha256", sha256Hex(build)}};
  }
  void serveDescription(const nlohmann::ordered_json& doc) {
    const std::string body = doc.dump(2) + "\n";
    lastSig = signer().sign(body);
    route("/launcher.json", Response{.body = body});
    route("/launcher.sig", Response{.body = lastSig});
  }
  // Publishes build as version; the build is served as given by `served`.
  void publish(const std::string& version, const std::string& build, Response served) {
    serveDescription(describe(version, build));
    route(kBuildTarget, std::move(served));
  }
  void publish(const std::string& version, const std::string& build) {
    publish(version, build, Response{.body = build});
  }
  void route(const std::string& target, Response r) {
    std::lock_guard lock(mu);
    routes[target] = std::move(r);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) out.push_back(r.target);
    return out;
  }
  // What a failed check must leave: the running build untouched and no temporary file.
  void expectUnchanged() {
    EXPECT_EQ(readText(exe), "build en cours");
    EXPECT_FALSE(exists(exe + ".nouveau"));
    EXPECT_FALSE(exists(exe + ".ancien"));
  }

  TempDir t;
  const std::string bin = t / "jeu avec espace";
  const std::string exe = bin + "/Brindel.exe";
  Timeouts timeouts;
  std::string lastSig;
  std::mutex mu;
  std::map<std::string, Response> routes;
  test::TlsServer srv{[this](const test::ServedRequest& r) {
    std::lock_guard lock(mu);
    auto it = routes.find(r.target);
    return it == routes.end() ? Response{.status = 404} : it->second;
  }};
  Launcher l;
  struct Progress {
    std::int64_t done, total;
    std::string text;
    bool operator==(const Progress&) const = default;
  };
  std::vector<Progress> progress;
};

TEST_F(SelfUpdate, InstallsANewerBuild) {
  const std::string build(100'000, 'n');
  publish("2026.10.30", build);
  writeText(exe + ".ancien", "vieux reste");

  Status st = selfUpdate(l.source(), l.server, exe, kRunning);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is(errRelaunched));
  EXPECT_EQ(st->message(), "nouvelle version du launcher installée");
  EXPECT_EQ(progress, (std::vector<Progress>{{0, 100'000, "Mise à jour du launcher (version 2026.10.30)…"}}));
  EXPECT_EQ(l.log->lines(), std::vector<std::string>{"launcher mis à jour : 2026.10.29 -> 2026.10.30"});

  EXPECT_EQ(readText(exe), build);
  EXPECT_EQ(readText(exe + ".ancien"), "build en cours");
  EXPECT_FALSE(exists(exe + ".nouveau"));
  struct stat st_ {};
  ASSERT_EQ(::stat(exe.c_str(), &st_), 0);
  EXPECT_TRUE(st_.st_mode & S_IXUSR) << "the new build must stay executable";

  const auto reqs = srv.requests();
  ASSERT_EQ(targets(), (std::vector<std::string>{"/launcher.json", "/launcher.sig", kBuildTarget}));
  for (const auto& r : reqs) EXPECT_EQ(r.header("User-Agent"), userAgent()) << r.target;
}

TEST_F(SelfUpdate, NotNewerDoesNothingSilently) {
  for (const char* version : {"2026.10.29", "2026.10.29.0", "2026.10.28", "2025.12.31.99"}) {
    publish(version, "autre build");
    EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning)) << version;
  }
  // The running version defaults to the build's own.
  publish(std::string(settings::launcherVersion), "autre build");
  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe));

  EXPECT_TRUE(l.log->lines().empty());
  EXPECT_TRUE(progress.empty());
  for (const auto& target : targets()) EXPECT_NE(target, kBuildTarget);
  expectUnchanged();
}

TEST_F(SelfUpdate, RefusedDownloadsLeaveNoTrace) {
  const std::string build = "nouveau build";
  const std::string refused = "mise à jour du launcher : launcher reçu différent de sa description signée : refusé";
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string want;  // the log line
  };
  const Case cases[] = {
      {"un octet de plus", [&] { publish("2026.10.30", build, Response{.body = build + "x"}); }, refused},
      {"un octet de moins", [&] { publish("2026.10.30", build, Response{.body = build.substr(1)}); }, refused},
      {"beaucoup plus", [&] { publish("2026.10.30", build, Response{.body = build + std::string(1 << 20, 'x')}); },
       refused},
      {"même taille, autre contenu",
       [&] { publish("2026.10.30", build, Response{.body = std::string(build.size(), 'z')}); }, refused},
      {"empreinte en majuscules",
       [&] {
         auto doc = describe("2026.10.30", build);
         doc["sha256"] = toUpperUnicode(sha256Hex(build));
         serveDescription(doc);
         route(kBuildTarget, Response{.body = build});
       },
       refused},
      {"HTTP 500", [&] { publish("2026.10.30", build, Response{.status = 500}); },
       "mise à jour du launcher : launcher : HTTP 500"},
      {"HTTP 404", [&] { publish("2026.10.30", build, Response{.status = 404}); },
       "mise à jour du launcher : launcher : HTTP 404"},
  };
  for (const auto& c : cases) {
    l.log = Logger::memory();
    c.setUp();
    EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning)) << c.what;
    EXPECT_EQ(l.log->lines(), std::vector<std::string>{c.want}) << c.what;
    expectUnchanged();
  }
}

TEST_F(SelfUpdate, CutDownloadIsLoggedAndRemoved) {
  const std::string build(200'000, 'n');
  publish("2026.10.30", build, Response{.body = build, .closeAfter = 50'000});
  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning));
  const auto lines = l.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("mise à jour du launcher : ")) << lines[0];
  expectUnchanged();
}

TEST_F(SelfUpdate, DescriptionFailures) {
  const std::string build = "nouveau build";
  const std::string body = describe("2026.10.30", build).dump();
  const std::string sig = signer().sign(body);
  auto other = describe("2026.10.30", build);
  other["server"] = "203.0.113.7:443";
  const std::string otherBody = other.dump();
  struct Case {
    const char* what;
    Response json, signature;
    std::string want;  // the log line; empty: none
    bool fetchedAgain = false;  // a signature that fails is fetched again once, with its document
  };
  const Case cases[] = {
      {"pas de launcher publié", Response{.status = 404}, Response{.body = sig}, ""},
      {"launcher.json en erreur", Response{.status = 503}, Response{.body = sig},
       "mise à jour du launcher : launcher.json : HTTP 503"},
      {"launcher.json trop long", Response{.body = std::string(4097, ' ')}, Response{.body = sig},
       "mise à jour du launcher : launcher.json : plus de 4096 octets"},
      {"launcher.sig absent", Response{.body = body}, Response{.status = 404},
       "mise à jour du launcher : launcher.sig : HTTP 404"},
      {"signature de 65 octets", Response{.body = body}, Response{.body = sig + "x"},
       "mise à jour du launcher : launcher.sig : plus de 64 octets"},
      {"signature de 63 octets", Response{.body = body}, Response{.body = sig.substr(0, 63)},
       "mise à jour du launcher refusée : signature du launcher publié invalide", true},
      {"signé pour un autre serveur", Response{.body = otherBody}, Response{.body = signer().sign(otherBody)},
       "mise à jour du launcher refusée : launcher publié pour \"203.0.113.7:443\", celui-ci vise " +
           quote(srv.address())},
  };
  for (const auto& c : cases) {
    l.log = Logger::memory();
    route("/launcher.json", c.json);
    route("/launcher.sig", c.signature);
    route(kBuildTarget, Response{.body = build});
    const auto before = targets().size();
    EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning)) << c.what;
    std::vector<std::string> want;
    if (c.fetchedAgain)
      want.push_back("launcher.sig ne correspond pas à launcher.json : nouvel essai dans un instant (publication en "
                     "cours sur le serveur ?)");
    if (!c.want.empty()) want.push_back(c.want);
    EXPECT_EQ(l.log->lines(), want) << c.what;
    if (c.fetchedAgain) {
      const auto all = targets();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                (std::vector<std::string>{"/launcher.json", "/launcher.sig", "/launcher.json", "/launcher.sig"}))
          << c.what;
    }
    expectUnchanged();
  }
  // No case got as far as the build.
  for (const auto& target : targets()) EXPECT_NE(target, kBuildTarget);
}

TEST_F(SelfUpdate, LeftoversGoAtEveryStart) {
  for (const char* running : {kRunning, "pas une version"}) {
    writeText(exe + ".ancien", "a");
    writeText(exe + ".nouveau", "n");
    EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, running));  // nothing published
    expectUnchanged();
  }
  EXPECT_TRUE(l.log->lines().empty());
}

TEST_F(SelfUpdate, WithoutAValidOwnVersionNothingIsAsked) {
  publish("2026.10.30", "nouveau build");
  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, "2026"));
  EXPECT_TRUE(targets().empty());
  expectUnchanged();
}

TEST_F(SelfUpdate, UnwritableFolderIsOneLineAndTheRunningBuildStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "as root, folder permissions do not bind";
  publish("2026.10.30", "nouveau build");
  ASSERT_EQ(::chmod(bin.c_str(), 0555), 0);
  Status st = selfUpdate(l.source(), l.server, exe, kRunning);
  ::chmod(bin.c_str(), 0755);
  EXPECT_FALSE(st);
  const auto lines = l.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The lock beside the executable cannot be created either: that is the line.
  EXPECT_TRUE(lines[0].starts_with("mise à jour du launcher : ouverture de " + exe + ".")) << lines[0];
  expectUnchanged();
}

TEST_F(SelfUpdate, FailedSwapKeepsTheRunningBuild) {
  publish("2026.10.30", "nouveau build");
  // A folder where the old build should go makes the first rename fail.
  writeText(exe + ".ancien/occupé", "x");
  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning));
  const auto lines = l.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("mise à jour du launcher : remplacement impossible : ")) << lines[0];
  EXPECT_EQ(readText(exe), "build en cours");
  EXPECT_FALSE(exists(exe + ".nouveau"));
}

// Two base folders can share one executable: the launcher that holds the lock beside it does
// the update; another one leaves its files alone and runs this time with the build it has.
TEST_F(SelfUpdate, OnlyTheLockHolderTouchesTheFilesBesideTheExecutable) {
  auto other = FileLock::tryAcquire(exe + ".verrou");
  ASSERT_TRUE(other) << other.error().message();
  writeText(exe + ".nouveau", "le téléchargement de l'autre");

  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning));  // nothing published
  EXPECT_TRUE(l.log->lines().empty());

  publish("2026.10.30", "nouveau build");
  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning));
  EXPECT_EQ(l.log->lines(), std::vector<std::string>{"mise à jour du launcher reportée : un autre launcher s'en "
                                                     "occupe déjà (" + exe + ")"});
  EXPECT_EQ(readText(exe + ".nouveau"), "le téléchargement de l'autre");
  EXPECT_EQ(readText(exe), "build en cours");
  for (const auto& target : targets()) EXPECT_NE(target, kBuildTarget);

  // Once the other has let go, this one updates and keeps the lock until the restart.
  other->release();
  Status st = selfUpdate(l.source(), l.server, exe, kRunning);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is(errRelaunched));
  EXPECT_EQ(readText(exe), "nouveau build");
  auto during = FileLock::tryAcquire(exe + ".verrou");
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().is(errLockBusy));
  releaseHeldLocks();
  EXPECT_TRUE(FileLock::tryAcquire(exe + ".verrou"));
}

class SelfUpdateDeadlines : public SelfUpdate {
  void SetUp() override {
    timeouts.launcherInfoFetch = 300ms;
    timeouts.launcherDownload = 300ms;
    SelfUpdate::SetUp();
  }
};

TEST_F(SelfUpdateDeadlines, BoundTheCheckAndTheDownload) {
  const std::string build(100'000, 'n');
  // The signature comes too late: the deadline is shared with the description's fetch.
  publish("2026.10.30", build);
  route("/launcher.sig", Response{.body = lastSig, .delay = 2s});
  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning));
  ASSERT_EQ(l.log->lines().size(), 1u);
  EXPECT_TRUE(l.log->lines()[0].starts_with("mise à jour du launcher : ")) << l.log->lines()[0];
  expectUnchanged();

  // A transfer that stops half-way without closing.
  l.log = Logger::memory();
  publish("2026.10.30", build, Response{.body = build, .stallAfter = 1000});
  EXPECT_FALSE(selfUpdate(l.source(), l.server, exe, kRunning));
  ASSERT_EQ(l.log->lines().size(), 1u);
  EXPECT_TRUE(l.log->lines()[0].starts_with("mise à jour du launcher : ")) << l.log->lines()[0];
  expectUnchanged();
}

// ---- brindel-publish launcher ----

TEST(PublishLauncher, WritesABuildThatLaunchersAccept) {
  TempDir t;
  const std::string www = t / "www";
  const std::string build = "un launcher construit";
  writeText(t / "bin/Brindel", build);  // built without the extension: published as Brindel.exe
  auto r = test::run({BRINDEL_TEST_PUBLISH, "launcher", "--keys", BRINDEL_TEST_PKI_DIR, "--exe", t / "bin/Brindel",
                      "--version", "2026.11.2", "--server", "jeu.example:443", "--out", www});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto pem = readFile(std::string(BRINDEL_TEST_PKI_DIR) + "/public.pem");
  ASSERT_TRUE(pem);
  auto pub = parsePublicKey(*pem);
  ASSERT_TRUE(pub);
  auto info = verifyLauncherInfo(readText(www + "/launcher.json"), readText(www + "/launcher.sig"), *pub,
                                 "jeu.example:443");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "2026.11.2");
  EXPECT_EQ(info->Path, "launcher/2026.11.2/Brindel.exe");
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(build.size()));
  EXPECT_EQ(info->SHA256, sha256Hex(build));
  EXPECT_EQ(readText(www + "/" + info->Path), build);
  EXPECT_FALSE(exists(www + "/" + info->Path + ".part"));

  // A name that already ends in ".exe" is kept.
  writeText(t / "bin/Mon-Launcher.exe", build);
  r = test::run({BRINDEL_TEST_PUBLISH, "launcher", "--keys", BRINDEL_TEST_PKI_DIR, "--exe",
                 t / "bin/Mon-Launcher.exe", "--version", "2026.11.3", "--server", "jeu.example:443", "--out", www});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(www + "/launcher/2026.11.3/Mon-Launcher.exe"));
}

TEST(PublishLauncher, RefusesWhatLaunchersWouldRefuse) {
  TempDir t;
  writeText(t / "Brindel.exe", "x");
  writeText(t / "vide.exe", "");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  auto with = [&](const std::string& exe, const std::string& version, const std::string& server) {
    return std::vector<std::string>{BRINDEL_TEST_PUBLISH, "launcher", "--keys", BRINDEL_TEST_PKI_DIR, "--exe", exe,
                                    "--version", version, "--server", server, "--out", t / "www"};
  };
  const Case cases[] = {
      {"version d'un seul nombre", with(t / "Brindel.exe", "2026", "jeu.example:443"), 1},
      {"version avec une lettre", with(t / "Brindel.exe", "2026.1b", "jeu.example:443"), 1},
      {"serveur sans port", with(t / "Brindel.exe", "2026.1", "jeu.example"), 1},
      {"build vide", with(t / "vide.exe", "2026.1", "jeu.example:443"), 1},
      {"build absent", with(t / "absent.exe", "2026.1", "jeu.example:443"), 1},
      {"clés absentes",
       {BRINDEL_TEST_PUBLISH, "launcher", "--keys", t / "pas-de-cles", "--exe", t / "Brindel.exe", "--version",
        "2026.1", "--server", "jeu.example:443", "--out", t / "www"},
       1},
      {"option manquante", {BRINDEL_TEST_PUBLISH, "launcher", "--exe", t / "Brindel.exe"}, 2},
  };
  for (const auto& c : cases) {
    auto r = test::run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("brindel-publish launcher : ")) << c.what << "\n" << r.err;
    EXPECT_FALSE(exists(t / "www/launcher.json")) << c.what;
  }
}

}  // namespace
}  // namespace brindel
