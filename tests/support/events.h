// Records every event that passes the runtime-ready gate, which it opens for
// its lifetime. One recorder at a time per process (it owns the event sink).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace rv::testsupport {

class EventRecorder {
public:
  EventRecorder() {
    setEventSink([this](std::string_view name, const Json& payload) {
      std::lock_guard lock(m_mutex);
      m_events.emplace_back(std::string(name), payload);
      m_cv.notify_all();
    });
    setRuntimeReady();
  }
  ~EventRecorder() {
    setEventSink(nullptr);  // closes the gate too
  }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // The payloads of every event of that name, in order.
  std::vector<Json> named(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> out;
    for (const auto& [n, p] : m_events)
      if (n == name) out.push_back(p);
    return out;
  }

  // Waits (bounded, so a fault fails the test instead of hanging it) until
  // some event of that name satisfies pred.
  bool waitFor(const std::string& name, const std::function<bool(const Json&)>& pred,
               std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, bound, [&] {
      for (const auto& [n, p] : m_events)
        if (n == name && pred(p)) return true;
      return false;
    });
  }
  // The same for any event of that name.
  bool waitFor(const std::string& name, std::chrono::milliseconds bound) const {
    return waitFor(name, [](const Json&) { return true; }, bound);
  }

  void clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
  }

private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<std::pair<std::string, Json>> m_events;
};

}  // namespace rv::testsupport
