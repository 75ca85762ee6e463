// The Ken Burns slideshow's zoom, rendered by Debian's FFmpeg and read back
// as raw frames: the zoom keeps the picture's centre at the frame's centre
// (and the two pictures of a crossfade in line), "smooth" moves an edge by a
// steady sub-pixel amount every frame where "classic" moves it in whole
// pixels, and the picture decoded once gives the frames of the per-frame
// graph it replaced.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <numeric>

#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "templates/compile.h"
#include "support/video_encoder.h"
#include "template_test_support.h"

namespace rv::templates {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using tpltest::TempDir;

struct Frames {
  int w = 0, h = 0, channels = 0;
  std::string bytes;
  size_t count() const { return bytes.size() / (static_cast<size_t>(w) * h * channels); }
  int at(size_t frame, int x, int y, int c = 0) const {
    return static_cast<unsigned char>(bytes[((frame * h + y) * w + x) * channels + c]);
  }
};

class SlideshowMotion : public ::testing::Test {
protected:
  void SetUp() override { setChosenVideoEncoder("libx264"); }
  void TearDown() override { testsupport::resetChosenVideoEncoder(); }

  RenderPlan plan(Json props, std::map<std::string, std::string> assets, int w, int h, int frames) {
    RenderRequest r;
    r.templateId = "KenBurnsSlideshow";
    r.props = std::move(props);
    r.assets = std::move(assets);
    r.width = w, r.height = h, r.fps = 30, r.durationInFrames = frames;
    r.outputName = "out.mp4";
    auto p = validateRequest(r, m_out.file("out"));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : RenderPlan{};
  }

  // The render's own inputs and graph, its video written as raw frames
  // instead of being encoded.
  Frames render(const RenderPlan& p, const char* pixelFormat, int channels) {
    auto c = compile(p);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    Args args = {"-v", "error", "-nostdin"};
    for (size_t i = 0; i < c->args.size(); ++i) {
      if (c->args[i] == "-r") break;  // the encoding arguments start here
      if (c->args[i] == "-threads") {
        ++i;
        continue;
      }
      args.push_back(c->args[i]);
    }
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", pixelFormat, "pipe:1"});
    auto r = execCommand("/usr/bin/ffmpeg", args).run();
    EXPECT_TRUE(r.has_value() && r->exitCode == 0) << (r ? r->stderrText : r.error().message());
    Frames f{p.width, p.height, channels, r ? r->stdoutText : std::string()};
    EXPECT_EQ(f.count(), static_cast<size_t>(p.durationInFrames));
    return f;
  }

  TempDir m_media, m_out;
};

struct Point {
  double x = 0, y = 0, weight = 0;
};

// The weighted centre of the pixels that `weight` marks.
template <class F>
Point centroid(const Frames& f, size_t frame, F weight) {
  Point p;
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      double wgt = weight(f, frame, x, y);
      if (wgt <= 0) continue;
      p.x += wgt * x, p.y += wgt * y, p.weight += wgt;
    }
  if (p.weight > 0) p.x /= p.weight, p.y /= p.weight;
  return p;
}

// A 3:2 picture in a shade of grey with a square marker of one colour at its
// centre: (300 - 1) / 2 and (200 - 1) / 2 are the marker's centre too.
void makeMarkedPicture(const std::string& path, const std::string& grey, const std::string& marker) {
  tpltest::ffmpegMake({"-f", "lavfi", "-i",
                       "color=c=" + grey + ":s=300x200,drawbox=x=140:y=90:w=20:h=20:color=" + marker + ":t=fill",
                       "-frames:v", "1", path});
}

// The markers add red or blue to the grey and leave green alone, so where
// the two overlap in a crossfade each still shows in its own channel.
double redness(const Frames& f, size_t n, int x, int y) { return f.at(n, x, y, 0) - f.at(n, x, y, 1) - 8; }
double blueness(const Frames& f, size_t n, int x, int y) { return f.at(n, x, y, 2) - f.at(n, x, y, 1) - 8; }

TEST_F(SlideshowMotion, TheMarkerStaysAtTheFrameCentreAndCrossfadesLineUp) {
  makeMarkedPicture(m_media.file("red.png"), "0x808080", "0xff8080");
  makeMarkedPicture(m_media.file("blue.png"), "0x808080", "0x8080ff");
  // 180x320 as a phone frame: each picture is letterboxed (180x120 at y 100).
  // Two seconds each, a one-second crossfade: the second picture starts at
  // 1 s, the middle of the fade is at 1.5 s (frame 45).
  for (const char* motion : {"smooth", "classic"}) {
    SCOPED_TRACE(motion);
    auto p = plan({{"motion", motion}, {"vignette", false}, {"secondsPerImage", 2}, {"transitionDuration", 1},
                   {"zoomAmount", 0.3}},
                  {{"images.0", m_media.file("red.png")}, {"images.1", m_media.file("blue.png")}}, 180, 320, 90);
    Frames f = render(p, "rgb24", 3);
    ASSERT_EQ(f.count(), 90u);
    const double cx = (f.w - 1) / 2.0, cy = (f.h - 1) / 2.0;
    // Smooth: within a pixel. Classic crops on whole, even pixels of the
    // letterboxed frame (zoompan's chroma alignment), so its centre may be
    // up to one such step (two pixels) off.
    const double within = std::string(motion) == "smooth" ? 1.0 : 2.0;
    double worst = 0;
    for (size_t n = 0; n < 90; ++n) {
      // The red picture is alone until frame 30, the blue one from 60; near
      // its end of the fade each is too faint to find.
      if (n <= 50) {
        Point red = centroid(f, n, redness);
        ASSERT_GT(red.weight, 0) << n;
        worst = std::max({worst, std::abs(red.x - cx), std::abs(red.y - cy)});
        EXPECT_NEAR(red.x, cx, within) << "frame " << n;
        EXPECT_NEAR(red.y, cy, within) << "frame " << n;
      }
      if (n >= 40) {
        Point blue = centroid(f, n, blueness);
        ASSERT_GT(blue.weight, 0) << n;
        worst = std::max({worst, std::abs(blue.x - cx), std::abs(blue.y - cy)});
        EXPECT_NEAR(blue.x, cx, within) << "frame " << n;
        EXPECT_NEAR(blue.y, cy, within) << "frame " << n;
      }
    }
    // In the middle of the crossfade both markers are half there, in one place.
    Point red = centroid(f, 45, redness), blue = centroid(f, 45, blueness);
    EXPECT_NEAR(red.x, blue.x, within);
    EXPECT_NEAR(red.y, blue.y, within);
    std::printf("[ centre ] %s: largest distance of a marker from the frame centre %.3f px; mid-crossfade markers "
                "%.3f px apart\n",
                motion, worst, std::hypot(red.x - blue.x, red.y - blue.y));
  }
}

// Text Overlay's Ken Burns background zooms about the picture's centre too.
TEST_F(SlideshowMotion, TheTextOverlaysZoomKeepsThePicturesCentre) {
  makeMarkedPicture(m_media.file("red.png"), "0x808080", "0xff8080");
  RenderRequest r;
  r.templateId = "TextOverlay";
  // A small grey mark at the left, clear of the picture's centre.
  r.props = {{"text", "."}, {"fontSize", 24}, {"textAlign", "left"}, {"textColor", "#808080"}, {"kenBurns", true}};
  r.assets = {{"imagePath", m_media.file("red.png")}};
  r.width = 180, r.height = 320, r.fps = 30, r.durationInFrames = 60;
  r.outputName = "out.mp4";
  auto p = validateRequest(r, m_out.file("out"));
  ASSERT_TRUE(p) << p.error().message();
  Frames f = render(*p, "rgb24", 3);
  ASSERT_EQ(f.count(), 60u);
  const double cx = (f.w - 1) / 2.0, cy = (f.h - 1) / 2.0;
  for (size_t n = 0; n < f.count(); n += 5) {
    Point red = centroid(f, n, redness);
    ASSERT_GT(red.weight, 0) << n;
    // zoompan crops on whole, even pixels.
    EXPECT_NEAR(red.x, cx, 2.0) << "frame " << n;
    EXPECT_NEAR(red.y, cy, 2.0) << "frame " << n;
  }
}

// The picture's top edge (light picture over the dark letterbox) in a frame,
// to a fraction of a pixel: in each middle column, the centre row less the
// light in the rows above it, counted in rows of full light. Interpolation
// moves light between neighbouring rows but keeps its sum, so this reads the
// same edge at every sub-pixel phase.
double topEdge(const Frames& f, size_t n) {
  double sum = 0;
  int columns = 0;
  const int centre = f.h / 2;
  for (int x = f.w / 4; x < 3 * f.w / 4; ++x) {
    const double light = f.at(n, x, centre), dark = f.at(n, x, 2);
    if (light - dark < 50) continue;
    // The lit share of the rows around the first half-lit one (clipped to
    // 0..1: the interpolation's overshoot at the edge and the picture's own
    // faint ripple inside do not move the edge).
    int first = 0;
    while (first < centre && f.at(n, x, first) - dark < (light - dark) / 2) ++first;
    const int from = std::max(0, first - 4), to = std::min(centre, first + 5);
    double area = 0;
    for (int y = from; y < to; ++y) area += std::clamp((f.at(n, x, y) - dark) / (light - dark), 0.0, 1.0);
    sum += to - area;
    ++columns;
  }
  return columns ? sum / columns : -1;
}

struct Motion {
  std::vector<double> steps;  // how far the edge moved up from one frame to the next
  double mean = 0, variation = 0;  // the steps' mean and standard deviation
};

Motion edgeMotion(const Frames& f, size_t frames) {
  Motion m;
  for (size_t n = 0; n + 1 < frames; ++n) m.steps.push_back(topEdge(f, n) - topEdge(f, n + 1));
  m.mean = std::accumulate(m.steps.begin(), m.steps.end(), 0.0) / m.steps.size();
  double sq = 0;
  for (double s : m.steps) sq += (s - m.mean) * (s - m.mean);
  m.variation = std::sqrt(sq / m.steps.size());
  return m;
}

TEST_F(SlideshowMotion, SmoothMovesEveryFrameWithLessVariationThanClassic) {
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "color=c=0xe0e0e0:s=600x400", "-frames:v", "1",
                       m_media.file("light.png")});
  // 360x640: the picture is 360x240 at y 200, 120 px above the centre; a
  // 15 % zoom over 60 frames moves its top edge by 0.3 px a frame.
  Motion got[2];
  const char* motions[2] = {"smooth", "classic"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(motions[i]);
    auto p = plan({{"motion", motions[i]}, {"vignette", false}, {"secondsPerImage", 2}, {"zoomAmount", 0.15}},
                  {{"images.0", m_media.file("light.png")}}, 360, 640, 60);
    Frames f = render(p, "gray", 1);
    ASSERT_EQ(f.count(), 60u);
    // One step into the zoom: the edge at row 200 (the top of the row),
    // 120 px above the centre (320 on this scale), scaled by 1.0025.
    if (i == 0) EXPECT_NEAR(topEdge(f, 0), 320 - 120 * 1.0025, 0.3);
    got[i] = edgeMotion(f, 60);
    std::printf("[ motion ] %s: edge step mean %.3f px, frame-to-frame variation (sd) %.3f px, smallest %.3f, "
                "largest %.3f\n",
                motions[i], got[i].mean, got[i].variation,
                *std::min_element(got[i].steps.begin(), got[i].steps.end()),
                *std::max_element(got[i].steps.begin(), got[i].steps.end()));
    EXPECT_NEAR(got[i].mean, 120 * 0.0025, 0.05);
  }
  // Smooth: the edge moves outwards on every frame, never back, never still.
  for (size_t n = 0; n < got[0].steps.size(); ++n) EXPECT_GT(got[0].steps[n], 0.1) << "frame " << n;
  EXPECT_LT(got[0].variation, got[1].variation);
}

// The slideshow as its graph was before the picture was decoded once: each
// picture looped by the demuxer for its seconds and zoompan making every
// frame of it, here with the centred crop of "classic".
Args perFrameSlideshow(const std::vector<std::string>& images, int w, int h, int fps, double seconds,
                       double transition, double zoom, int frames) {
  Args args = {"-v", "error", "-nostdin", "-y"};
  const long perImage = std::lround(fps * seconds);
  std::vector<std::string> parts;
  for (size_t i = 0; i < images.size(); ++i) {
    args.insert(args.end(), {"-loop", "1", "-framerate", std::to_string(fps), "-t", fmt::format("{:.6f}", seconds),
                             "-i", images[i]});
    parts.push_back(fmt::format(
        "[{}:v]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=0x000000,"
        "zoompan=z='min(zoom+{:.8f},{:.4f})':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d={}:s={}x{}:fps={},setsar=1,"
        "vignette=PI/5:dither=0[v{}]",
        i, w, h, w, h, zoom / perImage, 1 + zoom, perImage, w, h, fps, i));
  }
  std::string last = "v0";
  for (size_t k = 1; k < images.size(); ++k) {
    parts.push_back(fmt::format("[{}][v{}]xfade=transition=fade:duration={:.3f}:offset={:.3f}[x{}]", last, k,
                                transition, k * (seconds - transition), k));
    last = fmt::format("x{}", k);
  }
  std::string graph;
  for (const auto& part : parts) graph += (graph.empty() ? "" : ";") + part;
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[" + last + "]", "-t",
                           fmt::format("{:.6f}", frames / static_cast<double>(fps)), "-f", "framemd5", "-"});
  return args;
}

TEST_F(SlideshowMotion, ClassicDecodedOnceGivesThePerFrameGraphsFrames) {
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=300x200", "-frames:v", "1", m_media.file("a.png")});
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc2=size=200x300", "-frames:v", "1", m_media.file("b.jpg")});
  // Two pictures, 1 s each with a 0.4 s crossfade: 1.6 s, 48 frames.
  auto p = plan({{"motion", "classic"}, {"secondsPerImage", 1}, {"transitionDuration", 0.4}},
                {{"images.0", m_media.file("a.png")}, {"images.1", m_media.file("b.jpg")}}, 160, 90, 48);
  auto c = compile(p);
  ASSERT_TRUE(c) << c.error().message();
  Args once = {"-v", "error", "-nostdin"};
  for (size_t i = 0; i < c->args.size() && c->args[i] != "-r"; ++i) {
    if (c->args[i] == "-threads") {
      ++i;
      continue;
    }
    once.push_back(c->args[i]);
  }
  once.insert(once.end(), {"-f", "framemd5", "-"});
  const Args perFrame = perFrameSlideshow({m_media.file("a.png"), m_media.file("b.jpg")}, 160, 90, 30, 1, 0.4, 0.15, 48);
  std::string sums[2];
  int k = 0;
  for (const Args& args : {once, perFrame}) {
    auto r = execCommand("/usr/bin/ffmpeg", args).run();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exitCode, 0) << r->stderrText;
    sums[k++] = r->stdoutText;
  }
  // framemd5 lists one line per frame after its "#" header.
  int frames = 0;
  for (size_t at = 0; at < sums[0].size(); at = sums[0].find('\n', at) + 1) {
    if (sums[0][at] != '#') ++frames;
    if (sums[0].find('\n', at) == std::string::npos) break;
  }
  EXPECT_EQ(frames, 48);
  EXPECT_EQ(sums[0], sums[1]);
}

}  // namespace
}  // namespace rv::templates
