// Update diagnostics: the helper's durable logs (its work folder's update.log
// and the shared <slug>-update.log with one older generation), installer
// output as log lines, and the start-up routines that report a failed update
// once and remove old helper work folders.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace rv::update {

inline constexpr uintmax_t kUpdateLogRotateBytes = 4u << 20;

// The shared update log, "" when the logs folder cannot be made.
std::string UpdateLogPath();
std::string productSlug();
// Renames path to path + ".1" when it is larger than 4 MiB.
void rotate(const std::string& path);
// Appends and flushes to disk (creating the file 0600); the first error wins.
[[nodiscard]] Result<void> appendSync(const std::string& path, std::string_view bytes);

// Writes the same bytes to every path; fails only when every path failed.
class DurableLog {
public:
  explicit DurableLog(std::vector<std::string> paths) : m_paths(std::move(paths)) {}
  [[nodiscard]] Result<size_t> write(std::string_view bytes);

private:
  std::mutex m_mu;
  std::vector<std::string> m_paths;
};

// Installer output split into lines, each logged as "[Updater] setup: %s".
class LineLog {
public:
  explicit LineLog(std::function<void(std::string_view)> log) : m_log(std::move(log)) {}
  size_t write(std::string_view bytes);
  void flush();
  const std::string& all() const { return m_all; }

private:
  std::function<void(std::string_view)> m_log;
  std::string m_pending, m_all;
};

// What a failed update left installed, so the message says only what is true.
enum class InstallOutcome {
  PreviousInstalled,       // nothing changed, or everything was rolled back (checked)
  NewInstalledNotStarted,  // the new version is in place; starting it failed
  Unknown,                 // a partial or unverified installation
};

// The first thing the helper does: every later log line goes, flushed to
// disk, to workDir/update.log and to the shared update log (rotated first),
// stamped with the UTC date and time in microseconds; then the start line.
void startHelperLog(const std::string& workDir);

// The helper's message after the application has closed ("Update failed"),
// worded after outcome; shown through notice (unset: the desktop's dialog,
// else only logged).
void reportHelperFailure(const std::string& error, const std::string& workDir,
                         InstallOutcome outcome = InstallOutcome::PreviousInstalled,
                         const std::function<void(const std::string&, const std::string&)>& notice = {});
// Shows every unreported failure of this application's helpers once.
void showPreviousFailure(const std::string& name, const std::string& updatesDir);
// Removes work folders of finished helpers (older than a day; with an error
// record older than a week), never following links, never another
// application's.
void cleanCompletedHelpers(const std::string& name, const std::string& updatesDir);

}  // namespace rv::update
