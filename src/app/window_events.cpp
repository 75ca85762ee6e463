/*
 * Passes dropped files through the remember and allow hooks and emits one payload, and opens the
 * event gate once the window's runtime is ready.
 */
#include "app/window_events.h"

#include "core/events.h"
#include "core/goformat.h"
#include "core/log.h"

namespace rv::app {

void handleFilesDropped(const Json& context, const DropHandlers& h) {
  std::vector<std::string> paths;
  if (context.is_object() && context.contains("droppedFiles")) {
    const Json& list = context["droppedFiles"];
    // One entry that is not a string voids the whole list: ["/a.png", 5] gives no paths.
    bool allStrings = list.is_array();
    if (allStrings)
      for (const auto& p : list) allStrings = allStrings && p.is_string();
    if (allStrings)
      for (const auto& p : list) paths.push_back(p.get<std::string>());
  }
  Json accepted = Json::array();
  for (const auto& path : paths) {
    if (auto r = h.remember(path); !r) {
      logf("Failed to remember dropped file {}: {}", goQuote(path), r.error().message());
      continue;
    }
    // Reached only when the file was remembered, so a refused file is never allowed.
    h.allow(path);
    accepted.push_back(path);
  }
  Json details = nullptr;
  if (context.is_object() && context.contains("dropTargetDetails") && context["dropTargetDetails"].is_object())
    details = context["dropTargetDetails"];
  // Sent even when no file was accepted.
  h.emit(Json{{"files", accepted}, {"details", details}});
}

void handleRuntimeReady(const std::function<void()>& republish) {
  logLine("[App] Window runtime ready; releasing held events");
  // The gate opens first, so that what republish sends is not held back.
  setRuntimeReady();
  if (republish) republish();
}

}  // namespace rv::app
