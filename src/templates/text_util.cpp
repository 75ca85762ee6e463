#include "templates/text_util.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "core/utf8.h"

namespace rv::templates {

namespace {

// Decodes one code point at s[i]; advances i by the bytes it used. An invalid
// sequence counts as one invalid byte (U+FFFD).
char32_t decodeOne(std::string_view s, size_t& i) {
  char32_t cp = 0;
  size_t len = decodeUtf8Rune(s.substr(i), cp);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

std::vector<char32_t> decodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decodeOne(s, i));
  return out;
}

std::vector<CodePoint> decodeUtf8WithOffsets(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto at = static_cast<uint32_t>(i);
    out.push_back({decodeOne(s, i), at});
  }
  return out;
}

size_t countCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) decodeOne(s, i);
  return n;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = decodeOne(s, i);
    if (isSpace(c)) {
      if (start != std::string_view::npos) words.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.emplace_back(s.substr(start));
  return words;
}

std::vector<size_t> lineBreakOpportunities(std::string_view s) {
  std::vector<size_t> out;
  if (s.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_LINE, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(it, text, &status);
  if (U_SUCCESS(status)) {
    // Offsets are byte offsets of the UTF-8 text; keep those that start one
    // of our code points (ICU may group invalid bytes differently).
    std::vector<bool> starts(s.size() + 1, false);
    for (const auto& cp : decodeUtf8WithOffsets(s)) starts[cp.offset] = true;
    for (int32_t b = ubrk_following(it, 0); b != UBRK_DONE; b = ubrk_next(it)) {
      auto at = static_cast<size_t>(b);
      if (at > 0 && at < s.size() && starts[at]) out.push_back(at);
    }
  }
  if (it) ubrk_close(it);
  utext_close(text);
  return out;
}

}  // namespace rv::templates
