/*
 * Turns messages into single-line, time-stamped entries and sends them to the log file and
 * standard error, or to a replacement writer when one is set. Other functions that log here go
 * through logLine, which escapes the text, delivers it under one mutex and then calls the observer
 * with the mutex released. Until a log file has been opened, entries reach standard error only.
 * Opening it rotates an oversized log first and ends by logging a banner through the same path.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/datadir.h"
#include "core/files.h"
#include "core/version.h"

namespace rv {

namespace {

// Guards g_logFd and g_writer and keeps entries from mixing on the outputs. It is not recursive,
// so code that runs while holding it must not log.
std::mutex g_logMutex;
int g_logFd = -1;  // never closed: the handle lives as long as the process
std::atomic<LogObserver> g_observer{nullptr};
std::atomic<bool> g_logToStderr{true};
std::function<void(std::string_view)> g_writer;  // guarded by g_logMutex

}  // namespace

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC. The sign is split off before dividing, so that -12600 gives -03:30 and
  // not a minus on both parts.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", date, sign, off / 3600, (off % 3600) / 60);
}

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the bytes of UTF-8 text (0x80 and up) compare as large values and pass
    // through unchanged, even where char is signed.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

void logLine(std::string_view message) {
  // A caller's own trailing newline is not part of the entry.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  {
    // The writer runs with the lock held, so setLogWriter cannot replace it in the middle of a
    // call. In return, the writer must not call logLine or setLogWriter, which would wait for this
    // same lock.
    std::unique_lock lock(g_logMutex);
    if (g_writer) {
      std::string escaped = escapeLogText(message);
      g_writer(escaped);
      lock.unlock();
      if (auto obs = g_observer.load()) obs(escaped + "\n");
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(escapeLogText(message));
  line.push_back('\n');
  {
    std::lock_guard lock(g_logMutex);
    // Write errors of the fan-out are not reported.
    if (g_logFd >= 0) (void)writeAll(g_logFd, line);
    if (g_logToStderr.load()) (void)writeAll(STDERR_FILENO, line);
  }
  // Called without the lock, so an observer may change the log settings. It gets the line with its
  // time stamp here, but without one when a writer is set.
  if (auto obs = g_observer.load()) obs(line);
}

void logLines(std::string_view text) {
  while (!text.empty()) {
    // Without a newline, end is npos and substr takes all that is left. "a\n\nb" gives three
    // entries, the middle one empty; a newline at the very end adds none. The lock is taken per
    // entry, so lines from other threads may fall in between.
    size_t end = text.find('\n');
    logLine(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void setLogWriter(std::function<void(std::string_view message)> writer) {
  std::lock_guard lock(g_logMutex);
  g_writer = std::move(writer);
}

void setLogObserver(LogObserver observer) { g_observer.store(observer); }

void setLogToStderr(bool enabled) { g_logToStderr.store(enabled); }

Result<void> initLogFileIn(const std::string& dir, std::string_view version) {
  namespace fs = std::filesystem;
  if (dir.empty()) return fail("no data directory");
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  if (created) ::chmod(dir.c_str(), 0755);  // a folder the user already has keeps its mode

  fs::path logPath = fs::path(dir) / "reelvane.log";
  struct stat st{};
  // Size is looked at only here, before opening, so a log may grow past the limit while the
  // process runs. One older log is kept; the previous reelvane.log.1 is dropped.
  if (::stat(logPath.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kLogRotateSize) {
    fs::path old = fs::path(dir) / "reelvane.log.1";
    ::unlink(old.c_str());
    ::rename(logPath.c_str(), old.c_str());
  }
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(fmt::format("open {}", logPath.string()), errno));
  {
    // The scope ends before the banner is logged, because logLine takes the same mutex.
    std::lock_guard lock(g_logMutex);
    if (g_logFd >= 0) ::close(g_logFd);  // only tests open a second log
    g_logFd = fd;
  }
  logf("--- Reelvane {} starting ({}) at {} ---", version.empty() ? "dev" : version, kOsName,
       rfc3339Local(std::chrono::system_clock::now()));
  return {};
}

Result<void> InitLogFile() { return initLogFileIn(DataDir(), kVersion); }

}  // namespace rv
