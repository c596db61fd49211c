#include "content/update.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bounds.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/timeutil.h"
#include "content/archive.h"
#include "content/archive_stream.h"
#include "content/patch.h"
#include "content/space.h"
#include "content/signed_fetch.h"
#include "content/verified_file.h"
#include "net/httpc.h"
#include "platform/platform.h"

namespace brindel {
namespace {

constexpr std::int64_t kMiB = 1'048'576;

// The archive's bytes still to come (a partial file is resumed, or removed if it cannot be)
// and every missing file extracted beside it.
Status roomForArchive(const std::string& dir, std::int64_t size, const std::vector<ManifestFile>& missing) {
  std::int64_t need = size;
  if (auto st = linkStatus(archiveFile(dir)); st && st->isRegular) need -= std::min(st->size, size);
  for (const auto& f : missing) need += f.Size;
  return checkRoom(parentDir(dir), need);
}

struct Sync {
  const Source& src;
  const std::string& dir;
  const Manifest& m;
  FileCache& cache;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::vector<ManifestFile> missing;
  std::size_t installed = 0;
  bool changed = false;  // the cache differs from what it was
  std::mutex mu;

  void verify();
  // True when the archive installed every missing file.
  bool archive();
  Status downloadAll();
};

void Sync::verify() {
  const std::size_t count = m.Files.size();
  // Workers take runs of consecutive entries, so that the files of one folder are checked
  // through one open folder, and each run's results stay its own until the end: no lock per
  // file. Taking runs one at a time keeps the workers even when a few files need hashing. The
  // cache is in the manifest's order when the publisher lists paths in byte order, as it
  // does: entry i is found at position i, without a search. It is read by the workers and
  // changed only after they have all finished, so it stands for its own snapshot meanwhile.
  const std::size_t runs = (count + kVerifyRun - 1) / kVerifyRun;
  std::vector<std::vector<std::pair<std::size_t, FileCacheEntry>>> fresh(runs);  // hashed files, per run
  std::vector<char> good(count, 0);  // each slot written by the worker of its run
  std::atomic<std::size_t> next{0}, seen{0};
  std::atomic<std::int64_t> proven{0};
  std::size_t reported = 0;  // the last verification count sent, under mu
  auto client = openClient(dir, false);  // a missing (or linked) client folder: nothing is good
  (void)cache.size();  // sorts in what was put out of order, before the workers read
  auto worker = [&] {
    std::optional<FolderCursor> cursor;
    if (client) cursor.emplace(*client, false);
    for (std::size_t r = next.fetch_add(1); r < runs; r = next.fetch_add(1)) {
      const std::size_t from = r * kVerifyRun, to = std::min(count, from + kVerifyRun);
      std::int64_t bytes = 0;
      for (std::size_t i = from; i < to && cursor; ++i) {
        const ManifestFile& f = m.Files[i];
        auto parent = cursor->parentOf(f.Path);
        if (!parent) continue;
        LocalCheck c = checkLocal(f, **parent, leafName(f.Path), cache.lookup(i, f.Path));
        if (!c.good) continue;
        good[i] = 1;
        bytes += f.Size;
        if (c.fresh) fresh[r].emplace_back(i, *c.fresh);
      }
      const std::int64_t doneNow = proven.fetch_add(bytes) + bytes;
      const std::size_t seenNow = seen.fetch_add(to - from) + (to - from);
      std::lock_guard lock(mu);
      // Every multiple of kProgressEvery passed, in order; the last count is sent once all are done.
      for (; reported + kProgressEvery < count && reported + kProgressEvery <= seenNow; reported += kProgressEvery)
        src.progress(std::max(done, doneNow), total,
                     fmt::format(pipeline::kVerifying, reported + kProgressEvery, count));
      done = std::max(done, doneNow);
    }
  };
  std::vector<std::thread> pool;
  const std::size_t width = std::min<std::size_t>(runs, static_cast<std::size_t>(kVerifyWorkers));
  pool.reserve(width);
  for (std::size_t t = 0; t < width; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  done = proven.load();
  src.progress(done, total, fmt::format(pipeline::kVerifying, count, count));

  // The new cache: the entry of every good file, in the manifest's order; bad files and paths
  // the manifest no longer lists are left out. Unchanged when every good file was proven by
  // its own entry (so each is already there) and the cache holds nothing else.
  std::size_t goodCount = 0, hashed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (good[i]) ++goodCount;
    else missing.push_back(m.Files[i]);
  }
  for (const auto& run : fresh) hashed += run.size();
  if (hashed == 0 && cache.size() == goodCount) return;
  changed = true;
  std::vector<const FileCacheEntry*> hashedEntry(count, nullptr);
  for (const auto& run : fresh)
    for (const auto& [i, e] : run) hashedEntry[i] = &e;
  FileCache kept;
  kept.reserve(goodCount);
  for (std::size_t i = 0; i < count; ++i) {
    if (!good[i]) continue;
    const ManifestFile& f = m.Files[i];
    kept.insert_or_assign(f.Path, hashedEntry[i] ? *hashedEntry[i] : *cache.lookup(i, f.Path));
  }
  cache = std::move(kept);
}

bool Sync::archive() {
  auto soft = [&](const Error& err) { src.log.printf("archive : {} (téléchargement fichier par fichier)", err); };
  auto info = archiveInfo(src, m);
  if (!info) {
    // No archive published any more: a partial one left from an earlier run can never serve.
    if (info.error().is(errNoArchive)) removeArchiveFile(dir);
    else soft(info.error());
    return false;
  }
  const std::int64_t size = info->Size;
  if (auto e = roomForArchive(dir, size, missing)) {
    soft(*e);  // the files alone may still fit: the download phase checks them
    return false;
  }
  // Entries are installed while the archive downloads, each proven against the manifest, so
  // they stay installed whatever the download's end.
  ArchiveFollower follower(dir, archiveFile(dir), missing);
  auto path = downloadArchive(src, archiveFile(dir), *info, [&](std::int64_t n) {
    src.progress(n, size, fmt::format(pipeline::kArchiveDownload, n / kMiB, size / kMiB));
    follower.held(n);
  });
  static const std::string installing(pipeline::kInstalling);
  if (path) src.progress(done, total, installing);
  // No worker runs now: the cache and the counts are changed without the lock.
  auto take = [&](const ManifestFile& f, const FileCacheEntry& e) {
    cache.insert_or_assign(f.Path, e);
    changed = true;
    done += f.Size;
  };
  std::vector<ManifestFile> rest;
  const auto early = follower.finish();
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (early[i]) take(missing[i], cacheEntryFor(*early[i], missing[i].SHA256));
    else rest.push_back(std::move(missing[i]));
  }
  installed = missing.size() - rest.size();
  missing = std::move(rest);
  if (!path) {
    soft(path.error());
    return false;
  }

  std::size_t count = 0;
  auto left = extractFromArchive(dir, *path, missing, [&](const ManifestFile& f, const FileCacheEntry& e) {
    take(f, e);
    if (++count % kProgressEvery == 0) src.progress(done, total, installing);
  });
  if (!left) {
    soft(left.error());
    return false;
  }
  removeArchiveFile(dir);
  installed += missing.size() - left->size();
  missing = std::move(*left);
  src.log.printf("archive : {} fichiers installés, {} restent à télécharger", installed, missing.size());
  if (!missing.empty()) return false;
  src.progress(done, total, fmt::format(pipeline::kFromArchive, m.Files.size(), installed));
  return true;
}

Status Sync::downloadAll() {
  // Every missing file's new copy stands beside its old one until it takes its name.
  std::int64_t whole = 0;
  for (const auto& f : missing) whole += f.Size;
  if (auto e = checkRoom(parentDir(dir), whole)) return *e;
  StopSignal stop;
  Status first;
  std::size_t downloaded = 0, patched = 0;
  auto client = openClient(dir, true);
  if (!client) return errorf("{} : {}", missing.front().Path, client.error());

  // A patched file counts what it fetches (its index and ranges) instead of its size, in the
  // total once its plan is known and in done as its ranges arrive, so that the throughput and
  // the time left describe the real wait.
  struct Cost {
    std::int64_t planned = 0, fetched = 0;
  };
  std::unordered_map<const ManifestFile*, Cost> costs;
  std::int64_t fetchedAll = 0;
  auto report = [&](const ManifestFile& f) {  // under mu
    src.progress(done, total, fmt::format(pipeline::kDownloading, downloaded, missing.size(), f.Path));
  };
  Patcher patcher(src, *client, stop,
                  PatchReport{[&](const ManifestFile& f, std::int64_t cost) {
                                std::lock_guard lock(mu);
                                total += cost - f.Size;
                                costs[&f].planned = cost;
                              },
                              [&](const ManifestFile& f, std::int64_t bytes) {
                                std::lock_guard lock(mu);
                                done += bytes;
                                costs[&f].fetched += bytes;
                                fetchedAll += bytes;
                                report(f);
                              }});
  patcher.prepare(missing);

  auto one = [&](const ManifestFile& f) {
    auto full = [&] { return download(src, stop, *client, f.Path, f.Size, f.SHA256); };
    const bool tried = patcher.offers(f);
    Result<FileInfo> got = tried ? patcher.patch(f) : full();
    if (tried && !got && !stop.raised() &&
        (got.error().is(errPatchRefused) || got.error().is(errNothingToReuse))) {
      if (!got.error().is(errNothingToReuse))
        src.log.printf("correctif {} : {} (téléchargement du fichier entier)", f.Path, got.error());
      {
        // What was fetched stays counted; what was still planned gives way to the whole file.
        std::lock_guard lock(mu);
        if (auto it = costs.find(&f); it != costs.end()) {
          total += f.Size - (it->second.planned - it->second.fetched);
          costs.erase(it);
        }
      }
      got = full();
    }
    std::lock_guard lock(mu);
    if (!got) {
      if (!first) {
        first = errorf("{} : {}", f.Path, got.error());
        stop.raise();
      }
      return;
    }
    cache.insert_or_assign(f.Path, cacheEntryFor(*got, f.SHA256));
    changed = true;
    if (costs.count(&f)) {
      ++patched;
    } else {
      done += f.Size;
      fetchedAll += f.Size;
    }
    ++downloaded;
    report(f);
  };

  // The workers take files in order; between files, and once none is left, they fetch the
  // ranges that patches post, until no patch is under way.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    while (!stop.raised()) {
      if (patcher.help()) continue;
      const std::size_t i = next.fetch_add(1);
      if (i < missing.size()) one(missing[i]);
      else if (!patcher.waitForRanges()) return;
    }
  };
  const std::size_t width = std::min<std::size_t>(
      static_cast<std::size_t>(kDownloadWorkers), patcher.any() ? static_cast<std::size_t>(kDownloadWorkers) : missing.size());
  std::vector<std::thread> pool;
  pool.reserve(width);
  for (std::size_t t = 0; t < width; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (first) return first;
  std::string text = fmt::format(pipeline::kDownloaded, m.Files.size(), installed, missing.size());
  if (patched > 0) text += savedText(fetchedAll, whole);
  src.progress(done, total, text);
  return {};
}

// The published manifest, verified, with the bytes it was read from.
struct Published {
  std::string body;
  Manifest manifest;
};

Result<Published> fetchManifest(const Source& src) {
  return fetchSigned(src,
                     SignedNames{.document = "manifest.json",
                                           .signature = "manifest.sig",
                                           .documentLimit = kManifestLimit,
                                           .deadline = src.timeouts.manifestFetch,
                                           .documentFailed = [](const Error& e) { return errorf("manifeste : {}", e); },
                                           .signatureFailed = [](const Error& e) { return errorf("signature : {}", e); }},
                     [&](SignedDocument& pair) -> Result<Published> {
                       auto m = verifyManifest(pair.body, pair.signature, src.pub);
                       if (!m) return m.error();
                       return Published{std::move(pair.body), std::move(*m)};
                     });
}

// The manifest the server publishes now, when it is another one than `current` and not older
// (by the rollback rule): a publication has switched since `current` was read.
std::optional<Published> newerManifest(const Source& src, const Published& current) {
  auto now = fetchManifest(src);
  if (!now || now->body == current.body) return std::nullopt;
  if (checkRollback(current.manifest.Version, current.manifest.GeneratedAt, now->manifest)) return std::nullopt;
  return std::move(*now);
}

void logManifest(const Source& src, const Manifest& m) {
  src.log.printf("manifeste version {} du {} : {} fichiers", m.Version, formatRFC3339(m.GeneratedAt, false),
                 m.Files.size());
}

}  // namespace

Result<Folder> openClient(const std::string& dir, bool create) {
  auto base = Folder::open(parentDir(dir));
  if (!base) return base.error();
  return base->enter(baseName(dir), create);
}

Status syncFiles(const Source& src, const std::string& dir, const Manifest& m, FileCache& cache, bool* changed) {
  Sync s{src, dir, m, cache, 0, 0, {}, 0, false, {}};
  for (const auto& f : m.Files) s.total += f.Size;
  auto end = [&](Status st) {
    if (changed) *changed = s.changed;
    // A complete client needs no archive any more, partial or whole.
    if (!st) removeArchiveFile(dir);
    return st;
  };

  s.verify();
  if (s.missing.empty()) {
    src.progress(s.done, s.total, fmt::format(pipeline::kNothingToDownload, m.Files.size()));
    return end({});
  }
  if (s.missing.size() >= kArchiveThreshold && s.archive()) return end({});
  return end(s.downloadAll());
}

Result<FileInfo> download(const Source& src, const StopSignal& stop, const Folder& client, const std::string& path,
                          std::int64_t size, const std::string& digest) {
  FolderCursor cursor(client, true);
  auto parent = cursor.parentOf(path);
  if (!parent) return parent.error();
  const Folder& folder = **parent;
  const std::string name(leafName(path));

  HTTPClient::Request req;
  req.url = src.baseURL + "client/" + urlPath(path);
  Context base;
  base.stop = &stop;
  req.ctx = base.withTimeout(src.timeouts.fileDownload);

  const Expected expected{size, digest, 0, "fichier reçu différent du manifeste (taille ou SHA-256) : refusé"};
  Received r = receive(src.http, req, "", [&] { return VerifiedFile::create(folder, name, name + ".part", expected); });
  if (!r.file) return *r.err;
  if (auto e = r.file->finish(r.err)) return *e;
  return r.file->install();
}

Result<Manifest> Update(const Source& src, const std::string& dir, const std::string& stateFile) {
  // The state needs nothing from the manifest: it is read while the manifest is fetched and
  // verified (its error still comes after theirs).
  auto loading = std::async(std::launch::async, [&] { return loadState(stateFile); });
  auto published = fetchManifest(src);
  if (!published) return published.error();
  auto st = loading.get();
  if (!st) return st.error();
  // A state file that is a link is replaced by a real one even when nothing else changed.
  const auto onDisk = linkStatus(stateFile);
  const bool stateSaved = onDisk && onDisk->isRegular;
  if (auto err = checkRollback(st->Version, st->GeneratedAt, published->manifest)) return *err;
  logManifest(src, published->manifest);

  State& state = *st;
  bool changed = false;
  Status synced = syncFiles(src, dir, published->manifest, state.Files, &changed);
  // A file other than the manifest says, while the server now publishes a newer manifest: the
  // publication switched during this run. The synchronisation starts again, once, with the new
  // manifest (at least as new as the first, so past the rollback floor too); what was proven
  // so far stays in the cache. Any other failure, or a second one, stays what it is.
  if (synced && synced->is(errNotAsExpected)) {
    if (auto newer = newerManifest(src, *published)) {
      src.log.printf("{} : le serveur publie désormais la version {}, synchronisation reprise avec elle", *synced,
                     newer->manifest.Version);
      published = std::move(*newer);
      logManifest(src, published->manifest);
      bool again = false;
      synced = syncFiles(src, dir, published->manifest, state.Files, &again);
      changed = changed || again;
    }
  }
  Manifest& m = published->manifest;
  if (synced) {
    // The floor stays, but every file proven good so far is remembered.
    if (changed) (void)saveState(stateFile, state);
    return *synced;
  }
  // An unchanged state is not written again: the file on disk already says all of it.
  if (changed || state.Version != m.Version || !(state.GeneratedAt == m.GeneratedAt) || !stateSaved) {
    state.Version = m.Version;
    state.GeneratedAt = m.GeneratedAt;
    if (auto err = saveState(stateFile, state)) return *err;
  }
  return std::move(m);
}

}  // namespace brindel
