// GenAIService against a loopback stand-in of the Generative Language API:
// every model family end to end (files that decode, receipts), the error
// mapping, Veo polling, downloads and their key rules, cancellation, the job
// limit, and a key canary that must never leave the key header.

#include "google/genai_service.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/utf8.h"
#include "prefs/preferences_service.h"
#include "prefs/prefs_test_support.h"
#include "provenance/provenance.h"
#include "support/events.h"
#include "support/fixtures.h"
#include "support/google_fake.h"
#include "google/internal.h"
#include "support/log_capture.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using rv::testsupport::EventRecorder;
using rv::testsupport::GoogleFake;
using rv::testsupport::readAll;
using rv::testsupport::TempDir;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Put into the fake secret store by SetUp and searched for by TearDown in everything a test
// produced.
constexpr const char* kKey = "AIzaCANARY-0123456789-key";

// Built at first use and then shared by the tests of this program, so a test must not change it.
testsupport::FakeMedia& media() {
  static testsupport::FakeMedia m;
  return m;
}

// Gives each test its own fake API, secret store, output folder and service. Tests pass their
// results through note(), which collects the error texts, and TearDown then checks two rules for
// every test: the allow-list was told of exactly the saved files, and the key appears in no place
// but its header.
struct GenAI : ::testing::Test {
  TempDir tmp;
  // Shared with the preferences service, so a test can remove the key while the service is
  // running.
  std::shared_ptr<rvtest::FakeSecretStore> secrets = std::make_shared<rvtest::FakeSecretStore>();
  std::unique_ptr<PreferencesService> prefs;
  GoogleFake fake{media().png, media().mp4};
  EventRecorder events;
  testsupport::LogCapture logs;
  std::unique_ptr<GenAIService> svc;
  // Only a path, built from tmp, which must therefore be declared before it. The folder may not
  // exist yet, so code that reads it checks first.
  std::string outRoot = tmp.file("generated");
  std::vector<std::string> errors;  // every error a call returned, for the canary
  // allowOutput runs inside a generation call, and some tests run such calls on other threads.
  std::mutex allowMu;
  std::vector<std::string> allowedOutputs;  // what allowOutput was told

  // The key is stored before the preferences service starts, so a test begins with a configured
  // key unless it deletes it.
  void SetUp() override {
    secrets->put("google", kKey);
    prefs = std::make_unique<PreferencesService>(nullptr, PreferencesService::Options{tmp.sub("data"), secrets});
    ASSERT_TRUE(prefs->ServiceStartup(Context::background()));
    svc = makeService();
  }
  void TearDown() override {
    // The service goes first: its callback writes to allowedOutputs, which is read next.
    svc.reset();
    // Every saved result, and only those, was offered to the media allow-list.
    {
      std::lock_guard lock(allowMu);
      auto saved = savedFiles();
      // Directory iteration has no fixed order, so both lists are sorted. Comparing whole lists
      // also catches a file that was offered twice.
      std::sort(saved.begin(), saved.end());
      std::sort(allowedOutputs.begin(), allowedOutputs.end());
      EXPECT_EQ(allowedOutputs, saved);
    }
    // The key canary: only ever in the key header.
    for (const auto& r : fake.requests()) {
      EXPECT_THAT(r.target, ::testing::Not(HasSubstr(kKey))) << r.target;
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr(kKey)));
      // Looks at the headers one by one, so the key is also noticed under some other header name.
      for (const auto& [name, value] : r.headers) {
        if (name != "x-goog-api-key") {
          EXPECT_THAT(value, ::testing::Not(HasSubstr(kKey))) << name;
        }
      }
    }
    for (const auto& l : logs.all()) EXPECT_THAT(l, ::testing::Not(HasSubstr(kKey))) << l;
    for (const char* name : {"genai:progress", "genai:error"})
      for (const auto& e : events.named(name)) EXPECT_THAT(dumpJson(e), ::testing::Not(HasSubstr(kKey)));
    for (const auto& e : errors) EXPECT_THAT(e, ::testing::Not(HasSubstr(kKey)));
    // Here the receipts are searched too, unlike in savedFiles().
    if (fs::exists(outRoot))
      for (const auto& f : fs::recursive_directory_iterator(outRoot)) {
        if (f.is_regular_file()) {
          EXPECT_THAT(readAll(f.path()), ::testing::Not(HasSubstr(kKey))) << f.path();
        }
      }
  }

  // The defaults poll fast and leave 20 s for a job, so a test that is not about timing should
  // meet neither a long wait nor the limit. Tests about cancelling or the limit pass their own
  // values.
  std::unique_ptr<GenAIService> makeService(std::chrono::milliseconds jobLimit = 20s,
                                            std::chrono::milliseconds poll = 20ms) {
    GenAIServiceOptions o;
    o.apiBase = fake.base();
    o.outputRoot = outRoot;
    o.pollInterval = poll;
    o.videoJobLimit = jobLimit;
    // Captures the fixture, so a service made here must not outlive it.
    o.allowOutput = [this](const std::string& p) {
      std::lock_guard lock(allowMu);
      allowedOutputs.push_back(p);
    };
    return std::make_unique<GenAIService>(prefs.get(), nullptr, o);
  }

  // Hands the result through unchanged and keeps its error text for the key check in TearDown. It
  // writes errors without a lock, so call it on the test's own thread and not inside a background
  // job.
  template <class T>
  T note(T r) {
    if (!r) errors.push_back(r.error().message());
    return r;
  }

  // The saved files under the output root (receipts excluded).
  std::vector<std::string> savedFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(outRoot)) return out;
    // Receipts are left out, and the order is that of the directory walk.
    for (const auto& f : fs::recursive_directory_iterator(outRoot))
      if (f.is_regular_file() && !f.path().string().ends_with(".provenance.json")) out.push_back(f.path().string());
    return out;
  }

  // wantName is the start of the file name, such as "veo_", and only that many characters are
  // compared, because the rest differs from run to run.
  void expectSavedWithReceipt(const std::string& path, const std::string& wantName) {
    SCOPED_TRACE(path);
    EXPECT_THAT(path, StartsWith(outRoot + "/reelvane-genai-"));
    EXPECT_EQ(fs::path(path).filename().string().substr(0, wantName.size()), wantName);
    EXPECT_TRUE(testsupport::ffprobeDecodes(path));
    auto receipt = provenance::parseMediaReceipt(readAll(path + ".provenance.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->ai_origin, "reelvane-genai");
    EXPECT_EQ(receipt->operation, "provider response saved byte-for-byte");
    // The hash is computed from the file as it lies on disk, so a change made after the receipt
    // was written would show.
    EXPECT_EQ(receipt->output_sha256, sha256Hex(readAll(path)));
  }

  // Picks the requests whose path contains needle, in the order of the fake's record, so back() is
  // the latest one.
  std::vector<testsupport::RecordedRequest> requestsTo(const std::string& needle) const {
    std::vector<testsupport::RecordedRequest> out;
    for (const auto& r : fake.requests())
      if (r.path.find(needle) != std::string::npos) out.push_back(r);
    return out;
  }
};

// Asks for three images in one call and follows them through: one request, three files with
// receipts, and progress from 10 to 100 percent.
TEST_F(GenAI, ImagenSavesEveryImageWithItsReceipt) {
  ImageGenOpts opts;
  opts.model = "imagen-4.0-fast-generate-001";
  opts.numResults = 3;
  opts.negativePrompt = "blur";
  auto got = note(svc->GenerateImage("a lighthouse", opts));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  for (size_t j = 0; j < got->size(); ++j) {
    EXPECT_EQ((*got)[j].mimeType, "image/png");
    expectSavedWithReceipt((*got)[j].filePath, "imagen_");
    // The index of the image ends its name, here _0.png to _2.png, which keeps images of one reply
    // apart.
    EXPECT_TRUE((*got)[j].filePath.ends_with("_" + std::to_string(j) + ".png"));
  }
  auto calls = requestsTo(":predict");
  // The three images come from a single request with sampleCount 3, not from three requests.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1beta/models/imagen-4.0-fast-generate-001:predict");
  EXPECT_EQ(calls[0].header("x-goog-api-key"), kKey);
  // No query at all, so the key cannot travel in the address.
  EXPECT_EQ(calls[0].target.find('?'), std::string::npos);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  Json body = Json::parse(calls[0].body);
  // The whole body is compared, so an additional field fails the test as well. The aspect ratio
  // was not given in the options and is sent as 1:1.
  EXPECT_EQ(body, Json::parse(R"({"instances":[{"prompt":"a lighthouse"}],
      "parameters":{"sampleCount":3,"aspectRatio":"1:1","outputOptions":{"mimeType":"image/png"},
      "personGeneration":"allow_adult","negativePrompt":"blur"}})"));

  auto progress = events.named("genai:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (Json{{"status", "Generating image..."}, {"percent", 10.0}, {"done", false}}));
  EXPECT_EQ(progress.back(), (Json{{"status", "Done"}, {"percent", 100.0}, {"done", true}}));
  EXPECT_THAT(events.named("genai:error"), IsEmpty());
}

// Each case gives a model, count and format, and checks both what is asked of the API and what is
// made of its reply.
TEST_F(GenAI, ImagenRequestRules) {
  struct Case {
    const char* name;
    std::string model;
    int64_t numResults;
    std::string format;
    std::string replyMime;
    std::string wantPath;
    // Checked twice: as the sampleCount that was sent and as the number of results returned.
    int wantCount;
    std::string wantAsk;
    std::string wantExt;
  };
  // A count of 0 becomes 1 and a count of 9 is capped at 4. An id that is not known falls back to
  // the standard Imagen 4 model. In the last case jpeg is asked for but the reply says png, and
  // the file extension follows the reply.
  const Case cases[] = {
      {"unknown id", "imagen-3.0-generate-002", 0, "", "image/png", "/v1beta/models/imagen-4.0-generate-001:predict", 1,
       "image/png", ".png"},
      {"capped count, jpeg", "imagen-4.0-ultra-generate-001", 9, "jpeg", "image/jpeg",
       "/v1beta/models/imagen-4.0-ultra-generate-001:predict", 4, "image/jpeg", ".jpg"},
      {"jpeg asked, png reported", "imagen-4.0-generate-001", 1, "jpeg", "image/png",
       "/v1beta/models/imagen-4.0-generate-001:predict", 1, "image/jpeg", ".png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      fake.imageMime = c.replyMime;
    }
    // The fake keeps the requests of earlier cases, so each case looks for exactly one more than
    // before.
    size_t before = requestsTo(":predict").size();
    ImageGenOpts opts;
    opts.model = c.model;
    opts.numResults = c.numResults;
    opts.outputFormat = c.format;
    auto got = note(svc->GenerateImage("p", opts));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), static_cast<size_t>(c.wantCount));
    EXPECT_TRUE(got->front().filePath.ends_with(c.wantExt));
    auto calls = requestsTo(":predict");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().path, c.wantPath);
    Json body = Json::parse(calls.back().body);
    EXPECT_EQ(body["parameters"]["sampleCount"], c.wantCount);
    EXPECT_EQ(body["parameters"]["outputOptions"]["mimeType"], c.wantAsk);
    // An empty negative prompt is left out of the request instead of being sent as an empty
    // string.
    EXPECT_FALSE(body["parameters"].contains("negativePrompt"));
  }
}

// Generation, edit and variation go to the same kind of address and differ in the prompt text, the
// optional source image and the file name.
TEST_F(GenAI, GeminiGenerationEditAndVariation) {
  struct Case {
    const char* name;
    // A function, so that cases calling different methods can share one loop. The lambdas refer to
    // local variables of this test and are run before it returns.
    std::function<Result<std::vector<GenAIResult>>()> run;
    std::string wantPath;
    std::string wantText;
    std::string wantSourceMime;  // empty: no image part
    std::string wantName;
  };
  const std::string source = media().pngPath, upperJpg = media().jpgPath;
  ImageGenOpts negative;
  negative.negativePrompt = "text";
  negative.aspectRatio = "16:9";
  ImageGenOpts pro;
  pro.model = "gemini-3-pro-image";
  // Gemini gets the negative prompt as text: "a cat" and "text" become "a cat", an empty line and
  // "Avoid: text". The edit passes the pro model in its options, yet its request goes to the flash
  // model. A variation without a prompt uses a built-in text.
  const Case cases[] = {
      {"default model with a negative prompt", [&] { return svc->GenerateImage("a cat", negative); },
       "/v1beta/models/gemini-3.1-flash-image:generateContent", "a cat\n\nAvoid: text", "", "gemini_generation_"},
      {"pro model", [&] { return svc->GenerateImage("a dog", pro); },
       "/v1beta/models/gemini-3-pro-image:generateContent", "a dog", "", "gemini_generation_"},
      {"edit with a mask", [&] { return svc->EditImage(source, "make it blue", "/tmp/mask.png", pro); },
       "/v1beta/models/gemini-3.1-flash-image:generateContent", "make it blue", "image/png", "gemini_edit_"},
      {"variation without a prompt, upper-case JPG",
       [&] { return svc->GenerateImageVariation(upperJpg, "", ImageGenOpts{}); },
       "/v1beta/models/gemini-3.1-flash-image:generateContent",
       "Generate a creative variation of this image, keeping the overall subject and style but changing details, "
       "composition, or perspective.",
       "image/jpeg", "gemini_variation_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = requestsTo(":generateContent").size();
    auto got = note(c.run());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    expectSavedWithReceipt(got->front().filePath, c.wantName);
    auto calls = requestsTo(":generateContent");
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.path, c.wantPath);
    EXPECT_EQ(call.header("x-goog-api-key"), kKey);
    Json body = Json::parse(call.body);
    const Json& parts = body["contents"][0]["parts"];
    EXPECT_EQ(body["contents"][0]["role"], "user");
    // The text is the last part in every case. A source image, when there is one, stands before
    // it.
    EXPECT_EQ(parts.back()["text"], c.wantText);
    EXPECT_EQ(body["generationConfig"]["responseModalities"], Json::array({"IMAGE"}));
    if (c.wantSourceMime.empty()) {
      EXPECT_EQ(parts.size(), 1u);
    } else {
      // Two parts are the source image and the text, so the mask given to the edit is not in the
      // request.
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[0]["inlineData"]["mimeType"], c.wantSourceMime);
    }
  }
  // The aspect ratio travels in imageConfig only when given.
  auto calls = requestsTo(":generateContent");
  // These indexes rely on the order of the cases: the first sets 16:9, the second sets no ratio.
  EXPECT_EQ(Json::parse(calls[0].body)["generationConfig"]["imageConfig"]["aspectRatio"], "16:9");
  EXPECT_FALSE(Json::parse(calls[1].body)["generationConfig"].contains("imageConfig"));
  EXPECT_TRUE(logs.contains("[GenAI] Note: maskPath ignored — Gemini Flash Image edits via prompt only"));
}

// All these replies have status 200, so the failure must be found in the body: nothing in it, a
// block reason, broken base64 or no JSON at all.
TEST_F(GenAI, ImageRepliesWithoutImagesFail) {
  struct Case {
    const char* name;
    ImageGenOpts opts;
    GoogleFake::Reply reply;
    std::string want;
  };
  ImageGenOpts imagen;
  imagen.model = "imagen-4.0-generate-001";
  // "%%%" and "!!" are not base64. A broken image is treated as a missing one, and when none is
  // left the whole call fails.
  const Case cases[] = {
      {"gemini text only", {}, {200, R"({"candidates":[{"content":{"parts":[{"text":"I can't draw that."}]}}]})"},
       "no image returned — the prompt may have been blocked or the model declined"},
      {"gemini blocked", {}, {200, R"({"promptFeedback":{"blockReason":"SAFETY"}})"}, "prompt blocked: SAFETY"},
      {"gemini broken image", {}, {200, R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"%%%"}}]}}]})"},
       "no image returned — the prompt may have been blocked or the model declined"},
      {"gemini not json", {}, {200, "<html>"}, "failed to parse response: "},
      {"gemini bytes that are not UTF-8", {}, {200, "\xFF\xFE{"}, "failed to parse response: "},
      {"imagen no predictions", imagen, {200, R"({"predictions":[]})"},
       "no images generated — the prompt may have been blocked by content policy"},
      {"imagen every image broken", imagen, {200, R"({"predictions":[{"bytesBase64Encoded":"!!","mimeType":"image/png"}]})"},
       "no images generated — none of the returned images could be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      fake.imageReply = c.reply;
    }
    events.clear();
    auto got = note(svc->GenerateImage("p", c.opts));
    ASSERT_FALSE(got);
    // Only the start is compared, because a parse failure goes on with the parser's own text.
    EXPECT_THAT(got.error().message(), StartsWith(c.want));
    // Cleaning leaves valid UTF-8 unchanged, so equality shows that the message was valid already.
    // This matters for the reply with the bytes FF FE, which must not get into the error text as
    // they are.
    EXPECT_EQ(sanitizeUtf8(got.error().message()), got.error().message());
    EXPECT_THAT(savedFiles(), IsEmpty());
    // A failed call may report progress, but no event may claim that the job is done.
    for (const auto& p : events.named("genai:progress")) EXPECT_FALSE(p["done"].get<bool>()) << p.dump();
  }
}

// Each case checks one provider reply against three texts: the error for the caller, and the
// message and code of the event.
TEST_F(GenAI, ProviderErrorsGiveTheirTextsAndOneEvent) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantEventMessage;
    std::string wantCode;
    std::string wantError;
  };
  std::string html = "<html>" + std::string(1994, 'x');
  // An error object without a message is handled like an unknown body and quoted raw. Of the bad
  // bytes FF FE, each becomes one replacement character, EF BF BD. In the last case byte 500 is
  // the first of a three-byte character, so the cut moves back to 499 and no half character is
  // left.
  const Case cases[] = {
      {"400 invalid argument", 400, R"({"error":{"code":400,"message":"bad prompt","status":"INVALID_ARGUMENT"}})",
       "bad prompt", "INVALID_ARGUMENT", "invalid request: bad prompt"},
      {"400 other", 400, R"({"error":{"code":400,"message":"nope","status":"FAILED_PRECONDITION"}})", "nope",
       "BAD_REQUEST", "bad request: nope"},
      {"401", 401, R"({"error":{"code":401,"message":"M","status":"UNAUTHENTICATED"}})",
       "Invalid API key — update it in Settings", "UNAUTHORIZED", "unauthorized: M"},
      {"403", 403, R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})",
       "API key does not have access — check your key at aistudio.google.com", "FORBIDDEN", "forbidden: denied"},
      {"404", 404, R"({"error":{"code":404,"message":"no such model","status":"NOT_FOUND"}})",
       "Model not available: no such model. The model may not have rolled out to your project yet.", "NOT_FOUND",
       "model not available (HTTP 404): no such model — the requested model may not yet be exposed via the public "
       "Gemini API"},
      {"404 without a message", 404, R"({"error":{"code":404,"message":"","status":"NOT_FOUND"}})",
       R"(Unexpected error (HTTP 404): {"error":{"code":404,"message":"","status":"NOT_FOUND"}})", "HTTP_404",
       R"(API error (HTTP 404): {"error":{"code":404,"message":"","status":"NOT_FOUND"}})"},
      {"429", 429, R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED"}})",
       "Rate limited — please wait and try again", "RATE_LIMITED", "rate limited: slow down"},
      {"500", 500, R"({"error":{"code":500,"message":"oops","status":"INTERNAL"}})", "oops", "HTTP_500",
       "API error (500, INTERNAL): oops"},
      {"502 html", 502, html, "Unexpected error (HTTP 502): " + html.substr(0, 500) + "...(truncated)", "HTTP_502",
       "API error (HTTP 502): " + html.substr(0, 500) + "...(truncated)"},
      {"not utf-8", 503, "bad \xFF\xFE bytes", "Unexpected error (HTTP 503): bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
       "HTTP_503", "API error (HTTP 503): bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"cut inside a character", 502, std::string(499, 'a') + "\xE2\x82\xAC" + std::string(10, 'b'),
       "Unexpected error (HTTP 502): " + std::string(499, 'a') + "...(truncated)", "HTTP_502",
       "API error (HTTP 502): " + std::string(499, 'a') + "...(truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      fake.imageReply = GoogleFake::Reply{c.status, c.body, "application/json"};
    }
    events.clear();
    auto got = note(svc->GenerateImage("p", {}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
    // The events were cleared before the call, so this counts the events of one case. The event
    // must be out by the time the call returns.
    auto errs = events.named("genai:error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], (Json{{"message", c.wantEventMessage}, {"code", c.wantCode}}));
    EXPECT_THAT(savedFiles(), IsEmpty());
  }
}

TEST_F(GenAI, OversizedReplyIsRefusedBeforeItIsRead) {
  {
    std::lock_guard lock(fake.m);
    // 200 MiB is 209715200 bytes, about twice the limit of 100663296 bytes, or 96 MiB, that the
    // error text gives.
    fake.oversizedImageReply = size_t{200} << 20;
  }
  auto got = note(svc->GenerateImage("p", {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "API request failed: Post \"" + fake.base() +
                                       "/models/gemini-3.1-flash-image:generateContent\": response body exceeds the "
                                       "100663296-byte limit");
  EXPECT_THAT(savedFiles(), IsEmpty());
}

// Covers refusals that happen before any request. The steps share one service, and the last check,
// that the fake saw no request, holds for all of them together.
TEST_F(GenAI, MissingKeyAndOversizedSource) {
  std::string big = tmp.file("big.png");
  {
    std::ofstream(big) << "x";
  }
  // truncate needs an existing file, hence the single byte written above. It then sets the size to
  // 30000000.
  ASSERT_EQ(::truncate(big.c_str(), 30 * 1000 * 1000), 0);  // sparse: nothing is really written
  auto tooBig = note(svc->EditImage(big, "p", "", {}));
  ASSERT_FALSE(tooBig);
  EXPECT_THAT(tooBig.error().message(), StartsWith("source image is too large to send (30000000 bytes"));
  auto tooBigVideo = note(svc->GenerateVideoFromImage(big, "p", {}));
  ASSERT_FALSE(tooBigVideo);
  EXPECT_THAT(tooBigVideo.error().message(), StartsWith("source image is too large to send"));
  auto missing = note(svc->EditImage(tmp.file("nothing.png"), "p", "", {}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to read source image: "));

  // Removed while the service is running: the calls below must notice it without a restart.
  ASSERT_TRUE(secrets->Delete("google"));
  const std::string want = "Google API key not configured — set it in Settings";
  EXPECT_EQ(note(svc->GenerateImage("p", {})).error().message(), want);
  ImageGenOpts imagen;
  imagen.model = "imagen-4.0-generate-001";
  EXPECT_EQ(note(svc->GenerateImage("p", imagen)).error().message(), want);
  EXPECT_EQ(note(svc->GenerateVideoFromText("p", {})).error().message(), want);
  // The key is still missing here, yet the error is about the prompt, so the prompt is checked
  // before the key.
  EXPECT_EQ(note(svc->GenerateImage("", {})).error().message(), "prompt is required");
  EXPECT_EQ(note(svc->EditImage(media().pngPath, "", "", {})).error().message(), "prompt is required for image editing");
  EXPECT_THAT(fake.requests(), IsEmpty());
}

// The finished operation can give the video as an address or inline, in several forms. Each case
// takes one form and also checks how the options become request parameters.
TEST_F(GenAI, VeoDeliveriesAndRequestShapes) {
  struct Case {
    const char* name;
    GoogleFake::VideoDelivery delivery;
    bool underResponse;
    VideoGenOpts opts;
    bool fromImage;
    std::string wantModel;
    Json wantParameters;
    bool wantDownloadKey;  // a download request is expected; with the key?
    bool wantDownload;
  };
  using D = GoogleFake::VideoDelivery;
  // Durations change on the way: 12 becomes 8, 3 becomes 4, 6 stays, and 0 is left out of the
  // request, as is an empty aspect ratio. Aliases such as "veo-3" turn into full model ids, while
  // "my-custom-veo" is sent as it is.
  const Case cases[] = {
      {"uri on the API host, alias", D::Uri, false, {"16:9", 12, "veo-3"}, false, "veo-3.1-generate-preview",
       Json{{"aspectRatio", "16:9"}, {"durationSeconds", 8}}, true, true},
      {"inline, samples under response", D::Inline, true, {"", 3, "veo3.1_lite"}, false,
       "veo-3.1-lite-generate-preview", Json{{"durationSeconds", 4}}, false, false},
      {"legacy inline field, from an image", D::InlineLegacyField, false, {"9:16", 6, "veo-3.1-fast"}, true,
       "veo-3.1-fast-generate-preview", Json{{"aspectRatio", "9:16"}, {"durationSeconds", 6}}, false, false},
      {"uri on another host gets no key", D::UriOtherHost, false, {"", 0, "my-custom-veo"}, false, "my-custom-veo",
       Json::object(), false, true},
      {"redirect to another host drops the key", D::UriRedirectToOtherHost, false, {}, false,
       "veo-3.1-generate-preview", Json::object(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      fake.delivery = c.delivery;
      fake.samplesUnderResponse = c.underResponse;
    }
    size_t before = fake.requests().size();
    events.clear();
    auto got = note(c.fromImage ? svc->GenerateVideoFromImage(media().pngPath, "waves", c.opts)
                                : svc->GenerateVideoFromText("waves", c.opts));
    ASSERT_TRUE(got) << got.error().message();
    expectSavedWithReceipt(*got, "veo_");
    EXPECT_EQ(readAll(*got), media().mp4);

    auto all = fake.requests();
    // The fake's list spans all cases, so only the requests added since before belong to this one.
    std::vector<testsupport::RecordedRequest> mine(all.begin() + static_cast<long>(before), all.end());
    // The submit and at least one poll. A download comes on top where the video was given as an
    // address.
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[0].path, "/v1beta/models/" + c.wantModel + ":predictLongRunning");
    EXPECT_EQ(mine[0].header("x-goog-api-key"), kKey);
    Json body = Json::parse(mine[0].body);
    EXPECT_EQ(body["parameters"], c.wantParameters);
    EXPECT_EQ(body["instances"][0]["prompt"], "waves");
    if (c.fromImage) {
      EXPECT_EQ(body["instances"][0]["image"]["mimeType"], "image/png");
      EXPECT_EQ(body["instances"][0]["image"]["bytesBase64Encoded"], base64Encode(media().png));
    }
    bool sawDownload = false;
    for (const auto& r : mine) {
      // Polls go to the API itself, so they carry the key, whatever the rule for the later
      // download is.
      if (r.path.find("/operations/") != std::string::npos) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("x-goog-api-key"), kKey);
      }
      // The first path is that of the other host, the second that of the API's own files. Which
      // one is asked depends on the delivery.
      if (r.path == "/download/video-1.mp4" || r.path == "/v1beta/files/video-1:download") {
        sawDownload = true;
        EXPECT_EQ(r.hasHeader("x-goog-api-key"), c.wantDownloadKey) << r.path;
      }
    }
    // An inline video must not lead to a download request.
    EXPECT_EQ(sawDownload, c.wantDownload);
    auto progress = events.named("genai:progress");
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress[0]["status"], "Submitting video generation request...");
    EXPECT_EQ(progress[1], (Json{{"status", "Video generation in progress..."}, {"percent", 15.0}, {"done", false}}));
    EXPECT_EQ(progress[2]["status"], "Generating video...");
    // The number of polls in between can vary, so the last two events are counted from the end.
    // The download status appears for inline videos too.
    EXPECT_EQ(progress[progress.size() - 2]["status"], "Downloading generated video...");
    EXPECT_EQ(progress.back(), (Json{{"status", "Done"}, {"percent", 100.0}, {"done", true}}));
  }
}

// A video address on the API's host but another port (here another server)
// is fetched without the key; so is one on any other Google host.
TEST_F(GenAI, TheKeyGoesOnlyToTheAPIsOwnOrigin) {
  // A second server on the same loopback host with its own port, which makes it another origin.
  GoogleFake other{media().png, media().mp4};
  {
    std::lock_guard lock(fake.m);
    fake.videoUri = other.origin() + "/v1beta/files/video-1:download?alt=media";
  }
  // Hides the fixture's service in this test. Being declared after other, it is destroyed before
  // that server.
  auto svc = makeService();
  auto got = note(svc->GenerateVideoFromText("waves", {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readAll(*got), media().mp4);
  auto downloads = other.requests();
  // The video really came from the second server, so the missing key header below was seen on an
  // actual request.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].path, "/v1beta/files/video-1:download");
  EXPECT_FALSE(downloads[0].hasHeader("x-goog-api-key"));

  const std::string api = "https://generativelanguage.googleapis.com/v1beta";
  struct Case {
    std::string address;
    // The key is allowed when scheme, host and port all match the API's. Leaving the port out
    // equals 443 for https. Port 8443, plain http, a sibling host and a host that only begins with
    // the API's name do not match.
    bool key;
  } cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/files/abc:download?alt=media", true},
      {"https://generativelanguage.googleapis.com:443/v1beta/files/abc:download", true},
      {"https://generativelanguage.googleapis.com:8443/v1beta/files/abc:download", false},
      {"http://generativelanguage.googleapis.com/v1beta/files/abc:download", false},
      {"https://storage.googleapis.com/someone-elses-bucket/video.mp4", false},
      {"https://attacker.googleapis.com/v1beta/files/abc:download", false},
      {"https://generativelanguage.googleapis.com.evil.example/v1beta/files/abc", false},
  };
  for (const auto& c : cases) {
    auto parts = net::parseURL(c.address);
    ASSERT_TRUE(parts) << c.address;
    EXPECT_EQ(genai::keyAllowedFor(api, *parts), c.key) << c.address;
  }
}

TEST_F(GenAI, VeoPollsRetryServerErrorsAndFailOnClientErrors) {
  {
    std::lock_guard lock(fake.m);
    // Two polls fail, two say not done and the next is done: 2 + 2 + 1 = 5, the number expected
    // below.
    fake.failingPolls = 2;
    fake.pollsBeforeDone = 2;
  }
  auto got = note(svc->GenerateVideoFromText("p", {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fake.pollCount(), 5);
  EXPECT_TRUE(logs.contains("[GenAI] Server error during poll (retrying): 500"));
  EXPECT_TRUE(logs.contains("[GenAI] Veo operation completed after 5 polls"));
  // A poll that is retried is logged but sends no error event, so the user sees nothing of it.
  EXPECT_THAT(events.named("genai:error"), IsEmpty());

  {
    std::lock_guard lock(fake.m);
    // A 403 would not go away by asking again, so it ends the job at once. The one event counted
    // below is its own, as the first job sent none.
    fake.pollReply = GoogleFake::Reply{403, R"({"error":{"code":403,"message":"no","status":"PERMISSION_DENIED"}})"};
  }
  auto denied = note(svc->GenerateVideoFromText("p", {}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "forbidden: no");
  EXPECT_EQ(events.named("genai:error").size(), 1u);
}

// Walks through the places where a job can fail: the submit, the operation's name, its result, the
// address of the video and the download.
TEST_F(GenAI, VeoFailures) {
  struct Case {
    const char* name;
    // An empty value leaves the fake's normal answer in place, so a case sets only the step it is
    // about.
    std::optional<GoogleFake::Reply> submit, poll, download;
    std::string videoUri;
    std::string want;
    size_t wantDownloads;
  };
  // The operation name and the video address come from the reply and are checked before they are
  // used, so those cases expect no download. The plain http case also shows that the error quotes
  // the address without its query.
  const Case cases[] = {
      {"no operation name", GoogleFake::Reply{200, "{}"}, {}, {}, "",
       "no operation name returned — video generation may not be available", 0},
      {"operation name that climbs", GoogleFake::Reply{200, R"({"name":"../../etc/x"})"}, {}, {}, "",
       "invalid operation name returned: \"../../etc/x\"", 0},
      {"operation name with a query", GoogleFake::Reply{200, R"({"name":"ops/1?alt=x"})"}, {}, {}, "",
       "invalid operation name returned: \"ops/1?alt=x\"", 0},
      {"operation error", {}, GoogleFake::Reply{200, R"({"done":true,"error":{"code":13,"message":"boom"}})"}, {}, "",
       "video generation failed: boom (code 13)", 0},
      {"filtered", {},
       GoogleFake::Reply{200, R"({"done":true,"response":{"generateVideoResponse":{"raiMediaFilteredCount":2,
         "raiMediaFilteredReasons":["violence","celebrity"]}}})"},
       {}, "", "video generation was filtered: violence; celebrity", 0},
      {"no samples", {}, GoogleFake::Reply{200, R"({"done":true,"response":{}})"}, {}, "",
       "video generation completed but no samples were returned", 0},
      {"no data", {}, GoogleFake::Reply{200, R"({"done":true,"response":{"generatedSamples":[{"video":{}}]}})"}, {}, "",
       "video generation completed but no video data was returned", 0},
      {"broken inline data", {}, GoogleFake::Reply{200, R"({"done":true,"response":{"generatedSamples":[{"video":{"encodedVideo":"@@"}}]}})"},
       {}, "", "failed to decode video data: illegal base64 data at input byte 0", 0},
      {"download status", {}, {}, GoogleFake::Reply{404, "gone", "text/plain"}, "", "video download failed with status 404", 1},
      {"empty download", {}, {}, GoogleFake::Reply{200, "", "video/mp4"}, "",
       "failed to read video data: the download was empty", 1},
      {"file address", {}, {}, {}, "file:///etc/passwd",
       "failed to create download request: unsupported video address \"file:///etc/passwd\"", 0},
      {"plain http elsewhere", {}, {}, {}, "http://example.invalid/v.mp4?key=x",
       "failed to download video: Get \"http://example.invalid/v.mp4\": plain http is only allowed to a loopback "
       "address; use https", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      // All of these are set anew for each case, so nothing of the case before stays in force.
      fake.submitReply = c.submit;
      fake.pollReply = c.poll;
      fake.downloadReply = c.download;
      fake.videoUri = c.videoUri;
      fake.pollsBeforeDone = 0;
    }
    size_t downloadsBefore = requestsTo(":download").size();
    auto got = note(svc->GenerateVideoFromText("p", {}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // Compares the increase, since the requests of earlier cases are still recorded.
    EXPECT_EQ(requestsTo(":download").size() - downloadsBefore, c.wantDownloads);
    EXPECT_THAT(savedFiles(), IsEmpty());
    if (fs::exists(outRoot)) {
      // A failed job must also remove the folder it may have made for its result.
      EXPECT_TRUE(fs::is_empty(outRoot)) << "a folder was left behind";
    }
  }
  // A model id that would change the request path never leaves the process.
  size_t before = fake.requests().size();
  VideoGenOpts bad;
  // Unknown ids are normally passed on, but this one would climb out of the models path.
  bad.model = "../files/x";
  EXPECT_EQ(note(svc->GenerateVideoFromText("p", bad)).error().message(), "unknown video model: \"../files/x\"");
  EXPECT_EQ(fake.requests().size(), before);
}

// Cancel in the middle of polling ends the job within a second, with no file.
TEST_F(GenAI, CancelMidPollAndTheJobLimit) {
  {
    std::lock_guard lock(fake.m);
    fake.pollsBeforeDone = 1000000;
  }
  // Replaces the fixture's service. A 100 ms interval gives the cancel a good chance to fall into
  // the wait between two polls.
  svc = makeService(20s, 100ms);
  std::atomic<bool> finished{false};
  // Starts as a failure with its own text, so a job that never stored a result cannot pass for a
  // cancelled one.
  Result<std::string> got = fail("not run");
  Clock::time_point cancelledAt;
  std::thread job([&] {
    got = svc->GenerateVideoFromText("p", {});
    finished = true;
  });
  // Two polls show that the job is past its submit and in the polling loop before it is cancelled.
  for (int i = 0; i < 500 && fake.pollCount() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(fake.pollCount(), 2);
  cancelledAt = Clock::now();
  svc->CancelGeneration();
  while (!finished && Clock::now() - cancelledAt < 5s) std::this_thread::sleep_for(2ms);
  auto took = Clock::now() - cancelledAt;
  job.join();
  EXPECT_LT(took, 1s);
  ASSERT_FALSE(got);
  // Added here and not through note() in the job's thread, because errors has no lock.
  errors.push_back(got.error().message());
  // Only the start is compared: the text differs depending on whether the cancel ended a wait or a
  // poll in flight.
  EXPECT_THAT(got.error().message(), StartsWith("video generation cancelled"));
  EXPECT_THAT(savedFiles(), IsEmpty());
  svc->CancelGeneration();  // nothing running: nothing happens

  // 400 ms is room for a few polls at 50 ms. Since the fake never reports an end, only the limit
  // can stop this job.
  svc = makeService(400ms, 50ms);
  auto limited = note(svc->GenerateVideoFromText("p", {}));
  ASSERT_FALSE(limited);
  // The limit can end the wait between polls or a poll in flight; each has its text.
  EXPECT_THAT(limited.error().message(),
              AnyOf(Eq("video generation cancelled or timed out"), Eq("video generation cancelled")));
  EXPECT_THAT(savedFiles(), IsEmpty());
}

// The first operation to finish must not take a later one's cancel handle
// with it; shutdown ends every operation still running.
TEST_F(GenAI, CancelHandleBelongsToTheLatestOperationAndShutdownEndsAll) {
  {
    std::lock_guard lock(fake.m);
    fake.pollsBeforeDone = 1000000;
    // Holds the image call at the fake until releaseImages(), so the test decides when the first
    // operation finishes.
    fake.stallImages = true;
  }
  svc = makeService(20s, 50ms);
  Result<std::vector<GenAIResult>> image = fail("not run");
  Result<std::string> video = fail("not run");
  std::atomic<bool> videoDone{false};
  std::thread first([&] { image = svc->GenerateImage("p", {}); });
  // The image request has arrived, so the image call is surely the earlier operation when the
  // video starts.
  ASSERT_TRUE(fake.waitForRequests(1));
  std::thread second([&] {
    video = svc->GenerateVideoFromText("p", {});
    videoDone = true;
  });
  // A poll shows that the video job is running and has become the latest operation before the
  // image is let go.
  for (int i = 0; i < 500 && fake.pollCount() < 1; ++i) std::this_thread::sleep_for(5ms);
  fake.releaseImages();
  first.join();
  ASSERT_TRUE(image) << image.error().message();
  // The end of the image call must not have ended the video as well.
  EXPECT_FALSE(videoDone);
  auto at = Clock::now();
  // The image operation is over, so this cancel has to reach the video. If the image had cleared
  // the handle on its way out, nothing would stop the video.
  svc->CancelGeneration();
  second.join();
  EXPECT_LT(Clock::now() - at, 1s);
  ASSERT_FALSE(video);
  errors.push_back(video.error().message());

  // Two jobs at once; shutdown ends both, and later calls are refused.
  Result<std::string> a = fail("not run"), b = fail("not run");
  // Polls of the first video are in the count already, so the wait below looks for two more than
  // this.
  int pollsBefore = fake.pollCount();
  std::thread ta([&] { a = svc->GenerateVideoFromText("p", {}); });
  std::thread tb([&] { b = svc->GenerateVideoFromText("p", {}); });
  for (int i = 0; i < 500 && fake.pollCount() < pollsBefore + 2; ++i) std::this_thread::sleep_for(5ms);
  at = Clock::now();
  // CancelGeneration serves the latest operation, while shutdown has to end both jobs. They must
  // return within the same second.
  ASSERT_TRUE(svc->ServiceShutdown());
  ta.join();
  tb.join();
  EXPECT_LT(Clock::now() - at, 1s);
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  auto after = note(svc->GenerateImage("p", {}));
  ASSERT_FALSE(after);
  // A call after shutdown gives the same kind of text as a cancelled one, not an error about the
  // service's state.
  EXPECT_EQ(after.error().message(), "image generation cancelled");
}

// Checks the small functions behind the flows directly, without a server.
TEST(GenAIHelpers, TablesOfTheFlows) {
  struct Alias {
    const char* given;
    const char* used;
  };
  // Old and short names lead to the current models, and an empty name to the default. The match is
  // case-sensitive: "Veo-3" is no alias and passes unchanged, like any other unknown name.
  const Alias aliases[] = {{"", "veo-3.1-generate-preview"},          {"veo2", "veo-3.1-generate-preview"},
                           {"veo-3", "veo-3.1-generate-preview"},     {"veo-3.0-generate-001", "veo-3.1-generate-preview"},
                           {"veo3.1_fast", "veo-3.1-fast-generate-preview"}, {"veo-3.1-lite", "veo-3.1-lite-generate-preview"},
                           {"Veo-3", "Veo-3"},                        {"custom", "custom"}};
  for (const auto& a : aliases) EXPECT_EQ(genai::resolveVeoModel(a.given), a.used) << a.given;

  EXPECT_EQ(genai::imageMimeFromPath("/a/b.jpg"), "image/jpeg");
  EXPECT_EQ(genai::imageMimeFromPath("/a/b.jpeg"), "image/jpeg");
  EXPECT_EQ(genai::imageMimeFromPath("/a/b.webp"), "image/webp");
  EXPECT_EQ(genai::imageMimeFromPath("/a/b.JPG"), "image/jpeg");
  EXPECT_EQ(genai::imageMimeFromPath("/a.jpg/b"), "image/png");
  EXPECT_EQ(genai::imageMimeFromPath("C:\\x.jpg\\b"), "image/png");

  // Progress starts at 15 and gains 80/60 with each poll: about 16.3 after the first, 55 after 30
  // and 95 after 60. It then stays at 95, because 100 is kept for the saved result.
  EXPECT_DOUBLE_EQ(genai::pollPercent(1), 15.0 + 80.0 / 60.0);
  EXPECT_DOUBLE_EQ(genai::pollPercent(60), 95.0);
  EXPECT_DOUBLE_EQ(genai::pollPercent(61), 95.0);

  EXPECT_TRUE(genai::validOperationName("models/veo-3.1-generate-preview/operations/abc_123.x"));
  // The name becomes part of a request path, so whatever could lead elsewhere is refused: an empty
  // name, a leading slash, "..", a query, a space, a backslash, a scheme or percent escapes.
  for (const char* bad : {"", "/models/x", "models/../x", "a?b", "a b", "a\\b", "http://x/y", "a%2e%2e"})
    EXPECT_FALSE(genai::validOperationName(bad)) << bad;

  // The model lists need neither preferences nor the second service, so null pointers are enough
  // here.
  GenAIService svc(nullptr, nullptr, {});
  auto images = svc.GetAvailableImageModels();
  ASSERT_EQ(images.size(), 5u);
  // The order is part of the check: the first image model listed is also the default of
  // GenerateImage.
  EXPECT_EQ(images[0].id, "gemini-3.1-flash-image");
  EXPECT_TRUE(images[0].supportsEdit);
  EXPECT_EQ(images[4].id, "imagen-4.0-fast-generate-001");
  EXPECT_EQ(images[2].maxResults, 4);
  auto videos = svc.GetAvailableVideoModels();
  ASSERT_EQ(videos.size(), 4u);
  EXPECT_EQ(videos[0].id, "gemini-omni-flash");
  EXPECT_EQ(videos[0].durations, (std::vector<int64_t>{4, 6, 8, 10}));
  EXPECT_EQ(videos[3].id, "veo-3.1-lite-generate-preview");
}

}  // namespace
}  // namespace rv
