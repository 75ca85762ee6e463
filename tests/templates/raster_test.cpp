#include "templates/raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "template_test_support.h"

namespace rv::templates {
namespace {

namespace fs = std::filesystem;
using tpltest::inkBox;
using tpltest::readPng;

// The font file's own metrics at a size, read with FreeType directly (not
// through the embedded copy), rounded up to whole pixels.
struct FileMetrics {
  int lineHeight = 0, ascent = 0, descent = 0;
};

FileMetrics fileMetrics(const char* path, int size) {
  FT_Library lib;
  FT_Face face;
  FileMetrics m;
  if (FT_Init_FreeType(&lib)) return m;
  if (FT_New_Face(lib, path, 0, &face) == 0) {
    FT_Set_Char_Size(face, 0, size * 64, 72, 72);
    m.lineHeight = static_cast<int>((face->size->metrics.height + 63) / 64);
    m.ascent = static_cast<int>((face->size->metrics.ascender + 63) / 64);
    m.descent = static_cast<int>((-face->size->metrics.descender + 63) / 64);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return m;
}

// Runs the clean-up action when the test ends.
struct Owned {
  Cleanup cleanup;
  ~Owned() {
    if (cleanup) cleanup();
  }
};

// Horizontal bands of rows that hold ink, top to bottom.
std::vector<std::pair<int, int>> inkBands(const Canvas& c) {
  std::vector<std::pair<int, int>> bands;
  bool in = false;
  for (int y = 0; y < c.height; ++y) {
    bool any = false;
    for (int x = 0; x < c.width && !any; ++x) any = c.at(x, y).a > 0;
    if (any && !in) bands.push_back({y, y});
    if (any) bands.back().second = y;
    in = any;
  }
  return bands;
}

TEST(Faces, EmbeddedFacesMatchTheFontFiles) {
  for (int size : {24, 38, 64, 96}) {
    for (bool bold : {false, true}) {
      auto face = Face::create(bold, size);
      ASSERT_TRUE(face) << face.error().message();
      FileMetrics m = fileMetrics(bold ? RV_TEST_FONT_BOLD : RV_TEST_FONT_REGULAR, size);
      EXPECT_EQ(ceilPixels(face->lineHeight()), m.lineHeight) << size;
      EXPECT_EQ(ceilPixels(face->ascent()), m.ascent) << size;
      EXPECT_EQ(ceilPixels(face->descent()), m.descent) << size;
      EXPECT_GT(m.lineHeight, size);  // a text face, sized in pixels
    }
  }
  // The bold face is really another face: the same word is wider.
  auto regular = Face::create(false, 64);
  auto bold = Face::create(true, 64);
  EXPECT_GT(bold->advance("Reelvane"), regular->advance("Reelvane"));
}

TEST(Layout, LineStepAtSizes64And24) {
  struct Case {
    int size, extra;
  };
  for (Case c : {Case{64, 8}, Case{24, 4}, Case{220, 27}, Case{38, 4}}) {
    auto face = Face::create(false, c.size);
    ASSERT_TRUE(face);
    FileMetrics m = fileMetrics(RV_TEST_FONT_REGULAR, c.size);
    EXPECT_EQ(layoutLines(*face, 1, c.size, 1080, "middle").lineStep, c.extra + m.lineHeight) << c.size;

    // The drawing uses that step: two identical lines are one step apart.
    auto t = rasterText("H\nH", 600, 1080, c.size, "left", "middle", "#ffffff", std::nullopt, false);
    ASSERT_TRUE(t) << t.error().message();
    Owned own{t->cleanup};
    auto bands = inkBands(readPng(t->path).canvas);
    ASSERT_EQ(bands.size(), 2u) << c.size;
    EXPECT_EQ(bands[1].first - bands[0].first, c.extra + m.lineHeight) << c.size;
  }
}

TEST(Layout, VerticalPositions) {
  const int size = 64;
  auto face = Face::create(true, size);
  FileMetrics m = fileMetrics(RV_TEST_FONT_BOLD, size);
  const int step = 8 + m.lineHeight;
  struct Case {
    std::string position;
    int lines, frameHeight, firstBaseline;
  };
  const Case cases[] = {
      {"top", 1, 1920, 192 + m.ascent},
      {"top", 3, 1920, 192 + m.ascent},
      {"middle", 1, 1920, (1920 - step) / 2 + m.ascent},
      {"middle", 3, 1081, (1081 - 3 * step) / 2 + m.ascent},
      {"bottom", 2, 1920, 1920 + m.ascent - 192 - 2 * step},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layoutLines(*face, c.lines, size, c.frameHeight, c.position).firstBaseline, c.firstBaseline)
        << c.position << " " << c.lines;

  // "H" stands on its baseline: with position "top" on a 1920-high frame the
  // last row of ink is the row just above 192 + ceil(ascent).
  auto t = rasterText("H", 1080, 1920, size, "center", "top", "#ffffff", std::nullopt, true);
  ASSERT_TRUE(t);
  Owned own{t->cleanup};
  auto box = inkBox(readPng(t->path).canvas);
  EXPECT_EQ(box.maxY + 1, 192 + m.ascent);
}

TEST(Wrapping, ParagraphsWordsAndOverflow) {
  auto face = Face::create(false, 48);
  ASSERT_TRUE(face);
  EXPECT_EQ(wrapText(*face, "a\n\nb", 920), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(wrapText(*face, "  spaced   out  ", 920), (std::vector<std::string>{"spaced out"}));
  EXPECT_EQ(wrapText(*face, "   ", 920), (std::vector<std::string>{""}));
  EXPECT_EQ(wrapText(*face, "", 920), (std::vector<std::string>{""}));
  EXPECT_EQ(wrapText(*face, "one\n", 920), (std::vector<std::string>{"one", ""}));
  // A word wider than the maximum stays whole.
  EXPECT_EQ(wrapText(*face, "Pneumonoultramicroscopic is long", 100),
            (std::vector<std::string>{"Pneumonoultramicroscopic", "is", "long"}));
  // Greedy: a line takes words while the candidate fits exactly.
  int twoWords = ceilPixels(face->advance("ab ab"));
  EXPECT_EQ(wrapText(*face, "ab ab ab", twoWords), (std::vector<std::string>{"ab ab", "ab"}));
  EXPECT_EQ(wrapText(*face, "ab ab ab", twoWords - 1), (std::vector<std::string>{"ab", "ab", "ab"}));
}

TEST(RasterText, WrapWidthIsFrameMinus160) {
  // At W = 1080 the text wraps at 920 pixels: build a text that just fits and
  // one word more.
  const int size = 64;
  auto face = Face::create(true, size);
  std::string fits = "word";
  while (ceilPixels(face->advance(fits + " word")) <= 920) fits += " word";
  for (auto [text, lines] : {std::pair{fits, 1u}, std::pair{fits + " word", 2u}}) {
    auto t = rasterText(text, 1080, 1080, size, "center", "middle", "#ffffff", std::nullopt, true);
    ASSERT_TRUE(t);
    Owned own{t->cleanup};
    EXPECT_EQ(inkBands(readPng(t->path).canvas).size(), lines) << text;
  }
}

TEST(RasterText, EmptyMiddleLineIsKeptInTheLayout) {
  const int size = 64, height = 1080;
  FileMetrics m = fileMetrics(RV_TEST_FONT_BOLD, size);
  const int step = 8 + m.lineHeight;
  auto two = rasterText("H\nH", 400, height, size, "left", "middle", "#ffffff", std::nullopt, true);
  auto three = rasterText("H\n\nH", 400, height, size, "left", "middle", "#ffffff", std::nullopt, true);
  ASSERT_TRUE(two && three);
  Owned a{two->cleanup}, b{three->cleanup};
  auto b2 = inkBands(readPng(two->path).canvas);
  auto b3 = inkBands(readPng(three->path).canvas);
  ASSERT_EQ(b2.size(), 2u);
  ASSERT_EQ(b3.size(), 2u);
  EXPECT_EQ(b3[1].first - b3[0].first, 2 * step);
  // Centred as three lines, not two.
  EXPECT_EQ(b2[0].first - b3[0].first, (height - 2 * step) / 2 - (height - 3 * step) / 2);
}

TEST(RasterText, AlignmentAndOverflow) {
  struct Case {
    std::string align;
    int width;
  };
  auto face = Face::create(false, 48);
  int w = ceilPixels(face->advance("Hi"));
  for (auto [align, expectStart] : {std::pair{std::string("left"), 80}, std::pair{std::string("right"), 600 - w - 80},
                                    std::pair{std::string("center"), (600 - w) / 2}}) {
    auto t = rasterText("Hi", 600, 200, 48, align, "middle", "#ffffff", std::nullopt, false);
    ASSERT_TRUE(t);
    Owned own{t->cleanup};
    auto box = inkBox(readPng(t->path).canvas);
    // The ink starts at the pen position plus H's small left side bearing.
    EXPECT_GE(box.minX, expectStart) << align;
    EXPECT_LE(box.minX, expectStart + 8) << align;
  }
  // A word wider than the line never runs off the frame: drawn smaller to
  // fit inside the margins (the default), or broken across lines at its
  // size; a word too long even at the smallest size is broken there.
  struct Long {
    std::string text;
    int width;
    LongWords mode;
    size_t lines;
  } cases[] = {
      {"#throwbackthursdayvibes", 1080, LongWords::Reduce, 1},
      {"#throwbackthursdayvibes", 1080, LongWords::Break, 2},
      {"Pneumonoultramicroscopicsilicovolcanoconiosis", 400, LongWords::Reduce, 2},
  };
  for (const auto& c : cases) {
    auto t = rasterText(c.text, c.width, 1920, 96, "center", "middle", "#ffffff", std::nullopt, true, c.mode);
    ASSERT_TRUE(t) << t.error().message();
    Owned own{t->cleanup};
    auto canvas = readPng(t->path).canvas;
    EXPECT_EQ(inkBands(canvas).size(), c.lines) << c.text << " " << c.width;
    auto box = inkBox(canvas);
    EXPECT_GE(box.minX, 76) << c.text << " " << c.width;
    EXPECT_LE(box.maxX, c.width - 76) << c.text << " " << c.width;
  }
  // Reduced: the ink is as wide as the line allows, not much less.
  auto reduced = rasterText("#throwbackthursdayvibes", 1080, 1920, 96, "center", "middle", "#ffffff", std::nullopt, true);
  ASSERT_TRUE(reduced);
  Owned own{reduced->cleanup};
  auto box = inkBox(readPng(reduced->path).canvas);
  EXPECT_GT(box.maxX - box.minX, 1080 - 160 - 60);

  // Many lines in a short frame are drawn smaller until they fit top to bottom.
  std::string tall;
  for (int i = 0; i < 12; ++i) tall += "line\n";
  auto t = rasterText(tall, 360, 640, 96, "center", "middle", "#ffffff", std::nullopt, true, LongWords::Break);
  ASSERT_TRUE(t);
  Owned ownTall{t->cleanup};
  auto canvas = readPng(t->path).canvas;
  EXPECT_EQ(inkBands(canvas).size(), 12u);
  EXPECT_GE(inkBox(canvas).minY, 0);
  EXPECT_LT(inkBox(canvas).maxY, 639);
}

TEST(RasterText, PngFormatAndPlainFill) {
  auto t = rasterText("Reelvane", 320, 180, 40, "center", "middle", "#FF8000", std::nullopt, true);
  ASSERT_TRUE(t) << t.error().message();
  Owned own{t->cleanup};
  EXPECT_EQ(fs::path(t->path).filename(), "overlay.png");
  EXPECT_TRUE(fs::path(t->folder).filename().string().starts_with("reelvane-template-"));
  EXPECT_EQ(fs::path(t->path).parent_path(), fs::path(t->folder));
  auto png = readPng(t->path);
  EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(png.bitDepth, 8);
  ASSERT_EQ(png.canvas.width, 320);
  ASSERT_EQ(png.canvas.height, 180);
  EXPECT_EQ(png.canvas.at(0, 0), (Rgba{0, 0, 0, 0}));
  // Non-premultiplied: every inked pixel carries the fill colour, edges only
  // differ in alpha.
  int opaque = 0, partial = 0;
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x) {
      Rgba p = png.canvas.at(x, y);
      if (p.a == 0) continue;
      EXPECT_EQ((Rgba{p.r, p.g, p.b, 255}), (Rgba{0xff, 0x80, 0x00, 255}));
      (p.a == 255 ? opaque : partial)++;
    }
  EXPECT_GT(opaque, 100);
  EXPECT_GT(partial, 10);
  // The clean-up removes the folder.
  t->cleanup();
  EXPECT_FALSE(fs::exists(t->folder));
}

TEST(RasterText, GradientRunsAcrossTheWholeFrame) {
  // t = (x - minX) / (maxX - minX - 1): over 499 columns, column 249 is t = 0.5.
  HorizontalGradient g{{0, 0, 499, 10}, {255, 0, 0, 255}, {0, 0, 255, 255}};
  EXPECT_EQ(g.at(0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(g.at(498), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(g.at(249), (Rgba{128, 0, 128, 255}));  // 127.5 rounds half away from zero
  HorizontalGradient one{{7, 0, 8, 1}, {10, 20, 30, 255}, {40, 50, 60, 255}};
  EXPECT_EQ(one.at(7), (Rgba{10, 20, 30, 255}));

  const int width = 500;
  HorizontalGradient frame{{0, 0, width, 200}, {255, 0, 0, 255}, {0, 0, 255, 255}};
  // A text across the frame: its opaque pixels follow the ramp of the frame.
  auto wide = rasterText("MMMM MMMM", width, 200, 60, "left", "middle", "#ff0000", "#0000ff", true);
  ASSERT_TRUE(wide) << wide.error().message();
  Owned a{wide->cleanup};
  auto canvas = readPng(wide->path).canvas;
  int checked = 0;
  for (int y = 0; y < canvas.height; ++y)
    for (int x = 0; x < width; ++x) {
      Rgba p = canvas.at(x, y);
      if (p.a == 255) {
        EXPECT_EQ(p, frame.at(x)) << x << "," << y;
        ++checked;
      }
    }
  EXPECT_GT(checked, 1000);
  // The text ends inside the margin, short of the ramp's end colour.
  auto inked = inkBox(canvas);
  EXPECT_LE(inked.maxX, width - 80);
  EXPECT_NE(frame.at(inked.maxX), (Rgba{0, 0, 255, 255}));

  // A short centred text shows only the middle of the ramp.
  auto narrow = rasterText("I", width, 200, 60, "center", "middle", "#ff0000", "#0000ff", true);
  ASSERT_TRUE(narrow);
  Owned b{narrow->cleanup};
  auto c2 = readPng(narrow->path).canvas;
  auto box = inkBox(c2);
  ASSERT_FALSE(box.empty());
  EXPECT_GT(box.minX, 200);
  EXPECT_LT(box.maxX, 300);
  for (int y = box.minY; y <= box.maxY; ++y)
    for (int x = box.minX; x <= box.maxX; ++x)
      if (c2.at(x, y).a == 255) {
        EXPECT_GT(c2.at(x, y).r, 100);
        EXPECT_LT(c2.at(x, y).r, 155);
      }
}

TEST(RasterText, CharactersNoFaceHasAreDrawnAsBoxes) {
  // U+10FFFD (a private-use character) is in no installed face: the embedded
  // face's .notdef box stands for it, between the letters around it.
  auto face = Face::create(false, 48);
  ShapedText s = face->shape("a\xF4\x8F\xBF\xBD" "b");
  ASSERT_EQ(s.glyphs.size(), 3u);
  EXPECT_EQ(s.glyphs[1].glyphId, 0u);
  EXPECT_EQ(s.glyphs[1].face, 0);
  EXPECT_GT(s.glyphs[1].glyph->advance, 0);
  EXPECT_GT(s.glyphs[1].glyph->coverage.size(), 0u);
  EXPECT_EQ(face->missingCharacters(), (std::vector<char32_t>{0x10FFFD}));
  auto t = rasterText("\xF4\x8F\xBF\xBD", 200, 200, 48, "center", "middle", "#ffffff", std::nullopt, false);
  ASSERT_TRUE(t);
  Owned own{t->cleanup};
  EXPECT_FALSE(inkBox(readPng(t->path).canvas).empty());
  // Invalid UTF-8 is drawn too (as a replacement character), not dropped.
  EXPECT_EQ(face->shape("a\xFF" "b").glyphs.size(), 3u);
}

TEST(RasterText, TemporaryFolderThatCannotBeCreated) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  tpltest::TempDir dir;
  setenv("TMPDIR", (dir.path() / "missing" / "deeper").c_str(), 1);
  auto t = rasterText("x", 100, 100, 30, "center", "middle", "#ffffff", std::nullopt, false);
  auto c = rasterCaptionFrames("a b", 100, 100, 30, "middle", "#ffffff", "#ffd93d", "tiktok");
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  ASSERT_FALSE(t);
  ASSERT_FALSE(c);
  EXPECT_NE(t.error().message().find("reelvane-template-"), std::string::npos) << t.error().message();
  EXPECT_NE(c.error().message().find("reelvane-caption-"), std::string::npos) << c.error().message();
}

// ---- Caption frames -----------------------------------------------------------

struct CaptionRun {
  CaptionFrames frames;
  std::vector<Canvas> canvases;
  Owned own;
};

CaptionRun captions(std::string_view text, int w, int h, int size, std::string_view style,
                    std::string_view position = "middle") {
  CaptionRun run;
  auto r = rasterCaptionFrames(text, w, h, size, position, "#ffffff", "#ffd93d", style);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return run;
  run.frames = *r;
  run.own.cleanup = r->cleanup;
  for (const auto& p : r->paths) run.canvases.push_back(readPng(p).canvas);
  return run;
}

// Centre column of the pixels that have exactly this opaque colour.
double centroidX(const Canvas& c, Rgba colour, int* count = nullptr) {
  double sum = 0;
  int n = 0;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      if (c.at(x, y) == colour) sum += x, ++n;
  if (count) *count = n;
  return n ? sum / n : -1;
}

TEST(CaptionFrames, OneFilePerWordInOrder) {
  auto run = captions("one two three", 640, 360, 44, "tiktok");
  ASSERT_EQ(run.frames.paths.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(run.frames.paths[k], (fs::path(run.frames.folder) / fmt::format("caption-00{}.png", k)).string());
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(run.frames.folder)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"caption-000.png", "caption-001.png", "caption-002.png"}));
  EXPECT_TRUE(fs::path(run.frames.folder).filename().string().starts_with("reelvane-caption-"));

  // "tiktok": the highlight rectangle moves from word to word, the highlighted
  // word is dark on it and every frame shows all words.
  const Rgba highlight{0xff, 0xd9, 0x3d, 255}, dark{0x10, 0x10, 0x10, 255}, white{255, 255, 255, 255};
  double previous = -1;
  for (const auto& c : run.canvases) {
    int rectPixels = 0, darkPixels = 0, whitePixels = 0;
    double x = centroidX(c, highlight, &rectPixels);
    centroidX(c, dark, &darkPixels);
    centroidX(c, white, &whitePixels);
    EXPECT_GT(x, previous);
    EXPECT_GT(rectPixels, 500);
    EXPECT_GT(darkPixels, 20);
    EXPECT_GT(whitePixels, 20);
    previous = x;
  }
  run.frames.cleanup();
  EXPECT_FALSE(fs::exists(run.frames.folder));
}

TEST(CaptionFrames, NoWordsNoFiles) {
  auto run = captions("  \n\t ", 320, 180, 64, "tiktok");
  EXPECT_TRUE(run.frames.paths.empty());
  ASSERT_TRUE(fs::exists(run.frames.folder));
  EXPECT_TRUE(fs::is_empty(run.frames.folder));
}

TEST(CaptionFrames, StylesAndBoxes) {
  const int w = 640, h = 360;
  const Rgba highlight{0xff, 0xd9, 0x3d, 255};
  // "tiktok" rectangle geometry: 8 px left of the word start, 6 px above the ascent.
  {
    auto face = Face::create(true, 64);
    int sp = ceilPixels(face->advance(" "));
    int w0 = ceilPixels(face->advance("ab")), w1 = ceilPixels(face->advance("cd"));
    int lineWidth = w0 + sp + w1;
    int x0 = (w - lineWidth) / 2;
    LineLayout layout = layoutLines(*face, 1, 64, h, "middle");
    int asc = ceilPixels(face->ascent()), desc = ceilPixels(face->descent());
    auto run = captions("ab cd", w, h, 64, "tiktok");
    ASSERT_EQ(run.canvases.size(), 2u);
    const Canvas& c = run.canvases[1];  // "cd" highlighted
    int start = x0 + w0 + sp, end = start + w1;
    EXPECT_EQ(c.at(start - 8, layout.firstBaseline), highlight);
    EXPECT_EQ(c.at(start - 9, layout.firstBaseline).a, 0);
    EXPECT_EQ(c.at(end + 7, layout.firstBaseline - asc - 6), highlight);
    EXPECT_EQ(c.at(end + 8, layout.firstBaseline), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(c.at(start, layout.firstBaseline + desc + 5), highlight);
    EXPECT_EQ(c.at(start, layout.firstBaseline + desc + 6).a, 0);
  }
  // "subtitle": a translucent black box behind all lines.
  {
    auto face = Face::create(false, 38);
    LineLayout layout = layoutLines(*face, 1, 38, h, "bottom");
    int top = layout.firstBaseline - ceilPixels(face->ascent()) - 20;
    int bottom = layout.firstBaseline - ceilPixels(face->ascent()) + layout.lineStep + 20;
    auto run = captions("ab cd", w, h, 38, "subtitle", "bottom");
    ASSERT_EQ(run.canvases.size(), 2u);
    const Canvas& c = run.canvases[0];
    EXPECT_EQ(c.at(w / 20, top), (Rgba{0, 0, 0, 160}));
    EXPECT_EQ(c.at(w - w / 20 - 1, bottom - 1), (Rgba{0, 0, 0, 160}));
    EXPECT_EQ(c.at(w / 20 - 1, top).a, 0);
    EXPECT_EQ(c.at(w / 20, top - 1).a, 0);
    EXPECT_EQ(c.at(w - w / 20, bottom - 1).a, 0);
    EXPECT_EQ(c.at(w / 20, bottom).a, 0);
    int yellow = 0;
    centroidX(c, highlight, &yellow);
    EXPECT_GT(yellow, 5);  // the word in the highlight colour over the box
  }
  // "reels" and "minimal": the word in the highlight colour, no rectangle.
  for (auto [style, size] : {std::pair{"reels", 56}, std::pair{"minimal", 44}}) {
    auto run = captions("ab cd", w, h, size, style);
    ASSERT_EQ(run.canvases.size(), 2u);
    int yellow = 0;
    double x0 = centroidX(run.canvases[0], highlight, &yellow);
    double x1 = centroidX(run.canvases[1], highlight);
    EXPECT_GT(yellow, 20) << style;
    EXPECT_LT(x0, x1) << style;
    // Only glyph pixels carry the colour: the word's box is mostly empty.
    auto face = Face::create(std::string(style) == "reels", size);
    int wordArea = ceilPixels(face->advance("ab")) * ceilPixels(face->ascent());
    EXPECT_LT(yellow, wordArea / 2) << style;
    int dark = 0;
    centroidX(run.canvases[0], Rgba{0x10, 0x10, 0x10, 255}, &dark);
    EXPECT_EQ(dark, 0) << style;
  }
}

TEST(CaptionFrames, LinesBreakAt160PixelsOfMarginAndLongWordsOverflow) {
  auto face = Face::create(true, 64);
  int sp = ceilPixels(face->advance(" "));
  int ww = ceilPixels(face->advance("word"));
  // Words per line at W = 1080: the largest n with n*ww + (n-1)*sp <= 920.
  int n = 1;
  while ((n + 1) * ww + n * sp <= 920) ++n;
  std::string text;
  for (int i = 0; i < n + 1; ++i) text += (i ? " " : "") + std::string("word");
  auto run = captions(text, 1080, 1080, 64, "reels");
  ASSERT_EQ(run.canvases.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(inkBands(run.canvases[0]).size(), 2u);

  // Wider than the frame at the style's size: drawn smaller, on one line
  // inside the margins; broken at its size with "break".
  EXPECT_GT(ceilPixels(Face::create(false, 64)->advance("Pneumonoultramicroscopic")), 560);
  auto narrow = captions("Pneumonoultramicroscopic", 720, 720, 64, "minimal");
  ASSERT_EQ(narrow.canvases.size(), 1u);
  auto box = inkBox(narrow.canvases[0]);
  EXPECT_GE(box.minX, 76);
  EXPECT_LE(box.maxX, 720 - 76);
  EXPECT_EQ(inkBands(narrow.canvases[0]).size(), 1u);
  auto broken = rasterCaptionFrames("Pneumonoultramicroscopic", 720, 720, 64, "middle", "#ffffff", "#ffd93d",
                                    "minimal", LongWords::Break);
  ASSERT_TRUE(broken);
  Owned own{broken->cleanup};
  ASSERT_EQ(broken->paths.size(), 1u);
  auto pieces = readPng(broken->paths[0]).canvas;
  EXPECT_GT(inkBox(pieces).maxY - inkBox(pieces).minY, 110);  // two lines (inkBands would count an i-dot too)
  EXPECT_GE(inkBox(pieces).minX, 76);
  EXPECT_LE(inkBox(pieces).maxX, 720 - 76);
  // A caption taller than the frame is drawn smaller, inside it.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "word ";
  auto tall = captions(many, 360, 640, 64, "tiktok");
  ASSERT_EQ(tall.canvases.size(), 40u);
  auto tallBox = inkBox(tall.canvases[39]);
  EXPECT_GE(tallBox.minY, 0);
  EXPECT_LT(tallBox.maxY, 639);
  EXPECT_GE(tallBox.minX, 70);
  EXPECT_LE(tallBox.maxX, 360 - 70);
}

// A line feed in the caption starts a new line (blank lines are dropped);
// word numbering runs on across it.
TEST(CaptionFrames, LineFeedsStartLines) {
  auto flat = captions("one two three", 1080, 1080, 64, "reels");
  auto broken = captions("one two\n\nthree\n", 1080, 1080, 64, "reels");
  ASSERT_EQ(flat.canvases.size(), 3u);
  ASSERT_EQ(broken.canvases.size(), 3u);
  EXPECT_EQ(inkBands(flat.canvases[0]).size(), 1u);
  EXPECT_EQ(inkBands(broken.canvases[0]).size(), 2u);
  // Word 2 ("three") is lit in frame 2, on the second line.
  const Rgba highlight{0xff, 0xd9, 0x3d, 255};
  int lit = 0;
  for (int y = 0; y < 540; ++y)
    for (int x = 0; x < 1080; ++x) lit += broken.canvases[2].at(x, y) == highlight;
  EXPECT_EQ(lit, 0);
  EXPECT_GT(centroidX(broken.canvases[2], highlight), 0);
}

// Several words lit in one drawing, or none: as when subtitle cues are shown
// together.
TEST(CaptionFrames, HighlightSets) {
  auto r = rasterCaptionHighlights(captionWords("aa bb\ncc"), 640, 360, 44, "middle", "#ffffff", "#ffd93d", "minimal",
                                   {{0, 2}, {}, {1}});
  ASSERT_TRUE(r) << r.error().message();
  Owned own;
  own.cleanup = r->cleanup;
  ASSERT_EQ(r->paths.size(), 3u);
  const Rgba highlight{0xff, 0xd9, 0x3d, 255}, white{255, 255, 255, 255};
  int both = 0, none = 0, one = 0, whiteInNone = 0;
  centroidX(readPng(r->paths[0]).canvas, highlight, &both);
  centroidX(readPng(r->paths[1]).canvas, highlight, &none);
  centroidX(readPng(r->paths[1]).canvas, white, &whiteInNone);
  centroidX(readPng(r->paths[2]).canvas, highlight, &one);
  EXPECT_EQ(none, 0);
  EXPECT_GT(whiteInNone, 100);
  EXPECT_GT(one, 20);
  EXPECT_GT(both, one);
  EXPECT_EQ(inkBands(readPng(r->paths[0]).canvas).size(), 2u);
}

}  // namespace
}  // namespace rv::templates
