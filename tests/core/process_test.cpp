/*
 * Runs real programs through execCommand and execCommandContext and checks the result of run():
 * output, exit status, start failures, cancellation and the time it may take. A program that
 * started yields a result even when it exits non-zero or is killed; an error means that nothing
 * was started.
 */
#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fixtures.h"

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitStatus) {
  // The two streams are captured apart, and exit status 3 is still a successful run().
  auto r = rv::execCommand("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->stdoutText, "out\n");
  EXPECT_EQ(r->stderrText, "err\n");
  EXPECT_EQ(rv::describeExit(*r), "exit status 3");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  auto r = rv::execCommand("/bin/echo", {"$HOME", "a;b", "`id`"}).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "$HOME a;b `id`\n");
}

TEST(Process, StdinIsDevNull) {
  // With an inherited terminal cat would wait for input; here it meets end of file at once.
  auto r = rv::execCommand("/bin/cat", {}).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->stdoutText, "");
}

TEST(Process, MissingProgramFailsToStart) {
  auto r = rv::execCommand("/nonexistent/ffmpeg", {}).run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(rv::ErrorCode::NotFound));
}

TEST(Process, SinksSeeStreamsAsTheyArrive) {
  std::string seen;
  auto cmd = rv::execCommand("/bin/sh", {"-c", "printf 'a\\nb\\n' >&2"});
  // A sink takes the stream over: the chunks go to the callback and stderrText stays empty.
  cmd.onStderr = [&](std::string_view chunk) { seen.append(chunk); };
  auto r = cmd.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, "a\nb\n");
  EXPECT_EQ(r->stderrText, "");
}

TEST(Process, CancelKillsAndStaysBoundedWhenPipesStayOpen) {
  // The child leaves a grandchild in another session that holds both pipes open.
  auto ctx = rv::Context::withCancel(rv::Context::background());
  // setsid moves the first sleep out of the child's session, so it can outlive the kill and hold
  // the pipes for 8 seconds.
  auto cmd = rv::execCommandContext(ctx, "/bin/sh", {"-c", "setsid sleep 8 & sleep 30"});
  // The thread holds a copy of ctx, and cancelling the copy reaches the command because copies
  // share their state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = cmd.run();
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killedByUs);
  EXPECT_FALSE(r->success());
  EXPECT_LT(elapsed, rv::testsupport::promptBound(2000ms, 1500ms));
  // The kill comes after about 200 ms, then run() waits 2 s for the pipes before giving up.
  EXPECT_GE(elapsed, 2000ms);  // the wait delay was honoured
}

TEST(Process, ExitedChildWithInheritedPipeReturnsAfterWaitDelay) {
  auto start = std::chrono::steady_clock::now();
  auto r = rv::execCommand("/bin/sh", {"-c", "setsid sleep 8 & echo done"}).run();
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  // Output read before the wait delay ran out is kept, and the exit code is still the child's own.
  EXPECT_EQ(r->stdoutText, "done\n");
  EXPECT_LT(elapsed, rv::testsupport::promptBound(2000ms, 1500ms));
}

TEST(Process, AlreadyCancelledContextStartsNothing) {
  auto ctx = rv::Context::withCancel(rv::Context::background());
  ctx.cancel();
  auto r = rv::execCommandContext(ctx, "/bin/true", {}).run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(rv::ErrorCode::Cancelled));
}
