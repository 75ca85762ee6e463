// Captures every line the process-wide logger writes while the object lives,
// so a test can ask whether something was logged (or that a secret was not).
// One capture at a time per process (it owns the log observer).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace rv::testsupport {

class LogCapture {
public:
  LogCapture() {
    clear();
    setLogObserver(&LogCapture::record);
  }
  ~LogCapture() { setLogObserver(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // True when some line contains text.
  bool contains(const std::string& text) const {
    std::lock_guard lock(mu());
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu());
    return lines();
  }
  void clear() {
    std::lock_guard lock(mu());
    lines().clear();
  }

private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void record(std::string_view line) {
    std::lock_guard lock(mu());
    lines().emplace_back(line);
  }
};

}  // namespace rv::testsupport
