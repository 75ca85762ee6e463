// A Desktop that answers every dialog with nothing and records the message
// dialogs it was asked to show (from any thread); showing a file in the file
// manager does nothing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/desktop.h"

namespace rv::testsupport {

struct RecordingDesktop : Desktop {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<DialogKind> kinds;  // of each shown dialog, in the same order
  Result<std::string> openFileDialog(const OpenDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const SaveDialogOptions&) override { return std::string(); }
  void messageDialog(const std::string& title, const std::string& message, std::vector<MessageButton>,
                     DialogKind kind) override {
    std::lock_guard lock(mu);
    shown.emplace_back(title, message);
    kinds.push_back(kind);
  }
  void runOnUiThread(std::function<void()> fn) override { fn(); }
  Result<void> showInFileManager(const std::string&) override { return {}; }
};

}  // namespace rv::testsupport
