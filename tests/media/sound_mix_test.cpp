// The sound mix of Replace Audio with Debian's FFmpeg and a voice spoken by
// espeak-ng: the music ducks under speech (measured on the ducked music
// alone), fades reach silence, the music loops or falls silent when it is
// shorter than the video, the mix reaches the loudness target, a three-hour
// song costs no more memory than a short one, the receipt records the sound,
// and a request without the mix fields exports exactly what it did before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "jobs/pipeline.h"
#include "jobs/sound.h"
#include "media/video_internal.h"
#include "provenance/provenance.h"
#include "support/sound.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace rv::videotest;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using testsupport::rmsLevel;

using testsupport::SpokenVideo;

// The inputs in s_in and s_voice are made once for the whole suite and only read by the tests.
// GoogleTest builds a new fixture object per test, so m_out and m_rig are fresh each time and
// tests can't meet each other's outputs.
class SoundMix : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Held by raw pointer so the folder is created when the suite starts and not during static
    // initialisation. It must exist before the lines below, which write into it.
    s_in = new TempDir();
    s_voice = testsupport::makeSpokenVideo(*s_in);
    testsupport::makeMusicBed(s_in->file("song.wav"), 60);
    testsupport::makeMusicBed(s_in->file("short.wav"), 2);
    makeVideo(s_in->file("silent.mp4"), 5, false, "64x48");
  }
  static void TearDownTestSuite() {
    delete s_in;
    // After this s_voice still holds paths into the deleted folder, so nothing may use it until
    // SetUpTestSuite has run again.
    s_in = nullptr;
  }
  static std::string in(const std::string& name) { return s_in->file(name); }

  // The base request: three paths and the quality, with every mix field left at its default, so a
  // test sets just the fields it is about. An empty audio path means no music.
  ReplaceAudioOpts opts(const std::string& audio, const std::string& output) const {
    ReplaceAudioOpts o;
    o.videoPath = s_voice.video;
    o.audioPath = audio;
    o.outputPath = output;
    o.quality = "fast";
    return o;
  }

  static TempDir* s_in;
  static SpokenVideo s_voice;
  TempDir m_out;
  VideoRig m_rig;
};
TempDir* SoundMix::s_in = nullptr;
SpokenVideo SoundMix::s_voice;

TEST_F(SoundMix, MusicDipsUnderSpeechAndComesBackBetweenPhrases) {
  const SpokenVideo& v = s_voice;
  // The original at level 0: the output is the ducked music alone (the key
  // is the voice before its level), the stem the measurement needs.
  struct Case {
    double ducking;
    double minDip, maxDip;  // dB between phrases minus during speech
  };
  // The second case is the control. With ducking 0 the level may differ by at most 1.5 dB either
  // way, which shows that the 8 dB or more of the first case comes from ducking and not from the
  // music bed.
  for (Case c : {Case{0.8, 8, 60}, Case{0, -1.5, 1.5}}) {
    SCOPED_TRACE(fmt::format("ducking {}", c.ducking));
    ReplaceAudioOpts o = opts(in("song.wav"), m_out.file(fmt::format("duck{}.mp4", c.ducking)));
    // Must stay on although the voice is muted on the next line: without the original in the mix
    // there is no key for the ducking to follow.
    o.keepOriginal = true;
    o.originalVolume = 0;
    o.ducking = c.ducking;
    auto r = m_rig.video().ReplaceVideoAudio(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NEAR(probeDuration(*r), v.length, 0.2) << "the video's length, not the song's";
    testsupport::expectDipUnderSpeech(*r, v, c.minDip, c.maxDip);
  }
}

TEST_F(SoundMix, FadesReachSilenceAndShortMusicLoopsOrFallsSilent) {
  const SpokenVideo& v = s_voice;
  struct Case {
    const char* fill;
    bool keepOriginal;
    bool soundsLate;  // the 2 s music is heard 4 s into the video
  };
  // The third case repeats the first with the video's sound kept but muted, so the same music must
  // come out whether or not an original is mixed in.
  for (Case c : {Case{"loop", false, true}, Case{"silence", false, false}, Case{"loop", true, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.fill, c.keepOriginal ? "with the original at 0" : "alone"));
    // The flag is part of the name because two cases share the fill "loop": they write
    // fill-loop-false.mp4 and fill-loop-true.mp4.
    ReplaceAudioOpts o = opts(in("short.wav"), m_out.file(fmt::format("fill-{}-{}.mp4", c.fill, c.keepOriginal)));
    o.musicFill = c.fill;
    o.keepOriginal = c.keepOriginal;
    o.originalVolume = 0;
    o.fadeIn = 0.5;
    o.fadeOut = 0.5;
    auto r = m_rig.video().ReplaceVideoAudio(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    testsupport::expectShortBedFaded(*r, v, c.soundsLate);
  }
}

TEST_F(SoundMix, ImageAndAudioFadesItsSoundFromAndToSilence) {
  makeImage(m_out.file("pic.png"), 64, 48);
  ImageVideoOpts o;
  o.imagePath = m_out.file("pic.png");
  o.audioPath = in("song.wav");
  o.outputPath = m_out.file("faded.mp4");
  // Cuts 4 s out of the song, from 3 s to 7 s. That cut sets the length of the video, and the
  // fades must sit at the ends of the cut, not of the song.
  o.audioStart = 3;
  o.audioEnd = 7;
  o.quality = "fast";
  o.fadeIn = 0.5;
  o.fadeOut = 1;
  o.loudness = "social";
  auto r = m_rig.video().MakeVideoFromImage(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NEAR(probeDuration(*r), 4, 0.1);
  // The first 20 ms of a 0.5 s fade: on a straight ramp the gain there is at most 0.02 / 0.5 = 4
  // %, about 28 dB down.
  EXPECT_LT(rmsLevel(*r, 0, 0.02), -45);
  // This window lies between the fades: the first ends at 0.5 s and the last starts at 4 - 1 = 3
  // s. It shows that the quiet ends are fades and not a silent file.
  EXPECT_GT(rmsLevel(*r, 1, 2.5), -30);
  EXPECT_LT(rmsLevel(*r, 3.97, 4), -45);
  auto receipt = provenance::parseMediaReceipt(readAll(*r + ".provenance.json"));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_DOUBLE_EQ(receipt->sound["inputs"][0]["fade_out"].get<double>(), 1);
}

TEST_F(SoundMix, TheMixReachesTheLoudnessTargetUnderTheCeiling) {
  ReplaceAudioOpts o = opts(in("song.wav"), m_out.file("loud.mp4"));
  o.keepOriginal = true;
  // A voice raised to 1.5 over music at 0.8 makes the raw mix miss the target by its own level, so
  // the normalisation has to do the work.
  o.originalVolume = 1.5;
  o.volume = 0.8;
  o.ducking = 0.8;
  o.fadeOut = 1;
  o.loudness = "social";
  auto r = m_rig.video().ReplaceVideoAudio(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Loudness got = measureLoudness(*r);
  std::printf("[ mix loudness ] I %.2f LUFS, true peak %.2f dBTP\n", got.integrated, got.truePeak);
  // The receipt is printed on failure, since it holds the settings the mix was made with.
  EXPECT_NEAR(got.integrated, -14, 1.0) << readAll(*r + ".provenance.json");
  EXPECT_LE(got.truePeak, -1.0);

  auto receipt = provenance::parseMediaReceipt(readAll(*r + ".provenance.json"));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_THAT(receipt->operation, HasSubstr("loudness normalised (EBU R128, two passes) to -14 LUFS (social)"));
  // The video and the song. The "source" numbers checked below are indexes into this list: 0 for
  // the kept original, 1 for the music.
  ASSERT_EQ(receipt->sources.size(), 2u);
  const Json& sound = receipt->sound;
  ASSERT_TRUE(sound.is_object()) << "the receipt records the sound";
  EXPECT_EQ(sound["loudness"], "social");
  EXPECT_DOUBLE_EQ(sound["ducking"].get<double>(), 0.8);
  ASSERT_EQ(sound["inputs"].size(), 2u);
  EXPECT_EQ(sound["inputs"][0]["role"], "original");
  EXPECT_EQ(sound["inputs"][0]["source"], 0);
  EXPECT_DOUBLE_EQ(sound["inputs"][0]["level"].get<double>(), 1.5);
  EXPECT_EQ(sound["inputs"][1]["role"], "music");
  EXPECT_EQ(sound["inputs"][1]["source"], 1);
  EXPECT_DOUBLE_EQ(sound["inputs"][1]["level"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(sound["inputs"][1]["fade_out"].get<double>(), 1);
  // This request never sets musicFill, so the value here is the default being recorded.
  EXPECT_EQ(sound["inputs"][1]["fill"], "silence");
}


TEST_F(SoundMix, ARequestWithoutTheMixFieldsExportsWhatItDidBefore) {
  // An old request: none of the mix fields.
  const Json request = {{"videoPath", s_voice.video},  {"audioPath", in("song.wav")},
                        {"outputPath", m_out.file("old.mp4")}, {"audioStart", 2},
                        {"audioEnd", 30},             {"volume", 0.9},
                        {"quality", "fast"}};
  // Parsed from JSON as a caller would send it, so the missing keys also test the defaults the
  // parser fills in.
  const ReplaceAudioOpts old = request.get<ReplaceAudioOpts>();
  EXPECT_FALSE(media::replaceAudioMixes(old));
  // Sets mix fields that count for nothing without keepOriginal. The result must be the same
  // export as the old request, not merely a similar one.
  ReplaceAudioOpts off = old;
  off.outputPath = m_out.file("off.mp4");
  off.originalVolume = 0.3;  // without keepOriginal it has no say
  off.ducking = 0.5;
  // Must be in place before the first export, because it only sees commands started during its
  // lifetime.
  CommandLog log;
  auto a = m_rig.video().ReplaceVideoAudio(old);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = m_rig.video().ReplaceVideoAudio(off);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(readAll(*a), readAll(*b)) << "the same bytes";
  // The command is the replacement's own list: one sound, one -filter:a.
  const auto commands = log.commands();
  ASSERT_EQ(commands.size(), 2u);
  for (const Args& c : commands) {
    EXPECT_EQ(std::count(c.begin(), c.end(), "-filter_complex"), 0);
    auto f = std::find(c.begin(), c.end(), "-filter:a");
    ASSERT_NE(f, c.end());
    // The level 0.9 is written with two decimals, and it is the argument right after the flag.
    EXPECT_EQ(*(f + 1), "volume=0.90");
  }
  auto expected = media::replaceAudioArgs(old, videoEncoderArgs("fast", false), {});
  ASSERT_TRUE(expected.has_value());
  const Args& first = commands[0];
  // The list after the pipeline's two progress flags, up to the output,
  // without the staged paths: the same flags in the same order.
  auto flags = [](const Args& args) {
    Args out;
    // Values such as paths and numbers drop out because they don't start with a dash, which lets a
    // staged output path differ without failing the comparison.
    for (const auto& x : args)
      if (!x.empty() && x[0] == '-') out.push_back(x);
    return out;
  };
  // The erasures below rely on the flags being there. The loop searches from the back and so
  // removes the last -metadata and the last -movflags, leaving any earlier ones of the
  // replacement's own list. The base() of a reverse iterator points one past the element found,
  // hence the - 1.
  Args got = flags(first);
  got.erase(got.begin(), got.begin() + 2);  // -progress, -nostats
  Args want = flags(*expected);
  // The pipeline's provenance tag before the output.
  for (const char* tail : {"-metadata", "-movflags"}) got.erase(std::find(got.rbegin(), got.rend(), tail).base() - 1);
  EXPECT_EQ(got, want);

  auto receipt = provenance::parseMediaReceipt(readAll(*a + ".provenance.json"));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->operation, std::string(provenance::kOperationFFmpeg));
  // The plain path records one input with the role "replacement", where a mix records "original"
  // and "music".
  ASSERT_EQ(receipt->sound["inputs"].size(), 1u);
  EXPECT_EQ(receipt->sound["inputs"][0]["role"], "replacement");
  EXPECT_DOUBLE_EQ(receipt->sound["inputs"][0]["start"].get<double>(), 2);
}

TEST_F(SoundMix, BadMixRequestsAreRefusedPlainly) {
  struct Case {
    const char* name;
    // Applied to a request that is otherwise valid, so each refusal can only come from the change
    // made here.
    std::function<void(ReplaceAudioOpts&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"keep the sound of a silent video",
       [&](ReplaceAudioOpts& o) {
         o.videoPath = in("silent.mp4");
         o.keepOriginal = true;
       },
       "silent.mp4 has no sound of its own to keep — turn off \"Keep original sound\", or choose a video with sound"},
      {"unknown fill", [](ReplaceAudioOpts& o) { o.musicFill = "repeat"; }, "music fill must be loop or silence"},
      {"ducking above 1",
       [](ReplaceAudioOpts& o) {
         // Needed for the case to mean anything: ducking without the original kept is ignored.
         o.keepOriginal = true;
         o.ducking = 2;
       },
       "ducking must lie between 0 and 1"},
      {"a negative fade", [](ReplaceAudioOpts& o) { o.fadeOut = -1; }, "fades must lie between 0 and 3600 seconds"},
      {"no music, no original", [](ReplaceAudioOpts& o) {
         o.audioPath = "";
         o.fadeIn = 1;
       },
       "choose a sound file, or keep the video's own sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceAudioOpts o = opts(in("song.wav"), m_out.file("bad.mp4"));
    c.change(o);
    auto r = m_rig.video().ReplaceVideoAudio(o);
    ASSERT_FALSE(r.has_value());
    // Compares the first line only, as more detail may follow it. With no line break find()
    // returns npos and substr() takes the whole message.
    EXPECT_EQ(r.error().message().substr(0, r.error().message().find('\n')), c.error);
    // A refusal must leave nothing behind at the output path. The cases share that path, so a file
    // left by one would fail the ones after it too.
    EXPECT_FALSE(fs::exists(m_out.file("bad.mp4")));
  }
}

TEST_F(SoundMix, TheOriginalSoundAloneAtItsLevel) {
  std::vector<double> levels;
  for (double volume : {1.0, 0.5}) {
    // An empty audio path with keepOriginal on is a valid request: the video's own sound is the
    // only input.
    ReplaceAudioOpts o = opts("", m_out.file(fmt::format("own{}.mp4", volume)));
    o.keepOriginal = true;
    o.originalVolume = volume;
    auto r = m_rig.video().ReplaceVideoAudio(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NEAR(probeDuration(*r), s_voice.length, 0.2);
    levels.push_back(rmsLevel(*r, s_voice.firstFrom, s_voice.firstTo));
  }
  // Halving the amplitude is 20 * log10(0.5) = -6.02 dB, measured over the first spoken phrase of
  // both exports.
  EXPECT_NEAR(levels[1] - levels[0], -6.0, 0.5) << "half the level";
}

TEST_F(SoundMix, AThreeHourSongCostsNoMoreMemoryThanAShortOne) {
  // The song comes from FFmpeg's own generator (no file of hours on disk):
  // the export's argument list with its music input read through lavfi.
  auto peakKiB = [&](double songSeconds, const std::string& name) -> long {
    // The audio path holds a generator expression in place of a file name. That works because the
    // list builder below is given the facts about its sources and the pipeline, which would open
    // the file, is left out.
    ReplaceAudioOpts o = opts(fmt::format("sine=frequency=440:sample_rate=44100:duration={:.0f}", songSeconds),
                              m_out.file(name));
    o.keepOriginal = true;
    o.ducking = 0.8;
    o.fadeOut = 2;
    o.musicFill = "loop";
    // Filled in by hand, since there is no song file to probe.
    media::ExportSources sources;
    sources.picture.duration = s_voice.length;
    sources.picture.hasAudio = true;
    sources.sound.duration = songSeconds;
    sources.sound.audioChannels = 1;
    auto args = media::replaceAudioMixArgs(o, videoEncoderArgs("fast", false), sources, std::nullopt);
    if (!args) {
      ADD_FAILURE() << args.error().message();
      return 0;
    }
    // Finds the song's own argument and steps back one to its -i, because FFmpeg applies -f to the
    // input that follows it. The insert invalidates the iterator, so it isn't used again.
    auto music = std::find(args->begin(), args->end(), o.audioPath);
    args->insert(music - 1, {"-f", "lavfi"});
    const std::string peakFile = m_out.file(name + ".rss");
    // GNU time writes the peak resident size of its child in KiB (%M) to the file, apart from
    // FFmpeg's own messages on stderr.
    Args command = {"-o", peakFile, "-f", "%M", "/usr/bin/ffmpeg", "-nostdin", "-nostats"};
    command.insert(command.end(), args->begin(), args->end());
    auto r = execCommand("/usr/bin/time", command).run();
    EXPECT_TRUE(r.has_value() && r->exitCode == 0) << (r ? r->stderrText : r.error().message());
    EXPECT_NEAR(probeDuration(m_out.file(name)), s_voice.length, 0.2);
    return std::stol(readAll(peakFile));
  };
  const long shortSong = peakKiB(20, "short-song.mp4");
  const long longSong = peakKiB(3 * 3600, "long-song.mp4");
  std::printf("[ memory ] 20 s song: %ld KiB, 3 h song: %ld KiB\n", shortSong, longSong);
  // Allows 16 MiB of noise. Three hours of mono 16-bit sound at 44100 Hz is 10800 * 44100 * 2
  // bytes, over 900 MiB, so a filter that held the song in memory would go far past it.
  EXPECT_LT(longSong, shortSong + 16 * 1024);
}

}  // namespace
}  // namespace rv
