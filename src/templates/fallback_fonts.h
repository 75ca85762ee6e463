// Installed faces for the characters the embedded faces lack, found through
// fontconfig among the fonts of the system (Debian's fonts-noto-core,
// fonts-noto-cjk and fonts-noto-color-emoji when present), preferring the
// Noto family made for the character's script. Without fontconfig or without
// any face that has the character the answer is none, and the caller draws
// the embedded face's box.
//
// Any thread: the lookups and their process-wide cache are serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rv::templates {

struct FallbackFont {
  std::string path;  // font file
  int index = 0;     // face inside a collection (.ttc)
  bool colour = false;
};

enum class FontPresentation { Text, Emoji };

// The face to draw c with at the given weight (bold: semibold, as the
// embedded bold face). Emoji asks for a colour face. lang ("ja", "ko",
// "zh-cn" or empty) picks among the regional CJK faces.
std::optional<FallbackFont> fallbackFontFor(char32_t c, bool bold, FontPresentation presentation,
                                            std::string_view lang);

// Forgets every answer and reads the font configuration again (fonts
// installed or removed since, or another FONTCONFIG_FILE). Must not run while
// another thread draws.
void reloadFallbackFonts();

}  // namespace rv::templates
