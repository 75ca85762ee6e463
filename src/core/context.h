// Cancellation context: a cancel flag, an optional deadline and a parent.
// Cheap to copy (shared state); cancelling a parent cancels every child.
// Any thread may call any member.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"

namespace rv {

class Context {
public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();
  // A child of parent that can be cancelled by cancel().
  static Context withCancel(const Context& parent);
  // A child of parent that ends by itself after timeout.
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  void cancel() const;
  bool done() const;
  // Cancelled (ErrorCode::Cancelled, "context canceled") or
  // deadline (ErrorCode::Deadline, "context deadline exceeded"); nullopt while live.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends or timeout passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs fn once when the context ends (at once when it already has). The
  // returned handle removes the callback when destroyed.
  class Subscription;
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  struct State;

private:
  explicit Context(std::shared_ptr<State> s) : m_state(std::move(s)) {}
  std::shared_ptr<State> m_state;
};

class Context::Subscription {
public:
  Subscription() = default;
  Subscription(std::weak_ptr<State> s, unsigned long id) : m_state(std::move(s)), m_id(id) {}
  Subscription(Subscription&& o) noexcept : m_state(std::move(o.m_state)), m_id(o.m_id) { o.m_id = 0; }
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription();

private:
  void reset();
  std::weak_ptr<State> m_state;
  unsigned long m_id = 0;
};

}  // namespace rv
