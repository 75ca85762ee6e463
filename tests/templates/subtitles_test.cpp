// Subtitle files as caption timing: parsing (SubRip and WebVTT, a table of
// well-formed and malformed files), validation of the subtitlePath asset with
// the automatic duration, and the frames each word gets in the caption stream.
#include "templates/subtitles.h"

#include <gtest/gtest.h>

#include "templates/compile.h"
#include "templates/plan.h"
#include "template_test_support.h"

namespace rv::templates {
namespace {

using tpltest::TempDir;
namespace fs = std::filesystem;

struct Word {
  std::string text;
  double start, end;
};

std::vector<Word> wordsOf(const std::vector<SubtitleCue>& cues) {
  std::vector<Word> out;
  for (const auto& c : cues)
    for (const auto& w : c.words) out.push_back({w.text, w.start, w.end});
  return out;
}

TEST(Subtitles, WellFormedFiles) {
  struct Case {
    std::string name;
    SubtitleFormat format;
    std::string text;
    std::vector<Word> words;
  } cases[] = {
      {"srt with BOM, CRLF, markup and coordinates", SubtitleFormat::Srt,
       "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000 X1:10 X2:20 Y1:5 Y2:9\r\n<i>Hello</i> <font color=\"red\">big</font>\r\n"
       "{\\an8}world &amp; co\r\n\r\n",
       {{"Hello", 1, 1.2}, {"big", 1.2, 1.4}, {"world", 1.4, 1.6}, {"&", 1.6, 1.8}, {"co", 1.8, 2}}},
      {"srt without a final blank line, CR only", SubtitleFormat::Srt, "7\r00:00:00,000 --> 00:00:00,300\rone two three",
       {{"one", 0, 0.1}, {"two", 0.1, 0.2}, {"three", 0.2, 0.3}}},
      {"srt with hours beyond 99 and a point", SubtitleFormat::Srt, "1\n123:00:01.000 --> 123:00:02,000\nlate\n",
       {{"late", 442801, 442802}}},
      {"srt without cue numbers", SubtitleFormat::Srt, "00:00:01,000 --> 00:00:02,000\na\n\n00:00:03,000 --> 00:00:04,000\nb\n",
       {{"a", 1, 2}, {"b", 3, 4}}},
      {"empty cues show nothing", SubtitleFormat::Srt,
       "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:02,000 --> 00:00:03,000\n<i></i>  \n\n3\n00:00:04,000 --> 00:00:05,000\nx\n",
       {{"x", 4, 5}}},
      {"overlapping cues come out by start", SubtitleFormat::Srt,
       "1\n00:00:05,000 --> 00:00:06,000\nsecond\n\n2\n00:00:01,000 --> 00:00:05,500\nfirst\n",
       {{"first", 1, 5.5}, {"second", 5, 6}}},
      {"vtt with header, NOTE, STYLE, identifiers, settings and short times", SubtitleFormat::WebVtt,
       "WEBVTT - a title\nKind: captions\n\nNOTE a comment\nthat spans lines\n\nSTYLE\n::cue { color: red }\n\n"
       "intro\n00:01.000 --> 00:02.000 align:start position:10%\n<v Roger>Hi <c.loud>you</c>\n\n"
       "00:00:03.000 --> 00:00:04.000\n&lt;b&gt; is&amp;text\n",
       {{"Hi", 1, 1.5}, {"you", 1.5, 2}, {"<b>", 3, 3.5}, {"is&text", 3.5, 4}}},
      {"vtt word timestamps", SubtitleFormat::WebVtt,
       "WEBVTT\n\n00:00:10.000 --> 00:00:14.000\nNever <00:00:11.000>drink <00:00:12.000>liquid nitrogen\n",
       {{"Never", 10, 11}, {"drink", 11, 12}, {"liquid", 12, 13}, {"nitrogen", 13, 14}}},
      {"vtt timestamps outside the cue are held inside it", SubtitleFormat::WebVtt,
       "WEBVTT\n\n00:00:10.000 --> 00:00:12.000\nA <00:00:30.000>B <00:00:05.000>C\n",
       {{"A", 10, 12}, {"B", 12, 12}, {"C", 12, 12}}},
  };
  for (const auto& c : cases) {
    auto cues = parseSubtitles(c.text, c.format);
    ASSERT_TRUE(cues) << c.name << ": " << cues.error().message();
    auto words = wordsOf(*cues);
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text) << c.name << " word " << i;
      EXPECT_NEAR(words[i].start, c.words[i].start, 1e-9) << c.name << " word " << i;
      EXPECT_NEAR(words[i].end, c.words[i].end, 1e-9) << c.name << " word " << i;
    }
  }
}

TEST(Subtitles, MalformedFilesNameTheLine) {
  std::string fiftyOne;
  for (int i = 0; i < 51; ++i) fiftyOne += "w ";
  struct Case {
    SubtitleFormat format;
    std::string text;
    std::string message;
  } cases[] = {
      {SubtitleFormat::Srt, "1\n00:00:01,000 --> 00:00:02\nx\n", "subtitle line 2: malformed timestamp \"00:00:02\""},
      {SubtitleFormat::Srt, "1\n00:61:01,000 --> 00:62:02,000\nx\n", "subtitle line 2: malformed timestamp \"00:61:01,000\""},
      {SubtitleFormat::Srt, "1\n1:2:3,000 --> 00:00:04,000\nx\n", "subtitle line 2: malformed timestamp \"1:2:3,000\""},
      {SubtitleFormat::Srt, "1\n00:00:01,0000 --> 00:00:04,000\nx\n",
       "subtitle line 2: malformed timestamp \"00:00:01,0000\""},
      {SubtitleFormat::Srt, "1\n00:00:01,000 -> 00:00:04,000\nx\n", "subtitle line 2: expected a timing (start --> end)"},
      {SubtitleFormat::Srt, "1\n00:00:01,000 --> 00:00:02,000\nok\n\nstray text\n",
       "subtitle line 5: expected a cue number or a timing (start --> end)"},
      {SubtitleFormat::Srt, "\r\n\r\n3\r\n00:00:05,000 --> 00:00:04,000\r\nx\r\n", "subtitle line 4: cue ends before it starts"},
      {SubtitleFormat::Srt, "1\n00:01:00,000 --> 00:01:01,000\n" + fiftyOne + "\n",
       "subtitle line 2: a cue must contain at most 50 words"},
      {SubtitleFormat::WebVtt, "1\n00:00:01.000 --> 00:00:02.000\nx\n",
       "subtitle line 1: a WebVTT file must start with WEBVTT"},
      {SubtitleFormat::WebVtt, "WEBVTTX\n", "subtitle line 1: a WebVTT file must start with WEBVTT"},
      {SubtitleFormat::WebVtt, "WEBVTT\n\n00:00:01,000 --> 00:00:02.000\nx\n",
       "subtitle line 3: malformed timestamp \"00:00:01,000\""},
      {SubtitleFormat::WebVtt, "WEBVTT\n\nid\nno timing here\n", "subtitle line 4: expected a timing (start --> end)"},
      {SubtitleFormat::WebVtt, "WEBVTT\n\nlonely id", "subtitle line 3: expected a timing (start --> end)"},
  };
  for (const auto& c : cases) {
    auto cues = parseSubtitles(c.text, c.format);
    ASSERT_FALSE(cues) << c.message;
    EXPECT_EQ(cues.error().message(), c.message);
  }
  std::string huge;
  for (size_t i = 0; i <= kMaxSubtitleWords / 50; ++i)
    huge += fmt::format("{}\n00:00:{:02},000 --> 00:00:{:02},500\n{}\n\n", i, i % 60, i % 60, fiftyOne.substr(2));
  auto tooMany = parseSubtitles(huge, SubtitleFormat::Srt);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "subtitle file must contain at most 2000 words");
}

TEST(Subtitles, FramesOfASpan) {
  struct Case {
    double start, end;
    int fps;
    long long first, last;
  } cases[] = {
      {0, 1, 30, 0, 30},        {0.1, 0.3, 30, 3, 9},    {0.4, 0.5, 30, 12, 15},  // times on frames stay on them
      {0.267, 0.5, 30, 9, 15},  // frame 8 (0.2667 s) starts before the cue
      {1.001, 1.001, 30, 31, 31}, {2, 1, 30, 60, 60},
  };
  for (const auto& c : cases) {
    auto r = framesOf(c.start, c.end, c.fps);
    EXPECT_EQ(r.first, c.first) << c.start << "-" << c.end;
    EXPECT_EQ(r.last, c.last) << c.start << "-" << c.end;
  }
  EXPECT_EQ(subtitleFormatOf("/a/b.VTT"), SubtitleFormat::WebVtt);
  EXPECT_EQ(subtitleFormatOf("/a.vtt/b.srt"), SubtitleFormat::Srt);
}

class SubtitleRequestTest : public ::testing::Test {
protected:
  std::string file(const std::string& name, const std::string& text) {
    tpltest::writeText(m_dir.path() / name, text);
    return m_dir.file(name);
  }
  RenderRequest caption(const std::string& subtitles, int64_t frames = 0) {
    RenderRequest r;
    r.templateId = "AnimatedCaption";
    r.fps = 30;
    r.width = 320, r.height = 180;
    r.durationInFrames = frames;
    r.assets["subtitlePath"] = subtitles;
    return r;
  }
  TempDir m_dir;
};

TEST_F(SubtitleRequestTest, DurationFollowsTheLastCueUnlessGiven) {
  std::string srt = file("talk.srt", "1\n00:00:00,500 --> 00:00:01,000\na\n\n2\n00:00:02,000 --> 00:00:03,010\nb\n");
  auto automatic = validateRequest(caption(srt), m_dir.file("out"));
  ASSERT_TRUE(automatic) << automatic.error().message();
  EXPECT_EQ(automatic->durationInFrames, 91);  // 3.01 s at 30 fps, rounded up to a whole frame
  EXPECT_EQ(automatic->cues.size(), 2u);
  auto given = validateRequest(caption(srt, 45), m_dir.file("out"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->durationInFrames, 45);

  std::string late = file("late.srt", "1\n01:00:00,000 --> 01:00:01,000\nlate\n");
  auto tooLong = validateRequest(caption(late), m_dir.file("out"));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "durationInFrames must be between one frame and one hour");
}

TEST_F(SubtitleRequestTest, TheAssetIsCheckedLikeEveryOther) {
  std::string bad = file("bad.vtt", "WEBVTT\n\n00:01.000 --> 00:xx.000\nx\n");
  EXPECT_EQ(validateRequest(caption(bad), m_dir.file("out")).error().message(),
            "subtitle line 3: malformed timestamp \"00:xx.000\"");
  std::string text = file("notes.txt", "1\n00:00:00,000 --> 00:00:01,000\nx\n");
  EXPECT_EQ(validateRequest(caption(text), m_dir.file("out")).error().message(),
            "asset \"subtitlePath\" has an unsupported file type");
  RenderRequest overlay;
  overlay.templateId = "TextOverlay";
  overlay.assets["subtitlePath"] = file("ok.srt", "");
  EXPECT_EQ(validateRequest(overlay, m_dir.file("out")).error().message(),
            "asset \"subtitlePath\" is not valid for TextOverlay");
  EXPECT_TRUE(assetExtensionAllowed("subtitlePath", "/x/CAPTIONS.VTT"));
}

// Word k of a cue on exactly its frames; a later cue cuts an earlier one;
// gaps and the rest of the video show the transparent image.
TEST_F(SubtitleRequestTest, CaptionStreamFrames) {
  std::string srt = file("cues.srt",
                         "1\n00:00:00,100 --> 00:00:00,500\naa bb\n\n"  // aa 3-8, bb 9-14 (cut at 12 by cue 2)
                         "2\n00:00:00,400 --> 00:00:00,600\ncc\n\n"     // cc 12-17
                         "3\n00:00:00,900 --> 00:00:05,000\ndd\n");     // dd 27 to the end (frame 40)
  auto plan = validateRequest(caption(srt, 40), m_dir.file("out"));
  ASSERT_TRUE(plan) << plan.error().message();
  auto timed = drawTimedCaptions(*plan, 38, "middle", "#ffffff", "#ffff00", "subtitle");
  ASSERT_TRUE(timed) << timed.error().message();
  std::vector<std::pair<std::string, long long>> got;
  long long total = 0;
  for (const auto& s : timed->segments) {
    got.emplace_back(fs::path(s.path).filename().string(), s.frames);
    total += s.frames;
    EXPECT_TRUE(fs::is_regular_file(s.path)) << s.path;
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{{"blank.png", 3},
                                                                 {"cue00000-000.png", 6},
                                                                 {"cue00000-001.png", 3},
                                                                 {"cue00001-000.png", 6},
                                                                 {"blank.png", 9},
                                                                 {"cue00002-000.png", 13}}));
  EXPECT_EQ(total, 40);
  EXPECT_EQ(timedCaptionConcatList({{"/t/a.png", 3}}, 30), "ffconcat version 1.0\nfile '/t/a.png'\noption framerate 30\nduration 0.100000\n");
  const std::string folder = timed->folder;
  timed->cleanup();
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace rv::templates
