// JSON conventions: ordered_json everywhere (key order follows insertion, which
// matters for receipts, preferences and stores), and RV_JSON_RECORD to declare
// a record's conversion in field order. Missing keys keep the field's default.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace rv {
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that text from outside the process may
// have. Copying and destroying a value recurses once per level, so a deeper
// document could overflow the stack of the thread that handles it.
inline constexpr size_t kMaxJsonDepth = 64;

// True when no array or object in `text` nests deeper than maxDepth. A linear
// scan of the raw text (brackets inside strings do not count); it does not
// check that the text is valid JSON.
[[nodiscard]] inline bool jsonDepthWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The largest JSON text from outside the process that parseJson takes unless
// told less: the bridge's request body limit. Every reader with a smaller
// bound of its own (a reply cap, a file's size limit) passes it.
inline constexpr size_t kMaxJsonBytes = size_t{512} << 20;

// The one parse of JSON that came from outside the process (provider
// replies, files, bridge requests, the update feed, tool output). Refused
// before any value is built: text longer than maxBytes ("JSON text of N bytes
// is larger than the M bytes allowed") or nesting deeper than maxDepth
// ("nesting deeper than 64 levels"); text that is not JSON fails with the
// parser's own description. Every error is ErrorCode::Invalid.
[[nodiscard]] inline Result<Json> parseJson(std::string_view text, size_t maxBytes = kMaxJsonBytes,
                                            size_t maxDepth = kMaxJsonDepth) {
  if (text.size() > maxBytes)
    return fail(fmt::format("JSON text of {} bytes is larger than the {} bytes allowed", text.size(), maxBytes),
                ErrorCode::Invalid);
  if (!jsonDepthWithin(text, maxDepth))
    return fail(fmt::format("nesting deeper than {} levels", maxDepth), ErrorCode::Invalid);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what(), ErrorCode::Invalid);
  }
}

// An empty list is written as null, as the front end's records expect.
[[nodiscard]] inline Json jsonListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? Json(nullptr) : Json(list);
}

// Serialises JSON that leaves the process (replies, events, files, log lines).
// Linux file names and tool output are bytes, not always UTF-8: invalid
// sequences become U+FFFD instead of throwing. indent < 0 means one line.
[[nodiscard]] inline std::string dumpJson(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A JSON value read as the integer type T, refusing what nlohmann would get
// wrong: a number that does not fit T (1e300 converts with undefined
// behaviour, 2^64 - 1 wraps into -1) throws type_error 302, like a value of
// another type does. Fractions whose whole part fits are cut towards zero, as
// nlohmann cuts them.
template <class T, class BasicJson>
T checkedInteger(const BasicJson& v) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  bool fits = true;
  if (v.is_number_unsigned()) {
    fits = std::in_range<T>(v.template get<uint64_t>());
  } else if (v.is_number_integer()) {
    fits = std::in_range<T>(v.template get<int64_t>());
  } else if (v.is_number_float()) {
    double d = std::trunc(v.template get<double>());
    fits = std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
           std::in_range<T>(static_cast<int64_t>(d));
  }
  if (!fits) throw nlohmann::json::type_error::create(302, "number out of range for an integer field", nullptr);
  return v.template get<T>();
}

namespace detail {

// One field of a record read from JSON, as nlohmann's value(key, default)
// reads it (a missing key keeps the default; a value of the wrong type throws
// its type_error), except that integer fields go through checkedInteger.
template <class T, class BasicJson>
void readRecordField(const BasicJson& j, const char* key, T& field, const T& fallback) {
  if (!j.is_object())
    throw nlohmann::json::type_error::create(306, std::string("cannot use value() with ") + j.type_name(), nullptr);
  auto it = j.find(key);
  if (it == j.end()) {
    field = fallback;
    return;
  }
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) field = checkedInteger<T>(*it);
  else field = it->template get<T>();
}

}  // namespace detail
}  // namespace rv

#define RV_JSON_FROM_FIELD(v1) \
  ::rv::detail::readRecordField(nlohmann_json_j, #v1, nlohmann_json_t.v1, nlohmann_json_default_obj.v1);

// Works for nlohmann::json and ordered_json alike (the library's own macro in
// Debian's 3.11.2 only covers nlohmann::json). Place it in the record's namespace.
// Integer fields take only numbers that fit them (checkedInteger).
#define RV_JSON_RECORD(Type, ...)                                                         \
  template <class BasicJson>                                                              \
  void to_json(BasicJson& nlohmann_json_j, const Type& nlohmann_json_t) {                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))              \
  }                                                                                       \
  template <class BasicJson>                                                              \
  void from_json(const BasicJson& nlohmann_json_j, Type& nlohmann_json_t) {               \
    const Type nlohmann_json_default_obj{};                                               \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(RV_JSON_FROM_FIELD, __VA_ARGS__))        \
  }
