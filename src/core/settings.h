// Settings a service reads from the environment when its options leave them
// unset (the providers' test settings of the real program). Any thread.
#pragma once

#include <chrono>
#include <cstdlib>

namespace rv {

// `configured` when positive; else the positive whole number of milliseconds
// in the environment variable; else `fallback`.
inline std::chrono::milliseconds durationSetting(std::chrono::milliseconds configured, const char* variable,
                                                 std::chrono::milliseconds fallback) {
  if (configured.count() > 0) return configured;
  if (const char* env = std::getenv(variable); env && *env) {
    char* end = nullptr;
    long long ms = std::strtoll(env, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

}  // namespace rv
