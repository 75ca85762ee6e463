// The update helper: a copy of the program, started detached from the work
// folder the engine prepared (the verified package and request.json), that
// checks the feed again, verifies the package, says "ready", waits for the
// application to exit, installs, checks the installed tree against its
// receipt and starts the new version. Parent and helper talk only through
// files next to the request:
//
//   request.json         the request (parent, 0600)
//   request.json.status  the latest event as {"name","data"} (helper, by rename)
//   request.json.ready   "ready": verified, the parent is watched (helper)
//   request.json.error   the error that ended the helper (helper)
//   update.log           the helper's log (with the shared update log)
//
// startPackageHelper runs on the installation body's thread in the
// application; HandleHelper is the whole life of the helper process, a
// single-threaded sequence reached through Bootstrap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/version.h"
#include "update/diagnostics.h"
#include "update/engine.h"
#include "update/install.h"

namespace rv::update {

inline constexpr std::string_view kHelperSwitch = "--vossel-update-helper";
inline constexpr std::chrono::milliseconds kHelperPollInterval{200};
inline constexpr std::chrono::milliseconds kForcedExitDelay{45'000};
inline constexpr std::chrono::milliseconds kParentExitWait{120'000};
inline constexpr std::chrono::seconds kHelperDeadline{1200};
// The largest request file of a helper's work folder that is read.
inline constexpr size_t kMaxRequestBytes = 1u << 20;

// A duration rounded to milliseconds in the compact unit form: "2m0s",
// "1.5s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// The environment without the update machinery's own variables (VOSSEL_…)
// and without APPIMAGE= and APPDIR=, which describe the running image and
// must not reach a program started from another place.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& env);

// Logs "[Updater] step NAME: begin"; done() logs "done in D" or
// "FAILED after D: ERROR" (once; a step never finished logs nothing more).
class Step {
public:
  explicit Step(std::string name);
  template <class T>
  const Result<T>& done(const Result<T>& r) {
    finish(r ? nullptr : &r.error());
    return r;
  }

private:
  void finish(const Error* error);
  std::string m_name;
  std::chrono::steady_clock::time_point m_start;
  bool m_finished = false;
};
Step step(std::string name);

// Watching the application that started the helper. The pid must be our
// parent right now (getppid), checked after a pidfd on it is open, so a pid
// that was reused by an unrelated process is never waited for: a parent that
// is already gone (not our parent any more, or no such process) counts as
// exited. wait(timeout) fails with "parent pid=%d did not terminate (...)".
struct ParentWatch {
  std::function<Result<void>(std::chrono::milliseconds)> wait;
  std::function<void()> release;
};
// parentPid: what getppid() says (tests pass their own).
[[nodiscard]] Result<ParentWatch> watchParent(int64_t pid, std::function<int64_t()> parentPid = {});

// Starts path without arguments from its own folder, detached, with
// cleanEnvironment of ours; returns the new process id.
[[nodiscard]] Result<int> launch(const std::string& path);

// The forced exit: once armed, a task of its own waits delay, logs
// forcedExitMessage and ends the process with exit code 0. Arming again
// does nothing.
std::string forcedExitMessage(std::chrono::milliseconds delay, int64_t pid);
void armForcedExit(std::chrono::milliseconds delay);

// ---- the application's side ----

struct PackageHelperOptions {
  std::string executable;      // "" = the running executable (links resolved)
  std::function<void()> quit;  // asks the application to close
  std::vector<std::string> environment;  // empty: this process's
  std::chrono::milliseconds pollInterval = kHelperPollInterval;
  std::chrono::milliseconds forcedExit = kForcedExitDelay;
  // Arms the forced exit (tests observe it instead of ending the process).
  std::function<void(std::chrono::milliseconds)> armForcedExit;
};

// Copies the program (and its ".so" libraries) into the request's work
// folder, starts the copy as the helper and polls every 200 ms for its
// status, error and ready markers. Success: the helper is ready, the quit
// function was called and the forced exit armed. The context ending kills
// the helper; a helper that exits without ready fails the update.
[[nodiscard]] Result<void> startPackageHelper(const Context& ctx, const HelperRequest& request,
                                              const PackageHelperOptions& options);

// ---- the helper's side ----

struct HelperOptions {
  std::string name = "Reelvane";
  std::string version;    // the version compiled into this program
  std::string publicKey;  // the key built into this program
  std::chrono::milliseconds parentWait = kParentExitWait;
  std::function<int64_t()> parentPid;  // getppid() when unset
  // The message box after the application has closed (unset: logged only).
  std::function<void(const std::string& title, const std::string& text)> notice;
  // The .deb installer (empty: the shipped one, with the system's dpkg
  // database); the testbed's names a dpkg root of its own.
  build::DebInstaller debInstaller;
  // The tests' fault injection of a portable replacement (unset: none).
  ReplaceStepHook replaceStep;
};

// False when args (the command line after the program) are not exactly the
// helper switch and a request path; otherwise runs the helper, records a
// failure in request.json.error (and shows it once the application has
// closed) and returns true: the process then ends with exit code 0.
bool HandleHelper(const std::vector<std::string>& args, const HelperOptions& options);

// The helper's steps. outcome says what a failure left installed.
[[nodiscard]] Result<void> runPackageHelper(const std::string& requestPath, const HelperOptions& options,
                                            InstallOutcome* outcome = nullptr);

}  // namespace rv::update
