// The first step of start-up, before the log file is opened: a process
// started as the update helper does that work and ends; a program whose
// installation is being replaced right now must not start; a replacement of
// a portable installation that was interrupted is finished or rolled back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"

namespace rv::update {

// Shows a notice to the user (title, text); start-up passes a message box.
using Notice = std::function<void(const std::string& title, const std::string& text)>;

// "REELVANE-install-" + the upper-case hex SHA-256 of the lower-cased folder.
std::string setupLockName(const std::string& exeFolder);
// The advisory lock file the setup holds while it installs into exeFolder:
// $XDG_RUNTIME_DIR (else the temporary directory) + "/" + name + ".lock".
std::string setupLockPath(const std::string& exeFolder);

// True (after showing "Setup in progress") when an installer holds the lock
// of exeFolder, or our own lock file exists and cannot be opened; a missing
// or free lock: false. A lock file that belongs to another user (anyone may
// create one in a shared temporary directory) is not ours and never stops
// the start. owner is the user the lock must belong to (tests pass another).
bool installationInProgress(const std::string& exeFolder, const Notice& notice, unsigned owner = ~0u);

// The install lock of a folder, held while the object lives.
class InstallLock {
public:
  enum class State {
    Held,     // ours now
    Busy,     // another process of ours holds it
    NotOurs,  // the path is another user's file or a link: nothing to take
  };
  // Takes the lock without waiting; the file is created 0600 when missing.
  static std::unique_ptr<InstallLock> take(const std::string& exeFolder, unsigned owner = ~0u);
  ~InstallLock() { release(); }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  State state() const { return m_state; }
  const std::string& path() const { return m_path; }
  void release();

private:
  InstallLock() = default;
  State m_state = State::NotOurs;
  std::string m_path;
  UniqueFd m_fd;
};

// Whether a portable installation's replacement left its staging folder
// (".vossel-update-*") in exeFolder; a packaged installation under /usr or
// /opt never counts (dpkg owns it).
bool hasInterruptedReplace(const std::string& exeFolder);

struct BootstrapOptions {
  std::string exeFolder;  // empty: the running executable's folder
  Notice notice;
  // The command line after the program name, for the helper switch.
  std::vector<std::string> args;
  // Runs the helper when args hold the helper switch; true when it did.
  std::function<bool(const std::vector<std::string>& args)> helper;
  // Finishes an interrupted replacement of a portable installation folder
  // (unset: nothing to recover). Called only when one was left
  // (hasInterruptedReplace) and while the install lock is ours.
  std::function<void(const std::string& exeFolder)> recover;
};

// The exit code start-up must end with now (0 after the helper ran, 1 while
// an installation is in progress), or nothing to carry on. The helper test
// comes first, so the helper is never stopped by the lock it holds itself.
std::optional<int> Bootstrap(const BootstrapOptions& options);

}  // namespace rv::update
