// Text and caption rasterisation: the application draws every text of a
// template video itself, into full-frame transparent PNG images that FFmpeg
// overlays. Faces are the two embedded faces (fonts.h) set at 72 dpi (one
// point is one pixel) with full hinting; FreeType's 26.6 measures are rounded
// up to whole pixels.
//
// Each rasterText / rasterCaptionFrames call creates its own temporary folder
// and hands it to the caller through the clean-up action; on failure the
// folder is removed before the error is returned. Calls are independent and
// may run on any thread; one Face belongs to one thread (rasterCaptionFrames
// shares its prepared glyphs read-only with the worker threads it joins).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "templates/plan.h"

namespace rv::templates {

// Removes a temporary folder with everything in it. Safe to call more than once.
using Cleanup = std::function<void()>;

// $TMPDIR when set, else /tmp (the folder is not checked here: creating
// something in a missing one fails there).
std::string systemTempDir();

// (value + 63) / 64: a 26.6 measure rounded up to whole pixels.
inline int ceilPixels(long v26_6) { return static_cast<int>((v26_6 + 63) / 64); }

// 8-bit non-premultiplied RGBA, row-major, fully transparent when created.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
  Canvas() = default;
  Canvas(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0) {}
  Rgba at(int x, int y) const {
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// 8-bit coverage, row-major.
struct AlphaMask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> alpha;
  AlphaMask(int w, int h) : width(w), height(h), alpha(static_cast<size_t>(w) * h, 0) {}
};

// Half-open rectangle [minX, maxX) x [minY, maxY).
struct Rect {
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// A horizontal colour ramp over `bounds`: at column x, t = (x - minX) /
// max(1, maxX - minX - 1), each channel to*t + from*(1-t) rounded half away
// from zero. The first column is `from`, the last `to`.
struct HorizontalGradient {
  Rect bounds;
  Rgba from;
  Rgba to;
  Rgba at(int x) const;
};

// A glyph as drawn at its pixel position: coverage bitmap and offsets from the
// pen position on the baseline.
struct Glyph {
  long advance = 0;  // 26.6, hinted
  int left = 0;      // bitmap origin relative to the pen
  int top = 0;       // rows above the baseline
  int width = 0;
  int rows = 0;
  std::vector<uint8_t> coverage;
};

// A text measured and laid out on one line: glyphs with their pen offsets.
struct ShapedText {
  long advance = 0;  // 26.6
  struct Placed {
    int x;  // whole pixels from the line's start
    const Glyph* glyph;
  };
  std::vector<Placed> glyphs;
  int width() const { return ceilPixels(advance); }
};

// One embedded face at one size. Characters the face lacks are drawn with its
// .notdef glyph (a box), never dropped.
class Face {
public:
  [[nodiscard]] static Result<Face> create(bool bold, int sizePixels);
  Face(Face&&) noexcept;
  Face& operator=(Face&&) noexcept;
  ~Face();

  // 26.6 metrics of the sized face: line height (the face's recommended
  // baseline distance), ascent and descent (both positive).
  long lineHeight() const;
  long ascent() const;
  long descent() const;

  // Advance of a text in 26.6 (hinted advances and kerning).
  long advance(std::string_view text);
  // Loads every glyph of text; the returned placement refers to glyphs owned
  // by this face and stays valid as long as it lives.
  ShapedText shape(std::string_view text);

private:
  struct Impl;
  explicit Face(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Lines of text for a maximum width: paragraphs at line feeds (a paragraph
// without words gives one empty line), greedy word wrapping, a word wider than
// the maximum stays whole on its own line.
std::vector<std::string> wrapText(Face& face, std::string_view text, int maxWidth);

// Vertical layout of n lines at size S on an H-high frame.
struct LineLayout {
  int lineStep = 0;       // max(4, S/8) + ceil(line height)
  int firstBaseline = 0;  // y of line 0's baseline; line k at firstBaseline + k * lineStep
};
LineLayout layoutLines(const Face& face, int lineCount, int fontSize, int frameHeight, std::string_view position);

// Drawing onto a canvas, source-over, clipped to the canvas.
void fillRect(Canvas& canvas, Rect rect, Rgba colour);
void drawText(Canvas& canvas, const ShapedText& text, int x, int baseline, Rgba colour);
void drawTextMask(AlphaMask& mask, const ShapedText& text, int x, int baseline);
void drawGradientMasked(Canvas& canvas, const HorizontalGradient& gradient, const AlphaMask& mask);

// Non-premultiplied 8-bit RGBA PNG, written for speed (zlib level 1, no row
// filters): these files live only as long as one render.
[[nodiscard]] Result<void> writePng(const std::string& path, const Canvas& canvas);

struct RasterText {
  std::string path;  // the PNG
  std::string folder;
  Cleanup cleanup;
};

// The text overlay / waveform title: one W x H PNG "overlay.png" in a new
// "reelvane-template-*" folder. Colours are six-digit hex texts; with a
// gradient end the text is filled through a horizontal ramp over the whole frame.
[[nodiscard]] Result<RasterText> rasterText(std::string_view text, int width, int height, int fontSize,
                                            std::string_view alignment, std::string_view position,
                                            std::string_view fill, std::optional<std::string> gradientEnd,
                                            bool bold);

struct CaptionFrames {
  std::vector<std::string> paths;  // caption-000.png ... in word order
  std::string folder;
  Cleanup cleanup;
};

// One W x H PNG per word of the caption in a new "reelvane-caption-*" folder,
// each showing the whole caption with that word highlighted in the style's
// way ("tiktok", "reels", "minimal", "subtitle"). No words: no files.
[[nodiscard]] Result<CaptionFrames> rasterCaptionFrames(std::string_view caption, int width, int height,
                                                        int fontSize, std::string_view position,
                                                        std::string_view baseColor, std::string_view highlightColor,
                                                        std::string_view style);

}  // namespace rv::templates
