// The SRT and WebVTT writer, read back by the project's own subtitle parser.
#include <gtest/gtest.h>

#include "speech/subtitle_writer.h"
#include "templates/subtitles.h"

namespace rv::testsupport {
namespace {

// Two sentences with a pause of 2.1 s between them. A segment's last two numbers are its first
// word and its word count, so the second begins at word 3. "A&B" and "<tags>" hold characters that
// subtitle markup uses, which the read-back test needs.
speech::Transcript sample() {
  speech::Transcript t;
  t.language = "en";
  t.words = {{"Hello", 0.50, 0.90, 1}, {"there,", 0.95, 1.30, 1}, {"friend.", 1.40, 1.90, 1},
             {"A&B", 4.00, 4.40, 1},   {"<tags>", 4.50, 5.00, 1}, {"stay", 5.10, 5.40, 1}};
  t.segments = {{"Hello there, friend.", 0.5, 1.9, 0, 3}, {"A&B <tags> stay", 4.0, 5.4, 3, 3}};
  return t;
}

TEST(SubtitleWriter, CaptionsBreakAtSentencesPausesAndLimits) {
  auto caps = speech::captionsFromTranscript(sample());
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(speech::captionText(caps[0]), "Hello there, friend.");
  EXPECT_DOUBLE_EQ(caps[0].start, 0.5);
  EXPECT_DOUBLE_EQ(caps[0].end, 1.9);
  // A line limit of 12 characters splits the first sentence.
  auto narrow = speech::captionsFromTranscript(sample(), {12, 5.0, 1.0});
  // Only a lower bound, since "A&B <tags> stay" has 15 characters and is over the limit of 12 as
  // well.
  ASSERT_GE(narrow.size(), 3u);
  // Exactly 12 characters, so the limit itself is still allowed; with " friend." it would be 20.
  EXPECT_EQ(speech::captionText(narrow[0]), "Hello there,");
  EXPECT_EQ(speech::captionText(narrow[1]), "friend.");
  // Japanese words are joined without spaces.
  speech::Transcript ja;
  ja.language = "ja";
  ja.words = {{"こんにちは", 0, 1, 1}, {"世界", 1, 2, 1}};
  auto jc = speech::captionsFromTranscript(ja);
  ASSERT_EQ(jc.size(), 1u);
  // The caller turns the spaces off by passing false; the caption is given without its language.
  EXPECT_EQ(speech::captionText(jc[0], false), "こんにちは世界");
}

TEST(SubtitleWriter, TimesAreFormattedForEachFormat) {
  // Times are rounded to the millisecond, not cut, so 1.2345 ends in 235. 3725.5 is 3600 + 2 * 60
  // + 5.5, and a negative time becomes zero.
  struct Case {
    double seconds;
    const char* srt;
    const char* vtt;
  } cases[] = {{0, "00:00:00,000", "00:00:00.000"},
               {1.2345, "00:00:01,235", "00:00:01.235"},
               {3725.5, "01:02:05,500", "01:02:05.500"},
               {-3, "00:00:00,000", "00:00:00.000"}};
  for (auto& c : cases) {
    EXPECT_EQ(speech::subtitleTime(c.seconds, false), c.srt) << c.seconds;
    EXPECT_EQ(speech::subtitleTime(c.seconds, true), c.vtt) << c.seconds;
  }
}

TEST(SubtitleWriter, BothFormatsReadBackWithTheirWordsAndTimes) {
  auto caps = speech::captionsFromTranscript(sample());
  for (auto format : {templates::SubtitleFormat::Srt, templates::SubtitleFormat::WebVtt}) {
    bool vtt = format == templates::SubtitleFormat::WebVtt;
    // The extra text given to writeVtt must not come back as a cue, which the count of two below
    // checks.
    std::string text = vtt ? speech::writeVtt(caps, "made by the tiny model") : speech::writeSrt(caps);
    auto cues = templates::parseSubtitles(text, format);
    ASSERT_TRUE(cues.has_value()) << cues.error().message() << "\n" << text;
    ASSERT_EQ(cues->size(), 2u) << text;
    for (size_t i = 0; i < 2; ++i) {
      // Both formats store whole milliseconds, so times can only be compared to that precision.
      EXPECT_NEAR((*cues)[i].start, caps[i].start, 0.001);
      EXPECT_NEAR((*cues)[i].end, caps[i].end, 0.001);
      // Stops the test on a different word count, as the loop below indexes both lists with the
      // same w.
      ASSERT_EQ((*cues)[i].words.size(), caps[i].words.size()) << text;
      for (size_t w = 0; w < caps[i].words.size(); ++w) {
        std::string want = caps[i].words[w].text;
        // The SubRip writer puts U+2039 and U+203A in place of the angle brackets, where they
        // could be read as markup; in WebVTT the word returns unchanged.
        if (!vtt && want == "<tags>") want = "\u2039tags\u203A";
        EXPECT_EQ((*cues)[i].words[w].text, want);
        // WebVTT keeps each word's own start; SubRip only the line's.
        if (vtt) {
          EXPECT_NEAR((*cues)[i].words[w].start, caps[i].words[w].start, 0.001) << want;
        }
      }
    }
  }
}

TEST(SubtitleWriter, EditedWordsOutOfOrderStayInsideTheirCue) {
  // "two" starts at 2.5, after the cue has ended, and "three" at 0.2, before it begins; both
  // starts must be brought into 1.0 to 2.0.
  speech::Caption c{1.0, 2.0, {{"one", 1.0, 1.2, 1}, {"two", 2.5, 2.7, 1}, {"three", 0.2, 0.4, 1}}};
  std::string vtt = speech::writeVtt({c});
  auto cues = templates::parseSubtitles(vtt, templates::SubtitleFormat::WebVtt);
  ASSERT_TRUE(cues.has_value()) << cues.error().message() << "\n" << vtt;
  ASSERT_EQ(cues->size(), 1u);
  for (auto& w : (*cues)[0].words) {
    EXPECT_GE(w.start, 1.0) << w.text;
    EXPECT_LE(w.start, 2.0) << w.text;
  }
  // An empty caption is left out.
  EXPECT_EQ(speech::writeSrt({speech::Caption{0, 1, {}}}), "");
}

}  // namespace
}  // namespace rv::testsupport

#include "speech/align.h"

namespace rv::testsupport {
namespace {

TEST(AlignScript, MatchedWordsTakeTheSpeechTimesAndTheRestAreSpread) {
  speech::Transcript heard;
  heard.language = "en";
  heard.model = "tiny";
  heard.words = {{"Welcome", 1.0, 1.4, 0.9}, {"to", 1.5, 1.6, 0.9}, {"the", 1.7, 1.8, 0.9},
                 {"shoe", 2.0, 2.4, 0.5},    {"everyone.", 2.6, 3.2, 0.9}};
  // "our" and "show" were heard as "the" and "shoe"; "dear" not at all.
  auto aligned = speech::alignScript("Welcome to our show\ndear everyone!", heard);
  ASSERT_TRUE(aligned.has_value());
  const auto& got = *aligned;
  ASSERT_EQ(got.words.size(), 6u);
  // "our" and "show" take the times of the two unmatched words heard in their place. "dear" has no
  // such word and fills the gap from the end of "show" at 2.4 to the start of "everyone!" at 2.6.
  struct Want {
    const char* text;
    double start, end;
  } want[] = {{"Welcome", 1.0, 1.4}, {"to", 1.5, 1.6}, {"our", 1.7, 1.8}, {"show", 2.0, 2.4},
              {"dear", 2.4, 2.6},    {"everyone!", 2.6, 3.2}};
  for (size_t i = 0; i < 6; ++i) {
    // The text is the script's, not what was heard: "everyone!" is matched with "everyone." but
    // keeps its own punctuation.
    EXPECT_EQ(got.words[i].text, want[i].text);
    EXPECT_NEAR(got.words[i].start, want[i].start, 1e-9) << want[i].text;
    EXPECT_NEAR(got.words[i].end, want[i].end, 1e-9) << want[i].text;
  }
  // The line break in the script starts a new segment; the first line holds words 0 to 3, so the
  // second begins at word 4.
  ASSERT_EQ(got.segments.size(), 2u);
  EXPECT_EQ(got.segments[1].text, "dear everyone!");
  EXPECT_EQ(got.segments[1].firstWord, 4);
  EXPECT_EQ(got.model, "tiny");
  // An empty script, or a transcript without words, gives a result with no words instead of an
  // error.
  EXPECT_TRUE(speech::alignScript("", heard)->words.empty());
  EXPECT_TRUE(speech::alignScript("hello", speech::Transcript{})->words.empty());
}

}  // namespace
}  // namespace rv::testsupport
