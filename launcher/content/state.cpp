#include "content/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <memory>
#include <type_traits>
#include <utility>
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
bool readValue(const Json* v, std::int64_t& out) {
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

bool readValue(const Json* v, Digest& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = Digest(v->get_ref<const std::string&>());
  return true;
}

bool readValue(const Json* v, Timestamp& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  auto t = parseRFC3339(v->get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

bool readValue(const Json* v, FileCache& out);

// The fields of r's table found in obj (absent and null ones left as they are).
template <fields::Document R>
bool readFields(const Json& obj, R& r) {
  bool ok = true;
  fields::forEach<R>([&](const auto& f) { ok = ok && readValue(field(obj, f.key), r.*f.member); });
  return ok;
}

bool readValue(const Json* v, FileCache& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out.reserve(v->size());
  for (auto it = v->begin(); it != v->end(); ++it) {
    const Json& e = it.value();
    FileCacheEntry entry;
    if (!e.is_null() && (!e.is_object() || !readFields(e, entry))) return false;
    out.insert_or_assign(it.key(), std::move(entry));
  }
  return true;
}

std::optional<State> decode(const Json& doc) {
  State s;
  if (doc.is_null()) return s;
  if (!doc.is_object() || !readFields(doc, s)) return std::nullopt;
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

// The writing form leaves an empty map out (a state without files is two fields).
template <typename M>
constexpr bool leftOutWhenEmpty = std::is_same_v<M, FileCache>;
template <typename M>
bool omitted(const M& v) {
  if constexpr (leftOutWhenEmpty<M>) return v.empty();
  else return false;
}

// Reads exactly the writing form (what encodeState produces, without escapes in texts), which
// is what the launcher finds on every run, far faster than a general decoder: each table's
// fields in order under their exact keys. Anything else gives false.
class WritingFormReader {
 public:
  explicit WritingFormReader(std::string_view in) : in_(in) {}

  bool read(State& s) { return object(s) && pos_ == in_.size(); }

 private:
  template <fields::Document R>
  bool object(R& r) {
    if (!lit("{")) return false;
    bool first = true;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (member<R, I>(r, first) && ...);
    }(std::make_index_sequence<fields::count<R>>{}) && lit("}");
  }
  template <fields::Document R, std::size_t I>
  bool member(R& r, bool& first) {
    auto& v = r.*std::get<I>(fields::of<R>()).member;
    if (!lit(fields::keyText<R, I>(first))) return leftOutWhenEmpty<std::remove_reference_t<decltype(v)>>;
    first = false;
    return value(v);
  }

  bool value(std::int64_t& out) { return integer(out); }
  bool value(Digest& out) {
    // 64 hexadecimal digits, as every digest is written, need no scan for their end.
    constexpr std::size_t n = 64;
    if (in_.size() - pos_ > n + 1 && in_[pos_] == '"' && in_[pos_ + n + 1] == '"') {
      out = in_.substr(pos_ + 1, n);
      if (out.known()) {
        pos_ += n + 2;
        return true;
      }
    }
    std::string_view hex;
    if (!text(hex)) return false;
    out = hex;
    return true;
  }
  bool value(Timestamp& out) {
    std::string_view date;
    if (!text(date)) return false;
    auto t = parseRFC3339(date);
    if (!t) return false;
    out = *t;
    return true;
  }
  bool value(FileCache& out) {
    if (!lit("{")) return false;
    // About 130 bytes per entry in this form.
    out.reserve(in_.size() / 128 + 1);
    do {
      std::string_view path;
      FileCacheEntry e;
      if (!text(path) || !lit(":") || !object(e)) return false;
      out.insert_or_assign(path, e);
    } while (lit(","));
    return lit("}");
  }

  bool lit(std::string_view l) {
    if (in_.substr(pos_, l.size()) != l) return false;
    pos_ += l.size();
    return true;
  }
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
    // One pass to the closing quote: no escape or control character on the way, and whether
    // anything beyond ASCII needs the UTF-8 check.
    unsigned char high = 0;
    std::size_t end = pos_;
    for (; end < in_.size(); ++end) {
      const auto c = static_cast<unsigned char>(in_[end]);
      if (c == '"') break;
      if (c < 0x20 || c == '\\') return false;
      high |= c;
    }
    if (end == in_.size()) return false;
    out = in_.substr(pos_, end - pos_);
    if ((high & 0x80) && !validUtf8(out)) return false;
    pos_ = end + 1;
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

void appendValue(std::string& out, std::int64_t v) { appendInt(out, v); }
void appendValue(std::string& out, const Digest& d) {
  out += '"';
  out += d.hex();
  out += '"';
}
void appendValue(std::string& out, const Timestamp& t) { appendQuoted(out, formatRFC3339(t, true)); }
void appendValue(std::string& out, const FileCache& files);

// r's fields in table order, compact, the omitted ones left out.
template <fields::Document R>
void appendObject(std::string& out, const R& r) {
  out += '{';
  bool first = true;
  fields::forEachIndexed<R>([&](auto i, const auto& f) {
    const auto& v = r.*f.member;
    if (omitted(v)) return;
    out += fields::keyText<R, decltype(i)::value>(first);
    first = false;
    appendValue(out, v);
  });
  out += '}';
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

void appendValue(std::string& out, const FileCache& files) {
  // The map is in the order of its paths' bytes, so the same state always gives the same
  // bytes. Tens of thousands of entries are several megabytes of text: formatted in slices on a
  // few threads, then joined in order.
  const FileCache::value_type* entries = files.begin();
  const std::size_t n = files.size();
  std::vector<std::string> parts(sliceCount(n, kStateEncoders));
  forEachSlice(n, parts.size(), [&](std::size_t p, std::size_t from, std::size_t to) {
    std::string& part = parts[p];
    part.reserve((to - from) * 136);
    for (std::size_t i = from; i < to; ++i) {
      if (i) part += ',';
      appendQuoted(part, entries[i].first);
      part += ':';
      appendObject(part, entries[i].second);
    }
  });
  out += '{';
  for (const auto& part : parts) out += part;
  out += '}';
}

}  // namespace

std::string encodeState(const State& s) {
  std::string out;
  out.reserve(64 + s.Files.size() * 136);
  appendObject(out, s);
  return out;
}

std::optional<State> readWritingForm(std::string_view bytes) {
  State s;
  if (!WritingFormReader(bytes).read(s)) return std::nullopt;
  return s;
}

Result<State> loadState(const std::string& path) {
  auto data = readFile(path);
  if (!data) {
    if (data.error().is(errNotExist)) return State{};
    return data.error();
  }
  if (auto s = readWritingForm(*data)) return std::move(*s);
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
  if (cached && cached->Size == st->size && cached->ModTime == st->mtimeNs && cached->SHA256.known()) {
    // The same entry that proves a file good proves it another version: reading a large file
    // only to learn that would double what a patch day reads.
    if (cached->SHA256.matches(f.SHA256)) return {true, std::nullopt};
    if (!equalsAsciiNoCase(cached->SHA256.hex(), f.SHA256)) return {};
  }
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

namespace {

bool byPath(const FileCache::value_type& a, const FileCache::value_type& b) { return a.first < b.first; }
bool beforePath(const FileCache::value_type& a, std::string_view path) { return a.first < path; }

// Paths are kept in blocks of this size (a longer path gets a block of its own).
constexpr std::size_t kPathBlock = 65'536;

}  // namespace

FileCache::FileCache(std::initializer_list<value_type> entries) {
  for (const auto& [path, e] : entries) (*this)[path] = e;
}

FileCache::FileCache(const FileCache& o) {
  items_.reserve(o.size());
  for (const auto& [path, e] : o) items_.emplace_back(keep(path), e);
  sorted_ = items_.size();
}

FileCache::FileCache(FileCache&& o) noexcept { *this = std::move(o); }

FileCache& FileCache::operator=(const FileCache& o) {
  if (this != &o) *this = FileCache(o);
  return *this;
}

FileCache& FileCache::operator=(FileCache&& o) noexcept {
  if (this == &o) return *this;
  items_ = std::move(o.items_);
  sorted_ = o.sorted_;
  text_ = std::move(o.text_);
  next_ = o.next_;
  room_ = o.room_;
  tidy_.store(o.tidy_.load());
  o.items_.clear();
  o.sorted_ = 0;
  o.next_ = nullptr;
  o.room_ = 0;
  o.tidy_.store(true);
  return *this;
}

std::size_t FileCache::size() const {
  tidy();
  return items_.size();
}

void FileCache::clear() {
  items_.clear();
  sorted_ = 0;
  text_.clear();
  next_ = nullptr;
  room_ = 0;
  tidy_.store(true);
}

FileCache::const_iterator FileCache::begin() const {
  tidy();
  return items_.data();
}

FileCache::const_iterator FileCache::end() const {
  tidy();
  return items_.data() + items_.size();
}

FileCache::const_iterator FileCache::find(std::string_view path) const {
  tidy();
  auto it = std::lower_bound(items_.begin(), items_.end(), path, beforePath);
  return it != items_.end() && it->first == path ? &*it : end();
}

const FileCacheEntry& FileCache::at(std::string_view path) const {
  auto it = find(path);
  if (it == end()) throw std::out_of_range("FileCache::at");
  return it->second;
}

const FileCacheEntry* FileCache::lookup(std::size_t position, std::string_view path) const {
  tidy();
  if (position < items_.size() && items_[position].first == path) return &items_[position].second;
  auto it = find(path);
  return it == end() ? nullptr : &it->second;
}

FileCacheEntry* FileCache::put(std::string_view path, bool searchUnsorted) {
  if (tidy_.load(std::memory_order_relaxed)) {
    // After the last path: the usual case, a state file or a manifest read in order.
    if (items_.empty() || items_.back().first < path) {
      items_.emplace_back(keep(path), FileCacheEntry{});
      sorted_ = items_.size();
      return &items_.back().second;
    }
  }
  auto sorted = items_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto it = std::lower_bound(items_.begin(), sorted, path, beforePath);
  if (it != sorted && it->first == path) return &it->second;
  if (searchUnsorted)
    for (auto back = items_.end(); back != sorted;)
      if ((--back)->first == path) return &back->second;
  // Out of order: at the end until the next read sorts it in.
  items_.emplace_back(keep(path), FileCacheEntry{});
  tidy_.store(false, std::memory_order_relaxed);
  return &items_.back().second;
}

FileCacheEntry& FileCache::operator[](std::string_view path) { return *put(path, true); }

void FileCache::insert_or_assign(std::string_view path, const FileCacheEntry& e) { *put(path, false) = e; }

std::size_t FileCache::erase(std::string_view path) {
  tidy();
  auto it = std::lower_bound(items_.begin(), items_.end(), path, beforePath);
  if (it == items_.end() || it->first != path) return 0;
  items_.erase(it);
  sorted_ = items_.size();
  return 1;
}

bool operator==(const FileCache& a, const FileCache& b) {
  a.tidy();
  b.tidy();
  return a.items_ == b.items_;
}

void FileCache::tidy() const {
  if (tidy_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(*tidying_);
  if (tidy_.load(std::memory_order_relaxed)) return;
  // The entries put out of order, sorted and merged in; of equal paths the last one put wins
  // (both steps keep the order of equal ones).
  const auto sorted = items_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  std::stable_sort(sorted, items_.end(), byPath);
  std::inplace_merge(items_.begin(), sorted, items_.end(), byPath);
  auto out = items_.begin();
  for (auto it = items_.begin(); it != items_.end();) {
    auto last = it;
    while (last + 1 != items_.end() && (last + 1)->first == it->first) ++last;
    *out++ = std::move(*last);
    it = last + 1;
  }
  items_.erase(out, items_.end());
  sorted_ = items_.size();
  tidy_.store(true, std::memory_order_release);
}

std::string_view FileCache::keep(std::string_view path) {
  if (room_ < path.size()) {
    const std::size_t size = std::max(kPathBlock, path.size());
    text_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = text_.back().get();
    room_ = size;
  }
  char* at = next_;
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  next_ += path.size();
  room_ -= path.size();
  return {at, path.size()};
}

Digest::Digest(std::string_view hex) {
  if (hex.size() != hex_.size() || !isHex(hex)) return;
  std::memcpy(hex_.data(), hex.data(), hex_.size());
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
