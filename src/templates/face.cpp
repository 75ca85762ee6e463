// Face: the embedded face with its fallbacks, and the shaping of one line.
//
// A line is shaped in these steps: the bidirectional levels of its characters
// (FriBidi, with the paragraph's direction); its graphemes (ICU), each given
// the first face that has all of it (colour emoji first for emoji graphemes,
// then the face of the previous grapheme for punctuation and digits inside a
// script run, then the embedded face, then an installed face); runs of one
// level, face and script; the runs in visual order (rule L2); each run shaped
// by HarfBuzz in its direction, or, for text the embedded face covers left to
// right without combining marks, glyph by glyph with the face's kerning, as
// every Latin text was drawn before shaping existed.
#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb-ot.h>
#include <hb.h>
#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "templates/fallback_fonts.h"
#include "templates/fonts.h"
#include "templates/raster.h"
#include "templates/text_util.h"

namespace rv::templates {

namespace {

// Characters that draw nothing by themselves and never decide a face: joiners,
// variation selectors, bidi controls, tags.
bool isDefaultIgnorable(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x200E || c == 0x200F || c == 0x061C ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0000 && c <= 0xE0FFF) || c == 0xFEFF;
}

// True when a character the embedded face has can still not be drawn glyph by
// glyph: marks that attach to their base, format characters, emoji that want
// their colour face, right-to-left letters.
bool needsShaping(char32_t c) {
  if (c < 0x300) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_FORMAT_CHAR:
      return true;
    default:
      break;
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) return true;
  auto dir = u_charDirection(static_cast<UChar32>(c));
  return dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC || dir == U_ARABIC_NUMBER;
}

// Whether a grapheme is shown as an emoji picture: emoji-presentation
// characters (unless asked for text with U+FE0E), flags, keycaps, and emoji
// asked for with U+FE0F, a skin tone or a zero-width joiner.
bool isEmojiGrapheme(const CodePoint* b, const CodePoint* e) {
  auto base = static_cast<UChar32>(b->c);
  bool text = false, asked = false;
  for (const CodePoint* p = b + 1; p < e; ++p) {
    if (p->c == 0xFE0E) text = true;
    if (p->c == 0xFE0F || p->c == 0x20E3 || p->c == 0x200D ||
        u_hasBinaryProperty(static_cast<UChar32>(p->c), UCHAR_EMOJI_MODIFIER))
      asked = true;
  }
  if (text) return false;
  if (u_hasBinaryProperty(base, UCHAR_REGIONAL_INDICATOR)) return true;
  if (u_hasBinaryProperty(base, UCHAR_EMOJI_PRESENTATION)) return true;
  return asked && u_hasBinaryProperty(base, UCHAR_EMOJI);
}

}  // namespace

std::vector<size_t> bidiVisualOrder(const std::vector<int>& levels) {
  std::vector<size_t> order(levels.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (levels.empty()) return order;
  int highest = *std::max_element(levels.begin(), levels.end());
  int lowestOdd = 1 << 30;
  for (int l : levels)
    if (l % 2) lowestOdd = std::min(lowestOdd, l);
  for (int level = highest; level >= lowestOdd && level > 0; --level) {
    for (size_t i = 0; i < order.size();) {
      if (levels[order[i]] < level) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < order.size() && levels[order[j]] >= level) ++j;
      std::reverse(order.begin() + static_cast<ptrdiff_t>(i), order.begin() + static_cast<ptrdiff_t>(j));
      i = j;
    }
  }
  return order;
}

namespace {

FriBidiParType fribidiDirection(TextDirection d) {
  return d == TextDirection::RightToLeft ? FRIBIDI_PAR_RTL : d == TextDirection::LeftToRight ? FRIBIDI_PAR_LTR
                                                                                            : FRIBIDI_PAR_ON;
}

std::vector<int> levelsOf(const std::vector<CodePoint>& cps, TextDirection paragraph) {
  const size_t n = cps.size();
  std::vector<FriBidiChar> chars(n);
  for (size_t i = 0; i < n; ++i) chars[i] = cps[i].c;
  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n, 0);
  auto len = static_cast<FriBidiStrIndex>(n);
  fribidi_get_bidi_types(chars.data(), len, types.data());
  fribidi_get_bracket_types(chars.data(), len, types.data(), brackets.data());
  FriBidiParType base = fribidiDirection(paragraph);
  if (n && !fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &base, levels.data()))
    std::fill(levels.begin(), levels.end(), paragraph == TextDirection::RightToLeft ? 1 : 0);
  return std::vector<int>(levels.begin(), levels.end());
}

// Resampling of a colour bitmap (premultiplied RGBA as floats) with a
// triangle filter whose support widens with the reduction, so that a 136-pixel
// emoji shrunk to a caption size averages every source pixel instead of
// skipping most of them.
std::vector<float> resample(const std::vector<float>& src, int sw, int sh, int dw, int dh) {
  auto weights = [](int srcLen, int dstLen) {
    // For each destination index: first source index and its weights.
    std::vector<std::pair<int, std::vector<float>>> out(static_cast<size_t>(dstLen));
    double scale = static_cast<double>(dstLen) / srcLen;
    double support = scale < 1 ? 1 / scale : 1;
    for (int i = 0; i < dstLen; ++i) {
      double centre = (i + 0.5) / scale - 0.5;
      int lo = static_cast<int>(std::floor(centre - support)) + 1;
      int hi = static_cast<int>(std::ceil(centre + support)) - 1;
      lo = std::max(lo, 0), hi = std::min(hi, srcLen - 1);
      std::vector<float> w;
      double sum = 0;
      for (int k = lo; k <= hi; ++k) {
        double v = std::max(0.0, 1 - std::abs(k - centre) / support);
        w.push_back(static_cast<float>(v));
        sum += v;
      }
      if (sum <= 0) {
        lo = std::clamp(static_cast<int>(std::lround(centre)), 0, srcLen - 1);
        w.assign(1, 1.0f);
        sum = 1;
      }
      for (float& v : w) v = static_cast<float>(v / sum);
      out[static_cast<size_t>(i)] = {lo, std::move(w)};
    }
    return out;
  };
  auto wx = weights(sw, dw), wy = weights(sh, dh);
  std::vector<float> mid(static_cast<size_t>(dw) * sh * 4, 0);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < dw; ++x) {
      const auto& [lo, w] = wx[static_cast<size_t>(x)];
      float* d = &mid[(static_cast<size_t>(y) * dw + x) * 4];
      for (size_t k = 0; k < w.size(); ++k) {
        const float* s = &src[(static_cast<size_t>(y) * sw + lo + static_cast<int>(k)) * 4];
        for (int ch = 0; ch < 4; ++ch) d[ch] += s[ch] * w[k];
      }
    }
  std::vector<float> out(static_cast<size_t>(dw) * dh * 4, 0);
  for (int y = 0; y < dh; ++y) {
    const auto& [lo, w] = wy[static_cast<size_t>(y)];
    for (int x = 0; x < dw; ++x) {
      float* d = &out[(static_cast<size_t>(y) * dw + x) * 4];
      for (size_t k = 0; k < w.size(); ++k) {
        const float* s = &mid[(static_cast<size_t>(lo + static_cast<int>(k)) * dw + x) * 4];
        for (int ch = 0; ch < 4; ++ch) d[ch] += s[ch] * w[k];
      }
    }
  }
  return out;
}

// One loaded face at the Face's size.
struct LoadedFace {
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;  // created when a run first needs HarfBuzz
  std::string file;         // "" for the embedded face
  bool colour = false;      // bitmap colour strikes, scaled to the size
  double bitmapScale = 1;
  std::unordered_map<FT_UInt, std::unique_ptr<Glyph>> glyphs;

  LoadedFace() = default;
  LoadedFace(const LoadedFace&) = delete;
  LoadedFace& operator=(const LoadedFace&) = delete;
  ~LoadedFace() {
    if (hb) hb_font_destroy(hb);
    if (ft) FT_Done_Face(ft);
  }

  bool has(char32_t c) const { return FT_Get_Char_Index(ft, c) != 0; }

  hb_font_t* harfbuzz(int sizePixels) {
    if (hb) return hb;
    if (colour) {
      // Bitmap strikes: positions from the font's own metrics at the size,
      // not from the strike FreeType has selected.
      hb_face_t* face = hb_ft_face_create_referenced(ft);
      hb = hb_font_create(face);
      hb_face_destroy(face);
      hb_font_set_scale(hb, sizePixels * 64, sizePixels * 64);
    } else {
      // Hinted advances, as the glyphs are drawn hinted at whole pixels.
      hb = hb_ft_font_create_referenced(ft);
      hb_ft_font_set_load_flags(hb, FT_LOAD_DEFAULT);
    }
    return hb;
  }

  // Loads (once) the hinted, rendered glyph. A glyph that cannot be loaded is
  // kept as an empty glyph with no advance rather than failing the drawing.
  const Glyph* glyph(FT_UInt index) {
    auto it = glyphs.find(index);
    if (it != glyphs.end()) return it->second.get();
    auto g = std::make_unique<Glyph>();
    if (colour) loadColour(index, *g);
    else loadOutline(index, *g);
    const Glyph* out = g.get();
    glyphs.emplace(index, std::move(g));
    return out;
  }

  void loadOutline(FT_UInt index, Glyph& g) {
    if (FT_Load_Glyph(ft, index, FT_LOAD_DEFAULT) != 0) return;
    FT_GlyphSlot slot = ft->glyph;
    g.advance = slot->advance.x;
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
      const FT_Bitmap& bm = slot->bitmap;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      g.width = static_cast<int>(bm.width);
      g.rows = static_cast<int>(bm.rows);
      g.coverage.resize(static_cast<size_t>(g.width) * g.rows);
      for (int y = 0; y < g.rows; ++y) {
        const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        std::copy(src, src + g.width, g.coverage.begin() + static_cast<ptrdiff_t>(y) * g.width);
      }
    }
  }

  // A colour bitmap (premultiplied BGRA at the strike's size), scaled to the
  // text size and kept non-premultiplied like the canvas.
  void loadColour(FT_UInt index, Glyph& g) {
    if (FT_Load_Glyph(ft, index, FT_LOAD_COLOR) != 0) return;
    FT_GlyphSlot slot = ft->glyph;
    g.advance = std::lround(slot->advance.x * bitmapScale);
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return;
    int sw = static_cast<int>(bm.width), sh = static_cast<int>(bm.rows);
    std::vector<float> src(static_cast<size_t>(sw) * sh * 4);
    for (int y = 0; y < sh; ++y) {
      const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
      for (int x = 0; x < sw; ++x) {
        float* d = &src[(static_cast<size_t>(y) * sw + x) * 4];
        d[0] = row[x * 4 + 2], d[1] = row[x * 4 + 1], d[2] = row[x * 4 + 0], d[3] = row[x * 4 + 3];
      }
    }
    int dw = std::max(1, static_cast<int>(std::lround(sw * bitmapScale)));
    int dh = std::max(1, static_cast<int>(std::lround(sh * bitmapScale)));
    auto scaled = resample(src, sw, sh, dw, dh);
    g.left = static_cast<int>(std::lround(slot->bitmap_left * bitmapScale));
    g.top = static_cast<int>(std::lround(slot->bitmap_top * bitmapScale));
    g.width = dw, g.rows = dh;
    g.rgba.resize(static_cast<size_t>(dw) * dh * 4);
    g.coverage.resize(static_cast<size_t>(dw) * dh);
    for (size_t i = 0; i < static_cast<size_t>(dw) * dh; ++i) {
      const float* p = &scaled[i * 4];
      float a = std::clamp(p[3], 0.0f, 255.0f);
      uint8_t* d = &g.rgba[i * 4];
      for (int ch = 0; ch < 3; ++ch)
        d[ch] = a > 0 ? static_cast<uint8_t>(std::clamp(std::lround(p[ch] * 255.0f / a), 0L, 255L)) : 0;
      d[3] = static_cast<uint8_t>(std::lround(a));
      g.coverage[i] = d[3];
    }
  }
};

}  // namespace

TextDirection paragraphDirection(std::string_view text) {
  auto cps = decodeUtf8(text);
  std::vector<FriBidiCharType> types(cps.size());
  std::vector<FriBidiChar> chars(cps.begin(), cps.end());
  fribidi_get_bidi_types(chars.data(), static_cast<FriBidiStrIndex>(chars.size()), types.data());
  FriBidiParType dir = fribidi_get_par_direction(types.data(), static_cast<FriBidiStrIndex>(types.size()));
  return dir == FRIBIDI_PAR_RTL ? TextDirection::RightToLeft : TextDirection::LeftToRight;
}

std::vector<CodePointLevel> bidiLevels(std::string_view text, TextDirection paragraph) {
  auto cps = decodeUtf8WithOffsets(text);
  auto levels = levelsOf(cps, paragraph);
  std::vector<CodePointLevel> out(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) out[i] = {cps[i].offset, levels[i]};
  return out;
}

struct Face::Impl {
  FT_Library library = nullptr;
  bool bold = false;
  int size = 0;
  std::vector<std::unique_ptr<LoadedFace>> faces;  // [0]: the embedded face
  std::map<std::pair<std::string, int>, int> byFile;  // installed face → index in faces, -1 unusable
  std::vector<char32_t> missing;
  std::unordered_set<char32_t> missingSet;
  UBreakIterator* graphemes = nullptr;
  hb_buffer_t* buffer = nullptr;

  ~Impl() {
    if (buffer) hb_buffer_destroy(buffer);
    if (graphemes) ubrk_close(graphemes);
    faces.clear();
    if (library) FT_Done_FreeType(library);
  }

  LoadedFace& primary() { return *faces[0]; }

  // The installed face, loaded at the size once per Face; -1 when it cannot be.
  int load(const FallbackFont& font) {
    auto key = std::make_pair(font.path, font.index);
    if (auto it = byFile.find(key); it != byFile.end()) return it->second;
    auto f = std::make_unique<LoadedFace>();
    f->file = font.path;
    int result = -1;
    if (FT_New_Face(library, font.path.c_str(), font.index, &f->ft) == 0) {
      bool ok = false;
      if (FT_IS_SCALABLE(f->ft)) {
        ok = FT_Set_Char_Size(f->ft, 0, static_cast<FT_F26Dot6>(size) * 64, 72, 72) == 0;
      } else if (FT_HAS_FIXED_SIZES(f->ft) && FT_HAS_COLOR(f->ft) && f->ft->num_fixed_sizes > 0) {
        // The smallest strike at least as large as the size, else the largest.
        int best = 0;
        for (int i = 0; i < f->ft->num_fixed_sizes; ++i) {
          long ppem = f->ft->available_sizes[i].y_ppem, bestPpem = f->ft->available_sizes[best].y_ppem;
          bool large = ppem >= size * 64, bestLarge = bestPpem >= size * 64;
          if ((large && (!bestLarge || ppem < bestPpem)) || (!large && !bestLarge && ppem > bestPpem)) best = i;
        }
        ok = FT_Select_Size(f->ft, best) == 0;
        f->colour = true;
        f->bitmapScale = size * 64.0 / f->ft->available_sizes[best].y_ppem;
      }
      if (ok) {
        result = static_cast<int>(faces.size());
        faces.push_back(std::move(f));
      }
    }
    byFile.emplace(key, result);
    return result;
  }

  bool covers(int face, const CodePoint* b, const CodePoint* e) {
    for (const CodePoint* p = b; p < e; ++p)
      if (!isDefaultIgnorable(p->c) && !faces[static_cast<size_t>(face)]->has(p->c)) return false;
    return true;
  }

  // A language for the regional CJK faces, from the kana or hangul of the text.
  static std::string cjkLanguage(const std::vector<CodePoint>& cps) {
    for (const auto& cp : cps) {
      if ((cp.c >= 0x3040 && cp.c <= 0x30FF) || (cp.c >= 0x31F0 && cp.c <= 0x31FF)) return "ja";
      if ((cp.c >= 0xAC00 && cp.c <= 0xD7AF) || (cp.c >= 0x1100 && cp.c <= 0x11FF)) return "ko";
    }
    return "";
  }

  int chooseFace(const CodePoint* b, const CodePoint* e, int previous, const std::string& lang) {
    char32_t base = b->c;
    if (isEmojiGrapheme(b, e)) {
      if (auto font = fallbackFontFor(base, bold, FontPresentation::Emoji, ""); font && font->colour) {
        int f = load(*font);
        if (f > 0 && faces[static_cast<size_t>(f)]->has(base)) return f;
      }
    }
    hb_script_t script = hb_unicode_script(hb_unicode_funcs_get_default(), base);
    if ((script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED) && previous > 0 &&
        !faces[static_cast<size_t>(previous)]->colour && covers(previous, b, e))
      return previous;
    if (covers(0, b, e)) return 0;
    // Spaces and controls draw nothing: no reason to look further.
    if (isSpace(base) || base < 0x20 || isDefaultIgnorable(base)) return 0;
    if (auto font = fallbackFontFor(base, bold, FontPresentation::Text, lang)) {
      int f = load(*font);
      if (f > 0 && faces[static_cast<size_t>(f)]->has(base)) return f;
    }
    if (primary().has(base)) return 0;
    if (missingSet.insert(base).second) missing.push_back(base);
    return 0;
  }

  // Glyph by glyph in the embedded face: hinted advances and the face's
  // kerning, each glyph at its rounded pen position.
  void shapeSimple(const std::vector<CodePoint>& cps, size_t b, size_t e, ShapedText& out, long& pen) {
    LoadedFace& face = primary();
    bool kerning = FT_HAS_KERNING(face.ft);
    FT_UInt previous = 0;
    for (size_t i = b; i < e; ++i) {
      // Index 0 is .notdef: a character the face lacks shows as its box.
      FT_UInt index = FT_Get_Char_Index(face.ft, cps[i].c);
      if (kerning && previous) {
        FT_Vector delta{};
        if (FT_Get_Kerning(face.ft, previous, index, FT_KERNING_DEFAULT, &delta) == 0) pen += delta.x;
      }
      const Glyph* g = face.glyph(index);
      out.glyphs.push_back({static_cast<int>((pen + 32) >> 6), g, 0, index, cps[i].offset, 0});
      pen += g->advance;
      previous = index;
    }
  }

  void shapeHarfBuzz(std::string_view text, const std::vector<CodePoint>& cps, size_t b, size_t e, int face,
                     int level, hb_script_t script, ShapedText& out, long& pen) {
    if (!buffer) buffer = hb_buffer_create();
    hb_buffer_clear_contents(buffer);
    uint32_t start = cps[b].offset;
    uint32_t end = e < cps.size() ? cps[e].offset : static_cast<uint32_t>(text.size());
    // The whole line is the context, so that letters join across a change of
    // face or level; clusters are byte offsets in the line.
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), start, static_cast<int>(end - start));
    hb_buffer_set_direction(buffer, level % 2 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, script);
    hb_buffer_set_language(buffer, hb_language_get_default());
    hb_buffer_set_flags(buffer, HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
    LoadedFace& f = *faces[static_cast<size_t>(face)];
    hb_shape(f.harfbuzz(size), buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned i = 0; i < count; ++i) {
      const Glyph* g = f.glyph(info[i].codepoint);
      out.glyphs.push_back({static_cast<int>((pen + pos[i].x_offset + 32) >> 6), g,
                            static_cast<int>((pos[i].y_offset + 32) >> 6), info[i].codepoint, info[i].cluster,
                            face});
      pen += pos[i].x_advance;
    }
  }

  ShapedText shapeComplex(std::string_view text, const std::vector<CodePoint>& cps, TextDirection paragraph) {
    ShapedText out;
    const size_t n = cps.size();
    std::vector<int> fribidiLevels = levelsOf(cps, paragraph);

    // Graphemes and their faces.
    std::vector<int> faceOf(n, 0);
    {
      UErrorCode status = U_ZERO_ERROR;
      if (!graphemes) graphemes = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
      UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
      if (U_SUCCESS(status)) ubrk_setUText(graphemes, ut, &status);
      const std::string lang = cjkLanguage(cps);
      size_t i = 0;
      int previous = 0;
      int32_t boundary = U_SUCCESS(status) ? ubrk_first(graphemes) : UBRK_DONE;
      while (i < n) {
        boundary = U_SUCCESS(status) ? ubrk_next(graphemes) : UBRK_DONE;
        size_t j = i + 1;
        if (boundary != UBRK_DONE)
          while (j < n && cps[j].offset < static_cast<uint32_t>(boundary)) ++j;
        else
          j = n;
        int f = chooseFace(&cps[i], &cps[i] + (j - i), previous, lang);
        std::fill(faceOf.begin() + static_cast<ptrdiff_t>(i), faceOf.begin() + static_cast<ptrdiff_t>(j), f);
        previous = f;
        i = j;
      }
      utext_close(ut);
    }

    // Scripts, with common and inherited characters joining their neighbours.
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    std::vector<hb_script_t> scripts(n, HB_SCRIPT_COMMON);
    hb_script_t last = HB_SCRIPT_COMMON;
    for (size_t i = 0; i < n; ++i) {
      hb_script_t s = hb_unicode_script(unicode, cps[i].c);
      if (s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN) last = s;
      scripts[i] = last;
    }
    // Leading common characters take the first real script.
    for (size_t i = 0; i < n; ++i)
      if (scripts[i] != HB_SCRIPT_COMMON) {
        std::fill(scripts.begin(), scripts.begin() + static_cast<ptrdiff_t>(i), scripts[i]);
        break;
      }

    // Runs.
    struct Run {
      size_t b, e;
      int level, face;
      hb_script_t script;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && fribidiLevels[j] == fribidiLevels[i] && faceOf[j] == faceOf[i] && scripts[j] == scripts[i]) ++j;
      runs.push_back({i, j, fribidiLevels[i], faceOf[i], scripts[i]});
      i = j;
    }
    std::vector<int> runLevels;
    for (const auto& r : runs) runLevels.push_back(r.level);
    long pen = 0;
    for (size_t k : bidiVisualOrder(runLevels)) {
      const Run& r = runs[k];
      bool simple = r.face == 0 && r.level % 2 == 0;
      for (size_t i = r.b; simple && i < r.e; ++i) simple = !needsShaping(cps[i].c);
      if (simple) shapeSimple(cps, r.b, r.e, out, pen);
      else shapeHarfBuzz(text, cps, r.b, r.e, r.face, r.level, r.script, out, pen);
    }
    out.advance = pen;
    return out;
  }
};

Face::Face(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Face::Face(Face&&) noexcept = default;
Face& Face::operator=(Face&&) noexcept = default;
Face::~Face() = default;

Result<Face> Face::create(bool bold, int sizePixels) {
  auto impl = std::make_unique<Impl>();
  impl->bold = bold;
  impl->size = sizePixels;
  if (FT_Error e = FT_Init_FreeType(&impl->library)) return failf("initialise font rasteriser: FreeType error {}", e);
  auto data = bold ? boldFontData() : regularFontData();
  auto primary = std::make_unique<LoadedFace>();
  if (FT_Error e = FT_New_Memory_Face(impl->library, data.data(), static_cast<FT_Long>(data.size()), 0, &primary->ft))
    return failf("parse font: FreeType error {}", e);
  // 72 dpi: one point is one pixel.
  if (FT_Error e = FT_Set_Char_Size(primary->ft, 0, static_cast<FT_F26Dot6>(sizePixels) * 64, 72, 72))
    return failf("set font size {}: FreeType error {}", sizePixels, e);
  impl->faces.push_back(std::move(primary));
  return Face(std::move(impl));
}

long Face::lineHeight() const { return m_impl->faces[0]->ft->size->metrics.height; }
long Face::ascent() const { return m_impl->faces[0]->ft->size->metrics.ascender; }
long Face::descent() const { return -m_impl->faces[0]->ft->size->metrics.descender; }

ShapedText Face::shape(std::string_view text, TextDirection paragraph) {
  auto cps = decodeUtf8WithOffsets(text);
  if (paragraph != TextDirection::RightToLeft) {
    // The common case: everything in the embedded face, left to right.
    LoadedFace& primary = m_impl->primary();
    bool simple = true;
    for (const auto& cp : cps)
      if (needsShaping(cp.c) || !primary.has(cp.c)) {
        simple = false;
        break;
      }
    if (simple) {
      ShapedText out;
      long pen = 0;
      m_impl->shapeSimple(cps, 0, cps.size(), out, pen);
      out.advance = pen;
      return out;
    }
  }
  return m_impl->shapeComplex(text, cps, paragraph);
}

long Face::advance(std::string_view text, TextDirection paragraph) { return shape(text, paragraph).advance; }

const std::vector<char32_t>& Face::missingCharacters() const { return m_impl->missing; }

std::string Face::faceFile(int face) const {
  if (face <= 0 || static_cast<size_t>(face) >= m_impl->faces.size()) return {};
  return m_impl->faces[static_cast<size_t>(face)]->file;
}

}  // namespace rv::templates
