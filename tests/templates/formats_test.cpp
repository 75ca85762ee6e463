// Platform formats: the preset table, the per-format requests and their
// warnings, the one FFmpeg command of several formats, and text kept inside
// each platform's safe zone.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/scope_guard.h"

#include "template_test_support.h"
#include "templates/compile.h"
#include "templates/formats.h"
#include "templates/layout.h"
#include "templates/poster.h"
#include "templates/raster.h"

namespace rv::templates {
namespace {

namespace fs = std::filesystem;
using tpltest::inkBox;
using tpltest::readPng;

TEST(PlatformPresets, EveryFigureHasItsSourceAndFitsTheRenderer) {
  const Json table = Json::parse(templateLayoutJson()).at("platforms");
  const auto& presets = templateLayout().platforms;
  ASSERT_EQ(presets.size(), table.size());
  std::vector<std::string> labels;
  for (const auto& p : presets) labels.push_back(p.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"TikTok", "Instagram Reels", "Instagram Feed", "Stories", "YouTube Shorts",
                                              "YouTube", "X", "LinkedIn", "Facebook cover"}));
  for (size_t i = 0; i < presets.size(); ++i) {
    const PlatformPreset& p = presets[i];
    SCOPED_TRACE(p.id);
    // Sizes the renderer accepts (even, 16 to 4096), a length limit, and a
    // safe zone that leaves most of the frame.
    EXPECT_TRUE(p.width % 2 == 0 && p.height % 2 == 0 && p.width >= 16 && p.height >= 16 && p.width <= 4096 &&
                p.height <= 4096);
    EXPECT_GT(p.maxSeconds, 0);
    EXPECT_LT(p.safe.top + p.safe.bottom, 0.6);
    EXPECT_LT(p.safe.left + p.safe.right, 0.4);
    for (const char* figure : {"size", "maxSeconds", "top", "bottom", "left", "right"})
      EXPECT_FALSE(table[i].at("sources").value(figure, std::string()).empty()) << figure << " has no source";
    EXPECT_EQ(templateLayout().platform(p.id), &p);
  }
  EXPECT_EQ(templateLayout().platform("myspace"), nullptr);
  EXPECT_EQ(safeInsets(templateLayout().platform("tiktok")->safe, 1080, 1920), (SafeInsets{154, 384, 65, 141}));
}

TEST(FormatRequests, EachFormatItsSizeAndName) {
  RenderRequest r;
  r.templateId = "AnimatedCaption";
  r.width = 320, r.height = 180;
  r.outputName = "promo.mp4";
  r.formats = {"tiktok", "youtube", "x"};
  auto each = formatRequests(r);
  ASSERT_TRUE(each) << each.error().message();
  ASSERT_EQ(each->size(), 3u);
  struct Want { int w, h; const char* name; };
  const Want want[] = {{1080, 1920, "promo-tiktok.mp4"}, {1920, 1080, "promo-youtube.mp4"}, {1280, 720, "promo-x.mp4"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*each)[i].width, want[i].w);
    EXPECT_EQ((*each)[i].height, want[i].h);
    EXPECT_EQ((*each)[i].outputName, want[i].name);
    EXPECT_TRUE((*each)[i].formats.empty());
  }
  // Without a name: the default name with the format.
  r.outputName.clear();
  auto unnamed = formatRequests(r);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(std::regex_match((*unnamed)[0].outputName, std::regex(R"(AnimatedCaption-\d{8}-\d{6}\.\d{3}-tiktok\.mp4)")))
      << (*unnamed)[0].outputName;

  struct Bad { std::vector<std::string> formats; std::string message; };
  const Bad bad[] = {
      {{"tiktok", "myspace"}, "unknown format \"myspace\" — use one of tiktok, instagram-reels, instagram-feed, stories, "
                              "youtube-shorts, youtube, x, linkedin, facebook-cover"},
      {{"x", "x"}, "the format \"x\" is listed twice"},
  };
  for (const auto& b : bad) {
    r.formats = b.formats;
    auto refused = formatRequests(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), b.message);
  }
  EXPECT_EQ(formatOutputName("My Video (final).MP4", "stories"), "My Video (final)-stories.mp4");
}

TEST(FormatWarnings, LengthLimitAndTextThatShrank) {
  const PlatformPreset& stories = *templateLayout().platform("stories");
  const PlatformPreset& x = *templateLayout().platform("x");
  struct Case { const PlatformPreset* preset; double seconds; std::string want; };
  const Case cases[] = {
      {&stories, 60, ""},
      {&stories, 62, "The video lasts 1 min 2 s, longer than Stories allows (1 min) — shorten it before posting it there"},
      {&x, 150, "The video lasts 2 min 30 s, longer than X allows (2 min 20 s) — shorten it before posting it there"},
      {&x, 30, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lengthWarning(*c.preset, c.seconds), c.want) << c.seconds;

  RenderPlan plan;
  plan.platform = "instagram-reels";
  Compiled compiled;
  EXPECT_EQ(fitWarning(plan, compiled), "");  // no text
  compiled.textAsked = 56, compiled.textDrawn = 56;
  EXPECT_EQ(fitWarning(plan, compiled), "");
  compiled.textDrawn = 40;
  EXPECT_EQ(fitWarning(plan, compiled), "The text was drawn at 40 px instead of 56 px to fit Instagram Reels's safe zone");
  compiled.textDrawn = kMinFittedTextSize;
  plan.platform.clear();
  EXPECT_EQ(fitWarning(plan, compiled),
            "The text does not fit the frame even at 12 px, so long words were broken — shorten the text");
}

// Two runs as FFmpeg gets them: the shared sound is read once, the second
// run's labels and input numbers are its own, each output keeps its options.
TEST(MergeRuns, OneCommandForSeveralFormats) {
  Compiled a, b;
  a.args = {"-y", "-f", "lavfi", "-i", "color=c=0x000000:s=1080x1920", "-stream_loop", "-1", "-i", "/src/song.wav",
            "-i", "/tmp/a/caption.png", "-filter_complex", "[0:v][2:v]overlay[v]", "-map", "[v]", "-map", "1:a:0",
            "-r", "30", "/out/a.mp4"};
  a.inputArgs = {8, 10};
  b.args = {"-y", "-f", "lavfi", "-i", "color=c=0x000000:s=1280x720", "-stream_loop", "-1", "-i", "/src/song.wav",
            "-i", "/tmp/b/caption.png", "-filter_complex", "[0:v][2:v]overlay[v]", "-map", "[v]", "-map", "1:a:0",
            "-r", "30", "/out/b.mp4"};
  b.inputArgs = {8, 10};
  // The archived copies each export made.
  auto run = [](const Compiled& c, const std::string& dir) {
    std::vector<std::string> args(c.args.begin(), c.args.end() - 1);
    args[8] = dir + "/song.wav";
    args[10] = dir + "/caption.png";
    return args;
  };
  const std::vector<std::string> tag = {"-metadata", "t=1"};
  auto merged = mergeRuns({run(a, "/sa"), run(b, "/sb")}, {&a, &b}, {"/stage/b.mp4"}, tag);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->sharedInputs, 1);
  EXPECT_EQ(merged->args,
            (std::vector<std::string>{"-y", "-f", "lavfi", "-i", "color=c=0x000000:s=1080x1920", "-stream_loop", "-1",
                                      "-i", "/sa/song.wav", "-i", "/sa/caption.png", "-f", "lavfi", "-i",
                                      "color=c=0x000000:s=1280x720", "-i", "/sb/caption.png", "-filter_complex",
                                      "[0:v][2:v]overlay[v]", "-filter_complex", "[3:v][4:v]overlay[v_f1]", "-map",
                                      "[v_f1]", "-map", "1:a:0", "-r", "30", "-metadata", "t=1", "/stage/b.mp4",
                                      "-map", "[v]", "-map", "1:a:0", "-r", "30"}));
  // One run: its own arguments, unchanged.
  auto single = mergeRuns({run(a, "/sa")}, {&a}, {}, tag);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->args, run(a, "/sa"));
  // A graph naming an input the run does not have is refused, not guessed.
  b.args[12] = "[7:v]null[v]";
  EXPECT_FALSE(mergeRuns({run(a, "/sa"), run(b, "/sb")}, {&a, &b}, {"/stage/b.mp4"}, tag));
}

// Text and captions keep out of the regions each platform's interface covers,
// at every position, and text too large for the safe area shrinks into it.
TEST(SafeZones, TextStaysOutOfTheCoveredRegions) {
  const std::string caption = "Episode twelve of the show is out now on every platform you listen on";
  for (const auto& preset : templateLayout().platforms) {
    // At a third of the size, to keep the drawings small; the zone scales.
    const int w = preset.width / 3 & ~1, h = preset.height / 3 & ~1;
    const SafeInsets safe = safeInsets(preset.safe, w, h);
    for (const char* position : {"top", "middle", "bottom"}) {
      SCOPED_TRACE(preset.id + " " + position);
      auto frames = rasterCaptionFrames(caption, w, h, 40, position, "#ffffff", "#ffd93d", "tiktok", LongWords::Reduce, safe);
      ASSERT_TRUE(frames) << frames.error().message();
      ScopeGuard drop(frames->cleanup);
      auto box = inkBox(readPng(frames->paths[3]).canvas);  // with the "tiktok" highlight rectangle
      EXPECT_GE(box.minX, safe.left);
      EXPECT_LT(box.maxX, w - safe.right);
      EXPECT_GE(box.minY, safe.top);
      EXPECT_LT(box.maxY, h - safe.bottom);
      auto title = rasterText("Night drive\nwith the band", w, h, 60, "right", position, "#ffffff", std::nullopt, true,
                              LongWords::Reduce, safe);
      ASSERT_TRUE(title) << title.error().message();
      ScopeGuard dropTitle(title->cleanup);
      auto t = inkBox(readPng(title->path).canvas);
      EXPECT_GE(t.minX, safe.left);
      EXPECT_LT(t.maxX, w - safe.right);
      EXPECT_GE(t.minY, safe.top);
      EXPECT_LT(t.maxY, h - safe.bottom);
    }
  }
  // A caption that fills a Reels frame is drawn smaller to keep inside its
  // safe zone (35 % of the height covered at the bottom), and says so.
  const PlatformPreset& reels = *templateLayout().platform("instagram-reels");
  const SafeInsets safe = safeInsets(reels.safe, 360, 640);
  std::string longCaption;
  for (int i = 0; i < 40; ++i) longCaption += "word ";
  auto plain = rasterCaptionFrames(longCaption, 360, 640, 56, "middle", "#ffffff", "#ffd93d", "reels");
  auto fitted = rasterCaptionFrames(longCaption, 360, 640, 56, "middle", "#ffffff", "#ffd93d", "reels",
                                    LongWords::Reduce, safe);
  ASSERT_TRUE(plain && fitted);
  ScopeGuard d1(plain->cleanup), d2(fitted->cleanup);
  EXPECT_LT(fitted->fontSize, plain->fontSize);
  auto box = inkBox(readPng(fitted->paths[0]).canvas);
  EXPECT_GE(box.minY, safe.top);
  EXPECT_LT(box.maxY, 640 - safe.bottom);
}

TEST(Poster, FileNamesAndChosenTime) {
  EXPECT_EQ(posterPath("/v/promo-tiktok.mp4"), "/v/promo-tiktok.poster.jpg");
  EXPECT_EQ(captionFilePath("/v/My Video.MP4", ".srt"), "/v/My Video.srt");
  RenderPlan plan;
  plan.templateId = "TextOverlay";
  plan.fps = 30, plan.durationSeconds = 6;
  EXPECT_EQ(chosenPosterTime(plan), 3.0);  // the middle
  plan.props = {{"posterTime", 1.25}};
  EXPECT_EQ(chosenPosterTime(plan), 1.25);
  plan.props = {{"posterTime", 60}};
  EXPECT_NEAR(*chosenPosterTime(plan), 6 - 1.0 / 30, 1e-9);  // the last frame
  plan.props = Json::object();
  plan.templateId = "WaveformVisualizer";
  EXPECT_EQ(chosenPosterTime(plan), std::nullopt);  // measured: the most movement
}

// The frame with the most movement of a clip that sits still, jumps once and
// sits still again is the frame after the jump.
TEST(Poster, MostMovingFrameFindsTheCut) {
  tpltest::TempDir dir;
  const std::string clip = dir.file("cut.mp4");
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "color=c=black:s=160x90:r=10:d=1", "-f", "lavfi", "-i",
                       "testsrc=s=160x90:r=10:d=1", "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]",
                       "-pix_fmt", "yuv420p", clip});
  auto at = mostMovingFrame(Context::background(), "/usr/bin/ffmpeg", clip, 10);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_NEAR(*at, 1.0, 0.051);
}

TEST(Poster, CaptionFilesFollowTheLitWords) {
  RenderPlan plan;
  plan.templateId = "AnimatedCaption";
  plan.fps = 30, plan.durationSeconds = 2;
  plan.props = {{"caption", "one two three"}, {"wordDuration", 15}};
  auto captions = planCaptions(plan);
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(speech::writeSrt(captions), "1\n00:00:00,000 --> 00:00:02,000\none two three\n\n");
  EXPECT_EQ(speech::writeVtt(captions), "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\none <00:00:00.500>two <00:00:01.000>three\n\n");
  plan.templateId = "TextOverlay";
  EXPECT_TRUE(planCaptions(plan).empty());
}

}  // namespace
}  // namespace rv::templates
