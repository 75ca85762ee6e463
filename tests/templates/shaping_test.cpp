// Shaping, right-to-left layout, colour emoji, line breaking and font
// fallback, with the Noto faces that scripts/bootstrap installs, checked on
// the shaped glyphs and on the drawn pixels.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/log.h"
#include "template_test_support.h"
#include "templates/fallback_fonts.h"
#include "templates/raster.h"
#include "templates/text_util.h"

// The helpers' names repeat raster_test.cpp's, and the two files may share a
// compilation unit (test programs are unity builds): their own namespace.
namespace rv::templates::shaping {
namespace {

namespace fs = std::filesystem;
using tpltest::inkBox;
using tpltest::readPng;

struct Owned {
  Cleanup cleanup;
  ~Owned() {
    if (cleanup) cleanup();
  }
};

// The glyph a font file maps a character to, read with FreeType directly.
uint32_t nominalGlyph(const std::string& file, char32_t c) {
  FT_Library lib;
  FT_Face face;
  uint32_t index = 0;
  if (FT_Init_FreeType(&lib)) return 0;
  if (FT_New_Face(lib, file.c_str(), 0, &face) == 0) {
    index = FT_Get_Char_Index(face, c);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return index;
}

// Glyphs whose cluster is the character at this byte offset.
std::vector<ShapedText::Placed> glyphsOf(const ShapedText& s, size_t offset) {
  std::vector<ShapedText::Placed> out;
  for (const auto& g : s.glyphs)
    if (g.cluster == offset) out.push_back(g);
  return out;
}

// Vividly coloured pixels (not grey, not the fill): colour emoji.
int colouredPixels(const Canvas& c) {
  int n = 0;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      Rgba p = c.at(x, y);
      if (p.a > 200 && std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 80) ++n;
    }
  return n;
}

// Rows with ink, grouped into text lines: bands closer than minGap rows (a
// Thai tone mark above its letter, the edges of a box) belong together.
std::vector<std::pair<int, int>> inkBands(const Canvas& c, int minGap = 12) {
  std::vector<std::pair<int, int>> bands;
  for (int y = 0; y < c.height; ++y) {
    bool any = false;
    for (int x = 0; x < c.width && !any; ++x) any = c.at(x, y).a > 0;
    if (!any) continue;
    if (!bands.empty() && y - bands.back().second <= minGap) bands.back().second = y;
    else bands.push_back({y, y});
  }
  return bands;
}

const std::string kEmoji = "Launch day \U0001F680\U0001F525 \U0001F44D\U0001F3FD \U0001F1EF\U0001F1F5 \U0001F469\u200D\U0001F4BB";
const std::string kArabic = "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645";  // مرحبا بالعالم
const std::string kHebrew = "\u05E9\u05DC\u05D5\u05DD 123 \u05E2\u05D5\u05DC\u05DD";  // שלום 123 עולם
const std::string kHindi = "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E";  // नमस्ते दुनिया
const std::string kChinese =
    "\u4ECA\u5929\u6211\u4EEC\u53D1\u5E03\u4E86\u65B0\u7684\u89C6\u9891\u5DE5\u5177\uFF0C\u5B83\u53EF\u4EE5\u4E3A"
    "\u793E\u4EA4\u5A92\u4F53\u5236\u4F5C\u5B57\u5E55\u548C\u6807\u9898\uFF0C\u4E5F\u652F\u6301\u5F88\u591A\u8BED"
    "\u8A00\u3002";  // 今天我们发布了新的视频工具，它可以为社交媒体制作字幕和标题，也支持很多语言。
const std::string kJapanese =
    "\u4ECA\u65E5\u306F\u65B0\u3057\u3044\u52D5\u753B\u30C4\u30FC\u30EB\u3092\u516C\u958B\u3057\u307E\u3057\u305F"
    "\u3002\u5B57\u5E55\u3068\u30BF\u30A4\u30C8\u30EB\u3092\u4F5C\u308B\u3053\u3068\u304C\u3067\u304D\u307E\u3059"
    "\u3002";  // 今日は新しい動画ツールを公開しました。字幕とタイトルを作ることができます。
const std::string kThai =
    "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E0A\u0E32\u0E27\u0E42\u0E25\u0E01\u0E27\u0E31\u0E19\u0E19\u0E35\u0E49"
    "\u0E40\u0E23\u0E32\u0E40\u0E1B\u0E34\u0E14\u0E15\u0E31\u0E27\u0E40\u0E04\u0E23\u0E37\u0E48\u0E2D\u0E07\u0E21"
    "\u0E37\u0E2D\u0E43\u0E2B\u0E21\u0E48";  // สวัสดีชาวโลกวันนี้เราเปิดตัวเครื่องมือใหม่

TEST(Shaping, EveryScriptHasItsGlyphs) {
  // With the Noto faces installed no character falls back to a box.
  for (const std::string& text : {kEmoji, kArabic, kHebrew, kHindi, kChinese, kJapanese, kThai}) {
    for (bool bold : {false, true}) {
      auto face = Face::create(bold, 64);
      ASSERT_TRUE(face);
      ShapedText s = face->shape(text);
      ASSERT_FALSE(s.glyphs.empty()) << text;
      for (const auto& g : s.glyphs) EXPECT_NE(g.glyphId, 0u) << text << " at byte " << g.cluster;
      EXPECT_TRUE(face->missingCharacters().empty()) << text;
      EXPECT_GT(s.advance, 0);
      // Every glyph is placed left to right within the line's advance.
      for (const auto& g : s.glyphs) {
        EXPECT_GE(g.x, -2) << text;
        EXPECT_LE(g.x, s.width() + 4) << text;  // a final mark may sit past the advance
      }
    }
  }
}

TEST(Shaping, EmojiAreSingleColourGlyphs) {
  auto face = Face::create(true, 64);
  ShapedText s = face->shape(kEmoji);
  // Each sequence, modifier, flag and ZWJ sequence alike, is one glyph.
  for (std::string seq : {"\U0001F680", "\U0001F525", "\U0001F44D\U0001F3FD", "\U0001F1EF\U0001F1F5",
                          "\U0001F469\u200D\U0001F4BB"}) {
    auto glyphs = glyphsOf(s, kEmoji.find(seq));
    ASSERT_EQ(glyphs.size(), 1u) << seq;
    EXPECT_TRUE(glyphs[0].glyph->colour()) << seq;
    EXPECT_NE(face->faceFile(glyphs[0].face).find("Emoji"), std::string::npos) << face->faceFile(glyphs[0].face);
    // Scaled to the text size, not drawn at the font's 109-pixel strike.
    EXPECT_GT(glyphs[0].glyph->rows, 48) << seq;
    EXPECT_LT(glyphs[0].glyph->rows, 96) << seq;
  }
  // The Latin words stay in the embedded face.
  EXPECT_EQ(glyphsOf(s, 0).at(0).face, 0);

  // Drawn in colour, in a plain fill and through a gradient alike.
  for (std::optional<std::string> gradient : {std::optional<std::string>(), std::optional<std::string>("#0000ff")}) {
    auto t = rasterText(kEmoji, 1080, 400, 64, "center", "middle", "#ffffff", gradient, true);
    ASSERT_TRUE(t) << t.error().message();
    Owned own{t->cleanup};
    auto canvas = readPng(t->path).canvas;
    EXPECT_GT(colouredPixels(canvas), 2000);
  }
  // Plain text of the same size has no coloured pixels.
  auto plain = rasterText("Launch day", 1080, 400, 64, "center", "middle", "#ffffff", std::nullopt, true);
  ASSERT_TRUE(plain);
  Owned own{plain->cleanup};
  EXPECT_EQ(colouredPixels(readPng(plain->path).canvas), 0);
}

TEST(Shaping, ArabicJoinsAndRunsRightToLeft) {
  auto face = Face::create(false, 64);
  ShapedText joined = face->shape(kArabic);
  size_t letters = countCodePoints(kArabic);
  EXPECT_LE(joined.glyphs.size(), letters);
  // Joined: the letters take their connected forms, not the glyphs the
  // characters map to on their own.
  const std::string file = face->faceFile(joined.glyphs.at(0).face);
  ASSERT_NE(file.find("Arabic"), std::string::npos) << file;
  int contextual = 0;
  for (const auto& cp : decodeUtf8WithOffsets(kArabic)) {
    if (cp.c == ' ') continue;
    auto g = glyphsOf(joined, cp.offset);
    if (!g.empty() && g[0].glyphId != nominalGlyph(file, cp.c)) ++contextual;
  }
  EXPECT_GE(contextual, 8);
  // Right to left: the first letter is the rightmost glyph, the last the leftmost.
  auto first = glyphsOf(joined, 0).at(0);
  auto last = glyphsOf(joined, kArabic.size() - 2).at(0);  // م is two bytes
  for (const auto& g : joined.glyphs) {
    EXPECT_LE(g.x, first.x);
    EXPECT_GE(g.x, last.x);
  }
  EXPECT_EQ(paragraphDirection(kArabic), TextDirection::RightToLeft);
}

TEST(Shaping, HebrewWithANumberAndHindiVowelSigns) {
  auto face = Face::create(false, 64);
  ShapedText hebrew = face->shape(kHebrew);
  // The first word is on the right, the last on the left, and the number
  // between them reads left to right.
  int first = glyphsOf(hebrew, 0).at(0).x;
  int last = glyphsOf(hebrew, kHebrew.find("\u05E2")).at(0).x;
  int one = glyphsOf(hebrew, kHebrew.find('1')).at(0).x, two = glyphsOf(hebrew, kHebrew.find('2')).at(0).x,
      three = glyphsOf(hebrew, kHebrew.find('3')).at(0).x;
  EXPECT_LT(last, one);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_LT(three, first);

  // दुनिया: the vowel sign ि (after न in memory) is drawn before it.
  ShapedText hindi = face->shape(kHindi);
  size_t na = kHindi.find("\u0928\u093F");
  auto cluster = glyphsOf(hindi, na);
  ASSERT_GE(cluster.size(), 2u);
  const std::string file = face->faceFile(cluster[0].face);
  ASSERT_NE(file.find("Devanagari"), std::string::npos) << file;
  EXPECT_NE(cluster[0].glyphId, nominalGlyph(file, 0x0928));
  EXPECT_EQ(cluster[1].glyphId, nominalGlyph(file, 0x0928));
  EXPECT_LT(cluster[0].x, cluster[1].x);
}

TEST(Wrapping, TextWithoutSpacesBreaksInsideTheMargins) {
  // Chinese, Japanese and Thai have no spaces: their lines break at the
  // opportunities of the line-breaking rules and stay inside the margins.
  for (const std::string& text : {kChinese, kJapanese, kThai}) {
    auto face = Face::create(true, 48);
    auto lines = wrapText(*face, text, 480);
    ASSERT_GT(lines.size(), 1u) << text;
    std::string joined;
    for (const auto& l : lines) {
      EXPECT_LE(ceilPixels(face->advance(l)), 480) << l;
      joined += l;
    }
    EXPECT_EQ(joined, text);  // nothing lost or repeated
    auto t = rasterText(text, 640, 640, 48, "center", "middle", "#ffffff", std::nullopt, true);
    ASSERT_TRUE(t);
    Owned own{t->cleanup};
    auto canvas = readPng(t->path).canvas;
    auto box = inkBox(canvas);
    EXPECT_GE(box.minX, 70) << text;
    EXPECT_LE(box.maxX, 640 - 70) << text;
    EXPECT_EQ(inkBands(canvas).size(), lines.size()) << text;
  }
  auto face = Face::create(false, 48);
  // Thai breaks between words, not inside one: สวัสดี ("hello") stays whole.
  auto thai = wrapText(*face, kThai, 300);
  EXPECT_TRUE(thai.front().starts_with("\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35")) << thai.front();
  // A Latin word wider than the line breaks after its hyphens; one without
  // an opportunity still runs past the margin whole.
  auto hyphenated = wrapText(*face, "go state-of-the-art-rendering", 240);
  ASSERT_GT(hyphenated.size(), 1u);
  EXPECT_TRUE(hyphenated[0].starts_with("go state-")) << hyphenated[0];
  for (const auto& l : hyphenated) EXPECT_LE(ceilPixels(face->advance(l)), 240) << l;
  EXPECT_EQ(wrapText(*face, "a Pneumonoultramicroscopic b", 100),
            (std::vector<std::string>{"a", "Pneumonoultramicroscopic", "b"}));
  // Text that fits keeps the white-space wrapping: a CJK word that fits on
  // a line of its own moves there whole.
  const std::string cjk = "\u4ECA\u5929\u6211\u4EEC";
  EXPECT_EQ(wrapText(*face, "Hi " + cjk, ceilPixels(face->advance(cjk))), (std::vector<std::string>{"Hi", cjk}));
}

// ---- Captions -----------------------------------------------------------------

struct CaptionRun {
  CaptionFrames frames;
  std::vector<Canvas> canvases;
  Owned own;
};

CaptionRun captions(const std::string& text, int w, int h, int size, std::string_view style) {
  CaptionRun run;
  auto r = rasterCaptionFrames(text, w, h, size, "middle", "#ffffff", "#ffd93d", style);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return run;
  run.frames = *r;
  run.own.cleanup = r->cleanup;
  for (const auto& p : r->paths) run.canvases.push_back(readPng(p).canvas);
  return run;
}

// Columns covered by the highlight colour in a frame.
std::pair<int, int> highlightColumns(const Canvas& c) {
  int lo = 1 << 30, hi = -1;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      if (c.at(x, y) == Rgba{0xff, 0xd9, 0x3d, 255}) lo = std::min(lo, x), hi = std::max(hi, x);
  return {lo, hi};
}

TEST(CaptionFrames, RightToLeftHighlightsTheRightWord) {
  // Four Arabic words of different widths on one line: frame k's rectangle
  // has the width of word k (plus 8 pixels each side), and the words run
  // from right to left.
  const std::vector<std::string> words = {"\u0645\u0631\u062D\u0628\u0627", "\u064A\u0627",
                                          "\u0623\u0635\u062F\u0642\u0627\u0621\u064A", "\u0627\u0644\u0623\u0639\u0632\u0627\u0621"};
  std::string caption;
  for (const auto& w : words) caption += (caption.empty() ? "" : " ") + w;
  auto face = Face::create(true, 64);
  auto run = captions(caption, 1080, 720, 64, "tiktok");
  ASSERT_EQ(run.canvases.size(), 4u);
  int previousRight = 1 << 30;
  for (size_t k = 0; k < words.size(); ++k) {
    auto [lo, hi] = highlightColumns(run.canvases[k]);
    int w = ceilPixels(face->advance(words[k], TextDirection::RightToLeft));
    EXPECT_EQ(hi - lo + 1, w + 16) << "word " << k;
    EXPECT_LT(hi, previousRight) << "word " << k;
    previousRight = lo;
  }
  // The first word's rectangle ends where the centred line ends.
  int sp = ceilPixels(face->advance(" "));
  int lineWidth = 3 * sp;
  for (const auto& w : words) lineWidth += ceilPixels(face->advance(w, TextDirection::RightToLeft));
  EXPECT_EQ(highlightColumns(run.canvases[0]).second, (1080 - lineWidth) / 2 + lineWidth - 1 + 8);

  // In a left-to-right caption an Arabic phrase keeps its own order: its
  // first word is right of its second.
  auto mixed = captions("Hello " + words[0] + " " + words[2] + " world", 1080, 720, 64, "tiktok");
  ASSERT_EQ(mixed.canvases.size(), 4u);
  int x0 = highlightColumns(mixed.canvases[0]).first, x1 = highlightColumns(mixed.canvases[1]).first,
      x2 = highlightColumns(mixed.canvases[2]).first, x3 = highlightColumns(mixed.canvases[3]).first;
  EXPECT_LT(x0, x2);
  EXPECT_LT(x2, x1);
  EXPECT_LT(x1, x3);
}

// Chinese, Japanese and Thai are written without spaces: a caption is cut
// into dictionary words (ICU's word break iterator), each highlighted in
// turn, drawn with no space between them, wrapped inside the margins.
TEST(CaptionFrames, TextWithoutSpacesIsHighlightedWordByWord) {
  for (const std::string& text : {kChinese, kJapanese, kThai}) {
    const auto words = captionWords(text);
    ASSERT_GE(words.size(), 5u) << text;
    std::string joined;
    for (const auto& w : words) {
      EXPECT_EQ(w.noSpaceBefore, !joined.empty()) << w.text;
      joined += w.text;
    }
    EXPECT_EQ(joined, text);
    auto run = captions(text + " OK", 720, 1280, 56, "reels");
    ASSERT_EQ(run.canvases.size(), words.size() + 1) << text;
    const Rgba highlight{0xff, 0xd9, 0x3d, 255};
    int previousLit = -1;
    for (size_t k = 0; k < words.size(); ++k) {
      const Canvas& c = run.canvases[k];
      auto box = inkBox(c);
      EXPECT_GE(box.minX, 70);
      EXPECT_LE(box.maxX, 720 - 70);
      int lit = 0, all = 0;
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
          lit += c.at(x, y) == highlight;
          all += c.at(x, y).a == 255;
        }
      EXPECT_GT(lit, 20) << "word " << k;
      EXPECT_LT(lit * 3, all) << "word " << k;  // a word, not the sentence
      EXPECT_NE(lit, previousLit) << "word " << k;
      previousLit = lit;
    }
  }
  // Punctuation stays with the word before it.
  const auto chinese = captionWords(kChinese);
  EXPECT_EQ(chinese.front().text, "\u4ECA\u5929");  // 今天
  EXPECT_TRUE(chinese.back().text.ends_with("\u3002"));
  EXPECT_EQ(captionWords("\u300C\u4F60\u597D\u300D").size(), 1u);  // 「你好」
  EXPECT_EQ(captionWords("Hello world").size(), 2u);
}

// ---- Without the installed faces -----------------------------------------------

std::mutex gLogMutex;
std::vector<std::string> gLogLines;
void recordLog(std::string_view line) {
  std::lock_guard lock(gLogMutex);
  gLogLines.emplace_back(line);
}

TEST(FontFallback, MissingFacesGiveBoxesAndOneLogLine) {
  // A font configuration without any font: everything beyond the embedded
  // faces is drawn as the embedded face's box.
  tpltest::TempDir dir;
  fs::create_directories(dir.path() / "fonts");
  tpltest::writeText(dir.path() / "fonts.conf",
                     "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" +
                         (dir.path() / "fonts").string() + "</dir><cachedir>" + (dir.path() / "cache").string() +
                         "</cachedir></fontconfig>\n");
  const char* old = std::getenv("FONTCONFIG_FILE");
  std::string saved = old ? old : "";
  setenv("FONTCONFIG_FILE", (dir.path() / "fonts.conf").c_str(), 1);
  reloadFallbackFonts();
  {
    std::lock_guard lock(gLogMutex);
    gLogLines.clear();
  }
  setLogObserver(recordLog);
  auto face = Face::create(false, 48);
  ShapedText s = face->shape(kArabic + " ok \U0001F680");
  auto t = rasterText(kArabic + "\n" + kArabic + " \U0001F680 Latin", 800, 400, 48, "center", "middle", "#ffffff",
                      std::nullopt, false);
  setLogObserver(nullptr);
  if (old) setenv("FONTCONFIG_FILE", saved.c_str(), 1);
  else unsetenv("FONTCONFIG_FILE");
  reloadFallbackFonts();

  for (const auto& g : s.glyphs) {
    EXPECT_EQ(g.face, 0);
    if (g.cluster < kArabic.size() && kArabic[g.cluster] != ' ') EXPECT_EQ(g.glyphId, 0u);
  }
  EXPECT_NE(glyphsOf(s, kArabic.size() + 1).at(0).glyphId, 0u);  // "ok" is drawn
  ASSERT_TRUE(t) << t.error().message();
  Owned own{t->cleanup};
  auto canvas = readPng(t->path).canvas;
  EXPECT_GT(inkBox(canvas).maxY - inkBox(canvas).minY, 96);  // boxes on all three lines
  EXPECT_EQ(colouredPixels(canvas), 0);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(gLogMutex);
    for (const auto& l : gLogLines)
      if (l.find("[Templates]") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  for (const char* cp : {"U+0645", "U+0631", "U+1F680"}) EXPECT_NE(lines[0].find(cp), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("U+0020"), std::string::npos) << lines[0];

  // With the configuration back, the same text finds its faces again.
  auto again = Face::create(false, 48);
  for (const auto& g : again->shape(kArabic).glyphs) EXPECT_NE(g.glyphId, 0u);
}

}  // namespace
}  // namespace rv::templates::shaping
