// The Runway flows through the real program: `reelvane --headless` talks to
// the loopback Runway stand-in, the key lives in a real gnome-keyring (run
// through with-keyring.sh), calls go over the bridge and progress comes over
// the event stream. Results are decoded with Debian's ffmpeg.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/hash.h"
#include "core/json.h"
#include "core/process.h"
#include "support/bridge_app.h"
#include "support/fixtures.h"
#include "support/runway_fake.h"
#include "support/signed_output.h"

namespace {

namespace fs = std::filesystem;
using rv::Json;
using rv::testsupport::RunwayFake;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Stands out wherever it lands: a log line, an event, a request to the wrong host.
constexpr const char* kCanary = "rwk_CANARY_5e1d9c0b7a";

// Returns an empty string on success, otherwise the start error or ffmpeg's stderr with the exit
// code. Comparing with "" therefore prints the reason when a check fails.
std::string ffmpegOutput(const std::vector<std::string>& args) {
  auto r = rv::execCommand("/usr/bin/ffmpeg", args).run();
  if (!r) return r.error().message();
  return r->exitCode == 0 ? "" : r->stderrText + " (exit " + std::to_string(r->exitCode) + ")";
}

// A PNG and an MP4 made by ffmpeg, for the stand-in to hand out.
struct Media {
  rv::testsupport::TempDir dir;
  std::string png, mp4;
  // The files are read into memory, so the tests compare and serve the bytes without touching the
  // directory again.
  Media() {
    std::string p = dir.file("out.png"), v = dir.file("out.mp4");
    EXPECT_EQ(ffmpegOutput({"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v",
                            "1", p}),
              "");
    // One second at 10 frames a second keeps the clip small enough to be sent inline rather than
    // uploaded.
    EXPECT_EQ(ffmpegOutput({"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10",
                            "-t", "1", "-pix_fmt", "yuv420p", v}),
              "");
    png = rv::testsupport::readAll(p);
    mp4 = rv::testsupport::readAll(v);
  }
};

// Built on the first call and shared by every later one, so ffmpeg encodes the samples once per
// test process.
const Media& media() {
  static Media m;
  return m;
}

// The real program with the stand-in as its Runway API and the key saved
// through the bridge into the keyring.
class App : public rv::testsupport::BridgeApp {
public:
  explicit App(RunwayFake& fake)
      : BridgeApp({"REELVANE_RUNWAY_API_BASE=" + fake.base(), "REELVANE_RUNWAY_POLL_INTERVAL_MS=40"}) {
    Json saved = call("PreferencesService", "SetRunwayAPIKey", {kCanary});
    EXPECT_TRUE(saved.contains("result")) << saved.dump();
  }
  // The bridge takes its arguments as a JSON array, so a method without parameters gets an empty
  // one.
  Json runway(const std::string& method, Json args = Json::array()) { return call("RunwayService", method, args); }
  // A file of `bytes` bytes, or with the given contents, in the program's home.
  std::string file(const std::string& name, size_t bytes) { return write(name, std::string(bytes, 'r')); }
  // Returns the path as text, ready to be put into a call's arguments.
  std::string write(const std::string& name, const std::string& bytes) {
    fs::path p = process().home / "media" / name;
    rv::testsupport::writeText(p, bytes);
    return p.string();
  }
};

// The key went only to the API base, only in the Authorization header, and
// nowhere else: not to the upload or output paths, not into a request body,
// not into the log or an event.
void expectKeyContained(RunwayFake& fake, App& app) {
  // Syncing comes before the log and the event stream are read below, so that the search covers
  // what the calls before it produced.
  app.sync();
  for (const auto& r : fake.requests()) {
    SCOPED_TRACE(r.method + " " + r.target);
    // Only paths under /v1/ count as the API. The upload and output paths lie outside it and must
    // carry neither the key nor the version header.
    bool api = r.path.starts_with("/v1/");
    for (const auto& [name, value] : r.headers) {
      // An Authorization header on a path outside the API falls into the else branch, and the
      // check after this loop also demands that it is absent there.
      if (api && name == "Authorization") EXPECT_EQ(value, std::string("Bearer ") + kCanary);
      else EXPECT_THAT(value, ::testing::Not(HasSubstr(kCanary))) << name;
    }
    EXPECT_EQ(r.hasHeader("Authorization"), api);
    EXPECT_EQ(r.header("X-Runway-Version"), api ? "2024-11-06" : "");
    EXPECT_THAT(r.target, ::testing::Not(HasSubstr(kCanary)));
  }
  for (const auto& b : fake.bodies()) EXPECT_THAT(b.text, ::testing::Not(HasSubstr(kCanary)));
  EXPECT_THAT(app.log(), ::testing::Not(HasSubstr(kCanary)));
  EXPECT_THAT(app.stream(), ::testing::Not(HasSubstr(kCanary)));
}

// The receipt lies beside the result, under the same name plus ".provenance.json". Its hash is
// compared with one computed from the file on disk, so a change to the file after the receipt was
// written would show.
void expectReceipt(const std::string& path) {
  Json receipt = Json::parse(rv::testsupport::readAll(path + ".provenance.json"));
  EXPECT_EQ(receipt["version"], 1);
  EXPECT_EQ(receipt["ai_origin"], "reelvane-runway");
  EXPECT_EQ(receipt["operation"], "provider response saved byte-for-byte");
  EXPECT_EQ(receipt["output_sha256"], rv::sha256Hex(rv::testsupport::readAll(path)));
  EXPECT_FALSE(receipt.contains("sources"));
  EXPECT_EQ(receipt["credentials"], "unsigned local record; embedded provider credentials and watermarks not verified");
}

// Keeps the order of arrival and any repeats, and covers all events since the program started, not
// just those of the last call.
std::vector<std::pair<std::string, double>> progress(App& app) {
  std::vector<std::pair<std::string, double>> out;
  for (const Json& e : app.events("runway:progress")) out.emplace_back(e["status"], e["percent"].get<double>());
  return out;
}

TEST(RunwayBridge, EachFlowSavesADecodableFileWithItsReceipt) {
  RunwayFake fake(media().png);
  App app(fake);
  struct Case {
    std::string name;
    std::string method;
    // A function rather than a ready value, because the input files have to be written into the
    // home of the program that is already running.
    std::function<Json(App&)> args;
    std::string output, type, file;
  };
  const Case cases[] = {
      {"image", "GenerateImage", [](App&) { return Json::array({{{"promptText", "a lighthouse"}, {"seed", 7}}}); },
       media().png, "image/png", "runway_image_[0-9]+\\.png"},
      {"video", "GenerateVideo",
       [](App& a) {
         return Json::array({{{"promptText", "waves"}, {"imagePath", a.write("still.png", media().png)}, {"duration", 5}}});
       },
       media().mp4, "video/mp4", "runway_[0-9]+\\.mp4"},
      {"refinement", "GenerateVideoRefinement",
       [](App& a) {
         return Json::array({{{"videoPath", a.write("clip.mp4", media().mp4)}, {"promptText", "make it night"},
                              {"referenceImagePath", a.write("ref.jpg", media().png)}}});
       },
       media().mp4, "video/mp4", "runway_[0-9]+\\.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      fake.output = c.output;
      fake.outputType = c.type;
    }
    Json got = app.runway(c.method, c.args(app));
    ASSERT_TRUE(got.contains("result")) << got.dump();
    fs::path path = got["result"].get<std::string>();
    EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex(c.file));
    EXPECT_THAT(path.parent_path().filename().string(), StartsWith("reelvane-runway-"));
    EXPECT_EQ(path.parent_path().parent_path(), app.process().dataDir() / "generated");
    rv::testsupport::expectSavedAsTheProviderSent(path.string(), c.output);
    // Decoding to the null output reads the whole file, so a cut or damaged file fails here even
    // if its name and receipt are right.
    EXPECT_EQ(ffmpegOutput({"-v", "error", "-nostdin", "-i", path.string(), "-f", "null", "-"}), "");
    expectReceipt(path.string());
  }
  auto bodies = fake.bodies();
  // One body per flow means that all inputs went inline: an upload would have added a body of its
  // own. The indexes below follow the order of the cases.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].path, "/v1/text_to_image");
  EXPECT_EQ(bodies[0].json()["seed"], 7);
  EXPECT_EQ(bodies[1].path, "/v1/image_to_video");
  EXPECT_EQ(bodies[1].json()["promptImage"], "data:image/png;base64," + rv::base64Encode(media().png));
  EXPECT_EQ(bodies[2].path, "/v1/video_to_video");
  Json refine = bodies[2].json();
  EXPECT_EQ(refine["model"], "gen4_aleph");
  EXPECT_EQ(refine["videoUri"], "data:video/mp4;base64," + rv::base64Encode(media().mp4));
  // ref.jpg holds PNG bytes, yet the expected type is image/jpeg: the type comes from the file
  // name, not from the contents.
  EXPECT_EQ(refine["references"], Json::array({{{"type", "image"}, {"uri", "data:image/jpeg;base64," +
                                                                              rv::base64Encode(media().png)}}}));
  // The refinement's events, from its first to its last.
  app.sync();
  // The list holds the events of all three flows. The search relies on this first pair being sent
  // by the refinement alone; if an earlier flow sent it too, the slice would start there and the
  // comparison would fail.
  auto all = progress(app);
  auto first = std::find(all.begin(), all.end(), std::pair<std::string, double>("Preparing video...", 3));
  ASSERT_NE(first, all.end());
  std::vector<std::pair<std::string, double>> refinement(first, all.end());
  // The queue event is expected twice, so equal events in a row must not be merged.
  std::vector<std::pair<std::string, double>> want = {
      {"Preparing video...", 3}, {"Submitting refinement task...", 8}, {"Waiting in queue...", 10},
      {"Waiting in queue...", 10}, {"Generating video...", 32},      {"Downloading video...", 95},
      {"Done", 100}};
  EXPECT_EQ(refinement, want);
  auto last = app.events("runway:progress").back();
  EXPECT_EQ(last["done"], true);
  EXPECT_THAT(app.log(), HasSubstr("[Runway] Refinement task submitted: task-3 (gen4_aleph)"));
  EXPECT_THAT(app.log(), HasSubstr("[Runway] Task task-3 completed after 3 polls"));
  expectKeyContained(fake, app);
}

TEST(RunwayBridge, InlineOrUploadAtTheSizeThresholds) {
  RunwayFake fake("out");
  App app(fake);
  struct Case {
    std::string name;
    // Chooses the flow as well as the threshold: videos go through the refinement, images through
    // the image flow as a reference.
    bool video;
    size_t bytes;
    bool uploaded;
  };
  // 5 MiB and 12 MiB of base64 text: 3,932,160 and 9,437,184 bytes.
  const Case cases[] = {{"edge.png", false, 3'932'160, false},
                        {"over.png", false, 3'932'161, true},
                        {"edge.mp4", true, 9'437'184, false},
                        {"over.mov", true, 9'437'185, true}};
  int uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Base64 turns 3 bytes into 4 characters, so 3,932,160 bytes give exactly 5,242,880 characters
    // and still go inline. One byte more gives 5,242,884 and forces an upload.
    std::string path = app.file(c.name, c.bytes);
    // Inline input adds one body, the submission. An upload adds two, the request that creates it
    // and then the submission, so the submission is the last body either way.
    size_t before = fake.bodies().size();
    Json got = c.video ? app.runway("GenerateVideoRefinement", {{{"videoPath", path}, {"promptText", "p"}}})
                       : app.runway("GenerateImage", {{{"promptText", "p"}, {"referenceImagePath", path}}});
    ASSERT_TRUE(got.contains("result")) << got.dump();
    auto bodies = fake.bodies();
    Json submitted = bodies.back().json();
    std::string uri = c.video ? submitted["videoUri"] : submitted["referenceImages"][0]["uri"];
    std::string type = c.video ? (c.name.ends_with(".mov") ? "video/quicktime" : "video/mp4") : "image/png";
    if (!c.uploaded) {
      EXPECT_EQ(bodies.size(), before + 1);
      EXPECT_EQ(uri, "data:" + type + ";base64," + rv::base64Encode(std::string(c.bytes, 'r')));
      continue;
    }
    // Only uploaded cases raise the number: over.png gets upload-1 and over.mov gets upload-2.
    std::string id = "upload-" + std::to_string(++uploads);
    ASSERT_EQ(bodies.size(), before + 2);
    EXPECT_EQ(bodies[before].path, "/v1/uploads");
    Json created = bodies[before].json();
    if (c.video) {
      EXPECT_EQ(created, Json({{"type", "ephemeral"}, {"filename", c.name}}));
      EXPECT_EQ(uri, "runway://uploads/" + id);  // the answer's runwayUri
    } else {
      // Images are announced under the fixed name input.png with their media type, while videos
      // keep their own file name and are marked ephemeral.
      EXPECT_EQ(created, Json({{"filename", "input.png"}, {"type", "image/png"}}));
      EXPECT_EQ(uri, "runway://" + id);
    }
    // at() throws if no upload arrived under this id. The size and hash then show that the file
    // came through whole.
    auto put = fake.uploads().at(id);
    EXPECT_EQ(put.bytes, static_cast<int64_t>(c.bytes));
    EXPECT_EQ(put.sha256, rv::sha256Hex(std::string(c.bytes, 'r')));
    EXPECT_EQ(put.contentType, type);
    EXPECT_THAT(app.log(), HasSubstr(std::string(c.video ? "[Runway] Video uploaded: " : "[Runway] Image uploaded: ") + id));
  }
  // Past the provider's upload limit: refused before any request.
  std::string huge = (app.process().home / "media" / "huge.mp4").string();
  { std::ofstream(huge) << ""; }
  // Growing an empty file gives it the size without writing 200 MB of data. It ends up one byte
  // over the limit of 200,000,000.
  fs::resize_file(huge, 200'000'001);
  // Counts requests of every kind, not just bodies, so even a request without a body would be
  // noticed.
  size_t before = fake.requests().size();
  Json refused = app.runway("GenerateVideoRefinement", {{{"videoPath", huge}, {"promptText", "p"}}});
  EXPECT_EQ(refused["error"], "failed to prepare video: video is too large to upload (200000001 bytes; Runway accepts "
                              "at most 200 MB) — choose a smaller file");
  EXPECT_EQ(fake.requests().size(), before);
  expectKeyContained(fake, app);
}

TEST(RunwayBridge, EachErrorStatusGivesItsText) {
  RunwayFake fake("out");
  App app(fake);
  struct Case {
    std::string name;
    std::function<void(RunwayFake&)> setup;
    std::string error;
    // Empty when the flow reports the error only in its answer; the last progress event then stays
    // with done false.
    std::optional<std::string> finalEvent;
  };
  auto submit = [](int status, std::string body) {
    // Captures by copy, because the setup runs long after submit has returned and its parameters
    // are gone.
    return [=](RunwayFake& f) { f.submitReply = RunwayFake::Reply{status, body}; };
  };
  auto polls = [](std::vector<std::string> statuses) { return [=](RunwayFake& f) { f.statuses = statuses; }; };
  const Case cases[] = {
      {"401", submit(401, R"({"error":"Invalid API key"})"), "invalid API key — update it in Settings", {}},
      {"401 empty", submit(401, ""), "API error (HTTP 401): ", {}},
      {"403", submit(403, R"({"error":"model not allowed","code":"x"})"), "forbidden: model not allowed", {}},
      {"422", submit(422, R"({"error":"ratio is invalid"})"), "invalid request: ratio is invalid", {}},
      {"429", submit(429, R"({"error":"too many tasks"})"), "rate limited: too many tasks", "Rate limited — please wait"},
      {"500", submit(500, R"({"error":"boom"})"), "API error (500): boom", {}},
      {"502 html", submit(502, "<html>bad gateway</html>"), "API error (HTTP 502): <html>bad gateway</html>", {}},
      {"not json", submit(200, "<html>"), "failed to parse task response: ", {}},
      {"poll 404", polls({"HTTP 404"}), "API error (404): server trouble", {}},
      {"failed", polls({"RUNNING", "FAILED"}), "video generation failed: content moderation", "Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      // Back to a normal submission and a succeeding task first, so that one case's reply or
      // statuses can't carry over into the next.
      fake.submitReply.reset();
      fake.statuses = {"RUNNING", "SUCCEEDED"};
      c.setup(fake);
    }
    // Syncing before counting keeps late events of the previous case from being taken for new
    // ones.
    app.sync();
    size_t eventsBefore = app.events("runway:progress").size();
    Json got = app.runway("GenerateVideo", {{{"promptText", "p"}}});
    ASSERT_TRUE(got.contains("error")) << got.dump();
    // Only the start is compared, which leaves the end open where it varies, such as the parser's
    // own message in "not json".
    EXPECT_THAT(got["error"].get<std::string>(), StartsWith(c.error));
    app.sync();
    auto events = app.events("runway:progress");
    // At least one new event must have come; otherwise back() below would look at the previous
    // case's last event.
    ASSERT_GT(events.size(), eventsBefore);
    if (c.finalEvent) {
      EXPECT_EQ(events.back()["status"], *c.finalEvent);
      EXPECT_EQ(events.back()["percent"], 0);
      EXPECT_EQ(events.back()["done"], true);
    } else {
      EXPECT_EQ(events.back()["done"], false);
    }
  }
  // A 503 while polling is retried.
  {
    std::lock_guard lock(fake.m);
    fake.submitReply.reset();
    fake.statuses = {"HTTP 503", "HTTP 503", "SUCCEEDED"};
  }
  // Two 503 answers in a row are survived, whereas the single 404 in the cases above ends the
  // generation at once.
  Json retried = app.runway("GenerateImage", {{{"promptText", "p"}}});
  EXPECT_TRUE(retried.contains("result")) << retried.dump();
  // No key at all.
  app.call("PreferencesService", "SetRunwayAPIKey", {""});
  // Saving an empty key leaves the program without one, and the call is refused with a hint to the
  // user.
  EXPECT_EQ(app.runway("GetCreditBalance")["error"], "Runway API key not configured — set it in Settings");
  // The key is put back to show that the running program picks it up without a restart.
  app.call("PreferencesService", "SetRunwayAPIKey", {kCanary});
  EXPECT_EQ(app.runway("GetCreditBalance")["result"], 120);
  expectKeyContained(fake, app);
}

TEST(RunwayBridge, CancelDuringAnUploadSubmitsNothing) {
  RunwayFake fake("out");
  {
    std::lock_guard lock(fake.m);
    fake.stallUploads = true;
  }
  App app(fake);
  // 20 << 20 is 20,971,520 bytes: above the 9,437,184 that still go inline and below the upload
  // limit, so the flow has to upload.
  std::string video = app.file("long.mp4", 20 << 20);
  // The call answers only when the generation ends, so it runs on a second thread while this one
  // sends the cancel.
  auto generating =
      std::async(std::launch::async, [&] { return app.runway("GenerateVideoRefinement", {{{"videoPath", video}, {"promptText", "p"}}}); });
  // Waits up to 5 seconds, 500 rounds of 10 ms, until the upload is really being held; an earlier
  // cancel would not test an upload under way.
  for (int i = 0; i < 500 && fake.stalledUploadCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake.stalledUploadCount(), 1);
  Json cancelled = app.runway("CancelGeneration");
  EXPECT_TRUE(cancelled.contains("result")) << cancelled.dump();
  ASSERT_EQ(generating.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(generating.get()["error"], "video refinement cancelled");
  // Released only after the answer is in, so it was the cancel that ended the call and not an
  // upload that went through.
  fake.releaseStalls();
  EXPECT_EQ(fake.submissions(), 0u);
  // Without a submission there is no task, so neither a poll nor a task cancel may have been sent.
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.path.starts_with("/v1/tasks")) << r.target;
  expectKeyContained(fake, app);
}

TEST(RunwayBridge, CancelWhilePollingCancelsTheTask) {
  RunwayFake fake("out");
  {
    std::lock_guard lock(fake.m);
    // No final status is listed, so the generation can end only through the cancel.
    fake.statuses = {"RUNNING"};
  }
  App app(fake);
  auto generating = std::async(std::launch::async, [&] { return app.runway("GenerateVideo", {{{"promptText", "p"}}}); });
  // By the second poll the program surely knows the task's id, which it needs to cancel the task
  // at the provider.
  for (int i = 0; i < 500 && fake.pollCount("task-1") < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fake.pollCount("task-1"), 2u);
  app.runway("CancelGeneration");
  ASSERT_EQ(generating.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(generating.get()["error"].get<std::string>(), StartsWith("video generation cancelled"));
  // Ending the call locally is not enough: the provider must be told too, exactly once and for
  // this task.
  auto cancels = fake.requestsTo("/v1/tasks/task-1/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].method, "POST");
  EXPECT_THAT(app.log(), HasSubstr("[Runway] Task task-1 cancel requested"));
  // Idle: nothing more is sent.
  size_t before = fake.requests().size();
  // With nothing running, cancelling still succeeds but sends no request, so the finished task
  // isn't cancelled a second time.
  EXPECT_TRUE(app.runway("CancelGeneration").contains("result"));
  EXPECT_EQ(fake.requests().size(), before);
  expectKeyContained(fake, app);
}

TEST(RunwayBridge, StoppingTheProgramCancelsTheRunningTask) {
  RunwayFake fake("out");
  {
    std::lock_guard lock(fake.m);
    fake.statuses = {"RUNNING"};
  }
  App app(fake);
  auto generating = std::async(std::launch::async, [&] { return app.runway("GenerateImage", {{{"promptText", "p"}}}); });
  // The stop must come while a task is running, so the test first waits for a poll of that task.
  for (int i = 0; i < 500 && fake.pollCount("task-1") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fake.pollCount("task-1"), 1u);
  // A zero exit code shows an orderly end even with a generation under way.
  EXPECT_EQ(app.process().stop(), 0);
  // What the interrupted call answers is not checked; the wait only gives its thread time to
  // finish.
  generating.wait_for(10s);
  EXPECT_EQ(fake.requestsTo("/v1/tasks/task-1/cancel").size(), 1u);
}

}  // namespace
