// Loudness normalisation of the editors' exports, with Debian's FFmpeg: the
// sound of every export measured again with FFmpeg's ebur128 filter, the
// receipt's record of the two passes, the measuring run on the job pipeline
// (progress, cancel) and "off" leaving everything as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <fmt/ranges.h>

#include "jobs/loudness.h"
#include "jobs/pipeline.h"
#include "media/video_internal.h"
#include "provenance/provenance.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace rv::videotest;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// Passing filterBefore puts a filter ahead of the meter. The surround test uses it to fold a
// source to stereo first, so that its figure can be compared with the one in the receipt.
Loudness measure(const std::string& path, const std::string& filterBefore = "") {
  return measureLoudness(path, filterBefore);
}

// A stereo source at the given integrated loudness: two tones under a slow
// swell and some pink noise (so it has a loudness range), scaled to the level
// ebur128 reports. With clicks (a loud 1 ms spike every half second) its
// peaks stand far above its loudness, so raising it to a target needs
// loudnorm's limiting (dynamic mode) rather than one gain.
void makeSource(const std::string& path, double lufs, double seconds, bool clicks = false) {
  const std::string d = std::to_string(seconds);
  const std::string raw = path + ".raw.wav";
  // The expression lt(mod(t,0.5),0.001) is 1 for the first millisecond of each half second and 0
  // otherwise, so 1.2 is added to the tone there. That goes past full scale, which is why the
  // files are written as float samples.
  const std::string click = clicks ? "+1.2*lt(mod(t,0.5),0.001)" : "";
  // Both generators get the same duration, the noise has a fixed seed so each run builds the same
  // sound, and normalize=0 makes amix add its inputs instead of scaling them down.
  ffmpegMake({"-f", "lavfi", "-i",
              "aevalsrc='0.3*sin(2*PI*440*t)*(0.55+0.45*sin(2*PI*0.4*t))" + click +
                  "|0.3*sin(2*PI*554*t)*(0.55+0.45*sin(2*PI*0.4*t))" + click + "':s=44100:d=" + d,
              "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.05:seed=7:d=" + d, "-filter_complex",
              "[1:a]aformat=channel_layouts=stereo[n];[0:a][n]amix=inputs=2:normalize=0", "-c:a", "pcm_f32le", raw});
  // Loudness follows gain dB for dB, so the difference is the gain to apply: a raw mix at -20 LUFS
  // wanted at -30 gives -30 - (-20) = -10 dB.
  const double gain = lufs - measure(raw).integrated;
  ffmpegMake({"-i", raw, "-af", "volume=" + std::to_string(gain) + "dB", "-c:a", "pcm_f32le", path});
  fs::remove(raw);
}

// The sources are costly to build and are only read, so the suite makes them once and shares them
// through s_in. The output folder and the rig are members and therefore new for each test, which
// keeps the exports of one test away from the next.
class LoudnessExports : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_in = new TempDir();
    makeImage(s_in->file("pic.png"), 64, 48);
    // The file name drops the sign: level -30 is written to src30.wav. Tests must ask for the
    // positive number and negate it when they compare loudness.
    for (int level : {-30, -20, -5}) makeSource(s_in->file(fmt::format("src{}.wav", -level)), level, 6);
    makeSource(s_in->file("clicks30.wav"), -30, 8, true);
    // The five seconds are what the replace test later expects as "-t 5.000". They must stay
    // shorter than the six-second sources less the half second skipped there, which leaves 5.5 s.
    makeVideo(s_in->file("clip.mp4"), 5, false, "64x48");
  }
  static void TearDownTestSuite() {
    // The folder is owned through a raw static pointer, so it has to be deleted here. Clearing the
    // pointer keeps a stale one from being used after the suite.
    delete s_in;
    s_in = nullptr;
  }
  static std::string in(const std::string& name) { return s_in->file(name); }

  // Volume 1 is what the command checks below look for as "volume=1.00", so a change here breaks
  // them. The loudness text is passed on as it is, valid or not, which lets a test send a bad
  // name.
  ImageVideoOpts opts(const std::string& audio, const std::string& output, const std::string& loudness) const {
    ImageVideoOpts o;
    o.imagePath = in("pic.png");
    o.audioPath = audio;
    o.outputPath = output;
    o.volume = 1;
    o.quality = "fast";
    o.loudness = loudness;
    return o;
  }

  static TempDir* s_in;
  TempDir m_out;
  VideoRig m_rig;
};
TempDir* LoudnessExports::s_in = nullptr;


// Looks for the text inside each argument, not for an equal argument, because a whole filter chain
// travels as a single argument.
bool mentions(const Args& args, const std::string& text) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.find(text) != std::string::npos; });
}

TEST(LoudnessTargets, NamesFiltersAndTheReceiptText) {
  EXPECT_EQ(*jobs::parseLoudnessTarget(""), jobs::LoudnessTarget::Off);
  EXPECT_EQ(*jobs::parseLoudnessTarget("off"), jobs::LoudnessTarget::Off);
  EXPECT_EQ(*jobs::parseLoudnessTarget("social"), jobs::LoudnessTarget::Social);
  EXPECT_EQ(*jobs::parseLoudnessTarget("podcast"), jobs::LoudnessTarget::Podcast);
  // Names are matched with their case, and a bare number is no target even when it equals the
  // level of one.
  for (const char* bad : {"Social", "loud", "-14"})
    EXPECT_EQ(jobs::parseLoudnessTarget(bad).error().message(), "loudness must be off, social, or podcast") << bad;
  // The measuring filter is given the target itself as measured_I, here -16 for both. The linear
  // mode then finds no difference to correct, and the filter serves as a meter whose JSON report
  // is read afterwards.
  EXPECT_EQ(jobs::loudnormMeasureFilter(jobs::LoudnessTarget::Podcast),
            "aresample=192000,loudnorm=I=-16:TP=-1.5:LRA=20:measured_I=-16:measured_TP=-20:measured_LRA=1:"
            "measured_thresh=-30:linear=true:print_format=json");
  // The empty last field is the offset, and the expected filter accordingly has no ":offset="
  // part. Figures are written with two decimals, so 3.1 becomes 3.10.
  jobs::LoudnessMeasurement m{-30.02, -12.5, 3.1, -40.4, std::nullopt};
  EXPECT_EQ(jobs::loudnormApplyFilter(jobs::LoudnessTarget::Social, m),
            "loudnorm=I=-14:TP=-1.5:LRA=20:measured_I=-30.02:measured_TP=-12.50:measured_LRA=3.10:"
            "measured_thresh=-40.40:linear=true:print_format=json");
  // Shaped like real FFmpeg output: a progress line and the filter's own prefix come before the
  // JSON, and the parser has to find its way past them. The same text holds input and output
  // figures, so it can feed both the measurement parser and the result parser.
  const std::string stderrText =
      "size=N/A time=00:00:03.00\n[Parsed_loudnorm_1 @ 0x55] \n{\n\t\"input_i\" : \"-30.02\",\n\t\"input_tp\" : "
      "\"-12.50\",\n\t\"input_lra\" : \"3.10\",\n\t\"input_thresh\" : \"-40.40\",\n\t\"output_i\" : \"-14.01\",\n\t"
      "\"output_tp\" : \"-1.52\",\n\t\"output_lra\" : \"3.00\",\n\t\"output_thresh\" : \"-24.40\",\n\t"
      "\"normalization_type\" : \"linear\",\n\t\"target_offset\" : \"0.05\"\n}\n";
  auto parsed = jobs::parseLoudnessMeasurement(stderrText);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_DOUBLE_EQ(parsed->inputI, -30.02);
  EXPECT_DOUBLE_EQ(parsed->inputThresh, -40.40);
  // The gain in the text is target minus measured loudness: -14 - (-30.02) = +16.02 dB. The filter
  // aims at a true peak of -1.5 while the receipt promises at most -1, which leaves half a decibel
  // of margin.
  EXPECT_EQ(jobs::loudnessOperation("FFmpeg media transformation", jobs::LoudnessTarget::Social, *parsed,
                                    jobs::parseLoudnessResult(stderrText)),
            "FFmpeg media transformation; loudness normalised (EBU R128, two passes) to -14 LUFS (social), true peak "
            "at most -1 dBTP: measured I -30.02 LUFS, TP -12.50 dBTP, LRA 3.10 LU, threshold -40.40 LUFS; applied "
            "linear gain +16.02 dB; result I -14.01 LUFS, TP -1.52 dBTP");
  EXPECT_FALSE(jobs::parseLoudnessMeasurement("no filter output").has_value());
  // Digital silence is reported as -inf, from which no finite gain can be worked out. The parser
  // must turn it into an error that says so and must not pass the infinity on to the second pass.
  EXPECT_THAT(jobs::parseLoudnessMeasurement("[Parsed_loudnorm_0 @ 0x1] {\"input_i\" : \"-inf\", \"input_tp\" : "
                                             "\"-inf\", \"input_lra\" : \"0.00\", \"input_thresh\" : \"-70.00\", "
                                             "\"target_offset\" : \"inf\"}")
                  .error()
                  .message(),
              HasSubstr("silent"));
}

TEST_F(LoudnessExports, EachSourceLandsOnEachTarget) {
  struct Target {
    const char* name;
    double lufs;
  };
  for (int level : {30, 20, 5}) {
    const std::string source = in(fmt::format("src{}.wav", level));
    // Checks the source before the export, so that a badly built fixture stops the test here and
    // is not mistaken for a normalisation error.
    ASSERT_NEAR(measure(source).integrated, -level, 0.3) << "the fixture";
    for (Target t : {Target{"social", -14}, Target{"podcast", -16}}) {
      SCOPED_TRACE(fmt::format("-{} LUFS to {}", level, t.name));
      const std::string out = m_out.file(fmt::format("l{}-{}.mp4", level, t.name));
      auto r = m_rig.video().MakeVideoFromImage(opts(source, out, t.name));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      const Loudness got = measure(out);
      std::printf("[ loudness ] -%d LUFS -> %s: I %.2f LUFS, true peak %.2f dBTP\n", level, t.name, got.integrated,
                  got.truePeak);
      // One LU either way is allowed because the sound is measured again after encoding, while the
      // peak on the next line has a hard upper limit.
      EXPECT_NEAR(got.integrated, t.lufs, 1.0);
      EXPECT_LE(got.truePeak, jobs::kLoudnessPeakCeiling);
      auto receipt = provenance::parseMediaReceipt(readAll(out + ".provenance.json"));
      ASSERT_TRUE(receipt.has_value());
      EXPECT_THAT(receipt->operation, HasSubstr(fmt::format("FFmpeg media transformation; loudness normalised (EBU "
                                                            "R128, two passes) to {} LUFS ({})",
                                                            t.lufs, t.name)));
      EXPECT_THAT(receipt->operation, HasSubstr("measured I -"));
      EXPECT_THAT(receipt->operation, HasSubstr("; applied "));
      EXPECT_THAT(receipt->operation, HasSubstr("; result I "));
      // A single gain has to be enough for each of these sources, from 16 dB up (-30 to -14) to 11
      // dB down (-5 to -16). The source with clicks covers the dynamic mode in its own test.
      EXPECT_THAT(receipt->operation, HasSubstr("; applied linear gain "));
    }
  }
}

TEST_F(LoudnessExports, PeaksAboveTheCeilingAreLimited) {
  // -30 LUFS with clicks near full scale: 16 dB of gain would put them far
  // over the ceiling, so loudnorm limits them (dynamic mode).
  const std::string out = m_out.file("clicks.mp4");
  // The log and the recorder must exist before the export starts, since they can only collect what
  // happens while they are alive.
  CommandLog log;
  EventRecorder events;
  auto r = m_rig.video().MakeVideoFromImage(opts(in("clicks30.wav"), out, "social"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The quick measure shows that one gain cannot do, so loudnorm's own first
  // pass runs too, for the offset of its dynamic mode.
  auto commands = log.commands();
  ASSERT_EQ(commands.size(), 3u);
  // The three commands are told apart by their filters: the quick measure has measured_I equal to
  // the target, loudnorm's own first pass has no measured values at all, and the encoding run
  // carries the offset found by that pass.
  EXPECT_TRUE(mentions(commands[0], "aresample=192000,loudnorm=I=-14:TP=-1.5:LRA=20:measured_I=-14:"));
  EXPECT_TRUE(mentions(commands[1], "volume=1.00,loudnorm=I=-14:TP=-1.5:LRA=20:print_format=json"));
  EXPECT_TRUE(mentions(commands[2], ":offset="));
  // Progress is checked across all three commands together. It may stand still but never fall back
  // when one command ends and the next begins.
  double last = 0;
  for (const auto& p : events.named("video:progress")) {
    EXPECT_GE(p["percent"].get<double>(), last);
    last = p["percent"].get<double>();
  }
  const Loudness got = measure(out);
  std::printf("[ loudness ] -30 LUFS with clicks -> social: I %.2f LUFS, true peak %.2f dBTP\n", got.integrated,
              got.truePeak);
  EXPECT_NEAR(got.integrated, -14, 1.0);
  EXPECT_LE(got.truePeak, jobs::kLoudnessPeakCeiling);
  auto receipt = provenance::parseMediaReceipt(readAll(out + ".provenance.json"));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_THAT(receipt->operation, HasSubstr("; applied dynamic normalisation"));
}

TEST_F(LoudnessExports, ReplaceAudioIsNormalisedOverTheVideosLength) {
  ReplaceAudioOpts o;
  o.videoPath = in("clip.mp4");
  o.audioPath = in("src20.wav");
  o.outputPath = m_out.file("replaced.mp4");
  o.volume = 1;
  o.quality = "fast";
  o.loudness = "podcast";
  // Skipping half a second tests that the measure hears the same stretch of sound as the export.
  // Measuring from the start would give a gain for a different passage.
  o.audioStart = 0.5;
  CommandLog log;
  auto r = m_rig.video().ReplaceVideoAudio(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Loudness got = measure(o.outputPath);
  EXPECT_NEAR(got.integrated, -16, 1.0);
  EXPECT_LE(got.truePeak, jobs::kLoudnessPeakCeiling);
  auto commands = log.commands();
  // Two commands mean one measure and one encoding run: this source reaches -16 LUFS without the
  // extra pass that the clicks need.
  ASSERT_EQ(commands.size(), 2u);
  // The measure reads the archived sound from 0.5 s for the video's 5 s,
  // through the same volume filter, and writes nothing.
  const Args& m = commands[0];
  auto ss = std::find(m.begin(), m.end(), "-ss");
  ASSERT_NE(ss, m.end());
  EXPECT_EQ(*(ss + 1), "0.500");
  // With "-ss" ahead of "-i", FFmpeg seeks in that input. After it, the option would apply to the
  // output instead, so the order of these arguments matters.
  EXPECT_EQ(*(ss + 2), "-i");
  EXPECT_THAT(*(ss + 3), HasSubstr(".provenance/source-2.wav"));
  EXPECT_EQ(std::vector<std::string>(m.end() - 3, m.end()), (Args{"-f", "null", "-"}));
  // The volume filter has to come before the meter. Otherwise a user's volume setting would change
  // the sound after it was measured, and the result would miss the target by that amount.
  EXPECT_TRUE(mentions(m, "volume=1.00,aresample=192000,loudnorm=I=-16:TP=-1.5:LRA=20:measured_I=-16:"));
  auto t = std::find(m.begin(), m.end(), "-t");
  ASSERT_NE(t, m.end());
  EXPECT_EQ(*(t + 1), "5.000");
  EXPECT_TRUE(mentions(commands[1], "volume=1.00,loudnorm=I=-16:TP=-1.5:LRA=20:measured_I="));
}

TEST_F(LoudnessExports, OffLeavesTheCommandAndTheSoundAsTheyWere) {
  // Collects one checksum per setting in the order of the loop. Its size also numbers the output
  // files, giving off0.mp4, off1.mp4 and off2.mp4.
  std::vector<std::string> audio;
  for (const char* setting : {"<absent>", "off", ""}) {
    SCOPED_TRACE(setting);
    CommandLog log;
    const std::string out = m_out.file(fmt::format("off{}.mp4", audio.size()));
    ImageVideoOpts o = opts(in("src20.wav"), out, std::string(setting) == "<absent>" ? "" : setting);
    if (std::string(setting) == "<absent>") {
      // As an older front end sends it: no loudness key at all.
      Json j = o;
      // Going through JSON and erasing the key makes the conversion fill in the missing field
      // itself, which a plain empty string would not exercise.
      j.erase("loudness");
      o = j.get<ImageVideoOpts>();
    }
    auto r = m_rig.video().MakeVideoFromImage(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto commands = log.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_FALSE(mentions(commands[0], "loudnorm"));
    auto filter = std::find(commands[0].begin(), commands[0].end(), "-filter:a");
    ASSERT_NE(filter, commands[0].end());
    EXPECT_EQ(*(filter + 1), "volume=1.00");
    auto receipt = provenance::parseMediaReceipt(readAll(out + ".provenance.json"));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->operation, provenance::kOperationFFmpeg);
    // Copying the stream hashes the encoded audio packets alone, so differences in the container
    // or the picture cannot disturb the comparison.
    auto md5 = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-i", out, "-map", "0:a", "-c", "copy", "-f", "md5", "-"})
                   .run();
    ASSERT_TRUE(md5.has_value() && md5->exitCode == 0);
    audio.push_back(md5->stdoutText);
  }
  EXPECT_EQ(audio[0], audio[1]);
  EXPECT_EQ(audio[0], audio[2]);
  // Today's export of the same options, run as the bare command: its sound
  // is the same, bit for bit.
  ImageVideoOpts o = opts(in("src20.wav"), m_out.file("reference.mp4"), "");
  // The 6.0 is the length of src20.wav in seconds and must follow the fixture if that changes, or
  // the two sounds would no longer be the same.
  auto reference = media::imageVideoArgs(o, 6.0, videoEncoderArgs("fast", true));
  ASSERT_TRUE(reference.has_value());
  Args bare = {"-v", "error", "-nostdin"};
  bare.insert(bare.end(), reference->begin(), reference->end());
  auto ran = execCommand("/usr/bin/ffmpeg", bare).run();
  ASSERT_TRUE(ran.has_value() && ran->exitCode == 0) << (ran ? ran->stderrText : "");
  auto md5 = execCommand("/usr/bin/ffmpeg",
                         {"-v", "error", "-i", o.outputPath, "-map", "0:a", "-c", "copy", "-f", "md5", "-"})
                 .run();
  ASSERT_TRUE(md5.has_value() && md5->exitCode == 0);
  EXPECT_EQ(md5->stdoutText, audio[0]);
}

TEST_F(LoudnessExports, TheMeasureCountsInProgressAndACancelStopsIt) {
  {
    EventRecorder events;
    auto r = m_rig.video().MakeVideoFromImage(opts(in("src30.wav"), m_out.file("progress.mp4"), "social"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto progress = events.named("video:progress");
    ASSERT_GE(progress.size(), 3u);
    double last = 0;
    bool measuring = false, encoding = false;
    // Leaves out the last event, which is compared as a whole below. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
      const double p = progress[i]["percent"].get<double>();
      EXPECT_GE(p, last) << i;  // the measure's share first, then the encode's
      last = p;
      // Up to 10 percent belongs to the measure and the rest to the encoding run: 6 counts as
      // measuring, 55 as encoding, and 0 as neither.
      if (p > 0 && p <= 10) measuring = true;
      if (p > 10) encoding = true;
    }
    EXPECT_TRUE(measuring);
    EXPECT_TRUE(encoding);
    EXPECT_EQ(progress.back(), Json::parse(R"({"percent":100,"done":true})"));
  }
  {
    // A cancel that lands while the measure runs ends the job with the
    // cancel text; the encoding run never starts and nothing is published.
    std::mutex mutex;
    std::vector<Args> started;
    jobs::setJobCommandObserver([&](const std::string&, const Args& args) {
      {
        // The lock covers only the list and is released before CancelJob is called, so the cancel
        // never runs while this mutex is held.
        std::lock_guard lock(mutex);
        started.push_back(args);
      }
      m_rig.video().CancelJob();
    });
    const std::string out = m_out.file("cancelled.mp4");
    auto r = m_rig.video().MakeVideoFromImage(opts(in("src30.wav"), out, "social"));
    // The observer refers to the mutex and the list by reference, so it must be removed before
    // they go out of scope. It would also cancel the later export that checks the free slot.
    jobs::setJobCommandObserver(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "video generation cancelled");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(mentions(started[0], "print_format=json"));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".provenance.json"));
    // Exports are built under a temporary name in the output folder, and a cancelled one must not
    // leave that file behind either.
    for (auto& e : fs::directory_iterator(m_out.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".reelvane-export-")) << e.path();
    // The slot is free again.
    auto again = m_rig.video().MakeVideoFromImage(opts(in("src30.wav"), m_out.file("after.mp4"), ""));
    EXPECT_TRUE(again.has_value()) << again.error().message();
  }
}

TEST_F(LoudnessExports, AnUnknownSettingIsRefusedBeforeAnythingRuns) {
  CommandLog log;
  auto r = m_rig.video().MakeVideoFromImage(opts(in("src20.wav"), m_out.file("bad.mp4"), "loud"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "loudness must be off, social, or podcast");
  // An empty log shows that the setting is checked before the measure, not only when the encoding
  // command is put together.
  EXPECT_TRUE(log.commands().empty());
}

// 5.1 sound is folded to stereo before it is measured: the receipt's
// figure is the loudness of the delivered stereo, which lands on the target.
TEST_F(LoudnessExports, SurroundIsMeasuredAfterTheStereoDownmix) {
  const std::string surround = m_out.file("surround.flac");
  // Left and right feed the front and back pairs, the centre gets their average and the LFE
  // channel is silent. The folded stereo therefore has a loudness of its own, different from that
  // of the source.
  ffmpegMake({"-i", in("src20.wav"), "-af", "pan=5.1|FL=c0|FR=c1|FC=0.5*c0+0.5*c1|LFE=0*c0|BL=c0|BR=c1", surround});
  const std::string out = m_out.file("surround.mp4");
  auto r = m_rig.video().MakeVideoFromImage(opts(surround, out, "social"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NEAR(measure(out).integrated, -14, 1.0);
  auto receipt = provenance::parseMediaReceipt(readAll(out + ".provenance.json"));
  ASSERT_TRUE(receipt.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(receipt->operation, m, std::regex(R"(measured I (-?[0-9.]+) LUFS)")));
  // The receipt's figure is compared with the surround file folded by the test itself. A measure
  // of all six channels would weigh the back pair as well and give another number.
  EXPECT_NEAR(std::stod(m[1]), measure(surround, "aformat=channel_layouts=stereo").integrated, 0.3);
}

// A sound shorter than one loudness block cannot be measured: it is refused
// with a sentence before anything runs, instead of being called silent.
TEST_F(LoudnessExports, ATooShortSoundIsRefusedPlainly) {
  makeTone(m_out.file("blip.wav"), 0.2);
  CommandLog log;
  auto r = m_rig.video().MakeVideoFromImage(opts(m_out.file("blip.wav"), m_out.file("blip.mp4"), "social"));
  ASSERT_FALSE(r.has_value());
  // The message names the file without its folder and gives the length with one decimal. The 0.4 s
  // limit is the length of one EBU R128 measuring block.
  EXPECT_EQ(r.error().message(),
            "blip.wav is too short (0.2 s) to measure its loudness — set Loudness to Off for sounds under 0.4 s");
  EXPECT_TRUE(log.commands().empty());
}

}  // namespace
}  // namespace rv
