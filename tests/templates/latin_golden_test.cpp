// Text that the embedded faces cover must draw exactly as it did before text
// shaping and font fallback existed: every template's drawing is compared,
// pixel for pixel, against images in tests/templates/golden/ that were drawn
// by the glyph-by-glyph renderer these replaced.
//
// REELVANE_WRITE_GOLDEN=1 rewrites the images instead of comparing (only for
// a deliberate change of the Latin drawing).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "template_test_support.h"
#include "templates/raster.h"

namespace rv::templates {
namespace {

namespace fs = std::filesystem;
using tpltest::readPng;

bool writingGolden() {
  const char* v = std::getenv("REELVANE_WRITE_GOLDEN");
  return v && std::string(v) == "1";
}

// Small, well-compressed copies for the repository (the renderer's own PNGs
// favour speed over size).
bool writeCompactPng(const fs::path& path, const Canvas& c) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, c.width, c.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < c.height; ++y)
    png_write_row(png, const_cast<png_bytep>(c.pixels.data() + static_cast<size_t>(y) * c.width * 4));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

void compareWithGolden(const std::string& name, const std::string& renderedPath) {
  const fs::path golden = fs::path(testpaths::kGoldenDir) / (name + ".png");
  auto rendered = readPng(renderedPath);
  ASSERT_GT(rendered.canvas.width, 0) << name;
  if (writingGolden()) {
    fs::create_directories(golden.parent_path());
    ASSERT_TRUE(writeCompactPng(golden, rendered.canvas)) << golden;
    return;
  }
  ASSERT_TRUE(fs::exists(golden)) << "missing reference image " << golden;
  auto expected = readPng(golden.string());
  ASSERT_EQ(rendered.canvas.width, expected.canvas.width) << name;
  ASSERT_EQ(rendered.canvas.height, expected.canvas.height) << name;
  if (rendered.canvas.pixels == expected.canvas.pixels) return;
  int differing = 0, firstX = -1, firstY = -1;
  for (int y = 0; y < expected.canvas.height; ++y)
    for (int x = 0; x < expected.canvas.width; ++x)
      if (!(rendered.canvas.at(x, y) == expected.canvas.at(x, y)) && differing++ == 0) firstX = x, firstY = y;
  ADD_FAILURE() << name << ": " << differing << " pixels differ from " << golden << ", first at (" << firstX << ","
                << firstY << ")";
}

struct TextCase {
  const char* name;
  const char* text;
  int width, height, size;
  const char* align;
  const char* position;
  const char* fill;
  const char* gradientEnd;  // nullptr: none
  bool bold;
};

// The text overlay (every alignment, both faces, gradient, wrapping, empty
// lines, the Greek, Cyrillic and accented Latin the faces cover) and the
// waveform title (centred at the top, bold, max(32, H / 18)).
const TextCase kTextCases[] = {
    {"overlay-defaults", "Hello from Reelvane", 960, 540, 96, "center", "middle", "#ffffff", nullptr, true},
    {"overlay-regular-left", "Reelvane draws its own text\nwith two lines", 640, 360, 40, "left", "middle", "#ff8000",
     nullptr, false},
    {"overlay-right-gradient", "Gradient AV To Wa Yo, fi fl ffi!", 800, 300, 64, "right", "middle", "#64ffda",
     "#48b8e0", true},
    {"overlay-wrapped-scripts",
     "Καλημέρα κόσμε — Привет, мир! Ünïcödé façade naïve café “quotes” 1234567890 (a) [b] {c} @#%&*",
     720, 480, 48, "center", "middle", "#ffd93d", nullptr, true},
    {"overlay-empty-lines-large", "Top\n\nBottom line", 1280, 720, 220, "center", "middle", "#ffffff", "#ff00ff", true},
    {"overlay-overflow", "Pneumonoultramicroscopicsilicovolcanoconiosis", 400, 200, 60, "left", "middle", "#ffffff",
     nullptr, false},
    {"waveform-title", "My Podcast — Episode 12", 640, 480, 32, "center", "top", "#64ffda", nullptr, true},
    {"waveform-title-1080", "Weekly Show", 1920, 1080, 60, "center", "top", "#64ffda", nullptr, true},
};

TEST(LatinGolden, TextOverlayAndWaveformTitle) {
  for (const auto& c : kTextCases) {
    auto r = rasterText(c.text, c.width, c.height, c.size, c.align, c.position, c.fill,
                        c.gradientEnd ? std::optional<std::string>(c.gradientEnd) : std::nullopt, c.bold);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    compareWithGolden(c.name, r->path);
    r->cleanup();
  }
}

struct CaptionCase {
  const char* style;
  int size;  // the style's size
  const char* position;
};

TEST(LatinGolden, CaptionFramesOfEveryStyle) {
  const std::string caption =
      "The quick brown fox jumps over the lazy dog, again and again — Ünïcödé café 2025!";
  const CaptionCase cases[] = {
      {"tiktok", 64, "middle"}, {"reels", 56, "top"}, {"minimal", 44, "bottom"}, {"subtitle", 38, "bottom"}};
  for (const auto& c : cases) {
    auto r = rasterCaptionFrames(caption, 540, 960, c.size, c.position, "#ffffff", "#ffd93d", c.style);
    ASSERT_TRUE(r) << c.style << ": " << r.error().message();
    ASSERT_EQ(r->paths.size(), 16u);
    for (size_t k : {size_t{0}, size_t{7}, size_t{15}})
      compareWithGolden(std::string("caption-") + c.style + "-" + std::to_string(k), r->paths[k]);
    r->cleanup();
  }
}

}  // namespace
}  // namespace rv::templates
