// Keeps an exception that escapes a thread's body from ending the process.
// Every thread the program starts (and every callback a C library runs on its
// own threads) runs its body through runGuarded; a bridge method's exceptions
// are caught by the service registry instead.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace rv {

// The calling thread's stack, one frame a line.
std::string stackTrace();

// Logs "[PANIC] exception in WHERE: WHAT" and the stack. Any thread; never throws.
void reportEscapedException(std::string_view where, std::string_view what) noexcept;

// Runs fn() on the calling thread. An exception it throws is reported and
// swallowed; the result is then false.
template <class F>
bool runGuarded(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::exception& e) {
    reportEscapedException(where, e.what());
  } catch (...) {
    reportEscapedException(where, "unknown exception");
  }
  return false;
}

}  // namespace rv
