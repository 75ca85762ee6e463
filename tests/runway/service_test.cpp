// RunwayService against the loopback Runway stand-in, with the key in an
// in-memory store: request shapes, the checks on what replies may steer,
// downloads, limits and the generation handle. The same flows through the
// real program and a real keyring are in bridge_test.cpp.

#include "runway/runway_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/hash.h"
#include "prefs/preferences_service.h"
#include "prefs/prefs_test_support.h"
#include "support/events.h"
#include "support/fixtures.h"
#include "support/runway_fake.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using rv::testsupport::EventRecorder;
using rv::testsupport::RunwayFake;
using rv::testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Drives RunwayService over loopback HTTP and checks both what it returns and what it sent. Tests
// that need a service build a Harness, which ties one to a RunwayFake, an in-memory key store and
// a scratch output folder, and script the fake's replies or task statuses under its mutex before
// calling. Generation calls block until the task ends, so the tests that cancel or shut down run
// them through std::async and wait until a poll has reached the fake. Afterwards the recorded
// requests, the result folders and the paths given to allowOutput show what happened.
constexpr const char* kKey = "rwk-test-key";

// A service on a fake, its key in memory, results under a scratch folder.
struct Harness {
  TempDir dir;
  std::shared_ptr<rvtest::FakeSecretStore> store = std::make_shared<rvtest::FakeSecretStore>();
  std::unique_ptr<PreferencesService> prefs;
  RunwayFake fake;
  // The service holds a raw pointer to prefs and talks to fake, so it is declared after both and
  // is therefore destroyed before them.
  std::unique_ptr<RunwayService> service;
  // Guards allowed, which the allowOutput callback appends to during a generation; that call may
  // be running on a std::async thread.
  std::mutex allowMu;
  std::vector<std::string> allowed;  // what allowOutput was told

  // The address, output folder and allowOutput in options are overwritten whatever the caller
  // passed, so a test can only tune the rest, such as limits and intervals.
  explicit Harness(std::string output = "\x89PNG fake image bytes", RunwayServiceOptions options = {}) : fake(std::move(output)) {
    // The key goes into the store before any service call, so a test about a missing or different
    // key has to change the store afterwards.
    store->put("runway", kKey);
    prefs = std::make_unique<PreferencesService>(nullptr, PreferencesService::Options{dir.sub("data"), store});
    options.apiBase = fake.base();
    options.outputRoot = dir.sub("generated");
    // A zero interval becomes 5 ms to keep polling tests short; a test that sets its own, such as
    // 20 ms, keeps it.
    if (options.pollInterval.count() == 0) options.pollInterval = 5ms;
    options.allowOutput = [this](const std::string& p) {
      std::lock_guard lock(allowMu);
      allowed.push_back(p);
    };
    service = std::make_unique<RunwayService>(prefs.get(), nullptr, options);
  }
  // A file of exactly n bytes.
  std::string file(const std::string& name, size_t n) {
    std::string path = dir.file(name);
    // The filler is always 'v', which lets a test rebuild the expected base64 text from the size
    // alone.
    rv::testsupport::writeText(path, std::string(n, 'v'));
    return path;
  }
  // Counts the folders directly under the output root, ignoring loose files there. A saved result
  // accounts for one folder, so 0 means that failed generations left nothing behind. The iterator
  // throws if "generated" does not exist.
  size_t outputs() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir.path() / "generated")) n += e.is_directory();
    return n;
  }
};

TEST(RunwayService, WithoutAKeyNothingIsSent) {
  Harness h;
  h.store->Delete("runway");
  const std::string want = "Runway API key not configured — set it in Settings";
  // The prompts and the video path are filled in, so the missing key is what these calls are
  // expected to report. The video path is only a name: the key message is expected without the
  // file being needed.
  EXPECT_EQ(h.service->GenerateImage({.promptText = "a"}).error().message(), want);
  EXPECT_EQ(h.service->GenerateVideo({.promptText = "a"}).error().message(), want);
  EXPECT_EQ(h.service->GenerateVideoRefinement({.videoPath = "/x.mp4", .promptText = "a"}).error().message(), want);
  EXPECT_EQ(h.service->GetCreditBalance().error().message(), want);
  EXPECT_TRUE(h.fake.requests().empty());
  // A key that would add headers of its own is not sent either.
  h.store->put("runway", "key\r\nX-Injected: 1");
  EXPECT_THAT(h.service->GenerateImage({.promptText = "a"}).error().message(), HasSubstr("update it in Settings"));
  // The list is still empty after the malformed key, so it was turned down before a connection was
  // used and not by the server.
  EXPECT_TRUE(h.fake.requests().empty());
}

TEST(RunwayService, MediaTypesAndIds) {
  struct Case {
    const char* path;
    const char* image;
    const char* video;
  };
  // Each path goes through both functions. Extensions match in any letter case (a.JPG, c.MOV), and
  // an unknown or absent one falls back to image/png or video/mp4. That is why photo.gif gives
  // image/png, and why the dot in "dir.d/noext" must not be taken for the start of an extension.
  const Case cases[] = {{"a.JPG", "image/jpeg", "video/mp4"},   {"a.jpeg", "image/jpeg", "video/mp4"},
                        {"a.webp", "image/webp", "video/mp4"},  {"photo.gif", "image/png", "video/mp4"},
                        {"noext", "image/png", "video/mp4"},    {"dir.d/noext", "image/png", "video/mp4"},
                        {"c.MOV", "image/png", "video/quicktime"}, {"c.mkv", "image/png", "video/x-matroska"},
                        {"c.avi", "image/png", "video/x-msvideo"}, {"c.webm", "image/png", "video/webm"}};
  for (const auto& c : cases) {
    EXPECT_EQ(runway::imageMimeType(c.path), c.image) << c.path;
    EXPECT_EQ(runway::videoMimeType(c.path), c.video) << c.path;
  }
  // Ids become part of request paths such as /v1/tasks/task-1/cancel. Letters, digits, '-' and '_'
  // pass, while an empty id or one with a slash, '?', space or '%' is refused, because those could
  // make the path point elsewhere.
  for (const char* ok : {"task-1", "0f3c_A9", "17f20503-6c24-4c16-946b-35dbbce2af2f"}) EXPECT_TRUE(runway::validTaskId(ok));
  for (const char* bad : {"", "../admin", "a/b", "a?b", "a b", "a%2f"}) EXPECT_FALSE(runway::validTaskId(bad)) << bad;
}

TEST(RunwayService, CataloguesSendEmptyRatioListsAsNull) {
  Harness h;
  Json models = h.service->GetAvailableModels();
  // The sizes are asserted before indexing, so a short catalogue stops the test here instead of
  // being read past its end.
  ASSERT_EQ(models.size(), 6u);
  EXPECT_EQ(models[0]["id"], "gen4.5");
  EXPECT_EQ(models[0]["ratiosTextOnly"], Json::array({"1280:720", "720:1280"}));
  EXPECT_EQ(models[1]["id"], "gen4_turbo");
  // A null list marks a model with no text-only ratios; gen4_turbo is also one of the models that
  // GenerateVideo refuses without a source image.
  EXPECT_TRUE(models[1]["ratiosTextOnly"].is_null());
  EXPECT_EQ(models[1]["ratios"].size(), 6u);
  Json images = h.service->GetAvailableImageModels();
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[2]["name"], "Gemini 2.5 Flash (via Runway)");
  EXPECT_EQ(images[0]["ratios"].size(), 16u);
}

TEST(RunwayService, AccountCalls) {
  Harness h;
  struct Case {
    int status;
    std::string body;
    // No value means that the call must fail, with a message starting with error.
    std::optional<int64_t> balance;
    std::string error;
  };
  // creditBalance wins when it is not zero (75 beats 250), a zero falls through to credits (0 and
  // 250 give 250), and a null with no credits counts as 0 instead of an error.
  const Case balances[] = {
      {200, R"({"creditBalance":0,"credits":250})", 250, ""},
      {200, R"({"creditBalance":75,"credits":250})", 75, ""},
      {200, R"({"creditBalance":null})", 0, ""},
      {500, "boom", std::nullopt, "API error (500): boom"},
      {200, "not json", std::nullopt, "failed to parse response: "},
      // Destroying a value this deep would overflow the stack; it is refused unparsed.
      {200, std::string(200000, '[') + std::string(200000, ']'), std::nullopt, "failed to parse response: "},
  };
  for (const auto& c : balances) {
    SCOPED_TRACE(c.body);
    {
      // The fake answers requests while the test runs, so its replies are swapped under its mutex.
      // The inner block ends the lock before the service is called.
      std::lock_guard lock(h.fake.m);
      h.fake.organizationReply = RunwayFake::Reply{c.status, c.body};
    }
    auto got = h.service->GetCreditBalance();
    if (c.balance) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.balance);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
    }
  }
  // 401 and 403 are a definite "not valid" and come back as false. A 500 says nothing about the
  // key, so it must be an error and not false; no value in the table stands for that.
  const std::pair<int, std::optional<bool>> checks[] = {{200, true}, {401, false}, {403, false}, {500, std::nullopt}};
  for (auto [status, valid] : checks) {
    {
      std::lock_guard lock(h.fake.m);
      // The body is the same for each status, so only the status code can decide the result.
      h.fake.organizationReply = RunwayFake::Reply{status, "{}"};
    }
    auto got = h.service->ValidateAPIKey("other-key");
    if (valid) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *valid);
    } else {
      EXPECT_EQ(got.error().message(), "unexpected status 500");
    }
  }
  // The given key, not the stored one, goes out.
  EXPECT_EQ(h.fake.requests().back().header("Authorization"), "Bearer other-key");
  // This service points at a loopback port where no server is expected, so the call fails before
  // there is any HTTP status and must report a network error.
  RunwayService offline(h.prefs.get(), nullptr, {.apiBase = "http://127.0.0.1:1/v1"});
  EXPECT_THAT(offline.ValidateAPIKey("k").error().message(), StartsWith("network error: "));
}

// An API answer that redirects to another origin: the request follows it
// without the key.
TEST(RunwayService, TheKeyNeverFollowsARedirectToAnotherOrigin) {
  Harness h;
  // A second fake, addressed as localhost, is the other origin. It records what reaches it, so the
  // headers of the followed request can be checked.
  RunwayFake other;
  {
    std::lock_guard lock(h.fake.m);
    h.fake.organizationRedirect = other.origin("localhost") + "/v1/organization";
  }
  auto got = h.service->GetCreditBalance();
  ASSERT_TRUE(got) << got.error().message();
  auto followed = other.requests();
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].path, "/v1/organization");
  EXPECT_FALSE(followed[0].hasHeader("Authorization"));
  // The first hop did carry the key, so its absence above comes from the redirect and not from a
  // key that was never attached.
  EXPECT_EQ(h.fake.requests().back().header("Authorization"), std::string("Bearer ") + kKey);
}

TEST(RunwayService, VideoRequestBodies) {
  Harness h("video bytes");
  std::string image = h.file("still.jpg", 1000);
  struct Case {
    RunwayGenerateOpts opts;
    std::string endpoint;
    Json expect;  // the fields checked; null = not sent
  };
  // The first case shows the defaults: gen4.5, 1280:720, 5 seconds and no seed. In the second,
  // 960:960 is replaced by 1280:720, 12 seconds is cut to 10 and the negative seed is dropped. The
  // third has a source image, which selects the other endpoint, and its ratio, duration and seed
  // pass through unchanged.
  const Case cases[] = {
      {{.promptText = "p"}, "/v1/text_to_video",
       {{"model", "gen4.5"}, {"ratio", "1280:720"}, {"duration", 5}, {"seed", nullptr}, {"promptImage", nullptr}}},
      {{.model = "veo3", .promptText = "p", .ratio = "960:960", .duration = 12, .seed = -4}, "/v1/text_to_video",
       {{"model", "veo3"}, {"ratio", "1280:720"}, {"duration", 10}, {"seed", nullptr}}},
      {{.model = "gen4_turbo", .promptText = "p", .imagePath = image, .ratio = "960:960", .duration = 7, .seed = 9},
       "/v1/image_to_video",
       {{"model", "gen4_turbo"}, {"ratio", "960:960"}, {"duration", 7}, {"seed", 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect.dump());
    // Comparing with the count from before the call proves that this case sent exactly one body,
    // so back() cannot be left over from an earlier case.
    size_t before = h.fake.bodies().size();
    auto got = h.service->GenerateVideo(c.opts);
    ASSERT_TRUE(got) << got.error().message();
    auto bodies = h.fake.bodies();
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back().path, c.endpoint);
    Json body = bodies.back().json();
    EXPECT_EQ(body["promptText"], "p");
    for (auto& [k, v] : c.expect.items()) {
      // Absence is tested with contains, because indexing a missing key on a mutable Json would
      // insert a null and make it look present.
      if (v.is_null()) EXPECT_FALSE(body.contains(k)) << k;
      else EXPECT_EQ(body[k], v) << k;
    }
    if (!c.opts.imagePath.empty()) {
      // A 1000-byte image travels inside the request as a data URI, with the media type taken from
      // the .jpg name.
      EXPECT_EQ(body["promptImage"], "data:image/jpeg;base64," + base64Encode(std::string(1000, 'v')));
    }
  }
  // Models that only animate an image are refused locally: the request count must not move, so no
  // task is created for a call that cannot work.
  for (const char* model : {"gen4_turbo", "gen3a_turbo"}) {
    size_t before = h.fake.requests().size();
    auto got = h.service->GenerateVideo({.model = model, .promptText = "p"});
    EXPECT_EQ(got.error().message(), fmt::format("model {} requires a source image — switch to image-to-video mode or "
                                                 "pick a different model", model));
    EXPECT_EQ(h.fake.requests().size(), before);
  }
  // Each call lacks a required input and must name it. /v.mp4 need not exist, since the missing
  // prompt is reported before the file matters.
  EXPECT_EQ(h.service->GenerateVideo({}).error().message(), "prompt is required");
  EXPECT_EQ(h.service->GenerateVideoRefinement({.promptText = "p"}).error().message(), "video path is required");
  EXPECT_EQ(h.service->GenerateVideoRefinement({.videoPath = "/v.mp4"}).error().message(), "prompt is required");
}

TEST(RunwayService, ImageRequestDefaultsAndResultTypes) {
  Harness h;
  struct Case {
    std::string type;
    std::string ext;
  };
  // The extension follows the content type of the download. A type that is empty or not a known
  // image falls back to png instead of failing.
  const Case cases[] = {{"image/webp", "webp"}, {"image/jpeg", "jpg"}, {"image/png", "png"}, {"", "png"},
                        {"application/octet-stream", "png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    {
      std::lock_guard lock(h.fake.m);
      h.fake.outputType = c.type;
      h.fake.outputReply = RunwayFake::Reply{200, h.fake.output, c.type};
    }
    auto got = h.service->GenerateImage({.promptText = "a fox"});
    ASSERT_TRUE(got) << got.error().message();
    // MatchesRegex has to match the whole name, so an extra suffix or a second extension would
    // fail here.
    EXPECT_THAT(fs::path(*got).filename().string(), ::testing::MatchesRegex("runway_image_[0-9]+\\." + c.ext));
    EXPECT_EQ(rv::testsupport::readAll(*got), h.fake.output);
    std::lock_guard lock(h.allowMu);
    // The path offered for preview must be exactly the path returned to the caller.
    EXPECT_EQ(h.allowed.back(), *got);
  }
  // One entry for each case: a result is announced once, not again at a later step.
  EXPECT_EQ(h.allowed.size(), std::size(cases));
  Json body = *h.fake.submittedBody();
  EXPECT_EQ(body["model"], "gen4_image");
  EXPECT_EQ(body["ratio"], "1920:1080");
  // Optional fields that the caller left out must be missing from the body, not sent as null or as
  // an empty list.
  EXPECT_FALSE(body.contains("seed"));
  EXPECT_FALSE(body.contains("referenceImages"));
}

TEST(RunwayService, RepliesCannotSteerAddressesOrIds) {
  Harness h;
  // At 4 MiB (4 << 20 bytes) the reference goes through the upload calls instead of travelling
  // inside the request, which is what lets the two upload cases reach uploadCreateReply.
  std::string big = h.file("big.png", 4 << 20);
  struct Case {
    std::string name;
    std::function<void(RunwayFake&)> setup;
    std::string error;
  };
  // Each setup bends a single reply, and the full error text shows which step stopped the flow:
  // submission, upload creation or download.
  const Case cases[] = {
      {"task id with a path", [](RunwayFake& f) { f.submitReply = RunwayFake::Reply{200, R"({"id":"../organization"})"}; },
       "invalid task ID returned: \"../organization\""},
      {"no task id", [](RunwayFake& f) { f.submitReply = RunwayFake::Reply{200, R"({"id":""})"}; },
       "no task ID returned — image generation may not be available"},
      {"upload to a file address",
       [](RunwayFake& f) {
         f.uploadCreateReply = RunwayFake::Reply{200, R"({"id":"u1","uploadUrl":"file:///etc/passwd"})"};
       },
       "failed to prepare reference image: upload creation failed: unusable upload address \"file:///etc/passwd\""},
      {"upload id with a slash",
       [&](RunwayFake& f) {
         f.uploadCreateReply = RunwayFake::Reply{200, Json{{"id", "a/b"}, {"uploadUrl", f.origin() + "/put/x"}}.dump()};
       },
       "failed to prepare reference image: upload creation failed: invalid upload id \"a/b\""},
      {"output on a plain remote host",
       [](RunwayFake& f) { f.outputAddress = "http://example.com/out.png"; },
       "failed to download image: Get \"http://example.com/out.png\": plain http is only allowed to a loopback address; "
       "use https"},
      {"output as a file address", [](RunwayFake& f) { f.outputAddress = "file:///etc/passwd"; },
       "failed to create download request: unusable image address \"file:///etc/passwd\""},
      {"empty download", [](RunwayFake& f) { f.outputReply = RunwayFake::Reply{200, "", "image/png"}; },
       "failed to read image data: the download was empty"},
      {"download refused", [](RunwayFake& f) { f.outputReply = RunwayFake::Reply{403, "denied", "text/plain"}; },
       "image download failed with status 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(h.fake.m);
      // All overrides are cleared before each setup, or a bad reply from one case would end the
      // next case early and hide the step it is about.
      h.fake.submitReply.reset();
      h.fake.uploadCreateReply.reset();
      h.fake.outputAddress.reset();
      h.fake.outputReply.reset();
      c.setup(h.fake);
    }
    // The case name is more than a label: a name that begins with "upload" makes the call carry
    // the large reference image. Renaming such a case would skip the upload step.
    bool withReference = c.name.starts_with("upload");
    auto got = h.service->GenerateImage({.promptText = "a", .referenceImagePath = withReference ? big : ""});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // None of the failures may leave a result folder, including those that got as far as the
  // download.
  EXPECT_EQ(h.outputs(), 0u);
  EXPECT_TRUE(h.fake.requestsTo("/v1/tasks/../organization").empty());
  // Looks for the resolved form as well: "/v1/tasks/../organization" collapses to
  // "/v1/organization", so a client that tidies the path would slip past the check above.
  for (auto& r : h.fake.requests()) EXPECT_FALSE(r.path.starts_with("/v1/organization")) << r.target;
}

TEST(RunwayService, VideoDownloadStreamsToDiskAndEmptyOrFailedOnesLeaveNothing) {
  // 3 MiB (3,145,728 bytes), large enough to exceed the 1 MiB cap set for the last part of this
  // test.
  std::string video(3 << 20, 'm');
  Harness h(video);
  {
    std::lock_guard lock(h.fake.m);
    h.fake.outputType = "video/mp4";
  }
  auto got = h.service->GenerateVideo({.promptText = "p"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(fs::path(*got).filename().string(), ::testing::MatchesRegex("runway_[0-9]+\\.mp4"));
  EXPECT_EQ(rv::testsupport::readAll(*got), video);
  // A receipt is saved beside the video under the video's name plus a suffix. Its hash is compared
  // with the bytes the fake served, which ties it to this exact content.
  Json receipt = Json::parse(rv::testsupport::readAll(*got + ".provenance.json"));
  EXPECT_EQ(receipt["ai_origin"], "reelvane-runway");
  EXPECT_EQ(receipt["operation"], "provider response saved byte-for-byte");
  EXPECT_EQ(receipt["output_sha256"], sha256Hex(video));

  const std::pair<RunwayFake::Reply, std::string> failures[] = {
      {{200, "", "video/mp4"}, "failed to read video data: the download was empty"},
      {{404, "gone", "text/plain"}, "video download failed with status 404"},
  };
  for (const auto& [reply, error] : failures) {
    {
      std::lock_guard lock(h.fake.m);
      h.fake.outputReply = reply;
    }
    EXPECT_EQ(h.service->GenerateVideo({.promptText = "p"}).error().message(), error);
  }
  // The one folder belongs to the first, successful call; the empty and the 404 downloads added
  // none.
  EXPECT_EQ(h.outputs(), 1u);
  {
    // Only the saved video may be previewed; the failed ones were never offered.
    std::lock_guard lock(h.allowMu);
    EXPECT_EQ(h.allowed, std::vector<std::string>{*got});
  }
  // A download past its cap fails too.
  RunwayServiceOptions small;
  // The cap is 1,048,576 bytes against a 3,145,728-byte video, so the transfer has to be given up
  // and its partial result removed.
  small.maxVideoDownloadBytes = 1 << 20;
  Harness capped(video, small);
  auto tooBig = capped.service->GenerateVideo({.promptText = "p"});
  ASSERT_FALSE(tooBig);
  EXPECT_THAT(tooBig.error().message(), HasSubstr("failed to download video: "));
  EXPECT_THAT(tooBig.error().message(), HasSubstr("exceeds the 1048576-byte limit"));
  EXPECT_EQ(capped.outputs(), 0u);
}

TEST(RunwayService, InputsAreSizedBeforeTheyAreRead) {
  Harness h;
  // A sparse file past the upload limit: refused without a request.
  std::string huge = h.dir.file("huge.mov");
  { std::ofstream(huge) << ""; }
  // resize_file sets the length without writing the data. The limit is 200,000,000 bytes, so one
  // more gives the 200000001 in the message.
  fs::resize_file(huge, kMaxUploadBytes + 1);
  auto got = h.service->GenerateVideoRefinement({.videoPath = huge, .promptText = "p"});
  EXPECT_EQ(got.error().message(), "failed to prepare video: video is too large to upload (200000001 bytes; Runway "
                                   "accepts at most 200 MB) — choose a smaller file");
  EXPECT_TRUE(h.fake.requests().empty());
  // A FIFO is refused without blocking.
  std::string fifo = h.dir.file("pipe.png");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = h.service->GenerateImage({.promptText = "a", .referenceImagePath = fifo});
  EXPECT_THAT(piped.error().message(), StartsWith("failed to prepare reference image: failed to read image: "));
  auto missing = h.service->GenerateImage({.promptText = "a", .referenceImagePath = h.dir.file("nope.png")});
  EXPECT_THAT(missing.error().message(), StartsWith("failed to prepare reference image: failed to read image: open "));
  EXPECT_TRUE(h.fake.requests().empty());
}

TEST(RunwayService, PollingProgressAndTheJobLimit) {
  // Declared outside the block so that it outlives the Harness whose events it records.
  EventRecorder events;
  {
    Harness h("img");
    // The script has 73 polls: a 503, a THROTTLED, 70 RUNNING and a FAILED. Neither the server
    // error nor the throttling may end the job, or the 70 progress events below would not appear.
    std::vector<std::string> script = {"HTTP 503", "THROTTLED"};
    script.insert(script.end(), 70, "RUNNING");
    script.push_back("FAILED");
    {
      std::lock_guard lock(h.fake.m);
      h.fake.statuses = script;
    }
    auto got = h.service->GenerateImage({.promptText = "a"});
    EXPECT_EQ(got.error().message(), "image generation failed: content moderation");
    std::vector<double> running;
    // The event at 20 percent carries the same status text but does not come from a RUNNING poll,
    // so it is filtered out to leave one entry for each of the 70.
    for (const Json& e : events.named("runway:progress"))
      if (e["status"] == "Generating image..." && e["percent"] != 20) running.push_back(e["percent"].get<double>());
    // Poll 3 is the first RUNNING one: 33, 34, ... and never past 90.
    ASSERT_EQ(running.size(), 70u);
    EXPECT_EQ(running.front(), 33);
    // The percentage is 30 plus the poll number. Index 56 is poll 59, giving 89; index 57 is poll
    // 60, giving 90; the last, poll 72, would be 102 and is held at 90.
    EXPECT_EQ(running[56], 89);
    EXPECT_EQ(running[57], 90);
    EXPECT_EQ(running.back(), 90);
    auto last = events.named("runway:progress").back();
    EXPECT_EQ(last["status"], "Failed");
    // A failure also has to send a final event with done set, so that a listener knows that no
    // more progress will come.
    EXPECT_EQ(last["done"], true);
  }
  // A task still running at the job limit ends the flow (the "cancelled" text
  // when a poll was in flight at that moment); no task cancel is sent.
  RunwayServiceOptions options;
  options.jobLimit = 300ms;
  Harness h("img", options);
  {
    std::lock_guard lock(h.fake.m);
    h.fake.statuses = {"RUNNING"};
  }
  auto started = std::chrono::steady_clock::now();
  auto got = h.service->GenerateVideo({.promptText = "a"});
  // Three seconds is ten times the 300 ms limit, which leaves room for a slow machine but still
  // catches a job that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("video generation cancelled"));
  EXPECT_TRUE(h.fake.requestsTo("/v1/tasks/task-1/cancel").empty());
}

TEST(RunwayService, AFinishingGenerationLeavesTheNewerOnesHandle) {
  RunwayServiceOptions options;
  options.pollInterval = 20ms;
  Harness h("img", options);
  {
    std::lock_guard lock(h.fake.m);
    // Five RUNNING answers at 20 ms apart keep task-1 alive long enough for the second generation
    // to start before the first one succeeds.
    h.fake.taskStatuses["task-1"] = {"RUNNING", "RUNNING", "RUNNING", "RUNNING", "RUNNING", "SUCCEEDED"};
    h.fake.taskStatuses["task-2"] = {"RUNNING"};
  }
  auto first = std::async(std::launch::async, [&] { return h.service->GenerateImage({.promptText = "one"}); });
  ASSERT_TRUE(h.fake.waitForRequests(2));  // task-1 submitted and polled once
  auto second = std::async(std::launch::async, [&] { return h.service->GenerateImage({.promptText = "two"}); });
  auto one = first.get();
  ASSERT_TRUE(one) << one.error().message();
  while (h.fake.pollCount("task-2") == 0) std::this_thread::sleep_for(5ms);
  // By now task-1 has finished and task-2 has been polled. If the finishing generation had cleared
  // the shared handle, this cancel would find nothing to stop and the second call would keep
  // polling.
  h.service->CancelGeneration();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(second.get().error().message(), StartsWith("image generation cancelled"));
  auto cancels = h.fake.requestsTo("/v1/tasks/task-2/cancel");
  // Exactly one cancel goes out for task-2, and none for task-1, which had already succeeded.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].method, "POST");
  EXPECT_EQ(cancels[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(h.fake.requestsTo("/v1/tasks/task-1/cancel").empty());
  // Idle again: a cancel does nothing.
  size_t before = h.fake.requests().size();
  h.service->CancelGeneration();
  EXPECT_EQ(h.fake.requests().size(), before);
}

TEST(RunwayService, ShutdownCancelsTheRunningTaskAndRefusesNewWork) {
  Harness h;
  {
    std::lock_guard lock(h.fake.m);
    h.fake.statuses = {"RUNNING"};
  }
  auto running = std::async(std::launch::async, [&] { return h.service->GenerateVideo({.promptText = "p"}); });
  while (h.fake.pollCount("task-1") == 0) std::this_thread::sleep_for(5ms);
  // A poll for task-1 has been seen, so the service knows the task id when shutdown begins and can
  // cancel the task on the server as well as end the local wait.
  ASSERT_TRUE(h.service->ServiceShutdown());
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(running.get().error().message(), StartsWith("video generation cancelled"));
  EXPECT_EQ(h.fake.requestsTo("/v1/tasks/task-1/cancel").size(), 1u);
  size_t submissions = h.fake.submissions();
  auto later = h.service->GenerateVideo({.promptText = "p"});
  // After shutdown a new call gets the cancelled message at once, and the unchanged submission
  // count shows that no task was created for it.
  EXPECT_EQ(later.error().message(), "video generation cancelled");
  EXPECT_EQ(h.fake.submissions(), submissions);
}

}  // namespace
}  // namespace rv
