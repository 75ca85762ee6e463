// The job pipeline: the command line, the line splitter, the progress parser,
// the slot, and cancellation at every stage (through provenance staging).
#include "jobs/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "provenance/provenance.h"
#include "support/fixtures.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testsupport::TempDir;

// Takes the job pipeline from its small parts, such as argument order and line splitting, up to
// whole runJob calls with the real ffmpeg. A runJob test passes a slot, the fixed texts of
// settings() and a callback that returns a plan, whose probe, arguments and verify steps are
// lambdas of the test. Cancelling goes through the shared slot, either from the test's thread or
// from inside one of those steps. Failed runs are then checked for the right error text and for
// staging folders left beside the output.
TEST(JobArguments, ProgressFirstProvenanceBeforeTheOutput) {
  const Args staged = {"-i", "/s/x.provenance/source-1.wav", "-c:a", "aac"};
  // ffmpeg applies options to the next file named, so the metadata flags must stand after the
  // input and right before the output. pipe:2 sends the progress to standard error, and -nostats
  // keeps the usual statistics out of it.
  const Args expected = {"-progress", "pipe:2", "-nostats", "-i", "/s/x.provenance/source-1.wav", "-c:a", "aac",
                         "-movflags", "+use_metadata_tags", "-metadata",
                         std::string(provenance::kProvenanceMetadata), "/s/x.mp4"};
  EXPECT_EQ(jobs::jobArguments(staged, "/s/x.mp4"), expected);
}

// The callback stores a copy of each line, since a view need not stay valid after the call. lines
// is declared first so that it exists before the splitter, and the callback holds this, so a
// Splitter must stay where it was made.
struct Splitter {
  std::vector<std::string> lines;
  jobs::LineSplitter splitter{[this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(LineSplitter, LinesAcrossChunks) {
  Splitter s;
  // "fra" waits for "me=1" and its newline. The 5 and the 00 join into 500, the carriage return is
  // dropped, and the lone newline gives an empty line. "last" has no newline and is held back
  // until finish().
  for (std::string_view chunk : {"fra", "me=1\nout_time_ms=5", "00\r\n\nlast"}) s.splitter.feed(chunk);
  EXPECT_EQ(s.lines, (Args{"frame=1", "out_time_ms=500", ""}));
  s.splitter.finish();
  EXPECT_EQ(s.lines, (Args{"frame=1", "out_time_ms=500", "", "last"}));
}

// A line longer than the limit is dropped whole, whether it comes in one
// chunk or many, and the lines after it still arrive.
TEST(LineSplitter, OverlongLinesAreDroppedAndTheStreamGoesOn) {
  // One line is ten characters over the limit and the other exactly at it: the limit itself is
  // still allowed.
  const std::string huge(jobs::LineSplitter::kMaxLine + 10, 'x');
  const std::string atLimit(jobs::LineSplitter::kMaxLine, 'y');
  {
    Splitter s;
    s.splitter.feed("out_time_ms=1\n" + huge + "\nout_time_ms=2\n");
    EXPECT_EQ(s.lines, (Args{"out_time_ms=1", "out_time_ms=2"}));
  }
  {
    Splitter s;
    // No newline follows huge, so out_time_ms=3 is the tail of the same overlong line and must
    // vanish with it. Text after the limit must not be taken for a new line.
    const std::string stream = "a\n" + huge + "out_time_ms=3\n" + atLimit + "\nb";
    for (size_t at = 0; at < stream.size(); at += 4093) s.splitter.feed(std::string_view(stream).substr(at, 4093));
    s.splitter.finish();
    EXPECT_EQ(s.lines, (Args{"a", atLimit, "b"}));
  }
  {
    Splitter s;
    // There is no newline at all here, so it is finish() that must not hand over what was too
    // long.
    s.splitter.feed(huge);
    s.splitter.finish();
    EXPECT_TRUE(s.lines.empty());
  }
  {
    // A caller's own, larger limit.
    std::vector<std::string> lines;
    jobs::LineSplitter wide([&](std::string_view l) { lines.emplace_back(l); }, 1 << 20);
    wide.feed(huge + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), huge.size());
  }
}

TEST(ParseProgressLine, Table) {
  // Despite its name out_time_ms counts microseconds, so 1500000 is 1.5 seconds. A key without a
  // usable number does not end the search: N/A and the empty "frame=" are passed over for a later
  // match. Numbers too large for the type give no value instead of a clamped one.
  struct Case {
    const char* line;
    std::optional<double> outTime;
    std::optional<long long> frame;
  } cases[] = {
      {"out_time_ms=1500000", 1.5, {}},
      {"x out_time_ms=N/A out_time_ms=4000000", 4.0, {}},
      {"out_time_ms=99999999999999999999999", {}, {}},
      {"frame=90", {}, 90},
      {"frame=   12 fps=0.0 q=0.0 size=0kB", {}, 12},
      {"frame=99999999999999999999999", {}, {}},
      {"out_time=00:00:01.500000", {}, {}},
      {"Stream mapping:", {}, {}},
      {"frame= fps=0 frame=\t7", {}, 7},
      {"frame=\n", {}, {}},
  };
  // Both fields are compared for every row, so a line about one must also leave the other empty.
  for (const auto& c : cases) {
    auto r = jobs::parseProgressLine(c.line);
    EXPECT_EQ(r.outTime, c.outTime) << c.line;
    EXPECT_EQ(r.frame, c.frame) << c.line;
  }
  // A long run of spaces after "frame=" used to run the pattern matcher out
  // of stack (fuzz/crashes/ffmpeg_output).
  std::string spaced = "frame=" + std::string(60'000, ' ') + "12";
  EXPECT_EQ(jobs::parseProgressLine(spaced).frame, 12);
}

TEST(JobSlot, OneJobAtATime) {
  jobs::JobSlot slot;
  int cancelled = 0;
  ASSERT_TRUE(slot.begin([&] { ++cancelled; }, Error("busy")));
  // The refused call gets back the very error it passed in. Its empty callback must not replace
  // the first one, which the count after cancel() proves.
  auto again = slot.begin([] {}, Error("busy"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "busy");
  slot.cancel();
  EXPECT_EQ(cancelled, 1);
  slot.finish();
  slot.cancel();  // idle: nothing happens
  EXPECT_EQ(cancelled, 1);
  // finish() has freed the slot, so a new job is accepted.
  EXPECT_TRUE(slot.begin([] {}, Error("busy")));
}

// Looks only at the top level of the folder the tests export into, where staging folders are
// created beside the output.
std::vector<std::string> leftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with(".reelvane-export-")) out.push_back(e.path().string());
  return out;
}

TEST(PrepareExport, AnEndedContextStopsTheStaging) {
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  testsupport::makeSparseFile(input, 64 << 20);
  // The context has ended before the call, so prepareExport must notice it by itself and not
  // depend on a cancel that arrives during the copy.
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto r = provenance::prepareExport({{input}}, dir.file("out.mp4"), nullptr, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::Cancelled)) << r.error().message();
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
}

// Each way of ending has its own text, so a test can tell from the message which path a job took.
jobs::JobSettings settings() {
  jobs::JobSettings s;
  s.ffmpeg = "/usr/bin/ffmpeg";
  s.texts = {
      .busy = Error("busy"),
      .cancelled = Error("job cancelled", ErrorCode::Cancelled),
      .startFailed = "start",
      .failed = [](const ProcessResult& r, const std::string&) { return Error(describeExit(r)); },
  };
  return s;
}

// A cancel while a large input is archived ends the job within a second
// with the caller's cancel text and leaves no staging folder.
TEST(RunJob, CancelDuringStagingEndsTheJobAtOnce) {
  TempDir dir;
  const std::string input = dir.file("big.mp4");
  testsupport::makeSparseFile(input, std::uintmax_t(512) << 20);
  jobs::JobSlot slot;
  // runJob blocks until the job ends, so it runs on its own thread and leaves this one free to
  // cancel. The stage travels back with the result.
  auto job = std::async(std::launch::async, [&] {
    jobs::JobStage stage{};
    auto r = jobs::runJob(
        slot, settings(),
        [&](const Context&) -> Result<jobs::JobPlan> {
          jobs::JobPlan plan;
          plan.inputs = {{input}};
          plan.output = dir.file("out.mp4");
          plan.arguments = [](const jobs::JobPaths& p) -> Result<Args> { return Args{"-i", p.inputs[0], "-c", "copy"}; };
          return plan;
        },
        &stage);
    return std::make_pair(r, stage);
  });
  // Waits until the copy has begun; a cancel sent earlier might end the job before staging and
  // would test something else.
  ASSERT_TRUE(testsupport::waitForStagedCopy(dir.path(), "source-1.mp4"));
  const auto cancelledAt = std::chrono::steady_clock::now();
  slot.cancel();
  // The ten seconds only bound the wait. The actual demand is the one-second check below, measured
  // from just before the cancel.
  ASSERT_EQ(job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto latency = std::chrono::steady_clock::now() - cancelledAt;
  auto [r, stage] = job.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job cancelled");
  EXPECT_EQ(stage, jobs::JobStage::BeforeRun);
  EXPECT_LT(latency, std::chrono::seconds(1));
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
}

// The plan's own step, the still-image check and the probe see the job's
// context: a cancel there gives the cancel text too.
TEST(RunJob, CancelInThePlanGivesTheCancelText) {
  TempDir dir;
  jobs::JobSlot slot;
  auto r = jobs::runJob(slot, settings(), [&](const Context&) -> Result<jobs::JobPlan> {
    // The step cancels the job and then fails with a text of its own; the caller's cancel text has
    // to win.
    slot.cancel();
    return fail("context canceled");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job cancelled");

  testsupport::makeImage(dir.file("pic.png"), 64, 64);
  bool probed = false;
  r = jobs::runJob(slot, settings(), [&](const Context&) -> Result<jobs::JobPlan> {
    jobs::JobPlan plan;
    plan.inputs = {{dir.file("pic.png"), jobs::JobInput::Kind::StillImage}};
    plan.output = dir.file("out.mp4");
    // The probe cancels from inside the job, so cancel() must take effect on the context at once
    // and must not wait for the job to end. It then returns normally, which means that the cancel
    // text cannot stem from a probe error.
    plan.probe = [&](const Context& ctx) {
      probed = true;
      slot.cancel();
      EXPECT_TRUE(ctx.done());
      return 0.0;
    };
    plan.arguments = [](const jobs::JobPaths& p) -> Result<Args> { return Args{"-i", p.inputs[0]}; };
    return plan;
  });
  // Shows that the job got as far as the probe and was not ended by an earlier step.
  EXPECT_TRUE(probed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job cancelled");
  EXPECT_TRUE(leftovers(dir).empty());
}

// The plan's time limit stops a run that would not end by itself, and a
// verify step that refuses the output keeps it from being saved.
TEST(RunJob, TheTimeLimitAndTheOutputCheckAreLastGuards) {
  TempDir dir;
  jobs::JobSlot slot;
  auto endless = jobs::runJob(slot, settings(), [&](const Context&) -> Result<jobs::JobPlan> {
    jobs::JobPlan plan;
    plan.output = dir.file("endless.mp4");
    // 1500 ms appears as 1.5s in the message below, so the fraction must not be rounded away.
    plan.timeLimit = std::chrono::milliseconds(1500);
    // -re: real time, so the source never runs out within the limit.
    plan.arguments = [](const jobs::JobPaths&) -> Result<Args> {
      return Args{"-re", "-f", "lavfi", "-i", "testsrc=r=25:s=64x48", "-c:v", "mpeg4", "-f", "mp4"};
    };
    return plan;
  });
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "the job ran longer than its limit of 1.5s and was stopped");
  EXPECT_FALSE(fs::exists(dir.file("endless.mp4")));
  EXPECT_TRUE(leftovers(dir).empty());

  std::string checked;
  auto refused = jobs::runJob(slot, settings(), [&](const Context&) -> Result<jobs::JobPlan> {
    jobs::JobPlan plan;
    plan.output = dir.file("silent.mp4");
    plan.arguments = [](const jobs::JobPaths&) -> Result<Args> {
      return Args{"-f", "lavfi", "-i", "testsrc=r=25:s=64x48:d=0.5", "-c:v", "mpeg4", "-f", "mp4"};
    };
    plan.verify = [&](const Context&, const std::string& staged) -> Result<void> {
      // Keeps the path that verify was given, to show afterwards that the check ran on the staged
      // file while the destination did not exist yet.
      checked = staged;
      return fail("The export came out without sound, so it was not saved");
    };
    return plan;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The export came out without sound, so it was not saved");
  EXPECT_FALSE(checked.empty());
  EXPECT_NE(checked, dir.file("silent.mp4"));  // the staged file, not the destination
  EXPECT_FALSE(fs::exists(dir.file("silent.mp4")));
  EXPECT_TRUE(leftovers(dir).empty());

  // A length of 0 gets a limit of two hours, not one that ends the job at once. A length of 30
  // gets 660 seconds, which is 11 minutes.
  EXPECT_EQ(jobs::jobTimeLimit(0), std::chrono::hours(2));
  EXPECT_EQ(jobs::jobTimeLimit(30), std::chrono::seconds(660));
}

}  // namespace
}  // namespace rv
