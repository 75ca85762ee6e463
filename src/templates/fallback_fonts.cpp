#include "templates/fallback_fonts.h"

#include <fontconfig/fontconfig.h>
#include <unicode/uscript.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

namespace rv::templates {

namespace {

// A face fontconfig chose, with the characters it has, so that the next
// character of the same script is answered without another match.
struct Chosen {
  FallbackFont font;
  FcCharSet* charset = nullptr;  // owned
};

// The families to ask for, best first. fontconfig ranks coverage of the
// character above the family, so these decide only among the faces that have
// it; its own substitutions (sans-serif and the rest) follow them.
std::vector<std::string> preferredFamilies(char32_t c, FontPresentation presentation, std::string_view lang) {
  if (presentation == FontPresentation::Emoji) return {"Noto Color Emoji"};
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) script = USCRIPT_COMMON;
  auto cjk = [&](std::string_view region) { return std::vector<std::string>{"Noto Sans CJK " + std::string(region)}; };
  switch (script) {
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
      return cjk("JP");
    case USCRIPT_HANGUL:
      return cjk("KR");
    case USCRIPT_HAN:
    case USCRIPT_BOPOMOFO:
      return cjk(lang == "ja" ? "JP" : lang == "ko" ? "KR" : lang == "zh-tw" ? "TC" : "SC");
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED:
    case USCRIPT_LATIN:
    case USCRIPT_GREEK:
    case USCRIPT_CYRILLIC:
      return {"Noto Sans", "Noto Sans Symbols", "Noto Sans Symbols2", "Noto Sans Math"};
    default: {
      // Noto names its faces after the script: Noto Sans Arabic, Noto Sans
      // Devanagari, Noto Sans Canadian Aboriginal, ...
      std::string name = uscript_getName(script);
      for (char& ch : name)
        if (ch == '_') ch = ' ';
      return {"Noto Sans " + name, "Noto Serif " + name, "Noto Sans"};
    }
  }
}

class Lookup {
public:
  ~Lookup() {
    forget();
    if (m_config) FcConfigDestroy(m_config);
  }

  std::optional<FallbackFont> find(char32_t c, bool bold, FontPresentation presentation, std::string_view lang) {
    std::lock_guard lock(m_mutex);
    if (!ensureConfig()) return std::nullopt;
    auto families = preferredFamilies(c, presentation, lang);
    Key key{families.front(), bold, presentation == FontPresentation::Emoji};
    auto& chosen = m_chosen[key];
    for (const auto& ch : chosen)
      if (FcCharSetHasChar(ch.charset, c)) return ch.font;
    MissKey miss{c, bold, presentation == FontPresentation::Emoji, families.front()};
    if (m_missing.contains(miss)) return std::nullopt;

    auto found = match(c, bold, presentation, families, std::string(lang));
    if (!found) {
      // Bounded: a text of many distinct characters no face has only costs
      // matches again, never memory without end.
      if (m_missing.size() > 65536) m_missing.clear();
      m_missing.insert(miss);
      return std::nullopt;
    }
    chosen.push_back(*found);
    return found->font;
  }

  void reload() {
    std::lock_guard lock(m_mutex);
    forget();
    if (m_config) FcConfigDestroy(m_config);
    m_config = nullptr;
    m_tried = false;
  }

private:
  using Key = std::tuple<std::string, bool, bool>;
  using MissKey = std::tuple<char32_t, bool, bool, std::string>;

  bool ensureConfig() {
    if (!m_tried) {
      m_tried = true;
      // Our own configuration object, not fontconfig's current one: nothing
      // else in the process can swap it under us.
      m_config = FcInitLoadConfigAndFonts();
    }
    return m_config != nullptr;
  }

  void forget() {
    for (auto& [key, list] : m_chosen)
      for (auto& ch : list) FcCharSetDestroy(ch.charset);
    m_chosen.clear();
    m_missing.clear();
  }

  std::optional<Chosen> match(char32_t c, bool bold, FontPresentation presentation,
                              const std::vector<std::string>& families, const std::string& lang) {
    FcPattern* pattern = FcPatternCreate();
    for (const auto& f : families)
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(f.c_str()));
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_SEMIBOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    if (presentation == FontPresentation::Emoji) FcPatternAddBool(pattern, FC_COLOR, FcTrue);
    if (!lang.empty()) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang.c_str()));
    FcConfigSubstitute(m_config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* font = FcFontMatch(m_config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!font) return std::nullopt;

    std::optional<Chosen> out;
    FcChar8* file = nullptr;
    FcCharSet* charset = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) == FcResultMatch && FcCharSetHasChar(charset, c)) {
      Chosen ch;
      ch.font.path = reinterpret_cast<const char*>(file);
      int index = 0;
      if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch) ch.font.index = index;
      FcBool colour = FcFalse;
      if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch) ch.font.colour = colour == FcTrue;
      ch.charset = FcCharSetCopy(charset);
      out = std::move(ch);
    }
    FcPatternDestroy(font);
    return out;
  }

  std::mutex m_mutex;
  bool m_tried = false;
  FcConfig* m_config = nullptr;
  std::map<Key, std::vector<Chosen>> m_chosen;
  std::set<MissKey> m_missing;
};

Lookup& lookup() {
  static Lookup instance;
  return instance;
}

}  // namespace

std::optional<FallbackFont> fallbackFontFor(char32_t c, bool bold, FontPresentation presentation,
                                            std::string_view lang) {
  return lookup().find(c, bold, presentation, lang);
}

void reloadFallbackFonts() { lookup().reload(); }

}  // namespace rv::templates
