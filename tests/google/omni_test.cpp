// Omni generation and editing against the loopback stand-in of the API:
// a conversation of three turns with its files and receipts, request shapes,
// reference checks, the polling failure budget, the job limit, cancel,
// provider errors on both event channels, the avatar and deleting a
// conversation's videos (never anything outside the Omni folder).

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/hash.h"
#include "core/log.h"
#include "core/utf8.h"
#include "google/genai_service.h"
#include "prefs/preferences_service.h"
#include "prefs/prefs_test_support.h"
#include "provenance/provenance.h"
#include "support/events.h"
#include "support/fixtures.h"
#include "support/google_fake.h"
#include "support/log_capture.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using rv::testsupport::EventRecorder;
using rv::testsupport::GoogleFake;
using rv::testsupport::readAll;
using rv::testsupport::RecordedRequest;
using rv::testsupport::TempDir;
using rv::testsupport::writeText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Poll = GoogleFake::OmniPoll;

// A distinctive value, so that a plain substring search in TearDown finds the key wherever it
// turns up in a request or a log line.
constexpr const char* kOmniKey = "AIzaOMNI-CANARY-55555";

// Built on first use and then shared by the tests of this process. The fixture hands its first
// clip to the fake, and the order of bytes matters: the n-th turn of a conversation is expected to
// return bytes[n].
testsupport::OmniClips& clips() {
  static testsupport::OmniClips c;
  return c;
}

// The mask drops the file type but keeps setuid, setgid and sticky next to the nine permission
// bits, so comparing with 0600 also fails if one of those is set. If stat fails, the test is
// marked failed and the zeroed struct yields 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Member order matters here. tmp comes first because omniDir and store are built from it, and svc
// comes after prefs and fake because it borrows a raw pointer to prefs and talks to the fake;
// members are destroyed in reverse order.
struct Omni : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<rvtest::FakeSecretStore> secrets = std::make_shared<rvtest::FakeSecretStore>();
  std::unique_ptr<PreferencesService> prefs;
  GoogleFake fake{clips().png, clips().bytes[0]};
  EventRecorder events;
  testsupport::LogCapture logs;
  std::unique_ptr<GenAIService> svc;
  std::string omniDir = tmp.file("data/omni");
  std::string store = tmp.file("data/omni-conversations.json");

  void SetUp() override {
    secrets->put("google", kOmniKey);
    prefs = std::make_unique<PreferencesService>(nullptr, PreferencesService::Options{tmp.sub("data"), secrets});
    ASSERT_TRUE(prefs->ServiceStartup(Context::background()));
    svc = makeService();
    // The test and the fake share these scripted fields, so each write to them in these tests is
    // made while holding fake.m. Keep the scope short, since the fake needs the same mutex.
    std::lock_guard lock(fake.m);
    fake.omniVideos = clips().bytes;
  }
  void TearDown() override {
    // The service goes first, so that whatever it sends or logs while shutting down is covered by
    // the checks below as well.
    svc.reset();
    // The key only ever in its header, and only to the API's own host.
    for (const auto& r : fake.requests()) {
      EXPECT_THAT(r.target, Not(HasSubstr(kOmniKey)));
      EXPECT_THAT(r.body, Not(HasSubstr(kOmniKey)));
      // The header name is compared exactly: the key under any other name or spelling counts as a
      // leak.
      for (const auto& [name, value] : r.headers)
        if (name != "x-goog-api-key") EXPECT_THAT(value, Not(HasSubstr(kOmniKey))) << name;
      // Here the header must be missing altogether; an empty or different value under that name
      // would fail too.
      if (r.header("Host").starts_with("localhost")) EXPECT_FALSE(r.hasHeader("x-goog-api-key")) << r.target;
    }
    for (const auto& l : logs.all()) EXPECT_THAT(l, Not(HasSubstr(kOmniKey)));
  }

  // Each service built here uses the same store and video folder, so a test can replace svc and
  // still see the conversations made before. The 10 ms poll interval lets plans of many polls
  // finish quickly, and the job limit ends a job that would otherwise poll on.
  std::unique_ptr<GenAIService> makeService(std::chrono::milliseconds jobLimit = 20s) {
    GenAIServiceOptions o;
    o.apiBase = fake.base();
    o.outputRoot = tmp.file("generated");
    o.pollInterval = 10ms;
    o.omniJobLimit = jobLimit;
    o.omniStorePath = store;
    o.omniDir = omniDir;
    return std::make_unique<GenAIService>(prefs.get(), nullptr, o);
  }
  // Replaces the script of poll answers, one entry per poll. Once it is used up, the next poll
  // gets the finished operation, so a plan of two NotDone entries takes three polls.
  void plan(std::vector<Poll> p) {
    std::lock_guard lock(fake.m);
    fake.omniPlan = std::move(p);
  }
  // The colon after the model name matches both the generate and the edit call, while polls and
  // downloads are left out. Tests count these to show whether a refused request was really held
  // back.
  std::vector<RecordedRequest> submits() const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake.requests())
      if (r.method == "POST" && r.path.find("gemini-omni-flash:") != std::string::npos) out.push_back(r);
    return out;
  }
  // The folder may not have been created yet, and the directory iterator would throw on a missing
  // path. Receipts are not counted, as their names end in .json.
  size_t videosOnDisk() const {
    if (!fs::exists(omniDir)) return 0;
    size_t n = 0;
    for (const auto& f : fs::recursive_directory_iterator(omniDir))
      if (f.is_regular_file() && f.path().extension() == ".mp4") ++n;
    return n;
  }
  // Files go to refs, a sibling of data and therefore outside the Omni folder. The deletion test
  // depends on that.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = tmp.file("refs/" + name);
    writeText(p, bytes);
    return p;
  }
};

// Checks one saved video together with the receipt beside it. The ASSERT on the receipt guards the
// dereferences below it, but it returns from this helper only, and the calling test carries on.
void expectOmniVideo(const std::string& path, const std::string& omniDir, const std::string& bytes) {
  SCOPED_TRACE(path);
  EXPECT_THAT(path, StartsWith(omniDir + "/Google Gemini Omni-"));
  EXPECT_EQ(readAll(path), bytes);
  EXPECT_TRUE(testsupport::ffprobeDecodes(path));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(fs::path(path).parent_path()), 0700u);
  auto receipt = provenance::parseMediaReceipt(readAll(path + ".provenance.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->ai_origin, "Google Gemini Omni");
  EXPECT_EQ(receipt->operation, "provider response saved byte-for-byte");
  EXPECT_EQ(receipt->credentials, "unsigned local record; embedded provider credentials and watermarks not verified");
  // The hash is taken over the clip the fake handed out, so the receipt has to describe the bytes
  // as delivered and not a processed copy.
  EXPECT_EQ(receipt->output_sha256, sha256Hex(bytes));
  // This holds for the first turn of a conversation as well, which did send an image reference:
  // references are not listed as sources.
  EXPECT_TRUE(receipt->sources.empty());
}

// Each of the three turns is delivered in a different way and with a different declared type, so
// the order of the blocks below matters: every edit builds on the video saved by the turn before
// it.
TEST_F(Omni, AConversationOfThreeTurns) {
  std::string image = file("face.jpg", clips().png);
  plan({Poll::NotDone, Poll::NotDone});
  auto first = svc->GenerateOmniVideo(
      {"a violinist on a roof", {{"image", image, ""}, {"text", "", "golden hour"}}, 6, "16:9", "rain", false, ""});
  // The streamed part is evaluated only when the check fails, so error() is not touched on a
  // result that holds a value. The same pattern is used throughout these tests.
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(first->conversationId, StartsWith("conv_"));
  EXPECT_EQ(first->turnIndex, 0);
  EXPECT_EQ(first->mimeType, "video/mp4");
  expectOmniVideo(first->filePath, omniDir, clips().bytes[0]);
  EXPECT_EQ(modeOf(omniDir), 0700u);

  {
    std::lock_guard lock(fake.m);
    fake.omniDelivery = GoogleFake::OmniDelivery::Inline;
    // With no type declared by the provider, the result is still expected to say video/mp4.
    fake.omniMime = "";
  }
  auto second = svc->EditOmniVideo({first->conversationId, "make the violin invisible"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->turnIndex, 1);
  EXPECT_EQ(second->mimeType, "video/mp4");
  expectOmniVideo(second->filePath, omniDir, clips().bytes[1]);
  {
    std::lock_guard lock(fake.m);
    fake.omniDelivery = GoogleFake::OmniDelivery::UriOtherHost;
    fake.omniMime = "video/webm";
  }
  auto third = svc->EditOmniVideo({first->conversationId, "over the shoulder"});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->turnIndex, 2);
  EXPECT_EQ(third->mimeType, "video/webm");
  expectOmniVideo(third->filePath, omniDir, clips().bytes[2]);

  // What was sent: the generation with its references and parameters, each
  // edit with the conversation's id and the previous turn's video first.
  auto sent = submits();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/v1beta/models/gemini-omni-flash:predictLongRunning");
  EXPECT_EQ(sent[1].path, "/v1beta/models/gemini-omni-flash:editVideoLongRunning");
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("x-goog-api-key"), kOmniKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  Json gen = Json::parse(sent[0].body);
  // The prompt comes first and the references follow in the order of the request, here text,
  // image, text. The indexes below rely on it.
  Json parts = gen["instances"][0]["contents"][0]["parts"];
  EXPECT_EQ(gen["instances"][0]["contents"][0]["role"], "user");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (Json{{"text", "a violinist on a roof"}}));
  // The type follows the .jpg extension; the bytes in the file are a PNG and go out unchanged.
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(*base64Decode(parts[1]["inlineData"]["data"].get<std::string>()), clips().png);
  EXPECT_EQ(parts[2], (Json{{"text", "golden hour"}}));
  // Comparing the whole object also fails on a parameter that was added, which checks of single
  // fields would miss.
  EXPECT_EQ(gen["parameters"],
            (Json{{"aspectRatio", "16:9"}, {"durationSeconds", 6}, {"personGeneration", "allow_adult"},
                  {"negativePrompt", "rain"}}));
  // Request i must carry the video of turn i - 1: the second edit (i = 2) sends bytes[1], the
  // result of the first edit, and not the original bytes[0].
  for (int i : {1, 2}) {
    Json edit = Json::parse(sent[i].body);
    EXPECT_EQ(edit["instances"][0]["conversationId"], first->conversationId);
    Json ep = edit["instances"][0]["contents"][0]["parts"];
    // Instruction, previous video, then the image and text references of the first turn, which the
    // edit request itself did not name.
    ASSERT_EQ(ep.size(), 4u);
    EXPECT_EQ(ep[0]["text"], i == 1 ? "make the violin invisible" : "over the shoulder");
    EXPECT_EQ(ep[1]["inlineData"]["mimeType"], "video/mp4");
    EXPECT_EQ(*base64Decode(ep[1]["inlineData"]["data"].get<std::string>()), clips().bytes[i - 1]);
    EXPECT_EQ(ep[2]["inlineData"]["mimeType"], "image/jpeg");
    EXPECT_EQ(ep[3], (Json{{"text", "golden hour"}}));
    // Edits keep the conversation's format and never send a negative prompt.
    EXPECT_EQ(edit["parameters"], (Json{{"aspectRatio", "16:9"}, {"durationSeconds", 6}, {"personGeneration", "allow_adult"}}));
  }

  // The history.
  auto list = svc->ListOmniConversations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const OmniConversation& conv = (*list)[0];
  EXPECT_EQ(conv.prompt, "a violinist on a roof");
  EXPECT_EQ(conv.aspectRatio, "16:9");
  EXPECT_EQ(conv.durationSec, 6);
  // turns is optional and stays unset for a conversation that has no finished turn, so it has to
  // be checked before it is dereferenced.
  ASSERT_TRUE(conv.turns);
  ASSERT_EQ(conv.turns->size(), 3u);
  EXPECT_EQ((*conv.turns)[1].prompt, "make the violin invisible");
  EXPECT_EQ((*conv.turns)[2].resultPath, third->filePath);

  // Events: phases in order, one turn-complete per turn, done exactly at the end.
  auto progress = events.named("omni:progress");
  std::vector<std::string> phases;
  for (const auto& e : progress) {
    EXPECT_EQ(e["conversationId"], first->conversationId);
    EXPECT_EQ(e["message"], e["status"]);
    EXPECT_EQ(e["done"].get<bool>(), e["phase"] == "done");
    // Repeated events of one phase collapse into a single entry, so the number of polls does not
    // change the list. A phase that returns later, as in the next turn, is added again.
    if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
  }
  std::vector<std::string> oneTurn = {"preparing", "submitting", "generating", "polling", "downloading", "done"};
  ASSERT_GE(phases.size(), 6u);
  // Only the first six entries belong to the first turn; the two edits append their own phases
  // after them.
  EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 6), oneTurn);
  EXPECT_EQ(progress[3]["message"], "Gemini Omni is generating your video... (0s)");
  // 15 + 80.0 / 60 is about 16.33. The decimal point matters: 80 / 60 in integers would give 1 and
  // an expected value of 16.
  EXPECT_DOUBLE_EQ(progress[3]["percent"].get<double>(), 15 + 80.0 / 60);
  auto complete = events.named("omni:turn-complete");
  ASSERT_EQ(complete.size(), 3u);
  EXPECT_EQ(complete[2], (Json{{"conversationId", first->conversationId}, {"turnIndex", 2}, {"resultPath", third->filePath}}));
  EXPECT_TRUE(events.named("omni:error").empty());
  EXPECT_TRUE(logs.contains("[Omni] Created conversation " + first->conversationId + " with initial turn -> "));
  EXPECT_TRUE(logs.contains("[Omni] Appended edit turn 2 to conversation " + first->conversationId));

  // A fresh generation into the same conversation adds a turn.
  auto fourth = svc->GenerateOmniVideo({"again", {}, 0, "", "", false, first->conversationId});
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_EQ(fourth->turnIndex, 3);
  // A duration of 0 in the request is sent as 10. The 6 seconds stored with the conversation are
  // not taken over by a new generation, unlike by an edit.
  EXPECT_EQ(Json::parse(submits().back().body)["parameters"]["durationSeconds"], 10);

  // Deleting removes the record and its videos.
  ASSERT_EQ(videosOnDisk(), 4u);
  ASSERT_TRUE(svc->DeleteOmniConversation(first->conversationId));
  EXPECT_EQ(svc->ListOmniConversations()->size(), 0u);
  EXPECT_EQ(videosOnDisk(), 0u);
  // The receipt has to go together with its video; videosOnDisk would not notice one left behind.
  EXPECT_FALSE(fs::exists(first->filePath + ".provenance.json"));
}

// Runs good and bad requests through one service. A refused one must send nothing and raise
// exactly one omni:error, and the two accepted ones are then inspected by their position in
// submits(), so their order in the table matters.
TEST_F(Omni, NormalisedValuesAndTheReferenceChecks) {
  std::string img = file("a.png", clips().png);
  std::string webp = file("b.webp", clips().png);
  std::string voice = file("v.m4a", "voice-bytes");
  std::string clip = file("c.mov", clips().bytes[0]);
  std::string empty = file("empty.png", "");
  std::string big = tmp.file("refs/huge.png");
  std::string warn = tmp.file("refs/large.mp3");
  writeText(big, "");
  // Growing an empty file gives it its size without building the content in memory. 21 * 1024 *
  // 1024 bytes must be reported as 21.0 MB, so the message counts in units of 1024 * 1024; in
  // millions it would read 22.0.
  fs::resize_file(big, 21 * 1024 * 1024);
  writeText(warn, "");
  fs::resize_file(warn, 6 * 1024 * 1024);

  struct Case {
    const char* name;
    OmniGenerateRequest req;
    std::string wantError;  // empty: succeeds
  };
  // One more than the limit. All six entries name the same file, so repeated references are
  // counted each time.
  std::vector<OmniReference> six(6, OmniReference{"image", img, ""});
  // Seven references in all but only five images: the limit applies to images, so the voice and
  // the video must still be accepted.
  std::vector<OmniReference> fivePlus(5, OmniReference{"image", webp, ""});
  fivePlus.push_back({"audio", voice, ""});
  fivePlus.push_back({"video", clip, ""});
  const Case cases[] = {
      {"nothing to go on", {"", {}, 5, "", "", false, ""}, "Omni requires either a prompt or at least one reference"},
      {"six images", {"p", six, 5, "", "", false, ""}, "Omni accepts at most 5 image references (got 6)"},
      {"no path", {"p", {{"audio", "", ""}}, 5, "", "", false, ""}, "audio reference has no file path"},
      {"missing", {"p", {{"video", tmp.file("refs/gone.mp4"), ""}}, 5, "", "", false, ""},
       "video reference does not exist: " + tmp.file("refs/gone.mp4")},
      {"empty file", {"p", {{"image", empty, ""}}, 5, "", "", false, ""}, "image reference is empty: " + empty},
      {"21 MiB", {"p", {{"image", big, ""}}, 5, "", "", false, ""},
       "image reference huge.png is 21.0 MB — exceeds the 20 MB inline limit; trim or compress before uploading"},
      {"five images, voice and video", {"", fivePlus, 0, "", "", false, ""}, ""},
      {"6 MiB with a warning, duration 12", {"p", {{"audio", warn, ""}, {"mystery", voice, ""}}, 12, "1:1", "", false, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = submits().size();
    // Without this the errors of earlier cases would add up and the check for exactly one event
    // would fail.
    events.clear();
    auto r = svc->GenerateOmniVideo(c.req);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(submits().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.wantError);
    EXPECT_EQ(submits().size(), before) << "nothing may be sent";
    auto errs = events.named("omni:error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["message"], c.wantError);
  }
  auto sent = submits();
  ASSERT_EQ(sent.size(), 2u);
  Json five = Json::parse(sent[0].body);
  Json parts = five["instances"][0]["contents"][0]["parts"];
  // One prompt, five images, the voice and the video make 8, which puts the voice at index 6 and
  // the video at 7.
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[0], (Json{{"text", ""}}));  // present even when the prompt is empty
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/webp");
  EXPECT_EQ(parts[6]["inlineData"]["mimeType"], "audio/mp4");
  EXPECT_EQ(parts[7]["inlineData"]["mimeType"], "video/quicktime");
  // The request left the duration at 0 and the aspect ratio empty, so both values checked here are
  // defaults.
  EXPECT_EQ(five["parameters"]["durationSeconds"], 10);
  EXPECT_EQ(five["parameters"]["aspectRatio"], "9:16");
  EXPECT_FALSE(five["parameters"].contains("negativePrompt"));
  Json warned = Json::parse(sent[1].body);
  // Asked for 12, sent as 10: too long a duration is brought down and not refused.
  EXPECT_EQ(warned["parameters"]["durationSeconds"], 10);
  EXPECT_EQ(warned["instances"][0]["contents"][0]["parts"].size(), 2u);  // the unknown kind is skipped
  EXPECT_TRUE(logs.contains("[Omni] Warning: audio reference large.mp3 is 6.0 MB; the API may reject very large inline payloads"));
  EXPECT_TRUE(logs.contains("[Omni] Skipping unknown reference kind: \"mystery\""));

  // Checks that fail after the conversation exists leave it without turns.
  auto list = svc->ListOmniConversations();
  ASSERT_TRUE(list);
  // The other five refusals happen before a record is written, while the size limit is checked
  // after it. Moving either check to the other side of that step changes this count.
  EXPECT_EQ(list->size(), 3u);  // the two that succeeded and the 21 MiB one
}

// Calls the function directly with paths that need not exist, as only the text of the path counts.
// Upper-case extensions match, a dot in a folder name (/a.mp3/v) is no extension, and an unknown
// extension falls back by kind: audio/wav for audio, video/mp4 for video.
TEST_F(Omni, MimeTypesByKindAndExtension) {
  struct Case {
    const char* kind;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"audio", "/a/v.mp3", "audio/mpeg"}, {"audio", "/a/v.ogg", "audio/ogg"},   {"audio", "/a/v.aac", "audio/mp4"},
      {"audio", "/a/v.m4a", "audio/mp4"},  {"audio", "/a/v.MP3", "audio/mpeg"},   {"audio", "/a.mp3/v", "audio/wav"},
      {"image", "/i.gif", "image/gif"},    {"image", "/i.jpeg", "image/jpeg"},   {"image", "/i.webp", "image/webp"},
      {"image", "/i.JPG", "image/jpeg"},   {"video", "/v.mov", "video/quicktime"}, {"video", "/v.webm", "video/webm"},
      {"video", "/v.mkv", "video/mp4"},    {"text", "/t.txt", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(genai::omniGuessMime(c.kind, c.path), c.want) << c.kind << " " << c.path;
}

// Five failed polls in a row end the job, and any answer that is not a failure starts the count
// again. In the second case four drops are followed by NotDone, then four more failures, and the
// tenth poll finds the video.
TEST_F(Omni, ThePollingFailureBudget) {
  struct Case {
    const char* name;
    std::vector<Poll> plan;
    std::string wantPrefix;  // empty: succeeds
  };
  // Dropped connections and server errors share one count: the third case mixes them, and the
  // fifth failure decides which of the two messages is given.
  const Case cases[] = {
      {"five transport failures", {Poll::Drop, Poll::Drop, Poll::Drop, Poll::Drop, Poll::Drop},
       "Omni polling failed 5 times in a row, giving up. Last error: "},
      {"four failures then not done resets the count",
       {Poll::Drop, Poll::Drop, Poll::Drop, Poll::Drop, Poll::NotDone, Poll::Drop, Poll::ServerError, Poll::Drop,
        Poll::Drop},
       ""},
      {"five server errors", {Poll::ServerError, Poll::ServerError, Poll::Drop, Poll::ServerError, Poll::ServerError},
       "Omni server returned HTTP 503 on 5 consecutive polls"},
      {"replies that do not decode reset the count",
       {Poll::Drop, Poll::Drop, Poll::Drop, Poll::Drop, Poll::Garbage, Poll::Drop, Poll::Drop, Poll::Drop, Poll::Drop},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan(c.plan);
    auto r = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
    // The count is that of this one generation. A plan that ends in success needs one extra poll
    // to fetch the result, so nine entries make 10; five failures must stop at 5 without another
    // try.
    EXPECT_EQ(fake.omniPollCount(), static_cast<int>(c.plan.size()) + (c.wantPrefix.empty() ? 1 : 0));
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith(c.wantPrefix));
    }
  }
  EXPECT_TRUE(logs.contains("[Omni] Poll error 5/5 (will retry): "));
  EXPECT_TRUE(logs.contains("[Omni] Server error during poll 5/5 (HTTP 503, retrying): "));
  EXPECT_TRUE(logs.contains("[Omni] Failed to parse poll response (retrying): "));
}

// omni:error is raised for each failure, whereas genai:error comes only with the HTTP failures,
// 403 on submit and 404 on a poll. Errors described inside a 200 reply stay on the Omni channel.
TEST_F(Omni, ProviderFailuresReachBothChannels) {
  struct Case {
    const char* name;
    std::optional<GoogleFake::Reply> submit;
    std::optional<GoogleFake::Reply> done;
    std::string wantError;
    std::string wantGenaiCode;  // empty: no genai:error
  };
  const Case cases[] = {
      {"submit 403", GoogleFake::Reply{403, R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})"},
       {}, "forbidden: denied", "FORBIDDEN"},
      {"no operation name", GoogleFake::Reply{200, "{}"}, {},
       "Gemini Omni did not return an operation name — the gemini-omni-flash model may not yet be available via the "
       "public API. Check status at https://ai.google.dev/gemini-api/docs/models and ensure your project has access",
       ""},
      {"a hostile operation name", GoogleFake::Reply{200, R"({"name":"../../etc/passwd"})"}, {},
       "invalid operation name returned: \"../../etc/passwd\"", ""},
      {"operation error", {}, GoogleFake::Reply{200, R"({"done":true,"error":{"code":3,"message":"unsafe","status":"INVALID_ARGUMENT"}})"},
       "Omni generation failed: unsafe (code 3, INVALID_ARGUMENT)", ""},
      {"no samples", {}, GoogleFake::Reply{200, R"({"done":true,"response":{}})"},
       "Omni completed but no video samples were returned (the prompt may have been blocked by safety filters)", ""},
      {"empty sample", {}, GoogleFake::Reply{200, R"({"done":true,"response":{"generatedSamples":[{"video":{}}]}})"},
       "Omni completed but no video data was returned", ""},
      {"poll 404", {}, GoogleFake::Reply{404, R"({"error":{"code":404,"message":"gone","status":"NOT_FOUND"}})"},
       "model not available (HTTP 404): gone — the requested model may not yet be exposed via the public Gemini API",
       "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.m);
      // Both replies are set in every round, so that an empty one clears what the previous case
      // left behind.
      fake.omniSubmitReply = c.submit;
      fake.omniDoneReply = c.done;
    }
    events.clear();
    auto r = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.wantError);
    auto omniErrors = events.named("omni:error");
    ASSERT_EQ(omniErrors.size(), 1u);
    EXPECT_EQ(omniErrors[0]["message"], c.wantError);
    // The conversation is made before the submit, so even a refused submit has an id to report.
    EXPECT_THAT(omniErrors[0]["conversationId"].get<std::string>(), StartsWith("conv_"));
    auto genaiErrors = events.named("genai:error");
    if (c.wantGenaiCode.empty()) {
      EXPECT_TRUE(genaiErrors.empty());
    } else {
      ASSERT_EQ(genaiErrors.size(), 1u);
      EXPECT_EQ(genaiErrors[0]["code"], c.wantGenaiCode);
    }
  }
  EXPECT_EQ(videosOnDisk(), 0u);
}

TEST_F(Omni, ReplyTextInLogsAndErrorsIsCutValidUtf8) {
  // The single stray byte shifts every two-byte é to an odd offset. Letter 250 then covers bytes
  // 499 and 500, so a plain cut after 500 bytes would split it.
  std::string body = "\xff";
  for (int i = 0; i < 700; ++i) body += "\xc3\xa9";  // é, two bytes each
  {
    std::lock_guard lock(fake.m);
    fake.omniSubmitReply = GoogleFake::Reply{502, body, "text/html"};
  }
  auto r = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
  ASSERT_FALSE(r);
  // Text that is already valid comes through sanitizeUtf8 unchanged, so comparing a string with
  // its sanitized form tests its validity.
  EXPECT_EQ(sanitizeUtf8(r.error().message()), r.error().message());
  const std::string tag = "[Omni] Submit failed with HTTP 502: ";
  std::string line;
  // Keeps the text after the tag; if several lines match, the last one wins.
  for (const auto& l : logs.all())
    if (l.find(tag) != std::string::npos) line = l.substr(l.find(tag) + tag.size());
  // Has to stop the test here, because back() on an empty string is undefined.
  ASSERT_FALSE(line.empty());
  if (line.back() == '\n') line.pop_back();
  EXPECT_EQ(sanitizeUtf8(line), line);
  ASSERT_TRUE(line.ends_with("...(truncated)"));
  std::string kept = line.substr(0, line.size() - std::string("...(truncated)").size());
  // 500 bytes of the reply at a character boundary; the stray byte became U+FFFD.
  EXPECT_TRUE(kept.starts_with("\xef\xbf\xbd\xc3\xa9"));
  // One three-byte mark followed by two-byte letters always has an odd length, so 501 is the only
  // such size within these bounds: 3 + 249 * 2, made from the first 499 bytes of the reply.
  EXPECT_LE(kept.size(), 502u);
  EXPECT_GE(kept.size(), 500u);
}

// Three ways for a job to end without a video, run in this order because the last one deletes the
// key that the others need.
TEST_F(Omni, JobLimitCancelAndNoKey) {
  svc = makeService(400ms);
  // At 10 ms a poll this plan lasts at least 1000 seconds, so neither job below can finish by
  // itself: the first must hit its limit and the second must be cancelled.
  plan(std::vector<Poll>(100000, Poll::NotDone));
  auto limited = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "Omni generation timed out after 400ms");
  // The conversation was made before the submit and stays without turns; an
  // edit of it is refused.
  auto list = svc->ListOmniConversations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].turns);
  auto edit = svc->EditOmniVideo({(*list)[0].id, "x"});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message(), "conversation has no prior turns to edit — generate an initial video first");

  // A limit of 20 seconds is far above the one second allowed for cancelling, so a timeout cannot
  // pass for a cancel.
  svc = makeService(20s);
  // The wait below needs a new submit as well as three polls; polls left over from the timed-out
  // job must not satisfy it on their own.
  size_t before = submits().size();
  std::atomic<bool> finished{false};
  // Starts as an error with its own text, so a job that never ran cannot be mistaken for a
  // cancelled one. The thread writes it and it is read only after join().
  Result<OmniGenerateResult> cancelled = fail("not run");
  std::thread job([&] {
    cancelled = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
    finished = true;
  });
  while (submits().size() == before || fake.omniPollCount() < 3) std::this_thread::sleep_for(2ms);
  auto at = std::chrono::steady_clock::now();
  svc->CancelGeneration();
  while (!finished && std::chrono::steady_clock::now() - at < 10s) std::this_thread::sleep_for(2ms);
  // EXPECT and not ASSERT: leaving the test before join() would destroy a joinable thread, which
  // terminates the whole process.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
  job.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Omni generation cancelled");
  EXPECT_EQ(videosOnDisk(), 0u);

  // The service is kept as it is, so it has to notice the missing key at the time of the call and
  // not just when it is built.
  ASSERT_TRUE(secrets->Delete("google"));
  events.clear();
  auto noKey = svc->EditOmniVideo({"conv_1", "x"});
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "Google API key not configured — set it in Settings");
  EXPECT_EQ(events.named("omni:error"), (std::vector<Json>{{{"conversationId", "conv_1"}, {"message", noKey.error().message()}}}));
}

// The store is damaged while the job is polling, after the conversation was written and before its
// turn is added. The finished video must not be lost because of it.
TEST_F(Omni, AVideoWhoseTurnCannotBeRecordedIsStillReturned) {
  // Twenty polls at 10 ms leave the other thread about 200 ms to overwrite the store after the
  // second poll.
  plan(std::vector<Poll>(20, Poll::NotDone));
  std::thread spoiler([&] {
    while (fake.omniPollCount() < 2) std::this_thread::sleep_for(1ms);
    writeText(store, "{ spoiled", 0600);
  });
  auto r = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
  // Joined before the first ASSERT, for an early return with the thread still joinable would
  // terminate the process.
  spoiler.join();
  ASSERT_TRUE(r) << r.error().message();
  // -1 tells the caller that the video exists but has no place in the history.
  EXPECT_EQ(r->turnIndex, -1);
  expectOmniVideo(r->filePath, omniDir, clips().bytes[0]);
  auto errs = events.named("omni:error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["conversationId"], r->conversationId);
  EXPECT_THAT(errs[0]["message"].get<std::string>(),
              StartsWith("Saved video, but failed to persist conversation history: omni-conversations.json is corrupt: "));
  EXPECT_EQ(events.named("omni:turn-complete").size(), 1u);
  // A store that cannot be read is left as found and not replaced by a new one, so its content can
  // still be recovered by hand.
  EXPECT_EQ(readAll(store), "{ spoiled");
}

TEST_F(Omni, EditsNeedAConversationAndItsLastVideo) {
  auto first = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
  ASSERT_TRUE(first);
  struct Case {
    OmniEditTurn turn;
    std::string want;
  };
  const Case cases[] = {
      {{"", "x"}, "conversationId is required for edits"},
      {{first->conversationId, ""}, "edit instruction is required"},
      {{"conv_404", "x"}, "conversation conv_404 not found"},
  };
  for (const auto& c : cases) {
    auto r = svc->EditOmniVideo(c.turn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // An edit sends the previous video along, so the file itself is needed and the record alone is
  // not enough.
  fs::remove(first->filePath);
  auto gone = svc->EditOmniVideo({first->conversationId, "x"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "previous video for this conversation no longer exists on disk (" +
                                        first->filePath + ") — start a new conversation");
  // Just the first generation was sent; all four refused edits stopped before the network.
  EXPECT_EQ(submits().size(), 1u);
}

// The avatar needs both the flag in the request and the setting in the preferences. Its files are
// not kept as references of the conversation, so the edit does not send them again.
TEST_F(Omni, TheAvatarGoesWithGenerationsOnly) {
  std::string face = file("me.png", clips().png);
  std::string voice = file("me.ogg", "ogg-bytes");
  ASSERT_TRUE(prefs->SetOmniSettings({"", 0, true, face, voice}));
  auto first = svc->GenerateOmniVideo({"p", {}, 5, "", "", true, ""});
  ASSERT_TRUE(first) << first.error().message();
  auto edit = svc->EditOmniVideo({first->conversationId, "again"});
  ASSERT_TRUE(edit) << edit.error().message();
  auto sent = submits();
  ASSERT_EQ(sent.size(), 2u);
  Json content = Json::parse(sent[0].body)["instances"][0]["contents"][0];
  EXPECT_EQ(content["avatar"], true);
  // The prompt, then the face, then the voice, each with the type of its file extension.
  ASSERT_EQ(content["parts"].size(), 3u);
  EXPECT_EQ(content["parts"][1]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(content["parts"][2]["inlineData"]["mimeType"], "audio/ogg");
  Json editContent = Json::parse(sent[1].body)["instances"][0]["contents"][0];
  EXPECT_FALSE(editContent.contains("avatar"));
  EXPECT_EQ(editContent["parts"].size(), 2u);  // the instruction and the previous video
  // Not enabled: nothing attached even when asked.
  ASSERT_TRUE(prefs->SetOmniSettings({"", 0, false, face, voice}));
  ASSERT_TRUE(svc->GenerateOmniVideo({"p", {}, 5, "", "", true, ""}));
  EXPECT_FALSE(Json::parse(submits().back().body)["instances"][0]["contents"][0].contains("avatar"));
}

// Deletion has to judge where a recorded path really leads, and whether another conversation still
// uses the file, before it removes anything.
TEST_F(Omni, DeletingNeverRemovesAFileOutsideTheOmniFolder) {
  auto first = svc->GenerateOmniVideo({"p", {}, 5, "", "", false, ""});
  ASSERT_TRUE(first);
  // A record that names files elsewhere (edited by hand, or by anyone).
  std::string outside = file("keep.mp4", clips().bytes[0]);
  // Starts with the same prefix as a real video, but the dots lead out: the first .. returns to
  // data/omni, the next to data, the third to the temporary folder, and from there into refs.
  std::string sneaky = omniDir + "/Google Gemini Omni-x/../../../refs/keep.mp4";
  std::string viaLink = omniDir + "/Google Gemini Omni-viaLink";
  // This path has no dots at all, so it looks right until the link is resolved. The link can be
  // created here because the first generation has already made the Omni folder.
  fs::create_directory_symlink(tmp.file("refs"), viaLink);
  auto conv = getOmniConversation(store, first->conversationId);
  ASSERT_TRUE(conv);
  for (const auto& p : {outside, sneaky, viaLink + "/keep.mp4"}) conv->turns->push_back({1, "x", p, 1});
  // Written straight to the store file behind the service's back, so the delete below has to work
  // from what is on disk.
  ASSERT_TRUE(omniSave(store, *conv));
  // Another conversation still naming the first video keeps it.
  OmniConversation other = *conv;
  other.id = "conv_other";
  other.turns = std::vector<OmniConversationTurn>{{0, "x", first->filePath, 1}};
  ASSERT_TRUE(omniSave(store, other));

  ASSERT_TRUE(svc->DeleteOmniConversation(first->conversationId));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(readAll(outside), clips().bytes[0]);
  // conv_other still names this video, so the first delete must leave it. Once that conversation
  // is deleted too, nothing refers to the file and it goes.
  EXPECT_TRUE(fs::exists(first->filePath));
  ASSERT_TRUE(svc->DeleteOmniConversation("conv_other"));
  EXPECT_FALSE(fs::exists(first->filePath));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(logs.contains("[Omni] Leaving "));
}

}  // namespace
}  // namespace rv
