/*
 * Checks the FFmpeg command lines that compile() builds, largely by comparing argument lists and
 * filter graphs as text without running them. In the fixture a request goes through plan(), which
 * validates it, then run(), which compiles it into a Run that answers questions about the
 * arguments. A Run deletes its drawings when it goes, so any PNG or caption list named in the
 * arguments must be read while it is alive. The encoder choice belongs to the whole process, so
 * each case starts with libx264 chosen and ends with none. One case runs FFmpeg on two forms of a
 * command and compares the frames.
 */
#include "templates/compile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "jobs/still_image.h"
#include "support/video_encoder.h"
#include "template_test_support.h"

namespace rv::templates {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using tpltest::TempDir;

class CompileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The expected lists spell out libx264 with its -crf and -preset, so the choice is pinned here
    // instead of depending on what the machine offers or what an earlier case left behind.
    setChosenVideoEncoder("libx264");
    // These are text files holding their own names, not real media. That is enough for cases that
    // only look at the command; a case that runs FFmpeg, or needs a real header in a picture,
    // makes its own file.
    for (const char* name : {"photo.png", "a.png", "b.png", "c.png", "tone.wav", "clip.mp4"})
      tpltest::writeText(m_media.file(name), name);
  }
  void TearDown() override { testsupport::resetChosenVideoEncoder(); }

  // The command names its inputs by canonical path, so the expectation has to be resolved the same
  // way or a temporary folder behind a symbolic link would not match. fs::canonical throws for a
  // missing file, so the name must already exist in m_media.
  std::string media(const char* name) { return fs::canonical(m_media.file(name)).string(); }

  // Frames 0 leaves the length to the template and its properties: TextOverlay then lasts 6 s, and
  // a 90 s waveform segment gives 2700 frames at 30 fps. A rejected request fails the test but
  // still returns an empty plan, so the case runs on after it.
  RenderPlan plan(std::string id, Json props = Json::object(), std::map<std::string, std::string> assets = {},
                  int w = 1920, int h = 1080, int fps = 30, int frames = 0) {
    RenderRequest r;
    r.templateId = std::move(id);
    r.props = std::move(props);
    r.assets = std::move(assets);
    r.width = w, r.height = h, r.fps = fps, r.durationInFrames = frames;
    r.outputName = "out.mp4";
    auto p = validateRequest(r, m_out.file("out"));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : RenderPlan{};
  }

  // Owns the result of one compile and runs its clean-up at the end of its life. A copy would run
  // the same clean-up again, so it is passed around by pointer only. The clean-up is empty when
  // nothing was drawn, hence the check.
  struct Run {
    Compiled compiled;
    ~Run() {
      if (compiled.cleanup) compiled.cleanup();
    }
    const Args& args() const { return compiled.args; }
    // The value after the first occurrence of flag.
    std::string after(const std::string& flag, size_t nth = 0) const {
      // Counts matches from 0, so after("-i", 1) is the second input: for a text overlay it passes
      // over the colour source and returns the PNG. The loop stops one short of the end because a
      // flag in last place has no value, and i + 1 keeps an empty list from being indexed.
      size_t seen = 0;
      for (size_t i = 0; i + 1 < args().size(); ++i)
        if (args()[i] == flag && seen++ == nth) return args()[i + 1];
      // A text no real argument equals, so a missing flag shows up as a readable mismatch in the
      // comparison that asked for it.
      return "<missing " + flag + ">";
    }
    std::string graph() const { return after("-filter_complex"); }
    // Compares whole arguments only; text inside a filter graph has to be looked for in graph().
    bool has(const std::string& a) const { return std::find(args().begin(), args().end(), a) != args().end(); }
  };

  // A failed compile is recorded and leaves a Run with no arguments, so callers that index or take
  // iterator ranges rely on compile having succeeded.
  std::unique_ptr<Run> run(const RenderPlan& p) {
    auto r = std::make_unique<Run>();
    auto c = compile(p);
    EXPECT_TRUE(c) << c.error().message();
    if (c) r->compiled = *c;
    return r;
  }

  TempDir m_media, m_out;
};

TEST_F(CompileTest, TextOverlayWorkedExample) {
  auto p = plan("TextOverlay");
  auto r = run(p);
  // Nine is the number of arguments up to and including the PNG path, the second input.
  ASSERT_GE(r->args().size(), 9u);
  const std::string png = r->after("-i", 1);
  EXPECT_EQ(fs::path(png).filename(), "overlay.png");
  EXPECT_TRUE(fs::exists(png));
  // The order is part of what is checked: FFmpeg applies options to the next file named, so -loop
  // 1 must stand before the PNG's -i and -t after the inputs. The fade-out starts 0.35 s before
  // the end, 6 - 0.35 = 5.650.
  const Args expected = {
      "-y", "-f", "lavfi", "-i", "color=c=0x0d1117:s=1920x1080:r=30:d=6.000000",
      "-loop", "1", "-i", png, "-filter_complex",
      "[1:v]format=rgba,fade=t=in:st=0:d=0.35:alpha=1,fade=t=out:st=5.650:d=0.35:alpha=1[text];"
      "[0:v][text]overlay=0:0:format=auto[v]",
      "-map", "[v]", "-t", "6.000000", "-r", "30", "-c:v", "libx264", "-crf", "23", "-preset", "medium", "-pix_fmt",
      "yuv420p", "-movflags", "+faststart", p.outputPath};
  EXPECT_EQ(r->args(), expected);
  // The clean-up removes the drawing.
  std::string folder = fs::path(png).parent_path().string();
  // Called by hand to see its effect, then emptied, because the Run's destructor would otherwise
  // call it a second time.
  r->compiled.cleanup();
  r->compiled.cleanup = nullptr;
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CompileTest, TextOverlayVariants) {
  struct Case {
    std::string what;
    Json props;
    bool image;
    int frames;
    std::string graphPart;
  };
  // The zoom grows by 0.12 over the whole video, so its step depends on the length: 0.12 / 180 =
  // 0.00066667 and 0.12 / 90 = 0.00133333. The fade-out starts at the length less 0.35 s: 2.650
  // for 90 frames and 0.650 for 30. Nine frames last 0.3 s, which would give a negative start, so
  // it is held at 0.
  const Case cases[] = {
      // Without motion the background is composed once and repeated.
      {"image, kenBurns off", {{"kenBurns", false}}, true, 180,
       "crop=1920:1080,zoompan=z='1':d=1:s=1920x1080:fps=30,loop=loop=-1:size=1[base];"},
      {"image, kenBurns on", Json::object(), true, 180, "zoompan=z='min(zoom+0.00066667,1.12)':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d=180:"},
      {"image graph",
       Json::object(),
       true,
       90,
       "[0:v]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,zoompan=z='min(zoom+0.00133333,1.12)'"
       ":x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d=90:s=1920x1080:fps=30[base];[1:v]format=rgba,fade=t=in:st=0:d=0.35:alpha=1,fade=t=out:st=2.650:d=0.35:"
       "alpha=1[text];[base][text]overlay=0:0:format=auto[v]"},
      {"short video fades out at 0", Json::object(), false, 9, "fade=t=out:st=0.000:d=0.35"},
      {"background colour in lower case",
       {{"backgroundColor", "#ABCDEF"}},
       false,
       30,
       "[1:v]format=rgba,fade=t=in:st=0:d=0.35:alpha=1,fade=t=out:st=0.650:d=0.35:alpha=1[text];"
       "[0:v][text]overlay=0:0:format=auto[v]"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.graphPart.empty()) << c.what << ": an empty fragment would match any graph";
    std::map<std::string, std::string> assets;
    if (c.image) assets["imagePath"] = m_media.file("photo.png");
    auto r = run(plan("TextOverlay", c.props, assets, 1920, 1080, 30, c.frames));
    EXPECT_NE(r->graph().find(c.graphPart), std::string::npos) << c.what << "\n" << r->graph();
    // The fallback true repeats the template's own default, since most image cases leave kenBurns
    // out. Moving pictures are looped by the demuxer so that frames keep coming; the range skips
    // the leading -y.
    if (c.image && c.props.value("kenBurns", true)) {
      EXPECT_EQ(Args(r->args().begin() + 1, r->args().begin() + 7),
                (Args{"-loop", "1", "-framerate", "30", "-i", media("photo.png")}))
          << c.what;
    } else if (c.image) {
      // Read once: no -loop.
      EXPECT_EQ(Args(r->args().begin() + 1, r->args().begin() + 5), (Args{"-framerate", "30", "-i", media("photo.png")}))
          << c.what;
    } else if (c.props.contains("backgroundColor")) {
      // The background colour is in the lavfi input and not in the graph, so the fragment above
      // cannot show it. 30 frames at 30 fps give d=1.000000.
      EXPECT_EQ(r->after("-i"), "color=c=0xabcdef:s=1920x1080:r=30:d=1.000000");
    }
  }
}

TEST_F(CompileTest, TextOverlayFaceFollowsTheWeight) {
  // "400" draws with the regular face, every other weight with the bold one.
  std::map<std::string, std::string> drawn;
  // Text, size and frame stay the same, so a difference between the PNG bytes can come only from
  // the weight. The bytes are read inside the loop because each Run deletes its drawing at the end
  // of its pass.
  for (const char* weight : {"400", "600", "900"}) {
    auto r = run(plan("TextOverlay", {{"fontWeight", weight}}, {}, 320, 180, 30, 30));
    drawn[weight] = tpltest::readAll(r->after("-i", 1));
  }
  EXPECT_EQ(drawn["600"], drawn["900"]);
  EXPECT_NE(drawn["400"], drawn["600"]);
  // Fill colour and gradient end reach the drawing.
  auto plain = run(plan("TextOverlay", {{"textColor", "#FF0000"}}, {}, 320, 180, 30, 30));
  auto canvas = tpltest::readPng(plain->after("-i", 1)).canvas;
  auto box = tpltest::inkBox(canvas);
  ASSERT_FALSE(box.empty());
  // One opaque, pure red pixel is enough. Letter edges can be blended with what lies around them,
  // so the whole ink box is searched for an exact match rather than one fixed point; finding it
  // ends both loops.
  bool red = false;
  for (int x = box.minX; x <= box.maxX && !red; ++x)
    for (int y = box.minY; y <= box.maxY && !red; ++y) red = canvas.at(x, y) == Rgba{255, 0, 0, 255};
  EXPECT_TRUE(red);
}

TEST_F(CompileTest, AnimatedCaptionThreeWords) {
  auto p = plan("AnimatedCaption", {{"caption", "one two three"}}, {}, 1080, 1920, 30, 90);
  auto r = run(p);
  std::string list = r->after("-i", 1);
  EXPECT_EQ(fs::path(list).filename(), "captions.ffconcat");
  const std::string folder = fs::path(list).parent_path().string();
  // The file names carry a three-digit index, so this short form holds for k from 0 to 9 only.
  auto frame = [&](int k) { return (fs::path(folder) / fmt::format("caption-00{}.png", k)).string(); };
  // Input 0 is the plain background and input 1 the list of word pictures. The list names absolute
  // paths, which FFmpeg's concat demuxer refuses unless -safe 0 is given.
  const Args expected = {
      "-y", "-f", "lavfi", "-i", "color=c=0x000000:s=1080x1920:r=30:d=3.000000",
      "-f", "concat", "-safe", "0", "-i", list, "-filter_complex",
      "[0:v]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920[base];[1:v]format=rgba[captions];"
      "[base][captions]overlay=0:0:format=auto[captioned]",
      "-map", "[captioned]", "-t", "3.000000", "-r", "30", "-c:v", "libx264", "-crf", "23", "-preset", "medium",
      "-pix_fmt", "yuv420p", "-movflags", "+faststart", p.outputPath};
  EXPECT_EQ(r->args(), expected);
  // Word i for 8/30 s, the last word until the end: 0-0.266667-0.533333-3.
  EXPECT_EQ(tpltest::readAll(list), "ffconcat version 1.0\n"
                                    "file '" + frame(0) + "'\noption framerate 30\nduration 0.266667\n"
                                    "file '" + frame(1) + "'\noption framerate 30\nduration 0.266667\n"
                                    "file '" + frame(2) + "'\noption framerate 30\nduration 2.466667\n");
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(fs::exists(frame(k)));
}

TEST_F(CompileTest, CaptionListTiming) {
  // The last picture takes what the others leave: 6 - 2 x 0.266667 = 5.466667. The quote in the
  // second path is written by closing the quoted text, adding an escaped quote and opening it
  // again. In the overlong case the rest would be 0.5 - 1.0 = -0.5 s, and the last word gets the
  // full word duration of 1 s instead.
  const std::vector<std::string> frames = {"/t/a.png", "/t/it's.png", "/t/c.png"};
  // wordDuration 8 at 30 fps, 6 s; quotes in paths are escaped for ffconcat.
  EXPECT_EQ(captionConcatList(frames, 8.0 / 30, 6.0, 30),
            "ffconcat version 1.0\n"
            "file '/t/a.png'\noption framerate 30\nduration 0.266667\n"
            "file '/t/it'\\''s.png'\noption framerate 30\nduration 0.266667\n"
            "file '/t/c.png'\noption framerate 30\nduration 5.466667\n");
  // A caption longer than the video: the last word still has a positive length.
  EXPECT_EQ(captionConcatList({"/t/a.png", "/t/b.png"}, 1.0, 0.5, 24),
            "ffconcat version 1.0\n"
            "file '/t/a.png'\noption framerate 24\nduration 1.000000\n"
            "file '/t/b.png'\noption framerate 24\nduration 1.000000\n");
  // No pictures leave the header line alone, without a failure.
  EXPECT_EQ(captionConcatList({}, 1.0, 2.0, 30), "ffconcat version 1.0\n");
}

TEST_F(CompileTest, AnimatedCaptionInputsAndAudio) {
  struct Case {
    std::string what;
    std::string caption;
    bool video, audio;
    Args audioArgs;
    std::string map;
  };
  // The audio's input number depends on what comes before it: background 0, caption list 1, sound
  // 2. A caption of spaces yields no list, so the sound moves up to 1 and the picture is mapped
  // straight from [base]. The question mark in 0:a? makes the clip's own sound optional, so a
  // silent clip still renders.
  const Case cases[] = {
      {"video without audio asset", "a b", true, false, {"-map", "0:a?", "-c:a", "aac", "-b:a", "192k"}, "[captioned]"},
      {"audio asset wins", "a b", true, true, {"-map", "2:a:0", "-c:a", "aac", "-b:a", "192k"}, "[captioned]"},
      {"neither", "a b", false, false, {}, "[captioned]"},
      {"no words, audio is input 1", "   ", false, true, {"-map", "1:a:0", "-c:a", "aac", "-b:a", "192k"}, "[base]"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> assets;
    if (c.video) assets["videoPath"] = m_media.file("clip.mp4");
    if (c.audio) assets["audioPath"] = m_media.file("tone.wav");
    auto r = run(plan("AnimatedCaption", {{"caption", c.caption}}, assets, 320, 180, 30, 60));
    EXPECT_EQ(r->after("-map"), c.map) << c.what;
    // The sound's arguments are exactly what stands between the mapped picture and the output's
    // -t. With neither clip nor sound the range is empty, which proves that no audio option
    // slipped in.
    auto mapAt = std::find(r->args().begin(), r->args().end(), c.map);
    auto tAt = std::find(r->args().begin(), r->args().end(), "-t");
    EXPECT_EQ(Args(mapAt + 1, tAt), c.audioArgs) << c.what;
    if (c.video) {
      EXPECT_EQ(Args(r->args().begin() + 1, r->args().begin() + 5), (Args{"-stream_loop", "-1", "-i", media("clip.mp4")}));
    }
    if (c.audio) {
      auto at = std::find(r->args().begin(), r->args().end(), media("tone.wav"));
      ASSERT_NE(at, r->args().end());
      // The loop option must stand directly before the sound's own -i to apply to it. It repeats a
      // sound shorter than the video, and the output's -t ends the repetition.
      EXPECT_EQ(Args(at - 3, at), (Args{"-stream_loop", "-1", "-i"}));
    }
    if (c.map == "[base]") {
      EXPECT_EQ(r->graph(), "[0:v]scale=320:180:force_original_aspect_ratio=increase,crop=320:180[base]");
      EXPECT_FALSE(r->has("concat"));
    }
  }
}

TEST_F(CompileTest, AnimatedCaptionFontSizeByStyle) {
  // The PNGs of a style equal a direct drawing at that style's size.
  for (auto [style, size] : {std::pair{"tiktok", 64}, std::pair{"reels", 56}, std::pair{"minimal", 44},
                             std::pair{"subtitle", 38}}) {
    // A single word gives a single picture, so caption-000.png is the style's whole drawing. The
    // colours are passed to the direct drawing in lower case, as the template passes them on.
    auto r = run(plan("AnimatedCaption", {{"caption", "hi"}, {"style", style}, {"highlightColor", "#FF0000"}}, {}, 320,
                      180, 30, 30));
    std::string folder = fs::path(r->after("-i", 1)).parent_path().string();
    auto direct = rasterCaptionFrames("hi", 320, 180, size, "middle", "#ffffff", "#ff0000", style);
    ASSERT_TRUE(direct);
    EXPECT_EQ(tpltest::readAll(fs::path(folder) / "caption-000.png"), tpltest::readAll(direct->paths[0])) << style;
    // The drawing two pixels larger must differ, which shows that the byte comparison really
    // notices the size. Direct drawings have no Run to own them, so both are cleaned up by hand.
    auto other = rasterCaptionFrames("hi", 320, 180, size + 2, "middle", "#ffffff", "#ff0000", style);
    EXPECT_NE(tpltest::readAll(fs::path(folder) / "caption-000.png"), tpltest::readAll(other->paths[0])) << style;
    direct->cleanup();
    other->cleanup();
  }
}

// The encoder-thread cap the slideshow adds on this machine, if any.
Args slideshowThreads() {
  // x264 by itself starts about one and a half threads per processor, so the cap appears only
  // where it would lower that number. An unknown processor count is reported as 0 and adds
  // nothing. The expectation must follow the same rule as compile(), or it would hold on some
  // machines only.
  if (std::thread::hardware_concurrency() * 3 / 2 > kSlideshowEncoderThreads)
    return {"-threads", std::to_string(kSlideshowEncoderThreads)};
  return {};
}

TEST(SlideshowZoom, ClassicAndSmooth) {
  // The step is 0.15 / 90 = 0.00166667 and the zoom stops at 1.15. pzoom is the zoom of the frame
  // before, so this form needs the frames in sequence; a frame made alone has none before it and
  // gets a number instead.
  EXPECT_EQ(slideshowZoom("classic", 0.15, 90, 1920, 1080, 30, "0x000000"),
            "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0x000000,"
            "loop=loop=-1:size=1,zoompan=z='min(pzoom+0.00166667,1.1500)':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d=1:"
            "s=1920x1080:fps=30,format=yuv444p");
  // One frame alone: its zoom as a number (three steps of 0.15 / 90 from 1).
  EXPECT_NE(slideshowZoom("classic", 0.15, 90, 1920, 1080, 30, "0x000000", 2).find("zoompan=z='1.0050000"),
            std::string::npos);
  // Smooth: fitted with lanczos to the frame x 1.1 (704x396), then scaled
  // by z / 1.1 about the centre of a canvas 8 px larger than the larger of
  // picture and frame, and the frame cut from its middle.
  const std::string z = "(min(1+0.00200000*in,1.1000)/1.1000)";
  // The step is 0.1 / 50 = 0.002, so the scale runs from 1.002 / 1.1 = 0.911 at frame 1 to 1.1 /
  // 1.1 = 1 at frame 50: the fitted picture is never enlarged past its own pixels. A 16:9 picture
  // of 704x396 gets a 712x404 canvas, cut at 36, 22. eval=frame is needed because perspective
  // otherwise works out its corners once and nothing would move.
  EXPECT_EQ(slideshowZoom("smooth", 0.1, 50, 640, 360, 25, "0xffeedd"),
            "scale=704:396:force_original_aspect_ratio=decrease:force_divisible_by=2:flags=lanczos,format=yuv444p,"
            "pad=w='max(640,iw)+8':h='max(360,ih)+8':x=(ow-iw)/2:y=(oh-ih)/2:color=0xffeedd,"
            "loop=loop=-1:size=1,perspective=x0='(W-1)/2-(W-1)/2/" + z + "':y0='(H-1)/2-(H-1)/2/" + z +
                "':x1='(W-1)/2+(W-(W-1)/2)/" + z + "':y1='(H-1)/2-(H-1)/2/" + z + "':x2='(W-1)/2-(W-1)/2/" + z +
                "':y2='(H-1)/2+(H-(H-1)/2)/" + z + "':x3='(W-1)/2+(W-(W-1)/2)/" + z + "':y3='(H-1)/2+(H-(H-1)/2)/" +
                z + "':interpolation=cubic:eval=frame,crop=640:360:(iw-640)/2:(ih-360)/2");
  // One frame alone counts as the render's frame 7 does.
  EXPECT_NE(slideshowZoom("smooth", 0.1, 50, 640, 360, 25, "0xffeedd", 6).find("(min(1+0.00200000*7,1.1000)/1.1000)"),
            std::string::npos);
}

// A phone photo stored sideways is turned upright first, like the editors do.
TEST_F(CompileTest, SlideshowTurnsPhotosUpright) {
  // The orientation tag needs a real JPEG to sit in, unlike the text files of SetUp. Value 6 means
  // that the picture must be turned 90 degrees clockwise to be seen upright.
  const std::string photo = m_media.file("phone.jpg");
  rv::testsupport::ffmpegMake({"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1", photo});
  rv::testsupport::writeText(photo, rv::testsupport::withExifOrientation(rv::testsupport::readAll(photo), 6));
  auto p = plan("KenBurnsSlideshow", Json::object(), {{"images.0", photo}}, 1920, 1080, 30, 90);
  auto r = run(p);
  ASSERT_TRUE(r);
  const auto args = r->args();
  auto graph = std::find(args.begin(), args.end(), "-filter_complex");
  ASSERT_NE(graph, args.end());
  // The turn must come before the scaling, which would otherwise fit the sideways shape, 64x48
  // instead of 48x64. The fitted size is the frame times 1.15: 2208x1242.
  EXPECT_THAT(*(graph + 1), ::testing::StartsWith("[0:v]transpose=clock,scale=2208:1242:"));
}

TEST_F(CompileTest, Slideshow) {
  // Built with slideshowZoom() itself, so this case checks how compile() places the fragment;
  // SlideshowZoom above pins down the fragment's text.
  const std::string part0 = "[0:v]" + slideshowZoom("smooth", 0.15, 90, 1920, 1080, 30, "0x000000") +
                            ",setsar=1,vignette=PI/5:dither=0[v0]";
  {
    auto p = plan("KenBurnsSlideshow", Json::object(), {{"images.0", m_media.file("a.png")}}, 1920, 1080, 30, 90);
    auto r = run(p);
    // Each picture is read once (no -loop 1, no input -t): the graph repeats it.
    Args expected = {"-y", "-framerate", "30", "-i", media("a.png"), "-filter_complex", part0, "-map", "[v0]", "-t",
                     "3.000000"};
    for (const auto& a : slideshowThreads()) expected.push_back(a);
    for (const auto& a : Args{"-r", "30", "-c:v", "libx264", "-crf", "23", "-preset", "medium", "-pix_fmt", "yuv420p",
                              "-movflags", "+faststart", p.outputPath})
      expected.push_back(a);
    EXPECT_EQ(r->args(), expected);
    // A slideshow draws no files of its own, so there is nothing to remove, and without sound the
    // audio input is npos rather than an index.
    EXPECT_FALSE(r->compiled.cleanup);
    EXPECT_EQ(r->compiled.audioInput, std::string::npos);
  }
  {
    // Three images by index (images.2 sorts after images.1), audio after them.
    auto p = plan("KenBurnsSlideshow", {{"vignette", false}, {"zoomAmount", 0}, {"motion", "classic"}},
                  {{"images.2", m_media.file("c.png")}, {"images.0", m_media.file("a.png")},
                   {"images.1", m_media.file("b.png")}, {"audioPath", m_media.file("tone.wav")}},
                  640, 360, 25, 200);
    auto r = run(p);
    EXPECT_EQ(r->after("-i", 0), media("a.png"));
    EXPECT_EQ(r->after("-i", 1), media("b.png"));
    EXPECT_EQ(r->after("-i", 2), media("c.png"));
    EXPECT_EQ(r->after("-i", 3), media("tone.wav"));
    EXPECT_EQ(r->after("-stream_loop"), "-1");
    const std::string g = r->graph();
    EXPECT_NE(g.find("[2:v]scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:color="
                     "0x000000,loop=loop=-1:size=1,zoompan=z='min(pzoom+0.00000000,1.0000)':x='(iw-iw/zoom)/2':"
                     "y='(ih-ih/zoom)/2':d=1:s=640x360:fps=25,format=yuv444p,setsar=1[v2]"),
              std::string::npos)
        << g;
    EXPECT_EQ(g.find("vignette"), std::string::npos);
    // Each crossfade overlaps two pictures, so the joins lie 3 - 0.6 = 2.4 s apart: the first at
    // 2.4 and the second at 4.8. The result of one join, [x1], is the first input of the next.
    EXPECT_NE(g.find(";[v0][v1]xfade=transition=fade:duration=0.600:offset=2.400[x1];"
                     "[x1][v2]xfade=transition=fade:duration=0.600:offset=4.800[x2]"),
              std::string::npos)
        << g;
    EXPECT_EQ(r->after("-map"), "[x2]");
    EXPECT_EQ(r->after("-map", 1), "3:a:0");
    EXPECT_EQ(r->after("-c:a"), "aac");
    EXPECT_EQ(r->after("-b:a"), "192k");
    EXPECT_EQ(r->after("-t", 0), "8.000000");  // the plan's length, not the images'
    // Loudness normalisation would measure input 3 and put its filter
    // before the audio encoder's options.
    EXPECT_EQ(r->compiled.audioInput, 3u);
    EXPECT_EQ(r->args()[r->compiled.audioFilterArg], "-c:a");
  }
  {
    auto r = run(plan("KenBurnsSlideshow",
                      {{"transitionType", "slide"}, {"secondsPerImage", 2.5}, {"transitionDuration", 0.25},
                       {"backgroundColor", "#FFEEDD"}, {"motion", "classic"}},
                      {{"images.0", m_media.file("a.png")}, {"images.1", m_media.file("b.png")}}, 320, 180, 30, 150));
    // The join starts at 2.5 - 0.25 = 2.250. A picture of 2.5 s has 75 frames at 30 fps, so its
    // zoom step is 0.15 / 75 = 0.002.
    EXPECT_NE(r->graph().find("[v0][v1]xfade=transition=slideleft:duration=0.250:offset=2.250[x1]"), std::string::npos)
        << r->graph();
    EXPECT_NE(r->graph().find("color=0xffeedd,loop=loop=-1:size=1,zoompan=z='min(pzoom+0.00200000,1.1500)'"),
              std::string::npos);
    EXPECT_EQ(r->after("-t"), "5.000000");
  }
}

// The bars' area worked out: 1920 - 2 x 115 = 1690 wide and 1080 - 108 - 194 = 778 high, placed at
// 115, 108. Each of the 64 bars is one pixel of showfreqs widened to four, the last of which
// drawgrid blackens as a gap. The overlap moves the 2048-sample window on by 2048 x 0.78125 = 1600
// samples, one video frame at 48000 Hz and 30 fps.
TEST_F(CompileTest, WaveformModesAndSmoothing) {
  struct Case {
    Json props;
    std::vector<std::string> parts;  // found in the graph, in this order
  };
  // 1920x1080: the bars' area is 6 % in from the left and right, 10 % below
  // the top and 18 % above the bottom (layout.json).
  const Case cases[] = {
      {{{"smoothing", 0.1}},
       {"[0:a]aformat=sample_rates=48000:channel_layouts=mono,volume=2.500,showfreqs=s=64x778:r=30:mode=bar:ascale=log:"
        "fscale=lin:win_size=2048:win_func=blackman:overlap=0.21875:colors=white,format=gray,scale=256:778:flags=neighbor,"
        "drawgrid=w=4:h=ih+8:x=3:y=-4:t=1:c=black,tmix=frames=1,scale=1690:778:flags=bilinear,format=gbrp[mask]",
        "gradients=s=1690x778:c0=0x64ffda:c1=0x48b8e0:x0=0:y0=777:x1=0:y1=0:n=2:r=30,trim=end_frame=1,format=gbrp,"
        "loop=loop=-1:size=1[gradient]",
        "[gradient][mask]blend=all_mode=multiply,pad=1920:1080:115:108:color=black[visual]"}},
      {Json::object(), {"tmix=frames=7,scale=1690:778"}},
      {{{"smoothing", 0.95}, {"barCount", 16}, {"amplitude", 6}},
       {"volume=6.000,showfreqs=s=16x778:", "scale=64:778:flags=neighbor,", "tmix=frames=10,"}},
      {{{"mode", "circle"}, {"primaryColor", "#FF8001"}, {"amplitude", 0.5}},
       {"[0:a]aformat=sample_rates=48000,volume=0.500,avectorscope=s=1920x1080:r=30:draw=line:scale=sqrt:zoom=0.500:rc=255:gc=128:bc=1,"
        "tmix=frames=7,format=gbrp[visual]"}},
  };
  for (const auto& c : cases) {
    auto p = plan("WaveformVisualizer", c.props, {{"audioPath", m_media.file("tone.wav")}});
    auto r = run(p);
    const std::string g = r->graph();
    size_t at = 0;
    for (const auto& part : c.parts) {
      // Each search starts where the last part was found, which enforces the order. After a miss
      // the position is npos, so the later parts of that case fail as well; the first failure is
      // the one to read.
      at = g.find(part, at);
      EXPECT_NE(at, std::string::npos) << part << "\n" << g;
    }
    // The blend runs on RGB planes, never on YUV.
    EXPECT_TRUE(g.starts_with("color=c=0x0d1117:s=1920x1080:r=30:d=6.000000,format=gbrp[bg];")) << g;
    EXPECT_TRUE(g.ends_with(";[bg][visual]blend=all_mode=screen:all_opacity=0.90[visualized]")) << g;
  }
  auto p = plan("WaveformVisualizer", Json::object(), {{"audioPath", m_media.file("tone.wav")}});
  auto r = run(p);
  const Args tail = {"-map", "[visualized]", "-map", "0:a:0", "-c:a", "aac", "-b:a", "192k", "-t", "6.000000",
                     "-r", "30", "-c:v", "libx264", "-crf", "23", "-preset", "medium", "-pix_fmt", "yuv420p",
                     "-movflags", "+faststart", p.outputPath};
  // Compared from the back, because the graph before it has its own checks. Input 0 is the sound,
  // and it serves twice: the graph draws it and -map 0:a:0 puts it in the output.
  EXPECT_EQ(Args(r->args().end() - static_cast<long>(tail.size()), r->args().end()), tail);
  EXPECT_EQ(Args(r->args().begin(), r->args().begin() + 5),
            (Args{"-y", "-stream_loop", "-1", "-i", media("tone.wav")}));
  EXPECT_FALSE(r->compiled.cleanup);
}

// The segment properties at their defaults change nothing; a segment reads
// the file from its start for the video's length (no repetition), and the
// loudness measure reads the same part.
TEST_F(CompileTest, WaveformSegmentSeeksTheSound) {
  const std::map<std::string, std::string> assets = {{"audioPath", m_media.file("tone.wav")}};
  auto plain = run(plan("WaveformVisualizer", Json::object(), assets));
  auto zero = run(plan("WaveformVisualizer", {{"segmentStart", 0}, {"segmentLength", 0}}, assets));
  EXPECT_EQ(zero->args(), plain->args());
  EXPECT_TRUE(zero->compiled.sound.is_null());
  EXPECT_EQ(zero->compiled.soundInputOptions, (Args{"-stream_loop", "-1"}));

  // 90 s at 30 fps give 2700 frames although no length was asked for. Both -ss and -t stand before
  // -i, so they seek and limit the reading of the sound itself. The measuring options carry only
  // the start; the length is in the sound description.
  auto p = plan("WaveformVisualizer", {{"segmentStart", 3725.25}, {"segmentLength", 90}}, assets);
  EXPECT_TRUE(p.segment);
  EXPECT_EQ(p.durationInFrames, 2700);
  auto r = run(p);
  EXPECT_EQ(Args(r->args().begin(), r->args().begin() + 7),
            (Args{"-y", "-ss", "3725.250000", "-t", "90.000000", "-i", media("tone.wav")}));
  EXPECT_EQ(r->compiled.soundInputOptions, (Args{"-ss", "3725.250000"}));
  EXPECT_EQ(r->compiled.sound["inputs"][0]["start"], 3725.25);
  EXPECT_EQ(r->compiled.sound["inputs"][0]["length"], 90.0);
  // The graph is the plain one: the sound's times start at 0.
  auto graphOf = [](const Args& a) { return *(std::find(a.begin(), a.end(), "-filter_complex") + 1); };
  // The plain plan must ask for the same 2700 frames, because the background's duration is written
  // in the graph and would differ otherwise.
  RenderPlan same = plan("WaveformVisualizer", Json::object(), assets, 1920, 1080, 30, 2700);
  EXPECT_EQ(graphOf(r->args()), graphOf(run(same)->args()));
}

TEST_F(CompileTest, WaveformCoverAndTitle) {
  auto p = plan("WaveformVisualizer", {{"title", "My Song"}, {"primaryColor", "#FF0000"}},
                {{"audioPath", m_media.file("tone.wav")}, {"coverImage", m_media.file("photo.png")}});
  // Inputs are numbered in the order sound 0, cover 1, title 2. Without a cover the title becomes
  // input 1, which the size cases below rely on.
  auto r = run(p);
  EXPECT_EQ(r->after("-i", 1), media("photo.png"));
  std::string title = r->after("-i", 2);
  EXPECT_EQ(fs::path(title).filename(), "overlay.png");
  EXPECT_TRUE(r->compiled.cleanup);
  const std::string g = r->graph();
  // The cover is fitted into half the frame each way, 960x540, and centred. It lies under the
  // bars: [covered] takes the place of [bg] in the screen blend, and the title goes over the
  // result, so the bars never brighten the letters.
  EXPECT_NE(g.find("[bg];[1:v]scale=960:540:force_original_aspect_ratio=decrease,format=gbrp,loop=loop=-1:size=1[cover];"
                   "[bg][cover]overlay=(W-w)/2:(H-h)/2:format=gbrp[covered];"),
            std::string::npos)
      << g;
  EXPECT_NE(g.find(";[covered][visual]blend=all_mode=screen:all_opacity=0.90[visualized];"
                   "[2:v]format=rgba,loop=loop=-1:size=1[title];[visualized][title]overlay=0:0:format=gbrp[v]"),
            std::string::npos)
      << g;
  EXPECT_EQ(r->after("-map"), "[v]");

  // Title size max(32, H / 18): 60 on a 1080-high frame, 32 on a 480-high one.
  for (auto [height, size] : {std::pair{1080, 60}, std::pair{480, 32}}) {
    auto tp = plan("WaveformVisualizer", {{"title", "My Song"}}, {{"audioPath", m_media.file("tone.wav")}}, 640,
                   height, 30, 30);
    auto tr = run(tp);
    std::string png = tr->after("-i", 1);
    EXPECT_NE(tr->graph().find("[1:v]format=rgba,loop=loop=-1:size=1[title]"), std::string::npos);
    // The title is drawn in the primary colour, here its default #64ffda. The second drawing, one
    // pixel larger, shows that a wrong size would be noticed.
    auto same = rasterText("My Song", 640, height, size, "center", "top", "#64ffda", std::nullopt, true);
    auto other = rasterText("My Song", 640, height, size + 1, "center", "top", "#64ffda", std::nullopt, true);
    ASSERT_TRUE(same && other);
    EXPECT_EQ(tpltest::readAll(png), tpltest::readAll(same->path)) << height;
    EXPECT_NE(tpltest::readAll(png), tpltest::readAll(other->path)) << height;
    same->cleanup();
    other->cleanup();
  }
}

// ---- Stills composed once against the per-frame command ----------------------

// The same render as it was run before: every still input looped by the
// demuxer (decoded and scaled again for every frame) and zoompan making all
// frames of the still background.
Args perFrameForm(const Args& args, int frames) {
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Adds -loop 1 to each still that is not looped yet. The option can already stand two places
    // back, as in -loop 1 -i, or four, as in -loop 1 -framerate 30 -i, and giving it twice is
    // avoided in both forms.
    if (a == "-i" && i + 1 < args.size() && jobs::isStillImagePath(args[i + 1]) &&
        !(out.size() >= 4 && out[out.size() - 4] == "-loop") && !(out.size() >= 2 && out[out.size() - 2] == "-loop")) {
      out.push_back("-loop");
      out.push_back("1");
    }
    if (i > 0 && args[i - 1] == "-filter_complex") {
      // 20 is the length of the text searched for. The search repeats because a cover and a title
      // each bring a loop filter of their own.
      for (size_t at; (at = a.find(",loop=loop=-1:size=1")) != std::string::npos;) a.erase(at, 20);
      const std::string once = "zoompan=z='1':d=1:";
      if (size_t at = a.find(once); at != std::string::npos)
        a.replace(at, once.size(), "zoompan=z='1':d=" + std::to_string(frames) + ":");
    }
    out.push_back(a);
  }
  return out;
}

TEST_F(CompileTest, StillsComposedOnceGiveThePerFrameFrames) {
  // Real pictures this time, as FFmpeg decodes them. Their shapes differ from the frames, one with
  // odd sides and one upright, so that scaling and cropping have work to do in both forms. The 2 s
  // tone outlasts the 1 s waveform renders.
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=333x251", "-frames:v", "1", m_media.file("pic.png")});
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=200x300", "-frames:v", "1", m_media.file("pic.jpg")});
  tpltest::makeTone(m_media.file("sound.wav"), 2);
  struct Case {
    const char* name;
    const char* templateId;
    Json props;
    std::map<std::string, std::string> assets;
    int w, h, frames;
  };
  const std::vector<Case> cases = {
      {"text over a still picture", "TextOverlay", {{"kenBurns", false}, {"text", "Still"}},
       {{"imagePath", m_media.file("pic.png")}}, 320, 180, 30},
      {"text over a portrait jpeg", "TextOverlay", {{"kenBurns", false}}, {{"imagePath", m_media.file("pic.jpg")}},
       180, 320, 24},
      {"waveform with a cover and a title", "WaveformVisualizer", {{"title", "Song"}},
       {{"audioPath", m_media.file("sound.wav")}, {"coverImage", m_media.file("pic.png")}}, 320, 240, 30},
      {"waveform with a jpeg cover", "WaveformVisualizer", Json::object(),
       {{"audioPath", m_media.file("sound.wav")}, {"coverImage", m_media.file("pic.jpg")}}, 240, 320, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan(c.templateId, c.props, c.assets, c.w, c.h, 30, c.frames);
    auto r = run(p);
    // Only errors are printed, so the message of a failed run is short, and -nostdin keeps FFmpeg
    // from reading the test's terminal input. The output path is the last argument, which lets the
    // second form be sent to another file below.
    Args composed = {"-v", "error", "-nostdin"};
    composed.insert(composed.end(), r->args().begin(), r->args().end());
    Args perFrame = perFrameForm(composed, c.frames);
    perFrame.back() = m_out.file("per-frame.mp4");
    ASSERT_NE(perFrame, composed);
    for (const Args& args : {composed, perFrame}) {
      auto ran = execCommand("/usr/bin/ffmpeg", args).run();
      ASSERT_TRUE(ran.has_value());
      ASSERT_EQ(ran->exitCode, 0) << ran->stderrText;
    }
    const std::string ours = testsupport::frameHashes(p.outputPath);
    // Equality alone would also hold for two empty results, so the number of lines must first
    // cover every frame.
    EXPECT_GE(std::count(ours.begin(), ours.end(), '\n'), c.frames) << ours;
    EXPECT_EQ(ours, testsupport::frameHashes(m_out.file("per-frame.mp4")));
  }
}

TEST_F(CompileTest, EncodeArgsFollowTheQualityAndEncoder) {
  auto p = plan("TextOverlay", Json::object(), {}, 320, 180, 24, 24);
  struct Case {
    std::string encoder, quality;
    Args middle;
  };
  // Quality is expressed in each encoder's own terms: libx264 takes a CRF and a preset, mpeg4 a
  // quantiser through -q:v, libopenh264 a rate mode with a bitrate. The empty name stands for no
  // choice made, where libopenh264 is used.
  const Case cases[] = {
      {"libx264", "high", {"-c:v", "libx264", "-crf", "18", "-preset", "slow", "-pix_fmt", "yuv420p"}},
      {"libx264", "fast", {"-c:v", "libx264", "-crf", "28", "-preset", "fast", "-pix_fmt", "yuv420p"}},
      {"mpeg4", "medium", {"-c:v", "mpeg4", "-q:v", "4", "-pix_fmt", "yuv420p"}},
      {"", "fast", {"-c:v", "libopenh264", "-rc_mode", "quality", "-b:v", "4M", "-pix_fmt", "yuv420p"}},
  };
  for (const auto& c : cases) {
    // SetUp has already chosen libx264, so the case without an encoder would never see an empty
    // choice unless it were cleared here.
    testsupport::resetChosenVideoEncoder();
    if (!c.encoder.empty()) setChosenVideoEncoder(c.encoder);
    p.quality = c.quality;
    Args expected = {"-r", "24"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"-movflags", "+faststart", p.outputPath});
    EXPECT_EQ(encodeArgs(p), expected) << c.encoder << " " << c.quality;
  }
}

TEST_F(CompileTest, UnsupportedTemplate) {
  // The plan is filled in by hand and skips validateRequest(), so the unknown template reaches
  // compile()'s own check.
  RenderPlan p;
  p.templateId = "Nope";
  auto r = compile(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported template");
  // The # becomes 0x and the letters go to lower case, which is why #FFEEDD appears as 0xffeedd in
  // the graphs above.
  EXPECT_EQ(ffmpegHex("#0D1117"), "0x0d1117");
}

}  // namespace
}  // namespace rv::templates
