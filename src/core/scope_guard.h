// Runs a function when the scope ends: clean-up that must happen on every way
// out of a function. Not copyable; an empty guard does nothing.
#pragma once

#include <functional>
#include <utility>

namespace rv {

class ScopeGuard {
public:
  explicit ScopeGuard(std::function<void()> fn = {}) : m_fn(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (m_fn) m_fn();
  }
  // Replaces the function (the previous one is not run).
  void set(std::function<void()> fn) { m_fn = std::move(fn); }
  // Forgets the function: nothing runs at the end of the scope.
  void dismiss() { m_fn = nullptr; }

private:
  std::function<void()> m_fn;
};

}  // namespace rv
