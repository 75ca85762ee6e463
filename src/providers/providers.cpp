/*
 * Builds provider API requests, tracks the running generation and saves its results. A Client
 * settles its base address once, then makes each request from a copy of its defaults. A Generation
 * puts its context into the GenerationSlot, where cancel() can take it out; the slot's mutex
 * guards that entry, and ids tell which Generation owns it. Saving goes through provenance, which
 * writes the receipt.
 */
#include "providers/providers.h"

#include <cstdlib>

#include "core/events.h"
#include "core/utf8.h"

namespace rv::providers {

std::string providerText(std::string_view text, size_t maxBytes) { return sanitizeUtf8(utf8Prefix(text, maxBytes)); }

void emitProgress(std::string_view name, std::string_view status, double percent, bool done) {
  Json payload = Json::object();
  payload["status"] = status;
  payload["percent"] = percent;
  payload["done"] = done;
  EmitToFrontend(name, payload);
}

Client::Client(const std::string& configuredBase, const char* baseVariable, std::string_view defaultBase,
               Credentials credentials, net::Request defaults)
    : m_base(configuredBase), m_credentials(std::move(credentials)), m_defaults(std::move(defaults)) {
  if (m_base.empty()) {
    const char* env = std::getenv(baseVariable);
    // A variable that is set but empty counts as unset. The loop below strips every trailing
    // slash, so "host//" becomes "host".
    m_base = env && *env ? env : std::string(defaultBase);
  }
  while (!m_base.empty() && m_base.back() == '/') m_base.pop_back();
}

net::Request Client::request(const std::string& method, const std::string& url, const std::string& key,
                             const Json* body, size_t maxReplyBytes) const {
  net::Request req = m_defaults;
  req.method = method;
  req.url = url;
  req.credentialHeaders = m_credentials(key);
  if (body) {
    req.contentType = "application/json";
    req.body = dumpJson(*body);
  }
  req.maxBodyBytes = maxReplyBytes;
  return req;
}

// A zero or negative limit means no deadline; the context then ends only by cancel or with its
// parent.
Generation::Generation(GenerationSlot& slot, const Context& lifetime, std::chrono::milliseconds limit)
    : m_slot(slot), m_ctx(limit.count() > 0 ? Context::withTimeout(lifetime, limit) : Context::withCancel(lifetime)) {
  std::lock_guard lock(slot.m_mu);
  // Ids start at 1. If generation 2 registers while 1 still exists, 1 no longer matches the slot
  // and cannot clear or label 2's entry.
  m_id = ++slot.m_nextId;
  slot.m_id = m_id;
  slot.m_running = GenerationSlot::Running{m_ctx, {}};
}

Generation::~Generation() {
  {
    std::lock_guard lock(m_slot.m_mu);
    if (m_slot.m_running && m_slot.m_id == m_id) m_slot.m_running.reset();
  }
  // Ends the deadline watcher now rather than when the last copy goes.
  m_ctx.cancel();
}

void Generation::setTask(const std::string& taskId) {
  std::lock_guard lock(m_slot.m_mu);
  // A task id that comes after cancel() has emptied the slot is dropped.
  if (m_slot.m_running && m_slot.m_id == m_id) m_slot.m_running->task = taskId;
}

std::optional<GenerationSlot::Running> GenerationSlot::cancel() {
  std::optional<Running> running;
  {
    std::lock_guard lock(m_mu);
    // Emptying the slot under the lock means a second cancel() gets nullopt.
    running.swap(m_running);
  }
  // Cancelled after the lock is released, so nothing this wakes has to wait for the mutex.
  if (running) running->ctx.cancel();
  return running;
}

Result<std::string> saveGenerated(const Outputs& outputs, std::string_view origin, const std::string& fileName,
                                  std::string_view data) {
  auto saved = outputs.root.empty() ? provenance::writeGeneratedOutput(std::string(origin), fileName, data)
                                    : provenance::writeGeneratedOutputAt(outputs.root, std::string(origin), fileName, data);
  // Runs only after a successful save, and before the caller learns the path.
  if (saved && outputs.allow) outputs.allow(*saved);
  return saved;
}

Result<std::string> saveGenerated(const Outputs& outputs, std::string_view origin, const std::string& fileName,
                                  const provenance::GeneratedOutputWriter& write) {
  auto saved = outputs.root.empty()
                   ? provenance::writeGeneratedOutputWith(std::string(origin), fileName, write)
                   : provenance::writeGeneratedOutputWithAt(outputs.root, std::string(origin), fileName, write);
  if (saved && outputs.allow) outputs.allow(*saved);
  return saved;
}

int64_t unixMillis() {
  // Wall-clock time can jump, so don't measure durations with it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace rv::providers
