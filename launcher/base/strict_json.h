#pragma once
// Strict decoding of JSON documents into records, for the signed descriptions (manifest,
// archive, launcher). A record is described by a table of fields bound to its members:
//
//   ArchiveInfo a;
//   Status st = strictjson::decode(body, {
//       strictjson::field("manifest_version", a.ManifestVersion),
//       strictjson::field("path", a.Path),
//       strictjson::field("size", a.Size),
//       strictjson::field("sha256", a.SHA256)});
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

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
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
// (the manifest) that the general decoder would first turn into a document. It takes only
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

}  // namespace brindel::strictjson
