// Shared by the RunwayService files (client, flows). Not public.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"
#include "runway/runway_service.h"

namespace rv {

namespace runway {

// API answers are small JSON documents.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;

struct TaskCreation {
  std::string id;
};
RV_JSON_RECORD(TaskCreation, id)

struct TaskStatus {
  std::string id;
  std::string status;
  std::vector<std::string> output;
  std::string failure;
  std::string failureCode;
};
RV_JSON_RECORD(TaskStatus, id, status, output, failure, failureCode)

// "runway:progress".
inline void emitProgress(std::string_view status, double percent, bool done = false) {
  providers::emitProgress("runway:progress", status, percent, done);
}
// Provider text made safe for an error, an event or a log line.
inline std::string providerText(std::string_view text) { return providers::providerText(text); }
// A reply object without its null members, which read as absent.
Json withoutNulls(Json doc);

// A reply decoded as T (parseJson, then without its nulls): the error is the
// parser's or the decoder's text.
template <class T>
Result<T> decodeReply(std::string_view body) {
  RV_TRY(Json doc, parseJson(body));
  try {
    return withoutNulls(std::move(doc)).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what(), ErrorCode::Invalid);
  }
}

}  // namespace runway
}  // namespace rv
