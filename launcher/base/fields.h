#pragma once
// The fields of a document, written once. Each record that travels as JSON (the manifest and
// its entries, the archive and launcher descriptions, the state file) has one table beside its
// declaration: its members in writing order, each with its JSON key. The readers and writers
// of that document all walk the table (strictjson::bind, strictjson::scan, strictjson::write,
// the state file's own reader and writer, the fuzz targets), so a field is added in one place:
//
//   struct ArchiveInfo { std::int64_t ManifestVersion = 0; std::string Path; ... };
//   template <> struct fields::Of<ArchiveInfo> {
//     static constexpr auto table = fields::table(fields::field("manifest_version", &ArchiveInfo::ManifestVersion),
//                                                 fields::field("path", &ArchiveInfo::Path), ...);
//   };
//
// A table must name every member of its record once, under distinct keys: fields::of<R>()
// refuses to compile otherwise. The rules on the values (ranges, paths, digests) stay in each
// document's verifier, in the order its messages are checked.
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/timeutil.h"

namespace brindel::fields {

template <typename R, typename M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
};

template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <typename... F>
constexpr std::tuple<F...> table(F... f) {
  return {f...};
}

// Specialised beside each record with a static constexpr `table`.
template <typename R>
struct Of;

template <typename R>
concept Document = requires { Of<R>::table; };

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::bool_constant<Document<T>> {};
// An array of records that have their own table.
template <typename M>
concept RecordList = IsList<M>::value;

namespace detail {

// Converts to any member type: R{Any<0>{}, …, Any<N-1>{}} compiles exactly when R has at
// least N members.
template <std::size_t>
struct Any {
  template <typename T>
  operator T() const;
};

template <typename R, std::size_t... I>
constexpr bool takes(std::index_sequence<I...>) {
  return requires { R{Any<I>{}...}; };
}

template <typename R, std::size_t N = 0>
constexpr std::size_t memberCount() {
  if constexpr (N < 64 && takes<R>(std::make_index_sequence<N + 1>{})) return memberCount<R, N + 1>();
  else return N;
}

template <typename T>
constexpr bool distinctKeys(const T& t) {
  return std::apply(
      [](const auto&... f) {
        const std::string_view keys[] = {f.key...};
        for (std::size_t i = 0; i < sizeof...(f); ++i)
          for (std::size_t j = i + 1; j < sizeof...(f); ++j)
            if (keys[i] == keys[j]) return false;
        return true;
      },
      t);
}

}  // namespace detail

// The table of R, checked: every member of R once, distinct keys.
template <Document R>
constexpr const auto& of() {
  constexpr auto& t = Of<R>::table;
  static_assert(std::tuple_size_v<std::decay_t<decltype(t)>> == detail::memberCount<R>(),
                "the field table must name every member of its record");
  static_assert(detail::distinctKeys(t), "two fields of one table share a key");
  return t;
}

template <Document R>
inline constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Of<R>::table)>>;

// fn(field) for each field of R, in table order.
template <Document R, typename Fn>
constexpr void forEach(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, of<R>());
}

// fn(std::integral_constant<std::size_t, I>, field) for each field: the index is a constant.
template <Document R, typename Fn>
constexpr void forEachIndexed(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(of<R>())), ...);
  }(std::make_index_sequence<count<R>>{});
}

// `,"key":` of field I of R, as compact writers write it and readers of that form match it
// byte for byte (without its comma before the first field written).
template <Document R, std::size_t I>
inline constexpr auto compactKey = [] {
  constexpr std::string_view key = std::get<I>(Of<R>::table).key;
  std::array<char, key.size() + 4> text{};
  text[0] = ',';
  text[1] = '"';
  for (std::size_t i = 0; i < key.size(); ++i) text[i + 2] = key[i];
  text[key.size() + 2] = '"';
  text[key.size() + 3] = ':';
  return text;
}();

template <Document R, std::size_t I>
constexpr std::string_view keyText(bool first) {
  constexpr std::string_view all(compactKey<R, I>.data(), compactKey<R, I>.size());
  return first ? all.substr(1) : all;
}

// Field by field, lists element by element, dates with their written zone offset.
template <typename T>
bool same(const T& a, const T& b) {
  if constexpr (Document<T>) {
    bool eq = true;
    forEach<T>([&](const auto& f) { eq = eq && same(a.*f.member, b.*f.member); });
    return eq;
  } else if constexpr (RecordList<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return a == b && a.offsetSeconds == b.offsetSeconds;
  } else {
    return a == b;
  }
}

}  // namespace brindel::fields
