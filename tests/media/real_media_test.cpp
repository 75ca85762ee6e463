// Media as phones, cameras and editors really produce it, made here with
// Debian's ffmpeg, through both exports: turned photos and videos come out
// upright (checked on the frames), odd formats come out right, and files of
// the wrong kind are refused with a sentence before FFmpeg starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "jobs/sound.h"
#include "jobs/still_image.h"
#include "media/video_internal.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace videotest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;
using testsupport::withExifOrientation;

// Media made by the system ffmpeg goes through the two exports, and the results are judged by
// ffprobe-style JSON and by decoded pixels. Fixtures are generated in temporary directories,
// exportOf turns a source and an optional preset into an export request, and frameAt brings one
// frame back as rgb24 for the colour and difference checks. The fixture class keeps a tone and a
// four-coloured picture for a whole suite, while outputs and the video rig belong to one test. The
// mixed formats and refusals live in a table that is rebuilt by each call of inputs() and
// addressed by index, so its order must not depend on anything that changes between calls.
struct Rgb {
  int r, g, b;
};
// kGreen is full green, which FFmpeg calls lime; its colour named green is only half as bright and
// would miss the tolerance in expectColour.
const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// One decoded frame as rgb24.
struct Frame {
  int width = 0, height = 0;
  // Rows from the top, three bytes per pixel, without padding. It stays empty when decoding
  // failed, even if the size was read.
  std::string rgb;
  // Takes fractions of the frame, so one position fits any output size: on a 180 pixel wide frame
  // 0.25 is column 45. The clamp makes 1.0 the last pixel instead of one past it. The caller must
  // know that rgb holds the full frame, because nothing is checked here.
  Rgb at(double fx, double fy) const {
    int x = std::clamp(static_cast<int>(fx * width), 0, width - 1);
    int y = std::clamp(static_cast<int>(fy * height), 0, height - 1);
    // Read as unsigned bytes, since a plain char may be signed and would turn bright values
    // negative.
    auto p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (static_cast<size_t>(y) * width + x);
    return {p[0], p[1], p[2]};
  }
};

// Raw video carries no header, so the size has to come from a separate probe and the pixels from
// FFmpeg's standard output. The two are only consistent if both describe the same picture, which
// expectColour checks by the byte count.
Frame frameAt(const std::string& path, double seconds) {
  Frame f;
  Json j = probe(path);
  for (const auto& s : j["streams"])
    if (s.value("codec_type", "") == "video") f.width = s.value("width", 0), f.height = s.value("height", 0);
  // The seek stands before -i and so applies to the input. Asking for rgb24 makes FFmpeg convert
  // whatever pixel format the file has, and -v error keeps its log down to errors.
  auto r = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-ss", media::formatSeconds(seconds), "-i", path,
                                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"})
               .run();
  // On failure the pixels stay empty while width and height may be set, so the size check in
  // expectColour reports it.
  if (r && r->exitCode == 0) f.rgb = r->stdoutText;
  return f;
}

void expectColour(const Frame& f, double fx, double fy, Rgb want, const std::string& where) {
  // Must come before at(), which would read beyond a short buffer. ASSERT leaves this helper only;
  // the calling test carries on with its next check.
  ASSERT_EQ(f.rgb.size(), static_cast<size_t>(f.width) * f.height * 3) << where;
  Rgb got = f.at(fx, fy);
  // The three channel differences are added up and may reach 90, room for the loss of YCbCr
  // conversion and encoding. A decoded 250,10,5 is 20 away from red, while any two of the quadrant
  // colours are at least 510 apart, so a swapped quadrant cannot pass.
  EXPECT_LE(std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b), 90)
      << where << " at (" << fx << ", " << fy << "): got " << got.r << "," << got.g << "," << got.b;
}

// Mean absolute difference of two frames of the same size, per channel value.
double meanDifference(const Frame& a, const Frame& b) {
  // 255 is the largest mean two frames can have, so a missing frame or a wrong size fails the
  // caller's limit instead of looking like a perfect match.
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 255;
  double sum = 0;
  // Each byte passes through unsigned char first; otherwise 200 could count as -56 and the
  // differences would be wrong.
  for (size_t i = 0; i < a.rgb.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a.rgb[i])) - static_cast<unsigned char>(b.rgb[i]));
  return sum / static_cast<double>(a.rgb.size());
}

// A portrait picture as it should be seen: red, green / blue, white quadrants.
const std::string kUpright =
    "color=white:s=120x200,drawbox=x=0:y=0:w=60:h=100:color=red:t=fill,drawbox=x=60:y=0:w=60:h=100:color=lime:t=fill,"
    "drawbox=x=0:y=100:w=60:h=100:color=blue:t=fill";

// Samples the middle of each quadrant, away from the blurred borders. As the four colours differ,
// every flip and quarter turn moves at least two of them. Centred crops keep the borders near the
// middle: the square crop of 120x200 starts at y 40, which puts the border from 100 at 60 of 120.
void expectUpright(const Frame& f, const std::string& where) {
  expectColour(f, 0.25, 0.25, kRed, where);
  expectColour(f, 0.75, 0.25, kGreen, where);
  expectColour(f, 0.25, 0.75, kBlue, where);
  expectColour(f, 0.75, 0.75, kWhite, where);
}

// The crop the editors compute for a preset of ratio r on a W x H source.
struct Crop {
  int x, y, w, h;
};
Crop presetCrop(int W, int H, double r) {
  Crop c{};
  // The cast keeps this from being an integer division, which would make 120/200 zero and choose
  // the wrong side to trim.
  if (static_cast<double>(W) / H > r) c.h = H, c.w = static_cast<int>(std::floor(H * r + 0.5));
  else c.w = W, c.h = static_cast<int>(std::floor(W / r + 0.5));
  c.x = static_cast<int>(std::floor((W - c.w) / 2.0 + 0.5));
  c.y = static_cast<int>(std::floor((H - c.h) / 2.0 + 0.5));
  return c;
}

struct Preset {
  const char* name;
  // Width over height, used for the crop; outW and outH have to be of the same ratio, or the
  // export would be asked to fit a crop into a frame of another shape.
  double ratio;
  int outW, outH;
};
const std::vector<Preset> kPresets = {{"9:16", 9.0 / 16, 180, 320}, {"1:1", 1.0, 160, 160}};

// Chooses the export: Image goes to MakeVideoFromImage, Replace to ReplaceVideoAudio. The number
// of the value is also part of the key in uprightFrame.
enum class Editor { Image, Replace };

// What is costly and only read is made once per suite; what a test writes is its own, so tests do
// not see each other's outputs.
class RealMedia : public ::testing::Test {
protected:
  // Runs once before the first test of a suite. RealMediaTable inherits it and is a suite of its
  // own, so the shared files are made again for it, and the teardown has to leave the pointer
  // ready for that.
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    // The table counts on this length: a row whose seconds are 0 expects an output of 1.2 s.
    makeTone(s_dir->file("tone.wav"), 1.2);
    ffmpegMake({"-f", "lavfi", "-i", kUpright, "-frames:v", "1", s_dir->file("upright.png")});
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  // Usable only between the suite's setup and teardown, as s_dir is null outside them. Code that
  // runs while tests are being registered, such as inputs(), must not call it.
  static std::string in(const std::string& name) { return s_dir->file(name); }

  // One export of either editor, with the crop a preset gives on the shown
  // W x H, as the editor sends it.
  Result<std::string> exportOf(Editor editor, const std::string& primary, const std::string& audio,
                               const std::string& out, std::optional<Preset> preset = std::nullopt, int W = 0,
                               int H = 0) {
    // Without a preset the crop is not used at all: fill leaves the crop and output fields of the
    // options at their defaults.
    Crop c = preset ? presetCrop(W, H, preset->ratio) : Crop{};
    // Generic because the two option types are unrelated but name these fields alike; a field
    // renamed in one of them stops this from compiling.
    auto fill = [&](auto& o) {
      o.audioPath = audio, o.outputPath = out, o.quality = "fast";
      if (preset)
        o.cropX = c.x, o.cropY = c.y, o.cropW = c.w, o.cropH = c.h, o.outputW = preset->outW, o.outputH = preset->outH;
    };
    if (editor == Editor::Image) {
      ImageVideoOpts o;
      o.imagePath = primary;
      fill(o);
      return m_rig.video().MakeVideoFromImage(o);
    }
    ReplaceAudioOpts o;
    o.videoPath = primary;
    fill(o);
    return m_rig.video().ReplaceVideoAudio(o);
  }

  // Exports the turned source with the crop computed on its shown W x H and
  // the upright source with the same preset: the frames agree and are upright.
  void expectLikeUpright(Editor editor, const std::string& turned, const std::string& upright, const Preset& preset,
                         int W, int H, const std::string& tag) {
    // The tag goes into the file name, so it has to differ between the calls of one test.
    auto out = exportOf(editor, turned, in("tone.wav"), m_out.file("o" + tag + ".mp4"), preset, W, H);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    Frame got = frameAt(*out, 0.5);
    // The reference points into m_upright, whose elements stay where they are when others are
    // added.
    const Frame& want = uprightFrame(editor, upright, preset);
    EXPECT_EQ(got.width, preset.outW);
    EXPECT_EQ(got.height, preset.outH);
    // Both checks are needed. The colours show that the picture is upright, which a comparison
    // alone would miss if both exports were turned the same way; the mean difference then catches
    // a shifted or rescaled crop that still has the right colour at four points.
    expectUpright(got, tag);
    EXPECT_LT(meanDifference(got, want), 6.0);
  }

  // The upright source's export with a preset, made once per test: every
  // turned variant is compared with the same one.
  const Frame& uprightFrame(Editor editor, const std::string& upright, const Preset& preset) {
    // Source, preset and editor together decide the reference frame, so all three are in the key.
    const std::string key = upright + "|" + preset.name + "|" + std::to_string(static_cast<int>(editor));
    auto found = m_upright.find(key);
    if (found != m_upright.end()) return found->second;
    // The map grows by one with each new reference, which gives upright0.mp4, upright1.mp4 and so
    // on without a name being used twice.
    const std::string out = m_out.file("upright" + std::to_string(m_upright.size()) + ".mp4");
    // The size is fixed here, so the upright source passed in must be 120x200; another size would
    // get a crop that does not fit it.
    auto ref = exportOf(editor, upright, in("tone.wav"), out, preset, 120, 200);
    EXPECT_TRUE(ref.has_value()) << ref.error().message();
    // A failed export is stored as an empty frame. It is reported once by the check above and not
    // tried again, and every comparison with it fails because meanDifference returns 255.
    return m_upright[key] = ref ? frameAt(*ref, 0.5) : Frame{};
  }

  static TempDir* s_dir;
  // Belongs to the fixture object, which GoogleTest creates anew for each test, so references
  // never carry over to another test.
  std::map<std::string, Frame> m_upright;
  TempDir m_out;
  VideoRig m_rig;
};
TempDir* RealMedia::s_dir = nullptr;

// The inverse of each EXIF orientation: what the camera stored for an upright
// picture.
const std::vector<std::pair<int, const char*>> kStoredForOrientation = {
    {1, "null"}, {2, "hflip"}, {3, "hflip,vflip"}, {4, "vflip"}, {5, "transpose=cclock_flip"},
    {6, "transpose=cclock"}, {7, "transpose=clock_flip"}, {8, "transpose=clock"}};

// The value 1, upright, is also the answer whenever no usable orientation is found. The reader
// therefore never fails, and callers need no error path for damaged or missing files.
TEST(ExifOrientation, ReadFromTheJpegHeader) {
  TempDir dir;
  ffmpegMake({"-f", "lavfi", "-i", "color=red:s=32x16", "-frames:v", "1", dir.file("plain.jpg")});
  const std::string plain = readAll(dir.file("plain.jpg"));
  EXPECT_EQ(jobs::exifOrientationFromBytes(plain), 1);
  for (int o = 1; o <= 8; ++o) EXPECT_EQ(jobs::exifOrientationFromBytes(withExifOrientation(plain, o)), o) << o;
  // Out of range, cut short, not a JPEG.
  EXPECT_EQ(jobs::exifOrientationFromBytes(withExifOrientation(plain, 9)), 1);
  // Only the first 20 bytes are left, so the reader must notice the end of the data instead of
  // following lengths beyond it.
  EXPECT_EQ(jobs::exifOrientationFromBytes(withExifOrientation(plain, 6).substr(0, 20)), 1);
  EXPECT_EQ(jobs::exifOrientationFromBytes("\x89PNG\r\n"), 1);
  EXPECT_EQ(jobs::exifOrientation(dir.file("missing.jpg")), 1);
}

// Photos of every EXIF orientation: the probe reports the upright size, and
// both presets (the crop computed on that size, as the editor does) give the
// frames of the same export of the upright picture.
TEST_F(RealMedia, TurnedPhotosComeOutUpright) {
  for (const auto& [orientation, inverse] : kStoredForOrientation) {
    SCOPED_TRACE(orientation);
    const std::string stored = m_out.file("stored" + std::to_string(orientation) + ".jpg");
    // The fine JPEG quality keeps the loss of this extra encoding small, so that it does not use
    // up the tolerances of the frame checks.
    ffmpegMake({"-i", in("upright.png"), "-vf", inverse, "-q:v", "2", stored});
    // Puts the orientation into the bytes of the finished JPEG. The pixels are not encoded again
    // and stay as the camera would have stored them.
    writeText(stored, withExifOrientation(readAll(stored), orientation));

    auto info = m_rig.video().GetMediaInfo(stored);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->kind, "image");
    EXPECT_EQ(info->width, 120);
    EXPECT_EQ(info->height, 200);
    // Orientations 5 to 8 swap the sides: the picture shown as 120x200 is stored as 200x120. For 1
    // to 4 the stored and the shown width agree.
    EXPECT_EQ(info->storedWidth, orientation >= 5 ? 200 : 120);

    for (const auto& preset : kPresets) {
      SCOPED_TRACE(preset.name);
      const std::string tag = std::to_string(orientation) + preset.name;
      // The probed size is passed on rather than 120 and 200, so a probe that reported the stored
      // size would also show up as a wrong crop.
      expectLikeUpright(Editor::Image, stored, in("upright.png"), preset, info->width, info->height, tag);
    }
  }
}

// A JPEG far larger than the frame is decoded at 1/2, 1/4 or 1/8 of its size
// when that still covers the frame; anything else is decoded whole.
TEST(StillLowres, Table) {
  struct Case {
    const char* name;
    const char* codec;
    // A crop of 0x0 stands for the whole picture, and an output of 0x0 for no requested size.
    int w, h, cropW, cropH, outW, outH;
    // The expected power of two: 0 decodes whole, 1 at a half, 2 at a quarter, 3 at an eighth.
    int k;
  };
  // In the first row a quarter of the 5063x9000 crop is about 1265x2250 and still covers
  // 1080x1920, while an eighth, about 632 wide, does not, so 2 is expected. In the third row half
  // of 3024 is 1512 and covers 1080, but a quarter is 756, so 1 is expected. It is the crop that
  // has to cover the frame, not the whole photo.
  const std::vector<Case> cases = {
      {"108 MP to 1080x1920 through a 9:16 crop", "mjpeg", 12000, 9000, 5063, 9000, 1080, 1920, 2},
      {"108 MP, no output size (the 2160 cap)", "mjpeg", 12000, 9000, 0, 0, 0, 0, 2},
      {"12 MP to 1080x1080", "mjpeg", 4032, 3024, 3024, 3024, 1080, 1080, 1},
      {"12 MP to a small frame", "mjpeg", 4032, 3024, 0, 0, 320, 240, 3},
      {"already small", "mjpeg", 1920, 1080, 0, 0, 1920, 1080, 0},
      {"not a JPEG", "png", 12000, 9000, 0, 0, 1080, 1920, 0},
      {"no output size, under the cap", "mjpeg", 2000, 1500, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    MediaInfo info;
    info.kind = "image", info.codecName = c.codec, info.width = c.w, info.height = c.h;
    EXPECT_EQ(media::stillLowres(info, c.cropW, c.cropH, c.outW, c.outH), c.k) << c.name;
  }
}

// Decoded at an eighth of its size, a turned 12 MP photo still gives the
// crop the editor computed on the whole photo.
TEST_F(RealMedia, LargePhotosKeepTheirCropWhenDecodedSmaller) {
  const std::string big = m_out.file("big.png"), stored = m_out.file("big.jpg");
  // Nearest-neighbour scaling keeps the borders between the colours sharp at 25 times the size.
  ffmpegMake({"-i", in("upright.png"), "-vf", "scale=3000:5000:flags=neighbor", big});
  // Stored lying on its side at 5000x3000, which the orientation 6 written next turns back to
  // 3000x5000.
  ffmpegMake({"-i", big, "-vf", "transpose=cclock", "-q:v", "2", stored});
  writeText(stored, withExifOrientation(readAll(stored), 6));
  Args spawned;
  // The observer keeps the arguments of the last job command it is told about, in a local variable
  // held by reference.
  jobs::setJobCommandObserver([&](const std::string&, const Args& a) { spawned = a; });
  const Preset preset = kPresets[0];
  // The 9:16 crop of 3000x5000 is 2813x5000 at x 94. An eighth of it is about 351x625, still more
  // than the 180x320 asked for, so the strongest reduction applies and the crop has to be scaled
  // along with it.
  auto out = exportOf(Editor::Image, stored, in("tone.wav"), m_out.file("big.mp4"), preset, 3000, 5000);
  // Taken off before the first ASSERT, which may leave the test; the observer would otherwise
  // outlive the variable it writes to.
  jobs::setJobCommandObserver(nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Without this the test could pass on a photo decoded whole and say nothing about the scaled
  // crop.
  EXPECT_NE(std::find(spawned.begin(), spawned.end(), "-lowres"), spawned.end());
  Frame got = frameAt(*out, 0.5);
  EXPECT_EQ(got.width, preset.outW);
  EXPECT_EQ(got.height, preset.outH);
  expectUpright(got, "decoded at 1/8");
}

// Videos with a display rotation: the probe reports the shown size, the crop
// on that size is the crop exported, frame for frame like the upright video.
TEST_F(RealMedia, RotatedVideosComeOutAsShown) {
  // The still is looped for one second, so there is a frame at 0.5 s, where expectLikeUpright
  // looks.
  ffmpegMake({"-loop", "1", "-i", in("upright.png"), "-t", "1", "-r", "25", "-c:v", "libx264", "-preset", "ultrafast",
              "-pix_fmt", "yuv420p", m_out.file("upright.mp4")});
  // The rotate tag N makes FFmpeg show the picture turned N degrees
  // counter-clockwise, so the stored picture is the upright one turned back.
  const std::vector<std::pair<int, const char*>> rotations = {
      {90, "transpose=clock"}, {180, "hflip,vflip"}, {270, "transpose=cclock"}};
  for (const auto& [rotate, inverse] : rotations) {
    SCOPED_TRACE(rotate);
    const std::string plain = m_out.file("stored" + std::to_string(rotate) + ".mp4");
    const std::string tagged = m_out.file("rotated" + std::to_string(rotate) + ".mp4");
    ffmpegMake({"-i", m_out.file("upright.mp4"), "-vf", inverse, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", plain});
    // Copies the streams and only adds the tag. The turned pixels were made in the step before, so
    // tag and picture are set independently.
    ffmpegMake({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(rotate), tagged});

    auto info = m_rig.video().GetMediaInfo(tagged);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->kind, "video");
    EXPECT_EQ(info->width, 120);
    EXPECT_EQ(info->height, 200);
    // The probe counts the turn the other way round from the tag: a tag of 90 is reported as 270,
    // 270 as 90, and 180 stays 180.
    EXPECT_EQ(info->rotation, 360 - rotate);

    for (const auto& preset : kPresets) {
      SCOPED_TRACE(preset.name);
      const std::string tag = std::to_string(rotate) + preset.name;
      expectLikeUpright(Editor::Replace, tagged, m_out.file("upright.mp4"), preset, info->width, info->height, tag);
    }
  }
}

// ---- The table ---------------------------------------------------------------

struct Input {
  // Also becomes the test's name through caseName, so two names must still differ once everything
  // but letters and digits is dropped.
  const char* name;
  Editor editor;
  // Makes the primary file and the audio file in dir; returns their paths.
  std::function<std::pair<std::string, std::string>(const TempDir& dir, const std::string& tone)> make;
  // Success: the output frame size and length (0 = the tone's), and
  // optionally a check of the first frame. Refusal: the start of the text.
  int width = 0, height = 0;
  double seconds = 0;
  // May be empty; it is called only for a successful export.
  std::function<void(const Frame&)> frame;
  // Decides which half of the test runs: null means the export must succeed, anything else that it
  // must be refused with a message beginning like this.
  const char* refusal = nullptr;
};

// FFmpeg takes the output as its last argument, so the path is appended here and args must hold
// everything before it. The list is taken by value for that reason.
std::string made(const TempDir& dir, const std::string& name, Args args) {
  args.push_back(dir.file(name));
  ffmpegMake(args);
  return dir.file(name);
}

// One frame is enough and necessary, since most of the sources passed here never end. The extra
// arguments follow the input and so act on the output.
std::string picture(const TempDir& dir, const std::string& name, const std::string& source, Args extra = {}) {
  Args args = {"-f", "lavfi", "-i", source, "-frames:v", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return made(dir, name, args);
}

// Sets no length itself: the source has to end on its own or extra has to limit it, or FFmpeg
// would not stop.
std::string clip(const TempDir& dir, const std::string& name, const std::string& source, Args extra = {}) {
  Args args = {"-f", "lavfi", "-i", source};
  args.insert(args.end(), extra.begin(), extra.end());
  return made(dir, name, args);
}

// The extension in the name chooses the container and, unless extra names one, the codec.
std::string sound(const TempDir& dir, const std::string& name, const std::string& source, Args extra = {}) {
  Args args = {"-f", "lavfi", "-i", source};
  args.insert(args.end(), extra.begin(), extra.end());
  return made(dir, name, args);
}

// Endless, so it is only fit for picture(), which stops after one frame. kClip has a length, the
// same as the shared tone.
const std::string kSmall = "testsrc=s=160x120";
const std::string kClip = "testsrc=s=160x120:r=25:d=1.2";

// Only describes the files; nothing is generated until a row's make is called. This matters
// because the table is built for counting, for naming and again inside each test. The lambdas
// capture by value, as they outlive the helpers that create them.
std::vector<Input> inputs() {
  using P = std::pair<std::string, std::string>;
  // Varies the picture and passes the shared tone through as the audio.
  auto img = [](std::string name, std::string source, Args extra = {}) {
    return [=](const TempDir& d, const std::string& tone) { return P{picture(d, name, source, extra), tone}; };
  };
  // Varies the sound and ignores the shared tone; the picture is a plain one, so a failure points
  // to the audio.
  auto snd = [](std::string name, std::string source, Args extra = {}) {
    return [=](const TempDir& d, const std::string&) { return P{picture(d, "p.png", kSmall), sound(d, name, source, extra)}; };
  };
  auto vid = [](std::string name, std::string source, Args extra = {}) {
    return [=](const TempDir& d, const std::string& tone) { return P{clip(d, name, source, extra), tone}; };
  };
  auto text = [](const TempDir& d, const std::string& name, const std::string& body) {
    writeText(d.file(name), body);
    return d.file(name);
  };
  // Static, so the captureless lambda further down can use it. It is a plain 440 Hz sine.
  static const std::string tone51 = "sine=f=440:d=1.2";
  return {
      // Pictures.
      {"grayscale PNG", Editor::Image, img("gray.png", kSmall, {"-pix_fmt", "gray"}), 160, 120},
      {"16-bit PNG", Editor::Image, img("deep.png", kSmall, {"-pix_fmt", "rgb48be"}), 160, 120},
      {"WebP", Editor::Image, img("photo.webp", kSmall), 160, 120},
      {"AVIF", Editor::Image, img("photo.avif", kSmall, {"-c:v", "libaom-av1", "-still-picture", "1", "-cpu-used", "8"}),
       160, 120},
      {"odd size", Editor::Image, img("odd.png", "testsrc=s=333x201"), 334, 202},
      {"1x1 picture", Editor::Image, img("dot.png", "color=red:s=16x16,format=rgb24,crop=1:1"), 16, 16,
       0, [](const Frame& f) { expectColour(f, 0.5, 0.5, kRed, "the dot"); }},
      {"12000x9000 photo, scaled once", Editor::Image, img("huge.jpg", "color=blue:s=12000x9000"), 2160, 1620,
       0, [](const Frame& f) { expectColour(f, 0.5, 0.5, kBlue, "the photo"); }},
      {"alpha PNG over black", Editor::Image,
       [](const TempDir& d, const std::string& tone) {
         // The left half is transparent and hides red under its pixels.
         return P{picture(d, "alpha.png",
                          "color=black:s=64x64,format=rgba,geq=r='255*lt(X,32)':g='255*gte(X,32)':b=0:a='255*gte(X,32)'",
                          {"-pix_fmt", "rgba"}),
                  tone};
       },
       64, 64, 0,
       [](const Frame& f) {
         // Dropping the alpha channel instead of blending would show the hidden red here, 255 away
         // from black and far outside the tolerance.
         expectColour(f, 0.25, 0.5, kBlack, "transparent half");
         expectColour(f, 0.75, 0.5, kGreen, "opaque half");
       }},
      {"HEIC", Editor::Image,
       [=](const TempDir& d, const std::string& tone) {
         // Only the 24 byte ftyp box of a HEIC file, enough to recognise the type. The length is
         // given because the text contains zero bytes, and the literal is split after \x18 because
         // the f of ftyp is a hex digit and would be read as part of the escape.
         return P{text(d, "IMG_0001.HEIC", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)), tone};
       },
       0, 0, 0, nullptr, "IMG_0001.HEIC is a HEIC photo, and this build of FFmpeg cannot read HEIC photos"},
      {"a name with spaces, quotes, emoji, a newline", Editor::Image,
       img("my \"best\" 'shot' 🌅\nfinal.png", kSmall), 160, 120},
      {"a name with a leading dash", Editor::Image, img("-y.png", kSmall), 160, 120},
      {"a name that looks like a sequence", Editor::Image, img("frame%d.png", kSmall, {"-update", "1"}), 160, 120},
      // Sound.
      {"mono WAV", Editor::Image, snd("mono.wav", "sine=d=1.2"), 160, 120},
      {"5.1 FLAC", Editor::Image, snd("surround.flac", "sine=d=1.2", {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"}),
       160, 120},
      {"96 kHz 24-bit FLAC", Editor::Image, snd("hires.flac", "sine=d=1.2:sample_rate=96000", {"-sample_fmt", "s32"}), 160,
       120},
      {"MP3 with cover art", Editor::Image,
       [](const TempDir& d, const std::string&) {
         // FFmpeg lists cover art as a video stream, so this file must still count as sound, and
         // its red picture must not end up in the output.
         std::string cover = picture(d, "cover.jpg", "color=red:s=300x300");
         std::string bare = sound(d, "bare.mp3", "sine=d=1.2");
         return P{picture(d, "p.png", kSmall),
                  made(d, "song.mp3", {"-i", bare, "-i", cover, "-map", "0", "-map", "1", "-c", "copy",
                                       "-disposition:v", "attached_pic", "-id3v2_version", "3"})};
       },
       160, 120},
      {"M4A with cover art", Editor::Image,
       [](const TempDir& d, const std::string&) {
         std::string cover = picture(d, "cover.png", "color=red:s=300x300");
         std::string bare = sound(d, "bare.m4a", "sine=d=1.2");
         return P{picture(d, "p.png", kSmall),
                  made(d, "song.m4a", {"-i", bare, "-i", cover, "-map", "0", "-map", "1", "-c", "copy",
                                       "-disposition:v", "attached_pic"})};
       },
       160, 120},
      {"Opus", Editor::Image, snd("voice.opus", "sine=d=1.2:sample_rate=48000", {"-c:a", "libopus"}), 160, 120},
      {"leading silence", Editor::Image, snd("late.wav", "sine=d=1.2", {"-af", "adelay=500"}), 160, 120, 1.7},
      {"0.2 s sound", Editor::Image, snd("blip.wav", "sine=d=0.2"), 160, 120, 0.2},
      {"a video given as the audio", Editor::Image,
       [](const TempDir& d, const std::string&) {
         // The video is larger than the picture on purpose: the expected 160x120 shows that only
         // its sound was taken.
         return P{picture(d, "p.png", kSmall),
                  made(d, "withsound.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x240:d=1.2", "-f", "lavfi", "-i",
                                            "sine=d=1.2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                            "yuv420p", "-shortest"})};
       },
       160, 120},
      // Videos.
      {"10-bit video", Editor::Replace, vid("ten.mp4", kClip, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"}),
       160, 120},
      {"HDR (PQ) video", Editor::Replace,
       vid("hdr.mp4", "color=0x808080:s=160x120:r=25:d=1.2",
           {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020",
            "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}),
       160, 120, 0,
       [](const Frame& f) {
         // Mapped to SDR: a mid grey stays a grey, neither black nor blown out.
         Rgb c = f.at(0.5, 0.5);
         // The limits are wide because the exact grey depends on the tone mapping. The check on
         // the channel differences is the stricter one and catches a colour cast.
         EXPECT_GT(c.g, 40);
         EXPECT_LT(c.g, 250);
         EXPECT_LT(std::abs(c.r - c.g) + std::abs(c.b - c.g), 30);
       }},
      {"variable frame rate", Editor::Replace,
       vid("vfr.mkv", kClip, {"-vf", "setpts='PTS+0.02*sin(N)/TB'", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                              "yuv420p", "-fps_mode", "vfr"}),
       160, 120},
      {"interlaced video", Editor::Replace,
       vid("fields.mp4", "testsrc=s=160x120:r=50:d=1.2",
           {"-vf", "tinterlace=interleave_top,fieldorder=tff", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-flags", "+ilme+ildct", "-x264opts", "tff=1"}),
       160, 120},
      {"non-square pixels", Editor::Replace,
       vid("anamorphic.mp4", "testsrc=s=80x120:r=25:d=1.2",
           {"-vf", "setsar=2/1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
       160, 120},
      {"two audio tracks, the second the default", Editor::Replace,
       [](const TempDir& d, const std::string&) {
         // The first track is silent and the second, marked default, holds the sine. Taking the
         // first would fail the loudness check of the test.
         return P{clip(d, "v.mp4", kClip, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
                  made(d, "tracks.mka", {"-f", "lavfi", "-i", "anullsrc=d=1.2", "-f", "lavfi", "-i", tone51, "-map", "0",
                                         "-map", "1", "-disposition:a:0", "0", "-disposition:a:1", "default"})};
       },
       160, 120},
      // The wrong kind of file.
      {"a text file as the picture", Editor::Image,
       [=](const TempDir& d, const std::string& tone) { return P{text(d, "notes.txt", "shopping list\n"), tone}; },
       0, 0, 0, nullptr, "notes.txt cannot be read as a picture — choose a PNG, JPEG or WebP image"},
      {"a PDF as the picture", Editor::Image,
       [=](const TempDir& d, const std::string& tone) {
         return P{text(d, "invoice.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n"), tone};
       },
       0, 0, 0, nullptr, "invoice.pdf cannot be read as a picture"},
      {"an MP3 as the picture", Editor::Image,
       [](const TempDir& d, const std::string&) {
         // The same file serves as both inputs. As sound it would be fine, so the expected message
         // shows that the picture is what gets refused.
         std::string s = sound(d, "song.mp3", "sine=d=1.2");
         return P{s, s};
       },
       0, 0, 0, nullptr, "song.mp3 is a sound file, not a picture — drop it on Audio"},
      {"a video as the picture", Editor::Image,
       [](const TempDir& d, const std::string& tone) {
         return P{clip(d, "clip.mp4", kClip, {"-c:v", "libx264", "-preset", "ultrafast"}), tone};
       },
       0, 0, 0, nullptr, "clip.mp4 is a video, not a picture — use Audio for videos"},
      {"a PNG as the audio", Editor::Image,
       [](const TempDir& d, const std::string&) {
         std::string p = picture(d, "p.png", kSmall);
         return P{p, p};
       },
       0, 0, 0, nullptr, "p.png is a picture, not sound — drop it on Image"},
      {"a JPEG as the audio", Editor::Image,
       [](const TempDir& d, const std::string&) { return P{picture(d, "p.png", kSmall), picture(d, "photo.jpg", kSmall)}; },
       0, 0, 0, nullptr, "photo.jpg is a picture, not sound — drop it on Image"},
      {"a silent video as the audio", Editor::Replace,
       [](const TempDir& d, const std::string&) {
         // Valid as the video, so the refusal must come from its use as the audio.
         std::string v = clip(d, "silent.mp4", kClip, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
         return P{v, v};
       },
       0, 0, 0, nullptr, "silent.mp4 is a video without sound — choose a file with sound"},
      {"an audio-only MP4 as the video", Editor::Replace,
       [](const TempDir& d, const std::string& tone) { return P{sound(d, "voice.mp4", "sine=d=1.2"), tone}; },
       0, 0, 0, nullptr, "voice.mp4 has no picture — drop it on Audio, or choose a video file"},
      {"an MP3 as the video", Editor::Replace,
       [](const TempDir& d, const std::string& tone) { return P{sound(d, "song.mp3", "sine=d=1.2"), tone}; },
       0, 0, 0, nullptr, "song.mp3 has no picture"},
      {"a picture as the video", Editor::Replace,
       [](const TempDir& d, const std::string& tone) { return P{picture(d, "still.png", kSmall), tone}; },
       0, 0, 0, nullptr, "still.png is a picture, not a video — use Image + Audio for pictures"},
      {"a text file as the audio", Editor::Replace,
       [=](const TempDir& d, const std::string&) {
         return P{clip(d, "v.mp4", kClip, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
                  text(d, "lyrics.txt", "la la la\n")};
       },
       0, 0, 0, nullptr, "lyrics.txt cannot be read as sound — choose an MP3, WAV, M4A, AAC, OGG or FLAC file"},
  };
}

// A channel's loudest sample in dBFS, from FFmpeg's volumedetect.
double maxVolume(const std::string& path) {
  // The filter writes its result to the log on standard error, so the log level must not be
  // lowered here as it is in frameAt.
  auto r = execCommand("/usr/bin/ffmpeg", {"-nostdin", "-i", path, "-map", "0:a:0", "-af", "volumedetect", "-f", "null", "-"})
               .run();
  // Far below any limit used with this function, so a failed run or a missing report counts as
  // silence and fails the check.
  if (!r) return -200;
  auto at = r->stderrText.find("max_volume: ");
  // Skips the 12 characters of the label; stod then stops at the unit, so "max_volume: -17.9 dB"
  // gives -17.9.
  return at == std::string::npos ? -200 : std::stod(r->stderrText.substr(at + 12));
}

// One case of the table per test, so that they run side by side.
class RealMediaTable : public RealMedia, public ::testing::WithParamInterface<size_t> {};

TEST_P(RealMediaTable, IsExportedRightOrRefusedPlainly) {
  const Input c = inputs()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  // The tone is handed over as a path because the table is built outside the fixture and cannot
  // reach it.
  auto [primary, audio] = c.make(dir, in("tone.wav"));
  const std::string out = m_out.file("out.mp4");
  Args spawned;
  jobs::setJobCommandObserver([&](const std::string&, const Args& a) { spawned = a; });
  auto r = exportOf(c.editor, primary, audio, out);
  // Removed before any check can return, as the lambda refers to the local variable spawned.
  jobs::setJobCommandObserver(nullptr);
  if (c.refusal) {
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith(c.refusal));
    // The message has to be the program's own sentence, not FFmpeg's log with its banner.
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("ffmpeg version")));
    EXPECT_TRUE(spawned.empty()) << "FFmpeg ran for a refused input";
    EXPECT_FALSE(fs::exists(out));
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Json j = probe(out);
  int videos = 0, audios = 0;
  for (const auto& s : j["streams"]) {
    const std::string type = s.value("codec_type", "");
    if (type == "video") {
      ++videos;
      // The expected size is not always that of the source. yuv420p shares colour between pairs of
      // pixels, so 333x201 becomes 334x202, and 80x120 with pixels twice as wide as high becomes
      // 160x120 with square ones.
      EXPECT_EQ(s.value("width", 0), c.width);
      EXPECT_EQ(s.value("height", 0), c.height);
      EXPECT_EQ(s.value("pix_fmt", ""), "yuv420p");
      // ffprobe writes 0:1 when the ratio is not stated, which players show as square, so both
      // forms are accepted.
      const std::string sar = s.value("sample_aspect_ratio", "1:1");
      EXPECT_TRUE(sar == "1:1" || sar == "0:1") << sar;
    } else if (type == "audio") {
      ++audios;
      // Holds for mono and 5.1 sources too: everything is brought to stereo.
      EXPECT_EQ(s.value("channels", 0), 2);
    }
  }
  // Exactly one, so cover art or a second track that slipped into the output would be noticed.
  EXPECT_EQ(videos, 1);
  EXPECT_EQ(audios, 1);
  const double seconds = c.seconds > 0 ? c.seconds : 1.2;
  EXPECT_NEAR(probeDuration(out), seconds, 0.1);
  EXPECT_GT(maxVolume(out), -40) << "the sound is missing";
  EXPECT_TRUE(fs::exists(out + ".provenance.json"));
  // Looks at 0.1 s, or at the middle of an output shorter than 0.2 s, so that the seek does not go
  // past the end.
  if (c.frame) c.frame(frameAt(out, std::min(0.1, seconds / 2)));
}

// GoogleTest wants names without spaces or punctuation. Other characters are dropped and the next
// letter is made a capital, so "16-bit PNG" becomes 16BitPNG and "5.1 FLAC" becomes 51FLAC.
std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  bool upper = true;
  for (char ch : std::string(inputs()[info.param].name)) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// The end of the range is exclusive, and it follows the table, so a new row becomes a test without
// a change here. This call happens during registration, before any fixture is set up.
INSTANTIATE_TEST_SUITE_P(Inputs, RealMediaTable, ::testing::Range<size_t>(0, inputs().size()), caseName);

// Interlaced fields are woven into whole frames: FFmpeg's own detector finds
// combed frames in the source and (almost) none in the export.
TEST_F(RealMedia, InterlacedVideoIsDeinterlaced) {
  TempDir dir;
  const std::string fields = clip(dir, "fields.mp4", "testsrc=s=320x240:r=50:d=2",
                                  {"-vf", "tinterlace=interleave_top,fieldorder=tff", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-pix_fmt", "yuv420p", "-flags", "+ilme+ildct", "-x264opts", "tff=1"});
  auto info = m_rig.video().GetMediaInfo(fields);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->interlaced);
  // The shared tone lasts only 1.2 s and would shorten the export, leaving fewer frames to compare
  // with the two seconds of the source.
  makeTone(dir.file("tone2.wav"), 2);
  auto out = exportOf(Editor::Replace, fields, dir.file("tone2.wav"), m_out.file("woven.mp4"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Returns how many frames FFmpeg's idet filter takes for interlaced, of either field order, and
  // how many for progressive.
  auto detect = [](const std::string& path) {
    auto r = execCommand("/usr/bin/ffmpeg", {"-nostdin", "-i", path, "-vf", "idet", "-an", "-f", "null", "-"}).run();
    std::string text = r ? r->stderrText : "";
    auto at = text.find("Multi frame detection: ");
    if (at == std::string::npos) return std::pair{0, 0};
    // Cut to this one line, because idet reports TFF, BFF and Progressive counts on other lines as
    // well.
    std::string line = text.substr(at, text.find('\n', at) - at);
    auto num = [&](const std::string& key) {
      auto p = line.find(key);
      // stoi skips the spaces that pad the number after the label.
      return p == std::string::npos ? 0 : std::stoi(line.substr(p + key.size()));
    };
    return std::pair{num("TFF:") + num("BFF:"), num("Progressive:")};
  };
  auto [srcInterlaced, srcProgressive] = detect(fields);
  // Guards the comparison below, which would mean nothing if the source had no combed frames.
  ASSERT_GT(srcInterlaced, srcProgressive) << "the fixture is not interlaced";
  // Woven frames show no combing: few (if any) are still taken for fields.
  auto [outInterlaced, outProgressive] = detect(*out);
  // Less than a quarter of the source's count: with 48 interlaced frames in the source, at most 11
  // may remain.
  EXPECT_LT(outInterlaced * 4, srcInterlaced) << outProgressive;
}

// A 0 dBFS master at the 110 % default comes out under the true-peak ceiling
// instead of clipping; at 100 % the sound is untouched by the limiter.
TEST_F(RealMedia, BoostedSoundNeverClips) {
  TempDir dir;
  // The two expressions divided by the bar are the left and right channels, with different tones.
  // A peak of 0.999 is just under full scale, so any gain above 1 would clip without a limiter.
  const std::string master = sound(dir, "master.wav", "aevalsrc=0.999*sin(2*PI*997*t)|0.999*sin(2*PI*1499*t):s=44100:d=2");
  auto truePeak = [](const std::string& path) {
    auto r = execCommand("/usr/bin/ffmpeg", {"-nostdin", "-i", path, "-map", "0:a:0", "-af", "ebur128=peak=true",
                                             "-f", "null", "-"})
                 .run();
    std::string text = r ? r->stderrText : "";
    // The last match is the one in the closing summary.
    auto at = text.rfind("True peak:");
    // A value above any sensible ceiling, so a missing report fails the check instead of passing
    // it.
    if (at == std::string::npos) return 100.0;
    // The search is case-sensitive and so passes over the heading "True peak:" to the line with
    // the number.
    auto peak = text.find("Peak:", at);
    return std::stod(text.substr(peak + 5));
  };
  // A gain of 1.1 is about 0.8 dB and 2.0 about 6 dB, so the limiter is tried with a slight and a
  // strong excess.
  for (double volume : {1.1, 2.0}) {
    SCOPED_TRACE(volume);
    ImageVideoOpts o;
    o.imagePath = in("upright.png"), o.audioPath = master, o.outputPath = m_out.file("loud.mp4");
    o.volume = volume, o.quality = "fast";
    // Both rounds write to the same path, so the first export and its provenance data are cleared
    // away. The error code keeps the calls from throwing, and it is ignored because nothing has to
    // exist yet in the first round.
    std::error_code ec;
    fs::remove(o.outputPath, ec);
    fs::remove(o.outputPath + ".provenance.json", ec);
    fs::remove_all(o.outputPath + ".provenance", ec);
    auto r = m_rig.video().MakeVideoFromImage(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LE(truePeak(o.outputPath), jobs::kBoostCeilingDbtp);
    // Still loud: the limiter holds the peaks, it does not turn the sound down.
    EXPECT_GT(maxVolume(o.outputPath), -3.0);
    EXPECT_NEAR(probeDuration(o.outputPath), 2.0, 0.1);
  }
}

// Options the command line leaves out take the editors' defaults: a request
// without a volume is at full volume, not silent.
TEST(ExportDefaults, AbsentVolumeIsUnchangedSound) {
  // Only the JSON conversion is tested; the paths are never opened. Both option types are checked
  // because each is converted on its own.
  ImageVideoOpts image = Json::parse(R"({"imagePath":"a.png","audioPath":"b.wav","outputPath":"c.mp4"})").get<ImageVideoOpts>();
  EXPECT_DOUBLE_EQ(image.volume, 1.0);
  ReplaceAudioOpts replace = Json::parse(R"({"videoPath":"a.mp4","audioPath":"b.wav","outputPath":"c.mp4"})").get<ReplaceAudioOpts>();
  EXPECT_DOUBLE_EQ(replace.volume, 1.0);
}

// A shorter sound under a video without trims: the output is exactly as long
// as the sound, not wherever -shortest happened to stop.
TEST_F(RealMedia, ShorterSoundEndsTheVideoExactly) {
  TempDir dir;
  const std::string video = clip(dir, "twelve.mp4", "testsrc=s=160x120:r=25:d=12",
                                 {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  makeTone(dir.file("two.wav"), 2);
  auto out = exportOf(Editor::Replace, video, dir.file("two.wav"), m_out.file("short.mp4"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Tighter than the 0.1 s used elsewhere: at 25 frames per second one frame lasts 0.04 s, so an
  // output two frames too long fails.
  EXPECT_NEAR(probeDuration(*out), 2.0, 0.05);
}

}  // namespace
}  // namespace rv
