// Errors as values: no exception crosses a function of ours.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

// Error carries its full text (prefix and any wrapped cause already joined),
// the wrapped cause, and an optional typed payload that survives wrapping so
// callers can test the kind of a failure instead of its text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  const Error* Cause() const { return cause_.get(); }

  // Wrap: a new error whose text is `text` and whose cause is `cause`.
  // The text normally already contains the cause's text (the "%w" form).
  static Error Wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  template <class T>
  Error&& With(T payload) && {
    payload_ = std::make_shared<const std::any>(std::move(payload));
    return std::move(*this);
  }
  template <class T>
  Error& With(T payload) & {
    payload_ = std::make_shared<const std::any>(std::move(payload));
    return *this;
  }

  // As finds the nearest payload of type T along the cause chain.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

  // Is reports whether any error on the chain carries a payload equal to `v`.
  template <class T>
  bool Is(const T& v) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get()); p && *p == v) return true;
      }
    }
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
};

// A value or the error that took its place. Ignoring one ignores a failure,
// so the compiler warns wherever a result is dropped; where dropping it is
// right, say so with a cast to void and the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wrapf: "<prefix formatted>" + cause text, with the cause kept. The format
// string is the whole message; the cause's text is passed as the last argument.
// Example: Wrapf(err, "register: {}", err.Text()).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Prefix: the common "prefix: cause" wrap.
inline Error Prefix(std::string_view prefix, const Error& cause) {
  return Error::Wrap(std::string(prefix) + cause.Text(), cause);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
