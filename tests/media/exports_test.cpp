// Image-to-video and audio replacement: the filter graph and argument lists
// as tables, then real exports through VideoService with Debian's FFmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "media/video_internal.h"
#include "provenance/provenance.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace rv::videotest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// ---- Filter graph ------------------------------------------------------------

TEST(VideoFilterGraph, Table) {
  struct Case {
    const char* name;
    int cropX, cropY, cropW, cropH, outW, outH;
    const char* graph;  // nullptr: an error
    const char* error;
  };
  // Rules behind the table: 0x0 keeps the size, and otherwise both sides must lie within 2 to
  // 8192, so a single 0 is an error. Odd output sizes go up by one, 1081x607 to 1082x608. A crop
  // counts only if its width and height are both set, and it is written as width:height:x:y. With
  // no output size the pad evens things out: a 101x51 crop ends as 102x52.
  const std::vector<Case> cases = {
      {"no crop, keep size", 0, 0, 0, 0, 0, 0, "pad=ceil(iw/2)*2:ceil(ih/2)*2", nullptr},
      {"crop and odd output width", 10, 20, 100, 80, 1081, 1920,
       "crop=100:80:10:20,scale=1082:1920:force_original_aspect_ratio=increase:flags=lanczos,crop=1082:1920,setsar=1",
       nullptr},
      {"odd sizes become even", 0, 0, 0, 0, 1081, 607,
       "scale=1082:608:force_original_aspect_ratio=increase:flags=lanczos,crop=1082:608,setsar=1", nullptr},
      {"smallest and largest sizes", 0, 0, 0, 0, 2, 8192,
       "scale=2:8192:force_original_aspect_ratio=increase:flags=lanczos,crop=2:8192,setsar=1", nullptr},
      {"crop only keeps the even pad", 5, 6, 101, 51, 0, 0, "crop=101:51:5:6,pad=ceil(iw/2)*2:ceil(ih/2)*2", nullptr},
      {"crop width 0 is ignored", 10, 20, 0, 80, 0, 0, "pad=ceil(iw/2)*2:ceil(ih/2)*2", nullptr},
      {"crop height 0 is ignored", 10, 20, 100, 0, 640, 360,
       "scale=640:360:force_original_aspect_ratio=increase:flags=lanczos,crop=640:360,setsar=1", nullptr},
      {"height 0 with a width", 0, 0, 0, 0, 1920, 0, nullptr, "invalid output size 1920x0"},
      {"width 1", 0, 0, 0, 0, 1, 1080, nullptr, "invalid output size 1x1080"},
      {"width above 8192", 0, 0, 0, 0, 8193, 100, nullptr, "invalid output size 8193x100"},
      {"negative", 0, 0, 0, 0, -2, 100, nullptr, "invalid output size -2x100"},
      {"width 0 with a height", 0, 0, 100, 80, 0, 1080, nullptr, "invalid output size 0x1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = media::videoFilterGraph(c.cropX, c.cropY, c.cropW, c.cropH, c.outW, c.outH);
    // A null graph marks a row that must fail, and only then is the error text compared.
    if (c.graph) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.graph);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(NumberFormats, TimesAndVolume) {
  EXPECT_EQ(media::formatSeconds(5), "5.000");
  EXPECT_EQ(media::formatSeconds(7.0004), "7.000");
  // Three decimals, rounded and not cut: 0.0005 goes up to 0.001, while 7.0004 falls back to
  // 7.000. Volume has two decimals, so 1.234 becomes 1.23.
  EXPECT_EQ(media::formatSeconds(0.0005), "0.001");
  EXPECT_EQ(media::volumeFilter(1), "volume=1.00");
  EXPECT_EQ(media::volumeFilter(0.5), "volume=0.50");
  EXPECT_EQ(media::volumeFilter(1.234), "volume=1.23");
  EXPECT_EQ(media::volumeFilter(0), "volume=0.00");
}

// ---- MakeVideoFromImage's arguments ---------------------------------------------

const Args kEncoder = {"-c:v", "libx264", "-crf", "28", "-preset", "fast", "-pix_fmt", "yuv420p", "-tune", "stillimage"};

// Base options without trim, crop or output size; the tests add just the fields they are about.
ImageVideoOpts imageOpts() {
  ImageVideoOpts o;
  o.imagePath = "/in/pic.png";
  o.audioPath = "/in/song.mp3";
  o.outputPath = "/out/video.mp4";
  o.volume = 1;
  o.quality = "fast";
  return o;
}

// The value after the first occurrence of flag, or "" when absent.
std::string valueOf(const Args& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  // A flag that stands last has no value after it and reads as "", the same as an absent flag.
  // Callers that must tell the two apart count the flag as well.
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

TEST(ImageVideoArgs, WholeListInOrder) {
  ImageVideoOpts o = imageOpts();
  o.audioStart = 5;
  o.audioEnd = 12;
  o.cropX = 10, o.cropY = 20, o.cropW = 100, o.cropH = 80;
  o.outputW = 1081, o.outputH = 1920;
  const std::string graph =
      "crop=100:80:10:20,scale=1082:1920:force_original_aspect_ratio=increase:flags=lanczos,crop=1082:1920,setsar=1";
  // 12 - 5 gives the 7 seconds of -t. Everything from here on is the same for both ways of feeding
  // the image, so the two expected lists share this tail.
  Args tail = {"-filter:a", "volume=1.00", "-t", "7.000"};
  tail.insert(tail.end(), kEncoder.begin(), kEncoder.end());
  tail.insert(tail.end(), {"-threads", "8"});  // x264 on a repeated still needs no more
  tail.insert(tail.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "320k", "-ar", "44100", "-movflags", "faststart",
                           "-shortest", "-y", "/out/video.mp4"});

  // The export: the image read once, the composed frame converted to the
  // encoder's pixel format and repeated.
  auto args = media::imageVideoArgs(o, 30, kEncoder);
  ASSERT_TRUE(args.has_value());
  // The audio is input 0 and the image input 1, hence the maps 1:v:0 and 0:a:0. FFmpeg applies -ss
  // to the next -i, so it has to stand before the song to trim the audio.
  Args expected = {"-ss", "5.000", "-i", "/in/song.mp3", "-i", "/in/pic.png", "-map", "1:v:0", "-map", "0:a:0",
                   "-f", "mp4", "-vf", graph + ",format=yuv420p,loop=loop=-1:size=1"};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(*args, expected);

  // The per-frame reference: the image looped by the demuxer.
  auto perFrame = media::imageVideoArgs(o, 30, kEncoder, media::StillFeed::PerFrame);
  ASSERT_TRUE(perFrame.has_value());
  // Here -loop 1 is an input option of the image and must come before its -i. The graph then runs
  // for every repeated frame and ends without the format and loop filters.
  Args expectedPerFrame = {"-ss", "5.000", "-i", "/in/song.mp3", "-loop", "1", "-i", "/in/pic.png", "-map",
                           "1:v:0", "-map", "0:a:0", "-f", "mp4", "-vf", graph};
  expectedPerFrame.insert(expectedPerFrame.end(), tail.begin(), tail.end());
  EXPECT_EQ(*perFrame, expectedPerFrame);
}

TEST(ImageVideoArgs, TheComposedFrameTakesTheEncodersPixelFormat) {
  struct Case {
    const char* name;
    Args encoder;
    const char* vf;
  };
  // The format filter copies the value that follows -pix_fmt in the encoder's list. It comes
  // before loop, so the conversion is done once and the finished frame is repeated. Without a
  // value the filter is left out, which also covers a list that ends in -pix_fmt.
  const std::vector<Case> cases = {
      {"libx264", kEncoder, "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p,loop=loop=-1:size=1"},
      {"another format", {"-c:v", "mpeg4", "-pix_fmt", "yuv444p"},
       "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv444p,loop=loop=-1:size=1"},
      {"none given: the encoder converts the one frame", {"-c:v", "mpeg4"},
       "pad=ceil(iw/2)*2:ceil(ih/2)*2,loop=loop=-1:size=1"},
      {"-pix_fmt without a value", {"-c:v", "mpeg4", "-pix_fmt"}, "pad=ceil(iw/2)*2:ceil(ih/2)*2,loop=loop=-1:size=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = media::imageVideoArgs(imageOpts(), 10, c.encoder);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(valueOf(*args, "-vf"), c.vf);
    // Matches the whole argument "-loop", so the loop filter inside the -vf text does not count.
    EXPECT_EQ(std::count(args->begin(), args->end(), "-loop"), 0);
  }
}

TEST(ImageVideoArgs, TrimsAndTheLengthBound) {
  struct Case {
    const char* name;
    double audioStart, audioEnd, probed;
    const char* ss;  // "" = no -ss
    const char* t;   // "" = no -t
    double expectedDuration;
  };
  // The end used for -t is the smaller of audioEnd and the probed length, where 0 on either side
  // means not known. Trimming 2 to 12 over 10 seconds of audio gives 10 - 2 = 8.000. If the
  // difference is not positive, as with 6 to 5, -t is left out and -shortest alone ends the
  // output.
  const std::vector<Case> cases = {
      {"trim 5 to 12", 5, 12, 30, "5.000", "7.000", 7},
      {"trim 5 to 12, probe failed: no percentage", 5, 12, 0, "5.000", "7.000", 0},
      {"no trim, probe failed: -shortest alone", 0, 0, 0, "", "", 0},
      {"no trim end: bounded by the probed audio", 0, 0, 10, "", "10.000", 10},
      {"start only: bounded by the rest of the audio", 4, 0, 10, "4.000", "6.000", 10},
      {"end past the audio counts as the end", 2, 12, 10, "2.000", "8.000", 10},
      {"end before start gives no -t", 6, 5, 10, "6.000", "", -1},
      {"start past the probed end gives no -t", 12, 0, 10, "12.000", "", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageVideoOpts o = imageOpts();
    o.audioStart = c.audioStart;
    o.audioEnd = c.audioEnd;
    auto args = media::imageVideoArgs(o, c.probed, kEncoder);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(valueOf(*args, "-ss"), c.ss);
    // With a start, the list must begin with -ss, its value, -i and the audio path. Behind the -i
    // the option would apply to a different file.
    if (*c.ss) {
      EXPECT_EQ(valueOf(*args, "-ss") == c.ss && (*args)[2] == "-i" && (*args)[3] == o.audioPath, true);
    }
    EXPECT_EQ(valueOf(*args, "-t"), c.t);
    // valueOf also returns "" for a flag with no value, so the count shows that -t is really
    // absent.
    EXPECT_EQ(std::count(args->begin(), args->end(), "-t"), *c.t ? 1 : 0);
    EXPECT_EQ(std::count(args->begin(), args->end(), "-shortest"), 1);
    EXPECT_EQ(args->back(), o.outputPath);
    EXPECT_DOUBLE_EQ(media::imageVideoExpectedDuration(o, c.probed), c.expectedDuration);
  }
}

TEST(ImageVideoArgs, GraphErrorIsReturned) {
  ImageVideoOpts o = imageOpts();
  // Only the width is set, so the size reads as 1920x0; the graph's error must reach the caller
  // unchanged.
  o.outputW = 1920;
  auto args = media::imageVideoArgs(o, 10, kEncoder);
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(args.error().message(), "invalid output size 1920x0");
}

// ---- ReplaceVideoAudio's arguments -----------------------------------------------

ReplaceAudioOpts replaceOpts() {
  ReplaceAudioOpts o;
  o.videoPath = "/in/clip.mp4";
  o.audioPath = "/in/song.mp3";
  o.outputPath = "/out/new.mp4";
  o.volume = 0.8;
  o.quality = "medium";
  return o;
}

TEST(ReplaceAudioArgs, WholeListInOrder) {
  ReplaceAudioOpts o = replaceOpts();
  o.videoStart = 3;
  o.audioStart = 2;
  o.audioEnd = 30;
  const Args enc = {"-c:v", "libx264", "-crf", "23", "-preset", "medium", "-pix_fmt", "yuv420p"};
  auto args = media::replaceAudioArgs(o, enc);
  ASSERT_TRUE(args.has_value());
  // The video is input 0 and the audio input 1, the reverse of the image export, and each has its
  // own -ss in front of its -i. No videoEnd is set, so the audio trim alone gives the -t further
  // down: 30 - 2 = 28.000.
  Args expected = {"-ss", "3.000", "-i", "/in/clip.mp4", "-ss", "2.000", "-i", "/in/song.mp3", "-map", "0:v:0", "-map",
                   "1:a:0", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"};
  expected.insert(expected.end(), enc.begin(), enc.end());
  expected.insert(expected.end(), {"-filter:a", "volume=0.80", "-c:a", "aac", "-ac", "2", "-b:a", "320k", "-ar",
                                   "44100", "-t", "28.000", "-movflags", "faststart", "-shortest", "-y",
                                   "/out/new.mp4"});
  EXPECT_EQ(*args, expected);
}

TEST(ReplaceAudioArgs, OutputLengthAndExpectedDuration) {
  struct Case {
    const char* name;
    double videoStart, videoEnd, audioStart, audioEnd, probed;
    const char* t;
    double expectedDuration;
  };
  // -t is the shorter of the two trimmed ranges: video 0-40 against audio 2-30 gives 28. A range
  // without an end, or with its end before its start, sets no limit; with no limit at all, -t is
  // missing. The expected duration follows the video alone: starting at 5 in 60 seconds leaves 55.
  const std::vector<Case> cases = {
      {"video 0-10, audio 2-30", 0, 10, 2, 30, 60, "10.000", 10},
      {"video to the end, audio 2-30", 0, 0, 2, 30, 60, "28.000", 60},
      {"video 0-40 is longer than audio 2-30", 0, 40, 2, 30, 60, "28.000", 40},
      {"video 5-15, no audio trim", 5, 15, 0, 0, 60, "10.000", 10},
      {"no trims", 0, 0, 0, 0, 60, "", 60},
      {"video start only", 5, 0, 0, 0, 60, "", 55},
      {"audio end before start counts as none", 0, 8, 9, 4, 60, "8.000", 8},
      {"video end before start gives no -t", 9, 4, 0, 0, 60, "", -5},
      {"video end past the probed end", 0, 90, 0, 0, 60, "90.000", 60},
      {"probe failed", 5, 0, 0, 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceAudioOpts o = replaceOpts();
    o.videoStart = c.videoStart, o.videoEnd = c.videoEnd, o.audioStart = c.audioStart, o.audioEnd = c.audioEnd;
    // An empty encoder list is enough here, as only -t is looked up.
    auto args = media::replaceAudioArgs(o, {});
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(valueOf(*args, "-t"), c.t);
    EXPECT_DOUBLE_EQ(media::replaceAudioExpectedDuration(o, c.probed), c.expectedDuration);
  }
}

// ---- Real exports ------------------------------------------------------------------

class Exports : public ::testing::Test {
protected:
  // Generated once for the suite, because making media starts FFmpeg. Later tests rely on the
  // lengths, 4 seconds of tone and 3 of video. The files are shared, so tests put their own files
  // in m_out.
  static void SetUpTestSuite() {
    s_in = new TempDir();
    makeImage(s_in->file("pic.png"), 320, 240);
    makeTone(s_in->file("tone.wav"), 4, 48000);
    makeVideo(s_in->file("clip.mp4"), 3, true);
  }
  static void TearDownTestSuite() {
    delete s_in;
    // Cleared so that a later use fails at once instead of reading freed memory.
    s_in = nullptr;
  }
  static std::string in(const char* name) { return s_in->file(name); }
  // The picture over the tone, unchanged in size and volume.
  ImageVideoOpts picOverTone(const std::string& output) const {
    ImageVideoOpts o;
    o.imagePath = in("pic.png");
    o.audioPath = in("tone.wav");
    o.outputPath = output;
    o.volume = 1;
    return o;
  }

  // Files of the output folder other than the expected outputs: a staging
  // folder left behind would show here.
  static std::vector<std::string> stagingLeftovers(const fs::path& dir) {
    // Staging folders are made beside the output under a fixed name prefix, so scanning the output
    // folder is enough to find one that was left.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".reelvane-export-")) out.push_back(e.path().string());
    return out;
  }

  static TempDir* s_in;
  TempDir m_out;
  VideoRig m_rig;
};
TempDir* Exports::s_in = nullptr;

Json streamOf(const Json& probed, const std::string& type) {
  for (const auto& s : probed["streams"])
    if (s.value("codec_type", "") == type) return s;
  // A null value when no stream has the type; callers test is_object() before they read fields.
  return Json();
}

// Holds whatever the source's own format was, since the export sets codec, channels and rate
// itself. The ASSERT leaves only this helper, so the calling test carries on after a failure.
void expectAacStereo(const Json& probed) {
  Json audio = streamOf(probed, "audio");
  ASSERT_TRUE(audio.is_object());
  EXPECT_EQ(audio.value("codec_name", ""), "aac");
  EXPECT_EQ(audio.value("channels", 0), 2);
  // ffprobe prints the sample rate as a string but the channel count as a number, hence the
  // different defaults.
  EXPECT_EQ(audio.value("sample_rate", ""), "44100");
}

// Checks the three traces an export leaves: the tag in the file, the receipt beside it, and the
// archive folder with the copied inputs. sourceNames must be in the order of FFmpeg's inputs, so
// the audio comes first for an image export and the video first for an audio replacement.
void expectProvenance(const std::string& output, const std::vector<std::string>& sourceNames) {
  Json probed = probe(output);
  ASSERT_TRUE(probed.is_object());
  // The constant has the form key=value as passed to FFmpeg, while the probed tag holds only the
  // value, so the key and "=" are cut off.
  EXPECT_EQ(probed["format"]["tags"].value("reelvane_provenance", ""),
            std::string(provenance::kProvenanceMetadata).substr(std::string("reelvane_provenance=").size()));
  auto receipt = provenance::parseMediaReceipt(readAll(output + ".provenance.json"));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->output_sha256, *provenance::mediaHash(output));
  // The loop indexes both lists, so the sizes must agree first.
  ASSERT_EQ(receipt->sources.size(), sourceNames.size());
  for (size_t i = 0; i < sourceNames.size(); ++i) {
    EXPECT_EQ(receipt->sources[i].file, sourceNames[i]);
    const std::string copy = output + ".provenance/" + sourceNames[i];
    EXPECT_TRUE(fs::is_regular_file(copy)) << copy;
    // Hashes the archived copy itself, so a receipt that does not match its archive is caught.
    EXPECT_EQ(receipt->sources[i].sha256, *provenance::mediaHash(copy));
  }
}

TEST_F(Exports, ImageWithTheWholeAudio) {
  // Created before the export starts, so that it records progress from the first event.
  EventRecorder events;
  ImageVideoOpts o;
  o.imagePath = in("pic.png");
  o.audioPath = in("tone.wav");
  o.outputPath = m_out.file("whole.mp4");
  // The 320x240 picture is scaled until it covers 360x640, to about 853x640, and the surplus width
  // is cut off.
  o.outputW = 360, o.outputH = 640;
  o.volume = 1;
  o.quality = "fast";
  auto result = m_rig.video().MakeVideoFromImage(o);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, o.outputPath);

  Json probed = probe(o.outputPath);
  Json video = streamOf(probed, "video");
  EXPECT_EQ(video.value("width", 0), 360);
  EXPECT_EQ(video.value("height", 0), 640);
  // As long as the audio, within one frame (25 fps): -loop 1 with -shortest
  // alone runs well past it.
  EXPECT_NEAR(probeDuration(o.outputPath), 4.0, 0.04);
  expectAacStereo(probed);
  expectProvenance(o.outputPath, {"source-1.wav", "source-2.png"});
  EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());

  auto progress = events.named("video:progress");
  // At least one running event and the final one. The final event is compared whole, so it must
  // hold nothing besides percent and done.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), Json::parse(R"({"percent":100,"done":true})"));
  // Leaves out the last event. The running ones stop at 99, so 100 is seen only together with
  // done, after the export has finished.
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["done"], false);
    EXPECT_LE(progress[i]["percent"].get<double>(), 99);
    EXPECT_DOUBLE_EQ(progress[i]["totalTime"].get<double>(), 4.0);
  }
}

TEST_F(Exports, ImageWithATrimAndAnOddSize) {
  ImageVideoOpts o;
  o.imagePath = in("pic.png");
  o.audioPath = in("tone.wav");
  o.outputPath = m_out.file("trim.mp4");
  // Seconds 1 to 3 of the tone give the 2.0 seconds expected below, and 161x121 goes up to the
  // even 162x122.
  o.audioStart = 1, o.audioEnd = 3;
  o.cropX = 10, o.cropY = 10, o.cropW = 200, o.cropH = 200;
  o.outputW = 161, o.outputH = 121;
  o.volume = 0.5;
  o.quality = "medium";
  auto result = m_rig.video().MakeVideoFromImage(o);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Json video = streamOf(probe(o.outputPath), "video");
  EXPECT_EQ(video.value("width", 0), 162);
  EXPECT_EQ(video.value("height", 0), 122);
  EXPECT_NEAR(probeDuration(o.outputPath), 2.0, 0.04);
}

TEST_F(Exports, UndecodableImageFailsAtOnceAndWritesNothing) {
  // FFmpeg would loop on this image's decode error for ever.
  std::string good = readAll(in("pic.png"));
  // The first third still begins like a PNG but lacks most of the picture data.
  writeText(m_out.file("broken.png"), good.substr(0, good.size() / 3));
  ImageVideoOpts o;
  o.imagePath = m_out.file("broken.png");
  o.audioPath = in("tone.wav");
  o.outputPath = m_out.file("never.mp4");
  o.volume = 1;
  o.quality = "fast";
  auto result = m_rig.video().MakeVideoFromImage(o);
  ASSERT_FALSE(result.has_value());
  // ffprobe cannot read it either, so it is refused by name before anything is staged.
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("broken.png is not a picture — choose a PNG, JPEG or WebP image"));
  EXPECT_FALSE(fs::exists(o.outputPath));
  EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());
}

TEST_F(Exports, ReplaceAudioUnderAVideo) {
  // Longer than the 3-second clip, so the video decides the output's length in both cases.
  makeTone(m_out.file("long.mp3"), 5);
  struct Case {
    const char* name;
    double videoStart, videoEnd;
    double duration;
  };
  for (const auto& c : std::vector<Case>{{"whole video", 0, 0, 3.0}, {"video 1 to 2.5", 1, 2.5, 1.5}}) {
    SCOPED_TRACE(c.name);
    ReplaceAudioOpts o;
    o.videoPath = in("clip.mp4");
    o.audioPath = m_out.file("long.mp3");
    // The end time in the name keeps the two outputs apart, for example replaced-2.500000.mp4.
    o.outputPath = m_out.file(std::string("replaced-") + std::to_string(c.videoEnd) + ".mp4");
    o.videoStart = c.videoStart, o.videoEnd = c.videoEnd;
    o.volume = 1;
    o.quality = "fast";
    auto result = m_rig.video().ReplaceVideoAudio(o);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    Json probed = probe(o.outputPath);
    EXPECT_EQ(streamOf(probed, "video").value("width", 0), 160);
    EXPECT_NEAR(probeDuration(o.outputPath), c.duration, 0.05);
    // More than one would mean that sound from the clip was carried over beside the new track.
    int audioStreams = 0;
    for (const auto& s : probed["streams"]) audioStreams += s.value("codec_type", "") == "audio";
    EXPECT_EQ(audioStreams, 1);
    expectAacStereo(probed);
    expectProvenance(o.outputPath, {"source-1.mp4", "source-2.mp3"});
  }
}

// The command FFmpeg gets is exactly the reference command (the benchmark's
// bare run), with the paths pointing into the staging folder.
TEST_F(Exports, SpawnedCommandIsTheReferenceCommand) {
  Args spawned;
  std::string program;
  // The observer writes to this test's local variables, so it has to be removed before they go out
  // of scope. That happens before the first ASSERT, which could leave the test early.
  jobs::setJobCommandObserver([&](const std::string& p, const Args& a) {
    program = p;
    spawned = a;
  });
  ImageVideoOpts o;
  o.imagePath = in("pic.png");
  o.audioPath = in("tone.wav");
  o.outputPath = m_out.file("ref.mp4");
  o.audioEnd = 1;
  o.volume = 1;
  o.quality = "high";
  auto result = m_rig.video().MakeVideoFromImage(o);
  jobs::setJobCommandObserver(nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  // 4 is the tone's length in seconds, which the export finds by probing. The builder gets the
  // user's own paths, so the lists may differ only where a path stands.
  auto reference = media::imageVideoArgs(o, 4, videoEncoderArgs(o.quality, true));
  ASSERT_TRUE(reference.has_value());
  const std::string referenceOutput = reference->back();
  // The builder puts the output path last, while jobArguments takes it separately, so it is
  // removed from the list here.
  reference->pop_back();
  const Args expected = jobs::jobArguments(*reference, referenceOutput);
  EXPECT_EQ(program, m_rig.ffmpeg().FFmpegPath());
  ASSERT_EQ(spawned.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // FFmpeg must read the archived copies in the staging folder, not the user's files, so the
    // receipt describes the very bytes that were encoded. The output is staged there too; every
    // other argument must match exactly.
    if (expected[i] == o.audioPath) {
      EXPECT_THAT(spawned[i], StartsWith(m_out.file(".reelvane-export-")));
      EXPECT_THAT(spawned[i], testing::EndsWith("/ref.mp4.provenance/source-1.wav"));
    } else if (expected[i] == o.imagePath) {
      EXPECT_THAT(spawned[i], testing::EndsWith("/ref.mp4.provenance/source-2.png"));
    } else if (expected[i] == o.outputPath) {
      EXPECT_THAT(spawned[i], StartsWith(m_out.file(".reelvane-export-")));
      EXPECT_THAT(spawned[i], testing::EndsWith("/ref.mp4"));
    } else {
      EXPECT_EQ(spawned[i], expected[i]);
    }
  }
}

TEST_F(Exports, FailuresBeforeFFmpegRuns) {
  ImageVideoOpts o;
  o.imagePath = in("pic.png");
  o.audioPath = in("tone.wav");
  o.outputPath = m_out.file("bad.mp4");
  // The height is not set, which makes the size 1920x0.
  o.outputW = 1920;
  auto bad = m_rig.video().MakeVideoFromImage(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid output size 1920x0");

  ReplaceAudioOpts r;
  r.videoPath = in("clip.mp4");
  r.audioPath = in("tone.wav");
  r.outputPath = m_out.file("bad2.mp4");
  r.outputW = 8193, r.outputH = 100;
  EXPECT_EQ(m_rig.video().ReplaceVideoAudio(r).error().message(), "invalid output size 8193x100");

  // The size is valid again, so the next error can only come from the output path, which now names
  // the export's own audio input.
  o.outputW = 0;
  o.outputPath = in("tone.wav");
  EXPECT_EQ(m_rig.video().MakeVideoFromImage(o).error().message(), "export must not overwrite its input");

  TempDir bin;
  // This rig searches a folder with no programs in it, so neither ffmpeg nor ffprobe can be found
  // there.
  VideoRig none(pathWith(bin, "empty", {}));
  o.outputPath = m_out.file("none.mp4");
  EXPECT_EQ(none.video().MakeVideoFromImage(o).error().message(),
            "ffmpeg not available — install it or let Reelvane download it");
  // Without this reset the options would still hold the 8193x100 from above, a second fault beside
  // the missing program.
  r.outputW = 0, r.outputH = 0;
  EXPECT_EQ(none.video().ReplaceVideoAudio(r).error().message(),
            "ffmpeg not available — install it or let Reelvane download it");
  EXPECT_FALSE(fs::exists(m_out.file("bad.mp4")));
  EXPECT_FALSE(fs::exists(m_out.file("none.mp4")));
  EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());
}

// A typo in the quality is refused by name instead of becoming "medium".
TEST_F(Exports, UnknownQualityIsRefused) {
  ImageVideoOpts o = picOverTone(m_out.file("typo.mp4"));
  // A swapped letter, a capital and an unknown word: names must match exactly, including case.
  // "fastest" below shows that beginning with a known name is not enough either.
  for (const char* quality : {"hgih", "High", "best"}) {
    o.quality = quality;
    auto r = m_rig.video().MakeVideoFromImage(o);
    ASSERT_FALSE(r.has_value()) << quality;
    EXPECT_EQ(r.error().message(), "quality must be high, medium, or fast");
    EXPECT_TRUE(r.error().is(ErrorCode::Invalid));
  }
  ReplaceAudioOpts ra;
  ra.videoPath = in("clip.mp4");
  ra.audioPath = in("tone.wav");
  ra.outputPath = m_out.file("typo2.mp4");
  ra.quality = "fastest";
  EXPECT_EQ(m_rig.video().ReplaceVideoAudio(ra).error().message(), "quality must be high, medium, or fast");
  EXPECT_FALSE(fs::exists(m_out.file("typo.mp4")));
  EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());
  // An empty quality still reads as the middle setting.
  o.quality = "";
  // Half a second at 64x64 is enough, since only success matters here.
  o.audioEnd = 0.5;
  o.outputW = 64, o.outputH = 64;
  auto ok = m_rig.video().MakeVideoFromImage(o);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

// Each input is probed once per export (the audio's length bounds the output
// and gives the progress figures; the image's orientation and size shape the
// graph), and the staged output once before it is saved.
TEST_F(Exports, EachInputAndTheOutputAreProbedOnce) {
  TempDir bin;
  const fs::path dir = bin.path() / "bin";
  fs::create_directories(dir);
  // The rig looks only in this folder, so ffmpeg has to be here beside the ffprobe script.
  fs::create_symlink("/usr/bin/ffmpeg", dir / "ffmpeg");
  const std::string log = bin.file("ffprobe.log");
  // Writes one line to the log per call, then hands over to the real ffprobe with the same
  // arguments, so results are unchanged and the lines count the calls. Mode 0755 makes the script
  // executable.
  writeText((dir / "ffprobe").string(), "#!/bin/sh\necho run >> '" + log + "'\nexec /usr/bin/ffprobe \"$@\"\n", 0755);
  VideoRig rig(dir.string());
  // If the rig had found another ffprobe the log would stay empty, so this is settled before
  // counting.
  ASSERT_EQ(rig.ffmpeg().FFprobePath(), (dir / "ffprobe").string());
  ImageVideoOpts o = picOverTone(m_out.file("once.mp4"));
  o.outputW = 64, o.outputH = 64;
  o.quality = "fast";
  auto r = rig.video().MakeVideoFromImage(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // One run for the audio, one for the image and one for the staged output.
  EXPECT_EQ(readAll(log), "run\nrun\nrun\n");
  EXPECT_NEAR(probeDuration(o.outputPath), 4.0, 0.1);
}

// CancelJob while a large input is staged (copied and hashed into the
// archive) ends the export within a second, with the cancel text and no
// staging folder.
TEST_F(Exports, CancelWhileStagingEndsTheExportAtOnce) {
  TempDir big;
  const std::string audio = big.file("big.wav");
  // A WAV header that announces 512 MiB of 16-bit stereo (so the probe
  // takes it as sound) over sparse silence.
  const std::uint32_t total = std::uint32_t(512) << 20, data = total - 44;
  // Writes the low byte first, as WAV requires, whatever the machine's own byte order: le(16, 4)
  // gives 10 00 00 00 in hex.
  auto le = [](std::uint32_t v, int bytes) {
    std::string b;
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return b;
  };
  // The 44 header bytes: the RIFF size leaves out its first 8 bytes, then come PCM (1), 2
  // channels, 44100 Hz, 44100 * 4 = 176400 bytes per second, 4 bytes per sample frame and 16 bits.
  // The data size is the total less these 44.
  writeText(audio, "RIFF" + le(total - 8, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
                       le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(data, 4));
  // Extends the file with zero bytes, which 16-bit sound reads as silence.
  fs::resize_file(audio, total);
  ReplaceAudioOpts o;
  o.videoPath = in("clip.mp4");
  o.audioPath = audio;
  o.outputPath = m_out.file("big.mp4");
  o.quality = "fast";
  // The future waits for the export when it is destroyed. It is declared after o, so even if an
  // ASSERT leaves the test early, the thread never uses options that are gone.
  auto running = std::async(std::launch::async, [&] { return m_rig.video().ReplaceVideoAudio(o); });
  // Waits until the copy of the audio shows up in the staging folder, so the cancel lands during
  // staging and not before the job has begun.
  ASSERT_TRUE(testsupport::waitForStagedCopy(m_out.path(), "source-2.wav"));
  const auto at = std::chrono::steady_clock::now();
  m_rig.video().CancelJob();
  // The 30 seconds only keep a stuck export from blocking the test here; the real limit is the one
  // second on the next line.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(1));
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "video generation cancelled");
  EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());
  EXPECT_FALSE(fs::exists(o.outputPath));
}

// ---- The composed-once still against the per-frame command ---------------------

int countLines(const std::string& text, const std::string& prefix) {
  // Walks from line start to line start. A last line without a newline still counts, and an empty
  // text gives 0.
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    if (text.compare(start, prefix.size(), prefix) == 0) ++n;
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return n;
}

// Every decoded frame (and every audio frame) of the export equals the one of
// the per-frame command with the same encoder arguments, for sources of every
// shape, with and without crop and resize, at every quality.
TEST_F(Exports, ComposedOnceFramesEqualThePerFrameCommand) {
  TempDir src;
  struct Source {
    const char* file;
    int w, h;
  };
  const std::vector<Source> sources = {
      {"landscape.png", 640, 360}, {"portrait.png", 270, 480}, {"odd.png", 333, 251}, {"photo.jpg", 300, 200}};
  for (const auto& s : sources) makeImage(src.file(s.file), s.w, s.h);
  // The cases with no trim run for these 1.6 seconds, about 40 pictures at 25 fps.
  makeTone(src.file("tone.mp3"), 1.6);

  struct Case {
    const char* name;
    const char* image;
    int cropX, cropY, cropW, cropH, outW, outH;
    double audioStart, audioEnd;
    const char* quality;
  };
  const std::vector<Case> cases = {
      {"landscape, no crop, own size", "landscape.png", 0, 0, 0, 0, 0, 0, 0, 0, "fast"},
      {"landscape to portrait with a crop", "landscape.png", 100, 20, 300, 300, 180, 320, 0, 0, "medium"},
      {"portrait, resized", "portrait.png", 0, 0, 0, 0, 144, 256, 0.3, 1.2, "high"},
      {"odd source, own size (padded)", "odd.png", 0, 0, 0, 0, 0, 0, 0, 0, "medium"},
      {"odd source, odd crop, odd output", "odd.png", 3, 5, 201, 117, 161, 121, 0.5, 0, "fast"},
      {"odd crop kept at its size", "odd.png", 1, 1, 99, 77, 0, 0, 0, 1, "high"},
      {"jpeg, upscaled", "photo.jpg", 0, 0, 0, 0, 400, 400, 0, 0, "high"},
      {"jpeg with a crop", "photo.jpg", 10, 10, 150, 100, 0, 0, 0, 0, "fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageVideoOpts o;
    o.imagePath = src.file(c.image);
    o.audioPath = src.file("tone.mp3");
    o.outputPath = m_out.file("composed.mp4");
    o.cropX = c.cropX, o.cropY = c.cropY, o.cropW = c.cropW, o.cropH = c.cropH;
    o.outputW = c.outW, o.outputH = c.outH;
    o.audioStart = c.audioStart, o.audioEnd = c.audioEnd;
    o.volume = 0.8;
    o.quality = c.quality;
    auto made = m_rig.video().MakeVideoFromImage(o);
    ASSERT_TRUE(made.has_value()) << made.error().message();

    // Same options apart from the output name, so a difference in the result can come only from
    // how the still is fed.
    ImageVideoOpts reference = o;
    reference.outputPath = m_out.file("per-frame.mp4");
    auto args = media::imageVideoArgs(reference, probeDuration(o.audioPath), videoEncoderArgs(c.quality, true),
                                      media::StillFeed::PerFrame);
    ASSERT_TRUE(args.has_value());
    // Only errors are logged, so the text shown on failure is short, and -nostdin keeps FFmpeg
    // from reading the terminal.
    Args full = {"-v", "error", "-nostdin"};
    full.insert(full.end(), args->begin(), args->end());
    auto ran = execCommand("/usr/bin/ffmpeg", full).run();
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(ran->exitCode, 0) << ran->stderrText;

    const std::string ours = testsupport::frameHashes(o.outputPath);
    const std::string theirs = testsupport::frameHashes(reference.outputPath);
    // Two empty lists would also compare equal, so enough frames must be present. The shortest
    // case, 0.3 to 1.2 seconds, has about 22 pictures at 25 fps and about 39 AAC frames of 1024
    // samples.
    EXPECT_GT(countLines(ours, "0,"), 10) << ours;  // video frames
    EXPECT_GT(countLines(ours, "1,"), 10) << ours;  // audio frames
    EXPECT_EQ(ours, theirs);
    EXPECT_DOUBLE_EQ(probeDuration(o.outputPath), probeDuration(reference.outputPath));
    Json ourVideo = streamOf(probe(o.outputPath), "video"), theirVideo = streamOf(probe(reference.outputPath), "video");
    EXPECT_EQ(ourVideo.value("width", 0), theirVideo.value("width", 0));
    EXPECT_EQ(ourVideo.value("height", 0), theirVideo.value("height", 0));
    EXPECT_EQ(ourVideo.value("pix_fmt", ""), "yuv420p");
    // ffprobe gives the frame count as a string, so it is compared as text.
    EXPECT_EQ(ourVideo.value("nb_frames", ""), theirVideo.value("nb_frames", ""));
    // The receipt archives the user's image, not a composed frame.
    expectProvenance(o.outputPath, {"source-1.mp3", std::string("source-2.") + fs::path(c.image).extension().string().substr(1)});
    // Compared byte for byte with the user's file. The extension is used here with its dot, while
    // the name list above needs it without.
    EXPECT_EQ(readAll(o.outputPath + ".provenance/source-2" + fs::path(c.image).extension().string()),
              readAll(o.imagePath));
    EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());
    // The next case exports to the same names, so outputs, receipts and archives are removed
    // first. The error_code overloads keep a failed removal from throwing.
    for (const auto& p : {o.outputPath, reference.outputPath}) {
      std::error_code ec;
      fs::remove(p, ec);
      fs::remove(p + ".provenance.json", ec);
      fs::remove_all(p + ".provenance", ec);
    }
  }
}

// Nothing of the export's staging (the archive, the staged output) remains
// when FFmpeg fails or the export is cancelled while FFmpeg runs; the errors
// are those of before.
TEST_F(Exports, ComposedOnceLeavesNothingOnFailureOrCancel) {
  // FFmpeg fails: the "audio" is no media file; the crop is wider than the
  // picture (400 wide on 320x240), which the filter refuses when the graph
  // starts.
  writeText(m_out.file("not-audio.wav"), "this is not audio\n");
  for (const bool badCrop : {false, true}) {
    // The text file is refused before anything is staged, the crop by FFmpeg.
    const std::string text = badCrop ? "ffmpeg failed: exit status 1"
                                     : "not-audio.wav cannot be read as sound — choose an MP3, WAV, M4A, AAC, OGG or "
                                       "FLAC file";
    SCOPED_TRACE(badCrop ? "crop outside the picture" : "no audio");
    ImageVideoOpts bad = picOverTone(m_out.file("failed.mp4"));
    // The crop is 400 wide on a picture of 320, while its height of 100 fits, so only the width is
    // at fault.
    if (badCrop) bad.cropW = 400, bad.cropH = 100;
    else bad.audioPath = m_out.file("not-audio.wav");
    bad.quality = "fast";
    auto failed = m_rig.video().MakeVideoFromImage(bad);
    ASSERT_FALSE(failed.has_value());
    // Only the beginning is compared, since more text may follow the exit status.
    EXPECT_THAT(failed.error().message(), StartsWith(text));
    EXPECT_FALSE(fs::exists(bad.outputPath));
    EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());
  }

  // Cancelled while FFmpeg encodes a long export.
  makeTone(m_out.file("long.mp3"), 120);
  ImageVideoOpts o = picOverTone(m_out.file("cancelled.mp4"));
  o.audioPath = m_out.file("long.mp3");
  // 120 seconds at this size and quality take long enough to encode that the cancel arrives while
  // FFmpeg is still working.
  o.outputW = 1080, o.outputH = 1920;
  o.quality = "high";
  EventRecorder events;
  auto running = std::async(std::launch::async, [&] { return m_rig.video().MakeVideoFromImage(o); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first progress event shows that encoding is under way. The deadline ends the wait if none
  // comes, and the ASSERT below then fails before front() is called on an empty list.
  while (events.named("video:progress").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(events.named("video:progress").empty());
  // The expected duration is the audio's, as before.
  EXPECT_NEAR(events.named("video:progress").front()["totalTime"].get<double>(), 120.0, 0.1);
  m_rig.video().CancelJob();
  // A cancelled export has to return within 10 seconds, long before the whole encode has to be
  // done.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "video generation cancelled");
  EXPECT_FALSE(fs::exists(o.outputPath));
  // Checked after get(), when the export has returned and its clean-up must be complete.
  EXPECT_TRUE(stagingLeftovers(m_out.path()).empty());
}

}  // namespace
}  // namespace rv
