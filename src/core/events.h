// Event emission to the front end.
//
// EmitToFrontend is gated: until the main window reports that its runtime is
// ready, events are discarded (not queued). emitDirect bypasses the gate for
// the few events that must never be lost ("files-dropped", updater events).
// Any thread may call these; they never fail.
#pragma once

#include <functional>
#include <string_view>

#include "core/json.h"

namespace rv {

using EventSink = std::function<void(std::string_view name, const Json& payload)>;

// Installed by the server once it exists; nullptr detaches and closes the
// gate again (the next sink's page announces its own runtime).
void setEventSink(EventSink sink);

void EmitToFrontend(std::string_view name, const Json& payload);
void emitDirect(std::string_view name, const Json& payload);

// While an object lives, what the services emit on its thread goes to `route`
// instead of the sink (gate or not): the batch runner's workers give each
// item the events of its own job. Routes nest; the innermost one counts, and
// an empty route (nullptr) sends to the sink as without any.
class ThreadEventRoute {
public:
  explicit ThreadEventRoute(EventSink route);
  ~ThreadEventRoute();
  ThreadEventRoute(const ThreadEventRoute&) = delete;
  ThreadEventRoute& operator=(const ThreadEventRoute&) = delete;

private:
  EventSink m_route;
  const EventSink* m_outer;
};

// The runtime-ready flag: false until the main window's runtime is ready,
// then true until the sink is detached.
void setRuntimeReady();
bool runtimeReady();

}  // namespace rv
