// Work where a newer request overtakes the older one (a preview drawn again
// after each change, the overview of the file chosen last): begin() cancels
// the piece running and answers the new piece's context, which the next
// begin(), cancel() or the end of its Turn cancels. Any thread.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace rv {

class LatestWork {
public:
  // One piece of work: its context, live until the Turn ends or is overtaken.
  class Turn {
  public:
    Turn(LatestWork& owner, Context ctx, unsigned long long id) : m_owner(&owner), m_ctx(std::move(ctx)), m_id(id) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      {
        std::lock_guard lock(m_owner->m_mutex);
        if (m_owner->m_id == m_id) m_owner->m_running.reset();
      }
      m_ctx.cancel();
    }
    const Context& context() const { return m_ctx; }

  private:
    LatestWork* m_owner;
    Context m_ctx;
    unsigned long long m_id;
  };

  // `ctx` (a child of the caller's context) becomes the running piece.
  [[nodiscard]] Turn begin(Context ctx) {
    std::optional<Context> previous;
    unsigned long long id = 0;
    {
      std::lock_guard lock(m_mutex);
      previous = std::exchange(m_running, ctx);
      id = ++m_id;
    }
    if (previous) previous->cancel();
    return Turn(*this, std::move(ctx), id);
  }

  // Cancels the running piece, if any.
  void cancel() {
    std::optional<Context> running;
    {
      std::lock_guard lock(m_mutex);
      running = std::exchange(m_running, std::nullopt);
    }
    if (running) running->cancel();
  }

private:
  std::mutex m_mutex;
  std::optional<Context> m_running;
  unsigned long long m_id = 0;
};

}  // namespace rv
