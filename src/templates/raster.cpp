#include "templates/raster.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/scope_guard.h"
#include "templates/layout.h"
#include "templates/text_util.h"

namespace rv::templates {

namespace fs = std::filesystem;

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// ---- Layout -------------------------------------------------------------------

namespace {

// The pieces of a word too wide for any line, cut at its line-break
// opportunities for greedy filling: fits(piece, first) says whether a piece
// fits, the first on what is left of the current line, the others on a line
// of their own. The first piece is empty when nothing fits on the current
// line; a later piece that fits nowhere is the shortest one possible.
template <class Fits>
std::vector<std::string_view> splitWideWord(std::string_view word, const std::vector<size_t>& breaks, Fits&& fits) {
  std::vector<size_t> ends(breaks);
  ends.push_back(word.size());
  std::vector<std::string_view> pieces;
  size_t start = 0, next = 0;  // next: first candidate end after start
  bool first = true;
  while (start < word.size()) {
    size_t best = 0;
    bool found = false;
    for (size_t k = next; k < ends.size(); ++k) {
      if (!fits(word.substr(start, ends[k] - start), first)) break;
      best = k, found = true;
    }
    if (!found) {
      if (first) {
        pieces.emplace_back();
        first = false;
        continue;
      }
      best = next;
    }
    pieces.push_back(word.substr(start, ends[best] - start));
    start = ends[best];
    next = best + 1;
    first = false;
  }
  return pieces;
}

struct WrappedLine {
  std::string text;
  TextDirection direction;
};

// The places a word too wide for a line may be cut: its line-break
// opportunities, and with `anywhere` every grapheme boundary too.
std::vector<size_t> wordBreaks(std::string_view word, bool anywhere) {
  auto breaks = lineBreakOpportunities(word);
  if (!anywhere) return breaks;
  auto graphemes = graphemeBoundaries(word);
  breaks.insert(breaks.end(), graphemes.begin(), graphemes.end());
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  return breaks;
}

// The largest size from `requested` down to kMinFittedTextSize at which
// fits(size) holds, by bisection (a smaller size never needs more room); the
// smallest when none does. fits returns Result<bool>.
template <class Fits>
Result<int> fittedSize(int requested, Fits&& fits) {
  RV_TRY(bool whole, fits(requested));
  if (whole || requested <= kMinFittedTextSize) return requested;
  int lo = kMinFittedTextSize, hi = requested - 1, best = kMinFittedTextSize;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    RV_TRY(bool ok, fits(mid));
    if (ok) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

// Whether `lines` lines laid out so keep inside the frame: from the first
// line's ascent to the last line's descent.
bool fitsHeight(const Face& face, const LineLayout& layout, size_t lines, int frameHeight, const SafeInsets& safe) {
  if (lines == 0) return true;
  const long long top = layout.firstBaseline - ceilPixels(face.ascent());
  const long long bottom = layout.firstBaseline + static_cast<long long>(lines - 1) * layout.lineStep + ceilPixels(face.descent());
  return top >= safe.top && bottom <= frameHeight - safe.bottom;
}

std::vector<WrappedLine> wrapLines(Face& face, std::string_view text, int maxWidth, bool breakAnywhere = false) {
  std::vector<WrappedLine> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view paragraph = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    TextDirection dir = paragraphDirection(paragraph);
    auto words = splitWords(paragraph);
    auto fits = [&](const std::string& candidate) { return ceilPixels(face.advance(candidate, dir)) <= maxWidth; };
    if (words.empty()) {
      lines.push_back({std::string(), dir});
    } else {
      std::string current;
      for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (i == 0 && fits(word)) {
          current = word;
          continue;
        }
        if (i > 0) {
          std::string candidate = current + " " + word;
          if (fits(candidate)) {
            current = std::move(candidate);
            continue;
          }
        }
        std::vector<size_t> breaks;
        if (!fits(word)) breaks = wordBreaks(word, breakAnywhere);
        if (breaks.empty()) {
          // A word that fits on a line of its own, or one that cannot be
          // broken and runs past the margin.
          if (i > 0) lines.push_back({std::move(current), dir});
          current = word;
          continue;
        }
        auto pieces = splitWideWord(word, breaks, [&](std::string_view piece, bool first) {
          if (first && i > 0) return fits(current + " " + std::string(piece));
          return fits(std::string(piece));
        });
        if (!pieces.front().empty()) current = i > 0 ? current + " " + std::string(pieces.front()) : std::string(pieces.front());
        if (!current.empty() || i > 0) lines.push_back({std::move(current), dir});
        for (size_t k = 1; k + 1 < pieces.size(); ++k) lines.push_back({std::string(pieces[k]), dir});
        // At least two pieces: the word as a whole fitted neither here nor alone.
        current = std::string(pieces.back());
      }
      lines.push_back({std::move(current), dir});
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// One line per render listing the characters no installed face has.
void logMissingCharacters(const Face& face) {
  const auto& missing = face.missingCharacters();
  if (missing.empty()) return;
  std::string list;
  for (char32_t c : missing) list += fmt::format("{}U+{:04X}", list.empty() ? "" : " ", static_cast<uint32_t>(c));
  logf("[Templates] No installed font has {} — drawn as boxes", list);
}

}  // namespace

std::vector<std::string> wrapText(Face& face, std::string_view text, int maxWidth) {
  std::vector<std::string> out;
  for (auto& line : wrapLines(face, text, maxWidth)) out.push_back(std::move(line.text));
  return out;
}

LineLayout layoutLines(const Face& face, int lineCount, int fontSize, int frameHeight, std::string_view position,
                       const SafeInsets& safe) {
  LineLayout out;
  out.lineStep = std::max(4, fontSize / 8) + ceilPixels(face.lineHeight());
  int ascent = ceilPixels(face.ascent());
  if (position == "top") {
    out.firstBaseline = std::max(frameHeight / 10, safe.top) + ascent;
  } else if (position == "bottom") {
    out.firstBaseline = frameHeight + ascent - std::max(frameHeight / 10, safe.bottom) - lineCount * out.lineStep;
  } else {
    out.firstBaseline = safe.top + (frameHeight - safe.top - safe.bottom - lineCount * out.lineStep) / 2 + ascent;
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

enum class GlyphKind { Monochrome, Colour, All };

// fn(x, y, coverage, glyph pixel index) for every inked pixel of the glyphs
// of that kind inside the frame.
template <class Fn>
void forEachGlyphPixel(int width, int height, const ShapedText& text, int x, int baseline, GlyphKind kind, Fn&& fn) {
  for (const auto& placed : text.glyphs) {
    const Glyph& g = *placed.glyph;
    if ((kind == GlyphKind::Monochrome && g.colour()) || (kind == GlyphKind::Colour && !g.colour())) continue;
    int gx = x + placed.x + g.left;
    int gy = baseline - placed.y - g.top;
    int y0 = std::max(0, -gy), y1 = std::min(g.rows, height - gy);
    int x0 = std::max(0, -gx), x1 = std::min(g.width, width - gx);
    for (int row = y0; row < y1; ++row) {
      const uint8_t* cov = g.coverage.data() + static_cast<size_t>(row) * g.width;
      for (int col = x0; col < x1; ++col)
        if (cov[col]) fn(gx + col, gy + row, cov[col], g, static_cast<size_t>(row) * g.width + col);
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

namespace {

void drawGlyphs(Canvas& canvas, const ShapedText& text, int x, int baseline, Rgba colour, GlyphKind kind) {
  forEachGlyphPixel(canvas.width, canvas.height, text, x, baseline, kind,
                    [&](int px, int py, uint8_t cov, const Glyph& g, size_t i) {
                      uint8_t* dst = canvas.pixels.data() + (static_cast<size_t>(py) * canvas.width + px) * 4;
                      if (g.colour()) {
                        const uint8_t* c = &g.rgba[i * 4];
                        blend(dst, Rgba{c[0], c[1], c[2], 255}, cov);
                      } else {
                        blend(dst, colour, cov);
                      }
                    });
}

}  // namespace

void drawText(Canvas& canvas, const ShapedText& text, int x, int baseline, Rgba colour) {
  drawGlyphs(canvas, text, x, baseline, colour, GlyphKind::All);
}

void drawTextMask(AlphaMask& mask, const ShapedText& text, int x, int baseline) {
  forEachGlyphPixel(mask.width, mask.height, text, x, baseline, GlyphKind::Monochrome,
                    [&](int px, int py, uint8_t cov, const Glyph&, size_t) {
                      uint8_t& m = mask.alpha[static_cast<size_t>(py) * mask.width + px];
                      m = static_cast<uint8_t>(m + cov - (m * cov + 127) / 255);
                    });
}

void drawColourGlyphs(Canvas& canvas, const ShapedText& text, int x, int baseline) {
  drawGlyphs(canvas, text, x, baseline, Rgba{}, GlyphKind::Colour);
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

Result<std::string> makeTempFolder(std::string_view prefix) { return makeTempDir(systemTempDir(), prefix); }

Cleanup folderCleanup(const std::string& folder) {
  return [folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
}

Rgba colourOrWhite(std::string_view hex) {
  auto c = parseColor(hex);
  return c ? *c : Rgba{255, 255, 255, 255};
}

}  // namespace

// ---- rasterText ---------------------------------------------------------------

Result<RasterText> rasterText(std::string_view text, int width, int height, int fontSize, std::string_view alignment,
                              std::string_view position, std::string_view fill,
                              std::optional<std::string> gradientEnd, bool bold, LongWords longWords,
                              const SafeInsets& safe) {
  RV_TRY(std::string folder, makeTempFolder("reelvane-template-"));
  // Removed on every path out of a drawing call unless dismissed.
  ScopeGuard guard(folderCleanup(folder));

  // The size at which the text keeps inside the frame (its safe area).
  const int margin = templateLayout().textMargin;
  const int leftMargin = std::max(margin, safe.left), rightMargin = std::max(margin, safe.right);
  const int maxWidth = width - leftMargin - rightMargin;
  bool anywhere = longWords == LongWords::Break;
  auto fitsAt = [&](int size) -> Result<bool> {
    RV_TRY(Face f, Face::create(bold, size));
    auto wrapped = wrapLines(f, text, maxWidth, anywhere);
    if (!fitsHeight(f, layoutLines(f, static_cast<int>(wrapped.size()), size, height, position, safe), wrapped.size(),
                    height, safe))
      return false;
    return anywhere || std::all_of(wrapped.begin(), wrapped.end(), [&](const WrappedLine& l) {
             return ceilPixels(f.advance(l.text, l.direction)) <= maxWidth;
           });
  };
  RV_TRY(fontSize, fittedSize(fontSize, fitsAt));
  if (!anywhere) {
    RV_TRY(bool fitted, fitsAt(fontSize));
    anywhere = !fitted;  // even the smallest size is too large: break what is left
  }
  RV_TRY(Face face, Face::create(bold, fontSize));

  auto lines = wrapLines(face, text, maxWidth, anywhere);
  LineLayout layout = layoutLines(face, static_cast<int>(lines.size()), fontSize, height, position, safe);

  Canvas canvas(width, height);
  std::optional<AlphaMask> mask;
  if (gradientEnd) mask.emplace(width, height);
  Rgba fillColour = colourOrWhite(fill);
  struct Placed {
    ShapedText shaped;
    int x, baseline;
  };
  std::vector<Placed> placed;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].text.empty()) continue;
    ShapedText shaped = face.shape(lines[k].text, lines[k].direction);
    int w = shaped.width();
    int x = alignment == "center"  ? (leftMargin + width - rightMargin - w) / 2
            : alignment == "right" ? width - w - rightMargin
                                   : leftMargin;
    int baseline = layout.firstBaseline + static_cast<int>(k) * layout.lineStep;
    if (mask) drawTextMask(*mask, shaped, x, baseline);
    else drawText(canvas, shaped, x, baseline, fillColour);
    placed.push_back({std::move(shaped), x, baseline});
  }
  if (mask) {
    HorizontalGradient gradient{{0, 0, width, height}, fillColour, colourOrWhite(*gradientEnd)};
    drawGradientMasked(canvas, gradient, *mask);
    // Colour emoji keep their own colours over the ramp.
    for (const auto& p : placed) drawColourGlyphs(canvas, p.shaped, p.x, p.baseline);
  }
  logMissingCharacters(face);

  std::string path = (fs::path(folder) / "overlay.png").string();
  RV_CHECK(writePng(path, canvas));
  guard.dismiss();
  return RasterText{path, folder, folderCleanup(folder), fontSize};
}

// ---- rasterCaptionFrames ------------------------------------------------------

namespace {

struct PositionedWord {
  std::string text;
  int index = 0;
  int width = 0;
  int gap = 0;  // before it, after the word before it on its line: a space, or none
  ShapedText shaped;
};

struct CaptionLine {
  std::vector<PositionedWord> words;
  int width = 0;
};

// The words of a caption line left to right. Each word is one unit at the
// lowest level of its characters and each gap one unit at the level of its
// space, both resolved over the line's text with the caption's direction;
// rule L2 orders the units (a right-to-left line puts its first word on the
// right, a number or Latin word inside it keeps its own order). A line with
// only left-to-right text keeps its logical order.
std::vector<size_t> visualWordOrder(const CaptionLine& line, TextDirection direction) {
  std::vector<size_t> order(line.words.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;  // byte range of each word in text
  for (const auto& w : line.words) {
    if (!text.empty()) text += ' ';
    spans.push_back({text.size(), text.size() + w.text.size()});
    text += w.text;
  }
  auto levels = bidiLevels(text, direction);
  if (std::all_of(levels.begin(), levels.end(), [](const CodePointLevel& l) { return l.level == 0; })) return order;
  // Units: word 0, gap, word 1, gap, ... with their levels.
  std::vector<int> unitLevels;
  size_t c = 0;
  for (size_t w = 0; w < spans.size(); ++w) {
    int lowest = 1 << 30;
    for (; c < levels.size() && levels[c].offset < spans[w].second; ++c)
      if (levels[c].offset >= spans[w].first) lowest = std::min(lowest, levels[c].level);
    unitLevels.push_back(lowest == 1 << 30 ? 0 : lowest);
    if (w + 1 < spans.size()) unitLevels.push_back(c < levels.size() ? levels[c].level : 0);
  }
  order.clear();
  for (size_t unit : bidiVisualOrder(unitLevels))
    if (unit % 2 == 0) order.push_back(unit / 2);
  return order;
}

}  // namespace

Result<CaptionFrames> rasterCaptionFrames(std::string_view caption, int width, int height, int fontSize,
                                          std::string_view position, std::string_view baseColor,
                                          std::string_view highlightColor, std::string_view style,
                                          LongWords longWords, const SafeInsets& safe) {
  const auto words = captionWords(caption);
  std::vector<std::vector<int>> highlights(words.size());
  for (size_t k = 0; k < highlights.size(); ++k) highlights[k] = {static_cast<int>(k)};
  return rasterCaptionHighlights(words, width, height, fontSize, position, baseColor, highlightColor, style,
                                 highlights, longWords, safe);
}

Result<CaptionFrames> rasterCaptionHighlights(const std::vector<CaptionWord>& words, int width, int height,
                                              int fontSize, std::string_view position, std::string_view baseColor,
                                              std::string_view highlightColor, std::string_view style,
                                              const std::vector<std::vector<int>>& highlights, LongWords longWords,
                                              const SafeInsets& safe) {
  RV_TRY(std::string folder, makeTempFolder("reelvane-caption-"));
  // Removed on every path out of a drawing call unless dismissed.
  ScopeGuard guard(folderCleanup(folder));
  const bool bold = templateLayout().captionStyle(style).bold;

  std::string caption;
  for (const auto& w : words) caption += (caption.empty() ? "" : " ") + w.text;
  const TextDirection direction = paragraphDirection(caption);
  const int leftMargin = std::max(templateLayout().textMargin, safe.left);
  const int rightMargin = std::max(templateLayout().textMargin, safe.right);
  const int maxWidth = width - leftMargin - rightMargin;

  // Lines, greedily; a word marked newLine starts one. A word too wide for a
  // line of its own (a long word in Chinese or Thai that no dictionary
  // splits; any word with `anywhere`) is cut at its line-break opportunities
  // into pieces that carry the word's index, so the whole word is
  // highlighted together.
  auto layOut = [&](Face& face, bool anywhere) {
    const int space = ceilPixels(face.advance(" "));
    std::vector<CaptionLine> lines;
    auto place = [&](std::string_view text, int index, ShapedText shaped, int w, int gap) {
      if (lines.empty() || (!lines.back().words.empty() && lines.back().width + gap + w > maxWidth))
        lines.emplace_back();
      CaptionLine& line = lines.back();
      line.width += (line.words.empty() ? 0 : gap) + w;
      line.words.push_back({std::string(text), index, w, gap, std::move(shaped)});
    };
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& text = words[i].text;
      const int gap = words[i].noSpaceBefore ? 0 : space;
      if (words[i].newLine && !lines.empty() && !lines.back().words.empty()) lines.emplace_back();
      ShapedText shaped = face.shape(text, direction);
      int w = shaped.width();
      std::vector<size_t> breaks;
      if (w > maxWidth) breaks = wordBreaks(text, anywhere);
      if (breaks.empty()) {
        place(text, static_cast<int>(i), std::move(shaped), w, gap);
        continue;
      }
      auto pieces = splitWideWord(text, breaks, [&](std::string_view piece, bool first) {
        int pw = ceilPixels(face.advance(piece, direction));
        if (first && !lines.empty() && !lines.back().words.empty()) return lines.back().width + gap + pw <= maxWidth;
        return pw <= maxWidth;
      });
      for (size_t k = 0; k < pieces.size(); ++k) {
        if (pieces[k].empty()) continue;
        ShapedText piece = face.shape(pieces[k], direction);
        int pw = piece.width();
        // Every piece after the first starts a line.
        if (k > 0 && !lines.empty() && !lines.back().words.empty()) lines.emplace_back();
        place(pieces[k], static_cast<int>(i), std::move(piece), pw, gap);
      }
    }
    return lines;
  };

  // The size at which the caption keeps inside the frame.
  bool anywhere = longWords == LongWords::Break;
  auto fitsAt = [&](int size) -> Result<bool> {
    RV_TRY(Face f, Face::create(bold, size));
    auto lines = layOut(f, anywhere);
    if (!fitsHeight(f, layoutLines(f, static_cast<int>(lines.size()), size, height, position, safe), lines.size(),
                    height, safe))
      return false;
    return anywhere ||
           std::all_of(lines.begin(), lines.end(), [&](const CaptionLine& l) { return l.width <= maxWidth; });
  };
  RV_TRY(fontSize, fittedSize(fontSize, fitsAt));
  if (!anywhere) {
    RV_TRY(bool fitted, fitsAt(fontSize));
    anywhere = !fitted;  // even the smallest size is too large: break what is left
  }
  RV_TRY(Face face, Face::create(bold, fontSize));
  auto lines = layOut(face, anywhere);
  logMissingCharacters(face);

  const int lineCount = static_cast<int>(lines.size());
  LineLayout layout = layoutLines(face, lineCount, fontSize, height, position, safe);
  const int ascent = ceilPixels(face.ascent());
  const int descent = ceilPixels(face.descent());
  const Rgba base = colourOrWhite(baseColor);
  const Rgba highlight = colourOrWhite(highlightColor);
  const Rgba tiktokText{0x10, 0x10, 0x10, 255};
  const Rgba boxColour{0, 0, 0, 160};

  // Word positions are the same in every frame; only the highlight moves.
  // The "tiktok" rectangle reaches 8 pixels past its word on each side, or
  // half the gap to a neighbour when that is less (none between words of
  // Chinese, Japanese or Thai, which touch).
  struct Placement {
    const PositionedWord* word;
    int x;
    int baseline;
    int padLeft = 8, padRight = 8;
  };
  std::vector<Placement> placements;
  for (int l = 0; l < lineCount; ++l) {
    // Centred between the margins (the frame's middle when they are equal).
    int x = (leftMargin + width - rightMargin - lines[l].width) / 2;
    int baseline = layout.firstBaseline + l * layout.lineStep;
    const auto order = visualWordOrder(lines[l], direction);
    for (size_t v = 0; v < order.size(); ++v) {
      const PositionedWord& word = lines[l].words[order[v]];
      // Between two neighbours goes the gap of the logically later one.
      int gap = v > 0 ? lines[l].words[std::max(order[v], order[v - 1])].gap : 16;
      x += v > 0 ? gap : 0;
      if (v > 0) placements.back().padRight = std::min(8, gap / 2);
      placements.push_back({&word, x, baseline, std::min(8, gap / 2), 8});
      x += word.width;
    }
  }

  std::vector<std::string> paths(highlights.size());
  for (size_t k = 0; k < paths.size(); ++k) paths[k] = (fs::path(folder) / fmt::format("caption-{:03}.png", k)).string();

  auto drawFrame = [&](Canvas& canvas, int frame) -> Result<void> {
    const std::vector<int>& lit = highlights[static_cast<size_t>(frame)];
    std::fill(canvas.pixels.begin(), canvas.pixels.end(), 0);
    if (style == "subtitle") {
      int top = layout.firstBaseline - ascent;
      fillRect(canvas,
               {std::max(width / 20, safe.left), top - 20, width - std::max(width / 20, safe.right),
                top + lineCount * layout.lineStep + 20},
               boxColour);
    }
    auto isLit = [&](const Placement& p) { return std::find(lit.begin(), lit.end(), p.word->index) != lit.end(); };
    // The "tiktok" rectangles first, so that no word is drawn under one.
    if (style == "tiktok")
      for (const auto& p : placements)
        if (isLit(p))
          fillRect(canvas,
                   {p.x - p.padLeft, p.baseline - ascent - 6, p.x + p.word->width + p.padRight, p.baseline + descent + 6},
                   highlight);
    for (const auto& p : placements) {
      if (!isLit(p)) {
        drawText(canvas, p.word->shaped, p.x, p.baseline, base);
      } else {
        drawText(canvas, p.word->shaped, p.x, p.baseline, style == "tiktok" ? tiktokText : highlight);
      }
    }
    return writePng(paths[static_cast<size_t>(frame)], canvas);
  };

  // Every glyph is loaded above; the workers only read the shaped words. PNG
  // encoding dominates, so frames are spread over a few threads, each with
  // its own canvas.
  const int frameCount = static_cast<int>(highlights.size());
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

  guard.dismiss();
  return CaptionFrames{std::move(paths), folder, folderCleanup(folder), fontSize};
}

}  // namespace rv::templates
