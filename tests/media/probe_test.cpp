// Probing: ffprobe's JSON and FFmpeg's summary, the waveform buckets, the
// poster frame; against recorded texts and against real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "core/scope_guard.h"
#include "media/video_internal.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace rv::videotest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Waveform arithmetic ----------------------------------------------------

struct BucketCase {
  // Shown through SCOPED_TRACE when an expectation fails, so it should tell the table rows apart.
  const char* name;
  std::vector<int16_t> samples;
  int buckets;
  // One peak per bucket, divided by the largest magnitude in the whole input, so sound scales to a
  // top value of 1.0 and silence stays at 0.
  std::vector<double> expected;
};

// Also the expected waveform in the tests on real files that have no sound to read.
std::vector<double> zeros(size_t n) { return std::vector<double>(n, 0.0); }

// Bucket i covers the samples from floor(i * step) up to but not including floor((i + 1) * step),
// with step = samples / buckets. For ten into four, bucket 1 is [2,5), holds 300, 400 and 500, and
// gives 500 / 1000 = 0.5. In the three-sample row the divisor is 32768, the magnitude of -32768,
// which does not fit in an int16_t; that is why 16384 comes out as exactly 0.5.
TEST(WaveformBuckets, Table) {
  const std::vector<BucketCase> cases = {
      // step 2.5: [0,2) [2,5) [5,7) [7,10); rising, so each bucket's last sample wins
      {"ten into four, rising", {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 4, {0.2, 0.5, 0.7, 1.0}},
      // falling, so each bucket's first sample wins: the starts are checked too
      {"ten into four, falling", {1000, 900, 800, 700, 600, 500, 400, 300, 200, 100}, 4, {1.0, 0.8, 0.5, 0.3}},
      // step 0.375: buckets 2, 5 and 7 get one sample each, the others are empty
      {"three into eight", {-32768, 16384, -8192}, 8, {0, 0, 1.0, 0, 0, 0.5, 0, 0.25}},
      {"negative samples count by magnitude", {-400, 200}, 2, {1.0, 0.5}},
      {"silence stays zero", {0, 0, 0, 0}, 2, {0, 0}},
      {"no samples", {}, 5, zeros(5)},
      {"zero buckets become 800", {}, 0, zeros(800)},
      {"negative buckets become 800", {}, -3, zeros(800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = media::waveformBuckets(c.samples, c.buckets);
    // The sizes must match before the loop below indexes both vectors; ASSERT leaves the test here
    // instead of reading past an end.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << "bucket " << i;
  }
}

TEST(WaveformBuckets, ZeroBucketsOverSoundGive800Normalised) {
  std::vector<int16_t> samples(8000);
  // A ramp from -15000 to 14700 that repeats every 100 samples. With 8000 samples in 800 buckets
  // each bucket holds ten, so every tenth bucket contains a -15000, the largest magnitude, and
  // must come out as 1.0.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 100) * 300 - 15000);
  auto got = media::waveformBuckets(samples, 0);
  ASSERT_EQ(got.size(), 800u);
  EXPECT_DOUBLE_EQ(*std::max_element(got.begin(), got.end()), 1.0);
}

// Writes the samples in the s16le layout that waveformArgs asks FFmpeg for, low byte first
// whatever the host's byte order. Example: -2 is 0xfffe and becomes the bytes fe ff.
std::string toBytes(const std::vector<int16_t>& samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    // Going through the unsigned type keeps the shift below free of sign extension.
    auto u = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(u & 0xff);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return bytes;
}

// The streaming accumulator gives the in-memory result whatever the chunking,
// across its block boundaries and with samples split between chunks.
TEST(WaveformAccumulator, MatchesInMemoryBucketsForAnyChunking) {
  // A fixed seed, so that a failure comes back with the same samples on the next run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  // Neither 800 nor 7 divides this count, so the bucket widths are uneven and a rounding
  // difference between the two implementations would show.
  std::vector<int16_t> samples(200'003);
  for (auto& s : samples) s = static_cast<int16_t>(sample(rng));
  // Makes sure the extreme value occurs, whose magnitude of 32768 overflows a 16-bit negation.
  samples[123'457] = -32768;
  const std::string bytes = toBytes(samples) + "\x7f";  // a stray odd byte is not a sample

  // The odd sizes 1, 3 and 65537 cut samples in half between two feeds, 4096 never does, and the
  // last size feeds everything in one call.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{65'537}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    media::WaveformAccumulator acc;
    // substr clips the length at the end of the text, so the last chunk may be shorter than the
    // others.
    for (size_t at = 0; at < bytes.size(); at += chunk) acc.feed(std::string_view(bytes).substr(at, chunk));
    // 200003 samples are 400006 bytes; the 400007th must wait for a partner that never comes and
    // not be counted.
    EXPECT_EQ(acc.sampleCount(), samples.size());
    // The same accumulator answers three times, so asking for buckets must not use up or change
    // what it has gathered. 300000 exceeds the sample count, which leaves some buckets empty.
    for (int buckets : {800, 7, 300'000}) {
      auto got = acc.buckets(buckets);
      auto want = media::waveformBuckets(samples, buckets);
      // Exact equality of doubles, without tolerance: both paths have to place the bucket borders
      // and divide in the same way.
      ASSERT_EQ(got, want) << buckets << " buckets";
    }
  }
}

// Half a sample is held back without being counted, and the buckets asked for then are the same
// zeros as for no input at all.
TEST(WaveformAccumulator, OneByteIsNoSample) {
  media::WaveformAccumulator acc;
  acc.feed("\x01");
  EXPECT_EQ(acc.sampleCount(), 0u);
  EXPECT_EQ(acc.buckets(3), zeros(3));
}

// ---- ffprobe's document -----------------------------------------------------

struct ProbeCase {
  const char* name;
  const char* json;
  // Filled by position: duration in seconds, width, height, hasAudio, hasVideo, audioOnly.
  MediaInfo expected;
};

// Recorded from Debian's ffprobe (trimmed to the keys the reader looks at,
// plus some it must skip).
constexpr const char* kImageProbe = R"({
  "streams": [{"index": 0, "codec_name": "png", "codec_type": "video", "width": 64, "height": 48,
               "r_frame_rate": "25/1", "disposition": {"default": 0}}],
  "format": {"filename": "img.png", "nb_streams": 1, "format_name": "png_pipe", "size": "2571", "probe_score": 99}
})";
// The format section has no duration here, so the reader has to take the audio stream's. ffprobe
// writes durations as JSON strings, hence "10.031020" for 10.03102.
constexpr const char* kMp3NoFormatDuration = R"({
  "streams": [{"index": 0, "codec_name": "mp3", "codec_type": "audio", "sample_rate": "44100", "channels": 1,
               "duration_ts": 141557760, "duration": "10.031020", "bit_rate": "64000"}],
  "format": {"filename": "a.mp3", "nb_streams": 1, "format_name": "mp3", "start_time": "0.025057"}
})";
// The container and the two streams disagree slightly on purpose: 62.52 must come from the format
// section, not 62.5 from the audio stream. The data stream must set neither flag.
constexpr const char* kVideoWithSound = R"({
  "streams": [{"codec_type": "video", "width": 1280, "height": 720, "duration": "62.520000"},
              {"codec_type": "audio", "duration": "62.500000"},
              {"codec_type": "data"}],
  "format": {"duration": "62.520000"}
})";

// The rows pin an order of precedence. The format's duration is used when it is above zero;
// otherwise the first audio stream's duration steps in, so 3.5 wins over the later 7. A video
// stream's duration is ignored even when it is the only one, which is how a still image keeps a
// duration of 0.
TEST(ParseProbeOutput, Table) {
  const std::vector<ProbeCase> cases = {
      {"still image", kImageProbe, {0, 64, 48, false, true, false}},
      {"mp3 without format duration", kMp3NoFormatDuration, {10.03102, 0, 0, true, false, true}},
      {"video with sound", kVideoWithSound, {62.52, 1280, 720, true, true, false}},
      {"video stream durations are never used",
       R"({"streams":[{"codec_type":"video","width":2,"height":4,"duration":"9.5"}],"format":{}})",
       {0, 2, 4, false, true, false}},
      {"the later video stream wins",
       R"({"streams":[{"codec_type":"video","width":640,"height":480},{"codec_type":"video","width":320,"height":240}]})",
       {0, 320, 240, false, true, false}},
      {"the first audio duration fills a zero",
       R"({"streams":[{"codec_type":"audio","duration":"3.5"},{"codec_type":"audio","duration":"7"}],"format":{"duration":"N/A"}})",
       {3.5, 0, 0, true, false, true}},
      {"an unreadable format duration counts as zero",
       R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"N/A"}})", {0, 0, 0, true, false, true}},
      {"empty document", "{}", {0, 0, 0, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = media::parseProbeOutput(c.json);
    // Stops before got is dereferenced, and prints the parser's own message.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_DOUBLE_EQ(got->duration, c.expected.duration);
    EXPECT_EQ(got->width, c.expected.width);
    EXPECT_EQ(got->height, c.expected.height);
    EXPECT_EQ(got->hasAudio, c.expected.hasAudio);
    EXPECT_EQ(got->hasVideo, c.expected.hasVideo);
    EXPECT_EQ(got->audioOnly, c.expected.audioOnly);
  }
}

// A key of the wrong JSON type fails the whole document: a width given as a string, a duration
// given as a number, streams that are an object, or an array at the top. This is stricter than for
// a string that merely holds no number, such as "N/A", which counts as zero, and for absent keys,
// which are accepted.
TEST(ParseProbeOutput, RejectsWhatIsNotAProbeDocument) {
  for (const char* text : {"", "not json", R"({"streams":[{"codec_type":"video","width":"640"}]})",
                           R"({"format":{"duration":12.5}})", R"({"streams":{}})", "[]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(media::parseProbeOutput(text).has_value());
  }
}

// ---- FFmpeg's summary (no ffprobe) -------------------------------------------

// Captured from Debian's `ffmpeg -i clip.mp4` (the banner left out).
constexpr const char* kFFmpegSummary =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'clip.mp4':\n"
    "  Metadata:\n"
    "    major_brand     : isom\n"
    "    encoder         : Lavf59.27.100\n"
    "  Duration: 00:01:02.50, start: 0.000000, bitrate: 374 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (Constrained Baseline) (avc1 / 0x31637661), yuv420p(progressive), "
    "1280x720 [SAR 1:1 DAR 16:9], 300 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\n"
    "    Metadata:\n"
    "      handler_name    : VideoHandler\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s (default)\n"
    "At least one output file must be specified\n";

TEST(ParseFFmpegSummary, Table) {
  struct Case {
    const char* name;
    const char* text;
    MediaInfo expected;
  };
  // Not const, because the row with the very long lines is appended once its text has been built.
  std::vector<Case> cases = {
      {"recorded video summary", kFFmpegSummary, {62.5, 1280, 720, true, true, false}},
      {"audio only", "  Duration: 01:00:03.07, start: 0.0\n  Stream #0:0: Audio: mp3, 44100 Hz\n",
       {3603.07, 0, 0, true, false, true}},
      {"the last size on the first video line wins",
       "Stream #0:0: Video: png, rgb24(pc), 64x48 [SAR 1:1], 320x240, 25 tbr\nStream #0:1: Video: mjpeg, 8x8\n",
       {0, 320, 240, false, true, false}},
      {"duration N/A", "  Duration: N/A, bitrate: N/A\nStream #0:0: Audio: flac\n", {0, 0, 0, true, false, true}},
      {"nothing recognisable", "ffmpeg: no such file\n", {0, 0, 0, false, false, false}},
      {"a broken duration, then a good one", "Duration: 00:0x\n  Duration: 00:00:02.50, start\n",
       {2.5, 0, 0, false, false, false}},
      {"a carriage return ends the video line",
       "Stream #0:0: Video: h264\r 640x480\nStream #0:1: Video: vp9, 320x240\n", {0, 320, 240, false, true, false}},
      {"a size before Video: does not count", "Stream 100x100 #0:0: Video: h264, 16x16\n", {0, 16, 16, false, true, false}},
  };
  // A file's own metadata is printed in the summary: a long title line used
  // to run the pattern matcher out of stack (fuzz/crashes/ffmpeg_output).
  const std::string title = "    title           : " + std::string(300'000, 'x') + "\n";
  // Expected to give 1 second at 1920x1080: the size sits behind 300000 spaces and must still be
  // found, while the later "Duration:" followed only by digits must not replace the good one at
  // the top.
  const std::string longLines = "  Duration: 00:00:01.00, start: 0\n" + title +
                                "  Stream #0:0: Video: h264 " + std::string(300'000, ' ') + "1920x1080\n" +
                                "  Duration: " + std::string(300'000, '1') + "\n";
  // The row keeps only a pointer into longLines, so that string has to stay alive and unchanged
  // until the loop below is done.
  cases.push_back({"very long lines", longLines.c_str(), {1, 1920, 1080, false, true, false}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaInfo got = media::parseFFmpegSummary(c.text);
    EXPECT_DOUBLE_EQ(got.duration, c.expected.duration);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    EXPECT_EQ(got.hasAudio, c.expected.hasAudio);
    EXPECT_EQ(got.hasVideo, c.expected.hasVideo);
    EXPECT_EQ(got.audioOnly, c.expected.audioOnly);
  }
}

// ---- Argument lists ----------------------------------------------------------

TEST(ProbeArguments, AreTheDocumentedOnes) {
  // The path contains a space and must stay a single argument, since the list goes to the program
  // without shell quoting.
  EXPECT_THAT(media::ffprobeArgs("/m/a b.mp3"),
              ElementsAreArray({"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", "/m/a b.mp3"}));
  // Raw mono 16-bit little-endian samples at 8000 per second on standard output. The accumulator
  // reads exactly this layout, so a change to the format or channel count here has to be matched
  // there.
  EXPECT_THAT(media::waveformArgs("/m/a.mp3"),
              ElementsAreArray({"-i", "/m/a.mp3", "-ac", "1", "-f", "s16le", "-acodec", "pcm_s16le", "-ar", "8000",
                                "-v", "quiet", "pipe:1"}));
  // The source's own extension stays in the name, so clip.mp4 and clip.mov get different
  // thumbnails.
  EXPECT_EQ(media::thumbnailName("/videos/clip.mp4"), "reelvane_thumb_clip.mp4.jpg");
  // A trailing slash must not give an empty name; the last directory's name is used instead.
  EXPECT_EQ(media::thumbnailName("/videos/dir/"), "reelvane_thumb_dir.jpg");
  const std::string out = "/private/reelvane_thumb_clip.mp4.jpg";
  // -ss stands before -i, which makes FFmpeg seek in the input before decoding instead of decoding
  // and discarding everything up to that moment.
  EXPECT_EQ(media::thumbnailArgs("/videos/clip.mp4", 1.5, out),
            (std::vector<std::string>{"-ss", "1.500", "-i", "/videos/clip.mp4", "-vframes", "1", "-q:v", "2", "-y", out}));
  EXPECT_EQ(media::thumbnailArgs("x", 0, "y")[1], "0.000");
  // The time is written with three decimals, so 62.0004 loses its last digit.
  EXPECT_EQ(media::thumbnailArgs("x", 62.0004, "y")[1], "62.000");
}

// ---- Real files --------------------------------------------------------------

class ProbeFiles : public ::testing::Test {
protected:
  // Runs once for the whole suite because encoding the files is slow. Tests share them and must
  // not alter them; one that needs a file to change or to carry a special name makes its own copy.
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    makeImage(s_dir->file("still.png"), 64, 48);
    makeTone(s_dir->file("tone.mp3"), 3);
    makeToneWithoutDuration(s_dir->file("tone.mka"), 2);
    makeVideo(s_dir->file("clip.mp4"), 3, true, "160x120");
    makeVideo(s_dir->file("silent.mp4"), 2, false, "96x64");
  }
  // Deleted here and not left to static destruction, so the folder's lifetime ends while the test
  // program is still fully running.
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  // Only builds the path. The file need not exist, which the tests use for names such as
  // missing.mp4.
  static std::string file(const char* name) { return s_dir->file(name); }
  static TempDir* s_dir;
};
TempDir* ProbeFiles::s_dir = nullptr;

TEST_F(ProbeFiles, GetMediaInfoThroughFFprobe) {
  VideoRig rig;
  // Without this check a machine lacking ffprobe would run the test through the summary fallback
  // and prove nothing about ffprobe.
  ASSERT_FALSE(rig.ffmpeg().FFprobePath().empty());
  struct Case {
    const char* file;
    double duration, tolerance;
    int width, height;
    bool hasAudio, hasVideo;
  };
  // A tolerance of 0 demands exactly 0 seconds. The encoded files get 0.1 s, because codecs pad
  // sound and round to whole frames.
  for (const auto& c : std::vector<Case>{{"still.png", 0, 0, 64, 48, false, true},
                                         {"tone.mp3", 3, 0.1, 0, 0, true, false},
                                         {"tone.mka", 0, 0, 0, 0, true, false},  // written to a pipe: no duration
                                         {"clip.mp4", 3, 0.1, 160, 120, true, true},
                                         {"silent.mp4", 2, 0.1, 96, 64, false, true}}) {
    SCOPED_TRACE(c.file);
    auto info = rig.video().GetMediaInfo(file(c.file));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_NEAR(info->duration, c.duration, c.tolerance);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->hasAudio, c.hasAudio);
    EXPECT_EQ(info->hasVideo, c.hasVideo);
    EXPECT_EQ(info->audioOnly, c.hasAudio && !c.hasVideo);
  }
}

TEST_F(ProbeFiles, GetMediaInfoFallsBackToTheFFmpegSummary) {
  TempDir bin;
  VideoRig rig(pathWith(bin, "bin", {"ffmpeg"}));
  // These two checks establish the premise: the rig finds ffmpeg but no ffprobe, so the answers
  // below can only come from the printed summary.
  ASSERT_TRUE(rig.ffmpeg().FFprobePath().empty());
  ASSERT_FALSE(rig.ffmpeg().FFmpegPath().empty());
  auto info = rig.video().GetMediaInfo(file("clip.mp4"));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_NEAR(info->duration, 3, 0.1);
  EXPECT_EQ(info->width, 160);
  EXPECT_EQ(info->height, 120);
  EXPECT_TRUE(info->hasAudio);
  EXPECT_TRUE(info->hasVideo);
  // A missing file is no error here: FFmpeg ran, nothing matched.
  auto missing = rig.video().GetMediaInfo(file("missing.mp4"));
  // With ffprobe present the same missing file is an error, as the next test expects; callers
  // can't rely on an error in both setups.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->hasVideo);
}

TEST_F(ProbeFiles, FailuresWithAndWithoutThePrograms) {
  VideoRig rig;
  auto missing = rig.video().GetMediaInfo(file("missing.mp4"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ffprobe failed: stat " + file("missing.mp4") + ": No such file or directory");

  TempDir bin;
  // Nothing can be found on this search path. The clip itself exists, so the absent programs are
  // the only reason for the four calls below to fail, and all four must say so in the same words.
  VideoRig none(pathWith(bin, "empty", {}));
  ASSERT_TRUE(none.ffmpeg().FFmpegPath().empty());
  EXPECT_EQ(none.video().GetMediaInfo(file("clip.mp4")).error().message(), "ffmpeg not available");
  EXPECT_EQ(none.video().GenerateWaveformData(file("clip.mp4"), 10).error().message(), "ffmpeg not available");
  EXPECT_EQ(none.video().GenerateVideoWaveformData(file("clip.mp4"), 10).error().message(), "ffmpeg not available");
  EXPECT_EQ(none.video().GetVideoThumbnail(file("clip.mp4"), 1).error().message(), "ffmpeg not available");
}

// The streamed waveform equals the bucket arithmetic over the whole decode.
TEST_F(ProbeFiles, WaveformOfRealSound) {
  VideoRig rig;
  // A reference decode made outside the service but with the service's own argument list, so both
  // see identical samples.
  auto decoded = execCommand("/usr/bin/ffmpeg", media::waveformArgs(file("tone.mp3"))).run();
  ASSERT_TRUE(decoded.has_value());
  // Whole samples only: integer division drops an odd last byte, just as the accumulator does.
  std::vector<int16_t> samples(decoded->stdoutText.size() / 2);
  // Copies the bytes as they are, which is right only on a little-endian host because FFmpeg was
  // asked for s16le.
  std::memcpy(samples.data(), decoded->stdoutText.data(), samples.size() * 2);
  // 3 s at 8000 samples per second is 24000; the margin of 800 is 0.1 s for the padding MP3
  // encoders add.
  ASSERT_NEAR(static_cast<double>(samples.size()), 3 * 8000, 800);

  // 0 asks for the default of 800, and 30000 exceeds the roughly 24000 samples, so empty buckets
  // are covered with real sound too.
  for (int buckets : {0, 50, 30'000}) {
    SCOPED_TRACE(buckets);
    auto wave = rig.video().GenerateWaveformData(file("tone.mp3"), buckets);
    ASSERT_TRUE(wave.has_value()) << wave.error().message();
    EXPECT_EQ(*wave, media::waveformBuckets(samples, buckets));
    EXPECT_EQ(wave->size(), static_cast<size_t>(buckets < 1 ? 800 : buckets));
    EXPECT_DOUBLE_EQ(*std::max_element(wave->begin(), wave->end()), 1.0);
  }
  auto video = rig.video().GenerateVideoWaveformData(file("clip.mp4"), 20);
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->size(), 20u);
  EXPECT_DOUBLE_EQ(*std::max_element(video->begin(), video->end()), 1.0);
}

// For this call a lack of sound is a flat line, not a failure, and that includes a picture and
// even a file that does not exist. A missing ffmpeg remains an error. The count of 0 becomes 800
// here as well.
TEST_F(ProbeFiles, WaveformOfAVideoWithoutSoundIsZeros) {
  VideoRig rig;
  for (const char* name : {"silent.mp4", "still.png", "missing.mp3"}) {
    SCOPED_TRACE(name);
    auto wave = rig.video().GenerateVideoWaveformData(file(name), 0);
    ASSERT_TRUE(wave.has_value()) << wave.error().message();
    EXPECT_EQ(*wave, zeros(800));
  }
}

// A three-hour episode (1 kHz, 8 bits): silent but for a loud tone at
// `loud` seconds (20 s) and a quiet one at `quiet` (100 s).
void makeEpisode(const std::string& path, int loud, int quiet) {
  // between() is 1 inside its range and 0 outside, so it gates each tone; the single quotes keep
  // the expression's commas from splitting the filter graph. Length, rate and sample format are
  // fixed, so two episodes with different tone positions have the same file size, which the test
  // of kept answers needs.
  ffmpegMake({"-f", "lavfi", "-i",
             fmt::format("aevalsrc='0.8*sin(2*PI*300*t)*between(t,{},{})+0.2*sin(2*PI*300*t)*between(t,{},{})':s=1000:d=10800",
                         loud, loud + 20, quiet, quiet + 100),
             "-c:a", "pcm_u8", path});
}

// The high-water mark of this process alone, in KiB on Linux; child processes such as FFmpeg are
// not included. It never falls, so a difference of two readings shows only growth beyond the
// earlier peak.
long maxResidentKiB() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return use.ru_maxrss;
}

// The whole of a long episode in a few thousand peaks: the loud and quiet
// parts where they are, memory for the peaks only (the samples of three
// hours would be 86 MB at the overview's rate, 172 MB at the editors').
TEST_F(ProbeFiles, TheOverviewOfAThreeHourEpisode) {
  TempDir dir;
  const std::string episode = dir.file("episode.wav");
  makeEpisode(episode, 3600, 7200);
  VideoRig rig;
  // Read after the episode and the rig have been made, so that their memory is not charged to the
  // overview.
  const long before = maxResidentKiB();
  auto overview = rig.video().GenerateWaveformOverview(episode, 2000);
  ASSERT_TRUE(overview) << overview.error().message();
  EXPECT_LT(maxResidentKiB() - before, 20 * 1024) << "KiB more at the peak";
  EXPECT_NEAR(overview->duration, 10800, 0.01);
  ASSERT_EQ(overview->peaks.size(), 2000u);
  // 10800 s x 4000 / 2000 = 21600 samples, 5.4 s a peak.
  EXPECT_DOUBLE_EQ(overview->secondsPerPeak, 5.4);
  // Finds the peak that covers a moment: 3610 / 5.4 = 668.5, so peak 668, which spans 3607.2 to
  // 3612.6 s and lies wholly inside the loud tone.
  auto at = [&](double seconds) { return overview->peaks[static_cast<size_t>(seconds / overview->secondsPerPeak)]; };
  EXPECT_NEAR(at(3610), 1.0, 0.1);
  // The quiet tone has amplitude 0.2 against 0.8 for the loud one, and peaks are relative to the
  // loudest: 0.2 / 0.8 = 0.25.
  EXPECT_NEAR(at(7250), 0.25, 0.03);
  // The moments after the tones keep at least one whole peak of distance: the loud tone ends in
  // peak 670, and 3630 s falls in peak 672. That is what allows a comparison with exactly 0.
  for (double t : {0.0, 1800.0, 3630.0, 7310.0, 10790.0}) EXPECT_EQ(at(t), 0.0) << t << " s";

  // Kept for the file as it is: the same file gives the answer made before
  // (its content changed in place behind the same size and time: the kept
  // answer), a changed file a new one.
  const std::string other = dir.file("other.wav");
  makeEpisode(other, 600, 9000);
  struct stat st {};
  // The times must be read before the overwrite below changes them.
  ASSERT_EQ(::stat(episode.c_str(), &st), 0);
  {
    std::ifstream in(other, std::ios::binary);
    // Opening with in and out together keeps the file from being truncated, so the new bytes
    // replace the old ones in the same file at the same size.
    std::ofstream out(episode, std::ios::binary | std::ios::in | std::ios::out);
    out << in.rdbuf();
  }
  // Restores the times to the nanosecond, after the block above has closed and flushed its
  // streams; a later write would move the modification time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, episode.c_str(), times, 0), 0);
  auto kept = rig.video().GenerateWaveformOverview(episode, 2000);
  ASSERT_TRUE(kept);
  // A fresh analysis would put the loud tone at 600 s, so equal peaks prove that the earlier
  // answer was returned.
  EXPECT_EQ(kept->peaks, overview->peaks);
  // Only the modification time moves, by five seconds; that alone must be enough to have the file
  // analysed again.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, episode.c_str(), later, 0), 0);
  auto fresh = rig.video().GenerateWaveformOverview(episode, 2000);
  ASSERT_TRUE(fresh);
  EXPECT_NEAR(fresh->peaks[static_cast<size_t>(610 / 5.4)], 1.0, 0.1);
  // 3610 s was loud in the first episode and is silent in the second, so the answer holds nothing
  // of the old one.
  EXPECT_EQ(fresh->peaks[static_cast<size_t>(3610 / 5.4)], 0.0);
}

// A newer overview gives up the one being made, and so does the service's
// shutdown: an FFmpeg that hangs on one file (it says so first) stands in for
// a slow decode.
TEST_F(ProbeFiles, ANewerOverviewCancelsTheOneBeingMade) {
  TempDir dir;
  const std::string bin = dir.sub("bin");
  const std::string marker = dir.file("started");
  // The script creates the marker before it hangs, so the test knows the decode has begun. exec
  // replaces the shell with sleep, so killing the child ends the sleep itself and leaves no
  // orphan. Other calls are passed on to the real FFmpeg.
  writeText(bin + "/ffmpeg", fmt::format("#!/bin/sh\ncase \"$*\" in *slow.wav*) : > '{}'; exec sleep 60;; esac\nexec /usr/bin/ffmpeg \"$@\"\n", marker));
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  // The real ffprobe is still needed, since an overview has to know the file's duration before it
  // starts decoding.
  fs::create_symlink("/usr/bin/ffprobe", bin + "/ffprobe");
  const std::string slow = dir.file("slow.wav");
  makeTone(slow, 2);
  VideoRig rig(bin);
  auto waitForStart = [&] {
    // Polls for up to 600 x 50 ms = 30 s, which leaves room for a heavily loaded machine.
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(marker)) << "the slow overview never started";
    // Cleared so that the second wait sees only the marker of its own run and not the one left by
    // the first.
    fs::remove(marker);
  };
  // The call blocks until its overview is finished or given up, so it needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return rig.video().GenerateWaveformOverview(slow, 0); });
  waitForStart();
  // Started only once the slow decode is known to run; otherwise there might be nothing to cancel
  // yet.
  auto newer = rig.video().GenerateWaveformOverview(file("tone.mp3"), 0);
  ASSERT_TRUE(newer) << newer.error().message();
  auto given = first.get();
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().message(), "overview cancelled");

  auto third = std::async(std::launch::async, [&] { return rig.video().GenerateWaveformOverview(slow, 0); });
  waitForStart();
  // No newer overview is asked for this time, so shutdown is the only thing that can end the third
  // one.
  ASSERT_TRUE(rig.video().ServiceShutdown());
  auto stopped = third.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "overview cancelled");
}

TEST_F(ProbeFiles, TheOverviewRefusesWhatItCannotDraw) {
  VideoRig rig;
  struct Case {
    std::string file;
    int peaks;
    std::string message;
  };
  // 99 and 10001 lie just outside the accepted range, which pins both ends of it. tone.mka does
  // have sound, but without a duration the time per peak can't be worked out. Messages carry the
  // bare file name, not the path.
  const Case cases[] = {
      {file("silent.mp4"), 0, "silent.mp4 has no sound to draw"},
      {file("still.png"), 0, "still.png has no sound to draw"},
      {file("tone.mka"), 0, "Reelvane could not tell how long tone.mka is"},
      {file("tone.mp3"), 99, "the overview takes 100 to 10000 peaks, not 99"},
      {file("tone.mp3"), 10'001, "the overview takes 100 to 10000 peaks, not 10001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = rig.video().GenerateWaveformOverview(c.file, c.peaks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A short sound: every peak is a few samples; the default count.
  auto tone = rig.video().GenerateWaveformOverview(file("tone.mp3"), 0);
  ASSERT_TRUE(tone) << tone.error().message();
  EXPECT_EQ(tone->peaks.size(), static_cast<size_t>(kOverviewPeaksDefault));
  EXPECT_DOUBLE_EQ(*std::max_element(tone->peaks.begin(), tone->peaks.end()), 1.0);
}

TEST_F(ProbeFiles, ThumbnailOfAVideo) {
  // The service allows the whole temporary folder, so the victim must lie
  // outside it wherever the checkout is: the temporary folder becomes a
  // private one inside a folder that also holds the victim.
  TempDir outside;
  const std::string tmpdir = outside.sub("tmp");
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied, because the pointer from getenv may no longer be valid after setenv. nullopt keeps a
  // variable that was unset apart from one that was set to nothing.
  const std::optional<std::string> restoreTmp = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  // Restores the variable even when an ASSERT leaves the test early. The rig is declared later and
  // so is destroyed first, while TMPDIR still names the private folder.
  rv::ScopeGuard restore([&] {
    if (restoreTmp) ::setenv("TMPDIR", restoreTmp->c_str(), 1);
    else ::unsetenv("TMPDIR");
  });
  VideoRig rig;
  // The process id makes the name unique, so test processes running side by side do not meet at
  // the same thumbnail name.
  const std::string clip = file(("clip-" + std::to_string(getpid()) + ".mp4").c_str());
  fs::copy_file(file("clip.mp4"), clip, fs::copy_options::overwrite_existing);
  // A link planted where thumbnails used to be written (a predictable name in
  // the shared temporary folder) must not be written through or allowed.
  const std::string victim = outside.file("victim-" + std::to_string(getpid()) + ".txt");
  writeText(victim, "keep me");
  const fs::path planted =
      fs::temp_directory_path() / ("reelvane_thumb_clip-" + std::to_string(getpid()) + ".mp4.jpg");
  std::error_code ec;
  // With an error code a missing file is no exception; create_symlink below would fail if
  // something were already there.
  fs::remove(planted, ec);
  fs::create_symlink(victim, planted);

  auto thumb = rig.video().GetVideoThumbnail(clip, 1.5);
  // Removes the link itself, not what it points to, and does so before the assertions so that it
  // is gone even if one of them ends the test.
  fs::remove(planted, ec);
  ASSERT_TRUE(thumb.has_value()) << thumb.error().message();
  EXPECT_EQ(readAll(victim), "keep me");
  EXPECT_FALSE(rig.video().allowList().IsAllowed(victim));
  fs::remove(victim, ec);
  // The name is kept, inside a private folder of the service's own.
  EXPECT_EQ(fs::path(*thumb).filename().string(), "reelvane_thumb_clip-" + std::to_string(getpid()) + ".mp4.jpg");
  const fs::path folder = fs::path(*thumb).parent_path();
  EXPECT_THAT(folder.filename().string(), StartsWith("reelvane-thumbs-"));
  EXPECT_FALSE(fs::is_symlink(folder));
  // Read, write and search for the owner and nothing for group or others, that is mode 0700.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::is_symlink(*thumb));

  const std::string jpeg = readAll(*thumb);
  ASSERT_GE(jpeg.size(), 3u);
  // The three bytes a JPEG file begins with.
  EXPECT_EQ(jpeg.substr(0, 3), std::string("\xff\xd8\xff"));
  Json j = probe(*thumb);
  ASSERT_TRUE(j.is_object());
  // The clip's own width: the frame is taken without scaling.
  EXPECT_EQ(j["streams"][0]["width"], 160);
  EXPECT_TRUE(rig.video().allowList().IsAllowed(*thumb));
  // A second thumbnail goes to the same private folder.
  auto again = rig.video().GetVideoThumbnail(clip, 0.5);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(fs::path(*again).parent_path(), folder);

  // FFmpeg does run here and fails by itself, so the message has to carry both what it printed and
  // its exit status.
  auto bad = rig.video().GetVideoThumbnail(file("missing.mp4"), 1.5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("thumbnail extraction failed: "));
  EXPECT_THAT(bad.error().message(), HasSubstr("No such file or directory"));
  EXPECT_THAT(bad.error().message(), HasSubstr(": exit status 1"));
}

TEST_F(ProbeFiles, WaveformBucketCountIsBounded) {
  VideoRig rig;
  // One above the limit, a large count, and the largest int, for which arithmetic on the count
  // could overflow. All must be refused with the number they were given.
  for (int buckets : {kMaxWaveformBuckets + 1, 20'000'000, INT_MAX}) {
    auto wave = rig.video().GenerateWaveformData(file("tone.mp3"), buckets);
    ASSERT_FALSE(wave.has_value()) << buckets;
    EXPECT_EQ(wave.error().message(),
              fmt::format("waveform bucket count {} is above the limit of 100000", buckets));
  }
  // The limit itself is still allowed. Three seconds of sound have far fewer samples than buckets,
  // yet the full count comes back.
  auto most = rig.video().GenerateWaveformData(file("tone.mp3"), kMaxWaveformBuckets);
  ASSERT_TRUE(most.has_value()) << most.error().message();
  EXPECT_EQ(most->size(), 100'000u);
}

// A file that never delivers data (here a FIFO nobody writes) must not hold
// a bridge worker for ever: every probe ends at its time limit.
TEST_F(ProbeFiles, StalledInputsEndAtTheTimeLimit) {
  VideoRig rig;
  rig.video().setProbeLimits({std::chrono::milliseconds(500), std::chrono::milliseconds(500),
                              std::chrono::milliseconds(500)});
  TempDir dir;
  const std::string fifo = dir.file("stalled.mp3");
  // Opening a FIFO for reading blocks until a writer appears, so the child process hangs without
  // using any processor time.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    // Gives three calls with different results one common type. The strings made on success are
    // never compared, since each call is expected to fail.
    std::function<Result<std::string>()> call;
    const char* text;
  } cases[] = {
      {"GetMediaInfo", [&]() -> Result<std::string> {
         RV_TRY(auto info, rig.video().GetMediaInfo(fifo));
         return std::to_string(info.duration);
       }, "ffprobe failed: timed out after 500ms"},
      {"GenerateWaveformData", [&]() -> Result<std::string> {
         RV_TRY(auto wave, rig.video().GenerateWaveformData(fifo, 10));
         return std::to_string(wave.size());
       }, "waveform extraction failed: timed out after 500ms"},
      {"GetVideoThumbnail", [&]() { return rig.video().GetVideoThumbnail(fifo, 0); },
       "thumbnail extraction failed: timed out after 500ms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run on another thread, so that the test can stop waiting if the time limit does not work. 15
    // s is thirty times the limit of 500 ms.
    auto call = std::async(std::launch::async, c.call);
    if (call.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      // Unblock the stalled child so that the test can end.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening and closing the write end gives a waiting reader an end of file. The non-blocking
      // open fails when nobody is reading, and then there is nothing to close.
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "no answer within 15 s";
      // The call uses the rig and the FIFO by reference, so it has to finish before the next case
      // starts or the test returns.
      call.wait();
      continue;
    }
    auto r = call.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace rv
