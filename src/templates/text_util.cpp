/*
 * Breaks UTF-8 text into code points, words, caption words and the byte offsets where it may be
 * cut. Decoding goes through decodeOne, so counts and offsets agree even on invalid bytes, and
 * ICU's boundaries are kept only where they match those offsets. For captions, captionWords takes
 * the text line by line, splitWords cuts each line at white space, and segmentWord cuts those
 * words further with ICU. Nothing is kept between calls; each walk opens and closes its own
 * iterator.
 */
#include "templates/text_util.h"

#include <algorithm>

#include <unicode/ubrk.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include "core/utf8.h"

namespace rv::templates {

namespace {

// Decodes one code point at s[i]; advances i by the bytes it used. An invalid
// sequence counts as one invalid byte (U+FFFD).
char32_t decodeOne(std::string_view s, size_t& i) {
  char32_t cp = 0;
  size_t len = decodeUtf8Rune(s.substr(i), cp);
  // An undecodable byte must still move i, or the loops that call this would never end.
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
    // Taken before decodeOne moves i: braces evaluate left to right, so reading i inside them
    // would give the offset after the code point.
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
      // `at` is the first byte of the space, so the word ends just before it, however many bytes
      // the space takes.
      if (start != std::string_view::npos) words.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.emplace_back(s.substr(start));
  return words;
}

namespace {

// Calls visit(offset, rule status) for every boundary an ICU break
// iterator of `kind` finds in s after its start, the end included. Offsets
// are byte offsets of the UTF-8 text; only those that start one of our code
// points count (ICU may group invalid bytes differently).
template <class Visit>
void walkBoundaries(std::string_view s, UBreakIteratorType kind, Visit&& visit) {
  if (s.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  UBreakIterator* it = ubrk_open(kind, "", nullptr, 0, &status);
  // ICU calls do nothing once status holds a failure, so a failed open falls through to the
  // closing calls and visit is never called.
  if (U_SUCCESS(status)) ubrk_setUText(it, text, &status);
  if (U_SUCCESS(status)) {
    std::vector<bool> starts(s.size() + 1, false);
    for (const auto& cp : decodeUtf8WithOffsets(s)) starts[cp.offset] = true;
    // No code point starts at the end of the text, so it is marked by hand; otherwise the last
    // segment would be lost.
    starts[s.size()] = true;
    for (int32_t b = ubrk_following(it, 0); b != UBRK_DONE; b = ubrk_next(it)) {
      auto at = static_cast<size_t>(b);
      if (at > 0 && at <= s.size() && starts[at]) visit(at, ubrk_getRuleStatus(it));
    }
  }
  if (it) ubrk_close(it);
  utext_close(text);
}

std::vector<size_t> innerBoundaries(std::string_view s, UBreakIteratorType kind) {
  std::vector<size_t> out;
  walkBoundaries(s, kind, [&](size_t at, int32_t) {
    if (at < s.size()) out.push_back(at);
  });
  return out;
}

// Decides by script property: Hangul is not listed, and shared punctuation such as U+3002 has the
// Common script, so neither alone makes segmentWord cut a word.
bool writtenWithoutSpaces(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> segmentWord(std::string_view word) {
  const auto points = decodeUtf8WithOffsets(word);
  if (std::none_of(points.begin(), points.end(), [](const CodePoint& p) { return writtenWithoutSpaces(p.c); }))
    return {std::string(word)};
  std::vector<std::string> out;
  size_t from = 0;
  bool pendingPunctuation = false;  // a first segment without letters waits for a word
  walkBoundaries(word, UBRK_WORD, [&](size_t at, int32_t status) {
    if (at <= from) return;
    // The rule status describes the segment that ends at this boundary; values below the limit
    // mean punctuation, spaces and the like.
    const bool isWord = status >= UBRK_WORD_NONE_LIMIT;
    std::string_view piece = word.substr(from, at - from);
    // With segments "「", "東京", "」", the first opens a piece and sets the flag, the second joins it
    // and clears the flag, and the third joins as punctuation: one piece, "「東京」".
    if ((!isWord && !out.empty()) || pendingPunctuation) {
      out.back().append(piece);  // punctuation stays with the word before it
      pendingPunctuation = pendingPunctuation && !isWord;
    } else {
      out.emplace_back(piece);
      pendingPunctuation = !isWord;
    }
    from = at;
  });
  // Reached with text left over when the walk gave no boundaries; the word then comes back whole.
  if (from < word.size()) {
    if (out.empty()) out.emplace_back();
    out.back().append(word.substr(from));
  }
  return out;
}

std::vector<CaptionWord> captionWords(std::string_view s) {
  std::vector<CaptionWord> out;
  bool lineFeed = false;
  for (size_t from = 0; from <= s.size();) {
    size_t feed = s.find('\n', from);
    if (feed == std::string_view::npos) feed = s.size();
    for (const auto& word : splitWords(s.substr(from, feed - from))) {
      bool first = true;
      for (auto& piece : segmentWord(word)) {
        // For "a\n\nb" the flag outlives the blank line and marks "b"; for "\na" it is dropped
        // because out is still empty. Only the first piece of a word can carry it.
        out.push_back({std::move(piece), !first, first && lineFeed && !out.empty()});
        first = false;
        lineFeed = false;
      }
    }
    lineFeed = lineFeed || feed < s.size();
    // Steps over the line feed; after the last line this is s.size() + 1, which ends the loop.
    from = feed + 1;
  }
  return out;
}

std::vector<size_t> lineBreakOpportunities(std::string_view s) { return innerBoundaries(s, UBRK_LINE); }

// For "e", U+0301, "x" this gives only 3, since the two-byte accent stays with its letter.
std::vector<size_t> graphemeBoundaries(std::string_view s) { return innerBoundaries(s, UBRK_CHARACTER); }

}  // namespace rv::templates
