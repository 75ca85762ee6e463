// Transcription against the real recogniser and the tiny model, on speech
// made with espeak-ng at known times.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/hash.h"
#include "speech/convert.h"
#include "speech/transcriber.h"
#include "support/test_paths.h"
#include "speech_fixtures.h"

namespace rv::testsupport {
namespace {

namespace fs = std::filesystem;

const char* kSentence = "the quick brown fox jumps over the lazy dog";
const char* kSecond = "please bring your umbrella tomorrow morning";

// The model, its name and the thread count stay fixed; tests vary the input and language and
// change other fields on the returned copy. A language of "auto" asks for detection, while the
// default "en" leaves nothing to detect.
speech::TranscribeOptions optionsFor(const std::string& input, const std::string& language = "en") {
  speech::TranscribeOptions o;
  o.ffmpeg = "/usr/bin/ffmpeg";
  o.input = input;
  o.modelPath = tinyModel();
  o.modelName = "tiny";
  o.language = language;
  // One thread: ctest runs several tests on each processor, and the
  // recogniser's threads wait for each other by spinning.
  o.threads = 1;
  return o;
}

// The defaults for the two error figures lie outside the tests' limits, so a Score that was never
// filled in fails them.
struct Score {
  double wer = 1;
  double medianStartError = 99;
  // One absolute error in seconds for each matched word, in spoken order, so its size is also the
  // number of words matched.
  std::vector<double> startErrors;
  // An index into the spoken words. It stays 0 when nothing matched, so check that startErrors is
  // not empty before relying on it.
  size_t firstMatched = 0;  // the first spoken word that was recognised
};

// Matches each spoken word to the recognised word with the same text, in
// order, and measures how far its start is from the true start.
Score score(const std::vector<SpokenWord>& truth, const speech::Transcript& t) {
  std::vector<std::string> ref, hyp;
  for (auto& w : truth) ref.push_back(normalWord(w.text));
  // Entries that normalise to nothing are dropped here, otherwise each would count as a wrongly
  // inserted word in the error rate.
  for (auto& w : t.words)
    if (!normalWord(w.text).empty()) hyp.push_back(normalWord(w.text));
  Score s;
  s.wer = wordErrorRate(ref, hyp);
  // The first recognised word not yet used up by a match. A spoken word that finds no match leaves
  // it where it is, so one missed word does not cost the words after it.
  size_t j = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    const auto& w = truth[i];
    // A spoken word is looked for among the next few recognised words only.
    for (size_t k = j; k < t.words.size() && k < j + 4; ++k) {
      // The short window protects against repeated words. If the opening "the" of kSentence is
      // missed, the recognised words are quick(0) brown(1) fox(2) jumps(3) over(4) the(5). The
      // search covers 0 to 3 and finds nothing, so "quick" can still match at 0. An unlimited
      // search would take the second "the" at 5 and lose the five words before it.
      if (normalWord(t.words[k].text) == normalWord(w.text)) {
        if (s.startErrors.empty()) s.firstMatched = i;
        s.startErrors.push_back(std::abs(t.words[k].start - w.start));
        // Moving past the match keeps the pairs in order and lets a recognised word be used only
        // once.
        j = k + 1;
        break;
      }
    }
  }
  s.medianStartError = median(s.startErrors);
  return s;
}

// Keeps the measured figures of a run, in a file and on the console, before the limits are
// checked, so they are there when a limit fails. It asserts nothing itself.
void report(const std::string& name, const Score& s) {
  std::ofstream out(std::string(testpaths::kReportDir) + "/espeak-" + name + ".txt");
  out << "wer " << s.wer << "\nmedian_word_start_error_s " << s.medianStartError << "\nmatched "
      << s.startErrors.size() << "\n";
  std::cout << name << ": WER " << s.wer << ", median word start error " << s.medianStartError << " s over "
            << s.startErrors.size() << " words\n";
}

struct Case {
  const char* name;
  double lead;      // silence before the first word
  bool music;       // a quiet melody under the speech
  bool video;       // inside an MP4 with a picture
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SpokenCase : public ::testing::TestWithParam<Case> {};

TEST_P(SpokenCase, WordsAndTheirStartsFollowTheSpeech) {
  const Case c = GetParam();
  ASSERT_FALSE(tinyModel().empty());
  TempDir dir;
  std::string raw = dir.file("speech.raw");
  // The returned times are used as the truth unchanged, so they have to include the lead.
  auto first = speak(dir, kSentence, raw, c.lead);
  ASSERT_FALSE(first.empty());
  std::string raw2 = dir.file("speech2.raw");
  // The second sentence starts 1.2 s after the first ends.
  double secondAt = first.back().end + 1.2;
  auto second = speak(dir, kSecond, raw2, 0);
  ASSERT_FALSE(second.empty());
  // The second sentence is spoken with no lead, so its times count from its own start and are
  // moved to its place in the mix. The comma keeps both additions inside the loop.
  for (auto& w : second) w.start += secondAt, w.end += secondAt;
  std::vector<SpokenWord> truth = first;
  truth.insert(truth.end(), second.begin(), second.end());

  std::string input = dir.file(c.video ? "talk.mp4" : "talk.wav");
  std::vector<std::string> args = {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", raw,
                                   "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", raw2};
  // adelay takes whole milliseconds, so a start of 4.2345 s becomes 4234 and the audio is less
  // than 1 ms away from the truth. normalize=0 stops amix from lowering the level of each input.
  std::string mix = "[1]adelay=" + std::to_string(int(secondAt * 1000)) + ":all=1[b];[0][b]amix=inputs=2:duration=longest:normalize=0";
  if (c.music) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=220:duration=15,volume=0.05"});
    mix = "[1]adelay=" + std::to_string(int(secondAt * 1000)) +
          ":all=1[b];[0][b][2]amix=inputs=3:duration=first:normalize=0";
    // With duration=shortest the mix stops at the first input to end. The 6 s of padding keep the
    // first sentence's input open while the second is spoken; unpadded, it would end the mix
    // early.
    mix = "[1]adelay=" + std::to_string(int(secondAt * 1000)) +
          ":all=1[b];[0]apad=pad_dur=6[a];[a][b][2]amix=inputs=3:duration=shortest:normalize=0";
  }
  if (c.video) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=10:d=14"});
    // The picture is the last input added, so it is number 2 after the two sentences, or 3 when
    // the melody came before it. Mapping it by hand turns off automatic selection, so the mixed
    // audio needs a label and a map too. The picture has a fixed length, and -shortest ends the
    // file with the shorter stream.
    args.insert(args.end(), {"-filter_complex", mix + "[aout]", "-map", "[aout]", "-map",
                             std::to_string(c.music ? 3 : 2) + ":v", "-c:v", "libx264", "-c:a", "aac", "-shortest"});
  } else {
    args.insert(args.end(), {"-filter_complex", mix});
  }
  // The output path goes last because ffmpeg applies options to the file that follows them.
  args.push_back(input);
  ffmpegMake(args);

  std::vector<double> fractions;
  // Detection is left on here, which is what gives the language check below its meaning.
  auto got = speech::transcribe(optionsFor(input, "auto"), Context::background(),
                                [&](const speech::TranscribeProgress& p) { fractions.push_back(p.fraction); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->language, "en");
  EXPECT_EQ(got->model, "tiny");
  Score s = score(truth, *got);
  report(c.name, s);
  EXPECT_LE(s.wer, c.music ? 0.35 : 0.25);
  // A good median over a handful of words would prove little, so enough words must match. The two
  // sentences have 9 and 6 words, so 15 * 2 / 3 asks for at least 10.
  EXPECT_GE(s.startErrors.size(), truth.size() * 2 / 3);
  EXPECT_LE(s.medianStartError, 0.3);
  // The leading silence moves the first word.
  ASSERT_FALSE(s.startErrors.empty());
  // One of the first two spoken words must be heard, so that the next check measures the opening
  // of the speech. A transcript that ignored the 2.5 s lead of late_start would be about that far
  // off.
  EXPECT_LE(s.firstMatched, 1u);
  EXPECT_LE(s.startErrors.front(), 0.4);
  // Words are in order and have a length.
  for (size_t i = 0; i < got->words.size(); ++i) {
    EXPECT_LE(got->words[i].start, got->words[i].end);
    if (i > 0) {
      // Only the starts are compared, so a word may still overlap the next one.
      EXPECT_LE(got->words[i - 1].start, got->words[i].start);
    }
  }
  ASSERT_FALSE(got->segments.empty());
  EXPECT_NE(got->segments.front().text.find("brown fox"), std::string::npos) << got->segments.front().text;
  // Segments refer to words by index and count; the last one must reach exactly to the end of the
  // word list.
  EXPECT_EQ(got->segments.back().firstWord + got->segments.back().wordCount, int(got->words.size()));
  ASSERT_FALSE(fractions.empty());
  // Progress may repeat a value but must not go back, and it has to finish at exactly 1.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Espeak, SpokenCase,
                         ::testing::Values(Case{"clean", 0.3, false, false}, Case{"late_start", 2.5, false, false},
                                           Case{"with_music", 1.0, true, false}, Case{"in_video", 1.0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Transcriber, ARecordingLongerThanOneWindowIsHeardToTheEnd) {
  ASSERT_FALSE(tinyModel().empty());
  TempDir dir;
  // Four sentences 11 s apart, about 37 s in all: past the recogniser's
  // 30-second window.
  const char* sentences[] = {kSentence, kSecond, "we will meet at the station after lunch",
                             "thank you for watching and see you next time"};
  std::vector<SpokenWord> truth;
  std::vector<int16_t> all;
  int k = 0;
  for (const char* s : sentences) {
    std::string raw = dir.file("s" + std::to_string(k) + ".raw");
    auto words = speak(dir, s, raw, 0);
    auto samples = readRaw(raw);
    // The sentences start at 1, 12, 23 and 34 s. The increment belongs here, after k has named the
    // raw file.
    const double at = 1.0 + 11.0 * k++;
    // Fills the gap with silence up to the start, for example to 192000 samples for the sentence
    // at 12 s. A sentence must end before the next start, or resize would cut its tail off.
    all.resize(size_t(at * 16000), 0);
    all.insert(all.end(), samples.begin(), samples.end());
    for (auto w : words) truth.push_back({w.text, w.start + at, w.end + at});
  }
  writeText(dir.file("long.raw"), std::string(reinterpret_cast<const char*>(all.data()), all.size() * 2));
  ffmpegMake({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", dir.file("long.raw"), dir.file("long.flac")});
  auto got = speech::transcribe(optionsFor(dir.file("long.flac")), Context::background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  Score s = score(truth, *got);
  report("long", s);
  EXPECT_LE(s.wer, 0.25);
  EXPECT_LE(s.medianStartError, 0.3);
  ASSERT_FALSE(got->words.empty());
  // The last sentence starts at 34 s, so a transcript that stopped at the 30-second window would
  // miss this by more than the tolerance.
  EXPECT_NEAR(got->words.back().end, truth.back().end, 1.0);
  EXPECT_NEAR(got->duration, double(all.size()) / 16000, 0.1);
}

TEST(Transcriber, NoSpeechGivesNoWords) {
  ASSERT_FALSE(tinyModel().empty());
  TempDir dir;
  // Silence, a steady tone and a melody. The melody steps through 220, 330, 440 and 550 Hz, three
  // notes a second, while its loudness swings between 0.2 and 1 times the base level, so it varies
  // somewhat as speech does.
  struct Quiet {
    const char* name;
    const char* source;
  } cases[] = {{"silence.wav", "anullsrc=r=16000:cl=mono:d=6"},
               {"tones.wav", "sine=frequency=330:duration=6,volume=0.3"},
               {"melody.wav", "aevalsrc='0.3*sin(2*PI*t*(220+110*mod(floor(t*3),4)))*(0.6+0.4*sin(2*PI*3*t)):s=16000:d=6'"}};
  for (auto& c : cases) {
    ffmpegMake({"-f", "lavfi", "-i", c.source, dir.file(c.name)});
    auto got = speech::transcribe(optionsFor(dir.file(c.name)), Context::background());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_TRUE(got->words.empty()) << c.name << ": " << (got->words.empty() ? "" : got->words[0].text);
    EXPECT_NEAR(got->duration, 6, 0.1) << c.name;
  }
}

TEST(Transcriber, CancelEndsTheJobAtEveryStage) {
  ASSERT_FALSE(tinyModel().empty());
  TempDir dir;
  auto truth = speak(dir, kSentence, dir.file("s.raw"), 0.5);
  ffmpegMake({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", dir.file("s.raw"), dir.file("s.wav")});
  for (const char* stage : {"loading", "transcribing"}) {
    // Each stage needs a new context, since a cancelled one stays cancelled. Cancelling from the
    // progress callback hits the stage exactly, with no timing involved. If a stage is never
    // reported nothing is cancelled, the job succeeds and the test fails.
    Context ctx = Context::withCancel(Context::background());
    auto got = speech::transcribe(optionsFor(dir.file("s.wav")), ctx, [&](const speech::TranscribeProgress& p) {
      if (p.stage == stage) ctx.cancel();
    });
    ASSERT_FALSE(got.has_value()) << stage;
    EXPECT_TRUE(got.error().is(ErrorCode::Cancelled)) << stage << ": " << got.error().message();
  }
}

TEST(Transcriber, BadInputsAreRefusedWithASentence) {
  ASSERT_FALSE(tinyModel().empty());
  TempDir dir;
  ffmpegMake({"-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-c:v", "libx264", dir.file("silent.mp4")});
  writeText(dir.file("junk.wav"), "this is not audio");
  auto noAudio = speech::transcribe(optionsFor(dir.file("silent.mp4")), Context::background());
  ASSERT_FALSE(noAudio.has_value());
  EXPECT_EQ(noAudio.error().message(), "silent.mp4 has no audio track");
  auto junk = speech::transcribe(optionsFor(dir.file("junk.wav")), Context::background());
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message(), "could not read the audio of junk.wav");
  // This input is unreadable as well, yet the language error is expected, so the language has to
  // be checked before the audio is read.
  auto lang = speech::transcribe(optionsFor(dir.file("junk.wav"), "xx-nope"), Context::background());
  ASSERT_FALSE(lang.has_value());
  EXPECT_EQ(lang.error().message(), "the language \"xx-nope\" is not one the model knows");
}

TEST(Models, ADamagedModelIsRefusedAndNeverCrashes) {
  ASSERT_FALSE(tinyModel().empty());
  TempDir dir;
  std::string good = readAll(tinyModel());
  // Damaged after it was made: its recorded digest no longer matches.
  std::string flipped = good;
  // Changes one byte in the middle and leaves the size and the beginning as they were, so the
  // digest is what gives the damage away.
  flipped[flipped.size() / 2] ^= 0x55;
  writeText(dir.file("ggml-tiny.bin"), flipped);
  writeText(dir.file("ggml-tiny.bin.sha256"), readAll(tinyModel() + ".sha256"));
  auto refused = speech::verifyModel(dir.file("ggml-tiny.bin"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the model file ggml-tiny.bin is damaged: download the model again");
  // The intact one passes with its digest.
  auto ok = speech::verifyModel(tinyModel());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, sha256Hex(good));
  // A user's file cut short (no recorded digest) fails to load, cleanly.
  writeText(dir.file("cut.bin"), good.substr(0, good.size() / 3));
  // With no .sha256 file beside it there is nothing to compare, and the first third still begins
  // like a model, so verification accepts it. The failure is expected later, when transcribe loads
  // it.
  ASSERT_TRUE(speech::verifyModel(dir.file("cut.bin")).has_value());
  TempDir audio;
  ffmpegMake({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=1", audio.file("a.wav")});
  auto o = optionsFor(audio.file("a.wav"));
  o.modelPath = dir.file("cut.bin");
  auto cut = speech::transcribe(o, Context::background());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "the model file " + dir.file("cut.bin") + " could not be loaded");
  // Not a model at all.
  writeText(dir.file("text.bin"), "hello");
  auto text = speech::verifyModel(dir.file("text.bin"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "the model file " + dir.file("text.bin") + " is not a speech model");
}

TEST(Convert, MelFiltersAreWhispersTriangles) {
  auto f = speech::whisperMelFilters(80);
  ASSERT_EQ(f.size(), 80u * 201u);
  // Each filter is a triangle: positive on a run of bins, zero elsewhere,
  // and the filters move up in frequency.
  int lastPeak = -1;
  for (int m = 0; m < 80; ++m) {
    // The filters lie one after another, 201 bins each, so the peak is counted from the start of
    // its own row.
    int peak = int(std::max_element(f.begin() + m * 201, f.begin() + (m + 1) * 201) - (f.begin() + m * 201));
    EXPECT_GT(f[m * 201 + peak], 0.0f) << m;
    // Neighbouring filters may peak in the same bin, so equal peaks are allowed and only a step
    // down fails.
    EXPECT_GE(peak, lastPeak) << m;
    lastPeak = peak;
  }
}

TEST(Convert, MissingFilesAreNamed) {
  TempDir dir;
  auto got = speech::convertCheckpoint(dir.path().string(), dir.file("out.bin"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the model folder has no config.json");
  // A refused conversion must not leave an output file that could be taken for a model.
  EXPECT_FALSE(fs::exists(dir.file("out.bin")));
}

}  // namespace
}  // namespace rv::testsupport
