/*
 * Drives the drop and runtime-ready handlers with recording callbacks instead of real file access
 * and a real event stream. The log observer and event sink are process-wide, so a test that
 * installs one removes it again before it ends.
 */
#include "app/window_events.h"

#include <gtest/gtest.h>

#include "core/events.h"
#include "core/log.h"

namespace {

struct Recorder {
  std::vector<std::string> allowed;
  std::vector<rv::Json> emitted;
  std::string failing;  // RememberFile fails for this path

  // The callbacks capture this, so the Recorder must outlive them and stay where it is.
  rv::app::DropHandlers handlers() {
    return {
        .remember = [this](const std::string& p) -> rv::Result<void> {
          if (p == failing) return rv::fail("access denied");
          return {};
        },
        .allow = [this](const std::string& p) { allowed.push_back(p); },
        .emit = [this](const rv::Json& payload) { emitted.push_back(payload); },
    };
  }
};

std::vector<std::string> g_logged;
void captureLog(std::string_view line) { g_logged.emplace_back(line); }

}  // namespace

TEST(FilesDropped, FailedFileIsLeftOutOthersKeepTheirOrder) {
  Recorder r;
  r.failing = "/b.png";
  g_logged.clear();
  rv::setLogObserver(captureLog);
  rv::app::handleFilesDropped(
      rv::Json::parse(R"({"droppedFiles":["/a.png","/b.png","/c \"d\".png"],
                          "dropTargetDetails":{"id":"zone","attributes":{"data-native-drop-id":"image"}}})"),
      r.handlers());
  // Removed before the assertions, because a failing ASSERT returns from the test at once.
  rv::setLogObserver(nullptr);
  ASSERT_EQ(r.emitted.size(), 1u);
  EXPECT_EQ(r.emitted[0]["files"], rv::Json::parse(R"(["/a.png","/c \"d\".png"])"));
  EXPECT_EQ(r.emitted[0]["details"]["attributes"]["data-native-drop-id"], "image");
  // A file that could not be remembered must not be allowed either, so "/b.png" is missing here
  // too.
  EXPECT_EQ(r.allowed, (std::vector<std::string>{"/a.png", "/c \"d\".png"}));
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_NE(g_logged[0].find(R"(Failed to remember dropped file "/b.png": access denied)"), std::string::npos);
}

TEST(FilesDropped, MalformedContextsStillEmit) {
  struct Case {
    const char* context;
    const char* files;
    bool detailsNull;
  };
  // One entry that is not a string empties the whole list: ["/a.mp4", 3] gives [], not ["/a.mp4"].
  // Details that are a string become null, while an empty object is kept.
  for (const auto& c : std::vector<Case>{
           {R"({"droppedFiles":["/a.mp4"]})", R"(["/a.mp4"])", true},
           {R"({"droppedFiles":["/a.mp4"],"dropTargetDetails":"zone"})", R"(["/a.mp4"])", true},
           {R"({"droppedFiles":"/a.mp4","dropTargetDetails":{}})", "[]", false},
           {R"({"droppedFiles":["/a.mp4", 3]})", "[]", true},
           {R"({})", "[]", true},
           {R"(null)", "[]", true},
       }) {
    Recorder r;
    rv::app::handleFilesDropped(rv::Json::parse(c.context), r.handlers());
    ASSERT_EQ(r.emitted.size(), 1u) << c.context;
    EXPECT_EQ(r.emitted[0]["files"], rv::Json::parse(c.files)) << c.context;
    EXPECT_EQ(r.emitted[0]["details"].is_null(), c.detailsNull) << c.context;
  }
}

TEST(RuntimeReady, OpensTheGateThenRepublishes) {
  rv::setEventSink(nullptr);
  std::vector<std::string> delivered;
  rv::setEventSink([&](std::string_view name, const rv::Json&) { delivered.emplace_back(name); });
  // No runtime is ready yet, so this event must not show up in delivered.
  rv::EmitToFrontend("ffmpeg:status", rv::Json::object());  // discarded
  // The callback's event arrives only if the gate opens before the callback runs; in the reverse
  // order delivered would stay empty.
  rv::app::handleRuntimeReady([] { rv::EmitToFrontend("ffmpeg:status", rv::Json::object()); });
  EXPECT_TRUE(rv::runtimeReady());
  // Clearing the sink also closes the gate, and drops the lambda's reference to the local
  // delivered.
  rv::setEventSink(nullptr);
  EXPECT_FALSE(rv::runtimeReady());
  EXPECT_EQ(delivered, (std::vector<std::string>{"ffmpeg:status"}));
}
