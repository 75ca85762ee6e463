/*
 * Runs the package smoke check on real and scripted ffmpeg programs in a temporary package folder
 * and reads back the JSON verdict it writes. A service test builds a Fixture, fills its folders,
 * starts FFmpegService and then calls Ready on a PackageSmokeService that uses it. Where the check
 * is enabled, startup has to come first, since Ready waits for ffmpeg detection to finish. The
 * outcome is seen in three places: Ready's result, the marker file and the quit count kept in the
 * Fixture.
 */
#include "smoke/package_smoke_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/version.h"
#include "ffmpeg/ffmpeg_service.h"
#include "ffmpeg/test_support.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using rv::testing::PhaseGate;
using rv::testing::TempDir;
using rv::testing::readAll;
using rv::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An empty want covers both a missing flag and a flag without a value.
struct MarkerCase {
  std::vector<std::string> args;
  std::string want;
};

TEST(PackageSmokeMarker, ReadsEitherFormAndNothingElse) {
  // The first flag wins: "/first" is returned although "/second" follows. Only the first '=' ends
  // the flag's name, so "--package-smoke=a=b" gives "a=b".
  const MarkerCase cases[] = {
      {{}, ""},
      {{"--package-smoke"}, ""},  // last, with nothing after it
      {{"--package-smoke="}, ""},
      {{"--package-smoke", "/tmp/v.json"}, "/tmp/v.json"},
      {{"--package-smoke=/tmp/v.json"}, "/tmp/v.json"},
      {{"--headless", "--package-smoke", "rel/v.json"}, "rel/v.json"},
      {{"--package-smoke=/first", "--package-smoke", "/second"}, "/first"},
      {{"--package-smoke", "--package-smoke=/x"}, "--package-smoke=/x"},  // the next argument, whatever it is
      {{"--package-smokes=/x", "-package-smoke=/y", "package-smoke"}, ""},
      {{"--package-smoke=a=b"}, "a=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackageSmokeMarker(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

std::mutex g_logMu;
std::vector<std::string> g_logLines;
// Copies the line, since a string_view owns no text and the lines are read after this call has
// returned.
void captureLog(std::string_view line) {
  std::lock_guard lock(g_logMu);
  g_logLines.emplace_back(line);
}

// A package folder whose ffmpeg/ffprobe are links to Debian's programs, the
// way the .deb lays them out.
struct Fixture {
  // Must stay the first member: the initialisers below create their paths from it, and members are
  // initialised in order of declaration.
  TempDir tmp;
  std::string pkg = tmp.sub("pkg");
  std::string bin = tmp.sub("localbin");
  std::string marker = tmp.file("verdict.json");
  std::atomic<int> quits{0};

  // Looks in the test's own PATH, which is separate from the pathEnv the service gets, so linking
  // the programs does not make them visible to the service anywhere else.
  void linkSystemFFmpeg(const std::string& dir) {
    fs::create_symlink(lookPath("ffmpeg", getenv("PATH")), fs::path(dir) / "ffmpeg");
    fs::create_symlink(lookPath("ffprobe", getenv("PATH")), fs::path(dir) / "ffprobe");
  }
  FFmpegServiceOptions ffmpegOptions(std::string pathEnv = "") {
    FFmpegServiceOptions o;
    // No reelvane file is created; the path only tells the service which folder is the package.
    o.executablePath = pkg + "/reelvane";
    o.localBinDir = bin;
    o.pathEnv = std::move(pathEnv);
    return o;
  }
  PackageSmokeOptions smokeOptions() {
    PackageSmokeOptions o;
    o.executablePath = pkg + "/reelvane";
    o.quitDelay = std::chrono::milliseconds(10);
    // Captures this, so the Fixture must be declared before the service and outlive any quit still
    // to come. The counter is atomic because the callback may run on another thread.
    o.quit = [this] { ++quits; };
    return o;
  }
  Json verdict() { return Json::parse(readAll(marker)); }
  // Polls for at most 500 * 10 ms = 5 s and returns at the first quit; two quits by then count as
  // a failure.
  bool waitQuit() {
    for (int i = 0; i < 500 && quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return quits == 1;
  }
};

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(PackageSmokeService, DisabledDoesNothing) {
  Fixture f;
  FFmpegService ffmpeg(f.ffmpegOptions());
  PackageSmokeService smoke(ffmpeg, "", f.smokeOptions());
  EXPECT_FALSE(smoke.Enabled());
  EXPECT_TRUE(smoke.Ready().has_value());
  // Five times the 10 ms quit delay, so a quit scheduled by mistake would have been counted by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.quits, 0);
  EXPECT_FALSE(fs::exists(f.marker));
}

TEST(PackageSmokeService, PackagedFFmpegEncodesAndTheVerdictIsWrittenInOrder) {
  Fixture f;
  f.linkSystemFFmpeg(f.pkg);
  FFmpegService ffmpeg(f.ffmpegOptions());
  ASSERT_TRUE(ffmpeg.ServiceStartup(Context::background()).has_value());
  PackageSmokeService smoke(ffmpeg, f.marker, f.smokeOptions());
  ASSERT_TRUE(smoke.Enabled());

  auto r = smoke.Ready();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The raw text is checked before parsing, because parsing drops the indentation and the final
  // newline.
  std::string text = readAll(f.marker);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 4), "{\n  ");  // two-space indent, no prefix
  struct stat st{};
  ASSERT_EQ(::stat(f.marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Json v = Json::parse(text);
  // The list is exact: a success has no "error" key, and a field added to the verdict has to be
  // added here too.
  EXPECT_THAT(keysOf(v), ElementsAre("arch", "encoded_bytes", "encoded_codec", "encoder", "executable",
                                     "ffmpeg_is_packaged", "ffmpeg_path", "ffmpeg_version", "ffprobe_path", "ok",
                                     "os", "version"));
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["ffmpeg_is_packaged"], true);
  EXPECT_EQ(v["ffmpeg_path"], f.pkg + "/ffmpeg");
  EXPECT_EQ(v["ffprobe_path"], f.pkg + "/ffprobe");
  EXPECT_EQ(v["executable"], f.pkg + "/reelvane");
  EXPECT_EQ(v["encoded_codec"], "h264");
  EXPECT_GT(v["encoded_bytes"].get<long>(), 0);
  // The encoder can differ between machines, so it is compared with the one chosen at run time,
  // while the codec it produces must be h264.
  EXPECT_EQ(v["encoder"], chosenVideoEncoder());
  EXPECT_THAT(v["ffmpeg_version"].get<std::string>(), ::testing::StartsWith("ffmpeg version"));
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["arch"], "amd64");
  EXPECT_EQ(v["version"], std::string(versionString()));
  // The first quit must be in before Ready is called again; otherwise the final count of 1 could
  // not show that the second call added none.
  EXPECT_TRUE(f.waitQuit());

  // A reloaded page calls Ready again: nothing runs twice.
  fs::remove(f.marker);
  EXPECT_TRUE(smoke.Ready().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(f.marker));
  EXPECT_EQ(f.quits, 1);
}

TEST(PackageSmokeService, FFmpegFoundOnlyOnPathIsOutsideThePackage) {
  Fixture f;
  // The package folder stays empty and this one is given as the PATH, so ffmpeg is found and it is
  // its location that fails the check.
  std::string path = f.tmp.sub("path");
  f.linkSystemFFmpeg(path);
  FFmpegService ffmpeg(f.ffmpegOptions(path));
  ASSERT_TRUE(ffmpeg.ServiceStartup(Context::background()).has_value());
  PackageSmokeService smoke(ffmpeg, f.marker, f.smokeOptions());

  auto r = smoke.Ready();
  ASSERT_FALSE(r.has_value());
  std::string want = "ffmpeg resolved to " + path + "/ffmpeg, which is outside the package";
  EXPECT_EQ(r.error().message(), want);
  Json v = f.verdict();
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["ffmpeg_is_packaged"], false);
  EXPECT_EQ(v["error"], want);
  // Shows that the check ended before an encode was reported.
  EXPECT_FALSE(v.contains("encoded_codec"));
  EXPECT_TRUE(f.waitQuit());  // quits on failure too
}

TEST(PackageSmokeService, DetectionThatNeverFinishesStopsAtTheLimit) {
  Fixture f;
  f.linkSystemFFmpeg(f.pkg);
  PhaseGate gate;
  gate.arm("locating-packaged");
  FFmpegServiceOptions fo = f.ffmpegOptions();
  fo.beforePublish = gate.hook();
  FFmpegService ffmpeg(fo);
  ASSERT_TRUE(ffmpeg.ServiceStartup(Context::background()).has_value());
  // Detection must be held at the gate before Ready is called, or it might finish first and leave
  // no timeout to see.
  ASSERT_TRUE(gate.waitReached());

  PackageSmokeOptions so = f.smokeOptions();
  so.detectionWait = std::chrono::milliseconds(200);
  PackageSmokeService smoke(ffmpeg, f.marker, so);
  auto started = std::chrono::steady_clock::now();
  auto r = smoke.Ready();
  auto took = std::chrono::steady_clock::now() - started;
  // Released ahead of the assertions: a failed ASSERT leaves the test at once, and the service
  // would then be destroyed with its detection still held.
  gate.release();

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ffmpeg detection did not finish: context deadline exceeded");
  // The limit is 200 ms; the rest is room for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  Json v = f.verdict();
  EXPECT_THAT(keysOf(v), ElementsAre("arch", "error", "ok", "os", "version"));
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["error"], "ffmpeg detection did not finish: context deadline exceeded");
  EXPECT_TRUE(f.waitQuit());
}

TEST(PackageSmokeService, FailuresOfTheChecksAreReportedInTheVerdict) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    // Compared as the whole message, not as a prefix.
    std::string wantPrefix;
  };
  // Rows follow the order of the checks: locating both programs, reading the version, encoding,
  // looking at the output, running ffprobe. Each setup gets through the earlier checks so that the
  // named one fails.
  const Case cases[] = {
      {"nothing found", [](Fixture&) {}, "packaged ffmpeg/ffprobe not found"},
      {"ffprobe missing",
       [](Fixture& f) { fs::create_symlink(lookPath("ffmpeg", getenv("PATH")), fs::path(f.pkg) / "ffmpeg"); },
       "packaged ffmpeg/ffprobe not found"},
      {"version fails",
       [](Fixture& f) {
         // The script tests its second argument: -encoders succeeds so that detection can finish,
         // and other calls exit with 4, the status expected in the message.
         writeFile(fs::path(f.pkg) / "ffmpeg", "#!/bin/sh\n[ \"$2\" = -encoders ] && exit 0\nexit 4\n", 0755);
         writeFile(fs::path(f.pkg) / "ffprobe", "#!/bin/sh\nexit 0\n", 0755);
       },
       "ffmpeg -version failed: exit status 4"},
      {"encode fails",
       [](Fixture& f) {
         // Answers -version and -encoders and fails the encode itself; its stderr text must follow
         // the exit status in the error.
         writeFile(fs::path(f.pkg) / "ffmpeg",
                   "#!/bin/sh\n[ \"$2\" = -version ] && { echo 'ffmpeg version 0-test'; exit 0; }\n"
                   "[ \"$2\" = -encoders ] && exit 0\necho 'no lavfi here' >&2\nexit 1\n",
                   0755);
         writeFile(fs::path(f.pkg) / "ffprobe", "#!/bin/sh\nexit 0\n", 0755);
       },
       "packaged encode failed: exit status 1: no lavfi here"},
      {"encode writes nothing",
       [](Fixture& f) {
         // Succeeds without creating a file, so a zero exit status alone must not pass as an
         // encode.
         writeFile(fs::path(f.pkg) / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 0-test'\nexit 0\n", 0755);
         writeFile(fs::path(f.pkg) / "ffprobe", "#!/bin/sh\nexit 0\n", 0755);
       },
       "packaged encode produced no output"},
      {"ffprobe fails",
       [](Fixture& f) {
         fs::create_symlink(lookPath("ffmpeg", getenv("PATH")), fs::path(f.pkg) / "ffmpeg");
         writeFile(fs::path(f.pkg) / "ffprobe", "#!/bin/sh\nexit 2\n", 0755);
       },
       "ffprobe failed: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each row gives it empty folders, no old marker and a quit count of zero.
    Fixture f;
    c.setup(f);
    FFmpegService ffmpeg(f.ffmpegOptions());
    ASSERT_TRUE(ffmpeg.ServiceStartup(Context::background()).has_value());
    PackageSmokeService smoke(ffmpeg, f.marker, f.smokeOptions());
    auto r = smoke.Ready();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.wantPrefix);
    Json v = f.verdict();
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["error"], c.wantPrefix);
    EXPECT_TRUE(f.waitQuit());
  }
}

TEST(PackageSmokeService, AnUnwritableMarkerIsOnlyLoggedAndTheAppStillQuits) {
  Fixture f;
  f.linkSystemFFmpeg(f.pkg);
  FFmpegService ffmpeg(f.ffmpegOptions());
  ASSERT_TRUE(ffmpeg.ServiceStartup(Context::background()).has_value());
  // The folder is never created, so the write fails whatever rights the test runs with.
  std::string marker = f.tmp.file("missing-folder/verdict.json");
  PackageSmokeService smoke(ffmpeg, marker, f.smokeOptions());
  setLogObserver(captureLog);
  auto r = smoke.Ready();
  // Removed as soon as Ready returns, so the failed write has to be logged within that call.
  setLogObserver(nullptr);
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(f.waitQuit());
  std::lock_guard lock(g_logMu);
  bool logged = false;
  // The match ends at the colon because the reason for the failure follows it.
  for (const auto& l : g_logLines) logged = logged || l.find("[smoke] could not write marker " + marker + ": ") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(EncodeSmokeVerdict, SortsKeysAndSurvivesBytesThatAreNotUtf8) {
  // Keys go in unsorted. The byte 0xFF cannot occur in UTF-8 and comes out as the replacement
  // character, bytes EF BF BD.
  Json v = Json::object();
  v["version"] = "1.0";
  v["error"] = std::string("bad \xff name");
  v["ok"] = false;
  v["arch"] = "amd64";
  std::string text = encodeSmokeVerdict(v);
  EXPECT_EQ(text, "{\n  \"arch\": \"amd64\",\n  \"error\": \"bad \xEF\xBF\xBD name\",\n  \"ok\": false,\n"
                  "  \"version\": \"1.0\"\n}\n");
}

}  // namespace
}  // namespace rv
