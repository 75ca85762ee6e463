// Captions from the speech in the Animated Caption template: the video keeps
// the media's length, and the highlight is on the word being said.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "allowlist/allowlist.h"
#include "core/hash.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "speech/subtitle_writer.h"
#include "support/fixtures.h"
#include "templates/template_service.h"

namespace rv::testsupport {
namespace {

namespace fs = std::filesystem;

// Builds the services a render needs, each from the ones before it: ffmpeg, the file manager, the
// video service, the template service. The later ones hold on to the earlier ones by reference or
// pointer, so the members are declared in that order and destroyed in reverse. Each test gets its
// own set and its own folder.
class CaptionRender : public ::testing::Test {
protected:
  void SetUp() override {
    FFmpegServiceOptions options;
    options.executablePath = "";
    options.localBinDir = m_dir.file("localbin");
    // Fixed rather than taken from the environment, so the services search the folder that
    // lengthOf takes ffprobe from, whatever PATH the test is run with.
    options.pathEnv = "/usr/bin";
    m_ffmpeg = std::make_unique<FFmpegService>(std::move(options));
    (void)m_ffmpeg->ServiceStartup(Context::background());
    // Startup does not wait for detection to finish, so this does, for at most 60 s, before
    // anything renders.
    ASSERT_TRUE(m_ffmpeg->WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60))));
    auto manager = fileaccess::Manager::New(m_dir.file("data"));
    ASSERT_TRUE(manager);
    m_files = std::move(*manager);
    m_video = std::make_unique<VideoService>(*m_ffmpeg, *m_files, m_allow);
    m_service = std::make_unique<TemplateService>(m_ffmpeg.get(), m_video->mediaProbe(), &m_allow, m_files.get(),
                                                  m_dir.file("out"));
    ASSERT_TRUE(m_service->ServiceStartup(Context::background()));
  }

  // With frames left at 0 the length comes from the media. At 25 fps, 25 frames make 1 s and 100
  // make 4 s.
  RenderRequest caption(std::map<std::string, std::string> assets, int64_t frames = 0) {
    RenderRequest r;
    r.templateId = "AnimatedCaption";
    // The pure red highlight on white words is what highlightCentre looks for; another colour here
    // needs new thresholds there.
    r.props = Json{{"caption", "one two"}, {"style", "reels"}, {"highlightColor", "#ff0000"},
                   {"baseColor", "#ffffff"}, {"wordDuration", 8}};
    r.assets = std::move(assets);
    r.width = 320, r.height = 180, r.fps = 25, r.durationInFrames = frames;
    r.quality = "fast";
    return r;
  }

  // Gives -1 when ffprobe fails, which is far from every expected length, so the comparison fails
  // too.
  double lengthOf(const std::string& path) {
    auto r = execCommand("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path})
                 .run();
    return r && r->exitCode == 0 ? std::stod(r->stdoutText) : -1;
  }

  TempDir m_dir;
  std::unique_ptr<FFmpegService> m_ffmpeg;
  std::unique_ptr<fileaccess::Manager> m_files;
  AllowList m_allow;
  std::unique_ptr<VideoService> m_video;
  std::unique_ptr<TemplateService> m_service;
};

TEST_F(CaptionRender, TheVideoLastsAsLongAsTheMediaNotTheCaption) {
  std::string video = m_dir.file("talk.mp4"), sound = m_dir.file("talk.m4a");
  ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=4", "-f", "lavfi", "-i",
              "sine=frequency=300:duration=4", "-pix_fmt", "yuv420p", "-shortest", video});
  // One second shorter than the video, so a fixed default length could not satisfy both kinds of
  // media.
  ffmpegMake({"-f", "lavfi", "-i", "sine=frequency=300:duration=3", sound});
  // Captions that end after 1.5 s.
  speech::Caption c{0.2, 1.5, {{"hello", 0.2, 0.7, 1}, {"there", 0.8, 1.5, 1}}};
  std::string vtt = m_dir.file("c.vtt");
  writeText(vtt, speech::writeVtt({c}));
  struct Case {
    std::map<std::string, std::string> assets;
    double seconds;
  } cases[] = {{{{"videoPath", video}}, 4.0},
               {{{"videoPath", video}, {"subtitlePath", vtt}}, 4.0},
               {{{"audioPath", sound}, {"subtitlePath", vtt}}, 3.0}};
  for (auto& k : cases) {
    auto out = m_service->Render(caption(k.assets));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The tolerance is 2.5 frames at 25 fps; a video cut at the captions' end, 1.5 s, would be far
    // outside it.
    EXPECT_NEAR(lengthOf(*out), k.seconds, 0.1) << *out;
  }
  // A length the request gives still wins.
  auto shortOne = m_service->Render(caption({{"videoPath", video}}, 25));
  ASSERT_TRUE(shortOne.has_value()) << shortOne.error().message();
  EXPECT_NEAR(lengthOf(*shortOne), 1.0, 0.1);
}

// Where the highlight's red pixels are in a 320-pixel-wide PNG data
// address, as a reading position: its line (tens of pixels down) first, then
// its place along the line; -1 when there are none.
double highlightCentre(const std::string& dataUrl, const TempDir& dir) {
  const std::string prefix = "data:image/png;base64,";
  if (!dataUrl.starts_with(prefix)) return -1;
  auto png = base64Decode(dataUrl.substr(prefix.size()));
  if (!png) return -1;
  writeText(dir.file("frame.png"), *png);
  std::string raw = dir.file("frame.rgb");
  // Raw rgb24 has three bytes a pixel and no header, so a pixel's place follows from its byte
  // offset.
  ffmpegMake({"-i", dir.file("frame.png"), "-f", "rawvideo", "-pix_fmt", "rgb24", raw});
  std::string px = readAll(raw);
  double sumX = 0, sumY = 0;
  long n = 0;
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    auto r = uint8_t(px[i]), g = uint8_t(px[i + 1]), b = uint8_t(px[i + 2]);
    if (r > 200 && g < 90 && b < 90) {
      // i / 3 is the pixel's number: offset 98400 is pixel 32800, which is column 160 of row 102
      // at 320 pixels a row.
      sumX += double((i / 3) % 320);
      sumY += double((i / 3) / 320);
      ++n;
    }
  }
  // A few stray red pixels do not count as a highlight, and the division below never meets n = 0.
  if (n <= 20) return -1;
  // A mean row of 128 and a mean column of 160 give round(6.4) * 1000 + 160 = 6160. The column
  // stays below 320, so a higher row step outweighs any place along the line.
  return std::round(sumY / double(n) / 20) * 1000 + sumX / double(n);
}

TEST_F(CaptionRender, TheHighlightIsOnTheWordBeingSaid) {
  // Three words said at known times, captioned as one line.
  speech::Caption c{0.5, 3.5, {{"alpha", 0.5, 1.2, 1}, {"beta", 1.5, 2.2, 1}, {"gamma", 2.6, 3.4, 1}}};
  std::string vtt = m_dir.file("words.vtt");
  writeText(vtt, speech::writeVtt({c}));
  auto req = caption({{"subtitlePath", vtt}}, 100);
  std::vector<double> centres;
  for (const auto& w : c.words) {
    // The middle of the word keeps clear of the moment the highlight moves: "alpha" is looked at
    // at 0.85 s.
    auto frame = m_service->PreviewFrame(req, (w.start + w.end) / 2);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    centres.push_back(highlightCentre(*frame, m_dir));
    // Needed besides the order checks, because -1 for the first word would still be less than the
    // second word's position.
    EXPECT_GE(centres.back(), 0) << "no highlight while " << w.text << " is said";
  }
  // In reading order, one word after the other.
  EXPECT_LT(centres[0], centres[1]);
  EXPECT_LT(centres[1], centres[2]);
  // Before the first word and after the line, nothing is highlighted.
  auto before = m_service->PreviewFrame(req, 0.2);
  ASSERT_TRUE(before.has_value());
  // 0.2 s is before the caption starts at 0.5 s, and a negative result means too few red pixels
  // were found.
  EXPECT_LT(highlightCentre(*before, m_dir), 0);
}

}  // namespace
}  // namespace rv::testsupport
