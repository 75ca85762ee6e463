// What every AI provider's service shares: the API client (base address,
// credential headers, reply cap; redirects and the credentials' origin are
// net's), the handle of the one running generation, the poll loop, the
// progress event, provider texts and the one place generated files are
// saved. The services (google/, runway/) keep their wire formats and texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "provenance/provenance.h"

namespace rv::providers {

// Provider texts that go into events, errors and log lines.
inline constexpr size_t kMaxProviderTextBytes = 2000;

// A provider-supplied text made safe for an event, an error or a log line:
// invalid UTF-8 replaced, cut at a character boundary.
std::string providerText(std::string_view text, size_t maxBytes = kMaxProviderTextBytes);

// {"status", "percent", "done"} as the event `name` ("genai:progress", ...).
void emitProgress(std::string_view name, std::string_view status, double percent, bool done = false);

// One provider's API: its base address (the options' one, else the
// environment variable's, else the public one; no trailing slash), how a
// key becomes credential headers, and the settings every request of it
// starts from (`defaults`: limits; its method, address and body are set per
// request).
class Client {
public:
  using Credentials = std::function<std::vector<net::Header>(const std::string& key)>;
  Client(const std::string& configuredBase, const char* baseVariable, std::string_view defaultBase,
         Credentials credentials, net::Request defaults = {});

  const std::string& base() const { return m_base; }
  // A request to url with the key's headers (sent to the base's origin only)
  // and a JSON body when there is one; the reply is held up to maxReplyBytes.
  net::Request request(const std::string& method, const std::string& url, const std::string& key, const Json* body,
                       size_t maxReplyBytes) const;

private:
  std::string m_base;
  Credentials m_credentials;
  net::Request m_defaults;
};

// The one generation a service runs at a time, for CancelGeneration.
class GenerationSlot;

// One generation: its context (a child of the service's lifetime, with the
// limit when one is given) is the slot's cancel handle from construction;
// setTask records the provider's task id; the destructor clears the handle
// when it is still this one's and ends the context.
class Generation {
public:
  Generation(GenerationSlot& slot, const Context& lifetime, std::chrono::milliseconds limit = {});
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;
  const Context& ctx() const { return m_ctx; }
  void setTask(const std::string& taskId);

private:
  GenerationSlot& m_slot;
  Context m_ctx;
  uint64_t m_id = 0;
};

class GenerationSlot {
public:
  struct Running {
    Context ctx;
    std::string task;  // empty until the provider has named one
  };
  // Cancels the running generation (if any) and gives it back, once.
  std::optional<Running> cancel();

private:
  friend class Generation;
  std::mutex m_mu;
  uint64_t m_nextId = 0;
  uint64_t m_id = 0;
  std::optional<Running> m_running;
};

// One poll's verdict. pending(): not finished, the failure count starts
// again; failed(e): a failure that counts, and e is the result once
// `failureBudget` failures have come in a row; done(r): r is the result.
template <typename T>
struct PollStep {
  static PollStep pending() { return PollStep{}; }
  static PollStep failed(Error last) {
    PollStep s;
    s.failure = std::move(last);
    return s;
  }
  static PollStep done(Result<T> r) {
    PollStep s;
    s.result.emplace(std::move(r));
    return s;
  }
  std::optional<Result<T>> result;
  std::optional<Error> failure;
};

// Which poll this is (from 1) and how many failures in a row it would make.
struct PollTick {
  int n = 0;
  int failures = 0;
};

// Calls poll at every tick of interval, the first one interval from now,
// until it is done; like a ticker, a slow answer drops the ticks it overran.
// A context that ends during the wait gives ended(). failureBudget 0: no
// budget (failures are retried until the context ends).
template <typename T>
Result<T> pollEvery(const Context& ctx, std::chrono::milliseconds interval, int failureBudget,
                    const std::function<Error()>& ended, const std::function<PollStep<T>(const PollTick&)>& poll) {
  auto nextTick = std::chrono::steady_clock::now() + interval;
  int failures = 0;
  for (int n = 1;; ++n) {
    auto wait = std::max(std::chrono::steady_clock::duration::zero(), nextTick - std::chrono::steady_clock::now());
    if (ctx.waitFor(wait) || ctx.done()) return fail(ended());
    nextTick += interval;
    if (auto now = std::chrono::steady_clock::now(); nextTick < now) nextTick = now + interval;
    PollStep<T> step = poll(PollTick{n, failures + 1});
    if (step.result) return std::move(*step.result);
    if (!step.failure) {
      failures = 0;
      continue;
    }
    ++failures;
    if (failureBudget > 0 && failures >= failureBudget) return fail(std::move(*step.failure));
  }
}

// Where a service saves what it generates: root ("" = the data folder's
// generated/), and whom to tell the saved path before the call returns it
// (the media allow-list of the web view).
struct Outputs {
  std::string root;
  std::function<void(const std::string&)> allow;
};

// The one place generated files are saved: a new folder of root with the
// file and its provenance receipt naming origin.
[[nodiscard]] Result<std::string> saveGenerated(const Outputs& outputs, std::string_view origin,
                                                const std::string& fileName, std::string_view data);
// The same with the file written by `write` (a download streamed to disk).
[[nodiscard]] Result<std::string> saveGenerated(const Outputs& outputs, std::string_view origin,
                                                const std::string& fileName,
                                                const provenance::GeneratedOutputWriter& write);

// The milliseconds since the Unix epoch, for file names.
int64_t unixMillis();

}  // namespace rv::providers
