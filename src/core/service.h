// Services and their bridge methods.
//
// A service is a long-lived object whose exported methods the front end calls
// by name with positional JSON arguments. Each service lists its methods once
// in bindMethods(); the argument decoding and result encoding are generic:
//
//   void VideoService::bindMethods(MethodTable& t) {
//     t.add("GetMediaInfo", this, &VideoService::GetMediaInfo);
//   }
//
// A method may return void, a value, Result<void> or Result<T>; T must be
// convertible to JSON (nlohmann to_json). Arguments are any types nlohmann can
// read; a wrong count or type is reported as a BadArguments error naming the
// method and the argument, never a crash.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace rv {

class MethodTable;

class Service {
public:
  virtual ~Service() = default;
  virtual std::string_view serviceName() const = 0;
  // Called in list order when the application starts.
  virtual Result<void> ServiceStartup(const Context& /*ctx*/) { return {}; }
  // Called in list order when the application stops.
  virtual Result<void> ServiceShutdown() { return {}; }
  virtual void bindMethods(MethodTable& table) = 0;
};

// What a bridge call produced.
struct CallOutcome {
  enum class Kind { Result, MethodError, BadArguments, UnknownMethod };
  Kind kind = Kind::Result;
  Json result;          // Kind::Result
  std::string message;  // the other kinds
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

std::string jsonTypeName(const Json& j);
std::string describeArgumentError(std::string_view qualified, size_t index, const Json& value,
                                  const std::string& expected);

template <class T>
std::string expectedTypeName() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::string>) return "a string";
  else if constexpr (std::is_same_v<U, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<U>) return "an integer";
  else if constexpr (std::is_floating_point_v<U>) return "a number";
  else return "a value of the declared type";
}

// Reads one argument strictly: numbers are not strings, fractions are not
// integers, and an integer outside the parameter's range is refused rather
// than truncated.
template <class T>
bool readArgument(const Json& j, T& out) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<U>) {
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (!std::in_range<U>(v)) return false;
      out = static_cast<U>(v);
      return true;
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if (!std::in_range<U>(v)) return false;
      out = static_cast<U>(v);
      return true;
    }
    if (j.is_number_float()) {
      // Only whole numbers strictly inside the 64-bit range convert without
      // undefined behaviour; 2^63 itself is the first value that does not.
      double d = j.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
      auto v = static_cast<int64_t>(d);
      if (!std::in_range<U>(v)) return false;
      out = static_cast<U>(v);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) return false;
    out = j.get<U>();
    return true;
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  } else {
    try {
      out = j.get<U>();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }
}

// The refusal text for argument `index` that readArgument did not accept.
template <class T>
std::string argumentProblem(std::string_view qualified, size_t index, const Json& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    bool whole = value.is_number_integer() ||
                 (value.is_number_float() && std::isfinite(value.get<double>()) &&
                  value.get<double>() == std::trunc(value.get<double>()));
    if (whole)
      return fmt::format("{}: argument {} must be an integer from {} to {}, got {}", qualified, index + 1,
                         std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), dumpJson(value));
  }
  return describeArgumentError(qualified, index, value, expectedTypeName<U>());
}

template <class R>
CallOutcome encodeReturn(R&& value) {
  using U = std::decay_t<R>;
  CallOutcome out;
  if constexpr (IsResult<U>::value) {
    if (!value) {
      out.kind = CallOutcome::Kind::MethodError;
      out.message = value.error().message();
      return out;
    }
    if constexpr (!std::is_void_v<typename U::value_type>) out.result = Json(*value);
    else out.result = nullptr;
  } else {
    out.result = Json(std::forward<R>(value));
  }
  return out;
}

}  // namespace detail

class MethodTable {
public:
  using Handler = std::function<CallOutcome(const Json& args)>;

  explicit MethodTable(std::string service) : m_service(std::move(service)) {}

  template <class S, class R, class... Args>
  void add(const std::string& method, S* self, R (S::*fn)(Args...)) {
    addImpl<R, Args...>(method, [self, fn](auto&&... a) -> R { return (self->*fn)(std::forward<decltype(a)>(a)...); });
  }
  template <class S, class R, class... Args>
  void add(const std::string& method, S* self, R (S::*fn)(Args...) const) {
    addImpl<R, Args...>(method, [self, fn](auto&&... a) -> R { return (self->*fn)(std::forward<decltype(a)>(a)...); });
  }

  const std::string& service() const { return m_service; }
  const std::map<std::string, Handler>& methods() const { return m_methods; }
  // The argument decoding of each method alone: BadArguments exactly as the
  // call would answer, or a null Result without running the method (the
  // decoding's fuzz target drives every bound signature through it).
  const std::map<std::string, Handler>& decoders() const { return m_decoders; }

private:
  // The positional arguments decoded into the method's parameter types, or
  // the BadArguments outcome. The bridge's call and decodeOnly both use it.
  template <class... Args>
  static std::optional<CallOutcome> decodeArguments(const std::string& qualified, const Json& args,
                                                    std::tuple<std::decay_t<Args>...>& values) {
    constexpr size_t n = sizeof...(Args);
    if (!args.is_array() || args.size() != n) {
      CallOutcome bad;
      bad.kind = CallOutcome::Kind::BadArguments;
      bad.message = fmt::format("{} expects {} argument{}, got {}", qualified, n, n == 1 ? "" : "s",
                                args.is_array() ? args.size() : 0);
      return bad;
    }
    std::string problem;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((detail::readArgument(args[I], std::get<I>(values))
                  ? true
                  : (problem = detail::argumentProblem<std::tuple_element_t<I, std::tuple<std::decay_t<Args>...>>>(
                         qualified, I, args[I]),
                     false)) &&
             ...);
    }(std::index_sequence_for<Args...>{});
    if (!problem.empty()) {
      CallOutcome bad;
      bad.kind = CallOutcome::Kind::BadArguments;
      bad.message = problem;
      return bad;
    }
    return std::nullopt;
  }

  template <class R, class... Args, class F>
  void addImpl(const std::string& method, F call) {
    std::string qualified = m_service + "." + method;
    m_methods[method] = [call, qualified](const Json& args) -> CallOutcome {
      std::tuple<std::decay_t<Args>...> values;
      if (auto bad = decodeArguments<Args...>(qualified, args, values)) return std::move(*bad);
      if constexpr (std::is_void_v<R>) {
        std::apply(call, std::move(values));
        CallOutcome ok;
        ok.result = nullptr;
        return ok;
      } else {
        return detail::encodeReturn(std::apply(call, std::move(values)));
      }
    };
    m_decoders[method] = [qualified](const Json& args) -> CallOutcome {
      std::tuple<std::decay_t<Args>...> values;
      if (auto bad = decodeArguments<Args...>(qualified, args, values)) return std::move(*bad);
      CallOutcome ok;
      ok.result = nullptr;
      return ok;
    };
  }

  std::string m_service;
  std::map<std::string, Handler> m_methods;
  std::map<std::string, Handler> m_decoders;  // the same decoding, without the call
};

// Every bound method of every service, looked up by (service, method).
// Built once at start; read concurrently afterwards.
class ServiceRegistry {
public:
  void add(Service& service);
  // Runs the method. Exceptions that escape a method (a programming error)
  // are turned into MethodError and reported to the panic handler.
  CallOutcome call(std::string_view service, std::string_view method, const Json& args) const;
  using PanicHandler = std::function<void(const std::string& what, const std::string& stack)>;
  void setPanicHandler(PanicHandler h) { m_panic = std::move(h); }

private:
  std::map<std::string, MethodTable, std::less<>> m_tables;
  PanicHandler m_panic;
};

}  // namespace rv
