// The window's batch queue against Debian's ffmpeg: requests and request files
// run side by side on the command line's runner with their states, progress
// and outputs; one cancelled while it runs, the queued ones cancelled all at
// once, a failed one run again; every change reaches the front end's stream.
// The kept queue: a restart brings back what was there (finished items with
// their outputs, running and queued ones as interrupted, run again on
// request), and a damaged file is moved aside and reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "allowlist/allowlist.h"
#include "cli/queue_service.h"
#include "core/events.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "support/fixtures.h"
#include "support/frames.h"

namespace rv::cli {
namespace {

using testsupport::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

Json smallRender(const std::string& name, int frames = 15) {
  return {{"templateId", "TextOverlay"}, {"width", 96},         {"height", 64},
          {"fps", 15},                   {"durationInFrames", frames}, {"props", {{"text", "Hi"}}},
          {"outputName", name}};
}

class Queue : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_ffmpeg.ServiceStartup(Context::background()));
    ASSERT_TRUE(m_ffmpeg.WaitReady(Context::background()));
    auto files = fileaccess::Manager::New(m_dir.file("data"));
    ASSERT_TRUE(files);
    m_files = std::move(*files);
    setEventSink([this](std::string_view name, const Json& payload) {
      if (name != "queue:changed") return;
      std::lock_guard lock(m_eventsMutex);
      m_events.push_back(payload);
    });
    setRuntimeReady();
    m_queue = std::make_unique<QueueService>(m_ffmpeg, *m_files, m_allow, [this] { return m_dir.file("out"); }, 2);
  }
  // The window's queue kept in data/queue.json, started as the window starts it.
  void keptQueue() {
    m_queue.reset();
    m_queue = std::make_unique<QueueService>(m_ffmpeg, *m_files, m_allow, [this] { return m_dir.file("out"); }, 2,
                                             storePath());
    ASSERT_TRUE(m_queue->ServiceStartup(Context::background()));
  }
  std::string storePath() const { return m_dir.file("data/queue.json"); }
  // The files beside the kept queue whose names start with `prefix`.
  std::vector<fs::path> beside(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(m_dir.path() / "data"))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
  void TearDown() override {
    m_queue.reset();
    setEventSink(nullptr);
  }
  // Waits (bounded) until every item has ended; the items then.
  std::vector<QueueItem> settled() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      auto items = m_queue->List();
      if (std::ranges::none_of(items, [](const auto& i) { return i.state == "queued" || i.state == "running"; }))
        return items;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the queue did not settle";
    return m_queue->List();
  }
  bool waitUntil(const std::function<bool()>& ok) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  QueueItem item(uint64_t id) {
    for (auto& i : m_queue->List())
      if (i.id == id) return i;
    return {};
  }

  TempDir m_dir;
  FFmpegService m_ffmpeg;
  std::unique_ptr<fileaccess::Manager> m_files;
  AllowList m_allow;
  std::unique_ptr<QueueService> m_queue;
  std::mutex m_eventsMutex;
  std::vector<Json> m_events;
};

TEST_F(Queue, RequestsAndFilesRunWithTheirOutcomes) {
  // A request file with its picture beside it, named after its file.
  fs::create_directories(m_dir.path() / "jobs");
  testsupport::makeImage(m_dir.file("jobs/still.png"), 96, 64);
  Json fromFile = smallRender("");
  fromFile.erase("outputName");
  fromFile["templateId"] = "KenBurnsSlideshow";
  fromFile["props"] = {{"secondsPerImage", 1}, {"transitionDuration", 0.3}};
  fromFile["assets"] = {{"images.0", "still.png"}};
  testsupport::writeText(m_dir.path() / "jobs" / "slides.json", dumpJson(fromFile));

  auto ids = m_queue->AddRequests({{"first", smallRender("one.mp4")},
                                   {"second", smallRender("two.mp4")},
                                   {"bad", {{"templateId", "NoSuchTemplate"}}}});
  ASSERT_TRUE(ids);
  auto fileIds = m_queue->AddFiles({m_dir.file("jobs")});
  ASSERT_TRUE(fileIds) << fileIds.error().message();
  ASSERT_EQ(fileIds->size(), 1u);

  auto items = settled();
  ASSERT_EQ(items.size(), 4u);
  struct Want {
    const char* label;
    const char* state;
    std::string output;
  } want[] = {{"first", "done", m_dir.file("out/one.mp4")},
              {"second", "done", m_dir.file("out/two.mp4")},
              {"bad", "failed", ""},
              {"slides.json", "done", m_dir.file("out/slides.mp4")}};
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(items[i].label, want[i].label);
    EXPECT_EQ(items[i].state, want[i].state);
    EXPECT_EQ(items[i].output, want[i].output);
    if (!want[i].output.empty()) {
      EXPECT_TRUE(fs::exists(want[i].output));
      EXPECT_EQ(items[i].progress, 1);
      EXPECT_GT(items[i].elapsed, 0);
    }
  }
  EXPECT_THAT(items[2].error, HasSubstr("NoSuchTemplate"));
  // The picture of the file's request is in its video: not a plain frame.
  auto frames = testsupport::rgbFrames(want[3].output, 96, 64);
  ASSERT_FALSE(frames.empty());
  std::set<char> values(frames[0].begin(), frames[0].end());
  EXPECT_GT(values.size(), 20u);

  // A failed item runs again (and fails again, with the same sentence).
  ASSERT_TRUE(m_queue->Retry(items[2].id));
  EXPECT_FALSE(m_queue->Retry(items[0].id));  // a done item is not run again
  auto again = settled();
  EXPECT_EQ(again[2].state, "failed");
  EXPECT_EQ(again[2].error, items[2].error);

  // Every state went out on the stream, the last one with every item settled.
  {
    std::lock_guard lock(m_eventsMutex);
    ASSERT_FALSE(m_events.empty());
    std::set<std::string> seen;
    for (const auto& e : m_events)
      for (const auto& i : e["items"]) seen.insert(i["state"].get<std::string>());
    EXPECT_TRUE(seen.contains("queued") && seen.contains("running") && seen.contains("done") && seen.contains("failed"));
    for (const auto& i : m_events.back()["items"]) EXPECT_NE(i["state"], "running");
  }

  m_queue->ClearFinished();
  EXPECT_TRUE(m_queue->List().empty());
}

TEST_F(Queue, CancelOneRunningOneQueuedThenAllAndRunAgain) {
  // Long renders fill both workers; the others wait behind them.
  std::vector<QueueRequest> requests;
  for (int i = 0; i < 4; ++i) {
    Json r = smallRender("long" + std::to_string(i) + ".mp4", 15 * 600);
    r["width"] = 640;
    r["height"] = 360;
    requests.push_back({"long " + std::to_string(i), r});
  }
  requests.push_back({"short", smallRender("short.mp4")});
  auto ids = m_queue->AddRequests(requests);
  ASSERT_TRUE(ids);
  const uint64_t shortId = ids->back();
  ASSERT_TRUE(waitUntil([&] { return item((*ids)[0]).progress > 0 && item((*ids)[1]).state == "running"; }));
  // A waiting item is cancelled at once, a running one stops.
  m_queue->Cancel(shortId);
  EXPECT_EQ(item(shortId).state, "cancelled");
  m_queue->Cancel((*ids)[0]);
  // The freed worker takes the next one; then everything else is cancelled.
  ASSERT_TRUE(waitUntil([&] { return item((*ids)[2]).state == "running"; }));
  EXPECT_EQ(item((*ids)[0]).state, "cancelled");
  EXPECT_EQ(item((*ids)[3]).state, "queued");
  m_queue->CancelAll();
  auto items = settled();
  for (const auto& i : items) EXPECT_EQ(i.state, "cancelled") << i.label;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(m_dir.file("out/long" + std::to_string(i) + ".mp4"))) << i;
  // A cancelled item runs again when asked, to its end.
  ASSERT_TRUE(m_queue->Retry(shortId));
  settled();
  EXPECT_EQ(item(shortId).state, "done");
  EXPECT_TRUE(fs::exists(m_dir.file("out/short.mp4")));
}

TEST_F(Queue, ARestartBringsBackTheQueueWithInterruptedItemsToRunAgain) {
  keptQueue();
  EXPECT_EQ(m_queue->Notice(), "");
  auto first = m_queue->AddRequests({{"short", smallRender("short.mp4")}, {"bad", {{"templateId", "NoSuchTemplate"}}}});
  ASSERT_TRUE(first);
  auto items = settled();
  ASSERT_EQ(items[0].state, "done");
  // Two long renders run, a short one waits behind them, when the window closes.
  std::vector<QueueRequest> longOnes;
  for (int i = 0; i < 3; ++i)
    longOnes.push_back({"long " + std::to_string(i), smallRender("long" + std::to_string(i) + ".mp4", i < 2 ? 15 * 600 : 15)});
  auto ids = m_queue->AddRequests(longOnes);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(waitUntil([&] { return item((*ids)[0]).state == "running" && item((*ids)[1]).state == "running"; }));
  ASSERT_TRUE(m_queue->ServiceShutdown());

  keptQueue();
  EXPECT_EQ(m_queue->Notice(), "");
  items = m_queue->List();
  ASSERT_EQ(items.size(), 5u);
  struct Want {
    const char* label;
    const char* state;
    std::string output;
    const char* error;
  } want[] = {{"short", "done", m_dir.file("out/short.mp4"), ""},
              {"bad", "failed", "", "NoSuchTemplate"},
              {"long 0", "interrupted", "", "Reelvane closed while this render was running."},
              {"long 1", "interrupted", "", "Reelvane closed while this render was running."},
              {"long 2", "interrupted", "", "Reelvane closed before this render started."}};
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(items[i].label, want[i].label);
    EXPECT_EQ(items[i].state, want[i].state);
    EXPECT_EQ(items[i].output, want[i].output);
    EXPECT_THAT(items[i].error, HasSubstr(want[i].error));
  }
  EXPECT_EQ(items[0].progress, 1);
  EXPECT_GT(items[0].elapsed, 0);
  EXPECT_EQ(items[0].id, (*first)[0]);
  EXPECT_EQ(items[4].id, (*ids)[2]);
  // Nothing was left half made, and the restart ran nothing by itself.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(m_dir.file("out/long" + std::to_string(i) + ".mp4"))) << i;
  EXPECT_EQ(fs::status(storePath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An interrupted item runs again from its kept request, to its end; a new
  // item gets a new id.
  ASSERT_FALSE(m_queue->Retry(items[0].id));
  ASSERT_TRUE(m_queue->Retry(items[4].id));
  auto added = m_queue->AddRequests({{"after", smallRender("after.mp4")}});
  ASSERT_TRUE(added);
  EXPECT_GT((*added)[0], items[4].id);
  settled();
  EXPECT_EQ(item(items[4].id).state, "done");
  EXPECT_EQ(item(items[4].id).output, m_dir.file("out/long2.mp4"));
  auto frames = testsupport::rgbFrames(m_dir.file("out/long2.mp4"), 96, 64);
  ASSERT_EQ(frames.size(), 15u);
  std::set<char> values(frames[0].begin(), frames[0].end());
  EXPECT_GT(values.size(), 2u);  // the text is drawn

  // What was cleared stays cleared after the next restart.
  m_queue->ClearFinished();
  keptQueue();
  EXPECT_TRUE(m_queue->List().empty());
}

TEST_F(Queue, ADamagedKeptQueueIsMovedAsideAndReported) {
  Json good = {{"id", 7}, {"label", "kept"}, {"state", "done"}, {"elapsed", 1.5}, {"output", "/videos/kept.mp4"},
               {"error", ""}, {"request", smallRender("kept.mp4")}};
  Json wasRunning = {{"id", 9}, {"label", "file"}, {"state", "running"}, {"path", m_dir.file("jobs/a.json")}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> labels;  // what comes back
  } cases[] = {
      {"not JSON", "{\"version\": 1, \"items\": [", {}},
      {"no items", R"({"version": 1, "items": "all of them"})", {}},
      {"not an object", "[1, 2, 3]", {}},
      {"too large", std::string(17 << 20, ' '), {}},
      {"one bad item among good ones",
       dumpJson(Json{{"version", 1},
                     {"items", Json::array({good, {{"id", 8}, {"label", 3}, {"state", "done"}}, wasRunning,
                                            {{"id", 7}, {"label", "again"}, {"state", "done"}, {"path", "/x.json"}},
                                            {{"id", 10}, {"label", "both"}, {"state", "done"}, {"path", "/x.json"},
                                             {"request", Json::object()}},
                                            {{"id", 11}, {"label", "odd"}, {"state", "exploded"}, {"path", "/x.json"}}})}}),
       {"kept", "file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_queue.reset();
    fs::remove_all(m_dir.path() / "data");
    fs::create_directories(m_dir.path() / "data");
    testsupport::writeText(storePath(), c.text);
    keptQueue();
    auto aside = beside("queue.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testsupport::readAll(aside[0]), c.text);
    EXPECT_THAT(m_queue->Notice(), HasSubstr("was kept as " + aside[0].filename().string()));
    std::vector<std::string> labels;
    for (const auto& i : m_queue->List()) labels.push_back(i.label);
    EXPECT_EQ(labels, c.labels);
    // What was read is kept again at once, so a second restart finds it
    // without a notice.
    keptQueue();
    EXPECT_EQ(m_queue->Notice(), "");
    labels.clear();
    for (const auto& i : m_queue->List()) labels.push_back(i.label);
    EXPECT_EQ(labels, c.labels);
  }
  // The partly read queue: the finished item keeps its output, the one that
  // was running when the program stopped is interrupted.
  auto items = m_queue->List();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].output, "/videos/kept.mp4");
  EXPECT_EQ(items[0].elapsed, 1.5);
  EXPECT_EQ(items[1].state, "interrupted");

  // A folder where the file should be is moved aside too; the queue starts empty.
  m_queue.reset();
  fs::remove_all(m_dir.path() / "data");
  fs::create_directories(m_dir.path() / "data/queue.json");
  keptQueue();
  EXPECT_THAT(m_queue->Notice(), HasSubstr("starts empty"));
  EXPECT_TRUE(m_queue->List().empty());
  EXPECT_EQ(beside("queue.damaged-").size(), 1u);
}

}  // namespace
}  // namespace rv::cli
