#include "base/strict_json.h"

#include <bit>
#include <iterator>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/text.h"

namespace brindel::strictjson {
namespace {

// Keys compare ignoring case as the upper case of their lower case, so that K (Kelvin sign)
// matches k and ſ matches s.
std::string fold(std::string_view s) { return toUpperUnicode(toLowerUnicode(s)); }

std::string member(const std::string& where, std::string_view key) {
  if (where.empty()) return std::string(key);
  std::string out = where;
  out += '.';
  out += key;
  return out;
}

// The reader's English message, reduced to a French reason.
std::string_view syntaxReason(std::string_view what) {
  auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  if (has("unexpected end of input")) return "fin du document inattendue";
  if (has("expected end of input")) return "données après la valeur JSON";
  if (has("invalid string")) return "chaîne invalide";
  if (has("invalid number")) return "nombre invalide";
  if (has("invalid literal")) return "littéral invalide";
  if (has("invalid BOM")) return "marque d'ordre des octets invalide";
  return "caractère inattendu";
}

// The field of fields that key names: exact match first, then ignoring case.
int match(const Fields& fields, const std::string& key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key() == key) return static_cast<int>(i);
  std::string k = fold(key);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fold(fields[i].key()) == k) return static_cast<int>(i);
  return -1;
}

// Builds the document as the reader's own DOM parser does, but sees every key: the DOM
// would keep only the last of two equal keys. Objects are appended to directly and indexed
// once they grow, so a large object costs linear time, not quadratic.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(Json& root, bool refuseRepeats) : root_(root), refuseRepeats_(refuseRepeats) {}
  std::optional<Error> error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Open& o = open_.back();
    auto& obj = o.value->get_ref<Json::object_t&>();
    if (std::size_t at = find(o, obj, k); at != kAbsent) {
      if (refuseRepeats_) {
        error = errorf("clé en double {}", quote(k));
        return false;
      }
      slot_ = &obj.begin()[static_cast<std::ptrdiff_t>(at)].second;
      return true;
    }
    if (!o.index.empty()) o.index.emplace(k, obj.size());
    static_cast<Json::object_t::Container&>(obj).emplace_back(std::move(k), nullptr);
    if (o.index.empty() && obj.size() == kIndexFrom)
      for (std::size_t i = 0; i < obj.size(); ++i) o.index.emplace(obj.begin()[static_cast<std::ptrdiff_t>(i)].first, i);
    slot_ = &obj.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (ex.id == 406) error = errorf("syntaxe JSON invalide à l'octet {} : nombre hors limites", position);
    else error = errorf("syntaxe JSON invalide à l'octet {} : {}", position, syntaxReason(ex.what()));
    return false;
  }

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  static constexpr std::size_t kIndexFrom = 16;
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // filled once the object is large
  };

  static std::size_t find(const Open& o, const Json::object_t& obj, const std::string& k) {
    if (!o.index.empty()) {
      auto it = o.index.find(k);
      return it == o.index.end() ? kAbsent : it->second;
    }
    for (std::size_t i = 0; i < obj.size(); ++i)
      if (obj.begin()[static_cast<std::ptrdiff_t>(i)].first == k) return i;
    return kAbsent;
  }

  // Places a value where the document is at: the root, the next array element, or the
  // slot of the last key. Pointers stay valid: a container only grows while it is the
  // innermost open one.
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = open_.back().value;
    if (top->is_array()) {
      top->get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
      return &top->back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json::value_t t) {
    open_.push_back({place(t), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  bool refuseRepeats_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
};
}  // namespace

Error typeError(const std::string& where, std::string_view what) {
  return errorf("champ {} : {}", quote(where), what);
}

Field field(std::string_view key, std::int64_t& out) {
  return Field(key, [&out](const Json& v, const std::string& where) -> Status {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return typeError(where, "entier hors des limites de 64 bits signés");
      out = static_cast<std::int64_t>(u);
      return {};
    }
    // Fractions and exponents come as floating-point numbers and are refused here.
    if (!v.is_number_integer()) return typeError(where, "entier attendu");
    out = v.get<std::int64_t>();
    return {};
  });
}

Field field(std::string_view key, std::string& out) {
  return Field(key, [&out](const Json& v, const std::string& where) -> Status {
    if (!v.is_string()) return typeError(where, "chaîne attendue");
    out = v.get_ref<const std::string&>();
    return {};
  });
}

Field field(std::string_view key, Timestamp& out) {
  return Field(key, [&out](const Json& v, const std::string& where) -> Status {
    if (!v.is_string()) return typeError(where, "date RFC 3339 attendue");
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return errorf("champ {} : {}", quote(where), t.error());
    out = *t;
    return {};
  });
}

Result<Json> parse(std::string_view body, Keys keys) {
  Json doc;
  Builder b(doc, keys == Keys::strict);
  if (!Json::sax_parse(body.begin(), body.end(), &b)) return b.error ? *b.error : Error("syntaxe JSON invalide");
  return doc;
}

Status decodeObject(const Json& value, const Fields& fields, const std::string& where, Keys keys) {
  if (value.is_null()) return {};
  if (!value.is_object()) return where.empty() ? Error("objet JSON attendu") : typeError(where, "objet attendu");
  std::vector<bool> seen(fields.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    int i = match(fields, it.key());
    if (i < 0) {
      if (keys == Keys::ignoreUnknown) continue;
      return errorf("champ inconnu {}", quote(member(where, it.key())));
    }
    const Field& f = fields[static_cast<std::size_t>(i)];
    std::string name = member(where, f.key());
    if (keys == Keys::strict && seen[static_cast<std::size_t>(i)]) return errorf("champ {} en double", quote(name));
    seen[static_cast<std::size_t>(i)] = true;
    if (it.value().is_null()) continue;
    if (auto st = f.read(it.value(), name)) return st;
  }
  return {};
}

namespace {

// The length of the well-formed UTF-8 sequence at p (Unicode's table of well-formed byte
// sequences, which is what the general reader enforces), or 0.
std::size_t sequenceLength(const char* p, const char* end) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return p + i < end && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  if (c >= 0xc2 && c <= 0xdf) return tail(1) ? 2 : 0;
  if (c == 0xe0) return tail(1, 0xa0) && tail(2) ? 3 : 0;
  if (c == 0xed) return tail(1, 0x80, 0x9f) && tail(2) ? 3 : 0;
  if (c >= 0xe1 && c <= 0xef) return tail(1) && tail(2) ? 3 : 0;
  if (c == 0xf0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (c == 0xf4) return tail(1, 0x80, 0x8f) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

// How many of the 8 bytes at p a string takes before one that needs a closer look (a
// quotation mark, a backslash, a control byte, a byte of a non-ASCII character); 8 when
// none does. A borrow only spills into later bytes, so the first flagged byte is exact.
std::size_t plainRun(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x; };
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  const std::uint64_t flagged = (below(quote, 1) | below(backslash, 1) | below(w, 0x20) | w) & high;
  if (flagged == 0) return 8;
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
  return 0;  // the bytes one by one
}

}  // namespace

void Scanner::skipSpace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool Scanner::enterObject() {
  if (!ok_) return false;
  skipSpace();
  if (p_ == end_ || *p_ != '{') return stop();
  ++p_;
  first_ = true;
  return true;
}

bool Scanner::enterArray() {
  if (!ok_) return false;
  skipSpace();
  if (p_ == end_ || *p_ != '[') return stop();
  ++p_;
  first_ = true;
  return true;
}

// Past the comma before the next item; false at the container's end. A comma followed by
// the end ("[1,]") stops in the item's own reader.
bool Scanner::next(char close) {
  if (!ok_) return false;
  skipSpace();
  if (p_ == end_) return stop();
  if (*p_ == close) {
    ++p_;
    first_ = false;  // the container just closed was a value of its parent
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (*p_ != ',') return stop();
  ++p_;
  return true;
}

bool Scanner::nextMember(std::string_view& key) {
  if (!next('}') || !readString(key)) return false;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return stop();
  ++p_;
  return true;
}

bool Scanner::nextElement() { return next(']'); }

bool Scanner::readString(std::string_view& out) {
  if (!ok_) return false;
  skipSpace();
  if (p_ == end_ || *p_ != '"') return stop();
  const char* start = ++p_;
  for (;;) {
    while (end_ - p_ >= 8) {
      const std::size_t n = plainRun(p_);
      p_ += n;
      if (n < 8) break;
    }
    if (p_ == end_) return stop();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\' || c < 0x20) return stop();
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const std::size_t n = sequenceLength(p_, end_);
    if (n == 0) return stop();
    p_ += n;
  }
}

bool Scanner::readInteger(std::int64_t& out) {
  if (!ok_) return false;
  skipSpace();
  const char* s = p_;
  const bool negative = s != end_ && *s == '-';
  if (negative) ++s;
  const char* digits = s;
  while (s != end_ && *s >= '0' && *s <= '9') ++s;
  const auto n = static_cast<std::size_t>(s - digits);
  // 18 digits always fit in 64 bits; longer numbers are left to the general reader's limits.
  if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return stop();
  if (s != end_ && (*s == '.' || *s == 'e' || *s == 'E')) return stop();
  std::int64_t v = 0;
  for (const char* d = digits; d != s; ++d) v = v * 10 + (*d - '0');
  out = negative ? -v : v;
  p_ = s;
  return true;
}

bool Scanner::finish() {
  if (!ok_) return false;
  skipSpace();
  return p_ == end_ || stop();
}

bool detail::scanValue(Scanner& s, Timestamp& out) {
  std::string_view text;
  if (!s.readString(text)) return false;
  auto t = parseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

void detail::appendValue(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void detail::appendValue(std::string& out, const std::string& v) { out += Json(v).dump(); }

void detail::appendValue(std::string& out, const Timestamp& v) { out += Json(formatRFC3339(v, true)).dump(); }

Status decode(std::string_view body, const Fields& fields, Keys keys) {
  auto doc = parse(body, keys);
  if (!doc) return doc.error();
  return decodeObject(*doc, fields, {}, keys);
}

}  // namespace brindel::strictjson
