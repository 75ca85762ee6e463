// The providers' shared parts: the poll loop's failure budget and end, the
// generation handle, and the client's base address and credentials.
#include "providers/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rv::providers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Each case: what the polls say in turn ('p' pending, 'f' failed, 'd' done),
// the budget, and how the loop ends.
TEST(PollEvery, CountsOnlyFailuresInARowAgainstTheBudget) {
  struct Case {
    const char* name;
    std::string steps;
    // Zero means no limit: the last case fails seven times in a row and still ends as done on the
    // eighth poll.
    int budget;
    int wantPolls;
    std::string want;  // "done" or the error's text
  };
  const Case cases[] = {
      {"done at once", "d", 3, 1, "done"},
      {"three failures in a row end it", "ffff", 3, 3, "failure 3 in a row"},
      {"a pending poll starts the count again", "ffpffpffd", 3, 9, "done"},
      {"no budget retries every failure", "fffffffd", 0, 8, "done"},
  };
  // With a budget of 3, "ffpffpffd" counts 1, 2 and then starts again at each pending poll, so the
  // count never reaches 3 and all nine steps run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> failuresSeen;
    int polls = 0;
    auto r = pollEvery<std::string>(
        Context::background(), 1ms, c.budget, [] { return Error("ended"); },
        [&](const PollTick& t) -> PollStep<std::string> {
          // Ticks are numbered from 1, and polls is raised only on the next line, hence the + 1.
          EXPECT_EQ(t.n, polls + 1);
          // at() throws if the loop polls past the script. "ffff" keeps a spare fourth step, so
          // stopping after three is the loop's own doing.
          char step = c.steps.at(static_cast<size_t>(polls++));
          if (step == 'd') return PollStep<std::string>::done(std::string("done"));
          if (step == 'p') return PollStep<std::string>::pending();
          // t.failures already includes the failure being reported, so the third one in a row
          // reads 3.
          return PollStep<std::string>::failed(Error(fmt::format("failure {} in a row", t.failures)));
        });
    EXPECT_EQ(polls, c.wantPolls);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

TEST(PollEvery, AnEndedContextStopsTheWaitWithTheCallersText) {
  Context ctx = Context::withCancel(Context::background());
  int polls = 0;
  auto r = pollEvery<int>(
      ctx, 1ms, 0, [] { return Error("video generation cancelled or timed out", ErrorCode::Cancelled); },
      [&](const PollTick&) {
        // The cancel comes from inside the second poll, which still answers pending. The loop has
        // to notice the ended context before a third poll; with a budget of 0 nothing else would
        // stop it.
        if (++polls == 2) ctx.cancel();
        return PollStep<int>::pending();
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "video generation cancelled or timed out");
  EXPECT_TRUE(r.error().is(ErrorCode::Cancelled));
  EXPECT_EQ(polls, 2);
}

TEST(GenerationSlot, CancelEndsTheRunningGenerationOnceWithItsTask) {
  GenerationSlot slot;
  Context lifetime = Context::withCancel(Context::background());
  EXPECT_FALSE(slot.cancel().has_value()) << "nothing runs yet";
  {
    // The inner scope destroys this generation before the next block uses the same slot.
    Generation gen(slot, lifetime);
    gen.setTask("task-1");
    auto running = slot.cancel();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->task, "task-1");
    EXPECT_TRUE(gen.ctx().done());
    EXPECT_FALSE(slot.cancel().has_value()) << "a second cancel finds nothing";
  }
  {
    Generation first(slot, lifetime);
    Generation second(slot, lifetime);  // the newer one is the one to cancel
    auto running = slot.cancel();
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(second.ctx().done());
    // The slot's cancel reaches only the newest generation; the one it replaced keeps running.
    EXPECT_FALSE(first.ctx().done());
  }
  Generation limited(slot, lifetime, 5ms);
  // waitFor returns true once the context has ended. The 5 ms limit should do that, and 10 s is
  // only the longest the test will wait.
  EXPECT_TRUE(limited.ctx().waitFor(10s)) << "a limit ends the generation's context";
}

TEST(Client, TakesTheBaseFromOptionsThenEnvironmentAndSendsTheKeyAsCredentials) {
  auto creds = [](const std::string& key) { return std::vector<net::Header>{{"x-key", key}}; };
  ::setenv("RV_PROVIDERS_TEST_BASE", "http://127.0.0.1:9/from-env//", 1);
  // The variable is set here too, so this shows that the option wins over it. Trailing slashes are
  // cut, which lets callers append "/x" to the base.
  EXPECT_EQ(Client("https://configured.example/v1/", "RV_PROVIDERS_TEST_BASE", "https://default", creds).base(),
            "https://configured.example/v1");
  EXPECT_EQ(Client("", "RV_PROVIDERS_TEST_BASE", "https://default", creds).base(), "http://127.0.0.1:9/from-env");
  ::unsetenv("RV_PROVIDERS_TEST_BASE");
  Client c("", "RV_PROVIDERS_TEST_BASE", "https://default/", creds, net::Request{.stallTimeout = 0ms});
  EXPECT_EQ(c.base(), "https://default");
  Json body = {{"a", 1}};
  net::Request req = c.request("POST", c.base() + "/x", "secret", &body, 123);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://default/x");
  // What creds returns goes into credentialHeaders, apart from the plain headers.
  EXPECT_TRUE(req.headers.empty()) << "the key is never a header for every address";
  ASSERT_EQ(req.credentialHeaders.size(), 1u);
  EXPECT_EQ(req.credentialHeaders[0].name, "x-key");
  EXPECT_EQ(req.credentialHeaders[0].value, "secret");
  EXPECT_EQ(req.contentType, "application/json");
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_EQ(req.maxBodyBytes, 123u);
  // The request passed to the constructor is the pattern for later ones, so its stallTimeout turns
  // up here.
  EXPECT_EQ(req.stallTimeout, 0ms);
  EXPECT_TRUE(c.request("GET", c.base(), "k", nullptr, 1).body.empty());
}

}  // namespace
}  // namespace rv::providers
