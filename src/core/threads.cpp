#include "core/threads.h"

#include <execinfo.h>

#include <cstdlib>

#include "core/log.h"

namespace rv {

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  free(names);
  return out;
}

void reportEscapedException(std::string_view where, std::string_view what) noexcept {
  try {
    logf("[PANIC] exception in {}: {}", where, what);
    logLines(stackTrace());
  } catch (...) {
    // Out of memory while reporting: nothing more can be said.
  }
}

}  // namespace rv
