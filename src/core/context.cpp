/*
 * Implements cancellation as a shared state that ends at most once and keeps the first error given
 * to it. A child registers a callback with its parent, so an end travels down the tree on the
 * thread that caused it. The child holds its parent strongly and the parent's callback holds the
 * child weakly, which avoids a cycle. A timeout adds one thread, asleep on the same condition
 * variable as the waiters. Callbacks run with the state's mutex released.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/threads.h"

namespace rv {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::optional<Error> error;
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  // Ids start at 1 so that 0 can mean "no callback", both in parentSubscription and in
  // Subscription.
  unsigned long nextId = 1;
  std::shared_ptr<State> parent;
  unsigned long parentSubscription = 0;
  // The deadline watcher; joined when the state dies or the context ends.
  std::thread timer;
  bool stopTimer = false;

  void end(Error e) {
    std::map<unsigned long, std::function<void()>> fns;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      error = std::move(e);
      // Taken out under the lock but run after it: a callback may drop the last reference to a
      // child, whose destructor locks this same mutex. The map is ordered by id, so callbacks run
      // in the order they were registered.
      fns.swap(callbacks);
      cv.notify_all();
    }
    for (auto& [id, fn] : fns) fn();
  }

  ~State() {
    {
      std::lock_guard lock(mutex);
      stopTimer = true;
      cv.notify_all();
    }
    // The timer reads this state through a raw pointer, so it has to finish before the members go.
    // A thread cannot join itself, hence the separate case.
    if (timer.joinable()) {
      if (timer.get_id() == std::this_thread::get_id())
        timer.detach();  // the last reference died on the timer itself
      else
        timer.join();
    }
    if (parent) {
      std::lock_guard lock(parent->mutex);
      parent->callbacks.erase(parentSubscription);
    }
  }
};

namespace {

Error canceledError() { return Error("context canceled", ErrorCode::Cancelled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorCode::Deadline); }

void linkToParent(const std::shared_ptr<Context::State>& child,
                  const std::shared_ptr<Context::State>& parent) {
  if (!parent) return;
  child->parent = parent;
  std::weak_ptr<Context::State> weak = child;
  // Held from the check of ended to the registration; otherwise a parent ending in between would
  // never reach the child.
  std::unique_lock lock(parent->mutex);
  if (parent->ended) {
    Error e = *parent->error;
    lock.unlock();
    child->end(std::move(e));
    return;
  }
  if (parent->deadline) child->deadline = parent->deadline;
  unsigned long id = parent->nextId++;
  child->parentSubscription = id;
  parent->callbacks[id] = [weak, parent = parent.get()] {
    if (auto c = weak.lock()) c->end(*parent->error);
  };
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  linkToParent(s, parent.m_state);
  return Context(s);
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  auto s = std::make_shared<State>();
  linkToParent(s, parent.m_state);
  auto when = Clock::now() + timeout;
  {
    std::lock_guard lock(s->mutex);
    // The earlier deadline wins: with 2 s left on the parent and a timeout of 5 s, the timer is
    // set for the parent's 2 s.
    if (!s->deadline || when < *s->deadline) s->deadline = when;
    when = *s->deadline;
  }
  std::weak_ptr<State> weak = s;
  State* raw = s.get();
  s->timer = std::thread([weak, raw, when] {
    runGuarded("a context deadline timer", [&] {
      {
        std::unique_lock lock(raw->mutex);
        raw->cv.wait_until(lock, when, [raw] { return raw->ended || raw->stopTimer; });
        if (raw->ended || raw->stopTimer) return;
      }
      // Fails when the state is already being destroyed, which is then waiting to join this
      // thread.
      if (auto keep = weak.lock()) keep->end(deadlineError());
    });
  });
  return Context(s);
}

void Context::cancel() const { m_state->end(canceledError()); }

bool Context::done() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->ended;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->error;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->cv.wait_for(lock, timeout, [this] { return m_state->ended; });
}

void Context::wait() const {
  std::unique_lock lock(m_state->mutex);
  m_state->cv.wait(lock, [this] { return m_state->ended; });
}

// On a context that has already ended, fn runs on the calling thread before this returns, and the
// handle is empty.
Context::Subscription Context::onDone(std::function<void()> fn) const {
  std::unique_lock lock(m_state->mutex);
  if (m_state->ended) {
    lock.unlock();
    fn();
    return {};
  }
  unsigned long id = m_state->nextId++;
  m_state->callbacks[id] = std::move(fn);
  return Subscription(m_state, id);
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    m_state = std::move(o.m_state);
    m_id = o.m_id;
    o.m_id = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (m_id == 0) return;
  if (auto s = m_state.lock()) {
    std::lock_guard lock(s->mutex);
    s->callbacks.erase(m_id);
  }
  m_id = 0;
}

}  // namespace rv
