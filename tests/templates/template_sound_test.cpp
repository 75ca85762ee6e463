// The sound of the templates with Debian's FFmpeg and a voice spoken by
// espeak-ng: an Animated Caption over a video keeps the video's voice and
// lays a music bed under it (trimmed, levelled, faded, looped or followed by
// silence, ducked under the voice, brought to the loudness target), the
// waveform's sound and the slideshow's song fade in and out, the receipt
// records the sound, bad values are refused, and a request without the new
// fields renders exactly what it did before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provenance/provenance.h"
#include "support/sound.h"
#include "template_test_support.h"
#include "templates/compile.h"
#include "templates/template_service.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using testsupport::rmsLevel;

// The spoken video, music beds, silent video and tone are made once for the whole suite and shared
// through statics, while each test gets its own folder and its own template rig. Tests must only
// read the shared inputs, since a change to one would reach the tests that run later.
class TemplateSound : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_in = new tpltest::TempDir();
    s_voice = testsupport::makeSpokenVideo(*s_in, "160x90");
    testsupport::makeMusicBed(s_in->file("song.wav"), 60);
    testsupport::makeMusicBed(s_in->file("short.wav"), 2);
    tpltest::makeVideo(s_in->file("silent.mp4"), 160, 90, 2, false);
    tpltest::makeTone(s_in->file("tone.wav"), 3);
  }
  // The shared folder is held by a raw pointer so that it is released here, at the end of the
  // suite, and not during static destruction at program exit. Paths from in() are valid only
  // between the two suite hooks.
  static void TearDownTestSuite() {
    delete s_in;
    s_in = nullptr;
  }
  static std::string in(const std::string& name) { return s_in->file(name); }

  void SetUp() override {
    m_rig.start(m_dir);
    // A fatal assertion inside a helper returns from that helper alone, so SetUp has to ask
    // whether start() failed before it takes the service. After such a failure GoogleTest skips
    // the test body, so the null m_service is not used.
    if (!HasFatalFailure()) m_service = &m_rig.service();
  }

  // A caption over the spoken video with `music` under it; the video's length.
  static RenderRequest caption(Json props, const std::string& music = in("song.wav")) {
    RenderRequest r;
    r.templateId = "AnimatedCaption";
    // props arrives by value, so adding the caption text here leaves the caller's JSON untouched.
    // A caption key passed in by a test would be overwritten.
    props["caption"] = "Music";
    r.props = std::move(props);
    r.assets = {{"videoPath", s_voice.video}};
    // An empty music path leaves the audioPath asset out altogether, which gives a caption over
    // the video with no bed.
    if (!music.empty()) r.assets["audioPath"] = music;
    r.width = 160, r.height = 90, r.fps = 30;
    r.quality = "fast";
    return r;
  }
  static Json receiptSound(const std::string& output) {
    auto receipt = provenance::parseMediaReceipt(tpltest::readAll(output + ".provenance.json"));
    // This is a non-fatal check because ASSERT macros need a void function. An unreadable receipt
    // marks the test as failed and the caller gets a null Json.
    EXPECT_TRUE(receipt.has_value());
    return receipt ? receipt->sound : Json();
  }

  static tpltest::TempDir* s_in;
  static testsupport::SpokenVideo s_voice;
  tpltest::TempDir m_dir;
  tpltest::TemplateRig m_rig;
  TemplateService* m_service = nullptr;
};
tpltest::TempDir* TemplateSound::s_in = nullptr;
testsupport::SpokenVideo TemplateSound::s_voice;

// Renders the same bed twice, ducked and not ducked, and compares the music's level during speech
// with its level between phrases. The unducked run is the control: it shows that a dip in the
// first run comes from the ducking and not from the bed itself.
TEST_F(TemplateSound, CaptionMusicDipsUnderTheVideosVoiceAndComesBackBetweenPhrases) {
  const auto& v = s_voice;
  // The voice at level 0: the output is the ducked music alone (the key is
  // the voice before its level), the stem the measurement needs.
  struct Case {
    double ducking;
    double minDip, maxDip;  // dB between phrases minus during speech
  };
  // At ducking 0.8 the music must drop by at least 8 dB under speech. At 0 the two levels may
  // differ by no more than 1.5 dB either way.
  for (Case c : {Case{0.8, 8, 60}, Case{0, -1.5, 1.5}}) {
    SCOPED_TRACE(fmt::format("ducking {}", c.ducking));
    RenderRequest r = caption({{"keepOriginal", true}, {"originalVolume", 0}, {"ducking", c.ducking}});
    r.outputName = fmt::format("duck{}.mp4", c.ducking * 10);
    auto out = m_service->Render(r);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NEAR(testsupport::wavSeconds(*out), v.length, 0.2) << "the video's length, not the song's";
    testsupport::expectDipUnderSpeech(*out, v, c.minDip, c.maxDip);
    const Json sound = receiptSound(*out);
    // The size is asserted before indexing because reading past the end of a const JSON array is
    // undefined. A voice at level 0 still counts as an input, as it drives the ducking, so two
    // entries are expected.
    ASSERT_EQ(sound["inputs"].size(), 2u);
    EXPECT_EQ(sound["inputs"][0]["role"], "original");
    EXPECT_DOUBLE_EQ(sound["inputs"][0]["level"].get<double>(), 0);
    EXPECT_EQ(sound["inputs"][1]["role"], "music");
    EXPECT_DOUBLE_EQ(sound["ducking"].get<double>(), c.ducking);
  }
}

TEST_F(TemplateSound, CaptionMusicFadesFromAndToSilenceAndLoopsOrFallsSilent) {
  const auto& v = s_voice;
  struct Case {
    const char* fill;
    bool keepOriginal;
    bool soundsLate;  // the 2 s music is heard 4 s into the video
  };
  // The looped bed must still be heard at 4 s although it lasts 2 s, and the one followed by
  // silence must not. The third case repeats the loop with the video's voice kept at level 0, so
  // the filling is checked with a second input in the mix too.
  for (Case c : {Case{"loop", false, true}, Case{"silence", false, false}, Case{"loop", true, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.fill, c.keepOriginal ? "with the voice at 0" : "alone"));
    RenderRequest r = caption({{"musicFill", c.fill}, {"keepOriginal", c.keepOriginal}, {"originalVolume", 0},
                               {"fadeIn", 0.5}, {"fadeOut", 0.5}},
                              in("short.wav"));
    // The fill alone would not do as a name, since "loop" occurs twice in the table. Adding
    // keepOriginal keeps those two outputs apart.
    r.outputName = fmt::format("fill-{}-{}.mp4", c.fill, c.keepOriginal);
    auto out = m_service->Render(r);
    ASSERT_TRUE(out) << out.error().message();
    testsupport::expectShortBedFaded(*out, v, c.soundsLate);
    // The music is the last input whether or not the original voice comes before it, so back()
    // finds it in all three cases.
    EXPECT_EQ(receiptSound(*out)["inputs"].back()["fill"], c.fill);
  }
}

// Boosts the voice to 1.5 so the mix does not start out at the target, then checks the finished
// file: within 1 LU of -14 LUFS, and a true peak of at most -1 dBTP. It also checks that the
// receipt describes the trim, levels, fade and ducking that were asked for.
TEST_F(TemplateSound, TheCaptionsMixReachesTheLoudnessTargetUnderTheCeiling) {
  RenderRequest r = caption({{"keepOriginal", true}, {"originalVolume", 1.5}, {"musicVolume", 0.8}, {"ducking", 0.8},
                             {"musicStart", 5}, {"musicEnd", 30}, {"fadeOut", 1}, {"loudness", "social"}});
  auto out = m_service->Render(r);
  ASSERT_TRUE(out) << out.error().message();
  const testsupport::Loudness got = testsupport::measureLoudness(*out);
  std::printf("[ caption mix loudness ] I %.2f LUFS, true peak %.2f dBTP\n", got.integrated, got.truePeak);
  EXPECT_NEAR(got.integrated, -14, 1.0);
  EXPECT_LE(got.truePeak, -1.0);
  const double length = testsupport::wavSeconds(*out);
  // Measures only the last 15 ms, where the 1 s fade-out has almost reached its end.
  EXPECT_LT(rmsLevel(*out, length - 0.015, length), -45) << "the fade-out ends in silence";

  // The receipt is parsed here rather than through receiptSound() because the operation text and
  // the source list are needed as well as the sound.
  auto receipt = provenance::parseMediaReceipt(tpltest::readAll(*out + ".provenance.json"));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_THAT(receipt->operation, ::testing::HasSubstr("loudness normalised (EBU R128, two passes) to -14 LUFS (social)"));
  const Json& sound = receipt->sound;
  ASSERT_TRUE(sound.is_object()) << "the receipt records the sound";
  EXPECT_DOUBLE_EQ(sound["ducking"].get<double>(), 0.8);
  ASSERT_EQ(sound["inputs"].size(), 2u);
  const Json& original = sound["inputs"][0];
  const Json& music = sound["inputs"][1];
  EXPECT_EQ(original["role"], "original");
  // "source" is an index into the receipt's list of sources, not a position among the sound
  // inputs. The music is sound input 1 but source 2, because the caption list is archived between
  // the video and the music.
  EXPECT_EQ(original["source"], 0);
  EXPECT_DOUBLE_EQ(original["level"].get<double>(), 1.5);
  EXPECT_EQ(music["role"], "music");
  // The archived inputs: the video, the caption list, the music.
  EXPECT_EQ(music["source"], 2);
  EXPECT_EQ(receipt->sources.at(music["source"].get<size_t>()).file.ends_with(".wav"), true);
  EXPECT_DOUBLE_EQ(music["level"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(music["start"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(music["end"].get<double>(), 30);
  // The length follows from the trim: 30 - 5 = 25 s.
  EXPECT_DOUBLE_EQ(music["length"].get<double>(), 25);
  EXPECT_DOUBLE_EQ(music["fade_out"].get<double>(), 1);
  // The request sets no musicFill, so this also pins "loop" as the default.
  EXPECT_EQ(music["fill"], "loop");
}

TEST_F(TemplateSound, TheExactFrameOfACaptionWithAMusicBedIsDrawn) {
  // The preview has no sound: the mix is the render's alone.
  RenderRequest r = caption({{"keepOriginal", true}, {"ducking", 0.8}, {"musicStart", 2}, {"musicFill", "silence"}});
  for (double at : {0.0, 5.0}) {
    auto frame = m_service->PreviewFrame(r, at);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_TRUE(frame->starts_with("data:image/png;base64,"));
  }
}

TEST_F(TemplateSound, SeveralFormatsInOneRunEachGetTheMix) {
  RenderRequest r = caption({{"keepOriginal", true}, {"originalVolume", 0}, {"ducking", 0.8}, {"fadeIn", 0.5}});
  // 90 frames at 30 fps make 3 s of output.
  r.durationInFrames = 90;
  r.formats = {"tiktok", "x"};
  r.outputName = "formats.mp4";
  auto out = m_service->RenderFormats(r);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->outputs.size(), 2u);
  for (const auto& output : out->outputs) {
    SCOPED_TRACE(output);
    // The first 20 ms lie at the very start of the 0.5 s fade. The next window, 0.7 to 0.95 s,
    // begins after the fade is over and ends before the voice, so neither the fade nor the ducking
    // lowers it.
    EXPECT_LT(rmsLevel(output, 0, 0.02), -45) << "faded in";
    EXPECT_GT(rmsLevel(output, 0.7, 0.95), -30) << "the music before the voice";
    EXPECT_EQ(receiptSound(output)["inputs"].size(), 2u);
  }
}

TEST_F(TemplateSound, TheWaveformsAndTheSlideshowsSoundFadesInAndOut) {
  tpltest::makeImage(m_dir.file("photo.png"), 160, 90);
  RenderRequest waveform;
  waveform.templateId = "WaveformVisualizer";
  waveform.assets = {{"audioPath", in("tone.wav")}};
  RenderRequest slideshow;
  slideshow.templateId = "KenBurnsSlideshow";
  slideshow.assets = {{"images.0", m_dir.file("photo.png")}, {"audioPath", in("tone.wav")}};
  for (RenderRequest r : {waveform, slideshow}) {
    SCOPED_TRACE(r.templateId);
    r.props = {{"fadeIn", 0.5}, {"fadeOut", 0.5}};
    // 60 frames at 30 fps make 2 s, so the fades cover 0 to 0.5 s and 1.5 to 2 s. The window from
    // 0.8 to 1.2 s lies between them, at full level, and the last check reads the final 20 ms.
    r.width = 160, r.height = 90, r.fps = 30, r.durationInFrames = 60;
    r.quality = "fast";
    auto out = m_service->Render(r);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_LT(rmsLevel(*out, 0, 0.02), -45) << "from silence";
    EXPECT_GT(rmsLevel(*out, 0.8, 1.2), -24) << "the tone";
    EXPECT_LT(rmsLevel(*out, 1.98, 2.0), -45) << "to silence";
    const Json sound = receiptSound(*out);
    ASSERT_EQ(sound["inputs"].size(), 1u);
    EXPECT_DOUBLE_EQ(sound["inputs"][0]["fade_in"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(sound["inputs"][0]["fade_out"].get<double>(), 0.5);
  }
}

// Pairs each older request with a copy that spells out the new fields at values that should have
// no effect. The two are compared first as compiled FFmpeg arguments, then as rendered files and
// receipts.
TEST_F(TemplateSound, RequestsWithoutTheNewFieldsRenderWhatTheyDidBefore) {
  RenderRequest waveform;
  waveform.templateId = "WaveformVisualizer";
  waveform.assets = {{"audioPath", in("tone.wav")}};
  waveform.width = 160, waveform.height = 90, waveform.fps = 30, waveform.durationInFrames = 30;
  waveform.quality = "fast";
  struct Case {
    std::string what;
    RenderRequest old;
    Json off;  // the new fields at values that change nothing
  };
  RenderRequest overVideo = caption(Json::object(), "");
  tpltest::makeImage(m_dir.file("photo.png"), 160, 90);
  RenderRequest slideshow = waveform;
  slideshow.templateId = "KenBurnsSlideshow";
  slideshow.assets = {{"images.0", m_dir.file("photo.png")}, {"audioPath", in("tone.wav")}};
  slideshow.props = {{"fitToSong", "song"}};
  // Some of these values are not zero but have nothing to act on: with keepOriginal false,
  // originalVolume 0.3 and ducking 0.5 must not change the music. The second case has no music, so
  // there keepOriginal false must still leave the video's own sound as it was.
  const std::vector<Case> cases = {
      {"caption with music",
       caption(Json::object()),
       {{"keepOriginal", false}, {"originalVolume", 0.3}, {"musicVolume", 1}, {"musicStart", 0}, {"musicEnd", 0},
        {"fadeIn", 0}, {"fadeOut", 0}, {"musicFill", "loop"}, {"ducking", 0.5}}},
      {"caption over the video's own sound", overVideo, {{"keepOriginal", false}, {"originalVolume", 1}, {"ducking", 0}}},
      {"waveform", waveform, {{"fadeIn", 0}, {"fadeOut", 0}}},
      {"slideshow fitted to its song", slideshow, {{"fadeIn", 0}, {"fadeOut", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderRequest a = c.old, b = c.old;
    // The case's index is found from its address, giving old0.mp4, old1.mp4 and so on. This works
    // only while c is a reference into the vector; a copy would have an unrelated address.
    a.outputName = fmt::format("old{}.mp4", &c - cases.data());
    b.outputName = fmt::format("off{}.mp4", &c - cases.data());
    // The waveform request never sets props, so they are made an object before the keys are added.
    if (!b.props.is_object()) b.props = Json::object();
    for (const auto& [key, value] : c.off.items()) b.props[key] = value;
    // The same FFmpeg arguments, but for the output's name.
    auto planA = templates::validateRequest(a, m_dir.file("plan")), planB = templates::validateRequest(b, m_dir.file("plan"));
    ASSERT_TRUE(planA && planB);
    auto compiledA = templates::compile(*planA), compiledB = templates::compile(*planB);
    ASSERT_TRUE(compiledA && compiledB);
    // The last argument is the output's name, which differs between the two requests by design, so
    // it is dropped from both lists.
    std::vector<std::string> argsA(compiledA->args.begin(), compiledA->args.end() - 1);
    std::vector<std::string> argsB(compiledB->args.begin(), compiledB->args.end() - 1);
    // The drawn captions' folder differs from run to run.
    for (auto* args : {&argsA, &argsB})
      for (auto& x : *args)
        if (x.find("reelvane-caption-") != std::string::npos) x = "CAPTIONS";
    EXPECT_EQ(argsA, argsB);
    // Fields at these values must not switch the mix on at all; an equal-sounding mix would not be
    // enough.
    EXPECT_FALSE(compiledB->mix.has_value());
    EXPECT_EQ(compiledA->audioFilter, compiledB->audioFilter);
    EXPECT_EQ(compiledA->sound, compiledB->sound);
    // compile() is called directly here, so the test runs the cleanup itself, once the arguments
    // have been compared. The callback may be empty, hence the check.
    if (compiledA->cleanup) compiledA->cleanup();
    if (compiledB->cleanup) compiledB->cleanup();

    auto outA = m_service->Render(a);
    ASSERT_TRUE(outA) << outA.error().message();
    auto outB = m_service->Render(b);
    ASSERT_TRUE(outB) << outB.error().message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole video files, as
    // EXPECT_EQ would.
    EXPECT_TRUE(tpltest::readAll(*outA) == tpltest::readAll(*outB)) << "the same bytes";
    EXPECT_EQ(receiptSound(*outA), receiptSound(*outB));
  }
}

// Each request must fail with exactly the given message, so a change of wording has to be made
// here too.
TEST_F(TemplateSound, BadSoundRequestsAreRefusedPlainly) {
  struct Case {
    std::string what;
    RenderRequest req;
    std::string message;
  };
  RenderRequest waveform;
  waveform.templateId = "WaveformVisualizer";
  waveform.assets = {{"audioPath", in("tone.wav")}};
  waveform.props = {{"fadeOut", 4000}};
  RenderRequest noVideo = caption({{"keepOriginal", true}});
  noVideo.assets.erase("videoPath");
  RenderRequest silent = caption({{"keepOriginal", true}, {"ducking", 0.5}});
  silent.assets["videoPath"] = in("silent.mp4");
  // An end equal to the start is refused at 5 and 5, yet 0 and 0 is accepted in the test above, so
  // a musicEnd of 0 does not count as a trim point. Ducking given as the text "0.5" is refused
  // although the number would be in range.
  const std::vector<Case> cases = {
      {"music too loud", caption({{"musicVolume", 4.5}}), "musicVolume must be between 0 and 4"},
      {"voice below zero", caption({{"originalVolume", -1}}), "originalVolume must be between 0 and 4"},
      {"ducking beyond all", caption({{"ducking", 1.5}}), "ducking must be between 0 and 1"},
      {"ducking as text", caption({{"ducking", "0.5"}}), "ducking must be between 0 and 1"},
      {"unknown fill", caption({{"musicFill", "repeat"}}), "musicFill must be one of loop, silence"},
      {"negative fade", caption({{"fadeIn", -1}}), "fadeIn must be between 0 and 3600"},
      {"end before start", caption({{"musicStart", 5}, {"musicEnd", 5}}), "musicEnd must be after musicStart"},
      {"keep as text", caption({{"keepOriginal", "yes"}}), "keepOriginal must be a boolean"},
      {"keep without a video", noVideo, "Keep original sound needs a video — add one, or turn it off"},
      {"keep a silent video", silent,
       "silent.mp4 has no sound of its own to keep — turn off \"Keep original sound\", or choose a video with sound"},
      {"waveform fade too long", waveform, "fadeOut must be between 0 and 3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = m_service->Render(c.req);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // The folder may be missing or present but empty. The existence check comes first because
  // is_empty() throws on a path that does not exist.
  EXPECT_FALSE(fs::exists(m_dir.file("out")) && !fs::is_empty(m_dir.file("out"))) << "nothing was rendered";
}

}  // namespace
}  // namespace rv
