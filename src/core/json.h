// JSON conventions: ordered_json everywhere (key order follows insertion, which
// matters for receipts, preferences and stores), and RV_JSON_RECORD to declare
// a record's conversion in field order. Missing keys keep the field's default.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace rv {
using Json = nlohmann::ordered_json;

// Serialises JSON that leaves the process (replies, events, files, log lines).
// Linux file names and tool output are bytes, not always UTF-8: invalid
// sequences become U+FFFD instead of throwing. indent < 0 means one line.
[[nodiscard]] inline std::string dumpJson(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
}  // namespace rv

// Works for nlohmann::json and ordered_json alike (the library's own macro in
// Debian's 3.11.2 only covers nlohmann::json). Place it in the record's namespace.
#define RV_JSON_RECORD(Type, ...)                                                         \
  template <class BasicJson>                                                              \
  void to_json(BasicJson& nlohmann_json_j, const Type& nlohmann_json_t) {                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))              \
  }                                                                                       \
  template <class BasicJson>                                                              \
  void from_json(const BasicJson& nlohmann_json_j, Type& nlohmann_json_t) {               \
    const Type nlohmann_json_default_obj{};                                               \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_FROM_WITH_DEFAULT, __VA_ARGS__)) \
  }
