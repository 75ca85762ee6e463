// "Show in folder" for both shells: the file manager's FileManager1
// ShowItems call over D-Bus, else the folder opened with xdg-open. No GTK:
// the programs run off the caller's thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace rv::shell {

// file:// URI of an absolute path; everything but unreserved characters and
// "/" percent-encoded, so the URI needs no further quoting anywhere.
std::string fileUri(const std::string& absolutePath);

struct LaunchCommand {
  std::string program;  // absolute
  std::vector<std::string> args;
};
// How a file is shown in its folder, in order of preference: the
// FileManager1 ShowItems call through gdbus, else dbus-send (the first found
// on pathEnv); and the xdg-open fallback on the containing folder. Either may
// be missing when the program is not installed.
struct FileManagerPlan {
  std::optional<LaunchCommand> showItems;
  std::optional<LaunchCommand> openFolder;
};
FileManagerPlan fileManagerPlan(const std::string& absolutePath, std::string_view pathEnv);

// Runs the plan for a path (PATH read at the call). Whether a file manager
// answers is known only when the D-Bus call returns (at most 10 s); that
// wait and the fallback happen on a thread of the launcher's, stopped and
// joined when the launcher is destroyed.
class FileManagerLauncher {
public:
  FileManagerLauncher();
  ~FileManagerLauncher();
  FileManagerLauncher(const FileManagerLauncher&) = delete;
  FileManagerLauncher& operator=(const FileManagerLauncher&) = delete;

  // Desktop::showInFileManager.
  Result<void> show(const std::string& path);

private:
  struct Launch;
  std::mutex m_mutex;
  std::vector<std::shared_ptr<Launch>> m_launches;
};

}  // namespace rv::shell
