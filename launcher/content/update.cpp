#include "content/update.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/bounds.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/timeutil.h"
#include "content/archive.h"
#include "net/httpc.h"
#include "platform/platform.h"

namespace brindel {
namespace {

constexpr std::int64_t kMiB = 1'048'576;

// Returned by the body callback once size + 1 bytes are in: the rest is not worth reading.
const Error errEnough = Error::sentinel("assez d'octets reçus");

std::string localPath(const std::string& dir, const std::string& rel) { return joinPath(dir, fromSlashes(rel)); }

// Runs work(i) for i in [0, n) on at most `width` threads, taking indices in order. Each
// thread asks `more()` before taking the next index, so a raised stop starts nothing new.
template <typename Work, typename More>
void runPool(std::size_t n, int width, Work work, More more) {
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    while (more()) {
      std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      work(i);
    }
  };
  const std::size_t threads = std::min<std::size_t>(n, static_cast<std::size_t>(width));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(loop);
  for (auto& t : pool) t.join();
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
  std::mutex mu;

  void verify();
  // True when the archive installed every missing file.
  bool archive();
  Status downloadAll();
};

void Sync::verify() {
  const std::size_t count = m.Files.size();
  // The cache is read by the workers and changed only after they have all finished, so it
  // stands for its own snapshot during the phase.
  std::vector<std::optional<FileCacheEntry>> proven(count);
  std::size_t seen = 0;
  runPool(
      count, kVerifyWorkers,
      [&](std::size_t i) {
        const ManifestFile& f = m.Files[i];
        proven[i] = verifyLocal(f, localPath(dir, f.Path), cache);
        std::lock_guard lock(mu);
        if (proven[i]) done += f.Size;
        else missing.push_back(f);
        ++seen;
        if (seen % kProgressEvery == 0 || seen == count)
          src.progress(done, total, fmt::format("Vérification des fichiers… {}/{}", seen, count));
      },
      [] { return true; });

  std::size_t good = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ManifestFile& f = m.Files[i];
    if (proven[i]) {
      ++good;
      auto it = cache.find(f.Path);
      if (it == cache.end()) cache.emplace(f.Path, std::move(*proven[i]));
      else if (!(it->second == *proven[i])) it->second = std::move(*proven[i]);
    } else {
      cache.erase(f.Path);
    }
  }
  // Every good path is now a key; anything beyond them is a path the manifest no longer lists.
  if (cache.size() > good) {
    std::unordered_set<std::string_view> listed;
    listed.reserve(count);
    for (const auto& f : m.Files) listed.insert(f.Path);
    for (auto it = cache.begin(); it != cache.end();) {
      if (listed.count(it->first)) ++it;
      else it = cache.erase(it);
    }
  }
}

bool Sync::archive() {
  auto soft = [&](const Error& err) { src.log.printf("archive : {} (téléchargement fichier par fichier)", err); };
  auto info = archiveInfo(src, m);
  if (!info) {
    if (!info.error().is(errNoArchive)) soft(info.error());
    return false;
  }
  const std::int64_t size = info->Size;
  auto path = downloadArchive(src, archiveFile(dir), *info, [&](std::int64_t n) {
    src.progress(n, size, fmt::format("Téléchargement du jeu : {} / {} Mo", n / kMiB, size / kMiB));
  });
  if (!path) {
    soft(path.error());
    return false;
  }

  static const std::string installing = "Installation des fichiers…";
  src.progress(done, total, installing);
  const std::size_t before = missing.size();
  std::size_t count = 0;
  // No worker runs now: the cache and the counts are changed without the lock.
  auto rest = extractFromArchive(dir, *path, missing, [&](const ManifestFile& f, const FileCacheEntry& e) {
    cache.insert_or_assign(f.Path, e);
    done += f.Size;
    if (++count % kProgressEvery == 0) src.progress(done, total, installing);
  });
  if (!rest) {
    soft(rest.error());
    installed = 0;
    return false;
  }
  (void)removeFile(*path);
  installed = before - rest->size();
  missing = std::move(*rest);
  src.log.printf("archive : {} fichiers installés, {} restent à télécharger", installed, missing.size());
  if (!missing.empty()) return false;
  src.progress(done, total, fmt::format("{} fichiers vérifiés, {} installés depuis l'archive", m.Files.size(), installed));
  return true;
}

Status Sync::downloadAll() {
  StopSignal stop;
  Status first;
  std::size_t downloaded = 0;
  runPool(
      missing.size(), kDownloadWorkers,
      [&](std::size_t i) {
        const ManifestFile& f = missing[i];
        const std::string local = localPath(dir, f.Path);
        Status err = download(src, stop, f.Path, f.Size, f.SHA256, local);
        std::optional<FileCacheEntry> entry;
        if (!err) {
          auto e = cacheEntryFor(local, f.SHA256);
          if (e) entry = std::move(*e);
          else err = e.error();
        }
        std::lock_guard lock(mu);
        if (err) {
          if (!first) {
            first = errorf("{} : {}", f.Path, *err);
            stop.raise();
          }
          return;
        }
        cache.insert_or_assign(f.Path, std::move(*entry));
        done += f.Size;
        ++downloaded;
        src.progress(done, total, fmt::format("Téléchargement {}/{} : {}", downloaded, missing.size(), f.Path));
      },
      [&] { return !stop.raised(); });
  if (first) return first;
  src.progress(done, total,
             fmt::format("{} fichiers vérifiés, {} installés depuis l'archive, {} téléchargés", m.Files.size(),
                         installed, missing.size()));
  return {};
}

}  // namespace

Status syncFiles(const Source& src, const std::string& dir, const Manifest& m, FileCache& cache) {
  Sync s{src, dir, m, cache, 0, 0, {}, 0, {}};
  for (const auto& f : m.Files) s.total += f.Size;

  s.verify();
  if (s.missing.empty()) {
    src.progress(s.done, s.total, fmt::format("{} fichiers vérifiés, rien à télécharger", m.Files.size()));
    return {};
  }
  if (s.missing.size() >= kArchiveThreshold && s.archive()) return {};
  return s.downloadAll();
}

Status download(const Source& src, const StopSignal& stop, const std::string& path, std::int64_t size,
                const std::string& digest, const std::string& local) {
  if (auto err = makeDirs(parentDir(local))) return err;

  HTTPClient::Request req;
  req.url = src.baseURL + "client/" + urlPath(path);
  Context base;
  base.stop = &stop;
  req.ctx = base.withTimeout(src.timeouts.fileDownload);

  std::optional<PartFile> out;
  Status err = src.http.get(
      req,
      [&](int status) -> Status {
        if (status != 200) return errorf("HTTP {}", status);
        out.emplace(local, size);
        if (auto e = out->open()) {
          out.reset();
          return e;
        }
        return {};
      },
      [&](std::string_view chunk) -> Status {
        if (!out) return Error("corps reçu avant le statut");
        if (auto e = out->write(chunk)) return e;
        return out->room() == 0 ? Status(errEnough) : Status();
      });
  if (err && err->is(errEnough)) err.reset();
  // No temporary file yet: the request, the status or the creation of ".part" failed.
  if (!out) return err ? err : Status(Error("aucune réponse du serveur"));

  if (auto e = out->close(err, digest, "fichier reçu différent du manifeste (taille ou SHA-256) : refusé")) return e;
  if (auto moved = out->install()) {
    (void)removeFile(out->path());
    return moved;
  }
  return {};
}

Result<Manifest> Update(const Source& src, const std::string& dir, const std::string& stateFile) {
  std::string body, sig;
  {
    const Context ctx = Context{}.withTimeout(src.timeouts.manifestFetch);
    auto b = src.fetch(ctx, "manifest.json", kManifestLimit);
    if (!b) return errorf("manifeste : {}", b.error());
    auto s = src.fetch(ctx, "manifest.sig", kSignatureLimit);
    if (!s) return errorf("signature : {}", s.error());
    body = std::move(*b);
    sig = std::move(*s);
  }
  auto m = verifyManifest(body, sig, src.pub);
  if (!m) return m.error();
  auto st = loadState(stateFile);
  if (!st) return st.error();
  if (auto err = checkRollback(st->Version, st->GeneratedAt, *m)) return *err;
  src.log.printf("manifeste version {} du {} : {} fichiers", m->Version, formatRFC3339(m->GeneratedAt, false),
                m->Files.size());

  State& state = *st;
  if (auto err = syncFiles(src, dir, *m, state.Files)) {
    // The floor stays, but every file proven good so far is remembered.
    (void)saveState(stateFile, state);
    return *err;
  }
  state.Version = m->Version;
  state.GeneratedAt = m->GeneratedAt;
  if (auto err = saveState(stateFile, state)) return *err;
  return std::move(*m);
}

}  // namespace brindel
