// Errors as values. Every fallible function returns Result<T>; nothing throws
// across a service boundary or the bridge.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace rv {

// A small code so callers can ask "was it cancelled?" or "does it not exist?"
// without parsing the message.
enum class ErrorCode {
  Unknown,
  NotFound,
  Exists,
  Cancelled,
  Deadline,
  Invalid,
  Io,
  Unavailable,
};

class Error {
public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::Unknown)
      : m_message(std::move(message)), m_code(code) {}

  const std::string& message() const { return m_message; }
  ErrorCode code() const { return m_code; }
  bool is(ErrorCode c) const { return m_code == c; }

  // Go's fmt.Errorf("context: %w", err): the prefix joins the cause's text and
  // the cause's code is kept.
  Error wrap(std::string_view prefix) const {
    return Error(fmt::format("{}: {}", prefix, m_message), m_code);
  }

private:
  std::string m_message;
  ErrorCode m_code = ErrorCode::Unknown;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::Unknown) {
  return std::unexpected(Error(std::move(message), code));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Errors from errno (open, rename, ...), with ENOENT mapped to NotFound.
Error errnoError(std::string_view what, int err);

}  // namespace rv

#define RV_CONCAT_INNER(a, b) a##b
#define RV_CONCAT(a, b) RV_CONCAT_INNER(a, b)

// RV_TRY(auto x, expr): evaluates expr (a Result); returns its error from the
// enclosing function, or binds the value to x.
#define RV_TRY(decl, expr)                                                  \
  auto RV_CONCAT(rv_try_, __LINE__) = (expr);                               \
  if (!RV_CONCAT(rv_try_, __LINE__))                                        \
    return std::unexpected(std::move(RV_CONCAT(rv_try_, __LINE__).error())); \
  decl = std::move(*RV_CONCAT(rv_try_, __LINE__))

// RV_CHECK(expr): for Result<void>; returns the error from the enclosing function.
#define RV_CHECK(expr)                                                      \
  do {                                                                      \
    auto rv_check_result = (expr);                                          \
    if (!rv_check_result) return std::unexpected(std::move(rv_check_result.error())); \
  } while (0)
