// Attach: which runs get an engine and the "Updates" menu, and the
// interactive check's failure dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/desktop.h"
#include "core/log.h"
#include "support/fixtures.h"
#include "support/recording_desktop.h"
#include "update/attach.h"
#include "update/feed.h"

using namespace rv;
using namespace rv::update;
using rv::testsupport::RecordingDesktop;
using rv::testsupport::TempDir;

namespace {

// A stand-alone installation in a temporary folder: an executable with an install receipt beside
// it. `dir` must stay declared before `exe`, because members are initialised in that order and
// `exe` is built from it.
struct Portable {
  TempDir dir;
  std::string exe = dir.sub("app") + "/reelvane";
  Portable() {
    testsupport::writeText(exe, "x", 0755);
    testsupport::writeText(dir.file("app/install-receipt.json"), "{}");
  }
};

TEST(UpdateAttach, RunsWithoutAnEngineHaveNoMenu) {
  Portable p;
  std::string key = generateKeyPair()->second;
  struct Case {
    const char* why;
    std::string version, feed, key;
    std::vector<std::string> args;
    std::string exe;
  };
  // Each case spoils one condition of a set-up that would otherwise attach, as the next test shows
  // with the same version and a real key. The last one names a path beside the app folder, so
  // there is no receipt next to it.
  const Case cases[] = {
      {"no version", "", "https://u.example/api/desktop-update", key, {}, p.exe},
      {"dev", "dev", "https://u.example/api/desktop-update", key, {}, p.exe},
      {"0.0.0", "0.0.0", "https://u.example/api/desktop-update", key, {}, p.exe},
      {"smoke start", "0.4.53", "https://u.example/api/desktop-update", key, {"--package-smoke=/tmp/v.json"}, p.exe},
      {"no feed in this build", "0.4.53", "", key, {}, p.exe},
      {"no key in this build", "0.4.53", "https://u.example/api/desktop-update", "", {}, p.exe},
      {"feed over http", "0.4.53", "http://u.example/api/desktop-update", key, {}, p.exe},
      {"a key that is not one", "0.4.53", "https://u.example/api/desktop-update", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", {}, p.exe},
      {"development build", "0.4.53", "https://u.example/api/desktop-update", key, {}, p.dir.file("app/../dev-reelvane")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int menus = 0;
    AttachOptions o;
    o.version = c.version;
    o.feedURL = c.feed;
    o.publicKey = c.key;
    o.args = c.args;
    o.engine.executable = c.exe;
    // Only counts the entries, since a refused Attach must not reach the menu at all.
    o.appendMenu = [&](const std::string&, const std::string&, std::function<void()>) { ++menus; };
    EXPECT_FALSE(Attach(o));
    EXPECT_EQ(menus, 0);
    // The engine is process-wide, so one left behind here would also leak into the cases that
    // follow.
    EXPECT_EQ(engine(), nullptr);
  }
}

TEST(UpdateAttach, TheMenuEntryRunsAnInteractiveCheckThatReportsItsFailure) {
  Portable p;
  RecordingDesktop d;
  setDesktop(&d);
  std::string menu, item;
  std::function<void()> activate;
  AttachOptions o;
  o.version = "0.4.53";
  o.feedURL = "https://127.0.0.1:1/api/desktop-update";  // nothing listens there
  o.publicKey = generateKeyPair()->second;
  o.engine.executable = p.exe;
  // Keeps the update work folders inside the temporary folder and away from the user's own.
  o.engine.updatesDir = p.dir.file("updates");
  // The callback is kept and run later by the test, in place of a user who picks the menu entry.
  o.appendMenu = [&](const std::string& m, const std::string& i, std::function<void()> fn) {
    menu = m;
    item = i;
    activate = std::move(fn);
  };
  ASSERT_TRUE(Attach(o));
  EXPECT_EQ(menu, "Updates");
  EXPECT_EQ(item, "Check for Updates...");
  // Calling an empty std::function would throw, so the test stops here if no callback arrived.
  ASSERT_TRUE(activate);
  activate();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The dialog can come from another thread, so the test polls for up to 15 seconds. Running out
  // of time is not reported here; the size check below then sees zero dialogs and fails.
  while (std::chrono::steady_clock::now() < until) {
    {
      // Held only for the look at `shown`. The inner block ends before the sleep, otherwise
      // whoever records the dialog would be kept waiting.
      std::lock_guard lock(d.mu);
      if (!d.shown.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The engine goes before the desktop it reports to, and the global desktop pointer is cleared
  // before the local `d` ends, or later tests would hold a dangling pointer.
  detach();
  setDesktop(nullptr);
  std::lock_guard lock(d.mu);
  ASSERT_EQ(d.shown.size(), 1u);
  EXPECT_EQ(d.shown[0].first, "Update check failed");
  EXPECT_EQ(d.kinds[0], DialogKind::Error);
  // The message names the full document address: the feed address had no trailing slash, and the
  // receipt makes this a portable installation.
  EXPECT_THAT(d.shown[0].second, ::testing::HasSubstr("https://127.0.0.1:1/api/desktop-update/linux-amd64-portable.json"));
}

}  // namespace

namespace {
// The observer is a plain function and cannot capture anything, so the lines land in a global that
// each case has to clear first.
std::vector<std::string> g_visibleLog;
void captureVisibleLog(std::string_view line) { g_visibleLog.emplace_back(line); }
}  // namespace

TEST(EnsureVisible, TheFirstReadyEventShowsAndFocusesTheWindowOnce) {
  struct Case {
    const char* name;
    // Three states: true is on screen, false is hidden, and nullopt means that there is no window
    // to ask about.
    std::optional<bool> visible;
    // The count expected after two ready events. A visible window is still presented once, but
    // only a hidden one is worth a log line.
    int presents;
    bool logged;
  };
  const Case cases[] = {
      {"a window that started hidden", false, 1, true},
      {"a visible window", true, 1, false},
      {"no window", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_visibleLog.clear();
    rv::setLogObserver(captureVisibleLog);
    int presents = 0;
    auto ready = rv::update::EnsureVisible({.visible = [&] { return c.visible; }, .present = [&] { ++presents; }});
    ready();
    ready();  // a reload of the page is not a start
    // Removed before the lines are read, so nothing is appended during the search and later tests
    // are not recorded.
    rv::setLogObserver(nullptr);
    EXPECT_EQ(presents, c.presents);
    bool logged = false;
    // Searches the whole log, so unrelated lines before or after the message do not matter.
    for (const auto& l : g_visibleLog) logged |= l.find("[App] main window started hidden; showing it") != std::string::npos;
    EXPECT_EQ(logged, c.logged);
  }
  // An empty window description does nothing either.
  rv::update::EnsureVisible({})();
}
