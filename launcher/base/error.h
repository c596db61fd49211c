#pragma once
// Errors are values. An Error carries its French message and the identities of the
// sentinels (errRelaunched, errNoArchive, errNotExist...) that it is or wraps, so a caller
// can recognise a sentinel through any wrapping with is(). Status is "an error or none";
// Result<T> is a value or an error. Both are [[nodiscard]]: an ignored failure does not
// compile; write (void)f() where dropping it is the intent. Values are safe to copy between
// threads.
//
// How they read: `if (auto err = f())` is true when f FAILED (Status holds an error);
// `if (auto r = g())` is true when g SUCCEEDED (Result holds a value).
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brindel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with an identity of its own; create each sentinel once.
  static Error sentinel(std::string message) {
    Error e(std::move(message));
    e.ids_.push_back(std::make_shared<const char>(0));
    return e;
  }

  const std::string& message() const { return message_; }

  // True when this error is `sentinel` or was built by errorf from it.
  bool is(const Error& sentinel) const {
    for (const auto& mine : ids_)
      for (const auto& theirs : sentinel.ids_)
        if (mine == theirs) return true;
    return false;
  }

  void inherit(const Error& inner) { ids_.insert(ids_.end(), inner.ids_.begin(), inner.ids_.end()); }
  template <typename T>
  void inherit(const T&) {}

 private:
  std::string message_;
  std::vector<std::shared_ptr<const char>> ids_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}
  Status(Error e) : err_(std::move(e)) {}
  Status(std::optional<Error> e) : err_(std::move(e)) {}

  // True when this holds an error.
  explicit operator bool() const { return err_.has_value(); }
  bool has_value() const { return err_.has_value(); }
  const Error& operator*() const { return *err_; }
  Error& operator*() { return *err_; }
  const Error* operator->() const { return &*err_; }
  const Error& value() const { return err_.value(); }
  void reset() { err_.reset(); }

 private:
  std::optional<Error> err_;
};

}  // namespace brindel

template <>
struct fmt::formatter<brindel::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const brindel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// An absent error prints "<nil>", as the logs show after a game that ended well.
template <>
struct fmt::formatter<brindel::Status> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const brindel::Status& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s ? std::string_view(s->message()) : "<nil>", ctx);
  }
};

namespace brindel {

// Formats a message with {fmt} placeholders; every Error among the arguments is wrapped,
// so its identity survives: errorf("manifeste : {}", err).is(errX) == err.is(errX).
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error e(fmt::format(f, std::forward<Args>(args)...));
  (e.inherit(args), ...);
  return e;
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace brindel
