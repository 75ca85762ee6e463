// Text and caption rasterisation: the application draws every text of a
// template video itself, into full-frame transparent PNG images that FFmpeg
// overlays. The embedded faces (fonts.h) are set at 72 dpi (one point is one
// pixel) with full hinting; FreeType's 26.6 measures are rounded up to whole
// pixels.
//
// Text is shaped: the bidirectional algorithm (FriBidi) orders right-to-left
// runs, HarfBuzz joins and reorders the glyphs of complex scripts, and
// characters the embedded faces lack come from installed faces
// (fallback_fonts.h), colour emoji included. Text the embedded faces cover,
// left to right and without combining marks, is drawn glyph by glyph with the
// faces' own kerning exactly as before shaping existed.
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
#include "templates/layout.h"
#include "templates/text_util.h"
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

// A glyph as drawn at its pixel position: coverage bitmap (or, for a colour
// glyph, its own RGBA pixels) and offsets from the pen position on the baseline.
struct Glyph {
  long advance = 0;  // 26.6, hinted
  int left = 0;      // bitmap origin relative to the pen
  int top = 0;       // rows above the baseline
  int width = 0;
  int rows = 0;
  std::vector<uint8_t> coverage;
  std::vector<uint8_t> rgba;  // colour glyphs: non-premultiplied, width * rows * 4; else empty
  bool colour() const { return !rgba.empty(); }
};

// A text measured and laid out on one line, glyphs in visual order (left to
// right) with their pen offsets.
struct ShapedText {
  long advance = 0;  // 26.6
  struct Placed {
    int x;  // whole pixels from the line's start
    const Glyph* glyph;
    int y = 0;             // whole pixels above the baseline (marks placed by the font)
    uint32_t glyphId = 0;  // in its face; 0 is the face's .notdef box
    uint32_t cluster = 0;  // byte offset in the text of the first character it draws
    int face = 0;          // Face::faceFile(face) names it; 0 is the embedded face
  };
  std::vector<Placed> glyphs;
  int width() const { return ceilPixels(advance); }
};

// The direction of a paragraph: Auto takes it from its first strong
// character (left to right when it has none).
enum class TextDirection { Auto, LeftToRight, RightToLeft };
// The resolved direction of a paragraph, never Auto.
TextDirection paragraphDirection(std::string_view text);
// The embedding level of each code point of a paragraph (even: left to
// right), by the bidirectional algorithm with the given direction.
struct CodePointLevel {
  uint32_t offset;  // byte offset in the text
  int level;
};
std::vector<CodePointLevel> bidiLevels(std::string_view text, TextDirection paragraph);
// Rule L2: from the highest level down to the lowest odd one, every maximal
// sequence of units at that level or above is reversed. The units' indices
// in visual order, left to right.
std::vector<size_t> bidiVisualOrder(const std::vector<int>& levels);

// The embedded face at one size, with the installed faces it falls back to
// for characters it lacks (loaded when first needed, at the same size and
// weight). A character that no face has is drawn with the embedded face's
// .notdef glyph (a box), never dropped, and is listed by missingCharacters.
class Face {
public:
  [[nodiscard]] static Result<Face> create(bool bold, int sizePixels);
  Face(Face&&) noexcept;
  Face& operator=(Face&&) noexcept;
  ~Face();

  // 26.6 metrics of the sized embedded face: line height (the face's
  // recommended baseline distance), ascent and descent (both positive).
  long lineHeight() const;
  long ascent() const;
  long descent() const;

  // Advance of a text in 26.6 (hinted advances and kerning).
  long advance(std::string_view text, TextDirection paragraph = TextDirection::Auto);
  // Shapes text as one line of a paragraph of the given direction and loads
  // every glyph; the placement refers to glyphs owned by this face and stays
  // valid as long as it lives.
  ShapedText shape(std::string_view text, TextDirection paragraph = TextDirection::Auto);

  // Characters met so far that no installed face has, in the order met.
  const std::vector<char32_t>& missingCharacters() const;
  // The font file of a ShapedText::Placed::face ("" for the embedded face).
  std::string faceFile(int face) const;

private:
  struct Impl;
  explicit Face(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// What drawing does with a word wider than a line: draws the text smaller
// until every word fits (Reduce, the default), or breaks the word at its
// line-break opportunities and else between graphemes (Break). With either,
// text whose lines would reach past the top or bottom of the frame (from
// the first line's ascent to the last line's descent, where the vertical
// layout puts them) is drawn smaller until it fits; never below
// kMinFittedTextSize, where a word still too wide is broken.
enum class LongWords { Reduce, Break };
inline constexpr int kMinFittedTextSize = 12;

// Lines of text for a maximum width: paragraphs at line feeds (a paragraph
// without words gives one empty line), greedy word wrapping at white space. A
// word wider than the maximum is broken at its line-break opportunities
// (Chinese, Japanese, Thai, hyphens), its first piece filling the current
// line; a word without any stays whole on its own line.
std::vector<std::string> wrapText(Face& face, std::string_view text, int maxWidth);

// Vertical layout of n lines at size S on an H-high frame. "top" and
// "bottom" keep a tenth of the frame, or the safe zone's inset where that is
// more, between the text and the edge; "middle" centres the text between the
// safe zone's top and bottom insets (none: the frame's middle).
struct LineLayout {
  int lineStep = 0;       // max(4, S/8) + ceil(line height)
  int firstBaseline = 0;  // y of line 0's baseline; line k at firstBaseline + k * lineStep
};
LineLayout layoutLines(const Face& face, int lineCount, int fontSize, int frameHeight, std::string_view position,
                       const SafeInsets& safe = {});

// Drawing onto a canvas, source-over, clipped to the canvas. drawText draws
// colour glyphs in their own colours; drawTextMask leaves them out, for
// drawColourGlyphs to draw them over what the mask was used for.
void fillRect(Canvas& canvas, Rect rect, Rgba colour);
void drawText(Canvas& canvas, const ShapedText& text, int x, int baseline, Rgba colour);
void drawTextMask(AlphaMask& mask, const ShapedText& text, int x, int baseline);
void drawColourGlyphs(Canvas& canvas, const ShapedText& text, int x, int baseline);
void drawGradientMasked(Canvas& canvas, const HorizontalGradient& gradient, const AlphaMask& mask);

// Non-premultiplied 8-bit RGBA PNG, written for speed (zlib level 1, no row
// filters): these files live only as long as one render.
[[nodiscard]] Result<void> writePng(const std::string& path, const Canvas& canvas);

struct RasterText {
  std::string path;  // the PNG
  std::string folder;
  Cleanup cleanup;
  int fontSize = 0;  // the size drawn: the one asked for, or smaller to fit
};

// The text overlay / waveform title: one W x H PNG "overlay.png" in a new
// "reelvane-template-*" folder. Colours are six-digit hex texts; with a
// gradient end the text is filled through a horizontal ramp over the whole frame.
// Text, captions and their boxes keep inside `safe` (a platform's safe zone):
// the margins are the text margin or the inset, whichever is more, and the
// fit to the frame is a fit to the safe area.
[[nodiscard]] Result<RasterText> rasterText(std::string_view text, int width, int height, int fontSize,
                                            std::string_view alignment, std::string_view position,
                                            std::string_view fill, std::optional<std::string> gradientEnd,
                                            bool bold, LongWords longWords = LongWords::Reduce,
                                            const SafeInsets& safe = {});

struct CaptionFrames {
  std::vector<std::string> paths;  // caption-000.png ... in word order
  std::string folder;
  Cleanup cleanup;
  int fontSize = 0;  // the size drawn: the one asked for, or smaller to fit
};

// One W x H PNG per word of the caption (captionWords: white-space words,
// text without spaces cut into dictionary words) in a new
// "reelvane-caption-*" folder, each showing the whole caption with that word
// highlighted in the style's way ("tiktok", "reels", "minimal",
// "subtitle"). A line feed in the caption starts a new line. No words: no
// files.
[[nodiscard]] Result<CaptionFrames> rasterCaptionFrames(std::string_view caption, int width, int height,
                                                        int fontSize, std::string_view position,
                                                        std::string_view baseColor, std::string_view highlightColor,
                                                        std::string_view style,
                                                        LongWords longWords = LongWords::Reduce,
                                                        const SafeInsets& safe = {});
// The same drawing of the given words with one PNG per entry of
// `highlights` (caption-000.png, … in that order), each highlighting the
// words it lists (indices into `words`; none, one, or several, as when
// several subtitle cues are shown together).
[[nodiscard]] Result<CaptionFrames> rasterCaptionHighlights(const std::vector<CaptionWord>& words, int width, int height,
                                                            int fontSize, std::string_view position,
                                                            std::string_view baseColor,
                                                            std::string_view highlightColor, std::string_view style,
                                                            const std::vector<std::vector<int>>& highlights,
                                                            LongWords longWords = LongWords::Reduce,
                                                            const SafeInsets& safe = {});

}  // namespace rv::templates
