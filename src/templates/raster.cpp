#include "templates/raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/threads.h"
#include "templates/fonts.h"
#include "templates/text_util.h"

namespace rv::templates {

namespace fs = std::filesystem;

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// ---- Faces --------------------------------------------------------------------

struct Face::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::unordered_map<FT_UInt, std::unique_ptr<Glyph>> glyphs;

  ~Impl() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  // Loads (once) the hinted, rendered glyph. A glyph that cannot be loaded is
  // kept as an empty glyph with no advance rather than failing the drawing.
  const Glyph* glyph(FT_UInt index) {
    auto it = glyphs.find(index);
    if (it != glyphs.end()) return it->second.get();
    auto g = std::make_unique<Glyph>();
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) == 0) {
      FT_GlyphSlot slot = face->glyph;
      g->advance = slot->advance.x;
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        const FT_Bitmap& bm = slot->bitmap;
        g->left = slot->bitmap_left;
        g->top = slot->bitmap_top;
        g->width = static_cast<int>(bm.width);
        g->rows = static_cast<int>(bm.rows);
        g->coverage.resize(static_cast<size_t>(g->width) * g->rows);
        for (int y = 0; y < g->rows; ++y) {
          const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
          std::copy(src, src + g->width, g->coverage.begin() + static_cast<ptrdiff_t>(y) * g->width);
        }
      }
    }
    const Glyph* out = g.get();
    glyphs.emplace(index, std::move(g));
    return out;
  }
};

Face::Face(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Face::Face(Face&&) noexcept = default;
Face& Face::operator=(Face&&) noexcept = default;
Face::~Face() = default;

Result<Face> Face::create(bool bold, int sizePixels) {
  auto impl = std::make_unique<Impl>();
  if (FT_Error e = FT_Init_FreeType(&impl->library)) return failf("initialise font rasteriser: FreeType error {}", e);
  auto data = bold ? boldFontData() : regularFontData();
  if (FT_Error e = FT_New_Memory_Face(impl->library, data.data(), static_cast<FT_Long>(data.size()), 0, &impl->face))
    return failf("parse font: FreeType error {}", e);
  // 72 dpi: one point is one pixel.
  if (FT_Error e = FT_Set_Char_Size(impl->face, 0, static_cast<FT_F26Dot6>(sizePixels) * 64, 72, 72))
    return failf("set font size {}: FreeType error {}", sizePixels, e);
  return Face(std::move(impl));
}

long Face::lineHeight() const { return m_impl->face->size->metrics.height; }
long Face::ascent() const { return m_impl->face->size->metrics.ascender; }
long Face::descent() const { return -m_impl->face->size->metrics.descender; }

ShapedText Face::shape(std::string_view text) {
  ShapedText out;
  FT_Face face = m_impl->face;
  bool kerning = FT_HAS_KERNING(face);
  FT_UInt previous = 0;
  long pen = 0;
  for (char32_t c : decodeUtf8(text)) {
    // Index 0 is .notdef: a character the face lacks shows as its box.
    FT_UInt index = FT_Get_Char_Index(face, c);
    if (kerning && previous) {
      FT_Vector delta{};
      if (FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &delta) == 0) pen += delta.x;
    }
    const Glyph* g = m_impl->glyph(index);
    out.glyphs.push_back({static_cast<int>((pen + 32) >> 6), g});
    pen += g->advance;
    previous = index;
  }
  out.advance = pen;
  return out;
}

long Face::advance(std::string_view text) { return shape(text).advance; }

// ---- Layout -------------------------------------------------------------------

std::vector<std::string> wrapText(Face& face, std::string_view text, int maxWidth) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view paragraph = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto words = splitWords(paragraph);
    if (words.empty()) {
      lines.emplace_back();
    } else {
      std::string current = words[0];
      for (size_t i = 1; i < words.size(); ++i) {
        std::string candidate = current + " " + words[i];
        if (ceilPixels(face.advance(candidate)) > maxWidth) {
          lines.push_back(std::move(current));
          current = words[i];
        } else {
          current = std::move(candidate);
        }
      }
      lines.push_back(std::move(current));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

LineLayout layoutLines(const Face& face, int lineCount, int fontSize, int frameHeight, std::string_view position) {
  LineLayout out;
  out.lineStep = std::max(4, fontSize / 8) + ceilPixels(face.lineHeight());
  int ascent = ceilPixels(face.ascent());
  if (position == "top") {
    out.firstBaseline = frameHeight / 10 + ascent;
  } else if (position == "bottom") {
    out.firstBaseline = frameHeight + ascent - frameHeight / 10 - lineCount * out.lineStep;
  } else {
    out.firstBaseline = (frameHeight - lineCount * out.lineStep) / 2 + ascent;
  }
  return out;
}

// ---- Compositing --------------------------------------------------------------

namespace {

inline uint8_t roundByte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Source-over of `src` at `coverage` (0-255) onto one non-premultiplied pixel.
inline void blend(uint8_t* dst, Rgba src, unsigned coverage) {
  unsigned sa255 = src.a * coverage;  // 0..65025
  if (sa255 == 0) return;
  if (sa255 == 65025 || dst[3] == 0) {
    dst[0] = src.r, dst[1] = src.g, dst[2] = src.b;
    dst[3] = static_cast<uint8_t>((sa255 + 127) / 255);
    return;
  }
  double sa = sa255 / 65025.0;
  double da = dst[3] / 255.0;
  double outA = sa + da * (1 - sa);
  double keep = da * (1 - sa);
  dst[0] = roundByte((src.r * sa + dst[0] * keep) / outA);
  dst[1] = roundByte((src.g * sa + dst[1] * keep) / outA);
  dst[2] = roundByte((src.b * sa + dst[2] * keep) / outA);
  dst[3] = roundByte(outA * 255);
}

template <class Fn>
void forEachGlyphPixel(int width, int height, const ShapedText& text, int x, int baseline, Fn&& fn) {
  for (const auto& placed : text.glyphs) {
    const Glyph& g = *placed.glyph;
    int gx = x + placed.x + g.left;
    int gy = baseline - g.top;
    int y0 = std::max(0, -gy), y1 = std::min(g.rows, height - gy);
    int x0 = std::max(0, -gx), x1 = std::min(g.width, width - gx);
    for (int row = y0; row < y1; ++row) {
      const uint8_t* cov = g.coverage.data() + static_cast<size_t>(row) * g.width;
      for (int col = x0; col < x1; ++col)
        if (cov[col]) fn(gx + col, gy + row, cov[col]);
    }
  }
}

}  // namespace

Rgba HorizontalGradient::at(int x) const {
  double t = static_cast<double>(x - bounds.minX) / std::max(1, bounds.maxX - bounds.minX - 1);
  auto mix = [t](uint8_t f, uint8_t to) { return roundByte(to * t + f * (1 - t)); };
  return {mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b), mix(from.a, to.a)};
}

void fillRect(Canvas& canvas, Rect r, Rgba colour) {
  int x0 = std::max(0, r.minX), x1 = std::min(canvas.width, r.maxX);
  int y0 = std::max(0, r.minY), y1 = std::min(canvas.height, r.maxY);
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = canvas.pixels.data() + static_cast<size_t>(y) * canvas.width * 4;
    for (int x = x0; x < x1; ++x) blend(row + static_cast<size_t>(x) * 4, colour, 255);
  }
}

void drawText(Canvas& canvas, const ShapedText& text, int x, int baseline, Rgba colour) {
  forEachGlyphPixel(canvas.width, canvas.height, text, x, baseline, [&](int px, int py, uint8_t cov) {
    blend(canvas.pixels.data() + (static_cast<size_t>(py) * canvas.width + px) * 4, colour, cov);
  });
}

void drawTextMask(AlphaMask& mask, const ShapedText& text, int x, int baseline) {
  forEachGlyphPixel(mask.width, mask.height, text, x, baseline, [&](int px, int py, uint8_t cov) {
    uint8_t& m = mask.alpha[static_cast<size_t>(py) * mask.width + px];
    m = static_cast<uint8_t>(m + cov - (m * cov + 127) / 255);
  });
}

void drawGradientMasked(Canvas& canvas, const HorizontalGradient& gradient, const AlphaMask& mask) {
  int x0 = std::max(0, gradient.bounds.minX), x1 = std::min({canvas.width, mask.width, gradient.bounds.maxX});
  int y0 = std::max(0, gradient.bounds.minY), y1 = std::min({canvas.height, mask.height, gradient.bounds.maxY});
  std::vector<Rgba> ramp;
  ramp.reserve(static_cast<size_t>(std::max(0, x1 - x0)));
  for (int x = x0; x < x1; ++x) ramp.push_back(gradient.at(x));
  for (int y = y0; y < y1; ++y) {
    const uint8_t* m = mask.alpha.data() + static_cast<size_t>(y) * mask.width;
    uint8_t* row = canvas.pixels.data() + static_cast<size_t>(y) * canvas.width * 4;
    for (int x = x0; x < x1; ++x)
      if (m[x]) blend(row + static_cast<size_t>(x) * 4, ramp[static_cast<size_t>(x - x0)], m[x]);
  }
}

// ---- Temporary folders --------------------------------------------------------

namespace {

Result<std::string> makeTempFolder(std::string_view prefix) {
  std::string pattern = (fs::path(systemTempDir()) / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail(errnoError("mkdirtemp " + pattern, errno));
  return pattern;
}

Cleanup folderCleanup(const std::string& folder) {
  return [folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
}

// Removes the folder on every path out of a drawing call unless released.
class FolderGuard {
public:
  explicit FolderGuard(std::string folder) : m_folder(std::move(folder)) {}
  ~FolderGuard() {
    if (!m_folder.empty()) folderCleanup(m_folder)();
  }
  void release() { m_folder.clear(); }

private:
  std::string m_folder;
};

Rgba colourOrWhite(std::string_view hex) {
  auto c = parseColor(hex);
  return c ? *c : Rgba{255, 255, 255, 255};
}

}  // namespace

// ---- rasterText ---------------------------------------------------------------

Result<RasterText> rasterText(std::string_view text, int width, int height, int fontSize, std::string_view alignment,
                              std::string_view position, std::string_view fill,
                              std::optional<std::string> gradientEnd, bool bold) {
  RV_TRY(std::string folder, makeTempFolder("reelvane-template-"));
  FolderGuard guard(folder);
  RV_TRY(Face face, Face::create(bold, fontSize));

  auto lines = wrapText(face, text, width - 160);
  LineLayout layout = layoutLines(face, static_cast<int>(lines.size()), fontSize, height, position);

  Canvas canvas(width, height);
  std::optional<AlphaMask> mask;
  if (gradientEnd) mask.emplace(width, height);
  Rgba fillColour = colourOrWhite(fill);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].empty()) continue;
    ShapedText shaped = face.shape(lines[k]);
    int w = shaped.width();
    int x = alignment == "center" ? (width - w) / 2 : alignment == "right" ? width - w - 80 : 80;
    int baseline = layout.firstBaseline + static_cast<int>(k) * layout.lineStep;
    if (mask) drawTextMask(*mask, shaped, x, baseline);
    else drawText(canvas, shaped, x, baseline, fillColour);
  }
  if (mask) {
    HorizontalGradient gradient{{0, 0, width, height}, fillColour, colourOrWhite(*gradientEnd)};
    drawGradientMasked(canvas, gradient, *mask);
  }

  std::string path = (fs::path(folder) / "overlay.png").string();
  RV_CHECK(writePng(path, canvas));
  guard.release();
  return RasterText{path, folder, folderCleanup(folder)};
}

// ---- rasterCaptionFrames ------------------------------------------------------

namespace {

struct PositionedWord {
  std::string text;
  int index = 0;
  int width = 0;
  ShapedText shaped;
};

struct CaptionLine {
  std::vector<PositionedWord> words;
  int width = 0;
};

}  // namespace

Result<CaptionFrames> rasterCaptionFrames(std::string_view caption, int width, int height, int fontSize,
                                          std::string_view position, std::string_view baseColor,
                                          std::string_view highlightColor, std::string_view style) {
  RV_TRY(std::string folder, makeTempFolder("reelvane-caption-"));
  FolderGuard guard(folder);
  bool bold = style == "tiktok" || style == "reels";
  RV_TRY(Face face, Face::create(bold, fontSize));

  auto words = splitWords(caption);
  const int space = ceilPixels(face.advance(" "));
  const int maxWidth = width - 160;

  std::vector<CaptionLine> lines;
  for (size_t i = 0; i < words.size(); ++i) {
    PositionedWord word;
    word.text = words[i];
    word.index = static_cast<int>(i);
    word.shaped = face.shape(words[i]);
    word.width = word.shaped.width();
    if (lines.empty() || (!lines.back().words.empty() && lines.back().width + space + word.width > maxWidth))
      lines.emplace_back();
    CaptionLine& line = lines.back();
    line.width += (line.words.empty() ? 0 : space) + word.width;
    line.words.push_back(std::move(word));
  }

  const int lineCount = static_cast<int>(lines.size());
  LineLayout layout = layoutLines(face, lineCount, fontSize, height, position);
  const int ascent = ceilPixels(face.ascent());
  const int descent = ceilPixels(face.descent());
  const Rgba base = colourOrWhite(baseColor);
  const Rgba highlight = colourOrWhite(highlightColor);
  const Rgba tiktokText{0x10, 0x10, 0x10, 255};
  const Rgba boxColour{0, 0, 0, 160};

  // Word positions are the same in every frame; only the highlight moves.
  struct Placement {
    const PositionedWord* word;
    int x;
    int baseline;
  };
  std::vector<Placement> placements;
  for (int l = 0; l < lineCount; ++l) {
    int x = (width - lines[l].width) / 2;
    int baseline = layout.firstBaseline + l * layout.lineStep;
    for (const auto& w : lines[l].words) {
      placements.push_back({&w, x, baseline});
      x += w.width + space;
    }
  }

  std::vector<std::string> paths(words.size());
  for (size_t k = 0; k < words.size(); ++k) paths[k] = (fs::path(folder) / fmt::format("caption-{:03}.png", k)).string();

  auto drawFrame = [&](Canvas& canvas, int k) -> Result<void> {
    std::fill(canvas.pixels.begin(), canvas.pixels.end(), 0);
    if (style == "subtitle") {
      int top = layout.firstBaseline - ascent;
      fillRect(canvas, {width / 20, top - 20, width - width / 20, top + lineCount * layout.lineStep + 20}, boxColour);
    }
    for (const auto& p : placements) {
      if (p.word->index != k) {
        drawText(canvas, p.word->shaped, p.x, p.baseline, base);
      } else if (style == "tiktok") {
        fillRect(canvas, {p.x - 8, p.baseline - ascent - 6, p.x + p.word->width + 8, p.baseline + descent + 6},
                 highlight);
        drawText(canvas, p.word->shaped, p.x, p.baseline, tiktokText);
      } else {
        drawText(canvas, p.word->shaped, p.x, p.baseline, highlight);
      }
    }
    return writePng(paths[static_cast<size_t>(k)], canvas);
  };

  // Every glyph is loaded above; the workers only read the shaped words. PNG
  // encoding dominates, so frames are spread over a few threads, each with
  // its own canvas.
  const int frameCount = static_cast<int>(words.size());
  const int workers =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::min(8, std::max(1, frameCount)));
  std::mutex errorMutex;
  std::optional<Error> firstError;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < workers; ++t) {
      threads.emplace_back([&, t] {
        bool ran = runGuarded("a caption frame worker", [&] {
          Canvas canvas(width, height);
          for (int k = t; k < frameCount; k += workers) {
            {
              std::lock_guard lock(errorMutex);
              if (firstError) return;
            }
            auto r = drawFrame(canvas, k);
            if (!r) {
              std::lock_guard lock(errorMutex);
              if (!firstError) firstError = r.error();
              return;
            }
          }
        });
        if (!ran) {
          std::lock_guard lock(errorMutex);
          if (!firstError) firstError = Error("caption frame rendering failed");
        }
      });
    }
  }
  if (firstError) return fail(*firstError);

  guard.release();
  return CaptionFrames{std::move(paths), folder, folderCleanup(folder)};
}

}  // namespace rv::templates
