// Subtitle files as caption timing: parsing (SubRip and WebVTT, a table of
// well-formed and malformed texts, and a table over the files of
// tests/templates/subtitles/, each written to show one fault of files as
// people have them, in each encoding), validation of the subtitlePath asset
// with the clip's part of the file and the automatic duration, and the
// frames each word gets in the caption stream, overlapping cues together.
#include "templates/subtitles.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/scope_guard.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "templates/compile.h"
#include "templates/plan.h"
#include "template_test_support.h"

namespace rv::templates {
namespace {

using tpltest::InkBox;
using tpltest::TempDir;
namespace fs = std::filesystem;

// The text and seconds of one word, without the spacing and line flags the parsed words also
// carry. The tables give their expected words in this form, so a comparison through it says
// nothing about those flags.
struct Word {
  std::string text;
  double start, end;
};

// Puts `sep` before every part but the first, so {"two", "three"} with a space gives "two three"
// and an empty list gives an empty string. It ignores noSpaceBefore, so it suits texts whose words
// are separated by spaces.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Flattens the cues into one list in the order the parser returned them. The cue boundaries are
// lost, and a cue without words adds nothing, so a test that cares about either must look at the
// cues themselves.
std::vector<Word> wordsOf(const std::vector<SubtitleCue>& cues) {
  std::vector<Word> out;
  for (const auto& c : cues)
    for (const auto& w : c.words) out.push_back({w.text, w.start, w.end});
  return out;
}

// Words without timestamps of their own share their cue evenly: five words in a cue from 1 s to 2
// s get 0.2 s each. An inner timestamp splits the cue first, so "liquid nitrogen" after
// <00:00:12.000> in a cue ending at 14 s gives 12-13 and 13-14.
TEST(Subtitles, WellFormedFiles) {
  struct Case {
    std::string name;
    SubtitleFormat format;
    std::string text;
    // The words of all cues in a row, in seconds from the start of the file. 123:00:01 is 123 *
    // 3600 + 1 = 442801. A fraction is read as a decimal and kept to the millisecond: "01,5" is
    // 1.5, "07,1234" is 7.123 and "08,0005" is 8.001.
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
      {"vtt timestamps outside the cue or backwards are ignored", SubtitleFormat::WebVtt,
       "WEBVTT\n\n00:00:10.000 --> 00:00:13.000\nA <00:00:30.000>B <00:00:05.000>C\n",
       {{"A", 10, 11}, {"B", 11, 12}, {"C", 12, 13}}},
      {"no blank line before a number or a timing", SubtitleFormat::Srt,
       "1\n00:00:01,000 --> 00:00:02,000\na\n2\n00:00:02,000 --> 00:00:03,000\nb\n00:00:03,000 --> 00:00:04,000\nc\n",
       {{"a", 1, 2}, {"b", 2, 3}, {"c", 3, 4}}},
      {"a number that is text stays text", SubtitleFormat::Srt, "1\n00:00:01,000 --> 00:00:02,000\nin\n1984\n",
       {{"in", 1, 1.5}, {"1984", 1.5, 2}}},
      {"a line with an arrow that is no timing is text", SubtitleFormat::Srt,
       "1\n00:00:01,000 --> 00:00:02,000\nA --> B\n", {{"A", 1, 1 + 1.0 / 3}, {"-->", 1 + 1.0 / 3, 1 + 2.0 / 3}, {"B", 1 + 2.0 / 3, 2}}},
      {"lenient timestamps", SubtitleFormat::Srt,
       "1\n00:00:01,5 --> 0:0:2.25\na\n\n2\n0:0:3.0 --> 00:00:04\nb\n\n3\n00:05.000 --> 00:06,000\nc\n\n"
       "4\n00:00:07,1234-->00:00:08,0005\nd\n",
       {{"a", 1.5, 2.25}, {"b", 3, 4}, {"c", 5, 6}, {"d", 7.123, 8.001}}},
      {"a < that opens no tag is text", SubtitleFormat::Srt,
       "1\n00:00:01,000 --> 00:00:02,000\n2 < 3 ! I <3 <u>x<y and z>w</u><br/>end\n",
       {{"2", 1, 1.1}, {"<", 1.1, 1.2}, {"3", 1.2, 1.3}, {"!", 1.3, 1.4}, {"I", 1.4, 1.5}, {"<3", 1.5, 1.6},
        {"x<y", 1.6, 1.7}, {"and", 1.7, 1.8}, {"z>w", 1.8, 1.9}, {"end", 1.9, 2}}},
      {"a timestamp inside a word and a line break", SubtitleFormat::WebVtt,
       "WEBVTT\n\n00:01.000 --> 00:03.000\nkara<00:02.000>oke\nnext\n",
       {{"kara", 1, 2}, {"oke", 2, 2.5}, {"next", 2.5, 3}}},
      {"numeric character references", SubtitleFormat::WebVtt,
       "WEBVTT\n\n00:01.000 --> 00:02.000\nit&#39;s &#x263A; &#0; &#xD800;\n",
       {{"it's", 1, 1.25}, {"\xE2\x98\xBA", 1.25, 1.5}, {"&#0;", 1.5, 1.75}, {"&#xD800;", 1.75, 2}}},
  };
  for (const auto& c : cases) {
    auto cues = parseSubtitles(c.text, c.format);
    // An ASSERT leaves the whole test, so the rows after a failing one are not run; the case name
    // in the message tells how far the table got.
    ASSERT_TRUE(cues) << c.name << ": " << cues.error().message();
    auto words = wordsOf(*cues);
    // The counts must agree before the loop below indexes both lists with the same i.
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text) << c.name << " word " << i;
      // The times come from dividing a cue among its words, as in 1 + 1.0 / 3, so they are
      // compared with a tolerance far below a millisecond instead of exactly.
      EXPECT_NEAR(words[i].start, c.words[i].start, 1e-9) << c.name << " word " << i;
      EXPECT_NEAR(words[i].end, c.words[i].end, 1e-9) << c.name << " word " << i;
    }
  }
}

TEST(Subtitles, MalformedFilesNameTheLine) {
  struct Case {
    SubtitleFormat format;
    std::string text;
    // The complete message, including the line number and the quoted piece of text. Any change of
    // wording in the parser has to be made here too.
    std::string message;
  } cases[] = {
      {SubtitleFormat::Srt, "1\n00:00:01,000 --> 00:02\nx\n", "subtitle line 2: malformed timestamp \"00:02\""},
      {SubtitleFormat::Srt, "1\n00:61:01,000 --> 00:62:02,000\nx\n", "subtitle line 2: malformed timestamp \"00:61:01,000\""},
      {SubtitleFormat::Srt, "1\n1:2:345,000 --> 00:00:04,000\nx\n", "subtitle line 2: malformed timestamp \"1:2:345,000\""},
      {SubtitleFormat::Srt, "1\n00:00:01,5x --> 00:00:04,000\nx\n", "subtitle line 2: malformed timestamp \"00:00:01,5x\""},
      {SubtitleFormat::Srt, "1\n00:00:01,000 -> 00:00:04,000\nx\n", "subtitle line 2: expected a timing (start --> end)"},
      {SubtitleFormat::Srt, "1\n00:00:01,000 --> 00:00:02,000\nok\n\nstray text\n",
       "subtitle line 5: expected a cue number or a timing (start --> end)"},
      {SubtitleFormat::Srt, "\r\n\r\n3\r\n00:00:05,000 --> 00:00:04,000\r\nx\r\n", "subtitle line 4: cue ends before it starts"},
      {SubtitleFormat::WebVtt, "1\n00:00:01.000 --> 00:00:02.000\nx\n",
       "subtitle line 1: a WebVTT file must start with WEBVTT"},
      {SubtitleFormat::WebVtt, "WEBVTTX\n", "subtitle line 1: a WebVTT file must start with WEBVTT"},
      {SubtitleFormat::WebVtt, "WEBVTT\n\n00:00:01;000 --> 00:00:02.000\nx\n",
       "subtitle line 3: malformed timestamp \"00:00:01;000\""},
      {SubtitleFormat::WebVtt, "WEBVTT\n\nid\nno timing here\n", "subtitle line 4: expected a timing (start --> end)"},
      {SubtitleFormat::WebVtt, "WEBVTT\n\nlonely id", "subtitle line 3: expected a timing (start --> end)"},
      // Files that would render nothing are refused in plain words.
      {SubtitleFormat::Srt, "", "subtitle file is empty"},
      {SubtitleFormat::Srt, "\xEF\xBB\xBF\r\n \t\n", "subtitle file is empty"},
      {SubtitleFormat::WebVtt, "", "subtitle file is empty"},
      {SubtitleFormat::WebVtt, "WEBVTT\n\nNOTE only a note\n", "subtitle file has no cues with text"},
      {SubtitleFormat::Srt, "1\n00:00:01,000 --> 00:00:02,000\n<i> </i>\n", "subtitle file has no cues with text"},
  };
  for (const auto& c : cases) {
    auto cues = parseSubtitles(c.text, c.format);
    // The rows have no names, so the expected message identifies the one that parsed when it
    // should not have.
    ASSERT_FALSE(cues) << c.message;
    EXPECT_EQ(cues.error().message(), c.message);
  }
}

// The committed files, read as a user's file is read (decoded, then parsed):
// each shows one fault of real files, and every encoding is here.
TEST(Subtitles, FilesAsPeopleHaveThem) {
  // One expected cue. Unlike the flat word lists above, this keeps the cue boundaries, which the
  // files with overlapping cues need: "left" and "right" both run from 4 s to 5 s and must stay
  // two cues.
  struct Cue {
    double start, end;
    std::string text;  // the cue's words joined by spaces
  };
  // A row expects either cues or an error, and a non-empty `error` decides which. The encoding is
  // expected in both kinds of row, because decoding succeeds even for a file that is then refused.
  struct Case {
    std::string file;
    std::string encoding;      // decodeSubtitleBytes' answer
    std::vector<Cue> cues;     // or
    std::string error;         // the refusal
  } cases[] = {
      {"no-blank-lines.srt", "UTF-8", {{0.5, 1.5, "first cue"}, {1.5, 2.5, "second cue"}, {2.5, 3.5, "third"}}, ""},
      {"windows-1252.srt", "windows-1252",
       {{1, 2, "Caf\u00e9 cr\u00e8me \u00e0 la carte"},
        {2, 3, "\u201cNa\u00efve\u201d \u2014 d\u00e9j\u00e0 vu"},
        {3, 4, "Se\u00f1or M\u00fcller\u2019s \u00a310 fa\u00e7ade"},
        {4, 6, "O\u00f9 est la biblioth\u00e8que ? Je ne sais pas, elle \u00e9tait l\u00e0 hier."},
        {6, 8, "Il faut que tu viennes avec moi, c\u2019est tr\u00e8s important."},
        {8, 10, "Nous sommes arriv\u00e9s trop tard \u00e0 la gare, le train \u00e9tait d\u00e9j\u00e0 parti."}},
       ""},
      {"gbk.srt", "GB18030",
       {{1, 2, "\u4f60\u597d\uff0c\u4e16\u754c\u3002\u4eca\u5929\u5929\u6c14\u5f88\u597d\u3002"},
        {2, 3, "\u6211\u4eec\u4e00\u8d77\u53bb\u516c\u56ed\u6563\u6b65\u5427\uff0c\u597d\u4e0d\u597d\uff1f"},
        {3, 4, "\u8fd9\u662f\u4e00\u4e2a\u4e2d\u6587\u5b57\u5e55\u6587\u4ef6\u7684\u4f8b\u5b50\u3002"}},
       ""},
      {"utf16le-bom.srt", "UTF-16LE", {{1, 2, "Gr\u00fc\u00dfe aus K\u00f6ln"}, {2, 3, "na\u00efve caf\u00e9"}}, ""},
      {"utf16le.srt", "UTF-16LE", {{1, 2, "Gr\u00fc\u00dfe aus K\u00f6ln"}, {2, 3, "na\u00efve caf\u00e9"}}, ""},
      {"utf16be-bom.vtt", "UTF-16BE", {{1, 2, "Gr\u00fc\u00dfe aus K\u00f6ln"}, {2, 3, "na\u00efve caf\u00e9"}}, ""},
      {"less-than.srt", "UTF-8", {{1, 2, "2 < 3 !"}, {2, 3, "I <3 this song"}, {3, 4, "kept x<y and z>w end"}}, ""},
      {"overlap.srt", "UTF-8", {{0, 3, "outer cue"}, {1, 2, "inner"}, {4, 5, "left"}, {4, 5, "right"}}, ""},
      {"lenient-times.srt", "UTF-8", {{1.5, 2.25, "one"}, {3, 4, "two"}, {5, 6, "three"}, {7.123, 8, "four"}}, ""},
      {"word-times-past-end.vtt", "UTF-8", {{1, 2, "late words"}, {3, 5, "a b c"}}, ""},
      {"empty.srt", "UTF-8", {}, "subtitle file is empty"},
      {"no-cues.vtt", "UTF-8", {}, "subtitle file has no cues with text"},
      {"blank-cues.srt", "UTF-8", {}, "subtitle file has no cues with text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (fs::path(testpaths::kSubtitleDir) / c.file).string();
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // Decoding is run here on its own because the cues that readSubtitleFile returns do not tell
    // which encoding was found. The file is then read a second time through the full path below.
    auto decoded = decodeSubtitleBytes(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->encoding, c.encoding);
    auto cues = readSubtitleFile(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(cues);
      EXPECT_EQ(cues.error().message(), c.error);
      // A refused file has no cues to look at, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(cues) << cues.error().message();
    ASSERT_EQ(cues->size(), c.cues.size());
    for (size_t i = 0; i < c.cues.size(); ++i) {
      std::string text;
      // Rebuilds the text as it stood in the file: a word marked noSpaceBefore is attached to the
      // one before it. Without that check the Chinese cues would come out with spaces between
      // their dictionary words and not match. A line break inside a cue becomes a space.
      for (const auto& w : (*cues)[i].words) text += (text.empty() || w.noSpaceBefore ? "" : " ") + w.text;
      EXPECT_EQ(text, c.cues[i].text) << "cue " << i;
      EXPECT_NEAR((*cues)[i].start, c.cues[i].start, 1e-9) << "cue " << i;
      EXPECT_NEAR((*cues)[i].end, c.cues[i].end, 1e-9) << "cue " << i;
    }
  }
  // Chinese cues are highlighted word by word: 你好， 世界。 今天 天气 很好。
  auto gbk = readSubtitleFile((fs::path(testpaths::kSubtitleDir) / "gbk.srt").string());
  ASSERT_TRUE(gbk);
  std::vector<std::string> chinese;
  for (const auto& w : (*gbk)[0].words) chinese.push_back(w.text);
  // Punctuation stays with the word before it, so the comma and the full stops do not become words
  // that would be highlighted by themselves.
  EXPECT_EQ(chinese, (std::vector<std::string>{"\u4f60\u597d\uff0c", "\u4e16\u754c\u3002", "\u4eca\u5929",
                                               "\u5929\u6c14", "\u5f88\u597d\u3002"}));
  // Five words share the cue from 1 s to 2 s, so the second starts at 1 + 0.2.
  EXPECT_NEAR((*gbk)[0].words[1].start, 1.2, 1e-9);

  // A timestamp past the cue's end leaves the words evenly timed; one before
  // an earlier timestamp does not count either.
  auto vtt = readSubtitleFile((fs::path(testpaths::kSubtitleDir) / "word-times-past-end.vtt").string());
  ASSERT_TRUE(vtt);
  // Does for one cue what wordsOf does for a list, so that the two cues of this file can be
  // checked apart.
  auto wordsOfCue = [](const SubtitleCue& cue) {
    std::vector<Word> out;
    for (const auto& w : cue.words) out.push_back({w.text, w.start, w.end});
    return out;
  };
  auto late = wordsOfCue((*vtt)[0]), backwards = wordsOfCue((*vtt)[1]);
  ASSERT_EQ(late.size(), 2u);
  // Two words in a cue from 1 s to 2 s: with the late timestamp left out, the first ends halfway.
  EXPECT_NEAR(late[0].end, 1.5, 1e-9);
  ASSERT_EQ(backwards.size(), 3u);
  EXPECT_NEAR(backwards[0].end, 4, 1e-9);   // a: 3-4
  EXPECT_NEAR(backwards[1].end, 4.5, 1e-9);  // b and c share 4-5
  EXPECT_NEAR(backwards[2].end, 5, 1e-9);
}

// How words follow each other in a cue: with no space (dictionary words of
// text written without spaces, a timestamp inside a word) or on a new line.
TEST(Subtitles, WordsKeepTheirSpacingAndLines) {
  // The 2.000 timestamp stands inside "karaoke" and the 2.200 one after a space, so the two show
  // that the spacing follows the text and not the mere presence of a timestamp.
  auto cues = parseSubtitles("WEBVTT\n\n00:01.000 --> 00:03.000\nkara<00:02.000>oke <00:02.200>two\nlines "
                             "\u4eca\u5929\u5929\u6c14\n",
                             SubtitleFormat::WebVtt);
  ASSERT_TRUE(cues) << cues.error().message();
  // The parts of a word that the Word struct leaves out, with its text to show which word a
  // failure is about.
  struct Flags {
    std::string text;
    bool noSpaceBefore, newLine;
  };
  std::vector<Flags> got;
  for (const auto& w : (*cues)[0].words) got.push_back({w.text, w.noSpaceBefore, w.newLine});
  // A line break sets newLine and leaves noSpaceBefore false, as for "lines". The last two words
  // come from one run of Chinese text, so the second of them has no space before it.
  const std::vector<Flags> want = {{"kara", false, false}, {"oke", true, false}, {"two", false, false},
                                   {"lines", false, true}, {"\u4eca\u5929", false, false}, {"\u5929\u6c14", true, false}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_EQ(got[i].noSpaceBefore, want[i].noSpaceBefore) << i;
    EXPECT_EQ(got[i].newLine, want[i].newLine) << i;
  }
}

// The file's encoding is named in the log when it is not UTF-8.
TEST(Subtitles, TheEncodingIsLogged) {
  // The capture has to exist before the file is read, since the line it looks for is logged during
  // the read.
  testsupport::LogCapture log;
  ASSERT_TRUE(readSubtitleFile((fs::path(testpaths::kSubtitleDir) / "windows-1252.srt").string()));
  // The message carries the file's name without its folder.
  EXPECT_TRUE(log.contains("[Templates] Subtitle file \"windows-1252.srt\" read as windows-1252"));
}

// Both ends are rounded up to a whole frame, so a frame belongs to a span if its start time does.
// For 0.267-0.5 s at 30 fps, 8.01 becomes 9 and 15 stays 15.
TEST(Subtitles, FramesOfASpan) {
  struct Case {
    double start, end;
    int fps;
    // `first` is the first frame shown and `last` the one after the final frame, so last - first
    // is the length: 0.1-0.3 s gives 3 and 9, the six frames 3 to 8. Equal values mean no frame at
    // all, which is also the result for a span that ends before it starts: 2 to 1 s gives 60 and
    // 60, not a negative length.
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
  // The extension decides the format, whatever its case.
  EXPECT_EQ(subtitleFormatOf("/a/b.VTT"), SubtitleFormat::WebVtt);
  // Only the end of the file's own name counts; the ".vtt" in the folder's name must not turn this
  // file into WebVTT.
  EXPECT_EQ(subtitleFormatOf("/a.vtt/b.srt"), SubtitleFormat::Srt);
}

// Writes subtitle files into a temporary folder and builds small caption requests around them. The
// tests also place the render's output folder there. GoogleTest makes a new fixture object for
// each test, so files written by one test are not seen by the next.
class SubtitleRequestTest : public ::testing::Test {
protected:
  // Writes the text under `name` and returns the path to put into a request. A second call with
  // the same name in one test replaces or reuses the first file's place, so files needed side by
  // side take different names.
  std::string file(const std::string& name, const std::string& text) {
    tpltest::writeText(m_dir.path() / name, text);
    return m_dir.file(name);
  }
  // A request with the subtitle file as its one asset. Zero frames stands for the automatic
  // duration, taken from the end of the last cue; a positive count fixes the length. The frame
  // numbers in the tests rest on the 30 fps set here.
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
  // The last cue ends 10 ms past a whole second on purpose: 3.01 * 30 = 90.3, which tells rounding
  // up (91) from rounding down or to nearest (90).
  std::string srt = file("talk.srt", "1\n00:00:00,500 --> 00:00:01,000\na\n\n2\n00:00:02,000 --> 00:00:03,010\nb\n");
  auto automatic = validateRequest(caption(srt), m_dir.file("out"));
  ASSERT_TRUE(automatic) << automatic.error().message();
  EXPECT_EQ(automatic->durationInFrames, 91);  // 3.01 s at 30 fps, rounded up to a whole frame
  EXPECT_EQ(automatic->cues.size(), 2u);
  // 45 frames are 1.5 s, less than the file's 3.01 s. The given length wins over the cues.
  auto given = validateRequest(caption(srt, 45), m_dir.file("out"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->durationInFrames, 45);

  // The cue lasts one second but ends at 3601 s, and the automatic duration runs from the start of
  // the file, so the silence before the cue counts towards the hour.
  std::string late = file("late.srt", "1\n01:00:00,000 --> 01:00:01,000\nlate\n");
  auto tooLong = validateRequest(caption(late), m_dir.file("out"));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(),
            "the subtitles run for more than an hour — set durationInFrames (and subtitleOffset) to the part to render");
}

// A whole episode's file for a short clip: the part from subtitleOffset on,
// for the clip's length, in the clip's time; what lies outside it (a cue of
// 55 words, cues past an hour) does not count.
TEST_F(SubtitleRequestTest, TheClipTakesItsPartOfALongFile) {
  const std::string episode = (fs::path(testpaths::kSubtitleDir) / "episode.srt").string();
  struct Case {
    double offset;
    int64_t frames;      // 0: auto
    // Not looked at in rows that expect an error. For offset 5000 it follows from the last cue:
    // that ends at 5402 s in the file, 402 s into the clip, and 402 * 30 = 12060. The limit of an
    // hour therefore applies to what is left after the offset.
    int64_t planFrames;  // the plan's duration
    // Start, end and text in the clip's seconds, which are the file's seconds less the offset. An
    // end is not cut at the clip's end: the 150-frame clip lasts 5 s, yet its last cue keeps 4 to
    // 6.
    std::vector<std::tuple<double, double, std::string>> cues;
    std::string error;
  } cases[] = {
      {1200, 150, 150, {{0, 1, "one"}, {1.5, 2.5, "two three"}, {4, 6, "still running at the end"}}, ""},
      {1201, 90, 90, {{0.5, 1.5, "two three"}}, ""},  // "one" ends as the clip starts; "still…" starts as it ends
      {5000, 0, 12060, {{400, 402, "after an hour"}}, ""},
      {0, 0, 0, {}, "the subtitles run for more than an hour — set durationInFrames (and subtitleOffset) to the part to render"},
      {6000, 0, 0, {}, "the subtitles end at 1:30:02.000, before the subtitle offset — set subtitleOffset to a time inside them"},
      {1300, 300, 0, {},
       "no subtitle cue falls within the video (0:21:40.000 to 0:21:50.000 of the subtitles) — check subtitleOffset and "
       "durationInFrames"},
      {2395, 300, 0, {}, "the subtitles show more than 50 words at once at 0:40:00.000 — split those cues into shorter ones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    RenderRequest r = caption(episode, c.frames);
    // The offset is in seconds of the subtitle file. With 1300 and 300 frames the clip covers
    // 1300-1310 s, which the refusal prints as 0:21:40.000 to 0:21:50.000.
    r.props = {{"subtitleOffset", c.offset}};
    auto plan = validateRequest(r, m_dir.file("out"));
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->durationInFrames, c.planFrames);
    std::vector<std::tuple<double, double, std::string>> got;
    for (const auto& cue : plan->cues) {
      std::vector<std::string> words;
      for (const auto& w : cue.words) words.push_back(w.text);
      // Taking the offset away from the cue times can leave tiny floating-point errors, and the
      // tuples below are compared with ==, so the times are first rounded to milliseconds.
      got.emplace_back(std::round(cue.start * 1000) / 1000, std::round(cue.end * 1000) / 1000, join(words, " "));
    }
    EXPECT_EQ(got, c.cues);
  }
  // A length is given here so that the refusal can come from the offset and not from the automatic
  // duration, which this file exceeds at offset 0.
  RenderRequest negative = caption(episode, 30);
  negative.props = {{"subtitleOffset", -1}};
  EXPECT_EQ(validateRequest(negative, m_dir.file("out")).error().message(),
            "subtitleOffset must be between 0 and 360000");
}

TEST_F(SubtitleRequestTest, TheAssetIsCheckedLikeEveryOther) {
  // The parser's message must reach the caller of validateRequest unchanged, with its line number.
  std::string bad = file("bad.vtt", "WEBVTT\n\n00:01.000 --> 00:xx.000\nx\n");
  EXPECT_EQ(validateRequest(caption(bad), m_dir.file("out")).error().message(),
            "subtitle line 3: malformed timestamp \"00:xx.000\"");
  // The content is valid SubRip, so the extension alone is what gets this file refused.
  std::string text = file("notes.txt", "1\n00:00:00,000 --> 00:00:01,000\nx\n");
  EXPECT_EQ(validateRequest(caption(text), m_dir.file("out")).error().message(),
            "asset \"subtitlePath\" has an unsupported file type");
  RenderRequest overlay;
  overlay.templateId = "TextOverlay";
  // The file is empty, yet the expected message is about the template. An asset the template does
  // not take must be refused as such before any complaint about its content.
  overlay.assets["subtitlePath"] = file("ok.srt", "");
  EXPECT_EQ(validateRequest(overlay, m_dir.file("out")).error().message(),
            "asset \"subtitlePath\" is not valid for TextOverlay");
  EXPECT_TRUE(assetExtensionAllowed("subtitlePath", "/x/CAPTIONS.VTT"));
}

// Word k of a cue on exactly its frames; cues that overlap are shown
// together, each with its own word highlighted; gaps and the rest of the
// video show the transparent image.
TEST_F(SubtitleRequestTest, CaptionStreamFrames) {
  std::string srt = file("cues.srt",
                         "1\n00:00:00,100 --> 00:00:00,500\naa bb\n\n"  // aa 3-8, bb 9-14
                         "2\n00:00:00,400 --> 00:00:00,600\ncc\n\n"     // cc 12-17, shown with bb
                         "3\n00:00:00,900 --> 00:00:05,000\ndd\n");     // dd 27 to the end (frame 40)
  // At 30 fps, 40 frames end the video at 1.33 s, well inside the last cue, which is cut there: it
  // starts at frame 27 and gets 40 - 27 = 13 frames.
  auto plan = validateRequest(caption(srt, 40), m_dir.file("out"));
  ASSERT_TRUE(plan) << plan.error().message();
  auto timed = drawTimedCaptions(*plan, 38, "middle", "#ffffff", "#ffff00", "subtitle");
  ASSERT_TRUE(timed) << timed.error().message();
  // File names and lengths in frames. The folder is left out of the comparison because its path
  // differs from run to run.
  std::vector<std::pair<std::string, long long>> got;
  long long total = 0;
  for (const auto& s : timed->segments) {
    got.emplace_back(fs::path(s.path).filename().string(), s.frames);
    total += s.frames;
    // Checked here because cleanup below removes the drawings.
    EXPECT_TRUE(fs::is_regular_file(s.path)) << s.path;
  }
  // A new piece starts wherever the set of shown words or the lit word changes: at frames 0, 3, 9,
  // 12, 15, 18 and 27. The drawings are numbered without counting the gaps, and both gaps name the
  // same blank.png.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{{"blank.png", 3},
                                                                 {"caption-00000.png", 6},   // aa
                                                                 {"caption-00001.png", 3},   // bb
                                                                 {"caption-00002.png", 3},   // bb + cc
                                                                 {"caption-00003.png", 3},   // cc
                                                                 {"blank.png", 9},
                                                                 {"caption-00004.png", 13}}));  // dd
  // The pieces have to fill the video exactly; a wrong sum would mean that captions shift against
  // the picture or stop before its end.
  EXPECT_EQ(total, 40);
  // The list gives durations in seconds: 3 frames at 30 fps are 0.1 s.
  EXPECT_EQ(timedCaptionConcatList({{"/t/a.png", 3}}, 30), "ffconcat version 1.0\nfile '/t/a.png'\noption framerate 30\nduration 0.100000\n");
  // Copied before the cleanup so that the check after it does not depend on what cleanup leaves in
  // `timed`.
  const std::string folder = timed->folder;
  timed->cleanup();
  EXPECT_FALSE(fs::exists(folder));
}

// Overlapping and nested cues in the drawings: an outer cue stays while an
// inner one is shown with it (one line each, both highlighted), and at the
// bottom the earlier cue keeps its line. Drawn at 10 fps: outer 0-30
// ("outer" 0-15, "cue" 15-30), inner 10-20, left and right together 40-50.
TEST_F(SubtitleRequestTest, OverlappingCuesAreDrawnTogether) {
  // 60 frames at 10 fps are 6 s, one second more than the last cue needs, so the video ends with a
  // blank piece.
  RenderRequest r = caption((fs::path(testpaths::kSubtitleDir) / "overlap.srt").string(), 60);
  // Must be set before validation, since the plan is made from it. At 10 fps the half seconds at
  // which words change fall on whole frames: 1.5 s is frame 15.
  r.fps = 10;
  r.width = 640, r.height = 360;
  auto plan = validateRequest(r, m_dir.file("out"));
  ASSERT_TRUE(plan) << plan.error().message();
  auto timed = drawTimedCaptions(*plan, 44, "bottom", "#ffffff", "#ffff00", "minimal");
  ASSERT_TRUE(timed) << timed.error().message();
  // Removes the drawings at the end of the test, also when an ASSERT leaves it early. They must
  // stay until then because the checks below read them from disk.
  ScopeGuard drop(timed->cleanup);
  std::vector<long long> frames;
  for (const auto& s : timed->segments) frames.push_back(s.frames);
  // The pieces start at 0, 10 ("inner" joins), 15 ("cue" is lit instead of "outer"), 20 ("inner"
  // goes), 30 (gap), 40 (the pair) and 50 (gap). The indices used below depend on this order.
  ASSERT_EQ(frames, (std::vector<long long>{10, 5, 5, 10, 10, 10, 10}));
  EXPECT_EQ(fs::path(timed->segments[4].path).filename(), "blank.png");

  // Rows holding white (unlit) and yellow (lit) text in a drawing.
  struct Rows {
    // Each box encloses all pixels of its colour in the drawing, so when two words are lit on
    // different lines the yellow box spans both lines.
    InkBox white, yellow;
  };
  auto rows = [](const std::string& path) {
    auto png = tpltest::readPng(path);
    Rows out;
    for (int y = 0; y < png.canvas.height; ++y)
      for (int x = 0; x < png.canvas.width; ++x) {
        auto p = png.canvas.at(x, y);
        // Skips the transparent background and the faint pixels at the rims of letters, whose
        // colour says little about which word they belong to.
        if (p.a < 200) continue;
        // White and yellow differ in blue alone, 255 against 0, so that channel tells unlit text
        // from lit.
        InkBox& box = p.b < 80 ? out.yellow : out.white;
        box.minX = std::min(box.minX, x), box.maxX = std::max(box.maxX, x);
        box.minY = std::min(box.minY, y), box.maxY = std::max(box.maxY, y);
      }
    return out;
  };
  const Rows alone = rows(timed->segments[0].path);      // "outer" lit, "cue" white
  const Rows together = rows(timed->segments[1].path);   // inner above outer: "inner" and "outer" lit
  const Rows together2 = rows(timed->segments[2].path);  // "inner" and "cue" lit
  const Rows later = rows(timed->segments[3].path);      // "cue" lit, alone again
  const Rows pair = rows(timed->segments[5].path);       // "right" above "left", both lit
  // Both colours must be present before their coordinates are compared; the box of a colour that
  // was not found has no meaningful edges.
  ASSERT_FALSE(alone.yellow.empty() || alone.white.empty());
  EXPECT_LT(alone.yellow.maxX, alone.white.minX);  // "outer" before "cue" on one line
  // The outer cue keeps its line; the inner one is a line above it.
  EXPECT_EQ(together.yellow.maxY, alone.yellow.maxY);
  // The bottom of the yellow box stays on the outer cue's line while its top rises to the line of
  // "inner". The 30 px ask for a real second line, not merely a taller letter.
  EXPECT_LT(together.yellow.minY, alone.yellow.minY - 30);
  EXPECT_LT(together2.yellow.minY, alone.yellow.minY - 30);
  EXPECT_EQ(together2.yellow.maxY, alone.yellow.maxY);
  // The place where the white "cue" began in the first drawing is now reached by yellow, so the
  // highlight has moved on within the outer cue.
  EXPECT_GT(together2.yellow.maxX, alone.white.minX);  // "cue" is lit now
  EXPECT_EQ(later.yellow.maxY, alone.yellow.maxY);
  // With "inner" gone, yellow starts to the right of where "outer" ended: "outer" is no longer lit
  // and "cue" has kept its place.
  EXPECT_GT(later.yellow.minX, alone.yellow.maxX);
  EXPECT_GT(pair.yellow.maxY - pair.yellow.minY, 60);  // two lines lit
  // Both cues have a single word, which is lit for the cue's whole time, so no unlit text is left.
  EXPECT_TRUE(pair.white.empty());
}

}  // namespace
}  // namespace rv::templates
