// The command line run as a user would, against Debian's ffmpeg: renders of
// every template and both exports checked with ffprobe and their receipts,
// --json progress, the exit codes, Ctrl-C, and a batch with a bad item.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli_support.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/process.h"
#include "provenance/provenance.h"
#include "support/frames.h"

namespace rv {
namespace {

using clitest::CliProcess;
using clitest::runCli;
using testsupport::TempDir;
using testsupport::writeText;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Probe {
  int width = 0, height = 0;
  double duration = 0;
  bool audio = false;
};

Probe probe(const std::string& path) {
  auto r = execCommand("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration",
                                            "-of", "json", path})
               .run();
  Probe p;
  if (!r || r->exitCode != 0) return p;
  Json j = Json::parse(r->stdoutText);
  for (const auto& s : j["streams"]) {
    if (s["codec_type"] == "video") p.width = s["width"], p.height = s["height"];
    if (s["codec_type"] == "audio") p.audio = true;
  }
  p.duration = std::stod(j["format"]["duration"].get<std::string>());
  return p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The published file and its receipt beside it, whose digest is the file's.
void expectReceipt(const std::string& output) {
  ASSERT_TRUE(fs::exists(output)) << output;
  auto text = testsupport::readAll(output + ".provenance.json");
  ASSERT_FALSE(text.empty()) << "no receipt beside " << output;
  auto receipt = provenance::parseMediaReceipt(text);
  ASSERT_TRUE(receipt) << receipt.error().message();
  auto digest = sha256File(output);
  ASSERT_TRUE(digest);
  EXPECT_EQ(receipt->output_sha256, *digest);
  EXPECT_TRUE(fs::is_directory(output + ".provenance"));
}

class CliCommands : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(m_home.path() / "media");
    testsupport::makeImage(media("still.png"), 96, 64);
    testsupport::ffmpegMake({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", media("tone.wav")});
    testsupport::ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=15:duration=2", "-pix_fmt", "yuv420p",
                             media("clip.mp4")});
  }
  std::string media(const std::string& name) const { return m_home.file("media/" + name); }
  fs::path home() const { return m_home.path(); }
  std::string job(const std::string& name, const Json& body) const { return rawJob(name, dumpJson(body)); }
  // A sparse file of `size` bytes (nothing written) in the jobs folder.
  std::string sparseFile(const std::string& name, off_t size) const {
    fs::create_directories(m_home.path() / "jobs");
    std::string path = m_home.file("jobs/" + name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  std::string rawJob(const std::string& name, const std::string& text) const {
    writeText(m_home.path() / "jobs" / name, text);
    return m_home.file("jobs/" + name);
  }
  // Nothing of the program is left in the private temporary folder.
  void expectNoDrawingsLeft() const { EXPECT_EQ(entries(m_home.path() / "tmp"), std::vector<std::string>{}); }

  TempDir m_home;
};

// A render request whose props nest `depth` objects deep.
std::string deepRequest(size_t depth) {
  std::string text = R"({"templateId": "TextOverlay", "props": )";
  for (size_t i = 0; i < depth; ++i) text += R"({"a": )";
  text += "1" + std::string(depth, '}') + "}";
  return text;
}

Json smallRender(const std::string& id) {
  return {{"templateId", id}, {"width", 96}, {"height", 64}, {"fps", 15}, {"durationInFrames", 15}};
}

TEST_F(CliCommands, RendersEveryTemplateWithItsReceipt) {
  struct Case {
    std::string id;
    Json props;
    Json assets;
    bool audio;
  } cases[] = {
      {"TextOverlay", {{"text", "Hi"}}, Json::object(), false},
      {"AnimatedCaption", {{"caption", "one two three"}, {"wordDuration", 5}}, {{"audioPath", "../media/tone.wav"}}, true},
      {"KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 0.3}},
       {{"images.0", "../media/still.png"}, {"images.1", "../media/still.png"}}, false},
      {"WaveformVisualizer", {{"title", "Wave"}}, {{"audioPath", "../media/tone.wav"}}, true},
  };
  for (const auto& c : cases) {
    Json request = smallRender(c.id);
    request["props"] = c.props;
    request["assets"] = c.assets;  // relative to the request's folder
    std::string file = job(c.id + ".json", request);
    std::string output = m_home.file("out/" + c.id + "-clip.mp4");
    auto run = runCli(home(), {"render", file, "-o", output});
    ASSERT_EQ(run.status, 0) << c.id << ": " << run.err;
    EXPECT_EQ(run.out, output + "\n") << c.id;
    Probe p = probe(output);
    EXPECT_EQ(p.width, 96) << c.id;
    EXPECT_EQ(p.height, 64) << c.id;
    EXPECT_NEAR(p.duration, 1.0, 0.1) << c.id;
    EXPECT_EQ(p.audio, c.audio) << c.id;
    expectReceipt(output);
  }
  expectNoDrawingsLeft();
}

// The waveform with a cover, from the command line: the background and the
// cover keep their colours (the screen blend once ran on YUV planes and made
// both purple).
TEST_F(CliCommands, WaveformWithACoverKeepsItsColours) {
  testsupport::ffmpegMake({"-f", "lavfi", "-i", "color=c=0xc83232:s=64x64", "-frames:v", "1", media("red.png")});
  testsupport::ffmpegMake({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "1", media("silence.wav")});
  Json request = {{"templateId", "WaveformVisualizer"}, {"width", 160}, {"height", 288}, {"fps", 15},
                  {"durationInFrames", 15}, {"props", {{"backgroundColor", "#0d1117"}}},
                  {"assets", {{"audioPath", "../media/silence.wav"}, {"coverImage", "../media/red.png"}}}};
  std::string output = m_home.file("out/cover.mp4");
  auto run = runCli(home(), {"render", job("cover.json", request), "-o", output});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string frame = testsupport::rgbFrame(output, 7);
  ASSERT_EQ(frame.size(), 160u * 288 * 3);
  EXPECT_LE(testsupport::colourDistance(testsupport::regionMean(frame, 160, 2, 2, 12, 12), {0x0d, 0x11, 0x17}), 6);
  EXPECT_LE(testsupport::colourDistance(testsupport::regionMean(frame, 160, 72, 136, 16, 16), {0xc8, 0x32, 0x32}), 8);
  expectNoDrawingsLeft();
}

TEST_F(CliCommands, WithoutOutputARenderGoesToTheWindowsFolder) {
  std::string file = job("plain.json", smallRender("TextOverlay"));
  auto run = runCli(home(), {"render", file});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected = (home() / "Videos/Reelvane/plain.mp4").string();
  EXPECT_EQ(run.out, expected + "\n");
  expectReceipt(expected);
}

TEST_F(CliCommands, RunsBothExportsWithTheirReceipts) {
  std::string iv = job("iv.json", {{"imagePath", media("still.png")},
                                   {"audioPath", media("tone.wav")},
                                   {"outputPath", "../exports/iv.mp4"},
                                   {"volume", 1},
                                   {"outputW", 64},
                                   {"outputH", 64},
                                   {"quality", "fast"}});
  auto a = runCli(home(), {"image-video", iv});
  ASSERT_EQ(a.status, 0) << a.err;
  std::string ivOut = m_home.file("exports/iv.mp4");
  EXPECT_EQ(a.out, ivOut + "\n");
  Probe p = probe(ivOut);
  EXPECT_EQ(p.width, 64);
  EXPECT_TRUE(p.audio);
  EXPECT_NEAR(p.duration, 2.0, 0.2);
  expectReceipt(ivOut);

  std::string ra = job("ra.json", {{"videoPath", media("clip.mp4")},
                                   {"audioPath", media("tone.wav")},
                                   {"audioStart", 0.5},
                                   {"audioEnd", 1.5},
                                   {"volume", 0.5},
                                   {"quality", "fast"}});
  std::string raOut = m_home.file("exports/ra.mp4");
  auto b = runCli(home(), {"replace-audio", ra, "-o", raOut});
  ASSERT_EQ(b.status, 0) << b.err;
  p = probe(raOut);
  EXPECT_EQ(p.width, 96);
  EXPECT_TRUE(p.audio);
  EXPECT_NEAR(p.duration, 1.0, 0.2);
  expectReceipt(raOut);
}

TEST_F(CliCommands, JsonProgressLinesParseAndEndWith100) {
  Json request = smallRender("AnimatedCaption");
  request["durationInFrames"] = 90;
  request["props"] = {{"caption", "a b c d"}};
  std::string file = job("cap.json", request);
  auto run = runCli(home(), {"render", file, "-o", m_home.file("out/"), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  double last = -1;
  int progressLines = 0;
  std::vector<std::string> types;
  for (const auto& line : lines(run.out)) {
    Json j = Json::parse(line);  // throws on a line that is not JSON
    types.push_back(j["type"]);
    if (j["type"] != "summary") EXPECT_EQ(j["item"], file);
    if (j["type"] == "progress") {
      ++progressLines;
      EXPECT_GE(j["percent"].get<double>(), last);
      last = j["percent"];
    }
  }
  EXPECT_GE(progressLines, 2);
  EXPECT_EQ(last, 100);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[types.size() - 2], "done");
  EXPECT_EQ(types.back(), "summary");
  EXPECT_EQ(Json::parse(lines(run.out).back())["exitCode"], 0);
}

// --formats: one item in three platform formats, every video printed on its
// own line (and listed in the JSON "done" line), each with its receipt and
// poster; an unknown format is a bad request that names the known ones.
TEST_F(CliCommands, FormatsRenderOneItemInSeveralPlatformFormats) {
  Json request = smallRender("TextOverlay");
  request["props"] = {{"text", "Launch"}};
  std::string file = job("promo.json", request);
  auto run = runCli(home(), {"render", "--formats", "tiktok,youtube,x", file, "-o", m_home.file("out/promo.mp4")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string tiktok = m_home.file("out/promo-tiktok.mp4"), youtube = m_home.file("out/promo-youtube.mp4"),
                    x = m_home.file("out/promo-x.mp4");
  EXPECT_EQ(run.out, tiktok + "\n" + youtube + "\n" + x + "\n");
  const std::pair<std::string, std::pair<int, int>> sizes[] = {{tiktok, {1080, 1920}}, {youtube, {1920, 1080}}, {x, {1280, 720}}};
  for (const auto& [path, size] : sizes) {
    Probe p = probe(path);
    EXPECT_EQ(p.width, size.first) << path;
    EXPECT_EQ(p.height, size.second) << path;
    expectReceipt(path);
    EXPECT_TRUE(std::filesystem::exists(path.substr(0, path.size() - 4) + ".poster.jpg")) << path;
  }
  auto json = runCli(home(), {"render", "--formats", "linkedin,stories", file, "-o", m_home.file("out/json.mp4"), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  bool done = false;
  for (const auto& line : lines(json.out)) {
    Json j = Json::parse(line);
    if (j["type"] != "done") continue;
    done = true;
    EXPECT_EQ(j["outputs"], Json::array({m_home.file("out/json-linkedin.mp4"), m_home.file("out/json-stories.mp4")}));
  }
  EXPECT_TRUE(done);
  auto bad = runCli(home(), {"render", "--formats", "tiktok,vine", file, "-o", m_home.file("out/bad.mp4")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("unknown format \"vine\" — use one of tiktok,"));
  expectNoDrawingsLeft();
}

// The command line maps no window library: the dynamic loader's own list of
// the files it opened for the reelvane process (not its FFmpeg children,
// which write lists of their own) names the C++ runtime and the text
// shaping but never GTK, GDK or WebKit.
TEST_F(CliCommands, ARenderLoadsNoWindowLibrary) {
  Json request = smallRender("TextOverlay");
  request["props"] = {{"text", "Hi"}};
  std::string file = job("plain.json", request);
  std::string output = m_home.file("out/plain.mp4");
  fs::path trace = home() / "ld";
  CliProcess p(home(), {"render", file, "-o", output}, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace.string()});
  pid_t pid = p.pid();
  ASSERT_EQ(p.wait(), 0) << p.err();
  ASSERT_TRUE(fs::exists(output));
  std::string loaded = testsupport::readAll(trace.string() + "." + std::to_string(pid));
  EXPECT_THAT(loaded, HasSubstr("libstdc++.so"));
  EXPECT_THAT(loaded, HasSubstr("libharfbuzz.so"));
  for (const char* library : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup"})
    EXPECT_EQ(loaded.find(library), std::string::npos) << library;
}

// The first start asks FFmpeg for its encoders and records the answer in the
// user's cache folder; the next start with the same FFmpeg takes it from
// there, and a corrupt record is asked over and replaced.
TEST_F(CliCommands, FFmpegDetectionIsCachedBetweenStarts) {
  Json request = smallRender("TextOverlay");
  request["props"] = {{"text", "Hi"}};
  std::string file = job("cached.json", request);
  fs::path cache = home() / ".cache" / "reelvane" / "ffmpeg-detection.json";
  struct Step {
    const char* name;
    const char* cacheBefore;  // nullptr: leave as it is
    bool fromCache;
  } steps[] = {{"first start", nullptr, false}, {"second start", nullptr, true}, {"corrupt record", "{\"form", false},
               {"after the repair", nullptr, true}};
  for (const auto& step : steps) {
    if (step.cacheBefore) writeText(cache, step.cacheBefore);
    auto run = runCli(home(), {"render", file, "-v", "-o", m_home.file(std::string("out/") + step.name + ".mp4")});
    ASSERT_EQ(run.status, 0) << step.name << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr("Using video encoder: libx264")) << step.name;
    EXPECT_EQ(run.err.find("as detected before") != std::string::npos, step.fromCache) << step.name;
    auto record = Json::parse(testsupport::readAll(cache));
    EXPECT_EQ(record["videoEncoder"], "libx264") << step.name;
  }
}

TEST_F(CliCommands, ExitCodesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"render", job("bad-prop.json", {{"templateId", "TextOverlay"}, {"props", {{"fontSize", "96"}}}})}, 2,
       "reelvane: fontSize must be between 24 and 220\n"},
      {{"render", job("bad-id.json", {{"templateId", "Nope"}})}, 2, "reelvane: unknown template \"Nope\"\n"},
      {{"render", job("bad-type.json", {{"templateId", "TextOverlay"}, {"width", "wide"}})}, 2, "width"},
      {{"render", job("no-asset.json", {{"templateId", "WaveformVisualizer"},
                                        {"assets", {{"audioPath", "missing.wav"}}}})},
       2, "must be a readable regular file"},
      {{"image-video", job("bad-size.json", {{"imagePath", media("still.png")}, {"audioPath", media("tone.wav")},
                                             {"outputPath", m_home.file("exports/x.mp4")}, {"outputW", 1920},
                                             {"volume", 1}})},
       2, "reelvane: invalid output size 1920x0\n"},
      {{"image-video", job("same.json", {{"imagePath", media("still.png")}, {"audioPath", media("tone.wav")},
                                         {"outputPath", media("tone.wav")}, {"volume", 1}})},
       2, "reelvane: export must not overwrite its input\n"},
      // A text file named .mp4 is refused before FFmpeg starts, by name.
      {{"replace-audio", job("broken.json", {{"videoPath", job("fake.mp4", "not a video")},
                                             {"audioPath", media("tone.wav")},
                                             {"outputPath", m_home.file("exports/y.mp4")}, {"volume", 1}})},
       2, "reelvane: fake.mp4 cannot be read as a video — choose an MP4, MOV, MKV, WebM or AVI file\n"},
      // A crop outside the picture: FFmpeg fails and so does the job.
      {{"image-video", job("outside.json", {{"imagePath", media("still.png")}, {"audioPath", media("tone.wav")},
                                            {"outputPath", m_home.file("exports/z.mp4")}, {"cropW", 5000},
                                            {"cropH", 100}, {"volume", 1}})},
       1, "reelvane: ffmpeg failed: exit status 1\n"},
      {{"render"}, 2, "no request files given"},
      {{"render", m_home.file("jobs/absent.json")}, 2, "read request"},
      {{"render", rawJob("deep.json", deepRequest(80000))}, 2, "nesting deeper than 64 levels"},
      {{"render", job("huge-subtitles.json", {{"templateId", "AnimatedCaption"},
                                              {"assets", {{"subtitlePath", sparseFile("huge.srt", 100ll << 30)}}}})},
       2, "subtitle file is larger than 4 MiB"},
      {{"render", "a.json", "--bogus"}, 2, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    auto run = runCli(home(), c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.text)) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
  }
  EXPECT_EQ(entries(m_home.path() / "exports"), std::vector<std::string>{});

  auto help = runCli(home(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Exit status: 0 all done, 1 an item failed, 2 a bad request or usage"));
  auto version = runCli(home(), {"render", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::MatchesRegex("reelvane [0-9a-z.]+\n"));
}

// A line feed in an output path cannot forge a second line of output: such a
// path is written as a JSON string.
TEST_F(CliCommands, OutputPathsWithLineFeedsStayOneLine) {
  std::string file = job("lf.json", smallRender("TextOverlay"));
  const std::string output = m_home.file("out/evil\n" + m_home.file("forged.mp4"));
  auto run = runCli(home(), {"render", file, "-o", output});
  ASSERT_EQ(run.status, 0) << run.err;
  expectReceipt(output);
  EXPECT_EQ(run.out, dumpJson(Json(output)) + "\n");
  EXPECT_EQ(Json::parse(run.out).get<std::string>(), output);

  // A plain path is written as it is.
  const std::string plain = m_home.file("out/plain.mp4");
  auto again = runCli(home(), {"render", file, "-o", plain});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, plain + "\n");
}

// Ctrl-C in the middle of a render: exit 130, FFmpeg gone, and neither an
// output, nor staging, nor drawings left.
TEST_F(CliCommands, InterruptLeavesNothingBehind) {
  Json request = {{"templateId", "AnimatedCaption"}, {"width", 1080}, {"height", 1920}, {"fps", 30},
                  {"durationInFrames", 3000},        {"quality", "high"},
                  {"props", {{"caption", "words to show while the render is interrupted"}}}};
  std::string file = job("long.json", request);
  const fs::path out = m_home.path() / "interrupted";
  CliProcess p(home(), {"render", file, "-o", out.string() + "/", "--json"});
  ASSERT_TRUE(p.waitForOutput("\"percent\":0.")) << p.err();  // FFmpeg reports frames
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 130) << p.err();
  EXPECT_EQ(entries(out), std::vector<std::string>{});
  expectNoDrawingsLeft();
  // No FFmpeg of this test still runs (its command line names the staging folder).
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::string cmdline = testsupport::readAll(proc.path() / "cmdline");
    EXPECT_EQ(cmdline.find(out.string()), std::string::npos) << proc.path();
  }
  auto summary = Json::parse(lines(p.out()).back());
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["interrupted"], true);
}

// A command line killed outright (SIGKILL: nothing of it runs any more)
// takes its FFmpeg along (here also through its closed progress pipe; see
// Attacks.AKilledProgramTakesItsChildrenAlong for a silent child), and the
// next start removes the staging folder it left, but not that of an export
// still running.
TEST_F(CliCommands, AKilledCommandLineTakesItsFFmpegAndTheNextStartItsStaging) {
  Json request = {{"templateId", "AnimatedCaption"}, {"width", 1080}, {"height", 1920}, {"fps", 30},
                  {"durationInFrames", 3000},        {"quality", "high"},
                  {"props", {{"caption", "words to show while the render is killed"}}}};
  std::string file = job("killed.json", request);
  const fs::path out = m_home.path() / "killed";
  CliProcess p(home(), {"render", file, "-o", out.string() + "/", "--json"});
  // Its FFmpeg is the process whose command line names the staging folder.
  auto ffmpegPids = [&] {
    std::vector<int> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      int pid = std::atoi(it->path().filename().c_str());
      // A process may end while it is looked at: its files then read as empty.
      std::string cmdline = rv::readFile((it->path() / "cmdline").string()).value_or("");
      bool zombie = rv::readFile((it->path() / "stat").string()).value_or(") Z ").find(") Z ") != std::string::npos;
      if (pid > 0 && !zombie && cmdline.find((out / ".reelvane-export-").string()) != std::string::npos)
        pids.push_back(pid);
    }
    return pids;
  };
  auto ffmpegLeft = [&] { return !ffmpegPids().empty(); };
  auto started = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ffmpegLeft() && std::chrono::steady_clock::now() < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ffmpegLeft()) << "the render never started FFmpeg: " << p.err();
  p.signal(SIGKILL);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), -SIGKILL);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ffmpegLeft() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ffmpegLeft()) << "FFmpeg still runs 10 s after the command line was killed";
  auto stagingIn = [](const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : entries(dir))
      if (name.starts_with(".reelvane-export-")) found.push_back(name);
    return found;
  };
  ASSERT_EQ(stagingIn(out).size(), 1u) << "the killed render left no staging folder to clean up: "
                                       << testing::PrintToString(entries(out));

  const fs::path running = m_home.path() / "running";
  CliProcess live(home(), {"render", file, "-o", running.string() + "/", "--json"});
  ASSERT_TRUE(live.waitForOutput("\"percent\":0.")) << live.err();
  auto next = runCli(home(), {"render", job("small.json", smallRender("TextOverlay")), "-o", m_home.file("small.mp4")});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(stagingIn(out), std::vector<std::string>{}) << "the next start kept the killed render's staging folder";
  EXPECT_EQ(stagingIn(running).size(), 1u) << "the next start removed a running export's staging folder";
  live.signal(SIGINT);
  EXPECT_EQ(live.wait(std::chrono::seconds(30)), 130) << live.err();

  // Whatever happened, no FFmpeg of this test outlives it.
  for (int pid : ffmpegPids()) ::kill(pid, SIGKILL);
}

TEST_F(CliCommands, BatchRendersTheGoodItemsAndReportsTheBadOne) {
  for (int i = 0; i < 6; ++i) {
    Json request = smallRender(i % 2 ? "TextOverlay" : "AnimatedCaption");
    request["props"] = {{"caption", "item " + std::to_string(i)}, {"text", "item " + std::to_string(i)}};
    if (i == 3) request["fps"] = 500;  // refused
    job("item" + std::to_string(i) + ".json", request);
  }
  const fs::path out = m_home.path() / "batch";
  auto run = runCli(home(), {"render", m_home.file("jobs"), "-o", out.string(), "-j", "3"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(lines(run.out).size(), 5u) << run.out;
  for (int i = 0; i < 6; ++i) {
    std::string output = (out / ("item" + std::to_string(i) + ".mp4")).string();
    if (i == 3) {
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    EXPECT_THAT(run.out, HasSubstr(output + "\n"));
    expectReceipt(output);
  }
  EXPECT_THAT(run.err, HasSubstr(m_home.file("jobs/item3.json") + ": fps must be between 1 and 120"));
  EXPECT_THAT(run.err, HasSubstr("5 of 6 done, 1 bad request"));
  expectNoDrawingsLeft();
}

// A caption timed by a subtitle file, decoded frame by frame: the highlight
// (a yellow box behind the current word) sits on word k exactly in the
// frames of its cue's span, cues that overlap are highlighted together, and
// nothing is highlighted in the gaps.
TEST_F(CliCommands, SubtitleTimedCaptionShowsEachWordOnItsFrames) {
  writeText(home() / "jobs/cues.srt",
            "1\r\n00:00:00,100 --> 00:00:00,500\r\n<b>aa</b> bb\r\n\r\n"  // aa 3-8, bb 9-14
            "2\r\n00:00:00,400 --> 00:00:00,600\r\ncc\r\n\r\n"           // cc 12-17 (with bb until 15), a gap
            "3\r\n00:00:00,900 --> 00:00:01,333\r\ndd\r\n");              // dd 27-39; the video ends with it
  Json request = {{"templateId", "AnimatedCaption"}, {"width", 320}, {"height", 180}, {"fps", 30},
                  {"quality", "fast"}, {"props", {{"highlightColor", "#FFFF00"}}},
                  {"assets", {{"subtitlePath", "cues.srt"}}}};
  std::string file = job("timed.json", request);
  std::string output = m_home.file("out/timed.mp4");
  auto run = runCli(home(), {"render", file, "-o", output});
  ASSERT_EQ(run.status, 0) << run.err;
  expectReceipt(output);

  // 40 frames: "auto" is 1.333 s at 30 fps, rounded up.
  const std::vector<double> centre = testsupport::highlightRows(output, 320, 180);
  ASSERT_EQ(centre.size(), 40u);
  std::string trace;
  for (double c : centre) trace += fmt::format("{:.0f} ", c);
  SCOPED_TRACE(trace);
  struct Span {
    size_t first, last;  // frames, last exclusive
  } shown[] = {{3, 9}, {9, 12}, {12, 15}, {15, 18}, {27, 40}};
  ASSERT_GT(centre[9] - centre[3], 10);  // bb is on the line below aa
  for (size_t f = 0; f < 40; ++f) {
    const Span* span = nullptr;
    for (const auto& s : shown)
      if (f >= s.first && f < s.last) span = &s;
    if (!span) {
      EXPECT_EQ(centre[f], -1) << "frame " << f;
      continue;
    }
    EXPECT_GE(centre[f], 0) << "frame " << f;
    EXPECT_LT(std::abs(centre[f] - centre[span->first]), 2) << "frame " << f;
  }
  expectNoDrawingsLeft();
}

// A subtitle file as people have it, rendered by `reelvane render` and read
// back frame by frame: Windows-1252, no blank lines between cues, "<3" in
// the text, a cue nested in another, and an episode-long file (a 55-word cue
// and cues past two hours outside the clip) for a 4 s clip that starts at
// 10:00. Position "bottom", 10 fps: the outer cue's words "Café" 0-15 and
// "<3" 15-30, the inner cue 10-20 on the line above, nothing after 30.
TEST_F(CliCommands, RealSubtitleFileRendersItsPartOfTheEpisode) {
  std::string many;
  for (int i = 0; i < 55; ++i) many += "word ";
  writeText(home() / "jobs/episode.srt",
            "1\r\n00:00:05,000 --> 00:00:06,000\r\nbefore the clip\r\n"
            "2\r\n00:10:00,000 --> 00:10:03,000\r\nCaf\xE9 <3\r\n"
            "3\r\n00:10:01,000 --> 00:10:02,000\r\ninner\r\n"
            "4\r\n02:00:00,000 --> 02:00:01,000\r\n" + many + "\r\n");
  Json request = {{"templateId", "AnimatedCaption"}, {"width", 640}, {"height", 360}, {"fps", 10},
                  {"durationInFrames", 40}, {"quality", "fast"},
                  {"props", {{"style", "minimal"}, {"position", "bottom"}, {"highlightColor", "#FFFF00"},
                             {"subtitleOffset", 600}}},
                  {"assets", {{"subtitlePath", "episode.srt"}}}};
  std::string output = m_home.file("out/episode.mp4");
  auto run = runCli(home(), {"render", job("episode.json", request), "-o", output});
  ASSERT_EQ(run.status, 0) << run.err;
  expectReceipt(output);
  EXPECT_THAT(testsupport::readAll(home() / ".config/reelvane/reelvane.log"),
              HasSubstr("Subtitle file \"episode.srt\" read as windows-1252"));

  const auto ink = testsupport::frameInk(output, 640, 360);
  ASSERT_EQ(ink.size(), 40u);
  const auto& cafe = ink[5].yellow;    // "Café" lit, "<3" white after it
  const auto& nested = ink[15];        // both cues, "inner" above and "<3" lit
  const auto& heart = ink[25].yellow;  // "<3" lit, "Café" white before it
  ASSERT_GT(cafe.count, 50);
  ASSERT_GT(ink[5].white.count, 20);
  EXPECT_LT(cafe.meanX, ink[5].white.meanX);
  EXPECT_NEAR(ink[5].white.bottom, cafe.bottom, 12);  // one line
  ASSERT_GT(heart.count, 20);
  EXPECT_GT(heart.meanX, ink[25].white.meanX);
  EXPECT_NEAR(heart.bottom, cafe.bottom, 12);
  // The outer cue keeps its line while the inner one is shown above it.
  ASSERT_GT(nested.yellow.count, heart.count);
  EXPECT_NEAR(nested.yellow.bottom, heart.bottom, 3);
  EXPECT_LT(nested.yellow.top, cafe.top - 30);
  EXPECT_NEAR(nested.white.bottom, cafe.bottom, 12);  // "Café", unlit, still on the lower line
  for (size_t f = 30; f < 40; ++f) EXPECT_EQ(ink[f].yellow.count + ink[f].white.count, 0) << "frame " << f;
  expectNoDrawingsLeft();
}

// A slideshow of five pictures without a duration, written to a name with
// spaces, parentheses and accents: it lasts what the window would make it
// (5 x 3 s - 4 x 0.6 s), under exactly that name, with its receipt.
TEST_F(CliCommands, DerivedDurationAndAnyOutputName) {
  Json request = {{"templateId", "KenBurnsSlideshow"}, {"width", 96}, {"height", 64}, {"fps", 15}, {"quality", "fast"}};
  for (int i = 0; i < 5; ++i) request["assets"]["images." + std::to_string(i)] = "../media/still.png";
  std::string file = job("five.json", request);
  std::string output = m_home.file("out/My Video (final) \u2013 caf\u00e9.mp4");
  auto run = runCli(home(), {"render", file, "-o", output});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, output + "\n");
  EXPECT_NEAR(probe(output).duration, 12.6, 0.1);
  expectReceipt(output);

  auto path = runCli(home(), {"render", file, "-o", m_home.file("out/clip.mov")});
  EXPECT_EQ(path.status, 2);
  EXPECT_THAT(path.err, HasSubstr("the output name \"clip.mov\" must end in .mp4"));
}

TEST_F(CliCommands, ACaptionRequestLaysItsMusicUnderTheVideosSound) {
  testsupport::ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=15:duration=2", "-f", "lavfi", "-i",
                           "sine=frequency=220:duration=2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                           media("talk.mp4")});
  Json request = smallRender("AnimatedCaption");
  request["durationInFrames"] = 30;
  request["assets"] = {{"videoPath", "../media/talk.mp4"}, {"audioPath", "../media/tone.wav"}};
  request["props"] = {{"caption", "hi"}, {"keepOriginal", true}, {"originalVolume", 0.5}, {"ducking", 0.7},
                      {"musicStart", 0.5}, {"fadeIn", 0.5}, {"musicFill", "silence"}};
  auto run = runCli(home(), {"render", job("bed.json", request), "-o", m_home.file("out/bed.mp4")});
  ASSERT_EQ(run.status, 0) << run.err;
  expectReceipt(m_home.file("out/bed.mp4"));
  EXPECT_TRUE(probe(m_home.file("out/bed.mp4")).audio);
  auto receipt = provenance::parseMediaReceipt(testsupport::readAll(m_home.file("out/bed.mp4") + ".provenance.json"));
  ASSERT_TRUE(receipt);
  const Json& sound = receipt->sound;
  ASSERT_EQ(sound["inputs"].size(), 2u);
  EXPECT_EQ(sound["inputs"][0]["role"], "original");
  EXPECT_EQ(sound["inputs"][1]["role"], "music");
  EXPECT_DOUBLE_EQ(sound["inputs"][1]["start"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(sound["ducking"].get<double>(), 0.7);

  request["props"]["ducking"] = 2;
  auto bad = runCli(home(), {"render", job("bad.json", request), "-o", m_home.file("out/bad.mp4")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("ducking must be between 0 and 1"));
  expectNoDrawingsLeft();
}

}  // namespace
}  // namespace rv
