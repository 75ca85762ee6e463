/*
 * Checks how cancellation and deadlines spread through a tree of contexts, and when a callback
 * registered with onDone runs, is dropped, or comes too late to wait.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using rv::Context;

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root = Context::withCancel(Context::background());
  Context child = Context::withCancel(root);
  // An hour cannot pass during the test, so the end of this context, and its Cancelled code, can
  // only come from the parent's cancel.
  Context grandchild = Context::withTimeout(child, 1h);
  Context sibling = Context::withCancel(root);
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err()->is(rv::ErrorCode::Cancelled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
}

TEST(Context, DeadlineEndsContextWithDeadlineCode) {
  Context ctx = Context::withTimeout(Context::background(), 30ms);
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(ctx.err()->is(rv::ErrorCode::Deadline));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  Context parent = Context::withCancel(Context::background());
  parent.cancel();
  EXPECT_TRUE(Context::withCancel(parent).done());
  EXPECT_TRUE(Context::withTimeout(parent, 1h).done());
}

TEST(Context, OnDoneRunsOnceAndSubscriptionRemoves) {
  Context ctx = Context::withCancel(Context::background());
  std::atomic<int> fired{0}, removed{0};
  // The subscription has to be held in a variable: the next block lets one go at its closing
  // brace, and that callback must not run.
  auto keep = ctx.onDone([&] { ++fired; });
  { auto gone = ctx.onDone([&] { ++removed; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  int late = 0;
  auto after = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}
