/*
 * Hands out the two embedded font files as byte spans over memory in the executable, sized by
 * subtracting the begin symbol from the end symbol.
 */
#include "templates/fonts.h"

extern "C" {
extern const uint8_t rv_font_regular_begin[];
extern const uint8_t rv_font_regular_end[];
extern const uint8_t rv_font_bold_begin[];
extern const uint8_t rv_font_bold_end[];
}

namespace rv::templates {

std::span<const uint8_t> regularFontData() {
  return {rv_font_regular_begin, static_cast<size_t>(rv_font_regular_end - rv_font_regular_begin)};
}

std::span<const uint8_t> boldFontData() {
  return {rv_font_bold_begin, static_cast<size_t>(rv_font_bold_end - rv_font_bold_begin)};
}

}  // namespace rv::templates
