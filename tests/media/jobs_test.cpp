// The video service's jobs: progress events, and real jobs (one at a time,
// cancellation, cleanup) on the job pipeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "media/video_internal.h"
#include "provenance/provenance.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace rv::videotest;
using Args = std::vector<std::string>;

// Despite its key, out_time_ms is read as microseconds: 1500000 is 1.5 s, which is 50 percent of
// an expected 3 s. Without a positive expected duration the percentage stays 0 but the time is
// still reported. 12 s of 10 s would be 120 percent and is held at 99, leaving 100 to the separate
// done event.
TEST(ParseProgress, Table) {
  struct Case {
    const char* name;
    const char* line;
    double expected;
    const char* payload;  // nullptr: no event
  };
  const std::vector<Case> cases = {
      {"half way", "out_time_ms=1500000", 3, R"({"percent":50.0,"currentTime":1.5,"totalTime":3.0,"done":false})"},
      {"no expected duration", "out_time_ms=2250000", 0,
       R"({"percent":0.0,"currentTime":2.25,"totalTime":0.0,"done":false})"},
      {"negative expected duration", "out_time_ms=1000000", -1,
       R"({"percent":0.0,"currentTime":1.0,"totalTime":-1.0,"done":false})"},
      {"beyond the expected duration stays at 99", "out_time_ms=12000000", 10,
       R"({"percent":99.0,"currentTime":12.0,"totalTime":10.0,"done":false})"},
      {"digits after the first non-matching key", "x out_time_ms=N/A out_time_ms=4000000", 8,
       R"({"percent":50.0,"currentTime":4.0,"totalTime":8.0,"done":false})"},
      {"zero", "out_time_ms=0", 5, R"({"percent":0.0,"currentTime":0.0,"totalTime":5.0,"done":false})"},
      {"not available", "out_time_ms=N/A", 5, nullptr},
      {"other keys", "out_time=00:00:01.500000", 5, nullptr},
      {"frames", "frame=25", 5, nullptr},
      {"log text", "Stream mapping:", 5, nullptr},
      {"more digits than any position", "out_time_ms=99999999999999999999999", 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = media::parseProgress(c.line, c.expected);
    if (!c.payload) {
      // The dump in the message is evaluated only when the check fails, so an empty result is
      // never dereferenced.
      EXPECT_FALSE(got.has_value()) << got->dump();
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Comparing text rather than values also catches a number that changes from 0.0 to 0.
    EXPECT_EQ(got->dump(), Json::parse(c.payload).dump());
  }
  EXPECT_EQ(media::progressDonePayload().dump(), R"({"percent":100,"done":true})");
}

// ---- Real jobs ---------------------------------------------------------------

class Jobs : public ::testing::Test {
protected:
  // The media is made once and shared by the suite, so tests must only read it. The 120 s tone
  // with a large picture keeps a job running long enough to be interrupted; the short one is for
  // jobs meant to finish or fail quickly.
  static void SetUpTestSuite() {
    s_in = new TempDir();
    makeImage(s_in->file("pic.png"), 1080, 1920);
    makeTone(s_in->file("long.wav"), 120, 22050);
    makeTone(s_in->file("short.wav"), 1);
    makeToneWithoutDuration(s_in->file("nodur.mka"), 2);
  }
  static void TearDownTestSuite() {
    delete s_in;
    s_in = nullptr;
  }
  static std::string in(const char* name) { return s_in->file(name); }

  // The audio is a name within the shared input folder, while the output is a full path.
  ImageVideoOpts opts(const char* audio, const std::string& output) {
    ImageVideoOpts o;
    o.imagePath = in("pic.png");
    o.audioPath = in(audio);
    o.outputPath = output;
    o.outputW = 1080, o.outputH = 1920;
    o.volume = 1;
    o.quality = "high";
    return o;
  }
  // Extra entries fail, absent ones don't: an empty list demands an empty folder, but a listed
  // name need not exist.
  bool onlyExpectedEntries(const std::vector<std::string>& allowed) {
    for (auto& e : fs::directory_iterator(m_out.path())) {
      auto name = e.path().filename().string();
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        ADD_FAILURE() << "unexpected entry " << name;
        return false;
      }
    }
    return true;
  }

  static TempDir* s_in;
  // GoogleTest builds a new fixture object for each test, so every test starts with an empty
  // output folder and its own rig.
  TempDir m_out;
  VideoRig m_rig;
};
TempDir* Jobs::s_in = nullptr;

// The done payload has no currentTime; -1 keeps it from satisfying a wait for progress above 0.
double currentTime(const Json& p) { return p.contains("currentTime") ? p["currentTime"].get<double>() : -1; }

TEST_F(Jobs, OneAtATimeAndCancelLeavesNothingBehind) {
  EventRecorder events;
  const std::string first = m_out.file("first.mp4");
  writeText(first, "", 0644);  // the save dialog's placeholder
  // The call returns only when the job ends, so it runs on another thread. If an ASSERT leaves the
  // test early, the future's destructor waits for that thread, which still uses the fixture.
  auto running = std::async(std::launch::async, [&] { return m_rig.video().MakeVideoFromImage(opts("long.wav", first)); });
  ASSERT_TRUE(events.waitFor("video:progress", [](const Json& p) { return currentTime(p) > 0; }));

  // Remembers the furthest position before the second request, so that a later one proves the
  // first job kept moving after the refusal.
  double seenBefore = 0;
  for (auto& p : events.named("video:progress")) seenBefore = std::max(seenBefore, currentTime(p));
  auto second = m_rig.video().MakeVideoFromImage(opts("short.wav", m_out.file("second.mp4")));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "a video job is already in progress");
  EXPECT_FALSE(fs::exists(m_out.file("second.mp4")));

  // The first job goes on.
  ASSERT_TRUE(events.waitFor("video:progress", [&](const Json& p) { return currentTime(p) > seenBefore; }));
  // A timeout after zero seconds means the result isn't ready, so the first job is still running.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (auto& p : events.named("video:progress")) {
    EXPECT_DOUBLE_EQ(p["totalTime"].get<double>(), 120.0);
    EXPECT_LT(p["percent"].get<double>(), 99.0);
  }

  m_rig.video().CancelJob();
  // get() waits until the cancelled call has returned; only then is it meaningful to look for
  // leftovers.
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "video generation cancelled");
  EXPECT_TRUE(cancelled.error().is(ErrorCode::Cancelled));
  // The empty placeholder must survive as it was, neither deleted nor filled with partial video.
  EXPECT_EQ(fs::file_size(first), 0u);
  EXPECT_TRUE(onlyExpectedEntries({"first.mp4"}));  // no staging folder, no records
  for (auto& p : events.named("video:progress")) EXPECT_EQ(p["done"], false);

  // The slot is free again at once.
  ImageVideoOpts next = opts("short.wav", m_out.file("next.mp4"));
  // A small, fast setting, because this job has to run to its end.
  next.outputW = 64, next.outputH = 64, next.quality = "fast";
  auto ok = m_rig.video().MakeVideoFromImage(next);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(fs::is_regular_file(m_out.file("next.mp4.provenance.json")));
}

TEST_F(Jobs, ShutdownCancelsTheRunningJob) {
  EventRecorder events;
  auto running = std::async(std::launch::async,
                            [&] { return m_rig.video().MakeVideoFromImage(opts("long.wav", m_out.file("x.mp4"))); });
  // Any event will do, but one is needed: shutting down before the job had started would not test
  // cancelling it.
  ASSERT_TRUE(events.waitFor("video:progress", [](const Json&) { return true; }));
  ASSERT_TRUE(m_rig.video().ServiceShutdown().has_value());
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "video generation cancelled");
  EXPECT_TRUE(onlyExpectedEntries({}));
  m_rig.video().CancelJob();  // idle: nothing to cancel
}

TEST_F(Jobs, UnknownDurationStillReportsTheTime) {
  EventRecorder events;
  ImageVideoOpts o = opts("nodur.mka", m_out.file("nodur.mp4"));
  o.outputW = 64, o.outputH = 64, o.quality = "fast";
  auto ok = m_rig.video().MakeVideoFromImage(o);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto progress = events.named("video:progress");
  // At least one time report plus the final done event; the loop below stops short of the last
  // entry because that one has no totalTime.
  ASSERT_GE(progress.size(), 2u);
  double latest = 0;
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["percent"].get<double>(), 0.0);
    EXPECT_EQ(progress[i]["totalTime"].get<double>(), 0.0);
    latest = std::max(latest, currentTime(progress[i]));
  }
  // The tone lasts 2 s, so the reported time must get past its middle even though the percentage
  // stays at 0.
  EXPECT_GT(latest, 1.0);
  EXPECT_EQ(progress.back().dump(), R"({"percent":100,"done":true})");
}

TEST_F(Jobs, FFmpegFailureLeavesTheDestinationAlone) {
  EventRecorder events;
  // The crop lies outside the picture: FFmpeg refuses it once the graph starts.
  ImageVideoOpts o = opts("short.wav", m_out.file("broken.mp4"));
  // The picture is 1080 pixels wide, so a crop 5000 wide can't fit.
  o.cropX = 0, o.cropY = 0, o.cropW = 5000, o.cropH = 100;
  auto r = m_rig.video().MakeVideoFromImage(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::Eq("ffmpeg failed: exit status 1"));
  EXPECT_TRUE(onlyExpectedEntries({}));
  for (auto& p : events.named("video:progress")) EXPECT_EQ(p["done"], false);
}

}  // namespace
}  // namespace rv
