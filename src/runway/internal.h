// Shared by the RunwayService files (client, flows). Not public.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"
#include "runway/runway_service.h"

namespace rv {

// One generation: its cancellable context (a child of the service's
// lifetime) is stored as the handle from construction; setTask records the
// task id; the destructor clears the handle when it is still this one's.
class RunwayService::Generation {
public:
  explicit Generation(RunwayService& service);
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;
  const Context& ctx() const { return m_ctx; }
  void setTask(const std::string& taskId);

private:
  RunwayService& m_service;
  Context m_ctx;
  uint64_t m_id = 0;
};

namespace runway {

// API answers are small JSON documents.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;
// Provider texts that go into errors, events and log lines.
inline constexpr size_t kMaxProviderTextBytes = 2000;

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

// A request to the API: the key and version as credential headers (they go
// to the API base's origin only), JSON when there is a body.
inline net::Request apiRequest(const std::string& method, const std::string& url, const std::string& key,
                               const Json* body, size_t maxReplyBytes) {
  net::Request req;
  req.method = method;
  req.url = url;
  req.credentialHeaders = {{"Authorization", "Bearer " + key}, {"X-Runway-Version", std::string(kRunwayAPIVersion)}};
  if (body) {
    req.contentType = "application/json";
    req.body = dumpJson(*body);
  }
  req.maxBodyBytes = maxReplyBytes;
  return req;
}

void emitProgress(std::string_view status, double percent, bool done = false);
// Provider text made safe for an error, an event or a log line.
std::string providerText(std::string_view text);
// A reply object without its null members, which read as absent.
Json withoutNulls(Json doc);

}  // namespace runway
}  // namespace rv
