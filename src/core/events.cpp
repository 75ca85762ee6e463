/*
 * Delivers events to the calling thread's route if it has a non-empty one, else to the shared
 * sink, which EmitToFrontend reaches only once the runtime is ready.
 */
#include "core/events.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace rv {

namespace {
std::atomic<bool> g_ready{false};
std::mutex g_sinkMutex;
std::shared_ptr<EventSink> g_sink;

thread_local const EventSink* t_route = nullptr;

// The returned reference keeps the sink alive during a call made outside the lock, even if another
// thread replaces it.
std::shared_ptr<EventSink> currentSink() {
  std::lock_guard lock(g_sinkMutex);
  return g_sink;
}
}  // namespace

void setEventSink(EventSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_sink = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
  if (!g_sink) g_ready.store(false);
}

void emitDirect(std::string_view name, const Json& payload) {
  if (t_route && *t_route) (*t_route)(name, payload);
  else if (auto sink = currentSink()) (*sink)(name, payload);
}

void EmitToFrontend(std::string_view name, const Json& payload) {
  if (!(t_route && *t_route) && !g_ready.load()) return;
  emitDirect(name, payload);
}

ThreadEventRoute::ThreadEventRoute(EventSink route) : m_route(std::move(route)), m_outer(t_route) { t_route = &m_route; }
// Routes must end in reverse order on their own thread.
ThreadEventRoute::~ThreadEventRoute() { t_route = m_outer; }

void setRuntimeReady() { g_ready.store(true); }
bool runtimeReady() { return g_ready.load(); }

}  // namespace rv
