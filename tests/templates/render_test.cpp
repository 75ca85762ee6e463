// The render runner against Debian's ffmpeg: real renders of every template
// at a small size, published through the provenance export step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <thread>

#include "core/hash.h"
#include "core/process.h"
#include "core/scope_guard.h"
#include "core/service.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "provenance/provenance.h"
#include "template_test_support.h"
#include "templates/compile.h"
#include "templates/formats.h"
#include "templates/poster.h"
#include "templates/preview.h"
#include "templates/template_service.h"
#include "support/frames.h"
#include "support/recording_desktop.h"
#include "support/sound.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using tpltest::EventRecorder;
using tpltest::TempDir;
using testsupport::meanAbsoluteDifference;
using testsupport::rgbFrame;

// Each test gets a folder of its own with "media" for inputs, "out" for published videos and "tmp"
// as TMPDIR, so what a render leaves behind can be counted. The services are the real ones and are
// wired together as they depend on each other: the template service works through the FFmpeg
// service, the video service's probe, the allow list and the file manager. m_allow is shared with
// the video service, and tests ask it whether an output may be served.
class RenderTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(m_dir.path() / "media");
    // Drawings go to a folder of this test, so it can see that none is left.
    const char* old = std::getenv("TMPDIR");
    // Keeps "unset" apart from "set to an empty string". TearDown needs the difference, since
    // putting back an empty value is not the same as removing the variable.
    m_hadTmp = old != nullptr;
    if (old) m_oldTmp = old;
    fs::create_directories(m_dir.path() / "tmp");
    // TMPDIR belongs to the whole process, so it is set before a service exists or a drawing is
    // made. DefaultOutputDir before start-up is also derived from it, which OutputFolderAtStartup
    // checks.
    setenv("TMPDIR", (m_dir.path() / "tmp").c_str(), 1);

    FFmpegServiceOptions options;
    options.executablePath = "";
    options.localBinDir = m_dir.file("localbin");
    // With no executable named and a local folder that was never made, this search path is what
    // finds FFmpeg. NoFFmpeg uses the same options with a missing folder here and ends up without
    // a binary.
    options.pathEnv = "/usr/bin";
    m_ffmpeg = std::make_unique<FFmpegService>(std::move(options));
    (void)m_ffmpeg->ServiceStartup(Context::background());
    // A fatal failure in SetUp skips the test body, but TearDown still runs. It has to cope with
    // services that were never made, which resetting a null unique_ptr does.
    ASSERT_TRUE(m_ffmpeg->WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60))));
    // Being ready does not mean that FFmpeg was found: WaitReady also succeeds when the search
    // came up empty, as NoFFmpeg relies on. The path has to be checked separately.
    ASSERT_FALSE(m_ffmpeg->FFmpegPath().empty());
    auto manager = fileaccess::Manager::New(m_dir.file("data"));
    ASSERT_TRUE(manager);
    // The manager must be in its member before the next line, because the video service is given
    // the object itself through *m_files.
    m_files = std::move(*manager);
    m_video = std::make_unique<VideoService>(*m_ffmpeg, *m_files, m_allow);
    m_service = std::make_unique<TemplateService>(m_ffmpeg.get(), m_video->mediaProbe(), &m_allow, m_files.get(), outDir());
    // Start-up creates the output folder and allows it. Tests that put files into outDir() before
    // their first render, or iterate over it after a refused one, depend on this having happened.
    ASSERT_TRUE(m_service->ServiceStartup(Context::background()));
  }
  void TearDown() override {
    // The template service goes first, while the objects it was given pointers to are still alive
    // and TMPDIR still names this test's folder.
    m_service.reset();
    if (m_hadTmp) setenv("TMPDIR", m_oldTmp.c_str(), 1);
    else unsetenv("TMPDIR");
  }

  std::string outDir() const { return m_dir.file("out"); }
  std::string media(const std::string& name) { return m_dir.file("media/" + name); }

  // The defaults make one second of video: 30 frames at 30 fps, 320 x 180. Tests change single
  // fields on the returned request afterwards. A frame count of 0 is used with "segmentLength",
  // where the length comes from the segment: 2 s give 60 frames.
  RenderRequest request(std::string id, Json props = Json::object(), std::map<std::string, std::string> assets = {},
                        int frames = 30) {
    RenderRequest r;
    r.templateId = std::move(id);
    r.props = std::move(props);
    r.assets = std::move(assets);
    // expectPublished and the poster checks compare against this 320 x 180, so the numbers have to
    // change together.
    r.width = 320, r.height = 180, r.fps = 30, r.durationInFrames = frames;
    r.quality = "fast";
    return r;
  }

  // Names left in the output folder and the temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& dir : {m_dir.path() / "out", m_dir.path() / "tmp"}) {
      // The directory iterator throws on a missing folder, and the output folder may not be there,
      // so such a folder counts as holding nothing.
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // Only working names count: the staging folder of an export and the folders of drawn
        // captions and texts. Finished videos, receipts and posters are not reported, so a test
        // that expects an empty output folder has to look at outDir() as well.
        if (name.starts_with(".reelvane-export-") || name.starts_with("reelvane-caption-") ||
            name.starts_with("reelvane-template-"))
          out.push_back(name);
      }
    }
    return out;
  }

  // Checks a published render: size, frames, receipt and archive.
  void expectPublished(const std::string& output, int frames, size_t sources, bool audio) {
    // An ASSERT in a helper returns from the helper only. The calling test goes on with its next
    // statement, so its later checks may still run after a failure here.
    ASSERT_TRUE(fs::is_regular_file(output)) << output;
    // The service answers with a resolved path, so the expected folder is made canonical too.
    // Otherwise a symbolic link in the temporary path would make equal folders compare as
    // different.
    EXPECT_EQ(fs::path(output).parent_path(), fs::canonical(outDir()));
    auto facts = tpltest::probeVideo(output);
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 180);
    EXPECT_EQ(facts.frames, frames);
    EXPECT_EQ(facts.hasAudio, audio);
    auto receipt = provenance::parseMediaReceipt(tpltest::readAll(output + ".provenance.json"));
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(receipt->operation, "FFmpeg media transformation");
    // The digest is taken again from the published file, so a receipt written for other bytes,
    // such as an earlier stage of the video, would not match.
    EXPECT_EQ(receipt->output_sha256, *sha256File(output));
    EXPECT_EQ(receipt->sources.size(), sources);
    ASSERT_TRUE(fs::is_directory(output + ".provenance"));
    for (const auto& s : receipt->sources)
      EXPECT_EQ(*sha256File(output + ".provenance/" + s.file), s.sha256) << s.file;
    // An archived caption list names the archived word images, relative to
    // the archive, so the evidence still plays where it was published.
    for (const auto& s : receipt->sources) {
      if (!s.file.ends_with(".ffconcat")) continue;
      auto entries = provenance::concatListEntries(tpltest::readAll(output + ".provenance/" + s.file));
      EXPECT_FALSE(entries.empty());
      for (const auto& e : entries) {
        // A name without a slash can only be resolved next to the list itself, which is what lets
        // the archive be moved as a whole.
        EXPECT_EQ(e.path.find('/'), std::string::npos) << e.path;
        EXPECT_TRUE(fs::is_regular_file(output + ".provenance/" + e.path)) << e.path;
      }
    }
    EXPECT_TRUE(m_allow.IsAllowed(output));
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }

  // Members are destroyed from the last to the first. The order here lets m_service go before the
  // probe, the allow list, the file manager and the FFmpeg service it uses, and the folder that
  // holds all their files goes last. A new member belongs after what it depends on.
  TempDir m_dir;
  bool m_hadTmp = false;
  std::string m_oldTmp;
  std::unique_ptr<FFmpegService> m_ffmpeg;
  std::unique_ptr<fileaccess::Manager> m_files;
  AllowList m_allow;
  std::unique_ptr<VideoService> m_video;
  std::unique_ptr<TemplateService> m_service;
};

// Takes each template through the full path from request to published files, with variants that
// change which inputs are read. The same service renders the cases one after another, so each case
// also needs the render slot that the one before gave back.
TEST_F(RenderTest, EveryTemplateRendersAndIsPublished) {
  tpltest::makeImage(media("photo.png"), 400, 300);
  tpltest::makeImage(media("second.jpg"), 200, 320);
  tpltest::makeTone(media("tone.wav"), 3);
  tpltest::makeVideo(media("clip.mp4"), 160, 90, 0.5, true);
  struct Case {
    std::string what;
    RenderRequest req;
    // Counts the drawings as well as the given assets. A text overlay without an image has 1, its
    // drawn text. "hello there" over an audio track has 4: the sound, the caption list and two
    // word images. A caption of blanks draws nothing and has 0.
    size_t sources;  // archived file inputs
    bool audio;
  };
  const Case cases[] = {
      {"text overlay defaults", request("TextOverlay"), 1, false},
      {"text overlay on an image with a gradient",
       request("TextOverlay", {{"gradient", true}, {"text", "Two\nlines"}, {"fontWeight", "400"}},
               {{"imagePath", media("photo.png")}}),
       2, false},
      {"caption over a looping video with its sound",
       request("AnimatedCaption", {{"caption", "one two three four"}, {"style", "subtitle"}},
               {{"videoPath", media("clip.mp4")}}),
       6, true},  // the video, the caption list and its four word images
      {"caption over colour with an audio track",
       request("AnimatedCaption", {{"caption", "hello there"}, {"position", "top"}}, {{"audioPath", media("tone.wav")}}),
       4, true},
      {"caption without words", request("AnimatedCaption", {{"caption", "   "}}), 0, false},
      {"slideshow with audio",
       request("KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 0.4}, {"transitionType", "slide"}},
               {{"images.0", media("photo.png")}, {"images.1", media("second.jpg")}, {"audioPath", media("tone.wav")}},
               48),
       3, true},
      {"waveform bars with cover and title",
       request("WaveformVisualizer", {{"title", "Title"}}, {{"audioPath", media("tone.wav")}, {"coverImage", media("photo.png")}}),
       3, true},
      {"waveform circle", request("WaveformVisualizer", {{"mode", "circle"}}, {{"audioPath", media("tone.wav")}}), 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder hears events from its construction on, so a new one for each case, made before
    // Render, keeps the counts below at one render's worth.
    EventRecorder events;
    auto out = m_service->Render(c.req);
    ASSERT_TRUE(out) << out.error().message();
    expectPublished(*out, static_cast<int>(c.req.durationInFrames), c.sources, c.audio);
    // Beside the video: its poster at the video's size, and the caption
    // files where the video has captions.
    auto poster = tpltest::probeVideo(templates::posterPath(*out));
    EXPECT_EQ(poster.width, 320);
    EXPECT_EQ(poster.height, 180);
    // The case without words is recognised by its label, so this string and the label in the table
    // must stay the same. That render gets no caption files because there is nothing to write into
    // them.
    const bool captioned = c.req.templateId == "AnimatedCaption" && c.what != "caption without words";
    EXPECT_EQ(fs::exists(templates::captionFilePath(*out, ".srt")), captioned);
    EXPECT_EQ(fs::exists(templates::captionFilePath(*out, ".vtt")), captioned);
    auto done = events.named("template:done");
    ASSERT_EQ(done.size(), 1u);
    // The event carries the same path that Render returned, and nothing else.
    EXPECT_EQ(done[0], Json({{"output", *out}}));
    EXPECT_TRUE(events.named("template:error").empty());
    auto progress = events.named("template:progress");
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
      EXPECT_EQ(p["stage"], "rendering");
      EXPECT_EQ(p["total"], c.req.durationInFrames);
      EXPECT_LE(p["progress"].get<double>(), 1.0);
    }
    // The last report has to reach the full frame count. A progress display that follows these
    // events would otherwise stop short of the end.
    EXPECT_EQ(progress.back()["rendered"], c.req.durationInFrames);
  }
}

// FFmpeg's own EBU R128 meter over a file's sound: integrated loudness and
// true peak.
std::pair<double, double> ebur128(const std::string& path) {
  // The null muxer throws the decoded sound away; the measurement is what the filter prints, and
  // FFmpeg's log goes to stderr. "-nostats" keeps the encoder's status line out of that text, and
  // "-nostdin" stops FFmpeg from reading the terminal.
  auto r = execCommand("/usr/bin/ffmpeg", {"-nostdin", "-nostats", "-i", path, "-map", "0:a:0", "-af",
                                           "ebur128=peak=true", "-f", "null", "-"})
               .run();
  EXPECT_TRUE(r && r->exitCode == 0);
  if (!r) return {0, 0};
  // While it reads, the filter also logs running values that contain "I:". Searching from the last
  // "Summary:" makes the patterns below find the final figures instead of an early one.
  const std::string text = r->stderrText.substr(r->stderrText.rfind("Summary:"));
  std::smatch i, tp;
  EXPECT_TRUE(std::regex_search(text, i, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << text;
  EXPECT_TRUE(std::regex_search(text, tp, std::regex(R"(True peak:\s+Peak:\s+(-?[0-9.]+) dBFS)"))) << text;
  // A pattern that did not match leaves an empty result, so the size is checked before a group is
  // read. 0 stands in then, and the EXPECT above has already recorded the failure.
  return {i.size() > 1 ? std::stod(i[1]) : 0, tp.size() > 1 ? std::stod(tp[1]) : 0};
}

// Renders the same quiet tone with different targets and measures the published file with a
// separate FFmpeg run, so the result does not rest on the service's own figures. 120 frames are 4
// s, twice the length of the 2 s tone.
TEST_F(RenderTest, LoudnessOfEveryTemplateWithSound) {
  tpltest::makeImage(media("photo.png"), 200, 150);
  // A quiet tone under a slow swell (about -31 LUFS) and a video without sound.
  tpltest::ffmpegMake({"-f", "lavfi", "-i",
                       "aevalsrc=0.02*sin(2*PI*440*t)*(0.6+0.4*sin(2*PI*0.5*t)):s=44100:d=2", media("quiet.wav")});
  tpltest::makeVideo(media("silent.mp4"), 160, 90, 1, false);
  struct Case {
    std::string what;
    RenderRequest req;
    double target;  // 0: nothing to normalise
  };
  const std::vector<Case> cases = {
      {"slideshow, social",
       request("KenBurnsSlideshow", {{"loudness", "social"}, {"secondsPerImage", 4}},
               {{"images.0", media("photo.png")}, {"audioPath", media("quiet.wav")}}, 120),
       -14},
      {"waveform, podcast", request("WaveformVisualizer", {{"loudness", "podcast"}}, {{"audioPath", media("quiet.wav")}}, 120),
       -16},
      {"caption with an audio track, social",
       request("AnimatedCaption", {{"caption", "loud enough"}, {"loudness", "social"}},
               {{"audioPath", media("quiet.wav")}}, 120),
       -14},
      {"caption over a video without sound", request("AnimatedCaption", {{"caption", "quiet"}, {"loudness", "social"}},
                                                       {{"videoPath", media("silent.mp4")}}, 30),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventRecorder events;
    auto out = m_service->Render(c.req);
    ASSERT_TRUE(out) << out.error().message();
    auto receipt = provenance::parseMediaReceipt(tpltest::readAll(*out + ".provenance.json"));
    ASSERT_TRUE(receipt);
    // A video without a sound track leaves nothing to measure although loudness was asked for. The
    // receipt then names the plain operation, and the output has no audio track either.
    if (c.target == 0) {
      EXPECT_EQ(receipt->operation, "FFmpeg media transformation");
      EXPECT_FALSE(tpltest::probeVideo(*out).hasAudio);
      continue;
    }
    auto [integrated, peak] = ebur128(*out);
    std::printf("[ loudness ] %s: I %.2f LUFS, true peak %.2f dBTP\n", c.what.c_str(), integrated, peak);
    // The target is met within one loudness unit, and the true peak has to stay at or below -1
    // dBTP. Raising a quiet sound could reach the loudness and still break the peak limit, so both
    // are checked.
    EXPECT_NEAR(integrated, c.target, 1.0);
    EXPECT_LE(peak, -1.0);
    EXPECT_THAT(receipt->operation, ::testing::HasSubstr(fmt::format("loudness normalised (EBU R128, two passes) to "
                                                                     "{} LUFS",
                                                                     c.target)));
    // The measuring run's share comes first, then the frames; it never goes back.
    auto progress = events.named("template:progress");
    ASSERT_FALSE(progress.empty());
    double last = 0;
    bool measured = false;
    for (const auto& p : progress) {
      EXPECT_EQ(p["stage"], "rendering");
      EXPECT_GE(p["progress"].get<double>(), last);
      last = p["progress"].get<double>();
      // Progress that moves while no frame is rendered can only come from the measuring run. It
      // has to show up within the first tenth of the bar: an event with 0.05 and 0 frames counts,
      // while one with 0.05 and 3 frames does not.
      if (p["rendered"] == 0 && last > 0 && last <= 0.1) measured = true;
    }
    EXPECT_TRUE(measured);
    EXPECT_DOUBLE_EQ(last, 1.0);
  }
}

TEST_F(RenderTest, CaptionWordsChangeOnTheirFrames) {
  // Three words, 8 frames each at 30 fps: word 0 on frames 0-7, word 1 on
  // 8-15, word 2 from 16 to the end. At 320 pixels wide each word has a line
  // of its own (400 high: the three lines fit at the style's size), so the
  // height of the highlight rectangle tells which.
  auto tall = request("AnimatedCaption", {{"caption", "aa bb cc"}, {"highlightColor", "#FFFF00"}});
  // Only the height is changed. The width stays at 320, which is what puts each word on a line of
  // its own and makes the highlight's row tell the word.
  tall.height = 400;
  auto out = m_service->Render(tall);
  ASSERT_TRUE(out) << out.error().message();
  // One value for each frame, the row of the highlight. A negative value means that no highlight
  // was found, which the loop below rules out before the rows are compared.
  const std::vector<double> centre = testsupport::highlightRows(*out, 320, 400);
  ASSERT_EQ(centre.size(), 30u);
  for (size_t f = 0; f < 30; ++f) ASSERT_GE(centre[f], 0) << "frame " << f;
  std::string trace;
  for (double c : centre) trace += fmt::format("{:.0f} ", c);
  SCOPED_TRACE(trace);
  // The nearest-row test below only means something if the three lines are clearly apart, so the
  // distances are asserted first. Frames 0, 8 and 16 are the first frames of the three words and
  // serve as references.
  ASSERT_GT(centre[8] - centre[0], 10);
  ASSERT_GT(centre[16] - centre[8], 10);
  // Names the word whose reference row is nearest. With references 100, 180 and 260, a frame at
  // 181 is 81, 1 and 79 rows away: not nearest to the first, nearer to the second than the third,
  // so it is word 1.
  auto word = [&](size_t f) {
    double d0 = std::abs(centre[f] - centre[0]), d1 = std::abs(centre[f] - centre[8]),
           d2 = std::abs(centre[f] - centre[16]);
    return d0 < d1 && d0 < d2 ? 0 : d1 < d2 ? 1 : 2;
  };
  for (size_t f = 0; f < 30; ++f) EXPECT_EQ(word(f), f < 8 ? 0 : f < 16 ? 1 : 2) << "frame " << f;
  // Nearest is not enough, as a rectangle gliding towards the next line would pass it for a while.
  // The last frame of each word has to sit within two rows of its first, so the highlight jumps
  // and does not slide.
  EXPECT_LT(std::abs(centre[7] - centre[0]), 2);
  EXPECT_LT(std::abs(centre[15] - centre[8]), 2);
  EXPECT_LT(std::abs(centre[29] - centre[16]), 2);
}

TEST_F(RenderTest, ThePosterIsTheVideosFrameAtItsTime) {
  // The caption of CaptionWordsChangeOnTheirFrames: the highlight's height
  // tells the word, so the poster's tells which frame it is.
  struct Case {
    const char* name;
    std::optional<double> posterTime;
    // The time is turned into a frame at 30 fps: 0.1 s is frame 3 and 0.6 s is frame 18. Without a
    // time it is the middle, 30 / 2 = 15. 9 s would be frame 270 and is held to the last one, 29.
    size_t frame;  // the video's frame it shows
  } cases[] = {{"early", 0.1, 3}, {"middle by default", std::nullopt, 15}, {"late", 0.6, 18}, {"past the end", 9, 29}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tall = request("AnimatedCaption", {{"caption", "aa bb cc"}, {"highlightColor", "#FFFF00"}});
    tall.height = 400;
    // The frame number makes the names differ, since all four videos land in the same folder and
    // an existing output is refused.
    tall.outputName = fmt::format("poster-{}.mp4", c.frame);
    if (c.posterTime) tall.props["posterTime"] = *c.posterTime;
    auto out = m_service->Render(tall);
    ASSERT_TRUE(out) << out.error().message();
    const std::vector<double> video = testsupport::highlightRows(*out, 320, 400);
    const std::vector<double> poster = testsupport::highlightRows(templates::posterPath(*out), 320, 400);
    ASSERT_EQ(video.size(), 30u);
    ASSERT_EQ(poster.size(), 1u);
    EXPECT_LT(std::abs(poster[0] - video[c.frame]), 2) << poster[0] << " vs " << video[c.frame];
    // Compares with the first frame of each word, but only where that word is not the one the
    // poster shows. For frame 15, frame 8 is skipped because both lie in 8 to 15, while frames 0
    // and 16 must have their highlight more than 10 rows away.
    for (size_t other : {size_t(0), size_t(8), size_t(16)})
      if ((other < 8) != (c.frame < 8) || (other < 16) != (c.frame < 16))
        EXPECT_GT(std::abs(poster[0] - video[other]), 10) << "frame " << other;
  }
}

TEST_F(RenderTest, CaptionInMixedScriptsWithEmoji) {
  // Latin, colour emoji, Arabic, Chinese and Hindi in one caption, rendered
  // through FFmpeg: the emoji keep their colours in the video and the
  // highlight moves from word to word.
  const std::string caption =
      "Launch \U0001F680\U0001F525 \u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 "
      "\u4F60\u597D\u4E16\u754C \u0928\u092E\u0938\u094D\u0924\u0947";
  // Six words at 8 frames each make 48 frames. The Arabic part is two words, the two emoji
  // together are one, and so are the four Chinese characters.
  RenderRequest req = request("AnimatedCaption", {{"caption", caption}, {"highlightColor", "#FFFF00"}}, {}, 48);
  req.width = 540, req.height = 960;
  auto out = m_service->Render(req);
  ASSERT_TRUE(out) << out.error().message();
  auto facts = tpltest::probeVideo(*out);
  EXPECT_EQ(facts.width, 540);
  EXPECT_EQ(facts.height, 960);
  EXPECT_EQ(facts.frames, 48);
  auto raw = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-i", *out, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}).run();
  ASSERT_TRUE(raw && raw->exitCode == 0);
  const size_t frameBytes = 540 * 960 * 3;
  // A frame is 540 * 960 * 3 = 1,555,200 bytes. The exact total has to hold before the loop below
  // computes offsets into the buffer.
  ASSERT_EQ(raw->stdoutText.size(), frameBytes * 48);
  // Word k is highlighted on frames 8k to 8k + 7 (the last one to the end).
  std::vector<std::pair<double, double>> highlight;
  for (size_t word = 0; word < 6; ++word) {
    // Takes a frame from the middle of the word's turn, clear of the changes at both ends: word 2
    // is lit on frames 16 to 23 and is read at frame 20.
    const auto* px = reinterpret_cast<const unsigned char*>(raw->stdoutText.data() + (word * 8 + 4) * frameBytes);
    int red = 0, yellow = 0;
    double sx = 0, sy = 0;
    for (int i = 0; i < 540 * 960; ++i) {
      int r = px[i * 3], g = px[i * 3 + 1], b = px[i * 3 + 2];
      // Collects the yellow of the highlight and the sums for its centre of mass; i % 540 is the
      // column and i / 540 the row. The red test below needs green under 130, so a pixel cannot
      // count as both.
      if (r > 200 && g > 200 && b < 80) sx += i % 540, sy += i / 540, ++yellow;
      if (r > 170 && g < 130 && b < 110) ++red;  // the flame and the rocket's fins
    }
    EXPECT_GT(red, 40) << "word " << word;
    // This is an ASSERT because the next step divides by the count.
    ASSERT_GT(yellow, 200) << "word " << word;
    highlight.push_back({sx / yellow, sy / yellow});
  }
  // The highlight is somewhere else for every word.
  for (size_t w = 1; w < highlight.size(); ++w)
    EXPECT_GT(std::hypot(highlight[w].first - highlight[w - 1].first, highlight[w].second - highlight[w - 1].second), 5)
        << w;
}

// Goes through the life of the single render slot: taken by a long render, refused to a second
// one, given back after a cancel, then taken again.
TEST_F(RenderTest, OneRenderAtATimeAndCancel) {
  EventRecorder events;
  // An hour-long render that is cancelled once it reports progress.
  auto first = std::async(std::launch::async, [&] { return m_service->Render(request("TextOverlay", {}, {}, 108000)); });
  // The first progress event proves that the render holds the slot and that FFmpeg is at work.
  // Without this wait the second request could arrive first and take the slot itself.
  ASSERT_TRUE(events.waitFor("template:progress", std::chrono::seconds(30)));

  auto second = m_service->Render(request("TextOverlay"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a template render is already in progress");
  auto errors = events.named("template:error");
  // A refused request is reported as an event as well as in the return value. The running render
  // is not disturbed, so this is the only error so far.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], Json({{"message", "a template render is already in progress"}}));

  m_service->Cancel();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "render cancelled");
  EXPECT_TRUE(r.error().is(ErrorCode::Cancelled));
  errors = events.named("template:error");
  // The second error is the cancelled render's own, after the refusal counted above.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], Json({{"message", "render cancelled"}}));
  EXPECT_TRUE(events.named("template:done").empty());
  EXPECT_TRUE(leftovers().empty());
  // Stricter than leftovers(): any entry fails, so a half-written video, a receipt or a poster
  // would be noticed too. The loop names what it finds.
  for (const auto& e : fs::directory_iterator(outDir())) ADD_FAILURE() << "left in the output folder: " << e.path();

  // Idle again: Cancel does nothing and the next render starts at once.
  m_service->Cancel();
  auto next = m_service->Render(request("TextOverlay"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(fs::exists(*next));
}

// A cancel while the export is staged (a large asset copied and hashed into
// the archive) gives "render cancelled" at once, not a start error, and no
// event, as every cancel before FFmpeg starts.
TEST_F(RenderTest, CancelWhileStagingIsARenderCancel) {
  const std::string big = media("big.mp4");
  fs::create_directories(fs::path(big).parent_path());
  // 512 MiB in size but without data blocks behind it, so it is quick to make while copying and
  // hashing it still takes long enough for a cancel to fall in between.
  testsupport::makeSparseFile(big, std::uintmax_t(512) << 20);
  EventRecorder events;
  auto running = std::async(std::launch::async, [&] {
    return m_service->Render(request("AnimatedCaption", {{"caption", "one"}}, {{"videoPath", big}}));
  });
  // "source-1.mp4" is the name the video gets in the archive. Once it appears in the staging
  // folder the copy is under way, so the cancel lands in that step and not before it.
  ASSERT_TRUE(testsupport::waitForStagedCopy(outDir(), "source-1.mp4"));
  const auto at = std::chrono::steady_clock::now();
  m_service->Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The time runs from just before Cancel. A copy that went on to its end before looking at the
  // cancel would show up here.
  EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(1));
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "render cancelled");
  EXPECT_TRUE(events.named("template:error").empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RenderTest, ShutdownCancelsARunningRender) {
  EventRecorder events;
  auto running = std::async(std::launch::async, [&] { return m_service->Render(request("TextOverlay", {}, {}, 108000)); });
  ASSERT_TRUE(events.waitFor("template:progress", std::chrono::seconds(30)));
  // Shutdown returns its own success, and the render ends with the same message as after Cancel.
  // The wait below still matters, because the render's thread finishes on its own.
  ASSERT_TRUE(m_service->ServiceShutdown());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "render cancelled");
}

TEST_F(RenderTest, FailingFFmpegReportsItsTrimmedOutput) {
  // The name has a video's extension and the file exists, so the request gets as far as FFmpeg,
  // and it is FFmpeg that turns the content down.
  tpltest::writeText(media("broken.mp4"), "this is not a video");
  EventRecorder events;
  auto r = m_service->Render(request("AnimatedCaption", {{"caption", "a b"}}, {{"videoPath", media("broken.mp4")}}));
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  const std::string prefix = "FFmpeg render failed: ";
  ASSERT_TRUE(msg.starts_with(prefix)) << msg;
  std::string detail = msg.substr(prefix.size());
  EXPECT_FALSE(detail.empty());
  // The cast is needed because isspace is undefined for negative values, and a byte above 127 can
  // be negative as a plain char.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(detail.front())));
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(detail.back())));
  // FFmpeg names the archived copy it was given to read.
  EXPECT_NE(detail.find("source-1.mp4: Invalid data found when processing input"), std::string::npos) << detail;
  auto errors = events.named("template:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], msg);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::is_empty(outDir()));
}

TEST_F(RenderTest, FailuresBeforeFFmpegAreReported) {
  struct Case {
    std::string what;
    RenderRequest req;
    std::string expect;
  };
  tpltest::writeText(fs::path(outDir()) / "taken.mp4", "earlier render");
  // This request is valid in itself. It fails only because a file of that name is already in the
  // folder, and the last check makes sure that this file kept its content.
  RenderRequest taken = request("TextOverlay");
  taken.outputName = "taken.mp4";
  const Case cases[] = {
      {"validation", request("Unknown"), "unknown template \"Unknown\""},
      {"bad property", request("TextOverlay", {{"fontSize", "96"}}), "fontSize must be between 24 and 220"},
      {"existing output",
       taken,
       "export destination already exists; choose a new filename: " + (fs::canonical(outDir()) / "taken.mp4").string()},
  };
  for (const auto& c : cases) {
    EventRecorder events;
    auto r = m_service->Render(c.req);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expect) << c.what;
    // Compares the whole list, so one failure gives exactly one event, with the same words as the
    // returned error.
    EXPECT_EQ(events.named("template:error"), std::vector<Json>{Json({{"message", c.expect}})}) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
  EXPECT_EQ(tpltest::readAll(fs::path(outDir()) / "taken.mp4"), "earlier render");
}

TEST_F(RenderTest, UndecodableImageIsReportedInsteadOfLoopingForever) {
  // The folder is new for each test, so the picture is normally not there, the text comes back
  // empty and the file is made first.
  std::string good = tpltest::readAll(m_dir.path() / "media" / "pic.png");
  if (good.empty()) {
    tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", media("pic.png")});
    good = tpltest::readAll(m_dir.path() / "media" / "pic.png");
  }
  // The first third still starts like a PNG, with its signature and header, but the image data is
  // cut off. The file looks right by its name and beginning and fails only when it is decoded.
  tpltest::writeText(media("broken.png"), good.substr(0, good.size() / 3));
  EventRecorder events;
  auto r = m_service->Render(request("TextOverlay", Json::object(), {{"imagePath", media("broken.png")}}));
  ASSERT_FALSE(r);
  // The message names the file without its folder and is followed by the decoder's reason, which
  // is not fixed here.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("cannot decode image broken.png: "));
  EXPECT_EQ(events.named("template:error"), std::vector<Json>{Json({{"message", r.error().message()}})});
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RenderTest, NoFFmpeg) {
  EventRecorder events;
  // A null FFmpeg service is an accepted way to build the template service. The template id is
  // wrong on purpose: getting the FFmpeg message and not the one about an unknown template shows
  // which check comes first.
  TemplateService none(nullptr, m_video->mediaProbe(), &m_allow, m_files.get(), outDir());
  auto r = none.Render(request("Unknown"));  // fails before validating
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "FFmpeg is not available");

  FFmpegServiceOptions options;
  options.executablePath = "";
  options.localBinDir = m_dir.file("nobin");
  // This folder is never created, so the search finds nothing. The service still becomes ready,
  // and the template service has to tell "ready without a binary" from "ready".
  options.pathEnv = m_dir.file("empty-path");
  FFmpegService missing(std::move(options));
  (void)missing.ServiceStartup(Context::background());
  ASSERT_TRUE(missing.WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60))));
  TemplateService notFound(&missing, m_video->mediaProbe(), &m_allow, m_files.get(), outDir());
  auto r2 = notFound.Render(request("TextOverlay"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "FFmpeg is not available");
  // One event from each of the two services. The recorder is not tied to the service of the
  // fixture.
  EXPECT_EQ(events.named("template:error"),
            (std::vector<Json>{Json({{"message", "FFmpeg is not available"}}), Json({{"message", "FFmpeg is not available"}})}));
}

TEST_F(RenderTest, ProgressEvents) {
  EventRecorder events;
  m_service->emitProgress(90, 180);
  // 200 of 180 frames would be 1.11. The fraction is held to 1.0 while the frame count is passed
  // on as it is.
  m_service->emitProgress(200, 180);
  auto p = events.named("template:progress");
  ASSERT_EQ(p.size(), 2u);
  // Comparing the text fixes the order of the keys and the number format too: a whole fraction is
  // written as 1.0 and not as 1.
  EXPECT_EQ(p[0].dump(), R"({"stage":"rendering","progress":0.5,"rendered":90,"total":180})");
  EXPECT_EQ(p[1].dump(), R"({"stage":"rendering","progress":1.0,"rendered":200,"total":180})");
}

TEST_F(RenderTest, RenderSlot) {
  int cancelled = 0;
  // Uses the slot without a render. begin stores the function that Cancel calls, and finish clears
  // it; a successful begin must be paired with a finish, or later renders are refused.
  ASSERT_TRUE(m_service->begin([&] { ++cancelled; }));
  auto again = m_service->begin([] {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a template render is already in progress");
  m_service->Cancel();
  EXPECT_EQ(cancelled, 1);
  m_service->finish();
  // After finish there is nothing to cancel, so the count stays at 1. The function of a finished
  // render must not be called, since what it refers to may be gone.
  m_service->Cancel();
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(m_service->begin([] {}));
  m_service->finish();
}

TEST_F(RenderTest, OutputFolderAtStartup) {
  EXPECT_TRUE(fs::is_directory(outDir()));
  EXPECT_EQ(m_service->DefaultOutputDir(), outDir());
  // Allowed as a folder: any file that appears in it later is allowed too.
  tpltest::writeText(fs::path(outDir()) / "later.mp4", "x");
  EXPECT_TRUE(m_allow.IsAllowed((fs::path(outDir()) / "later.mp4").string()));

  // Before start-up: the temporary directory + reelvane-templates.
  TemplateService fresh(m_ffmpeg.get(), m_video->mediaProbe(), &m_allow, m_files.get(), m_dir.file("other"));
  // This service was given "other" as its folder but was not started, so it answers with the
  // fallback. The "tmp" part comes from the TMPDIR set in SetUp.
  EXPECT_EQ(fresh.DefaultOutputDir(), (m_dir.path() / "tmp" / "reelvane-templates").string());

  // A plain file stands where a parent folder is needed, so creating "plainfile/out" fails
  // whatever rights the user running the test has.
  tpltest::writeText(m_dir.file("plainfile"), "x");
  TemplateService blocked(m_ffmpeg.get(), m_video->mediaProbe(), &m_allow, m_files.get(), m_dir.file("plainfile/out"));
  auto r = blocked.ServiceStartup(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create template output directory: ")) << r.error().message();
}

TEST_F(RenderTest, BridgeMethods) {
  MethodTable table("TemplateService");
  m_service->bindMethods(table);
  for (const char* m : {"ListTemplates", "Render", "Cancel", "OpenOutputDir", "DefaultOutputDir", "PreviewFrame", "SaveCopy", "FreeOutputName",
                        "RenderFormats", "FreeFormatsOutputName"})
    EXPECT_TRUE(table.methods().contains(m)) << m;
  // Arguments arrive as a JSON array with one entry for each parameter, so a method without
  // parameters gets an empty array.
  auto list = table.methods().at("ListTemplates")(Json::array());
  ASSERT_EQ(list.kind, CallOutcome::Kind::Result);
  ASSERT_EQ(list.result.size(), 4u);
  EXPECT_EQ(list.result[2]["id"], "KenBurnsSlideshow");
  auto dir = table.methods().at("DefaultOutputDir")(Json::array());
  EXPECT_EQ(dir.result, outDir());

  // Two kinds of failure are told apart. A width that is not a number cannot be turned into a
  // request, so Render is not reached and the outcome is BadArguments. A codec that is well formed
  // but not offered reaches Render, and its message comes back as a MethodError.
  auto bad = table.methods().at("Render")(Json::array({{{"templateId", "TextOverlay"}, {"width", "wide"}}}));
  EXPECT_EQ(bad.kind, CallOutcome::Kind::BadArguments);
  auto invalid = table.methods().at("Render")(Json::array({{{"templateId", "TextOverlay"}, {"codec", "vp9"}}}));
  EXPECT_EQ(invalid.kind, CallOutcome::Kind::MethodError);
  EXPECT_EQ(invalid.message, "codec must be h264");
}


// The waveform's colours as a person sees them: the screen blend once ran on
// YUV planes and turned the background #0d1117 into RGB(119,0,148) and a
// cover pink; the preview matched the render, so no comparison between them
// could notice. Here each colour is checked against what was asked for.
TEST_F(RenderTest, WaveformKeepsItsColoursThroughTheBridge) {
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "color=c=0xc83232:s=64x64", "-frames:v", "1", media("red.png")});
  // Silence keeps the bars down, so they do not reach the places where the background and the
  // cover are measured.
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "2", media("silence.wav")});
  MethodTable table("TemplateService");
  m_service->bindMethods(table);
  const testsupport::Rgb background{0x0d, 0x11, 0x17}, red{0xc8, 0x32, 0x32};
  struct Case {
    std::string what;
    Json props;
    int width, height;
  };
  const Case cases[] = {
      {"bars, square", {{"mode", "bars"}}, 320, 320},
      {"bars, portrait", {{"mode", "bars"}}, 180, 320},
      {"circle, portrait", {{"mode", "circle"}}, 180, 320},
      {"bars with a title", {{"title", "Night"}}, 320, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json request = {{"templateId", "WaveformVisualizer"}, {"props", c.props},
                    {"assets", {{"audioPath", media("silence.wav")}, {"coverImage", media("red.png")}}},
                    {"width", c.width}, {"height", c.height}, {"fps", 30}, {"durationInFrames", 30}, {"quality", "fast"}};
    // Goes through the method table with plain JSON, so the field names and the conversion into a
    // request are covered along with the picture.
    auto outcome = table.methods().at("Render")(Json::array({request}));
    ASSERT_EQ(outcome.kind, CallOutcome::Kind::Result) << outcome.message;
    const std::string frame = rgbFrame(outcome.result.get<std::string>(), 15);
    ASSERT_EQ(frame.size(), static_cast<size_t>(c.width * c.height * 3));
    // A corner is the background; the middle is the cover (a square fitted
    // into half the frame).
    EXPECT_LE(testsupport::colourDistance(testsupport::regionMean(frame, c.width, 2, c.height - 12, 10, 10), background), 6);
    // A 16 x 16 block around the centre: for 180 x 320 it starts at column 82 and row 152, well
    // inside the cover. A mean over a block, with a small distance allowed, leaves room for what
    // the lossy video changes in single pixels.
    EXPECT_LE(testsupport::colourDistance(
                  testsupport::regionMean(frame, c.width, c.width / 2 - 8, c.height / 2 - 8, 16, 16), red),
              8);
  }
}

// "Bars" draws one bar per band, rising from the bottom of the bars' area
// with a gap between bars, in the primary colour at the foot.
TEST_F(RenderTest, WaveformBarsAreBars) {
  // White noise has energy in all bands, so each bar is tall enough to cross the row where the
  // bars are counted.
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "anoisesrc=d=2:c=white:a=0.5:r=44100", media("noise.wav")});
  for (int bars : {16, 32}) {
    SCOPED_TRACE(bars);
    auto req = request("WaveformVisualizer", {{"barCount", bars}, {"smoothing", 0.1}}, {{"audioPath", media("noise.wav")}}, 30);
    req.width = 640, req.height = 360;
    auto out = m_service->Render(req);
    ASSERT_TRUE(out) << out.error().message();
    const std::string frame = rgbFrame(*out, 20);
    ASSERT_EQ(frame.size(), 640u * 360 * 3);
    // Along a row just above the foot of the area (82 % of the height), count
    // the runs of bar colour.
    const int y = 360 * 82 / 100 - 3;
    std::vector<std::pair<int, int>> runs;  // first and last column
    for (int x = 0; x < 640; ++x) {
      // Reads green, which is 0x11 in the background and 0xff in the bars. The limit is 17 + 60 =
      // 77, so the dark gaps stay unlit.
      const bool lit = testsupport::regionMean(frame, 640, x, y, 1, 1)[1] > 0x11 + 60;
      // Opens a new run unless the previous lit column is the direct neighbour. Lit columns 5, 6
      // and 9 give {5, 6} and {9, 9}: at 9 the last run ends at 6, not 8. Bars that touched would
      // merge into one run and make the count too small.
      if (lit && (runs.empty() || runs.back().second != x - 1)) runs.push_back({x, x});
      if (lit) runs.back().second = x;
    }
    ASSERT_EQ(runs.size(), static_cast<size_t>(bars));
    // Takes the middle column of a bar near the centre, away from the softened edges. The ASSERT
    // before it makes sure that there is such a run.
    const auto [first, last] = runs[runs.size() / 2];
    const auto foot = testsupport::regionMean(frame, 640, (first + last) / 2, y, 1, 1);
    // Screened over the dark background at 0.9: close to #64ffda.
    EXPECT_LE(testsupport::colourDistance(foot, {0x64, 0xff, 0xda}), 40) << foot[0] << "," << foot[1] << "," << foot[2];
    // Above the area nothing is drawn.
    EXPECT_LE(testsupport::colourDistance(testsupport::regionMean(frame, 640, 0, 4, 640, 20), {0x0d, 0x11, 0x17}), 6);
  }
}

// ---- The exact preview frame ------------------------------------------------

// The answer's PNG, written to a file for ffmpeg.
std::string savePreview(const std::string& dataUrl, const std::string& path) {
  const std::string prefix = "data:image/png;base64,";
  // This helper returns a value, and an ASSERT works only in functions returning void, so failures
  // are recorded and the function goes on with what it has.
  EXPECT_TRUE(dataUrl.starts_with(prefix)) << dataUrl.substr(0, 40);
  // Cutting at a position beyond the end would throw, so the prefix length is limited to the
  // length of the answer. An answer that is too short then leaves an empty text to decode.
  auto bytes = base64Decode(std::string_view(dataUrl).substr(std::min(prefix.size(), dataUrl.size())));
  EXPECT_TRUE(bytes);
  tpltest::writeText(path, bytes ? *bytes : std::string());
  return path;
}

// Renders a request, asks for one preview frame of the same request and looks for it at the
// expected place in the decoded video. The cases cover the ways a preview is made: from the
// beginning, started late, and as a single frame computed alone.
TEST_F(RenderTest, PreviewFrameIsThatFrameOfTheRender) {
  tpltest::makeImage(media("photo.png"), 400, 300);
  tpltest::makeImage(media("second.jpg"), 200, 320);
  tpltest::makeTone(media("tone.wav"), 3);
  tpltest::makeVideo(media("clip.mp4"), 160, 90, 1, true);
  tpltest::makeVideo(media("long.mp4"), 160, 90, 4, true);
  tpltest::makeVideo(media("silent.mp4"), 160, 90, 2, false);
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "aevalsrc=0.6*sin(2*PI*(200+800*t)*t):s=44100:d=4", media("chirp.wav")});
  struct Case {
    std::string what;
    RenderRequest req;
    double at;
  };
  const Case cases[] = {
      {"text overlay on an image, fading in", request("TextOverlay", {{"gradient", true}}, {{"imagePath", media("photo.png")}}, 45), 0.2},
      {"caption over a 25 fps video (frame-rate conversion)",
       request("AnimatedCaption", {{"caption", "one two three four"}, {"style", "tiktok"}, {"wordDuration", 5}},
               {{"videoPath", media("clip.mp4")}}, 45),
       0.9},
      {"slideshow mid-transition",
       request("KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 0.4}},
               {{"images.0", media("photo.png")}, {"images.1", media("second.jpg")}}, 48),
       0.8},
      {"waveform with a title", request("WaveformVisualizer", {{"title", "Night"}}, {{"audioPath", media("tone.wav")}}, 45), 1.0},
      {"a time past the end is the last frame", request("TextOverlay", {}, {}, 30), 5.0},
      // Late enough that the preview starts its inputs late (whole seconds
      // before the frame) instead of making every frame before it.
      {"text overlay fading out, started late", request("TextOverlay", {}, {}, 90), 2.9},
      {"text overlay zooming on an image, started late",
       request("TextOverlay", {{"kenBurns", true}}, {{"imagePath", media("photo.png")}}, 90), 2.4},
      {"caption over a longer video, started late",
       request("AnimatedCaption", {{"caption", "one two three four five six"}, {"style", "reels"}, {"wordDuration", 12}},
               {{"videoPath", media("long.mp4")}}, 90),
       2.3},
      {"caption past the end of its looping video, started late",
       request("AnimatedCaption", {{"caption", "one two three"}, {"wordDuration", 20}}, {{"videoPath", media("silent.mp4")}}, 180),
       5.3},
      {"caption over colour, started late",
       request("AnimatedCaption", {{"caption", "one two three four five"}, {"style", "tiktok"}, {"wordDuration", 13}}, {}, 90),
       2.6},
      {"waveform of a rising tone", request("WaveformVisualizer", {{"smoothing", 0.95}}, {{"audioPath", media("chirp.wav")}}, 90),
       2.6},
      // Made alone: the one frame with the zoom, fades and crossfade it has
      // in the render, computed for it.
      {"text overlay zooming, the frame made alone, fading out",
       request("TextOverlay", {{"kenBurns", true}}, {{"imagePath", media("second.jpg")}}, 60), 1.9},
      {"text overlay on a still picture, the frame made alone",
       request("TextOverlay", {{"kenBurns", false}}, {{"imagePath", media("photo.png")}}, 60), 1.1},
      {"circle waveform past its looping sound, started late",
       request("WaveformVisualizer", {{"mode", "circle"}, {"smoothing", 0.5}}, {{"audioPath", media("chirp.wav")}}, 180), 5.1},
  };
  // Each case is copied because its quality is changed before rendering.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    // The screen's quality: what the comparison measures is the encoder's loss.
    c.req.quality = "medium";
    auto out = m_service->Render(c.req);
    ASSERT_TRUE(out) << out.error().message();
    // Counted after the render and before the preview, so that a difference further down can only
    // come from the preview.
    const auto before = std::distance(fs::directory_iterator(outDir()), fs::directory_iterator());
    EventRecorder events;
    auto frame = m_service->PreviewFrame(c.req, c.at);
    ASSERT_TRUE(frame) << frame.error().message();
    // The expected index, worked out apart from the service: 0.2 s is frame 6 and 2.9 s is frame
    // 87. 5.0 s would be frame 150 and is held to 29 in a video of 30 frames.
    const int index = std::min<int>(static_cast<int>(std::lround(c.at * 30)), static_cast<int>(c.req.durationInFrames) - 1);
    // The preview and the render, each decoded once.
    const std::string preview = rgbFrame(savePreview(*frame, m_dir.file("frame.png")));
    const auto rendered = testsupport::rgbFrames(*out, c.req.width, c.req.height);
    ASSERT_EQ(rendered.size(), static_cast<size_t>(c.req.durationInFrames));
    const double mad = meanAbsoluteDifference(preview, rendered[index]);
    EXPECT_LT(mad, 0.01) << "frame " << index;
    // It is that frame, not a neighbour: two frames away the render is further off.
    for (int k : {index - 2, index + 2}) {
      // Near either end of the video one of the two neighbours does not exist.
      if (k < 0 || k >= c.req.durationInFrames) continue;
      // Equal is allowed, because in a still part of the video the frames two steps away can look
      // the same.
      EXPECT_GE(meanAbsoluteDifference(preview, rendered[k]), mad) << "frame " << k;
    }
    // No receipt, no output, no template event, nothing left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir()), fs::directory_iterator()), before);
    EXPECT_TRUE(events.named("template:done").empty());
    EXPECT_TRUE(events.named("template:error").empty());
    EXPECT_TRUE(events.named("template:progress").empty());
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

// The preview's fast frame (made alone, or started shortly before it) is the
// frame the render's whole graph makes before encoding: the same graph run
// from its first frame through the same one-frame tail.
TEST_F(RenderTest, TheFastFrameIsTheWholeGraphsFrame) {
  tpltest::makeImage(media("wide.png"), 600, 300);
  tpltest::makeImage(media("tall.jpg"), 240, 400);
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "aevalsrc=0.6*sin(2*PI*(200+800*t)*t)|0.5*sin(2*PI*(300+500*t)*t):s=44100:d=3",
                       media("chirp.wav")});
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "aevalsrc=0.6*sin(2*PI*(200+40*t)*t):s=44100:d=30", media("episode.m4a")});
  // 11.37 s times 30 is 341.1, so the segment does not begin on a whole frame of the file. Any
  // rounding of the start would shift the waveform against the full graph.
  const Json segment = {{"segmentStart", 11.37}, {"segmentLength", 4}};
  const std::map<std::string, std::string> photos = {{"images.0", media("wide.png")}, {"images.1", media("tall.jpg")},
                                                     {"images.2", media("wide.png")}};
  struct Case {
    std::string what;
    RenderRequest req;
    double at;
  };
  // All slideshow cases share three pictures and 90 frames and differ only in their props. With
  // 1.2 s a picture and a 0.4 s crossfade the second picture comes in at 0.8 s, so 1.0 s is
  // halfway through. With 1 s and 0.6 s the crossfades run from 0.4 to 1.0 and from 0.8 to 1.4 and
  // overlap.
  auto slideshow = [&](Json props) { return request("KenBurnsSlideshow", std::move(props), photos, 90); };
  const Case cases[] = {
      {"text overlay zooming", request("TextOverlay", {{"kenBurns", true}}, {{"imagePath", media("wide.png")}}, 60), 1.5},
      {"text fading in over colour", request("TextOverlay", {}, {}, 60), 0.2},
      {"bars of a chirp", request("WaveformVisualizer", {{"smoothing", 0.95}}, {{"audioPath", media("chirp.wav")}}, 150), 2.3},
      {"bars of a looping chirp", request("WaveformVisualizer", {{"smoothing", 0.5}}, {{"audioPath", media("chirp.wav")}}, 150), 4.6},
      {"circle", request("WaveformVisualizer", {{"mode", "circle"}}, {{"audioPath", media("chirp.wav")}}, 120), 2.7},
      {"bars of a segment", request("WaveformVisualizer", segment, {{"audioPath", media("episode.m4a")}}, 120), 2.6},
      {"circle of a segment", request("WaveformVisualizer", {{"segmentStart", 11.37}, {"segmentLength", 4}, {"mode", "circle"}}, {{"audioPath", media("episode.m4a")}}, 120), 3.1},
      {"slideshow, first picture zooming", slideshow({{"secondsPerImage", 1.2}}), 0.5},
      {"slideshow, mid-crossfade", slideshow({{"secondsPerImage", 1.2}, {"transitionDuration", 0.4}}), 1.0},
      {"slideshow, second crossfade", slideshow({{"secondsPerImage", 1.2}, {"transitionDuration", 0.5}}), 1.9},
      {"slideshow, sliding", slideshow({{"secondsPerImage", 1.2}, {"transitionDuration", 0.4}, {"transitionType", "slide"}}), 0.9},
      {"slideshow, held zoom", slideshow({{"secondsPerImage", 2}, {"transitionDuration", 0.2}}), 1.7},
      {"slideshow, classic motion", slideshow({{"secondsPerImage", 2}, {"transitionDuration", 0.3}, {"motion", "classic"}}), 1.0},
      {"slideshow, classic crossfade", slideshow({{"secondsPerImage", 2}, {"transitionDuration", 0.3}, {"motion", "classic"}}), 1.8},
      {"slideshow, overlapping crossfades (the whole graph)",
       slideshow({{"secondsPerImage", 1}, {"transitionDuration", 0.6}}), 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = m_service->PreviewFrame(c.req, c.at);
    ASSERT_TRUE(frame) << frame.error().message();
    // Builds the reference by hand from the same request: validate, compile the graph, then let
    // FFmpeg make the one frame. No late start is set on the plan, so this graph runs from its
    // first frame.
    auto plan = templates::validateRequest(c.req, outDir());
    ASSERT_TRUE(plan) << plan.error().message();
    const long long index = *templates::previewFrameIndex(*plan, c.at);
    auto compiled = templates::compile(*plan);
    ASSERT_TRUE(compiled) << compiled.error().message();
    // compile draws texts into the temporary folder and hands over the clean-up. The guard runs it
    // at the end of each round, also when an ASSERT leaves early.
    ScopeGuard cleanup(compiled->cleanup);
    auto args = templates::previewArguments(*plan, compiled->args, index, m_dir.file("whole.png"));
    ASSERT_TRUE(args) << args.error().message();
    tpltest::ffmpegMake(*args);
    const std::string fast = rgbFrame(savePreview(*frame, m_dir.file("fast.png")));
    const std::string whole = rgbFrame(m_dir.file("whole.png"));
    ASSERT_EQ(fast.size(), whole.size());
    // The limit is tighter than in the comparison with a rendered video, because both pictures
    // here are PNG files and no video encoder has touched them.
    EXPECT_LT(meanAbsoluteDifference(fast, whole), 0.002) << "frame " << index;
  }
}

TEST_F(RenderTest, PreviewFrameIsValidatedLikeRender) {
  tpltest::writeText(media("anim.gif"), "GIF89a");
  // One request for each kind of refusal: template, size, missing assets, file type, property
  // type, relative path and text length.
  const RenderRequest bad[] = {
      request("Nope"),
      [&] {
        auto r = request("TextOverlay");
        r.height = 675;
        return r;
      }(),
      request("KenBurnsSlideshow"),
      request("WaveformVisualizer"),
      request("TextOverlay", {}, {{"imagePath", media("anim.gif")}}),
      request("TextOverlay", {{"fontSize", "96"}}),
      request("TextOverlay", {}, {{"imagePath", "relative.png"}}),
      request("AnimatedCaption", {{"caption", std::string(2001, 'x')}}),
  };
  for (const auto& r : bad) {
    auto rendered = m_service->Render(r);
    ASSERT_FALSE(rendered);
    // Made after the failed Render, which reports an error event of its own. What is recorded from
    // here on belongs to the preview.
    EventRecorder events;
    auto frame = m_service->PreviewFrame(r, 0);
    ASSERT_FALSE(frame);
    // Compares the two answers with each other and not with fixed texts, so a reworded message
    // passes as long as both paths share it.
    EXPECT_EQ(frame.error().message(), rendered.error().message());
    EXPECT_TRUE(events.named("template:error").empty());
  }
  // NaN needs its own case: a plain check for "less than 0" is false for it and would let it
  // through.
  for (double t : {-0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto frame = m_service->PreviewFrame(request("TextOverlay"), t);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), "atSeconds must be a non-negative number of seconds");
  }
  EXPECT_TRUE(leftovers().empty());
  for (const auto& e : fs::directory_iterator(outDir())) ADD_FAILURE() << "left in the output folder: " << e.path();
}

TEST_F(RenderTest, PreviewFrameIsCancelledByTheNextAndTakesNoRenderSlot) {
  // A late frame of an hour-long slideshow whose crossfades overlap (such a
  // graph runs from its first frame): long enough to be overtaken.
  tpltest::makeImage(media("one.png"), 320, 180);
  auto slow = request("KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 0.9}},
                      {{"images.0", media("one.png")}, {"images.1", media("one.png")}}, 108000);
  // The full size makes each frame expensive, and 3500 s is frame 105,000, so the first preview is
  // still busy when the second one arrives.
  slow.width = 1920, slow.height = 1080;
  auto first = std::async(std::launch::async, [&] { return m_service->PreviewFrame(slow, 3500); });
  // Gives the first preview time to start. If the second one came first, it would be the one
  // overtaken and the roles below would be swapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EventRecorder events;
  auto render = std::async(std::launch::async, [&] { return m_service->Render(request("TextOverlay", {}, {}, 108000)); });
  ASSERT_TRUE(events.waitFor("template:progress", std::chrono::seconds(30)));
  // While a render runs, a preview is still drawn; it overtakes the first one.
  auto second = m_service->PreviewFrame(request("TextOverlay"), 0.5);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "preview cancelled");
  EXPECT_TRUE(r.error().is(ErrorCode::Cancelled));
  // Cancelling the render leaves the previews alone, and the reverse.
  m_service->Cancel();
  ASSERT_EQ(render.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(render.get().error().message(), "render cancelled");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RenderTest, PreviewArgumentsKeepTheGraphAndDropTheEncoding) {
  // Only the path is needed at this point. The file itself has to exist before validateRequest, so
  // it is made on the next line.
  RenderRequest r = request("AnimatedCaption", {{"caption", "a b"}}, {{"audioPath", media("tone.wav")}});
  tpltest::makeTone(media("tone.wav"), 1);
  auto plan = templates::validateRequest(r, outDir());
  ASSERT_TRUE(plan) << plan.error().message();
  auto compiled = templates::compile(*plan);
  ASSERT_TRUE(compiled) << compiled.error().message();
  ScopeGuard cleanup(compiled->cleanup);
  auto args = templates::previewArguments(*plan, compiled->args, 7, "/tmp/x/frame.png");
  ASSERT_TRUE(args) << args.error().message();
  const auto graph = std::find(args->begin(), args->end(), "-filter_complex");
  ASSERT_NE(graph, args->end());
  const auto renderGraph = std::find(compiled->args.begin(), compiled->args.end(), "-filter_complex");
  // The render's graph is kept word for word and a tail is added to its output label. fps=30 fixes
  // the frame numbering first, then the trim keeps frame 7 alone because the end frame is not
  // included, and setpts moves it to time 0.
  EXPECT_EQ(graph[1], renderGraph[1] + ";[captioned]fps=30,trim=start_frame=7:end_frame=8,setpts=PTS-STARTPTS,format=yuv420p[rvframe]");
  EXPECT_EQ(graph[2], "-map");
  EXPECT_EQ(graph[3], "[rvframe]");
  for (const char* gone : {"-c:a", "-b:a", "aac", "-movflags", "-r", "libx264"})
    EXPECT_EQ(std::find(args->begin(), args->end(), gone), args->end()) << gone;
  // The whole ending is compared, in order: no sound, one frame, written as a PNG over a file that
  // may already exist.
  EXPECT_EQ(std::vector<std::string>(args->end() - 12, args->end()),
            (std::vector<std::string>{"-an", "-frames:v", "1", "-f", "image2", "-c:v", "png", "-compression_level", "1",
                                      "-update", "1", "/tmp/x/frame.png"}));
  // Inputs stay where they were: the same files are read.
  for (size_t i : compiled->inputArgs) EXPECT_NE(std::find(args->begin(), args->end(), compiled->args[i]), args->end());

  // The last argument of a render is its output file. Without it the list no longer has the
  // expected shape, and previewArguments refuses instead of cutting in the wrong place.
  auto truncated = compiled->args;
  truncated.pop_back();
  EXPECT_EQ(templates::previewArguments(*plan, truncated, 0, "f.png").error().message(), "unexpected render arguments");
  // 0.26 s times 30 is 7.8, rounded to the nearest frame and not cut down to 7.
  EXPECT_EQ(*templates::previewFrameIndex(*plan, 0.26), 8);

  // Started late: the colour source starts at the late start, times are kept
  // and the frame is picked by its time; the caption list is read whole.
  plan->previewSeek = 2;
  auto late = templates::compile(*plan);
  ASSERT_TRUE(late && late->startsLate);
  ScopeGuard lateCleanup(late->cleanup);
  auto lateArgs = templates::previewArguments(*plan, late->args, 75, "/tmp/x/frame.png");
  ASSERT_TRUE(lateArgs) << lateArgs.error().message();
  EXPECT_EQ(lateArgs->front(), "-copyts");
  const auto lavfi = std::find(lateArgs->begin(), lateArgs->end(), "lavfi");
  ASSERT_NE(lavfi, lateArgs->end());
  // Input options come before their input, so the order is "-ss", the time, "-f", "lavfi". After
  // the input the seek would apply to something else.
  EXPECT_EQ(*(lavfi - 3), "-ss");
  EXPECT_EQ(*(lavfi - 2), "2.000000");
  const auto concat = std::find(lateArgs->begin(), lateArgs->end(), "concat");
  ASSERT_NE(concat, lateArgs->end());
  EXPECT_NE(*(concat - 2), "-ss");
  // Frame 75 is due at 75 / 30 = 2.5 s. The cut is a quarter of a frame earlier, 2.5 - 1 / 120 =
  // 2.491667, which lies after frame 74 at 2.466667. A small rounding error in the times therefore
  // cannot pick the neighbour.
  EXPECT_NE(std::find(lateArgs->begin(), lateArgs->end(), "-filter_complex")[1].find("fps=30,trim=start=2.491667,"),
            std::string::npos);
  EXPECT_EQ(*templates::previewFrameIndex(*plan, 1e9), plan->durationInFrames - 1);
}


// SaveCopy asks the desktop's video save dialog (no video service involved)
// and copies the render there; a cancelled dialog copies nothing.
TEST_F(RenderTest, SaveCopyGoesWhereTheDesktopsSaveDialogSays) {
  // Keeps the options it was asked with and answers with a prepared path, so both sides of the
  // dialog can be checked without showing one.
  struct AnsweringDesktop : testsupport::RecordingDesktop {
    std::string answer;
    SaveDialogOptions asked;
    Result<std::string> saveFileDialog(const SaveDialogOptions& o) override {
      asked = o;
      return answer;
    }
  } desk;
  setDesktop(&desk);
  // The desktop is registered globally and points at a local object. The guard is declared after
  // that object and so runs before it is destroyed, also when an ASSERT ends the test early.
  ScopeGuard undo([] { setDesktop(nullptr); });
  auto out = m_service->Render(request("TextOverlay"));
  ASSERT_TRUE(out) << out.error().message();

  desk.answer = media("copy");  // ".mp4" is added
  auto copied = m_service->SaveCopy(*out);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, media("copy.mp4"));
  EXPECT_EQ(desk.asked.defaultFilename, fs::path(*out).filename().string());
  ASSERT_EQ(desk.asked.filters.size(), 1u);
  EXPECT_EQ(desk.asked.filters[0].pattern, "*.mp4");
  EXPECT_EQ(tpltest::readAll(*copied), tpltest::readAll(*out));

  // An empty path is how the dialog says that the user cancelled. That is not an error: SaveCopy
  // succeeds and returns an empty path too.
  desk.answer.clear();
  auto cancelled = m_service->SaveCopy(*out);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  setDesktop(nullptr);
  EXPECT_EQ(m_service->SaveCopy(*out).error().message(), "the save dialog is not available");
  EXPECT_EQ(m_service->OpenOutputDir().error().message(), "the system file manager is not available");
}

TEST_F(RenderTest, SaveCopyTakesOnlyAPublishedRender) {
  auto out = m_service->Render(request("TextOverlay"));
  ASSERT_TRUE(out) << out.error().message();
  tpltest::writeText(media("elsewhere.mp4"), "x");
  // The link lies in the output folder and has the right extension, but its content is elsewhere.
  // It has to be refused by what it points to and not accepted by where it lies.
  fs::create_symlink(media("elsewhere.mp4"), fs::path(outDir()) / "link.mp4");
  tpltest::writeText(fs::path(outDir()) / "notes.txt", "x");
  // Covers a file outside the folder, the link, a wrong extension, a missing file, a path that
  // leaves the folder through "..", and an empty text. All get the same message, so the answer
  // does not reveal which files exist.
  for (const std::string& path : {media("elsewhere.mp4"), (fs::path(outDir()) / "link.mp4").string(),
                                  (fs::path(outDir()) / "notes.txt").string(), (fs::path(outDir()) / "missing.mp4").string(),
                                  outDir() + "/../media/elsewhere.mp4", std::string()}) {
    auto r = m_service->SaveCopy(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "only a rendered template video can be saved as a copy") << path;
  }
}
}  // namespace
}  // namespace rv

namespace rv {
namespace {

TEST_F(RenderTest, AFreeOutputNameNeverNamesAnExistingRender) {
  ASSERT_EQ(*m_service->FreeOutputName("episode-12-audiogram.mp4"), "episode-12-audiogram.mp4");
  tpltest::writeText(fs::path(outDir()) / "episode-12-audiogram.mp4", "x");
  tpltest::writeText(fs::path(outDir()) / "episode-12-audiogram-2.mp4", "x");
  // The plain name and "-2" are taken, so counting goes on to the first free number, 3.
  EXPECT_EQ(*m_service->FreeOutputName("episode-12-audiogram.mp4"), "episode-12-audiogram-3.mp4");
  // A dangling link does not "exist" for a check that follows links, but its name is taken all the
  // same. The link itself has to be looked at.
  fs::create_symlink("/nowhere", fs::path(outDir()) / "dangling.mp4");
  EXPECT_EQ(*m_service->FreeOutputName("dangling.mp4"), "dangling-2.mp4");
  for (const char* bad : {"", "../x.mp4", "a/b.mp4", "clip.mov", ".hidden.mp4"}) EXPECT_FALSE(m_service->FreeOutputName(bad)) << bad;
  // A poster left from an earlier render takes its name too; with formats,
  // every format's video counts.
  tpltest::writeText(fs::path(outDir()) / "cover.poster.jpg", "x");
  EXPECT_EQ(*m_service->FreeOutputName("cover.mp4"), "cover-2.mp4");
  tpltest::writeText(fs::path(outDir()) / "promo-x.mp4", "x");
  // "promo-x.mp4" is in the way of the x format only, yet the whole set moves on to "promo-2.mp4",
  // so that the videos of one job share a name. Without that format the name is free, as the next
  // line shows.
  EXPECT_EQ(*m_service->FreeFormatsOutputName("promo.mp4", {"tiktok", "x"}), "promo-2.mp4");
  EXPECT_EQ(*m_service->FreeFormatsOutputName("promo.mp4", {"tiktok", "youtube"}), "promo.mp4");
}

// One request in three platform formats: one job, one FFmpeg run writing all
// three videos, each at its format's size and the request's length, with its
// own receipt, archive, poster and caption files.
TEST_F(RenderTest, SeveralFormatsInOneJob) {
  tpltest::makeTone(media("tone.wav"), 2);
  std::vector<std::vector<std::string>> commands;
  jobs::setJobCommandObserver([&](const std::string&, const std::vector<std::string>& args) { commands.push_back(args); });
  // The observer is global and writes into the local vector. This guard is declared after the
  // vector, so the observer is gone before the vector is.
  ScopeGuard unobserve([] { jobs::setJobCommandObserver(nullptr); });
  RenderRequest r = request("AnimatedCaption", {{"caption", "Episode twelve is out now"}, {"position", "bottom"}},
                            {{"audioPath", media("tone.wav")}}, 20);
  r.formats = {"tiktok", "youtube", "x"};
  r.outputName = "promo.mp4";
  EventRecorder events;
  auto result = m_service->RenderFormats(r);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->warnings.empty());
  ASSERT_EQ(commands.size(), 1u);  // one FFmpeg run
  // The sound (the one looped input) is read once for the three videos.
  EXPECT_EQ(std::count(commands[0].begin(), commands[0].end(), "-filter_complex"), 3);
  EXPECT_EQ(std::count(commands[0].begin(), commands[0].end(), "-stream_loop"), 1);
  struct Want { const char* name; int w, h; };
  const Want want[] = {{"promo-tiktok.mp4", 1080, 1920}, {"promo-youtube.mp4", 1920, 1080}, {"promo-x.mp4", 1280, 720}};
  ASSERT_EQ(result->outputs.size(), 3u);
  // Collects the digests of the three videos. Three different values at the end show that no
  // format was published with another one's content.
  std::set<std::string> digests;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& out = result->outputs[i];
    SCOPED_TRACE(out);
    EXPECT_EQ(fs::path(out).filename(), want[i].name);
    auto facts = tpltest::probeVideo(out);
    EXPECT_EQ(facts.width, want[i].w);
    EXPECT_EQ(facts.height, want[i].h);
    EXPECT_EQ(facts.frames, 20);
    EXPECT_TRUE(facts.hasAudio);
    auto receipt = provenance::parseMediaReceipt(tpltest::readAll(out + ".provenance.json"));
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(receipt->output_sha256, *sha256File(out));
    digests.insert(receipt->output_sha256);
    // The shared sound is archived with each video, so each archive is complete by itself: one
    // sound, one list and five word images.
    EXPECT_EQ(receipt->sources.size(), 7u);  // the sound, the caption list and its five word images
    for (const auto& src : receipt->sources)
      EXPECT_EQ(*sha256File(out + ".provenance/" + src.file), src.sha256) << src.file;
    auto poster = tpltest::probeVideo(templates::posterPath(out));
    EXPECT_EQ(poster.width, want[i].w);
    EXPECT_EQ(poster.height, want[i].h);
    // 20 frames at 30 fps are 0.667 s. The cue lasts until the end of the video and holds the
    // whole caption as one line, not word by word.
    EXPECT_THAT(tpltest::readAll(templates::captionFilePath(out, ".srt")),
                ::testing::HasSubstr("00:00:00,000 --> 00:00:00,667\nEpisode twelve is out now\n"));
    EXPECT_TRUE(tpltest::readAll(templates::captionFilePath(out, ".vtt")).starts_with("WEBVTT"));
  }
  EXPECT_EQ(digests.size(), 3u);
  EXPECT_TRUE(leftovers().empty());
  auto done = events.named("template:done");
  // One job gives one event, which names the first output only. The full list is in the return
  // value.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], Json({{"output", result->outputs[0]}}));
}

// Where the formats' graphs are the work (here the text overlay's), each
// format gets an FFmpeg run of its own, side by side in the same job: three
// runs, each writing one staged video, published together.
TEST_F(RenderTest, SeveralFormatsSideBySide) {
  std::vector<std::vector<std::string>> commands;
  jobs::setJobCommandObserver([&](const std::string&, const std::vector<std::string>& args) { commands.push_back(args); });
  ScopeGuard unobserve([] { jobs::setJobCommandObserver(nullptr); });
  RenderRequest r = request("TextOverlay", {{"text", "Side by side"}}, {}, 15);
  r.formats = {"instagram-feed", "linkedin", "x"};
  auto result = m_service->RenderFormats(r);
  ASSERT_TRUE(result) << result.error().message();
  // The same kind of request as in the test above, but three runs in place of one, because there
  // the formats share a sound that is read once.
  ASSERT_EQ(commands.size(), 3u);
  for (const auto& c : commands) {
    // Each run holds one graph and ends in one video file, so no run writes for another.
    EXPECT_EQ(std::count(c.begin(), c.end(), "-filter_complex"), 1);
    EXPECT_TRUE(c.back().ends_with(".mp4")) << c.back();
  }
  const std::pair<int, int> sizes[] = {{1080, 1350}, {1080, 1080}, {1280, 720}};
  ASSERT_EQ(result->outputs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto facts = tpltest::probeVideo(result->outputs[i]);
    EXPECT_EQ(facts.width, sizes[i].first);
    EXPECT_EQ(facts.height, sizes[i].second);
    EXPECT_EQ(facts.frames, 15);
    auto receipt = provenance::parseMediaReceipt(tpltest::readAll(result->outputs[i] + ".provenance.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->output_sha256, *sha256File(result->outputs[i]));
    EXPECT_TRUE(fs::exists(templates::posterPath(result->outputs[i])));
  }
  EXPECT_TRUE(leftovers().empty());
}

// Cancelled while FFmpeg writes the three videos: none of them, no receipt,
// no poster and no staging folder is left.
TEST_F(RenderTest, SeveralFormatsCancelledHalfwayLeaveNothing) {
  EventRecorder events;
  RenderRequest r = request("TextOverlay", {{"text", "Long one"}}, {}, 108000);
  r.formats = {"tiktok", "youtube", "x"};
  auto running = std::async(std::launch::async, [&] { return m_service->RenderFormats(r); });
  ASSERT_TRUE(events.waitFor("template:progress", std::chrono::seconds(30)));
  m_service->Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "render cancelled");
  EXPECT_TRUE(leftovers().empty());
  for (const auto& e : fs::directory_iterator(outDir())) ADD_FAILURE() << "left in the output folder: " << e.path();
}

// When a later format cannot be published, the formats published before it
// are taken back: a job of several formats publishes all of them or none.
TEST_F(RenderTest, ALaterFormatThatCannotBePublishedTakesBackTheOthers) {
  // Stands in at the moment a finished file gets its final name. The first two formats get 0, and
  // the third gets -1 with errno set, the way a rename reports a full disk. "x" has to be last in
  // the list, so that others have been published before it fails.
  m_service->setCommitRenameHook([](const std::string&, const std::string& to) {
    if (!to.ends_with("-x.mp4")) return 0;
    errno = ENOSPC;
    return -1;
  });
  RenderRequest r = request("TextOverlay", {{"text", "All or none"}}, {}, 10);
  r.formats = {"tiktok", "youtube", "x"};
  auto result = m_service->RenderFormats(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(leftovers().empty());
  for (const auto& e : fs::directory_iterator(outDir())) ADD_FAILURE() << "left in the output folder: " << e.path();
}

// A video longer than a format allows is rendered with a warning naming the
// limit; a poster that would overwrite a file refuses the render first.
TEST_F(RenderTest, LengthLimitWarningAndAPosterNeverOverwrites) {
  RenderRequest r = request("TextOverlay", {{"text", "Long"}}, {}, 62);
  // One frame a second keeps the work at 62 frames while the video is longer than the minute that
  // Stories allows.
  r.fps = 1;  // 62 seconds in 62 frames
  r.formats = {"stories"};
  r.outputName = "long.mp4";
  auto result = m_service->RenderFormats(r);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->warnings, (std::vector<std::string>{
                                  "The video lasts 1 min 2 s, longer than Stories allows (1 min) — shorten it before "
                                  "posting it there"}));
  EXPECT_EQ(tpltest::probeVideo(result->outputs[0]).height, 1920);

  // Only the poster's name is taken; "mine.mp4" itself would be free. The render has to be refused
  // before it writes anything, which the last two checks confirm.
  tpltest::writeText(fs::path(outDir()) / "mine.poster.jpg", "the user's own picture");
  RenderRequest mine = request("TextOverlay", {}, {}, 10);
  mine.outputName = "mine.mp4";
  auto refused = m_service->Render(mine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mine.poster.jpg already exists beside the video — move it or choose another output name");
  EXPECT_EQ(tpltest::readAll((fs::path(outDir()) / "mine.poster.jpg").string()), "the user's own picture");
  EXPECT_FALSE(fs::exists(fs::path(outDir()) / "mine.mp4"));
}

// "Fit to the song": three pictures spread over a 9 s song, or a 9 s song
// cut to the pictures' 5 s; either fades the music out to silence at the
// end. Off keeps the song at full level to the last frame, as before.
TEST_F(RenderTest, SlideshowFitsItsSong) {
  // The order matters: the names stand for the red, green and blue channel, and dominant() uses
  // the index of the strongest channel here. "lime" is pure green, while the colour name "green"
  // is only half as bright.
  const std::vector<std::string> colours = {"red", "lime", "blue"};
  std::map<std::string, std::string> assets;
  for (size_t i = 0; i < colours.size(); ++i) {
    const std::string path = media(colours[i] + ".png");
    tpltest::ffmpegMake({"-f", "lavfi", "-i", "color=c=" + colours[i] + ":s=160x120", "-frames:v", "1", path});
    assets[fmt::format("images.{}", i)] = path;
  }
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=9", media("song.wav")});
  assets["audioPath"] = media("song.wav");
  // No zoom and no vignette keep each picture a flat colour, so that a frame outside a crossfade
  // has one clear colour.
  const Json common = {{"transitionDuration", 0.5}, {"zoomAmount", 0}, {"vignette", false}, {"secondsPerImage", 2}};
  auto dominant = [&](const std::string& video, int frame) {
    const std::string rgb = rgbFrame(video, frame);
    const auto* px = reinterpret_cast<const unsigned char*>(rgb.data());
    double sum[3] = {0, 0, 0};
    const size_t n = rgb.size() / 3;
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) sum[c] += px[i * 3 + c];
    // The position of the largest channel sum is the index into the colours: sums of 10, 900 and
    // 20 give 1, which is "lime".
    const int best = static_cast<int>(std::max_element(sum, sum + 3) - sum);
    return colours[static_cast<size_t>(best)];
  };
  struct Case {
    std::string fit;
    int frames;             // what the screen sends: the song's length, or the pictures'
    double seconds;         // the output's length
    std::vector<std::pair<int, std::string>> pictures;  // frame -> the picture showing
    bool fadesOut;
  };
  // Two seconds a picture with 0.5 s crossfades make 3 x 2 - 2 x 0.5 = 5 s, or 150 frames. The
  // pictures come in at 0, 1.5 and 3 s, so frames 30, 75 and 135, at 1, 2.5 and 4.5 s, each lie
  // outside a crossfade.
  const std::vector<Case> cases = {
      // (9 + 2 x 0.5) / 3 = 3.33 s a picture.
      {"pictures", 270, 9, {{30, "red"}, {135, "lime"}, {245, "blue"}}, true},
      {"song", 150, 5, {{30, "red"}, {75, "lime"}, {135, "blue"}}, true},
      {"off", 150, 5, {{30, "red"}, {75, "lime"}, {135, "blue"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fit);
    Json props = common;
    props["fitToSong"] = c.fit;
    auto out = m_service->Render(request("KenBurnsSlideshow", props, assets, c.frames));
    ASSERT_TRUE(out) << out.error().message();
    auto facts = tpltest::probeVideo(*out);
    EXPECT_EQ(facts.frames, c.frames);
    for (const auto& [frame, colour] : c.pictures) EXPECT_EQ(dominant(*out, frame), colour) << "frame " << frame;
    // The tone is at -21 dBFS RMS.
    EXPECT_GT(testsupport::rmsLevel(*out, 1, 2), -24) << "the song plays";
    // Listens to the last 20 ms only. A longer stretch would include the louder part of the fade
    // and raise the level.
    const double end = testsupport::rmsLevel(*out, c.seconds - 0.02, c.seconds);
    if (c.fadesOut) EXPECT_LT(end, -55) << "faded out to silence";
    else EXPECT_GT(end, -24) << "at full level to the end";
    auto receipt = provenance::parseMediaReceipt(tpltest::readAll(*out + ".provenance.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->sound["fit_to_song"], c.fit);
    EXPECT_EQ(receipt->sound["inputs"][0]["role"], "soundtrack");
  }
  // One picture and no audio file: the setting has nothing to fit to, so it is refused and not
  // ignored.
  auto refused = m_service->Render(request("KenBurnsSlideshow", {{"fitToSong", "pictures"}}, {{"images.0", assets["images.0"]}}, 90));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Fit to the song needs a song — add an audio file, or set it to off");
}

// A three-hour episode, small (1 kHz, 8 bits): silent but for a loud tone
// from 1:00:00 to 1:00:20.
std::string makeEpisode(const std::string& path) {
  // 10,800 s at 1000 samples of one byte are about 10.8 MB. A 300 Hz tone fits below the 500 Hz
  // limit of that rate. The inner quotes keep FFmpeg from reading the commas of the expression as
  // separators between filters.
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "aevalsrc='if(between(t,3600,3620),0.8*sin(2*PI*300*t),0)':s=1000:d=10800",
                       "-c:a", "pcm_u8", path});
  return path;
}

// Pixels of a frame where the bars (#64ffda on #0d1117) are drawn.
size_t barPixels(const std::string& rgb) {
  size_t n = 0;
  // The green channel is 255 in the bars and 17 in the background, so a limit of 120 separates
  // them even after lossy encoding. The bound i + 2 keeps the loop from reading past an incomplete
  // last pixel.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    if (static_cast<unsigned char>(rgb[i + 1]) > 120) ++n;
  return n;
}

// The video, its sound, its loudness measure and its exact frame are the
// segment, not the start of the file; the receipt says which part.
TEST_F(RenderTest, AWaveformShowsTheSegmentOfALongSound) {
  const std::string episode = makeEpisode(media("episode.wav"));
  const std::map<std::string, std::string> assets = {{"audioPath", episode}};
  // Frames are 0, so the length comes from the segment: 2 s at 30 fps make the 60 frames checked
  // below. The start, 3602.5 s, lies inside the tone from 3600 to 3620 s.
  auto out = m_service->Render(request("WaveformVisualizer", {{"segmentStart", 3602.5}, {"segmentLength", 2}, {"loudness", "social"}}, assets, 0));
  ASSERT_TRUE(out) << out.error().message();
  auto facts = tpltest::probeVideo(*out);
  EXPECT_EQ(facts.frames, 60);
  EXPECT_TRUE(facts.hasAudio);
  // The tone, brought to about -14 LUFS: the measure heard the segment (the
  // silent start of the file measures as nothing).
  const double level = testsupport::rmsLevel(*out, 0.3, 1.7);
  EXPECT_GT(level, -20);
  EXPECT_LT(level, -9);
  auto receipt = provenance::parseMediaReceipt(tpltest::readAll(*out + ".provenance.json"));
  ASSERT_TRUE(receipt);
  // The receipt states the level before and after. The measured value is left open, and the result
  // may be anything from -13.0 to -15.9 LUFS.
  EXPECT_THAT(receipt->operation, ::testing::ContainsRegex("measured I -[0-9]+\\.[0-9]+ LUFS.*result I -1[345]\\."));
  EXPECT_EQ(receipt->sound["inputs"][0]["start"], 3602.5);
  EXPECT_EQ(receipt->sound["inputs"][0]["length"], 2.0);
  EXPECT_EQ(receipt->sound["length"], 2.0);
  // A frame of the render, of the exact preview: the bars of the tone; a
  // segment of the silence shows none.
  EXPECT_GT(barPixels(rgbFrame(*out, 30)), 3000u);
  struct Case {
    double start;
    bool bars;
  };
  // The preview is taken 4 s into each segment: 3609 s is within the tone, 1804 s is long before
  // it and 3634 s is after it. A preview that ignored the start would show silence in the first
  // case.
  for (const Case c : {Case{3605, true}, Case{1800, false}, Case{3630, false}}) {
    SCOPED_TRACE(c.start);
    auto frame = m_service->PreviewFrame(request("WaveformVisualizer", {{"segmentStart", c.start}, {"segmentLength", 8}}, assets, 0), 4.0);
    ASSERT_TRUE(frame) << frame.error().message();
    const size_t bars = barPixels(rgbFrame(savePreview(*frame, m_dir.file("segment.png"))));
    // Silence draws the bars' feet only (one row).
    if (c.bars) EXPECT_GT(bars, 3000u);
    else EXPECT_LT(bars, 400u);
  }
  // A render without the segment starts at the file's start (silence), as before.
  auto whole = m_service->PreviewFrame(request("WaveformVisualizer", {}, assets, 60), 1.0);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_LT(barPixels(rgbFrame(savePreview(*whole, m_dir.file("whole.png")))), 400u);
}

// A segment outside the sound, or longer than ten minutes, is refused in a
// sentence, before anything is drawn, by the render and the preview alike.
TEST_F(RenderTest, ASegmentOutsideItsSoundIsRefusedPlainly) {
  // The file lasts exactly 10,800 s, which is 3:00:00. The first two cases sit on that edge: a
  // start at 10800 is already outside, and 10797 + 5 = 10802 runs past the end.
  const std::string episode = makeEpisode(media("episode.wav"));
  const std::map<std::string, std::string> assets = {{"audioPath", episode}};
  struct Case {
    Json props;
    int frames;
    std::string message;
  };
  // Without "segmentLength" the length comes from the frames: 30 * 660 frames at 30 fps are 660 s,
  // or 11 min. When both are given they must agree: 300 frames are 10 s, while the segment says 5
  // s.
  const Case cases[] = {
      {{{"segmentStart", 10800}, {"segmentLength", 5}}, 0,
       "The segment starts at 3:00:00, after the end of episode.wav (3:00:00) — choose an earlier start"},
      {{{"segmentStart", 10797}, {"segmentLength", 5}}, 0,
       "The segment from 2:59:57 for 5 s runs past the end of episode.wav (3:00:00) — choose an earlier start or a "
       "shorter length"},
      {{{"segmentStart", 60}, {"segmentLength", 601}}, 0,
       "The segment is 10 min 1 s long; a waveform video can show at most 10 minutes — choose a shorter length"},
      {{{"segmentStart", 60}}, 30 * 660,
       "The segment is 11 min long; a waveform video can show at most 10 minutes — choose a shorter length"},
      {{{"segmentStart", -1}}, 0, "segmentStart must be between 0 and 360000"},
      {{{"segmentStart", 60}, {"segmentLength", 5}}, 300,
       "durationInFrames and segmentLength disagree — send the segment's length in frames or 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto rendered = m_service->Render(request("WaveformVisualizer", c.props, assets, c.frames));
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().message(), c.message);
    auto preview = m_service->PreviewFrame(request("WaveformVisualizer", c.props, assets, c.frames), 0);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().message(), c.message);
  }
  EXPECT_TRUE(leftovers().empty());
  // Nothing at all may be in the output folder, so the refusal has to come before a staging folder
  // or a file is made there.
  EXPECT_FALSE(fs::exists(outDir()) && !fs::is_empty(outDir()));
}

}  // namespace
}  // namespace rv
