// Golden frames: for every template, style and format, the exact frame
// (TemplateService::PreviewFrame, the render's own graph) at three times is
// compared with a small reference image in tests/templates/golden-frames/:
// the mean absolute difference over the whole picture and the mean colour of
// each cell of a 4x4 grid. A fault that changes colours (the waveform's
// screen blend on YUV planes made every frame purple), moves text or pictures
// or swaps a frame fails here, whichever side of the preview/render pair it
// touches.
//
// The references are made only by scripts/update-golden-frames, which runs
// these tests with REELVANE_GOLDEN_FRAMES_OUT set to a folder: the frames are
// written there instead of compared, and the script shows the differences
// before it copies them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "support/frames.h"
#include "support/test_paths.h"
#include "template_test_support.h"
#include "templates/template_service.h"

namespace rv::goldenframes {
namespace {

namespace fs = std::filesystem;
using testsupport::colourDistance;
using testsupport::regionMean;
using testsupport::rgbFrame;

struct Format {
  const char* name;
  int width, height;
  const char* platform = nullptr;  // a platform preset: its size and safe zone
};
const Format kFormats[] = {{"1x1", 1080, 1080}, {"4x5", 1080, 1350}, {"9x16", 1080, 1920}, {"16x9", 1920, 1080}};

struct Look {
  const char* name;  // template-style
  const char* templateId;
  Json props;
  std::vector<std::pair<std::string, std::string>> assets;  // key, media file name
};

std::vector<Look> looks() {
  return {
      {"text-plain", "TextOverlay", {{"text", "Make videos\nwith Reelvane"}, {"fontSize", 132}, {"gradient", true}}, {}},
      {"text-photo", "TextOverlay", {{"text", "Hello Reelvane"}, {"textAlign", "left"}, {"kenBurns", true}}, {{"imagePath", "photo.png"}}},
      {"caption-tiktok", "AnimatedCaption", {{"caption", "Animated captions made with Reelvane today"}, {"style", "tiktok"}}, {}},
      {"caption-reels", "AnimatedCaption", {{"caption", "Animated captions made with Reelvane today"}, {"style", "reels"}, {"position", "top"}}, {}},
      {"caption-minimal", "AnimatedCaption", {{"caption", "Animated captions made with Reelvane today"}, {"style", "minimal"}, {"position", "bottom"}}, {}},
      {"caption-subtitle", "AnimatedCaption", {{"caption", "Animated captions made with Reelvane today"}, {"style", "subtitle"}, {"backgroundColor", "#203040"}}, {}},
      // Over a video: a landscape clip longer than the video, and a
      // portrait one shorter than it (its second pass at 1.3 s).
      {"caption-video-tiktok", "AnimatedCaption", {{"caption", "Animated captions made with Reelvane today"}, {"style", "tiktok"}}, {{"videoPath", "clip.mp4"}}},
      {"caption-video-minimal", "AnimatedCaption", {{"caption", "Animated captions made with Reelvane today"}, {"style", "minimal"}, {"position", "bottom"}}, {{"videoPath", "short.mp4"}}},
      {"slideshow-fade", "KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 0.5}}, {{"images.0", "photo.png"}, {"images.1", "portrait.png"}}},
      {"slideshow-slide", "KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 0.5}, {"transitionType", "slide"}, {"backgroundColor", "#302010"}}, {{"images.0", "photo.png"}, {"images.1", "portrait.png"}}},
      {"waveform-bars", "WaveformVisualizer", {{"title", "Night drive"}}, {{"audioPath", "tones.wav"}, {"coverImage", "cover.png"}}},
      {"waveform-circle", "WaveformVisualizer", {{"mode", "circle"}}, {{"audioPath", "tones.wav"}, {"coverImage", "cover.png"}}},
  };
}

struct Case {
  Look look;
  Format format;
};

// What ctest lists for a case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.look.name << " at " << c.format.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& l : looks())
    for (const auto& f : kFormats) out.push_back({l, f});
  // One request in three platform formats: the caption at the bottom keeps
  // above TikTok's caption area, and re-wraps for the wide frames.
  const auto all = looks();
  const Look bottom = *std::find_if(all.begin(), all.end(), [](const Look& l) { return std::string(l.name) == "caption-minimal"; });
  for (const Format& f : {Format{"tiktok", 1080, 1920, "tiktok"}, Format{"youtube", 1920, 1080, "youtube"},
                          Format{"x", 1280, 720, "x"}})
    out.push_back({bottom, f});
  return out;
}

const double kTimes[] = {0.2, 0.7, 1.3};
constexpr int kReferenceWidth = 120;

// The media, made by Debian's ffmpeg from its own generators (the same
// pixels on every run).
void makeMedia(const fs::path& d) {
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc=s=800x600:r=1", "-frames:v", "1", (d / "photo.png").string()});
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "smptebars=s=480x640:r=1", "-frames:v", "1", (d / "portrait.png").string()});
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "color=c=0xc83232:s=400x400", "-frames:v", "1", (d / "cover.png").string()});
  tpltest::ffmpegMake({"-f", "lavfi", "-i",
                       "aevalsrc=0.5*sin(2*PI*220*t)+0.25*sin(2*PI*2500*t)|0.4*sin(2*PI*330*t):s=44100:d=3",
                       (d / "tones.wav").string()});
  // Moving pictures with sound, encoded on one thread (the same bytes on
  // every run).
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=2", "-f", "lavfi", "-i", "sine=f=330:d=2", "-c:v",
                       "libx264", "-threads", "1", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                       (d / "clip.mp4").string()});
  tpltest::ffmpegMake({"-f", "lavfi", "-i", "testsrc2=s=360x640:r=30:d=1", "-c:v", "libx264", "-threads", "1",
                       "-pix_fmt", "yuv420p", (d / "short.mp4").string()});
}

class GoldenFrames : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    fs::create_directories(m_dir.path() / "media");
    fs::create_directories(m_dir.path() / "tmp");
    makeMedia(m_dir.path() / "media");
    // The drawings and the preview's folder go to this test's own folder.
    const char* old = std::getenv("TMPDIR");
    if (old) m_oldTmp = old;
    setenv("TMPDIR", (m_dir.path() / "tmp").c_str(), 1);
    FFmpegServiceOptions options;
    options.localBinDir = m_dir.file("localbin");
    options.pathEnv = "/usr/bin";
    m_ffmpeg = std::make_unique<FFmpegService>(std::move(options));
    (void)m_ffmpeg->ServiceStartup(Context::background());
    ASSERT_TRUE(m_ffmpeg->WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60))));
    auto manager = fileaccess::Manager::New(m_dir.file("data"));
    ASSERT_TRUE(manager);
    m_files = std::move(*manager);
    m_video = std::make_unique<VideoService>(*m_ffmpeg, *m_files, m_allow);
    m_service = std::make_unique<TemplateService>(m_ffmpeg.get(), m_video->mediaProbe(), &m_allow, m_files.get(), m_dir.file("out"));
    ASSERT_TRUE(m_service->ServiceStartup(Context::background()));
  }

  void TearDown() override {
    m_service.reset();
    if (m_oldTmp) setenv("TMPDIR", m_oldTmp->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  tpltest::TempDir m_dir;
  std::optional<std::string> m_oldTmp;
  std::unique_ptr<FFmpegService> m_ffmpeg;
  std::unique_ptr<fileaccess::Manager> m_files;
  AllowList m_allow;
  std::unique_ptr<VideoService> m_video;
  std::unique_ptr<TemplateService> m_service;
};

std::string frameName(const Case& c, double t) { return fmt::format("{}-{}-{:.1f}", c.look.name, c.format.name, t); }

// The answer's PNG written to a file.
std::string saveDataUrl(const std::string& url, const fs::path& path) {
  const std::string prefix = "data:image/png;base64,";
  std::string bytes;
  if (url.starts_with(prefix))
    if (auto decoded = base64Decode(std::string_view(url).substr(prefix.size()))) bytes = std::move(*decoded);
  tpltest::writeText(path, bytes);
  return path.string();
}

TEST_P(GoldenFrames, MatchTheReference) {
  const Case& c = GetParam();
  RenderRequest req;
  req.templateId = c.look.templateId;
  req.props = c.look.props;
  for (const auto& [key, file] : c.look.assets) req.assets[key] = (m_dir.path() / "media" / file).string();
  req.width = c.format.width, req.height = c.format.height, req.fps = 30, req.durationInFrames = 45;
  req.quality = "medium";
  if (c.format.platform) req.formats = {c.format.platform};
  const char* out = std::getenv("REELVANE_GOLDEN_FRAMES_OUT");
  for (double t : kTimes) {
    const std::string name = frameName(c, t);
    SCOPED_TRACE(name);
    auto frame = m_service->PreviewFrame(req, t);
    ASSERT_TRUE(frame) << frame.error().message();
    const std::string png = saveDataUrl(*frame, m_dir.path() / (name + ".png"));
    const int refHeight = (c.format.height * kReferenceWidth / c.format.width) & ~1;
    const std::string size = fmt::format("{}x{}", kReferenceWidth, refHeight);
    if (out) {
      auto r = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-y", "-i", png, "-vf", "scale=" + size + ":flags=area",
                                               "-pix_fmt", "rgb24", (fs::path(out) / (name + ".png")).string()})
                   .run();
      ASSERT_TRUE(r && r->exitCode == 0);
      continue;
    }
    const fs::path reference = fs::path(testpaths::kGoldenFramesDir) / (name + ".png");
    ASSERT_TRUE(fs::exists(reference)) << "no reference " << reference << " (scripts/update-golden-frames makes it)";
    const std::string got = rgbFrame(png, std::nullopt, size);
    const std::string want = rgbFrame(reference.string());
    ASSERT_EQ(got.size(), want.size()) << "reference " << reference << " is not " << size;
    EXPECT_LT(testsupport::meanAbsoluteDifference(got, want), 0.012);
    // Each cell of a 4x4 grid keeps its colour: a tint shows here even
    // where the picture is mostly one flat colour.
    const int cw = kReferenceWidth / 4, ch = refHeight / 4;
    for (int gy = 0; gy < 4; ++gy)
      for (int gx = 0; gx < 4; ++gx) {
        auto a = regionMean(got, kReferenceWidth, gx * cw, gy * ch, cw, ch);
        auto b = regionMean(want, kReferenceWidth, gx * cw, gy * ch, cw, ch);
        EXPECT_LE(colourDistance(a, b), 8.0) << "cell " << gx << "," << gy << ": " << a[0] << "," << a[1] << ","
                                             << a[2] << " against " << b[0] << "," << b[1] << "," << b[2];
      }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTemplateStyleAndFormat, GoldenFrames, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = std::string(info.param.look.name) + "_" + info.param.format.name;
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace rv::goldenframes
