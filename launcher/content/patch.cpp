#include "content/patch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "base/bounds.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "content/signed_fetch.h"
#include "content/verified_file.h"
#include "net/httpc.h"

namespace brindel {

const Error errNoPatches = Error::sentinel("pas de correctifs proposés");
const Error errPatchRefused = Error::sentinel("correctif refusé");
const Error errNothingToReuse = Error::sentinel("aucun morceau de l'ancienne copie ne sert");

namespace {

// Returned by a helper's transfer once its patch has failed elsewhere: the rest is not needed.
const Error errAbandoned = Error::sentinel("correctif abandonné");

template <typename... Args>
Error refused(fmt::format_string<Args...> f, Args&&... args) {
  Error e = errorf(f, std::forward<Args>(args)...);
  e.inherit(errPatchRefused);
  return e;
}

Error refusedBy(const Error& cause) {
  Error e = cause;
  e.inherit(errPatchRefused);
  return e;
}

bool validEntry(const PatchEntry& e) {
  const std::string_view p = e.Index;
  return e.SHA256.size() == 64 && isHex(e.SHA256) && e.IndexSHA256.size() == 64 && isHex(e.IndexSHA256) &&
         safePath(p) && p.starts_with(kPatchFolder) && p.ends_with(kIndexSuffix) &&
         p.size() > kPatchFolder.size() + kIndexSuffix.size() && e.IndexSize >= 1 && e.IndexSize <= kChunkIndexLimit &&
         e.MinChunk > 0 && e.AvgChunk > 0 && e.MaxChunk > 0 && e.MaxChunk <= kMaxChunkBytes &&
         validChunkParams(e.params());
}

struct DigestHash {
  std::size_t operator()(const ChunkDigest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};


// Whether a few probes spread over the old copy find no chunk of the new version: a file
// rewritten from end to end is then downloaded whole without reading all of its old copy
// first. A probe starts anywhere; its cuts fall in step with the file's own after a chunk or
// two, so what it finds are real chunks.
Result<bool> sharesNothing(const Folder& folder, const std::string& name, std::uint64_t size, const ChunkParams& p,
                           const std::function<bool(const Chunk&)>& inNewVersion) {
  const std::uint64_t probe = static_cast<std::uint64_t>(kPatchProbeBytes);
  if (size < probe * kPatchProbes * 4) return false;  // small enough to read whole anyway
  auto in = folder.openRead(name);
  if (!in) return in.error();
  for (int i = 0; i < kPatchProbes; ++i) {
    if (auto e = in->seek(static_cast<std::int64_t>(size / kPatchProbes * static_cast<std::uint64_t>(i)))) return *e;
    bool found = false;
    auto read = scanChunks(
        *in, p, [](std::uint32_t) { return true; },
        [&](std::uint64_t, const Chunk& c) { found = found || inNewVersion(c); }, kChunkScanBuffer / 4, 1, probe);
    if (!read) return read.error();
    if (found) return false;
  }
  return true;
}
}  // namespace

ChunkParams PatchEntry::params() const {
  auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX)); };
  return {u(MinChunk), u(AvgChunk), u(MaxChunk)};
}

Result<PatchInfo> verifyPatchInfo(std::string_view doc, std::string_view sig, const PublicKey& pub) {
  if (auto refused = checkSignature(pub, doc, sig, "signature des correctifs invalide")) return *refused;
  PatchInfo info;
  if (auto st = strictjson::decode(doc, strictjson::bind(info)))
    return errorf("description des correctifs illisible : {}", *st);
  if (info.Format != kPatchFormat) return errorf("correctifs au format {} inconnu", info.Format);
  if (info.Files.size() > kMaxManifestFiles) return Error("correctifs : trop d'entrées");
  for (std::size_t i = 0; i < info.Files.size(); ++i)
    if (!validEntry(info.Files[i])) return errorf("correctifs : entrée {} invalide", i + 1);
  return info;
}

Result<PatchInfo> patchInfo(const Source& src) {
  return fetchSigned(src, SignedNames{.document = kPatchDocument,
                                           .signature = kPatchSignature,
                                           .documentLimit = kPatchInfoLimit,
                                           .deadline = src.timeouts.patchInfoFetch,
                                           .documentFailed = [](const Error& e) {
                                             return e.is(errNotFound) ? errNoPatches : e;
                                           }},
                     [&](const SignedDocument& pair) { return verifyPatchInfo(pair.body, pair.signature, src.pub); });
}

// One file being patched. Ranges are claimed in order; the writer consumes them in order.
struct Patcher::Job {
  enum class State { waiting, running, ready, written, failed };
  struct Range {
    std::size_t first = 0, end = 0;  // its chunks
    std::int64_t offset = 0, length = 0;
    State state = State::waiting;
    bool byHelper = false;
    std::string data;  // a helper's bytes, proven chunk by chunk
  };

  const ManifestFile& f;
  std::string name;
  Context ctx;
  ChunkIndex index;
  std::vector<std::int64_t> localAt;      // of each chunk in the old copy; -1: to fetch
  std::vector<std::size_t> rangeOf;       // of each chunk to fetch
  std::vector<Range> ranges;
  bool posted = false;                    // ranges may be claimed
  std::size_t nextClaim = 0;              // the first range nobody took yet
  std::size_t writerAt = 0;               // the first range the writer has not written
  int running = 0;                        // helpers fetching for it
  std::atomic<bool> failed{false};
  Status err;                             // the first failure, under mu_

  explicit Job(const ManifestFile& file) : f(file), name(leafName(file.Path)) {}
};

Patcher::Patcher(const Source& src, const Folder& client, const StopSignal& stop, PatchReport report)
    : src_(src), client_(client), stop_(stop), report_(std::move(report)) {}

Patcher::~Patcher() = default;

void Patcher::prepare(const std::vector<ManifestFile>& missing) {
  FolderCursor cursor(client_, false);
  bool worth = false;
  for (const auto& f : missing) {
    if (f.Size < src_.patch.minFileSize) continue;
    auto parent = cursor.parentOf(f.Path);
    if (!parent) continue;
    auto st = (*parent)->status(leafName(f.Path));
    if (st && st->isRegular && st->size > 0) {
      worth = true;
      break;
    }
  }
  if (!worth) return;
  auto info = patchInfo(src_);
  if (!info) {
    if (!info.error().is(errNoPatches))
      src_.log.printf("correctifs : {} (téléchargement des fichiers entiers)", info.error());
    return;
  }
  for (auto& e : info->Files) byDigest_.emplace(e.SHA256, std::move(e));
}

bool Patcher::offers(const ManifestFile& f) const {
  if (f.Size < src_.patch.minFileSize || !byDigest_.count(f.SHA256)) return false;
  FolderCursor cursor(client_, false);
  auto parent = cursor.parentOf(f.Path);
  if (!parent) return false;
  auto st = (*parent)->status(leafName(f.Path));
  return st && st->isRegular && st->size > 0;
}

bool Patcher::claimable(const Job& j) const {
  if (!j.posted || j.failed || j.nextClaim >= j.ranges.size()) return false;
  if (j.nextClaim >= j.writerAt + static_cast<std::size_t>(kPatchAhead)) return false;
  return held_ == 0 || held_ + j.ranges[j.nextClaim].length <= kPatchHeld;
}

Status Patcher::fetchRange(Job& job, std::size_t r, const std::function<Status(std::string_view)>& sink) {
  const Job::Range& range = job.ranges[r];
  HTTPClient::Request req;
  req.url = src_.baseURL + "client/" + urlPath(job.f.Path);
  req.ctx = job.ctx;
  req.rangeFrom = range.offset;
  req.rangeTo = range.offset + range.length - 1;
  std::size_t chunk = range.first;
  std::int64_t inChunk = 0, got = 0;
  Sha256 sha;
  Status err = src_.http.get(
      req,
      [&](int status) -> Status {
        if (status == 206) return {};
        if (status == 200) return refused("réponse 200 à une demande de plage");
        return refused("plage : HTTP {}", status);
      },
      [&](std::string_view piece) -> Status {
        if (job.failed) return errAbandoned;
        if (got + static_cast<std::int64_t>(piece.size()) > range.length) return refused("plage plus longue que demandé");
        got += static_cast<std::int64_t>(piece.size());
        // Each chunk is checked as soon as its last byte is here. A writer that streams its
        // range into the new file has the file discarded with it on a mismatch.
        std::string_view rest = piece;
        while (!rest.empty()) {
          const std::int64_t want = job.index.chunks[chunk].length - inChunk;
          const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(want, static_cast<std::int64_t>(rest.size())));
          sha.update(rest.substr(0, take));
          inChunk += static_cast<std::int64_t>(take);
          if (inChunk == job.index.chunks[chunk].length) {
            if (chunkDigest(sha.digest()) != job.index.chunks[chunk].digest)
              return refused("morceau {} reçu différent de son index", chunk + 1);
            ++chunk;
            inChunk = 0;
          }
          if (auto e = sink(rest.substr(0, take))) return e;
          rest.remove_prefix(take);
        }
        return {};
      });
  if (err) return err->is(errDiskFull) || err->is(errAbandoned) || stop_.raised() ? err : refusedBy(*err);
  if (got != range.length) return refused("plage incomplète : {} octets sur {}", got, range.length);
  return {};
}

bool Patcher::help() {
  std::unique_lock lock(mu_);
  Job* job = nullptr;
  for (Job* j : jobs_)
    if (claimable(*j)) {
      job = j;
      break;
    }
  if (!job) return false;
  const std::size_t r = job->nextClaim++;
  Job::Range& range = job->ranges[r];
  range.state = Job::State::running;
  range.byHelper = true;
  held_ += range.length;
  ++job->running;
  lock.unlock();

  range.data.reserve(static_cast<std::size_t>(range.length));
  Status err = fetchRange(*job, r, [&](std::string_view piece) -> Status {
    range.data.append(piece);
    return {};
  });
  if (!err) report_.fetched(job->f, range.length);

  lock.lock();
  if (err) {
    range.state = Job::State::failed;
    range.data = std::string();
    held_ -= range.length;
    if (!job->failed && !err->is(errAbandoned)) job->err = err;
    job->failed = true;
  } else {
    range.state = Job::State::ready;
  }
  --job->running;
  cv_.notify_all();
  return true;
}

bool Patcher::waitForRanges() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    if (stop_.raised() || jobs_.empty()) return true;
    for (const Job* j : jobs_)
      if (claimable(*j)) return true;
    return false;
  });
  return !stop_.raised() && !jobs_.empty();
}

Result<FileInfo> Patcher::patch(const ManifestFile& f) {
  const PatchEntry& entry = byDigest_.at(f.SHA256);
  Job job(f);
  Context base;
  base.stop = &stop_;
  job.ctx = base.withTimeout(src_.timeouts.fileDownload);
  {
    // Idle workers wait for this patch's ranges from now on, instead of leaving.
    std::lock_guard lock(mu_);
    jobs_.push_back(&job);
  }
  // Whatever way this ends, no helper holds the job any more when it goes.
  struct Retire {
    Patcher& p;
    Job& job;
    ~Retire() {
      std::unique_lock lock(p.mu_);
      job.failed = true;  // nothing more is claimed
      p.cv_.wait(lock, [&] { return job.running == 0; });
      for (auto& r : job.ranges)
        if (r.state == Job::State::ready) p.held_ -= r.length;
      p.jobs_.remove(&job);
      p.cv_.notify_all();
    }
  } retire{*this, job};

  // The index, proven by the signed description, and for this very file.
  auto bytes = src_.fetch(job.ctx, entry.Index, entry.IndexSize);
  if (!bytes) return stop_.raised() ? bytes.error() : refused("index : {}", bytes.error());
  if (static_cast<std::int64_t>(bytes->size()) != entry.IndexSize || sha256Hex(*bytes) != entry.IndexSHA256)
    return refused("index de morceaux différent de sa description signée");
  auto index = decodeChunkIndex(*bytes);
  if (!index) return refusedBy(index.error());
  if (hexOf(index->fileSha256) != f.SHA256 || index->fileSize != static_cast<std::uint64_t>(f.Size) ||
      !(index->params == entry.params()))
    return refused("index de morceaux d'un autre fichier");
  job.index = std::move(*index);
  const auto& chunks = job.index.chunks;
  const std::size_t n = chunks.size();

  // The old copy, cut the same way: only chunks of a length the new version has are hashed.
  std::unordered_map<ChunkDigest, std::size_t, DigestHash> first;
  first.reserve(n);
  std::vector<std::size_t> same(n, SIZE_MAX);  // the next chunk with the same digest
  std::vector<bool> lengths(job.index.params.max + 1, false);
  for (std::size_t j = n; j-- > 0;) {
    auto [it, fresh] = first.try_emplace(chunks[j].digest, j);
    if (!fresh) {
      same[j] = it->second;
      it->second = j;
    }
    lengths[chunks[j].length] = true;
  }
  job.localAt.assign(n, -1);
  FolderCursor cursor(client_, false);
  auto parent = cursor.parentOf(f.Path);
  if (!parent) return refusedBy(parent.error());
  {
    auto st = (*parent)->status(job.name);
    if (!st) return refusedBy(st.error());
    if (auto none = sharesNothing(**parent, job.name, static_cast<std::uint64_t>(st->size), job.index.params,
                                  [&](const Chunk& c) { return lengths[c.length] && first.count(c.digest) > 0; });
        !none)
      return refused("lecture de l'ancienne copie : {}", none.error());
    else if (*none)
      return errNothingToReuse;
      auto scanned = scanChunksInSlices(
        **parent, job.name, static_cast<std::uint64_t>(st->size), job.index.params,
        [&](std::uint32_t len) { return lengths[len]; },
        [&](std::uint64_t offset, const Chunk& c) {
          if (!lengths[c.length]) return;
          auto it = first.find(c.digest);
          if (it == first.end()) return;
          for (std::size_t j = it->second; j != SIZE_MAX; j = same[j])
            if (job.localAt[j] < 0 && chunks[j].length == c.length) job.localAt[j] = static_cast<std::int64_t>(offset);
        },
        kChunkHashThreads);
    if (!scanned) return refused("lecture de l'ancienne copie : {}", scanned.error());
  }

  // The chunks to fetch, adjacent ones together up to the request bound.
  job.rangeOf.assign(n, SIZE_MAX);
  std::int64_t at = 0, cost = entry.IndexSize;
  for (std::size_t j = 0; j < n; ++j) {
    if (job.localAt[j] < 0) {
      Job::Range* last = job.ranges.empty() ? nullptr : &job.ranges.back();
      if (last && last->end == j && last->length + chunks[j].length <= src_.patch.requestMax) {
        last->end = j + 1;
        last->length += chunks[j].length;
      } else {
        job.ranges.push_back({j, j + 1, at, chunks[j].length});
      }
      job.rangeOf[j] = job.ranges.size() - 1;
      cost += chunks[j].length;
    }
    at += chunks[j].length;
  }
  bool reuse = false;
  for (auto a : job.localAt) reuse = reuse || a >= 0;
  if (!reuse) return errNothingToReuse;

  report_.planned(f, cost);
  report_.fetched(f, entry.IndexSize);
  {
    std::lock_guard lock(mu_);
    job.posted = true;
  }
  cv_.notify_all();
  return write(job);
}

Result<FileInfo> Patcher::write(Job& job) {
  const ManifestFile& f = job.f;
  const auto& chunks = job.index.chunks;
  const std::size_t n = chunks.size();
  FolderCursor cursor(client_, false);
  auto parent = cursor.parentOf(f.Path);
  if (!parent) return refusedBy(parent.error());
  const Folder& folder = **parent;
  auto old = folder.openRead(job.name);
  if (!old) return refusedBy(old.error());

  const Expected expected{f.Size, f.SHA256, 0, "fichier reconstruit différent du manifeste (taille ou SHA-256)"};
  auto out = VerifiedFile::create(folder, job.name, job.name + ".part", expected);
  if (!out) return out.error();
  thread_local std::unique_ptr<char[]> buf(new char[kHashBuffer]);

  auto fail = [&](const Error& e) -> Error {
    std::lock_guard lock(mu_);
    if (!job.failed) job.err = e;
    job.failed = true;
    cv_.notify_all();
    return job.err ? *job.err : e;
  };

  Status err;
  for (std::size_t j = 0; j < n && !err;) {
    if (job.localAt[j] >= 0) {
      // A run of chunks that lie one after the other in the old copy too: one copy.
      const std::int64_t from = job.localAt[j];
      std::int64_t len = chunks[j].length;
      std::size_t k = j + 1;
      while (k < n && job.localAt[k] == from + len) len += chunks[k++].length;
      if (auto e = old->seek(from)) {
        err = refusedBy(*e);
        break;
      }
      while (len > 0 && !err) {
        auto got = old->read(buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(len, kHashBuffer)));
        if (!got) err = refusedBy(got.error());
        else if (*got == 0) err = refused("ancienne copie plus courte que lue");
        else {
          err = out->write(std::string_view(buf.get(), *got));
          len -= static_cast<std::int64_t>(*got);
        }
      }
      j = k;
      continue;
    }
    const std::size_t r = job.rangeOf[j];
    Job::Range& range = job.ranges[r];
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return job.failed || range.state == Job::State::ready || job.nextClaim == r; });
    if (job.failed) {
      err = job.err ? job.err : Status(refused("correctif interrompu"));
      break;
    }
    if (range.state == Job::State::ready) {
      std::string data = std::move(range.data);
      held_ -= range.length;
      range.state = Job::State::written;
      job.writerAt = r + 1;
      cv_.notify_all();
      lock.unlock();
      err = out->write(data);
    } else {
      // Nobody took it yet: fetched here, straight into the file.
      ++job.nextClaim;
      range.state = Job::State::running;
      lock.unlock();
      err = fetchRange(job, r, [&](std::string_view piece) { return out->write(piece); });
      if (!err) report_.fetched(f, range.length);
      lock.lock();
      range.state = err ? Job::State::failed : Job::State::written;
      job.writerAt = r + 1;
      cv_.notify_all();
    }
    j = range.end;
  }
  // The old copy is closed before the new one takes its name: Windows renames over no open file.
  (void)old->close();
  if (err) {
    const Error e = fail(*err);
    (void)out->finish(e);
    return e;
  }
  if (auto e = out->finish({})) return e->is(errDiskFull) ? *e : refusedBy(*e);
  return out->install();
}

}  // namespace brindel
