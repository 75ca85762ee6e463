// The main window's two event handlers, kept apart from the wiring so that
// they can be tested alone. Called on the shell's event threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace rv::app {

struct DropHandlers {
  std::function<Result<void>(const std::string& path)> remember;  // the file-access manager's RememberFile
  std::function<void(const std::string& path)> allow;             // the allow-list's AllowFile
  std::function<void(const Json& payload)> emit;                  // "files-dropped", not gated
};

// context: {"droppedFiles": [...], "dropTargetDetails": {...}} as the shell
// delivers it. A missing or malformed file list counts as empty; a file that
// cannot be remembered is logged and left out; details of any other type than
// an object become null.
void handleFilesDropped(const Json& context, const DropHandlers& handlers);

// Logs the release, opens the event gate and re-sends what was discarded before.
void handleRuntimeReady(const std::function<void()>& republish);

}  // namespace rv::app
