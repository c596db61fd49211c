#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "game/config_xml.h"
#include "content/state.h"
#include "content/update.h"
#include "content_fixture.h"
#include "net/httpc.h"

namespace brindel {
namespace {

using test::ClientFile;
using test::listFiles;
using test::readText;
using test::Response;
using test::ServedRequest;
using test::writeText;

std::vector<ClientFile> numbered(int n, const std::string& prefix = "data/f") {
  std::vector<ClientFile> out;
  out.push_back({"game.exe", "MZ exécutable"});
  for (int i = 1; i < n; ++i) out.push_back({fmt::format("{}{:04}.txt", prefix, i), fmt::format("contenu {}", i)});
  return out;
}

std::int64_t totalSize(const std::vector<ClientFile>& files) {
  std::int64_t t = 0;
  for (const auto& f : files) t += static_cast<std::int64_t>(f.content.size());
  return t;
}

bool hasPart(const std::string& folder) {
  for (const auto& f : listFiles(folder))
    if (f.ends_with(".part")) return true;
  return false;
}

class UpdateTest : public test::ContentFixture {
 protected:
  // Progress counts in bytes of the manifest never go down, and the last call is complete.
  void expectSaneProgress(std::int64_t total) {
    EXPECT_FALSE(overlapped());
    std::int64_t last = -1;
    for (const auto& c : calls()) {
      if (c.total != total) continue;
      EXPECT_GE(c.done, last) << c.text;
      last = c.done;
    }
  }
  State savedState() {
    auto s = loadState(l->stateFile);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : State{};
  }
  void publishFiles(const std::vector<ClientFile>& files, std::int64_t version = 1) {
    publish(files, version);
    // Published names need escaping in addresses (a space, here).
    for (const auto& f : files)
      if (urlPath(f.path) != f.path) serve("/client/" + urlPath(f.path), Response{.body = f.content});
  }
};

TEST_F(UpdateTest, FreshInstallThenUnchangedRun) {
  auto files = numbered(5);
  files.push_back({"maps/carte 1.swf", "SWF"});
  publishFiles(files);
  writeText(local("notes.txt"), "à moi");
  State old;
  old.Files["old/gone.dat"] = {3, 1, std::string(64, 'a')};
  ASSERT_FALSE(saveState(l->stateFile, old));

  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, 1);
  for (const auto& f : files) EXPECT_EQ(readText(local(f.path)), f.content) << f.path;
  EXPECT_EQ(readText(local("notes.txt")), "à moi");
  EXPECT_FALSE(hasPart(l->dir));

  State s = savedState();
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.GeneratedAt, m->GeneratedAt);
  std::set<std::string> keys;
  for (const auto& [k, v] : s.Files) keys.emplace(k);
  std::set<std::string> want;
  for (const auto& f : files) want.insert(f.path);
  EXPECT_EQ(keys, want);

  auto t = texts();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "Vérification des fichiers… 6/6");
  EXPECT_EQ(t.back(), "6 fichiers vérifiés, 0 installés depuis l'archive, 6 téléchargés");
  int downloads = 0;
  for (const auto& text : t)
    if (text.starts_with(fmt::format("Téléchargement {}/6 : ", downloads + 1))) ++downloads;
  EXPECT_EQ(downloads, 6);
  EXPECT_EQ(calls().back().done, totalSize(files));
  expectSaneProgress(totalSize(files));
  EXPECT_EQ(l->log->lines(), std::vector<std::string>{"manifeste version 1 du 2026-05-01T12:00:00+02:00 : 6 fichiers"});
  EXPECT_EQ(requestsUnder("/client/"), 6);

  // The next run proves everything from the cache: no read, no request for a file.
  const auto before = server->requests().size();
  const std::int64_t hashed = hashedBytes();
  auto again = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(hashedBytes(), hashed);
  EXPECT_EQ(server->requests().size(), before + 2);
  EXPECT_EQ(texts().back(), "6 fichiers vérifiés, rien à télécharger");
  EXPECT_EQ(calls().back().done, totalSize(files));

  // A new version of one file, of the same size: the cache says the local copy is the old one,
  // so it is replaced without being read first.
  files[1].content = std::string(files[1].content.size(), 'n');
  publishFiles(files, 2);
  const std::int64_t hashedBefore = hashedBytes();
  auto next = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(hashedBytes(), hashedBefore);
  EXPECT_EQ(readText(local(files[1].path)), files[1].content);
  EXPECT_EQ(texts().back(), "6 fichiers vérifiés, 0 installés depuis l'archive, 1 téléchargés");
}

// The cached entries that still prove their file stay as they are; a stale one is replaced by
// the entry of the file hashed again, a bad file's by its download's, and paths the manifest
// no longer lists are dropped.
TEST_F(UpdateTest, VerificationMergesIntoAnExistingCache) {
  const auto files = numbered(4);
  publishFiles(files);
  for (const auto& f : files) writeText(local(f.path), f.content);
  writeText(local("data/f0002.txt"), std::string(files[2].content.size(), 'x'));
  auto entryOf = [&](const ClientFile& f) {
    auto e = cacheEntryFor(local(f.path), sha256Hex(f.content));
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : FileCacheEntry{};
  };
  State old;
  const FileCacheEntry kept = entryOf(files[0]);
  old.Files[files[0].path] = kept;
  old.Files[files[1].path] = {kept.Size, kept.ModTime - 1, sha256Hex(files[1].content)};  // stale time
  FileCacheEntry changed = entryOf(files[2]);  // the file changed since, same size
  changed.ModTime -= 1;
  old.Files[files[2].path] = changed;
  old.Files["old/gone.dat"] = {3, 1, std::string(64, 'a')};
  ASSERT_FALSE(saveState(l->stateFile, old));

  const std::int64_t hashed = hashedBytes();
  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(readText(local("data/f0002.txt")), files[2].content);
  EXPECT_EQ(hashedBytes() - hashed, totalSize(files) - static_cast<std::int64_t>(files[0].content.size()));
  EXPECT_EQ(requestsUnder("/client/"), 1);

  const State s = savedState();
  std::map<std::string, FileCacheEntry> got(s.Files.begin(), s.Files.end()), want;
  for (const auto& f : files) want[f.path] = entryOf(f);
  EXPECT_EQ(want[files[0].path], kept);
  EXPECT_EQ(got, want);
}

TEST_F(UpdateTest, BrokenDownload) {
  const std::string oldContent = "ancien contenu";
  const std::string newContent = "nouveau contenu";
  struct Case {
    const char* name;
    Response bad;
    std::string want;  // the end of the error, after the path
  };
  const Case cases[] = {
      {"not found", Response{.status = 404}, "HTTP 404"},
      {"one byte more", Response{.body = newContent + "!"},
       "fichier reçu différent du manifeste (taille ou SHA-256) : refusé"},
      {"one byte fewer", Response{.body = newContent.substr(1)},
       "fichier reçu différent du manifeste (taille ou SHA-256) : refusé"},
      {"other content", Response{.body = std::string(newContent.size(), 'x')},
       "fichier reçu différent du manifeste (taille ou SHA-256) : refusé"},
      {"cut in the middle", Response{.body = newContent, .closeAfter = 4}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(l->dir);
    std::filesystem::remove(l->stateFile);
    // Version 1 is installed with the old bad.bin; version 2 changes it and adds two files.
    writeText(local("data/bad.bin"), oldContent);
    State installed;
    installed.Version = 1;
    installed.GeneratedAt = *parseRFC3339("2026-04-01T00:00:00Z");
    installed.Files["data/bad.bin"] = *cacheEntryFor(local("data/bad.bin"), sha256Hex(oldContent));
    ASSERT_FALSE(saveState(l->stateFile, installed));

    const std::vector<ClientFile> files = {{"game.exe", "MZ"}, {"data/a.txt", "a"}, {"data/bad.bin", newContent}};
    publishFiles(files, 2);
    Response bad = c.bad;
    bad.delay = std::chrono::milliseconds(300);  // the good files are in before it fails
    serve("/client/data/bad.bin", bad);

    auto m = Update(l->source(), l->dir, l->stateFile);
    ASSERT_FALSE(m.ok());
    const std::string msg = m.error().message();
    EXPECT_TRUE(msg.starts_with("data/bad.bin : ")) << msg;
    if (!c.want.empty()) {
      EXPECT_EQ(msg, "data/bad.bin : " + c.want);
    }
    EXPECT_FALSE(hasPart(l->dir));
    EXPECT_EQ(readText(local("data/bad.bin")), oldContent);

    State s = savedState();
    EXPECT_EQ(s.Version, 1);
    EXPECT_EQ(s.GeneratedAt, installed.GeneratedAt);
    EXPECT_TRUE(s.Files.count("game.exe"));
    EXPECT_TRUE(s.Files.count("data/a.txt"));
    EXPECT_FALSE(s.Files.count("data/bad.bin"));
  }
}

TEST_F(UpdateTest, FirstErrorStopsTheOtherDownloads) {
  const auto files = numbered(40);
  publishFiles(files);
  // The first two files asked for fail together once all sixteen workers are busy; every
  // other file hangs mid-body until the stop signal aborts it. A download started after the
  // first failure would show as a seventeenth request.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::string> failed;
  auto handler = [&](const ServedRequest& r) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    if (arrived > 2 && !failed.count(r.target)) return Response{.body = "contenu xx", .stallAfter = 2};
    failed.insert(r.target);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kDownloadWorkers; });
    return Response{.status = 404};
  };
  for (const auto& f : files) route("/client/" + f.path, handler);

  const auto start = std::chrono::steady_clock::now();
  auto m = Update(l->source(), l->dir, l->stateFile);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m.ok());
  const std::string msg = m.error().message();
  ASSERT_EQ(failed.size(), 2u);
  std::set<std::string> wanted;
  for (const auto& t : failed) wanted.insert(t.substr(std::string("/client/").size()) + " : HTTP 404");
  EXPECT_TRUE(wanted.count(msg)) << msg;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(requestsUnder("/client/"), kDownloadWorkers);
  EXPECT_FALSE(hasPart(l->dir));
  EXPECT_TRUE(listFiles(l->dir).empty());
  EXPECT_EQ(savedState().Version, 0);
  EXPECT_FALSE(overlapped());
}

TEST_F(UpdateTest, VerificationProgressEvery500Files) {
  const auto files = numbered(1234);
  publish(files);
  for (const auto& f : files) writeText(local(f.path), f.content);

  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<std::string> verification;
  for (const auto& t : texts())
    if (t.starts_with("Vérification")) verification.push_back(t);
  EXPECT_EQ(verification, (std::vector<std::string>{"Vérification des fichiers… 500/1234",
                                                    "Vérification des fichiers… 1000/1234",
                                                    "Vérification des fichiers… 1234/1234"}));
  EXPECT_EQ(texts().back(), "1234 fichiers vérifiés, rien à télécharger");
  EXPECT_EQ(calls().back().done, totalSize(files));
  expectSaneProgress(totalSize(files));
  EXPECT_EQ(requestsUnder("/client/"), 0);
  EXPECT_EQ(savedState().Files.size(), 1234u);
}

TEST_F(UpdateTest, ArchiveThresholdAndSoftFailures) {
  struct Case {
    const char* name;
    int missing;
    int archiveStatus;  // of archive.json
    int archiveRequests;
    std::vector<std::string> archiveLog;
  };
  const Case cases[] = {
      {"299 missing: no archive asked", 299, 404, 0, {}},
      {"300 missing, none offered: silent", 300, 404, 1, {}},
      {"300 missing, description fails: one line", 300, 500, 1,
       {"archive : archive.json : HTTP 500 (téléchargement fichier par fichier)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(l->dir);
    std::filesystem::remove(l->stateFile);
    l->log = Logger::memory();
    const auto before = server->requests().size();
    const auto files = numbered(c.missing);
    publish(files);
    serve("/archive.json", Response{.status = c.archiveStatus});

    auto m = Update(l->source(), l->dir, l->stateFile);
    ASSERT_TRUE(m.ok()) << m.error().message();
    int archiveRequests = 0, sigRequests = 0;
    auto all = server->requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      archiveRequests += all[i].target == "/archive.json";
      sigRequests += all[i].target == "/archive.sig";
    }
    EXPECT_EQ(archiveRequests, c.archiveRequests);
    EXPECT_EQ(sigRequests, 0);
    std::vector<std::string> archiveLog;
    for (const auto& line : l->log->lines())
      if (line.starts_with("archive")) archiveLog.push_back(line);
    EXPECT_EQ(archiveLog, c.archiveLog);
    EXPECT_EQ(texts().back(), fmt::format("{0} fichiers vérifiés, 0 installés depuis l'archive, {0} téléchargés",
                                          c.missing));
    EXPECT_EQ(listFiles(l->dir).size(), static_cast<std::size_t>(c.missing));
  }
}

TEST_F(UpdateTest, ArchiveInstall) {
  const auto files = numbered(300);
  const std::string scratch = tmp / "scratch.zip";
  auto entries = [&] {
    std::vector<test::ZipEntry> e{{"data/", "", true}};
    for (const auto& f : files) e.push_back({f.path, f.content});
    return e;
  };
  struct Case {
    const char* name;
    std::function<std::string()> archive;
    std::vector<std::string> perFile;  // downloaded one by one
    std::string lastText;
    bool archiveUnusable;
  };
  const Case cases[] = {
      {"every file from the archive", [&] { return test::makeZip(scratch, entries()); }, {},
       "300 fichiers vérifiés, 300 installés depuis l'archive", false},
      {"one entry differs from the manifest",
       [&] {
         auto e = entries();
         e[6].content = "contenu ?";
         return test::makeZip(scratch, e);
       },
       {"/client/data/f0005.txt"}, "300 fichiers vérifiés, 299 installés depuis l'archive, 1 téléchargés", false},
      {"one entry named in another letter case",
       [&] {
         auto e = entries();
         e[6].name = "Data/F0005.txt";
         return test::makeZip(scratch, e, true);
       },
       {"/client/data/f0005.txt"}, "300 fichiers vérifiés, 299 installés depuis l'archive, 1 téléchargés", false},
      {"not a zip", [] { return std::string("ceci n'est pas une archive"); }, {},
       "300 fichiers vérifiés, 0 installés depuis l'archive, 300 téléchargés", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(l->dir);
    std::filesystem::remove(l->stateFile);
    std::filesystem::remove(archiveFile(l->dir));
    l->log = Logger::memory();
    const auto before = server->requests().size();
    publish(files);
    publishArchive(c.archive());

    auto m = Update(l->source(), l->dir, l->stateFile);
    ASSERT_TRUE(m.ok()) << m.error().message();
    for (const auto& f : files) ASSERT_EQ(readText(local(f.path)), f.content) << f.path;
    EXPECT_FALSE(hasPart(l->dir));
    std::vector<std::string> perFile;
    auto all = server->requests();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].target.starts_with("/client/")) perFile.push_back(all[i].target);
    if (c.archiveUnusable) EXPECT_EQ(perFile.size(), files.size());
    else EXPECT_EQ(perFile, c.perFile);
    EXPECT_EQ(texts().back(), c.lastText);
    // The client ends complete, so no archive file stays, even one that could not be used: its
    // name is free at once, and the file set aside is gone once its removal is over.
    EXPECT_FALSE(statPath(archiveFile(l->dir)).ok());
    EXPECT_FALSE(statPath(archiveFile(l->dir) + std::string(kArchiveRecordSuffix)).ok());
    finishArchiveRemoval();
    EXPECT_FALSE(linkStatus(archiveFile(l->dir) + std::string(kArchiveAsideSuffix)).ok());
    auto t = texts();
    EXPECT_NE(std::find(t.begin(), t.end(), "Téléchargement du jeu : 0 / 0 Mo"), t.end());
    if (!c.archiveUnusable) {
      EXPECT_NE(std::find(t.begin(), t.end(), "Installation des fichiers…"), t.end());
      EXPECT_EQ(l->log->lines().back(), fmt::format("archive : {} fichiers installés, {} restent à télécharger",
                                                    300 - c.perFile.size(), c.perFile.size()));
    } else {
      EXPECT_TRUE(l->log->lines().back().ends_with("(téléchargement fichier par fichier)")) << l->log->lines().back();
    }
    EXPECT_EQ(savedState().Files.size(), files.size());
    EXPECT_EQ(savedState().Version, 1);
  }
}

// Files installed while the archive downloads stay installed when the transfer breaks off:
// only the rest is fetched one by one.
TEST_F(UpdateTest, ArchiveCutMidwayKeepsWhatArrived) {
  auto files = numbered(300);
  for (auto& f : files) f.content += std::string(2'000, 'x');  // entries spread over the archive
  std::vector<test::ZipEntry> entries;
  for (const auto& f : files) entries.push_back({f.path, f.content});
  const std::string zip = test::makeZip(tmp / "scratch.zip", entries, true);
  publish(files);
  publishArchive(zip);
  serve("/packs/client.zip", Response{.body = zip, .closeAfter = zip.size() / 2});

  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(m.ok()) << m.error().message();
  for (const auto& f : files) ASSERT_EQ(readText(local(f.path)), f.content) << f.path;
  const int perFile = requestsUnder("/client/");
  EXPECT_GT(perFile, 100);
  EXPECT_LT(perFile, 200);
  EXPECT_EQ(texts().back(), fmt::format("300 fichiers vérifiés, {} installés depuis l'archive, {} téléchargés",
                                        300 - perFile, perFile));
  EXPECT_FALSE(hasPart(l->dir));
  EXPECT_EQ(savedState().Files.size(), files.size());
}

TEST_F(UpdateTest, RefusedBeforeAnythingIsWritten) {
  const std::vector<ClientFile> files = {{"game.exe", "MZ"}, {"data/a.txt", "a"}};
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string want;
  };
  const Case cases[] = {
      {"manifest missing", [&] { unserve("/manifest.json"); }, "manifeste : manifest.json : HTTP 404"},
      {"signature over 64 bytes", [&] { serve("/manifest.sig", Response{.body = std::string(65, 's')}); },
       "signature : manifest.sig : plus de 64 octets"},
      {"signature of other bytes", [&] { serve("/manifest.sig", Response{.body = sign("autre chose")}); },
       "signature du manifeste invalide : fichiers refusés"},
      {"older than the installed version",
       [&] {
         State s;
         s.Version = 5;
         ASSERT_FALSE(saveState(l->stateFile, s));
       },
       "version 4 plus ancienne que la version 5 déjà installée : refusée (retour arrière)"},
      {"unreadable state", [&] { writeText(l->stateFile, "{\"files\":\"x\"}"); },
       "état local illisible (" + l->stateFile + ") : supprimer le fichier pour repartir de zéro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(l->stateFile);
    publish(files, 4);
    c.fault();
    const std::string stateBefore = readText(l->stateFile);
    auto m = Update(l->source(), l->dir, l->stateFile);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
    EXPECT_EQ(readText(l->stateFile), stateBefore);
    EXPECT_EQ(requestsUnder("/client/"), 0);
    EXPECT_TRUE(listFiles(l->dir).empty());
  }
}

// A publication that switches while a launcher runs: the documents of one version with the
// signature of the other, or a file of the next version under the old manifest. Each is taken
// again once; a fault that stays after that is reported as before.
TEST_F(UpdateTest, APublicationSwitchingDuringTheRunIsFollowed) {
  const std::vector<ClientFile> v1 = {{"game.exe", "MZ un"}, {"data/a.txt", "a1"}, {"data/b.txt", "b"}};
  const std::vector<ClientFile> v2 = {{"game.exe", "MZ deux"}, {"data/a.txt", "a2"}, {"data/b.txt", "b"}};
  const std::vector<ClientFile> v3 = {{"game.exe", "MZ trois"}, {"data/a.txt", "a3"}, {"data/b.txt", "b"}};
  const std::string retried =
      "manifest.sig ne correspond pas à manifest.json : nouvel essai dans un instant (publication en cours sur le "
      "serveur ?)";
  const std::string differs = "data/a.txt : fichier reçu différent du manifeste (taille ou SHA-256) : refusé";
  auto manifestOf = [](const std::vector<ClientFile>& files, int version) {
    return test::manifestJson(version, "2026-05-01T12:00:00+02:00", "game.exe", files);
  };
  Route switching;  // a route that publishes the next version as it answers
  struct Case {
    const char* name;
    std::function<void()> stage;  // publishes, with its fault
    std::string want;             // the error; empty: version `installs` is installed
    int installs;
    std::vector<std::string> lines;  // the log lines that say what happened, in order
  };
  const Case cases[] = {
      {"the signature of the previous version, once",
       [&] {
         publish(v2, 2);
         const std::string oldSig = sign(manifestOf(v1, 1));
         auto used = std::make_shared<std::atomic<bool>>(false);
         const std::string goodSig = sign(manifestOf(v2, 2));
         route("/manifest.sig", [used, oldSig, goodSig](const ServedRequest&) {
           return Response{.body = used->exchange(true) ? goodSig : oldSig};
         });
       },
       "", 2, {retried, "manifeste version 2 du 2026-05-01T12:00:00+02:00 : 3 fichiers"}},
      {"a signature that stays wrong",
       [&] {
         publish(v2, 2);
         serve("/manifest.sig", Response{.body = sign(manifestOf(v1, 1))});
       },
       "signature du manifeste invalide : fichiers refusés", 0, {retried}},
      {"a file of the next version under the old manifest",
       [&] {
         publish(v1, 1);
         // The publication switches just as the first changed file is asked for.
         auto switched = std::make_shared<std::atomic<bool>>(false);
         route("/client/data/a.txt", [this, switched, &v2](const ServedRequest&) {
           if (!switched->exchange(true)) publish(v2, 2);
           return Response{.body = "a2"};
         });
       },
       "", 2,
       {"manifeste version 1 du 2026-05-01T12:00:00+02:00 : 3 fichiers",
        differs + " : le serveur publie désormais la version 2, synchronisation reprise avec elle",
        "manifeste version 2 du 2026-05-01T12:00:00+02:00 : 3 fichiers"}},
      {"a second switch during the restarted synchronisation",
       [&] {
         publish(v1, 1);
         // Each publication serves its own files: the changed one is routed here again after it.
         auto step = std::make_shared<std::atomic<int>>(0);
         switching = [this, step, &switching, &v2, &v3](const ServedRequest&) {
           const int n = step->fetch_add(1);
           if (n < 2) {
             publish(n == 0 ? v2 : v3, n + 2);
             route("/client/data/a.txt", switching);
           }
           return Response{.body = n == 0 ? "a2" : "a3"};
         };
         route("/client/data/a.txt", switching);
       },
       differs, 0,
       {"manifeste version 1 du 2026-05-01T12:00:00+02:00 : 3 fichiers",
        differs + " : le serveur publie désormais la version 2, synchronisation reprise avec elle",
        "manifeste version 2 du 2026-05-01T12:00:00+02:00 : 3 fichiers"}},
      {"a file that differs while the manifest stays",
       [&] {
         publish(v1, 1);
         serve("/client/data/a.txt", Response{.body = "a2"});
       },
       differs, 0, {"manifeste version 1 du 2026-05-01T12:00:00+02:00 : 3 fichiers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(l->dir);
    std::filesystem::remove(l->stateFile);
    unserve("/client/data/a.txt");
    l->log = Logger::memory();
    c.stage();
    auto m = Update(l->source(), l->dir, l->stateFile);
    EXPECT_EQ(l->log->lines(), c.lines);
    if (!c.want.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), c.want);
      EXPECT_EQ(savedState().Version, 0);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Version, c.installs);
    const auto& files = c.installs == 2 ? v2 : v1;
    for (const auto& f : files) EXPECT_EQ(readText(local(f.path)), f.content) << f.path;
    EXPECT_EQ(savedState().Version, c.installs);
    EXPECT_FALSE(hasPart(l->dir));
  }
}

// The archive's description and its signature straddling a switch: fetched again once, and
// the archive then serves.
TEST_F(UpdateTest, ArchiveDescriptionOfASwitchingPublicationIsFetchedAgain) {
  const auto files = numbered(300);
  std::vector<test::ZipEntry> entries;
  for (const auto& f : files) entries.push_back({f.path, f.content});
  publish(files);
  const std::string doc = publishArchive(test::makeZip(tmp / "scratch.zip", entries));
  auto used = std::make_shared<std::atomic<bool>>(false);
  const std::string stale = sign(doc + " "), good = sign(doc);
  route("/archive.sig", [used, stale, good](const ServedRequest&) {
    return Response{.body = used->exchange(true) ? good : stale};
  });
  auto m = Update(l->source(), l->dir, l->stateFile);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(l->log->lines(),
            (std::vector<std::string>{
                "manifeste version 1 du 2026-05-01T12:00:00+02:00 : 300 fichiers",
                "archive.sig ne correspond pas à archive.json : nouvel essai dans un instant (publication en cours sur "
                "le serveur ?)",
                "archive : 300 fichiers installés, 0 restent à télécharger"}));
  EXPECT_EQ(requestsUnder("/archive.json"), 2);
  EXPECT_EQ(requestsUnder("/client/"), 0);
}

TEST_F(UpdateTest, DownloadReplacesLeftoverTemporaryAndBadFile) {
  const std::string content = "bon contenu";
  serve("/client/data/x.bin", Response{.body = content});
  writeText(local("data/x.bin"), "mauvais");
  writeText(local("data/x.bin.part"), std::string(100'000, 'z'));
  StopSignal stop;
  auto client = openClient(l->dir, false);
  ASSERT_TRUE(client);
  auto got = download(l->source(), stop, *client, "data/x.bin", static_cast<std::int64_t>(content.size()),
                      sha256Hex(content));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readText(local("data/x.bin")), content);
  EXPECT_FALSE(hasPart(l->dir));
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), userAgent());
}

// Every file below root with its bytes and modification time, links not followed.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> snapshot(const std::string& root) {
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = {readText(e.path().string()), e.last_write_time()};
  return out;
}

TEST_F(UpdateTest, PlantedLinksAreRemovedNeverFollowed) {
  namespace fs = std::filesystem;
  const auto files = numbered(6);
  const std::string outside = tmp / "ailleurs";
  struct Case {
    const char* name;
    std::function<void()> plant;  // after a complete install
    const char* gone;             // the link that must be gone (or replaced by a real entry)
  };
  const Case cases[] = {
      {"a folder of the client",
       [&] {
         fs::remove_all(local("data"));
         fs::create_directory_symlink(outside, local("data"));
       },
       "data"},
      {"a link at <file>.part",
       [&] {
         fs::remove(local("data/f0002.txt"));
         fs::create_symlink(outside + "/victime.txt", local("data/f0002.txt.part"));
       },
       "data/f0002.txt.part"},
      {"state.json.tmp",
       [&] {
         fs::remove(local("data/f0003.txt"));  // so that the state changes and is written
         fs::create_symlink(outside + "/victime.txt", l->stateFile + ".tmp");
       },
       "../state.json.tmp"},
      {"state.json itself",
       [&] {
         fs::copy_file(l->stateFile, outside + "/etat.json");
         fs::remove(l->stateFile);
         fs::create_symlink(outside + "/etat.json", l->stateFile);
       },
       nullptr},
      {"a link where a file is expected, to the right bytes",
       [&] {
         writeText(outside + "/f0004.txt", "contenu 4");
         fs::remove(local("data/f0004.txt"));
         fs::create_symlink(outside + "/f0004.txt", local("data/f0004.txt"));
       },
       nullptr},
      {"a link to a folder where a file is expected",
       [&] {
         fs::remove(local("game.exe"));
         fs::create_directory_symlink(outside, local("game.exe"));
       },
       nullptr},
      {"config.xml.tmp", [&] { fs::create_symlink(outside + "/victime.txt", local("config.xml.tmp")); },
       "config.xml.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "client");
    fs::remove_all(outside);
    fs::remove(l->stateFile);
    publishFiles(files);
    ASSERT_TRUE(Update(l->source(), l->dir, l->stateFile).ok());
    ASSERT_FALSE(writeConfigXML(l->dir, "4444", "4446"));
    writeText(outside + "/victime.txt", "à ne pas toucher");
    writeText(outside + "/data/f0001.txt", "à ne pas toucher non plus");
    c.plant();
    const auto before = snapshot(outside);

    auto m = Update(l->source(), l->dir, l->stateFile);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_FALSE(writeConfigXML(l->dir, "4444", "4446"));

    EXPECT_EQ(snapshot(outside), before);
    if (c.gone) {
      EXPECT_FALSE(fs::is_symlink(fs::path(local(c.gone)))) << c.gone;
    }
    for (const auto& f : files) {
      EXPECT_FALSE(fs::is_symlink(fs::path(local(f.path)))) << f.path;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local(f.path)))) << f.path;
      EXPECT_EQ(readText(local(f.path)), f.content) << f.path;
    }
    for (const char* real : {"data"}) EXPECT_TRUE(fs::is_directory(fs::symlink_status(local(real))));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(l->stateFile)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local("config.xml"))));
    EXPECT_FALSE(hasPart(l->dir));
    // What the state now says is true of the files on disk: a second run downloads nothing.
    const int downloads = requestsUnder("/client/");
    ASSERT_TRUE(Update(l->source(), l->dir, l->stateFile).ok());
    EXPECT_EQ(requestsUnder("/client/"), downloads);
  }
}

}  // namespace
}  // namespace brindel
