#pragma once
// Strict decoding of JSON documents into records, for the signed descriptions (manifest,
// archive, launcher), and the form in which the publisher writes them. A record's fields come
// from its table (base/fields.h), bound to one record:
//
//   ArchiveInfo a;
//   Status st = strictjson::decode(body, strictjson::bind(a));
//   std::string written = strictjson::write(a);  // what brindel-publish signs
//
// Rules:
// - a key matches a field exactly, or else ignoring letter case: both sides are compared
//   as the upper case of their lower case (ASCII and Unicode), so "K" (Kelvin sign) matches
//   "k" and "ſ" matches "s";
// - a key that matches no field is refused (Keys::ignoreUnknown lets it pass);
// - a key given twice in one object, or two keys for one field, are refused (strict mode);
// - integers must be JSON integers (no fraction, no exponent) within signed 64 bits, texts
//   must be strings, dates must be strings holding RFC 3339, arrays must be arrays;
// - null leaves a field as it was;
// - the document is one JSON value, with nothing after it but white space.
// Errors are French and name the field: `champ inconnu "comment"`,
// `champ "files[2].size" : entier attendu`, `syntaxe JSON invalide à l'octet 17 : …`.
// Fields are processed in document order and decoding stops at the first error, after which
// the record is partly filled and must be dropped. Pure; no shared state.
#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/timeutil.h"

namespace brindel::strictjson {

using Json = nlohmann::ordered_json;

enum class Keys { strict, ignoreUnknown };

// One field of a record: its JSON key and how to read a (non-null) value into the member.
// `where` is the field's name for error texts ("size", "files[2].size").
class Field {
 public:
  using Reader = std::function<Status(const Json& value, const std::string& where)>;
  Field(std::string_view key, Reader read) : key_(key), read_(std::move(read)) {}
  std::string_view key() const { return key_; }
  Status read(const Json& value, const std::string& where) const { return read_(value, where); }

 private:
  std::string_view key_;
  Reader read_;
};
using Fields = std::vector<Field>;

// Readers for the member types in use; each binds a reference that must outlive decoding.
Field field(std::string_view key, std::int64_t& out);
Field field(std::string_view key, std::string& out);
Field field(std::string_view key, Timestamp& out);

// `champ "where" : what` — for custom readers.
Error typeError(const std::string& where, std::string_view what);

// Parses one JSON document. In strict mode a key repeated within one object is refused.
Result<Json> parse(std::string_view body, Keys keys = Keys::strict);

// Decodes an object (null leaves every field as it was) into the fields. `where` names the
// object itself in error texts; empty for the top level.
Status decodeObject(const Json& value, const Fields& fields, const std::string& where = {},
                    Keys keys = Keys::strict);

// parse + decodeObject of the top-level value.
Status decode(std::string_view body, const Fields& fields, Keys keys = Keys::strict);

// An array of records: describe(element) returns the field table of one element.
template <typename T, typename Describe>
Field field(std::string_view key, std::vector<T>& out, Describe describe, Keys keys = Keys::strict) {
  return Field(key, [&out, describe, keys](const Json& v, const std::string& where) -> Status {
    if (!v.is_array()) return typeError(where, "tableau attendu");
    std::vector<T> items;
    items.reserve(v.size());
    std::size_t i = 0;
    for (const auto& element : v) {
      T& item = items.emplace_back();
      if (auto st = decodeObject(element, describe(item), where + "[" + std::to_string(i++) + "]", keys))
        return st;
    }
    out = std::move(items);
    return {};
  });
}

// A one-pass reader of documents in the form our own tools write them, for the large ones
// (the manifest) that the general decoder would first turn into a document; scan() below
// walks a record's table with it. It takes only
// what it is sure of: objects, arrays, strings without escapes, integers without fraction or
// exponent of up to 18 digits. At anything else, including any syntax error, it stops and
// ok() turns false; the caller then decodes the same bytes with decode(), whose answer
// (value or error text) is the one that counts. Whatever it accepts, decode() accepts with
// the same values. Strings it returns point into the body.
class Scanner {
 public:
  explicit Scanner(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}
  bool ok() const { return ok_; }

  bool enterObject();  // '{'
  bool enterArray();   // '['
  // Moves to the next member of the innermost open object (its key and ':' read) or the
  // next element of the innermost open array; false at its end (consumed) or on a stop.
  bool nextMember(std::string_view& key);
  bool nextElement();
  bool readString(std::string_view& out);
  bool readInteger(std::int64_t& out);
  // Nothing but white space after the top-level value.
  bool finish();

 private:
  bool stop() { return ok_ = false; }
  void skipSpace();
  bool next(char close);

  const char* p_;
  const char* end_;
  bool first_ = false;  // nothing read yet in the innermost open container
  bool ok_ = true;
};

// The field table of a record (base/fields.h) bound to r, for decode(). Lists of records
// are bound element by element with their own table.
template <fields::Document R>
Fields bind(R& r) {
  Fields out;
  out.reserve(fields::count<R>);
  fields::forEach<R>([&](const auto& f) {
    auto& member = r.*f.member;
    using M = std::remove_reference_t<decltype(member)>;
    if constexpr (fields::RecordList<M>) {
      out.push_back(field(f.key, member, [](typename M::value_type& e) { return bind(e); }));
    } else {
      out.push_back(field(f.key, member));
    }
  });
  return out;
}

namespace detail {
inline bool scanValue(Scanner& s, std::int64_t& out) { return s.readInteger(out); }
inline bool scanValue(Scanner& s, std::string& out) {
  std::string_view text;
  if (!s.readString(text)) return false;
  out = text;
  return true;
}
bool scanValue(Scanner& s, Timestamp& out);
template <fields::RecordList M>
bool scanValue(Scanner& s, M& out);

// The first eight bytes of s (zeros after its end) as one word, in memory order.
constexpr std::uint64_t word(std::string_view s) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < s.size() && i < bytes.size(); ++i) bytes[i] = s[i];
  return std::bit_cast<std::uint64_t>(bytes);
}

// key == name for a constant name: a key of up to eight bytes compares as one word.
template <std::size_t N>
bool sameKey(std::string_view key, std::uint64_t nameWord, const char* name) {
  if (key.size() != N) return false;
  if constexpr (N <= 8) {
    std::array<char, 8> bytes{};
    std::memcpy(bytes.data(), key.data(), N);
    return std::bit_cast<std::uint64_t>(bytes) == nameWord;
  } else {
    return std::memcmp(key.data(), name, N) == 0;
  }
}

template <fields::Document R, std::size_t I>
bool scanField(Scanner& s, R& r, std::string_view key, std::uint32_t& seen) {
  constexpr std::string_view name = std::get<I>(fields::of<R>()).key;
  constexpr auto member = std::get<I>(fields::of<R>()).member;
  constexpr std::uint32_t bit = std::uint32_t{1} << I;
  constexpr std::uint64_t nameWord = word(name);
  if (!sameKey<name.size()>(key, nameWord, name.data()) || (seen & bit)) return false;
  seen |= bit;
  return scanValue(s, r.*member);
}
}  // namespace detail

// The one-pass reader of r's table: an object that holds each field at most once, under its
// exact key, with values the Scanner reads. False at anything else; the caller then decodes
// the same bytes with decode(), whose answer counts. List elements are appended to what the
// list holds (reserve it first when the count is known roughly).
template <fields::Document R>
bool scan(Scanner& s, R& r) {
  static_assert(fields::count<R> <= 32, "one bit per field");
  if (!s.enterObject()) return false;
  std::uint32_t seen = 0;
  std::string_view key;
  while (s.nextMember(key)) {
    // False for a key of no field, a field seen before, or a value the Scanner stops at.
    const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (detail::scanField<R, I>(s, r, key, seen) || ...);
    }(std::make_index_sequence<fields::count<R>>{});
    if (!read) return false;
  }
  return s.ok();
}

// scan() of a whole document: one object and nothing after it but white space.
template <fields::Document R>
bool scanDocument(std::string_view body, R& r) {
  Scanner s(body);
  return scan(s, r) && s.finish();
}

template <fields::RecordList M>
bool detail::scanValue(Scanner& s, M& out) {
  if (!s.enterArray()) return false;
  while (s.nextElement())
    if (!scan(s, out.emplace_back())) return false;
  return s.ok();
}

namespace detail {
void appendValue(std::string& out, std::int64_t v);
void appendValue(std::string& out, const std::string& v);
void appendValue(std::string& out, const Timestamp& v);
template <fields::RecordList M>
void appendValue(std::string& out, const M& list);

// {"key":value,...} on one line.
template <fields::Document R>
void appendCompact(std::string& out, const R& r) {
  out += '{';
  bool first = true;
  fields::forEach<R>([&](const auto& f) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.key;
    out += "\":";
    appendValue(out, r.*f.member);
  });
  out += '}';
}

template <fields::RecordList M>
void appendValue(std::string& out, const M& list) {
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += "    ";
    appendCompact(out, list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out += "  ]";
}
}  // namespace detail

// r as the publisher writes it: the top-level object one field per line, indented by two
// spaces, in table order; a list of records one compact record per line; a final line break.
// Texts are escaped as the JSON library writes them, dates in RFC 3339 with their fraction.
// Signed documents are published in these bytes and older launchers read them: keep the form.
template <fields::Document R>
std::string write(const R& r) {
  std::string out = "{\n";
  bool first = true;
  fields::forEach<R>([&](const auto& f) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"";
    out += f.key;
    out += "\": ";
    detail::appendValue(out, r.*f.member);
  });
  out += "\n}\n";
  return out;
}

}  // namespace brindel::strictjson
