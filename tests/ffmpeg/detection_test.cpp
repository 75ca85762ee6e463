#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "core/service.h"
#include "ffmpeg/ffmpeg_service.h"
#include "test_support.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using rv::testing::EventRecorder;
using rv::testing::PhaseGate;
using rv::testing::putStandIn;
using rv::testing::StandIn;
using rv::testing::TempDir;
using rv::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A layout of the places detection looks in: the application's own folder,
// two PATH folders and the local bin folder.
struct Layout {
  // tmp has to come first: members are initialised in the order they are declared, and the four
  // paths below are made through it.
  TempDir tmp;
  std::string appDir = tmp.sub("app");
  std::string path1 = tmp.sub("path1");
  std::string path2 = tmp.sub("path2");
  std::string bin = tmp.sub("bin");

  FFmpegServiceOptions options() const {
    FFmpegServiceOptions o;
    o.executablePath = appDir + "/reelvane";
    o.localBinDir = bin;
    o.pathEnv = path1 + ":" + path2;
    return o;
  }
  // The tables below name folders by these short words, since the real paths are known only once a
  // Layout exists. Any other word gives the local bin folder.
  std::string dir(const std::string& where) const {
    if (where == "app") return appDir;
    if (where == "path1") return path1;
    if (where == "path2") return path2;
    return bin;
  }
};

FFmpegStatus detectOnce(const FFmpegServiceOptions& opts) {
  FFmpegService svc(opts);
  EXPECT_TRUE(svc.ServiceStartup(Context::background()));
  EXPECT_TRUE(svc.WaitReady(Context::background()));
  return svc.GetStatus();
}

struct Placement {
  std::string where;  // app, path1, path2, bin
  std::string name;
  // One execute bit is enough: 0610 has it only for the group and counts, 0644 and 0600 have none
  // and the search goes on to the next place.
  unsigned mode = 0755;
  // A folder normally carries execute bits, so a check of the mode alone would take it for a
  // program. The mode above is not used for it.
  bool asDirectory = false;
};

struct PrecedenceCase {
  const char* name;
  std::vector<Placement> placed;
  std::string wantFFmpeg;   // where, or "" for not found
  std::string wantFFprobe;
};

TEST(Detection, PackagedThenPathThenLocalBin) {
  const PrecedenceCase cases[] = {
      {"ffmpeg on PATH, ffprobe in local bin", {{"path1", "ffmpeg"}, {"bin", "ffprobe"}}, "path1", "bin"},
      {"packaged wins over PATH", {{"app", "ffmpeg"}, {"path1", "ffmpeg"}, {"app", "ffprobe"}}, "app", "app"},
      {"PATH wins over local bin", {{"bin", "ffmpeg"}, {"path2", "ffmpeg"}, {"bin", "ffprobe"}}, "path2", "bin"},
      {"first PATH entry wins", {{"path2", "ffmpeg"}, {"path1", "ffmpeg"}}, "path1", ""},
      {"local bin alone", {{"bin", "ffmpeg"}, {"bin", "ffprobe"}}, "bin", "bin"},
      {"nothing anywhere", {}, "", ""},
      {"no execute bit in app folder: PATH", {{"app", "ffmpeg", 0644}, {"path1", "ffmpeg"}}, "path1", ""},
      {"no execute bit anywhere", {{"app", "ffmpeg", 0644}, {"path1", "ffmpeg", 0600}, {"bin", "ffmpeg", 0644}},
       "", ""},
      {"group execute bit alone counts", {{"bin", "ffmpeg", 0610}}, "bin", ""},
      {"a directory named ffmpeg is skipped", {{"app", "ffmpeg", 0755, true}, {"bin", "ffmpeg"}}, "bin", ""},
      {"ffprobe without ffmpeg", {{"path1", "ffprobe"}}, "", "path1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    for (const auto& p : c.placed) {
      if (p.asDirectory) fs::create_directories(fs::path(l.dir(p.where)) / p.name);
      else putStandIn(l.dir(p.where), p.name, StandIn::Lists, p.mode);
    }
    FFmpegStatus st = detectOnce(l.options());
    std::string wantFF = c.wantFFmpeg.empty() ? "" : l.dir(c.wantFFmpeg) + "/ffmpeg";
    std::string wantFP = c.wantFFprobe.empty() ? "" : l.dir(c.wantFFprobe) + "/ffprobe";
    EXPECT_EQ(st.ffmpegPath, wantFF);
    EXPECT_EQ(st.ffprobePath, wantFP);
    // Only ffmpeg decides. In the last case ffprobe is found in path1, yet the state is "missing"
    // and available is false.
    EXPECT_EQ(st.available, !wantFF.empty());
    EXPECT_EQ(st.state, wantFF.empty() ? "missing" : "ready");
    // PATH is searched but never listed.
    EXPECT_THAT(st.searched, ElementsAre(l.appDir, l.bin));
  }
}

TEST(Detection, FinishedStatesCarryTheirTexts) {
  Layout l;
  FFmpegStatus missing = detectOnce(l.options());
  EXPECT_EQ(missing.state, "missing");
  EXPECT_EQ(missing.phase, "done");
  EXPECT_EQ(missing.message, "FFmpeg was not found on this system.");
  // 100 means that the run is over, not that it succeeded: "missing" and "ready" both end there.
  EXPECT_EQ(missing.percent, 100);
  EXPECT_EQ(missing.error, "");

  putStandIn(l.path1, "ffmpeg");
  FFmpegStatus ready = detectOnce(l.options());
  EXPECT_EQ(ready.state, "ready");
  EXPECT_EQ(ready.phase, "done");
  EXPECT_EQ(ready.message, "FFmpeg ready.");
  EXPECT_EQ(ready.percent, 100);
  EXPECT_EQ(ready.ffprobePath, "");  // a missing ffprobe does not prevent "ready"
}

TEST(Detection, RelativePathEntriesAreNotSearched) {
  Layout l;
  putStandIn(l.tmp.path(), "ffmpeg");
  std::error_code ec;
  fs::path before = fs::current_path();
  // The working directory now holds an executable ffmpeg, so a search that followed an empty entry
  // or "." would find it.
  fs::current_path(l.tmp.path());
  FFmpegServiceOptions opts = l.options();
  opts.pathEnv = "::.:path1-does-not-matter";
  FFmpegStatus st = detectOnce(opts);
  // The working directory belongs to the whole process. It is put back before the checks and
  // before tmp goes away.
  fs::current_path(before, ec);
  EXPECT_EQ(st.ffmpegPath, "");
  // A relative entry is passed over and does not end the search: the absolute entry behind it
  // still counts.
  EXPECT_EQ(lookPath("ffmpeg", "relative:" + l.tmp.path().string()), (l.tmp.path() / "ffmpeg").string());
}

TEST(Detection, EventsWalkThroughThePhases) {
  EventRecorder events;
  Layout l;
  putStandIn(l.path1, "ffmpeg");
  FFmpegService svc(l.options());
  ASSERT_TRUE(svc.ServiceStartup(Context::background()));
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  // The exact list below needs the last event to have arrived, so the test waits for that one and
  // not only for the end of the run.
  ASSERT_TRUE(events.waitFor("ffmpeg:status", [](const Json& j) { return j["state"] == "ready"; }));
  std::vector<std::string> seen;
  for (const auto& e : events.named("ffmpeg:status"))
    seen.push_back(e["phase"].get<std::string>() + "/" + e["message"].get<std::string>() + "/" +
                   std::to_string(e["percent"].get<int>()));
  EXPECT_THAT(seen, ElementsAre("locating-packaged/Looking for bundled FFmpeg.../10",
                                "searching-path/Searching PATH for FFmpeg.../30",
                                "probing-encoders/Checking available video encoders.../55", "done/FFmpeg ready./100"));
}

TEST(Detection, DebianFFmpegOnPath) {
  ASSERT_TRUE(isExecutableFile("/usr/bin/ffmpeg") && isExecutableFile("/usr/bin/ffprobe"));
  Layout l;
  FFmpegServiceOptions opts = l.options();
  opts.pathEnv = "/usr/local/bin:/usr/bin:/bin";
  FFmpegStatus st = detectOnce(opts);
  EXPECT_EQ(st.state, "ready");
  EXPECT_TRUE(st.ffmpegPath == "/usr/bin/ffmpeg" || st.ffmpegPath == "/usr/local/bin/ffmpeg") << st.ffmpegPath;
  EXPECT_FALSE(st.ffprobePath.empty());
  EXPECT_THAT(st.warnings, IsEmpty());
}

TEST(Detection, InitialStatusAndJsonForm) {
  Layout l;
  FFmpegService svc(l.options());
  EXPECT_EQ(svc.serviceName(), "FFmpegService");
  FFmpegStatus st = svc.GetStatus();
  EXPECT_EQ(st.state, "detecting");
  EXPECT_EQ(st.phase, "starting");
  EXPECT_EQ(st.percent, 0);
  // Compares the text, so the order of the keys counts too. Lists that were never filled go out as
  // null, not as [], and a reader has to accept that.
  EXPECT_EQ(Json(st).dump(),
            R"({"available":false,"ffmpegPath":"","ffprobePath":"","state":"detecting","phase":"starting",)"
            R"("message":"","percent":0,"error":"","searched":null,"warnings":null})");

  FFmpegStatus full;
  full.available = true;
  full.ffmpegPath = "/a/ffmpeg";
  full.searched = {"/x", "/y"};
  full.warnings = {"w"};
  Json j = full;
  EXPECT_EQ(j["searched"], Json::array({"/x", "/y"}));
  EXPECT_EQ(j["warnings"], Json::array({"w"}));
  EXPECT_EQ(j.get<FFmpegStatus>().searched, full.searched);
}

TEST(Detection, BoundMethods) {
  Layout l;
  FFmpegService svc(l.options());
  MethodTable t("FFmpegService");
  svc.bindMethods(t);
  std::vector<std::string> names;
  for (const auto& [name, h] : t.methods()) names.push_back(name);
  // Lists what can be called by name through the table. A newly bound method has to be added here,
  // in the table's order.
  EXPECT_THAT(names, ElementsAre("DownloadFFmpeg", "GetStatus", "Redetect"));
  CallOutcome out = t.methods().at("GetStatus")(Json::array());
  ASSERT_EQ(out.kind, CallOutcome::Kind::Result);
  EXPECT_EQ(out.result["state"], "detecting");
}

TEST(Detection, PackagedDirectories) {
  struct Case {
    std::string exe;
    std::vector<std::string> want;
  };
  // The function works on the text of the path, so the folders need not exist. The extra
  // Resources/bin folder comes first and needs both a name ending in ".app" and a "Contents" part:
  // the last two cases lack one of them each and get only the executable's own folder.
  const Case cases[] = {
      {"", {}},
      {"/opt/reelvane/reelvane", {"/opt/reelvane"}},
      {"/Apps/Reelvane.app/Contents/MacOS/reelvane",
       {"/Apps/Reelvane.app/Contents/Resources/bin", "/Apps/Reelvane.app/Contents/MacOS"}},
      {"/Apps/Reelvane/Contents/MacOS/reelvane", {"/Apps/Reelvane/Contents/MacOS"}},
      {"/Apps/X.app/Other/MacOS/reelvane", {"/Apps/X.app/Other/MacOS"}},
  };
  for (const auto& c : cases) EXPECT_EQ(packagedDirs(c.exe), c.want) << c.exe;
}

// ---- Time limit, late steps, Redetect, WaitReady ------------------------------------

bool waitForState(const FFmpegService& svc, const std::string& state) {
  // WaitReady is already released once the deadline passes, so a later result has to be polled
  // for. After 30 seconds this gives up with false and the test fails instead of hanging.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (svc.GetStatus().state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(DetectionTimeout, HangingProbeTimesOutThenRecovers) {
  testsupport::resetChosenVideoEncoder();
  EventRecorder events;
  // Declared before the service, and so destroyed after it: the worker may still call the hook
  // until the service's destructor has joined it.
  PhaseGate gate;
  Layout l;
  putStandIn(l.path1, "ffmpeg", StandIn::Hangs);
  FFmpegServiceOptions opts = l.options();
  opts.detectTimeout = std::chrono::milliseconds(300);
  opts.beforePublish = gate.hook();
  // The probe dies with the run's deadline; its worker's "ready" is held back
  // until the timeout has been published, as when a worker is slower still.
  gate.arm("done");
  FFmpegService svc(opts);
  ASSERT_TRUE(svc.ServiceStartup(Context::background()));
  ASSERT_TRUE(svc.WaitReady(Context::background()));  // released by the deadline
  ASSERT_TRUE(events.waitFor("ffmpeg:status", [](const Json& j) { return j["state"] == "error"; }));
  FFmpegStatus timedOut = svc.GetStatus();
  EXPECT_EQ(timedOut.state, "error");
  EXPECT_EQ(timedOut.phase, "timed-out");
  EXPECT_EQ(timedOut.message, "FFmpeg detection timed out after 300ms while listing FFmpeg encoders");
  // The message describes the step in words, the error names the phase it stopped in. The phase is
  // the last one published, here "probing-encoders", because "done" is still held by the gate.
  EXPECT_EQ(timedOut.error, "timed out after 300ms during \"probing-encoders\"");
  EXPECT_EQ(timedOut.percent, 100);
  // ffmpeg was found before the probe hung, so it stays available although the state is "error".
  EXPECT_TRUE(timedOut.available);
  gate.release();

  // The abandoned worker carried on and its terminal step replaced the error state.
  ASSERT_TRUE(waitForState(svc, "ready"));
  FFmpegStatus st = svc.GetStatus();
  EXPECT_EQ(st.error, "timed out after 300ms during \"probing-encoders\"");  // an earlier error text stays
  // A killed listing does not make the run fail. It falls back to libopenh264 and leaves a
  // warning.
  EXPECT_THAT(st.warnings, ElementsAre("could not list encoders (signal: killed); using libopenh264"));
  std::vector<std::string> seen;
  for (const auto& e : events.named("ffmpeg:status"))
    seen.push_back(e["state"].get<std::string>() + "/" + e["phase"].get<std::string>());
  EXPECT_THAT(seen, ElementsAre("detecting/locating-packaged", "detecting/searching-path",
                                "detecting/probing-encoders", "error/timed-out", "ready/done"));
}

// A worker that reaches its last word ("ready", or "missing" when it found
// nothing) just before the deadline keeps it: the timeout that comes after
// it is not published.
TEST(DetectionTimeout, AWorkerThatFinishedFirstKeepsItsResult) {
  struct Case {
    const char* name;
    bool hangingStandIn;  // a probe the deadline kills; none: nothing to find
    const char* state;
    const char* message;  // "" = not checked
  };
  const Case cases[] = {
      {"found", true, "ready", ""},
      {"nothing found", false, "missing", "FFmpeg was not found on this system."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder events;
    PhaseGate workerGate, runGate;
    Layout l;
    if (c.hangingStandIn) putStandIn(l.path1, "ffmpeg", StandIn::Hangs);
    FFmpegServiceOptions opts = l.options();
    opts.detectTimeout = std::chrono::milliseconds(300);
    auto workerHook = workerGate.hook();
    auto runHook = runGate.hook();
    // Both gates see every phase and hold only the one they were armed for. The lambda refers to
    // the two hooks, so they are declared before the service and outlive it.
    opts.beforePublish = [&](std::string_view phase) {
      workerHook(phase);
      runHook(phase);
    };
    // Both sides meet the deadline: the worker is held before its result,
    // the run before "timed-out". The worker goes first.
    workerGate.arm("done");
    runGate.arm("timed-out");
    FFmpegService svc(opts);
    ASSERT_TRUE(svc.ServiceStartup(Context::background()));
    ASSERT_TRUE(workerGate.waitReached());
    ASSERT_TRUE(runGate.waitReached());
    // With both sides stopped just before publishing, the order of the releases decides who speaks
    // first, not the scheduler.
    workerGate.release();
    const std::string state = c.state;
    ASSERT_TRUE(events.waitFor("ffmpeg:status", [&](const Json& j) { return j["state"] == state; }));
    runGate.release();
    ASSERT_TRUE(svc.WaitReady(Context::background()));
    FFmpegStatus st = svc.GetStatus();
    EXPECT_EQ(st.state, c.state);
    if (*c.message) {
      EXPECT_EQ(st.message, c.message);
    }
    EXPECT_EQ(st.error, "");
    for (const auto& e : events.named("ffmpeg:status")) EXPECT_NE(e["state"], "error") << e.dump();
  }
}

TEST(DetectionTimeout, LateDetectingStepsAreDropped) {
  EventRecorder events;
  PhaseGate gate;
  // Held here, the worker has published only "locating-packaged". That is why the timeout below
  // names the bundled FFmpeg although the worker is already past it.
  gate.arm("searching-path");
  Layout l;
  putStandIn(l.path1, "ffmpeg");
  FFmpegServiceOptions opts = l.options();
  opts.detectTimeout = std::chrono::milliseconds(500);
  opts.beforePublish = gate.hook();
  FFmpegService svc(opts);
  ASSERT_TRUE(svc.ServiceStartup(Context::background()));
  ASSERT_TRUE(gate.waitReached());
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  FFmpegStatus timedOut = svc.GetStatus();
  EXPECT_EQ(timedOut.state, "error");
  EXPECT_EQ(timedOut.message, "FFmpeg detection timed out after 500ms while looking for the bundled FFmpeg");
  EXPECT_EQ(timedOut.error, "timed out after 500ms during \"locating-packaged\"");
  gate.release();

  ASSERT_TRUE(waitForState(svc, "ready"));
  std::vector<std::string> seen;
  for (const auto& e : events.named("ffmpeg:status"))
    seen.push_back(e["state"].get<std::string>() + "/" + e["phase"].get<std::string>());
  // "searching-path" was held across the deadline and "probing-encoders" came after it; neither is
  // published. Only the final step may replace the timeout, otherwise the state would go back from
  // "error" to "detecting".
  EXPECT_THAT(seen, ElementsAre("detecting/locating-packaged", "error/timed-out", "ready/done"));
  EXPECT_EQ(svc.FFmpegPath(), l.path1 + "/ffmpeg");
}

TEST(DetectionTimeout, MissingAfterTheDeadline) {
  PhaseGate gate;
  gate.arm("searching-path");
  Layout l;
  FFmpegServiceOptions opts = l.options();
  opts.detectTimeout = std::chrono::milliseconds(100);
  opts.beforePublish = gate.hook();
  FFmpegService svc(opts);
  ASSERT_TRUE(svc.ServiceStartup(Context::background()));
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  EXPECT_EQ(svc.GetStatus().state, "error");
  gate.release();
  // Nothing was placed, so the late worker ends with "missing", which replaces the error just as
  // "ready" does.
  ASSERT_TRUE(waitForState(svc, "missing"));
  EXPECT_EQ(svc.GetStatus().message, "FFmpeg was not found on this system.");
}

// A Redetect right after start-up, before the detection thread runs, joins
// that run instead of starting a second one in parallel.
TEST(Redetect, RightAfterStartupStartsNoSecondRun) {
  // The race between the new thread and Redetect can come out differently from run to run, so it
  // is tried 20 times with new folders.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Layout l;
    const std::string log = (fs::path(l.bin) / "runs.log").string();
    // substr(10) cuts the first ten characters, the length of "#!/bin/sh" and its line end,
    // because the text in front has that line already. Each start of ffmpeg adds a line to the
    // log.
    writeFile(fs::path(l.path1) / "ffmpeg",
              "#!/bin/sh\necho run >> '" + log + "'\n" + standInScript(StandIn::Lists).substr(10), 0755);
    FFmpegService svc(l.options());
    ASSERT_TRUE(svc.ServiceStartup(Context::background()));
    svc.Redetect();
    ASSERT_TRUE(svc.WaitReady(Context::background()));
    ASSERT_TRUE(waitForState(svc, "ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(all, "run\n") << "attempt " << attempt;
  }
}

TEST(Redetect, IgnoredDuringARunThenResetsKeepingOldPaths) {
  PhaseGate gate;
  Layout l;
  putStandIn(l.path1, "ffmpeg");
  putStandIn(l.bin, "ffprobe", StandIn::Fails);
  FFmpegServiceOptions opts = l.options();
  opts.beforePublish = gate.hook();
  FFmpegService svc(opts);

  gate.arm("probing-encoders");
  ASSERT_TRUE(svc.ServiceStartup(Context::background()));
  ASSERT_TRUE(gate.waitReached());
  // A run is in progress: an expired context gets its own error back.
  Context expired = Context::withTimeout(Context::background(), std::chrono::nanoseconds(0));
  expired.wait();
  auto waited = svc.WaitReady(expired);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(ErrorCode::Deadline));
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  auto waitedCancelled = svc.WaitReady(cancelled);
  ASSERT_FALSE(waitedCancelled);
  EXPECT_TRUE(waitedCancelled.error().is(ErrorCode::Cancelled));

  svc.Redetect();  // no effect
  EXPECT_EQ(svc.GetStatus().phase, "searching-path");
  gate.release();
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  ASSERT_TRUE(waitForState(svc, "ready"));
  // Finished: WaitReady returns at once, even with an expired context.
  EXPECT_TRUE(svc.WaitReady(expired));

  // The next run is held before its first step, so the reset state is visible.
  svc.warn("left over");
  // With ffmpeg gone, the old path seen after the reset can only be a leftover, and the run that
  // follows must clear it.
  fs::remove(fs::path(l.path1) / "ffmpeg");
  gate.arm("locating-packaged");
  svc.Redetect();
  ASSERT_TRUE(gate.waitReached());
  FFmpegStatus reset = svc.GetStatus();
  EXPECT_EQ(reset.state, "detecting");
  // A Redetect resets the state, the phase and the warnings at once. Paths, message, percent and
  // searched folders keep their old values until the run publishes, so "FFmpeg ready." at 100 can
  // stand beside "detecting".
  EXPECT_EQ(reset.phase, "starting");
  EXPECT_EQ(reset.ffmpegPath, l.path1 + "/ffmpeg");
  EXPECT_EQ(reset.ffprobePath, l.bin + "/ffprobe");
  EXPECT_EQ(reset.message, "FFmpeg ready.");
  EXPECT_EQ(reset.percent, 100);
  EXPECT_THAT(reset.searched, ElementsAre(l.appDir, l.bin));
  EXPECT_THAT(reset.warnings, IsEmpty());
  EXPECT_FALSE(svc.WaitReady(expired));  // a new, unfired signal
  gate.release();

  ASSERT_TRUE(svc.WaitReady(Context::background()));
  FFmpegStatus after = svc.GetStatus();
  EXPECT_EQ(after.state, "missing");
  EXPECT_EQ(after.ffmpegPath, "");
  EXPECT_EQ(after.ffprobePath, l.bin + "/ffprobe");
  EXPECT_FALSE(after.available);
}

TEST(Redetect, ClearsAnEarlierTimeout) {
  PhaseGate gate;
  gate.arm("searching-path");
  Layout l;
  putStandIn(l.path1, "ffmpeg");
  FFmpegServiceOptions opts = l.options();
  opts.detectTimeout = std::chrono::milliseconds(100);
  opts.beforePublish = gate.hook();
  FFmpegService svc(opts);
  ASSERT_TRUE(svc.ServiceStartup(Context::background()));
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  ASSERT_EQ(svc.GetStatus().state, "error");
  gate.release();
  ASSERT_TRUE(waitForState(svc, "ready"));
  ASSERT_FALSE(svc.GetStatus().error.empty());
  svc.Redetect();
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  EXPECT_EQ(svc.GetStatus().state, "ready");
  EXPECT_EQ(svc.GetStatus().error, "");
}

TEST(EmitStatus, LostBeforeTheGateOpensDeliveredAfter) {
  rv::setEventSink(nullptr);  // the gate closed
  std::vector<Json> got;
  std::mutex mu;
  rv::setEventSink([&](std::string_view name, const Json& payload) {
    std::lock_guard lock(mu);
    if (name == "ffmpeg:status") got.push_back(payload);
  });
  Layout l;
  putStandIn(l.path1, "ffmpeg");
  {
    FFmpegService svc(l.options());
    ASSERT_TRUE(svc.ServiceStartup(Context::background()));
    ASSERT_TRUE(svc.WaitReady(Context::background()));
    ASSERT_TRUE(waitForState(svc, "ready"));
    // This event is dropped, not kept for later, because setRuntimeReady() has not been called
    // yet. The second EmitStatus() is therefore the one event expected at the end.
    svc.EmitStatus();
    {
      std::lock_guard lock(mu);
      EXPECT_THAT(got, IsEmpty());
    }
    rv::setRuntimeReady();
    svc.EmitStatus();
  }
  // The sink refers to got and mu, so it is removed before they go out of scope. The service is
  // gone by then, and got can be read without the lock.
  rv::setEventSink(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["state"], "ready");
  EXPECT_EQ(got[0]["ffmpegPath"], l.path1 + "/ffmpeg");
  EXPECT_EQ(got[0]["available"], true);
}

TEST(Lifetime, DestroyingDuringAHangingProbeKillsItAndJoins) {
  Layout l;
  std::string pidFile = (l.tmp.path() / "probe.pid").string();
  // The shell writes its own process id and exec keeps that id for sleep, so the number in the
  // file is the process to be killed.
  writeFile(fs::path(l.path1) / "ffmpeg", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n", 0755);
  auto svc = std::make_unique<FFmpegService>(l.options());
  ASSERT_TRUE(svc->ServiceStartup(Context::background()));
  pid_t pid = 0;
  for (int i = 0; i < 3000 && pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = rv::testing::readAll(pidFile);
    // The line end comes last, so its presence shows that the whole number was written. 3000 tries
    // of 10 ms give the probe 30 seconds to start.
    if (!text.empty() && text.back() == '\n') pid = std::stoi(text);
  }
  ASSERT_GT(pid, 0) << "the probe never started";
  EXPECT_EQ(::kill(pid, 0), 0);
  svc.reset();  // the probe would sleep for 60 s; destruction kills it and joins
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH also shows that the child was waited for: a killed process that nobody has reaped would
  // still be found by kill.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace rv
