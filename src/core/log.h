// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" to the log file and
// standard error, in that order. Safe from any thread; writes are serialised.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/result.h"

namespace rv {

inline constexpr std::uintmax_t kLogRotateSize = 2 * 1024 * 1024;

// Creates the data directory, rotates reelvane.log at 2 MiB, opens it for
// appending (0600) and writes the start banner. On error the logger keeps
// writing to standard error only.
[[nodiscard]] Result<void> InitLogFile();
// The same against a chosen directory and version text (tests).
[[nodiscard]] Result<void> initLogFileIn(const std::string& dir, std::string_view version);

// Writes one entry. Control characters in the message (a newline in a logged
// file name, say) are written as escapes (\n, \r, \t, \xNN), so every entry
// stays on one line and a logged value can never forge a line of its own.
void logLine(std::string_view message);

// Writes each line of text (a stack trace, say) as an entry of its own.
void logLines(std::string_view text);

// The escaping logLine applies.
std::string escapeLogText(std::string_view text);

// Whether lines are copied to standard error too (the default). The command
// line turns it off so that log lines do not break its progress display.
void setLogToStderr(bool enabled);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Sends every entry (the escaped message, without time stamp or newline) to
// writer instead of the log file and standard error: the update helper keeps
// its own durable logs. An empty function restores the usual destinations.
void setLogWriter(std::function<void(std::string_view message)> writer);

// Lets tests capture what is logged; pass nullptr to restore.
using LogObserver = void (*)(std::string_view line);
void setLogObserver(LogObserver observer);

// "2006-01-02T15:04:05-07:00" / "...Z" for the given moment, local time.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace rv
