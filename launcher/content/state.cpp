#include "content/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/bounds.h"
#include "base/slices.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/platform.h"

namespace brindel {
namespace {

using Json = nlohmann::json;

std::atomic<std::int64_t> g_hashedBytes{0};

bool foldEqual(const std::string& key, std::string_view name) {
  return toLowerUnicode(toUpperUnicode(key)) == name;
}

// The value of field `name`: the exact key, else one that matches ignoring letter case.
const Json* field(const Json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (foldEqual(it.key(), name)) return &*it;
  return nullptr;
}

// Each reader leaves `out` as it is for an absent or null field and says false for a value
// of another type: the caller then reports the whole file as unreadable.
bool readInt(const Json* v, std::int64_t& out) {
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<std::int64_t>();
  return true;
}

bool readDigest(const Json* v, Digest& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = Digest(v->get_ref<const std::string&>());
  return true;
}

bool readDate(const Json* v, Timestamp& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  auto t = parseRFC3339(v->get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

std::optional<State> decode(const Json& doc) {
  State s;
  if (doc.is_null()) return s;
  if (!doc.is_object()) return std::nullopt;
  if (!readInt(field(doc, "version"), s.Version) || !readDate(field(doc, "generated_at"), s.GeneratedAt))
    return std::nullopt;
  const Json* files = field(doc, "files");
  if (!files || files->is_null()) return s;
  if (!files->is_object()) return std::nullopt;
  s.Files.reserve(files->size());
  for (auto it = files->begin(); it != files->end(); ++it) {
    const Json& e = it.value();
    FileCacheEntry entry;
    if (!e.is_null()) {
      if (!e.is_object() || !readInt(field(e, "s"), entry.Size) || !readInt(field(e, "m"), entry.ModTime) ||
          !readDigest(field(e, "h"), entry.SHA256))
        return std::nullopt;
    }
    s.Files.insert_or_assign(it.key(), std::move(entry));
  }
  return s;
}

bool plainText(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

// JSON string escaping as the JSON library writes it (UTF-8 kept as is).
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  if (plainText(s)) {
    out += s;
    out += '"';
    return;
  }
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Reads exactly the writing form (what encodeState produces, without escapes in texts), which
// is what the launcher finds on every run, far faster than a general decoder. Anything else
// gives none, and the general lenient decoder takes over.
class WritingFormReader {
 public:
  explicit WritingFormReader(std::string_view in) : in_(in) {}

  std::optional<State> read() {
    State s;
    std::string_view date;
    if (!lit("{\"version\":") || !integer(s.Version) || !lit(",\"generated_at\":") || !text(date)) return {};
    auto t = parseRFC3339(date);
    if (!t) return {};
    s.GeneratedAt = *t;
    if (lit("}")) return end() ? std::optional<State>(std::move(s)) : std::nullopt;
    if (!lit(",\"files\":{")) return {};
    // About 130 bytes per entry in this form.
    s.Files.reserve(in_.size() / 128 + 1);
    do {
      std::string_view key, hash;
      FileCacheEntry e;
      if (!text(key) || !lit(":{\"s\":") || !integer(e.Size) || !lit(",\"m\":") || !integer(e.ModTime) ||
          !lit(",\"h\":") || !text(hash) || !lit("}"))
        return {};
      e.SHA256 = hash;
      s.Files.insert_or_assign(std::string(key), std::move(e));
    } while (lit(","));
    if (!lit("}}") || !end()) return {};
    return s;
  }

 private:
  bool lit(std::string_view l) {
    if (in_.substr(pos_, l.size()) != l) return false;
    pos_ += l.size();
    return true;
  }
  bool end() const { return pos_ == in_.size(); }
  // A JSON integer without sign oddities or leading zeros, within 64 bits.
  bool integer(std::int64_t& out) {
    const char* b = in_.data() + pos_;
    const char* e = in_.data() + in_.size();
    const char* digits = (b < e && *b == '-') ? b + 1 : b;
    if (digits == e || *digits < '0' || *digits > '9') return false;
    if (*digits == '0' && digits + 1 < e && digits[1] >= '0' && digits[1] <= '9') return false;
    auto r = std::from_chars(b, e, out);
    if (r.ec != std::errc() || r.ptr == b) return false;
    if (r.ptr < e && (*r.ptr == '.' || *r.ptr == 'e' || *r.ptr == 'E')) return false;
    pos_ = static_cast<std::size_t>(r.ptr - in_.data());
    return true;
  }
  // A string without escapes or control characters, valid UTF-8.
  bool text(std::string_view& out) {
    if (!lit("\"")) return false;
    const std::size_t close = in_.find('"', pos_);
    if (close == std::string_view::npos) return false;
    out = in_.substr(pos_, close - pos_);
    if (!plainText(out)) return false;
    if (std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
        !validUtf8(out))
      return false;
    pos_ = close + 1;
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// One entry as it is written, after the key's quotes and the opening of the entry.
void appendEntry(std::string& out, std::string_view key, const FileCacheEntry& e) {
  appendQuoted(out, key);
  out += ":{\"s\":";
  appendInt(out, e.Size);
  out += ",\"m\":";
  appendInt(out, e.ModTime);
  out += ",\"h\":\"";
  out += e.SHA256.hex();
  out += "\"}";
}

// The first 8 bytes from p (zeros past n) as a number that compares like the bytes.
std::uint64_t bigEndianHead(const char* p, std::size_t n) {
  unsigned char b[8] = {};
  std::memcpy(b, p, std::min<std::size_t>(n, 8));
  std::uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// Streams an open file from its position to its end into sha (not finished); the bytes read.
Result<std::int64_t> hashInto(File& f, Sha256& sha) {
  // One buffer per worker thread, reused for every file it hashes.
  thread_local std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  std::int64_t total = 0;
  for (;;) {
    auto n = f.read(buf.get(), kHashBuffer);
    if (!n) return n.error();
    if (*n == 0) break;
    sha.update(std::string_view(buf.get(), *n));
    total += static_cast<std::int64_t>(*n);
    g_hashedBytes.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
  }
  return total;
}

}  // namespace

std::string encodeState(const State& s) {
  std::string out;
  out.reserve(64 + s.Files.size() * 136);
  out += "{\"version\":";
  appendInt(out, s.Version);
  out += ",\"generated_at\":";
  appendQuoted(out, formatRFC3339(s.GeneratedAt, true));
  if (!s.Files.empty()) {
    // Sorted so that the same state always gives the same bytes. Paths share long beginnings
    // ("data/…"): each sort key carries its first 16 bytes as two numbers that compare in
    // byte order, and the texts themselves are compared only when those are equal.
    struct Key {
      std::uint64_t head[2];
      std::string_view text;
      const FileCacheEntry* entry;
    };
    std::vector<Key> entries;
    entries.reserve(s.Files.size());
    for (const auto& kv : s.Files) {
      const std::string& t = kv.first;
      entries.push_back(
          {{bigEndianHead(t.data(), t.size()), t.size() > 8 ? bigEndianHead(t.data() + 8, t.size() - 8) : 0}, t,
           &kv.second});
    }
    std::sort(entries.begin(), entries.end(), [](const Key& a, const Key& b) {
      if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
      if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
      return a.text < b.text;
    });
    // Tens of thousands of entries are several megabytes of text: formatted in slices on a
    // few threads, then joined in order.
    const std::size_t n = entries.size();
    std::vector<std::string> parts(sliceCount(n, kStateEncoders));
    forEachSlice(n, parts.size(), [&](std::size_t p, std::size_t from, std::size_t to) {
      std::string& part = parts[p];
      part.reserve((to - from) * 136);
      for (std::size_t i = from; i < to; ++i) {
        if (i) part += ',';
        appendEntry(part, entries[i].text, *entries[i].entry);
      }
    });
    out += ",\"files\":{";
    for (const auto& part : parts) out += part;
    out += '}';
  }
  out += '}';
  return out;
}

Result<State> loadState(const std::string& path) {
  auto data = readFile(path);
  if (!data) {
    if (data.error().is(errNotExist)) return State{};
    return data.error();
  }
  if (auto s = WritingFormReader(*data).read()) return std::move(*s);
  // The general reader, without exceptions: a syntax error comes back as a discarded value.
  const Json doc = Json::parse(*data, nullptr, false);
  if (!doc.is_discarded())
    if (auto s = decode(doc)) return std::move(*s);
  return errorf("état local illisible ({}) : supprimer le fichier pour repartir de zéro", path);
}

Status saveState(const std::string& path, const State& s) { return replaceFile(path, encodeState(s), ".tmp"); }

LocalCheck checkLocal(const ManifestFile& f, const Folder& folder, std::string_view name, const FileCacheEntry* cached) {
  auto st = folder.status(name);
  // Anything but a regular file (a folder, a link, a pipe that would block the hash) is not good.
  if (!st || !st->isRegular || st->size != f.Size) return {};
  if (cached && cached->Size == st->size && cached->ModTime == st->mtimeNs && cached->SHA256.matches(f.SHA256))
    return {true, std::nullopt};
  auto in = folder.openRead(name);
  if (!in) return {};
  // The digest and the time recorded are those of the file opened, whatever its name names now.
  auto opened = in->info();
  if (!opened || opened->size != f.Size) return {};
  Sha256 sha;
  auto n = hashInto(*in, sha);
  if (!n || *n != f.Size) return {};
  std::string hex = sha.hexDigest();
  if (hex != f.SHA256) return {};
  return {true, FileCacheEntry{*n, opened->mtimeNs, Digest(hex)}};
}

std::optional<FileCacheEntry> verifyLocal(const ManifestFile& f, const std::string& local, const FileCache& cache) {
  auto folder = Folder::open(parentDir(local));
  if (!folder) return std::nullopt;
  auto it = cache.find(f.Path);
  LocalCheck c = checkLocal(f, *folder, baseName(local), it == cache.end() ? nullptr : &it->second);
  if (!c.good) return std::nullopt;
  if (c.fresh) return std::move(*c.fresh);
  return it->second;
}

Result<FileCacheEntry> cacheEntryFor(const std::string& local, const std::string& digest) {
  auto st = statPath(local);
  if (!st) return st.error();
  return cacheEntryFor(*st, digest);
}

FileCacheEntry cacheEntryFor(const FileInfo& installed, std::string_view digest) {
  return FileCacheEntry{installed.size, installed.mtimeNs, Digest(digest)};
}

Digest::Digest(std::string_view hex) {
  if (hex.size() != hex_.size()) return;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return;
  std::copy(hex.begin(), hex.end(), hex_.begin());
  known_ = true;
}

Result<FileDigest> hashFile(const std::string& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return f.error();
  Sha256 sha;
  auto n = hashInto(*f, sha);
  if (!n) return n.error();
  return FileDigest{sha.hexDigest(), *n};
}

std::int64_t hashedBytes() { return g_hashedBytes.load(std::memory_order_relaxed); }

}  // namespace brindel
