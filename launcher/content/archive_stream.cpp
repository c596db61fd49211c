#include "content/archive_stream.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/bounds.h"
#include "content/update.h"
#include "content/verified_file.h"

namespace brindel {
namespace {

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;  // sizes and CRC only after the data
constexpr std::uint32_t kZip64Marker = 0xffffffff;
constexpr std::uint16_t kZip64Extra = 0x0001;

}  // namespace

ZipRecord zipRecordAt(std::string_view b) {
  if (b.size() < 4) return ZipRecord::unknown;
  switch (le32(b, 0)) {
    case kLocalSignature: return ZipRecord::localHeader;
    // Central directory, its digital signature, the archive extra data record, the zip64 and
    // classic end records: the entries' data is over.
    case 0x02014b50: case 0x05054b50: case 0x08064b50: case 0x06064b50: case 0x06054b50: return ZipRecord::directory;
    default: return ZipRecord::unknown;
  }
}

std::uint64_t localHeaderSize(std::string_view fixed) {
  return kLocalHeaderFixed + le16(fixed, 26) + le16(fixed, 28);
}

Result<LocalHeader> parseLocalHeader(std::string_view b) {
  if (b.size() < kLocalHeaderFixed || le32(b, 0) != kLocalSignature || b.size() < localHeaderSize(b))
    return Error("en-tête local de l'archive illisible");
  LocalHeader h;
  h.flags = le16(b, 6);
  h.method = le16(b, 8);
  h.compressedSize = le32(b, 18);
  h.size = le32(b, 22);
  h.headerSize = localHeaderSize(b);
  const std::size_t nameLen = le16(b, 26);
  h.name = b.substr(kLocalHeaderFixed, nameLen);
  if (h.flags & kFlagDescriptor) return Error("tailles de l'entrée données après ses octets");
  if (h.size != kZip64Marker && h.compressedSize != kZip64Marker) return h;
  // Zip64: the 64-bit sizes are in the extra field, the original size first.
  std::string_view extra = b.substr(kLocalHeaderFixed + nameLen, le16(b, 28));
  while (extra.size() >= 4) {
    const std::size_t id = le16(extra, 0), len = le16(extra, 2);
    if (len > extra.size() - 4) break;
    if (id == kZip64Extra) {
      std::string_view v = extra.substr(4, len);
      for (std::uint64_t* field : {&h.size, &h.compressedSize}) {
        if (*field != kZip64Marker) continue;
        if (v.size() < 8) return Error("champ zip64 de l'archive incomplet");
        *field = le64(v, 0);
        v.remove_prefix(8);
      }
      return h;
    }
    extra.remove_prefix(4 + len);
  }
  return Error("champ zip64 de l'archive absent");
}

void GrowingFile::grow(std::int64_t n) {
  std::lock_guard lock(mu_);
  if (n < held_) {
    restarted_ = true;
    grew_.notify_all();
    return;
  }
  held_ = n;
  // Readers ask for whole buffers, so they wake once per buffer rather than per received chunk.
  if (wakeAt_ >= 0 && n >= wakeAt_) {
    wakeAt_ = -1;
    grew_.notify_all();
  }
}

void GrowingFile::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  grew_.notify_all();
}

bool GrowingFile::waitFor(std::int64_t target) {
  std::unique_lock lock(mu_);
  while (held_ < target && !ended_ && !restarted_) {
    if (wakeAt_ < 0 || target < wakeAt_) wakeAt_ = target;
    grew_.wait(lock);
  }
  return held_ >= target && !restarted_;
}

std::int64_t GrowingFile::written() {
  std::lock_guard lock(mu_);
  return restarted_ ? -1 : held_;
}

namespace {

const Error errNoMoreBytes = Error::sentinel("la suite de l'archive n'arrivera pas");

struct Job {
  std::size_t file = 0;         // index in missing
  std::uint64_t data = 0;       // offset of the entry's data
  std::uint64_t compressedSize = 0;
  std::uint16_t method = 0;
};

}  // namespace

struct ArchiveFollower::Shared {
  const std::vector<ManifestFile>& missing;
  std::string partName;
  std::optional<Folder> base, client;
  std::unordered_map<std::string_view, std::size_t> wanted;  // path of a missing file → its index
  std::vector<std::optional<FileInfo>> installed;            // each slot written by one worker
  GrowingFile bytes;

  std::mutex mu;
  std::condition_variable queued;
  bool walking = true;  // the reader may still queue jobs
  std::deque<Job> jobs;
  std::vector<std::thread> threads;

  explicit Shared(const std::vector<ManifestFile>& m) : missing(m), installed(m.size()) {}


  // Reads exactly n bytes at `at` (held already) through the thread's own handle.
  Status readAt(std::optional<File>& in, std::uint64_t at, char* buf, std::size_t n) {
    if (!in) {
      auto f = base->openRead(partName);
      if (!f) return f.error();
      in = std::move(*f);
    }
    if (auto e = in->seek(static_cast<std::int64_t>(at))) return e;
    return readOn(*in, buf, n);
  }

  static Status readOn(File& in, char* buf, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      auto r = in.read(buf + got, n - got);
      if (!r) return r.error();
      if (*r == 0) return errNoMoreBytes;  // shorter than held: replaced under us
      got += *r;
    }
    return {};
  }

  // Follows the local headers from the start, queueing the entries that missing files need.
  void readHeaders() {
    std::optional<File> in;
    std::string header;
    for (std::uint64_t pos = 0;;) {
      const auto at = static_cast<std::int64_t>(pos);
      if (!bytes.waitFor(at + static_cast<std::int64_t>(kLocalHeaderFixed))) break;
      header.resize(kLocalHeaderFixed);
      if (readAt(in, pos, header.data(), header.size())) break;
      if (zipRecordAt(header) != ZipRecord::localHeader) break;
      const std::uint64_t size = localHeaderSize(header);
      if (!bytes.waitFor(at + static_cast<std::int64_t>(size))) break;
      header.resize(size);
      if (readOn(*in, header.data() + kLocalHeaderFixed, size - kLocalHeaderFixed)) break;
      auto h = parseLocalHeader(header);
      if (!h || h->compressedSize > static_cast<std::uint64_t>(kMaxArchiveSize))
        break;  // the rest waits for the central directory
      if (auto it = wanted.find(h->name); it != wanted.end()) {
        const ManifestFile& f = missing[it->second];
        const bool usable = !(h->flags & kFlagEncrypted) && static_cast<std::int64_t>(h->size) == f.Size &&
                            (h->method == 8 || (h->method == 0 && h->compressedSize == h->size));
        if (usable) {
          std::lock_guard lock(mu);
          jobs.push_back({it->second, pos + h->headerSize, h->compressedSize, h->method});
          queued.notify_one();
          wanted.erase(it);  // one try per file here; a later entry of the name is for the central directory
        }
      }
      pos += h->headerSize + h->compressedSize;
    }
    std::lock_guard lock(mu);
    walking = false;
    queued.notify_all();
  }

  void work() {
    std::optional<File> in;
    FolderCursor cursor(*client, true);
    std::vector<char> buf(kArchiveBuffer), out(kArchiveBuffer);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        queued.wait(lock, [&] { return !jobs.empty() || !walking; });
        if (jobs.empty()) return;
        job = jobs.front();
        jobs.pop_front();
      }
      const ManifestFile& f = missing[job.file];
      auto parent = cursor.parentOf(f.Path);
      if (!parent) continue;
      const std::string leaf(leafName(f.Path));
      auto file = VerifiedFile::create(**parent, leaf, leaf + ".part",
                                       Expected{f.Size, f.SHA256, 0, "entrée de l'archive différente du manifeste"});
      if (!file) continue;
      Status err = copyEntry(in, job, *file, buf, out);
      if (file->finish(err)) continue;
      if (auto st = file->install()) installed[job.file] = *st;
    }
  }

  // The entry's bytes as they land, inflated when compressed, into the verified writer.
  Status copyEntry(std::optional<File>& in, const Job& job, VerifiedFile& file, std::vector<char>& buf,
                   std::vector<char>& out) {
    z_stream z{};
    const bool deflated = job.method == 8;
    if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error("décompression impossible à préparer");
    struct End {
      z_stream* z;
      ~End() {
        if (z) inflateEnd(z);
      }
    } end{deflated ? &z : nullptr};

    int zr = Z_OK;
    const std::uint64_t last = job.data + job.compressedSize;
    for (std::uint64_t at = job.data; at < last && file.room() > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(last - at, buf.size()));
      if (!bytes.waitFor(static_cast<std::int64_t>(at + n))) return errNoMoreBytes;
      if (auto e = at == job.data ? readAt(in, at, buf.data(), n) : readOn(*in, buf.data(), n)) return e;
      at += n;
      if (!deflated) {
        if (auto e = file.write(std::string_view(buf.data(), n))) return e;
        continue;
      }
      z.next_in = reinterpret_cast<Bytef*>(buf.data());
      z.avail_in = static_cast<uInt>(n);
      // Until this input is used up and the output stops filling whole buffers.
      while (zr != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        zr = inflate(&z, Z_NO_FLUSH);
        if (zr == Z_BUF_ERROR) break;  // nothing more without input
        if (zr != Z_OK && zr != Z_STREAM_END) return Error("données compressées invalides");
        if (auto e = file.write(std::string_view(out.data(), out.size() - z.avail_out))) return e;
        if (z.avail_in == 0 && z.avail_out > 0) break;
      }
    }
    if (deflated && zr != Z_STREAM_END) return Error("données compressées incomplètes");
    return {};
  }
};

ArchiveFollower::ArchiveFollower(const std::string& clientDir, const std::string& part,
                                 const std::vector<ManifestFile>& missing)
    : s_(std::make_unique<Shared>(missing)) {
  auto base = Folder::open(parentDir(part));
  auto client = openClient(clientDir, true);
  if (!base || !client) {
    s_->bytes.end();  // nothing followed; the extraction after the download does it all
    return;
  }
  s_->base = std::move(*base);
  s_->client = std::move(*client);
  s_->partName = baseName(part);
  s_->wanted.reserve(missing.size());
  for (std::size_t i = 0; i < missing.size(); ++i) s_->wanted.emplace(missing[i].Path, i);
  s_->threads.emplace_back([s = s_.get()] { s->readHeaders(); });
  for (int i = 0; i < kExtractWorkers; ++i) s_->threads.emplace_back([s = s_.get()] { s->work(); });
}

ArchiveFollower::~ArchiveFollower() { (void)finish(); }

void ArchiveFollower::held(std::int64_t n) { s_->bytes.grow(n); }

std::vector<std::optional<FileInfo>> ArchiveFollower::finish() {
  s_->bytes.end();
  for (auto& t : s_->threads) t.join();
  s_->threads.clear();
  return std::move(s_->installed);
}

}  // namespace brindel
