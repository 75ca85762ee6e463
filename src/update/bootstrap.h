// The first step of start-up, before the log file is opened: a program whose
// installation is being replaced by a setup right now must not start.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace rv::update {

// Shows a notice to the user (title, text); start-up passes a message box.
using Notice = std::function<void(const std::string& title, const std::string& text)>;

// "REELVANE-install-" + the upper-case hex SHA-256 of the lower-cased folder.
std::string setupLockName(const std::string& exeFolder);
// The advisory lock file the setup holds while it installs into exeFolder:
// $XDG_RUNTIME_DIR (else the temporary directory) + "/" + name + ".lock".
std::string setupLockPath(const std::string& exeFolder);

// True (after showing "Setup in progress") when a setup holds the lock of
// exeFolder, or the lock exists and cannot be opened; a missing or free lock: false.
bool installationInProgress(const std::string& exeFolder, const Notice& notice);

struct BootstrapOptions {
  std::string exeFolder;  // empty: the running executable's folder
  Notice notice;
};

// The exit code start-up must end with now, or nothing to carry on.
std::optional<int> Bootstrap(const BootstrapOptions& options);

}  // namespace rv::update
