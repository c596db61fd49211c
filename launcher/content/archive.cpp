#include "content/archive.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/bounds.h"
#include "base/context.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "content/archive_stream.h"
#include "content/signed_fetch.h"
#include "content/state.h"
#include "content/update.h"
#include "content/verified_file.h"
#include "net/httpc.h"
#include "platform/platform.h"

namespace brindel {

const Error errNoArchive = Error::sentinel("pas d'archive proposée");

namespace {

const char* zipText(int code) {
  switch (code) {
    case ZIP_ER_MULTIDISK: return "archive en plusieurs volumes non prise en charge";
    case ZIP_ER_SEEK: return "erreur de positionnement";
    case ZIP_ER_READ: return "erreur de lecture";
    case ZIP_ER_CRC: return "somme de contrôle CRC incorrecte";
    case ZIP_ER_NOENT: return "entrée introuvable";
    case ZIP_ER_OPEN: return "ouverture impossible";
    case ZIP_ER_ZLIB: return "données compressées invalides";
    case ZIP_ER_MEMORY: return "mémoire insuffisante";
    case ZIP_ER_COMPNOTSUPP: return "méthode de compression non prise en charge";
    case ZIP_ER_EOF: return "fin de fichier prématurée";
    case ZIP_ER_NOZIP: return "ce n'est pas une archive zip";
    case ZIP_ER_INCONS: return "archive incohérente";
    case ZIP_ER_ENCRNOTSUPP: return "chiffrement non pris en charge";
    case ZIP_ER_NOPASSWD: case ZIP_ER_WRONGPASSWD: return "entrée protégée par un mot de passe";
    case ZIP_ER_COMPRESSED_DATA: return "données compressées invalides";
    default: return nullptr;
  }
}

// libzip's error as a French message: the system's text when a system call failed.
Error zipError(std::string_view op, std::string_view what, zip_error_t* ze) {
  const int code = zip_error_code_zip(ze);
  if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0)
    return systemError(op, what, zip_error_code_system(ze));
  if (const char* text = zipText(code)) return errorf("{} {} : {}", op, what, text);
  return errorf("{} {} : erreur zip {}", op, what, code);
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool isFolderEntry(zip_t* za, zip_uint64_t i, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) return ((attr >> 16) & 0170000) == 0040000;
  // MS-DOS attributes, also written by Windows tools: bit 4 marks a folder.
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) return (attr & 0x10) != 0;
  return false;
}

}  // namespace

Result<ArchiveInfo> verifyArchiveInfo(std::string_view doc, std::string_view sig, const PublicKey& pub,
                                      const Manifest& m) {
  if (auto refused = checkSignature(pub, doc, sig, "signature de l'archive invalide")) return *refused;
  ArchiveInfo a;
  if (auto st = strictjson::decode(doc, strictjson::bind(a)))
    return errorf("description de l'archive illisible : {}", *st);
  if (a.ManifestVersion != m.Version)
    return errorf("archive de la version {}, manifeste en version {}", a.ManifestVersion, m.Version);
  const std::string_view p = a.Path;
  if (!safePath(p) || p.size() < 6 || !p.starts_with("packs/") || !p.ends_with(".zip"))
    return errorf("chemin d'archive refusé {}", quote(a.Path));
  if (a.Size < 1 || a.Size > kMaxArchiveSize || a.SHA256.size() != 64)
    return Error("taille ou empreinte d'archive invalide");
  if (!isHex(a.SHA256)) return Error("empreinte d'archive invalide");
  return a;
}

Result<ArchiveInfo> archiveInfo(const Source& src, const Manifest& m) {
  // A missing signature beside a published description is a fault, not "no archive".
  return fetchSigned(src, SignedNames{.document = "archive.json",
                                           .signature = "archive.sig",
                                           .documentLimit = kDescriptionLimit,
                                           .deadline = src.timeouts.archiveInfoFetch,
                                           .documentFailed = [](const Error& e) {
                                             return e.is(errNotFound) ? errNoArchive : e;
                                           }},
                     [&](const SignedDocument& pair) { return verifyArchiveInfo(pair.body, pair.signature, src.pub, m); });
}

std::string archiveFile(const std::string& clientDir) { return joinPath(parentDir(clientDir), kArchiveName); }

std::string archiveRecord(const ArchiveInfo& info) { return fmt::format("{} {}\n", info.SHA256, info.Size); }

namespace {

std::string recordName(std::string_view part) { return std::string(part) + std::string(kArchiveRecordSuffix); }

// The record beside a partial archive, or empty when it is absent, a link or not a record.
std::string readRecord(const Folder& folder, const std::string& name) {
  auto f = folder.openRead(name);
  if (!f) return {};
  char buf[160];
  std::size_t got = 0;
  while (got < sizeof buf) {
    auto n = f->read(buf + got, sizeof buf - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got < sizeof buf ? std::string(buf, got) : std::string();
}

Status writeRecord(const Folder& folder, const std::string& name, const ArchiveInfo& info) {
  auto f = folder.createNew(name);
  if (!f) return f.error();
  Status err = f->write(archiveRecord(info));
  Status closed = f->close();
  if (err || closed) {
    (void)folder.remove(name);
    return err ? err : closed;
  }
  return {};
}

void removePart(const Folder& folder, const std::string& name) {
  (void)folder.remove(name);
  (void)folder.remove(recordName(name));
}

}  // namespace

namespace {

// The removal of an archive set aside, on a thread of its own; one at a time, joined before
// the process ends.
class AsideRemoval {
 public:
  ~AsideRemoval() { wait(); }
  void start(Folder folder, std::string name) {
    std::lock_guard lock(mu_);
    join();
    thread_ = std::thread([folder = std::move(folder), name = std::move(name)] { (void)folder.remove(name); });
  }
  void wait() {
    std::lock_guard lock(mu_);
    join();
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::mutex mu_;
  std::thread thread_;
};

AsideRemoval& asideRemoval() {
  static AsideRemoval r;
  return r;
}

}  // namespace

void removeArchiveFile(const std::string& clientDir) {
  auto base = Folder::open(parentDir(clientDir));
  if (!base) return;
  const std::string name(kArchiveName), aside = name + std::string(kArchiveAsideSuffix);
  (void)base->remove(recordName(name));
  // The previous removal is done with the name set aside before it is used again.
  asideRemoval().wait();
  if (base->status(name) && base->rename(name, aside)) (void)base->remove(name);
  // This archive, or the leftover of a process that ended before its removal did.
  if (base->status(aside)) asideRemoval().start(std::move(*base), aside);
}

void finishArchiveRemoval() { asideRemoval().wait(); }

namespace {

// The archive's bytes between the network and the partial file. The download's thread copies
// each received chunk once, into a ring of blocks, and goes back to the network; a writer thread
// appends the blocks to the file and a digest thread hashes the very same blocks, so the digest
// is that of the bytes written and nothing is read back (only a resumed file's bytes, already on
// disk, are read once, through a handle of their own, before the new ones). The download is
// then bound by the network rather than by its writes.
class ArchiveSink {
 public:
  // out receives the bytes after the `held` already in the file, which `resumed` reads from the
  // start; onWritten gets the file's size after each write, on the writer's thread.
  ArchiveSink(File out, std::optional<File> resumed, std::int64_t held, std::function<void(std::int64_t)> onWritten)
      : out_(std::move(out)),
        resumed_(std::move(resumed)),
        resumedBytes_(held),
        held_(held),
        onWritten_(std::move(onWritten)) {
    for (auto& b : blocks_) b.data.reset(new char[kArchiveBuffer]);
    writer_ = std::thread([this] { consume(written_, [this](const Block& b) { return write(b); }); });
    hasher_ = std::thread([this] {
      // Past a read error of the resumed bytes the blocks still go by, unhashed, so that the
      // ring keeps moving; the digest then reports that error.
      const bool hashing = hashResumed();
      consume(hashed_, [this, hashing](const Block& b) {
        if (!hashing) return true;
        sha_.update(std::string_view(b.data.get(), b.size));
        hashedBytes_ += static_cast<std::int64_t>(b.size);
        return true;
      });
    });
  }
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;
  ~ArchiveSink() { abandon(); }

  // Copies chunk into the ring, waiting while the ring is full. Once a write failed, its error.
  Status push(std::string_view chunk) {
    while (!chunk.empty()) {
      if (fill_ == 0) {
        // The block to fill must be free: both threads have gone past it.
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return failed_ || published_ - std::min(written_, hashed_) < kArchiveBlocks; });
        if (failed_) return writeErr_;
      }
      Block& b = blocks_[published_ % kArchiveBlocks];
      const std::size_t n = std::min(chunk.size(), kArchiveBuffer - fill_);
      std::memcpy(b.data.get() + fill_, chunk.data(), n);
      fill_ += n;
      chunk.remove_prefix(n);
      if (fill_ == kArchiveBuffer) publish();
    }
    std::lock_guard lock(mu_);
    return failed_ ? writeErr_ : Status();
  }

  // No more bytes: the last block goes out, the writer finishes and the file is closed. The
  // first write error, else the close's.
  Status close() {
    if (fill_ > 0) publish();
    end(false);
    if (writer_.joinable()) writer_.join();
    Status closed = out_.close();
    std::lock_guard lock(mu_);
    return failed_ ? writeErr_ : closed;
  }
  // After close(): the digest of the whole file and its size as hashed, or the resumed bytes'
  // read error.
  Result<FileDigest> digest() {
    if (hasher_.joinable()) hasher_.join();
    if (readErr_) return *readErr_;
    return FileDigest{sha_.hexDigest(), hashedBytes_};
  }
  // Stops both threads without the rest and closes the file as written (a refused or broken
  // download, a server that starts over).
  void abandon() {
    end(true);
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
    (void)out_.close();
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  void publish() {
    blocks_[published_ % kArchiveBlocks].size = fill_;
    fill_ = 0;
    std::lock_guard lock(mu_);
    ++published_;
    data_.notify_all();
  }
  void end(bool now) {
    std::lock_guard lock(mu_);
    ended_ = true;
    stopping_ = stopping_ || now;
    data_.notify_all();
    room_.notify_all();
  }
  // Takes the published blocks in order, each once, until the end or a refusal of `use`.
  template <typename Use>
  void consume(std::uint64_t& done, Use use) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        data_.wait(lock, [&] { return stopping_ || done < published_ || ended_; });
        if (stopping_ || done == published_) return;
      }
      // The producer leaves this block alone until `done` passes it.
      if (!use(blocks_[done % kArchiveBlocks])) return;
      std::lock_guard lock(mu_);
      ++done;
      room_.notify_one();
    }
  }
  bool write(const Block& b) {
    if (auto e = out_.write(std::string_view(b.data.get(), b.size))) {
      std::lock_guard lock(mu_);
      writeErr_ = e;
      failed_ = true;
      room_.notify_all();
      return false;
    }
    held_ += static_cast<std::int64_t>(b.size);
    onWritten_(held_);
    return true;
  }
  // The bytes of a resumed file first; false on a read error (the final check then fails).
  bool hashResumed() {
    if (!resumed_) return true;
    std::unique_ptr<char[]> buf(new char[kArchiveBuffer]);
    for (std::int64_t left = resumedBytes_; left > 0;) {
      auto n = resumed_->read(buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(left, kArchiveBuffer)));
      if (!n) {
        readErr_ = n.error();
        return false;
      }
      if (*n == 0) break;  // shorter than held: the final check refuses it
      sha_.update(std::string_view(buf.get(), *n));
      hashedBytes_ += static_cast<std::int64_t>(*n);
      left -= static_cast<std::int64_t>(*n);
    }
    resumed_.reset();
    return true;
  }

  File out_;
  std::optional<File> resumed_;
  const std::int64_t resumedBytes_;
  std::int64_t held_;  // the file's size, on the writer's thread
  std::function<void(std::int64_t)> onWritten_;
  std::array<Block, kArchiveBlocks> blocks_;
  std::size_t fill_ = 0;  // bytes in the block being filled, on the producer's thread
  Sha256 sha_;
  std::int64_t hashedBytes_ = 0;
  Status readErr_;

  std::mutex mu_;
  std::condition_variable data_, room_;
  std::uint64_t published_ = 0, written_ = 0, hashed_ = 0;  // blocks
  bool ended_ = false, stopping_ = false, failed_ = false;
  Status writeErr_;
  std::thread writer_, hasher_;
};

}  // namespace

Result<std::string> downloadArchive(const Source& src, const std::string& part, const ArchiveInfo& info,
                                    const std::function<void(std::int64_t held)>& onBytes) {
  auto folder = Folder::open(parentDir(part));
  if (!folder) return folder.error();
  const std::string name = baseName(part);

  std::int64_t held = 0;  // bytes received and kept, resumed ones included
  std::optional<ArchiveSink> sink;
  // A partial file is resumed only when its record names the archive published now; the bytes
  // of an older archive (or of one whose record is lost) would only fail the final check.
  if (auto st = folder->status(name);
      st && st->isRegular && st->size < info.Size && readRecord(*folder, recordName(name)) == archiveRecord(info))
    held = st->size;
  else removePart(*folder, name);  // usually absent; a complete, oversized or foreign leftover (or a link) starts over
  if (held > 0) {
    auto f = folder->openAppend(name);
    auto opened = f ? f->info() : Result<FileInfo>(f.error());
    auto in = folder->openRead(name);
    if (opened && opened->size == held && in) sink.emplace(std::move(*f), std::move(*in), held, onBytes);
    else held = 0;  // unreadable or changed under us: start over
  }
  onBytes(held);

  HTTPClient::Request req;
  req.url = src.baseURL + urlPath(info.Path);
  req.ctx = Context{}.withTimeout(src.timeouts.archiveDownload);
  req.rangeFrom = held;
  req.bufferSize = kArchiveBuffer;

  const bool ranged = held > 0;
  Status err = src.http.get(
      req,
      [&](int status) -> Status {
        // The answer's range is not examined: the final digest catches a server that resumes elsewhere.
        if (ranged && status == 206) return {};
        if (status != 200) return errorf("archive : HTTP {}", status);
        // The server ignored the range (or none was asked): start from the beginning.
        sink.reset();
        held = 0;
        onBytes(0);
        // The record first: a partial file never stands without the proof of what it belongs to.
        if (auto e = writeRecord(*folder, recordName(name), info)) {
          (void)folder->remove(name);
          return e;
        }
        auto f = folder->createNew(name);
        if (!f) return f.error();
        sink.emplace(std::move(*f), std::nullopt, 0, onBytes);
        return {};
      },
      [&](std::string_view chunk) -> Status {
        if (!sink) return Error("corps reçu avant le statut");
        held += static_cast<std::int64_t>(chunk.size());
        if (held > info.Size) {
          // Refused before writing, so the file never holds more than described.
          sink.reset();
          removePart(*folder, name);
          return Error("archive plus grande qu'annoncé : refusée");
        }
        return sink->push(chunk);
      });
  if (err) {
    // What was received is written out first: the partial file stays (unless refused above)
    // and the next run resumes from its size.
    if (sink) (void)sink->close();
    return *err;
  }
  if (!sink) return Error("archive : aucune réponse du serveur");
  if (auto e = sink->close()) return *e;
  auto d = sink->digest();
  if (!d) return d.error();
  if (d->bytes == info.Size && d->hex == info.SHA256) return part;
  sink.reset();
  removePart(*folder, name);
  return Error("archive reçue différente de sa description signée : refusée");
}

namespace {

Status extractInto(const ArchiveEntry& entry, const Folder& folder, const std::string& name, std::int64_t size,
                   const std::string& digest, FileInfo* installed) {
  const char* zipName = zip_get_name(entry.archive, entry.index, 0);
  const std::string what = zipName ? quote(zipName) : std::to_string(entry.index);
  std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(entry.archive, entry.index, 0));
  if (!zf) return zipError("ouverture de l'entrée", what, zip_get_error(entry.archive));

  auto out = VerifiedFile::create(folder, name, name + ".part",
                                  Expected{size, digest, 0, "entrée de l'archive différente du manifeste"});
  if (!out) return out.error();

  thread_local std::unique_ptr<char[]> buf(new char[kArchiveBuffer]);
  Status copyErr;
  while (out->room() > 0) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::int64_t>(out->room(), kArchiveBuffer));
    // A damaged entry fails here, its CRC-32 included once the end is reached.
    const zip_int64_t n = zip_fread(zf.get(), buf.get(), want);
    if (n < 0) {
      copyErr = zipError("lecture de l'entrée", what, zip_file_get_error(zf.get()));
      break;
    }
    if (n == 0) break;
    if (auto e = out->write(std::string_view(buf.get(), static_cast<std::size_t>(n)))) {
      copyErr = e;
      break;
    }
  }
  if (auto e = out->finish(copyErr)) return e;
  auto st = out->install();
  if (!st) return st.error();
  if (installed) *installed = *st;
  return {};
}

struct ZipOpened {
  std::unique_ptr<zip_t, ZipDiscard> za;
};

Result<ZipOpened> openZip(const std::string& archive) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_file_create(archive.c_str(), 0, -1, &ze);
  if (!src) {
    Error e = zipError("ouverture de l'archive", archive, &ze);
    zip_error_fini(&ze);
    return e;
  }
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open_from_source(src, ZIP_RDONLY, &ze));
  if (!za) {
    zip_source_free(src);
    Error e = zipError("ouverture de l'archive", archive, &ze);
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  return ZipOpened{std::move(za)};
}

}  // namespace

Status extractOne(const ArchiveEntry& entry, std::int64_t size, const std::string& digest, const std::string& local) {
  auto folder = Folder::open(parentDir(local));
  if (!folder) {
    if (auto err = makeDirs(parentDir(local))) return err;
    folder = Folder::open(parentDir(local));
    if (!folder) return folder.error();
  }
  return extractInto(entry, *folder, baseName(local), size, digest, nullptr);
}

Result<std::vector<ManifestFile>> extractFromArchive(const std::string& clientDir, const std::string& archive,
                                                     const std::vector<ManifestFile>& missing,
                                                     const InstalledFn& onInstalled) {
  auto first = openZip(archive);
  if (!first) return first.error();
  zip_t* za = first->za.get();

  // One pass over the central directory; a later entry of the same name wins.
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::unordered_map<std::string_view, zip_uint64_t> index;
  index.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto u = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, u, 0);
    if (!name) continue;
    const std::string_view n(name);
    if (isFolderEntry(za, u, n)) continue;
    index.insert_or_assign(n, u);
  }

  // What each missing file became: its entry index, or none when the archive lacks it.
  constexpr zip_uint64_t kAbsent = ~zip_uint64_t{0};
  std::vector<zip_uint64_t> entryOf(missing.size(), kAbsent);
  std::size_t work = 0;
  for (std::size_t i = 0; i < missing.size(); ++i)
    if (auto it = index.find(missing[i].Path); it != index.end()) {
      entryOf[i] = it->second;
      ++work;
    }
  if (work == 0) return missing;

  auto client = openClient(clientDir, true);
  if (!client) return client.error();

  // Workers take entries in list order, each through an archive handle of its own (libzip's
  // are not shared between threads), and leave their outcome in the entry's slot; the calling
  // thread hands the installed ones to onInstalled in list order as each next slot fills, so
  // the caller sees one thread and the archive's order while the extraction runs in parallel.
  enum class Outcome : std::uint8_t { pending, installed, kept };
  struct Slot {
    Outcome outcome = Outcome::pending;
    FileInfo st;
  };
  std::vector<Slot> slots(missing.size());
  for (std::size_t i = 0; i < missing.size(); ++i)
    if (entryOf[i] == kAbsent) slots[i].outcome = Outcome::kept;
  std::mutex mu;
  std::condition_variable filled;
  std::size_t awaited = 0;  // the slot the calling thread waits for, under mu
  std::atomic<std::size_t> next{0};
  auto worker = [&](zip_t* handle) {
    FolderCursor cursor(*client, true);
    for (std::size_t i = next.fetch_add(1); i < missing.size(); i = next.fetch_add(1)) {
      if (entryOf[i] == kAbsent) continue;
      const ManifestFile& f = missing[i];
      FileInfo st;
      bool ok = false;
      if (auto parent = cursor.parentOf(f.Path))  // else kept for a per-file download, which reports the fault
        ok = !extractInto(ArchiveEntry{handle, entryOf[i]}, **parent, std::string(leafName(f.Path)), f.Size,
                          f.SHA256, &st);
      std::lock_guard lock(mu);
      slots[i].st = st;
      slots[i].outcome = ok ? Outcome::installed : Outcome::kept;
      if (i == awaited) filled.notify_one();
    }
  };

  const std::size_t width = std::min<std::size_t>(work, static_cast<std::size_t>(kExtractWorkers));
  std::vector<ZipOpened> handles;
  handles.push_back(std::move(*first));
  for (std::size_t t = 1; t < width; ++t) {
    auto z = openZip(archive);
    if (!z) break;  // fewer workers then
    handles.push_back(std::move(*z));
  }
  std::vector<std::thread> pool;
  pool.reserve(handles.size());
  for (auto& z : handles) pool.emplace_back(worker, z.za.get());

  std::vector<ManifestFile> kept;
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < missing.size();) {
    {
      std::unique_lock lock(mu);
      awaited = i;
      filled.wait(lock, [&] { return slots[i].outcome != Outcome::pending; });
      // Everything already finished from here on is handed over in one go.
      ready.clear();
      for (; i < missing.size() && slots[i].outcome != Outcome::pending; ++i) ready.push_back(i);
    }
    for (std::size_t j : ready) {
      if (slots[j].outcome == Outcome::installed) onInstalled(missing[j], cacheEntryFor(slots[j].st, missing[j].SHA256));
      else kept.push_back(missing[j]);
    }
  }
  for (auto& t : pool) t.join();
  return kept;
}

}  // namespace brindel
