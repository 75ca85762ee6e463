/*
 * sanitizeUtf8 and utf8Prefix walk the text by asking decodeUtf8Rune, through sequenceLength, how
 * long the sequence at each position is; on 0 they step one byte, so both loops keep advancing.
 */
#include "core/utf8.h"

namespace rv {

size_t decodeUtf8Rune(std::string_view s, char32_t& out) {
  auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  if (len == 1) {
    out = b;
    return 1;
  }
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  char32_t cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length to catch overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
  // need.
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one.
size_t sequenceLength(std::string_view s, size_t i) {
  char32_t cp = 0;
  return decodeUtf8Rune(s.substr(i), cp);
}

}  // namespace

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view utf8Prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) n = 1;
    // With maxBytes 2, a one-byte then a two-byte character stops here at i = 1, keeping only the
    // first.
    if (i + n > maxBytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-space text ends here; substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace rv
