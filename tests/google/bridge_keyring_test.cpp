// Generation through the real `reelvane --headless`: the key stored in a real
// GNOME Keyring (ctest runs this inside with-keyring.sh), the API base pointed
// at a loopback stand-in of the provider, every call over the bridge and every
// event over the event stream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/hash.h"
#include "core/json.h"
#include "integration/reelvane_process.h"
#include "provenance/provenance.h"
#include "support/fixtures.h"
#include "support/google_fake.h"
#include "support/signed_output.h"

namespace {

namespace fs = std::filesystem;
using rv::Json;
using rv::testsupport::GoogleFake;
using rv::testsupport::readAll;
using rvtest::ReelvaneProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The tests search for this text with plain substring matches in requests, logs, events, replies
// and files, so it has to stay distinctive enough not to turn up there by chance.
constexpr const char* kKey = "AIzaBRIDGE-CANARY-9876543210";

// Runs one reelvane process and talks to it over two connections: cli makes the calls, and a
// client inside the reader thread gathers the event stream into events. The lock mu guards events
// alone. cli and replies have no lock, so a thread that calls in the background opens its own
// client.
class App {
public:
  explicit App(const std::string& apiBase, std::vector<std::string> env = {})
      : proc(withBase(apiBase, std::move(env))), cli("127.0.0.1", proc.port) {
    // A generation call is answered when its job has ended, and a Veo job waits seconds before its
    // first poll, so the client must bear a long silence.
    cli.set_read_timeout(120, 0);
    // Started in the constructor body rather than the initialiser list: the thread uses mu, cv,
    // events and stopping, which are declared after reader and exist only by now.
    reader = std::thread([this] {
      httplib::Client sse("127.0.0.1", proc.port);
      sse.set_read_timeout(120, 0);
      // A chunk can end in the middle of an event, so the raw text is appended and later searched
      // as a whole.
      sse.Get("/_bridge/events", {{"Cookie", proc.cookie()}}, [this](const char* data, size_t len) {
        std::lock_guard lock(mu);
        events.append(data, len);
        cv.notify_all();
        // The flag is looked at only when a chunk arrives, so it cannot end a silent stream by
        // itself. The end of the process does that.
        return !stopping.load();
      });
    });
    // The gate must open only once the stream is there to see the events:
    // announce readiness until the stream shows the FFmpeg status each
    // announcement releases, however slowly the stream connects.
    for (int i = 0; i < 100 && count("event: ffmpeg:status") == 0; ++i) {
      // Each round posts once and then waits up to 100 ms for the status, so 100 rounds give the
      // stream about ten seconds to connect.
      auto r = cli.Post("/_bridge/ready", {{"Cookie", proc.cookie()}}, R"({"window":"main"})", "application/json");
      if (!r || r->status != 200) throw std::runtime_error("ready failed");
      std::unique_lock lock(mu);
      // The predicate searches events directly because mu is held here. count() would lock the
      // same mutex a second time.
      cv.wait_for(lock, 100ms, [&] { return events.find("event: ffmpeg:status") != std::string::npos; });
    }
    // The loop also ends when its rounds run out, so this check tells a late stream from a ready
    // one.
    if (count("event: ffmpeg:status") == 0) throw std::runtime_error("the event stream never opened");
  }
  ~App() {
    // The order matters: set the flag, stop the process so that the stream ends, then join.
    // Joining first could hang on a quiet stream until its read timeout. After a test that has
    // already stopped the process, this is a second stop().
    stopping = true;
    proc.stop();
    reader.join();
  }

  // Sends one bridge call and returns the parsed answer, an object with either "result" or
  // "error". args is the JSON array of positional arguments. A transport failure is given the same
  // shape, so a comparison in a test fails with a readable value.
  Json call(const std::string& service, const std::string& method, Json args) {
    Json body = {{"service", service}, {"method", method}, {"args", args}};
    auto r = cli.Post("/_bridge/call", {{"Cookie", proc.cookie()}, {"X-Reelvane-Bridge", "1"}}, body.dump(),
                      "application/json");
    if (!r) return {{"error", "no answer"}};
    // Kept before parsing, so the key check at the end of a test sees the text exactly as it was
    // sent.
    replies += r->body;
    return Json::parse(r->body);
  }
  std::string eventText() {
    std::lock_guard lock(mu);
    return events;
  }
  // Works on the copy from eventText(), so mu is not held during the search. It must not be called
  // by code that already holds mu.
  size_t count(const std::string& needle) {
    std::string text = eventText();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // proc has to stand before cli: members are initialised in declaration order, and cli is built
  // from proc.port.
  ReelvaneProcess proc;
  httplib::Client cli;
  // The bodies of all answers that call() received, one after the other. Background calls with
  // their own client do not add to it.
  std::string replies;

private:
  // Static because it runs while proc, the first member, is still being initialised, so it must
  // not touch the object.
  static std::vector<std::string> withBase(const std::string& apiBase, std::vector<std::string> env) {
    env.push_back("REELVANE_GOOGLE_API_BASE=" + apiBase);
    return env;
  }
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::string events;
  std::atomic<bool> stopping{false};
};

// Checks the folder and name prefix, that the file decodes, and that the receipt beside it holds
// the hash of the bytes now on disk. A failed ASSERT leaves this function only, and the calling
// test goes on.
void expectGenerated(const App& app, const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_THAT(path, StartsWith((app.proc.dataDir() / "generated" / "reelvane-genai-").string()));
  EXPECT_TRUE(rv::testsupport::ffprobeDecodes(path));
  auto receipt = rv::provenance::parseMediaReceipt(readAll(path + ".provenance.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->ai_origin, "reelvane-genai");
  EXPECT_EQ(receipt->output_sha256, rv::sha256Hex(readAll(path)));
}

size_t generatedCount(const App& app) {
  fs::path root = app.proc.dataDir() / "generated";
  // Iterating a folder that does not exist would throw, and nothing saved yet is a valid count of
  // zero.
  if (!fs::exists(root)) return 0;
  size_t n = 0;
  // Receipts lie beside their media files and are skipped, so a video with its receipt counts as
  // one.
  for (const auto& f : fs::recursive_directory_iterator(root))
    if (f.is_regular_file() && !f.path().string().ends_with(".provenance.json")) ++n;
  return n;
}

// The steps share one process and depend on their order: the call without a key comes before
// SetAPIKey, and the key check comes last so that it covers the traffic, log and files of all the
// steps before it.
TEST(GenAIBridge, EveryFamilyErrorsCancelAndTheKeyCanary) {
  rv::testsupport::FakeMedia media;
  GoogleFake fake(media.png, media.mp4);
  {
    // The fake can be answering on its server side meanwhile, so its settings are changed under
    // its mutex.
    std::lock_guard lock(fake.m);
    fake.pollsBeforeDone = 0;  // done at the first poll (5 s after the submit)
  }
  // Declared after fake, so it is destroyed first: the process is gone before the server it talks
  // to.
  App app(fake.base());

  // Without a key nothing is sent.
  EXPECT_EQ(app.call("GenAIService", "GenerateImage", {"a cat", Json::object()}),
            (Json{{"error", "Google API key not configured — set it in Settings"}}));
  ASSERT_EQ(app.call("PreferencesService", "SetAPIKey", {kKey}), (Json{{"result", nullptr}}));
  // The answer tells only that a key is stored. The key itself is not part of the reply.
  ASSERT_EQ(app.call("PreferencesService", "HasAPIKey", Json::array()), (Json{{"result", true}}));

  auto imagen = app.call("GenAIService", "GenerateImage",
                         {"a lighthouse", {{"model", "imagen-4.0-generate-001"}, {"numResults", 2}}});
  ASSERT_TRUE(imagen.contains("result")) << imagen.dump();
  ASSERT_EQ(imagen["result"].size(), 2u);
  for (const auto& r : imagen["result"]) {
    EXPECT_EQ(r["mimeType"], "image/png");
    expectGenerated(app, r["filePath"]);
  }

  // Empty options select the default model, which gives one image.
  auto gemini = app.call("GenAIService", "GenerateImage", {"a cat", Json::object()});
  ASSERT_TRUE(gemini.contains("result")) << gemini.dump();
  ASSERT_EQ(gemini["result"].size(), 1u);
  expectGenerated(app, gemini["result"][0]["filePath"]);

  // A video call returns the path itself as a string, while image calls return an array of objects
  // with filePath and mimeType.
  auto veo = app.call("GenAIService", "GenerateVideoFromText", {"waves", {{"model", "veo-3"}, {"duration", 6}}});
  ASSERT_TRUE(veo.contains("result")) << veo.dump();
  expectGenerated(app, veo["result"]);
  // Decoding is not enough: the saved bytes must equal those the fake delivered.
  rv::testsupport::expectSavedAsTheProviderSent(veo["result"], media.mp4);

  auto models = app.call("GenAIService", "GetAvailableVideoModels", Json::array());
  ASSERT_EQ(models["result"].size(), 4u);
  EXPECT_EQ(models["result"][0]["id"], "gemini-omni-flash");

  // Every provider error: its text as the call's error and exactly one event.
  struct ErrorCase {
    int status;
    std::string body;
    // The caller and the event get different texts. For status 401 the error repeats the
    // provider's message, while the event tells the user to update the key in Settings.
    std::string wantError;
    Json wantEvent;
  };
  // 6 + 1994 = 2000 bytes, well over the 500 that the error texts quote before their truncation
  // mark.
  const std::string html = "<html>" + std::string(1994, 'x');
  const ErrorCase errorCases[] = {
      {400, R"({"error":{"code":400,"message":"bad prompt","status":"INVALID_ARGUMENT"}})", "invalid request: bad prompt",
       {{"message", "bad prompt"}, {"code", "INVALID_ARGUMENT"}}},
      {400, R"({"error":{"code":400,"message":"nope","status":"FAILED_PRECONDITION"}})", "bad request: nope",
       {{"message", "nope"}, {"code", "BAD_REQUEST"}}},
      {401, R"({"error":{"code":401,"message":"API key not valid","status":"UNAUTHENTICATED"}})",
       "unauthorized: API key not valid", {{"message", "Invalid API key — update it in Settings"}, {"code", "UNAUTHORIZED"}}},
      {403, R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})", "forbidden: denied",
       {{"message", "API key does not have access — check your key at aistudio.google.com"}, {"code", "FORBIDDEN"}}},
      {404, R"({"error":{"code":404,"message":"gone","status":"NOT_FOUND"}})",
       "model not available (HTTP 404): gone — the requested model may not yet be exposed via the public Gemini API",
       {{"message", "Model not available: gone. The model may not have rolled out to your project yet."}, {"code", "NOT_FOUND"}}},
      {429, R"({"error":{"code":429,"message":"slow","status":"RESOURCE_EXHAUSTED"}})", "rate limited: slow",
       {{"message", "Rate limited — please wait and try again"}, {"code", "RATE_LIMITED"}}},
      {500, R"({"error":{"code":500,"message":"oops","status":"INTERNAL"}})", "API error (500, INTERNAL): oops",
       {{"message", "oops"}, {"code", "HTTP_500"}}},
      {502, html, "API error (HTTP 502): " + html.substr(0, 500) + "...(truncated)",
       {{"message", "Unexpected error (HTTP 502): " + html.substr(0, 500) + "...(truncated)"}, {"code", "HTTP_502"}}},
  };
  // The collected events are not cleared between cases, so the expected count grows with them:
  // three after the third case.
  size_t seen = 0;
  for (const auto& c : errorCases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lock(fake.m);
      fake.imageReply = GoogleFake::Reply{c.status, c.body};
    }
    EXPECT_EQ(app.call("GenAIService", "GenerateImage", {"a cat", Json::object()}), (Json{{"error", c.wantError}}));
    ++seen;
    // The event travels over another connection than the reply and can arrive after it, so it gets
    // up to 2 s. The exact count that follows also catches a duplicate that has arrived by then.
    for (int i = 0; i < 100 && app.count("event: genai:error") < seen; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(app.count("event: genai:error"), seen);
    EXPECT_THAT(app.eventText(), HasSubstr("data: " + rv::dumpJson(c.wantEvent)));
  }

  // Cancel while the job is polling: the call ends within a second, no file.
  {
    std::lock_guard lock(fake.m);
    fake.pollsBeforeDone = 1000000;
  }
  // Files from the earlier steps are still there, so the check after the cancel compares with this
  // number and not with zero.
  size_t before = generatedCount(app);
  // The job's submit is the next request to reach the fake, so one more than this number shows
  // that the job is under way.
  size_t submits = fake.requests().size();
  Json cancelled;
  std::atomic<bool> finished{false};
  std::thread job([&] {
    // This call blocks until the job ends, so it needs its own connection. app.cli has to stay
    // free to send the cancel.
    httplib::Client own("127.0.0.1", app.proc.port);
    own.set_read_timeout(120, 0);
    Json body = {{"service", "GenAIService"}, {"method", "GenerateVideoFromText"}, {"args", {"waves", Json::object()}}};
    auto r = own.Post("/_bridge/call", {{"Cookie", app.proc.cookie()}, {"X-Reelvane-Bridge", "1"}}, body.dump(),
                      "application/json");
    cancelled = r ? Json::parse(r->body) : Json{{"error", "no answer"}};
    // Set after cancelled is written. The test polls this flag but reads cancelled only after the
    // join.
    finished = true;
  });
  ASSERT_TRUE(fake.waitForRequests(submits + 1));
  std::this_thread::sleep_for(300ms);  // inside the wait for the first poll
  auto at = std::chrono::steady_clock::now();
  EXPECT_EQ(app.call("GenAIService", "CancelGeneration", Json::array()), (Json{{"result", nullptr}}));
  while (!finished && std::chrono::steady_clock::now() - at < 10s) std::this_thread::sleep_for(5ms);
  // The first poll is due 5 s after the submit, so an end within one second shows that the wait
  // itself was broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
  job.join();
  EXPECT_EQ(cancelled, (Json{{"error", "video generation cancelled or timed out"}}));
  EXPECT_EQ(generatedCount(app), before);

  // The key canary: only ever in the key header.
  app.proc.stop();
  // The process has been stopped, so the log and the data files no longer change while they are
  // read.
  for (const auto& r : fake.requests()) {
    EXPECT_THAT(r.target, Not(HasSubstr(kKey)));
    EXPECT_THAT(r.body, Not(HasSubstr(kKey)));
  }
  EXPECT_THAT(readAll(app.proc.dataDir() / "reelvane.log"), Not(HasSubstr(kKey)));
  EXPECT_THAT(app.eventText(), Not(HasSubstr(kKey)));
  EXPECT_THAT(app.replies, Not(HasSubstr(kKey)));
  // Takes in everything below the data folder, receipts and settings included: the key belongs in
  // the keyring and must not reach these files.
  for (const auto& f : fs::recursive_directory_iterator(app.proc.dataDir()))
    if (f.is_regular_file()) {
      EXPECT_THAT(readAll(f.path()), Not(HasSubstr(kKey))) << f.path();
    }
}

// Calls a method on its own connection in the background, so the test can
// cancel it meanwhile.
struct BackgroundCall {
  // Written by the thread before it sets finished. Read it after joining.
  Json reply;
  std::atomic<bool> finished{false};
  std::thread thread;
  BackgroundCall(App& app, const std::string& method, Json args) {
    // method and args are captured by copy because the thread outlives the constructor's
    // parameters. app is captured by reference and must outlive this object.
    thread = std::thread([&app, this, method, args] {
      httplib::Client own("127.0.0.1", app.proc.port);
      own.set_read_timeout(120, 0);
      Json body = {{"service", "GenAIService"}, {"method", method}, {"args", args}};
      auto r = own.Post("/_bridge/call", {{"Cookie", app.proc.cookie()}, {"X-Reelvane-Bridge", "1"}}, body.dump(),
                        "application/json");
      reply = r ? Json::parse(r->body) : Json{{"error", "no answer"}};
      finished = true;
    });
  }
  // Destroying a thread that can still be joined would end the program. The join waits for the
  // reply, so the job must have been cancelled or be able to finish.
  ~BackgroundCall() {
    if (thread.joinable()) thread.join();
  }
};

// Counts the posts to the model's own address, where a colon follows the model id, so the start of
// a job can be told from other requests.
size_t omniSubmits(GoogleFake& fake) {
  size_t n = 0;
  for (const auto& r : fake.requests())
    if (r.method == "POST" && r.path.find("gemini-omni-flash:") != std::string::npos) ++n;
  return n;
}

// Like expectGenerated, but with the folder, name prefix and origin of an Omni result, and the
// exact file mode: read and write for the owner, nothing for anyone else.
void expectOmniFile(const App& app, const std::string& path, const std::string& bytes) {
  SCOPED_TRACE(path);
  EXPECT_THAT(path, StartsWith((app.proc.dataDir() / "omni" / "Google Gemini Omni-").string()));
  rv::testsupport::expectSavedAsTheProviderSent(path, bytes);
  EXPECT_TRUE(rv::testsupport::ffprobeDecodes(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto receipt = rv::provenance::parseMediaReceipt(readAll(path + ".provenance.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->ai_origin, "Google Gemini Omni");
  EXPECT_EQ(receipt->output_sha256, rv::sha256Hex(readAll(path)));
}

// One conversation runs through the test: a first video, two edits, a job that fails, one that is
// cancelled, and the deletion. Later steps rely on the id and the three turns made at the start.
TEST(OmniBridge, AConversationTheBudgetCancelDeleteAndTheKeyCanary) {
  rv::testsupport::OmniClips clips;
  GoogleFake fake(clips.png, clips.bytes[0]);
  {
    std::lock_guard lock(fake.m);
    // One clip for each turn, so a turn that was saved with another turn's video is noticed.
    fake.omniVideos = clips.bytes;
    // The first job sees one unfinished poll and succeeds after it, so polling again is covered as
    // well.
    fake.omniPlan = {GoogleFake::OmniPoll::NotDone};
  }
  App app(fake.base(), {"REELVANE_GOOGLE_POLL_INTERVAL_MS=50"});
  ASSERT_EQ(app.call("PreferencesService", "SetAPIKey", {kKey}), (Json{{"result", nullptr}}));

  std::string ref = (app.proc.home / "ref.png").string();
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the call names it.
    std::ofstream(ref, std::ios::binary) << clips.png;
  }
  // The extra outer braces make an array holding one object: the method takes a single options
  // object as its only argument.
  auto first = app.call("GenAIService", "GenerateOmniVideo",
                        {{{"prompt", "a violinist"}, {"references", {{{"kind", "image"}, {"filePath", ref}}}},
                          {"durationSec", 6}, {"aspectRatio", "16:9"}}});
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const std::string id = first["result"]["conversationId"];
  EXPECT_EQ(first["result"]["turnIndex"], 0);
  EXPECT_EQ(first["result"]["mimeType"], "video/mp4");
  expectOmniFile(app, first["result"]["filePath"], clips.bytes[0]);
  std::vector<std::string> paths = {first["result"]["filePath"]};
  // Edit 1 must come back as turn 1 with clips.bytes[1], and edit 2 as turn 2 with clips.bytes[2].
  // The first video was turn 0.
  for (int i = 1; i <= 2; ++i) {
    auto edit = app.call("GenAIService", "EditOmniVideo",
                         {{{"conversationId", id}, {"instruction", "edit " + std::to_string(i)}}});
    ASSERT_TRUE(edit.contains("result")) << edit.dump();
    EXPECT_EQ(edit["result"]["turnIndex"], i);
    expectOmniFile(app, edit["result"]["filePath"], clips.bytes[i]);
    paths.push_back(edit["result"]["filePath"]);
  }

  // The history, as the front end reads it, and as it is kept on disk.
  auto list = app.call("GenAIService", "ListOmniConversations", Json::array());
  ASSERT_EQ(list["result"].size(), 1u) << list.dump();
  // A reference into list, which must stay alive and unchanged while conv is used.
  const Json& conv = list["result"][0];
  EXPECT_EQ(conv["id"], id);
  EXPECT_EQ(conv["prompt"], "a violinist");
  EXPECT_EQ(conv["aspectRatio"], "16:9");
  EXPECT_EQ(conv["durationSec"], 6);
  EXPECT_EQ(conv["references"], (Json::array({{{"kind", "image"}, {"filePath", ref}}})));
  ASSERT_EQ(conv["turns"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(conv["turns"][i]["index"], i);
    EXPECT_EQ(conv["turns"][i]["resultPath"], paths[i]);
  }
  // An edit's instruction is kept as the prompt of its turn.
  EXPECT_EQ(conv["turns"][2]["prompt"], "edit 2");
  fs::path storeFile = app.proc.dataDir() / "omni-conversations.json";
  // The file on disk holds an array of conversations in the same form as the bridge returns them.
  EXPECT_EQ(Json::parse(readAll(storeFile))[0], conv);
  EXPECT_EQ(fs::status(storeFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (int i = 0; i < 100 && app.count("event: omni:turn-complete") < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app.count("event: omni:turn-complete"), 3u);
  EXPECT_EQ(app.count("\"phase\":\"done\",\"percent\":100.0,\"message\":\"Done\""), 3u);

  // Five failed polls in a row end the job.
  {
    std::lock_guard lock(fake.m);
    // The conversation's earlier jobs are over, so these five answers go to the next job alone and
    // use up its allowance of failed polls.
    fake.omniPlan = std::vector<GoogleFake::OmniPoll>(5, GoogleFake::OmniPoll::ServerError);
  }
  auto failed = app.call("GenAIService", "GenerateOmniVideo", {{{"prompt", "p"}, {"conversationId", id}}});
  EXPECT_EQ(failed, (Json{{"error", "Omni server returned HTTP 503 on 5 consecutive polls"}}));
  for (int i = 0; i < 100 && app.count("event: omni:error") < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(app.eventText(), HasSubstr(rv::dumpJson(Json{{"conversationId", id}, {"message", failed["error"]}})));

  // Cancel while polling: the call ends within a second, nothing saved.
  {
    std::lock_guard lock(fake.m);
    // At 50 ms a poll these answers would last for more than an hour, so only the cancel can end
    // the job.
    fake.omniPlan = std::vector<GoogleFake::OmniPoll>(100000, GoogleFake::OmniPoll::NotDone);
  }
  size_t before = omniSubmits(fake);
  {
    BackgroundCall job(app, "EditOmniVideo", {{{"conversationId", id}, {"instruction", "never"}}});
    for (int i = 0; i < 500 && omniSubmits(fake) == before; ++i) std::this_thread::sleep_for(10ms);
    // Several poll intervals long, so the cancel meets a job that is already polling.
    std::this_thread::sleep_for(200ms);
    auto at = std::chrono::steady_clock::now();
    EXPECT_EQ(app.call("GenAIService", "CancelGeneration", Json::array()), (Json{{"result", nullptr}}));
    while (!job.finished && std::chrono::steady_clock::now() - at < 10s) std::this_thread::sleep_for(5ms);
    EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
    job.thread.join();
    EXPECT_EQ(job.reply, (Json{{"error", "Omni generation cancelled"}}));
  }
  // Neither the failed job nor the cancelled one has added a turn.
  EXPECT_EQ(app.call("GenAIService", "ListOmniConversations", Json::array())["result"][0]["turns"].size(), 3u);

  // Deleting removes the record and the conversation's videos.
  EXPECT_EQ(app.call("GenAIService", "DeleteOmniConversation", {id}), (Json{{"result", nullptr}}));
  EXPECT_EQ(app.call("GenAIService", "ListOmniConversations", Json::array()), (Json{{"result", Json::array()}}));
  for (const auto& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
  // The reference image is the user's own file and must survive the deletion.
  EXPECT_TRUE(fs::exists(ref));

  // The key canary.
  app.proc.stop();
  for (const auto& r : fake.requests()) {
    EXPECT_THAT(r.target, Not(HasSubstr(kKey)));
    EXPECT_THAT(r.body, Not(HasSubstr(kKey)));
    // Shows that the key really was sent, so its absence elsewhere means something.
    if (r.method == "POST") EXPECT_EQ(r.header("x-goog-api-key"), kKey);
  }
  EXPECT_THAT(readAll(app.proc.dataDir() / "reelvane.log"), Not(HasSubstr(kKey)));
  // Finding a line the service is known to write shows that the log searched for the key was not
  // empty.
  EXPECT_THAT(readAll(app.proc.dataDir() / "reelvane.log"), HasSubstr("[Omni] Appended edit turn 2 to conversation"));
  EXPECT_THAT(app.eventText(), Not(HasSubstr(kKey)));
  EXPECT_THAT(app.replies, Not(HasSubstr(kKey)));
  for (const auto& f : fs::recursive_directory_iterator(app.proc.dataDir()))
    if (f.is_regular_file()) {
      EXPECT_THAT(readAll(f.path()), Not(HasSubstr(kKey))) << f.path();
    }
}

// The polls never report an end, so the job can only be stopped by its limit, here 1500 ms, which
// the error text gives as 1.5s.
TEST(OmniBridge, TheJobLimit) {
  rv::testsupport::OmniClips clips;
  GoogleFake fake(clips.png, clips.bytes[0]);
  {
    std::lock_guard lock(fake.m);
    fake.omniPlan = std::vector<GoogleFake::OmniPoll>(100000, GoogleFake::OmniPoll::NotDone);
  }
  App app(fake.base(), {"REELVANE_GOOGLE_POLL_INTERVAL_MS=50", "REELVANE_OMNI_JOB_LIMIT_MS=1500"});
  ASSERT_EQ(app.call("PreferencesService", "SetAPIKey", {kKey}), (Json{{"result", nullptr}}));
  auto at = std::chrono::steady_clock::now();
  EXPECT_EQ(app.call("GenAIService", "GenerateOmniVideo", {{{"prompt", "p"}}}),
            (Json{{"error", "Omni generation timed out after 1.5s"}}));
  // Leaves room for a slow machine, yet stays far below a limit that was not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 5s);
  // The conversation stays, without turns.
  auto list = app.call("GenAIService", "ListOmniConversations", Json::array());
  ASSERT_EQ(list["result"].size(), 1u);
  // A conversation without turns carries null here, not an empty array, and readers of the list
  // have to accept that.
  EXPECT_TRUE(list["result"][0]["turns"].is_null());
}

}  // namespace
